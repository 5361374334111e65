#pragma once

// An in-process publish and subscribe hub for one event type, the one
// broker of the program. Every open subscription gets its own copy of each
// event through a bounded queue of its own, and Publish never waits. What
// happens to an event that finds a subscriber's queue full is the broker's
// choice: by default the subscriber is dropped ("slow consumer"); a broker
// made with WhenFull::kDropEvent drops that event for that subscriber alone,
// logs a warning and keeps the subscription open (the framework's message-box
// events, where a slow reader may miss an event but must stay subscribed).
//
//   events::Broker<Change> broker;
//   auto sub = broker.Subscribe(32);
//   broker.Publish(change);                     // never waits
//   Change c = sub->Recv(ctx);                  // throws once closed and drained
//   sub->Close();
//
//   events::Broker<GroupAdd> added(logger, "userGroupAdd", events::WhenFull::kDropEvent);

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/events/errors.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::events {

// The bounded queue of one subscription: values go in only while it is open
// and has room (with room 0, only while a reader waits); queued values stay
// readable after it closed.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // The next value; none once closed and drained, or when the context ended
  // first (see Done).
  std::optional<T> Pop(const vask::ctx::Context& ctx) {
    // Made before the lock is taken: it runs at once when the stop was
    // already asked for.
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    auto ready = [&] { return !items_.empty() || closed_; };
    while (!ready() && !ctx.Done()) {
      if (auto d = ctx.Deadline()) {
        cv_.wait_until(lock, *d);
      } else {
        cv_.wait(lock);
      }
    }
    --waiting_;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Readers waiting in Pop now.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  template <typename>
  friend class Broker;

  bool TryPush(const T& v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_ + waiting_) return false;
    items_.push_back(v);
    cv_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

template <typename T>
class Broker;

// What Publish does with an event that finds a subscriber's queue full.
enum class WhenFull {
  kDropSubscriber,  // the subscription is closed with "slow consumer"
  kDropEvent,       // that subscriber misses the event and stays subscribed
};

template <typename T>
class Subscription {
 public:
  std::uint64_t ID() const { return id_; }
  // The receive end, for readers that wait on it themselves.
  Queue<T>& Events() { return queue_; }

  // The next event. Once the subscription is closed and drained it throws
  // the reason ("slow consumer", the error given to CloseWithError, or
  // "subscription closed"); an ended context throws its own error (kind
  // canceled or timeout).
  T Recv(const vask::ctx::Context& ctx) {
    if (auto v = queue_.Pop(ctx)) return std::move(*v);
    if (queue_.Closed()) {
      std::lock_guard lock(broker_.mu_);
      if (err_) throw *err_;
      throw vask::errors::Error(vask::errors::Kind::kCanceled, std::string(kErrSubscriptionClosed),
                                std::string(kErrSubscriptionClosed));
    }
    if (ctx.StopToken().stop_requested()) throw vask::errors::Error(vask::errors::Kind::kCanceled, "context canceled");
    throw vask::errors::Error(vask::errors::Kind::kTimeout, "context deadline exceeded");
  }

  // Closes it when still open; the reason it had been closed with before,
  // if any.
  std::optional<vask::errors::Error> Close() {
    std::lock_guard lock(broker_.mu_);
    broker_.RemoveLocked(id_, std::nullopt);
    return err_;
  }

  Subscription(Broker<T>& broker, std::uint64_t id, std::size_t capacity)
      : broker_(broker), id_(id), queue_(capacity) {}

 private:
  friend class Broker<T>;
  Broker<T>& broker_;
  const std::uint64_t id_;
  Queue<T> queue_;
  std::optional<vask::errors::Error> err_;  // guarded by the broker's mutex
};

template <typename T>
class Broker {
 public:
  Broker() = default;
  // A named broker logs each publish and each event it could not queue.
  Broker(vask::logger::Logger logger, std::string name, WhenFull when_full)
      : when_full_(when_full), logger_(std::move(logger)), name_(std::move(name)) {}
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A new open subscription whose queue holds at most `buffer` events.
  // The broker must outlive it.
  std::shared_ptr<Subscription<T>> Subscribe(std::size_t buffer) {
    std::lock_guard lock(mu_);
    auto sub = std::make_shared<Subscription<T>>(*this, ++id_counter_, buffer);
    subs_[sub->id_] = sub;
    return sub;
  }

  void Publish(const T& event) {
    if (logger_) logger_->Infof("broker({}) publish event", name_);
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> full;
    for (auto& [id, sub] : subs_) {
      if (sub->queue_.TryPush(event)) continue;
      if (when_full_ == WhenFull::kDropSubscriber) {
        full.push_back(id);
      } else if (logger_) {
        logger_->Warnf("cannot publish event to subscription({}) of broker({}), len: {}", id, name_, subs_.size());
      }
    }
    for (auto id : full) {
      RemoveLocked(id, vask::errors::Error(vask::errors::Kind::kUnavailable, std::string(kErrSlowConsumer),
                                           std::string(kErrSlowConsumer)));
    }
  }

  void CloseWithError(const vask::errors::Error& reason) {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, _] : subs_) ids.push_back(id);
    for (auto id : ids) RemoveLocked(id, reason);
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

 private:
  friend class Subscription<T>;

  void RemoveLocked(std::uint64_t id, const std::optional<vask::errors::Error>& reason) {
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    if (!it->second->err_ && reason) it->second->err_ = reason;
    it->second->queue_.Close();
    subs_.erase(it);
  }

  const WhenFull when_full_ = WhenFull::kDropSubscriber;
  const std::optional<vask::logger::Logger> logger_;
  const std::string name_;
  mutable std::mutex mu_;
  std::uint64_t id_counter_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Subscription<T>>> subs_;
};

}  // namespace sundrel::events
