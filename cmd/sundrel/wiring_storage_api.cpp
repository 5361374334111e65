// The v1 storage administration routes' collaborators, and the progress of
// the deferred snapshot deletions: its manager follows the subvolume
// cleaner's queue and the resource cleaner's announced batches.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/daemon.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/shared/services.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/notification/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/deletion/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "internal/userservice/service.h"
#include "internal/drives/drive.h"
#include "internal/encryption/system/checks.h"
#include "internal/eventcenter/center.h"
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

template <class T>
T& Need(const std::shared_ptr<T>& p, const char* what) {
  if (!p) throw Error(Kind::kUnavailable, std::string(what) + " is not available");
  return *p;
}

// The daemon client outlives the HTTP routes (its teardown comes later).
sundrel::client::Daemon& Daemon(sundrel::client::Daemon* zdc) {
  if (!zdc) throw Error(Kind::kUnavailable, "configuration daemon client is not available");
  return *zdc;
}

// The deletion manager's reads over the database, the user service, the
// shared drives and the directory.
class DeletionLookups final : public sundrel::snapshot::deletion::Lookups {
 public:
  DeletionLookups(std::shared_ptr<vask::database::Service> service, std::shared_ptr<vask::database::DB> db,
                  std::shared_ptr<sundrel::userservice::UserService> users,
                  std::shared_ptr<sundrel::shareddrive::Manager> drives, std::shared_ptr<sundrel::nlpgo::Client> directory)
      : service_(std::move(service)),
        db_(std::move(db)),
        users_(std::move(users)),
        drives_(std::move(drives)),
        directory_(std::move(directory)) {}

  bool CheckManager(const model::Uuid& id) override {
    return sundrel::access::CheckManager(Need(service_, "database service"), id);
  }
  std::vector<model::PersonalDrive> GetPersonalDrives() override {
    return Need(users_, "user service").GetPersonalDrives();
  }
  std::map<model::Uuid, model::NosUser> GetUserMap() override {
    return sundrel::nlpgo::helper::GetUserMap(Need(directory_, "directory"), {sundrel::nlpgo::helper::WithNoCache()});
  }
  model::User GetUserByID(const model::Uuid& id) override {
    return sundrel::access::GetUserByID(Need(db_, "database"), id);
  }
  model::NosUser GetUser(const model::Uuid& id) override { return Need(directory_, "directory").GetUser(id.String()); }
  std::vector<model::SharedDrive> GetSharedDrives(const model::Uuid& user_id) override {
    return Need(drives_, "shared-drive manager").GetSharedDrives({sundrel::shareddrive::WithUserID(user_id)});
  }
  model::SharedDrive GetSharedDriveByID(const model::Uuid& id) override {
    return sundrel::access::GetSharedDriveByID(Need(db_, "database"), id);
  }

 private:
  std::shared_ptr<vask::database::Service> service_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<sundrel::userservice::UserService> users_;
  std::shared_ptr<sundrel::shareddrive::Manager> drives_;
  std::shared_ptr<sundrel::nlpgo::Client> directory_;
};

class DeletionNotices final : public sundrel::snapshot::deletion::Notifier {
 public:
  explicit DeletionNotices(std::shared_ptr<sundrel::notification::Manager> m) : m_(std::move(m)) {}
  void NotifySnapshotDeletion(const model::SnapshotDeletionNotif& notif) override {
    m_->NotifyClients(m_->NewSnapshotDeletionNotification(notif)->Events());
  }

 private:
  std::shared_ptr<sundrel::notification::Manager> m_;
};

}  // namespace

void WireSnapshotDeletions(orvane::application::Application& app, Sundrel& s) {
  auto notifications = ClientNotifications(s);
  s.snapshot->WireDeletions(
      std::make_shared<DeletionLookups>(app.DatabaseService(), app.RawDB(), UsersOf(s), SharedDrivesOf(s), s.directory),
      notifications ? std::make_shared<DeletionNotices>(notifications) : nullptr, app.Logger("snapshotManager"));
}

sundrel::api::storagev1::Deps StorageAPIDeps(orvane::application::Application& app, Sundrel& s,
                                             std::shared_ptr<sundrel::api::shared::Services> services) {
  return sundrel::api::storagev1::Deps{
      .log = app.Logger("api"),
      .db_service = app.DatabaseService(),
      .pools = [pools = StoragePoolsOf(s)] { return Need(pools, "storage pool manager").GetAllStoragePools(); },
      .group_usage =
          [zdc = s.zdc.get(), paths = &s.console.service_paths] {
            return sundrel::zdc::quotagroup::GetMinPoolGroupUsage(Daemon(zdc), *paths);
          },
      .user_details = [services](const model::Uuid& id) {
        return Need(services, "handler services").GetUserDetails(id);
      },
      .user_by_id = [services](const std::string& id) { return Need(services, "handler services").GetUserByID(id); },
      .file_system_type = s.console.file_system_type,
      .shared_drive_permission =
          [services](const std::string& name, const std::vector<model::Permission>& permissions,
                     const model::Uuid& user) {
            return Need(services, "handler services").CheckSharedDrivePermission(name, permissions, user);
          },
      .get_drive = [drives = DriveRegistryOf(s)](const std::string& id) { return Need(drives, "drive registry").GetDrive(id); },
      .personal_drive_coverage =
          [zdc = s.zdc.get(), paths = &s.console.service_paths](const std::string& username) {
            return sundrel::zdc::snapshot::GetPersonalDriveStorageInfo(Daemon(zdc), *paths, username);
          },
      .personal_drives_coverage =
          [zdc = s.zdc.get(), paths = &s.console.service_paths](const std::vector<std::string>& usernames) {
            return sundrel::zdc::snapshot::GetPersonalDrivesStorageInfo(Daemon(zdc), *paths, usernames);
          },
      .shared_drives_coverage =
          [zdc = s.zdc.get(), paths = &s.console.service_paths](const std::vector<std::string>& names) {
            return sundrel::zdc::snapshot::GetSharedDrivesStorageInfo(Daemon(zdc), *paths, names);
          },
      .snapshot_coverage =
          [zdc = s.zdc.get()](const std::string& snapshot_path) {
            return sundrel::zdc::snapshot::GetDriveSingleSnapshotStorageInfo(Daemon(zdc), snapshot_path);
          },
      .personal_drives = sundrel::api::storagev1::NewUserServiceDrives(UsersOf(s)),
      .shared_drives = sundrel::api::storagev1::NewSharedDriveOps(SharedDrivesOf(s)),
      .recycle_bins = RecycleBinOf(s),
      .directory_user = [directory = s.directory](const std::string& id) {
        return Need(directory, "directory").GetUser(id);
      },
      .directory_users = [directory = s.directory](bool no_cache) {
        std::vector<sundrel::nlpgo::helper::GetUsersOption> options;
        if (no_cache) options.push_back(sundrel::nlpgo::helper::WithNoCache());
        return sundrel::nlpgo::helper::GetUserMap(Need(directory, "directory"), options);
      },
      .report = [events = EventCenterOf(s)](model::SysEvent event, std::unique_ptr<google::protobuf::Message> message) {
        if (events) events->ProcessAndReportNewEvent(std::move(event), std::move(message));
      },
      .personal_drive_updated = [n = ClientNotifications(s)](const std::string& username) {
        if (n) n->SendPersonalDriveUpdatedEvent(username);
      },
      .personal_drive_deleted = [n = ClientNotifications(s)](const std::string& user_id, const std::string& profile_id) {
        if (n) n->SendPersonalDriveDeletedEvent(user_id, profile_id);
      },
      .spawn = {},
      .transfer = PersonalDriveTransferOf(s),
      .files = FilesOf(s),
      .archives = ArchivesOf(s),
      .notifier = ClientNotifierOf(s),
      .data_folder_locked = [type = s.console.file_system_type](const std::string& folder) {
        return sundrel::encryption::system::CheckDriveDataFolderLocked(type, folder);
      },
      .service_paths = &s.console.service_paths,
      .resources =
          {.services = services,
           .files = FilesOf(s),
           .thumbnails = NewMediaViews(s).batch_ops,
           .attachments = BatchOpsAttachmentsOf(s),
           .journal = FileActivitiesOf(s)
                          ? std::make_shared<sundrel::api::fileactivities::BatchOpsJournal>(FileActivitiesOf(s))
                          : nullptr,
           .notifier = ClientNotifierOf(s),
           .nfs_user_id = s.console.zdc.nfs_user_id},
  };
}

}  // namespace sundrel::cmd
