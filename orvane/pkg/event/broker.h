#pragma once

// The typed broker of the framework's message-box events: the program's one
// broker (pkg/events) in its drop-the-event form. Publish never waits: an
// event that finds a subscriber's queue full is dropped for that subscriber
// alone (with a warning), and the subscription stays open, so a slow
// subscriber loses events but neither stalls the publisher nor the others.
//
//   orvane::event::Broker<EventUserGroupAdd> added(logger, "userGroupAdd");
//   auto sub = added.Subscribe(100);
//   added.Publish(e);
//   EventUserGroupAdd next = sub->Recv(ctx);    // throws once closed and drained
//   sub->Close();

#include <string>
#include <utility>

#include "orvane/pkg/event/errors.h"
#include "pkg/events/broker.h"
#include "vask/logger/logger.h"

namespace orvane::event {

template <typename T>
using Subscription = sundrel::events::Subscription<T>;

template <typename T>
class Broker : public sundrel::events::Broker<T> {
 public:
  Broker(vask::logger::Logger logger, std::string event_name)
      : sundrel::events::Broker<T>(std::move(logger), std::move(event_name), sundrel::events::WhenFull::kDropEvent) {}
};

}  // namespace orvane::event
