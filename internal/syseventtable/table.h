#pragma once

// The table of new system events, `system_events`: its row, the start-up step
// that gives it the `panel_data` column and re-encodes the rows written
// before that column existed, and the field map of an event's data message.
//
//   auto lookup = [](std::string_view name) -> const google::protobuf::Message* {
//     const auto* def = sundrel::sysevent::GetEventDefinition(name);
//     return def ? def->message_prototype : nullptr;
//   };
//   sundrel::syseventtable::MigratePanelDataColumn(*db, logger, lookup);
//
// Errors are vask::errors::Error wrapping the database error under the phrase
// of the step that failed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace sundrel::syseventtable {

inline constexpr std::string_view kTableName = "system_events";

// One row of `system_events`.
struct SystemEventRecord {
  std::int64_t id = 0;  // assigned by the database, increasing
  vask::database::TimePoint created_at{};
  std::int32_t event_type = 0;  // sundrel.sysevent.Type of the definition
  std::string event_name;       // short message name, e.g. "SMBConnectivityEnabledV1"
  std::int32_t severity = 0;    // sundrel.sysevent.Severity of the definition
  vask::database::Bytes data;   // encoding of the event's Data message
  std::optional<vask::database::Bytes> panel_data;  // encoding of its PanelData message

  static constexpr std::string_view TableName() { return kTableName; }
};

// The prototype of the whole event message of a short name, or null when no
// event of that name is defined. The system event catalog answers it.
using EventMessageLookup = std::function<const google::protobuf::Message*(std::string_view event_name)>;

// Decodes bytes holding a whole event message. Throws kind not found
// "event definition '<name>' not found", or kind invalid
// "failed to unmarshal event <name>: ..." when the bytes do not decode.
std::unique_ptr<google::protobuf::Message> ParseEventProtoBytes(const EventMessageLookup& lookup,
                                                                std::string_view event_name,
                                                                const vask::database::Bytes& bytes);

// Gives `system_events` of the connected database its `panel_data` column.
// Rows written before the column held the whole event message in `data`;
// they are rewritten to the Data message in `data` and the PanelData message
// in `panel_data`. The column and the conversion are committed together, so
// after a failure the table is as it was and the next call starts over; once
// the column exists, a call only looks it up. Rows that do not decode keep
// their bytes (logged as warnings). Throws on a database failure:
// "check panel_data column existence failed: ...", "add panel_data column
// failed: ...", "query system events failed: ..." or "update system events
// failed: ...".
void MigratePanelDataColumn(vask::database::DB& db, const vask::logger::Logger& logger,
                            const EventMessageLookup& lookup);

// Whether `system_events` of the connected database has its `panel_data`
// column yet (the event service adds it at its first start). Throws on a
// database failure.
bool HasPanelDataColumn(vask::database::DB& db);

// Values of fields that are neither numbers, texts nor booleans.
struct BytesValue {
  std::string value;
  bool operator==(const BytesValue&) const = default;
};
struct EnumValue {
  int number = 0;
  bool operator==(const EnumValue&) const = default;
};
// A message, list or map field, read through a copy of the message holding it.
struct CompositeValue {
  std::shared_ptr<const google::protobuf::Message> owner;
  const google::protobuf::FieldDescriptor* field = nullptr;
  bool operator==(const CompositeValue& o) const { return owner == o.owner && field == o.field; }
};

using FieldValue = std::variant<bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t, float, double,
                                std::string, BytesValue, EnumValue, CompositeValue>;

// Every field the message's type declares, set or not, under its schema
// name, with its current value (the zero value when unset).
std::map<std::string, FieldValue> ProtoToMap(const google::protobuf::Message& message);

}  // namespace sundrel::syseventtable
