/*
 * Serves three endpoints through one handler, which logs the call, applies a canned reply if one
 * is set, and otherwise stores the payload. An accepted event list, when a callback URL is set,
 * starts a thread that builds envelopes from the alarms then held and posts them one by one.
 * Server threads, delivery threads and the test share state under mu_, which isn't recursive, so a
 * method that locks can't be called with it held. Stop joins the deliveries before it shuts the
 * server down.
 */
#include "platform/alarm/standin.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/service/http/client/client.h"

namespace sundrel::platform::alarm {

using vask::http::server::Request;
using vask::http::server::ResponseWriter;

// port_ is read from options_, not from the moved parameter, which works because options_ is
// declared first. The handlers capture this, so the object must stay where it was built.
StandIn::StandIn(Options options) : options_(std::move(options)), port_(options_.port) {
  router_.Handle("/api/v1/alarms/manifest", [this](ResponseWriter& w, Request& r) { Serve(kManifest, 204, w, r); })
      .Methods({"POST"});
  router_.Handle("/api/v1/alarms", [this](ResponseWriter& w, Request& r) { Serve(kAlarms, 204, w, r); })
      .Methods({"PUT"});
  router_.Handle("/api/v1/alarms/events", [this](ResponseWriter& w, Request& r) { Serve(kEvents, 202, w, r); })
      .Methods({"POST"});
}

StandIn::~StandIn() { Stop(); }

void StandIn::Start() {
  if (http_) return;
  vask::http::server::ServerOptions so;
  so.address = options_.address;
  so.port = port_;
  so.logger = options_.logger;
  http_ = std::make_unique<vask::http::server::Server>(so, router_.AsHandler());
  http_->Start();
  // With port 0 the system picks one, so the real number is read back for Port and Address. It is
  // kept after Stop, and a later Start asks for the same port again.
  port_ = http_->Port();
}

void StandIn::Stop() {
  std::vector<std::jthread> deliverers;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it: a delivery needs mu_ to record its result,
    // so joining with the lock held could wait forever.
    deliverers.swap(deliverers_);
  }
  deliverers.clear();  // joins the deliveries under way
  if (!http_) return;
  try {
    http_->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  } catch (const std::exception&) {
  }
  http_.reset();
}

std::uint16_t StandIn::Port() const { return port_; }
std::string StandIn::Address() const { return fmt::format("{}:{}", options_.address, port_); }

// Leaves deliverers_ alone, because destroying a jthread joins it and a running delivery may be
// waiting for mu_. Such a delivery can still add its result after the reset.
void StandIn::Reset() {
  std::lock_guard lock(mu_);
  replies_.clear();
  calls_.clear();
  manifests_.clear();
  alarms_.clear();
  events_.clear();
  callback_ = {};
  deliveries_.clear();
  preferences_.clear();
}

void StandIn::SetReply(const std::string& key, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[key] = std::move(reply);
}
std::vector<Call> StandIn::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::map<std::string, std::string> StandIn::Manifests() const {
  std::lock_guard lock(mu_);
  return manifests_;
}
std::map<std::string, std::string> StandIn::Alarms() const {
  std::lock_guard lock(mu_);
  return alarms_;
}
std::vector<std::string> StandIn::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void StandIn::Serve(const std::string& key, int success, ResponseWriter& w, Request& r) {
  Reply reply;
  std::string source = r.headers.Get("X-Source");
  {
    std::lock_guard lock(mu_);
    calls_.push_back({r.method, r.path, source, r.headers.Get("Content-Type"), r.body});
    if (auto it = replies_.find(key); it != replies_.end()) reply = it->second;
  }
  // A canned status other than 0 settles the answer: with 503 set, the call is logged but its
  // payload is neither stored nor delivered. A reply with status 0 and a body goes the normal way
  // and sends that body with the success status.
  if (reply.status == 0) {
    // Payloads other than the manifest must be JSON.
    if (key != kManifest && !nlohmann::json::accept(r.body)) {
      w.WriteHeader(400);
      w.Write("invalid JSON body");
      return;
    }
    std::lock_guard lock(mu_);
    if (key == kManifest) manifests_[source] = r.body;
    if (key == kAlarms) alarms_[source] = r.body;
    if (key == kEvents) events_.push_back(r.body);
    reply.status = success;
    if (key == kEvents && !callback_.url.empty()) {
      // The body is copied since the request may end before the thread does. The sender gets its
      // answer without waiting for the callback.
      deliverers_.emplace_back([this, body = r.body] { Deliver(body); });
    }
  }
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

void StandIn::SetCallback(CallbackOptions callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}
CallbackOptions StandIn::Callback() const {
  std::lock_guard lock(mu_);
  return callback_;
}
std::vector<Delivery> StandIn::Deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

namespace {

using nlohmann::json;

// Whether a list of categories (lists of {"id"}) names the trigger.
bool Names(const json& categories, const std::string& trigger) {
  if (!categories.is_array()) return false;
  for (const auto& category : categories) {
    // Accepts both shapes in use: a bare list such as [[{"id": "drive:x"}]] from triggers_data,
    // and objects with a "triggers" list from trigger_categories.
    const json& items = category.is_object() ? category.value("triggers", json::array()) : category;
    if (!items.is_array()) continue;
    for (const auto& item : items) {
      if (item.is_object() && item.value("id", "") == trigger) return true;
    }
  }
  return false;
}

// Calls fn(id, alarm) for every application alarm, in order.
template <class Fn>
void ForEachAppAlarm(const std::map<std::string, std::string>& app_alarms, Fn&& fn) {
  for (const auto& [source, body] : app_alarms) {
    json alarms = json::parse(body, nullptr, false);
    if (!alarms.is_array()) continue;
    for (std::size_t i = 0; i < alarms.size(); ++i) {
      // The index counts skipped entries too, so an id depends only on the position in the list
      // sent: for source "notes", an object, a number and an object give notes-0 and notes-2.
      if (alarms[i].is_object()) fn(fmt::format("{}-{}", source.empty() ? "app" : source, i), alarms[i]);
    }
  }
}

}  // namespace

std::string StandIn::UserView(const std::string& user) const {
  std::lock_guard lock(mu_);
  json out = json::array();
  ForEachAppAlarm(alarms_, [&](const std::string& id, const json& alarm) {
    json view = {{"id", id}, {"title", alarm.value("title", "")}, {"created_at", ""},
                 {"trigger_categories", json::array()}, {"action_categories", json::array()},
                 {"preferences", {{"push", false}, {"email", false}}}};
    for (const auto& c : alarm.value("triggers_data", json::array())) view["trigger_categories"].push_back({{"triggers", c}});
    for (const auto& c : alarm.value("actions_data", json::array())) {
      view["action_categories"].push_back({{"id", c.empty() ? std::string() : c[0].value("id", std::string())}, {"actions", c}});
    }
    for (const auto& p : alarm.value("per_user_notification_preferences", json::array())) {
      if (p.is_object() && p.value("user_id", "") == user) {
        view["preferences"] = {{"push", p.value("push", false)}, {"email", p.value("email", false)}};
      }
    }
    if (auto it = preferences_.find({user, id}); it != preferences_.end()) view["preferences"] = json::parse(it->second);
    out.push_back(std::move(view));
  });
  return out.dump();
}

std::optional<std::string> StandIn::PatchPreferences(const std::string& user, const std::string& alarm_id,
                                                     const std::string& patch) {
  // UserView takes mu_ itself, so it has to run before the lock below.
  json views = json::parse(UserView(user));
  std::lock_guard lock(mu_);
  for (const auto& v : views) {
    if (v.value("id", "") != alarm_id) continue;
    json prefs = v["preferences"];
    // A merge patch changes only the keys it names: {"push": true} over {"push": false, "email":
    // true} leaves both true. The result is stored beside the alarm, not in it, so a later PUT of
    // the alarms doesn't undo it.
    prefs.merge_patch(json::parse(patch));
    preferences_[{user, alarm_id}] = prefs.dump();
    return prefs.dump();
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> StandIn::Envelopes(const std::string& events) const {
  std::vector<std::pair<std::string, std::string>> out;
  json list = json::parse(events, nullptr, false);
  if (!list.is_array()) return out;
  std::map<std::string, std::string> app_alarms;
  std::map<std::pair<std::string, std::string>, std::string> patched;
  {
    // Works on copies, so the lock is free while user_alarms, which is the caller's code, runs and
    // the JSON is built.
    std::lock_guard lock(mu_);
    app_alarms = alarms_;
    patched = preferences_;
  }
  json users = json::object();
  if (options_.user_alarms) {
    users = json::parse(options_.user_alarms(), nullptr, false);
    if (!users.is_object()) users = json::object();
  }
  for (const auto& event : list) {
    if (!event.is_object() || !event.contains("id") || !event["id"].is_string()) continue;
    const std::string trigger = "drive:" + event["id"].get<std::string>();
    // One envelope per matching alarm and event, so two events that match the same alarm give two
    // envelopes.
    auto envelope = [&](const std::string& alarm_id, json receivers) {
      json e = {{"alarm_id", alarm_id}, {"events", json::array({event})}, {"receivers", std::move(receivers)}};
      out.emplace_back(alarm_id, e.dump());
    };
    ForEachAppAlarm(app_alarms, [&](const std::string& id, const json& alarm) {
      if (!Names(alarm.value("triggers_data", json::array()), trigger)) return;
      // The preferences as sent, with the users' patched ones over them.
      std::map<std::string, json> prefs;
      for (const auto& p : alarm.value("per_user_notification_preferences", json::array())) {
        if (p.is_object()) prefs[p.value("user_id", "")] = {{"push", p.value("push", false)}, {"email", p.value("email", false)}};
      }
      // Patched users are added even when the alarm's own list lacks them. Users with both
      // channels off still become receivers.
      for (const auto& [key, value] : patched) {
        if (key.second == id) prefs[key.first] = json::parse(value);
      }
      json receivers = json::array();
      for (const auto& [user, p] : prefs) {
        receivers.push_back({{"user_id", user}, {"email", p.value("email", false)}, {"push", p.value("push", false)}});
      }
      envelope(id, std::move(receivers));
    });
    for (const auto& [user, alarms] : users.items()) {
      if (!alarms.is_array()) continue;
      for (const auto& alarm : alarms) {
        if (!alarm.is_object() || !Names(alarm.value("trigger_categories", json::array()), trigger)) continue;
        json prefs = alarm.value("preferences", json::object());
        envelope(alarm.value("id", ""), json::array({{{"user_id", user},
                                                      {"email", prefs.value("email", false)},
                                                      {"push", prefs.value("push", false)}}}));
      }
    }
  }
  return out;
}

void StandIn::Deliver(const std::string& events) {
  // The callback is read once, before the delay, so a later change doesn't redirect this delivery.
  // The alarms are read after it, so a PUT during the delay still counts.
  const CallbackOptions callback = Callback();
  if (callback.delay.count() > 0) std::this_thread::sleep_for(callback.delay);
  orvane::service::http::client::HttpClient client(options_.logger, "alarm-standin", "1");
  client.SetTimeout(std::chrono::seconds(10));
  for (const auto& [alarm_id, envelope] : Envelopes(events)) {
    Delivery d{alarm_id, json::parse(envelope)["events"][0].value("id", ""), envelope};
    // A failed post leaves status 0 and the error text, and the remaining envelopes are still
    // sent.
    try {
      auto resp = client.Do({}, {.method = "POST",
                                 .url = callback.url,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = envelope});
      d.status = resp.status_code;
      d.body = resp.body;
    } catch (const std::exception& e) {
      d.error = e.what();
    }
    std::lock_guard lock(mu_);
    deliveries_.push_back(std::move(d));
  }
}

}  // namespace sundrel::platform::alarm
