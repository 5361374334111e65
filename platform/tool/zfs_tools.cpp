#include "platform/tool/zfs_tools.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/control/client.h"
#include "platform/control/zfs_pools.h"
#include "platform/tool/zfs_iostat.h"

namespace sundrel::platform::tool {

namespace fs = std::filesystem;
using control::ZfsMountAction;

namespace {

// Mounts the pool at its mount point with the pool's name as the source, so
// that the system mount table lists it as the firmware's pools are listed:
// an overlay over the pool's folder, or a memory file system where overlays
// are refused.
std::string Mount(const control::Store& store, const ZfsMountAction& action) {
  std::error_code ec;
  fs::create_directories(action.mount_point, ec);
  if (ec) return "create mount point " + action.mount_point + ": " + ec.message();
  fs::path data = control::ZfsPoolDataDir(store.dir(), action.pool);
  for (const char* dir : {"lower", "upper", "work"}) fs::create_directories(data / dir, ec);
  std::string options = "lowerdir=" + (data / "lower").string() + ",upperdir=" + (data / "upper").string() +
                        ",workdir=" + (data / "work").string();
  if (::mount(action.pool.c_str(), action.mount_point.c_str(), "overlay", 0, options.c_str()) == 0) return "";
  if (::mount(action.pool.c_str(), action.mount_point.c_str(), "tmpfs", 0, "mode=0755") == 0) return "";
  return "mount " + action.mount_point + ": " + std::strerror(errno);
}

}  // namespace

int ZfsTool(control::Store& store, const std::vector<std::string>& argv, bool as_root) {
  if (!control::IsZfsToolRun(argv)) return -1;
  // The io statistics run until stopped, outside the model's lock.
  if (int rc = ZfsPoolIOStat(store, argv); rc >= 0) return rc;

  // The disks and the clock are the daemon's; without it the model still
  // answers, with every member taken to be in place.
  std::optional<std::map<std::string, control::Disk>> disks, cache_slots;
  auto now = std::chrono::system_clock::now();
  if (auto client = control::Client::FromEnvironment()) {
    try {
      now = client->Clock().now;
      disks = client->Disks(false);
      cache_slots = client->Disks(true);
    } catch (const std::exception&) {
      disks.reset();
      cache_slots.reset();
    }
  }

  control::ZfsPoolsLock lock(store.dir());
  control::ZfsPoolModel model(control::LoadZfsPools(store.dir()));
  control::ZfsAnswer answer =
      model.Run(argv, as_root, now, disks ? &*disks : nullptr, cache_slots ? &*cache_slots : nullptr);
  if (answer.exit_code == 0 && answer.mount) {
    bool removing = argv.size() > 2 && argv[2] == "delete";
    std::string failed = answer.mount->mount ? Mount(store, *answer.mount)
                                              : control::UnmountZfsPool(answer.mount->mount_point, removing);
    if (!failed.empty()) {
      std::cerr << argv[0] << ": " << failed << "\n";
      return 1;
    }
    std::error_code ec;
    if (removing) fs::remove(answer.mount->mount_point, ec);
  }
  if (answer.exit_code == 0 && argv.size() > 3 && argv[1] == "pool" && argv[2] == "delete") {
    std::error_code ec;
    fs::remove_all(control::ZfsPoolDataDir(store.dir(), argv[3]), ec);
  }
  if (answer.exit_code == 0 && answer.changed) control::SaveZfsPools(store.dir(), model.Doc());
  std::cout << answer.out << std::flush;
  std::cerr << answer.err << std::flush;
  return answer.exit_code;
}

}  // namespace sundrel::platform::tool
