#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vask/ctx/context.h"

namespace vask::database {

// Verbosity of a statement logger.
enum class LogLevel : int {
  kSilent = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
};

// What the handle reports of one executed statement. `rows` is -1 when the
// count is unknown (the statement failed before the server answered).
struct StatementText {
  std::string sql;
  std::int64_t rows = -1;
};

// Where the database handle writes what it does. The handle calls Trace once
// per executed statement (also for failed ones) with the time the statement
// began, a function giving its text and row count, and the error, if any;
// `where` is the caller's source position.
class StatementLogger {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~StatementLogger() = default;

  // A copy of this logger at `level`.
  virtual std::shared_ptr<StatementLogger> LogMode(LogLevel level) const = 0;

  // `message` is a format ("{}" placeholders) for `args`.
  virtual void Info(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
                    const std::source_location& where = std::source_location::current()) = 0;
  virtual void Warn(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
                    const std::source_location& where = std::source_location::current()) = 0;
  virtual void Error(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
                     const std::source_location& where = std::source_location::current()) = 0;

  virtual void Trace(const vask::ctx::Context& ctx, Clock::time_point begin,
                     const std::function<StatementText()>& statement, const std::exception* error,
                     const std::source_location& where) = 0;
};

}  // namespace vask::database
