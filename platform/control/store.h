#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sundrel::platform::control {

// How a stand-in tool answers one verb ("zstackctl deploy", or just
// "modinfo"): what it prints, how it exits, and whether it waits first.
struct ToolBehaviour {
  std::optional<int> exit_code;       // unset: the stand-in's own answer
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::chrono::milliseconds delay{0};
  bool hang = false;                  // never exits by itself
  bool ignore_sigint = false;
};

// One run of a tool inside the sandbox, as its argument vector.
struct CommandRecord {
  std::string tool;                   // the name it was started under
  std::vector<std::string> argv;      // argv[0] is the tool name
  bool via_sudo = false;
};

// The USB disks the stand-in external storage tool reports as attached, in
// the state folder: the JSON list its "list" verb prints. A reset detaches
// them all.
inline constexpr const char* kExtStorageFile = "extstorage.json";

// The sandbox's shared state on disk: the behaviour of the stand-in tools and
// the log of every command they were asked to run. Writes are atomic (temp
// file and rename) and serialised with a lock file, so tools started in
// parallel never lose a record.
class Store {
 public:
  // `state_dir` is the sandbox's state folder; created when missing.
  explicit Store(std::string state_dir);

  // The store of the sandbox this process runs in (from SUNDREL_SANDBOX), or
  // nothing outside a sandbox.
  static std::optional<Store> FromEnvironment();

  // Empties the tool behaviours, the command log, the module list, the
  // attached USB disks and the ZFS pools (unmounted, their files removed).
  void Reset() const;

  void SetToolBehaviour(const std::string& verb, const ToolBehaviour& behaviour) const;
  void ClearToolBehaviour(const std::string& verb) const;
  // The behaviour for a tool's argument vector: "tool verb sub-verb"
  // ("zstgcore pool create") wins over "tool verb", which wins over "tool".
  std::optional<ToolBehaviour> BehaviourFor(const std::vector<std::string>& argv) const;

  // Every behaviour set, by verb.
  std::map<std::string, ToolBehaviour> ToolBehaviours() const;

  void AppendCommand(const CommandRecord& record) const;
  std::vector<CommandRecord> Commands() const;
  void ClearCommands() const;

  // Kernel modules the stand-in module tools report as present.
  void SetKernelModules(const std::vector<std::string>& loaded) const;
  std::vector<std::string> KernelModules() const;

  // The lines the stand-in root script prints for "get-session-info" of
  // one initiator on one target; empty when none were set.
  void SetISCSISessionLines(const std::string& target, const std::string& initiator, const std::string& lines) const;
  std::string ISCSISessionLines(const std::string& target, const std::string& initiator) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace sundrel::platform::control
