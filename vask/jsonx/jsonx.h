#pragma once

#include <string>
#include <string_view>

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

// The member of `object` named `key` as request bodies are decoded: an exact
// match wins, else the first key equal to it without regard to ASCII case.
// Null when there is none or `object` is not an object.
const nlohmann::json* FindFold(const nlohmann::json& object, std::string_view key);

}  // namespace vask::jsonx
