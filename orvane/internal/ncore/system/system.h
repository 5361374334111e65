#pragma once

// The console's system information as the console core answers "info".

#include <optional>
#include <string>
#include <vector>

#include "orvane/pkg/firmware/firmware.h"
#include "orvane/pkg/hardware/hardware.h"
#include "orvane/pkg/network/network.h"
#include "orvane/pkg/storage/storage.h"
#include "orvane/pkg/system/system.h"
#include "vask/meta/meta.h"

namespace orvane::ncore::system {

struct Info {
  std::string name;
  std::string mac;
  std::string anonymous_device_id;
  std::string device_id;
  bool is_internal_user = false;
  bool has_internet = false;
  bool is_setup = false;
  double uptime = 0;
  orvane::system::Memory memory;
  orvane::system::CPU cpu;
  orvane::storage::Storage zstorage;
  orvane::hardware::Hardware hardware;
  orvane::network::Network network;
  std::vector<orvane::network::ClientNetwork> client_network;
  orvane::firmware::Firmware firmware;
  orvane::system::Features features;
  std::string timezone;
  orvane::system::Owner owner;
  std::string send_diagnostics;
  bool sfp_aggregation = false;
  bool ssh = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using I = Info;
    return vask::meta::Record(
        "Info", F("Name", "name", &I::name), F("Mac", "mac", &I::mac),
        F("AnonymousDeviceID", "anonymous_device_id", &I::anonymous_device_id), F("DeviceID", "deviceId", &I::device_id),
        F("IsInternalUser", "isInternalUser", &I::is_internal_user), F("HasInternet", "hasInternet", &I::has_internet),
        F("IsSetup", "isSetup", &I::is_setup), F("Uptime", "uptime", &I::uptime), F("Memory", "memory", &I::memory),
        F("CPU", "cpu", &I::cpu), F("ZStorage", "zstorage", &I::zstorage), F("Hardware", "hardware", &I::hardware),
        F("Network", "network", &I::network), F("ClientNetwork", "clientNetwork", &I::client_network),
        F("Firmware", "firmware", &I::firmware), F("Features", "features", &I::features),
        F("Timezone", "timezone", &I::timezone), F("Owner", "owner", &I::owner),
        F("SendDiagnostics", "sendDiagnostics", &I::send_diagnostics),
        F("SFPAggregation", "sfpAggregation", &I::sfp_aggregation), F("SSH", "ssh", &I::ssh));
  }
  bool operator==(const Info&) const = default;

  orvane::system::System ToPublic() const { return {name, timezone, device_id}; }
};

// The public view of a record; nothing for an absent one.
inline std::optional<orvane::system::System> ToPublic(const Info* info) {
  if (info == nullptr) return std::nullopt;
  return info->ToPublic();
}

}  // namespace orvane::ncore::system
