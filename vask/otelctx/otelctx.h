#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace vask::otelctx {

// Context key of a request's trace id (a std::string).
inline constexpr std::string_view kTraceIDKey = "x-qx-trace-id";
// Context key of the switch (a bool) that asks v1 answers to echo the trace id.
inline constexpr std::string_view kTraceSwitchKey = "vask.otelctx.traceSwitch";
// Context key of the distributed-tracing span of a request (a SpanContext).
inline constexpr std::string_view kSpanContextKey = "vask.otelctx.span";

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
};

// The trace id of a context: a non-empty text under kTraceIDKey wins;
// otherwise the span's trace id as 32 lower-case hexadecimal digits when it
// is not all zero; otherwise none.
std::optional<std::string> TraceIDFromContext(const vask::ctx::Context& context);

using Extractor = std::function<std::optional<std::string>(const vask::ctx::Context&)>;

// Extractors by name; holds TraceIDFromContext under kTraceIDKey.
const std::map<std::string, Extractor, std::less<>>& Extractors();

// The package's own logger: debug level, one JSON object per line on
// standard output.
const vask::logger::Logger& Log();

}  // namespace vask::otelctx
