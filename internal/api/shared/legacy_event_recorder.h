#pragma once

// For tests: an event center handler that keeps every legacy event handed
// to it.

#include <mutex>
#include <vector>

#include "internal/eventcenter/center.h"

namespace sundrel::api::shared::testing {

class LegacyEventRecorder : public eventcenter::EventHandler {
 public:
  void HandleEvents(const std::vector<eventcenter::SysEvent>& events) override {
    std::lock_guard lock(mu_);
    all_.insert(all_.end(), events.begin(), events.end());
  }
  std::vector<eventcenter::SysEvent> All() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<eventcenter::SysEvent> all_;
};

}  // namespace sundrel::api::shared::testing
