// The upload server's route over the real store, a real PostgreSQL and a
// real socket; the token service is a stand-in that reads claims from the
// bearer text (the server verifies real tokens before the route runs).
#include "internal/upload/server_route.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fileupload/store.h"
#include "internal/model/uuid/uuid.h"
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

class JSONClaims final : public TokenClaims {
 public:
  nlohmann::json ParseToken(const std::string& token) override { return nlohmann::json::parse(token); }
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ServerRouteTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/uploadsrv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = fileupload::NewFileStoreManager(log_.Logger(), handle());
    uploader_ = fileupload::NewUploader("/api/v1/files", store_->Composer(), log_.Logger());
    auto h = std::make_shared<UploadAPIHandler>(log_.Logger(), uploader_, std::make_shared<JSONClaims>());
    router_ = vask::http::router::New("/api");
    auto u = uploader_;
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
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  vask::http::server::testing::ClientResponse Do(std::string_view method, std::string_view target, Headers h,
                                                 std::string_view body = {}) {
    h.Set("Tus-Resumable", "1.0.0");
    return vask::http::server::testing::Do(server_->Port(), method, target, h, body);
  }
  std::string Create(std::int64_t length) {
    const std::string id = model::Uuid::NewRandom().String();
    fileupload::Metadata m;
    m.Set("upload-name", id);
    m.Set("upload-bin-path", (dir_ / id).string());
    m.Set("upload-final-path", (dir_ / "final.txt").string());
    m.Set("upload-final-root", dir_.string());
    m.Set("owner", "root");
    Headers h;
    h.Set("Upload-Length", std::to_string(length));
    h.Set("Upload-Metadata", m.String());
    EXPECT_EQ(Do("POST", "/api/v1/files", h).status, 201);
    return id;
  }
  vask::http::server::testing::ClientResponse Patch(const std::string& target, const nlohmann::json& claims,
                                                    std::string_view bytes) {
    Headers h;
    h.Set("Content-Type", "application/offset+octet-stream");
    h.Set("Upload-Offset", "0");
    if (!claims.is_null()) h.Set("Authorization", "Bearer " + claims.dump());
    return Do("PATCH", target, h, bytes);
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  std::unique_ptr<fileupload::FileStoreManager> store_;
  std::shared_ptr<fileupload::Uploader> uploader_;
  std::unique_ptr<vask::http::router::RouterH> router_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(ServerRouteTest, OnlyATokenForThisVeryUploadMayWriteIt) {
  const std::string id = Create(4);
  const std::string other = Create(4);
  const std::string path = "/api/v1/files/" + id;
  struct Case {
    std::string name;
    std::string target;
    nlohmann::json claims;
  };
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

  auto ok = Patch(path, {{"rsrc", path}, {"userId", "u"}}, "abcd");
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(Read(dir_ / "final.txt"), "abcd");
  EXPECT_TRUE(log_.Contains("patch file, userId: \"u\""));
}

TEST(SendUploadErrorTest, MapsTheCapturedBody) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {{"open x: File name too long", 403, "E_FILE_NAME_TOO_LONG"},
                                   {"write: Disk quota exceeded", 507, "E_INSUFFICIENT_DISK_QUOTA"},
                                   {"write: NO SPACE LEFT ON DEVICE", 507, "E_INSUFFICIENT_SPACE"},
                                   {"something else", 500, ""}};
  for (const auto& tc : cases) {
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
