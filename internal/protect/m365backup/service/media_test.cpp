// The media operations over a backup the service's own loop made of files
// at the Graph stand-in: real vips thumbnails, real ffmpeg and ffprobe.

#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/ffmpeg/media_testing.h"
#include "pkg/osext/run.h"
#include "internal/protect/m365backup/media/errors.h"
#include "internal/protect/m365backup/service/loop_testing.h"
#include "vask/encoding/base64.h"

namespace sundrel::protect::m365backup::service::testing {
namespace {

namespace fs = std::filesystem;
using vask::errors::HasCode;

// Reads bytes unchanged. A missing file gives an empty string and no error, so a bad path shows up
// later in the test.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failing tool marks the test as failed but does not stop it; the output is returned either way.
std::string RunTool(const std::vector<std::string>& argv) {
  osext::RunOptions o;
  auto r = osext::Run(argv, o);
  EXPECT_TRUE(r.Succeeded()) << argv[0] << ": " << r.out;
  return r.out;
}

// Sets TMPDIR for the test and puts the old value back.
class TempDirScope {
 public:
  // The environment belongs to the whole process, so this also moves the temporary files of the
  // running service. Scopes may nest, since each restores the value it found.
  explicit TempDirScope(const std::string& dir) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirScope() {
    // A variable that was not set is removed again; setting it to an empty text would be a
    // different state.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Adds to the loop fixture a private TMPDIR, which shows what the service leaves behind, and
// BackUp, which puts real media files through a complete backup. Nothing is uploaded or backed up
// until a test calls BackUp.
class MediaTest : public BackupLoopTest {
 protected:
  static constexpr const char* kUser = "u1";
  // Has to match the name AddUser builds, "drive-" plus the user id, or Put would address another
  // drive.
  static constexpr const char* kDrive = "drive-u1";

  void SetUp() override {
    BackupLoopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Source files are kept apart from `tmp`, so that TempLeftovers sees nothing the test itself
    // wrote.
    media = root + "/media-src";
    tmp = root + "/tmp";
    fs::create_directories(media);
    fs::create_directories(tmp);
    // Starts before any test calls BackUp, so the service's temporary files, its cache and the
    // view's mount folder all land under `tmp`.
    tmp_scope = std::make_unique<TempDirScope>(tmp);
  }
  void TearDown() override {
    // Puts TMPDIR back before the base fixture is torn down.
    tmp_scope.reset();
    BackupLoopTest::TearDown();
  }

  void Put(const std::string& name, const std::string& bytes, const std::string& parent = "root") {
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", kTenant, kDrive),
                                     nlohmann::json{{"name", name},
                                                    {"parent", parent},
                                                    {"contentBase64", vask::encoding::Base64Encode(bytes)}}
                                         .dump());
    ASSERT_EQ(st, 200) << out.dump();
    ids[name] = out["id"].get<std::string>();
  }

  // photo.jpg, notes.txt, clip.mp4 (H.264 and AAC-LC), hevc.mp4 and the
  // folder "Docs", backed up as version 1 of an encrypted task.
  void BackUp() {
    // Zero generated files: the drive then holds exactly the items put here.
    AddUser(kUser, 0);
    ffmpeg::testing::MakeImage(media + "/photo.jpg", 800, 600);
    ffmpeg::testing::MakeClip(media + "/clip.mp4", 2);
    // H.265 video is the sample for a clip that must be refused as a stream.
    ffmpeg::testing::MustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                              "-t", "1", "-c:v", "libx265", "-pix_fmt", "yuv420p", media + "/hevc.mp4"});
    Put("photo.jpg", Slurp(media + "/photo.jpg"));
    Put("clip.mp4", Slurp(media + "/clip.mp4"));
    Put("hevc.mp4", Slurp(media + "/hevc.mp4"));
    Put("notes.txt", "plain words, no picture\n");
    auto [st, out] = standin.Control("POST", fmt::format("/tenants/{}/drives/{}/items", kTenant, kDrive),
                                     nlohmann::json{{"name", "Docs"}, {"folder", true}}.dump());
    ASSERT_EQ(st, 200) << out.dump();
    ids["Docs"] = out["id"].get<std::string>();
    svc->SetConcurrency(4, 5, 5);
    svc->Start();
    SyncUsers();
    // Pool and encryption matter to the clean-up test, whose hook selects the encrypted tasks of
    // "pool-1".
    task = Create("media", "pool-1", /*encrypted=*/true);
    auto t = svc->OpenTask(task.id);
    t->EnableUsers({});
    t->TriggerBackup();
    // Waits for both: version 1 has to be there, and the run must no longer be pending or in
    // progress. The status is checked separately afterwards, so a failed run prints its
    // last_error.
    ASSERT_TRUE(Eventually([&] { return State(task, kUser).latest_version == 1 && Finished(task, kUser); }));
    ASSERT_EQ(State(task, kUser).status, model::Status::kSucceeded) << State(task, kUser).last_error;
  }

  // The manager's default folder, which follows TMPDIR; the HLS test checks that the two agree.
  fs::path CacheDir() { return fs::path(tmp) / "m365-hls-cache"; }
  // No cache folder counts as an empty cache, so this can be called before streaming is set up.
  std::vector<std::string> CacheEntries() {
    std::vector<std::string> out;
    if (!fs::exists(CacheDir())) return out;
    for (const auto& e : fs::directory_iterator(CacheDir())) out.push_back(e.path().filename().string());
    return out;
  }
  // Files left in the temporary folder besides the cache.
  std::vector<std::string> TempLeftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
      // The cache and the view's mount folder stay.
      if (e.path() != CacheDir() && e.path().filename() != "sundrel-m365-fuse") {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }

  const vask::ctx::Context ctx = vask::ctx::Background();
  // The member `media` does not get in the way of `media::kErr...` in the tests: a name in front
  // of `::` is looked up among namespaces and types, not variables.
  std::string media, tmp;
  std::unique_ptr<TempDirScope> tmp_scope;
  model::M365BackupTask task;
  std::map<std::string, std::string> ids;
};

// Follows thumbnails along all three ways, by temporary copy, from the cache and through the
// mounted view, and then the items and versions that must fail.
TEST_F(MediaTest, ThumbnailsPreviewsAndWhatHasNone) {
  // An ASSERT inside BackUp only leaves BackUp; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(BackUp());
  // Through a temporary copy first; through the view below when it mounts.
  svc->FUSE().UnmountAndRemove();
  const std::string jpeg = svc->GetOneDriveThumbnail(ctx, task.id, kUser, ids["photo.jpg"], 1);
  ASSERT_GE(jpeg.size(), 3u);
  // The three bytes that open a JPEG file.
  EXPECT_EQ(jpeg.substr(0, 3), std::string("\xff\xd8\xff"));
  std::ofstream(root + "/thumb.jpg", std::ios::binary) << jpeg;
  // The photo is 800x600, so 310 is the reduced width; vipsheader ends its line with a newline.
  EXPECT_EQ(RunTool({"vipsheader", "-f", "width", root + "/thumb.jpg"}), "310\n");
  // Both the copied source and the generated file are gone once the call returns.
  EXPECT_TRUE(TempLeftovers().empty());
  // The second comes from the cache: with no temporary folder to work in,
  // nothing could be made.
  {
    TempDirScope gone(root + "/no-such-folder");
    EXPECT_EQ(svc->GetOneDriveThumbnail(ctx, task.id, kUser, ids["photo.jpg"], 1), jpeg);
  }
  EXPECT_TRUE(svc->Thumbnails().Get(task.id, kUser, ids["photo.jpg"], 1));
  svc->FUSE().MountUnderTempDir();
  const std::string small = root + "/small";
  fs::create_directories(small);
  // Mounting needs privileges and may fail, in which case this part is left out. The 4 MiB cannot
  // meet the space check of the copying path, which wants more than 1 GiB, so a thumbnail made
  // here must have come through the view.
  if (svc->FUSE().IsMounted() && ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0) {
    // The generator reads the stored object in the view: a temporary
    // folder far too small for a copy of the source is enough.
    struct Unmount {
      std::string p;
      // Detaches the mount even if something still has it open. `tiny` below is declared later and
      // so destroyed first: TMPDIR no longer points at the folder when it is unmounted.
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    // Empties the cache; otherwise the picture made above would be returned and the view never
    // used.
    svc->Thumbnails().RemoveTasks({task.id});
    TempDirScope tiny(small);
    EXPECT_EQ(svc->GetOneDriveThumbnail(ctx, task.id, kUser, ids["photo.jpg"], 1).substr(0, 3),
              std::string("\xff\xd8\xff"));
    EXPECT_TRUE(fs::is_empty(small));
  } else {
    std::cerr << "thumbnails through the view not tried: no FUSE view or no tmpfs here\n";
  }

  // Two different ways to the same answer: the generator refuses the text file, while the folder
  // and the resolved root are turned away before it because they are no files.
  for (const std::string item : {ids["notes.txt"], ids["Docs"], std::string("root")}) {
    SCOPED_TRACE(item);
    auto e = Caught([&] { svc->GetOneDriveThumbnail(ctx, task.id, kUser, item, 1); });
    EXPECT_TRUE(HasCode(e, media::kErrThumbnailNotApplicable)) << e.what();
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
  EXPECT_TRUE(TempLeftovers().empty());
  // A failed thumbnail is not cached.
  EXPECT_FALSE(svc->Thumbnails().Get(task.id, kUser, ids["notes.txt"], 1));

  auto preview = svc->GetOneDrivePreview(ctx, task.id, kUser, ids["notes.txt"], 1);
  std::string bytes(100, '\0');
  // Read returns how many bytes it filled, here the 24 of the note, and the buffer is cut to that
  // before comparing.
  bytes.resize(preview->Read(bytes.data(), bytes.size()));
  // The preview stream belongs to the caller, who closes it.
  preview->Close();
  EXPECT_EQ(bytes, "plain words, no picture\n");
  for (const std::string item : {ids["Docs"], std::string("root")}) {
    auto e = Caught([&] { svc->GetOneDrivePreview(ctx, task.id, kUser, item, 1); });
    EXPECT_TRUE(HasCode(e, media::kErrPreviewNotApplicable)) << e.what();
  }
  // A version without a local backup.
  auto e = Caught([&] { svc->GetOneDriveThumbnail(ctx, task.id, kUser, ids["photo.jpg"], 9); });
  // The backup made version 1 only, so version 9 fails at the snapshot check, with a message that
  // names the item.
  EXPECT_EQ(std::string(e.what()), fmt::format("no local backup at version 9 for item {}", ids["photo.jpg"]));
  EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  // Hostile user ids never become a path.
  for (const std::string user : {"../x", "a/b", ".."}) {
    EXPECT_THROW(svc->GetOneDrivePreview(ctx, task.id, user, ids["notes.txt"], 1), std::exception) << user;
  }
}

// Takes a clip through the whole streaming life: no manager, media asked for too early, probing,
// manifest, media, refusals and clean-up. After each step that could leave files behind, the cache
// or the temporary folder is checked.
TEST_F(MediaTest, HLSStreamsOfABackedUpClip) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  // Without a streaming manager.
  EXPECT_TRUE(HasCode(Caught([&] { svc->GetOneDriveHLSManifest(ctx, task.id, kUser, ids["clip.mp4"], 1); }),
                      media::kErrHLSStreamingNotAvailable));
  EXPECT_TRUE(HasCode(Caught([&] { svc->GetOneDriveHLSMedia(ctx, task.id, kUser, ids["clip.mp4"], 1); }),
                      media::kErrHLSStreamingNotAvailable));
  // A plain false where the two calls above throw, because this one answers a yes-or-no question.
  EXPECT_FALSE(svc->IsHLSSupported(ctx, task.id, kUser, ids["clip.mp4"], 1));
  svc->InitStreamingManager({});
  ASSERT_NE(svc->Streaming(), nullptr);
  EXPECT_EQ(svc->Streaming()->CacheDir(), CacheDir().string());

  // Media before the manifest.
  auto early = Caught([&] { svc->GetOneDriveHLSMedia(ctx, task.id, kUser, ids["clip.mp4"], 1); });
  // Media requests never start a conversion; without an earlier manifest there is nothing to
  // return.
  EXPECT_TRUE(HasCode(early, media::kErrHLSFilesNotReady)) << early.what();

  // Supported codecs, an unsupported video codec and a folder, in that order. Each probed file was
  // copied to the temporary folder, and the check below shows that the copies are gone.
  EXPECT_TRUE(svc->IsHLSSupported(ctx, task.id, kUser, ids["clip.mp4"], 1));
  EXPECT_FALSE(svc->IsHLSSupported(ctx, task.id, kUser, ids["hevc.mp4"], 1));
  EXPECT_FALSE(svc->IsHLSSupported(ctx, task.id, kUser, ids["Docs"], 1));
  EXPECT_TRUE(TempLeftovers().empty());

  const Service::HLSManifest m = svc->GetOneDriveHLSManifest(ctx, task.id, kUser, ids["clip.mp4"], 1);
  // The final "-1" is the browse version.
  EXPECT_EQ(m.key, fmt::format("{}-{}-{}-1", task.id, kUser, ids["clip.mp4"]));
  const fs::path folder = fs::path(m.path).parent_path();
  EXPECT_EQ(folder.parent_path(), CacheDir());
  // The folder is named by 64 hex digits, not by the key, so user and item ids do not appear in
  // the path.
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("[0-9a-f]{64}"))) << folder;
  // Lets ffprobe read the manifest as a player would, which proves that it leads to both the video
  // and the audio track.
  const std::string streams =
      RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", m.path});
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  EXPECT_EQ(svc->GetOneDriveHLSMedia(ctx, task.id, kUser, ids["clip.mp4"], 1), (folder / "media.mp4").string());

  // HEVC is refused and leaves no folder; so is a folder's manifest.
  auto hevc = Caught([&] { svc->GetOneDriveHLSManifest(ctx, task.id, kUser, ids["hevc.mp4"], 1); });
  EXPECT_TRUE(HasCode(hevc, media::kErrHLSStreamingNotSupported)) << hevc.what();
  // The prefix comes from the service's wrapping, the rest from the streaming manager; the code
  // still matches through the wrapping.
  EXPECT_EQ(std::string(hevc.what()),
            "get HLS manifest: HLS streaming not supported for this file: unsupported video codec");
  EXPECT_TRUE(HasCode(Caught([&] { svc->GetOneDriveHLSManifest(ctx, task.id, kUser, ids["Docs"], 1); }),
                      media::kErrPreviewNotApplicable));
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{folder.filename().string()});
  EXPECT_TRUE(TempLeftovers().empty());

  // Hostile ids name no item and make nothing; media of them is not ready.
  for (const std::string item : {"../x", "%2e%2e%2f", "a/b", ".."}) {
    SCOPED_TRACE(item);
    // The manifest call reads the item and fails there. The media call only builds a key from the
    // id, finds nothing under it and reports that it is not ready.
    EXPECT_THROW(svc->GetOneDriveHLSManifest(ctx, task.id, kUser, item, 1), std::exception);
    EXPECT_TRUE(HasCode(Caught([&] { svc->GetOneDriveHLSMedia(ctx, task.id, kUser, item, 1); }),
                        media::kErrHLSFilesNotReady));
  }
  EXPECT_EQ(CacheEntries(), std::vector<std::string>{folder.filename().string()});
  EXPECT_TRUE(TempLeftovers().empty());

  svc->CleanupHLSCache(task.id, kUser, ids["clip.mp4"], 1);
  EXPECT_TRUE(CacheEntries().empty());
}

// Checks that the hook for a pool that is no longer ready clears both caches, and that it does so
// for its own pool alone.
TEST_F(MediaTest, TheNotReadyHookRemovesTheEncryptedTasksDerivedPlaintext) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  svc->InitStreamingManager({});
  // One folder and one thumbnail are made, which are the two counts expected in the log line at
  // the end.
  svc->GetOneDriveHLSManifest(ctx, task.id, kUser, ids["clip.mp4"], 1);
  svc->GetOneDriveThumbnail(ctx, task.id, kUser, ids["photo.jpg"], 1);
  // Another pool's hook leaves them.
  svc->OnStoragePoolNotReady()("pool-2");
  EXPECT_EQ(CacheEntries().size(), 1u);
  EXPECT_TRUE(svc->Thumbnails().Get(task.id, kUser, ids["photo.jpg"], 1));
  svc->OnStoragePoolNotReady()("pool-1");
  EXPECT_TRUE(CacheEntries().empty());
  EXPECT_FALSE(svc->Thumbnails().Get(task.id, kUser, ids["photo.jpg"], 1));
  EXPECT_TRUE(log.Contains("removed 1 HLS folders and 1 thumbnails of encrypted m365 tasks of storage pool pool-1"));
}

// Runs with a temporary folder that is too small, and compares how streaming and thumbnails report
// it.
TEST_F(MediaTest, TooLittleTemporarySpaceMakesNothingAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  const std::string small = root + "/small";
  fs::create_directories(small);
  // 64 MiB is room enough for the cache folder but far below the 1 GiB the space check asks for.
  // Without the right to mount, the test is skipped.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  TempDirScope on_small(small);
  // With the view mounted a thumbnail needs no copy and would skip the space check. TMPDIR already
  // points at the small folder here, so the streaming manager puts its cache there too.
  svc->FUSE().UnmountAndRemove();
  svc->InitStreamingManager({});
  // Even a small file needs 1 GiB beyond twice its size.
  auto e = Caught([&] { svc->GetOneDriveHLSManifest(ctx, task.id, kUser, ids["clip.mp4"], 1); });
  // Streaming passes the space error on as an internal one, while the thumbnail call below turns
  // the same shortage into "not applicable".
  EXPECT_TRUE(HasCode(e, media::kErrInsufficientTempSpace)) << e.what();
  EXPECT_EQ(e.kind(), vask::errors::Kind::kInternal);
  EXPECT_TRUE(HasCode(Caught([&] { svc->GetOneDriveThumbnail(ctx, task.id, kUser, ids["photo.jpg"], 1); }),
                      media::kErrThumbnailNotApplicable));
  std::vector<std::string> left;
  // The walk is recursive, so it would also find a half-made folder inside the cache; just the
  // empty cache folder itself may remain.
  for (const auto& entry : fs::recursive_directory_iterator(small)) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{small + "/m365-hls-cache"});
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service::testing
