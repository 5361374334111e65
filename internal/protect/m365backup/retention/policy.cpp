/*
 * Turns a retention policy into a list of versions to drop, then into the version ranges around
 * them. VersionsToDelete first finds a cutoff version from the count and age rules, then exempts
 * older versions held by a lock or picked by GFSVersions. Gaps takes such a list and pairs each
 * dropped run with its kept neighbours. Snapshot lists must arrive highest version first, since
 * the scans treat the first match as the newest. Nothing is stored between calls: the current time
 * and the zone are passed in.
 */
#include "internal/protect/m365backup/retention/policy.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/schedule/local_time.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::retention {

namespace {

using schedule::FromLocal;
using schedule::LocalTime;
using schedule::ToLocal;
using vask::errors::Invalid;

// A missing key, a string or a fraction such as 2.5 all read as 0, so they look the same as a rule
// that is switched off.
int IntOr(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

date::local_days DayOf(LocalTime t) { return date::floor<date::days>(t); }

// The newest version of each key, over snapshots highest version first.
template <typename Key, typename KeyFn, typename Keep>
void Representatives(const std::vector<SnapshotInfo>& s, KeyFn key, Keep keep, std::set<std::uint64_t>& out) {
  // `keep` runs before the key is recorded, so a rejected snapshot doesn't claim its period. `out`
  // is shared by the GFS rules, and a version picked by several of them appears once.
  std::set<Key> seen;
  for (const SnapshotInfo& snap : s) {
    if (!keep(snap)) continue;
    if (seen.insert(key(snap)).second) out.insert(snap.version);
  }
}

}  // namespace

void GFSPolicy::Validate() const {
  if (days < 0 || days > 365) throw Invalid("days must be between 0 and 365");
  if (weeks < 0 || weeks > 52) throw Invalid("weeks must be between 0 and 52");
  if (months < 0 || months > 120) throw Invalid("months must be between 0 and 120 (10 years)");
  if (years < 0 || years > 50) throw Invalid("years must be between 0 and 50");
  if (IsZero()) throw Invalid("at least one GFS retention period must be greater than 0");
}

// keep_count has no upper limit here because VersionsToDelete clamps it to the number of
// snapshots. A gfs that is present but all zero is refused, although IsZero() treats it as no
// policy.
void RetentionPolicy::Validate() const {
  if (keep_count < 0) throw Invalid("keep_count must be >= 0");
  if (keep_days < 0 || keep_days > 3650) throw Invalid("keep_days must be between 0 and 3650 (10 years)");
  if (gfs) {
    try {
      gfs->Validate();
    } catch (const vask::errors::Error& e) {
      throw vask::errors::Error(vask::errors::Kind::kInvalid, "invalid gfs policy", e);
    }
  }
}

std::string ToJSON(const RetentionPolicy& p) {
  nlohmann::json j = {{"keep_count", p.keep_count}, {"keep_days", p.keep_days}};
  if (p.gfs) j["gfs"] = {{"days", p.gfs->days}, {"weeks", p.gfs->weeks}, {"months", p.gfs->months}, {"years", p.gfs->years}};
  return j.dump();
}

RetentionPolicy FromJSON(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line
  // reports as kind invalid. Ranges are not checked here; that is left to Validate.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Invalid("retention policy is not a JSON object");
  RetentionPolicy p{IntOr(j, "keep_count"), IntOr(j, "keep_days"), std::nullopt};
  if (auto it = j.find("gfs"); it != j.end() && it->is_object()) {
    p.gfs = GFSPolicy{IntOr(*it, "days"), IntOr(*it, "weeks"), IntOr(*it, "months"), IntOr(*it, "years")};
  }
  return p;
}

std::string SundayWeek(TimePoint t, const date::time_zone* zone) {
  // Whole days are counted between local dates: a day that daylight saving
  // shortens or lengthens is still one day.
  const date::local_days day = DayOf(ToLocal(t, zone));
  // c_encoding counts from Sunday as 0, so this steps back to the week's Sunday. The label takes
  // that Sunday's year: Wednesday 2025-01-01 goes back to 2024-12-29, which is 357 days after the
  // first Sunday, 2024-01-07, giving 357 / 7 + 1 = 52 and "2024-W52".
  const date::local_days week_start = day - date::days(date::weekday(day).c_encoding());
  const date::year year = date::year_month_day(week_start).year();
  const date::local_days jan1(year / date::January / 1);
  const date::local_days first_sunday = jan1 + (date::Sunday - date::weekday(jan1));
  int n = 0;
  if (week_start >= first_sunday) n = static_cast<int>((week_start - first_sunday).count() / 7) + 1;
  return fmt::format("{:04d}-W{:02d}", static_cast<int>(year), n);
}

std::vector<std::uint64_t> GFSVersions(const std::vector<SnapshotInfo>& s, const GFSPolicy& gfs, TimePoint now,
                                       const date::time_zone* zone) {
  std::set<std::uint64_t> out;
  const LocalTime now_local = ToLocal(now, zone);
  auto ymd_of = [&](TimePoint t) { return date::year_month_day(DayOf(ToLocal(t, zone))); };
  if (gfs.days > 0) {
    // Subtracting in local time keeps the wall-clock hour across a daylight saving change. The cut
    // falls mid-day, so days = 1 at noon on March 10 can keep a version from each of March 9 and
    // March 10.
    const TimePoint cut = FromLocal(now_local - date::days(gfs.days), zone);
    Representatives<int>(
        s, [&](const SnapshotInfo& x) { return DayOf(ToLocal(x.created_at, zone)).time_since_epoch().count(); },
        [&](const SnapshotInfo& x) { return x.created_at >= cut; }, out);
  }
  if (gfs.weeks > 0) {
    // Labels are zero-padded, so comparing them as text follows the calendar. The floor week
    // itself is excluded: weeks = 1 keeps only the current week.
    const std::string floor_label = SundayWeek(FromLocal(now_local - date::days(7 * gfs.weeks), zone), zone);
    Representatives<std::string>(
        s, [&](const SnapshotInfo& x) { return SundayWeek(x.created_at, zone); },
        [&](const SnapshotInfo& x) { return SundayWeek(x.created_at, zone) > floor_label; }, out);
  }
  if (gfs.months > 0) {
    // A day the target month lacks rolls over into the next month.
    const date::year_month_day today(DayOf(now_local));
    // On March 31 2026 with months = 1, the target is February; its first day plus 30 gives March
    // 3, and the time of day is added back below.
    const date::year_month target = today.year() / today.month() - date::months(gfs.months);
    const date::local_days first(target / 1);
    const date::local_days cut_day = first + date::days(static_cast<unsigned>(today.day()) - 1);
    const TimePoint cut = FromLocal(LocalTime(cut_day) + (now_local - LocalTime(DayOf(now_local))), zone);
    Representatives<int>(
        s,
        [&](const SnapshotInfo& x) {
          const auto d = ymd_of(x.created_at);
          return static_cast<int>(d.year()) * 100 + static_cast<int>(static_cast<unsigned>(d.month()));
        },
        [&](const SnapshotInfo& x) { return x.created_at > cut; }, out);
  }
  if (gfs.years > 0) {
    const int current = static_cast<int>(date::year_month_day(DayOf(now_local)).year());
    Representatives<int>(
        s, [&](const SnapshotInfo& x) { return static_cast<int>(ymd_of(x.created_at).year()); },
        [&](const SnapshotInfo& x) { return static_cast<int>(ymd_of(x.created_at).year()) > current - gfs.years; },
        out);
  }
  return {out.begin(), out.end()};
}

std::vector<std::uint64_t> VersionsToDelete(const std::vector<SnapshotInfo>& s, const RetentionPolicy& policy,
                                            const std::vector<TimePoint>& locks, TimePoint now,
                                            const date::time_zone* zone) {
  const std::size_t n = s.size();
  if (n == 0) return {};
  std::size_t k = policy.keep_count < 1 ? 1 : static_cast<std::size_t>(policy.keep_count);
  if (k > n) k = n;
  // Index of the oldest snapshot kept so far. The age rule can only move it further down the list,
  // and everything above it stays, whatever its date.
  std::size_t c = k - 1;
  if (policy.keep_days > 0) {
    const TimePoint t = now - std::chrono::hours(24) * policy.keep_days;
    for (std::size_t i = k; i < n; ++i) {
      if (s[i].created_at > t) c = i;
    }
  }
  // Nothing is older than the cutoff, so locks and GFS have nothing left to protect.
  if (c == n - 1) return {};
  const std::uint64_t cutoff = s[c].version;

  std::set<std::uint64_t> protected_versions;
  for (TimePoint lock : locks) {
    for (const SnapshotInfo& snap : s) {
      // The first match is the newest snapshot taken at or before the lock; a lock older than
      // every snapshot protects none.
      if (snap.created_at <= lock) {
        protected_versions.insert(snap.version);
        break;
      }
    }
  }
  if (policy.gfs && !policy.gfs->IsZero()) {
    for (std::uint64_t v : GFSVersions(s, *policy.gfs, now, zone)) protected_versions.insert(v);
  }
  std::vector<std::uint64_t> out;
  for (const SnapshotInfo& snap : s) {
    if (snap.version < cutoff && !protected_versions.count(snap.version)) out.push_back(snap.version);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Gap> Gaps(const std::vector<std::uint64_t>& all, const std::vector<std::uint64_t>& doomed) {
  const std::set<std::uint64_t> drop(doomed.begin(), doomed.end());
  // 0 acts as a kept version below the first, so dropping 1 and 2 while 3 stays gives the gap 0 to
  // 3. Dropped versions above the highest kept one fall in no gap.
  std::vector<std::uint64_t> kept = {0};
  for (std::uint64_t v : all) {
    if (!drop.count(v)) kept.push_back(v);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<Gap> gaps;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    Gap g{kept[i], kept[i + 1], {}};
    for (std::uint64_t v : drop) {
      if (v > g.low && v < g.high) g.versions.push_back(v);
    }
    if (!g.versions.empty()) gaps.push_back(std::move(g));
  }
  return gaps;
}

}  // namespace sundrel::protect::m365backup::retention
