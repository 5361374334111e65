/*
 * Turns a JSON section into the process-wide helper settings. LoadConfig reads each key through a
 * small typed reader, which supplies the value for a missing or null key and throws an
 * invalid-kind error for a wrong type. The new settings replace the old ones only after the whole
 * section has been read. Settings hands out a reference to that single object, so a later load or
 * reset shows through references already held.
 */
#include "internal/zdc/helper/config.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::zdc::helper {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

Config& Mutable() {
  static Config config;
  return config;
}

std::string Text(const nlohmann::json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return "";
  if (!it->is_string()) throw Error(Kind::kInvalid, fmt::format("zdc config {}: want a text", key));
  return it->get<std::string>();
}

// An account id: a missing one keeps its default, because 0 would hand
// the account's files and rights to the superuser; 0 itself is refused.
std::uint32_t AccountID(const nlohmann::json& s, const char* key, std::uint32_t fallback) {
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  // Parsed non-negative numbers are stored as unsigned, but a value built in C++ from a plain int
  // is stored as signed. The second half admits those too.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    throw Error(Kind::kInvalid, fmt::format("zdc config {}: want a non-negative integer", key));
  }
  auto v = it->get<std::uint64_t>();
  // The range is checked before narrowing: 4294967296 would otherwise be cut to 0, the id that the
  // next check refuses.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    throw Error(Kind::kInvalid, fmt::format("zdc config {}: {} out of range", key, v));
  }
  if (v == 0) throw Error(Kind::kInvalid, fmt::format("zdc config {}: 0 is the superuser's id", key));
  return static_cast<std::uint32_t>(v);
}

// A bare integer counts nanoseconds, a text goes through ParseDuration, and a missing or null
// value gives zero.
std::chrono::nanoseconds Duration(const nlohmann::json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return {};
  if (it->is_number_integer()) return std::chrono::nanoseconds(it->get<std::int64_t>());
  if (it->is_string()) return ParseDuration(it->get<std::string>());
  throw Error(Kind::kInvalid, fmt::format("zdc config {}: want a duration", key));
}

}  // namespace

const Config& Settings() { return Mutable(); }

void LoadConfig(const nlohmann::json& section) {
  const Config defaults;
  Config c;
  if (!section.is_null() && !section.is_object()) throw Error(Kind::kInvalid, "zdc config: want an object");
  // A null section is read as an empty object, so it yields defaults. The object is static because
  // `s` only refers to it.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& s = section.is_object() ? section : kEmpty;
  c.drive_user = Text(s, "driveUser");
  c.drive_user_id = AccountID(s, "driveUserId", defaults.drive_user_id);
  c.drive_group_id = AccountID(s, "driveGroupId", defaults.drive_group_id);
  c.nfs_user = Text(s, "nfsUser");
  c.nfs_user_id = AccountID(s, "nfsUserId", defaults.nfs_user_id);
  c.root_dir = Text(s, "rootDir");
  c.home_dir = Text(s, "homeDir");
  c.share_dir = Text(s, "shareDir");
  c.realtime_quota_throttle_time = Duration(s, "realtimeQuotaThrottleTime");
  // Reached only when no reader threw, so a bad section leaves the previous settings in force.
  Mutable() = std::move(c);
}

void ResetConfig() { Mutable() = Config{}; }

// Adds up number and unit pairs after an optional sign: "1h30m" gives 3600e9 + 1800e9 =
// 5400000000000 ns, and "1.5s" gives 1500000000 ns. Units may come in any order and may repeat.
std::chrono::nanoseconds ParseDuration(const std::string& text) {
  auto bad = [&] { return Error(Kind::kInvalid, fmt::format("time: invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" passes as
  // well.
  if (s == "0") return {};
  if (s.empty()) throw bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) throw bad();
    std::string number(s.substr(0, i));
    // Rejecting these here keeps stold from seeing text without digits, which it would answer with
    // a standard exception instead of the invalid-duration error.
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) throw bad();
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so "ms" is compared whole and not taken as
    // minutes.
    std::size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    std::string unit(s.substr(0, j));
    s.remove_prefix(j);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else throw bad();
    total += std::stold(number) * scale;
  }
  // Checked before rounding, because llround has no defined result for a value that does not fit.
  // The sign is applied afterwards, so negating can't overflow.
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) throw bad();
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace sundrel::zdc::helper
