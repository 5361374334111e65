/*
 * Checks the order in which trace id sources are tried, from text through span to none, and that
 * the registry entry gives the same answer as the direct call.
 */
#include "vask/otelctx/otelctx.h"

#include <gtest/gtest.h>

namespace vask::otelctx {
namespace {

TEST(TraceID, TextEntryWinsThenSpanThenNothing) {
  SpanContext span;
  // Setting only the first and last bytes shows that byte order is kept and that a low byte such
  // as 0x01 keeps its leading zero.
  span.trace_id[0] = 0xAB;
  span.trace_id[15] = 0x01;
  auto with_span = vask::ctx::Background().WithValue(std::string(kSpanContextKey), span);
  EXPECT_EQ(TraceIDFromContext(with_span), "ab000000000000000000000000000001");
  EXPECT_EQ(TraceIDFromContext(with_span.WithValue(std::string(kTraceIDKey), std::string("t-1"))), "t-1");
  // An empty text does not win over the span.
  EXPECT_EQ(TraceIDFromContext(with_span.WithValue(std::string(kTraceIDKey), std::string())),
            "ab000000000000000000000000000001");
  // A span is present here, but its all-zero id counts as no id.
  auto zero_span = vask::ctx::Background().WithValue(std::string(kSpanContextKey), SpanContext{});
  EXPECT_EQ(TraceIDFromContext(zero_span), std::nullopt);
  EXPECT_EQ(TraceIDFromContext(vask::ctx::Background()), std::nullopt);
  // Not text: ignored.
  EXPECT_EQ(TraceIDFromContext(vask::ctx::Background().WithValue(std::string(kTraceIDKey), 5)), std::nullopt);
  ASSERT_EQ(Extractors().count(kTraceIDKey), 1u);
  EXPECT_EQ(Extractors().at(std::string(kTraceIDKey))(with_span), "ab000000000000000000000000000001");
}

}  // namespace
}  // namespace vask::otelctx
