/*
 * Builds the JSON record of a disk that turned bad, then inserts it as one row. The two steps have
 * separate handlers, so an exception from either is logged under its own message and does not
 * reach the caller.
 */
#include "internal/storage/drive_failure_record.h"

#include <date/date.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace sundrel::storage {

void CollectDriveFailureAnalytics(vask::database::Executor& db, const vask::logger::Logger& logger,
                                  const std::string& model, const std::string& firmware_version, const DiskState&,
                                  const DiskState& new_state) {
  // The old state plays no part: a repeated call with the same bad state stores another row.
  if (new_state != kDiskStateAtRisk && new_state != kDiskStateFailed) return;
  std::string info;
  try {
    nlohmann::json j;
    j["model"] = model;
    if (!firmware_version.empty()) j["firmware_version"] = firmware_version;
    j["status"] = new_state;
    j["created_at"] = date::format("%FT%TZ", std::chrono::system_clock::now());
    // dump() throws on text that is not valid UTF-8, such as a garbled model name.
    info = j.dump();
  } catch (const std::exception& e) {
    logger.Errorf("failed to set drive failure record: {}", e.what());
    return;
  }
  try {
    db.Exec("INSERT INTO analytics_drive_records (info) VALUES ($1::jsonb)", {info});
    logger.Debugf("stored drive failure record: model={}, status={}", model, new_state);
  } catch (const std::exception& e) {
    logger.Errorf("failed to store drive failure record: {}", e.what());
  }
}

}  // namespace sundrel::storage
