/*
 * Fills registries with counters, gauges and histograms, then checks either the encoded result of
 * Gather or values read straight from the metrics. Each case but the last builds its own Registry,
 * so names registered in one cannot collide with another; the last reads the shared
 * DefaultRegistry, whose values depend on the running process and are therefore checked by bounds.
 */
#include "vask/metrics/metrics.h"

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace vask::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Pins the whole text output, including its order: families come sorted by name, so queue_depth is
// registered second but printed last, and labels are sorted too, code before method although
// declared the other way round.
TEST(MetricsTest, TextExposition) {
  Registry reg;
  auto& requests = reg.NewCounterVec("http_requests_total", "Requests served.", {"method", "code"});
  requests.WithLabelValues({"GET", "200"}).Add(3);
  requests.WithLabelValues({"DELETE", "404"}).Inc();
  // The help string holds one backslash and a real newline. Both must come out escaped, or the
  // HELP comment would break across two lines.
  reg.NewGauge("queue_depth", "Items \\ waiting\nnow.").Set(-2.5);
  auto& lat = reg.NewHistogram("latency_seconds", "Latency.", {0.1, 1, 10});
  // Buckets are cumulative and their upper bounds inclusive: 0.05 and 0.1 give le="0.1" a count of
  // 2, 0.5 raises le="1" to 3, and 20 appears only in +Inf, making 4. The sum is 20.65.
  for (double v : {0.05, 0.1, 0.5, 20.0}) lat.Observe(v);
  reg.NewGaugeVec("odd_labels", "Escapes.", {"v"}).WithLabelValues({"a\"b\\c\nd"}).Set(1e6);
  // A vector without children must print nothing, not even HELP and TYPE; the exact comparison
  // below would fail on a stray header.
  reg.NewCounterVec("unused_total", "No children yet.", {"x"});

  EXPECT_EQ(Encode(reg.Gather(), Format::kText),
            "# HELP http_requests_total Requests served.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",method=\"GET\"} 3\n"
            "http_requests_total{code=\"404\",method=\"DELETE\"} 1\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.1\"} 2\n"
            "latency_seconds_bucket{le=\"1\"} 3\n"
            "latency_seconds_bucket{le=\"10\"} 3\n"
            "latency_seconds_bucket{le=\"+Inf\"} 4\n"
            "latency_seconds_sum 20.65\n"
            "latency_seconds_count 4\n"
            "# HELP odd_labels Escapes.\n"
            "# TYPE odd_labels gauge\n"
            "odd_labels{v=\"a\\\"b\\\\c\\nd\"} 1e+06\n"
            "# HELP queue_depth Items \\\\ waiting\\nnow.\n"
            "# TYPE queue_depth gauge\n"
            "queue_depth -2.5\n");

  // Here the counter family loses its _total suffix in HELP and TYPE while its samples keep it.
  // Counter values and bucket bounds gain a decimal point (3.0, le="1.0"), but bucket counts stay
  // integers.
  EXPECT_THAT(Encode(reg.Gather(), Format::kOpenMetrics),
              ::testing::StartsWith(
            "# HELP http_requests Requests served.\n"
            "# TYPE http_requests counter\n"
            "http_requests_total{code=\"200\",method=\"GET\"} 3.0\n"
            "http_requests_total{code=\"404\",method=\"DELETE\"} 1.0\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.1\"} 2\n"
            "latency_seconds_bucket{le=\"1.0\"} 3\n"
            "latency_seconds_bucket{le=\"10.0\"} 3\n"
            "latency_seconds_bucket{le=\"+Inf\"} 4\n"
            "latency_seconds_sum 20.65\n"
            "latency_seconds_count 4\n"));
  EXPECT_THAT(Encode(reg.Gather(), Format::kOpenMetrics), ::testing::EndsWith("queue_depth -2.5\n# EOF\n"));
}

// Exponent form starts below 0.0001 and is already in use at 1234567, while 123456 stays plain.
// All seven digits of 1.234567e+06 must survive, so rounding to six significant digits would fail.
TEST(MetricsTest, FloatFormatting) {
  Registry reg;
  auto& g = reg.NewGaugeVec("g", "h", {"case"});
  struct Case {
    const char* name;
    double v;
    const char* text;
  } cases[] = {
      {"a_zero", 0, "0"},          {"b_int", 42, "42"},          {"c_frac", 0.25, "0.25"},
      {"d_small", 0.0001, "0.0001"}, {"e_tiny", 0.00001, "1e-05"}, {"f_big", 123456, "123456"},
      {"g_bigger", 1234567, "1.234567e+06"}, {"h_inf", INFINITY, "+Inf"}, {"i_ninf", -INFINITY, "-Inf"},
      {"j_nan", NAN, "NaN"},
  };
  for (const auto& c : cases) g.WithLabelValues({c.name}).Set(c.v);
  std::string text = Encode(reg.Gather(), Format::kText);
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for literal ones. The trailing newline ends the match at the
    // value, so 42.0 would not pass for 42.
    EXPECT_THAT(text, HasSubstr(fmt::format("g{{case=\"{}\"}} {}\n", c.name, c.text)));
  }
}

TEST(MetricsTest, RegistrationErrors) {
  Registry reg;
  reg.NewCounter("dup_total", "x");
  // Returns kUnknown when nothing is thrown, so a call that is wrongly accepted fails its
  // comparison; an exception of another type escapes and fails the test.
  auto kind_of = [](auto&& f) {
    try {
      f();
    } catch (const vask::errors::Error& e) {
      return e.kind();
    }
    return vask::errors::Kind::kUnknown;
  };
  using K = vask::errors::Kind;
  EXPECT_EQ(kind_of([&] { reg.NewGauge("dup_total", "y"); }), K::kConflict);
  EXPECT_EQ(kind_of([&] { reg.NewGauge("1bad", "y"); }), K::kInvalid);
  EXPECT_EQ(kind_of([&] { reg.NewGauge("bad-name", "y"); }), K::kInvalid);
  EXPECT_EQ(kind_of([&] { reg.NewGaugeVec("l1", "y", {"__reserved"}); }), K::kInvalid);
  EXPECT_EQ(kind_of([&] { reg.NewGaugeVec("l2", "y", {"a", "a"}); }), K::kInvalid);
  // A histogram writes its own le label on each bucket, so a user label of that name would clash.
  EXPECT_EQ(kind_of([&] { reg.NewHistogramVec("l3", "y", {"le"}); }), K::kInvalid);
  // Bounds must strictly increase; an equal pair is refused.
  EXPECT_EQ(kind_of([&] { reg.NewHistogram("l4", "y", {1, 1}); }), K::kInvalid);
  auto& vec = reg.NewCounterVec("ok_total", "y", {"a", "b"});
  EXPECT_EQ(kind_of([&] { vec.WithLabelValues({"only-one"}); }), K::kInvalid);
  // The number of labels is right but c was not declared, so names are checked as well as the
  // count.
  EXPECT_EQ(kind_of([&] { vec.With({{"a", "1"}, {"c", "2"}}); }), K::kInvalid);
  // The refused Add must leave the child at 0: the single Inc that follows has to bring it to
  // exactly 1.
  EXPECT_EQ(kind_of([&] { vec.WithLabelValues({"1", "2"}).Add(-1); }), K::kInvalid);
  // With matches labels by name in any order, WithLabelValues by declared position; both must
  // reach the same child.
  vec.With({{"b", "2"}, {"a", "1"}}).Inc();
  EXPECT_EQ(vec.WithLabelValues({"1", "2"}).Value(), 1);
  EXPECT_TRUE(vec.Delete({"1", "2"}));
  EXPECT_THAT(Encode(reg.Gather(), Format::kText), Not(HasSubstr("ok_total")));
}

TEST(MetricsTest, CollectorsAndConflicts) {
  // The type is chosen per instance, so two collectors can describe the same family name with
  // different types.
  struct Fixed : Collector {
    MetricType type;
    explicit Fixed(MetricType t) : type(t) {}
    std::vector<MetricFamily> Collect() const override {
      return {MetricFamily{"custom", "Custom.", type, {Metric{.labels = {{"src", "fixed"}}, .value = 7}}}};
    }
  };
  Registry reg;
  auto c = std::make_shared<Fixed>(MetricType::kGauge);
  reg.Register(c);
  EXPECT_THROW(reg.Register(std::make_shared<Fixed>(MetricType::kCounter)), vask::errors::Error);
  EXPECT_THAT(Encode(reg.Gather(), Format::kText), HasSubstr("custom{src=\"fixed\"} 7\n"));
  EXPECT_TRUE(reg.Unregister(c));
  EXPECT_EQ(Encode(reg.Gather(), Format::kText), "");
  // The counter refused earlier is accepted now, which shows that Unregister also freed the name
  // and its type.
  reg.Register(std::make_shared<Fixed>(MetricType::kCounter));
}

TEST(MetricsTest, ConcurrentUpdates) {
  Registry reg;
  auto& c = reg.NewCounter("c_total", "x");
  auto& h = reg.NewHistogram("h", "x", {1});
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        c.Inc();
        // Each thread observes 0 and 1 alternately and adds 5000 to the sum, 20000 over four
        // threads. Both values fit the bucket with bound 1, so it holds all 40000. Doubles
        // represent these totals exactly, hence the equality checks.
        h.Observe(j % 2);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Value(), 40000);
  auto snap = h.Snapshot();
  EXPECT_EQ(snap.count, 40000u);
  EXPECT_EQ(snap.buckets.at(0).second, 40000u);
  EXPECT_EQ(snap.sum, 20000);
}

TEST(MetricsTest, ProcessMetrics) {
  auto fams = DefaultRegistry().Gather();
  std::map<std::string, double> got;
  for (const auto& f : fams) {
    // Calling front on an empty vector is undefined, so families without samples are skipped.
    if (!f.metrics.empty()) got[f.name] = f.metrics.front().value;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds"}) {
    // Uses count because operator[] would insert the missing name and hide its absence.
    EXPECT_TRUE(got.count(name)) << name;
  }
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(got["process_open_fds"], 3);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Start time is in seconds since the Unix epoch; the window allows an hour of running and one
  // second of rounding.
  EXPECT_GT(got["process_start_time_seconds"], now - 3600);
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
}

}  // namespace
}  // namespace vask::metrics
