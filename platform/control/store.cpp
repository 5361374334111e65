/*
 * Keeps a sandbox's shared state as small JSON files in one folder, so that separate processes can
 * set up tool answers and read back what was run. Methods that change a JSON document take the
 * lock, read the whole file, edit it in memory and replace it through a temp file and rename. The
 * command log works differently: it holds one JSON object per line and is only appended to or
 * removed. No state is cached between calls, so each call sees what other processes last wrote.
 */
#include "platform/control/store.h"


#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "platform/control/file_lock.h"
#include "platform/control/zfs_pools.h"
#include "vask/errors/error.h"

namespace sundrel::platform::control {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kToolsFile = "tools.json";
constexpr const char* kCommandsFile = "commands.jsonl";
constexpr const char* kModulesFile = "modules.json";
constexpr const char* kISCSISessionsFile = "iscsi-sessions.json";
// The hardware tool's fan profile (platform/tool/zhardware.cpp).
constexpr const char* kHardwareFile = "zhardware.json";

// The store's own lock.
class Lock : public FileLock {
 public:
  explicit Lock(const std::string& dir) : FileLock(dir + "/.lock") {}
};

// A missing or empty file yields `fallback`, so callers pass the shape they go on to use: an
// object for keyed files, an array for the module list. Text that does not parse throws instead,
// so damaged state is not mistaken for no state.
json ReadJSON(const fs::path& path, json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return fallback;
  try {
    return json::parse(ss.str());
  } catch (const json::exception& e) {
    throw vask::errors::Internal("sandbox state file " + path.string() + " is corrupt: " + e.what());
  }
}

// The temp name is fixed ("tools.json" goes through "tools.json.tmp"), so two writers of one file
// would clash. Callers must hold the store's lock.
void WriteAtomically(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::trunc);
    out << content;
    out.flush();
    // Checked after the flush because buffered write errors may show only then. Throwing here
    // leaves the old file in place.
    if (!out) throw vask::errors::Internal("write sandbox state err: " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace

Store::Store(std::string state_dir) : dir_(std::move(state_dir)) {
  fs::create_directories(dir_);
}

std::optional<Store> Store::FromEnvironment() {
  const char* root = std::getenv("SUNDREL_SANDBOX");
  // Unset and empty both count as being outside a sandbox.
  if (root == nullptr || *root == '\0') return std::nullopt;
  return Store(std::string(root) + "/state");
}

void Store::Reset() const {
  // Before the store's own lock: a pool tool run takes the pools' lock alone.
  ResetZfsPools(dir_);
  Lock lock(dir_);
  for (const char* name : {kToolsFile, kCommandsFile, kModulesFile, kExtStorageFile, kISCSISessionsFile, kHardwareFile}) {
    // With an error code, `remove` does not throw, so one file that cannot be removed does not
    // keep the rest from being tried.
    std::error_code ec;
    fs::remove(fs::path(dir_) / name, ec);
  }
}

void Store::SetToolBehaviour(const std::string& verb, const ToolBehaviour& behaviour) const {
  Lock lock(dir_);
  json tools = ReadJSON(fs::path(dir_) / kToolsFile, json::object());
  // Replaces the verb's entry as a whole; fields of an earlier behaviour are not merged in.
  tools[verb] = ToJSON(behaviour);
  WriteAtomically(fs::path(dir_) / kToolsFile, tools.dump());
}

void Store::ClearToolBehaviour(const std::string& verb) const {
  Lock lock(dir_);
  json tools = ReadJSON(fs::path(dir_) / kToolsFile, json::object());
  tools.erase(verb);
  WriteAtomically(fs::path(dir_) / kToolsFile, tools.dump());
}

std::optional<ToolBehaviour> Store::BehaviourFor(const std::vector<std::string>& argv) const {
  if (argv.empty()) return std::nullopt;
  Lock lock(dir_);
  json tools = ReadJSON(fs::path(dir_) / kToolsFile, json::object());
  // The longest key is tried first. For {"zstgcore", "pool", "create", "tank"} the lookups are
  // "zstgcore pool create", "zstgcore pool", then "zstgcore"; words after the third play no part.
  // The first hit is used alone, without filling its unset fields from shorter keys.
  if (argv.size() > 2) {
    auto it = tools.find(argv[0] + " " + argv[1] + " " + argv[2]);
    if (it != tools.end()) return ToolBehaviourFromJSON(*it);
  }
  if (argv.size() > 1) {
    auto it = tools.find(argv[0] + " " + argv[1]);
    if (it != tools.end()) return ToolBehaviourFromJSON(*it);
  }
  auto it = tools.find(argv[0]);
  if (it != tools.end()) return ToolBehaviourFromJSON(*it);
  return std::nullopt;
}

void Store::AppendCommand(const CommandRecord& record) const {
  Lock lock(dir_);
  json line = ToJSON(record);
  std::ofstream out(fs::path(dir_) / kCommandsFile, std::ios::app);
  // `dump()` without an indent escapes newlines inside strings, so a record stays on the one line
  // that Commands() expects.
  out << line.dump() << '\n';
  out.flush();
  if (!out) throw vask::errors::Internal("append command log err");
}

std::vector<CommandRecord> Store::Commands() const {
  Lock lock(dir_);
  std::vector<CommandRecord> records;
  std::ifstream in(fs::path(dir_) / kCommandsFile);
  std::string line;
  // A missing log fails the first read and gives an empty list.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      records.push_back(CommandRecordFromJSON(json::parse(line)));
    } catch (const json::exception& e) {
      throw vask::errors::Internal("command log line is corrupt: " + std::string(e.what()));
    }
  }
  return records;
}

std::map<std::string, ToolBehaviour> Store::ToolBehaviours() const {
  Lock lock(dir_);
  std::map<std::string, ToolBehaviour> all;
  json tools = ReadJSON(fs::path(dir_) / kToolsFile, json::object());
  for (const auto& [verb, j] : tools.items()) {
    all.emplace(verb, ToolBehaviourFromJSON(j));
  }
  return all;
}

void Store::ClearCommands() const {
  Lock lock(dir_);
  std::error_code ec;
  fs::remove(fs::path(dir_) / kCommandsFile, ec);
}

void Store::SetKernelModules(const std::vector<std::string>& loaded) const {
  Lock lock(dir_);
  WriteAtomically(fs::path(dir_) / kModulesFile, json(loaded).dump());
}

std::vector<std::string> Store::KernelModules() const {
  Lock lock(dir_);
  return ReadJSON(fs::path(dir_) / kModulesFile, json::array()).get<std::vector<std::string>>();
}

void Store::SetISCSISessionLines(const std::string& target, const std::string& initiator,
                                 const std::string& lines) const {
  Lock lock(dir_);
  json sessions = ReadJSON(fs::path(dir_) / kISCSISessionsFile, json::object());
  // Indexing creates the target's object on first use and leaves its other initiators alone.
  sessions[target][initiator] = lines;
  WriteAtomically(fs::path(dir_) / kISCSISessionsFile, sessions.dump());
}

std::string Store::ISCSISessionLines(const std::string& target, const std::string& initiator) const {
  Lock lock(dir_);
  json sessions = ReadJSON(fs::path(dir_) / kISCSISessionsFile, json::object());
  // Tested with `contains` first, since indexing a missing key would insert a null that cannot be
  // read as a string.
  if (!sessions.contains(target) || !sessions[target].contains(initiator)) return "";
  return sessions[target][initiator].get<std::string>();
}

}  // namespace sundrel::platform::control
