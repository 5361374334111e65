#pragma once

#include <string>

#include "orvane/pkg/ncpv4/ncpv4.h"

namespace orvane::ncpv4::message::request {

// A request: a message of type "request" whose header names the "action";
// the body is the payload.
class Request : public ncpv4::Message {
 public:
  // Wraps a message, for example one parsed from a frame.
  explicit Request(ncpv4::Message message) : ncpv4::Message(std::move(message)) {}

  const std::string& ID() const;
  // The header's "action". Throws vask::errors::Error (internal) when the
  // header has no text "action" (every request made by New has one).
  std::string Action() const;
  const vodor::segment::Content& Payload() const { return Body(); }
  Request& SetPayload(vodor::segment::Content payload) {
    SetBody(std::move(payload));
    return *this;
  }
};

// A request for `action` with a fresh id and the current time.
Request New(std::string action);

}  // namespace orvane::ncpv4::message::request
