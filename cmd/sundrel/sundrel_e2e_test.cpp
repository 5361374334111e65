// Starts the real program in a sandbox against a private PostgreSQL and the
// console core stand-in, and checks start-up, readiness, the set-up phases
// on the console core's word, the health route and the orderly stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/latest_migration.h"
#include "platform/ncore/standin.h"
#include "platform/testing/eventually.h"
#include "platform/testing/sandbox_env.h"
#include "vask/http/server/testing/testing.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/console/v1/api.pb.h"
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sundrel::platform::testing::NotifySocket;
using sundrel::platform::testing::RunProgram;
using sundrel::platform::testing::SandboxTest;

constexpr std::uint16_t kInternalPort = 8800;
constexpr std::uint16_t kPublicPort = 8443;

using sundrel::cmd::testing::LatestMigration;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs an argument vector with its output in files; its exit code.
int RunToFiles(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    FILE* o = std::fopen(out.c_str(), "a");
    FILE* e = std::fopen(err.c_str(), "a");
    if (o) ::dup2(fileno(o), 1);
    if (e) ::dup2(fileno(e), 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

using sundrel::platform::testing::Eventually;

namespace console_v1 = norvi::core::console::v1;

// The phase lines of the program's log.
constexpr const char* kPreSetup = "running pre-setup steps";
constexpr const char* kPostSetup = "running post-setup steps";
constexpr const char* kCronStarted = "cron jobs started";

class SundrelTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    work_ = fs::path(layout().state_dir) / "sundrel";
    fs::create_directories(work_ / "log");
    // A server of its own inside the sandbox's network namespace.
    // Below /tmp: the server's own user must reach it.
    char tmpl[] = "/tmp/sundrel-e2e-pg.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    pg_dir_ = tmpl;
    // Output goes to files: the server keeps what it inherits open. The
    // state folder may hold an earlier test's files.
    fs::remove(work_ / "pg.out");
    fs::remove(work_ / "pg.err");
    ASSERT_EQ(RunToFiles({"bash", std::string(SUNDREL_SOURCE_ROOT) + "/scripts/pg.sh", "start", pg_dir_.string()},
                         work_ / "pg.out", work_ / "pg.err"),
              0)
        << ReadFile(work_ / "pg.err");
    std::string pg_out = ReadFile(work_ / "pg.out");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pg_out, m, std::regex(R"(SUNDREL_TEST_PG_PORT=(\d+))")));
    pg_port_ = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(pg_out, m, std::regex(R"(SUNDREL_TEST_PG_PASSWORD=(\S+))")));
    const std::string pg_password = m[1];

    // The console core, in this process: the program reaches it over the
    // sandbox's loopback.
    ncore_ = std::make_unique<sundrel::platform::ncore::StandIn>();
    ncore_->Start();
    SetConsole(false);

    nlohmann::json config = {
        {"log", {{"level", "info"}, {"folder", (work_ / "log").string()}, {"errorLog", (work_ / "log" / "error.log").string()},
                 {"maxSize", 10}, {"maxBackups", 2}, {"maxAge", 7}}},
        {"database", {{"dialect", "postgres"}, {"hostname", "127.0.0.1"}, {"port", pg_port_}, {"username", "postgres"},
                      {"password", pg_password}, {"db", "sundrel_test"}}},
        {"migration", {{"path", std::string(SUNDREL_SOURCE_ROOT) + "/migrations"},
                       {"version", LatestMigration(fs::path(SUNDREL_SOURCE_ROOT) / "migrations")}}},
        {"manifest", {{"name", "sundrel"}, {"version", "0.0.0-test"}}},
        {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", kInternalPort}}},
                  {"public", {{"address", "127.0.0.1"}, {"port", kPublicPort}}}}},
        {"zdc", {{"socket", (fs::path(layout().run_dir) / "zdcd.sock").string()}}},
        {"ncore", {{"host", ncore_->Host()}, {"grpcAddress", ncore_->GrpcAddress()}, {"retryInterval", "200ms"}}},
        {"nlpgo", {{"port", 11012}, {"getUsersCacheExpiration", "30s"}}},
        {"release", {{"env", "prod"}}},
        {"analytics", {{"traceURL", "http://" + ncore_->Host()}, {"crashReportURL", "http://" + ncore_->Host()},
                       {"traceDevURL", "http://" + ncore_->Host()}, {"crashReportDevURL", "http://" + ncore_->Host()},
                       {"retryLimit", 3}, {"reportSchedule", "@daily"}}},
        {"services", {{"defaultEnabled", {"smb"}}}},
        {"systemEvent", {{"retentionSchedule", "0 0 4 * * *"}}},
        {"storage", {{"grpc", {{"address", "127.0.0.1:11060"}, {"retryInterval", "200ms"}}}}},
        {"messageStream", {{"dir", (work_ / "message-stream").string()}}},
        {"backup", {{"dir", "backup"}}},
        {"adoption", {{"enable", false}, {"maxInterfaces", 4}}},
        {"mqtt", {{"brokerCert", ""}, {"brokerKey", ""}, {"host", ""}}},
        {"paths", {{"stateRoot", (work_ / "state").string()}, {"serviceRoot", (work_ / "srv").string()}}},
    };
    config_ = work_ / "config.json";
    std::ofstream(config_) << config.dump(2);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ncore_.reset();
    if (!pg_dir_.empty()) {
      RunToFiles({"bash", std::string(SUNDREL_SOURCE_ROOT) + "/scripts/pg.sh", "stop", pg_dir_.string()},
                 work_ / "pg-stop.out", work_ / "pg-stop.out");
    }
  }

  void Start() {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::string out = (work_ / "stdout.log").string();
      FILE* f = std::fopen(out.c_str(), "a");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      ::execl(SUNDREL_BINARY, SUNDREL_BINARY, "--config", config_.c_str(), nullptr);
      _exit(127);
    }
  }

  // Waits for the process to end; its exit code, or -1 on time-out.
  int WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string Output() const { return ReadFile(work_ / "stdout.log"); }
  std::string AppLog() const { return ReadFile(work_ / "log" / "app.log"); }
  // The program's log since `offset` (its length before this start).
  std::string AppLogSince(std::size_t offset) const {
    std::string log = AppLog();
    return offset < log.size() ? log.substr(offset) : std::string();
  }

  // What the console core reports: the "isSetup" flag of its information
  // and the state of its console status.
  void SetConsole(bool setup) {
    nlohmann::json info = sundrel::platform::ncore::DefaultInfo();
    info["isSetup"] = setup;
    ncore_->SetInfo(info);
    console_v1::ConsoleStatusResponse status;
    status.set_state(setup ? console_v1::STATE_RUNNING : console_v1::STATE_NOT_SETUP);
    ncore_->Grpc().console_status.Set(status);
  }

  // One start on a console that is not set up: readiness, the pre-setup
  // steps once, the health check; then the console is set up: the
  // post-setup steps and the cron jobs once; then SIGTERM. Returns the time
  // the stop took.
  std::chrono::milliseconds RunOnce() {
    SetConsole(false);
    const std::size_t offset = AppLog().size();
    auto since = [&] { return AppLogSince(offset); };
    NotifySocket notify;
    Start();
    auto ready = notify.WaitFor("READY=1", 60s);
    EXPECT_TRUE(ready.has_value()) << Output();
    if (!ready) return {};

    EXPECT_TRUE(ncore_->WaitClients(1, 10s)) << "the program connects to the console core's websocket";
    EXPECT_TRUE(ncore_->Grpc().console_status.WaitOpen(1, 10s)) << "and follows its console status";
    EXPECT_TRUE(Eventually([&] { return Count(since(), kPreSetup) == 1; }, 15s)) << since();

    auto health = vask::http::server::testing::Do(kPublicPort, "GET", "/public/api/v1/health");
    // The database answers; no configuration daemon serves its socket here,
    // so the storage pool manager holds no provisioned pool and the storage
    // reads as not ready.
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(nlohmann::json::parse(health.body),
              nlohmann::json({{"status", "degraded"}, {"checks", {{"database", "ok"}, {"storage", "not ready"}}}}));
    EXPECT_EQ(vask::http::server::testing::Do(kInternalPort, "POST", "/api/v1/storage/drives/restore").status, 501);

    std::string before = since();
    EXPECT_EQ(Count(before, kPostSetup), 0u) << "nothing after set-up runs before the console is set up";
    EXPECT_EQ(Count(before, kCronStarted), 0u);

    SetConsole(true);
    EXPECT_TRUE(Eventually([&] { return Count(since(), kPostSetup) == 1 && Count(since(), kCronStarted) == 1; }, 15s))
        << since();

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s).has_value());
    int code = WaitExit(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(code, 0) << Output();
    EXPECT_TRUE(ncore_->WaitClients(0, 5s)) << "the websocket to the console core is closed";

    std::string run = since();
    EXPECT_EQ(Count(run, kPreSetup), 1u) << run;
    EXPECT_EQ(Count(run, kPostSetup), 1u) << run;
    EXPECT_EQ(Count(run, kCronStarted), 1u) << run;
    EXPECT_LT(run.find(kPreSetup), run.find(kPostSetup));
    // The cron jobs have a waiter of their own, so they may start before or
    // after the post-setup steps, but never before the console is set up.
    EXPECT_LT(run.find(kPreSetup), run.find(kCronStarted));
    return took;
  }

  fs::path work_;
  fs::path pg_dir_;
  fs::path config_;
  int pg_port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<sundrel::platform::ncore::StandIn> ncore_;
};

TEST_F(SundrelTest, StartsServesHealthAndStopsInOrderTwice) {
  auto first = RunOnce();
  EXPECT_LT(first, 10s) << "the stop must end within the graceful time-out";

  std::string app_log = AppLog();
  auto cron = app_log.find("stopping cron jobs...");
  auto zdc = app_log.find("closing configuration daemon client...");
  auto ncore = app_log.find("disconnecting from ncore...");
  auto stopped = app_log.find("sundrel stopped");
  ASSERT_NE(cron, std::string::npos) << app_log;
  ASSERT_NE(zdc, std::string::npos) << app_log;
  ASSERT_NE(ncore, std::string::npos) << app_log;
  ASSERT_NE(stopped, std::string::npos) << app_log;
  EXPECT_LT(cron, zdc) << "teardowns run in the order they were added";
  EXPECT_LT(zdc, ncore) << "the framework disconnects after the teardowns";
  EXPECT_EQ(app_log.find("open message stream err"), std::string::npos) << app_log;
  EXPECT_NE(app_log.find("stopping system event related services..."), std::string::npos) << app_log;
  auto pools_stop = app_log.find("stopping storage pool manager...");
  auto storage_stop = app_log.find("disconnecting Storage Service...");
  ASSERT_NE(pools_stop, std::string::npos) << app_log;
  ASSERT_NE(storage_stop, std::string::npos) << app_log;
  EXPECT_LT(pools_stop, storage_stop) << "the pools stop before their storage service";
  EXPECT_LT(storage_stop, ncore);
  auto api_stop = app_log.find("stopping internal api service...");
  ASSERT_NE(api_stop, std::string::npos) << app_log;
  EXPECT_LT(cron, api_stop) << "the API's teardown comes after those added before it";
  EXPECT_LT(api_stop, ncore);
  EXPECT_EQ(app_log.find("add system events retention cronjob failed"), std::string::npos) << app_log;
  EXPECT_FALSE(fs::is_empty(work_ / "message-stream")) << "the stream is kept in its configured folder";
  auto stream = app_log.find("closing message stream...");
  ASSERT_NE(stream, std::string::npos) << app_log;
  EXPECT_LT(stream, ncore);
  EXPECT_LT(ncore, stopped);

  // Same database, same folders: the schema is already current.
  auto second = RunOnce();
  EXPECT_LT(second, 10s);
}

// Every file of the folder, concatenated.
std::string ReadAll(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out += ReadFile(e.path());
  }
  return out;
}

TEST_F(SundrelTest, ApiAnswersWithTheHookAddressTakenAndLogsNoCredential) {
  // Something else holds the firmware hook address.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(16081);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);

  NotifySocket notify;
  Start();
  ASSERT_TRUE(notify.WaitFor("READY=1", 60s).has_value()) << Output();

  using vask::http::server::testing::Do;
  const nlohmann::json not_found = {{"err", {{"msg", "route not found"}, {"code", "ErrNotFound"}}}};
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v2/no/such/route"}, {"DELETE", "/api/nothing-here"}}) {
    auto r = Do(kInternalPort, method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), not_found) << method << " " << path << ": " << r.body;
  }
  // The v1 routes still come first.
  EXPECT_EQ(Do(kInternalPort, "POST", "/api/v1/storage/drives/restore").status, 501);
  EXPECT_EQ(Do(kInternalPort, "POST", "/api/v1/auth/qva-login-token").status, 403) << "no signed-in manager";
  EXPECT_EQ(Do(kInternalPort, "POST", "/api/v1/access", {}, R"({"LoginType":"local_nos"})").status, 403);
  auto info = Do(kInternalPort, "GET", "/api/v1/systems/info");
  EXPECT_EQ(info.status, 403) << "no signed-in user: " << info.body;
  EXPECT_EQ(Do(kPublicPort, "GET", "/public/api/v1/auth/qva-login-token?id=SECRET123").status, 404);
  // The event websocket's routes are served; a session nobody opened is unknown.
  auto subscription = Do(kInternalPort, "POST", "/api/v2/events/sessions/nope/subscriptions", {}, R"({"type":"x"})");
  EXPECT_EQ(subscription.status, 404) << subscription.body;
  EXPECT_NE(subscription.body.find("session not found"), std::string::npos) << subscription.body;

  // Credentials in queries never reach a log.
  Do(kPublicPort, "GET", "/public/api/v1/health?token=SECRET123");
  Do(kInternalPort, "GET", "/api/v2/shares?token=SECRET123&jwt=SECRET456&page=2");
  const fs::path shttp = work_ / "log" / "shttp.log";
  ASSERT_TRUE(Eventually([&] { return ReadFile(shttp).find("page=2") != std::string::npos; }, 10s))
      << ReadFile(shttp);
  std::string line = ReadFile(shttp);
  line = line.substr(0, line.find('\n', line.find("page=2")));
  line = line.substr(line.rfind('\n', line.find("page=2")) + 1);
  auto entry = nlohmann::json::parse(line, nullptr, false);
  EXPECT_EQ(entry.value("path", ""), "/api/v2/shares?token=REDACTED&jwt=REDACTED&page=2") << line;
  EXPECT_EQ(entry.value("method", ""), "GET") << line;
  EXPECT_EQ(entry.value("status", 0), 404) << line;

  EXPECT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(10s), 0) << Output();
  ::close(holder);

  const std::string logs = ReadAll(work_ / "log") + Output();
  EXPECT_EQ(logs.find("SECRET123"), std::string::npos);
  EXPECT_EQ(logs.find("SECRET456"), std::string::npos);
  EXPECT_EQ(Count(ReadFile(work_ / "log" / "api.log"), "firmware hook server on 127.0.0.1:16081 run failed"), 1u)
      << ReadFile(work_ / "log" / "api.log");
}

// A request with one header field longer than a message holds is refused
// on both servers and the program serves on: no caller can end it so.
TEST_F(SundrelTest, AHeaderFieldTooLongForAMessageIsRefusedOnBothServersAndTheProgramServesOn) {
  NotifySocket notify;
  Start();
  ASSERT_TRUE(notify.WaitFor("READY=1", 60s).has_value()) << Output();
  using vask::http::server::testing::RawConn;
  const std::string field = "X-Big: " + std::string(70000, 'v') + "\r\n";
  for (const auto& [port, path] :
       std::vector<std::pair<std::uint16_t, std::string>>{{kInternalPort, "/api/v2/storage"},
                                                          {kPublicPort, "/public/api/v1/health"}}) {
    SCOPED_TRACE(path);
    for (const char* method : {"GET", "POST"}) {
      RawConn raw(port);
      raw.Send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n{}\r\n", method, path, field));
      const std::string answer = raw.ReadAll();
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large") << method;
    }
    EXPECT_EQ(::kill(pid_, 0), 0) << "the program ended: " << Output();
    EXPECT_NE(vask::http::server::testing::Do(port, "GET", path).status, 0);
  }
  EXPECT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(10s), 0) << Output();
}

// SIGTERM while 500 connections are open on both servers: half of them idle
// after an answer, half in the middle of a request head. The idle ones close
// at once; the others hold the stop for the servers' grace period (10 s) and
// are then closed without a partial answer; the program stops in order.
TEST_F(SundrelTest, SigtermWithFiveHundredOpenConnectionsStopsInOrderWithinTheGracePeriod) {
  using vask::http::server::testing::RawConn;
  vask::http::server::testing::RaiseDescriptorLimit(4096);
  NotifySocket notify;
  Start();
  ASSERT_TRUE(notify.WaitFor("READY=1", 60s).has_value()) << Output();
  const std::size_t offset = AppLog().size();

  std::vector<std::unique_ptr<RawConn>> idle;
  std::vector<std::unique_ptr<RawConn>> midway;
  for (int i = 0; i < 250; ++i) {
    const bool internal = i % 2 == 1;
    idle.push_back(std::make_unique<RawConn>(internal ? kInternalPort : kPublicPort, 30s));
    idle.back()->Send(internal ? "GET /api/v2/no/such/route HTTP/1.1\r\nHost: x\r\n\r\n"
                               : "GET /public/api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : idle) ASSERT_NO_THROW(c->ReadUntil("}}"));
  for (int i = 0; i < 250; ++i) {
    midway.push_back(std::make_unique<RawConn>(i % 2 ? kInternalPort : kPublicPort, 30s));
    midway.back()->Send("GET /public/api/v1/health HTTP/1.1\r\nHost: x\r\n");
  }
  std::this_thread::sleep_for(200ms);  // every head has begun to arrive

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s).has_value());
  for (auto& c : idle) EXPECT_TRUE(c->PeerClosed());
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the idle connections close before the grace period ends";
  const int code = WaitExit(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code, 0) << Output();
  // The servers' stop is bounded by the grace and cancel periods (10 s + 5 s);
  // the heads still arriving are closed when the grace period ends.
  EXPECT_LT(took, 15s);
  for (auto& c : midway) EXPECT_EQ(c->ReadAll(), "");

  const std::string run = AppLogSince(offset);
  const auto api_stop = run.find("stopping internal api service...");
  const auto ncore = run.find("disconnecting from ncore...");
  const auto stopped = run.find("sundrel stopped");
  ASSERT_NE(api_stop, std::string::npos) << run;
  ASSERT_NE(ncore, std::string::npos) << run;
  ASSERT_NE(stopped, std::string::npos) << run;
  EXPECT_LT(api_stop, ncore);
  EXPECT_LT(ncore, stopped);
  EXPECT_NE(run.find("graceful shutdown timed out, connections closed"), std::string::npos)
      << "the heads still arriving held the stop until the grace period ended: " << run;
}

TEST_F(SundrelTest, UnreachableDatabaseIsFatal) {
  nlohmann::json config = nlohmann::json::parse(ReadFile(config_));
  config["database"]["port"] = 1;
  std::ofstream(config_) << config.dump();
  int code = RunToFiles({SUNDREL_BINARY, "-c", config_.string()}, work_ / "fatal.out", work_ / "fatal.err");
  EXPECT_NE(code, 0);
  std::string err = ReadFile(work_ / "fatal.err");
  EXPECT_NE(err.find("Initialize database failed: "), std::string::npos) << err;
}

}  // namespace
