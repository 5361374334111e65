/*
 * Checks the logger's text output, its writers and field binding, and the reading of its
 * configuration section. The time tests fix the zone through an object that restores it, since TZ
 * is state of the whole process. The standard error test redirects the descriptor itself, because
 * Log reports failures through stdio and not through a Writer. In-memory and throwing writers
 * stand in for real destinations.
 */
#include "vask/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/logger/section.h"

namespace vask::logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  // Changes the environment of the whole process, so no other thread may read or set it meanwhile.
  // The tzset call makes the C library take up the new zone.
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor unsets it and does not set it to an
  // empty text, which can mean a different zone.
  std::optional<std::string> old_;
};

// Sends one file descriptor (1 or 2) to a temporary file while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    // Flushes all stdio output streams first, so text buffered before the capture goes to the old
    // destination and not into the file.
    std::fflush(nullptr);
    // The process id and the descriptor number keep parallel test processes, and captures of 1 and
    // 2 in one process, apart. Two live captures of the same descriptor would share a file.
    path_ = (fs::temp_directory_path() / ("capture-" + std::to_string(::getpid()) + "-" + std::to_string(fd))).string();
    int out = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // Keeps a duplicate of the original destination, which Restore needs to undo the redirection.
    saved_ = ::dup(fd_);
    ::dup2(out, fd_);
    ::close(out);
  }
  ~CaptureFd() {
    Restore();
    fs::remove(path_);
  }
  // Ends the capture before reading, so the file is complete and later output, such as a test
  // failure message, goes to the original destination.
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Runs from both Text and the destructor; the check on saved_ makes the second call do nothing.
  void Restore() {
    if (saved_ < 0) return;
    // Must come before the descriptor is switched back, or text still buffered by stdio would miss
    // the file.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::string path_;
};

class MemoryWriter : public Writer {
 public:
  void Write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// Throws on each write, to drive the error paths of MultiWriter and Log.
class FailingWriter : public Writer {
 public:
  void Write(std::string_view) override { throw vask::errors::Internal("disk full"); }
};

TEST(LevelTable, NamesAndUnknown) {
  struct Case {
    std::string_view name;
    Level level;
    std::string_view printed;
  };
  for (const Case& c : {Case{"panic", Level::kPanic, "panic"}, Case{"fatal", Level::kFatal, "fatal"},
                        Case{"error", Level::kError, "error"}, Case{"warn", Level::kWarn, "warning"},
                        Case{"info", Level::kInfo, "info"}, Case{"debug", Level::kDebug, "debug"},
                        Case{"trace", Level::kTrace, "trace"}}) {
    EXPECT_EQ(LevelFromName(c.name), c.level) << c.name;
    EXPECT_EQ(PrintedName(c.level), c.printed) << c.name;
  }
  // "warning" is the printed form of kWarn but not a configuration name, so a printed name does
  // not always convert back.
  for (std::string_view bad : {"", "Info", "warning", "verbose"}) {
    EXPECT_EQ(LevelFromName(bad), Level::kPanic) << bad;
  }
}

TEST(FormatTime, Rfc3339WithTrimmedFractionAndZone) {
  // 2024-05-01T08:20:30Z
  const Clock::time_point base = Clock::from_time_t(1714551630);
  using std::chrono::nanoseconds;
  struct Case {
    const char* tz;
    nanoseconds frac;
    std::string want;
  };
  // POSIX zone texts give what is added to local time to reach UTC, so their sign is the reverse
  // of the printed one: "ABC-02" prints "+02:00" and "XYZ+03" prints "-03:00". The fractions cover
  // none, a trimmed one, and leading zeros that must stay.
  const Case cases[] = {
      {"UTC0", nanoseconds(0), "2024-05-01T08:20:30Z"},
      {"UTC0", nanoseconds(500'000'000), "2024-05-01T08:20:30.5Z"},
      {"UTC0", nanoseconds(1), "2024-05-01T08:20:30.000000001Z"},
      {"UTC0", nanoseconds(123'456'780), "2024-05-01T08:20:30.12345678Z"},
      {"ABC-02", nanoseconds(250'000'000), "2024-05-01T10:20:30.25+02:00"},
      {"IST-05:30", nanoseconds(0), "2024-05-01T13:50:30+05:30"},
      {"XYZ+03", nanoseconds(0), "2024-05-01T05:20:30-03:00"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    // The cast is needed where the system clock ticks more coarsely than nanoseconds; the cases
    // with finer fractions rely on a nanosecond clock.
    EXPECT_EQ(FormatTime(base + std::chrono::duration_cast<Clock::duration>(c.frac)), c.want) << c.tz;
  }
}

TEST(LogFormatter, LineWithAndWithoutTopic) {
  ScopedTZ tz("UTC0");
  LogFormatter f;
  Entry entry;
  entry.time = Clock::from_time_t(1714551630);
  entry.level = Level::kWarn;
  entry.message = "check manager in db err: boom";
  // The second field shows that fields other than the topic stay out of the line.
  entry.fields = {{"topic", std::string("app")}, {"other", std::int64_t{7}}};
  EXPECT_EQ(f.Format(entry), "2024-05-01T08:20:30Z [warning] app - check manager in db err: boom\n");

  entry.level = Level::kInfo;
  entry.fields.erase("topic");
  EXPECT_EQ(f.Format(entry), "2024-05-01T08:20:30Z [info] - check manager in db err: boom\n");

  // A topic need not be text; it passes through FieldText, so the number 42 prints as "42".
  entry.fields["topic"] = std::int64_t{42};
  EXPECT_EQ(f.Format(entry), "2024-05-01T08:20:30Z [info] 42 - check manager in db err: boom\n");
}

TEST(FieldText, DefaultForms) {
  EXPECT_EQ(FieldText(nullptr), "<nil>");
  EXPECT_EQ(FieldText(true), "true");
  EXPECT_EQ(FieldText(std::int64_t{-12}), "-12");
  EXPECT_EQ(FieldText(1.5), "1.5");
  // 1e6 and 123456.0 sit on either side of the switch to exponent form, and 0.0001 is at its lower
  // edge, still in plain digits.
  EXPECT_EQ(FieldText(1e6), "1e+06");
  EXPECT_EQ(FieldText(123456.0), "123456");
  EXPECT_EQ(FieldText(0.0001), "0.0001");
  EXPECT_EQ(FieldText(std::string("x y")), "x y");
}

TEST(TopicFilePath, JoinsFolderAndTopic) {
  EXPECT_EQ(TopicFilePath("", "app"), "app.log");
  EXPECT_EQ(TopicFilePath("/var/log/sundrel", "database"), "/var/log/sundrel/database.log");
  EXPECT_EQ(TopicFilePath("/var/log/sundrel/", "http"), "/var/log/sundrel/http.log");
  EXPECT_EQ(TopicFilePath("logs/./x", "db"), "logs/x/db.log");
}

TEST(MultiWriter, TriesEveryWriterThenThrowsFirstFailure) {
  auto a = std::make_shared<MemoryWriter>();
  auto b = std::make_shared<MemoryWriter>();
  // The failing writer stands in the middle, so the text in b proves that the loop went on after
  // the exception.
  MultiWriter w({a, std::make_shared<FailingWriter>(), b});
  EXPECT_THROW(w.Write("line\n"), vask::errors::Error);
  EXPECT_EQ(a->text, "line\n");
  EXPECT_EQ(b->text, "line\n");
}

TEST(Logger, FailingWriterIsReportedOnStandardError) {
  Logger log(Level::kInfo, std::make_shared<FailingWriter>(), std::make_shared<LogFormatter>());
  // Created after the logger and before the call, so the file holds just the report from Log.
  CaptureFd err(2);
  log.Info("lost");
  EXPECT_EQ(err.Text(), "Failed to write to log, disk full\n");
}

}  // namespace
}  // namespace vask::logger

namespace vask::logger {
namespace {

TEST(Logger, WithFieldTakesCommonValueTypes) {
  Logger log;
  // The auto copies the map, which matters because BoundFields returns a reference into a
  // temporary logger that is gone after this statement.
  auto f = log.WithField("size", std::size_t{3})
               .WithField("u8", static_cast<unsigned char>(7))
               .WithField("huge", std::uint64_t{18446744073709551615ULL})
               .WithField("i", 5)
               .WithField("i64", std::int64_t{-6})
               .WithField("ok", true)
               .WithField("ratio", 0.25)
               .WithField("sv", std::string_view("view"))
               .WithField("lit", "literal")
               .WithField("str", std::string("text"))
               .WithField("null", nullptr)
               .BoundFields();
  EXPECT_EQ(std::get<std::int64_t>(f.at("size")), 3);
  // A small unsigned type is widened to a 64-bit integer and not taken as a character or a bool.
  EXPECT_EQ(std::get<std::int64_t>(f.at("u8")), 7);
  // Above the int64 range the value becomes a double; 2^64 - 1 has no exact double and rounds to
  // 2^64, as the expected literal does too.
  EXPECT_DOUBLE_EQ(std::get<double>(f.at("huge")), 18446744073709551615.0);
  EXPECT_EQ(std::get<std::int64_t>(f.at("i")), 5);
  EXPECT_EQ(std::get<std::int64_t>(f.at("i64")), -6);
  EXPECT_TRUE(std::get<bool>(f.at("ok")));
  EXPECT_DOUBLE_EQ(std::get<double>(f.at("ratio")), 0.25);
  EXPECT_EQ(std::get<std::string>(f.at("sv")), "view");
  EXPECT_EQ(std::get<std::string>(f.at("lit")), "literal");
  EXPECT_EQ(std::get<std::string>(f.at("str")), "text");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(f.at("null")));
}

}  // namespace
}  // namespace vask::logger

namespace vask::logger {
namespace {

TEST(LogSection, ReadsEveryKeyAndToleratesBadValues) {
  auto full = ReadSection(nlohmann::json::parse(R"({"level":"debug","folder":"/var/log/x","errorLog":"/var/log/x/e.log",
      "maxSize":50,"maxBackups":"5","maxAge":30.9})"));
  EXPECT_EQ(full.level, "debug");
  EXPECT_EQ(full.folder, "/var/log/x");
  EXPECT_EQ(full.error_log, "/var/log/x/e.log");
  EXPECT_EQ(full.max_size, 50);
  EXPECT_EQ(full.max_backups, 5) << "a numeric text is read as a number";
  // The fraction is cut off, not rounded: 30.9 gives 30.
  EXPECT_EQ(full.max_age, 30);

  // Numbers beyond the int range are expected to clamp to its nearest end, and a text that is not
  // wholly a number, such as "7d", to give 0 and not 7.
  auto odd = ReadSection(nlohmann::json::parse(R"({"level":3,"maxSize":1e30,"maxBackups":-1e30,"maxAge":"7d"})"));
  EXPECT_EQ(odd.level, "");
  EXPECT_EQ(odd.max_size, std::numeric_limits<int>::max());
  EXPECT_EQ(odd.max_backups, std::numeric_limits<int>::min());
  EXPECT_EQ(odd.max_age, 0);
  // A section that is not an object must be tolerated as well, without an exception.
  EXPECT_EQ(ReadSection(nlohmann::json::array()).folder, "");
}

}  // namespace
}  // namespace vask::logger
