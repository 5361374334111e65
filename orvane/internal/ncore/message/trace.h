#pragma once

#include <string>
#include <string_view>

namespace orvane::ncore::message {

// The text of one ncp v4 frame for trace lines: header and body as JSON with
// the values of sensitive keys (tokens, passwords, ...) replaced, so that a
// trace of the console core traffic never carries a secret in the clear.
std::string TraceText(std::string_view frame);

}  // namespace orvane::ncore::message
