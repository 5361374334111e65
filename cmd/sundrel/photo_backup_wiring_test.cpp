// The phone photo backup through the program's start-up wiring in this
// process: a resumable upload into the owner's backup folder leaves its
// photo facts on the file, which the drive files, the queries and organize
// read, over the internal server's socket against platformd's stand-ins and
// a real PostgreSQL.
#include <xxhash.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/fileupload/metadata.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::cmd::testing::CRC;

// Drives the backup routes, the tus upload and the drive-file routes as one user, owner_, and
// checks that they agree about the same photo. The photo is uploaded into a registered folder,
// found by its hash and then moved by organize. Work that a response does not prove finished is
// polled with Eventually.
class PhotoBackupWiringTest : public testing::WiringDrivesTest {
 protected:
  srv::testing::ClientResponse SendJSON(const std::string& method, const std::string& target,
                                        const std::string& body = "") {
    srv::Headers h;
    // Requests without a body, such as the GETs and the organize POST, carry no content type.
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return Send(method, target, owner_, h, body);
  }
  // A one-chunk tus upload into the owner's personal drive; the PATCH answer.
  srv::testing::ClientResponse Upload(const std::string& dir, const std::string& name, const std::string& content,
                                      const std::string& capture_date) {
    sundrel::fileupload::Metadata md;
    md.Set("filename", name);
    md.Set("dir", dir);
    // This CRC covers the transfer; the photo hash compared later is a separate XXH64 of the same
    // bytes.
    md.Set("checksum", CRC(content));
    md.Set("photo-backup-local-id", "asset-9");
    md.Set("photo-backup-create-date", capture_date);
    srv::Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("Upload-Length", std::to_string(content.size()));
    h.Set("Upload-Metadata", md.String());
    auto created = Send("POST", "/api/v1/files", owner_, h);
    EXPECT_EQ(created.status, 201) << created.body << "\n" << Logs();
    srv::Headers p;
    p.Set("Tus-Resumable", "1.0.0");
    p.Set("Content-Type", "application/offset+octet-stream");
    // The body starts at offset 0 and is as long as Upload-Length, so this one PATCH completes the
    // upload: the test's 20 bytes move the offset from 0 to 20.
    p.Set("Upload-Offset", "0");
    return Send("PATCH", created.headers.Get("Location"), owner_, p, content);
  }
  // Gives an empty string when getfattr fails, as it does while the file or the attribute is not
  // there, so a caller can poll it.
  static std::string FileInfoAttr(const fs::path& file) {
    // With --only-values the output is the bare value, without the name header, and can be parsed
    // as JSON directly.
    const std::vector<std::string> argv = {"/usr/bin/getfattr", "--only-values", "-n",
                                           "user.sundrel.photo-backup.file-info", "--", file.string()};
    auto r = sundrel::osext::Run(argv);
    return r.Succeeded() ? r.out : std::string();
  }
};

TEST_F(PhotoBackupWiringTest, AnUploadIntoTheBackupFolderIsFoundAndOrganized) {
  if (!Ready()) return;
  Start();
  // A fatal assertion inside Start() returns only from Start(), so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  const std::string base = "/api/v2/photo-backup/iphone-0001";
  EXPECT_EQ(SendJSON("GET", "/api/v2/photo-backup/abc/folder").status, 400);
  auto r = SendJSON("POST", base + "/folder", R"({"path": "/Camera"})");
  ASSERT_EQ(r.status, 201) << r.body << Logs();
  ASSERT_TRUE(fs::is_directory(Personal("olga", "/Camera")));

  const std::string content = "the bytes of a photo";
  r = Upload("/Camera", "photo.jpg", content, "2024-03-04T05:06:07Z");
  EXPECT_EQ(r.status, 204) << r.body;
  const fs::path photo = Personal("olga", "/Camera/photo.jpg");
  // The local id sent with the upload marks the attribute as written; the PATCH answer alone is
  // not taken as proof of that.
  ASSERT_TRUE(sundrel::platform::testing::Eventually(
      [&] { return FileInfoAttr(photo).find("asset-9") != std::string::npos; }, 10s))
      << FileInfoAttr(photo) << Logs();
  // Padded to 16 lower-case hex digits because the hash is compared as text: without the padding a
  // value with leading zeros would come out shorter.
  const std::string hash = fmt::format("{:016x}", XXH64(content.data(), content.size(), 0));
  EXPECT_EQ(json::parse(FileInfoAttr(photo)).value("xxh64", ""), hash);

  // The drive files see the folder and the photo's facts.
  const std::string drive = owner_.applied_policy_id.String();
  // The path is escaped twice so that it stays one URL segment: %252FCamera decodes first to
  // %2FCamera and then to /Camera.
  r = SendJSON("GET", "/api/v2/drives/" + drive + "/files/%252FCamera%252Fphoto.jpg?expand=photoHash,photoCreateTime");
  ASSERT_EQ(r.status, 200) << r.body;
  json item = json::parse(r.body);
  EXPECT_EQ(item["isInPhotoBackupFolder"], true);
  EXPECT_EQ(item["photoHash"], hash);

  // The hash query waits for this flag; an answer without "ready" counts as not ready.
  ASSERT_TRUE(sundrel::platform::testing::Eventually(
      [&] { return json::parse(SendJSON("GET", base + "/scan-ready").body).value("ready", false); }, 10s));
  r = SendJSON("GET", base + "/query-files?hashes=" + hash);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(json::parse(r.body)["files"].size(), 1u) << r.body;
  // An equal syncId shows that the query and the drive route mean the same file, not just equal
  // content.
  EXPECT_EQ(json::parse(r.body)["files"][0]["syncId"], item["syncId"]);

  // 202 only accepts the job, so its state is polled before the moved file is looked for.
  ASSERT_EQ(SendJSON("POST", base + "/organize").status, 202);
  EXPECT_TRUE(sundrel::platform::testing::Eventually(
      [&] { return json::parse(SendJSON("GET", base + "/organize").body).value("state", "") == "completed"; }, 10s));
  // Year and month come from the capture date sent with the upload: 2024-03-04T05:06:07Z puts the
  // photo under 2024/03 in the backup folder.
  EXPECT_TRUE(fs::exists(Personal("olga", "/Camera/2024/03/photo.jpg")));
}

}  // namespace
}  // namespace sundrel::cmd
