/*
 * Carries out the single steps of storage operations by running firmware tools and turning what
 * they print or return into results and internal events. A failed step still returns its result,
 * marked failed, beside the error. Tools that report progress are read line by line; the others go
 * through RunSimple or RunAll, where the exit status decides. One step's result can be the next
 * one's input: adding a raid group takes its pool from there when it has none of its own. Apart
 * from scrubs, failures of a started tool also go to send_error.
 */
#include "internal/storage/lvm_subtask.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/storage/firmware_tools.h"
#include "internal/storage/service.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using Ctx = vask::ctx::Context;

namespace {

Time Now() { return std::chrono::system_clock::now(); }

// The time limit counts from this call, so it has to be made right before the work it covers.
// Everything run under the returned context shares the one limit.
Ctx Bounded(const Ctx& ctx) {
  return ctx.WithTimeout(std::chrono::duration_cast<Ctx::Clock::duration>(OperationTimeout()));
}

std::string Successful() { return std::string(kSubTaskStatusSuccessful); }
std::string Failed() { return std::string(kSubTaskStatusFailed); }

// "<what>: <cause>, <output>" keeping the failure's kind.
errors::Error ToolError(std::string_view what, const errors::Error& cause, const std::string& output) {
  return errors::Error(cause.kind(), fmt::format("{}: {}, {}", what, cause.what(), output));
}

// The value after `prefix` when `line` starts with it.
std::optional<std::string> After(std::string_view line, std::string_view prefix) {
  // No match gives nullopt, while a line holding just the prefix gives an empty string. The rest
  // of the line is not trimmed; a caller that needs that does it itself, as cache creation does
  // for slot IDs.
  if (!line.starts_with(prefix)) return std::nullopt;
  return std::string(line.substr(prefix.size()));
}

// Publishes `event` under `name` when the scope ends, whatever the way out.
template <typename T>
class PublishOnExit {
 public:
  // Keeps references to the event and the bus and a view of the name, so all three must outlive
  // the guard. Declare the event before the guard: changes made to it up to the end of the scope
  // are then part of what is published.
  PublishOnExit(EventBus& bus, std::string_view name, T& event) : bus_(bus), name_(name), event_(event) {}
  ~PublishOnExit() {
    // Runs after the return value has been built. An exception leaving a destructor would end the
    // program, so a failing publish is dropped.
    try {
      bus_.Publish(name_, T(event_));
    } catch (...) {
    }
  }
  PublishOnExit(const PublishOnExit&) = delete;
  PublishOnExit& operator=(const PublishOnExit&) = delete;

 private:
  EventBus& bus_;
  std::string_view name_;
  T& event_;
};

// Runs a tool whose exit status is all that counts (combined output).
// Returns the failure as "<what>: <cause>, <output>" after reporting
// "<report>: <cause>, <output>".
std::optional<errors::Error> RunSimple(const Command& cmd, std::string_view report_what, std::string_view error_what,
                                       const LvmSubTask& self) {
  CommandResult r = cmd.CombinedOutput();
  if (r.Ok()) return std::nullopt;
  // A tool that could not be started is reported here too, whereas the steps that read lines
  // return that failure without a report.
  self.Report(fmt::format("{}: {}, {}", report_what, r.error->what(), r.output));
  return ToolError(error_what, *r.error, r.output);
}

}  // namespace

// Gives 0 when the entry is absent or holds another type. any_cast needs the exact type, so a
// number stored as long also reads as 0.
int TargetNumberOf(const Metadata& metadata) {
  auto it = metadata.find(kSubTaskMetaTargetNumber);
  if (it == metadata.end()) return 0;
  if (const int* n = std::any_cast<int>(&it->second)) return *n;
  return 0;
}

void LvmSubTask::Report(std::string_view text) const {
  // Without a callback the text is dropped; the step's returned error does not depend on it.
  if (send_error) send_error(kStorageErrorCategory, text);
}

// ---------------------------------------------------------------------------
// Pools and raid groups.

SubTaskOutcome SubTaskCreatePool::Execute(const Ctx& ctx, const std::any&, EventBus& bus) {
  // Creates the pool and announces it twice: as initialized once the tool names the volume, and as
  // added at the very end. Both events carry tmp_pool_id, so that subscribers can match them to
  // the request.
  SubTaskCreatePoolResult result{TargetNumberOf(metadata), "", tmp_pool_id, Successful()};
  Ctx run = Bounded(ctx);
  PoolAddedInternalEvent added;
  added.pool_number = pool_number;
  added.tmp_pool_id = tmp_pool_id;
  added.timestamp = Now();
  // From here on each way out publishes the added event, also when the tool fails or never starts,
  // with the status and IDs it holds by then.
  PublishOnExit<PoolAddedInternalEvent> publish_added(bus, kEventInternalPoolAdded, added);

  PoolInitializedInternalEvent initialized;
  initialized.pool_number = pool_number;
  initialized.tmp_pool_id = tmp_pool_id;
  initialized.timestamp = Now();
  Command cmd = firmware::StackDeploy(run, disks, raid_level);
  CommandResult r = cmd.Lines(
      [&](std::string_view line) {
        if (auto v = After(line, kLineRaidNode)) {
          initialized.raid_group_device = *v;
          added.raid_group_device = *v;
        } else if (auto v = After(line, kLineRaidUUID)) {
          initialized.raid_group_id = *v;
          added.raid_group_id = *v;
        } else if (auto v = After(line, kLineVGNode)) {
          initialized.pool_name = *v;
          result.pool_name = *v;
        } else if (auto v = After(line, kLineVolumeNode)) {
          initialized.pool_device = *v;
          // Sends a copy of what has been read so far. The raid device, raid ID and pool name are
          // in it only if their lines came before the volume node; the volume's UUID goes to the
          // added event and the result alone.
          bus.Publish(kEventInternalPoolInitialized, PoolInitializedInternalEvent(initialized));
        } else if (auto v = After(line, kLineVolumeUUID)) {
          added.pool_id = *v;
          result.pool_id = *v;
        }
      },
      kMaxToolLine);
  // A tool that never ran has created nothing, so the event says failed. One that started and then
  // failed may have left part of the pool behind, hence partially successful below. The step
  // itself counts as failed in both cases.
  if (!r.started) {
    result.status = Failed();
    added.status = std::string(kOperationStatusFailed);
    return {result, errors::Error(r.error->kind(), fmt::format("start command err: {}", r.error->what()))};
  }
  if (!r.Ok()) {
    result.status = Failed();
    added.status = std::string(kOperationStatusPartiallySuccessful);
    Report(fmt::format("create pool err: {}", r.error->what()));
    return {result, errors::Error(r.error->kind(), fmt::format("wait command err: {}", r.error->what()))};
  }
  return {result, std::nullopt};
}

// Works on the pool given in pool_id or, if that is empty, on the one named by the previous step's
// result. That result may come from creating a pool or from another added group, so a chain such
// as create, add, add passes the pool along.
SubTaskOutcome SubTaskAddRaidGroup::Execute(const Ctx& ctx, const std::any& input, EventBus& bus) {
  SubTaskAddRaidGroupResult result;
  result.raid_group_number = TargetNumberOf(metadata);
  result.status = Successful();
  std::string chosen_id = pool_id;
  std::string chosen_name = pool_name;
  if (chosen_id.empty()) {
    // Both input errors return before a tool runs and before the guard exists, so they publish no
    // event.
    if (!input.has_value()) {
      result.status = Failed();
      return {result, errors::Invalid("input is nil")};
    }
    if (const auto* c = std::any_cast<SubTaskCreatePoolResult>(&input)) {
      chosen_id = c->pool_id;
      chosen_name = c->pool_name;
    } else if (const auto* a = std::any_cast<SubTaskAddRaidGroupResult>(&input)) {
      chosen_id = a->pool_id;
      chosen_name = a->pool_name;
    } else {
      result.status = Failed();
      return {result, errors::Invalid("input type is invalid")};
    }
  }
  // Set before the tool runs, so that a failed result still names the pool as well.
  result.pool_name = chosen_name;
  result.pool_id = chosen_id;
  Ctx run = Bounded(ctx);

  RaidGroupAddedInternalEvent added;
  added.pool_id = chosen_id;
  added.status = std::string(kOperationStatusSuccessful);
  added.timestamp = Now();
  // Left empty until the tool has started. Unlike pool creation, a tool that cannot be started
  // therefore publishes nothing.
  std::optional<PublishOnExit<RaidGroupAddedInternalEvent>> publish_added;
  Command cmd = firmware::StackExtendPool(run, disks, raid_level, chosen_name);
  CommandResult r = cmd.Lines(
      [&](std::string_view line) {
        if (auto v = After(line, kLineRaidNode)) {
          result.raid_group_device = *v;
          added.raid_group_device = *v;
        } else if (auto v = After(line, kLineRaidUUID)) {
          result.raid_group_id = *v;
          added.raid_group_id = *v;
        }
      },
      kMaxToolLine);
  if (!r.started) {
    result.status = Failed();
    return {result, errors::Error(r.error->kind(), fmt::format("start command err: {}", r.error->what()))};
  }
  // The guard refers to `added` and does not copy it, so the status set in the failure branch
  // below still reaches subscribers.
  publish_added.emplace(bus, kEventInternalRaidGroupAdded, added);
  if (!r.Ok()) {
    result.status = Failed();
    added.status = std::string(kOperationStatusPartiallySuccessful);
    Report(fmt::format("add raid group err: {}", r.error->what()));
    return {result, errors::Error(r.error->kind(), fmt::format("wait command err: {}", r.error->what()))};
  }
  return {result, std::nullopt};
}

SubTaskOutcome SubTaskUpdateRaidLevel::Execute(const Ctx& ctx, const std::any&, EventBus& bus) {
  SubTaskUpdateRaidLevelResult result{TargetNumberOf(metadata), Successful()};
  auto err = RunSimple(firmware::StackUpdateRaid(Bounded(ctx), raid_level, raid_group_device),
                       "update raid level err", "update raid level err", *this);
  if (err) {
    result.status = Failed();
    return {result, err};
  }
  // Reached only after success; a failed change of level publishes no event.
  RaidGroupLevelUpdatedInternalEvent e;
  e.pool_id = pool_id;
  e.raid_level = raid_level;
  e.timestamp = Now();
  bus.Publish(kEventInternalRaidGroupLevelUpdated, std::move(e));
  return {result, std::nullopt};
}

SubTaskOutcome SubTaskExpandRaidGroup::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  SubTaskExpandRaidGroupResult result{TargetNumberOf(metadata), Successful()};
  auto err = RunSimple(firmware::StackGrowRaid(Bounded(ctx), raid_group_device, disks), "expand raid group err",
                       "expand raid group err", *this);
  if (err) result.status = Failed();
  return {result, err};
}

SubTaskOutcome SubTaskDeletePool::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  SubTaskDeletePoolResult result{Successful()};
  // Succeeds without running the tool, and pool_device is not used.
  if (skip_space_cleanup) return {result, std::nullopt};
  auto err = RunSimple(firmware::SpaceClean(Bounded(ctx), pool_device), "delete pool err", "delete pool err",
                       *this);
  if (err) result.status = Failed();
  return {result, err};
}

// ---------------------------------------------------------------------------
// Disks and hot spares.

SubTaskOutcome SubTaskAssignHotSpare::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  SubTaskAssignHotSpareResult result{Successful()};
  auto err = RunSimple(firmware::StackAssignHotSpare(Bounded(ctx), slot_id), "assign hotspare err",
                       "assign hotspare err", *this);
  if (err) result.status = Failed();
  return {result, err};
}

SubTaskOutcome SubTaskRemoveHotSpare::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  SubTaskRemoveHotSpareResult result{Successful()};
  auto err = RunSimple(firmware::StackRemoveHotSpare(Bounded(ctx), slot_id), "remove hotspare err",
                       "remove hotspare err", *this);
  if (err) result.status = Failed();
  return {result, err};
}

SubTaskOutcome SubTaskEraseDisk::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  SubTaskEraseDiskResult result{Successful()};
  auto err = RunSimple(firmware::DiskClean(Bounded(ctx), slot_id), "erase disk err", "erase disk err", *this);
  if (err) result.status = Failed();
  return {result, err};
}

// ---------------------------------------------------------------------------
// SSD caches.

SubTaskOutcome SubTaskCreateCache::Execute(const Ctx& ctx, const std::any&, EventBus& bus) {
  SubTaskCreateCacheResult result{pool_id, mode, {}, Successful()};
  Ctx run = Bounded(ctx);
  CacheAddedInternalEvent added;
  added.pool_id = pool_id;
  added.mode = mode;
  added.status = std::string(kOperationStatusSuccessful);
  added.timestamp = Now();
  PublishOnExit<CacheAddedInternalEvent> publish_added(bus, kEventInternalCacheAdded, added);

  // Read-write is the one mode that sets the flag; any other value of `mode` creates the cache
  // without it.
  Command cmd = firmware::StackAddCache(run, volume, mode == kCacheModeReadWrite);
  // Taken before the tool runs, so the initializing event carries the start of the work and not
  // the moment its line was read.
  const Time started = Now();
  CommandResult r = cmd.Lines(
      [&](std::string_view line) {
        if (line.starts_with(kLineCacheCreationInitiated)) {
          CacheInitializingInternalEvent e;
          e.pool_id = pool_id;
          e.mode = mode;
          e.timestamp = started;
          bus.Publish(kEventInternalCacheInitializing, std::move(e));
        } else if (auto v = After(line, kLineCacheDiskInitNode)) {
          // One line adds one slot, in the order the tool prints them. Slots read before a failure
          // stay in the returned result.
          result.slot_ids.emplace_back(vask::strings::Trim(*v));
        }
      },
      kMaxToolLine);
  // Covers a tool that never started as well as one that failed. Both publish the added event as
  // failed, without the partial status that pools use, and only the second is reported.
  if (!r.Ok()) {
    result.status = Failed();
    added.status = std::string(kOperationStatusFailed);
    if (!r.started) {
      return {result, errors::Error(r.error->kind(), fmt::format("start command err: {}", r.error->what()))};
    }
    Report(fmt::format("create cache err: {}", r.error->what()));
    return {result, errors::Error(r.error->kind(), fmt::format("create cache, cmd wait: {}", r.error->what()))};
  }
  return {result, std::nullopt};
}

SubTaskOutcome SubTaskRepairCache::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  SubTaskRepairCacheResult result{pool_id, Successful()};
  // The repair names a cache disk by its slot, while creating and removing a cache go by volume.
  auto err = RunSimple(firmware::StackRepairCache(Bounded(ctx), slot_id), "repair cache err", "repair cache",
                       *this);
  if (err) result.status = Failed();
  return {result, err};
}

SubTaskOutcome SubTaskRemoveCache::Execute(const Ctx& ctx, const std::any&, EventBus& bus) {
  SubTaskRemoveCacheResult result{pool_id, Successful()};
  // Chooses only which event is published; the tool call below is the same either way. The event
  // goes out before the tool runs, so it announces the start and says nothing about the outcome.
  if (formatting) {
    CacheFormattingInternalEvent e;
    e.pool_id = pool_id;
    e.timestamp = Now();
    bus.Publish(kEventInternalCacheFormatting, std::move(e));
  } else {
    CacheRemovingInternalEvent e;
    e.pool_id = pool_id;
    e.timestamp = Now();
    bus.Publish(kEventInternalCacheRemoving, std::move(e));
  }
  auto err = RunSimple(firmware::StackRemoveCache(Bounded(ctx), volume), "remove cache err", "remove cache",
                       *this);
  if (err) result.status = Failed();
  return {result, err};
}

// Switches the cache to the cleaner policy, under which dirty blocks are written back, and then
// waits through the watcher if one is set. The cleaning event goes out first and the finished
// event on every way out, failures included.
SubTaskOutcome SubTaskClearCacheDirtyBlock::Execute(const Ctx& ctx, const std::any&, EventBus& bus) {
  SubTaskClearCacheDirtyBlockResult result{pool_id, Successful()};
  const Time start = Now();
  CacheDirtyCleaningInternalEvent cleaning;
  cleaning.pool_id = pool_id;
  cleaning.timestamp = start;
  bus.Publish(kEventInternalCacheDirtyCleaning, std::move(cleaning));
  CacheDirtyCleaningFinishedInternalEvent finished;
  finished.pool_id = pool_id;
  // Both events carry the start time, so this one does not tell when the cleaning ended.
  finished.timestamp = start;
  PublishOnExit<CacheDirtyCleaningFinishedInternalEvent> publish_finished(
      bus, kEventInternalCacheDirtyCleaningFinished, finished);

  auto err = RunSimple(firmware::StackChangeCachePolicy(Bounded(ctx), volume, "cleaner"),
                       "clear cache dirty block err", "clear cache dirty block", *this);
  if (err) {
    result.status = Failed();
    return {result, err};
  }
  // Runs in this thread, so the finished event is held back until the watcher returns. Without a
  // watcher the step succeeds as soon as the policy has been changed.
  if (dirty_size_watcher) {
    try {
      dirty_size_watcher();
    } catch (const std::exception& e) {
      // Exceptions derived from std::exception become a failed result. Any other type leaves
      // Execute, and the guard still publishes the finished event on the way.
      result.status = Failed();
      Report(fmt::format("clear cache dirty block err: watch dirty size: {}", e.what()));
      return {result, errors::Error("clear cache dirty block: watch dirty size", e)};
    }
  }
  return {result, std::nullopt};
}

// ---------------------------------------------------------------------------
// Scrubs.

const Metadata& SubTaskScrub::GetMetadata() const {
  // The function returns a reference, so the empty map must outlive the call; all scrub steps
  // share it.
  static const Metadata kNone;
  return kNone;
}

// Applies the verb to one device after another and stops at the first failure. With devices a, b
// and c and a failure on b, a has been changed and c is left alone. The error names the verb and
// the device and is only returned, not sent to send_error.
std::optional<errors::Error> SubTaskScrub::RunAll(const Ctx& ctx, std::string_view verb) const {
  static const std::map<std::string_view, firmware::ScrubVerb> kVerbs = {
      {"scrub-start", firmware::ScrubVerb::kStart},
      {"scrub-pause", firmware::ScrubVerb::kPause},
      {"scrub-resume", firmware::ScrubVerb::kResume},
      {"scrub-stop", firmware::ScrubVerb::kStop},
  };
  // No devices counts as success, and no tool is run.
  if (devices.empty()) return std::nullopt;
  // One time limit for the whole list, so a slow device leaves less time for those after it.
  Ctx run = Bounded(ctx);
  for (const auto& device : devices) {
    // at() throws for a verb missing from the table, so a new caller needs an entry there.
    CommandResult r = firmware::StackScrub(run, kVerbs.at(verb), device).CombinedOutput();
    if (!r.Ok()) {
      return errors::Error(r.error->kind(), fmt::format("{} {}: {}, {}", verb, device, r.error->what(), r.output));
    }
  }
  return std::nullopt;
}

SubTaskOutcome SubTaskScrubStart::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  auto err = RunAll(ctx, "scrub-start");
  return {SubTaskScrubStartResult{err ? Failed() : Successful()}, err};
}

SubTaskOutcome SubTaskScrubPause::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  auto err = RunAll(ctx, "scrub-pause");
  return {SubTaskScrubPauseResult{err ? Failed() : Successful()}, err};
}

SubTaskOutcome SubTaskScrubResume::Execute(const Ctx& ctx, const std::any&, EventBus& bus) {
  auto err = RunAll(ctx, "scrub-resume");
  if (err) return {SubTaskScrubResumeResult{Failed()}, err};
  // Published only when RunAll went through the whole list without an error; an empty list counts
  // as that too.
  ScrubResumingInternalEvent e;
  e.pool_id = pool_id;
  e.timestamp = Now();
  bus.Publish(kEventInternalScrubResuming, std::move(e));
  return {SubTaskScrubResumeResult{Successful()}, std::nullopt};
}

SubTaskOutcome SubTaskScrubStop::Execute(const Ctx& ctx, const std::any&, EventBus&) {
  auto err = RunAll(ctx, "scrub-stop");
  return {SubTaskScrubStopResult{err ? Failed() : Successful()}, err};
}

}  // namespace sundrel::storage
