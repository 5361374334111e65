/*
 * Reads and writes scrub schedules and scrub runs in PostgreSQL. Rows become structs by column
 * position, so the column lists, the Scan functions and RunValues must change together. One builds
 * each single-run SELECT, and the public getters give it only a condition and one argument. A
 * run's report passes through EncodeReport on the way in and DecodeReport on the way out. Nothing
 * is cached here: db_ is the only state the methods share.
 */
#include "internal/datascrubbing/repository.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/model/columns.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::datascrubbing {

namespace db = vask::database;
using model::Time;

namespace {

// ScanRun reads these by index, so a new column belongs at the end or the indexes there must move.
// The report is cast to text because DecodeReport parses a string.
constexpr std::string_view kRunColumns =
    "id, created_at, updated_at, trigger, status, error_codes, started_at, finished_at, pool_id, scrub_status, "
    "report::text";

// A default Time stands for "not set" and is stored as NULL; ScanRun turns NULL back into a
// default Time.
db::Value TimeOrNull(Time t) { return t == Time{} ? db::Value() : db::Value(t); }

// NULL trigger, error codes and times become empty values, so callers never see the difference. A
// stored report that DecodeReport refuses makes the whole read throw.
TaskRun ScanRun(const db::Row& row) {
  TaskRun r;
  r.run.basic = {row.Get<model::Uuid>(0), row.Get<Time>(1), row.Get<Time>(2)};
  r.run.trigger = row.Get<std::optional<std::string>>(3).value_or("");
  r.run.status = row.Get<std::string>(4);
  r.run.error_codes = model::cols::DecodeTextList(row.Get<std::optional<std::string>>(5).value_or(""));
  r.run.started_at = row.Get<std::optional<Time>>(6).value_or(Time{});
  r.run.finished_at = row.Get<std::optional<Time>>(7).value_or(Time{});
  r.pool_id = row.Get<std::string>(8);
  r.scrub_status = row.Get<std::string>(9);
  // A JSON null reads as the text "null", which DecodeReport would refuse as not an object, so it
  // counts as no report, like an SQL NULL.
  if (auto report = row.Get<std::optional<std::string>>(10); report && *report != "null") {
    r.report = DecodeReport(*report);
  }
  return r;
}

// The order matches $1 to $11 of the INSERT in CreateRun. UpdateRun removes the second value by
// position, so created_at must stay at index 1.
std::vector<db::Value> RunValues(const TaskRun& r) {
  return {r.run.basic.id.String(),
          r.run.basic.created_at == Time{} ? db::Value() : db::Value(r.run.basic.created_at),
          r.run.basic.updated_at,
          r.run.trigger.empty() ? db::Value() : db::Value(r.run.trigger),
          r.run.status,
          model::cols::EncodeTextList(r.run.error_codes),
          TimeOrNull(r.run.started_at),
          TimeOrNull(r.run.finished_at),
          r.pool_id,
          r.scrub_status,
          r.report ? db::Value(EncodeReport(*r.report)) : db::Value()};
}

// Indexes follow kConfigColumns. The schedule is filled by position too: enable, months, month
// days, start date, first run time.
model::DataScrubbingConfig ScanConfig(const db::Row& row) {
  model::DataScrubbingConfig c;
  c.basic = {row.Get<model::Uuid>(0), row.Get<Time>(1), row.Get<Time>(2)};
  c.pool_id = row.Get<std::string>(3);
  c.schedule = {row.Get<bool>(4), row.Get<int>(5), row.Get<std::string>(6), row.Get<std::string>(7),
                row.Get<std::string>(8)};
  return c;
}

constexpr std::string_view kConfigColumns =
    "id, created_at, updated_at, pool_id, schedule_enable, schedule_frequency_months, schedule_monthdays, "
    "schedule_start_date, schedule_first_run_time";

}  // namespace

std::string EncodeReport(const Report& r) {
  // ordered_json writes keys in the order they are set here, where plain json would sort them.
  nlohmann::ordered_json j;
  if (r.inconsistency_bytes != 0) j["inconsistencyBytes"] = r.inconsistency_bytes;
  // These two are written even when 0, so an empty report still encodes as an object:
  // {"discoveredMismatchBytes":0,"uncorrectableMismatchBytes":0}.
  j["discoveredMismatchBytes"] = r.discovered_mismatch_bytes;
  j["uncorrectableMismatchBytes"] = r.uncorrectable_mismatch_bytes;
  if (!r.error_list_path.empty()) j["errorListPath"] = r.error_list_path;
  return j.dump();
}

Report DecodeReport(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw vask::errors::Invalid("report is not an object");
    Report r;
    // A missing key takes its default, which undoes the keys EncodeReport leaves out. A key of the
    // wrong type, such as text for a byte count, throws and ends in the handler below.
    r.inconsistency_bytes = j.value("inconsistencyBytes", std::int64_t{0});
    r.discovered_mismatch_bytes = j.value("discoveredMismatchBytes", std::int64_t{0});
    r.uncorrectable_mismatch_bytes = j.value("uncorrectableMismatchBytes", std::int64_t{0});
    r.error_list_path = j.value("errorListPath", std::string());
    return r;
  } catch (const vask::errors::Error&) {
    // Passes the "not an object" error on unchanged instead of letting the next handler wrap it.
    throw;
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, "decode scrub report", e);
  }
}

model::DataScrubbingConfig Repository::GetConfig(const std::string& pool_id) {
  auto row = db_->QueryRow(std::string("SELECT ") + std::string(kConfigColumns) +
                               " FROM data_scrubbing_configs WHERE pool_id = $1",
                           {pool_id});
  if (!row) {
    // This default is not written to the database; a row appears only once UpsertConfig is called.
    model::DataScrubbingConfig c;
    c.pool_id = pool_id;
    return c;
  }
  return ScanConfig(*row);
}

void Repository::UpsertConfig(model::DataScrubbingConfig& config) { model::SaveDataScrubbingConfig(*db_, config); }

std::vector<model::DataScrubbingConfig> Repository::AllConfigs() {
  std::vector<model::DataScrubbingConfig> out;
  for (const auto& row :
       db_->Query(std::string("SELECT ") + std::string(kConfigColumns) + " FROM data_scrubbing_configs ORDER BY pool_id")) {
    out.push_back(ScanConfig(row));
  }
  return out;
}

void Repository::CreateRun(TaskRun& r) {
  r.run.basic.BeforeCreate();
  r.run.basic.BeforeSave();
  // An unset creation time arrives as NULL and the database clock fills it in. clock_timestamp()
  // moves on within a transaction, unlike now(), and GetActiveRun sorts by this column.
  auto row = db_->MustQueryRow(
      "INSERT INTO data_scrubbing_task_runs (id, created_at, updated_at, trigger, status, error_codes, started_at, "
      "finished_at, pool_id, scrub_status, report) VALUES ($1, COALESCE($2, clock_timestamp()), $3, $4, $5, $6, $7, "
      "$8, $9, $10, $11::jsonb) RETURNING created_at",
      RunValues(r));
  // Copies the stored time back, so the caller's run matches its row.
  r.run.basic.created_at = row.Get<Time>(0);
}

void Repository::UpdateRun(TaskRun& r) {
  r.run.basic.BeforeSave();
  auto values = RunValues(r);
  // Ten values remain, and updated_at moves up to $2, as the statement below numbers them.
  values.erase(values.begin() + 1);  // the creation time stays
  db_->Exec(
      "UPDATE data_scrubbing_task_runs SET updated_at = $2, trigger = $3, status = $4, error_codes = $5, "
      "started_at = $6, finished_at = $7, pool_id = $8, scrub_status = $9, report = $10::jsonb WHERE id = $1",
      values);
}

// The condition is pasted into the SQL as it stands and may carry ORDER BY and LIMIT. Pass only
// fixed text there; outside values belong in arg, which is bound as $1.
std::optional<TaskRun> Repository::One(std::string_view where, const std::string& arg) {
  auto row = db_->QueryRow(std::string("SELECT ") + std::string(kRunColumns) + " FROM data_scrubbing_task_runs WHERE " +
                               std::string(where),
                           {arg});
  if (!row) return std::nullopt;
  return ScanRun(*row);
}

std::optional<TaskRun> Repository::GetRun(const model::Uuid& id) { return One("id = $1", id.String()); }

std::optional<TaskRun> Repository::GetActiveRun(const std::string& pool_id) {
  return One("pool_id = $1 AND status IN ('pending', 'in-progress') ORDER BY created_at DESC LIMIT 1", pool_id);
}

std::optional<TaskRun> Repository::GetLatestFinishedRun(const std::string& pool_id) {
  // PostgreSQL puts NULLs first in a descending sort, so without NULLS LAST a run with no finish
  // time would win over the ones that have one.
  return One("pool_id = $1 AND status IN ('succeeded', 'failed') ORDER BY finished_at DESC NULLS LAST LIMIT 1",
             pool_id);
}

}  // namespace sundrel::datascrubbing
