#include "vask/jsonx/jsonx.h"

#include <nlohmann/json.hpp>

#include "vask/strings/strings.h"

namespace vask::jsonx {

namespace {

// <, >, & and the two line separators can only appear inside strings in
// serialised JSON, so escaping them after serialisation is exact.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Marshal(const nlohmann::json& value) {
  return EscapeHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Marshal(const nlohmann::ordered_json& value) {
  return EscapeHTML(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

const nlohmann::json* FindFold(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (vask::strings::EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace vask::jsonx
