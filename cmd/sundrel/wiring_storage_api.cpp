// The v1 storage administration routes' collaborators.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/shared/services.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/storage/multipool/manager.h"
#include "internal/drives/drive.h"
#include "internal/encryption/system/checks.h"
#include "internal/eventcenter/center.h"
#include "internal/notification/manager.h"
#include "internal/zdc/quotagroup/quotagroup.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "orvane/internal/application/application.h"
#include "internal/nlpgo/client.h"
#include "internal/nlpgo/helper/maps.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// The daemon client outlives the HTTP routes (its teardown comes later).
sundrel::client::Daemon& Daemon(sundrel::client::Daemon* zdc) {
  if (!zdc) throw Error(Kind::kUnavailable, "configuration daemon client is not available");
  return *zdc;
}

}  // namespace

sundrel::api::storagev1::Deps StorageAPIDeps(orvane::application::Application& app, const StorageAPIInputs& in) {
  const auto& services = in.services;
  const auto* alarms = in.alarms;
  return sundrel::api::storagev1::Deps{
      .log = app.Logger("api"),
      .db_service = app.DatabaseService(),
      .pools = [pools = std::weak_ptr(in.storage ? in.storage->Pools() : nullptr)] {
        return Need(pools.lock(), "storage pool manager").GetAllStoragePools();
      },
      .group_usage =
          [zdc = in.zdc, paths = &in.console.service_paths] {
            return sundrel::zdc::quotagroup::GetMinPoolGroupUsage(Daemon(zdc), *paths);
          },
      .user_details = [services](const model::Uuid& id) {
        return Need(services, "handler services").GetUserDetails(id);
      },
      .user_by_id = [services](const std::string& id) { return Need(services, "handler services").GetUserByID(id); },
      .file_system_type = in.console.file_system_type,
      .shared_drive_permission =
          [services](const std::string& name, const std::vector<model::Permission>& permissions,
                     const model::Uuid& user) {
            return Need(services, "handler services").CheckSharedDrivePermission(name, permissions, user);
          },
      .get_drive = [drives = std::weak_ptr(in.http_api ? in.http_api->SharedDrives() : nullptr)](
                       const std::string& id) {
        return Need(drives.lock(), "drive registry").GetDrive(id);
      },
      .personal_drive_coverage =
          [zdc = in.zdc, paths = &in.console.service_paths](const std::string& username) {
            return sundrel::zdc::snapshot::GetPersonalDriveStorageInfo(Daemon(zdc), *paths, username);
          },
      .personal_drives_coverage =
          [zdc = in.zdc, paths = &in.console.service_paths](const std::vector<std::string>& usernames) {
            return sundrel::zdc::snapshot::GetPersonalDrivesStorageInfo(Daemon(zdc), *paths, usernames);
          },
      .shared_drives_coverage =
          [zdc = in.zdc, paths = &in.console.service_paths](const std::vector<std::string>& names) {
            return sundrel::zdc::snapshot::GetSharedDrivesStorageInfo(Daemon(zdc), *paths, names);
          },
      .snapshot_coverage =
          [zdc = in.zdc](const std::string& snapshot_path) {
            return sundrel::zdc::snapshot::GetDriveSingleSnapshotStorageInfo(Daemon(zdc), snapshot_path);
          },
      .personal_drives =
          sundrel::api::storagev1::NewUserServiceDrives(in.users ? in.users->SharedService() : nullptr),
      .shared_drives =
          sundrel::api::storagev1::NewSharedDriveOps(in.shared_drives ? in.shared_drives->SharedManager() : nullptr),
      .recycle_bins = in.recycle.Bins(),
      .directory_user = [directory = in.directory](const std::string& id) {
        return Need(directory, "directory").GetUser(id);
      },
      .directory_users = [directory = in.directory](bool no_cache) {
        std::vector<sundrel::nlpgo::helper::GetUsersOption> options;
        if (no_cache) options.push_back(sundrel::nlpgo::helper::WithNoCache());
        return sundrel::nlpgo::helper::GetUserMap(Need(directory, "directory"), options);
      },
      .report = SystemEventReport(&in.events),
      .personal_drive_updated = [notifications = std::weak_ptr(alarms ? alarms->Notifications() : nullptr)](
                                    const std::string& username) {
        if (auto n = notifications.lock()) n->SendPersonalDriveUpdatedEvent(username);
      },
      .personal_drive_deleted = [notifications = std::weak_ptr(alarms ? alarms->Notifications() : nullptr)](
                                    const std::string& user_id, const std::string& profile_id) {
        if (auto n = notifications.lock()) n->SendPersonalDriveDeletedEvent(user_id, profile_id);
      },
      .spawn = {},
      .transfer = in.users ? in.users->Transfer() : nullptr,
      .files = in.files.Files(),
      .archives = in.files.Archives(),
      .notifier = alarms ? alarms->ClientNotifier() : nullptr,
      .data_folder_locked = [type = in.console.file_system_type](const std::string& folder) {
        return sundrel::encryption::system::CheckDriveDataFolderLocked(type, folder);
      },
      .service_paths = &in.console.service_paths,
      .resources =
          {.services = services,
           .files = in.files.Files(),
           .thumbnails = NewMediaViews(in.media).batch_ops,
           .attachments = alarms ? alarms->BatchOpsAttachments() : nullptr,
           .journal = in.events.Journal()
                          ? std::make_shared<sundrel::api::fileactivities::BatchOpsJournal>(in.events.Journal())
                          : nullptr,
           .notifier = alarms ? alarms->ClientNotifier() : nullptr,
           .nfs_user_id = in.console.zdc.nfs_user_id},
  };
}

}  // namespace sundrel::cmd
