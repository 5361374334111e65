#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/control/store.h"

// The wire forms of the control API, shared by platformd and its clients.
namespace sundrel::platform::control {

// The control socket below a sandbox folder.
std::string ControlSocketPath(const std::string& sandbox_root);

// {"exit_code", "stdout", "stderr", "delay_ms", "hang", "ignore_sigint"};
// every field optional. Unknown fields and wrong types throw
// vask::errors::Error of kind invalid.
nlohmann::json ToJSON(const ToolBehaviour& behaviour);
ToolBehaviour ToolBehaviourFromJSON(const nlohmann::json& j);

// {"tool", "argv", "via_sudo"}.
nlohmann::json ToJSON(const CommandRecord& record);
CommandRecord CommandRecordFromJSON(const nlohmann::json& j);

// Durations as developers write them: "3600s", "90m", "1h30m", "250ms",
// "2d"; a bare number is milliseconds. Throws kind invalid otherwise.
std::chrono::milliseconds ParseDuration(std::string_view text);

// Milliseconds since the epoch in RFC 3339 UTC ("2024-05-01T08:20:30.250Z"),
// and back (a "Z" or "+hh:mm" offset is required; years 1900 to 2200).
std::string FormatTimeUTC(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point ParseTime(std::string_view text);

}  // namespace sundrel::platform::control
