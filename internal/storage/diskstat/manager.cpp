#include "internal/storage/diskstat/manager.h"

#include <any>
#include <exception>
#include <map>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "vask/config/section.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::storage::diskstat {

namespace {

using iostat::Binning;
using iostat::CumulativeOutcome;
using iostat::CumulativePoints;
using iostat::CumulativeStat;

constexpr auto kDefaultMaxHistory = std::chrono::hours(745);
constexpr double kAbnormalKBPS = 10'000'000;

std::string TimeText(Time t) { return vask::timeutil::FormatRFC3339Nano(t); }

// One disk's open bin and the time of its last written row.
struct Entry {
  std::mutex mu;
  CumulativePoints points;
  Time last_sample_time{};
};

// The row of an event's disk fields, without rates and time.
DiskStat RowOf(const DiskStatUpdatedEvent& e) {
  DiskStat row;
  row.temperature = static_cast<double>(e.temperature);
  row.bad_sector_count = e.bad_sector_count;
  row.life_span = e.life_span;
  row.storage_pool_ids = e.pool_ids;
  row.slot_id = e.slot_id;
  row.serial = e.serial;
  row.type = e.type;
  row.is_cache_slots = e.is_cache_slots;
  return row;
}

std::string RateText(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "<nil>"; }

}  // namespace

struct Manager::Recorder {
  vask::logger::Logger log;
  std::shared_ptr<vask::database::DB> db;
  iostat::HistorySettings settings;
  Binning binning;
  std::stop_source stop;
  iostat::Tasks& tasks;
  std::mutex bins_mu;
  std::map<std::string, std::shared_ptr<Entry>> bins;  // by "<slot>_<serial>"
  iostat::HistoryPruner pruner;
  std::weak_ptr<Recorder> self;

  Recorder(vask::logger::Logger l, std::shared_ptr<vask::database::DB> d, iostat::HistorySettings s, Binning b,
           iostat::Tasks& t)
      : log(std::move(l)), db(std::move(d)), settings(s), binning(b), tasks(t), pruner(s, b) {}

  vask::ctx::Context Ctx() const { return vask::ctx::Background().WithStopToken(stop.get_token()); }
  Time Bin(Time t) const { return iostat::TruncateWithTimeZone(t, binning.width, binning.zone); }

  void OnEvent(const std::any& value) {
    const auto* e = std::any_cast<DiskStatUpdatedEvent>(&value);
    if (e == nullptr) {
      log.Warnf("invalid disk stat event type: {}", iostat::TypeNameOf(value.type()));
      return;
    }
    if (e->serial.empty()) return;
    auto entry = iostat::EntryOf(bins_mu, bins, e->slot_id + "_" + e->serial);
    std::lock_guard lock(entry->mu);
    if (e->io_stat.timestamp == Time{}) {
      HandleIOStatInvalid(*entry, *e);
    } else {
      HandleIOStatValid(*entry, *e);
    }
  }

  void HandleIOStatInvalid(Entry& entry, const DiskStatUpdatedEvent& e) {
    if (iostat::SameBin(e.timestamp, entry.last_sample_time, binning)) return;
    DiskStat row = RowOf(e);
    row.timestamp = e.timestamp;
    const Time previous = Bin(entry.last_sample_time);
    entry.last_sample_time = e.timestamp;
    WriteInBackground(std::move(row));
    PruneInBackground(previous, Bin(e.timestamp));
  }

  void HandleIOStatValid(Entry& entry, const DiskStatUpdatedEvent& e) {
    const CumulativeStat sample{iostat::TotalKB(e.io_stat.cumulative_read_kb),
                                iostat::TotalKB(e.io_stat.cumulative_write_kb), e.io_stat.timestamp};
    const CumulativeOutcome o = iostat::PushCumulative(entry.points, sample, binning);
    if (o.kind == CumulativeOutcome::Kind::kNone || !o.rate.valid) return;
    LogIfAbnormal(e, o);
    DiskStat row = RowOf(e);
    row.read_kbps = o.rate.read_kbps;
    row.write_kbps = o.rate.write_kbps;
    row.timestamp = o.rate.timestamp;
    entry.last_sample_time = e.timestamp;
    WriteInBackground(std::move(row));
    if (o.kind == CumulativeOutcome::Kind::kBinClosed) PruneInBackground(o.previous_bin, o.current_bin);
  }

  void LogIfAbnormal(const DiskStatUpdatedEvent& e, const CumulativeOutcome& o) const {
    const iostat::Rate& r = o.rate;
    if (r.read_kbps <= kAbnormalKBPS && r.write_kbps <= kAbnormalKBPS && r.read_kbps >= 0 && r.write_kbps >= 0) return;
    log.Warnf(
        "diskstat: abnormal data detected, slotID={}, serial={}, type={}, readKBPS={:.2f}, writeKBPS={:.2f}, "
        "beginRead={}, beginWrite={}, beginTime={}, endRead={}, endWrite={}, endTime={}",
        e.slot_id, e.serial, e.type, r.read_kbps, r.write_kbps, o.begin.read_kb, o.begin.write_kb,
        TimeText(o.begin.timestamp), o.end.read_kb, o.end.write_kb, TimeText(o.end.timestamp));
  }

  void WriteInBackground(DiskStat row) {
    tasks.Go([keep = self.lock(), row = std::move(row)] { keep->Write(row); });
  }
  void PruneInBackground(Time previous, Time current) {
    tasks.Go([keep = self.lock(), previous, current] { keep->ClearHistory(previous, current); });
  }

  void Write(const DiskStat& row) {
    const std::string key = row.slot_id + "_" + row.serial;
    log.Debugf(
        "write disk stat sample: {{Temperature:{} ReadKBPS:{} WriteKBPS:{} BadSectorCount:{} LifeSpan:{} "
        "StoragePoolIDs:{} SlotID:{} Serial:{} Type:{} IsCacheSlots:{} Timestamp:{}}}",
        row.temperature, RateText(row.read_kbps), RateText(row.write_kbps), row.bad_sector_count,
        row.life_span ? std::to_string(*row.life_span) : "<nil>", nlohmann::json(row.storage_pool_ids).dump(),
        row.slot_id, row.serial, row.type, row.is_cache_slots, TimeText(row.timestamp));
    try {
      db->WithContext(Ctx()).Exec(
          "INSERT INTO disk_stats (temperature, read_kbytes_per_second, write_kbytes_per_second, bad_sector_count, "
          "life_span, storage_pool_ids, slot_id, serial, type, is_cache_slots, \"timestamp\") "
          "VALUES ($1, $2, $3, $4, $5, ARRAY(SELECT json_array_elements_text($6::json)), $7, $8, $9, $10, $11) "
          "ON CONFLICT (slot_id, serial, \"timestamp\") DO UPDATE SET temperature = EXCLUDED.temperature, "
          "read_kbytes_per_second = EXCLUDED.read_kbytes_per_second, "
          "write_kbytes_per_second = EXCLUDED.write_kbytes_per_second, "
          "bad_sector_count = EXCLUDED.bad_sector_count, life_span = EXCLUDED.life_span, "
          "storage_pool_ids = EXCLUDED.storage_pool_ids, type = EXCLUDED.type, "
          "is_cache_slots = EXCLUDED.is_cache_slots",
          {row.temperature, row.read_kbps, row.write_kbps, row.bad_sector_count, row.life_span,
           nlohmann::json(row.storage_pool_ids).dump(), row.slot_id, row.serial, row.type, row.is_cache_slots,
           row.timestamp});
    } catch (const std::exception& e) {
      log.Errorf("failed to write disk stat sample of disk {} to database: {}", key, e.what());
    }
  }

  void ClearHistory(Time previous, Time current) {
    pruner.Clear(
        previous, current,
        [this](Time deadline) {
          log.Debugf("clear obsoleted disk stats: before {}", TimeText(deadline));
          try {
            db->WithContext(Ctx()).Exec("DELETE FROM disk_stats WHERE \"timestamp\" < $1", {deadline});
          } catch (const std::exception& e) {
            log.Errorf("failed to delete obsoleted disk stats from database: {}", e.what());
          }
        },
        [this](Time hour_start) {
          // A disk without IO statistics never opens a bin: its last row
          // tells whether it still reports.
          iostat::DropStaleEntries(bins_mu, bins, hour_start, settings.bin_interval, [](const Entry& entry) {
            return std::max(entry.points.begin.timestamp, entry.last_sample_time);
          });
        });
  }
};

Manager::Manager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db,
                 const vask::config::Section& section, ManagerOptions options)
    : log_(std::move(log)),
      db_(std::move(db)),
      settings_(iostat::ReadHistorySettings(section, kDefaultMaxHistory, log_)),
      options_(options),
      life_(log_) {}

Manager::~Manager() = default;

void Manager::Start(storage::Service& service) { Start(service.EventObservable(kEventDiskStatUpdated)); }

void Manager::Start(std::shared_ptr<vask::observer::subject::Observable> observable) {
  life_.Start(std::move(observable), [&] {
    auto recorder = std::make_shared<Recorder>(log_, db_, settings_, Binning{settings_.bin_interval, options_.zone},
                                               life_.BackgroundTasks());
    recorder->self = recorder;
    return recorder;
  });
}

void Manager::Stop() { life_.Stop("not started yet"); }

std::vector<DiskStat> Manager::QueryDiskStats(const std::string& pool_id, Duration interval, Time start,
                                              Time end) const {
  std::string sql =
      "SELECT date_bin($1::interval, \"timestamp\", timestamp '2001-01-01') AS \"timestamp\", "
      "avg(temperature) AS temperature, avg(read_kbytes_per_second) AS read_kbytes_per_second, "
      "avg(write_kbytes_per_second) AS write_kbytes_per_second, max(bad_sector_count) AS bad_sector_count, "
      "min(life_span) AS life_span, array_to_json(storage_pool_ids)::text AS storage_pool_ids, slot_id, serial, "
      "type, is_cache_slots FROM disk_stats WHERE \"timestamp\" >= $2 AND \"timestamp\" < $3";
  std::vector<vask::database::Value> args{iostat::QueryBinText(interval), start, end};
  if (!pool_id.empty()) {
    sql += " AND $4 = ANY(\"storage_pool_ids\")";
    args.emplace_back(pool_id);
  }
  sql += " GROUP BY 1, storage_pool_ids, slot_id, serial, type, is_cache_slots ORDER BY 1 ASC, slot_id, serial";
  std::vector<DiskStat> out;
  try {
    for (const auto& row : db_->Query(sql, args)) {
      DiskStat s;
      s.timestamp = row.Get<Time>("timestamp");
      s.temperature = row.Get<std::optional<double>>("temperature").value_or(0);
      s.read_kbps = row.Get<std::optional<double>>("read_kbytes_per_second");
      s.write_kbps = row.Get<std::optional<double>>("write_kbytes_per_second");
      s.bad_sector_count = row.Get<std::optional<std::uint32_t>>("bad_sector_count").value_or(0);
      s.life_span = row.Get<std::optional<std::uint32_t>>("life_span");
      s.storage_pool_ids = nlohmann::json::parse(row.Get<std::string>("storage_pool_ids")).get<std::vector<std::string>>();
      s.slot_id = row.Get<std::string>("slot_id");
      s.serial = row.Get<std::string>("serial");
      s.type = row.Get<std::string>("type");
      s.is_cache_slots = row.Get<bool>("is_cache_slots");
      out.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    if (pool_id.empty()) {
      log_.Errorf("failed to get disk stats: {}", e.what());
    } else {
      log_.Errorf("failed to get disk stats for pool {}: {}", pool_id, e.what());
    }
    throw;
  }
  return out;
}

}  // namespace sundrel::storage::diskstat
