#include "platform/daemon/control_service.h"

#include <unistd.h>

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

void Reply(ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.dump() + "\n");
}

void ReplyError(ResponseWriter& w, int status, const std::string& message) {
  Reply(w, status, json{{"error", message}});
}

int StatusOf(vask::errors::Kind kind) {
  switch (kind) {
    case vask::errors::Kind::kInvalid:
      return 400;
    case vask::errors::Kind::kNotFound:
      return 404;
    case vask::errors::Kind::kConflict:
      return 409;
    default:
      return 500;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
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

// The first value of query parameter `name`, if any.
std::optional<std::string> QueryParam(const Request& r, std::string_view name) {
  std::string_view q = r.raw_query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) != name) continue;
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

json ClockJSON(const Clock& clock) {
  auto now = clock.Now();
  return {{"now", control::FormatTimeUTC(now)},
          {"now_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()},
          {"speed", clock.Speed()}};
}

// Model time stays within years the clock can represent without overflow.
std::chrono::system_clock::time_point InRange(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  constexpr auto kMin = sys_days(year(1970) / 1 / 1);
  constexpr auto kMax = sys_days(year(2200) / 1 / 1);
  if (t < kMin || t > kMax) throw vask::errors::Invalid("the clock must stay between 1970 and 2200");
  return t;
}

long long IntegerField(const json& j, const char* key) {
  if (!j.at(key).is_number_integer()) throw vask::errors::Invalid(std::string(key) + " must be an integer");
  return j.at(key).get<long long>();
}

std::string StringField(const json& j, const char* key) {
  if (!j.at(key).is_string()) throw vask::errors::Invalid(std::string(key) + " must be a string");
  return j.at(key).get<std::string>();
}

// Runs `fn`, turning every failure into a JSON error answer.
vask::http::server::Handler Guard(vask::logger::Logger logger, std::function<void(ResponseWriter&, Request&)> fn) {
  return [logger, fn = std::move(fn)](ResponseWriter& w, Request& r) {
    try {
      fn(w, r);
    } catch (const vask::errors::Error& e) {
      int status = StatusOf(e.kind());
      if (status >= 500) logger.Errorf("{} {} err: {}", r.method, r.path, e.what());
      if (!w.HeaderWritten()) ReplyError(w, status, e.what());
    } catch (const std::exception& e) {
      logger.Errorf("{} {} err: {}", r.method, r.path, e.what());
      if (!w.HeaderWritten()) ReplyError(w, 500, e.what());
    }
  };
}

}  // namespace

ControlService::ControlService(const ServiceEnv& env, Daemon& daemon)
    : HttpService(env, Listen{.unix_socket = control::ControlSocketPath(env.paths.root)}), daemon_(daemon) {
  auto& r = router();
  auto log = env.logger;
  Model& model = env.model;
  Clock& clock = env.clock;
  const control::Store& store = env.store;

  r.SetNotFoundHandler([](ResponseWriter& w, Request& req) {
    ReplyError(w, 404, "no such route: " + req.method + " " + req.path);
  });
  r.SetMethodNotAllowedHandler([](ResponseWriter& w, Request& req) {
    ReplyError(w, 405, "method " + req.method + " is not allowed on " + req.path);
  });

  r.Path("/health").Methods({"GET"}).Handler(Guard(log, [this](ResponseWriter& w, Request&) {
    Reply(w, 200, {{"status", "ok"}, {"pid", ::getpid()}, {"services", daemon_.ServiceNames()}});
  }));
  r.Path("/reset").Methods({"POST"}).Handler(Guard(log, [this, log](ResponseWriter& w, Request&) {
    daemon_.Reset();
    log.Infof("reset");
    Reply(w, 200, {{"reset", true}});
  }));

  auto pointer = [](const Request& req) { return QueryParam(req, "pointer").value_or(""); };
  r.Path("/model").Methods({"GET"}).Handler(Guard(log, [&model, pointer](ResponseWriter& w, Request& req) {
    std::string p = pointer(req);
    if (!model.Has(p)) throw vask::errors::NotFound("no value at \"" + p + "\"");
    Reply(w, 200, model.Get(p));
  }));
  r.Path("/model").Methods({"PUT"}).Handler(Guard(log, [&model, pointer](ResponseWriter& w, Request& req) {
    model.Set(pointer(req), Body(req));
    w.WriteHeader(204);
  }));
  r.Path("/model").Methods({"DELETE"}).Handler(Guard(log, [&model, pointer](ResponseWriter& w, Request& req) {
    model.Erase(pointer(req));
    w.WriteHeader(204);
  }));

  r.Path("/clock").Methods({"GET"}).Handler(Guard(log, [&clock](ResponseWriter& w, Request&) {
    Reply(w, 200, ClockJSON(clock));
  }));
  r.Path("/clock/advance").Methods({"POST"}).Handler(Guard(log, [&clock](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    std::chrono::milliseconds by;
    if (j.contains("by")) {
      by = control::ParseDuration(StringField(j, "by"));
    } else if (j.contains("by_ms")) {
      by = std::chrono::milliseconds(IntegerField(j, "by_ms"));
    } else {
      throw vask::errors::Invalid("advance needs \"by\" (for example \"3600s\") or \"by_ms\"");
    }
    if (by > std::chrono::hours(24 * 365 * 200) || by < -std::chrono::hours(24 * 365 * 200)) {
      throw vask::errors::Invalid("advance by at most 200 years");
    }
    InRange(clock.Now() + by);
    clock.Advance(by);
    Reply(w, 200, ClockJSON(clock));
  }));
  r.Path("/clock/set").Methods({"POST"}).Handler(Guard(log, [&clock](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    if (j.contains("now")) {
      clock.Set(InRange(control::ParseTime(StringField(j, "now"))));
    } else if (j.contains("now_ms")) {
      long long ms = IntegerField(j, "now_ms");
      if (ms < 0 || ms > 7'258'118'400'000LL) throw vask::errors::Invalid("the clock must stay between 1970 and 2200");
      clock.Set(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    } else {
      throw vask::errors::Invalid("set needs \"now\" (RFC 3339) or \"now_ms\"");
    }
    Reply(w, 200, ClockJSON(clock));
  }));
  r.Path("/clock/speed").Methods({"POST"}).Handler(Guard(log, [&clock](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    if (!j.contains("speed") || !j["speed"].is_number()) throw vask::errors::Invalid("speed needs a number \"speed\"");
    double speed = j["speed"].get<double>();
    if (!std::isfinite(speed) || speed <= 0 || speed > 1e6) {
      throw vask::errors::Invalid("speed must be a positive number up to 1e6");
    }
    clock.SetSpeed(speed);
    Reply(w, 200, ClockJSON(clock));
  }));

  r.Path("/tools").Methods({"GET"}).Handler(Guard(log, [&store](ResponseWriter& w, Request&) {
    json all = json::object();
    for (const auto& [verb, b] : store.ToolBehaviours()) all[verb] = control::ToJSON(b);
    Reply(w, 200, all);
  }));
  r.Path("/tools/{verb}").Methods({"PUT"}).Handler(Guard(log, [&store](ResponseWriter& w, Request& req) {
    const std::string& verb = req.vars.at("verb");
    if (verb.find_first_not_of(' ') == std::string::npos) throw vask::errors::Invalid("the verb is empty");
    store.SetToolBehaviour(verb, control::ToolBehaviourFromJSON(Body(req)));
    w.WriteHeader(204);
  }));
  r.Path("/tools/{verb}").Methods({"DELETE"}).Handler(Guard(log, [&store](ResponseWriter& w, Request& req) {
    store.ClearToolBehaviour(req.vars.at("verb"));
    w.WriteHeader(204);
  }));

  r.Path("/commands").Methods({"GET"}).Handler(Guard(log, [&store](ResponseWriter& w, Request&) {
    json list = json::array();
    for (const auto& c : store.Commands()) list.push_back(control::ToJSON(c));
    Reply(w, 200, {{"commands", list}});
  }));
  r.Path("/commands").Methods({"DELETE"}).Handler(Guard(log, [&store](ResponseWriter& w, Request&) {
    store.ClearCommands();
    w.WriteHeader(204);
  }));

  r.Path("/modules").Methods({"GET"}).Handler(Guard(log, [&store](ResponseWriter& w, Request&) {
    Reply(w, 200, {{"modules", store.KernelModules()}});
  }));
  r.Path("/modules").Methods({"PUT"}).Handler(Guard(log, [&store](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    if (!j.contains("modules") || !j["modules"].is_array()) throw vask::errors::Invalid("needs \"modules\": [names]");
    std::vector<std::string> modules;
    for (const auto& m : j["modules"]) {
      if (!m.is_string() || m.get<std::string>().empty()) {
        throw vask::errors::Invalid("every module must be a non-empty string");
      }
      modules.push_back(m.get<std::string>());
    }
    store.SetKernelModules(modules);
    w.WriteHeader(204);
  }));
}

}  // namespace sundrel::platform::daemon
