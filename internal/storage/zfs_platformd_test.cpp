// The ZFS backend against the sandbox's stand-ins: the pool tool's model
// (pools created by the sub-tasks or behind the program's back, resilvers,
// scrubs and hot spares on the sandbox clock), and platformd's firmware
// streams in ZFS mode.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/events.h"
#include "internal/storage/repository.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_subtask.h"
#include "platform/control/zfs_pools.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "platform/testing/sandbox_env.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::Eventually;
using Argv = std::vector<std::string>;

// The device key of a bay's data partition: bay 1 gives "ata-DISK_1-part5". It has to agree with
// the by_id names set in SetUp, or pool members would not match their disks.
std::string Key(const std::string& slot) { return "ata-DISK_" + slot + "-part5"; }

// Runs a ZfsService against platformd and a temporary database. A test arranges pools with the
// pool tool or by editing its model, moves the sandbox clock, calls UpdatePoolsFromZstgcore and
// then compares the pool cache, the recorded events and the logged commands. Most tests refresh by
// hand and do without Connect, so state changes at known points.
class ZfsPlatformdTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    // Without a server db_ stays null, and the tests check it first and skip themselves.
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    int n = 0;
    for (const char* slot : {"1", "2", "3", "4"}) {
      platform::control::Disk d;
      // Bays 1 to 4 become sda to sdd.
      d.device = "sd" + std::string(1, static_cast<char>('a' + n++));
      d.serial = std::string("S") + slot;
      d.by_id = std::string("ata-DISK_") + slot;
      d.size = 4'000'000'000'000ULL;
      control().PutDisk({false, slot}, d);
    }
  }
  void TearDown() override {
    // The service stops first, while the database and platformd it uses still exist.
    if (svc_) svc_->Disconnect();
    svc_.reset();
    db_.reset();
    temp_.reset();
    PlatformdTest::TearDown();
  }

  // The service over the stored ZFS pools `stored`, its streams pointed at
  // platformd.
  ZfsService& Service(const std::vector<std::string>& stored) {
    int number = 0;
    for (const auto& id : stored) {
      // The rows are in the database before the service is built, numbered from 1 in the order
      // given.
      StoragePoolDB row{.id = id, .number = ++number, .prefer_raid_level = "mirror", .storage_type = "zfs"};
      NewStoragePoolRepository(db_)->Create(row);
    }
    json config = ConfigWithEndpoints(json::object());
    config["storage"]["grpc"]["retryInterval"] = "200ms";
    // An interval of one hour keeps this periodic check from firing during a test.
    config["storage"]["zfs"]["storageImportServiceCheckInterval"] = "1h";
    svc_ = NewZFSService(log_.Logger(), db_, vask::config::Section("storage", config["storage"]),
                         [](const std::string&) { return std::string("activating"); },
                         [](const std::string&) { return false; });
    // Subscribed before the service is handed out, so events of the first refresh are recorded
    // too. The name is copied into each callback because one list collects all three kinds.
    for (const auto& name : {kEventPoolStatusChanged, kEventPoolScrubProgress, kEventPoolScrubCompleted}) {
      svc_->Bus().Observable(name)->Register(vask::observer::subscriber::New(
          [this, n = std::string(name)](const std::any& v) { events_.emplace_back(n, v); }));
    }
    return *svc_;
  }
  // A mirror of bays 1 and 2 made with the pool tool.
  void MirrorOnTheTool(const std::string& pool) {
    // All four bays are initialised although the mirror takes two. Bays 3 and 4 stay free for the
    // tests that import another pool or step in a spare.
    ASSERT_EQ(platform::testing::RunProgram(
                  {"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3,4", "--feature", "zfs"})
                  .exit_code,
              0);
    auto r = platform::testing::RunProgram({"sudo", "zstgcore", "pool", "create", pool, "-p",
                                            "dedup_table_quota=4G", "--vdev", "mirror:" + Key("1") + " " + Key("2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Changes the pool tool's stored state without the service knowing. The lock spans load, edit
  // and save, so another holder of it cannot write in between and lose its change.
  void EditModel(const std::function<void(json&)>& edit) {
    const std::string dir = layout().state_dir;
    platform::control::ZfsPoolsLock lock(dir);
    json doc = platform::control::LoadZfsPools(dir);
    edit(doc);
    platform::control::SaveZfsPools(dir, doc);
  }
  std::string StatusOf(const std::string& id) const {
    auto pool = svc_->PoolCache().GetPool(id);
    // The word absent keeps a pool missing from the cache apart from one with some status, and
    // spares the callers a null check.
    return pool ? pool->ToPool().status : "absent";
  }
  // Picks the recorded events of one name, in the order they came. T has to be the type published
  // under that name, otherwise any_cast throws and the test fails.
  template <typename T>
  std::vector<T> Of(std::string_view name) const {
    std::vector<T> out;
    for (const auto& [n, v] : events_) {
      if (n == name) out.push_back(std::any_cast<const T&>(v));
    }
    return out;
  }
  std::vector<PoolStatusChangedEvent> StatusChanges(const std::string& pool) const {
    std::vector<PoolStatusChangedEvent> out;
    for (const auto& e : Of<PoolStatusChangedEvent>(kEventPoolStatusChanged)) {
      if (e.pool_id == pool) out.push_back(e);
    }
    return out;
  }
  std::vector<Argv> Commands() const {
    std::vector<Argv> out;
    for (const auto& c : control().Commands()) {
      Argv a = c.argv;
      // The log keeps sudo as a flag; putting it back in front lets a test compare the full
      // command line.
      if (c.via_sudo) a.insert(a.begin(), "sudo");
      out.push_back(a);
    }
    return out;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<ZfsService> svc_;
  std::vector<std::pair<std::string, std::any>> events_;
};

TEST_F(ZfsPlatformdTest, ACreationOnTheStandInStoresItsRowsAndPromotesThePool) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  ZfsService& svc = Service({});
  // The pool starts as a temporary entry, and the subtask reuses its ID as pool ID and name. That
  // shared ID lets the later steps find the entry.
  auto tmp = svc.CreatePoolCache(std::string(kRaidLevelZ1));
  auto create = std::make_shared<SubTaskZFSCreatePool>(ZfsSubTaskDeps{});
  create->tmp_pool_id = tmp->id;
  create->pool_name = tmp->id;
  create->pool_number = 1;
  create->raid_level = std::string(kRaidLevelZ1);
  for (const char* slot : {"1", "2", "3"}) {
    DiskLocation l;
    l.slot_id = slot;
    l.slot_index = static_cast<std::uint32_t>(std::stoul(slot));
    l.preferred_device_key = Key(slot);
    l.disk_type = std::string(kDiskTypeHDD);
    l.enclosure_type = std::string(kEnclosureTypeMain);
    l.location = "main";
    create->disk_locations.push_back(l);
  }
  create->metadata = {{std::string(kSubTaskMetaTargetNumber), 1}};
  // Runs the subtask directly, without a task around it. It is given the service's own bus, so
  // what it publishes reaches the service's subscribers before the checks below.
  auto out = create->Execute(vask::ctx::Background(), {}, svc.Bus());
  ASSERT_FALSE(out.error) << out.error->what();

  ASSERT_EQ(svc.PoolCache().Pools().size(), 1u);  // promoted
  EXPECT_EQ(svc.PoolCache().Pools()[0]->id, tmp->id);
  // Creation alone leaves the pool mounting; the added event below is what makes it operational.
  EXPECT_EQ(StatusOf(tmp->id), kPoolStatusMounting);
  auto rows = db_->Query("SELECT id FROM storage_pools");
  ASSERT_EQ(rows.Size(), 1u);
  EXPECT_EQ(rows[0].Get<std::string>("id"), tmp->id);
  // The group row has to refer to the pool row, so one group is looked up by the pool's ID.
  EXPECT_EQ(db_->Query("SELECT id FROM raid_groups WHERE storage_pool_id = $1", {tmp->id}).Size(), 1u);

  svc.Bus().Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = tmp->id});
  EXPECT_EQ(StatusOf(tmp->id), kPoolStatusFullyOperational);
}

TEST_F(ZfsPlatformdTest, DisksFromTheStreamsJoinThePoolTheyBelongTo) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  MirrorOnTheTool("P1");
  ZfsService& svc = Service({"P1"});
  svc.Connect();
  // Reads a disk's pool under its lock. A disk the streams have not delivered yet reads as absent,
  // which keeps it apart from a disk that has arrived but belongs to no pool.
  auto pool_of = [&](const std::string& slot) {
    auto d = svc.DiskCache().GetDisk(slot);
    if (!d) return std::string("absent");
    std::shared_lock l(d->mu);
    return d->pool_id;
  };
  ASSERT_TRUE(Eventually([&] { return pool_of("4") == ""; }, 10s));
  // Asked for explicitly once the disks are in the cache, so their membership does not depend on
  // when a background refresh happens to run.
  svc.UpdatePoolsFromZstgcore();
  EXPECT_EQ(pool_of("1"), "P1");
  EXPECT_EQ(pool_of("2"), "P1");
  // Bay 3 was initialised like the others but is not in the mirror, so it must not be assigned to
  // P1.
  EXPECT_EQ(pool_of("3"), "");
  EXPECT_EQ(StatusOf("P1"), kPoolStatusFullyOperational);
}

TEST_F(ZfsPlatformdTest, APoolImportedBehindTheProgramsBackEntersOnceAndIsNeverMerged) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  MirrorOnTheTool("P1");
  ZfsService& svc = Service({"P1"});
  // X1 has no row in the database and exists in the tool's model alone, which is how the service
  // can tell it from a pool of its own.
  EditModel([](json& doc) { platform::control::ImportZfsPool(doc, "X1", "mirror", {Key("3"), Key("4")}); });
  svc.UpdatePoolsFromZstgcore();
  EXPECT_EQ(StatusOf("X1"), kPoolStatusDorvoStorageFound);
  // A faulted member would change the status of an established pool. X1 has to keep the status it
  // entered with.
  EditModel([](json& doc) { platform::control::SetZfsMemberState(doc, "X1", Key("3"), "FAULTED"); });
  svc.UpdatePoolsFromZstgcore();
  svc.UpdatePoolsFromZstgcore();
  EXPECT_EQ(StatusOf("X1"), kPoolStatusDorvoStorageFound);
  // Three refreshes saw the pool, but just its first appearance publishes a status.
  EXPECT_EQ(StatusChanges("X1").size(), 1u);
}

TEST_F(ZfsPlatformdTest, AResilverShowsSyncingOrRepairingThenEndsWithOneStatusEvent) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  MirrorOnTheTool("P1");
  ZfsService& svc = Service({"P1"});
  svc.UpdatePoolsFromZstgcore();
  ASSERT_EQ(StatusOf("P1"), kPoolStatusFullyOperational);
  // Both rounds use the same pool, so the first has to end fully operational for the second to
  // start from a healthy state.
  for (bool degraded : {false, true}) {
    SCOPED_TRACE(degraded ? "degraded" : "healthy");
    EditModel([&](json& doc) {
      // The member's state decides the case: a resilver with a degraded member is a repair, one
      // with healthy members is a sync.
      if (degraded) platform::control::SetZfsMemberState(doc, "P1", Key("2"), "DEGRADED");
      platform::control::StartZfsScan(doc, "P1", "RESILVER", control().Clock().now, 60s);
    });
    svc.UpdatePoolsFromZstgcore();
    const Pool p = svc.PoolCache().GetPool("P1")->ToPool();
    EXPECT_EQ(p.status, degraded ? kPoolStatusRepairing : kPoolStatusSyncing);
    ASSERT_EQ(p.raid_groups.size(), 1u);
    // While the resilver runs, the pool names the group being worked on, here its single mirror.
    EXPECT_EQ(p.active_raid_group_id, p.raid_groups[0].id);

    // Drops the events from the start of the resilver, so the count below covers its end alone.
    events_.clear();
    // The member has to be healthy again before the refresh, otherwise the pool could not return
    // to fully operational.
    if (degraded) EditModel([](json& doc) { platform::control::SetZfsMemberState(doc, "P1", Key("2"), ""); });
    // The scan was set to last 60 seconds, so 61 puts the clock just past its end without any real
    // waiting.
    control().AdvanceClock(61s);
    svc.UpdatePoolsFromZstgcore();
    // A second refresh of the same state must not publish the status again.
    svc.UpdatePoolsFromZstgcore();
    EXPECT_EQ(StatusOf("P1"), kPoolStatusFullyOperational);
    ASSERT_EQ(StatusChanges("P1").size(), 1u);
    EXPECT_EQ(StatusChanges("P1")[0].status, kPoolStatusFullyOperational);
  }
}

TEST_F(ZfsPlatformdTest, ARaidzExpansionShowsItsGroupExpandingUntilTheClockPassesItsEnd) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  ASSERT_EQ(platform::testing::RunProgram(
                {"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3,4", "--feature", "zfs"})
                .exit_code,
            0);
  // Three bays form the group, and bay 4 stays outside it.
  ASSERT_EQ(platform::testing::RunProgram({"sudo", "zstgcore", "pool", "create", "P1", "-p", "dedup_table_quota=4G",
                                           "--vdev", "raidz1:" + Key("1") + " " + Key("2") + " " + Key("3")})
                .exit_code,
            0);
  ZfsService& svc = Service({"P1"});
  EditModel([&](json& doc) {
    // The group is addressed by the name the tool gave it: the first raidz1 group of the pool is
    // "raidz1-0".
    platform::control::StartZfsExpansion(doc, "P1", "raidz1-0", control().Clock().now, 60s);
  });
  svc.UpdatePoolsFromZstgcore();
  auto expanding = [&] {
    const auto groups = svc.PoolCache().GetPool("P1")->Snapshot().raid_groups;
    // An empty group map gives false, so begin() is not dereferenced when there is no group.
    return !groups.empty() && groups.begin()->second.is_expanding;
  };
  EXPECT_TRUE(expanding());
  EXPECT_EQ(StatusOf("P1"), kPoolStatusExpanding);
  // One second past the 60 of the expansion; the flag on the group and the status of the pool have
  // to clear in the same refresh.
  control().AdvanceClock(61s);
  svc.UpdatePoolsFromZstgcore();
  EXPECT_FALSE(expanding());
  EXPECT_EQ(StatusOf("P1"), kPoolStatusFullyOperational);
}

TEST_F(ZfsPlatformdTest, AScrubPublishesProgressThenOneCompletion) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  MirrorOnTheTool("P1");
  ZfsService& svc = Service({"P1"});
  svc.UpdatePoolsFromZstgcore();
  ASSERT_EQ(platform::testing::RunProgram({"sudo", "zstgcore", "pool", "scrub", "P1"}).exit_code, 0);
  // Puts the clock inside the scrub, so that the refresh finds it running with some progress made.
  control().AdvanceClock(10s);
  svc.UpdatePoolsFromZstgcore();
  EXPECT_EQ(StatusOf("P1"), kPoolStatusScrubbing);
  EXPECT_FALSE(Of<ScrubProgressEvent>(kEventPoolScrubProgress).empty());

  // Paused, it reports no progress however long the pause lasts.
  ASSERT_EQ(platform::testing::RunProgram({"sudo", "zstgcore", "pool", "scrub", "P1", "--pause"}).exit_code, 0);
  // This refresh takes in the pause itself, so whatever it publishes is already part of the count
  // taken next.
  svc.UpdatePoolsFromZstgcore();
  const std::size_t before = Of<ScrubProgressEvent>(kEventPoolScrubProgress).size();
  // Two minutes would be long enough for the scrub to finish if the pause did not hold it.
  control().AdvanceClock(120s);
  svc.UpdatePoolsFromZstgcore();
  svc.UpdatePoolsFromZstgcore();
  EXPECT_EQ(Of<ScrubProgressEvent>(kEventPoolScrubProgress).size(), before);
  EXPECT_TRUE(Of<ScrubCompletedEvent>(kEventPoolScrubCompleted).empty());

  // The same command that started the scrub resumes it when it is paused.
  ASSERT_EQ(platform::testing::RunProgram({"sudo", "zstgcore", "pool", "scrub", "P1"}).exit_code, 0);
  control().AdvanceClock(60s);
  svc.UpdatePoolsFromZstgcore();
  // The finished scrub is still reported by the tool on the second refresh, and it must not be
  // announced again.
  svc.UpdatePoolsFromZstgcore();
  EXPECT_EQ(StatusOf("P1"), kPoolStatusFullyOperational);
  const auto done = Of<ScrubCompletedEvent>(kEventPoolScrubCompleted);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].pool_id, "P1");
  // The completion names the groups that were scrubbed, here the one mirror, with the ID the pool
  // cache uses.
  EXPECT_EQ(done[0].raid_group_ids, (std::vector<std::string>{svc.PoolCache().GetPool("P1")->ToPool().raid_groups[0].id}));
}

TEST_F(ZfsPlatformdTest, AFailedDiskASpareSteppedInForIsDetached) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  MirrorOnTheTool("P1");
  ZfsService& svc = Service({"P1"});
  // Sets up the moment after a failure: bay 1 is faulted and the spare in bay 3 has taken its
  // place, with both still in the pool.
  EditModel([](json& doc) {
    platform::control::SetZfsMemberState(doc, "P1", Key("1"), "FAULTED");
    platform::control::StepInZfsSpare(doc, "P1", Key("1"), Key("3"));
  });
  // Leaves out the commands of the setup, so the search below sees what the refresh itself ran.
  control().ClearCommands();
  svc.UpdatePoolsFromZstgcore();
  const Argv detach{"sudo", "zstgcore", "pool", "detach-disk", "P1", Key("1")};
  const auto commands = Commands();
  // Other commands may surround the detach, so it is searched for rather than expected at a fixed
  // position.
  EXPECT_NE(std::find(commands.begin(), commands.end(), detach), commands.end());
  // The tool carried it out: the spare is a member for good.
  svc.UpdatePoolsFromZstgcore();
  const auto members = svc.PoolCache().GetPool("P1")->Snapshot().raid_groups.begin()->second.members;
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  // Sorted because the order of the members after the detach does not matter here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{Key("2"), Key("3")}));
}

TEST_F(ZfsPlatformdTest, AnAttachedExpansionUnitBringsItsDisksAndDetachingTakesThemAway) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  for (const char* slot : {"exp-1-1", "exp-1-2"}) {
    platform::control::Disk d;
    // Index 6 is the last character of the slot name, so "exp-1-1" gives device sdx1, serial E1
    // and ata-EXP_1.
    d.device = std::string("sdx") + slot[6];
    d.serial = std::string("E") + slot[6];
    d.by_id = std::string("ata-EXP_") + slot[6];
    d.size = 4'000'000'000'000ULL;
    control().PutDisk({false, slot}, d);
  }
  json on = {{"supported", true}};
  // Support for expansion units is switched on before unit 1 is attached.
  control().Call("PUT", "/expansions/support", &on);
  json running = json::object();
  control().Call("PUT", "/expansions/1", &running);
  ZfsService& svc = Service({});
  std::vector<std::string> seen;
  // Subscribed before Connect, because the unit is already attached and its events can come with
  // the first messages of the streams.
  for (const auto& name : {kEventExpansionConnected, kEventExpansionStatusChanged, kEventExpansionDisconnected}) {
    svc.Bus().Observable(name)->Register(
        vask::observer::subscriber::New([&seen, n = std::string(name)](const std::any&) { seen.push_back(n); }));
  }
  svc.Connect();
  // Collects the slot IDs from the service's storage view and not from the disk cache, so the test
  // also covers how disks are assigned to their unit.
  auto unit_disks = [&] {
    std::vector<std::string> ids;
    for (const auto& e : svc.GetStorage().expansions) {
      for (const auto& d : e.disks) ids.push_back(d.slot_id);
    }
    return ids;
  };
  ASSERT_TRUE(Eventually([&] { return unit_disks().size() == 2; }, 10s));
  EXPECT_EQ(unit_disks(), (std::vector<std::string>{"exp-1-1", "exp-1-2"}));
  // An exact comparison: connected comes first, the status follows, each once, and no disconnect
  // has been reported.
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(kEventExpansionConnected),
                                            std::string(kEventExpansionStatusChanged)}));

  control().Call("DELETE", "/expansions/1", nullptr);
  ASSERT_TRUE(Eventually([&] { return svc.DiskCache().GetDisk("exp-1-1") == nullptr; }, 10s));
  // Two refreshes after the detach make sure that updating the pools does not bring the removed
  // disks back.
  svc.UpdatePoolsFromZstgcore();
  svc.UpdatePoolsFromZstgcore();
  EXPECT_EQ(svc.DiskCache().GetDisk("exp-1-1"), nullptr);
  EXPECT_EQ(svc.DiskCache().GetDisk("exp-1-2"), nullptr);
  // The storage view has to agree with the cache and list no disks under any unit.
  EXPECT_TRUE(unit_disks().empty());
}

}  // namespace
}  // namespace sundrel::storage
