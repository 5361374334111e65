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

// The member of `object` named `key` as request bodies are decoded: an exact
// match wins, else the first key equal to it without regard to ASCII case.
// Null when there is none or `object` is not an object.
const nlohmann::json* FindFold(const nlohmann::json& object, std::string_view key);

}  // namespace vask::jsonx
