/*
 * Moves a test clock from one due instant to the next, so that the registered listeners run what
 * is due before time goes on. mu_ guards the time and the listener list and is released before a
 * listener is called, so a callback can read the clock. AdvanceTo holds advance_mu_ throughout.
 */
#include "internal/cron/clock.h"

#include <algorithm>

namespace sundrel::cron {

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::AddListener(ClockListener* listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(listener);
}

void FakeClock::RemoveListener(ClockListener* listener) {
  std::lock_guard lock(mu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::vector<ClockListener*> FakeClock::Listeners() {
  std::lock_guard lock(mu_);
  return listeners_;
}

void FakeClock::SetAndWake(Time t) {
  {
    std::lock_guard lock(mu_);
    // Time does not run backwards: an earlier t leaves now_ alone but still wakes the listeners.
    if (t > now_) now_ = t;
  }
  for (ClockListener* l : Listeners()) l->OnClockChanged();
}

void FakeClock::WaitAll() {
  for (ClockListener* l : Listeners()) l->WaitIdle();
}

void FakeClock::AdvanceTo(Time target) {
  std::lock_guard advance(advance_mu_);
  for (;;) {
    WaitAll();
    std::optional<Time> due;
    for (ClockListener* l : Listeners()) {
      std::optional<Time> d = l->NextDue();
      if (d && (!due || *d < *due)) due = d;
    }
    // A firing due exactly at target still gets its own stop.
    if (!due || *due > target) break;
    SetAndWake(*due);
  }
  SetAndWake(target);
  WaitAll();
}

}  // namespace sundrel::cron
