#pragma once

// The periodic analytics report: the console's figures read from the
// database (users, managers, drives, storage profiles, encrypted drives,
// share links, the stored drive failures and client connections, the latest
// file-type count) and the services' switches, sent as the traces "report"
// and "features", then the routes' latency counted since the last report as
// the trace "operations".
//
//   analytics::Reporter r(logger, manager, db);
//   cron.Add(schedule, [&r] { r.Run(); }, ...);
//
// Drive failure and connection records are removed once the report that
// carried them was accepted; a report that is not sent (diagnostics off,
// upload failures) keeps them for the next one.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/analytics.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::analytics {

class Manager;
class OperationsCollector;

inline constexpr std::string_view kNamespaceReport = "report";
inline constexpr std::string_view kNamespaceFeatures = "features";
inline constexpr std::string_view kNamespaceOperations = "operations";

class Reporter {
 public:
  Reporter(vask::logger::Logger logger, std::shared_ptr<Manager> manager, std::shared_ptr<vask::database::DB> db);

  // One report: collects, sends "report" then "features", then the
  // operations counted since the last run (when any were). Never throws; a
  // figure that cannot be read is logged and the report is not sent.
  void Run();

  // The routes' latency counts flushed at each run; none until set.
  void SetOperations(std::shared_ptr<OperationsCollector> operations);

  // The report's figures as they stand, with the ids of the drive failure
  // records it carries (up to and including `last_failure_id`) and the time
  // of the newest connection record it carries.
  struct Collected {
    model::ReportMetric report;
    std::int64_t last_failure_id = 0;
    std::optional<std::string> newest_connection;
  };
  Collected Collect();

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<vask::database::DB> db_;
  std::mutex operations_mu_;
  std::shared_ptr<OperationsCollector> operations_;
};

}  // namespace sundrel::analytics
