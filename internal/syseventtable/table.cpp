/*
 * Moves system_events from one encoded event per row to separate data and panel_data columns, and
 * turns protobuf messages into maps of field values. The migration runs when the panel_data column
 * is missing: inside one transaction it adds the column, then reads the rows in id order, parses
 * them through a caller-supplied lookup of event prototypes and writes the split parts back in
 * bulk. A row that can't be parsed is logged and left as it is, whereas a failing statement throws
 * and ends the migration. The map conversion is independent of all this and touches no database.
 */
#include "internal/syseventtable/table.h"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::syseventtable {
namespace {

namespace pb = google::protobuf;
using vask::database::Bytes;
using vask::database::Executor;
using vask::database::Value;

// Limits both the rows read at once and the size of the UPDATE: at three parameters a row, a full
// batch binds 300.
constexpr int kBatchSize = 100;

std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The encoding of a nested message field, or none when it cannot be encoded.
std::optional<Bytes> EncodeNested(const pb::Message& outer, const pb::FieldDescriptor& field) {
  // The caller passes a singular message field. Failure is reported as an empty optional, so that
  // it stays distinct from a message that encodes to zero bytes, which is a valid result.
  std::string out;
  if (!outer.GetReflection()->GetMessage(outer, &field).SerializeToString(&out)) return std::nullopt;
  return ToBytes(out);
}

// The values for one row of the UPDATE. Without panel_data the column is set to NULL, which is
// different from an empty encoding.
struct Converted {
  std::int64_t id = 0;
  Bytes data;
  std::optional<Bytes> panel_data;
};

// The new form of one old row, or none when the row is left as it is.
std::optional<Converted> ConvertRow(const vask::logger::Logger& logger, const EventMessageLookup& lookup,
                                    std::int64_t id, const std::string& event_name, const Bytes& old_data) {
  std::unique_ptr<pb::Message> event;
  try {
    // An unknown event name or unreadable bytes throw here. Catching it per row keeps one bad row
    // from aborting the whole migration.
    event = ParseEventProtoBytes(lookup, event_name, old_data);
  } catch (const std::exception& e) {
    logger.Warnf("parse event proto bytes for record {} failed: {}", id, e.what());
    return std::nullopt;
  }
  const pb::Reflection* reflection = event->GetReflection();
  if (reflection == nullptr) {
    logger.Warnf("event proto reflect is nil for record {}", id);
    return std::nullopt;
  }
  // An event reported without a Data message still leaves data: the empty
  // Data message, never the old encoding of the whole event.
  Converted row{id, Bytes{}, std::nullopt};
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(*event, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    // ListFields yields just the fields that are set. Of those, singular messages are of interest,
    // and the tests by name below pick out data and panel_data; others, such as mail data, are not
    // carried over.
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) continue;
    if (field->name() == "data") {
      if (auto encoded = EncodeNested(*event, *field)) {
        row.data = std::move(*encoded);
      } else {
        logger.Warnf("marshal data message failed for record {}: {}", id, "encoding failed");
        row.data = old_data;
      }
    } else if (field->name() == "panel_data") {
      if (auto encoded = EncodeNested(*event, *field)) {
        row.panel_data = std::move(*encoded);
      } else {
        // The row is still converted, with panel_data left NULL.
        logger.Warnf("marshal panel data message failed for record {}: {}", id, "encoding failed");
      }
    }
  }
  return row;
}

// Converts the old rows in batches of 100 in id order.
void ConvertOldRows(Executor& tx, const vask::logger::Logger& logger, const EventMessageLookup& lookup) {
  // Pages by the last id seen instead of an offset, so a batch starts right after the previous one
  // whatever was skipped or updated in between. Starting from 0 presumes positive ids.
  std::int64_t last_id = 0;
  for (;;) {
    vask::database::Result batch;
    try {
      batch = tx.Query("SELECT id, event_name, data, panel_data FROM system_events WHERE id > $1 ORDER BY id LIMIT $2",
                       {last_id, kBatchSize});
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "query system events failed");
    }
    if (batch.Empty()) return;

    std::string values;
    std::vector<Value> args;
    for (const vask::database::Row& r : batch) {
      const auto id = r.Get<std::int64_t>("id");
      // Set before the row can be skipped. If it followed the checks below, a batch of skipped
      // rows would leave last_id unchanged and the same batch would be read forever.
      last_id = id;
      // A row that already has panel data is in the new form, so its data must not be parsed as a
      // whole event.
      if (!r.IsNull("panel_data")) continue;
      // A NULL data is treated as empty bytes, which parse as an event with nothing set.
      auto converted = ConvertRow(logger, lookup, id, r.Get<std::string>("event_name"),
                                  r.Get<std::optional<Bytes>>("data").value_or(Bytes{}));
      if (!converted) continue;
      if (!values.empty()) values += ",";
      // Numbers the placeholders from the arguments bound so far: the first row gets $1 to $3, and
      // the second, with 3 arguments present, $4 to $6. The casts are needed because parameters in
      // a VALUES list take no type from the columns they end up in.
      values += fmt::format("(${}::bigint, ${}::bytea, ${}::bytea)", args.size() + 1, args.size() + 2, args.size() + 3);
      args.emplace_back(converted->id);
      args.emplace_back(std::move(converted->data));
      args.emplace_back(converted->panel_data);
    }

    // Logs the last id and the number of rows read, which can be higher than the number converted.
    logger.Infof("Updating system events {}:{}", last_id, batch.Size());
    // Goes on to the next batch and does not return, since later rows may still need converting.
    // It also avoids an UPDATE with an empty VALUES list, which is not valid SQL.
    if (args.empty()) continue;
    try {
      tx.Exec("UPDATE system_events AS e SET data = e2.data, panel_data = e2.panel_data FROM (VALUES " + values +
                  ") AS e2(id, data, panel_data) WHERE e.id = e2.id",
              args);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "update system events failed");
    }
  }
}

}  // namespace

// Throws kNotFound when the name has no prototype and kInvalid when the bytes do not parse, so
// callers can tell the two apart. The returned message belongs to the caller.
std::unique_ptr<google::protobuf::Message> ParseEventProtoBytes(const EventMessageLookup& lookup,
                                                                std::string_view event_name, const Bytes& bytes) {
  // An empty lookup function is treated like an unknown name, because calling it would throw
  // std::bad_function_call.
  const pb::Message* prototype = lookup ? lookup(event_name) : nullptr;
  if (prototype == nullptr) {
    throw vask::errors::Newf(vask::errors::Kind::kNotFound, "event definition '{}' not found", event_name);
  }
  // New() creates an empty message of the prototype's concrete type, which lets this code parse
  // events whose types it does not know at compile time.
  std::unique_ptr<pb::Message> event(prototype->New());
  if (!event->ParseFromString(ToString(bytes))) {
    throw vask::errors::Newf(vask::errors::Kind::kInvalid, "failed to unmarshal event {}: {}", event_name,
                             "bytes do not hold a " + prototype->GetDescriptor()->full_name());
  }
  return event;
}

bool HasPanelDataColumn(vask::database::DB& db) {
  return db.MustQueryRow(
               "SELECT count(*) FROM information_schema.columns WHERE table_catalog = current_database() "
               "AND table_name = 'system_events' AND column_name = 'panel_data'")
             .Get<std::int64_t>(0) > 0;
}

// Can be called on each start: once the column exists it returns without touching a row.
void MigratePanelDataColumn(vask::database::DB& db, const vask::logger::Logger& logger,
                            const EventMessageLookup& lookup) {
  bool present = false;
  try {
    present = HasPanelDataColumn(db);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "check panel_data column existence failed");
  }
  if (present) return;

  logger.Info("Migrate system_events table to add panel_data column");
  // The new column marks the table as converted, so it must not become
  // visible before every old row is: both commit together, and a failure
  // leaves the table as it was for the next start to convert.
  db.Transaction([&](Executor& tx) {
    try {
      // IF NOT EXISTS tolerates a column that has appeared since the check above.
      tx.Exec("ALTER TABLE system_events ADD COLUMN IF NOT EXISTS panel_data bytea");
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "add panel_data column failed");
    }
    ConvertOldRows(tx, logger, lookup);
  });
}

// Walks the descriptor and not just the set fields, so the map has an entry for each declared
// field; one that is not set appears with its default value.
std::map<std::string, FieldValue> ProtoToMap(const google::protobuf::Message& message) {
  std::map<std::string, FieldValue> out;
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  // Shared by the composite entries of the map, and made when the first such field is met, so a
  // message of plain scalars is not copied.
  std::shared_ptr<const pb::Message> copy;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->is_repeated() || f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!copy) {
        std::shared_ptr<pb::Message> owned(message.New());
        owned->CopyFrom(message);
        copy = std::move(owned);
      }
      // Keeps the copy and the field descriptor instead of a converted value. The entry shares
      // ownership of the copy, so it stays readable after the caller's message is gone.
      out.emplace(f->name(), CompositeValue{copy, f});
      continue;
    }
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_BOOL: out.emplace(f->name(), r->GetBool(message, f)); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: out.emplace(f->name(), r->GetInt32(message, f)); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: out.emplace(f->name(), r->GetInt64(message, f)); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: out.emplace(f->name(), r->GetUInt32(message, f)); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: out.emplace(f->name(), r->GetUInt64(message, f)); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: out.emplace(f->name(), r->GetFloat(message, f)); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: out.emplace(f->name(), r->GetDouble(message, f)); break;
      // Reads the number and not the enum descriptor, so a value unknown to this build is kept as
      // it is. The wrapper keeps it apart from a plain int32.
      case pb::FieldDescriptor::CPPTYPE_ENUM: out.emplace(f->name(), EnumValue{r->GetEnumValue(message, f)}); break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        // Protobuf uses the same C++ type for string and bytes fields, so the declared type has to
        // decide. Bytes are wrapped so that they are not taken for text.
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          out.emplace(f->name(), BytesValue{r->GetString(message, f)});
        } else {
          out.emplace(f->name(), r->GetString(message, f));
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;  // handled above
    }
  }
  return out;
}

}  // namespace sundrel::syseventtable
