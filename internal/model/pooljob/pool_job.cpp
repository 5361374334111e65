/*
 * Stores and reads the records of pool jobs and decides in which months a scrubbing schedule runs.
 * Each function takes an executor and issues one SQL statement, and the ones that insert copy
 * values set by the database back into the caller's object. Rows are read by column position, so a
 * column list and the reads after it have to change together. The schedule methods touch no
 * database: ActiveInMonth looks only at the month, while BeforeStartDate covers the year and day,
 * so a caller needs both to know whether a schedule is due.
 */
#include "internal/model/pooljob/pool_job.h"

#include <ctime>

#include <date/date.h>
#include <date/tz.h>

#include "internal/model/setting.h"
#include "vask/errors/error.h"
#include "vask/timeutil/zone.h"

namespace sundrel::model {

namespace db = vask::database;

namespace {

// "YYYY-MM-DD" exactly, a valid calendar day.
std::optional<date::year_month_day> ParseDay(std::string_view text) {
  // Checking length and dashes first keeps the digit reads below inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Reads n digits from pos, or gives -1 at the first other character, so signs and spaces are
  // refused as well.
  auto num = [&](std::size_t pos, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
  // Rejects well-formed text that names no real day, such as 2024-02-30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The month is taken after conversion to local time, since one instant can lie in two months:
// 20:00 UTC on 31 January is already 1 February in Taipei.
unsigned MonthIn(Time t, const date::time_zone* zone) {
  auto local = vask::timeutil::ZoneOrLocal(zone)->to_local(t);
  date::year_month_day ymd{date::floor<date::days>(local)};
  return static_cast<unsigned>(ymd.month());
}

}  // namespace

std::pair<std::vector<int>, bool> DataScrubbingSchedule::GetMonthdays() const { return model::GetMonthdays(monthdays); }

// Counts months from the start month within a twelve-month cycle, so the pattern begins anew at
// the start month each year. With a start in March and a frequency of 5, the offsets 0, 5 and 10
// make March, August and January active, and March follows again two months later.
bool DataScrubbingSchedule::ActiveInMonth(Time t, const date::time_zone* zone) const {
  // Frequencies of 1, 0 or less mean every month; returning here also keeps zero out of the modulo
  // below.
  if (frequency_months < 2) return true;
  // Without a valid start date the count begins in January.
  int start = 1;
  if (auto d = ParseDay(start_date)) start = static_cast<int>(static_cast<unsigned>(d->month()));
  int m = static_cast<int>(MonthIn(t, zone));
  // Adding 12 keeps the difference from going negative: January with a start in November gives (1
  // - 11 + 12) % 12 = 2.
  return ((m - start + 12) % 12) % frequency_months == 0;
}

bool DataScrubbingSchedule::BeforeStartDate(Time t, const date::time_zone* zone) const {
  auto d = ParseDay(start_date);
  if (!d) return false;
  const date::time_zone* z = vask::timeutil::ZoneOrLocal(zone);
  // Local midnight may occur twice or not at all when clocks change. Passing a choice makes the
  // conversion return an instant instead of throwing, and takes the first of two midnights.
  auto start = z->to_sys(date::local_days{*d}, date::choose::earliest);
  return t < start;
}

// Upserts by pool_id, so a pool keeps a single row however often its schedule is saved.
void SaveDataScrubbingConfig(db::Executor& ex, DataScrubbingConfig& c) {
  c.basic.BeforeCreate();
  c.basic.BeforeSave();
  const auto& s = c.schedule;
  auto row = ex.QueryRow(
      "INSERT INTO data_scrubbing_configs (id, created_at, updated_at, pool_id, schedule_enable, "
      "schedule_frequency_months, schedule_monthdays, schedule_start_date, schedule_first_run_time) "
      "VALUES ($1, now(), $2, $3, $4, $5, $6, $7, $8) "
      "ON CONFLICT (pool_id) DO UPDATE SET updated_at = EXCLUDED.updated_at, "
      "schedule_enable = EXCLUDED.schedule_enable, schedule_frequency_months = EXCLUDED.schedule_frequency_months, "
      "schedule_monthdays = EXCLUDED.schedule_monthdays, schedule_start_date = EXCLUDED.schedule_start_date, "
      "schedule_first_run_time = EXCLUDED.schedule_first_run_time RETURNING id, created_at",
      {c.basic.id.String(), c.basic.updated_at, c.pool_id, s.enable, s.frequency_months, s.monthdays, s.start_date,
       s.first_run_time});
  // On a conflict the existing row keeps its id and creation time, so the returned values must
  // replace the ones prepared above; otherwise the object would carry an id that is not in the
  // table.
  c.basic.id = row->Get<Uuid>(0);
  c.basic.created_at = row->Get<Time>(1);
}

std::optional<DataScrubbingConfig> GetDataScrubbingConfig(db::Executor& ex, std::string_view pool_id) {
  auto row = ex.QueryRow(
      "SELECT id, created_at, updated_at, pool_id, schedule_enable, schedule_frequency_months, schedule_monthdays, "
      "schedule_start_date, schedule_first_run_time FROM data_scrubbing_configs WHERE pool_id = $1",
      {pool_id});
  if (!row) return std::nullopt;
  DataScrubbingConfig c;
  c.basic = {row->Get<Uuid>(0), row->Get<Time>(1), row->Get<Time>(2)};
  c.pool_id = row->Get<std::string>(3);
  c.schedule = {row->Get<bool>(4), row->Get<int>(5), row->Get<std::string>(6), row->Get<std::string>(7),
                row->Get<std::string>(8)};
  return c;
}

std::int64_t DeleteDataScrubbingConfig(db::Executor& ex, std::string_view pool_id) {
  // The result is the number of rows removed, 0 when the pool had no config.
  return ex.Exec("DELETE FROM data_scrubbing_configs WHERE pool_id = $1", {pool_id});
}

// A zero Time stands for unset and is sent as null: the start then becomes the database's now(),
// and the finish stays null while the run is going on.
void CreateCleanup(db::Executor& ex, Cleanup& c) {
  c.basic.BeforeCreate();
  c.basic.BeforeSave();
  auto row = ex.QueryRow(
      "INSERT INTO cleanups (id, created_at, updated_at, finished_at) VALUES ($1, COALESCE($2, now()), $3, $4) "
      "RETURNING created_at",
      {c.basic.id.String(), c.basic.created_at == Time{} ? db::Value() : db::Value(c.basic.created_at),
       c.basic.updated_at, c.finished_at == Time{} ? db::Value() : db::Value(c.finished_at)});
  c.basic.created_at = row->Get<Time>(0);
}

// The creation time is left alone, so finishing a run does not change which one LastCleanup
// regards as newest.
void FinishCleanup(db::Executor& ex, Cleanup& c, Time finished_at) {
  c.basic.BeforeSave();
  c.finished_at = finished_at;
  ex.Exec("UPDATE cleanups SET finished_at = $1, updated_at = $2 WHERE id = $3",
          {finished_at, c.basic.updated_at, c.basic.id.String()});
}

std::optional<Cleanup> LastCleanup(db::Executor& ex) {
  auto row = ex.QueryRow("SELECT id, created_at, updated_at, finished_at FROM cleanups ORDER BY created_at DESC LIMIT 1");
  if (!row) return std::nullopt;
  Cleanup c;
  c.basic = {row->Get<Uuid>(0), row->Get<Time>(1), row->Get<Time>(2)};
  // A null finish time becomes the zero Time, which ToBrief shows as null again.
  c.finished_at = row->Get<std::optional<Time>>(3).value_or(Time{});
  return c;
}

ZFSDeduplicationRatioEstimationDTO ZFSDeduplicationRatioEstimation::ToDTO() const {
  ZFSDeduplicationRatioEstimationDTO d;
  d.id = id;
  d.drive_id = drive_id;
  d.status = status;
  d.created_at = RFC3339Seconds(created_at);
  // While the job is unfinished the text stays empty, and the omitempty tag of the DTO then drops
  // the key from the JSON.
  if (finished_at) d.finished_at = RFC3339Seconds(*finished_at);
  d.estimated_savings = estimated_savings;
  d.deduplication_ratio = deduplication_ratio;
  d.progress = progress;
  return d;
}

namespace {
// Used for inserting, returning and selecting alike. LoadDedup relies on this order, and so do the
// numbered values in the insert.
constexpr std::string_view kDedupColumns =
    "id, drive_id, status, created_at, updated_at, finished_at, estimated_savings, deduplication_ratio";

ZFSDeduplicationRatioEstimation LoadDedup(const db::Row& row) {
  ZFSDeduplicationRatioEstimation e;
  e.id = row.Get<std::string>(0);
  e.drive_id = row.Get<std::string>(1);
  e.status = row.Get<std::string>(2);
  e.created_at = row.Get<Time>(3);
  e.updated_at = row.Get<Time>(4);
  e.finished_at = row.Get<std::optional<Time>>(5);
  // Null results read as 0, so they look the same as a stored 0.
  e.estimated_savings = row.Get<std::optional<std::int64_t>>(6).value_or(0);
  e.deduplication_ratio = row.Get<std::optional<double>>(7).value_or(0);
  return e;
}
}  // namespace

void CreateZFSDeduplicationRatioEstimation(db::Executor& ex, ZFSDeduplicationRatioEstimation& e) {
  // An id set by the caller is kept; only an empty one is replaced with a random one.
  if (e.id.empty()) e.id = Uuid::NewRandom().String();
  auto row = ex.QueryRow(
      fmt::format("INSERT INTO zfs_deduplication_ratio_estimations ({}) "
                  "VALUES ($1, $2, $3, COALESCE($4, now()), now(), $5, $6, $7) RETURNING {}",
                  kDedupColumns, kDedupColumns),
      {e.id, e.drive_id, e.status, e.created_at == Time{} ? db::Value() : db::Value(e.created_at),
       e.finished_at ? db::Value(*e.finished_at) : db::Value(), e.estimated_savings, e.deduplication_ratio});
  // Progress has no column, so LoadDedup yields 0 for it. It is carried across the reload to keep
  // the running task's value.
  auto progress = e.progress;
  e = LoadDedup(*row);
  e.progress = progress;
}

void SaveZFSDeduplicationRatioEstimation(db::Executor& ex, ZFSDeduplicationRatioEstimation& e) {
  auto row = ex.QueryRow(
      fmt::format("UPDATE zfs_deduplication_ratio_estimations SET status = $2, finished_at = $3, "
                  "estimated_savings = $4, deduplication_ratio = $5, updated_at = now() WHERE id = $1 RETURNING {}",
                  kDedupColumns),
      {e.id, e.status, e.finished_at ? db::Value(*e.finished_at) : db::Value(), e.estimated_savings,
       e.deduplication_ratio});
  // No returned row means that the id does not exist; saving never creates a job.
  if (!row) throw db::RecordNotFound();
  auto progress = e.progress;
  e = LoadDedup(*row);
  e.progress = progress;
}

std::vector<ZFSDeduplicationRatioEstimation> FindZFSDeduplicationRatioEstimations(db::Executor& ex,
                                                                                  std::string_view drive_id,
                                                                                  std::string_view status) {
  std::vector<ZFSDeduplicationRatioEstimation> out;
  // An empty status switches the filter off inside the query. The id settles the order of jobs
  // created at the same moment.
  for (const db::Row& row :
       ex.Query(fmt::format("SELECT {} FROM zfs_deduplication_ratio_estimations WHERE drive_id = $1 "
                            "AND ($2 = '' OR status = $2) ORDER BY created_at DESC, id",
                            kDedupColumns),
                {drive_id, status})) {
    out.push_back(LoadDedup(row));
  }
  return out;
}

bool RaiseOngoingAlert(db::Executor& ex, std::string_view key) {
  // One statement both tests and sets the key: it counts 1 when the row is added and 0 on a
  // conflict. Of two callers raising the same key at once, only one gets true.
  return ex.Exec("INSERT INTO ongoing_alerts (key) VALUES ($1) ON CONFLICT (key) DO NOTHING", {key}) == 1;
}

bool IsOngoingAlert(db::Executor& ex, std::string_view key) {
  return ex.QueryRow("SELECT 1 FROM ongoing_alerts WHERE key = $1", {key}).has_value();
}

bool ClearOngoingAlert(db::Executor& ex, std::string_view key) {
  // Deleting reports whether the key was there, so no separate lookup is needed.
  return ex.Exec("DELETE FROM ongoing_alerts WHERE key = $1", {key}) == 1;
}

void CreateSystemRestoreResult(db::Executor& ex, SystemRestoreResult& r) {
  r.basic.BeforeCreate();
  r.basic.BeforeSave();
  auto row = ex.QueryRow(
      "INSERT INTO system_restore_results (id, created_at, updated_at, is_success, error_message) "
      "VALUES ($1, now(), $2, $3, $4) RETURNING created_at",
      {r.basic.id.String(), r.basic.updated_at, r.is_success, r.error_message});
  // The creation time comes from the database clock, and LastSystemRestoreResult sorts by it.
  r.basic.created_at = row->Get<Time>(0);
}

// A null error message is read as empty text, which lets it load into a plain string.
std::optional<SystemRestoreResult> LastSystemRestoreResult(db::Executor& ex) {
  auto row = ex.QueryRow(
      "SELECT id, created_at, updated_at, is_success, COALESCE(error_message, '') FROM system_restore_results "
      "ORDER BY created_at DESC, id LIMIT 1");
  if (!row) return std::nullopt;
  SystemRestoreResult r;
  r.basic = {row->Get<Uuid>(0), row->Get<Time>(1), row->Get<Time>(2)};
  r.is_success = row->Get<bool>(3);
  r.error_message = row->Get<std::string>(4);
  return r;
}

}  // namespace sundrel::model
