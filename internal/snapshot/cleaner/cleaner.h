#pragma once

// Removes what removed snapshots leave behind: the snapshot itself, which
// only the configuration daemon may delete (at once, or queued as a named
// deferred deletion), and its thumbnail, streaming and metadata folders.
// Snapshots whose resources could not go are kept in a removal list, one
// table per drive kind, and tried again by the pool cleanup.
//
//   db.Transaction([&](Executor& tx) {
//     ...delete the snapshot rows...
//     cleaner.AddPDSnapshotResourceTargets(tx, user_id, ids);
//   });
//   // after the commit, usually in the background:
//   cleaner.DeletePDSnapshotResources(user_id, helper, false, true, rows);
//
// Every failure is logged and thrown. The cleaner holds no lock: the hook
// list and the pre-announce function are set at start-up, before any call.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::client {
class Daemon;
}

namespace sundrel::snapshot::cleaner {

using vask::database::Executor;

// Runs before a snapshot's subvolume is deleted, with the snapshot's OS
// path (its folder under ".snapshot"); throws on failure.
using SnapshotResourceDeleteFn = std::function<void(const std::string& snapshot_path)>;
// Told the drive id (canonical text) and the number of deferred deletions
// about to be queued for it.
using PreAnnounceFn = std::function<void(const std::string& drive_id, int count)>;

class ResourceCleaner {
 public:
  virtual ~ResourceCleaner() = default;

  // Records the snapshots in the removal list on `db` (the caller's
  // transaction, as a rule); ids already there are skipped.
  virtual void AddPDSnapshotResourceTargets(Executor& db, const model::Uuid& user_id,
                                            const std::vector<model::Uuid>& snapshot_ids) = 0;
  virtual void AddSDSnapshotResourceTargets(Executor& db, const model::Uuid& shared_drive_id,
                                            const std::vector<model::Uuid>& snapshot_ids) = 0;
  virtual void AddSnapshotResourceDeleteHooks(std::vector<SnapshotResourceDeleteFn> hooks) = 0;
  // Removes (deferred) what the drive's removal list holds, and takes the
  // removed ids off the list; `helper` is one of the drive.
  virtual void DeleteLegacyPDSnapshotResources(const model::Uuid& user_id, const model::drivepath::PathHelper& helper) = 0;
  virtual void DeleteLegacySDSnapshotResources(const model::Uuid& shared_drive_id,
                                               const model::drivepath::PathHelper& helper) = 0;
  // Removes the resources of the given rows; `helper` is one of the drive
  // or of one of its snapshots. The snapshots that failed are added to the
  // removal list.
  virtual void DeletePDSnapshotResources(const model::Uuid& user_id, const model::drivepath::PathHelper& helper,
                                         bool prioritized, bool deferred,
                                         const std::vector<model::PersonalDriveSnapshot>& snapshots) = 0;
  virtual void DeleteSDSnapshotResources(const model::Uuid& shared_drive_id, const model::drivepath::PathHelper& helper,
                                         bool prioritized, bool deferred,
                                         const std::vector<model::SharedDriveSnapshot>& snapshots) = 0;
  // Every id of the drive kind's removal list.
  virtual std::set<model::Uuid> GetPDSnapshotResourceTargets(Executor& db) = 0;
  virtual std::set<model::Uuid> GetSDSnapshotResourceTargets(Executor& db) = 0;
  virtual void SetPreAnnounceFn(PreAnnounceFn fn) = 0;
};

// The program's one cleaner (logger "snapshotManager"). The database handle,
// the daemon client and the pools' service paths must outlive it.
std::shared_ptr<ResourceCleaner> NewResourceCleaner(std::shared_ptr<vask::database::DB> db, client::Daemon& zdc,
                                                    const zdpath::ServicePaths& paths, vask::logger::Logger logger);

}  // namespace sundrel::snapshot::cleaner
