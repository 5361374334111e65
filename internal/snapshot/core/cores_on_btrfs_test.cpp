/*
 * Runs take, restore, recovery and cleanup against a btrfs pool, where effects that plain folders
 * cannot show become visible: a snapshot is a subvolume of its own, rejects writes and is moved to
 * .deleted when it goes. The tests call the cores' steps in the order an operation uses them, then
 * look at inode numbers, errno values, file contents and the entries of .deleted. Data removed in
 * the background is checked after JoinBackground().
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "internal/snapshot/core/cleanup.h"
#include "internal/snapshot/core/core_fixture.h"
#include "internal/snapshot/core/metadata.h"
#include "internal/snapshot/core/restore.h"
#include "internal/snapshot/core/take.h"

namespace sundrel::snapshot::core {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// The cores on a pool where drives are subvolumes and snapshots real ones.
class CoresOnBtrfsTest : public testing::CoreFixture {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp(), so the flag is already set when the
  // base fixtures prepare the pool.
  CoresOnBtrfsTest() { btrfs_ = true; }
};

// Reads in binary mode so that zero bytes and line ends compare exactly. A file that cannot be
// opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CoresOnBtrfsTest, TakeMakesAReadOnlySnapshotAndDefersTheRetainedOne) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    // Drops what the previous round deferred, so the entry counts below start from none for each
    // kind of drive.
    fs::remove_all(srv_ / ".deleted");
    Uuid key = Uuid::NewRandom(), id = Uuid::NewRandom();
    // The five rows added next fill the maximum of 5 exactly. A sixth snapshot therefore forces
    // one out, and the oldest unlocked one, old[0], is the choice.
    AddSetting(personal, key, 5);
    auto old = AddRows(personal, key, "ULULU");  // old[0] the oldest unlocked
    auto core = TakeCore(personal, key, id);
    core->CheckRetention();
    // The returned function takes the snapshot back; a caller keeps it for the case that a later
    // step fails.
    auto undo = core->AddZDCSnapshot();
    core->AddDBSnapshotWithRetention();
    core->WriteSnapshotMetadata();

    fs::path snap = SnapshotDir(personal, id);
    struct stat st {};
    ASSERT_EQ(::stat(snap.c_str(), &st), 0);
    // The root of a btrfs subvolume has inode number 256, whereas a plain directory created inside
    // one gets a higher number.
    EXPECT_EQ(st.st_ino, 256u) << "the snapshot is no subvolume";
    EXPECT_TRUE(fs::exists(snap / ".data" / (personal ? "a.txt" : "t.txt")));
    int fd = ::open((snap / ".data/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // errno is saved before close() or another call can overwrite it. A successful open leaves 0,
    // which fails the comparison with EROFS.
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(err, EROFS) << std::strerror(err);

    JoinBackground();
    EXPECT_FALSE(fs::exists(SnapshotDir(personal, old[0])));
    auto entries = DeletedEntries();
    ASSERT_EQ(entries.size(), 1u);
    // rfind() with position 0 matches only at the start, so this tests a prefix: the kind of
    // drive, its key and an underscore.
    EXPECT_EQ(entries[0].rfind(std::string(personal ? "user_" : "sd_") + key.String() + "_", 0), 0u) << entries[0];

    // The undo of a later failure defers the read-only snapshot too.
    undo();
    EXPECT_FALSE(fs::exists(snap));
    EXPECT_EQ(DeletedEntries().size(), 2u);
  }
}

TEST_F(CoresOnBtrfsTest, RestorePutsTheSnapshotBackAndDefersTheReplacedDrive) {
  Uuid id = Uuid::NewRandom();
  fs::path live = srv_ / "homes/alice";
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // It also takes in the literal's closing zero: 3 control bytes, 15 characters and 1 make 19.
  std::string bytes("\0\1\2 snapshot bytes", 19);
  std::ofstream(live / ".data/b.bin", std::ios::binary) << bytes;
  AddSetting(true, id, 5);
  // One UUID serves as both snapshot id and user id, which works because they are stored in
  // separate columns.
  auto take = TakeCore(true, id, id);
  take->AddZDCSnapshot();
  take->AddDBSnapshotWithRetention();
  // Both changes come after the take: one alters a file that the snapshot holds, the other adds a
  // file that it lacks. The restore has to reverse the two.
  std::ofstream(live / ".data/b.bin", std::ios::binary | std::ios::trunc) << "changed";
  std::ofstream(live / ".data/later.txt") << "later";

  model::PersonalDriveSnapshot row;
  row.snapshot.basic.id = id;
  row.user_id = id;
  auto core =
      NewPersonalDriveSnapshotRestoreCore(Deps(), row, Helper(true, id), NewLoggingRestoreNotifier(log_.Logger()));
  core->RestoreSnapshot();
  EXPECT_FALSE(fs::exists(live / ".data/later.txt"));
  EXPECT_EQ(Slurp(live / ".data/b.bin"), bytes);
  EXPECT_EQ(Slurp(live / ".data/a.txt"), "alice");
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 256u) << "the restored drive is no subvolume";
  auto entries = DeletedEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The replaced drive is kept whole under .deleted, so the file that vanished from the live drive
  // can still be read there.
  EXPECT_EQ(Slurp(srv_ / ".deleted" / entries[0] / ".data/later.txt"), "later");
}

TEST_F(CoresOnBtrfsTest, RecoveryRebuildsRowsFromSubvolumesAndCleanupFinishesPendingOnes) {
  Uuid alice = Uuid::NewRandom(), profile = Uuid::NewRandom();
  db().Exec("INSERT INTO policies (id, name, storage_pool_id) VALUES ($1, 'p', 'pool')", {profile.String()});
  db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'alice', $2)",
            {alice.String(), profile.String()});
  AddSetting(true, alice, 5);
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(Uuid::NewRandom());
    auto take = TakeCore(true, alice, ids.back());
    take->AddZDCSnapshot();
    take->AddDBSnapshotWithRetention();
    take->WriteSnapshotMetadata();
  }
  // The database of another console: no rows and no setting.
  db().Exec("DELETE FROM personal_drive_snapshots");
  // With the setting gone too, recovery has to work out a maximum itself instead of keeping the 5
  // stored above.
  db().Exec("DELETE FROM personal_drive_snapshot_settings");
  // A link named by a UUID and leading to a real snapshot. If links were followed, the same data
  // would gain a second row.
  fs::create_directory_symlink(SnapshotDir(true, ids[0]), SnapshotDir(true, Uuid::NewRandom()));
  Uuid pending = ids[2];
  cleaner_->AddPDSnapshotResourceTargets(db(), alice, {pending});

  EXPECT_TRUE(NewPersonalDriveSnapshotsRecoverCore(Deps(), "pool")->RecoverSnapshots().empty());
  EXPECT_EQ(Rows(true, alice), (std::set<Uuid>{ids[0], ids[1]}));
  for (const Uuid& id : {ids[0], ids[1]}) {
    auto meta = ReadSnapshotMetadata(path::NewSnapshotPath(Paths(), Helper(true, id)));
    ASSERT_TRUE(meta.has_value());
    auto row = db().MustQueryRow("SELECT created_at FROM personal_drive_snapshots WHERE id = $1", {id.String()});
    // The recovered time must come from the metadata written at the take; both sides are cut to
    // the microseconds that the database keeps.
    EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(row.Get<model::Time>("created_at")),
              std::chrono::floor<std::chrono::microseconds>(meta->created_at));
  }
  auto max = db().MustQueryRow("SELECT max_snapshots FROM personal_drive_snapshot_settings WHERE user_id = $1",
                               {alice.String()});
  // Two recovered snapshots plus ten. Neither the link nor the snapshot pending removal counts, or
  // the value would be higher.
  EXPECT_EQ(max.Get<std::int64_t>("max_snapshots"), 12);

  // The pool cleanup has the daemon remove the read-only subvolume pending removal.
  NewPersonalDriveSnapshotsCleanupCore(Deps(), "pool")->CleanupSnapshots();
  JoinBackground();
  EXPECT_FALSE(fs::exists(SnapshotDir(true, pending)));
  EXPECT_TRUE(cleaner_->GetPDSnapshotResourceTargets(db()).empty());
  EXPECT_EQ(Rows(true, alice), (std::set<Uuid>{ids[0], ids[1]}));
}

}  // namespace
}  // namespace sundrel::snapshot::core
