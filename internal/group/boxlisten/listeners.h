#pragma once

// The group service's listeners of the message box: one task per group
// event kind (added, updated, deleted) takes its events one at a time, in
// arrival order, and hands the group id to its handler, waiting for it
// before the next; the three kinds run side by side.
//
//   boxlisten::Listeners l(logger, *box, {.added = [svc](const model::Uuid& id) { svc->OnGroupAdded(id); },
//                                         .updated = ..., .deleted = ...});
//   l.Stop();                                  // also on destruction

#include <functional>
#include <thread>
#include <vector>

#include "internal/model/uuid/uuid.h"
#include "orvane/internal/messagebox/manager.h"
#include "vask/logger/logger.h"

namespace sundrel::group::boxlisten {

struct Handlers {
  std::function<void(const model::Uuid&)> added;
  std::function<void(const model::Uuid&)> updated;
  std::function<void(const model::Uuid&)> deleted;
};

// Buffer of each subscription; the box drops events beyond it for a
// listener that falls behind.
inline constexpr std::size_t kBuffer = 100;

class Listeners {
 public:
  // Subscribes and starts the three tasks. An event whose id is no UUID is
  // logged and skipped.
  Listeners(vask::logger::Logger logger, orvane::internal::messagebox::Manager& box, Handlers handlers);
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Closes the subscriptions and waits for the tasks; a handler running
  // finishes first.
  void Stop();

 private:
  vask::logger::Logger logger_;
  orvane::internal::messagebox::Subscription<orvane::messagebox::EventUserGroupAdd> added_;
  orvane::internal::messagebox::Subscription<orvane::messagebox::EventUserGroupUpdate> updated_;
  orvane::internal::messagebox::Subscription<orvane::messagebox::EventUserGroupDelete> deleted_;
  std::vector<std::jthread> tasks_;
  bool stopped_ = false;
};

}  // namespace sundrel::group::boxlisten
