/*
 * Drives both versions of the log routes over HTTP against a test database that holds the event
 * table and the older legacy log. The fixture migrates the event table, makes root_ a manager and
 * starts a server in front of one API object. Tests then insert rows at fixed offsets from t0_ and
 * read them back as JSON. The checks cover merged order, paging, filters, error statuses, keyword
 * counts and the filter vocabulary. Rows must go in before the request that should see them, and
 * Route may be called again to swap the API under test.
 */
#include "internal/api/systemlogs/systemlogs.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/shared/routes_testing.h"
#include "internal/api/systemlogs/log_view.h"
#include "internal/model/basic.h"
#include "internal/model/system_log.h"
#include "internal/sysevent/definitions.h"
#include "internal/syseventtable/table.h"
#include "internal/systemlog/log_center.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "proto/sysevent/storage_storagePool.pb.h"
#include "vask/http/router/group.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::systemlogs {
namespace {

namespace pb = google::protobuf;
namespace srv = vask::http::server;
using json = nlohmann::json;
using std::chrono::seconds;

// The wire form of a message, as the data and panel_data columns hold it. It is binary and may
// contain zero bytes, so it is copied by iterators over its full length and not as a C string.
vask::database::Bytes Encode(const pb::Message& m) {
  std::string s = m.SerializeAsString();
  return vask::database::Bytes(s.begin(), s.end());
}

// Offers writers for both logs (Pool, Drive and Smb for events, Legacy for the old rows) and
// readers for the answers (Get, Page and Names). The router_ and server_ it sets come from the
// base class; engine_ is its own.
class SystemLogsTest : public shared::testing::RoutesTest {
 protected:
  SystemLogsTest() : RoutesTest("systemlogs") {}

  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here; otherwise the lines below would run without a usable database.
    if (HasFatalFailure() || IsSkipped()) return;
    // The migration gets from this lookup the message type of each event name, and null for a name
    // that has no definition. It adds the panel_data column that InsertEvent writes.
    syseventtable::MigratePanelDataColumn(db(), {}, [](std::string_view name) -> const pb::Message* {
      const auto* def = sysevent::GetEventDefinition(name);
      return def ? def->message_prototype : nullptr;
    });
    // The v1 routes answer 403 to anyone who is not a manager, so without this row the v1 half of
    // the tests run as root_ would fail.
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
              {model::ManagerGroupID.String(), root_.String()});
    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log_.Logger();
    // The raw_db function holds its own copy of the database handle, so the API can ask for it at
    // request time without reaching back into the fixture.
    Route(New({.base = base,
               .db_service = db_service_,
               .raw_db = [db = handle()] { return db; },
               .legacy = systemlog::NewLogCenter(handle(), log_.Logger())}));
  }

  void TearDown() override {
    // The server's handler reads engine_ and router_ through the fixture, so it has to stop before
    // they go. The base gives up its own parts last, when no request can still reach them.
    server_.reset();
    engine_.reset();
    RoutesTest::TearDown();
  }

  // Serves the v1 routes at /api/v1/... and the v2 routes at /api/v2/... .
  void Route(std::shared_ptr<const SystemLogsAPI> api) {
    // Matters on a second call: the old server's handler uses the router and engine that are about
    // to be replaced, so it is stopped before either is touched.
    server_.reset();
    router_ = vask::http::router::New("/api");
    // Each handler keeps its own copy of the shared pointer, so the API object lives as long as
    // the routes that call it.
    router_->GET("/v1/systems/logs", [api](vask::http::router::Context& c) { api->GetSystemLogs(c); });
    router_->GET("/v1/systems/logs/keyword-recommendations",
                 [api](vask::http::router::Context& c) { api->RecommendSysLogKeywords(c); });
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& systems = engine_->Group("/api/v2/systems");
    systems.GET("/logs", {[api](vask::http::router::GroupContext& c) { api->GetLogs(c); }});
    systems.GET("/log-definitions", {[api](vask::http::router::GroupContext& c) { api->GetLogDefinitions(c); }});
    // The two versions are served by different router types, so one server picks between them by
    // path prefix. SignIn runs first for both, which lets the handlers find the caller in the
    // request.
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      shared::testing::SignIn(r);
      if (r.path.starts_with("/api/v2/")) {
        engine_->ServeHTTP(w, r);
      } else {
        router_->Router().ServeHTTP(w, r);
      }
    });
  }

  // Stores any event type through reflection, so the helpers below need no SQL of their own. The
  // event must have a definition, since type and severity are read from it unchecked, and must
  // have the fields data and panel_data. Returns the id the database gave the row.
  std::int64_t InsertEvent(const pb::Message& event, TimePoint at) {
    const auto* def = sysevent::GetEventDefinition(event.GetDescriptor()->name());
    const pb::Reflection* r = event.GetReflection();
    const pb::Descriptor* d = event.GetDescriptor();
    // The two parts are stored in separate columns. Reflection answers an unset message field with
    // its default instance, so an event with no panel data is written as empty bytes.
    const auto& data = r->GetMessage(event, d->FindFieldByName("data"));
    const auto& panel = r->GetMessage(event, d->FindFieldByName("panel_data"));
    return db().MustQueryRow("INSERT INTO system_events (created_at, event_type, event_name, severity, data, "
                             "panel_data) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                             {at, static_cast<int>(def->type()), d->name(), static_cast<int>(def->severity()),
                              Encode(data), Encode(panel)})
        .Get<std::int64_t>(0);
  }

  // The drives appear twice on purpose: as ready text in data, which fills the sentence, and as a
  // list in panel_data, which carries ids. The text names two drives while the list holds one, so
  // a test can tell which part an answer came from.
  std::int64_t Pool(const std::string& pool, TimePoint at) {
    sysevent::StoragePoolCreatedV1 e;
    e.mutable_data()->set_storagepool(pool);
    e.mutable_data()->set_drives("Drive 1 and Drive 2");
    e.mutable_panel_data()->mutable_storagepool()->set_id("pool-id-1");
    auto* d = e.mutable_panel_data()->mutable_drives()->add_drives();
    d->set_name("Drive 1");
    d->set_id("disk-1");
    return InsertEvent(e, at);
  }
  // The panel id is derived from the name, so "team" gives "drive-team", and a test can predict it
  // without reading the row back.
  std::int64_t Drive(const std::string& name, TimePoint at) {
    sysevent::SharedDriveCreatedV1 e;
    e.mutable_data()->set_admin("Olga");
    e.mutable_data()->set_shareddrive(name);
    e.mutable_data()->set_storagesize("Unlimited");
    e.mutable_panel_data()->mutable_performedby()->set_id(root_.String());
    e.mutable_panel_data()->mutable_shareddrive()->set_id("drive-" + name);
    return InsertEvent(e, at);
  }
  // The shortest event to tell apart by its text: user "b" reads "SMB connectivity was enabled by
  // b.", which is what the paging tests compare.
  std::int64_t Smb(const std::string& user, TimePoint at) {
    sysevent::SMBConnectivityEnabledV1 e;
    e.mutable_data()->set_user(user);
    e.mutable_panel_data()->mutable_performedby()->set_id("id-" + user);
    return InsertEvent(e, at);
  }
  // A legacy row of the pool created on `pool` with its template.
  std::string Legacy(const std::string& type, const std::string& pool, TimePoint at) {
    // The row below names template revision 1, so the template has to be stored under the same
    // type and revision.
    model::SaveSysLogTemplate(db(), {type, "{pool} was set up the old way.", 1});
    model::SysLog log;
    // The same for each type written here, even sharedDriveAdded. The filter test still finds that
    // type under activity and not under storage, so the answered category has to follow from the
    // event type and not from this column.
    log.category = "storage";
    log.event = json{{"type", type}, {"data", {{"pool", {{"id", "p-" + pool}, {"text", pool}, {"type", "storagePool"}}}}}}
                    .dump();
    log.template_revision = 1;
    log.message = pool + " was set up the old way.";
    log.created_at = at;
    model::CreateSysLog(db(), log);
    // Stored words of the legacy log are kept apart from the message and have to be added by hand;
    // the keyword recommendations draw on them.
    model::AddSysLogKeywords(db(), {pool, "old", "way"});
    return log.id.String();
  }

  // With no id the header is left out, which is how a test plays a caller who is not signed in.
  srv::testing::ClientResponse Get(const std::string& target, std::optional<model::Uuid> as) {
    srv::Headers h;
    if (as) h.Set("X-UserId", as->String());
    return srv::testing::Do(server_->Port(), "GET", target, h);
  }
  // The page of a version: v1 "data", v2 the body.
  json Page(int version, const std::string& query) {
    auto r = Get(std::string(version == 1 ? "/api/v1/systems/logs" : "/api/v2/systems/logs") + query, root_);
    // A fatal assertion cannot be used in a function that returns a value, so a wrong status is
    // recorded here and the test goes on with whatever the body holds.
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body, nullptr, false);
    return version == 1 ? body["data"] : body;
  }
  // Legacy entries get a trailing "*", so one list of strings checks order, name and source log
  // together.
  static std::vector<std::string> Names(const json& page) {
    std::vector<std::string> out;
    for (const auto& e : page["entries"]) out.push_back(e["name"].get<std::string>() + (e["legacy"] ? "*" : ""));
    return out;
  }

  // An hour back, so that the offsets the tests add, 29 seconds at most, stay in the past. Whole
  // seconds, so that the time survives being written as text in a query or stored with less
  // precision.
  const TimePoint t0_ = std::chrono::floor<seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
};

// The legacy row lies between the two events in time, so simply appending one log to the other
// would give the wrong order.
TEST_F(SystemLogsTest, BothVersionsListEventsAndLegacyRowsNewestFirstWithTheirText) {
  Pool("Storage Pool 1", t0_);
  Legacy("storagePoolCreated", "Old Pool", t0_ + seconds(1));
  Drive("team", t0_ + seconds(2));
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    json page = Page(version, "");
    // Fatal, because the checks below index three entries.
    ASSERT_EQ(Names(page), (std::vector<std::string>{"SharedDriveCreatedV1", "storagePoolCreated*",
                                                      "StoragePoolCreatedV1"}));
    const json& drive = page["entries"][0];
    EXPECT_EQ(drive["description"], "Olga created a new shared drive, team. Its storage size is Unlimited.");
    EXPECT_EQ(drive["title"], "Shared Drive Created");
    EXPECT_EQ(drive["generalName"], "SharedDriveCreated");
    EXPECT_EQ(drive["category"], "activity");
    EXPECT_EQ(drive["type"], "userAndDriveManagement");
    EXPECT_EQ(drive["severity"], "low");
    EXPECT_EQ(drive["data"]["sharedDrive"], "team");
    EXPECT_EQ(drive["panelData"]["sharedDrive"], (json{{"type", "drive"}, {"data", {{"id", "drive-team"}}}}));
    // Event rows have integer ids in the table, yet the answer gives a text of 36 characters: the
    // 32 digits and 4 hyphens of a UUID.
    EXPECT_EQ(drive["id"].get<std::string>().size(), 36u);
    const json& legacy = page["entries"][1];
    EXPECT_EQ(legacy["description"], "Old Pool was set up the old way.");
    // The legacy type storagePoolCreated is answered with the title, general name and type of its
    // present-day event, so a client can treat both kinds of entry alike.
    EXPECT_EQ(legacy["title"], "Storage Pool Created");
    EXPECT_EQ(legacy["generalName"], "StoragePoolCreated");
    EXPECT_EQ(legacy["type"], "storagePool");
    EXPECT_EQ(legacy["panelData"]["pool"]["data"]["id"], "p-Old Pool");
    const json& pool = page["entries"][2];
    EXPECT_EQ(pool["description"], "Storage Pool 1 was created with Drive 1 and Drive 2.");
    EXPECT_EQ(pool["panelData"]["drives"]["type"], "hardDrives");
    EXPECT_EQ(pool["panelData"]["drives"]["data"]["drives"][0], (json{{"name", "Drive 1"}, {"id", "disk-1"}}));
    // The first 19 characters run from the year to the seconds, as in 2024-01-02T03:04:05. A
    // fraction or zone after them may be written differently without failing the test.
    EXPECT_TRUE(pool["createdAt"].get<std::string>().starts_with(
        vask::timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t0_)).substr(0, 19)));
    // Three entries fit on one page, and the last page carries no token.
    EXPECT_FALSE(page.contains("nextPageToken"));
  }
}

TEST_F(SystemLogsTest, PagesWalkBothLogsOnceWithoutLosingTies) {
  // Two events share one time and a legacy row sits between the others.
  std::vector<std::string> want;
  // With two entries a page, newest first, the pages are L3 and d, L2 and c, b and L1, then a. The
  // tie of b and c falls across a page break, where a position made of the time alone would repeat
  // or drop one of them.
  Smb("a", t0_);
  Legacy("storagePoolCreated", "L1", t0_ + seconds(1));
  Smb("b", t0_ + seconds(2));
  Smb("c", t0_ + seconds(2));
  Legacy("storagePoolCreated", "L2", t0_ + seconds(3));
  Smb("d", t0_ + seconds(4));
  Legacy("storagePoolCreated", "L3", t0_ + seconds(5));
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    std::vector<std::string> seen;
    std::string token;
    int pages = 0;
    do {
      json page = Page(version, "?limit=2" + (token.empty() ? "" : "&pageToken=" + token));
      for (const auto& e : page["entries"]) seen.push_back(e["description"]);
      // A missing token reads as an empty string, which ends the walk.
      token = page.value("nextPageToken", "");
      // Stops a walk whose tokens never run out; seven entries need only four pages.
      ASSERT_LT(++pages, 10);
    } while (!token.empty());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "L3 was set up the old way.", "SMB connectivity was enabled by d.", "L2 was set up the old way.",
                        "SMB connectivity was enabled by c.", "SMB connectivity was enabled by b.",
                        "L1 was set up the old way.", "SMB connectivity was enabled by a."}));
  }
}

// Many callers walking both versions at once get the pages and tokens a
// single caller gets.
TEST_F(SystemLogsTest, ConcurrentWalksGiveTheSamePagesAndTokens) {
  // Integer division gives i = 0, 1 and 2 the offset 0, then 3, 4 and 5 the offset 1, up to 29.
  for (int i = 0; i < 90; ++i) Smb(fmt::format("u{}", i), t0_ + seconds(i / 3));  // ties of three
  // Offsets 0, 5, up to 25 each coincide with three events, so ties also occur between the two
  // logs.
  for (int i = 0; i < 6; ++i) Legacy("storagePoolCreated", fmt::format("L{}", i), t0_ + seconds(5 * i));
  // Each page: its descriptions, then its next token.
  auto walk = [this](int version) {
    std::vector<std::vector<std::string>> pages;
    std::string token;
    do {
      // A fixed top, so that the tokens of separate walks are alike.
      json page = Page(version, "?limit=7" + (token.empty() ? "&before=2100-01-01T00:00:00Z" : "&pageToken=" + token));
      std::vector<std::string> texts;
      for (const auto& e : page["entries"]) texts.push_back(e["description"]);
      token = page.value("nextPageToken", "");
      // The token goes in as the last element, so comparing two walks compares their tokens as
      // well as their texts.
      texts.push_back(token);
      pages.push_back(std::move(texts));
    } while (!token.empty() && pages.size() < 30);
    return pages;
  };
  const auto want = walk(1);
  // 13 full pages hold 91 entries and the 14th holds the remaining 5.
  ASSERT_EQ(want.size(), 14u);  // 96 entries by 7
  // A token is the same text in both versions, given the same position.
  EXPECT_EQ(walk(2), want);
  // Sized before the threads start: each one writes only its own element, so the vector needs no
  // lock and must not grow meanwhile.
  std::vector<std::vector<std::vector<std::string>>> got(16);
  {
    // The threads join when this vector is destroyed at the end of the block, so the comparison
    // below reads finished results.
    std::vector<std::jthread> callers;
    // The index is captured by value because the loop goes on changing it. Even indexes walk v1
    // and odd ones v2, eight callers each.
    for (std::size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = walk(1 + i % 2); });
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(SystemLogsTest, FiltersApplyToBothLogs) {
  Pool("Storage Pool 1", t0_);
  Legacy("storagePoolCreated", "Old Pool", t0_ + seconds(1));
  Legacy("sharedDriveAdded", "Old Drive", t0_ + seconds(2));
  Drive("team", t0_ + seconds(3));
  Smb("olga", t0_ + seconds(4));
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // The window takes its start and leaves out its end: the legacy pool at one second is listed,
  // the event at three seconds is not.
  const std::string after = vask::timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t0_ + seconds(1)));
  const std::string before = vask::timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t0_ + seconds(3)));
  // Commas mean "or" between types but "and" between keywords: "old,pool" drops Old Drive, which
  // lacks the second word, and Storage Pool 1, which lacks the first. A general event name finds
  // both logs, while a name with its version finds just that event. Keywords ignore case, as TEAM
  // shows.
  const Case cases[] = {
      {"?type=storagePool", {"storagePoolCreated*", "StoragePoolCreatedV1"}},
      {"?category=storage", {"storagePoolCreated*", "StoragePoolCreatedV1"}},
      {"?category=settings&type=storagePool", {}},
      {"?category=activity&type=userAndDriveManagement,fileServices", {"SharedDriveCreatedV1", "sharedDriveAdded*"}},
      {"?eventName=SharedDriveCreated", {"SharedDriveCreatedV1", "sharedDriveAdded*"}},
      {"?eventName=StoragePoolCreatedV1", {"StoragePoolCreatedV1"}},
      {"?eventName=SmbConnectivityEnabled", {}},  // only a legacy general name
      {"?severity=low&type=fileServices", {"SMBConnectivityEnabledV1"}},
      {"?severity=high", {}},
      {"?keywords=TEAM", {"SharedDriveCreatedV1"}},
      {"?keywords=old,pool", {"storagePoolCreated*"}},
      {"?keywords=%27%3B%20DROP%20TABLE%20system_events%3B--", {}},
      {"?after=" + after + "&before=" + before, {"sharedDriveAdded*", "storagePoolCreated*"}},
      {"?before=1970-01-01T00:00:00Z", {}},
  };
  for (const Case& c : cases) {
    for (int version : {1, 2}) {
      EXPECT_EQ(Names(Page(version, c.query)), c.want) << c.query << " v" << version;
    }
  }
  EXPECT_EQ(Names(Page(2, "")).size(), 5u);  // the table is still there
}

TEST_F(SystemLogsTest, BadParametersAreRefusedWithTheReason) {
  struct Case {
    const char* query;
    const char* reason;
  };
  // Pins the edges of each parameter: a number with trailing letters is refused whole, a severity
  // must match in case, and a type must be given by its listed name, which for data scrubbing is
  // "scrubbing".
  const Case cases[] = {
      {"?limit=0", "invalid limit"},
      {"?limit=1001", "invalid limit"},
      {"?limit=ten", "invalid limit"},
      {"?limit=5x", "invalid limit"},
      {"?before=yesterday", "invalid before"},
      {"?after=2024-13-01T00:00:00Z", "invalid after"},
      {"?after=2024-01-02T00:00:00Z&before=2024-01-01T00:00:00Z", "invalid time window"},
      {"?severity=urgent", "invalid severity"},
      {"?severity=Low", "invalid severity"},
      {"?type=dataScrubbing", "invalid type"},
      {"?category=misc", "invalid category"},
      {"?eventName=NoSuchEvent", "invalid eventName"},
      {"?pageToken=not-a-token", "invalid pageToken"},
      {"?pageToken=e30=", "invalid pageToken"},  // {}
      {"?keywords=%zz", "malformed query"},
  };
  for (const Case& c : cases) {
    auto v1 = Get(std::string("/api/v1/systems/logs") + c.query, root_);
    EXPECT_EQ(v1.status, 400) << c.query << ": " << v1.body;
    // In v1 the reason may stand anywhere in the body; v2 is checked below at its fixed place,
    // err.msg.
    EXPECT_NE(v1.body.find(c.reason), std::string::npos) << c.query << ": " << v1.body;
    auto v2 = Get(std::string("/api/v2/systems/logs") + c.query, root_);
    EXPECT_EQ(v2.status, 400) << c.query << ": " << v2.body;
    json body = json::parse(v2.body, nullptr, false);
    EXPECT_NE(body["err"].value("msg", "").find(c.reason), std::string::npos) << c.query << ": " << v2.body;
  }
}

// Before the event service's first start the event table has no panel data
// column (the service adds it and converts what it finds): the log that
// exists, the legacy one, is answered.
TEST_F(SystemLogsTest, BeforeTheEventServiceSetsUpItsTableTheLegacyLogIsAnswered) {
  // Takes back what the fixture's migration added. InsertEvent cannot be used after this, as it
  // writes the dropped column.
  db().Exec("ALTER TABLE system_events DROP COLUMN panel_data");
  Legacy("storagePoolCreated", "Old Pool", t0_);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(Names(Page(version, "")), std::vector<std::string>{"storagePoolCreated*"});
  }
  // The recommendations read both logs too, and must answer from the legacy one alone instead of
  // failing.
  auto words = Get("/api/v1/systems/logs/keyword-recommendations?keyword=old", root_);
  EXPECT_EQ(words.status, 200) << words.body;
}

TEST_F(SystemLogsTest, AFailingReadIsTheServersFault) {
  // The database refuses the statement (kind invalid there): not the caller's.
  db().Exec("ALTER TABLE system_events RENAME COLUMN severity TO severity_old");
  // Here panel_data is still in place, so this is not the state before the first start, and
  // falling back to the legacy rows would hide a real failure.
  EXPECT_EQ(Get("/api/v1/systems/logs", root_).status, 500);
  EXPECT_EQ(Get("/api/v1/systems/logs/keyword-recommendations?keyword=x", root_).status, 500);
  EXPECT_EQ(Get("/api/v2/systems/logs", root_).status, 500);
}

TEST_F(SystemLogsTest, TheV1RoutesAreForManagersOnly) {
  // The login read also takes an id as "urn:uuid:" and its 32 digits: the
  // same manager, answered as such (it once went unanswered).
  std::string digits = root_.String();
  // Leaves the 32 digits alone, as String() writes the id with hyphens.
  std::erase(digits, '-');
  for (const char* path : {"/api/v1/systems/logs", "/api/v1/systems/logs/keyword-recommendations?keyword=pool"}) {
    // No caller and a caller outside the manager group get the same status.
    EXPECT_EQ(Get(path, std::nullopt).status, 403) << path;
    EXPECT_EQ(Get(path, daemon_).status, 403) << path;
    EXPECT_EQ(Get(path, root_).status, 200) << path;
    // Get takes a parsed id and would send its usual form, so the header is written by hand here.
    srv::Headers h;
    h.Set("X-UserId", "urn:uuid:" + digits);
    EXPECT_EQ(srv::testing::Do(server_->Port(), "GET", path, h).status, 200) << path;
  }
}

TEST_F(SystemLogsTest, KeywordRecommendationsCountWordsOfBothLogs) {
  Pool("Storage Pool 1", t0_);
  Pool("Storage Pool 2", t0_ + seconds(1));
  Drive("pooled", t0_ + seconds(2));
  Legacy("storagePoolCreated", "Oldpool", t0_ + seconds(3));
  auto r = Get("/api/v1/systems/logs/keyword-recommendations?keyword=Pool", root_);
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  EXPECT_EQ(body["type"], "collection");
  // The text itself counts every entry holding it: three events and the
  // legacy row; "Oldpool" is a stored word of the legacy log.
  EXPECT_EQ(body["data"], (json::parse(R"([{"keyword": "Pool", "count": 4},
                                           {"keyword": "Oldpool", "count": 1},
                                           {"keyword": "pooled", "count": 1}])")));
  // The limit applies to the recommended words only; the searched text comes on top of it.
  auto limited = json::parse(Get("/api/v1/systems/logs/keyword-recommendations?keyword=pool&limit=1", root_).body);
  EXPECT_EQ(limited["data"].size(), 2u);  // one word and the text
  // In order: no keyword, a keyword of one blank, a limit that is too high, and a time that cannot
  // be read.
  for (const char* q : {"", "?keyword=%20", "?keyword=pool&limit=51", "?keyword=pool&before=soon"}) {
    EXPECT_EQ(Get(std::string("/api/v1/systems/logs/keyword-recommendations") + q, root_).status, 400) << q;
  }
}

TEST_F(SystemLogsTest, DefinitionsListTheFilterVocabulary) {
  auto r = Get("/api/v2/systems/log-definitions", root_);
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  // Braces around plain strings build a JSON array, while braces around pairs that begin with a
  // string, as in the checks below, build an object.
  EXPECT_EQ(body["severities"], (json{"low", "medium", "high", "very_high"}));
  ASSERT_EQ(body["categories"].size(), 3u);
  EXPECT_EQ(body["categories"][0]["name"], "activity");
  EXPECT_EQ(body["categories"][0]["types"].back()["name"], "iscsi");
  // Adding or removing a type or category changes these numbers, and the checks on the last
  // element depend on the order.
  EXPECT_EQ(body["types"].size(), 19u);
  EXPECT_EQ(body["types"].back(), (json{{"name", "scrubbing"}, {"description", "Data Scrubbing"}}));
  EXPECT_EQ(body["labels"][0], (json{{"name", "targetUser"}, {"description", "Target User"}}));
  // The checks in the loop run only if the definition turns up, so the flag is what makes a
  // missing one fail.
  bool pool = false;
  for (const auto& d : body["definitions"]) {
    if (d["name"] != "StoragePoolCreatedV1") continue;
    pool = true;
    EXPECT_EQ(d["generalName"], "StoragePoolCreated");
    EXPECT_EQ(d["description"], "{storagePool} was created with {drives}.");
    EXPECT_EQ(d["panels"][0], (json{{"label", "storagePool"}, {"description", "{storagePool}"}}));
  }
  EXPECT_TRUE(pool);
  bool deleted = false;
  for (const auto& g : body["generalEventNames"]) {
    // One general name can stand for several messages, so filtering by it has to reach each of
    // them.
    if (g["name"] == "SnapshotDeleted") deleted = g["messageNames"].size() >= 2;
  }
  EXPECT_TRUE(deleted);
}

TEST_F(SystemLogsTest, WithoutCollaboratorsEveryRouteAnswersUnavailable) {
  // Replaces the fixture's working API with one that has no database, legacy log or base. Even a
  // manager then gets 503 and not 403, so a missing part is not mistaken for a refusal.
  Route(New(Deps{}));
  EXPECT_EQ(Get("/api/v1/systems/logs", root_).status, 503);
  EXPECT_EQ(Get("/api/v1/systems/logs/keyword-recommendations?keyword=x", root_).status, 503);
  auto r = Get("/api/v2/systems/logs", root_);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("system log is not available"), std::string::npos) << r.body;
  EXPECT_EQ(Get("/api/v2/systems/log-definitions", root_).status, 503);
}

TEST(PageTokenTest, RoundTrips) {
  PageToken t;
  // The last three digits are single microseconds, so a token that kept only milliseconds would
  // fail the comparison.
  t.events = {TimePoint(std::chrono::microseconds(1'700'000'000'123'456)), 42};
  t.events_has_id = true;
  // The legacy log has a position of its own, a time and an offset, separate from the time and id
  // of the events. Both must survive, or a merged walk would lose its place in one log.
  t.legacy_before = TimePoint(std::chrono::microseconds(1'700'000'100'000'000));
  t.legacy_offset = 7;
  EXPECT_EQ(DecodePageToken(EncodePageToken(t)), t);
}

}  // namespace
}  // namespace sundrel::api::systemlogs
