#pragma once

// Storage status with disks and usage, io statistics with their time window,
// and the stored storages row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "orvane/pkg/storage/storage.h"
#include "vask/database/db.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

// Space by consumer.
struct Usage {
  std::int64_t my_drives = 0;
  std::int64_t shared_drives = 0;
  std::int64_t system = 0;
  std::int64_t unassigned = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Usage", F("MyDrives", "myDrives", &Usage::my_drives),
                              F("SharedDrives", "sharedDrives", &Usage::shared_drives),
                              F("System", "system", &Usage::system), F("Unassigned", "unassigned", &Usage::unassigned));
  }
  std::int64_t Total() const { return my_drives + shared_drives + system + unassigned; }
  bool operator==(const Usage&) const = default;
};

using StorageStatus = std::string;
inline constexpr std::string_view kStorageStatusNotSetup = "not_setup";
inline constexpr std::string_view kStorageStatusHealthy = "healthy";
inline constexpr std::string_view kStorageStatusAtRisk = "at_risk";
inline constexpr std::string_view kStorageStatusFailed = "failed";
inline constexpr std::string_view kStorageStatusErasing = "erasing";
inline constexpr std::string_view kStorageStatusSyncing = "syncing";
inline constexpr std::string_view kStorageStatusExpanding = "expanding";
inline constexpr std::string_view kStorageStatusRepairing = "repairing";
inline constexpr std::string_view kStorageStatusSuspended = "suspended";
inline constexpr std::string_view kStorageStatusFormatting = "formatting";
inline constexpr std::string_view kStorageStatusNoDisk = "no_disk";
inline constexpr std::string_view kStorageStatusIncompatible = "incompatible";
inline constexpr std::string_view kStorageStatusInitializing = "initializing";
// The status text of a state; "not_setup" for any state not listed.
StorageStatus StorageStatusOf(std::string_view state);

using RAIDLevel = std::string;
struct RAID {
  RAIDLevel level;
  bool hot_spare = false;
};

// The framework's disk records; shown in the brief or detail disk form.
struct DiskSlots {
  std::vector<orvane::storage::Disk> disks;
  vask::meta::Any ToBrief() const;
  vask::meta::Any ToDetail() const;
};

struct DiskInfo {
  DiskSlots slots;
  bool need_more_disk = false;
  int recommended_disk_size = 0;
  View ToBrief() const;
  View ToDetail() const;
};

struct StorageInfo {
  Usage usage;
  StorageStatus status = std::string(kStorageStatusNotSetup);
  DiskInfo disk_info;
  RAID raid;  // never shown
  std::int64_t estimate = 0;
  std::int64_t progress = 0;
  std::int64_t total_quota = 0;

  // status, diskInfo, estimate, progress.
  View ToBrief() const;
  // The brief keys (disks in detail form) with totalQuota and usage.
  View ToDetail() const;
};

// One io sample.
struct IOStat {
  double read_kbps = 0;
  double write_kbps = 0;
  Time timestamp{};
  double read_iops = 0;
  double write_iops = 0;
  // readKBPS, writeKBPS, timestamp (null when zero), readIOPS, writeIOPS.
  View ToView() const;
};

struct StatsTimeWindow {
  Time start{};
  Time end{};
  std::chrono::nanoseconds interval{};
  int samples = 0;
  // {samples, start, end, interval}: seconds since the epoch with
  // millisecond precision, the interval in seconds with fraction.
  View ToView() const;
};

// A list of samples in which a missing one is null.
using Series = std::vector<std::optional<double>>;
using CountSeries = std::vector<std::optional<std::uint32_t>>;

struct StorageIOStatSeries {
  Series read_kbps;
  Series write_kbps;
  Series read_iops;
  Series write_iops;
  View ToView() const;
};

struct StorageIOStatHistory {
  StorageIOStatSeries series;
  StatsTimeWindow window;
  View ToBrief() const { return {{"series", series.ToView()}, {"window", window.ToView()}}; }
  View ToDetail() const { return ToBrief(); }
};

struct DiskStatsSeries {
  std::string slot_id;
  std::string type;
  std::string serial;
  Series temperatures;
  Series read_kbps;
  Series write_kbps;
  CountSeries bad_sector_count;  // omitted when empty
  CountSeries life_span;         // omitted when empty
  View ToView() const;
};

struct StorageDiskStatsSeries {
  std::vector<DiskStatsSeries> disks;
  std::vector<DiskStatsSeries> cache_slots;
};

struct StorageDiskStats {
  StorageDiskStatsSeries series;
  StatsTimeWindow window;
  View ToView() const;
};

// Table storages; its rows travel with the console backup.
struct Storage {
  std::string id;
  Time created_at{};
  Time updated_at{};
};

void CreateStorage(vask::database::Executor& db, Storage& storage);
std::vector<Storage> FindStorages(vask::database::Executor& db);
std::int64_t DeleteStorage(vask::database::Executor& db, const std::string& id);
// The JSON of a row: {"id": ...} (times are not part of it).
std::string MarshalStorage(const Storage& storage);

}  // namespace sundrel::model
