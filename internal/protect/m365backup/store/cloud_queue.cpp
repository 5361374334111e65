// The cloud copy queues of TaskStore and the pending cloud restores.

#include <fmt/format.h>

#include "internal/protect/m365backup/store/rows.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::protect::m365backup::store {

namespace {

using vask::errors::Error;

// An empty list becomes a SQL null, which the "$1::text[] IS NULL" test in the query lets through
// for each row. So {} asks for every task, not for none.
db::Value TaskFilter(const std::vector<std::string>& ids) {
  return ids.empty() ? db::Value() : db::Value(TextArrayLiteral(ids));
}

}  // namespace

// Queues one target with priority 1, inserting its row if there is none. On conflict the row
// changes only while its priority is at most 1: a claimed row at 0 goes back to 1, a row at 1 gets
// a newer time and so moves behind others of its priority, and a row at 100 fails 100 <= 1 and
// stays as it is. The status is not touched, so a copy that is running can be queued for another
// round.
void TaskStore::TriggerCloudBackup(const std::string& task_id, EntityType type, const std::string& entity_id,
                                   M365Service service) {
  // Checked here so that a malformed ID gives an Invalid error naming the value, rather than a
  // database error from the ::uuid cast.
  if (!vask::strings::CanonicalUuid(task_id)) {
    throw vask::errors::Invalid(fmt::format("invalid task ID '{}': invalid UUID format", task_id));
  }
  // A pending higher priority (a resumed copy) is kept with its time.
  db_->Exec(
      "INSERT INTO m365_task_service_cloud_backup_states AS cbs (task_id, entity_type, entity_id, service, "
      "trigger_priority, trigger_time, updated_at) VALUES ($1::uuid, $2, $3, $4, 1, now(), now()) "
      "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET "
      "trigger_priority = EXCLUDED.trigger_priority, trigger_time = EXCLUDED.trigger_time, "
      "updated_at = EXCLUDED.updated_at WHERE cbs.trigger_priority <= EXCLUDED.trigger_priority",
      {task_id, static_cast<int>(type), entity_id, static_cast<int>(service)});
}

// Queues every enabled target of the task that has a local version, in one statement. The conflict
// condition is priority = 0, stricter than in TriggerCloudBackup, so an entry that already waits
// keeps both its time and its place in the queue.
void TaskStore::TriggerCloudBackupAll(const std::string& task_id) {
  db_->Exec(
      "INSERT INTO m365_task_service_cloud_backup_states AS cbs (task_id, entity_type, entity_id, service, "
      "trigger_priority, trigger_time, updated_at) "
      "SELECT task_id, entity_type, entity_id, service, 1, now(), now() FROM m365_task_service_backup_states "
      "WHERE task_id = $1::uuid AND latest_version > 0 AND enabled = true "
      "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET "
      "trigger_priority = EXCLUDED.trigger_priority, trigger_time = EXCLUDED.trigger_time, "
      "updated_at = EXCLUDED.updated_at WHERE cbs.trigger_priority = 0",
      {task_id});
}

// Takes the entry with the highest priority, the oldest trigger first among equals. An entry waits
// while its own copy or the local backup of the same target is in progress, and the inner join
// means that one without a local state is not claimed. FOR UPDATE OF cbs locks the queue row
// alone, so a second claimer of that row blocks until this transaction ends, while the local state
// stays free for writers.
CloudBackupState TaskStore::FetchAndClaimCloudBackup() {
  CloudBackupState out;
  db_->Transaction([&](db::Executor& tx) {
    // An explicit "no row": never a claimed all-zero entry.
    std::optional<db::Row> row = tx.QueryRow(
        "SELECT cbs.task_id::text AS task_id, cbs.entity_type, cbs.entity_id, cbs.service, cbs.status, cbs.last_error, "
        "cbs.trigger_priority, cbs.trigger_time, cbs.item_count, cbs.total_item_count, cbs.updated_at "
        "FROM m365_task_service_cloud_backup_states cbs JOIN m365_task_service_backup_states bs "
        "ON bs.task_id = cbs.task_id AND bs.entity_type = cbs.entity_type AND bs.entity_id = cbs.entity_id "
        "AND bs.service = cbs.service WHERE cbs.trigger_priority > 0 AND cbs.status != $1 AND bs.status != $1 "
        "ORDER BY cbs.trigger_priority DESC, cbs.trigger_time ASC LIMIT 1 FOR UPDATE OF cbs",
        {static_cast<int>(Status::kInProgress)});
    // Leaves the transaction before anything is written. Callers recognise an empty queue by this
    // error, so it must stay distinct from a real database failure.
    if (!row) throw db::RecordNotFound();
    out = ReadCloudState(*row);
    // One timestamp serves the row and the returned copy, so that the two agree.
    const TimePoint now = Now();
    // The priority drops to 0 together with the status change. From then on, a priority above 0 on
    // a running entry means that a trigger came in after the claim.
    tx.Exec("UPDATE m365_task_service_cloud_backup_states SET trigger_priority = 0, status = $1, item_count = 0, "
            "total_item_count = 0, updated_at = $2 WHERE task_id = $3::uuid AND entity_type = $4 AND entity_id = $5 "
            "AND service = $6",
            {static_cast<int>(Status::kInProgress), now, out.task_id, static_cast<int>(out.entity_type), out.entity_id,
             static_cast<int>(out.service)});
    // The row was read before the UPDATE, so the copy is brought in line with what was just
    // written. Its last_error and trigger_time stay as read, because the claim does not change
    // them.
    out.status = Status::kInProgress;
    out.trigger_priority = 0;
    out.item_count = 0;
    out.total_item_count = 0;
    out.updated_at = now;
  });
  return out;
}

// Stores the state and result of a copy, and sets updated_at in the caller's object too. The
// conflict branch leaves out trigger_priority and trigger_time on purpose: the claim sets priority
// 0, a trigger during the copy raises it to 1, and the final update, whose s still carries 0, must
// not erase that request. The values in s count only when the row has to be inserted.
void TaskStore::UpdateCloudBackupState(CloudBackupState& s) {
  s.updated_at = Now();
  db_->Exec(
      "INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status, "
      "last_error, trigger_priority, trigger_time, item_count, total_item_count, updated_at) "
      "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
      "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET status = EXCLUDED.status, "
      "last_error = EXCLUDED.last_error, item_count = EXCLUDED.item_count, "
      "total_item_count = EXCLUDED.total_item_count, updated_at = EXCLUDED.updated_at",
      {s.task_id, static_cast<int>(s.entity_type), s.entity_id, static_cast<int>(s.service),
       static_cast<int>(s.status), s.last_error, s.trigger_priority, db::Value(s.trigger_time), s.item_count,
       s.total_item_count, s.updated_at});
}

// A plain UPDATE, so late progress for a deleted entry changes nothing and does not bring the row
// back. Status, priority and updated_at stay as they are.
void TaskStore::UpdateCloudBackupProgress(const std::string& task_id, const BackupID& id, std::int64_t item_count,
                                          std::int64_t total_item_count) {
  db_->Exec("UPDATE m365_task_service_cloud_backup_states SET item_count = $1, total_item_count = $2 "
            "WHERE task_id = $3::uuid AND entity_type = $4 AND entity_id = $5 AND service = $6",
            {item_count, total_item_count, task_id, static_cast<int>(id.entity_type), id.entity_id,
             static_cast<int>(id.service)});
}

void TaskStore::DeleteCloudBackupState(const std::string& task_id, EntityType type, const std::string& entity_id,
                                       M365Service service) {
  db_->Exec("DELETE FROM m365_task_service_cloud_backup_states WHERE task_id = $1::uuid AND entity_type = $2 "
            "AND entity_id = $3 AND service = $4",
            {task_id, static_cast<int>(type), entity_id, static_cast<int>(service)});
}

// Turns entries left in progress into resumed ones at priority 100, ahead of ordinary triggers at
// 1. The status has to leave 2, since FetchAndClaimCloudBackup passes over running entries. The
// query goes by status alone and can't tell a live copy from an interrupted one, so call it before
// workers start claiming.
void TaskStore::ResumeCloudBackups() {
  db_->Exec("UPDATE m365_task_service_cloud_backup_states SET status = 6, trigger_priority = 100, trigger_time = now(), "
            "updated_at = now() WHERE status = 2");
}

// Counts queue entries per task, not people: a user with two services adds two. A task without
// entries has no key in the result.
std::map<std::string, UserStatusCount> TaskStore::GetCloudBackupStatusCount(const std::vector<std::string>& task_ids) {
  std::vector<CloudBackupState> entries;
  try {
    entries = ReadAll<CloudBackupState>(
        db_->Query(fmt::format("SELECT {} FROM m365_task_service_cloud_backup_states "
                               "WHERE $1::text[] IS NULL OR task_id::text = ANY($1::text[])",
                               kCloudStateColumns),
                   {TaskFilter(task_ids)}),
        ReadCloudState);
  } catch (const std::exception& e) {
    throw Error("query cloud backup states", e);
  }
  std::map<std::string, UserStatusCount> out;
  for (const CloudBackupState& s : entries) {
    UserStatusCount& c = out[s.task_id];
    // The order of the tests decides. Running comes before a pending trigger, and a pending
    // trigger before the last outcome: status 3 with priority 1 counts as queued, while a resumed
    // entry at priority 100 counts as in progress.
    if (s.status == Status::kInProgress || s.status == Status::kResumed) {
      ++c.in_progress;
    } else if (s.trigger_priority > 0) {
      ++c.queued;
    } else if (s.status == Status::kSucceeded) {
      ++c.success;
    } else if (s.status == Status::kFailed) {
      // A failure without a code is filed under codes::kInternal, so the map of failures gets no
      // empty key.
      ++c.failed[s.last_error.empty() ? std::string(codes::kInternal) : s.last_error];
    } else if (s.status == Status::kCancelled) {
      ++c.cancelled;
    } else {
      ++c.no_backup_yet;
    }
  }
  return out;
}

std::map<std::string, CloudBackupState> TaskStore::GetCloudBackupStatesForUsers(
    const std::string& task_id, EntityType type, const std::vector<std::string>& entity_ids) {
  std::map<std::string, CloudBackupState> out;
  // Here an empty list means nobody, unlike in GetCloudBackupStatusCount, where it means every
  // task.
  if (entity_ids.empty()) return out;
  for (const db::Row& r : db_->Query(fmt::format("SELECT {} FROM m365_task_service_cloud_backup_states WHERE "
                                                 "task_id = $1::uuid AND entity_type = $2 AND entity_id = ANY($3::text[])",
                                                 kCloudStateColumns),
                                     {task_id, static_cast<int>(type), TextArrayLiteral(entity_ids)})) {
    CloudBackupState s = ReadCloudState(r);
    // The pair builds its key before its value, so entity_id is copied before s is moved from.
    out.emplace(s.entity_id, std::move(s));
  }
  return out;
}

// ---- task queue (times in UTC, as the database keeps them) ----

void TaskStore::TriggerTaskCloudBackup(const std::string& task_id, int priority) {
  // The strict comparison lets a request only raise the priority. A repeat at the same level
  // changes nothing, so the task keeps its earlier time and its place, whereas a claimed task,
  // back at 0, accepts any positive priority.
  db_->Exec("UPDATE m365_backup_tasks SET cloud_backup_trigger_priority = $1, cloud_backup_trigger_time = $2 "
            "WHERE id = $3::uuid AND cloud_backup_trigger_priority < $1",
            {priority, Now(), task_id});
}

// SKIP LOCKED makes parallel claimers take different tasks instead of waiting for each other, so
// "record not found" can also mean that the remaining candidates are locked just now. The returned
// task holds the values read before the claim, which lets the caller see the priority it was
// queued with.
M365BackupTask TaskStore::FetchAndClaimTaskCloudBackup(const vask::ctx::Context& ctx) {
  M365BackupTask out;
  db_->Transaction(ctx, [&](db::Executor& tx) {
    std::optional<db::Row> row = tx.QueryRow(
        fmt::format("SELECT {} FROM m365_backup_tasks WHERE cloud_backup_trigger_priority > 0 AND "
                    "cloud_backup_status != $1 ORDER BY cloud_backup_trigger_priority DESC, "
                    "cloud_backup_trigger_time ASC LIMIT 1 FOR UPDATE SKIP LOCKED",
                    kTaskColumns),
        {static_cast<int>(Status::kInProgress)});
    if (!row) throw db::RecordNotFound();
    out = ReadTask(*row);
    // Until the commit the row lock keeps other claimers away, and after it the new status does,
    // so both steps belong in one transaction.
    tx.Exec("UPDATE m365_backup_tasks SET cloud_backup_status = $1, cloud_backup_trigger_priority = 0 WHERE id = $2::uuid",
            {static_cast<int>(Status::kInProgress), out.id});
  });
  return out;
}

// Only a success moves cloud_sync_at, so after a failure it still tells when the last good copy
// ended. The priority is left alone: a trigger that came during the run makes the task claimable
// again as soon as the status leaves in progress.
void TaskStore::CompleteTaskCloudBackup(const vask::ctx::Context& ctx, const std::string& task_id, bool success) {
  if (success) {
    db_->WithContext(ctx).Exec("UPDATE m365_backup_tasks SET cloud_backup_status = 3, cloud_sync_at = $1 "
                               "WHERE id = $2::uuid",
                               {Now(), task_id});
  } else {
    db_->WithContext(ctx).Exec("UPDATE m365_backup_tasks SET cloud_backup_status = 4 WHERE id = $1::uuid", {task_id});
  }
}

// Overwrites priority and time without comparing, unlike TriggerTaskCloudBackup, so a lower
// request that came in during the interrupted run is absorbed into the resume.
void TaskStore::ResumeTaskCloudBackups() {
  db_->Exec("UPDATE m365_backup_tasks SET cloud_backup_status = 6, cloud_backup_trigger_priority = 100, "
            "cloud_backup_trigger_time = $1 WHERE cloud_backup_status = 2",
            {Now()});
}

// ---- pending cloud restores ----

void TaskStore::SaveCloudPendingRestore(CloudPendingRestore& r) {
  // Written back into r, so the caller holds the time that was stored.
  r.created_at = OrNow(r.created_at);
  // Saving the same user and version again refreshes the time of the one row, while another
  // version of that user gets a row of its own.
  db_->Exec("INSERT INTO m365_cloud_pending_restores (task_id, user_id, target_version, created_at) "
            "VALUES ($1::uuid, $2, $3, $4) ON CONFLICT (task_id, user_id, target_version) DO UPDATE SET "
            "created_at = EXCLUDED.created_at",
            {r.task_id, r.user_id, static_cast<std::int64_t>(r.target_version), r.created_at});
}

std::vector<CloudPendingRestore> TaskStore::GetPendingCloudRestores() {
  std::vector<CloudPendingRestore> out;
  for (const db::Row& r : db_->Query("SELECT task_id::text AS task_id, user_id, target_version, created_at "
                                     "FROM m365_cloud_pending_restores")) {
    out.push_back({r.Get<std::string>("task_id"), r.Get<std::string>("user_id"), r.Get<std::uint64_t>("target_version"),
                   r.Get<TimePoint>("created_at")});
  }
  return out;
}

// The version is not part of the condition: with versions 3 and 4 pending for a user, both go.
void TaskStore::DeleteCloudPendingRestore(const std::string& task_id, const std::string& user_id) {
  db_->Exec("DELETE FROM m365_cloud_pending_restores WHERE task_id = $1::uuid AND user_id = $2", {task_id, user_id});
}

void TaskStore::DeleteCloudPendingRestoresByTask(const std::string& task_id) {
  db_->Exec("DELETE FROM m365_cloud_pending_restores WHERE task_id = $1::uuid", {task_id});
}

// Records a version brought back from the cloud as a local snapshot. Snapshots hang on a backup
// state rather than on task and user, so the state's id is looked up first.
void TaskStore::InsertCloudRestoreSnapshot(const std::string& task_id, EntityType type, const std::string& entity_id,
                                           M365Service service, std::uint64_t version, TimePoint created_at) {
  std::string state_id;
  try {
    state_id = db_->MustQueryRow("SELECT id::text AS id FROM m365_task_service_backup_states WHERE task_id = $1::uuid "
                                 "AND entity_type = $2 AND entity_id = $3 AND service = $4",
                                 {task_id, static_cast<int>(type), entity_id, static_cast<int>(service)})
                   .Get<std::string>("id");
  } catch (const std::exception& e) {
    // A target without a local state ends here, before any snapshot is written.
    throw Error("find backup state", e);
  }
  // Repeating a restored version is harmless: the existing row wins and keeps its first
  // created_at.
  db_->Exec("INSERT INTO m365_snapshots (backup_state_id, version, created_at) VALUES ($1::uuid, $2, $3) "
            "ON CONFLICT (backup_state_id, version) DO NOTHING",
            {state_id, static_cast<std::int64_t>(version), OrNow(created_at)});
}

}  // namespace sundrel::protect::m365backup::store
