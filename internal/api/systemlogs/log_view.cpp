/*
 * Merges the system event log and the legacy log into one JSON list, newest first, and also offers
 * keyword suggestions and the catalogue of event definitions. A raw query string is first checked
 * and turned into a request; QueryLogs then reads both logs, brings their records into one entry
 * shape and interleaves them by time. The page token holds a separate position for each log,
 * because a page can take uneven numbers from the two. Queries without a database throw
 * unavailable, while a missing legacy log just leaves its part out. No state is kept between
 * calls, so the token is all that links one page to the next.
 */
#include "internal/api/systemlogs/log_view.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/model/system_log.h"
#include "internal/sysevent/definitions.h"
#include "internal/sysevent/legacy_map.h"
#include "internal/sysevent/tables.h"
#include "internal/systemlog/log_center.h"
#include "proto/sysevent/panel.pb.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::systemlogs {

namespace pb = google::protobuf;
using json = nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

using Query = std::map<std::string, std::string>;

Query ParseQuery(std::string_view raw_query) {
  auto q = vask::http::requests::ParseQueryFirst(raw_query);
  if (!q) throw vask::errors::Invalid("malformed query string");
  return std::move(*q);
}

// Null means the parameter is absent, which callers keep apart from present but empty. The pointer
// refers into `q` and is valid only while that map lives unchanged.
const std::string* Find(const Query& q, std::string_view name) {
  auto it = q.find(std::string(name));
  return it == q.end() ? nullptr : &it->second;
}

// Splits on commas, trims each part and drops empty ones: "low, ,high" gives "low" and "high". An
// absent or blank parameter gives an empty list, which the callers take as no filter. Duplicates
// stay.
std::vector<std::string> List(const Query& q, std::string_view name) {
  std::vector<std::string> out;
  if (const std::string* v = Find(q, name)) {
    for (auto part : vask::strings::Split(*v, ',')) {
      auto item = vask::strings::Trim(part);
      if (!item.empty()) out.emplace_back(item);
    }
  }
  return out;
}

// An absent or blank value means no bound. Whatever the parser throws is replaced by an
// invalid-argument error that names the parameter, so the client learns which one was wrong.
std::optional<TimePoint> Time(const Query& q, std::string_view name) {
  const std::string* v = Find(q, name);
  if (v == nullptr || vask::strings::Trim(*v).empty()) return std::nullopt;
  try {
    return std::chrono::time_point_cast<TimePoint::duration>(vask::timeutil::ParseRFC3339(vask::strings::Trim(*v)));
  } catch (const std::exception&) {
    throw vask::errors::Invalid(fmt::format("invalid {}: '{}' is not an RFC 3339 time", name, *v));
  }
}

// The default applies only when the parameter is absent; "limit=" is an error. from_chars stops at
// the first character that is no digit, so "10x" is caught by comparing the end pointers, and a
// number too large for an int is caught by the error code.
int Limit(const Query& q, int def, int max) {
  const std::string* v = Find(q, "limit");
  if (v == nullptr) return def;
  int n = 0;
  const char* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n);
  if (v->empty() || ec != std::errc() || ptr != end || n < 1 || n > max) {
    throw vask::errors::Invalid(fmt::format("invalid limit: '{}' is not a whole number from 1 to {}", *v, max));
  }
  return n;
}

void CheckWindow(const std::optional<TimePoint>& before, const std::optional<TimePoint>& after) {
  // Equal bounds are refused too, since no entry could lie between them.
  if (before && after && *after >= *before) throw vask::errors::Invalid("invalid time window: after must be earlier than before");
}

// Page tokens carry times as whole microseconds since the epoch; FromMicros is the way back.
std::int64_t Micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
TimePoint FromMicros(std::int64_t us) { return TimePoint(std::chrono::microseconds(us)); }

frame::JsonTime At(TimePoint t) {
  return frame::JsonTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t)};
}

// --- values as JSON ---

json MessageToJson(const pb::Message& m);

// Reads one value through reflection. `index` matters only for repeated fields, where the plain
// getters may not be called; that is why each case chooses between two getters.
json SingleFieldToJson(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case pb::FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case pb::FieldDescriptor::CPPTYPE_STRING: return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // Read as a number and not as an enum descriptor, so a value the schema does not know still
      // comes through.
      const int n = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // Drive file references name their root as the file links do.
      if (f->enum_type() == sysevent::PanelDataDriveFile::RootType_descriptor()) {
        return sysevent::RootTypeToJson(static_cast<sysevent::PanelDataDriveFile::RootType>(n));
      }
      return n;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // For a message field that is not set, reflection returns the default instance, so it is
      // written out with its defaults and not as null.
      return MessageToJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// A repeated field becomes an array even when it is empty, so a reader always finds the same JSON
// type under the name.
json FieldToJson(const pb::Message& m, const pb::FieldDescriptor* f) {
  if (!f->is_repeated()) return SingleFieldToJson(m, f, 0);
  json out = json::array();
  const int n = m.GetReflection()->FieldSize(m, f);
  for (int i = 0; i < n; ++i) out.push_back(SingleFieldToJson(m, f, i));
  return out;
}

// Every declared field under its schema name, set or not.
json MessageToJson(const pb::Message& m) {
  json out = json::object();
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) out[d->field(i)->name()] = FieldToJson(m, d->field(i));
  return out;
}

// Converts by the type held in the variant. The last branch hands the value straight to the JSON
// library, so a new alternative needs its own branch unless that library can convert it.
json ValueToJson(const syseventtable::FieldValue& value) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, syseventtable::BytesValue>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, syseventtable::EnumValue>) {
          return x.number;
        } else if constexpr (std::is_same_v<T, syseventtable::CompositeValue>) {
          // A composite is a field inside an owning message. Without the owner or the field there
          // is nothing to read, and the value becomes null.
          if (!x.owner || x.field == nullptr) return nullptr;
          return FieldToJson(*x.owner, x.field);
        } else {
          return x;
        }
      },
      value);
}

// The name written in the definition wins; otherwise one is derived from the event name.
// LogDefinitions uses the same rule, so "generalName" in a log entry matches the one in the
// catalogue.
std::string GeneralName(const sysevent::EventDefinitionWithName& def) {
  return def.has_name() ? def.name() : sysevent::ParseGeneralEventName(def.event_name);
}

json EventEntry(const syseventlog::LogEntry& e) {
  // Null for an event name without a definition. Such an entry is still listed with its data, but
  // its title and description are empty and "generalName" is left out.
  const sysevent::EventDefinitionWithName* def = sysevent::GetEventDefinition(e.name);
  json data = json::object();
  for (const auto& [k, v] : e.data) data[k] = ValueToJson(v);
  json panels = json::object();
  for (const auto& [k, p] : e.panel_data) {
    // A panel without data keeps its type and gets an empty object.
    panels[k] = {{"type", p.type}, {"data", p.data ? MessageToJson(*p.data) : json::object()}};
  }
  json out = {
      {"id", e.id},
      {"legacy", false},
      {"category", sysevent::GetDefinition(e.category).name},
      {"type", sysevent::GetDefinition(e.type).name},
      {"name", e.name},
      {"severity", e.severity},
      {"title", def ? def->title() : std::string()},
      {"description", def ? syseventlog::RenderDescription(def->description(), e.data) : std::string()},
      {"data", std::move(data)},
      {"panelData", std::move(panels)},
      {"createdAt", At(e.created_at)},
  };
  if (def) out["generalName"] = GeneralName(*def);
  return out;
}

// Throws when the stored event is no legacy event.
json LegacyEntry(const model::SysLog& row, const vask::logger::Logger& logger) {
  const model::SysEvent ev = row.GetEvent();
  const auto def = sysevent::GetEventDefinitionForLegacyEvent(ev.type, logger);
  std::string tmpl = row.tmpl;
  // The template stored with the row comes first, then the one known for the event type. If both
  // are missing, the description falls back to the title.
  if (tmpl.empty()) {
    if (auto t = systemlog::EventTypeTemplate(ev.type)) tmpl = t->tmpl;
  }
  json data = json::object();
  json panels = json::object();
  for (const auto& [name, param] : ev.data.params) {
    if (!param) continue;
    data[name] = param->text;
    // Every parameter present gives its text to "data", but only one with an id also becomes a
    // panel, because the id is all that the panel's data holds.
    if (!param->id.empty()) panels[name] = {{"type", param->type}, {"data", {{"id", param->id}}}};
  }
  json out = {
      {"id", row.id.String()},
      {"legacy", true},
      {"category", sysevent::GetDefinition(def->category()).name},
      {"type", sysevent::GetDefinition(def->type()).name},
      {"name", ev.type},
      {"severity", sysevent::SeverityToString(def->severity())},
      {"title", def->title()},
      {"description", tmpl.empty() ? def->title() : ev.data.Render(tmpl)},
      {"data", std::move(data)},
      {"panelData", std::move(panels)},
      {"createdAt", At(row.created_at)},
  };
  if (def->has_name()) out["generalName"] = def->name();
  return out;
}

// The legacy keys the filters leave; none: no filter on keys.
std::optional<std::vector<std::string>> LegacyKeys(const LogRequest& req) {
  // Each filter in use gives the set of legacy keys it allows, and only keys in all the sets
  // remain: {A, B, C} from types and {B, C, D} from severities leave {B, C}. An empty result
  // therefore means that nothing can match, which is not the same as the nullopt below.
  std::vector<std::vector<std::string>> sets;
  // Tests the flag and not the list, since a type filter can be in force with no types left.
  if (req.types_set) sets.push_back(sysevent::GetLegacyEventNameFromTypes(req.types));
  if (!req.severities.empty()) sets.push_back(sysevent::GetLegacyEventNameFromSeverities(req.severities));
  if (!req.event_names.empty()) sets.push_back(sysevent::GetLegacyEventNameFromGeneralEventNames(req.event_names));
  if (sets.empty()) return std::nullopt;
  std::vector<std::string> keys = sets.front();
  for (std::size_t i = 1; i < sets.size(); ++i) {
    const std::set<std::string> other(sets[i].begin(), sets[i].end());
    std::erase_if(keys, [&](const std::string& k) { return !other.contains(k); });
  }
  return keys;
}

// The legacy engine counts a time at or before the epoch as no bound, and
// its upper bound is inclusive: one microsecond less keeps it exclusive.
bool LegacyBefore(TimePoint before, std::vector<systemlog::Option>& opts) {
  // For a bound of 12:00:00.000000 the engine is given 11:59:59.999999.
  const TimePoint bound = before - std::chrono::microseconds(1);
  // The caller must skip its query on false. Passing such a bound on would count as no bound and
  // bring back the whole log.
  if (bound <= TimePoint{}) return false;  // nothing lies before it
  opts.push_back(systemlog::WithCreatedBefore(bound));
  return true;
}

void LegacyAfter(const std::optional<TimePoint>& after, std::vector<systemlog::Option>& opts) {
  // A bound at or before the epoch is dropped, which means the same to the engine as passing it.
  if (after && *after > TimePoint{}) opts.push_back(systemlog::WithCreatedAfter(*after));
}

}  // namespace

// --- page tokens ---

std::string EncodePageToken(const PageToken& t) {
  // "e" and "i" are the position in the event log, "l" and "o" the upper time and the row offset
  // in the legacy log. An "i" of 0 says that "e" is a plain time and no event's cursor.
  const json j = {{"e", Micros(t.events.created_at)},
                  {"i", t.events_has_id ? t.events.id : 0},
                  {"l", Micros(t.legacy_before)},
                  {"o", t.legacy_offset}};
  return vask::encoding::Base64Encode(j.dump(), vask::encoding::Base64Alphabet::kURLSafe);
}

PageToken DecodePageToken(std::string_view text) {
  auto bad = [] { return vask::errors::Invalid("invalid pageToken"); };
  auto raw = vask::encoding::Base64Decode(text, vask::encoding::Base64Alphabet::kURLSafe);
  if (!raw) throw bad();
  // Parsing without exceptions gives a discarded value on failure, which the object check below
  // refuses like any other wrong shape.
  const json j = json::parse(*raw, nullptr, false);
  if (!j.is_object()) throw bad();
  for (const char* k : {"e", "i", "l", "o"}) {
    // All four keys must be integers before any is read, so the get calls below cannot throw a
    // type error of their own.
    if (!j.contains(k) || !j[k].is_number_integer()) throw bad();
  }
  PageToken t;
  t.events.created_at = FromMicros(j["e"].get<std::int64_t>());
  t.events.id = j["i"].get<std::int64_t>();
  t.events_has_id = t.events.id > 0;
  t.legacy_before = FromMicros(j["l"].get<std::int64_t>());
  t.legacy_offset = j["o"].get<std::int64_t>();
  // A negative offset or id can never come from EncodePageToken as QueryLogs uses it, so it is
  // refused and not passed to a query.
  if (t.events.id < 0 || t.legacy_offset < 0) throw bad();
  return t;
}

// --- requests ---

LogRequest ParseLogRequest(std::string_view raw_query) {
  const Query q = ParseQuery(raw_query);
  LogRequest req;

  std::set<std::string> known_types;
  for (const auto& t : sysevent::GetAllTypeDefinition()) known_types.insert(t.name);
  const auto types = List(q, "type");
  for (const auto& t : types) {
    if (!known_types.contains(t)) throw vask::errors::Invalid(fmt::format("invalid type: '{}' is no event type", t));
  }
  const auto categories = List(q, "category");
  std::set<std::string> category_types;
  // Each category is widened to its types, because the queries filter by type only.
  for (const auto& c : categories) {
    const sysevent::Category cat = sysevent::GetCategoryEnum(c);
    if (cat == sysevent::CATEGORY_UNSPECIFIED) {
      throw vask::errors::Invalid(fmt::format("invalid category: '{}' is no event category", c));
    }
    for (const auto& t : sysevent::GetCategoryTypes(cat)) category_types.insert(t.name);
  }
  // Remembers that a filter was asked for. An empty `types` alone could mean either no filter or a
  // filter that excludes everything.
  req.types_set = !types.empty() || !categories.empty();
  if (categories.empty()) {
    req.types = types;
  } else if (types.empty()) {
    req.types.assign(category_types.begin(), category_types.end());
  } else {
    // Keeps the types that also belong to a chosen category. If the only type given lies in
    // another category, `types` ends empty with the flag set, and QueryLogs returns an empty page.
    for (const auto& t : types) {
      if (category_types.contains(t)) req.types.push_back(t);
    }
  }

  for (const auto& s : List(q, "severity")) {
    if (sysevent::SeverityStringToEnum(s) == sysevent::SEVERITY_UNSPECIFIED) {
      throw vask::errors::Invalid(
          fmt::format("invalid severity: '{}' is none of low, medium, high, very_high", s));
    }
    req.severities.push_back(s);
  }
  for (const auto& n : List(q, "eventName")) {
    // A name is accepted as a general name, as the full name of one event, or as a general name
    // that leads to legacy events. The lookups run in that order and stop at the first that
    // succeeds.
    const bool known = sysevent::GetGeneralEventNameByName(n) != nullptr || sysevent::GetEventDefinition(n) != nullptr ||
                       !sysevent::GetLegacyEventNameFromGeneralEventNames({n}).empty();
    if (!known) throw vask::errors::Invalid(fmt::format("invalid eventName: '{}' names no event", n));
    req.event_names.push_back(n);
  }
  req.keywords = List(q, "keywords");
  req.before = Time(q, "before");
  req.after = Time(q, "after");
  CheckWindow(req.before, req.after);
  req.limit = Limit(q, kDefaultLogLimit, kMaxLogLimit);
  // An empty token counts as none and starts at the first page.
  if (const std::string* token = Find(q, "pageToken"); token != nullptr && !token->empty()) {
    req.page = DecodePageToken(*token);
  }
  return req;
}

KeywordRequest ParseKeywordRequest(std::string_view raw_query) {
  const Query q = ParseQuery(raw_query);
  KeywordRequest req;
  if (const std::string* k = Find(q, "keyword")) req.keyword = std::string(vask::strings::Trim(*k));
  // Reached for an absent keyword and for one of blanks only, since the text was trimmed first.
  if (req.keyword.empty()) throw vask::errors::Invalid("missing keyword");
  req.limit = Limit(q, kDefaultKeywordLimit, kMaxKeywordLimit);
  req.before = Time(q, "before");
  req.after = Time(q, "after");
  CheckWindow(req.before, req.after);
  return req;
}

// --- the log ---

json QueryLogs(const LogSources& sources, const vask::ctx::Context& ctx, const LogRequest& req) {
  if (!sources.db) throw Error(Kind::kUnavailable, "the database is not available");
  json out = {{"entries", json::array()}};
  // A category and a type that exclude each other match nothing.
  if (req.types_set && req.types.empty()) return out;

  PageToken start;
  // The token replaces `before`, which only sets where the first page starts. The filters and
  // `after` are not part of the token, so a client has to send them again with every page.
  if (req.page) {
    start = *req.page;
  } else {
    // Fixed on the first page and carried in each token. The legacy log is paged by offset, and
    // without a fixed upper time new rows would shift the offsets and make rows appear twice.
    const TimePoint top = req.before.value_or(std::chrono::system_clock::now());
    start.events = {top, 0};
    start.legacy_before = top;
  }

  syseventlog::LogQuery query(sources.db, sources.logger);
  query.WithContext(ctx).WithLimit(req.limit);
  // Several events can share one time. The cursor with its id continues behind the exact event
  // taken last, while the plain time serves only until an event has been taken.
  if (start.events_has_id) {
    query.WithBeforeCursor(start.events);
  } else {
    query.WithBeforeTime(start.events.created_at);
  }
  if (req.after) query.WithAfterTime(*req.after);
  query.WithEventTypes(req.types)
      .WithSeverities(req.severities)
      .WithGeneralEventNames(req.event_names)
      .WithKeywords(req.keywords);
  // The query reads a zero bound as none; nothing lies before it.
  const bool no_events = !start.events_has_id && start.events.created_at <= TimePoint{};
  const std::vector<syseventlog::LogEntry> events = no_events ? std::vector<syseventlog::LogEntry>{} : query.Execute();

  std::vector<model::SysLog> rows;
  std::int64_t legacy_total = 0;
  if (sources.legacy) {
    const auto keys = LegacyKeys(req);
    // Each log is asked for a full page, because all the entries may turn out to come from one of
    // them.
    std::vector<systemlog::Option> opts = {systemlog::WithPagination(start.legacy_offset, req.limit),
                                           systemlog::WithDetail()};
    // An empty key list has to skip the query, as no legacy row can match. LegacyBefore both adds
    // the bound and reports whether anything can lie before it.
    if ((!keys || !keys->empty()) && LegacyBefore(start.legacy_before, opts)) {
      if (keys) opts.push_back(systemlog::WithEventTypes(*keys));
      if (!req.keywords.empty()) opts.push_back(systemlog::WithKeywords(req.keywords));
      LegacyAfter(req.after, opts);
      auto [found, page] = sources.legacy->QuerySysLogs(ctx, opts);
      rows = std::move(found);
      legacy_total = page.total;
    }
  }

  // Newest first across both; a system event goes first at equal times.
  json& entries = out["entries"];
  // `i` and `j` count what was consumed from each log, not only what was written out; the next
  // token is built from them.
  std::size_t i = 0, j = 0;
  int taken = 0;
  while (taken < req.limit && (i < events.size() || j < rows.size())) {
    // Takes the event if no rows are left or if it is at least as new as the next row. With events
    // at 10:05 and 10:01 and a row at 10:03, the order is 10:05, 10:03, 10:01.
    const bool event = j >= rows.size() || (i < events.size() && events[i].created_at >= rows[j].created_at);
    if (event) {
      entries.push_back(EventEntry(events[i++]));
      ++taken;
      continue;
    }
    // The row counts as consumed before it is converted. One that cannot be converted is logged
    // and skipped, does not use up the limit, and is not met again on the next page.
    const model::SysLog& row = rows[j++];
    try {
      entries.push_back(LegacyEntry(row, sources.logger));
      ++taken;
    } catch (const std::exception& e) {
      sources.logger.Warnf("Convert legacy log {} to log entry failed: {}", row.id.String(), e.what());
    }
  }

  // Starts from the old position, so a log that gave nothing to this page stays where it was.
  PageToken next = start;
  if (i > 0) {
    // Points at the last event written, not the last one read. With limit 3 and the order event,
    // row, event, the cursor rests on the second event and the offset grows by 1; what was read
    // beyond that is read again next time.
    next.events = events[i - 1].PageCursor();
    next.events_has_id = true;
  }
  next.legacy_offset = start.legacy_offset + static_cast<std::int64_t>(j);
  // A full batch of events may have more behind it, which the query does not tell. When exactly
  // the limit was left, the client gets a token whose page can be empty.
  const bool more_events = i < events.size() || static_cast<int>(events.size()) >= req.limit;
  const bool more_legacy = j < rows.size() || next.legacy_offset < legacy_total;
  if (more_events || more_legacy) out["nextPageToken"] = EncodePageToken(next);
  return out;
}

// --- keyword suggestions ---

json RecommendKeywords(const LogSources& sources, const vask::ctx::Context& ctx, const KeywordRequest& req) {
  if (!sources.db) throw Error(Kind::kUnavailable, "the database is not available");
  const std::string text = vask::strings::ToLowerUnicode(req.keyword);
  struct Word {
    std::string keyword;
    std::int64_t count = 0;
  };
  std::map<std::string, Word> words;  // by lower-case form
  auto add = [&words](const std::string& keyword, std::int64_t count) {
    // Spellings that differ only in case share one entry: the first spelling seen is shown and the
    // counts are added up.
    Word& w = words[vask::strings::ToLowerUnicode(keyword)];
    if (w.keyword.empty()) w.keyword = keyword;
    w.count += count;
  };

  syseventlog::LogQuery query(sources.db, sources.logger);
  // Reads as many events as one query allows, whatever limit was requested, because that limit
  // applies to the suggestions. The counts cover no more than these events.
  query.WithContext(ctx).WithLimit(syseventlog::LogQuery::kMaxLimit).WithKeywords({req.keyword});
  if (req.before) query.WithBeforeTime(*req.before);
  if (req.after) query.WithAfterTime(*req.after);
  const auto events = query.Execute();
  // Counts the keyword itself by matching events. This also makes sure that its entry exists with
  // a spelling when it is taken out at the end.
  add(req.keyword, static_cast<std::int64_t>(events.size()));
  constexpr std::string_view kPunctuation = ".,;:!?()[]{}\"'";
  for (const auto& e : events) {
    const auto* def = sysevent::GetEventDefinition(e.name);
    if (def == nullptr) continue;
    const std::string description = syseventlog::RenderDescription(def->description(), e.data);
    std::set<std::string> seen;
    for (auto part : vask::strings::SplitNonEmpty(description, ' ')) {
      // Blanks go first, then punctuation at the ends, so "(backup)," is counted as "backup".
      const std::string word(vask::strings::Trim(vask::strings::Trim(part), kPunctuation));
      const std::string lower = vask::strings::ToLowerUnicode(word);
      // Leaves out the keyword itself, which is counted already, words that do not contain it, and
      // repeats within one description. A word's count is thus the number of events it occurs in.
      if (lower == text || lower.find(text) == std::string::npos || !seen.insert(lower).second) continue;
      add(word, 1);
    }
  }

  if (sources.legacy) {
    std::vector<systemlog::Option> opts = {systemlog::WithKeywords({req.keyword}),
                                           systemlog::WithPagination(0, req.limit)};
    // Without `before` there is no upper bound to set. With one at the very start of time nothing
    // can match, and the legacy log is not asked.
    const bool bounded = !req.before || LegacyBefore(*req.before, opts);
    LegacyAfter(req.after, opts);
    if (bounded) {
      for (const auto& item : sources.legacy->RecommendKeywords(ctx, opts).items) {
        // An item equal to the keyword adds to the count the keyword already has from the events.
        if (!item.keyword.empty()) add(item.keyword, item.count);
      }
    }
  }

  std::vector<Word> list;
  for (auto& [lower, w] : words) {
    // The keyword is kept out of the list until the cut is done, so it cannot be dropped by it.
    if (lower != text) list.push_back(std::move(w));
  }
  auto order = [](const Word& a, const Word& b) {
    // Highest count first; equal counts are ordered by the word, so the same data gives the same
    // order each time.
    return a.count != b.count ? a.count > b.count : a.keyword < b.keyword;
  };
  std::sort(list.begin(), list.end(), order);
  if (static_cast<int>(list.size()) > req.limit) list.resize(req.limit);
  // Added after the cut, so the answer can hold one more than the limit. With limit 2, words
  // counted 5, 3 and 2 and a keyword counted 4, the result is 5, 4, 3. The second sort puts the
  // keyword in its place.
  list.push_back(std::move(words[text]));
  std::sort(list.begin(), list.end(), order);
  json out = json::array();
  for (const auto& w : list) out.push_back({{"keyword", w.keyword}, {"count", w.count}});
  return out;
}

// --- definitions ---

json LogDefinitions() {
  auto pair = [](const auto& d) { return json{{"name", d.name}, {"description", d.description}}; };
  json categories = json::array();
  // The categories are listed by hand, so a new one appears in the catalogue only once it is added
  // here.
  for (sysevent::Category c : {sysevent::CATEGORY_ACTIVITY, sysevent::CATEGORY_STORAGE, sysevent::CATEGORY_SETTINGS}) {
    json types = json::array();
    for (const auto& t : sysevent::GetCategoryTypes(c)) types.push_back(pair(t));
    json one = pair(sysevent::GetDefinition(c));
    one["types"] = std::move(types);
    categories.push_back(std::move(one));
  }
  json types = json::array();
  for (const auto& t : sysevent::GetAllTypeDefinition()) types.push_back(pair(t));
  json labels = json::array();
  for (const auto& [number, label] : sysevent::GetAllLabelDefinition()) {
    labels.push_back({{"name", label.name()}, {"description", label.description()}});
  }
  json definitions = json::array();
  for (const auto& d : sysevent::GetAllEventDefinitions()) {
    json panels = json::array();
    for (const auto& p : d.panels()) {
      panels.push_back({{"label", sysevent::GetDefinition(p.label()).name()}, {"description", p.description()}});
    }
    definitions.push_back({{"name", d.event_name},
                           {"generalName", GeneralName(d)},
                           {"category", sysevent::GetDefinition(d.category()).name},
                           {"type", sysevent::GetDefinition(d.type()).name},
                           {"severity", sysevent::SeverityToString(d.severity())},
                           {"title", d.title()},
                           {"description", d.description()},
                           {"panels", std::move(panels)}});
  }
  json general = json::array();
  for (const auto& g : sysevent::GetAllGeneralEventNames()) {
    general.push_back({{"name", g.name}, {"title", g.title}, {"messageNames", g.message_names}});
  }
  // The severity names are written out here; they have to stay the ones that ParseLogRequest
  // accepts for "severity".
  return {{"categories", std::move(categories)},
          {"types", std::move(types)},
          {"severities", {"low", "medium", "high", "very_high"}},
          {"labels", std::move(labels)},
          {"definitions", std::move(definitions)},
          {"generalEventNames", std::move(general)}};
}

}  // namespace sundrel::api::systemlogs
