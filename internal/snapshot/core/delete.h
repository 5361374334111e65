#pragma once

// Removal of one snapshot, or of all (unlocked) snapshots, of one drive.
// The rows go in one transaction under the core's context that also records
// them for the resource cleaner; their data is then removed in the
// background, as deferred deletions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/core/core.h"

namespace sundrel::snapshot::core {

class SnapshotDeleteCore {
 public:
  virtual ~SnapshotDeleteCore() = default;
  // Removes the core's snapshot when it is an unlocked one of this drive;
  // otherwise "snapshot with cond: not found" and nothing changes.
  // `prioritized` marks its deferred deletion.
  virtual void DeleteSnapshot(bool prioritized) = 0;
  virtual std::string DriveName() const = 0;
  virtual const model::Snapshot& Snapshot() const = 0;
};

class SnapshotsDeleteCore {
 public:
  virtual ~SnapshotsDeleteCore() = default;
  // Removes every snapshot of the drive when forced, else the unlocked ones.
  virtual void DeleteSnapshots(bool force) = 0;
  virtual std::string DriveName() const = 0;
  // The removed snapshots; none before a removal or when none went.
  virtual std::optional<std::vector<model::Snapshot>> Snapshots() const = 0;
};

// `helper` is one of the drive or of one of its snapshots.
std::unique_ptr<SnapshotDeleteCore> NewPersonalDriveSnapshotDeleteCore(CoreDeps deps, model::PersonalDriveSnapshot row,
                                                                       model::drivepath::PathHelper helper);
std::unique_ptr<SnapshotDeleteCore> NewSharedDriveSnapshotDeleteCore(CoreDeps deps, model::SharedDriveSnapshot row,
                                                                     model::drivepath::PathHelper helper);
std::unique_ptr<SnapshotsDeleteCore> NewPersonalDriveSnapshotsDeleteCore(CoreDeps deps, model::drivepath::PathHelper helper,
                                                                         const model::Uuid& user_id);
std::unique_ptr<SnapshotsDeleteCore> NewSharedDriveSnapshotsDeleteCore(CoreDeps deps, model::drivepath::PathHelper helper,
                                                                       const model::Uuid& shared_drive_id);

}  // namespace sundrel::snapshot::core
