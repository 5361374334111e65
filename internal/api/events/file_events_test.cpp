// The file event types over a real event websocket, with a real PostgreSQL,
// real drive folders and the real kernel watches.
#include "internal/api/events/file_events.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles_testing.h"
#include "internal/api/events/handler.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/frame/api.h"
#include "internal/fswatcher/fswatcher.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::api::events {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
namespace wsc = vask::websocket::conn;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Reads four bytes as a big-endian number: 00 00 01 02 gives 258. Each char goes through uint8_t
// first, because a signed char of 0xFF would otherwise widen to 0xFFFFFFFF. The caller must make
// sure that at + 3 lies inside the string.
std::uint32_t BE32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// The body of the next frame of the event websocket.
json ReadBody(wsc::Conn& conn) {
  // A frame is two sections in a row, each with an 8-byte head whose second half holds the
  // section's length. With a first length of 20, the second head starts at 28, the body's length
  // is read at 32 and the body itself starts at 36.
  const std::string d = conn.ReadMessage().data;
  std::size_t at = 8 + BE32(d, 4);
  return json::parse(d.substr(at + 8, BE32(d, at + 4)));
}

class FileEventsTest : public drivefiles::testing::DriveFilesTest {
 protected:
  void SetUp() override {
    DriveFilesTest::SetUp();
    // A fatal failure or a skip in the base leaves just the base's own SetUp, so it has to be
    // checked here. GoogleTest still calls TearDown afterwards, which is why that one copes with a
    // null watcher_.
    if (HasFatalFailure() || IsSkipped()) return;
    watcher_ = fswatcher::NewWatcher(log_.Logger());
    // Tries for about 5 s (500 times 10 ms) while Subscribe throws, and goes on after the first
    // call that succeeds. What the call returns is dropped.
    for (int i = 0; i < 500; ++i) {
      try {
        watcher_->Subscribe();
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    frame::Collaborators c;
    c.api_logger = log_.Logger();
    // Port 0 lets the system pick a free port.
    c.hook_addr = "127.0.0.1:0";
    events_api_ = frame::New(std::move(c));
    link_events_ = std::make_shared<frame::FileSharingEventBroker>();
    // The types go into the fixture's own registry rather than the process's, so the collaborators
    // of one test do not reach the next.
    RegisterFileEvents(types_, {.log = log_.Logger(),
                                .drives = registry_,
                                .watcher = watcher_,
                                .services = services_,
                                .link_changes = LinkChangesOf(link_events_)});
    frame::RouteRegistrars reg;
    reg.groups.push_back(
        [this](frame::API& a, vask::http::router::RouteGroup& root) { RegisterV2EventsFrom(a, root, types_); });
    // Handlers are handed out by prefix; the one for "/api" is kept, and the test server below
    // calls it.
    frame::RegisterV2Handlers(
        *events_api_, [this](std::string_view prefix, srv::Handler h) { if (prefix == "/api") mounted_ = std::move(h); },
        json::object(), reg);
    events_server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      shared::testing::SignIn(r);
      mounted_(w, r);
    });
    bob_ = NewUser("bob");
  }
  void TearDown() override {
    // The server goes first, since its handler calls into the fixture. The base's part comes last,
    // as SetUp began with it.
    events_server_.reset();
    events_api_.reset();
    if (watcher_) watcher_->Close();
    DriveFilesTest::TearDown();
  }

  struct Client {
    std::unique_ptr<wsc::Conn> conn;
    std::string session;
    std::string user;
  };
  Client Open(const model::Uuid& user) {
    wsc::DialOptions o;
    o.headers.emplace_back("X-UserId", user.String());
    Client cl{wsc::Dial("ws://127.0.0.1:" + std::to_string(events_server_->Port()) + "/api/v2/events/ws", o), "",
              user.String()};
    // The deadline is one point in time, set once: the reads of this client share the 10 s, so a
    // missing event fails the test instead of hanging it.
    cl.conn->SetReadDeadline(wsc::Conn::Clock::now() + 10s);
    // The first frame is session_created; the subscription routes need the id it carries.
    cl.session = ReadBody(*cl.conn)["payload"].value("sessionId", "");
    return cl;
  }
  srv::testing::ClientResponse Post(const Client& cl, const std::string& type, const json& condition) {
    srv::Headers h;
    h.Set("X-UserId", cl.user);
    return srv::testing::Do(events_server_->Port(), "POST", "/api/v2/events/sessions/" + cl.session + "/subscriptions",
                            h, json{{"type", type}, {"condition", condition}}.dump());
  }
  std::string Watch(const Client& cl, const std::string& path) {
    // Checks with EXPECT, since GoogleTest's ASSERT macros need a function that returns void.
    // After a failure the test goes on with an empty id.
    auto r = Post(cl, "file.change", {{"driveId", team_}, {"path", path}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).value("subscriptionId", "") : "";
  }
  // The next event's payload, checked to belong to `sub`.
  json NextEvent(Client& cl, const std::string& sub) {
    json body = ReadBody(*cl.conn);
    // The outer payload is the envelope with the subscription's id, the inner one what the source
    // reported.
    EXPECT_EQ(body["payload"]["subscription_id"], sub) << body;
    return body["payload"]["payload"];
  }

  std::shared_ptr<fswatcher::Watcher> watcher_;
  std::unique_ptr<frame::API> events_api_;
  std::shared_ptr<frame::FileSharingEventBroker> link_events_;
  // The event handler keeps a reference to this registry. It is declared before mounted_ and
  // events_server_ and is therefore destroyed after them.
  Registry types_;
  srv::Handler mounted_;
  std::unique_ptr<srv::testing::TestServer> events_server_;
  model::Uuid bob_;
};

TEST_F(FileEventsTest, AWatchedFolderReportsWritesAndRemovalsUntilItIsDeleted) {
  fs::create_directories(data_.string() + "/Docs");
  Client cl = Open(root_);
  std::string sub = Watch(cl, "/Docs");
  // One write gives two events here, a change and then the close. The size is checked on the
  // second, because the first may be built before the bytes are in the file.
  drivefiles::testing::Write(data_.string() + "/Docs/a.txt", "hello");
  json changed = NextEvent(cl, sub);
  EXPECT_EQ(changed["type"], "changed");
  EXPECT_EQ(changed["path"], "/Docs/a.txt");
  EXPECT_EQ(changed["file"]["name"], "a.txt") << changed;
  EXPECT_EQ(changed["file"]["owner"]["firstName"], "Rosa") << changed;
  // Closed after writing: the item carries the written size.
  json closed = NextEvent(cl, sub);
  EXPECT_EQ(closed["file"]["size"], 5) << closed;

  // Moved out of the folder, then a deletion.
  drivefiles::testing::Write(data_.string() + "/Docs/b.txt", "x");
  // Takes both events of writing b.txt, so that the next one read is the removal of a.txt.
  NextEvent(cl, sub);
  NextEvent(cl, sub);
  fs::rename(data_.string() + "/Docs/a.txt", data_.string() + "/a.txt");
  EXPECT_EQ(NextEvent(cl, sub), (json{{"type", "removed"}, {"path", "/Docs/a.txt"}}));
  fs::remove(data_.string() + "/Docs/b.txt");
  EXPECT_EQ(NextEvent(cl, sub), (json{{"type", "removed"}, {"path", "/Docs/b.txt"}}));

  // fs::remove deletes a directory only when it is empty: a.txt was moved out and b.txt deleted
  // above.
  fs::remove(data_.string() + "/Docs");
  // The folder's own deletion, then the end of its watch, which carries the
  // subscription's id one last time.
  EXPECT_EQ(NextEvent(cl, sub), (json{{"type", "removed"}, {"path", "/Docs"}}));
  EXPECT_EQ(NextEvent(cl, sub), (json{{"type", "removed"}, {"path", "/Docs"}}));
  // The end of the kernel's watch ends the subscription: the folder can be
  // watched anew.
  for (int i = 0; i < 500 && watcher_->WatchRefCount(data_.string() + "/Docs") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(watcher_->WatchRefCount(data_.string() + "/Docs"), 0);
  fs::create_directories(data_.string() + "/Docs");
  // NextEvent compares ids, so an event still sent under the old subscription would fail the test.
  std::string again = Watch(cl, "/Docs");
  drivefiles::testing::Write(data_.string() + "/Docs/c.txt", "x");
  EXPECT_EQ(NextEvent(cl, again)["path"], "/Docs/c.txt");
}

// The watched folder and the items of its events lie in the service paths
// handed in.
TEST_F(FileEventsTest, WatchedFoldersLieInTheServicePathsHandedIn) {
  fs::create_directories(data_.string() + "/Docs");
  Client cl = Open(root_);
  std::string sub = Watch(cl, "/Docs");
  EXPECT_GT(watcher_->WatchRefCount(data_.string() + "/Docs"), 0);
  drivefiles::testing::Write(data_.string() + "/Docs/a.txt", "hello");
  json changed = NextEvent(cl, sub);
  EXPECT_EQ(changed["path"], "/Docs/a.txt");
  EXPECT_EQ(changed["file"]["name"], "a.txt") << changed;
}

TEST_F(FileEventsTest, TheDriveRootHasAnEmptyPath) {
  Client cl = Open(root_);
  std::string sub = Watch(cl, "");
  drivefiles::testing::Write(data_.string() + "/top.txt", "x");
  EXPECT_EQ(NextEvent(cl, sub)["path"], "/top.txt");
}

TEST_F(FileEventsTest, AClimbingPathStaysInsideTheDrive) {
  Client cl = Open(root_);
  // Missing inside the drive: refused, whatever exists above it.
  auto missing = Post(cl, "file.change", {{"driveId", team_}, {"path", "../../homes/bob"}});
  EXPECT_EQ(missing.status, 500) << missing.body;
  fs::create_directories(data_.string() + "/homes/bob");
  // The same path is accepted once the folder exists in the drive: the leading ".." steps stop at
  // the drive's root, so "../../homes/bob" means /homes/bob there.
  std::string sub = Watch(cl, "../../homes/bob");
  drivefiles::testing::Write(data_.string() + "/homes/bob/x.txt", "x");
  EXPECT_EQ(NextEvent(cl, sub)["path"], "/homes/bob/x.txt");
}

TEST_F(FileEventsTest, RefusedSubscriptions) {
  fs::create_directories(data_.string() + "/Docs");
  fs::create_directories(dir_ / "outside");
  // A link inside the drive that leads out of it: the "/out" case below must be refused although
  // its target exists.
  fs::create_directory_symlink(dir_ / "outside", data_.string() + "/out");
  Client root = Open(root_);
  Client bob = Open(bob_);
  // Makes the first case a duplicate, as this session now watches /Docs already.
  Watch(root, "/Docs");
  struct Case {
    const Client* client;
    json condition;
    std::string cause;
  };
  // Each refusal is answered with 500, so the cases are told apart by the cause in the log. The
  // first expects the duplicate's own text, the second and third just the general message.
  const Case cases[] = {
      {&root, {{"driveId", team_}, {"path", "/Docs"}}, "subscribe to file change events failed: fsevents: duplicated watch path"},
      {&root, {{"driveId", team_}, {"path", "/nope"}}, "subscribe to file change events failed"},
      {&root, {{"driveId", team_}, {"path", "/out"}}, "subscribe to file change events failed"},
      {&root, {{"driveId", team_}, {"path", 5}}, "unmarshal file change subscription condition failed"},
      {&root, json::array(), "unmarshal file change subscription condition failed"},
      {&bob, {{"driveId", team_}, {"path", "/Docs"}}, "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition.dump());
    // Without this, a line logged by an earlier case could satisfy Contains.
    log_.Clear();
    auto r = Post(*c.client, "file.change", c.condition);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(log_.Contains(c.cause)) << ::testing::PrintToString(log_.Lines());
  }
  // The refused link leaves no watch behind, neither on its target nor on its own path.
  EXPECT_EQ(watcher_->WatchRefCount((dir_ / "outside").string()), 0);
  EXPECT_EQ(watcher_->WatchRefCount(data_.string() + "/out"), 0);
}

TEST_F(FileEventsTest, SubscriptionIdsThatAreNoUUIDs) {
  auto manager = NewFileChangeEventManager({.log = log_.Logger(), .drives = registry_, .watcher = watcher_, .services = services_});
  // The query answers false for a malformed id, while Unsubscribe throws for the same one.
  EXPECT_FALSE(manager->HasSubscription("abc"));
  try {
    manager->Unsubscribe("abc");
    FAIL() << "unsubscribed";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid subscription id");
  }
  manager->Close();
}

TEST_F(FileEventsTest, LinkChangesReachOnlyViewersOfTheDrive) {
  Client root = Open(root_);
  Client bob = Open(bob_);
  auto sub_root = Post(root, "file.shareLink.change", json::object());
  auto sub_bob = Post(bob, "file.shareLink.change", json::object());
  ASSERT_EQ(sub_root.status, 200);
  ASSERT_EQ(sub_bob.status, 200);
  auto& links = *link_events_;
  // Waits up to 5 s until the broker counts both subscribers, as the answers to the POSTs do not
  // prove that they are listening yet.
  for (int i = 0; i < 500 && links.Len() < 2; ++i) std::this_thread::sleep_for(10ms);
  links.Publish({filesharingapi::FileSharingEventAction::kCreated, team_, "Docs/a.txt"});
  const std::string bob_drive = registry_->GetUserDriveID(bob_.String());
  // Being published second, this event shows what Bob was not sent: had the one of the team drive
  // reached him, he would read it first. No timeout is needed to prove its absence.
  links.Publish({filesharingapi::FileSharingEventAction::kDeleted, bob_drive, "mine.txt"});
  EXPECT_EQ(ReadBody(*root.conn)["payload"]["payload"], (json{{"path", "/Docs/a.txt"}}));
  // Bob's first event is the one of his own drive.
  EXPECT_EQ(ReadBody(*bob.conn)["payload"]["payload"], (json{{"path", "/mine.txt"}}));
}

}  // namespace
}  // namespace sundrel::api::events
