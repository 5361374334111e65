#pragma once

// The framework's outgoing HTTP client: the one libcurl transfer
// (vask/http/client) behind one small type, with a User-Agent of the
// application, per-request time-outs, cancellation through the caller's
// context, and retries with exponential back-off.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace orvane::service::http::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // 0: the client's own time-out (none by default).
  std::chrono::milliseconds timeout{0};
};

struct Response {
  int status_code = 0;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // The first value of the header, compared without regard to case.
  std::string Header(std::string_view name) const;
};

// Decides whether an attempt is repeated: `response` is null when the
// attempt failed without an answer (then `error` holds the failure).
using RetryCondition = std::function<bool(const Response* response, const std::exception_ptr& error)>;

// Retries answers with status 400 or higher.
bool RetryOnErrorStatus(const Response* response, const std::exception_ptr& error);

// Largest answer body read; a longer one fails the request (kind invalid).
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

class HttpClient {
 public:
  HttpClient(vask::logger::Logger logger, std::string_view name, std::string_view version);

  // Attempts after the first. A failure without an answer is retried while
  // attempts remain; an answer only when a condition asks for it.
  HttpClient& SetRetryCount(int count);
  // Wait before the first retry; doubled for every further one, never above
  // the maximum, each wait drawn between its half and its whole.
  HttpClient& SetRetryWaitTime(std::chrono::milliseconds wait);
  HttpClient& SetRetryMaxWaitTime(std::chrono::milliseconds wait);
  HttpClient& AddRetryCondition(RetryCondition condition);
  // Time-out of each attempt, unless the request sets its own; 0 for none.
  HttpClient& SetTimeout(std::chrono::milliseconds timeout);
  // Time-out of establishing each connection; 0 for libcurl's own.
  HttpClient& SetConnectTimeout(std::chrono::milliseconds timeout);
  // An attempt that moves no byte either way for this long has lost its
  // peer and fails as a time-out (then retried like any failure without an
  // answer); 0 for no such limit. Unlike a time-out it does not bound a
  // long transfer that keeps moving.
  HttpClient& SetStallTimeout(std::chrono::seconds timeout);
  // Accepts any TLS certificate: only for peers that cannot have one the
  // caller could know (a device not yet adopted).
  HttpClient& SetInsecureSkipVerify(bool skip);

  // Sends the request (with retries) and returns the last answer, whatever
  // its status. Throws vask::errors::Error when no answer came: kind
  // canceled or timeout when the context ended, timeout when the attempt's
  // time-out passed, invalid for a malformed address or an oversized body,
  // unavailable for every other transport failure.
  Response Do(const vask::ctx::Context& ctx, Request request) const;

  const std::string& UserAgent() const { return user_agent_; }

  // The pauses between the attempts of one request.
  vask::retry::Policy RetryPolicy() const;

 private:
  Response Once(const vask::ctx::Context& ctx, const Request& request) const;

  vask::logger::Logger logger_;
  std::string user_agent_;
  int retry_count_ = 0;
  std::chrono::milliseconds retry_wait_{100};
  std::chrono::milliseconds retry_max_wait_{2000};
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds connect_timeout_{0};
  std::chrono::seconds stall_timeout_{0};
  bool insecure_skip_verify_ = false;
  std::vector<RetryCondition> conditions_;
};

// A client whose every request carries "User-Agent" = name "/" version.
HttpClient New(vask::logger::Logger logger, std::string_view name, std::string_view version);

struct KeyValue {
  std::string key;
  std::string value;
};

struct UrlOpts {
  std::vector<KeyValue> query_strings;
};
using UrlOption = std::function<void(UrlOpts&)>;

// Adds one query pair (repeated keys are kept, in order).
UrlOption WithQueryString(std::string key, std::string value);

// scheme "://" host ":" port, then the path as given; with query pairs, "?"
// and the pairs form-encoded with the keys in ascending order.
std::string URL(std::string_view scheme, std::string_view host, int port, std::string_view path,
                const std::vector<UrlOption>& options = {});

// Form encoding of one key or value: letters, digits and "-._~" stay, a
// blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);
// Percent-encoding of one path segment: "/" and "?" are escaped too.
std::string PathEscape(std::string_view text);

}  // namespace orvane::service::http::client
