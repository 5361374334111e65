#include "internal/model/setting.h"

#include <charconv>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/columns.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::model {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

View Settings::ToBrief() const {
  return View{{"invoked", invoked},
              {"createdUsers", created_users},
              {"createdStorageProfiles", created_policies},
              {"createdSharedDrives", created_shared_drives}};
}

namespace {

nlohmann::json RecordJSON(const ConnectionRecord& r) {
  return {{"type", r.type},
          {"times", r.times},
          {"request_size", r.request_size},
          {"response_size", r.response_size},
          {"chrome_times", r.chrome_times},
          {"safari_times", r.safari_times},
          {"edge_times", r.edge_times},
          {"firefox_times", r.firefox_times},
          {"other_browser_times", r.other_browser_times},
          {"created_at", JSONTime(r.created_at)}};
}

std::uint64_t U64(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_unsigned()) throw Error(Kind::kInvalid, fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
  return it->get<std::uint64_t>();
}

}  // namespace

std::string ConnectionRecordGroup::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  auto put = [&](const char* key, const std::optional<ConnectionRecord>& r) {
    if (r) j[key] = RecordJSON(*r);
  };
  put("rtc_relay", rtc_relay);
  put("rtc_nat", rtc_nat);
  put("rtc_direct", rtc_direct);
  put("direct", direct);
  put("local", local);
  put("unknown", unknown);
  return j.dump();
}

void Connection::SetRecord(const ConnectionRecord& r) { record = RecordJSON(r).dump(); }

ConnectionRecord Connection::GetRecord() const {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(record);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, e.what());
  }
  if (!j.is_object()) throw Error(Kind::kInvalid, "json: cannot unmarshal into connection record");
  ConnectionRecord r;
  if (auto it = j.find("type"); it != j.end() && it->is_string()) r.type = it->get<std::string>();
  r.times = U64(j, "times");
  r.request_size = U64(j, "request_size");
  r.response_size = U64(j, "response_size");
  r.chrome_times = U64(j, "chrome_times");
  r.safari_times = U64(j, "safari_times");
  r.edge_times = U64(j, "edge_times");
  r.firefox_times = U64(j, "firefox_times");
  r.other_browser_times = U64(j, "other_browser_times");
  if (auto it = j.find("created_at"); it != j.end() && it->is_string()) {
    r.created_at = std::chrono::time_point_cast<Time::duration>(vask::timeutil::ParseRFC3339(it->get<std::string>()));
  }
  return r;
}

std::int64_t FileTypeCount::Get(std::string_view type) const {
  if (type == kFileTypeVideo) return videos;
  if (type == kFileTypeAudio) return audios;
  if (type == kFileTypeImage) return images;
  if (type == kFileTypeDoc) return docs;
  if (type == kFileTypeOther) return others;
  return -1;
}

void FileTypeCount::Incr(std::string_view type, std::int64_t n) {
  if (type == kFileTypeVideo) videos += n;
  else if (type == kFileTypeAudio) audios += n;
  else if (type == kFileTypeImage) images += n;
  else if (type == kFileTypeDoc) docs += n;
  else if (type == kFileTypeOther) others += n;
}

void FileTypeCount::Merge(const FileTypeCount& o) {
  videos += o.videos;
  audios += o.audios;
  images += o.images;
  docs += o.docs;
  others += o.others;
}

std::string DurationMilliSec::ToJSON() const { return std::to_string(value.count() / 1'000'000); }

DurationMilliSec DurationMilliSec::FromJSON(std::string_view raw) {
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), ms, 10);
  if (ec != std::errc() || end != raw.data() + raw.size() || raw.empty()) {
    throw Error(Kind::kInvalid, fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", raw));
  }
  if (ms > INT64_MAX / 1'000'000 || ms < INT64_MIN / 1'000'000) {
    throw Error(Kind::kInvalid, fmt::format("duration {} ms out of range", ms));
  }
  return DurationMilliSec{std::chrono::nanoseconds(ms * 1'000'000)};
}

std::string FileTypesRecord::ToJsonb() const {
  nlohmann::json j = {{"count",
                       {{"videos", count.videos},
                        {"audios", count.audios},
                        {"images", count.images},
                        {"docs", count.docs},
                        {"others", count.others}}},
                      {"run_time", nlohmann::json::parse(run_time.ToJSON())}};
  return j.dump();
}

namespace {

bool FieldNeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  return f.front() == ' ' || f.front() == '\t';
}

}  // namespace

std::string SliceString::Value() const {
  if (items.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = items[i];
    if (!FieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

SliceString SliceString::Scan(const std::optional<std::string>& src) {
  if (!src) throw Error(Kind::kInvalid, "src value cannot cast to string");
  const std::string& s = *src;
  SliceString out;
  if (s.empty()) return out;
  std::size_t i = 0;
  std::string field;
  while (true) {
    field.clear();
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) throw Error(Kind::kInvalid, "extraneous or missing \" in quoted-field");
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      if (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
        throw Error(Kind::kInvalid, "extraneous or missing \" in quoted-field");
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
        if (s[i] == '"') throw Error(Kind::kInvalid, "bare \" in non-quoted-field");
        field += s[i++];
      }
    }
    out.items.push_back(field);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

namespace {

Error ScheduleError(std::string detail) {
  return Error(Kind::kInvalid, fmt::format("invalid schedule: {}", detail), std::string(kErrInvalidSchedule));
}

std::optional<int> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size() || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(s[0] == '-' ? -v : v);
}

}  // namespace

std::vector<int> GetWeekdays(std::string_view text) {
  if (text.empty()) throw ScheduleError("empty weekdays");
  if (text == "*") return {0, 1, 2, 3, 4, 5, 6};
  std::vector<int> out;
  std::set<int> seen;
  for (std::string_view piece : vask::strings::Split(text, ',')) {
    auto v = ParseInt(vask::strings::Trim(piece));
    if (!v) throw ScheduleError(fmt::format("bad weekday: {}", piece));
    if (*v < 0 || *v > 6) throw ScheduleError(fmt::format("weekday out of range: {}", *v));
    if (!seen.insert(*v).second) throw ScheduleError(fmt::format("duplicated weekday found: {}", *v));
    out.push_back(*v);
  }
  return out;
}

std::pair<std::vector<int>, bool> GetMonthdays(std::string_view text) {
  if (text.empty()) throw ScheduleError("empty monthdays");
  std::vector<int> out;
  bool last = false;
  std::set<int> seen;
  for (std::string_view piece : vask::strings::Split(text, ',')) {
    auto v = ParseInt(vask::strings::Trim(piece));
    if (!v) {
      if (piece != "L") throw ScheduleError(fmt::format("bad monthday: {}", piece));
      v = -1;
    }
    if (*v != -1 && (*v < 1 || *v > 28)) throw ScheduleError(fmt::format("monthday out of range: {}", *v));
    if (!seen.insert(*v).second) throw ScheduleError(fmt::format("duplicated monthday found: {}", *v));
    if (*v == -1) {
      last = true;
    } else {
      out.push_back(*v);
    }
  }
  return {out, last};
}

const db::Table<Settings>& SettingsTable() {
  using R = Settings;
  using T = db::Table<R>;
  static const T table("settings", {cols::NullableId<R>("application_id", &R::application_id),
                                    T::Col("invoked", &R::invoked), T::Col("created_users", &R::created_users),
                                    T::Col("created_policies", &R::created_policies),
                                    T::Col("created_shared_drives", &R::created_shared_drives),
                                    T::Col("file_sharing_enabled", &R::file_sharing_enabled),
                                    T::Col("alarm_manager_initialized", &R::alarm_manager_initialized)});
  return table;
}

const db::Table<Preference>& PreferencesTable() {
  static const db::Table<Preference> table("preferences",
                                           {db::Table<Preference>::Col("show_hidden_files", &Preference::show_hidden_files)});
  return table;
}

const db::Table<Connection>& ConnectionsTable() {
  static const db::Table<Connection> table("connections", {cols::Text<Connection>("record", &Connection::record)});
  return table;
}

const db::Table<FileTypeStat>& FileTypeStatsTable() {
  using R = FileTypeStat;
  static const db::Table<R> table("file_type_stats",
                                  cols::Concat<R>(cols::BasicCols<R>(), {cols::Text<R>("record", &R::record)}));
  return table;
}

const db::Table<RsyncServiceSettings>& RsyncServiceSettingsTable() {
  using R = RsyncServiceSettings;
  static const db::Table<R> table(std::string(R::TableName()),
                                  {cols::Id<R>("id", &R::id, db::kPrimaryKey), cols::Text<R>("username", &R::username)});
  return table;
}

const db::Table<SambaRecycleMigrationFailure>& SambaRecycleMigrationFailuresTable() {
  using R = SambaRecycleMigrationFailure;
  using T = db::Table<R>;
  static const T table(
      std::string(R::TableName()),
      {cols::Id<R>("drive_id", &R::drive_id, db::kPrimaryKey),
       T::Custom(
           "drive_type", [](const R& r) { return db::Value(r.drive_type.value); },
           [](R& r, const db::Row& row, std::size_t i) { r.drive_type.value = row.Get<std::string>(i); }, db::kPrimaryKey),
       T::Col("created_at", &R::created_at, db::kCreateTime), T::Col("updated_at", &R::updated_at, db::kUpdateTime)});
  return table;
}

}  // namespace sundrel::model
