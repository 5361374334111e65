// The five v1 upload routes over real sockets: a real PostgreSQL, the real
// upload store with the completion step, drive folders of a temporary
// volume. Users "root" and "daemon" are real accounts of this system,
// since the store gives each bin file to its owner.
#include "internal/model/testing/users.h"
#include "internal/api/uploadapi/uploadapi.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/access/lookups.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/fileupload/resp_writer.h"
#include "internal/fileupload/store.h"
#include "internal/model/store.h"
#include "internal/upload/server_route.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::uploadapi {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
using nlohmann::json;
using vask::http::router::Context;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// The upload server and the token service of the direct-upload offer.
class FakeUploadServer final : public UploadServer {
 public:
  // Nothing needs to listen on this port. The number only has to turn up in the offered URL, and
  // the offer test sends its follow-up request to the test server by path alone.
  std::optional<int> StartAndPort() override { return 8443; }
  // The token spells out both inputs, so a test can compare the whole "X-Upload-Key" value and can
  // search the log for the "token:" prefix.
  std::string CreateUploadToken(const std::string& user_id, const std::string& rsrc) override {
    return "token:" + user_id + ":" + rsrc;
  }
};

// Reads the file byte for byte. A file that cannot be opened gives an empty string, so comparing
// with non-empty content also proves that the file exists.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Formats the CRC-32 as eight lowercase hex digits with leading zeros, the form the tests send as
// "checksum". The text "abc" gives "352441c2" and empty content gives "00000000".
std::string CRC(std::string_view s) {
  return fmt::format("{:08x}", ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Gives every test its own database content, temporary volume and running server. Requests go in
// through Do and the helpers built on it, while results are read from the answers, the files on
// disk, the database and the captured log.
class UploadAPITest : public db::testing::DatabaseTest {
 protected:
  // Builds the stack from the bottom up, since each layer is handed the ones before it: database
  // and folders, users and drives, services, completion step, store, engine, handler, router, and
  // last the server.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp writes the chosen name over the X characters, which is why this is a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/uploadapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "volume" / "pool-a" / ".srv" / ".sundrel");
    // The services, the completion step and the store are all given this one paths_ object, so
    // they and the test helpers agree on where a drive lies. It is filled before the drive folders
    // below are worked out from it.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewMultiPoolVolumePaths((dir_ / "volume").string()),
        [] { return std::string("pool-a"); }));

    root_ = NewUser("root");
    daemon_ = NewUser("daemon");
    // The shared drive has root as editor and daemon as viewer, which gives the permission test
    // one member who may upload and one who may not.
    team_.name = "team";
    team_.settings.storage_pool_id = "pool-a";
    model::CreateSharedDrive(db(), team_);
    model::SharedDrivesUsersRoles editor{team_.basic.id, root_, model::RoleEditorID};
    model::CreateSharedDrivesUsersRoles(db(), editor);
    model::SharedDrivesUsersRoles viewer{team_.basic.id, daemon_, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(db(), viewer);
    // The drives' folders are made by hand because the users and the shared drive were entered
    // through the model. The checksum test later expects ".uploads" to be empty after a failed
    // finish.
    for (const auto& d :
         {zdpath::NewPersonalDrivePathByName(paths_, "root"), zdpath::NewPersonalDrivePathByName(paths_, "daemon"),
          zdpath::NewSharedDrivePathByName(paths_, "team")}) {
      fs::create_directories(fs::path(d->String()) / ".data");
      fs::create_directories(fs::path(d->String()) / ".uploads");
    }

    shared::Deps sd;
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    db_service_ = temp().StartService();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    services_ = std::make_shared<shared::Services>(std::move(sd));
    // The status store reads its time from now_ on each call, so a test can let a kept status
    // expire by adding seconds instead of waiting.
    statuses_ = std::make_shared<upload::StatusStore>(
        [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); });
    // The completion step comes before the store and the engine because both take callbacks from
    // it: the store the check and the failed-finish step, the engine the completion handler.
    manager_ = NewUploadManager(paths_, log_.Logger(), services_, statuses_);
    store_ = fileupload::NewFileStoreManager(log_.Logger(), handle(),
                                             {fileupload::WithServicePaths(paths_),
                                              fileupload::WithVerifyFunc(manager_->VerifyFunc()),
                                              fileupload::WithFinishFailedFunc(manager_->FinishFailedFunc())});
    // This spawn runs the work in place, so whatever the engine hands to it is over when the call
    // returns and does not run on beside the test.
    uploader_ = fileupload::NewUploader("/api/v1/files", store_->Composer(), log_.Logger(),
                                        {.spawn = [](std::function<void()> f) { f(); }});
    uploader_->SetCompleteUploadHandler(manager_->CompleteUploadHandler());

    Deps d;
    d.log = log_.Logger();
    d.services = services_;
    d.uploader = uploader_;
    d.statuses = statuses_;
    d.db = handle();
    d.upload_server = std::make_shared<FakeUploadServer>();
    // The space before "chrome" is what splitting "edge, chrome" at the comma leaves. The offer
    // test expects a Chrome client to match the entry all the same.
    d.support_user_agents = {"edge", " chrome"};
    d.is_local_network = [](const std::string& ip) { return ip.rfind("192.168.", 0) == 0; };
    handler_ = std::make_shared<FilesAPIHandler>(std::move(d));
    // The router carries the "/api" base, so the routes below start at "/v1" while the clients ask
    // for "/api/v1/files".
    router_ = vask::http::router::New("/api");
    // The routes capture this local copy of the shared pointer, so they hold the handler
    // themselves and do not reach it through the fixture.
    auto h = handler_;
    const std::string id = "/v1/files/{uploadID:" + std::string(upload::kUploadIDPattern) + "}";
    router_->POST("/v1/files", [h](Context& c) { h->UploadFile(c); });
    router_->HEAD(id, [h](Context& c) { h->CheckFile(c); });
    router_->PATCH(id, [h](Context& c) { h->PatchFile(c); });
    router_->DELETE(id, [h](Context& c) { h->DeleteFile(c); });
    router_->GET(id, [h](Context& c) { h->GetUploadStatus(c); });
    vask::http::server::ServerOptions o;
    // Picks the requests whose body is streamed. Both parts matter: the method leaves out the
    // other upload routes, and the prefix leaves out a PATCH outside the upload paths.
    o.stream_body = [](const vask::http::server::Request& r) {
      return r.method == "PATCH" && r.target.rfind("/api/v1/files/", 0) == 0;
    };
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          // Signing in has to come before the routing, because the handlers take the caller from
          // the request. The test names that caller in the "X-UserId" header set by Do.
          shared::testing::SignIn(r);
          router_->Router().ServeHTTP(w, r);
          // The request as whatever runs after the handlers sees it.
          std::lock_guard lock(seen_mu_);
          // Recorded after the router has returned, so a change that a handler left in the request
          // would show. The strings are copied because the request does not outlive the call.
          seen_.push_back({r.method, r.raw_path, r.path, r.headers.Get("Upload-Metadata")});
        },
        o);
  }
  // The server goes first so that no request can reach a router or handler already released.
  // GoogleTest also runs TearDown after a SetUp that stopped early, hence the checks for a service
  // or folder that was never made.
  void TearDown() override {
    server_.reset();
    router_.reset();
    handler_.reset();
    uploader_.reset();
    if (db_service_) db_service_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  model::Uuid NewUser(const std::string& name) { return model::testing::CreateUserWithPersonalDrive(db(), name); }
  fs::path Personal(const std::string& user, const std::string& rel) {
    return zdpath::NewPersonalDrivePathByName(paths_, user)->GetDataPath(rel).String();
  }
  fs::path Team(const std::string& rel) {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetDataPath(rel).String();
  }

  // Takes the headers by value because it adds the protocol version and the caller to them. A test
  // can therefore reuse its own set for a later request, perhaps as another user.
  ClientResponse Do(const model::Uuid& as, std::string_view method, std::string_view target, Headers h = {},
                    std::string_view body = {}) {
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("X-UserId", as.String());
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  // The tus protocol carries metadata values in base64, so a value may hold a newline or a NUL
  // without breaking the header. The cases of bad names depend on this.
  static std::string Meta(const std::map<std::string, std::string>& m) {
    fileupload::Metadata md;
    for (const auto& [k, v] : m) md.Set(k, v);
    return md.String();
  }
  // A creation of `length` bytes; the answer.
  ClientResponse Create(const model::Uuid& as, const std::map<std::string, std::string>& meta, std::int64_t length) {
    Headers h;
    h.Set("Upload-Length", std::to_string(length));
    h.Set("Upload-Metadata", Meta(meta));
    return Do(as, "POST", "/api/v1/files", h);
  }
  // The protocol wants this content type on a chunk, and an offset equal to the bytes already
  // stored. After "abc" the next chunk has to start at 3.
  ClientResponse Patch(const model::Uuid& as, const std::string& location, std::int64_t offset, std::string_view b) {
    Headers h;
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", std::to_string(offset));
    return Do(as, "PATCH", location, h, b);
  }
  // Creates and sends the whole content in one chunk; the location.
  std::string Upload(const model::Uuid& as, std::map<std::string, std::string> meta, const std::string& content,
                     int want_patch = 204) {
    // The right checksum is filled in only when the key is absent. A test that passes a wrong or
    // an empty checksum has it sent as it stands.
    if (!meta.count("checksum")) meta["checksum"] = CRC(content);
    auto created = Create(as, meta, static_cast<std::int64_t>(content.size()));
    // These are EXPECT checks because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string location = created.headers.Get("Location");
    auto res = Patch(as, location, 0, content);
    EXPECT_EQ(res.status, want_patch) << res.body;
    // The caller gets the location back, so the answer to the chunk is kept here for tests that
    // look at its body.
    last_ = res;
    return location;
  }
  // Gives the status word on a 200 and otherwise the HTTP code as text, so one string comparison
  // covers both "completed" and "404".
  std::string Status(const model::Uuid& as, const std::string& location) {
    auto res = Do(as, "GET", location);
    if (res.status != 200) return std::to_string(res.status);
    return json::parse(res.body)["status"].get<std::string>();
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  zdpath::ServicePaths paths_;  // every pool's folder beneath dir_/volume
  model::Uuid root_, daemon_;
  model::SharedDrive team_;
  std::shared_ptr<db::postgres::Service> db_service_;
  std::shared_ptr<shared::Services> services_;
  // Seconds since the epoch. It is atomic because the server's threads read the clock while the
  // test moves it.
  std::atomic<std::int64_t> now_{1'700'000'000};
  std::shared_ptr<upload::StatusStore> statuses_;
  std::shared_ptr<upload::UploadManager> manager_;
  std::unique_ptr<fileupload::FileStoreManager> store_;
  std::shared_ptr<fileupload::Uploader> uploader_;
  std::shared_ptr<FilesAPIHandler> handler_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
  ClientResponse last_;
  struct SeenRequest {
    std::string method, raw_path, path, metadata;
  };
  // Guards seen_, which the server's threads fill and the test thread reads.
  std::mutex seen_mu_;
  std::vector<SeenRequest> seen_;
};

TEST_F(UploadAPITest, TheHandlersLeaveTheRequestAsTheClientSentIt) {
  const std::map<std::string, std::string> meta = {{"filename", "kept.txt"}, {"checksum", CRC("abc")}};
  auto created = Create(root_, meta, 3);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string location = created.headers.Get("Location");
  EXPECT_EQ(Do(root_, "HEAD", location).status, 200);
  // Two of the three bytes are sent, so the upload stays unfinished and the DELETE below still has
  // something to terminate.
  EXPECT_EQ(Patch(root_, location, 0, "ab").status, 204);
  EXPECT_EQ(Do(root_, "DELETE", location).status, 204);

  std::lock_guard lock(seen_mu_);
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[0].method, "POST");
  EXPECT_EQ(seen_[0].raw_path, "/api/v1/files");
  // The handler sets its own metadata keys at the creation. They must not show up in the client's
  // request, so the header has to equal exactly what was sent.
  EXPECT_EQ(seen_[0].metadata, Meta(meta));
  for (std::size_t i = 1; i < seen_.size(); ++i) {
    EXPECT_EQ(seen_[i].raw_path, location) << seen_[i].method;
    EXPECT_EQ(seen_[i].path, location) << seen_[i].method;
  }
}

TEST_F(UploadAPITest, AnUploadIntoThePersonalDriveStaysInsideAndReportsItsStatus) {
  // The leading ".." levels cannot climb above the drive's root and "x/.." cancels itself out, so
  // this folder comes down to "/docs".
  const std::string content(100'000, 'x');
  auto created = Create(root_, {{"filename", "a.txt"}, {"dir", "../../../../x/../docs"},
                                {"modify-time", "2024-01-02T03:04:05Z"}, {"checksum", CRC(content)}},
                        static_cast<std::int64_t>(content.size()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string location = created.headers.Get("Location");
  EXPECT_EQ(location.rfind("/api/v1/files/", 0), 0u) << location;
  EXPECT_FALSE(created.headers.Has("X-Upload-Key"));
  EXPECT_EQ(Status(root_, location), "uploading");

  // The folder is made only now, so the creation above was accepted for a folder that did not
  // exist yet.
  fs::create_directories(Personal("root", "/docs"));
  ASSERT_EQ(Patch(root_, location, 0, content.substr(0, 40'000)).status, 204);
  auto head = Do(root_, "HEAD", location);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "40000");
  // The stored metadata includes the owner and the "upload-" paths on the server, so the offset
  // query must not hand it back.
  EXPECT_FALSE(head.headers.Has("Upload-Metadata"));
  ASSERT_EQ(Patch(root_, location, 40'000, content.substr(40'000)).status, 204);

  const fs::path final_path = Personal("root", "/docs/a.txt");
  EXPECT_EQ(Read(final_path), content);
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // The "modify-time" of the creation in epoch seconds: 1704153600 for the start of 2 January
  // 2024, plus 11045 for 03:04:05.
  EXPECT_EQ(st.st_mtim.tv_sec, 1704164645);
  EXPECT_EQ(Status(root_, location), "completed");
  // A client that lost the last answer learns the upload is done.
  head = Do(root_, "HEAD", location);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "100000");
  EXPECT_EQ(head.headers.Get("Upload-Length"), "100000");
  // Moves the status store's clock on by ten minutes. By then the finished upload's record has
  // expired, and it is answered like an unknown upload.
  now_ += 10 * 60;
  EXPECT_EQ(Status(root_, location), "404");
}

TEST_F(UploadAPITest, SharedDriveUploadsNeedTheUploadPermission) {
  Upload(root_, {{"filename", "t.txt"}, {"shared-drive", "team"}}, "team data");
  EXPECT_EQ(Read(Team("/t.txt")), "team data");

  EXPECT_EQ(Create(daemon_, {{"filename", "v.txt"}, {"shared-drive", "team"}}, 1).status, 403);
  // A drive that does not exist gets the same 403 as one the user may not write to, so the code
  // does not tell the two apart.
  EXPECT_EQ(Create(root_, {{"filename", "v.txt"}, {"shared-drive", "nope"}}, 1).status, 403);
  // The status is changed directly in the database while the services keep running, and the next
  // creation has to respect it.
  db().Exec("UPDATE shared_drives SET status = 'deactivated' WHERE name = 'team'");
  EXPECT_EQ(Create(root_, {{"filename", "v.txt"}, {"shared-drive", "team"}}, 1).status, 403);
  // A user the console does not know.
  EXPECT_EQ(Create(model::Uuid::NewRandom(), {{"filename", "v.txt"}}, 1).status, 403);
}

TEST_F(UploadAPITest, BadCreationsAnswer400) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> meta;
  };
  // The strings with a NUL are given an explicit length, since a plain literal would end at it.
  // The C1 case is written as two literals because the "b" would otherwise be read as another hex
  // digit of the escape. A folder level of 256 bytes is one more than the 255 a Linux file name
  // may have.
  const std::vector<Case> cases = {
      {"no filename", {{"dir", "/"}}},
      {"NUL in the name", {{"filename", std::string("a\0b", 3)}}},
      {"NUL in the folder", {{"filename", "a"}, {"dir", std::string("d\0", 2)}}},
      {"NUL in the drive", {{"filename", "a"}, {"shared-drive", std::string("team\0", 5)}}},
      {"newline in the name", {{"filename", "two\nlines.txt"}}},
      {"carriage return in the name", {{"filename", "a\r.txt"}}},
      {"tab in the name", {{"filename", "a\tb.txt"}}},
      {"escape in the name", {{"filename", "\x1B[31mred.txt"}}},
      {"C1 next-line in the name", {{"filename", "a\xC2\x85" "b.txt"}}},
      {"newline in a folder the name makes", {{"filename", "new\nfolder/a.txt"}}},
      {"newline in a folder level", {{"filename", "a.txt"}, {"dir", "/nl\nfolder"}}},
      {"tab in a deeper folder level", {{"filename", "a.txt"}, {"dir", "/ok/t\tb"}}},
      {"folder level too long", {{"filename", "a.txt"}, {"dir", "/" + std::string(256, 'd')}}},
  };
  for (const auto& tc : cases) {
    auto res = Create(root_, tc.meta, 1);
    EXPECT_EQ(res.status, 400) << tc.name << ": " << res.body;
  }
  // None of the folders was made.
  for (const char* made : {"/nl\nfolder", "/ok", "/new\nfolder"}) {
    // "/ok" is a valid level above a bad one. Its absence shows that the whole path is checked
    // before any folder is made.
    EXPECT_FALSE(fs::exists(Personal("root", made))) << made;
  }
  // Longer metadata than the engine takes; the server's header limit is
  // lower still, so the handler is called directly.
  vask::http::server::Request r;
  r.method = "POST";
  r.headers.Set("Tus-Resumable", "1.0.0");
  r.headers.Set("Upload-Length", "1");
  // The key and its space add 9 bytes to a value that already has the full permitted length, so
  // the header is just over the limit.
  r.headers.Set("Upload-Metadata", "filename " + std::string(tus::kMaxMetadataBytes, 'A'));
  fileupload::RespWriter w;
  Context c(r, w);
  handler_->UploadFile(c);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);
}

TEST_F(UploadAPITest, ClientMetadataCannotChooseOwnerPathsOrThumbnails) {
  const fs::path victim = Personal("daemon", "/secret.txt");
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the upload starts.
  std::ofstream(victim) << "daemon's";
  const std::string location =
      Upload(root_,
             {{"filename", "mine.txt"},
              {"upload-final-path", victim.string()},
              {"upload-original-path", victim.string()},
              {"upload-bin-path", victim.string()},
              {"is-thumbnail", "true"},
              {"thumbnail-final-path", victim.string()},
              {"owner", "daemon"},
              {"owner-id", daemon_.String()},
              {"conflict-handling", "overwrite"},
              {"task-id", "kept"}},
             "root's");
  // The upload asked for "overwrite", so if one of the client's paths had been used, this file
  // would have been replaced.
  EXPECT_EQ(Read(victim), "daemon's");
  EXPECT_EQ(Read(Personal("root", "/mine.txt")), "root's");
  EXPECT_EQ(Status(root_, location), "completed");
  EXPECT_EQ(Status(daemon_, location), "404");
}

TEST_F(UploadAPITest, OnlyTheOwnerReachesAnUpload) {
  auto created = Create(root_, {{"filename", "o.txt"}, {"checksum", CRC("abcdef")}}, 6);
  const std::string location = created.headers.Get("Location");
  ASSERT_EQ(Patch(root_, location, 0, "abc").status, 204);

  auto head = Do(daemon_, "HEAD", location);
  EXPECT_EQ(head.status, 404);
  auto unknown = Do(root_, "HEAD", "/api/v1/files/" + model::Uuid::NewRandom().String());
  EXPECT_EQ(unknown.status, 404);
  // The offset of 3 is the correct one, so the refusal comes from the owner check and not from an
  // offset mismatch.
  auto patch = Patch(daemon_, location, 3, "XYZ");
  EXPECT_EQ(patch.status, 404);
  auto del = Do(daemon_, "DELETE", location);
  EXPECT_EQ(del.status, 404);
  // The whole body is compared with that of a random id, so the text does not reveal that the
  // upload exists either.
  EXPECT_EQ(patch.body, Patch(root_, "/api/v1/files/" + model::Uuid::NewRandom().String(), 0, "x").body);
  EXPECT_EQ(Status(daemon_, location), "404");

  // The offset is still 3, so the other user's chunk and termination had no effect, and the owner
  // can carry on from there.
  EXPECT_EQ(Do(root_, "HEAD", location).headers.Get("Upload-Offset"), "3");
  ASSERT_EQ(Patch(root_, location, 3, "def").status, 204);
  EXPECT_EQ(Read(Personal("root", "/o.txt")), "abcdef");

  // The owner may terminate.
  auto other = Create(root_, {{"filename", "gone.txt"}}, 5).headers.Get("Location");
  EXPECT_EQ(Do(root_, "DELETE", other).status, 204);
  EXPECT_EQ(Status(root_, other), "404");
}

TEST_F(UploadAPITest, AWrongChecksumFailsAndKeepsWhatWasThere) {
  const fs::path target = Personal("root", "/keep.txt");
  std::ofstream(target) << "old content";
  const std::string location =
      Upload(root_, {{"filename", "keep.txt"}, {"conflict-handling", "overwrite"}, {"checksum", "00000000"}},
             "new content", 400);
  EXPECT_THAT(last_.body, HasSubstr("E_FAILED_CHECKSUM"));
  // Even with "overwrite" the old file is replaced only after the new content has passed its
  // check.
  EXPECT_EQ(Read(target), "old content");
  EXPECT_EQ(Status(root_, location), "failed");
  EXPECT_TRUE(fs::is_empty(fs::path(zdpath::NewPersonalDrivePathByName(paths_, "root")->String()) / ".uploads"));

  // No checksum at all fails the same way.
  const std::string none = Upload(root_, {{"filename", "none.txt"}, {"checksum", ""}}, "x", 400);
  EXPECT_FALSE(fs::exists(Personal("root", "/none.txt")));
  EXPECT_EQ(Status(root_, none), "failed");
}

// A finish that fails its check answers with the file as the client named
// it; the bin file and the drive's folders on this server are only logged.
TEST_F(UploadAPITest, AFailedCheckAnswersWithoutTheServersPaths) {
  fs::create_directories(Personal("root", "/photos"));
  struct Case {
    std::string name;
    std::map<std::string, std::string> meta;
    std::string content;
    int status;
    std::string code;
  };
  // The wrong checksum differs per case for a reason: "00000000" is wrong for "data" but is the
  // correct CRC-32 of an empty file, so the empty case has to use another value.
  const std::vector<Case> cases = {
      {"wrong checksum", {{"filename", "a.txt"}, {"checksum", "00000000"}}, "data", 400, "E_FAILED_CHECKSUM: "},
      {"empty file, wrong checksum", {{"filename", "e.txt"}, {"checksum", "11111111"}}, "", 400,
       "E_FAILED_CHECKSUM: "},
      {"overwrite of a folder", {{"filename", "photos"}, {"conflict-handling", "overwrite"}}, "x", 409,
       "E_UNKNOWN: "},
  };
  const std::string server_dir = dir_.string();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cleared for each case, so that the log lines checked below belong to this case and not to an
    // earlier one.
    log_.Clear();
    ClientResponse res;
    std::string location;
    if (tc.content.empty()) {
      // An empty upload is finished by its creation.
      res = Create(root_, tc.meta, 0);
      location = res.headers.Get("Location");
    } else {
      location = Upload(root_, tc.meta, tc.content, tc.status);
      res = last_;
    }
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body.rfind(tc.code, 0), 0u) << res.body;
    EXPECT_THAT(res.body, Not(HasSubstr(server_dir)));
    EXPECT_TRUE(log_.Contains("failed to verify checksum: ")) << tc.name;
    EXPECT_TRUE(log_.Contains(server_dir)) << tc.name;
    // A failed creation may answer without a "Location", and then there is no upload to ask about.
    if (!location.empty()) {
      auto status = Do(root_, "GET", location);
      // The whole object is compared, so an extra field, such as an error text with a server path,
      // would fail the test.
      EXPECT_EQ(json::parse(status.body), (json{{"status", "failed"}})) << status.body;
    }
  }
}

TEST_F(UploadAPITest, AnOverwriteNeverReplacesAFolder) {
  const fs::path folder = Personal("root", "/photos");
  fs::create_directories(folder);
  std::ofstream(folder / "inside.jpg") << "jpg";
  const std::string location =
      Upload(root_, {{"filename", "photos"}, {"conflict-handling", "overwrite"}}, "not a folder", 409);
  EXPECT_EQ(Status(root_, location), "failed");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(Read(folder / "inside.jpg"), "jpg");

  // Without overwrite the file gets a free name beside the folder.
  Upload(root_, {{"filename", "photos"}}, "file");
  // The folder keeps the name, and the file takes the next free one with a number added.
  EXPECT_EQ(Read(Personal("root", "/photos (1)")), "file");
}

TEST_F(UploadAPITest, DirectUploadIsOfferedOnlyToSupportedLocalClients) {
  const std::string chrome = R"("Google Chrome";v="119", "Chromium";v="119")";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    bool offer;
  };
  const std::map<std::string, std::string> good = {
      {"sec-ch-ua", chrome}, {"X-Forwarded-For", "10.0.0.1, 192.168.1.20"}, {"X-Forwarded-Host", "192.168.1.2"}};
  // Copies the good headers with one changed, so each refusal has a single cause. An empty value
  // removes the header altogether.
  auto with = [&](std::string k, std::string v) {
    auto h = good;
    if (v.empty()) {
      h.erase(k);
    } else {
      h[k] = v;
    }
    return h;
  };
  const std::vector<Case> cases = {
      {"local chrome", good, true},
      {"no client hint", with("sec-ch-ua", ""), false},
      {"browser not listed", with("sec-ch-ua", R"("Chromium";v="119")"), false},
      {"not local", with("X-Forwarded-For", "192.168.1.20, 10.0.0.1"), false},
      {"no client address", with("X-Forwarded-For", ""), false},
      {"server host name", with("X-Forwarded-Host", "nas.local"), false},
      {"server IPv6", with("X-Forwarded-Host", "fe80::1"), false},
      {"group console", with("X-Group-Console-Id", "c1"), false},
  };
  for (const auto& tc : cases) {
    Headers h;
    for (const auto& [k, v] : tc.headers) h.Set(k, v);
    h.Set("Upload-Length", "3");
    h.Set("Upload-Metadata", Meta({{"filename", tc.name + ".txt"}, {"checksum", CRC("abc")}}));
    auto res = Do(root_, "POST", "/api/v1/files", h);
    ASSERT_EQ(res.status, 201) << tc.name;
    const std::string location = res.headers.Get("Location");
    if (!tc.offer) {
      EXPECT_EQ(location.rfind("/api/v1/files/", 0), 0u) << tc.name;
      EXPECT_FALSE(res.headers.Has("X-Upload-Key")) << tc.name;
      continue;
    }
    const std::string prefix = "https://192.168.1.2:8443";
    ASSERT_EQ(location.rfind(prefix + "/api/v1/files/", 0), 0u) << location;
    // What follows the host and port is the upload's path, which is both the "rsrc" of the token
    // and the target of the next request.
    const std::string rsrc = location.substr(prefix.size());
    EXPECT_EQ(res.headers.Get("X-Upload-Key"), "token:" + root_.String() + ":" + rsrc);
    EXPECT_FALSE(log_.Contains("token:")) << "the upload key reached the log";
    // The offset query renews the offer for its own path.
    auto head = Do(root_, "HEAD", rsrc, h);
    EXPECT_EQ(head.headers.Get("Location"), prefix + rsrc);
    EXPECT_EQ(head.headers.Get("X-Upload-Key"), "token:" + root_.String() + ":" + rsrc);
  }
}

// The user made folder links inside his drive (over SMB, NFS or rsync):
// one leading into another user's drive takes no upload there, neither at
// the creation nor when it appears before the finish.
TEST_F(UploadAPITest, AFolderLinkOutOfTheDriveTakesNoUpload) {
  const fs::path victim = Personal("daemon", "/private.txt");
  std::ofstream(victim) << "daemon's";
  fs::create_directory_symlink(victim.parent_path(), Personal("root", "/theirs"));
  fs::create_directory_symlink("/tmp", Personal("root", "/tmp"));
  // The second case names a folder that does not exist beneath the link, so the check has to look
  // at the existing levels above it. The third has no leading slash and must be treated the same.
  for (const std::map<std::string, std::string>& meta :
       std::vector<std::map<std::string, std::string>>{{{"filename", "private.txt"}, {"dir", "/theirs"}},
                                                        {{"filename", "new.txt"}, {"dir", "/theirs/sub"}},
                                                        {{"filename", "x.txt"}, {"dir", "tmp"}}}) {
    for (bool overwrite : {false, true}) {
      auto m = meta;
      if (overwrite) m["conflict-handling"] = "overwrite";
      SCOPED_TRACE(m["dir"] + (overwrite ? " overwrite" : ""));
      EXPECT_EQ(Create(root_, m, 4).status, 403);
    }
  }
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);

  // A real folder at creation, a link by the time the bytes are in.
  fs::create_directories(Personal("root", "/later"));
  auto created = Create(root_, {{"filename", "private.txt"}, {"dir", "/later"}, {"conflict-handling", "overwrite"},
                                {"checksum", CRC("mine")}},
                        4);
  ASSERT_EQ(created.status, 201) << created.body;
  // Swapping the folder for a link between the creation and the last byte shows that the
  // creation's check is not enough: the path has to be checked again at the finish.
  fs::remove(Personal("root", "/later"));
  fs::create_directory_symlink(victim.parent_path(), Personal("root", "/later"));
  EXPECT_GE(Patch(root_, created.headers.Get("Location"), 0, "mine").status, 400);
  EXPECT_EQ(Read(victim), "daemon's");
  // The victim's folder still has exactly one entry, so nothing was placed beside the file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(victim.parent_path()), fs::directory_iterator()), 1);

  // A link that stays in the drive is followed.
  fs::create_directories(Personal("root", "/real"));
  // The target is relative to the folder holding the link, so "alias" leads to "/real" in the same
  // drive.
  fs::create_directory_symlink("real", Personal("root", "/alias"));
  Upload(root_, {{"filename", "in.txt"}, {"dir", "/alias"}}, "kept");
  EXPECT_EQ(Read(Personal("root", "/real/in.txt")), "kept");
}

// An upload that could never finish is refused before its bytes are sent;
// one whose path is broken only after its creation fails at its end
// without naming the server's paths.
TEST_F(UploadAPITest, AnUploadIntoALoopOrBelowAFileIsRefusedAtCreation) {
  // The two links point at each other, so resolving either one never reaches a folder.
  fs::create_directory_symlink("loop-b", Personal("root", "/loop-a"));
  fs::create_directory_symlink("loop-a", Personal("root", "/loop-b"));
  std::ofstream(Personal("root", "/file.txt")) << "a file";
  struct Case {
    std::string dir;
    int status;
  };
  const std::vector<Case> cases = {
      {"/loop-a", 403}, {"/loop-a/deeper", 403}, {"/file.txt", 400}, {"/file.txt/deeper", 400}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dir);
    auto res = Create(root_, {{"filename", "x.bin"}, {"dir", tc.dir}, {"checksum", CRC("abcd")}}, 4);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_THAT(res.body, Not(HasSubstr(dir_.string())));
  }
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);

  // A folder at creation, a file by the time the bytes are in.
  fs::create_directories(Personal("root", "/later"));
  auto created = Create(root_, {{"filename", "x.bin"}, {"dir", "/later/sub"}, {"checksum", CRC("abcd")}}, 4);
  ASSERT_EQ(created.status, 201) << created.body;
  // Removes only an empty folder, so this also relies on the creation not having made "/later/sub"
  // in advance.
  fs::remove(Personal("root", "/later"));
  std::ofstream(Personal("root", "/later")) << "now a file";
  auto res = Patch(root_, created.headers.Get("Location"), 0, "abcd");
  EXPECT_GE(res.status, 400);
  EXPECT_LT(res.status, 500);
  // The answer names the file by its path within the drive, which the client knows, and not by its
  // place on the server.
  EXPECT_THAT(res.body, HasSubstr("/later/sub/x.bin"));
  EXPECT_THAT(res.body, Not(HasSubstr(dir_.string())));
}

TEST_F(UploadAPITest, AnUploadLargerThanTheDriveCanTakeIsRefused) {
  // 10 TiB, or 10995116277760 bytes. Only the length is declared and no content is sent. The shift
  // is done in 64 bits because the result does not fit a 32-bit int.
  auto res = Create(root_, {{"filename", "huge.bin"}}, std::int64_t{10} << 40);
  EXPECT_EQ(res.status, 507) << res.body;
  // No quota on this drive: the pool's free space is what is short.
  EXPECT_THAT(res.body, HasSubstr("E_INSUFFICIENT_SPACE"));
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);
}

TEST(BrowserFromClientHintTest, Brands) {
  struct Case {
    std::string header, want;
  };
  // Edge lists "Chromium" as well, so that brand alone decides nothing and gives "others". Unknown
  // brands in the list are passed over, and an empty header is a valid input.
  for (const auto& tc : std::vector<Case>{
           {R"("Google Chrome";v="119", "Chromium";v="119", "Not?A_Brand";v="24")", "chrome"},
           {R"("Microsoft Edge";v="119", "Chromium";v="119")", "edge"},
           {R"("Chromium";v="119")", "others"},
           {"", "others"}}) {
    EXPECT_EQ(BrowserFromClientHint(tc.header), tc.want) << tc.header;
  }
}

}  // namespace
}  // namespace sundrel::api::uploadapi
