#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vask::logger::redact {

// The text given when a value cannot be read or written as a JSON object.
inline constexpr std::string_view kRedactedFallback = "sensitive data redacted";
// What the value of a sensitive key becomes.
inline constexpr std::string_view kRedacted = "REDACTED";

// True when the key, lower-cased and trimmed of white space, contains one of
// the sensitive words ("password", "passwd", "token", "secret", "key",
// "credential", "cookie", ...) or is "auth".
bool IsSensitiveKey(std::string_view key);

// The text with the value of every sensitive parameter of its query strings
// ("...?access_token=abc&x=1") replaced by "REDACTED"; the rest as it is.
// For links and request targets about to be logged.
std::string URL(std::string_view url);

// The value as compact JSON text with the value of every sensitive key, at any
// depth of objects and lists, replaced by "REDACTED". Text values are searched
// too: JSON held in a text is redacted the same way (and, when something was
// redacted, written back compact), and sensitive query parameters in a text
// lose their values as with URL. Object keys come out in byte order, numbers
// pass through 64-bit floating point, and <, >, & are written as Unicode
// escapes. Anything that is not a JSON object (or null) gives "sensitive data
// redacted". Never throws.
//
// Texts and bytes are parsed as JSON.
std::string Run(std::string_view text);
std::string Run(const std::string& text);
std::string Run(const char* text);
std::string Run(const std::vector<std::uint8_t>& bytes);
// Values already decoded.
std::string Run(const nlohmann::json& value);
// A header map (name to list of values), as the HTTP server gives it.
std::string Run(const std::map<std::string, std::vector<std::string>>& headers);

}  // namespace vask::logger::redact
