#pragma once

// The usage report of every storage pool (GET "/usage"): the pool's own
// figures, and what its personal drives, shared drives, snapshots, cloud
// mail backups and iSCSI LUNs take of it.
//
//   auto report = storagev2::BuildPoolUsageInfo(deps, ctx, pool_id, pool_usage);  // throws: the pool is left out
//
// Only the drive query and the pool's own quota fail a pool; quota and
// coverage failures of its drives lower the figures instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/types.h"
#include "internal/drives/query.h"
#include "vask/ctx/context.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace vask::database {
class Executor;
}  // namespace vask::database

namespace sundrel::api::storagev2 {

struct Deps;

// The configuration daemon's figures, every quota read with uncommitted
// writes counted. None: the daemon keeps no record for the path.
class UsageQuotas {
 public:
  virtual ~UsageQuotas() = default;
  virtual std::optional<client::QuotaInfo> DriveQuota(const std::string& path) = 0;
  // The global quota group of a service path.
  virtual std::optional<client::QuotaInfo> GlobalQuotaGroup(const std::string& path) = 0;
  // One request for all paths, in their order.
  virtual std::vector<client::SnapshotCoverage> SnapshotCoverage(const std::vector<std::string>& paths) = 0;
};
// Over the daemon client, which outlives them; null gives null.
std::shared_ptr<UsageQuotas> DaemonUsageQuotas(client::Daemon* zdc);

// The drives of one pool, with their "deduplication ever enabled" mark.
using PoolDrivesFn = std::function<std::vector<drives::DriveQueryResult>(const std::string& pool_id)>;
PoolDrivesFn QueryPoolDrives(std::shared_ptr<vask::database::Executor> db);

// The iSCSI figures of one pool.
struct ISCSIUsage {
  std::uint64_t used_by_thin = 0;
  std::uint64_t used_by_thick = 0;
  std::uint64_t reserved_by_thick = 0;
};

struct PoolUsageInfo {
  std::string pool_id;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  std::uint64_t capacity = 0;
  std::optional<std::uint64_t> used_by_snapshots;
  std::optional<std::uint64_t> used_by_personal_drives;
  std::optional<std::uint64_t> used_by_shared_drives;
  std::optional<std::uint64_t> used_by_m365;
  std::optional<ISCSIUsage> iscsi;
  std::optional<bool> deduplication_ever_enabled;  // ZFS only
};
// The record as the report answers it, absent figures left out.
nlohmann::ordered_json ToJson(const PoolUsageInfo& info);

// Throws "failed to get drives: ..." or "failed to get workspace quota: ...".
PoolUsageInfo BuildPoolUsageInfo(const Deps& deps, const vask::ctx::Context& ctx, const std::string& pool_id,
                                 std::uint64_t pool_usage);

// The bytes the folders of "<service path>/.m365_backups/tasks" use; none
// when the folder cannot be read or nothing in it uses space. Links are
// never followed.
std::optional<std::uint64_t> M365Usage(UsageQuotas& quotas, const std::string& service_path,
                                       const std::function<void(const std::string&)>& warn);

}  // namespace sundrel::api::storagev2
