/*
 * Cuts time into bins on a zone's wall clock and turns a stream of cumulative KB totals into one
 * rate per span. TruncateWithTimeZone is the base: SameBin, PushCumulative and the pruner's hour
 * check compare its results, so they agree on where a bin starts. PushCumulative keeps its state
 * in the caller's CumulativePoints and takes no lock, so the caller must serialise the samples of
 * one counter.
 */
#include "internal/storage/iostat/bins.h"

#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <date/tz.h>
#include <fmt/format.h>

#include "vask/config/section.h"
#include "vask/observer/subject/subject.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::storage::iostat {

namespace {

const date::time_zone* ZoneOrLocal(const date::time_zone* zone) {
  if (zone != nullptr) return zone;
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;  // no readable local zone: UTC
  }
}

// A missing zone and a failed lookup both end in offset 0, so the bins fall back to UTC and the
// callers see no exception.
std::chrono::seconds OffsetAt(Time t, const date::time_zone* zone) {
  const date::time_zone* z = ZoneOrLocal(zone);
  if (z == nullptr) return std::chrono::seconds(0);
  try {
    return z->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
  } catch (const std::exception&) {
    return std::chrono::seconds(0);
  }
}

}  // namespace

Time TruncateWithTimeZone(Time t, Duration d, const date::time_zone* zone) {
  if (d <= Duration::zero()) return t;
  const auto offset = std::chrono::duration_cast<Time::duration>(OffsetAt(t, zone));
  // Shifting before the division and back after it puts the edges on local time. In a +05:30 zone
  // 10:59:59 is 05:29:59 UTC; shifted, it truncates to 10:00, which is 04:30 UTC.
  const auto local = t.time_since_epoch() + offset;
  const auto width = std::chrono::duration_cast<Time::duration>(d);
  // A positive d finer than the clock's tick is cast to zero, and the modulo below would then
  // divide by zero.
  if (width <= Time::duration::zero()) return t;
  auto rest = local % width;
  // The remainder takes the sign of the dividend, so times before the epoch need lifting: -10 s in
  // minute bins gives -10, then 50, and the bin starts at -60 s.
  if (rest < Time::duration::zero()) rest += width;
  return Time(local - rest - offset);
}

bool SameBin(Time a, Time b, const Binning& binning) {
  return TruncateWithTimeZone(a, binning.width, binning.zone) == TruncateWithTimeZone(b, binning.width, binning.zone);
}

std::string TypeNameOf(const std::type_info& type) { return boost::core::demangle(type.name()); }

std::uint64_t TotalKB(double kb) {
  if (std::isnan(kb) || kb <= 0) return 0;
  // As a double the maximum rounds up to 2^64, so >= stops the values that the cast below could
  // not represent.
  if (kb >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(kb);
}

Rate Diff(const CumulativeStat& begin, const CumulativeStat& end) {
  const double seconds = std::chrono::duration<double>(end.timestamp - begin.timestamp).count();
  // The totals are unsigned, so a falling one must be refused before the subtractions: 999 - 1000
  // would wrap to a huge count.
  if (seconds < 0.01 || end.read_kb < begin.read_kb || end.write_kb < begin.write_kb) return {};
  Rate r;
  r.valid = true;
  r.read_kbps = static_cast<double>(end.read_kb - begin.read_kb) / seconds;
  r.write_kbps = static_cast<double>(end.write_kb - begin.write_kb) / seconds;
  r.timestamp = end.timestamp;
  return r;
}

CumulativeOutcome PushCumulative(CumulativePoints& points, const CumulativeStat& sample, const Binning& binning) {
  CumulativeOutcome out;
  if (!points.begin.Set()) {
    points.begin = sample;
    return out;
  }
  if (sample.timestamp < points.begin.timestamp) return out;
  if (!points.end.Set()) {
    points.end = sample;
    return out;
  }
  if (sample.timestamp < points.end.timestamp) return out;
  // The comparison is with the last point, not the first: after 1000 and 5000, a total of 3000 is
  // a reset. The bin starts in the outcome stay zero for this kind.
  if (sample.read_kb < points.end.read_kb || sample.write_kb < points.end.write_kb) {
    out.kind = CumulativeOutcome::Kind::kReset;
    out.begin = points.begin;
    out.end = points.end;
    out.rate = Diff(points.begin, points.end);
    points.begin = sample;
    points.end = {};
    return out;
  }
  points.end = sample;
  if (SameBin(sample.timestamp, points.begin.timestamp, binning)) return out;
  out.kind = CumulativeOutcome::Kind::kBinClosed;
  out.begin = points.begin;
  out.end = points.end;
  out.rate = Diff(points.begin, points.end);
  // Both starts are worked out before begin is overwritten below. After a gap in the samples they
  // can lie several bins apart.
  out.previous_bin = TruncateWithTimeZone(points.begin.timestamp, binning.width, binning.zone);
  out.current_bin = TruncateWithTimeZone(sample.timestamp, binning.width, binning.zone);
  points.begin = points.end;
  points.end = {};
  return out;
}

HistorySettings ReadHistorySettings(const vask::config::Section& section, Duration default_max_history,
                                    const vask::logger::Logger& log) {
  const Duration default_bin = std::chrono::minutes(1);
  Duration bin = section.Duration("binInterval", default_bin);
  Duration max = section.Duration("maxHistory", default_max_history);
  // A negative width would make every bin boundary meaningless, as a zero one would.
  if (bin <= Duration::zero()) bin = default_bin;
  if (max <= Duration::zero()) max = default_max_history;
  // Checked once the defaults are filled in, so a lone binInterval of 200h is refused against a
  // default history of 169h.
  if (max < bin) {
    log.Errorf("bin interval ({}) should not be larger than max history ({}); fallback to default values",
               vask::timeutil::FormatDuration(bin), vask::timeutil::FormatDuration(max));
    bin = default_bin;
    max = default_max_history;
  }
  return {bin, max};
}

Tasks::Tasks(vask::logger::Logger log) : log_(std::move(log)) {}

void Tasks::Go(std::function<void()> fn) {
  try {
    // The stop token is ignored, so fn has to end by itself, for example through a context that
    // follows a stop request.
    group_.Start([log = log_, fn = std::move(fn)](std::stop_token) {
      try {
        fn();
      } catch (const std::exception& e) {
        log.Errorf("statistics task failed: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    log_.Errorf("start statistics task err: {}", e.what());
  }
}

void Tasks::Wait() { group_.Stop(); }

void HistoryPruner::Clear(Time previous, Time current, const DeleteFn& remove, const DropStaleFn& drop_stale) {
  const auto hour = std::chrono::hours(1);
  if (TruncateWithTimeZone(previous, hour, binning_.zone) == TruncateWithTimeZone(current, hour, binning_.zone)) return;
  // A caller that loses the try gives up and does not wait. The winner keeps mu_ through both
  // callbacks.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  remove(current - std::chrono::duration_cast<Time::duration>(settings_.max_history));
  drop_stale(TruncateWithTimeZone(current, hour, binning_.zone));
}

bool IsStale(Time begin, Time hour_start, Duration bin_interval) {
  if (begin == Time{}) return true;
  return hour_start - begin > 2 * bin_interval;
}

void RecorderSubscription::Open(std::shared_ptr<vask::observer::subject::Observable> observable,
                                std::function<void(const std::any&)> callback) {
  Close();
  observable_ = std::move(observable);
  subscriber_ = vask::observer::subscriber::NewClosable(std::move(callback));
  if (observable_) observable_->Register(subscriber_);
}

void RecorderSubscription::Close() {
  // The reset below makes a second Close, such as the destructor's, return here.
  if (!subscriber_) return;
  subscriber_->Close();
  if (observable_) observable_->Unregister(subscriber_);
  subscriber_.reset();
  observable_.reset();
}

std::string QueryBinText(Duration interval) {
  return fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(interval).count());
}

}  // namespace sundrel::storage::iostat
