/*
 * Decides in the background whether unused disks and cache disks carry data of a pool that the
 * pool cache does not know. Lists are queued whole; one worker per queue pops them, passes over
 * entries that are in a pool or not optimal, and hands the rest to Spawn, which runs each check as
 * its own task. A check runs a command with retries, reads pool names from the output and stores
 * the verdict on the disk. mu_ guards the queues, running keys, open flag and task group. Lists
 * offered before Start or after Close are dropped.
 */
#include "internal/storage/zfs_foreign_disk.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/storage/firmware_tools.h"
#include "internal/storage/zfs_pool_status.h"
#include "vask/ctx/sleep.h"

namespace sundrel::storage {

using vask::ctx::Context;

// The time limit covers attempts and pauses together. There is always at least one attempt, even
// when ctx has already ended.
CommandResult RetryZfsDiskDetection(const Context& ctx, const ZfsRetrySchedule& schedule,
                                    const std::function<CommandResult(const Context&)>& attempt) {
  const Context run = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(schedule.limit));
  vask::retry::Backoff backoff(schedule);
  CommandResult last;
  for (;;) {
    last = attempt(run);
    if (last.Ok()) return last;
    if (run.Done()) break;
    auto pause = backoff.Next();
    if (!pause) break;
    std::chrono::nanoseconds delay = *pause;
    if (auto deadline = run.Deadline()) {
      // The pause is cut to the time left: with a 3 s pause and 1 s to the deadline it sleeps 1 s.
      // Rounding up to whole milliseconds below keeps the sleep from ending just short of the
      // deadline and buying one more attempt.
      delay = std::min<std::chrono::nanoseconds>(delay, *deadline - Context::Clock::now());
    }
    if (vask::ctx::SleepOrStop(run.StopToken(), std::chrono::ceil<std::chrono::milliseconds>(delay)) || run.Done()) {
      // Ending during a pause replaces the error of the failed attempt but keeps its output.
      last.error = vask::errors::Unavailable(run.StopToken().stop_requested() ? "context canceled"
                                                                              : "context deadline exceeded");
      return last;
    }
  }
  return last;
}

// max_checks is raised to at least 1, because with 0 the wait in Spawn could never be satisfied.
ZfsForeignDiskDetector::ZfsForeignDiskDetector(vask::logger::Logger logger, ZfsDiskCache& disks, ZfsPoolCache& pools,
                                               std::function<void()> refresh, EventBus& bus, ZfsRetrySchedule schedule,
                                               int max_checks)
    : logger_(std::move(logger)),
      disks_(disks),
      pools_(pools),
      refresh_(std::move(refresh)),
      bus_(bus),
      schedule_(schedule),
      max_checks_(std::max(1, max_checks)) {}

ZfsForeignDiskDetector::~ZfsForeignDiskDetector() { Close(); }

void ZfsForeignDiskDetector::Start() {
  // KnownPool reads this cache, so a stale or empty one would make the system's own pools look
  // foreign. The refresh runs without mu_, and runs again even if the detector is already open.
  if (refresh_) {
    logger_.Debugf("refreshing pool cache before starting foreign disk detection");
    refresh_();
  }
  std::lock_guard l(mu_);
  if (open_) return;
  open_ = true;
  tasks_ = std::make_unique<vask::workers::TaskGroup>();
  ctx_ = vask::ctx::Background().WithStopToken(tasks_->Token());
  tasks_->Start([this](std::stop_token s) { DiskWorker(std::move(s)); });
  tasks_->Start([this](std::stop_token s) { CacheWorker(std::move(s)); });
}

void ZfsForeignDiskDetector::Close() {
  std::unique_ptr<vask::workers::TaskGroup> tasks;
  {
    std::lock_guard l(mu_);
    open_ = false;
    disk_queue_.lists.clear();
    cache_queue_.lists.clear();
    // The group is taken out under the lock but stopped outside it: ending checks need mu_ to
    // remove their keys, so waiting for them with it held would deadlock. A second Close finds no
    // group to stop.
    tasks = std::move(tasks_);
  }
  // Stops the workers and the checks' context, then waits for all: the
  // running checks end with their cancelled commands and retries.
  if (tasks) tasks->Stop();
}

template <typename T>
void ZfsForeignDiskDetector::Offer(Queue<T>& queue, const std::vector<std::shared_ptr<T>>& list,
                                   std::string_view full_warning) {
  if (list.empty()) return;
  {
    std::lock_guard l(mu_);
    if (!open_) return;
    // Capacity counts lists, not disks: 100 queued lists of 12 disks fill it just as 100 single
    // ones do.
    if (queue.lists.size() >= kQueueCapacity) {
      logger_.Warnf(fmt::runtime(full_warning), list.size());
      return;
    }
    queue.lists.push_back(list);
  }
  // Both workers and Spawn wait on cv_ with different conditions, so notify_one could wake a
  // waiter that has nothing to do.
  cv_.notify_all();
}

template <typename T>
std::optional<std::vector<std::shared_ptr<T>>> ZfsForeignDiskDetector::Pop(Queue<T>& queue, std::stop_token stop) {
  std::unique_lock l(mu_);
  cv_.wait(l, stop, [&queue] { return !queue.lists.empty(); });
  // Stopping wins over work still queued.
  if (stop.stop_requested()) return std::nullopt;
  auto list = std::move(queue.lists.front());
  queue.lists.pop_front();
  return list;
}

void ZfsForeignDiskDetector::CheckDisks(const std::vector<std::shared_ptr<ZfsDisk>>& disks) {
  Offer(disk_queue_, disks, "check queue full, skipping check for {} disks");
}

void ZfsForeignDiskDetector::CheckCacheDisks(const std::vector<std::shared_ptr<ZfsCacheSlot>>& slots) {
  Offer(cache_queue_, slots, "cache check queue full, skipping check for {} cache disks");
}

bool ZfsForeignDiskDetector::Spawn(const std::string& key, std::function<void(const Context&)> check,
                                   std::stop_token stop) {
  std::unique_lock l(mu_);
  // Tested only before the wait. Each worker calls Spawn for one item at a time and the two use
  // different key prefixes, so the same key cannot be added while waiting.
  if (checking_.count(key)) return false;
  // Blocks the calling worker while the limit is reached; lists then pile up in its queue until
  // Offer drops new ones.
  cv_.wait(l, stop, [this] { return static_cast<int>(checking_.size()) < max_checks_; });
  // Close clears open_ and takes tasks_ under the same mutex, so past this line tasks_ is still
  // set.
  if (stop.stop_requested() || !open_) return false;
  checking_.insert(key);
  const Context ctx = ctx_;
  tasks_->Start([this, key, ctx, check = std::move(check)](std::stop_token) {
    // An exception must not skip the erase below, or the key would stay taken and use up one of
    // the max_checks_ places.
    try {
      check(ctx);
    } catch (const std::exception& e) {
      logger_.Warnf("foreign data check of {} failed: {}", key, e.what());
    }
    std::lock_guard done(mu_);
    checking_.erase(key);
    cv_.notify_all();
  });
  return true;
}

void ZfsForeignDiskDetector::DiskWorker(std::stop_token stop) {
  for (;;) {
    auto next = Pop(disk_queue_, stop);
    if (!next) return;
    const auto list = std::move(*next);
    for (const auto& disk : list) {
      if (!disk) continue;
      std::string slot_id, pool_id, smart, enclosure_type;
      std::uint32_t index = 0, enclosure_index = 0;
      {
        // Copied out so that disk->mu is not held while Spawn waits for a free place.
        std::shared_lock r(disk->mu);
        slot_id = disk->slot_id;
        pool_id = disk->pool_id;
        smart = disk->state_from_smart;
        index = disk->slot_index;
        enclosure_type = disk->enclosure_type;
        enclosure_index = disk->enclosure_index;
      }
      if (!pool_id.empty()) {
        logger_.Debugf("skipping disk {}: already assigned to pool {}", slot_id, pool_id);
        continue;
      }
      if (smart != kDiskStateOptimal) {
        logger_.Infof("skipping disk {}: state {} is not optimal, will check when it becomes optimal", slot_id, smart);
        continue;
      }
      std::optional<std::uint32_t> enclosure;
      if (enclosure_type == kEnclosureTypeExpansion) enclosure = enclosure_index;
      Spawn(
          "disk:" + slot_id,
          [this, disk, slot_id, index, enclosure](const Context& ctx) {
            logger_.Infof("checking disk {} for ZFS data", slot_id);
            disk->UpdateHasZFSData(DiskHasForeignData(ctx, slot_id, index, enclosure), bus_);
          },
          stop);
      // Spawn also returns false for a duplicate key, so the token, not its result, tells whether
      // to leave.
      if (stop.stop_requested()) return;
    }
  }
}

void ZfsForeignDiskDetector::CacheWorker(std::stop_token stop) {
  for (;;) {
    auto next = Pop(cache_queue_, stop);
    if (!next) return;
    const auto list = std::move(*next);
    for (const auto& slot : list) {
      if (!slot) continue;
      const std::string dev_id = slot->dev_id.Load();
      std::string slot_id, smart;
      std::vector<std::string> pools;
      {
        std::shared_lock r(slot->mu);
        slot_id = slot->slot_id;
        smart = slot->state_from_smart;
        pools = slot->pool_ids;
      }
      if (!pools.empty()) {
        logger_.Debugf("skipping cache disk {}: already assigned to pools [{}]", slot_id, fmt::join(pools, " "));
        continue;
      }
      if (smart != kDiskStateOptimal) {
        logger_.Infof("skipping cache disk {}: state {} is not optimal, will check when it becomes optimal", slot_id,
                      smart);
        continue;
      }
      if (dev_id.empty()) {
        logger_.Debugf("skipping cache disk {}: no devID", slot_id);
        continue;
      }
      Spawn(
          "cache:" + slot_id,
          [this, slot, slot_id, dev_id](const Context& ctx) {
            logger_.Infof("checking cache disk {} (devID: {}) for foreign ZFS data", slot_id, dev_id);
            const bool foreign = CacheDiskHasForeignData(ctx, slot_id, dev_id);
            {
              // The command has finished by now: slot->mu is held only for the assignment, not
              // during the retries.
              std::unique_lock w(slot->mu);
              slot->has_zfs_data = foreign;
            }
            if (foreign) {
              logger_.Infof("cache disk {} has foreign ZFS data", slot_id);
            } else {
              logger_.Debugf("cache disk {} has no foreign ZFS data", slot_id);
            }
          },
          stop);
      if (stop.stop_requested()) return;
    }
  }
}

bool ZfsForeignDiskDetector::KnownPool(const std::string& name) const { return pools_.GetPool(name) != nullptr; }

// Failures end as false: a failed command, output that is no JSON object, a missing, null or empty
// name. {"name":"tank"} gives true only while no pool called tank is cached.
bool ZfsForeignDiskDetector::DiskHasForeignData(const Context& ctx, const std::string& slot_id,
                                                std::uint32_t slot_index, std::optional<std::uint32_t> enclosure) {
  CommandResult r = RetryZfsDiskDetection(ctx, schedule_, [&](const Context& c) {
    return firmware::ZFSDiskSuper(c, std::to_string(slot_index), enclosure).CombinedOutput();
  });
  if (!r.Ok()) {
    logger_.Warnf(
        "failed to check disk {} for ZFS data after retries (disk may be clean or command failed): {}, "
        "output: {}",
        slot_id, r.error->what(), r.output);
    return false;
  }
  logger_.Debugf("disk {} check output: {}", slot_id, r.output);
  std::string name;
  try {
    const auto doc = nlohmann::json::parse(r.output);
    if (!doc.is_object()) throw std::invalid_argument("not a JSON object");
    // A name of another JSON type throws from get and is handled as a parse failure.
    if (auto it = doc.find("name"); it != doc.end() && !it->is_null()) name = it->get<std::string>();
  } catch (const std::exception& e) {
    logger_.Warnf("failed to parse disk super output for slot {}: {}, output: {}", slot_id, e.what(), r.output);
    return false;
  }
  if (name.empty()) {
    logger_.Debugf("disk {} has no pool name in output", slot_id);
    return false;
  }
  if (KnownPool(name)) {
    logger_.Debugf("disk {} has ZFS data from known pool {}, skipping", slot_id, name);
    return false;
  }
  logger_.Infof("disk {} has ZFS data from foreign pool {}", slot_id, name);
  return true;
}

bool ZfsForeignDiskDetector::CacheDiskHasForeignData(const Context& ctx, const std::string& slot_id,
                                                     const std::string& dev_id) {
  // The ID goes to the tool as a plain argument, where a leading '-' could be read as an option.
  if (dev_id.empty() || dev_id[0] == '-') return false;
  CommandResult r = RetryZfsDiskDetection(ctx, schedule_, [&](const Context& c) {
    return BuildCommand(c, std::string(firmware::kSudo),
                        {std::string(firmware::kZFSPoolTool), "cache-disk", "get-partition", dev_id})
        .CombinedOutput();
  });
  if (!r.Ok()) {
    logger_.Warnf(
        "failed to check cache disk {} for partitions after retries (disk may be clean or command "
        "failed): {}, output: {}",
        slot_id, r.error->what(), r.output);
    return false;
  }
  logger_.Debugf("cache disk {} partition output: {}", slot_id, r.output);
  CachePartitions parts;
  try {
    parts = ParseCachePartitions(r.output);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to parse cache partition output for slot {}: {}", slot_id, e.what());
    return false;
  }
  if (parts.empty()) {
    logger_.Debugf("cache disk {} has no partitions", slot_id);
    return false;
  }
  // One foreign label is enough. With labels "", "tank" and "old", and only tank cached, the first
  // two are passed over and the third returns true.
  for (const auto& [part, info] : parts) {
    if (info.part_label.empty()) {
      logger_.Debugf("cache disk {} partition {} has no label, skipping", slot_id, part);
      continue;
    }
    if (KnownPool(info.part_label)) {
      logger_.Debugf("cache disk {} partition {} belongs to known pool {}", slot_id, part, info.part_label);
      continue;
    }
    logger_.Infof("cache disk {} has partition {} with foreign pool label {}", slot_id, part, info.part_label);
    return true;
  }
  return false;
}

}  // namespace sundrel::storage
