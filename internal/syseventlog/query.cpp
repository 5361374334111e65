/*
 * Builds a filter over the stored system events and turns the matching rows, newest first, into
 * log entries. The With methods only record settings; the database is first read when Execute
 * runs, which pulls pages from a RecordStream and hands each row to ProcessRecord. Time, type,
 * name and severity are filtered in SQL, while keywords are matched afterwards against the
 * rendered description, so more rows may be read than are returned. A row that cannot be converted
 * is logged and left out, whereas a page that cannot be read ends the query with an error.
 */
#include "internal/syseventlog/query.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "internal/sysevent/definitions.h"
#include "internal/sysevent/tables.h"
#include "internal/syseventservice/service.h"
#include "proto/sysevent/panel.pb.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::syseventlog {

namespace pb = google::protobuf;
using syseventtable::SystemEventRecord;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The server keeps microseconds. Rounding a bound up keeps "created_at < t"
// and "created_at >= t" true to a finer t.
TimePoint CeilToMicros(TimePoint t) {
  // With a bound of 1.2 µs, rounded to 2 µs, a row at 1 µs still counts as before it and one at 2
  // µs as after it, just as with the exact bound. Rounding down to 1 µs would put the row at 1 µs
  // on the wrong side.
  return std::chrono::ceil<std::chrono::microseconds>(t);
}

// One page of rows, newest first.
std::vector<SystemEventRecord> QueryPage(vask::database::DB& db, const vask::ctx::Context& ctx,
                                         const LogQuery::Filter& f, const Cursor& cursor, bool cursor_has_id,
                                         int page_size, bool has_panels) {
  std::vector<vask::database::Value> args;
  // Stores the value and returns its placeholder. The size is read after the push because
  // PostgreSQL counts from $1; values reach the statement only through this helper, never as SQL
  // text.
  auto arg = [&args](vask::database::Value v) {
    args.push_back(std::move(v));
    return fmt::format("${}", args.size());
  };
  // The typed NULL keeps seven columns in the result, so reading by index below works for both
  // forms of the table.
  std::string sql = fmt::format(
      "SELECT id, created_at, event_type, event_name, severity, data, {} FROM system_events WHERE ",
      has_panels ? "panel_data" : "NULL::bytea AS panel_data");
  if (cursor_has_id) {
    const std::string t = arg(cursor.created_at);
    // Compares as a pair, so rows with the same time are split by id: after (t, 7) comes (t, 6),
    // while (t, 7) and (t, 8) are excluded. By time alone, a page ending among equal times would
    // lose the rest of them.
    sql += fmt::format("(created_at, id) < ({}::timestamptz, {}::bigint)", t, arg(cursor.id));
  } else {
    sql += fmt::format("created_at < {}::timestamptz", arg(CeilToMicros(cursor.created_at)));
  }
  if (f.after) sql += fmt::format(" AND created_at >= {}::timestamptz", arg(CeilToMicros(*f.after)));
  auto in_list = [&](std::string_view column, const auto& values) {
    // An empty list means no restriction; "IN ()" would not be valid SQL.
    if (values.empty()) return;
    sql += fmt::format(" AND {} IN (", column);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) sql += ", ";
      if constexpr (std::is_enum_v<std::decay_t<decltype(values[i])>>) {
        sql += arg(static_cast<std::int64_t>(values[i]));
      } else {
        sql += arg(values[i]);
      }
    }
    sql += ")";
  };
  in_list("event_type", f.event_types);
  in_list("event_name", f.event_names);
  in_list("severity", f.severities);
  // The order has to agree with the pair comparison above, otherwise the last row of a page would
  // not mark where the next one starts.
  sql += fmt::format(" ORDER BY created_at DESC, id DESC LIMIT {}", arg(page_size));

  std::vector<SystemEventRecord> rows;
  for (const vask::database::Row& row : db.Query(ctx, sql, args)) {
    SystemEventRecord r;
    r.id = row.Get<std::int64_t>(0);
    r.created_at = row.Get<TimePoint>(1);
    r.event_type = row.Get<std::int32_t>(2);
    r.event_name = row.Get<std::string>(3);
    r.severity = row.Get<std::int32_t>(4);
    // A NULL in data is treated as an empty message, while panel_data keeps the difference until
    // the row is converted.
    r.data = row.Get<std::optional<vask::database::Bytes>>(5).value_or(vask::database::Bytes{});
    r.panel_data = row.Get<std::optional<vask::database::Bytes>>(6);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Pages of rows read on the caller's thread, each only when the one before
// has been used up, so that a query holds at most one connection at a time
// and reads no page it does not need. Page sizes start at the limit and
// double up to LogQuery::kMaxPageSize.
class RecordStream {
 public:
  // Keeps references to the database and the filter, so both must outlive the stream.
  RecordStream(vask::database::DB& db, const LogQuery::Filter& filter, int page_size)
      : db_(db), filter_(filter), cursor_(filter.before), cursor_has_id_(filter.before_has_id),
        page_size_(page_size) {}

  // The next page; none once the stream has ended. Throws "failed to query
  // system events: ..." when a page cannot be read.
  std::optional<std::vector<SystemEventRecord>> Next() {
    if (ended_) return std::nullopt;
    try {
      // Until the event service's first start the table has no panel_data
      // column: the log that exists is answered without panels.
      if (!has_panels_) has_panels_ = syseventtable::HasPanelDataColumn(db_);
      std::vector<SystemEventRecord> rows =
          QueryPage(db_, vask::ctx::Background(), filter_, cursor_, cursor_has_id_, page_size_, *has_panels_);
      if (rows.empty()) {
        ended_ = true;
        return std::nullopt;
      }
      // A short page proves that nothing older is left, which saves a final query that would
      // return no rows.
      if (static_cast<int>(rows.size()) < page_size_) ended_ = true;
      // The last row is the oldest of its page. From here on the cursor has an id, even if the
      // query began with a plain time.
      cursor_ = {rows.back().created_at, rows.back().id};
      cursor_has_id_ = true;
      // Larger pages pay off when keywords reject many rows: a limit of 50 reads 50, then 100,
      // then 200, up to the maximum.
      page_size_ = std::min(page_size_ * 2, LogQuery::kMaxPageSize);
      return rows;
    } catch (const std::exception& e) {
      // Set before throwing, so a further call returns none instead of querying again.
      ended_ = true;
      throw Error("failed to query system events", e);
    }
  }

 private:
  vask::database::DB& db_;
  const LogQuery::Filter& filter_;
  Cursor cursor_;
  bool cursor_has_id_;
  int page_size_;
  std::optional<bool> has_panels_;  // asked once per query
  bool ended_ = false;
};

Error ContextError(const vask::ctx::Context& ctx) {
  // Meant for a context that is already done: without a stop request, the deadline is the
  // remaining cause.
  if (ctx.StopToken().stop_requested()) return Error(Kind::kCanceled, "context canceled");
  return Error(Kind::kTimeout, "context deadline exceeded");
}

const std::string& PanelType(const pb::Descriptor& type) {
  return type.options().GetExtension(sysevent::panel_data_type);
}

}  // namespace

LogQuery::LogQuery(std::shared_ptr<vask::database::DB> db, vask::logger::Logger logger)
    : db_(std::move(db)), logger_(std::move(logger)) {
  // Without a bound from the caller, the log is read back from the moment the query object was
  // made.
  filter_.before.created_at = std::chrono::system_clock::now();
}

LogQuery& LogQuery::WithContext(vask::ctx::Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}

LogQuery& LogQuery::WithLimit(int limit) {
  // A value out of range is ignored, and the earlier limit stays in force.
  if (limit >= 1 && limit <= kMaxLimit) limit_ = limit;
  return *this;
}

LogQuery& LogQuery::WithBeforeTime(TimePoint t) {
  // The epoch value counts as "not given" and leaves the bound as it was.
  if (t != TimePoint{}) {
    filter_.before = {t, 0};
    filter_.before_has_id = false;
  }
  return *this;
}

LogQuery& LogQuery::WithBeforeCursor(Cursor cursor) {
  filter_.before = cursor;
  filter_.before_has_id = true;
  return *this;
}

LogQuery& LogQuery::WithAfterTime(TimePoint t) {
  if (t != TimePoint{}) filter_.after = t;
  return *this;
}

LogQuery& LogQuery::WithEventTypes(const std::vector<std::string>& type_names) {
  // An empty list leaves an earlier choice in place; a non-empty one replaces it.
  if (type_names.empty()) return *this;
  filter_.event_types.clear();
  for (const auto& name : type_names) filter_.event_types.push_back(sysevent::GetTypeEnum(name));
  return *this;
}

LogQuery& LogQuery::WithSeverities(const std::vector<std::string>& severities) {
  if (severities.empty()) return *this;
  filter_.severities.clear();
  for (const auto& s : severities) filter_.severities.push_back(sysevent::SeverityStringToEnum(s));
  return *this;
}

LogQuery& LogQuery::WithGeneralEventNames(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // A general name stands for all of its messages, so "AdminAdded" adds AdminAddedV1 and
    // AdminAddedWithStorageV1. Any other name is taken as a message name. Names add up over
    // several calls.
    if (const auto* group = sysevent::GetGeneralEventNameByName(name)) {
      filter_.event_names.insert(filter_.event_names.end(), group->message_names.begin(),
                                 group->message_names.end());
    } else {
      filter_.event_names.push_back(name);
    }
  }
  return *this;
}

LogQuery& LogQuery::WithKeywords(const std::vector<std::string>& keywords) {
  keywords_.clear();
  // Lower-cased here once, since the search runs on the lower-cased description.
  for (const auto& k : keywords) keywords_.push_back(vask::strings::ToLowerUnicode(vask::strings::Trim(k)));
  return *this;
}

namespace {

// The entry of one row; none when it does not match the keywords. Throws
// when the row cannot be converted.
std::optional<LogEntry> ProcessRecord(const SystemEventRecord& row, const std::vector<std::string>& keywords) {
  const sysevent::EventDefinitionWithName* def = sysevent::GetEventDefinition(row.event_name);
  if (def == nullptr) throw vask::errors::NotFound(fmt::format("event definition '{}' not found", row.event_name));
  auto decode_error = [] {
    return Error(Kind::kInvalid, "unmarshal event data failed",
                 vask::errors::Invalid("proto: cannot parse invalid wire-format data"));
  };
  LogEntry entry;
  if (auto data = def->NewDataMessage()) {
    if (!data->ParseFromArray(row.data.data(), static_cast<int>(row.data.size()))) throw decode_error();
    entry.data = syseventtable::ProtoToMap(*data);
  }
  // Done before the panels are decoded, so rejected rows cost less. Each keyword must occur
  // somewhere in the text.
  if (!keywords.empty()) {
    const std::string text = vask::strings::ToLowerUnicode(RenderDescription(def->description(), entry.data));
    for (const auto& k : keywords) {
      if (text.find(k) == std::string::npos) return std::nullopt;
    }
  }
  if (std::shared_ptr<pb::Message> panel = def->NewPanelDataMessage()) {
    const vask::database::Bytes empty;
    const vask::database::Bytes& bytes = row.panel_data ? *row.panel_data : empty;
    if (!panel->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) throw decode_error();
    std::vector<const pb::FieldDescriptor*> fields;
    // Lists only fields that are set, so a row without panel bytes yields no panel entries.
    panel->GetReflection()->ListFields(*panel, &fields);
    for (const pb::FieldDescriptor* f : fields) {
      if (f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (!f->message_type()->options().HasExtension(sysevent::panel_data_type)) continue;
      // Shares ownership with the whole panel message it belongs to.
      std::shared_ptr<const pb::Message> value(panel, &panel->GetReflection()->GetMessage(*panel, f));
      entry.panel_data.emplace(f->name(), LogEntryPanelData{PanelType(*f->message_type()), std::move(value)});
    }
  }
  entry.id = syseventservice::GenerateEventUUID(row.id, row.created_at);
  entry.category = def->category();
  entry.type = def->type();
  entry.name = row.event_name;
  // Taken from the row, as stored with the event, while category and type come from the current
  // definition.
  entry.severity = sysevent::SeverityToString(static_cast<sysevent::Severity>(row.severity));
  entry.created_at = row.created_at;
  entry.row_id = row.id;
  return entry;
}

}  // namespace

std::vector<LogEntry> LogQuery::Execute() {
  std::vector<LogEntry> result;
  RecordStream stream(*db_, filter_, limit_);
  while (static_cast<int>(result.size()) < limit_) {
    auto page = stream.Next();
    if (!page) break;
    // Pages are read under a background context, so cancellation takes effect between pages and
    // not during a read.
    if (ctx_ && ctx_->Done()) throw ContextError(*ctx_);
    for (const SystemEventRecord& row : *page) {
      // Caught per row, so one unreadable record does not cost the caller the rest of the log.
      try {
        if (auto entry = ProcessRecord(row, keywords_)) result.push_back(std::move(*entry));
      } catch (const std::exception& e) {
        logger_.Warnf("Convert record {} to log entry failed: {}", row.id, e.what());
      }
      if (static_cast<int>(result.size()) >= limit_) break;
    }
  }
  return result;
}

std::string FieldValueText(const syseventtable::FieldValue& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, syseventtable::BytesValue>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, syseventtable::EnumValue>) {
          return fmt::format("{}", x.number);
        } else {
          // Data messages hold only texts, numbers and booleans.
          return {};
        }
      },
      value);
}

std::string RenderDescription(std::string_view description,
                              const std::map<std::string, syseventtable::FieldValue>& data) {
  // Without data, the placeholders stay visible in the text.
  if (description.empty() || data.empty()) return std::string(description);
  std::string out;
  out.reserve(description.size());
  std::size_t i = 0;
  while (i < description.size()) {
    const std::size_t open = description.find('{', i);
    if (open == std::string_view::npos) break;
    // The name runs to the next brace; another "{" first starts over there.
    const std::size_t close = description.find_first_of("{}", open + 1);
    if (close == std::string_view::npos) break;
    out.append(description.substr(i, open - i));
    // In "{a{b}" the part "{a" is copied as it is and the scan resumes at the second brace, so {b}
    // is still replaced.
    if (description[close] == '{') {
      out.append(description.substr(open, close - open));
      i = close;
      continue;
    }
    auto it = data.find(std::string(description.substr(open + 1, close - open - 1)));
    // An unknown name is kept with its braces.
    if (it == data.end()) {
      out.append(description.substr(open, close - open + 1));
    } else {
      out += FieldValueText(it->second);
    }
    i = close + 1;
  }
  // Copies what follows the last placeholder, including a brace that is never closed.
  out.append(description.substr(i));
  return out;
}

}  // namespace sundrel::syseventlog
