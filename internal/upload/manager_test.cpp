// The completion step over real files in a drive tree of a temporary
// service path; the subsystems that are not part of this build are
// recording stand-ins of their interfaces, or absent.
#include "internal/upload/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/filestore/filestore.h"
#include "internal/upload/checksum/checksum.h"
#include "vask/database/testing/pgtest.h"
#include "internal/zdpath/service_path.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::upload {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The length 20 is needed because the literal holds NUL bytes: built from the bare pointer, the
// string would end after its first four bytes. With the 64 zeros and the two closing bytes the
// content is 86 bytes long. Change the length together with the literal.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
                          std::string(64, '\0') + "\xFF\xD9";
// An image that is not a JPEG, so a thumbnail upload of it can pass the checksum and the
// destination check and still fail on its content. The length 33 counts both pieces of the
// literal, NUL bytes included.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
                                     "\x00\x00\x00\x90wS\xde", 33);

// Keeps what the manager sends so that tests can assert on it. Writers take mu because a
// notification may come from another thread, while the tests read the vectors without it, which
// holds only as long as the calls that fill them have returned.
class Recorder final : public Notifications {
 public:
  void SendUploadNotification(const UploadNotification& n) override {
    std::lock_guard lock(mu);
    uploads.push_back(n);
  }
  void SendResCreateNotification(const zdpath::DriveFilePath& p) override {
    std::lock_guard lock(mu);
    // Stores the server's full path, not the URL form, so expectations compare it with Data(...).
    created.push_back(p.String());
  }
  // Storage and thumbnail events are dropped; no test here asserts on them.
  void SendStorageUpdateEvents(const zdpath::DriveFilePath&) override {}
  void SendThumbnailCreated(const zdpath::DriveFilePath&, std::optional<std::chrono::system_clock::time_point>) override {}
  std::mutex mu;
  std::vector<UploadNotification> uploads;
  std::vector<std::string> created;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Builds the directory tree and the drive but no manager: each test chooses its own
  // collaborators, through Build or by filling Deps itself.
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/uploadmgr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // paths_ has to be filled before the drive is made from it and before a manager receives its
    // address.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths((dir_ / "srv").string()),
        [] { return std::string("pool"); }));
    drive_ = zdpath::NewSharedDrivePath(paths_, "pool", "team");
    fs::create_directories(drive_->GetDataPath("/").String());
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    // The manager goes first, because its destructor waits for thumbnail requests that may still
    // use files below dir_.
    manager_.reset();
    fs::remove_all(dir_);
  }
  // Leaves the journal, the thumbnail manager and photo backup null, so the steps that need them
  // are skipped. Without photo backup the checksum is the plain CRC-32, which is why the tests
  // compute theirs with CalculateCRC32. The status store is also left null, so the manager makes
  // its own, read through Statuses().
  void Build(bool with_notifications = true) {
    Deps d;
    d.log = log_.Logger();
    d.service_paths = &paths_;
    if (with_notifications) d.notifications = recorder_;
    // Drive "team" and file path "/a.txt" give "/shared/team/a.txt", the form that the expected
    // notifications and error texts use.
    d.url_path = [](const zdpath::DriveFilePath& p) { return "/shared/" + p.GetDrivePath()->DriveName() + p.FilePath(); };
    manager_ = std::make_shared<UploadManager>(std::move(d));
  }
  std::string Data(const std::string& rel) { return drive_->GetDataPath(rel).String(); }
  // Each call writes the same file, so a second call replaces the content of the first. The
  // temporary stream closes at the end of its statement, so the bytes are on disk before the path
  // is returned.
  std::string Bin(const std::string& content) {
    auto p = (dir_ / "bin" / "up").string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // VerifyUpload takes the store's FileInfo and CompleteUpload takes Metadata; this carries the
  // same keys from one to the other, so both steps see the same upload.
  static fileupload::Metadata ToMeta(const tus::FileInfo& info) {
    fileupload::Metadata m;
    for (const auto& [k, v] : info.meta_data) m.Set(k, v);
    return m;
  }
  // Original and final path start out equal; tests that need a renamed upload or a thumbnail
  // overwrite the entries. An empty checksum still sets the key, so a test for an absent one has
  // to erase it.
  tus::FileInfo File(const std::string& id, const std::string& final_path, const std::string& checksum) {
    tus::FileInfo info;
    info.id = id;
    info.meta_data = {{"upload-final-path", final_path}, {"upload-original-path", final_path},
                      {"owner-id", "u1"}, {"task-id", "t1"}, {"checksum", checksum}};
    return info;
  }
  // An id the store does not know reads "none", which keeps it apart from each status the tests
  // expect.
  std::string Status(const std::string& id) {
    auto s = manager_->Statuses()->Get(id);
    return s ? std::string(StatusText(s->status)) : "none";
  }

  // Members are destroyed in reverse order, so manager_ stays last: it holds a raw pointer to
  // paths_, which must outlive it.
  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  zdpath::ServicePaths paths_;
  zdpath::DrivePathPtr drive_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<UploadManager> manager_;
};

TEST_F(ManagerTest, ChecksumsAreComparedExactlyOnTheBinFile) {
  Build();
  const std::string bin = Bin("hello");
  const std::string good = checksum::CalculateCRC32(bin);
  std::string upper = good;
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Guards the "upper" case: a checksum made of digits alone would look the same in upper case,
  // and the case would then expect a failure for a correct value. For "hello" it is 3610a686
  // against 3610A686.
  ASSERT_NE(upper, good);
  struct Case {
    std::string name;
    std::optional<std::string> checksum;
    std::string code;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"right", good, ""}, {"upper", upper, "E_FAILED_CHECKSUM"}, {"missing", std::nullopt, "E_FAILED_CHECKSUM"},
      {"other", "00000000", "E_FAILED_CHECKSUM"}};
  for (const auto& tc : cases) {
    auto info = File(tc.name, Data("/a.txt"), tc.checksum.value_or(""));
    // File() has set the key to an empty text by now; erasing it makes the key really absent.
    if (!tc.checksum) info.meta_data.erase("checksum");
    if (tc.code.empty()) {
      EXPECT_NO_THROW(manager_->VerifyUpload(info, bin)) << tc.name;
      // Known from the check on, before the completion hook runs.
      EXPECT_EQ(Status(tc.name), "processing") << tc.name;
      continue;
    }
    try {
      manager_->VerifyUpload(info, bin);
      ADD_FAILURE() << tc.name << " passed";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(ToErrCode(&e), tc.code) << tc.name;
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
    EXPECT_EQ(Status(tc.name), "failed") << tc.name;
    ASSERT_FALSE(recorder_->uploads.empty());
    EXPECT_EQ(recorder_->uploads.back().upload_id, tc.name);
    EXPECT_EQ(recorder_->uploads.back().error_code, tc.code);
    EXPECT_EQ(recorder_->uploads.back().user_id, "u1");
    EXPECT_EQ(recorder_->uploads.back().actual_path, "/shared/team/a.txt");
  }
  // A folder cannot be checked: E_UNKNOWN.
  try {
    // The folder stands in for the bin file, so computing the checksum itself fails. That is told
    // apart from a mismatch, whose code is E_FAILED_CHECKSUM.
    manager_->VerifyUpload(File("dir", Data("/d"), good), (dir_ / "bin").string());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(ToErrCode(&e), "E_UNKNOWN");
  }
}

// The text of a failed check reaches the uploader: the file is named by its
// URL path, or not at all, and the server's paths are only logged.
TEST_F(ManagerTest, AFailedCheckNamesTheFileAsTheUploaderKnowsIt) {
  Build();
  const std::string bin = Bin("hello");
  const std::string good = checksum::CalculateCRC32(bin);
  fs::create_directories(Data("/d"));
  struct Case {
    std::string name;
    tus::FileInfo info;
    std::string bin;
    std::string text;
  };
  // The target is an existing folder and the checksum is right, so the check gets past the bytes
  // and fails on the overwrite alone.
  auto overwrite = File("folder", Data("/d"), good);
  overwrite.meta_data["conflict-handling"] = "overwrite";
  // Lies in the temporary directory but outside the "srv" service tree, so it has no URL path and
  // the text falls back to a bare "file".
  auto elsewhere = File("elsewhere", (dir_ / "elsewhere.txt").string(), "00000000");
  // The bytes "hello" are no JPEG either, yet the expected text is about the destination: that
  // failure is the one reported when both apply.
  auto thumbnail = File("thumbnail", Data("/img.heic"), good);
  thumbnail.meta_data["is-thumbnail"] = "true";
  thumbnail.meta_data["thumbnail-final-path"] = Data("/other.txt");
  auto missing = File("missing", Data("/a.txt"), "");
  missing.meta_data.erase("checksum");
  const std::vector<Case> cases = {
      {"mismatch", File("mismatch", Data("/a.txt"), "00000000"), bin, "file (/shared/team/a.txt): checksum mismatched"},
      {"missing", missing, bin, "file (/shared/team/a.txt): checksum missing"},
      {"empty", File("empty", Data("/a.txt"), ""), bin, "file (/shared/team/a.txt): checksum missing"},
      {"unreadable", File("unreadable", Data("/a.txt"), good), (dir_ / "bin").string(),
       "calculate file (/shared/team/a.txt) checksum err"},
      {"folder", overwrite, bin, "upload target (/shared/team/d) is a folder"},
      {"thumbnail", thumbnail, bin, "thumbnail destination is not the thumbnail of (/shared/team/img.heic)"},
      {"no URL path", elsewhere, bin, "file: checksum mismatched"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without clearing, a line logged by an earlier case could satisfy the checks on this one.
    log_.Clear();
    try {
      manager_->VerifyUpload(tc.info, tc.bin);
      ADD_FAILURE() << "passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), tc.text);
    }
    EXPECT_TRUE(log_.Contains("failed to verify checksum: ")) << tc.name;
    // dir_ is part of each server path used here, so finding it shows that the log has the detail
    // which the exact comparison of e.what() rules out for the uploader.
    EXPECT_TRUE(log_.Contains(dir_.string())) << tc.name;
    EXPECT_EQ(Status(tc.info.id), "failed");
  }
}

TEST_F(ManagerTest, ACompletedUploadNotifiesBothPathsAndReadsCompleted) {
  Build();
  // Plays an upload that was stored under another name than requested: "photo (1).jpg" exists,
  // while "photo.jpg" is only named in the metadata.
  std::ofstream(Data("/photo (1).jpg")) << "x";
  auto info = File("id1", Data("/photo (1).jpg"), checksum::CalculateCRC32(Data("/photo (1).jpg")));
  info.meta_data["upload-original-path"] = Data("/photo.jpg");
  // No store takes part, so the file is checked where it already lies. Passing records the id as
  // verified and sends no notification, hence the single one counted after completion.
  manager_->VerifyUpload(info, Data("/photo (1).jpg"));
  manager_->CompleteUpload("id1", ToMeta(info), nullptr);
  EXPECT_EQ(Status("id1"), "completed");
  ASSERT_EQ(recorder_->uploads.size(), 1u);
  const auto& n = recorder_->uploads[0];
  EXPECT_EQ(n.error_code, "");
  EXPECT_EQ(n.task_id, "t1");
  EXPECT_EQ(n.original_path, "/shared/team/photo.jpg");
  EXPECT_EQ(n.actual_path, "/shared/team/photo (1).jpg");
  EXPECT_EQ(recorder_->created, std::vector<std::string>{Data("/photo (1).jpg")});
  // The absent subsystems are skipped with a debug line each.
  EXPECT_TRUE(log_.Contains("no file activity journal"));
  EXPECT_TRUE(log_.Contains("no thumbnail manager"));
  EXPECT_TRUE(log_.Contains("no photo backup manager, upload of"));

  // Without an original path both are the actual one.
  info.meta_data.erase("upload-original-path");
  // "id2" never went through VerifyUpload, so completion makes the check itself; the checksum
  // still fits the file and the upload passes.
  manager_->CompleteUpload("id2", ToMeta(info), nullptr);
  EXPECT_EQ(recorder_->uploads.back().original_path, "/shared/team/photo (1).jpg");
}

// A thumbnail request that waits until it is asked to stop, and then fails
// as the thumbnail manager's wait does.
class StoppableThumbnails final : public Thumbnails {
 public:
  // The predicate never becomes true, so the wait ends only through the stop token. Both flags are
  // set before the throw, so they show that the request was asked to stop and got to its end.
  void Get(const vask::ctx::Context& ctx, const zdpath::DriveFilePath&, std::function<void()>) override {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    saw_stop = ctx.StopToken().stop_requested();
    ended = true;
    throw vask::errors::Error(vask::errors::Kind::kCanceled, "context canceled");
  }
  // Lets the test drop the manager only once the request is really running; a task stopped before
  // it began would leave saw_stop false.
  void WaitStarted() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return started; });
  }
  std::mutex mu;
  // The _any variant is required, as std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv;
  bool started = false;
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> ended{false};
};

TEST_F(ManagerTest, TheServicePathsAreRequired) {
  Deps d;
  d.log = log_.Logger();
  try {
    // The null check is made in the constructor, so a manager without paths never comes into being
    // and no later call has to expect one.
    UploadManager m(std::move(d));
    ADD_FAILURE() << "built without service paths";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInternal);
    EXPECT_STREQ(e.what(), "the upload manager needs the service paths");
  }
}

TEST_F(ManagerTest, AThumbnailRequestStillRunningEndsBeforeTheManagerGoes) {
  auto thumbnails = std::make_shared<StoppableThumbnails>();
  Deps d;
  d.log = log_.Logger();
  d.service_paths = &paths_;
  d.notifications = recorder_;
  d.thumbnails = thumbnails;
  // Built by hand because Build sets no thumbnail manager. `spawn` stays null, so the request runs
  // as a task of the manager's own, the case under test.
  manager_ = std::make_shared<UploadManager>(std::move(d));
  std::ofstream(Data("/pic.jpg")) << "x";
  auto info = File("id1", Data("/pic.jpg"), checksum::CalculateCRC32(Data("/pic.jpg")));
  manager_->VerifyUpload(info, Data("/pic.jpg"));
  manager_->CompleteUpload("id1", ToMeta(info), nullptr);
  thumbnails->WaitStarted();
  // This has to be the last reference: the destructor then asks the task to stop and waits for it.
  // A running request that kept the manager alive would leave the flags below false.
  manager_.reset();
  EXPECT_TRUE(thumbnails->saw_stop);
  EXPECT_TRUE(thumbnails->ended);
  EXPECT_FALSE(log_.Contains("failed to get thumbnail")) << "a request given up at the end is no failure";
}

TEST_F(ManagerTest, AStoreWithoutTheCheckStillGetsItAndLosesTheFile) {
  Build(/*with_notifications=*/false);
  std::ofstream(Data("/late.txt")) << "bytes";
  auto info = File("late", Data("/late.txt"), "deadbeef");
  // Completion without an earlier VerifyUpload: the file is already in place, so the late check
  // has to delete it when "deadbeef" does not match.
  manager_->CompleteUpload("late", ToMeta(info), nullptr);
  EXPECT_EQ(Status("late"), "failed");
  EXPECT_FALSE(fs::exists(Data("/late.txt")));
  EXPECT_TRUE(log_.Contains("no notification manager, upload notification of late not sent"));

  // An error from the engine leaves the file and fails the upload.
  std::ofstream(Data("/kept.txt")) << "bytes";
  vask::errors::Error broke = vask::errors::Internal("engine broke");
  // The empty checksum would fail a check and cost the file. That the file survives shows that an
  // engine error ends the completion before any check is made.
  manager_->CompleteUpload("kept", ToMeta(File("kept", Data("/kept.txt"), "")), &broke);
  EXPECT_EQ(Status("kept"), "failed");
  EXPECT_TRUE(fs::exists(Data("/kept.txt")));
}

// The check passes, the move then fails: the status reads "failed" with
// the uploader told, as for a failed check, and the upload stays in the
// store, so that a retried finish can still complete it.
TEST_F(ManagerTest, AMoveThatFailsAfterThePassedCheckFailsTheUpload) {
  const auto server = vask::database::testing::ServerFromEnv();
  if (!server) {
    // With CI set to "true" a missing database fails the test instead of skipping it, so the case
    // cannot drop out there unnoticed.
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << "no PostgreSQL";
    GTEST_SKIP() << "no PostgreSQL";
  }
  vask::database::testing::TempDatabase temp(*server);
  temp.Migrate(SUNDREL_MIGRATIONS_DIR);
  Build();
  std::atomic<bool> broken{true};
  // The manager's hooks are wired in as in a real store: VerifyFunc runs before the move and
  // FinishFailedFunc after a move that throws. The move function captures by reference, so
  // `broken` and the fixture must outlive the store.
  auto store = fileupload::NewFileStoreManager(
      log_.Logger(), temp.Open(),
      {fileupload::WithServicePaths(paths_), fileupload::WithVerifyFunc(manager_->VerifyFunc()),
       fileupload::WithFinishFailedFunc(manager_->FinishFailedFunc()),
       fileupload::WithUploadMoveFunc(
           [&](const std::string& root, const std::string& bin, const std::string& target, bool replace,
               const std::string& id) {
             // Throws before anything is moved, so the bin file stays whole for the second
             // attempt.
             if (broken) throw vask::errors::Internal("move err: no space left on device");
             filestore::MoveBeneath(paths_, root, bin, target, replace, id);
           })});
  const std::string id = "0b7a1f2e-8c3d-4e5f-9a6b-7c8d9e0f1a2b";
  // Bin() is used here only to compute the checksum of "abcd"; the bytes of the upload itself are
  // written to the path in "upload-bin-path" further down. Content, size 4 and checksum must be
  // changed together.
  tus::FileInfo info = File(id, Data("/a.txt"), checksum::CalculateCRC32(Bin("abcd")));
  info.size = 4;
  info.meta_data["upload-name"] = id;
  info.meta_data["upload-bin-path"] = (dir_ / "bin" / id).string();
  info.meta_data["owner"] = "root";
  const auto ctx = vask::ctx::Background();
  store->Composer()->NewUpload(ctx, info);
  std::ofstream(dir_ / "bin" / id, std::ios::binary) << "abcd";

  // The check passes and sets "processing", then the move throws and FinishFailed turns the status
  // to "failed". The error carries no upload code, so the uploader gets E_UNKNOWN.
  EXPECT_THROW(store->Composer()->GetUpload(ctx, id)->FinishUpload(ctx), vask::errors::Error);
  EXPECT_EQ(Status(id), "failed");
  ASSERT_EQ(recorder_->uploads.size(), 1u);
  EXPECT_EQ(recorder_->uploads[0].upload_id, id);
  EXPECT_EQ(recorder_->uploads[0].error_code, "E_UNKNOWN");
  EXPECT_EQ(recorder_->uploads[0].user_id, "u1");
  EXPECT_EQ(recorder_->uploads[0].actual_path, "/shared/team/a.txt");
  EXPECT_TRUE(fs::exists(dir_ / "bin" / id)) << "the bytes stay for a retried finish";
  EXPECT_FALSE(fs::exists(Data("/a.txt")));

  // The retry moves it; the completion hook then completes it.
  broken = false;
  // Fetched again from the store, which shows that the failed finish kept the upload's row.
  auto retried = store->Composer()->GetUpload(ctx, id);
  retried->FinishUpload(ctx);
  // The check has run again and replaced "failed" with "processing". It stays there until the
  // completion hook, which the test calls itself because no uploader is involved.
  EXPECT_EQ(Status(id), "processing");
  manager_->CompleteUpload(id, ToMeta(retried->GetInfo(ctx)), nullptr);
  EXPECT_EQ(Status(id), "completed");
  EXPECT_EQ(recorder_->uploads.back().error_code, "");
  EXPECT_TRUE(fs::exists(Data("/a.txt")));
}

TEST_F(ManagerTest, ThumbnailsMustBeJPEGAndGoOnlyWhereTheirOriginalsThumbnailGoes) {
  Build();
  const std::string original = Data("/img.heic");
  std::ofstream(original) << "heic";
  const std::string dest = ThumbnailDestination(paths_, original);
  EXPECT_EQ(dest, drive_->GetDataPath("/img.heic").ThumbnailNoSuffixPath() + ".thumb.jpg");
  fs::create_directories(fs::path(dest).parent_path());
  // The thumbnail is uploaded to this side name and moved to its destination only on completion,
  // so a rejected one never touches `dest`.
  const std::string staging = dest + ".id.staging";
  // The checksum is taken from the staging file just written, so it is right in each case and the
  // failure comes from the content or the destination. Each call rewrites the same staging file.
  auto thumb = [&](const std::string& id, const std::string& content, const std::string& to) {
    tus::FileInfo info;
    info.id = id;
    std::ofstream(staging, std::ios::binary) << content;
    info.meta_data = {{"upload-final-path", staging}, {"upload-original-path", original}, {"owner-id", "u1"},
                      {"is-thumbnail", "true"}, {"thumbnail-final-path", to},
                      {"checksum", checksum::CalculateCRC32(staging)}, {"modify-time", "2024-01-02T03:04:05Z"}};
    return info;
  };
  // Another user's file as the destination.
  const std::string victim = Data("/other.txt");
  std::ofstream(victim) << "precious";
  struct Case {
    std::string id, content, to, code;
  };
  // Each row breaks one thing: "png" has the right destination but the wrong content, "victim" a
  // JPEG meant for another file, "none" a JPEG without a destination.
  for (const auto& tc : std::vector<Case>{{"png", kPNG, dest, "E_INVALID_THUMBNAIL_FORMAT"},
                                          {"victim", kJPEG, victim, "E_UNKNOWN"},
                                          {"none", kJPEG, "", "E_UNKNOWN"}}) {
    auto info = thumb(tc.id, tc.content, tc.to);
    try {
      manager_->VerifyUpload(info, staging);
      ADD_FAILURE() << tc.id;
    } catch (const std::exception& e) {
      EXPECT_EQ(ToErrCode(&e), tc.code) << tc.id << ": " << e.what();
    }
    EXPECT_EQ(Status(tc.id), "failed");
    // Also when the check comes only at completion.
    manager_->CompleteUpload(tc.id, ToMeta(info), nullptr);
    EXPECT_EQ(recorder_->uploads.back().error_code, tc.code) << tc.id;
    EXPECT_FALSE(fs::exists(staging)) << tc.id;
  }
  std::ifstream in(victim);
  // Compares the content, not mere existence, since a thumbnail moved over the file would leave
  // one there too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");

  auto info = thumb("good", kJPEG, dest);
  manager_->VerifyUpload(info, staging);
  manager_->CompleteUpload("good", ToMeta(info), nullptr);
  EXPECT_EQ(Status("good"), "completed");
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(staging));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // 1704164645 is 2024-01-02T03:04:05Z, the "modify-time" of the metadata, so the time was applied
  // to the file at its final place.
  EXPECT_EQ(st.st_mtim.tv_sec, 1704164645);
  // A thumbnail's notification carries no original path, although "upload-original-path" is set in
  // the metadata.
  EXPECT_EQ(recorder_->uploads.back().original_path, "");
}

TEST(ApplyMtimeTest, AcceptsRFC3339WithAndWithoutFractions) {
  char tmpl[] = "/tmp/mtime-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    std::string text;
    bool ok;
    std::int64_t sec, nsec;
  };
  // The first two rows name the same second: 05:04:05 at +02:00 is 03:04:05Z, and the fraction
  // must arrive as 123456789 nanoseconds. The third is refused for the space in place of the "T".
  for (const auto& tc : std::vector<Case>{{"2024-01-02T03:04:05Z", true, 1704164645, 0},
                                          {"2024-01-02T05:04:05.123456789+02:00", true, 1704164645, 123456789},
                                          {"2024-01-02 03:04:05Z", false, 0, 0},
                                          {"yesterday", false, 0, 0}}) {
    if (!tc.ok) {
      try {
        ApplyMtimeFromString(tmpl, tc.text);
        ADD_FAILURE() << tc.text;
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("parse modify time \"" + tc.text + "\"")) << tc.text;
      }
      continue;
    }
    ApplyMtimeFromString(tmpl, tc.text);
    struct stat st {};
    ASSERT_EQ(::stat(tmpl, &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, tc.sec) << tc.text;
    // The zero expected in the first row also shows that the old fraction of the file's time is
    // replaced, not kept.
    EXPECT_EQ(st.st_mtim.tv_nsec, tc.nsec) << tc.text;
  }
  ::unlink(tmpl);
}

TEST_F(ManagerTest, FullPathToURLPath) {
  Build();
  EXPECT_EQ(manager_->FullPathToURLPath(""), "");
  // An absolute path outside the service folders gives an empty text and no exception, so callers
  // can pass any path.
  EXPECT_EQ(manager_->FullPathToURLPath("/etc/passwd"), "");
  EXPECT_EQ(manager_->FullPathToURLPath(Data("/a/b.txt")), "/shared/team/a/b.txt");
  EXPECT_EQ(ToErrCode(nullptr), "");
}

}  // namespace
}  // namespace sundrel::upload
