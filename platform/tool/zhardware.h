#pragma once

#include <string>
#include <vector>

#include "platform/control/store.h"

namespace sundrel::platform::tool {

// The console's hardware tool, as far as the fan profiles go:
//
//   zhardware fan get            {"status":"success","profile":"default","profiles":["quiet","default","cooling"]}
//   zhardware fan set PROFILE    {"status":"success","profile":"cooling"}
//
// Every answer is one JSON line on standard output with a "status":
// "success", "invalid" (a profile the console does not offer, exit 1) or
// "unsupported" (a console without fan profiles, exit 1 for set). "set"
// needs root (through sudo). The state lives in the sandbox's state folder
// (kHardwareFile): {"profile": "...", "profiles": [...]}, both optional;
// an empty profile list stands for a console without fan profiles.
inline constexpr const char* kHardwareFile = "zhardware.json";

// -1 when `argv[0]` is not this tool.
int HardwareTool(const control::Store& store, const std::vector<std::string>& argv, bool via_sudo);

}  // namespace sundrel::platform::tool
