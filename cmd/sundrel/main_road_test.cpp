// The main road of a drive's files through the program's start-up wiring in
// this process: a pool on platformd's LVM/Btrfs stand-in, a shared drive made
// over the internal server's socket, and a real tus client (tus-js-client
// under Node.js) uploading into it and into a personal drive, through the v1
// upload sessions and the v2 drive-files route, with a resume after the
// client dies mid-upload.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/fileupload/metadata.h"
#include "internal/model/basic.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
using namespace std::chrono_literals;
using sundrel::cmd::testing::CRC;
using sundrel::cmd::testing::FindEvent;
using sundrel::cmd::testing::ApiPathOf;
using nlohmann::json;
using sundrel::cmd::testing::ReadFile;
using sundrel::platform::testing::Eventually;

constexpr std::size_t kMiB = 1u << 20;


// Every test leaves early when Ready() is false, then starts the wiring and checks
// HasFatalFailure(), because a failed ASSERT inside a helper returns from that helper alone and
// the test body would otherwise go on with a half-built fixture.
class MainRoadTest : public testing::UploadTest<testing::WiringDrivesTest> {
 protected:

  // A source file of `size` bytes that differ from block to block.
  fs::path Source(std::size_t size) {
    const fs::path p = dir_ / "source.bin";
    std::ofstream out(p, std::ios::binary);
    // One buffer of 1 MiB is refilled for each block, so the memory used does not grow with
    // `size`.
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < size; i += block.size()) {
      // Byte j of block n is (131n + 7j) mod 256: block 0 begins 0, 7, 14 and block 1 begins 131,
      // 138, 145. As 131 is odd, the first byte repeats only after 256 blocks, so in a 50 MiB file
      // no two blocks are alike and a chunk that is lost, doubled or put in the wrong place
      // changes the content.
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i / block.size() * 131 + j * 7) & 0xff);
      // The last write is cut to what remains, so the file has exactly `size` bytes even when that
      // is no multiple of 1 MiB.
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - i)));
    }
    return p;
  }

  // Runs tus-js-client as the user in 5 MiB chunks; the JSON lines it
  // printed.
  std::vector<json> Upload(const sundrel::model::User& as, const fs::path& file, const std::string& endpoint,
                           const json& metadata, json extra = json::object()) {
    // `extra` is taken by value, so the caller's options stay as they were; a "metadata" key
    // already in it would be overwritten.
    extra["metadata"] = metadata;
    // With 5 MiB chunks a 50 MiB source takes ten of them, which leaves room to stop a client
    // between the first and the last.
    return testing::UploadAs(SUNDREL_JS_DIR, as, port_, endpoint, file, 5 * kMiB, extra);
  }
};

// The "dir" value also tries to climb out of the drive: in "../../docs/../in" the leading ".."
// stop at the drive's root and "docs/.." cancels out, which leaves /in.
TEST_F(MainRoadTest, AnEditorUploadsFiftyMebibytesIntoASharedDriveThroughV1) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;

  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  auto lines = Upload(editor_, source, "/api/v1/files",
                      {{"filename", "big.bin"}, {"dir", "../../docs/../in"}, {"shared-drive", "team"},
                       {"checksum", CRC(content)}});
  const json done = FindEvent(lines, "success");
  ASSERT_FALSE(done.is_null()) << json(lines).dump() << "\n" << Logs();
  const std::string location = ApiPathOf(done["url"].get<std::string>());
  EXPECT_EQ(location.rfind("/api/v1/files/", 0), 0u) << location;

  const fs::path arrived = Shared("team", "/in/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both 50 MiB strings on a
  // mismatch.
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  EXPECT_TRUE(fs::is_empty(Staging(sundrel::zdpath::NewSharedDrivePathByName(s_->console.service_paths, "team")))) << "the bin file moved";
  ExpectCompleted(editor_, location);
  // This has to come before the expiry check below: once the status is gone, a 404 would say
  // nothing about who may read it.
  EXPECT_EQ(Status(manager_, location), "404") << "only the upload's owner reads its status";
  ExpectStatusGoneAfterTenMinutes(editor_, location);
}

// No "shared-drive" key is sent here, and that alone selects the uploader's own drive;
// "../../../x/../docs" comes down to /docs in it.
TEST_F(MainRoadTest, WithoutASharedDriveTheFileLandsInThePersonalDrive) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  auto lines = Upload(owner_, source, "/api/v1/files",
                      {{"filename", "big.bin"}, {"dir", "../../../x/../docs"}, {"checksum", CRC(content)}});
  const json done = FindEvent(lines, "success");
  ASSERT_FALSE(done.is_null()) << json(lines).dump() << "\n" << Logs();

  const fs::path arrived = Personal("olga", "/docs/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  struct stat st {};
  ASSERT_EQ(::stat(arrived.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), sundrel::osext::GetUserIDInt("olga")) << "the uploader's account owns it";
  EXPECT_TRUE(fs::is_empty(Staging(sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, "olga"))));
  ExpectCompleted(owner_, ApiPathOf(done["url"].get<std::string>()));
  ExpectStatusGoneAfterTenMinutes(owner_, ApiPathOf(done["url"].get<std::string>()));
}

// The metadata carries neither "filename" nor "dir": the target comes from the URL alone, where
// "docs%252Fbig.bin" decodes first to "docs%2Fbig.bin" and then to "docs/big.bin".
TEST_F(MainRoadTest, TheV2RouteStartsAnUploadAtAPathWithItsTimeAndSyncID) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  fs::create_directories(Shared("team", "/docs"));

  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  sundrel::fileupload::Metadata meta;
  meta.Set("modify-time", "2021-03-04T05:06:07Z");
  meta.Set("checksum", CRC(content));
  srv::Headers h;
  h.Set("Tus-Resumable", "1.0.0");
  h.Set("Upload-Length", std::to_string(content.size()));
  h.Set("Upload-Metadata", meta.String());
  // The item path is one segment, percent-encoded and then encoded again.
  auto created = Send("POST", "/api/v2/drives/" + team_ + "/files/docs%252Fbig.bin", editor_, h);
  ASSERT_EQ(created.status, 201) << created.body << "\n" << Logs();
  const std::string location = created.headers.Get("Location");
  ASSERT_EQ(location.rfind("/api/v1/files/", 0), 0u) << "a path, not a URL: " << location;

  // The real client goes on from the session the route opened.
  auto lines = Upload(editor_, source, "/api/v1/files", json::object(),
                      {{"uploadUrl", fmt::format("http://127.0.0.1:{}{}", port_, location)}});
  ASSERT_FALSE(FindEvent(lines, "success").is_null()) << json(lines).dump() << "\n" << Logs();

  const fs::path arrived = Shared("team", "/docs/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  struct stat st {};
  ASSERT_EQ(::stat(arrived.c_str(), &st), 0);
  // 2021-03-04T05:06:07Z in Unix seconds: midnight of that day is 1614816000, and 5 h 6 min 7 s
  // add 18367.
  EXPECT_EQ(st.st_mtim.tv_sec, 1614834367);
  // The header was sent when the session was opened, yet it must match the inode of the finished
  // file. Moving the upload into place by a copy would give the file another inode and break this.
  EXPECT_EQ(created.headers.Get("X-File-Sync-Id"), sundrel::api::drivefiles::FileSyncID(team_, st.st_ino));
  ExpectCompleted(editor_, location);
  ExpectStatusGoneAfterTenMinutes(editor_, location);
}

TEST_F(MainRoadTest, AClientKilledAfterTwentyMebibytesResumesFromTheServersOffset) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  const auto source = Source(50 * kMiB);
  const std::string content = ReadFile(source);
  const json meta = {{"filename", "big.bin"}, {"checksum", CRC(content)}};

  // The client ends itself once past 20 MiB, so its output must hold the session's "url" event but
  // no "success".
  auto first = Upload(owner_, source, "/api/v1/files", meta, {{"killAfter", 20 * kMiB}});
  ASSERT_TRUE(FindEvent(first, "success").is_null()) << json(first).dump();
  const json url = FindEvent(first, "url");
  ASSERT_FALSE(url.is_null()) << json(first).dump();
  const std::string location = ApiPathOf(url["url"].get<std::string>());
  srv::Headers tus;
  tus.Set("Tus-Resumable", "1.0.0");
  auto head = Send("HEAD", location, owner_, tus);
  ASSERT_EQ(head.status, 200) << head.body;
  const std::int64_t offset = std::stoll(head.headers.Get("Upload-Offset"));
  EXPECT_GE(offset, static_cast<std::int64_t>(20 * kMiB));
  // The upper bound makes sure something is left to send; with all 50 MiB already stored the
  // second run would not test a resume.
  EXPECT_LT(offset, static_cast<std::int64_t>(content.size()));
  EXPECT_FALSE(fs::exists(Personal("olga", "/big.bin"))) << "no partial file carries the final name";

  // Passing the first client's URL makes this run continue that session instead of creating a new
  // one.
  auto second = Upload(owner_, source, "/api/v1/files", meta, {{"uploadUrl", url["url"]}});
  ASSERT_FALSE(FindEvent(second, "success").is_null()) << json(second).dump() << "\n" << Logs();
  // The second client went on from the server's offset, not from zero.
  const json progress = FindEvent(second, "progress");
  ASSERT_FALSE(progress.is_null()) << json(second).dump();
  EXPECT_GT(progress["bytes"].get<std::int64_t>(), offset);

  const fs::path arrived = Personal("olga", "/big.bin");
  ASSERT_TRUE(fs::exists(arrived)) << Logs();
  EXPECT_TRUE(ReadFile(arrived) == content) << "the bytes differ";
  EXPECT_TRUE(fs::is_empty(Staging(sundrel::zdpath::NewPersonalDrivePathByName(s_->console.service_paths, "olga"))));
  // The session keeps its location across both clients, so the path taken from the first run names
  // the completed upload.
  ExpectCompleted(owner_, location);
}

}  // namespace
}  // namespace sundrel::cmd
