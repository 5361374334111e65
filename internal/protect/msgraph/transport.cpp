/*
 * Sends HTTP requests for the Graph client and decides when to send them again. A Request gathers
 * method, URL, query, headers and body; Execute hands it to Client::Do, which repeats DoOnce for
 * as long as the retry policy returns a delay, and decodes a successful body only after that loop.
 * DoOnce resolves the URL, applies credentials and follows redirects itself, so that it can
 * compare the origin at each hop. Clones share the pool, credentials, policy, logger and clock
 * through pointers; only the base URL differs. The URL helpers at the top serve both path building
 * and the origin check.
 */
#include "internal/protect/msgraph/transport.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "internal/protect/msgraph/errors.h"
#include "internal/protect/msgraph/graph_error.h"
#include "vask/errors/codes.h"
#include "vask/http/client/client.h"
#include "vask/retry/retry.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::msgraph {

using vask::errors::Error;
using vask::errors::Kind;
using namespace std::chrono_literals;

namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  // The predicate is constantly false, so only a stop request or the time limit ends the wait. The
  // limit is the earlier of d and the context's deadline, and the steady clock keeps changes of
  // the wall clock from stretching it.
  bool Sleep(const vask::ctx::Context& ctx, std::chrono::nanoseconds d) override {
    auto until = std::chrono::steady_clock::now() + d;
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
    return !ctx.Done();
  }
};

// Call it only once the context has ended: without a stop request it reports a passed deadline.
// The two need distinct kinds because IsCancellation ends the retries only for the first; after a
// deadline, it is the failing Sleep in Do that stops the loop.
Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) {
    return Error(Kind::kCanceled, "context canceled", std::string(vask::errors::codes::kContextCanceled));
  }
  return Error(Kind::kTimeout, "context deadline exceeded", std::string(vask::errors::codes::kDeadlineExceeded));
}

// One generator per thread, so drawing a number needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Uniform in [0, ceiling). The distribution includes both its ends, hence the minus one, and a
// ceiling of zero must return early because the range would be inverted.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds ceiling) {
  if (ceiling <= 0ns) return 0ns;
  std::uniform_int_distribution<std::int64_t> dist(0, ceiling.count() - 1);
  return std::chrono::nanoseconds(dist(Rng()));
}

// A uniformly random extra in [0, d/4).
std::chrono::nanoseconds ProportionalJitter(std::chrono::nanoseconds d) { return Jitter(d / 4); }

// Normalizes a path without looking at its meaning: empty and "." segments vanish, ".." removes
// the segment before it and does nothing at the root. "/a//b/../c/" becomes "/a/c", and an empty
// path becomes "/". The views in the list point into the argument.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound includes size() so that the last segment is handled too; i then becomes size() + 1
  // and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result;
  for (auto s : out) {
    result += '/';
    result += s;
  }
  return result.empty() ? "/" : result;
}

// Only the first part may be a full URL, and it is kept as it stands; the rest is joined and
// cleaned, so {"me", "drive/"} gives "/me/drive". Nothing is escaped here: an id holding "/" or
// ".." would change the path, which is why ids go through EscapeID first.
std::string JoinParts(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return "";
  std::string base;
  std::size_t first = 0;
  if (IsFullURL(parts[0])) {
    base = std::string(parts[0]);
    first = 1;
  }
  if (first == parts.size()) return base;
  std::string joined;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) joined += '/';
    joined += parts[i];
  }
  if (joined.empty()) return base;
  std::string cleaned = CleanPath(joined);
  if (cleaned == "/" && !base.empty()) return base + "/";
  return base + cleaned;
}

// Other 3xx answers, such as 304, go back to the caller unfollowed.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

// ---- URLs

bool IsFullURL(std::string_view url) {
  return url.size() > 8 && (url.starts_with("http://") || url.starts_with("https://"));
}

std::string JoinURLs(std::initializer_list<std::string_view> parts) {
  return JoinParts(std::vector<std::string_view>(parts));
}

std::string JoinURLs(const std::vector<std::string>& parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return JoinParts(views);
}

// DoOnce compares these strings to decide whether credentials may be sent, so equal origins must
// give equal text: the host is put in lower case and a missing port is filled in. Under https,
// "Host" and "host:443" both end as "host:443". Text that is not a full URL gives "".
std::string OriginOf(std::string_view url) {
  if (!IsFullURL(url)) return "";
  auto scheme_end = url.find("://");
  std::string scheme(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information before the last "@" is not part of the origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host(authority);
  std::string port;
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  // A colon inside the brackets of an IPv6 literal does not start a port; only one after the
  // closing bracket does.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  host = vask::strings::ToLowerAscii(host);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + host + ":" + port;
}

std::string WithoutQuery(std::string_view url) {
  auto q = url.find_first_of("?#");
  return std::string(url.substr(0, q));
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two escapes. A slash becomes %2F and
// cannot open a new segment; a space becomes %20, not "+". The loop variable is unsigned because
// isalnum is undefined for negative values.
std::string EscapeSegment(std::string_view segment) {
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// EscapeSegment leaves dots alone, and CleanPath would later drop "." or let ".." swallow the
// segment before it, so the request would address a different item. Those ids are therefore
// refused here and not escaped.
std::string EscapeID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('\0') != std::string_view::npos) {
    throw Error(Kind::kInvalid, "invalid item path: an empty, \".\" or \"..\" segment or a NUL",
                std::string(kErrInvalidItemPath));
  }
  return EscapeSegment(id);
}

namespace {
// Form rules differ from path rules: a space becomes "+", so a literal "+" has to become %2B.
std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Keys come out in map order, and the values of one key in the order they were added: a with 1 and
// 2 gives "a=1&a=2". A key without values adds nothing.
std::string EncodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += FormEscape(k) + "=" + FormEscape(v);
    }
  }
  return out;
}
}  // namespace

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  QueryValues q;
  for (const auto& [k, v] : values) q[k] = {v};
  return EncodeQuery(q);
}

// ---- retry policy

std::chrono::nanoseconds BackoffDuration(std::chrono::nanoseconds base, std::chrono::nanoseconds cap, int attempt) {
  // Varied by all of the interval either way, the pause is uniform in
  // [0, 2 * interval): the interval starts at half of `base` and doubles up
  // to half of `cap`.
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // With a base of 1 s and a cap of 30 s, the intervals are 0.5, 1, 2, 4, 8 and then 15 s, so the
  // pauses stay below 1, 2, 4, 8, 16 and 30 s.
  const vask::retry::Policy policy{.initial = duration_cast<milliseconds>(base) / 2,
                                   .multiplier = 2,
                                   .randomization = 1,
                                   .max_interval = duration_cast<milliseconds>(cap) / 2};
  vask::retry::Backoff backoff(policy);
  milliseconds pause{0};
  // The backoff object is new on each call, so it is stepped attempt + 1 times to reach the
  // interval of this attempt. Attempt 0 takes one step.
  for (int i = 0; i <= attempt; ++i) pause = backoff.Next().value_or(pause);
  return pause;
}

namespace {

// A listed status sets the limit by itself; without one, any error allows 5 retries and a plain
// answer none.
int MaxRetriesForError(const Response* response, bool has_error) {
  if (response != nullptr) {
    switch (response->status) {
      case 423: return 5;
      case 500:
      case 502:
      case 503:
      case 504: return 8;
      default: break;
    }
  }
  return has_error ? 5 : 0;
}

bool RetriableStatus(int status) { return status == 423 || (status >= 500 && status <= 504 && status != 501); }

bool IsCancellation(const std::exception& e) {
  if (vask::errors::KindOf(e) == Kind::kCanceled) return true;
  return vask::errors::HasCode(e, vask::errors::codes::kContextCanceled);
}

}  // namespace

// Returns the wait before the next attempt, or nullopt to give up. A 429 is handled first and is
// limited by the time since the first attempt, not by a count; everything else must pass the
// count, then the kind of failure, before a delay is chosen.
std::optional<std::chrono::nanoseconds> DefaultRetryPolicy::Retry(const Response* response,
                                                                  const std::exception* error, int attempt,
                                                                  std::chrono::nanoseconds elapsed,
                                                                  std::chrono::system_clock::time_point now) {
  if (response != nullptr && response->status == 429) {
    if (elapsed >= 10h) return std::nullopt;
    std::string after = response->headers.Get("Retry-After");
    // At most nine digits are accepted, which keeps both stoll and the conversion to nanoseconds
    // in range: 999999999 s is about 1e18 ns, and a quarter more still fits in 64 bits. A value of
    // 120 waits from 120 s to just under 150 s. A value of 0 falls through to the backoff below.
    if (!after.empty() && std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        after.size() < 10) {
      std::chrono::seconds secs(std::stoll(after));
      if (secs > 0s) return std::chrono::nanoseconds(secs) + ProportionalJitter(secs);
    } else if (auto date = vask::timeutil::ParseHTTPDate(after); date && *date > now) {
      auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(*date - now);
      return span + ProportionalJitter(span);
    }
    return BackoffDuration(2s, 90s, attempt);
  }
  // shouldRetry
  if (attempt >= MaxRetriesForError(response, error != nullptr)) return std::nullopt;
  int status = response != nullptr ? response->status : 0;
  if (error != nullptr) {
    if (IsCancellation(*error)) return std::nullopt;
    // A failed login happens before the request is sent, so there is no response and the status is
    // taken from the error. A login error without a retriable status is final, while other errors
    // go on with status 0 to the 1-30 s backoff.
    if (HoldsLoginError(*error)) {
      auto s = StatusOf(*error);
      if (!s || !RetriableStatus(*s)) return std::nullopt;
      status = *s;
    }
  } else if (!RetriableStatus(status)) {
    return std::nullopt;
  }
  // calculateDelay
  if (status == 423) return BackoffDuration(5s, 20s, attempt);
  return BackoffDuration(1s, 30s, attempt);
}

std::shared_ptr<RetryPolicy> NewDefaultRetryPolicy() { return std::make_shared<DefaultRetryPolicy>(); }

// ---- request

Request::Request(std::shared_ptr<const Client> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}

Request& Request::SetHeader(std::string_view key, std::string value) {
  headers_.Set(key, std::move(value));
  return *this;
}
Request& Request::SetQuery(std::string_view key, std::string value) {
  query_[std::string(key)] = {std::move(value)};
  return *this;
}
Request& Request::AddQuery(std::string_view key, std::string value) {
  query_[std::string(key)].push_back(std::move(value));
  return *this;
}
Request& Request::SetBody(Body body) {
  body_ = std::move(body);
  // The kept bytes belong to the previous stream; without the reset, a reused request would send
  // them in place of the new body.
  cached_body_.reset();
  return *this;
}
Request& Request::SetResult(std::function<void(std::string_view)> decode) {
  result_ = std::move(decode);
  return *this;
}
Request& Request::SetNotParseResponse(bool value) {
  not_parse_response_ = value;
  return *this;
}
Request& Request::SetMaxBody(std::size_t max_body) {
  max_body_ = max_body;
  return *this;
}

// Asking for a decoder and for no parsing is refused before anything is sent. Decoding runs
// outside Do, so a decoder that throws does not cause the request to be sent again.
Response Request::Execute(const vask::ctx::Context& ctx) {
  if (not_parse_response_ && result_) throw Error(Kind::kInvalid, "response parsing is disabled");
  Response resp = client_->Do(ctx, *this);
  if (resp.IsSuccess() && result_) {
    try {
      result_(resp.body);
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, "unmarshal response body failed", e);
    }
  }
  return resp;
}

// ---- client

struct Client::Pool {
  vask::http::client::ConnectionPool connections;
  std::chrono::seconds low_speed_time{60};
};

std::shared_ptr<Client> NewClient(ClientOptions options) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Client> c(new Client());
  c->pool_ = std::make_shared<Client::Pool>();
  c->pool_->low_speed_time = options.low_speed_time;
  // A pointer to a pointer: the outer one is shared by the clones, so replacing the inner one
  // through any of them changes it for all. It starts null, which means no authentication; the
  // retry slot works the same way.
  c->auth_ = std::make_shared<std::shared_ptr<AuthProvider>>();
  c->retry_ = std::make_shared<std::shared_ptr<RetryPolicy>>();
  c->logger_ = std::make_shared<vask::logger::Logger>(vask::logger::Logger().WithField("component", "msgraph-client"));
  c->clock_ = options.clock ? options.clock : SystemClock();
  c->base_url_ = options.base_url;
  c->allow_plain_http_ = options.allow_plain_http;
  return c;
}

Client::~Client() = default;

// Takes effect for clones made earlier too. No lock guards the slot, so set it before other
// threads send requests.
Client& Client::SetAuthProvider(std::shared_ptr<AuthProvider> provider) {
  *auth_ = std::move(provider);
  return *this;
}
Client& Client::SetLogger(vask::logger::Logger logger) {
  *logger_ = std::move(logger);
  return *this;
}
Client& Client::WithDefaultRetryPolicy() { return SetRetryPolicy(NewDefaultRetryPolicy()); }
Client& Client::SetRetryPolicy(std::shared_ptr<RetryPolicy> policy) {
  *retry_ = std::move(policy);
  return *this;
}

// The request holds a shared pointer to its client and keeps it alive. This needs a client that is
// itself owned by a shared_ptr, as those from NewClient and Clone are.
Request Client::R(std::string method, std::initializer_list<std::string_view> parts) const {
  return Request(shared_from_this(), std::move(method), JoinURLs(parts));
}
Request Client::R(std::string method, const std::vector<std::string>& parts) const {
  return Request(shared_from_this(), std::move(method), JoinURLs(parts));
}

// Copies the shared pointers and replaces only the base. With no parts the joined text is empty
// and the clone keeps this client's base.
std::shared_ptr<Client> Client::Clone(const std::vector<std::string>& parts) const {
  std::shared_ptr<Client> c(new Client(*this));
  std::string base = JoinURLs(parts);
  if (!IsFullURL(base)) base = JoinURLs({base_url_, base});
  c->base_url_ = base;
  return c;
}
std::shared_ptr<Client> Client::Clone(std::initializer_list<std::string_view> parts) const {
  return Clone(std::vector<std::string>(parts.begin(), parts.end()));
}

// Plain joining with no cleaning; an empty url gives the base itself.
std::string Client::ResolveURL(std::string_view url) const {
  if (IsFullURL(url)) return std::string(url);
  std::string out = base_url_;
  if (!url.empty() && url.front() != '/') out += '/';
  out += url;
  return out;
}

Response Client::Do(const vask::ctx::Context& ctx, Request& request) const {
  // The policy is read once, so replacing it does not affect a request already in its loop.
  // Without one there is a single attempt, and its exception goes straight to the caller.
  auto policy = *retry_;
  if (!policy) return DoOnce(ctx, request);
  auto start = clock_->Now();
  int n = 0;
  for (;;) {
    // After the try block exactly one of the two is set, and the policy gets null for the other.
    std::optional<Response> resp;
    std::optional<Error> err;
    try {
      // Each attempt runs the whole of DoOnce, so credentials are applied afresh and a renewed
      // token reaches the retry.
      resp = DoOnce(ctx, request);
    } catch (const Error& e) {
      err = e;
    } catch (const std::exception& e) {
      err = Error(Kind::kInternal, e.what());
    }
    if (!err && resp->status < 400) return *resp;
    auto now = clock_->Now();
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    auto delay = policy->Retry(resp ? &*resp : nullptr, err ? &*err : nullptr, n, elapsed, now);
    // Giving up is no error for an HTTP failure: the last answer is returned with its status, and
    // only an exception is thrown on.
    if (!delay) {
      if (err) throw *err;
      return *resp;
    }
    // Raised after the policy was asked: the policy sees 0 for the first failure, while the log
    // calls it attempt 1.
    ++n;
    std::string url = WithoutQuery(ResolveURL(request.url()));
    auto compact = [](std::chrono::nanoseconds d) {
      return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
    };
    if (resp) {
      logger_->Warnf("request failed with status {}, retrying after {} (attempt {}, elapsed {}): {}", resp->status,
                     compact(*delay), n, compact(elapsed), url);
    } else {
      logger_->Warnf("request failed with error, retrying after {} (attempt {}, elapsed {}): {}, error: {}",
                     compact(*delay), n, compact(elapsed), url, err->what());
    }
    if (!clock_->Sleep(ctx, *delay)) {
      throw Error(Kind::kCanceled, "request cancelled during retry backoff", ContextError(ctx));
    }
  }
}

// One attempt, including its redirects. Method, URL and headers are worked on as copies, so the
// next attempt starts from the same request; only the cached stream body stays behind in it.
Response Client::DoOnce(const vask::ctx::Context& ctx, Request& request) const {
  // The body, read once from a stream.
  std::string body;
  bool has_body = request.body_.type != Body::Type::kNone;
  if (request.body_.type == Body::Type::kStream) {
    if (!request.cached_body_) {
      std::string all;
      try {
        char buf[64 * 1024];
        while (std::size_t got = request.body_.stream(buf, sizeof buf)) all.append(buf, got);
      } catch (const std::exception& e) {
        throw Error(Kind::kInternal, "get body reader failed",
                    Error(Kind::kInternal, "cache body for retry", e));
      }
      request.cached_body_ = std::move(all);
    }
    body = *request.cached_body_;
  } else {
    body = request.body_.data;
  }

  std::string url = ResolveURL(request.url());
  if (!IsFullURL(url)) throw Error(Kind::kInvalid, fmt::format("create request failed: invalid url {}", WithoutQuery(url)));
  // Checked before the auth provider runs, so a refused URL costs no token request.
  if (url.starts_with("http://") && !allow_plain_http_) {
    throw Error(Kind::kInvalid, "create request failed",
                Error(Kind::kForbidden, fmt::format("plain http refused: {}", WithoutQuery(url)),
                      std::string(kErrPlainHTTPRefused)));
  }
  Headers headers = request.headers_;
  if (!request.query_.empty()) {
    // The URL may already carry a query: after "?a=1" the new values are appended with "&", while
    // a missing or blank query is replaced by "?" and the new values.
    auto q = url.find('?');
    std::string existing = q == std::string::npos ? "" : url.substr(q + 1);
    auto blank = std::all_of(existing.begin(), existing.end(), [](char c) { return c == ' '; });
    if (!blank) {
      url += "&" + EncodeQuery(request.query_);
    } else {
      url = url.substr(0, q) + "?" + EncodeQuery(request.query_);
    }
  }
  if (has_body && !headers.Has("Content-Type")) {
    bool octets = request.body_.type == Body::Type::kBytes || request.body_.type == Body::Type::kStream;
    headers.Set("Content-Type", octets ? "application/octet-stream" : "application/json");
  }
  std::string base_origin = OriginOf(base_url_);
  if (auto auth = *auth_; auth && OriginOf(url) == base_origin) {
    try {
      auth->Apply(ctx, headers);
    } catch (const std::exception& e) {
      // Keeps the kind of the cause, so that a login cancelled by the caller is still recognized
      // as a cancellation by the retry policy.
      throw Error(vask::errors::KindOf(e), "apply auth failed", e);
    }
  }
  // Covers a header set by the caller, which is present even when the provider was skipped.
  if (OriginOf(url) != base_origin) headers.Del("Authorization");

  std::string method = request.method_;
  for (int redirects = 0;; ++redirects) {
    if (ctx.Done()) throw ContextError(ctx);
    namespace transfer = vask::http::client;
    transfer::Request req{.method = method, .url = url};
    for (const auto& [k, vs] : headers.All()) {
      for (const auto& v : vs) req.headers.emplace_back(k, v);
    }
    // These methods send a body even when it is empty; others carry one only if the request has
    // it.
    if (has_body || method == "POST" || method == "PUT" || method == "PATCH") req.body = body;
    req.pool = &pool_->connections;
    req.connect_timeout = 30s;
    req.low_speed_limit = 1024;
    req.low_speed_time = pool_->low_speed_time;
    req.max_body = request.max_body_;
    req.max_error_body = kMaxErrorBody;
    transfer::Response answer;
    try {
      answer = transfer::Perform(ctx, req);
    } catch (const transfer::TransferError& e) {
      // The transfer only knows that it was interrupted; the context tells a cancellation from a
      // passed deadline.
      if (e.failure() == transfer::Failure::kCanceled) throw ContextError(ctx);
      if (e.failure() == transfer::Failure::kTooLarge) {
        throw Error(Kind::kUnavailable,
                    fmt::format("{} {}: response body exceeds {} bytes", method, WithoutQuery(url), req.max_body),
                    std::string(kErrBodyTooLarge));
      }
      throw Error(Kind::kUnavailable, fmt::format("{} {}: {}", method, WithoutQuery(url), e.curl_text()));
    }
    Response resp;
    resp.status = answer.status;
    resp.body = std::move(answer.body);
    resp.truncated = answer.truncated;
    for (auto& [k, v] : answer.headers) resp.headers.Add(k, std::move(v));
    if (IsRedirect(resp.status) && resp.headers.Has("Location")) {
      std::string next = answer.redirect_url;
      // Five redirects are followed, counted 0 to 4; the sixth throws.
      if (redirects >= 5) {
        throw Error(Kind::kUnavailable, fmt::format("{} {}: stopped after 5 redirects", method, WithoutQuery(url)));
      }
      if (!(next.starts_with("https://") || (next.starts_with("http://") && allow_plain_http_))) {
        throw Error(Kind::kUnavailable, fmt::format("{} {}: redirect to an unsupported location", method,
                                                    WithoutQuery(url)));
      }
      // The provider ran before this loop, so a header dropped here stays away for the rest of the
      // chain, even if a later hop returns to the base origin.
      if (OriginOf(next) != base_origin) headers.Del("Authorization");
      // A POST answered with 302 goes on as a GET without body or content type, whereas a PUT
      // answered with 307 or 308 is sent again as a PUT with the same bytes.
      if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && method != "GET")) {
        method = "GET";
        has_body = false;
        body.clear();
        headers.Del("Content-Type");
      }
      url = next;
      continue;
    }
    return resp;
  }
}

}  // namespace sundrel::protect::msgraph
