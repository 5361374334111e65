#pragma once

// The read side of `system_events`: one query per request of the system log
// view, filtering and paging the stored events newest first, matching
// keywords against each event's rendered description, and handing back
// entries ready to show.
//
//   auto entries = sundrel::syseventlog::LogQuery(db, logger)
//                      .WithContext(request_ctx)
//                      .WithLimit(50)
//                      .WithSeverities({"high", "very_high"})
//                      .WithKeywords({"pool 1"})
//                      .Execute();
//   // next page: .WithBeforeCursor(entries.back().PageCursor())
//
// Rows come in the order (created_at, id) descending, and each page starts
// strictly below the pair of the last row of the page before, so rows that
// share a creation time are never lost between pages. A row that cannot be
// turned into an entry (its event is no longer defined, its bytes do not
// decode) is skipped with a warning and does not count towards the limit.
// Execute throws vask::errors::Error: "failed to query system events: ..."
// when a page cannot be read, kind canceled or timeout when the caller's
// context ended (checked once per page).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/syseventtable/table.h"
#include "proto/sysevent/sysevent.pb.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::syseventlog {

using TimePoint = std::chrono::system_clock::time_point;

// Where a page ends: the creation time and row id of its last row. The next
// page holds the rows strictly below this pair.
struct Cursor {
  TimePoint created_at{};
  std::int64_t id = 0;
  bool operator==(const Cursor&) const = default;
};

// One panel of an entry: the panel type ("user", "drive", ...) and the
// panel reference message itself.
struct LogEntryPanelData {
  std::string type;
  std::shared_ptr<const google::protobuf::Message> data;
};

struct LogEntry {
  std::string id;  // public id of the event (GenerateEventUUID of row id and time)
  sysevent::Category category = sysevent::CATEGORY_UNSPECIFIED;
  sysevent::Type type = sysevent::TYPE_UNSPECIFIED;  // of the definition, not the stored column
  std::string name;                                  // the stored event_name
  std::string severity;                              // "low" ... "very_high", "unknown"
  std::map<std::string, syseventtable::FieldValue> data;
  std::map<std::string, LogEntryPanelData> panel_data;
  TimePoint created_at{};
  std::int64_t row_id = 0;

  // The cursor of the page that ends with this entry.
  Cursor PageCursor() const { return {created_at, row_id}; }
};

class LogQuery {
 public:
  static constexpr int kDefaultLimit = 100;
  static constexpr int kMaxLimit = 1000;
  static constexpr int kMaxPageSize = 2000;

  // Rows created before now, at most kDefaultLimit entries, no filters.
  LogQuery(std::shared_ptr<vask::database::DB> db, vask::logger::Logger logger);

  LogQuery& WithContext(vask::ctx::Context ctx);
  // From 1 to kMaxLimit; any other count leaves the limit as it is.
  LogQuery& WithLimit(int limit);
  // Exclusive upper bound of the creation time; the zero time changes nothing.
  LogQuery& WithBeforeTime(TimePoint t);
  // Rows strictly below the cursor's (created_at, id): the page after the one
  // that ended there.
  LogQuery& WithBeforeCursor(Cursor cursor);
  // Inclusive lower bound of the creation time; the zero time changes nothing.
  LogQuery& WithAfterTime(TimePoint t);
  // Type names (GetTypeEnum: a name outside the table stands for 0). An
  // empty list changes nothing.
  LogQuery& WithEventTypes(const std::vector<std::string>& type_names);
  // Severity names, case-sensitive ("low" ... "very_high"; any other name
  // stands for 0). An empty list changes nothing.
  LogQuery& WithSeverities(const std::vector<std::string>& severities);
  // A general event name adds every message name of its group, any other
  // name adds itself; names added earlier stay.
  LogQuery& WithGeneralEventNames(const std::vector<std::string>& names);
  // Replaces the keywords; each is trimmed and lower-cased. An entry matches
  // when its rendered description, lower-cased, holds every keyword.
  LogQuery& WithKeywords(const std::vector<std::string>& keywords);

  // Newest first, at most the limit; may be called once.
  std::vector<LogEntry> Execute();

  // The rows a query reads, in the database's terms.
  struct Filter {
    Cursor before;
    bool before_has_id = false;  // false: only the time bounds
    std::optional<TimePoint> after;
    std::vector<sysevent::Type> event_types;
    std::vector<std::string> event_names;
    std::vector<sysevent::Severity> severities;
  };

 private:
  std::shared_ptr<vask::database::DB> db_;
  vask::logger::Logger logger_;
  Filter filter_;
  std::vector<std::string> keywords_;
  int limit_ = kDefaultLimit;
  std::optional<vask::ctx::Context> ctx_;
};

// The description with every "{field}" placeholder of `data` replaced by the
// field's value in its plain text form. The template is read once from left
// to right, so text that a value brings in (a user named "{user}") is shown
// as it stands and never filled again. Placeholders that name no field stay.
std::string RenderDescription(std::string_view description,
                              const std::map<std::string, syseventtable::FieldValue>& data);

// A field value as the description shows it: texts as they are, numbers in
// decimal (shortest round-trip form for floating point), "true"/"false".
std::string FieldValueText(const syseventtable::FieldValue& value);

}  // namespace sundrel::syseventlog
