/*
 * Sends reports over HTTP to both routes and checks what each leaves in three places: rows in the
 * database, events at the legacy recorder and traces at the sink. These fill up in the background,
 * so tests poll with Eventually for what must arrive, and call Settle before claiming that nothing
 * more did. The limiter's time comes from the fixture and moves only when a test moves it. The
 * tests at the end call the limiter, the setting reader and the client parser directly, with no
 * server or database.
 */
#include "internal/api/access/access.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/api/shared/legacy_event_recorder.h"
#include "internal/model/store.h"
#include "internal/syseventservice/service.h"
#include "platform/testing/eventually.h"
#include "proto/sysevent/activity_userAccess.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::access {
namespace {

using json = nlohmann::json;
using platform::testing::Eventually;
namespace st = vask::http::server::testing;
using namespace std::chrono_literals;

// The tests count on this being recognised as "macOS".
constexpr const char* kChromeOnMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

using RecordingHandler = api::shared::testing::LegacyEventRecorder;
using Directory = sundrel::access::testing::FakeDirectory;

// The sink of the analytics maker: every trace it was handed.
class TraceSink : public analytics::TraceSender {
 public:
  // Called away from the test's thread, hence the lock. Only the namespace and the payload are
  // kept for the checks.
  void SendTrace(std::string_view ns, std::string_view, const std::optional<json>&, const json& payload) override {
    std::lock_guard lock(mu_);
    traces_.push_back({{"ns", std::string(ns)}, {"payload", payload}});
  }
  std::vector<json> Traces() const {
    // Hands out a copy, so a test can walk it while more traces arrive.
    std::lock_guard lock(mu_);
    return traces_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> traces_;
};

// A response that is no JSON leaves body as a discarded value instead of throwing, so the status
// can still be checked.
struct Answer {
  int status = 0;
  json body;
};

// Both routes served as the console serves them, over a migrated throwaway
// database, a running system event service and the analytics manager.
class AccessTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base class returns only from its own SetUp, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);

    syseventservice::Options options;
    // Kept well below the 300 ms of Settle: with a longer interval, a row that should not exist
    // could be written after the check for it.
    options.flush_interval = 50ms;
    events_ = std::make_shared<syseventservice::Service>(options);
    events_->Init(log_.Logger(), handle(), "127.0.0.1:1", syseventservice::NewUnavailableMailSender());
    // Runs until TearDown asks it to stop; the stop token reaches the service through the context.
    writer_ = std::jthread([this](std::stop_token st) { events_->Start(vask::ctx::Background().WithStopToken(st)); });
    center_ = std::make_shared<eventcenter::EventCenter>(events_);
    legacy_ = std::make_shared<RecordingHandler>();
    legacy_handle_ = center_->Attach(legacy_);
    sink_ = std::make_shared<TraceSink>();
    analytics_ = std::make_shared<analytics::Manager>(log_.Logger(), sink_, analytics::Settings{});
    directory_ = std::make_shared<Directory>(Directory::kNotFound);

    model::User u;
    u.username = "ada";
    model::CreateUser(db(), u);
    // The database picks the id and the directory gets the same one. Successful logins find ada by
    // id in the directory, failed ones by name in the database, and both must lead to the same
    // target.
    ada_.id = u.basic.id;
    ada_.username = "ada";
    ada_.first_name = "Ada";
    ada_.last_name = "Lovelace";
    directory_->Add(ada_);

    Deps d;
    d.log = log_.Logger();
    d.db = handle();
    d.directory = directory_;
    d.events = center_;
    d.analytics = analytics_;
    // Time stands still between requests, so a slow run refills no bucket. Server threads read the
    // offset while the test changes it, which is why it is atomic.
    d.clock = [this] { return start_ + std::chrono::milliseconds(offset_ms_.load()); };
    // No spawner is set, so uploads take the handler's own background path.
    handler_ = std::make_shared<AccessAPIHandler>(std::move(d));

    internal_ = vask::http::router::New("/api");
    public_ = vask::http::router::New("/public/api");
    // Only the internal router learns of a user; the public one serves callers who are not signed
    // in.
    internal_->Use(TestAuth());
    internal_->POST(kAccessPath, [h = handler_](vask::http::router::Context& c) { h->HandleAccess(c); });
    public_->POST(kUnauthenticatedAccessPath,
                  [h = handler_](vask::http::router::Context& c) { h->HandleUnauthenticatedAccess(c); });
    internal_server_ = std::make_unique<st::TestServer>(internal_->Router().AsHandler());
    public_server_ = std::make_unique<st::TestServer>(public_->Router().AsHandler());
  }

  void TearDown() override {
    // The servers go first so that no request is still making events, then the writer is stopped
    // and joined, and only then is the database under it taken down.
    internal_server_.reset();
    public_server_.reset();
    // False when SetUp returned early and no writer was started.
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    DatabaseTest::TearDown();
  }

  // Plays the part of the login: the id in X-Test-User becomes the request's user. Without that
  // header the request goes on with no user, which is how the 403 case is reached.
  static vask::http::server::Middleware TestAuth() {
    return [](vask::http::server::Handler next) -> vask::http::server::Handler {
      return [next](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
        if (auto id = r.headers.Get("X-Test-User"); !id.empty()) {
          orvane::auth::User u;
          u.unique_id = std::string(id);
          r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
        }
        next(w, r);
      };
    };
  }

  static vask::http::server::Headers Headers(const std::string& forwarded_for) {
    vask::http::server::Headers h;
    h.Set("User-Agent", kChromeOnMac);
    h.Set("Content-Type", "application/json");
    // An empty argument leaves the header out altogether, so the handler must fall back to the
    // peer's address.
    if (!forwarded_for.empty()) h.Set("X-Forwarded-For", forwarded_for);
    return h;
  }
  static Answer Parse(const st::ClientResponse& r) { return {r.status, json::parse(r.body, nullptr, false)}; }

  Answer Access(const std::string& user, const std::string& body, const std::string& xff = "10.0.0.1") {
    auto h = Headers(xff);
    if (!user.empty()) h.Set("X-Test-User", user);
    return Parse(st::Do(internal_server_->Port(), "POST", "/api/v1/access", h, body));
  }
  Answer Failed(const std::string& body, const std::string& xff = "10.0.0.1") {
    return Parse(st::Do(public_server_->Port(), "POST", "/public/api/v1/unauthenticated-access", Headers(xff), body));
  }

  struct Stored {
    std::string name, user, address, platform, target;
  };
  // Rows come in the order they were written, which need not be the order in which a test expects
  // its events.
  std::vector<Stored> StoredEvents() {
    std::vector<Stored> out;
    for (const auto& row : db().Query("SELECT event_name, data, panel_data FROM system_events ORDER BY id")) {
      // All six access messages share one shape.
      sysevent::SundrelAccessedDirectV1::Data data;
      sysevent::SundrelAccessedDirectV1::PanelData panel;
      auto d = row.Get<vask::database::Bytes>(1);
      auto p = row.Get<vask::database::Bytes>(2);
      // EXPECT and not ASSERT, as a fatal assertion can only be used in a function returning void.
      EXPECT_TRUE(data.ParseFromArray(d.data(), static_cast<int>(d.size())));
      EXPECT_TRUE(panel.ParseFromArray(p.data(), static_cast<int>(p.size())));
      out.push_back({row.Get<std::string>(0), data.user(), data.address(), data.platform(), panel.targetuser().id()});
    }
    return out;
  }
  // Lets every report made so far land before counting what is absent.
  void Settle() { std::this_thread::sleep_for(300ms); }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<syseventservice::Service> events_;
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<RecordingHandler> legacy_;
  vask::observer::hooks::Handle legacy_handle_;
  std::shared_ptr<TraceSink> sink_;
  std::shared_ptr<analytics::Manager> analytics_;
  std::shared_ptr<Directory> directory_;
  model::NosUser ada_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
  std::shared_ptr<AccessAPIHandler> handler_;
  std::unique_ptr<vask::http::router::DocRouter> internal_, public_;
  std::unique_ptr<st::TestServer> internal_server_, public_server_;
};

TEST_F(AccessTest, LocalLoginIsStoredWithTheLastForwardedAddressAndHandedToAllThree) {
  Answer a = Access(ada_.id.String(), R"({"loginType": "local_nos"})", "203.0.113.9, 10.1.2.3");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["data"], "OK");

  // Waiting for the count comes first, since indexing the list before the row is written would
  // read past its end.
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 1; }, 10s));
  const auto s = StoredEvents()[0];
  EXPECT_EQ(s.name, "SundrelAccessedDirectV1");
  EXPECT_EQ(s.user, "Ada Lovelace");
  EXPECT_EQ(s.address, "10.1.2.3");
  EXPECT_EQ(s.platform, "macOS");
  EXPECT_EQ(s.target, ada_.id.String());

  ASSERT_TRUE(Eventually([&] { return legacy_->All().size() == 1; }, 10s));
  const auto legacy = legacy_->All()[0];
  EXPECT_EQ(legacy.type, "webAccessSucceeded");
  EXPECT_EQ(legacy.data.params.at("user")->id, ada_.id.String());
  EXPECT_EQ(legacy.data.params.at("user")->text, "Ada Lovelace");
  EXPECT_EQ(legacy.data.params.at("preposition")->text, "from");
  EXPECT_EQ(legacy.data.params.at("address")->text, "10.1.2.3");
  // A direct login has no separate source, so the parameter is there but empty.
  EXPECT_EQ(legacy.data.params.at("extraAddressInfo")->text, "");

  ASSERT_TRUE(Eventually([&] { return sink_->Traces().size() == 1; }, 10s));
  const json t = sink_->Traces()[0];
  EXPECT_EQ(t["ns"], "sundrel:application:events");
  EXPECT_EQ(t["payload"]["event_name"], "local_nos_login_success");
  EXPECT_EQ(t["payload"]["event_type"], "login");
  EXPECT_EQ(t["payload"]["anonymous_user_id"], ada_.id.String());
  EXPECT_EQ(t["payload"]["os"], "macOS");
}

TEST_F(AccessTest, NidLoginSendsOnlyTheAnalyticsEvent) {
  ASSERT_EQ(Access(ada_.id.String(), R"({"LoginType": "nid"})").status, 200);
  ASSERT_EQ(Failed(R"({"LoginType": "nid", "Username": "ada"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return sink_->Traces().size() == 2; }, 10s));
  // The two uploads run independently and may arrive in either order, so the names are compared as
  // a set.
  std::set<std::string> names;
  for (const auto& t : sink_->Traces()) names.insert(t["payload"]["event_name"]);
  EXPECT_EQ(names, (std::set<std::string>{"nid_login_success", "nid_login_failure"}));
  // Both traces having arrived proves that the handlers ran; the pause then gives a wrongly made
  // event time to show up.
  Settle();
  EXPECT_TRUE(StoredEvents().empty());
  EXPECT_TRUE(legacy_->All().empty());
}

TEST_F(AccessTest, PortalLoginsNameThePortalAndTheSourceAddress) {
  ASSERT_EQ(Access(ada_.id.String(), R"({"LoginType": "norvi"})", "198.51.100.7").status, 200);
  ASSERT_EQ(Failed(R"({"LoginType": "cloud_drive_portal", "Username": "ada", "ErrorCode": "E42"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 2; }, 10s));
  auto stored = StoredEvents();
  // Sorted by name to fix the order: "SundrelAccessFailed..." comes before "SundrelAccessed..."
  // because a capital F sorts before a small e.
  std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) { return a.name < b.name; });
  EXPECT_EQ(stored[0].name, "SundrelAccessFailedIdentityV1");
  EXPECT_EQ(stored[0].user, "ada");
  EXPECT_EQ(stored[0].target, ada_.id.String());
  EXPECT_EQ(stored[1].name, "SundrelAccessedV1");
  // The stored message keeps the client's address, while the legacy event below shows the portal
  // in its place.
  EXPECT_EQ(stored[1].address, "198.51.100.7");

  // A failed identity-portal login has no legacy event.
  ASSERT_TRUE(Eventually([&] { return legacy_->All().size() == 1; }, 10s));
  // The wait above ends at the first event; a second one could still be on its way, so the count
  // is taken again after a pause.
  Settle();
  ASSERT_EQ(legacy_->All().size(), 1u);
  const auto legacy = legacy_->All()[0];
  EXPECT_EQ(legacy.data.params.at("preposition")->text, "via");
  EXPECT_EQ(legacy.data.params.at("address")->text, "portal.norvi.example");
  EXPECT_EQ(legacy.data.params.at("address")->id, "https://portal.norvi.example");
  EXPECT_EQ(legacy.data.params.at("extraAddressInfo")->text, ". Source IP: 198.51.100.7");

  ASSERT_TRUE(Eventually([&] { return sink_->Traces().size() == 2; }, 10s));
  // The order of arrival is open, so the failure is picked out by its name.
  for (const auto& t : sink_->Traces()) {
    if (t["payload"]["event_name"] == "cloud_drive_portal_login_failure") {
      EXPECT_EQ(t["payload"]["error_msg"], "E42");
      EXPECT_EQ(t["payload"]["anonymous_user_id"], ada_.id.String());
    }
  }
}

TEST_F(AccessTest, FailedLoginOfAnUnknownNameAndAnUnrecognisedBrowser) {
  vask::http::server::Headers h;
  // A browser string the parser does not recognise, to get the fallback platform.
  h.Set("User-Agent", "curl/8.0");
  // The last entry is no address, and the one before it must not be used in its stead.
  h.Set("X-Forwarded-For", "10.0.0.1, not-an-ip");
  Answer a = Parse(st::Do(public_server_->Port(), "POST", "/public/api/v1/unauthenticated-access", h,
                          R"({"loginType": "local_drive_portal", "username": "mallory"})"));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 1; }, 10s));
  const auto s = StoredEvents()[0];
  EXPECT_EQ(s.name, "SundrelAccessFailedDirectV1");
  EXPECT_EQ(s.user, "mallory");
  EXPECT_EQ(s.address, "127.0.0.1") << "a forwarded entry that is no address gives the peer's";
  EXPECT_EQ(s.platform, "Other OS");
  // mallory is not in the users table, and the report is stored all the same, with an empty
  // target.
  EXPECT_EQ(s.target, "");
  ASSERT_TRUE(Eventually([&] { return legacy_->All().size() == 1; }, 10s));
  EXPECT_EQ(legacy_->All()[0].type, "webAccessUnauthenticated");
  // The legacy failure event keeps "Others", where the stored message above has "Other OS".
  EXPECT_EQ(legacy_->All()[0].data.params.at("platform")->text, "Others");
  ASSERT_TRUE(Eventually([&] { return sink_->Traces().size() == 1; }, 10s));
  EXPECT_EQ(sink_->Traces()[0]["payload"]["os"], "Others");
}

// Without a forwarded address the events name the peer's own, on both
// routes and for every kind of message, instead of reading "from (macOS).".
TEST_F(AccessTest, AReportWithoutAForwardedAddressNamesThePeer) {
  // The empty last argument sends no X-Forwarded-For. The four reports cover a direct and a portal
  // login, each once successful and once failed.
  ASSERT_EQ(Access(ada_.id.String(), R"({"LoginType": "local_nos"})", "").status, 200);
  ASSERT_EQ(Access(ada_.id.String(), R"({"LoginType": "norvi"})", "").status, 200);
  ASSERT_EQ(Failed(R"({"LoginType": "samba", "Username": "ada"})", "").status, 200);
  ASSERT_EQ(Failed(R"({"LoginType": "cloud_drive_portal", "Username": "ada"})", "").status, 200);
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 4; }, 10s));
  std::set<std::string> names;
  for (const auto& s : StoredEvents()) {
    names.insert(s.name);
    EXPECT_EQ(s.address, "127.0.0.1") << s.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"SundrelAccessedDirectV1", "SundrelAccessedV1", "SundrelAccessFailedDirectV1",
                                          "SundrelAccessFailedIdentityV1"}));

  // Three and not four: the failed identity-portal login makes no legacy event.
  ASSERT_TRUE(Eventually([&] { return legacy_->All().size() == 3; }, 10s));
  for (const auto& e : legacy_->All()) {
    SCOPED_TRACE(e.data.params.at("address")->text);
    // Portal events show the portal as their address, so the peer's has to be looked for in the
    // extra text.
    if (e.data.params.at("preposition")->text == "via") {
      EXPECT_EQ(e.data.params.at("extraAddressInfo")->text, ". Source IP: 127.0.0.1");
    } else {
      EXPECT_EQ(e.data.params.at("address")->text, "127.0.0.1");
    }
  }
}

TEST_F(AccessTest, BadReportsAnswer400AndReportNothing) {
  struct Row {
    bool authed;
    std::string body;
    std::string want_error;  // substring of metadata.error
  };
  // One byte over each limit: 257 against 256 for the name, 65 against 64 for the code.
  const std::string long_name(257, 'u');
  const std::string long_code(65, 'e');
  // An empty want_error checks the status and message only, as for the body that cannot be parsed.
  // The public row without a name fails because the name is required for local_drive_portal,
  // unlike for the other types.
  const Row rows[] = {
      {true, "not json", ""},
      {true, "{}", "'required' tag"},
      {true, R"({"LoginType": "   "})", "'notblank' tag"},
      {true, R"({"LoginType": "Nid"})", "invalid login type: Nid"},
      {false, R"({"LoginType": "local_drive_portal"})", "Username"},
      {false, R"({"LoginType": "Local_nos", "Username": "ada"})", "invalid login type: Local_nos"},
      {false, R"({"LoginType": "samba", "Username": ")" + long_name + R"("})", "username longer than 256 bytes"},
      {false, R"({"LoginType": "samba", "Username": "ada", "ErrorCode": ")" + long_code + R"("})",
       "error code longer than 64 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body.substr(0, 60));
    Answer a = r.authed ? Access(ada_.id.String(), r.body) : Failed(r.body);
    EXPECT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.body["err"]["msg"], "Bad Request");
    if (!r.want_error.empty()) {
      EXPECT_NE(a.body["err"]["metadata"]["error"].get<std::string>().find(r.want_error), std::string::npos)
          << a.body.dump();
    }
  }
  // 256 bytes are still accepted.
  EXPECT_EQ(Failed(R"({"LoginType": "samba", "Username": ")" + std::string(256, 'u') + R"("})").status, 200);
  // The 256-byte name is the one report accepted here, so exactly one row and one legacy event may
  // exist; any more would come from a refused one.
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 1; }, 10s));
  Settle();
  EXPECT_EQ(StoredEvents().size(), 1u);
  EXPECT_EQ(legacy_->All().size(), 1u);
}

TEST_F(AccessTest, AccessWithoutASignedInUserIs403) {
  Answer a = Access("", R"({"LoginType": "local_nos"})");
  EXPECT_EQ(a.status, 403) << a.body.dump();
  // With the extra letter the id is no longer a UUID, so it is refused like a missing user.
  a = Access(ada_.id.String() + "x", R"({"LoginType": "local_nos"})");
  EXPECT_EQ(a.status, 403) << a.body.dump();
  // A signed-in user the directory does not know.
  a = Access("6e3f8c1a-0000-4000-8000-000000000000", R"({"LoginType": "local_nos"})");
  // The id is well formed this time, so the request gets past the user check and fails at the
  // directory, which gives 500 and not 403.
  EXPECT_EQ(a.status, 500) << a.body.dump();
  EXPECT_TRUE(log_.Contains("get user from nlp-go err:"));
  Settle();
  EXPECT_TRUE(StoredEvents().empty());
  // The directory is asked before any reporting, so not even the analytics event goes out.
  EXPECT_TRUE(sink_->Traces().empty());
}

TEST_F(AccessTest, TheEleventhFailedLoginReportOfAnAddressWithinAMinuteIs429) {
  const std::string body = R"({"LoginType": "samba", "Username": "ada"})";
  // The fixture leaves the default limit of 10 in place, and its clock does not move, so no token
  // comes back during the loop.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Failed(body, "192.0.2.1").status, 200) << i;
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 10; }, 10s));
  Answer a = Failed(body, "192.0.2.1");
  EXPECT_EQ(a.status, 429) << a.body.dump();
  // Another address has its own bucket.
  EXPECT_EQ(Failed(body, "192.0.2.2").status, 200);
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 11; }, 10s));
  Settle();
  // Ten from the first address and one from the second; the refused report left nothing.
  EXPECT_EQ(StoredEvents().size(), 11u);
  EXPECT_EQ(legacy_->All().size(), 11u);
  ASSERT_TRUE(Eventually([&] { return sink_->Traces().size() == 11; }, 10s));

  // Six seconds give one report back.
  offset_ms_ += 6000;
  // 6 seconds at 10 a minute are worth exactly one token: the first report takes it and the second
  // finds none.
  EXPECT_EQ(Failed(body, "192.0.2.1").status, 200);
  EXPECT_EQ(Failed(body, "192.0.2.1").status, 429);
  // The success route is not limited.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Access(ada_.id.String(), R"({"LoginType": "nid"})", "192.0.2.1").status, 200);
}

TEST(RateLimiter, RefillsEvenlyUpToItsSize) {
  // An hour past the clock's zero, where the limiter's last prune starts, so the first call prunes
  // while the map is still empty.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RateLimiter l(10, [&] { return now; });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Allow("a")) << i;
  EXPECT_FALSE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b"));
  // 59 * 10 / 60 is about 9.83 tokens: nine calls pass, and the 0.83 left over is not enough for a
  // tenth. Staying under a minute also keeps the bucket from being pruned, so this tests the
  // refill itself.
  now += std::chrono::seconds(59);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(l.Allow("a")) << i;
  EXPECT_FALSE(l.Allow("a"));
  // Ten minutes would be worth 100 tokens, but no more than ten calls may pass.
  now += std::chrono::minutes(10);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Allow("a")) << i;
  EXPECT_FALSE(l.Allow("a"));
  // A limit of 0 means that nothing is allowed, not that there is no limit.
  RateLimiter none(0, [&] { return now; });
  EXPECT_FALSE(none.Allow("a"));
}

TEST(ReadFailedReportsPerMinute, TakesAPositiveNumberElseTen) {
  EXPECT_EQ(ReadFailedReportsPerMinute(json{{"failedReportsPerMinute", 3}}), 3);
  // In order: no section, a missing key, zero, a negative number, a number written as text and a
  // fraction.
  for (const json& bad : {json(nullptr), json::object(), json{{"failedReportsPerMinute", 0}},
                          json{{"failedReportsPerMinute", -5}}, json{{"failedReportsPerMinute", "20"}},
                          json{{"failedReportsPerMinute", 2.5}}}) {
    EXPECT_EQ(ReadFailedReportsPerMinute(bad), 10) << bad.dump();
  }
}

TEST(ClientInfo, LastForwardedEntryAndPlatformTexts) {
  vask::http::server::Headers h;
  // The last entry has a trailing space and a long spelling. It comes out trimmed and shortened,
  // so one client is counted under one key however its address is written.
  h.Set("X-Forwarded-For", "1.1.1.1, 2001:db8:0:0::1 ");
  auto info = GetClientInfo(h);
  EXPECT_EQ(info.address, "2001:db8::1");
  EXPECT_EQ(info.platform, "Others");
  // The client's fallback has a small o and the platform's a capital one; DisplayPlatform replaces
  // only the capital form.
  EXPECT_EQ(info.client, "others");
  EXPECT_EQ(DisplayPlatform("Others"), "Other OS");
  EXPECT_EQ(DisplayPlatform("Windows"), "Windows");
}

}  // namespace
}  // namespace sundrel::api::access
