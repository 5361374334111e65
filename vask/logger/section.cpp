/*
 * Reads each logging setting from JSON on its own, so one bad value leaves the rest intact. No
 * error is raised, and a caller cannot tell a missing key from an explicit empty text or 0.
 */
#include "vask/logger/section.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace vask::logger {

namespace {

std::string ReadString(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  if (it == section.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int ReadInt(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return 0;
  auto it = section.find(key);
  if (it == section.end()) return 0;
  long double v = 0;
  // Tested first because is_number_integer also holds for unsigned values, and one above the int64
  // maximum would turn negative.
  if (it->is_number_unsigned()) {
    v = static_cast<long double>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    v = static_cast<long double>(it->get<std::int64_t>());
  } else if (it->is_number_float()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    int parsed = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    // The number must fill the whole text: "12MB" stops at M and gives 0, as does a number beyond
    // int.
    return ec == std::errc() && p == s.data() + s.size() ? parsed : 0;
  }
  // Clamping before the cast keeps it in range: 3000000000 becomes 2147483647, while 2.9 truncates
  // to 2.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

Section ReadSection(const nlohmann::json& section) {
  return Section{
      .level = ReadString(section, "level"),
      .folder = ReadString(section, "folder"),
      .error_log = ReadString(section, "errorLog"),
      .max_size = ReadInt(section, "maxSize"),
      .max_backups = ReadInt(section, "maxBackups"),
      .max_age = ReadInt(section, "maxAge"),
  };
}

}  // namespace vask::logger
