/*
 * Answers and changes the fan profile kept in a small JSON file in the store's folder. A call is
 * parsed and, for a change, its privilege checked first; then a file lock covers the whole read,
 * check and write, so that two changes cannot interleave. Results leave through one JSON printer
 * that also passes on the exit status, while usage and permission refusals go to standard error.
 */
#include "platform/tool/zhardware.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/control/file_lock.h"

namespace sundrel::platform::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string>& DefaultProfiles() {
  static const std::vector<std::string> profiles = {"quiet", "default", "cooling"};
  return profiles;
}

struct FanState {
  std::string profile = "default";
  std::vector<std::string> profiles = DefaultProfiles();
};

// A missing or empty file gives the defaults, and each key present overrides its own default. Text
// that is not JSON makes the parse throw.
FanState Read(const std::string& dir) {
  FanState state;
  std::ifstream in(fs::path(dir) / kHardwareFile);
  if (!in) return state;
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return state;
  const json doc = json::parse(ss.str());
  if (doc.contains("profiles")) state.profiles = doc.at("profiles").get<std::vector<std::string>>();
  if (doc.contains("profile")) state.profile = doc.at("profile").get<std::string>();
  return state;
}

// Fills a sibling temporary file and renames it over the old one, so a reader finds either the old
// or the new text in full. The inner scope closes the stream before the rename.
void Write(const std::string& dir, const FanState& state) {
  const fs::path file = fs::path(dir) / kHardwareFile;
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << json{{"profile", state.profile}, {"profiles", state.profiles}}.dump() << '\n';
    out.flush();
    if (!out) throw std::runtime_error("write " + tmp.string());
  }
  fs::rename(tmp, file);
}

int Answer(const json& answer, int code) {
  std::cout << answer.dump() << '\n' << std::flush;
  return code;
}

}  // namespace

int HardwareTool(const control::Store& store, const std::vector<std::string>& argv, bool via_sudo) {
  if (argv.empty() || argv[0] != "zhardware") return -1;
  const bool get = argv.size() == 3 && argv[1] == "fan" && argv[2] == "get";
  const bool set = argv.size() == 4 && argv[1] == "fan" && argv[2] == "set";
  if (!get && !set) {
    std::cerr << "usage: zhardware fan get | zhardware fan set PROFILE\n";
    return 2;
  }
  if (set && !via_sudo) {
    std::cerr << "zhardware: fan set: permission denied (run as root)\n";
    return 1;
  }
  // The lock has a file of its own because the rename in Write replaces the state file.
  control::FileLock lock((fs::path(store.dir()) / (std::string(kHardwareFile) + ".lock")).string());
  FanState state = Read(store.dir());
  if (state.profiles.empty()) {
    return Answer({{"status", "unsupported"}, {"message", "this console has no fan profiles"}}, set ? 1 : 0);
  }
  if (get) return Answer({{"status", "success"}, {"profile", state.profile}, {"profiles", state.profiles}}, 0);
  const std::string& wanted = argv[3];
  if (std::find(state.profiles.begin(), state.profiles.end(), wanted) == state.profiles.end()) {
    return Answer({{"status", "invalid"}, {"message", "unknown fan profile: " + wanted}}, 1);
  }
  state.profile = wanted;
  Write(store.dir(), state);
  return Answer({{"status", "success"}, {"profile", wanted}}, 0);
}

}  // namespace sundrel::platform::tool
