#pragma once

// The three tables of the storage service: storage_pools, raid_groups and
// disk_smart_test_histories. Repositories hold only the shared database
// handle and return the database's errors unchanged. The package writes
// below retry each attempt with an exponential back-off, since they run
// while the console reconfigures its disks and must not be lost on a
// passing database error.
//
//   CreateDBPool(*db, pool_row, group_rows);   // one transaction per attempt
//   UpdateDBPoolID(*db, tmp_id, pool_id, /*clear_remnant_reasons=*/true);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/storage/model.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace sundrel::storage {

class StoragePoolRepository {
 public:
  virtual ~StoragePoolRepository() = default;
  virtual std::vector<StoragePoolDB> GetAll() = 0;
  // Throws vask::database::RecordNotFound() when there is no such row.
  virtual StoragePoolDB Get(const std::string& id) = 0;
  virtual void Create(StoragePoolDB& row) = 0;
  virtual void Update(StoragePoolDB& row) = 0;
  virtual void Delete(const std::string& id) = 0;
  // No matching row is not an error.
  virtual void UpdateID(const std::string& old_id, const std::string& new_id) = 0;
};

class RaidGroupRepository {
 public:
  virtual ~RaidGroupRepository() = default;
  virtual std::vector<RaidGroupDB> GetAll() = 0;
  // All rows in one insert.
  virtual void Create(std::vector<RaidGroupDB>& rows) = 0;
  virtual void Update(std::vector<RaidGroupDB>& rows) = 0;
  virtual void Delete(const std::string& id) = 0;
  // Clears the remnant reason of every group of the pool.
  virtual void DeleteRemnantReason(const std::string& pool_id) = 0;
};

class SmartTestDBRepository {
 public:
  virtual ~SmartTestDBRepository() = default;
  // Inserts the row and stores its new id back into it.
  virtual void Create(const vask::ctx::Context& ctx, SmartTestDB& row) = 0;
  virtual void Save(SmartTestDB& row) = 0;
  // The finished tests of one slot, newest first; an empty serial means
  // every serial, a limit of 0 or less no limit.
  virtual std::vector<SmartTestDB> GetBySlotID(const vask::ctx::Context& ctx, const std::string& slot_id,
                                               bool is_cache_slots, const std::string& serial, int limit) = 0;
  // The newest row per (slot, cache-slot flag), of `status` when not empty.
  virtual std::vector<SmartTestDB> GetLatestPerSlot(const SmartTestStatus& status) = 0;
};

std::unique_ptr<StoragePoolRepository> NewStoragePoolRepository(std::shared_ptr<vask::database::DB> db);
std::unique_ptr<RaidGroupRepository> NewRaidGroupRepository(std::shared_ptr<vask::database::DB> db);

// Every stored pool and raid group, as both backends seed their caches at
// start: a table that cannot be read is logged and reads as empty.
struct StoredPools {
  std::vector<StoragePoolDB> pools;
  std::vector<RaidGroupDB> groups;
};
StoredPools LoadStoredPools(std::shared_ptr<vask::database::DB> db, const vask::logger::Logger& logger);
std::unique_ptr<SmartTestDBRepository> NewSmartTestDBRepository(std::shared_ptr<vask::database::DB> db);

// The back-off of the retried writes (vask/retry). Attempts stop once the
// time since the first plus the next delay would pass max_elapsed.
using RetryPolicy = vask::retry::Policy;
inline constexpr RetryPolicy kWriteRetry{.initial = std::chrono::milliseconds(500),
                                         .multiplier = 1.5,
                                         .randomization = 0.5,
                                         .max_interval = std::chrono::milliseconds(5000),
                                         .max_elapsed = std::chrono::milliseconds(15000)};

// Runs `attempt` until it succeeds or the policy gives up; then throws one
// error that lists every attempt's error in order ("N attempts failed: e1;
// e2; ..."), with the kind, code and chain of the last.
void Retry(const std::function<void()>& attempt, const RetryPolicy& policy = kWriteRetry);

// The retried writes.
void CreateDBPool(vask::database::DB& db, const StoragePoolDB& pool, const std::vector<RaidGroupDB>& groups,
                  const RetryPolicy& policy = kWriteRetry);
void UpdateDBPool(vask::database::DB& db, const StoragePoolDB& pool, const RetryPolicy& policy = kWriteRetry);
// Moves the pool row and the rows of its raid groups from `old_id` to
// `new_id` in one transaction, clearing the groups' remnant reasons when
// asked. Empty IDs are refused (ErrValidationFailed) before any write.
void UpdateDBPoolID(vask::database::DB& db, const std::string& old_id, const std::string& new_id,
                    bool clear_remnant_reasons, const RetryPolicy& policy = kWriteRetry);
void DeleteDBPool(vask::database::DB& db, const std::string& pool_id, const RetryPolicy& policy = kWriteRetry);
void CreateDBRaidGroup(vask::database::DB& db, const RaidGroupDB& group, const RetryPolicy& policy = kWriteRetry);
void UpdateDBRaidGroups(vask::database::DB& db, const std::vector<RaidGroupDB>& groups, const RetryPolicy& policy = kWriteRetry);
void DeleteDBRaidGroup(vask::database::DB& db, const std::string& group_id, const RetryPolicy& policy = kWriteRetry);
void DeleteDBRaidGroupRemnantReasonByPoolID(vask::database::DB& db, const std::string& pool_id,
                                            const RetryPolicy& policy = kWriteRetry);

}  // namespace sundrel::storage
