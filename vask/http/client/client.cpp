/*
 * Performs one blocking HTTP transfer on a new libcurl handle. Perform turns the request into
 * options, and during curl_easy_perform libcurl calls OnHeader, OnBody and OnProgress, which share
 * one Transfer on Perform's stack. The callbacks stop a transfer through their return value and
 * leave the reason in a flag; Perform then reads the flags together with libcurl's result code,
 * and Fail builds the exception. A ConnectionPool lends its libcurl share to transfers that name
 * it, with its own mutexes guarding the shared data.
 */
#include "vask/http/client/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "vask/strings/strings.h"

namespace vask::http::client {

namespace {

using vask::errors::Kind;

// Both ConnectionPool and Perform call this first, since either may be the first user of libcurl.
// call_once makes concurrent first callers wait until the set-up is finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks share during one transfer. Both pointers borrow Perform's arguments, which
// outlive the transfer. too_large tells an oversized body from other write errors, as libcurl
// reports the same code for them.
struct Transfer {
  const vask::ctx::Context* ctx = nullptr;
  const Request* request = nullptr;
  Response response;
  bool too_large = false;
};

// libcurl passes one header line at a time, without a terminating NUL. Returning anything but n
// would fail the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a redirect or a 100 Continue) starts afresh.
    t->response.headers.clear();
    auto sp = line.find(' ');
    // The status is needed before the transfer ends because OnBody chooses its bound by it. In
    // "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give 404.
    if (sp != std::string_view::npos) t->response.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string& body = t->response.body;
  if (t->request->max_error_body && t->response.status >= 400) {
    std::size_t cap = *t->request->max_error_body;
    // std::min keeps the subtraction from wrapping below zero. With cap 10, 8 bytes held and 5
    // arriving, room is 2: two bytes are appended and the body is marked truncated. A chunk that
    // fits exactly is not a cut.
    std::size_t room = cap - std::min(cap, body.size());
    if (n > room) {
      body.append(data, room);
      t->response.truncated = true;
      return 0;  // enough of an error body: end the transfer
    }
  } else if (body.size() + n > t->request->max_body) {
    // A body of exactly max_body bytes still passes. Returning 0 for a non-empty chunk makes
    // libcurl stop with CURLE_WRITE_ERROR.
    t->too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which Perform maps to
  // kCanceled. libcurl also calls this while no data moves, so a stalled transfer can be canceled.
  return t->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

TransferError Fail(const vask::ctx::Context& ctx, const Request& request, Failure failure, std::string curl_text) {
  Kind kind = Kind::kUnavailable;
  switch (failure) {
    // A context that ended without a stop request passed its deadline, so the kind is a time-out
    // although the failure stays kCanceled.
    case Failure::kCanceled: kind = ctx.StopToken().stop_requested() ? Kind::kCanceled : Kind::kTimeout; break;
    case Failure::kTooLarge:
    case Failure::kMalformed: kind = Kind::kInvalid; break;
    case Failure::kTimeout: kind = Kind::kTimeout; break;
    case Failure::kUnavailable: kind = Kind::kUnavailable; break;
    case Failure::kInternal: kind = Kind::kInternal; break;
  }
  std::string_view url = request.url;
  url = url.substr(0, url.find_first_of("?#"));
  std::string message = fmt::format("{} {}: {}", request.method, url, curl_text);
  return TransferError(kind, std::move(message), failure, std::move(curl_text));
}

}  // namespace

struct ConnectionPool::State {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's curl_lock_data value.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {
  GlobalInit();
  CURLSH* share = curl_share_init();
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_share_setopt needs. Shared and exclusive requests both take the mutex exclusively.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[data].lock();
  });
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[data].unlock();
  });
  curl_share_setopt(share, CURLSHOPT_USERDATA, state_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  state_->share = share;
}

// The body runs before state_ is destroyed, so the mutexes still exist while libcurl takes the
// share apart.
ConnectionPool::~ConnectionPool() { curl_share_cleanup(state_->share); }

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (vask::strings::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::string Response::Header(std::string_view name) const { return HeaderValue(headers, name); }

TransferError::TransferError(vask::errors::Kind kind, std::string message, Failure failure, std::string curl_text)
    : Error(kind, std::move(message)), failure_(failure), curl_text_(std::move(curl_text)) {}

Response Perform(const vask::ctx::Context& ctx, const Request& request) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw Fail(ctx, request, Failure::kInternal, "curl init failed");
  CURL* c = curl.get();
  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.request = &request;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would not suit transfers on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 where a server offers it over TLS (libcurl's default, made plain).
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  // Progress calls are off by default; without this OnProgress would not run and the context could
  // not end the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (request.pool != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, request.pool->state().share);
  if (!request.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }

  if (request.body) {
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // libcurl does not copy these bytes; they stay valid because request outlives the call. The
    // explicit size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Unlike a custom method named HEAD, this also tells libcurl not to wait for the body that a
    // Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : request.headers) {
    // libcurl reads "Name:" as "drop that header" and "Name;" as an empty one.
    std::string line = !v.empty() ? k + ": " + v : request.empty_headers == EmptyHeader::kSend ? k + ";" : k + ":";
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl would add "Expect: 100-continue" to larger bodies and wait for it.
  list = curl_slist_append(list, "Expect:");
  // libcurl keeps the list pointer without copying the list, so the owner must live until the
  // transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (!request.verify_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  CURLcode rc = curl_easy_perform(c);
  // OnBody cut an error body on purpose, so the write error it caused counts as success.
  if (rc == CURLE_WRITE_ERROR && transfer.response.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    // Checked before the result codes, because CURLE_WRITE_ERROR would otherwise end up as
    // kUnavailable.
    if (transfer.too_large) throw Fail(ctx, request, Failure::kTooLarge, std::move(text));
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw Fail(ctx, request, Failure::kCanceled, std::move(text));
    if (rc == CURLE_OPERATION_TIMEDOUT) throw Fail(ctx, request, Failure::kTimeout, std::move(text));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      throw Fail(ctx, request, Failure::kMalformed, std::move(text));
    }
    throw Fail(ctx, request, Failure::kUnavailable, std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  if (status >= 300 && status < 400) {
    char* target = nullptr;
    // libcurl fills this in only for a redirect it did not follow. The string belongs to the
    // handle, so it is copied before the handle is cleaned up.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr) transfer.response.redirect_url = target;
  }
  // A member is not moved implicitly on return; without std::move the body and headers would be
  // copied.
  return std::move(transfer.response);
}

}  // namespace vask::http::client
