#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "vask/database/db.h"
#include "vask/database/statement_logger.h"
#include "vask/logger/logger.h"

namespace sundrel::zdgorm {

// Receives one finished log line per call (without the trailing newline).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Printf(std::string_view line) = 0;
};

// A line writer over a log output that starts each line with the local date
// and time ("2006/01/02 15:04:05 ") and ends it with a newline. The line
// breaks inside one line (a statement's two parts, a server error's LINE
// and HINT) are folded, so every entry is one time-stamped line.
class DateLineWriter : public Writer {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit DateLineWriter(std::shared_ptr<vask::logger::Writer> out, Now now = {});
  void Printf(std::string_view line) override;

 private:
  std::shared_ptr<vask::logger::Writer> out_;
  Now now_;
};

// Slow-statement threshold of NewLogger's logger.
inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// The product's statement logger: level warn, record-not-found not logged,
// statements slower than 200 ms and failed statements written as lines of
// `writer`, every statement when raised to level info. With `trace` false no
// statement is logged at all; messages are logged either way.
std::shared_ptr<vask::database::StatementLogger> NewLogger(std::shared_ptr<Writer> writer, bool trace);

// Start-up wiring of the process-wide handle: installs NewLogger over the
// "database" logger's output (tracing only at trace level) and limits the
// pool to 60 open and 30 idle connections. Without a handle it logs
// "get sql database err: ..." through `app` and changes nothing.
void WireDatabaseHandle(const std::shared_ptr<vask::database::DB>& db, const vask::logger::Logger& database,
                        const vask::logger::Logger& app);

}  // namespace sundrel::zdgorm
