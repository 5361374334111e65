// The recent sign-ins over a real PostgreSQL: the sign-in events of the
// last day counted by platform and way, with the legacy log's rows added.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/systemstats/systemstats.h"
#include "internal/sysevent/definitions.h"
#include "internal/syseventtable/table.h"
#include "internal/api/systemstats/legacy_log_testing.h"
#include "orvane/auth/user.h"
#include "proto/sysevent/activity_userAccess.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::systemstats {
namespace {

namespace pb = google::protobuf;
namespace srv = vask::http::server;
using json = nlohmann::json;
using vask::database::Bytes;

// Serialized messages are binary, so the bytes are taken by length, zero bytes included.
Bytes Encode(const pb::Message& m) {
  const std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Runs the real handler over HTTP and a migrated database. A test stores its events first, then
// calls Serve once with a legacy log or null and checks the returned statistics.
class RecentSignInsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Without a database the migrations below could not run, and a skip in the base does not leave
    // this function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The log query reads the panel_data column, which this step adds after the ordinary
    // migrations.
    syseventtable::MigratePanelDataColumn(db(), {}, [](std::string_view name) -> const pb::Message* {
      const auto* def = sysevent::GetEventDefinition(name);
      return def ? def->message_prototype : nullptr;
    });
  }
  void TearDown() override {
    // The handler uses the router and the database, so the server stops before the base takes the
    // database away.
    server_.reset();
    DatabaseTest::TearDown();
  }

  template <class Event>
  void SignIn(const std::string& platform, std::chrono::minutes ago) {
    // The event type is a template parameter because the name stored in the row decides whether a
    // sign-in counts as local, remote or not at all. Its age is taken back from the present, as
    // the handler uses the real clock here.
    Event e;
    e.mutable_data()->set_user("olga");
    e.mutable_data()->set_address("192.0.2.7");
    e.mutable_data()->set_platform(platform);
    e.mutable_panel_data()->mutable_targetuser()->set_id("id-olga");
    const auto at = std::chrono::system_clock::now() - ago;
    db().Exec(
        "INSERT INTO system_events (created_at, event_type, event_name, severity, data, panel_data) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        {at, std::int64_t{sysevent::TYPE_USER_ACCESS}, Event::descriptor()->name(),
         std::int64_t{sysevent::SEVERITY_LOW}, Encode(e.data()), Encode(e.panel_data())});
  }

  json Serve(std::shared_ptr<systemlog::LogQueryEngine> legacy) {
    Deps d;
    d.log = log_.Logger();
    // Lets any id pass as a manager, which is why the random user below is enough.
    d.check_manager = [](const model::Uuid&) { return true; };
    d.events_db = handle();
    d.sys_log = std::move(legacy);
    // A null base is allowed: the constructor puts an empty one in its place.
    auto api = std::make_shared<SystemStatsAPI>(nullptr, std::move(d));
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/systems/recent-signins", [api](vask::http::router::Context& c) { api->GetRecentSignIns(c); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Plays the part of the login step by putting a user into the request context, where the
      // handler looks for the caller.
      orvane::auth::User u;
      u.unique_id = model::Uuid::NewRandom().String();
      r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      router_->Router().ServeHTTP(w, r);
    });
    const auto r = srv::testing::Do(server_->Port(), "GET", "/api/v1/systems/recent-signins", {}, {});
    EXPECT_EQ(r.status, 200) << r.body;
    // A v1 answer wraps its content in "data". Parsing without exceptions leaves a bad body to
    // fail the checks of the test.
    return json::parse(r.body, nullptr, false)["data"];
  }

  static json Platform(const json& data, const std::string& type) {
    for (const auto& p : data["statistics"]) {
      if (p["type"] == type) return p;
    }
    // Null tells a platform that is not listed from one that is listed with zero.
    return nullptr;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(RecentSignInsTest, TheLastDaysSignInEventsCountByPlatformAndWay) {
  using namespace std::chrono_literals;
  SignIn<sysevent::SundrelAccessedDirectV1>("Windows", 5min);
  // Just inside the day; its counterpart at 25 hours below is just outside.
  SignIn<sysevent::SundrelAccessedDirectV1>("Windows", 23h);
  SignIn<sysevent::SundrelAccessedV1>("Windows", 1h);
  SignIn<sysevent::SundrelAccessedIdentityV1>("iOS", 2h);
  SignIn<sysevent::SundrelAccessedDirectV1>("Other OS", 3h);
  // Older than a day, a failed sign-in and a platform outside the list count
  // for nothing.
  SignIn<sysevent::SundrelAccessedDirectV1>("Windows", 25h);
  SignIn<sysevent::SundrelAccessFailedDirectV1>("Windows", 1min);
  SignIn<sysevent::SundrelAccessedDirectV1>("Plan 9", 1min);

  const json data = Serve(nullptr);
  // Three for Windows, one for iOS and one for Other OS.
  EXPECT_EQ(data["count"], 5) << data;
  // The two direct events within the day are local and the portal one is remote.
  EXPECT_EQ(Platform(data, "Windows"), (json{{"type", "Windows"}, {"total", 3}, {"remote", 1}, {"local", 2}}));
  EXPECT_EQ(Platform(data, "iOS"), (json{{"type", "iOS"}, {"total", 1}, {"remote", 1}, {"local", 0}}));
  EXPECT_EQ(Platform(data, "Other OS"), (json{{"type", "Other OS"}, {"total", 1}, {"remote", 0}, {"local", 1}}));
  // A platform without sign-ins is still listed, with zeros.
  EXPECT_EQ(Platform(data, "macOS")["total"], 0);
}

TEST_F(RecentSignInsTest, LegacyRowsAddToTheEvents) {
  using namespace std::chrono_literals;
  SignIn<sysevent::SundrelAccessedDirectV1>("macOS", 10min);
  auto legacy = std::make_shared<testing::FakeLog>();
  // "from" adds to local and "via" to remote: one event and two rows make three local, one row
  // makes one remote, four in all.
  legacy->counts = {{"macOS,from", 2}, {"macOS,via", 1}};
  const json data = Serve(legacy);
  EXPECT_EQ(data["count"], 4) << data;
  EXPECT_EQ(Platform(data, "macOS"), (json{{"type", "macOS"}, {"total", 4}, {"remote", 1}, {"local", 3}}));
}

// Before the event service first ran, the events table lacks the column the
// log query reads: the legacy rows are counted and nothing fails.
TEST_F(RecentSignInsTest, BeforeTheEventServiceRanOnlyTheLegacyRowsCount) {
  // Undoes the last step of SetUp, so the events query cannot be answered from this table.
  db().Exec("ALTER TABLE system_events DROP COLUMN panel_data");
  auto legacy = std::make_shared<testing::FakeLog>();
  legacy->counts = {{"iOS,via", 2}};
  const json data = Serve(legacy);
  EXPECT_EQ(data["count"], 2) << data;
  EXPECT_EQ(Platform(data, "iOS")["remote"], 2);
}

// More sign-ins than one page of the event log holds are all counted.
TEST_F(RecentSignInsTest, EverySignInIsCountedBeyondOnePage) {
  // Seven rows are left for a further page, so a reader that stopped after the first would come
  // out short.
  const int n = 1000 + 7;
  // One statement writes all rows, each a second older than the last. The oldest is 1007 seconds
  // back, under 17 minutes, so none falls out of the day.
  db().Exec(
      "INSERT INTO system_events (created_at, event_type, event_name, severity, data, panel_data) "
      "SELECT now() - make_interval(secs => g), $1, 'SundrelAccessedDirectV1', $2, $3, NULL "
      "FROM generate_series(1, $4) g",
      {std::int64_t{sysevent::TYPE_USER_ACCESS}, std::int64_t{sysevent::SEVERITY_LOW},
       [] {
         // Only the platform is set, since the count reads nothing else from the event's data.
         sysevent::SundrelAccessedDirectV1 e;
         e.mutable_data()->set_platform("Android");
         return Encode(e.data());
       }(),
       std::int64_t{n}});
  const json data = Serve(nullptr);
  EXPECT_EQ(Platform(data, "Android")["local"], n) << data;
}

}  // namespace
}  // namespace sundrel::api::systemstats
