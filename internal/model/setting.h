#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/errors.h"
#include "vask/database/db.h"
#include "vask/errors/codes.h"

namespace sundrel::model {

// The application-wide settings row (table settings).
struct Settings {
  Uuid application_id;
  bool invoked = false;
  bool created_users = false;
  bool created_policies = false;
  bool created_shared_drives = false;
  bool file_sharing_enabled = false;
  bool alarm_manager_initialized = false;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

// The display preference (table preferences, one row).
struct Preference {
  bool show_hidden_files = false;
  View ToBrief() const { return View{{"showHiddenFiles", show_hidden_files}}; }
  View ToDetail() const { return ToBrief(); }
  vask::database::Assignments ToFields() const { return {{"show_hidden_files", show_hidden_files}}; }
};

inline constexpr std::string_view kConnectionTypes[] = {
    "rtc_relay", "rtc_nat", "rtc_direct", "direct", "local", "unknown",
    "drop_rtc_relay", "drop_rtc_nat", "drop_rtc_direct", "drop_direct", "drop_unknown"};

struct ConnectionRecord {
  std::string type;
  std::uint64_t times = 0;
  std::uint64_t request_size = 0;
  std::uint64_t response_size = 0;
  std::uint64_t chrome_times = 0, safari_times = 0, edge_times = 0, firefox_times = 0, other_browser_times = 0;
  Time created_at{};
};

// One record per kind; absent kinds are left out of the JSON form.
struct ConnectionRecordGroup {
  std::optional<ConnectionRecord> rtc_relay, rtc_nat, rtc_direct, direct, local, unknown;
  std::string ToJSON() const;
};

// One collected connection record, stored as JSON (table connections).
struct Connection {
  std::string record;
  void SetRecord(const ConnectionRecord& r);
  // Throws the decoder's error (kind invalid) on malformed JSON.
  ConnectionRecord GetRecord() const;
};

inline constexpr std::string_view kFileTypeVideo = "video";
inline constexpr std::string_view kFileTypeAudio = "audio";
inline constexpr std::string_view kFileTypeImage = "image";
inline constexpr std::string_view kFileTypeDoc = "doc";
inline constexpr std::string_view kFileTypeOther = "other";

struct FileTypeCount {
  std::int64_t videos = 0, audios = 0, images = 0, docs = 0, others = 0;
  // -1 for an unknown category.
  std::int64_t Get(std::string_view type) const;
  void Incr(std::string_view type, std::int64_t n);
  void Merge(const FileTypeCount& other);
};

// A duration written to JSON as whole milliseconds.
struct DurationMilliSec {
  std::chrono::nanoseconds value{0};
  std::string ToJSON() const;
  // A base-10 integer of milliseconds; anything else throws kind invalid.
  static DurationMilliSec FromJSON(std::string_view raw);
};

struct FileTypesRecord {
  FileTypeCount count;
  DurationMilliSec run_time;
  // {"count":{...},"run_time":ms}
  std::string ToJsonb() const;
};

struct FileTypesReport {
  FileTypesRecord record;
  std::int64_t updated_at = 0;
  std::string ToJsonb() const { return record.ToJsonb(); }
};

struct FileTypeStat {
  Basic basic;
  std::string record;
};

struct RsyncServiceSettings {
  Uuid id;
  std::string username;  // at most 64 characters
  static constexpr std::string_view TableName() { return "rsync_service_settings"; }
};

struct SambaRecycleMigrationFailure {
  Uuid drive_id;
  DriveTypeColumn drive_type;
  Time created_at{};
  Time updated_at{};
  static constexpr std::string_view TableName() { return "samba_recycle_migration_failures"; }
};

// Blocked file or folder names.
struct Blacklist {
  std::vector<std::string> names;
  std::vector<std::string> ToBrief() const { return names; }
  std::vector<std::string> ToDetail() const { return names; }
};

// A list of texts stored in one text column as one CSV record.
struct SliceString {
  std::vector<std::string> items;
  // Empty list: the empty text; else the CSV record ended by a line break.
  std::string Value() const;
  // Only a text is accepted ("src value cannot cast to string" for NULL);
  // malformed CSV throws kind invalid.
  static SliceString Scan(const std::optional<std::string>& src);
  bool operator==(const SliceString&) const = default;
};

// A value that shows something else in its place.
class ValueGetter {
 public:
  virtual ~ValueGetter() = default;
  virtual vask::meta::Any Value() const = 0;
};

// Null for an absent or zero value; a ValueGetter's Value; else the value.
template <class T>
vask::meta::Any GetValueOrNil(const T* value) {
  if (value == nullptr) return nullptr;
  if constexpr (std::is_base_of_v<ValueGetter, T>) {
    return value->Value();
  } else {
    if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
      if (*value == T{}) return nullptr;
    }
    return *value;
  }
}
template <class T>
vask::meta::Any GetValueOrNil(const std::optional<T>& value) {
  return value ? GetValueOrNil(&*value) : vask::meta::Any();
}

// Days 0..6 (Sunday 0) in input order; "*" for all seven.
std::vector<int> GetWeekdays(std::string_view text);
// Days 1..28 in input order, and whether "L" (the last day) was given.
std::pair<std::vector<int>, bool> GetMonthdays(std::string_view text);

const vask::database::Table<Settings>& SettingsTable();
const vask::database::Table<Preference>& PreferencesTable();
const vask::database::Table<Connection>& ConnectionsTable();
const vask::database::Table<FileTypeStat>& FileTypeStatsTable();
const vask::database::Table<RsyncServiceSettings>& RsyncServiceSettingsTable();
const vask::database::Table<SambaRecycleMigrationFailure>& SambaRecycleMigrationFailuresTable();

}  // namespace sundrel::model
