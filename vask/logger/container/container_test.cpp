/*
 * Exercises the topic container together with real loggers and error hooks, writing to memory so
 * the tests can read the lines back. The tests cover topic binding, refused duplicates, unknown
 * topics, which lines reach the error log, and the moment at which hooks are picked up. One test
 * redirects the process's stderr to a file to read the report of a failing hook, and the last one
 * adds and looks up from several threads at once.
 */
#include "vask/logger/container/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/logger/hook/hook.h"

namespace vask::logger::container {
namespace {

namespace fs = std::filesystem;
using vask::logger::Level;
using vask::logger::LogFormatter;
using vask::logger::hook::ErrorHook;

// Collects what is written to it. Text returns a copy made under the same mutex as Write, so a
// reader does not see a half-appended line.
class MemoryWriter : public vask::logger::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text += bytes;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class FailingWriter : public vask::logger::Writer {
 public:
  void Write(std::string_view) override { throw vask::errors::Internal("error log gone"); }
};

// The caller keeps its own shared pointer to the writer and reads the output through that.
vask::logger::Logger MemLogger(std::shared_ptr<MemoryWriter> w, Level level = Level::kTrace) {
  return vask::logger::Logger(level, std::move(w), std::make_shared<LogFormatter>());
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa". With "\n"
  // as the needle it counts lines.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(ErrorHook, FiresForErrorFatalPanic) {
  ErrorHook hook(std::make_shared<MemoryWriter>());
  EXPECT_EQ(hook.Levels(), (std::vector<Level>{Level::kError, Level::kFatal, Level::kPanic}));
}

TEST(Container, AddBindsTopicAndLookupFindsIt) {
  Container c;
  auto out = std::make_shared<MemoryWriter>();
  c.Add("storageService", MemLogger(out), false);
  auto log = c.Logger("storageService");
  // at and std::get both throw if the field is missing or is not a string, which also fails the
  // test.
  EXPECT_EQ(std::get<std::string>(log.BoundFields().at("topic")), "storageService");
  log.Info("pool ready");
  EXPECT_NE(out->Text().find("[info] storageService - pool ready\n"), std::string::npos) << out->Text();
}

TEST(Container, DuplicateTopicIsRefusedAndContainerUnchanged) {
  Container c;
  auto first = std::make_shared<MemoryWriter>();
  auto second = std::make_shared<MemoryWriter>();
  c.Add("app", MemLogger(first), false);
  try {
    c.Add("app", MemLogger(second), false);
    FAIL() << "duplicate accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "logger duplicated topic");
    EXPECT_EQ(e.code(), kErrDuplicatedTopic);
    EXPECT_EQ(e.kind(), vask::errors::Kind::kConflict);
  }
  // Logging after the refusal shows which logger the topic still leads to: the first writer gets
  // the line and the second stays empty.
  c.Logger("app").Info("x");
  EXPECT_FALSE(first->Text().empty());
  EXPECT_TRUE(second->Text().empty());
}

TEST(Container, UnknownTopicIsNotFound) {
  Container c;
  try {
    c.Logger("nope");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "Logger [nope] not found");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
    EXPECT_EQ(e.code(), vask::errors::codes::kLoggerNotFound);
  }
}

TEST(Container, ErrorHookCopiesOnlySevereLinesOfHookedLoggers) {
  auto error_log = std::make_shared<MemoryWriter>();
  Container c;
  // Has to come before Add, which attaches the hooks the container holds at that moment.
  c.SetErrorHook({std::make_shared<ErrorHook>(error_log)});
  auto hooked_out = std::make_shared<MemoryWriter>();
  auto plain_out = std::make_shared<MemoryWriter>();
  c.Add("hooked", MemLogger(hooked_out), true);
  c.Add("plain", MemLogger(plain_out), false);

  auto hooked = c.Logger("hooked");
  hooked.Info("info line");
  hooked.Warn("warn line");
  hooked.Error("error line");
  // Logging at fatal or panic level through Log returns here, so the lines after it still run.
  hooked.Log(Level::kFatal, "fatal line");
  hooked.Log(Level::kPanic, "panic line");
  c.Logger("plain").Error("plain error");

  std::string errors = error_log->Text();
  // Of the five hooked lines, info and warn stay out, which leaves three.
  EXPECT_EQ(CountOf(errors, "\n"), 3) << errors;
  EXPECT_NE(errors.find("[error] hooked - error line\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[fatal] hooked - fatal line\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[panic] hooked - panic line\n"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("plain"), std::string::npos) << errors;
  EXPECT_EQ(CountOf(hooked_out->Text(), "\n"), 5) << "the topic file still gets every line";
}

TEST(Container, SetErrorHookLeavesEarlierLoggersAlone) {
  auto old_log = std::make_shared<MemoryWriter>();
  auto new_log = std::make_shared<MemoryWriter>();
  Container c;
  c.SetErrorHook({std::make_shared<ErrorHook>(old_log)});
  c.Add("early", MemLogger(std::make_shared<MemoryWriter>()), true);
  // Replaces the list between the two Adds: "early" keeps writing to old_log, and "late" knows
  // only new_log. The checks look both ways, for the line that must be there and the one that must
  // not.
  c.SetErrorHook({std::make_shared<ErrorHook>(new_log)});
  c.Add("late", MemLogger(std::make_shared<MemoryWriter>()), true);
  c.Logger("early").Error("e1");
  c.Logger("late").Error("l1");
  EXPECT_NE(old_log->Text().find("e1"), std::string::npos);
  EXPECT_EQ(old_log->Text().find("l1"), std::string::npos);
  EXPECT_NE(new_log->Text().find("l1"), std::string::npos);
  EXPECT_EQ(new_log->Text().find("e1"), std::string::npos);
}

TEST(Container, FailingHookIsReportedAndEntryStillWritten) {
  Container c;
  c.SetErrorHook({std::make_shared<ErrorHook>(std::make_shared<FailingWriter>())});
  auto out = std::make_shared<MemoryWriter>();
  c.Add("app", MemLogger(out), true);

  // Empties the stream before the redirect, so text buffered earlier does not end up in the file.
  std::fflush(stderr);
  // The process id keeps test processes running side by side from sharing a file.
  std::string path = (fs::temp_directory_path() / ("hook-stderr-" + std::to_string(::getpid()))).string();
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // Keeps the real stderr open under another descriptor, to be put back afterwards.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
  c.Logger("app").Error("still here");
  // Flushed while descriptor 2 still points to the file; later the text would go to the real
  // stderr and the comparison would miss it.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove(path);

  // Compares the whole capture, so any further output on stderr during the call fails the test
  // too.
  EXPECT_EQ(ss.str(), "Failed to fire hook: error log gone\n");
  EXPECT_NE(out->Text().find("still here"), std::string::npos);
}

TEST(Container, ConcurrentAddAndLookup) {
  Container c;
  std::vector<std::jthread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      try {
        // One of the eight threads gets the topic and the others are refused. The exception is
        // caught inside the thread, since one that left it would end the process.
        c.Add("shared", MemLogger(std::make_shared<MemoryWriter>()), false);
        ++added;
      } catch (const vask::errors::Error&) {
      }
      for (int i = 0; i < 100; ++i) {
        try {
          c.Logger("shared");
        } catch (const vask::errors::Error&) {
        }
      }
    });
  }
  // Destroying the jthreads joins them, so added is final when it is read.
  threads.clear();
  EXPECT_EQ(added.load(), 1);
}

}  // namespace
}  // namespace vask::logger::container
