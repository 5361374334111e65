/*
 * Keeps the tenant applications, directory users and backup task configurations in PostgreSQL,
 * turning records into statement parameters and rows back into records. Directory pages enter
 * through SyncUsers, which compares them with the stored rows and passes the differences to the
 * user upsert, the auto-enable step or the deletion step inside one transaction. Creating,
 * replacing and importing a task share one INSERT text and one parameter list, and differ in the
 * conflict clause appended to it. The multi-statement operations run their checks before their
 * writes and leave by exception, so a refused operation does not go on to write.
 */
#include "internal/protect/m365backup/store/task_store.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/protect/m365backup/model/errors.h"
#include "internal/protect/m365backup/store/rows.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

std::string TimeText(TimePoint t) { return db::FormatTime(t); }

// Keeps a missing time distinct from a real one, so that the synced_at array in UpsertUsers can
// carry an absent entry at the right position.
std::optional<std::string> OptTimeText(const OptTime& t) {
  if (!t) return std::nullopt;
  return TimeText(*t);
}

// Builds a PostgreSQL array literal: {true, false} becomes "{true,false}" and an empty vector
// becomes "{}". The comma goes in front of an element from the second one on, so there is none to
// trim at the end.
std::string BoolArray(const std::vector<bool>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string(v[i] ? "true" : "false");
  return out + "}";
}

// Runs fn and rethrows what it throws as an Error that puts the context phrase on top of the
// cause. fn's return value is dropped, so callers hand results out through captured variables.
// Nested uses stack their phrases: a failure in AutoEnableUsersTx called from SyncUsers carries
// the inner phrase and then "auto-enable new users failed".
template <typename Fn>
void Wrapped(const char* context, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    throw Error(context, e);
  }
}

// Every column of a task after its id, as parameters $2 .. $19.
std::vector<db::Value> TaskParams(const M365BackupTask& t) {
  // The order here is the contract with kTaskInsert: the first entry is $1, the id, and
  // created_by_user_id is $19. An empty id goes in as a null value, which lets the statement
  // generate one. A new column has to be added at the same position in the column list, the VALUES
  // list and this vector, and in UpdateTask's SET list if a replacement should write it.
  return {t.id.empty() ? db::Value() : db::Value(t.id),
          t.name,
          t.tenant_id,
          t.storage_pool_id,
          IntArrayLiteral(t.services),
          ScheduleParam(t.schedule),
          db::Value(t.last_trigger_time),
          RetentionParam(t.retention_policy),
          t.immutability_enabled,
          t.auto_enable_new_users,
          t.cloud_backup_enabled,
          db::Value(t.cloud_sync_at),
          static_cast<int>(t.cloud_backup_status),
          t.cloud_backup_trigger_priority,
          db::Value(t.cloud_backup_trigger_time),
          t.encryption_enabled,
          OrNow(t.created_at),
          Now(),
          OptText(t.created_by_user_id)};
}

// The common front of CreateTask, UpdateTask and CreateImportedTaskAtomic. The text ends in a
// space because the callers append their own ON CONFLICT or RETURNING clause directly. COALESCE
// keeps a given id and draws a random one for a null $1; an id that is not a UUID fails at the
// cast.
constexpr const char* kTaskInsert =
    "INSERT INTO m365_backup_tasks (id, name, tenant_id, storage_pool_id, services, schedule, last_trigger_time, "
    "retention_policy, immutability_enabled, auto_enable_new_users, cloud_backup_enabled, cloud_sync_at, "
    "cloud_backup_status, cloud_backup_trigger_priority, cloud_backup_trigger_time, encryption_enabled, created_at, "
    "updated_at, created_by_user_id) VALUES (COALESCE($1::uuid, gen_random_uuid()), $2, $3, $4, $5::integer[], "
    "$6::jsonb, $7, $8::jsonb, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19::uuid) ";

// Brings the caller's record in line with the stored row, including a generated id. The row must
// name its columns id, created_at and updated_at, hence "id::text AS id" in the RETURNING clauses.
// Callers pass the query as an argument, so when it throws the record is left untouched.
void LoadTaskBack(M365BackupTask& t, const db::Row& r) {
  t.id = r.Get<std::string>("id");
  t.created_at = r.Get<TimePoint>("created_at");
  t.updated_at = r.Get<TimePoint>("updated_at");
}

// The upsert of users keyed on (tenant_id, user_id); change_version comes
// from the table's trigger.
void UpsertUsers(db::Executor& tx, const std::string& tenant_id, const std::vector<const User*>& users) {
  // Parallel columns for a single statement: position i in every one of these vectors belongs to
  // the same user, so they must grow together.
  std::vector<std::string> ids, upns, names, types;
  std::vector<bool> deleted;
  std::vector<std::optional<std::string>> synced;
  for (const User* u : users) {
    ids.push_back(u->user_id);
    upns.push_back(u->user_principal_name);
    names.push_back(u->display_name);
    types.push_back(u->user_type);
    deleted.push_back(u->deleted);
    synced.push_back(OptTimeText(u->synced_at));
  }
  // unnest zips the arrays back into rows, so a page costs one round trip. A user_id may appear
  // only once in the input, because PostgreSQL refuses an ON CONFLICT DO UPDATE that would touch
  // the same row twice; SyncUsers removes repeats beforehand. created_at is missing from the SET
  // list, so a user who is already stored keeps the original one.
  tx.Exec(
      "INSERT INTO m365_users (tenant_id, user_id, user_principal_name, display_name, user_type, deleted, synced_at, "
      "created_at, updated_at) "
      "SELECT $1, x.user_id, x.upn, x.name, x.type, x.deleted, x.synced, now(), now() "
      "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::boolean[], $7::timestamptz[]) "
      "AS x(user_id, upn, name, type, deleted, synced) "
      "ON CONFLICT (tenant_id, user_id) DO UPDATE SET user_principal_name = EXCLUDED.user_principal_name, "
      "display_name = EXCLUDED.display_name, user_type = EXCLUDED.user_type, deleted = EXCLUDED.deleted, "
      "synced_at = EXCLUDED.synced_at, updated_at = EXCLUDED.updated_at",
      {tenant_id, TextArrayLiteral(ids), TextArrayLiteral(upns), TextArrayLiteral(names), TextArrayLiteral(types),
       BoolArray(deleted), OptTextArrayLiteral(synced)});
}

}  // namespace

TaskStore::TaskStore(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

// ---- applications ----

void TaskStore::CreateApplication(M365Application& app) {
  db_->Transaction([&](db::Executor& tx) {
    std::optional<db::Row> existing;
    // FOR UPDATE holds the found row until the transaction ends, so it cannot be changed or
    // deleted between this check and the upsert below.
    Wrapped("check existing application failed",
            [&] { existing = tx.QueryRow("SELECT tenant_id FROM m365_applications LIMIT 1 FOR UPDATE"); });
    // With tenant A stored, registering B stops here, while registering A again goes on to the
    // upsert and refreshes the row.
    if (existing && existing->Get<std::string>("tenant_id") != app.tenant_id) {
      throw vask::errors::Conflict(std::string(kErrMultipleApplications), std::string(kErrMultipleApplications));
    }
    const TimePoint now = Now();
    db::Row r = tx.MustQueryRow(
        "INSERT INTO m365_applications (application_id, tenant_id, tenant_name, application_object_id, credentials, "
        "users_delta_link, auth_error, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
        "ON CONFLICT (tenant_id) DO UPDATE SET application_id = EXCLUDED.application_id, "
        "tenant_name = EXCLUDED.tenant_name, application_object_id = EXCLUDED.application_object_id, "
        "credentials = EXCLUDED.credentials, users_delta_link = EXCLUDED.users_delta_link, "
        "auth_error = EXCLUDED.auth_error, updated_at = EXCLUDED.updated_at RETURNING created_at, updated_at",
        {app.application_id, app.tenant_id, app.tenant_name, app.application_object_id, app.credentials,
         app.users_delta_link, app.auth_error, OrNow(app.created_at), now});
    // Read back from the row because on a repeated registration created_at is the stored time of
    // the first one, not the value passed in.
    app.created_at = r.Get<TimePoint>("created_at");
    app.updated_at = r.Get<TimePoint>("updated_at");
  });
}

// tenant_id is the conflict target in CreateApplication and therefore unique, so one row at most
// can match. Without a match MustQueryRow raises the not-found error.
M365Application TaskStore::GetTenantApplication(const std::string& tenant_id) {
  return ReadApplication(db_->MustQueryRow(
      fmt::format("SELECT {} FROM m365_applications WHERE tenant_id = $1 LIMIT 1", kApplicationColumns), {tenant_id}));
}

M365Application TaskStore::GetApplicationByID(const std::string& application_id) {
  return ReadApplication(db_->MustQueryRow(
      fmt::format("SELECT {} FROM m365_applications WHERE application_id = $1", kApplicationColumns),
      {application_id}));
}

void TaskStore::DeleteApplication(const std::string& application_id) {
  db_->Exec("DELETE FROM m365_applications WHERE application_id = $1", {application_id});
}

std::vector<M365Application> TaskStore::ListApplications() {
  return ReadAll<M365Application>(
      db_->Query(fmt::format("SELECT {} FROM m365_applications ORDER BY created_at DESC", kApplicationColumns)),
      ReadApplication);
}

// The link stays until the next call here or until CreateApplication registers the tenant again,
// which overwrites it with the link in the given record. The number of rows hit is not looked at.
void TaskStore::UpdateTenantDeltaLink(const std::string& tenant_id, const std::string& link) {
  db_->Exec("UPDATE m365_applications SET users_delta_link = $1, updated_at = now() WHERE tenant_id = $2",
            {link, tenant_id});
}

void TaskStore::SetAuthError(const std::string& application_id, const BackupErrorCode& code) {
  db_->Exec("UPDATE m365_applications SET auth_error = $1, updated_at = now() WHERE application_id = $2",
            {code, application_id});
}

// ---- users ----

void AutoEnableUsersTx(db::Executor& tx, const std::string& tenant_id, const std::vector<std::string>& ids) {
  // The users must already be stored in this transaction: the query below takes their type from
  // m365_users, and an id without a row there drops out just like a guest. SyncUsers therefore
  // upserts before it calls this.
  if (ids.empty()) return;
  std::vector<std::string> kept;
  Wrapped("filter guest users", [&] {
    for (const db::Row& r : tx.Query("SELECT user_id FROM m365_users WHERE tenant_id = $1 AND user_id = ANY($2::text[]) "
                                     "AND user_type != $3",
                                     {tenant_id, TextArrayLiteral(ids), std::string(kGuestUserType)})) {
      kept.push_back(r.Get<std::string>("user_id"));
    }
  });
  if (kept.empty()) return;
  // Keep the caller's order of users.
  std::vector<std::string> ordered;
  // Query results come in no particular order, so the list is rebuilt from ids. The second search
  // drops repeated ids, which would otherwise yield the same (task, user, service) key twice and
  // make the upsert below fail.
  for (const std::string& id : ids) {
    if (std::find(kept.begin(), kept.end(), id) != kept.end() &&
        std::find(ordered.begin(), ordered.end(), id) == ordered.end()) {
      ordered.push_back(id);
    }
  }
  std::vector<std::string> task_ids, entity_ids;
  std::vector<int> services;
  // Collects one entry per task, service and user. A task T with services {1,2} and users a and b
  // gives four: (T,a,1), (T,b,1), (T,a,2), (T,b,2). The three vectors stay equal in length, as the
  // unnest below pairs them by position.
  Wrapped("fetch tasks for enabling users", [&] {
    for (const db::Row& r : tx.Query("SELECT id::text AS id, services::text AS services FROM m365_backup_tasks "
                                     "WHERE tenant_id = $1 AND auto_enable_new_users = $2",
                                     {tenant_id, true})) {
      for (int service : ParseIntArray(r.Get<std::string>("services"))) {
        for (const std::string& user : ordered) {
          task_ids.push_back(r.Get<std::string>("id"));
          entity_ids.push_back(user);
          services.push_back(service);
        }
      }
    }
  });
  if (task_ids.empty()) return;
  Wrapped("enable users failed", [&] {
    // A state that exists already only gets enabled set to true; its status, priority and version
    // stay, so a user who returns after a deletion continues from the earlier state. The other
    // values in the SELECT apply to new rows alone.
    tx.Exec(
        "INSERT INTO m365_task_service_backup_states (task_id, entity_type, entity_id, service, enabled, status, "
        "trigger_priority, latest_version, updated_at) "
        "SELECT x.task_id, 1, x.entity_id, x.service, true, 1, 0, 0, now() "
        "FROM unnest($1::uuid[], $2::text[], $3::integer[]) AS x(task_id, entity_id, service) "
        "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET enabled = true",
        {TextArrayLiteral(task_ids), TextArrayLiteral(entity_ids), IntArrayLiteral(services)});
  });
}

// Takes two steps in the caller's transaction so that a user is not left marked deleted with
// states still enabled. The states are switched off, not removed, which is what lets
// AutoEnableUsersTx switch them on again.
void MarkUsersDeletedTx(db::Executor& tx, const std::string& tenant_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::string list = TextArrayLiteral(ids);
  Wrapped("mark users deleted", [&] {
    tx.Exec("UPDATE m365_users SET deleted = true, synced_at = now(), updated_at = now() "
            "WHERE tenant_id = $1 AND user_id = ANY($2::text[])",
            {tenant_id, list});
  });
  Wrapped("disable deleted users failed", [&] {
    // This statement reaches the tenant through the task, so the subquery is what keeps states of
    // the same entity_id under another tenant's tasks untouched.
    tx.Exec("UPDATE m365_task_service_backup_states SET enabled = false "
            "WHERE task_id IN (SELECT id FROM m365_backup_tasks WHERE tenant_id = $1) "
            "AND entity_type = $2 AND entity_id = ANY($3::text[])",
            {tenant_id, static_cast<int>(EntityType::kUser), list});
  });
}

void TaskStore::SyncUsers(const std::string& tenant_id, const std::vector<User>& users, bool baseline) {
  // A repeated id counts once, with its last record, at its first place.
  std::vector<const User*> page;
  // Maps a user id to its index in page. For the records u1(A), u2, u1(B) the page becomes u1(B),
  // u2. The pointers refer into the caller's vector, which outlives this call.
  std::unordered_map<std::string, std::size_t> at;
  for (const User& u : users) {
    auto [it, fresh] = at.try_emplace(u.user_id, page.size());
    if (fresh) {
      page.push_back(&u);
    } else {
      page[it->second] = &u;
    }
  }
  if (page.empty()) return;
  std::vector<std::string> ids;
  for (const User* u : page) ids.push_back(u->user_id);

  db_->Transaction([&](db::Executor& tx) {
    std::unordered_map<std::string, User> stored;
    // Rows are locked in user_id order, so two syncs with overlapping pages wait for each other
    // instead of deadlocking on these rows. A user without a row has nothing to lock; if another
    // transaction inserts one meanwhile, the ON CONFLICT clause in UpsertUsers turns the insert
    // into an update.
    Wrapped("fetch existing users", [&] {
      for (const db::Row& r :
           tx.Query(fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND user_id = ANY($2::text[]) "
                                "ORDER BY user_id FOR UPDATE",
                                kUserColumns),
                    {tenant_id, TextArrayLiteral(ids)})) {
        User u = ReadUser(r);
        // The map's pair builds its key before its value, so user_id is copied before u is moved
        // from.
        stored.emplace(u.user_id, std::move(u));
      }
    });
    std::vector<const User*> fresh, changed;
    std::vector<std::string> removed;
    for (const User* u : page) {
      auto it = stored.find(u->user_id);
      if (it == stored.end()) {
        // A user who is reported deleted and was not stored leaves no trace: there is no row to
        // mark and no state to disable.
        if (!u->deleted) fresh.push_back(u);
        continue;
      }
      const User& s = it->second;
      // These four fields decide whether a user counts as changed. synced_at is not among them, so
      // a page that differs only there writes nothing and leaves the stored synced_at as it was.
      if (s.display_name == u->display_name && s.user_principal_name == u->user_principal_name &&
          s.user_type == u->user_type && s.deleted == u->deleted) {
        continue;
      }
      if (u->deleted) {
        removed.push_back(u->user_id);
      } else if (s.deleted) {
        // A user stored as deleted who appears again is handled as new: the upsert clears the
        // deleted mark, and outside a baseline the auto-enable step turns the states back on.
        fresh.push_back(u);
      } else {
        changed.push_back(u);
      }
    }
    if (!fresh.empty()) {
      Wrapped("save users failed", [&] { UpsertUsers(tx, tenant_id, fresh); });
      // In a baseline run the users are stored without being enabled on any task. Otherwise the
      // ids go on only after the upsert, since the guest filter reads the rows just written.
      if (!baseline) {
        std::vector<std::string> fresh_ids;
        for (const User* u : fresh) fresh_ids.push_back(u->user_id);
        Wrapped("auto-enable new users failed", [&] { AutoEnableUsersTx(tx, tenant_id, fresh_ids); });
      }
    }
    // Changed users skip the auto-enable step, so a state that was disabled for one of them is not
    // switched on by a mere rename.
    if (!changed.empty()) Wrapped("save users failed", [&] { UpsertUsers(tx, tenant_id, changed); });
    if (!removed.empty()) Wrapped("mark users deleted failed", [&] { MarkUsersDeletedTx(tx, tenant_id, removed); });
  });
}

// Leaves out users marked deleted, unlike CountUsersForTenant and ListUserIDsByTenant, which
// include them.
std::vector<std::string> TaskStore::GetActiveUserIDsForTenant(const std::string& tenant_id) {
  std::vector<std::string> out;
  for (const db::Row& r :
       db_->Query("SELECT user_id FROM m365_users WHERE tenant_id = $1 AND deleted = false ORDER BY user_id", {tenant_id})) {
    out.push_back(r.Get<std::string>("user_id"));
  }
  return out;
}

// EXISTS lists a task once however many of its states match. A trigger_priority above 0 is enough
// on its own, whatever the status. The task id breaks ties between equal creation times, which
// keeps the order stable.
std::vector<std::string> TaskStore::ListTaskIDsWithPendingBackups(const std::string& pool_id) {
  std::vector<std::string> out;
  for (const db::Row& r : db_->Query(
           "SELECT t.id::text AS id FROM m365_backup_tasks t WHERE ($1 = '' OR t.storage_pool_id = $1) AND EXISTS "
           "(SELECT 1 FROM m365_task_service_backup_states s WHERE s.task_id = t.id AND "
           "(s.status = ANY('{2,6}'::integer[]) OR s.trigger_priority > 0)) ORDER BY t.created_at, t.id",
           {pool_id})) {
    out.push_back(r.Get<std::string>("id"));
  }
  return out;
}

std::int64_t TaskStore::CountUsersForTenant(const std::string& tenant_id) {
  return db_->MustQueryRow("SELECT COUNT(*) AS n FROM m365_users WHERE tenant_id = $1", {tenant_id}).Get<std::int64_t>("n");
}

std::set<std::string> TaskStore::ListUserIDsByTenant(const vask::ctx::Context& ctx, const std::string& tenant_id) {
  std::set<std::string> out;
  for (const db::Row& r : db_->WithContext(ctx).Query("SELECT user_id FROM m365_users WHERE tenant_id = $1", {tenant_id})) {
    out.insert(r.Get<std::string>("user_id"));
  }
  return out;
}

User TaskStore::GetUser(const vask::ctx::Context& ctx, const std::string& tenant_id, const std::string& user_id) {
  // Written out because Wrapped takes a fixed phrase, while this message names the tenant and
  // user. A user marked deleted is returned like any other.
  try {
    return ReadUser(db_->WithContext(ctx).MustQueryRow(
        fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND user_id = $2", kUserColumns),
        {tenant_id, user_id}));
  } catch (const std::exception& e) {
    throw Wrapf(e, "get user {}/{}", tenant_id, user_id);
  }
}

void TaskStore::MarkUsersDeleted(const std::string& tenant_id, const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return;
  db_->Transaction([&](db::Executor& tx) { MarkUsersDeletedTx(tx, tenant_id, user_ids); });
}

// Removes the user rows without looking for tasks; DeleteTenantRecords is the variant that refuses
// while tasks remain.
void TaskStore::DeleteUsersByTenant(const std::string& tenant_id) {
  db_->Exec("DELETE FROM m365_users WHERE tenant_id = $1", {tenant_id});
}

void TaskStore::DeleteTenantRecords(const std::string& tenant_id) {
  db_->Transaction([&](db::Executor& tx) {
    std::int64_t n = 0;
    Wrapped("count tasks", [&] {
      n = tx.MustQueryRow("SELECT COUNT(*) AS n FROM m365_backup_tasks WHERE tenant_id = $1", {tenant_id})
              .Get<std::int64_t>("n");
    });
    // Thrown before the first DELETE. With two tasks left the message reads "tenant still has 2
    // task(s)", while the second argument stays a fixed phrase that does not depend on the count.
    if (n > 0) {
      throw vask::errors::Conflict(fmt::format("tenant still has {} task(s)", n), std::string(kErrTenantHasTasks));
    }
    Wrapped("delete application", [&] { tx.Exec("DELETE FROM m365_applications WHERE tenant_id = $1", {tenant_id}); });
    Wrapped("delete users", [&] { tx.Exec("DELETE FROM m365_users WHERE tenant_id = $1", {tenant_id}); });
  });
}

// ---- tasks ----

void TaskStore::CreateTask(M365BackupTask& task) {
  LoadTaskBack(task, db_->MustQueryRow(std::string(kTaskInsert) + "RETURNING id::text AS id, created_at, updated_at",
                                       TaskParams(task)));
}

M365BackupTask TaskStore::GetTask(const std::string& task_id) {
  return ReadTask(db_->MustQueryRow(fmt::format("SELECT {} FROM m365_backup_tasks WHERE id = $1::uuid", kTaskColumns),
                                    {task_id}));
}

// Without an ORDER BY the order of the tasks is up to the database and may differ between calls.
std::vector<M365BackupTask> TaskStore::ListTasks() {
  return ReadAll<M365BackupTask>(db_->Query(fmt::format("SELECT {} FROM m365_backup_tasks", kTaskColumns)), ReadTask);
}

std::vector<M365BackupTask> TaskStore::GetTasksByStoragePool(const std::string& pool_id) {
  return ReadAll<M365BackupTask>(
      db_->Query(fmt::format("SELECT {} FROM m365_backup_tasks WHERE storage_pool_id = $1", kTaskColumns), {pool_id}),
      ReadTask);
}

// Replaces the whole row, including last_trigger_time, the cloud columns and created_at, so the
// record should come from a fresh read; values that changed since would be overwritten. An id that
// is not stored, or an empty one, inserts a new task instead of failing. UpdateTaskSettings is the
// narrower write.
void TaskStore::UpdateTask(M365BackupTask& task) {
  LoadTaskBack(task, db_->MustQueryRow(
                         std::string(kTaskInsert) +
                             "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, tenant_id = EXCLUDED.tenant_id, "
                             "storage_pool_id = EXCLUDED.storage_pool_id, services = EXCLUDED.services, "
                             "schedule = EXCLUDED.schedule, last_trigger_time = EXCLUDED.last_trigger_time, "
                             "retention_policy = EXCLUDED.retention_policy, "
                             "immutability_enabled = EXCLUDED.immutability_enabled, "
                             "auto_enable_new_users = EXCLUDED.auto_enable_new_users, "
                             "cloud_backup_enabled = EXCLUDED.cloud_backup_enabled, "
                             "cloud_sync_at = EXCLUDED.cloud_sync_at, cloud_backup_status = EXCLUDED.cloud_backup_status, "
                             "cloud_backup_trigger_priority = EXCLUDED.cloud_backup_trigger_priority, "
                             "cloud_backup_trigger_time = EXCLUDED.cloud_backup_trigger_time, "
                             "encryption_enabled = EXCLUDED.encryption_enabled, created_at = EXCLUDED.created_at, "
                             "updated_at = EXCLUDED.updated_at, created_by_user_id = EXCLUDED.created_by_user_id "
                             "RETURNING id::text AS id, created_at, updated_at",
                         TaskParams(task)));
}

void TaskStore::UpdateTaskSettings(M365BackupTask& task) {
  // Only what a caller may change: the scheduler's last trigger time and the
  // cloud copy's columns are written by their workers meanwhile.
  const db::Row r = db_->MustQueryRow(
      "UPDATE m365_backup_tasks SET name = $2, services = $3::integer[], schedule = $4::jsonb, "
      "retention_policy = $5::jsonb, immutability_enabled = $6, auto_enable_new_users = $7, "
      "cloud_backup_enabled = $8, encryption_enabled = $9, updated_at = $10 WHERE id = $1::uuid "
      "RETURNING id::text AS id, created_at, updated_at",
      {task.id, task.name, IntArrayLiteral(task.services), ScheduleParam(task.schedule),
       RetentionParam(task.retention_policy), task.immutability_enabled, task.auto_enable_new_users,
       task.cloud_backup_enabled, task.encryption_enabled, Now()});
  // MustQueryRow has already thrown if no row matched the id, so the record is refreshed only
  // after a real update.
  LoadTaskBack(task, r);
}

void TaskStore::DeleteTask(const std::string& task_id) {
  db_->Exec("DELETE FROM m365_backup_tasks WHERE id = $1::uuid", {task_id});
}

// The filter tests for SQL NULL. A JSON null stored in the column would count as a schedule, so a
// task without one has to be written with a real NULL.
std::vector<M365BackupTask> TaskStore::LoadScheduledTasks() {
  return ReadAll<M365BackupTask>(
      db_->Query(fmt::format("SELECT {} FROM m365_backup_tasks WHERE schedule IS NOT NULL", kTaskColumns)), ReadTask);
}

// Touches just this column and updated_at, so it does not undo settings that UpdateTaskSettings
// writes at about the same time.
void TaskStore::UpdateLastTriggerTime(const std::string& task_id, TimePoint t) {
  db_->Exec("UPDATE m365_backup_tasks SET last_trigger_time = $1, updated_at = now() WHERE id = $2::uuid", {t, task_id});
}

bool TaskStore::HasEncryptedTasks(const std::string& pool_id) {
  try {
    return db_->MustQueryRow("SELECT COUNT(*) AS n FROM m365_backup_tasks WHERE storage_pool_id = $1 AND "
                             "encryption_enabled = $2",
                             {pool_id, true})
               .Get<std::int64_t>("n") > 0;
  } catch (const std::exception& e) {
    throw Error("count encrypted tasks", e);
  }
}

// Compares ids as text, so a malformed id matches nothing instead of failing the whole query at a
// uuid cast. The ids must be in the lower-case form PostgreSQL prints. The result does not follow
// the input order, and a repeated id comes back once.
std::vector<std::string> TaskStore::FilterCloudEnabledTaskIDs(const std::vector<std::string>& task_ids) {
  if (task_ids.empty()) return {};
  std::vector<std::string> out;
  Wrapped("filter cloud-enabled tasks", [&] {
    for (const db::Row& r : db_->Query("SELECT id::text AS id FROM m365_backup_tasks WHERE id::text = ANY($1::text[]) "
                                       "AND cloud_backup_enabled = $2",
                                       {TextArrayLiteral(task_ids), true})) {
      out.push_back(r.Get<std::string>("id"));
    }
  });
  return out;
}

void TaskStore::CreateImportedTaskAtomic(const vask::ctx::Context& ctx, const ImportedTaskBundle& bundle) {
  // Checked before the transaction opens; the lines below dereference the optional.
  if (!bundle.task) throw vask::errors::Invalid("ImportedTaskBundle requires a Task");
  const M365BackupTask& task = *bundle.task;
  db_->Transaction(ctx, [&](db::Executor& tx) {
    std::optional<db::Row> app;
    // The lock on the application row lasts until the import ends, so a deletion of that row, as
    // in DeleteTenantRecords, has to wait. It also proves that the tenant is registered before
    // anything is written.
    Wrapped("lock tenant application", [&] {
      app = tx.QueryRow("SELECT application_id FROM m365_applications WHERE tenant_id = $1 FOR UPDATE", {task.tenant_id});
    });
    if (!app) {
      throw Error(Kind::kNotFound, fmt::format("{}: {}", kErrNoApplicationForTenant, task.tenant_id),
                  std::string(kErrNoApplicationForTenant));
    }
    db::Result inserted;
    try {
      // DO NOTHING names no target, so a clash on any unique constraint yields an empty result
      // rather than a database error. That is how the check below tells an existing task from a
      // failed statement.
      inserted = tx.Query(std::string(kTaskInsert) + "ON CONFLICT DO NOTHING RETURNING id::text AS id", TaskParams(task));
    } catch (const std::exception& e) {
      throw Wrapf(e, "create imported task {}", task.id);
    }
    if (inserted.Empty()) {
      throw vask::errors::Conflict(fmt::format("{}: {}", kErrImportedTaskAlreadyExists, task.id),
                                   std::string(kErrImportedTaskAlreadyExists));
    }
    // The stored id is used for the states below because task.id may be empty, in which case the
    // database has just generated one.
    const std::string task_id = inserted[0].Get<std::string>("id");
    for (const User& u : bundle.missing_users) {
      std::int64_t version = 0;
      try {
        // The version is drawn before the insert and passed explicitly. A sequence does not take
        // numbers back, so a user who already exists, or a rolled-back import, leaves a gap;
        // change_version values must not be assumed to be consecutive.
        version = tx.MustQueryRow("SELECT nextval('m365_users_change_version_seq') AS v").Get<std::int64_t>("v");
      } catch (const std::exception& e) {
        throw Wrapf(e, "allocate change_version for user {}", u.user_id);
      }
      try {
        // A user who is already stored stays as is, so imported data does not replace the tenant's
        // current record. $8 is used twice, giving a new row equal creation and update times.
        tx.Exec("INSERT INTO m365_users (tenant_id, user_id, user_principal_name, display_name, user_type, deleted, "
                "synced_at, created_at, updated_at, change_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8, $9) "
                "ON CONFLICT (tenant_id, user_id) DO NOTHING",
                {task.tenant_id, u.user_id, u.user_principal_name, u.display_name, u.user_type, u.deleted,
                 db::Value(u.synced_at), OrNow(u.created_at), version});
      } catch (const std::exception& e) {
        throw Wrapf(e, "insert user {}", u.user_id);
      }
    }
    for (const BackupState& s : bundle.backup_states) {
      try {
        // A given state id is kept and an empty one generated, as for the task itself. The row is
        // attached to the inserted task's id, not to one from the state record. DO NOTHING skips a
        // state that clashes with a stored one, while any other error ends the import and rolls
        // back the task and users too.
        tx.Exec("INSERT INTO m365_task_service_backup_states (id, task_id, entity_type, entity_id, service, enabled, "
                "data_deleting, status, last_backup_time, last_error, trigger_priority, trigger_time, item_count, "
                "error_count, latest_version, total_size, error_file_path, updated_at) "
                "VALUES (COALESCE($1::uuid, gen_random_uuid()), $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                "$13, $14, $15, $16, $17, $18) ON CONFLICT DO NOTHING",
                {s.id.empty() ? db::Value() : db::Value(s.id), task_id, static_cast<int>(s.entity_type), s.entity_id,
                 static_cast<int>(s.service), s.enabled, s.data_deleting, static_cast<int>(s.status),
                 db::Value(s.last_backup_time), s.last_error, s.trigger_priority, db::Value(s.trigger_time),
                 s.item_count, s.error_count, static_cast<std::int64_t>(s.latest_version), s.total_size,
                 s.error_file_path, OrNow(s.updated_at)});
      } catch (const std::exception& e) {
        throw Wrapf(e, "insert backup_state ({}|{}|{})", static_cast<int>(s.entity_type), s.entity_id,
                    static_cast<int>(s.service));
      }
    }
    // Same pattern as the backup states, but with no id column in the insert. The error text names
    // the entry as type, entity and service, for example "(1|u1|2)".
    for (const CloudBackupState& s : bundle.cloud_backup_states) {
      try {
        tx.Exec("INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status, "
                "last_error, trigger_priority, trigger_time, item_count, total_item_count, updated_at) "
                "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING",
                {task_id, static_cast<int>(s.entity_type), s.entity_id, static_cast<int>(s.service),
                 static_cast<int>(s.status), s.last_error, s.trigger_priority, db::Value(s.trigger_time), s.item_count,
                 s.total_item_count, OrNow(s.updated_at)});
      } catch (const std::exception& e) {
        throw Wrapf(e, "insert cloud_backup_state ({}|{}|{})", static_cast<int>(s.entity_type), s.entity_id,
                    static_cast<int>(s.service));
      }
    }
  });
}

}  // namespace sundrel::protect::m365backup::store
