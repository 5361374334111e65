/*
 * Turns request text into checked values, and results or exceptions into JSON answers. The parsers
 * throw kind invalid on bad input and write no reply themselves; a route wrapped in Guard can let
 * that exception escape, and Guard picks the status with StatusOf and answers through ReplyError.
 * The body readers build on each other, from Body through BodyObject to ToolRunBody, each adding
 * to the checks of the one before.
 */
#include "platform/daemon/json_http.h"

#include <nlohmann/json.hpp>

namespace sundrel::platform::daemon {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

void ReplyJSON(ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.dump() + "\n");
}

void ReplyError(ResponseWriter& w, int status, const std::string& message) {
  ReplyJSON(w, status, json{{"error", message}});
}

int StatusOf(vask::errors::Kind kind) {
  switch (kind) {
    case vask::errors::Kind::kInvalid:
      return 400;
    case vask::errors::Kind::kNotFound:
      return 404;
    case vask::errors::Kind::kConflict:
      return 409;
    case vask::errors::Kind::kUnavailable:
      return 503;
    default:
      return 500;
  }
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value, so it must run after the query is split at & and =: "a%26b+c" becomes
// "a&b c", and the decoded & no longer separates anything.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the string: "%4" has size 2 and fails at i = 0, "%41" has size
      // 3 and passes.
      if (i + 2 >= s.size()) throw vask::errors::Invalid("malformed escape in the query");
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) throw vask::errors::Invalid("malformed escape in the query");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryParam(const Request& r, std::string_view name) {
  std::string_view q = r.raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    // Names are decoded before comparing, so a malformed name ahead of the match throws, while the
    // values of skipped pairs are not decoded.
    if (QueryUnescape(pair.substr(0, eq)) != name) continue;
    // A bare "name" yields an empty string, which differs from the nullopt of an absent one.
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

json Body(const Request& r) {
  if (r.body.empty()) throw vask::errors::Invalid("the request needs a JSON body");
  try {
    return json::parse(r.body);
  } catch (const json::exception& e) {
    throw vask::errors::Invalid(std::string("invalid JSON body: ") + e.what());
  }
}

json BodyObject(const Request& r) {
  json j = Body(r);
  if (!j.is_object()) throw vask::errors::Invalid("the body must be a JSON object");
  return j;
}

json OptionalBodyObject(const Request& r) {
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  return BodyObject(r);
}

void OnlyKeys(const json& j, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : j.items()) {
    bool ok = false;
    for (auto k : known) ok = ok || key == k;
    if (!ok) throw vask::errors::Invalid("unknown field \"" + key + "\"");
  }
}

ToolRun ToolRunBody(const Request& r) {
  json j = BodyObject(r);
  OnlyKeys(j, {"argv", "as_root"});
  // The contains check comes first because operator[] on a non-const object would insert a null
  // for a missing key.
  if (!j.contains("argv") || !j["argv"].is_array() || j["argv"].empty()) {
    throw vask::errors::Invalid("needs \"argv\": a non-empty list of strings");
  }
  ToolRun run;
  for (const auto& a : j["argv"]) {
    if (!a.is_string()) throw vask::errors::Invalid("every argument must be a string");
    run.argv.push_back(a.get<std::string>());
  }
  run.as_root = j.contains("as_root") && j["as_root"].is_boolean() && j["as_root"].get<bool>();
  return run;
}

vask::http::server::Handler Guard(vask::logger::Logger logger, std::function<void(ResponseWriter&, Request&)> fn) {
  return [logger, fn = std::move(fn)](ResponseWriter& w, Request& r) {
    try {
      fn(w, r);
    } catch (const vask::errors::Error& e) {
      int status = StatusOf(e.kind());
      // A client mistake such as a 404 is answered but not logged here; an unavailable service
      // (503) is both.
      if (status >= 500) logger.Errorf("{} {} err: {}", r.method, r.path, e.what());
      // A reply already begun can't be replaced, so the error answer is sent only while no header
      // has been written.
      if (!w.HeaderWritten()) ReplyError(w, status, e.what());
    } catch (const std::exception& e) {
      logger.Errorf("{} {} err: {}", r.method, r.path, e.what());
      if (!w.HeaderWritten()) ReplyError(w, 500, e.what());
    }
  };
}

}  // namespace sundrel::platform::daemon
