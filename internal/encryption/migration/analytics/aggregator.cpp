/*
 * Builds the analytics report from three callables. The migration summary is read first, and the
 * hybrid drive and snapshot lists are read only when it says a migration is needed, so an empty
 * report costs one read and carries no old failures. The two-argument NewAggregator binds the
 * callables to a migrator and a mode manager and keeps both alive through the captured shared
 * pointers.
 */
#include "internal/encryption/migration/analytics/aggregator.h"

#include "internal/encryption/migration/migrator.h"

namespace sundrel::encryption::migration::analytics {

namespace {

// Rows without a code are left out while order and repeats are kept, so the result can be shorter
// than the list of failed rows.
template <class Rows>
std::vector<std::string> Codes(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (!r.error_code.empty()) out.push_back(r.error_code);
  }
  return out;
}

class SummaryAggregator final : public Aggregator {
 public:
  explicit SummaryAggregator(Sources s) : s_(std::move(s)) {}

  MigrationReport Get() override {
    const model::DriveMigrationSummary summary = s_.summary();
    MigrationReport report;
    if (!summary.need_migration) return report;
    const mode::DriveIDMap drives = s_.hybrid_drives();
    const mode::DriveIDSnapshotIDMap snapshots = s_.hybrid_snapshots();
    report.drive_count = static_cast<std::int64_t>(drives.personal.size() + drives.shared.size());
    // One per drive listed, whatever the number of its snapshots.
    report.snapshot_count = static_cast<std::int64_t>(snapshots.personal.size() + snapshots.shared.size());
    report.need_migration = true;
    MigrationResult last;
    // A missing last migration gives pending even while summary.migrating is true.
    if (!summary.last_migration) {
      last.status = kStatusPending;
    } else {
      const auto& lm = *summary.last_migration;
      // A running migration wins over the stored result, but the stored failure codes are filled
      // in all the same.
      last.status = summary.migrating ? kStatusInProgress : lm.success ? kStatusSucceeded : kStatusFailed;
      last.personal_drive_failed_error_codes = Codes(lm.failed_personal_drive_migration);
      last.shared_drive_failed_error_codes = Codes(lm.failed_shared_drive_migration);
    }
    report.last_migration = std::move(last);
    return report;
  }

 private:
  Sources s_;
};

}  // namespace

std::shared_ptr<Aggregator> NewAggregator(Sources sources) {
  return std::make_shared<SummaryAggregator>(std::move(sources));
}

std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<EncryptedDriveMigrator> migrator,
                                          std::shared_ptr<mode::Manager> modes) {
  Sources s;
  s.summary = [migrator] { return migrator->GetDriveMigrationSummary(); };
  s.hybrid_drives = [modes] { return modes->GetHybridModeDrives(); };
  s.hybrid_snapshots = [modes] { return modes->GetHybridModeSnapshots(); };
  return NewAggregator(std::move(s));
}

}  // namespace sundrel::encryption::migration::analytics
