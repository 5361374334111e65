#pragma once

// The Graph client's HTTP transport: paths resolved against a base URL,
// bodies and query parameters encoded, an authentication provider stamping
// each request, a fixed retry policy whose waits run on an injectable clock,
// and answers read into memory within bounds.
//
//   auto client = msgraph::NewClient({.base_url = settings.graph_base_url});
//   client->SetLogger(log).SetAuthProvider(provider).WithDefaultRetryPolicy();
//   auto resp = client->R("GET", {"/me"}).Execute(ctx);
//
// One libcurl connection pool serves a client and all its clones (HTTP/2
// where the server offers it over TLS). Redirects are followed by the
// transport itself, at most 5, only to http and https; the bearer token is
// sent only to the base URL's origin (scheme, host and port), never to
// download or upload URLs nor to a redirect target elsewhere. Query strings
// never appear in logs or error texts: download and upload URLs carry
// capabilities in them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::msgraph {

// The public endpoints; deployments set their own ("m365backup"
// "graphBaseUrl" and "loginBaseUrl").
inline constexpr std::string_view kDefaultGraphBaseURL = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kDefaultLoginBaseURL = "https://login.microsoftonline.com";

// Bounds of what is read from an answer.
inline constexpr std::size_t kMaxJSONBody = 32u << 20;
inline constexpr std::size_t kMaxErrorBody = 1u << 20;

// Time for the retry waits, token lifetimes and the device-code poll.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits `d` unless the context ends first; false when it ended.
  virtual bool Sleep(const vask::ctx::Context& ctx, std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<Clock> SystemClock();

// Multi-valued headers under canonical keys ("content-type" -> "Content-Type").
using Headers = vask::http::server::Headers;

using QueryValues = std::map<std::string, std::vector<std::string>>;

// A request body. Bytes and streams go as "application/octet-stream", text
// and JSON as "application/json", unless the caller sets a content type.
struct Body {
  enum class Type { kNone, kBytes, kText, kStream, kJSON };
  Type type = Type::kNone;
  std::string data;  // bytes, text or encoded JSON
  // A stream: fills up to n bytes, returns 0 at its end; read to its end
  // once, the bytes kept so that every retry resends them.
  std::function<std::size_t(char*, std::size_t)> stream;

  static Body Bytes(std::string bytes) { return {Type::kBytes, std::move(bytes), {}}; }
  static Body Text(std::string text) { return {Type::kText, std::move(text), {}}; }
  static Body JSON(std::string encoded) { return {Type::kJSON, std::move(encoded), {}}; }
  static Body Stream(std::function<std::size_t(char*, std::size_t)> s) { return {Type::kStream, {}, std::move(s)}; }
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;        // the whole body as read (error bodies up to kMaxErrorBody)
  bool truncated = false;  // an error body longer than kMaxErrorBody
  bool IsSuccess() const { return status >= 200 && status <= 299; }
  int StatusCode() const { return status; }
  const std::string& Body() const { return body; }
  const std::string& String() const { return body; }
};

class Client;

// Adds credentials (the Authorization header) to an outgoing request.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual void Apply(const vask::ctx::Context& ctx, Headers& headers) = 0;
};

// Whether to try again after an attempt, and after what wait.
class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // `response` null when there was none, `error` null when there was none;
  // `attempt` the retries already made.
  virtual std::optional<std::chrono::nanoseconds> Retry(const Response* response, const std::exception* error,
                                                        int attempt, std::chrono::nanoseconds elapsed,
                                                        std::chrono::system_clock::time_point now) = 0;
};

// 429: Retry-After (seconds or an HTTP date) plus up to a quarter more, else
// a 2-90 s backoff, for up to 10 hours; 423: 5 retries (5-20 s backoff);
// 500 and 502-504: 8 retries (1-30 s backoff); a login error takes its status
// (5 retries for 423 and 500-504); other failures without an answer: 5;
// cancellation and every other status: none.
class DefaultRetryPolicy : public RetryPolicy {
 public:
  std::optional<std::chrono::nanoseconds> Retry(const Response* response, const std::exception* error, int attempt,
                                                std::chrono::nanoseconds elapsed,
                                                std::chrono::system_clock::time_point now) override;
};
std::shared_ptr<RetryPolicy> NewDefaultRetryPolicy();

// A uniformly random wait in [0, min(base * 2^attempt, cap)).
std::chrono::nanoseconds BackoffDuration(std::chrono::nanoseconds base, std::chrono::nanoseconds cap, int attempt);

// URL helpers.
bool IsFullURL(std::string_view url);
std::string JoinURLs(std::initializer_list<std::string_view> parts);
std::string JoinURLs(const std::vector<std::string>& parts);
// "scheme://host:port" with the scheme's default port made explicit; "" when not a full URL.
std::string OriginOf(std::string_view url);
// The URL without its query and fragment, for logs and error texts.
std::string WithoutQuery(std::string_view url);
// One path segment, percent-encoded: letters, digits and -_.~$&+:=@ stay.
std::string EscapeSegment(std::string_view segment);
// An id or a name as one escaped path segment; "", ".", ".." and any NUL
// are refused (kErrInvalidItemPath) before a request is made.
std::string EscapeID(std::string_view id);
// application/x-www-form-urlencoded, keys in sorted order.
std::string EncodeForm(const std::map<std::string, std::string>& values);

class Request {
 public:
  Request(std::shared_ptr<const Client> client, std::string method, std::string url);

  Request& SetHeader(std::string_view key, std::string value);
  Request& SetQuery(std::string_view key, std::string value);  // replaces earlier values
  Request& AddQuery(std::string_view key, std::string value);
  Request& SetBody(Body body);
  // Decodes a successful body; its failure is "unmarshal response body failed: %w".
  Request& SetResult(std::function<void(std::string_view)> decode);
  // A successful body is read but not decoded; `max_body` bounds it.
  Request& SetNotParseResponse(bool value);
  Request& SetMaxBody(std::size_t max_body);

  // Sends with retries (when the client has a policy) and reads the answer.
  // A non-2xx status is no error here; transport failures throw.
  Response Execute(const vask::ctx::Context& ctx);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  void set_url(std::string url) { url_ = std::move(url); }
  const QueryValues& query() const { return query_; }
  void clear_query() { query_.clear(); }
  const Headers& headers() const { return headers_; }
  const std::shared_ptr<const Client>& client() const { return client_; }

 private:
  friend class Client;
  std::shared_ptr<const Client> client_;
  std::string method_;
  std::string url_;
  QueryValues query_;
  Headers headers_;
  Body body_;
  std::optional<std::string> cached_body_;
  std::function<void(std::string_view)> result_;
  bool not_parse_response_ = false;
  std::size_t max_body_ = kMaxJSONBody;
};

struct ClientOptions {
  std::string base_url = std::string(kDefaultGraphBaseURL);
  // Plain http:// URLs are refused unless this is set (the stand-ins serve plain HTTP).
  bool allow_plain_http = false;
  std::shared_ptr<Clock> clock;  // null: the system clock
  // An attempt slower than 1 KiB/s for this long fails (for the policy to retry).
  std::chrono::seconds low_speed_time{60};
};

// The Graph client's transport. Clones share the connection pool, the
// authentication provider, the retry policy, the logger and the clock.
class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();

  Client& SetAuthProvider(std::shared_ptr<AuthProvider> provider);
  Client& SetLogger(vask::logger::Logger logger);
  Client& WithDefaultRetryPolicy();
  Client& SetRetryPolicy(std::shared_ptr<RetryPolicy> policy);

  // A request for JoinURLs(parts).
  Request R(std::string method, std::initializer_list<std::string_view> parts) const;
  Request R(std::string method, const std::vector<std::string>& parts) const;
  // A client with the base JoinURLs(parts), relative to this base unless full.
  std::shared_ptr<Client> Clone(std::initializer_list<std::string_view> parts) const;
  std::shared_ptr<Client> Clone(const std::vector<std::string>& parts) const;
  // Sends the request (with retries when a policy is set).
  Response Do(const vask::ctx::Context& ctx, Request& request) const;

  const std::string& BaseURL() const { return base_url_; }
  std::string ResolveURL(std::string_view url) const;
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  const vask::logger::Logger& logger() const { return *logger_; }
  bool allow_plain_http() const { return allow_plain_http_; }

  struct Pool;

 private:
  friend std::shared_ptr<Client> NewClient(ClientOptions options);
  Client() = default;
  Response DoOnce(const vask::ctx::Context& ctx, Request& request) const;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<std::shared_ptr<AuthProvider>> auth_;
  std::shared_ptr<std::shared_ptr<RetryPolicy>> retry_;
  std::shared_ptr<vask::logger::Logger> logger_;
  std::shared_ptr<Clock> clock_;
  std::string base_url_;
  bool allow_plain_http_ = false;
};

// A client with a fresh connection pool, no authentication and no retry
// policy, logging with the field component = "msgraph-client".
std::shared_ptr<Client> NewClient(ClientOptions options = {});

}  // namespace sundrel::protect::msgraph
