// Round trips over loopback against the server, with and without the
// path-pattern router in front.
#include <benchmark/benchmark.h>

#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"

namespace {

using vask::http::server::Request;
using vask::http::server::ResponseWriter;
using vask::http::server::testing::Client;
using vask::http::server::testing::TestServer;

void BM_KeepAliveRoundTrip(benchmark::State& state) {
  // The body comes back in a single write, so the answer is as large as the request and a pass
  // moves range(0) bytes each way.
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  Client c(srv.Port());
  std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto res = c.Do("POST", "/echo", {}, body);
    benchmark::DoNotOptimize(res.body.data());
  }
  // Counts one direction: at Arg(64 << 10), 1000 iterations report 65,536,000 bytes, though the
  // echo carries as many back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KeepAliveRoundTrip)->Arg(16)->Arg(64 << 10);

void BM_StreamedAnswer(benchmark::State& state) {
  TestServer srv([](ResponseWriter& w, Request&) {
    std::string piece(4096, 'y');
    // Sixteen pieces of 4096 bytes make 65536, the size of the larger echo case, but handed over
    // piece by piece.
    for (int i = 0; i < 16; ++i) w.Write(piece);
  });
  Client c(srv.Port());
  for (auto _ : state) {
    auto res = c.Do("GET", "/stream");
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_StreamedAnswer);

}  // namespace

BENCHMARK_MAIN();
