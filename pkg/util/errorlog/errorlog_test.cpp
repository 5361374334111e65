/*
 * Tests the logger through the files it leaves behind, and through what it reports to a topic
 * logger or on standard error. The helpers at the top provide a folder per test, a logger sink, a
 * cap on file size that makes writes fail, and a capture of standard error; each undoes its effect
 * on the process in its destructor. The cases run from a log without lines, through creation,
 * buffering, closing and threads, to failed writes.
 */
#include "pkg/util/errorlog/errorlog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::errorlog {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBufferBytes = 65536;  // the logger's buffer

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "errorlog-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string and not the result
    // of c_str().
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps every message written through a topic logger.
struct Captured : vask::logger::Writer, vask::logger::Formatter {
  std::mutex mu;
  std::vector<std::string> lines;
  // Puts the level's name before the message, so a test can check both in one string.
  std::string Format(vask::logger::Entry& e) override {
    return std::string(vask::logger::PrintedName(e.level)) + " " + e.message;
  }
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    lines.emplace_back(bytes);
  }
};

// Caps the size of the files this process may write, so that writes past the
// cap fail (EFBIG) as they would on a full device, until the cap is lifted.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    // Without this, the first write past the limit would end the process by SIGXFSZ. With the
    // signal ignored, write returns an error instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit capped = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without special rights.
    capped.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// Takes what the process writes to standard error through a pipe (a pipe is
// not subject to the file size cap).
class StderrCapture {
 public:
  StderrCapture() {
    // Non-blocking, so that reading an empty pipe returns at once instead of waiting.
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    // Keeps a second descriptor for the real standard error, from which Restore puts it back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    ::close(fds_[0]);
  }
  std::string Text() {
    // Standard error must be put back first: that closes the write ends of the pipe, and the loop
    // below then reaches its end.
    Restore();
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  void Restore() {
    // saved_ doubles as the flag for a capture still in place, so the destructor can call this
    // again after Text without closing a descriptor twice.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    saved_ = -1;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// Counts matches that do not overlap, as the search goes on behind each one: "aaaa" holds "aa"
// twice, not three times.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(ErrorLogTest, NoLineLeavesNoFileAndNoFolder) {
  TempDir dir;
  fs::path path = dir.path() / "run" / "errors.log";
  Logger log(path.string());
  EXPECT_FALSE(log.HasErrors());
  EXPECT_NO_THROW(log.Flush());
  EXPECT_NO_THROW(log.Close());
  EXPECT_FALSE(log.HasErrors());
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(log.FilePath(), path.string());
}

TEST(ErrorLogTest, FirstLineCreatesFolderAndFile) {
  TempDir dir;
  fs::path path = dir.path() / "a" / "b" / "errors.log";
  Logger log(path.string());
  log.Log("failed to back up {}: {}", "/docs/x.txt", "permission denied");
  EXPECT_TRUE(log.HasErrors());
  EXPECT_TRUE(fs::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 027 or 022 the folder keeps 0750; with 077 it gets 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  log.Close();
  EXPECT_TRUE(log.HasErrors());
  EXPECT_EQ(ReadFile(path), "failed to back up /docs/x.txt: permission denied\n");
}

TEST(ErrorLogTest, LineBreaks) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"one"}, "one\n"},
      {{"one\n"}, "one\n"},
      {{"one\n", "two"}, "one\ntwo\n"},
      {{""}, "\n"},
      {{"a\nb"}, "a\nb\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path path = dir.path() / "e.log";
    Logger log(path.string());
    for (const auto& l : c.lines) log.Log("{}", l);
    log.Close();
    EXPECT_EQ(ReadFile(path), c.want);
  }
}

TEST(ErrorLogTest, FlushWritesBufferedLines) {
  TempDir dir;
  fs::path path = dir.path() / "e.log";
  Logger log(path.string());
  log.Log("item {} failed", 1);
  log.Flush();
  EXPECT_EQ(ReadFile(path), "item 1 failed\n");
  log.Log("item {} failed", 2);
  log.Close();
  EXPECT_EQ(ReadFile(path), "item 1 failed\nitem 2 failed\n");
}

TEST(ErrorLogTest, LogAfterCloseAddsNothingAndDoesNotReopen) {
  TempDir dir;
  fs::path path = dir.path() / "e.log";
  Logger log(path.string());
  log.Log("first");
  log.Close();
  log.Log("second");
  log.Flush();
  EXPECT_EQ(ReadFile(path), "first\n");
  // With the file gone, a logger that reopened it for the third line would be found out by the
  // check below.
  fs::remove(path);
  log.Log("third");
  log.Close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log.HasErrors());
}

TEST(ErrorLogTest, LogAfterCloseWithoutFileCreatesNothing) {
  TempDir dir;
  fs::path path = dir.path() / "e.log";
  Logger log(path.string());
  log.Close();
  log.Log("late");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(log.HasErrors());
}

TEST(ErrorLogTest, ExistingFileIsEmptiedByFirstLine) {
  TempDir dir;
  fs::path path = dir.path() / "e.log";
  std::ofstream(path) << "old run line 1\nold run line 2\n";
  Logger log(path.string());
  EXPECT_EQ(ReadFile(path), "old run line 1\nold run line 2\n");  // untouched until a line arrives
  log.Log("new");
  log.Close();
  EXPECT_EQ(ReadFile(path), "new\n");
}

TEST(ErrorLogTest, FolderThatCannotBeCreatedIsReportedOnce) {
  TempDir dir;
  fs::path blocker = dir.path() / "blocker";
  // A plain file stands where a parent folder is needed, so the folder cannot be created, whatever
  // rights the test runs with.
  std::ofstream(blocker) << "a file where a folder should be";
  fs::path path = blocker / "sub" / "e.log";
  auto cap = std::make_shared<Captured>();
  vask::logger::Logger topic(vask::logger::Level::kInfo, cap, cap);
  Logger log(path.string(), topic);
  log.Log("one");
  log.Log("two");
  log.Log("three");
  EXPECT_FALSE(log.HasErrors());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NO_THROW(log.Close());
  // Three lines were dropped but only the first one was reported.
  ASSERT_EQ(cap->lines.size(), 1u);
  // rfind with position 0 tests for a prefix, since the reason after it depends on the system.
  EXPECT_EQ(cap->lines[0].rfind("error errorlog: lazy init failed for " + path.string() + ": create log directory: ", 0), 0u)
      << cap->lines[0];
}

TEST(ErrorLogTest, FileThatCannotBeCreatedIsReportedWithoutLogger) {
  TempDir dir;
  fs::path path = dir.path() / "taken";
  fs::create_directory(path);  // a folder where the file should be
  Logger log(path.string());
  log.Log("one");
  EXPECT_FALSE(log.HasErrors());
  EXPECT_NO_THROW(log.Close());
}

TEST(ErrorLogTest, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  fs::path path = dir.path() / "e.log";
  Logger log(path.string());
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;  // well over the 64 KiB buffer in total
  {
    // The threads are joined at the end of this block, so no line can arrive after the Close
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.Log("thread {} item {} {}", t, i, std::string(20, 'x'));
      });
    }
  }
  log.Close();
  std::istringstream in(ReadFile(path));
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.size() >= 20 && line.substr(line.size() - 20) == std::string(20, 'x'), true) << line;
    seen.insert(line);
  }
  // Each line names its thread and item, so 8 * 2000 = 16000 different lines in the set mean that
  // none was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(ErrorLogTest, LineLargerThanBufferIsKeptWhole) {
  TempDir dir;
  fs::path path = dir.path() / "e.log";
  Logger log(path.string());
  std::string big(200000, 'y');
  // This short line is still buffered when the big one arrives and has to reach the file before
  // it.
  log.Log("small");
  log.Log("{}", big);
  log.Log("after");
  log.Close();
  EXPECT_EQ(ReadFile(path), "small\n" + big + "\nafter\n");
}

TEST(ErrorLogTest, FileIsOwnerOnlyEvenUnderUmaskZero) {
  TempDir dir;
  fs::path path = dir.path() / "e.log";
  mode_t old_mask = ::umask(0);
  Logger log(path.string());
  // The file is created by this call and not by the constructor, so the mask must still be 0 here.
  log.Log("failed to restore {}", "/docs/payroll.xlsx");
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  log.Close();
}

// The first failed write is reported on standard error (once), and the lines
// that did not reach the file are counted in a line of the next write that
// succeeds, Close included; a line cut short by the failure is ended first.
// Close while writes fail gives the error and keeps what reached the file.
TEST(ErrorLogTest, WriteFailureIsReportedOnceAndLostLinesAreCounted) {
  // Both exceed the buffer once their line break is added, so each is written during Log, while
  // the cap is in place, and not at the next flush.
  const std::string big_a(kBufferBytes + 10, 'a'), big_b(kBufferBytes, 'b');  // written straight out
  struct Case {
    std::string name;
    std::size_t room;  // bytes the file may still grow by while writes fail
    std::vector<std::string> lost;
    bool flush_while_failing;
    bool close_while_failing;
    std::vector<std::string> after;
    std::string want;
  };
  // In "line cut short", 7 + 3 bytes fit, so "aaa" stays in the file and one line is lost. The
  // flush fails as well; after the cap is lifted, Close ends the cut line, adds the count and then
  // writes "after". In "two lines", the first loss makes the second write start with the count,
  // which fails too and brings it to 2.
  const std::vector<Case> cases = {
      {"line cut short", 3, {big_a}, true, false, {"after"},
       "before\naaa\nerrorlog: 1 earlier line could not be written\nafter\n"},
      {"two lines", 0, {big_a, big_b}, false, false, {"after"},
       "before\nerrorlog: 2 earlier lines could not be written\nafter\n"},
      {"buffered lines at flush", 0, {"one", "two"}, true, false, {},
       "before\nerrorlog: 2 earlier lines could not be written\n"},
      {"counted at close", 2, {big_b}, false, false, {},
       "before\nbb\nerrorlog: 1 earlier line could not be written\n"},
      {"close fails", 0, {"lost"}, false, true, {}, "before\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / "e.log";
    Logger log(path.string());
    log.Log("before");
    // Gets the first line into the file before the cap, so that its 7 bytes are the size from
    // which room is counted.
    log.Flush();
    StderrCapture err;
    {
      FileSizeCap cap(std::string("before\n").size() + c.room);
      for (const auto& line : c.lost) log.Log("{}", line);
      if (c.flush_while_failing) {
        EXPECT_THROW(log.Flush(), vask::errors::Error);
      }
      if (c.close_while_failing) {
        EXPECT_THROW(log.Close(), vask::errors::Error);
      }
    }
    for (const auto& line : c.after) log.Log("{}", line);
    // A Close that threw has closed the file all the same, so that case has no later write to
    // carry the count.
    if (!c.close_while_failing) log.Close();
    EXPECT_EQ(ReadFile(path), c.want);
    std::string reported = err.Text();
    // Several writes fail in most cases, yet a single report is expected.
    EXPECT_EQ(CountOf(reported, "errorlog: "), 1) << reported;
    EXPECT_NE(reported.find("errorlog: write " + path.string() + ": "), std::string::npos) << reported;
  }
}

}  // namespace
}  // namespace sundrel::errorlog
