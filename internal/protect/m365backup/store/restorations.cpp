// Restorations, protection locks and statistics of TaskStore.

#include <time.h>

#include <fmt/format.h>

#include "internal/protect/m365backup/store/rows.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::store {

namespace {

using vask::errors::Error;
using vask::errors::Wrapf;

constexpr int kUser = static_cast<int>(EntityType::kUser);

// A restoration's summary of one user while counting.
struct UserSummary {
  // Fold sets it to in progress from any value, and the later outcomes don't take it back.
  Status status = Status::kIdle;
  // Holds the code of the last failed state that set the status, and may be empty.
  std::string error_code;
  // Count reads it only when the status is succeeded.
  bool partial = false;
  // This flag and deleting are set by Fold but not cleared, so one such service state marks the
  // user for the rest of the count.
  bool queued = false;
  bool deleting = false;
};

// Merges one more service state into the user's summary. Only one branch applies per state, tested
// in the order running, queued, deleting, then outcome, so a queued state no longer contributes
// its earlier result. What comes out depends on the order of the calls, which GetUserStatusCount
// fixes in its query.
void Fold(UserSummary& u, const BackupState& s) {
  const Status st = s.status;
  if (st == Status::kInProgress || st == Status::kResumed) {
    u.status = Status::kInProgress;
  } else if (s.trigger_priority > 0) {
    u.queued = true;
  } else if (s.data_deleting) {
    u.deleting = true;
  } else if (st == Status::kSucceeded && s.error_count > 0) {
    u.partial = true;
  } else if (st == Status::kSucceeded) {
    if (u.status == Status::kIdle) {
      u.status = Status::kSucceeded;
    } else if (u.status == Status::kFailed) {
      u.partial = true;
    }
  } else if (st == Status::kFailed) {
    if (u.status == Status::kIdle || u.status == Status::kFailed) {
      u.status = Status::kFailed;
      // A later failure replaces the code of an earlier one: after X and then Y the user is filed
      // under Y.
      u.error_code = s.last_error;
    } else if (u.status == Status::kSucceeded) {
      // A success followed by a failure keeps the succeeded status and only gains the flag, which
      // Count turns into a partial success. A cancelled service after a success does the same.
      u.partial = true;
    }
  } else if (st == Status::kCancelled) {
    if (u.status == Status::kSucceeded) {
      u.partial = true;
    } else if (u.status == Status::kIdle) {
      u.status = Status::kCancelled;
    }
  }
}

// The values are matched to the members of UserSummary by position, so reordering those members
// changes their meaning here without a compile error between the flags.
UserSummary First(const BackupState& s) {
  return {s.status, s.last_error, s.status == Status::kSucceeded && s.error_count > 0, s.trigger_priority > 0,
          s.data_deleting};
}

// Adds the user to at most one counter. Running, queued and deleting come before the outcome: a
// user who succeeded with one service and has another one waiting counts as queued, not as
// success.
void Count(UserStatusCount& c, const UserSummary& u) {
  if (u.status == Status::kInProgress) {
    ++c.in_progress;
  } else if (u.queued) {
    ++c.queued;
  } else if (u.deleting) {
    ++c.data_deleting;
  } else if (u.status == Status::kIdle) {
    ++c.no_backup_yet;
  } else if (u.status == Status::kSucceeded) {
    ++(u.partial ? c.partial_success : c.success);
  } else if (u.status == Status::kFailed) {
    ++c.failed[u.error_code.empty() ? std::string(codes::kInternal) : u.error_code];
  } else if (u.status == Status::kCancelled) {
    ++c.cancelled;
  }
}

// Gives the offset in seconds east of UTC that holds now, so 7200 for a server at UTC+2. It
// includes daylight saving time as of the call, not as of any date being reported on.
int LocalOffsetSeconds() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace

// ---- restorations ----

void TaskStore::CreateRestoration(Restoration& r) {
  // Replaces whatever the caller had set. FetchIdleRestoration serves the oldest created_at first,
  // so this time decides the place in the queue. The id, in contrast, has to come from the caller.
  r.created_at = Now();
  db_->Exec(
      "INSERT INTO m365_restorations (id, task_id, source_user_id, target_user_id, service, version, items, "
      "conflict_resolution, restore_path, restore_permissions, error, status, total_items, processed_items, "
      "failed_items, created_at, started_at, completed_at) VALUES ($1, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, "
      "$11, $12, $13, $14, $15, $16, $17, $18)",
      {r.id, r.task_id, r.source_user_id, r.target_user_id, static_cast<int>(r.service),
       static_cast<std::int64_t>(r.version), JSONStringSlice(r.items), r.conflict_resolution, r.restore_path,
       r.restore_permissions, r.error, static_cast<int>(r.status), r.progress.total_items, r.progress.processed_items,
       r.progress.failed_items, r.created_at, db::Value(r.started_at), db::Value(r.completed_at)});
}

// MustQueryRow throws when no row has this id, so the caller never gets an empty restoration.
Restoration TaskStore::GetRestoration(const vask::ctx::Context& ctx, const std::string& id) {
  return ReadRestoration(db_->WithContext(ctx).MustQueryRow(
      fmt::format("SELECT {} FROM m365_restorations WHERE id = $1", kRestorationColumns), {id}));
}

std::vector<Restoration> TaskStore::ListRestorations(const vask::ctx::Context& ctx, const std::string& task_id,
                                                     M365Service service) {
  return ReadAll<Restoration>(
      db_->WithContext(ctx).Query(
          fmt::format("SELECT {} FROM m365_restorations WHERE task_id = $1::uuid AND service = $2 "
                      "ORDER BY created_at DESC",
                      kRestorationColumns),
          {task_id, static_cast<int>(service)}),
      ReadRestoration);
}

// The status decides which time is stamped: 2 sets started_at, 3 to 6 set completed_at, and other
// values leave both alone. The current status is not checked, so setting 2 a second time moves
// started_at.
void TaskStore::UpdateRestorationStatus(const vask::ctx::Context& ctx, const std::string& id, RestorationStatus status) {
  db_->WithContext(ctx).Exec(
      "UPDATE m365_restorations SET status = $1, "
      "started_at = CASE WHEN $1 = 2 THEN now() ELSE started_at END, "
      "completed_at = CASE WHEN $1 BETWEEN 3 AND 6 THEN now() ELSE completed_at END WHERE id = $2",
      {static_cast<int>(status), id});
}

// Takes totals, not increments, so the last write wins and a repeated call does no harm.
void TaskStore::UpdateRestorationProgress(const std::string& id, const RestorationProgress& p) {
  db_->Exec("UPDATE m365_restorations SET total_items = $1, processed_items = $2, failed_items = $3 WHERE id = $4",
            {p.total_items, p.processed_items, p.failed_items, id});
}

// Sets only the text. The status has to be changed separately through UpdateRestorationStatus.
void TaskStore::UpdateRestorationError(const std::string& id, const std::string& error) {
  db_->Exec("UPDATE m365_restorations SET error = $1 WHERE id = $2", {error, id});
}

void TaskStore::DeleteRestoration(const std::string& id) {
  db_->Exec("DELETE FROM m365_restorations WHERE id = $1", {id});
}

// Claims the oldest idle restoration and marks it as running in the same transaction. SKIP LOCKED
// lets several workers claim at once without getting the same row or waiting. With nothing to
// claim, MustQueryRow throws before the update.
Restoration TaskStore::FetchIdleRestoration(const vask::ctx::Context& ctx) {
  Restoration out;
  db_->Transaction(ctx, [&](db::Executor& tx) {
    out = ReadRestoration(tx.MustQueryRow(
        fmt::format("SELECT {} FROM m365_restorations WHERE status = $1 ORDER BY created_at ASC LIMIT 1 "
                    "FOR UPDATE SKIP LOCKED",
                    kRestorationColumns),
        {static_cast<int>(RestorationStatus::kIdle)}));
    const TimePoint now = Now();
    tx.Exec("UPDATE m365_restorations SET status = $1, started_at = $2 WHERE id = $3",
            {static_cast<int>(RestorationStatus::kInProgress), now, out.id});
    // out was read before the update, so status and start time are set by hand to match the row.
    out.status = RestorationStatus::kInProgress;
    out.started_at = now;
  });
  return out;
}

// Ends the task's restorations in status 1 or 2 as failed, while those in other statuses keep
// their error and completion time. It goes by status alone, so it must run before workers pick up
// this task again, or it would mark live ones as failed.
void TaskStore::FailStaleRestorations(const std::string& task_id) {
  db_->Exec("UPDATE m365_restorations SET status = 4, completed_at = now(), "
            "error = 'restoration interrupted by service restart' "
            "WHERE task_id = $1::uuid AND status = ANY('{1,2}'::integer[])",
            {task_id});
}

// ---- snapshots and versions ----

bool TaskStore::HasUserSnapshot(const std::string& task_id, const std::string& entity_id, M365Service service,
                                std::uint64_t version) {
  // A snapshot row names only its backup state, so task, entity and service are checked through
  // the join. Only the existence of a row matters, hence SELECT 1 with LIMIT 1.
  return db_->QueryRow("SELECT 1 FROM m365_snapshots JOIN m365_task_service_backup_states bs "
                       "ON m365_snapshots.backup_state_id = bs.id WHERE bs.task_id = $1::uuid AND bs.entity_id = $2 "
                       "AND bs.service = $3 AND m365_snapshots.version = $4 LIMIT 1",
                       {task_id, entity_id, static_cast<int>(service), static_cast<std::int64_t>(version)})
      .has_value();
}

// Lists the versions of an entity across all tasks that back it up, newest first. Version numbers
// are unique only within one backup state, so two tasks can both report version 3, and callers
// need the task ID to tell them apart.
std::vector<UserVersionInfo> TaskStore::ListUserVersions(const std::string& entity_id, M365Service service) {
  std::vector<UserVersionInfo> out;
  for (const db::Row& r :
       db_->Query("SELECT m365_snapshots.serial_id, bs.task_id::text AS task_id, t.name AS task_name, "
                  "t.storage_pool_id, m365_snapshots.version, m365_snapshots.created_at FROM m365_snapshots "
                  "JOIN m365_task_service_backup_states bs ON m365_snapshots.backup_state_id = bs.id "
                  "JOIN m365_backup_tasks t ON bs.task_id = t.id WHERE bs.entity_id = $1 AND bs.service = $2 "
                  "ORDER BY m365_snapshots.created_at DESC",
                  {entity_id, static_cast<int>(service)})) {
    // The last member is not filled by this query and stays at its default.
    out.push_back({r.Get<std::int64_t>("serial_id"), r.Get<std::string>("task_id"), r.Get<std::string>("task_name"),
                   r.Get<std::string>("storage_pool_id"), r.Get<std::uint64_t>("version"),
                   r.Get<TimePoint>("created_at"), {}});
  }
  return out;
}

BackupState TaskStore::GetBackupState(const vask::ctx::Context& ctx, const std::string& task_id, EntityType type,
                                      const std::string& entity_id, M365Service service) {
  try {
    return ReadState(db_->WithContext(ctx).MustQueryRow(
        fmt::format("SELECT {} FROM m365_task_service_backup_states WHERE task_id = $1::uuid AND entity_type = $2 "
                    "AND entity_id = $3 AND service = $4",
                    kStateColumns),
        {task_id, static_cast<int>(type), entity_id, static_cast<int>(service)}));
  } catch (const std::exception& e) {
    // Any failure, a missing row included, is rethrown with the full key, so the message alone
    // tells which state was asked for.
    throw Wrapf(e, "get backup state (task={} entity={}/{} service={})", task_id, static_cast<int>(type), entity_id,
                static_cast<int>(service));
  }
}

// Returns all disabled states of a task, plus the user records for those that belong to users,
// keyed by user ID. A user without a record in the task's tenant is missing from the map while the
// state is still listed, so look users up with find rather than assume an entry.
std::pair<std::vector<BackupState>, std::map<std::string, User>> TaskStore::ListDisabledBackupStatesWithEntities(
    const vask::ctx::Context& ctx, const std::string& task_id) {
  auto ex = db_->WithContext(ctx);
  std::vector<BackupState> states;
  try {
    states = ReadAll<BackupState>(
        ex.Query(fmt::format("SELECT {} FROM m365_task_service_backup_states WHERE task_id = $1::uuid AND enabled = $2 "
                             "ORDER BY entity_type ASC, entity_id ASC, service ASC",
                             kStateColumns),
                 {task_id, false}),
        ReadState);
  } catch (const std::exception& e) {
    throw Wrapf(e, "list disabled backup states for task {}", task_id);
  }
  std::vector<std::string> ids;
  for (const BackupState& s : states) {
    // Other entity types appear only among the states. A user with several disabled services is
    // added several times, which the ANY condition tolerates.
    if (s.entity_type == EntityType::kUser) ids.push_back(s.entity_id);
  }
  std::map<std::string, User> users;
  // Without users there is nothing to look up, so the tenant and user queries are skipped.
  if (ids.empty()) return {std::move(states), std::move(users)};
  std::string tenant;
  try {
    // User records are stored per tenant, so the search for the IDs has to be limited to the
    // tenant of this task.
    tenant = ex.MustQueryRow("SELECT tenant_id FROM m365_backup_tasks WHERE id = $1::uuid", {task_id})
                 .Get<std::string>("tenant_id");
  } catch (const std::exception& e) {
    throw Wrapf(e, "get task tenant for {}", task_id);
  }
  try {
    for (const db::Row& r : ex.Query(fmt::format("SELECT {} FROM m365_users WHERE tenant_id = $1 AND "
                                                 "user_id = ANY($2::text[])",
                                                 kUserColumns),
                                     {tenant, TextArrayLiteral(ids)})) {
      User u = ReadUser(r);
      users.emplace(u.user_id, std::move(u));
    }
  } catch (const std::exception& e) {
    throw Wrapf(e, "fetch entity users for task {}", task_id);
  }
  return {std::move(states), std::move(users)};
}

// ---- protection locks ----

void TaskStore::CreateProtectionLock(const std::string& task_id, TimePoint time) {
  // The conflict clause names no key, so a lock that clashes with any unique constraint is dropped
  // silently and the existing one stays.
  db_->Exec("INSERT INTO m365_task_protection_locks (task_id, time) VALUES ($1::uuid, $2) ON CONFLICT DO NOTHING",
            {task_id, time});
}

std::vector<ProtectionLock> TaskStore::ListProtectionLocks(const std::string& task_id) {
  std::vector<ProtectionLock> out;
  for (const db::Row& r : db_->Query("SELECT id::text AS id, task_id::text AS task_id, time, created_at "
                                     "FROM m365_task_protection_locks WHERE task_id = $1::uuid ORDER BY time ASC",
                                     {task_id})) {
    out.push_back({r.Get<std::string>("id"), r.Get<std::string>("task_id"), r.Get<TimePoint>("time"),
                   r.Get<TimePoint>("created_at")});
  }
  return out;
}

void TaskStore::DeleteProtectionLocks(const std::string& task_id, const std::vector<std::string>& lock_ids) {
  // An empty list removes every lock of the task. A caller whose own selection came out empty must
  // not pass it on.
  if (lock_ids.empty()) {
    db_->Exec("DELETE FROM m365_task_protection_locks WHERE task_id = $1::uuid", {task_id});
    return;
  }
  // IDs are compared as text, so a malformed one matches nothing instead of failing the whole
  // statement, but they must be in the lower-case form PostgreSQL prints. The task condition keeps
  // locks of other tasks out of reach.
  db_->Exec("DELETE FROM m365_task_protection_locks WHERE task_id = $1::uuid AND id::text = ANY($2::text[])",
            {task_id, TextArrayLiteral(lock_ids)});
}

// Counts for each lock the users with at least one snapshot taken at or before its time. The left
// joins keep locks that protect nobody, with a count of 0. Snapshots of other tasks also match on
// time, but get a null entity there, which COUNT ignores. With a lock at 12:00, two snapshots of a
// at 10:00 and 11:00 and one of b at 13:00, the count is 1.
std::vector<ProtectionLockWithCount> TaskStore::GetProtectionLocksWithUserCounts(const std::string& task_id) {
  std::vector<ProtectionLockWithCount> out;
  for (const db::Row& r :
       db_->Query("SELECT l.id::text AS id, l.task_id::text AS task_id, l.time, l.created_at, "
                  "COUNT(DISTINCT b.entity_id) AS protected_user_count FROM m365_task_protection_locks l "
                  "LEFT JOIN m365_snapshots s ON s.created_at <= l.time "
                  "LEFT JOIN m365_task_service_backup_states b ON s.backup_state_id = b.id AND b.task_id = l.task_id "
                  "AND b.entity_type = $1 WHERE l.task_id = $2::uuid "
                  "GROUP BY l.id, l.task_id, l.time, l.created_at ORDER BY l.time ASC",
                  {kUser, task_id})) {
    out.push_back({{r.Get<std::string>("id"), r.Get<std::string>("task_id"), r.Get<TimePoint>("time"),
                    r.Get<TimePoint>("created_at")},
                   r.Get<std::int64_t>("protected_user_count")});
  }
  return out;
}

// ---- statistics ----

std::vector<BackupStatistic> TaskStore::GetBackupStatistics(const std::string& task_id, std::int64_t interval,
                                                            TimePoint from, TimePoint to) {
  // Groups by the server's local time, with one offset for the whole range.
  return GetBackupStatistics(task_id, interval, from, to, LocalOffsetSeconds());
}

// Counts snapshots in buckets aligned to midnight at z seconds east of UTC. With z = 7200 and an
// interval of 21600, a snapshot at 23:30 UTC is 01:30 local time, 5400 seconds into the day. 5400
// / 21600 is 0, so it falls into the bucket that starts at local midnight, returned as 22:00 UTC.
std::vector<BackupStatistic> TaskStore::GetBackupStatistics(const std::string& task_id, std::int64_t interval,
                                                            TimePoint from, TimePoint to, int z) {
  // The sign is tested first, so the modulo never divides by zero. A divisor of 86400 fills each
  // day with whole buckets: 3600 passes, but 7000 leaves a remainder of 2400 and is refused.
  if (interval <= 0 || 86400 % interval != 0) {
    throw vask::errors::Invalid(fmt::format("interval must divide 86400 seconds, got {}", interval));
  }
  std::vector<BackupStatistic> out;
  // The offset is added before the integer divisions and taken off again at the end. The cast to
  // bigint is what makes those divisions cut off the remainder. Both ends of the range are
  // included, and a bucket without snapshots gives no row, so gaps are left for the caller to
  // fill.
  for (const db::Row& r : db_->Query(
           "SELECT to_timestamp((x.e / 86400) * 86400 + ((x.e % 86400) / $2::bigint) * $2::bigint - $3::bigint) "
           "AS bucket, COUNT(*) AS n FROM (SELECT floor(extract(epoch FROM s.created_at))::bigint + $3::bigint AS e "
           "FROM m365_snapshots s JOIN m365_task_service_backup_states "
           "ON m365_task_service_backup_states.id = s.backup_state_id "
           "WHERE m365_task_service_backup_states.task_id = $1::uuid AND s.created_at >= $4 AND s.created_at <= $5) x "
           "GROUP BY 1 ORDER BY 1",
           {task_id, interval, z, from, to})) {
    out.push_back({r.Get<TimePoint>("bucket"), r.Get<std::int64_t>("n")});
  }
  return out;
}

// Counts each user once, however many services or snapshots they have. An aggregate without GROUP
// BY returns a row even when nothing matches, so a task without snapshots gives 0 rather than an
// error.
std::int64_t TaskStore::GetProtectedUserCount(const std::string& task_id, TimePoint time) {
  return db_->MustQueryRow("SELECT COUNT(DISTINCT b.entity_id) AS n FROM m365_snapshots s "
                           "INNER JOIN m365_task_service_backup_states b ON s.backup_state_id = b.id "
                           "WHERE b.task_id = $1::uuid AND b.entity_type = $2 AND s.created_at <= $3",
                           {task_id, kUser, time})
      .Get<std::int64_t>("n");
}

// Only states whose current status is succeeded take part, so a service that has failed since its
// last good backup doesn't contribute its time. Tasks without such a state are missing from the
// map.
std::map<std::string, TimePoint> TaskStore::GetLastBackupTime(const std::vector<std::string>& task_ids) {
  std::map<std::string, TimePoint> out;
  try {
    for (const db::Row& r : db_->Query(
             "SELECT task_id::text AS task_id, MAX(last_backup_time) AS last_backup_time "
             "FROM m365_task_service_backup_states WHERE status = 3 AND last_backup_time IS NOT NULL "
             "AND ($1::text[] IS NULL OR task_id::text = ANY($1::text[])) GROUP BY task_id",
             {task_ids.empty() ? db::Value() : db::Value(TextArrayLiteral(task_ids))})) {
      out.emplace(r.Get<std::string>("task_id"), r.Get<TimePoint>("last_backup_time"));
    }
  } catch (const std::exception& e) {
    throw Error("query last backup times", e);
  }
  return out;
}

// Counts users, not service states: the enabled states of one user in one task are first merged
// into a summary, which is then counted once. GetCloudBackupStatusCount, in contrast, counts each
// entry.
std::map<std::string, UserStatusCount> TaskStore::GetUserStatusCount(const std::vector<std::string>& task_ids) {
  std::vector<BackupState> states;
  try {
    // The sort order is part of the result, because Fold depends on it. States go from the oldest
    // backup to the newest, those never backed up come last, and the further columns settle ties
    // so that repeated calls agree.
    states = ReadAll<BackupState>(
        db_->Query(fmt::format("SELECT {} FROM m365_task_service_backup_states WHERE entity_type = $1 AND enabled = $2 "
                               "AND ($3::text[] IS NULL OR task_id::text = ANY($3::text[])) "
                               "ORDER BY last_backup_time ASC NULLS LAST, task_id, entity_id, service",
                               kStateColumns),
                   {kUser, true, task_ids.empty() ? db::Value() : db::Value(TextArrayLiteral(task_ids))}),
        ReadState);
  } catch (const std::exception& e) {
    throw Error("query backup states", e);
  }
  std::map<std::pair<std::string, std::string>, UserSummary> users;
  std::vector<std::pair<std::string, std::string>> order;
  for (const BackupState& s : states) {
    // The task is part of the key, so someone backed up by two tasks is counted in both.
    auto key = std::make_pair(s.task_id, s.entity_id);
    auto it = users.find(key);
    if (it == users.end()) {
      users.emplace(key, First(s));
      order.push_back(key);
    } else {
      Fold(it->second, s);
    }
  }
  std::map<std::string, UserStatusCount> out;
  // Every key in order was also put into users, so the [] lookup finds it and adds nothing.
  for (const auto& key : order) Count(out[key.first], users[key]);
  return out;
}

}  // namespace sundrel::protect::m365backup::store
