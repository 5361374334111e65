#pragma once

// The HTTP calls to the OAuth2 providers: one request per call on a fresh
// handle, no redirect ever followed (a 3xx answer comes back as it is), an
// answer body of at most kMaxAnswerBytes (a longer one fails the call), the
// caller's context ending the call, and plain HTTP or HTTPS only.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/ctx/context.h"

namespace sundrel::oauth2 {

inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
// The part of an answer body kept in an error text.
inline constexpr std::size_t kMaxErrorBodyBytes = 1024;

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // 0: only the context's deadline bounds the call.
  std::chrono::milliseconds timeout{0};
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// Throws vask::errors::Error: kind timeout when a deadline passed, canceled
// when the context was stopped, invalid for an oversized answer, unavailable
// for every other transport failure.
HttpReply Send(const vask::ctx::Context& ctx, const HttpCall& call);

// "application/x-www-form-urlencoded" encoding of the fields, in order.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

// At most kMaxErrorBodyBytes of a body, for error texts.
std::string ClipBody(std::string_view body);

}  // namespace sundrel::oauth2
