#include "internal/protect/m365backup/store/task_db.h"

#include <fmt/format.h>

#include "internal/protect/m365backup/store/rows.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {

namespace {

using vask::errors::Error;
using vask::errors::Wrapf;

constexpr int kUser = static_cast<int>(EntityType::kUser);
constexpr int kRunning = static_cast<int>(Status::kInProgress);

std::string StateSelect(const std::string& where) {
  return fmt::format("SELECT {} FROM m365_task_service_backup_states WHERE {}", kStateColumns, where);
}

}  // namespace

TaskDB::TaskDB(std::shared_ptr<db::DB> db, std::string task_id) : db_(std::move(db)), task_id_(std::move(task_id)) {}

std::string TaskDB::TenantID(db::Executor& ex) {
  try {
    return ex.MustQueryRow("SELECT tenant_id FROM m365_backup_tasks WHERE id = $1::uuid", {task_id_})
        .Get<std::string>("tenant_id");
  } catch (const std::exception& e) {
    throw Error("get task", e);
  }
}

// ---- users ----

void TaskDB::CreateUser(User& user) {
  user.tenant_id = TenantID(*db_);
  user.synced_at = Now();
  db::Row r = db_->MustQueryRow(
      "INSERT INTO m365_users (tenant_id, user_id, user_principal_name, display_name, user_type, deleted, synced_at, "
      "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now()) ON CONFLICT (tenant_id, user_id) DO "
      "UPDATE SET user_principal_name = EXCLUDED.user_principal_name, display_name = EXCLUDED.display_name, "
      "user_type = EXCLUDED.user_type, deleted = EXCLUDED.deleted, synced_at = EXCLUDED.synced_at, "
      "updated_at = EXCLUDED.updated_at RETURNING created_at, updated_at, change_version",
      {user.tenant_id, user.user_id, user.user_principal_name, user.display_name, user.user_type, user.deleted,
       db::Value(user.synced_at), OrNow(user.created_at)});
  user.created_at = r.Get<TimePoint>("created_at");
  user.updated_at = r.Get<TimePoint>("updated_at");
  user.change_version = r.Get<std::int64_t>("change_version");
}

User TaskDB::GetUser(const std::string& user_id) {
  const std::string tenant = TenantID(*db_);
  return ReadUser(db_->MustQueryRow(
      fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND user_id = $2", kUserColumns), {tenant, user_id}));
}

User TaskDB::GetUserByEmail(const std::string& principal_name) {
  const std::string tenant = TenantID(*db_);
  return ReadUser(db_->MustQueryRow(fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND "
                                                "user_principal_name = $2 LIMIT 1",
                                                kUserColumns),
                                    {tenant, principal_name}));
}

std::vector<User> TaskDB::GetUsers(std::optional<bool> enabled, const std::vector<std::string>& user_ids) {
  const std::string tenant = TenantID(*db_);
  const db::Value ids = user_ids.empty() ? db::Value() : db::Value(TextArrayLiteral(user_ids));
  if (enabled) {
    std::vector<std::string> chosen;
    for (const db::Row& r : db_->Query("SELECT DISTINCT entity_id FROM m365_task_service_backup_states "
                                       "WHERE task_id = $1::uuid AND enabled = $2 AND "
                                       "($3::text[] IS NULL OR entity_id = ANY($3::text[]))",
                                       {task_id_, *enabled, ids})) {
      chosen.push_back(r.Get<std::string>("entity_id"));
    }
    if (chosen.empty()) return {};
    return ReadAll<User>(db_->Query(fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND "
                                                "user_id = ANY($2::text[]) ORDER BY display_name ASC, user_id",
                                                kUserColumns),
                                    {tenant, TextArrayLiteral(chosen)}),
                         ReadUser);
  }
  return ReadAll<User>(db_->Query(fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND "
                                              "($2::text[] IS NULL OR user_id = ANY($2::text[])) "
                                              "ORDER BY display_name ASC, user_id",
                                              kUserColumns),
                                  {tenant, ids}),
                       ReadUser);
}

std::vector<User> TaskDB::GetDeletingUsers() {
  const std::string tenant = TenantID(*db_);
  return ReadAll<User>(db_->Query(fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND user_id IN "
                                              "(SELECT DISTINCT entity_id FROM m365_task_service_backup_states "
                                              "WHERE task_id = $2::uuid AND data_deleting = true)",
                                              kUserColumns),
                                  {tenant, task_id_}),
                       ReadUser);
}

// ---- enabling and removal ----

void TaskDB::EnableUsers(const std::vector<std::string>& user_ids) {
  db_->Transaction([&](db::Executor& tx) {
    M365BackupTask task;
    try {
      task = ReadTask(tx.MustQueryRow(fmt::format("SELECT {} FROM m365_backup_tasks WHERE id = $1::uuid", kTaskColumns),
                                      {task_id_}));
    } catch (const std::exception& e) {
      throw Error("get task", e);
    }
    if (task.services.empty()) return;
    std::vector<std::string> users;
    try {
      for (const db::Row& r : tx.Query("SELECT user_id FROM m365_users WHERE tenant_id = $1 AND deleted = $2 AND "
                                       "($3::text[] IS NULL OR user_id = ANY($3::text[])) ORDER BY user_id FOR UPDATE",
                                       {task.tenant_id, false,
                                        user_ids.empty() ? db::Value() : db::Value(TextArrayLiteral(user_ids))})) {
        users.push_back(r.Get<std::string>("user_id"));
      }
    } catch (const std::exception& e) {
      throw Error("query valid users", e);
    }
    for (const std::string& user : users) {
      for (int service : task.services) {
        try {
          tx.Exec("INSERT INTO m365_task_service_backup_states (task_id, entity_type, entity_id, service, enabled, "
                  "status, trigger_priority, latest_version, updated_at) VALUES ($1::uuid, $2, $3, $4, true, 1, 0, 0, "
                  "now()) ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET enabled = true",
                  {task_id_, kUser, user, service});
        } catch (const std::exception& e) {
          throw Wrapf(e, "enable user service({}:{}) failed", user, String(static_cast<M365Service>(service)));
        }
      }
    }
  });
}

void TaskDB::DisableUsers(const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return;
  db_->Exec("UPDATE m365_task_service_backup_states SET enabled = false, updated_at = now() WHERE task_id = $1::uuid "
            "AND entity_type = $2 AND entity_id = ANY($3::text[])",
            {task_id_, kUser, TextArrayLiteral(user_ids)});
}

void TaskDB::SetUserDataDeleting(const std::string& user_id, bool deleting) {
  db_->Exec("UPDATE m365_task_service_backup_states SET data_deleting = $1, updated_at = now() WHERE task_id = $2::uuid "
            "AND entity_type = $3 AND entity_id = $4",
            {deleting, task_id_, kUser, user_id});
}

void TaskDB::DeleteUser(const std::string& user_id) {
  const std::string tenant = TenantID(*db_);
  db_->Transaction([&](db::Executor& tx) {
    tx.Exec("DELETE FROM m365_task_service_backup_states WHERE task_id = $1::uuid AND entity_type = $2 AND "
            "entity_id = $3",
            {task_id_, kUser, user_id});
    const auto left = tx.MustQueryRow("SELECT COUNT(*) AS n FROM m365_task_service_backup_states WHERE "
                                      "entity_type = $1 AND entity_id = $2",
                                      {kUser, user_id})
                          .Get<std::int64_t>("n");
    if (left == 0) tx.Exec("DELETE FROM m365_users WHERE tenant_id = $1 AND user_id = $2", {tenant, user_id});
  });
}

// ---- backup states ----

BackupState TaskDB::GetUserBackupState(const std::string& user_id, M365Service service) {
  return ReadState(db_->MustQueryRow(
      StateSelect("task_id = $1::uuid AND entity_type = $2 AND entity_id = $3 AND service = $4"),
      {task_id_, kUser, user_id, static_cast<int>(service)}));
}

std::vector<BackupState> TaskDB::GetUserBackupStates(const std::string& user_id) {
  return ReadAll<BackupState>(
      db_->Query(StateSelect("task_id = $1::uuid AND entity_type = $2 AND entity_id = $3 ORDER BY service"),
                 {task_id_, kUser, user_id}),
      ReadState);
}

std::vector<BackupState> TaskDB::GetAllBackupStates() {
  return ReadAll<BackupState>(
      db_->Query(StateSelect("task_id = $1::uuid ORDER BY entity_type, entity_id, service"), {task_id_}), ReadState);
}

UserStatistics TaskDB::GetUserStatistics() {
  std::string tenant;
  try {
    tenant = TenantID(*db_);
  } catch (const std::exception& e) {
    throw Error("get tenant ID", e);
  }
  try {
    db::Row r = db_->MustQueryRow(
        "WITH active AS (SELECT user_id FROM m365_users WHERE tenant_id = $1 AND deleted = false), "
        "enabled AS (SELECT DISTINCT entity_id FROM m365_task_service_backup_states WHERE task_id = $2::uuid "
        "AND entity_type = $3 AND enabled = true), "
        "stated AS (SELECT DISTINCT entity_id FROM m365_task_service_backup_states WHERE task_id = $2::uuid "
        "AND entity_type = $3) "
        "SELECT COUNT(DISTINCT a.user_id) FILTER (WHERE e.entity_id IS NOT NULL) AS enabled_count, "
        "COUNT(DISTINCT a.user_id) FILTER (WHERE e.entity_id IS NULL AND s.entity_id IS NOT NULL) AS disabled_count, "
        "COUNT(DISTINCT a.user_id) FILTER (WHERE s.entity_id IS NULL) AS never_enabled_count "
        "FROM active a LEFT JOIN enabled e ON e.entity_id = a.user_id LEFT JOIN stated s ON s.entity_id = a.user_id",
        {tenant, task_id_, kUser});
    return {r.Get<std::int64_t>("enabled_count"), r.Get<std::int64_t>("disabled_count"),
            r.Get<std::int64_t>("never_enabled_count")};
  } catch (const std::exception& e) {
    throw Error("query user statistics", e);
  }
}

void TaskDB::ResetBackupState(const BackupID& id) {
  std::optional<BackupState> state;
  try {
    state = GetUserBackupState(id.entity_id, id.service);
  } catch (const vask::errors::Error& e) {
    if (e.Has(db::kErrRecordNotFound)) return;
    throw Error("get backup state failed", e);
  }
  if (state->enabled) {
    db_->Exec("UPDATE m365_task_service_backup_states SET last_backup_time = NULL, trigger_time = NULL, status = 1, "
              "last_error = '', trigger_priority = 0, item_count = 0, error_count = 0, total_size = 0, "
              "data_deleting = false, updated_at = now() WHERE id = $1::uuid",
              {state->id});
  } else {
    db_->Exec("DELETE FROM m365_task_service_backup_states WHERE id = $1::uuid", {state->id});
  }
}

void TaskDB::TriggerEntityBackups(EntityType type, int priority, const std::vector<std::string>& entity_ids) {
  // A trigger below the pending priority leaves priority and time alone.
  db_->Exec("UPDATE m365_task_service_backup_states SET trigger_time = now(), trigger_priority = $1, updated_at = now() "
            "WHERE task_id = $2::uuid AND entity_type = $3 AND enabled = true AND data_deleting = false "
            "AND status != $4 AND trigger_priority <= $1 AND ($5::text[] IS NULL OR entity_id = ANY($5::text[]))",
            {priority, task_id_, static_cast<int>(type), kRunning,
             entity_ids.empty() ? db::Value() : db::Value(TextArrayLiteral(entity_ids))});
}

void TaskDB::ResumeBackups() {
  db_->Exec("UPDATE m365_task_service_backup_states SET status = $1, trigger_priority = $2, updated_at = now() "
            "WHERE task_id = $3::uuid AND status = $4",
            {static_cast<int>(Status::kResumed), kPriorityResume, task_id_, kRunning});
}

BackupState TaskDB::FetchAndClaimBackup(const std::function<void(const BackupState&)>& callback) {
  BackupState state;
  db_->Transaction([&](db::Executor& tx) {
    std::optional<db::Row> row;
    try {
      row = tx.QueryRow(StateSelect("task_id = $1::uuid AND trigger_priority > 0 AND status != $2 "
                                    "ORDER BY trigger_priority DESC, trigger_time ASC LIMIT 1 FOR UPDATE"),
                        {task_id_, kRunning});
      if (!row) throw db::RecordNotFound();
    } catch (const std::exception& e) {
      throw Error("fetch backup state failed", e);
    }
    state = ReadState(*row);
    const TimePoint now = Now();
    if (state.trigger_priority != kPriorityResume) {
      state.latest_version += 1;
      try {
        tx.Exec("INSERT INTO m365_snapshots (backup_state_id, version, created_at) VALUES ($1::uuid, $2, $3)",
                {state.id, static_cast<std::int64_t>(state.latest_version), now});
      } catch (const std::exception& e) {
        throw Error("create snapshot failed", e);
      }
    }
    state.trigger_priority = 0;
    state.status = Status::kInProgress;
    state.item_count = 0;
    state.error_count = 0;
    state.updated_at = now;
    try {
      tx.Exec("UPDATE m365_task_service_backup_states SET trigger_priority = 0, status = $1, item_count = 0, "
              "error_count = 0, latest_version = $2, updated_at = $3 WHERE id = $4::uuid",
              {kRunning, static_cast<std::int64_t>(state.latest_version), now, state.id});
    } catch (const std::exception& e) {
      throw Error("update backup state failed", e);
    }
    if (callback) callback(state);
  });
  return state;
}

void TaskDB::CancelBackup(const BackupID& id) {
  // A resumed run counts as running.
  db_->Exec("UPDATE m365_task_service_backup_states SET trigger_priority = 0, "
            "status = CASE WHEN status = ANY('{2,6}'::integer[]) THEN $1 ELSE status END, updated_at = now() "
            "WHERE task_id = $2::uuid AND entity_type = $3 AND entity_id = $4 AND service = $5 AND trigger_priority > 0",
            {static_cast<int>(Status::kCancelled), task_id_, static_cast<int>(id.entity_type), id.entity_id,
             static_cast<int>(id.service)});
}

void TaskDB::SaveProgress(BackupState state) {
  db_->Exec("UPDATE m365_task_service_backup_states SET item_count = $1, error_count = $2, updated_at = now() "
            "WHERE id = $3::uuid",
            {state.item_count, state.error_count, state.id});
}

void TaskDB::FinalizeBackup(BackupState& state) {
  state.last_backup_time = Now();
  state.trigger_priority = 0;
  state.updated_at = *state.last_backup_time;
  db_->Exec("UPDATE m365_task_service_backup_states SET status = $1, last_backup_time = $2, item_count = $3, "
            "error_count = $4, last_error = $5, trigger_priority = $6, total_size = $7, error_file_path = $8, "
            "updated_at = $2 WHERE id = $9::uuid",
            {static_cast<int>(state.status), db::Value(state.last_backup_time), state.item_count, state.error_count,
             state.last_error, state.trigger_priority, state.total_size, state.error_file_path, state.id});
}

void TaskDB::UpdateTotalSize(const BackupID& id, std::int64_t size) {
  db_->Exec("UPDATE m365_task_service_backup_states SET total_size = $1, updated_at = now() WHERE task_id = $2::uuid "
            "AND entity_type = $3 AND entity_id = $4 AND service = $5",
            {size, task_id_, static_cast<int>(id.entity_type), id.entity_id, static_cast<int>(id.service)});
}

void TaskDB::RaiseLatestVersion(const BackupID& id, std::uint64_t version) {
  db_->Exec("UPDATE m365_task_service_backup_states SET latest_version = GREATEST(latest_version, $1), "
            "updated_at = now() WHERE task_id = $2::uuid AND entity_type = $3 AND entity_id = $4 AND service = $5",
            {static_cast<std::int64_t>(version), task_id_, static_cast<int>(id.entity_type), id.entity_id,
             static_cast<int>(id.service)});
}

// ---- snapshots ----

std::vector<Snapshot> TaskDB::ListSnapshots(const BackupID& id) {
  return ReadAll<Snapshot>(
      db_->Query("SELECT m365_snapshots.serial_id, m365_snapshots.id::text AS id, "
                 "m365_snapshots.backup_state_id::text AS backup_state_id, m365_snapshots.version, "
                 "m365_snapshots.created_at FROM m365_snapshots INNER JOIN m365_task_service_backup_states bs "
                 "ON bs.id = m365_snapshots.backup_state_id WHERE bs.task_id = $1::uuid AND bs.entity_type = $2 "
                 "AND bs.entity_id = $3 AND bs.service = $4 ORDER BY m365_snapshots.version DESC",
                 {task_id_, static_cast<int>(id.entity_type), id.entity_id, static_cast<int>(id.service)}),
      ReadSnapshot);
}

void TaskDB::DeleteSnapshots(const BackupID& id) {
  std::string state_id;
  try {
    state_id = GetUserBackupState(id.entity_id, id.service).id;
  } catch (const vask::errors::Error& e) {
    if (e.Has(db::kErrRecordNotFound)) return;
    throw Error("get backup state", e);
  }
  db_->Exec("DELETE FROM m365_snapshots WHERE backup_state_id = $1::uuid", {state_id});
}

void TaskDB::DeleteSnapshotsByVersions(const BackupID& id, const std::vector<std::uint64_t>& versions) {
  if (versions.empty()) return;
  std::string state_id;
  try {
    state_id = GetUserBackupState(id.entity_id, id.service).id;
  } catch (const std::exception& e) {
    throw Error("get backup state", e);
  }
  std::string list = "{";
  for (std::size_t i = 0; i < versions.size(); ++i) list += (i ? "," : "") + std::to_string(versions[i]);
  list += "}";
  db_->Exec("DELETE FROM m365_snapshots WHERE backup_state_id = $1::uuid AND version = ANY($2::bigint[])",
            {state_id, list});
}

}  // namespace sundrel::protect::m365backup::store
