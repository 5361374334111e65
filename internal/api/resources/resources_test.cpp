// The six v1 drive resource routes over real sockets: a real PostgreSQL, the
// real file browser over drive folders of a temporary service folder, the
// services' real trash move, and the configuration daemon stand-in on a
// real socket for the shared drive's quota. "root" and "daemon" are real
// accounts of this system, so created folders can be given to them.
#include "internal/api/resources/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/access/directory_testing.h"
#include "internal/api/batchops/batchops.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/model/store.h"
#include "internal/model/testing/users.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::resources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using vask::http::router::Context;

std::string Mark(const fs::path& p, const char* name) {
  char buf[512];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

// An unknown account gives -1 as a uid_t, the largest value, so an owner check for it fails
// instead of matching root by accident.
uid_t UID(const char* name) {
  const passwd* pw = ::getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// The parse is told not to throw: a body that is not JSON becomes a discarded value, and indexing
// that value throws a type error, which fails the test.
json Body(const vask::http::server::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

// Builds the whole stack anew for each test, from database rows to a listening server. Requests
// travel through sockets while the test body looks at the same folders directly on disk, so an
// answer and its effect can be checked side by side.
class ResourcesAPITest : public shared::testing::RoutesTest {
 protected:
  ResourcesAPITest() : RoutesTest("resourcesapi") {}
  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function. Without this
    // check the lines below would go on to use a database that may not be there.
    if (HasFatalFailure() || IsSkipped()) return;
    // "team": daemon edits, root views; "other": root only; "iso": NFS
    // isolated, root only.
    for (const char* name : {"team", "other", "iso"}) {
      model::SharedDrive d;
      d.name = name;
      d.settings.storage_pool_id = "pool-a";
      d.nfs_isolated = std::string(name) == "iso";
      model::CreateSharedDrive(db(), d);
      // The role rows refer to the drive by its id, so the drive's own row goes in first. root is
      // only a viewer on "team" but an editor on the other two, and daemon gets a role on "team"
      // alone.
      model::SharedDrivesUsersRoles owner{d.basic.id, root_,
                                          std::string(name) == "team" ? model::RoleViewerID : model::RoleEditorID};
      model::CreateSharedDrivesUsersRoles(db(), owner);
      if (std::string(name) == "team") {
        model::SharedDrivesUsersRoles editor{d.basic.id, daemon_, model::RoleEditorID};
        model::CreateSharedDrivesUsersRoles(db(), editor);
      }
      auto p = zdpath::NewSharedDrivePathByName(paths_, name);
      fs::create_directories(fs::path(p->String()) / ".data");
      // The trash folder exists before the first request, so tests that expect it to be empty have
      // something to look at: fs::is_empty throws on a missing path.
      fs::create_directories(fs::path(p->String()) / ".trashcan");
    }
    for (const char* user : {"root", "daemon"}) {
      auto p = zdpath::NewPersonalDrivePathByName(paths_, user);
      fs::create_directories(fs::path(p->String()) / ".data");
      fs::create_directories(fs::path(p->String()) / ".trashcan");
    }

    platform::zdcd::Options zo;
    zo.socket_path = (dir_ / "zdc.sock").string();
    zo.root = fs::canonical(dir_).string();
    zo.state_dir = (dir_ / "zdc-state").string();
    zdcd_ = std::make_unique<platform::zdcd::Daemon>(zo);
    // Started before the client is made and before any request, since client and daemon meet at
    // the socket path given in the options.
    zdcd_->Start();
    zdc_ = std::make_shared<client::Client>(zo.socket_path);

    files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
    shared::Deps sd;
    // The service paths here and the configuration client below are handed over as plain pointers.
    // The services do not keep them alive, so both must outlive services_.
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.drives = std::make_shared<drives::Drives>(handle());
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    sd.files = batchops::NewServicesFileBrowser(files_);
    sd.zdc = zdc_.get();
    // Work given to spawn runs on the calling thread and is done when spawn returns, so no
    // background task can outlive a test or race with its checks.
    sd.spawn = [](std::function<void()> f) { f(); };
    services_ = std::make_shared<shared::Services>(std::move(sd));

    Deps d;
    d.log = log_.Logger();
    d.services = services_;
    d.files = files_;
    // Reads the member at every call, so a test can change the pool's state between two requests
    // without building a new handler.
    d.pool_states = [this] { return std::vector<int>{pool_state_}; };
    d.report_create = [this](const std::string& user, const std::string& path) {
      std::lock_guard lock(mu_);
      created_.push_back(user + " " + path);
    };
    auto h = std::make_shared<ResourcesAPIHandler>(std::move(d));
    handler_ = h;
    router_ = vask::http::router::New("/api");
    // The patterns leave out "/api" because the router is created with that prefix. The ".*" lets
    // resourcePath contain slashes and also be empty, which addresses the data root of a drive.
    router_->GET("/v1/resources/mydrive/{resourcePath:.*}", [h](Context& c) { h->GetResources(c); });
    router_->DELETE("/v1/resources/mydrive/{resourcePath:.*}", [h](Context& c) { h->DeleteResource(c); });
    router_->POST("/v1/resources/mydrive/{resourcePath:.*}", [h](Context& c) { h->CreateResource(c); });
    router_->GET("/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}",
                 [h](Context& c) { h->GetSharedResources(c); });
    router_->POST("/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}",
                  [h](Context& c) { h->CreateSharedResource(c); });
    router_->DELETE("/v1/resources/shared/{sharedDriveName}/{resourcePath:.*}",
                    [h](Context& c) { h->DeleteSharedResource(c); });
    // Comes last, once every route is registered and all the objects behind the handlers exist.
    Serve();
  }
  // The order matters. The server goes first, so that requests stop before the handler loses its
  // parts; the services go before the configuration client they hold as a plain pointer, and that
  // client before its daemon. The base class cleans up at the end.
  void TearDown() override {
    server_.reset();
    router_.reset();
    handler_.reset();
    services_.reset();
    zdc_.reset();
    zdcd_.reset();
    RoutesTest::TearDown();
  }

  // The on-disk path of an item in the data tree of "team"; an empty rel gives the root of that
  // tree. Taking it from the path library keeps the folder layout out of the tests.
  fs::path Team(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetDataPath(rel).String();
  }
  fs::path TeamTrash(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetTrashPath(rel).String();
  }
  fs::path Mine(const char* user, const std::string& rel) {
    return zdpath::NewPersonalDrivePathByName(paths_, user)->GetDataPath(rel).String();
  }

  // State 2 lets requests through and 1 holds them back; the storage test switches between the
  // two.
  int pool_state_ = 2;
  // Guards created_, which the report callback fills while a request is served and the test body
  // reads.
  std::mutex mu_;
  // One entry per reported creation, in order: the user id, a blank and the full path on disk.
  std::vector<std::string> created_;
  std::unique_ptr<platform::zdcd::Daemon> zdcd_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<filebrowser::Client> files_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<ResourcesAPIHandler> handler_;
};

// 5500000000 bytes are 5.5 times 10^9, or about 5.12 times 2^30. Both give 5 once the fraction is
// dropped, so a figure rounded up to 6 would fail. The request ends in a slash and the answered
// path does not.
TEST_F(ResourcesAPITest, SharedListingShowsTheFileWithTheDriveQuotaInWholeGigabytes) {
  Write(Team("docs/report.pdf"), "0123456789");
  zdc_->DriveQuotaSet(zdpath::NewSharedDrivePathByName(paths_, "team")->String(), "5500000000");

  auto res = Do(daemon_, "GET", "/api/v1/resources/shared/team/docs/");
  ASSERT_EQ(res.status, 200) << res.body;
  auto data = Body(res)["data"];
  EXPECT_EQ(data["name"], "docs");
  EXPECT_EQ(data["path"], "/shared/team/docs");
  EXPECT_EQ(data["isDir"], true);
  EXPECT_EQ(data["numFiles"], 1);
  ASSERT_EQ(data["items"].size(), 1u) << data;
  EXPECT_EQ(data["items"][0]["name"], "report.pdf");
  EXPECT_EQ(data["items"][0]["path"], "/shared/team/docs/report.pdf");
  EXPECT_EQ(data["items"][0]["size"], 10);
  EXPECT_EQ(data["quota"], 5);
  // Only a lower bound, because the drive's usage may count more than the 10 bytes of content in
  // the one file.
  EXPECT_GE(data["usage"].get<std::int64_t>(), 10);

  // The drive's root is listed by its own name; a viewer may list it too.
  auto top = Do(root_, "GET", "/api/v1/resources/shared/team/");
  ASSERT_EQ(top.status, 200) << top.body;
  EXPECT_EQ(Body(top)["data"]["name"], "team");

  // Without the daemon the listing still answers, with no quota figures.
  zdcd_->Stop();
  auto without = Do(daemon_, "GET", "/api/v1/resources/shared/team/docs");
  ASSERT_EQ(without.status, 200) << without.body;
  // The quota was set above, so these zeros come from the stopped daemon and not from a drive
  // without a quota.
  EXPECT_EQ(Body(without)["data"]["quota"], 0);
  EXPECT_EQ(Body(without)["data"]["usage"], 0);
  // The answer is a plain 200, so the log is where the failed quota call shows.
  EXPECT_TRUE(log_.Contains("failed to get quota err"));
}

// On "iso" both users get 403, for different reasons: daemon has no role there, while root has one
// and is stopped by the isolation. Only root's row therefore expects the isolation code.
TEST_F(ResourcesAPITest, PermissionsAndIsolationDecideWhoMaySeeAndChangeASharedDrive) {
  Write(Team("docs/report.pdf"), "x");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool as_root;
    int status;
    const char* code;  // metadata code, or ""
  };
  // The two rows for missing items use daemon, the editor of "team". The role checks pass for that
  // user, so the 404 is about the item itself.
  const Case cases[] = {
      {"no role on the drive", "GET", "/api/v1/resources/shared/other/", false, 403, ""},
      {"no role on an isolated drive", "GET", "/api/v1/resources/shared/iso/", false, 403, ""},
      {"role on an isolated drive", "GET", "/api/v1/resources/shared/iso/", true, 403, "E_DRIVE_NFS_ISOLATED"},
      {"viewer creates", "POST", "/api/v1/resources/shared/team/new", true, 403, ""},
      {"viewer deletes", "DELETE", "/api/v1/resources/shared/team/docs/report.pdf", true, 403, ""},
      {"missing item", "GET", "/api/v1/resources/shared/team/nothing", false, 404, ""},
      {"missing item deleted", "DELETE", "/api/v1/resources/shared/team/nothing", false, 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Do(tc.as_root ? root_ : daemon_, tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status) << res.body;
    // Rows with an empty code assert the status alone.
    if (*tc.code) EXPECT_EQ(Body(res)["err"]["metadata"]["code"], tc.code) << res.body;
  }
  // A refusal must also leave the disk alone: no folder from the viewer's POST, and the file still
  // in its place.
  EXPECT_FALSE(fs::exists(Team("new")));
  EXPECT_TRUE(fs::exists(Team("docs/report.pdf")));
}

TEST_F(ResourcesAPITest, CreateMakesEveryMissingLevelPrivateAndOwnedByTheCaller) {
  // The creation's own mode, whatever the test runner's umask.
  const mode_t mask = ::umask(0);
  // The server runs in this process and a umask applies to the whole process, so both requests are
  // made while it is 0. A mask of 007 would turn a requested 0777 into the expected 0770 and hide
  // the difference.
  auto res = Do(daemon_, "POST", "/api/v1/resources/shared/team/a/b/c");
  auto mine = Do(root_, "POST", "/api/v1/resources/mydrive/x/y");
  ::umask(mask);
  // Asserted only after the umask is restored: a failing ASSERT returns from the test at once and
  // would leave the mask at 0 for the tests that follow.
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "null");
  ASSERT_EQ(mine.status, 200) << mine.body;

  // The levels above the requested folder are checked too, because mode and owner have to be set
  // on each created folder and not just on the last one.
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(rel);
    struct stat st {};
    ASSERT_EQ(::stat(Team(rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the check fails if one of
    // them is set.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_uid, UID("daemon"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(Mine("root", "x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, 0u);
  {
    std::lock_guard lock(mu_);
    // Three new levels under "team" give a single entry, for the folder that was asked for. The
    // list is compared before the repeated creation below, so it says nothing about how a repeat
    // is recorded.
    EXPECT_THAT(created_, ::testing::ElementsAre(daemon_.String() + " " + Team("a/b/c").string(),
                                                 root_.String() + " " + Mine("root", "x/y").string()));
  }

  // An existing folder is no failure; a file of that name, or a folder asked
  // below a file, is the caller's mistake, answered as the v2 folder route
  // answers it and without a server path.
  EXPECT_EQ(Do(daemon_, "POST", "/api/v1/resources/shared/team/a/b/c").status, 200);
  Write(Team("a/f"), "file");
  // The first target is the file itself, the second a folder beneath it; both must give the same
  // answer.
  for (const char* target : {"/api/v1/resources/shared/team/a/f", "/api/v1/resources/shared/team/a/f/g"}) {
    SCOPED_TRACE(target);
    auto clash = Do(daemon_, "POST", target);
    EXPECT_EQ(clash.status, 404) << clash.body;
    EXPECT_EQ(Body(clash)["err"]["msg"], "parent folder not found") << clash.body;
    // Team("") is the data root on disk, so this fails if the answer shows a full path from below
    // it.
    EXPECT_EQ(clash.body.find(Team("").string()), std::string::npos) << clash.body;
  }
  EXPECT_TRUE(fs::is_regular_file(Team("a/f")));
}

// The trash already holds "report.pdf", so the moved file becomes "report (1).pdf", with the
// number placed before the extension. The answered path is the one under /trash, with the new
// name.
TEST_F(ResourcesAPITest, DeleteMovesTheItemToTheTrashUnderTheFirstFreeName) {
  Write(Team("docs/report.pdf"), "new");
  Write(TeamTrash("report.pdf"), "old");
  auto res = Do(daemon_, "DELETE", "/api/v1/resources/shared/team/docs/report.pdf");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["data"]["path"], "/trash/shared/team/report (1).pdf") << res.body;
  EXPECT_FALSE(fs::exists(Team("docs/report.pdf")));
  // The contents tell the two files apart: "new" under the numbered name proves that the deleted
  // file is the one that arrived there.
  std::ifstream in(TeamTrash("report (1).pdf"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // The mark holds the folder the item came from, as a URL path and without the item's name.
  EXPECT_EQ(Mark(TeamTrash("report (1).pdf"), "user.sundrel.delete.from"), "/shared/team/docs");
  // The mark names the account by its numeric uid in decimal text, not by the user's UUID.
  EXPECT_EQ(Mark(TeamTrash("report (1).pdf"), "user.sundrel.delete.by"), std::to_string(UID("daemon")));

  Write(Mine("root", "docs/a.txt"), "a");
  auto mine = Do(root_, "DELETE", "/api/v1/resources/mydrive/docs");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Body(mine)["data"]["path"], "/trash/mydrive/docs");
  EXPECT_FALSE(fs::exists(Mine("root", "docs")));
  // The folder moved as one item. It lay at the top of the drive, so its origin is "/mydrive" with
  // nothing after it.
  EXPECT_EQ(Mark(zdpath::NewPersonalDrivePathByName(paths_, "root")->GetTrashPath("docs").String(),
                 "user.sundrel.delete.from"),
            "/mydrive");
}

TEST_F(ResourcesAPITest, DeleteOfADataRootIsRefusedAndMovesNothing) {
  Write(Team("keep.txt"), "k");
  Write(Mine("root", "keep.txt"), "k");
  for (const char* target : {"/api/v1/resources/mydrive/", "/api/v1/resources/shared/team/"}) {
    SCOPED_TRACE(target);
    // Index 18 is the first letter after "/api/v1/resources/", so 'm' means the personal drive.
    // The shared drive is tried as daemon because root is only a viewer there and would get a 403
    // from the permission check, whatever the target.
    auto res = Do(target[18] == 'm' ? root_ : daemon_, "DELETE", target);
    EXPECT_EQ(res.status, 403) << res.body;
  }
  EXPECT_TRUE(fs::exists(Team("keep.txt")));
  EXPECT_TRUE(fs::exists(Mine("root", "keep.txt")));
  EXPECT_TRUE(fs::is_empty(TeamTrash("/")));
  EXPECT_TRUE(fs::is_empty(zdpath::NewPersonalDrivePathByName(paths_, "root")->GetTrashPath("/").String()));
  // A listing after the refusal shows that the drive is still usable and its file still visible.
  auto listed = Do(root_, "GET", "/api/v1/resources/mydrive/");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Body(listed)["data"]["items"][0]["name"], "keep.txt");
}

TEST_F(ResourcesAPITest, LinksLeavingTheDriveAreNeverFollowed) {
  const fs::path outside = dir_ / "outside";
  Write(outside / "secret.txt", "secret");
  fs::create_directories(Team("/"));
  // The link itself lies inside the data tree of "team", while its target is in the temporary
  // folder but outside the drive.
  fs::create_directory_symlink(outside, Team("out"));
  struct Case {
    const char* method;
    const char* target;
  };
  // The link is tried as the item itself and as a parent on the way to a file, to a new folder and
  // to a deletion.
  const Case cases[] = {
      {"GET", "/api/v1/resources/shared/team/out/"},
      {"GET", "/api/v1/resources/shared/team/out/secret.txt"},
      {"POST", "/api/v1/resources/shared/team/out/made"},
      {"DELETE", "/api/v1/resources/shared/team/out/secret.txt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto res = Do(daemon_, tc.method, tc.target);
    EXPECT_EQ(res.status, 403) << res.body;
    // The closing quote in the pattern matters: the file's content as a JSON string would end in
    // secret", while a mere mention of "secret.txt" has a dot there and is allowed.
    EXPECT_THAT(res.body, ::testing::Not(HasSubstr("secret\"")));
  }
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  // A folder made through the link would show up here, outside the drive.
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_TRUE(fs::is_empty(TeamTrash("/")));
}

TEST_F(ResourcesAPITest, RefusedPathsAnswer400WithTheParserText) {
  // The router cleans "." and ".." away; a drive name holding a NUL byte
  // reaches the handler, which never makes a path of it.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // The name decodes to "te", a NUL byte and "am". No drive has that name, yet the answer is 400
    // and not 403, so the parameter check comes before the permission check.
    auto res = Do(daemon_, method, "/api/v1/resources/shared/te%00am/x");
    EXPECT_EQ(res.status, 400) << res.body;
    // The error text shows the NUL byte as "?".
    EXPECT_EQ(Body(res)["err"]["metadata"]["error"], "invalid path input: invalid file name(te?am)") << res.body;
  }
}

TEST_F(ResourcesAPITest, AUserWithoutAPersonalDriveGets404OnEveryPersonalRoute) {
  // A profile that names no pool: the user has no personal drive yet.
  const auto nia = model::testing::CreateUserWithPersonalDrive(db(), "nia", "");
  // Both the root of the drive and an item below it are requested, since the missing drive has to
  // be noticed before the item is looked for.
  for (const auto& [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/api/v1/resources/mydrive/"},
           {"GET", "/api/v1/resources/mydrive/docs"},
           {"POST", "/api/v1/resources/mydrive/docs"},
           {"DELETE", "/api/v1/resources/mydrive/docs"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto res = Do(nia, method, target);
    EXPECT_EQ(res.status, 404) << res.body;
    // The message separates this 404 from the one for a missing item.
    EXPECT_EQ(Body(res)["err"]["msg"], "personal drive not found") << res.body;
    EXPECT_EQ(res.body.find(dir_.string()), std::string::npos) << res.body;
  }
  // A user with a drive still gets 404 for an item that is not there.
  EXPECT_EQ(Do(daemon_, "GET", "/api/v1/resources/mydrive/none").status, 404);
}

TEST_F(ResourcesAPITest, AnUnknownSharedDriveIs404ForAManagerOnEveryRoute) {
  // Managers hold every permission whatever the name, so only the drive's
  // own row tells that it is not there.
  model::GroupsUsers manager{model::ManagerGroupID, daemon_};
  model::CreateGroupsUsers(db(), manager);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto res = Do(daemon_, method, "/api/v1/resources/shared/nowhere/x");
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(Body(res)["err"]["msg"], "shared drive not found") << res.body;
    EXPECT_EQ(res.body.find(dir_.string()), std::string::npos) << res.body;
  }
  // Walks the whole temporary tree, so a folder left behind by the POST would be found wherever it
  // was made.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find("nowhere"), std::string::npos) << e.path();
  }
  // Someone without a role on it is refused before that.
  EXPECT_EQ(Do(root_, "POST", "/api/v1/resources/shared/nowhere/x").status, 403);
}

TEST_F(ResourcesAPITest, EveryRouteWaitsForStorageBeforeLookingAtTheCaller) {
  pool_state_ = 1;
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/resources/mydrive/"},        {"DELETE", "/api/v1/resources/mydrive/x"},
      {"POST", "/api/v1/resources/mydrive/x"},      {"GET", "/api/v1/resources/shared/team/"},
      {"POST", "/api/v1/resources/shared/team/x"},  {"DELETE", "/api/v1/resources/shared/team/x"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(std::string(method) + " " + target);
    // Sent without the headers that would name a user. The answer is still the storage error, so
    // the storage gate ran before the identity check.
    auto res = vask::http::server::testing::Do(server_->Port(), method, target, {}, {});
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(Body(res)["err"]["metadata"]["error"], "storage is not ready") << res.body;
  }
  pool_state_ = 2;
  // The same request without a user, now with a ready pool, gets past the gate and is refused for
  // its missing identity.
  EXPECT_EQ(vask::http::server::testing::Do(server_->Port(), "GET", "/api/v1/resources/mydrive/", {}, {}).status, 403);
}

}  // namespace
}  // namespace sundrel::api::resources
