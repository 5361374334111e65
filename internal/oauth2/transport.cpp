#include "internal/oauth2/transport.h"

#include <fmt/format.h>

#include "orvane/internal/service/http/client/client.h"
#include "vask/errors/error.h"
#include "vask/http/client/client.h"

namespace sundrel::oauth2 {

namespace errs = vask::errors;
namespace http = orvane::service::http::client;

HttpReply Send(const vask::ctx::Context& ctx, const HttpCall& call) {
  namespace transfer = vask::http::client;
  if (ctx.Done()) {
    if (ctx.StopToken().stop_requested()) throw errs::Error(errs::Kind::kCanceled, "context canceled");
    throw errs::Error(errs::Kind::kTimeout, "context deadline exceeded");
  }

  auto timeout = call.timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - vask::ctx::Context::Clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }

  transfer::Request req{.method = call.method, .url = call.url, .headers = call.headers};
  // An empty value keeps libcurl from sending its own default.
  req.empty_headers = transfer::EmptyHeader::kRemove;
  if (call.method == "POST") req.body = call.body;
  req.timeout = timeout;
  req.max_body = kMaxAnswerBytes;

  try {
    transfer::Response resp = transfer::Perform(ctx, req);
    return {resp.status, std::move(resp.body)};
  } catch (const transfer::TransferError& e) {
    const std::string where = fmt::format("{} {}", call.method, call.url.substr(0, call.url.find('?')));
    switch (e.failure()) {
      case transfer::Failure::kTooLarge:
        throw errs::Invalid(fmt::format("answer larger than {} bytes", kMaxAnswerBytes));
      case transfer::Failure::kCanceled:
        // The transfer ends when the context does; past its deadline that is
        // the call's time-out.
        if (ctx.StopToken().stop_requested()) throw errs::Error(errs::Kind::kCanceled, "context canceled");
        [[fallthrough]];
      case transfer::Failure::kTimeout:
        throw errs::Error(errs::Kind::kTimeout, where + ": context deadline exceeded");
      case transfer::Failure::kInternal: throw errs::Internal("curl init failed");
      default: throw errs::Unavailable(where + ": " + e.curl_text());
    }
  }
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
