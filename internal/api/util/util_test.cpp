/*
 * Sends requests for the health, blacklist and drive-restore routes to the handlers in process and
 * checks the status and JSON that come back. Each test fills a Deps record with callbacks or a
 * file path and hands it to Serve, which registers it on new route tables, so what lasts between
 * requests is only what Deps reaches. The health tests work on real PostgreSQL databases that they
 * close, pause or lock, while the blacklist tests write a file into a directory of their own.
 */
#include "internal/api/util/util.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::util {
namespace {

namespace st = vask::http::server::testing;
using vask::database::testing::DatabaseTest;

struct Served {
  int status;
  nlohmann::json body;
};

// Serves one request through the route tables as the servers do.
Served Serve(std::shared_ptr<const Deps> deps, std::string_view method, std::string_view target,
             const vask::ctx::Context* ctx = nullptr) {
  auto pub = vask::http::router::New("/public/api");
  auto internal = vask::http::router::New("/api");
  Register(*pub, *internal, deps);
  st::ResponseRecorder rec;
  auto req = st::NewRequest(method, target);
  if (ctx != nullptr) req.context = *ctx;
  // A prefix test: rfind from position 0 can match only at the start. "/public/api/v1/health" goes
  // to the public table and "/api/v1/health" to the internal one, so a route registered on the
  // wrong table shows as a 404.
  bool is_public = target.rfind("/public/api", 0) == 0;
  (is_public ? pub : internal)->Router().ServeHTTP(rec, req);
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so a
  // plain-text answer still returns its status to the caller.
  return {rec.Code(), nlohmann::json::parse(rec.Body(), nullptr, false)};
}

class HealthTest : public DatabaseTest {};

// The answer is 200 only when both checks are ok, and each check is reported on its own. States
// {1, 2} read as ready and {1, 3} do not, so one pool in state 2 is enough whatever the other is
// doing.
TEST_F(HealthTest, AnswersByDatabaseAndPoolStates) {
  auto live = handle();
  auto broken = vask::database::testing::TempDatabase(settings()).Open();
  broken->Close();  // refuses every use, as a lost server does
  struct Case {
    const char* name;
    std::shared_ptr<vask::database::DB> db;
    bool pool_manager;
    std::vector<int> states;
    int status;
    nlohmann::json body;
  };
  const std::vector<Case> cases = {
      {"db and provisioned pool", live, true, {1, 2}, 200,
       {{"status", "ok"}, {"checks", {{"database", "ok"}, {"storage", "ok"}}}}},
      {"no pool yet", live, true, {}, 503,
       {{"status", "degraded"}, {"checks", {{"database", "ok"}, {"storage", "not ready"}}}}},
      {"pools provisioning or failed", live, true, {1, 3}, 503,
       {{"status", "degraded"}, {"checks", {{"database", "ok"}, {"storage", "not ready"}}}}},
      {"no pool manager", live, false, {}, 503,
       {{"status", "degraded"}, {"checks", {{"database", "ok"}, {"storage", "not ready"}}}}},
      {"database unreachable", broken, true, {2}, 503,
       {{"status", "degraded"}, {"checks", {{"database", "unavailable"}, {"storage", "ok"}}}}},
      {"no database handle", nullptr, true, {2}, 503,
       {{"status", "degraded"}, {"checks", {{"database", "unavailable"}, {"storage", "ok"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto deps = std::make_shared<Deps>();
    // The callback is set in every case; "no database handle" means that it returns null, not that
    // it is missing.
    deps->raw_db = [db = c.db] { return db; };
    // Left unset for "no pool manager", which must read the same as an empty list of pools.
    if (c.pool_manager) deps->pool_states = [s = c.states] { return s; };
    Served got = Serve(deps, "GET", "/public/api/v1/health");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

// A database server that stops answering (its process paused) holds the
// health request no longer than the request's deadline or stop, and the
// connection it hung on is not handed out again.
TEST_F(HealthTest, AHungDatabaseEndsWithTheRequest) {
  struct Case {
    const char* name;
    bool by_deadline;
  };
  const Case cases[] = {{"deadline", true}, {"stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vask::database::testing::TempDatabase temp(settings());
    auto db = temp.Open();
    // With a single connection allowed, the request cannot get round the paused backend by opening
    // a second one.
    db->SetMaxOpenConns(1);
    db->SetMaxIdleConns(1);
    vask::database::testing::PausedBackend paused(*db);

    std::stop_source stop;
    vask::ctx::Context ctx = c.by_deadline ? vask::ctx::Background().WithTimeout(std::chrono::milliseconds(300))
                                           : vask::ctx::Background().WithStopToken(stop.get_token());
    auto deps = std::make_shared<Deps>();
    deps->raw_db = [db] { return db; };
    // Storage reads ok here, so the 503 below can come only from the database check.
    deps->pool_states = [] { return std::vector<int>{kPoolProvisioned}; };
    auto answer = std::async(std::launch::async, [&] { return Serve(deps, "GET", "/public/api/v1/health", &ctx); });
    if (!c.by_deadline) {
      // Gives the request time to reach the paused database, so that the stop interrupts a wait
      // already under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    }
    // A guard against a hang, not a speed target.
    const bool ended = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // ASSERT_TRUE returns from the test, and the destructor of a std::async future waits for its
    // thread, so a request still held would block the failure itself.
    if (!ended) paused.Resume();  // lets the held request go before failing
    ASSERT_TRUE(ended) << "health request still held";
    Served got = answer.get();
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body["checks"]["database"], "unavailable");

    // With the one connection allowed, a later ping works only when the
    // cut-off connection was dropped rather than kept.
    paused.Resume();
    EXPECT_NO_THROW(db->Ping(vask::ctx::Background().WithTimeout(std::chrono::seconds(10))));
    // A different backend pid shows that this is a new connection, not the old one answering again
    // after its process resumed.
    EXPECT_NE(db->QueryRow("SELECT pg_backend_pid()")->Get<int>(0), paused.pid());
  }
}

// The server ending the database's sessions and refusing new ones, as
// when it stops, turns the answer to unavailable at once, and it is ok
// again when the database is back.
TEST_F(HealthTest, ADatabaseThatGoesDownReadsUnavailable) {
  auto deps = std::make_shared<Deps>();
  deps->raw_db = [db = handle()] { return db; };
  deps->pool_states = [] { return std::vector<int>{kPoolProvisioned}; };
  ASSERT_EQ(Serve(deps, "GET", "/public/api/v1/health").status, 200);

  auto admin_settings = settings();
  // The admin session lives in another database, so it is neither ended nor counted with the
  // sessions of the test database.
  admin_settings.db = "postgres";
  auto admin = vask::database::DB::Open(admin_settings.Dsn(), nullptr);
  const std::string name = settings().db;
  auto allow = [&](bool on) {
    // ALTER DATABASE takes no bound parameters, so the name is quoted into the text, unlike in the
    // queries below.
    admin->Exec("ALTER DATABASE " + vask::database::QuoteIdentifier(name) + " ALLOW_CONNECTIONS " +
                (on ? "true" : "false"));
  };
  // New connections are refused before the old ones are ended; in the other order a client could
  // reconnect in between.
  allow(false);
  admin->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {name});
  auto sessions = [&] {
    return admin->QueryRow("SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {name})->Get<int>(0);
  };
  // pg_terminate_backend only signals the sessions, which leave a little later, so this polls for
  // about two seconds (400 waits of 5 ms).
  for (int i = 0; i < 400 && sessions() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sessions(), 0);

  Served down = Serve(deps, "GET", "/public/api/v1/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, nlohmann::json({{"status", "degraded"},
                                       {"checks", {{"database", "unavailable"}, {"storage", "ok"}}}}));
  allow(true);
  // The same deps and handle are used again, so the handle must reconnect by itself.
  Served back = Serve(deps, "GET", "/public/api/v1/health");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body["checks"]["database"], "ok");
}

TEST(HealthRoute, IsNotOnTheInternalTable) {
  auto deps = std::make_shared<Deps>();
  EXPECT_EQ(Serve(deps, "GET", "/api/v1/health").status, 404);
}

class BlacklistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test runs side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("blacklist-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& content) {
    auto p = dir_ / "blacklist";
    // Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
    // statement, so the content is on file before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(BlacklistTest, LinesInLowerCaseInFileOrder) {
  auto deps = std::make_shared<Deps>();
  // Four lines: the "\r" is dropped, the empty line is kept, the last counts without a newline,
  // and lower-casing reaches beyond ASCII ("Ä" to "ä").
  deps->blacklist_path = Write("Thumbs.DB\r\n\ndesktop.ini\nÄRGER.TXT");
  Served got = Serve(deps, "GET", "/api/v1/blacklist");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["type"], "single");
  EXPECT_EQ(got.body["data"], nlohmann::json({"thumbs.db", "", "desktop.ini", "ärger.txt"}));
}

TEST_F(BlacklistTest, EmptyFileGivesEmptyList) {
  auto deps = std::make_shared<Deps>();
  deps->blacklist_path = Write("");
  Served got = Serve(deps, "GET", "/api/v1/blacklist");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"], nlohmann::json::array());
}

TEST_F(BlacklistTest, LongLineEndsTheList) {
  auto deps = std::make_shared<Deps>();
  // The 70000-character line stops the reading without an error: "a" before it is kept, and "b"
  // after it is never listed.
  deps->blacklist_path = Write("a\n" + std::string(70000, 'x') + "\nb\n");
  Served got = Serve(deps, "GET", "/api/v1/blacklist");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"], nlohmann::json({"a"}));
}

TEST_F(BlacklistTest, MissingOrUnsetFileIsAnInternalError) {
  // SetUp made the directory, so for the first path only the file itself is absent.
  for (std::string path : {(dir_ / "missing").string(), std::string()}) {
    SCOPED_TRACE(path);
    auto deps = std::make_shared<Deps>();
    deps->blacklist_path = path;
    Served got = Serve(deps, "GET", "/api/v1/blacklist");
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body["err"]["msg"], "Internal Server Error");
    EXPECT_TRUE(got.body["err"]["metadata"].contains("error"));
  }
}

TEST(RestoreDrivesAccess, AlwaysUnimplemented) {
  auto deps = std::make_shared<Deps>();
  Served got = Serve(deps, "POST", "/api/v1/storage/drives/restore");
  EXPECT_EQ(got.status, 501);
  EXPECT_EQ(got.body["err"]["msg"], "unimplemented");
  EXPECT_EQ(got.body["err"]["data"], nlohmann::json::array());
  // Indexing a non-const JSON object adds a missing key as null, so this holds whether "data" is
  // null or left out.
  EXPECT_TRUE(got.body["data"].is_null());
}

}  // namespace
}  // namespace sundrel::api::util
