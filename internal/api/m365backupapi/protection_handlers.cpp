// The protection handlers of the backup API: the snapshot time line with
// its locks, and the locks' list, preview, creation and deletion.

#include "internal/api/m365backupapi/protection_handlers.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task_manager.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::m365backupapi {
namespace {

using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;
namespace svc = protect::m365backup::service;
namespace model = protect::m365backup::model;
namespace store = protect::m365backup::store;
using nlohmann::json;

// Answers the protection requests of a backup task: its time line, its locks, and the preview,
// creation and deletion of a lock. Except for deletion, a handler first resolves the task through
// one shared helper that writes the 404 itself, then checks its input, calls the service and
// writes JSON or a bare 204. Exceptions from those service calls become a 500 with a fixed
// message. The time line joins two separate reads, snapshot counts per slot and the task's locks,
// in a merge keyed by whole seconds.
std::optional<model::TimePoint> ReadTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    return vask::timeutil::ParseRFC3339(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

frame::JsonTime JsonTimeOf(model::TimePoint t) {
  return frame::JsonTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t)};
}

// Floors instead of cutting toward zero, so times before 1970 keep apart too: -0.5 s gives -1 and
// 0.5 s gives 0, where a plain cast would give 0 for both.
std::int64_t UnixSeconds(model::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The canonical form of a UUID, none for other text.
std::optional<std::string> CanonicalUUID(const std::string& text) {
  try {
    return svc::CanonicalTaskID(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Text that can't be read counts as absent, so a bad bound falls back to its default and is not an
// error. The end comes first because the default start is derived from it.
ProtectionRange ProtectionTimeRange(const std::string& from, const std::string& to, model::TimePoint now) {
  ProtectionRange r;
  r.end = ReadTime(to).value_or(now);
  if (std::optional<model::TimePoint> start = ReadTime(from)) {
    r.start = *start;
    return r;
  }
  // The same local clock time 3650 days earlier.
  const std::time_t end = std::chrono::system_clock::to_time_t(r.end);
  std::tm tm{};
  ::localtime_r(&end, &tm);
  // The day may go far below 1, for example 15 - 3650 = -3635; mktime carries it over into months
  // and years.
  tm.tm_mday -= kDefaultProtectionRangeDays;
  // Lets mktime work out daylight saving for the start date. Keeping the end's flag could move the
  // clock time by an hour.
  tm.tm_isdst = -1;
  const std::time_t start = std::mktime(&tm);
  // time_t holds whole seconds, so the part lost from the end is added back: an end at
  // 12:00:00.250 gives a start at 12:00:00.250.
  r.start = std::chrono::system_clock::from_time_t(start) + (r.end - std::chrono::system_clock::from_time_t(end));
  return r;
}

std::optional<std::int64_t> ParseIntervalSeconds(bool present, const std::string& text) {
  if (!present) return kDefaultProtectionIntervalSeconds;
  // Zero then fails the interval check, so an empty value gets the message about dividing the day.
  // The return also keeps `text[0]` below from reading an empty string.
  if (text.empty()) return 0;
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts a minus sign but no plus, so a leading plus is stepped over.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(begin, end, v);
  // Refuses overflow, trailing text as in "60s", and a lone "+", which leaves nothing to read.
  if (ec != std::errc() || p != end || begin == end) return std::nullopt;
  return v;
}

// The sign test comes first and keeps zero out of the division. 10800 passes with 8 slots a day;
// 7000 leaves 2400 over and fails.
bool ValidProtectionInterval(std::int64_t seconds) { return seconds > 0 && 86400 % seconds == 0; }

std::vector<ProtectionTimePoint> MergeTimePoints(const std::vector<store::BackupStatistic>& slots,
                                                 const std::vector<model::ProtectionLock>& locks,
                                                 const ProtectionRange& range) {
  // Keyed by whole second, so a slot and a lock meet even when their fractions differ.
  std::map<std::int64_t, ProtectionTimePoint> points;
  for (const store::BackupStatistic& s : slots) points[UnixSeconds(s.time)] = {s.time, s.backup_count, std::nullopt};
  for (const model::ProtectionLock& l : locks) {
    if (l.time < range.start || l.time > range.end) continue;
    // A lock at 09:00:00.4 joins a slot at 09:00:00, whose time and count stay. A lock at 10:30
    // with no slot there becomes a point of its own with count 0.
    auto [it, added] = points.try_emplace(UnixSeconds(l.time), ProtectionTimePoint{l.time, 0, std::nullopt});
    it->second.lock_id = l.id;
  }
  std::vector<ProtectionTimePoint> out;
  out.reserve(points.size());
  for (auto& [key, p] : points) out.push_back(std::move(p));
  std::stable_sort(out.begin(), out.end(),
                   [](const ProtectionTimePoint& a, const ProtectionTimePoint& b) { return a.time < b.time; });
  return out;
}

// Gives the id from the stored task, or none once the 404 is written; the caller must then return
// without writing. Malformed ids and failed lookups end in the same answer.
std::optional<std::string> M365BackupAPI::ProtectionTaskOrAnswer(GroupContext& c) {
  try {
    return service_->GetTask(svc::CanonicalTaskID(c.Param("taskId"))).id;
  } catch (const std::exception& e) {
    // The client learns only that there is no such task.
    base_->AbortWithInternalError(c, 404, "task not found", &e);
    return std::nullopt;
  }
}

void M365BackupAPI::GetProtectionTimePoints(GroupContext& c) {
  const std::optional<std::string> task_id = ProtectionTaskOrAnswer(c);
  if (!task_id) return;
  // HasQuery tells an absent parameter, which takes the default, from an empty one, which does
  // not.
  const std::optional<std::int64_t> interval =
      ParseIntervalSeconds(c.HasQuery("intervalSeconds"), c.Query("intervalSeconds"));
  if (!interval) return base_->AbortWithError(c, 400, "invalid query parameters", nullptr);
  const ProtectionRange range = ProtectionTimeRange(c.Query("from"), c.Query("to"), std::chrono::system_clock::now());
  // Negative intervals are refused as zero is: the slots count forward
  // from local midnight.
  if (!ValidProtectionInterval(*interval)) {
    return base_->AbortWithError(c, 400, "intervalSeconds must divide evenly into 86400 (24 hours)", nullptr);
  }
  std::vector<store::BackupStatistic> slots;
  try {
    slots = service_->GetBackupStatistics(*task_id, *interval, range.start, range.end);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to get backup statistics", &e);
  }
  std::vector<model::ProtectionLock> locks;
  try {
    // Reads all the task's locks without a range; the merge drops those outside it.
    locks = service_->GetProtectionLocks(*task_id);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to get protection locks", &e);
  }
  json points = json::array();
  for (const ProtectionTimePoint& p : MergeTimePoints(slots, locks, range)) {
    json point = {{"time", JsonTimeOf(p.time)}, {"backupCount", p.backup_count}};
    // Points without a lock leave the key out instead of sending null.
    if (p.lock_id) point["lockId"] = *p.lock_id;
    points.push_back(std::move(point));
  }
  base_->RespondJSON(c, 200, {{"intervalDurationSeconds", *interval}, {"timePoints", std::move(points)}});
}

void M365BackupAPI::GetProtectionLocks(GroupContext& c) {
  const std::optional<std::string> task_id = ProtectionTaskOrAnswer(c);
  if (!task_id) return;
  std::vector<store::ProtectionLockWithCount> locks;
  try {
    locks = service_->GetProtectionLocksWithUserCounts(*task_id);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to get protection locks", &e);
  }
  // An explicit array, so that a task without locks answers [] and not null.
  json list = json::array();
  for (const store::ProtectionLockWithCount& l : locks) {
    list.push_back(
        {{"id", l.lock.id}, {"time", JsonTimeOf(l.lock.time)}, {"protectedUserCount", l.protected_user_count}});
  }
  base_->RespondJSON(c, 200, {{"locks", std::move(list)}});
}

void M365BackupAPI::PreviewProtectionLock(GroupContext& c) {
  const std::optional<std::string> task_id = ProtectionTaskOrAnswer(c);
  if (!task_id) return;
  const std::optional<model::TimePoint> time = ReadTime(c.Query("time"));
  // Unlike the bounds of the time line, the time has no default here: absent or unreadable is a
  // 400.
  if (!time) return base_->AbortWithError(c, 400, "invalid parameters", nullptr);
  std::int64_t count = 0;
  try {
    count = service_->PreviewProtectedUserCount(*task_id, *time);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to preview protected user count", &e);
  }
  base_->RespondJSON(c, 200, {{"protectedUserCount", count}});
}

void M365BackupAPI::CreateProtectionLock(GroupContext& c) {
  const std::optional<std::string> task_id = ProtectionTaskOrAnswer(c);
  if (!task_id) return;
  const json body = json::parse(c.Req().body, nullptr, false);
  std::optional<model::TimePoint> time;
  // The order matters: a body that failed to parse is no object, and a `time` that is not a string
  // would throw on conversion.
  if (body.is_object() && body.contains("time") && body["time"].is_string()) time = ReadTime(body["time"]);
  if (!time) return base_->AbortWithError(c, 400, "invalid request body", nullptr);
  try {
    // A lock already at that time stays as it is.
    service_->CreateProtectionLock(*task_id, *time);
  } catch (const std::exception& e) {
    return base_->AbortWithInternalError(c, 500, "failed to create protection lock", &e);
  }
  c.Writer().WriteHeader(204);
}

// Does not look the task up, so an unknown task gets no 404 from here; without a lockId the
// service receives an empty list.
void M365BackupAPI::DeleteProtectionLock(GroupContext& c) {
  // Text that is no UUID names no task or lock: nothing matches.
  const std::optional<std::string> task_id = CanonicalUUID(c.Param("taskId"));
  const std::string lock_param = c.Param("lockId");
  std::vector<std::string> lock_ids;
  // Keeps a malformed lockId such as "abc" from reaching the service. It would leave `lock_ids`
  // empty, and the call would look just like one that named no lock.
  bool none = !task_id;
  if (!lock_param.empty()) {
    const std::optional<std::string> lock_id = CanonicalUUID(lock_param);
    if (lock_id) lock_ids.push_back(*lock_id);
    none = none || !lock_id;
  }
  if (!none) {
    try {
      service_->DeleteProtectionLocks(*task_id, lock_ids);
    } catch (const std::exception& e) {
      return base_->AbortWithInternalError(c, 500, "delete protection locks failed", &e);
    }
  }
  c.Writer().WriteHeader(204);
}

}  // namespace sundrel::api::m365backupapi
