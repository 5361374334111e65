#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/control/disks.h"

// The LVM/Btrfs spaces of the stand-in firmware, over the disk model: md
// raid groups over the disks of the bays, one volume group and one volume
// per space, the volume's file system (its uuid is the pool id) mounted at
// "/volume/<uuid>", an SSD cache over the cache slots (mode, policy, dirty
// size), global hot spares and scrubs. Slow processes (initial sync, growth,
// repair, scrubs, cache creation, dirty-block draining) run on the clock
// given to each call, so advancing the sandbox clock finishes them.
//
//   LvmSpaceModel model(doc);                       // the model's JSON document
//   LvmAnswer a = model.Run({"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"},
//                           true, now, disks, cache_slots);
//   // a.out: "raid-node: md1\nraid-uuid: ...\nvg-node: vg1\nvolume-node: vg1-volume_1\nvolume-uuid: ...\n"
//   nlohmann::json spaces = model.Spaces(now, disks, cache_slots);  // firmware v2 Space records
//
// platformd keeps the document at "/storage/lvm" of its model; tests may read
// and change it there:
//   {"settings": {"sync_ms", "expand_ms", "repair_ms", "scrub_ms", "cache_ms",
//                 "drain_kb_per_s", "process_kb_per_s", "bays", "fs": "folder"|"btrfs",
//                 "fail_after": {verb ("deploy", "space clean"): exit status}},
//    "spaces": [{"vg", "vg_uuid", "volume", "uuid", "mount_point", "mounted",
//                "used_bytes", "state" (optional override, "SPACE_STATE_..."),
//                "raids": [raid],
//                "cache": {"raid": raid, "mode", "configured_mode" ("writeback"
//                          or "writethrough"), "policy" ("smq" or "cleaner"),
//                          "created_ms", "removing", "dirty_kb",
//                          "cleaner_since_ms", "used_kb"}}],
//    "spares": [slot], "foreign": [serial], "wiped": [serial],
//    "scrub_stats": {device: {"discovered_mismatch_bytes",
//                             "uncorrectable_mismatch_bytes"}},
//    "lost_dirty_kb": n}
//   raid: {"device" ("md1"), "uuid", "level" ("raid1"), "members": [{"slot",
//          "serial", "device"}], "action": {"kind" ("sync", "expand",
//          "repair"), "start_ms", "duration_ms"}, "scrub": {"state"
//          ("running", "paused"), "done_ms", "since_ms", "duration_ms"}}
// A member counts while its slot holds the disk (by serial) that joined and
// that disk was not wiped; a broken disk counts as missing. Defaults: every
// process takes 60 s of sandbox time but cache creation (5 s); a write-back
// cache drains 1 GiB of dirty data per second under the "cleaner" policy.
// A space's IO statistics count the reads and writes of its groups'
// processes (10 MiB per second each while one runs, totals in KB).
//
// A cache whose dirty data is dropped by "remove-cache" adds it to
// "lost_dirty_kb": tests assert it stays 0. A verb in "fail_after" does its
// work and prints its lines, then exits with that status (a tool that fails
// part-way); a tool behaviour set for the verb instead replaces the work.
namespace sundrel::platform::control {

// A mount point the caller creates and mounts (or unmounts and removes)
// after the model's change.
struct LvmMountAction {
  bool mount = true;
  std::string uuid;
  std::string mount_point;  // "/volume/<uuid>"
};

struct LvmAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool changed = false;  // the document must be saved
  std::vector<LvmMountAction> mounts;
};

// True for the runs this model answers: the LVM/Btrfs verbs of "zstackctl"
// and "zstorage" "disk" "clean", "cache_disk" "clean", "space" "clean".
bool IsLvmToolRun(const std::vector<std::string>& argv);

class LvmSpaceModel {
 public:
  using Disks = std::map<std::string, Disk>;

  // A null or empty document is a model without spaces.
  explicit LvmSpaceModel(const nlohmann::json& doc);
  ~LvmSpaceModel();
  LvmSpaceModel(const LvmSpaceModel&) = delete;
  LvmSpaceModel& operator=(const LvmSpaceModel&) = delete;

  const nlohmann::json& Doc() const;

  // One run of "zstackctl" or "zstorage" (argv[0]) as root or not. `disks`
  // are the bays and expansion slots by slot ID, `cache_slots` the cache
  // slots. Values from the command line are checked against the model; none
  // of them becomes a path but through the model's own uuids.
  LvmAnswer Run(const std::vector<std::string>& argv, bool as_root, std::chrono::system_clock::time_point now,
                const Disks& disks, const Disks& cache_slots);

  // The firmware's storage v2 records at `now`, in the Protocol Buffers JSON
  // mapping with the schema's field names: every Space, and the SlotDisk
  // list of the bays (numbered slots; empty ones up to "settings.bays") or
  // of the cache slots.
  nlohmann::json Spaces(std::chrono::system_clock::time_point now, const Disks& disks, const Disks& cache_slots) const;
  nlohmann::json Slots(std::chrono::system_clock::time_point now, const Disks& disks, const Disks& cache_slots,
                       bool cache) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sundrel::platform::control
