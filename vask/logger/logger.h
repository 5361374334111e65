#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vask/ctx/context.h"

namespace vask::logger {

// Severity, most severe first. A logger writes an entry when the entry's level
// is at or above its own in severity (numerically at or below).
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The configuration name ("panic" … "trace"; "warn") to a level. A name not in
// the table, the empty name included, gives kPanic.
Level LevelFromName(std::string_view name);
// The name printed in log lines: "warning" for kWarn, else the configuration name.
std::string_view PrintedName(Level level);

using FieldValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;
using Fields = std::map<std::string, FieldValue, std::less<>>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
  std::optional<vask::ctx::Context> context;  // the request context of the call, if any
};

// Turns an entry into the bytes of one line. It may add fields to the entry
// (for example a request id taken from the entry's context).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(Entry& entry) = 0;
};

// Destination of formatted lines. Throws on failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Fires for the levels it names, with the formatter of the logger the entry
// was written through. Throws on failure.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(Entry& entry, Formatter& formatter) = 0;
};

// The shared state behind one logger and all handles derived from it.
class Core;

// A logger handle: a core plus bound fields and an optional context. Cheap to
// copy; safe for concurrent use (writes are serialised per core). A topic
// logger is a handle with the field "topic" bound.
class Logger {
 public:
  // A logger that discards every entry.
  Logger();
  Logger(Level level, std::shared_ptr<Writer> out, std::shared_ptr<Formatter> formatter);

  Logger WithField(std::string key, FieldValue value) const;
  // Conveniences for values the variant does not take as they are: any
  // integer (unsigned ones above the int64 range become doubles), texts.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  Logger WithField(std::string key, T value) const {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return WithField(std::move(key), FieldValue(static_cast<double>(value)));
    }
    return WithField(std::move(key), FieldValue(static_cast<std::int64_t>(value)));
  }
  Logger WithField(std::string key, std::string value) const { return WithField(std::move(key), FieldValue(std::move(value))); }
  Logger WithField(std::string key, std::string_view value) const { return WithField(std::move(key), FieldValue(std::string(value))); }
  Logger WithField(std::string key, const char* value) const {
    return WithField(std::move(key), value ? FieldValue(std::string(value)) : FieldValue(nullptr));
  }
  Logger WithFields(const Fields& fields) const;
  Logger WithContext(vask::ctx::Context context) const;

  Level GetLevel() const;
  void SetLevel(Level level) const;
  bool Enabled(Level level) const;
  void AddHook(std::shared_ptr<Hook> hook) const;
  std::shared_ptr<Writer> Output() const;
  std::shared_ptr<Formatter> GetFormatter() const;
  const Fields& BoundFields() const { return fields_; }

  // Writes one entry when the level is enabled. Failures of the writer are
  // reported on standard error ("Failed to write to log, ...") and swallowed;
  // failures of a hook as "Failed to fire hook: ...".
  void Log(Level level, std::string message) const;

  template <typename... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kTrace, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kDebug, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kInfo, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kWarn, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const { Logf(Level::kError, f, std::forward<Args>(args)...); }

  void Trace(std::string message) const { Log(Level::kTrace, std::move(message)); }
  void Debug(std::string message) const { Log(Level::kDebug, std::move(message)); }
  void Info(std::string message) const { Log(Level::kInfo, std::move(message)); }
  void Warn(std::string message) const { Log(Level::kWarn, std::move(message)); }
  void Error(std::string message) const { Log(Level::kError, std::move(message)); }
  // Logs at fatal level, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string message) const;
  // Logs at panic level, then throws vask::errors::Error (kind internal).
  [[noreturn]] void Panic(std::string message) const;

 private:
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  std::shared_ptr<Core> core_;
  Fields fields_;
  std::optional<vask::ctx::Context> context_;
};

// The time in RFC 3339 with up to nine fraction digits, trailing zeros of the
// fraction dropped, and the process's local zone offset or "Z":
// "2024-05-01T10:20:30.5+02:00", "2024-05-01T08:20:30Z".
std::string FormatTime(std::chrono::system_clock::time_point t);

// A field value in its plain text form: texts as they are, numbers in decimal,
// "true"/"false", and "<nil>" for null.
std::string FieldText(const FieldValue& value);

// The text line of the topic loggers: "<time> [<level>] <topic> - <message>\n",
// with nothing between "]" and " - " when the entry has no "topic" field. No
// other field is printed.
class LogFormatter : public Formatter {
 public:
  std::string Format(Entry& entry) override;
};

// Writes to a file descriptor it does not own (standard output by default).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd = 1) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Writes each line to every writer, in order. All writers are tried even when
// one fails; the first failure is then thrown.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  void Write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// The log file of a topic: `folder` joined with the topic and ".log"; just the
// file name, relative to the working directory, when the folder is empty.
std::string TopicFilePath(std::string_view folder, std::string_view topic);

}  // namespace vask::logger
