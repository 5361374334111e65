#pragma once

// The program's default configuration. Every section the program reads has
// its defaults here, equal to configs/config.json, so that a configuration
// file holding only what differs (a database, a port, the stand-ins'
// addresses) runs on the rest:
//
//   auto core = sundrel::cmd::NewCore("/etc/sundrel/config.json");
//
// A key the file leaves out, or sets to null, takes its default; a key of
// the wrong type is left as it is, so that its reader stops start-up naming
// the section and the key. Default paths hang off two roots of the section
// "paths": "stateRoot" (keys, message stream, the console's own state) and
// "serviceRoot" (the service folders of the first volume). A file that moves
// a root moves every default path below it; paths it sets itself stay.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/core/core.h"

namespace sundrel::cmd {

// Every section with a default, in the order of configs/config.json.
const nlohmann::json& DefaultConfig();

// Sections the program reads without defaults of its own: a missing key of
// theirs reads as zero, empty or false.
const std::vector<std::string>& SectionsWithoutDefaults();

// `config` (a JSON object) completed from the defaults, with the default
// paths moved onto the roots that `config` names. Throws
// vask::errors::Error (invalid) naming "paths.<key>" when a root is not a
// text.
nlohmann::json WithDefaults(const nlohmann::json& config);

// The start-up form: reads the file, completes it from the defaults and
// makes the framework core. On failure prints "core/loadConfig: "<error>""
// to standard error and ends the process with exit status 1.
std::unique_ptr<orvane::core::Core> NewCore(const std::string& config_path);

}  // namespace sundrel::cmd
