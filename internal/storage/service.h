#pragma once

// The storage service: the one interface through which the rest of the
// program reads and changes pools, raid groups, disks, caches, SMART tests
// and scrubs. Exactly one backend implements it in a running program.
//
// Errors are thrown as vask::errors::Error. Lookups of unknown ids throw the
// package "not found" errors (errors.h) with the id as detail; a busy task
// engine throws an error wrapping ErrTaskIsProcessing; broken rules throw
// ErrValidationFailed with a reason. An operation that throws before its
// task was accepted leaves the backend's state as it was.
//
// Change operations (pool, hot-spare, replace, cache and scrub operations)
// check the request, mark what they touch busy, queue one task and return;
// the outcome arrives later as the operation's public event with Status
// "successful", "partiallySuccessful" or "failed".

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/model.h"
#include "vask/ctx/context.h"
#include "vask/observer/subject/subject.h"

namespace vask::config {
class Section;
}  // namespace vask::config

namespace sundrel::storage {

// The analytics error reporter of both backends' tool failures (category,
// one-line text); never fails.
using StorageErrorSender = std::function<void(std::string_view category, std::string_view text)>;
inline constexpr std::string_view kStorageErrorCategory = "storage";

// ---------------------------------------------------------------------------
// Options of the operations. Slot ids are texts: the bay number on the main
// unit, "exp-<index>-<slot>" on an expansion unit.

struct RaidGroupCreateOpts {
  bool is_ssd_cache = false;
  std::vector<std::string> slot_ids;
  bool operator==(const RaidGroupCreateOpts&) const = default;
};

struct MetadataGroupCreateOpts {
  std::vector<std::string> slot_ids;
  bool operator==(const MetadataGroupCreateOpts&) const = default;
};

struct PoolCreateOpts {
  RaidLevel prefer_level;
  std::vector<RaidGroupCreateOpts> raid_groups;
  std::vector<MetadataGroupCreateOpts> metadata_groups;
  bool is_force = false;  // create even over foreign data
  bool operator==(const PoolCreateOpts&) const = default;
};

struct RaidGroupAddOpts {
  bool is_ssd_cache = false;
  std::vector<std::string> slot_ids;
  bool operator==(const RaidGroupAddOpts&) const = default;
};

struct MetadataGroupAddOpts {
  std::vector<std::string> slot_ids;
  bool operator==(const MetadataGroupAddOpts&) const = default;
};

struct RaidGroupExpandOpts {
  std::string raid_group_id;
  std::vector<std::string> slot_ids;  // to add
  bool operator==(const RaidGroupExpandOpts&) const = default;
};

struct MetadataGroupExpandOpts {
  std::string metadata_group_id;
  std::vector<std::string> slot_ids;  // to add
  bool operator==(const MetadataGroupExpandOpts&) const = default;
};

struct PoolUpdateOpts {
  std::string pool_id;
  std::optional<RaidLevel> prefer_level;  // absent: keep the level
  std::vector<RaidGroupAddOpts> new_raid_groups;
  std::vector<MetadataGroupAddOpts> new_metadata_groups;
  std::vector<RaidGroupExpandOpts> expand_raid_groups;
  std::vector<MetadataGroupExpandOpts> expand_metadata_groups;
  bool operator==(const PoolUpdateOpts&) const = default;
};

struct RaidGroupUpdateOpts {
  RaidLevel prefer_level;
  bool operator==(const RaidGroupUpdateOpts&) const = default;
};

// The LVM/Btrfs backend reads pool_id, the ZFS backend pool_ids (one cache
// device serves several pools).
struct CacheCreateOpts {
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode mode;
  bool operator==(const CacheCreateOpts&) const = default;
};

struct CacheUpdateOpts {
  std::string pool_id;
  std::vector<std::string> pool_ids;
  CacheMode mode;
  bool operator==(const CacheUpdateOpts&) const = default;
};

struct CacheRemoveOpts {
  std::string pool_id;
  bool operator==(const CacheRemoveOpts&) const = default;
};

struct DiskReplaceOpts {
  std::string old_slot_id;
  std::string new_slot_id;
  bool operator==(const DiskReplaceOpts&) const = default;
};

struct DiskReplacesOpts {
  std::vector<DiskReplaceOpts> replaces;
  bool operator==(const DiskReplacesOpts&) const = default;
};

// ---------------------------------------------------------------------------

using Context = vask::ctx::Context;

class Service {
 public:
  virtual ~Service() = default;

  virtual void AssignHotspare(const Context& ctx, const std::string& slot_id) = 0;
  virtual void CancelScrub(const Context& ctx, const std::string& pool_id) = 0;
  // Aborts the slot's running test and records `aborted_by` on it.
  virtual void CancelSmartTest(const Context& ctx, const std::string& slot_id, bool is_cache_slot,
                               const std::string& aborted_by) = 0;
  // Starts the backend: its context, task engine, firmware connection and
  // background observers. Throws the first set-up error.
  virtual void Connect() = 0;
  virtual void ConvertHotspare(const Context& ctx, const std::string& slot_id) = 0;
  virtual void CreateCache(const CacheCreateOpts& opts) = 0;
  virtual void CreatePool(const PoolCreateOpts& opts) = 0;
  // Returns once the self-test is started.
  virtual void CreateSmartTest(const Context& ctx, const std::string& slot_id, bool is_cache_slot,
                               const SmartTestType& type) = 0;
  virtual void DeletePool(const std::string& pool_id) = 0;
  virtual void DeleteRaidGroup(const std::string& pool_id, const std::string& raid_group_id) = 0;
  // Stops what Connect started and waits for it; also on a half-connected
  // service. Never throws.
  virtual void Disconnect() noexcept = 0;
  virtual void EraseCacheSlot(const Context& ctx, const std::string& slot_id) = 0;
  virtual void EraseDisk(const Context& ctx, const std::string& slot_id) = 0;
  // The observable of the named event; for a name the backend never
  // registered, one that never fires.
  virtual std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view name) = 0;
  virtual std::vector<ExpansionInfo> GetExpansionInfos() = 0;
  virtual std::optional<DedupInfo> GetPoolDedupInfo(const Context& ctx, const std::string& pool_id) = 0;
  // The slot's finished tests, newest first; a non-empty serial keeps that
  // disk's tests only, a positive limit caps the count.
  virtual std::vector<SmartTestDB> GetSmartTestHistory(const Context& ctx, const std::string& slot_id,
                                                       bool is_cache_slot, const std::string& serial,
                                                       int limit) = 0;
  // A fresh snapshot: pools by number, disks by slot.
  virtual Storage GetStorage() = 0;
  virtual void OfflineDisk(const Context& ctx, const std::string& pool_id, const std::string& slot_id) = 0;
  virtual void OnlineDisk(const Context& ctx, const std::string& pool_id, const std::string& slot_id) = 0;
  virtual void PauseScrub(const Context& ctx, const std::string& pool_id) = 0;
  // After a configuration restore: reloads everything and returns the ids of
  // the stored pools that belonged to the other backend and were deleted.
  virtual std::vector<std::string> PostRestore() = 0;
  virtual void RemoveCache(const CacheRemoveOpts& opts) = 0;
  virtual void RemoveHotspare(const Context& ctx, const std::string& slot_id) = 0;
  virtual void ReplaceDisk(const Context& ctx, const std::string& pool_id, const DiskReplacesOpts& opts) = 0;
  virtual void ResumeScrub(const Context& ctx, const std::string& pool_id) = 0;
  virtual void StartScrub(const Context& ctx, const std::string& pool_id) = 0;
  virtual void UpdateCache(const CacheUpdateOpts& opts) = 0;
  virtual void UpdatePool(const PoolUpdateOpts& opts) = 0;
  virtual void UpdateRaidGroup(const Context& ctx, const std::string& pool_id, const std::string& raid_group_id,
                               const RaidGroupUpdateOpts& opts) = 0;
};

// ---------------------------------------------------------------------------
// Fixed value sets.

using ValueSet = std::set<std::string, std::less<>>;

// Pool statuses in which no raid group may start a scrub.
const ValueSet& ScrubBlockingPoolStatuses();
// The raid levels whose groups (other than SSD-cache groups) are scrubbed on
// the LVM/Btrfs backend.
const ValueSet& ScrubbableRaidLevels();

// ---------------------------------------------------------------------------
// The time limit of external tool runs, from "operationTimeout" of the
// "storage" section; the backends' constructors store it.

inline constexpr std::chrono::nanoseconds kDefaultOperationTimeout = std::chrono::minutes(6);

// "operationTimeout" of the section; absent or zero gives the default.
std::chrono::nanoseconds OperationTimeoutFrom(const vask::config::Section& storage_section);
void SetOperationTimeout(std::chrono::nanoseconds timeout);
// The stored limit; the default until a backend stored one.
std::chrono::nanoseconds OperationTimeout();

}  // namespace sundrel::storage
