#pragma once

// One libcurl transfer: a request goes out, the whole answer (status,
// headers in arrival order, body within a bound) comes back, or a
// TransferError says what ended it. Retries, user agents, throttling and
// error texts belong to the callers; this library only moves the bytes.
//
//   vask::http::client::Request req{.method = "POST", .url = url, .body = payload};
//   req.max_body = 1 << 20;
//   auto resp = vask::http::client::Perform(ctx, req);

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"

namespace vask::http::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the header in the list, compared without regard to
// case; "" when absent.
std::string HeaderValue(const HeaderList& headers, std::string_view name);

// Connections, name look-ups and TLS sessions kept between transfers that
// name the same pool. Transfers on several threads may share one pool; it
// must outlive every transfer that uses it.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct State;
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// What a header with an empty value does.
enum class EmptyHeader {
  kRemove,  // drops the header libcurl would send by itself under that name
  kSend,    // sends the header with an empty value
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order, after the ones libcurl adds; "Expect" is never sent.
  HeaderList headers;
  EmptyHeader empty_headers = EmptyHeader::kRemove;
  // Sent under "User-Agent" where libcurl places its own; empty for none.
  std::string user_agent;
  // The body; with none, GET and HEAD go without one and other methods
  // without a Content-Length.
  std::optional<std::string> body;
  // 0: no time-out for the whole transfer; connect_timeout 0: libcurl's own.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // A transfer slower than low_speed_limit bytes a second for low_speed_time
  // fails as a time-out; 0 seconds for no such limit.
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  // Reaches the server through this UNIX socket instead of the URL's host.
  std::string unix_socket;
  // Redirects followed, only to http and https; 0 returns a 3xx as it came
  // (its target in Response::redirect_url).
  int max_redirects = 0;
  bool verify_tls = true;
  // Largest body read; a longer one fails the transfer (kTooLarge).
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // When set, the body of an answer with status 400 or higher is kept up to
  // this many bytes and the transfer ends there without failing
  // (Response::truncated).
  std::optional<std::size_t> max_error_body;
  ConnectionPool* pool = nullptr;
};

struct Response {
  int status = 0;
  HeaderList headers;  // of the last answer, in arrival order, names as sent
  std::string body;
  bool truncated = false;    // an error body cut at Request::max_error_body
  std::string redirect_url;  // where a 3xx not followed points, or ""

  // The first value of the header, compared without regard to case.
  std::string Header(std::string_view name) const;
};

// Why no answer came.
enum class Failure {
  kCanceled,     // the context ended (stopped or past its deadline) mid-transfer
  kTooLarge,     // the body passed Request::max_body
  kTimeout,      // Request::timeout or the low-speed limit passed
  kMalformed,    // a malformed URL or a scheme other than http and https
  kUnavailable,  // every other transport failure
  kInternal,     // libcurl could not start the transfer
};

// Kinds: canceled or timeout (as the context ended) for kCanceled, invalid
// for kTooLarge and kMalformed, timeout, unavailable, internal. The text is
// "<method> <url without query>: <libcurl's text>".
class TransferError : public vask::errors::Error {
 public:
  TransferError(vask::errors::Kind kind, std::string message, Failure failure, std::string curl_text);

  Failure failure() const noexcept { return failure_; }
  // libcurl's own words for the failure ("Timeout was reached", ...).
  const std::string& curl_text() const noexcept { return curl_text_; }

 private:
  Failure failure_;
  std::string curl_text_;
};

// Runs one transfer. The context's end cancels it; its deadline does not set
// a time-out by itself (callers fold it into Request::timeout). Throws
// TransferError.
Response Perform(const vask::ctx::Context& ctx, const Request& request);

}  // namespace vask::http::client
