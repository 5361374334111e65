// The three v1 archive routes over real sockets: a real PostgreSQL, the
// real archive manager writing into a temporary archive directory, the real
// file browser over drive folders of a temporary volume, and a recording
// notifier. Users "root" and "daemon" are real accounts of this system.
#include "internal/api/archives/archives.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/access/lookups.h"
#include "internal/api/shared/archive_notifications.h"
#include "internal/api/shared/recording_notifier.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/archive/manager.h"
#include "internal/archive/test_util.h"
#include "internal/filebrowser/archive_store.h"
#include "internal/filebrowser/client.h"
#include "internal/model/store.h"
#include "internal/model/testing/users.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::archives {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
using namespace std::chrono_literals;
using nlohmann::json;
using vask::http::router::Context;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;
using ::testing::HasSubstr;

// The identity directory: every user is called Ada, nobody is the console
// owner.
model::NosUser Ada() {
  model::NosUser u;
  u.first_name = "Ada";
  return u;
}

// Stands between the file browser and the manager: reads of the sources
// become slow, so that an archive is still being written while a test looks.
class SlowStore final : public filebrowser::ArchiveStore {
 public:
  // Takes shared ownership of the wrapped store and forwards every creation to it.
  explicit SlowStore(std::shared_ptr<filebrowser::ArchiveStore> inner) : inner_(std::move(inner)) {}
  // The parameter is taken by value so that its file system can be swapped before it is passed on.
  // With a zero delay it goes through untouched; otherwise reads are slowed in steps of 2048
  // bytes, which makes a 64 KiB file take 32 delays.
  archive::ArchivePath CreateArchive(archive::CreateArchiveParam param) override {
    if (delay.count() > 0) {
      param.write.fs = std::make_shared<archive::testing::SlowFileSystem>(param.write.fs, delay, 2048);
    }
    return inner_->CreateArchive(std::move(param));
  }
  std::chrono::milliseconds delay{0};

 private:
  std::shared_ptr<filebrowser::ArchiveStore> inner_;
};

// Each test gets two shared drives, two users with personal drives, and a handler served over a
// socket. SetUp builds the data and services once; MakeHandler builds the manager, file browser,
// handler and router on top and can be called again for other limits or timings.
class ArchivesAPITest : public shared::testing::RoutesTest {
 protected:
  ArchivesAPITest() : RoutesTest("archivesapi") {}
  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or a skip in the base class only returns from its own SetUp, so it has to be
    // noticed here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // "team" is the drive the roles below refer to. "other" gets no role at all, which makes it
    // the drive nobody in these tests may read.
    for (const char* name : {"team", "other"}) {
      model::SharedDrive d;
      d.name = name;
      d.settings.storage_pool_id = "pool-a";
      model::CreateSharedDrive(db(), d);
      if (std::string(name) == "team") team_ = d;
      fs::create_directories(fs::path(zdpath::NewSharedDrivePathByName(paths_, name)->String()) / ".data");
    }
    // root becomes editor and daemon viewer of "team", so view permission can be tested from both
    // roles.
    model::SharedDrivesUsersRoles editor{team_.basic.id, root_, model::RoleEditorID};
    model::CreateSharedDrivesUsersRoles(db(), editor);
    model::SharedDrivesUsersRoles viewer{team_.basic.id, daemon_, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(db(), viewer);
    // Personal drives need their data folder on disk before "/mydrive" can be archived.
    for (const char* user : {"root", "daemon"}) {
      fs::create_directories(fs::path(zdpath::NewPersonalDrivePathByName(paths_, user)->String()) / ".data");
    }
    // a.txt is large on purpose: its 32 slowed reads give the tests a window while the archive is
    // being written. The two small files serve for nesting and for a second parent folder.
    Write(Team("docs/a.txt"), std::string(64 * 1024, 'a'));
    Write(Team("docs/sub/b.txt"), "bravo");
    Write(Team("other/c.txt"), "charlie");

    shared::Deps sd;
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>(Ada());
    services_ = std::make_shared<shared::Services>(std::move(sd));
    // Empty braces select no timing, so the manager keeps its own defaults.
    MakeHandler({});
  }

  // A manager with the given progress timing (default: the real one).
  void MakeHandler(std::optional<archive::TaskTiming> timing, int max_running = 4) {
    // The server goes first so that no request is being handled while the objects behind it are
    // released.
    server_.reset();
    router_.reset();
    handler_.reset();
    files_.reset();
    archives_.reset();
    archive::ManagerOptions o;
    // The manager is told "Btrfs" whatever file system holds the temporary directory, so the
    // result does not depend on the machine.
    o.file_system_type = [] { return std::string("Btrfs"); };
    o.service_paths = &paths_;
    if (timing) o.timing = *timing;
    const std::string archive_dir = (dir_ / "archives").string();
    // Plain and encrypted archives share one directory, and the limit on running archives counts
    // per creator.
    archives_ = archive::Manager::New(
        log_.Logger(),
        vask::config::Section("archive", json{{"dir", archive_dir},
                                              {"encryptedDir", archive_dir},
                                              {"maxRunningPerCreator", max_running}}),
        nullptr, nullptr, o);
    // The file browser writes through SlowStore while the handler keeps the manager itself for
    // downloads and deletions; both work on the same archives.
    store_ = std::make_shared<SlowStore>(filebrowser::NewManagerArchiveStore(archives_));
    files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger(), nullptr, store_);

    // The journal stays unset, so creations here take the branch that only writes a debug line.
    Deps d;
    d.log = log_.Logger();
    d.services = services_;
    d.archives = archives_;
    d.files = files_;
    d.notifier = notifier_;
    // Reads the member on every call, so a test can change the storage state between requests
    // without rebuilding the handler.
    d.pool_states = [this] { return pool_states_; };
    handler_ = std::make_shared<ArchivesAPIHandler>(std::move(d));
    router_ = vask::http::router::New("/api");
    auto h = handler_;
    router_->POST("/v1/archives", [h](Context& c) { h->CreateArchive(c); });
    // The parameter name must match the "archivePath" the handler looks up, and the pattern has to
    // accept slashes because the value is an id followed by a name.
    router_->DELETE("/v1/archives/{archivePath:.*}", [h](Context& c) { h->DeleteArchive(c); });
    router_->GET("/v1/archives/{archivePath:.*}", [h](Context& c) { h->DownloadArchive(c); });
    Serve();
  }

  // Follows the order of MakeHandler's release, and ends with the base class, whose resources the
  // handler and manager still use until then.
  void TearDown() override {
    server_.reset();
    router_.reset();
    handler_.reset();
    files_.reset();
    archives_.reset();
    RoutesTest::TearDown();
  }

  // Path on disk of an item in the "team" drive, for preparing or removing sources behind the
  // service's back.
  fs::path Team(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetDataPath(rel).String();
  }
  // `query` includes its own question mark, as in "?asyncId=...".
  ClientResponse Create(const model::Uuid& as, const json& body, std::string_view query = {}) {
    return Do(as, "POST", std::string("/api/v1/archives") + std::string(query), body.dump());
  }

  // The notifications of that event for the archive at `location`, once
  // one of `until` arrived (or after a generous deadline).
  std::vector<shared::UserNotification> WaitFor(std::string_view until) {
    // Polls every 20 ms and gives up after 60 s. A timeout returns an empty list rather than
    // failing, so callers assert the size themselves.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (notifier_->Sent(until).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return notifier_->Sent(until);
  }

  model::SharedDrive team_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<shared::RecordingNotifier> notifier_ = std::make_shared<shared::RecordingNotifier>();
  // State 2 is the one the handler accepts; BadInput switches to {1} to close the gate.
  std::vector<int> pool_states_{2};
  std::shared_ptr<archive::Manager> archives_;
  std::shared_ptr<SlowStore> store_;
  std::shared_ptr<filebrowser::Client> files_;
  std::shared_ptr<ArchivesAPIHandler> handler_;
};

TEST_F(ArchivesAPITest, CreatedArchiveIsNotifiedDownloadedAndDeleted) {
  // The query is there to show that it does not leak into the reported location.
  auto created = Create(root_, {{"resourcePath", "/shared/team/docs"}, {"algo", "zip"}}, "?x=1");
  ASSERT_EQ(created.status, 202) << created.body;
  EXPECT_EQ(created.body, "null");
  const std::string location = created.headers.Get("Location");
  ASSERT_TRUE(location.starts_with("/api/v1/archives/")) << location;
  // Named after the folder holding the selection: the drive.
  EXPECT_TRUE(location.ends_with("/team.zip")) << location;

  // The 202 only says that the work has started, so the download has to wait for this event.
  auto done = WaitFor("ARCHIVE_CREATED");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].user_id, root_.String());
  auto payload = json::parse(done[0].payload);
  EXPECT_EQ(payload["location"], location);
  EXPECT_EQ(location, "/api/v1/archives/" + payload["id"].get<std::string>() + "/team.zip");

  auto got = Do(root_, "GET", location);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.headers.Get("Content-Disposition"), HasSubstr("team.zip"));
  // Entries are named relative to the folder holding the selection: choosing "docs" keeps the
  // "docs/" prefix, while choosing a.txt inside it would give just "a.txt".
  auto entries = archive::testing::ReadArchive(got.body);
  archive::testing::ExpectSafeNames(entries);
  auto files = archive::testing::FilesOf(entries);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files["docs/a.txt"], std::string(64 * 1024, 'a'));
  EXPECT_EQ(files["docs/sub/b.txt"], "bravo");

  // Byte ranges are inclusive, so 0-3 is four bytes. Headers are built by hand because the
  // fixture's Do takes no extra ones.
  auto ranged = vask::http::server::testing::Do(server_->Port(), "GET", location,
                                                [&] {
                                                  Headers h;
                                                  h.Set("X-UserId", root_.String());
                                                  h.Set("Range", "bytes=0-3");
                                                  return h;
                                                }());
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, got.body.substr(0, 4));

  // Each archive has a directory of its own named by its id, and deletion must remove that
  // directory, not only the file in it.
  const fs::path own = dir_ / "archives" / payload["id"].get<std::string>();
  ASSERT_TRUE(fs::exists(own));
  auto deleted = Do(root_, "DELETE", location);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "null");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(Do(root_, "GET", location).status, 404);
  EXPECT_TRUE(notifier_->Sent("ARCHIVE_CREATE_PROGRESS").empty());  // done within 5 s
}

TEST_F(ArchivesAPITest, LongArchiveReportsProgressAndIsServedOnlyWhenComplete) {
  // With a limit of one, the first archive alone uses up the creator's allowance. The delay is set
  // after this call because the call replaces the store.
  MakeHandler(std::nullopt, /*max_running=*/1);
  // 32 reads of 2 KiB, 200 ms each: well over the 5 s before the first report.
  store_->delay = 200ms;
  auto created = Create(root_, {{"resourcePath", "/shared/team/docs"}, {"files", {"a.txt"}}, {"algo", "tar"}});
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string location = created.headers.Get("Location");

  // Both requests below depend on the first archive still being written: the download gets 409,
  // and a second creation by the same user gets 429.
  auto early = Do(root_, "GET", location);
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_THAT(early.body, HasSubstr("archive not ready"));
  auto second = Create(root_, {{"resourcePath", "/shared/team/docs"}, {"algo", "tar"}});
  EXPECT_EQ(second.status, 429) << second.body;

  auto done = WaitFor("ARCHIVE_CREATED");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json::parse(done[0].payload)["location"], location);
  auto progress = notifier_->Sent("ARCHIVE_CREATE_PROGRESS");
  // At 200 ms for each of 32 reads the archive takes about 6.4 s, which leaves time for at least
  // one report after the 5 s mark.
  ASSERT_FALSE(progress.empty());
  auto sent = notifier_->Sent();
  EXPECT_EQ(sent.back().event, "ARCHIVE_CREATED");  // every report came before the end
  auto p = json::parse(progress.front().payload);
  EXPECT_EQ(p["id"], json::parse(done[0].payload)["id"]);
  EXPECT_GT(p["speed"].get<double>(), 0);
  EXPECT_TRUE(p["eta"].is_number());
  EXPECT_TRUE(p["progress"].is_number());

  auto got = Do(root_, "GET", location);
  ASSERT_EQ(got.status, 200);
  auto entries = archive::testing::ReadArchive(got.body);
  archive::testing::ExpectSafeNames(entries);
  EXPECT_EQ(archive::testing::FilesOf(entries)["a.txt"], std::string(64 * 1024, 'a'));
}

// A foreign archive looks exactly like a missing one, 404 rather than 403, so its existence is not
// revealed. The owner's last download proves that the refused DELETE removed nothing.
TEST_F(ArchivesAPITest, AnotherUsersArchiveIsNotFoundAndStays) {
  auto created = Create(root_, {{"resourcePath", "/shared/team/docs"}, {"algo", "zip"}});
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string location = created.headers.Get("Location");
  ASSERT_EQ(WaitFor("ARCHIVE_CREATED").size(), 1u);

  EXPECT_EQ(Do(daemon_, "GET", location).status, 404);
  EXPECT_EQ(Do(daemon_, "DELETE", location).status, 404);
  EXPECT_EQ(Do(root_, "GET", location).status, 200);
}

TEST_F(ArchivesAPITest, ArchiveWhoseSourceVanishesEndsFailedAndIsNotServed) {
  // The short timing replaces the default one so that the failure is reported quickly.
  MakeHandler(archive::TaskTiming{.first_report = 100ms, .retry = 50ms, .report_every = 100ms, .speed_sample = 50ms});
  store_->delay = 20ms;  // a.txt takes over half a second
  auto created =
      Create(root_, {{"resourcePath", "/shared/team/docs"}, {"files", {"a.txt", "sub/b.txt"}}, {"algo", "tar"}});
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string location = created.headers.Get("Location");
  // a.txt needs 32 reads of 20 ms, about 640 ms, and b.txt comes after it in the selection. The
  // file was there when the creation was accepted and is gone when its turn comes.
  fs::remove(Team("docs/sub/b.txt"));

  auto failed = WaitFor("ARCHIVE_CREATE_FAILED");
  ASSERT_EQ(failed.size(), 1u);
  auto payload = json::parse(failed[0].payload);
  EXPECT_EQ(payload["location"], location);
  EXPECT_EQ(payload["errorCode"], "E_INTERNAL");
  EXPECT_TRUE(notifier_->Sent("ARCHIVE_CREATED").empty());
  // A failed archive is answered as not found, not as "not ready", so a client does not keep
  // waiting for it.
  auto got = Do(root_, "GET", location);
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "null");
}

TEST_F(ArchivesAPITest, SelectionNeedsViewPermissionOnEveryDriveAndManagersForSharedSnapshots) {
  // The climbing entry sits beside a permitted one to show that a single forbidden drive refuses
  // the whole selection. For the snapshot, daemon's viewer role on "team" would be enough for the
  // live drive, so the 403 comes from the manager rule.
  struct Case {
    const char* name;
    model::Uuid* as;
    json body;
    int status;
  } cases[] = {
      {"editor of the drive", &root_, {{"resourcePath", "/shared/team/docs"}, {"algo", "zip"}}, 202},
      {"viewer of the drive", &daemon_, {{"resourcePath", "/shared/team/docs"}, {"algo", "zip"}}, 202},
      {"entry leading into a drive without a role",
       &root_,
       {{"resourcePath", "/shared/team/docs"}, {"files", {"a.txt", "../../../shared/other/x"}}, {"algo", "zip"}},
       403},
      {"snapshot of a shared drive, no manager",
       &daemon_,
       {{"resourcePath", "/snapshot/shared/team/0b7c55a4-4f39-4c8e-9c53-7f1a5b3d2e10/docs"}, {"algo", "zip"}},
       403},
      {"another user's personal drive is the caller's own", &daemon_,
       {{"resourcePath", "/mydrive"}, {"algo", "zip"}}, 202},
  };
  // Accepted creations are not waited for. At most two run for one user, which stays below the
  // default limit of four.
  for (auto& c : cases) {
    auto res = Create(*c.as, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
  }
}

TEST_F(ArchivesAPITest, BadInput) {
  const json ok = {{"resourcePath", "/shared/team/docs"}, {"algo", "zip"}};
  auto bad_id = Create(root_, ok, "?asyncId=nope");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_THAT(bad_id.body, HasSubstr("invalid async ID"));
  // The first body lacks algo altogether and fails the "required" rule; the second holds only
  // spaces and fails the blank check.
  for (const json& body : {json{{"resourcePath", "/shared/team/docs"}}, json{{"resourcePath", "/shared/team/docs"},
                                                                             {"algo", "  "}}}) {
    EXPECT_EQ(Create(root_, body).status, 400) << body;
  }
  EXPECT_EQ(Create(root_, {{"resourcePath", "/nodrive/x"}, {"algo", "zip"}}).status, 400);
  // A format no writer knows is the caller's mistake.
  for (const char* algo : {"rar", "tar.rar", "ZIP", "tar."}) {
    // The match is exact: "ZIP" in capitals is refused, and so are a known prefix with an unknown
    // ending and one with an empty ending.
    EXPECT_EQ(Create(root_, {{"resourcePath", "/shared/team/docs"}, {"algo", algo}}).status, 400) << algo;
  }

  const std::string id = "0b7c55a4-4f39-4c8e-9c53-7f1a5b3d2e10";
  // The id chosen by the client becomes the archive's id, so using it twice is a conflict whether
  // or not the first archive has finished.
  EXPECT_EQ(Create(root_, ok, "?asyncId=" + id).status, 202);
  EXPECT_EQ(Create(root_, ok, "?asyncId=" + id).status, 409);

  // Verification wants exactly an id and a name: here the name is missing, there is one element
  // too many, and the id is not a UUID.
  for (const std::string& path : std::vector<std::string>{id, id + "/a/b.zip", "nope/b.zip"}) {
    EXPECT_EQ(Do(root_, "GET", "/api/v1/archives/" + path).status, 403) << path;
    EXPECT_EQ(Do(root_, "DELETE", "/api/v1/archives/" + path).status, 403) << path;
  }
  // The router sends a path with ".." elements to its clean form (301)
  // before any handler runs.
  EXPECT_EQ(Do(root_, "GET", "/api/v1/archives/x/../../y").status, 301);

  // The storage check comes before the caller's identity: the request without a user header gets
  // 500 while no pool is ready, and 403 only once one is.
  pool_states_ = {1};
  auto gate = Create(root_, ok);
  EXPECT_EQ(gate.status, 500);
  EXPECT_THAT(gate.body, HasSubstr("storage is not ready"));
  EXPECT_EQ(vask::http::server::testing::Do(server_->Port(), "POST", "/api/v1/archives", {}, ok.dump()).status, 500);
  pool_states_ = {2};
  EXPECT_EQ(vask::http::server::testing::Do(server_->Port(), "POST", "/api/v1/archives", {}, ok.dump()).status, 403);
}

// Covers the sources of a name: a shared drive's root, an item directly beneath it, the personal
// drive, and a selection with two different parents. The location is percent-encoded, so "Ada's
// Drive" appears with %27 and %20.
TEST_F(ArchivesAPITest, ArchiveNames) {
  struct Case {
    json body;
    std::string suffix;
  } cases[] = {
      {{{"resourcePath", "/shared/team"}, {"algo", "zip"}}, "/team.zip"},
      {{{"resourcePath", "/shared/team"}, {"files", {"docs"}}, {"algo", "tar.gz"}}, "/team.tar.gz"},
      {{{"resourcePath", "/mydrive"}, {"algo", "zip"}}, "/Ada%27s%20Drive.zip"},
      {{{"resourcePath", "/shared/team"}, {"files", {"docs/a.txt", "other/c.txt"}}, {"algo", "zip"}}, "/Download-"},
  };
  // Root starts four archives without waiting, which just fits the default limit of four even if
  // none has finished.
  for (const auto& c : cases) {
    auto res = Create(root_, c.body);
    ASSERT_EQ(res.status, 202) << c.body << res.body;
    EXPECT_THAT(res.headers.Get("Location"), HasSubstr(c.suffix)) << c.body;
  }
}

// Calls the notification callbacks directly, so it needs neither database nor server.
TEST(ArchiveNotificationsTest, CompletionCarriesTheDownloadLocationWithoutTheQuery) {
  auto notifier = std::make_shared<shared::RecordingNotifier>();
  auto done = shared::SendArchiveCreateCompletedNotif("/api/v1/archives?asyncId=x&y=1", notifier, "user-1");
  const auto id = model::Uuid::MustParse("0b7c55a4-4f39-4c8e-9c53-7f1a5b3d2e10");
  archive::ArchivePath path = archive::MakeArchivePath("/srv/.sundrel/archive", id.String(), "My Files#1.zip");
  // A null error means success; the same callback with an error sends the failure event and adds
  // an error code.
  done(id, path, nullptr);
  vask::errors::Error failure(vask::errors::Kind::kInternal, "write failed");
  done(id, path, &failure);
  shared::SendArchiveCreateProgressNotif(notifier, "user-1")(
      id, archive::Progress{.eta = std::chrono::milliseconds(1500), .speed = 2048, .progress = 12.5});
  // Without a notification manager nothing is sent and nothing fails.
  shared::SendArchiveCreateCompletedNotif("/api/v1/archives", nullptr, "user-1")(id, path, nullptr);

  auto sent = notifier->Sent();
  // Three events for four calls: the one made with a null notifier left nothing behind.
  ASSERT_EQ(sent.size(), 3u);
  // The "#" in the name has to be encoded as %23, otherwise a client would read the rest as a
  // fragment and ask for the wrong archive.
  const std::string location = "/api/v1/archives/" + id.String() + "/My%20Files%231.zip";
  EXPECT_EQ(sent[0].user_id, "user-1");
  EXPECT_EQ(sent[0].event, "ARCHIVE_CREATED");
  EXPECT_EQ(json::parse(sent[0].payload), (json{{"id", id.String()}, {"location", location}}));
  EXPECT_EQ(sent[1].event, "ARCHIVE_CREATE_FAILED");
  EXPECT_EQ(json::parse(sent[1].payload),
            (json{{"id", id.String()}, {"location", location}, {"errorCode", "E_INTERNAL"}}));
  EXPECT_EQ(sent[2].event, "ARCHIVE_CREATE_PROGRESS");
  auto p = json::parse(sent[2].payload);
  // The estimate goes out in seconds: 1500 ms becomes 1.5. Speed and progress are passed on
  // unchanged.
  EXPECT_DOUBLE_EQ(p["eta"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(p["speed"].get<double>(), 2048);
  EXPECT_DOUBLE_EQ(p["progress"].get<double>(), 12.5);
}

}  // namespace
}  // namespace sundrel::api::archives
