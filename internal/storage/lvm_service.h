#pragma once

// The LVM/Btrfs backend of the storage service. Built from the database
// (pools and raid groups of storage_pools and raid_groups, each
// "storageNotFound" until the firmware reports it), connected to the
// firmware's storage service over gRPC, and kept current by merging the
// firmware's space and slot reports into its caches.
//
//   auto s = NewLvmService(logger, db, &storage_section);
//   s->Connect();                 // never waits for the firmware
//   s->UpdatePools(msg.space());  // one space-state message
//   s->GetStorage();
//   s->Disconnect();              // waits for its background tasks
//
// Operations on pools, disks, caches and scrubs check the request against the
// caches and queue one task on the serial engine (lvm_ops_*.cpp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/background_tasks.h"
#include "internal/storage/lvm_cache.h"
#include "internal/storage/lvm_callbacks.h"
#include "internal/storage/lvm_pb_fwd.h"
#include "internal/storage/lvm_streams.h"
#include "internal/storage/repository.h"
#include "internal/storage/service.h"
#include "internal/storage/smart_test_manager.h"
#include "internal/storage/task_handler.h"
#include "vask/config/section.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace sundrel::storage {

// Homes folder of a pool below its mount point; its birth time is the
// storage ID of a legacy pool.
inline constexpr std::string_view kLegacyHomesDir = "/.srv/.sundrel/homes";

// The pool of an earlier version of the program, still to be given its
// firmware ID. Runs on the reconciliation task only.
class LegacyPool {
 public:
  LegacyPool(std::shared_ptr<vask::database::DB> db, std::string id, std::string storage_id)
      : db_(std::move(db)), id_(std::move(id)), storage_id_(std::move(storage_id)) {}
  const std::string& ID() const { return id_; }
  const std::string& StorageID() const { return storage_id_; }
  // Whether the pool mounted at `mount_point` is this one. Throws "get
  // current storage id: %w" when the homes folder's birth time cannot be
  // read (never a false match).
  bool StorageExists(const std::string& mount_point) const;
  // Moves the legacy rows (storage_pools, raid_groups, policies,
  // shared_drives) to `pool_id` in one transaction; "migrate: %w" on
  // failure, nothing changed.
  void Migrate(const std::string& pool_id, const LvmRaidGroup* group) const;

 private:
  std::shared_ptr<vask::database::DB> db_;
  std::string id_;
  std::string storage_id_;
};

// The storage ID of a homes folder: its birth time in Unix nanoseconds.
// Throws "home dir not found: %w" or "get file time: %w".
std::string GetCurrentStorageID(const std::string& path);

struct LvmServiceOptions {
  std::chrono::milliseconds dangling_check_delay = LvmDiskCache::kDanglingCheckDelay;
  std::chrono::milliseconds failed_event_wait{2000};
  std::chrono::milliseconds cache_policy_revert_after = std::chrono::minutes(10);
  RetryPolicy db_retry = kWriteRetry;
  SmartSupportCheck smart_check = CheckSmartTestSupported;
  std::string sys_block = "/sys/block";  // where md arrays show their sync action
  // Where tool failures are reported (category, text); empty: nowhere.
  std::function<void(std::string_view, std::string_view)> send_error;
  // The cache flush's dirty-size watcher: how often it reads the size, and
  // how long the size may stay without falling before the flush fails.
  std::chrono::milliseconds dirty_size_poll{2000};
  std::chrono::milliseconds dirty_size_stall_limit = std::chrono::minutes(30);
  // The clock of the state streams' retries and staleness checks; null:
  // the system's.
  std::shared_ptr<StreamClock> stream_clock;
  // Tests only: runs in a volume report after the volume matched no pool
  // and before it is registered as found on the disks.
  std::function<void()> before_found_decision;
};

class LvmService : public Service {
 public:
  LvmService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
             std::optional<vask::config::Section> config, LvmServiceOptions options = {});
  ~LvmService() override;

  // Service: the frame.
  void Connect() override;
  void Disconnect() noexcept override;
  std::vector<std::string> PostRestore() override;
  Storage GetStorage() override;
  std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view name) override;

  // Service: operations (lvm_ops_*.cpp).
  void AssignHotspare(const Context&, const std::string&) override;
  void CancelScrub(const Context&, const std::string&) override;
  void CancelSmartTest(const Context&, const std::string&, bool, const std::string&) override;
  void ConvertHotspare(const Context&, const std::string&) override;
  void CreateCache(const CacheCreateOpts&) override;
  void CreatePool(const PoolCreateOpts&) override;
  void CreateSmartTest(const Context&, const std::string&, bool, const SmartTestType&) override;
  void DeletePool(const std::string&) override;
  void DeleteRaidGroup(const std::string&, const std::string&) override;
  void EraseCacheSlot(const Context&, const std::string&) override;
  void EraseDisk(const Context&, const std::string&) override;
  std::vector<ExpansionInfo> GetExpansionInfos() override;
  std::optional<DedupInfo> GetPoolDedupInfo(const Context&, const std::string&) override;
  std::vector<SmartTestDB> GetSmartTestHistory(const Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                               const std::string& serial, int limit) override;
  void OfflineDisk(const Context&, const std::string&, const std::string&) override;
  void OnlineDisk(const Context&, const std::string&, const std::string&) override;
  void PauseScrub(const Context&, const std::string&) override;
  void RemoveCache(const CacheRemoveOpts&) override;
  void RemoveHotspare(const Context&, const std::string&) override;
  void ReplaceDisk(const Context&, const std::string&, const DiskReplacesOpts&) override;
  void ResumeScrub(const Context&, const std::string&) override;
  void StartScrub(const Context&, const std::string&) override;
  void UpdateCache(const CacheUpdateOpts&) override;
  void UpdatePool(const PoolUpdateOpts&) override;
  void UpdateRaidGroup(const Context&, const std::string&, const std::string&, const RaidGroupUpdateOpts&) override;

  // Cache initialisation.
  void InitCache();
  LvmPoolPtr CreatePoolCache(const RaidLevel& level);

  // Reconciliation of the firmware's reports.
  void UpdatePools(const PbList<fwv2::Space>& spaces);
  void UpdatePoolID(const std::string& tmp_id, const std::string& id);
  void UpdateDisks(const PbList<fwv2::SlotDisk>& slots, bool is_cache_slots);
  void CollectDriveFailureAnalytics(const std::string& model, const std::string& firmware, const DiskState& old_state,
                                    const DiskState& new_state);

  // The merge of one reported pool into its cached pool.
  void MergePool(const LvmPoolPtr& cached, const LvmPoolPtr& reported);
  std::vector<DiskName> CollectBtrfsFailedDisks(const std::vector<std::string>& members);

  std::vector<CacheSlot> ToCacheSlotsWithPairFormat();

  std::shared_ptr<LvmPoolCache> PoolCache() const;
  std::shared_ptr<LvmDiskCache> DiskCache() const;
  std::shared_ptr<LvmDiskCache> CacheSlotCache() const;
  const std::shared_ptr<EventBus>& Bus() const { return bus_; }
  // Waits until every counted background task has ended.
  void WaitBackground();
  // Takes up the SMART tests a former run left running (5 s after Connect).
  void RestoreSmartTests();

 private:
  // The event callbacks (lvm_callbacks.cpp) and the state streams
  // (lvm_streams.cpp) work on the service's own state.
  friend class LvmEventCallbacks;
  friend class LvmStateStreams;

  // Operation helpers (lvm_ops_*.cpp).
  // Starts `task` on the serial engine; `hold` is kept until the task ends.
  void QueueTask(Task task, std::shared_ptr<TaskHold> hold = nullptr);
  // Marks the slots as used by one operation until the returned value is
  // let go: from its submission to its end. Refuses with ErrValidationFailed
  // a slot that another operation holds.
  std::shared_ptr<TaskHold> HoldSlots(const std::vector<std::string>& slot_ids);
  // Restores a pool whose operation was refused after its status guard.
  void RestorePoolStatus(const LvmPoolPtr& pool, const PoolStatus& previous);
  // The optional flush and the removal of a pool's cache.
  void AddCacheRemoval(Task& task, const LvmPoolPtr& pool, const LvmCache& cache, const std::string& volume,
                       bool formatting);
  void ReportToolError(std::string_view text) const;
  void CheckSlotsFree(const std::vector<std::string>& slot_ids) const;
  std::function<void()> WatchCacheDirtySize(LvmPoolPtr pool);
  LvmDiskPtr FindSmartDisk(const std::string& slot_id, bool is_cache_slot) const;
  void OnSmartTestUpdated(const RunningSmartTest& test);
  void AddSubjects();
  void MigrateLegacyPool(const LvmPoolPtr& reported);
  void RemovePoolRemnant(const LvmPoolPtr& cached);
  void RemoveRaidGroupRemnant(const LvmPoolPtr& cached, const LvmPoolPtr& reported);
  void PublishPoolEventWithRetry(vask::ctx::Context ctx, PoolStatusChangedEvent event, std::vector<std::string> members);
  void RevertCachePolicy(vask::ctx::Context ctx, LvmPoolPtr pool);
  // Starts `fn` as a background task that Disconnect waits for.
  void Go(std::function<void()> fn);
  vask::ctx::Context ServiceContext() const;

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  std::optional<vask::config::Section> config_;
  LvmServiceOptions options_;
  std::shared_ptr<EventBus> bus_;
  // The slots that pool creations and updates, hot-spare tasks and erases
  // hold; shared with the holds, which may end after the service.
  struct HeldSlots {
    std::mutex mu;
    std::set<std::string> slots;
  };
  std::shared_ptr<HeldSlots> held_slots_ = std::make_shared<HeldSlots>();
  std::unique_ptr<TaskHandler> task_handler_;
  std::shared_ptr<SmartTestManager> smart_test_manager_;
  std::unique_ptr<LvmEventCallbacks> callbacks_;

  mutable std::mutex caches_mu_;
  std::shared_ptr<LvmPoolCache> pool_cache_;
  std::shared_ptr<LvmDiskCache> disk_cache_;
  std::shared_ptr<LvmDiskCache> cache_slot_cache_;

  mutable std::mutex conn_mu_;
  std::shared_ptr<std::stop_source> cancel_;
  vask::ctx::Context ctx_;
  std::shared_ptr<grpc::Channel> conn_;

  BackgroundTasks background_;

  std::atomic<std::int64_t> space_state_last_recv_{0};
  std::atomic<std::int64_t> disk_state_last_recv_{0};
  std::atomic<std::int64_t> cache_slot_last_recv_{0};
};

std::shared_ptr<LvmService> NewLvmService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                          const vask::config::Section* config, LvmServiceOptions options = {});

}  // namespace sundrel::storage
