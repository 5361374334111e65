#pragma once

// System services with their activation rows, and the service settings answer.

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/system/device_info.h"
#include "vask/database/db.h"

namespace sundrel::model {

inline constexpr std::string_view kServiceNameNFS = "nfs";
inline constexpr std::string_view kServiceNameRsync = "rsync";
inline constexpr std::string_view kServiceNameSamba = "samba";
inline constexpr std::string_view kServiceNameTimeMachine = "time-machine";
inline constexpr std::string_view kServiceNameADIntegration = "ad-integration";
inline constexpr std::string_view kServiceNameSambaRecyclePersonalDrive = "samba-recycle-personal-drive";

using State = std::string;
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateInactive = "inactive";

// Table services: one row per system service.
struct Service {
  Uuid id;
  std::string name;  // at most 32 bytes
  bool enable = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Service", F("ID", "ID", &Service::id), F("Name", "Name", &Service::name),
                              F("Enable", "Enable", &Service::enable));
  }
  State GetState() const { return std::string(enable ? kStateActive : kStateInactive); }
  View ToBrief() const { return {{"enable", enable}}; }
  View ToDetail() const { return {{"id", IdOrNull(id)}, {"name", name}, {"enable", enable}}; }
};

struct ServiceSettings {
  std::string custom_domain;
  std::vector<NetworkInterface> network_interfaces;
  View ToBrief() const { return {{"customDomain", custom_domain}, {"networkInterfaces", network_interfaces}}; }
  View ToDetail() const { return ToBrief(); }
};

// Throws kErrRecordNotFound when there is no such row.
Service GetService(vask::database::Executor& db, const Uuid& id);
std::vector<Service> FindServices(vask::database::Executor& db);
// Inserts the row, or sets name and enable of the existing one.
void SaveService(vask::database::Executor& db, Service& service);

}  // namespace sundrel::model
