#include "orvane/internal/service/http/client/client.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "vask/http/client/client.h"
#include "vask/logger/redact/redact.h"

namespace orvane::service::http::client {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) return Error(Kind::kCanceled, "context canceled");
  return Error(Kind::kTimeout, "context deadline exceeded");
}

}  // namespace

std::string Response::Header(std::string_view name) const { return vask::http::client::HeaderValue(headers, name); }

bool RetryOnErrorStatus(const Response* response, const std::exception_ptr&) {
  return response != nullptr && response->status_code >= 400;
}

HttpClient::HttpClient(vask::logger::Logger logger, std::string_view name, std::string_view version)
    : logger_(std::move(logger)), user_agent_(fmt::format("{}/{}", name, version)) {}

HttpClient& HttpClient::SetRetryCount(int count) {
  retry_count_ = std::max(0, count);
  return *this;
}
HttpClient& HttpClient::SetRetryWaitTime(std::chrono::milliseconds wait) {
  retry_wait_ = wait;
  return *this;
}
HttpClient& HttpClient::SetRetryMaxWaitTime(std::chrono::milliseconds wait) {
  retry_max_wait_ = wait;
  return *this;
}
HttpClient& HttpClient::AddRetryCondition(RetryCondition condition) {
  conditions_.push_back(std::move(condition));
  return *this;
}
HttpClient& HttpClient::SetTimeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

HttpClient& HttpClient::SetStallTimeout(std::chrono::seconds timeout) {
  stall_timeout_ = timeout;
  return *this;
}

HttpClient& HttpClient::SetConnectTimeout(std::chrono::milliseconds timeout) {
  connect_timeout_ = timeout;
  return *this;
}

HttpClient& HttpClient::SetInsecureSkipVerify(bool skip) {
  insecure_skip_verify_ = skip;
  return *this;
}

vask::retry::Policy HttpClient::RetryPolicy() const {
  // The attempts are counted by Do, so the policy sets no limit of its own.
  return {.initial = std::min(retry_wait_, retry_max_wait_),
          .multiplier = 2,
          .randomization = 0.5,
          .max_interval = retry_max_wait_,
          .variation = vask::retry::Variation::kBelow};
}

Response HttpClient::Do(const vask::ctx::Context& ctx, Request request) const {
  vask::retry::Backoff backoff(RetryPolicy());
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr error;
    std::optional<Response> response;
    try {
      response = Once(ctx, request);
    } catch (const Error& e) {
      // A context that ended, a malformed address or an oversized answer do
      // not get better by trying again.
      if (e.kind() == Kind::kCanceled || e.kind() == Kind::kInvalid || ctx.Done()) throw;
      error = std::current_exception();
    }
    bool retry = false;
    if (attempt < retry_count_) {
      if (!response) {
        retry = true;
      } else {
        for (const auto& condition : conditions_) {
          if (condition(&*response, error)) {
            retry = true;
            break;
          }
        }
      }
    }
    if (!retry) {
      if (response) return std::move(*response);
      std::rethrow_exception(error);
    }
    const std::chrono::milliseconds wait = backoff.Next().value_or(std::chrono::milliseconds{0});
    logger_.Debugf("retry {} {} after {}ms (attempt {})", request.method, vask::logger::redact::URL(request.url),
                   wait.count(), attempt + 1);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token token = ctx.StopToken();
    auto until = std::chrono::steady_clock::now() + wait;
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    cv.wait_until(lock, token, until, [] { return false; });
    if (ctx.Done()) throw ContextError(ctx);
  }
}

Response HttpClient::Once(const vask::ctx::Context& ctx, const Request& request) const {
  namespace transfer = vask::http::client;
  if (ctx.Done()) throw ContextError(ctx);
  transfer::Request req{.method = request.method, .url = request.url, .headers = request.headers};
  req.empty_headers = transfer::EmptyHeader::kSend;
  req.user_agent = user_agent_;
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) req.body = request.body;
  req.max_body = kMaxBodyBytes;

  auto timeout = request.timeout.count() > 0 ? request.timeout : timeout_;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw ContextError(ctx);
    if (timeout.count() <= 0 || left < timeout) timeout = left;
  }
  if (timeout.count() > 0) req.timeout = timeout;
  req.connect_timeout = connect_timeout_;
  if (stall_timeout_.count() > 0) {
    req.low_speed_limit = 1;
    req.low_speed_time = stall_timeout_;
  }
  req.verify_tls = !insecure_skip_verify_;

  transfer::Response resp;
  try {
    resp = transfer::Perform(ctx, req);
  } catch (const transfer::TransferError& e) {
    std::string what = fmt::format("{} \"{}\": {}", request.method, request.url, e.curl_text());
    if (e.failure() == transfer::Failure::kCanceled || ctx.Done()) {
      throw Error(ContextError(ctx).kind(), what + ": " + ContextError(ctx).what());
    }
    switch (e.failure()) {
      case transfer::Failure::kTooLarge: throw Error(Kind::kInvalid, what + ": response body too large");
      case transfer::Failure::kTimeout: throw Error(Kind::kTimeout, what);
      case transfer::Failure::kMalformed: throw Error(Kind::kInvalid, what);
      case transfer::Failure::kInternal: throw Error(Kind::kInternal, "curl_easy_init failed");
      default: throw Error(Kind::kUnavailable, what);
    }
  }
  return Response{.status_code = resp.status, .headers = std::move(resp.headers), .body = std::move(resp.body)};
}

HttpClient New(vask::logger::Logger logger, std::string_view name, std::string_view version) {
  return HttpClient(std::move(logger), name, version);
}

UrlOption WithQueryString(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](UrlOpts& o) { o.query_strings.push_back({key, value}); };
}

namespace {
std::string Escape(std::string_view text, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '~';
    if (keep) {
      out += static_cast<char>(ch);
    } else if (query && ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view text) { return Escape(text, true); }
std::string PathEscape(std::string_view text) { return Escape(text, false); }

std::string URL(std::string_view scheme, std::string_view host, int port, std::string_view path,
                const std::vector<UrlOption>& options) {
  UrlOpts opts;
  for (const auto& o : options) o(opts);
  std::string url = fmt::format("{}://{}:{}{}", scheme, host, port, path);
  if (opts.query_strings.empty()) return url;
  // Keys in ascending order; the values of one key keep their order.
  std::map<std::string, std::vector<std::string>> by_key;
  for (const auto& kv : opts.query_strings) by_key[kv.key].push_back(kv.value);
  std::string query;
  for (const auto& [k, values] : by_key) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return url + "?" + query;
}

}  // namespace orvane::service::http::client
