/*
 * Checks how snapshot rows in the database are brought in line with the snapshot folders on disk:
 * by recovery, which also makes rows for folders that have none, and by the cleanup of a pool or
 * of one drive. Tests lay out rows, folders and pending removals with the fixture's helpers, run a
 * core, then compare rows, settings and folders. A boolean picks the personal or the shared tables
 * and paths, so the same steps can run against both. After a pool cleanup, JoinBackground() has to
 * come before the checks, because the core may hand work to threads.
 */
#include "internal/snapshot/core/cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fileops/file.h"
#include "internal/snapshot/core/core_fixture.h"
#include "internal/snapshot/core/metadata.h"
#include "internal/snapshot/core/restore.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::snapshot::core {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// alice (her storage profile on "pool") and the shared drive "team" on "pool".
class CleanupCoreTest : public testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so without this
    // test the inserts would run against a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // The two drives reach the pool by different routes: alice through the policy applied to her,
    // team through its own storage_pool_id.
    db().Exec("INSERT INTO policies (id, name, storage_pool_id) VALUES ($1, 'p', 'pool')", {profile_.String()});
    db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'alice', $2)",
              {alice_.String(), profile_.String()});
    db().Exec("INSERT INTO shared_drives (id, name, storage_pool_id) VALUES ($1, 'team', 'pool')", {team_.String()});
    // Both snapshot roots exist from the start, even while empty; a drive without a root is a case
    // of its own, tested below with other drives.
    fs::create_directories(Root(true));
    fs::create_directories(Root(false));
  }
  const Uuid& Key(bool personal) const { return personal ? alice_ : team_; }
  fs::path Root(bool personal) const { return srv_ / ".snapshot" / (personal ? "homes/alice" : "team"); }
  std::unique_ptr<SnapshotsCleanupCore> Cleanup(bool personal) {
    return personal ? NewPersonalDriveSnapshotsCleanupCore(Deps(), "pool")
                    : NewSharedDriveSnapshotsCleanupCore(Deps(), "pool");
  }
  std::unique_ptr<SnapshotsRecoverCore> Recover(bool personal, const std::string& pool = "pool") {
    return personal ? NewPersonalDriveSnapshotsRecoverCore(Deps(), pool)
                    : NewSharedDriveSnapshotsRecoverCore(Deps(), pool);
  }
  // Rows whose folders are not on disk, oldest first.
  std::vector<Uuid> AddRowsWithoutFolders(bool personal, const Uuid& key, const std::string& rows) {
    return InsertRows(personal, key, rows, [](const Uuid&) {});
  }
  // A snapshot folder without a row, which is what recovery looks for. It lies under alice's or
  // team's root.
  Uuid Folder(bool personal) {
    Uuid id = Uuid::NewRandom();
    fs::create_directories(SnapshotDir(personal, id) / ".data");
    return id;
  }
  // Empty when the drive has no settings row, which the tests keep apart from a stored maximum.
  std::optional<std::int64_t> Max(bool personal, const Uuid& key) {
    auto row = db().QueryRow(personal ? "SELECT max_snapshots FROM personal_drive_snapshot_settings WHERE user_id = $1"
                                      : "SELECT max_snapshots FROM shared_drive_snapshot_settings "
                                        "WHERE shared_drive_id = $1",
                             {key.String()});
    if (!row) return std::nullopt;
    return row->Get<std::int64_t>("max_snapshots");
  }
  // Marks a snapshot as pending removal without touching its row or folder, the state left when
  // rows are deleted but the data is not yet gone.
  void AddTarget(bool personal, const Uuid& key, const Uuid& id) {
    personal ? cleaner_->AddPDSnapshotResourceTargets(db(), key, {id})
             : cleaner_->AddSDSnapshotResourceTargets(db(), key, {id});
  }
  // A restore core of the drive `key` (its snapshot need not exist).
  std::unique_ptr<SnapshotRestoreCore> DriveCore(bool personal, const Uuid& key) {
    // The random id only fills the snapshot's place in the row and path; what the cleanup works on
    // is chosen by `key`.
    return RestoreCore(personal, Uuid::NewRandom(), key, NewLoggingRestoreNotifier(log_.Logger()));
  }
  std::string Table(bool personal) const { return personal ? "personal_drive_snapshots" : "shared_drive_snapshots"; }
  // PostgreSQL keeps timestamps to the microsecond while file times can be finer, so both sides
  // are cut down before they are compared.
  static model::Time Micros(model::Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

  Uuid alice_ = Uuid::NewRandom();
  Uuid team_ = Uuid::NewRandom();
  Uuid profile_ = Uuid::NewRandom();
};

// Recovery works in both directions: folders without a row gain one, and rows without a folder go.
// Of the two rows added first, `kept` stays and `gone` is missing from the expected set.
TEST_F(CleanupCoreTest, RecoveryMakesRowsOnlyForRealUuidFoldersWithoutOne) {
  const auto stamp = vask::timeutil::ParseRFC3339("2024-05-06T07:08:09Z");
  fs::create_directories(srv_ / "elsewhere");
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    const Uuid& key = Key(personal);
    auto kept = AddRows(personal, key, "U");
    auto gone = AddRowsWithoutFolders(personal, key, "U");
    std::vector<Uuid> found;
    for (int i = 0; i < 5; ++i) found.push_back(Folder(personal));
    // Just the first folder gets metadata, so its row must carry this stamp while the other four
    // have to fall back on the folder's own time.
    WriteSnapshotMetadata(path::NewSnapshotPath(Paths(), Helper(personal, found[0])), {stamp});
    // Not snapshots to recover: another name, a link named by a UUID, an
    // upper-case UUID, a plain file and a snapshot pending removal.
    fs::create_directories(Root(personal) / "notes");
    Uuid link = Uuid::NewRandom();
    // The link's name is a valid UUID and its target a real directory, so a check that follows
    // links would take it for a snapshot.
    fs::create_directory_symlink(srv_ / "elsewhere", Root(personal) / link.String());
    Uuid upper = Uuid::NewRandom();
    std::string upper_name = upper.String();
    // The cast to unsigned char is required: std::toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::create_directories(Root(personal) / upper_name);
    std::ofstream(Root(personal) / Uuid::NewRandom().String()) << "file";
    Uuid pending = Folder(personal);
    AddTarget(personal, key, pending);

    // The result lists drives above their maximum, not what was recovered, so it is empty here
    // although five rows were made.
    EXPECT_TRUE(Recover(personal)->RecoverSnapshots().empty());

    std::set<Uuid> want(found.begin(), found.end());
    want.insert(kept[0]);
    EXPECT_EQ(Rows(personal, key), want);
    // Five recovered folders plus ten give 15. The row that already existed is not counted, or the
    // value would be 16.
    EXPECT_EQ(Max(personal, key), 15);
    for (const auto& id : found) {
      auto row = db().MustQueryRow("SELECT * FROM " + Table(personal) + " WHERE id = $1", {id.String()});
      EXPECT_EQ(row.Get<std::string>("name"), "");
      EXPECT_EQ(row.Get<std::string>("description"), "Recovered from the Previous System");
      EXPECT_FALSE(row.Get<bool>("locked"));
      model::Time want_at = stamp;
      if (id != found[0]) {
        // Not every file system reports a birth time. Where the lookup throws, the row is expected
        // to hold the default time value instead.
        try {
          want_at = fileops::GetFileTime(fileops::FileSystem::OS(), SnapshotDir(personal, id).string()).birth;
        } catch (const std::exception&) {
          want_at = {};
        }
      }
      EXPECT_EQ(Micros(row.Get<model::Time>("created_at")), Micros(want_at)) << id.String();
    }
    EXPECT_TRUE(log_.Contains(personal ? "5 snapshots of personal drive alice are recovered from ZDC successfully"
                                       : "5 snapshots of drive team are recovered from ZDC successfully"));
    // Nothing on disk was touched, and a second pass finds nothing to do.
    EXPECT_TRUE(fs::exists(SnapshotDir(personal, pending)));
    EXPECT_TRUE(fs::exists(Root(personal) / "notes"));
    // The second pass also shows that the maximum stored by the first one, 15, leaves room for the
    // six rows.
    EXPECT_TRUE(Recover(personal)->RecoverSnapshots().empty());
    EXPECT_EQ(Rows(personal, key), want);
  }
}

// The expected values follow the smallest of n + 10, cap and 4096 - sum, but at least 1. For {5,
// 4090, 128} these are 15, 128 and 6, so 6; for {5, 5000, 256} the budget is overdrawn by 904 and
// the result is 1.
TEST_F(CleanupCoreTest, DefaultMaximumOfARecoveredDrive) {
  struct Case {
    std::int64_t n, sum, cap, want;
  } cases[] = {
      {5, 0, 128, 15},   {200, 0, 128, 128}, {200, 0, 256, 210}, {5, 4090, 128, 6},
      {5, 4086, 128, 10}, {5, 4096, 128, 1},  {5, 5000, 256, 1},  {0, 0, 128, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecoveredDefaultMax(c.n, c.sum, c.cap), c.want) << c.n << " " << c.sum << " " << c.cap;
  }
  // Against the stored budget: another drive holds 4090.
  AddSetting(true, Uuid::NewRandom(), 4090);
  // Five folders alone would give 15, but the other drive leaves 4096 - 4090 = 6 of the budget, so
  // the stored maximum must be 6.
  for (int i = 0; i < 5; ++i) Folder(true);
  Recover(true)->RecoverSnapshots();
  EXPECT_EQ(Max(true, alice_), 6);
}

TEST_F(CleanupCoreTest, RecoveryListsDrivesAboveTheirMaximumWithTheirOldestSnapshots) {
  AddSetting(false, team_, 2);
  // Four rows against a maximum of 2 make an excess of two, so the two oldest are listed. The very
  // oldest is locked, which shows that a lock does not keep a snapshot off the list.
  auto team = AddRows(false, team_, "LUUL");
  auto alice = AddRows(true, alice_, "UUUU");  // no setting: never listed
  auto mismatches = Recover(false)->RecoverSnapshots();
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0].drive_type, "shared");
  EXPECT_EQ(mismatches[0].drive_id, team_);
  EXPECT_EQ(mismatches[0].drive_name, "team");
  ASSERT_EQ(mismatches[0].snapshots.size(), 2u);
  EXPECT_EQ(mismatches[0].snapshots[0].id, team[0]);
  EXPECT_EQ(mismatches[0].snapshots[1].id, team[1]);
  EXPECT_TRUE(Recover(true)->RecoverSnapshots().empty());
  // Nothing is trimmed.
  EXPECT_EQ(Rows(false, team_).size(), 4u);
  EXPECT_EQ(Rows(true, alice_).size(), 4u);
  // Nothing was recovered for alice, so no default maximum is stored for her either.
  EXPECT_FALSE(Max(true, alice_).has_value());
}

TEST_F(CleanupCoreTest, PoolCleanupDeletesFolderlessRowsAndFinishesPendingRemovals) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    const Uuid& key = Key(personal);
    auto kept = AddRows(personal, key, "UL");
    // One of the folderless rows is locked, and it must go as well: a lock does not save a row
    // whose data is gone.
    auto gone = AddRowsWithoutFolders(personal, key, "UL");
    // No user or shared drive has this id, so its row must survive although it has no folder.
    Uuid stranger = Uuid::NewRandom();  // a drive not on the pool
    auto theirs = AddRowsWithoutFolders(personal, stranger, "U");
    Uuid pending = Folder(personal);
    AddTarget(personal, key, pending);

    Cleanup(personal)->CleanupSnapshots();
    // The pending folder may still be in removal on a background thread; the checks on targets and
    // folders hold only after the join.
    JoinBackground();
    EXPECT_EQ(Rows(personal, key), (std::set<Uuid>{kept[0], kept[1]}));
    EXPECT_EQ(Rows(personal, stranger).size(), 1u);
    // The folderless rows were not handed to the cleaner; the pending one is done.
    EXPECT_TRUE(Targets(personal).empty());
    EXPECT_FALSE(fs::exists(SnapshotDir(personal, pending)));
    EXPECT_TRUE(fs::exists(SnapshotDir(personal, kept[0])));
  }
}

// bob and the shared drive "fresh", on the same pool, never had a snapshot:
// they have no snapshot root. Rows of theirs (restored with the database)
// are rows of snapshots that are gone, and the pool's other drives are
// recovered and cleaned as ever.
TEST_F(CleanupCoreTest, ADriveWithoutASnapshotRootHasNoSnapshots) {
  const Uuid bob = Uuid::NewRandom();
  const Uuid fresh = Uuid::NewRandom();
  // Bob shares alice's policy and so her pool; the runs below therefore visit his drive along with
  // hers.
  db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'bob', $2)",
            {bob.String(), profile_.String()});
  db().Exec("INSERT INTO shared_drives (id, name, storage_pool_id) VALUES ($1, 'fresh', 'pool')", {fresh.String()});
  // The live drives exist on disk, so what is missing is the snapshot root alone.
  fs::create_directories(srv_ / "homes/bob/.data");
  fs::create_directories(srv_ / "fresh/.data");
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    const Uuid& key = Key(personal);
    const Uuid& other = personal ? bob : fresh;
    const fs::path other_root = srv_ / ".snapshot" / (personal ? "homes/bob" : "fresh");
    // The whole test rests on this root being absent, hence a fatal assertion rather than an
    // expectation.
    ASSERT_FALSE(fs::exists(other_root));
    AddRowsWithoutFolders(personal, other, "UL");
    AddRowsWithoutFolders(personal, key, "U");
    auto kept = AddRows(personal, key, "U");
    Uuid found = Folder(personal);

    EXPECT_TRUE(Recover(personal)->RecoverSnapshots().empty());
    EXPECT_EQ(Rows(personal, key), (std::set<Uuid>{kept[0], found}));
    EXPECT_TRUE(Rows(personal, other).empty());

    // Recovery has just removed the other drive's rows, so each of the next two paths, pool
    // cleanup and drive cleanup, needs a fresh one to remove.
    AddRowsWithoutFolders(personal, other, "U");
    Cleanup(personal)->CleanupSnapshots();
    JoinBackground();
    EXPECT_TRUE(Rows(personal, other).empty());
    EXPECT_EQ(Rows(personal, key).size(), 2u);

    AddRowsWithoutFolders(personal, other, "U");
    DriveCore(personal, other)->CleanupDriveSnapshots();
    EXPECT_TRUE(Rows(personal, other).empty());
    // None of the three runs may create the missing root as a side effect.
    EXPECT_FALSE(fs::exists(other_root));
  }
}

TEST_F(CleanupCoreTest, DriveCleanupOnTheRestoreCore) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    const Uuid& key = Key(personal);
    auto rows = AddRows(personal, key, "ULU");
    // Takes away the folder of the locked row, the middle one, so the drive cleanup has to drop a
    // locked row between two that stay.
    fs::remove_all(SnapshotDir(personal, rows[1]));
    // A drive whose user or shared drive row is gone: every row is redundant,
    // although folders of those ids lie in the pool's drives.
    Uuid orphan = Uuid::NewRandom();
    // AddRows() puts folders under alice's or team's root whatever the key is. A cleanup that
    // judged by folders alone would therefore find these two and keep their rows.
    AddRows(personal, orphan, "UL");

    DriveCore(personal, key)->CleanupDriveSnapshots();
    EXPECT_EQ(Rows(personal, key), (std::set<Uuid>{rows[0], rows[2]}));
    // Cleaning one drive leaves the orphan's rows alone; they go only when the core is built with
    // the orphan's key.
    EXPECT_EQ(Rows(personal, orphan).size(), 2u);
    DriveCore(personal, orphan)->CleanupDriveSnapshots();
    EXPECT_TRUE(Rows(personal, orphan).empty());
    EXPECT_EQ(Rows(personal, key).size(), 2u);
    EXPECT_TRUE(Targets(personal).empty());
  }
}

// The drives belong to "pool", so recovery of "another" must neither drop the folderless row, nor
// add one for the folder, nor store a maximum.
TEST_F(CleanupCoreTest, APoolWithoutDrivesChangesNothing) {
  for (bool personal : {true, false}) {
    AddRowsWithoutFolders(personal, Key(personal), "U");
    Folder(personal);
    EXPECT_TRUE(Recover(personal, "another")->RecoverSnapshots().empty());
    EXPECT_EQ(Rows(personal, Key(personal)).size(), 1u);
    EXPECT_FALSE(Max(personal, Key(personal)).has_value());
  }
}

}  // namespace
}  // namespace sundrel::snapshot::core
