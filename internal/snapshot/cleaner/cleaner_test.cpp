#include "internal/snapshot/cleaner/cleaner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/snapshot/cleaner/cleaner_fixture.h"
#include "internal/snapshot/path/path.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "proto/zdc/zdc.pb.h"

namespace sundrel::snapshot::cleaner {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// `btrfs_` keeps its default, so the pool is plain folders and `fs::` calls can set up and inspect
// the snapshots.
class CleanerTest : public testing::CleanerFixture {
 protected:
  void SetUp() override {
    CleanerFixture::SetUp();
    // A skipped or failed base SetUp leaves `cleaner_` null, so the next line must not run.
    if (IsSkipped() || HasFatalFailure()) return;
    cleaner_->SetPreAnnounceFn([this](const std::string& id, int n) { announced_.emplace_back(id, n); });
  }

  model::drivepath::PathHelper Drive(bool personal) const {
    return personal ? model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/")
                    : model::drivepath::NewPathHelperFromSharedDrive(Paths(), "team", "/");
  }
  // A snapshot on disk with a file in each of its folders; gives its paths.
  path::SnapshotPath MakeSnapshot(bool personal, const Uuid& id, bool with_folder = true) {
    auto sp = path::NewSnapshotPath(Paths(), Drive(personal).ToSnapshotPath(id.String()));
    std::vector<std::string> dirs{sp.SnapshotThumbnailDirFullPath(), sp.SnapshotStreamingDirFullPath(),
                                  *sp.SnapshotMetadataDirFullPath()};
    // Without it only the three side folders exist, as for a snapshot whose own folder is already
    // gone.
    if (with_folder) dirs.push_back(sp.SnapshotDriveFullPath() + "/.data");
    for (const auto& d : dirs) {
      fs::create_directories(d);
      // The file makes a removal that copes only with empty folders fail.
      std::ofstream(fs::path(d) / "f") << "x";
    }
    return sp;
  }
  static bool SideFoldersGone(const path::SnapshotPath& sp) {
    return !fs::exists(sp.SnapshotThumbnailDirFullPath()) && !fs::exists(sp.SnapshotStreamingDirFullPath()) &&
           !fs::exists(*sp.SnapshotMetadataDirFullPath());
  }
  std::vector<model::PersonalDriveSnapshot> PDRows(const std::vector<Uuid>& ids) {
    std::vector<model::PersonalDriveSnapshot> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) out[i].snapshot.basic.id = ids[i];
    return out;
  }
  std::vector<model::SharedDriveSnapshot> SDRows(const std::vector<Uuid>& ids) {
    std::vector<model::SharedDriveSnapshot> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) out[i].snapshot.basic.id = ids[i];
    return out;
  }
  void Delete(bool personal, const Uuid& drive, const model::drivepath::PathHelper& ph, bool prioritized, bool deferred,
              const std::vector<Uuid>& ids) {
    if (personal) {
      cleaner_->DeletePDSnapshotResources(drive, ph, prioritized, deferred, PDRows(ids));
    } else {
      cleaner_->DeleteSDSnapshotResources(drive, ph, prioritized, deferred, SDRows(ids));
    }
  }
  int DeleteRequests() const {
    int n = 0;
    for (const auto& r : daemon_->Requests()) n += r.has_drive_snapshot_delete();
    return n;
  }

  std::vector<std::pair<std::string, int>> announced_;
};

TEST_F(CleanerTest, DeferredDeletionsCarryTheDrivesName) {
  struct Case {
    bool personal, prioritized;
    std::string prefix;
  } cases[] = {{true, true, "p_user_"}, {true, false, "user_"}, {false, true, "p_sd_"}, {false, false, "sd_"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The cases share one pool: entries left by the case before would break the count of two
    // below.
    fs::remove_all(srv_ / ".deleted");
    announced_.clear();
    std::vector<std::string> hooked;
    Uuid drive = Uuid::NewRandom();
    Uuid a = Uuid::NewRandom(), b = Uuid::NewRandom();
    auto sa = MakeSnapshot(c.personal, a), sb = MakeSnapshot(c.personal, b);
    // A new cleaner drops the hook of the previous case, which refers to that iteration's
    // `hooked`. It also starts without the announce function SetUp installed, hence the next line.
    cleaner_ = NewResourceCleaner(handle(), *zdc_, pool_->Paths(), log_.Logger());
    cleaner_->SetPreAnnounceFn([this](const std::string& id, int n) { announced_.emplace_back(id, n); });
    cleaner_->AddSnapshotResourceDeleteHooks({[&](const std::string& p) { hooked.push_back(p); }});
    // A helper of one of the drive's snapshots serves as well as the drive's.
    Delete(c.personal, drive, Drive(c.personal).ToSnapshotPath(a.String()), c.prioritized, true, {a, b});

    EXPECT_FALSE(fs::exists(sa.SnapshotDriveFullPath()));
    EXPECT_FALSE(fs::exists(sb.SnapshotDriveFullPath()));
    EXPECT_TRUE(SideFoldersGone(sa));
    EXPECT_TRUE(SideFoldersGone(sb));
    auto entries = DeletedEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
      // `rfind` from position 0 is a starts-with test: for a prioritized personal drive the entry
      // begins with `p_user_`, the drive id and `_`.
      EXPECT_EQ(e.rfind(c.prefix + drive.String() + "_", 0), 0u) << e;
      auto parsed = zdc::snapshot::ParseDeferredDeletionName(e);
      ASSERT_TRUE(parsed) << e;
      EXPECT_EQ(parsed->drive_id, drive);
    }
    // The content is still there: a deferred deletion moves the folder aside and leaves the real
    // removal for later.
    EXPECT_TRUE(fs::exists(srv_ / ".deleted" / entries[0] / ".data/f"));
    // One announcement covers the whole call and gives the number of snapshots, here 2.
    ASSERT_EQ(announced_.size(), 1u);
    EXPECT_EQ(announced_[0], std::make_pair(drive.String(), 2));
    // Hooks get the original path of each snapshot folder, in the order of the rows.
    EXPECT_EQ(hooked, (std::vector<std::string>{sa.SnapshotDriveFullPath(), sb.SnapshotDriveFullPath()}));
    EXPECT_TRUE(Targets(c.personal).empty());
  }
}

TEST_F(CleanerTest, AtOnceAndAlreadyGone) {
  Uuid drive = Uuid::NewRandom();
  Uuid here = Uuid::NewRandom(), gone = Uuid::NewRandom();
  auto sh = MakeSnapshot(true, here);
  auto sg = MakeSnapshot(true, gone, /*with_folder=*/false);
  int hooks = 0;
  cleaner_->AddSnapshotResourceDeleteHooks({[&](const std::string&) { ++hooks; }});
  cleaner_->DeletePDSnapshotResources(drive, Drive(true), false, false, PDRows({gone}));
  // The folder was gone: side folders removed, neither hooks nor daemon called.
  EXPECT_TRUE(SideFoldersGone(sg));
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(DeleteRequests(), 0);

  cleaner_->DeletePDSnapshotResources(drive, Drive(true), false, false, PDRows({here}));
  EXPECT_FALSE(fs::exists(sh.SnapshotDriveFullPath()));
  EXPECT_TRUE(DeletedEntries().empty());
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(announced_.empty());  // only deferred deletions are announced
  EXPECT_TRUE(Targets(true).empty());
  EXPECT_TRUE(log_.Contains("snapshot resources of personal drive alice are removed, snapshotIDs: [" + here.String()));
}

TEST_F(CleanerTest, AFailedSnapshotStaysOnTheRemovalList) {
  struct Case {
    const char* name;
    std::function<void(const path::SnapshotPath&)> arrange;
    bool daemon_fails = false;
    bool hook_fails = false;
  } cases[] = {
      {"status of the folder fails (not a folder on the way)",
       [this](const path::SnapshotPath&) {
         // A plain file in place of the drive's folder makes the lookup of the snapshot below it
         // fail with ENOTDIR. The cleaner must not take this for a snapshot that is already gone,
         // or the id would drop off the list.
         fs::remove_all(srv_ / ".snapshot/team");
         fs::create_directories(srv_ / ".snapshot");
         std::ofstream(srv_ / ".snapshot/team") << "not a folder";
       }},
      {"daemon refuses", [](const path::SnapshotPath&) {}, true},
      {"hook fails", [](const path::SnapshotPath&) {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the plain file the first case leaves at `.snapshot/team`, which would stop
    // `MakeSnapshot` from creating folders below it.
    fs::remove_all(srv_ / ".snapshot");
    // The rows outlive an iteration, so ids kept by an earlier case must go before `Targets` is
    // compared with a single id.
    db().Exec("DELETE FROM shared_drive_snapshot_removals");
    daemon_->ClearFaults();
    Uuid drive = Uuid::NewRandom(), id = Uuid::NewRandom();
    auto sp = MakeSnapshot(false, id);
    c.arrange(sp);
    if (c.daemon_fails) {
      platform::zdcd::Fault f;
      f.status = zdc::STATUS_CONFLICT;
      daemon_->SetFault(zdc::OP_DRIVE_SNAPSHOT_DELETE, f);
    }
    cleaner_ = NewResourceCleaner(handle(), *zdc_, pool_->Paths(), log_.Logger());
    if (c.hook_fails) {
      cleaner_->AddSnapshotResourceDeleteHooks({[](const std::string&) { throw vask::errors::Internal("locked"); }});
    }
    log_.Clear();
    try {
      cleaner_->DeleteSDSnapshotResources(drive, Drive(false), false, true, SDRows({id}));
      ADD_FAILURE() << "reported as removed";
    } catch (const vask::errors::Error& e) {
      EXPECT_NE(std::string(e.what()).find("delete snapshot " + id.String() + " resources err: "), std::string::npos)
          << e.what();
    }
    // The test never lists the id itself: the delete call has put it on the list and, having
    // failed, left it there.
    EXPECT_EQ(Targets(false), std::set<Uuid>{id});
    EXPECT_TRUE(log_.Contains("snapshot resources of shared drive team are failed to delete"));
    // The side folders go even when the snapshot folder itself cannot be removed.
    EXPECT_TRUE(SideFoldersGone(sp));
  }
}

TEST_F(CleanerTest, AHelperWithoutSnapshotPathsTouchesNothing) {
  Uuid drive = Uuid::NewRandom(), id = Uuid::NewRandom();
  auto sp = MakeSnapshot(true, id);
  auto trash = model::drivepath::NewPathHelperFromMyDriveTrash(Paths(), "alice", "/");
  // No snapshot path can be made from a trash helper, so the call fails before it touches disk or
  // daemon.
  EXPECT_THROW(cleaner_->DeletePDSnapshotResources(drive, trash, false, false, PDRows({id})), vask::errors::Error);
  EXPECT_TRUE(fs::exists(sp.SnapshotDriveFullPath()));
  EXPECT_TRUE(fs::exists(sp.SnapshotThumbnailDirFullPath()));
  EXPECT_EQ(DeleteRequests(), 0);
  // The id is listed before the paths are worked out, so even this early failure leaves something
  // to finish later.
  EXPECT_EQ(Targets(true), std::set<Uuid>{id});
}

TEST_F(CleanerTest, RemovalListAddsInBatchesAndSkipsKnownIds) {
  Uuid user = Uuid::NewRandom(), drive = Uuid::NewRandom();
  std::vector<Uuid> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(Uuid::NewRandom());
  cleaner_->AddPDSnapshotResourceTargets(db(), user, ids);
  // First and last of the known ids again: the insert must neither fail on them nor change the
  // list.
  cleaner_->AddPDSnapshotResourceTargets(db(), user, {ids[0], ids[249]});
  EXPECT_EQ(Targets(true), std::set<Uuid>(ids.begin(), ids.end()));
  EXPECT_TRUE(Targets(false).empty());

  // Inside the caller's transaction: gone with its rollback.
  Uuid lost = Uuid::NewRandom();
  // The cleaner writes through the `tx` it is given; had it used its own handle, the row would
  // outlive the rollback.
  EXPECT_THROW(db().Transaction([&](Executor& tx) {
    cleaner_->AddSDSnapshotResourceTargets(tx, drive, {lost});
    throw vask::errors::Internal("later step fails");
  }),
               vask::errors::Error);
  EXPECT_TRUE(Targets(false).empty());
  cleaner_->AddSDSnapshotResourceTargets(db(), drive, {lost});
  EXPECT_EQ(Targets(false), std::set<Uuid>{lost});
}

TEST_F(CleanerTest, LegacyPassFinishesPendingRemovals) {
  Uuid user = Uuid::NewRandom();
  // An empty list: nothing happens.
  EXPECT_NO_THROW(cleaner_->DeleteLegacyPDSnapshotResources(user, Drive(true)));
  EXPECT_EQ(DeleteRequests(), 0);
  EXPECT_TRUE(announced_.empty());

  // Three situations: a listed snapshot with a folder, a listed one whose folder is gone, and one
  // listed for another user, which the pass for `user` must leave alone.
  Uuid on_disk = Uuid::NewRandom(), gone = Uuid::NewRandom(), other = Uuid::NewRandom();
  auto sp = MakeSnapshot(true, on_disk);
  cleaner_->AddPDSnapshotResourceTargets(db(), user, {on_disk, gone});
  cleaner_->AddPDSnapshotResourceTargets(db(), Uuid::NewRandom(), {other});

  // The daemon fails once: the snapshot stays listed.
  platform::zdcd::Fault f;
  f.status = zdc::STATUS_INTERNAL_SERVER_ERROR;
  f.times = 1;
  daemon_->SetFault(zdc::OP_DRIVE_SNAPSHOT_DELETE, f);
  EXPECT_THROW(cleaner_->DeleteLegacyPDSnapshotResources(user, Drive(true)), vask::errors::Error);
  // `gone` has left the list although the call threw: one snapshot's failure does not hold back
  // the other.
  EXPECT_EQ(Targets(true), (std::set<Uuid>{on_disk, other}));

  cleaner_->DeleteLegacyPDSnapshotResources(user, Drive(true));
  EXPECT_EQ(Targets(true), std::set<Uuid>{other});
  EXPECT_FALSE(fs::exists(sp.SnapshotDriveFullPath()));
  auto entries = DeletedEntries();
  ASSERT_EQ(entries.size(), 1u);
  // Pending removals go the deferred, unprioritized way: prefix `user_`, not `p_user_`.
  EXPECT_EQ(entries[0].rfind("user_" + user.String() + "_", 0), 0u);
  EXPECT_TRUE(log_.Contains("legacy snapshot resources of personal drive alice are removed"));
}

}  // namespace
}  // namespace sundrel::snapshot::cleaner
