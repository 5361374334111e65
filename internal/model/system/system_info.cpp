/*
 * Builds the client answers for SystemInfo and DeviceInfo by hand, key by key. Members whose types
 * have a Fields() table are passed whole, so only top-level keys are decided here.
 */
#include "internal/model/system/system_info.h"

#include "internal/model/system/device_info.h"

namespace sundrel::model {

// Regroups the flat ui_ and console_ members into nested objects: console_name becomes
// console.name. An unset nidb or deviceLayout is sent as null, so the key is present either way.
View SystemInfo::ToBrief() const {
  View ui{{"dir", ui_dir}, {"cdn", ui_cdn}, {"index", ui_index}, {"swaiVersion", ui_swai_version}, {"portal", ui_portal}};
  View console{{"deviceId", console_device_id},
               {"name", console_name},
               {"sysId", console_sys_id},
               {"model", console_model},
               {"timezone", console_timezone}};
  return View{{"firmwareVersion", firmware_version},
              {"version", version},
              {"mobile", mobile},
              {"desktop", desktop},
              {"hasInternet", has_internet},
              {"remoteAccessEnabled", remote_access_enabled},
              {"sshEnabled", ssh_enabled},
              {"ui", std::move(ui)},
              {"nidb", nidb ? vask::meta::Any(*nidb) : vask::meta::Any(nullptr)},
              {"console", std::move(console)},
              {"modelSpecs", model_specs},
              {"features", features},
              {"deviceLayout", device_layout ? vask::meta::Any(*device_layout) : vask::meta::Any(nullptr)}};
}

// Serves ToDetail as well. The I/O sample goes through ToView, since IOStat has no Fields() table,
// and a zero startup time becomes null.
View DeviceInfo::ToBrief() const {
  return View{{"networkInterfaces", network_interfaces},
              {"usbs", usbs},
              {"version", version},
              {"name", name},
              {"model", model},
              {"startupTime", TimeOrNull(startup_time)},
              {"realtimeStorageIOStat", realtime_storage_io_stat.ToView()},
              {"memory", memory},
              {"cpu", cpu},
              {"firmwareVersion", firmware_version},
              {"status", status}};
}

}  // namespace sundrel::model
