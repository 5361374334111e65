#pragma once

// The text of the compact writer's former two-pass form: one dump, then a
// second copy of it with the escapes. Tests and benchmarks hold the one-pass
// writer to it byte for byte; nothing in the program uses it.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vask/jsonx/jsonx.h"

namespace vask::jsonx {

// Nullopt where the dump throws (invalid UTF-8 when it is not replaced).
// Include <nlohmann/json.hpp> before using it.
template <class Json>
std::optional<std::string> TwoPassReference(const Json& value, WriteOptions o) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false,
                      o.replace_invalid_utf8 ? Json::error_handler_t::replace : Json::error_handler_t::strict);
  } catch (const typename Json::type_error&) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (o.escape_line_separators && c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vask::jsonx
