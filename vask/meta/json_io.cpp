/*
 * Keeps the JSON library behind non-template functions that the record templates reach through
 * plain function pointers. Encoding lets a fill function write a document through JsonOut slots;
 * decoding lets a decode function read one through JsonView. Both handles only point into a
 * document owned elsewhere, which must outlive them. Parser failures are rethrown as
 * errors::Invalid.
 */
#include "vask/meta/json_io.h"

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/jsonx/jsonx.h"
#include "vask/meta/meta.h"
#include "vask/strings/strings.h"

namespace vask::meta {

using ojson = nlohmann::ordered_json;

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "value";
}

JsonKind JsonView::Kind() const {
  switch (value_->type()) {
    case ojson::value_t::boolean: return JsonKind::kBool;
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float: return JsonKind::kNumber;
    case ojson::value_t::string: return JsonKind::kString;
    case ojson::value_t::array: return JsonKind::kArray;
    case ojson::value_t::object: return JsonKind::kObject;
    default: return JsonKind::kNull;
  }
}

bool JsonView::Bool() const { return value_->get<bool>(); }
const std::string& JsonView::String() const { return value_->get_ref<const std::string&>(); }
bool JsonView::IsInteger() const { return value_->is_number_integer(); }
bool JsonView::FitsInt64() const {
  // Handled apart because is_number_integer is true for unsigned values too: 9223372036854775808
  // is an integer but one past the int64 maximum. A value stored as signed always fits.
  if (value_->is_number_unsigned()) {
    return value_->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value_->is_number_integer();
}
bool JsonView::FitsUint64() const { return value_->is_number_unsigned(); }
std::int64_t JsonView::Int() const { return value_->get<std::int64_t>(); }
std::uint64_t JsonView::Uint() const { return value_->get<std::uint64_t>(); }
double JsonView::Double() const { return value_->get<double>(); }
std::string JsonView::NumberText() const { return value_->dump(); }
std::size_t JsonView::Size() const { return value_->size(); }
JsonView JsonView::At(std::size_t index) const { return JsonView((*value_)[index]); }

std::vector<std::pair<std::string_view, JsonView>> JsonView::Members() const {
  std::vector<std::pair<std::string_view, JsonView>> out;
  out.reserve(value_->size());
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    // The keys are views of the document's own strings, so the pairs must not outlive it or a
    // change to it.
    out.emplace_back(std::string_view(it.key()), JsonView(it.value()));
  }
  return out;
}

void JsonView::CopyTo(nlohmann::json& out) const { out = nlohmann::json(*value_); }
void JsonView::CopyTo(nlohmann::ordered_json& out) const { out = *value_; }

void JsonOut::Null() { *value_ = nullptr; }
void JsonOut::Bool(bool value) { *value_ = value; }
void JsonOut::Int(std::int64_t value) { *value_ = value; }
void JsonOut::Uint(std::uint64_t value) { *value_ = value; }
// Below 1e15 every whole double converts to int64 exactly, so 2.0 is stored as the integer 2,
// while 2.5 and 1e15 stay floating point.
void JsonOut::Double(double value) {
  if (std::isnan(value)) throw errors::Invalid("json: unsupported value: NaN");
  if (std::isinf(value)) throw errors::Invalid(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Whole numbers are written without a fraction ("1", not "1.0").
  if (std::trunc(value) == value && std::fabs(value) < 1e15) {
    *value_ = static_cast<std::int64_t>(value);
    return;
  }
  *value_ = value;
}
void JsonOut::String(std::string_view value) { *value_ = std::string(value); }
void JsonOut::Json(const nlohmann::json& value) { *value_ = ojson(value); }
void JsonOut::Json(const nlohmann::ordered_json& value) { *value_ = value; }
void JsonOut::EmptyArray() { *value_ = ojson::array(); }
// The pushed null is a placeholder for the caller to overwrite. An existing array grows; a value
// of another type is first replaced by an empty array.
JsonOut JsonOut::Append() {
  if (!value_->is_array()) *value_ = ojson::array();
  value_->push_back(nullptr);
  return JsonOut(value_->back());
}
void JsonOut::EmptyObject() { *value_ = ojson::object(); }
// A new key starts as null, and a key used twice yields the same slot, so the later write wins. A
// value that is not an object is discarded first.
JsonOut JsonOut::Member(std::string_view key) {
  if (!value_->is_object()) *value_ = ojson::object();
  return JsonOut((*value_)[std::string(key)]);
}

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string ParserMessage(const std::exception& e) {
  std::string_view msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    if (auto end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return std::string(msg);
}

bool OnlySpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

void ParseFirst(std::string_view text, nlohmann::ordered_json& out) {
  // Blank text is caught here so that it fails with "EOF" instead of the parser's own message.
  if (OnlySpace(text)) throw errors::Invalid("EOF");
  std::istringstream in{std::string(text)};
  try {
    in >> out;
  } catch (const nlohmann::json::exception& e) {
    throw errors::Invalid(ParserMessage(e));
  }
}

void ParseAll(std::string_view text, nlohmann::ordered_json& out) {
  if (OnlySpace(text)) throw errors::Invalid("EOF");
  try {
    // Unlike the stream read in ParseFirst, parse rejects trailing text: "1 2" fails here but
    // yields 1 there.
    out = ojson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw errors::Invalid(ParserMessage(e));
  }
}

std::string MarshalWith(FillFn fill, const void* object) {
  ojson doc;
  JsonOut out(doc);
  fill(object, out);
  return jsonx::Marshal(doc);
}

void ToOrderedJson(FillFn fill, const void* object, nlohmann::ordered_json& out) {
  // Drops what out held, since Member keeps an existing object and would mix old members with new
  // ones.
  out = nullptr;
  JsonOut slot(out);
  fill(object, slot);
}

void UnmarshalWith(std::string_view text, DecodeFn decode, void* object) {
  ojson doc;
  ParseFirst(text, doc);
  // doc is destroyed on return, so decode must copy whatever it keeps.
  decode(JsonView(doc), object);
}

void FromOrderedJson(const nlohmann::ordered_json& in, DecodeFn decode, void* object) {
  decode(JsonView(in), object);
}

bool JsonIsNull(const nlohmann::json& v) { return v.is_null(); }
bool JsonIsNull(const nlohmann::ordered_json& v) { return v.is_null(); }

Any MakeJsonAny(const JsonView& in) {
  // Converting first makes nlohmann::json the held type, so Any::Get finds the value under that
  // type and not as ordered_json.
  nlohmann::json j(in.Raw());
  return Any(std::move(j));
}

// DecodeMember fills in the record and key, so a text for an int64 field gives "json: cannot
// unmarshal string into field CreateReq.quota of type int64". At the top level both are empty and
// the shorter form is used.
void ThrowTypeMismatch(std::string_view what, const std::string& type, const DecodePath& at) {
  if (at.record.empty()) {
    throw errors::Invalid(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
  }
  throw errors::Invalid(
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, at.record, at.path, type));
}

bool EqualFold(std::string_view a, std::string_view b) { return vask::strings::EqualFoldAscii(a, b); }

}  // namespace vask::meta
