/*
 * Checks the content routes over real HTTP against a drive backed up once for each test, then the
 * serving helpers alone on in-memory streams. The fixture makes media with ffmpeg, posts items to
 * the `standin` service, waits for version 1 and mounts the five routes behind their guards; tests
 * reach items through the ids kept while posting. The order in SetUp matters: TMPDIR is redirected
 * before the streaming manager starts, and items are posted before the backup is triggered. The
 * tests without the fixture count openings and closings to show when a stream is read again.
 */
#include "internal/api/m365backupapi/content_handlers.h"

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/m365backupapi/api_testing.h"
#include "internal/api/m365backupapi/m365backupapi.h"
#include "internal/filebrowser/file_type.h"
#include "pkg/ffmpeg/media_testing.h"
#include "pkg/osext/run.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/service/task.h"
#include "vask/encoding/base64.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::m365backupapi {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace svc = protect::m365backup::service;
using vask::http::server::Headers;
using vask::http::server::testing::ClientResponse;

// A file that cannot be opened gives an empty string and no error, so a missing media file would
// show up only later, as an empty item or a mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 1000 bytes, each telling its own place.
std::string Numbered() {
  std::string s;
  // Each group takes five bytes, so byte 100 starts "0020," and any slice shows where it came
  // from. 200 groups make exactly 1000 bytes.
  for (int i = 0; s.size() < 1000; ++i) s += fmt::format("{:04d},", i);
  s.resize(1000);
  return s;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  // Two digits for each byte, leading zero kept, since the result is compared as text with the
  // hash the `standin` service reports.
  for (unsigned char ch : d) out += fmt::format("{:02x}", ch);
  return out;
}

std::size_t CountEntries(const std::string& dir) {
  // With an error code, a directory that cannot be opened gives the end iterator and counts as 0
  // instead of throwing. Files and directories count alike, at every depth.
  std::error_code ec;
  return static_cast<std::size_t>(
      std::distance(fs::recursive_directory_iterator(dir, ec), fs::recursive_directory_iterator()));
}

// A user's drive with the files the content routes serve, backed up once by
// the service's loop; the routes behind the guards of the route table.
class ContentAPITest : public svc::testing::BackupLoopTest {
 protected:
  static constexpr const char* kUser = "u1";
  static constexpr const char* kDrive = "drive-u1";
  // Stored in several chunks of the repository.
  static constexpr std::int64_t kBigSize = 5 * 1024 * 1024 + 123;

  void SetUp() override {
    BackupLoopTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // looked for here before building on it.
    if (IsSkipped() || HasFatalFailure()) return;
    media_dir_ = root + "/media";
    tmp_dir_ = root + "/tmp";
    fs::create_directories(media_dir_);
    fs::create_directories(tmp_dir_);
    // The media service's temporary files and HLS cache stay in the test.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_dir_.c_str(), 1);
    ffmpeg::testing::MakeImage(media_dir_ + "/pixel.png", 4, 4);
    // Wider than the 310 pixels the thumbnail test allows, so that test passes only if the image
    // was really shrunk.
    ffmpeg::testing::MakeImage(media_dir_ + "/photo.jpg", 800, 600);
    ffmpeg::testing::MakeClip(media_dir_ + "/clip.mp4", 2);
    // An MP4 that holds subtitles alone: neither audio nor video.
    std::ofstream(media_dir_ + "/notes.srt") << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n";
    ffmpeg::testing::MustRun({"ffmpeg", "-v", "error", "-y", "-i", media_dir_ + "/notes.srt", "-c:s", "mov_text",
                              media_dir_ + "/subtitles.mp4"});
    // Real video, but in a codec the remux does not carry. Together with the subtitles file it
    // separates the two ways a manifest can be refused: 500 here, 400 there.
    ffmpeg::testing::MustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                              "-t", "1", "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p",
                              media_dir_ + "/hevc.mp4"});

    AddUser(kUser, 0);
    data_ = Numbered();
    Add("data.bin", data_);
    Add("My File.docx", "a document");
    // PNG bytes under a name that says nothing about them, so a right preview type can come only
    // from the content.
    AddBytes("pixel.dat", ReadFile(media_dir_ + "/pixel.png"));
    // Would run its script if a preview were sent as HTML; the preview test expects it as plain
    // text.
    Add("page.html", "<!DOCTYPE html><html><body><script>alert(document.cookie)</script></body></html>\n");
    Add("empty.txt", "");
    AddBytes("subtitles.mp4", ReadFile(media_dir_ + "/subtitles.mp4"));
    // Only a size and a seed are sent, not the bytes, so the large-file test asks the service for
    // the content's hash afterwards.
    Post("big.bin", json{{"name", "big.bin"}, {"size", kBigSize}, {"seed", 9}});
    AddBytes("photo.jpg", ReadFile(media_dir_ + "/photo.jpg"));
    AddBytes("clip.mp4", ReadFile(media_dir_ + "/clip.mp4"));
    AddBytes("hevc.mp4", ReadFile(media_dir_ + "/hevc.mp4"));
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", svc::testing::kTenant, kDrive),
                                     json{{"name", "folder"}, {"folder", true}}.dump());
    ASSERT_EQ(st, 200) << out.dump();
    ids["folder"] = out["id"].get<std::string>();

    // Must follow the change of TMPDIR, since the HLS cache is created beneath it as
    // "m365-hls-cache".
    svc->InitStreamingManager({.ffmpeg = "ffmpeg", .ffprobe = "ffprobe"});
    task = Ready();
    svc->OpenTask(task.id)->TriggerBackup();
    // The routes below name version 1, so no request may go out before that version exists and the
    // run has ended.
    ASSERT_TRUE(svc::testing::Eventually([&] { return State(task, kUser).latest_version == 1 && Finished(task, kUser); }));
    ASSERT_EQ(State(task, kUser).status, protect::m365backup::model::Status::kSucceeded) << State(task, kUser).last_error;

    auto base = std::make_shared<frame::ApiBase>();
    base->logger = log.Logger();
    // The API wants a shared pointer while the fixture keeps the ownership, hence the deleter that
    // does nothing. `svc` must therefore outlive `api_`, which TearDown sees to.
    shared_svc_ = std::shared_ptr<svc::Service>(svc.get(), [](svc::Service*) {});
    api_ = New({.base = base, .service = shared_svc_, .provision_state = [](const std::string&) { return 2; }});
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    auto& version = engine_->Group("/api/v2/m365-backup")
                        .Group("/tasks/:taskId")
                        .Group("/users/:userId/onedrive")
                        .Group("/versions/:version");
    for (const auto& [path, method] : std::vector<std::pair<std::string, BackupMethod>>{
             {"/files/:itemId/content", &M365BackupAPI::DownloadOneDriveFile},
             {"/files/:itemId/thumbnail", &M365BackupAPI::DownloadOneDriveThumbnail},
             {"/files/:itemId/preview", &M365BackupAPI::DownloadOneDrivePreview},
             {"/files/:itemId/streaming/vod.m3u8", &M365BackupAPI::GetOneDriveStreamingManifest},
             {"/files/:itemId/streaming/media.mp4", &M365BackupAPI::GetOneDriveStreamingMedia}}) {
      // The guards stand before the handler in each chain, so a request they refuse never reaches
      // it.
      version.GET(path, vask::http::router::GroupChain{api_->TaskPoolReady(), api_->EncryptionLock(),
                                                       api_->Handler(method)});
    }
    server_ = std::make_unique<vask::http::server::testing::TestServer>(
        [this](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine_->ServeHTTP(w, r); });
    // Ends with the slash before the item id; GetItem appends the id and then a tail such as
    // "/content".
    base_path_ = "/api/v2/m365-backup/tasks/" + task.id + "/users/u1/onedrive/versions/1/files/";
  }
  void TearDown() override {
    // Taken down from the outside in: the server's handler calls the engine, the engine's routes
    // call the API, and the API uses the service that the base tears down last.
    server_.reset();
    engine_.reset();
    api_.reset();
    shared_svc_.reset();
    // An optional tells a TMPDIR that was unset from one that was empty, so the environment
    // returns to what it was.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    BackupLoopTest::TearDown();
  }

  void Add(const std::string& name, const std::string& content) { Post(name, json{{"name", name}, {"content", content}}); }
  // JSON text must be valid UTF-8, which image and video bytes are not, so these travel as base64.
  void AddBytes(const std::string& name, const std::string& bytes) {
    Post(name, json{{"name", name}, {"contentBase64", vask::encoding::Base64Encode(bytes)}});
  }
  void Post(const std::string& name, const json& body) {
    auto [st, out] =
        standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", svc::testing::kTenant, kDrive), body.dump());
    ASSERT_EQ(st, 200) << name << " " << out.dump();
    // The routes address items by id, so the id from the answer is kept under the name.
    ids[name] = out["id"].get<std::string>();
  }

  ClientResponse Get(const std::string& target, const Headers& h = {}) {
    return vask::http::server::testing::Do(server_->Port(), "GET", target, h);
  }
  ClientResponse GetItem(const std::string& name, const std::string& tail, const Headers& h = {}) {
    // A name that was never posted yields an empty id here, not an error, and the request then
    // misses its route.
    return Get(base_path_ + ids[name] + tail, h);
  }
  static Headers Range(const std::string& r) {
    Headers h;
    h.Set("Range", r);
    return h;
  }

  protect::m365backup::model::M365BackupTask task;
  std::map<std::string, std::string> ids;
  std::string data_;
  std::string media_dir_, tmp_dir_, base_path_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<svc::Service> shared_svc_;
  std::shared_ptr<M365BackupAPI> api_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<vask::http::server::testing::TestServer> server_;
};

TEST_F(ContentAPITest, DownloadsServeRangesAndDates) {
  auto whole = GetItem("data.bin", "/content");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, data_);
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''data.bin");
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.headers.Get("Cache-Control"), "private");
  EXPECT_EQ(whole.headers.Get("X-Accel-Buffering"), "no");

  auto doc = GetItem("My File.docx", "/content");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''My%20File.docx");
  EXPECT_EQ(doc.body, "a document");

  auto one = GetItem("data.bin", "/content", Range("bytes=100-199"));
  EXPECT_EQ(one.status, 206);
  // Both ends of a range are inclusive, so 100-199 is 100 bytes.
  EXPECT_EQ(one.body, data_.substr(100, 100));
  EXPECT_EQ(one.headers.Get("Content-Range"), "bytes 100-199/1000");
  // A suffix range: the last 50 of 1000 bytes, which start at 950.
  auto tail = GetItem("data.bin", "/content", Range("bytes=-50"));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, data_.substr(950));
  // Starts behind the last byte, so nothing can be served; the 416 answer names the real size in
  // place of a range.
  auto beyond = GetItem("data.bin", "/content", Range("bytes=2000-"));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */1000");

  // The second range starts behind the first one's end: read again from the
  // start, both parts exact.
  auto two = GetItem("data.bin", "/content", Range("bytes=500-599,100-199"));
  ASSERT_EQ(two.status, 206);
  // rfind from position 0 tests for a prefix only, because the boundary after it is not known
  // beforehand.
  EXPECT_EQ(two.headers.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  for (const auto& [from, to] : {std::pair{500, 599}, std::pair{100, 199}}) {
    // Covers the part from its headers to the line break behind its bytes, so one byte too many or
    // too few in either part fails the search. The length is to - from + 1, as 500-599 holds 100
    // bytes.
    const std::string part = fmt::format("Content-Range: bytes {}-{}/1000\r\nContent-Type: application/octet-stream\r\n\r\n{}\r\n",
                                         from, to, data_.substr(from, to - from + 1));
    EXPECT_NE(two.body.find(part), std::string::npos) << from;
  }
  // The parts come in the order asked for and are not sorted by offset.
  EXPECT_LT(two.body.find("bytes 500-599"), two.body.find("bytes 100-199"));

  // The item's modification time drives the date preconditions.
  const std::string modified = whole.headers.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  Headers since;
  // The answer's own date is sent back: nothing has changed since then, so the result is 304
  // without the content.
  since.Set("If-Modified-Since", modified);
  EXPECT_EQ(GetItem("data.bin", "/content", since).status, 304);
  Headers unmodified;
  // The item was modified after this date, so the condition does not hold and the answer is 412.
  unmodified.Set("If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(GetItem("data.bin", "/content", unmodified).status, 412);
}

TEST_F(ContentAPITest, LargeFilesStreamWholeAndInRangesAcrossChunks) {
  auto whole = GetItem("big.bin", "/content");
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(static_cast<std::int64_t>(whole.body.size()), kBigSize);
  auto [st, graph] = standin.Control(
      "GET", fmt::format("/tenants/{}/drives/{}/items/{}/content", svc::testing::kTenant, kDrive, ids["big.bin"]), "");
  ASSERT_EQ(st, 200) << graph.dump();
  // Compared by hash, since the test never held the 5 MiB it had generated from a seed.
  EXPECT_EQ(Sha256Hex(whole.body), graph["sha256"]);

  auto middle = GetItem("big.bin", "/content", Range("bytes=2000000-3500000"));
  ASSERT_EQ(middle.status, 206);
  // 2,000,000 to 3,500,000 inclusive is 1,500,001 bytes. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing both texts.
  EXPECT_TRUE(middle.body == whole.body.substr(2000000, 1500001));
  // The second range lies almost 4 MB behind the end of the first, so it can be served only from a
  // fresh stream.
  auto parts = GetItem("big.bin", "/content", Range("bytes=4000000-4000099,10-19"));
  ASSERT_EQ(parts.status, 206);
  EXPECT_NE(parts.body.find("\r\n\r\n" + whole.body.substr(4000000, 100) + "\r\n"), std::string::npos);
  EXPECT_NE(parts.body.find("\r\n\r\n" + whole.body.substr(10, 10) + "\r\n"), std::string::npos);
}

TEST_F(ContentAPITest, PreviewsCarryTheirDetectedTypeSafely) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pixel.dat", "image/png"},  // whatever its name
      {"page.html", "text/plain; charset=utf-8"},
      {"empty.txt", "application/octet-stream"},
      {"photo.jpg", "image/jpeg"},
  };
  for (const auto& [name, type] : cases) {
    auto r = GetItem(name, "/preview");
    ASSERT_EQ(r.status, 200) << name << " " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), type) << name;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << name;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox") << name;
    // Previews are shown and not saved, so unlike downloads they name no attachment.
    EXPECT_TRUE(r.headers.Get("Content-Disposition").empty()) << name;
  }
  EXPECT_EQ(GetItem("pixel.dat", "/preview").body, ReadFile(media_dir_ + "/pixel.png"));
  // The bytes read to tell the type come first; a range behind them reads
  // the preview again.
  auto parts = GetItem("data.bin", "/preview", Range("bytes=600-609,0-9"));
  // The first range starts past the 512 bytes read ahead and so runs through the kept head into
  // the rest of the stream; the second goes back to the very start.
  ASSERT_EQ(parts.status, 206);
  EXPECT_NE(parts.body.find("\r\n\r\n" + data_.substr(600, 10) + "\r\n"), std::string::npos) << parts.body;
  EXPECT_NE(parts.body.find("\r\n\r\n" + data_.substr(0, 10) + "\r\n"), std::string::npos) << parts.body;
}

TEST_F(ContentAPITest, ThumbnailsOfImagesComeOnceFromTheGenerator) {
  auto first = GetItem("photo.jpg", "/thumbnail");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.Get("Content-Type"), "image/jpeg");
  // Written to disk so that vipsheader, a tool apart from the service, measures the picture.
  const std::string out = media_dir_ + "/thumb.jpg";
  std::ofstream(out, std::ios::binary) << first.body;
  osext::RunOptions o;
  auto width = osext::Run({"vipsheader", "-f", "width", out}, o);
  ASSERT_TRUE(width.Succeeded()) << width.out;
  EXPECT_LE(std::stoi(width.out), 310);
  EXPECT_GT(std::stoi(width.out), 0);
  EXPECT_EQ(svc->Thumbnails().Size(), 1u);
  auto second = GetItem("photo.jpg", "/thumbnail");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  // Still one entry and the same bytes: the repeated request added nothing to the store.
  EXPECT_EQ(svc->Thumbnails().Size(), 1u);
}

TEST_F(ContentAPITest, StreamingServesTheManifestThenItsMedia) {
  // Must be the first streaming request of the test, because the manifest request below is what
  // makes the media.
  auto early = GetItem("clip.mp4", "/streaming/media.mp4");
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(testing::ErrMsg(early), "streaming media not ready, request manifest first");

  auto manifest = GetItem("clip.mp4", "/streaming/vod.m3u8");
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  EXPECT_EQ(manifest.headers.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(manifest.headers.Get("Cache-Control"), "no-cache");
  EXPECT_NE(manifest.body.find("media.mp4"), std::string::npos) << manifest.body;

  auto media = GetItem("clip.mp4", "/streaming/media.mp4", Range("bytes=0-99"));
  EXPECT_EQ(media.status, 206);
  EXPECT_EQ(media.body.size(), 100u);
  EXPECT_EQ(media.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(media.headers.Get("Cache-Control"), "private");

  // A player resolves the manifest's media beside it, on the media route.
  osext::RunOptions o;
  // Errors of ffprobe then land in `out`, which the assertions print when they fail.
  o.stderr_mode = osext::StderrMode::kMerge;
  const std::string url = fmt::format("http://127.0.0.1:{}{}{}/streaming/vod.m3u8", server_->Port(), base_path_,
                                      ids["clip.mp4"]);
  auto probe = osext::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url}, o);
  ASSERT_TRUE(probe.Succeeded()) << probe.out;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
}

TEST_F(ContentAPITest, AManifestWithoutTemporaryRoomAnswers500AndLeavesNothing) {
  const std::string small = root + "/small";
  fs::create_directories(small);
  // Mounting needs privileges that a test run may lack; the test is skipped then, not failed.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Detaches the mount on every way out of the test, a failed assertion included. The lazy detach
  // works even while something beneath it is still open.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  ::setenv("TMPDIR", small.c_str(), 1);
  // The manager built in SetUp was set up under the old TMPDIR, so a new one is needed for the
  // small file system to matter.
  svc->InitStreamingManager({.ffmpeg = "ffmpeg", .ffprobe = "ffprobe"});
  // A copy needs twice the file's size and 1 GiB beside it.
  auto r = GetItem("clip.mp4", "/streaming/vod.m3u8");
  // 64 MiB can never offer the 1 GiB that must stay free, so the copy is refused whatever the
  // clip's size.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(testing::ErrMsg(r), "Internal Server Error");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(small)) left.push_back(e.path().string());
  // Only the cache directory itself may remain, which shows that no partial copy or playlist was
  // left behind.
  EXPECT_EQ(left, std::vector<std::string>{small + "/m365-hls-cache"});
  // The failed manifest must not count as made, so the media route still finds nothing.
  EXPECT_EQ(GetItem("clip.mp4", "/streaming/media.mp4").status, 404);
}

TEST_F(ContentAPITest, AnswerTableOfTheContentRoutes) {
  struct Case {
    std::string item, tail;
    int status;
    std::string msg;
  };
  // A folder has an id but no bytes, and four of the routes refuse it in their own words. The two
  // MP4 files tell the streaming refusals apart: no audio or video is a 400 that says so, an
  // unsupported codec a 500 with the general message.
  const std::vector<Case> cases = {
      {"folder", "/content", 404, "item is not a file"},
      {"folder", "/thumbnail", 404, "thumbnail not available"},
      {"folder", "/preview", 404, "preview not available"},
      {"folder", "/streaming/vod.m3u8", 404, "file not applicable for streaming"},
      {"data.bin", "/thumbnail", 404, "thumbnail not available"},
      {"subtitles.mp4", "/streaming/vod.m3u8", 400, "HLS streaming not supported for this file"},
      {"hevc.mp4", "/streaming/vod.m3u8", 500, "Internal Server Error"},
      {"data.bin", "/streaming/media.mp4", 404, "streaming media not ready, request manifest first"},
  };
  for (const auto& c : cases) {
    auto r = GetItem(c.item, c.tail);
    EXPECT_EQ(r.status, c.status) << c.item << c.tail << " " << r.body;
    EXPECT_EQ(testing::ErrMsg(r), c.msg) << c.item << c.tail;
    // The protective headers are set before the parameters are even parsed, so refusals must carry
    // them too.
    if (c.tail == "/preview") {
      EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox") << c.item;
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.item;
    }
  }
  // An item the version does not hold, and a version without a local
  // backup: each route answers 404 as the item's info does (the media of an
  // item in a backed-up version is found only once its manifest was made).
  const std::string v9 = "/api/v2/m365-backup/tasks/" + task.id + "/users/u1/onedrive/versions/9/files/";
  for (const std::string tail : {"/content", "/preview", "/thumbnail", "/streaming/vod.m3u8", "/streaming/media.mp4"}) {
    // The first target has an unknown item in a real version, the second a real item in version 9,
    // while the single backup made only version 1.
    for (const std::string& target : {base_path_ + "no-such-item" + tail, v9 + ids["data.bin"] + tail}) {
      auto r = Get(target);
      EXPECT_EQ(r.status, 404) << target << " " << r.body;
      const std::string msg = testing::ErrMsg(r);
      EXPECT_TRUE(msg == "item not found" ||
                  (tail == "/streaming/media.mp4" && msg == "streaming media not ready, request manifest first"))
          << target << " " << msg;
    }
  }
  EXPECT_EQ(Get(base_path_ + "root/content").status, 404);
  EXPECT_EQ(Get(base_path_ + "root/preview").status, 404);
  // Nothing of the refused HEVC clip stays in the HLS cache.
  const std::string cache = tmp_dir_ + "/m365-hls-cache";
  for (const auto& e : fs::directory_iterator(cache)) {
    // An entry holding neither file would be what a failed run left behind.
    EXPECT_TRUE(fs::exists(e.path() / "media.mp4") || fs::exists(e.path() / "vod.m3u8")) << e.path();
  }
}

TEST_F(ContentAPITest, HostileIdsReachNothing) {
  // Both places are counted before and after: a refused id must not create so much as an empty
  // directory in the pool or the temporary directory.
  const std::size_t pool_before = CountEntries(PoolPath(task.storage_pool_id));
  const std::size_t tmp_before = CountEntries(tmp_dir_);
  const std::vector<std::string> tails = {"/content", "/thumbnail", "/preview", "/streaming/vod.m3u8",
                                          "/streaming/media.mp4"};
  const std::string versions = "/api/v2/m365-backup/tasks/" + task.id + "/users/";
  // %2F stands for a slash and %2e for a dot, so "%2e%2e%2f" decodes to "../". The last name is
  // well formed and merely belongs to no user of the task.
  for (const std::string user : {"..%2Fx", "%2e%2e%2f", "a%2Fb", "..", "%2e%2e", "nobody"}) {
    for (const auto& tail : tails) {
      auto r = Get(versions + user + "/onedrive/versions/1/files/" + ids["data.bin"] + tail);
      EXPECT_EQ(r.status, 404) << user << tail << " " << r.body;
    }
  }
  for (const std::string item : {"..", "%2e%2e", "a%2Fb", "..%2Fx", "%2e%2e%2f", "a%20b"}) {
    for (const auto& tail : tails) {
      auto r = Get(base_path_ + item + tail);
      // Either status is a refusal; which one comes depends on whether the id is rejected by its
      // form or simply not found.
      EXPECT_TRUE(r.status == 400 || r.status == 404) << item << tail << " " << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(CountEntries(PoolPath(task.storage_pool_id)), pool_before);
  EXPECT_EQ(CountEntries(tmp_dir_), tmp_before);
}

TEST_F(ContentAPITest, AnEncryptedTaskOfALockedPoolIsRefused) {
  auto enc = Create("enc", "pool-1", /*encrypted=*/true);
  // The pool is locked after the task was created. No backup is triggered for this task, so a 403
  // in place of a 404 shows that the lock is checked before the version or item is looked up.
  keys->locked.insert("pool-1");
  const std::string base = "/api/v2/m365-backup/tasks/" + enc.id + "/users/u1/onedrive/versions/1/files/root";
  for (const std::string tail : {"/content", "/thumbnail", "/preview", "/streaming/vod.m3u8", "/streaming/media.mp4"}) {
    auto r = Get(base + tail);
    EXPECT_EQ(r.status, 403) << tail << " " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false)["err"]["code"], "ErrStoragePoolLocked") << tail;
  }
}

// ---- the serving on its own ----

// Content of a text whose every opening and closing is counted.
// Updated by the server's handler thread, read by the test's.
struct Counts {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  void Reset() {
    opens = 0;
    closes = 0;
  }
};
class TextStream : public io::Stream {
 public:
  TextStream(std::string text, Counts& counts) : text_(std::move(text)), counts_(counts) { ++counts_.opens; }
  std::size_t Read(char* buf, std::size_t n) override {
    // `pos_` never passes the end, so the subtraction cannot wrap, and at the end it gives the 0
    // that marks it.
    const std::size_t k = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  // Counts every call without a guard, so closing a stream twice shows as more closings than
  // openings.
  void Close() override { ++counts_.closes; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  Counts& counts_;
};

TEST(ServeOneDriveContentTest, OnlyARangeBehindTheCurrentPlaceReopens) {
  const std::string text = Numbered();
  // Declared before the engine and the server, so it outlives the streams that hold a reference to
  // it.
  Counts counts;
  vask::http::router::GroupEngine engine(true);
  engine.Group("/c").GET("", vask::http::router::GroupChain{[&](vask::http::router::GroupContext& c) {
    ServeOneDriveContent(c, std::make_unique<TextStream>(text, counts), static_cast<std::int64_t>(text.size()),
                         std::chrono::system_clock::time_point{}, "text/plain",
                         [&] { return std::make_unique<TextStream>(text, counts); });
  }});
  vask::http::server::testing::TestServer server(
      [&](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) { engine.ServeHTTP(w, r); });
  struct Case {
    std::string range;
    int opens;
  };
  // A range reopens only when it starts before the place reached. "0-9,5-14,1-1" stands at 10
  // after the first part, so 5 needs a second stream; that one stands at 15, so 1 needs a third.
  // In the first case the place moves from 200 on to 500 in the same stream.
  for (const Case& c : std::vector<Case>{{"bytes=100-199,500-599", 1}, {"bytes=500-599,100-199", 2},
                                         {"bytes=0-9,5-14,1-1", 3}, {"", 1}}) {
    // The counts may start over only because the previous round waited for its last closing; a
    // late one would be counted in this case.
    counts.Reset();
    Headers h;
    if (!c.range.empty()) h.Set("Range", c.range);
    auto r = vask::http::server::testing::Do(server.Port(), "GET", "/c", h);
    EXPECT_EQ(r.status, c.range.empty() ? 200 : 206) << c.range;
    // The handler closes its stream once the answer is out, which the
    // client may have read before that.
    EXPECT_TRUE(svc::testing::Eventually([&] { return counts.closes == counts.opens; })) << c.range;
    EXPECT_EQ(counts.opens, c.opens) << c.range;
    EXPECT_EQ(counts.closes, counts.opens) << c.range;
    // The route passes a default time point, which is second 0 and so sends no date.
    EXPECT_TRUE(r.headers.Get("Last-Modified").empty()) << c.range;
  }
}

TEST(DetectContentTypeTest, ReadsOnceAndGivesBackEveryByte) {
  filebrowser::ContentSniffer sniffer;
  Counts counts;
  // The length is given because the bytes include zeros, at which a plain literal would be cut
  // off.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto d = DetectContentType(std::make_unique<TextStream>(png + std::string(2000, 'x'), counts), sniffer);
  EXPECT_EQ(d.content_type, "image/png");
  // Larger than the 2016 bytes of content, so the loop ends because Read gives 0 and not because
  // the buffer is full. The reads give 512 bytes from the head, then the other 1504, then 0.
  std::string all(4000, '\0');
  std::size_t n = 0;
  while (std::size_t got = d.stream->Read(all.data() + n, all.size() - n)) n += got;
  EXPECT_EQ(all.substr(0, n), png + std::string(2000, 'x'));
  d.stream->Close();
  // Closing the returned stream reaches the wrapped one, and exactly once.
  EXPECT_EQ(counts.closes, 1);
  auto empty = DetectContentType(std::make_unique<TextStream>("", counts), sniffer);
  EXPECT_EQ(empty.content_type, "application/octet-stream");
}

TEST(PreviewContentTypeTest, RunnableTypesBecomeText) {
  // The second row checks that case and parameters do not hide a type. The last four rows are not
  // runnable and must come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/html", "text/plain; charset=utf-8"},
      {"TEXT/HTML; charset=utf-8", "text/plain; charset=utf-8"},
      {"application/xhtml+xml", "text/plain; charset=utf-8"},
      {"image/svg+xml", "text/plain; charset=utf-8"},
      {"text/xml", "text/plain; charset=utf-8"},
      {"application/xml", "text/plain; charset=utf-8"},
      {"application/atom+xml", "text/plain; charset=utf-8"},
      {"application/javascript", "text/plain; charset=utf-8"},
      {"text/javascript", "text/plain; charset=utf-8"},
      {"application/x-javascript", "text/plain; charset=utf-8"},
      {"application/ecmascript", "text/plain; charset=utf-8"},
      {"image/png", "image/png"},
      {"application/pdf", "application/pdf"},
      {"text/plain", "text/plain"},
      {"video/mp4", "video/mp4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PreviewContentType(in), want) << in;
}

TEST(AttachmentDispositionTest, EscapesTheNameAsOnePathSegment) {
  EXPECT_EQ(AttachmentDisposition("My File.docx"), "attachment; filename*=utf-8''My%20File.docx");
  // The slash becomes %2F, the quote %22 and the semicolon %3B, so none of them can act as a
  // separator in the header.
  EXPECT_EQ(AttachmentDisposition("a/b\"c;d.txt"), "attachment; filename*=utf-8''a%2Fb%22c%3Bd.txt");
  // Each é is two bytes in UTF-8 and is escaped byte by byte as %C3%A9, while the signs ~$&+:=@
  // pass through as they are.
  EXPECT_EQ(AttachmentDisposition("résumé~$&+:=@.pdf"), "attachment; filename*=utf-8''r%C3%A9sum%C3%A9~$&+:=@.pdf");
}

}  // namespace
}  // namespace sundrel::api::m365backupapi
