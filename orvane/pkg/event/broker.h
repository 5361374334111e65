#pragma once

// A typed publish and subscribe broker for the framework's message-box
// events. Publish never waits: an event that finds a subscriber's queue
// full is dropped for that subscriber alone (with a warning), and the
// subscription stays open, so a slow subscriber loses events but neither
// stalls the publisher nor the others.
//
//   orvane::event::Broker<EventUserGroupAdd> added(logger, "userGroupAdd");
//   auto sub = added.Subscribe(100);
//   added.Publish(e);
//   EventUserGroupAdd next = sub->Recv(ctx);    // throws once closed and drained
//   sub->Close();

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "orvane/pkg/event/errors.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace orvane::event {

template <typename T>
class Broker;

template <typename T>
class Subscription {
 public:
  Subscription(Broker<T>& broker, std::int64_t id, std::size_t capacity)
      : broker_(broker), id_(id), capacity_(capacity) {}

  std::int64_t ID() const { return id_; }

  // The next event: queued events come before the close is seen. Once
  // closed and drained it throws the reason the broker closed it with, or
  // kErrSubscriptionClosed; an ended context throws its own error.
  T Recv(const vask::ctx::Context& ctx) {
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    const auto ready = [&] { return !items_.empty() || closed_; };
    while (!ready() && !ctx.Done()) {
      if (auto d = ctx.Deadline()) {
        cv_.wait_until(lock, *d);
      } else {
        cv_.wait(lock);
      }
    }
    --waiting_;
    if (!items_.empty() && !ctx.Done()) {
      T v = std::move(items_.front());
      items_.pop_front();
      return v;
    }
    if (ctx.Done()) {
      if (ctx.StopToken().stop_requested()) throw vask::errors::Error(vask::errors::Kind::kCanceled, "context canceled");
      throw vask::errors::Error(vask::errors::Kind::kTimeout, "context deadline exceeded");
    }
    if (err_) throw *err_;
    throw vask::errors::Error(vask::errors::Kind::kCanceled, std::string(kErrSubscriptionClosed),
                              std::string(kErrSubscriptionClosed));
  }

  // Leaves the broker when still in it; the reason the broker closed it
  // with before, if any.
  std::optional<vask::errors::Error> Close() {
    broker_.Remove(id_);
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  friend class Broker<T>;

  // False when full (with capacity 0: when no reader waits) or closed.
  bool Offer(const T& v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? items_.size() >= waiting_ : items_.size() >= capacity_) return false;
    items_.push_back(v);
    cv_.notify_one();
    return true;
  }
  void Shut(const std::optional<vask::errors::Error>& reason) {
    std::lock_guard lock(mu_);
    if (!err_ && reason) err_ = reason;
    closed_ = true;
    cv_.notify_all();
  }

  Broker<T>& broker_;
  const std::int64_t id_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
  std::optional<vask::errors::Error> err_;
};

template <typename T>
class Broker {
 public:
  Broker(vask::logger::Logger logger, std::string event_name)
      : logger_(std::move(logger)), event_name_(std::move(event_name)) {}
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The first subscription gets id 1. The broker must outlive it.
  std::shared_ptr<Subscription<T>> Subscribe(std::size_t capacity) {
    std::lock_guard lock(mu_);
    auto sub = std::make_shared<Subscription<T>>(*this, ++id_counter_, capacity);
    subs_[sub->ID()] = sub;
    return sub;
  }

  void Publish(const T& event) {
    logger_.Infof("broker({}) publish event", event_name_);
    std::lock_guard lock(mu_);
    for (auto& [id, sub] : subs_) {
      if (!sub->Offer(event)) {
        logger_.Warnf("cannot publish event to subscription({}) of broker({}), len: {}", id, event_name_,
                      subs_.size());
      }
    }
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

  // Closes every subscription with the reason (a reason given before
  // stays); the broker takes new subscriptions afterwards.
  void CloseWithError(const vask::errors::Error& reason) {
    std::lock_guard lock(mu_);
    for (auto& [id, sub] : subs_) sub->Shut(reason);
    subs_.clear();
  }

 private:
  friend class Subscription<T>;

  void Remove(std::int64_t id) {
    std::shared_ptr<Subscription<T>> sub;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      sub = it->second;
      subs_.erase(it);
    }
    sub->Shut(std::nullopt);
  }

  vask::logger::Logger logger_;
  const std::string event_name_;
  mutable std::mutex mu_;
  std::int64_t id_counter_ = 0;
  std::map<std::int64_t, std::shared_ptr<Subscription<T>>> subs_;
};

}  // namespace orvane::event
