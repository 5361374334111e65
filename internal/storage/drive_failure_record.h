#pragma once

// The drive-failure analytics row both backends write when a disk turns
// bad: one row of "analytics_drive_records" with the disk's model, firmware
// and new state. Failures are logged and dropped, nothing is retried.
//
//   CollectDriveFailureAnalytics(*db, logger, d.model, d.firmware, old_state, new_state);

#include <string>

#include "internal/storage/model.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::storage {

// Writes a row only when the new state is "atRisk" or "failed".
void CollectDriveFailureAnalytics(vask::database::Executor& db, const vask::logger::Logger& logger,
                                  const std::string& model, const std::string& firmware_version,
                                  const DiskState& old_state, const DiskState& new_state);

}  // namespace sundrel::storage
