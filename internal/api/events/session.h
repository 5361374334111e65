#pragma once

// The event session of one event websocket: the subscriptions a client made
// on it, the queues that carry their events to the socket's writer, and the
// registry of event types through which the sources plug in.
//
//   Registry registry;
//   registry.RegisterSubscribeFunc("fileSharing.feature.change", SubscribeFeatureEvents);
//   auto session = NewSession(registry, ctx, user_id);
//   std::string id = session->Subscribe("fileSharing.feature.change", nullptr);
//   ... session->PopOutgoing(stop) on the writer ...
//   session->End();  // every subscription task stops, closes its source and is joined
//
// Errors are vask::errors::Error; an unknown type is ErrInvalidEventType.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/events/errors.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::api::events {

// One event as a source produced it. Its JSON is built when the frame is
// encoded, so time values inside it follow the websocket's time format.
class EventValue {
 public:
  EventValue() = default;
  EventValue(nlohmann::json value);  // NOLINT: a JSON value is an event as it stands
  // A value converted with its to_json at encoding time. The JSON type is a
  // parameter so that only the caller needs <nlohmann/json.hpp>.
  template <class T, class Json = nlohmann::json>
  static EventValue Of(T value) {
    EventValue e;
    e.build_ = [v = std::move(value)] { return Json(v); };
    return e;
  }
  // Null for a default-built value.
  nlohmann::json ToJSON() const;

 private:
  std::function<nlohmann::json()> build_;
};

// Body of an "event" frame.
struct EventPayload {
  std::string subscription_id;  // "subscription_id"
  std::string event_type;       // "event_type"
  EventValue payload;           // "payload"
  nlohmann::json ToJSON() const;
};

// What a failing subscription reports to the session.
struct SubscriptionErrorPayload {
  std::string subscription_id;
  std::string event_type;
  std::string message;
  std::string code;  // may be empty
};

// One subscription with a source of its own.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Releases the source; a second call does nothing. Throws on failure.
  virtual void Close() = 0;
  // Waits for the next event. Throws when the source ends, and (kind
  // canceled) when ctx's stop token is stopped.
  virtual EventValue NextEvent(const vask::ctx::Context& ctx) = 0;
};

// Thrown by SessionSubscriptionTypeHandler::Recv to name the subscription
// whose stream failed ("" when the failure is not one subscription's).
class RecvError : public vask::errors::Error {
 public:
  RecvError(std::string subscription_id, const vask::errors::Error& cause)
      : vask::errors::Error(cause), subscription_id_(std::move(subscription_id)) {}
  const std::string& SubscriptionID() const { return subscription_id_; }

 private:
  std::string subscription_id_;
};

// A per-session manager that serves many subscriptions of one type from one
// shared source. The session calls HasSubscription, Unsubscribe and Close
// under its own lock: they must not call back into the session.
class SessionSubscriptionTypeHandler {
 public:
  struct Received {
    std::string subscription_id;
    EventValue event;
  };
  virtual ~SessionSubscriptionTypeHandler() = default;
  // Releases the shared source and forgets every subscription.
  virtual void Close() = 0;
  virtual bool HasSubscription(const std::string& subscription_id) = 0;
  // Waits for the next event of any subscription. Throws (a RecvError when
  // one subscription's stream failed; kind canceled once ctx is stopped).
  virtual Received Recv(const vask::ctx::Context& ctx) = 0;
  // Adds a subscription described by the condition and returns its id.
  virtual std::string Subscribe(const vask::ctx::Context& ctx, const nlohmann::json& condition) = 0;
  virtual void Unsubscribe(const std::string& subscription_id) = 0;
};

class Session;

using SubscribeFunc =
    std::function<std::shared_ptr<Subscription>(const vask::ctx::Context& ctx, const nlohmann::json& condition)>;
using NewSubscriptionManager = std::function<std::shared_ptr<SessionSubscriptionTypeHandler>(Session& session)>;

// The two registries of event types: single subscriptions and per-session
// managers. Filled during route registration, read by every session.
class Registry {
 public:
  void RegisterSubscribeFunc(std::string event_type, SubscribeFunc fn);
  void RegisterSubscriptionManager(std::string event_type, NewSubscriptionManager fn);
  // Null when the type is not registered that way.
  SubscribeFunc FindSubscribeFunc(std::string_view event_type) const;
  NewSubscriptionManager FindSubscriptionManager(std::string_view event_type) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SubscribeFunc, std::less<>> single_;
  std::map<std::string, NewSubscriptionManager, std::less<>> managers_;
};

// The process's registry, which the event routes serve from and the route
// registrations of the sources fill.
Registry& DefaultRegistry();
void RegisterSubscribeFunc(std::string event_type, SubscribeFunc fn);
void RegisterSubscriptionManager(std::string event_type, NewSubscriptionManager fn);

inline constexpr std::size_t kQueueCapacity = 100;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Outgoing = std::variant<EventPayload, SubscriptionErrorPayload>;

  // Use NewSession.
  Session(const Registry& registry, vask::ctx::Context request_ctx, std::string user_id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  // The user who opened the session ("" when the request had none).
  const std::string& UserID() const { return user_id_; }
  // The context handed to the sources: the request's values (its auth
  // user), stopped when the session ends.
  const vask::ctx::Context& Context() const { return ctx_; }

  // Adds a subscription and returns its id. Throws ErrInvalidEventType
  // (wrapped) for a type in neither registry, or the source's failure.
  std::string Subscribe(const std::string& event_type, const nlohmann::json& condition);
  // Removes the subscription; an id found nowhere is no error.
  void Unsubscribe(const std::string& subscription_id);

  // The writer's side of the two queues: the next event or error report,
  // whichever is ready first, or nothing once `stop` is stopped.
  std::optional<Outgoing> PopOutgoing(std::stop_token stop);
  // The same without waiting: nothing when both queues are empty. For a
  // writer told of new items by the notify below.
  std::optional<Outgoing> TryPopOutgoing();
  // Called after each item is queued, on the task that queued it and with
  // no lock of the session held; it must not block. Set it before the
  // first subscription.
  void SetOutgoingNotify(std::function<void()> notify);

  // Stops the context; every subscription and manager task then stops
  // quietly, closes its source and removes itself. Waits for them all.
  void End();

 private:
  std::shared_ptr<SessionSubscriptionTypeHandler> NewManagerLocked(const std::string& event_type);
  std::string SubscribeSingle(const std::string& event_type, const nlohmann::json& condition);
  // False, starting nothing, once the session has ended.
  bool StartTask(std::function<void()> body);
  // Wait while the queue is full; false when the session ended first.
  bool PushEvent(EventPayload p);
  bool PushError(SubscriptionErrorPayload p);
  template <class Payload>
  bool Push(std::deque<Payload>& queue, Payload p);
  std::optional<Outgoing> TakeLocked();  // q_mu_ held, a queue not empty

  const Registry& registry_;
  const std::string id_;
  const std::string user_id_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> chain_;  // request end -> session end
  vask::ctx::Context ctx_;

  std::mutex mu_;  // subscriptions_ and managers_
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;
  std::map<std::string, std::shared_ptr<SessionSubscriptionTypeHandler>> managers_;

  std::mutex q_mu_;
  std::condition_variable_any q_cv_;
  std::deque<EventPayload> events_;
  std::deque<SubscriptionErrorPayload> errors_;
  bool pick_error_first_ = false;  // alternates, so neither queue starves
  std::function<void()> notify_;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
  bool ended_ = false;
};

// A session with a new random id whose context derives from the request's
// and whose user is `user_id`.
std::shared_ptr<Session> NewSession(const Registry& registry, const vask::ctx::Context& request_ctx,
                                    std::string user_id);

}  // namespace sundrel::api::events
