/*
 * Forwards the database layer's messages and statements to a topic logger. Messages are joined and
 * folded to one line, while statements keep their line breaks. The context, source location, start
 * time and statement error are not written.
 */
#include "vask/database/logadapter/adapter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/database/db.h"

namespace vask::database::logadapter {

namespace {

// One entry per message, on one line whatever its parts hold.
std::string Join(std::string_view message, const std::vector<std::string>& args) {
  // Folding comes after joining, so line breaks inside arguments go too. No space is added before
  // the bracket: "slow" without arguments becomes "slow[]".
  return FoldLines(fmt::format("{}[{}]", message, fmt::join(args, " ")));
}

}  // namespace

std::shared_ptr<StatementLogger> Adapter::LogMode(LogLevel level) const {
  return std::make_shared<Adapter>(logger_, level);
}

void Adapter::Info(const vask::ctx::Context&, std::string_view message, const std::vector<std::string>& args,
                   const std::source_location&) {
  logger_.Info(Join(message, args));
}

void Adapter::Warn(const vask::ctx::Context&, std::string_view message, const std::vector<std::string>& args,
                   const std::source_location&) {
  logger_.Warn(Join(message, args));
}

void Adapter::Error(const vask::ctx::Context&, std::string_view message, const std::vector<std::string>& args,
                    const std::source_location&) {
  logger_.Error(Join(message, args));
}

void Adapter::Trace(const vask::ctx::Context&, Clock::time_point, const std::function<StatementText()>& statement,
                    const std::exception*, const std::source_location&) {
  // Asking the logger first spares the callback when the entry would be dropped. The adapter's own
  // LogLevel plays no part.
  if (!logger_.Enabled(vask::logger::Level::kTrace)) return;
  StatementText s = statement();
  logger_.Trace(fmt::format("{}\n{}", s.sql, s.rows));
}

}  // namespace vask::database::logadapter
