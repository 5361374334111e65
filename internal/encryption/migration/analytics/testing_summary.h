/*
 * Builds a model::LastDriveMigration in memory, so that tests can give the aggregator an outcome
 * without running a migration. The success flag and the rows are set independently of each other.
 */
#pragma once

// Test helper: the migrator's last migration with failure rows carrying the
// given error codes.

#include <memory>
#include <string>
#include <vector>

#include "internal/model/encryption.h"

namespace sundrel::encryption::migration::analytics::testing {

inline std::shared_ptr<model::LastDriveMigration> LastMigration(bool success, const std::vector<std::string>& personal,
                                                                const std::vector<std::string>& shared) {
  auto lm = std::make_shared<model::LastDriveMigration>();
  lm->success = success;
  for (const auto& c : personal) {
    // An empty code still makes a row, which lets a test check that blank codes are filtered out.
    model::EncryptedPersonalDriveFailedMigration row;
    row.error_code = c;
    lm->failed_personal_drive_migration.push_back(row);
  }
  for (const auto& c : shared) {
    model::EncryptedSharedDriveFailedMigration row;
    row.error_code = c;
    lm->failed_shared_drive_migration.push_back(row);
  }
  return lm;
}

}  // namespace sundrel::encryption::migration::analytics::testing
