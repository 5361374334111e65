#pragma once

// The collaborators of the v1 route table beyond the API record, family by
// family; v1routes.h has the table itself.

#include <memory>

#include "internal/api/access/access.h"
#include "internal/api/archives/archives.h"
#include "internal/api/encryptionapi/encryptionapi.h"
#include "internal/api/filedownload/filedownload.h"
#include "internal/api/frame/api.h"
#include "internal/api/groupsapi/groupsapi.h"
#include "internal/api/ncsapi/ncsapi.h"
#include "internal/api/qvaauth/qvaauth.h"
#include "internal/api/remotebackupapi/accounts.h"
#include "internal/api/remotebackupapi/destinations.h"
#include "internal/api/remotebackupapi/remotebackupapi.h"
#include "internal/api/resources/resources.h"
#include "internal/api/search/search.h"
#include "internal/api/servicesettings/servicesettings.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/snapshotapi/resources.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/api/systeminfo/systeminfo.h"
#include "internal/api/systemlogs/systemlogs.h"
#include "internal/api/systemstats/systemstats.h"
#include "internal/api/trashcan/trashcan.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/api/usersapi/identity.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/api/util/util.h"
#include "internal/api/v1routes/v1routes.h"

namespace sundrel::api::remotebackupapi {
class OAuth2API;
}  // namespace sundrel::api::remotebackupapi

namespace sundrel::api::v1routes {

// What the handlers need beyond the API record.
struct Options {
  // The provision state of every pool, for the health check; null reads as
  // no pool.
  util::PoolStatesFn pool_states;
  // The console login tokens. `log` and, when null, `db_service` are taken
  // from the API record.
  qvaauth::Deps qva_auth;
  // The access reports. `log` and, when null, `db` (the API record's
  // database handle) are taken from the API record.
  access::Deps access;
  // The shared-drive management routes. `log` and, when null, `db_service`
  // are taken from the API record.
  shareddrivemgmt::Deps shared_drive_mgmt;
  // The v1 upload sessions. `log` and, when null, `db` (the API record's
  // database handle) are taken from the API record.
  uploadapi::Deps files_upload;
  // The stored download archives. `log` is taken from the API record and,
  // when null, `pool_states` from the options above.
  archives::Deps archives;
  // The trash. `log` is taken from the API record and, when null,
  // `pool_states` from the options above.
  trashcan::Deps trashcan;
  // The files and folders of personal and shared drives. `log` is taken
  // from the API record and, when null, `pool_states` from the options above.
  resources::Deps resources;
  // The v1 downloads and streaming. `log` is taken from the API record and,
  // when null, `pool_states` from the options above.
  filedownload::Deps downloads;
  // The v1 search and the websocket "search" call. `log` is taken from the
  // API record and, when null, `pool_states` from the options above.
  search::Deps search;
  // The storage information, the personal and shared drives as storage
  // objects, the snapshot figures, and (`storage.resources`) the copy and
  // move routes. `log` is taken from the API record and, when null,
  // `db_service` and the resources' `pool_states` too.
  storagev1::Deps storage;
  // The users, invitation, notification-setting, pending-user and user
  // drive-role routes. Collaborators left null are taken from the API
  // record.
  usersapi::Deps users;
  // The identity app's credential routes.
  usersapi::IdentityDeps identity;
  // The groups routes; null builds them over the API record.
  std::shared_ptr<groupsapi::GroupsAPI> groups;
  // The snapshot and snapshot-setting routes of personal and shared drives
  // and the deletion status. `log` is taken from the API record and, when null,
  // `pool_states` from the options above.
  snapshotapi::Deps snapshots;
  snapshotapi::ResourceDeps snapshot_resources;
  // The encryption and encryption-migration routes. `log` is taken from the
  // API record and, when null, `checkers` too.
  encryptionapi::Deps encryption;
  // The remote backup task, run and error-list routes. `log` is taken from
  // the API record and, when null, `tasks` from its task manager.
  remotebackupapi::Deps remote_backup;
  // The remote backup account routes and the system routes of destinations
  // (connect, browse, buckets, peer consoles, regions, calendar). `log` is
  // taken from the API record.
  remotebackupapi::AccountDeps remote_backup_accounts;
  remotebackupapi::DestinationDeps remote_backup_destinations;
  // The cloud storage adoption routes. `log` and, when null, `db` (the API
  // record's database handle) are taken from the API record.
  ncsapi::Deps ncs;
  // The OAuth2 sign-in routes; null leaves them answering 501.
  std::shared_ptr<remotebackupapi::OAuth2API> oauth2;
  // The system, settings, service-settings, system-log and clean-up routes
  // ("systemAPI.<method>", "cleanupAPI.startCleanup"), one handler object a
  // family; a family left null answers 501.
  std::shared_ptr<const systeminfo::SystemInfoAPI> system_info;
  std::shared_ptr<const systemstats::SystemStatsAPI> system_stats;
  std::shared_ptr<const servicesettings::ServiceSettingsAPI> service_settings;
  std::shared_ptr<const systemlogs::SystemLogsAPI> system_logs;
};

}  // namespace sundrel::api::v1routes
