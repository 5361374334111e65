/*
 * Carries out the steps of ZFS storage operations by running the firmware's command-line tools and
 * telling the rest of the service about them over the event bus. An Execute method derives one
 * deadline for its commands, runs them in order and turns a failure into a result marked failed
 * together with the error. Creating a pool, adding a vdev and replacing a disk publish their
 * completion event from a destructor, so it goes out on early returns too, and the failure helpers
 * set the status it carries. Creating a pool or adding a vdev also reads the pool status
 * afterwards to learn the new GUIDs.
 */
#include "internal/storage/zfs_subtask.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/storage/service.h"
#include "internal/storage/zfs_groups.h"
#include "internal/storage/zfs_pool_status.h"
#include "internal/storage/zfs_tools.h"
#include "internal/storage/zfs_util.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {

using vask::ctx::Context;
using vask::errors::Error;

namespace {

const SubTaskStatus kSuccessful(kSubTaskStatusSuccessful);
const SubTaskStatus kFailed(kSubTaskStatusFailed);

// A step calls this once and hands the same context to its commands, so the timeout is a budget
// for the whole step and not for each command.
Context WithOperationDeadline(const Context& ctx) {
  return ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(OperationTimeout()));
}

// "<head>: <cause><tail>", keeping the cause's kind and code so that callers
// can still tell it.
Error Wrap(const std::exception& cause, std::string_view head, std::string_view tail = {}) {
  // A plain standard exception has no kind or code and becomes an internal error with an empty
  // code. As an example, head "mount failed", cause "exit 1" and tail ", output: busy" give "mount
  // failed: exit 1, output: busy".
  const auto* e = dynamic_cast<const Error*>(&cause);
  return Error(e ? e->kind() : vask::errors::Kind::kInternal, fmt::format("{}: {}{}", head, cause.what(), tail),
               e ? e->code() : std::string());
}

// Runs `publish` on every way out of the scope.
class OnReturn {
 public:
  explicit OnReturn(std::function<void()> publish) : publish_(std::move(publish)) {}
  ~OnReturn() {
    // An exception that leaves a destructor ends the program, so a failing publish is dropped
    // here.
    try {
      publish_();
    } catch (...) {
    }
  }
  // A copy would publish the event a second time.
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;

 private:
  std::function<void()> publish_;
};

// The error itself when it is one; anything else as an internal error.
Error AsError(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return *error;
  return vask::errors::Internal(e.what());
}

// "internal.raidgroup.adding" or "internal.metadatagroup.adding".
template <typename Event>
void PublishAdding(EventBus& bus, std::string_view name, const std::string& pool, std::vector<std::string> slot_ids) {
  Event adding;
  adding.pool_id = pool;
  adding.slot_ids = std::move(slot_ids);
  adding.timestamp = std::chrono::system_clock::now();
  bus.Publish(name, adding);
}

// A failed sub-task: its result marked "failed", with the error.
template <typename Result>
SubTaskOutcome Failed(Result& result, Error error) {
  // Changes the caller's own result and not a copy, because VdevAddedOnReturn looks at that
  // object's status when the scope ends.
  result.status = kFailed;
  return SubTaskOutcome{result, std::move(error)};
}

// The completion event of a vdev addition, published on every way out of
// Execute with "failed" unless the sub-task's result is "successful".
template <typename Event>
class VdevAddedOnReturn {
 public:
  // Keeps references to the bus and to the result's status and a view of the name. The result must
  // therefore be declared before this object, so that it is still alive when the destructor reads
  // it.
  VdevAddedOnReturn(EventBus& bus, std::string_view name, const std::vector<DiskLocation>& locations,
                    const SubTaskStatus& result_status)
      : bus_(bus), name_(name), result_status_(result_status) {
    event.slot_ids = SlotIDsOf(locations);
    event.status = std::string(kOperationStatusSuccessful);
    event.timestamp = std::chrono::system_clock::now();
  }
  ~VdevAddedOnReturn() {
    // The event starts out as successful and is lowered only here. Reading the status this late
    // picks up whatever Failed has set on the way out.
    if (result_status_ != kSuccessful) event.status = std::string(kOperationStatusFailed);
    try {
      bus_.Publish(name_, event);
    } catch (...) {
    }
  }
  VdevAddedOnReturn(const VdevAddedOnReturn&) = delete;
  VdevAddedOnReturn& operator=(const VdevAddedOnReturn&) = delete;

  // Public so that Execute can add the pool and vdev ids once it knows them. It does so just
  // before its successful return, so a failed event carries the slot ids but no vdev id.
  Event event;

 private:
  EventBus& bus_;
  std::string_view name_;
  const SubTaskStatus& result_status_;
};

// One run with standard output and error together; the error, if any.
struct Run {
  CommandResult result;
  bool Ok() const { return result.Ok(); }
  // To be called only when Ok() is false, as the optional error is read without a check.
  const Error& Cause() const { return *result.error; }
  const std::string& Output() const { return result.output; }
};
Run Combined(const Command& command) { return Run{command.CombinedOutput()}; }

// The status document, decoded from standard output alone: a warning on
// standard error (one from sudo is enough) must not spoil it.
ZstgcorePoolStatus ReadStatus(const Context& ctx, std::string_view command_failed, std::string_view parse_failed) {
  CommandResult r = firmware::ZFSPoolStatusRead(ctx).Output();
  // The output part is added only when standard error holds text. The tail is a temporary string
  // passed as a view; it lives until Wrap has built its message.
  if (!r.Ok()) throw Wrap(*r.error, command_failed, r.stderr_text.empty() ? "" : ", output: " + r.stderr_text);
  // Parsing has its own handler so that a document that cannot be read gets a different message
  // from a command that failed.
  try {
    return ParseZstgcorePoolStatus(r.output);
  } catch (const std::exception& e) {
    throw Wrap(e, parse_failed);
  }
}

// Meant for messages only: arguments are not quoted, so one that contains a space reads as two.
std::string JoinArgv(const std::vector<std::string>& argv) { return vask::strings::Join(argv, " "); }

}  // namespace

// Keeps the order of the locations, and keeps duplicates.
std::vector<std::string> SlotIDsOf(const std::vector<DiskLocation>& locations) {
  std::vector<std::string> ids;
  ids.reserve(locations.size());
  for (const auto& l : locations) ids.push_back(l.slot_id);
  return ids;
}

void ZfsSubTask::Report(std::string_view text) const {
  // The reporter is optional; without one the text is dropped and the step goes on as before.
  if (deps_.send_error) deps_.send_error(kStorageErrorCategory, text);
}

std::vector<std::string> ZfsSubTask::InitializeDisks(const Context& ctx,
                                                     const std::vector<DiskLocation>& locations) const {
  // Reports the failure and rethrows the same exception, so the caller's outer handler turns it
  // into the outcome with its type intact. Pool creation calls the underlying function directly,
  // since it wraps the error and sets an event status of its own.
  try {
    return InitializeDisksAndGetPartitions(ctx, locations);
  } catch (const std::exception& e) {
    Report(fmt::format("initialize disks and get partitions failed: {}", e.what()));
    throw;
  }
}

// A missing key and a value of another type both give 0, so callers cannot tell them from a stored
// 0. The type must be exactly int; a stored long or unsigned value reads as 0 too.
int ZfsSubTask::MetaInt(std::string_view key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return 0;
  const int* v = std::any_cast<int>(&it->second);
  return v ? *v : 0;
}

// The value must have been stored as a std::string. A bare literal put into a std::any is held as
// a const char* and reads as empty here.
std::string ZfsSubTask::MetaString(std::string_view key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return "";
  const std::string* v = std::any_cast<std::string>(&it->second);
  return v ? *v : "";
}

// ---------------------------------------------------------------------------

SubTaskOutcome SubTaskZFSCreatePool::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  // Both values are optional metadata. A missing target number becomes 0, and a missing disk type
  // is empty and so takes the quota for disks that are not SSDs.
  const int target = MetaInt(kSubTaskMetaTargetNumber);
  const std::string disk_type = MetaString(kSubTaskMetaDiskType);
  SubTaskZFSCreatePoolResult result{target, pool_name, tmp_pool_id, {}, kSuccessful};
  const Context run = WithOperationDeadline(ctx);

  ZfsPoolAddedInternalEvent added;
  added.pool_number = pool_number;
  added.tmp_pool_id = tmp_pool_id;
  added.pool_name = pool_name;
  added.slot_ids = SlotIDsOf(disk_locations);
  added.status = std::string(kOperationStatusSuccessful);
  added.timestamp = std::chrono::system_clock::now();
  // Captures the event by reference, so it publishes the content as it stands at the end of the
  // scope. It must stay declared after the event, so that it runs before the event is destroyed.
  OnReturn publish([&] { bus.Publish(kEventInternalZfsPoolAdded, added); });
  // Result and event carry separate statuses. The result is failed on each of these paths, while
  // the event tells how far the pool got: failed before the create command starts, partially
  // successful from a failing create up to reading the status back, and successful when only the
  // mount fails.
  auto fail = [&](std::string_view event_status, Error error) {
    result.status = kFailed;
    added.status = std::string(event_status);
    return SubTaskOutcome{result, std::move(error)};
  };

  // Announced under the temporary id, before any disk is touched.
  PoolStatusChangedEvent initializing;
  initializing.pool_id = tmp_pool_id;
  initializing.status = std::string(kDiskOperationStatusInitializing);
  bus.Publish(kEventPoolStatusChanged, initializing);

  std::vector<std::string> keys;
  try {
    keys = InitializeDisksAndGetPartitions(run, disk_locations);
  } catch (const std::exception& e) {
    Report(fmt::format("initialize disks and get partitions failed: {}", e.what()));
    return fail(kOperationStatusFailed, Wrap(e, "initialize disks and get partitions failed"));
  }

  std::string spec;
  try {
    spec = GetVdevSpecFromRaidLevel(raid_level, keys);
  } catch (const std::exception& e) {
    return fail(kOperationStatusFailed, Wrap(e, "get vdev spec failed"));
  }

  // SSD pools get 1T; every other disk type, an empty one included, gets 4G.
  const std::string quota = disk_type == kDiskTypeSSD ? "1T" : "4G";
  CommandResult created;
  // An exception at this point is treated like a command that did not start, so the event says
  // failed.
  try {
    created = firmware::ZFSPoolCreate(run, pool_name, is_force, quota, spec).Output();
  } catch (const std::exception& e) {
    return fail(kOperationStatusFailed, Error(vask::errors::KindOf(e), fmt::format("start command failed: {}", e.what())));
  }
  if (!created.started) {
    return fail(kOperationStatusFailed,
                Error(created.error->kind(), fmt::format("start command failed: {}", created.error->what())));
  }
  // The command did run, so parts of the pool may exist in spite of the error. The event changes
  // from failed to partially successful here.
  if (!created.Ok()) {
    Report(fmt::format("create pool err: {}, stdout: {}, stderr: {}", created.error->what(), created.output,
                       created.stderr_text));
    return fail(kOperationStatusPartiallySuccessful,
                Wrap(*created.error, "wait command failed",
                     fmt::format(", stdout: {}, stderr: {}", created.output, created.stderr_text)));
  }

  ZstgcorePoolStatus status;
  try {
    status = ReadStatus(run, "get pool status failed", "parse pool status failed");
  } catch (const std::exception& e) {
    Report(e.what());
    return fail(kOperationStatusPartiallySuccessful, AsError(e));
  }
  auto pool = status.find(pool_name);
  if (pool == status.end()) {
    std::string text = fmt::format("pool {} not found in status output", pool_name);
    Report(text);
    return fail(kOperationStatusPartiallySuccessful, vask::errors::Internal(text));
  }
  // The temporary id also serves as the pool id. It is set before the root vdev is looked up, so a
  // failure there still carries it in both the event and the result.
  added.pool_id = tmp_pool_id;
  result.pool_id = tmp_pool_id;
  const ZstgcoreVdev* root = pool->second.RootVdev(pool_name);
  if (root == nullptr) {
    std::string text = fmt::format("root vdev {} not found", pool_name);
    Report(text);
    return fail(kOperationStatusPartiallySuccessful, vask::errors::Internal(text));
  }
  // The vdev ids are the GUIDs of the root's direct children written as decimal text; deeper
  // members such as the disks of a raidz group are not listed.
  for (const auto& [name, child] : root->vdevs) result.vdev_ids.push_back(std::to_string(child.guid));

  ZfsPoolInitializedInternalEvent initialized;
  initialized.pool_number = pool_number;
  initialized.tmp_pool_id = tmp_pool_id;
  initialized.pool_name = pool_name;
  initialized.vdev_ids = result.vdev_ids;
  initialized.timestamp = std::chrono::system_clock::now();
  // Goes out before the mount, and before the pool-added event, which waits for the end of this
  // scope.
  bus.Publish(kEventInternalPoolInitialized, initialized);

  // The pool exists from here on, mounted or not: the event stays successful.
  Run mounted = Combined(firmware::ZFSPoolMount(run, pool_name));
  if (!mounted.Ok()) {
    Report(fmt::format("zstgcore pool mount failed: {}, output: {}", mounted.Cause().what(), mounted.Output()));
    return fail(kOperationStatusSuccessful,
                Wrap(mounted.Cause(), "zstgcore pool mount failed", ", output: " + mounted.Output()));
  }
  return {result, std::nullopt};
}

// ---------------------------------------------------------------------------

namespace {

// The GUIDs of the top-level vdevs of a pool, as the status shows them.
std::set<std::uint64_t> TopLevelGUIDs(const ZstgcorePoolStatus& status, const std::string& pool_name) {
  // A pool or root vdev that is not in the status gives an empty set, the same as a pool without
  // vdevs. The caller then takes each vdev it finds as new.
  std::set<std::uint64_t> guids;
  auto pool = status.find(pool_name);
  if (pool == status.end()) return guids;
  if (const ZstgcoreVdev* root = pool->second.RootVdev(pool_name)) {
    for (const auto& [name, child] : root->vdevs) guids.insert(child.guid);
  }
  return guids;
}

}  // namespace

SubTaskOutcome SubTaskZFSAddVdev::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  SubTaskZFSAddVdevResult result{MetaInt(kSubTaskMetaTargetNumber), "", kSuccessful};
  VdevAddedOnReturn<VdevAddedInternalEvent> on_return(bus, kEventInternalVdevAdded, disk_locations, result.status);
  auto& added = on_return.event;
  auto fail = [&](Error error) { return Failed(result, std::move(error)); };
  const Context run = WithOperationDeadline(ctx);

  try {
    // Published before the disks are initialized, so listeners know of the new group while the
    // slow work is still ahead.
    PublishAdding<RaidGroupAddingInternalEvent>(bus, kEventInternalRaidGroupAdding, pool_name, added.slot_ids);
    std::vector<std::string> keys = InitializeDisks(run, disk_locations);
    std::string spec;
    try {
      spec = GetVdevSpecFromRaidLevel(raid_level, keys);
    } catch (const std::exception& e) {
      return fail(Wrap(e, "get vdev spec failed"));
    }

    // The vdevs before the command, so that the new one is told by its GUID
    // and not by a name order that breaks from ten vdevs on.
    std::optional<std::set<std::uint64_t>> before;
    try {
      before = TopLevelGUIDs(ReadStatus(run, "zstgcore pool status failed", "parse pool status failed"), pool_name);
    } catch (const std::exception&) {
      // Not knowing the earlier vdevs does not stop the addition. The choice then falls to the
      // last vdev by name.
      before.reset();
    }

    Run expanded = Combined(firmware::ZFSPoolExpand(run, pool_name, spec));
    if (!expanded.Ok()) {
      Report(fmt::format("zstgcore pool add vdev failed: {}, output: {}", expanded.Cause().what(), expanded.Output()));
      return fail(Wrap(expanded.Cause(), "zstgcore pool add vdev failed", ", output: " + expanded.Output()));
    }

    ZstgcorePoolStatus status = ReadStatus(run, "zstgcore pool status failed", "parse pool status failed");
    std::vector<ZstgcoreVdev> kept;
    std::string tool_pool_name;
    if (auto pool = status.find(pool_name); pool != status.end()) {
      tool_pool_name = pool->second.name;
      if (const ZstgcoreVdev* root = pool->second.RootVdev(pool_name)) {
        for (const auto& v : SortVdevsByName(root->vdevs)) {
          // Plain disks at the top level are not candidates for the new group. A pool that holds
          // nothing else ends in "no vdev found" below.
          if (v.vdev_type != kVdevTypeDisk) kept.push_back(v);
        }
      }
    }
    if (kept.empty()) return fail(vask::errors::Internal("no vdev found"));
    // The last vdev in name order is the starting choice and stays so when no new GUID turns up.
    // The pointer remains valid because the list is not changed after this line.
    const ZstgcoreVdev* chosen = &kept.back();
    if (before) {
      for (const auto& v : kept) {
        // Picks the vdev whose GUID was not there before. With 5 and 7 before and 5, 9 and 7 after
        // in name order, 9 is chosen although it is not last. If several are new, the last of them
        // wins.
        if (!before->count(v.guid)) chosen = &v;
      }
    }
    result.vdev_id = std::to_string(chosen->guid);
    added.pool_id = tool_pool_name;
    added.vdev_id = result.vdev_id;
    added.vdev_name = chosen->name;
    return {result, std::nullopt};
  } catch (const std::exception& e) {
    return fail(AsError(e));
  }
}

// ---------------------------------------------------------------------------

SubTaskOutcome SubTaskZFSAddSpecialVdev::Execute(const Context& ctx, const std::any& input, EventBus& bus) {
  SubTaskZFSAddSpecialVdevResult result{MetaInt(kSubTaskMetaTargetNumber), "", kSuccessful};
  VdevAddedOnReturn<SpecialVdevAddedInternalEvent> on_return(bus, kEventInternalSpecialVdevAdded, disk_locations,
                                                              result.status);
  auto& added = on_return.event;
  auto fail = [&](Error error) { return Failed(result, std::move(error)); };

  std::string pool = pool_name;
  if (pool.empty()) {
    // The step's own pool name comes first. Otherwise the name is taken from the input when that
    // is the result of a pool creation; the pointer form of the cast gives null for an input of
    // any other type, so such input is ignored.
    if (const auto* created = std::any_cast<SubTaskZFSCreatePoolResult>(&input)) pool = created->pool_name;
  }
  // The completion event is already armed and goes out as failed, though no adding event was
  // published for it.
  if (pool.empty()) return fail(vask::errors::Invalid("pool name not provided"));

  try {
    const Context run = WithOperationDeadline(ctx);
    PublishAdding<MetadataGroupAddingInternalEvent>(bus, kEventInternalMetadataGroupAdding, pool, added.slot_ids);
    std::vector<std::string> keys = InitializeDisks(run, disk_locations);
    // The special vdev is always a mirror over all given partitions; keys a and b give "mirror:a
    // b".
    const std::string spec = "mirror:" + vask::strings::Join(keys, " ");

    Run special = Combined(firmware::ZFSPoolAddSpecialVdev(run, pool, spec));
    if (!special.Ok()) {
      Report(fmt::format("zstgcore pool add-special-vdev failed: {}, output: {}", special.Cause().what(),
                         special.Output()));
      return fail(Wrap(special.Cause(), "zstgcore pool add-special-vdev failed", ", output: " + special.Output()));
    }

    ZstgcorePoolStatus status = ReadStatus(run, "zstgcore pool status failed", "parse pool status failed");
    auto found = status.find(pool);
    std::size_t count = found == status.end() ? 0 : found->second.special.size();
    // The new vdev is found by being the only special one, with no list from before the command to
    // compare against. A missing pool counts as zero, and a pool that already had a special vdev
    // gives two, so both end in this error.
    if (count != 1) return fail(vask::errors::Internal(fmt::format("expected exactly one special vdev, found {}", count)));
    const ZstgcoreVdev& vdev = found->second.special.begin()->second;
    result.vdev_id = std::to_string(vdev.guid);
    added.pool_id = found->second.name;
    added.vdev_id = result.vdev_id;
    added.vdev_name = vdev.name;
    return {result, std::nullopt};
  } catch (const std::exception& e) {
    return fail(AsError(e));
  }
}

// ---------------------------------------------------------------------------

SubTaskOutcome SubTaskZFSDedupTableQuota::Execute(const Context& ctx, const std::any&, EventBus&) {
  SubTaskZFSDedupTableQuotaResult result{kSuccessful};
  try {
    Run set = Combined(firmware::ZFSPoolSetDedupTableQuota(WithOperationDeadline(ctx), pool_name, quota));
    if (set.Ok()) return {result, std::nullopt};
    Report(fmt::format("zstgcore pool set dedup table quota failed: {}, output: {}", set.Cause().what(), set.Output()));
    // Built by hand and not through Wrap so that the message can name the quota, while the kind
    // and code of the cause are still kept.
    return Failed(result, Error(set.Cause().kind(),
                          fmt::format("zstgcore pool set dedup table quot: {} failed: {}, output: {}", quota,
                                      set.Cause().what(), set.Output()),
                                set.Cause().code()));
  } catch (const std::exception& e) {
    return Failed(result, AsError(e));
  }
}

// ---------------------------------------------------------------------------

SubTaskOutcome SubTaskZFSExpandVdev::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  SubTaskZFSExpandVdevResult result{group_type, MetaInt(kSubTaskMetaTargetNumber), kSuccessful};
  const std::string device_partition = MetaString(kSubTaskMetaZFSDevicePartition);
  auto fail = [&](Error error) { return Failed(result, std::move(error)); };
  try {
    const Context run = WithOperationDeadline(ctx);
    const auto now = std::chrono::system_clock::now();
    // Any group type other than data is handled as a metadata group, both for the event and for
    // the grow target.
    const bool data = group_type == kZFSGroupTypeData;
    if (data) {
      RaidGroupExpandingInternalEvent e;
      e.pool_id = pool_name;
      e.raid_group_id = MetaString(kSubTaskMetaZFSRaidGroupID);
      e.new_slot_ids = {disk_location.slot_id};
      e.timestamp = now;
      // Only the start of the expansion is announced; this step publishes no event when it ends,
      // so its outcome alone tells of success or failure.
      bus.Publish(kEventInternalRaidGroupExpanding, e);
    } else {
      MetadataGroupExpandingInternalEvent e;
      e.pool_id = pool_name;
      e.metadata_group_id = MetaString(kSubTaskMetaZFSMetadataGroupID);
      e.new_slot_ids = {disk_location.slot_id};
      e.timestamp = now;
      bus.Publish(kEventInternalMetadataGroupExpanding, e);
    }

    // The partitions it returns are not needed, since the grow command takes the disk's preferred
    // device key. A failure is reported there and caught below.
    InitializeDisks(run, {disk_location});

    // A data group is addressed by its vdev name, a metadata group by the device partition from
    // the step's metadata, which is empty if the key is missing.
    const std::string target = data ? vdev_name : device_partition;
    Run grown = Combined(firmware::ZFSPoolGrowVdev(run, pool_name, target, disk_location.preferred_device_key));
    if (!grown.Ok()) {
      Report(fmt::format("zstgcore pool grow-vdev failed: {}, output: {}", grown.Cause().what(), grown.Output()));
      return fail(Wrap(grown.Cause(), "zstgcore pool grow-vdev failed", ", output: " + grown.Output()));
    }
    return {result, std::nullopt};
  } catch (const std::exception& e) {
    return fail(AsError(e));
  }
}

// ---------------------------------------------------------------------------

SubTaskOutcome SubTaskZFSDeletePool::Execute(const Context& ctx, const std::any&, EventBus&) {
  SubTaskZFSDeletePoolResult result{kSuccessful};
  auto fail = [&](Error error) { return Failed(result, std::move(error)); };
  try {
    const Context run = WithOperationDeadline(ctx);
    Command unmount = firmware::ZFSPoolUnmount(run, pool_name);
    // Sent before the command runs, so the command line is on record whatever becomes of the
    // unmount.
    Report(fmt::format("unmount pool cmd: {}", JoinArgv(unmount.Argv())));
    Run unmounted = Combined(unmount);
    if (!unmounted.Ok()) {
      // A pool that is no longer mounted is still deleted.
      Report(fmt::format("zstgcore pool unmount failed: {}, output: {}", unmounted.Cause().what(), unmounted.Output()));
    }

    // The flag leaves out only the delete command; the unmount has already run, and the cleaning
    // below still follows.
    if (!skip_delete_by_cli) {
      Run deleted = Combined(firmware::ZFSPoolDelete(run, pool_name));
      if (!deleted.Ok()) {
        Report(fmt::format("zstgcore pool delete failed: {}, output: {}", deleted.Cause().what(), deleted.Output()));
        return fail(Wrap(deleted.Cause(), "zstgcore pool delete failed", ", output: " + deleted.Output()));
      }
    }
    // Either condition ends the step before both kinds of cleaning, the cache disks included.
    if (skip_space_cleanup || disk_locations.empty()) return {result, std::nullopt};

    // One clean per enclosure: the tool takes one enclosure per call, and a
    // pool's disks may have moved between enclosures.
    std::vector<std::pair<std::pair<std::string, std::uint32_t>, std::vector<std::uint32_t>>> groups;
    // Main-enclosure slots all share the key of empty type and index 0, whatever index they carry,
    // and expansion slots are keyed by type and unit. Main slot 1, unit 2 slot 3 and main slot 4
    // thus give two groups, main with 1 and 4 and unit 2 with 3, in order of first appearance.
    for (const auto& l : disk_locations) {
      const std::uint32_t index = l.enclosure_type == kEnclosureTypeExpansion ? l.enclosure_index : 0;
      auto key = std::make_pair(l.enclosure_type == kEnclosureTypeExpansion ? l.enclosure_type : std::string(), index);
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
      if (it == groups.end()) {
        groups.push_back({key, {}});
        // Adding a group may move the vector's storage, so the iterator is taken anew.
        it = std::prev(groups.end());
      }
      it->second.push_back(l.slot_index);
    }
    for (const auto& [enclosure, indexes] : groups) {
      // Left empty for the main enclosure, so the clean command gets a unit number only for
      // expansion units.
      std::optional<std::uint32_t> unit;
      if (!enclosure.first.empty()) unit = enclosure.second;
      Run cleaned = Combined(firmware::DiskCleanSlots(run, indexes, unit));
      if (!cleaned.Ok()) {
        Report(fmt::format("clean disk failed: {}, output: {}", cleaned.Cause().what(), cleaned.Output()));
        // The first enclosure that fails ends the step; later enclosures and the cache disks are
        // then not cleaned.
        return fail(Wrap(cleaned.Cause(), "zstorage disk clean failed"));
      }
    }

    // Cache disks are cleaned one device per call, after the pool's own slots, and the first
    // failure ends the step here too.
    for (const auto& device : cache_slots_to_cleanup) {
      Run cleaned = Combined(firmware::ZFSCacheDiskClean(run, device));
      if (!cleaned.Ok()) {
        Report(fmt::format("failed to clean cache disk {}: {}, output: {}", device, cleaned.Cause().what(),
                           cleaned.Output()));
        return fail(Wrap(cleaned.Cause(), fmt::format("failed to clean cache disk {}", device)));
      }
    }
    return {result, std::nullopt};
  } catch (const std::exception& e) {
    return fail(AsError(e));
  }
}

// ---------------------------------------------------------------------------

std::pair<SubTaskZFSReplaceDiskResult, std::optional<Error>> SubTaskZFSReplaceDisk::Replace(const Context& ctx,
                                                                                           EventBus& bus) const {
  // Holds the work that the plain and the expanding replacement share. It gives back the typed
  // result and not a finished outcome, so that the expanding step can wrap it in a type of its
  // own.
  SubTaskZFSReplaceDiskResult result{pool_name,         MetaInt(kSubTaskMetaTargetNumber),
                                     MetaString(kSubTaskMetaZFSRaidGroupType), old_disk_location,
                                     new_disk_location, kSuccessful};
  DiskReplacedInternalEvent replaced{pool_name, old_disk_location.slot_id, new_disk_location.slot_id,
                                     std::string(kOperationStatusSuccessful), std::chrono::system_clock::now()};
  // Publishes the replacement event on each way out, with the status as it stands then. The event
  // above must stay declared first, since it is captured by reference.
  OnReturn publish([&] { bus.Publish(kEventInternalDiskReplaced, replaced); });
  auto fail = [&](Error error) {
    // The result and the event are marked together, so they cannot disagree about the replacement.
    result.status = kFailed;
    replaced.status = std::string(kOperationStatusFailed);
    return std::pair{result, std::optional<Error>(std::move(error))};
  };
  try {
    const Context run = WithOperationDeadline(ctx);
    // Run for its effect on the new disk alone; the replace command names both disks by their
    // preferred device keys.
    InitializeDisks(run, {new_disk_location});
    Run done = Combined(firmware::ZFSReplaceDisk(run, pool_name, old_disk_location.preferred_device_key,
                                                 new_disk_location.preferred_device_key));
    if (!done.Ok()) {
      Report(fmt::format("zstgcore pool replace-disk failed: {}, output: {}", done.Cause().what(), done.Output()));
      return fail(Wrap(done.Cause(), "zstgcore pool replace-disk failed", ", output: " + done.Output()));
    }
    return {result, std::nullopt};
  } catch (const std::exception& e) {
    return fail(AsError(e));
  }
}

SubTaskOutcome SubTaskZFSReplaceDisk::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  auto [result, error] = Replace(ctx, bus);
  return {result, std::move(error)};
}

SubTaskOutcome SubTaskZFSExpandReplaceDisk::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  auto [result, error] = Replace(ctx, bus);
  // The commands and events are those of the plain replacement; only the type of the result tells
  // the two steps apart.
  return {SubTaskZFSExpandReplaceDiskResult{std::move(result)}, std::move(error)};
}

namespace {

// One pool-tool spare step: the tool's failure is reported and returned.
template <typename Result>
SubTaskOutcome SpareStep(Command command, std::string_view verb,
                         const std::function<void(std::string_view)>& report) {
  // The result type belongs to the calling step, so adding and removing a spare share everything
  // but the command and that type. The verb appears only in the messages.
  Result result{kSuccessful};
  try {
    Run done = Combined(command);
    if (!done.Ok()) {
      report(fmt::format("zstgcore pool {} failed: {}, output: {}", verb, done.Cause().what(), done.Output()));
      return Failed(result, Wrap(done.Cause(), fmt::format("zstgcore pool {} failed", verb), ", output: " + done.Output()));
    }
    return {result, std::nullopt};
  } catch (const std::exception& e) {
    return Failed(result, AsError(e));
  }
}

}  // namespace

SubTaskOutcome SubTaskZFSAssignHotSpare::Execute(const Context& ctx, const std::any&, EventBus&) {
  const Context run = WithOperationDeadline(ctx);
  return SpareStep<SubTaskZFSAssignHotSpareResult>(
      firmware::ZFSAddSpare(run, pool_name, disk_location.preferred_device_key), "add-spare",
      [this](std::string_view t) { Report(t); });
}

SubTaskOutcome SubTaskZFSRemoveHotSpare::Execute(const Context& ctx, const std::any&, EventBus&) {
  const Context run = WithOperationDeadline(ctx);
  return SpareStep<SubTaskZFSRemoveHotSpareResult>(
      firmware::ZFSRemoveSpare(run, pool_name, disk_location.preferred_device_key), "remove-spare",
      [this](std::string_view t) { Report(t); });
}

namespace {

std::string_view ScrubStepName(ZfsScrubAction a) {
  // Stop is the fallback after the switch, so each path returns a name. With no default label,
  // compilers can warn when a new action is added but not handled.
  switch (a) {
    case ZfsScrubAction::kStart: return kSubTaskZFSScrubStart;
    case ZfsScrubAction::kPause: return kSubTaskZFSScrubPause;
    case ZfsScrubAction::kResume: return kSubTaskZFSScrubResume;
    case ZfsScrubAction::kStop: break;
  }
  return kSubTaskZFSScrubStop;
}

}  // namespace

// The step name is worked out from the parameter, because the base class is built before the
// action member is set.
SubTaskZFSScrub::SubTaskZFSScrub(ZfsSubTaskDeps deps, ZfsScrubAction a, std::string id)
    : ZfsSubTask(std::move(deps), std::string(ScrubStepName(a))), action(a), pool_id(std::move(id)) {}

SubTaskOutcome SubTaskZFSScrub::Execute(const Context& ctx, const std::any&, EventBus& bus) {
  using firmware::ZFSScrubVerb;
  const ZFSScrubVerb verb = action == ZfsScrubAction::kStart   ? ZFSScrubVerb::kStart
                            : action == ZfsScrubAction::kPause ? ZFSScrubVerb::kPause
                            : action == ZfsScrubAction::kResume ? ZFSScrubVerb::kResume
                                                                : ZFSScrubVerb::kStop;
  // Used for the error text only; the command is built from the verb. A failed pause of P1 starts
  // with "zstgcore pool scrub P1 --pause", while start and resume both read without a flag.
  const std::string_view flag = action == ZfsScrubAction::kPause  ? " --pause"
                                : action == ZfsScrubAction::kStop ? " --stop"
                                                                  : "";
  // Each action has a result type of its own, so the outcome is chosen here from the action for
  // success and failure alike.
  auto with = [&](const SubTaskStatus& status) -> std::any {
    switch (action) {
      case ZfsScrubAction::kStart: return SubTaskZFSScrubStartResult{status};
      case ZfsScrubAction::kPause: return SubTaskZFSScrubPauseResult{status};
      case ZfsScrubAction::kResume: return SubTaskZFSScrubResumeResult{status};
      case ZfsScrubAction::kStop: break;
    }
    return SubTaskZFSScrubStopResult{status};
  };
  try {
    Run done = Combined(firmware::ZFSScrub(WithOperationDeadline(ctx), pool_id, verb));
    if (!done.Ok()) {
      // Unlike the other steps, a failing scrub command is not sent to the error reporter; the
      // returned error is the only trace of it here.
      return {with(kFailed), Wrap(done.Cause(), fmt::format("zstgcore pool scrub {}{}", pool_id, flag),
                                  ", " + done.Output())};
    }
  } catch (const std::exception& e) {
    return {with(kFailed), AsError(e)};
  }
  // Reached only when the command succeeded. A failed scrub action publishes no event at all,
  // whereas the vdev additions publish theirs either way.
  const PoolMilestoneInternalEvent milestone{pool_id, std::chrono::system_clock::now()};
  switch (action) {
    case ZfsScrubAction::kStart: bus.Publish(kEventInternalScrubStarted, ScrubStartedInternalEvent{milestone}); break;
    case ZfsScrubAction::kPause: bus.Publish(kEventInternalScrubPaused, ScrubPausedInternalEvent{milestone}); break;
    case ZfsScrubAction::kResume: bus.Publish(kEventInternalScrubResuming, ScrubResumingInternalEvent{milestone}); break;
    case ZfsScrubAction::kStop: bus.Publish(kEventInternalScrubCancelled, ScrubCancelledInternalEvent{milestone}); break;
  }
  return {with(kSuccessful), std::nullopt};
}

}  // namespace sundrel::storage
