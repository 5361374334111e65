#pragma once

#include <string>

#include "orvane/pkg/ncpv4/ncpv4.h"

namespace orvane::ncpv4::message::event {

// The "name" of a message's header when it is a text, else empty.
std::string NameOf(const ncpv4::Message& message);

// An event: a message of type "event" whose header holds its "name"; the
// body is the payload.
class Event : public ncpv4::Message {
 public:
  explicit Event(ncpv4::Message message) : ncpv4::Message(std::move(message)) {}

  // The header's "name" when it is a text, else empty.
  std::string Name() const { return NameOf(*this); }
  const vodor::segment::Content& Payload() const { return Body(); }
  Event& SetPayload(vodor::segment::Content payload) {
    SetBody(std::move(payload));
    return *this;
  }
};

// An event `name` with a fresh id and the current time.
Event New(std::string name);

}  // namespace orvane::ncpv4::message::event
