/*
 * Runs RotatingFileWriter and NewLogger against real files in a temporary folder and checks names,
 * contents and permissions afterwards. Tests that need exact backup names or ages inject a
 * FakeClock and move it by hand, while the others use the system clock and just count backups. The
 * smallest limit that can be set is 1 MiB, so rotations are brought about with large writes or by
 * calling Rotate. The last tests go through a whole Logger, to check which entries reach the file
 * and standard output.
 */
#include "vask/logger/rotate/rotate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace vask::logger::rotate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Unsigned for use as a string length; comparisons with MaxBytes cast it to the signed 64-bit
// type.
constexpr std::size_t kMiB = 1024 * 1024;

// Gives each test a folder of its own, so backups left by one test cannot be counted by another.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rotate-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable string. dir_ is set only
    // after success, so TearDown never deletes by the unfilled template.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
  }
  // The mask drops the file type bits of st_mode and leaves the permissions, so results compare
  // directly with values like 0640.
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Rotated files of "http.log" in dir_, sorted by name (which is by time).
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      // Matches the name's two ends and not the time between them, so "http-notatime.log" is
      // listed too; KeepsNewestBackupsByCount relies on that.
      if (name.starts_with("http-") && name.ends_with(".log")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now;
  // The function reads now at each call, so later changes to the clock are seen. It holds a
  // pointer to this object, so the clock must be declared before the writer that uses it.
  std::function<Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

// Takes UTC fields through timegm, so the expected names do not depend on the time zone of the
// machine.
Clock::time_point At(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST(BackupFileName, UsesUtcTimeWithMilliseconds) {
  EXPECT_EQ(BackupFileName("/var/log/http.log", At(2024, 3, 5, 6, 7, 8, 9)),
            "/var/log/http-2024-03-05T06-07-08.009.log");
  EXPECT_EQ(BackupFileName("app.log", At(2006, 1, 2, 15, 4, 5, 0)), "app-2006-01-02T15-04-05.000.log");
  // Without an extension nothing follows the milliseconds, and the name ends there.
  EXPECT_EQ(BackupFileName("/x/noext", At(2006, 1, 2, 15, 4, 5, 999)), "/x/noext-2006-01-02T15-04-05.999");
}

// The second write goes through the descriptor that the first one opened. The modes expected are
// those left by a umask such as 022.
TEST_F(TempDir, FirstWriteCreatesFoldersAndFileWithModes) {
  fs::path file = dir_ / "a" / "b" / "http.log";
  RotatingFileWriter w({.filename = file.string()});
  EXPECT_FALSE(fs::exists(file.parent_path())) << "nothing is created before the first write";
  w.Write("one\n");
  w.Write("two\n");
  EXPECT_EQ(Read(file), "one\ntwo\n");
  EXPECT_EQ(Mode(dir_ / "a"), 0755u);
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0755u);
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(TempDir, AppendsToExistingFileThatFits) {
  fs::path file = dir_ / "http.log";
  WriteFile(file, "old\n");
  // The 4 bytes already there count towards the limit, but 8 in all are far below 1 MiB, so the
  // file is continued.
  RotatingFileWriter w({.filename = file.string(), .max_size = 1});
  w.Write("new\n");
  EXPECT_EQ(Read(file), "old\nnew\n");
  EXPECT_TRUE(Backups().empty());
}

// 600 KiB and 600 KiB make 1200, over the 1024 allowed, so the second write moves the first aside
// whole. No write is split between two files.
TEST_F(TempDir, RotatesWhenWriteWouldExceedLimit) {
  fs::path file = dir_ / "http.log";
  FakeClock clock{At(2024, 3, 5, 6, 7, 8, 9)};
  RotatingFileWriter w({.filename = file.string(), .max_size = 1, .clock = clock.Fn()});
  std::string first(600 * 1024, 'a');
  std::string second(600 * 1024, 'b');
  w.Write(first);
  w.Write(second);

  ASSERT_EQ(Backups(), std::vector<std::string>{"http-2024-03-05T06-07-08.009.log"});
  EXPECT_EQ(Read(dir_ / Backups()[0]), first);
  EXPECT_EQ(Read(file), second);
}

// 1048575 + 1 bytes equal the limit and still fit; the next single byte goes over it and starts a
// new file.
TEST_F(TempDir, ExactlyAtLimitDoesNotRotate) {
  fs::path file = dir_ / "http.log";
  RotatingFileWriter w({.filename = file.string(), .max_size = 1});
  w.Write(std::string(kMiB - 1, 'a'));
  w.Write("b");
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(fs::file_size(file), kMiB);
  w.Write("c");
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_EQ(Read(file), "c");
}

// 900 KiB on disk and 200 KiB to write make 1100 KiB, over 1024. The rotation happens while
// opening, before this writer has written a byte.
TEST_F(TempDir, ExistingFileThatWouldOverflowIsRotatedBeforeFirstWrite) {
  fs::path file = dir_ / "http.log";
  std::string old(900 * 1024, 'o');
  WriteFile(file, old);
  FakeClock clock{At(2024, 1, 1, 0, 0, 0, 0)};
  RotatingFileWriter w({.filename = file.string(), .max_size = 1, .clock = clock.Fn()});
  w.Write(std::string(200 * 1024, 'n'));
  ASSERT_EQ(Backups(), std::vector<std::string>{"http-2024-01-01T00-00-00.000.log"});
  EXPECT_EQ(Read(dir_ / Backups()[0]), old);
  EXPECT_EQ(fs::file_size(file), 200u * 1024);
}

TEST_F(TempDir, OversizeWriteIsRefusedAndNothingWritten) {
  fs::path file = dir_ / "http.log";
  RotatingFileWriter w({.filename = file.string(), .max_size = 1});
  w.Write("kept\n");
  try {
    w.Write(std::string(kMiB + 1, 'x'));
    FAIL() << "oversize write accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    EXPECT_NE(std::string(e.what()).find("exceeds maximum file size"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Read(file), "kept\n");
  EXPECT_TRUE(Backups().empty());

  // A writer that has not opened its file yet must refuse as well, and without creating the file.
  RotatingFileWriter fresh({.filename = (dir_ / "other.log").string(), .max_size = 1});
  EXPECT_THROW(fresh.Write(std::string(kMiB + 1, 'x')), vask::errors::Error);
  EXPECT_FALSE(fs::exists(dir_ / "other.log"));
}

TEST_F(TempDir, ZeroMaxSizeMeansHundredMiB) {
  RotatingFileWriter zero({.filename = (dir_ / "http.log").string(), .max_size = 0});
  EXPECT_EQ(zero.MaxBytes(), 100 * static_cast<std::int64_t>(kMiB));
  zero.Write(std::string(2 * kMiB, 'x'));  // over one MiB, far below the default
  EXPECT_TRUE(Backups().empty());
  RotatingFileWriter seven({.filename = (dir_ / "x.log").string(), .max_size = 7});
  EXPECT_EQ(seven.MaxBytes(), 7 * static_cast<std::int64_t>(kMiB));
}

TEST_F(TempDir, KeepsNewestBackupsByCount) {
  fs::path file = dir_ / "http.log";
  WriteFile(dir_ / "unrelated.log", "u");
  WriteFile(dir_ / "http-notatime.log", "n");
  FakeClock clock{At(2024, 5, 1, 12, 0, 0, 0)};
  RotatingFileWriter w({.filename = file.string(), .max_size = 1, .max_backups = 2, .clock = clock.Fn()});
  std::string chunk(700 * 1024, 'c');
  // Two chunks of 700 KiB never fit together, so each write after the first rotates. The clock
  // moves on after each write, which puts the first rotation at 12:00:01.
  for (int i = 0; i < 5; ++i) {
    w.Write(chunk);
    clock.now += 1s;
  }
  // Four rotations happened (at 12:00:01 .. 12:00:04); the two newest remain.
  EXPECT_EQ(Backups(), (std::vector<std::string>{"http-2024-05-01T12-00-03.000.log",
                                                 "http-2024-05-01T12-00-04.000.log", "http-notatime.log"}));
  EXPECT_TRUE(fs::exists(dir_ / "unrelated.log"));
}

// The cutoff is 48 hours before now: the backup of 72 hours ago goes and the one of 47 hours ago
// stays. There is no active file yet, so the clean-up is shown to work without a rotation.
TEST_F(TempDir, RemovesBackupsOlderThanMaxAgeAtFirstWrite) {
  fs::path file = dir_ / "http.log";
  auto now = At(2024, 5, 10, 12, 0, 0, 0);
  WriteFile(dir_ / fs::path(BackupFileName("http.log", now - 72h)), "old");
  WriteFile(dir_ / fs::path(BackupFileName("http.log", now - 47h)), "young");
  WriteFile(dir_ / fs::path(BackupFileName("http.log", now - 1h)), "newest");
  FakeClock clock{now};
  RotatingFileWriter w({.filename = file.string(), .max_size = 1, .max_age = 2, .clock = clock.Fn()});
  w.Write("x");
  EXPECT_EQ(Backups(), (std::vector<std::string>{"http-2024-05-08T13-00-00.000.log",
                                                 "http-2024-05-10T11-00-00.000.log"}));
}

// Each write fills the file to exactly 1 MiB, so the second, third and fourth each rotate. The 10
// ms steps give the backups different names.
TEST_F(TempDir, ZeroBackupsAndAgeKeepEveryBackup) {
  fs::path file = dir_ / "http.log";
  auto now = At(2024, 5, 10, 12, 0, 0, 0);
  WriteFile(dir_ / fs::path(BackupFileName("http.log", now - 24h * 400)), "ancient");
  FakeClock clock{now};
  RotatingFileWriter w({.filename = file.string(), .max_size = 1, .clock = clock.Fn()});
  for (int i = 0; i < 4; ++i) {
    w.Write(std::string(kMiB, 'z'));
    clock.now += 10ms;
  }
  EXPECT_EQ(Backups().size(), 4u);  // the ancient one and three rotations
}

TEST_F(TempDir, NewFileAfterRotationKeepsOldPermissions) {
  fs::path file = dir_ / "http.log";
  WriteFile(file, "x");
  // Set explicitly, because the umask decides what WriteFile creates. 0640 differs from the 0600
  // of a new file, so a mode that was not carried over would show.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  RotatingFileWriter w({.filename = file.string(), .max_size = 1});
  w.Write("y");
  w.Rotate();
  w.Write("z");
  EXPECT_EQ(Mode(file), 0640u);
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(Read(dir_ / Backups()[0]), "xy");
}

// The clock stands still, so the second rotation finds its name taken and moves on from .000 to
// .001. The names therefore still sort in the order of rotation.
TEST_F(TempDir, RotationsWithinOneMillisecondLoseNoBackup) {
  fs::path file = dir_ / "http.log";
  FakeClock clock{At(2024, 5, 1, 0, 0, 0, 0)};
  RotatingFileWriter w({.filename = file.string(), .max_size = 1, .clock = clock.Fn()});
  w.Write("first");
  w.Rotate();
  w.Write("second");
  w.Rotate();
  w.Write("third");
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(Read(dir_ / backups[0]), "first");
  EXPECT_EQ(Read(dir_ / backups[1]), "second");
  EXPECT_EQ(Read(file), "third");
}

// mkdir finds "plainfile" present and goes on, then fails on "sub" because its parent is not a
// folder.
TEST_F(TempDir, FolderThatCannotBeCreatedFailsTheWrite) {
  WriteFile(dir_ / "plainfile", "x");
  RotatingFileWriter w({.filename = (dir_ / "plainfile" / "sub" / "http.log").string()});
  EXPECT_THROW(w.Write("line\n"), vask::errors::Error);
}

// 800 lines of 51 bytes are 40800 bytes, far below 1 MiB, so no rotation happens and every line
// must be in the one file. A line mixing letters would mean that two writes ran into each other.
TEST_F(TempDir, ConcurrentWritersKeepLinesWhole) {
  fs::path file = dir_ / "http.log";
  RotatingFileWriter w({.filename = file.string(), .max_size = 1});
  // Declared after the writer, so the threads are joined before it is destroyed, even when the
  // test ends early.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) w.Write(std::string(50, static_cast<char>('a' + t)) + "\n");
    });
  }
  // Destroying a jthread joins it, so all writes are done before the file is read.
  threads.clear();
  std::istringstream in(Read(file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 50u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
  }
  EXPECT_EQ(count, 800);
}

TEST_F(TempDir, NewLoggerWritesTextLinesToRotatingFile) {
  fs::path file = dir_ / "logs" / "app.log";
  // The topic field appears before the dash in each line; loggers without one, as in the tests
  // below, have nothing there.
  Logger log = NewLogger("info", file.string(), 0, 0, 0).WithField("topic", std::string("app"));
  ::testing::internal::CaptureStdout();
  log.Infof("started {}", 3);
  log.Debug("hidden");
  log.Warn("careful");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "info level writes only to the file";
  std::string text = Read(file);
  EXPECT_NE(text.find(" [info] app - started 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [warning] app - careful\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST_F(TempDir, LoggerAtDebugAndTraceAlsoWriteToStandardOutput) {
  for (const char* level : {"debug", "trace"}) {
    fs::path file = dir_ / (std::string(level) + ".log");
    Logger log = NewLogger(level, file.string(), 0, 0, 0);
    ::testing::internal::CaptureStdout();
    log.Debug("both places");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[debug] - both places\n"), std::string::npos) << level << ": " << printed;
    // Both outputs must hold the same bytes, time stamp included, so the line is formatted once
    // and not separately for each.
    EXPECT_EQ(Read(file), printed) << level;
  }
}

TEST_F(TempDir, LoggerAtUnknownLevelWritesOnlyPanicEntries) {
  fs::path file = dir_ / "quiet.log";
  Logger log = NewLogger("", file.string(), 0, 0, 0);
  log.Error("not written");
  EXPECT_FALSE(fs::exists(file)) << "the file appears only with the first written entry";
  // Panic throws after its entry is written, so the file can be read straight afterwards.
  EXPECT_THROW(log.Panic("written"), vask::errors::Error);
  std::string text = Read(file);
  EXPECT_NE(text.find("[panic] - written\n"), std::string::npos) << text;
  // The panic line reads "- written", so this search finds only the error entry, should it have
  // been let through.
  EXPECT_EQ(text.find("not written"), std::string::npos);
}

}  // namespace
}  // namespace vask::logger::rotate
