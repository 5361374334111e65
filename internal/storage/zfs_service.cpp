/*
 * Reads the ZFS backend's settings and builds the service's state in memory. The constructor loads
 * the stored pools and groups into the pool cache and starts with empty disk and cache-slot
 * caches. Later, live tool output is turned into ZfsPool objects by conversion helpers, to which
 * the service hands its disk sizes, paths and logger.
 */
#include "internal/storage/zfs_service.h"

#include <nlohmann/json.hpp>

#include "internal/storage/firmware_streams.h"
#include "internal/storage/zfs_util.h"
#include "vask/config/section.h"

namespace sundrel::storage {

ZfsSettings ZfsSettingsFrom(const vask::config::Section& storage_section, const vask::logger::Logger* logger) {
  using std::chrono::nanoseconds;
  ZfsSettings s;
  const nlohmann::json& raw = storage_section.Raw();
  // Without a "zfs" object the section is built on null, and the values read from it fall back to
  // the defaults passed in.
  const nlohmann::json zfs = raw.is_object() && raw.contains("zfs") ? raw.at("zfs") : nlohmann::json();
  const vask::config::Section section(storage_section.Name() + ".zfs", zfs);
  s.arcstats_path = section.Text("arcstatsPath", s.arcstats_path);

  const std::optional<vask::config::Section> storage(storage_section);
  s.grpc_address = GrpcSettingText(storage, "address");
  const nanoseconds retry = GrpcSettingDuration(storage, "retryInterval");
  // Zero, negative or unset leaves the default of ZfsSettings in place; a null logger merely
  // silences the warning.
  if (retry <= nanoseconds::zero()) {
    if (logger) logger->Warnf("grpc.retryInterval is not set or not positive, using {}", "1s");
  } else {
    s.retry_interval = retry;
  }
  s.staleness_check_interval = GrpcSettingDuration(storage, "stalenessCheckInterval");
  s.staleness_threshold = GrpcSettingDuration(storage, "stalenessThreshold");
  s.slow_processing_warn_threshold = GrpcSettingDuration(storage, "slowProcessingWarnThreshold");
  nanoseconds check = nanoseconds::zero();
  // A value that cannot be read as a duration leaves check at zero, so it ends in the same warning
  // and default as a missing one.
  try {
    check = section.Duration("storageImportServiceCheckInterval", nanoseconds::zero());
  } catch (const std::exception&) {
  }
  if (check <= nanoseconds::zero()) {
    if (logger) logger->Warnf("zfs.storageImportServiceCheckInterval is not positive, using {}", "10s");
  } else {
    s.storage_import_check_interval = check;
  }
  return s;
}

// The parameters are moved from, so later initialisers must use the members logger_ and db_.
// InitCache runs last because it needs both.
ZfsService::ZfsService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                       std::shared_ptr<EventBus> bus, ZfsSettings settings, SmartSupportProbe probe)
    : logger_(std::move(logger)),
      db_(std::move(db)),
      bus_(std::move(bus)),
      settings_(std::move(settings)),
      disk_cache_(probe),
      cache_slot_cache_(probe),
      smart_test_manager_(std::make_shared<SmartTestManager>(logger_, NewSmartTestDBRepository(db_))),
      refresher_([this] { RefreshOnce(); }, logger_) {
  InitCache();
}

void ZfsService::InitCache() {
  auto [pool_rows, group_rows] = LoadStoredPools(db_, logger_);

  // Filled completely before Reset hands it over, so the cache never holds pools without their
  // groups.
  std::map<std::string, std::shared_ptr<ZfsPool>> pools;
  for (const auto& row : pool_rows) {
    // Rows of the other backend stay where they are.
    if (row.storage_type != kStorageTypeZFS) continue;
    ZfsPoolFields f;
    f.id = row.id;
    f.name = row.id;
    f.number = row.number;
    f.raid_level = row.prefer_raid_level;
    f.type = std::string(kPoolTypeZpool);
    // Stored rows say nothing about the live state, so a pool starts as mounting.
    f.health_status = std::string(kPoolHealthStatusMounting);
    pools[row.id] = NewZfsPool(std::move(f));
  }
  for (const auto& row : group_rows) {
    auto it = pools.find(row.storage_pool_id);
    if (it == pools.end()) {
      // A group without its pool is logged and left out; the rest still load.
      logger_.Errorf("failed to find pool for vdev {}", row.id);
      continue;
    }
    ZfsGroup g;
    g.number = row.number;
    g.id = row.id;
    g.remnant_reason = row.remnant_reason;
    std::unique_lock lock(it->second->mu);
    auto& groups = row.group_type == kGroupTypeMetadata ? it->second->metadata_groups : it->second->raid_groups;
    groups[row.id] = std::move(g);
  }
  pool_cache_.Reset(std::move(pools));
  disk_cache_.Reset();
  cache_slot_cache_.Reset();
}

std::shared_ptr<ZfsPool> ZfsService::CreatePoolCache(const RaidLevel& level) {
  ZfsPoolFields f;
  f.id = NewZFSPoolID();
  // A new pool is named after its generated id, as InitCache does for stored ones.
  f.name = f.id;
  f.raid_level = level;
  f.type = std::string(kPoolTypeZpool);
  f.operation_status = std::string(kPoolOperationStatusCreating);
  auto pool = NewZfsPool(std::move(f));
  pool_cache_.AddTmpPool(pool);
  return pool;
}

L2ARCStats ZfsService::GetL2ARCStatsIfNeeded(const ZstgcorePoolStatus& status) const {
  // The qualified name is required: unqualified, it would find this member function instead of the
  // free one.
  return sundrel::storage::GetL2ARCStatsIfNeeded(status, settings_.arcstats_path, logger_);
}

std::shared_ptr<ZfsPool> ZfsService::ConvertZstgcoreToZFSPool(const std::string& name, const ZstgcorePool& pool,
                                                              const L2ARCStats& stats) const {
  ZfsPoolSources sources;
  // Sizes come from the disk cache, so disks not yet reported there have none to offer.
  sources.disk_sizes = disk_cache_.GetDiskSizeMap();
  sources.mounts_path = settings_.mounts_path;
  sources.logger = &logger_;
  return sundrel::storage::ConvertZstgcoreToZFSPool(name, pool, stats, sources);
}

}  // namespace sundrel::storage
