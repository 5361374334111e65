/*
 * Runs the delete cores for one snapshot and for a whole drive against stored rows and real
 * folders, once per drive kind. The fixture's helpers build a core for a drive key, and the tests
 * then compare rows, removal targets, snapshot folders and the entries of the deleted folder. Rows
 * and targets are checked as soon as the delete call returns, while checks that folders are gone
 * wait for JoinBackground, because the data is removed behind the call.
 */
#include "internal/snapshot/core/delete.h"

#include <gtest/gtest.h>

#include "internal/snapshot/core/core_fixture.h"
#include "internal/snapshot/errors/errors.h"

namespace sundrel::snapshot::core {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

class DeleteCoreTest : public testing::CoreFixture {
 protected:
  // Fills in just the id and the drive key, so whatever else the core reports about the snapshot,
  // such as its name, has to come from the stored row.
  std::unique_ptr<SnapshotDeleteCore> One(bool personal, const Uuid& key, const Uuid& id) {
    auto ph = personal ? model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/")
                       : model::drivepath::NewPathHelperFromSharedDrive(Paths(), "team", "/");
    if (personal) {
      model::PersonalDriveSnapshot row;
      row.snapshot.basic.id = id;
      row.user_id = key;
      return NewPersonalDriveSnapshotDeleteCore(Deps(), row, ph);
    }
    model::SharedDriveSnapshot row;
    row.snapshot.basic.id = id;
    row.shared_drive_id = key;
    return NewSharedDriveSnapshotDeleteCore(Deps(), row, ph);
  }
  std::unique_ptr<SnapshotsDeleteCore> All(bool personal, const Uuid& key) {
    return personal ? NewPersonalDriveSnapshotsDeleteCore(Deps(), model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/"), key)
                    : NewSharedDriveSnapshotsDeleteCore(Deps(), model::drivepath::NewPathHelperFromSharedDrive(Paths(), "team", "/"), key);
  }
};

TEST_F(DeleteCoreTest, OneSnapshot) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    // Both passes share one service folder; leftovers of the first would spoil the entry counts of
    // the second.
    fs::remove_all(srv_ / ".deleted");
    Uuid key = Uuid::NewRandom();
    // One row per letter: the U row at index 0 can be deleted, the L row at index 1 is locked and
    // has to stay.
    auto ids = AddRows(personal, key, "UL");
    auto others = AddRows(personal, Uuid::NewRandom(), "U");

    auto core = One(personal, key, ids[0]);
    core->DeleteSnapshot(/*prioritized=*/true);
    EXPECT_EQ(core->Snapshot().name, "old");  // the row as it was deleted
    EXPECT_EQ(Rows(personal, key), std::set<Uuid>{ids[1]});
    EXPECT_EQ(Targets(personal).count(ids[0]), 1u);
    JoinBackground();
    EXPECT_FALSE(fs::exists(SnapshotDir(personal, ids[0])));
    auto entries = DeletedEntries();
    ASSERT_EQ(entries.size(), 1u);
    // With a start position of 0, rfind can match nowhere but at the beginning, so this is a
    // prefix test.
    EXPECT_EQ(entries[0].rfind(std::string(personal ? "p_user_" : "p_sd_") + key.String() + "_", 0), 0u);

    // A locked snapshot, another drive's and an unknown one: not found, nothing changes.
    for (const Uuid& id : {ids[1], others[0], Uuid::NewRandom()}) {
      try {
        One(personal, key, id)->DeleteSnapshot(false);
        // Reached when no exception came, which means the delete went through.
        ADD_FAILURE() << "deleted " << id.String();
      } catch (const vask::errors::Error& e) {
        EXPECT_STREQ(e.what(), "snapshot with cond: not found");
        EXPECT_EQ(errors::ToErrCode(&e), "E_NOT_FOUND");
      }
    }
    // Lets a removal that was started by mistake finish first, so the checks below would notice
    // it.
    JoinBackground();
    EXPECT_EQ(Rows(personal, key), std::set<Uuid>{ids[1]});
    EXPECT_TRUE(fs::exists(SnapshotDir(personal, ids[1])));
    EXPECT_TRUE(fs::exists(SnapshotDir(personal, others[0])));
    EXPECT_EQ(DeletedEntries().size(), 1u);
  }
}

TEST_F(DeleteCoreTest, AllOrAllUnlocked) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    fs::remove_all(srv_ / ".deleted");
    Uuid key = Uuid::NewRandom();
    auto ids = AddRows(personal, key, "ULUL");
    Uuid other_key = Uuid::NewRandom();
    auto other = AddRows(personal, other_key, "U");

    auto unforced = All(personal, key);
    EXPECT_FALSE(unforced->Snapshots());
    unforced->DeleteSnapshots(false);
    // Of "ULUL" the unforced run takes indexes 0 and 2 and leaves the locked 1 and 3.
    EXPECT_EQ(Rows(personal, key), (std::set<Uuid>{ids[1], ids[3]}));
    ASSERT_TRUE(unforced->Snapshots());
    EXPECT_EQ(unforced->Snapshots()->size(), 2u);

    auto forced = All(personal, key);
    forced->DeleteSnapshots(true);
    EXPECT_TRUE(Rows(personal, key).empty());
    // A core reports the rows of its own run: the two locked ones left over, not all four.
    EXPECT_EQ(forced->Snapshots()->size(), 2u);
    for (const auto& id : ids) EXPECT_EQ(Targets(personal).count(id), 1u);

    // Nothing left: no snapshots to report.
    auto again = All(personal, key);
    again->DeleteSnapshots(true);
    EXPECT_FALSE(again->Snapshots());

    JoinBackground();
    for (const auto& id : ids) EXPECT_FALSE(fs::exists(SnapshotDir(personal, id)));
    // Two entries from the unforced run and two from the forced one; the run that found nothing
    // adds none.
    EXPECT_EQ(DeletedEntries().size(), 4u);
    EXPECT_EQ(Rows(personal, other_key), std::set<Uuid>{other[0]});
    EXPECT_TRUE(fs::exists(SnapshotDir(personal, other[0])));
  }
}

}  // namespace
}  // namespace sundrel::snapshot::core
