// The v1 search route and the "search" websocket call over real sockets: a
// real PostgreSQL with the drive roles, real drive folders of a temporary
// service folder, and a websocket client on the RPC router that the call is
// registered on.
#include "internal/api/search/search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/api/shared/directory_testing.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/drives/drive.h"
#include "internal/model/store.h"
#include "internal/nlpgo/users_cache.h"
#include "orvane/auth/user.h"
#include "orvane/internal/service/http/ws/upgrader/upgrader.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/websocket/conn/conn.h"
#include "vask/websocket/conn/testing.h"
#include "vask/websocket/server/server.h"

namespace sundrel::api::search {
namespace {

namespace fs = std::filesystem;
namespace ncp = orvane::ncpv4;
namespace seg = orvane::vodor::segment;
namespace wsconn = vask::websocket::conn;
using namespace std::chrono_literals;
using nlohmann::json;
using T = fbsearch::SearchLocationType;
using vask::http::router::Context;

TEST(ParseSearchLocationTest, ReadsEveryFormOfTheGrammar) {
  // A case is compared on type, name, id and path together, so a field that its form does not fill
  // has to come back empty: "shared/Team" gives the name "Team" with an empty id and an empty
  // path.
  struct Case {
    const char* text;
    T type;
    const char* name;
    const char* id;
    const char* path;
  };
  const Case cases[] = {
      {"", T::kAnywhere, "", "", ""},
      {" / ", T::kAnywhere, "", "", ""},
      {"mydrive", T::kMyDrive, "", "", ""},
      {"mydrive/a/b", T::kMyDrive, "", "", "a/b"},
      {"shared", T::kAllShared, "", "", ""},
      {"usb", T::kAllUSB, "", "", ""},
      {"trash", T::kAllTrash, "", "", ""},
      {" \t/shared/Team/docs/ ", T::kShared, "Team", "", "docs"},
      {"shared/Team", T::kShared, "Team", "", ""},
      {"drives/d1/files/x", T::kUSBDrives, "", "d1", "x"},
      {"drives/d1/x", T::kUSBDrives, "", "d1", "x"},
      {"drives/d1/files", T::kUSBDrives, "", "d1", ""},
  };
  // The text of the case is added to the trace, because the four comparisons below would otherwise
  // fail without saying which location was parsed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto loc = ParseSearchLocation(tc.text);
    EXPECT_EQ(loc.type, tc.type);
    EXPECT_EQ(loc.drive_name, tc.name);
    EXPECT_EQ(loc.drive_id, tc.id);
    EXPECT_EQ(loc.path, tc.path);
    // This holds for "trash" as well: that form is told apart by its type kAllTrash, not by the
    // flag.
    EXPECT_FALSE(loc.is_trash);
  }
  // Refused forms are wrapped in slashes before parsing, while the expected message has none.
  // "/usb/x/" must be reported as "usb/x", which shows that the message quotes the trimmed text
  // and not the raw input.
  for (const char* bad : {"trash/mydrive", "elsewhere", "usb/x"}) {
    SCOPED_TRACE(bad);
    try {
      ParseSearchLocation(std::string("/") + bad + "/");
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unsupported location format: ") + bad);
    }
  }
}

TEST(TypeSearchFilterTest, MatchesFoldersOthersAndListedKinds) {
  // In the entries given to Match, the first field is the name and the second says whether it is a
  // folder. "pics" passes through "folder", and "a.JPG" passes through "image" although its
  // extension is in capitals.
  auto f = NewTypeSearchFilter({"image", "folder"});
  EXPECT_TRUE(f->Match({"pics", true, false}));
  EXPECT_TRUE(f->Match({"a.JPG", false, false}));
  EXPECT_FALSE(f->Match({"a.mp4", false, false}));
  // An extension of no known kind is not a match for the listed kinds; it takes "others" to let it
  // through, as the next filter shows.
  EXPECT_FALSE(f->Match({"a.unknownext", false, false}));
  auto others = NewTypeSearchFilter({"others"});
  EXPECT_TRUE(others->Match({"a.unknownext", false, false}));
  // "others" covers files alone, so a folder does not pass although it has no kind either.
  EXPECT_FALSE(others->Match({"pics", true, false}));
  EXPECT_FALSE(others->Match({"a.jpg", false, false}));
  try {
    // Two of the three kinds are unknown. The message has to name "pictures", the first of them in
    // list order, and not "bogus".
    NewTypeSearchFilter({"image", "pictures", "bogus"});
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid search type: pictures");
  }
}

using Users = shared::testing::AdaDirectory;

// The framework's internal websocket server as the application wraps it.
class Adapter : public orvane::notification::WebsocketServer {
 public:
  // The methods pass straight through to the wrapped server, so the RPC router and the upgrader,
  // which are both given this adapter, work on one set of connections.
  std::vector<std::string> Clients() const override { return server.Clients(); }
  void Register(const std::string& key, std::unique_ptr<wsconn::Conn> conn) override {
    server.Register(key, std::move(conn));
  }
  void Send(const std::string& key, std::string_view data) override { server.Send(key, data); }
  void SetMessageHandleFunc(std::function<void(const std::string&, int, std::string_view)> h) override {
    server.SetMessageHandleFunc(std::move(h));
  }
  void Unregister(const std::string& key) override { server.Unregister(key); }

  vask::websocket::server::Server server{vask::logger::Logger()};
};

// One response message taken apart. The code starts at -1, so a message that could not be read is
// not mistaken for a success, which is 0.
struct Answer {
  std::int64_t code = -1;
  std::string error;
  std::string stream;
  json body;
};

// Shared drives "team" (daemon views it) and "other" (root only); the v1
// route on the test server and the call on a websocket RPC router.
class SearchAPITest : public shared::testing::RoutesTest {
 protected:
  SearchAPITest() : RoutesTest("searchapi") {}
  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function alone. Without this
    // check the lines below would go on to use a database that may not have been set up.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* name : {"team", "other"}) {
      model::SharedDrive d;
      d.name = name;
      d.settings.storage_pool_id = "pool-a";
      model::CreateSharedDrive(db(), d);
      // root_ gets the editor role on both drives, while daemon_ gets a role on "team" alone. That
      // makes "other" the drive on which daemon_ has to be refused.
      model::SharedDrivesUsersRoles owner{d.basic.id, root_, model::RoleEditorID};
      model::CreateSharedDrivesUsersRoles(db(), owner);
      if (std::string(name) == "team") {
        model::SharedDrivesUsersRoles viewer{d.basic.id, daemon_, model::RoleViewerID};
        model::CreateSharedDrivesUsersRoles(db(), viewer);
      }
      auto p = zdpath::NewSharedDrivePathByName(paths_, name);
      // CreateSharedDrive is handed the database and no service paths, so the data and trash
      // folders of the drive are laid out here. Folders that exist already are no error for
      // create_directories.
      fs::create_directories(fs::path(p->String()) / ".data");
      fs::create_directories(fs::path(p->String()) / ".trashcan");
    }
    shared::Deps sd;
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.drives = std::make_shared<drives::Drives>(handle());
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    sd.directory_users = std::make_shared<Users>();
    // Work handed to spawn runs at once on the calling thread, so it is finished when spawn
    // returns and cannot outlive the fixture.
    sd.spawn = [](std::function<void()> f) { f(); };
    services_ = std::make_shared<shared::Services>(std::move(sd));

    Deps d;
    d.log = log_.Logger();
    d.services = services_;
    // The state is read again at the time of a call and not copied here, so a test can make
    // storage unready between two calls. The tests set 1 for that and 2 for the calls that should
    // be answered.
    d.pool_states = [this] { return std::vector<int>{pool_state_.load()}; };
    // One handler object serves both entries. The lambdas hold shared pointers to it, so it lives
    // as long as the last route that calls it.
    auto h = std::make_shared<SearchHandler>(std::move(d));
    handler_ = h;
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/search", [h](Context& c) { h->SearchResources(c); });
    Serve();

    rpc_ = std::make_unique<wss::Router>(log_.Logger(), internal_);
    rpc_->HandleStreaming("search", [h](const vask::ctx::Context& ctx, const json& params, wss::Stream& stream) {
      h->Search(ctx, params, stream);
    });
    // The upgrader gets the same adapter as the RPC router above. With two adapters, a socket
    // accepted here would not be known to the router that has to answer on it.
    upgrader_ = std::make_unique<orvane::service::http::ws::upgrader::Upgrader>(vask::logger::Logger(), internal_,
                                                                                 "internal");
    ws_http_ = std::make_unique<vask::http::server::testing::TestServer>([this](auto& w, auto& r) {
      // The X-Test-User header takes the place of a sign-in: its text becomes the unique id of the
      // user in the request context. An empty header gives a user without an id, which the refusal
      // tests use for a caller who is not signed in.
      orvane::auth::User user;
      user.unique_id = r.headers.Get("X-Test-User");
      r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), user);
      upgrader_->ServeWebsocket(w, r);
    });
  }
  void TearDown() override {
    // The order matters: the websocket test server goes first because its callback uses upgrader_,
    // and the HTTP server goes before the router and handler that it calls into. The services
    // follow once both servers are gone, and the base class cleans up last.
    ws_http_.reset();
    upgrader_.reset();
    rpc_.reset();
    server_.reset();
    router_.reset();
    handler_.reset();
    services_.reset();
    RoutesTest::TearDown();
  }

  // Gives the path inside the data folder of "team" for a relative path, in the place where the
  // search walk looks. It creates nothing; the tests pass the result to Write.
  fs::path Team(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetDataPath(rel).String();
  }

  std::unique_ptr<wsconn::Conn> Dial(const std::string& user) {
    wsconn::DialOptions opts;
    opts.headers = {{"X-Test-User", user}};
    auto c = wsconn::Dial("ws://127.0.0.1:" + std::to_string(ws_http_->Port()) + "/api/ws", opts);
    // The deadline is a fixed point in time, so it bounds the reads of a connection together and
    // not one by one. A call that never sends its end fails the test after 60 seconds instead of
    // hanging it.
    c->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    return c;
  }
  static void Call(wsconn::Conn& c, seg::Content params) {
    // The request id is the same for each call. That is enough here because a test reads one call
    // to its end before it starts another on the same connection.
    auto r = ncp::message::request::New("search");
    r.Header()->SetID("s1");
    r.SetPayload(std::move(params));
    c.WriteMessage(wsconn::MessageType::kBinary, r.Build());
  }
  static Answer Read(wsconn::Conn& c) {
    auto m = ncp::CreateMessage(c.ReadMessage().data);
    Answer a;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the untouched Answer, with code -1, is returned.
    if (!m || !m->Header()) {
      ADD_FAILURE() << "not a message";
      return a;
    }
    ncp::message::response::Response r(*m);
    a.code = r.ReturnCode();
    a.error = r.ErrorMessage();
    auto s = r.Header()->Extra(wss::kStreamKey);
    a.stream = s.is_string() ? s.get<std::string>() : "";
    a.body = r.Result().JSON();
    return a;
  }
  // Every message of one call up to its end.
  static std::vector<Answer> ReadCall(wsconn::Conn& c) {
    std::vector<Answer> out;
    // The end message is kept as the last element, so a count of messages includes it and back()
    // holds the final code. The loop reads before it tests, which makes back() valid in the
    // condition.
    do out.push_back(Read(c));
    while (out.back().stream != "end");
    return out;
  }

  // Atomic because the test thread writes it while server threads may read it through pool_states.
  std::atomic<int> pool_state_{2};
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<SearchHandler> handler_;
  Adapter internal_;
  std::unique_ptr<wss::Router> rpc_;
  std::unique_ptr<orvane::service::http::ws::upgrader::Upgrader> upgrader_;
  std::unique_ptr<vask::http::server::testing::TestServer> ws_http_;
};

TEST_F(SearchAPITest, V1SearchFindsTheFileOfANamedSharedDrive) {
  Write(Team("docs/x-report.pdf"), "0123");
  Write(Team("docs/notes.pdf"), "n");
  // The full name is looked up from the numeric owner of the file, so the owner is set to 0
  // explicitly. Giving a file to root needs the test process to have that right.
  ASSERT_EQ(::chown(Team("docs/x-report.pdf").c_str(), 0, 0), 0);
  auto res = Do(daemon_, "GET", "/api/v1/search?location=shared/team&query=x");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = json::parse(res.body);
  // "x-report.pdf" contains the query "x", while "notes.pdf" and the folder "docs" do not, which
  // leaves one hit. Its size is 4 for the four bytes "0123", and its path carries neither the
  // service folder nor ".data".
  EXPECT_EQ(body["total"], 1) << body;
  ASSERT_EQ(body["data"].size(), 1u) << body;
  EXPECT_EQ(body["data"][0]["name"], "x-report.pdf");
  EXPECT_EQ(body["data"][0]["path"], "/shared/team/docs/x-report.pdf");
  EXPECT_EQ(body["data"][0]["size"], 4);
  // The owner's account name found through the file's numeric owner.
  EXPECT_EQ(body["data"][0]["owner"]["fullName"], "Ada Lovelace");
}

TEST_F(SearchAPITest, V1SearchRefusals) {
  Write(Team("docs/x.txt"), "x");
  struct Case {
    const char* name;
    const char* target;
    int pool_state;
    int status;
  };
  // The missing permission is the case with a status of its own, 403. On this route a location
  // that does not parse and storage that is not ready are both answered with 500; the websocket
  // call tells them apart by code.
  const Case cases[] = {
      {"no role on the named drive", "/api/v1/search?location=shared/other&query=x", 2, 403},
      {"trash of the personal drive", "/api/v1/search?location=trash/mydrive&query=x", 2, 500},
      {"storage not ready", "/api/v1/search?location=shared/team&query=x", 1, 500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    pool_state_ = tc.pool_state;
    auto res = Do(daemon_, "GET", tc.target);
    EXPECT_EQ(res.status, tc.status) << res.body;
  }
  EXPECT_TRUE(log_.Contains("check search permission: no permission"));
}

TEST_F(SearchAPITest, StreamingSendsAThousandThenFiftiesWithNoEmptyLastMessage) {
  // The 2,500 matching files split into 1,000 and 30 times 50 with nothing left over. Sending an
  // empty rest at the end would therefore show up as one message too many.
  for (int i = 0; i < 2500; ++i) Write(Team("many/x" + std::to_string(i) + ".md"), "");
  Write(Team("many/unrelated.md"), "");
  auto c = Dial(daemon_.String());
  Call(*c, seg::Content(json{{"location", "shared/team/many"}, {"query", "x"}}));
  auto msgs = ReadCall(*c);
  ASSERT_EQ(msgs.size(), 1u + 30u + 1u);
  EXPECT_EQ(msgs[0].body.size(), 1000u);
  for (std::size_t i = 1; i <= 30; ++i) {
    EXPECT_EQ(msgs[i].stream, "data");
    EXPECT_EQ(msgs[i].body.size(), 50u) << i;
  }
  EXPECT_EQ(msgs.back().code, 0);
  // Hits may arrive in any order, so the check covers just the start of the path: rfind with
  // position 0 finds the prefix at the very beginning or not at all.
  EXPECT_EQ(msgs[0].body[0]["path"].get<std::string>().rfind("/shared/team/many/x", 0), 0u) << msgs[0].body[0];
}

TEST_F(SearchAPITest, StreamingStopsAtTenThousandHits) {
  // More files match than a call may send. The limit of 10,000 is reached after 1,000 and 180
  // times 50, so 180 small batches are expected and the other 2,000 files are not reported.
  for (int i = 0; i < 12000; ++i) Write(Team("many/x" + std::to_string(i) + ".md"), "");
  auto c = Dial(daemon_.String());
  Call(*c, seg::Content(json{{"location", "shared/team/many"}, {"query", "x"}}));
  auto msgs = ReadCall(*c);
  ASSERT_EQ(msgs.size(), 1u + 180u + 1u);
  std::size_t total = 0;
  // The last message is left out because it ends the call and carries no batch. Writing the bound
  // as i + 1 also keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) total += msgs[i].body.size();
  EXPECT_EQ(total, kStreamingLimit);
  EXPECT_EQ(msgs.back().code, 0) << msgs.back().error;
  EXPECT_TRUE(log_.Contains("search limit 10000 reached"));
}

TEST_F(SearchAPITest, StreamingKindsCombineTypeAndTypes) {
  Write(Team("pics/a.jpg"), "");
  Write(Team("pics/b.txt"), "");
  auto c = Dial(daemon_.String());
  // "image" comes from type and "folder" from types, and both have to count: the result holds the
  // folder "pics" and "a.jpg" but not "b.txt". No query is sent, so names are not restricted.
  Call(*c, seg::Content(json{{"location", "shared/team"}, {"type", "image"}, {"types", {"folder"}}}));
  auto msgs = ReadCall(*c);
  std::set<std::string> names;
  for (const auto& m : msgs) {
    if (m.stream == "data")
      for (const auto& item : m.body) names.insert(item["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"pics", "a.jpg"}));
  EXPECT_EQ(msgs.back().code, 0);
}

TEST_F(SearchAPITest, StreamingRefusalsEndTheCallAndKeepTheConnection) {
  struct Case {
    const char* name;
    std::string user;
    json params;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Before any user check: no signed-in user at all.
      {"unknown kind", "", json{{"types", {"pictures"}}}, 3, "invalid search type: pictures"},
      {"trash of the personal drive", daemon_.String(), json{{"location", "trash/mydrive"}}, 7,
       "unsupported location format: trash/mydrive"},
      {"no role on the named drive", daemon_.String(), json{{"location", "shared/other"}}, 7, "no permission"},
      {"parameters that do not decode", daemon_.String(), json{{"query", 5}}, 13, ""},
      {"storage not ready", daemon_.String(), json{{"location", "shared/team"}}, 14, "storage is not ready"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case that expects code 14 is the one that needs unready storage; the others run with
    // storage ready, so that their own refusal is what is seen.
    pool_state_ = tc.code == 14 ? 1 : 2;
    auto c = Dial(tc.user);
    Call(*c, seg::Content(tc.params));
    auto a = Read(*c);
    EXPECT_EQ(a.stream, "end");
    EXPECT_EQ(a.code, tc.code) << a.error;
    // An empty expected text means that the message is not compared, as for the parameters that do
    // not decode, where the code alone is checked.
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error, tc.error);
    }
    // The connection still serves calls.
    pool_state_ = 2;
    // The query matches nothing, so the end has to be the first message to arrive and a single
    // Read is enough. A batch without hits would be seen here as "data".
    Call(*c, seg::Content(json{{"location", "shared/team"}, {"query", "nothing-matches"}}));
    auto next = Read(*c);
    EXPECT_EQ(next.stream, "end");
    // The connection without a user gets 7 this time: its parameters are valid now, so the call
    // passes the kind check that stopped it before and reaches the check of the user.
    EXPECT_EQ(next.code, tc.user.empty() ? 7 : 0) << next.error;
  }
}

}  // namespace
}  // namespace sundrel::api::search
