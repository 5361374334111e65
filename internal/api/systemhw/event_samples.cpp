// The catalog events as JSON under their declared field names: samples for
// every event, and events built from such JSON, both through reflection.
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/systemhw/systemhw.h"
#include "internal/eventcenter/center.h"
#include "internal/sysevent/definitions.h"
#include "internal/sysevent/tables.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::api::systemhw {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;
using vask::errors::Kind;
using vask::http::router::GroupContext;

namespace {

bool Has(const std::string& lower, std::string_view part) { return lower.find(part) != std::string::npos; }

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A text that reads like what the field holds.
std::string SampleText(const std::string& name) {
  // The first matching test wins, so the order below decides the sample: "diskSize" gives "1 TB"
  // because size is tested before disk, and "hardDrive" gives "Drive 1" because it is tested
  // before the plain drive test. A new test belongs above the broader ones it overlaps.
  const std::string lower = vask::strings::ToLowerAscii(name);
  // "Id" is looked for in the original spelling, so "userId" counts as an identifier while a word
  // that merely ends in "id", such as "paid", does not. "_id" is matched in any case.
  if (lower == "id" || EndsWith(name, "Id") || EndsWith(lower, "_id") || lower == "uuid") {
    return "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  }
  if (Has(lower, "email") || Has(lower, "mail")) return "ada@example.com";
  // A bare "ip" inside a word is not enough: "description" contains it but fails the inner test,
  // matches nothing further down and ends as "Sample description".
  if (Has(lower, "ip") && (lower == "ip" || EndsWith(lower, "ip") || Has(lower, "ipaddress"))) return "192.168.1.20";
  if (Has(lower, "accessedfrom") || Has(lower, "address") || Has(lower, "host")) return "192.168.1.20";
  if (Has(lower, "path") || Has(lower, "folder") || Has(lower, "file")) return "/Documents/report.pdf";
  if (Has(lower, "pool")) return "Storage Pool 1";
  if (Has(lower, "size") || Has(lower, "quota") || Has(lower, "capacity")) return "1 TB";
  if (Has(lower, "time") || Has(lower, "date")) return "2024-05-06 07:08:09";
  if (Has(lower, "count") || Has(lower, "number") || lower == "index") return "2";
  if (Has(lower, "slot") || Has(lower, "disk") || Has(lower, "harddrive")) return "Drive 1";
  if (Has(lower, "group")) return "Engineering";
  if (Has(lower, "drive")) return "Team Drive";
  if (Has(lower, "task") || Has(lower, "backup")) return "Nightly Backup";
  if (Has(lower, "snapshot") || Has(lower, "version")) return "2024-05-06 07:08";
  if (Has(lower, "lun")) return "LUN-1";
  if (Has(lower, "tenant")) return "Contoso";
  if (Has(lower, "server") || Has(lower, "domain")) return "ad.example.com";
  if (Has(lower, "mode")) return "Cooling Mode";
  if (Has(lower, "role") || Has(lower, "permission")) return "Editor";
  if (Has(lower, "reason") || Has(lower, "error") || Has(lower, "message")) return "Sample reason";
  if (Has(lower, "user") || Has(lower, "admin") || Has(lower, "owner") || Has(lower, "performedby") ||
      Has(lower, "member") || Has(lower, "name")) {
    return "Ada Lovelace";
  }
  if (Has(lower, "type")) return "Sample type";
  return "Sample " + name;
}

// Yields 50, 2 or 1, values that fit every protobuf integer type and differ from the default of
// zero, so a sampled number can be told from an unset one.
std::int64_t SampleNumber(const std::string& name) {
  const std::string lower = vask::strings::ToLowerAscii(name);
  if (Has(lower, "percent") || Has(lower, "progress")) return 50;
  if (Has(lower, "count") || Has(lower, "number")) return 2;
  return 1;
}

// Compares descriptor pointers, which works because a generated enum has a single descriptor. The
// null test comes first since enum_type() is null for a field that is not an enum.
bool IsRootType(const FieldDescriptor& f) {
  return f.enum_type() != nullptr && f.enum_type() == sysevent::PanelDataDriveFile::RootType_descriptor();
}

// Declared ahead because SampleMessage and SampleValue call each other, one level of nesting per
// round.
json SampleValue(const FieldDescriptor& f, int depth);

json SampleMessage(const Descriptor& type, int depth) {
  json out = json::object();
  // Ends the recursion for message types that contain themselves: depths 0 to 8 are filled, a
  // message at depth 9 becomes {}. Fill accepts depths up to 16, so a sample does not hit its
  // nesting limit.
  if (depth > 8) return out;
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& f = *type.field(i);
    json v = SampleValue(f, depth);
    // SampleValue ignores repetition, so a repeated field is wrapped here as a list of one
    // element, the shape Fill expects for it.
    out[f.name()] = f.is_repeated() ? json::array({std::move(v)}) : std::move(v);
  }
  return out;
}

json SampleValue(const FieldDescriptor& f, int depth) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      // Protobuf reports bytes fields under this type too, so they also get plain text; SetOne
      // stores text in them unchanged, without any base64 step.
      return SampleText(f.name());
    case FieldDescriptor::CPPTYPE_BOOL:
      return true;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      return SampleNumber(f.name());
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT:
      return 1.5;
    case FieldDescriptor::CPPTYPE_ENUM:
      // This enum has its own JSON form, produced as text by RootTypeToJson and parsed here so
      // that it is embedded as a value and not as a quoted string. ReadEnum takes the same form
      // back.
      if (IsRootType(f)) return json::parse(sysevent::RootTypeToJson(sysevent::PanelDataDriveFile::ROOT_TYPE_DATA));
      // Prefers the second declared value, as the first one in a proto3 enum is the zero default
      // and would look like an unset field. With a single value that one is used. The index counts
      // declarations, not enum numbers.
      return f.enum_type()->value(f.enum_type()->value_count() > 1 ? 1 : 0)->name();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return SampleMessage(*f.message_type(), depth + 1);
  }
  return nullptr;
}

// Being noreturn, it lets callers go on after a failed check without a return of their own. The
// path leads the message, as in "body.name: ...", and the kInvalid error ends as a 400 in
// PostSystemEvents.
[[noreturn]] void Refuse(const std::string& path, std::string_view what) {
  throw vask::errors::Error(Kind::kInvalid, path + ": " + std::string(what));
}

// Reads an integer without silent wrapping or truncation. A number written as 2.0 is refused as
// well, since the JSON library stores it as floating point.
template <class Int>
Int ReadInt(const json& v, const std::string& path) {
  if (!v.is_number_integer()) Refuse(path, "expected a whole number");
  if constexpr (std::is_signed_v<Int>) {
    // Must come before the signed read below: 18446744073709551615 would turn into -1 there and
    // pass the range test. For a 32-bit field, 3000000000 is stopped here because it exceeds
    // 2147483647.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      Refuse(path, "number out of range");
    }
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) Refuse(path, "number out of range");
    return static_cast<Int>(n);
  } else {
    // The parser stores non-negative integers as unsigned, so in parsed JSON a whole number that
    // fails this test is negative.
    if (!v.is_number_unsigned()) Refuse(path, "number out of range");
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<Int>::max()) Refuse(path, "number out of range");
    return static_cast<Int>(n);
  }
}

// Accepts a declared value name or a declared number; the root type goes solely through its own
// converter. Failures there are rethrown through Refuse so that they carry the field's path and
// the kInvalid kind.
int ReadEnum(const FieldDescriptor& f, const json& v, const std::string& path) {
  if (IsRootType(f)) {
    try {
      // dump() turns the value back into JSON text, quotes included, which is the counterpart of
      // the text parsed in SampleValue.
      return sysevent::RootTypeFromJson(v.dump());
    } catch (const std::exception& e) {
      Refuse(path, e.what());
    }
  }
  if (v.is_string()) {
    const auto* value = f.enum_type()->FindValueByName(v.get<std::string>());
    if (value == nullptr) Refuse(path, "no value " + v.get<std::string>() + " of " + f.enum_type()->name());
    return value->number();
  }
  const int n = ReadInt<std::int32_t>(v, path);
  // An open proto3 enum would store an undeclared number without complaint, so the check has to be
  // made here.
  if (f.enum_type()->FindValueByNumber(n) == nullptr) Refuse(path, "no value " + std::to_string(n) + " of " + f.enum_type()->name());
  return n;
}

// Declared ahead because SetOne calls it for nested messages while it calls SetOne for every
// value.
void Fill(Message& m, const json& obj, const std::string& path, int depth);

// Stores one value: appended when the field is repeated, assigned otherwise. Reflection treats a
// call of the wrong type or repetition as a fatal usage error, so the switch and the flag must
// agree with the descriptor. For repeated fields v is one element and path already holds its
// index.
void SetOne(Message& m, const FieldDescriptor& f, const json& v, const std::string& path, int depth) {
  const Reflection& r = *m.GetReflection();
  const bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) Refuse(path, "expected a text");
      std::string s = v.get<std::string>();
      rep ? r.AddString(&m, &f, std::move(s)) : r.SetString(&m, &f, std::move(s));
      return;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) Refuse(path, "expected true or false");
      rep ? r.AddBool(&m, &f, v.get<bool>()) : r.SetBool(&m, &f, v.get<bool>());
      return;
    case FieldDescriptor::CPPTYPE_INT32: {
      const auto n = ReadInt<std::int32_t>(v, path);
      rep ? r.AddInt32(&m, &f, n) : r.SetInt32(&m, &f, n);
      return;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const auto n = ReadInt<std::int64_t>(v, path);
      rep ? r.AddInt64(&m, &f, n) : r.SetInt64(&m, &f, n);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto n = ReadInt<std::uint32_t>(v, path);
      rep ? r.AddUInt32(&m, &f, n) : r.SetUInt32(&m, &f, n);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const auto n = ReadInt<std::uint64_t>(v, path);
      rep ? r.AddUInt64(&m, &f, n) : r.SetUInt64(&m, &f, n);
      return;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (!v.is_number()) Refuse(path, "expected a number");
      const double d = v.get<double>();
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r.AddDouble(&m, &f, d) : r.SetDouble(&m, &f, d);
      } else {
        rep ? r.AddFloat(&m, &f, static_cast<float>(d)) : r.SetFloat(&m, &f, static_cast<float>(d));
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int n = ReadEnum(f, v, path);
      rep ? r.AddEnumValue(&m, &f, n) : r.SetEnumValue(&m, &f, n);
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.is_object()) Refuse(path, "expected an object");
      // The child belongs to m and must not be freed here. Obtaining it already marks a singular
      // field as present, so an empty object {} yields a set but empty message.
      Message* child = rep ? r.AddMessage(&m, &f) : r.MutableMessage(&m, &f);
      Fill(*child, v, path, depth + 1);
      return;
    }
  }
}

// Copies a JSON object into the message, with keys matched against the field names as declared. It
// may throw halfway, leaving m partly filled, so a caller has to drop the message on failure, as
// EventFromJSON does by unwinding.
void Fill(Message& m, const json& obj, const std::string& path, int depth) {
  // Bounds the recursion, since the nesting comes from a request body and a self-containing type
  // would follow it to any depth.
  if (depth > 16) Refuse(path, "nested too deeply");
  const Descriptor& type = *m.GetDescriptor();
  for (const auto& [key, value] : obj.items()) {
    const FieldDescriptor* f = type.FindFieldByName(key);
    const std::string at = path + "." + key;
    if (f == nullptr) Refuse(at, "no such field of " + type.name());
    // Null leaves the field unset. The name check above runs first, so an unknown key is refused
    // even with null. A null inside a list is not skipped: it reaches SetOne, which refuses it for
    // a text field, for example.
    if (value.is_null()) continue;
    // Reflection reports a map field as repeated too, so this test has to precede the list branch.
    if (f->is_map()) Refuse(at, "map fields are not read");
    if (f->is_repeated()) {
      if (!value.is_array()) Refuse(at, "expected a list");
      for (std::size_t i = 0; i < value.size(); ++i) SetOne(m, *f, value[i], at + "[" + std::to_string(i) + "]", depth);
    } else {
      SetOne(m, *f, value, at, depth);
    }
  }
}

}  // namespace

json SampleEventJSON(const std::string& message_name) {
  const auto* def = sysevent::GetEventDefinition(message_name);
  if (def == nullptr) throw vask::errors::Error(Kind::kNotFound, "unknown system event: " + message_name);
  return SampleMessage(*def->message_type, 0);
}

// Gives the caller a new message it owns. Null stands for an event without content and returns the
// message with its defaults; an unknown name is kInvalid here, where SampleEventJSON answers
// kNotFound.
std::unique_ptr<Message> EventFromJSON(const std::string& message_name, const json& event) {
  const auto* def = sysevent::GetEventDefinition(message_name);
  if (def == nullptr) throw vask::errors::Error(Kind::kInvalid, "unknown system event: " + message_name);
  auto message = def->NewMessage();
  if (event.is_null()) return message;
  if (!event.is_object()) Refuse(message_name, "the event must be an object");
  Fill(*message, event, message_name, 0);
  return message;
}

void SystemHardwareAPI::GetAllFakeSystemEvents(GroupContext& c) const {
  json list = json::array();
  for (const auto& def : sysevent::GetAllEventDefinitions()) {
    list.push_back({{"name", def.event_name}, {"event", SampleMessage(*def.message_type, 0)}});
  }
  c.JSON(200, list);
}

void SystemHardwareAPI::PostSystemEvents(GroupContext& c) const {
  if (!deps_.events) return Fail(c, 503, "system event service not available", nullptr);
  // With exceptions turned off, malformed text comes back as a discarded value, so it shares the
  // 400 below with bare numbers, texts and null.
  const auto body = json::parse(c.Req().body, nullptr, false);
  if (body.is_discarded() || (!body.is_object() && !body.is_array())) {
    return Fail(c, 400, "invalid request body: expected {\"name\", \"event\"} or a list of them", nullptr);
  }
  // A single object becomes a list of one, so both body forms take the same path. An empty list
  // passes and answers {"reported": 0}.
  const json items = body.is_array() ? body : json::array({body});
  // Every event is read before the first is reported: a bad one reports none.
  std::vector<std::unique_ptr<Message>> events;
  try {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json& item = items[i];
      // Names the item in error messages: the second entry of a list without a name gives
      // "[1].name: ...", a single object "body.name: ...".
      const std::string at = body.is_array() ? "[" + std::to_string(i) + "]" : std::string("body");
      if (!item.is_object()) Refuse(at, "expected {\"name\", \"event\"}");
      for (const auto& [key, value] : item.items()) {
        // Without this check a misspelled "event" key would go unnoticed and an event with default
        // fields would be reported.
        if (key != "name" && key != "event") Refuse(at + "." + key, "no such key (name, event)");
      }
      auto name = item.find("name");
      if (name == item.end() || !name->is_string() || name->get<std::string>().empty()) {
        Refuse(at + ".name", "the event's message name is required");
      }
      auto event = item.find("event");
      events.push_back(EventFromJSON(name->get<std::string>(), event == item.end() ? json() : *event));
    }
  } catch (const vask::errors::Error& e) {
    return Fail(c, 400, e.what(), nullptr);
  }
  const std::size_t n = events.size();
  // Ownership moves to the event service, leaving null pointers in the list.
  for (auto& e : events) deps_.events->Report(std::move(e));
  c.JSON(200, json{{"reported", n}});
}

}  // namespace sundrel::api::systemhw
