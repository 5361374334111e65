/*
 * Builds the service's pool, disk and cache-slot caches, fills the pools from database rows, and
 * opens and closes the firmware connection that keeps them current. A restore replaces all three
 * caches as a whole, so code takes a shared pointer under caches_mu_ through the accessors and
 * then locks the cache itself. A connection lives from Connect to Disconnect: Connect makes a new
 * stop source and context and starts the streams, and Disconnect requests the stop and waits for
 * the background tasks. Pools carried over from the earlier storage layout are recognised by the
 * birth time of their homes folder and moved to their new ID in one transaction.
 */
#include "internal/storage/lvm_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <grpcpp/channel.h>

#include "internal/storage/errors.h"
#include "internal/storage/lvm_space_pool.h"
#include "internal/storage/lvm_task_events.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"
#include "vask/errors/error.h"
#include "vask/grpc/client/client.h"

namespace sundrel::storage {

namespace errors = vask::errors;
using Lock = std::unique_lock<std::shared_mutex>;
using RLock = std::shared_lock<std::shared_mutex>;

// ---------------------------------------------------------------------------
// Legacy pool.

std::string GetCurrentStorageID(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0) {
    // errno is copied at once because formatting the message may overwrite it.
    int err = errno;
    errors::Error cause(err == ENOENT ? errors::Kind::kNotFound : errors::Kind::kInternal,
                        fmt::format("statx {}: {}", path, std::strerror(err)));
    if (err == ENOENT) throw errors::Error("home dir not found", cause);
    throw errors::Error("get file time", cause);
  }
  // statx can succeed on a file system that records no birth time and then leaves this bit out of
  // the mask. Without the check, the unset time would be turned into an ID.
  if (!(st.stx_mask & STATX_BTIME)) {
    throw errors::Error("get file time",
                        errors::Error(errors::Kind::kUnsupported, fmt::format("get btime {}: not supported", path)));
  }
  // The parts are added as numbers, not joined as text: 2 s and 5 ns give "2000000005".
  std::int64_t ns = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
  return std::to_string(ns);
}

bool LegacyPool::StorageExists(const std::string& mount_point) const {
  try {
    // The constant starts with a slash, so "/volume1" is looked up as
    // "/volume1/.srv/.sundrel/homes".
    return GetCurrentStorageID(mount_point + std::string(kLegacyHomesDir)) == storage_id_;
  } catch (const std::exception& e) {
    throw errors::Error("get current storage id", e);
  }
}

void LegacyPool::Migrate(const std::string& pool_id, const LvmRaidGroup* group) const {
  if (pool_id.empty() || group == nullptr) throw errors::Invalid("poolID or raidGroup is empty");
  try {
    db_->Transaction([&](vask::database::Executor& tx) {
      // Names the failing statement in the error. The rethrow leaves the transaction callback, so
      // the later statements do not run.
      auto step = [&](std::string_view what, std::string_view sql, const std::vector<vask::database::Value>& args) {
        try {
          tx.Exec(sql, args);
        } catch (const std::exception& e) {
          throw errors::Error(std::string(what), e);
        }
      };
      // The pool row is found by its storage ID, while policies and shared drives below are found
      // by the old pool ID. Setting id_for_migration to NULL keeps InitCache from treating the row
      // as a legacy pool on the next load.
      step("update storage_pools",
           "UPDATE storage_pools SET id_for_migration = NULL, id = $1, prefer_raid_level = $2, updated_at = now() "
           "WHERE id_for_migration = $3",
           {pool_id, group->config_level, storage_id_});
      step("create raid_groups", "INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ($1, 1, $2)",
           {group->id, pool_id});
      step("update policies", "UPDATE policies SET storage_pool_id = $1 WHERE storage_pool_id = $2", {pool_id, id_});
      step("update shared_drives", "UPDATE shared_drives SET storage_pool_id = $1 WHERE storage_pool_id = $2",
           {pool_id, id_});
    });
  } catch (const std::exception& e) {
    throw errors::Error("migrate", e);
  }
}

// ---------------------------------------------------------------------------
// Frame.

LvmService::LvmService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                       std::optional<vask::config::Section> config, LvmServiceOptions options)
    : logger_(std::move(logger)), db_(std::move(db)), config_(std::move(config)), options_(std::move(options)) {
  bus_ = NewEventBus();
  task_handler_ = std::make_unique<TaskHandler>(logger_, bus_, LvmTaskToEvent, LvmGetUnexecuted);
  smart_test_manager_ = std::make_shared<SmartTestManager>(logger_, NewSmartTestDBRepository(db_));
  pool_cache_ = std::make_shared<LvmPoolCache>();
  disk_cache_ = std::make_shared<LvmDiskCache>(false, options_.smart_check, options_.dangling_check_delay);
  cache_slot_cache_ = std::make_shared<LvmDiskCache>(true, options_.smart_check, options_.dangling_check_delay);
  // Needs the three caches to exist. The callbacks come later because they receive this service,
  // whose caches must be filled and subjects added by then.
  InitCache();
  AddSubjects();
  callbacks_ = std::make_unique<LvmEventCallbacks>(*this);
  callbacks_->Subscribe(*bus_);
  SetOperationTimeout(config_ ? OperationTimeoutFrom(*config_) : kDefaultOperationTimeout);
}

LvmService::~LvmService() {
  // Stops the streams and waits for the background tasks while the bus, the handler and the caches
  // they use still exist.
  Disconnect();
  // A running task still reads the caches and publishes: let it end first.
  task_handler_.reset();
  disk_cache_->StopChecks();
  cache_slot_cache_->StopChecks();
}

std::shared_ptr<LvmService> NewLvmService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                          const vask::config::Section* config, LvmServiceOptions options) {
  std::optional<vask::config::Section> section;
  // The section is copied, so the caller's pointer has to stay valid only during this call.
  if (config) section = *config;
  return std::make_shared<LvmService>(std::move(logger), std::move(db), std::move(section), std::move(options));
}

// The mutex covers only the copying of the pointer. A caller that holds the result across a
// PostRestore keeps working on the old cache, so take it anew for each operation.
std::shared_ptr<LvmPoolCache> LvmService::PoolCache() const {
  std::lock_guard l(caches_mu_);
  return pool_cache_;
}
std::shared_ptr<LvmDiskCache> LvmService::DiskCache() const {
  std::lock_guard l(caches_mu_);
  return disk_cache_;
}
std::shared_ptr<LvmDiskCache> LvmService::CacheSlotCache() const {
  std::lock_guard l(caches_mu_);
  return cache_slot_cache_;
}

vask::ctx::Context LvmService::ServiceContext() const {
  std::lock_guard l(conn_mu_);
  return ctx_;
}

void LvmService::Go(std::function<void()> fn) { background_.Go(logger_, std::move(fn)); }

void LvmService::WaitBackground() { background_.Wait(); }

void LvmService::Connect() {
  logger_.Infof("storage service connecting");
  std::string address = GrpcSettingText(config_, "address");
  std::shared_ptr<grpc::Channel> conn;
  vask::ctx::Context ctx;
  {
    std::lock_guard l(conn_mu_);
    // A stop source cannot be reset once it was asked to stop, so each connection gets its own.
    cancel_ = std::make_shared<std::stop_source>();
    ctx_ = vask::ctx::Background().WithStopToken(cancel_->get_token());
    try {
      conn_ = vask::grpc::client::New(address, vask::grpc::client::kInsecure);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to create grpc conn: {}", e.what());
      throw;
    }
    // Copies are taken so that the streams start without conn_mu_, which is not recursive and
    // which ServiceContext locks too.
    conn = conn_;
    ctx = ctx_;
  }
  LvmStateStreams(*this, std::move(conn), std::move(ctx)).Start();
  RestoreSmartTests();
}

void LvmService::Disconnect() noexcept {
  logger_.Infof("storage service disconnecting");
  {
    // The lock ends before the wait below, since a background task that calls ServiceContext needs
    // it to finish. A second call finds cancel_ empty and skips the stop request.
    std::lock_guard l(conn_mu_);
    if (cancel_) {
      cancel_->request_stop();
      cancel_.reset();
    }
    conn_.reset();  // the channel closes when its last user lets go
  }
  if (smart_test_manager_) smart_test_manager_->Stop();
  WaitBackground();
}

std::vector<std::string> LvmService::PostRestore() {
  logger_.Infof("storage service post-restore: resetting caches and reconnecting");
  // The old streams and tasks must have ended before the caches are swapped, or they could go on
  // merging reports into the discarded ones.
  Disconnect();
  {
    std::lock_guard l(caches_mu_);
    pool_cache_ = std::make_shared<LvmPoolCache>();
    disk_cache_ = std::make_shared<LvmDiskCache>(false, options_.smart_check, options_.dangling_check_delay);
    cache_slot_cache_ = std::make_shared<LvmDiskCache>(true, options_.smart_check, options_.dangling_check_delay);
  }
  std::vector<std::string> removed;
  try {
    for (const auto& row : db_->Query("DELETE FROM storage_pools WHERE storage_type = 'zfs' RETURNING id")) {
      removed.push_back(row.Get<std::string>("id"));
    }
  } catch (const std::exception& e) {
    logger_.Errorf("failed to remove ZFS storage pools on unsupported model: {}", e.what());
    // Rows may already have been collected when the error comes, so the caller gets an empty list,
    // not a partial one.
    removed.clear();
  }
  // Runs after the delete so that removed pools are not loaded into the new caches.
  InitCache();
  try {
    Connect();
  } catch (const std::exception&) {
  }
  return removed;
}

// The three caches are read one after another, not under a common lock, so a report merged in
// between may show in one part and not in another.
Storage LvmService::GetStorage() {
  Storage s;
  s.pools = PoolCache()->ToPools();
  s.disks = DiskCache()->ToDisks();
  s.cache_slots = ToCacheSlotsWithPairFormat();
  return s;
}

std::vector<CacheSlot> LvmService::ToCacheSlotsWithPairFormat() {
  auto slots_cache = CacheSlotCache();
  auto pools = PoolCache();
  std::vector<CacheSlot> slots = slots_cache->ToCacheSlots();
  // Lock order: the pool cache first, then a disk or a pool. The disk's lock is released before
  // the pool's is taken, which is why its fields are copied out.
  RLock l(pools->mu);
  for (auto& slot : slots) {
    LvmDiskPtr d = slots_cache->GetDisk(slot.slot_id);
    if (!d) continue;
    std::string device;
    bool dangling = false;
    {
      RLock dl(d->mu);
      device = d->device;
      dangling = d->is_dangling_cache_slot;
    }
    if (!dangling) continue;
    auto it = pools->dangling_cache_pool.find(device);
    if (it == pools->dangling_cache_pool.end()) continue;
    RLock pl(it->second->mu);
    for (const auto& [_, g] : it->second->raid_groups) {
      // A leftover group of nvme1n1p1 and nvme2n1p1 has two members and marks the slot; a group
      // with one member does not.
      if (g.members.size() > 1) slot.pair_format = true;
    }
  }
  return slots;
}

std::shared_ptr<vask::observer::subject::Observable> LvmService::EventObservable(std::string_view name) {
  return bus_->Observable(name);
}

std::vector<SmartTestDB> LvmService::GetSmartTestHistory(const Context& ctx, const std::string& slot_id,
                                                         bool is_cache_slot, const std::string& serial, int limit) {
  return smart_test_manager_->GetSmartTestHistory(ctx, slot_id, is_cache_slot, serial, limit);
}

// ---------------------------------------------------------------------------
// Cache initialisation.

void LvmService::InitCache() {
  // The rows are read before the cache is locked, so readers do not wait for the database.
  auto [pool_rows, group_rows] = LoadStoredPools(db_, logger_);
  auto pc = PoolCache();
  {
    Lock l(pc->mu);
    pc->tmp_pools.clear();
    pc->pools.clear();
    pc->device_pool_map.clear();
    pc->raid_pool_map.clear();
    pc->dangling_cache_pool.clear();
    for (const auto& row : pool_rows) {
      auto p = std::make_shared<LvmPool>();
      p->id = row.id;
      p->number = row.number;
      p->raid_level = row.prefer_raid_level;
      p->type = kPoolTypeNone;
      p->status = kPoolStatusStorageNotFound;
      if (!row.id_for_migration.empty()) pc->legacy_pool = std::make_shared<LegacyPool>(db_, row.id, row.id_for_migration);
      pc->pools[row.id] = p;
    }
    for (const auto& row : group_rows) {
      auto it = pc->pools.find(row.storage_pool_id);
      // A group whose pool row is gone is logged and left out; the rest still load.
      if (it == pc->pools.end()) {
        logger_.Errorf("failed to find pool for raid group {}", row.id);
        continue;
      }
      {
        Lock pl(it->second->mu);
        LvmRaidGroup g;
        g.id = row.id;
        g.number = row.number;
        g.remnant_reason = row.remnant_reason;
        it->second->raid_groups[row.id] = std::move(g);
      }
      // Lets a report be matched to its pool through a RAID group when the file system's ID is not
      // known here yet.
      pc->raid_pool_map[row.id] = row.storage_pool_id;
    }
  }
  DiskCache()->Reset();
  CacheSlotCache()->Reset();
}

LvmPoolPtr LvmService::CreatePoolCache(const RaidLevel& level) {
  auto p = std::make_shared<LvmPool>();
  // A random temporary ID, used until UpdatePoolID switches the pool to the firmware's.
  p->id = boost::uuids::to_string(boost::uuids::random_generator()());
  p->raid_level = level;
  p->type = kPoolTypeLVM;
  p->status = kPoolStatusCreating;
  // Set before the pool enters the cache, so no report can see it as idle. No lock is needed while
  // this function holds the only pointer.
  p->is_executing = true;
  PoolCache()->AddTmpPool(p);
  return p;
}

}  // namespace sundrel::storage
