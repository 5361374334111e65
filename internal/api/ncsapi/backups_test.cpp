/*
 * Drives the backup routes and the offsite notice through a real test server and compares status,
 * error object and log text. NCSBackupRoutesTest builds the API object, binds its methods to paths
 * and sends requests; its virtual MakeService decides how much of a service stands behind them.
 * FailedDriveRoutesTest overrides that with a browse service over one version record in
 * MemoryStorage, so answers that depend on a drive's state can be checked. OffsiteNoticeTest has
 * its own engine and runs without a service against a migrated database. The two name validators
 * are called directly, without a server.
 */
#include "internal/api/ncsapi/backups.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/api/ncsapi/ncsapi.h"
#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/ncsbackup/errors.h"
#include "internal/remotebackup/ncsbackup/layout.h"
#include "internal/remotebackup/ncsbackup/browse.h"
#include "internal/remotebackup/ncsbackup/service.h"
#include "internal/remotebackup/ncsbackup/writer.h"
#include "orvane/auth/user.h"
#include "internal/ncs/ncs.h"
#include "internal/ncs/storage.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::ncsapi {
namespace {

using json = nlohmann::json;
namespace srv = vask::http::server;
namespace nb = sundrel::remotebackup::ncsbackup;
namespace errs = vask::errors;
using vask::http::router::GroupContext;

// The length limit is inclusive: 255 bytes pass, 256 do not. Characters are judged from the left,
// so "a\tb/c" fails on the tab at index 1 and the slash at index 3 is never reported, while
// "a/b\x7f" fails on its slash. A name is reserved when the whole of it is "." or "..", which is
// why "..." passes.
TEST(ValidateArchiveNameTest, Rules) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"photos 2024", std::nullopt},
      {"Fotos-Übersicht", std::nullopt},
      {std::string(255, 'a'), std::nullopt},
      {std::string(256, 'a'), "exceeds 255 bytes"},
      {"a/b", "contains path separator"},
      {"a\\b", "contains path separator"},
      {"a\tb/c", "contains control byte"},  // the first offending character decides
      {"a/b\x7f", "contains path separator"},
      {".", "reserved name"},
      {"..", "reserved name"},
      {"...", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ValidateArchiveName(name), want) << name;
}

// Positions in the messages count bytes from 0, not characters: "é" takes two bytes in UTF-8, so
// the control byte after it is reported at position 2. The tilde is judged at the start of the
// name and the period at its end, and those two messages carry no position.
TEST(ValidateRestoreFolderNameTest, Rules) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"Restored files 2024", std::nullopt},
      {"a/b", "folder name contains invalid character '/' at position 1"},
      {"ab?", "folder name contains invalid character '?' at position 2"},
      {"x\x01y", "folder name contains control character (0x01) at position 1"},
      {"\x7f", "folder name contains control character (0x7F) at position 0"},
      {"~home", "folder name cannot begin with tilde (~)"},
      {"name.", "folder name cannot end with period (.)"},
      {"é\x02", "folder name contains control character (0x02) at position 2"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ValidateRestoreFolderName(name), want) << name;
}

// The routes over real sockets, with a service that has none of its parts:
// every call that reaches it fails as the unconfigured service does, so a
// 400 shows that the input was refused before the service.
class NCSBackupRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the handlers copy api_ when they are bound, so it has to be set before the
  // routes, and the server comes last because it can take requests as soon as it exists.
  void SetUp() override {
    // MakeService is virtual and is called here rather than in a constructor, so a derived
    // fixture's override runs, with that fixture's own members already initialised.
    api_ = std::make_shared<const NCSBackupAPI>(
        BackupDeps{.log = capture_.Logger(), .svc = MakeService(), .db = nullptr});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& g = engine_->Group("/api/v2/remote-backup");
    using Method = void (NCSBackupAPI::*)(GroupContext&) const;
    // Each handler keeps its own shared_ptr to the API object beside the member pointer, so the
    // object lives as long as the route table does.
    const auto bind = [&](std::string_view method, std::string_view path, Method fn) {
      g.Handle(method, path, {[api = api_, fn](GroupContext& c) { ((*api).*fn)(c); }});
    };
    bind("GET", "/tasks/:taskId/ncs/versions", &NCSBackupAPI::ListVersions);
    bind("GET", "/tasks/:taskId/ncs/versions/:version/drives", &NCSBackupAPI::ListDrivesInVersion);
    bind("GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files", &NCSBackupAPI::ListFiles);
    bind("GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files/:itemId", &NCSBackupAPI::GetItem);
    bind("GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files/:itemId/content", &NCSBackupAPI::DownloadFile);
    bind("POST", "/tasks/:taskId/ncs/versions/:version/archives", &NCSBackupAPI::CreateArchive);
    bind("GET", "/archives/:archiveId/download", &NCSBackupAPI::DownloadArchive);
    bind("DELETE", "/archives/:archiveId", &NCSBackupAPI::DeleteArchive);
    bind("DELETE", "/tasks/:taskId/ncs/data", &NCSBackupAPI::DeleteAllData);
    bind("POST", "/tasks/:taskId/ncs/restorations", &NCSBackupAPI::CreateRestoration);
    bind("DELETE", "/restorations/:restorationId", &NCSBackupAPI::CancelRestoration);
    // Shares its prefix with the two ":itemId" routes above. An id sent with plain slashes spans
    // several path segments, which a single-segment parameter cannot hold, so it needs this route.
    bind("GET", "/tasks/:taskId/ncs/versions/:version/drives/:driveId/files/*rest", &NCSBackupAPI::ItemByEscapedPath);
    // The failure table: each case throws its error.
    engine_->Group("/map").GET("/:case", {[this](GroupContext& c) {
      // The path parameter is an index into errors_, looked up when the request arrives; a test
      // can therefore fill the list after SetUp, as long as it does so before its first request.
      // at() throws for an index beyond the list.
      const auto& e = errors_.at(std::stoul(c.Param("case")));
      MapServiceError(c, capture_.Logger(), "list files", &e);
    }});
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // Requests carry a console user in their context unless the test sends the X-No-User header,
      // which is how the unauthorized case is produced without a second server.
      if (!r.headers.Has("X-No-User")) {
        orvane::auth::User u;
        u.unique_id = user_.String();
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      engine_->ServeHTTP(w, r);
    });
  }
  // Replaced by fixtures that need a service with working parts; SetUp calls it once for each
  // test.
  virtual std::shared_ptr<nb::Service> MakeService() { return std::make_shared<nb::Service>(nb::ServiceDeps{}); }
  // Content-Type is set only for a non-empty body, so the case of a POST without a body also goes
  // out without the header. The headers are taken by value, which keeps this change away from the
  // caller's object.
  srv::testing::ClientResponse Do(std::string_view method, const std::string& path, const std::string& body = {},
                                  srv::Headers h = {}) {
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, path, h, body);
  }
  // Parsing is told not to throw: a body that is not JSON, or has no "err" member, gives a null
  // value. The comparison in the test then fails with a readable message instead of ending in an
  // exception.
  static json Err(const srv::testing::ClientResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("err") ? j["err"] : json();
  }

  vask::logger::testing::LogCapture capture_;
  model::Uuid user_ = model::Uuid::NewRandom();
  // Read by the "/map/:case" handler on behalf of the server, so it must not change while a
  // request is running.
  std::vector<errs::Error> errors_;
  std::shared_ptr<const NCSBackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  // Declared last so that it is destroyed first: its handler uses engine_, user_ and, through the
  // routes, errors_ and capture_, which have to outlive it.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(NCSBackupRoutesTest, RefusesBadInputBeforeTheService) {
  // These ids are all well formed, and the item belongs to the drive in the path, so a case below
  // fails for the one value it spoils and not for its surroundings.
  const std::string task = model::Uuid::NewRandom().String();
  const std::string ver = model::Uuid::NewRandom().String();
  const std::string drive = model::Uuid::NewRandom().String();
  const std::string base = "/api/v2/remote-backup/tasks/" + task + "/ncs";
  const std::string files = base + "/versions/" + ver + "/drives/" + drive + "/files";
  const std::string item = nb::ItemID(model::Uuid::MustParse(drive), "/a.txt");
  struct Case {
    std::string method, path, body, msg;
  };
  // A limit that is present but empty is refused, not read as missing, and 99999999999999999999 is
  // refused because it exceeds even an unsigned 64-bit integer (at most 18446744073709551615). For
  // restorations, a missing conflictResolution is a bad body, while an unknown one such as "merge"
  // gets its own message quoting the value. Scope and restorePath cases therefore carry a valid
  // version and resolution, or they would stop at an earlier check.
  const std::vector<Case> cases = {
      {"GET", "/api/v2/remote-backup/tasks/nope/ncs/versions", "", "invalid taskId"},
      {"GET", base + "/versions?driveId=x", "", "invalid driveId"},
      {"GET", base + "/versions/v1/drives", "", "invalid version"},
      {"GET", base + "/versions/" + ver + "/drives/d/files", "", "invalid driveId"},
      {"GET", files + "?limit=-1", "", "invalid limit"},
      {"GET", files + "?limit=x", "", "invalid limit"},
      {"GET", files + "?limit=", "", "invalid limit"},
      {"GET", files + "?limit=99999999999999999999", "", "invalid limit"},
      {"GET", files + "?limit=+5", "", "invalid limit"},
      {"GET", "/api/v2/remote-backup/archives/not-a-uuid/download", "", "invalid archiveId"},
      {"DELETE", "/api/v2/remote-backup/archives/abc", "", "invalid archiveId"},
      {"DELETE", "/api/v2/remote-backup/restorations/abc", "", "invalid restorationId"},
      {"DELETE", "/api/v2/remote-backup/tasks/abc/ncs/data", "", "invalid taskId"},
      {"POST", base + "/versions/" + ver + "/archives", "", "invalid archive request body"},
      {"POST", base + "/versions/" + ver + "/archives", "[]", "invalid archive request body"},
      {"POST", base + "/versions/" + ver + "/archives", R"({"driveIds":["x"]})", "invalid archive request body"},
      {"POST", base + "/versions/" + ver + "/archives", R"({"itemIds":["not-an-item"]})",
       "invalid archive request body"},
      {"POST", base + "/versions/" + ver + "/archives", R"({"archiveName":7})", "invalid archive request body"},
      {"POST", base + "/versions/" + ver + "/archives", R"({"algo":"tar"})", "unsupported algo (only zip)"},
      {"POST", base + "/versions/" + ver + "/archives",
       json{{"driveIds", {drive}}, {"itemIds", {item}}}.dump(), "driveIds and itemIds are mutually exclusive"},
      {"POST", base + "/versions/" + ver + "/archives", R"({"archiveName":"a/b"})", "invalid archiveName"},
      {"POST", base + "/versions/" + ver + "/archives", R"({"archiveName":".."})", "invalid archiveName"},
      {"POST", base + "/versions/" + ver + "/archives", json{{"archiveName", std::string(256, 'n')}}.dump(),
       "invalid archiveName"},
      {"POST", base + "/restorations", R"({"conflictResolution":"skip"})", "invalid restoration body"},
      {"POST", base + "/restorations", json{{"version", ver}}.dump(), "invalid restoration body"},
      {"POST", base + "/restorations", json{{"version", "v"}, {"conflictResolution", "skip"}}.dump(),
       "invalid restoration body"},
      {"POST", base + "/restorations", json{{"version", ver}, {"conflictResolution", "merge"}}.dump(),
       "conflictResolution must be 'skip' or 'overwrite', got \"merge\""},
      {"POST", base + "/restorations",
       json{{"version", ver}, {"conflictResolution", "skip"}, {"driveIds", {drive}}, {"itemIds", {item}}}.dump(),
       "invalid scope"},
      {"POST", base + "/restorations",
       json{{"version", ver}, {"conflictResolution", "skip"}, {"restorePath", "a/b"}}.dump(), "invalid restorePath"},
      {"POST", base + "/restorations",
       json{{"version", ver}, {"conflictResolution", "skip"}, {"restorePath", "~x"}}.dump(), "invalid restorePath"},
      {"POST", base + "/restorations",
       json{{"version", ver}, {"conflictResolution", "skip"}, {"restorePath", "x."}}.dump(), "invalid restorePath"},
  };
  for (const auto& tc : cases) {
    const auto r = Do(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, 400) << tc.method << " " << tc.path << " " << tc.body << ": " << r.body;
    // Compares the whole error object, so an extra member such as "meta" fails the case just as a
    // wrong message does.
    EXPECT_EQ(Err(r), json({{"msg", tc.msg}, {"code", "ErrBadRequest"}})) << tc.path << " " << tc.body;
  }
  // A plain name with spaces passes the checks and reaches the service.
  auto r = Do("POST", base + "/restorations",
              json{{"version", ver}, {"conflictResolution", "overwrite"}, {"restorePath", "Restored files"}}.dump());
  // The 500 is the sign of success here: the input got past the checks and failed only in the
  // service that has no parts. The client sees the generic text, not the reason.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Err(r), json({{"msg", "Internal Server Error"}, {"code", "ErrInternalServerError"}}));
  // Without a console user a valid restoration is refused.
  srv::Headers anon;
  anon.Set("X-No-User", "1");
  // The body is valid, so the 401 can only come from the missing user; it also shows that the user
  // is checked before the service is used, which would have answered 500.
  r = Do("POST", base + "/restorations", json{{"version", ver}, {"conflictResolution", "skip"}}.dump(), anon);
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(Err(r), json({{"msg", "Unauthorized"}, {"code", "ErrUnauthorized"}}));
  // The reason goes to the log alone; the answer above says no more than "Unauthorized".
  EXPECT_TRUE(capture_.Contains("invalid user context"));
  // "root" names the drive's root for the item, which is a folder; the
  // download takes the id unchanged, and an item of another drive is none
  // of this drive's files.
  const auto escaped = [](std::string id) {
    // Each "/" becomes three characters, and the search goes on from the same place. That ends
    // because "%2F" holds no slash: "a/b" turns into "a%2Fb" and the next search finds nothing.
    for (auto at = id.find('/'); at != std::string::npos; at = id.find('/', at)) id.replace(at, 1, "%2F");
    return id;
  };
  // The item is built for a fresh random drive, not the one in the path. A 404 instead of the
  // service's 500 shows that the handler itself compares the two drives.
  r = Do("GET", files + "/" + escaped(nb::ItemID(model::Uuid::NewRandom(), "/a.txt")) + "/content");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Err(r), json({{"msg", "serve file content"}, {"code", "ErrNotFound"}}));
  // An escaped id of this drive reaches the service, as the item and as its
  // content, and so does an id left unescaped; a broken escape is refused
  // (by the server already).
  r = Do("GET", files + "/" + escaped(item) + "/content");
  EXPECT_EQ(r.status, 500) << r.body;
  // The operation at the start of the log entry tells which handler took the path: "serve file
  // content" for the download, "get item" for the item. The status alone is 500 for both.
  EXPECT_TRUE(capture_.Contains("serve file content: " + std::string(nb::kErrNotConfigured)));
  r = Do("GET", files + "/" + escaped(item));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(capture_.Contains("get item: " + std::string(nb::kErrNotConfigured)));
  // Only the status is checked for the unescaped id, because the capture keeps earlier entries and
  // would already contain the download's message.
  r = Do("GET", files + "/" + item + "/content");
  EXPECT_EQ(r.status, 500) << r.body;
  // One escape is cut short after a single digit, the other has a character that is no hex digit.
  for (const std::string& bad : {escaped(item) + "%2", escaped(item) + "%-1"}) {
    r = Do("GET", files + "/" + bad);
    // Integer division keeps the class of the status, so 400 and 404 both give 4. The test does
    // not fix which 4xx is sent, since the refusal may come before the handler.
    EXPECT_EQ(r.status / 100, 4) << bad << ": " << r.body;
  }
}

TEST_F(NCSBackupRoutesTest, MapsTheServiceFailuresInOrder) {
  struct Case {
    errs::Error err;
    int status;
    std::string code, msg;
    // Null means that the answer must have no "meta" member at all.
    json meta;
  };
  // Builds a failure whose message equals its code, for codes that are plain constants without a
  // ready-made error function.
  const auto coded = [](errs::Kind k, std::string_view code) { return errs::Error(k, std::string(code), std::string(code)); };
  // Some entries are wrapped in an outer error ("list", "create", "fetch snapshot"), so the
  // mapping has to find the kind and code beneath the wrapping. Two styles of message are
  // expected: most failures answer with the operation, "list files", while ErrServiceUnavailable
  // and the internal error answer with the generic status text. An unreachable cloud is also a
  // 503, but keeps its own code and the operation.
  const std::vector<Case> cases = {
      {errs::Error("list", ncs::ErrUnreachable()), 503, "ErrCloudUnreachable", "list files", nullptr},
      {errs::Error("list", SubscriptionExpiredError("2025-01-01", std::nullopt)), 402, "ErrNCSSubscriptionExpired",
       "list files", {{"expiredAt", "2025-01-01"}}},
      {ncs::ErrQuotaExceeded(), 507, "ErrNCSQuotaExceeded", "list files", nullptr},
      {errs::Error("fetch snapshot", nb::ErrSnapshotNotFound()), 404, "ErrNotFound", "list files", nullptr},
      {nb::ErrItemNotFound(), 404, "ErrNotFound", "list files", nullptr},
      {coded(errs::Kind::kNotFound, nb::kErrArchiveNotFound), 404, "ErrNotFound", "list files", nullptr},
      {nb::ErrContentMismatch(), 503, "ErrServiceUnavailable", "Service Unavailable", nullptr},
      {coded(errs::Kind::kUnavailable, nb::kErrNoStagingPool), 503, "ErrServiceUnavailable", "Service Unavailable",
       nullptr},
      // The full pool is a conflict by kind, and still answers 507.
      {nb::ErrStorageFull(), 507, "ErrInsufficientStorage", "list files", nullptr},
      {coded(errs::Kind::kConflict, nb::kErrWipeRunning), 409, "ErrConflict", "list files", nullptr},
      {errs::Error("create", coded(errs::Kind::kConflict, nb::kErrArchiveNotReady)), 409, "ErrConflict", "list files",
       nullptr},
      {nb::ErrRestorationTerminal(), 409, "ErrConflict", "list files", nullptr},
      {nb::ErrNotRegularFile(), 400, "ErrBadRequest", "list files", nullptr},
      {nb::ErrInvalidScope("unknown orderBy"), 400, "ErrBadRequest", "list files", nullptr},
      {nb::ErrRestorationNotFound(), 404, "ErrNotFound", "list files", nullptr},
      {errs::Internal("database is gone"), 500, "ErrInternalServerError", "Internal Server Error", nullptr},
  };
  // The position in cases becomes the number in the path, so both lists must keep the same order;
  // all errors are in place before the first request goes out.
  for (const auto& tc : cases) errors_.push_back(tc.err);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = Do("GET", "/map/" + std::to_string(i));
    EXPECT_EQ(r.status, cases[i].status) << cases[i].err.what();
    json want = {{"msg", cases[i].msg}, {"code", cases[i].code}};
    // Added only where a case expects it. As whole objects are compared, the other cases also
    // prove that no "meta" is sent.
    if (!cases[i].meta.is_null()) want["meta"] = cases[i].meta;
    EXPECT_EQ(Err(r), want) << cases[i].err.what();
  }
  // The cause that the 500 withholds from the client must still be found in the log, after the
  // name of the operation.
  EXPECT_TRUE(capture_.Contains("list files: database is gone"));
}

// A cloud store held in memory: enough for the browse service to read the
// version records of a task.
class MemoryStorage : public ncs::CloudStorage {
 public:
  void Put(const std::string& key, std::string body) { objects_[key] = std::move(body); }
  void Upload(const vask::ctx::Context&, const std::string& key, std::istream& body,
              const std::optional<ncs::Metadata>&) override {
    // Replaces an existing object completely. The stream buffer iterator copies raw bytes,
    // whitespace included, and the empty braces stand for the end of the stream.
    objects_[key].assign(std::istreambuf_iterator<char>(body), {});
  }
  void DownloadTo(const vask::ctx::Context&, const std::string& key, const ncs::ReaderConsumer& consumer) override {
    const auto it = objects_.find(key);
    // A missing object is a not-found failure here, whereas StatObject reports the same state as
    // an empty optional.
    if (it == objects_.end()) throw errs::NotFound("no object " + key);
    // The stream is a local over a copy of the object, so the consumer must finish reading before
    // it returns.
    std::istringstream in(it->second);
    consumer(in);
  }
  std::optional<ncs::ObjectInfo> StatObject(const vask::ctx::Context&, const std::string& key) override {
    const auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return ncs::ObjectInfo{key, static_cast<std::int64_t>(it->second.size()), {}, 0};
  }
  void DeleteObject(const vask::ctx::Context&, const std::string& key) override { objects_.erase(key); }
  void DeletePrefix(const vask::ctx::Context&, const std::string&) override {}
  void CopyObject(const vask::ctx::Context&, const std::string&, const std::string&) override {}
  void ListPrefixWithMetadata(const vask::ctx::Context&, const std::string& prefix,
                              const ncs::ObjectCallback& callback) override {
    // Walks the whole map and filters by prefix; since the map is ordered, matching keys are
    // reported in ascending order.
    for (const auto& [key, body] : objects_) {
      if (key.starts_with(prefix)) callback({key, static_cast<std::int64_t>(body.size()), {}, 0});
    }
  }
  std::vector<std::string> ListCommonPrefixes(const vask::ctx::Context&, const std::string&,
                                              const std::string&) override {
    return {};
  }
  std::int64_t RemoveIncompleteUploads(const vask::ctx::Context&, const std::string&) override { return 0; }

 private:
  std::map<std::string, std::string> objects_;
};

// One committed version whose first drive failed and whose second was cut
// off while being written: neither holds data in the version.
class FailedDriveRoutesTest : public NCSBackupRoutesTest {
 protected:
  // The record is encoded and put into the store directly, with no backup run, so the test can
  // hold drive states that a normal run would not produce on demand. Only the writer and the
  // browse service are filled in, which is enough for the read routes used here.
  std::shared_ptr<nb::Service> MakeService() override {
    auto storage = std::make_shared<MemoryStorage>();
    nb::VersionRecord v;
    // The paths name the version by this id, while the object key uses the number 1; the record is
    // what ties the two together.
    v.snapshot_id = version_;
    v.version = 1;
    v.task_id = task_;
    v.task_name = "nightly";
    v.created_at = "2026-01-02T03:04:05Z";
    v.completed_at = "2026-01-02T03:14:05Z";
    v.status = std::string(nb::kStatusPartiallyCompleted);
    v.drives = {{failed_, "Photos", "shared", std::string(nb::kStatusFailed), 0, 0},
                {cut_off_, "Team", "shared", std::string(nb::kStatusInProgress), 0, 0}};
    // The number in the key has to agree with v.version above.
    storage->Put(nb::VersionKey(task_, 1), nb::EncodeVersion(v));
    nb::WriterDeps wd;
    wd.log = capture_.Logger();
    wd.storage = storage;
    auto writer = std::make_shared<nb::Writer>(wd);
    nb::ServiceDeps sd;
    sd.log = capture_.Logger();
    sd.writer = writer;
    // The browse service is given no storage of its own: it reaches the memory store through the
    // writer.
    sd.browse = std::make_shared<nb::BrowseService>(nb::BrowseDeps{.log = capture_.Logger(), .writer = writer});
    return std::make_shared<nb::Service>(sd);
  }
  // The common start of the paths below; it takes the drive as an argument so that a drive foreign
  // to the version can be addressed too.
  std::string Drive(const model::Uuid& drive) const {
    return "/api/v2/remote-backup/tasks/" + task_.String() + "/ncs/versions/" + version_.String() + "/drives/" +
           drive.String();
  }
  static std::string Escaped(std::string id) {
    for (std::size_t at = id.find('/'); at != std::string::npos; at = id.find('/', at)) id.replace(at, 1, "%2F");
    return id;
  }

  model::Uuid task_ = model::Uuid::NewRandom();
  model::Uuid version_ = model::Uuid::NewRandom();
  model::Uuid failed_ = model::Uuid::NewRandom();
  model::Uuid cut_off_ = model::Uuid::NewRandom();
};

TEST_F(FailedDriveRoutesTest, ADriveWithoutDataInTheVersionAnswers422) {
  const model::Uuid absent = model::Uuid::NewRandom();
  struct Case {
    std::string path;
    int status;
    std::string code, msg;
  };
  // The items named here were never stored, so what is tested is the state of the drive and not of
  // the item. For the absent drive the item id is built from that same drive; otherwise the
  // download would be refused for a mismatch of drives before the version is looked at.
  const std::vector<Case> cases = {
      {Drive(failed_) + "/files", 422, "ErrUnprocessableEntity", "list files"},
      {Drive(cut_off_) + "/files?parentId=" + Escaped(nb::ItemID(cut_off_, "/docs")), 422, "ErrUnprocessableEntity",
       "list files"},
      {Drive(failed_) + "/files/root", 422, "ErrUnprocessableEntity", "get item"},
      {Drive(failed_) + "/files/" + Escaped(nb::ItemID(failed_, "/a/b.jpg")), 422, "ErrUnprocessableEntity",
       "get item"},
      {Drive(cut_off_) + "/files/" + Escaped(nb::ItemID(cut_off_, "/a.txt")) + "/content", 422,
       "ErrUnprocessableEntity", "serve file content"},
      // A drive the version does not hold is not found, as before.
      {Drive(absent) + "/files", 404, "ErrNotFound", "list files"},
      {Drive(absent) + "/files/root", 404, "ErrNotFound", "get item"},
      {Drive(absent) + "/files/" + Escaped(nb::ItemID(absent, "/a.txt")) + "/content", 404, "ErrNotFound",
       "serve file content"},
      // The failed drive of a version that does not exist.
      {"/api/v2/remote-backup/tasks/" + task_.String() + "/ncs/versions/" + model::Uuid::NewRandom().String() +
           "/drives/" + failed_.String() + "/files",
       404, "ErrNotFound", "list files"},
  };
  for (const auto& tc : cases) {
    const auto r = Do("GET", tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_EQ(Err(r), json({{"msg", tc.msg}, {"code", tc.code}})) << tc.path;
  }
  // The drives of the version are still listed, both as failed.
  const auto r = Do("GET", "/api/v2/remote-backup/tasks/" + task_.String() + "/ncs/versions/" + version_.String() +
                               "/drives");
  // Stops the test on failure, since the lines below need a body with "data" in it.
  ASSERT_EQ(r.status, 200) << r.body;
  const json drives = json::parse(r.body)["data"];
  ASSERT_EQ(drives.size(), 2u);
  // The second drive was stored as in progress, yet the listing has to give it as failed: the
  // version is finished, so that drive will not be written any further.
  for (const auto& d : drives) EXPECT_EQ(d["status"], "failed") << d;
}

class OffsiteNoticeTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so this one has to
    // check for it before touching the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tables must exist before a request reads the notice from key_values.
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The service is left null on purpose: the notice routes need the database alone and must
    // answer even when cloud storage is not configured.
    api_ = std::make_shared<const NCSBackupAPI>(BackupDeps{.log = {}, .svc = nullptr, .db = handle()});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& g = engine_->Group("/api/v2/norvi-cloud-storage");
    g.GET("/offsite-notice", {[api = api_](GroupContext& c) { api->GetOffsiteNotice(c); }});
    g.POST("/offsite-notice/dismiss", {[api = api_](GroupContext& c) { api->DismissOffsiteNotice(c); }});
    server_ = std::make_unique<srv::testing::TestServer>(
        [this](srv::ResponseWriter& w, srv::Request& r) { engine_->ServeHTTP(w, r); });
  }
  srv::testing::ClientResponse Do(std::string_view method, const std::string& path, const std::string& body = {}) {
    srv::Headers h;
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return srv::testing::Do(server_->Port(), method, "/api/v2/norvi-cloud-storage" + path, h, body);
  }
  json Notice() {
    const auto r = Do("GET", "/offsite-notice");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::shared_ptr<const NCSBackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(OffsiteNoticeTest, ReadsSetsAndDismisses) {
  if (IsSkipped()) return;
  // Nothing has been stored yet, so this is the reading of a missing entry.
  EXPECT_EQ(Notice(), json({{"hasOrphanedData", false}, {"toastDismissed", false}, {"bannerDismissed", false}}));
  SetOffsiteNotice(handle(), true);
  EXPECT_EQ(Notice(), json({{"hasOrphanedData", true}, {"toastDismissed", false}, {"bannerDismissed", false}}));

  auto r = Do("POST", "/offsite-notice/dismiss", R"({"toastDismissed": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The dismissal answers with the two flags it can change and leaves out hasOrphanedData, which
  // the full notice includes.
  EXPECT_EQ(json::parse(r.body), json({{"toastDismissed", true}, {"bannerDismissed", false}}));
  // A null field counts as not sent: the toast flag keeps the true from the request before, and
  // only the banner flag changes.
  r = Do("POST", "/offsite-notice/dismiss", R"({"bannerDismissed": true, "toastDismissed": null})");
  EXPECT_EQ(json::parse(r.body), json({{"toastDismissed", true}, {"bannerDismissed", true}}));
  EXPECT_EQ(Notice(), json({{"hasOrphanedData", true}, {"toastDismissed", true}, {"bannerDismissed", true}}));
  // An explicit false is a value, unlike null, and takes the dismissal back while the banner flag
  // stays true.
  r = Do("POST", "/offsite-notice/dismiss", R"({"toastDismissed": false})");
  EXPECT_EQ(json::parse(r.body), json({{"toastDismissed", false}, {"bannerDismissed", true}}));

  // Well-formed objects without a usable field. Unknown names are ignored, so {"other": true} ends
  // up the same as {}.
  for (const char* body : {"{}", R"({"toastDismissed": null})", R"({"other": true})"}) {
    r = Do("POST", "/offsite-notice/dismiss", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body)["err"]["msg"], "no field to update") << body;
  }
  // These fail earlier, as bodies of the wrong shape or type, and so get a different message from
  // the group above.
  for (const char* body : {"", "[]", R"({"toastDismissed": "yes"})"}) {
    r = Do("POST", "/offsite-notice/dismiss", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body)["err"]["msg"], "invalid request body") << body;
  }
  // The next console restoration clears the dismissals.
  SetOffsiteNotice(handle(), false);
  EXPECT_EQ(Notice(), json({{"hasOrphanedData", false}, {"toastDismissed", false}, {"bannerDismissed", false}}));
}

TEST_F(OffsiteNoticeTest, AnUnreadableStateReadsAllFalseAndRefusesTheDismissal) {
  if (IsSkipped()) return;
  SetOffsiteNotice(handle(), true);
  // Renaming the table makes each query on it fail while the stored row survives for the last
  // check.
  db().Exec("ALTER TABLE key_values RENAME TO key_values_gone");
  EXPECT_EQ(Notice(), json({{"hasOrphanedData", false}, {"toastDismissed", false}, {"bannerDismissed", false}}));
  // Reading falls back to all false, but a dismissal must not: storing that fallback would wipe
  // out the true hasOrphanedData, so the request fails instead.
  const auto r = Do("POST", "/offsite-notice/dismiss", R"({"toastDismissed": true})");
  EXPECT_EQ(r.status, 500) << r.body;
  db().Exec("ALTER TABLE key_values_gone RENAME TO key_values");
  // Back under its old name, the table still holds the value set at the start, which shows that
  // the failed dismissal changed nothing.
  EXPECT_EQ(Notice()["hasOrphanedData"], true);
}

}  // namespace
}  // namespace sundrel::api::ncsapi
