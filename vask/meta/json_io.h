#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vask::meta {

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// The JSON word for a kind as decoding errors name it ("string", "object"…).
std::string_view JsonKindName(JsonKind kind);

// A read-only view of one parsed JSON value. The record templates decode
// through it so that their headers need not include the JSON library.
class JsonView {
 public:
  explicit JsonView(const nlohmann::ordered_json& value) : value_(&value) {}

  JsonKind Kind() const;
  bool Bool() const;
  const std::string& String() const;
  // For numbers: whether the literal is an integer (no fraction, no
  // exponent) and whether it fits the signed or unsigned 64-bit range.
  bool IsInteger() const;
  bool FitsInt64() const;
  bool FitsUint64() const;
  std::int64_t Int() const;
  std::uint64_t Uint() const;
  double Double() const;
  // The number as written in JSON, for error messages.
  std::string NumberText() const;

  std::size_t Size() const;
  JsonView At(std::size_t index) const;
  // Object members in document order.
  std::vector<std::pair<std::string_view, JsonView>> Members() const;

  const nlohmann::ordered_json& Raw() const { return *value_; }
  // Copies the value into a free-form JSON value (object keys sorted).
  void CopyTo(nlohmann::json& out) const;
  void CopyTo(nlohmann::ordered_json& out) const;

 private:
  const nlohmann::ordered_json* value_;
};

// A writable slot of a JSON document being built. Objects keep their members
// in insertion order, which the record encoder uses for declaration order.
// A slot returned by Member or Append stays valid until the next Member or
// Append call on the same parent.
class JsonOut {
 public:
  explicit JsonOut(nlohmann::ordered_json& value) : value_(&value) {}

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // Throws vask::errors::Error for NaN and the infinities, which JSON cannot
  // represent ("json: unsupported value: NaN").
  void Double(double value);
  void String(std::string_view value);
  void Json(const nlohmann::json& value);
  void Json(const nlohmann::ordered_json& value);

  void EmptyArray();
  JsonOut Append();
  void EmptyObject();
  JsonOut Member(std::string_view key);

  nlohmann::ordered_json& Raw() { return *value_; }

 private:
  nlohmann::ordered_json* value_;
};

// Parses the first JSON value of `text`; whatever follows it is not read.
// Empty input (or only white space) fails with "EOF"; syntax errors fail with
// the parser's message. Errors are vask::errors::Error of kind invalid.
void ParseFirst(std::string_view text, nlohmann::ordered_json& out);
// Parses the whole text as one JSON value.
void ParseAll(std::string_view text, nlohmann::ordered_json& out);

// Runs `fill` over a fresh document and returns it serialised the way
// clients read it (vask::jsonx::Marshal).
using FillFn = void (*)(const void* object, JsonOut& out);
std::string MarshalWith(FillFn fill, const void* object);
void ToOrderedJson(FillFn fill, const void* object, nlohmann::ordered_json& out);

// Decodes `text` (first value only) into an object through `decode`.
using DecodeFn = void (*)(const JsonView& in, void* object);
void UnmarshalWith(std::string_view text, DecodeFn decode, void* object);
void FromOrderedJson(const nlohmann::ordered_json& in, DecodeFn decode, void* object);

}  // namespace vask::meta
