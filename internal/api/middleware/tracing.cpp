/*
 * Puts a span context into the request's context before the next handler runs. The caller's
 * traceparent is checked strictly and its trace id taken over; an absent or malformed header gives
 * a fresh random id instead of an error.
 */
#include "internal/api/middleware/tracing.h"

#include <sys/random.h>

#include <algorithm>
#include <random>
#include <string>

#include "vask/strings/hex.h"

namespace sundrel::api::middleware {

namespace {

// Lower-case hex digits only, as trace context headers write them.
bool AllHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

bool AllZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// A failed or short getrandom falls back to a per-thread generator. An all-zero id counts as
// invalid in a traceparent, so the last byte is then set to 1.
vask::otelctx::SpanContext NewSpan() {
  vask::otelctx::SpanContext span;
  auto& id = span.trace_id;
  if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& b : id) b = static_cast<std::uint8_t>(gen());
  }
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) id[15] = 1;
  return span;
}

}  // namespace

std::optional<vask::otelctx::SpanContext> ParseTraceParent(std::string_view v) {
  // version - trace id - parent id - flags
  if (v.size() != 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  // The offsets follow from the lengths: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55, with dashes at 2, 35
  // and 52.
  const std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), parent = v.substr(36, 16),
                         flags = v.substr(53, 2);
  if (version != "00" || !AllHex(trace) || !AllHex(parent) || !AllHex(flags)) return std::nullopt;
  if (AllZero(trace) || AllZero(parent)) return std::nullopt;
  vask::otelctx::SpanContext span;
  for (std::size_t i = 0; i < span.trace_id.size(); ++i) {
    // Two digits make one byte: "4b" gives 4 * 16 + 11 = 75. AllHex has already ruled out other
    // characters.
    span.trace_id[i] = static_cast<std::uint8_t>(vask::strings::HexDigit(trace[2 * i]) * 16 + vask::strings::HexDigit(trace[2 * i + 1]));
  }
  return span;
}

vask::http::server::Middleware TracingMiddleware() {
  return [](vask::http::server::Handler next) -> vask::http::server::Handler {
    return [next = std::move(next)](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
      const std::string parent = r.headers.Get("traceparent");
      auto span = ParseTraceParent(parent);
      r.context = r.context.WithValue(std::string(vask::otelctx::kSpanContextKey), span ? *span : NewSpan());
      next(w, r);
    };
  };
}

}  // namespace sundrel::api::middleware
