#pragma once

// A stand-in for the console's alarm manager: the alarm manifest, the
// default alarms and alarm events of an application, kept as they arrive.
// With a callback URL set, each posted event is delivered as an action to
// every alarm whose trigger is "drive:" + the event's id: the application's
// alarms (its last PUT, receivers from their per-user preferences) and the
// per-user alarms (each owner with its preferences), one envelope per alarm,
// posted after the set delay on a task of the stand-in's own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/http/mux/mux.h"
#include "vask/http/server/server.h"
#include "vask/logger/logger.h"

namespace sundrel::platform::alarm {

// The per-user alarms by owner: {user id: [alarm, ...]} as the per-user
// alarm API keeps them (trigger_categories, preferences).
using UserAlarms = std::function<std::string()>;

struct Options {
  std::string address = "127.0.0.1";
  // The console's alarm manager listens on 11010; tests give 0.
  std::uint16_t port = 11010;
  vask::logger::Logger logger;
  UserAlarms user_alarms;  // absent: none
};

struct CallbackOptions {
  std::string url;  // empty: no delivery
  std::chrono::milliseconds delay{0};
};

// One action posted to the callback, with its answer (status 0 and an
// error when none came).
struct Delivery {
  std::string alarm_id;
  std::string event_id;
  std::string envelope;
  int status = 0;
  std::string body;
  std::string error;
};

struct Call {
  std::string method;
  std::string path;
  std::string source;        // "X-Source"
  std::string content_type;  // "Content-Type"
  std::string body;
};

struct Reply {
  int status = 0;  // 0: the endpoint's success status
  std::string body;
};

// Keys of the endpoints, for SetReply.
inline constexpr const char* kManifest = "manifest";
inline constexpr const char* kAlarms = "alarms";
inline constexpr const char* kEvents = "events";

class StandIn {
 public:
  explicit StandIn(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Start();
  void Stop();
  std::uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"

  // Forgets the replies set and everything received.
  void Reset();
  void SetReply(const std::string& key, Reply reply);
  std::vector<Call> Calls() const;
  // The last manifest, default alarms and events received, by application.
  std::map<std::string, std::string> Manifests() const;
  std::map<std::string, std::string> Alarms() const;
  std::vector<std::string> Events() const;

  void SetCallback(CallbackOptions callback);
  CallbackOptions Callback() const;
  std::vector<Delivery> Deliveries() const;
  // The envelopes an event list gives, by alarm (what Deliver posts).
  std::vector<std::pair<std::string, std::string>> Envelopes(const std::string& events) const;

  // The application's alarms as the per-user alarm API lists them to an
  // administrator (a JSON list): id "<application>-<index>", title,
  // trigger and action categories, and the user's preferences (as patched,
  // else as sent, else both off).
  std::string UserView(const std::string& user) const;
  // Merges a preference patch into the user's preferences of an application
  // alarm; none when no application alarm has the id, else the result.
  std::optional<std::string> PatchPreferences(const std::string& user, const std::string& alarm_id,
                                              const std::string& patch);

 private:
  void Serve(const std::string& key, int success, vask::http::server::ResponseWriter& w,
             vask::http::server::Request& r);
  void Deliver(const std::string& events);

  Options options_;
  vask::http::mux::Router router_;
  std::unique_ptr<vask::http::server::Server> http_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> manifests_;
  std::map<std::string, std::string> alarms_;
  std::vector<std::string> events_;
  // (user, application alarm id) to the user's patched preferences (JSON).
  std::map<std::pair<std::string, std::string>, std::string> preferences_;
  CallbackOptions callback_;
  std::vector<Delivery> deliveries_;
  std::vector<std::jthread> deliverers_;
};

}  // namespace sundrel::platform::alarm
