// A load run of the public health route, or of the system log's page: 500
// keep-alive connections send 20 requests each, in a number of rounds
// against one server. The server runs in a child process with the real
// handler behind the public router and the database handle wired as the
// program wires it, against a throwaway PostgreSQL (scripts/pg.sh). For the
// log ("logs") the database holds the shipped tables with 600 system events
// and 60 legacy rows, and each request reads one page of 50 through the
// log view both API versions answer with. Prints, per round and as min /
// median / max over the rounds, requests per second and the PostgreSQL
// sessions the round opened (also per 10,000 requests); then the server's
// thread count before, at peak, and each 10 s for WATCH_SECONDS after.
//
//   health_load [CONNECTIONS] [REQUESTS] [ROUNDS] [WATCH_SECONDS] [health|logs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/systemlogs/log_view.h"
#include "internal/api/util/util.h"
#include "internal/model/system_log.h"
#include "internal/sysevent/definitions.h"
#include "internal/syseventtable/table.h"
#include "internal/systemlog/log_center.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/database/testing/pgtest.h"
#include "internal/zdgorm/zdgorm.h"
#include "vask/database/db.h"
#include "vask/database/postgres/postgres.h"
#include "vask/http/router/router.h"
#include "pkg/osext/run.h"
#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPublicPrefix = "/public/api";
constexpr const char* kLogTarget = "/public/api/v1/systems/logs?limit=50";

// Runs an argument vector; its standard output, and whether it exited 0.
bool Capture(const std::vector<std::string>& args, std::string& out) {
  auto result = sundrel::osext::Run(args);
  out = std::move(result.out);
  return result.Succeeded();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Dsn() {
  return vask::database::postgres::BuildDsn(Env("SUNDREL_TEST_PG_HOST"), Env("SUNDREL_TEST_PG_USER"),
                                            Env("SUNDREL_TEST_PG_PASSWORD"), Env("SUNDREL_TEST_PG_DB"),
                                            std::atoi(Env("SUNDREL_TEST_PG_PORT").c_str()), false);
}

// The log page as both API versions read it, without the caller check.
void RegisterLogRoute(vask::http::router::DocRouter& router, const std::shared_ptr<vask::database::DB>& db,
                      const vask::logger::Logger& log) {
  auto legacy = sundrel::systemlog::NewLogCenter(db, log);
  router.GET("/v1/systems/logs", [db, legacy, log](vask::http::router::Context& c) {
    namespace sl = sundrel::api::systemlogs;
    try {
      c.JSON(200, sl::QueryLogs({db, legacy, log}, c.Req().context, sl::ParseLogRequest(c.Req().raw_query)));
    } catch (const std::exception& e) {
      c.InternalError(e);
    }
  });
}

// The shipped tables, their panel column as the event service adds it, and
// the rows the log route reads.
void SeedLog(vask::database::DB& db) {
  namespace pb = google::protobuf;
  sundrel::syseventtable::MigratePanelDataColumn(db, {}, [](std::string_view name) -> const pb::Message* {
    const auto* def = sundrel::sysevent::GetEventDefinition(name);
    return def ? def->message_prototype : nullptr;
  });
  const auto now = std::chrono::system_clock::now();
  sundrel::sysevent::SMBConnectivityEnabledV1 e;
  const auto* def = sundrel::sysevent::GetEventDefinition(e.GetDescriptor()->name());
  for (int i = 0; i < 600; ++i) {
    e.mutable_data()->set_user("user" + std::to_string(i));
    e.mutable_panel_data()->mutable_performedby()->set_id("id-" + std::to_string(i));
    auto bytes = [](const pb::Message& m) {
      std::string s = m.SerializeAsString();
      return vask::database::Bytes(s.begin(), s.end());
    };
    db.Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data, panel_data) "
            "VALUES ($1, $2, $3, $4, $5, $6)",
            {now - std::chrono::seconds(i), static_cast<int>(def->type()), e.GetDescriptor()->name(),
             static_cast<int>(def->severity()), bytes(e.data()), bytes(e.panel_data())});
  }
  sundrel::model::SaveSysLogTemplate(db, {"poolCreated", "{pool} was set up the old way.", 1});
  for (int i = 0; i < 60; ++i) {
    sundrel::model::SysLog row;
    row.category = "storage";
    row.event = R"({"type":"poolCreated","data":{"pool":{"id":"p","text":"pool )" + std::to_string(i) +
                R"(","type":"storagePool"}}})";
    row.template_revision = 1;
    row.message = "pool " + std::to_string(i) + " was set up the old way.";
    row.created_at = now - std::chrono::seconds(10 * i + 5);
    sundrel::model::CreateSysLog(db, row);
  }
}

// The server side: the public router with the health route (and the log
// route for "logs"), on a free port written to standard output, until
// SIGTERM.
int Serve(const std::string& route) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  vask::logger::Logger log;
  auto db = vask::database::DB::Open(Dsn(), nullptr);
  sundrel::zdgorm::WireDatabaseHandle(db, log, log);
  auto deps = std::make_shared<sundrel::api::util::Deps>();
  deps->raw_db = [db] { return db; };
  auto public_router = vask::http::router::New(kPublicPrefix);
  auto internal_router = vask::http::router::New("/internal/api");
  sundrel::api::util::Register(*public_router, *internal_router, deps);
  if (route == "logs") RegisterLogRoute(*public_router, db, log);
  vask::http::server::ServerOptions options;
  options.logger = log;
  vask::http::server::Server server(options, public_router->Router().AsHandler());
  server.Start();
  std::printf("%u\n", server.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown(2s, 1s);
  return 0;
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

std::int64_t Sessions(vask::database::DB& db) {
  auto row = db.MustQueryRow("SELECT sessions FROM pg_stat_database WHERE datname = current_database()");
  return row.Get<std::int64_t>("sessions");
}

struct Spread {
  double min, median, max;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

int Drive(const char* self, int connections, int requests, int rounds, int watch_seconds, const std::string& route) {
  std::string pg_dir = "/tmp/health-load-pg." + std::to_string(::getpid());
  std::string root = SUNDREL_SOURCE_ROOT;
  std::string exports;
  if (!Capture({"bash", root + "/scripts/pg.sh", "start", pg_dir}, exports)) {
    std::fprintf(stderr, "could not start PostgreSQL\n");
    return 1;
  }
  std::regex line(R"(export (SUNDREL_TEST_PG_\w+)=(\S*))");
  for (std::sregex_iterator it(exports.begin(), exports.end(), line), end; it != end; ++it) {
    ::setenv((*it)[1].str().c_str(), (*it)[2].str().c_str(), 1);
  }
  int rc = 0;
  std::unique_ptr<vask::database::testing::TempDatabase> temp;
  if (route == "logs") {
    auto server = vask::database::testing::ServerFromEnv();
    if (!server) return 1;
    temp = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp->Migrate(root + "/migrations");
    ::setenv("SUNDREL_TEST_PG_DB", temp->Name().c_str(), 1);
    SeedLog(*temp->Open());
  }
  const std::string target = route == "logs" ? kLogTarget : "/public/api/v1/health";
  {
    auto db = vask::database::DB::Open(Dsn(), nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pid_t server = ::fork();
    if (server == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(self, self, "--serve", route.c_str(), nullptr);
      _exit(127);
    }
    ::close(fds[1]);
    std::string port_line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') port_line.push_back(c);
    ::close(fds[0]);
    auto port = static_cast<std::uint16_t>(std::atoi(port_line.c_str()));
    if (port == 0) {
      std::fprintf(stderr, "the server did not start\n");
      rc = 1;
    } else {
      std::this_thread::sleep_for(500ms);
      int threads_before = Threads(server);
      std::atomic<bool> stop{false};
      std::atomic<int> peak{threads_before};
      std::thread sampler([&] {
        while (!stop) {
          peak = std::max(peak.load(), Threads(server));
          std::this_thread::sleep_for(5ms);
        }
      });
      std::vector<double> rates, sessions_per_10k;
      for (int round = 1; round <= rounds; ++round) {
        std::int64_t sessions_before = Sessions(*db);
        auto result =
            vask::http::server::testing::KeepAliveLoad(port, connections, requests, target);
        std::this_thread::sleep_for(1500ms);  // the server's statistics reach the view within a second
        std::int64_t opened = Sessions(*db) - sessions_before;
        double seconds = std::chrono::duration<double>(result.elapsed).count();
        std::size_t answered = result.ok + result.other;
        double rate = seconds > 0 ? static_cast<double>(answered) / seconds : 0.0;
        double per_10k = answered > 0 ? static_cast<double>(opened) * 10000.0 / static_cast<double>(answered) : 0.0;
        rates.push_back(rate);
        sessions_per_10k.push_back(per_10k);
        std::printf(
            "round %d: %d connections x %d requests: %zu answered (%zu 200, %zu other), %zu connections broke;"
            " requests/s %.0f; new PostgreSQL sessions %lld (%.1f per 10,000 requests)\n",
            round, connections, requests, answered, result.ok, result.other, result.failed, rate,
            static_cast<long long>(opened), per_10k);
        std::fflush(stdout);
      }
      stop = true;
      sampler.join();
      const Spread r = SpreadOf(rates), n = SpreadOf(sessions_per_10k);
      std::printf("requests/s over %d rounds: min %.0f median %.0f max %.0f\n", rounds, r.min, r.median, r.max);
      std::printf("new PostgreSQL sessions per 10,000 requests: min %.1f median %.1f max %.1f\n", n.min, n.median,
                  n.max);
      std::printf("server threads: before %d, peak %d\n", threads_before, peak.load());
      for (int i = 1; i * 10 <= watch_seconds; ++i) {
        std::this_thread::sleep_for(10s);
        std::printf("server threads %d s after: %d\n", i * 10, Threads(server));
        std::fflush(stdout);
      }
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  temp.reset();
  std::string ignored;
  Capture({"bash", root + "/scripts/pg.sh", "stop", pg_dir}, ignored);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return Serve(argc > 2 ? argv[2] : "health");
  int connections = argc > 1 ? std::atoi(argv[1]) : 500;
  int requests = argc > 2 ? std::atoi(argv[2]) : 20;
  int rounds = std::max(argc > 3 ? std::atoi(argv[3]) : 5, 1);
  int watch_seconds = argc > 4 ? std::atoi(argv[4]) : 60;
  const std::string route = argc > 5 ? argv[5] : "health";
  if (route != "health" && route != "logs") {
    std::fprintf(stderr, "route: health or logs\n");
    return 2;
  }
  vask::http::server::testing::RaiseDescriptorLimit(connections * 2 + 256);
  return Drive("/proc/self/exe", connections, requests, rounds, watch_seconds, route);
}
