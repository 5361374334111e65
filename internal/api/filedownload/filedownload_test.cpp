// The v1 download and streaming routes over real sockets, with a real
// PostgreSQL, real drive folders, the real file browser and the real
// streaming cache over clips made by the installed tools.
#include "internal/api/filedownload/filedownload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/access/directory_testing.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/shared/routes_testing.h"
#include "internal/api/shared/services.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/model/store.h"
#include "internal/streaming/manager.h"
#include "internal/thumbnail/manager.h"
#include "internal/zdpath/service_path.h"
#include "pkg/ffmpeg/media_testing.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::filedownload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vask::http::router::Context;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;

// The download activities as the journal receives them.
class Journal final : public drivefiles::FileActivityReporter {
 public:
  struct Entry {
    std::string user, folder;
    std::vector<std::string> names;
  };
  void ReportCreate(const std::string&, const std::string&) override {}
  void ReportDownloads(const std::string& user_id, const std::string& folder,
                       const std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    entries_.push_back({user_id, folder, names});
  }
  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

class Streaming final : public drivefiles::StreamingManager {
 public:
  explicit Streaming(const zdpath::ServicePaths& paths) : m_(paths, {}, {}) {}
  std::string Manifest(const std::string& media_path) override { return m_.Manifest(media_path); }
  std::string Media(const std::string& media_path) override { return m_.Media(media_path); }

 private:
  streaming::Manager m_;
};

// The thumbnail manager; its generator writes "thumb of <file's bytes>".
class Thumbnails final : public drivefiles::ThumbnailManager {
 public:
  explicit Thumbnails(const zdpath::ServicePaths& paths)
      : m_(paths, {}, {}, [](const vask::ctx::Context&, const std::string& src, const std::string& dst, int) {
          std::ifstream in(src, std::ios::binary);
          std::ofstream(dst, std::ios::binary) << "thumb of " << in.rdbuf();
        }) {}
  void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file,
           const std::vector<drivefiles::ThumbnailHook>& hooks) override {
    m_.Get(ctx, file, hooks);
  }
  void Delete(const vask::ctx::Context& ctx, const zdpath::DriveFilePath& file) override { m_.Delete(ctx, file); }

 private:
  thumbnail::Manager m_;
};

class DownloadAPITest : public shared::testing::RoutesTest {
 protected:
  DownloadAPITest() : RoutesTest("filedownload") {}
  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // root edits "team" and "other"; daemon views "team" only.
    for (const char* name : {"team", "other"}) {
      model::SharedDrive d;
      d.name = name;
      d.settings.storage_pool_id = "pool-a";
      model::CreateSharedDrive(db(), d);
      model::SharedDrivesUsersRoles editor{d.basic.id, root_, model::RoleEditorID};
      model::CreateSharedDrivesUsersRoles(db(), editor);
      if (std::string(name) == "team") {
        model::SharedDrivesUsersRoles viewer{d.basic.id, daemon_, model::RoleViewerID};
        model::CreateSharedDrivesUsersRoles(db(), viewer);
      }
      fs::create_directories(fs::path(zdpath::NewSharedDrivePathByName(paths_, name)->String()) / ".data");
    }
    for (const char* user : {"root", "daemon"}) {
      fs::create_directories(fs::path(zdpath::NewPersonalDrivePathByName(paths_, user)->String()) / ".data");
    }
    files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
    shared::Deps sd;
    sd.service_paths = &paths_;
    sd.log = log_.Logger();
    sd.db_service = db_service_;
    sd.db = handle();
    sd.drives = std::make_shared<drives::Drives>(handle());
    sd.directory = std::make_shared<sundrel::access::testing::FakeDirectory>();
    sd.spawn = [](std::function<void()> f) { f(); };
    services_ = std::make_shared<shared::Services>(std::move(sd));

    Deps d;
    d.log = log_.Logger();
    d.services = services_;
    d.files = files_;
    d.pool_states = [] { return std::vector<int>{2}; };
    d.streaming = std::make_shared<Streaming>(paths_);
    d.thumbnails = std::make_shared<Thumbnails>(paths_);
    d.activities = journal_;
    handler_ = std::make_shared<DownloadAPIHandler>(std::move(d));
    router_ = vask::http::router::New("/api");
    auto h = handler_;
    router_->GET("/v1/files/{urlPath:.*}", [h](Context& c) { h->DownloadFiles(c); });
    router_->GET("/v1/streaming/{streamingPath:.*}", [h](Context& c) { h->GetStreaming(c); });
    Serve();
  }
  void TearDown() override {
    server_.reset();
    router_.reset();
    handler_.reset();
    RoutesTest::TearDown();
  }

  std::string Team(const std::string& rel) const {
    return zdpath::NewSharedDrivePathByName(paths_, "team")->GetDataPath(rel).String();
  }
  ClientResponse Get(const model::Uuid& as, const std::string& target, const std::string& range = {}) {
    Headers h;
    h.Set("X-UserId", as.String());
    if (!range.empty()) h.Set("Range", range);
    return vask::http::server::testing::Do(server_->Port(), "GET", target, h, {});
  }

  std::shared_ptr<filebrowser::Client> files_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<DownloadAPIHandler> handler_;
};

TEST_F(DownloadAPITest, FileDownloadServesRangesAndJournalsOnlyNewDownloads) {
  std::string content(2 << 20, 'a');
  content[1 << 20] = 'b';
  Write(Team("docs/x.bin"), content);

  auto whole = Get(daemon_, "/api/v1/files/shared/team/docs/x.bin");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, content);
  ASSERT_EQ(journal_->Entries().size(), 1u);
  EXPECT_EQ(journal_->Entries()[0].user, daemon_.String());
  EXPECT_EQ(journal_->Entries()[0].folder, Team("docs"));
  EXPECT_THAT(journal_->Entries()[0].names, ElementsAre("x.bin"));

  // A later part of the download: served, not journaled again.
  auto later = Get(daemon_, "/api/v1/files/shared/team/docs/x.bin", "bytes=1048576-1048579");
  ASSERT_EQ(later.status, 206) << later.body;
  EXPECT_EQ(later.body, "baaa");
  EXPECT_EQ(journal_->Entries().size(), 1u);
  // One from the start is a new download; a preview is none.
  EXPECT_EQ(Get(daemon_, "/api/v1/files/shared/team/docs/x.bin", "bytes=0-3").status, 206);
  EXPECT_EQ(journal_->Entries().size(), 2u);
  EXPECT_EQ(Get(daemon_, "/api/v1/files/shared/team/docs/x.bin?preview=true").status, 200);
  EXPECT_EQ(journal_->Entries().size(), 2u);
}

TEST_F(DownloadAPITest, ThumbnailIsServedFromTheCacheAndNotJournaled) {
  Write(Team("photo.jpg"), "pixels");
  auto thumb = Get(daemon_, "/api/v1/files/shared/team/photo.jpg?thumbnail=true");
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_EQ(thumb.body, "thumb of pixels");
  EXPECT_TRUE(journal_->Entries().empty());
  // Only the flag's true spellings ask for the thumbnail.
  auto file = Get(daemon_, "/api/v1/files/shared/team/photo.jpg?thumbnail=yes");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, "pixels");
  EXPECT_EQ(journal_->Entries().size(), 1u);
  // A folder has no thumbnail.
  fs::create_directories(Team("album"));
  EXPECT_EQ(Get(daemon_, "/api/v1/files/shared/team/album?thumbnail=1").status, 404);
}

TEST_F(DownloadAPITest, FolderAndSelectionStreamAsArchives) {
  Write(Team("album/a/x.txt"), "x");
  Write(Team("album/b/y.txt"), "y");

  auto folder = Get(root_, "/api/v1/files/shared/team/album");
  ASSERT_EQ(folder.status, 200) << folder.body;
  EXPECT_THAT(folder.headers.Get("Content-Disposition"), HasSubstr("album.zip"));
  EXPECT_TRUE(folder.body.starts_with("PK\x03\x04")) << folder.body.substr(0, 8);
  EXPECT_THAT(folder.body, HasSubstr("a/x.txt"));

  // Two names in two sub-folders: one activity per folder.
  auto selection = Get(root_, "/api/v1/files/shared/team/album?files=a/x.txt,b/y.txt&algo=tar");
  ASSERT_EQ(selection.status, 200) << selection.body;
  EXPECT_THAT(selection.body, HasSubstr("x.txt"));
  EXPECT_THAT(selection.body, HasSubstr("y.txt"));
  auto entries = journal_->Entries();
  ASSERT_EQ(entries.size(), 3u);
  std::set<std::string> folders{entries[1].folder, entries[2].folder};
  EXPECT_EQ(folders, (std::set<std::string>{Team("album/a"), Team("album/b")}));

  // The drive's root is named after the drive.
  auto root = Get(root_, "/api/v1/files/shared/team/");
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_THAT(root.headers.Get("Content-Disposition"), HasSubstr("team.zip"));
}

TEST_F(DownloadAPITest, Refusals) {
  Write(Team("docs/x.txt"), "x");
  Write(zdpath::NewSharedDrivePathByName(paths_, "other")->GetDataPath("secret.txt").String(), "secret");
  // A link inside "team" to a file of another drive.
  fs::create_symlink(zdpath::NewSharedDrivePathByName(paths_, "other")->GetDataPath("secret.txt").String(),
                     Team("leak"));
  ffmpeg::testing::MakeClip(Team("clip.mp4"), 1);

  struct Case {
    const char* target;
    int status;
    const char* body;  // a part of the answer
  } cases[] = {
      {"/api/v1/files/shared/team/docs?files=../../other/.data/secret.txt", 400, "several drives"},
      {"/api/v1/files/shared/team/docs?files=%22a,b", 400, "invalid files"},
      {"/api/v1/files/shared/other/secret.txt", 403, "Forbidden"},  // no role on "other"
      {"/api/v1/files/nowhere/x.txt", 400, "invalid drive type"},
      {"/api/v1/files/shared/team/leak", 403, ""},
      {"/api/v1/streaming/shared/team/clip.mp4/index.m3u8", 400, "bad path"},
      {"/api/v1/streaming/shared/other/secret.txt/vod.m3u8", 403, "Forbidden"},
      {"/api/v1/streaming/trash/users/root/clip.mp4/vod.m3u8", 403, "Forbidden"},  // managers only
      {"/api/v1/streaming/shared/team/leak/vod.m3u8", 403, ""},
      {"/api/v1/streaming/shared/team/none.mp4/vod.m3u8", 404, ""},
      {"/api/v1/streaming/drives/x/clip.mp4/vod.m3u8", 400, ""},
  };
  for (const auto& tc : cases) {
    auto r = Get(daemon_, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(tc.body)) << tc.target;
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("secret"))) << tc.target;
  }
  // Only the link's download got as far as serving; it is journaled before.
  EXPECT_EQ(journal_->Entries().size(), 1u);
}

TEST_F(DownloadAPITest, StreamingServesTheClipsPlaylistAndMedia) {
  fs::create_directories(Team("films"));
  ffmpeg::testing::MakeClip(Team("films/clip.mp4"), 2);
  auto manifest = Get(daemon_, "/api/v1/streaming/shared/team/films/clip.mp4/vod.m3u8");
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  EXPECT_TRUE(manifest.body.starts_with("#EXTM3U")) << manifest.body;
  EXPECT_THAT(manifest.body, HasSubstr("media.mp4"));
  auto media = Get(daemon_, "/api/v1/streaming/shared/team/films/clip.mp4/media.mp4", "bytes=0-7");
  ASSERT_EQ(media.status, 206) << media.body;
  EXPECT_EQ(media.body.substr(4, 4), "ftyp");
}

}  // namespace
}  // namespace sundrel::api::filedownload
