// The upload server's route over the real store, a real PostgreSQL and a
// real socket; the token service is a stand-in that reads claims from the
// bearer text (the server verifies real tokens before the route runs).
#include "internal/upload/server_route.h"

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fileupload/store.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::upload {
namespace {

namespace fs = std::filesystem;
using vask::http::router::Context;
using vask::http::server::Headers;
using ::testing::HasSubstr;
using ::testing::Not;

// The bearer text is itself the JSON of the claims. A request without a token gives an empty text,
// on which parse throws, and PatchFile has to turn that into a refusal.
class JSONClaims final : public TokenClaims {
 public:
  nlohmann::json ParseToken(const std::string& token) override { return nlohmann::json::parse(token); }
};

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected content instead of throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the route with the store and uploader behind a listening server. Start can be called again
// within a test to rebuild all of them with other store options, while the folder and the database
// handle stay the same.
class ServerRouteTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base only ends the base's own SetUp, so it has to be
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/uploadsrv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Start({});
  }
  void Start(std::vector<fileupload::Option> options) {
    // The old server goes first, because its handler reads router_, which is replaced below.
    server_.reset();
    options.push_back(fileupload::WithServicePaths(paths_));
    store_ = fileupload::NewFileStoreManager(log_.Logger(), handle(), options);
    uploader_ = fileupload::NewUploader("/api/v1/files", store_->Composer(), log_.Logger());
    auto h = std::make_shared<UploadAPIHandler>(log_.Logger(), uploader_, std::make_shared<JSONClaims>());
    router_ = vask::http::router::New("/api");
    // The routes capture their own shared pointer, so they do not depend on the uploader_ member,
    // which the next Start reassigns.
    auto u = uploader_;
    // Creation and HEAD carry no token check here, so the tests can make uploads and read offsets
    // without claims; only PATCH goes through the route under test.
    router_->POST("/v1/files", [u](Context& c) { u->CreateFile(c); });
    router_->HEAD("/v1/files/{id}", [u](Context& c) { u->CheckFile(c); });
    for (auto& r : GetExternalUploadServerAPIs(h)) {
      EXPECT_EQ(r.method, "PATCH");
      router_->PATCH(r.path, r.handler);
    }
    vask::http::server::ServerOptions o;
    o.stream_body = [](const vask::http::server::Request& r) { return r.method == "PATCH"; };
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
          router_->Router().ServeHTTP(w, r);
        },
        o);
  }
  void TearDown() override {
    // The order matters: the server stops before its files go, and the mounts go before the
    // folder, as a mount point in use cannot be removed. MNT_DETACH lets the unmount succeed even
    // while a file there is still open.
    server_.reset();
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  vask::http::server::testing::ClientResponse Do(std::string_view method, std::string_view target, Headers h,
                                                 std::string_view body = {}) {
    // The tus protocol requires this header on requests other than OPTIONS, so it is set here for
    // all of them.
    h.Set("Tus-Resumable", "1.0.0");
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  // A new upload whose bin file lies in `bins` (default: the test folder);
  // a negative length defers it.
  std::string Create(std::int64_t length, const fs::path& bins = {}) {
    // One id serves as upload name, as bin file name and as the last part of the upload's URL, so
    // a test can find both the file and the route from the returned value.
    const std::string id = model::Uuid::NewRandom().String();
    fileupload::Metadata m;
    m.Set("upload-name", id);
    m.Set("upload-bin-path", ((bins.empty() ? dir_ : bins) / id).string());
    m.Set("upload-final-path", (dir_ / "final.txt").string());
    m.Set("upload-final-root", dir_.string());
    m.Set("owner", "root");
    Headers h;
    // With a deferred length the creation cannot be refused for its size; the length arrives with
    // a later PATCH, which is where the room tests want the refusal.
    if (length < 0) {
      h.Set("Upload-Defer-Length", "1");
    } else {
      h.Set("Upload-Length", std::to_string(length));
    }
    h.Set("Upload-Metadata", m.String());
    auto res = Do("POST", "/api/v1/files", h);
    // An ASSERT cannot stand here, since it returns without a value and this function returns a
    // string.
    EXPECT_EQ(res.status, 201) << res.body;
    return id;
  }
  // Null claims send no Authorization header at all. The offset is fixed at 0, so this helper can
  // only write the first chunk of an upload.
  vask::http::server::testing::ClientResponse Patch(const std::string& target, const nlohmann::json& claims,
                                                    std::string_view bytes, Headers h = {}) {
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", "0");
    if (!claims.is_null()) h.Set("Authorization", "Bearer " + claims.dump());
    return Do("PATCH", target, h, bytes);
  }

  // A PATCH of upload `id` with a token for it.
  vask::http::server::testing::ClientResponse PatchOwn(const std::string& id, std::string_view bytes, Headers h = {}) {
    // The claim and the request target are the same string, which is what the handler's exact
    // comparison asks for.
    const std::string path = "/api/v1/files/" + id;
    return Patch(path, {{"rsrc", path}}, bytes, std::move(h));
  }
  // A file system of `bytes` at `at` for this test; false where mounting is
  // not allowed.
  bool MountSmall(const fs::path& at, std::size_t bytes) {
    // The mount point has to exist before mount is called.
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) != 0) return false;
    // Recorded only after the mount succeeded, so TearDown unmounts nothing that was not mounted.
    mounts_.push_back(at.string());
    return true;
  }

  // Members are destroyed in reverse order, so the log and the paths outlive the store, uploader,
  // router and server declared after them.
  vask::logger::testing::LogCapture log_;
  std::vector<std::string> mounts_;
  fs::path dir_;
  zdpath::ServicePaths paths_;
  std::unique_ptr<fileupload::FileStoreManager> store_;
  std::shared_ptr<fileupload::Uploader> uploader_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

// The refusals all aim at one upload, so a single HEAD afterwards shows that none of them wrote a
// byte. The last request then proves that the same upload does accept the right token.
TEST_F(ServerRouteTest, OnlyATokenForThisVeryUploadMayWriteIt) {
  const std::string id = Create(4);
  const std::string other = Create(4);
  const std::string path = "/api/v1/files/" + id;
  struct Case {
    std::string name;
    std::string target;
    nlohmann::json claims;
  };
  // The last two cases pin the comparison to exact text: a query the claim lacks, or a different
  // letter case, is enough for a refusal.
  const std::vector<Case> refused = {
      {"no token", path, nullptr},
      {"no rsrc", path, {{"userId", "u"}}},
      {"rsrc of another upload", path, {{"rsrc", "/api/v1/files/" + other}}},
      {"rsrc not a string", path, {{"rsrc", 1}}},
      {"rsrc without the query", path + "?x=1", {{"rsrc", path}}},
      {"rsrc with another case", path, {{"rsrc", "/API/v1/files/" + id}}},
  };
  for (const auto& tc : refused) {
    auto res = Patch(tc.target, tc.claims, "abcd");
    EXPECT_EQ(res.status, 403) << tc.name << ": " << res.body;
  }
  EXPECT_TRUE(log_.Contains("is mismatch with URI"));
  auto head = Do("HEAD", path, {});
  EXPECT_EQ(head.headers.Get("Upload-Offset"), "0");

  // The four bytes reach the length given at creation, so this one chunk completes the upload and
  // final.txt appears.
  auto ok = Patch(path, {{"rsrc", path}, {"userId", "u"}}, "abcd");
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(Read(dir_ / "final.txt"), "abcd");
  EXPECT_TRUE(log_.Contains("patch file, userId: \"u\""));
}

// A length past the drive's quota and one past the pool's free space are
// both 507, each with its own code; a chunk the file system has no room
// for is 507 too, and its answer names no server path.
TEST_F(ServerRouteTest, RefusalsForLackOfRoomAre507WithTheirOwnCodes) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> quota_left;
    std::int64_t length;
    std::string code, not_code;
  };
  // The first case asks for 11 bytes with 10 left in the quota. The third has 20 TiB of quota for
  // a length of 10 TiB, so only the free space can refuse it.
  const std::vector<Case> cases = {
      {"drive quota", 10, 11, "E_INSUFFICIENT_DISK_QUOTA", "E_INSUFFICIENT_SPACE"},
      // Ten tebibytes fit on no test machine.
      {"pool full, no quota", std::nullopt, std::int64_t{10} << 40, "E_INSUFFICIENT_SPACE", "E_INSUFFICIENT_DISK_QUOTA"},
      {"pool full, quota left", std::int64_t{20} << 40, std::int64_t{10} << 40, "E_INSUFFICIENT_SPACE",
       "E_INSUFFICIENT_DISK_QUOTA"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto left = tc.quota_left;
    // The value is captured by copy because the server built here runs on after this turn of the
    // loop, until the next Start.
    Start({fileupload::WithRoomFunc([left](const tus::FileInfo&) { return left; })});
    const std::string id = Create(-1);
    Headers h;
    h.Set("Upload-Length", std::to_string(tc.length));
    // The body is empty, so the announced length alone must cause the refusal; the bin file
    // checked below has to stay at 0 bytes.
    auto res = PatchOwn(id, "", h);
    EXPECT_EQ(res.status, 507) << res.body;
    EXPECT_THAT(res.body, HasSubstr(tc.code));
    EXPECT_THAT(res.body, Not(HasSubstr(tc.not_code)));
    EXPECT_EQ(fs::file_size(dir_ / id), 0u);
  }

  const fs::path small = dir_ / "small";
  // The quota and pool checks above have already run at this point; only the part that needs a
  // full file system is left out.
  if (!MountSmall(small, 64 * 1024)) GTEST_SKIP() << "no small file system to fill: " << std::strerror(errno);
  // Drops the room function of the last case, so that the write itself runs into the limit.
  Start({});
  // 60 KiB fit the empty 64 KiB file system at creation. Once the 32 KiB filler is there, at most
  // 32 KiB remain and the chunk cannot be written whole.
  const std::string id = Create(60 * 1024, small);
  // Another file takes half of it after the creation was accepted.
  std::ofstream(small / "filler", std::ios::binary) << std::string(32 * 1024, 'f');
  auto res = PatchOwn(id, std::string(60 * 1024, 'x'));
  EXPECT_EQ(res.status, 507) << res.body;
  EXPECT_THAT(res.body, HasSubstr("E_INSUFFICIENT_SPACE"));
  // The full error text with the path belongs in the log, which the next check confirms, and not
  // in the answer.
  EXPECT_THAT(res.body, Not(HasSubstr(dir_.string())));
  EXPECT_TRUE(log_.Contains((small / id).string())) << "the log names the bin file";
  EXPECT_FALSE(fs::exists(dir_ / "final.txt"));
}

TEST(SendUploadErrorTest, MapsTheCapturedBody) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The phrases come with a prefix and in mixed case, as the match is a search that ignores case.
  // An empty code marks the body that matches no phrase and must give the generic answer.
  const std::vector<Case> cases = {{"open x: File name too long", 403, "E_FILE_NAME_TOO_LONG"},
                                   {"write: Disk quota exceeded", 507, "E_INSUFFICIENT_DISK_QUOTA"},
                                   {"write: NO SPACE LEFT ON DEVICE", 507, "E_INSUFFICIENT_SPACE"},
                                   {"something else", 500, ""}};
  for (const auto& tc : cases) {
    // SendUploadError needs a live request context, so each case gets its own server; it ends with
    // the loop turn, before the captured case does.
    vask::http::server::testing::TestServer server([&](vask::http::server::ResponseWriter& w,
                                                       vask::http::server::Request& r) {
      Context c(r, w);
      SendUploadError(c, tc.body);
    });
    auto res = vask::http::server::testing::Do(server.Port(), "PATCH", "/x");
    EXPECT_EQ(res.status, tc.status) << tc.body;
    EXPECT_THAT(res.body, HasSubstr(tc.code.empty() ? "internal error" : tc.code)) << tc.body;
  }
}

}  // namespace
}  // namespace sundrel::upload
