// The drive item routes over real sockets (see drivefiles_testing.h): the
// frame, folder creation, upload start, item info and listing.
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/drivefiles/drivefiles_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/api/shared/services.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/fileactivity/token.h"
#include "internal/filebrowser/client.h"
#include "internal/fileupload/metadata.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/model/store.h"
#include "internal/upload/server_route.h"
#include "internal/upload/status_store.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "proto/fileactivity/drives.pb.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/encoding/base64.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::drivefiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vask::http::server::Headers;
using namespace testing;

// The expected ids are literal strings, so a change of the namespace or of the way the name is put
// together fails here. The next test could miss a changed namespace, since it reads the same
// constant as the code. Inode 42 in two drives must give two ids.
TEST(FileSyncIDTest, NameBasedOnDriveAndInode) {
  EXPECT_EQ(FileSyncID("d1", 42), "186de455-483b-5924-8ec5-11a69d5b650b");
  EXPECT_EQ(FileSyncID("d2", 42), "d4737b26-18a2-5e5b-aec6-67b9303766a9");
}

// The ids one drive's hashed prefix goes on to, in turn, are those of the
// name-based generator over the whole name, whatever came before them.
TEST(FileSyncIDTest, ManyItemsOfOneDriveMatchTheWholeNamesDigest) {
  // The reference hashes the full name, drive id, slash and decimal inode, from scratch for each
  // item, so no state is carried from one id to the next.
  const boost::uuids::name_generator_sha1 whole(
      boost::uuids::string_generator()(std::string(frame::kFileSyncIDNamespace)));
  // SHA-1 works in blocks of 64 bytes. The 16 bytes of namespace, 300 of drive id and the slash
  // make 317, which is four full blocks and 61 bytes. One digit stays in the fifth block, while
  // the 20 digits of the largest inode run into a sixth.
  const std::string long_id(300, 'x');  // past any block of the digest
  for (const std::string& drive : {std::string("73484dd8-7ac1-40ce-9804-9c0780de9a2c"), std::string(), long_id}) {
    // One object serves all the inodes of a drive, so state left behind by one id would spoil the
    // next.
    const FileSyncIDs ids(drive);
    std::string out;
    std::vector<std::string> want;
    // The inodes run from one digit to the 20 digits of the 64-bit maximum. 42 comes back after
    // the longest one, so digits left over from a longer number would show.
    for (std::uint64_t inode : {std::uint64_t{0}, std::uint64_t{42}, std::uint64_t{1} << 40,
                                std::numeric_limits<std::uint64_t>::max(), std::uint64_t{42}}) {
      ids.Append(out, inode);
      want.push_back(boost::uuids::to_string(whole(drive + "/" + std::to_string(inode))));
      EXPECT_EQ(FileSyncID(drive, inode), want.back()) << drive.size() << " " << inode;
    }
    // Append adds to the string without clearing it and without a separator: five ids make one run
    // of 5 * 36 = 180 characters.
    EXPECT_EQ(out, fmt::format("{}", fmt::join(want, ""))) << drive.size();
  }
}

// The function gets a segment that still holds one level of escapes. It decodes, then cleans: an
// empty segment becomes ".", doubled and trailing slashes go, and a backslash stays an ordinary
// character. A leading ".." is kept here; that it cannot leave the drive is shown by
// ItemPathsStayInsideTheDrive. Wrong hex digits, a cut escape and a NUL byte are refused.
TEST(ItemPathTest, SegmentIsDecodedOnceMoreAndCleaned) {
  struct Case {
    const char* segment;
    const char* path;  // null: refused
  } cases[] = {
      {"a%2Fb", "a/b"},   {"", "."},          {"a//b/", "a/b"},    {"a%5Cb", "a\\b"}, {"%2E%2E%2Fetc", "../etc"},
      {"%zz", nullptr},   {"a%2", nullptr},   {"a%00b", nullptr},  {"x/./y/../z", "x/z"},
  };
  for (const auto& c : cases) {
    if (!c.path) {
      EXPECT_THROW(ItemPathFromSegment(c.segment), vask::errors::Error) << c.segment;
    } else {
      EXPECT_EQ(ItemPathFromSegment(c.segment), c.path) << c.segment;
    }
  }
}

// Items that tie on the asked keys fall back to ascending name, even when the key itself runs
// downwards. With "owner desc" the result is b (Zed), then B and c (both Amy, by name), then a (no
// owner).
TEST(FileOrderTest, KeysDirectionsAndTheFinalNameOrder) {
  // A missing deleter and a deleter with an empty name are two different inputs, and a time of 0
  // leaves the delete time unset. Under "deletedBy" both kinds of nameless deleter tie, so a and c
  // come first by name, before Amy's b and Bob's B.
  auto item = [](std::string name, std::string owner, std::optional<std::string> deleter, std::int64_t del_s) {
    FileResponse f;
    f.name = std::move(name);
    f.owner.full_name = std::move(owner);
    if (deleter) f.deleted_by = model::UserFullName{{}, "", "", *deleter};
    if (del_s) f.delete_time = frame::JsonTime{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(del_s))};
    return f;
  };
  std::vector<FileResponse> items = {item("b", "Zed", "Amy", 5), item("a", "", std::nullopt, 0),
                                     item("c", "Amy", "", 9), item("B", "Amy", "Bob", 1)};
  // Keys may have blanks around them and the direction may be in capitals. Names compare by bytes,
  // which puts "B" before "a". An unknown key such as "color" adds nothing, so the name order
  // alone remains.
  struct Case {
    const char* order;
    std::vector<std::string> names;
  } cases[] = {
      {"owner", {"a", "B", "c", "b"}},
      {"owner desc", {"b", "B", "c", "a"}},
      {"deletedBy", {"a", "c", "b", "B"}},
      {"deleteTime", {"a", "B", "b", "c"}},
      {" deleteTime  DESC , name", {"c", "b", "B", "a"}},
      {"name", {"B", "a", "b", "c"}},
      {"color", {"B", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto order = ParseFileInfoOrder(c.order);
    auto sorted = items;
    // The parsed order is a three-way comparison, so "less than zero" turns it into the predicate
    // std::sort wants. std::sort does not keep the order of equal items; the result is fixed only
    // because the names differ and the name decides last.
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) { return order(a, b) < 0; });
    std::vector<std::string> names;
    for (const auto& f : sorted) names.push_back(f.name);
    EXPECT_EQ(names, c.names) << c.order;
  }
}

// With two places the refusals have two separate causes: the second "a" fails on its name while a
// place is still free, and "c" fails on the limit although its name is new.
TEST(WorkerPoolTest, LimitsNamedOperationsAndCancels) {
  WorkerPool pool(2);
  std::atomic<int> stopped{0};
  // The operation ends only when its token asks it to, so a place stays taken until the test
  // cancels it.
  auto wait = [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++stopped;
  };
  EXPECT_TRUE(pool.Start("a", wait));
  EXPECT_FALSE(pool.Start("a", wait)) << "a name runs once";
  EXPECT_TRUE(pool.Start("b", wait));
  EXPECT_FALSE(pool.Start("c", wait)) << "the pool is full";
  EXPECT_TRUE(pool.Cancel("a"));
  EXPECT_FALSE(pool.Cancel("nothing"));
  // The operation notices the stop at its next poll, so its place may come free a little after
  // Cancel has returned. The loop waits for that in steps of a millisecond and gives up after 1000
  // of them, so a place that never comes free fails the test instead of hanging it.
  for (int i = 0; i < 1000 && pool.Running() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(pool.Start("c", wait)) << "a finished operation frees its place";
}

// The frame's answers, in its order: an earlier check wins over a later one.
TEST_F(DriveFilesTest, FrameAnswersInItsOrder) {
  fs::create_directories(data_ / "dir");
  const std::string unknown = model::Uuid::NewRandom().String();
  // Snapshots are asked for in a personal drive as well as in the shared one, because the shared
  // drive adds a check: a caller who is not its manager gets 403 before the snapshot is looked up.
  const std::string personal = registry_->GetUserDriveID(root_.String());
  // Requests with two faults show which check comes first. "%25zz" reaches the item path as "%zz",
  // a bad escape that alone gives 400. With an unknown drive the answer is 404 and with a
  // suspended pool 403, so both of those checks run before the path is decoded.
  struct Case {
    std::string what, method, target;
    int status;
    std::string code, msg;
    // Null leaves the caller to the fixture's default, who does not manage the shared drive. The
    // same snapshot request sent as daemon_ passes the manager check and gets as far as "snapshot
    // not found".
    const model::Uuid* as = nullptr;
  } cases[] = {
      {"unknown drive", "GET", "/api/v2/drives/" + unknown + "/files/%25zz", 404, "ErrNotFound", "drive not found"},
      {"inactive drive", "GET", Item("dir", "", inactive_), 404, "ErrNotFound", "drive not found"},
      {"suspended pool before the NFS check and the path", "GET", "/api/v2/drives/" + suspended_ + "/files/%25zz", 403,
       "E_POOL_SUSPENDED", "Forbidden"},
      {"NFS isolated", "GET", Item("dir", "", isolated_), 403, "E_DRIVE_NFS_ISOLATED", "Forbidden"},
      {"NFS isolated, trash listing passes the frame", "GET", Item("dir", "/children?rootType=trash", isolated_), 404,
       "ErrNotFound", "Not Found"},
      {"NFS isolated, trash upload", "POST", Item("dir", "?rootType=trash", isolated_), 403, "E_DRIVE_NFS_ISOLATED",
       "Forbidden"},
      {"bad escape", "GET", "/api/v2/drives/" + team_ + "/files/%25zz", 400, "ErrBadRequest", "invalid file path"},
      {"NUL byte", "GET", "/api/v2/drives/" + team_ + "/files/a%2500", 400, "ErrBadRequest", "invalid file path"},
      {"snapshot ..", "GET", Item("dir", "?snapshotId=..", personal), 400, "ErrBadRequest", "invalid file path"},
      {"snapshot path", "GET", Item("dir", "?snapshotId=..%2F..%2F..%2Fhomes%2Fbob", personal), 400, "ErrBadRequest",
       "invalid file path"},
      {"snapshot .", "GET", Item("dir", "/children?snapshotId=.", team_), 400, "ErrBadRequest", "invalid file path"},
      {"unknown snapshot", "GET", Item("dir", "?snapshotId=s1", personal), 404, "ErrNotFound", "snapshot not found"},
      {"shared drive snapshot, not a manager", "GET", Item("dir", "?snapshotId=s1"), 403, "ErrForbidden",
       "Forbidden"},
      {"shared drive snapshot, a manager", "GET", Item("dir", "?snapshotId=s1"), 404, "ErrNotFound",
       "snapshot not found", &daemon_},
      {"served", "GET", Item("dir"), 200, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, {}, {}, c.as);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // A served item has no "err" object to compare.
    if (c.status == 200) continue;
    auto err = json::parse(r.body, nullptr, false)["err"];
    EXPECT_EQ(err["code"], c.code) << c.what;
    EXPECT_EQ(err["msg"], c.msg) << c.what;
  }
}

// Encoded "..", backslashes and doubled slashes name items inside the drive.
TEST_F(DriveFilesTest, ItemPathsStayInsideTheDrive) {
  // The segments are encoded twice: "%252E" arrives as "%2E" and is decoded once more to ".". The
  // resulting "../etc" names this file, because a ".." at the top of the drive leads nowhere
  // further up.
  Write(data_ / "etc", "inside");
  // This file and the next, both called "secret", stand outside the data folder. The 404 answers
  // for the ".." segments show that neither of them was reached.
  Write(data_.parent_path() / "secret", "drive folder");
  Write(dir_ / "volume" / "secret", "volume");
  // On Linux a backslash is a plain character in a name, so this is one file in the top folder and
  // not a file "b" in a folder "a".
  Write(data_ / "a\\b", "backslash");
  fs::create_directories(data_ / "x");
  Write(data_ / "x" / "y", "doubled");
  struct Case {
    std::string segment;
    int status;
    std::string name;
  } cases[] = {
      {"%252E%252E%252Fetc", 200, "etc"},
      {"..%252F..%252Fsecret", 404, ""},
      {"..%252F..%252F..%252F..%252Fsecret", 404, ""},
      {"a%255Cb", 200, "a\\b"},
      {"x%252F%252Fy", 200, "y"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/api/v2/drives/" + team_ + "/files/" + c.segment);
    EXPECT_EQ(r.status, c.status) << c.segment << ": " << r.body;
    if (c.status == 200) EXPECT_EQ(json::parse(r.body)["name"], c.name) << c.segment;
  }
}

TEST_F(DriveFilesTest, FolderCreationWithModifyTimeAndSyncID) {
  fs::create_directories(data_ / "a");
  Headers h;
  // An Upload-Metadata entry is a key, a space and the value in base64. The half second in this
  // time checks that the fraction reaches the folder: 1614834367 seconds and 500,000,000
  // nanoseconds below.
  h.Set("Upload-Metadata", "modify-time " + B64("2021-03-04T05:06:07.5Z"));
  auto r = Do("POST", Item("a/new") + "?newFolder=true", h);
  ASSERT_EQ(r.status, 200) << r.body;
  // Success has no data to return, so the body is the JSON text null and the new folder's id
  // travels in a header.
  EXPECT_EQ(r.body, "null");
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "a" / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1614834367);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  // The id is computed from the drive and the inode the folder has at its final place, so the
  // answer must name the folder as it ends up on disk.
  EXPECT_EQ(r.headers.Get("X-File-Sync-Id"), FileSyncID(team_, st.st_ino));
  // Folders are prepared under ".uploads" next to the data folder; nothing may stay there once the
  // new one is in place.
  EXPECT_TRUE(fs::is_empty(data_.parent_path() / ".uploads"));

  // The item answer carries the same id.
  EXPECT_EQ(Get(Item("a/new"))["syncId"], FileSyncID(team_, st.st_ino));
}

// A folder is made in the drive the service paths handed in show.
TEST_F(DriveFilesTest, FoldersAreMadeInTheServicePathsHandedIn) {
  auto r = Do("POST", Item("made") + "?newFolder=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::is_directory(data_ / "made"));
  EXPECT_EQ(Get(Item("made"))["name"], "made");
}

TEST_F(DriveFilesTest, FolderCreationRefusals) {
  fs::create_directories(data_ / "full");
  // An empty folder needs its own case: rename(2) replaces an empty target directory without an
  // error, so a plain rename would not notice that the name is taken.
  fs::create_directories(data_ / "empty");
  Write(data_ / "full" / "kept.txt", "kept");
  fs::create_directories(dir_ / "outside");
  // The link's target is a real, writable folder outside the drive. The refusals below must
  // therefore come from a check of where the path leads, both for a folder right in the link and
  // for one deeper below it.
  fs::create_symlink(dir_ / "outside", data_ / "out");
  struct Case {
    std::string what, path, meta;
    int status;
    std::string msg;
  } cases[] = {
      {"existing folder", "full", "", 409, "file already exists"},
      {"existing empty folder", "empty", "", 409, "file already exists"},
      {"existing file", "full/kept.txt", "", 409, "file already exists"},
      {"missing parent", "nope/new", "", 404, "parent folder not found"},
      {"parent is a file", "full/kept.txt/new", "", 404, "parent folder not found"},
      {"unparsable time", "t", "modify-time " + B64("yesterday"), 400, "invalid mtime metadata"},
      {"through a link out of the drive", "out/new", "", 403, "folder leaves the drive"},
      {"below a link out of the drive", "out/deeper/new", "", 403, "folder leaves the drive"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.meta.empty()) h.Set("Upload-Metadata", c.meta);
    auto r = Do("POST", Item(c.path) + "?newFolder=true", h);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.what;
    // This is checked after each case, since a refusal may come after the temporary folder was
    // made and must still remove it.
    EXPECT_TRUE(fs::is_empty(data_.parent_path() / ".uploads")) << c.what << ": the temporary folder is left";
  }
  EXPECT_EQ(Read(data_ / "full" / "kept.txt"), "kept");
  // The parent folder still holds its one file, so the refused requests left nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "full"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  // The unparsable time is refused as a whole: the folder does not appear with some default time.
  EXPECT_FALSE(fs::exists(data_ / "t"));

  // A flag value that is no boolean is an error of the query. It is not read as false, which would
  // turn the request into an upload start.
  auto bad = Do("POST", Item("q") + "?newFolder=maybe");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Err(bad), "invalid query parameters");
}

// The client's metadata cannot choose destination, staging file, owner or
// thumbnail status: the file arrives at the item path, owned by the caller,
// with the sync id of the creation.
TEST_F(DriveFilesTest, UploadStartIgnoresHandlerOwnedMetadata) {
  fs::create_directories(data_ / "docs");
  Write(data_ / "victim.txt", "theirs");
  const std::string content = "hello, drive";
  fileupload::Metadata meta;
  meta.Set("filename", "x.txt");
  // The checksum is the CRC-32 of the content as eight hex digits, padded with zeros on the left.
  // It is right for this content, so the upload can complete and the ignored keys are what the
  // test is about.
  meta.Set("checksum", fmt::format("{:08x}", ::crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                      static_cast<uInt>(content.size()))));
  // The four path keys all point at an existing file of the drive. If the handler took one of them
  // over, the content of "victim.txt" would change.
  for (const char* key : {"upload-final-path", "upload-bin-path", "upload-original-path", "thumbnail-final-path"}) {
    meta.Set(key, (data_ / "victim.txt").string());
  }
  // The caller's request claims another owner. The finished file must still belong to uid 0, and
  // daemon_ must not be able to continue the upload.
  meta.Set("owner-id", daemon_.String());
  meta.Set("owner", "daemon");
  meta.Set("is-thumbnail", "true");
  Headers h;
  h.Set("Tus-Resumable", "1.0.0");
  h.Set("Upload-Length", std::to_string(content.size()));
  h.Set("Upload-Metadata", meta.String());
  auto created = Do("POST", Item("docs/note.txt"), h);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string location = created.headers.Get("Location");
  // The upload goes on under the general upload route, not under the item's address. Searching
  // backwards from position 0 with a result of 0 means "starts with".
  EXPECT_EQ(location.rfind("/api/v1/files/", 0), 0u) << location;

  Headers p;
  p.Set("Tus-Resumable", "1.0.0");
  p.Set("Content-Type", "application/offset+octet-stream");
  p.Set("Upload-Offset", "0");
  // The other user has to try first: after the real PATCH the upload is complete and a refusal
  // would prove nothing about ownership. The answer is 404, so it does not tell that the upload
  // exists.
  EXPECT_EQ(Do("PATCH", location, p, content, &daemon_).status, 404) << "the upload is not the other user's";
  // The whole content goes in one request from offset 0, which completes the upload and brings the
  // file to its item path.
  auto patched = Do("PATCH", location, p, content);
  ASSERT_EQ(patched.status, 204) << patched.body;
  EXPECT_EQ(Read(data_ / "victim.txt"), "theirs");
  ASSERT_EQ(Read(data_ / "docs" / "note.txt"), content);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "docs" / "note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The id was sent before any content arrived, yet it matches the inode of the finished file. The
  // file must therefore keep the inode it had at creation when it reaches its final place.
  EXPECT_EQ(created.headers.Get("X-File-Sync-Id"), FileSyncID(team_, st.st_ino));
}

TEST_F(DriveFilesTest, FileInfoCountsAndTypes) {
  // The folder holds one subfolder and four other entries. The link counts as a file and, by its
  // own name, as an image; "b.JPG" is an image in spite of the capitals, and "README" without an
  // extension falls under "others". Hence three images, one other and one folder.
  fs::create_directories(data_ / "f" / "sub");
  Write(data_ / "f" / "a.jpg", "1");
  Write(data_ / "f" / "b.JPG", "22");
  Write(data_ / "f" / "README", "333");
  fs::create_symlink("a.jpg", data_ / "f" / "link.jpg");
  // Without "expand" both counts are sent, but an empty "expand" asks for none. The list is split
  // at commas without trimming, so " numFiles" with its leading blank matches no known entry and
  // is ignored.
  struct Case {
    std::string what, query;
    json counts;  // the keys among numFiles, numDirs, numTypes
  } cases[] = {
      {"no expand", "", {{"numFiles", 4}, {"numDirs", 1}}},
      {"empty expand", "?expand=", json::object()},
      {"dirs only", "?expand=numDirs", {{"numDirs", 1}}},
      {"entries are not trimmed", "?expand=numDirs,%20numFiles", {{"numDirs", 1}}},
      {"types", "?expand=numTypes", {{"numTypes", {{"folder", 1}, {"image", 3}, {"others", 1}}}}},
  };
  for (const auto& c : cases) {
    json got = Get(Item("f") + c.query);
    // Only keys that are present are copied, so a count sent as 0 would differ from a count left
    // out.
    json counts = json::object();
    for (const char* k : {"numFiles", "numDirs", "numTypes"}) {
      if (got.contains(k)) counts[k] = got[k];
    }
    EXPECT_EQ(counts, c.counts) << c.what;
    EXPECT_EQ(got["isInPhotoBackupFolder"], false) << c.what;
    EXPECT_EQ(got["name"], "f");
    EXPECT_EQ(got["isDir"], true);
    EXPECT_EQ(got["owner"]["fullName"], "Rosa Root");
  }
  json file = Get(Item("f/b.JPG"));
  EXPECT_FALSE(file.contains("numFiles"));
  // The extension keeps the spelling of the name, while the type is found without regard to case.
  EXPECT_EQ(file["extension"], ".JPG");
  EXPECT_EQ(file["type"], "image");
  EXPECT_EQ(file["size"], 2);
  EXPECT_FALSE(file.contains("deleteTime"));
  EXPECT_FALSE(file.contains("deletedBy"));
  // The drive's own folder has no name of its own, so the name is empty.
  json root = Get(Item(""));
  EXPECT_EQ(root["name"], "");
  EXPECT_EQ(root["isDir"], true);
  EXPECT_EQ(Get(Item("f/nothing"), 404)["err"]["msg"], "Not Found");
}

// A link whose target lies outside the drive is a link with its own size;
// one inside the drive shows its target.
TEST_F(DriveFilesTest, LinksOutOfTheDriveAreNotFollowed) {
  Write(dir_ / "other-user.bin", std::string(5000, 'x'));
  fs::create_symlink(dir_ / "other-user.bin", data_ / "out.bin");
  Write(data_ / "in.bin", std::string(300, 'y'));
  fs::create_symlink("in.bin", data_ / "in-link.bin");
  // The size of a symbolic link is the length of its target text, here the absolute path. That is
  // far from the 5000 bytes of the file behind it, so the two cannot be mixed up.
  const auto own = static_cast<std::int64_t>((dir_ / "other-user.bin").string().size());
  json out = Get(Item("out.bin"));
  EXPECT_EQ(out["isSymlink"], true);
  EXPECT_EQ(out["size"], own);
  json in = Get(Item("in-link.bin"));
  EXPECT_EQ(in["isSymlink"], true);
  EXPECT_EQ(in["size"], 300);
  // A listing must follow the same rule as the item answer: 300 bytes through the link that stays
  // inside, the link's own size for the one that leaves.
  json page = Get(Item("", "/children?types=others"));
  std::map<std::string, std::int64_t> sizes;
  for (const auto& f : page["files"]) sizes[f["name"]] = f["size"];
  EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"in-link.bin", 300}, {"in.bin", 300}, {"out.bin", own}}));
}

TEST_F(DriveFilesTest, ListingPagesWithTokens) {
  fs::create_directories(data_ / "p");
  // The files are written out of order, so sorted pages cannot come from the order of creation.
  for (const char* n : {"e", "c", "a", "d", "b"}) Write(data_ / "p" / n, n);
  json first = Get(Item("p", "/children?limit=2"));
  EXPECT_EQ(Names(first), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(first.contains("nextToken"));
  const std::string token = first["nextToken"];
  // No limit is given here; the two names on this page show that the token brings the limit of the
  // first request with it.
  json second = Get(Item("p", "/children?nextToken=" + token));  // the token's limit
  EXPECT_EQ(Names(second), (std::vector<std::string>{"c", "d"}));
  ASSERT_TRUE(second.contains("nextToken"));
  // The cursor's item may vanish meanwhile: the next page still follows it.
  fs::remove(data_ / "p" / "d");
  json third = Get(Item("p", "/children?limit=2&nextToken=" + second["nextToken"].get<std::string>()));
  EXPECT_EQ(Names(third), (std::vector<std::string>{"e"}));
  // The missing token is how a client learns that this was the last page.
  EXPECT_FALSE(third.contains("nextToken"));

  // A cursor marks a place in one particular order, so a token made for the default order cannot
  // go on in an order by size.
  auto mismatch = Do("GET", Item("p", "/children?orderBy=size&nextToken=" + token));
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(Err(mismatch), "orderBy parameter mismatch with next token");
  fs::create_directories(data_ / "empty");
  // An empty folder answers with an empty object: neither "files" nor "nextToken" is present.
  EXPECT_EQ(Get(Item("empty", "/children")), json::object());
}

// The listing text is written item by item: it must stay what the v2
// encoder writes for the whole answer (keys in byte order, no blanks, <, >
// and & escaped in names), with and without a token, and for one item.
TEST_F(DriveFilesTest, ListingTextIsTheEncodersText) {
  fs::create_directories(data_ / "t" / "sub<dir>");
  for (const char* n : {"a<b>&c.txt", "plain", "émile.jpg"}) Write(data_ / "t" / n, n);
  // Each query must return a name holding "<" for the last check. With one item by size descending
  // it is "sub<dir>" or, if the folder counts as smaller, "a<b>&c.txt": that file has 10 bytes
  // like "émile.jpg" and wins the tie by name.
  for (const std::string query : {"", "?limit=2", "?limit=1&orderBy=size%20desc", "?types=folder"}) {
    auto r = Do("GET", Item("t", "/children" + query));
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8") << query;
    // Parsing the answer and encoding it again must give the same bytes, so any difference in key
    // order, blanks or escapes shows up.
    EXPECT_EQ(r.body, frame::EncodeJSON(json::parse(r.body))) << query;
    EXPECT_NE(r.body.find("\\u003c"), std::string::npos) << query << ": " << r.body;
  }
}

// The listing's times follow "X-Time-Format" as every other v2 answer's do:
// numbers in the asked unit, the same instants as the default texts.
TEST_F(DriveFilesTest, ListingTimesFollowTheRequestsTimeFormat) {
  fs::create_directories(data_ / "tf" / "sub");
  Write(data_ / "tf" / "a.txt", "a");
  // The answer without the header serves as the reference. The files are not touched afterwards,
  // so each format must tell the same instants.
  const json plain = Get(Item("tf", "/children"));
  ASSERT_EQ(plain["files"].size(), 2u);
  struct Case {
    std::string format;
    std::int64_t per_second;
  };
  for (const Case& tc : std::vector<Case>{{"unix", 1}, {"unixMilli", 1000}, {"unixMicro", 1000000},
                                          {"unixNano", 1000000000}}) {
    Headers h;
    h.Set("X-Time-Format", tc.format);
    auto r = Do("GET", Item("tf", "/children"), h);
    ASSERT_EQ(r.status, 200) << tc.format;
    EXPECT_EQ(r.body, frame::EncodeJSON(json::parse(r.body))) << tc.format;
    const json got = json::parse(r.body);
    ASSERT_EQ(got["files"].size(), plain["files"].size()) << tc.format;
    for (std::size_t i = 0; i < got["files"].size(); ++i) {
      for (const char* key : {"birthTime", "modifyTime"}) {
        const json& n = got["files"][i][key];
        ASSERT_TRUE(n.is_number_integer()) << tc.format << " " << key << ": " << n;
        // A number times 1,000,000,000 / per_second gives nanoseconds: a "unixMilli" value is
        // multiplied by 1,000,000, a "unix" value by 1,000,000,000.
        const std::string text = plain["files"][i][key].get<std::string>();
        // The default text cut to the unit is the number's instant.
        const auto whole = frame::FormatRFC3339Nano(std::chrono::sys_time<std::chrono::nanoseconds>(
            std::chrono::nanoseconds(n.get<std::int64_t>() * (1000000000 / tc.per_second))));
        // The first 19 characters end at the seconds, as in "2021-03-04T05:06:07". The fraction is
        // left out because the coarser units have lost part of it.
        EXPECT_EQ(whole.substr(0, 19), text.substr(0, 19)) << tc.format << " " << key;
      }
    }
  }
  // A format not known keeps the texts.
  Headers other;
  other.Set("X-Time-Format", "weekday");
  EXPECT_EQ(json::parse(Do("GET", Item("tf", "/children"), other).body), plain);
}

TEST_F(DriveFilesTest, ListingRefusals) {
  Write(data_ / "file.txt", "x");
  // A token that names only an order and holds no cursor is enough for the order check, which
  // compares it with the order of the request.
  fileactivity::ListChildrenNextToken other;
  other.set_order_by("name");
  // Decoding and parsing fail with separate messages. "!!!" and a token cut to three characters
  // are no valid base64. "____" is valid in the URL alphabet and gives three bytes of 0xFF, which
  // do not parse as a token message.
  struct Case {
    std::string what, target;
    int status;
    std::string msg;
  } cases[] = {
      {"not base64", Item("", "/children?nextToken=!!!"), 400, "invalid next token encoding"},
      {"unpadded", Item("", "/children?nextToken=" + fileactivity::EncodeToken(other).substr(0, 3)), 400,
       "invalid next token encoding"},
      {"not a cursor", Item("", "/children?nextToken=____"), 400, "invalid next token"},
      {"default order differs", Item("", "/children?orderBy=size&nextToken=" + fileactivity::EncodeToken(other)), 400,
       "orderBy parameter mismatch with next token"},
      {"a file", Item("file.txt", "/children"), 400, "path is not a directory"},
      {"missing folder", Item("nothing", "/children"), 404, "Not Found"},
      {"bad limit", Item("", "/children?limit=many"), 400, "invalid query parameters"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(Err(r), c.msg) << c.what;
  }
}

TEST_F(DriveFilesTest, ListingOrdersAndTypeFilters) {
  // The names and sizes are chosen for ties and for byte order. Capitals sort before small
  // letters, "file10.txt" before "file2.txt" because "1" is below "2", and these two share a size
  // of 10 bytes, so an order by size has to settle them by name.
  fs::create_directories(data_ / "o" / "Zdir");
  fs::create_directories(data_ / "o" / "adir");
  Write(data_ / "o" / "file10.txt", std::string(10, 'x'));
  Write(data_ / "o" / "file2.txt", std::string(10, 'x'));
  Write(data_ / "o" / "B.jpg", std::string(30, 'x'));
  Write(data_ / "o" / "a.mp3", std::string(20, 'x'));
  Write(data_ / "o" / "noext", std::string(1, 'x'));
  // Modification times: noext oldest, then B.jpg, the rest now.
  fs::last_write_time(data_ / "o" / "noext", fs::file_time_type::clock::now() - std::chrono::hours(48));
  // The two text files keep the time of their writing, which leaves them newest and after "B.jpg"
  // in the order by modifyTime.
  fs::last_write_time(data_ / "o" / "B.jpg", fs::file_time_type::clock::now() - std::chrono::hours(24));
  // An empty "types" selects nothing, while a missing one selects everything. Items outside the
  // trash have no delete time, so "deleteTime" leaves them all tied and in name order, as the
  // unknown "color" does.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"B.jpg", "Zdir", "a.mp3", "adir", "file10.txt", "file2.txt", "noext"}},
      {"?orderBy=isDir%20desc,name", {"Zdir", "adir", "B.jpg", "a.mp3", "file10.txt", "file2.txt", "noext"}},
      {"?orderBy=isDir", {"B.jpg", "a.mp3", "file10.txt", "file2.txt", "noext", "Zdir", "adir"}},
      {"?orderBy=name%20desc", {"noext", "file2.txt", "file10.txt", "adir", "a.mp3", "Zdir", "B.jpg"}},
      {"?types=folder", {"Zdir", "adir"}},
      {"?types=others", {"noext"}},
      {"?types=image,audio", {"B.jpg", "a.mp3"}},
      {"?types=", {}},
      {"?types=folder&orderBy=size%20desc", {"Zdir", "adir"}},
      {"?types=others,image,audio,plain_text&orderBy=size%20desc", {"B.jpg", "a.mp3", "file10.txt", "file2.txt", "noext"}},
      {"?types=others,image,audio,plain_text&orderBy=size", {"noext", "file10.txt", "file2.txt", "a.mp3", "B.jpg"}},
      {"?types=others,image,plain_text&orderBy=modifyTime", {"noext", "B.jpg", "file10.txt", "file2.txt"}},
      {"?types=image,audio,plain_text&orderBy=type,name", {"a.mp3", "B.jpg", "file10.txt", "file2.txt"}},
      {"?orderBy=deleteTime", {"B.jpg", "Zdir", "a.mp3", "adir", "file10.txt", "file2.txt", "noext"}},
      {"?orderBy=color", {"B.jpg", "Zdir", "a.mp3", "adir", "file10.txt", "file2.txt", "noext"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(Get(Item("o", "/children" + c.query))), c.names) << c.query;
  }
  // An unknown sort field does not fail the request; the log line is the only sign of it.
  EXPECT_TRUE(log_.Contains("got unexpected sorting field 'color'"));

  // Paging keeps the order: size descending over pages of two.
  std::vector<std::string> all;
  std::string token;
  // Five items in pages of two need three requests (2, 2 and 1). The bound of five rounds ends the
  // loop even if the server kept sending tokens.
  for (int i = 0; i < 5; ++i) {
    std::string q = "/children?types=others,image,audio,plain_text&orderBy=size%20desc&limit=2";
    if (!token.empty()) q += "&nextToken=" + token;
    json page = Get(Item("o", q));
    for (auto& n : Names(page)) all.push_back(n);
    token = page.value("nextToken", "");
    if (token.empty()) break;
  }
  EXPECT_EQ(all, (std::vector<std::string>{"B.jpg", "a.mp3", "file10.txt", "file2.txt", "noext"}));
}

// A trash item made by hand: the top folder carries the deleter's id.
TEST_F(DriveFilesTest, TrashItemsShowDeleteTimeAndDeleter) {
  fs::create_directories(trash_ / "old" / "inner");
  Write(trash_ / "old" / "child.txt", "c");
  Write(trash_ / "loose.txt", "l");
  Write(trash_ / "ghost.txt", "g");
  // The value is the user id as decimal text without a closing NUL, hence the length 1 for "0".
  // File systems without user attributes make the call fail, and the test is then skipped.
  if (::setxattr((trash_ / "old").c_str(), "user.sundrel.delete.by", "0", 1, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  ::setxattr((trash_ / "loose.txt").c_str(), "user.sundrel.delete.by", "0", 1, 0);
  ::setxattr((trash_ / "ghost.txt").c_str(), "user.sundrel.delete.by", "3999999", 7, 0);
  struct statx top {};
  // The change time is read only after the attribute is set, because setting it moves that time.
  // Nothing alters the folder afterwards, so this is the delete time the answers must show.
  ASSERT_EQ(::statx(AT_FDCWD, (trash_ / "old").c_str(), 0, STATX_CTIME, &top), 0);
  const auto top_ctime = frame::FormatRFC3339Nano(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::seconds(top.stx_ctime.tv_sec) + std::chrono::nanoseconds(top.stx_ctime.tv_nsec)));

  // The child carries no attribute of its own. Its deleter and delete time come from "old", the
  // item directly below the trash folder.
  json child = Get(Item("old/child.txt") + "?rootType=trash");
  EXPECT_EQ(child["deleteTime"], top_ctime);
  EXPECT_EQ(child["deletedBy"]["fullName"], "Rosa Root");

  json page = Get(Item("old", "/children?rootType=trash"));
  // "inner" and "child.txt" are both one level down, so the loop below checks the inherited values
  // for a folder and for a file.
  ASSERT_EQ(Names(page), (std::vector<std::string>{"child.txt", "inner"}));
  for (const auto& f : page["files"]) {
    EXPECT_EQ(f["deleteTime"], top_ctime) << f["name"];
    EXPECT_EQ(f["deletedBy"]["fullName"], "Rosa Root") << f["name"];
  }

  // A deleter id that no account has: an empty record in a listing, no key
  // in the item answer.
  json root = Get(Item("", "/children?rootType=trash&orderBy=deletedBy%20desc"));
  // The order is by deleter name downwards: "loose.txt" and "old" share Rosa Root and are settled
  // by name, and the nameless deleter of "ghost.txt" comes last.
  ASSERT_EQ(Names(root), (std::vector<std::string>{"loose.txt", "old", "ghost.txt"}));
  EXPECT_EQ(root["files"][2]["deletedBy"]["fullName"], "");
  json ghost = Get(Item("ghost.txt") + "?rootType=trash");
  EXPECT_FALSE(ghost.contains("deletedBy"));
  EXPECT_TRUE(ghost.contains("deleteTime"));
}

// Hostile input on the item routes: each is refused with a 4xx and its
// message, nothing in the drive moves, and no internal error is logged.
TEST_F(DriveFilesTest, BadInputIsRefusedWithoutMovingAnything) {
  fs::create_directories(data_ / "docs");
  Write(data_ / "docs" / "kept.txt", "kept");
  fs::create_directories(dir_ / "outside");
  Write(dir_ / "outside" / "secret.txt", "outside");
  fs::create_symlink(dir_ / "outside", data_ / "out");
  // Linux file systems commonly allow 255 bytes for one name, so 300 bytes fail in the system call
  // itself. The routes must turn that failure into a 400.
  const std::string long_name(300, 'n');
  struct Case {
    std::string what, method, target;
    int status;
    std::string msg;
  } cases[] = {
      {"delete of ..", "DELETE", Item("..").replace(Item("..").rfind(".."), 2, "%252E%252E"), 403,
       "cannot delete the drive root"},
      {"delete of ../..", "DELETE", "/api/v2/drives/" + team_ + "/files/%252E%252E%252F%252E%252E", 403,
       "cannot delete the drive root"},
      {"delete of /", "DELETE", Item("/"), 403, "cannot delete the drive root"},
      {"listing of a link out of the drive", "GET", Item("out", "/children"), 403, "Forbidden"},
      {"listing below a link out of the drive", "GET", Item("out/sub", "/children"), 403, "Forbidden"},
      {"name check in a link out of the drive", "POST", Item("out", "/check-filenames"), 403, "Forbidden"},
      {"folder name of 300 bytes", "POST", Item("docs/" + long_name, "?newFolder=true"), 400, "file name too long"},
      {"info of 300 bytes", "GET", Item("docs/" + long_name), 400, "file name too long"},
      {"delete of 300 bytes", "DELETE", Item("docs/" + long_name), 400, "file name too long"},
      {"content of 300 bytes", "GET", Item("docs/" + long_name, "/content"), 400, "file name too long"},
      {"children of 300 bytes", "GET", Item("docs/" + long_name, "/children"), 400, "file name too long"},
      {"thumbnail upload of 300 bytes", "POST", Item("docs/" + long_name, "/thumbnail"), 400, "file name too long"},
      // An upload's creation keeps the answer form of the upload protocol.
      {"upload below 300 bytes", "POST", Item("docs/" + long_name + "/x.txt"), 400, "Bad Request"},
      {"drive id mydrive", "GET", "/api/v2/drives/mydrive/files/docs", 404, "drive not found"},
      {"drive id holding NUL", "GET", "/api/v2/drives/a%00b/files/docs", 404, "drive not found"},
      {"unknown drive id", "GET", "/api/v2/drives/" + model::Uuid::NewRandom().String() + "/files/docs", 404,
       "drive not found"},
  };
  for (const auto& c : cases) {
    // The log is cleared for each case, so an internal error found below belongs to this request.
    log_.Clear();
    // The name check needs a list of names in its body. "secret.txt" does exist behind the link,
    // so a check that followed the link would report it.
    auto r = Do(c.method, c.target, {}, c.method == "POST" ? R"({"filenames": ["secret.txt"]})" : "");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const json body = json::parse(r.body, nullptr, false);
    // A body that is no JSON object counts as an empty message, which makes the comparison fail
    // with the body printed instead of throwing.
    EXPECT_EQ(body.is_object() ? body["err"].value("msg", "") : std::string(), c.msg) << c.what << ": " << r.body;
    EXPECT_FALSE(log_.Contains("API aborted (500)")) << c.what << ": " << ::testing::PrintToString(log_.Lines());
  }
  EXPECT_EQ(Read(data_ / "docs" / "kept.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(data_ / "out"));
  EXPECT_EQ(Read(dir_ / "outside" / "secret.txt"), "outside");
  EXPECT_TRUE(fs::is_empty(trash_));
  EXPECT_TRUE(fs::is_empty(data_.parent_path() / ".uploads"));
  // Only "kept.txt" is left in the folder, so none of the creations with a long name got as far as
  // the disk.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "docs"), fs::directory_iterator()), 1);
}

// A folder link the user made in the drive, leading into another drive,
// takes no upload below it: the creation is refused and nothing there is
// replaced.
TEST_F(DriveFilesTest, AnUploadBelowAFolderLinkOutOfTheDriveIsRefused) {
  // The link leads into the data folder of root's personal drive, a real drive in the same
  // storage, so only the check of the upload's own drive can refuse these paths.
  const fs::path other = zdpath::NewPersonalDrivePathByName(paths_, "root")->GetDataPath("/").String();
  Write(other / "private.txt", "root's");
  fs::create_directory_symlink(other, data_ / "theirs");
  fs::create_directories(data_ / "real");
  // A link that stays inside the drive is allowed; the end of the test uploads through it to show
  // that not every link is refused.
  fs::create_directory_symlink("real", data_ / "alias");
  // The paths cover an existing file, a folder that does not exist yet and a detour through the
  // allowed link. In the last one "alias/.." is the drive's top folder whether the text is cleaned
  // or the link is followed, since "real" lies there too, so the path ends up below "theirs".
  for (const char* path : {"theirs/private.txt", "theirs/sub/new.txt", "alias/../theirs/x.txt"}) {
    // Asking to overwrite settles a conflict over a name; it must not open a way past the check on
    // the folder.
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(path) + (overwrite ? " overwrite" : ""));
      Headers h;
      h.Set("Tus-Resumable", "1.0.0");
      h.Set("Upload-Length", "4");
      h.Set("Upload-Metadata", overwrite ? "conflict-handling " + B64("overwrite") : "");
      EXPECT_EQ(Do("POST", Item(path), h).status, 403);
    }
  }
  EXPECT_EQ(Read(other / "private.txt"), "root's");
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
  // The refusal comes before the upload is recorded, so no row is left that a later PATCH could
  // continue.
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);

  Headers h;
  h.Set("Tus-Resumable", "1.0.0");
  // 10 << 40 bytes are 10 TiB. The answer 507 is about space, which shows that the link inside the
  // drive has passed the check on the path.
  h.Set("Upload-Length", std::to_string(std::int64_t{10} << 40));
  auto huge = Do("POST", Item("alias/huge.bin"), h);
  EXPECT_EQ(huge.status, 507) << huge.body;
  h.Set("Upload-Length", "4");
  // With 4 bytes the same folder link accepts the upload, so the 507 came from the length alone.
  EXPECT_EQ(Do("POST", Item("alias/small.bin"), h).status, 201);
}

// An upload that could never finish, into a link loop or below a file, is
// refused at its creation, with no server path in the answer.
TEST_F(DriveFilesTest, AnUploadIntoALinkLoopOrBelowAFileIsRefusedAtCreation) {
  // Each link names the other, so resolving either of them never reaches a folder. The first is
  // created while its target does not exist yet, which symbolic links permit.
  fs::create_directory_symlink("loop-b", data_ / "loop-a");
  fs::create_directory_symlink("loop-a", data_ / "loop-b");
  Write(data_ / "file.txt", "a file");
  // A loop cannot be shown to lie in the drive and gives 403, whereas a file standing where a
  // folder is needed gives 400. Both hold directly below it and one level deeper.
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"loop-a/x.bin", 403}, {"loop-b/deeper/x.bin", 403}, {"file.txt/x.bin", 400},
               {"file.txt/deeper/x.bin", 400}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Headers h;
    h.Set("Tus-Resumable", "1.0.0");
    h.Set("Upload-Length", "4");
    auto res = Do("POST", Item(tc.path), h);
    EXPECT_EQ(res.status, tc.status) << res.body;
    // File system errors often carry the full path, so the answer is searched for the data
    // folder's location.
    EXPECT_EQ(res.body.find(data_.string()), std::string::npos) << res.body;
  }
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM file_upload_infos").Get<std::int64_t>(0), 0);
}

// The request frame runs behind the guards, yet whatever stands in
// "X-UserId" it answers as they do: 401 without a user, 403 for an id that
// names no user, never an internal error.
TEST_F(DriveFilesTest, CallersThatAreNoUserAreRefused) {
  fs::create_directories(data_ / "docs");
  Write(data_ / "docs" / "kept.txt", "kept");
  // A malformed id must answer like an unknown one, with 403. Neither text is a UUID, and a failed
  // conversion of it must not come out as an internal error.
  struct Case {
    std::string what, method, target, user_id;
    int status;
  } cases[] = {
      {"folder, no user", "POST", Item("docs/new", "?newFolder=true"), "", 401},
      {"folder, malformed user id", "POST", Item("docs/new", "?newFolder=true"), "x' OR '1'='1", 403},
      {"folder, unknown user id", "POST", Item("docs/new", "?newFolder=true"), model::Uuid::NewRandom().String(), 403},
      {"upload, unknown user id", "POST", Item("docs/up.txt"), model::Uuid::NewRandom().String(), 403},
      {"delete, no user", "DELETE", Item("docs/kept.txt"), "", 401},
      {"delete, malformed user id", "DELETE", Item("docs/kept.txt"), "not-a-uuid", 403},
      {"delete, unknown user id", "DELETE", Item("docs/kept.txt"), model::Uuid::NewRandom().String(), 403},
      {"download, no user", "GET", Item("docs/kept.txt", "/content"), "", 401},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Headers h;
    // An empty id means that the header is left out altogether, which is the case of no user and
    // gives 401.
    if (!c.user_id.empty()) h.Set("X-UserId", c.user_id);
    // The request goes through the plain HTTP helper, so "X-UserId" holds exactly the value of
    // this case or is missing.
    auto r = vask::http::server::testing::Do(server_->Port(), c.method, c.target, h, {});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_FALSE(log_.Contains("API aborted (500)")) << c.what << ": " << ::testing::PrintToString(log_.Lines());
  }
  // The refused requests must also have had no effect: the file is not in the trash, no folder was
  // made and no staging file is left.
  EXPECT_EQ(Read(data_ / "docs" / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(data_ / "docs" / "new"));
  EXPECT_TRUE(fs::is_empty(trash_));
  EXPECT_TRUE(fs::is_empty(data_.parent_path() / ".uploads"));
}

}  // namespace
}  // namespace sundrel::api::drivefiles
