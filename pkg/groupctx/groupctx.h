#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace sundrel::groupctx {

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

// A lock lapses by itself this long after the last CancelAndLock.
inline constexpr std::chrono::seconds kLockLapse{600};

// Why a context ended: the cause given to CancelAndLock, "context canceled"
// when the group was canceled without one (or any other stop), "context
// deadline exceeded" when its deadline passed; none while it is live.
std::optional<vask::errors::Error> Cause(const vask::ctx::Context& ctx);

// A named group of work sharing one cancellable context, which a system
// operation can cancel and lock to keep new work off the group for a while.
class GroupCtx {
 public:
  GroupCtx(std::string name, Clock now);

  const std::string& Name() const { return name_; }

  // The group's current context. An ended context is replaced by a fresh one
  // unless the group is locked: then the ended context (carrying the lock's
  // cause) comes back, so that new work fails at once.
  vask::ctx::Context Get();
  // Ends the current context without a cause; the next Get gives a fresh one.
  // Does nothing while the group is locked.
  void Cancel();
  // Ends the current context with `cause` and locks the group. A second call
  // only renews the lock time.
  void CancelAndLock(const std::exception& cause);
  // Lifts the lock; the next Get gives a fresh context.
  void Unlock();

 private:
  struct State;
  friend std::optional<vask::errors::Error> Cause(const vask::ctx::Context& ctx);
  void Renew();

  std::mutex mu_;
  const std::string name_;
  const Clock now_;
  std::shared_ptr<State> state_;
  bool cancelable_ = false;
  std::optional<TimePoint> lock_time_;
};

// Named groups, created on first use and never removed.
class Map {
 public:
  Map();
  // `now` drives the lapse of locks (tests inject their own clock).
  explicit Map(Clock now);

  std::shared_ptr<GroupCtx> GetOrCreateGroup(const std::string& name);
  // Every group whose name begins with the prefix (byte-wise).
  std::map<std::string, std::shared_ptr<GroupCtx>> GetByPrefix(std::string_view prefix);

 private:
  std::mutex mu_;
  const Clock now_;
  std::map<std::string, std::shared_ptr<GroupCtx>, std::less<>> groups_;
};

}  // namespace sundrel::groupctx
