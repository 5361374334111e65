#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvane/pkg/ncpv4/ncpv4.h"

namespace orvane::ncpv4::message::response {

// A response: a message of type "response" carrying the id of the request it
// answers, "errorCode" (0 = success) and "error"; the body is the result.
class Response : public ncpv4::Message {
 public:
  explicit Response(ncpv4::Message message) : ncpv4::Message(std::move(message)) {}

  const std::string& ID() const;
  // "errorCode" as an integer (a fraction is cut off). Throws
  // vask::errors::Error (internal) when it is absent or not a number.
  std::int64_t ReturnCode() const;
  // "error" when it is a text; a list as its elements' texts between "[" and
  // "]", one blank apart. Throws vask::errors::Error (internal) for anything else.
  std::string ErrorMessage() const;
  // Sets an extra header entry (for example "serviceErrCode").
  Response& SetHeader(std::string key, nlohmann::json value);
  const vodor::segment::Content& Result() const { return Body(); }
  Response& SetResult(vodor::segment::Content result) {
    SetBody(std::move(result));
    return *this;
  }
};

// A response to the request `id`.
Response New(std::string id, std::int64_t code, std::string message);

}  // namespace orvane::ncpv4::message::response
