#pragma once

// The LVM/Btrfs backend's sub-tasks: each one step of a storage task that
// runs the firmware's stack tool (zstackctl) or disk tool (zstorage) through
// sudo, reads the output lines the tool reports its names in, and tells the
// backend's callbacks what happened through internal events.
//
//   auto create = std::make_shared<SubTaskCreatePool>();
//   create->tmp_pool_id = tmp->id;
//   create->pool_number = tmp->number;
//   create->raid_level = "raid1";
//   create->disks = "1,2";
//   create->metadata = {{"targetNumber", 1}};
//   create->send_error = sender;
//   Task task{"createPool", {create}, {}};
//
// Every run is bounded by the storage operation timeout (OperationTimeout())
// taken from the context the engine hands in. Execute never throws for a
// tool's failure: it returns its result record with Status "failed" and the
// error; a tool failure is also reported through `send_error` under the
// category "storage" (the scrub steps report nothing there). The events of
// the create, add-group, add-cache and dirty-block steps go out on every way
// out, so the callbacks also learn of a failure.

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/model.h"
#include "internal/storage/service.h"
#include "internal/storage/task.h"

namespace sundrel::storage {


// Output lines the stack tool reports what it created in. The blank after
// the colon belongs to each prefix.
inline constexpr std::string_view kLineRaidNode = "raid-node: ";
inline constexpr std::string_view kLineRaidUUID = "raid-uuid: ";
inline constexpr std::string_view kLineVGNode = "vg-node: ";
inline constexpr std::string_view kLineVolumeNode = "volume-node: ";
inline constexpr std::string_view kLineVolumeUUID = "volume-uuid: ";
inline constexpr std::string_view kLineCacheCreationInitiated = "Cache creation initiated";
inline constexpr std::string_view kLineCacheDiskInitNode = "cache-disk-init-node:";
// A longer output line ends the reading; what came before stands.
inline constexpr std::size_t kMaxToolLine = 64u << 10;

// Result records.
struct SubTaskCreatePoolResult {
  int raid_group_number = 0;
  std::string pool_name;
  std::string pool_id;
  SubTaskStatus status;
};
struct SubTaskAddRaidGroupResult {
  int raid_group_number = 0;
  std::string pool_name;
  std::string pool_id;
  std::string raid_group_device;
  std::string raid_group_id;
  SubTaskStatus status;
};
struct SubTaskUpdateRaidLevelResult {
  int raid_group_number = 0;
  SubTaskStatus status;
};
struct SubTaskExpandRaidGroupResult {
  int raid_group_number = 0;
  SubTaskStatus status;
};
struct SubTaskDeletePoolResult {
  SubTaskStatus status;
};
struct SubTaskAssignHotSpareResult {
  SubTaskStatus status;
};
struct SubTaskRemoveHotSpareResult {
  SubTaskStatus status;
};
struct SubTaskEraseDiskResult {
  SubTaskStatus status;
};
struct SubTaskCreateCacheResult {
  std::string pool_id;
  CacheMode mode;
  std::vector<std::string> slot_ids;
  SubTaskStatus status;
};
struct SubTaskRepairCacheResult {
  std::string pool_id;
  SubTaskStatus status;
};
struct SubTaskRemoveCacheResult {
  std::string pool_id;
  SubTaskStatus status;
};
struct SubTaskClearCacheDirtyBlockResult {
  std::string pool_id;
  SubTaskStatus status;
};
struct SubTaskScrubStartResult {
  SubTaskStatus status;
};
struct SubTaskScrubPauseResult {
  SubTaskStatus status;
};
struct SubTaskScrubResumeResult {
  SubTaskStatus status;
};
struct SubTaskScrubStopResult {
  SubTaskStatus status;
};

// "targetNumber" of a metadata map; 0 when missing or not an integer.
int TargetNumberOf(const Metadata& metadata);

// The frame of the named sub-tasks: name, metadata and the error reporter.
class LvmSubTask : public SubTask {
 public:
  explicit LvmSubTask(std::string_view name) : name(name) {}
  SubTaskName Name() const override { return name; }
  const Metadata& GetMetadata() const override { return metadata; }

  SubTaskName name;
  Metadata metadata;
  StorageErrorSender send_error;  // may be empty: nothing is reported

  // Hands `text` to `send_error` under "storage".
  void Report(std::string_view text) const;
};

class SubTaskCreatePool : public LvmSubTask {
 public:
  SubTaskCreatePool() : LvmSubTask(kSubTaskCreatePool) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string tmp_pool_id;
  int pool_number = 0;
  RaidLevel raid_level;
  std::string disks;  // slot IDs joined with ","
};

// A further raid group. Without `pool_id` the pool's names come from the
// previous step's result (a create or add-group result).
class SubTaskAddRaidGroup : public LvmSubTask {
 public:
  SubTaskAddRaidGroup() : LvmSubTask(kSubTaskAddRaidGroup) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string pool_id;
  std::string pool_name;
  RaidLevel raid_level;
  std::string disks;
};

class SubTaskUpdateRaidLevel : public LvmSubTask {
 public:
  SubTaskUpdateRaidLevel() : LvmSubTask(kSubTaskUpdateRaidLevel) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string pool_id;
  RaidLevel raid_level;
  std::string raid_group_device;
};

class SubTaskExpandRaidGroup : public LvmSubTask {
 public:
  SubTaskExpandRaidGroup() : LvmSubTask(kSubTaskExpandRaidGroup) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string raid_group_device;
  std::string disks;
};

class SubTaskDeletePool : public LvmSubTask {
 public:
  SubTaskDeletePool() : LvmSubTask(kSubTaskDeletePool) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  int pool_number = 0;
  std::string pool_id;
  std::string pool_device;
  bool skip_space_cleanup = false;
};

class SubTaskAssignHotSpare : public LvmSubTask {
 public:
  SubTaskAssignHotSpare() : LvmSubTask(kSubTaskAssignHotSpare) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string slot_id;
};

class SubTaskRemoveHotSpare : public LvmSubTask {
 public:
  SubTaskRemoveHotSpare() : LvmSubTask(kSubTaskRemoveHotSpare) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string slot_id;
};

class SubTaskEraseDisk : public LvmSubTask {
 public:
  SubTaskEraseDisk() : LvmSubTask(kSubTaskEraseDisk) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string slot_id;
};

class SubTaskCreateCache : public LvmSubTask {
 public:
  SubTaskCreateCache() : LvmSubTask(kSubTaskCreateCache) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string pool_id;
  std::string volume;
  CacheMode mode;
};

class SubTaskRepairCache : public LvmSubTask {
 public:
  SubTaskRepairCache() : LvmSubTask(kSubTaskRepairCache) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string pool_id;
  std::string slot_id;
};

class SubTaskRemoveCache : public LvmSubTask {
 public:
  SubTaskRemoveCache() : LvmSubTask(kSubTaskRemoveCache) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string pool_id;
  std::string volume;
  bool formatting = false;
};

// Switches the cache to write its dirty blocks back, then waits with
// `dirty_size_watcher` until they have drained (or the watcher gives up).
class SubTaskClearCacheDirtyBlock : public LvmSubTask {
 public:
  SubTaskClearCacheDirtyBlock() : LvmSubTask(kSubTaskClearCacheDirtyBlock) {}
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string pool_id;
  std::string volume;
  std::function<void()> dirty_size_watcher;  // throws when the flush cannot finish
};

// The scrub steps: one stack-tool verb per device, in order, stopping at
// the first failure. Their names are fixed and they carry no metadata.
class SubTaskScrub : public SubTask {
 public:
  const Metadata& GetMetadata() const override;
  std::vector<std::string> devices;

 protected:
  // Runs the verb over the devices; the error of the first failure.
  std::optional<vask::errors::Error> RunAll(const vask::ctx::Context& ctx, std::string_view verb) const;
};

class SubTaskScrubStart : public SubTaskScrub {
 public:
  SubTaskName Name() const override { return std::string(kSubTaskScrubStart); }
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
};
class SubTaskScrubPause : public SubTaskScrub {
 public:
  SubTaskName Name() const override { return std::string(kSubTaskScrubPause); }
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
};
class SubTaskScrubResume : public SubTaskScrub {
 public:
  SubTaskName Name() const override { return std::string(kSubTaskScrubResume); }
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
  std::string pool_id;
};
class SubTaskScrubStop : public SubTaskScrub {
 public:
  SubTaskName Name() const override { return std::string(kSubTaskScrubStop); }
  SubTaskOutcome Execute(const vask::ctx::Context& ctx, const std::any& input, EventBus& bus) override;
};

}  // namespace sundrel::storage
