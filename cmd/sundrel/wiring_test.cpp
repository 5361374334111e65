// The start-up wiring over a real PostgreSQL: the handle every handler uses
// is the one the wiring sizes.
#include "cmd/sundrel/wiring.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/core/core.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vask::database::testing::ServerSessions;

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    dir_ = fs::temp_directory_path() / ("wiring-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "migrations");
    const auto& s = temp_->Settings();
    nlohmann::json config = {
        {"log", {{"level", "info"}, {"folder", (dir_ / "log").string()}, {"errorLog", (dir_ / "log" / "error.log").string()}}},
        {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                      {"password", s.password}, {"db", s.db}}},
        {"migration", {{"path", (dir_ / "migrations").string()}, {"version", 0}}},
        {"zdc", {{"socket", (dir_ / "zdcd.sock").string()}}},
        {"ncore", {{"host", "127.0.0.1:1"}, {"grpcAddress", "127.0.0.1:1"}}},
    };
    app_ = std::make_unique<orvane::application::Application>(orvane::core::New(config));
  }
  void TearDown() override {
    s_.reset();
    app_.reset();
    temp_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_ = std::make_unique<Sundrel>();
};

TEST_F(WiringTest, ProcessWideHandleKeepsToSixtyOpenAndThirtyIdle) {
  if (!app_) return;
  InitApplication(*app_, *s_);
  auto db = app_->RawDB();
  ASSERT_TRUE(db);

  auto monitor = temp_->Open();
  // Sessions of the database that are not the handle's (the migrator's).
  const int others = ServerSessions(*monitor) - db->Stats().open;
  std::atomic<bool> done{false};
  std::atomic<int> peak_server{0};
  std::atomic<int> peak_pool{0};
  std::thread watch([&] {
    while (!done.load()) {
      peak_server = std::max(peak_server.load(), ServerSessions(*monitor));
      peak_pool = std::max(peak_pool.load(), db->Stats().open);
      std::this_thread::sleep_for(5ms);
    }
  });
  // More users than the limit, each holding its connection for a while.
  std::vector<std::thread> users;
  for (int i = 0; i < 75; ++i) {
    users.emplace_back([&] { db->Exec("SELECT pg_sleep(0.3)"); });
  }
  for (auto& t : users) t.join();
  done = true;
  watch.join();

  EXPECT_GE(peak_pool.load(), 50);  // the users did run side by side
  EXPECT_LE(peak_pool.load(), 60);
  EXPECT_LE(peak_server.load(), 60 + others);
  auto stats = db->Stats();
  EXPECT_EQ(stats.max_open, 60);
  EXPECT_EQ(stats.max_idle, 30);
  EXPECT_EQ(stats.idle, 30);
  EXPECT_EQ(stats.open, 30);
  int sessions = ServerSessions(*monitor);
  for (int i = 0; i < 400 && sessions != 30 + others; ++i) {
    std::this_thread::sleep_for(5ms);
    sessions = ServerSessions(*monitor);
  }
  EXPECT_EQ(sessions, 30 + others);
}

}  // namespace
}  // namespace sundrel::cmd
