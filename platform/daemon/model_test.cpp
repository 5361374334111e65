/*
 * Checks the JSON model and the model clock through their public calls. The fixture gives a test
 * its own temporary directory and file path, and persistence is shown by opening a second Model on
 * that path instead of trusting the first one's memory. The clock test needs no file and compares
 * model times against bounds that leave room for scheduling delays.
 */
#include "platform/daemon/model.h"

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::platform::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("model-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "model.json").string(); }
  fs::path dir_;
};

TEST_F(ModelTest, ChangesSurviveARestart) {
  {
    Model m(path());
    m.Set("/users/alice", {{"owner", true}});
    m.Set("/disks/0", {{"slot", 1}});
    m.Erase("/users/bob");  // absent: nothing happens
  }
  Model again(path());
  EXPECT_EQ(again.Get("/users/alice/owner"), true);
  EXPECT_EQ(again.Get("/disks/0/slot"), 1);
  EXPECT_TRUE(again.Get("/users/bob").is_null());
  again.Erase("/users/alice");
  // `again` is still open here, so the fresh Model can see the removal only if Erase wrote the
  // file before returning.
  EXPECT_TRUE(Model(path()).Get("/users/alice").is_null());
  again.Reset();
  EXPECT_EQ(Model(path()).Get(""), json::object());
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST_F(ModelTest, ACorruptFileIsAnErrorNotAnEmptyModel) {
  // The temporary stream is closed at the end of this statement, so the truncated JSON is on disk
  // before the constructor reads it.
  std::ofstream(path()) << "{\"users\": ";
  EXPECT_THROW(Model m(path()), std::exception);
}

TEST_F(ModelTest, BadPointersAreInvalidAndChangeNothing) {
  Model m(path());
  m.Set("/n", 5);
  m.Set("/list", json::array({1, 2}));
  // In turn: no leading slash, an escape other than ~0 or ~1, a child of a number, a non-numeric
  // index, and an index with a leading zero.
  for (const std::string bad : {"n", "/a~2", "/n/deeper", "/list/x", "/list/01"}) {
    try {
      m.Set(bad, 1);
      ADD_FAILURE() << "set " << bad;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << bad;
    }
  }
  EXPECT_THROW(m.Get("n"), vask::errors::Error);
  EXPECT_THROW(m.Set("", json::array()), vask::errors::Error);
  // Pointers through scalars or past arrays name nothing.
  EXPECT_FALSE(m.Has("/n/deeper"));
  EXPECT_FALSE(m.Has("/list/x"));
  EXPECT_TRUE(m.Get("/list/7").is_null());
  m.Erase("/list/x");
  m.Erase("/list/-");
  // This is the one erase of the three that removes something: [1, 2] becomes [2], while "x" and
  // "-" name no element.
  m.Erase("/list/0");
  EXPECT_EQ(Model(path()).Get(""), json({{"n", 5}, {"list", {2}}}));
}

TEST(ClockTest, AdvanceAndSpeedMoveModelTime) {
  Clock clock;
  auto before = clock.Now();
  clock.Advance(std::chrono::hours(3));
  auto after = clock.Now();
  EXPECT_GE(after - before, std::chrono::hours(3));
  EXPECT_LT(after - before, std::chrono::hours(3) + std::chrono::seconds(5));

  clock.SetSpeed(3600);  // an hour per second
  auto t0 = clock.Now();
  // 20 ms at speed 3600 is 72 s of model time, which clears the 60 s bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(clock.Now() - t0, std::chrono::seconds(60));
  EXPECT_THROW(clock.SetSpeed(0), std::exception);

  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  clock.SetSpeed(1);
  clock.Set(fixed);
  EXPECT_LT(clock.Now() - fixed, std::chrono::seconds(1));
}

}  // namespace
}  // namespace sundrel::platform::daemon
