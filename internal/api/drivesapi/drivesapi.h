#pragma once

// The drives handlers ("/api/v{1,2}/drives/..."): the list of the drives a
// user may see with its expansions, the detail of one drive, the update
// (name and quota) and the members of a shared or USB drive through the
// shared-drive update operations, the group permissions, which the group
// service sets and carries on to SMB, the directory's assignments and the
// events, and the eject and format of USB drives.
//
//   auto api = drivesapi::New({.base = base, .drives = registry, .get_user = lookup, .groups = group_service,
//                              .service_paths = &service_paths});
//   route.POST("/group-permissions", {permission_guard, [api](auto& c) { api->UpdateGroupPermissions(c); }});

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/drives/drive.h"
#include "internal/drives/usb.h"
#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "internal/usb/usb.h"

#include "vask/http/router/group.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::frame {
struct ApiBase;
}
namespace sundrel::drives {
class Drives;
}
namespace google::protobuf {
class Message;
}
namespace vask::database {
class Executor;
class Service;
}
namespace sundrel::client {
class Daemon;
}
namespace sundrel::group::grouptypes {
class Service;
}
namespace sundrel::api::shareddrivemgmt {
class SharedDriveMgmtAPIHandler;
}
namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::api::drivesapi {

struct Deps {
  vask::logger::Logger log;  // topic "api"
  std::shared_ptr<const frame::ApiBase> base;
  std::shared_ptr<drives::Drives> drives;
  // The managers group of the members route and the manager's list; null
  // answers those with 500.
  std::shared_ptr<vask::database::Service> db_service;
  // The drives' usage and dataset properties; null fails those parts of
  // the answers. Outlives the handlers.
  ::sundrel::client::Daemon* zdc = nullptr;
  // The acting user's directory record; throws on failure.
  std::function<model::NosUser(const std::string& user_id)> get_user;
  std::shared_ptr<group::grouptypes::Service> groups;
  // The remote backup tasks are read from it (their source folders mark
  // protected drives).
  std::shared_ptr<vask::database::Executor> db;
  // Every directory user (the owners of a manager's list); throws on failure.
  std::function<std::vector<model::NosUser>()> get_users;
  // The partitions of the attached USB storages by drive id; throws on
  // failure. Null: USB drives carry no usage.
  std::function<std::map<std::string, usb::ExtStorageChild>()> usb_info;
  // The recycle-bin state of a shared drive; null leaves the key out.
  std::function<std::string(const std::string& drive_id)> samba_recycle_status;
  // "ZFS" adds the restore state to the answers.
  std::string file_system_type;
  // The drive a snapshot restore is running on (the snapshot manager's
  // WhoIsBeingRestored), the nil id when none; throws on failure. Null: no
  // restore state is added.
  std::function<model::Uuid()> restoring_drive;
  // Eject, format and the resynchronisation of the USB rows; null answers
  // those routes with 500.
  std::shared_ptr<drives::USBDrives> usb;
  // Told what each resynchronisation found, for the users' notices; null:
  // none.
  std::function<void(const drives::SyncUSBDriveStatusResult&)> on_usb_sync;
  // Hands a legacy event and its system event to the event center; null:
  // nothing is reported.
  std::function<void(model::SysEvent, std::unique_ptr<google::protobuf::Message>)> report_event;
  // The shared-drive update operations, their events and the change
  // subject; null answers PATCH of a shared drive and the members route
  // with 500, and leaves the deduplication record of the answers unwritten.
  std::shared_ptr<shareddrivemgmt::SharedDriveMgmtAPIHandler> shared_drives;
  // The pools' service folders, where a removed personal drive lies;
  // required, and they outlive the handlers.
  const zdpath::ServicePaths* service_paths = nullptr;
};

class DrivesAPI {
 public:
  // Throws (kind internal) without `deps.service_paths`.
  explicit DrivesAPI(Deps deps);

  // GET "": {"drives": [...]}, shaped by "expand" (default "*") and
  // "includeNFSIsolated"; the parts beyond the drive rows are best effort.
  void GetDrives(vask::http::router::GroupContext& c) const;
  // GET "/:driveId": 404 for no such drive, 403 for one out of reach.
  void GetDrive(vask::http::router::GroupContext& c) const;

  // DELETE "/eject" of a USB drive: 204 once ejected and the USB rows are
  // resynchronised (also after a failed eject); the eject is reported in
  // the background.
  void EjectDrive(vask::http::router::GroupContext& c) const;
  // POST "/format" {"fsType": "exfat" | "ext4" | "vfat"} of a USB drive: 204.
  void FormatDrive(vask::http::router::GroupContext& c) const;
  // Resynchronises the USB rows with the attached storage, tells
  // `on_usb_sync` what changed and throws the synchronisation's error.
  void SyncUSBDrivesAndNotifyUsers() const;

  // PATCH "/:driveId" {"name", "quota"} of a shared drive (a USB drive:
  // "name" only, its volume label): 200 null; each change needs its
  // permission on this drive, and the ones that worked stay when the other
  // fails (500).
  void PatchDrive(vask::http::router::GroupContext& c) const;
  // POST "/members" {"members": [{"id", "role"}], "revokeMemberIds": [...]}
  // of a shared or USB drive, behind the members-permission guard: the
  // listed members set, the revoked ones removed, the others kept; a change
  // of the admins needs the admin-change permission too. 200 null.
  void UpdateDriveMembers(vask::http::router::GroupContext& c) const;

  // POST {"groupPermissions": [{"id", "role"}], "revokeGroupIds": [...]}:
  // every id is checked before anything changes; 204 on success.
  void UpdateGroupPermissions(vask::http::router::GroupContext& c) const;

 private:
  // The drive of ":driveId": 400 "missing drive id", 404 "drive not found"
  // (also for an id that is no UUID) or 500 answer and give none.
  std::optional<drives::Drive> MustGetDrive(vask::http::router::GroupContext& c) const;

  Deps deps_;
  // The eject reports; joined when the handler goes.
  mutable vask::workers::TaskGroup background_;
};

std::shared_ptr<DrivesAPI> New(Deps deps);

}  // namespace sundrel::api::drivesapi
