/*
 * Drives the callbacks through a whole LvmService on a migrated test database: a test publishes
 * records on the service's bus and checks the pool cache, the rows, the log and the events that
 * follow. Many tests start from InitializedPool, which leaves a pool named, promoted and stored
 * but still under its temporary ID. Delivery happens on the publishing thread, so most checks can
 * follow a Publish directly; cache status events come from a background task and need
 * WaitBackground first. A restart is played by building another service on the same database.
 */
#include "internal/storage/lvm_callbacks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <utility>

#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_space_pool.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "proto/norvi/firmware/storage/v2/space.pb.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace db = vask::database;
using namespace std::chrono_literals;

class LvmCallbacksTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns to this function without ending it, so it
    // has to be checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 39);
    s_ = Service();
  }
  std::shared_ptr<LvmService> Service() {
    // Tests hand volume reports to the service through UpdatePools and do not rely on a peer
    // answering at this loopback address.
    vask::config::Section section("storage", nlohmann::json{{"grpc", {{"address", "127.0.0.1:1"}}}});
    LvmServiceOptions o;
    // The durations are a few milliseconds, so that a database call that keeps failing does not
    // hold up a test.
    o.db_retry = RetryPolicy{5ms, 1.5, 0.5, 10ms, 30ms};
    o.smart_check = [](const std::string&) { return false; };
    o.before_found_decision = [this] {
      // The hook is taken out before it runs, so neither a later report nor one made from inside
      // it runs it twice. An empty before_found_ afterwards therefore proves that the hook was
      // reached.
      if (auto run = std::exchange(before_found_, {})) run();
    };
    return NewLvmService(log_.Logger(), handle(), &section, o);
  }
  // Stamps the record if its type has a timestamp member; the requires expression settles that at
  // compile time, so types without one compile too. The record is taken by value, which leaves a
  // caller's table of cases unchanged.
  template <typename T>
  void Publish(std::string_view name, T record) {
    if constexpr (requires { record.timestamp; }) record.timestamp = std::chrono::system_clock::now();
    s_->Bus()->Publish(name, std::move(record));
  }
  // Meant for count(*) queries, which return exactly one row even when nothing matches; the result
  // is dereferenced without a check.
  std::int64_t Count(const std::string& sql, const std::vector<db::Value>& args = {}) {
    return db().QueryRow(sql, args)->Get<std::int64_t>(0);
  }
  // A pool with one group as the create operation leaves it once the stack
  // tool has built its volume.
  LvmPoolPtr InitializedPool(const std::string& group_id = "R1") {
    // This is the cache's own object and not a copy, so the tests see through it what the
    // callbacks change. Its ID is the temporary one until the switch.
    auto t = s_->CreatePoolCache("raid1");
    Publish(kEventInternalPoolInitialized, PoolInitializedInternalEvent{.tmp_pool_id = t->id,
                                                                        .pool_name = "vg1",
                                                                        .pool_device = "/dev/vg1/lv1",
                                                                        .raid_group_id = group_id,
                                                                        .raid_group_device = "/dev/md1"});
    return t;
  }

  // The firmware's report of one data volume with one raid group.
  static PbList<fwv2::Space> VolumeReport(const std::string& id, const std::string& device,
                                          const std::string& group_id, const std::string& group_device) {
    // The filesystem UUID plays the part of the pool ID that the firmware assigns and the raid
    // UUID that of the group ID, so a test passes the same values here and in its creation events.
    PbList<fwv2::Space> spaces;
    auto* space = spaces.Add();
    space->set_device(device);
    space->set_type(fwv2::SPACE_TYPE_DATA);
    space->set_state(fwv2::SPACE_STATE_HEALTHY);
    space->mutable_info()->mutable_filesystem()->set_uuid(id);
    space->mutable_info()->mutable_filesystem()->set_mount_status(fwv2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
    auto* raid = space->mutable_info()->add_raid();
    raid->set_device(group_device);
    raid->mutable_info()->set_uuid(group_id);
    return spaces;
  }

  // Declared before s_ and so destroyed after it: a service that still logs while it is torn down
  // finds its capture in place.
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<LvmService> s_;
  // Run once by the next volume report that is about to register a volume
  // as found on the disks.
  std::function<void()> before_found_;
};

// A successful creation: the temporary pool is named, stored and switched to
// the firmware's ID before any outside subscriber hears of it, and is no
// longer executing once the task has ended.
TEST_F(LvmCallbacksTest, CreatedPoolIsStoredSwitchedToItsRealIDAndReleased) {
  auto t = InitializedPool();
  // Copied because the same pool object carries the ID N after the switch, while the event and the
  // queries below need the old one.
  const std::string tmp = t->id;
  EXPECT_EQ(s_->PoolCache()->pools.count(tmp), 1u) << "promoted";
  EXPECT_EQ(t->name, "vg1");
  EXPECT_EQ(s_->PoolCache()->GetPoolByDevice("/dev/vg1/lv1"), t);
  // The rows exist under the temporary ID before the creation has ended.
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools WHERE id = $1 AND prefer_raid_level = 'raid1'", {tmp}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R1' AND number = 1 AND storage_pool_id = $1", {tmp}),
            1);

  std::string seen_id;
  // Registered after the service's own subscriber, so it should find the pool already under N.
  // seen_id starts out empty, which makes an event that never arrives fail the check as well.
  s_->EventObservable(kEventInternalPoolAdded)->Register(vask::observer::subscriber::New([&](const std::any&) {
    seen_id = s_->PoolCache()->GetPool("N") ? "N" : "tmp";
  }));
  Publish(kEventInternalPoolAdded, PoolAddedInternalEvent{.tmp_pool_id = tmp, .pool_id = "N",
                                                          .status = std::string(kOperationStatusSuccessful)});
  EXPECT_EQ(seen_id, "N") << "the backend's callback runs first";
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R1' AND storage_pool_id = 'N'"), 1);
  // The switch of the ID does not end the task; the public event published next does.
  EXPECT_TRUE(t->IsExecuting());

  Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "N", .status = std::string(kOperationStatusSuccessful)});
  EXPECT_FALSE(t->IsExecuting());
}

TEST_F(LvmCallbacksTest, InitializedEventMissingAFieldChangesNothing) {
  struct Case {
    PoolInitializedInternalEvent event;
    std::string logged;
  };
  auto t = s_->CreatePoolCache("raid1");
  // The third case lacks both group fields and expects the message about the device, which pins
  // the order of the checks. The last one is complete but names a pool that does not exist.
  const std::vector<Case> cases = {
      {{.tmp_pool_id = t->id, .pool_device = "d", .raid_group_id = "R", .raid_group_device = "md"},
       "onPoolInitialized - empty pool name: "},
      {{.tmp_pool_id = t->id, .pool_name = "n", .raid_group_id = "R", .raid_group_device = "md"},
       "onPoolInitialized - empty pool device: "},
      {{.tmp_pool_id = t->id, .pool_name = "n", .pool_device = "d"}, "onPoolInitialized - empty raid group device: "},
      {{.tmp_pool_id = t->id, .pool_name = "n", .pool_device = "d", .raid_group_device = "md"},
       "onPoolInitialized - empty raid group id: "},
      {{.tmp_pool_id = "gone", .pool_name = "n", .pool_device = "d", .raid_group_id = "R", .raid_group_device = "md"},
       "onPoolInitialized - tmp pool gone not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log_.Clear();
    Publish(kEventInternalPoolInitialized, c.event);
    // One line and no more: the handler stops at the first check that fails.
    EXPECT_EQ(log_.Count("onPoolInitialized - "), 1);
    EXPECT_TRUE(log_.Contains(c.logged));
    EXPECT_TRUE(t->raid_groups.empty());
    // Still among the temporary pools, so the rejected record did not promote it.
    EXPECT_EQ(s_->PoolCache()->tmp_pools.count(t->id), 1u);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools"), 0);
}

// A creation that succeeded in part leaves a pool that cannot be set up; the
// reason is stored, so that the pool says so again after a restart.
TEST_F(LvmCallbacksTest, PartialCreationStoresTheCreationRemnantReason) {
  auto t = InitializedPool();
  // No pool_id is given, since the partial branch returns before it would be used.
  Publish(kEventInternalPoolAdded, PoolAddedInternalEvent{.tmp_pool_id = t->id,
                                                          .status = std::string(kOperationStatusPartiallySuccessful)});
  EXPECT_FALSE(t->IsExecuting());
  EXPECT_EQ(t->ToPool().status, "cannotSetup");
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R1' AND remnant_reason = 'creation'"), 1);

  // This second service shares nothing with the first but the database, so the reason it shows can
  // only come from the stored row.
  auto restarted = Service();
  auto pools = restarted->GetStorage().pools;
  ASSERT_EQ(pools.size(), 1u);
  ASSERT_EQ(pools[0].raid_groups.size(), 1u);
  EXPECT_EQ(pools[0].raid_groups[0].remnant_reason, "creation");
}

// The firmware may report the new volume before the tool's output has been
// read: the stream then leaves it alone instead of taking it for a pool found
// on the disks. The switch to the firmware's ID leaves one pool, the created one.
TEST_F(LvmCallbacksTest, VolumeReportedBeforeTheCreateEndedLeavesOnePool) {
  auto t = s_->CreatePoolCache("raid1");
  const auto spaces = VolumeReport("N", "/dev/vg1/lv1", "R1", "/dev/md1");
  s_->UpdatePools(spaces);
  // The one pool listed is the temporary one of the running creation. It has no device yet, so the
  // report cannot be matched to it and must not be registered as a second pool either.
  ASSERT_EQ(s_->GetStorage().pools.size(), 1u) << "not registered as found on the disks";

  Publish(kEventInternalPoolInitialized, PoolInitializedInternalEvent{.tmp_pool_id = t->id,
                                                                      .pool_name = "vg1",
                                                                      .pool_device = "/dev/vg1/lv1",
                                                                      .raid_group_id = "R1",
                                                                      .raid_group_device = "/dev/md1"});
  Publish(kEventInternalPoolAdded, PoolAddedInternalEvent{.tmp_pool_id = t->id, .pool_id = "N",
                                                          .status = std::string(kOperationStatusSuccessful)});
  auto pools = s_->GetStorage().pools;
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].id, "N");
  EXPECT_EQ(s_->PoolCache()->GetPool("N"), t);
  // The same report again, after the creation: it now belongs to the pool known as N, so the list
  // must not grow and the status must not turn to found.
  s_->UpdatePools(spaces);
  EXPECT_EQ(s_->GetStorage().pools.size(), 1u);
  EXPECT_NE(s_->GetStorage().pools[0].status, "kelvoStorageFound");
}

// A report that matched no pool while the creation was still naming its
// volume must not register that volume as found once the creation has ended
// in the meantime: the decision sees the ended creation's pool.
TEST_F(LvmCallbacksTest, VolumeReportedAsTheCreationEndsIsNeverFoundOnTheDisks) {
  int found_events = 0;
  // Counts found announcements directly, because a pool that was registered and dropped again
  // would leave no trace in the final list.
  s_->EventObservable(kEventPoolStatusChanged)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    const auto* e = std::any_cast<PoolStatusChangedEvent>(&v);
    if (e != nullptr && e->status == kPoolStatusKelvoStorageFound) ++found_events;
  }));
  // All rounds run on one service with names of their own, so the pools add up: after round 0
  // there is 1, after round 99 there are 100. A failed EXPECT does not stop a loop, hence the
  // break at the end, which keeps one fault from being reported a hundred times.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const std::string id = fmt::format("N{}", i), device = fmt::format("/dev/vg{}/lv1", i),
                      group = fmt::format("R{}", i), group_device = fmt::format("/dev/md{}", i);
    auto t = s_->CreatePoolCache("raid1");
    // Runs the whole creation at the point where the report has matched no pool but has not yet
    // registered the volume as found. Captures by reference are fine, because the hook runs within
    // UpdatePools below, in the same round.
    before_found_ = [&] {
      Publish(kEventInternalPoolInitialized, PoolInitializedInternalEvent{.tmp_pool_id = t->id,
                                                                          .pool_name = fmt::format("vg{}", i),
                                                                          .pool_device = device,
                                                                          .raid_group_id = group,
                                                                          .raid_group_device = group_device});
      Publish(kEventInternalPoolAdded, PoolAddedInternalEvent{.tmp_pool_id = t->id, .pool_id = id,
                                                              .status = std::string(kOperationStatusSuccessful)});
      Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = id, .status = std::string(kOperationStatusSuccessful)});
    };
    s_->UpdatePools(VolumeReport(id, device, group, group_device));
    // Without this check the round could pass although the report never came to the decision and
    // the creation never ran.
    ASSERT_FALSE(before_found_) << "the report reached the found decision";
    EXPECT_FALSE(t->IsExecuting());
    EXPECT_EQ(found_events, 0);
    EXPECT_EQ(s_->PoolCache()->GetPool(id), t);
    EXPECT_EQ(s_->GetStorage().pools.size(), static_cast<std::size_t>(i + 1));
    if (HasFailure()) break;
  }
}

TEST_F(LvmCallbacksTest, FailedCreationDropsTheTemporaryPool) {
  // Not InitializedPool: the creation fails before any volume was reported, so the pool is still a
  // temporary one when it is deleted.
  auto t = s_->CreatePoolCache("raid1");
  Publish(kEventInternalPoolAdded,
          PoolAddedInternalEvent{.tmp_pool_id = t->id, .status = std::string(kOperationStatusFailed)});
  // t still holds the pool after the cache has let go of it, so its ID can be read here.
  EXPECT_EQ(s_->PoolCache()->GetPool(t->id), nullptr);
  EXPECT_TRUE(log_.Contains("onPoolAddedInternal - create failed, tmp pool " + t->id + " deleted"));
}

TEST_F(LvmCallbacksTest, AddedEventWithoutTemporaryPoolFallsBackToTheRealID) {
  auto t = InitializedPool();
  // Switched by hand, so that N exists and the temporary ID in the event is unknown.
  s_->UpdatePoolID(t->id, "N");
  Publish(kEventInternalPoolAdded, PoolAddedInternalEvent{.tmp_pool_id = "T0", .pool_id = "N",
                                                          .status = std::string(kOperationStatusSuccessful)});
  EXPECT_TRUE(log_.Contains("warning: onPoolAddedInternal - tmp pool T0 not found"));
  // Finding N through the fallback does not stop the handler from trying the switch. It fails for
  // T0, is logged, and leaves N in place.
  EXPECT_TRUE(log_.Contains("onPoolAddedInternal - update pool id err: tmp pool T0 not found"));
  EXPECT_EQ(s_->PoolCache()->GetPool("N"), t);
}

TEST_F(LvmCallbacksTest, FailedRemovalMarksEveryGroupAndStoresTheReason) {
  auto t = InitializedPool();
  s_->UpdatePoolID(t->id, "N");
  // A second group, so that the check below shows the reason reaching all groups and not just the
  // first.
  Publish(kEventInternalRaidGroupAdded, RaidGroupAddedInternalEvent{.pool_id = "N", .raid_group_id = "R2",
                                                                    .raid_group_device = "/dev/md2",
                                                                    .status = std::string(kOperationStatusSuccessful)});
  // Set explicitly, so that the check after the event proves that a failed removal releases the
  // pool.
  t->SetExecuting(true);
  Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_id = "N", .status = std::string(kOperationStatusFailed)});
  EXPECT_FALSE(t->IsExecuting());
  EXPECT_EQ(t->ToPool().status, "removalFailed");
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE storage_pool_id = 'N' AND remnant_reason = 'removal'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R2' AND number = 2"), 1);
}

TEST_F(LvmCallbacksTest, RemovedLegacyPoolLeavesCacheDatabaseAndLegacySlot) {
  db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level, id_for_migration) VALUES ('L', 1, '', '42')");
  // The pool is read from the database when a service is built, so the service is replaced after
  // the insert. The assertion that follows makes sure there is a legacy pool to clear; otherwise
  // the later null check would prove nothing.
  s_ = Service();
  ASSERT_NE(s_->PoolCache()->GetLegacyPool(), nullptr);
  Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_id = "L", .status = std::string(kOperationStatusSuccessful)});
  EXPECT_EQ(s_->PoolCache()->GetPool("L"), nullptr);
  EXPECT_EQ(s_->PoolCache()->GetLegacyPool(), nullptr);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools"), 0);
  EXPECT_TRUE(log_.Contains("onPoolRemoved - cleared legacy pool cache for deleted pool: L"));
}

TEST_F(LvmCallbacksTest, PartlyAddedRaidGroupHasNoDeviceAndTheExpansionReason) {
  auto t = InitializedPool();
  Publish(kEventInternalRaidGroupAdded,
          RaidGroupAddedInternalEvent{.pool_id = t->id, .raid_group_id = "R2", .raid_group_device = "/dev/md2",
                                      .status = std::string(kOperationStatusPartiallySuccessful)});
  // Fatal on purpose: at("R2") would throw if the group were missing.
  ASSERT_EQ(t->raid_groups.count("R2"), 1u);
  EXPECT_EQ(t->raid_groups.at("R2").device, "");
  // Without a device the group must still lead to its pool by ID.
  EXPECT_EQ(s_->PoolCache()->GetPoolByRaidGroupID("R2"), t);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R2' AND number = 2 AND remnant_reason = 'expansion'"),
            1);
}

TEST_F(LvmCallbacksTest, RaidLevelUpdateReachesTheRow) {
  auto t = InitializedPool();
  Publish(kEventInternalRaidGroupLevelUpdated, RaidGroupLevelUpdatedInternalEvent{.pool_id = t->id, .raid_level = "raid5"});
  // The ID was not switched in this test, so the row is still found under the temporary one.
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools WHERE id = $1 AND prefer_raid_level = 'raid5'", {t->id}), 1);
}

TEST_F(LvmCallbacksTest, ConvertedHotSpareIsReleasedAndUnknownSlotsOnlyLogged) {
  // Slot 9 is unknown in both steps. An assignment does not look the disk up and logs a plain info
  // line; the conversion has to release the disk and so reports it missing.
  Publish(kEventDiskHotSpareUpdated,
          DiskHotSpareUpdatedEvent{.slot_id = "9", .action = std::string(kDiskHotSpareActionAssigned)});
  EXPECT_EQ(log_.Count("onDiskHotSpareUpdated"), 1);
  EXPECT_TRUE(log_.Contains("info: onDiskHotSpareUpdated: "));
  Publish(kEventDiskHotSpareUpdated,
          DiskHotSpareUpdatedEvent{.slot_id = "9", .action = std::string(kDiskHotSpareActionConverted)});
  EXPECT_TRUE(log_.Contains("error: onDiskHotSpareUpdated - disk 9 not found"));
}

// Formatting overrides a cache being created; a later initializing event
// only changes the configured mode; the status event goes out afterwards,
// from a task of its own.
TEST_F(LvmCallbacksTest, CacheOverridesFollowTheCacheOperations) {
  auto t = InitializedPool();
  // The status events are delivered by background tasks, hence the mutex. statuses returns a copy,
  // which can then be read without holding it.
  std::mutex mu;
  std::vector<CacheStatusChangedEvent> published;
  s_->EventObservable(kEventCacheStatusChanged)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard l(mu);
    published.push_back(std::any_cast<CacheStatusChangedEvent>(v));
  }));
  auto statuses = [&] {
    std::lock_guard l(mu);
    return published;
  };
  Publish(kEventInternalCacheInitializing, CacheInitializingInternalEvent{.pool_id = t->id, .mode = "readOnly"});
  // Waiting after each step fixes the order of the recorded events; two tasks left running
  // together could deliver them either way round.
  s_->WaitBackground();
  EXPECT_EQ(t->override_cache_status, "creating");
  ASSERT_TRUE(t->cache);
  EXPECT_EQ(t->cache->configured_mode, "readOnly");
  EXPECT_TRUE(s_->CacheSlotCache()->is_cache_adding);

  Publish(kEventInternalCacheFormatting, CacheFormattingInternalEvent{{.pool_id = t->id}});
  s_->WaitBackground();
  EXPECT_EQ(t->override_cache_status, "formatting");
  EXPECT_EQ(t->cache->status, "formatting");
  EXPECT_TRUE(s_->CacheSlotCache()->is_cache_removing);
  Publish(kEventInternalCacheInitializing, CacheInitializingInternalEvent{.pool_id = t->id, .mode = "readWrite"});
  s_->WaitBackground();
  EXPECT_EQ(t->override_cache_status, "formatting");
  EXPECT_EQ(t->cache->configured_mode, "readWrite");
  auto got = statuses();
  // Two events from three steps: the second initializing record changed the mode but no status, so
  // nothing was published for it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].old_status, "");
  EXPECT_EQ(got[0].status, "creating");
  EXPECT_EQ(got[1].old_status, "creating");
  EXPECT_EQ(got[1].status, "formatting");
  EXPECT_EQ(got[1].pool_id, t->id);

  // Removing while another override holds: only the removing mark.
  s_->CacheSlotCache()->MarkCacheRemoving(false);
  // The mark was cleared just above, so finding it set afterwards shows that this record sets it
  // even though the override is not its own.
  Publish(kEventInternalCacheRemoving, CacheRemovingInternalEvent{{.pool_id = t->id}});
  s_->WaitBackground();
  EXPECT_EQ(t->override_cache_status, "formatting");
  EXPECT_TRUE(s_->CacheSlotCache()->is_cache_removing);
  EXPECT_EQ(statuses().size(), 2u);

  // Each override is cleared only by its own end.
  Publish(kEventCacheRemoved, CacheRemovedEvent{.pool_id = t->id, .status = std::string(kOperationStatusSuccessful)});
  EXPECT_EQ(t->override_cache_status, "formatting");
  // Ends the adding mark but not the formatting override, which waits for the cache update below.
  Publish(kEventInternalCacheAdded, CacheAddedInternalEvent{.pool_id = t->id, .status = "successful"});
  EXPECT_EQ(t->override_cache_status, "formatting");
  EXPECT_FALSE(s_->CacheSlotCache()->is_cache_adding);
  Publish(kEventCacheUpdated, CacheUpdatedEvent{.pool_id = t->id, .status = std::string(kOperationStatusSuccessful)});
  EXPECT_EQ(t->override_cache_status, "");
  EXPECT_FALSE(s_->CacheSlotCache()->is_cache_removing);
  // The subscriber refers to mu and published on this stack frame, so no task may still be
  // publishing when the test returns.
  s_->WaitBackground();
}

TEST_F(LvmCallbacksTest, CacheRemovalKeepsTheRecordUnlessItSucceeded) {
  auto t = InitializedPool();
  {
    // The record is put in place directly, under the pool's lock like any other write to it, to
    // start from a working cache without running an addition.
    std::unique_lock l(t->mu);
    t->cache = LvmCache{.status = "fullyOperational"};
  }
  Publish(kEventInternalCacheRemoving, CacheRemovingInternalEvent{{.pool_id = t->id}});
  EXPECT_EQ(t->cache->status, "removing");
  Publish(kEventCacheRemoved, CacheRemovedEvent{.pool_id = t->id, .status = std::string(kOperationStatusFailed)});
  EXPECT_EQ(t->override_cache_status, "");
  // A failed removal clears the override but must leave the cache. Fatal, because the second
  // removal needs the record.
  ASSERT_TRUE(t->cache);

  // Possible a second time because the failure cleared the override; with one still set,
  // OnCacheRemoved could not tell this removal as its own.
  Publish(kEventInternalCacheRemoving, CacheRemovingInternalEvent{{.pool_id = t->id}});
  Publish(kEventCacheRemoved, CacheRemovedEvent{.pool_id = t->id, .status = std::string(kOperationStatusSuccessful)});
  EXPECT_FALSE(t->cache);

  // A failed creation drops the record it made.
  Publish(kEventInternalCacheInitializing, CacheInitializingInternalEvent{.pool_id = t->id, .mode = "readOnly"});
  Publish(kEventInternalCacheAdded,
          CacheAddedInternalEvent{.pool_id = t->id, .status = std::string(kOperationStatusFailed)});
  EXPECT_FALSE(t->cache);
  EXPECT_EQ(t->override_cache_status, "");
  s_->WaitBackground();
}

TEST_F(LvmCallbacksTest, DirtyCleaningCancelsAPendingPolicyRevertAndScrubResumeOpensItsWindow) {
  auto t = InitializedPool();
  // The callback drops the pool's pointer to the stop source. The test's own reference keeps it
  // alive, so the stop request can still be seen.
  auto revert = std::make_shared<std::stop_source>();
  {
    std::unique_lock l(t->mu);
    t->cache_policy_revert_cancel = revert;
  }
  Publish(kEventInternalCacheDirtyCleaning, CacheDirtyCleaningInternalEvent{{.pool_id = t->id}});
  EXPECT_TRUE(t->cache_dirty_cleaning);
  EXPECT_TRUE(revert->stop_requested());
  EXPECT_EQ(t->cache_policy_revert_cancel, nullptr);
  Publish(kEventInternalCacheDirtyCleaningFinished, CacheDirtyCleaningFinishedInternalEvent{{.pool_id = t->id}});
  // Finishing brings back the flag alone; the cancelled revert is not checked for again, because
  // nothing restores it.
  EXPECT_FALSE(t->cache_dirty_cleaning);

  // The callback reads the clock somewhere between this reading and the one in the last line, so
  // its deadline must lie between the two, each plus 10 seconds. That holds however slowly the
  // test runs.
  const auto before = std::chrono::system_clock::now();
  Publish(kEventInternalScrubResuming, ScrubResumingInternalEvent{{.pool_id = t->id}});
  EXPECT_GE(t->scrub_resuming_until, before + 10s);
  EXPECT_LE(t->scrub_resuming_until, std::chrono::system_clock::now() + 10s);
}

TEST_F(LvmCallbacksTest, RecordsOfAnotherTypeOrUnknownPoolsAreOnlyLogged) {
  // The public record on the internal subject. Both types have a pool_id and a status, but the
  // cast asks for the exact type and refuses it.
  Publish(kEventInternalPoolAdded, PoolAddedEvent{.pool_id = "P"});
  EXPECT_TRUE(log_.Contains("error: onPoolAddedInternal - invalid event: "));
  struct Case {
    std::function<void()> publish;
    std::string logged;
  };
  // Pool X exists in none of these cases. The removal has to say "failed", because for other
  // statuses the handler deletes by ID without looking the pool up first and so logs no missing
  // pool.
  const std::vector<Case> cases = {
      {[&] { Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "X"}); }, "onPoolAdded - pool X not found"},
      {[&] { Publish(kEventPoolUpdated, PoolUpdatedEvent{.pool_id = "X"}); }, "onPoolUpdated - pool X not found"},
      {[&] { Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_id = "X", .status = "failed"}); },
       "onPoolRemoved - pool X not found"},
      {[&] { Publish(kEventInternalCacheFormatting, CacheFormattingInternalEvent{{.pool_id = "X"}}); },
       "onCacheFormattingInternal - pool X not found"},
      {[&] { Publish(kEventInternalScrubResuming, ScrubResumingInternalEvent{{.pool_id = "X"}}); },
       "onScrubResumingInternal - pool X not found"},
  };
  for (const auto& c : cases) {
    c.publish();
    EXPECT_TRUE(log_.Contains(c.logged)) << c.logged;
  }
}

TEST_F(LvmCallbacksTest, LogOnlySubscriptionsPrintTheRecord) {
  Publish(kEventPoolActionCompleted, PoolActionCompletedEvent{.pool_id = "P"});
  EXPECT_TRUE(log_.Contains("info: onPoolActionCompleted: "));
  // The quotes around P show that the line holds the marshalled record with its values, not merely
  // the label.
  EXPECT_TRUE(log_.Contains("\"P\""));
}

}  // namespace
}  // namespace sundrel::storage
