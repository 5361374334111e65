#pragma once

// The device and system information, assets, identity and the setting
// summary and preference: the v1 routes "systemAPI.<method>" and the v2
// "getDeviceInfo".
//
//   auto api = std::make_shared<systeminfo::SystemInfoAPI>(std::move(deps));
//   v1routes::Options{.system_info = api};  // the v1 table binds the methods
//   v2routes::Options{.system_info = api};  // and so does the v2 group
//
// Every v1 route but the public system information needs a signed-in
// console user (403 otherwise, as the handler base answers); the two PUTs
// change the console for everyone and need a manager. A collaborator that is
// absent (null) makes the routes that need it answer 503 "... not
// available", so `New(Deps{})` serves every route without crashing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/frame/base.h"
#include "internal/model/system/device_info.h"
#include "internal/model/system/system_info.h"
#include "orvane/internal/ncore/system/system.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"

namespace sundrel::api::ncsapi {
class CloudStorageGate;
}  // namespace sundrel::api::ncsapi

namespace sundrel::api::systeminfo {

// The path variable of the asset route.
inline constexpr std::string_view kAssetNameVar = "assetName";

// What the identity directory tells of its settings and of the identity
// product. Each throws the directory's error.
struct Directory {
  std::function<bool()> file_access_enabled;     // the "drive" service is on
  std::function<bool()> auto_send_invitations;   // the "auto_send_email" setting
  std::function<model::NidEnterpriseInfo()> enterprise;  // ncsAdopted is filled here
};

// The facts the feature table is computed from.
struct FeatureFacts {
  std::string firmware_version;     // the console's firmware; empty when unknown
  frame::FeatureFirmwareDep minimum;  // minimum firmware per feature; empty: none
  std::string file_system;          // "ZFS" or "Btrfs"
  bool iscsi_supported = false;     // the kernel target and its packages are present
  // Null: the kernel's encryption support could not be asked.
  std::function<bool()> kernel_encryption;
  bool m365_backup = false;         // the Microsoft 365 backup service runs
  // The family cloud storage clients exist; the system information also
  // asks the cloud storage gate before it reports the feature.
  bool ncs = false;
  bool photo_backup = false;
  bool thumbnails = false;
  // The identity directory's user consolidation features (via the global
  // function, side panel drawn by the directory); throws the directory's
  // error. Null: unknown.
  std::function<std::pair<bool, bool>()> directory_features;
};
// The feature table: each leaf supported, or not with the reason
// ("E_NORVI_OS_OUTDATED" for a firmware below the feature's minimum,
// "E_INTERNAL" when the check itself failed).
model::Features ComputeFeatures(const FeatureFacts& facts);
// Whether the running kernel supports storage encryption, from its build
// configuration file ("firmware"."configPath"); the call throws while the
// file cannot be read.
std::function<bool()> KernelEncryptionCheck(std::string config_path);

// The application's own facts from its configuration.
struct AppFacts {
  std::string version;   // "manifest"."version"
  std::string ui_dir, ui_cdn, ui_index, ui_portal;
  int ui_swai_version = 0;
  model::Mobile mobile;
  model::Desktop desktop;
};
// From the "manifest", "mobile" and "desktop" sections (JSON texts; an
// absent or malformed key stays empty).
AppFacts ReadAppFacts(std::string_view manifest_json, std::string_view mobile_json, std::string_view desktop_json);

struct Deps {
  // Logger and the caller checks; null: every route but the public one
  // answers 503.
  std::shared_ptr<const frame::ApiBase> base;
  // The managers group of the two PUTs; null: they answer 503.
  std::shared_ptr<vask::database::Service> db_service;
  // The database handle, asked at each request; null (or no handle): the
  // setting routes answer 503 and the console counts as not adopted.
  std::function<std::shared_ptr<vask::database::DB>()> raw_db;
  // The console core's latest system information.
  std::function<orvane::ncore::system::Info()> system_info;
  // The console state's name ("STATE_UNSPECIFIED" ... "STATE_RESTORING_FROM_BACKUP").
  std::function<std::string()> console_state;
  std::function<bool()> remote_access_enabled;
  // The latest throughput of the storage (the pools' samples summed).
  std::function<model::IOStat()> realtime_io;
  // The console's entry in the device database; throws on failure.
  std::function<model::NIDBInfo(std::int64_t sys_id)> device_entry;
  std::function<std::vector<model::NetworkInterface>(int sys_id)> network_interfaces;
  std::function<std::vector<model::USBPort>()> usb_ports;
  // File operations are held back by the deletion load.
  std::function<bool()> file_operations_busy;
  Directory directory;
  std::function<FeatureFacts()> features;
  // Whether the family cloud storage backup is enabled and released for this
  // console; null: it is not.
  std::shared_ptr<const ncsapi::CloudStorageGate> cloud_storage_gate;
  std::function<model::ModelSpecs()> model_specs;
  AppFacts app;
  // The folder of the system assets; empty: the asset route answers 503.
  std::string assets_dir;
  // When the console started, from the console core's status; the zero time
  // (or null) while no status has come: shown as null.
  std::function<std::chrono::system_clock::time_point()> startup_time;
};

class SystemInfoAPI {
 public:
  explicit SystemInfoAPI(Deps deps);

  void GetDeviceInfo(vask::http::router::Context& c) const;
  void GetPublicSystemInfo(vask::http::router::Context& c) const;
  void GetSystemInfo(vask::http::router::Context& c) const;
  void GetFileOperationPerfStatus(vask::http::router::Context& c) const;
  void GetSystemAssets(vask::http::router::Context& c) const;
  void GetIdentityInfo(vask::http::router::Context& c) const;
  void GetNidEnterpriseInfo(vask::http::router::Context& c) const;
  void GetSettingSummary(vask::http::router::Context& c) const;
  void UpdateSettingSummary(vask::http::router::Context& c) const;
  void GetPreferenceSetting(vask::http::router::Context& c) const;
  void UpdatePreferenceSetting(vask::http::router::Context& c) const;
  // v2: the device information as plain JSON.
  void GetDeviceInfoV2(vask::http::router::GroupContext& c) const;

  // The device information with the adoption flag ("isNCSAdopted"); throws
  // kind unavailable without the console core's information.
  model::View DeviceInfoView() const;

 private:
  bool SignedIn(vask::http::router::Context& c) const;
  bool Manager(vask::http::router::Context& c, const char* what) const;
  bool NCSAdopted() const;

  Deps deps_;
};

// The handlers over no collaborator at all (for the route coverage walk).
std::shared_ptr<const SystemInfoAPI> New(Deps deps = {});

}  // namespace sundrel::api::systeminfo
