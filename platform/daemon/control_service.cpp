/*
 * Builds the control API's route table: the constructor registers handlers on the router inherited
 * from HttpService, which serves them on the control socket once the service is started. Handlers
 * parse and check the request first, then read or change the shared model, clock or tool store, or
 * the daemon itself, and answer with JSON or an empty 204. Bad input is reported by throwing a
 * vask error from inside the Guard wrapper rather than by writing a reply. The last calls hang
 * further route groups on the same router.
 */
#include "platform/daemon/control_service.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/control/api.h"
#include "platform/daemon/firmware_hooks.h"
#include "platform/daemon/hosted.h"
#include "platform/daemon/json_http.h"
#include "platform/daemon/message_box.h"
#include "platform/daemon/storage_v2.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

// The time is read once, so "now" and "now_ms" describe the same instant even while the clock
// runs. "now_ms" drops any part below a millisecond.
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
  // Both ends belong to the range: midnight on 1 January 2200 itself passes, one tick later is
  // refused.
  if (t < kMin || t > kMax) throw vask::errors::Invalid("the clock must stay between 1970 and 2200");
  return t;
}

// Strict about the JSON type: 3600 passes, while 3600.0 and "3600" are refused. The key must be
// present, since at() throws the library's own exception otherwise; callers test contains() first.
long long IntegerField(const json& j, const char* key) {
  if (!j.at(key).is_number_integer()) throw vask::errors::Invalid(std::string(key) + " must be an integer");
  return j.at(key).get<long long>();
}

std::string StringField(const json& j, const char* key) {
  if (!j.at(key).is_string()) throw vask::errors::Invalid(std::string(key) + " must be a string");
  return j.at(key).get<std::string>();
}

}  // namespace

// Handlers outlive this constructor, and the env passed in may not, so they capture the objects
// env refers to and a copy of the logger, never env itself. Daemon owns those objects and releases
// its services before them.
ControlService::ControlService(const ServiceEnv& env, Daemon& daemon)
    : HttpService(env, Listen{.unix_socket = control::ControlSocketPath(env.paths.root)}), daemon_(daemon) {
  auto& r = router();
  auto log = env.logger;
  Model& model = env.model;
  Clock& clock = env.clock;
  // The store is shared as const, yet handlers below change tool state through it: its setters are
  // const members, so const here does not mean read-only.
  const control::Store& store = env.store;

  // Set so that requests matching no route, or only the path of one, get the same JSON error shape
  // as failures inside handlers.
  r.SetNotFoundHandler([](ResponseWriter& w, Request& req) {
    ReplyError(w, 404, "no such route: " + req.method + " " + req.path);
  });
  r.SetMethodNotAllowedHandler([](ResponseWriter& w, Request& req) {
    ReplyError(w, 405, "method " + req.method + " is not allowed on " + req.path);
  });

  // The names are those registered with the daemon, whether or not each service is running at the
  // moment.
  r.Path("/health").Methods({"GET"}).Handler(Guard(log, [this](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, {{"status", "ok"}, {"pid", ::getpid()}, {"services", daemon_.ServiceNames()}});
  }));
  // The reset runs to its end before the reply is written, so a client that has read {"reset":
  // true} can rely on the model, store, clock and services being reset. If a step throws, that
  // reply is not sent.
  r.Path("/reset").Methods({"POST"}).Handler(Guard(log, [this, log](ResponseWriter& w, Request&) {
    daemon_.Reset();
    log.Infof("reset");
    ReplyJSON(w, 200, {{"reset", true}});
  }));

  // An absent parameter becomes "", which as a JSON pointer names the whole document.
  auto pointer = [](const Request& req) { return QueryParam(req, "pointer").value_or(""); };
  r.Path("/model").Methods({"GET"}).Handler(Guard(log, [&model, pointer](ResponseWriter& w, Request& req) {
    std::string p = pointer(req);
    // Asking Has first separates a missing value, answered with 404, from a value that exists and
    // happens to be null.
    if (!model.Has(p)) throw vask::errors::NotFound("no value at \"" + p + "\"");
    ReplyJSON(w, 200, model.Get(p));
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
    ReplyJSON(w, 200, ClockJSON(clock));
  }));
  r.Path("/clock/advance").Methods({"POST"}).Handler(Guard(log, [&clock](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    std::chrono::milliseconds by;
    // "by" wins when both fields are sent. Either may be negative, which moves the clock back.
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
    // Called only for its throw; the result is dropped. It has to come before Advance, so a
    // refused step leaves the clock where it was.
    InRange(clock.Now() + by);
    clock.Advance(by);
    ReplyJSON(w, 200, ClockJSON(clock));
  }));
  r.Path("/clock/set").Methods({"POST"}).Handler(Guard(log, [&clock](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    if (j.contains("now")) {
      clock.Set(InRange(control::ParseTime(StringField(j, "now"))));
    } else if (j.contains("now_ms")) {
      long long ms = IntegerField(j, "now_ms");
      // Checked as plain milliseconds, before the conversion to the clock's own finer unit could
      // overflow. The upper bound is the same instant as InRange's: 84,006 days from 1970 to 2200
      // times 86,400,000 ms.
      if (ms < 0 || ms > 7'258'118'400'000LL) throw vask::errors::Invalid("the clock must stay between 1970 and 2200");
      clock.Set(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
    } else {
      throw vask::errors::Invalid("set needs \"now\" (RFC 3339) or \"now_ms\"");
    }
    ReplyJSON(w, 200, ClockJSON(clock));
  }));
  r.Path("/clock/speed").Methods({"POST"}).Handler(Guard(log, [&clock](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    // contains() comes first because operator[] on a non-const object would insert a null under a
    // missing key.
    if (!j.contains("speed") || !j["speed"].is_number()) throw vask::errors::Invalid("speed needs a number \"speed\"");
    double speed = j["speed"].get<double>();
    // NaN compares false with both bounds and would slip through them, hence the separate isfinite
    // test. Zero is refused too, so this route cannot freeze the clock.
    if (!std::isfinite(speed) || speed <= 0 || speed > 1e6) {
      throw vask::errors::Invalid("speed must be a positive number up to 1e6");
    }
    clock.SetSpeed(speed);
    ReplyJSON(w, 200, ClockJSON(clock));
  }));

  r.Path("/tools").Methods({"GET"}).Handler(Guard(log, [&store](ResponseWriter& w, Request&) {
    // Started as an object so that having no behaviours answers {} and not null; the command list
    // below starts as an array for the same reason.
    json all = json::object();
    for (const auto& [verb, b] : store.ToolBehaviours()) all[verb] = control::ToJSON(b);
    ReplyJSON(w, 200, all);
  }));
  r.Path("/tools/{verb}").Methods({"PUT"}).Handler(Guard(log, [&store](ResponseWriter& w, Request& req) {
    const std::string& verb = req.vars.at("verb");
    // True for "" and for blanks alone. Inner blanks are legal, as in "zstackctl deploy", and the
    // verb is stored untrimmed.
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
    ReplyJSON(w, 200, {{"commands", list}});
  }));
  r.Path("/commands").Methods({"DELETE"}).Handler(Guard(log, [&store](ResponseWriter& w, Request&) {
    store.ClearCommands();
    w.WriteHeader(204);
  }));

  r.Path("/modules").Methods({"GET"}).Handler(Guard(log, [&store](ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, {{"modules", store.KernelModules()}});
  }));
  r.Path("/modules").Methods({"PUT"}).Handler(Guard(log, [&store](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    if (!j.contains("modules") || !j["modules"].is_array()) throw vask::errors::Invalid("needs \"modules\": [names]");
    // Names are collected and checked before the store is touched, so one bad entry leaves the old
    // list in place. An empty array is valid and sets an empty list.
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

  r.Path("/iscsi/sessions").Methods({"PUT"}).Handler(Guard(log, [&store](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    for (const char* key : {"target", "initiator", "lines"}) {
      if (!j.contains(key) || !j[key].is_string()) throw vask::errors::Invalid(std::string("needs \"") + key + "\": text");
    }
    store.SetISCSISessionLines(j["target"], j["initiator"], j["lines"]);
    w.WriteHeader(204);
  }));
  // The kernel's list of a target's logged-in initiators, in the fake tree.
  r.Path("/iscsi/static-sessions").Methods({"PUT"}).Handler(Guard(log, [](ResponseWriter& w, Request& req) {
    json j = BodyObject(req);
    if (!j.contains("target") || !j["target"].is_string() || !j.contains("initiators") || !j["initiators"].is_array()) {
      throw vask::errors::Invalid("needs \"target\": text and \"initiators\": [names]");
    }
    const std::string target = j["target"];
    // The name becomes one folder in the path below, so a slash, "." or ".." would make the path
    // point somewhere other than that target's folder.
    if (target.empty() || target.find('/') != std::string::npos || target == "." || target == "..") {
      throw vask::errors::Invalid("invalid target name");
    }
    std::string content;
    // One initiator per line: ["a", "b"] becomes "a\nb\n". An entry that is not a string throws
    // here, before the file is opened and emptied.
    for (const auto& i : j["initiators"]) content += i.get<std::string>() + "\n";
    const std::filesystem::path dir = std::filesystem::path("/config/target/iscsi") / target / "tpgt_1";
    // The target's folder must exist already; this route fills in a file and does not create
    // targets.
    if (!std::filesystem::is_directory(dir)) throw vask::errors::NotFound("no such target: " + target);
    // The whole list is replaced, and an empty one leaves an empty file. The stream is a
    // temporary, so it is closed, and its buffer written out, before the 204 goes back.
    std::ofstream(dir / "static_sessions", std::ios::trunc) << content;
    w.WriteHeader(204);
  }));

  AddHostedRoutes(r, daemon_, log);
  AddStorageStateRoutes(r, daemon_, log);
  AddMessageBoxRoutes(r, daemon_, log);
  AddFirmwareHookRoutes(r, env, std::make_shared<FirmwareHookCaller>(log));
}

}  // namespace sundrel::platform::daemon
