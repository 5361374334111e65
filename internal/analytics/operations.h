#pragma once

// API latency per route, method and status, gathered for the analytics
// report.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/model/analytics.h"
#include "vask/http/server/http.h"

namespace sundrel::analytics {

class OperationsCollector {
 public:
  OperationsCollector();
  // Counts one request under its latency bucket (upper bounds 50, 100,
  // 200, 400, 800, 1600, 3200, 6400, 30000, 60000, 90000 ms, then inf).
  void Observe(const std::string& api_id, const std::string& method, int status_code,
               std::chrono::steady_clock::duration latency);
  // What was counted since construction or the previous Flush (bucket
  // times in Unix seconds), sorted by route, method and status; the counts
  // start again from zero.
  model::OperationMetric Flush();

 private:
  std::mutex mu_;
  std::int64_t start_ = 0;
  std::map<std::tuple<std::string, std::string, int>, model::OperationStat> stats_;
};

struct NamedMiddleware {
  std::string name;
  vask::http::server::Middleware middleware;
};

inline constexpr std::string_view kOperationsMiddleware = "analytics.operations";

// The middleware "analytics.operations": times each request and, once it is
// answered, counts it under the route that served it (Request::route, as the
// router that matched left it) when that route is one of `routes`: the
// normalised templates of the route tables, a route counting under the first
// of them with its form (empty segments aside). Requests that no such route
// served are not counted. With a prefix only routes under it count, each by
// its template without the prefix. The middleware leaves the request as it
// came.
NamedMiddleware OperationTrace(std::shared_ptr<OperationsCollector> collector, std::vector<std::string> routes,
                               std::string_view prefix = {});

}  // namespace sundrel::analytics
