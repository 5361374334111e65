/*
 * Evaluates a task's next start and converts lists to and from their column texts. The writers
 * produce PostgreSQL array literals or JSON. The readers check the form and throw kind invalid
 * instead of returning a partial list.
 */
#include "internal/protect/m365backup/model/records.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::model {

std::optional<TimePoint> M365BackupTask::NextTriggerTime(TimePoint now, const date::time_zone* zone) const {
  try {
    // Before "::" the name schedule finds the namespace, while the argument is the task's own
    // field.
    return schedule::NextTriggerTime(schedule, last_trigger_time, now, zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string IntArrayLiteral(const std::vector<int>& values) { return fmt::format("{{{}}}", fmt::join(values, ",")); }

std::vector<int> ParseIntArray(std::string_view text) {
  // The length test comes first because front() and back() are undefined on an empty text.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    throw vask::errors::Invalid(fmt::format("not an integer array: {}", text));
  }
  std::vector<int> out;
  std::string_view body = text.substr(1, text.size() - 2);
  while (!body.empty()) {
    const std::size_t comma = body.find(',');
    std::string_view item = body.substr(0, comma);
    int v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The whole item must be consumed: "{1, 2}" fails on the space, and a number too large for int
    // fails through ec.
    if (ec != std::errc() || p != item.data() + item.size()) {
      throw vask::errors::Invalid(fmt::format("not an integer array: {}", text));
    }
    out.push_back(v);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the last item
    // would repeat forever.
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
  return out;
}

std::string OptTextArrayLiteral(const std::vector<std::optional<std::string>>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    if (!values[i]) {
      // Unquoted, this is the SQL null; a value whose text is NULL gets quotes below and stays a
      // text.
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string TextArrayLiteral(const std::vector<std::string>& values) {
  return OptTextArrayLiteral(std::vector<std::optional<std::string>>(values.begin(), values.end()));
}

std::string JSONStringSlice(const std::vector<std::string>& values) {
  return nlohmann::json(values).dump();
}

std::vector<std::string> ParseJSONStringSlice(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  // With exceptions off, malformed text gives a discarded value, so it ends in the same error as a
  // wrong JSON type.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) throw vask::errors::Invalid("failed to scan JSONStringSlice: not a JSON array");
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) throw vask::errors::Invalid("failed to scan JSONStringSlice: not a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace sundrel::protect::m365backup::model
