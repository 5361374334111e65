// The rebuild of a pool's task rows from its copies (volume.db, each task's
// task.db), and the first write of a task's configuration copy.
//
// The copies lag PostgreSQL: the runtime writes the database first and the
// copy after, and queue triggers, progress and the scheduler's marks never
// reach the copies. So the rebuild only fills in what the database lacks or
// holds older:
//   - a task row or backup state is overwritten only when the copy's update
//     time is later than the row's, and never loses the columns the copy
//     does not carry (trigger priorities and times, the error file path);
//   - a state's latest version never goes down;
//   - a copied snapshot comes back only above the highest version the
//     database holds for its state (or for a state that is new), so versions
//     retention removed stay removed; (state, version) is unique, so a
//     repeated rebuild adds nothing.

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/protect/m365backup/model/enums.h"
#include "internal/protect/m365backup/service/console_backup.h"
#include "internal/protect/m365backup/service/task_manager.h"
#include "internal/protect/m365backup/store/rows.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace db = vask::database;
using vask::errors::Kind;

model::M365BackupTask ToTask(const volumedb::VolumeTask& v) {
  model::M365BackupTask t;
  t.id = v.id;
  t.name = v.name;
  t.tenant_id = v.tenant_id;
  t.storage_pool_id = v.storage_pool_id;
  t.services = v.services;
  t.schedule = v.schedule;
  t.last_trigger_time = v.last_trigger_time;
  t.retention_policy = v.retention_policy;
  t.immutability_enabled = v.immutability_enabled;
  t.auto_enable_new_users = v.auto_enable_new_users;
  t.cloud_backup_enabled = v.cloud_backup_enabled;
  t.cloud_sync_at = v.cloud_sync_at;
  t.cloud_backup_status = static_cast<model::Status>(v.cloud_backup_status);
  t.encryption_enabled = v.encryption_enabled;
  t.created_at = v.created_at;
  t.updated_at = v.updated_at;
  t.created_by_user_id = v.created_by_user_id;
  return t;
}

// Inserts the copied task, or overwrites a row the copy is newer than.
// The copy is stamped when it is written, after the row, while the
// scheduler and the cloud copy write their columns without stamping the
// row: an existing row keeps its cloud queue and status, and the later of
// the two trigger and sync times.
void UpsertTask(db::Executor& ex, const model::M365BackupTask& t) {
  ex.Exec(
      "INSERT INTO m365_backup_tasks (id, name, tenant_id, storage_pool_id, services, schedule, last_trigger_time, "
      "retention_policy, immutability_enabled, auto_enable_new_users, cloud_backup_enabled, cloud_sync_at, "
      "cloud_backup_status, cloud_backup_trigger_priority, cloud_backup_trigger_time, encryption_enabled, created_at, "
      "updated_at, created_by_user_id) VALUES ($1::uuid, $2, $3, $4, $5::integer[], $6::jsonb, $7, $8::jsonb, $9, "
      "$10, $11, $12, $13, 0, NULL, $14, $15, $16, $17::uuid) "
      "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, tenant_id = EXCLUDED.tenant_id, "
      "storage_pool_id = EXCLUDED.storage_pool_id, services = EXCLUDED.services, schedule = EXCLUDED.schedule, "
      "last_trigger_time = GREATEST(m365_backup_tasks.last_trigger_time, EXCLUDED.last_trigger_time), "
      "retention_policy = EXCLUDED.retention_policy, immutability_enabled = EXCLUDED.immutability_enabled, "
      "auto_enable_new_users = EXCLUDED.auto_enable_new_users, cloud_backup_enabled = EXCLUDED.cloud_backup_enabled, "
      "cloud_sync_at = GREATEST(m365_backup_tasks.cloud_sync_at, EXCLUDED.cloud_sync_at), "
      "encryption_enabled = EXCLUDED.encryption_enabled, "
      "created_by_user_id = EXCLUDED.created_by_user_id, updated_at = now() "
      "WHERE m365_backup_tasks.updated_at < EXCLUDED.updated_at",
      {t.id, t.name, t.tenant_id, t.storage_pool_id, model::IntArrayLiteral(t.services),
       store::ScheduleParam(t.schedule),
       db::Value(t.last_trigger_time), store::RetentionParam(t.retention_policy), t.immutability_enabled,
       t.auto_enable_new_users, t.cloud_backup_enabled, db::Value(t.cloud_sync_at),
       static_cast<int>(t.cloud_backup_status), t.encryption_enabled, store::OrNow(t.created_at),
       store::OrNow(t.updated_at), store::OptText(t.created_by_user_id)});
}

// The same, for the task's copied states, in one transaction.
void UpsertStates(db::DB& handle, const std::string& task_id, const std::vector<volumedb::VolumeBackupState>& rows) {
  handle.Transaction([&](db::Executor& tx) {
    for (const volumedb::VolumeBackupState& s : rows) {
      tx.Exec(
          "INSERT INTO m365_task_service_backup_states (task_id, entity_type, entity_id, service, enabled, "
          "data_deleting, status, last_backup_time, last_error, trigger_priority, trigger_time, item_count, "
          "error_count, latest_version, total_size, error_file_path, updated_at) VALUES ($1::uuid, $2, $3, $4, $5, "
          "$6, $7, $8, $9, 0, NULL, $10, $11, $12, $13, '', $14) "
          "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET enabled = EXCLUDED.enabled, "
          "data_deleting = EXCLUDED.data_deleting, status = EXCLUDED.status, "
          "last_backup_time = EXCLUDED.last_backup_time, last_error = EXCLUDED.last_error, "
          "item_count = EXCLUDED.item_count, error_count = EXCLUDED.error_count, "
          "latest_version = GREATEST(m365_task_service_backup_states.latest_version, EXCLUDED.latest_version), "
          "total_size = EXCLUDED.total_size, updated_at = EXCLUDED.updated_at "
          "WHERE m365_task_service_backup_states.updated_at < EXCLUDED.updated_at",
          {task_id, s.entity_type, s.entity_id, s.service, s.enabled, s.data_deleting, s.status,
           db::Value(s.last_backup_time), s.last_error, s.item_count, s.error_count,
           static_cast<std::int64_t>(s.latest_version), s.total_size, store::OrNow(s.updated_at)});
    }
  });
}

struct StateVersions {
  std::string id;
  std::uint64_t highest = 0;  // the state's latest version or its newest snapshot, whichever is higher
};

std::map<volumedb::VolumeEntityKey, StateVersions> ReadStates(db::Executor& ex, const std::string& task_id) {
  std::map<volumedb::VolumeEntityKey, StateVersions> out;
  for (const db::Row& r : ex.Query(
           "SELECT bs.id::text AS id, bs.entity_type, bs.entity_id, bs.service, "
           "GREATEST(bs.latest_version, COALESCE(MAX(s.version), 0)) AS highest "
           "FROM m365_task_service_backup_states bs LEFT JOIN m365_snapshots s ON s.backup_state_id = bs.id "
           "WHERE bs.task_id = $1::uuid "
           "GROUP BY bs.id, bs.entity_type, bs.entity_id, bs.service, bs.latest_version",
           {task_id})) {
    out[{r.Get<int>("entity_type"), r.Get<std::string>("entity_id"), r.Get<int>("service")}] = {
        r.Get<std::string>("id"), static_cast<std::uint64_t>(r.Get<std::int64_t>("highest"))};
  }
  return out;
}

void InsertSnapshots(db::Executor& ex, const std::vector<model::Snapshot>& snaps) {
  std::vector<std::string> ids, versions, times;
  for (const model::Snapshot& s : snaps) {
    ids.push_back(s.backup_state_id);
    versions.push_back(std::to_string(s.version));
    times.push_back(db::FormatTime(store::OrNow(s.created_at)));
  }
  ex.Exec("INSERT INTO m365_snapshots (backup_state_id, version, created_at) "
          "SELECT x.id, x.version, x.created_at FROM unnest($1::uuid[], $2::bigint[], $3::timestamptz[]) "
          "AS x(id, version, created_at) ON CONFLICT DO NOTHING",
          {model::TextArrayLiteral(ids), model::TextArrayLiteral(versions), model::TextArrayLiteral(times)});
}

void SyncLatestVersions(db::Executor& ex, const std::string& task_id) {
  ex.Exec("UPDATE m365_task_service_backup_states bs SET latest_version = m.version "
          "FROM (SELECT backup_state_id, MAX(version) AS version FROM m365_snapshots GROUP BY backup_state_id) m "
          "WHERE bs.id = m.backup_state_id AND bs.task_id = $1::uuid AND m.version > bs.latest_version",
          {task_id});
}

}  // namespace

void ConsoleBackup::MigrateOneTask(const std::string& pool_path, const model::M365BackupTask& task) {
  struct stat st {};
  if (::stat(TaskDirOf(pool_path, task.id).c_str(), &st) != 0) {
    logger_.Warnf("migrate task {}: task directory not found, skipping: {}", task.id,
                  std::error_code(errno, std::generic_category()).message());
    return;
  }
  try {
    StoreTaskConfig(task, pool_path);
  } catch (const std::exception& e) {
    logger_.Warnf("migrate task {}: failed to store task config: {}", task.id, e.what());
  }
}

void ConsoleBackup::RestoreFromVolumeDB(const std::string& pool_path) {
  const std::string path = VolumeDBPath(pool_path);
  std::shared_ptr<volumedb::VolumeServiceDB> vdb;
  try {
    vdb = volumes_.Open(path);
  } catch (const std::exception& e) {
    // The manager's refusal within the lock time after an unmount.
    if (vask::errors::KindOf(e) == Kind::kUnavailable && std::string_view(e.what()) == "volume is locked") {
      logger_.Warnf("recover tasks: skipping {}: volume is locked", pool_path);
    } else {
      logger_.Warnf("recover tasks: failed to open volume db at {}: {}", path, e.what());
    }
    return;
  }
  std::vector<volumedb::VolumeTask> rows;
  try {
    rows = vdb->ListAllTasks();
  } catch (const std::exception& e) {
    logger_.Warnf("recover tasks: failed to list tasks from volume db: {}", e.what());
    return;
  }
  for (const volumedb::VolumeTask& row : rows) RestoreOneTask(pool_path, ToTask(row));
}

void ConsoleBackup::RestoreOneTask(const std::string& pool_path, const model::M365BackupTask& copy) {
  logger_.Infof("recovering task {} ({}) from volume db", copy.id, copy.name);
  db::DB& handle = *store_.GetDB();
  // The id names the task's directory: only a task id does.
  model::M365BackupTask task = copy;
  try {
    task.id = CanonicalTaskID(copy.id);
    UpsertTask(handle, task);
  } catch (const std::exception& e) {
    logger_.Warnf("recover task {}: failed to upsert task record: {}", task.id, e.what());
    return;
  }
  std::shared_ptr<volumedb::TaskVolumeDB> tdb;
  try {
    tdb = volumedb::TaskVolumeDB::Open(TaskDirOf(pool_path, task.id) + "/task.db");
  } catch (const std::exception& e) {
    logger_.Warnf("recover task {}: failed to open volume db: {}", task.id, e.what());
    return;
  }
  struct Closer {
    volumedb::TaskVolumeDB& db;
    ~Closer() {
      try {
        db.Close();
      } catch (const std::exception&) {
      }
    }
  } closer{*tdb};

  std::vector<volumedb::VolumeBackupState> states;
  try {
    states = tdb->ListAllBackupStates();
  } catch (const std::exception& e) {
    logger_.Warnf("recover task {}: failed to list backup states: {}", task.id, e.what());
    return;
  }
  if (states.empty()) {
    logger_.Infof("recovered task {} ({}) with no backup history", task.id, task.name);
    return;
  }
  // What the database held before the copies were written: snapshots at
  // or below a state's highest version are not brought back.
  std::map<volumedb::VolumeEntityKey, StateVersions> before;
  try {
    before = ReadStates(handle, task.id);
    UpsertStates(handle, task.id, states);
  } catch (const std::exception& e) {
    logger_.Warnf("recover task {}: failed to upsert backup states: {}", task.id, e.what());
    return;
  }
  std::map<volumedb::VolumeEntityKey, StateVersions> after;
  try {
    after = ReadStates(handle, task.id);
  } catch (const std::exception& e) {
    logger_.Warnf("recover task {}: failed to query backup states: {}", task.id, e.what());
    return;
  }
  std::vector<volumedb::VolumeSnapshot> copied;
  try {
    copied = tdb->ListAllSnapshots();
  } catch (const std::exception& e) {
    logger_.Warnf("recover task {}: failed to list snapshots: {}", task.id, e.what());
    return;
  }
  std::vector<model::Snapshot> inserts;
  for (const volumedb::VolumeSnapshot& s : copied) {
    const volumedb::VolumeEntityKey key{s.entity_type, s.entity_id, s.service};
    auto state = after.find(key);
    if (state == after.end()) {
      logger_.Warnf("recover task {}: no backup state for {}/{}, skipping snapshot v{}", task.id, s.entity_id,
                    model::String(static_cast<model::M365Service>(s.service)), s.version);
      continue;
    }
    auto old = before.find(key);
    if (old != before.end() && s.version <= old->second.highest) continue;
    model::Snapshot snap;
    snap.backup_state_id = state->second.id;
    snap.version = s.version;
    snap.created_at = s.created_at;
    inserts.push_back(std::move(snap));
  }
  if (!inserts.empty()) {
    try {
      InsertSnapshots(handle, inserts);
    } catch (const std::exception& e) {
      logger_.Warnf("recover task {}: failed to insert snapshots: {}", task.id, e.what());
    }
  }
  try {
    SyncLatestVersions(handle, task.id);
  } catch (const std::exception& e) {
    logger_.Warnf("recover task {}: failed to sync latest_version: {}", task.id, e.what());
  }
  logger_.Infof("recovered task {} ({}) with {} backup states and {} snapshots", task.id, task.name, states.size(),
                inserts.size());
}

}  // namespace sundrel::protect::m365backup::service
