/*
 * Runs MetricsHandler behind a TestServer and queries it through its port, once per Accept value
 * with a working registry and then with one that cannot be gathered. The answers are judged by
 * content type, by how the counter's value is written and by the closing EOF line.
 */
#include "vask/http/router/metrics_handler.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"

namespace vask::metrics {
namespace {

using ::testing::HasSubstr;
using vask::http::router::MetricsHandler;

TEST(MetricsTest, HandlerNegotiatesFormat) {
  Registry reg;
  reg.NewCounter("served_total", "Served.").Inc();
  vask::http::server::testing::TestServer srv(MetricsHandler(reg));
  using vask::http::server::Headers;

  // eof marks the OpenMetrics cases: there the counter reads 1.0 and the body ends with "# EOF",
  // while the text format writes 1 and has no such ending.
  struct Case {
    const char* accept;
    const char* content_type;
    bool eof;
  } cases[] = {
      {"", "text/plain; version=0.0.4; charset=utf-8", false},
      {"text/plain", "text/plain; version=0.0.4; charset=utf-8", false},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8,text/plain;q=0.5",
       "application/openmetrics-text; version=1.0.0; charset=utf-8", true},
      {"text/plain;q=0.5, application/openmetrics-text", "application/openmetrics-text; version=0.0.1; charset=utf-8",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    Headers h;
    // The empty entry sends no Accept header at all.
    if (*c.accept) h.Set("Accept", c.accept);
    auto res = vask::http::server::testing::Do(srv.Port(), "GET", "/metrics", h);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type);
    EXPECT_THAT(res.body, HasSubstr(c.eof ? "served_total 1.0\n" : "served_total 1\n"));
    EXPECT_EQ(res.body.ends_with("# EOF\n"), c.eof);
  }

  // Yields the name flip twice, as a counter and as a gauge; this contradiction makes gathering
  // fail and leads to the 500.
  struct Broken : Collector {
    std::vector<MetricFamily> Collect() const override {
      return {MetricFamily{"flip", "", MetricType::kCounter, {Metric{}}},
              MetricFamily{"flip", "", MetricType::kGauge, {Metric{}}}};
    }
  };
  Registry bad;
  bad.Register(std::make_shared<Broken>());
  vask::http::server::testing::TestServer bad_srv(MetricsHandler(bad));
  auto res = vask::http::server::testing::Do(bad_srv.Port(), "GET", "/metrics");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("An error has occurred while serving metrics"));
}

}  // namespace
}  // namespace vask::metrics
