// The share-link routes over real sockets: a real PostgreSQL, the real
// share-link, access-token and archive managers, real drive folders, the
// console core stand-in for link tokens, the system event service, and the
// internal server's request logger in front.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <snappy-c.h>

#include "internal/api/events/session.h"
#include "internal/api/filesharingapi/filesharingapi.h"
#include "internal/api/middleware/request_logger.h"
#include "internal/api/shared/client_notifier.h"
#include "internal/api/shared/directory_testing.h"
#include "internal/api/shared/services.h"
#include "internal/archive/manager.h"
#include "internal/archive/test_util.h"
#include "internal/eventcenter/center.h"
#include "internal/filebrowser/archive_store.h"
#include "internal/filebrowser/search/search.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/attempt_guard.h"
#include "internal/filesharing/manager_test_fixture.h"
#include "internal/syseventservice/service.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "pkg/auth/key_files.h"
#include "pkg/osext/run.h"
#include "proto/sysevent/settings_sharedLinks.pb.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::filesharingapi {
namespace {

using nlohmann::json;
using vask::http::server::testing::ClientResponse;
namespace fst = filesharing::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Slows the reads of stored archives down, so that a poll sees one running.
class SlowStore final : public filebrowser::ArchiveStore {
 public:
  // The store takes a share in the real one and hands requests on to it, so archives are still
  // written by the store it wraps.
  explicit SlowStore(std::shared_ptr<filebrowser::ArchiveStore> inner) : inner_(std::move(inner)) {}
  // The delay is read anew at each call, so a test can change it after the fixture is built, and
  // it counts for the archives asked for from then on. At zero the parameters go through
  // untouched.
  archive::ArchivePath CreateArchive(archive::CreateArchiveParam param) override {
    if (const auto d = delay.load(); d.count() > 0) {
      // The wrapper is built around the file system already in the parameters and then takes its
      // place, so the same files are read, only slower. The parameters were taken by value, which
      // keeps the swap from the caller's own copy.
      param.write.fs = std::make_shared<archive::testing::SlowFileSystem>(param.write.fs, d, 2048);
    }
    return inner_->CreateArchive(std::move(param));
  }
  // Atomic because a test sets it on its own thread while a request thread may be reading it in
  // CreateArchive.
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};

 private:
  std::shared_ptr<filebrowser::ArchiveStore> inner_;
};

// Turns each report into one line of the form "verb user path", in order of arrival, so that a
// test can compare the whole history with a single vector. Reports come in on request threads and
// are read on the test's thread, hence the lock on both sides.
class RecordedActivities final : public LinkActivities {
 public:
  void ReportCreateShareLink(const std::string& u, const std::string& p) override { Add("create", u, p); }
  void ReportUpdateShareLink(const std::string& u, const std::string& p) override { Add("update", u, p); }
  void ReportRemoveShareLink(const std::string& u, const std::string& p) override { Add("remove", u, p); }
  // Returns a copy made under the lock, so the caller can compare it while further reports arrive.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  // The one place that writes the list. The three verbs differ only in the word passed in, so the
  // format the tests compare against is set here alone.
  void Add(const char* what, const std::string& u, const std::string& p) {
    std::lock_guard lock(mu_);
    all_.push_back(std::string(what) + " " + u + " " + p);
  }
  std::mutex mu_;
  std::vector<std::string> all_;
};

// Writes a thumbnail beside the file as the media subsystem would.
class FakeThumbnails final : public drivefiles::ThumbnailManager {
 public:
  // The file is complete before the hooks run, so a hook may read it at once. The folder is
  // created first because an ofstream does not create directories and would fail without a word.
  void Get(const vask::ctx::Context&, const zdpath::DriveFilePath& file,
           const std::vector<drivefiles::ThumbnailHook>& hooks) override {
    std::filesystem::create_directories(std::filesystem::path(file.ThumbnailPath()).parent_path());
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before the next line.
    std::ofstream(file.ThumbnailPath()) << "thumbnail bytes";
    for (const auto& h : hooks) h();
  }
  void Delete(const vask::ctx::Context&, const zdpath::DriveFilePath&) override {}
};

// Keeps the streams of a video in a cache folder outside every drive, as the
// media subsystem does.
class FakeStreaming final : public drivefiles::StreamingManager {
 public:
  explicit FakeStreaming(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Writes the base name of the media path into the second line, so a test can tell from the
  // answer which item the route resolved. For a path ending in "Photos/a.txt" the body is
  // "#EXTM3U", "# a.txt" and "media.mp4", each on its own line.
  std::string Manifest(const std::string& media_path) override {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "vod.m3u8") << "#EXTM3U\n# " << std::filesystem::path(media_path).filename().string()
                                     << "\nmedia.mp4\n";
    return (dir_ / "vod.m3u8").string();
  }
  // The bytes are the same for every item. A request for bytes 0 to 6 of "mp4 bytes" therefore
  // gives the seven characters "mp4 byt", which the range checks rely on.
  std::string Media(const std::string&) override {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "media.mp4") << "mp4 bytes";
    return (dir_ / "media.mp4").string();
  }

 private:
  std::filesystem::path dir_;
};

// Keeps the notifications sent to the users' clients.
class RecordedNotifications final : public shared::ClientNotifier {
 public:
  // Called from the server's side while a test may be polling Sent, so the list is only touched
  // under the lock.
  void Notify(const shared::UserNotification& n) override {
    std::lock_guard l(mu_);
    sent_.push_back(n);
  }
  std::vector<shared::UserNotification> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  // Mutable so that the const reader Sent can lock it.
  mutable std::mutex mu_;
  std::vector<shared::UserNotification> sent_;
};

// Fixture for the tests over HTTP. SetUp makes the parts that last for a whole test (keys, event
// service, archives), and Build puts the API, the router and the server on top of them. A test may
// call Build again to change the wiring and keeps its links, since those live in the database.
// Requests go through Do, which As and Guest wrap for signed-in users and for guests.
class RoutesTest : public fst::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here. Going on would use a database handle that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The key pair must exist before Build, which names these two files in the access-token
    // section. Each later Build reads the same pair, so access tokens given out before it still
    // verify.
    ASSERT_TRUE(sundrel::auth::GenerateKeyPairIfMissing((dir_ / "pub.pem").string(), (dir_ / "priv.pem").string()));

    syseventservice::Options so;
    so.flush_interval = 100ms;
    sysevents_ = std::make_shared<syseventservice::Service>(so);
    sysevents_->Init(log_.Logger(), handle(), "127.0.0.1:1", syseventservice::NewUnavailableMailSender());
    // The event service runs its loop on this thread until the thread's stop token fires, which
    // reaches it through the context. Init comes before, as the loop works with what Init hands
    // over. Rows in system_events therefore appear some time after the request that caused them,
    // and the tests poll for them.
    writer_ = std::jthread([this](std::stop_token st) { sysevents_->Start(vask::ctx::Background().WithStopToken(st)); });
    center_ = std::make_shared<eventcenter::EventCenter>(sysevents_);

    shared::Deps sd;
    sd.log = log_.Logger();
    sd.service_paths = &paths_;
    sd.db_service = service_;
    sd.db = handle();
    sd.directory = directory_;
    sd.directory_users = std::make_shared<shared::testing::AdaDirectory>();
    services_ = std::make_shared<shared::Services>(std::move(sd));

    archive::ManagerOptions ao;
    // Gives a fixed answer, so the archive manager does not depend on the file system of the
    // machine that runs the tests.
    ao.file_system_type = [] { return std::string("Btrfs"); };
    ao.service_paths = &paths_;
    // Plain and encrypted archives share one folder below the test's own directory.
    const std::string archive_dir = (dir_ / "archives").string();
    archives_ = archive::Manager::New(
        log_.Logger(),
        vask::config::Section("archive", json{{"dir", archive_dir}, {"encryptedDir", archive_dir}}), nullptr,
        nullptr, ao);
    // The slowing store sits between the download client and the archive manager. The fixture
    // keeps it under its own type because tests set its delay through this pointer.
    store_ = std::make_shared<SlowStore>(filebrowser::NewManagerArchiveStore(archives_));
    download_files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger(), nullptr, store_);
    // The default rate is far above what a test sends, so that only the tests about rates ever
    // meet it. The attempt limit of 5 is what the wrong-password tests count towards.
    Build(json{{"rate", {{"every", "1ms"}, {"bucket", 1000}}}}, 5);
  }

  // Takes things down from the outside in: the server first, so that no request can reach an
  // engine or API that is gone. The event writer is stopped and joined before the base TearDown,
  // because it works on the base fixture's database. GoogleTest also calls this after a SetUp that
  // returned early, so the thread may never have started and joinable is asked first.
  void TearDown() override {
    server_.reset();
    engine_.reset();
    api_.reset();
    access_.reset();
    archives_.reset();
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    ManagerTest::TearDown();
  }

  // The API and its server, with this access-token rate and attempt limit.
  void Build(json access_rate, int max_attempts) {
    // The old server goes before the old engine, since its handler calls the engine through this
    // fixture. What a rebuild loses is the state in memory: the attempt counts and the access
    // manager's rate start anew.
    server_.reset();
    engine_.reset();
    json section = access_rate;
    // The caller's JSON carries only the rate. The keys set from here on are written over it, so a
    // caller cannot change the lifetimes or the key files through this argument.
    section["expiration"] = "1h";
    section["longExpiration"] = "720h";
    section["publicKey"] = (dir_ / "pub.pem").string();
    section["privateKey"] = (dir_ / "priv.pem").string();
    access_ = filesharing::AccessManager::New(vask::config::Section("fileSharing.accessToken", section),
                                              log_.Logger(), manager_);
    attempts_ = std::make_shared<filesharing::AttemptGuard>(max_attempts, 1h);
    base_ = std::make_shared<frame::ApiBase>();
    base_->logger = log_.Logger();
    Deps d;
    d.log = log_.Logger();
    d.base = base_;
    d.raw_db = [h = handle()] { return h; };
    d.services = services_;
    d.links = manager_;
    d.service_paths = &paths_;
    // Ownership moves into the API here, and access_ is null once Build is done. A test cannot use
    // the access manager through that member and gets its tokens over HTTP instead.
    d.access = std::shared_ptr<filesharing::AccessManager>(std::move(access_));
    d.attempts = attempts_;
    d.archives = archives_;
    d.files = download_files_;
    d.searcher = std::make_shared<filebrowser::search::Searcher>(paths_, log_.Logger());
    d.events = center_;
    d.manifest_version = "1.2.3";
    d.activities = activities_;
    d.thumbnails = thumbnails_;
    d.streaming = streaming_;
    d.notifier = notifications_;
    // Read at this moment only. A test that sets trusted_proxies_, thumbnails_ or streaming_ must
    // call Build afterwards, or the running API goes on with the old values.
    d.trusted_proxies = trusted_proxies_;
    api_ = New(std::move(d));
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& root = engine_->Group("/api");
    // The first handler is the owner check of this test server, the second argument a factory
    // whose handlers answer 501 whatever they are asked. A route behind the latter would show up
    // in a test by that status.
    RegisterV1FileSharing(
        root, api_,
        [](vask::http::router::GroupContext& c) {
          // A request with no user and one whose user is not the owner get the same 403. The
          // return after the abort matters: without it the handler would run on into Next.
          auto u = frame::GetLoginUser(c.Context());
          if (!u || !u->is_owner) {
            c.AbortWithStatusJSON(403, frame::ErrorResponse("permission denied", "ErrForbidden", std::nullopt));
            return;
          }
          c.Next();
        },
        [](std::string_view) { return [](vask::http::router::GroupContext& c) { c.AbortWithStatus(501); }; });
    // Plays the part of the sign-in: the user comes from the "X-UserId" header and counts as owner
    // only when "X-Owner" is exactly "1". The id is passed on unchecked, so that a test can send
    // one that is no UUID and see how the routes take it. Without the header the context holds no
    // user at all, as for a guest.
    auto inner = [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
      if (const std::string uid = r.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        u.is_owner = r.headers.Get("X-Owner") == "1";
        // WithValue gives back a new context, which must be put into the request before the engine
        // runs, as the handlers look the user up there.
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      engine_->ServeHTTP(w, r);
    };
    // The logger is the outermost layer and so sees each request as it came in, link token
    // included. Both of its loggers write to the fixture's log, which is the one the tests search
    // for secrets.
    auto logged = middleware::RequestLoggerMiddleware(log_.Logger(), log_.Logger())(inner);
    server_ = std::make_unique<vask::http::server::testing::TestServer>(logged);
  }

  // The base of all requests here. The JSON content type is set only when there is a body, so a
  // GET goes out without one, and it replaces a content type the caller passed.
  ClientResponse Do(std::string_view method, const std::string& target, vask::http::server::Headers h = {},
                    const std::string& body = {}) {
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  // Being the owner is a matter of this call, not of the user: alice_ without the last argument is
  // an ordinary user to the owner check, and any other user could be made owner by it.
  ClientResponse As(const model::User& u, std::string_view method, const std::string& target,
                    const std::string& body = {}, bool owner = false) {
    vask::http::server::Headers h;
    h.Set("X-UserId", u.basic.id.String());
    if (owner) h.Set("X-Owner", "1");
    return Do(method, target, h, body);
  }
  // Link routes answer 403 until this has run, so nearly all tests begin with it. The assertion
  // ends only this helper when it fails; the test itself goes on and then fails at its first link.
  void Enable() { ASSERT_EQ(As(alice_, "POST", "/api/v1/file-sharing/enable", "", true).status, 204); }

  // A link made over HTTP by its owner; its id and token.
  std::pair<std::string, std::string> MakeLink(const model::User& u, json body) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The body is
    // added to the message, so a refusal shows its reason in the test's output.
    auto r = As(u, "POST", "/api/v1/file-sharing/links", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    return {j["data"]["id"].get<std::string>(), j["data"]["token"].get<std::string>()};
  }
  // The address goes last in "X-Forwarded-For", after a fixed first entry. Two guests made this
  // way differ only in the last entry, so a count that went by the first would put them together.
  // Without an address the header is not sent.
  ClientResponse Auth(const std::string& token, json body, const std::string& address = "") {
    vask::http::server::Headers h;
    h.Set("Origin", "http://guest.example");
    if (!address.empty()) h.Set("X-Forwarded-For", "10.0.0.9, " + address);
    return Do("POST", "/api/v1/file-sharing/public/auth?token=" + token, h, body.dump());
  }
  // An empty password asks for "public" authentication, any other for "password". On a refusal the
  // result is an empty string besides the recorded failure, which is why callers check it before
  // they go on with it.
  std::string AccessToken(const std::string& token, const std::string& password = "") {
    auto r = Auth(token, {{"authType", password.empty() ? "public" : "password"}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    return json::parse(r.body)["data"]["accessToken"].get<std::string>();
  }
  // Sends no user header, so the routes see a guest. An empty token or access token is left out
  // altogether rather than sent empty, which is how the tests ask without one.
  ClientResponse Guest(std::string_view method, const std::string& route, const std::string& token,
                       const std::string& jwt, const std::string& body = {}, vask::http::server::Headers h = {}) {
    if (!jwt.empty()) h.Set("JWT", jwt);
    h.Set("Origin", "http://guest.example");
    // A route may bring its own query, and the link token is then added to it: "resources" becomes
    // "resources?token=T" and "files/Photos?algo=zip" becomes "files/Photos?algo=zip&token=T".
    const std::string sep = route.find('?') == std::string::npos ? "?" : "&";
    return Do(method, "/api/v1/file-sharing/public/" + route + (token.empty() ? "" : sep + "token=" + token), h,
              body);
  }
  // Throws when the body is not JSON, so it suits JSON answers only. Downloads, archives and
  // manifests are compared through the raw body.
  static json Body(const ClientResponse& r) { return json::parse(r.body); }

  std::shared_ptr<syseventservice::Service> sysevents_;
  // Declared after the service it runs, so it is destroyed, and thereby stopped and joined, before
  // the fixture's pointer to that service goes.
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<archive::Manager> archives_;
  // Handed to each API that Build makes, so the record goes on across rebuilds within one test.
  std::shared_ptr<RecordedActivities> activities_ = std::make_shared<RecordedActivities>();
  // Null unless a test sets it. The thumbnail requests then answer 503, which two tests check
  // before or without setting it; the same holds for streaming_ and the stream routes.
  std::shared_ptr<drivefiles::ThumbnailManager> thumbnails_;
  std::shared_ptr<drivefiles::StreamingManager> streaming_;
  std::shared_ptr<RecordedNotifications> notifications_ = std::make_shared<RecordedNotifications>();
  // The concrete type and not the interface, as the delay is no part of ArchiveStore.
  std::shared_ptr<SlowStore> store_;
  std::shared_ptr<filebrowser::Client> download_files_;
  // Holds the manager only while Build is running; see the move there.
  std::unique_ptr<filesharing::AccessManager> access_;
  std::shared_ptr<filesharing::AttemptGuard> attempts_;
  std::vector<std::string> trusted_proxies_;  // of the next Build
  std::shared_ptr<frame::ApiBase> base_;
  std::shared_ptr<FileSharingAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // The last member, so that it is the first to be destroyed even when TearDown did not get to it.
  // Its handler uses engine_ through the fixture.
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

// A settings row that is missing, or has no value for the switch, reads as
// "off"; a switch with no row to store it in fails instead of answering 204.
TEST_F(RoutesTest, AMissingSwitchReadsAsOffAndIsNeverStoredInSilence) {
  // The whole error object is compared, so a change of code or of text shows up alike.
  const json off = {{"err", {{"msg", "file sharing not enabled"}, {"code", "ErrFileSharingNotEnabled"}}}};
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    int enable_status;  // 204: stored
  };
  // The order counts. The first case empties the table and puts a default row back at its end, and
  // the second needs that row, as its UPDATE would otherwise touch nothing and the case would be
  // the first one again.
  const std::vector<Case> cases = {
      {"no row", {"DELETE FROM settings"}, 500},
      {"no value",
       {"ALTER TABLE settings ALTER COLUMN file_sharing_enabled DROP NOT NULL",
        "UPDATE settings SET file_sharing_enabled = NULL"},
       204},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& sql : tc.setup) db().Exec(sql);
    auto info = Do("GET", "/api/v1/file-sharing/info");
    EXPECT_EQ(info.status, 200) << info.body;
    // The extra parentheses are needed because the preprocessor does not see braces as a group:
    // the commas inside the JSON value would be taken for further macro arguments.
    EXPECT_EQ(Body(info), (json{{"enabled", false}}));
    auto guarded = As(alice_, "GET", "/api/v1/file-sharing/links");
    EXPECT_EQ(guarded.status, 403) << guarded.body;
    EXPECT_EQ(Body(guarded), off);

    auto on = As(alice_, "POST", "/api/v1/file-sharing/enable", "", true);
    ASSERT_EQ(on.status, tc.enable_status) << on.body;
    // With a row present the switch is stored, and reading it back as true shows that the NULL was
    // overwritten. The rest of the loop body is about the failure only.
    if (tc.enable_status == 204) {
      EXPECT_EQ(Body(Do("GET", "/api/v1/file-sharing/info")), (json{{"enabled", true}}));
      continue;
    }
    EXPECT_EQ(Body(on)["err"]["msg"], "file sharing setting not stored: no settings row") << on.body;
    EXPECT_EQ(Body(Do("GET", "/api/v1/file-sharing/info")), (json{{"enabled", false}}));
    // Switching off must fail as well, although "off" is already what is read: with no row there
    // is nothing to store it in.
    EXPECT_EQ(As(alice_, "DELETE", "/api/v1/file-sharing/disable", "", true).status, 500);
    // The refused calls did not make a row on their own.
    EXPECT_EQ(Count("SELECT count(*) FROM settings"), 0);
    db().Exec("INSERT INTO settings DEFAULT VALUES");
  }
}

// Follows the switch through its life: off, refused to a user who is not the owner, on, off again
// with its links gone, and on once more. The event stream and the stored system events are checked
// against the same sequence.
TEST_F(RoutesTest, TheSwitchGuardsEveryLinkRouteAndReportsItsChanges) {
  auto info = Do("GET", "/api/v1/file-sharing/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(Body(info), (json{{"enabled", false}}));
  const json off = {{"err", {{"msg", "file sharing not enabled"}, {"code", "ErrFileSharingNotEnabled"}}}};
  // The token "x" names no link, and still the answer is the switch's own 403 and not a complaint
  // about the token. The switch is thus asked before a link is looked up.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/file-sharing/links"},
           {"POST", "/api/v1/file-sharing/links"},
           {"GET", "/api/v1/file-sharing/public/drive-info"},
           {"GET", "/api/v1/file-sharing/public/link-info?token=x"},
           {"POST", "/api/v1/file-sharing/public/auth?token=x"},
           {"GET", "/api/v1/file-sharing/public/search?token=x"}}) {
    SCOPED_TRACE(path);
    auto r = As(alice_, method, path);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r), off);
  }

  // Subscribed before the first change, so that no event can be lost between the request and the
  // read. The refused call that follows must leave nothing in the stream; if it did, it would be
  // read first below.
  auto sub = api_->SubscribeFeatureEvents(vask::ctx::Background(), nullptr);
  auto refused = As(bob_, "POST", "/api/v1/file-sharing/enable");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Body(Do("GET", "/api/v1/file-sharing/info")), (json{{"enabled", false}}));

  auto on = As(alice_, "POST", "/api/v1/file-sharing/enable", "", true);
  EXPECT_EQ(on.status, 204);
  EXPECT_TRUE(on.body.empty());
  EXPECT_EQ(Body(Do("GET", "/api/v1/file-sharing/info")), (json{{"enabled", true}}));
  TeamFile("doc.txt");
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/doc.txt"}});
  ASSERT_EQ(Count("SELECT count(*) FROM file_sharings"), 1);

  EXPECT_EQ(As(bob_, "DELETE", "/api/v1/file-sharing/disable").status, 403);
  EXPECT_EQ(As(alice_, "DELETE", "/api/v1/file-sharing/disable", "", true).status, 204);
  // Switching off deletes the links and does not just hide them, so switching on again cannot
  // bring them back; the last line of the test checks that.
  EXPECT_EQ(Count("SELECT count(*) FROM file_sharings"), 0);
  // The revocation of the token is waited for, as it need not be done when the answer arrives.
  EXPECT_TRUE(fst::Eventually([&] { return Revoked(token); }, 15s));
  // One deadline for both reads together, so a lost event fails the test after ten seconds at most
  // instead of hanging it.
  auto ctx = vask::ctx::Background().WithTimeout(10s);
  EXPECT_EQ(sub->NextEvent(ctx).ToJSON(), (json{{"enabled", true}}));
  EXPECT_EQ(sub->NextEvent(ctx).ToJSON(), (json{{"enabled", false}}));
  sub->Close();

  // Asks the database again on each call, which is what lets Eventually poll with it. Ordering by
  // id keeps the rows in the order they were written.
  auto stored = [&] { return db().Query("SELECT event_name FROM system_events ORDER BY id"); };
  // Waits for exactly two rows, so an event for the refused call or for the link made in between
  // would fail here. This has to come before the switch is turned on again, which adds a row.
  ASSERT_TRUE(fst::Eventually([&] { return stored().Size() == 2; }, 15s));
  EXPECT_EQ(stored()[0].Get<std::string>(0), "SharedLinksPermissionEnabledV1");
  EXPECT_EQ(stored()[1].Get<std::string>(0), "SharedLinksPermissionDisabledV1");
  // Both carry the acting user's name, which only the directory holds.
  for (int i : {0, 1}) {
    const auto bytes =
        db().Query("SELECT data FROM system_events ORDER BY id")[i].Get<vask::database::Bytes>(0);
    sysevent::SharedLinksPermissionEnabledV1::Data data;  // the two share their layout
    ASSERT_TRUE(data.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // The directory of the fixture names a user "First " and the first four characters of the id.
    // The request carries only the id, so this text proves that the name was looked up.
    EXPECT_EQ(data.user(), "First " + alice_.basic.id.String().substr(0, 4)) << i;
  }
  Enable();
  EXPECT_EQ(Body(As(alice_, "GET", "/api/v1/file-sharing/links"))["data"], json::array());
}

// Walks one link through create, read, update and delete with three users, and then compares the
// two records of it: the activity report and the broker's events. Both must hold the successful
// changes only, although several requests are refused on the way.
TEST_F(RoutesTest, OwnersManageLinksAndTheBrokerHearsEveryChange) {
  Enable();
  TeamFile("Photos/a.jpg");
  // Subscribed before the refused requests, so an event sent for one of them would come out ahead
  // of kCreated at the end and fail the test.
  auto sub = api_->LinkEvents()->Subscribe(8);
  struct Bad {
    json body;
    int status;
    std::string msg;
  };
  const Bad bad[] = {
      {{{"type", "public"}, {"path", "/shared/Team"}}, 400, "can not share root folder"},
      // A backslash separates nothing in a drive path: such a path is refused.
      {{{"type", "public"}, {"path", "/shared/Team\\Photos"}}, 400, "invalid path"},
      {{{"type", "public"}, {"path", "\\shared\\Team\\Photos"}}, 400, "invalid path"},
      {{{"type", "public"}, {"path", "/shared/Team/Photos\\..\\..\\x"}}, 400, "invalid path"},
      {{{"type", "public"}, {"path", "/shared/Team/Photos"}, {"expiresAt", "2001-01-01T00:00:00Z"}}, 400,
       "invalid expire date"},
  };
  for (const auto& b : bad) {
    auto r = As(alice_, "POST", "/api/v1/file-sharing/links", b.body.dump());
    EXPECT_EQ(r.status, b.status) << r.body;
    EXPECT_EQ(Body(r)["err"]["msg"], b.msg);
  }
  // The negative limit is refused while the body is being read and not by the link rules. The text
  // after the prefix is the decoder's, so only the beginning is compared.
  auto neg = As(alice_, "POST", "/api/v1/file-sharing/links",
                json{{"type", "public"}, {"path", "/shared/Team/Photos"}, {"accessLimit", -1}}.dump());
  EXPECT_EQ(neg.status, 400);
  EXPECT_TRUE(Body(neg)["err"]["msg"].get<std::string>().starts_with("invalid request body: ")) << neg.body;

  auto [id, token] =
      MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/Photos"}, {"password", "pw-one"}});
  // One item carries one link, whoever asks: bob_ is refused because of the link alice_ made.
  // Tests that need two links therefore use two items, or delete the first link before they make
  // the second.
  auto dup = As(bob_, "POST", "/api/v1/file-sharing/links",
                json{{"type", "public"}, {"path", "/shared/Team/Photos"}}.dump());
  EXPECT_EQ(dup.status, 403);
  EXPECT_EQ(Body(dup)["err"]["msg"], "duplicated file sharing link");

  // Someone with no links gets an empty array and not null, so a client can loop over the answer
  // without a check.
  auto mine = As(carol_, "GET", "/api/v1/file-sharing/links/me");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Body(mine)["data"], json::array());
  // The lookup by item finds links made by others too: bob_ gets the one from alice_.
  auto by_path = As(bob_, "GET", "/api/v1/file-sharing/resource-links/shared/Team/Photos");
  ASSERT_EQ(by_path.status, 200) << by_path.body;
  ASSERT_EQ(Body(by_path)["data"].size(), 1u);
  EXPECT_EQ(Body(by_path)["data"][0]["id"], id);
  auto all = As(alice_, "GET", "/api/v1/file-sharing/links");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(Body(all)["data"].size(), 1u);
  EXPECT_EQ(Body(all)["data"][0]["resource"]["path"], "Photos");
  auto got = As(alice_, "GET", "/api/v1/file-sharing/links/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Body(got)["data"]["hasPassword"], true);
  EXPECT_EQ(Body(got)["data"]["resource"]["path"], "Photos");
  // An id that cannot be parsed is a 400, while a well-formed id with no link behind it is a 404,
  // as the read after the deletion shows.
  EXPECT_EQ(As(alice_, "GET", "/api/v1/file-sharing/links/nope").status, 400);
  // Moves the shared folder away on disk. The link must still be readable, with a null resource
  // instead of an error, and the folder is moved back because the update that follows works on the
  // same item.
  fs::rename(srv_ / kDrive / ".data" / "Photos", srv_ / kDrive / ".data" / "Moved");
  auto gone = As(alice_, "GET", "/api/v1/file-sharing/links/" + id);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Body(gone)["data"]["resource"], nullptr);
  fs::rename(srv_ / kDrive / ".data" / "Moved", srv_ / kDrive / ".data" / "Photos");

  // A user other than the maker may change the link here, and "createdBy" names bob_ afterwards.
  // The field follows the last change.
  auto upd = As(bob_, "PATCH", "/api/v1/file-sharing/links/" + id, json{{"accessLimit", 3}}.dump());
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(Body(upd)["data"]["accessLimit"], 3);
  EXPECT_EQ(Body(upd)["data"]["createdBy"]["id"], bob_.basic.id.String());
  EXPECT_EQ(As(alice_, "PATCH", "/api/v1/file-sharing/links/x", "{}").status, 400);

  auto del = As(alice_, "DELETE", "/api/v1/file-sharing/links/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Body(del), (json{{"type", "single"}, {"data", "OK"}}));
  EXPECT_EQ(As(alice_, "GET", "/api/v1/file-sharing/links/" + id).status, 404);

  // The activity report names the item by its full path on disk, whereas the broker's events carry
  // the drive's id and the path within the drive.
  const std::string item = (srv_ / kDrive / ".data" / "Photos").string();
  EXPECT_EQ(activities_->All(),
            (std::vector<std::string>{"create " + alice_.basic.id.String() + " " + item,
                                      "update " + bob_.basic.id.String() + " " + item,
                                      "remove " + alice_.basic.id.String() + " " + item}));
  auto ctx = vask::ctx::Background().WithTimeout(10s);
  // The events must come in the order of the requests. The context's ten seconds cover all three
  // reads.
  for (auto want : {FileSharingEventAction::kCreated, FileSharingEventAction::kUpdated,
                    FileSharingEventAction::kDeleted}) {
    auto e = sub->Recv(ctx);
    EXPECT_EQ(e.action, want);
    EXPECT_EQ(e.drive_id, drive_id_.String());
    EXPECT_EQ(e.path, "Photos");
  }
  ExpectNotLogged({token, "pw-one"});
}

// The answers' exact bytes: status, Content-Type and the JSON library's
// compact text, texts as they stand.
TEST_F(RoutesTest, AnswerBytes) {
  struct Case {
    std::string label;
    std::function<ClientResponse()> send;
    int status;
    std::string body;
  };
  // Compares the body as text and not as parsed JSON, so key order and spacing count as well. The
  // JSON library sorts the keys of an object, which is why "code" stands before "msg" in the
  // expected texts.
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.label);
    const ClientResponse r = c.send();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  };
  check({"the switch while off", [&] { return Do("GET", "/api/v1/file-sharing/info"); }, 200, R"({"enabled":false})"});
  check({"a link route while off", [&] { return As(alice_, "GET", "/api/v1/file-sharing/links"); }, 403,
         R"({"err":{"code":"ErrFileSharingNotEnabled","msg":"file sharing not enabled"}})"});
  Enable();
  TeamFile("A&B/a.txt");
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/A&B"}});
  // Taken while the link exists; the guest cases below send it, and one of them leaves out the
  // link token to show that the access token alone is not enough.
  const std::string jwt = AccessToken(token);
  // A fresh random id is well formed but names no link, which leads to the 404 and not to the 400
  // of an id that cannot be parsed.
  const std::string unknown = model::Uuid::NewRandom().String();
  // The requests are stored as functions and sent only when check runs them, one after the other.
  // The removal of the link stands last because the guest cases before it still need the link. The
  // expected texts also pin down that errors come in two shapes, a short one with only "err" and
  // one with "data", "err" and "type".
  const Case cases[] = {
      {"the switch while on", [&] { return Do("GET", "/api/v1/file-sharing/info"); }, 200, R"({"enabled":true})"},
      {"a root folder",
       [&] { return As(alice_, "POST", "/api/v1/file-sharing/links", R"({"type":"public","path":"/shared/Team"})"); },
       400, R"({"err":{"code":"ErrBadRequest","msg":"can not share root folder"}})"},
      {"a path with a backslash",
       [&] { return As(alice_, "POST", "/api/v1/file-sharing/links", R"({"type":"public","path":"/shared/T&m\\<x>"})"); },
       400, R"({"data":null,"err":{"data":[],"metadata":null,"msg":"invalid path"},"type":"single"})"},
      {"an unknown link", [&] { return As(alice_, "GET", "/api/v1/file-sharing/links/" + unknown); }, 404,
       R"({"err":{"code":"ErrNotFound","msg":"file sharing link not found"}})"},
      {"a guest without a token", [&] { return Guest("GET", "resources", "", jwt); }, 403,
       R"({"data":null,"err":{"data":[],"metadata":null,"msg":"invalid request"},"type":"single"})"},
      {"a thumbnail without its manager", [&] { return Guest("GET", "files/A&B/a.txt?thumbnail=true", token, jwt); },
       503, R"({"err":{"code":"ErrServiceUnavailable","msg":"thumbnails are not available"}})"},
      {"a removed link", [&] { return As(alice_, "DELETE", "/api/v1/file-sharing/links/" + id); }, 200,
       R"({"data":"OK","type":"single"})"},
  };
  for (const auto& c : cases) check(c);
}

// The guest page: link info, password, listing, ranged download, a folder
// as a streamed zip, a stored archive, search; then the refusals.
TEST_F(RoutesTest, AGuestBrowsesAPasswordLinkAndIsKeptInsideIt) {
  Enable();
  TeamFile("Photos/a.txt");
  TeamFile("Photos/sub/b.txt");
  // The name begins with "Photos" but lies beside that folder. A check that compared text only,
  // without regard to the separator, would take it for part of the shared folder.
  TeamFile("Photosx/y");
  TeamFile("Other/x");
  // A relative target is resolved from the folder that holds the link, so this leads from Photos
  // to the folder Other in the same drive, outside what is shared.
  std::filesystem::create_symlink("../Other", srv_ / kDrive / ".data" / "Photos" / "escape");
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/Photos"}, {"password", "pw-one"}});

  // The one guest route called here without a link token: it tells the version and nothing about a
  // link.
  auto drive = Guest("GET", "drive-info", "", "");
  EXPECT_EQ(Body(drive)["data"], (json{{"version", "1.2.3"}}));
  auto info = Guest("GET", "link-info", token, "");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(Body(info)["data"]["authType"], "password");

  // A failed challenge counts towards the limit of five, so only one is made here; five would
  // remove the link that the rest of the test needs.
  auto wrong = Auth(token, {{"authType", "password"}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(Body(wrong)["err"]["msg"], "password challenge failed");
  const std::string jwt = AccessToken(token, "pw-one");
  ASSERT_FALSE(jwt.empty());

  // Without a path the listing is that of the shared item itself, and paths in the answer begin
  // with the shared folder's name and not with the drive's root.
  auto list = Guest("GET", "resources", token, jwt);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Body(list)["data"]["path"], "Photos");
  auto sub = Guest("GET", "resources/Photos/sub", token, jwt);
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(Body(sub)["data"]["items"][0]["path"], "Photos/sub/b.txt");

  // Both ends of a byte range are included, so 0 to 6 is seven bytes: "content" out of "content of
  // Photos/a.txt".
  vask::http::server::Headers range;
  range.Set("Range", "bytes=0-6");
  auto part = Guest("GET", "files/Photos/a.txt", token, jwt, "", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "content");
  auto zip = Guest("GET", "files/Photos/sub?algo=zip", token, jwt);
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.body.substr(0, 2), "PK");

  auto made = Guest("POST", "archives", token, jwt, json{{"Algo", "zip"}, {"Files", {"Photos/sub"}}}.dump());
  ASSERT_EQ(made.status, 202) << made.body;
  EXPECT_EQ(made.body, "null");
  const std::string location = made.headers.Get("Location");
  const std::string prefix = "/api/v1/file-sharing/public/archives/";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  const std::string archive_path = location.substr(prefix.size());
  // The archive is made after the 202 was sent, so its status is polled until it turns to 200.
  // Only then is the download asked for.
  ASSERT_TRUE(fst::Eventually(
      [&] { return Guest("GET", "archive-task-status/" + archive_path, token, jwt).status == 200; }, 20s));
  EXPECT_EQ(Body(Guest("GET", "archive-task-status/" + archive_path, token, jwt))["data"]["ready"], true);
  auto stored = Guest("GET", "archives/" + archive_path, token, jwt);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body.substr(0, 2), "PK");

  // The query matches by name, and both the folder "sub" and the file "b.txt" contain a "b". With
  // an empty type neither folders nor files are left out, while "a.txt" does not match.
  auto found = Guest("GET", "search?query=b&type=", token, jwt);
  ASSERT_EQ(found.status, 200) << found.body;
  std::set<std::string> hits;
  // Kept in a variable on purpose: looping straight over an element of the temporary that Body
  // returns would leave the loop with a reference into a destroyed object.
  const json data = Body(found)["data"];
  for (const auto& item : data) hits.insert(item["path"].get<std::string>());
  EXPECT_EQ(hits, (std::set<std::string>{"Photos/sub", "Photos/sub/b.txt"})) << found.body;

  // Refusals.
  EXPECT_EQ(Body(Guest("GET", "resources", "", jwt)),
            (json{{"type", "single"}, {"data", nullptr},
                  {"err", {{"msg", "invalid request"}, {"data", json::array()}, {"metadata", nullptr}}}}));
  auto nojwt = Guest("GET", "resources", token, "");
  EXPECT_EQ(nojwt.status, 403);
  EXPECT_EQ(Body(nojwt)["err"]["msg"], "invalid access token");
  // One character more spoils the access token's signature, and the answer is the same as with no
  // access token at all.
  EXPECT_EQ(Body(Guest("GET", "resources", token, jwt + "x"))["err"]["msg"], "invalid access token");
  // Paths beside the shared folder, one whose name merely begins like it, and ".." written in
  // percent form, which has to be caught after decoding. All get the same bare "Forbidden", so the
  // answer does not tell whether the target exists.
  for (const char* hostile : {"resources/Other/x", "resources/Photosx/y", "resources/%2E%2E/x",
                              "files/Other/x", "files/Photosx/y", "files/%2E%2E/Other/x"}) {
    SCOPED_TRACE(hostile);
    auto r = Guest("GET", hostile, token, jwt);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Body(r)["err"]["msg"], "Forbidden");
  }
  auto escaped = Guest("GET", "files/Photos/escape/x", token, jwt);
  EXPECT_EQ(escaped.status, 403) << escaped.body;
  auto listed = Guest("GET", "resources/Photos/escape", token, jwt);
  EXPECT_NE(listed.status, 200) << listed.body;
  EXPECT_EQ(Auth(token, {{"authType", "magic"}}).status, 400);
  // The value decodes to a lone opening quote followed by text, which cannot be read as a list of
  // files. It must be a 400 and not a download of the whole folder.
  auto badfiles = Guest("GET", "files/Photos/sub?files=%22unterminated", token, jwt);
  EXPECT_EQ(badfiles.status, 400);
  EXPECT_EQ(Body(badfiles)["err"]["msg"], "invalid request body");
  // The file name at the end is checked before the streaming manager is needed: an unknown name is
  // a 400 even with no manager, and the known "vod.m3u8" then gets the 503.
  auto stream = Guest("GET", "streaming/Photos/a.txt/playlist.m3u", token, jwt);
  EXPECT_EQ(stream.status, 400);
  EXPECT_EQ(Body(stream)["err"]["msg"], "invalid path");
  EXPECT_EQ(Guest("GET", "streaming/Photos/a.txt/vod.m3u8", token, jwt).status, 503);
  auto nothumb = Guest("GET", "files/Photos/a.txt?thumbnail=true", token, jwt);
  EXPECT_EQ(nothumb.status, 503);
  EXPECT_EQ(Body(nothumb)["err"]["code"], "ErrServiceUnavailable");
  thumbnails_ = std::make_shared<FakeThumbnails>();
  // The manager only takes effect through a rebuild. The link is in the database and the keys are
  // on disk, so the link token and the access token from before go on working.
  Build(json{{"rate", {{"every", "1ms"}, {"bucket", 1000}}}}, 5);
  // "True" with a capital counts as true. "yes" does not, and such a request is answered with the
  // file itself instead of an error.
  auto thumb = Guest("GET", "files/Photos/a.txt?thumbnail=True", token, jwt);
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.body, "thumbnail bytes");
  EXPECT_EQ(Guest("GET", "files/Photos/a.txt?thumbnail=yes", token, jwt).body, "content of Photos/a.txt");

  // The streams come from the media cache, which lies outside the drive.
  streaming_ = std::make_shared<FakeStreaming>(dir_ / "streaming-cache");
  Build(json{{"rate", {{"every", "1ms"}, {"bucket", 1000}}}}, 5);
  auto manifest = Guest("GET", "streaming/Photos/a.txt/vod.m3u8", token, jwt);
  EXPECT_EQ(manifest.status, 200) << manifest.body;
  EXPECT_EQ(manifest.body, "#EXTM3U\n# a.txt\nmedia.mp4\n");
  // The range is honoured for the cached stream too: the first seven bytes of "mp4 bytes" are "mp4
  // byt".
  auto media = Guest("GET", "streaming/Photos/a.txt/media.mp4", token, jwt, "", range);
  EXPECT_EQ(media.status, 206) << media.body;
  EXPECT_EQ(media.body, "mp4 byt");
  EXPECT_EQ(Guest("GET", "streaming/Other/x/vod.m3u8", token, jwt).status, 403);

  // The owner changes the password: the old access token is done.
  ASSERT_EQ(As(alice_, "PATCH", "/api/v1/file-sharing/links/" + id, json{{"password", "pw-two"}}.dump()).status, 200);
  // The access token has not run out, but it was given for the old password. Each kind of route
  // must refuse it, also the archive that was made with it.
  for (const std::string& route : std::vector<std::string>{"resources", "files/Photos/a.txt", "archives/" + archive_path}) {
    SCOPED_TRACE(route);
    auto r = Guest("GET", route, token, jwt);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r)["err"]["msg"], "invalid access token");
  }

  // No log holds a secret; request lines show the token redacted.
  ExpectNotLogged({token, jwt, "pw-one", "pw-two"});
  // The absence of the secrets alone would also hold for an empty log. At least one line with the
  // redacted form shows that the requests were in fact logged.
  bool redacted = false;
  for (const auto& line : log_.Lines()) redacted = redacted || line.find("token=REDACTED") != std::string::npos;
  EXPECT_TRUE(redacted);
}

// Signed-in users see who owns each item of a link's listing and search
// (the test files belong to "root", Ada Lovelace in the directory).
TEST_F(RoutesTest, ASignedInRecipientSeesTheOwnersOfALinksContent) {
  Enable();
  TeamFile("Photos/a.txt");
  TeamFile("Photos/sub/b.txt");
  // A new user who gets at the folder through "sharedWith" in the link below.
  const model::User dave = AddUser("dave");
  auto [id, token] = MakeLink(
      bob_, {{"type", "users-only"}, {"path", "/shared/Team/Photos"}, {"sharedWith", {dave.basic.id.String()}}});
  const std::string link = "/api/v1/file-sharing/links/" + id;

  auto list = As(dave, "GET", link + "/resources/Photos");
  ASSERT_EQ(list.status, 200) << list.body;
  const json listed = Body(list)["data"];
  EXPECT_EQ(listed["owner"]["fullName"], "Ada Lovelace") << list.body;
  ASSERT_FALSE(listed["items"].empty()) << list.body;
  // The answer was copied into a variable before, so the loop does not run over a destroyed
  // temporary. The check before it makes sure that the loop has items to look at.
  for (const auto& item : listed["items"]) {
    EXPECT_EQ(item["owner"]["fullName"], "Ada Lovelace") << item.dump();
  }

  // For signed-in users the search names its starting folder in "location", written with a leading
  // slash and beginning at the shared folder's name.
  auto found = As(dave, "GET", link + "/search?location=/Photos&query=b&type=");
  ASSERT_EQ(found.status, 200) << found.body;
  std::set<std::string> paths;
  const json hits = Body(found)["data"];
  for (const auto& hit : hits) {
    paths.insert(hit["path"].get<std::string>());
    EXPECT_EQ(hit["owner"]["fullName"], "Ada Lovelace") << hit.dump();
  }
  EXPECT_TRUE(paths.count("Photos/sub/b.txt")) << found.body;
}

// A signed-in recipient of a users-only link lists, downloads, archives,
// streams and searches through it and stays inside it; an archive made
// through the link is the recipient's own through that link.
TEST_F(RoutesTest, ASignedInRecipientUsesALinksContentAndOwnsItsArchives) {
  Enable();
  TeamFile("Photos/a.txt");
  TeamFile("Photos/sub/b.txt");
  TeamFile("Photosx/y");
  TeamFile("Other/x");
  std::filesystem::create_symlink("../Other", srv_ / kDrive / ".data" / "Photos" / "escape");
  const model::User dave = AddUser("dave");  // no role on the drive
  const model::User eve = AddUser("eve");
  auto [id, token] = MakeLink(
      bob_, {{"type", "users-only"}, {"path", "/shared/Team/Photos"}, {"sharedWith", {dave.basic.id.String()}}});
  // A second link for the same recipient. It is used only near the end, to show that an archive
  // belongs to a user and a link together and not to the user alone.
  auto [other_id, other_token] = MakeLink(
      bob_, {{"type", "users-only"}, {"path", "/shared/Team/Other"}, {"sharedWith", {dave.basic.id.String()}}});
  const std::string link = "/api/v1/file-sharing/links/" + id;
  // Like As but with further headers, which the ranged download needs. The headers are taken by
  // value, so the caller's object can be used again.
  auto as = [&](const model::User& u, std::string_view method, const std::string& target,
                vask::http::server::Headers h = {}, const std::string& body = {}) {
    h.Set("X-UserId", u.basic.id.String());
    return Do(method, target, h, body);
  };

  auto seen = As(dave, "GET", link);
  ASSERT_EQ(seen.status, 200) << seen.body;
  // A recipient outside the drive is not told where the item lies.
  EXPECT_EQ(Body(seen)["data"]["path"], "") << seen.body;
  // An empty path and the shared folder's own name lead to the same listing.
  for (const char* root : {"/resources/", "/resources/Photos"}) {
    SCOPED_TRACE(root);
    auto list = As(dave, "GET", link + root);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(Body(list)["data"]["path"], "Photos");
  }
  auto sub = As(dave, "GET", link + "/resources/Photos/sub");
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(Body(sub)["data"]["items"][0]["path"], "Photos/sub/b.txt");
  vask::http::server::Headers range;
  range.Set("Range", "bytes=0-6");
  auto part = as(dave, "GET", link + "/files/Photos/a.txt", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "content");
  auto zip = As(dave, "GET", link + "/files/Photos/sub?algo=zip");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
  // Starting in "Photos/sub" leaves that folder itself out of the result, although its name
  // matches the query as well; only what lies below the start is found.
  auto found = As(dave, "GET", link + "/search?location=/Photos/sub&query=b&type=");
  ASSERT_EQ(found.status, 200) << found.body;
  std::set<std::string> hits;
  const json found_items = Body(found)["data"];
  for (const auto& item : found_items) hits.insert(item["path"].get<std::string>());
  EXPECT_EQ(hits, (std::set<std::string>{"Photos/sub/b.txt"})) << found.body;

  // Refusals: a user the link is not shared with, paths beside or above
  // the item, a link leaving it, malformed parameters.
  EXPECT_EQ(As(eve, "GET", link + "/resources/").status, 403);
  EXPECT_EQ(As(eve, "GET", link + "/files/Photos/a.txt").status, 403);
  // Covers each kind of route, as the symbolic link "escape" has to be noticed by downloads,
  // search and streaming alike and not only where a path is compared as text.
  for (const char* hostile : {"/resources/Other/x", "/resources/Photosx/y", "/files/Photosx/y",
                              "/files/%2E%2E/Other/x", "/files/Photos/escape/x", "/search?location=/Photos/escape&query=x",
                              "/streaming/Photos/escape/x/vod.m3u8"}) {
    SCOPED_TRACE(hostile);
    auto r = As(dave, "GET", link + hostile);
    EXPECT_EQ(r.status, 403) << r.body;
  }
  EXPECT_EQ(As(dave, "GET", "/api/v1/file-sharing/links/nope/search?query=b").status, 400);
  EXPECT_EQ(Body(As(dave, "GET", "/api/v1/file-sharing/links/nope/search?query=b"))["err"]["msg"], "invalid parameter");
  // The async id is checked before an archive is begun: the answer is a 400 and not a 202.
  auto bad_async = As(dave, "POST", link + "/archives?asyncId=x", json{{"Algo", "zip"}}.dump());
  EXPECT_EQ(bad_async.status, 400);
  EXPECT_EQ(Body(bad_async)["err"]["msg"], "invalid async id");
  // The body names files but no "Algo". There is no default format to fall back on.
  EXPECT_EQ(As(dave, "POST", link + "/archives", json{{"Files", {"Photos/sub"}}}.dump()).status, 400);

  // The prepared archive.
  auto made = As(dave, "POST", link + "/archives", json{{"Algo", "zip"}, {"Files", {"Photos/sub"}}}.dump());
  ASSERT_EQ(made.status, 202) << made.body;
  EXPECT_EQ(made.body, "null");
  const std::string location = made.headers.Get("Location");
  ASSERT_TRUE(location.starts_with(link + "/archives/")) << location;
  const std::string archive_path = location.substr((link + "/archives/").size());
  // For recipients the Location serves for both waiting and fetching: it gives 200 once the
  // archive is ready. Guests poll a separate status route.
  ASSERT_TRUE(fst::Eventually([&] { return As(dave, "GET", location).status == 200; }, 20s));
  auto stored = As(dave, "GET", location);
  EXPECT_EQ(stored.body.substr(0, 2), "PK");
  // Dave's clients hear of the archive's end, with the same location.
  ASSERT_TRUE(fst::Eventually([&] {
    // Looks for the one event among possibly others, since other notifications may arrive too. The
    // notification need not be there yet when the archive is ready, hence the wait.
    for (const auto& n : notifications_->Sent()) {
      if (n.event == "ARCHIVE_CREATED") return true;
    }
    return false;
  }, 10s));
  for (const auto& n : notifications_->Sent()) {
    if (n.event != "ARCHIVE_CREATED") continue;
    EXPECT_EQ(n.user_id, dave.basic.id.String());
    EXPECT_EQ(json::parse(n.payload)["location"], location);
  }
  // Bob sees the link but did not make the archive; dave through another
  // link of his reaches no archive of this one.
  EXPECT_EQ(As(bob_, "GET", location).status, 404);
  // The user who made the link cannot delete what a recipient prepared through it, and gets a 404
  // as if there were no archive. That the refused call did no harm shows when dave deletes the
  // archive with a 200 below.
  EXPECT_EQ(As(bob_, "DELETE", location).status, 404);
  EXPECT_EQ(As(dave, "GET", "/api/v1/file-sharing/links/" + other_id + "/archives/" + archive_path).status, 404);
  EXPECT_EQ(As(dave, "GET", link + "/archives/not-a-uuid/x.zip").status, 403);
  // After the deletion the same location is a 404, so the first call did remove the archive and
  // did not just answer OK.
  EXPECT_EQ(As(dave, "DELETE", location).status, 200);
  EXPECT_EQ(As(dave, "GET", location).status, 404);

  // Streaming through the link.
  streaming_ = std::make_shared<FakeStreaming>(dir_ / "streaming-cache");
  Build(json{{"rate", {{"every", "1ms"}, {"bucket", 1000}}}}, 5);
  auto manifest = As(dave, "GET", link + "/streaming/Photos/a.txt/vod.m3u8");
  EXPECT_EQ(manifest.status, 200) << manifest.body;
  EXPECT_EQ(manifest.body, "#EXTM3U\n# a.txt\nmedia.mp4\n");
  auto wrong = As(dave, "GET", link + "/streaming/Photos/a.txt/playlist.m3u");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Body(wrong)["err"]["msg"], "invalid path");
  ExpectNotLogged({token, other_token});
}

// The entries of an archive of any format the downloads offer, by name (files
// only), with their content.
std::map<std::string, std::string> ArchiveFiles(const std::string& algo, const std::string& bytes) {
  // The shared reader takes all the other formats as they are. Only the Snappy stream is unpacked
  // here first, down to the tar inside it, which then goes to the same reader.
  if (algo != "tar.sz") return archive::testing::FilesOf(archive::testing::ReadArchive(bytes));
  // The Snappy framing format: a stream identifier, then chunks.
  std::string_view in(bytes);
  std::string tar;
  // The stream identifier is ten bytes long: a four-byte chunk header and six bytes of text.
  // Anything shorter cannot be such a stream and gives an empty result, which then fails the
  // comparison in the test.
  if (in.size() < 10) return {};
  in.remove_prefix(10);
  while (in.size() >= 4) {
    const unsigned type = static_cast<unsigned char>(in[0]);
    // The length is three bytes, lowest first. The header bytes 00 05 01 00 mean type 0 with 5 + 1
    // * 256 = 261 bytes to follow.
    const std::size_t len = static_cast<unsigned char>(in[1]) | static_cast<unsigned char>(in[2]) << 8 |
                            static_cast<std::size_t>(static_cast<unsigned char>(in[3])) << 16;
    in.remove_prefix(4);
    // Cut to what is left, so a stream that ends too early does not lead to a read past its end.
    // Each pass takes at least the four header bytes off the input, so the loop ends on any input.
    std::string_view chunk = in.substr(0, std::min(len, in.size()));
    in.remove_prefix(chunk.size());
    // Type 0 is compressed data and type 1 plain data. Chunks of other types, such as padding,
    // hold no content and are skipped; their bytes were already taken off above. Data chunks begin
    // with a four-byte checksum and are useless if shorter.
    if ((type != 0 && type != 1) || chunk.size() < 4) continue;
    chunk.remove_prefix(4);  // the checksum
    if (type == 1) {
      tar.append(chunk);
      continue;
    }
    // The unpacked size stands at the head of the compressed block and sets the size of the
    // buffer. In the second call n goes in as the room available and comes back as the number of
    // bytes written.
    std::size_t n = 0;
    EXPECT_EQ(snappy_uncompressed_length(chunk.data(), chunk.size(), &n), SNAPPY_OK);
    std::string data(n, '\0');
    EXPECT_EQ(snappy_uncompress(chunk.data(), chunk.size(), data.data(), &n), SNAPPY_OK);
    tar.append(data.data(), n);
  }
  return archive::testing::FilesOf(archive::testing::ReadArchive(tar));
}

// With "Photos/in-drive.txt -> ../Other/x" in a link on "/shared/Team/Photos",
// no archive of the link holds the content of "Other/x", whichever route,
// format or user made it, while the file route refuses the same link; links
// that stay inside the shared folder, also out of the folder asked for, are
// followed as in any folder download.
TEST_F(RoutesTest, ArchivesOfALinkLeaveOutLinksThatLeaveTheSharedFolder) {
  Enable();
  TeamFile("Photos/a.txt");
  TeamFile("Photos/sub/b.txt");
  TeamFile("Other/x");
  const fs::path photos = srv_ / kDrive / ".data" / "Photos";
  // Two links leave the shared folder, one from its top and one from a level below, and the two
  // after them stay inside it. The target "../a.txt" in "sub" leaves "sub" but not Photos: what
  // counts is the shared folder and not the one asked for.
  fs::create_symlink("../Other/x", photos / "in-drive.txt");
  fs::create_symlink("../../Other/x", photos / "sub" / "out.txt");
  fs::create_symlink("sub/b.txt", photos / "inside.txt");
  fs::create_symlink("../a.txt", photos / "sub" / "up.txt");
  const std::string a = "content of Photos/a.txt", b = "content of Photos/sub/b.txt";
  // Names are relative to the folder asked for. The links that stay inside appear as plain files
  // with the content of their targets, and "in-drive.txt" and "sub/out.txt" do not appear at all.
  const std::map<std::string, std::string> whole = {
      {"a.txt", a}, {"inside.txt", b}, {"sub/b.txt", b}, {"sub/up.txt", a}};
  const std::map<std::string, std::string> sub = {{"b.txt", b}, {"up.txt", a}};
  // An archive made from a list of files keeps the last part of each listed path, so the same
  // content stands below "Photos/". Likewise "Photos/sub" gives names that begin with "sub/".
  const std::map<std::string, std::string> named = {
      {"Photos/a.txt", a}, {"Photos/inside.txt", b}, {"Photos/sub/b.txt", b}, {"Photos/sub/up.txt", a}};
  const std::vector<std::string> formats = {"zip", "tar", "tar.gz", "tar.sz", "tar.xz", "tar.bz2", "tar.lz4"};

  // A guest.
  auto [gid, gtoken] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/Photos"}});
  const std::string jwt = AccessToken(gtoken);
  ASSERT_FALSE(jwt.empty());
  EXPECT_EQ(Guest("GET", "files/Photos/in-drive.txt", gtoken, jwt).status, 403);
  for (const auto& algo : formats) {
    SCOPED_TRACE(algo);
    auto all = Guest("GET", "files/Photos?algo=" + algo, gtoken, jwt);
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(ArchiveFiles(algo, all.body), whole);
    auto part = Guest("GET", "files/Photos/sub?algo=" + algo, gtoken, jwt);
    ASSERT_EQ(part.status, 200) << part.body;
    EXPECT_EQ(ArchiveFiles(algo, part.body), sub);
  }
  // Makes a stored archive, waits for it and returns its files. The caller passes how to post and
  // how to get, so guests and recipients go through the same steps with their own routes. The
  // prefix tells where the archive's own path begins in the Location.
  auto stored = [&](auto&& post, auto&& get, const std::string& prefix, const std::string& algo,
                    const json& files) -> std::map<std::string, std::string> {
    auto made = post(json{{"Algo", algo}, {"Files", files}}.dump());
    EXPECT_EQ(made.status, 202) << made.body;
    const std::string location = made.headers.Get("Location");
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    // Without this the substr below would cut an unrelated text, or throw on a Location shorter
    // than the prefix. The empty result makes the caller's comparison fail instead.
    if (!location.starts_with(prefix)) return {};
    const std::string path = location.substr(prefix.size());
    EXPECT_TRUE(fst::Eventually([&] { return get(path).status == 200; }, 20s));
    return ArchiveFiles(algo, get(path).body);
  };
  for (const std::string algo : {"zip", "tar.gz"}) {
    SCOPED_TRACE(algo);
    EXPECT_EQ(stored([&](const std::string& body) { return Guest("POST", "archives", gtoken, jwt, body); },
                     [&](const std::string& path) { return Guest("GET", "archives/" + path, gtoken, jwt); },
                     "/api/v1/file-sharing/public/archives/", algo, json{"Photos"}),
              named);
    EXPECT_EQ(stored([&](const std::string& body) { return Guest("POST", "archives", gtoken, jwt, body); },
                     [&](const std::string& path) { return Guest("GET", "archives/" + path, gtoken, jwt); },
                     "/api/v1/file-sharing/public/archives/", algo, json{"Photos/sub"}),
              (std::map<std::string, std::string>{{"sub/b.txt", b}, {"sub/up.txt", a}}));
  }
  // An item carries one link at a time, so the guest's link has to go before bob_ can share the
  // same folder.
  ASSERT_EQ(As(alice_, "DELETE", "/api/v1/file-sharing/links/" + gid).status, 200);

  // A signed-in recipient.
  const model::User dave = AddUser("dave");
  auto [id, token] = MakeLink(
      bob_, {{"type", "users-only"}, {"path", "/shared/Team/Photos"}, {"sharedWith", {dave.basic.id.String()}}});
  const std::string link = "/api/v1/file-sharing/links/" + id;
  EXPECT_EQ(As(dave, "GET", link + "/files/Photos/in-drive.txt").status, 403);
  // Two formats are enough here, as the guest's part went through all of them; what matters now is
  // the recipient's route to the same content.
  for (const std::string algo : {"zip", "tar.xz"}) {
    SCOPED_TRACE(algo);
    auto all = As(dave, "GET", link + "/files/Photos?algo=" + algo);
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(ArchiveFiles(algo, all.body), whole);
    auto part = As(dave, "GET", link + "/files/Photos/sub?algo=" + algo);
    ASSERT_EQ(part.status, 200) << part.body;
    EXPECT_EQ(ArchiveFiles(algo, part.body), sub);
    EXPECT_EQ(stored([&](const std::string& body) { return As(dave, "POST", link + "/archives", body); },
                     [&](const std::string& path) { return As(dave, "GET", link + "/archives/" + path); },
                     link + "/archives/", algo, json{"Photos"}),
              named);
  }
  // The folder outside is left as it was.
  EXPECT_EQ(archive::testing::ReadFile((srv_ / kDrive / ".data" / "Other" / "x").string()), "content of Other/x");
}

// A link on a file: guests and signed-in recipients read what it is, download
// it (ranges too), stream it and search it; nothing lies below it. Once the
// file is replaced by a link, every route refuses without naming a path.
TEST_F(RoutesTest, AFileLinkIsServedToGuestsAndRecipientsUntilItBecomesALink) {
  Enable();
  TeamFile("Photos/a.txt");
  TeamFile("Photos/c.txt");
  TeamFile("Other/x");
  // Set and built in before the links and tokens are made, though a later rebuild would have kept
  // them too.
  streaming_ = std::make_shared<FakeStreaming>(dir_ / "streaming-cache");
  Build(json{{"rate", {{"every", "1ms"}, {"bucket", 1000}}}}, 5);
  const model::User dave = AddUser("dave");
  // One link per item: the guest's on a.txt, the recipient's on c.txt.
  auto [gid, gtoken] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/Photos/a.txt"}});
  auto [id, token] = MakeLink(
      bob_, {{"type", "users-only"}, {"path", "/shared/Team/Photos/c.txt"}, {"sharedWith", {dave.basic.id.String()}}});
  const std::string jwt = AccessToken(gtoken);
  ASSERT_FALSE(jwt.empty());
  const std::string link = "/api/v1/file-sharing/links/" + id;
  vask::http::server::Headers range;
  range.Set("Range", "bytes=0-6");
  using Route = std::function<ClientResponse(const std::string& route, vask::http::server::Headers h)>;
  struct Caller {
    std::string who, name;
    Route get;
  };
  const std::vector<Caller> callers = {
      {"guest", "a.txt",
       [&](const std::string& r, vask::http::server::Headers h) { return Guest("GET", r, gtoken, jwt, "", h); }},
      {"recipient", "c.txt", [&](const std::string& r, vask::http::server::Headers h) {
         // The recipient is known by this header alone. Overwriting it in the copy leaves the
         // headers of the caller as they were, so range can serve both callers.
         h.Set("X-UserId", dave.basic.id.String());
         // The recipient's route for the shared item itself ends in a slash, the guest's does not.
         // The adjustment is made here, so the checks can use one list of routes for both.
         return Do("GET", link + "/" + (r == "resources" ? "resources/" : r), h);
       }}};
  for (const auto& [who, name, get] : callers) {
    SCOPED_TRACE(who);
    const std::string content = "content of Photos/" + name;
    // The shared item can be asked for with no path or by its own name, and both must describe the
    // same file. For a link on a file the path is just its name: "a.txt" and not "Photos/a.txt".
    for (const std::string route : {std::string("resources"), "resources/" + name}) {
      auto r = get(route, {});
      ASSERT_EQ(r.status, 200) << route << ": " << r.body;
      EXPECT_EQ(Body(r)["data"]["name"], name);
      EXPECT_EQ(Body(r)["data"]["path"], name);
      EXPECT_EQ(Body(r)["data"]["isDir"], false);
      // The test files hold "content of " and their path, so "content of Photos/a.txt" makes 23
      // bytes.
      EXPECT_EQ(Body(r)["data"]["size"], content.size());
    }
    auto whole = get("files/" + name, {});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    auto part = get("files/" + name, range);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "content");
    auto manifest = get("streaming/" + name + "/vod.m3u8", {});
    EXPECT_EQ(manifest.status, 200) << manifest.body;
    EXPECT_EQ(manifest.body, "#EXTM3U\n# " + name + "\nmedia.mp4\n");
    auto found = get("search?location=/" + name + "&query=a&type=", {});
    EXPECT_EQ(found.status, 200) << found.body;
    // A file has nothing below it, so a longer path is a 404. It lies inside the shared item by
    // its text and is therefore not the 403 of a path outside.
    for (const std::string below : {"resources/" + name + "/x", "files/" + name + "/x"}) {
      auto r = get(below, {});
      EXPECT_EQ(r.status, 404) << below << ": " << r.body;
    }
  }
  // An archive of a single shared file is not prepared at all: the answer is a 200 with the file's
  // own bytes, and no 202 with a Location to poll.
  auto archive = Guest("POST", "archives", gtoken, jwt, json{{"Algo", "zip"}}.dump());
  EXPECT_EQ(archive.status, 200) << archive.body;
  EXPECT_EQ(archive.body, "content of Photos/a.txt");

  // An SMB user puts links in the shared files' places.
  for (const char* name : {"a.txt", "c.txt"}) {
    // Only the entry on disk changes. The links in the database and the tokens stay as they were,
    // so the refusals below come from looking at the item anew on each request.
    const fs::path shared = srv_ / kDrive / ".data" / "Photos" / name;
    fs::remove(shared);
    fs::create_symlink("../Other/x", shared);
  }
  for (const auto& [who, name, get] : callers) {
    SCOPED_TRACE(who);
    for (const std::string route : {std::string("resources"), "files/" + name, "streaming/" + name + "/vod.m3u8",
                                    "search?location=/" + name + "&query=x"}) {
      auto r = get(route, {});
      // A search may also answer 200 with no hits, as long as it shows nothing. The status is
      // tested before the body is parsed, so a refusal is not searched for data.
      const bool empty_search = route.starts_with("search") && r.status == 200 && Body(r)["data"].empty();
      EXPECT_TRUE(r.status == 403 || r.status == 404 || empty_search) << route << ": " << r.status << " " << r.body;
      EXPECT_EQ(r.body.find("content of Other"), std::string::npos) << route << ": " << r.body;
      // An error text must not carry the server's own path to the drives either.
      EXPECT_EQ(r.body.find(srv_.string()), std::string::npos) << route << ": " << r.body;
    }
  }
}

// A shared folder that is, or becomes, a link (as an SMB user can make it),
// or a folder below it that is one, is read on no route, for guests and
// recipients: listings, item info, downloads, archives, streaming and search
// show nothing of the folder it leads to. A link on a link is refused.
TEST_F(RoutesTest, NoRouteReadsThroughASharedFolderThatBecameALink) {
  Enable();
  const fs::path data = srv_ / kDrive / ".data";
  TeamFile("Other/secret-name.txt");
  fs::create_symlink("Other", data / "Linked");
  // One link per folder: the guest's on Photos, the recipient's on Album.
  for (const char* folder : {"Photos", "Album"}) {
    TeamFile(std::string(folder) + "/a.txt");
    TeamFile(std::string(folder) + "/sub/b.txt");
    // Each folder gets its own way out, so the same checks can run for both callers.
    fs::create_symlink("../Other", data / folder / "escape");
  }
  streaming_ = std::make_shared<FakeStreaming>(dir_ / "streaming-cache");
  Build(json{{"rate", {{"every", "1ms"}, {"bucket", 1000}}}}, 5);
  const model::User dave = AddUser("dave");

  // A link on a link, or below one, is refused when it is made.
  for (const char* path : {"/shared/Team/Linked", "/shared/Team/Photos/escape", "/shared/Team/Linked/secret-name.txt"}) {
    // The last path is an ordinary file that is reached through a link higher up, so it is not
    // enough to look at the final part of a path.
    SCOPED_TRACE(path);
    auto r = As(alice_, "POST", "/api/v1/file-sharing/links", json{{"type", "public"}, {"path", path}}.dump());
    EXPECT_EQ(r.status, 403) << r.body;
  }

  auto [gid, gtoken] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/Photos"}});
  auto [id, token] = MakeLink(
      bob_, {{"type", "users-only"}, {"path", "/shared/Team/Album"}, {"sharedWith", {dave.basic.id.String()}}});
  const std::string jwt = AccessToken(gtoken);
  ASSERT_FALSE(jwt.empty());
  const std::string link = "/api/v1/file-sharing/links/" + id;
  using Call = std::function<ClientResponse(std::string_view, const std::string&, const std::string&)>;
  struct Caller {
    std::string who, folder;
    Call call;
  };
  const std::vector<Caller> callers = {
      {"guest", "Photos",
       [&](std::string_view method, const std::string& r, const std::string& body) {
         return Guest(method, r, gtoken, jwt, body);
       }},
      {"recipient", "Album", [&](std::string_view method, const std::string& r, const std::string& body) {
         // As in the test of file links, the bare "resources" gets a slash for the recipient.
         return As(dave, method, link + "/" + (r == "resources" ? "resources/" : r), body);
       }}};
  struct Case {
    std::string_view method;
    std::string route;  // "%" stands for the shared folder's name
    std::string body;
  };
  // Puts the folder's name in for every "%", so one table serves both callers:
  // "files/%/escape/secret-name.txt" becomes "files/Album/escape/secret-name.txt" for the
  // recipient. The loop ends because the names put in hold no "%" themselves.
  auto fill = [](std::string text, const std::string& folder) {
    for (auto at = text.find('%'); at != std::string::npos; at = text.find('%')) text.replace(at, 1, folder);
    return text;
  };
  // Runs each case for each caller and accepts a refusal or an empty search. Besides the status it
  // looks for the name of the file in Other and for the path on disk, since an error text could
  // give away either.
  auto expect_nothing_of_other = [&](const std::vector<Case>& cases) {
    for (const auto& [who, folder, call] : callers) {
      for (const auto& c : cases) {
        const std::string route = fill(c.route, folder);
        SCOPED_TRACE(who + " " + route);
        auto r = call(c.method, route, fill(c.body, folder));
        // A search finds nothing where it cannot go.
        const bool empty_search = c.route.starts_with("search") && r.status == 200 && Body(r)["data"].empty();
        EXPECT_TRUE(r.status == 403 || r.status == 404 || empty_search) << r.status << " " << r.body;
        EXPECT_EQ(r.body.find("secret-name"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find(srv_.string()), std::string::npos) << r.body;
      }
    }
  };

  // A folder link below the shared folder leads nowhere, and the listing
  // shows it as the link it is.
  for (const auto& [who, folder, call] : callers) {
    SCOPED_TRACE(who);
    auto list = call("GET", "resources/" + folder, "");
    ASSERT_EQ(list.status, 200) << list.body;
    // Without this flag the loop would also pass for a listing that leaves the entry out, and the
    // two checks in it would never run.
    bool seen = false;
    const json listed = Body(list);
    for (const auto& item : listed["data"]["items"]) {
      if (item["name"] != "escape") continue;
      seen = true;
      EXPECT_EQ(item["isDir"], false) << item.dump();
      EXPECT_EQ(item["isSymlink"], true) << item.dump();
    }
    EXPECT_TRUE(seen) << list.body;
    auto found = call("GET", "search?location=/" + folder + "&query=secret&type=", "");
    EXPECT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.body.find("secret-name"), std::string::npos) << found.body;
  }
  // These go through the entry in a shared folder that is itself still a real one. The second
  // round below swaps the shared folders themselves.
  expect_nothing_of_other({{"GET", "resources/%/escape", ""},
                           {"GET", "files/%/escape/secret-name.txt", ""},
                           {"GET", "streaming/%/escape/secret-name.txt/vod.m3u8", ""},
                           {"GET", "search?location=/%/escape&query=secret&type=", ""}});

  // Each shared folder itself is swapped for a link to the other folder.
  for (const char* folder : {"Photos", "Album"}) {
    // Removing a tree takes away the link "escape" as an entry and does not follow it, so the
    // folder Other keeps its file. That file has to be there for the checks to mean anything.
    fs::remove_all(data / folder);
    fs::create_symlink("Other", data / folder);
  }
  expect_nothing_of_other({{"GET", "resources", ""},
                           {"GET", "resources/%", ""},
                           {"GET", "resources/%/secret-name.txt", ""},
                           {"GET", "files/%/secret-name.txt", ""},
                           {"GET", "files/%?algo=zip", ""},
                           {"POST", "archives", json{{"Algo", "zip"}, {"Files", {"%"}}}.dump()},
                           {"GET", "streaming/%/secret-name.txt/vod.m3u8", ""},
                           {"GET", "search?location=/%&query=secret&type=", ""}});
  // The guest's search starts at the shared item itself.
  auto found = Guest("GET", "search?query=secret&type=", gtoken, jwt);
  EXPECT_EQ(found.body.find("secret-name"), std::string::npos) << found.body;
}

// A browser-like client (fetch, an "Origin" header, no console user) plays
// the guest page of a link its owner made over HTTP.
TEST_F(RoutesTest, ABrowserLikeClientPlaysTheGuestPage) {
  Enable();
  TeamFile("Photos/a.txt");
  TeamFile("Photos/sub/b.txt");
  {
    // The block closes the stream, so the file is complete on disk before an archive reads it. Its
    // 64 KiB, together with the delay set below, keep the archive running for a while.
    std::ofstream big(srv_ / kDrive / ".data" / "Photos" / "sub" / "big.bin");
    big << std::string(64 * 1024, 'x');
  }
  // Set before the page asks for its archive. The expected statuses below are 202 and then 200,
  // and without the delay the archive might be ready at the first poll.
  store_->delay = std::chrono::milliseconds(20);
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/Photos"}, {"password", "pw-one"}});
  // The script gets all it needs as one JSON argument. The port is only known at run time, as the
  // server was started by Build.
  const json input = {{"base", "http://127.0.0.1:" + std::to_string(server_->Port())},
                      {"token", token},
                      {"password", "pw-one"},
                      {"folder", "Photos/sub"},
                      {"file", "Photos/a.txt"},
                      {"query", "b.txt"}};
  sundrel::osext::RunOptions o;
  o.timeout = std::chrono::minutes(2);
  auto r = sundrel::osext::Run(
      {"node", (fs::path(SUNDREL_FILESHARINGAPI_DIR) / "guest_page.mjs").string(), input.dump()}, o);
  ASSERT_TRUE(r.Started()) << r.Failure({"node"});
  std::map<std::string, json> steps;
  std::istringstream in(r.out);
  // The script reports one JSON object per line, filed here under its "step". The parse is told
  // not to throw, so other output between the lines is passed over; a later line with the same
  // step replaces an earlier one.
  for (std::string line; std::getline(in, line);) {
    if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) steps[j.value("step", "")] = j;
  }
  ASSERT_FALSE(steps.count("error")) << steps["error"];
  // A step that was never reported is created as null by the lookup, so its comparison fails with
  // a readable message and the test goes on.
  EXPECT_EQ(steps["link-info"]["status"], 200);
  EXPECT_EQ(steps["link-info"]["authType"], "password");
  EXPECT_EQ(steps["auth"]["status"], 200);
  EXPECT_EQ(steps["auth"]["gotToken"], true);
  EXPECT_EQ(steps["listing"]["status"], 200);
  // The order is part of the check: the folder comes before the file.
  EXPECT_EQ(steps["listing"]["paths"], (json{"Photos/sub", "Photos/a.txt"}));
  EXPECT_EQ(steps["range"]["status"], 206);
  EXPECT_EQ(steps["range"]["body"], "content");
  EXPECT_EQ(steps["zip"]["status"], 200);
  EXPECT_EQ(steps["zip"]["magic"], "PK");
  EXPECT_EQ(steps["archive"]["status"], 202);
  EXPECT_EQ(steps["archive"]["body"], "null");
  EXPECT_EQ(steps["status"]["statuses"], (json{202, 200}));
  EXPECT_EQ(steps["archive-download"]["status"], 200);
  EXPECT_EQ(steps["archive-download"]["magic"], "PK");
  EXPECT_EQ(steps["search"]["status"], 200);
  EXPECT_EQ(steps["search"]["paths"], (json{"Photos/sub/b.txt"}));
  ExpectNotLogged({token, "pw-one"});
}

// Two links made by the same user, each with an archive route of its own. An archive made through
// one must not be seen, fetched or deleted through the other, and a pair of tokens taken from
// different links opens neither.
TEST_F(RoutesTest, GuestArchivesBelongToTheirLink) {
  Enable();
  TeamFile("A/one.txt");
  TeamFile("B/two.txt");
  auto [ida, ta] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/A"}});
  auto [idb, tb] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/B"}});
  const std::string ja = AccessToken(ta), jb = AccessToken(tb);
  // With no "Files" in the body the whole shared folder is archived.
  auto made = Guest("POST", "archives", ta, ja, json{{"Algo", "zip"}}.dump());
  ASSERT_EQ(made.status, 202) << made.body;
  const std::string path = made.headers.Get("Location").substr(std::string("/api/v1/file-sharing/public/archives/").size());
  ASSERT_TRUE(fst::Eventually([&] { return Guest("GET", "archive-task-status/" + path, ta, ja).status == 200; }, 20s));

  EXPECT_EQ(Guest("GET", "archive-task-status/" + path, tb, jb).status, 404);
  EXPECT_EQ(Guest("GET", "archives/" + path, tb, jb).status, 404);
  // The answer is the same 404 as for reading. The successful download with the tokens of A
  // further down shows that this call deleted nothing.
  EXPECT_EQ(Guest("DELETE", "archives/" + path, tb, jb).status, 404);
  // B's access token with A's link token is no token of A.
  EXPECT_EQ(Guest("GET", "archives/" + path, ta, jb).status, 403);
  EXPECT_EQ(Guest("GET", "archives/" + path, ta, ja).status, 200);
  // Comes after all the checks that need the archive to exist.
  EXPECT_EQ(Guest("DELETE", "archives/" + path, ta, ja).status, 200);
  EXPECT_EQ(Guest("GET", "archives/not-a-uuid/x.zip", ta, ja).status, 403);
}

TEST_F(RoutesTest, WrongPasswordsFromOneAddressRemoveTheLink) {
  // The test client stands for a proxy that names the guests.
  trusted_proxies_ = {"127.0.0.1"};
  // The list of proxies is read when the API is built, so the build of SetUp did not know it yet.
  Build(json{{"rate", {{"every", "1ms"}, {"bucket", 1000}}}}, 5);
  Enable();
  TeamFile("doc.txt");
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/doc.txt"}, {"password", "right"}});
  const json wrong = {{"authType", "password"}, {"password", "wrong"}};
  // Four failures stay below the limit of five, and each gets the plain message without a code for
  // the limit.
  for (int i = 0; i < 4; ++i) {
    auto r = Auth(token, wrong, "192.0.2.1");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r)["err"]["msg"], "password challenge failed");
  }
  // Another address has its own count; "public" against a password link counts too.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Auth(token, {{"authType", "public"}, {"password", "x"}}, "192.0.2.2").status, 403);
  // By now the link has seen eight failures, four from each address, and is still there. This one
  // is the fifth from the first address and is the one that reaches the limit.
  auto fifth = Auth(token, wrong, "192.0.2.1");
  EXPECT_EQ(fifth.status, 403);
  EXPECT_EQ(Body(fifth)["err"]["metadata"]["code"], "E_AUTH_FAILED_AND_ATTEMPT_LIMIT_REACHED");
  EXPECT_EQ(Body(fifth)["err"]["msg"], "password challenge failed; auth failed and attempt limit reached");
  // The link is removed after the limit was reached, though not necessarily before the answer is
  // out, so the table is polled.
  ASSERT_TRUE(fst::Eventually([&] { return Count("SELECT count(*) FROM file_sharings") == 0; }, 10s));
  EXPECT_EQ(Guest("GET", "link-info", token, "").status, 404);
  // With IP tracking unsupported only the removal is reported.
  auto stored = [&] { return db().Query("SELECT event_name FROM system_events ORDER BY id"); };
  // Enable has written a row as well, so the removal is at least the second. Its place as the last
  // row is what is checked.
  ASSERT_TRUE(fst::Eventually([&] { return stored().Size() >= 2; }, 15s));
  EXPECT_EQ(stored()[stored().Size() - 1].Get<std::string>(0), "SharedLinkRemovedAfterFailedAttemptsV1");
  ExpectNotLogged({token, "right", "wrong"});
}

// "X-Forwarded-For" is any client's to write: from a peer that is no trusted
// proxy it is ignored, so forged addresses do not buy a guest more attempts.
TEST_F(RoutesTest, AnUntrustedPeerCannotSpreadItsAttemptsOverForgedAddresses) {
  Enable();
  TeamFile("doc.txt");
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/doc.txt"}, {"password", "right"}});
  const json wrong = {{"authType", "password"}, {"password", "wrong"}};
  // Each try names another address, so that counting by the header would leave every count at one.
  for (int i = 0; i < 4; ++i) {
    auto r = Auth(token, wrong, "192.0.2." + std::to_string(i + 1));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r)["err"]["msg"], "password challenge failed");
  }
  // A fifth new address, and still the limit is reached: all five were counted for the peer that
  // holds the connection. The default fixture trusts no proxy, so no rebuild is needed here.
  auto fifth = Auth(token, wrong, "198.51.100.7");
  EXPECT_EQ(fifth.status, 403);
  EXPECT_EQ(Body(fifth)["err"]["metadata"]["code"], "E_AUTH_FAILED_AND_ATTEMPT_LIMIT_REACHED");
  ASSERT_TRUE(fst::Eventually([&] { return Count("SELECT count(*) FROM file_sharings") == 0; }, 10s));
}

TEST_F(RoutesTest, LimitsOfALink) {
  Enable();
  TeamFile("doc.txt");
  TeamFile("old.txt");
  // Each access token given out uses up one access: with a limit of 2 the first two requests
  // succeed and the third is refused.
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/doc.txt"}, {"accessLimit", 2}});
  EXPECT_FALSE(AccessToken(token).empty());
  EXPECT_FALSE(AccessToken(token).empty());
  auto third = Auth(token, {{"authType", "public"}});
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(Body(third)["err"]["msg"], "access limit reached");

  // A public link whose expiry passed 30 s ago gives no access token and
  // 404 on every route.
  auto [oid, otoken] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/old.txt"},
                                         {"expiresAt", vask::timeutil::FormatRFC3339Nano(
                                                           std::chrono::system_clock::now() + 1h)}});
  // Has to be fetched while the link is still valid, since an expired link gives none. It is sent
  // below to show that a token from before the expiry does not help.
  const std::string ojwt = AccessToken(otoken);
  // Moves the clock that the fixture gives the links. The link runs out one hour after it was
  // made, so this time lies about 30 seconds beyond it, without any waiting.
  SetNow(std::chrono::system_clock::now() + 1h + 30s);
  EXPECT_EQ(Auth(otoken, {{"authType", "public"}}).status, 404);
  EXPECT_EQ(Guest("GET", "link-info", otoken, "").status, 404);
  for (const char* route : {"resources", "files/old.txt", "search?query=x"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(Guest("GET", route, otoken, ojwt).status, 404);
  }
}

// The limit is on authentications as such: the requests are correct, and the fourth is refused
// with a 429 all the same.
TEST_F(RoutesTest, TheFourthAuthenticationWithinASecondIsTooMany) {
  Enable();
  TeamFile("doc.txt");
  auto [id, token] = MakeLink(alice_, {{"type", "public"}, {"path", "/shared/Team/doc.txt"}});
  // Done after the link was made, as the link outlives the rebuild. The new manager starts with a
  // fresh allowance of three.
  Build(json{{"rate", {{"every", "0s"}, {"bucket", 3}}}}, 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Auth(token, {{"authType", "public"}}).status, 200);
  auto fourth = Auth(token, {{"authType", "public"}});
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(Body(fourth)["err"]["msg"], "too many requests");
}

// A caller the request does not name, or names wrongly, is refused as on
// the other signed-in routes; a link on a drive that is not there is a 404.
TEST_F(RoutesTest, CallersAndDrivesThatAreNotThereAreTheCallersMistake) {
  Enable();
  TeamFile("Photos/a.jpg");
  const std::string link = json{{"type", "public"}, {"path", "/shared/Team/Photos"}}.dump();
  // Four ways of having no valid caller: no header, an id that is no UUID, a well-formed id of
  // nobody, and the nil UUID. All must end in the same 403, so the answer does not tell them
  // apart.
  const std::optional<std::string> ids[] = {std::nullopt, "not-a-uuid", model::Uuid::NewRandom().String(),
                                            model::kNilUuid.String()};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.value_or("<none>"));
    vask::http::server::Headers h;
    if (id) h.Set("X-UserId", *id);
    for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/v1/file-sharing/links", ""},
             {"POST", "/api/v1/file-sharing/links", link},
             {"GET", "/api/v1/file-sharing/links/me", ""}}) {
      auto r = Do(method, target, h, body);
      EXPECT_EQ(r.status, 403) << method << " " << target << ": " << r.body;
      EXPECT_EQ(Body(r)["err"]["msg"], "Forbidden") << r.body;
    }
  }
  for (const char* path : {"/shared/Nope/Photos", "/trash/shared/Nope/x"}) {
    SCOPED_TRACE(path);
    auto r = As(alice_, "POST", "/api/v1/file-sharing/links", json{{"type", "public"}, {"path", path}}.dump());
    EXPECT_NE(r.status, 500) << r.body;
    // Only the path on a shared drive has a fixed answer. For the one in the trash it is enough
    // that it is no 500, and for both that no path on disk shows in the body.
    if (std::string(path).starts_with("/shared/")) {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(Body(r)["err"]["msg"], "drive not found") << r.body;
    }
    EXPECT_EQ(r.body.find("/volume"), std::string::npos) << r.body;
  }
  auto by_path = As(alice_, "GET", "/api/v1/file-sharing/resource-links/shared/Nope/Photos");
  EXPECT_EQ(by_path.status, 404) << by_path.body;
}

// The shared items are found in the service paths handed in: none is a
// wiring fault, refused when the API is built.
TEST(FileSharingAPIDeps, RefusesToBeBuiltWithoutServicePaths) {
  // Built with empty Deps and no fixture, so neither a database nor a server is needed. The throw
  // happens in New itself, before any request could run into the null pointer.
  EXPECT_THROW(New(Deps{}), vask::errors::Error);
  // Deps holds a plain pointer to it, so this object has to outlive the API. The API made in the
  // last check is a temporary and is gone before paths is.
  const zdpath::ServicePaths paths;
  Deps d;
  d.service_paths = &paths;
  // The service paths alone are enough to build the API; the other members may stay empty at this
  // point.
  EXPECT_NE(New(std::move(d)), nullptr);
}

}  // namespace
}  // namespace sundrel::api::filesharingapi
