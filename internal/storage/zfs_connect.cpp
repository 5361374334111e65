// The ZFS service's frame: construction for start-up, Connect with its
// background tasks, Disconnect, PostRestore, GetStorage and the pool refresh
// from the pool tool.

#include <grpcpp/channel.h>

#include <fmt/format.h>

#include "internal/storage/events.h"
#include "internal/storage/firmware_tools.h"
#include "internal/storage/service.h"
#include "internal/storage/zfs_callbacks.h"
#include "internal/storage/zfs_disks.h"
#include "internal/storage/zfs_refresh.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_task_events.h"
#include "internal/storage/zfs_streams.h"
#include "vask/ctx/sleep.h"
#include "vask/config/section.h"
#include "vask/errors/error.h"
#include "vask/grpc/client/client.h"

namespace sundrel::storage {

namespace {

constexpr int kTaskWorkers = 100;
constexpr int kTaskQueue = 10;
constexpr std::chrono::minutes kTaskWorkerExpiry{5};

}  // namespace

void AddZfsSubjects(EventBus& bus) {
  bus.AddSubject(kEventPoolAdded, PoolAddedEvent{});
  bus.AddSubject(kEventPoolUpdated, PoolUpdatedEvent{});
  bus.AddSubject(kEventPoolRemoved, PoolRemovedEvent{});
  bus.AddSubject(kEventVdevAdded, VdevAddedEvent{});
  bus.AddSubject(kEventDiskReplaced, DiskReplacedEvent{});
  bus.AddSubject(kEventDiskOfflined, DiskOfflinedEvent{});
  bus.AddSubject(kEventDiskOnlined, DiskOnlinedEvent{});
  bus.AddSubject(kEventDiskHotSpareUpdated, DiskHotSpareUpdatedEvent{});
  bus.AddSubject(kEventDiskRemovedFromPool, DiskRemovedFromPoolEvent{});
  bus.AddSubject(kEventPoolStatusChanged, PoolStatusChangedEvent{});
  bus.AddSubject(kEventDiskStateChanged, DiskStateChangedEvent{});
  bus.AddSubject(kEventDiskStatUpdated, DiskStatUpdatedEvent{});
  bus.AddSubject(kEventDiskSmartTestUpdated, DiskSmartTestUpdatedEvent{});
  bus.AddSubject(kEventPoolMountStatusChanged, PoolMountStatusChangedEvent{});
  bus.AddSubject(kEventPoolActionCompleted, PoolActionCompletedEvent{});
  bus.AddSubject(kEventPoolIOStatUpdated, PoolIOStatUpdatedEvent{});
  bus.AddSubject(kEventPoolUsageChanged, PoolUsageChangedEvent{});
  bus.AddSubject(kEventCacheAdded, CacheAddedEvent{});
  bus.AddSubject(kEventCacheUpdated, CacheUpdatedEvent{});
  bus.AddSubject(kEventCacheRemoved, CacheRemovedEvent{});
  bus.AddSubject(kEventCacheStatusChanged, CacheStatusChangedEvent{});
  bus.AddSubject(kEventCacheSlotStateChanged, DiskStateChangedEvent{});
  bus.AddSubject(kEventAnalyticsDiskStateChanged, AnalyticsDiskStateChangedEvent{});
  bus.AddSubject(kEventPoolScrubProgress, ScrubProgressEvent{});
  bus.AddSubject(kEventPoolScrubCompleted, ScrubCompletedEvent{});
  bus.AddSubject(kEventExpansionConnected, ExpansionConnectedEvent{});
  bus.AddSubject(kEventExpansionDisconnected, ExpansionDisconnectedEvent{});
  bus.AddSubject(kEventExpansionStatusChanged, ExpansionStatusChangedEvent{});
  bus.AddSubject(kEventInternalPoolInitialized, ZfsPoolInitializedInternalEvent{});
  bus.AddSubject(kEventInternalZfsPoolAdded, ZfsPoolAddedInternalEvent{});
  bus.AddSubject(kEventInternalVdevAdded, VdevAddedInternalEvent{});
  bus.AddSubject(kEventInternalSpecialVdevAdded, SpecialVdevAddedInternalEvent{});
  bus.AddSubject(kEventInternalDiskReplaced, DiskReplacedInternalEvent{});
  bus.AddSubject(kEventInternalDiskErasing, DiskErasingInternalEvent{});
  bus.AddSubject(kEventInternalRaidGroupAdding, RaidGroupAddingInternalEvent{});
  bus.AddSubject(kEventInternalMetadataGroupAdding, MetadataGroupAddingInternalEvent{});
  bus.AddSubject(kEventInternalRaidGroupExpanding, RaidGroupExpandingInternalEvent{});
  bus.AddSubject(kEventInternalMetadataGroupExpanding, MetadataGroupExpandingInternalEvent{});
  bus.AddSubject(kEventInternalZfsCacheAdding, ZfsCacheAddingInternalEvent{});
  bus.AddSubject(kEventInternalZfsCacheUpdating, ZfsCacheUpdatingInternalEvent{});
  bus.AddSubject(kEventInternalScrubResuming, ScrubResumingInternalEvent{});
  bus.AddSubject(kEventInternalScrubStarted, ScrubStartedInternalEvent{});
  bus.AddSubject(kEventInternalScrubPaused, ScrubPausedInternalEvent{});
  bus.AddSubject(kEventInternalScrubCancelled, ScrubCancelledInternalEvent{});
}

std::shared_ptr<ZfsService> NewZFSService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                          const vask::config::Section& storage_section, ServiceStateFn service_state,
                                          SmartSupportProbe probe) {
  std::shared_ptr<EventBus> bus = NewEventBus();
  AddZfsSubjects(*bus);
  ZfsSettings settings = ZfsSettingsFrom(storage_section, &logger);
  auto svc = std::make_shared<ZfsService>(std::move(logger), std::move(db), std::move(bus), std::move(settings),
                                          std::move(probe));
  svc->SetServiceState(std::move(service_state));
  SubscribeZfsEvents(*svc);
  SetOperationTimeout(OperationTimeoutFrom(storage_section));
  return svc;
}

ZfsService::~ZfsService() {
  bool connected = false;
  {
    std::lock_guard l(conn_mu_);
    connected = cancel_ || task_handler_;
  }
  if (connected) Disconnect();
  if (smart_test_manager_) smart_test_manager_->Stop();
}

void ZfsService::SetComponents(ZfsComponents components) {
  std::lock_guard l(conn_mu_);
  components_ = std::move(components);
}

ZfsComponents ZfsService::Components() const {
  std::lock_guard l(conn_mu_);
  return components_;
}

void ZfsService::SetServiceState(ServiceStateFn service_state) {
  std::lock_guard l(conn_mu_);
  service_state_ = std::move(service_state);
}

vask::ctx::Context ZfsService::ServiceContext() const {
  std::lock_guard l(conn_mu_);
  return cancel_ ? ctx_ : vask::ctx::Background();
}

MultipleTaskHandler* ZfsService::TaskHandler() const {
  std::lock_guard l(conn_mu_);
  return task_handler_.get();
}

int ZfsService::BackgroundTasks() const { return background_.Running(); }

void ZfsService::Go(std::function<void()> fn) { background_.Go(logger_, std::move(fn)); }

bool ZfsService::Sleep(const vask::ctx::Context& ctx, std::chrono::nanoseconds d) {
  return !vask::ctx::SleepOrStop(ctx.StopToken(), std::chrono::ceil<std::chrono::milliseconds>(d));
}

void ZfsService::Connect() {
  logger_.Infof("storage service connecting");
  std::unique_lock l(conn_mu_);
  // Connecting again without Disconnect ends the earlier tasks rather than
  // leaving them to run on a context nobody can cancel.
  if (cancel_) cancel_->request_stop();
  std::unique_ptr<MultipleTaskHandler> earlier = std::move(task_handler_);
  if (earlier) {
    l.unlock();
    earlier->Stop();
    earlier.reset();
    l.lock();
  }
  cancel_ = std::make_shared<std::stop_source>();
  ctx_ = vask::ctx::Background().WithStopToken(cancel_->get_token());

  TaskToEventFn to_event = components_.task_to_event;
  if (!to_event) to_event = ZfsTaskToEvent;
  GetUnexecutedFn unexecuted = components_.get_unexecuted;
  if (!unexecuted) unexecuted = ZfsGetUnexecuted;
  try {
    task_handler_ = NewMultipleTaskHandler(logger_, bus_, std::move(to_event), std::move(unexecuted),
                                           {WithMaxWorkers(kTaskWorkers), WithMaxQueueTasks(kTaskQueue),
                                            WithWorkerExpiryDuration(kTaskWorkerExpiry)});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create multiple task handler: {}", e.what());
    throw;
  }
  try {
    task_handler_->Start();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to start multiple task handler: {}", e.what());
    throw;
  }
  try {
    conn_ = vask::grpc::client::New(settings_.grpc_address, vask::grpc::client::kInsecure);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create grpc conn: {}", e.what());
    throw;
  }
  const vask::ctx::Context ctx = ctx_;
  const ZfsComponents components = components_;
  l.unlock();
  // Started outside the lock: the detector refreshes the pools first, and
  // the refresh asks for the service context under it.
  for (const auto& c : {components.hot_spare_manager, components.foreign_disk_detector}) {
    if (c) c->Start();
  }

  CheckStorageImportService(ctx);
  Go([this, ctx] { ObservePoolStatus(ctx); });
  l.lock();
  StartZfsStateStreams(*this, conn_, ctx);
  Go([this, ctx] { RestoreSmartTests(ctx); });
  l.unlock();
  if (components.iostat_monitor) components.iostat_monitor->Start();
}

void ZfsService::Disconnect() noexcept {
  logger_.Infof("storage service disconnecting");
  std::unique_ptr<MultipleTaskHandler> engine;
  ZfsComponents components;
  {
    std::lock_guard l(conn_mu_);
    engine = std::move(task_handler_);
    components = components_;
  }
  if (engine) {
    try {
      engine->Stop();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to stop multiple task handler: {}", e.what());
    }
  }
  if (smart_test_manager_) smart_test_manager_->Stop();
  for (const auto& c : {components.iostat_monitor, components.hot_spare_manager, components.foreign_disk_detector}) {
    if (!c) continue;
    try {
      c->Close();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to close component: {}", e.what());
    }
  }
  {
    std::lock_guard l(conn_mu_);
    if (cancel_) {
      cancel_->request_stop();
      cancel_.reset();
    }
    conn_.reset();  // the channel closes when its last user lets go
  }
  background_.Wait();
  // A restore that ran on after the stop above may have started polls.
  if (smart_test_manager_) smart_test_manager_->Stop();
  // The engine's running tasks end with it, after the background tasks.
  engine.reset();
}

std::vector<std::string> ZfsService::PostRestore() {
  logger_.Infof("storage service post-restore: resetting caches and reconnecting");
  Disconnect();
  expansion_cache_.Reset();
  InitCache();
  std::vector<std::string> removed;
  try {
    for (const auto& row : db_->Query("DELETE FROM storage_pools WHERE storage_type IS DISTINCT FROM $1 RETURNING id",
                                      {std::string(kStorageTypeZFS)})) {
      removed.push_back(row.Get<std::string>("id"));
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to remove non-ZFS storage pools on unsupported model: {}", e.what());
    removed.clear();
  }
  try {
    Connect();
  } catch (const std::exception&) {
  }
  return removed;
}

Storage ZfsService::GetStorage() const {
  Storage s;
  s.pools = pool_cache_.ToPools();
  s.disks = disk_cache_.GetMainHostDisks();
  s.cache_slots = cache_slot_cache_.ToCacheSlots();
  s.expansions = BuildExpansions(expansion_cache_, disk_cache_);
  return s;
}

// ---------------------------------------------------------------------------
// Background tasks.

void ZfsService::CheckStorageImportService(vask::ctx::Context ctx) {
  if (initial_storage_import_service_active.load()) return;
  Go([this, ctx = std::move(ctx)] {
    const std::string unit(kStorageImportService);
    logger_.Infof("starting to monitor {} status", unit);
    ServiceStateFn state_of;
    {
      std::lock_guard l(conn_mu_);
      state_of = service_state_;
    }
    while (Sleep(ctx, settings_.storage_import_check_interval)) {
      std::string state;
      try {
        if (!state_of) throw vask::errors::Unavailable("no drive-config client");
        state = state_of(unit);
      } catch (const std::exception& e) {
        logger_.Warnf("failed to get {} state: {}", unit, e.what());
        continue;
      }
      if (state != kServiceStateActive) {
        logger_.Debugf("{} state: {}", unit, state);
        continue;
      }
      initial_storage_import_service_active = true;
      logger_.Infof("{} is now active, stopping monitoring", unit);
      return;
    }
    logger_.Debugf("context cancelled, stopping {} monitoring", unit);
  });
}

void ZfsService::ObservePoolStatus(vask::ctx::Context ctx) {
  while (Sleep(ctx, settings_.pool_poll_interval)) UpdatePoolsFromZstgcore();
}

// ---------------------------------------------------------------------------
// The refresh.

void ZfsService::UpdatePoolsFromZstgcore() { refresher_.Run(); }

void ZfsService::RefreshOnce() {
  const vask::ctx::Context ctx = ServiceContext();
  ZstgcorePoolStatus status;
  {
    const CommandResult r = firmware::ZFSPoolStatusAll(ctx).CombinedOutput();
    if (r.error) {
      logger_.Warnf("failed to get pool status: failed to get pool status: {}", r.error->what());
      return;
    }
    try {
      status = ParseZstgcorePoolStatus(r.output);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get pool status: failed to parse pool status: {}", e.what());
      return;
    }
  }
  const ZfsRefreshResult result = MergeZfsPoolStatus(*this, status, std::chrono::system_clock::now());
  for (const auto& e : result.events) e.PublishOn(*bus_);
  for (const auto& d : result.detaches) {
    const CommandResult r = firmware::ZFSDetachDisk(ctx, d.pool_name, d.disk).CombinedOutput();
    if (r.error) {
      logger_.Errorf("failed to detach replaced disk {} from pool {}: {}, output: {}", d.disk, d.pool_name,
                     r.error->what(), r.output);
    }
  }
  if (auto slots = disk_slot_cache_.GetAllSlots(); !slots.empty()) UpdateZfsDisks(DiskRefresh(), slots);
  if (auto slots = cache_slot_slot_cache_.GetAllSlots(); !slots.empty()) UpdateCacheSlots(slots);
}

SmartHistoryLookup ZfsService::SmartLookup() const {
  auto manager = smart_test_manager_;
  return [manager](const std::string& slot_id, bool is_cache_slot,
                   const std::string& serial) -> std::optional<SmartTestDB> {
    try {
      auto rows = manager->GetSmartTestHistory(vask::ctx::Background(), slot_id, is_cache_slot, serial, 1);
      if (!rows.empty()) return rows.front();
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
}

ZfsDiskRefresh ZfsService::DiskRefresh() {
  NewDiskCheck check;
  {
    std::lock_guard l(conn_mu_);
    check = components_.check_disk_zfs_data;
  }
  return ZfsDiskRefresh{pool_cache_, disk_cache_, disk_slot_cache_, *bus_, logger_, SmartLookup(), std::move(check)};
}

}  // namespace sundrel::storage
