#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace vask::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// One sample set of a family, as gathered.
struct Metric {
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
  double value = 0;                                          // counter, gauge, untyped
  // Histograms: cumulative counts per upper bound (without +Inf), sum, count.
  std::vector<std::pair<double, std::uint64_t>> buckets;
  double sum = 0;
  std::uint64_t count = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// Anything that yields metric families when gathered.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<MetricFamily> Collect() const = 0;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Throws vask::errors::Error (kind invalid) for a negative amount.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double v);
  // Cumulative counts per bound, sum and count.
  Metric Snapshot() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, plus +Inf
  std::atomic<double> sum_{0};
};

// .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10 (seconds).
std::vector<double> DefaultBuckets();

// A family of metrics of one name told apart by label values. A family
// without labels has one metric, reached with WithLabelValues({}).
template <typename M>
class Vec : public Collector {
 public:
  Vec(std::string name, std::string help, std::vector<std::string> label_names, MetricType type,
      std::vector<double> buckets = {});

  // The metric for these values (created on first use). Throws
  // vask::errors::Error (kind invalid) when the count does not match.
  M& WithLabelValues(const std::vector<std::string>& values);
  // The same by label name.
  M& With(const std::map<std::string, std::string>& labels);
  bool Delete(const std::vector<std::string>& values);
  void Reset();

  std::vector<MetricFamily> Collect() const override;
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const MetricType type_;
  const std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

// A set of collectors gathered together. Names are checked at creation:
// metric names match [a-zA-Z_:][a-zA-Z0-9_:]*, label names
// [a-zA-Z_][a-zA-Z0-9_]* without a leading "__"; a name taken twice is
// refused (vask::errors::Error, kind conflict).
class Registry {
 public:
  Counter& NewCounter(std::string name, std::string help);
  CounterVec& NewCounterVec(std::string name, std::string help, std::vector<std::string> labels);
  Gauge& NewGauge(std::string name, std::string help);
  GaugeVec& NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels);
  Histogram& NewHistogram(std::string name, std::string help, std::vector<double> buckets = DefaultBuckets());
  HistogramVec& NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                std::vector<double> buckets = DefaultBuckets());

  // Registers a collector; the names it yields now are reserved.
  void Register(std::shared_ptr<Collector> collector);
  bool Unregister(const std::shared_ptr<Collector>& collector);

  // Every non-empty family, sorted by name, metrics sorted by labels.
  // Throws when collectors disagree on a family's type.
  std::vector<MetricFamily> Gather() const;

 private:
  void Reserve(const std::string& name);
  template <typename V>
  V& Add(std::shared_ptr<V> vec);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The process-wide registry, holding the process metrics.
Registry& DefaultRegistry();

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds.
std::shared_ptr<Collector> NewProcessCollector();

enum class Format { kText, kOpenMetrics };

// The text exposition format 0.0.4, or OpenMetrics text (ending "# EOF").
std::string Encode(const std::vector<MetricFamily>& families, Format format);

// The Content-Type of the answer to a client sending this Accept header.
std::string NegotiateContentType(std::string_view accept, Format* format);

}  // namespace vask::metrics
