#pragma once

// What the pool and the disk statistics share: bins on the local wall clock,
// cumulative totals and the rate between two of them, the binning of a
// stream of totals, the history settings, the background writes a stop
// waits for, and the hourly pruning that only one caller runs at a time.
//
//   Binning b{std::chrono::minutes(1), nullptr};        // the local zone
//   CumulativePoints points;
//   CumulativeOutcome o = PushCumulative(points, {1000, 0, t}, b);
//   if (o.kind == CumulativeOutcome::Kind::kBinClosed && o.rate.valid) write(o.rate);
//
// Nothing here throws but ReadHistorySettings (a malformed duration).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace date {
class time_zone;
}  // namespace date
namespace vask::config {
class Section;
}  // namespace vask::config
namespace vask::observer::subject {
class Observable;
}  // namespace vask::observer::subject
namespace vask::observer::subscriber {
class Closable;
}  // namespace vask::observer::subscriber

namespace sundrel::storage::iostat {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// How samples fall into bins: the width, and the zone whose wall clock the
// bins follow (null: the console's own zone, read at each use).
struct Binning {
  Duration width = std::chrono::minutes(1);
  const date::time_zone* zone = nullptr;
};

// For tests: the zone whose wall clock a statistics manager's bins follow
// (null: the local one).
struct ManagerOptions {
  const date::time_zone* zone = nullptr;
};

// t truncated to a multiple of d on the wall clock of the zone: with a
// +05:30 zone, hour bins start at hh:00 local time.
Time TruncateWithTimeZone(Time t, Duration d, const date::time_zone* zone);
// Whether a and b lie in the same bin.
bool SameBin(Time a, Time b, const Binning& binning);

// The text of a payload's type for the "invalid ... event type" warnings.
std::string TypeNameOf(const std::type_info& type);

// A KB total of an event as an unsigned count, the fraction dropped; a
// negative or not-a-number value counts as 0, one beyond the range as the
// largest count.
std::uint64_t TotalKB(double kb);

// One point of a cumulative counter; a zero time means unset.
struct CumulativeStat {
  std::uint64_t read_kb = 0;
  std::uint64_t write_kb = 0;
  Time timestamp{};
  bool Set() const { return timestamp != Time{}; }
};

// The rates between two points; invalid (all zero) when they lie less than
// 0.01 s apart or either total of the end is below that of the begin.
struct Rate {
  bool valid = false;
  double read_kbps = 0;
  double write_kbps = 0;
  Time timestamp{};  // the time of the end point
};
Rate Diff(const CumulativeStat& begin, const CumulativeStat& end);

// The open bin of a cumulative counter: its first point and its last.
struct CumulativePoints {
  CumulativeStat begin;
  CumulativeStat end;
};

// What one sample did to the open bin.
struct CumulativeOutcome {
  enum class Kind {
    kNone,       // kept (or dropped as older than the bin's points)
    kReset,      // a total went backwards: the bin closed early
    kBinClosed,  // the sample crossed into another bin
  };
  Kind kind = Kind::kNone;
  Rate rate;
  CumulativeStat begin, end;  // the points the rate spans, for the abnormal-rate log
  // kBinClosed: the start of the closed bin and of the sample's bin.
  Time previous_bin{}, current_bin{};
};

// One sample of a cumulative counter against the open bin, changing it:
// a first sample opens the bin, one older than its points is dropped, a
// total below the last point's closes it early and opens the next at the
// sample, and a sample in a later bin closes it (its rate spans the first
// point and the sample, which opens the next bin).
CumulativeOutcome PushCumulative(CumulativePoints& points, const CumulativeStat& sample, const Binning& binning);

// Width of a bin and age after which rows go.
struct HistorySettings {
  Duration bin_interval;
  Duration max_history;
};
// `binInterval` and `maxHistory` of the section; absent or not positive
// gives the defaults, and a history shorter than a bin gives both defaults
// with an error line.
HistorySettings ReadHistorySettings(const vask::config::Section& section, Duration default_max_history,
                                    const vask::logger::Logger& log);

// Background tasks a stop waits for. A task that cannot be started is
// dropped with the log line, and counts no longer.
class Tasks {
 public:
  explicit Tasks(vask::logger::Logger log);
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Go(std::function<void()> fn);
  // Returns once every task started so far has ended.
  void Wait();

 private:
  vask::logger::Logger log_;
  vask::workers::TaskGroup group_;
};

// The hourly pruning of one history table: attempted when a bin closes in
// another local hour than the one before it, and skipped while another
// pruning runs.
class HistoryPruner {
 public:
  // Deletes the rows older than the deadline; a failure is logged there.
  using DeleteFn = std::function<void(Time deadline)>;
  // Drops from memory the entries whose bin began before the given time.
  using DropStaleFn = std::function<void(Time hour_start)>;

  HistoryPruner(const HistorySettings& settings, const Binning& binning) : settings_(settings), binning_(binning) {}

  // previous and current are bin starts.
  void Clear(Time previous, Time current, const DeleteFn& remove, const DropStaleFn& drop_stale);

 private:
  HistorySettings settings_;
  Binning binning_;
  std::mutex mu_;  // only ever tried
};

// Whether an entry whose bin began at `begin` (zero: never) is stale at the
// hour that starts at `hour_start`: more than two bins before it.
bool IsStale(Time begin, Time hour_start, Duration bin_interval);

// The entry of `key` in the bins, made when missing, under `mu`; the
// caller locks the entry itself after `mu` is released.
template <typename Entry>
std::shared_ptr<Entry> EntryOf(std::mutex& mu, std::map<std::string, std::shared_ptr<Entry>>& bins,
                               const std::string& key) {
  std::lock_guard lock(mu);
  auto& slot = bins[key];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

// Removes the stale entries of the bins: those for which `reference` (read
// under the entry's own mutex) is stale at the hour. The bins are copied
// under `mu` and each entry is then locked alone, so `mu` and an entry's
// mutex are never held together.
template <typename Entry, typename ReferenceFn>
void DropStaleEntries(std::mutex& mu, std::map<std::string, std::shared_ptr<Entry>>& bins, Time hour_start,
                      Duration bin_interval, ReferenceFn reference) {
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> copy;
  {
    std::lock_guard lock(mu);
    copy.assign(bins.begin(), bins.end());
  }
  std::vector<std::string> stale;
  for (const auto& [key, entry] : copy) {
    std::lock_guard lock(entry->mu);
    if (IsStale(reference(*entry), hour_start, bin_interval)) stale.push_back(key);
  }
  std::lock_guard lock(mu);
  for (const auto& key : stale) bins.erase(key);
}

// The subscription of a started recorder on its event's observable.
class RecorderSubscription {
 public:
  RecorderSubscription() = default;
  ~RecorderSubscription() { Close(); }
  RecorderSubscription(const RecorderSubscription&) = delete;
  RecorderSubscription& operator=(const RecorderSubscription&) = delete;

  void Open(std::shared_ptr<vask::observer::subject::Observable> observable,
            std::function<void(const std::any&)> callback);
  // After it returns no call runs; the subscriber leaves the observable.
  void Close();

 private:
  std::shared_ptr<vask::observer::subject::Observable> observable_;
  std::shared_ptr<vask::observer::subscriber::Closable> subscriber_;
};

// The started state of a statistics manager: its recorder, the
// subscription that feeds the recorder's OnEvent, and the background tasks
// a stop waits for. A Recorder has a std::stop_source `stop` that its
// writes' context follows.
template <typename Recorder>
class Lifecycle {
 public:
  explicit Lifecycle(vask::logger::Logger log) : log_(log), tasks_(std::move(log)) {}
  ~Lifecycle() {
    std::unique_lock lock(mu_);
    if (recorder_) StopLocked(lock);
    tasks_.Wait();
  }
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  Tasks& BackgroundTasks() { return tasks_; }

  // Subscribes the recorder `make` builds; started already: the warning
  // "already started" and nothing else.
  void Start(std::shared_ptr<vask::observer::subject::Observable> observable,
             const std::function<std::shared_ptr<Recorder>()>& make) {
    std::lock_guard lock(mu_);
    if (recorder_) {
      log_.Warn("already started");
      return;
    }
    auto recorder = make();
    recorder_ = recorder;
    subscription_.Open(std::move(observable), [recorder](const std::any& v) { recorder->OnEvent(v); });
  }

  // Cancels the recorder's writes, ends the subscription, waits for the
  // background tasks and drops the recorder; not started: the warning.
  void Stop(std::string_view not_started) {
    std::unique_lock lock(mu_);
    if (!recorder_) {
      log_.Warn(std::string(not_started));
      return;
    }
    StopLocked(lock);
  }

  // The running recorder, or null.
  std::shared_ptr<Recorder> Current() const {
    std::lock_guard lock(mu_);
    return recorder_;
  }

 private:
  void StopLocked(std::unique_lock<std::mutex>& lock) {
    recorder_->stop.request_stop();
    subscription_.Close();  // waits for an event being taken in
    recorder_.reset();
    lock.unlock();
    tasks_.Wait();
  }

  vask::logger::Logger log_;
  Tasks tasks_;
  mutable std::mutex mu_;
  std::shared_ptr<Recorder> recorder_;
  RecorderSubscription subscription_;
};

// The bin width of a query in whole minutes as the interval text the
// statements take ("%d minutes").
std::string QueryBinText(Duration interval);

}  // namespace sundrel::storage::iostat
