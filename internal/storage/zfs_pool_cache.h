#pragma once

// The ZFS backend's pools in memory: established pools (known to the
// database or the pool tool) and temporary pools (a creation under way,
// keyed by an identifier made up for it). The cache hands out the records
// themselves; whoever holds one reads and changes it under its own lock.
//
//   ZfsPoolCache cache;
//   auto pool = NewZfsPool();  pool->id = id;  pool->name = id;
//   cache.AddTmpPool(pool);                    // numbered 1, 2, ... filling gaps
//   cache.PromotePool(id, final_id);
//   pool->BeginOperation(kPoolOperationStatusRemoving, *bus);   // refuses a second operation
//   std::vector<Pool> view = cache.ToPools();
//
// Lock order: the cache's lock before a pool's; never two pool locks at
// once. Events are published after every lock is released, so subscribers
// may call back into the pool. Errors are vask::errors::Error with the texts
// the callers log.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/storage/event_bus.h"
#include "internal/storage/model.h"

namespace sundrel::storage {

struct ZfsRaidGroupMember {
  std::string name;  // the device key the pool tool lists the disk under
  std::string path;
  PoolDiskState state;
  std::string fault_aux;

  bool operator==(const ZfsRaidGroupMember&) const = default;
};

// A hot spare that has stepped in for a disk.
struct ZfsSpareReplacement {
  std::string disk_to_detach;
  std::string replacement_disk;

  bool operator==(const ZfsSpareReplacement&) const = default;
};

// A data vdev (raid group) or a special vdev (metadata group).
struct ZfsGroup {
  int number = 0;  // position in its pool, from 1
  std::string id;  // the vdev GUID in decimal
  std::string name;  // the vdev name
  RaidGroupRemnantReason remnant_reason;
  RaidLevel current_level;
  RaidLevel config_level;
  std::uint32_t current_protection = 0;
  std::uint32_t expected_protection = 0;
  std::string state;  // the tool's vdev state word
  std::uint64_t alloc_space = 0;
  std::uint64_t capacity = 0;
  std::uint64_t recommended_disk_size = 0;
  std::int64_t progress = 0;  // percent
  std::int64_t estimate = 0;  // seconds
  std::uint64_t read_errors = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t checksum_errors = 0;
  std::vector<ZfsRaidGroupMember> members;
  std::vector<ZfsSpareReplacement> spares;
  bool is_expanding = false;
  bool is_resilver = false;
  bool is_scrubbing_active = false;
  bool is_scrubbing_paused = false;

  bool operator==(const ZfsGroup&) const = default;
};
using ZfsRaidGroup = ZfsGroup;
using ZfsMetadataGroup = ZfsGroup;

struct ZfsSpare {
  std::string name;
  std::string state;  // the tool's word, "AVAIL" for a free spare

  bool operator==(const ZfsSpare&) const = default;
};

// The pool's read cache (L2ARC). All zero when the pool has none.
struct ZfsCache {
  CacheType type;
  CacheStateFromPool state_from_pool;
  CacheOperationStatus operation_status;
  std::uint64_t size = 0;
  std::uint64_t used_size = 0;
  double read_hit_rate = 0;  // percent

  // A pool has a cache when the type or an operation is set.
  bool Present() const { return !type.empty() || !operation_status.empty(); }
  // repairing / formatting by operation, else by the state from the pool
  // (atRisk, failed, online -> fullyOperational, cannotOpen ->
  // storageNotFound), else empty.
  CacheStatus Status() const;

  bool operator==(const ZfsCache&) const = default;
};

// The fields of a pool, apart from its lock, so that fresh records can be
// built and compared as values.
struct ZfsPoolFields {
  int number = 0;
  std::string id;
  std::string name;  // the pool's name for the pool tool
  std::string guid;  // decimal text
  RaidLevel raid_level;
  PoolType type = std::string(kPoolTypeZpool);
  PoolOperationStatus operation_status;
  PoolHealthStatus health_status;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  std::string mount_point;
  MountStatus mount_status;
  std::string active_raid_group_id;
  std::map<std::string, ZfsRaidGroup> raid_groups;          // by group ID
  std::map<std::string, ZfsMetadataGroup> metadata_groups;  // by group ID
  std::map<std::string, ZfsSpare> spares;                   // by device name
  ZfsCache cache;
  IOStat io_stat;
  Time scrub_resuming_until{};  // zero, or until when a resumed scrub shows as scrubbing

  bool operator==(const ZfsPoolFields&) const = default;
};

// Operation words that outrank the health word in the derived status.
bool IsZfsPoolStatusOperation(std::string_view operation_status);
// Operation words during which no other operation may begin.
bool IsZfsPoolOperationInProgress(std::string_view operation_status);

class ZfsPool : public ZfsPoolFields {
 public:
  ZfsPool() = default;
  explicit ZfsPool(ZfsPoolFields fields) : ZfsPoolFields(std::move(fields)) {}
  ZfsPool(const ZfsPool&) = delete;
  ZfsPool& operator=(const ZfsPool&) = delete;

  // The derived status: an operation of the list wins, else the health word
  // mapped (online -> fullyOperational, notFound -> storageNotFound, the
  // others as written), else empty. Takes no lock: the caller holds mu.
  PoolStatus Status() const;

  // Stores the operation status and publishes "pool.status.changed", also
  // when the status stays the same. Returns the previous operation status.
  PoolOperationStatus UpdateOperationStatus(const PoolOperationStatus& status, EventBus& bus);
  // Like UpdateOperationStatus, refused with ErrTaskIsProcessing (wrapped,
  // nothing changed, nothing published) while an operation of
  // IsZfsPoolOperationInProgress is set. Of many concurrent begins exactly
  // one succeeds. Returns the previous operation status.
  PoolOperationStatus BeginOperation(const PoolOperationStatus& status, EventBus& bus);
  // Restores an operation status; publishes only when the status changed.
  void RollbackOperationStatus(const PoolOperationStatus& status, EventBus& bus);
  // Sets the remnant reason of every raid and metadata group.
  void SetRemnantReason(const RaidGroupRemnantReason& reason);

  // The public record, under the read lock.
  Pool ToPool() const;
  // The row of one group (raid groups first), or none.
  std::optional<RaidGroupDB> GetVdevDBModel(const std::string& group_id) const;
  // The pool row and the group rows, data groups before metadata groups.
  std::pair<StoragePoolDB, std::vector<RaidGroupDB>> ToDBModels() const;
  // A copy of the fields, under the read lock.
  ZfsPoolFields Snapshot() const;

  mutable std::shared_mutex mu;

 private:
  PoolOperationStatus SetOperationStatus(const PoolOperationStatus& status, EventBus& bus, bool guarded,
                                         bool always_publish);
};

std::shared_ptr<ZfsPool> NewZfsPool(ZfsPoolFields fields = {});

class ZfsPoolCache {
 public:
  // The pool of the identifier, established pools first, then temporary.
  std::shared_ptr<ZfsPool> GetPool(const std::string& id) const;
  // Numbers the pool with the lowest free number (also when refused), then
  // stores it among the temporary pools; "pool <id> already exists" when a
  // temporary pool has the identifier.
  void AddTmpPool(const std::shared_ptr<ZfsPool>& pool);
  // Moves a temporary pool to the established ones under its final
  // identifier; "tmp pool id or pool id is empty", "tmp pool <id> not found".
  void PromotePool(const std::string& tmp_id, const std::string& pool_id);
  // Removes the identifier from both maps; nothing when unknown.
  void DeletePool(const std::string& id);
  // Every pool's public record, by number.
  std::vector<Pool> ToPools() const;

  // The established pools, in identifier order.
  std::vector<std::shared_ptr<ZfsPool>> Pools() const;
  // The temporary pools, in identifier order.
  std::vector<std::shared_ptr<ZfsPool>> TmpPools() const;
  // Replaces both maps (start-up and restore).
  void Reset(std::map<std::string, std::shared_ptr<ZfsPool>> pools);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ZfsPool>> tmp_pools_;
  std::map<std::string, std::shared_ptr<ZfsPool>> pools_;
};

}  // namespace sundrel::storage
