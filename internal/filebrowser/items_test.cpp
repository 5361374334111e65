/*
 * Runs DriveItems against a real folder tree with links that stay in the drive and links that lead
 * out. The fixture builds the tree and a shared drive record before each test; tests then change
 * the record or the tree to reach a case. Refusals are checked twice where possible: by the error,
 * and by looking at the outside folder for traces. Tests of the NFS repair build their own
 * DriveItems with a RecordingRepairer, since the fixture's has none.
 */
#include "internal/filebrowser/items.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "internal/filebrowser/test_drive.h"
#include "internal/model/trash.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {
namespace {

namespace fs = std::filesystem;
using testing::DriveTest;

// Tells a refused escape from other failures by its code, so a merely missing file does not pass
// for one.
bool LeavesDrive(const std::exception& e) {
  return vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot);
}

// Opens up the folder the walk starts from and records where it started.
class RecordingRepairer : public drives::NFSPermissionRepairer {
 public:
  const std::string& NFSUser() const override { return nfs_user; }
  // Goes through /proc because the handle may be opened with O_PATH, on which fchmod fails. Mode
  // 0755 lets the owner read the folder again, so a second read after the repair can succeed.
  void CheckNFSPermissionAndChmodAll(int start_fd, const std::string& path, std::chrono::nanoseconds) override {
    calls.push_back(path);
    ::chmod(("/proc/self/fd/" + std::to_string(start_fd)).c_str(), 0755);
  }
  // Tests that need the repair to apply to their own folders replace this with the account running
  // them.
  std::string nfs_user = "sundrel-nfs";
  std::vector<std::string> calls;
};

class DriveItemsTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    drive_.id = "d";
    drive_.type = std::string(drives::kDriveTypeShared);
    drive_.name = "d";
    drive_.volume_uuid = "p1";
    // The folder holds one subfolder, one text file and one image, which the counts per category
    // below rely on.
    fs::create_directories(data_ / "real" / "sub");
    Write(data_ / "real" / "a.txt", "aa");
    Write(data_ / "real" / "b.jpg", "b");
    Write(outside_ / "secret", "secret");
    fs::create_directories(outside_ / "dir");
    fs::create_directory_symlink("real", data_ / "in-link");
    fs::create_directory_symlink(outside_, data_ / "out-link");
    // Leaves by climbing with ".." where out-link uses the target path as given, so both ways out
    // are covered.
    fs::create_directory_symlink("../../../../outside", data_ / "climb-link");
  }
  zdpath::DriveFilePath Item(const std::string& path) const { return drive_.DrivePath(paths_)->GetDataPath(path); }
  // Lies below srv_/d, the folder the tests pass as `drive_folder`; the first creation there also
  // has to make the level ".uploads".
  std::string Staging(const std::string& name) const { return (srv_ / "d" / ".uploads" / name).string(); }

  drives::Drive drive_;
  DriveItems items_{paths_};
};

// A link that stays in the drive is followed on every route; one that leads
// out of it is never followed, whichever route meets it.
TEST_F(DriveItemsTest, LinksInsideAreFollowedAndLinksOutAreRefusedOnEveryRoute) {
  struct Case {
    std::string link;
    bool inside;
  } cases[] = {{"in-link", true}, {"out-link", false}, {"climb-link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Stat: the link itself is described by its target only while that lies inside.
    const drives::FileInfo fi = items_.Stat(drive_, {}, "/" + c.link);
    EXPECT_TRUE(fi.is_symlink);
    // A link out of the drive is no error here: Stat describes the link itself, which is not a
    // folder.
    EXPECT_EQ(fi.is_dir, c.inside);
    // Stat and info (the folder counts) of an item below the link.
    if (c.inside) {
      EXPECT_TRUE(items_.Stat(drive_, {}, "/" + c.link + "/a.txt").is_regular);
      const FolderCounts n = items_.CountFolder(drive_, {}, "/" + c.link, true);
      EXPECT_EQ(n.files, 2);
      EXPECT_EQ(n.dirs, 1);
      EXPECT_EQ(n.types, (std::map<std::string, std::int64_t>{{"folder", 1}, {"image", 1}, {"plain_text", 1}}));
    } else {
      try {
        // The file does exist behind out-link, so a Stat that followed the link would succeed and
        // reach the failure below.
        items_.Stat(drive_, {}, "/" + c.link + "/secret");
        ADD_FAILURE() << "stat below a link out of the drive";
      } catch (const std::exception& e) {
        EXPECT_TRUE(LeavesDrive(e)) << e.what();
      }
      try {
        items_.CountFolder(drive_, {}, "/" + c.link, false);
        ADD_FAILURE() << "counted a folder out of the drive";
      } catch (const std::exception& e) {
        EXPECT_TRUE(LeavesDrive(e)) << e.what();
      }
    }
    // Upload target: the folder of the item must lie in the drive.
    EXPECT_EQ(items_.CheckUploadTarget(Item("/" + c.link + "/new.txt")),
              c.inside ? filestore::UploadFolderRefusal::kNone : filestore::UploadFolderRefusal::kLeavesDrive);
    // Create folder: staged, then moved through the link or refused.
    const std::string tmp = Staging(c.link);
    items_.MakeStagingFolder((srv_ / "d").string(), tmp, "");
    ASSERT_TRUE(fs::is_directory(tmp));
    if (c.inside) {
      items_.PlaceNewFolder(Item("/" + c.link + "/made"), tmp);
      EXPECT_TRUE(fs::is_directory(data_ / "real" / "made"));
      // Takes the placed folder away again, so that "real" is back to its three entries.
      fs::remove(data_ / "real" / "made");
    } else {
      try {
        items_.PlaceNewFolder(Item("/" + c.link + "/made"), tmp);
        ADD_FAILURE() << "placed a folder out of the drive";
      } catch (const std::exception& e) {
        EXPECT_TRUE(LeavesDrive(e)) << e.what();
      }
      // The error alone would not show whether the folder was made before the refusal.
      EXPECT_FALSE(fs::exists(outside_ / "made"));
      fs::remove(tmp);
    }
  }
  // A file stands where a folder is needed, which is refused; in the next line the levels are
  // merely missing, which is accepted.
  EXPECT_EQ(items_.CheckUploadTarget(Item("/real/a.txt/new.txt")), filestore::UploadFolderRefusal::kNotAFolder);
  EXPECT_EQ(items_.CheckUploadTarget(Item("/real/not/yet/new.txt")), filestore::UploadFolderRefusal::kNone);
}

TEST_F(DriveItemsTest, NewFolderNeverReplacesAnEntryAndNeedsItsParent) {
  struct Case {
    std::string path;
    // Any one of these codes is enough, as the same refusal can be reported in different ways.
    std::vector<std::string> codes;
  } cases[] = {
      {"/real/sub", {"EEXIST", "ENOTEMPTY"}},
      {"/real/a.txt", {"EEXIST", "ENOTDIR"}},
      {"/no/parent", {"ENOENT", "ENOTDIR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string tmp = Staging("x");
    items_.MakeStagingFolder((srv_ / "d").string(), tmp, "");
    try {
      items_.PlaceNewFolder(Item(c.path), tmp);
      ADD_FAILURE() << "placed over an entry or without a parent";
    } catch (const vask::errors::Error& e) {
      bool any = false;
      for (const auto& code : c.codes) any = any || e.Has(code);
      EXPECT_TRUE(any) << e.what();
    }
    // The next round stages under the same name, and MakeStagingFolder would throw EEXIST if the
    // folder were still there.
    fs::remove_all(tmp);
  }
  // The refused move onto a.txt must leave its content as it was.
  EXPECT_EQ(testing::Read(data_ / "real" / "a.txt"), "aa");
}

TEST_F(DriveItemsTest, StagingFolderIsMadeBeneathTheDriveFolderAndTakesItsTime) {
  const std::string drive_folder = (srv_ / "d").string();
  const std::string tmp = Staging("t");
  // The umask belongs to the whole process, so it is fixed for the one call and then put back.
  // With 022, mode 0770 becomes 0750.
  const mode_t mask = ::umask(022);
  items_.MakeStagingFolder(drive_folder, tmp, "");
  ::umask(mask);
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all, fs::perms(0750)) << "mode 0770 less the umask";
  // Only the last level must be new.
  EXPECT_THROW(items_.MakeStagingFolder(drive_folder, tmp, ""), vask::errors::Error);
  // The path does not begin with the drive folder, so StagingRel refuses it before any level is
  // made.
  EXPECT_THROW(items_.MakeStagingFolder(drive_folder, (outside_ / "t").string(), ""), vask::errors::Error);
  EXPECT_FALSE(fs::exists(outside_ / "t"));

  // The nanosecond part is not zero, so the test also notices a time cut to seconds or
  // microseconds.
  const auto mtime = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1'600'000'000)) +
                     std::chrono::nanoseconds(123'456'789);
  items_.SetStagingFolderTime(drive_folder, tmp, mtime);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  // A staging folder swapped for a link out of the drive keeps its time.
  fs::remove(tmp);
  fs::create_directory_symlink(outside_ / "dir", tmp);
  // Read after the link is in place and before the call, so a change made through the link would
  // show.
  const auto before = fs::last_write_time(outside_ / "dir");
  EXPECT_THROW(items_.SetStagingFolderTime(drive_folder, tmp, mtime), vask::errors::Error);
  EXPECT_EQ(fs::last_write_time(outside_ / "dir"), before);
}

TEST_F(DriveItemsTest, StagingFolderIsRemovedThroughItsParentsHandle) {
  const std::string drive_folder = (srv_ / "d").string();
  const std::string tmp = (data_ / "real" / "Unconfirmed 1.upload").string();
  items_.MakeStagingFolder(drive_folder, tmp, "");
  // With a file inside, removing the folder alone would fail; the whole tree has to go.
  Write(fs::path(tmp) / "f", "f");
  items_.RemoveStagingFolder(drive_folder, tmp);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_NO_THROW(items_.RemoveStagingFolder(drive_folder, tmp)) << "nothing there";
  // The folder above is swapped for a link out of the drive: what lies
  // outside under the same name stays.
  fs::create_directories(outside_ / "Unconfirmed 1.upload");
  // From here on `tmp` spells a path that leads outside through "real". RemoveStagingFolder
  // reports nothing, so the folder surviving outside is the evidence.
  fs::rename(data_ / "real", data_ / "moved");
  fs::create_directory_symlink(outside_, data_ / "real");
  items_.RemoveStagingFolder(drive_folder, tmp);
  EXPECT_TRUE(fs::exists(outside_ / "Unconfirmed 1.upload"));
}

// The repairer is the one the service was built with; it runs only for a
// shared drive open to NFS clients, on the NFS user's folders.
TEST_F(DriveItemsTest, FolderReadRepairsWithTheServicesRepairer) {
  fs::create_directories(data_ / "locked");
  Write(data_ / "locked" / "f", "f");
  ::chmod((data_ / "locked").c_str(), 0);
  auto repairer = std::make_shared<RecordingRepairer>();
  // The folder was made by the test's own account, so that account has to be the NFS user for the
  // repair to apply.
  repairer->nfs_user = model::LookupUsernameByUID(std::to_string(::getuid()));
  const DriveItems items(paths_, repairer);
  {
    testing::PermissionChecksOn checks;
    // The isolated case comes first: once the repair has set 0755, the folder could be read
    // without any repairer and the refusal would not show.
    drive_.nfs_isolated = true;
    EXPECT_THROW(items.ReadFolder(drive_, {}, "/locked"), vask::errors::Error);
    EXPECT_TRUE(repairer->calls.empty());
    drive_.nfs_isolated = false;
    const auto entries = items.ReadFolder(drive_, {}, "/locked");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "f");
    // Exactly one call: the first read fails, the repairer opens the folder, and the second read
    // gives the entry.
    EXPECT_EQ(repairer->calls, std::vector<std::string>{Item("/locked").String()});
  }
}

TEST_F(DriveItemsTest, RepairBelowAnItemOnlyOnSharedDrivesOpenToNFS) {
  auto repairer = std::make_shared<RecordingRepairer>();
  const DriveItems items(paths_, repairer);
  struct Case {
    std::string type;
    bool isolated;
    bool repaired;
  } cases[] = {{std::string(drives::kDriveTypeShared), false, true},
               {std::string(drives::kDriveTypeShared), true, false},
               {std::string(drives::kDriveTypePersonal), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.isolated ? " isolated" : ""));
    // The repairer is shared by the rounds, so calls of an earlier one must not count for the
    // next.
    repairer->calls.clear();
    drive_.type = c.type;
    drive_.nfs_isolated = c.isolated;
    items.RepairNFSPermissionBelow(drive_, Item("/real/sub"));
    EXPECT_EQ(repairer->calls, c.repaired ? std::vector<std::string>{Item("/real/sub").String()}
                                          : std::vector<std::string>{});
  }
  // No walk starts below a link out of the drive.
  drive_.type = std::string(drives::kDriveTypeShared);
  // Set to the combination that does repair, so an idle repairer can be put down to the link
  // alone.
  drive_.nfs_isolated = false;
  repairer->calls.clear();
  try {
    // The link is in the middle of the path, where O_NOFOLLOW has no effect; the refusal comes
    // from resolving beneath the drive root.
    items.RepairNFSPermissionBelow(drive_, Item("/out-link/dir"));
    ADD_FAILURE() << "walked below a link out of the drive";
  } catch (const std::exception& e) {
    EXPECT_TRUE(LeavesDrive(e)) << e.what();
  }
  EXPECT_TRUE(repairer->calls.empty());
}

}  // namespace
}  // namespace sundrel::filebrowser
