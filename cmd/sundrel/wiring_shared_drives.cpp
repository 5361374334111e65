// The shared drives of the start-up: the manager with its SMB share
// documents, then its pool hooks and its default drive's pre-setup step.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/defaults.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/filesharing/manager.h"
#include "internal/group/helper.h"
#include "internal/shareddrive/manager.h"
#include "internal/shareddrive/pool_hooks.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {

namespace {

// The folders the program keeps beside the drives in the pools' service
// folders, which the drives' recovery must not take for drives: those its
// settings place in every pool's service folder (relative paths), and the
// configured paths of the settings whose defaults lie below the service
// root, which count in the pool whose service folder holds them.
std::vector<std::string> ProgramServiceFolders(orvane::application::Application& app) {
  using nlohmann::json;
  const json config = app.Core().Config();
  std::vector<std::string> out;
  const auto add = [&](const std::string& key) {
    const json::json_pointer pointer(key);
    if (!config.contains(pointer)) return;
    const json& v = config.at(pointer);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  };
  for (const char* key : {"/backup/dir", "/dataScrubbing/reportsDir", "/snapshot/metadataDir", "/encryption/password/dir",
                          "/encryption/snapshot/dir", "/encryption/migration/listPath"}) {
    add(key);
  }
  const json& defaults = DefaultConfig();
  const std::string root = defaults.at("paths").at("serviceRoot").get<std::string>() + "/";
  const json flat = defaults.flatten();
  for (const auto& [key, value] : flat.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().starts_with(root)) add(key);
  }
  return out;
}

}  // namespace

SharedDrivesFamily::SharedDrivesFamily(orvane::application::Application& app, const Peers& peers,
                                       Steps& post_setup) {
  auto log = app.Logger("app");

  // The shared drives: rows, folders, quotas and SMB share documents kept in
  // step. Share documents of drives that are gone go at once; all are
  // written again once the console is set up.
  manager_ = sundrel::shareddrive::NewManager(
      app.Logger("sharedDriveManager"),
      {.db = app.DatabaseService(),
       .zdc = peers.zdc,
       .pool_state =
           [pools = peers.pools](const std::string& id) {
             auto p = pools.lock();
             if (!p) throw vask::errors::Unavailable("storage pool manager is not available");
             return p->GetStoragePool(id).provision_state;
           },
       .snapshots = peers.snapshots,
       .remote_backups = peers.remote_backups,
       .encryption = peers.encryption,
       .migration_status = peers.migration_status,
       .groups = peers.groups,
       .file_system_type = peers.console.file_system_type,
       .drive_user = peers.console.zdc.drive_user,
       .root_dir = peers.console.zdc.root_dir,
       .service_paths = &peers.console.service_paths});
  try {
    manager_->RemoveInvalidSambaConfigs();
  } catch (const std::exception& e) {
    log.Errorf("failed to remove invalid shared drive configs: {}", e.what());
  }
  // The group service is built after the shared drives.
  post_setup.Add("regenerate shared drive samba configs",
                 [log = app.Logger("groupService"), groups = &peers.late_groups,
                  drives = std::weak_ptr(manager_)] {
                   RefreshGroupsBeforeSambaRegen(log, *groups);
                   if (auto d = drives.lock()) d->RegenAllSharedDriveSambaConfig();
                 });
}

SharedDrivesFamily::~SharedDrivesFamily() = default;

void SharedDrivesFamily::FollowPools(orvane::application::Application& app, const PoolPeers& peers,
                                     Steps& pre_setup) {
  auto* drives = manager_.get();
  pre_setup.Add("create default shared drive",
                [log = app.Logger("sharedDriveManager"), ncore = &app.NCore(), drives] {
                  sundrel::shareddrive::CreateDefaultSharedDrive(
                      log, [ncore] { return ncore->SysInfoSnapshot().is_setup; }, *drives);
                });
  namespace multipool = sundrel::storage::multipool;
  pool_hooks_.Adopt(peers.pools.AddOnProvisioningCallback(
      [drives](const multipool::Context&, const multipool::ProvisionDetail& d) {
        sundrel::shareddrive::EnsureSharedDrives(*drives, d.pool_id);
      },
      [consistency = peers.personal_drive_consistency](const multipool::Context&,
                                                       const multipool::ProvisionDetail& d) {
        consistency(d.pool_id, d.is_workspace_first_init);
      },
      [drives, folders = ProgramServiceFolders(app)](const multipool::Context&, const multipool::ProvisionDetail& d) {
        sundrel::shareddrive::EnsureSharedDriveConsistency(*drives, d.pool_id, folders);
      },
      [drives](const multipool::Context&, const multipool::ProvisionDetail& d) {
        sundrel::shareddrive::EnsureSharedDriveSambaConfig(*drives, d.pool_id);
      }));
  // Their pool-ready hook, which migrates their recycle bins, joins with the
  // recycle manager (wiring_recycle.cpp).
  pool_hooks_.Adopt(peers.pools.AddOnStoragePoolRemovedCallback(
      [drives, delete_links = peers.delete_links](const multipool::Context&,
                                                  const multipool::StoragePoolNotReadyData& d) {
        sundrel::shareddrive::DeleteSharedDrivesOnStoragePoolRemoved(*drives, d.id, delete_links);
      }));
}

std::unique_ptr<SharedDrivesFamily> WireSharedDrives(orvane::application::Application& app,
                                                     const SharedDrivesInputs& in) {
  // Not built yet: groups, Active Directory.
  return std::make_unique<SharedDrivesFamily>(
      app,
      SharedDrivesFamily::Peers{.zdc = in.zdc,
                                .pools = in.storage ? in.storage->Pools() : nullptr,
                                .snapshots = in.snapshots,
                                .remote_backups = in.remote_backups,
                                .encryption = in.encryption.SharedDriveEncryptions(),
                                .migration_status = in.encryption.MigrationStatus(),
                                .groups = in.group_lookups,
                                .late_groups = in.late_groups,
                                .console = in.console},
      in.post_setup);
}

void WireSharedDrivePoolHooks(
    orvane::application::Application& app, SharedDrivesFamily& shared_drives, const StorageFamily& storage,
    std::function<void(const std::string& pool_id, bool first_init)> personal_drive_consistency,
    const Late<sundrel::filesharing::Manager>& late_share_links, Steps& pre_setup) {
  // The share links are built after these hooks, so the removal reaches
  // them through their late slot (nothing before they exist or after they
  // go).
  shared_drives.FollowPools(
      app,
      {.pools = *storage.Pools(),
       .personal_drive_consistency = std::move(personal_drive_consistency),
       .delete_links =
           [links = &late_share_links](const std::vector<std::string>& ids) {
             links->Call([&ids](sundrel::filesharing::Manager& m) { m.DeleteFileSharingByDriveIDs(ids); });
           }},
      pre_setup);
}

}  // namespace sundrel::cmd
