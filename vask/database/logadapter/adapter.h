#pragma once

#include <memory>

#include "vask/database/statement_logger.h"
#include "vask/logger/logger.h"

namespace vask::database::logadapter {

// The statement logger of a freshly opened database: writes messages at
// their own level and every statement at trace level through a topic logger.
class Adapter : public StatementLogger {
 public:
  Adapter(vask::logger::Logger logger, LogLevel level) : logger_(std::move(logger)), log_level_(level) {}

  std::shared_ptr<StatementLogger> LogMode(LogLevel level) const override;
  // The entry's message is the message followed by the argument list, as
  // "[a b]"; a request context prints as nothing.
  void Info(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
            const std::source_location& where = std::source_location::current()) override;
  void Warn(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
            const std::source_location& where = std::source_location::current()) override;
  void Error(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
             const std::source_location& where = std::source_location::current()) override;
  // One trace entry: the statement text, a line break and the row count.
  void Trace(const vask::ctx::Context& ctx, Clock::time_point begin, const std::function<StatementText()>& statement,
             const std::exception* error, const std::source_location& where) override;

  const vask::logger::Logger& Logger() const { return logger_; }
  LogLevel Level() const { return log_level_; }

 private:
  vask::logger::Logger logger_;
  LogLevel log_level_;
};

}  // namespace vask::database::logadapter
