#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vask::jsonx {

// Compact JSON as clients of this system read it: no spaces, no trailing
// newline, map keys in byte order (the order of nlohmann::json objects), and
// inside strings <, >, & written as \u003c, \u003e, \u0026 and U+2028, U+2029
// as \u2028, \u2029. Invalid UTF-8 is replaced, never thrown on.
std::string Marshal(const nlohmann::json& value);
std::string Marshal(const nlohmann::ordered_json& value);

// The one compact writer behind Marshal and the HTTP answer helpers: it
// appends the text to `out` in a single pass, escaping <, > and & (and, when
// asked, U+2028 and U+2029) as it writes, without building the text twice.
// After a throw `out` ends in a partial text.
struct WriteOptions {
  bool escape_line_separators = true;  // U+2028, U+2029 as \u2028, \u2029
  bool replace_invalid_utf8 = true;    // else throw nlohmann::json::type_error
};
void Append(std::string& out, const nlohmann::json& value, WriteOptions options = {});
void Append(std::string& out, const nlohmann::ordered_json& value, WriteOptions options = {});

// A string value's text as Append writes it.
void AppendString(std::string& out, std::string_view s, WriteOptions options = {});

// Writes the same text as Append, piece by piece, for answers too long to
// build as a tree first (a listing of every file of a folder). The caller
// gives an object's keys in the order Append would write them (byte order
// for nlohmann::json). Separators are the writer's: a value after a key
// takes none, any other value or key after the first of its container
// takes a comma.
//
//   vask::jsonx::Writer w(body, {.escape_line_separators = false});
//   w.BeginObject().Key("files").BeginArray();
//   for (const auto& f : files) w.BeginObject().Key("name").String(f.name).Key("size").Int(f.size).EndObject();
//   w.EndArray().EndObject();
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {}) : out_(out), options_(options) {}

  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }
  Writer& Key(std::string_view key) {
    Separate();
    AppendString(out_, key, options_);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  Writer& String(std::string_view s) {
    AppendString(Value(), s, options_);
    return *this;
  }
  Writer& Bool(bool b) {
    Value() += b ? "true" : "false";
    return *this;
  }
  Writer& Int(std::int64_t n);
  Writer& Uint(std::uint64_t n);
  Writer& Null() {
    Value() += "null";
    return *this;
  }
  // A value whose text is written already (one kept for reuse).
  Writer& Raw(std::string_view text) {
    Value() += text;
    return *this;
  }
  // The text, after the separator the next value needs, for a value that
  // its own writer appends (a time in the answer's time format).
  std::string& Value() {
    if (after_key_) {
      after_key_ = false;
    } else {
      Separate();
    }
    return out_;
  }

 private:
  Writer& Open(char bracket) {
    Value() += bracket;
    first_.push_back(true);
    return *this;
  }
  Writer& Close(char bracket) {
    first_.pop_back();
    out_ += bracket;
    return *this;
  }
  void Separate() {
    if (first_.empty()) return;
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_ += ',';
    }
  }

  std::string& out_;
  WriteOptions options_;
  // Per open container: whether nothing is in it yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// The member of `object` named `key` as request bodies are decoded: an exact
// match wins, else the first key equal to it without regard to ASCII case.
// Null when there is none or `object` is not an object.
const nlohmann::json* FindFold(const nlohmann::json& object, std::string_view key);

// A request body that has members but none of the fields a route takes (as
// FindFold matches them) names something else than the caller meant; this
// is its first member, which the route's refusal names. Empty for a body
// that holds a field, for an empty object and for any other value.
std::string MemberBesideFields(const nlohmann::json& object, std::initializer_list<std::string_view> fields);

}  // namespace vask::jsonx
