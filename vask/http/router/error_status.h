#pragma once

#include <string_view>

#include "vask/errors/error.h"

namespace vask::http::router {

// How an error thrown out of a v1 handler is answered: its status and the
// "msg" of the error envelope, by the error's kind. Where a responder of
// Context answers the same status, the message is that responder's.
struct ErrorStatus {
  errors::Kind kind;
  int status;
  std::string_view message;
};

// The row of the kind, or null for the kinds that answer 500 through
// Context::InternalError: internal, unknown, canceled, and the kind of every
// exception that is not a vask::errors::Error.
const ErrorStatus* FindErrorStatus(errors::Kind kind);

}  // namespace vask::http::router
