/*
 * Splits a raw query at "&", unescapes each name and value, and keeps the first value of each
 * name; the merge then lays that map over the request's route variables. One bad part rejects the
 * whole query, so the variables either take all of it or stay as they were.
 */
#include "vask/http/requests/requests.h"

#include "vask/strings/hex.h"

namespace vask::http::requests {

namespace {

// Query unescaping: "+" is a space, "%XY" a byte.
std::optional<std::string> Unescape(std::string_view in) { return vask::strings::PercentDecode(in, vask::strings::Plus::kSpace); }

}  // namespace

std::optional<std::map<std::string, std::string>> ParseQueryFirst(std::string_view raw_query) {
  std::map<std::string, std::string> out;
  bool failed = false;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    // npos + 1 wraps to 0, so without the npos test the last part would be read again forever.
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      failed = true;
      continue;
    }
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!key || !value) {
      failed = true;
      continue;
    }
    // try_emplace leaves an existing name alone: "x=1&x=2" keeps "1".
    out.try_emplace(std::move(*key), std::move(*value));
  }
  if (failed) return std::nullopt;
  return out;
}

std::map<std::string, std::string> ParseParams(vask::http::server::Request& req) {
  if (auto query = ParseQueryFirst(req.raw_query)) {
    for (auto& [name, value] : *query) req.vars[name] = std::move(value);
  }
  return req.vars;
}

}  // namespace vask::http::requests
