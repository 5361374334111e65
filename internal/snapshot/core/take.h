#pragma once

// The take of one snapshot of one drive, as steps the take task calls in
// this order, stopping at the first failure of steps 1 to 4:
//
//   auto core = NewPersonalDriveSnapshotTakeCore(deps, row, helper);  // helper of the new snapshot
//   if (core->IsStoragePoolFull()) throw errors::ErrStoragePoolFull();
//   core->CheckRetention();
//   rollbacks.Append(core->AddZDCSnapshot());   // undo: delete it again
//   core->AddDBSnapshotWithRetention();
//   core->WriteSnapshotMetadata();               // a failure is only logged
//
// A core serves one operation; operations on one drive are serialised by
// the caller. Its background work (the daemon's take, recording a late
// snapshot for removal, deleting what retention removed) goes through the
// spawner of its dependencies and only logs its failures.

#include <memory>
#include <string>

#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/core/core.h"
#include "pkg/rollback/rollback.h"

namespace sundrel::snapshot::core {

class SnapshotTakeCore {
 public:
  virtual ~SnapshotTakeCore() = default;

  // Inside one transaction under the database deadline: reads the drive's
  // setting FOR SHARE ("snapshot setting: not found" without one), retains
  // to its maximum - 1 without touching locked rows, records the removed
  // rows for the cleaner and inserts the core's row. Their resources are
  // deleted in the background after the commit.
  virtual void AddDBSnapshotWithRetention() = 0;
  // Asks the daemon for the snapshot and waits for it at most the daemon
  // limit. Gives the undo step (a deferred delete of the snapshot). Past
  // the limit: "snapshot operation timeout", and the snapshot is recorded
  // for removal, so that the pool cleanup removes it once it lands.
  virtual rollback::Fn AddZDCSnapshot() = 0;
  // "snapshot limit exceeded" when the locked rows pass the maximum,
  // "snapshot retention can't be performed" when they fill it.
  virtual void CheckRetention() = 0;
  // "personal drive <user>" / "shared drive <name>".
  virtual std::string DriveName() const = 0;
  // The live drive's folder; "to drive file path: ..." when the helper
  // does not resolve.
  virtual std::string DrivePath() const = 0;
  // Whether the drive's pool is full; "check storage pool full: ...".
  virtual bool IsStoragePoolFull() = 0;
  // The core's row (complete after AddDBSnapshotWithRetention).
  virtual const model::Snapshot& Snapshot() const = 0;
  // Writes "meta.json" with the row's creation time.
  virtual void WriteSnapshotMetadata() = 0;
};

// `helper` is that of the new snapshot, carrying the row's id.
std::unique_ptr<SnapshotTakeCore> NewPersonalDriveSnapshotTakeCore(CoreDeps deps, model::PersonalDriveSnapshot row,
                                                                   model::drivepath::PathHelper helper);
std::unique_ptr<SnapshotTakeCore> NewSharedDriveSnapshotTakeCore(CoreDeps deps, model::SharedDriveSnapshot row,
                                                                 model::drivepath::PathHelper helper);

// Whether the global quota group of the pool of a service path, uncommitted
// writes counted, is used above 99.9 percent (usage * 100 / (limit + 1) in
// single precision).
bool IsServicePathFull(client::Daemon& zdc, const std::string& service_path);

}  // namespace sundrel::snapshot::core
