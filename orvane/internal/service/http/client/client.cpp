#include "orvane/internal/service/http/client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "vask/logger/redact/redact.h"
#include "vask/strings/strings.h"

namespace orvane::service::http::client {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const vask::ctx::Context* ctx = nullptr;
  Response response;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or a 100 Continue) starts afresh.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

Error ContextError(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) return Error(Kind::kCanceled, "context canceled");
  return Error(Kind::kTimeout, "context deadline exceeded");
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (vask::strings::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool RetryOnErrorStatus(const Response* response, const std::exception_ptr&) {
  return response != nullptr && response->status_code >= 400;
}

HttpClient::HttpClient(vask::logger::Logger logger, std::string_view name, std::string_view version)
    : logger_(std::move(logger)), user_agent_(fmt::format("{}/{}", name, version)) {
  GlobalInit();
}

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

HttpClient& HttpClient::SetConnectTimeout(std::chrono::milliseconds timeout) {
  connect_timeout_ = timeout;
  return *this;
}

HttpClient& HttpClient::SetInsecureSkipVerify(bool skip) {
  insecure_skip_verify_ = skip;
  return *this;
}

std::chrono::milliseconds HttpClient::Backoff(int attempt) const {
  auto wait = retry_wait_;
  for (int i = 1; i < attempt && wait < retry_max_wait_; ++i) wait *= 2;
  return std::min(wait, retry_max_wait_);
}

Response HttpClient::Do(const vask::ctx::Context& ctx, Request request) const {
  thread_local std::mt19937_64 rng{std::random_device{}()};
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
    auto full = Backoff(attempt + 1);
    auto half = full / 2;
    std::uniform_int_distribution<long long> pick(half.count(), std::max(half.count(), full.count()));
    std::chrono::milliseconds wait(pick(rng));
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
  if (ctx.Done()) throw ContextError(ctx);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Error(Kind::kInternal, "curl_easy_init failed");
  CURL* c = curl.get();
  Transfer transfer;
  transfer.ctx = &ctx;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  // curl would add "Expect: 100-continue" to larger bodies and wait for it.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  auto timeout = request.timeout.count() > 0 ? request.timeout : timeout_;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw ContextError(ctx);
    if (timeout.count() <= 0 || left < timeout) timeout = left;
  }
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (connect_timeout_.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  }
  if (insecure_skip_verify_) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string what = fmt::format("{} \"{}\": {}", request.method, request.url, curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) throw Error(ContextError(ctx).kind(), what + ": " + ContextError(ctx).what());
    if (transfer.too_large) throw Error(Kind::kInvalid, what + ": response body too large");
    if (rc == CURLE_OPERATION_TIMEDOUT) throw Error(Kind::kTimeout, what);
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) throw Error(Kind::kInvalid, what);
    throw Error(Kind::kUnavailable, what);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status_code = static_cast<int>(status);
  return std::move(transfer.response);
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
