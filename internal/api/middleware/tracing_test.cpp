/*
 * Checks through the middleware itself that a well-formed traceparent keeps its trace id and that
 * other values get a new one. TraceOf runs one recorded request and returns the id its handler
 * saw.
 */
#include "internal/api/middleware/tracing.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"

namespace sundrel::api::middleware {
namespace {

namespace http = vask::http::server;

// The trace id the handler's request context gives, or "" for none.
std::string TraceOf(const std::string& traceparent) {
  // The handler runs inside the call below, so the captured reference is filled before the
  // function returns.
  std::string seen;
  auto handler = TracingMiddleware()([&](http::ResponseWriter& w, http::Request& r) {
    seen = vask::otelctx::TraceIDFromContext(r.context).value_or("");
    w.WriteHeader(204);
  });
  auto r = http::testing::NewRequest("GET", "/api/v1/x");
  // An empty argument stands for a request without the header.
  if (!traceparent.empty()) r.headers.Set("traceparent", traceparent);
  http::testing::ResponseRecorder w;
  handler(w, r);
  EXPECT_EQ(w.Code(), 204);
  return seen;
}

TEST(TracingMiddleware, ContinuesAWellFormedCallerTraceAndStartsOneOtherwise) {
  const std::string id = "4bf92f3577b34da6a3ce929d0e0e4736";
  EXPECT_EQ(TraceOf("00-" + id + "-00f067aa0ba902b7-01"), id);

  // The cases break one rule at a time: "too short" drops a digit and has 54 characters, while
  // "not hex" keeps all 55 and fails on the "g".
  struct Case {
    const char* name;
    std::string value;
  } fresh[] = {
      {"none", ""},
      {"another version", "01-" + id + "-00f067aa0ba902b7-01"},
      {"an all-zero trace", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"},
      {"an all-zero parent", "00-" + id + "-0000000000000000-01"},
      {"upper case", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"},
      {"too short", "00-" + id.substr(1) + "-00f067aa0ba902b7-01"},
      {"not hex", "00-" + id.substr(0, 31) + "g-00f067aa0ba902b7-01"},
  };
  std::set<std::string> ids;
  for (const auto& c : fresh) {
    const std::string got = TraceOf(c.value);
    EXPECT_EQ(got.size(), 32u) << c.name;
    EXPECT_NE(got, id) << c.name;
    ids.insert(got);
  }
  EXPECT_EQ(ids.size(), std::size(fresh)) << "each new trace has an id of its own";
}

}  // namespace
}  // namespace sundrel::api::middleware
