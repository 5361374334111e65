// Matching cost of a route table about the size of the service's.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "vask/http/mux/mux.h"
#include "vask/http/server/testing/testing.h"

namespace {

using namespace vask::http;

// The request fits only the last of 450 routes. The 449 before it fail on their literal beginning,
// such as "/api/v1/res44/", so the cost is mostly prefix comparisons plus one regular expression.
void BM_MatchLastOfManyRoutes(benchmark::State& state) {
  mux::Router root;
  auto& api = root.PathPrefix("/api").Subrouter();
  for (int i = 0; i < 450; ++i) {
    // Doubled braces are fmt's escape for single ones.
    api.Path(fmt::format("/v1/res{}/{{id:[0-9a-f-]+}}/items/{{name}}", i))
        .Methods({"GET", "OPTIONS"})
        .Handler([](server::ResponseWriter& w, server::Request&) { w.WriteHeader(204); });
  }
  auto req = server::testing::NewRequest("GET", "/api/v1/res449/0a1b-2c/items/photo.jpg");
  for (auto _ : state) {
    server::testing::ResponseRecorder rec;
    root.ServeHTTP(rec, req);
    benchmark::DoNotOptimize(rec.Code());
  }
}
BENCHMARK(BM_MatchLastOfManyRoutes);

}  // namespace

BENCHMARK_MAIN();
