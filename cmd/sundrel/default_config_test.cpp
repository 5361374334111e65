// The program started as a console would start it with a configuration
// that holds only what a site must say (the database, the migrations, the
// two HTTP addresses, the stand-ins' endpoints and the log folder): every
// other setting comes from the program's defaults.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/latest_migration.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "platform/testing/sandbox_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::cmd::testing::ReadFile;
using sundrel::platform::testing::Eventually;

constexpr std::uint16_t kInternalPort = 18800;
constexpr std::uint16_t kPublicPort = 18443;

class DefaultConfigTest : public sundrel::platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) GTEST_SKIP() << "no PostgreSQL";
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    dir_ = fs::temp_directory_path() / ("default-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");
    const auto& s = temp_->Settings();
    json config = {
        {"log", {{"folder", (dir_ / "log").string()}, {"errorLog", (dir_ / "log" / "error.log").string()}}},
        {"database", {{"hostname", s.host}, {"port", s.port}, {"username", s.user}, {"password", s.password},
                      {"db", s.db}}},
        {"migration", {{"path", SUNDREL_MIGRATIONS_DIR},
                       {"version", sundrel::cmd::testing::LatestMigration(SUNDREL_MIGRATIONS_DIR)}}},
        {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", kInternalPort}}},
                  {"public", {{"address", "127.0.0.1"}, {"port", kPublicPort}}}}},
    };
    config = ConfigWithEndpoints(config);
    state_root_ = config.at("paths").at("stateRoot").get<std::string>();
    config_ = dir_ / "config.json";
    std::ofstream(config_) << config.dump(2);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    temp_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    PlatformdTest::TearDown();
  }

  void Start() {
    sundrel::platform::testing::NotifySocket notify;
    pid_ = sundrel::cmd::testing::SpawnProgram(SUNDREL_BINARY, config_, dir_ / "program.out");
    ASSERT_GE(pid_, 0);
    ASSERT_TRUE(notify.WaitFor("READY=1", 90s).has_value()) << Logs();
  }

  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::string AppLog() const { return ReadFile(dir_ / "log" / "app.log"); }
  std::string Logs() const {
    std::string out = "--- program.out\n" + ReadFile(dir_ / "program.out");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "log", ec)) {
      if (e.is_regular_file()) out += "--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
    }
    return out;
  }

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  fs::path config_;
  fs::path state_root_;
  pid_t pid_ = -1;
};

TEST_F(DefaultConfigTest, EveryManagerStartsAndEveryDefaultJobIsScheduled) {
  if (!temp_) return;
  Start();
  if (HasFatalFailure()) return;

  std::smatch m;
  const std::regex started(R"(cron jobs started \((\d+) jobs\))");
  ASSERT_TRUE(Eventually([&] {
    const std::string log = AppLog();
    return std::regex_search(log, m, started);
  }, 60s)) << Logs();
  const std::string log = AppLog();
  ASSERT_TRUE(std::regex_search(log, m, started));
  // The journal's and the system events' retention, the user sync, the
  // share links' attempt clean-up and link clean-up.
  EXPECT_GE(std::stoi(m[1]), 5) << log;

  const std::string all = Logs();
  for (const char* refusal : {"invalid cron expression", "init application err", "failed to read public key file",
                              "no access-token manager", "must be one folder name", "failed to create archive dir"}) {
    EXPECT_EQ(all.find(refusal), std::string::npos) << refusal << "\n" << all;
  }

  // Both servers answer; a request the router does not know is a 404, not
  // a refusal for want of a manager.
  EXPECT_NE(vask::http::server::testing::Do(kPublicPort, "GET", "/public/api/v1/health").status, 0);
  EXPECT_EQ(vask::http::server::testing::Do(kInternalPort, "GET", "/api/v2/no/such/route").status, 404);

  // The share links' token keys are made on first start, below the state
  // root, readable by the program alone.
  const fs::path key = state_root_ / "keys" / "filesharing_private.pem";
  ASSERT_TRUE(Eventually([&] { return fs::exists(key); }, 10s)) << all;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(fs::is_directory(state_root_ / "message-stream") || fs::exists(state_root_ / "message-stream"));

  EXPECT_EQ(Stop(), 0) << Logs();
}

TEST_F(DefaultConfigTest, SigtermWithFiveHundredOpenConnectionsEndsWithinTheGracePeriod) {
  Start();
  if (HasFatalFailure()) return;
  vask::http::server::testing::RaiseDescriptorLimit(4096);
  // Kept alive after an answer, and a few with a request half sent, which
  // only the end of the grace period closes.
  std::vector<std::unique_ptr<vask::http::server::testing::RawConn>> conns;
  for (int i = 0; i < 500; ++i) {
    conns.push_back(std::make_unique<vask::http::server::testing::RawConn>(kInternalPort, 30s));
    if (i % 50 == 0) {
      conns.back()->Send("GET /api/v2/no/such/route HTTP/1.1\r\nHost: x\r\n");
    } else {
      conns.back()->Send("GET /api/v2/no/such/route HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  }
  for (int i = 0; i < 500; ++i) {
    if (i % 50 != 0) {
      EXPECT_NE(conns[i]->ReadUntil("\r\n\r\n").find(" 404 "), std::string::npos);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(), 0) << Logs();
  // The default grace period (10 s) and cancel time (5 s), with room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  for (auto& c : conns) EXPECT_TRUE(c->PeerClosed());
  EXPECT_NE(AppLog().find("graceful shutdown timed out, connections closed"), std::string::npos) << AppLog();
}

}  // namespace
