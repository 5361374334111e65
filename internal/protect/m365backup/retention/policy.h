#pragma once

// The retention policy of a Microsoft 365 backup task and the choice of the
// versions it drops: a number of newest versions, an age in days,
// grandfather-father-son periods (newest version of each recent day, week,
// month and year, in the local calendar) and the task's protection locks.
// The newest version is never dropped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace sundrel::protect::m365backup::retention {

using TimePoint = std::chrono::system_clock::time_point;

struct GFSPolicy {
  int days = 0;
  int weeks = 0;
  int months = 0;
  int years = 0;

  bool IsZero() const { return days == 0 && weeks == 0 && months == 0 && years == 0; }
  // Throws kind invalid with the first refusal.
  void Validate() const;
  bool operator==(const GFSPolicy&) const = default;
};

struct RetentionPolicy {
  int keep_count = 0;  // 0 counts as 1
  int keep_days = 0;   // 0: no age rule
  std::optional<GFSPolicy> gfs;

  bool IsZero() const { return keep_count == 0 && keep_days == 0 && (!gfs || gfs->IsZero()); }
  // Throws kind invalid; a GFS refusal reads "invalid gfs policy: ...".
  void Validate() const;
  bool operator==(const RetentionPolicy&) const = default;
};

// {"keep_count", "keep_days", "gfs": {"days", "weeks", "months", "years"}}
// ("gfs" left out when absent).
std::string ToJSON(const RetentionPolicy& p);
// Throws kind invalid for text that is not such an object.
RetentionPolicy FromJSON(std::string_view text);
// True for an absent policy or one that drops nothing by itself.
inline bool IsZero(const std::optional<RetentionPolicy>& p) { return !p || p->IsZero(); }

struct SnapshotInfo {
  std::uint64_t version = 0;
  TimePoint created_at;
};

// "%04d-W%02d": weeks start on Sunday; days before the year's first Sunday
// belong to the previous year's last week.
std::string SundayWeek(TimePoint t, const date::time_zone* zone);

// The versions the GFS periods keep, ascending, over `snapshots` (highest
// version first).
std::vector<std::uint64_t> GFSVersions(const std::vector<SnapshotInfo>& snapshots, const GFSPolicy& gfs, TimePoint now,
                                       const date::time_zone* zone);

// The versions to drop, ascending, over `snapshots` (highest version first)
// and the times of the task's protection locks.
std::vector<std::uint64_t> VersionsToDelete(const std::vector<SnapshotInfo>& snapshots, const RetentionPolicy& policy,
                                            const std::vector<TimePoint>& locks, TimePoint now,
                                            const date::time_zone* zone);

// One run of dropped versions between two kept ones (0 stands below the
// first version): the data only those versions need lies strictly between
// `low` and `high`.
struct Gap {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::vector<std::uint64_t> versions;
  bool operator==(const Gap&) const = default;
};
// The gaps, lowest first, of dropping `doomed` out of `all` versions.
std::vector<Gap> Gaps(const std::vector<std::uint64_t>& all, const std::vector<std::uint64_t>& doomed);

}  // namespace sundrel::protect::m365backup::retention
