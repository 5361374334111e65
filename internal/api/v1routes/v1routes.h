#pragma once

// The v1 route table: 213 routes in a fixed order, each bound to one handler
// method. Routes whose handler family is not built yet answer 501 naming
// "<family>.<method>". No guard stands in front of a v1 route: every handler
// checks its caller itself.
//
//   auto table = v1routes::GetInternalHTTPAPIs(*api, {.pool_states = ..., .qva_auth = {...}});
//   v1routes::SetInternalHTTPApi(table, app.PublicRouter(), app.InternalRouter());
//   teardowns.Add(std::string(v1routes::kStopTeardown), table.stop);
//
// Call GetInternalHTTPAPIs once, before the v2 table is registered, so that
// the route paths of the API record list v1 first.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/snapshotapi/resources.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/api/trashcan/trashcan.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/api/usersapi/identity.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/api/util/util.h"
#include "vask/http/router/context.h"
#include "vask/http/router/router.h"

namespace sundrel::api::remotebackupapi {
class OAuth2API;
}  // namespace sundrel::api::remotebackupapi

namespace sundrel::api::v1routes {

inline constexpr std::size_t kRouteCount = 213;
// What the start-up wiring names the stop function in its teardown list.
inline constexpr std::string_view kStopTeardown = "stopping internal api service...";
// Lower-case only; the version digit is free, the variant digit is 8, 9, a or b.
inline constexpr std::string_view kUUIDPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// One route of the table.
struct Route {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE" or "HEAD"
  std::string path;    // relative to "/api", or to "/public/api" when public
  vask::http::router::HandlerFunc handler;
  bool is_public = false;
  std::string handler_name;  // "<family>.<method>"
};

struct Table {
  std::vector<Route> routes;  // table order
  // The handler of "/v1/search", which also serves the websocket call
  // "search".
  std::shared_ptr<search::SearchHandler> search;
  std::function<void()> stop;
};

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
  // ("systemAPI.<method>", "cleanupAPI.startCleanup") by "<family>.<method>";
  // a name left out answers 501.
  std::map<std::string, vask::http::router::HandlerFunc, std::less<>> system;
};

// Builds the handler objects and the table, and appends the normalised
// paths of the 213 routes to the API record's route paths.
Table GetInternalHTTPAPIs(frame::API& api, Options options = {});

// Registers the routes in table order: a public route on `public_v1`
// ("/public/api"), every other on `internal_v1` ("/api"). Both routers must
// outlive serving.
void SetInternalHTTPApi(const Table& table, vask::http::router::RouterH& public_v1,
                        vask::http::router::RouterH& internal_v1);

}  // namespace sundrel::api::v1routes
