// platform-tool: the stand-ins of the console's privileged and firmware
// tools, one program dispatched by the name it is started under. Every run
// is recorded in the sandbox's command log with its exact argument vector,
// and its answer can be replaced per verb (exit code, output, delay, hang).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "platform/control/client.h"
#include "platform/control/extstorage.h"
#include "platform/control/file_lock.h"
#include "platform/control/store.h"
#include "platform/tool/lvm_tools.h"
#include "platform/tool/openzfs_tools.h"
#include "platform/tool/smartctl.h"
#include "platform/tool/targetcli.h"
#include "platform/tool/zfs_tools.h"
#include "platform/tool/zhardware.h"
#include "vask/strings/strings.h"

namespace fs = std::filesystem;
using sundrel::platform::control::CommandRecord;
using sundrel::platform::control::Store;

namespace {

// Commands the service runs as root. Anything else is refused, as a real
// sudoers policy would.
const std::set<std::string>& SudoAllowlist() {
  static const std::set<std::string> allowed = {
      "zstackctl", "zstgcore",  "zstorage",   "zextstorage", "zhardware", "qvex-tools", "smartctl",
      "targetcli", "targetctl", "smbcontrol", "smbstatus",   "zpool",     "zfs",        "zdb",
      "lsmod",     "modinfo",   "dpkg-query", "cp",          "mv",        "mkdir",      "rm",
      "setfattr",  "getfattr",  "chown",      "chmod",       "find",      "truncate",   "tee",
      "pkill",     "which",     "ss",         "configfs.sh",
  };
  return allowed;
}

bool ViaSudo() {
  const char* v = std::getenv("SUNDREL_VIA_SUDO");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Serves an injected answer for the verb, if there is one. Returns the exit
// status to end with, or -1 to go on with the tool's own behaviour.
int ApplyBehaviour(const Store& store, const std::vector<std::string>& argv) {
  auto behaviour = store.BehaviourFor(argv);
  if (!behaviour) return -1;
  if (behaviour->ignore_sigint) std::signal(SIGINT, SIG_IGN);
  if (behaviour->delay.count() > 0) std::this_thread::sleep_for(behaviour->delay);
  if (behaviour->hang) {
    for (;;) ::pause();
  }
  if (!behaviour->exit_code && !behaviour->stdout_text && !behaviour->stderr_text) return -1;
  if (behaviour->stdout_text) std::cout << *behaviour->stdout_text << std::flush;
  if (behaviour->stderr_text) std::cerr << *behaviour->stderr_text << std::flush;
  return behaviour->exit_code.value_or(0);
}

// The first executable named `name` on PATH outside the sandbox's tool folder.
std::string FindRealTool(const std::string& name, const std::string& tool_dir) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || fs::path(dir) == fs::path(tool_dir)) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  std::fprintf(stderr, "sudo: unable to execute %s: %s\n", program.c_str(), std::strerror(errno));
  _exit(127);
}

int Sudo(const Store& store, const std::string& tool_dir, std::vector<std::string> argv) {
  // argv[0] is "sudo"; the command follows, never a shell and never options.
  if (argv.size() < 2) {
    std::cerr << "usage: sudo COMMAND [ARGS...]\n";
    return 1;
  }
  if (argv[1].empty() || argv[1][0] == '-') {
    std::cerr << "sudo: options are not supported in the sandbox: " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> command(argv.begin() + 1, argv.end());
  std::string name = fs::path(command[0]).filename().string();
  store.AppendCommand({name, command, true});
  if (!SudoAllowlist().count(name)) {
    std::cerr << "sudo: " << command[0] << " is not allowed in the sandbox\n";
    return 1;
  }
  std::vector<std::string> verb = command;
  verb[0] = name;
  if (int rc = ApplyBehaviour(store, verb); rc >= 0) return rc;

  std::string program;
  if (fs::exists(fs::path(tool_dir) / name)) {
    program = (fs::path(tool_dir) / name).string();
    ::setenv("SUNDREL_VIA_SUDO", "1", 1);
  } else if (command[0].find('/') != std::string::npos) {
    program = command[0];
  } else {
    program = FindRealTool(name, tool_dir);
  }
  if (program.empty()) {
    std::cerr << "sudo: " << name << ": command not found\n";
    return 1;
  }
  Exec(program, command);
}

// Module entries are "name" or "name user1,user2" (modules that use it).
int Lsmod(const Store& store) {
  std::printf("%-24s%8s  %s\n", "Module", "Size", "Used by");
  auto modules = store.KernelModules();
  for (auto& m : sundrel::platform::tool::ZfsKernelModules(store)) modules.push_back(std::move(m));
  for (const auto& entry : modules) {
    std::string name = entry.substr(0, entry.find(' '));
    std::string users = entry.find(' ') == std::string::npos ? "" : entry.substr(entry.find(' ') + 1);
    size_t count = users.empty() ? 0 : 1 + std::count(users.begin(), users.end(), ',');
    std::printf("%-24s%8d  %zu %s\n", name.c_str(), 16384, count, users.c_str());
  }
  return 0;
}

int Modinfo(const Store& store, const std::vector<std::string>& argv) {
  if (argv.size() != 2) {
    std::cerr << "usage: modinfo MODULE\n";
    return 1;
  }
  for (const auto& entry : store.KernelModules()) {
    std::string name = entry.substr(0, entry.find(' '));
    if (name == argv[1]) {
      std::printf("filename:       /lib/modules/sandbox/%s.ko\nname:           %s\n", name.c_str(), name.c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "modinfo: ERROR: Module %s not found.\n", argv[1].c_str());
  return 1;
}

// The external storage tool. The attached disks live in the state folder as
// the very document "list" prints (state/extstorage.json, a JSON array of
// {"disk_info": {...}, "children": [...]}); tests write it, the other verbs
// change it under a lock of their own, since one eject unmounts in parallel.
std::string NewVolumeUUID(const std::string& fs_type) {
  std::random_device rd;
  auto hex = [&](int n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[rd() % 16];
    return s;
  };
  if (fs_type == "vfat" || fs_type == "exfat") return hex(4) + "-" + hex(4);
  if (fs_type == "ntfs") return hex(16);
  return vask::strings::ToLowerAscii(hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12));
}

// The partition (or with `disk`, the storage) whose `key` equals `value`.
nlohmann::json* FindPartition(nlohmann::json& doc, const std::string& key, const std::string& value) {
  for (auto& storage : doc) {
    if (!storage.contains("children") || !storage["children"].is_array()) continue;
    for (auto& child : storage["children"]) {
      if (child.value(key, "") == value) return &child;
    }
  }
  return nullptr;
}

// The firmware announces its own mounts and unmounts to the program's hook
// server, as it does on a console: platformd posts them and records the
// answers. Best effort, as there: an unreachable platformd or hook server
// changes nothing here. Never called while the storage lock is held, since
// the program's hooks read the list again.
void PostFirmwareHook(const std::string& hook, const std::vector<std::string>& volumes) {
  const char* root = std::getenv("SUNDREL_SANDBOX");
  if (volumes.empty() || root == nullptr || *root == '\0') return;
  try {
    sundrel::platform::control::Client client(sundrel::platform::control::ControlSocketPath(root),
                                              std::chrono::seconds(120));
    nlohmann::json body = {{"hook", hook}, {"volumes", volumes}, {"media_type", "usb"}};
    client.Do("POST", "/firmware-hooks/post", body.dump());
  } catch (const std::exception&) {
  }
}

// The mount points a disk's partitions have now, and the volumes they have
// or would have ("/usbvolume/<uuid>").
void DiskVolumes(const nlohmann::json& disk, std::vector<std::string>* mounted, std::vector<std::string>* volumes) {
  for (const auto& child : disk.value("children", nlohmann::json::array())) {
    if (!child.is_object()) continue;
    const std::string point = child.value("mountpoint", "");
    if (!point.empty()) mounted->push_back(point);
    if (!point.empty()) {
      volumes->push_back(point);
    } else if (!child.value("uuid", "").empty() && !child.value("fstype", "").empty()) {
      volumes->push_back("/usbvolume/" + child.value("uuid", ""));
    }
  }
}

// Changes the list for one verb under the storage lock; on success names the
// hook to announce afterwards and its volumes.
int ChangeExtStorage(const Store& store, nlohmann::json& doc, const std::vector<std::string>& argv,
                     std::string* after_hook, std::vector<std::string>* after) {
  namespace control = sundrel::platform::control;
  const std::string& verb = argv[1];
  const std::string& target = argv[2];
  if (verb == "eject") {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it->contains("disk_info") && (*it)["disk_info"].value("path", "") == target) {
        std::vector<std::string> mounted;
        DiskVolumes(*it, &mounted, after);
        *after_hook = "/usbvolume/umount-bottom";
        doc.erase(it);
        control::WriteExtStorage(store.dir(), doc);
        return 0;
      }
    }
    std::cerr << "zextstorage: eject: no such disk: " << target << "\n";
    return 1;
  }
  nlohmann::json* child = FindPartition(doc, verb == "unmount" ? "mountpoint" : "path", target);
  if (child == nullptr || target.empty()) {
    std::cerr << "zextstorage: " << verb << ": " << (verb == "unmount" ? "not mounted: " : "no such device: ") << target
              << "\n";
    return 1;
  }
  if (verb == "unmount") {
    (*child)["mountpoint"] = "";
    *after_hook = "/usbvolume/umount-bottom";
    after->push_back(target);
  } else if (verb == "mount") {
    if (child->value("fstype", "").empty()) {
      std::cerr << "zextstorage: mount: " << target << ": wrong fs type\n";
      return 32;
    }
    *after_hook = "/usbvolume/mount-bottom";
    after->push_back(control::MountExtPartition(*child));
  } else {
    if (!child->value("mountpoint", "").empty()) {
      std::cerr << "zextstorage: " << verb << ": " << target << " is mounted\n";
      return 1;
    }
    if (verb == "mkfs") {
      static const std::set<std::string> supported = {"vfat", "exfat", "ntfs", "ext4"};
      if (!supported.count(argv[3])) {
        std::cerr << "zextstorage: mkfs: unsupported file system type: " << argv[3] << "\n";
        return 1;
      }
      (*child)["fstype"] = argv[3];
      (*child)["uuid"] = NewVolumeUUID(argv[3]);
      (*child)["label"] = "";
      (*child)["fsused"] = 0;
    } else {
      (*child)["label"] = argv[3];
    }
    // The firmware mounts a volume again once it has a new file system or label.
    *after_hook = "/usbvolume/mount-bottom";
    after->push_back(control::MountExtPartition(*child));
  }
  control::WriteExtStorage(store.dir(), doc);
  return 0;
}

int ExtStorage(const Store& store, const std::vector<std::string>& argv, bool via_sudo) {
  const std::string verb = argv.size() > 1 ? argv[1] : "";
  namespace control = sundrel::platform::control;
  const std::string lock_path = (fs::path(store.dir()) / control::kExtStorageLock).string();
  if (verb == "list" && argv.size() == 2) {
    control::FileLock lock(lock_path);
    std::cout << control::ReadExtStorage(store.dir()).dump() << '\n';
    return 0;
  }
  struct Usage {
    std::size_t args;
    const char* text;
  };
  static const std::map<std::string, Usage> usages = {{"unmount", {3, "unmount MOUNTPOINT"}},
                                                      {"mount", {3, "mount DEVICE"}},
                                                      {"mkfs", {4, "mkfs DEVICE FSTYPE"}},
                                                      {"label", {4, "label DEVICE LABEL"}},
                                                      {"eject", {3, "eject DISK"}}};
  auto usage = usages.find(verb);
  if (usage == usages.end() || argv.size() != usage->second.args) {
    std::cerr << "usage: zextstorage list | unmount MOUNTPOINT | mount DEVICE | mkfs DEVICE FSTYPE | "
                 "label DEVICE LABEL | eject DISK\n";
    return 2;
  }
  if (!via_sudo) {
    std::cerr << "zextstorage: " << verb << ": permission denied (run as root)\n";
    return 1;
  }
  // What goes away is announced before it goes: the mount point of an
  // unmount, the mounted partitions of an eject.
  std::vector<std::string> before;
  {
    control::FileLock lock(lock_path);
    nlohmann::json doc = control::ReadExtStorage(store.dir());
    if (verb == "unmount" && FindPartition(doc, "mountpoint", argv[2]) != nullptr && !argv[2].empty()) {
      before.push_back(argv[2]);
    } else if (verb == "eject") {
      for (const auto& d : doc) {
        std::vector<std::string> volumes;
        if (d.contains("disk_info") && d["disk_info"].value("path", "") == argv[2]) DiskVolumes(d, &before, &volumes);
      }
    }
  }
  PostFirmwareHook("/usbvolume/umount-top", before);
  std::string after_hook;
  std::vector<std::string> after;
  int rc = 0;
  {
    control::FileLock lock(lock_path);
    nlohmann::json doc = control::ReadExtStorage(store.dir());
    rc = ChangeExtStorage(store, doc, argv, &after_hook, &after);
  }
  if (rc == 0) PostFirmwareHook(after_hook, after);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string name = fs::path(args[0]).filename().string();
  args[0] = name;
  auto store = Store::FromEnvironment();
  if (!store) {
    std::cerr << name << ": not inside a sundrel sandbox (SUNDREL_SANDBOX is unset)\n";
    return 126;
  }
  std::string tool_dir = std::string(std::getenv("SUNDREL_SANDBOX")) + "/bin";
  try {
    if (name == "sudo") return Sudo(*store, tool_dir, args);

    bool via_sudo = ViaSudo();
    ::unsetenv("SUNDREL_VIA_SUDO");
    if (!via_sudo) {
      store->AppendCommand({name, args, false});
      if (int rc = ApplyBehaviour(*store, args); rc >= 0) return rc;
    }
    if (name == "lsmod") return Lsmod(*store);
    if (name == "modinfo") return Modinfo(*store, args);
    if (name == "zextstorage") return ExtStorage(*store, args, via_sudo);
    if (name == "smartctl") return sundrel::platform::tool::Smartctl(args, via_sudo);
    if (int rc = sundrel::platform::tool::TargetTool(*store, args, via_sudo); rc >= 0) return rc;
    if (int rc = sundrel::platform::tool::LvmTool(*store, args, via_sudo); rc >= 0) return rc;
    if (int rc = sundrel::platform::tool::ZfsTool(*store, args, via_sudo); rc >= 0) return rc;
    if (int rc = sundrel::platform::tool::OpenZfsTool(*store, args, via_sudo); rc >= 0) return rc;
    if (int rc = sundrel::platform::tool::HardwareTool(*store, args, via_sudo); rc >= 0) return rc;
    std::cerr << name << ": no stand-in for this tool in the sandbox\n";
    return 127;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
}
