/*
 * Runs the service against a migrated test database and firmware messages built by hand, with
 * nothing listening at the gRPC address. Tests insert rows, build a service from them, feed it
 * slot and space reports through UpdateDisks and UpdatePools, and then check the storage snapshot,
 * the published events and the rows. A merge compares a report with what earlier ones left in the
 * cache, so the order of the calls is part of each scenario. The fixture shortens the waits, and
 * the merge fixture starts with a pool that is already syncing.
 */
#include "internal/storage/lvm_service.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/lvm_space_pool.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "proto/norvi/firmware/storage/v2/space.pb.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace db = vask::database;
using namespace std::chrono_literals;

// Collects the events of one subject. T must be exactly the published type, because any_cast
// throws on any other. Events may come from background tasks, so the list is guarded and Got
// returns a copy.
template <typename T>
struct Recorder {
  std::vector<T> got;
  std::mutex mu;
  Recorder(LvmService& s, std::string_view name) {
    s.EventObservable(name)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard l(mu);
      got.push_back(std::any_cast<T>(v));
    }));
  }
  std::vector<T> Got() {
    std::lock_guard l(mu);
    return got;
  }
};

class LvmServiceTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 39);
  }
  std::shared_ptr<LvmService> Service(const std::string& address = "127.0.0.1:1") {
    vask::config::Section section("storage", nlohmann::json{{"grpc", {{"address", address}}}});
    LvmServiceOptions o;
    // Shorter than the default of 2000 ms, yet long enough to measure: the test of late "failed"
    // events expects at least this delay.
    o.failed_event_wait = 300ms;
    o.db_retry = RetryPolicy{5ms, 1.5, 0.5, 10ms, 30ms};
    // Replaces the real SMART support check, so the made-up device names are never probed.
    o.smart_check = [](const std::string&) { return false; };
    return NewLvmService(vask::logger::Logger(), handle(), &section, o);
  }
  // Reads the first column of the first row, so the query must return a row, as count(*) does even
  // when nothing matches.
  std::int64_t Count(const std::string& sql, const std::vector<db::Value>& args = {}) {
    return db().QueryRow(sql, args)->Get<std::int64_t>(0);
  }
};

TEST_F(LvmServiceTest, PoolsFromTheDatabaseAreNotFoundUntilReportedAndConnectNeverWaits) {
  db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('P1', 1, 'raid5'), ('P2', 2, 'raid1')");
  // 'RX' belongs to a pool that has no row, which must not keep P1 and its own group from loading.
  db().Exec("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('R1', 1, 'P1'), ('RX', 1, 'gone')");
  auto s = Service();
  Storage st = s->GetStorage();
  ASSERT_EQ(st.pools.size(), 2u);
  EXPECT_EQ(st.pools[0].id, "P1");
  EXPECT_EQ(st.pools[0].status, "storageNotFound");
  EXPECT_EQ(st.pools[1].status, "storageNotFound");
  ASSERT_EQ(st.pools[0].raid_groups.size(), 1u);  // the orphan row is left out
  EXPECT_TRUE(st.disks.empty());
  EXPECT_TRUE(st.cache_slots.empty());
  EXPECT_NO_THROW(s->Connect());  // nothing listens there
  s->Disconnect();
  // A repeated call must do no harm: the stop source and the channel are already gone.
  s->Disconnect();
}

TEST_F(LvmServiceTest, PoolIDSwitchMovesGroupRowsAndRefusesEmptyIDs) {
  auto s = Service();
  auto t = s->CreatePoolCache("raid5");
  // CreatePoolCache marks the pool as executing; this stands for the end of its creation.
  t->is_executing = false;
  t->AddRaidGroup(LvmRaidGroup{.id = "R1", .remnant_reason = "creation"});
  s->PoolCache()->PromotePool(t->id);
  CreateDBPool(db(), StoragePoolDB{.id = t->id, .number = 1, .prefer_raid_level = "raid5"},
               {RaidGroupDB{.id = "R1", .number = 1, .storage_pool_id = t->id, .remnant_reason = "creation"}});

  // An empty target ID has to be refused before anything is written, so both rows still carry the
  // temporary ID afterwards.
  EXPECT_THROW(s->UpdatePoolID(t->id, ""), vask::errors::Error);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools WHERE id = $1", {t->id}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE storage_pool_id = $1", {t->id}), 1);

  s->UpdatePoolID(t->id, "N");
  // The switch also clears the "creation" remnant, as the pool now has its lasting ID.
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE storage_pool_id = 'N' AND remnant_reason = ''"), 1);
  // The cached object itself is kept and only found under a new key, so pointers that others hold
  // stay current.
  EXPECT_EQ(s->PoolCache()->GetPool("N"), t);
  // A second service reads the same database, which shows that the switch was stored and not only
  // cached.
  auto again = Service();
  auto pools = again->GetStorage().pools;
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].id, "N");
  ASSERT_EQ(pools[0].raid_groups.size(), 1u);
  EXPECT_EQ(pools[0].raid_groups[0].id, "R1");
}

TEST_F(LvmServiceTest, LegacyMigrationRewritesEveryTableOrNothing) {
  auto prepare = [&] {
    // '42' is the storage ID passed to LegacyPool below; the pool update finds its row by it.
    db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level, id_for_migration) VALUES ('L', 1, '', '42')");
    db().Exec("INSERT INTO policies (id, storage_pool_id) VALUES (gen_random_uuid(), 'L')");
    db().Exec("INSERT INTO shared_drives (id, name, storage_pool_id) VALUES (gen_random_uuid(), 'd', 'L')");
  };
  prepare();
  LvmRaidGroup g{.id = "R1", .config_level = "raid5"};
  LegacyPool legacy(handle(), "L", "42");
  // The policies update fails: nothing may change.
  db().Exec("ALTER TABLE policies RENAME COLUMN storage_pool_id TO pool_ref");
  // The failure comes in the third statement, after the pool row was updated and the group
  // inserted. The two counts show that both changes were rolled back.
  EXPECT_THROW(legacy.Migrate("NEW", &g), vask::errors::Error);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools WHERE id = 'L' AND id_for_migration = '42'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups"), 0);
  db().Exec("ALTER TABLE policies RENAME COLUMN pool_ref TO storage_pool_id");

  // With the column name restored, the same object succeeds, so a failed migration can be
  // repeated.
  legacy.Migrate("NEW", &g);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools WHERE id = 'NEW' AND id_for_migration IS NULL "
                  "AND prefer_raid_level = 'raid5'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R1' AND storage_pool_id = 'NEW' AND number = 1"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE storage_pool_id = 'NEW'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE storage_pool_id = 'NEW'"), 1);
  // Refused by the argument check, before a transaction is opened.
  EXPECT_THROW(legacy.Migrate("", &g), vask::errors::Error);
}

TEST_F(LvmServiceTest, LegacyPoolWithoutHomesFolderIsAnErrorNotAMismatch) {
  LegacyPool legacy(handle(), "L", "42");
  try {
    legacy.StorageExists("/nonexistent-mount");
    // Reached only if nothing was thrown. A plain false would mean that the pool is a different
    // one, which a missing folder does not prove.
    FAIL();
  } catch (const vask::errors::Error& e) {
    // Each layer puts its text in front of its cause, so the outer message comes first and the
    // system's error last.
    EXPECT_TRUE(std::string(e.what()).starts_with("get current storage id: home dir not found")) << e.what();
  }
}

// A recorded sequence of firmware space reports, built from the bindings.
fwv2::Space Space(const std::string& uuid, const std::string& device, fwv2::RaidSyncAction action,
                  fwv2::SpaceState state = fwv2::SPACE_STATE_HEALTHY, std::uint64_t used = 10) {
  // With the defaults this is a healthy data volume mounted at /volume1, on one RAID 1 group with
  // two members. Tests vary only what they are about.
  fwv2::Space s;
  s.set_device(device);
  s.set_type(fwv2::SPACE_TYPE_DATA);
  s.set_state(state);
  auto* fs = s.mutable_info()->mutable_filesystem();
  fs->set_uuid(uuid);
  fs->set_mount_status(fwv2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
  fs->set_mount_point("/volume1");
  fs->set_used_bytes(used);
  auto* r = s.mutable_info()->add_raid();
  r->set_device("md1");
  // The group's ID follows from the device: "vg1" gives "R-vg1". Tests store a row with that ID
  // when a report is to be matched through its group.
  r->mutable_info()->set_uuid("R-" + device);
  r->mutable_info()->set_sync_action(action);
  r->mutable_info()->set_current_level(fwv2::RAID_LEVEL_1);
  // These are partitions of sda and sdb, the disks that Slots places in slots 1 and 2, so a member
  // can be traced to its slot.
  r->mutable_members()->add_names("sda3");
  r->mutable_members()->add_names("sdb3");
  return s;
}
PbList<fwv2::Space> Msg(std::vector<fwv2::Space> spaces) {
  PbList<fwv2::Space> l;
  for (auto& s : spaces) *l.Add() = s;
  return l;
}
PbList<fwv2::SlotDisk> Slots(fwv2::DeviceHealthStatus health) {
  PbList<fwv2::SlotDisk> l;
  // Both slots get the same health, so one call can turn every member of the reported volume bad.
  for (unsigned i : {1u, 2u}) {
    auto* s = l.Add();
    s->set_index(i);
    s->set_state(fwv2::SLOT_STATE_PRESENT);
    s->mutable_disk()->set_device(i == 1 ? "sda" : "sdb");
    s->mutable_disk()->set_status(health);
    s->mutable_disk()->mutable_info()->mutable_smart_info()->set_type(fwv2::DISK_TYPE_HDD);
  }
  return l;
}

TEST_F(LvmServiceTest, TemporaryPoolMatchedByDeviceKeepsItsID) {
  auto s = Service();
  auto t = s->CreatePoolCache("raid1");
  t->is_executing = false;
  // The report below has an empty file system ID, so this entry is what ties it to the temporary
  // pool. There is no new ID to switch to, and the pool keeps its own.
  s->PoolCache()->AddDevicePoolMap("vg1", t->id);
  s->UpdatePools(Msg({Space("", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  auto pools = s->GetStorage().pools;
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].id, t->id);
  EXPECT_EQ(pools[0].mount_point, "/volume1");
}

TEST_F(LvmServiceTest, PoolFoundOnTheDisksIsRegisteredOnce) {
  auto s = Service();
  Recorder<PoolStatusChangedEvent> status(*s, kEventPoolStatusChanged);
  fwv2::Space mounting = Space("", "vg2", fwv2::RAID_SYNC_ACTION_NONE);
  // The second volume has neither a file system ID nor a mount, so it must not be registered; only
  // F1 becomes a pool.
  mounting.mutable_info()->mutable_filesystem()->set_mount_status(fwv2::FILESYSTEM_MOUNT_STATUS_UNMOUNTED);
  s->UpdatePools(Msg({Space("F1", "vg1", fwv2::RAID_SYNC_ACTION_NONE), mounting}));
  auto pools = s->GetStorage().pools;
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].status, "kelvoStorageFound");
  EXPECT_EQ(pools[0].number, 1);
  ASSERT_EQ(status.Got().size(), 1u);
  // The old status is empty because the pool was unknown before this report.
  EXPECT_EQ(status.Got()[0].old_status, "");
  EXPECT_EQ(status.Got()[0].status, "kelvoStorageFound");
}

// The firmware may report a volume that is being created before the tool's
// output names it: it is this console's new pool, never announced as found
// on the disks. A foreign volume seen meanwhile is announced once the
// creation has ended.
TEST_F(LvmServiceTest, VolumeReportedWhileAPoolIsCreatedIsNotFoundOnTheDisks) {
  auto s = Service();
  Recorder<PoolStatusChangedEvent> status(*s, kEventPoolStatusChanged);
  auto t = s->CreatePoolCache("raid1");  // executing while it is created
  // "FW" matches no pool by ID, device or group. While another pool is executing, such a volume is
  // neither cached nor announced.
  s->UpdatePools(Msg({Space("FW", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  EXPECT_TRUE(status.Got().empty());
  EXPECT_FALSE(s->PoolCache()->GetPool("FW"));

  // The creation failed and ended: the volume is foreign after all.
  s->PoolCache()->DeletePool(t->id);
  // The same report is judged afresh. With no creation running, the volume now counts as found on
  // the disks.
  s->UpdatePools(Msg({Space("FW", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  ASSERT_EQ(status.Got().size(), 1u);
  EXPECT_EQ(status.Got()[0].pool_id, "FW");
  EXPECT_EQ(status.Got()[0].status, "kelvoStorageFound");
}

// Starts each test with pool P known from the database and reported as syncing, so that the next
// report is a change from a known state. Recorders are registered after this setup and do not see
// its events.
class MergeTest : public LvmServiceTest {
 protected:
  void SetUp() override {
    LvmServiceTest::SetUp();
    // Without a database s_ stays null, and the calls below would fail.
    if (IsSkipped() || HasFatalFailure()) return;
    db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('P', 1, 'raid1')");
    db().Exec("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('R-vg1', 1, 'P')");
    s_ = Service();
    // Disks come before pools, so that member names can be resolved to slots once the pool's
    // events need them.
    s_->UpdateDisks(Slots(fwv2::DEVICE_HEALTH_STATUS_HEALTHY), false);
    s_->UpdatePools(Msg({Space("P", "vg1", fwv2::RAID_SYNC_ACTION_SYNCING)}));
  }
  std::shared_ptr<LvmService> s_;
};

TEST_F(MergeTest, FinishedSyncNamesItsMemberDisks) {
  Recorder<PoolActionCompletedEvent> done(*s_, kEventPoolActionCompleted);
  Recorder<PoolUsageChangedEvent> usage(*s_, kEventPoolUsageChanged);
  // The action goes from syncing to none, which is what completes it.
  s_->UpdatePools(Msg({Space("P", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  ASSERT_EQ(done.Got().size(), 1u);
  // The event names the action that ended, not the current one, which is already none.
  EXPECT_EQ(done.Got()[0].pool_action, kRaidSyncActionSyncing);
  ASSERT_EQ(done.Got()[0].disks.size(), 2u);
  // Member sda3 lies on sda, which was reported at index 1, so its slot is "1".
  EXPECT_EQ(done.Got()[0].disks[0].slot_id, "1");
  EXPECT_TRUE(usage.Got().empty());  // usage unchanged
  EXPECT_EQ(s_->GetStorage().pools[0].status, "fullyOperational");
}

TEST_F(MergeTest, FailedIsPublishedLateOrAsSoonAsAMemberFails) {
  Recorder<PoolStatusChangedEvent> status(*s_, kEventPoolStatusChanged);
  auto start = std::chrono::steady_clock::now();
  s_->UpdatePools(Msg({Space("P", "vg1", fwv2::RAID_SYNC_ACTION_NONE, fwv2::SPACE_STATE_FAILED)}));
  // The members are still healthy, so the event is held back to give a failed disk time to be
  // reported.
  EXPECT_TRUE(status.Got().empty());
  // The held event is published by a background task; waiting for it also bounds the delay
  // measured below. With no failed member found, it goes out with an empty list.
  s_->WaitBackground();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_EQ(status.Got().size(), 1u);
  EXPECT_EQ(status.Got()[0].status, "failed");
  EXPECT_TRUE(status.Got()[0].failed_disks.empty());

  // Back to healthy, then failed again while the member disks turn failed.
  s_->UpdatePools(Msg({Space("P", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  // Broken disks are reported before the pool fails, so the event needs no wait and is there when
  // UpdatePools returns.
  s_->UpdateDisks(Slots(fwv2::DEVICE_HEALTH_STATUS_BROKEN), false);
  s_->UpdatePools(Msg({Space("P", "vg1", fwv2::RAID_SYNC_ACTION_NONE, fwv2::SPACE_STATE_FAILED)}));
  auto got = status.Got();
  // One event each for failed, healthy and failed again.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].status, "failed");
  // Both members count: sda3 and sdb3 lie on the two broken disks.
  EXPECT_EQ(got[2].failed_disks.size(), 2u);
}

TEST_F(MergeTest, ClearingARemnantKeepsTheStoredGroupNumber) {
  // The number 3 differs from the default first group number 1, so a write that numbers the groups
  // anew would show.
  db().Exec("UPDATE raid_groups SET number = 3, remnant_reason = 'creation' WHERE id = 'R-vg1'");
  auto s = Service();  // reloads the row: number 3, remnant "creation"
  s->UpdatePools(Msg({Space("P", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  // The healthy report clears the remnant in the row and must leave the number alone.
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R-vg1' AND number = 3 AND remnant_reason = ''"), 1);
  EXPECT_EQ(s->GetStorage().pools[0].raid_groups[0].number, 3);
}

TEST_F(MergeTest, StatusRules) {
  // Each case changes the cached pool, sends one report and names the expected status. The same
  // healthy, idle report gives "updating", "cannotSetup", "scrubbingPaused" or "scrubbing",
  // depending on the cached state and the sync_action file.
  struct Case {
    std::string name;
    std::function<void(LvmPool&)> before;
    fwv2::SpaceState state;
    fwv2::RaidSyncAction action;
    std::string sync_file;  // content of the array's sync_action file
    PoolStatus want;
  } cases[] = {
      {"executing keeps its status", [](LvmPool& c) { c.is_executing = true; c.status = "updating"; },
       fwv2::SPACE_STATE_HEALTHY, fwv2::RAID_SYNC_ACTION_NONE, "", "updating"},
      {"executing takes formatting", [](LvmPool& c) { c.is_executing = true; c.status = "updating"; },
       fwv2::SPACE_STATE_FORMATTING, fwv2::RAID_SYNC_ACTION_NONE, "", "formatting"},
      {"cannotSetup holds", [](LvmPool& c) { c.status = "cannotSetup"; }, fwv2::SPACE_STATE_HEALTHY,
       fwv2::RAID_SYNC_ACTION_NONE, "", "cannotSetup"},
      {"checking is scrubbing", [](LvmPool&) {}, fwv2::SPACE_STATE_HEALTHY, fwv2::RAID_SYNC_ACTION_CHECKING, "check",
       "scrubbing"},
      {"frozen is paused", [](LvmPool&) {}, fwv2::SPACE_STATE_HEALTHY, fwv2::RAID_SYNC_ACTION_NONE, "frozen\n",
       "scrubbingPaused"},
      {"resume window", [](LvmPool& c) { c.scrub_resuming_until = std::chrono::system_clock::now() + 1h; },
       fwv2::SPACE_STATE_HEALTHY, fwv2::RAID_SYNC_ACTION_NONE, "", "scrubbing"},
      {"failed with creation remnant", [](LvmPool& c) { c.raid_groups["R-vg1"].remnant_reason = "creation"; },
       fwv2::SPACE_STATE_FAILED, fwv2::RAID_SYNC_ACTION_NONE, "", "cannotSetup"},
  };
  // The process ID keeps test processes that run at the same time out of each other's folder.
  auto root = std::filesystem::temp_directory_path() / ("lvm-merge-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    std::filesystem::remove_all(root);
    // Copies the kernel's layout below /sys/block, where an array's state is read from
    // md1/md/sync_action.
    std::filesystem::create_directories(root / "md1" / "md");
    // The stream is a temporary and closes at the end of the statement, so the content is on file
    // before the service reads it.
    std::ofstream(root / "md1" / "md" / "sync_action") << c.sync_file;
    LvmServiceOptions o;
    o.sys_block = root.string();
    o.failed_event_wait = 10ms;
    o.smart_check = [](const std::string&) { return false; };
    // A new service for each case, so no status or remnant carries over from the one before.
    auto s = std::make_shared<LvmService>(vask::logger::Logger(), handle(), std::nullopt, o);
    Recorder<ScrubProgressEvent> progress(*s, kEventPoolScrubProgress);
    s->UpdatePools(Msg({Space("P", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));  // fully operational, md1
    auto pool = s->PoolCache()->GetPool("P");
    {
      std::unique_lock l(pool->mu);
      // Runs between the two reports: the first ties the pool to its device and group, and the
      // second is merged into the state set here.
      c.before(*pool);
    }
    auto space = Space("P", "vg1", c.action, c.state);
    space.mutable_info()->mutable_raid(0)->mutable_info()->set_current_level(fwv2::RAID_LEVEL_5);
    s->UpdatePools(Msg({space}));
    // A failed state may leave a delayed publication running; it has to end before the next case
    // starts.
    s->WaitBackground();
    EXPECT_EQ(s->GetStorage().pools[0].status, c.want) << c.name;
    if (c.action == fwv2::RAID_SYNC_ACTION_CHECKING) {
      ASSERT_EQ(progress.Got().size(), 1u) << c.name;
      // The progress event identifies the array by its device; the group's ID is left empty.
      EXPECT_EQ(progress.Got()[0].raid_groups[0].id, "");
      EXPECT_EQ(progress.Got()[0].raid_groups[0].device, "md1");
    }
  }
  std::filesystem::remove_all(root);
}

TEST_F(MergeTest, RemovedVolumeLeavesAKnownPoolNotFound) {
  Recorder<PoolStatusChangedEvent> status(*s_, kEventPoolStatusChanged);
  // The message carries only device and state, so the pool has to be found by the device that the
  // setup's report recorded.
  fwv2::Space removed;
  removed.set_device("vg1");
  removed.set_state(fwv2::SPACE_STATE_REMOVED);
  s_->UpdatePools(Msg({removed}));
  auto pools = s_->GetStorage().pools;
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].status, "storageNotFound");
  // The group stays with the pool but lets go of its device, which no longer exists.
  EXPECT_EQ(pools[0].raid_groups[0].device, "");
  ASSERT_EQ(status.Got().size(), 1u);
  EXPECT_EQ(status.Got()[0].status, "storageNotFound");
}

TEST_F(LvmServiceTest, RaidGroupMatchOfAnExecutingPoolWaitsForTheIDSwitch) {
  auto s = Service();
  auto t = s->CreatePoolCache("raid1");  // executing while it is created
  t->AddRaidGroup(LvmRaidGroup{.id = "R-vg1", .device = "md1"});
  // Makes the report below match by its group "R-vg1", as neither its ID "FW" nor its device is
  // known.
  s->PoolCache()->AddRaidPoolMap("R-vg1", t->id);
  s->PoolCache()->PromotePool(t->id);
  CreateDBPool(db(), StoragePoolDB{.id = t->id, .number = 1, .prefer_raid_level = "raid1"},
               {RaidGroupDB{.id = "R-vg1", .number = 1, .storage_pool_id = t->id}});
  s->UpdatePools(Msg({Space("FW", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  // Switching the ID while the creation still runs would take it away from the running operation,
  // so the match alone changes nothing yet.
  EXPECT_EQ(s->PoolCache()->GetPool(t->id), t);
  t->SetExecuting(false);
  s->UpdatePools(Msg({Space("FW", "vg1", fwv2::RAID_SYNC_ACTION_NONE)}));
  // The identical report now switches the ID, on the same cached object and in the group's row.
  EXPECT_EQ(s->PoolCache()->GetPool("FW"), t);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE storage_pool_id = 'FW'"), 1);
}

TEST_F(LvmServiceTest, PostRestoreDropsTheOtherBackendsPoolsAndReloads) {
  db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level, storage_type) VALUES "
            "('Z', 1, 'raidz1', 'zfs'), ('L', 2, 'raid5', 'lvm')");
  auto s = Service();
  s->Connect();
  // PostRestore disconnects and reconnects on its own, so it may be called on a connected service.
  // It returns the IDs of the deleted rows.
  EXPECT_EQ(s->PostRestore(), std::vector<std::string>{"Z"});
  auto pools = s->GetStorage().pools;
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].id, "L");
  // Nothing is left to delete, so a second call returns an empty list and keeps "L".
  EXPECT_TRUE(s->PostRestore().empty());
  s->Disconnect();
}

TEST_F(LvmServiceTest, LeftOverCacheVolumeMakesItsDanglingSlotsPairFormat) {
  LvmServiceOptions o;
  // Long enough for the first snapshot to catch the slots as "processing", short enough to keep
  // the test quick.
  o.dangling_check_delay = 100ms;
  o.smart_check = [](const std::string&) { return false; };
  auto s = std::make_shared<LvmService>(vask::logger::Logger(), handle(), std::nullopt, o);
  PbList<fwv2::SlotDisk> slots;
  for (unsigned i : {1u, 2u}) {
    auto* d = slots.Add();
    d->set_index(i);
    d->set_state(fwv2::SLOT_STATE_PRESENT);
    d->mutable_disk()->set_device("nvme" + std::to_string(i) + "n1");
    d->mutable_disk()->set_status(fwv2::DEVICE_HEALTH_STATUS_HEALTHY);
    d->mutable_disk()->mutable_info()->mutable_smart_info()->set_type(fwv2::DISK_TYPE_SSD);
    // The firmware calls the disks assigned although no pool here uses them, which is what makes
    // them candidates for dangling slots.
    d->mutable_disk()->mutable_info()->set_assignment_state(fwv2::DISK_ASSIGNMENT_STATE_ASSIGNED);
  }
  s->UpdateDisks(slots, true);
  // A cache volume without file system whose only group is made of the two slots.
  fwv2::Space cache;
  cache.set_device("vgc");
  cache.set_type(fwv2::SPACE_TYPE_DATA);
  cache.set_state(fwv2::SPACE_STATE_HEALTHY);
  auto* r = cache.mutable_info()->add_raid();
  r->set_device("md9");
  r->mutable_info()->set_uuid("RC");
  // Partition names of the two slot devices, nvme1n1 and nvme2n1, link the group to the slots.
  r->mutable_members()->add_names("nvme1n1p1");
  r->mutable_members()->add_names("nvme2n1p1");
  s->UpdatePools(Msg({cache}));
  EXPECT_TRUE(s->GetStorage().pools.empty());  // not registered as a pool
  auto slots_now = s->GetStorage().cache_slots;
  ASSERT_EQ(slots_now.size(), 2u);
  EXPECT_EQ(slots_now[0].state, "processing");
  // The pair format is looked up only for slots already marked as dangling, and that check has not
  // run yet.
  EXPECT_FALSE(slots_now[0].pair_format);
  // Each slot turns on its own check: wait for both.
  auto both_foreign = [&] {
    auto now = s->GetStorage().cache_slots;
    return now.size() == 2 && now[0].state == "foreign" && now[1].state == "foreign";
  };
  // Polls for up to 250 × 20 ms, which is 5 s, and stops as soon as both have turned.
  for (int i = 0; i < 250 && !both_foreign(); ++i) std::this_thread::sleep_for(20ms);
  slots_now = s->GetStorage().cache_slots;
  EXPECT_EQ(slots_now[0].state, "foreign");
  EXPECT_TRUE(slots_now[0].pair_format);
  EXPECT_TRUE(slots_now[1].pair_format);
}

TEST_F(LvmServiceTest, DriveFailureAnalyticsRows) {
  auto s = Service();
  s->CollectDriveFailureAnalytics("M", "F1", "optimal", "atRisk");
  s->CollectDriveFailureAnalytics("M", "", "atRisk", "failed");
  // A recovery is not a failure and writes no row, so three calls leave two.
  s->CollectDriveFailureAnalytics("M", "", "failed", "optimal");
  EXPECT_EQ(Count("SELECT count(*) FROM analytics_drive_records"), 2);
  // An empty firmware version leaves the key out of the JSON instead of storing an empty text; the
  // ? operator tests whether a key exists.
  EXPECT_EQ(Count("SELECT count(*) FROM analytics_drive_records WHERE info->>'status' = 'failed' "
                  "AND NOT info ? 'firmware_version'"),
            1);
}

}  // namespace
}  // namespace sundrel::storage
