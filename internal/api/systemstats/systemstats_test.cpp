/*
 * Drives the system statistics handlers over real HTTP and checks status codes, error texts and
 * JSON, with lambdas and a fake log as collaborators. SetUp fills a Deps with fakes and hands it
 * to Serve, which binds the handlers into a v1 router and a v2 group behind one test server. Get
 * sends a request as a chosen user; the handler calls the fakes, which record their arguments in
 * fixture members for the test to read afterwards. Flags set before a request make the fakes fail.
 * HistoryWindowTest needs no server and calls the window parser directly.
 */
#include "internal/api/systemstats/systemstats.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/api/systemstats/legacy_log_testing.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::systemstats {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace srv = vask::http::server;

// Casts the parsed time to the clock's own tick, so the results compare exactly with the time
// points the handlers pass on.
Clock::time_point At(std::string_view rfc3339) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(vask::timeutil::ParseRFC3339(rfc3339).time_since_epoch()));
}

// The handlers' current time. With it fixed, default windows are exact: the last hour starts at
// 09:30 and the last day at 10:30 on 5 May.
const Clock::time_point kNow = At("2024-05-06T10:30:00Z");

// The arguments of one query_io call, kept so that a test can check the window and pool a handler
// derived from its URL.
struct IOQuery {
  std::string pool;
  std::chrono::nanoseconds interval;
  Clock::time_point start, end;
};

// Owns the fakes, what they recorded and the running server. The fakes capture this, so the
// fixture must outlive each request.
class SystemStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps d;
    d.log = log_.Logger();
    // my_drive_path stays unset, so the personal drive route builds its path through the default
    // hook, which resolves with these service paths.
    d.service_paths = &paths_;
    d.now = [] { return kNow; };
    d.check_manager = [this](const model::Uuid& id) {
      // A plain exception, unlike the typed errors below, stands for an internal failure: the
      // route must answer 500 and keep this text out of the body.
      if (manager_check_fails_) throw std::runtime_error("database is down");
      return id == admin_;
    };
    d.username = [this](const model::Uuid& id) -> std::string {
      if (id == admin_) return "admin";
      if (id == alice_) return "alice";
      // Ids other than the two known users end here. The personal drive route turns this not-found
      // error into 403.
      throw vask::errors::Error(vask::errors::Kind::kNotFound, "user: not found");
    };
    d.online_users = [this] { return std::vector<model::Uuid>{alice_, admin_}; };
    // events_db stays null, so the sign-in counts come from this log alone.
    d.sys_log = sys_log_;
    d.active_connections = [] { return connection::ActiveConnections{2, 1, 3}; };
    d.latest_io = [] {
      // Pool-b comes before pool-a on purpose: the answer is expected in order of pool id, so a
      // handler that kept this order would fail the history test.
      return std::vector<storage::iostat::IOStat>{{10, 20, "pool-b", At("2024-05-06T10:29:59Z")},
                                                  {1, 2, "pool-a", At("2024-05-06T10:29:58Z")}};
    };
    d.query_io = [this](const std::string& pool, std::chrono::nanoseconds interval, Clock::time_point start,
                        Clock::time_point end) {
      // Keeps appends from overlapping handler calls apart.
      std::lock_guard lock(mu_);
      io_queries_.push_back({pool, interval, start, end});
      return std::vector<storage::iostat::IOStat>{{5, 6, "", At("2024-05-06T10:00:00Z")}};
    };
    d.query_disks = [this](const std::string& pool, std::chrono::nanoseconds, Clock::time_point, Clock::time_point) {
      disk_pool_ = pool;
      storage::diskstat::DiskStat with_io;
      with_io.temperature = 41;
      with_io.read_kbps = 1.5;
      with_io.write_kbps = 2.5;
      with_io.life_span = 97;
      with_io.storage_pool_ids = {"pool-a"};
      with_io.slot_id = "1";
      with_io.serial = "S1";
      with_io.type = "ssd";
      with_io.timestamp = At("2024-05-06T10:00:00Z");
      // The same disk with its optional values cleared, so the second row differs from the first
      // only in serial and in what must become JSON null.
      storage::diskstat::DiskStat without_io = with_io;
      without_io.read_kbps.reset();
      without_io.write_kbps.reset();
      without_io.life_span.reset();
      without_io.serial = "S2";
      return std::vector<storage::diskstat::DiskStat>{with_io, without_io};
    };
    d.network_io = [this] {
      // The typed timeout becomes a 503 whose message carries this text to the client.
      if (network_times_out_) throw vask::errors::Error(vask::errors::Kind::kTimeout, "timeout waiting for network stats");
      return network::NetworkIOStat{3.5, 4.5, At("2024-05-06T10:29:59Z")};
    };
    d.snapshot_overview = [](const vask::ctx::Context&) {
      model::SnapshotOverview o;
      model::PersonalDriveSnapshotSummary p;
      p.username = "alice";
      p.summary.total_count = 3;
      o.personal_drives.push_back(p);
      return o;
    };
    d.schedule_overview = [this](const vask::ctx::Context&, const Deps::ScheduleOptions& options) {
      // Starts from 7 days each way, as a manager's defaults would, and lets the options overwrite
      // them. A test can thus tell a value taken from the query from one left alone.
      snapshot::interfaces::ScheduleOverviewConfig cfg{7, 7};
      for (const auto& o : options) o(&cfg);
      // Recorded before the limit check, so window_ also shows a window that is then refused.
      window_ = cfg;
      // The limit sits in the fake manager, not in the query parser: 31 parses well, is passed on,
      // and the error thrown here must still come out as 400.
      if (cfg.past_days > 30) throw vask::errors::Invalid("past days 31 exceeds limit 30");
      return model::SnapshotScheduleOverview{};
    };
    d.busy_days = [this](const vask::ctx::Context& ctx, const Deps::ScheduleOptions& options) {
      // Runs the other fake through the fixture's copy, so busy-days requests get the same
      // recording and the same 30 day limit.
      deps_.schedule_overview(ctx, options);
      // The later date comes first, so the test can see that the answer is sorted by date.
      return std::vector<model::SnapshotScheduleBusyDay>{{"2024-05-09", 4}, {"2024-05-07", 5}};
    };
    d.drive_summary = [this](const vask::ctx::Context&, const model::drivepath::PathHelper& ph) {
      // Keeps the user name of the path the handler built, which shows whose drive was summarized.
      summary_of_ = ph.Username();
      model::SnapshotSummary s;
      s.total_count = 2;
      s.locked_count = 1;
      return s;
    };
    // Must come before the move below: busy_days calls through this copy, and the local d can't be
    // relied on once moved from.
    deps_ = d;
    Serve(std::make_shared<SystemStatsAPI>(nullptr, std::move(d)));
  }

  // Replaces the served API; a test may call it again after SetUp to swap in other handlers. The
  // route lambdas share ownership of api, so it lives as long as the routers.
  void Serve(std::shared_ptr<const SystemStatsAPI> api) {
    // The server goes first because its callback uses router_ and engine_, which are replaced
    // next.
    server_.reset();
    router_ = vask::http::router::New("/api");
    for (const auto& [path, method] : kV1Routes) {
      // The method pointer is copied into the lambda, which runs long after this loop's bindings
      // are gone.
      router_->GET(path, [api, m = method](vask::http::router::Context& c) { ((*api).*m)(c); });
    }
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& g = engine_->Group("/api/v2/systems");
    for (const auto& [path, m] : kV2Routes) {
      g.GET(path, {[api, m = m](vask::http::router::GroupContext& c) { ((*api).*m)(c); }});
    }
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Stands in for the sign-in step: the header's id becomes the user in the request context,
      // where the handlers look for their caller. Without the header no user is set, which is how
      // the tests make an anonymous request.
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      // Both versions share one port, so the path prefix picks the engine; what isn't v2 goes to
      // the v1 router.
      if (r.path.starts_with("/api/v2/")) return engine_->ServeHTTP(w, r);
      router_->Router().ServeHTTP(w, r);
    });
  }

  // The target starts at the version, such as "/v1/systems/snapshot", since "/api" is added here.
  // An empty as sends no user header.
  srv::testing::ClientResponse Get(const std::optional<model::Uuid>& as, const std::string& target) {
    srv::Headers h;
    if (as) h.Set("X-UserId", as->String());
    return srv::testing::Do(server_->Port(), "GET", "/api" + target, h, {});
  }
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing, so
  // the message helpers can test is_object first.
  static json Body(const srv::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  // The v1 envelope keeps the error's text beside its status message.
  static std::string V1Msg(const srv::testing::ClientResponse& r) {
    // The copy is not const, so looking up a missing "err" adds a null instead of being undefined;
    // the is_object tests then lead to the empty result.
    auto j = Body(r);
    return j.is_object() && j["err"].is_object() && j["err"]["metadata"].is_object()
               ? j["err"]["metadata"].value("error", "")
               : "";
  }
  static std::string V2Msg(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    return j.is_object() && j["err"].is_object() ? j["err"].value("msg", "") : "";
  }

  using V1Method = void (SystemStatsAPI::*)(vask::http::router::Context&) const;
  // Pairs each v1 path with its method. Serve binds from this table and the access and unwired
  // tests loop over it, so a route added here is covered by both.
  static inline const std::vector<std::pair<std::string, V1Method>> kV1Routes = {
      {"/v1/systems/online-users", &SystemStatsAPI::GetOnlineUsers},
      {"/v1/systems/recent-signins", &SystemStatsAPI::GetRecentSignIns},
      {"/v1/systems/storage-io-stats", &SystemStatsAPI::GetStorageIOStats},
      {"/v1/systems/snapshot", &SystemStatsAPI::GetSnapshotOverview},
      {"/v1/systems/snapshot/mydrive", &SystemStatsAPI::GetPersonalDriveSnapshotSummary},
      {"/v1/systems/snapshot/schedule-overview", &SystemStatsAPI::GetSnapshotScheduleOverview},
      {"/v1/systems/snapshot/schedule-overview/busy-days", &SystemStatsAPI::GetSnapshotScheduleBusyDays},
  };
  using V2Method = void (SystemStatsAPI::*)(vask::http::router::GroupContext&) const;
  // These paths are relative to the "/api/v2/systems" group, so tests that loop over them put
  // "/v2/systems" in front.
  static inline const std::vector<std::pair<std::string, V2Method>> kV2Routes = {
      {"/active-connections", &SystemStatsAPI::GetActiveConnections},
      {"/disk-stats", &SystemStatsAPI::GetDiskStats},
      {"/network-io", &SystemStatsAPI::GetNetworkIO},
      {"/storage-pool-io", &SystemStatsAPI::GetStoragePoolIO},
  };

  vask::logger::testing::LogCapture log_;
  model::Uuid admin_ = model::Uuid::NewRandom(), alice_ = model::Uuid::NewRandom();
  bool manager_check_fails_ = false;
  bool network_times_out_ = false;
  // Shared with the API under test, so a test can set the counts before a request and read what
  // was asked after it.
  std::shared_ptr<testing::FakeLog> sys_log_ = std::make_shared<testing::FakeLog>();
  // The API holds only a raw pointer to this. It is declared before the routers, whose lambdas
  // keep the API alive, and so is destroyed after them.
  zdpath::ServicePaths paths_;
  Deps deps_;
  std::mutex mu_;
  std::vector<IOQuery> io_queries_;
  // Starts with a marker, so a test can tell that no disk query ran at all.
  std::string disk_pool_ = "unset";
  std::string summary_of_;
  // The -1 values can't come from an accepted request, so a recorded futureDays of 0 is clearly
  // distinct from no call.
  snapshot::interfaces::ScheduleOverviewConfig window_{-1, -1};
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // Declared last so that it is destroyed first, while the routers and the state its callbacks use
  // still exist.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(SystemStatsTest, ConsoleWideViewsAreForManagersOnly) {
  for (const auto& [path, method] : kV1Routes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(admin_, path).status, 200) << Get(admin_, path).body;
    // A missing caller is answered 403, the same as a caller without the right, not 401.
    EXPECT_EQ(Get(std::nullopt, path).status, 403);
    // Any user reads the summary of their own drive, nobody else's views.
    EXPECT_EQ(Get(alice_, path).status, method == &SystemStatsAPI::GetPersonalDriveSnapshotSummary ? 200 : 403);
  }
  manager_check_fails_ = true;
  const auto r = Get(admin_, "/v1/systems/online-users");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("database is down"), std::string::npos) << "the cause stays in the log";
}

TEST_F(SystemStatsTest, UnwiredRoutesAnswerNotAvailable) {
  // The new handlers have no manager check either, so even the managers-only routes must answer
  // 503 rather than 403 or a crash.
  Serve(NewUnwired());
  for (const auto& [path, method] : kV1Routes) {
    const auto r = Get(admin_, path);
    EXPECT_EQ(r.status, 503) << path << " " << r.body;
  }
  for (const auto& [path, method] : kV2Routes) {
    const auto r = Get(admin_, "/v2/systems" + path);
    EXPECT_EQ(r.status, 503) << path << " " << r.body;
    EXPECT_NE(V2Msg(r).find("not available"), std::string::npos) << r.body;
  }
}

TEST_F(SystemStatsTest, OnlineUsersAndSummaries) {
  auto r = Get(admin_, "/v1/systems/online-users");
  // The inner parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(Body(r)["data"]["users"], (json{alice_.String(), admin_.String()})) << r.body;

  r = Get(alice_, "/v1/systems/snapshot/mydrive");
  EXPECT_EQ(summary_of_, "alice");
  EXPECT_EQ(Body(r)["data"]["totalCount"], 2) << r.body;
  EXPECT_EQ(Body(r)["data"]["lockedCount"], 1) << r.body;

  r = Get(model::Uuid::NewRandom(), "/v1/systems/snapshot/mydrive");
  EXPECT_EQ(r.status, 403) << "a caller without a user record has no drive";

  r = Get(admin_, "/v1/systems/snapshot");
  EXPECT_EQ(Body(r)["data"]["personal"][0]["totalCount"], 3) << r.body;
  EXPECT_EQ(Body(r)["data"]["personal"][0]["user"]["username"], "alice") << r.body;
}

TEST_F(SystemStatsTest, RecentSignInsCountTheLastDayByPlatformAndWay) {
  // Each key joins platform and preposition: "from" counts as local and "via" as remote. Windows
  // gives 3 + 2 = 5 and iOS 1. Linux is not among kSignInPlatforms, so its 9 are left out and the
  // count is 6, not 15.
  sys_log_->counts = {{"Windows,from", 3}, {"Windows,via", 2}, {"iOS,via", 1}, {"Linux,from", 9}};
  const auto r = Get(admin_, "/v1/systems/recent-signins");
  ASSERT_EQ(r.status, 200) << r.body;
  // The order matters, as it sets the order of the parts in the count keys.
  EXPECT_EQ(sys_log_->fields_asked, (std::vector<std::string>{"platform", "preposition"}));
  EXPECT_EQ(sys_log_->asked.event_types, (std::vector<std::string>{"webAccessSucceeded"}));
  EXPECT_EQ(sys_log_->asked.created_after, kNow - 24h);
  const json data = Body(r)["data"];
  EXPECT_EQ(data["count"], 6);
  // Platforms without sign-ins still get a row, so the indexes below follow kSignInPlatforms: 0 is
  // Windows and 2 is iOS.
  ASSERT_EQ(data["statistics"].size(), std::size(kSignInPlatforms));
  EXPECT_EQ(data["statistics"][0], (json{{"type", "Windows"}, {"total", 5}, {"remote", 2}, {"local", 3}}));
  EXPECT_EQ(data["statistics"][2], (json{{"type", "iOS"}, {"total", 1}, {"remote", 1}, {"local", 0}}));
}

TEST_F(SystemStatsTest, StorageIOHistoryOfEveryReportingPoolOrOne) {
  // Only start and interval are given, so end falls back to the fixed now: 90 minutes in 300
  // second bins, or 18 bins.
  auto r = Get(admin_, "/v1/systems/storage-io-stats?interval=300&start=2024-05-06T09:00:00Z");
  ASSERT_EQ(r.status, 200) << r.body;
  json data = Body(r)["data"];
  EXPECT_EQ(data["interval"], 300);
  EXPECT_EQ(data["start"], "2024-05-06T09:00:00Z");
  EXPECT_EQ(data["end"], "2024-05-06T10:30:00Z");
  ASSERT_EQ(data["pools"].size(), 2u);
  EXPECT_EQ(data["pools"][0]["storagePoolID"], "pool-a");
  EXPECT_EQ(data["pools"][0]["latest"]["readKBPS"], 1);
  EXPECT_EQ(data["pools"][1]["latest"]["writeKBPS"], 20);
  EXPECT_EQ(data["pools"][1]["stats"][0], (json{{"timestamp", "2024-05-06T10:00:00Z"}, {"readKBPS", 5}, {"writeKBPS", 6}}));
  // Without poolId, the history is asked for once per pool named by the latest samples.
  ASSERT_EQ(io_queries_.size(), 2u);
  EXPECT_EQ(io_queries_[0].interval, 300s);
  EXPECT_EQ(io_queries_[0].start, At("2024-05-06T09:00:00Z"));
  EXPECT_EQ(io_queries_[0].end, kNow);

  // A pool that has not reported since the start still has its history.
  r = Get(admin_, "/v1/systems/storage-io-stats?poolId=pool-c");
  data = Body(r)["data"];
  ASSERT_EQ(data["pools"].size(), 1u);
  EXPECT_EQ(data["pools"][0]["storagePoolID"], "pool-c");
  EXPECT_TRUE(data["pools"][0]["latest"].is_null());
  EXPECT_EQ(io_queries_.back().pool, "pool-c");
  EXPECT_EQ(io_queries_.back().start, kNow - 1h);

  r = Get(admin_, "/v2/systems/storage-pool-io?poolId=pool-a");
  ASSERT_EQ(r.status, 200) << r.body;
  // The v2 answer has "pools" at the top level, while v1 wraps it in "data".
  EXPECT_EQ(Body(r)["pools"][0]["stats"].size(), 1u);
}

TEST_F(SystemStatsTest, BadHistoryQueriesAre400OnEveryRoute) {
  struct Case {
    std::string query, msg;
  };
  // In turn: below the minimum; not a number or duration; not a time; too large for 64 bits; 11:00
  // is after the default end of 10:30; and 1970 to now is 1714991400 s / 60 = 28583190 bins, far
  // over 10000.
  const std::vector<Case> cases = {
      {"interval=30", "invalid interval: must be at least 60 seconds"},
      {"interval=abc", "invalid interval: \"abc\" is neither seconds nor a duration"},
      {"start=yesterday", "invalid start: \"yesterday\" is neither an RFC 3339 time nor Unix seconds"},
      {"end=99999999999999999999", "invalid end: value out of range"},
      {"start=2024-05-06T11:00:00Z", "invalid time range: start must be before end"},
      {"start=0&interval=60", "invalid time range: more than 10000 bins of 60 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(admin_, "/v1/systems/storage-io-stats?" + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(V1Msg(r), c.msg) << r.body;
    for (const char* path : {"/v2/systems/storage-pool-io?", "/v2/systems/disk-stats?"}) {
      r = Get(admin_, path + c.query);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(V2Msg(r), c.msg) << r.body;
    }
  }
  // A bad window must be refused before a collaborator is asked, so neither fake has recorded a
  // call.
  EXPECT_TRUE(io_queries_.empty());
  EXPECT_EQ(disk_pool_, "unset");
}

TEST(HistoryWindowTest, AcceptedForms) {
  // Mixes the accepted forms: 5m is 300 s, the Unix seconds mean 09:00 UTC, and 12:00 at +02:00 is
  // 10:00 UTC.
  const auto w = ParseHistoryWindow({{"interval", "5m"}, {"start", "1714986000"}, {"end", "2024-05-06T12:00:00+02:00"}},
                                    kNow);
  EXPECT_EQ(w.interval, 300s);
  EXPECT_EQ(w.start, At("2024-05-06T09:00:00Z"));
  EXPECT_EQ(w.end, At("2024-05-06T10:00:00Z"));
  const auto d = ParseHistoryWindow({{"interval", ""}}, kNow);
  EXPECT_EQ(d.interval, 60s);
  EXPECT_EQ(d.end, kNow);
  EXPECT_EQ(d.start, kNow - 1h);
}

TEST_F(SystemStatsTest, DiskStatsKeepMissingRatesNull) {
  // Alice is no manager; this handler itself asks for no such right.
  const auto r = Get(alice_, "/v2/systems/disk-stats?poolId=pool-a");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(disk_pool_, "pool-a");
  const json stats = Body(r)["stats"];
  // Must stop the test on failure, since indexing past the end of a const JSON array is undefined.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["readKBPS"], 1.5);
  EXPECT_EQ(stats[0]["lifeSpan"], 97);
  EXPECT_EQ(stats[0]["storagePoolIDs"], json{"pool-a"});
  EXPECT_EQ(stats[0]["slotID"], "1");
  // A missing reading has to stay null, because 0 would read as an idle disk or a used-up life
  // span.
  EXPECT_TRUE(stats[1]["readKBPS"].is_null());
  EXPECT_TRUE(stats[1]["writeKBPS"].is_null());
  EXPECT_TRUE(stats[1]["lifeSpan"].is_null());
  EXPECT_EQ(stats[1]["temperature"], 41);
}

TEST_F(SystemStatsTest, ConnectionsAndNetwork) {
  auto r = Get(alice_, "/v2/systems/active-connections");
  EXPECT_EQ(Body(r), (json{{"web", 2}, {"identity", 1}, {"fileServices", 3}})) << r.body;
  r = Get(alice_, "/v2/systems/network-io");
  EXPECT_EQ(Body(r)["receiveKBPS"], 3.5) << r.body;
  EXPECT_EQ(Body(r)["transmitKBPS"], 4.5);
  EXPECT_TRUE(Body(r)["timestamp"].is_string());
  network_times_out_ = true;
  r = Get(alice_, "/v2/systems/network-io");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(V2Msg(r), "timeout waiting for network stats");
}

TEST_F(SystemStatsTest, ScheduleWindowsAreChecked) {
  // The 0 is a real value and must reach the manager instead of being replaced by its default of
  // 7.
  auto r = Get(admin_, "/v1/systems/snapshot/schedule-overview?pastDays=3&futureDays=0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(window_.past_days, 3);
  EXPECT_EQ(window_.future_days, 0);
  // The fake returns an empty overview, and the list must still be an array rather than null.
  EXPECT_TRUE(Body(r)["data"]["occurredRuns"].is_array()) << r.body;

  // The loop variable is a std::string so that the literals can be joined to the queries with +.
  for (const std::string path : {"/v1/systems/snapshot/schedule-overview", "/v1/systems/snapshot/schedule-overview/busy-days"}) {
    SCOPED_TRACE(path);
    r = Get(admin_, path + "?pastDays=-1");
    EXPECT_EQ(r.status, 400);
    // A negative number is well formed but out of range, so its message differs from the syntax
    // error for "x" below.
    EXPECT_EQ(V1Msg(r), "past days: value out of range");
    r = Get(admin_, path + "?futureDays=x");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(V1Msg(r), "future days: parsing \"x\": invalid syntax");
    // Beyond the manager's limit.
    r = Get(admin_, path + "?pastDays=31");
    EXPECT_EQ(r.status, 400) << r.body;
  }

  r = Get(admin_, "/v1/systems/snapshot/schedule-overview/busy-days?futureDays=14");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(window_.future_days, 14);
  const json body = Body(r);
  EXPECT_EQ(body["type"], "collection");
  // The rows come back in date order, the reverse of how the fake returned them.
  EXPECT_EQ(body["data"], (json{{{"date", "2024-05-07"}, {"scheduledRuns", 5}}, {{"date", "2024-05-09"}, {"scheduledRuns", 4}}}));
}

}  // namespace
}  // namespace sundrel::api::systemstats
