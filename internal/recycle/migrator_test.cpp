/*
 * Runs the migrator against real folders and database rows, with a clock the tests move by hand
 * and a recorder in place of both the client push and the analytics. Most tests follow one
 * pattern: add a drive, alter its folders, migrate, then compare folder modes, failure rows,
 * events and status texts. A link put in place of a folder is the usual way to force a failure,
 * and putting a folder back is the repair. Order matters in the tests that move the clock, since
 * their expectations depend on the time that has passed since the first failure.
 */
#include "internal/recycle/migrator.h"

#include <fcntl.h>

#include "internal/recycle/errors.h"
#include "internal/recycle/recycle_testing.h"
#include "vask/errors/error.h"

namespace sundrel::recycle {
namespace {

using namespace std::chrono_literals;
using testing::fs::path;

class RecycleMigratorTest : public testing::RecycleTest {
 protected:
  // One recorder_ serves as notifier and as analytics; its Names and Events show the pushes, its
  // Reports the analytics texts. Each call gives a migrator with fresh notification flags, while
  // the failure rows live in the database and outlast it.
  std::unique_ptr<Migrator> Make(std::string fs_type) {
    return std::make_unique<Migrator>(MigratorDeps{.logger = log_.Logger(),
                                                   .db = handle(),
                                                   .service_paths = &paths_,
                                                   .notifier = recorder_,
                                                   .analytics = recorder_,
                                                   .file_system_type = [fs_type] { return fs_type; },
                                                   .now = TestClock()});
  }
  // Whether the migration of the shared drive threw, and its text.
  static std::string Failure(Migrator& m, const model::Uuid& id, std::string_view type = "shared") {
    // An empty result stands for success, so a test that needs a failure checks that the text is
    // not empty.
    try {
      m.Migrate(id, type, kTriggerOnPoolReady);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// The drives' folders come from the service paths handed in: none is refused.
TEST_F(RecycleMigratorTest, NoServicePathsIsRefusedAtConstruction) {
  if (IsSkipped()) return;
  try {
    // Only the logger and the database are set; service_paths keeps its null default, which the
    // constructor refuses before any drive is touched.
    Migrator m(MigratorDeps{.logger = log_.Logger(), .db = handle()});
    ADD_FAILURE() << "built without service paths";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInternal);
    EXPECT_STREQ(e.what(), "samba recycle migrator needs the service paths");
  }
}

// Both layouts on real folders: what each drive ends with, and which fail.
TEST_F(RecycleMigratorTest, LayoutsOfBothStorageTypes) {
  if (IsSkipped()) return;
  struct Case {
    std::string label;
    std::string fs_type;
    std::function<void(const path&)> arrange;
    std::string failure;  // part of the error, empty: success
    // The case that removes the trash expects 01000000, a value above all permission bits (07777),
    // so it cannot be mistaken for a real mode.
    std::map<std::string, unsigned> modes;  // relative path -> mode afterwards
  } cases[] = {
      {"ZFS opens the trash", "ZFS", [](const path&) {}, "", {{".trashcan", 0770}}},
      {"ZFS without .data is locked and left alone", "ZFS",
       [](const path& d) { testing::fs::remove_all(d / ".data"); }, "", {{".trashcan", 0755}}},
      {"a missing trash is no failure", "ZFS", [](const path& d) { testing::fs::remove_all(d / ".trashcan"); }, "",
       {{".trashcan", 01000000}}},
      {"Btrfs unencrypted", "Btrfs", [](const path&) {}, "", {{".trashcan", 0770}}},
      {"Btrfs encrypted and unlocked", "Btrfs",
       [](const path& d) {
         testing::fs::create_directories(d / ".encrypted");
         testing::fs::create_directories(d / ".unencrypted");
         // Both folders start at modes other than 0770, so the expected 0770 can only come from
         // the migration.
         testing::fs::permissions(d / ".encrypted", testing::fs::perms(0700));
         testing::fs::permissions(d / ".unencrypted", testing::fs::perms(0500));
       },
       "",
       {{".trashcan", 0770}, {".encrypted", 0770}, {".unencrypted", 0770}}},
      {"Btrfs encrypted and locked gets its placeholder", "Btrfs",
       [](const path& d) {
         testing::fs::create_directories(d / ".encrypted");
         testing::fs::create_directories(d / ".unencrypted");
         testing::fs::permissions(d / ".encrypted", testing::fs::perms(0700));
         // Mode 0 on ".data" is what makes the drive locked. The migration must then stop early:
         // ".trashcan" stays 0755, ".encrypted" stays 0700, and only the placeholder appears.
         testing::fs::permissions(d / ".data", testing::fs::perms(0));
       },
       "",
       {{".trashcan", 0755}, {".encrypted", 0700}, {".unencrypted/.data", 0}}},
      {"Btrfs encrypted without .data fails", "Btrfs",
       [](const path& d) {
         testing::fs::create_directories(d / ".unencrypted");
         // On Btrfs a missing ".data" beside ".unencrypted" is an error, unlike on ZFS, where it
         // means locked and succeeds.
         testing::fs::remove_all(d / ".data");
       },
       "stat path: ", {{".trashcan", 0755}}},
      {"another storage type", "ext4", [](const path&) {}, "unknown file system type: ext4", {{".trashcan", 0755}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A drive of its own for each case ("drive0", "drive1" and so on) keeps modes and failure rows
    // from leaking into the next one; n has already moved on, hence the n - 1 below.
    const auto id = AddShared("drive" + std::to_string(n++), true);
    const path drive = SharedFolder("drive" + std::to_string(n - 1));
    c.arrange(drive);
    auto m = Make(c.fs_type);
    const std::string err = Failure(*m, id);
    if (c.failure.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.failure), std::string::npos) << err;
    }
    // A row must exist exactly when the case fails; the locked and missing-folder cases count as
    // success and leave none.
    EXPECT_EQ(HasFailureRow(id, "shared"), !c.failure.empty());
    for (const auto& [rel, mode] : c.modes) EXPECT_EQ(Mode(drive / rel), mode) << rel;
  }
}

// A link in place of any of the folders is a failure: recorded, and the
// link's target keeps its mode.
TEST_F(RecycleMigratorTest, ALinkInPlaceOfAFolderFailsAndItsTargetIsUntouched) {
  if (IsSkipped()) return;
  struct Case {
    std::string fs_type;
    std::string name;
  } cases[] = {{"ZFS", ".trashcan"}, {"ZFS", ".data"},        {"Btrfs", ".trashcan"},
               {"Btrfs", ".data"},   {"Btrfs", ".encrypted"}, {"Btrfs", ".unencrypted"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs_type + " " + c.name);
    const std::string name = "linked" + std::to_string(n++);
    const auto id = AddShared(name, false);
    const path drive = SharedFolder(name);
    // Without ".unencrypted" the Btrfs migration takes the drive as unencrypted and never looks at
    // ".data" or ".encrypted", so those cases would pass for no reason.
    if (c.fs_type == "Btrfs") {
      testing::fs::create_directories(drive / ".encrypted");
      testing::fs::create_directories(drive / ".unencrypted");
    }
    LinkOutside(drive / c.name);
    auto m = Make(c.fs_type);
    const std::string err = Failure(*m, id);
    // The leading space lets one check cover both operations: a linked ".data" fails as "stat
    // path: ...", a linked ".trashcan" as "chmod path: ...".
    EXPECT_NE(err.find(" path: " + drive.string() + "/" + c.name + ": "), std::string::npos) << err;
    EXPECT_TRUE(HasFailureRow(id, "shared"));
    EXPECT_EQ(Mode(dir_ / "outside"), 0755u);
  }
  // Six cases with one failed migration each; analytics does not depend on the recycle switch,
  // while the notification does.
  EXPECT_EQ(recorder_->Reports().size(), 6u) << "each failure reaches the analytics";
  EXPECT_TRUE(recorder_->Names().empty()) << "drives with the bin off notify nobody";
}

// Drives that cannot be resolved, USB and NFS-isolated drives succeed
// without work; a later success clears the failure row.
TEST_F(RecycleMigratorTest, UnresolvableDrivesSucceedWithoutWorkAndASuccessClearsTheRow) {
  if (IsSkipped()) return;
  auto m = Make("ZFS");
  const auto usb = AddShared("stick", true, "usb");
  const auto nfs = AddShared("exported", true, "shared", true);
  // The random id has no row at all, so it takes the same quiet way out as the USB and
  // NFS-isolated drives.
  for (const auto& id : {usb, nfs, model::Uuid::NewRandom()}) {
    EXPECT_EQ(Failure(*m, id), "");
    EXPECT_FALSE(HasFailureRow(id, "shared"));
  }
  EXPECT_EQ(Mode(SharedFolder("stick") / ".trashcan"), 0755u);
  EXPECT_EQ(Mode(SharedFolder("exported") / ".trashcan"), 0755u);
  EXPECT_EQ(Failure(*m, model::Uuid::NewRandom(), "personal"), "");
  // Here "usb" is the drive_type argument, not the type column of a row as for "stick" above; it
  // matches neither known type and is logged as unknown.
  EXPECT_EQ(Failure(*m, model::Uuid::NewRandom(), "usb"), "");
  EXPECT_TRUE(log_.Contains("samba recycle migrate: unknown driveType: usb"));

  const auto policy = AddPersonal("alice");
  LinkOutside(PersonalFolder("alice") / ".trashcan");
  EXPECT_NE(Failure(*m, policy, "personal"), "");
  EXPECT_TRUE(HasFailureRow(policy, "personal"));
  testing::fs::remove(PersonalFolder("alice") / ".trashcan");
  // A real folder replaces the link, so the next run of the same migrator succeeds, sets 0770 and
  // deletes the row.
  testing::fs::create_directory(PersonalFolder("alice") / ".trashcan");
  EXPECT_EQ(Failure(*m, policy, "personal"), "");
  EXPECT_FALSE(HasFailureRow(policy, "personal"));
  EXPECT_EQ(Mode(PersonalFolder("alice") / ".trashcan"), 0770u);
  EXPECT_TRUE(log_.Contains("recovered from previous failure for driveType: personal"));
}

// Three enabled drives failing on one day: one first-failure event to the
// administrators; one still failing a day later: one failed event; after a
// tick found every drive repaired, a new failure notifies again.
TEST_F(RecycleMigratorTest, NotificationsFollowTheFailuresOnTheClock) {
  if (IsSkipped()) return;
  const auto admin = AddAdmin("mona");
  auto m = Make("ZFS");
  std::vector<model::Uuid> ids;
  // The drives fail at hours 0, 1 and 2, and the clock then stands at hour 3. The first failure
  // sets the flag, so the other two add no event.
  for (const char* name : {"a", "b", "c"}) {
    ids.push_back(AddShared(name, true));
    LinkOutside(SharedFolder(name) / ".trashcan");
    EXPECT_NE(Failure(*m, ids.back()), "");
    Advance(1h);
  }
  ASSERT_EQ(recorder_->Names(), std::vector<std::string>{std::string(kEventMigrateFirstFailed)});
  const auto first = recorder_->Events().front();
  EXPECT_FALSE(first.to_all);
  EXPECT_EQ(first.to, std::vector<std::string>{admin.String()});
  EXPECT_EQ(first.Body(), "{}");
  EXPECT_EQ(m->SharedDriveStatus(ids[0]), kStatusMigrateFirstFailed);

  // Two drives repaired; the first failure of "a" is now exactly a day old.
  for (const char* name : {"b", "c"}) {
    testing::fs::remove(SharedFolder(name) / ".trashcan");
    testing::fs::create_directory(SharedFolder(name) / ".trashcan");
  }
  // 3 + 21 = 24 hours since "a" failed. The tick repairs "b" and "c" and fails on "a" again, and
  // its row must keep the time of hour 0 for the next step to work.
  Advance(21h);
  m->TickOnce();
  EXPECT_EQ(recorder_->Events().size(), 1u) << "a failure exactly a day old does not notify yet";
  EXPECT_EQ(m->SharedDriveStatus(ids[0]), kStatusMigrateFirstFailed);
  EXPECT_EQ(m->SharedDriveStatus(ids[1]), kStatusOptimal);
  EXPECT_EQ(FailureRows(), 1);

  // At 24 hours and one second the strict comparison holds. The second tick shows that the stuck
  // event is not repeated while the failure lasts.
  Advance(1s);
  m->TickOnce();
  m->TickOnce();
  EXPECT_EQ(recorder_->Names(), (std::vector<std::string>{std::string(kEventMigrateFirstFailed),
                                                          std::string(kEventMigrateFailed)}));
  EXPECT_EQ(m->SharedDriveStatus(ids[0]), kStatusMigrateFailed);

  testing::fs::remove(SharedFolder("a") / ".trashcan");
  testing::fs::create_directory(SharedFolder("a") / ".trashcan");
  // The last row goes in this tick, so the list is empty and both flags are reset; only then can
  // the new failure of "b" produce a third event.
  m->TickOnce();
  EXPECT_EQ(FailureRows(), 0);
  LinkOutside(SharedFolder("b") / ".trashcan");
  EXPECT_NE(Failure(*m, ids[1]), "");
  EXPECT_EQ(recorder_->Names().size(), 3u);
  EXPECT_EQ(recorder_->Names().back(), kEventMigrateFirstFailed);
}

// A drive with its bin off fails and is retried, but nobody hears of it and
// it shows no status; the rows of deleted drives and profiles go at a tick.
TEST_F(RecycleMigratorTest, DisabledDrivesAreQuietAndOrphanRowsGo) {
  if (IsSkipped()) return;
  AddAdmin("mona");
  auto m = Make("ZFS");
  const auto off = AddShared("off", false);
  LinkOutside(SharedFolder("off") / ".trashcan");
  EXPECT_NE(Failure(*m, off), "");
  // Well past the 24-hour limit, so the silence below comes from the switched-off bin and not from
  // the failure's age.
  Advance(48h);
  m->TickOnce();
  EXPECT_TRUE(recorder_->Names().empty());
  EXPECT_EQ(m->SharedDriveStatus(off), "");
  EXPECT_TRUE(log_.Contains("trigger: BackgroundRetry"));

  const auto gone = model::Uuid::NewRandom();
  const auto policy = AddPersonal("bob");
  db().Exec("INSERT INTO samba_recycle_migration_failures (drive_id, drive_type) VALUES ($1, 'shared'), ($2, 'personal')",
            {gone.String(), policy.String()});
  // The profile remains but no user applies it any more, which makes its row an orphan just like
  // that of the drive id that never existed.
  db().Exec("UPDATE users SET applied_policy_id = NULL WHERE username = 'bob'");
  m->TickOnce();
  EXPECT_FALSE(HasFailureRow(gone, "shared"));
  EXPECT_FALSE(HasFailureRow(policy, "personal"));
  // The drive still exists and still fails, so the cleanup must leave its row alone.
  EXPECT_TRUE(HasFailureRow(off, "shared"));
}

// The personal drives together: off shows nothing, then the oldest failure
// decides.
TEST_F(RecycleMigratorTest, PersonalAggregateStatus) {
  if (IsSkipped()) return;
  auto m = Make("ZFS");
  const auto alice = AddPersonal("alice");
  const auto bob = AddPersonal("bob");
  EXPECT_EQ(m->PersonalDriveAggregateStatus(), "");
  SetPersonalSwitch(true);
  EXPECT_EQ(m->PersonalDriveAggregateStatus(), kStatusOptimal);
  LinkOutside(PersonalFolder("alice") / ".trashcan");
  EXPECT_NE(Failure(*m, alice, "personal"), "");
  // The two failures lie 20 hours apart, so that they can later fall on different sides of the
  // limit.
  Advance(20h);
  LinkOutside(PersonalFolder("bob") / ".trashcan");
  EXPECT_NE(Failure(*m, bob, "personal"), "");
  EXPECT_EQ(m->PersonalDriveAggregateStatus(), kStatusMigrateFirstFailed);
  // The failure of "alice" is now 25 hours old and that of "bob" 5; by the newer one the status
  // would still be "migrateFirstFailed".
  Advance(5h);
  EXPECT_EQ(m->PersonalDriveAggregateStatus(), kStatusMigrateFailed);
  // Both failure rows are still there, so the empty status shows that the switch is checked before
  // the failures.
  db().Exec("DELETE FROM services WHERE id = $1", {model::ServicePersonalDriveRecycleBinID.String()});
  EXPECT_FALSE(m->PersonalDriveEnabled()) << "a missing row is off";
  EXPECT_EQ(m->PersonalDriveAggregateStatus(), "");
}

}  // namespace
}  // namespace sundrel::recycle
