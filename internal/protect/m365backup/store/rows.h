#pragma once

// Column lists and row readers of the Microsoft 365 tables, shared by the
// stores of this folder.

#include <string>
#include <string_view>
#include <vector>

#include "internal/protect/m365backup/model/records.h"
#include "vask/database/db.h"

namespace sundrel::protect::m365backup::store {

namespace db = vask::database;
using namespace model;

extern const char* const kApplicationColumns;
extern const char* const kUserColumns;
extern const char* const kTaskColumns;
extern const char* const kStateColumns;  // unqualified
extern const char* const kCloudStateColumns;
extern const char* const kSnapshotColumns;
extern const char* const kRestorationColumns;

// The state columns qualified with a table alias ("bs.id::text, bs.task_id::text, ...").
std::string StateColumnsOf(const std::string& alias);
std::string UserColumnsOf(const std::string& alias);

M365Application ReadApplication(const db::Row& row);
User ReadUser(const db::Row& row);
M365BackupTask ReadTask(const db::Row& row);
// `prefix` precedes every column name ("s_id", "s_task_id", ...).
BackupState ReadState(const db::Row& row, std::string_view prefix);
inline BackupState ReadState(const db::Row& row) { return ReadState(row, ""); }
// The state columns of alias `a`, each named with `prefix`.
std::string PrefixedStateColumns(const std::string& a, const std::string& prefix);
CloudBackupState ReadCloudState(const db::Row& row);
Snapshot ReadSnapshot(const db::Row& row);
Restoration ReadRestoration(const db::Row& row);

template <typename T>
std::vector<T> ReadAll(const db::Result& result, T (*read)(const db::Row&)) {
  std::vector<T> out;
  out.reserve(result.Size());
  for (const db::Row& row : result) out.push_back(read(row));
  return out;
}

// Parameters of the optional JSON columns.
db::Value ScheduleParam(const std::optional<schedule::Schedule>& s);
db::Value RetentionParam(const std::optional<retention::RetentionPolicy>& p);
db::Value OptText(const std::optional<std::string>& s);

// now, and a zero time replaced by it.
TimePoint Now();
TimePoint OrNow(TimePoint t);

}  // namespace sundrel::protect::m365backup::store
