/*
 * Builds a complete running server for each test and gives the tests small helpers to call it and
 * to look at the disk. SetUp works from the bottom up: database rows and drive folders, the shared
 * services, the upload manager, store and uploader that call into one another, the handlers, and
 * last the routes and the socket. A request made by Do names its user in a header, is signed in by
 * the server callback and goes by its path to the v1 upload route or the v2 item routes. The spawn
 * hooks run their work inline, so the effects of such work are in place when the answer arrives.
 * TearDown stops the server before it drops what the callback uses.
 */
#pragma once

// The fixture of the drive item route tests: a real PostgreSQL with the drive
// rows, drive folders of a temporary volume, the real upload store behind
// the upload start, and every item route on a real socket. Files are made by
// this process, so their owner is the account "root" of this system. The
// service paths handed to everything (`paths_`) put each pool's service
// folder in the volume.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/access/lookups.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/filebrowser/client.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/model/store.h"
#include "internal/model/testing/users.h"
#include "internal/upload/server_route.h"
#include "internal/upload/status_store.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/encoding/base64.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::drivefiles::testing {


namespace fs = std::filesystem;
namespace db = vask::database;
using nlohmann::json;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;

// The directory's records by user id; unknown ids have an empty record.
using Directory = sundrel::access::testing::FakeDirectory;

// The directory's users: "root" is Rosa Root.
class Users final : public nlpgo::UserSource {
 public:
  // The list is built once and shared as const, so both lookups below give the same single user.
  Users() {
    model::NosUser u;
    u.id = model::Uuid::MustParse("0b6f7f1e-2a3c-4d5e-8f90-a1b2c3d4e5f6");
    u.username = "root";
    u.first_name = "Rosa";
    u.last_name = "Root";
    u.full_name = "Rosa Root";
    users_ = std::make_shared<const std::vector<model::NosUser>>(std::vector<model::NosUser>{u});
  }
  nlpgo::UserList GetAllUsersWithCache() override { return users_; }
  // The argument is ignored: whatever is asked for, the answer is the full list.
  std::vector<model::NosUser> GetUsers(const std::string&) override { return *users_; }

 private:
  nlpgo::UserList users_;
};

// Only "pool-s" has a status. Any other id, "pool-a" included, throws not-found, so drives on
// "pool-a" exercise the case of a failed status lookup.
class Pools final : public PoolStatus {
 public:
  std::string GetStoragePoolStatus(const std::string& id) override {
    if (id == "pool-s") return "suspended";
    throw vask::errors::Error(vask::errors::Kind::kNotFound, "no such pool");
  }
};

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one has to check that it exists.
inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The temporary stream is closed at the end of the statement, so the bytes can be read back on the
// next line. Existing content is replaced, and a missing parent folder is not created.
inline void Write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// The item path as a client writes it into the route: percent-encoded, and
// that text encoded again as a path segment.
inline std::string Segment(std::string_view path) {
  // "a b" becomes "a%20b" here and "a%2520b" below. A slash becomes "%2F" and then "%252F", so a
  // whole item path stays within the one :filePath segment of the route.
  std::string once;
  // The byte must be unsigned: isalnum is undefined for negative values, and a UTF-8 byte such as
  // C3 has to format as "%C3".
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      once.push_back(static_cast<char>(ch));
    } else {
      once += fmt::format("%{:02X}", ch);
    }
  }
  std::string twice;
  // After the first pass only unreserved characters and "%" are left, so "%" is the one character
  // the second pass has to encode.
  for (char ch : once) twice += ch == '%' ? std::string("%25") : std::string(1, ch);
  return twice;
}

// Tests may override VolumeDir, MoreServiceDeps and MoreDeps. SetUp calls them after construction,
// so the overrides of a derived fixture take effect, but they run before the derived part of
// SetUp.
class DriveFilesTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/drivefiles-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the template is a
    // writable array and not a string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    volume_ = VolumeDir();
    for (const char* pool : {"pool-a", "pool-s"}) fs::create_directories(volume_ / pool / ".srv" / ".sundrel");
    // The services and handlers below get a pointer to paths_, so the helper must be in place
    // before they resolve a drive path.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewMultiPoolVolumePaths(volume_.string()),
        [] { return std::string("pool-a"); }));

    root_ = NewUser("root");
    daemon_ = NewUser("daemon");
    team_ = NewDrive("team", "pool-a");
    isolated_ = NewDrive("isolated", "pool-a", true);
    suspended_ = NewDrive("frozen", "pool-s");
    auto inactive = NewDrive("inactive", "pool-a");
    // NewDrive has no status parameter, so the drive is created first and its row changed
    // afterwards.
    db().Exec("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1", {inactive});
    inactive_ = inactive;
    // Of the shared drives, only "team" gets a role row for root_ here. daemon_ gets no drive
    // role, only membership of the manager group.
    model::SharedDrivesUsersRoles editor{model::Uuid::MustParse(team_), root_, model::RoleEditorID};
    model::CreateSharedDrivesUsersRoles(db(), editor);
    model::GroupsUsers manager{model::ManagerGroupID, daemon_};
    model::CreateGroupsUsers(db(), manager);
    // Only root's personal drive and "team" get their folders. A test that puts files in another
    // drive has to make that drive's folders itself.
    for (const auto& d :
         {zdpath::NewPersonalDrivePathByName(paths_, "root"), zdpath::NewSharedDrivePathByName(paths_, "team")}) {
      fs::create_directories(fs::path(d->String()) / ".data");
      fs::create_directories(fs::path(d->String()) / ".trashcan");
      fs::create_directories(fs::path(d->String()) / ".uploads");
    }
    // Host paths, so that a test can place or inspect files without going through a route.
    data_ = zdpath::NewSharedDrivePathByName(paths_, "team")->String() + "/.data";
    trash_ = zdpath::NewSharedDrivePathByName(paths_, "team")->String() + "/.trashcan";

    registry_ = std::make_shared<drives::Drives>(handle());
    shared::Deps sd;
    sd.log = log_.Logger();
    db_service_ = temp().StartService();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.drives = registry_;
    sd.service_paths = &paths_;
    directory_ = std::make_shared<Directory>();
    sd.directory = directory_;
    sd.directory_users = std::make_shared<Users>();
    // The hook has to run before sd is moved into the services; a later change would not reach
    // them.
    MoreServiceDeps(sd);
    services_ = std::make_shared<shared::Services>(std::move(sd));
    // The clock stands still, so the times the status store takes from it are the same in every
    // run.
    statuses_ = std::make_shared<upload::StatusStore>(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); });
    // The order matters: the store takes the manager's verify and failure callbacks, the uploader
    // takes the store's composer, and the completion handler is set once the uploader exists.
    manager_ = uploadapi::NewUploadManager(paths_, log_.Logger(), services_, statuses_);
    store_ = fileupload::NewFileStoreManager(
        log_.Logger(), handle(),
        {fileupload::WithServicePaths(paths_),
         fileupload::WithVerifyFunc(manager_->VerifyFunc()),
         fileupload::WithFinishFailedFunc(manager_->FinishFailedFunc()),
         fileupload::WithUploadThumbnailMoveFunc(filestore::MoveThumbnailWithCreateDirFn())});
    uploader_ = fileupload::NewUploader("/api/v1/files", store_->Composer(), log_.Logger(),
                                        {.spawn = [](std::function<void()> f) { f(); }});
    uploader_->SetCompleteUploadHandler(manager_->CompleteUploadHandler());
    uploadapi::Deps ud;
    ud.log = log_.Logger();
    ud.services = services_;
    ud.uploader = uploader_;
    ud.statuses = statuses_;
    ud.db = handle();
    // Both APIs share one uploader, so an upload started on a v2 route can be continued by PATCH
    // on the v1 route.
    v1_files_ = std::make_shared<uploadapi::FilesAPIHandler>(std::move(ud));

    base_ = std::make_shared<frame::ApiBase>();
    base_->logger = log_.Logger();
    Deps d;
    d.log = log_.Logger();
    d.base = base_;
    d.services = services_;
    d.files = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
    d.service_paths = &paths_;
    d.uploader = uploader_;
    d.files_api = v1_files_;
    d.pools = std::make_shared<Pools>();
    // With inline work, the notification and thumbnail steps of a delete are finished before its
    // answer is written.
    d.spawn = [](std::function<void()> f) { f(); };
    MoreDeps(d);
    api_ = New(std::move(d));

    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& item = engine_->Group("/api/v2/drives").Group("/:driveId").Group("/files/:filePath");
    auto api = api_;
    item.GET("", {api->Wrap([api](auto& c, const auto& dr, const auto& p) { api->GetFileInfo(c, dr, p); })});
    item.POST("", {api->Wrap([api](auto& c, const auto& dr, const auto& p) { api->PostFile(c, dr, p); })});
    // Registers a handler given as a member pointer. The inner lambda copies the pointer and the
    // shared api, because it is called long after this helper has gone out of scope.
    auto route = [&](const char* method, const char* path, auto member) {
      item.Handle(method, path, {api->Wrap([api, member](auto& c, const auto& dr, const auto& p) {
                    ((*api).*member)(c, dr, p);
                  })});
    };
    route("GET", "/children", &DriveFilesAPI::ListChildren);
    route("GET", "/content", &DriveFilesAPI::DownloadFiles);
    route("DELETE", "", &DriveFilesAPI::DeleteFile);
    route("GET", "/thumbnail", &DriveFilesAPI::DownloadThumbnail);
    route("POST", "/thumbnail", &DriveFilesAPI::UploadThumbnail);
    route("GET", "/streaming/vod.m3u8", &DriveFilesAPI::GetStreamingVodM3u8);
    route("GET", "/streaming/media.mp4", &DriveFilesAPI::GetStreamingMediaMP4);
    route("POST", "/check-filenames", &DriveFilesAPI::CheckFilenames);
    v1_ = vask::http::router::New("/api");
    auto h = v1_files_;
    v1_->PATCH("/v1/files/{uploadID:" + std::string(upload::kUploadIDPattern) + "}",
               [h](vask::http::router::Context& c) { h->PatchFile(c); });
    vask::http::server::ServerOptions o;
    // Upload chunks are read from the connection as they arrive; requests of other methods are not
    // streamed.
    o.stream_body = [](const vask::http::server::Request& r) { return r.method == "PATCH"; };
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          // Sign-in comes before the dispatch, because the handlers of both APIs look up the login
          // user on the request.
          shared::testing::SignIn(r);
          if (r.path.rfind("/api/v1/files", 0) == 0) return v1_->Router().ServeHTTP(w, r);
          // As the program mounts its v2 routes: times in the request's format.
          const frame::TimeFormatScope scope(
              frame::GetAttachmentFromContext(vask::http::router::GroupContext(w, r, nullptr, false)));
          engine_->ServeHTTP(w, r);
        },
        o);
  }

  void TearDown() override {
    // The server goes first: its callback uses engine_ and v1_ through this, so no request may be
    // running when they are released.
    server_.reset();
    engine_.reset();
    v1_.reset();
    api_.reset();
    v1_files_.reset();
    uploader_.reset();
    // GoogleTest calls TearDown even when SetUp failed or skipped, so each of these may still be
    // unset.
    if (db_service_) db_service_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    if (!volume_.empty()) {
      // An overridden VolumeDir can lie outside dir_, so the pool folders are removed on their own
      // while the volume folder stays. For the default they are already gone, and remove_all
      // accepts a missing path.
      for (const char* pool : {"pool-a", "pool-s"}) fs::remove_all(volume_ / pool);
    }
    DatabaseTest::TearDown();
  }

  // The folder of the pools' volumes. Paths are parsed back into drives
  // only below a folder named "volume": a test that parses them uses the
  // console's "/volume" inside a sandbox.
  virtual fs::path VolumeDir() { return dir_ / "volume"; }
  // Collaborators a test adds before the shared services and the handlers
  // are made.
  virtual void MoreServiceDeps(shared::Deps&) {}
  virtual void MoreDeps(Deps&) {}

  model::Uuid NewUser(const std::string& name) { return model::testing::CreateUserWithPersonalDrive(db(), name); }
  std::string NewDrive(const std::string& name, const std::string& pool, bool nfs_isolated = false) {
    model::SharedDrive d;
    d.name = name;
    d.settings.storage_pool_id = pool;
    d.nfs_isolated = nfs_isolated;
    model::CreateSharedDrive(db(), d);
    return d.basic.id.String();
  }

  // The user header is set last, so it replaces one passed in h. Without a user given, the request
  // is made as root_.
  ClientResponse Do(std::string_view method, const std::string& target, Headers h = {}, std::string_view body = {},
                    const model::Uuid* as = nullptr) {
    h.Set("X-UserId", (as ? *as : root_).String());
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  // An empty path means the drive root and an empty drive means "team". below is appended
  // unencoded, so it can be a sub-route or a query: Item("a b", "/children") ends in
  // "/files/a%2520b/children".
  std::string Item(const std::string& path, const std::string& below = "", const std::string& drive = "") {
    return "/api/v2/drives/" + (drive.empty() ? team_ : drive) + "/files/" + Segment(path.empty() ? "/" : path) + below;
  }
  // A wrong status is recorded and the test goes on. A body that is not JSON gives a discarded
  // value instead of an exception.
  json Get(const std::string& target, int want = 200) {
    auto r = Do("GET", target);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The names of a listing page.
  static std::vector<std::string> Names(const json& page) {
    // A page without "files", such as a refusal, gives an empty list.
    std::vector<std::string> out;
    if (page.contains("files")) {
      for (const auto& f : page["files"]) out.push_back(f["name"]);
    }
    return out;
  }
  // The body must be an object with an "err" object in it; for anything else the JSON library
  // throws and the test fails.
  std::string Err(const ClientResponse& r) { return json::parse(r.body, nullptr, false)["err"].value("msg", ""); }
  static std::string B64(std::string_view s) { return vask::encoding::Base64Encode(s); }

  // Members are destroyed in reverse order, so log_ and paths_ outlive the services and handlers
  // that refer to them. Keep them declared ahead of those.
  vask::logger::testing::LogCapture log_;
  fs::path dir_, volume_;
  zdpath::ServicePaths paths_;
  model::Uuid root_, daemon_;
  std::string team_, isolated_, suspended_, inactive_;
  fs::path data_, trash_;
  std::shared_ptr<drives::Drives> registry_;
  std::shared_ptr<db::postgres::Service> db_service_;
  std::shared_ptr<Directory> directory_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<upload::StatusStore> statuses_;
  std::shared_ptr<upload::UploadManager> manager_;
  std::unique_ptr<fileupload::FileStoreManager> store_;
  std::shared_ptr<fileupload::Uploader> uploader_;
  std::shared_ptr<uploadapi::FilesAPIHandler> v1_files_;
  std::shared_ptr<frame::ApiBase> base_;
  std::shared_ptr<DriveFilesAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::router::DocRouter> v1_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

}  // namespace sundrel::api::drivefiles::testing
