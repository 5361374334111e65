#include "internal/analytics/operations.h"

#include <unordered_map>

#include "internal/analytics/routes.h"
#include "vask/strings/strings.h"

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

// A form without its empty segments, "/" for none: the listed ids and the
// routers' templates compare in it.
std::string FormKey(std::string_view form) {
  std::string key;
  for (std::string_view seg : vask::strings::SplitNonEmpty(form, '/')) {
    key += '/';
    key += seg;
  }
  return key.empty() ? std::string("/") : key;
}

// The counted route of each template form, and the prefix they hang under.
class RouteIDs {
 public:
  RouteIDs(const std::vector<std::string>& routes, std::string prefix) : prefix_(std::move(prefix)) {
    for (const auto& id : routes) ids_.emplace(FormKey(id), id);  // the first of a form stays
  }

  // The id a request served by the route with this template counts under,
  // or null when it is not counted.
  const std::string* Of(std::string_view tpl) const {
    if (tpl.empty()) return nullptr;
    if (!prefix_.empty()) {
      const bool under = tpl.size() > prefix_.size() && tpl.compare(0, prefix_.size(), prefix_) == 0 &&
                         tpl[prefix_.size()] == '/';
      if (!under) return nullptr;
      tpl.remove_prefix(prefix_.size());
    }
    // Either router's template: "{name[:pattern]}" variables (and the empty
    // segments) first, then ":name" and "*name" ones.
    auto it = ids_.find(NormalizeRoutePath(NormalizeRestfulPath(tpl), {}));
    return it == ids_.end() ? nullptr : &it->second;
  }

 private:
  std::string prefix_;
  std::unordered_map<std::string, std::string> ids_;
};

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
  // The router wraps each request's handler anew, so the ids are shared
  // rather than copied into every wrapper.
  auto ids = std::make_shared<const RouteIDs>(routes, std::string(prefix));
  auto mw = [collector = std::move(collector), ids = std::move(ids)](vask::http::server::Handler next) {
    return [collector, ids, next = std::move(next)](vask::http::server::ResponseWriter& w,
                                                     vask::http::server::Request& r) {
      auto start = std::chrono::steady_clock::now();
      try {
        next(w, r);
      } catch (...) {
        if (const std::string* id = ids->Of(r.route)) {
          collector->Observe(*id, r.method, 500, std::chrono::steady_clock::now() - start);
        }
        throw;
      }
      if (const std::string* id = ids->Of(r.route)) {
        int status = w.Status() == 0 ? 200 : w.Status();
        collector->Observe(*id, r.method, status, std::chrono::steady_clock::now() - start);
      }
    };
  };
  return {std::string(kOperationsMiddleware), std::move(mw)};
}

}  // namespace sundrel::analytics
