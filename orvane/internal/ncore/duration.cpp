#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/ncore.h"

namespace orvane::ncore {

std::chrono::nanoseconds ParseDuration(const nlohmann::json& value) {
  using vask::errors::Invalid;
  if (value.is_null()) return {};
  if (value.is_number()) return std::chrono::nanoseconds(value.get<std::int64_t>());
  if (!value.is_string()) throw Invalid("time: invalid duration " + value.dump());
  const std::string text = value.get<std::string>();
  if (text.empty() || text == "0") return {};
  std::string_view s = text;
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long double total = 0;
  if (s.empty()) throw Invalid("time: invalid duration \"" + text + "\"");
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) throw Invalid("time: invalid duration \"" + text + "\"");
    long double number = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else throw Invalid("time: unknown unit in duration \"" + text + "\"");
    total += number * scale;
  }
  auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
  return negative ? -ns : ns;
}

}  // namespace orvane::ncore
