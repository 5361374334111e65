// The routes on one item over real sockets (see drivefiles_testing.h):
// download of files and folders, deletion to the trash and on USB drives,
// thumbnail upload and download, streaming and the name check. The binary
// runs in a sandbox, where "/usbvolume" is a folder of its own.
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "internal/api/batchops/batchops.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/drivefiles/drivefiles_testing.h"
#include "internal/drives/drive.h"
#include "internal/fileupload/metadata.h"
#include "internal/model/shared_drive.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "platform/testing/sandbox_env.h"

namespace sundrel::api::drivefiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::server::Headers;
using namespace testing;

// The arguments of one ReportDownloads call, copied so that a test can compare them after the
// request has ended.
struct Report {
  std::string user, folder;
  std::vector<std::string> names;
};

// Keeps every download report in the order it arrived. The lock lets a report come in on a
// different thread from the one the test reads on.
class RecordingActivities final : public FileActivityReporter {
 public:
  // Creations are dropped, so the uploads a test makes never show up among the downloads it
  // counts.
  void ReportCreate(const std::string&, const std::string&) override {}
  void ReportDownloads(const std::string& user, const std::string& folder,
                       const std::vector<std::string>& names) override {
    std::lock_guard lock(mu);
    downloads.push_back({user, folder, names});
  }
  // Hands over the list and empties it in one step under the lock, so each check sees only what
  // was reported since the previous Take. Tests also call it and drop the result to start from an
  // empty list.
  std::vector<Report> Take() {
    std::lock_guard lock(mu);
    return std::exchange(downloads, {});
  }
  std::mutex mu;
  std::vector<Report> downloads;
};

// Refuses by the item's name; "ok" items get their thumbnail written and the
// hooks run.
class FakeThumbnails final : public ThumbnailManager {
 public:
  // The refusals by name come before the file is looked at, so they do not depend on what is on
  // disk. A name without a rule goes on to the access check, the write and the hooks.
  void Get(const vask::ctx::Context&, const zdpath::DriveFilePath& file,
           const std::vector<ThumbnailHook>& hooks) override {
    const std::string name = file.BaseName();
    if (name == "queued.heic") throw Error(Kind::kConflict, "already queued", std::string(kErrTaskConflict));
    if (name == "odd.xyz") throw Error(Kind::kUnsupported, "no decoder", std::string(kErrUnsupportedFormat));
    if (name == "folder") throw Error(Kind::kInvalid, "a folder", std::string(kErrNotApplicable));
    // This has the same kind as "queued.heic" but another code. The download test expects 409 for
    // that one and 403 for this one, so the handler has to go by the code and not by the kind
    // alone.
    if (name == "busy.jpg") {
      throw Error(Kind::kConflict, "pool is being scrubbed", std::string(kErrBlockedBySystemOperation));
    }
    if (name == "broken.jpg") throw Error(Kind::kInternal, "decoder crashed");
    // The original is opened first, as the manager does.
    if (::access(file.String().c_str(), F_OK) != 0) {
      // errno decides what the caller sees: it is ENOENT for a missing file and ENOTDIR for a path
      // below a regular file such as "ok.jpg/below.jpg". The test expects both to become 404.
      throw Error("open original", osext::PathError("open", file.String(), errno));
    }
    fs::create_directories(fs::path(file.ThumbnailPath()).parent_path());
    Write(file.ThumbnailPath(), "thumb of " + name);
    // The hooks run on the calling thread and only once the thumbnail is in place. A refused item
    // has thrown by now, so its hooks never run.
    for (const auto& h : hooks) h();
  }
  // Only records the path on disk; no thumbnail file is touched.
  void Delete(const vask::ctx::Context&, const zdpath::DriveFilePath& file) override {
    std::lock_guard lock(mu);
    deleted.push_back(file.String());
  }
  std::mutex mu;
  std::vector<std::string> deleted;
};

// Stands in for the remuxer with one cache folder per media file, named after the file's base
// name. Manifest creates that folder, while Media only computes a path inside it.
class FakeStreaming final : public StreamingManager {
 public:
  explicit FakeStreaming(fs::path cache) : cache_(std::move(cache)) {}
  std::string Manifest(const std::string& media) override {
    const std::string name = zdpath::Base(media);
    // Carries ENOENT whether or not the file exists, to bring about the "original vanished" answer
    // by name alone.
    if (name == "gone.mp4") throw Error("original file", osext::PathError("stat", media, ENOENT));
    if (name == "song.txt") throw Error(Kind::kUnsupported, "no video stream", std::string(kErrUnsupported));
    if (name == "bad.mp4") throw Error(Kind::kInternal, "remux failed");
    if (::access(media.c_str(), F_OK) != 0) throw Error("original file", osext::PathError("stat", media, errno));
    // Only this call makes the cache folder. A request for the media before one for the manifest
    // therefore gets a path where nothing exists.
    fs::create_directories(cache_ / name);
    Write(cache_ / name / "vod.m3u8", "#EXTM3U\n");
    return (cache_ / name / "vod.m3u8").string();
  }
  std::string Media(const std::string& media) override {
    if (zdpath::Base(media) == "bad.mp4") throw Error(Kind::kInternal, "no cache folder");
    // The path is returned without checking that the file is there, so the caller has to deal with
    // a missing file, or with something other than a regular file in its place.
    return (cache_ / zdpath::Base(media) / "media.mp4").string();
  }

 private:
  fs::path cache_;
};

class FakeAttachments final : public AttachmentNotifier {
 public:
  void NotifyAttachmentCreated(const zdpath::DriveFilePath& file, const std::string& url_path,
                               std::string_view type, model::Time mtime) override {
    std::lock_guard lock(mu);
    // The time is reduced to whether it is set, so the expected string ends in "true" and does not
    // depend on the clock.
    sent.push_back(fmt::format("{} {} {} {}", file.BaseName(), url_path, type, mtime != model::Time{}));
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// CRC-32 as exactly eight lower-case hex digits, padded with zeros: a sum of 0x1a2b gives
// "00001a2b". The length is narrowed to zlib's uInt, so this is for contents below 4 GiB.
std::string Crc(const std::string& content) {
  return fmt::format("{:08x}", ::crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                       static_cast<uInt>(content.size())));
}

// Runs a standard tool; its output, failing the test when it fails.
std::string Tool(const std::vector<std::string>& argv) {
  osext::RunOptions o;
  // Merging the error stream puts the tool's complaints into the failure text. It also means that
  // a warning would become part of the output the tests compare.
  o.stderr_mode = osext::StderrMode::kMerge;
  o.timeout = std::chrono::seconds(60);
  auto r = osext::Run(argv, o);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
  // caller still gets the output and goes on.
  EXPECT_TRUE(r.Succeeded()) << argv.front() << " " << argv.back() << ": " << r.Failure(argv) << " " << r.out;
  return r.out;
}

// The fixture shared by the item tests. It plugs the recording and fake collaborators into the
// base server and offers helpers for uploads, USB drives and files handed to command line tools.
class ItemsTest : public DriveFilesTest {
 protected:
  void SetUp() override {
    // The check comes before the base SetUp, so outside the sandbox nothing is created under the
    // fixed paths "/volume" and "/usbvolume". GoogleTest then leaves out the test body but still
    // calls TearDown.
    if (!platform::testing::State().active) GTEST_SKIP() << platform::testing::State().unavailable_reason;
    DriveFilesTest::SetUp();
  }
  fs::path VolumeDir() override { return "/volume"; }
  void MoreServiceDeps(shared::Deps& sd) override {
    sd.files = batchops::NewServicesFileBrowser(std::make_shared<filebrowser::Client>(paths_, log_.Logger()));
  }
  void MoreDeps(Deps& d) override {
    d.activities = activities_;
    // Without the flag the three media collaborators stay unset, which is the state NoMediaTest
    // expects to be answered with 503. Activities are recorded either way.
    if (with_media_) {
      d.thumbnails = thumbnails_;
      d.streaming = std::make_shared<FakeStreaming>(dir_ / "streaming-cache");
      d.attachments = attachments_;
    }
  }

  // Uploads through the item route and the tus chunk route, as a client does.
  void Upload(const std::string& path, const std::string& content) {
    // The parent folder must exist already. The checksum covers the whole content, and all of it
    // goes out in a single chunk from offset 0.
    fileupload::Metadata meta;
    meta.Set("filename", zdpath::Base(path));
    meta.Set("checksum", Crc(content));
    Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("Upload-Length", std::to_string(content.size()));
    h.Set("Upload-Metadata", meta.String());
    auto created = Do("POST", Item(path), h);
    // A failing ASSERT leaves only this helper and not the calling test, so callers that depend on
    // the file check its content themselves.
    ASSERT_EQ(created.status, 201) << created.body;
    Headers p;
    p.Set("Tus-Resumable", "1.0.0");
    p.Set("Content-Type", "application/offset+octet-stream");
    p.Set("Upload-Offset", "0");
    // Location from the first answer names the upload to continue. The chunk is as long as the
    // declared Upload-Length, so this one PATCH completes the file.
    auto patched = Do("PATCH", created.headers.Get("Location"), p, content);
    ASSERT_EQ(patched.status, 204) << patched.body;
  }

  // A USB drive on a new volume folder below /usbvolume, removed with the
  // returned value.
  struct USBVolume {
    std::string id;
    fs::path root;
    // Removes the volume folder with all its content, so the returned pointer has to live as long
    // as the test uses the drive.
    ~USBVolume() { fs::remove_all(root); }
  };
  std::unique_ptr<USBVolume> AddUSBDrive(const std::string& name) {
    // A random part in the name keeps drives of different tests from sharing a database row or a
    // folder.
    const std::string volume = "VOL-" + model::Uuid::NewRandom().String().substr(0, 8);
    model::SharedDrive usb;
    // The drive ID is derived from the same volume name that names the folder below; if the two
    // differed, the drive would not lead to this folder.
    usb.basic.id = drives::USBVolumeUUIDToDriveID(volume);
    usb.type.value = "usb";
    usb.name = name;
    usb.usb = model::DriveUSBInfo{"S", volume, "exfat", 1, "rw"};
    model::CreateSharedDrive(db(), usb);
    // Declaring a destructor suppresses the implicit move, so make_unique copies from a temporary,
    // and that temporary's destructor removes root. The folder must therefore be created after
    // this statement; made earlier, it would be gone again.
    auto v = std::make_unique<USBVolume>(USBVolume{usb.basic.id.String(), fs::path("/usbvolume") / volume});
    fs::create_directories(v->root);
    return v;
  }

  // Writes a response body to a file below dir_ and returns its path, since unzip and tar are
  // given a file name.
  std::string Save(const std::string& bytes, const std::string& name) {
    const fs::path p = dir_ / name;
    Write(p, bytes);
    return p.string();
  }

  // Read in MoreDeps while the dependencies are put together, so changing it in a test body has no
  // effect.
  bool with_media_ = true;
  // Created with the fixture, before SetUp, and shared with the server, so a test reads the very
  // objects the handlers write to.
  std::shared_ptr<RecordingActivities> activities_ = std::make_shared<RecordingActivities>();
  std::shared_ptr<FakeThumbnails> thumbnails_ = std::make_shared<FakeThumbnails>();
  std::shared_ptr<FakeAttachments> attachments_ = std::make_shared<FakeAttachments>();
};

class NoMediaTest : public ItemsTest {
 protected:
  void SetUp() override {
    // Has to be cleared before the base SetUp runs, because MoreDeps looks at it from there.
    with_media_ = false;
    ItemsTest::SetUp();
  }
};

// Byte i is the letter 'a' + i % 26, so a slice shows where it was taken: bytes 0-9 of any long
// enough pattern are "abcdefghij" and bytes 50-59 are "yzabcdefgh", as 50 % 26 is 24. Offsets that
// differ by a multiple of 26 look the same.
std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST_F(ItemsTest, UploadedFileDownloadsWithRangesAndPreconditions) {
  fs::create_directories(data_ / "docs");
  const std::string content = Pattern(100);
  Upload("docs/f.bin", content);
  ASSERT_EQ(Read(data_ / "docs" / "f.bin"), content);

  auto whole = Do("GET", Item("docs/f.bin", "/content"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''f.bin");
  auto reports = activities_->Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].user, root_.String());
  EXPECT_EQ(reports[0].folder, (data_ / "docs").string());
  EXPECT_EQ(reports[0].names, std::vector<std::string>{"f.bin"});

  Headers one;
  one.Set("Range", "bytes=0-9");
  auto first = Do("GET", Item("docs/f.bin", "/content"), one);
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, content.substr(0, 10));
  EXPECT_EQ(first.headers.Get("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(activities_->Take().size(), 1u) << "a range from 0 is a first request";

  Headers two;
  // Two ranges in one request call for a multipart answer with both slices, here "klmnopqrst" and
  // "yzabcdefgh". Neither starts at byte 0.
  two.Set("Range", "bytes=10-19,50-59");
  auto multi = Do("GET", Item("docs/f.bin", "/content"), two);
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.headers.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u)
      << multi.headers.Get("Content-Type");
  EXPECT_NE(multi.body.find(content.substr(10, 10)), std::string::npos);
  EXPECT_NE(multi.body.find(content.substr(50, 10)), std::string::npos);
  EXPECT_TRUE(activities_->Take().empty()) << "a resumed download is not reported again";

  Headers stale;
  stale.Set("Range", "bytes=0-9");
  // The date does not match the file just uploaded, so the precondition fails and Range is
  // ignored: the answer is the whole file with 200, not a part with 206.
  stale.Set("If-Range", "Mon, 01 Jan 2001 00:00:00 GMT");
  auto full = Do("GET", Item("docs/f.bin", "/content"), stale);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, content);

  // Clears whatever the previous request reported, so that the check below is about the preview
  // alone.
  activities_->Take();
  EXPECT_EQ(Do("GET", Item("docs/f.bin", "/content?preview=true")).status, 200);
  EXPECT_TRUE(activities_->Take().empty()) << "a preview is no download";
  // The snapshot id of the frame does not change the path served.
  auto missing = Do("GET", Item("docs/none.bin", "/content"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "null");
  auto bad = Do("GET", Item("docs/f.bin", "/content?preview=perhaps"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Err(bad), "invalid query parameters");
}

TEST_F(ItemsTest, FoldersDownloadAsStreamedArchives) {
  fs::create_directories(data_ / "album" / "sub");
  Write(data_ / "album" / "a.txt", "alpha");
  Write(data_ / "album" / "sub" / "b.txt", "beta");
  // A name with a comma, a space and quotes, the characters that a list of names in CSV form has
  // to quote.
  Write(data_ / "album" / "x,y \"z\".txt", "comma");

  auto zip = Do("GET", Item("album", "/content?algo=zip"));
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''album.zip");
  const std::string zip_path = Save(zip.body, "album.zip");
  // "unzip -t" unpacks each entry and compares its checksum, so a truncated or damaged stream
  // fails here even if its listing looks right.
  EXPECT_NE(Tool({"unzip", "-t", zip_path}).find("No errors detected"), std::string::npos)
      << Tool({"unzip", "-t", zip_path});
  const std::string listed = Tool({"unzip", "-Z1", zip_path});
  for (const char* name : {"a.txt", "sub/b.txt"}) {
    EXPECT_NE(listed.find(name), std::string::npos) << listed;
  }

  auto tgz = Do("GET", Item("album", "/content?algo=tar.gz"));
  ASSERT_EQ(tgz.status, 200);
  EXPECT_NE(Tool({"tar", "-tzf", Save(tgz.body, "album.tar.gz")}).find("sub/b.txt"), std::string::npos);

  // One CSV record: the quoted name with a comma and quotes is one entry.
  auto one = Do("GET", Item("album", "/content?algo=tar&files=%22x%2Cy%20%22%22z%22%22.txt%22"));
  ASSERT_EQ(one.status, 200) << one.body;
  const std::string names = Tool({"tar", "-tf", Save(one.body, "one.tar")});
  // The query decodes to the CSV field "x,y ""z"".txt", in which a doubled quote stands for one.
  // The whole listing is compared, so this is the only entry, and its name is relative to the
  // album, with no "album/" in front.
  EXPECT_EQ(names, "x,y \"z\".txt\n");
  auto reports = activities_->Take();
  // One report per archive. A whole folder is reported as an item of its parent, while picked
  // files are reported as items of the folder they were picked from.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].folder, data_.string());
  EXPECT_EQ(reports[0].names, std::vector<std::string>{"album"});
  EXPECT_EQ(reports[2].folder, (data_ / "album").string());
  EXPECT_EQ(reports[2].names, std::vector<std::string>{"x,y \"z\".txt"});

  // Entries that climb are cleaned below the folder.
  Write(data_ / "outside.txt", "not in the album");
  // The same name exists outside and inside the album with different contents, so the unpacked
  // text tells which of the two was archived.
  Write(data_ / "album" / "outside.txt", "in the album");
  auto climb = Do("GET", Item("album", "/content?algo=tar&files=..%2F..%2Foutside.txt,a.txt"));
  ASSERT_EQ(climb.status, 200) << climb.body;
  EXPECT_EQ(Tool({"tar", "-xOf", Save(climb.body, "climb.tar"), "outside.txt"}), "in the album");

  // The parameter opens a quote and never closes it, so it is no valid CSV. The request gets 400,
  // and the activity report, which reads the same parameter, logs its own failure.
  auto bad = Do("GET", Item("album", "/content?files=%22open"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Err(bad), "invalid files parameter");
  EXPECT_TRUE(log_.Contains("report download file activities failed: read files parameter failed"));
  // A format no writer knows is refused before anything is reported.
  activities_->Take();
  // The format is checked for a single file too, although a plain file is sent without an archive
  // when no format is given.
  for (const char* item : {"album", "album/a.txt"}) {
    auto algo = Do("GET", Item(item, "/content?algo=rar"));
    EXPECT_EQ(algo.status, 400) << item;
    EXPECT_EQ(Err(algo), "unknown archive format") << item;
  }
  EXPECT_TRUE(activities_->Take().empty());
}

TEST_F(ItemsTest, DriveRootArchivesAreNamedAfterTheDriveOrItsUser) {
  Write(data_ / "t.txt", "team");
  auto shared = Do("GET", Item("", "/content?algo=tar"));
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''team.tar");

  const std::string personal = registry_->GetUserDriveID(root_.String());
  Write(fs::path(zdpath::NewPersonalDrivePathByName(paths_, "root")->String()) / ".data" / "p.txt", "mine");
  auto by_username = Do("GET", Item("/", "/content?algo=tar", personal));
  ASSERT_EQ(by_username.status, 200) << by_username.body;
  // With no first name known, the user name is used. The apostrophe and the space of "root's
  // Drive.tar" are percent-encoded as %27 and %20.
  EXPECT_EQ(by_username.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''root%27s%20Drive.tar");
  {
    model::NosUser ann;
    ann.id = root_;
    ann.first_name = "Ann";
    // Added while the server is running: the next request already uses "Ann", so the name is
    // looked up again and not kept from the first download.
    directory_->Add(ann);
  }
  auto by_first_name = Do("GET", Item("/", "/content?algo=tar", personal));
  EXPECT_EQ(by_first_name.headers.Get("Content-Disposition"), "attachment; filename*=utf-8''Ann%27s%20Drive.tar");

  // A user without a record cannot name the drive.
  const model::Uuid stranger = model::Uuid::NewRandom();
  auto unknown = Do("GET", Item("/", "/content?algo=tar", personal), {}, {}, &stranger);
  EXPECT_EQ(unknown.status, 403);
}

TEST_F(ItemsTest, LinksLeavingTheDriveAreNotDownloaded) {
  fs::path other = fs::path(zdpath::NewPersonalDrivePathByName(paths_, "root")->String()) / ".data" / "secret.txt";
  Write(other, "another drive's file");
  fs::create_symlink(other, data_ / "leak");
  // This target lies outside every drive, whereas the one before belongs to another drive. Both
  // have to be refused.
  fs::create_symlink("/etc/passwd", data_ / "passwd");
  Write(data_ / "inside.txt", "inside");
  // A relative link that stays within the drive. It is served, so what counts is where a link
  // leads and not that it is a link.
  fs::create_symlink("inside.txt", data_ / "fine");
  for (const char* name : {"leak", "passwd"}) {
    auto r = Do("GET", Item(name, "/content"));
    EXPECT_EQ(r.status, 403) << name << ": " << r.body;
    EXPECT_EQ(r.body, "null") << name;
  }
  auto fine = Do("GET", Item("fine", "/content"));
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "inside");
}

std::string XattrOf(const fs::path& p, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(ItemsTest, DeleteMovesTheItemToTheTrashWithItsMarks) {
  fs::create_directories(data_ / "docs");
  Upload("docs/report.txt", "quarterly");
  auto r = Do("DELETE", Item("docs/report.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"path", json::object()}}));
  EXPECT_FALSE(fs::exists(data_ / "docs" / "report.txt"));
  // The item lands directly in the trash folder, without its "docs" folder; where it came from is
  // kept only in the attribute checked below.
  ASSERT_EQ(Read(trash_ / "report.txt"), "quarterly");
  if (XattrOf(trash_ / "report.txt", "user.sundrel.delete.from") == "<none>" && errno == ENOTSUP) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  EXPECT_EQ(XattrOf(trash_ / "report.txt", "user.sundrel.delete.by"), "0");
  // The origin is the containing folder as a service path, without the item's name and without the
  // location on disk.
  EXPECT_EQ(XattrOf(trash_ / "report.txt", "user.sundrel.delete.from"), "/shared/team/docs");

  // A second item of the same name takes the next free name.
  Write(data_ / "docs" / "report.txt", "again");
  ASSERT_EQ(Do("DELETE", Item("docs/report.txt")).status, 200);
  // The number goes before the extension, and the file deleted first keeps its name.
  EXPECT_EQ(Read(trash_ / "report (1).txt"), "again");

  auto missing = Do("DELETE", Item("docs/none.txt"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "null");
}

TEST_F(ItemsTest, DriveRootsAreNeverDeleted) {
  Write(data_ / "keep.txt", "k");
  // Three spellings of the drive's own folder; each has to be recognised as the root.
  for (const char* root : {"", "/", "."}) {
    auto r = Do("DELETE", Item(root));
    EXPECT_EQ(r.status, 403) << "'" << root << "': " << r.body;
  }
  auto raw = Do("DELETE", "/api/v2/drives/" + team_ + "/files/");
  // This URL has no item at all, and only success is ruled out, so the exact refusal is left open.
  // The checks below prove that nothing was deleted or moved.
  EXPECT_NE(raw.status, 200) << raw.body;
  EXPECT_EQ(Read(data_ / "keep.txt"), "k");
  EXPECT_TRUE(fs::is_empty(trash_));
}

// On a USB drive the item is removed, its thumbnail deleted, and the volume
// root stays whatever the path.
TEST_F(ItemsTest, USBItemsAreRemovedAndTheirRootStays) {
  const auto usb = AddUSBDrive("stick");
  // A reference into the object held by usb, which is therefore declared first and kept to the end
  // of the test.
  const fs::path& stick = usb->root;
  fs::create_directories(stick / "photos");
  Write(stick / "photos" / "a.jpg", "jpeg");
  Write(stick / "keep.txt", "k");
  const std::string& id = usb->id;

  for (const char* root : {"", "/"}) {
    EXPECT_EQ(Do("DELETE", Item(root, "", id)).status, 403) << root;
  }
  EXPECT_TRUE(fs::exists(stick / "photos" / "a.jpg"));

  auto r = Do("DELETE", Item("photos", "", id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing went to a trash, so the answer is null and not the object with "path" that a deletion
  // on the shared drive returns.
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(fs::exists(stick / "photos"));
  EXPECT_EQ(Read(stick / "keep.txt"), "k");
  std::lock_guard lock(thumbnails_->mu);
  // One entry for the deleted folder itself and none for the photo in it. It also shows that the
  // refused root deletions never reached the thumbnails.
  EXPECT_EQ(thumbnails_->deleted, std::vector<std::string>{(stick / "photos").string()});
}

// On a USB drive a new folder whose parent is a file, or lies through a link
// out of the volume, is the caller's mistake.
TEST_F(ItemsTest, USBFolderBelowAFileOrALinkOutIsRefused) {
  const auto usb = AddUSBDrive("stick2");
  const fs::path& stick = usb->root;
  Write(stick / "keep.txt", "k");
  const fs::path outside = dir_ / "outside-usb";
  fs::create_directories(outside);
  fs::create_symlink(outside, stick / "out");
  const std::string& id = usb->id;
  // In the first case the parent is a regular file, in the second a link to a folder outside the
  // volume. The two are told apart by status and message.
  struct Case {
    std::string path;
    int status;
    std::string msg;
  } cases[] = {
      {"keep.txt/new", 404, "parent folder not found"},
      {"out/new", 403, "folder leaves the drive"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", Item(c.path, "", id) + "?newFolder=true");
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.path;
    // The message must not give away where the volume is mounted on the server.
    EXPECT_EQ(r.body.find("/usbvolume"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Read(stick / "keep.txt"), "k");
  EXPECT_TRUE(fs::is_empty(outside));
}

// The length is passed because the bytes contain zeros, at which a plain C string would end. The
// literal is split after \x18 because the "f" that follows is a hex digit and would be read as
// part of the escape.
const std::string kHeic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic\0\0\0\0", 28);
// Exactly 22 bytes, again with the length given because of the zeros. The refused uploads below
// declare this same length, so their size is not what gets them refused.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xd9", 22);

TEST_F(ItemsTest, ThumbnailUploadOfAPhoto) {
  fs::create_directories(data_ / "pics" / "folder");
  Write(data_ / "pics" / "p.heic", kHeic);
  Write(data_ / "pics" / "p.jpg", kJpeg);
  // Only the creating POST, with the declared length kept apart from the content so that a case
  // can claim any size without sending it.
  auto start = [&](const std::string& path, const std::string& length, const std::string& content) {
    fileupload::Metadata meta;
    meta.Set("filename", "thumb.jpg");
    meta.Set("checksum", Crc(content));
    // Keys the handler owns: a client cannot redirect the thumbnail.
    meta.Set("thumbnail-final-path", (data_ / "pics" / "p.jpg").string());
    Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    if (length == "defer") {
      // Tells the server that the length will follow later, in place of Upload-Length. A limit
      // cannot be checked against an unknown length, so this is refused as well.
      h.Set("Upload-Defer-Length", "1");
    } else {
      h.Set("Upload-Length", length);
    }
    h.Set("Upload-Metadata", meta.String());
    return Do("POST", Item(path, "/thumbnail"), h);
  };
  // Each case is refused at the POST, before any image data is sent. 16777217 is 16 * 1024 * 1024
  // + 1, one byte past 16 MiB, and the row of nines does not fit into 64 bits, yet it must still
  // count as too large.
  struct Case {
    std::string path, length;
    int status;
    std::string msg;
  } refused[] = {
      {"pics/p.jpg", "22", 400, "thumbnail upload is only allowed for HEIC/HEIF files"},
      {"pics/folder", "22", 400, "cannot upload thumbnail for a directory"},
      {"pics/none.heic", "22", 404, "original file not found"},
      {"pics/p.heic", "10000000000", 413, "thumbnail upload too large"},
      {"pics/p.heic", "16777217", 413, "thumbnail upload too large"},
      {"pics/p.heic", "99999999999999999999999", 413, "thumbnail upload too large"},
      {"pics/p.heic", "defer", 413, "thumbnail upload length must be declared"},
  };
  for (const auto& c : refused) {
    auto r = start(c.path, c.length, kJpeg);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.length << ": " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.path << " " << c.length;
  }

  auto created = start("pics/p.heic", std::to_string(kJpeg.size()), kJpeg);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_TRUE(created.headers.Get("X-File-Sync-Id").empty());
  Headers p;
  p.Set("Tus-Resumable", "1.0.0");
  p.Set("Content-Type", "application/offset+octet-stream");
  p.Set("Upload-Offset", "0");
  auto patched = Do("PATCH", created.headers.Get("Location"), p, kJpeg);
  ASSERT_EQ(patched.status, 204) << patched.body;
  // The expected place is computed from the photo's path, not from anything the client sent.
  const std::string thumb = zdpath::ParseDriveFilePath(paths_, (data_ / "pics" / "p.heic").string()).ThumbnailPath();
  EXPECT_EQ(Read(thumb), kJpeg);
  EXPECT_EQ(Read(data_ / "pics" / "p.jpg"), kJpeg) << "the client's destination was ignored";
  struct stat photo {}, made {};
  ASSERT_EQ(::stat((data_ / "pics" / "p.heic").c_str(), &photo), 0);
  ASSERT_EQ(::stat(thumb.c_str(), &made), 0);
  // Only whole seconds are compared.
  EXPECT_EQ(made.st_mtim.tv_sec, photo.st_mtim.tv_sec) << "the thumbnail carries the photo's time";
}

TEST_F(ItemsTest, ThumbnailDownloadAnswersTheManagersRefusals) {
  fs::create_directories(data_ / "pics" / "folder");
  // "folder" is a real directory and "gone.jpg" is left out on purpose. "ok.jpg" is a file, so the
  // path below it fails as not being in a directory.
  for (const char* n : {"queued.heic", "odd.xyz", "busy.jpg", "broken.jpg", "ok.jpg"}) Write(data_ / "pics" / n, "x");
  // Only "busy.jpg" passes the manager's own text on to the client. For "broken.jpg" the words
  // "decoder crashed" are replaced by the general status text.
  struct Case {
    std::string name;
    int status;
    std::string msg;
  } cases[] = {
      {"queued.heic", 409, "Conflict"},
      {"odd.xyz", 403, "Forbidden"},
      {"folder", 404, "Not Found"},
      {"busy.jpg", 403, "aborted generating thumbnail: pool is being scrubbed"},
      {"broken.jpg", 500, "Internal Server Error"},
      {"gone.jpg", 404, "file not found"},
      {"ok.jpg/below.jpg", 404, "file not found"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", Item("pics/" + c.name, "/thumbnail"));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.name;
    EXPECT_EQ(r.body.find(data_.string()), std::string::npos) << c.name << ": " << r.body;
  }
  auto ok = Do("GET", Item("pics/ok.jpg", "/thumbnail"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "thumb of ok.jpg");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "image/jpeg");
  std::lock_guard lock(attachments_->mu);
  // A single entry, although seven refused requests came before it: the notification hangs on the
  // hooks, which run only after a thumbnail was written.
  EXPECT_EQ(attachments_->sent, std::vector<std::string>{"ok.jpg /shared/team/pics/ok.jpg thumbnail true"});
}

TEST_F(ItemsTest, StreamingManifestAndMedia) {
  for (const char* n : {"v.mp4", "song.txt", "bad.mp4"}) Write(data_ / n, "x");
  // The order of the cases matters. The media of "v.mp4" is asked for first, while its cache
  // folder does not exist; the manifest request after it creates that folder.
  struct Case {
    std::string target;
    int status;
    std::string body_or_msg;
  } cases[] = {
      {Item("v.mp4", "/streaming/media.mp4"), 404, "null"},  // no manifest was ever asked for
      {Item("v.mp4", "/streaming/vod.m3u8"), 200, "#EXTM3U\n"},
      {Item("gone.mp4", "/streaming/vod.m3u8"), 404, "file not found"},
      {Item("song.txt", "/streaming/vod.m3u8"), 403, "unsupported media file"},
      {Item("bad.mp4", "/streaming/vod.m3u8"), 500, "Internal Server Error"},
      {Item("bad.mp4", "/streaming/media.mp4"), 500, "Internal Server Error"},
      {Item(std::string(300, 'v') + ".mp4", "/streaming/vod.m3u8"), 400, "file name too long"},
      {Item(std::string(300, 'v') + ".mp4", "/streaming/media.mp4"), 400, "file name too long"},
      {Item("v.mp4/x.mp4", "/streaming/vod.m3u8"), 404, "file not found"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    // A success and the bare "null" are compared as raw bodies; the other answers are error
    // objects, of which only the message is compared.
    if (c.status == 200 || c.body_or_msg == "null") {
      EXPECT_EQ(r.body, c.body_or_msg) << c.target;
    } else {
      EXPECT_EQ(Err(r), c.body_or_msg) << c.target;
    }
  }
  // The manifest request above has made this cache folder, and the file is put where Media will
  // point to.
  Write(dir_ / "streaming-cache" / "v.mp4" / "media.mp4", Pattern(64));
  Headers range;
  range.Set("Range", "bytes=8-15");
  auto media = Do("GET", Item("v.mp4", "/streaming/media.mp4"), range);
  EXPECT_EQ(media.status, 206);
  // Both ends of a byte range are included, so 8-15 is eight bytes, "ijklmnop".
  EXPECT_EQ(media.body, Pattern(64).substr(8, 8));
  EXPECT_EQ(media.headers.Get("Content-Type"), "video/mp4");
}

// A link in the place of a cached streaming file is never served.
TEST_F(ItemsTest, CachedStreamingFileThatIsALinkIsNotServed) {
  Write(data_ / "v.mp4", "x");
  // Makes the cache folder the regular way, so that the link is the only unusual thing in it.
  ASSERT_EQ(Do("GET", Item("v.mp4", "/streaming/vod.m3u8")).status, 200);
  Write(dir_ / "elsewhere", "not media");
  fs::create_directories(dir_ / "streaming-cache" / "v.mp4");
  // The target is readable and lies outside the cache. If the link were followed, its text would
  // be in the body, which the last check rules out.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "streaming-cache" / "v.mp4" / "media.mp4");
  auto media = Do("GET", Item("v.mp4", "/streaming/media.mp4"));
  EXPECT_EQ(media.status, 404) << media.body;
  EXPECT_EQ(media.body.find("not media"), std::string::npos);
}

TEST_F(NoMediaTest, ThumbnailAndStreamingRoutesAreUnavailable) {
  // The file exists, so 503 can only come from the media collaborators that were not set.
  Write(data_ / "v.mp4", "x");
  for (const auto& [method, below] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/thumbnail"}, {"GET", "/streaming/vod.m3u8"}, {"GET", "/streaming/media.mp4"}}) {
    auto r = Do(method, Item("v.mp4", below));
    EXPECT_EQ(r.status, 503) << below << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false)["err"]["code"], "ErrServiceUnavailable") << below;
  }
}

TEST_F(ItemsTest, NameCheckKeepsTheRequestOrder) {
  fs::create_directories(data_ / "up" / "sub");
  Write(data_ / "up" / "a.txt", "a");
  // The first case covers several rules at once: a name asked for twice is answered twice, a
  // folder counts as existing, and "A.TXT" does not match "a.txt". When nothing exists the list is
  // null and not an empty array, and one empty name refuses the whole request.
  struct Case {
    std::string body;
    int status;
    json want;  // the answer, or the error message
  } cases[] = {
      {R"({"filenames": ["a.txt", "b.txt", "a.txt", "sub", "A.TXT"]})", 200,
       {{"existingFilenames", {"a.txt", "a.txt", "sub"}}}},
      {R"({"filenames": ["b.txt"]})", 200, {{"existingFilenames", nullptr}}},
      {R"({"filenames": []})", 200, {{"existingFilenames", nullptr}}},
      {R"({"filenames": ["a.txt", ""]})", 400, "invalid request body"},
      {R"({"names": ["a.txt"]})", 400, "invalid request body"},
      {R"({"filenames": "a.txt"})", 400, "invalid request body"},
      {"not json", 400, "invalid request body"},
  };
  Headers h;
  h.Set("Content-Type", "application/json");
  for (const auto& c : cases) {
    auto r = Do("POST", Item("up", "/check-filenames"), h, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 200) {
      // Parsing without exceptions turns a malformed body into a discarded value that equals
      // nothing, so the check fails with its message instead of throwing.
      EXPECT_EQ(json::parse(r.body, nullptr, false), c.want) << c.body;
    } else {
      EXPECT_EQ(Err(r), c.want.get<std::string>()) << c.body;
    }
  }
  auto missing = Do("POST", Item("nothing", "/check-filenames"), h, R"({"filenames": ["a"]})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  // 300 characters are more than the 255 bytes Linux file systems commonly allow for one name. The
  // answer is the caller's mistake, 400, and not the 404 of a missing folder.
  auto long_name = Do("POST", Item("up/" + std::string(300, 'n'), "/check-filenames"), h, R"({"filenames": ["a"]})");
  EXPECT_EQ(long_name.status, 400) << long_name.body;
  EXPECT_EQ(Err(long_name), "file name too long");
}

}  // namespace
}  // namespace sundrel::api::drivefiles
