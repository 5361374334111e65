#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/cron/expression.h"

namespace sundrel::cron {

// What a clock tells the schedulers that read it. A scheduler registers
// itself so that a test clock can wake it when time jumps and can wait until
// it has run everything that has become due.
class ClockListener {
 public:
  virtual ~ClockListener() = default;
  // The clock's time has changed other than by passing.
  virtual void OnClockChanged() = 0;
  // The earliest planned firing, if any.
  virtual std::optional<Time> NextDue() = 0;
  // Blocks until every firing due at the clock's current time has been
  // started and every run has finished.
  virtual void WaitIdle() = 0;
};

// The time source of a scheduler and of the schedule manager.
class TimeWrapper {
 public:
  virtual ~TimeWrapper() = default;
  virtual Time Now() const = 0;
  virtual void AddListener(ClockListener* listener) = 0;
  virtual void RemoveListener(ClockListener* listener) = 0;
};

// The system clock.
class SystemTimeWrapper final : public TimeWrapper {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  void AddListener(ClockListener*) override {}
  void RemoveListener(ClockListener*) override {}
};

// A clock that moves only when told to, for tests. Moving it forward stops at
// every instant at which a listening scheduler has something due and waits
// there until those runs have finished, so that a test can cover days of
// schedule in milliseconds and then look at what ran.
class FakeClock final : public TimeWrapper {
 public:
  explicit FakeClock(Time start) : now_(start) {}

  Time Now() const override;
  void AddListener(ClockListener* listener) override;
  void RemoveListener(ClockListener* listener) override;

  void AdvanceTo(Time target);
  void Advance(std::chrono::nanoseconds d) { AdvanceTo(Now() + d); }

 private:
  void SetAndWake(Time t);
  std::vector<ClockListener*> Listeners();
  void WaitAll();

  mutable std::mutex mu_;
  Time now_;
  std::vector<ClockListener*> listeners_;
  std::mutex advance_mu_;  // one advance at a time
};

}  // namespace sundrel::cron
