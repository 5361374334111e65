#pragma once

// The framework's own routes on the internal server, the ones the console
// core calls (all under "/api"):
//
//   GET  /status          the status record, as the service manager is told it
//   GET  /manifest        the manifest record (section "manifest")
//   GET  /devices         the adopted devices with their state
//   GET  /cloud           the cloud connection state of the console core
//   GET  /storage-state   the pools' provision states and whether storage is ready
//   POST /backup/export   {"dir": "/abs/folder", "withFullData": false}
//   POST /backup/import   {"dir": "/abs/folder"}
//   POST /support-dump    starts one support collection
//
// The cloud state, the backup export and import and the support dump are
// calls only the console makes: they answer 403 to any other caller (a
// request naming a console user, valid or not, another host's, or one
// relayed by a proxy; see orvane/auth/console_caller.h).
//
// Answers use the framework's envelopes: {"err": null, "type": "single",
// "data": ...} ("collection" for the devices), errors {"err": {"msg": ...,
// "metadata": {"error": ...}}, "type": "single", "data": null}.
// An import whose service could restore only part of the data answers 207
// with data {"restore": "partial", "error": "<what was missing>"}; a full
// one answers 200 with data "OK".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/meta/meta.h"

namespace orvane::status {
class Manager;
}  // namespace orvane::status
namespace orvane::internal::backup {
class Manager;
}  // namespace orvane::internal::backup
namespace vask::http::router {
class DocRouter;
}  // namespace vask::http::router

namespace orvane::application {

inline constexpr std::string_view kStatusPath = "/status";
inline constexpr std::string_view kManifestPath = "/manifest";
inline constexpr std::string_view kDevicesPath = "/devices";
inline constexpr std::string_view kCloudPath = "/cloud";
inline constexpr std::string_view kStorageStatePath = "/storage-state";
inline constexpr std::string_view kBackupExportPath = "/backup/export";
inline constexpr std::string_view kBackupImportPath = "/backup/import";
inline constexpr std::string_view kSupportDumpPath = "/support-dump";

// The answer of a partial import ("restore" is always "partial").
inline constexpr int kPartialRestoreStatus = 207;

// One device of the adoption manager.
struct DeviceState {
  std::string mac;
  std::string ip;
  // "adopting" (adoption info sent), "adopted" (certificates sent too) or
  // "failed" (the last message could not be sent).
  std::string state;
  // Whether the device's websocket is open now.
  bool connected = false;
  std::int64_t updated_at = 0;  // milliseconds since 1970-01-01 UTC

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("DeviceState", F("Mac", "mac", &DeviceState::mac), F("IP", "ip", &DeviceState::ip),
                              F("State", "state", &DeviceState::state),
                              F("Connected", "connected", &DeviceState::connected),
                              F("UpdatedAt", "updatedAt", &DeviceState::updated_at));
  }
};

// One storage pool as the health check sees it.
struct PoolState {
  std::string id;
  int provision_state = 0;    // 0 none, 1 in progress, 2 provisioned, 3 failed
  std::string state;          // "none", "provisioning", "provisioned", "failed"

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("PoolState", F("ID", "id", &PoolState::id),
                              F("ProvisionState", "provisionState", &PoolState::provision_state),
                              F("State", "state", &PoolState::state));
  }
};

struct StorageState {
  // Some pool is provisioned: what the health check calls storage "ok".
  bool ready = false;
  std::vector<PoolState> pools;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("StorageState", F("Ready", "ready", &StorageState::ready),
                              F("Pools", "pools", &StorageState::pools));
  }
};

// What the routes are served from. Every function is called at request
// time; an empty one answers its route 503.
struct FrameworkRouteDeps {
  // Where refused callers are logged.
  vask::logger::Logger log;
  orvane::status::Manager* status = nullptr;
  orvane::internal::backup::Manager* backup = nullptr;
  // The manifest record as JSON ("name", "type", "port", "uiDir", "uiCdn",
  // "uiIndex", "uiVersion", "version", "swaiVersion", "features").
  std::function<nlohmann::ordered_json()> manifest;
  // Empty when adoption is off (the route answers an empty list).
  std::function<std::vector<DeviceState>()> devices;
  // The cloud API manager's state; nothing while there is no manager.
  // Throws the manager's errors (orvane::cloudapi::CloudError among them).
  std::function<std::optional<orvane::cloudapi::CloudStatus>(const vask::ctx::Context&)> cloud_status;
  std::function<StorageState()> storage_state;
  // Starts one support collection and returns its key.
  std::function<std::string()> support_dump;
};

// Throws vask::errors::Error (kind invalid) for a folder the console backup
// must not be handed: empty, relative, longer than 4095 bytes, holding a NUL,
// a "." or ".." component or an empty one ("//"), or the root itself.
void CheckBackupDir(std::string_view dir);

// Registers the routes above on the internal router.
void RegisterFrameworkRoutes(vask::http::router::DocRouter& router, FrameworkRouteDeps deps);

}  // namespace orvane::application
