/*
 * Turns storage state and statistics into Views for clients, and stores the rows of the storages
 * table. Views are built from the inside out: StorageInfo asks DiskInfo, which asks DiskSlots for
 * the disks in brief or detail form. The statistics types do the same through ToView, with times
 * converted to seconds.
 */
#include "internal/model/system/storage_info.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "vask/jsonx/jsonx.h"

namespace sundrel::model {

namespace db = vask::database;

// Matching is exact, so "Healthy" with a capital gives "not_setup". A new status constant must
// join this list, or it is reported as "not_setup" too.
StorageStatus StorageStatusOf(std::string_view state) {
  for (std::string_view s : {kStorageStatusHealthy, kStorageStatusAtRisk, kStorageStatusFailed, kStorageStatusErasing,
                             kStorageStatusSyncing, kStorageStatusExpanding, kStorageStatusRepairing,
                             kStorageStatusSuspended, kStorageStatusFormatting, kStorageStatusNoDisk,
                             kStorageStatusIncompatible, kStorageStatusInitializing}) {
    if (s == state) return std::string(s);
  }
  return std::string(kStorageStatusNotSetup);
}

vask::meta::Any DiskSlots::ToBrief() const {
  // No disks gives an empty list, not null.
  std::vector<orvane::storage::DiskBrief> out;
  for (const auto& d : disks) out.push_back(d.ToBrief());
  return out;
}

vask::meta::Any DiskSlots::ToDetail() const {
  std::vector<orvane::storage::DiskDetail> out;
  for (const auto& d : disks) out.push_back(d.ToDetail());
  return out;
}

View DiskInfo::ToBrief() const {
  return {{"slots", slots.ToBrief()}, {"needMoreDisk", need_more_disk}, {"recommendedDiskSize", recommended_disk_size}};
}

// Differs from the brief form only in how the disks are shown.
View DiskInfo::ToDetail() const {
  return {{"slots", slots.ToDetail()}, {"needMoreDisk", need_more_disk}, {"recommendedDiskSize", recommended_disk_size}};
}

View StorageInfo::ToBrief() const {
  return {{"status", status}, {"diskInfo", disk_info.ToBrief()}, {"estimate", estimate}, {"progress", progress}};
}

View StorageInfo::ToDetail() const {
  return {{"status", status},         {"diskInfo", disk_info.ToDetail()}, {"estimate", estimate},
          {"progress", progress},     {"totalQuota", total_quota},        {"usage", usage}};
}

View IOStat::ToView() const {
  return {{"readKBPS", read_kbps},
          {"writeKBPS", write_kbps},
          {"timestamp", TimeOrNull(timestamp)},
          {"readIOPS", read_iops},
          {"writeIOPS", write_iops}};
}

namespace {
// Drops everything below a millisecond before dividing: 1,500,900 microseconds become 1500 ms and
// then 1.5.
double EpochSeconds(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}
}  // namespace

// The interval skips EpochSeconds and keeps its fraction below a millisecond; 250 ms gives 0.25.
View StatsTimeWindow::ToView() const {
  return {{"samples", samples},
          {"start", EpochSeconds(start)},
          {"end", EpochSeconds(end)},
          {"interval", std::chrono::duration<double>(interval).count()}};
}

View StorageIOStatSeries::ToView() const {
  return {{"readKBPS", read_kbps}, {"writeKBPS", write_kbps}, {"readIOPS", read_iops}, {"writeIOPS", write_iops}};
}

View DiskStatsSeries::ToView() const {
  View v{{"slotId", slot_id},         {"type", type},           {"serial", serial},
         {"temperatures", temperatures}, {"readKBPS", read_kbps}, {"writeKBPS", write_kbps}};
  // These two keys are left out when there are no samples, so clients must not expect them. The
  // other series are sent even when empty.
  if (!bad_sector_count.empty()) v.emplace("badSectorCount", bad_sector_count);
  if (!life_span.empty()) v.emplace("lifeSpan", life_span);
  return v;
}

View StorageDiskStats::ToView() const {
  std::vector<View> disks, cache;
  for (const auto& d : series.disks) disks.push_back(d.ToView());
  for (const auto& d : series.cache_slots) cache.push_back(d.ToView());
  return {{"series", View{{"disks", std::move(disks)}, {"cacheSlots", std::move(cache)}}}, {"window", window.ToView()}};
}

// The database sets both times, and RETURNING brings them back in the same statement. A repeated
// id makes the insert fail with an exception, so reaching the next line means there is a row.
void CreateStorage(db::Executor& ex, Storage& s) {
  auto row = ex.QueryRow("INSERT INTO storages (id) VALUES ($1) RETURNING created_at, updated_at", {s.id});
  s.created_at = row->Get<Time>(0);
  s.updated_at = row->Get<Time>(1);
}

std::vector<Storage> FindStorages(db::Executor& ex) {
  std::vector<Storage> out;
  for (const db::Row& row : ex.Query("SELECT id, created_at, updated_at FROM storages ORDER BY id")) {
    out.push_back({row.Get<std::string>(0), row.Get<Time>(1), row.Get<Time>(2)});
  }
  return out;
}

// Returns the number of rows removed, 0 for an unknown id.
std::int64_t DeleteStorage(db::Executor& ex, const std::string& id) {
  return ex.Exec("DELETE FROM storages WHERE id = $1", {id});
}

std::string MarshalStorage(const Storage& s) { return vask::jsonx::Marshal(nlohmann::json{{"id", s.id}}); }

}  // namespace sundrel::model
