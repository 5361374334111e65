/*
 * Reads LUN records and turns them into the LUN values returned to callers. StoredLUN copies the
 * database fields, FromRow adds live usage figures, and the Fill functions then complete a whole
 * list in place with host groups, active initiators and status. Failures to read live data are
 * logged and do not abort the call, whereas a failed read of the LUN rows is thrown. GetLUN fills
 * in everything for one record, while ListLUNs runs only the expansions its options ask for.
 */
#include <set>

#include <fmt/format.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/service_impl.h"
#include "vask/database/db.h"

namespace sundrel::iscsi {

using vask::errors::Error;
using vask::errors::Kind;

// Copies database fields only. Usage, host groups, initiators and status are left for the caller
// to fill.
LUN StoredLUN(const model::ISCSILun& row) {
  LUN lun;
  lun.id = row.id;
  lun.name = row.name;
  lun.storage_pool_id = row.storage_pool_id;
  lun.quota_gb = row.quota_gb;
  lun.provision_type = row.provision_type;
  lun.data_sync = row.data_sync;
  lun.record_size = row.record_size;
  lun.compression_level = row.compression_level;
  return lun;
}

// Wraps the row in a one-element list to reuse FillLUNStatus. Only the id and the pool id
// influence the outcome; usage is not queried, which keeps the check cheap for callers such as
// UpdateLUN.
LUNStatus Service::StoredLUNStatus(const Context& ctx, const model::ISCSILun& row) {
  std::vector<LUN> one(1);
  one[0].id = row.id;
  one[0].name = row.name;
  one[0].storage_pool_id = row.storage_pool_id;
  FillLUNStatus(ctx, one);
  return one[0].status;
}

// Each figure is fetched in its own try block, so one failing query leaves just that field at its
// default and the others are still filled. It makes two to four drive manager calls per LUN,
// depending on provisioning and the uncompressed flag.
LUN Service::FromRow(const Context&, const model::ISCSILun& row, bool uncompressed) {
  LUN lun = StoredLUN(row);
  const std::string id = row.id.String();
  try {
    lun.usage_bytes = drive_manager_->GetUsage(row.storage_pool_id, row.drive_name);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to get usage for LUN {}: {}", id, e.what());
  }
  try {
    // Capped at the quota: if the backstore reports slightly more than 10 GB for a LUN of 10 GB,
    // exactly 10 GB is returned.
    lun.backstore_usage_bytes = std::min<std::int64_t>(
        drive_manager_->GetBackstoreUsage(row.storage_pool_id, row.drive_name), lun.quota_gb * kBytesPerGB);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to get backstore usage for LUN {}: {}", id, e.what());
  }
  if (row.provision_type == model::kProvisionThick) {
    try {
      lun.reserved_bytes = drive_manager_->GetReserved(row.storage_pool_id, row.drive_name);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get reserved for LUN {}: {}", id, e.what());
    }
  }
  if (uncompressed) {
    try {
      if (auto p = drive_manager_->GetProperties(row.storage_pool_id, row.drive_name, {"used", "logicalused"})) {
        // The larger figure wins. With 4 GB used and 7 GB logicalused, as compression can produce,
        // the result is 7 GB; if used is the larger one, it is returned instead.
        lun.uncompressed_usage = std::max(p->used, p->logicalused);
      }
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get properties for LUN {}: {}", id, e.what());
    }
  }
  return lun;
}

LUN Service::GetLUN(const Context& ctx, const Uuid& id) {
  logger_.Debugf("getting LUN: {}", id.String());
  model::ISCSILun row;
  try {
    // A missing record becomes the LUN-not-found error that callers can recognise; other database
    // failures are wrapped with context.
    db_->WithContext(ctx).First(model::ISCSILunsTable(), row, {"id = $1", {id.String()}});
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) throw ErrLUNNotFound();
    throw Error("db get LUN failed", e);
  }
  std::vector<LUN> one = {FromRow(ctx, row, true)};
  FillLUNStatus(ctx, one);
  FillHostGroupIds(ctx, one);
  FillActiveHostInitiators(ctx, one);
  return one.front();
}

std::vector<LUN> Service::ListLUNs(const Context& ctx, const std::optional<ListLunsOptions>& options) {
  const ListLunsOptions o = options.value_or(ListLunsOptions{});
  logger_.Debugf(
      "listing LUNs with options: poolID={}, expandActiveHostInitiators={}, expandHostGroupIds={}, expandStatus={}",
      o.pool_id ? *o.pool_id : "<nil>", o.expand_active_host_initiators, o.expand_host_group_ids, o.expand_status);
  std::vector<model::ISCSILun> rows;
  try {
    vask::database::Where where;
    // Without a pool id the condition stays empty and the LUNs of all pools are returned.
    if (o.pool_id) where = {"storage_pool_id = $1", {*o.pool_id}};
    db_->WithContext(ctx).Find(model::ISCSILunsTable(), rows, where);
  } catch (const std::exception& e) {
    logger_.Errorf("list LUNs failed: {}", e.what());
    throw Error("db list LUNs failed", e);
  }
  std::vector<LUN> luns;
  luns.reserve(rows.size());
  // The rows are converted first because the Fill functions below work on the finished list and
  // find each LUN by its id.
  for (const auto& row : rows) luns.push_back(FromRow(ctx, row, o.expand_uncompressed_usage));
  if (o.expand_host_group_ids) FillHostGroupIds(ctx, luns);
  if (o.expand_active_host_initiators) FillActiveHostInitiators(ctx, luns);
  if (o.expand_status) FillLUNStatus(ctx, luns);
  logger_.Debugf("listed {} LUNs", luns.size());
  return luns;
}

// Issues one query per LUN. If it fails, that LUN keeps the list it had, since the ids are
// collected separately and moved in only after the whole result was read.
void Service::FillHostGroupIds(const Context& ctx, std::vector<LUN>& luns) {
  for (auto& lun : luns) {
    try {
      std::vector<Uuid> ids;
      for (const auto& row : db_->WithContext(ctx).Query(
               "SELECT target_id FROM iscsi_target_luns WHERE lun_id = $1 ORDER BY target_id", {lun.id.String()})) {
        ids.push_back(row.Get<Uuid>(0));
      }
      lun.host_group_ids = std::move(ids);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get host group IDs for LUN {}: {}", lun.id.String(), e.what());
    }
  }
}

void Service::FillActiveHostInitiators(const Context& ctx, std::vector<LUN>& luns) {
  for (auto& lun : luns) {
    try {
      lun.active_host_initiators = GetActiveLUNInitiators(ctx, lun.id);
    } catch (const std::exception& e) {
      logger_.Warnf("failed to get active initiators for LUN {}: {}", lun.id.String(), e.what());
      lun.active_host_initiators.clear();
    }
  }
}

// Lists pools and kernel LUN names once and then checks every LUN against them. Later checks
// overwrite earlier ones, so a pool problem hides a missing kernel LUN: a LUN that is absent from
// configfs and sits in a failed pool is reported as pool failed.
void Service::FillLUNStatus(const Context& ctx, std::vector<LUN>& luns) {
  if (luns.empty()) return;
  std::map<std::string, std::string> pool_status;
  try {
    // A missing pool manager is handled like a failed listing: the map stays empty and every LUN
    // ends up with the pool-not-found status.
    if (!pools_) throw Error(Kind::kUnavailable, "no multi-pool manager");
    for (const auto& p : pools_->GetAllStoragePools()) pool_status[p.id] = p.status;
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get storage: {}", e.what());
  }
  std::set<std::string> names;
  try {
    // If this call fails the set stays empty, so each LUN counts as missing in configfs unless a
    // pool status replaces that below.
    for (auto& n : configfs_->GetAllLUNNames(ctx)) names.insert(std::move(n));
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get all LUN names: {}", e.what());
  }
  for (auto& lun : luns) {
    // Optimal is only the starting point for a LUN without a status; one that already has a status
    // keeps it unless a check below overrides it.
    if (lun.status.empty()) lun.status = kLUNStatusOptimal;
    if (!names.count(lun.id.String())) lun.status = kLUNStatusConfigFSLUNMissing;
    auto pool = pool_status.find(lun.storage_pool_id);
    if (pool == pool_status.end()) {
      lun.status = kLUNStatusPoolStorageNotFound;
      continue;
    }
    // A pool status other than these three leaves the result of the configfs check in place.
    if (pool->second == storage::kPoolStatusFailed) {
      lun.status = kLUNStatusPoolFailed;
    } else if (pool->second == storage::kPoolStatusSuspended) {
      lun.status = kLUNStatusPoolSuspended;
    } else if (pool->second == storage::kPoolStatusStorageNotFound) {
      lun.status = kLUNStatusPoolStorageNotFound;
    }
  }
}

}  // namespace sundrel::iscsi
