#include "platform/control/api.h"

#include <cctype>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::platform::control {

using nlohmann::json;

std::string ControlSocketPath(const std::string& sandbox_root) { return sandbox_root + "/run/control.sock"; }

namespace {

void OnlyKeys(const json& j, const std::set<std::string>& allowed, const char* what) {
  if (!j.is_object()) throw vask::errors::Invalid(std::string(what) + " must be a JSON object");
  for (const auto& [key, _] : j.items()) {
    if (!allowed.count(key)) throw vask::errors::Invalid(std::string(what) + ": unknown field \"" + key + "\"");
  }
}

template <typename T>
T Field(const json& j, const char* key, const char* what) {
  try {
    return j.at(key).get<T>();
  } catch (const json::exception&) {
    throw vask::errors::Invalid(std::string(what) + ": field \"" + key + "\" has the wrong type");
  }
}

}  // namespace

json ToJSON(const ToolBehaviour& b) {
  json j = json::object();
  if (b.exit_code) j["exit_code"] = *b.exit_code;
  if (b.stdout_text) j["stdout"] = *b.stdout_text;
  if (b.stderr_text) j["stderr"] = *b.stderr_text;
  j["delay_ms"] = b.delay.count();
  j["hang"] = b.hang;
  j["ignore_sigint"] = b.ignore_sigint;
  return j;
}

ToolBehaviour ToolBehaviourFromJSON(const json& j) {
  constexpr const char* kWhat = "tool behaviour";
  OnlyKeys(j, {"exit_code", "stdout", "stderr", "delay_ms", "hang", "ignore_sigint"}, kWhat);
  ToolBehaviour b;
  if (j.contains("exit_code") && !j["exit_code"].is_null()) {
    int code = Field<int>(j, "exit_code", kWhat);
    if (!j["exit_code"].is_number_integer() || code < 0 || code > 255) {
      throw vask::errors::Invalid("tool behaviour: exit_code must be an integer from 0 to 255");
    }
    b.exit_code = code;
  }
  if (j.contains("stdout") && !j["stdout"].is_null()) b.stdout_text = Field<std::string>(j, "stdout", kWhat);
  if (j.contains("stderr") && !j["stderr"].is_null()) b.stderr_text = Field<std::string>(j, "stderr", kWhat);
  if (j.contains("delay_ms")) {
    if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<long long>() < 0) {
      throw vask::errors::Invalid("tool behaviour: delay_ms must be a non-negative integer");
    }
    b.delay = std::chrono::milliseconds(j["delay_ms"].get<long long>());
  }
  if (j.contains("hang")) b.hang = Field<bool>(j, "hang", kWhat);
  if (j.contains("ignore_sigint")) b.ignore_sigint = Field<bool>(j, "ignore_sigint", kWhat);
  return b;
}

json ToJSON(const CommandRecord& r) { return {{"tool", r.tool}, {"argv", r.argv}, {"via_sudo", r.via_sudo}}; }

CommandRecord CommandRecordFromJSON(const json& j) {
  constexpr const char* kWhat = "command record";
  OnlyKeys(j, {"tool", "argv", "via_sudo"}, kWhat);
  return {Field<std::string>(j, "tool", kWhat), Field<std::vector<std::string>>(j, "argv", kWhat),
          j.contains("via_sudo") && Field<bool>(j, "via_sudo", kWhat)};
}

// Whole milliseconds up to 2^52 (far beyond the 292 years that nanosecond
// durations hold), so that a too-long clock advance is refused by its range
// check with a clear message rather than as bad text.
std::chrono::milliseconds ParseDuration(std::string_view text) {
  auto bad = [&] { return vask::errors::Invalid("bad duration \"" + std::string(text) + "\" (for example 3600s, 1h30m, 250ms)"); };
  if (text.empty()) throw bad();
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) throw bad();
  bool all_digits = true;
  for (char c : text) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
  long long total = 0;
  constexpr long long kMax = 1LL << 52;
  auto add = [&](long long n, long long unit) {
    if (n > kMax / unit || total > kMax - n * unit) throw bad();
    total += n * unit;
  };
  if (all_digits) {
    if (text.size() > 15) throw bad();
    add(std::stoll(std::string(text)), 1);
  } else {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i == start || i - start > 15) throw bad();
      long long n = std::stoll(std::string(text.substr(start, i - start)));
      std::size_t ustart = i;
      while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      std::string_view unit = text.substr(ustart, i - ustart);
      if (unit == "ms") {
        add(n, 1);
      } else if (unit == "s") {
        add(n, 1000);
      } else if (unit == "m") {
        add(n, 60'000);
      } else if (unit == "h") {
        add(n, 3'600'000);
      } else if (unit == "d") {
        add(n, 86'400'000);
      } else {
        throw bad();
      }
    }
  }
  return std::chrono::milliseconds(negative ? -total : total);
}

std::string FormatTimeUTC(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  std::string out = vask::timeutil::FormatRFC3339(time_point_cast<nanoseconds>(ms));
  out.insert(out.size() - 1, fmt::format(".{:03}", (ms - floor<seconds>(ms)).count()));
  return out;
}

std::chrono::system_clock::time_point ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return vask::errors::Invalid("bad time \"" + std::string(text) + "\" (RFC 3339, for example 2024-05-01T08:20:30Z)"); };
  vask::timeutil::TimePoint t;
  try {
    t = vask::timeutil::ParseRFC3339(text);
  } catch (const vask::errors::Error&) {
    throw bad();
  }
  // The year as written, before the offset moves it.
  const int year = std::stoi(std::string(text.substr(0, 4)));
  if (year < 1900 || year > 2200) throw bad();
  return system_clock::time_point(floor<milliseconds>(t.time_since_epoch()));
}

}  // namespace sundrel::platform::control
