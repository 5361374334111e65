/*
 * Keeps the table of event types and runs the subscriptions of one event session. Subscribe asks
 * the type's manager, created on first use, or else starts a single subscription; each manager and
 * each single subscription gets a task that waits for events and pushes them into bounded queues.
 * The consumer is told through the notify function and takes items with TryPopOutgoing, or blocks
 * in PopOutgoing. mu_ guards the managers and subscriptions, q_mu_ the queues and the notify
 * function, tasks_mu_ the threads and ended_. End stops the token and joins the tasks, after which
 * no new one can start.
 */
#include "internal/api/events/session.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

namespace sundrel::api::events {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

std::string NewUUID() {
  // The generator must not be shared between threads without a lock, so each thread has its own.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Whether a failure of a source is only the end of the session.
bool IsEndOfSession(const std::exception& e, const vask::ctx::Context& ctx) {
  // Once the session has stopped, a failure of any kind counts as its end. Before that kCanceled
  // alone does, so a source that ends this way stops its task without an error report.
  return ctx.Done() || vask::errors::KindOf(e) == Kind::kCanceled;
}

// Releases a source whose end is already decided; a failure of its Close
// leaves nothing more to release.
template <class Source>
void CloseQuietly(Source& source) noexcept {
  try {
    source.Close();
  } catch (...) {
  }
}

constexpr std::string_view kStreamError = "subscription stream error";

}  // namespace

Error ErrInvalidEventType() { return Error(Kind::kInvalid, "invalid event type", std::string(kErrInvalidEventType)); }

EventValue::EventValue(nlohmann::json value) : build_([v = std::move(value)] { return v; }) {}

// A default-constructed value has no builder and gives null.
nlohmann::json EventValue::ToJSON() const { return build_ ? build_() : nlohmann::json(); }

nlohmann::json EventPayload::ToJSON() const {
  return {{"subscription_id", subscription_id}, {"event_type", event_type}, {"payload", payload.ToJSON()}};
}

// --- registry ---

void Registry::RegisterSubscribeFunc(std::string event_type, SubscribeFunc fn) {
  std::lock_guard lock(mu_);
  // Registering a type again replaces the earlier function. A type may be in both tables;
  // Session::Subscribe then uses the manager.
  single_[std::move(event_type)] = std::move(fn);
}

void Registry::RegisterSubscriptionManager(std::string event_type, NewSubscriptionManager fn) {
  std::lock_guard lock(mu_);
  managers_[std::move(event_type)] = std::move(fn);
}

SubscribeFunc Registry::FindSubscribeFunc(std::string_view event_type) const {
  std::lock_guard lock(mu_);
  auto it = single_.find(event_type);
  // Returns a copy, so the caller runs the function without holding the registry's lock.
  return it == single_.end() ? nullptr : it->second;
}

NewSubscriptionManager Registry::FindSubscriptionManager(std::string_view event_type) const {
  std::lock_guard lock(mu_);
  auto it = managers_.find(event_type);
  return it == managers_.end() ? nullptr : it->second;
}

Registry& DefaultRegistry() {
  // Built on first use, so registrations made during static initialisation find it ready whatever
  // their order.
  static Registry registry;
  return registry;
}

void RegisterSubscribeFunc(std::string event_type, SubscribeFunc fn) {
  DefaultRegistry().RegisterSubscribeFunc(std::move(event_type), std::move(fn));
}

void RegisterSubscriptionManager(std::string event_type, NewSubscriptionManager fn) {
  DefaultRegistry().RegisterSubscriptionManager(std::move(event_type), std::move(fn));
}

// --- session ---

Session::Session(const Registry& registry, vask::ctx::Context request_ctx, std::string user_id)
    : registry_(registry), id_(NewUUID()), user_id_(std::move(user_id)) {
  ctx_ = request_ctx.WithStopToken(stop_.get_token());
  // Links one way: the end of the request stops the session, while End leaves the request alone.
  // If the request has already ended, the callback runs right here.
  chain_.emplace(request_ctx.StopToken(), std::function<void()>([this] { stop_.request_stop(); }));
}

// The tasks capture a bare `this`, so they have to be joined before the members go.
Session::~Session() { End(); }

std::shared_ptr<Session> NewSession(const Registry& registry, const vask::ctx::Context& request_ctx,
                                    std::string user_id) {
  return std::make_shared<Session>(registry, request_ctx, std::move(user_id));
}

std::string Session::Subscribe(const std::string& event_type, const nlohmann::json& condition) {
  std::shared_ptr<SessionSubscriptionTypeHandler> manager;
  {
    // Look-up and creation are one critical section: one manager per type.
    std::lock_guard lock(mu_);
    if (auto it = managers_.find(event_type); it != managers_.end()) {
      manager = it->second;
    } else {
      try {
        manager = NewManagerLocked(event_type);
      } catch (const Error& e) {
        // An unknown type is no failure yet: manager stays null, and the type is looked up among
        // the single subscriptions after mu_ is released.
        if (!e.Has(kErrInvalidEventType)) throw Error("create subscription manager failed", e);
      }
    }
  }
  if (!manager) return SubscribeSingle(event_type, condition);
  try {
    return manager->Subscribe(ctx_, condition);
  } catch (...) {
    throw Error("subscribe failed", vask::errors::FromCurrent());
  }
}

// The caller holds mu_. The entry is made before the task starts, and the task needs mu_ to remove
// it, so it cannot do so before Subscribe has left its critical section.
std::shared_ptr<SessionSubscriptionTypeHandler> Session::NewManagerLocked(const std::string& event_type) {
  auto factory = registry_.FindSubscriptionManager(event_type);
  if (!factory) throw ErrInvalidEventType();
  std::shared_ptr<SessionSubscriptionTypeHandler> manager;
  try {
    manager = factory(*this);
  } catch (...) {
    throw Error("create subscription manager failed", vask::errors::FromCurrent());
  }
  if (!manager) throw Error(Kind::kInternal, "create subscription manager failed: no manager");
  managers_[event_type] = manager;

  bool started = StartTask([this, manager, event_type] {
    for (;;) {
      SessionSubscriptionTypeHandler::Received got;
      try {
        got = manager->Recv(ctx_);
      } catch (const std::exception& e) {
        if (!IsEndOfSession(e, ctx_)) {
          const auto* re = dynamic_cast<const RecvError*>(&e);
          PushError({re ? re->SubscriptionID() : std::string(), event_type, std::string(kStreamError),
                     std::string(kInternalErrorCode)});
        }
        break;
      }
      // False means that the session stopped while the queue was full; the event is dropped.
      if (!PushEvent({std::move(got.subscription_id), event_type, std::move(got.event)})) break;
    }
    {
      std::lock_guard lock(mu_);
      // Removing the entry lets the next Subscribe create a fresh manager. The comparison keeps
      // the task from removing any manager but its own.
      if (auto it = managers_.find(event_type); it != managers_.end() && it->second == manager) managers_.erase(it);
    }
    CloseQuietly(*manager);
  });
  if (!started) {
    // Erases without locking, as the caller already holds mu_.
    managers_.erase(event_type);
    CloseQuietly(*manager);
    throw Error(Kind::kCanceled, "create subscription manager failed: session ended");
  }
  return manager;
}

std::string Session::SubscribeSingle(const std::string& event_type, const nlohmann::json& condition) {
  auto fn = registry_.FindSubscribeFunc(event_type);
  if (!fn) throw ErrInvalidEventType();
  std::shared_ptr<Subscription> sub;
  try {
    sub = fn(ctx_, condition);
  } catch (...) {
    throw Error("subscribe failed", vask::errors::FromCurrent());
  }
  if (!sub) throw Error(Kind::kInternal, "subscribe failed: no subscription");
  std::string id = NewUUID();
  {
    // Stored before the task starts: a source that fails at once would otherwise erase nothing,
    // and the dead entry would be added afterwards.
    std::lock_guard lock(mu_);
    subscriptions_[id] = sub;
  }
  bool started = StartTask([this, sub, id, event_type] {
    for (;;) {
      EventValue event;
      try {
        event = sub->NextEvent(ctx_);
      } catch (const std::exception& e) {
        if (!IsEndOfSession(e, ctx_)) {
          PushError({id, event_type, std::string(kStreamError), std::string(kInternalErrorCode)});
        }
        break;
      }
      if (!PushEvent({id, event_type, std::move(event)})) break;
    }
    // After an Unsubscribe this is the second Close of the same source.
    CloseQuietly(*sub);
    std::lock_guard lock(mu_);
    if (auto it = subscriptions_.find(id); it != subscriptions_.end() && it->second == sub) subscriptions_.erase(it);
  });
  if (!started) {
    {
      std::lock_guard lock(mu_);
      subscriptions_.erase(id);
    }
    CloseQuietly(*sub);
    throw Error(Kind::kCanceled, "subscribe failed: session ended");
  }
  return id;
}

void Session::Unsubscribe(const std::string& subscription_id) {
  // Sources are closed with mu_ held, so their Close and Unsubscribe must not wait for a task,
  // which needs mu_ to finish. If one throws, the entry stays.
  std::lock_guard lock(mu_);
  for (auto& [type, manager] : managers_) {
    if (!manager->HasSubscription(subscription_id)) continue;
    try {
      manager->Unsubscribe(subscription_id);
    } catch (...) {
      throw Error("unsubscribe failed", vask::errors::FromCurrent());
    }
  }
  if (auto it = subscriptions_.find(subscription_id); it != subscriptions_.end()) {
    try {
      it->second->Close();
    } catch (...) {
      throw Error("unsubscribe failed", vask::errors::FromCurrent());
    }
    subscriptions_.erase(it);
  }
}

bool Session::StartTask(std::function<void()> body) {
  // Checking ended_ and adding the thread under one lock means that End either finds the thread to
  // join or prevents its start.
  std::lock_guard lock(tasks_mu_);
  if (ended_) return false;
  tasks_.emplace_back(std::move(body));
  return true;
}

template <class Payload>
bool Session::Push(std::deque<Payload>& queue, Payload p) {
  std::function<void()> notify;
  {
    std::unique_lock lock(q_mu_);
    // Blocks the source's task while its queue is full. Events and errors have separate limits, so
    // waiting events do not hold up an error. If there is room, the item is queued even after a
    // stop.
    if (!q_cv_.wait(lock, stop_.get_token(), [&queue] { return queue.size() < kQueueCapacity; })) return false;
    queue.push_back(std::move(p));
    q_cv_.notify_all();
    notify = notify_;
  }
  // Called after q_mu_ is released, because the notified side calls TryPopOutgoing, which locks it
  // again.
  if (notify) notify();
  return true;
}

bool Session::PushEvent(EventPayload p) { return Push(events_, std::move(p)); }
bool Session::PushError(SubscriptionErrorPayload p) { return Push(errors_, std::move(p)); }

void Session::SetOutgoingNotify(std::function<void()> notify) {
  std::lock_guard lock(q_mu_);
  // A push may have copied the old function already and still call it, so clearing it is final
  // only after End.
  notify_ = std::move(notify);
}

std::optional<Session::Outgoing> Session::PopOutgoing(std::stop_token stop) {
  std::unique_lock lock(q_mu_);
  if (!q_cv_.wait(lock, stop, [this] { return !events_.empty() || !errors_.empty(); })) return std::nullopt;
  return TakeLocked();
}

std::optional<Session::Outgoing> Session::TryPopOutgoing() {
  std::lock_guard lock(q_mu_);
  if (events_.empty() && errors_.empty()) return std::nullopt;
  return TakeLocked();
}

std::optional<Session::Outgoing> Session::TakeLocked() {
  // When both queues hold items, the flag alternates between them. With events a, b, error x and
  // the flag false, the order is a, x, b. The flag flips on each take, even when one queue is
  // empty.
  bool take_error = !errors_.empty() && (events_.empty() || pick_error_first_);
  pick_error_first_ = !pick_error_first_;
  std::optional<Outgoing> out;
  if (take_error) {
    out.emplace(std::move(errors_.front()));
    errors_.pop_front();
  } else {
    out.emplace(std::move(events_.front()));
    events_.pop_front();
  }
  // Wakes the pushes that wait for room.
  q_cv_.notify_all();
  return out;
}

// Must not be called from one of the session's own tasks, which would then join itself. A later
// call finds no threads left and returns at once.
void Session::End() {
  stop_.request_stop();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    ended_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

}  // namespace sundrel::api::events
