#pragma once

// Lenient field readers shared by the record decoders: a missing or null
// key reads as empty, a key of the wrong type is an error (kind invalid).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sundrel::protect::msgraph::detail {

// The text as one JSON object.
nlohmann::json ParseObject(std::string_view text);
std::string TextField(const nlohmann::json& j, const char* key);
std::int64_t IntField(const nlohmann::json& j, const char* key);
// Null when absent or null.
const nlohmann::json* ObjectField(const nlohmann::json& j, const char* key);

}  // namespace sundrel::protect::msgraph::detail
