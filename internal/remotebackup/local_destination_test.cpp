// Local destinations resolved over a real drive registry on PostgreSQL.

#include "internal/remotebackup/local_destination.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stop_token>
#include <filesystem>
#include <fstream>

#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/errors.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::remotebackup {
namespace {

// The check works by whole path elements and in one direction: "/a/bc" merely begins with the
// characters of "/a/b", and a destination above the source, "/a" for "/a/b", does not count as an
// overlap.
TEST(LocalPathsOverlap, Table) {
  struct Case {
    std::string src, dst;
    bool want;
  };
  // Doubled slashes, "." and ".." must not hide an overlap: "/a//b/./c" and "/a/x/../b/c" both
  // clean to "/a/b/c", beneath "/a/b".
  for (const auto& c : std::vector<Case>{{"/a/b", "/a/b/c", true},
                                         {"/a/b", "/a/b", true},
                                         {"/a/b/", "/a//b/./c", true},
                                         {"/a/b", "/a/x/../b/c", true},
                                         {"/a/b", "/a/bc", false},
                                         {"/a/b", "/a", false}}) {
    EXPECT_EQ(LocalPathsOverlap(c.src, c.dst), c.want) << c.src << " " << c.dst;
  }
}

class LocalDestinationTest : public testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested for here before handle() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    registry_ = std::make_unique<drives::Drives>(handle());
  }
  LocalDestinations Dests(bool everyone_owner) const {
    // The result keeps references to the registry and the service paths, so it must not outlive
    // the fixture. The flag is captured by value because the callback runs after this function has
    // returned.
    return LocalDestinations(*registry_, service_paths_, nullptr, [everyone_owner](const std::string&) { return everyone_owner; },
                             Paths());
  }
  // The owner's stored "daily" task into the destination.
  model::RemoteBackupTask LocalTask(const std::string& destination) {
    model::RemoteBackupTask task;
    task.name = "daily";
    task.user_id = owner_.basic.id;
    task.remote.type = "local";
    task.destination_dir = destination;
    // The tests find the row again through task.basic.id, so the task handed back has to be the
    // one that went through this call.
    model::CreateRemoteBackupTask(db(), task);
    return task;
  }
  std::unique_ptr<drives::Drives> registry_;
};

TEST_F(LocalDestinationTest, Resolve) {
  const auto dests = Dests(true);
  const std::string team = team_.basic.id.String(), mine = mine_.basic.id.String(), ann = owner_.basic.id.String();
  EXPECT_EQ(dests.Resolve(team + "/backups/x", ann).full_path, (dir_ / team / "backups/x").string());
  EXPECT_EQ(dests.Resolve(team, ann).full_path, (dir_ / team).string());
  EXPECT_EQ(dests.Resolve(mine + "/b", ann).full_path, (dir_ / mine / "b").string());
  const std::string invalid = "invalid local remote path [" + std::string(kInvalidLocalRemotePath) + "]";
  // The first three have no drive id in front. The other two hold a ".." step and are refused
  // rather than cleaned, since cleaning would turn the fourth into a path in a different drive.
  for (const std::string& p : std::vector<std::string>{"/x", "/", "", team + "/../" + mine, team + "/a/../../x"}) {
    EXPECT_EQ(Fails([&] { dests.Resolve(p, ann); }), invalid) << p;
  }
  const std::string denied = "insufficient access [" + std::string(kInsufficientAccess) + "]";
  // Another user's personal drive, even for the console owner.
  EXPECT_EQ(Fails([&] { dests.Resolve(mine + "/b", model::Uuid::NewRandom().String()); }), denied);
  // A shared drive the user has no role on.
  EXPECT_EQ(Fails([&] { Dests(false).Resolve(team, model::Uuid::NewRandom().String()); }), denied);
  // A drive that is not there, and a first part that is no drive id at all.
  for (const std::string& p : {model::Uuid::NewRandom().String() + "/b", std::string("not-a-drive/b")}) {
    // Only the code is looked for, so the wording in front of it may differ between the two cases.
    EXPECT_NE(Fails([&] { dests.Resolve(p, ann); }).find(kDstNotFound), std::string::npos) << p;
  }
}

TEST_F(LocalDestinationTest, Listings) {
  const auto dests = Dests(true);
  const std::string team = team_.basic.id.String(), mine = mine_.basic.id.String(), ann = owner_.basic.id.String();
  bool listed = false;
  // The drive is searched for rather than counted, so further drives in the list do not matter.
  for (const auto& e : dests.List("", ann)) listed = listed || (e.path == mine);
  EXPECT_TRUE(listed);

  namespace fs = std::filesystem;
  // The drive's folder gets two folders, a plain file and a link to another drive; the count of
  // two below shows that the file and the link are left out.
  fs::create_directories(dir_ / team / "b");
  fs::create_directories(dir_ / team / "a" / "deep");
  std::ofstream(dir_ / team / "f") << "x";
  fs::create_directory_symlink(dir_ / mine, dir_ / team / "l");
  // The trailing slash must not reach the entries: their paths are still "<drive id>/a" with a
  // single slash.
  auto entries = dests.List(team + "/", ann);
  // Sorting first keeps the checks by index from depending on the order in which the folder is
  // read.
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, team + "/a");
  EXPECT_EQ(entries[1].name, "b");
  ASSERT_EQ(dests.List(team + "/a", ann).size(), 1u);
  // Entry paths start with the drive id again, so one can be passed straight back to List to go a
  // level deeper.
  EXPECT_EQ(dests.List(team + "/a", ann)[0].path, team + "/a/deep");
  EXPECT_EQ(Fails([&] { dests.List(team + "/none", ann); }),
            "directory not found [" + std::string(kDirectoryNotFound) + "]");
  // A link is never followed, not even to another drive of the console.
  EXPECT_THROW(dests.List(team + "/l", ann), vask::errors::Error);
}

TEST_F(LocalDestinationTest, MovesStayInsideOneDrive) {
  namespace fs = std::filesystem;
  const auto dests = Dests(true);
  const std::string team = team_.basic.id.String(), mine = mine_.basic.id.String(), ann = owner_.basic.id.String();
  fs::create_directories(dir_ / team / "backups" / "Task_A" / "Projects");
  std::ofstream(dir_ / team / "backups" / "Task_A" / "Projects" / "p.txt") << "p";
  // The folder "renamed" does not exist yet, so this also covers making the missing parents of the
  // destination.
  dests.MoveDir(team + "/backups/Task_A", team + "/renamed/Task_B", ann);
  EXPECT_TRUE(fs::exists(dir_ / team / "renamed" / "Task_B" / "Projects" / "p.txt"));
  EXPECT_FALSE(fs::exists(dir_ / team / "backups" / "Task_A"));

  const auto code = [](std::string_view c) { return " [" + std::string(c) + "]"; };
  fs::create_directories(dir_ / team / "taken");
  // The folder "taken" is empty on purpose: a plain rename may replace an empty folder, so only a
  // move that refuses to replace gives this error.
  EXPECT_EQ(Fails([&] { dests.MoveDir(team + "/renamed/Task_B", team + "/taken", ann); }),
            "dir already exists" + code(kDirAlreadyExists));
  // A refused move has to leave the source where it was.
  EXPECT_TRUE(fs::exists(dir_ / team / "renamed" / "Task_B"));
  EXPECT_EQ(Fails([&] { dests.MoveDir(team + "/none", team + "/x", ann); }),
            "directory not found" + code(kDirectoryNotFound));
  // Ann may write into both drives, as the Resolve test shows, so the refusal comes from the
  // drives being different.
  EXPECT_EQ(Fails([&] { dests.MoveDir(team + "/renamed/Task_B", mine + "/Task_B", ann); }),
            "invalid local remote path" + code(kInvalidLocalRemotePath));
  // A link in the destination's parents is not followed out of the drive.
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / team / "out");
  EXPECT_THROW(dests.MoveDir(team + "/renamed/Task_B", team + "/out/Task_B", ann), vask::errors::Error);
  // The exception alone would not show that nothing was made through the link before the move
  // failed; the empty folder does.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_TRUE(fs::exists(dir_ / team / "renamed" / "Task_B" / "Projects" / "p.txt"));
}

TEST_F(LocalDestinationTest, PreparesARunOnceRepairingGroups) {
  namespace fs = std::filesystem;
  const auto dests = Dests(true);
  const std::string team = team_.basic.id.String();
  const model::RemoteBackupTask task = LocalTask(team + "/backups");
  fs::create_directories(dir_ / team / "backups" / "old");
  ::chown((dir_ / team / "backups" / "old").c_str(), 0, 4242);
  // This is the group the repair should set, while the chown above aims at group 4242 so that
  // there is something to repair.
  const gid_t want = ::getgid();
  // The mark is read from the row because PreSync takes the task as const and records the repair
  // in the database.
  const auto repaired = [&] {
    return db().MustQueryRow("SELECT gid_orphan_repaired FROM remote_backup_tasks WHERE id = $1",
                             {task.basic.id.String()}).Get<bool>(0);
  };
  // The settings are 4 transfers, 2 streams and the wanted group, with no drive root. The user
  // name "root" is also an operating-system account with uid 0, which is where "uid=0" below comes
  // from.
  const auto plan = dests.PreSync(vask::ctx::Context(), db(), task, "root", {4, 2, want}, vask::logger::Logger());
  EXPECT_EQ(plan.destination, (dir_ / team / "backups").string());
  // The writable root is the drive's data folder, one level above the destination, and not the
  // destination itself.
  EXPECT_EQ(plan.writable_root, (dir_ / team).string());
  EXPECT_EQ(plan.overwrite.name, ":local");
  // The flag and its value are separate arguments, and the comparison also fixes their order.
  EXPECT_EQ(plan.extra_args, (std::vector<std::string>{"--metadata", "--metadata-set", "uid=0"}));
  EXPECT_EQ(plan.transfers, 4);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / team / "backups" / "old").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, want);
  EXPECT_TRUE(repaired());

  // No account of that name: the metadata stays, the owner is not set.
  const auto other = dests.PreSync(vask::ctx::Context(), db(), task, "no-such-account-x", {4, 2, want},
                                   vask::logger::Logger());
  EXPECT_EQ(other.extra_args, (std::vector<std::string>{"--metadata"}));

  // A stopped run leaves the repair to the next one.
  db().Exec("UPDATE remote_backup_tasks SET gid_orphan_repaired = false WHERE id = $1", {task.basic.id.String()});
  // The stop is requested before PreSync begins, so the run counts as stopped throughout and the
  // mark just reset to false must stay false.
  std::stop_source stop;
  stop.request_stop();
  dests.PreSync(vask::ctx::Context().WithStopToken(stop.get_token()), db(), task, "root", {4, 2, want},
                vask::logger::Logger());
  EXPECT_FALSE(repaired());
}

// The run makes only its own folder: a missing folder the task names stops
// it, told as the task names it and not by its place on disk.
TEST_F(LocalDestinationTest, ARunIntoAFolderThatIsNotThereIsRefusedNamingItAsGiven) {
  const auto dests = Dests(true);
  const std::string team = team_.basic.id.String();
  // Only the last element, "Console_daily", is the run's own folder; "missing/deeper" is what the
  // task names and has to exist beforehand.
  const model::RemoteBackupTask task = LocalTask(team + "/missing/deeper/Console_daily");
  try {
    dests.PreSync(vask::ctx::Context(), db(), task, "root", {4, 2, ::getgid()}, vask::logger::Logger());
    // Unlike FAIL, this does not leave the test, so the second half still runs.
    ADD_FAILURE() << "prepared";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kDstNotFound)) << e.what();
    EXPECT_NE(std::string(e.what()).find(team + "/missing/deeper"), std::string::npos) << e.what();
    // The place on disk ends in the same "<drive id>/missing/deeper", so the search above would
    // also match a message that gives it away; this one rules that out.
    EXPECT_EQ(std::string(e.what()).find(dir_.string()), std::string::npos) << e.what();
  }
  std::filesystem::create_directories(dir_ / team / "missing" / "deeper");
  // The same task passes once the parent exists, and the plan's destination includes the run's own
  // folder.
  EXPECT_EQ(dests.PreSync(vask::ctx::Context(), db(), task, "root", {4, 2, ::getgid()}, vask::logger::Logger())
                .destination,
            (dir_ / team / "missing/deeper/Console_daily").string());
}

TEST_F(LocalDestinationTest, SourceHoldingTheDestination) {
  const auto dests = Dests(true);
  const std::string team = team_.basic.id.String(), ann = owner_.basic.id.String();
  try {
    // The two lists belong together by index: the first holds folders on disk, which are compared,
    // the second the names used in the message. The first pair does not hold the destination and
    // the second does, so "/shared/team" is reported.
    dests.CheckOverlap({(dir_ / "other").string(), (dir_ / team).string()}, {"/shared/other", "/shared/team"},
                       team + "/backups", ann);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(Is(e, kSrcDstOverlap));
    EXPECT_STREQ(e.what(), "source and destination paths overlap: source \"/shared/team\" overlaps with destination");
  }
  // On disk this compares "b" with "bc", which share a beginning but not an element.
  EXPECT_NO_THROW(dests.CheckOverlap({(dir_ / team / "b").string()}, {"/shared/team/b"}, team + "/bc", ann));
  // A source beneath the destination is allowed; only a destination inside a source is refused.
  EXPECT_NO_THROW(dests.CheckOverlap({(dir_ / team / "b").string()}, {"/shared/team/b"}, team, ann));
}

}  // namespace
}  // namespace sundrel::remotebackup
