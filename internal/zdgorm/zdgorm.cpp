/*
 * Connects the database layer's statement logging to the program's log and sets the limits of the
 * connection pool. A traced statement passes TraceSwitch, then StdLogger, which picks the line's
 * form by error, duration and level, then DateLineWriter, which adds the local time and writes it
 * out. WireDatabaseHandle builds this chain from the database logger's output and level.
 */
#include "internal/zdgorm/zdgorm.h"

#include <ctime>

#include <fmt/args.h>
#include <fmt/format.h>

#include "vask/database/database.h"
#include "vask/errors/error.h"

namespace sundrel::zdgorm {

namespace {

using vask::database::LogLevel;
using vask::database::StatementLogger;
using vask::database::StatementText;

std::string Position(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

// The message is a format for its arguments; a message that does not fit
// them is written as it stands, followed by the arguments.
std::string Render(std::string_view message, const std::vector<std::string>& args) {
  // Without arguments the message is not treated as a format, so braces in it, as in "bad {x}",
  // come out unchanged.
  if (args.empty()) return std::string(message);
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& a : args) store.push_back(a);
  try {
    // The arguments are all strings, so a numeric format such as "{:d}" throws. "took {:d}" with
    // "5" then becomes "took {:d} 5".
    return fmt::vformat(message, store);
  } catch (const fmt::format_error&) {
    std::string out(message);
    for (const auto& a : args) out += " " + a;
    return out;
  }
}

// The mapper's standard statement logger over a line writer.
class StdLogger final : public StatementLogger {
 public:
  StdLogger(std::shared_ptr<Writer> writer, LogLevel level) : writer_(std::move(writer)), level_(level) {}

  std::shared_ptr<StatementLogger> LogMode(LogLevel level) const override {
    // Gives a new logger on the same writer; this one keeps its level for whoever still holds it.
    return std::make_shared<StdLogger>(writer_, level);
  }

  void Info(const vask::ctx::Context&, std::string_view message, const std::vector<std::string>& args,
            const std::source_location& where) override {
    if (level_ >= LogLevel::kInfo) writer_->Printf(Position(where) + "\n[info] " + Render(message, args));
  }
  void Warn(const vask::ctx::Context&, std::string_view message, const std::vector<std::string>& args,
            const std::source_location& where) override {
    if (level_ >= LogLevel::kWarn) writer_->Printf(Position(where) + "\n[warn] " + Render(message, args));
  }
  void Error(const vask::ctx::Context&, std::string_view message, const std::vector<std::string>& args,
             const std::source_location& where) override {
    if (level_ >= LogLevel::kError) writer_->Printf(Position(where) + "\n[error] " + Render(message, args));
  }

  void Trace(const vask::ctx::Context&, Clock::time_point begin, const std::function<StatementText()>& statement,
             const std::exception* error, const std::source_location& where) override {
    if (level_ <= LogLevel::kSilent) return;
    auto elapsed = Clock::now() - begin;
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // A lookup that found no record is not reported as a failure, but it can still be logged below
    // as slow or at info level.
    bool not_found = error != nullptr && vask::errors::HasCode(*error, vask::database::kErrRecordNotFound);
    // A negative row count means there is no number to show, so "-" is written.
    auto rows = [](std::int64_t n) { return n < 0 ? std::string("-") : std::to_string(n); };
    // The first matching case wins: a slow statement that failed gives one error line.
    // `statement()` is called only inside a case, so no text is built for statements that are not
    // logged.
    if (error != nullptr && level_ >= LogLevel::kError && !not_found) {
      StatementText s = statement();
      writer_->Printf(fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", Position(where), error->what(), ms, rows(s.rows), s.sql));
    } else if (elapsed > kSlowThreshold && level_ >= LogLevel::kWarn) {
      StatementText s = statement();
      writer_->Printf(fmt::format("{} SLOW SQL >= {}ms\n[{:.3f}ms] [rows:{}] {}", Position(where),
                                  kSlowThreshold.count(), ms, rows(s.rows), s.sql));
    } else if (level_ == LogLevel::kInfo) {
      // Reached by statements that neither failed nor were slow, and by quick ones that found no
      // record.
      StatementText s = statement();
      writer_->Printf(fmt::format("{}\n[{:.3f}ms] [rows:{}] {}", Position(where), ms, rows(s.rows), s.sql));
    }
  }

 private:
  std::shared_ptr<Writer> writer_;
  LogLevel level_;
};

// Passes statements on only when tracing is on.
class TraceSwitch final : public StatementLogger {
 public:
  TraceSwitch(std::shared_ptr<StatementLogger> inner, bool trace) : inner_(std::move(inner)), trace_(trace) {}

  std::shared_ptr<StatementLogger> LogMode(LogLevel level) const override {
    // Wraps the new inner logger again; handing out the inner one alone would lose the switch and
    // trace statements even with tracing off.
    return std::make_shared<TraceSwitch>(inner_->LogMode(level), trace_);
  }
  void Info(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
            const std::source_location& where) override {
    inner_->Info(ctx, message, args, where);
  }
  void Warn(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
            const std::source_location& where) override {
    inner_->Warn(ctx, message, args, where);
  }
  void Error(const vask::ctx::Context& ctx, std::string_view message, const std::vector<std::string>& args,
             const std::source_location& where) override {
    inner_->Error(ctx, message, args, where);
  }
  void Trace(const vask::ctx::Context& ctx, Clock::time_point begin, const std::function<StatementText()>& statement,
             const std::exception* error, const std::source_location& where) override {
    // With tracing off, failed and slow statements are dropped here too. Info, Warn and Error
    // messages do not depend on the switch.
    if (trace_) inner_->Trace(ctx, begin, statement, error, where);
  }

 private:
  std::shared_ptr<StatementLogger> inner_;
  bool trace_;
};

// Stands in for a missing output, so that Printf can use `out_` without a null check.
class NullWriter final : public vask::logger::Writer {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

DateLineWriter::DateLineWriter(std::shared_ptr<vask::logger::Writer> out, Now now)
    : out_(out ? std::move(out) : std::make_shared<NullWriter>()), now_(std::move(now)) {
  // Tests the member, since the parameter has been moved from. A caller can pass its own clock to
  // get fixed times.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void DateLineWriter::Printf(std::string_view line) {
  std::time_t t = std::chrono::system_clock::to_time_t(now_());
  std::tm tm{};
  // Fills a local tm, whereas localtime would share one buffer between threads that log at the
  // same time.
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000/01. The callers' lines
  // contain a line break after the position, hence the pass through FoldLines before the closing
  // newline is added.
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, vask::database::FoldLines(line));
  text.push_back('\n');
  // A failed log write goes to stderr instead of reaching the code whose statement was being
  // logged.
  try {
    out_->Write(text);
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed to write to log, {}\n", e.what());
  }
}

std::shared_ptr<StatementLogger> NewLogger(std::shared_ptr<Writer> writer, bool trace) {
  // At kWarn a traced statement is written when it failed or was slow; ordinary ones stay out even
  // with `trace` on.
  return std::make_shared<TraceSwitch>(std::make_shared<StdLogger>(std::move(writer), LogLevel::kWarn), trace);
}

void WireDatabaseHandle(const std::shared_ptr<vask::database::DB>& db, const vask::logger::Logger& database,
                        const vask::logger::Logger& app) {
  // A missing handle is reported to the program's own log and nothing is set up; the caller gets
  // no error.
  if (!db) {
    app.Errorf("get sql database err: {}", vask::database::kErrMissingConnectionInstance);
    return;
  }
  auto writer = std::make_shared<DateLineWriter>(database.Output());
  // Read once here: a later change of the database logger's level does not turn tracing on or off
  // for this handle.
  db->SetLogger(NewLogger(writer, database.GetLevel() == vask::logger::Level::kTrace));
  // At most 60 sessions are open at once and 30 are kept idle for good. After a load of 40, the 10
  // above that stay only for the surplus time set below.
  db->SetMaxOpenConns(60);
  db->SetMaxIdleConns(30);
  // A request load that swings across the idle limit keeps its sessions
  // instead of closing one on each release and opening one on the next
  // request; once the load passes, the pool is back to the idle limit.
  db->SetSurplusIdleTime(std::chrono::seconds(10));
}

}  // namespace sundrel::zdgorm
