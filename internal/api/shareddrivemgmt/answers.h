#pragma once

// What the handler's sources share: error matching through wraps and joins,
// the v1 answer with a message, and the size text of the events.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "vask/errors/error.h"
#include "vask/http/router/context.h"

namespace sundrel::api::shareddrivemgmt {

// Whether the error, any error it wraps, or any part of a joined error
// carries the code.
bool Matches(const std::exception& err, std::string_view code);

// The v1 single envelope with the message as the error's text.
void AnswerWithMessage(vask::http::router::Context& c, int status, std::string message);

vask::errors::Error AsError(const std::exception& e);

// Throws the "notblank" rule error of `record`.`field` when the value is
// blanks only (or empty).
void RequireNotBlank(std::string_view record, std::string_view field, std::string_view value);

// "the same size as the console" for no limit, else the limit's size text.
std::string StorageSizeText(std::int64_t quota_gb);

}  // namespace sundrel::api::shareddrivemgmt
