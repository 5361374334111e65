#pragma once

// The shared drives' family of the start-up: the manager of the drives'
// rows, folders, quotas and SMB share documents, which drops the share
// documents of drives that are gone at once and writes all of them again once
// the console is set up, and which follows the pools through hooks the family
// takes back as it goes, before the manager they call. The families built
// after it reach the manager through the family (SharedManager()); its
// post-setup step holds it weakly.
//
//   s.shared_drives = WireSharedDrives(app, {.zdc = s.zdc.get(), ..., .post_setup = s.post_setup});
//   WireSharedDrivePoolHooks(app, *s.shared_drives, *s.storage, PersonalDriveConsistencyHook(app, *s.zdc, s.console),
//                            s.late_share_links, s.pre_setup);
//   shared_drives.Manager().GetSharedDrives({});

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::group {
class HelperSlot;
class Service;
}  // namespace sundrel::group
namespace sundrel::shareddrive {
class SnapshotOverview;
class RemoteBackupTasks;
class DriveEncryptionGetter;
class EncryptionMigrationStatus;
}  // namespace sundrel::shareddrive
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::filesharing {
class Manager;
}  // namespace sundrel::filesharing

namespace sundrel::cmd {

class EncryptionFamily;
class Steps;
class StorageFamily;

class SharedDrivesFamily {
 public:
  // The managers of the families built before this one. The daemon client,
  // the group look-ups, the group service's slot and the console context
  // must outlive the family; the views may be null.
  struct Peers {
    sundrel::client::Daemon* zdc = nullptr;
    // Weak: the pool manager's ready hooks hold the shared drives.
    std::weak_ptr<sundrel::storage::multipool::Manager> pools;
    std::shared_ptr<sundrel::shareddrive::SnapshotOverview> snapshots;
    std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> remote_backups;
    std::shared_ptr<sundrel::shareddrive::DriveEncryptionGetter> encryption;
    std::shared_ptr<sundrel::shareddrive::EncryptionMigrationStatus> migration_status;
    sundrel::group::HelperSlot* groups = nullptr;
    // The group service, built after the shared drives: its groups are read
    // again before the share documents are written.
    const Late<sundrel::group::Service>& late_groups;
    const sundrel::consolecontext::ConsoleContext& console;
  };

  // Builds the manager of section "sharedDriveManager", removes the share
  // documents of drives that are gone (logging a failure) and adds the
  // rewrite of every share document to `post_setup`.
  SharedDrivesFamily(orvane::application::Application& app, const Peers& peers, Steps& post_setup);
  ~SharedDrivesFamily();
  SharedDrivesFamily(const SharedDrivesFamily&) = delete;
  SharedDrivesFamily& operator=(const SharedDrivesFamily&) = delete;

  // The pool hooks' peers; the pool manager outlives the family.
  struct PoolPeers {
    sundrel::storage::multipool::Manager& pools;
    // The personal drives' consistency with a provisioned pool's trash, the
    // provisioning hook between the drives' folders and their consistency.
    std::function<void(const std::string& pool_id, bool first_init)> personal_drive_consistency;
    // Deletes the share links of the drives that went with their pool.
    std::function<void(const std::vector<std::string>& drive_ids)> delete_links;
  };

  // The shared drives follow their pools: the default drive waits for the
  // first pool (the step "create default shared drive" of `pre_setup`),
  // provisioning makes folders, quotas and shares again, a removed pool takes
  // its drives and their share links along. Once per family.
  void FollowPools(orvane::application::Application& app, const PoolPeers& peers, Steps& pre_setup);

  sundrel::shareddrive::Manager& Manager() const { return *manager_; }
  // Shared with the handlers and the families that keep the manager.
  const std::shared_ptr<sundrel::shareddrive::Manager>& SharedManager() const { return manager_; }

 private:
  // The families built after it keep it; its post-setup step holds it weakly.
  std::shared_ptr<sundrel::shareddrive::Manager> manager_;
  // The hooks in the pools' lists; after the manager they call, so taken
  // back first.
  vask::observer::hooks::Handle pool_hooks_;
};

// The family's steps (wiring_shared_drives.cpp). The family, once the system
// services exist, over the pools of the storage family (which may be
// absent), the snapshot overview and the backup tasks as the families built
// later answer them, and the encryption family's drive statuses.
struct SharedDrivesInputs {
  sundrel::client::Daemon* zdc = nullptr;
  const StorageFamily* storage = nullptr;
  std::shared_ptr<sundrel::shareddrive::SnapshotOverview> snapshots;
  std::shared_ptr<sundrel::shareddrive::RemoteBackupTasks> remote_backups;
  const EncryptionFamily& encryption;
  sundrel::group::HelperSlot* group_lookups = nullptr;
  const Late<sundrel::group::Service>& late_groups;
  const sundrel::consolecontext::ConsoleContext& console;
  Steps& post_setup;
};
std::unique_ptr<SharedDrivesFamily> WireSharedDrives(orvane::application::Application& app,
                                                     const SharedDrivesInputs& in);
// The shared drives' pool hooks and their default drive's pre-setup step,
// once the shared drives exist: the personal drives' consistency hook
// between the drives' own provisioning hooks, and the share links' removal
// through their late slot.
void WireSharedDrivePoolHooks(
    orvane::application::Application& app, SharedDrivesFamily& shared_drives, const StorageFamily& storage,
    std::function<void(const std::string& pool_id, bool first_init)> personal_drive_consistency,
    const Late<sundrel::filesharing::Manager>& late_share_links, Steps& pre_setup);

}  // namespace sundrel::cmd
