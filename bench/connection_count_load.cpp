// The fixed answer of the internal server's router with and without the
// middleware "analytics.connection", side by side: two servers in this
// process, the same route ("GET /public/api/ok" answering "ok") and the same
// server options, loaded in turn by the same keep-alive client, round after
// round. With PostgreSQL (SUNDREL_TEST_PG_*) the counts are stored every
// second into a migrated scratch database while the load runs, as the
// program does; without it they stay in memory.
//
//   connection_count_load [ROUNDS] [CONNECTIONS] [REQUESTS_PER_CONNECTION]
//        defaults 7, 64, 2000
//
// Prints each round's requests per second and, last, the min/median/max of
// the ratio of the time with the middleware to the time without it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/analytics/connections.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/logger.h"

namespace {

namespace http = vask::http::server;

struct FixedServer {
  std::unique_ptr<vask::http::router::DocRouter> router;
  std::unique_ptr<http::Server> server;
};

FixedServer Start(const std::shared_ptr<sundrel::analytics::ConnectionRecorder>& recorder) {
  vask::logger::Logger log;
  FixedServer f;
  f.router = vask::http::router::New("/public/api", {vask::http::router::WithLogger(log)});
  f.router->GET("/ok", [](vask::http::router::Context& c) { c.Writer().Write("ok"); });
  if (recorder) f.router->Use(sundrel::analytics::ConnectionTrace(recorder).middleware);
  http::ServerOptions opts;
  opts.address = "127.0.0.1";
  opts.port = 0;
  opts.logger = log;
  opts.io_threads = 2;
  opts.may_block = f.router->Router().MayBlockFn();
  f.server = std::make_unique<http::Server>(opts, f.router->Router().AsHandler());
  f.server->Start();
  return f;
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 2000;
  http::testing::RaiseDescriptorLimit(4 * connections + 64);

  std::unique_ptr<vask::database::testing::TempDatabase> temp;
  std::shared_ptr<vask::database::DB> db;
  if (auto pg = vask::database::testing::RequireServer()) {
    temp = std::make_unique<vask::database::testing::TempDatabase>(*pg);
    temp->Migrate(SUNDREL_MIGRATIONS_DIR);
    db = temp->Open();
  }
  auto recorder = std::make_shared<sundrel::analytics::ConnectionRecorder>(
      vask::logger::Logger(), db,
      sundrel::analytics::ConnectionSettings{.flush_interval = std::chrono::seconds(1), .record_limit = 2000});
  recorder->Start();

  FixedServer plain = Start(nullptr);
  FixedServer counted = Start(recorder);
  std::printf("%d rounds of %d connections x %d requests; counts stored %s\n", rounds, connections, requests,
              db ? "every second in PostgreSQL" : "in memory only (no PostgreSQL)");

  // A warm-up of each, then alternating rounds, the order swapped each time.
  http::testing::KeepAliveLoad(plain.server->Port(), connections, requests / 4, "/public/api/ok");
  http::testing::KeepAliveLoad(counted.server->Port(), connections, requests / 4, "/public/api/ok");
  std::vector<double> ratios;
  const double total = static_cast<double>(connections) * requests;
  for (int round = 0; round < rounds; ++round) {
    auto run = [&](FixedServer& s) {
      auto r = http::testing::KeepAliveLoad(s.server->Port(), connections, requests, "/public/api/ok");
      if (r.ok != static_cast<std::size_t>(total)) {
        std::fprintf(stderr, "round %d: %zu ok, %zu other, %zu failed\n", round, r.ok, r.other, r.failed);
      }
      return Seconds(r.elapsed);
    };
    double without = 0, with = 0;
    if (round % 2 == 0) {
      without = run(plain);
      with = run(counted);
    } else {
      with = run(counted);
      without = run(plain);
    }
    ratios.push_back(with / without);
    std::printf("round %d: without %.0f req/s, with %.0f req/s, ratio %.3f\n", round + 1, total / without,
                total / with, with / without);
  }
  recorder->Stop();
  if (db) {
    auto n = db->MustQueryRow("SELECT coalesce(sum((record->>'times')::bigint), 0) FROM connections").Get<std::int64_t>(0);
    std::printf("connections stored: %lld\n", static_cast<long long>(n));
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("time with / without the middleware: min %.3f median %.3f max %.3f\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back());
  plain.server->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  counted.server->Shutdown(std::chrono::seconds(2), std::chrono::seconds(1));
  return 0;
}
