#pragma once

// The periodic analytics report: the console's figures read from the
// database (users, managers, drives, storage profiles, encrypted drives,
// share links, the stored drive failures, the latest file-type count) and
// the services' switches, sent as the traces "report" and "features".
//
//   analytics::Reporter r(logger, manager, db);
//   cron.Add(schedule, [&r] { r.Run(); }, ...);
//
// Drive failure records are removed once the report that carried them was
// accepted; a report that is not sent (diagnostics off, upload failures)
// keeps them for the next one.

#include <memory>
#include <string_view>

#include "internal/model/analytics.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::analytics {

class Manager;

inline constexpr std::string_view kNamespaceReport = "report";
inline constexpr std::string_view kNamespaceFeatures = "features";

class Reporter {
 public:
  Reporter(vask::logger::Logger logger, std::shared_ptr<Manager> manager, std::shared_ptr<vask::database::DB> db);

  // One report: collects, sends "report" then "features". Never throws; a
  // figure that cannot be read is logged and the report is not sent.
  void Run();

  // The report's figures as they stand, with the ids of the drive failure
  // records it carries (up to and including `last_failure_id`).
  struct Collected {
    model::ReportMetric report;
    std::int64_t last_failure_id = 0;
  };
  Collected Collect();

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<vask::database::DB> db_;
};

}  // namespace sundrel::analytics
