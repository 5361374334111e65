// The device and system information routes over the console core's
// reports, the io statistics, the device database, the identity directory
// and the feature checks.
#include <any>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/io_stats_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/frame/api.h"
#include "internal/api/frame/base.h"
#include "internal/api/ncsapi/gate.h"
#include "internal/api/systeminfo/systeminfo.h"
#include "internal/features/features.h"
#include "internal/network/manager.h"
#include "internal/network/ports.h"
#include "internal/nidb/nidb.h"
#include "internal/storage/iostat/manager.h"
#include "internal/subvol/cleaner.h"
#include "internal/system/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/ncore/console_status.h"
#include "orvane/internal/ncore/core_client.h"
#include "internal/nlpgo/client.h"

namespace sundrel::cmd {
namespace {

namespace si = sundrel::api::systeminfo;

// The folder the asset route serves from, when the configuration names none.
constexpr const char* kDefaultAssetsDir = "/usr/share/sundrel/assets/system";

std::string ConsoleStateName(orvane::ncore::CoreClient& ncore) {
  const std::any value = ncore.ConsoleStatus().Get();
  if (const auto* status = std::any_cast<orvane::ncore::ConsoleStatus>(&value)) {
    return norvi::core::console::v1::State_Name(status->response.state());
  }
  return {};
}

// When the console started, as its latest status says; the zero time before
// the first status or when it names none.
std::chrono::system_clock::time_point ConsoleStartupTime(orvane::ncore::CoreClient& ncore) {
  const std::any value = ncore.ConsoleStatus().Get();
  const auto* status = std::any_cast<orvane::ncore::ConsoleStatus>(&value);
  if (!status || !status->response.has_startup_time()) return {};
  const auto& t = status->response.startup_time();
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

// The pools' latest samples as one figure for the whole storage.
sundrel::model::IOStat RealtimeIO(const sundrel::storage::iostat::Manager& io) {
  sundrel::model::IOStat out;
  for (const auto& s : io.LatestIOStats()) {
    out.read_kbps += s.read_kbps;
    out.write_kbps += s.write_kbps;
    if (s.timestamp > out.timestamp) out.timestamp = s.timestamp;
  }
  return out;
}

sundrel::model::NIDBInfo DeviceEntry(sundrel::nidb::Lookup& lookup, std::int64_t sys_id) {
  auto info = lookup.GetNIDBInfo(sys_id);
  sundrel::model::NIDBInfo out;
  out.guid = info.guid;
  out.id = info.id;
  out.images = {.default_image = info.images.default_image,
                .nopadding = info.images.nopadding,
                .topology = info.images.topology};
  out.product = {.abbreviation = info.product.abbrev, .name = info.product.name};
  return out;
}

// The cloud storage gate over the "cloudStorage" section's access
// configuration address (empty: the feature is never available).
std::shared_ptr<const sundrel::api::ncsapi::CloudStorageGate> CloudStorageGateOf(orvane::application::Application& app,
                                                                                 const HTTPAPIFamily* http_api) {
  const auto* api = http_api ? http_api->API() : nullptr;
  std::string url;
  if (api) {
    const auto& section = api->Deps().cloud_storage_config.Json();
    if (const auto it = section.find("accessConfigURL"); it != section.end() && it->is_string()) {
      url = it->get<std::string>();
    }
  }
  const auto base = api ? api->Base() : nullptr;
  return std::make_shared<const sundrel::api::ncsapi::CloudStorageGate>(sundrel::api::ncsapi::GateDeps{
      .log = base ? base->logger : app.Logger("api"), .config_url = std::move(url)});
}

std::shared_ptr<const si::SystemInfoAPI> SystemInfoAPIOf(
    orvane::application::Application& app, const SystemInfoInputs& in,
    std::shared_ptr<const sundrel::api::ncsapi::CloudStorageGate> gate) {
  si::Deps d;
  d.cloud_storage_gate = std::move(gate);
  const auto* api = in.http_api ? in.http_api->API() : nullptr;
  d.base = api ? api->Base() : nullptr;
  if (api) {
    d.db_service = api->Deps().db_service;
    d.raw_db = api->Deps().raw_db;
  }
  // The console core client, the network manager and the system manager
  // live as long as the program; the handlers only read them.
  auto* core = &app.NCore();
  d.system_info = [core] { return core->SysInfoSnapshot(); };
  d.console_state = [core] { return ConsoleStateName(*core); };
  d.remote_access_enabled = [system = in.system_manager] { return system && system->IsRemoteAccessEnabled(); };
  if (in.io_stats) {
    d.realtime_io = [io = std::weak_ptr(in.io_stats->SharedIOStats())] {
      return RealtimeIO(Need(io.lock(), "I/O statistics"));
    };
  }
  d.device_entry = [lookup = std::weak_ptr(in.housekeeping.DeviceInfo())](std::int64_t sys_id) {
    return DeviceEntry(Need(lookup.lock(), "device look-up"), sys_id);
  };
  d.network_interfaces = [network = in.network](int sys_id) {
    return sundrel::network::GetNetworkInterfaces(sys_id, network);
  };
  // The console core reports no USB port layout: the list stays empty.
  d.usb_ports = [] { return std::vector<sundrel::model::USBPort>{}; };
  if (auto c = in.snapshot ? in.snapshot->SubvolCleaner() : nullptr) d.file_operations_busy = [c] { return c->IsBusy(); };
  if (in.directory) {
    auto dir = in.directory;
    d.directory.file_access_enabled = [dir] { return dir->GetIdentityServiceEnableStatus("drive"); };
    d.directory.auto_send_invitations = [dir] { return dir->GetIdentitySettings("auto_send_email"); };
    d.directory.enterprise = [dir] {
      auto e = dir->GetNidEnterpriseInfo();
      return sundrel::model::NidEnterpriseInfo{.adopted = e.adopted, .admin_portal = e.admin_portal};
    };
  }

  sundrel::api::frame::FeatureFirmwareDep minimum;
  try {
    sundrel::api::frame::ReadFeatureFirmwareDep(app.Core().Config("featureFirmwareDep"), minimum);
  } catch (const std::exception& e) {
    app.Logger("api").Warnf("read featureFirmwareDep err: {}", e.what());
  }
  auto kernel_encryption = si::KernelEncryptionCheck(Section(app, "firmware").Text("configPath"));
  // Which families the start-up built is known by now.
  const bool m365_backup = in.m365 != nullptr;
  const bool ncs = in.ncs != nullptr;
  const bool photo_backup = in.photo_backup != nullptr;
  const bool thumbnails = in.media != nullptr;
  d.features = [hardware = in.hardware, directory = in.directory, minimum, kernel_encryption, m365_backup, ncs,
                photo_backup, thumbnails, console = &in.console] {
    si::FeatureFacts f;
    if (auto hw = hardware ? hardware->GetHardware() : std::nullopt) f.firmware_version = hw->fw_version;
    f.minimum = minimum;
    f.file_system = console->file_system_type;
    f.iscsi_supported = sundrel::features::IsSupportISCSI();
    f.kernel_encryption = kernel_encryption;
    f.m365_backup = m365_backup;
    f.ncs = ncs;
    f.photo_backup = photo_backup;
    f.thumbnails = thumbnails;
    if (auto dir = directory) {
      f.directory_features = [dir] {
        auto n = dir->GetSupportedFeatures();
        return std::pair{n.user_consolidation_via_global_func, n.drive_ui_component_for_user_consolidation};
      };
    }
    return f;
  };
  d.model_specs = [kernel_encryption, console = &in.console] {
    sundrel::model::ModelSpecs m;
    m.storage.file_system = console->file_system_type;
    m.storage.ssd_cache = sundrel::features::HasHardwareFeature(sundrel::features::HardwareFeatureSSDCache);
    m.storage.global_hot_spare = sundrel::features::HasHardwareFeature(sundrel::features::HardwareFeatureHotSpare);
    try {
      m.encryption = kernel_encryption();
    } catch (const std::exception&) {
      m.encryption = false;
    }
    return m;
  };
  d.app = si::ReadAppFacts(app.Core().Config("manifest").dump(), app.Core().Config("mobile").dump(),
                           app.Core().Config("desktop").dump());
  d.assets_dir = Section(app, "systemAssets").Text("dir", kDefaultAssetsDir);
  d.startup_time = [core] { return ConsoleStartupTime(*core); };
  return si::New(std::move(d));
}

}  // namespace

// The v1 table holds the system information, which reports the features:
// it alone asks the gate. The v2 group serves only the device information.
std::shared_ptr<const si::SystemInfoAPI> SystemInfoV1API(orvane::application::Application& app,
                                                         const SystemInfoInputs& in) {
  return SystemInfoAPIOf(app, in, CloudStorageGateOf(app, in.http_api));
}

std::shared_ptr<const si::SystemInfoAPI> SystemInfoV2API(orvane::application::Application& app,
                                                         const SystemInfoInputs& in) {
  return SystemInfoAPIOf(app, in, nullptr);
}

}  // namespace sundrel::cmd
