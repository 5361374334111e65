#pragma once

// The ZFS backend's pool sub-tasks: the steps of the "createPool",
// "updatePool" and "deletePool" tasks that start the firmware's pool, disk
// and stack tools, read the pool tool's status for the identifiers it
// assigned, and report what happened as internal events on the storage bus
// and as a result record for the task engine.
//
//   auto create = std::make_shared<SubTaskZFSCreatePool>(deps);
//   create->tmp_pool_id = create->pool_name = NewZFSPoolID();
//   create->raid_level = "raidz1";
//   create->disk_locations = locations;
//   create->metadata = {{"targetNumber", 1}, {"diskType", std::string("HDD")}};
//   Task task{"createPool", {create}, {}};
//
// Every sub-task bounds its whole run by the storage operation timeout
// (OperationTimeout(), "operationTimeout" of the "storage" section), keeps
// no state, takes no lock and changes no cache. A failure ends Execute with
// the result status "failed" and an error; a tool's failure is also
// reported through `send_error` under the category "storage". Status reads
// decode standard output only; standard error goes into error texts.

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/model.h"
#include "internal/storage/service.h"
#include "internal/storage/task.h"

namespace sundrel::storage {


// What every ZFS sub-task is handed by the service that builds it.
struct ZfsSubTaskDeps {
  StorageErrorSender send_error;  // may be empty: nothing is reported
};

// Result records.
struct SubTaskZFSCreatePoolResult {
  int raid_group_number = 0;
  std::string pool_name;
  std::string pool_id;
  std::vector<std::string> vdev_ids;
  SubTaskStatus status;
};
struct SubTaskZFSAddVdevResult {
  int vdev_number = 0;
  std::string vdev_id;
  SubTaskStatus status;
};
struct SubTaskZFSAddSpecialVdevResult {
  int vdev_number = 0;
  std::string vdev_id;
  SubTaskStatus status;
};
struct SubTaskZFSDedupTableQuotaResult {
  SubTaskStatus status;
};
struct SubTaskZFSExpandVdevResult {
  std::string group_type;  // "data" or "metadata"
  int vdev_number = 0;
  SubTaskStatus status;
};
struct SubTaskZFSDeletePoolResult {
  SubTaskStatus status;
};
// A member replaced by a new disk; the expansion variant is its own type so
// that the outcome events can tell the two apart.
struct SubTaskZFSReplaceDiskResult {
  std::string pool_id;
  int vdev_number = 0;
  std::string group_type;
  DiskLocation old_disk_location;
  DiskLocation new_disk_location;
  SubTaskStatus status;
};
struct SubTaskZFSExpandReplaceDiskResult : SubTaskZFSReplaceDiskResult {};
struct SubTaskZFSAssignHotSpareResult {
  SubTaskStatus status;
};
struct SubTaskZFSRemoveHotSpareResult {
  SubTaskStatus status;
};
struct SubTaskZFSCreateCacheResult {
  std::vector<std::string> pool_ids;
  std::vector<std::string> slot_ids;
  SubTaskStatus status;
};
struct SubTaskZFSUpdateCacheResult {
  std::vector<std::string> pool_ids;
  std::vector<std::string> slot_ids;
  SubTaskStatus status;
};
struct SubTaskZFSReassignCacheResult {
  std::vector<std::string> pool_ids;
  std::vector<std::string> slot_ids;
  SubTaskStatus status;
};
struct SubTaskZFSRemoveCacheResult {
  std::vector<std::string> pool_ids;
  CacheMode cache_old_mode;
  CacheStatus cache_old_status;
  SubTaskStatus status;
};
struct SubTaskZFSScrubStartResult {
  SubTaskStatus status;
};
struct SubTaskZFSScrubPauseResult {
  SubTaskStatus status;
};
struct SubTaskZFSScrubResumeResult {
  SubTaskStatus status;
};
struct SubTaskZFSScrubStopResult {
  SubTaskStatus status;
};

inline constexpr std::string_view kZFSGroupTypeData = "data";
inline constexpr std::string_view kZFSGroupTypeMetadata = "metadata";

// The frame every ZFS sub-task shares: its name, metadata and collaborators.
class ZfsSubTask : public SubTask {
 public:
  explicit ZfsSubTask(ZfsSubTaskDeps deps, SubTaskName name) : name(std::move(name)), deps_(std::move(deps)) {}
  SubTaskName Name() const override { return name; }
  const Metadata& GetMetadata() const override { return metadata; }

  SubTaskName name;
  Metadata metadata;

 protected:
  void Report(std::string_view text) const;
  // Prepares the disks for ZFS and returns their device keys; a failure is
  // reported and passed on unchanged.
  std::vector<std::string> InitializeDisks(const vask::ctx::Context& ctx,
                                           const std::vector<DiskLocation>& locations) const;
  // Metadata read by key and type; another type counts as absent (0, "").
  int MetaInt(std::string_view key) const;
  std::string MetaString(std::string_view key) const;

  ZfsSubTaskDeps deps_;
};

// Creates the pool from its first raid group and mounts it.
class SubTaskZFSCreatePool : public ZfsSubTask {
 public:
  explicit SubTaskZFSCreatePool(ZfsSubTaskDeps deps) : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSCreatePool)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string tmp_pool_id;
  int pool_number = 0;
  std::string pool_name;
  RaidLevel raid_level;
  std::vector<DiskLocation> disk_locations;
  bool is_force = false;
};

// Adds a raid group (data vdev). The new vdev is the one whose GUID the pool
// did not have before the command; when that cannot be told, the last in
// natural name order.
class SubTaskZFSAddVdev : public ZfsSubTask {
 public:
  explicit SubTaskZFSAddVdev(ZfsSubTaskDeps deps) : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSAddVdev)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  RaidLevel raid_level;
  std::vector<DiskLocation> disk_locations;
};

// Adds the metadata group (a mirrored special vdev). An empty pool name is
// taken from a preceding create sub-task's result.
class SubTaskZFSAddSpecialVdev : public ZfsSubTask {
 public:
  explicit SubTaskZFSAddSpecialVdev(ZfsSubTaskDeps deps)
      : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSAddSpecialVdev)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  std::vector<DiskLocation> disk_locations;
};

class SubTaskZFSDedupTableQuota : public ZfsSubTask {
 public:
  explicit SubTaskZFSDedupTableQuota(ZfsSubTaskDeps deps)
      : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSDedupTableQuota)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  std::string quota;
};

// Grows a raid group or the metadata group by one disk.
class SubTaskZFSExpandVdev : public ZfsSubTask {
 public:
  explicit SubTaskZFSExpandVdev(ZfsSubTaskDeps deps) : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSExpandVdev)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  std::string group_type;  // kZFSGroupTypeData or kZFSGroupTypeMetadata
  std::string vdev_name;
  DiskLocation disk_location;
};

// Unmounts (a failure only reported), deletes the pool, then cleans its
// disks, one disk-tool call per enclosure, and the listed cache devices.
class SubTaskZFSDeletePool : public ZfsSubTask {
 public:
  explicit SubTaskZFSDeletePool(ZfsSubTaskDeps deps) : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSDeletePool)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  std::vector<DiskLocation> disk_locations;
  std::vector<std::string> cache_slots_to_cleanup;
  bool skip_delete_by_cli = false;
  bool skip_space_cleanup = false;
};

// Puts a new disk in a member's place; the pool rebuilds onto it in the
// background. The expansion variant differs only in its name and result
// type, so that a group's expansion tells its replace steps apart.
class SubTaskZFSReplaceDisk : public ZfsSubTask {
 public:
  explicit SubTaskZFSReplaceDisk(ZfsSubTaskDeps deps, std::string_view name = kSubTaskZFSReplaceDisk)
      : ZfsSubTask(std::move(deps), std::string(name)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  DiskLocation old_disk_location;
  DiskLocation new_disk_location;

 protected:
  std::pair<SubTaskZFSReplaceDiskResult, std::optional<vask::errors::Error>> Replace(const vask::ctx::Context& ctx,
                                                                                     EventBus& bus) const;
};

class SubTaskZFSExpandReplaceDisk : public SubTaskZFSReplaceDisk {
 public:
  explicit SubTaskZFSExpandReplaceDisk(ZfsSubTaskDeps deps)
      : SubTaskZFSReplaceDisk(std::move(deps), kSubTaskZFSExpandReplaceDisk) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
};

// Adds a disk as a spare of one pool, or takes it away again.
class SubTaskZFSAssignHotSpare : public ZfsSubTask {
 public:
  explicit SubTaskZFSAssignHotSpare(ZfsSubTaskDeps deps)
      : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSAssignHotSpare)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  DiskLocation disk_location;
};
class SubTaskZFSRemoveHotSpare : public ZfsSubTask {
 public:
  explicit SubTaskZFSRemoveHotSpare(ZfsSubTaskDeps deps)
      : ZfsSubTask(std::move(deps), std::string(kSubTaskZFSRemoveHotSpare)) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  std::string pool_name;
  DiskLocation disk_location;
};

// One scrub step of a pool: start, pause, resume (a paused scrub goes on)
// or stop; on success the matching internal event is published.
enum class ZfsScrubAction { kStart, kPause, kResume, kStop };
class SubTaskZFSScrub : public ZfsSubTask {
 public:
  SubTaskZFSScrub(ZfsSubTaskDeps deps, ZfsScrubAction action, std::string pool_id);
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;

  ZfsScrubAction action;
  std::string pool_id;
};

// The slot IDs of locations, in order.
std::vector<std::string> SlotIDsOf(const std::vector<DiskLocation>& locations);

}  // namespace sundrel::storage
