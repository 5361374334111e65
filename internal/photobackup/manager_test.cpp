/*
 * Runs the photo backup manager against a real database and a temporary drive tree, and checks the
 * effects on disk, in extended attributes and in the log. The fixture builds one user with a
 * personal drive and one manager; tests write photos below `data_`, call the manager, and poll
 * until its background indexing or sorting has ended. Expected hashes are computed independently
 * from the photo's bytes. Photos for the sorting tests get their dates either from an upload
 * record or from metadata written with exiftool. The manager must be gone before the directory and
 * the database are.
 */
#include "internal/photobackup/manager.h"

#include <sys/xattr.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/model/testing/users.h"
#include "internal/photobackup/errors.h"
#include "internal/photobackup/file_info.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/run.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::photobackup {
namespace {

namespace fs = std::filesystem;
using vask::errors::Kind;

// Padded to eight digits because the manager returns a fixed width: a checksum of 0x1a2b must read
// "00001a2b", not "1a2b".
std::string Crc(const std::string& s) {
  return fmt::format("{:08x}", ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}
// Seed 0 and sixteen padded digits give the form in which the file information and the folder
// index hold a hash, so the result can be passed to QueryFiles directly.
std::string Xxh(const std::string& s) { return fmt::format("{:016x}", XXH64(s.data(), s.size(), 0)); }

// The temporary stream is closed at the end of its statement, so the content is on the file before
// the caller goes on. An existing file is truncated and rewritten in place: it keeps its inode and
// its extended attributes, which makes a second Write to a path behave like an edit.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A call that throws nothing yields kInternal, so an expectation of any other kind fails when the
// error is absent. It can't tell a missing error from a real kInternal one; don't use it to expect
// that kind. Exceptions of other types pass through to the test.
Kind KindOfCall(const std::function<void()>& f) {
  try {
    f();
  } catch (const vask::errors::Error& e) {
    return e.kind();
  }
  return Kind::kInternal;
}

class PhotoBackupTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp replaces the X's in the buffer it is given, so the template must be a writable
    // string; afterwards it holds the real directory name.
    std::string tmpl = "/tmp/photobackup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "srv");
    // The service paths have to be in place before the drive path below is resolved through
    // `paths_`, and before the manager gets a pointer to them.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewConstantVolumeServicePaths((dir_ / "srv").string()),
        [] { return std::string("pool-a"); }));
    user_ = model::testing::CreateUserWithPersonalDrive(db(), "root").String();
    // ".data" below the personal drive is where these tests put files by hand; it must be the
    // directory `locate` resolves paths against, or the manager would look elsewhere.
    data_ = fs::path(zdpath::NewPersonalDrivePathByName(paths_, "root")->String()) / ".data";
    fs::create_directories(data_);
    // `locate` ignores the user id and resolves everything in root's drive, which is enough while
    // the tests have a single user. A test with a second user would need a real lookup.
    manager_ = std::make_unique<Manager>(Deps{
        .log = log_.Logger(),
        .db = handle(),
        .locate = [this](const std::string&, const std::string& path) {
          return zdpath::NewPersonalDrivePathByName(paths_, "root")->GetDataPath(path);
        },
        .report_create = [this](const std::string& user, const std::string& path) {
          // Organizing runs in the background and reports the folders it makes, so the list is
          // guarded against the test's own thread.
          std::lock_guard lock(mu_);
          created_.push_back(user + " " + path);
        },
        .imgstamp = SUNDREL_IMGSTAMP,
        .service_paths = &paths_});
  }
  void TearDown() override {
    // Resetting first stops and joins the background work, which may still be using the files, the
    // database and the callbacks. Only then may the tree and the database go.
    manager_.reset();
    // `dir_` is still empty when SetUp returned early.
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  // Polls for up to 500 × 10 ms, about five seconds. The assertion ends only this helper, not the
  // calling test, which then goes on with an index that isn't ready.
  void WaitReady(const std::string& device) {
    for (int i = 0; i < 500 && !manager_->IsScanReady(user_, device); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(manager_->IsScanReady(user_, device));
  }
  // Polls for up to about ten seconds and hands back the last progress seen. On a timeout that is
  // still "running", so callers notice it by checking the state for "completed".
  OrganizeProgress WaitOrganized(const std::string& device) {
    OrganizeProgress p;
    for (int i = 0; i < 1000; ++i) {
      p = manager_->GetOrganizeProgress(user_, device);
      if (p.state != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }

  vask::logger::testing::LogCapture log_;
  zdpath::ServicePaths paths_;  // outlives the manager
  fs::path dir_, data_;
  std::string user_;
  std::unique_ptr<Manager> manager_;
  // Declared after `manager_`, so this mutex and the list below are destroyed before it. The reset
  // in TearDown is what keeps a late report from reaching them.
  std::mutex mu_;
  std::vector<std::string> created_;
};

TEST_F(PhotoBackupTest, UploadChecksumIsCrc32AndLeavesTheFileInformation) {
  const std::string content(300'000, 'x');
  // The distinct tail makes a checksum that stops before the end of the file come out wrong, which
  // a run of equal bytes alone would show less clearly.
  const fs::path bin = dir_ / "upload.bin";
  Write(bin, content + "tail");
  EXPECT_EQ(manager_->UploadChecksum(bin.string()), Crc(content + "tail"));

  // Reads the attribute with an outside program, so the check covers what is really on the file
  // and not the manager's view of it. --only-values prints the raw value, which DecodeFileInfo can
  // take as it is.
  const std::vector<std::string> argv = {"/usr/bin/getfattr", "--only-values", "-n", kFileInfoXattr, "--",
                                         bin.string()};
  auto r = osext::Run(argv);
  ASSERT_TRUE(r.Succeeded()) << r.Failure(argv) << r.err;
  auto info = DecodeFileInfo(r.out);
  ASSERT_TRUE(info) << r.out;
  EXPECT_EQ(info->hash, Xxh(content + "tail"));
  EXPECT_EQ(info->size, static_cast<std::int64_t>(content.size() + 4));

  Write(dir_ / "empty.bin", "");
  EXPECT_EQ(manager_->UploadChecksum((dir_ / "empty.bin").string()), "00000000");
  EXPECT_EQ(KindOfCall([&] { manager_->UploadChecksum(dir_.string()); }), Kind::kInvalid) << "a folder";
  fs::create_symlink(bin, dir_ / "link.bin");
  EXPECT_THROW(manager_->UploadChecksum((dir_ / "link.bin").string()), vask::errors::Error) << "a link is not followed";
}

TEST_F(PhotoBackupTest, UploadedFileGivesHashAndCaptureTime) {
  const fs::path photo = data_ / "Photos" / "a.jpg";
  Write(photo, "jpeg bytes");
  EXPECT_EQ(manager_->GetFilePhotoXattrs(photo.string()).hash, "") << "no attribute yet";
  EXPECT_EQ(manager_->GetFilePhotoXattrs(photo.string()).capture_time.time_since_epoch().count(), 0);

  manager_->UploadChecksum(photo.string());
  // The upload gets the client's modification time after the checksum.
  fs::last_write_time(photo, fs::file_time_type::clock::now() - std::chrono::hours(50));
  // The recorded time is now 50 hours off. This call must store the final time with the hash
  // already known, or the hash would count as stale in the check below.
  manager_->OnFileUpload(photo.string(), "asset-1", "2024-05-06T07:08:09Z");
  PhotoAttrs got = manager_->GetFilePhotoXattrs(photo.string());
  EXPECT_EQ(got.hash, Xxh("jpeg bytes"));
  EXPECT_EQ(got.capture_time, vask::timeutil::ParseRFC3339("2024-05-06T07:08:09Z"));

  // Changed content makes the hash stale; the capture time stays.
  std::ofstream(photo, std::ios::app) << "more";
  // The file grew from 10 to 14 bytes, so the recorded size no longer describes it.
  got = manager_->GetFilePhotoXattrs(photo.string());
  EXPECT_EQ(got.hash, "");
  EXPECT_NE(got.capture_time.time_since_epoch().count(), 0);

  struct Case {
    const char* what;
    std::string value;
  };
  // Each value replaces the whole attribute, so the capture time recorded earlier is gone as well,
  // and a record that can't be decoded must read as no record. The last value is two bytes of JSON
  // behind padding, 12 bytes over the bound in all.
  for (const Case& c : {Case{"no JSON", "garbage"}, Case{"short hash", R"({"xxh64":"12","mtime":1,"size":1})"},
                        Case{"longer than the bound", std::string(kMaxFileInfoBytes + 10, ' ') + "{}"}}) {
    if (::setxattr(photo.c_str(), kFileInfoXattr, c.value.data(), c.value.size(), 0) != 0) {
      // Some file systems keep no value that long.
      EXPECT_EQ(c.value.size(), kMaxFileInfoBytes + 12) << c.what << ": " << std::strerror(errno);
      continue;
    }
    got = manager_->GetFilePhotoXattrs(photo.string());
    EXPECT_EQ(got.hash, "") << c.what;
    EXPECT_EQ(got.capture_time.time_since_epoch().count(), 0) << c.what;
  }
  // A missing file gives empty attributes, not an error.
  EXPECT_EQ(manager_->GetFilePhotoXattrs((data_ / "missing.jpg").string()).hash, "");
}

TEST_F(PhotoBackupTest, FolderIndexAnswersWhichPhotosExist) {
  Write(data_ / "Photos" / "a.jpg", "photo a");
  Write(data_ / "Photos" / "2023" / "b.jpg", "photo b");
  Write(dir_ / "outside.jpg", "photo outside");
  // Two ways out of the folder, a linked file and a linked directory, both leading to outside.jpg.
  // If the scan followed either, the hash of "photo outside" would turn up in the query below.
  fs::create_symlink(dir_ / "outside.jpg", data_ / "Photos" / "link.jpg");
  fs::create_symlink(dir_, data_ / "Photos" / "linked-dir");
  fs::create_symlink(dir_, data_ / "escape");

  EXPECT_EQ(KindOfCall([&] { manager_->QueryFiles(user_, "device-01", {}); }), Kind::kNotFound);
  // In order: a path climbing out of the drive, a link to a directory that does exist outside, a
  // name that isn't there, and a regular file. All are bad input to the caller, so none is
  // reported as not found.
  for (const char* bad : {"/../x", "escape", "missing", "Photos/a.jpg"}) {
    EXPECT_EQ(KindOfCall([&] { manager_->CreateFolder(user_, "device-01", bad); }), Kind::kInvalid) << bad;
  }
  // The path is stored in one normal form, with a leading slash and no trailing one.
  Folder f = manager_->CreateFolder(user_, "device-01", "Photos/");
  EXPECT_EQ(f.path, "/Photos");
  // The conflict is about the device, which has a folder already; a second device may register the
  // same folder, as happens further down.
  EXPECT_EQ(KindOfCall([&] { manager_->CreateFolder(user_, "device-01", "/Photos"); }), Kind::kConflict);
  WaitReady("device-01");

  auto r = manager_->QueryFiles(user_, "device-01", {Xxh("photo a"), Xxh("photo b"), Xxh("photo outside"), Xxh("x")});
  EXPECT_TRUE(r.scan_ready);
  std::map<std::string, std::string> found;
  for (const auto& p : r.found) found[p.hash] = p.path;
  EXPECT_EQ(found, (std::map<std::string, std::string>{{Xxh("photo a"), "a.jpg"}, {Xxh("photo b"), "2023/b.jpg"}}));
  // The inode must belong to the file at the reported path, which also proves that the path is
  // relative to the backup folder.
  for (const auto& p : r.found) {
    struct stat st {};
    ASSERT_EQ(::stat((data_ / "Photos" / p.path).c_str(), &st), 0);
    EXPECT_EQ(p.inode, static_cast<std::uint64_t>(st.st_ino)) << p.path;
  }
  EXPECT_EQ(KindOfCall([&] { manager_->QueryFiles(user_, "device-01", std::vector<std::string>(1001, "a")); }),
            Kind::kInvalid);

  // A removed photo is no longer reported; an uploaded one is.
  fs::remove(data_ / "Photos" / "a.jpg");
  Write(data_ / "Photos" / "c.jpg", "photo c");
  manager_->OnFileUpload((data_ / "Photos" / "c.jpg").string(), "", "");
  // Nobody tells the manager about the removal, so the query itself has to drop a photo whose file
  // is gone. UploadChecksum never ran on c.jpg, so its hash can't come from an earlier record.
  r = manager_->QueryFiles(user_, "device-01", {Xxh("photo a"), Xxh("photo c")});
  ASSERT_EQ(r.found.size(), 1u);
  EXPECT_EQ(r.found[0].path, "c.jpg");
  // One record a file: the upload of a photo the index holds already (the
  // index was built while it was being stored), and a photo written again.
  manager_->OnFileUpload((data_ / "Photos" / "c.jpg").string(), "", "");
  EXPECT_EQ(manager_->QueryFiles(user_, "device-01", {Xxh("photo c")}).found.size(), 1u);
  Write(data_ / "Photos" / "2023" / "b.jpg", "photo b, edited");
  manager_->OnFileUpload((data_ / "Photos" / "2023" / "b.jpg").string(), "", "");
  // The edit kept path and inode, so the new hash must replace the old entry instead of joining
  // it.
  EXPECT_TRUE(manager_->QueryFiles(user_, "device-01", {Xxh("photo b")}).found.empty());
  r = manager_->QueryFiles(user_, "device-01", {Xxh("photo b, edited")});
  ASSERT_EQ(r.found.size(), 1u);
  EXPECT_EQ(r.found[0].path, "2023/b.jpg");

  // The paths handler finds the folder of any path inside it.
  auto m = manager_->GetFolderOf((data_ / "Photos" / "2023" / "b.jpg").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user_id, user_);
  EXPECT_EQ(m->device_ids, std::vector<std::string>{"device-01"});
  // "PhotosX" begins with the folder's name but is a sibling: matching goes by whole path
  // components, not by string prefix. The folder's parent, next, isn't inside it either.
  EXPECT_FALSE(manager_->GetFolderOf((data_ / "PhotosX" / "b.jpg").string()));
  EXPECT_FALSE(manager_->GetFolderOf(data_.string()));

  // Another device in the same folder; a restarted manager reads both back.
  manager_->CreateFolder(user_, "device-02", "/Photos");
  // The new manager is constructed before the assignment destroys the old one, so both exist for a
  // moment. It starts with nothing in memory, so the devices found below come from the database.
  manager_ = std::make_unique<Manager>(Deps{.log = log_.Logger(),
                                            .db = handle(),
                                            .locate =
                                                [this](const std::string&, const std::string& p) {
                                                  return zdpath::NewPersonalDrivePathByName(paths_, "root")->GetDataPath(p);
                                                },
                                            .service_paths = &paths_});
  m = manager_->GetFolderOf((data_ / "Photos" / "c.jpg").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->device_ids, (std::vector<std::string>{"device-01", "device-02"}));
  Write(data_ / "Other" / "x.jpg", "x");
  EXPECT_EQ(manager_->ChangeFolder(user_, "device-02", "/Other").path, "/Other");
  // The new folder needs an index of its own; a query before it is ready could miss x.jpg.
  WaitReady("device-02");
  EXPECT_EQ(manager_->QueryFiles(user_, "device-02", {Xxh("x")}).found.size(), 1u);
}

TEST_F(PhotoBackupTest, OrganizeSortsByCaptureMonthWithoutOverwriting) {
  struct Photo {
    const char* name;
    const char* date;  // the upload's capture date, or none
  };
  for (const Photo& p : {Photo{"may1.jpg", "2024-05-01T10:00:00Z"}, Photo{"may2.jpg", "2024-05-30T10:00:00Z"},
                         Photo{"june.jpg", "2024-06-02T10:00:00Z"}, Photo{"nodate.txt", nullptr}}) {
    Write(data_ / "Photos" / p.name, std::string("content of ") + p.name);
    if (p.date) manager_->OnFileUpload((data_ / "Photos" / p.name).string(), "", p.date);
  }
  // Takes the name may1.jpg in the target month, so the sorting has to pick another name. It also
  // means that 2024 and 2024/05 exist beforehand, which matters for the journal check at the end.
  Write(data_ / "Photos" / "2024" / "05" / "may1.jpg", "an older photo of that name");
  manager_->CreateFolder(user_, "device-01", "/Photos");
  EXPECT_EQ(manager_->GetOrganizeProgress(user_, "device-01").state, "idle");
  manager_->TriggerOrganize(user_, "device-01");
  OrganizeProgress p = WaitOrganized("device-01");
  EXPECT_EQ(p.state, "completed");
  // Counts the four files lying directly in the folder, not the one in 2024/05. The undated file
  // is counted as done too, though it stays.
  EXPECT_EQ(p.total, 4);
  EXPECT_EQ(p.done, 4);

  const fs::path photos = data_ / "Photos";
  EXPECT_EQ(fs::file_size(photos / "2024" / "05" / "may1.jpg"), std::string("an older photo of that name").size());
  // The number goes before the extension, so the file keeps its type.
  EXPECT_TRUE(fs::exists(photos / "2024" / "05" / "may1 (1).jpg"));
  EXPECT_TRUE(fs::exists(photos / "2024" / "05" / "may2.jpg"));
  EXPECT_TRUE(fs::exists(photos / "2024" / "06" / "june.jpg"));
  EXPECT_TRUE(fs::exists(photos / "nodate.txt")) << "no capture time: left in place";
  EXPECT_FALSE(fs::exists(photos / "may2.jpg"));
  std::lock_guard lock(mu_);
  // 2024/06 is the only folder the sorting had to make; 2024 and 2024/05 were there from the Write
  // above.
  EXPECT_EQ(created_, (std::vector<std::string>{user_ + " " + (photos / "2024" / "06").string()}))
      << "only the folders made are journaled";
}

// A photo made with vips and tagged with exiftool.
void TaggedPhoto(const fs::path& photo, const std::vector<std::string>& tags) {
  fs::create_directories(photo.parent_path());
  // vips chooses the format by the file's extension, so the same call makes JPEG, HEIC and PNG
  // photos.
  const std::vector<std::string> make = {"/usr/bin/vips", "black", photo.string(), "64", "64"};
  ASSERT_TRUE(osext::Run(make).Succeeded());
  // Without -overwrite_original exiftool leaves a backup copy beside the photo, and the sorting
  // would count and handle that as another file. With no tags given it merely reads the photo,
  // which stays undated.
  std::vector<std::string> tag = {"/usr/bin/exiftool", "-overwrite_original"};
  tag.insert(tag.end(), tags.begin(), tags.end());
  tag.insert(tag.end(), {"--", photo.string()});
  ASSERT_TRUE(osext::Run(tag).Succeeded());
}

TEST_F(PhotoBackupTest, OrganizeTakesTheCaptureTimeImgstampReads) {
  TaggedPhoto(data_ / "Photos" / "camera.jpg", {"-DateTimeOriginal=2021:11:12 13:14:15"});
  // The date is the camera's: 02:30 on the first of August at +05:00 is
  // August, though still July in UTC.
  TaggedPhoto(data_ / "Photos" / "travel.heic",
              {"-DateTimeOriginal=2020:08:01 02:30:00", "-OffsetTimeOriginal=+05:00"});
  TaggedPhoto(data_ / "Photos" / "undated.png", {});
  // A link to a dated photo outside is neither read nor moved.
  const fs::path outside = dir_ / "outside.jpg";
  // The copy is made before organizing, which moves camera.jpg away. It carries the same date, so
  // a followed link would have a month to go to.
  fs::copy_file(data_ / "Photos" / "camera.jpg", outside);
  fs::create_symlink(outside, data_ / "Photos" / "link.jpg");

  manager_->CreateFolder(user_, "device-01", "/Photos");
  manager_->TriggerOrganize(user_, "device-01");
  EXPECT_EQ(WaitOrganized("device-01").state, "completed");
  EXPECT_TRUE(fs::exists(data_ / "Photos" / "2021" / "11" / "camera.jpg"));
  EXPECT_TRUE(fs::exists(data_ / "Photos" / "2020" / "08" / "travel.heic"));
  EXPECT_TRUE(fs::exists(data_ / "Photos" / "undated.png"));
  EXPECT_TRUE(fs::is_symlink(data_ / "Photos" / "link.jpg"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(log_.Contains("no capture time of")) << "the program's error answer is logged";
}

// A photo of a month's first or last hours is filed under the month the
// camera's clock showed, whether imgstamp reads its time or the upload gave
// it, east and west of UTC (where the UTC date is in the neighbour month).
TEST_F(PhotoBackupTest, OrganizeFilesByTheMonthOfTheCamerasClock) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;  // the metadata imgstamp reads
    std::string uploaded;           // the upload's create date
    std::string month;
  };
  // Where the offset matters, the UTC date falls in the neighbouring month. East.jpg, 00:30 at
  // +02:00 on 1 June, is 22:30 UTC on 31 May; year-end.jpg, 20:00 at -10:00 on 31 December 2019,
  // is 06:00 UTC on 1 January 2020. Sorting by UTC would file them under 2019/05 and 2020/01.
  const std::vector<Case> cases = {
      {"east.jpg", {"-DateTimeOriginal=2019:06:01 00:30:00", "-OffsetTimeOriginal=+02:00"}, "", "2019/06"},
      {"west.jpg", {"-DateTimeOriginal=2019:05:31 23:30:00", "-OffsetTimeOriginal=-03:00"}, "", "2019/05"},
      {"year-end.jpg", {"-DateTimeOriginal=2019:12:31 20:00:00", "-OffsetTimeOriginal=-10:00"}, "", "2019/12"},
      {"no-offset.jpg", {"-DateTimeOriginal=2019:07:31 23:59:59"}, "", "2019/07"},
      {"up-east.jpg", {}, "2021-03-01T01:00:00+09:00", "2021/03"},
      {"up-half-hour.jpg", {}, "2021-01-01T00:15:00+05:30", "2021/01"},
      {"up-west.jpg", {}, "2021-02-28T22:00:00.5-05:00", "2021/02"},
      {"up-utc.jpg", {}, "2021-04-30T23:59:59Z", "2021/04"},
  };
  for (const auto& c : cases) {
    const fs::path photo = data_ / "Photos" / c.name;
    TaggedPhoto(photo, c.tags);
    if (!c.uploaded.empty()) manager_->OnFileUpload(photo.string(), "", c.uploaded);
  }
  // A record from before the offset was kept holds UTC only: it keeps its
  // UTC month.
  const fs::path older = data_ / "Photos" / "older.jpg";
  // The metadata and the record below name the same instant: 08:00 on 1 September at +09:00 is
  // 23:00 UTC on 31 August. Ending up in 2019/08 shows that the record is preferred to the photo's
  // own metadata.
  TaggedPhoto(older, {"-DateTimeOriginal=2019:09:01 08:00:00", "-OffsetTimeOriginal=+09:00"});
  const std::string record = R"({"xxh64":"0123456789abcdef","mtime":1,"size":1,"captureTime":"2019-08-31T23:00:00Z"})";
  // Set after tagging, since exiftool replaces the file and the attribute could be lost. Its size
  // and time don't match the photo; that makes the hash stale but leaves the capture time usable.
  ASSERT_EQ(::setxattr(older.c_str(), kFileInfoXattr, record.data(), record.size(), 0), 0) << std::strerror(errno);

  manager_->CreateFolder(user_, "device-01", "/Photos");
  manager_->TriggerOrganize(user_, "device-01");
  ASSERT_EQ(WaitOrganized("device-01").state, "completed");
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::exists(data_ / "Photos" / c.month / c.name)) << c.name << " not in " << c.month;
  }
  EXPECT_TRUE(fs::exists(data_ / "Photos" / "2019" / "08" / "older.jpg"));
  // The upload's time point itself is unchanged.
  EXPECT_EQ(manager_->GetFilePhotoXattrs((data_ / "Photos" / "2021" / "02" / "up-west.jpg").string()).capture_time,
            vask::timeutil::ParseRFC3339("2021-03-01T03:00:00.5Z"));
}

// The program missing, hanging or answering nonsense: the photo is kept
// as one without a date and the organize goes on to the next one.
TEST_F(PhotoBackupTest, AFailingImgstampLeavesThePhotoInPlace) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // The stream is closed before the path is returned; Linux refuses to execute a file that is
  // still open for writing.
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  struct Case {
    std::string program;
    std::string logged;
  };
  // One program for each way to fail: it can't be started, outlives the 300 ms limit, prints no
  // JSON, exits with an error, or prints JSON whose time can't be parsed. The slow script uses
  // exec so that the process started is the sleep itself, with no shell left around it.
  const std::vector<Case> cases = {
      {(bin / "missing").string(), "exec "},
      {script("slow", "exec sleep 30"), "timed out"},
      {script("chatty", "echo not json"), "unexpected output"},
      {script("failing", "exit 3"), "exit status 3"},
      {script("wrong", R"(echo '{"datetime":"yesterday"}')"), "read capture time of"},
  };
  // The photo does have a readable date, so it stays put only because the program fails. Staying
  // put also gives the next case the same starting point.
  TaggedPhoto(data_ / "Photos" / "camera.jpg", {"-DateTimeOriginal=2021:11:12 13:14:15"});
  for (const auto& c : cases) {
    // Cleared so that a match below comes from this case and not an earlier one.
    log_.Clear();
    Manager m(Deps{.log = log_.Logger(),
                   .db = handle(),
                   .locate = [this](const std::string&, const std::string& path) {
                     return zdpath::NewPersonalDrivePathByName(paths_, "root")->GetDataPath(path);
                   },
                   .imgstamp = c.program,
                   .imgstamp_timeout = std::chrono::milliseconds(300),
                   .service_paths = &paths_});
    // The folder is kept in the database, so only the first manager creates it; a second
    // CreateFolder for the device would be a conflict.
    if (!m.GetFolder(user_, "device-01")) m.CreateFolder(user_, "device-01", "/Photos");
    m.TriggerOrganize(user_, "device-01");
    OrganizeProgress p;
    // The assignment inside the condition keeps the last progress for the checks after the loop,
    // including a "running" that never ended.
    for (int i = 0; i < 1000 && (p = m.GetOrganizeProgress(user_, "device-01")).state == "running"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(p.state, "completed") << c.program;
    EXPECT_EQ(p.done, 1) << c.program;
    EXPECT_TRUE(fs::exists(data_ / "Photos" / "camera.jpg")) << c.program;
    EXPECT_TRUE(log_.Contains(c.logged)) << c.program << ": " << fmt::format("{}", fmt::join(log_.Lines(), "\n"));
  }
}

TEST_F(PhotoBackupTest, PreferencesAreOneJsonObjectPerDevice) {
  // No folder was registered for the device: preferences don't depend on one.
  EXPECT_EQ(manager_->GetPreferences(user_, "device-01"), "{}");
  EXPECT_EQ(manager_->PutPreferences(user_, "device-01", R"({"wifiOnly": true})"), R"({"wifiOnly": true})");
  EXPECT_EQ(manager_->GetPreferences(user_, "device-01"), R"({"wifiOnly": true})");
  EXPECT_EQ(manager_->GetPreferences(user_, "device-02"), "{}");
  // Valid JSON of 16384 + 8 bytes, so its length is the only reason to refuse it.
  const std::string big = R"({"a":")" + std::string(kMaxPreferencesBytes, 'x') + R"("})";
  for (const std::string& bad : {std::string("[1]"), std::string("\"text\""), std::string("{"), big}) {
    EXPECT_EQ(KindOfCall([&] { manager_->PutPreferences(user_, "device-01", bad); }), Kind::kInvalid) << bad.substr(0, 20);
  }
  // The refused texts must leave the stored object as it was.
  EXPECT_EQ(manager_->GetPreferences(user_, "device-01"), R"({"wifiOnly": true})");
}

}  // namespace
}  // namespace sundrel::photobackup
