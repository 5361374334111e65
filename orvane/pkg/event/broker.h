#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace orvane::event {

// Code of ErrSubscriptionClosed.
inline constexpr std::string_view kErrSubscriptionClosed = "subscription closed";

inline vask::errors::Error ErrSubscriptionClosed() {
  return vask::errors::Error(vask::errors::Kind::kCanceled, std::string(kErrSubscriptionClosed),
                             std::string(kErrSubscriptionClosed));
}

// The error of a context that ended: "context canceled" or
// "context deadline exceeded".
inline vask::errors::Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) return vask::errors::Error(vask::errors::Kind::kCanceled, "context canceled");
  return vask::errors::Error(vask::errors::Kind::kTimeout, "context deadline exceeded");
}

// A bounded first-in first-out queue of events that can be closed. With
// capacity 0 it takes an event only while a receiver is waiting for one.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // Takes the event unless the queue is full or closed; never waits.
  bool TryPush(T event) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= std::max(capacity_, waiting_)) return false;
    items_.push_back(std::move(event));
    cv_.notify_one();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  enum class Result { kEvent, kClosed, kDone };

  // Waits for an event, for the queue to be closed and empty, or for the
  // context to end. Queued events come before the close.
  Result Receive(const vask::ctx::Context& ctx, T& out) {
    std::unique_lock lock(mu_);
    ++waiting_;
    auto ready = [&] { return !items_.empty() || closed_; };
    bool got = true;
    std::stop_token token = ctx.StopToken();
    if (ctx.Done()) {
      got = false;
    } else if (auto deadline = ctx.Deadline()) {
      got = cv_.wait_until(lock, token, *deadline, ready);
    } else {
      got = cv_.wait(lock, token, ready);
    }
    --waiting_;
    if (!got || ctx.Done()) return Result::kDone;
    if (items_.empty()) return Result::kClosed;
    out = std::move(items_.front());
    items_.pop_front();
    return Result::kEvent;
  }

  // The next event without waiting, or nothing.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T event = std::move(items_.front());
    items_.pop_front();
    return event;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

template <class T>
class Broker;

// One subscriber's end of a broker: a bounded queue of events.
template <class T>
class Subscription {
 public:
  std::int64_t ID() const { return id_; }

  // Leaves the broker and closes the queue (once). Returns the error the
  // broker closed the subscription with, if it did so first.
  std::optional<vask::errors::Error> Close();

  // The next event. Throws the context's error when it ends first (even
  // with events queued), and once the queue is closed and drained the
  // broker's close error or ErrSubscriptionClosed.
  T Recv(const vask::ctx::Context& ctx);

  // The queue, for receiving only.
  Queue<T>& Events() { return *ch_; }

 private:
  friend class Broker<T>;
  Subscription(std::shared_ptr<typename Broker<T>::Shared> broker, std::int64_t id, std::size_t capacity)
      : broker_(std::move(broker)), id_(id), ch_(std::make_shared<Queue<T>>(capacity)) {}

  std::shared_ptr<typename Broker<T>::Shared> broker_;
  const std::int64_t id_;
  std::shared_ptr<Queue<T>> ch_;
  std::optional<vask::errors::Error> err_;  // guarded by the broker's lock
};

// A typed publish/subscribe broker. Publish never waits: a subscriber whose
// queue is full misses the event, so a slow subscriber stalls nobody.
template <class T>
class Broker {
 public:
  Broker(std::string event_name, vask::logger::Logger logger)
      : shared_(std::make_shared<Shared>()), logger_(std::move(logger)), event_name_(std::move(event_name)) {}
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // Subscriptions still open see their queue closed.
  ~Broker() {
    std::lock_guard lock(shared_->mu);
    for (auto& [id, sub] : shared_->subscriptions) sub->ch_->Close();
    shared_->subscriptions.clear();
  }

  std::shared_ptr<Subscription<T>> Subscribe(std::size_t capacity) {
    std::lock_guard lock(shared_->mu);
    std::int64_t id = ++shared_->id_counter;
    std::shared_ptr<Subscription<T>> sub(new Subscription<T>(shared_, id, capacity));
    shared_->subscriptions.emplace(id, sub);
    return sub;
  }

  void Publish(const T& event) {
    logger_.Infof("broker({}) publish event", event_name_);
    std::lock_guard lock(shared_->mu);
    for (const auto& [id, sub] : shared_->subscriptions) {
      if (!sub->ch_->TryPush(event)) {
        logger_.Warnf("cannot publish event to subscription({}) of broker({}), len: {}", id, event_name_,
                      shared_->subscriptions.size());
      }
    }
  }

  std::size_t Len() const {
    std::lock_guard lock(shared_->mu);
    return shared_->subscriptions.size();
  }

  // Closes every subscription with `error`; the broker stays usable.
  void CloseWithError(const vask::errors::Error& error) {
    std::lock_guard lock(shared_->mu);
    for (auto& [id, sub] : shared_->subscriptions) {
      if (!sub->err_) sub->err_ = error;
      sub->ch_->Close();
    }
    shared_->subscriptions.clear();
  }

 private:
  friend class Subscription<T>;
  struct Shared {
    std::mutex mu;
    std::map<std::int64_t, std::shared_ptr<Subscription<T>>> subscriptions;
    std::int64_t id_counter = 0;
  };
  std::shared_ptr<Shared> shared_;
  vask::logger::Logger logger_;
  const std::string event_name_;
};

template <class T>
std::optional<vask::errors::Error> Subscription<T>::Close() {
  std::lock_guard lock(broker_->mu);
  if (broker_->subscriptions.erase(id_) > 0) ch_->Close();
  return err_;
}

template <class T>
T Subscription<T>::Recv(const vask::ctx::Context& ctx) {
  T event{};
  switch (ch_->Receive(ctx, event)) {
    case Queue<T>::Result::kEvent:
      return event;
    case Queue<T>::Result::kDone:
      throw ContextError(ctx);
    case Queue<T>::Result::kClosed:
      break;
  }
  std::lock_guard lock(broker_->mu);
  if (err_) throw *err_;
  throw ErrSubscriptionClosed();
}

}  // namespace orvane::event
