#include "internal/api/middleware/request_logger.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/httpext/httpext.h"
#include "vask/logger/redact/redact.h"
#include "vask/strings/hex.h"

namespace sundrel::api::middleware {

namespace {

constexpr std::string_view kLoginTokenRoute = "/v1/auth/qva-login-token";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The key as a query parser would read it, for comparing.
std::string DecodeKey(std::string_view raw) { return vask::strings::PercentDecodeLenient(raw, vask::strings::Plus::kSpace); }

}  // namespace

std::string LoggablePath(std::string_view path, std::string_view raw_query) {
  std::string out(path);
  if (raw_query.empty()) return out;
  const bool login_token_route = EndsWith(path, kLoginTokenRoute);
  out += '?';
  std::size_t start = 0;
  bool first = true;
  while (start <= raw_query.size()) {
    auto amp = raw_query.find('&', start);
    std::string_view part = raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!first) out += '&';
    first = false;
    auto eq = part.find('=');
    std::string key = DecodeKey(part.substr(0, eq));
    bool secret = key == "token" || key == "accessToken" || key == "jwt" || key == "password" ||
                  (login_token_route && key == "id") || vask::logger::redact::IsSensitiveKey(key);
    if (secret && eq != std::string_view::npos) {
      out += part.substr(0, eq);
      out += '=';
      out += vask::logger::redact::kRedacted;
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void ResponseWriter::WriteHeader(int status) {
  if (header_written_) {
    log_.Warnf("multiple WriteHeader calls detected for API: {}\n", api_path_);
    return;
  }
  status_code_ = status;
  inner_.WriteHeader(status);
  header_written_ = true;
}

vask::http::server::Middleware RequestLoggerMiddleware(vask::logger::Logger http, vask::logger::Logger shttp) {
  return [http, shttp](vask::http::server::Handler next) -> vask::http::server::Handler {
    return [http, shttp, next](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
      auto start = std::chrono::system_clock::now();
      auto steady = std::chrono::steady_clock::now();
      std::string path = LoggablePath(r.path, r.raw_query);
      ResponseWriter rw(w, path, http);
      next(rw, r);
      auto elapsed = std::chrono::steady_clock::now() - steady;
      auto agent = sundrel::httpext::ParseUserAgent(sundrel::httpext::MakeUserAgentMap(r.headers));
      vask::logger::Fields fields{
          {"requestTime", fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(start))},
          {"method", r.method},
          {"duration", fmt::format("{}", std::chrono::duration_cast<std::chrono::microseconds>(elapsed))},
          {"ip", r.headers.Get("X-Forwarded-For")},
          {"qxConnType", r.headers.Get("X-QX-Connection-Type")},
          {"client", agent.Client()},
          {"platform", agent.Platform()},
          {"status", static_cast<std::int64_t>(rw.StatusCode())},
      };
      shttp.WithContext(r.context).WithFields(fields).Info(path);
    };
  };
}

}  // namespace sundrel::api::middleware
