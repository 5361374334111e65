#pragma once

// A bus for the ZFS cache tests that records every event of the names it
// was given, in publication order across names.

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/storage/event_bus.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage::testing {

class EventLog {
 public:
  EventLog() : bus_(NewEventBus()) {}

  template <typename T>
  void Record(std::string_view name) {
    bus_->AddSubject(name, T{});
    bus_->Observable(name)->Register(vask::observer::subscriber::New([this, n = std::string(name)](const std::any& v) {
      std::lock_guard lock(mu_);
      events_.emplace_back(n, v);
    }));
  }

  EventBus& Bus() { return *bus_; }

  // The names in order.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, v] : events_) out.push_back(n);
    return out;
  }
  // Every record published under `name`.
  template <typename T>
  std::vector<T> Of(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& [n, v] : events_) {
      if (n == name) out.push_back(std::any_cast<const T&>(v));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::shared_ptr<EventBus> bus_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::any>> events_;
};

}  // namespace sundrel::storage::testing
