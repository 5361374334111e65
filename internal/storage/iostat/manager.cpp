/*
 * Turns pool I/O events into io_stats rows and answers queries on that table. While started,
 * events reach Recorder::OnEvent, which finds the pool's Entry and pushes the sample under that
 * entry's mutex. A closed bin is handed to a background task that writes the row and may then
 * prune, so the event path does no database work itself. bins_mu guards the map alone and is not
 * held together with an entry's mutex. Queries go straight to the table and also work with no
 * recorder running.
 */
#include "internal/storage/iostat/manager.h"

#include <any>
#include <exception>
#include <map>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "vask/config/section.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::storage::iostat {

namespace {

constexpr auto kDefaultMaxHistory = std::chrono::hours(169);
// In KB/s. A rate above it is only logged; its row is still written.
constexpr double kAbnormalKBPS = 100'000'000;

std::string TimeText(Time t) { return vask::timeutil::FormatRFC3339Nano(t); }

// One pool's open bin and its last sample.
struct Entry {
  // Guards both fields below, so events of one pool take turns while other pools proceed.
  std::mutex mu;
  CumulativePoints points;  // instantaneous: only the time of begin
  IOStat latest;
};

}  // namespace

// The state of one Start. A restart begins with empty bins, so a pool's first sample afterwards
// only opens a bin. Background tasks hold the recorder too, so it can outlive the moment Stop lets
// go of it.
struct Manager::Recorder {
  vask::logger::Logger log;
  std::shared_ptr<vask::database::DB> db;
  HistorySettings settings;
  Binning binning;
  RecorderMode mode;
  std::stop_source stop;
  Tasks& tasks;
  std::mutex bins_mu;
  std::map<std::string, std::shared_ptr<Entry>> bins;
  HistoryPruner pruner;

  Recorder(vask::logger::Logger l, std::shared_ptr<vask::database::DB> d, HistorySettings s, Binning b,
           RecorderMode m, Tasks& t)
      : log(std::move(l)), db(std::move(d)), settings(s), binning(b), mode(m), tasks(t), pruner(s, b) {}

  // Built for each statement from the same stop source, so a statement begun after the stop
  // request gets a token that is already stopped.
  vask::ctx::Context Ctx() const { return vask::ctx::Background().WithStopToken(stop.get_token()); }

  void OnEvent(const std::any& value) {
    // The pointer form of any_cast yields null for another payload type where the reference form
    // would throw.
    const auto* e = std::any_cast<PoolIOStatUpdatedEvent>(&value);
    if (e == nullptr) {
      log.Warnf("invalid iostat event type: {}", TypeNameOf(value.type()));
      return;
    }
    std::shared_ptr<Entry> entry = EntryOf(bins_mu, bins, e->pool_id);
    std::lock_guard lock(entry->mu);
    // Set before the mode is looked at: PushInstantaneous builds its row from latest, and a sample
    // that PushCumulative drops as too old still shows up here.
    entry->latest = {e->io_stat.read_kbps, e->io_stat.write_kbps, e->pool_id, e->io_stat.timestamp};
    if (mode == RecorderMode::kInstantaneous) {
      PushInstantaneous(*entry, e->io_stat.timestamp);
    } else if (mode == RecorderMode::kCumulative) {
      PushCumulative(*entry, *e);
    }
  }

  void PushInstantaneous(Entry& entry, Time t) {
    CumulativeStat& begin = entry.points.begin;
    if (!begin.Set()) {
      begin.timestamp = t;
      return;
    }
    if (SameBin(t, begin.timestamp, binning)) return;
    // The row takes the rates of the sample that crossed the boundary and the start time of the
    // bin it closed. In minute bins, samples at 10:00:10, 10:00:40 and 10:01:05 give one row with
    // the last one's rates, dated 10:00:00.
    IOStat row = entry.latest;
    const Time closed = TruncateWithTimeZone(begin.timestamp, binning.width, binning.zone);
    const Time current = TruncateWithTimeZone(t, binning.width, binning.zone);
    row.timestamp = closed;
    begin.timestamp = t;
    Background(std::move(row), closed, current, true);
  }

  void PushCumulative(Entry& entry, const PoolIOStatUpdatedEvent& e) {
    const CumulativeStat sample{TotalKB(e.io_stat.cumulative_read_kb), TotalKB(e.io_stat.cumulative_write_kb),
                                e.io_stat.timestamp};
    // The qualifier is needed because this method's own name hides the free function.
    const CumulativeOutcome o = iostat::PushCumulative(entry.points, sample, binning);
    if (o.kind == CumulativeOutcome::Kind::kNone) return;
    LogIfAbnormal(e.pool_id, o);
    // A closed span can lack a rate, for instance when its points lie under 0.01 s apart. Nothing
    // is written or pruned then, but the entry has already moved on to its next span.
    if (!o.rate.valid) return;
    IOStat row{o.rate.read_kbps, o.rate.write_kbps, e.pool_id, o.rate.timestamp};
    // A reset leaves both bin starts at zero, so pruning is asked for only with kBinClosed.
    Background(std::move(row), o.previous_bin, o.current_bin, o.kind == CumulativeOutcome::Kind::kBinClosed);
  }

  void LogIfAbnormal(const std::string& pool_id, const CumulativeOutcome& o) const {
    const Rate& r = o.rate;
    // An invalid rate is all zeros and returns here without a log line.
    if (r.read_kbps <= kAbnormalKBPS && r.write_kbps <= kAbnormalKBPS && r.read_kbps >= 0 && r.write_kbps >= 0) return;
    log.Warnf(
        "iostat: abnormal data detected, poolID={}, readKBPS={:.2f}, writeKBPS={:.2f}, beginRead={}, "
        "beginWrite={}, beginTime={}, endRead={}, endWrite={}, endTime={}",
        pool_id, r.read_kbps, r.write_kbps, o.begin.read_kb, o.begin.write_kb, TimeText(o.begin.timestamp),
        o.end.read_kb, o.end.write_kb, TimeText(o.end.timestamp));
  }

  // Writes the row and, when asked, prunes with the two bin starts.
  void Background(IOStat row, Time previous, Time current, bool prune);

  void Write(const IOStat& row) {
    log.Debugf("write io stat sample: {{ReadKBPS:{} WriteKBPS:{} StoragePoolID:{} Timestamp:{}}}", row.read_kbps,
               row.write_kbps, row.storage_pool_id, TimeText(row.timestamp));
    try {
      // A second row for the same pool and time replaces the first and raises no conflict. A
      // failed insert is logged and the row is not tried again.
      db->WithContext(Ctx()).Exec(
          "INSERT INTO io_stats (read_kbytes_per_second, write_kbytes_per_second, storage_pool_id, \"timestamp\") "
          "VALUES ($1, $2, $3, $4) ON CONFLICT (storage_pool_id, \"timestamp\") DO UPDATE SET "
          "read_kbytes_per_second = EXCLUDED.read_kbytes_per_second, "
          "write_kbytes_per_second = EXCLUDED.write_kbytes_per_second",
          {row.read_kbps, row.write_kbps, row.storage_pool_id, row.timestamp});
    } catch (const std::exception& e) {
      log.Errorf("failed to write io stat sample of pool {} to database: {}", row.storage_pool_id, e.what());
    }
  }

  void ClearHistory(Time previous, Time current) {
    // The deadline counts back from the start of the new bin: with the default 169 hours, that is
    // 7 days and 1 hour earlier. Capturing this is enough because the callbacks run inside Clear,
    // while the task holds the recorder.
    pruner.Clear(
        previous, current,
        [this](Time deadline) {
          log.Debugf("clear obsoleted io stats: before {}", TimeText(deadline));
          try {
            db->WithContext(Ctx()).Exec("DELETE FROM io_stats WHERE \"timestamp\" < $1", {deadline});
          } catch (const std::exception& e) {
            log.Errorf("failed to delete obsoleted io stats from database: {}", e.what());
          }
        },
        [this](Time hour_start) { DropStale(hour_start); });
  }

  void DropStale(Time hour_start) {
    // A pool that stopped reporting leaves the map this way and no longer appears in Latest.
    DropStaleEntries(bins_mu, bins, hour_start, settings.bin_interval,
                     [](const Entry& entry) { return entry.points.begin.timestamp; });
  }

  std::vector<IOStat> Latest() {
    std::vector<std::shared_ptr<Entry>> copy;
    {
      std::lock_guard lock(bins_mu);
      for (const auto& [id, entry] : bins) copy.push_back(entry);
    }
    std::vector<IOStat> out;
    for (const auto& entry : copy) {
      std::lock_guard lock(entry->mu);
      // EntryOf puts an entry in the map before OnEvent fills it, so a reader can meet one that
      // has no sample yet.
      if (entry->latest.timestamp != Time{}) out.push_back(entry->latest);
    }
    return out;
  }

  // Weak, because a recorder owning itself would never be freed.
  std::weak_ptr<Recorder> self;
};

void Manager::Recorder::Background(IOStat row, Time previous, Time current, bool prune) {
  // The task holds the recorder, which Stop may drop while the task waits.
  auto keep = self.lock();
  // keep is set because this is reached from OnEvent, whose subscription callback holds the
  // recorder. The write comes first, so pruning does not delay the row.
  tasks.Go([keep, row = std::move(row), previous, current, prune] {
    keep->Write(row);
    if (prune) keep->ClearHistory(previous, current);
  });
}

Manager::Manager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db,
                 const vask::config::Section& section, ManagerOptions options)
    : log_(std::move(log)),
      db_(std::move(db)),
      settings_(ReadHistorySettings(section, kDefaultMaxHistory, log_)),
      options_(options),
      life_(log_) {}

Manager::~Manager() = default;

void Manager::StartV2(storage::Service& service, RecorderMode mode) {
  Start(service.EventObservable(kEventPoolIOStatUpdated), mode);
}

void Manager::Start(std::shared_ptr<vask::observer::subject::Observable> observable, RecorderMode mode) {
  // Runs only when nothing is started yet, and before life_.Start returns, so capturing the locals
  // by reference is enough.
  life_.Start(std::move(observable), [&] {
    auto recorder = std::make_shared<Recorder>(log_, db_, settings_, Binning{settings_.bin_interval, options_.zone},
                                               mode, life_.BackgroundTasks());
    // Must be set before the subscription opens, since an event may need it in Background.
    recorder->self = recorder;
    return recorder;
  });
}

void Manager::Stop() { life_.Stop("not start yet"); }

std::vector<IOStat> Manager::LatestIOStats() const {
  // This pointer keeps the recorder alive through Latest even if Stop runs meanwhile.
  const auto recorder = life_.Current();
  if (!recorder) return {};
  return recorder->Latest();
}

std::vector<IOStat> Manager::QueryIOStats(const std::string& pool_id, Duration interval, Time start, Time end) const {
  const bool running = life_.Current() != nullptr;
  // Bins are counted from a fixed origin, not from start, so different ranges share the same
  // edges: with 5-minute bins and a start of 10:03, the first bin is labelled 10:00 but averages
  // only rows from 10:03 on. The end is exclusive, so adjoining ranges do not share a row.
  std::string sql =
      "SELECT date_bin($1::interval, \"timestamp\", timestamp '2001-01-01') AS \"timestamp\", "
      "avg(read_kbytes_per_second) AS read_kbytes_per_second, "
      "avg(write_kbytes_per_second) AS write_kbytes_per_second "
      "FROM io_stats WHERE \"timestamp\" >= $2 AND \"timestamp\" < $3";
  std::vector<vask::database::Value> args{QueryBinText(interval), start, end};
  if (running) {
    sql += " AND \"storage_pool_id\" = $4";
    args.emplace_back(pool_id);
  }
  sql += " GROUP BY 1 ORDER BY 1 ASC";
  std::vector<IOStat> out;
  try {
    for (const auto& row : db_->Query(sql, args)) {
      IOStat s;
      s.timestamp = row.Get<Time>("timestamp");
      // avg gives NULL when a bin holds nothing but NULLs; that is returned as 0.
      s.read_kbps = row.Get<std::optional<double>>("read_kbytes_per_second").value_or(0);
      s.write_kbps = row.Get<std::optional<double>>("write_kbytes_per_second").value_or(0);
      out.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    if (running) {
      log_.Errorf("failed to get io stats for pool {}: {}", pool_id, e.what());
    } else {
      log_.Errorf("failed to get io stats: {}", e.what());
    }
    // Rethrown so that the caller can tell a failed query from an empty range.
    throw;
  }
  return out;
}

}  // namespace sundrel::storage::iostat
