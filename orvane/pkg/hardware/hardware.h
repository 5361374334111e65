#pragma once

#include <string>

#include "vask/meta/meta.h"

namespace orvane::hardware {

// The console's hardware identity as the console core reports it.
struct Hardware {
  int sys_id = 0;
  std::string uuid;
  std::string name;
  std::string short_name;
  std::string fw_version;
  // The console runs the family's console operating system.
  bool is_tarnos = false;
  std::string debian_codename;

  static constexpr auto Fields() {
    using vask::meta::F;
    using H = Hardware;
    return vask::meta::Record("Hardware", F("SysID", "sysid", &H::sys_id), F("UUID", "uuid", &H::uuid),
                              F("Name", "name", &H::name), F("ShortName", "shortname", &H::short_name),
                              F("FWVersion", "firmwareVersion", &H::fw_version),
                              F("IsTarnos", "isTarnos", &H::is_tarnos),
                              F("DebianCodename", "debianCodename", &H::debian_codename));
  }
  bool operator==(const Hardware&) const = default;
};

}  // namespace orvane::hardware
