#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace vask::ctx {

// A request-scoped context: an immutable chain of keyed values plus an
// optional stop token and deadline. Copies are cheap and share the chain.
// Keys are texts; each package names its keys with its own constant so that
// two packages never meet on one key by accident.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // A child context holding `value` under `key`; the parent is unchanged.
  Context WithValue(std::string key, std::any value) const {
    Context child = *this;
    child.node_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), node_});
    return child;
  }

  // A child whose stop token is `token` (replacing the parent's).
  Context WithStopToken(std::stop_token token) const {
    Context child = *this;
    child.stop_ = std::move(token);
    return child;
  }

  // A child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const {
    Context child = *this;
    if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
    return child;
  }
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // The nearest value under `key`, or null.
  const std::any* Value(std::string_view key) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == key) return &n->value;
    }
    return nullptr;
  }

  // The nearest value under `key` when it holds a T, else null.
  template <typename T>
  const T* Get(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  const std::stop_token& StopToken() const { return stop_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // True once the stop token was asked to stop or the deadline has passed.
  bool Done() const {
    return stop_.stop_requested() || (deadline_ && Clock::now() >= *deadline_);
  }

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> node_;
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

inline Context Background() { return Context(); }

}  // namespace vask::ctx
