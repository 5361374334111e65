/*
 * Builds the space usage report for one storage pool and turns it into JSON. BuildPoolUsageInfo is
 * the entry point: it gets the pool's drive rows and service path, reads the quota that gives free
 * space, then adds the per-kind breakdown through the helpers above it. Quota reads go through the
 * UsageQuotas interface, whose daemon-backed version is made here, and drive rows come through a
 * callback. Failing to get the drives or the pool quota aborts the report, while failures in the
 * breakdown are logged and leave a figure lower or absent.
 */
#include "internal/api/storagev2/usage.h"


#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/filebrowser/entries.h"
#include "internal/iscsi/exec_helper.h"
#include "internal/iscsi/service.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::api::storagev2 {
namespace {

// Forwards each quota question to the daemon client. It holds a plain pointer and does not own the
// client, so the client must outlive this object.
class DaemonQuotas final : public UsageQuotas {
 public:
  explicit DaemonQuotas(client::Daemon& zdc) : zdc_(&zdc) {}
  std::optional<client::QuotaInfo> DriveQuota(const std::string& path) override {
    return zdc_->DriveQuotaGet(path, true);
  }
  std::optional<client::QuotaInfo> GlobalQuotaGroup(const std::string& path) override {
    return zdc_->DriveQuotaGroupGet(path, client::QuotaGroup::kGlobal, true);
  }
  std::vector<client::SnapshotCoverage> SnapshotCoverage(const std::vector<std::string>& paths) override {
    return zdc_->DriveSnapshotCoverageGet(paths);
  }

 private:
  client::Daemon* zdc_;
};

// Pairs a drive's full path with the type string from its row, so one list can serve both the
// per-type sums and the pool-wide snapshot sum.
struct ActiveDrive {
  std::string path;
  std::string type;
};

// The paths of the pool's active shared and personal drives; `type` empty
// takes both.
std::vector<std::string> DrivePaths(const std::vector<ActiveDrive>& drives, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& d : drives) {
    // Input order is kept, which UsageByDriveType needs because it matches coverage entries to
    // paths by index.
    if (type.empty() || d.type == type) out.push_back(d.path);
  }
  return out;
}

// Clamps negative values to 0 before the unsigned conversion: 5 stays 5, while -1 becomes 0
// instead of wrapping to a huge number.
std::uint64_t Positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Sums the unprotected snapshot bytes of the given drives of both types. A daemon failure is
// rethrown with context and ApplyUsageBreakdown catches it, so it doesn't fail the report.
std::uint64_t SnapshotUsageForPool(UsageQuotas& q, const std::vector<ActiveDrive>& drives) {
  const auto paths = DrivePaths(drives, "");
  if (paths.empty()) return 0;
  std::vector<client::SnapshotCoverage> coverage;
  try {
    coverage = q.SnapshotCoverage(paths);
  } catch (const std::exception& e) {
    throw vask::errors::Error("failed to get snapshot coverage", e);
  }
  std::uint64_t sum = 0;
  for (const auto& c : coverage) sum += Positive(c.unprotected_space_bytes);
  return sum;
}

// Adds up the usage of one drive type, net of snapshot bytes when with_snapshots is set. A drive
// whose quota can't be read is logged and skipped, so the sum may be partial.
std::uint64_t UsageByDriveType(const Deps& deps, UsageQuotas& q, const std::vector<ActiveDrive>& drives,
                               std::string_view type, bool with_snapshots) {
  const auto& log = deps.base->logger;
  const auto paths = DrivePaths(drives, type);
  if (paths.empty()) return 0;
  // Starts at zero for each path, so without snapshots, or when the coverage call fails, a drive
  // counts with its full usage.
  std::vector<std::uint64_t> snapshot_bytes(paths.size(), 0);
  if (with_snapshots) {
    try {
      const auto coverage = q.SnapshotCoverage(paths);
      // Bounded by both sizes: a shorter reply leaves the remaining drives at 0, and extra entries
      // are ignored.
      for (std::size_t i = 0; i < coverage.size() && i < paths.size(); ++i) {
        snapshot_bytes[i] = Positive(coverage[i].unprotected_space_bytes);
      }
    } catch (const std::exception& e) {
      log.Errorf("failed to get snapshot coverage for drives: {}", e.what());
    }
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::optional<client::QuotaInfo> quota;
    try {
      quota = q.DriveQuota(paths[i]);
    } catch (const std::exception& e) {
      log.Warnf("failed to get quota for drive {}: {}", paths[i], e.what());
      continue;
    }
    if (!quota) {
      log.Warnf("failed to get quota for drive {}: {}", paths[i], "no quota record");
      continue;
    }
    const auto usage = static_cast<std::uint64_t>(quota->usage);
    // The strict comparison keeps the unsigned subtraction from wrapping. Usage 100 with 30
    // snapshot bytes adds 70; usage 30 with 100 snapshot bytes adds nothing and logs a warning.
    if (snapshot_bytes[i] < usage) {
      sum += usage - snapshot_bytes[i];
    } else {
      log.Warnf("drive {}: snapshot usage ({}) >= total usage ({})", paths[i], snapshot_bytes[i], quota->usage);
    }
  }
  return sum;
}

void ApplyUsageBreakdown(const Deps& deps, UsageQuotas& q, PoolUsageInfo& info, const std::vector<ActiveDrive>& drives,
                         bool with_snapshots) {
  if (with_snapshots) {
    std::uint64_t snapshots = 0;
    try {
      snapshots = SnapshotUsageForPool(q, drives);
    } catch (const std::exception& e) {
      deps.base->logger.Errorf("failed to get snapshot usage for pool {}: {}", info.pool_id, e.what());
    }
    // A sum of zero, whether real or left by a failure, keeps the field unset, so ToJson omits it.
    // The two drive totals below are set even when they are 0.
    if (snapshots > 0) info.used_by_snapshots = snapshots;
  }
  info.used_by_personal_drives = UsageByDriveType(deps, q, drives, drives::kDriveTypePersonal, with_snapshots);
  info.used_by_shared_drives = UsageByDriveType(deps, q, drives, drives::kDriveTypeShared, with_snapshots);
}

// Totals the pool's LUNs by provisioning type. No service, a failed listing and an empty list all
// give nullopt, which also leaves the pool's capacity unadjusted. A LUN of any other type adds to
// no total.
std::optional<ISCSIUsage> PoolISCSIUsage(const Deps& deps, const vask::ctx::Context& ctx, const std::string& pool_id) {
  if (!deps.iscsi_service) return std::nullopt;
  std::vector<iscsi::LUN> luns;
  try {
    luns = deps.iscsi_service->ListLUNs(ctx, iscsi::ListLunsOptions{.pool_id = pool_id});
  } catch (const std::exception& e) {
    deps.base->logger.Warnf("failed to get iSCSI LUNs for pool {}: {}", pool_id, e.what());
    return std::nullopt;
  }
  if (luns.empty()) return std::nullopt;
  ISCSIUsage u;
  for (const auto& l : luns) {
    if (l.provision_type == "thin") {
      u.used_by_thin += static_cast<std::uint64_t>(l.usage_bytes);
    } else if (l.provision_type == "thick") {
      u.used_by_thick += static_cast<std::uint64_t>(l.usage_bytes);
      u.reserved_by_thick += l.reserved_bytes;
    }
  }
  return u;
}

}  // namespace

std::shared_ptr<UsageQuotas> DaemonUsageQuotas(client::Daemon* zdc) {
  // A null client gives a null result, which BuildPoolUsageInfo reports as an error when it needs
  // the pool quota.
  if (!zdc) return nullptr;
  return std::make_shared<DaemonQuotas>(*zdc);
}

PoolDrivesFn QueryPoolDrives(std::shared_ptr<vask::database::Executor> db) {
  // The closure shares ownership of the executor, so it can be called after the caller drops its
  // own pointer. The query runs anew on each call.
  return [db = std::move(db)](const std::string& pool_id) {
    return drives::DriveQuery(db).SetStoragePoolID(pool_id).ExpandDeduplicationEverEnabled().Find();
  };
}

// Writes keys in insertion order. Optional figures that are unset are left out rather than written
// as 0 or null.
nlohmann::ordered_json ToJson(const PoolUsageInfo& info) {
  nlohmann::ordered_json o;
  o["poolId"] = info.pool_id;
  o["used"] = info.used;
  o["available"] = info.available;
  o["capacity"] = info.capacity;
  if (info.used_by_snapshots) o["usedBySnapshots"] = *info.used_by_snapshots;
  if (info.used_by_personal_drives) o["usedByPersonalDrives"] = *info.used_by_personal_drives;
  if (info.used_by_shared_drives) o["usedBySharedDrives"] = *info.used_by_shared_drives;
  if (info.used_by_m365) o["usedByM365"] = *info.used_by_m365;
  if (info.iscsi) {
    o["iscsiInfo"] = {{"usedByIscsiThin", info.iscsi->used_by_thin},
                      {"usedByIscsiThick", info.iscsi->used_by_thick},
                      {"reservedByIscsiThick", info.iscsi->reserved_by_thick}};
  }
  if (info.deduplication_ever_enabled) o["deduplicationEverEnabled"] = *info.deduplication_ever_enabled;
  return o;
}

// Sums the quota usage of each task folder below the service path. Unset means the folder names
// could not be obtained or the sum was 0; a folder whose lookup throws is passed to warn and
// skipped.
std::optional<std::uint64_t> M365Usage(UsageQuotas& quotas, const std::string& service_path,
                                       const std::function<void(const std::string&)>& warn) {
  const std::string tasks = service_path + "/.m365_backups/tasks";
  const auto folders = filebrowser::SubfolderNames(tasks);
  if (!folders) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& name : *folders) {
    try {
      const auto q = quotas.DriveQuota(tasks + "/" + name);
      if (q) sum += Positive(q->usage);
    } catch (const std::exception& e) {
      warn(fmt::format("failed to get quota for M365 task {}: {}", name, e.what()));
    }
  }
  if (sum == 0) return std::nullopt;
  return sum;
}

// Assembles the report from pool_usage, supplied by the caller, and the pool's quota. Missing
// drive rows, service paths or pool quota raise an error, since the basic figures depend on them.
PoolUsageInfo BuildPoolUsageInfo(const Deps& deps, const vask::ctx::Context& ctx, const std::string& pool_id,
                                 std::uint64_t pool_usage) {
  const bool zfs = deps.file_system_type == "ZFS";
  std::vector<drives::DriveQueryResult> rows;
  try {
    if (!deps.pool_drives) throw vask::errors::Internal("no drive registry");
    rows = deps.pool_drives(pool_id);
  } catch (const std::exception& e) {
    throw vask::errors::Error("failed to get drives", vask::errors::Error(fmt::format("failed to query drives for pool {}", pool_id), e));
  }
  if (!deps.service_paths) throw vask::errors::Internal("no service paths");
  const zdpath::ServicePathPtr srv = deps.service_paths->GetServicePathByStoragePoolID(pool_id);
  std::optional<client::QuotaInfo> quota;
  try {
    if (!deps.usage_quotas) throw vask::errors::Internal("no configuration daemon client");
    // On ZFS the service path's own drive quota is read; on other file systems it is the global
    // quota group's.
    quota = zfs ? deps.usage_quotas->DriveQuota(srv->String()) : deps.usage_quotas->GlobalQuotaGroup(srv->String());
    if (!quota) throw vask::errors::NotFound("no quota record");
  } catch (const std::exception& e) {
    throw vask::errors::Error("failed to get workspace quota", e);
  }
  // Binding the reference is valid only after the block above, which throws when usage_quotas is
  // null.
  auto& q = *deps.usage_quotas;

  std::vector<ActiveDrive> active;
  bool dedup_ever = false;
  for (const auto& r : rows) {
    // Evaluated before the status filter, so an inactive drive that once had deduplication still
    // suppresses the breakdown.
    dedup_ever = dedup_ever || r.deduplication_ever_enabled;
    if (r.status != "active") continue;
    if (r.type == drives::kDriveTypeShared) {
      active.push_back({zdpath::DrivePath(srv, zdpath::DriveType::kShared, r.name).String(), r.type});
    } else if (r.type == drives::kDriveTypePersonal) {
      active.push_back({zdpath::DrivePath(srv, zdpath::DriveType::kPersonal, r.name).String(), r.type});
    }
  }

  PoolUsageInfo info;
  info.pool_id = pool_id;
  info.used = pool_usage;
  info.available = Positive(quota->avail);
  // Capacity is derived from used plus available, so the three figures agree: 100 used and 50
  // available give 150.
  info.capacity = info.used + info.available;
  if (zfs) {
    info.iscsi = PoolISCSIUsage(deps, ctx, pool_id);
    // Adds the part of the thick reservation not yet used. With capacity 150, 40 reserved and 10
    // used, the result is 180. Adding before subtracting avoids an intermediate dip below zero in
    // the unsigned arithmetic.
    if (info.iscsi) info.capacity = info.capacity + info.iscsi->reserved_by_thick - info.iscsi->used_by_thick;
    // Once deduplication was on, snapshot and drive figures overlap in ways
    // the daemon cannot split: the pool then gets no breakdown.
    info.deduplication_ever_enabled = dedup_ever;
    if (!dedup_ever) ApplyUsageBreakdown(deps, q, info, active, true);
  } else {
    // Without ZFS no snapshot figures are requested, so drive totals are raw usage, and the iSCSI
    // and deduplication fields stay unset.
    ApplyUsageBreakdown(deps, q, info, active, false);
  }
  // Runs on either file system, even when deduplication suppressed the drive breakdown.
  info.used_by_m365 = M365Usage(q, srv->String(), [&deps](const std::string& w) { deps.base->logger.Warnf("{}", w); });
  return info;
}

}  // namespace sundrel::api::storagev2
