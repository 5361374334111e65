/*
 * Keeps counters, gauges and histograms in memory and renders them as Prometheus text or
 * OpenMetrics. A registry reserves the name of a metric family and holds the family, which creates
 * its metrics on first use of a set of label values. Updates then go straight to atomics without
 * taking a lock; mutexes guard just the registry's lists and each family's map of metrics. For
 * output, Gather collects snapshots from the registered collectors, merges and sorts them, and
 * Encode writes them in the format that NegotiateContentType picked.
 */
#include "vask/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace vask::metrics {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// A digit is refused in first place only, so "a1" passes and "1a" does not.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Unlike metric names, label names may not contain a colon. The "__" prefix is reserved by
// Prometheus for internal use.
bool ValidLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// As strconv.FormatFloat(v, 'g', -1, 64): the shortest digits, exponent
// form below 1e-4 and from 1e6 on.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the layout. 0.25 becomes
  // "2.5e-01", exponent -1, and is printed again as "0.25"; 1234567 has exponent 6 and stays
  // "1.234567e+06".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

// OpenMetrics wants a visible fraction or exponent on every float.
std::string FormatOpenMetricsFloat(double v) {
  std::string s = FormatFloat(v);
  // These words contain neither "e" nor ".", so without this return they would get ".0" appended.
  if (s == "NaN" || s == "+Inf" || s == "-Inf") return s;
  // 5 becomes "5.0", while "1e+06" already has an exponent and is left alone.
  if (s.find_first_of("e.") == std::string::npos) s += ".0";
  return s;
}

// Works in a single pass over the input, so the backslashes it adds are not escaped again. An
// unescaped newline would end the line early and break the line-based output.
std::string EscapeHelp(std::string_view s, bool quotes) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeLabelValue(std::string_view s) { return EscapeHelp(s, true); }

std::string_view TypeName(MetricType t, bool open_metrics) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    // The two formats use different words for the same type.
    case MetricType::kUntyped: return open_metrics ? "unknown" : "untyped";
  }
  return "untyped";
}

// Returns nothing at all, not "{}", when there is no label to write. The extra pair goes last and
// its value is not escaped, so it must not need escaping; Encode passes "le" with a formatted
// number. Label op="get" with bound 0.5 gives {op="get",le="0.5"}.
std::string LabelText(const std::vector<std::pair<std::string, std::string>>& labels, std::string_view extra_name = {},
                      std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return {};
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ",";
    first = false;
    out += k + "=\"" + EscapeLabelValue(v) + "\"";
  }
  if (!extra_name.empty()) {
    if (!first) out += ",";
    out += std::string(extra_name) + "=\"" + std::string(extra_value) + "\"";
  }
  out += "}";
  return out;
}

}  // namespace

void Counter::Add(double v) {
  if (v < 0) throw Error(Kind::kInvalid, "counter cannot decrease in value");
  // Relaxed order is enough because the value stands alone: no other data is published through it,
  // and fetch_add loses no concurrent additions.
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Gauge::SetToCurrentTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Set(std::chrono::duration<double>(now).count());
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// Expects bounds in increasing order, since Observe does a binary search; Vec checks this, the
// constructor does not.
Histogram::Histogram(std::vector<double> upper_bounds) : bounds_(std::move(upper_bounds)) {
  // The last slot of counts_ already stands for +Inf. Keeping an explicit +Inf bound would make
  // Encode write that bucket twice.
  bounds_.erase(std::remove_if(bounds_.begin(), bounds_.end(), [](double b) { return std::isinf(b) && b > 0; }),
                bounds_.end());
  // make_unique value-initializes the array, so the counts start at zero.
  counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v, so a value equal to a bound belongs to that bucket. With
  // bounds {1, 5}, 1 goes to slot 0, 3 to slot 1, and 7 to slot 2, the +Inf slot. A single slot is
  // raised here; the running totals are formed in Snapshot.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  counts_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Adds up the slots as it goes: counts 1, 1, 1 for bounds {1, 5} give (1, 1), (5, 2) and a total
// of 3. The total comes from the same loads as the buckets, so it cannot fall below them while
// other threads observe. The sum is loaded separately and may be slightly out of step with the
// count.
Metric Histogram::Snapshot() const {
  Metric m;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.emplace_back(bounds_[i], cumulative);
  }
  cumulative += counts_[bounds_.size()].load(std::memory_order_relaxed);
  m.count = cumulative;
  m.sum = sum_.load(std::memory_order_relaxed);
  return m;
}

// Checks everything up front, so a family that exists has valid names. The checks read the
// members, because the parameters have already been moved from.
template <typename M>
Vec<M>::Vec(std::string name, std::string help, std::vector<std::string> label_names, MetricType type,
            std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      type_(type),
      buckets_(std::move(buckets)) {
  if (!ValidMetricName(name_)) throw Error(Kind::kInvalid, fmt::format("\"{}\" is not a valid metric name", name_));
  for (std::size_t i = 0; i < label_names_.size(); ++i) {
    const auto& l = label_names_[i];
    // Histograms may not use "le", as Encode adds that label itself to the bucket lines.
    if (!ValidLabelName(l) || (type_ == MetricType::kHistogram && l == "le")) {
      throw Error(Kind::kInvalid, fmt::format("\"{}\" is not a valid label name for metric \"{}\"", l, name_));
    }
    // Searches just the labels before position i; a hit there means the name is a repeat.
    if (std::find(label_names_.begin(), label_names_.begin() + static_cast<long>(i), l) !=
        label_names_.begin() + static_cast<long>(i)) {
      throw Error(Kind::kInvalid, fmt::format("duplicate label name \"{}\" for metric \"{}\"", l, name_));
    }
  }
  if (type_ == MetricType::kHistogram) {
    for (std::size_t i = 1; i < buckets_.size(); ++i) {
      // Written as a negated "less than" so that equal neighbours and NaN are refused too.
      if (!(buckets_[i - 1] < buckets_[i])) {
        throw Error(Kind::kInvalid, fmt::format("histogram buckets of \"{}\" must be in increasing order", name_));
      }
    }
  }
}

// Values are matched by position to the label names. Lookup and insertion happen under one lock,
// so two threads asking for the same values get the same metric. The reference stays valid while
// other metrics are added, but Delete and Reset destroy the object, so callers must not use it
// after those.
template <typename M>
M& Vec<M>::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != label_names_.size()) {
    throw Error(Kind::kInvalid, fmt::format("inconsistent label cardinality for \"{}\": expected {} label values but got {}",
                                            name_, label_names_.size(), values.size()));
  }
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  if (it != children_.end()) return *it->second;
  std::unique_ptr<M> child;
  if constexpr (std::is_same_v<M, Histogram>) {
    child = std::make_unique<Histogram>(buckets_);
  } else {
    child = std::make_unique<M>();
  }
  // Taken before the move; the metric lives on the heap and does not change its address when the
  // map takes ownership.
  auto& ref = *child;
  children_.emplace(values, std::move(child));
  return ref;
}

// Puts the values into the declared label order and passes them on, so both ways of access reach
// the same metric.
template <typename M>
M& Vec<M>::With(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> values;
  for (const auto& n : label_names_) {
    auto it = labels.find(n);
    if (it == labels.end()) throw Error(Kind::kInvalid, fmt::format("label \"{}\" missing for \"{}\"", n, name_));
    values.push_back(it->second);
  }
  // All declared names were found by now and they are unique, so a different size can only mean
  // extra labels. For the declared label a, a map with a and b is refused here.
  if (labels.size() != label_names_.size()) {
    throw Error(Kind::kInvalid, fmt::format("unknown labels given for \"{}\"", name_));
  }
  return WithLabelValues(values);
}

template <typename M>
bool Vec<M>::Delete(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  return children_.erase(values) > 0;
}

template <typename M>
void Vec<M>::Reset() {
  std::lock_guard lock(mu_);
  children_.clear();
}

// The lock keeps Delete and Reset from destroying a metric while it is being read. It does not
// stop updates, which go through the atomics. A family without metrics is still returned, with an
// empty list, so its name is visible to Register and Unregister.
template <typename M>
std::vector<MetricFamily> Vec<M>::Collect() const {
  MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = type_;
  std::lock_guard lock(mu_);
  for (const auto& [values, child] : children_) {
    Metric m;
    if constexpr (std::is_same_v<M, Histogram>) {
      m = child->Snapshot();
    } else {
      m.value = child->Value();
    }
    for (std::size_t i = 0; i < values.size(); ++i) m.labels.emplace_back(label_names_[i], values[i]);
    f.metrics.push_back(std::move(m));
  }
  return {std::move(f)};
}

// The member templates are defined in this source file, so just the types instantiated here can be
// linked from elsewhere.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

// The caller must hold mu_. It throws before changing anything, so a refused name leaves the list
// as it was.
void Registry::Reserve(const std::string& name) {
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    throw Error(Kind::kConflict, fmt::format("duplicate metrics collector registration attempted: \"{}\"", name));
  }
  names_.push_back(name);
}

// The registry shares ownership of the family, which keeps the returned reference valid for as
// long as the family stays registered.
template <typename V>
V& Registry::Add(std::shared_ptr<V> vec) {
  std::lock_guard lock(mu_);
  Reserve(vec->Name());
  collectors_.push_back(vec);
  return *vec;
}

// A metric without labels is a family with zero label names and one child under the empty key.
// Creating that child at once makes it appear in the output with value 0 before its first update.
Counter& Registry::NewCounter(std::string name, std::string help) {
  return NewCounterVec(std::move(name), std::move(help), {}).WithLabelValues({});
}

CounterVec& Registry::NewCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  return Add(std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(labels), MetricType::kCounter));
}

Gauge& Registry::NewGauge(std::string name, std::string help) {
  return NewGaugeVec(std::move(name), std::move(help), {}).WithLabelValues({});
}

GaugeVec& Registry::NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  return Add(std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(labels), MetricType::kGauge));
}

Histogram& Registry::NewHistogram(std::string name, std::string help, std::vector<double> buckets) {
  return NewHistogramVec(std::move(name), std::move(help), {}, std::move(buckets)).WithLabelValues({});
}

HistogramVec& Registry::NewHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                        std::vector<double> buckets) {
  return Add(std::make_shared<HistogramVec>(std::move(name), std::move(help), std::move(labels),
                                            MetricType::kHistogram, std::move(buckets)));
}

// Collects before locking, so the collector's own work does not run under the registry's lock.
// Either all names are reserved or none: if a is free but b is taken, the saved list is put back
// and a is released again.
void Registry::Register(std::shared_ptr<Collector> collector) {
  auto families = collector->Collect();
  std::lock_guard lock(mu_);
  auto saved = names_;
  try {
    std::vector<std::string> own;
    for (const auto& f : families) {
      if (!ValidMetricName(f.name)) throw Error(Kind::kInvalid, fmt::format("\"{}\" is not a valid metric name", f.name));
      // A collector may yield several families of one name; the name is reserved once instead of
      // clashing with itself.
      if (std::find(own.begin(), own.end(), f.name) != own.end()) continue;
      own.push_back(f.name);
      Reserve(f.name);
    }
  } catch (...) {
    names_ = std::move(saved);
    throw;
  }
  collectors_.push_back(std::move(collector));
}

// Matches by pointer, not by name, and returns false for a collector that isn't registered. The
// names released are those it yields at this moment. Collect runs under mu_ here, so a collector
// must not call back into this registry from it.
bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  std::lock_guard lock(mu_);
  auto it = std::find(collectors_.begin(), collectors_.end(), collector);
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  for (const auto& f : collector->Collect()) {
    names_.erase(std::remove(names_.begin(), names_.end(), f.name), names_.end());
  }
  return true;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointers lets Collect run without the lock and keeps the collectors alive
    // even if one is unregistered meanwhile.
    collectors = collectors_;
  }
  std::map<std::string, MetricFamily> by_name;
  for (const auto& c : collectors) {
    for (auto& f : c->Collect()) {
      // The family is copied into the map, keyed by name, which also gives the sorted output. For
      // a name seen before, the first help text is kept and just the metrics are appended.
      auto [it, inserted] = by_name.try_emplace(f.name, f);
      if (inserted) continue;
      if (it->second.type != f.type) {
        throw Error(Kind::kInternal, fmt::format("collected metric \"{}\" with conflicting types", f.name));
      }
      for (auto& m : f.metrics) it->second.metrics.push_back(std::move(m));
    }
  }
  std::vector<MetricFamily> out;
  for (auto& [name, f] : by_name) {
    // A labelled family that has no metrics yet is dropped, so no header without samples is
    // written.
    if (f.metrics.empty()) continue;
    // Labels have to be sorted inside each metric first, because the next sort compares the label
    // lists.
    for (auto& m : f.metrics) std::sort(m.labels.begin(), m.labels.end());
    std::sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) { return a.labels < b.labels; });
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// Holds no state: the values are read from the system anew on each Collect. If the stat line can't
// be read, the metrics taken from it are left out instead of being reported as zero.
class ProcessCollector : public Collector {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    auto gauge = [&](std::string name, std::string help, double v, MetricType type = MetricType::kGauge) {
      MetricFamily f{std::move(name), std::move(help), type, {}};
      f.metrics.push_back(Metric{.value = v});
      out.push_back(std::move(f));
    };
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    long page = sysconf(_SC_PAGESIZE);
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name stands in parentheses and may itself contain spaces or ")", so splitting
      // starts after the last one. That also skips fields 1 and 2.
      auto close = line.rfind(')');
      std::istringstream rest(close == std::string::npos ? std::string() : line.substr(close + 2));
      std::vector<std::string> fields;  // field 3 ("state") onwards
      for (std::string f; rest >> f;) fields.push_back(f);
      auto field = [&](std::size_t n) -> double {  // n as numbered in proc(5)
        // Field 14 is therefore fields[11]. A number outside the line yields 0.
        return n >= 3 && n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0;
      };
      // Fields 14 and 15 are user and system time in clock ticks: 150 + 50 ticks at 100 per second
      // make 2 seconds.
      gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            (field(14) + field(15)) / ticks, MetricType::kCounter);
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23));
      // The kernel gives this field in pages, unlike the virtual size, which is in bytes.
      gauge("process_resident_memory_bytes", "Resident memory size in bytes.", field(24) * static_cast<double>(page));
      // Field 22 counts ticks since boot, so the boot time is added to get a Unix time.
      gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            BootTime() + field(22) / ticks);
    }
    double fds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (e->d_name[0] != '.') ++fds;
      }
      closedir(d);
      fds -= 1;  // the descriptor of the listing itself
    }
    gauge("process_open_fds", "Number of open file descriptors.", fds);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      gauge("process_max_fds", "Maximum number of open file descriptors.", Limit(rl.rlim_cur));
    }
    if (getrlimit(RLIMIT_AS, &rl) == 0) {
      gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
            Limit(rl.rlim_cur));
    }
    return out;
  }

 private:
  // No limit is reported as the largest 64-bit value, which as a double prints as
  // 1.8446744073709552e+19.
  static double Limit(rlim_t v) {
    return v == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                              : static_cast<double>(v);
  }
  static double BootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      // The offset 6 is the length of "btime ", so parsing starts at the number.
      if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

// The first call builds the registry, and the language makes that safe for concurrent callers. It
// is never deleted, so metrics can still be updated from destructors that run at exit.
Registry& DefaultRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();
    r->Register(NewProcessCollector());
    return r;
  }();
  return *registry;
}

std::string Encode(const std::vector<MetricFamily>& families, Format format) {
  const bool om = format == Format::kOpenMetrics;
  std::string out;
  for (const auto& f : families) {
    std::string name = f.name;
    // OpenMetrics names a counter family without the suffix, while its samples carry it.
    // process_cpu_seconds_total is announced as process_cpu_seconds, and the suffix returns on the
    // sample line. A counter named hits is written as hits_total in this format.
    if (om && f.type == MetricType::kCounter && name.ends_with("_total")) name.resize(name.size() - 6);
    if (!f.help.empty() || om) {
      if (!f.help.empty()) out += fmt::format("# HELP {} {}\n", name, EscapeHelp(f.help, om));
    }
    out += fmt::format("# TYPE {} {}\n", name, TypeName(f.type, om));
    auto num = [om](double v) { return om ? FormatOpenMetricsFloat(v) : FormatFloat(v); };
    for (const auto& m : f.metrics) {
      switch (f.type) {
        case MetricType::kCounter:
          out += fmt::format("{}{}{} {}\n", name, om ? "_total" : "", LabelText(m.labels), num(m.value));
          break;
        case MetricType::kGauge:
        case MetricType::kUntyped:
          out += fmt::format("{}{} {}\n", name, LabelText(m.labels), num(m.value));
          break;
        case MetricType::kHistogram:
          for (const auto& [bound, count] : m.buckets) {
            // The counts arrive cumulative from Snapshot and are written as they are. Bounds go
            // through num, so a bound of 1 reads le="1" in the text format and le="1.0" in
            // OpenMetrics.
            out += fmt::format("{}_bucket{} {}\n", name, LabelText(m.labels, "le", num(bound)), count);
          }
          // Metric.buckets has no +Inf entry, so that bucket is written here from the total count.
          out += fmt::format("{}_bucket{} {}\n", name, LabelText(m.labels, "le", "+Inf"), m.count);
          out += fmt::format("{}_sum{} {}\n", name, LabelText(m.labels), num(m.sum));
          out += fmt::format("{}_count{} {}\n", name, LabelText(m.labels), m.count);
          break;
      }
    }
  }
  if (om) out += "# EOF\n";
  return out;
}

// Takes the first OpenMetrics range wherever it stands in the list, and falls back to the text
// format if there is none. The result and *format must be used together, as the header has to
// match what Encode writes. A null format is allowed.
std::string NegotiateContentType(std::string_view accept, Format* format) {
  // Each media range: type/subtype;param=value;...
  std::size_t pos = 0;
  // An empty header runs the loop once with an empty range. After the last range pos is set past
  // the end, which stops the loop.
  while (pos <= accept.size()) {
    auto comma = accept.find(',', pos);
    std::string_view range = accept.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? accept.size() + 1 : comma + 1;
    auto semi = range.find(';');
    std::string_view type = range.substr(0, semi);
    while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    if (type != "application/openmetrics-text") continue;
    std::string version = "0.0.1";
    // Without an exact "version=1.0.0" in the range, the answer names 0.0.1.
    if (range.find("version=1.0.0") != std::string_view::npos) version = "1.0.0";
    if (format) *format = Format::kOpenMetrics;
    return fmt::format("application/openmetrics-text; version={}; charset=utf-8", version);
  }
  if (format) *format = Format::kText;
  return "text/plain; version=0.0.4; charset=utf-8";
}

}  // namespace vask::metrics
