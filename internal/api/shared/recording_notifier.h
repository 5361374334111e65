/*
 * Notify appends under a mutex and both Sent overloads return copies made under it, so a test can
 * read while other threads still notify, and what it got doesn't change afterwards.
 */
#pragma once

// A notifier for tests that keeps every notification it is given.

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/api/shared/client_notifier.h"

namespace sundrel::api::shared {

class RecordingNotifier : public ClientNotifier {
 public:
  void Notify(const UserNotification& n) override {
    std::lock_guard lock(mu_);
    sent_.push_back(n);
  }
  std::vector<UserNotification> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<UserNotification> Sent(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<UserNotification> out;
    // Keeps the order of sending; an event never sent gives an empty list.
    std::copy_if(sent_.begin(), sent_.end(), std::back_inserter(out),
                 [&](const UserNotification& n) { return n.event == event; });
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<UserNotification> sent_;
};

}  // namespace sundrel::api::shared
