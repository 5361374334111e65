#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/control/disks.h"
#include "platform/control/file_lock.h"

// The ZFS pools of the stand-in firmware tools, over the disk model: disks
// prepared for ZFS by the storage stack tool, pools with their vdev trees
// (data vdevs, special vdevs, spares, read caches), mount states, and the
// scan and expansion statistics, which advance on the sandbox clock. The pool
// tool prints its status document from it.
//
//   ZfsPoolModel model(LoadZfsPools(state_dir));
//   ZfsAnswer a = model.Run({"zstgcore", "pool", "status"}, false, now, &disks);
//
// The model is a JSON document kept in the state folder (kZfsPoolsFile);
// tests may read and change it directly:
//   {"initialized": {key: {"slot", "serial", "size", "type"}},
//    "settings": {"expand_ms", "resilver_ms"},
//    "pools": {name: {"guid", "root_guid", "state" (optional override),
//                     "txg", "mounted", "props": {k: v}, "next_vdev",
//                     "vdevs": [vdev], "special": [vdev],
//                     "spares": [{"key", "guid", "state"}],
//                     "l2cache": [{"key", "guid", "state", "size"}],
//                     "scan": {"function", "start_ms", "duration_ms",
//                              "to_examine", "errors", "paused"},
//                     "expand": {"vdev", "start_ms", "duration_ms", "to_reflow"},
//                     "error_count", "errlist": [...]}}}
//   vdev: {"name", "type", "guid", "alloc", "members": [{"key", "guid",
//          "state" (optional override), "aux"}]}
// A member's state follows its disk: "ONLINE" while the disk that was
// prepared is in its slot, "FAULTED" when the disk is broken, "REMOVED" when
// the slot holds no such disk, "UNAVAIL" once the disk was cleaned.
namespace sundrel::platform::control {

inline constexpr const char* kZfsPoolsFile = "zfs_pools.json";

// Where a pool is mounted inside the sandbox, and whether to mount or
// unmount it; the tool carries it out before the model's change is kept.
struct ZfsMountAction {
  bool mount = true;
  std::string pool;
  std::string mount_point;  // "/volume/<pool>"
};

struct ZfsAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
  std::optional<ZfsMountAction> mount;
  bool changed = false;  // the model must be saved
};

// A pool's space as its root dataset reports it, in bytes: the usable size
// of its data vdevs (parity and mirror copies left out), what they hold of it
// (likewise) and what is left ("available").
struct ZfsPoolSpace {
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
};

class ZfsPoolModel {
 public:
  // An empty document is a model without pools.
  explicit ZfsPoolModel(const nlohmann::json& doc);
  ~ZfsPoolModel();
  ZfsPoolModel(const ZfsPoolModel&) = delete;
  ZfsPoolModel& operator=(const ZfsPoolModel&) = delete;

  const nlohmann::json& Doc() const;

  // One run of "zstgcore", "zstackctl" or "zstorage" (argv[0]) with its
  // arguments. `disks` is the disk model by slot ID (bays and expansion
  // slots), or null when it cannot be read; `cache_slots` likewise.
  ZfsAnswer Run(const std::vector<std::string>& argv, bool as_root, std::chrono::system_clock::time_point now,
                const std::map<std::string, Disk>* disks, const std::map<std::string, Disk>* cache_slots = nullptr);

  // The space of `pool`; none when the model has no such pool.
  std::optional<ZfsPoolSpace> Space(const std::string& pool) const;

  // The pool status document: every pool, or only `pool`.
  nlohmann::json Status(const std::optional<std::string>& pool, std::chrono::system_clock::time_point now,
                        const std::map<std::string, Disk>* disks) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for the tool runs the model answers (ZFS verbs of the three tools).
bool IsZfsToolRun(const std::vector<std::string>& argv);

// Where the pool tool mounts a pool: "/volume/<pool>".
std::string ZfsMountPoint(const std::string& pool);

// The folder below the state folder that holds a pool's files, so that
// unmounting and mounting again keeps them, as a pool keeps its data.
std::filesystem::path ZfsPoolDataDir(const std::string& state_dir, const std::string& pool);

// Unmounts a pool's mount point (detached when `detach`, for a pool being
// removed); not being mounted is no failure. The failure text, or empty.
std::string UnmountZfsPool(const std::string& mount_point, bool detach);

// Takes the sandbox back to having no pools: unmounts every pool of the
// model and removes its mount point, the pools' files and the model.
void ResetZfsPools(const std::string& state_dir);

// What happens to the pools behind the program's back, as changes of the
// model's document (hold a ZfsPoolsLock around load, change and save). Each
// throws vask::errors::Error (kind not found or invalid) on an unknown pool,
// member or disk, changing nothing.
//
// A pool the program did not create: one data vdev of `type` ("mirror",
// "raidz1", ...) over disks prepared for ZFS.
void ImportZfsPool(nlohmann::json& doc, const std::string& name, const std::string& type,
                   const std::vector<std::string>& keys);
// A member's state by hand ("DEGRADED", "FAULTED", "REMOVED", ...); empty:
// it follows its disk again.
void SetZfsMemberState(nlohmann::json& doc, const std::string& pool, const std::string& key, const std::string& state);
// A resilver ("RESILVER") or a scrub ("SCRUB") of the whole pool, from `now`
// for `duration` of the sandbox clock.
void StartZfsScan(nlohmann::json& doc, const std::string& pool, const std::string& function,
                  std::chrono::system_clock::time_point now, std::chrono::milliseconds duration);
// A raidz expansion of data vdev `vdev`, from `now` for `duration`.
void StartZfsExpansion(nlohmann::json& doc, const std::string& pool, const std::string& vdev,
                       std::chrono::system_clock::time_point now, std::chrono::milliseconds duration);
// The hot spare `spare_key` (added to the pool's spares when it is not one)
// stepping in for member `member_key`, as the pool does when a disk fails.
void StepInZfsSpare(nlohmann::json& doc, const std::string& pool, const std::string& member_key,
                    const std::string& spare_key);

// Serialises the tool runs that read and change the model.
class ZfsPoolsLock : public FileLock {
 public:
  explicit ZfsPoolsLock(const std::string& state_dir) : FileLock(state_dir + "/zfs_pools.lock") {}
};

// The model in the state folder (an empty one when there is none), and
// saving it atomically. Hold a ZfsPoolsLock around load, run and save.
nlohmann::json LoadZfsPools(const std::string& state_dir);
void SaveZfsPools(const std::string& state_dir, const nlohmann::json& doc);

}  // namespace sundrel::platform::control
