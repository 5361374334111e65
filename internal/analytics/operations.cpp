#include "internal/analytics/operations.h"

#include "internal/analytics/routes.h"

namespace sundrel::analytics {

namespace {
std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Count(model::OperationLatencyHistogram& h, std::int64_t ms) {
  std::int64_t* buckets[] = {&h.le50, &h.le100, &h.le200, &h.le400, &h.le800, &h.le1600,
                             &h.le3200, &h.le6400, &h.le30000, &h.le60000, &h.le90000};
  constexpr std::int64_t bounds[] = {50, 100, 200, 400, 800, 1600, 3200, 6400, 30000, 60000, 90000};
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    if (ms <= bounds[i]) {
      ++*buckets[i];
      return;
    }
  }
  ++h.inf;
}
}  // namespace

OperationsCollector::OperationsCollector() : start_(NowUnix()) {}

void OperationsCollector::Observe(const std::string& api_id, const std::string& method, int status_code,
                                  std::chrono::steady_clock::duration latency) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
  std::lock_guard lock(mu_);
  auto& stat = stats_[{api_id, method, status_code}];
  stat.api_id = api_id;
  stat.method = method;
  stat.status_code = status_code;
  ++stat.request_count;
  Count(stat.latency, ms);
}

model::OperationMetric OperationsCollector::Flush() {
  std::lock_guard lock(mu_);
  model::OperationMetric out;
  out.time_bucket_start = start_;
  out.time_bucket_end = NowUnix();
  for (auto& [key, stat] : stats_) out.operations.push_back(std::move(stat));
  stats_.clear();
  start_ = out.time_bucket_end;
  return out;
}

NamedMiddleware OperationTrace(std::shared_ptr<OperationsCollector> collector, std::vector<std::string> routes,
                               std::string_view prefix) {
  // The router wraps each request's handler anew, so the list is shared
  // rather than copied into every wrapper.
  auto shared_routes = std::make_shared<const std::vector<std::string>>(std::move(routes));
  auto mw = [collector = std::move(collector), routes = std::move(shared_routes),
             prefix = std::string(prefix)](vask::http::server::Handler next) {
    return [collector, routes, prefix, next = std::move(next)](vask::http::server::ResponseWriter& w,
                                                              vask::http::server::Request& r) {
      std::string_view path = r.path;
      if (!prefix.empty()) {
        const bool under = path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                           path[prefix.size()] == '/';
        if (!under) {
          next(w, r);
          return;
        }
        path.remove_prefix(prefix.size());
      }
      const std::string* route = nullptr;
      for (const auto& candidate : *routes) {
        if (MatchRoute(candidate, path)) {
          route = &candidate;
          break;
        }
      }
      if (!route) {
        next(w, r);
        return;
      }
      auto start = std::chrono::steady_clock::now();
      try {
        next(w, r);
      } catch (...) {
        collector->Observe(*route, r.method, 500, std::chrono::steady_clock::now() - start);
        throw;
      }
      int status = w.Status() == 0 ? 200 : w.Status();
      collector->Observe(*route, r.method, status, std::chrono::steady_clock::now() - start);
    };
  };
  return {std::string(kOperationsMiddleware), std::move(mw)};
}

}  // namespace sundrel::analytics
