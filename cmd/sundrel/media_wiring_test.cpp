// The media caches through the program's start-up wiring in this process:
// the drive files' thumbnail and streaming routes over the internal
// server's socket, against platformd's stand-ins and a real PostgreSQL, and
// a shared drive's deletion taking its cache folders along.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/upload_testing.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/model/shared_drive.h"
#include "internal/shareddrive/manager.h"
#include "internal/thumbnail/path/path.h"
#include "internal/zdpath/drive_path.h"
#include "pkg/ffmpeg/media_testing.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
using namespace std::chrono_literals;
using nlohmann::json;

class MediaWiringTest : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    if (!testing::HaveTusClient(SUNDREL_JS_DIR)) return;
    WiringDrivesTest::SetUp();
  }
  // A file uploaded by tus-js-client into the owner's personal drive root.
  void Upload(const fs::path& file) {
    auto lines = testing::UploadAs(SUNDREL_JS_DIR, owner_, port_, "/api/v1/files", file, 1 << 20,
                                   {{"metadata", {{"filename", file.filename().string()},
                                                  {"dir", "/"},
                                                  {"checksum", testing::CRC(testing::ReadFile(file))}}}});
    EXPECT_FALSE(testing::FindEvent(lines, "success").is_null()) << json(lines).dump() << Logs();
  }
  std::string Sample(const std::string& name, const std::function<void(const std::string&)>& make) {
    const std::string p = (dir_ / name).string();
    make(p);
    return testing::ReadFile(p);
  }
  static std::string Item(const std::string& drive, const std::string& path, const std::string& rest) {
    std::string encoded;
    for (char c : path) encoded += c == '/' ? std::string("%252F") : std::string(1, c);
    return "/api/v2/drives/" + drive + "/files/" + encoded + rest;
  }
};

TEST_F(MediaWiringTest, ThumbnailsAndStreamsOfDriveFilesAndADeletedDrivesCaches) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const std::string personal = owner_.applied_policy_id.String();

  // An uploaded photo gets its thumbnail through the route.
  const std::string photo = Sample("photo.jpg", [](const std::string& p) { ffmpeg::testing::MakeImage(p, 1600, 1200); });
  Upload(dir_ / "photo.jpg");
  ASSERT_TRUE(sundrel::platform::testing::Eventually([&] { return fs::exists(Personal("olga", "/photo.jpg")); }, 10s));
  // The upload's completion starts one as well: meanwhile the route
  // answers that it is on its way (409).
  srv::testing::ClientResponse r;
  ASSERT_TRUE(sundrel::platform::testing::Eventually([&] {
    r = Send("GET", Item(personal, "/photo.jpg", "/thumbnail"), owner_);
    return r.status != 409;
  }, 10s));
  ASSERT_EQ(r.status, 200) << r.body << Logs();
  EXPECT_EQ(r.body.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_LT(r.body.size(), photo.size());

  // A clip gets its playlist, and the media the playlist names.
  Sample("clip.mp4", [](const std::string& p) { ffmpeg::testing::MakeClip(p, 2); });
  Upload(dir_ / "clip.mp4");
  ASSERT_TRUE(sundrel::platform::testing::Eventually([&] { return fs::exists(Personal("olga", "/clip.mp4")); }, 10s));
  r = Send("GET", Item(personal, "/clip.mp4", "/streaming/vod.m3u8"), owner_);
  ASSERT_EQ(r.status, 200) << r.body << Logs();
  EXPECT_EQ(r.body.rfind("#EXTM3U", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("media.mp4"), std::string::npos);
  r = Send("GET", Item(personal, "/clip.mp4", "/streaming/media.mp4"), owner_);
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 1000u);

  // The shared drive's caches, then its deletion.
  fs::copy_file(dir_ / "photo.jpg", Shared("team", "/p.jpg"));
  fs::copy_file(dir_ / "clip.mp4", Shared("team", "/c.mp4"));
  ASSERT_EQ(Send("GET", Item(team_, "/p.jpg", "/thumbnail"), manager_).status, 200) << Logs();
  ASSERT_EQ(Send("GET", Item(team_, "/c.mp4", "/streaming/vod.m3u8"), manager_).status, 200) << Logs();
  const sundrel::zdpath::ServicePaths& paths = s_->console.service_paths;
  const std::string drive_folder = sundrel::zdpath::NewSharedDrivePathByName(paths, "team")->String();
  const fs::path thumbs = sundrel::thumbnail::path::FullPathToCachePath(paths, drive_folder, ".thumbnails");
  const fs::path streams = sundrel::thumbnail::path::FullPathToCachePath(paths, drive_folder, ".streaming");
  ASSERT_TRUE(fs::is_directory(thumbs));
  ASSERT_TRUE(fs::is_directory(streams));
  // A drive is deactivated before it is deleted.
  s_->shared_drives->Manager().OperateSharedDrives(std::string(sundrel::model::kDriveBatchOpDeactivate), {"team"});
  r = Send("DELETE", "/api/v1/shared/team", manager_);
  ASSERT_LT(r.status, 300) << r.status << r.body << Logs();
  EXPECT_TRUE(sundrel::platform::testing::Eventually(
      [&] { return !fs::exists(thumbs) && !fs::exists(streams); }, 20s))
      << Logs();
  // The personal drive keeps its caches.
  EXPECT_EQ(Send("GET", Item(personal, "/photo.jpg", "/thumbnail"), owner_).status, 200);
}

}  // namespace
}  // namespace sundrel::cmd
