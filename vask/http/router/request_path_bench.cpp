// The request path of an answer given on the connection's I/O thread: one
// kept-alive connection, requests without a body, to a fixed route and to a
// route with a variable. Reports the allocations the I/O thread makes per
// request once warmed up (allocs_per_request), beside the round-trip time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "vask/http/router/router.h"
#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"

namespace {

// Set on the server's I/O thread by its first answer: from then on every
// allocation of that thread is counted.
thread_local bool counting = false;
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that
// they replace the global pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vask::http::router::Context;
using vask::http::router::NeverBlocks;

void BM_AnswerOnTheIoThread(benchmark::State& state, const char* target) {
  auto router = vask::http::router::New("/public/api");
  router->GET("/ok", NeverBlocks([](Context& c) { c.Writer().Write("ok"); }));
  router->GET("/items/{id}", NeverBlocks([](Context& c) { c.Writer().Write("ok"); }));
  vask::http::server::ServerOptions options;
  options.io_threads = 1;
  options.may_block = router->Router().MayBlockFn();
  auto& engine = router->Router();
  vask::http::server::testing::TestServer srv(
      [&engine](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
        counting = true;
        engine.ServeHTTP(w, r);
      },
      options);
  vask::http::server::testing::RawConn conn(srv.Port());
  const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto round_trip = [&] {
    conn.Send(request);
    benchmark::DoNotOptimize(conn.ReadUntil("\r\n\r\nok"));
  };
  for (int i = 0; i < 100; ++i) round_trip();
  allocations = 0;
  for (auto _ : state) round_trip();
  state.counters["allocs_per_request"] =
      static_cast<double>(allocations.load()) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK_CAPTURE(BM_AnswerOnTheIoThread, fixed_route, "/public/api/ok");
BENCHMARK_CAPTURE(BM_AnswerOnTheIoThread, route_with_a_variable, "/public/api/items/7");

}  // namespace

BENCHMARK_MAIN();
