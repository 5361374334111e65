#include "internal/oauth2/transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "orvane/internal/service/http/client/client.h"
#include "vask/errors/error.h"

namespace sundrel::oauth2 {

namespace errs = vask::errors;
namespace http = orvane::service::http::client;

namespace {

struct Transfer {
  std::string body;
  bool oversized = false;
  const vask::ctx::Context* ctx = nullptr;
};

std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->oversized = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->StopToken().stop_requested() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpReply Send(const vask::ctx::Context& ctx, const HttpCall& call) {
  GlobalInit();
  if (ctx.Done()) {
    if (ctx.StopToken().stop_requested()) throw errs::Error(errs::Kind::kCanceled, "context canceled");
    throw errs::Error(errs::Kind::kTimeout, "context deadline exceeded");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw errs::Internal("curl init failed");
  CURL* c = h.get();
  Transfer t;
  t.ctx = &ctx;

  auto timeout = call.timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - vask::ctx::Context::Clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }

  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_slist* headers = nullptr;
  // An empty POST must not announce a form it does not send.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : call.headers) {
    // An empty value keeps libcurl from sending its own default.
    headers = curl_slist_append(headers, (v.empty() ? k + ":" : k + ": " + v).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  if (t.oversized) throw errs::Invalid(fmt::format("answer larger than {} bytes", kMaxAnswerBytes));
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw errs::Error(errs::Kind::kCanceled, "context canceled");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    throw errs::Error(errs::Kind::kTimeout, fmt::format("{} {}: context deadline exceeded", call.method,
                                                        call.url.substr(0, call.url.find('?'))));
  }
  if (rc != CURLE_OK) {
    throw errs::Unavailable(
        fmt::format("{} {}: {}", call.method, call.url.substr(0, call.url.find('?')), curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return {static_cast<int>(status), std::move(t.body)};
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

std::string ClipBody(std::string_view body) { return std::string(body.substr(0, kMaxErrorBodyBytes)); }

}  // namespace sundrel::oauth2
