/*
 * Reads and writes the SQLite copies of tasks, backup states and snapshots, and caches the open
 * task databases by path. SQLiteFile opens a file, brings its tables up to date in one transaction
 * and runs each later operation under its mutex through With. The two database classes build their
 * SQL from shared column lists and bind values by position, so a list, its binds and its reads
 * must change together. VolumeDBManager hands out shared handles; removing one from the cache
 * closes the file only once no caller holds it.
 */
#include "internal/protect/m365backup/volumedb/volume_db.h"

#include <ctime>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "internal/protect/m365backup/volumedb/errors.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::volumedb {

namespace {

using vask::errors::Error;

// "YYYY-MM-DD HH:MM:SS[.fraction]+00:00", trailing zeros of the fraction dropped.
std::string FormatTime(TimePoint t) {
  // floor rather than a truncating cast keeps the fraction non-negative before 1970: 1.5 s before
  // the epoch becomes second -2 plus 500000000 ns, written as 23:59:58.5.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2.
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padded to nine digits before the zeros are cut, so 50 ms gives "050000000" and then ".05",
    // not ".5".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "+00:00";
}

// Empty (a column added to an older file) reads as the zero time.
TimePoint ParseTime(const std::string& s) {
  if (s.empty()) return TimePoint{};
  try {
    return vask::timeutil::ParseISOTimestamp(s);
  } catch (const vask::errors::Error&) {
    // Replaces the parser's error with one that quotes the stored text, so a bad row can be found
    // in the file.
    throw vask::errors::Invalid(fmt::format("invalid time {:?}", s));
  }
}

// An unset time is stored as NULL, which bind(i) without a value does; OptTimeAt turns the NULL
// back into an unset time.
void BindTime(SQLite::Statement& q, int i, const OptTime& t) {
  if (t) {
    q.bind(i, FormatTime(*t));
  } else {
    q.bind(i);
  }
}

OptTime OptTimeAt(SQLite::Statement& q, int i) {
  if (q.getColumn(i).isNull()) return std::nullopt;
  return ParseTime(q.getColumn(i).getString());
}

// The zero time point counts as "not given", so the epoch itself cannot be stored through this
// helper.
TimePoint OrNow(TimePoint t) { return t == TimePoint{} ? std::chrono::system_clock::now() : t; }

// An empty list gives "[]", the same text as the column's default.
std::string ServicesJSON(const std::vector<int>& services) {
  std::string out = "[";
  for (std::size_t i = 0; i < services.size(); ++i) out += (i ? "," : "") + std::to_string(services[i]);
  return out + "]";
}

// Collects runs of digits and treats everything else as a separator: "[1,12]" gives 1 at the comma
// and 12 at the bracket. "[]" and an empty string give an empty list.
std::vector<int> ParseServices(const std::string& text) {
  std::vector<int> out;
  int value = 0;
  bool in_number = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      value = value * 10 + (c - '0');
      in_number = true;
    } else if (in_number) {
      out.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  // A number that runs to the end of the text has no separator after it to push it.
  if (in_number) out.push_back(value);
  return out;
}

// "?, ?, ..." for n values.
std::string Marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The order here is the contract: WriteTask binds in this order and ListAllTasks reads by these
// positions, 0 for id up to 16 for created_by_user_id.
const std::vector<std::string_view> kTaskColumns = {
    "id",          "name",          "tenant_id",          "storage_pool_id",      "services",
    "schedule",    "last_trigger_time", "retention_policy", "immutability_enabled", "auto_enable_new_users",
    "cloud_backup_enabled", "cloud_sync_at", "cloud_backup_status", "encryption_enabled", "created_at",
    "updated_at",  "created_by_user_id"};

// The columns a backup state upsert takes from the incoming row.
const std::string kStateAssignments =
    "enabled = excluded.enabled, data_deleting = excluded.data_deleting, status = excluded.status, "
    "last_backup_time = excluded.last_backup_time, last_error = excluded.last_error, "
    "item_count = excluded.item_count, error_count = excluded.error_count, "
    "latest_version = excluded.latest_version, total_size = excluded.total_size, updated_at = excluded.updated_at";

// Thirteen columns, in the order BindState binds them (at + 1 to at + 13) and ListAllBackupStates
// reads them (0 to 12).
constexpr const char* kStateColumns =
    "entity_type, entity_id, service, enabled, data_deleting, status, last_backup_time, last_error, item_count, "
    "error_count, latest_version, total_size, updated_at";

// `at` is the number of parameters already used by earlier rows, as SQLite numbers parameters from
// 1 across the whole statement.
void BindState(SQLite::Statement& q, int at, const VolumeBackupState& s) {
  q.bind(at + 1, s.entity_type);
  q.bind(at + 2, s.entity_id);
  q.bind(at + 3, s.service);
  q.bind(at + 4, s.enabled ? 1 : 0);
  q.bind(at + 5, s.data_deleting ? 1 : 0);
  q.bind(at + 6, s.status);
  BindTime(q, at + 7, s.last_backup_time);
  q.bind(at + 8, s.last_error);
  q.bind(at + 9, static_cast<std::int64_t>(s.item_count));
  q.bind(at + 10, static_cast<std::int64_t>(s.error_count));
  q.bind(at + 11, static_cast<std::int64_t>(s.latest_version));
  q.bind(at + 12, static_cast<std::int64_t>(s.total_size));
  q.bind(at + 13, FormatTime(OrNow(s.updated_at)));
}

// Writes all rows with one statement, so either every row is stored or none. `rows` must not be
// empty, since VALUES without a row is a syntax error; WriteBackupStates returns early for that
// reason.
void UpsertStates(SQLite::Database& db, const std::vector<VolumeBackupState>& rows) {
  std::string values;
  for (std::size_t i = 0; i < rows.size(); ++i) values += (i ? ", (" : "(") + Marks(13) + ")";
  SQLite::Statement q(db, fmt::format("INSERT INTO backup_states ({}) VALUES {} ON CONFLICT (entity_type, entity_id, "
                                      "service) DO UPDATE SET {}",
                                      kStateColumns, values, kStateAssignments));
  // Row i starts after i * 13 parameters: the second row (i = 1) fills 14 to 26.
  for (std::size_t i = 0; i < rows.size(); ++i) BindState(q, static_cast<int>(i * 13), rows[i]);
  q.exec();
}

void InsertSnapshots(SQLite::Database& db, const std::vector<VolumeSnapshot>& rows) {
  std::string values;
  for (std::size_t i = 0; i < rows.size(); ++i) values += (i ? ", (" : "(") + Marks(5) + ")";
  // A key already present is skipped without an error, so writing a snapshot again keeps its first
  // created_at. As with UpsertStates, `rows` must not be empty.
  SQLite::Statement q(db, "INSERT INTO snapshots (entity_type, entity_id, service, version, created_at) VALUES " +
                              values + " ON CONFLICT (entity_type, entity_id, service, version) DO NOTHING");
  int at = 0;
  for (const VolumeSnapshot& s : rows) {
    q.bind(++at, s.entity_type);
    q.bind(++at, s.entity_id);
    q.bind(++at, s.service);
    q.bind(++at, static_cast<std::int64_t>(s.version));
    q.bind(++at, FormatTime(OrNow(s.created_at)));
  }
  q.exec();
}

// Deletes the rows of one backup target from `table` (a fixed name).
void DeleteTarget(SQLite::Database& db, const char* table, int entity_type, const std::string& entity_id, int service) {
  // A table name cannot be a bound parameter, so it is formatted into the text; the key values are
  // bound.
  SQLite::Statement q(db, fmt::format("DELETE FROM {} WHERE entity_type = ? AND entity_id = ? AND service = ?", table));
  q.bind(1, entity_type);
  q.bind(2, entity_id);
  q.bind(3, service);
  q.exec();
}

std::vector<safesqlite::Option> OptionsWith(const std::vector<safesqlite::Option>& extra) {
  // The defaults come first and the caller's options are appended after them.
  std::vector<safesqlite::Option> options = {safesqlite::WithWAL(), safesqlite::WithBusyTimeout(60000)};
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

}  // namespace

// Enums go into the file as their integer values, so renumbering one of them would change the
// meaning of files already written.
VolumeBackupState ToVolumeBackupState(const model::BackupState& s) {
  VolumeBackupState v;
  v.entity_type = static_cast<int>(s.entity_type);
  v.entity_id = s.entity_id;
  v.service = static_cast<int>(s.service);
  v.enabled = s.enabled;
  v.data_deleting = s.data_deleting;
  v.status = static_cast<int>(s.status);
  v.last_backup_time = s.last_backup_time;
  v.last_error = std::string(s.last_error);
  v.item_count = s.item_count;
  v.error_count = s.error_count;
  v.latest_version = s.latest_version;
  v.total_size = s.total_size;
  v.updated_at = s.updated_at;
  return v;
}

// ---- SQLite file ----

SQLiteFile::SQLiteFile(const std::string& path, const std::vector<safesqlite::Option>& extra,
                       const std::vector<Table>& tables)
    : path_(path) {
  try {
    db_ = safesqlite::Open(path, OptionsWith(extra)).Initialize();
  } catch (const std::exception& e) {
    throw Error("open sqlite", e);
  }
  try {
    // One writer at a time from the look at the columns to the last one
    // added: two openers of the same file (a task opened while a volume
    // migration reads it) would otherwise both find a column missing and
    // the second add fail.
    db_->exec("BEGIN IMMEDIATE");
    try {
      for (const Table& t : tables) {
        // The CREATE statement names only the key columns, so a new file and an older one take the
        // same path: a fresh backup_states table starts with three columns and gets the other ten
        // by ALTER TABLE.
        db_->exec(t.create);
        std::set<std::string> present;
        // Column 1 of each table_info row is the column's name.
        SQLite::Statement info(*db_, fmt::format("PRAGMA table_info({})", t.name));
        while (info.executeStep()) present.insert(info.getColumn(1).getString());
        for (const Column& c : t.columns) {
          if (!present.count(c.name)) db_->exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", t.name, c.name, c.decl));
        }
      }
      db_->exec("COMMIT");
    } catch (const std::exception&) {
      try {
        db_->exec("ROLLBACK");
      } catch (const std::exception&) {
        // The connection goes below.
      }
      // Rethrows the failure that stopped the migration; a failed ROLLBACK was swallowed above so
      // that it cannot hide the cause.
      throw;
    }
  } catch (const std::exception& e) {
    // Closes the connection before the error leaves, which also ends a transaction that could not
    // be rolled back.
    db_.reset();
    throw Error("auto migrate", e);
  }
}

SQLiteFile::~SQLiteFile() = default;

// Waits for a running With to finish. Later operations on the handle then throw kind unavailable,
// and a second Close does nothing.
void SQLiteFile::Close() {
  std::lock_guard lock(mu_);
  db_.reset();
}

// The mutex is not recursive: `fn` must not call With, Close or a public database method of the
// same object, or the thread blocks on itself. An exception from `fn` releases the lock and
// reaches the caller.
void SQLiteFile::With(const std::function<void(SQLite::Database&)>& fn) {
  std::lock_guard lock(mu_);
  if (!db_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "database is closed");
  fn(*db_);
}

// ---- volume.db ----

std::shared_ptr<VolumeServiceDB> VolumeServiceDB::Open(const std::string& path,
                                                       const std::vector<safesqlite::Option>& extra) {
  // SQLite adds a NOT NULL column to an existing table only with a non-null default, so each such
  // column here carries one. The primary key stands in the CREATE statement because ALTER TABLE
  // cannot add it.
  static const std::vector<Table> kTables = {
      {"tasks",
       "CREATE TABLE IF NOT EXISTS tasks (id text NOT NULL PRIMARY KEY)",
       {{"name", "text NOT NULL DEFAULT ''"},
        {"tenant_id", "text NOT NULL DEFAULT ''"},
        {"storage_pool_id", "text NOT NULL DEFAULT ''"},
        {"services", "text NOT NULL DEFAULT '[]'"},
        {"schedule", "text"},
        {"last_trigger_time", "datetime"},
        {"retention_policy", "text"},
        {"immutability_enabled", "numeric NOT NULL DEFAULT false"},
        {"auto_enable_new_users", "numeric NOT NULL DEFAULT false"},
        {"cloud_backup_enabled", "numeric NOT NULL DEFAULT false"},
        {"cloud_sync_at", "datetime"},
        {"cloud_backup_status", "integer NOT NULL DEFAULT 1"},
        {"encryption_enabled", "numeric NOT NULL DEFAULT false"},
        {"created_at", "datetime NOT NULL DEFAULT ''"},
        {"updated_at", "datetime NOT NULL DEFAULT ''"},
        {"created_by_user_id", "text"}}},
  };
  // Plain new, because the inherited constructor is protected and std::make_shared could not call
  // it.
  return std::shared_ptr<VolumeServiceDB>(new VolumeServiceDB(path, extra, kTables));
}

void VolumeServiceDB::WriteTask(const model::M365BackupTask& t) {
  std::string columns;
  std::string updates;
  for (std::string_view c : kTaskColumns) {
    columns += (columns.empty() ? "" : ", ") + std::string(c);
    // id is the conflict key, and leaving out created_at lets an existing row keep its first
    // creation time.
    if (c == "id" || c == "created_at") continue;
    updates += (updates.empty() ? "" : ", ") + fmt::format("{0} = excluded.{0}", c);
  }
  With([&](SQLite::Database& db) {
    // updated_at is assigned twice on a conflict, first from the incoming row and then from the
    // last parameter. SQLite uses the rightmost assignment, so an update gets the current time,
    // while a fresh insert keeps the task's own value.
    SQLite::Statement q(db, fmt::format("INSERT INTO tasks ({}) VALUES ({}) ON CONFLICT (id) DO UPDATE SET {}, "
                                        "updated_at = ?",
                                        columns, Marks(kTaskColumns.size()), updates));
    // Each value takes the next position, so the binds must follow kTaskColumns exactly: 17 for
    // the row, then an 18th for the trailing updated_at.
    int at = 0;
    q.bind(++at, t.id);
    q.bind(++at, t.name);
    q.bind(++at, t.tenant_id);
    q.bind(++at, t.storage_pool_id);
    q.bind(++at, ServicesJSON(t.services));
    if (t.schedule) {
      q.bind(++at, schedule::ToJSON(*t.schedule));
    } else {
      q.bind(++at);
    }
    BindTime(q, ++at, t.last_trigger_time);
    if (t.retention_policy) {
      q.bind(++at, retention::ToJSON(*t.retention_policy));
    } else {
      q.bind(++at);
    }
    q.bind(++at, t.immutability_enabled ? 1 : 0);
    q.bind(++at, t.auto_enable_new_users ? 1 : 0);
    q.bind(++at, t.cloud_backup_enabled ? 1 : 0);
    BindTime(q, ++at, t.cloud_sync_at);
    q.bind(++at, static_cast<int>(t.cloud_backup_status));
    q.bind(++at, t.encryption_enabled ? 1 : 0);
    q.bind(++at, FormatTime(OrNow(t.created_at)));
    q.bind(++at, FormatTime(OrNow(t.updated_at)));
    if (t.created_by_user_id) {
      q.bind(++at, *t.created_by_user_id);
    } else {
      q.bind(++at);
    }
    q.bind(++at, FormatTime(std::chrono::system_clock::now()));
    q.exec();
  });
}

void VolumeServiceDB::DeleteTask(const std::string& task_id) {
  With([&](SQLite::Database& db) {
    // Deleting an id that is not there changes nothing and is no error.
    SQLite::Statement q(db, "DELETE FROM tasks WHERE id = ?");
    q.bind(1, task_id);
    q.exec();
  });
}

std::vector<VolumeTask> VolumeServiceDB::ListAllTasks() {
  std::vector<VolumeTask> out;
  std::string columns;
  for (std::string_view c : kTaskColumns) columns += (columns.empty() ? "" : ", ") + std::string(c);
  With([&](SQLite::Database& db) {
    // The column indexes below are positions in kTaskColumns. Without ORDER BY the order of the
    // tasks is not defined.
    SQLite::Statement q(db, "SELECT " + columns + " FROM tasks");
    while (q.executeStep()) {
      VolumeTask t;
      t.id = q.getColumn(0).getString();
      t.name = q.getColumn(1).getString();
      t.tenant_id = q.getColumn(2).getString();
      t.storage_pool_id = q.getColumn(3).getString();
      t.services = ParseServices(q.getColumn(4).getString());
      // NULL leaves the optional unset, the counterpart of the empty bind in WriteTask.
      if (!q.getColumn(5).isNull()) t.schedule = schedule::FromJSON(q.getColumn(5).getString());
      t.last_trigger_time = OptTimeAt(q, 6);
      if (!q.getColumn(7).isNull()) t.retention_policy = retention::FromJSON(q.getColumn(7).getString());
      t.immutability_enabled = q.getColumn(8).getInt() != 0;
      t.auto_enable_new_users = q.getColumn(9).getInt() != 0;
      t.cloud_backup_enabled = q.getColumn(10).getInt() != 0;
      t.cloud_sync_at = OptTimeAt(q, 11);
      t.cloud_backup_status = q.getColumn(12).getInt();
      t.encryption_enabled = q.getColumn(13).getInt() != 0;
      // Unreadable time text throws here and ends the whole listing, so a caller gets an error and
      // not a partial list.
      t.created_at = ParseTime(q.getColumn(14).getString());
      t.updated_at = ParseTime(q.getColumn(15).getString());
      if (!q.getColumn(16).isNull()) t.created_by_user_id = q.getColumn(16).getString();
      out.push_back(std::move(t));
    }
  });
  return out;
}

// ---- task.db ----

std::shared_ptr<TaskVolumeDB> TaskVolumeDB::Open(const std::string& path, const std::vector<safesqlite::Option>& extra) {
  // backup_states holds one row per entity and service, while snapshots adds the version to the
  // key and so holds many.
  static const std::vector<Table> kTables = {
      {"snapshots",
       "CREATE TABLE IF NOT EXISTS snapshots (entity_type integer NOT NULL, entity_id text NOT NULL, "
       "service integer NOT NULL, version integer NOT NULL, PRIMARY KEY (entity_type, entity_id, service, version))",
       {{"created_at", "datetime NOT NULL DEFAULT ''"}}},
      {"backup_states",
       "CREATE TABLE IF NOT EXISTS backup_states (entity_type integer NOT NULL, entity_id text NOT NULL, "
       "service integer NOT NULL, PRIMARY KEY (entity_type, entity_id, service))",
       {{"enabled", "numeric NOT NULL DEFAULT false"},
        {"data_deleting", "numeric NOT NULL DEFAULT false"},
        {"status", "integer NOT NULL DEFAULT 1"},
        {"last_backup_time", "datetime"},
        {"last_error", "text"},
        {"item_count", "integer"},
        {"error_count", "integer"},
        {"latest_version", "integer NOT NULL DEFAULT 0"},
        {"total_size", "integer"},
        {"updated_at", "datetime NOT NULL DEFAULT ''"}}},
  };
  return std::shared_ptr<TaskVolumeDB>(new TaskVolumeDB(path, extra, kTables));
}

void TaskVolumeDB::WriteSnapshot(int entity_type, const std::string& entity_id, int service, std::uint64_t version) {
  // The empty created_at makes InsertSnapshots stamp the current time.
  With([&](SQLite::Database& db) { InsertSnapshots(db, {{entity_type, entity_id, service, version, {}}}); });
}

void TaskVolumeDB::WriteSnapshots(const std::vector<VolumeSnapshot>& rows) {
  // An empty batch returns before With, so it does not throw even on a closed database.
  if (rows.empty()) return;
  With([&](SQLite::Database& db) { InsertSnapshots(db, rows); });
}

void TaskVolumeDB::DeleteSnapshotsByVersions(int entity_type, const std::string& entity_id, int service,
                                             const std::vector<std::uint64_t>& versions) {
  if (versions.empty()) return;
  With([&](SQLite::Database& db) {
    SQLite::Statement q(db, "DELETE FROM snapshots WHERE entity_type = ? AND entity_id = ? AND service = ? AND "
                            "version IN (" +
                                Marks(versions.size()) + ")");
    int at = 0;
    q.bind(++at, entity_type);
    q.bind(++at, entity_id);
    q.bind(++at, service);
    // SQLite integers are signed 64-bit, hence the cast on each write and its reverse on each
    // read.
    for (std::uint64_t v : versions) q.bind(++at, static_cast<std::int64_t>(v));
    q.exec();
  });
}

void TaskVolumeDB::DeleteAllSnapshots(int entity_type, const std::string& entity_id, int service) {
  With([&](SQLite::Database& db) { DeleteTarget(db, "snapshots", entity_type, entity_id, service); });
}

std::uint64_t TaskVolumeDB::GetLatestSnapshotVersion(int entity_type, const std::string& entity_id, int service) {
  std::uint64_t out = 0;
  With([&](SQLite::Database& db) {
    // MAX over no rows is NULL, which COALESCE turns into 0, so a target without snapshots reports
    // version 0.
    SQLite::Statement q(db, "SELECT COALESCE(MAX(version), 0) FROM snapshots WHERE entity_type = ? AND "
                            "entity_id = ? AND service = ?");
    q.bind(1, entity_type);
    q.bind(2, entity_id);
    q.bind(3, service);
    if (q.executeStep()) out = static_cast<std::uint64_t>(q.getColumn(0).getInt64());
  });
  return out;
}

std::vector<VolumeSnapshot> TaskVolumeDB::ListAllSnapshots() {
  std::vector<VolumeSnapshot> out;
  With([&](SQLite::Database& db) {
    // The order groups the snapshots of one target together, oldest version first.
    SQLite::Statement q(db, "SELECT entity_type, entity_id, service, version, created_at FROM snapshots "
                            "ORDER BY entity_type, entity_id, service, version ASC");
    while (q.executeStep()) {
      out.push_back({q.getColumn(0).getInt(), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                     static_cast<std::uint64_t>(q.getColumn(3).getInt64()), ParseTime(q.getColumn(4).getString())});
    }
  });
  return out;
}

void TaskVolumeDB::WriteBackupState(const VolumeBackupState& s) {
  // Goes through the batch statement with a single row, so both writers treat conflicts alike.
  With([&](SQLite::Database& db) { UpsertStates(db, {s}); });
}

void TaskVolumeDB::WriteBackupStates(const std::vector<VolumeBackupState>& rows) {
  if (rows.empty()) return;
  With([&](SQLite::Database& db) { UpsertStates(db, rows); });
}

void TaskVolumeDB::DeleteBackupState(int entity_type, const std::string& entity_id, int service) {
  With([&](SQLite::Database& db) { DeleteTarget(db, "backup_states", entity_type, entity_id, service); });
}

std::vector<VolumeBackupState> TaskVolumeDB::ListAllBackupStates() {
  std::vector<VolumeBackupState> out;
  With([&](SQLite::Database& db) {
    SQLite::Statement q(db, fmt::format("SELECT {} FROM backup_states", kStateColumns));
    while (q.executeStep()) {
      VolumeBackupState s;
      s.entity_type = q.getColumn(0).getInt();
      s.entity_id = q.getColumn(1).getString();
      s.service = q.getColumn(2).getInt();
      s.enabled = q.getColumn(3).getInt() != 0;
      s.data_deleting = q.getColumn(4).getInt() != 0;
      s.status = q.getColumn(5).getInt();
      s.last_backup_time = OptTimeAt(q, 6);
      // Columns added to an older file may be NULL here; SQLite then yields an empty string, and 0
      // for the numeric columns below.
      s.last_error = q.getColumn(7).getString();
      s.item_count = q.getColumn(8).getInt64();
      s.error_count = q.getColumn(9).getInt64();
      s.latest_version = static_cast<std::uint64_t>(q.getColumn(10).getInt64());
      s.total_size = q.getColumn(11).getInt64();
      s.updated_at = ParseTime(q.getColumn(12).getString());
      out.push_back(std::move(s));
    }
  });
  return out;
}

// ---- manager ----

namespace {

// Keeps a clock the caller supplied, such as a test's, and falls back to the steady clock when the
// function is empty.
VolumeDBManager::Clock ClockOr(VolumeDBManager::Clock c) {
  return c ? c : [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

VolumeDBManager::VolumeDBManager(vask::logger::Logger logger) : VolumeDBManager(std::move(logger), Options()) {}

// Members initialise in declaration order, so options_ is filled before the two caches read it.
// They must read options_ and not the parameter, which has been moved from by then.
VolumeDBManager::VolumeDBManager(vask::logger::Logger logger, Options options)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      entries_(options_.capacity, options_.ttl, ClockOr(options_.now)),
      volume_locks_(options_.capacity, options_.lock_time, ClockOr(options_.now)) {
  options_.now = ClockOr(options_.now);
  if (!options_.opener) options_.opener = [](const std::string& path) { return VolumeServiceDB::Open(path); };
}

std::shared_ptr<VolumeServiceDB> VolumeDBManager::Open(const std::string& path) {
  // Held through lookup and opening, so two callers of one path cannot both open the file. It also
  // means that a slow open holds up opens of other paths.
  std::lock_guard lock(mu_);
  // Databases past their hour leave the cache at the next open of any pool.
  entries_.RemoveExpired();
  // Looking in the cache before the lock marks is enough, since CloseByPathAndLock removes the
  // entry and sets the mark under the same mutex.
  if (auto cached = entries_.Get(path)) return *cached;
  if (volume_locks_.Get(path)) {
    throw vask::errors::Error(vask::errors::Kind::kUnavailable, std::string(kErrVolumeLocked),
                              std::string(kErrVolumeLocked));
  }
  std::shared_ptr<VolumeServiceDB> db = options_.opener(path);
  // Reached only when the opener succeeded; a failed open leaves the cache as it was, and the next
  // call tries again.
  entries_.Add(path, db);
  return db;
}

void VolumeDBManager::CloseByPathAndLock(const std::string& path) {
  std::optional<std::shared_ptr<VolumeServiceDB>> held;
  {
    std::lock_guard lock(mu_);
    // Both steps happen under one lock, so no Open can slip in between and put the path back into
    // the cache. The mark is set even when nothing was cached.
    held = entries_.Remove(path);
    volume_locks_.Add(path, true);
  }
  // Nothing was cached for this path, so there are no users to wait for.
  if (!held || !*held) return;
  // Only this reference left: the file closes now. Otherwise give the users
  // the drain time; a database still in use closes with its last user.
  const auto deadline = std::chrono::steady_clock::now() + options_.drain_wait;
  // The cache entry is gone, so a count of 1 means `held` is the last owner. The wait runs outside
  // the mutex to let other paths open meanwhile, and uses the real steady clock, so a test clock
  // that stands still cannot make it endless.
  while (held->use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only logged: the call returns normally after the drain time, and the remaining users keep a
  // working database.
  if (held->use_count() > 1) {
    logger_.Warnf("volume db at {} still in use after {}s; it closes when released", path,
                  std::chrono::duration_cast<std::chrono::seconds>(options_.drain_wait).count());
  }
}

void VolumeDBManager::CloseAll() {
  std::lock_guard lock(mu_);
  // Databases without other users close right here, while the mutex is held; the rest stay open
  // until their users let go.
  entries_.Clear();
}

}  // namespace sundrel::protect::m365backup::volumedb
