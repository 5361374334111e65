#pragma once

// The protection view of a task: the time line of snapshots per slot with
// the protection locks on it, and the locks' own list, preview, creation
// and deletion. These are the pieces of the handlers that need no request:
// the time range, the interval check and the merge of slots and locks.
//
//   auto range = ProtectionTimeRange(c.Query("from"), c.Query("to"), now);
//   auto points = MergeTimePoints(slots, locks, range);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/store/task_store.h"

namespace sundrel::api::m365backupapi {

inline constexpr std::int64_t kDefaultProtectionIntervalSeconds = 10800;
inline constexpr int kDefaultProtectionRangeDays = 3650;

struct ProtectionRange {
  protect::m365backup::model::TimePoint start{};
  protect::m365backup::model::TimePoint end{};
};
// The end is `to` when it reads as RFC 3339, else `now`; the start is
// `from` when it reads, else the end less 3650 calendar days (local time).
ProtectionRange ProtectionTimeRange(const std::string& from, const std::string& to,
                                    protect::m365backup::model::TimePoint now);

// The value of "intervalSeconds": absent is the default, empty is 0; none
// when it is no integer.
std::optional<std::int64_t> ParseIntervalSeconds(bool present, const std::string& text);
// Positive and a whole divisor of one day.
bool ValidProtectionInterval(std::int64_t seconds);

struct ProtectionTimePoint {
  protect::m365backup::model::TimePoint time{};
  std::int64_t backup_count = 0;
  std::optional<std::string> lock_id;
};
// One point per slot with snapshots; each lock inside the range (both ends
// included) marks the slot starting at its very second, or is a point of
// its own with no snapshots. A later lock of the same second wins. Oldest
// first.
std::vector<ProtectionTimePoint> MergeTimePoints(const std::vector<protect::m365backup::store::BackupStatistic>& slots,
                                                 const std::vector<protect::m365backup::model::ProtectionLock>& locks,
                                                 const ProtectionRange& range);

}  // namespace sundrel::api::m365backupapi
