#pragma once

// The ZFS backend's service record: the settings, the caches, the two raw
// slot caches and the event bus. Building it loads the pools and groups from
// the database (InitCache); Connect starts the task engine, the firmware
// connection and the background tasks, Disconnect stops them and waits.
//
//   auto svc = NewZFSService(logger, db, storage_section, unit_state);
//   svc->Connect();                   // import-service watch, 5-s pool poll
//   svc->UpdatePoolsFromZstgcore();   // one refresh, never interleaved
//   svc->Disconnect();                // every background task has ended
//
//   ZfsService svc(logger, db, bus, ZfsSettingsFrom(storage_section));
//   auto pool = svc.CreatePoolCache(std::string(kRaidLevelZ1));   // a temporary pool, "creating"
//   auto fresh = svc.ConvertZstgcoreToZFSPool(name, record, svc.GetL2ARCStatsIfNeeded(status));

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/storage/background_tasks.h"
#include "internal/storage/event_bus.h"
#include "internal/storage/repository.h"
#include "internal/storage/service.h"
#include "internal/storage/multiple_task_handler.h"
#include "internal/storage/smart_test_manager.h"
#include "internal/storage/task.h"
#include "internal/storage/zfs_disk_cache.h"
#include "internal/storage/zfs_expansions.h"
#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_pool_record.h"
#include "internal/storage/zfs_pool_status.h"
#include "internal/storage/zfs_refresh_serialiser.h"
#include "internal/storage/zfs_subtask.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace vask::config {
class Section;
}  // namespace vask::config

namespace grpc {
class Channel;
}  // namespace grpc

namespace sundrel::storage {

struct ZfsSettings {
  // The kernel's ARC statistics; "zfs.arcstatsPath" of the "storage"
  // section, so that a test can point it at a file of its own.
  std::string arcstats_path = std::string(kDefaultArcstatsPath);
  std::string mounts_path = std::string(kDefaultMountsPath);
  // "grpc.address": the firmware endpoint (storage and accessory APIs).
  std::string grpc_address;
  // "grpc.retryInterval": the pause between reopen attempts of a stream.
  std::chrono::nanoseconds retry_interval{std::chrono::seconds(1)};
  // "zfs.storageImportServiceCheckInterval": the import-service watch's poll.
  std::chrono::nanoseconds storage_import_check_interval{std::chrono::seconds(10)};
  // "grpc.stalenessCheckInterval", "grpc.stalenessThreshold" and
  // "grpc.slowProcessingWarnThreshold" of the state streams; zero or less
  // gives the streams' defaults.
  std::chrono::nanoseconds staleness_check_interval{0};
  std::chrono::nanoseconds staleness_threshold{0};
  std::chrono::nanoseconds slow_processing_warn_threshold{0};
  // The pool poll's period; the first refresh comes one period after Connect.
  std::chrono::nanoseconds pool_poll_interval{std::chrono::seconds(5)};
};

// The settings from the "storage" section; absent keys give the defaults. A
// missing or non-positive retry interval stays 1 s and a non-positive import
// check interval becomes 10 s, each with one warning on `logger` when given.
ZfsSettings ZfsSettingsFrom(const vask::config::Section& storage_section,
                            const vask::logger::Logger* logger = nullptr);

// The firmware unit that imports the pools at boot.
inline constexpr std::string_view kStorageImportService = "zstorage-import.service";
inline constexpr std::string_view kServiceStateActive = "active";

// The drive-config daemon's answer for a system unit ("active", ...);
// throws when the daemon cannot be asked.
using ServiceStateFn = std::function<std::string(const std::string& unit)>;

// A manager Connect starts and Disconnect closes (hot spares, foreign
// disks, io statistics); each is optional.
class ZfsComponent {
 public:
  virtual ~ZfsComponent() = default;
  virtual void Start() = 0;
  virtual void Close() = 0;
};

struct ZfsComponents {
  std::shared_ptr<ZfsComponent> hot_spare_manager;
  std::shared_ptr<ZfsComponent> foreign_disk_detector;
  std::shared_ptr<ZfsComponent> iostat_monitor;
  // The hot-spare synchronisation and the per-pool io-statistics monitor
  // the event callbacks drive; each optional. Starting throws on failure.
  std::function<void()> sync_hot_spares;
  std::function<void(const std::string& pool_id)> start_pool_iostat;
  std::function<void(const std::string& pool_id)> stop_pool_iostat;
  // The foreign-data checks of newly seen disks and cache slots.
  NewDiskCheck check_disk_zfs_data;
  std::function<void(const std::vector<std::shared_ptr<ZfsCacheSlot>>&)> check_cache_slot_zfs_data;
  // The task engine's event and unexecuted-sub-task mappings; empty: the
  // backend's own (ZfsTaskToEvent, ZfsGetUnexecuted).
  TaskToEventFn task_to_event;
  GetUnexecutedFn get_unexecuted;
};

class ZfsService {
 public:
  // Loads the caches from the database (InitCache). `probe` is the SMART
  // support check of the disk caches (smartctl when empty).
  ZfsService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::shared_ptr<EventBus> bus,
             ZfsSettings settings = {}, SmartSupportProbe probe = {});
  ZfsService(const ZfsService&) = delete;
  ZfsService& operator=(const ZfsService&) = delete;
  // Disconnects first.
  ~ZfsService();

  // Starts the task engine, opens the firmware connection, starts the
  // components and the background tasks (import-service watch, pool poll).
  // Throws the first set-up error; the engine stays started then.
  void Connect();
  // Stops what Connect started; every background task has ended when it
  // returns. Never throws.
  void Disconnect() noexcept;
  // After a restore of the application's data: disconnects, reloads the
  // caches from the database, deletes the pool rows of the other backend
  // and connects again. Returns the IDs of the deleted rows.
  std::vector<std::string> PostRestore();
  // A snapshot of the caches; never fails.
  Storage GetStorage() const;

  // One refresh of the pools from the pool tool's status document (read,
  // merge, publish, detach, disk refresh), one at a time: returns after a
  // refresh that began after the call.
  void UpdatePoolsFromZstgcore();

  // Merges firmware cache slots into the cache-slot records, each with the
  // pools whose read cache lives on it (asked of the pool tool, 3 s); a
  // failed status query leaves every record as it was.
  void UpdateCacheSlots(const std::vector<SlotDisk>& slots);
  // What a disk or expansion update works on.
  ZfsDiskRefresh DiskRefresh();
  // The latest finished SMART test of a slot; none on failure.
  SmartHistoryLookup SmartLookup() const;

  // The pool operations. Each checks the request, marks the pool (and for
  // creation and deletion its disks) and queues one task on the engine;
  // success means the task was queued. Checks and marks happen under one
  // operation lock, so two calls on the same disks or pool cannot both
  // pass; every refusal leaves the caches and marks as they were.
  void CreatePool(const PoolCreateOpts& opts);
  // Adds groups (each taking the lowest free number) or grows one group.
  void UpdatePool(const PoolUpdateOpts& opts);
  void DeletePool(const std::string& pool_id);
  // Puts each new disk in its old disk's place; the new disks must be free.
  void ReplaceDisk(const vask::ctx::Context& ctx, const std::string& pool_id, const DiskReplacesOpts& opts);
  // A global spare of every pool where the disk sits, or no longer one.
  // Assignment refuses a disk that is a member, a spare or in an operation
  // before it prepares (wipes) it.
  void AssignHotspare(const vask::ctx::Context& ctx, const std::string& slot_id);
  void RemoveHotspare(const vask::ctx::Context& ctx, const std::string& slot_id);
  void ConvertHotspare(const vask::ctx::Context& ctx, const std::string& slot_id);
  // Scrubs as one-step tasks, refused by the raid groups' scrub flags.
  void StartScrub(const vask::ctx::Context& ctx, const std::string& pool_id);
  void PauseScrub(const vask::ctx::Context& ctx, const std::string& pool_id);
  void ResumeScrub(const vask::ctx::Context& ctx, const std::string& pool_id);
  void CancelScrub(const vask::ctx::Context& ctx, const std::string& pool_id);
  // SMART self-tests of a disk, or with the flag of a cache slot, through
  // the shared SMART test manager. A second test on a slot is refused with
  // ErrTaskIsProcessing inside; every change of a test's row is stored in
  // the record and published as "disk.smart.test.updated".
  void CreateSmartTest(const vask::ctx::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                       const SmartTestType& type);
  void CancelSmartTest(const vask::ctx::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                       const std::string& aborted_by);
  // Finished tests of the slot, newest first; an empty serial filters
  // nothing, a limit of 0 or less means all.
  std::vector<SmartTestDB> GetSmartTestHistory(const vask::ctx::Context& ctx, const std::string& slot_id,
                                               bool is_cache_slot, const std::string& serial, int limit);
  // The pools' read cache on the optimal cache slots, one partition per pool
  // sized by capacity: created for `pool_ids`, rebuilt for them (every pool
  // with a cache loses it first; an empty list is refused), or removed from
  // every pool that has one (nothing queued when none has). Each queues one
  // task and reserves nothing before.
  void CreateCache(const CacheCreateOpts& opts);
  void UpdateCache(const CacheUpdateOpts& opts);
  void RemoveCache(const CacheRemoveOpts& opts);
  // Wipes a cache disk that serves no pool (both clean commands) and clears
  // its foreign-data mark; the slot shows "erasing" meanwhile. Refuses a
  // slot in use by a pool or by another operation.
  void EraseCacheSlot(const vask::ctx::Context& ctx, const std::string& slot_id);
  // A member out of service and back, run at once; taking one out while
  // the pool rebuilds onto others gives ErrTaskIsProcessing.
  void OfflineDisk(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& slot_id);
  void OnlineDisk(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& slot_id);
  // A pool member at risk or failed is taken out of its pool ("-f"); a
  // disk of no pool is wiped only when it holds foreign data.
  void EraseDisk(const vask::ctx::Context& ctx, const std::string& slot_id);
  // ZFS keeps a group's level and its groups for the pool's life: both
  // refuse without touching any state.
  void UpdateRaidGroup(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& raid_group_id,
                       const RaidGroupUpdateOpts& opts);
  void DeleteRaidGroup(const std::string& pool_id, const std::string& raid_group_id);

  // The components and mappings the next Connect uses.
  void SetComponents(ZfsComponents components);
  ZfsComponents Components() const;
  void SetServiceState(ServiceStateFn service_state);
  // The service context; a background one before Connect.
  vask::ctx::Context ServiceContext() const;
  // The task engine while connected, else null.
  MultipleTaskHandler* TaskHandler() const;
  // The running background tasks.
  int BackgroundTasks() const;

  // Refills the pool cache from the stored pools and groups and empties the
  // disk and cache-slot caches. Database errors and groups without a pool
  // are logged and skipped.
  void InitCache();
  // A new temporary pool "creating" with a fresh pool ID as ID and name.
  std::shared_ptr<ZfsPool> CreatePoolCache(const RaidLevel& level);

  // The L2ARC counters for one refresh (see GetL2ARCStatsIfNeeded).
  L2ARCStats GetL2ARCStatsIfNeeded(const ZstgcorePoolStatus& status) const;
  // A fresh pool record; group sizes come from the disk cache.
  std::shared_ptr<ZfsPool> ConvertZstgcoreToZFSPool(const std::string& name, const ZstgcorePool& pool,
                                                    const L2ARCStats& stats) const;

  const vask::logger::Logger& Logger() const { return logger_; }
  const std::shared_ptr<vask::database::DB>& DB() const { return db_; }
  EventBus& Bus() const { return *bus_; }
  const ZfsSettings& Settings() const { return settings_; }
  ZfsPoolCache& PoolCache() { return pool_cache_; }
  ZfsDiskCache& DiskCache() { return disk_cache_; }
  ZfsCacheSlotCache& CacheSlotCache() { return cache_slot_cache_; }
  SlotCache& DiskSlotCache() { return disk_slot_cache_; }
  SlotCache& CacheSlotSlotCache() { return cache_slot_slot_cache_; }
  ZfsExpansionCache& ExpansionCache() { return expansion_cache_; }
  const ZfsPoolCache& PoolCache() const { return pool_cache_; }
  const ZfsDiskCache& DiskCache() const { return disk_cache_; }

  // Set once every stored pool was seen in the tool's output.
  std::atomic<bool> initial_pools_import_complete{false};
  // Set once the pool import service was seen active.
  std::atomic<bool> initial_storage_import_service_active{false};

  // Stamps of the last state-stream messages, Unix nanoseconds.
  std::atomic<std::int64_t> disk_state_last_recv{0};
  std::atomic<std::int64_t> cache_slot_last_recv{0};
  std::atomic<std::int64_t> expansion_last_recv{0};

  // Starts `fn` as a background task that Disconnect waits for.
  void Go(std::function<void()> fn);

 private:
  void RefreshOnce();
  void CheckStorageImportService(vask::ctx::Context ctx);
  void ObservePoolStatus(vask::ctx::Context ctx);
  // Takes up the SMART tests a former run left running, 5 s after Connect
  // unless `ctx` ends first.
  void RestoreSmartTests(const vask::ctx::Context& ctx);
  void OnSmartTestUpdated(const RunningSmartTest& test);
  // Waits `d` or until `ctx` ends; false when it ended.
  static bool Sleep(const vask::ctx::Context& ctx, std::chrono::nanoseconds d);

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<EventBus> bus_;
  ZfsSettings settings_;
  ZfsPoolCache pool_cache_;
  ZfsDiskCache disk_cache_;
  ZfsCacheSlotCache cache_slot_cache_;
  SlotCache disk_slot_cache_;
  SlotCache cache_slot_slot_cache_;
  ZfsExpansionCache expansion_cache_;
  std::shared_ptr<SmartTestManager> smart_test_manager_;
  RefreshSerialiser refresher_;

  void Scrub(const std::string& pool_id, ZfsScrubAction action);
  std::pair<std::shared_ptr<ZfsPool>, std::shared_ptr<ZfsDisk>> PoolAndDisk(const std::string& pool_id,
                                                                            const std::string& slot_id);
  void ChangeMember(const vask::ctx::Context& ctx, ZfsPool& pool, ZfsDisk& disk, bool online);
  void EraseForeignDisk(const vask::ctx::Context& ctx, ZfsDisk& disk);
  // The names of the pools a global spare at `location` serves.
  std::vector<std::string> SparePools(const std::string& location) const;
  // Held by a change operation from its checks until its marks are set.
  std::mutex operation_mu_;
  // Submits on the service context; throws when the engine is not running.
  void SubmitTask(Task task, std::string_view name);

  mutable std::mutex conn_mu_;
  ServiceStateFn service_state_;
  ZfsComponents components_;
  std::shared_ptr<std::stop_source> cancel_;
  vask::ctx::Context ctx_;
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<MultipleTaskHandler> task_handler_;

  ::sundrel::storage::BackgroundTasks background_;
};

// The service as start-up builds it: a fresh bus with the backend's
// subjects, the settings of the "storage" section and the package-wide
// operation timeout ("operationTimeout", 6 min when absent or zero).
// `service_state` asks the drive-config daemon for a unit's state.
std::shared_ptr<ZfsService> NewZFSService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                          const vask::config::Section& storage_section, ServiceStateFn service_state,
                                          SmartSupportProbe probe = {});

// Registers every event name the ZFS backend publishes, each with its record
// type.
void AddZfsSubjects(EventBus& bus);

}  // namespace sundrel::storage
