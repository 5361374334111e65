#pragma once

// The middleware "tracing": every request runs inside a distributed-tracing
// span whose context (vask::otelctx::SpanContext under kSpanContextKey) the
// request's context carries, so that whatever it logs or calls with that
// context can be followed across services. The trace continues the caller's
// (a W3C "traceparent" header of version 00 with a trace id that is not all
// zero) or starts anew with a random id. The request is otherwise unchanged,
// and no answer carries the id.

#include <optional>
#include <string_view>

#include "vask/http/server/http.h"
#include "vask/otelctx/otelctx.h"

namespace sundrel::api::middleware {

inline constexpr std::string_view kTracingMiddleware = "tracing";

// The trace id of a "traceparent" value, when it is well formed
// ("00-<32 hex>-<16 hex>-<2 hex>", lower case, neither id all zero).
std::optional<vask::otelctx::SpanContext> ParseTraceParent(std::string_view value);

vask::http::server::Middleware TracingMiddleware();

}  // namespace sundrel::api::middleware
