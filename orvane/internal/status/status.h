#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vask/meta/meta.h"

namespace orvane::status {

inline constexpr std::string_view kControllerBusy = "BUSY";
inline constexpr std::string_view kControllerReady = "READY";

// The application's status as the service manager is told it. "info" holds
// "adoptedDevicesCount", "ready", "startedAt" and "timestamp" (times in
// milliseconds since 1970-01-01 UTC), written in key order.
struct Status {
  bool is_configured = true;
  std::string version;
  std::map<std::string, std::int64_t> info;
  std::string controller_status;
  std::optional<std::int64_t> restore_percentage;

  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Status", F("IsConfigured", "isConfigured", &Status::is_configured),
                              F("Version", "version", &Status::version), F("Info", "info", &Status::info),
                              F("ControllerStatus", "controllerStatus", &Status::controller_status),
                              F("RestorePercentage", "restorePercentage,omitempty", &Status::restore_percentage));
  }
  bool operator==(const Status&) const = default;
};

}  // namespace orvane::status
