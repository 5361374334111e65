/*
 * Translates between database rows and the model structs. A query selects one of the column lists,
 * and the matching reader then picks each value by column name, so a list and its reader have to
 * change together. Columns are cast to text where the reader wants a string, and nullable ones are
 * read as optionals. For joins, the state columns can carry a prefix that is handed to the reader
 * as well. The small helpers at the end go the other way and build query parameters and
 * timestamps.
 */
#include "internal/protect/m365backup/store/rows.h"

#include <fmt/format.h>

namespace sundrel::protect::m365backup::store {

const char* const kApplicationColumns =
    "application_id, tenant_id, tenant_name, application_object_id, credentials, users_delta_link, auth_error, "
    "created_at, updated_at";
const char* const kUserColumns =
    "tenant_id, user_id, user_principal_name, display_name, user_type, deleted, synced_at, created_at, updated_at, "
    "change_version";
// The casts give ReadTask plain text, which it passes to the array, schedule and retention
// parsers. Each alias keeps the name the reader looks up.
const char* const kTaskColumns =
    "id::text AS id, name, tenant_id, storage_pool_id, services::text AS services, schedule::text AS schedule, "
    "last_trigger_time, retention_policy::text AS retention_policy, immutability_enabled, auto_enable_new_users, "
    "cloud_backup_enabled, cloud_sync_at, cloud_backup_status, cloud_backup_trigger_priority, "
    "cloud_backup_trigger_time, encryption_enabled, created_at, updated_at, created_by_user_id::text AS "
    "created_by_user_id";
// The same 18 columns are spelled out in StateColumnsOf, PrefixedStateColumns and ReadState. A new
// state column has to go into all four, or a reader will ask for a name the query did not select.
const char* const kStateColumns =
    "id::text AS id, task_id::text AS task_id, entity_type, entity_id, service, enabled, data_deleting, status, "
    "last_backup_time, last_error, trigger_priority, trigger_time, item_count, error_count, latest_version, "
    "total_size, error_file_path, updated_at";
const char* const kCloudStateColumns =
    "task_id::text AS task_id, entity_type, entity_id, service, status, last_error, trigger_priority, trigger_time, "
    "item_count, total_item_count, updated_at";
// A snapshot has two identifiers: serial_id is read as a 64-bit integer, id as text.
const char* const kSnapshotColumns =
    "serial_id, id::text AS id, backup_state_id::text AS backup_state_id, version, created_at";
// Here id is not cast, unlike task_id: restoration ids are free text chosen by the caller, such as
// "r1".
const char* const kRestorationColumns =
    "id, task_id::text AS task_id, source_user_id, target_user_id, service, version, items, conflict_resolution, "
    "restore_path, restore_permissions, error, status, total_items, processed_items, failed_items, created_at, "
    "started_at, completed_at";

// Every {0} takes the one argument, so "bs" gives "bs.id::text AS id, ...". The output names carry
// no alias, so ReadState reads them with an empty prefix. The alias goes into the SQL text as it
// is and must be a plain identifier.
std::string StateColumnsOf(const std::string& a) {
  return fmt::format(
      "{0}.id::text AS id, {0}.task_id::text AS task_id, {0}.entity_type, {0}.entity_id, {0}.service, {0}.enabled, "
      "{0}.data_deleting, {0}.status, {0}.last_backup_time, {0}.last_error, {0}.trigger_priority, {0}.trigger_time, "
      "{0}.item_count, {0}.error_count, {0}.latest_version, {0}.total_size, {0}.error_file_path, {0}.updated_at",
      a);
}

// The output still has plain names such as updated_at, which the state columns also use. A query
// that selects both needs PrefixedStateColumns for the state side.
std::string UserColumnsOf(const std::string& a) {
  return fmt::format(
      "{0}.tenant_id, {0}.user_id, {0}.user_principal_name, {0}.display_name, {0}.user_type, {0}.deleted, "
      "{0}.synced_at, {0}.created_at, {0}.updated_at, {0}.change_version",
      a);
}

M365Application ReadApplication(const db::Row& r) {
  M365Application a;
  a.application_id = r.Get<std::string>("application_id");
  a.tenant_id = r.Get<std::string>("tenant_id");
  a.tenant_name = r.Get<std::string>("tenant_name");
  a.application_object_id = r.Get<std::string>("application_object_id");
  a.credentials = r.Get<std::string>("credentials");
  a.users_delta_link = r.Get<std::string>("users_delta_link");
  a.auth_error = r.Get<std::string>("auth_error");
  a.created_at = r.Get<TimePoint>("created_at");
  a.updated_at = r.Get<TimePoint>("updated_at");
  return a;
}

User ReadUser(const db::Row& r) {
  User u;
  u.tenant_id = r.Get<std::string>("tenant_id");
  u.user_id = r.Get<std::string>("user_id");
  u.user_principal_name = r.Get<std::string>("user_principal_name");
  // A NULL display name becomes an empty string, so callers cannot tell the two apart.
  u.display_name = r.Get<std::optional<std::string>>("display_name").value_or("");
  u.user_type = r.Get<std::string>("user_type");
  u.deleted = r.Get<bool>("deleted");
  u.synced_at = r.Get<OptTime>("synced_at");
  u.created_at = r.Get<TimePoint>("created_at");
  u.updated_at = r.Get<TimePoint>("updated_at");
  u.change_version = r.Get<std::int64_t>("change_version");
  return u;
}

M365BackupTask ReadTask(const db::Row& r) {
  M365BackupTask t;
  t.id = r.Get<std::string>("id");
  t.name = r.Get<std::string>("name");
  t.tenant_id = r.Get<std::string>("tenant_id");
  t.storage_pool_id = r.Get<std::string>("storage_pool_id");
  t.services = ParseIntArray(r.Get<std::string>("services"));
  // A NULL column leaves the schedule unset, which is a different result from the default schedule
  // that unparsable text produces.
  if (auto s = r.Get<std::optional<std::string>>("schedule")) {
    try {
      t.schedule = schedule::FromJSON(*s);
    } catch (const std::exception&) {
      // Kept as a schedule that fails validation: the task stays due.
      t.schedule = schedule::Schedule{};
    }
  }
  t.last_trigger_time = r.Get<OptTime>("last_trigger_time");
  if (auto p = r.Get<std::optional<std::string>>("retention_policy")) {
    try {
      t.retention_policy = retention::FromJSON(*p);
    } catch (const std::exception&) {
      // An unreadable policy ends up like a NULL one, as no policy. The schedule above differs,
      // since it stays set.
      t.retention_policy.reset();
    }
  }
  t.immutability_enabled = r.Get<bool>("immutability_enabled");
  t.auto_enable_new_users = r.Get<bool>("auto_enable_new_users");
  t.cloud_backup_enabled = r.Get<bool>("cloud_backup_enabled");
  t.cloud_sync_at = r.Get<OptTime>("cloud_sync_at");
  // The column holds the enumerator's number and the cast does not check it. Renumbering Status
  // would therefore change the meaning of rows already stored.
  t.cloud_backup_status = static_cast<Status>(r.Get<int>("cloud_backup_status"));
  t.cloud_backup_trigger_priority = r.Get<int>("cloud_backup_trigger_priority");
  t.cloud_backup_trigger_time = r.Get<OptTime>("cloud_backup_trigger_time");
  t.encryption_enabled = r.Get<bool>("encryption_enabled");
  t.created_at = r.Get<TimePoint>("created_at");
  t.updated_at = r.Get<TimePoint>("updated_at");
  // Stays optional, so a task without a recorded creator remains distinct from one with an empty
  // id.
  t.created_by_user_id = r.Get<std::optional<std::string>>("created_by_user_id");
  return t;
}

// Works for a plain state query with an empty prefix, and for joins with the prefix that was given
// to PrefixedStateColumns. With "s_" it looks up "s_id", "s_task_id" and so on.
BackupState ReadState(const db::Row& r, std::string_view prefix) {
  // Copied into a string because a string_view cannot be joined to a literal with +.
  const std::string p(prefix);
  BackupState s;
  s.id = r.Get<std::string>(p + "id");
  s.task_id = r.Get<std::string>(p + "task_id");
  s.entity_type = static_cast<EntityType>(r.Get<int>(p + "entity_type"));
  s.entity_id = r.Get<std::string>(p + "entity_id");
  s.service = static_cast<M365Service>(r.Get<int>(p + "service"));
  s.enabled = r.Get<bool>(p + "enabled");
  s.data_deleting = r.Get<bool>(p + "data_deleting");
  s.status = static_cast<Status>(r.Get<int>(p + "status"));
  s.last_backup_time = r.Get<OptTime>(p + "last_backup_time");
  s.last_error = r.Get<std::string>(p + "last_error");
  s.trigger_priority = r.Get<int>(p + "trigger_priority");
  s.trigger_time = r.Get<OptTime>(p + "trigger_time");
  s.item_count = r.Get<std::int64_t>(p + "item_count");
  s.error_count = r.Get<std::int64_t>(p + "error_count");
  s.latest_version = r.Get<std::uint64_t>(p + "latest_version");
  s.total_size = r.Get<std::int64_t>(p + "total_size");
  s.error_file_path = r.Get<std::string>(p + "error_file_path");
  s.updated_at = r.Get<TimePoint>(p + "updated_at");
  return s;
}

// Builds the select list for joins in which another table has columns of the same name. Alias "bs"
// and prefix "s_" give "bs.id::text AS s_id, bs.task_id::text AS s_task_id, bs.entity_type AS
// s_entity_type, ...".
std::string PrefixedStateColumns(const std::string& a, const std::string& p) {
  std::string out;
  for (const char* c : {"id", "task_id", "entity_type", "entity_id", "service", "enabled", "data_deleting", "status",
                        "last_backup_time", "last_error", "trigger_priority", "trigger_time", "item_count",
                        "error_count", "latest_version", "total_size", "error_file_path", "updated_at"}) {
    // The separator goes before each column but the first, so the result has no stray comma and
    // can be followed by further columns.
    if (!out.empty()) out += ", ";
    const std::string name(c);
    // Just these two are cast to text. entity_id is left alone, as user ids may be any string.
    const bool uuid = name == "id" || name == "task_id";
    out += a + "." + name + (uuid ? "::text" : "") + " AS " + p + name;
  }
  return out;
}

// Takes no prefix, and names such as task_id and status also occur among the state columns. In a
// join of the two, the state columns are the ones to prefix.
CloudBackupState ReadCloudState(const db::Row& r) {
  CloudBackupState s;
  s.task_id = r.Get<std::string>("task_id");
  s.entity_type = static_cast<EntityType>(r.Get<int>("entity_type"));
  s.entity_id = r.Get<std::string>("entity_id");
  s.service = static_cast<M365Service>(r.Get<int>("service"));
  s.status = static_cast<Status>(r.Get<int>("status"));
  s.last_error = r.Get<std::string>("last_error");
  s.trigger_priority = r.Get<int>("trigger_priority");
  s.trigger_time = r.Get<OptTime>("trigger_time");
  s.item_count = r.Get<std::int64_t>("item_count");
  s.total_item_count = r.Get<std::int64_t>("total_item_count");
  s.updated_at = r.Get<TimePoint>("updated_at");
  return s;
}

Snapshot ReadSnapshot(const db::Row& r) {
  Snapshot s;
  s.serial_id = r.Get<std::int64_t>("serial_id");
  s.id = r.Get<std::string>("id");
  s.backup_state_id = r.Get<std::string>("backup_state_id");
  s.version = r.Get<std::uint64_t>("version");
  s.created_at = r.Get<TimePoint>("created_at");
  return s;
}

Restoration ReadRestoration(const db::Row& r) {
  Restoration x;
  x.id = r.Get<std::string>("id");
  x.task_id = r.Get<std::string>("task_id");
  x.source_user_id = r.Get<std::string>("source_user_id");
  x.target_user_id = r.Get<std::string>("target_user_id");
  x.service = static_cast<M365Service>(r.Get<int>("service"));
  x.version = r.Get<std::uint64_t>("version");
  // The column may be NULL, so it is read as an optional and the parser receives the missing case
  // too.
  x.items = ParseJSONStringSlice(r.Get<std::optional<std::string>>("items"));
  x.conflict_resolution = r.Get<std::string>("conflict_resolution");
  x.restore_path = r.Get<std::string>("restore_path");
  x.restore_permissions = r.Get<bool>("restore_permissions");
  x.error = r.Get<std::string>("error");
  x.status = static_cast<RestorationStatus>(r.Get<int>("status"));
  // The three counters are flat columns in the table but one nested progress struct in the model.
  x.progress.total_items = r.Get<std::int64_t>("total_items");
  x.progress.processed_items = r.Get<std::int64_t>("processed_items");
  x.progress.failed_items = r.Get<std::int64_t>("failed_items");
  x.created_at = r.Get<TimePoint>("created_at");
  // Both times are optional because they follow the status: an idle restoration has neither, a
  // running one only its start.
  x.started_at = r.Get<OptTime>("started_at");
  x.completed_at = r.Get<OptTime>("completed_at");
  return x;
}

// A missing schedule becomes an empty value and not the JSON of a default schedule, so that
// ReadTask can keep the two cases apart.
db::Value ScheduleParam(const std::optional<schedule::Schedule>& s) {
  return s ? db::Value(schedule::ToJSON(*s)) : db::Value();
}

db::Value RetentionParam(const std::optional<retention::RetentionPolicy>& p) {
  return p ? db::Value(retention::ToJSON(*p)) : db::Value();
}

// Treats an empty string like a missing one, so both are bound as the same empty value.
db::Value OptText(const std::optional<std::string>& s) {
  return s && !s->empty() ? db::Value(*s) : db::Value();
}

// Wall-clock time of this process, not the database server's now(), so the two can differ
// slightly.
TimePoint Now() { return std::chrono::system_clock::now(); }

// Zero means TimePoint{}, the clock's epoch (1970-01-01 00:00 UTC). A real time of exactly that
// instant would be replaced as well.
TimePoint OrNow(TimePoint t) { return t == TimePoint{} ? Now() : t; }

}  // namespace sundrel::protect::m365backup::store
