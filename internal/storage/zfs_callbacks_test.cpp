#include "internal/storage/zfs_callbacks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/events.h"
#include "internal/storage/repository.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_test_util.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using nlohmann::json;

// One pool as the pool tool reports it: a mirror (GUID 5) of the disks in
// bays 1 and 2.
json MirrorPool(const std::string& name) {
  // Each vdev is keyed by its own name, as the tool nests them: root, mirror, partitions. The GUID
  // 5 becomes the group ID "5" used in the events and rows below. The partitions ata-D1-part5 and
  // ata-D2-part5 belong to disks whose by-id names are ata-D1 and ata-D2.
  return {{"name", name}, {"state", "ONLINE"}, {"pool_guid", 99},
          {"vdevs", {{name, {{"name", name}, {"vdev_type", "root"}, {"state", "ONLINE"}, {"vdevs", {
            {"mirror-0", {{"name", "mirror-0"}, {"vdev_type", "mirror"}, {"state", "ONLINE"}, {"guid", 5},
                          {"alloc_space", 64}, {"def_space", 4096}, {"vdevs", {
              {"ata-D1-part5", {{"name", "ata-D1-part5"}, {"vdev_type", "disk"}, {"state", "ONLINE"}}},
              {"ata-D2-part5", {{"name", "ata-D2-part5"}, {"vdev_type", "disk"}, {"state", "ONLINE"}}}}}}}}}}}}}};
}

// A service built for start-up (its callbacks subscribed) over a real
// PostgreSQL and a pool tool on PATH printing the document in a file.
class ZfsCallbacksTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here; otherwise the migration would run without a database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // Put on PATH before the service is built, so the tool is there for anything that calls it.
    tool_ = std::make_unique<testing::PoolToolOnPath>();
    svc_ = NewZFSService(log_.Logger(), handle(), vask::config::Section("storage", json::object()),
                         [](const std::string&) { return std::string("activating"); },
                         [](const std::string&) { return false; });
  }
  void TearDown() override {
    // The service goes first, while the tool and the database it uses still exist. After a skipped
    // SetUp both pointers are null and the resets do nothing.
    svc_.reset();
    tool_.reset();
    DatabaseTest::TearDown();
  }
  void WriteStatus(const json& doc) { tool_->WriteStatus(doc.dump()); }
  // The status a client would see, or "absent" when the cache has no such pool. It works for
  // temporary and established pools alike.
  std::string StatusOf(const std::string& id) const {
    auto pool = svc_->PoolCache().GetPool(id);
    return pool ? pool->ToPool().status : "absent";
  }
  // Runs a query whose single column is named v and returns its rows as strings, so a test
  // compares the rows and their number at once.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& r : handle()->Query(sql)) out.push_back(r.Get<std::string>("v"));
    return out;
  }
  // Two disks of the pool-to-be in bays 1 and 2, "initializing".
  void InitializingDisks() {
    for (const char* slot : {"1", "2"}) {
      auto d = testing::MainBayDisk(slot);
      d->operation_status = std::string(kDiskOperationStatusInitializing);
      svc_->DiskCache().UpdateDisks({d}, svc_->Bus(), {}, {}, {});
    }
  }
  std::string DiskOperation(const std::string& slot) const {
    auto d = svc_->DiskCache().GetDisk(slot);
    if (!d) return "absent";
    // The field is guarded by the disk's own mutex, so it is read under the shared lock.
    std::shared_lock l(d->mu);
    return d->operation_status;
  }
  // A created pool, promoted and stored, as the creation leaves it.
  std::string CreatedPool() {
    // The final ID is the same as the temporary one, so the document written for the tool stays
    // right after the promotion. The public added event is not sent; a test that needs a fully
    // operational pool publishes it itself.
    auto tmp = svc_->CreatePoolCache(std::string(kRaidLevelMirror));
    WriteStatus({{tmp->id, MirrorPool(tmp->id)}});
    svc_->Bus().Publish(kEventInternalPoolInitialized,
                        ZfsPoolInitializedInternalEvent{.tmp_pool_id = tmp->id, .pool_name = tmp->id, .vdev_ids = {"5"}});
    svc_->Bus().Publish(kEventInternalZfsPoolAdded,
                        ZfsPoolAddedInternalEvent{.tmp_pool_id = tmp->id, .pool_id = tmp->id,
                                                  .slot_ids = {"1", "2"},
                                                  .status = std::string(kOperationStatusSuccessful)});
    return tmp->id;
  }

  std::unique_ptr<testing::PoolToolOnPath> tool_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<ZfsService> svc_;
};

TEST_F(ZfsCallbacksTest, ACreationStoresThePoolAndItsGroupsThenPromotesItAndClearsItsDisks) {
  InitializingDisks();
  auto tmp = svc_->CreatePoolCache(std::string(kRaidLevelMirror));
  // Written before the first event, because its callback refreshes and would otherwise find no
  // group to store.
  WriteStatus({{tmp->id, MirrorPool(tmp->id)}});

  svc_->Bus().Publish(kEventInternalPoolInitialized,
                      ZfsPoolInitializedInternalEvent{.tmp_pool_id = tmp->id, .pool_name = tmp->id, .vdev_ids = {"5"}});
  // Stored after the refresh brought the group from the tool.
  EXPECT_EQ(Column("SELECT id AS v FROM storage_pools"), std::vector<std::string>{tmp->id});
  // One row joined to "5:<pool ID>:data": the group's GUID as ID, its pool, and the data type that
  // a plain mirror gets.
  EXPECT_EQ(Column("SELECT id || ':' || storage_pool_id || ':' || group_type AS v FROM raid_groups"),
            std::vector<std::string>{"5:" + tmp->id + ":data"});
  EXPECT_EQ(StatusOf(tmp->id), kPoolStatusMounting);
  // The pool can be found by ID but is still temporary; it moves to the established pools with the
  // next event.
  EXPECT_TRUE(svc_->PoolCache().Pools().empty());

  svc_->Bus().Publish(kEventInternalZfsPoolAdded,
                      ZfsPoolAddedInternalEvent{.tmp_pool_id = tmp->id, .pool_id = tmp->id, .slot_ids = {"1", "2"},
                                                .status = std::string(kOperationStatusSuccessful)});
  ASSERT_EQ(svc_->PoolCache().Pools().size(), 1u);
  EXPECT_EQ(svc_->PoolCache().Pools()[0]->id, tmp->id);
  EXPECT_TRUE(svc_->PoolCache().TmpPools().empty());
  // The marks set at the start were cleared by the internal added event, before the public one is
  // sent.
  EXPECT_EQ(DiskOperation("1"), "");
  EXPECT_EQ(DiskOperation("2"), "");

  int synced = 0;
  std::vector<std::string> monitored;
  ZfsComponents c;
  c.sync_hot_spares = [&] { ++synced; };
  c.start_pool_iostat = [&](const std::string& id) { monitored.push_back(id); };
  // Installed long after the callbacks were subscribed, which shows that they ask for the managers
  // when an event arrives.
  svc_->SetComponents(c);
  svc_->Bus().Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = tmp->id});
  EXPECT_EQ(StatusOf(tmp->id), kPoolStatusFullyOperational);
  EXPECT_EQ(synced, 1);
  EXPECT_EQ(monitored, std::vector<std::string>{tmp->id});
}

// Runs both added events for each outcome. The internal status decides whether the pool stays and
// gets a remnant reason; the failed groups in the public record decide its status. So a partly
// successful creation whose public record lists no failed group ends fully operational, with the
// reason "creation" on its group.
TEST_F(ZfsCallbacksTest, ThePoolAddedOutcomeDecidesThePoolsFate) {
  struct Case {
    std::string name;
    std::string internal_status;  // of "internal.zfs.pool.added"
    PoolAddedEvent added;         // then "pool.added", when the pool is left
    std::string want;             // the pool's status at the end
    std::string want_remnant;     // of its group
  };
  const std::vector<Case> cases = {
      {"a failed raid group", std::string(kOperationStatusSuccessful), PoolAddedEvent{.failed_raid_groups = {1}},
       std::string(kPoolStatusCannotSetup), ""},
      {"a failed metadata group", std::string(kOperationStatusSuccessful),
       PoolAddedEvent{.failed_metadata_groups = {1}}, std::string(kPoolStatusCannotSetup), ""},
      {"partly successful", std::string(kOperationStatusPartiallySuccessful), PoolAddedEvent{},
       std::string(kPoolStatusFullyOperational), std::string(kRemnantReasonCreation)},
      {"failed", std::string(kOperationStatusFailed), PoolAddedEvent{}, "absent", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitializingDisks();
    auto tmp = svc_->CreatePoolCache(std::string(kRaidLevelMirror));
    WriteStatus({{tmp->id, MirrorPool(tmp->id)}});
    svc_->Bus().Publish(kEventInternalPoolInitialized,
                        ZfsPoolInitializedInternalEvent{.tmp_pool_id = tmp->id, .pool_name = tmp->id, .vdev_ids = {"5"}});
    svc_->Bus().Publish(kEventInternalZfsPoolAdded,
                        ZfsPoolAddedInternalEvent{.tmp_pool_id = tmp->id, .pool_id = tmp->id, .slot_ids = {"1", "2"},
                                                  .status = c.internal_status});
    // Every outcome ends the disks' marks.
    EXPECT_EQ(DiskOperation("1"), "");
    // Copied because the table is const and the pool ID is not known until the pool exists.
    PoolAddedEvent added = c.added;
    added.pool_id = tmp->id;
    svc_->Bus().Publish(kEventPoolAdded, added);
    EXPECT_EQ(StatusOf(tmp->id), c.want);
    // After the failed creation there is no pool left, so the group check is skipped and "absent"
    // above is the whole result.
    if (auto pool = svc_->PoolCache().GetPool(tmp->id)) {
      std::shared_lock l(pool->mu);
      // Fatal on a mismatch, because begin() is dereferenced next.
      ASSERT_EQ(pool->raid_groups.size(), 1u);
      EXPECT_EQ(pool->raid_groups.begin()->second.remnant_reason, c.want_remnant);
    }
    // Takes the pool and its rows away so that the next case starts empty. Group rows go before
    // the pool row they refer to.
    svc_->PoolCache().DeletePool(tmp->id);
    handle()->Exec("DELETE FROM raid_groups", {});
    handle()->Exec("DELETE FROM storage_pools", {});
  }
}

TEST_F(ZfsCallbacksTest, AFailedRemovalKeepsThePoolWithItsGroupsMarkedInMemoryAndInTheDatabase) {
  const std::string id = CreatedPool();
  svc_->Bus().Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_id = id, .status = std::string(kOperationStatusFailed)});
  EXPECT_EQ(StatusOf(id), kPoolStatusRemovalFailed);
  {
    auto pool = svc_->PoolCache().GetPool(id);
    std::shared_lock l(pool->mu);
    // Set on the group in memory first; the stored row checked below is built from this value.
    EXPECT_EQ(pool->raid_groups.begin()->second.remnant_reason, kRemnantReasonRemoval);
  }
  // The literal checks the text that is really stored, and the single-element list that no further
  // group row exists.
  EXPECT_EQ(Column("SELECT remnant_reason AS v FROM raid_groups"), std::vector<std::string>{"removal"});
  EXPECT_EQ(Column("SELECT id AS v FROM storage_pools"), std::vector<std::string>{id});

  // A successful one drops it everywhere.
  std::vector<std::string> stopped;
  ZfsComponents c;
  c.stop_pool_iostat = [&](const std::string& p) { stopped.push_back(p); };
  svc_->SetComponents(c);
  // Same pool, second attempt: the remnant left by the failure can still be removed.
  svc_->Bus().Publish(kEventPoolRemoved,
                      PoolRemovedEvent{.pool_id = id, .status = std::string(kOperationStatusSuccessful)});
  EXPECT_EQ(StatusOf(id), "absent");
  EXPECT_TRUE(Column("SELECT id AS v FROM storage_pools").empty());
  EXPECT_EQ(stopped, std::vector<std::string>{id});
}

// Records of the wrong type change nothing, not even disk marks.
TEST_F(ZfsCallbacksTest, ARecordOfTheWrongTypeIsLoggedAndChangesNothing) {
  InitializingDisks();
  struct Case {
    std::string_view name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {kEventInternalVdevAdded, "onVdevAdded - invalid event: "},
      {kEventInternalSpecialVdevAdded, "onSpecialVdevAdded - invalid event: "},
      {kEventInternalZfsPoolAdded, "onPoolAddedInternal - invalid event: "},
      {kEventInternalDiskErasing, "onDiskErasingInternal - invalid event: "},
      {kEventDiskStateChanged, "onDiskStateChanged - invalid event: "},
  };
  // The bus hands a callback whatever was published under its name.
  for (const auto& c : cases) {
    // A plain string fits none of the record types, so each callback logs one line with its own
    // label and returns.
    svc_->Bus().Publish(c.name, std::string("not a record"));
    EXPECT_EQ(log_.Count(c.line), 1) << c.name;
  }
  // The internal added event clears disk marks on its way out, but that is set up after the type
  // check, so a bad record leaves them.
  EXPECT_EQ(DiskOperation("1"), kDiskOperationStatusInitializing);
  EXPECT_EQ(DiskOperation("2"), kDiskOperationStatusInitializing);
}

TEST_F(ZfsCallbacksTest, GroupsBeingAddedAndExpandedMarkThePoolAndTheirDisks) {
  const std::string id = CreatedPool();
  // The firmware's bays 1-3; the refresh makes 1 and 2 members of the pool.
  std::vector<SlotDisk> slots;
  for (std::uint32_t i : {1u, 2u, 3u}) {
    auto fw = std::make_shared<FirmwareSlotDisk>();
    fw->set_index(i);
    // The names match the partitions in MirrorPool for bays 1 and 2; ata-D3 appears in no pool.
    fw->mutable_disk()->mutable_identifier()->set_by_id("ata-D" + std::to_string(i));
    slots.push_back(SlotDisk{std::string(kEnclosureTypeMain), 0, fw});
  }
  // The refresh needs these slots to tie the tool's partitions to bays, so they are merged before
  // it.
  svc_->DiskSlotCache().MergeSlots(slots);
  svc_->UpdatePoolsFromZstgcore();
  // Fatal, since the group expansion below finds its disks by this membership.
  ASSERT_EQ(svc_->DiskCache().GetDisksByPoolID(id).size(), 2u);

  // The inner braces fill the base struct that holds the record's fields.
  svc_->Bus().Publish(kEventInternalRaidGroupAdding, RaidGroupAddingInternalEvent{{.pool_id = id, .slot_ids = {"3"}}});
  EXPECT_EQ(StatusOf(id), kPoolOperationStatusFormatting);
  EXPECT_EQ(DiskOperation("3"), kDiskOperationStatusInitializing);

  // Each disk gets its mark by a different way: 1 and 2 as members of group 5, and 3 through
  // new_slot_ids. Bay 9 does not exist, so it is logged and does not stop the rest.
  svc_->Bus().Publish(kEventInternalRaidGroupExpanding,
                      RaidGroupExpandingInternalEvent{.pool_id = id, .raid_group_id = "5", .new_slot_ids = {"3", "9"}});
  EXPECT_EQ(StatusOf(id), kPoolOperationStatusExpanding);
  for (const char* slot : {"1", "2", "3"}) EXPECT_EQ(DiskOperation(slot), kDiskOperationStatusExpanding) << slot;
  EXPECT_TRUE(log_.Contains("handleGroupExpanding - disk 9 not found"));

  // The update's end clears the pool and its members.
  svc_->Bus().Publish(kEventPoolUpdated, PoolUpdatedEvent{.pool_id = id});
  EXPECT_EQ(StatusOf(id), kPoolStatusFullyOperational);
  EXPECT_EQ(DiskOperation("1"), "");
  EXPECT_EQ(DiskOperation("2"), "");
}

TEST_F(ZfsCallbacksTest, ADiskTurningOptimalIsCheckedForForeignDataOnce) {
  // Used here to have a disk in bay 1; an unknown slot would end the callback before the check.
  InitializingDisks();
  std::vector<std::string> checked;
  ZfsComponents c;
  c.check_disk_zfs_data = [&](const std::vector<std::shared_ptr<ZfsDisk>>& disks) {
    for (const auto& d : disks) checked.push_back(d->slot_id);
  };
  svc_->SetComponents(c);
  auto change = [&](const std::string& from, const std::string& to) {
    svc_->Bus().Publish(kEventDiskStateChanged, DiskStateChangedEvent{.slot_id = "1", .old_state = from, .new_state = to});
  };
  // The first change enters the optimal state and triggers the check. The second starts from
  // optimal and is ignored, so the list holds "1" once.
  change(std::string(kDiskStateAtRisk), std::string(kDiskStateOptimal));
  change(std::string(kDiskStateOptimal), std::string(kDiskStateOptimal));
  EXPECT_EQ(checked, std::vector<std::string>{"1"});
  // A cache-slot change of the same record type reaches only its own callback.
  svc_->Bus().Publish(kEventCacheSlotStateChanged, DiskStateChangedEvent{.slot_id = "1", .old_state = "failed",
                                                                         .new_state = std::string(kDiskStateOptimal)});
  EXPECT_EQ(checked, std::vector<std::string>{"1"});
  // The callback did run, but slot "1" was looked up among the cache slots, where this test put
  // nothing.
  EXPECT_TRUE(log_.Contains("onCacheSlotStateChanged - cache slot 1 not found in cache"));
}

TEST_F(ZfsCallbacksTest, AResumedScrubShowsAsScrubbingWhileTheToolCatchesUp) {
  const std::string id = CreatedPool();
  // Brings the pool to fully operational first, so that the scrubbing status below can come from
  // nothing but the resume.
  svc_->Bus().Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = id});
  ASSERT_EQ(StatusOf(id), kPoolStatusFullyOperational);
  svc_->Bus().Publish(kEventInternalScrubResuming, ScrubResumingInternalEvent{{.pool_id = id}});
  // The tool's document has no scrub in it, so the status rests on the ten-second override that
  // the callback sets before its refresh.
  EXPECT_EQ(StatusOf(id), kPoolStatusScrubbing);
}

// A subscriber that publishes on the bus while a refresh delivers its
// events neither deadlocks nor is dropped.
TEST_F(ZfsCallbacksTest, ASubscriberPublishingDuringARefreshDoesNotDeadlock) {
  const std::string id = CreatedPool();
  int nested = 0;
  svc_->Bus().Observable(kEventPoolStatusChanged)->Register(vask::observer::subscriber::New([&](const std::any&) {
    // Only the first delivery publishes. The last line of the subscriber publishes the very event
    // it listens to, so without this guard it would call itself without end.
    if (nested++ > 0) return;
    svc_->Bus().Publish(kEventCacheRemoved, CacheRemovedEvent{.pool_id = id});  // refreshes inside
    svc_->Bus().Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{.pool_id = "other"});
  }));
  svc_->Bus().Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = id});
  // At least two: the delivery that came with the pool's own change, and the one published for
  // "other" inside it. The nested refresh may add more, so the count is not fixed.
  EXPECT_GE(nested, 2);
  EXPECT_EQ(StatusOf(id), kPoolStatusFullyOperational);
}

}  // namespace
}  // namespace sundrel::storage
