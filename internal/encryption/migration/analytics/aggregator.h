#pragma once

// The state of the migration of encrypted drives from the hybrid to the
// passphrase mount mode, as the program's periodic analytics report carries
// it. Every Get reads the migrator's summary and the mode list afresh.
//
//   auto agg = analytics::NewAggregator(migrator, modes);
//   auto report = agg->Get();  // null LastMigration unless NeedMigration

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/migration/mode/mode.h"
#include "internal/model/encryption.h"

namespace sundrel::encryption::migration {
class EncryptedDriveMigrator;
}

namespace sundrel::encryption::migration::analytics {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInProgress = "in-progress";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";

struct MigrationResult {
  std::string status;  // one of the four above
  std::vector<std::string> personal_drive_failed_error_codes;
  std::vector<std::string> shared_drive_failed_error_codes;
};

struct MigrationReport {
  std::int64_t drive_count = 0;     // drives still in hybrid mode
  std::int64_t snapshot_count = 0;  // drives listed with hybrid snapshots
  bool need_migration = false;
  std::optional<MigrationResult> last_migration;  // present when need_migration
};

class Aggregator {
 public:
  virtual ~Aggregator() = default;
  // The migrator's and the mode list's errors are thrown unchanged.
  virtual MigrationReport Get() = 0;
};

// What the aggregator reads; none of them is owned.
struct Sources {
  std::function<model::DriveMigrationSummary()> summary;
  std::function<mode::DriveIDMap()> hybrid_drives;
  std::function<mode::DriveIDSnapshotIDMap()> hybrid_snapshots;
};

std::shared_ptr<Aggregator> NewAggregator(Sources sources);
std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<EncryptedDriveMigrator> migrator,
                                          std::shared_ptr<mode::Manager> modes);

}  // namespace sundrel::encryption::migration::analytics
