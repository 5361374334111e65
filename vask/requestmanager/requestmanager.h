#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vask/errors/error.h"

namespace vask::requestmanager {

// The id that a request and its reply share.
using RequestID = std::string;

// The failure delivered when a request's time-out passes (kind timeout, and
// this text as its code).
inline constexpr std::string_view kRequestTimeout = "Request timeout";
errors::Error RequestTimeout();

struct Callback {
  // Called with the reply's values; may be empty.
  std::function<void(std::vector<std::any>)> resolve;
  // Called with the failure; may be empty.
  std::function<void(const errors::Error&)> reject;
  // How long the request may wait; zero or less times out at once.
  std::chrono::milliseconds timeout{0};
};

// Timers and callback tasks shared by the tables of one manager. Callbacks
// run on worker threads, outside every table lock; a busy worker never delays
// another callback, since a new worker starts whenever none is idle.
// Destroying it drops the pending timers and waits for running callbacks.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerID = std::uint64_t;

  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `fn` on the timer thread once `delay` has passed.
  TimerID After(std::chrono::milliseconds delay, std::function<void()> fn);
  // True when the timer was pending and will not fire.
  bool Cancel(TimerID id);
  // Like Cancel, but when the timer is firing right now, waits until its
  // function has returned. Never call it from a timer function or while
  // holding a lock that one takes.
  void CancelAndWait(TimerID id);
  // Runs `fn` on a worker thread.
  void Post(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pairs replies with the requests waiting for them. An id that is not pending
// is ignored by InvokeResolve, InvokeReject and UnRegister. Each request
// receives exactly one outcome: the first of resolve, reject and time-out.
class Manager {
 public:
  virtual ~Manager() = default;
  // Delivers a failure to the id's callback.
  virtual void InvokeReject(const RequestID& id, const errors::Error& error) = 0;
  // Delivers a reply to the id's callback.
  virtual void InvokeResolve(const RequestID& id, std::vector<std::any> values) = 0;
  // Adds a pending request and starts its time-out. Ids must be unique among
  // pending requests; registering a pending id again replaces its callback
  // (the earlier one then receives no outcome).
  virtual void Register(const RequestID& id, Callback callback) = 0;
  // Removes a pending request without calling its callback.
  virtual void UnRegister(const RequestID& id) = 0;
};

// The plain table. It has no lock of its own: time-outs fire on the
// scheduler's thread and lock `guard`, so it is safe only when every other
// call holds `guard` too — use it through LockRequestManager.
class RequestManager : public Manager {
 public:
  RequestManager(std::shared_ptr<Scheduler> scheduler, std::mutex* guard);
  ~RequestManager() override;

  void InvokeReject(const RequestID& id, const errors::Error& error) override;
  void InvokeResolve(const RequestID& id, std::vector<std::any> values) override;
  void Register(const RequestID& id, Callback callback) override;
  void UnRegister(const RequestID& id) override;

  std::size_t Pending() const { return pending_requests_.size(); }

 private:
  struct Entry {
    Callback callback;
    Scheduler::TimerID timer = 0;
    std::uint64_t seq = 0;
  };
  // Takes the entry out and stops its timer; false when not pending.
  bool Take(const RequestID& id, Entry& out);
  void Expire(const RequestID& id, std::uint64_t seq);

  std::shared_ptr<Scheduler> scheduler_;
  std::mutex* guard_;
  std::unordered_map<RequestID, Entry> pending_requests_;
  std::uint64_t next_seq_ = 0;
};

// The table behind a mutex; safe for concurrent use.
class LockRequestManager : public Manager {
 public:
  // With no scheduler it makes one of its own.
  explicit LockRequestManager(std::shared_ptr<Scheduler> scheduler = nullptr);

  void InvokeReject(const RequestID& id, const errors::Error& error) override;
  void InvokeResolve(const RequestID& id, std::vector<std::any> values) override;
  void Register(const RequestID& id, Callback callback) override;
  void UnRegister(const RequestID& id) override;

  std::size_t Pending() const;

 private:
  mutable std::mutex mutex_;
  RequestManager delegate_;
};

// Spreads ids over `concurrency` locked tables by the 32-bit FNV-1a hash of
// the id, so that requests in different shards never wait for one lock.
class ConcurrentRequestManager : public Manager {
 public:
  // `concurrency` LockRequestManagers sharing one scheduler. Throws
  // vask::errors::Error (kind invalid) unless it is a power of two.
  explicit ConcurrentRequestManager(std::size_t concurrency);
  // Given shards; their number must be a power of two.
  explicit ConcurrentRequestManager(std::vector<std::unique_ptr<Manager>> managers);

  void InvokeReject(const RequestID& id, const errors::Error& error) override;
  void InvokeResolve(const RequestID& id, std::vector<std::any> values) override;
  void Register(const RequestID& id, Callback callback) override;
  void UnRegister(const RequestID& id) override;

  static std::uint32_t Hash(std::string_view id);
  std::size_t ShardOf(std::string_view id) const { return Hash(id) & (concurrency_ - 1); }
  std::size_t Concurrency() const { return concurrency_; }

 private:
  Manager& Shard(std::string_view id) { return *managers_[ShardOf(id)]; }

  std::size_t concurrency_;
  std::vector<std::unique_ptr<Manager>> managers_;
};

}  // namespace vask::requestmanager
