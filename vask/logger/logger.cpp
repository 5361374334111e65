/*
 * Turns log calls into formatted lines and writes them to a shared output. Handles copy their
 * bound fields and context but point to one Core, so a level or hook set through one handle
 * applies to those derived from it. Log checks the level without locking, builds the entry, then
 * runs the matching hooks and the logger's own write under the core's mutex. The remaining code
 * renders times and field values as text, builds topic file paths and sends bytes to a descriptor
 * or to several writers.
 */
#include "vask/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace vask::logger {

// The match is exact and case-sensitive: "Info" and "warning" fall through to kPanic, the
// strictest threshold.
Level LevelFromName(std::string_view name) {
  if (name == "panic") return Level::kPanic;
  if (name == "fatal") return Level::kFatal;
  if (name == "error") return Level::kError;
  if (name == "warn") return Level::kWarn;
  if (name == "info") return Level::kInfo;
  if (name == "debug") return Level::kDebug;
  if (name == "trace") return Level::kTrace;
  return Level::kPanic;
}

std::string_view PrintedName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

class Core {
 public:
  Core(Level level, std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter)
      : level_(static_cast<int>(level)), out_(std::move(out)), formatter_(std::move(formatter)) {}

  // Atomic because GetLevel, SetLevel and Enabled use it without taking mu_.
  std::atomic<int> level_;
  // Not reassigned after construction, so Output reads it without the lock; when null, Log still
  // fires hooks but writes no line.
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Formatter> formatter_;
  std::mutex mu_;  // serialises hooks, formatting and writes
  std::vector<std::shared_ptr<Hook>> hooks_;
};

Logger::Logger() = default;

Logger::Logger(Level level, std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter)
    : core_(std::make_shared<Core>(level, std::move(out), std::move(formatter))) {}

// Binds the field in a copy that shares core_; a key already bound takes the new value there,
// while this handle keeps its own fields.
Logger Logger::WithField(std::string key, FieldValue value) const {
  Logger copy = *this;
  copy.fields_[std::move(key)] = std::move(value);
  return copy;
}

Logger Logger::WithFields(const Fields& fields) const {
  Logger copy = *this;
  for (const auto& [k, v] : fields) copy.fields_[k] = v;
  return copy;
}

Logger Logger::WithContext(vask::ctx::Context context) const {
  Logger copy = *this;
  copy.context_ = std::move(context);
  return copy;
}

Level Logger::GetLevel() const {
  return core_ ? static_cast<Level>(core_->level_.load()) : Level::kPanic;
}

void Logger::SetLevel(Level level) const {
  if (core_) core_->level_.store(static_cast<int>(level));
}

// Lower numbers are more severe: at kWarn (3), kError (2) passes and kInfo (4) does not. Without a
// core the result is false, which also spares Logf the formatting.
bool Logger::Enabled(Level level) const {
  return core_ && static_cast<int>(level) <= core_->level_.load();
}

void Logger::AddHook(std::shared_ptr<Hook> hook) const {
  if (!core_ || !hook) return;
  std::lock_guard lock(core_->mu_);
  core_->hooks_.push_back(std::move(hook));
}

std::shared_ptr<Writer> Logger::Output() const { return core_ ? core_->out_ : nullptr; }
std::shared_ptr<Formatter> Logger::GetFormatter() const { return core_ ? core_->formatter_ : nullptr; }

void Logger::Log(Level level, std::string message) const {
  if (!Enabled(level)) return;
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = fields_;
  entry.context = context_;

  // The mutex is not recursive, so a hook, formatter or writer called from here must not log
  // through the same core.
  std::lock_guard lock(core_->mu_);
  // Hooks run before the logger's own write and share one entry with it, so fields a formatter
  // adds during a hook are seen by later hooks and by the final formatting.
  for (const auto& hook : core_->hooks_) {
    bool fires = false;
    for (Level l : hook->Levels()) fires = fires || l == level;
    if (!fires) continue;
    // Caught per hook, so an exception from one stops neither the remaining hooks nor the write
    // below.
    try {
      if (core_->formatter_) hook->Fire(entry, *core_->formatter_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", e.what());
    }
  }
  if (!core_->formatter_ || !core_->out_) return;
  try {
    std::string line = core_->formatter_->Format(entry);
    core_->out_->Write(line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to write to log, %s\n", e.what());
  }
}

// Exits even when the entry is filtered out, as at level kPanic. std::exit does not unwind the
// stack, so destructors of the callers' local objects do not run.
void Logger::Fatal(std::string message) const {
  Log(Level::kFatal, std::move(message));
  std::exit(1);
}

void Logger::Panic(std::string message) const {
  // Passes a copy because the text is needed again for the exception, which follows even on a
  // logger without a core.
  Log(Level::kPanic, message);
  throw vask::errors::Error(vask::errors::Kind::kInternal, std::move(message));
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -0.25 s
  // gives secs 0 and frac -250000000, corrected here to secs -1 and frac 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // As frac is not zero, some digit other than 0 remains: 250000000 becomes "25", while 1 is
    // padded to "000000001" and stays whole.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first so that division and remainder work on a positive number: -10800
    // seconds give 180 minutes, printed as "-03:00".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

namespace {

// A double as the shortest text that reads back the same, in exponent form
// for exponents below -4 or from 6 up ("1e+06", "1.5", "0.0001").
std::string DoubleText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;  // inf or nan
  // The decimal exponent picks the form: 123456.0 has exponent 5 and prints as "123456", while 1e6
  // has 6 and stays "1e+06".
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string FieldText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return DoubleText(d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value);
}

std::string LogFormatter::Format(Entry& entry) {
  std::string topic;
  // The separating space belongs to the topic, so a line without one gets no double space.
  if (auto it = entry.fields.find("topic"); it != entry.fields.end()) {
    topic = " " + FieldText(it->second);
  }
  return fmt::format("{} [{}]{} - {}\n", FormatTime(entry.time), PrintedName(entry.level), topic, entry.message);
}

void FdWriter::Write(std::string_view bytes) {
  if (vask::files::WriteAll(fd_, bytes) < bytes.size()) {
    throw vask::errors::Newf(vask::errors::Kind::kInternal, "write fd {}: {}", fd_, std::strerror(errno));
  }
}

void MultiWriter::Write(std::string_view bytes) {
  std::exception_ptr first;
  for (const auto& w : writers_) {
    if (!w) continue;
    try {
      w->Write(bytes);
    } catch (...) {
      // Keeps the first failure until the loop ends; later ones are dropped.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

std::string TopicFilePath(std::string_view folder, std::string_view topic) {
  std::string file = std::string(topic) + ".log";
  if (folder.empty()) return file;
  // Normalising removes "." parts: "logs/./x" with topic "db" gives "logs/x/db.log".
  return (std::filesystem::path(std::string(folder)) / file).lexically_normal().string();
}

}  // namespace vask::logger
