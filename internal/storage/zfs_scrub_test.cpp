/*
 * Runs RunZFSScrubStat and RunZFSPoolErrors as they would run in production, down to starting
 * processes, but with shell scripts first on PATH in place of sudo and the pool tool. A test picks
 * the tool's answer through an environment variable, makes the call and checks the decoded values
 * or the error text. The tool also appends its arguments to a file, which shows the command that
 * was run. PATH, the answer and the operation timeout belong to the whole process, so TearDown
 * puts them back.
 */
#include "internal/storage/zfs_scrub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/storage/service.h"
#include "vask/errors/error.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;

// Stand-ins for "sudo" and the pool tool on PATH: sudo runs its arguments,
// the tool records its arguments and answers as ZSTGCORE_STUB says.
class ZfsScrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zfs-scrub-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // exec replaces the shell with the tool, so no extra process stands between the caller and the
    // tool when a run has to be ended.
    Script("sudo", "#!/bin/sh\nexec \"$@\"\n");
    // The "status" and "errors" answers write a warning to standard error as well, so decoding
    // both streams together would fail. "garbage" exits with 0 and "fail" with 1, which leads to
    // the parse error and the tool error respectively.
    Script("zstgcore",
           "#!/bin/sh\n"
           "echo \"$@\" >> \"" + (dir_ / "calls").string() + "\"\n"
           "case \"$ZSTGCORE_STUB\" in\n"
           "status) echo 'sudo: unable to resolve host console' >&2\n"
           "  echo '{\"tank\": {\"state\": \"ONLINE\", \"scan_stats\": {\"function\": \"SCRUB\", \"processed\": 4096, "
           "\"errors\": 3}}}' ;;\n"
           "never-scrubbed) echo '{\"tank\": {\"state\": \"ONLINE\"}, \"other\": {\"scan_stats\": {}}}' ;;\n"
           "errors) echo 'warning: slow' >&2; echo '{\"error_count\": 2, \"errlist\": [\"/a/b\", \"<0x1>\"]}' ;;\n"
           "no-errors) echo '{\"error_count\": 0, \"errlist\": []}' ;;\n"
           "garbage) echo 'cannot open pool' ;;\n"
           "fail) echo 'cannot open tank: no such pool' >&2; exit 1 ;;\n"
           "hang) exec sleep 30 ;;\n"
           "esac\n");
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An unset
    // PATH counts as empty.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZSTGCORE_STUB");
    SetOperationTimeout(kDefaultOperationTimeout);
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << body;
    // The scripts need the execute bit to be started through PATH.
    fs::permissions(path, fs::perms::owner_all);
  }
  static void Stub(const char* mode) { ::setenv("ZSTGCORE_STUB", mode, 1); }
  // Returns one line for each run of the tool since SetUp, or an empty string if it has not run,
  // as the file does not exist then.
  std::string Calls() const {
    std::ifstream in(dir_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    // Returned when nothing was thrown; it matches none of the expected texts, so a missing error
    // fails the check.
    return "no error";
  }

  fs::path dir_;
  std::string old_path_;
};

// A warning on standard error must not spoil the document on standard output.
TEST_F(ZfsScrubTest, ScrubStatisticsFromTheStatusDocument) {
  Stub("status");
  const auto [processed, uncorrected, errors] = RunZFSScrubStat(vask::ctx::Background(), "tank");
  EXPECT_EQ(processed, 4096);
  // The tool's answer has no such figure; RunZFSScrubStat returns a constant 0 in this place.
  EXPECT_EQ(uncorrected, 0);
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(Calls(), "pool status tank\n");
}

TEST_F(ZfsScrubTest, ANeverScrubbedPoolHasNoScanStats) {
  Stub("never-scrubbed");
  // "tank" is listed without scan_stats and "missing" is not listed at all; both give the same
  // error. The answer also holds stats for "other", which must not be taken for either.
  for (const char* pool : {"tank", "missing"}) {
    try {
      RunZFSScrubStat(vask::ctx::Background(), pool);
      ADD_FAILURE() << "found stats";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("pool ") + pool +
                                           " or scan stats not found in zstgcore output for scrub recovery");
      EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
    }
  }
}

TEST_F(ZfsScrubTest, FailuresCarryTheCauseAndTheOutput) {
  Stub("fail");
  const std::string status = ErrorOf([] { RunZFSScrubStat(vask::ctx::Background(), "tank"); });
  // The message joins the context, the exit status and the tool's output. "no such pool" was
  // written to standard error, so finding it shows that this stream reaches the text.
  EXPECT_TRUE(status.starts_with("zstgcore pool status tank: exit status 1, ")) << status;
  EXPECT_NE(status.find("no such pool"), std::string::npos) << status;
  const std::string errors = ErrorOf([] { RunZFSPoolErrors(vask::ctx::Background(), "tank"); });
  EXPECT_TRUE(errors.starts_with("zstgcore pool errors tank: exit status 1, ")) << errors;

  Stub("garbage");
  EXPECT_TRUE(ErrorOf([] { RunZFSScrubStat(vask::ctx::Background(), "tank"); })
                  .starts_with("parse zstgcore pool status: failed to unmarshal zstgcore pool status: "));
  EXPECT_TRUE(
      ErrorOf([] { RunZFSPoolErrors(vask::ctx::Background(), "tank"); }).starts_with("parse zstgcore pool errors output: "));
}

TEST_F(ZfsScrubTest, DamagedFilesOfAPool) {
  Stub("errors");
  const auto [count, files] = RunZFSPoolErrors(vask::ctx::Background(), "tank");
  EXPECT_EQ(count, 2);
  // Entries are passed on as they come, including "<0x1>", which is not a path.
  EXPECT_EQ(files, (std::vector<std::string>{"/a/b", "<0x1>"}));
  EXPECT_EQ(Calls(), "pool errors tank\n");

  Stub("no-errors");
  const auto [none, empty] = RunZFSPoolErrors(vask::ctx::Background(), "tank");
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(empty.empty());
}

// The scrubbing job hands in a context without deadline; a tool that hangs
// on a dying disk must still not hold it for ever.
TEST_F(ZfsScrubTest, AHangingToolEndsAtTheOperationTimeout) {
  Stub("hang");
  SetOperationTimeout(std::chrono::seconds(1));
  for (const auto& run : std::vector<std::function<void()>>{
           [] { RunZFSScrubStat(vask::ctx::Background(), "tank"); },
           [] { RunZFSPoolErrors(vask::ctx::Background(), "tank"); }}) {
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf(run);
    // The timeout is 1 second and the tool sleeps for 30, so ending in under 20 shows the run was
    // cut short, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(error.find("context deadline exceeded"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sundrel::storage
