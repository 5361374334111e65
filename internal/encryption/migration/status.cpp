// What the migrator answers about drives that still need migration: the
// lists, the summary with the last failures, snapshot states, estimates,
// and the failure records a run writes.

#include <cmath>
#include <set>

#include "client/daemon.h"
#include "internal/access/errors.h"
#include "internal/access/lookups.h"
#include "internal/encryption/migration/migrator.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::migration {

namespace errs = vask::errors;
using model::Uuid;

namespace {

// The first list holds the personal drives, the second the shared ones; callers unpack the pair in
// that order.
std::pair<std::vector<Uuid>, std::vector<Uuid>> Lists(const mode::DriveIDMap& m) {
  return {std::vector<Uuid>(m.personal.begin(), m.personal.end()), std::vector<Uuid>(m.shared.begin(), m.shared.end())};
}

// The newest failure row per drive.
std::map<Uuid, std::string> LatestFailures(vask::database::DB& db, std::string_view table, std::string_view column) {
  std::map<Uuid, std::string> out;
  // DISTINCT ON keeps the first row of each group, so the sort has to start with the same column
  // and then put the newest row first. For a drive that failed at 10:00 and again at 11:00, the
  // 11:00 code is kept. Table and column go into the SQL text unescaped, so pass nothing but fixed
  // names.
  std::string sql = fmt::format("SELECT DISTINCT ON ({0}) {0}::text, error_code FROM {1} ORDER BY {0}, created_at DESC",
                                column, table);
  for (const auto& row : db.Query(sql)) out[Uuid::MustParse(row.Get<std::string>(0))] = row.Get<std::string>(1);
  return out;
}

}  // namespace

// Reckons ten seconds per GiB and drops the fraction: 1.5 GiB gives 15 s, while 100 MiB comes to
// 0.98 and gives 0 s. The division is done in double, since whole-number division would lose
// partial GiBs before the multiplication.
std::chrono::seconds EstimateMigrationTime(std::int64_t usage) {
  return std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(usage) / double(1LL << 30) * 10));
}

std::pair<std::vector<Uuid>, std::vector<Uuid>> EncryptedDriveMigrator::GetNeedMigrationDrives() {
  return Lists(d_.modes->GetHybridModeDrives());
}

std::pair<std::vector<Uuid>, std::vector<Uuid>> EncryptedDriveMigrator::GetStoragePoolNeedMigrationDrives(
    const std::string& pool_id) {
  return Lists(d_.modes->GetStoragePoolHybridModeDrives(pool_id));
}

EncryptedDriveMigrator::PathHelperMaps EncryptedDriveMigrator::GetPDAndSDPathHelperMap(const std::vector<Uuid>& personal,
                                                                                       const std::vector<Uuid>& shared) {
  // Drives that are not found are left out of the maps (their look-up misses).
  PathHelperMaps maps;
  // An empty id list skips its look-up and leaves that map empty. A failed look-up is logged here
  // and thrown on, so the caller gets no half-filled result.
  try {
    if (!personal.empty()) maps.personal = access::GetPersonalDrivePathHelperMap(*d_.service_paths, *d_.db, personal).helpers;
    if (!shared.empty()) maps.shared = access::GetSharedDrivePathHelperMap(*d_.service_paths, *d_.db, shared).helpers;
  } catch (const std::exception& e) {
    d_.logger.Errorf("get PD and SD path helper map: {}", e.what());
    throw;
  }
  return maps;
}

// A path without a quota record counts as 0 bytes. Errors from the daemon client are passed on,
// and the callers treat them differently.
std::int64_t EncryptedDriveMigrator::Usage(const std::string& path) {
  auto q = d_.zdc->DriveQuotaGet(path, true);
  return q ? q->usage : 0;
}

void EncryptedDriveMigrator::SendFinished(bool personal, const std::string& code, const model::drivepath::PathHelper& helper,
                                          const Uuid& id) {
  if (!d_.notifier) return;
  std::string sent = code;
  std::int64_t required = 0;
  // The space is measured for this code alone; other codes are sent with 0. If measuring fails,
  // the code is changed to the unknown one, so that a capacity failure is never announced with a
  // made-up requirement of 0 bytes.
  if (code == kCodeInsufficientCapacity) {
    try {
      required = Usage(helper.DriveFullPath());
    } catch (const std::exception& e) {
      d_.logger.Warnf("get requiredSpace: {}", e.what());
      sent = std::string(kCodeUnknown);
      required = 0;
    }
  }
  d_.notifier->Finished(personal, id, sent, required);
}

void EncryptedDriveMigrator::SaveFailedMigration(bool personal, const std::string& code, const Uuid& id) {
  // A database error ends in the log, so failing to record a failure does not throw into the run.
  // Each call adds a row with a fresh id instead of updating an older one, which is why
  // LatestFailures has to pick the newest per drive.
  try {
    auto db = vask::database::postgres::RawDB(*d_.db);
    db->Exec(personal ? "INSERT INTO encrypted_personal_drive_failed_migrations (id, created_at, updated_at, policy_id, error_code) "
                        "VALUES ($1::uuid, now(), now(), $2::uuid, $3)"
                      : "INSERT INTO encrypted_shared_drive_failed_migrations (id, created_at, updated_at, shared_drive_id, error_code) "
                        "VALUES ($1::uuid, now(), now(), $2::uuid, $3)",
             {Uuid::NewRandom().String(), id.String(), code});
  } catch (const std::exception& e) {
    d_.logger.Errorf(fmt::runtime(personal ? "save personal drive failed migration: {}" : "save shared drive failed migration: {}"),
                     e.what());
  }
}

// The answer is built in stages with early returns: a running migration, nothing to migrate,
// drives waiting without a recorded failure, and last the full list of failures.
model::DriveMigrationSummary EncryptedDriveMigrator::GetDriveMigrationSummary() {
  auto [personal, shared] = GetNeedMigrationDrives();
  auto db = vask::database::postgres::RawDB(*d_.db);
  model::DriveMigrationSummary out;
  if (!personal.empty() || !shared.empty()) out.storage_pool_ids = access::GetStoragePoolIDs(*db, personal, shared);
  // Tested before the empty-list check, so a run in progress is reported even when no drive is
  // left in the lists. The last failures are not filled in during a run.
  if (is_drive_migrating_) {
    out.need_migration = true;
    out.migrating = true;
    return out;
  }
  if (personal.empty() && shared.empty()) return {};
  auto pd_failures = LatestFailures(*db, "encrypted_personal_drive_failed_migrations", "policy_id");
  auto sd_failures = LatestFailures(*db, "encrypted_shared_drive_failed_migrations", "shared_drive_id");
  out.need_migration = true;
  // last_migration stays unset here, which tells this case apart from one with stored failures.
  if (pd_failures.empty() && sd_failures.empty()) return out;
  const PathHelperMaps maps = GetPDAndSDPathHelperMap(personal, shared);
  auto last = std::make_shared<model::LastDriveMigration>();
  // Once any failure is stored, every drive still waiting is listed: with
  // its newest code, or "E_UNKNOWN" when it has none.
  auto list = [&]<typename Rec>(const std::vector<Uuid>& ids, const std::map<Uuid, model::drivepath::PathHelper>& helpers,
                                const std::map<Uuid, std::string>& failures, Uuid Rec::*id_field,
                                std::vector<Rec>& dest, const char* what) {
    for (const auto& id : ids) {
      try {
        auto it = helpers.find(id);
        // Thrown to reach the catch below: a drive that cannot be found or measured is logged and
        // left out, and the loop goes on with the next one.
        if (it == helpers.end()) throw errs::NotFound("not found");
        Rec rec;
        // This is the usage at the time of the question, not at the time of the failure.
        rec.required_space = Usage(it->second.DriveFullPath());
        // The member pointer lets one lambda fill both record types, whose id fields have
        // different names.
        rec.*id_field = id;
        auto f = failures.find(id);
        rec.error_code = f == failures.end() ? std::string(kCodeUnknown) : f->second;
        dest.push_back(rec);
      } catch (const std::exception& e) {
        d_.logger.Errorf(fmt::runtime(what), e.what());
      }
    }
  };
  list(personal, maps.personal, pd_failures, &model::EncryptedPersonalDriveFailedMigration::storage_profile_id,
       last->failed_personal_drive_migration, "get personal drive failed migration: {}");
  list(shared, maps.shared, sd_failures, &model::EncryptedSharedDriveFailedMigration::shared_drive_id,
       last->failed_shared_drive_migration, "get shared drive failed migration: {}");
  out.last_migration = last;
  return out;
}

bool EncryptedDriveMigrator::IsPersonalDriveMigrating(const Uuid& profile_id) const {
  // ids_mu_ guards the ids of the drive and snapshot being migrated, so they have to be read under
  // it.
  std::lock_guard lock(ids_mu_);
  return personal_drive_migrating_ == profile_id;
}

bool EncryptedDriveMigrator::IsSharedDriveMigrating(const Uuid& drive_id) const {
  std::lock_guard lock(ids_mu_);
  return shared_drive_migrating_ == drive_id;
}

// The result's first flag says the snapshot needs migration, the second that it is being migrated
// now. A running migration is answered from the stored id; otherwise the mode manager decides, and
// hybrid mode means migration is needed.
model::SnapshotMigration EncryptedDriveMigrator::SnapshotState(bool personal, const Uuid& drive_id, const Uuid& snapshot_id) {
  {
    // The inner block releases the lock before the mode manager is asked. A nil id is never
    // reported as migrating, even if the stored id is nil too.
    std::lock_guard lock(ids_mu_);
    if (snapshot_migrating_ == snapshot_id && !snapshot_id.IsNil()) return {true, true};
  }
  mode::ModeAnswer answer = personal ? d_.modes->GetPersonalDriveSnapshotEncryptionMode(drive_id, snapshot_id)
                                     : d_.modes->GetSharedDriveSnapshotEncryptionMode(drive_id, snapshot_id);
  if (answer.error) {
    // A pool whose list is not loaded (or could not be made) has nothing to migrate yet.
    if (answer.error->Has(mode::kErrListNotSet) || answer.error->Has(mode::kErrNotInit)) return {false, false};
    // Other errors are passed on, since answering false would hide a snapshot that may need
    // migration.
    throw errs::Error(personal ? "get pd snapshot encryption mode" : "get sd snapshot encryption mode", *answer.error);
  }
  return {answer.mode == mode::Mode::kHybrid, false};
}

model::SnapshotMigration EncryptedDriveMigrator::GetPersonalDriveSnapshotMigration(const Uuid& profile_id,
                                                                                   const Uuid& snapshot_id) {
  return SnapshotState(true, profile_id, snapshot_id);
}

model::SnapshotMigration EncryptedDriveMigrator::GetSharedDriveSnapshotMigration(const Uuid& drive_id,
                                                                                 const Uuid& snapshot_id) {
  return SnapshotState(false, drive_id, snapshot_id);
}

std::chrono::seconds EncryptedDriveMigrator::GetDriveMigrationEstimationTime() {
  auto [personal, shared] = GetNeedMigrationDrives();
  const PathHelperMaps maps = GetPDAndSDPathHelperMap(personal, shared);
  // Usage is summed before it is converted, so rounding happens once: three drives of 0.05 GiB
  // give 1 s together but would give 0 s each. A drive without a path helper is logged and adds
  // nothing, whereas a failing usage query ends the whole estimate with an exception.
  std::int64_t usage = 0;
  auto add = [&](const std::vector<Uuid>& ids, const std::map<Uuid, model::drivepath::PathHelper>& helpers, const char* missing) {
    for (const auto& id : ids) {
      auto it = helpers.find(id);
      if (it == helpers.end()) {
        d_.logger.Warnf(fmt::runtime(missing), id.String());
        continue;
      }
      usage += Usage(it->second.DriveFullPath());
    }
  };
  add(personal, maps.personal, "path helper not found for storage profile {}");
  add(shared, maps.shared, "path helper not found for shared drive {}");
  return EstimateMigrationTime(usage);
}

std::chrono::seconds EncryptedDriveMigrator::GetSnapshotMigrationEstimationTime(const std::string& snapshot_full_path) {
  return EstimateMigrationTime(Usage(snapshot_full_path));
}

}  // namespace sundrel::encryption::migration
