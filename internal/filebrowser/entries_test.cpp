// The single looks at entries and the opened files of the routes, on real
// folders with links inside and out of the drive.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/filebrowser/entries.h"
#include "internal/filebrowser/served_file.h"
#include "internal/filebrowser/test_drive.h"
#include "internal/zdpath/drive_path.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {
namespace {

namespace fs = std::filesystem;
using Failed = OpenedFile::Failed;

class EntriesTest : public testing::DriveTest {};

// readdir promises no order, so listings are sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(EntriesTest, OpenFileNoFollowServesOnlyARegularFileItself) {
  Write(data_ / "a.txt", "hello");
  fs::create_directory(data_ / "dir");
  Write(outside_ / "secret", "x");
  fs::create_symlink(outside_ / "secret", data_ / "link");

  const OpenedFile file = OpenFileNoFollow(D("a.txt"), O_NONBLOCK);
  ASSERT_TRUE(file.Regular());
  EXPECT_EQ(file.st.st_size, 5);
  // The extra flag must reach the open call itself, so it is read back from the descriptor.
  EXPECT_NE(::fcntl(file.fd.Get(), F_GETFL) & O_NONBLOCK, 0);

  struct Case {
    const char* name;
    Failed failed;
    int error;
  };
  // The link's target exists, so ELOOP can only come from refusing the link, while a missing name
  // gives ENOENT. Both fail at the open and leave no descriptor.
  for (const Case& tc : {Case{"link", Failed::kOpen, ELOOP}, Case{"missing", Failed::kOpen, ENOENT}}) {
    SCOPED_TRACE(tc.name);
    const OpenedFile f = OpenFileNoFollow(D(tc.name));
    EXPECT_FALSE(f.Regular());
    EXPECT_FALSE(f.fd.Valid());
    EXPECT_EQ(f.failed, tc.failed);
    EXPECT_EQ(f.error, tc.error);
  }
  // A folder opens and gives its status without failure, so `failed` alone does not tell that it
  // can be served; Regular() does.
  const OpenedFile dir = OpenFileNoFollow(D("dir"));
  EXPECT_EQ(dir.failed, Failed::kNone);
  EXPECT_FALSE(dir.Regular());
}

TEST_F(EntriesTest, StatOpenedReadsTheStatusOfTheDescriptorItHolds) {
  Write(data_ / "a.txt", "abc");
  OpenedFile f = StatOpened(vask::files::UniqueFd(::open(D("a.txt").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(f.Regular());
  EXPECT_EQ(f.st.st_size, 3);
  // The file goes; what was opened is still what is served.
  fs::remove(data_ / "a.txt");
  // One byte larger than the file, so a result of 3 shows that the read stopped at the file's end.
  // The removed file's data stays readable while the descriptor is open.
  char buf[4] = {};
  EXPECT_EQ(::pread(f.fd.Get(), buf, sizeof buf, 0), 3);

  // An empty holder has no valid descriptor, so the status read fails with EBADF and is reported
  // as kStat, not kOpen.
  const OpenedFile none = StatOpened(vask::files::UniqueFd());
  EXPECT_EQ(none.failed, Failed::kStat);
  EXPECT_EQ(none.error, EBADF);
}

TEST_F(EntriesTest, LookUpEntrySeesLinksWithoutFollowingThem) {
  Write(data_ / "a.txt", "");
  // The target is never created, so a look-up that followed the link would give ENOENT and make a
  // taken name look free.
  fs::create_symlink(base_ / "nowhere", data_ / "dangling");
  EXPECT_EQ(LookUpEntry(D("a.txt")), 0);
  EXPECT_EQ(LookUpEntry(D("dangling")), 0);
  EXPECT_EQ(LookUpEntry(D("missing")), ENOENT);
  // A regular file stands where a folder is needed, so the error is ENOTDIR; a caller testing for
  // ENOENT does not take this path as free.
  EXPECT_EQ(LookUpEntry(D("a.txt/below")), ENOTDIR);
}

TEST_F(EntriesTest, ReadFolderNamesFollowsNoLinkToAFolder) {
  const fs::path drive = srv_ / "d";
  Write(data_ / "a", "");
  fs::create_directory(data_ / "sub");
  fs::create_directory(outside_ / "elsewhere");
  Write(outside_ / "elsewhere" / "secret", "");
  fs::create_directory_symlink(outside_ / "elsewhere", drive / "linked");
  fs::create_directory_symlink(outside_ / "elsewhere", base_ / "drive-link");

  // A link still counts as a name in its parent's listing; just opening it as a folder is refused.
  EXPECT_EQ(Sorted(*ReadFolderNames(drive.string())), (std::vector<std::string>{".data", "linked"}));
  EXPECT_EQ(Sorted(*ReadFolderNames(drive.string(), ".data")), (std::vector<std::string>{"a", "sub"}));
  // The link is refused in both positions: here as the child, and in the next check as the folder
  // itself.
  EXPECT_EQ(ReadFolderNames(drive.string(), "linked"), std::nullopt);
  EXPECT_EQ(ReadFolderNames((base_ / "drive-link").string()), std::nullopt);
  EXPECT_EQ(ReadFolderNames(drive.string(), "missing"), std::nullopt);
  // O_DIRECTORY makes the open fail on a regular file.
  EXPECT_EQ(ReadFolderNames(D("a")), std::nullopt);
  // An empty folder gives an empty list, which callers can tell from the nullopt of a failed open.
  EXPECT_EQ(ReadFolderNames(D("sub")), std::vector<std::string>{});
}

TEST_F(EntriesTest, SubfolderNamesCountsNoFileAndNoLink) {
  fs::create_directory(data_ / "one");
  fs::create_directory(data_ / "two");
  Write(data_ / "file", "");
  fs::create_directory_symlink(outside_, data_ / "link");
  // The link leads to a real folder but is left out, because its own status is read and that is a
  // link's, not a folder's.
  EXPECT_EQ(Sorted(*SubfolderNames(data_.string())), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(SubfolderNames((data_ / "link").string()), std::nullopt);
  EXPECT_EQ(SubfolderNames((data_ / "missing").string()), std::nullopt);
}

TEST_F(EntriesTest, StatInDriveReadsTheLinkItselfAndStaysInTheDrive) {
  Write(data_ / "a.txt", "abcd");
  fs::create_symlink("a.txt", data_ / "inside");
  fs::create_directory_symlink(outside_, data_ / "out");
  Write(outside_ / "secret", "");

  EXPECT_EQ(StatInDrive(zdpath::ParseDriveFilePath(paths_, D("a.txt"))).st_size, 4);
  // Following the link would report the regular file a.txt, so the link type proves that the item
  // itself was read.
  EXPECT_TRUE(S_ISLNK(StatInDrive(zdpath::ParseDriveFilePath(paths_, D("inside"))).st_mode));
  try {
    // O_NOFOLLOW covers just the last part of a path, and here the link is the middle part, `out`.
    // The refusal therefore has to come from opening beneath the drive's root.
    StatInDrive(zdpath::ParseDriveFilePath(paths_, D("out/secret")));
    FAIL() << "a path below a link out of the drive was read";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::errors::codes::kPathEscapesRoot)) << e.what();
  }
  try {
    StatInDrive(zdpath::ParseDriveFilePath(paths_, D("missing")));
    FAIL() << "a missing item was read";
  } catch (const vask::errors::Error& e) {
    // The open fails before any status is read, so this is the open's own error passed on.
    EXPECT_TRUE(e.Has("ENOENT")) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::filebrowser
