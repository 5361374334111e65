/*
 * Runs the trash cleanup on real folders with a made-up clock. Change times cannot be set to a
 * chosen value, so the fixture reads the one the system gave an entry and moves "now" ahead of it
 * instead of ageing the file. Beside the drive lies an "outside" folder whose file must survive,
 * and a log capture shows what was skipped or failed.
 */
#include "internal/trashcan/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/zdpath/service_path.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::trashcan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

class TrashExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel from sharing, and
    // deleting, one folder.
    base_ = fs::temp_directory_path() / ("trashcan-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "srv");
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths((base_ / "srv").string()),
        [] { return std::string("pool"); }));
    drive_ = MakeDrive("shared", "team");
    trash_ = drive_.DrivePath(paths_)->GetTrashPath("/").String();
    fs::create_directories(trash_);
    // Lies next to srv, not below it, so links to it lead out of the drive and the service folder.
    fs::create_directories(base_ / "outside" / "dir");
    std::ofstream(base_ / "outside" / "dir" / "keep") << "keep";
  }
  void TearDown() override { fs::remove_all(base_); }
  static drives::Drive MakeDrive(std::string type, std::string name) {
    drives::Drive d;
    d.id = name;
    d.type = std::move(type);
    d.name = std::move(name);
    // The same id the pool function in SetUp returns, so the drive's folder is looked for under
    // srv.
    d.volume_uuid = "pool";
    return d;
  }
  static Clock::time_point ChangeTimeOf(const fs::path& p) {
    struct stat st {};
    // lstat reads a link's own change time, as the manager does; stat would give that of its
    // target.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  }
  // Runs the job with "now" at the entry's change time plus `age`.
  void RunAt(const fs::path& entry, Clock::duration age, std::vector<drives::Drive> list = {}) {
    if (list.empty()) list = {drive_};
    // An age of 720 hours therefore lands exactly on the expiry limit of this entry, whatever the
    // real time is. Entries made a moment later are slightly younger.
    Clock::time_point now = ChangeTimeOf(entry) + age;
    // Both lambdas hold copies, so repeated calls see the same drives and the same moment.
    Manager m(paths_, log_.Logger(), [list] { return list; }, [now] { return now; });
    m.CleanupDriveTrashcan();
  }

  fs::path base_;
  fs::path trash_;
  drives::Drive drive_;
  vask::logger::testing::LogCapture log_;
  zdpath::ServicePaths paths_;
};

// Pins the limit from both sides: at 720 hours less a microsecond the entry is kept, at 720 hours
// it goes. A microsecond is used as the step because it must not vanish when times are cast to the
// clock's own precision.
TEST_F(TrashExpiryTest, EntriesGoAtThirtyDaysWithTheirContent) {
  struct Case {
    std::string name;
    Clock::duration age;
    bool removed;
  } cases[] = {
      {"29 days", 29 * 24h, false},
      {"a moment short of 30 days", 30 * 24h - 1us, false},
      {"exactly 30 days", 30 * 24h, true},
      {"31 days", 31 * 24h, true},
  };
  for (const auto& c : cases) {
    fs::path entry = fs::path(trash_) / "folder";
    // The nested file shows that an expired folder goes with its content, judged by the age of the
    // top folder alone.
    fs::create_directories(entry / "sub");
    std::ofstream(entry / "sub" / "file") << "data";
    std::ofstream(fs::path(trash_) / "file.txt") << "x";
    RunAt(entry, c.age);
    EXPECT_EQ(!fs::exists(entry), c.removed) << c.name;
    // A kept entry would otherwise carry its older change time into the next case.
    fs::remove_all(entry);
    fs::remove(fs::path(trash_) / "file.txt");
  }
  EXPECT_TRUE(fs::exists(trash_));  // the trash folder itself stays
}

TEST_F(TrashExpiryTest, LinksAreRemovedAsLinksAndTheirTargetsKept) {
  fs::path to_dir = fs::path(trash_) / "to-dir";
  fs::path to_file = fs::path(trash_) / "to-file";
  fs::create_directory_symlink(base_ / "outside" / "dir", to_dir);
  fs::create_symlink(base_ / "outside" / "dir" / "keep", to_file);
  // The extra second covers to-file, which was created after to-dir and would still be a little
  // short of 30 days at the exact limit.
  RunAt(to_dir, 30 * 24h + 1s);
  // Asks about the link itself, so a link left behind would be noticed even if its target were
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(to_dir)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(to_file)));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "dir" / "keep"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "dir"));
}

// A trash folder that is itself a link out of the drive is not walked.
TEST_F(TrashExpiryTest, ATrashFolderReplacedByALinkIsNotFollowed) {
  fs::remove_all(trash_);
  fs::create_directory_symlink(base_ / "outside" / "dir", trash_);
  // The age is taken from the file the link would expose. At 365 days it is far past expiry, so it
  // survives because the folder is not walked and not because it is young.
  RunAt(base_ / "outside" / "dir" / "keep", 365 * 24h);
  EXPECT_TRUE(fs::exists(base_ / "outside" / "dir" / "keep"));
}

// The drive that should be cleaned comes last, which proves that neither the skipped one nor the
// one without a trash folder ends the loop.
TEST_F(TrashExpiryTest, DrivesOfOtherTypesAndMissingTrashFolders) {
  drives::Drive usb = MakeDrive("usb", "stick");
  usb.volume_uuid = "vol-1";
  drives::Drive personal = MakeDrive("personal", "alice");  // no trash folder yet
  std::ofstream(fs::path(trash_) / "old") << "x";
  RunAt(fs::path(trash_) / "old", 40 * 24h, {usb, personal, drive_});
  EXPECT_TRUE(log_.Contains("skip drive 'stick' with type 'usb' which is not supported"));
  // Just the personal drive logs this; the usb drive is skipped before its trash folder is looked
  // for.
  EXPECT_EQ(log_.Count("not existed"), 1);
  EXPECT_FALSE(fs::exists(fs::path(trash_) / "old"));  // the drives after them are still handled
}

TEST_F(TrashExpiryTest, AFailingDriveListingIsLogged) {
  // The exception must end inside the job: if it came out of the call below, the test would fail
  // before reaching the log check.
  Manager m(paths_, log_.Logger(), []() -> std::vector<drives::Drive> { throw std::runtime_error("db down"); });
  m.CleanupDriveTrashcan();
  EXPECT_TRUE(log_.Contains("find drives from db err: db down"));
}

}  // namespace
}  // namespace sundrel::trashcan
