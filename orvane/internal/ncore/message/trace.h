#pragma once

#include <string>
#include <string_view>

#include "orvane/pkg/vodor/segment/segment.h"

namespace orvane::ncore::message {

// The text of one segment content for log lines: JSON with the values of
// sensitive keys replaced; for bare texts (ids, tokens, names), bytes and
// payloads that are not JSON only their size.
std::string ContentText(const vodor::segment::Content& content);

// The text of one ncp v4 frame for trace lines: header and body as JSON with
// the values of sensitive keys (tokens, passwords, ...) replaced, so that a
// trace of the console core traffic never carries a secret in the clear.
std::string TraceText(std::string_view frame);

}  // namespace orvane::ncore::message
