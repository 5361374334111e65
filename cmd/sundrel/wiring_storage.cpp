// Storage of the start-up: the file-system type, the storage service and the
// pools it provisions for drives.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/analytics/manager.h"
#include "internal/deduplication/zfs/manager.h"
#include "internal/notification/deduplication.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/storageevents/detector.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/lvm_service.h"
#include "internal/storage/zfs_detect.h"
#include "internal/storage/zfs_managers.h"
#include "internal/storage/zfs_service.h"
#include "vask/errors/error.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::cmd {

namespace {

namespace storage = sundrel::storage;

// The ZFS backend behind the storage interface: every call goes to the ZFS
// service.
class ZfsStorageService final : public storage::Service {
 public:
  explicit ZfsStorageService(std::shared_ptr<storage::ZfsService> zfs) : zfs_(std::move(zfs)) {}

  void AssignHotspare(const storage::Context& ctx, const std::string& slot_id) override {
    zfs_->AssignHotspare(ctx, slot_id);
  }
  void CancelScrub(const storage::Context& ctx, const std::string& pool_id) override { zfs_->CancelScrub(ctx, pool_id); }
  void CancelSmartTest(const storage::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                       const std::string& aborted_by) override {
    zfs_->CancelSmartTest(ctx, slot_id, is_cache_slot, aborted_by);
  }
  void Connect() override { zfs_->Connect(); }
  void ConvertHotspare(const storage::Context& ctx, const std::string& slot_id) override {
    zfs_->ConvertHotspare(ctx, slot_id);
  }
  void CreateCache(const storage::CacheCreateOpts& opts) override { zfs_->CreateCache(opts); }
  void CreatePool(const storage::PoolCreateOpts& opts) override { zfs_->CreatePool(opts); }
  void CreateSmartTest(const storage::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                       const storage::SmartTestType& type) override {
    zfs_->CreateSmartTest(ctx, slot_id, is_cache_slot, type);
  }
  void DeletePool(const std::string& pool_id) override { zfs_->DeletePool(pool_id); }
  void DeleteRaidGroup(const std::string& pool_id, const std::string& raid_group_id) override {
    zfs_->DeleteRaidGroup(pool_id, raid_group_id);
  }
  void Disconnect() noexcept override { zfs_->Disconnect(); }
  void EraseCacheSlot(const storage::Context& ctx, const std::string& slot_id) override {
    zfs_->EraseCacheSlot(ctx, slot_id);
  }
  void EraseDisk(const storage::Context& ctx, const std::string& slot_id) override { zfs_->EraseDisk(ctx, slot_id); }
  std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view name) override {
    return zfs_->Bus().Observable(name);
  }
  std::vector<storage::ExpansionInfo> GetExpansionInfos() override {
    std::vector<storage::ExpansionInfo> out;
    for (const auto& e : zfs_->ExpansionCache().Expansions()) out.push_back(e->ToExpansionInfo());
    return out;
  }
  std::optional<storage::DedupInfo> GetPoolDedupInfo(const storage::Context& ctx, const std::string& pool_id) override {
    return storage::GetPoolDedupInfo(*zfs_, ctx, pool_id);
  }
  std::vector<storage::SmartTestDB> GetSmartTestHistory(const storage::Context& ctx, const std::string& slot_id,
                                                        bool is_cache_slot, const std::string& serial,
                                                        int limit) override {
    return zfs_->GetSmartTestHistory(ctx, slot_id, is_cache_slot, serial, limit);
  }
  storage::Storage GetStorage() override { return zfs_->GetStorage(); }
  void OfflineDisk(const storage::Context& ctx, const std::string& pool_id, const std::string& slot_id) override {
    zfs_->OfflineDisk(ctx, pool_id, slot_id);
  }
  void OnlineDisk(const storage::Context& ctx, const std::string& pool_id, const std::string& slot_id) override {
    zfs_->OnlineDisk(ctx, pool_id, slot_id);
  }
  void PauseScrub(const storage::Context& ctx, const std::string& pool_id) override { zfs_->PauseScrub(ctx, pool_id); }
  std::vector<std::string> PostRestore() override { return zfs_->PostRestore(); }
  void RemoveCache(const storage::CacheRemoveOpts& opts) override { zfs_->RemoveCache(opts); }
  void RemoveHotspare(const storage::Context& ctx, const std::string& slot_id) override {
    zfs_->RemoveHotspare(ctx, slot_id);
  }
  void ReplaceDisk(const storage::Context& ctx, const std::string& pool_id,
                   const storage::DiskReplacesOpts& opts) override {
    zfs_->ReplaceDisk(ctx, pool_id, opts);
  }
  void ResumeScrub(const storage::Context& ctx, const std::string& pool_id) override { zfs_->ResumeScrub(ctx, pool_id); }
  void StartScrub(const storage::Context& ctx, const std::string& pool_id) override { zfs_->StartScrub(ctx, pool_id); }
  void UpdateCache(const storage::CacheUpdateOpts& opts) override { zfs_->UpdateCache(opts); }
  void UpdatePool(const storage::PoolUpdateOpts& opts) override { zfs_->UpdatePool(opts); }
  void UpdateRaidGroup(const storage::Context& ctx, const std::string& pool_id, const std::string& raid_group_id,
                       const storage::RaidGroupUpdateOpts& opts) override {
    zfs_->UpdateRaidGroup(ctx, pool_id, raid_group_id, opts);
  }

 private:
  std::shared_ptr<storage::ZfsService> zfs_;
};

}  // namespace

std::shared_ptr<sundrel::storage::Service> NewStorageService(const vask::logger::Logger& logger,
                                                             const StorageServiceDeps& deps) {
  if (deps.file_system_type == storage::kFileSystemTypeZFS) {
    logger.Info("New ZFS storage service");
    auto zfs = storage::NewZFSService(logger, deps.db, *deps.storage_section, deps.service_state);
    // The hot-spare manager, the foreign-disk detector and the io-statistics
    // monitor start and stop with the service.
    storage::AttachZfsManagers(*zfs);
    return std::make_shared<ZfsStorageService>(std::move(zfs));
  }
  logger.Info("New existing LVM storage service");
  return storage::NewLvmService(logger, deps.db, deps.storage_section, {.send_error = deps.send_error});
}

StorageFamily::StorageFamily(orvane::application::Application& app, const Peers& peers, Teardowns& teardowns) {
  auto log = app.Logger("app");
  // The storage service; the firmware streams connect in the background, so
  // start-up goes on whatever Connect finds.
  storage_ = NewStorageService(
      app.Logger("storageService"),
      {.db = app.RawDB(),
       .storage_section = &peers.storage_section,
       .service_state = [zdc = &peers.zdc](const std::string& unit) { return zdc->ServiceState(unit); },
       .send_error = [](std::string_view category, std::string_view text) {
         sundrel::analytics::DefaultErrorSender().SendError(category, text);
       },
       .file_system_type = peers.file_system_type});
  // The pools of the storage service, provisioned for drives; every later
  // manager finds its drives' pool through it.
  pools_ = std::make_shared<sundrel::storage::multipool::Manager>(
      app.Logger("storageManager"), peers.zdc, *peers.service_paths,
      sundrel::storage::multipool::ManagerOptions{.drive_user = peers.drive_user});
  // The console's service paths take the multi-pool layout; they ask the
  // pools while those exist.
  peers.service_paths->Exchange(sundrel::zdpath::DefaultServicePathHelper(
      sundrel::zdpath::NewServicePathDB(app.RawDB()), [pools = std::weak_ptr(pools_)] {
        auto p = pools.lock();
        if (!p) throw vask::errors::Unavailable("storage pool manager is not available");
        return p->GetMinPoolID();
      }));
  teardowns.Add("stopping storage pool manager...", [pools = pools_.get()] { pools->Stop(); });
  try {
    storage_->Connect();
  } catch (const std::exception& e) {
    log.Errorf("connect storage service err: {}", e.what());
  }
  teardowns.Add("disconnecting Storage Service...", [storage = storage_.get()] { storage->Disconnect(); });
}

StorageFamily::~StorageFamily() = default;

void StorageFamily::StartPools() { pools_->Start(storage_); }

void StorageFamily::StartDeduplication(orvane::application::Application& app, const DeduplicationPeers& peers,
                                       Teardowns& teardowns) {
  dedup_ = std::make_shared<sundrel::deduplication::zfs::Manager>(app.Logger("deduplicationManager"), app.RawDB(),
                                                                  sundrel::deduplication::zfs::kDefaultMaxTasks);
  dedup_->Start();
  teardowns.Add("stopping deduplication manager...", [dedup = dedup_.get()] { dedup->Close(); });
  // The registrations share in the shared drives' manager, which goes
  // before this family.
  drive_changes_ = dedup_->OnSharedDriveChanged(std::shared_ptr<vask::observer::subject::Observable>(
      peers.shared_drives, &peers.shared_drives->OnChanged()));
  // Each estimate reaches the console owner's clients.
  if (peers.notifications) {
    sundrel::notification::OnDeduplicationRatioEstimationUpdated(*peers.notifications,
                                                                *dedup_->OnDeduplicationRatioEstimationUpdated());
  }
}

std::unique_ptr<StorageFamily> WireStorage(orvane::application::Application& app,
                                           sundrel::consolecontext::ConsoleContext& console,
                                           sundrel::client::Daemon& zdc, Teardowns& teardowns) {
  auto log = app.Logger("app");

  // The storage file-system type, before any storage code reads it: ZFS
  // when "forceZFS" asks for it or the hardware is ZFS hardware, else
  // Btrfs; a type set earlier stays. A console meant for ZFS without a
  // usable ZFS stops here ("validate ZFS requirements failed: ...").
  const auto storage_section = Section(app, "storage");
  if (console.file_system_type.empty()) {
    const storage::ZfsDetector detector(log);
    console.file_system_type =
        storage::IsSupportZFS(log, storage::BackendSelectionSettingsFrom(storage_section.Raw()), detector)
            ? storage::kFileSystemTypeZFS
            : storage::kFileSystemTypeBtrfs;
  }
  log.Infof("storage file system type: {}", console.file_system_type);
  return std::make_unique<StorageFamily>(app,
                                         StorageFamily::Peers{.zdc = zdc,
                                                              .storage_section = storage_section,
                                                              .file_system_type = console.file_system_type,
                                                              .drive_user = console.zdc.drive_user,
                                                              .service_paths = &console.service_paths},
                                         teardowns);
}

void StartStoragePools(StorageFamily& storage, EventsFamily* events,
                       const sundrel::consolecontext::ConsoleContext& console) {
  // Storage events become system events; then the pool manager follows the
  // storage service.
  if (events) {
    events->KeepStorageSubscriptions(
        console.file_system_type == sundrel::storage::kFileSystemTypeZFS
            ? sundrel::storageevents::OnZFSStorageV2Changed(events->SharedCenter(), *storage.Service())
            : sundrel::storageevents::OnStorageV2Changed(events->SharedCenter(), *storage.Service()));
  }
  storage.StartPools();
}

std::function<std::vector<int>()> PoolProvisionStates(std::shared_ptr<sundrel::storage::multipool::Manager> pools) {
  return [p = std::move(pools)] {
    std::vector<int> states;
    for (const auto& [id, state] : p->GetAllProvisionStates()) states.push_back(static_cast<int>(state));
    return states;
  };
}

void WireDeduplication(orvane::application::Application& app, StorageFamily& storage,
                       const SharedDrivesFamily* shared_drives, const AlarmsFamily* alarms,
                       const sundrel::consolecontext::ConsoleContext& console, Teardowns& teardowns) {
  // Deduplication estimates exist on ZFS only; they follow the shared
  // drives (a deleted drive takes its tasks and rows).
  if (console.file_system_type != sundrel::storage::kFileSystemTypeZFS) return;
  storage.StartDeduplication(app,
                             {.shared_drives = shared_drives ? shared_drives->SharedManager() : nullptr,
                              .notifications = alarms ? alarms->Notifications().get() : nullptr},
                             teardowns);
}

}  // namespace sundrel::cmd
