#include "internal/remotebackup/drive_validation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/errors.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::remotebackup {
namespace {

// Source tests find the two drives by name, destination tests by the ids kept in isolated_ and
// open_.
class NFSIsolation : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself, and the
    // runner needs the database settings.
    if (IsSkipped() || HasFatalFailure()) return;
    runner_ = std::make_unique<vask::database::migrator::Runner>(std::string("file://") + SUNDREL_MIGRATIONS_DIR,
                                                                 settings().Url());
    // The migrations have to run first, because the inserts below need the shared_drives table.
    runner_->Up();
    isolated_ = Drive("Media", true);
    open_ = Drive("Open", false);
  }
  void TearDown() override {
    // runner_ is null when SetUp returned early. It is closed before the base class tears down the
    // database it was opened on.
    if (runner_) runner_->Close();
    DatabaseTest::TearDown();
  }
  // Gives each drive a fresh id and returns it as text, ready to be the first part of a
  // destination path.
  std::string Drive(const std::string& name, bool isolated) {
    const std::string id = model::Uuid::NewRandom().String();
    db().Exec("INSERT INTO shared_drives (id, name, nfs_isolated) VALUES ($1, $2, $3)", {id, name, isolated});
    return id;
  }
  std::unique_ptr<vask::database::migrator::Runner> runner_;
  std::string isolated_, open_;
};

TEST_F(NFSIsolation, SourceFolders) {
  struct Case {
    std::vector<std::string> dirs;
    bool want;
  };
  // The third row shows that an open drive does not end the search. The "/personal/" row holds an
  // isolated drive's id, which is ignored because the folder is not below "shared/".
  const std::vector<Case> cases = {
      {{"/shared/Media/photos"}, true},
      {{"shared/Media"}, true},
      {{"/shared/Open/x", "/shared/Media"}, true},
      {{"/shared/Open/x"}, false},
      {{"/personal/" + isolated_}, false},
      {{"/shared/"}, false},
      {{"/shared/Unknown"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSourceDirsNFSIsolated(db(), c.dirs), c.want) << ::testing::PrintToString(c.dirs);
}

TEST_F(NFSIsolation, DestinationFolders) {
  EXPECT_TRUE(IsDestinationDirNFSIsolated(db(), isolated_ + "/backups", "local"));
  EXPECT_TRUE(IsDestinationDirNFSIsolated(db(), "/" + isolated_, "rsync"));
  // The same isolated id now answers false, as the remote type is tested before the query.
  EXPECT_FALSE(IsDestinationDirNFSIsolated(db(), isolated_ + "/backups", "smb"));
  EXPECT_FALSE(IsDestinationDirNFSIsolated(db(), open_ + "/backups", "local"));
  EXPECT_FALSE(IsDestinationDirNFSIsolated(db(), model::Uuid::NewRandom().String() + "/x", "local"));  // personal
  // The id is compared as text, so a string that is no UUID simply matches nothing instead of
  // making the query fail.
  EXPECT_FALSE(IsDestinationDirNFSIsolated(db(), "not-a-uuid/x", "local"));
  EXPECT_FALSE(IsDestinationDirNFSIsolated(db(), "", "local"));
}

TEST_F(NFSIsolation, ReadFailureIsThrown) {
  // Without the column both queries fail. The paths below are ones that reach the database; a
  // "/personal" folder would answer false without a read.
  db().Exec("ALTER TABLE shared_drives RENAME COLUMN nfs_isolated TO nfs_isolated_gone");
  EXPECT_THROW(IsSourceDirsNFSIsolated(db(), {"/shared/Media"}), std::exception);
  EXPECT_THROW(IsDestinationDirNFSIsolated(db(), isolated_, "local"), std::exception);
  db().Exec("ALTER TABLE shared_drives RENAME COLUMN nfs_isolated_gone TO nfs_isolated");
}

// Answers with a flag the test sets and keeps every path it was asked about, so a test can tell
// whether the lock was consulted.
class RecordingLocks : public DriveLockTest {
 public:
  bool locked = false;
  std::vector<std::string> asked;
  bool IsResourceDriveLocked(const std::string& path) override {
    asked.push_back(path);
    return locked;
  }
};

using DriveForBackup = testing::BackupDrives;

// The steps run in order on one drive folder and one lock flag; a step that changes either has to
// be undone before the next can show its own error.
TEST_F(DriveForBackup, Table) {
  drives::Drives registry(handle());
  RecordingLocks locks;
  const auto ok = ValidateDriveForBackup(registry, service_paths_, team_.basic.id.String(), &locks, Paths());
  EXPECT_EQ(ok.data_path, (dir_ / team_.basic.id.String()).string());
  EXPECT_EQ(locks.asked.size(), 1u);

  // Builds the bracketed code that follows the message in the expected strings, so that each
  // comparison covers both.
  const auto code = [](std::string_view c) { return " [" + std::string(c) + "]"; };
  EXPECT_EQ(Fails([&] { ValidateDriveForBackup(registry, service_paths_, model::Uuid::NewRandom().String(), &locks, Paths()); }),
            "destination folder not found" + code(kDstNotFound));
  EXPECT_EQ(Fails([&] { ValidateDriveForBackup(registry, service_paths_, off_.basic.id.String(), &locks, Paths()); }),
            "destination drive is deactivated" + code(kDstDriveDeactivated));
  locks.asked.clear();
  EXPECT_EQ(Fails([&] { ValidateDriveForBackup(registry, service_paths_, usb_.basic.id.String(), &locks, Paths()); }),
            "destination USB drive is ejected" + code(kDstUSBEjected));
  // The drive's record stays while its folder goes, which must give the same error as an unknown
  // drive.
  std::filesystem::remove(dir_ / team_.basic.id.String());
  EXPECT_EQ(Fails([&] { ValidateDriveForBackup(registry, service_paths_, team_.basic.id.String(), &locks, Paths()); }),
            "destination folder not found" + code(kDstNotFound));
  // The folder has to be back before the lock case: it is checked first, and the answer would
  // again be "not found".
  std::filesystem::create_directories(dir_ / team_.basic.id.String());
  locks.locked = true;
  EXPECT_EQ(Fails([&] { ValidateDriveForBackup(registry, service_paths_, team_.basic.id.String(), &locks, Paths()); }),
            "destination drive is locked" + code(kDstDriveLocked));
  locks.locked = false;
  // A null lock test skips the question, so the drive passes.
  EXPECT_NO_THROW(ValidateDriveForBackup(registry, service_paths_, team_.basic.id.String(), nullptr, Paths()));

  // Personal drives: only their owner's.
  const std::string mine = mine_.basic.id.String() + "/backups";
  EXPECT_EQ(Fails([&] { ValidateDestinationDriveStatus(registry, service_paths_, mine, owner_.basic.id.String(), &locks, Paths()); }),
            "");
  EXPECT_EQ(Fails([&] {
              ValidateDestinationDriveStatus(registry, service_paths_, mine, model::Uuid::NewRandom().String(), &locks, Paths());
            }),
            "access denied: user does not own this personal drive" + code(kAccessDenied));
  // An empty destination returns before the user is looked at, so "x" need not be a real id.
  EXPECT_EQ(Fails([&] { ValidateDestinationDriveStatus(registry, service_paths_, "", "x", &locks, Paths()); }), "");
}

}  // namespace
}  // namespace sundrel::remotebackup
