/*
 * Hands out contexts that share one stop source per group, so one call ends all work begun under
 * them. A State holds the stop source and the cause, and travels inside each context, which lets
 * Cause find it later. An ended State is never revived: Get swaps in a new one unless a lock is in
 * force.
 */
#include "pkg/groupctx/groupctx.h"

#include <stop_token>

#include "vask/errors/codes.h"

namespace sundrel::groupctx {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

namespace {
constexpr std::string_view kStateKey = "sundrel.groupctx.state";
}  // namespace

// Shared by the group and its contexts, so it outlives its replacement in the group for as long as
// a context holds it.
struct GroupCtx::State {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> cause;

  // The cause is stored before the stop is requested, so whoever sees the
  // stop also sees the cause.
  void Stop(std::optional<Error> why) {
    {
      std::lock_guard lock(mu);
      // The first stop fixes the cause; a later one is dropped.
      if (source.stop_requested()) return;
      cause = std::move(why);
    }
    // Runs stop callbacks on this thread. `mu` is released by now, so they may call Cause, but the
    // group's own mutex is still held, so they must not call the group.
    source.request_stop();
  }

  std::optional<Error> GetCause() {
    std::lock_guard lock(mu);
    return cause;
  }
};

std::optional<Error> Cause(const vask::ctx::Context& ctx) {
  if (!ctx.Done()) return std::nullopt;
  if (const auto* state = ctx.Get<std::shared_ptr<GroupCtx::State>>(kStateKey)) {
    // A stopped group with a cause wins even if the context's deadline has passed too.
    if (*state && (*state)->source.stop_requested()) {
      if (auto cause = (*state)->GetCause()) return cause;
    }
  }
  if (ctx.StopToken().stop_requested()) {
    return Error(Kind::kCanceled, std::string(codes::kContextCanceled), std::string(codes::kContextCanceled));
  }
  return Error(Kind::kTimeout, std::string(codes::kDeadlineExceeded), std::string(codes::kDeadlineExceeded));
}

GroupCtx::GroupCtx(std::string name, Clock now) : name_(std::move(name)), now_(std::move(now)) {
  std::lock_guard lock(mu_);
  Renew();
}

// The caller holds mu_.
void GroupCtx::Renew() {
  state_ = std::make_shared<State>();
  cancelable_ = true;
  lock_time_.reset();
}

vask::ctx::Context GroupCtx::Get() {
  std::lock_guard lock(mu_);
  if (state_->source.stop_requested()) {
    // The lapse is noticed only here: 599 s after the lock it still holds, at 600 s it is over.
    const bool locked = lock_time_ && now_() - *lock_time_ < kLockLapse;
    if (!locked) Renew();
  }
  return vask::ctx::Background()
      .WithValue(std::string(kStateKey), state_)
      .WithStopToken(state_->source.get_token());
}

void GroupCtx::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelable_) state_->Stop(std::nullopt);
}

void GroupCtx::CancelAndLock(const std::exception& cause) {
  std::lock_guard lock(mu_);
  if (cancelable_) {
    // Keeps the kind and code of an Error; other exceptions pass on just their text.
    if (const auto* err = dynamic_cast<const Error*>(&cause)) {
      state_->Stop(*err);
    } else {
      state_->Stop(Error(Kind::kCanceled, cause.what()));
    }
    cancelable_ = false;
  }
  lock_time_ = now_();
}

void GroupCtx::Unlock() {
  std::lock_guard lock(mu_);
  lock_time_.reset();
}

Map::Map() : Map([] { return std::chrono::steady_clock::now(); }) {}

Map::Map(Clock now) : now_(std::move(now)) {}

std::shared_ptr<GroupCtx> Map::GetOrCreateGroup(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(name);
  if (it == groups_.end()) it = groups_.emplace(name, std::make_shared<GroupCtx>(name, now_)).first;
  return it->second;
}

std::map<std::string, std::shared_ptr<GroupCtx>> Map::GetByPrefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<GroupCtx>> out;
  // Sorted names with a common prefix are neighbours: for "/a/" the walk starts at "/a/1" and
  // stops at "/ab".
  for (auto it = groups_.lower_bound(prefix); it != groups_.end() && it->first.starts_with(prefix); ++it) {
    out.emplace(it->first, it->second);
  }
  return out;
}

}  // namespace sundrel::groupctx
