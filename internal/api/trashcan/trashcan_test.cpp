// The three v1 trash routes over real sockets: a real PostgreSQL, the real
// shared-drive manager's listing, the real file browser over drive folders
// of a temporary service folder, and items put into the trash by the
// services' trash move (both marks set). "root" and "daemon" are real
// accounts of this system: the deleter's mark holds the numeric user id.
#include "internal/api/trashcan/trashcan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/access/directory_testing.h"
#include "internal/access/lookups.h"
#include "internal/api/shared/directory_testing.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/model/store.h"
#include "internal/model/testing/users.h"
#include "internal/shareddrive/manager.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::trashcan {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using vask::http::router::Context;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;

using Users = shared::testing::AdaDirectory;

// The services' view of the real file browser, for the trash move.
class Browser final : public shared::FileBrowser {
 public:
  explicit Browser(std::shared_ptr<const filebrowser::Client> files) : files_(std::move(files)) {}
  model::Resource GetResource(const std::string& p) override { return files_->GetResource(p); }
  model::Resource GetResourceNoExpand(const std::string& p) override { return files_->GetResourceNoExpand(p); }
  // Kept as a plain pass-through, so NFS permission errors are dealt with by the same client code
  // that the trash handler uses directly.
  model::Resource GetResourceAndHandleNFSPermissionError(const std::string& p, bool isolated) override {
    return files_->GetResourceAndHandleNFSPermissionError(p, isolated);
  }
  // The client's pair of final path and status is repacked into the services' own result type. The
  // path comes back separately because it need not equal `dst`, for example when the name is
  // already taken there.
  MoveResult MoveResourceToOrFromTrashcan(const std::string& src, const std::string& dst, bool overwrite) override {
    auto [final_path, status] = files_->MoveResourceToOrFromTrashcan(src, dst, overwrite);
    return {final_path, status};
  }

 private:
  std::shared_ptr<const filebrowser::Client> files_;
};

std::string Mark(const fs::path& p, const char* name) {
  char buf[512];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

// The client events the handlers ask for and push, by name.
class RecordingNotifier final : public shared::Notifier {
 public:
  // This builder and the other empty ones keep their events out of `pushed`, so a test can count
  // attachment events without filtering.
  shared::ClientEvents NewResCreateEvents(const zdpath::DriveFilePath&, const model::Resource*) override { return {}; }
  shared::ClientEvents NewResUpdateEvents(const std::string&, const zdpath::DriveFilePath&,
                                          const model::Resource*) override {
    return {};
  }
  shared::ClientEvents NewResDeleteEvents(const zdpath::DriveFilePath&, const std::string&) override { return {}; }
  shared::ClientEvents NewStorageUpdateEvents(const zdpath::DriveFilePath&) override { return {}; }
  // The modification time is reduced to whether it is the zero time. A test can then compare the
  // whole JSON object without knowing any clock value.
  shared::ClientEvents NewResAttchCreateEvents(const zdpath::DriveFilePath& path, const std::string& url_path,
                                               std::string_view type, model::Time modify_time) override {
    return {{"RESOURCE_ATTACHMENT_CREATED",
             json{{"file", path.String()}, {"url", url_path}, {"type", type}, {"zeroTime", modify_time == model::Time{}}}
                 .dump()}};
  }
  // Bodies are parsed as they arrive, so tests compare JSON values and do not depend on key order
  // or spacing.
  void NotifyClients(const shared::ClientEvents& events) override {
    std::lock_guard lock(mu);
    for (const auto& e : events) pushed.push_back(json::parse(e.body));
  }
  // Guards `pushed`, which is filled while requests are served and read from the test's own
  // thread.
  std::mutex mu;
  std::vector<json> pushed;
};

// Builds the whole chain behind the routes: drives and roles in the database, matching folders on
// disk, then the file browser, the services, the drive manager and the handler on top. Root is the
// editor and daemon the viewer, so one fixture covers both allowed and refused calls.
class TrashcanAPITest : public shared::testing::RoutesTest {
 protected:
  TrashcanAPITest() : RoutesTest("trashcanapi") {}
  void SetUp() override {
    RoutesTest::SetUp();
    // A fatal failure or a skip in the base only leaves the base's own function, so it has to be
    // asked for here before the database and paths are used.
    if (HasFatalFailure() || IsSkipped()) return;
    // "team" takes most of the traffic, "empty" never gets anything into its trash, and "other" is
    // the drive that daemon has no role in.
    for (const char* name : {"team", "empty", "other"}) {
      model::SharedDrive d;
      d.name = name;
      d.settings.storage_pool_id = "pool-a";
      model::CreateSharedDrive(db(), d);
      for (const auto& u : {root_, daemon_}) {
        // Leaves daemon without a role in "other", which the listing test and the bad-input test
        // use to tell visible drives from hidden ones.
        if (std::string(name) == "other" && u == daemon_) continue;
        model::SharedDrivesUsersRoles r{d.basic.id, u, u == root_ ? model::RoleEditorID : model::RoleViewerID};
        model::CreateSharedDrivesUsersRoles(db(), r);
      }
      auto p = zdpath::NewSharedDrivePathByName(paths_, name);
      // The data and trash folders are made directly on disk, as no daemon runs here to create a
      // drive.
      fs::create_directories(fs::path(p->String()) / ".data");
      fs::create_directories(fs::path(p->String()) / ".trashcan");
    }
    // Both accounts get a personal drive, with the same pair of folders as a shared one.
    for (const char* user : {"root", "daemon"}) {
      auto p = zdpath::NewPersonalDrivePathByName(paths_, user);
      fs::create_directories(fs::path(p->String()) / ".data");
      fs::create_directories(fs::path(p->String()) / ".trashcan");
    }

    model::SharedDrive usb;
    // The id is derived from the volume's UUID, the same "VOL-1" that the USB details below carry,
    // so the two have to be changed together.
    usb.basic.id = drives::USBVolumeUUIDToDriveID("VOL-1");
    usb.type.value = "usb";
    usb.name = "stick";
    usb.usb = model::DriveUSBInfo{"S", "VOL-1", "exfat", 1, "rw"};
    model::CreateSharedDrive(db(), usb);
    usb_id_ = usb.basic.id.String();

    // One client serves both the services, through `Browser`, and the handler, directly. Moves
    // into the trash and restores out of it therefore work on the same folders.
    files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
    shared::Deps sd;
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.drives = std::make_shared<drives::Drives>(handle());
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    sd.directory_users = std::make_shared<Users>();
    sd.files = std::make_shared<Browser>(files_);
    // Runs the work on the calling thread, so it is finished when the call that handed it over
    // returns and tests need not wait or poll.
    sd.spawn = [](std::function<void()> f) { f(); };
    sd.notifications = notifier_;
    services_ = std::make_shared<shared::Services>(std::move(sd));

    shareddrive::Dependencies md;
    md.db = db_service_;
    // The listing never asks the daemon; nothing listens there.
    no_daemon_ = std::make_shared<client::Client>((dir_ / "no-daemon.sock").string());
    // Only a raw pointer is handed over, so the client is also held in a fixture member to keep it
    // alive as long as the manager.
    md.zdc = no_daemon_.get();
    md.pool_state = [](const std::string&) { return 2; };
    md.service_paths = &paths_;
    drives_ = shareddrive::NewManager(log_.Logger(), md);

    Deps d;
    d.log = log_.Logger();
    d.services = services_;
    d.files = files_;
    d.shared_drives = drives_;
    d.pool_states = [] { return std::vector<int>{2}; };
    // Captures the fixture and copies the map on each call, so a test can change a pool's status
    // after the server has started and see the effect in its next request.
    d.pool_statuses = [this] { return pool_statuses_; };
    // Inline here too: a notification the handler spawns is recorded before the handler goes on.
    d.spawn = [](std::function<void()> f) { f(); };
    handler_ = std::make_shared<TrashcanAPIHandler>(std::move(d));
    router_ = vask::http::router::New("/api");
    // Each route copies this shared pointer, so the handler lives as long as the router that calls
    // it.
    auto h = handler_;
    // The `.*` pattern takes the rest of the path with its slashes, so one route per method covers
    // a trash root, an item and anything below a trashed folder.
    router_->GET("/v1/trash-resources/{urlPath:.*}", [h](Context& c) { h->GetTrashResources(c); });
    router_->PUT("/v1/trash-resources/{urlPath:.*}", [h](Context& c) { h->RestoreTrashResources(c); });
    router_->DELETE("/v1/trash-resources/{urlPath:.*}", [h](Context& c) { h->DeleteTrashResources(c); });
    // Comes last, when the routes and all they capture are in place, because requests can arrive
    // from here on.
    Serve();
  }
  void TearDown() override {
    // The server goes first so that no request is running while the router, the handler and the
    // drive manager are released. The base's teardown follows once nothing of this fixture uses
    // what it provides.
    server_.reset();
    router_.reset();
    handler_.reset();
    drives_.reset();
    RoutesTest::TearDown();
  }

  zdpath::DriveFilePath Team(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetDataPath(rel);
  }
  // Names a place in the trash without moving anything there. Tests write to it to create items
  // that lack the marks a real trash move leaves.
  zdpath::DriveFilePath TeamTrash(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetTrashPath(rel);
  }
  // Moves the item to its drive's trash as the v2 "DELETE" does; the
  // final trash path.
  zdpath::DriveFilePath Trash(const zdpath::DriveFilePath& item) {
    // The target starts as a copy of the item so that it stays in the same drive. Only the base
    // name is kept: "docs/report.pdf" becomes "/report.pdf" in the trash, and the folder it came
    // from survives only in the mark.
    zdpath::DriveFilePath dst = item;
    dst.SetTrashRoot().ReplaceFilePath("/" + item.BaseName());
    auto [final_path, status] = services_->MoveToTrashcan(root_.String(), "root", item, dst);
    EXPECT_EQ(status, 200);
    // The move may settle on another name than the one asked for, so callers should use this
    // result and not rebuild the path.
    return final_path.value_or(dst);
  }

  std::string usb_id_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<filebrowser::Client> files_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<client::Client> no_daemon_;
  std::shared_ptr<shareddrive::Manager> drives_;
  // The key has to match the storage pool id given to the drives in `SetUp`; otherwise their pool
  // would have no status here.
  std::map<std::string, std::string> pool_statuses_{{"pool-a", "ready"}};
  std::shared_ptr<TrashcanAPIHandler> handler_;
};

// Follows one file name through listing, refusal, restore, name clashes and purge. The steps build
// on each other's files, so their order matters.
TEST_F(TrashcanAPITest, TrashedFileIsListedRestoredToItsFolderAndPurged) {
  Write(Team("docs/report.pdf").String(), "v1");
  auto trashed = Trash(Team("docs/report.pdf"));
  // The mark holds the folder the item lay in, as a client path, not the item's own path. The
  // restore adds the item's name again.
  EXPECT_EQ(Mark(trashed.String(), "user.sundrel.delete.from"), "/shared/team/docs");
  EXPECT_EQ(Mark(trashed.String(), "user.sundrel.delete.by"), "0");

  // Asked as daemon, to show that a viewer's role is enough for listing.
  auto list = Do(daemon_, "GET", "/api/v1/trash-resources/trash/shared/team");
  ASSERT_EQ(list.status, 200) << list.body;
  auto data = json::parse(list.body)["data"];
  EXPECT_EQ(data["name"], "team");
  EXPECT_EQ(data["extension"], "");
  ASSERT_EQ(data["items"].size(), 1u) << data;
  auto item = data["items"][0];
  EXPECT_EQ(item["name"], "report.pdf");
  EXPECT_EQ(item["path"], "/trash/shared/team/report.pdf");
  // The two marks come back in the listing: the folder as it was stored, and the numeric user id
  // turned into a display name by the directory.
  EXPECT_EQ(item["deletedFrom"], "/shared/team/docs");
  EXPECT_EQ(item["deletedBy"]["fullName"], "Ada Lovelace");

  // A viewer may look but not restore or purge.
  EXPECT_EQ(Do(daemon_, "PUT", "/api/v1/trash-resources/trash/shared/team/report.pdf").status, 403);
  EXPECT_EQ(Do(daemon_, "DELETE", "/api/v1/trash-resources/trash/shared/team/report.pdf").status, 403);
  // Both refusals have to come before any file is touched.
  EXPECT_TRUE(fs::exists(trashed.String()));

  auto restored = Do(root_, "PUT", "/api/v1/trash-resources/trash/shared/team/report.pdf");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json::parse(restored.body)["data"]["path"], "/shared/team/docs/report.pdf");
  EXPECT_FALSE(fs::exists(trashed.String()));
  // A restored file must not keep its marks, or it would still carry a place and a deleter from an
  // earlier stay in the trash.
  EXPECT_EQ(Mark(Team("docs/report.pdf").String(), "user.sundrel.delete.from"), "<none>");
  EXPECT_EQ(Mark(Team("docs/report.pdf").String(), "user.sundrel.delete.by"), "<none>");

  // Same name taken: "(1)", then with override the existing file is replaced.
  Write(Team("docs/report.pdf").String(), "v1");
  // A second file of the same name but from another folder. The trash name is free again because
  // the first file was restored, so it is trashed as plain "report.pdf".
  Write(Team("docs/tmp/report.pdf").String(), "v2");
  Trash(Team("docs/tmp/report.pdf"));
  fs::remove_all(Team("docs/tmp").String());
  // The mark names docs/tmp, which is gone: it lands at the data root.
  auto at_root = Do(root_, "PUT", "/api/v1/trash-resources/trash/shared/team/report.pdf");
  ASSERT_EQ(at_root.status, 200) << at_root.body;
  EXPECT_EQ(json::parse(at_root.body)["data"]["path"], "/shared/team/report.pdf");

  // Placed by hand with only the origin mark set. The length 17 is that of "/shared/team/docs" (7
  // + 5 + 5) without a closing zero byte, since attribute values are stored by length.
  Write(TeamTrash("report.pdf").String(), "v3");
  ::setxattr(TeamTrash("report.pdf").String().c_str(), "user.sundrel.delete.from", "/shared/team/docs", 17, 0);
  // The value "yes" does not count as an override, so the existing file stays and the number goes
  // before the extension: "report.pdf" becomes "report (1).pdf".
  auto renamed = Do(root_, "PUT", "/api/v1/trash-resources/trash/shared/team/report.pdf?override=yes");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json::parse(renamed.body)["data"]["path"], "/shared/team/docs/report (1).pdf");

  Write(TeamTrash("report.pdf").String(), "v4");
  ::setxattr(TeamTrash("report.pdf").String().c_str(), "user.sundrel.delete.from", "/shared/team/docs", 17, 0);
  auto replaced = Do(root_, "PUT", "/api/v1/trash-resources/trash/shared/team/report.pdf?override=true");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(json::parse(replaced.body)["data"]["path"], "/shared/team/docs/report.pdf");
  // The path alone could also belong to the old file, so the content is read: "v1" was there
  // before, and "v4" proves the replacement.
  std::ifstream in(Team("docs/report.pdf").String());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "v4");

  // Purge.
  Write(Team("old/x.txt").String(), "x");
  auto old = Trash(Team("old"));
  EXPECT_EQ(Do(root_, "DELETE", "/api/v1/trash-resources/trash/shared/team/old").status, 200);
  EXPECT_FALSE(fs::exists(old.String()));
  // Gone from the trash: not found, as its restore would be.
  EXPECT_EQ(Do(root_, "DELETE", "/api/v1/trash-resources/trash/shared/team/old").status, 404);
}

// Checks that the event names the place the file was restored to, both as a path on disk and as a
// client path, and not its place in the trash.
TEST_F(TrashcanAPITest, ARestoredItemsThumbnailIsAnnouncedAtItsNewPlace) {
  Write(Team("docs/photo.jpg").String(), "jpeg");
  Trash(Team("docs/photo.jpg"));
  auto restored = Do(root_, "PUT", "/api/v1/trash-resources/trash/shared/team/photo.jpg");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Reading right after the answer works because the handler's spawned work runs inline. The lock
  // is still needed, as the push came from a thread of the server.
  std::lock_guard lock(notifier_->mu);
  ASSERT_EQ(notifier_->pushed.size(), 1u);
  // No thumbnail was made: the zero time.
  EXPECT_EQ(notifier_->pushed[0], json({{"file", Team("docs/photo.jpg").String()},
                                        {"url", "/shared/team/docs/photo.jpg"},
                                        {"type", "thumbnail"},
                                        {"zeroTime", true}}));
}

// Only the folder that was moved carries marks, so what the listing says about its children has to
// be taken from the folder itself.
TEST_F(TrashcanAPITest, TrashedFolderListingGivesItsDeleterToEveryChild) {
  Write(Team("album/a.jpg").String(), "a");
  Write(Team("album/b.jpg").String(), "b");
  Trash(Team("album"));
  auto list = Do(root_, "GET", "/api/v1/trash-resources/trash/shared/team/album");
  ASSERT_EQ(list.status, 200) << list.body;
  auto items = json::parse(list.body)["data"]["items"];
  ASSERT_EQ(items.size(), 2u);
  for (const auto& i : items) {
    EXPECT_EQ(i["deletedBy"]["fullName"], "Ada Lovelace") << i;
    // The deleter is passed down to the children but the origin is not. A child has no mark of its
    // own, so its field is present and empty.
    EXPECT_EQ(i["deletedFrom"], "") << i;
  }
  // An item inside a trashed folder goes back to that folder of the data
  // root, here re-created by nobody: the top of the data root.
  auto restored = Do(root_, "PUT", "/api/v1/trash-resources/trash/shared/team/album/a.jpg");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json::parse(restored.body)["data"]["path"], "/shared/team/a.jpg");
}

// The mark is data stored with the file, so it must not be able to direct a restore out of the
// drive. The three values name another shared drive, a personal drive and a place in a trash.
TEST_F(TrashcanAPITest, MarkNamingAnotherDriveRestoresToThisDrivesDataRoot) {
  for (const char* mark : {"/shared/other/secret", "/mydrive/docs", "/trash/shared/team/x"}) {
    Write(TeamTrash("moved.txt").String(), mark);
    ::setxattr(TeamTrash("moved.txt").String().c_str(), "user.sundrel.delete.from", mark, std::strlen(mark), 0);
    // The folder named by the first mark really exists, and root is an editor there. Falling back
    // to the data root can then be explained neither by a missing folder nor by a missing role.
    fs::create_directories(zdpath::NewSharedDrivePathByName(paths_, "other")->GetDataPath("secret").String());
    auto res = Do(root_, "PUT", "/api/v1/trash-resources/trash/shared/team/moved.txt");
    ASSERT_EQ(res.status, 200) << mark << res.body;
    EXPECT_EQ(json::parse(res.body)["data"]["path"], "/shared/team/moved.txt") << mark;
    // Clears the name for the next round, which would otherwise be restored as "moved (1).txt".
    fs::remove(Team("moved.txt").String());
  }
  EXPECT_TRUE(fs::is_empty(zdpath::NewSharedDrivePathByName(paths_, "other")->GetDataPath("secret").String()));
}

// Covers the form without an item name: a purge of the trash root removes what is in it, for a
// personal drive and for its owner.
TEST_F(TrashcanAPITest, PersonalTrashAndWholeTrashPurge) {
  auto mine = zdpath::NewPersonalDrivePathByName(paths_, "daemon");
  Write(mine->GetDataPath("a.txt").String(), "a");
  Write(mine->GetDataPath("b.txt").String(), "b");
  for (const char* n : {"a.txt", "b.txt"}) {
    zdpath::DriveFilePath src = mine->GetDataPath(n);
    zdpath::DriveFilePath dst = mine->GetTrashPath(n);
    // Calls the service directly because the fixture's `Trash` moves items in root's name, while
    // these belong to daemon.
    EXPECT_EQ(services_->MoveToTrashcan(daemon_.String(), "daemon", src, dst).second, 200);
  }
  auto list = Do(daemon_, "GET", "/api/v1/trash-resources/trash/mydrive");
  ASSERT_EQ(list.status, 200) << list.body;
  auto data = json::parse(list.body)["data"];
  EXPECT_EQ(data["name"], "mydrive");
  EXPECT_EQ(data["items"].size(), 2u);
  // `rfind` with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(data["items"][0]["path"].get<std::string>().rfind("/trash/mydrive/", 0), 0u) << data;

  EXPECT_EQ(Do(daemon_, "DELETE", "/api/v1/trash-resources/trash/mydrive").status, 200);
  // The content goes but the trash folder stays, so that later moves into the trash still find it.
  EXPECT_TRUE(fs::is_empty(mine->GetTrashPath("/").String()));
  EXPECT_TRUE(fs::exists(mine->GetTrashPath("/").String()));
  EXPECT_EQ(Do(daemon_, "DELETE", "/api/v1/trash-resources/trash/mydrive").status, 200);  // empty trash
}

// A user who trashes a link he made reaches nothing through it: neither a
// purge nor a restore below the link touches the files it leads to, in a
// drive he has no role in, and the link itself is purged as a link.
TEST_F(TrashcanAPITest, PurgeAndRestoreBelowATrashedLinkAreRefused) {
  Write(Team("private/secret.txt").String(), "theirs");
  auto mine = zdpath::NewPersonalDrivePathByName(paths_, "daemon");
  fs::create_directories(mine->GetDataPath("/").String());
  // The link leads from daemon's own drive into "team", past the checks a request for that drive
  // would go through.
  fs::create_symlink(Team("private").String(), mine->GetDataPath("link").String());
  EXPECT_EQ(services_->MoveToTrashcan(daemon_.String(), "daemon", mine->GetDataPath("link"), mine->GetTrashPath("link")).second,
            200);
  // `is_symlink` does not follow the link, so this holds only if the link itself was moved. If its
  // target had been moved instead, the refusals below would prove nothing.
  ASSERT_TRUE(fs::is_symlink(mine->GetTrashPath("link").String()));

  EXPECT_EQ(Do(daemon_, "DELETE", "/api/v1/trash-resources/trash/mydrive/link/secret.txt").status, 403);
  EXPECT_EQ(Do(daemon_, "PUT", "/api/v1/trash-resources/trash/mydrive/link/secret.txt").status, 403);
  std::ifstream in(Team("private/secret.txt").String());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  // The restore would have put the file here, under its base name. `symlink_status` is used so
  // that a dangling link left behind would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine->GetDataPath("secret.txt").String())));

  EXPECT_EQ(Do(daemon_, "DELETE", "/api/v1/trash-resources/trash/mydrive/link").status, 200);
  // The link's target still exists, so the question is put to the link itself. A plain
  // `exists(path)` follows links and would report on the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine->GetTrashPath("link").String())));
  EXPECT_TRUE(fs::exists(Team("private/secret.txt").String()));
}

// A drive is listed when the user has a role in it, its trash is not empty and its pool is usable.
// "empty" fails the second condition, and "other" fails the first for daemon.
TEST_F(TrashcanAPITest, SharedTrashcansListDrivesWhoseTrashHoldsSomething) {
  Write(Team("x.txt").String(), "x");
  Trash(Team("x.txt"));
  // Written straight into the trash without any marks, so the listing has to count what is there
  // and not what is marked.
  Write(zdpath::NewSharedDrivePathByName(paths_, "other")->GetTrashPath("y.txt").String(), "y");
  auto names = [&](const model::Uuid& as, const char* path) {
    auto res = Do(as, "GET", path);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    // Kept in a named variable because `["data"]` returns a reference into the parsed document,
    // which would be gone before the loop ran if it were a temporary.
    const json body = json::parse(res.body);
    for (const auto& d : body["data"]) out.push_back(d["name"]);
    return out;
  };
  EXPECT_THAT(names(root_, "/api/v1/trash-resources/trash/shared"), UnorderedElementsAre("team", "other"));
  // The trailing slash is deliberate: the list of trashes has to answer with and without it.
  EXPECT_THAT(names(daemon_, "/api/v1/trash-resources/trash/shared/"), UnorderedElementsAre("team"));
  // Takes effect at the next request, since the handler asks for the pool statuses through the
  // fixture each time.
  pool_statuses_["pool-a"] = "suspended";
  EXPECT_TRUE(names(root_, "/api/v1/trash-resources/trash/shared").empty());
}

// A restore that fails answers with the item as the client named it; the
// server's own paths stay in the log.
TEST_F(TrashcanAPITest, AFailedRestoreAnswersWithoutTheServersPaths) {
  // Outside the drive but still below the temporary folder, so searching for that folder's path
  // also catches leaks of this target.
  const fs::path outside = dir_ / "outside";
  Write((outside / "in" / "f.txt").string(), "f");
  // A link in the trash that leads out of the drive: nothing below it is
  // reached, the restore is refused.
  fs::create_directory_symlink(outside, TeamTrash("/out").String());
  // A mark naming a folder that is a link out of the drive.
  fs::create_directory_symlink(outside / "in", Team("/esc").String());
  Write(TeamTrash("/m.txt").String(), "m");
  ::setxattr(TeamTrash("/m.txt").String().c_str(), "user.sundrel.delete.from", "/shared/team/esc", 16, 0);
  // A file trashed from a folder that was then replaced by a link out of
  // the drive.
  Write(Team("docs/f2.txt").String(), "f2");
  // The order matters: the file is trashed while "docs" is a real folder, so its mark is an
  // ordinary one. Only afterwards does the same name lead out of the drive.
  Trash(Team("docs/f2.txt"));
  fs::remove_all(Team("docs").String());
  fs::create_directory_symlink(outside / "in", Team("/docs").String());
  struct Case {
    std::string name;
    std::string item;
    std::string error;
    int status;
  };
  const std::vector<Case> cases = {
      {"below a link", "trash/shared/team/out/in/f.txt", "", 403},
      // Refused as a listing through the link is, not an internal error.
      {"marked folder is a link out", "trash/shared/team/m.txt", "", 403},
      {"folder replaced by a link out", "trash/shared/team/f2.txt", "", 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cleared for each case, so that the log check at the end of the round cannot be met by lines
    // from an earlier case.
    log_.Clear();
    auto res = Do(root_, "PUT", "/api/v1/trash-resources/" + tc.item);
    EXPECT_EQ(res.status, tc.status);
    // This check and the log check below belong together: the temporary folder's path may not
    // reach the client, but has to be in the log for whoever looks into the failure.
    EXPECT_THAT(res.body, Not(HasSubstr(dir_.string())));
    if (!tc.error.empty()) {
      EXPECT_EQ(json::parse(res.body)["err"]["metadata"]["error"], tc.error) << res.body;
    }
    EXPECT_TRUE(log_.Contains(dir_.string()));
  }
  // A refused restore has to leave the item in the trash, where it can still be restored elsewhere
  // or purged.
  EXPECT_TRUE(fs::exists(TeamTrash("/m.txt").String()));
  EXPECT_TRUE(fs::exists(TeamTrash("/f2.txt").String()));
  // Nothing outside changed.
  std::vector<std::string> outside_names;
  // The iterator does not follow directory links by default, so this walks just the real tree: the
  // folder "in" and its one file.
  for (const auto& e : fs::recursive_directory_iterator(outside)) outside_names.push_back(e.path().string());
  EXPECT_THAT(outside_names, UnorderedElementsAre((outside / "in").string(), (outside / "in" / "f.txt").string()));
}

// A user whose profile names no pool yet has no personal drive: its trash
// is not found, whatever is asked of it.
TEST_F(TrashcanAPITest, PersonalTrashOfAUserWithoutAPersonalDriveIsNotFound) {
  // The empty last argument is the pool name, which leaves the user with an account but no place
  // for a personal drive.
  const model::Uuid newbie = model::testing::CreateUserWithPersonalDrive(db(), "newbie", "");
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // The trash root and an item below it are both tried with each method, since the missing drive
    // has to be noticed before any of them looks for the item.
    for (const char* path : {"/api/v1/trash-resources/trash/mydrive", "/api/v1/trash-resources/trash/mydrive/a.txt"}) {
      auto r = Do(newbie, method, path);
      EXPECT_EQ(r.status, 404) << method << " " << path << ": " << r.body;
      // The message is checked as well as the status, because a missing item is also answered with
      // 404.
      EXPECT_NE(r.body.find("personal drive not found"), std::string::npos) << method << " " << path << ": " << r.body;
    }
  }
  // A malformed path is still the caller's mistake.
  EXPECT_EQ(Do(newbie, "GET", "/api/v1/trash-resources/trash/nodrive/x").status, 400);
}

TEST_F(TrashcanAPITest, BadInput) {
  // USB drives have no trash.
  const std::string usb = "/api/v1/trash-resources/trash/drives/" + usb_id_ + "/files/x";
  // One row per request, all sent as daemon, who is a viewer in "team" and has no role in "other".
  struct Case {
    const char* method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/api/v1/trash-resources/mydrive/docs", 403},
      {"PUT", "/api/v1/trash-resources/shared/team/docs", 403},
      {"DELETE", "/api/v1/trash-resources/shared/team/docs", 403},
      {"GET", "/api/v1/trash-resources/trash/nodrive/x", 400},
      {"GET", "/api/v1/trash-resources/trash/shared", 200},
      {"PUT", "/api/v1/trash-resources/trash/shared/team", 403},  // the trash root is no item
      {"PUT", "/api/v1/trash-resources/trash/mydrive/missing.txt", 404},
      {"GET", "/api/v1/trash-resources/trash/shared/team/missing.txt", 404},
      {"GET", "/api/v1/trash-resources/trash/shared/other", 403},  // no role
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do(daemon_, c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
  // A purge of what is not in the trash is answered as the restore answers
  // it; nothing else of the trash goes.
  Write(TeamTrash("kept.txt").String(), "k");
  // Three ways not to exist: a missing name, a name below a missing folder, and a name below a
  // plain file. The last is a different error to the file system, yet has to be answered with the
  // same 404.
  for (const char* name : {"missing.txt", "missing/below.txt", "kept.txt/below.txt"}) {
    auto r = Do(root_, "DELETE", std::string("/api/v1/trash-resources/trash/shared/team/") + name);
    EXPECT_EQ(r.status, 404) << name << ": " << r.body;
    EXPECT_EQ(r.body.find(dir_.string()), std::string::npos) << name << ": " << r.body;
  }
  EXPECT_TRUE(fs::exists(TeamTrash("kept.txt").String()));
  for (const char* m : {"GET", "PUT", "DELETE"})
    EXPECT_THAT(Do(daemon_, m, usb).status, ::testing::AnyOf(400, 403)) << m;
  // Sent with the plain test client and not the fixture's `Do`, so no user is given and the
  // request is refused.
  EXPECT_EQ(vask::http::server::testing::Do(server_->Port(), "GET", "/api/v1/trash-resources/trash/mydrive").status,
            403);
}

}  // namespace
}  // namespace sundrel::api::trashcan
