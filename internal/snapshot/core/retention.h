#pragma once

// Snapshot rows within each drive's maximum, and the counting queries the
// take, setting and recovery cores check their limits with. Plain functions
// on the handle they are given: pass an open transaction where a function
// says so, or db.WithContext(ctx) for a caller's deadline.
//
//   db.Transaction([&](Executor& tx) {
//     auto gone = DoPDSnapshotDBRetention(tx, max - 1, /*force=*/false, user_id);
//     cleaner.AddPDSnapshotResourceTargets(tx, user_id, IDs(gone));
//     ...insert the new row...
//   });

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/path/path.h"
#include "vask/database/db.h"

namespace sundrel::snapshot::core {

using vask::database::Executor;

// The limit of the sum of every drive's maximum.
inline constexpr std::int64_t kMaxTotalSnapshots = 4096;

struct SnapshotCount {
  std::int64_t total = 0;
  std::int64_t locked = 0;
};

// Deletes the drive's rows beyond `max` inside a savepoint of the caller's
// transaction `tx` and gives the deleted rows. Unforced, locked rows stay:
// the newest unlocked ones that fit beside them stay too, and when the
// locked rows alone pass `max` it fails with the snapshot error "snapshot
// retention can't be performed", deleting nothing. Forced, with the locked
// rows past `max`: every unlocked row goes and then every row but the `max`
// newest; the result lists the second group first. A failure undoes the
// function's own deletions and is rethrown.
std::vector<model::PersonalDriveSnapshot> DoPDSnapshotDBRetention(Executor& tx, std::int64_t max, bool force,
                                                                  const model::Uuid& user_id);
std::vector<model::SharedDriveSnapshot> DoSDSnapshotDBRetention(Executor& tx, std::int64_t max, bool force,
                                                                const model::Uuid& shared_drive_id);

// The drive's max_snapshots; record-not-found without a setting row.
std::int64_t GetPDSnapshotMaxCount(Executor& db, const model::Uuid& user_id);
std::int64_t GetSDSnapshotMaxCount(Executor& db, const model::Uuid& shared_drive_id);

// All rows and locked rows of the drive (0 and 0 without rows).
SnapshotCount GetPDSnapshotCount(Executor& db, const model::Uuid& user_id);
SnapshotCount GetSDSnapshotCount(Executor& db, const model::Uuid& shared_drive_id);

// max_snapshots summed over both setting tables.
std::int64_t GetSumOfMaxSnapshots(Executor& db);

// Locks both setting tables in EXCLUSIVE mode until `tx` ends, the shared
// drives' table first (every locker takes that order, so two never hold
// them crosswise). Takes reading a setting FOR SHARE wait meanwhile. A lock
// that fails throws, and the caller's transaction rolls back.
Executor& TableLock(Executor& tx);

// When the snapshot was taken: its "meta.json", else the birth time of its
// folder (a final symbolic link not followed when `fs_type` is "ZFS"),
// else the zero time. Never fails.
model::Time GetSnapshotCreatedAt(const path::SnapshotPath& sp, std::string_view fs_type);

}  // namespace sundrel::snapshot::core
