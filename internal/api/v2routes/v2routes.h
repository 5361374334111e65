#pragma once

// The v2 route table: every route of the v2 engine under "/api", each behind
// its guard chain. Routes whose handler family is not built yet answer 501
// naming "<family>.<method>"; the guards in front of them still run.
//
//   guards::Guards g(api->Base(), {.directory = nlp, .drives = registry});
//   frame::RegisterV2Handlers(*api, mount, root_config,
//                                  v2routes::Registrars(*api, g, {.file_system_type = fs_type}));
//   app.InternalRouter().Use(v2routes::OperationsMiddleware(*api, collector).middleware);
//
// Registrars and Options keep their signatures: the wiring and the route
// coverage test call them. New options are added with defaults only.

#include <functional>
#include <string>

#include "vask/ctx/context.h"
#include <memory>
#include <string>
#include <string_view>

#include "internal/analytics/operations.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/frame/api.h"
#include "internal/api/guards/guards.h"
#include "vask/http/router/group.h"

namespace sundrel::api::batchops {
class BatchOpsAPI;
}
namespace sundrel::api::filesharingapi {
class FileSharingAPI;
}
namespace sundrel::api::photobackup {
class PhotoBackupAPI;
}
namespace sundrel::api::instantsupportapi {
class InstantSupportAPI;
}
namespace sundrel::api::drivesapi {
class DrivesAPI;
class DedupEstimationAPI;
}
namespace sundrel::api::storagev2 {
class StorageV2API;
}
namespace sundrel::api::iscsiapi {
class ISCSIAPI;
}
namespace sundrel::api::remotebackupapi {
class RsyncServiceAPI;
}

namespace sundrel::api::ncsapi {
class NCSBackupAPI;
class RestoreMismatchAPI;
}

namespace sundrel::api::usersapi {
class UsersAPI;
}
namespace sundrel::api::m365backupapi {
class M365BackupAPI;
}
namespace sundrel::api::groupsapi {
class GroupsAPI;
}
namespace sundrel::api::systeminfo {
class SystemInfoAPI;
}
namespace sundrel::api::systemstats {
class SystemStatsAPI;
}
namespace sundrel::api::systemlogs {
class SystemLogsAPI;
}
namespace sundrel::api::systemhw {
class SystemHardwareAPI;
}

namespace sundrel::api::v2routes {

struct Options {
  // "ZFS" adds the deduplication and expansion routes and picks the ZFS
  // form of the storage cache routes.
  std::string file_system_type;
  // Whether the cloud storage backup service is configured; null reads as
  // not configured, and the "/v2/remote-backup" routes answer 503.
  std::function<bool()> ncs_service_present;
  // The managers' routes over the collected support issues; null (no
  // instant support manager) leaves the group empty.
  std::shared_ptr<const instantsupportapi::InstantSupportAPI> instant_support;
  // The drive files handlers; null leaves their routes answering 501.
  std::shared_ptr<drivefiles::DriveFilesAPI> drive_files;
  // The batch operations and the restore (built over `drive_files`, whose
  // worker pool they share); null leaves their routes answering 501.
  std::shared_ptr<batchops::BatchOpsAPI> batch_ops;
  // The share-link handlers; null leaves only the switch routes, answering 501.
  std::shared_ptr<filesharingapi::FileSharingAPI> file_sharing;
  // The storage view and the pool and RAID-group routes; null leaves the
  // view answering 501 and the pool routes unregistered.
  std::shared_ptr<const storagev2::StorageV2API> storage;
  // The phone photo backup routes; null leaves them answering 501.
  std::shared_ptr<photobackup::PhotoBackupAPI> photo_backup;
  // The drives handlers (list, detail, update, members, group permissions,
  // eject, format); null leaves their routes answering 501.
  std::shared_ptr<drivesapi::DrivesAPI> drives;
  // The deduplication-ratio estimation routes (ZFS only); null leaves them
  // answering 501.
  std::shared_ptr<const drivesapi::DedupEstimationAPI> dedup_estimation;
  // The iSCSI LUN and host-group handlers; null leaves their routes
  // answering 501 (behind the same guards).
  std::shared_ptr<const iscsiapi::ISCSIAPI> iscsi;
  // The alarm manager's routes: the managers' alarm reset and the actions
  // the local alarm service delivers (with the request body). Unset leaves
  // them answering 501.
  std::function<void(const vask::ctx::Context&)> alarm_reset;
  std::function<void(const vask::ctx::Context&, const std::string&)> alarm_action;
  // The user state and user drive-permission handlers; null builds them
  // over the API record.
  std::shared_ptr<usersapi::UsersAPI> users;
  // The group routes; null builds them over the API record.
  std::shared_ptr<groupsapi::GroupsAPI> groups;
  // The rsync service settings routes; null leaves them answering 501.
  std::shared_ptr<const remotebackupapi::RsyncServiceAPI> rsync_settings;
  // The Microsoft 365 backup handlers built so far, with the task guards
  // (task pool ready, encryption lock) of their routes; null leaves every
  // backup route answering 501 behind the manager guard.
  std::shared_ptr<m365backupapi::M365BackupAPI> m365_backup;
  // The cloud storage backup routes under "/v2/remote-backup" (behind the
  // service guard) and the offsite notice; null leaves them answering 501.
  std::shared_ptr<const ncsapi::NCSBackupAPI> ncs_backup;
  // The restore mismatch routes under "/v2/restore"; null leaves them
  // answering 501.
  std::shared_ptr<const ncsapi::RestoreMismatchAPI> restore_mismatches;
  // The handlers of the "/v2/systems" routes: the device information, the
  // connections and IO statistics, the system log, and the fan control,
  // whose handlers also serve the speed test and the testing group. A null
  // one leaves its routes answering 501 behind their guards.
  std::shared_ptr<const systeminfo::SystemInfoAPI> system_info;
  std::shared_ptr<const systemstats::SystemStatsAPI> system_stats;
  std::shared_ptr<const systemlogs::SystemLogsAPI> system_logs;
  std::shared_ptr<const systemhw::SystemHardwareAPI> system_hardware;
};

// The registration steps in their order, for frame::RegisterV2Handlers.
// The returned functions hold copies of `guards` and `options`; `api` is the
// object they will be called with.
frame::RouteRegistrars Registrars(frame::API& api, const guards::Guards& guards, Options options = {});

// The middleware "analytics.operations" over AllRoutePaths of `api` (call it
// once both route tables are registered). It is meant for the router that
// serves the tables under `prefix`: a request counts under the template of
// the route that served it, without that prefix, as the normalised route
// paths are written.
analytics::NamedMiddleware OperationsMiddleware(const frame::API& api,
                                                std::shared_ptr<analytics::OperationsCollector> collector,
                                                std::string_view prefix = "/api");

}  // namespace sundrel::api::v2routes
