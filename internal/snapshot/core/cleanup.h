#pragma once

// Bringing a pool's snapshot rows back in line with its snapshot folders,
// for one drive kind at a time. The folders are the truth about which
// snapshots exist and the setting rows about each drive's maximum: rows
// whose folder is gone are deleted, folders without a row get one (and the
// drive a default setting), and drives left above their maximum are only
// reported, never trimmed.

#include <memory>
#include <string>
#include <vector>

#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/core/core.h"

namespace sundrel::snapshot::core {

class SnapshotsCleanupCore {
 public:
  virtual ~SnapshotsCleanupCore() = default;
  // Deletes the rows of the pool's drives whose folder is gone, then
  // finishes every drive's pending resource removals (all drives are tried;
  // their failures come back joined).
  virtual void CleanupSnapshots() = 0;
  virtual std::string DriveType() const = 0;
  virtual const std::string& StoragePoolID() const = 0;
};

class SnapshotsRecoverCore {
 public:
  virtual ~SnapshotsRecoverCore() = default;
  virtual std::string DriveType() const = 0;
  // Deletes the rows whose folder is gone, makes rows for the UUID-named
  // folders that have none (not for snapshots pending removal, never for
  // symbolic links), and gives back the drives holding more snapshots than
  // their maximum with their oldest excess ones.
  virtual std::vector<model::SnapshotMismatchDetails> RecoverSnapshots() = 0;
  virtual const std::string& StoragePoolID() const = 0;
};

std::unique_ptr<SnapshotsCleanupCore> NewPersonalDriveSnapshotsCleanupCore(CoreDeps deps, std::string storage_pool_id);
std::unique_ptr<SnapshotsCleanupCore> NewSharedDriveSnapshotsCleanupCore(CoreDeps deps, std::string storage_pool_id);
std::unique_ptr<SnapshotsRecoverCore> NewPersonalDriveSnapshotsRecoverCore(CoreDeps deps, std::string storage_pool_id);
std::unique_ptr<SnapshotsRecoverCore> NewSharedDriveSnapshotsRecoverCore(CoreDeps deps, std::string storage_pool_id);

// Deletes the drive's rows whose folder is gone; every row of a drive whose
// user (or shared drive) row is gone counts as such.
void CleanupPersonalDriveSnapshots(const CoreDeps& deps, const model::Uuid& user_id);
void CleanupSharedDriveSnapshots(const CoreDeps& deps, const model::Uuid& shared_drive_id);

// The default maximum of a drive given `n` recovered snapshots, with `sum`
// the sum of every drive's maximum and `cap` the kind's ceiling.
std::int64_t RecoveredDefaultMax(std::int64_t n, std::int64_t sum, std::int64_t cap);

}  // namespace sundrel::snapshot::core
