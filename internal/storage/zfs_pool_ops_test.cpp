/*
 * Exercises a ZFS service's pool and disk operations against a scripted command runner. A test
 * puts state into the disk and pool caches, calls the service, then compares three results: the
 * logged command lines, the events collected from the bus, and the operation marks left on pools
 * and disks. Queued operations need Connect first and end after the call has returned, so their
 * events are polled for under mu_. Offline, online and erase do their work inside the call and
 * need no Connect. The files "hold" and "fail" decide when a command ends and whether it succeeds.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_test_util.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A service over a real PostgreSQL with hard disks in bays 1-3 and 6-14 and
// two solid-state disks in bays 4 and 5, and a privileged-command runner on
// PATH that logs every command line, waits (ten seconds at most) while the
// file "hold" exists, and, while the file "fail" exists,
// fails it printing that file, so that every queued task ends at its first
// tool step.
class ZfsPoolOpsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skipped or fatally failed base SetUp returns normally, so it has to be checked here. dir_
    // then stays empty, which is how TearDown knows that PATH was not changed.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/zfs-pool-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    const fs::path sudo = dir_ / "bin" / "sudo";
    // The script logs its arguments before it waits, so Commands() already shows a command that is
    // still held. It looks at "fail" after the wait, so a test can still decide the outcome while
    // the command is held. The wait ends after 500 rounds of 0.02 s even if "hold" stays.
    std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "commands.log").string()
                        << "\nn=0; while [ -e " << (dir_ / "hold").string()
                        << " ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n+1)); done\n[ -e "
                        << (dir_ / "fail").string() << " ] || exit 0\ncat " << (dir_ / "fail").string() << " >&2\nexit 1\n";
    // Failure is the default outcome. Tests that need working commands remove this file first;
    // others rewrite it to change the error text, which the script reads afresh on each run.
    std::ofstream(dir_ / "fail") << "slot busy\n";
    fs::permissions(sudo, fs::perms::owner_all);
    // Kept so TearDown can restore it. The script's directory goes in front of the old value, so
    // "sudo" resolves to the script while other tools are still found.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

    // With this service the tests reach the task engine only between Connect and Disconnect. Cases
    // that want a task to be refused by the queue simply leave Connect out.
    svc_ = NewZFSService(log_.Logger(), handle(),
                         vask::config::Section("storage", {{"grpc", {{"address", "127.0.0.1:1"}, {"retryInterval", "50ms"}}}}),
                         [](const std::string&) { return std::string("activating"); },
                         [](const std::string&) { return false; });
    for (int n = 1; n <= 14; ++n) {
      const std::string slot = std::to_string(n);
      auto d = testing::MainBayDisk(slot);
      if (n == 4 || n == 5) d->type = std::string(kDiskTypeSSD);
      // 2^41, twice the 2^40 that StoredPool records as the recommended disk size of its raid
      // group 1.
      d->size = 2ull << 40;
      svc_->DiskCache().UpdateDisks({d}, svc_->Bus(), {}, {}, {});
    }
    // Handlers can run on a task's thread while the test thread polls the same vectors, so both
    // sides take mu_.
    svc_->Bus().Observable(kEventPoolAdded)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard l(mu_);
      added_.push_back(std::any_cast<PoolAddedEvent>(v));
    }));
    svc_->Bus().Observable(kEventPoolUpdated)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard l(mu_);
      updated_.push_back(std::any_cast<PoolUpdatedEvent>(v));
    }));
    svc_->Bus().Observable(kEventPoolRemoved)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard l(mu_);
      removed_.push_back(std::any_cast<PoolRemovedEvent>(v));
    }));
  }
  void TearDown() override {
    // The service goes first because its subscribers use mu_ and the event vectors through `this`.
    // svc_ is declared before those members, so left to the destructor it would outlive them. It
    // also has to be gone before its script directory is deleted.
    svc_.reset();
    if (!dir_.empty()) {
      ::setenv("PATH", old_path_.c_str(), 1);
      fs::remove_all(dir_);
    }
    DatabaseTest::TearDown();
  }

  // Three hard disks for the raid group and the two solid-state disks for metadata. The first test
  // shows this request being accepted, so where it is refused elsewhere the cause lies in the
  // disks' marks or the engine, not in its shape.
  static PoolCreateOpts Raidz1WithMetadata() {
    PoolCreateOpts o;
    o.prefer_level = std::string(kRaidLevelZ1);
    o.raid_groups = {RaidGroupCreateOpts{false, {"1", "2", "3"}}};
    o.metadata_groups = {MetadataGroupCreateOpts{{"4", "5"}}};
    return o;
  }
  // Returns the disk's operation mark, empty when no operation holds the disk. It locks d->mu
  // itself, so the caller must not hold that lock, and the slot must be one of the bays filled in
  // SetUp because the lookup result is used unchecked.
  std::string DiskOperation(const std::string& slot) const {
    auto d = svc_->DiskCache().GetDisk(slot);
    std::shared_lock l(d->mu);
    return d->operation_status;
  }
  // Rereads the log on each call, one element per command, without the leading "sudo". A log that
  // does not exist yet cannot be opened, so the loop ends at once and the result is empty.
  std::vector<std::string> Commands() const {
    std::ifstream in(dir_ / "commands.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // No temporary pool and no disk mark: what every refusal must leave.
  void ExpectUntouched() const {
    EXPECT_TRUE(svc_->PoolCache().TmpPools().empty());
    for (const char* slot : {"1", "2", "3", "4", "5"}) EXPECT_EQ(DiskOperation(slot), "") << slot;
  }
  // Polls every 10 ms for up to ten seconds. The predicate takes and drops its own lock on each
  // round, so handlers can record events between two polls.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
  }

  fs::path dir_;
  std::string old_path_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<ZfsService> svc_;
  std::mutex mu_;
  std::vector<PoolAddedEvent> added_;
  std::vector<PoolUpdatedEvent> updated_;
  std::vector<PoolRemovedEvent> removed_;
};

// Because "fail" exists, the first raid group's disk preparation fails and the task ends there.
// The event must still account for both groups, and the temporary pool and the marks must go away
// afterwards.
TEST_F(ZfsPoolOpsTest, ACreationWhoseDiskPreparationFailsNamesEveryGroupAsFailedAndLeavesNothingBehind) {
  svc_->Connect();
  svc_->CreatePool(Raidz1WithMetadata());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return !added_.empty();
  }));
  PoolAddedEvent e;
  {
    // The event is copied out under the lock so that the many checks below can run without holding
    // up the handlers.
    std::lock_guard l(mu_);
    e = added_.front();
  }
  EXPECT_EQ(e.status, "failed");
  EXPECT_EQ(e.pool_number, 1);
  EXPECT_FALSE(e.pool_id.empty());
  // The groups that never ran are named too.
  EXPECT_EQ(e.failed_raid_groups, std::vector<int>{1});
  EXPECT_EQ(e.failed_metadata_groups, std::vector<int>{1});
  EXPECT_TRUE(e.successful_raid_groups.empty());
  // Fatal on a mismatch because the next line indexes the list. Index 3 must be a solid-state
  // disk, which fits the three raid disks being listed ahead of the two metadata disks.
  ASSERT_EQ(e.disks.size(), 5u);
  EXPECT_EQ(e.disks[3].type, "SSD");
  // Only the first group's disks were prepared, in one enclosure call.
  ASSERT_FALSE(Commands().empty());
  EXPECT_EQ(Commands().front(), "zstackctl disk-init --type disk --slots 1,2,3 --feature zfs");
  // The event does not promise that the cleanup is finished, so the pool's removal and the cleared
  // marks are polled for instead of checked once.
  EXPECT_TRUE(Eventually([&] { return svc_->PoolCache().GetPool(e.pool_id) == nullptr; }));
  EXPECT_TRUE(Eventually([&] { return DiskOperation("1").empty(); })) << DiskOperation("1");
  EXPECT_TRUE(Eventually([&] { return DiskOperation("5").empty(); })) << DiskOperation("5");
  svc_->Disconnect();
}

// The first three rows break a rule for the request itself. The last row is a good request with no
// engine running, so it gets as far as queueing, and whatever was marked by then has to be undone.
TEST_F(ZfsPoolOpsTest, RefusedCreationsChangeNothing) {
  struct Case {
    const char* what;
    PoolCreateOpts opts;
    bool connect;
    std::string text;
  } cases[] = {
      {"no raid group", PoolCreateOpts{std::string(kRaidLevelZ1), {}, {}, false}, true, "at least one raid group"},
      {"too few disks for the level",
       PoolCreateOpts{std::string(kRaidLevelZ1), {RaidGroupCreateOpts{false, {"1", "2"}}}, {}, false}, true,
       "pool creation validation failed"},
      {"a metadata group of hard disks",
       PoolCreateOpts{std::string(kRaidLevelZ1), {RaidGroupCreateOpts{false, {"3", "4", "5"}}},
                      {MetadataGroupCreateOpts{{"1", "2"}}}, false},
       true, "pool creation validation failed"},
      {"the engine is not running", Raidz1WithMetadata(), false, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.connect) svc_->Connect();
    try {
      svc_->CreatePool(c.opts);
      // A non-fatal failure, so the remaining rows still run and the Disconnect at the end of the
      // loop body is reached.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Checked per row, because a mark left by one row would also make the following rows fail for
    // the wrong reason.
    ExpectUntouched();
    EXPECT_TRUE(Commands().empty());
    // Needed so that the last row, which does not connect, really meets a stopped engine.
    svc_->Disconnect();
  }
  std::lock_guard l(mu_);
  EXPECT_TRUE(added_.empty());
}

// Bay 2 is already being erased, so a group of bays 1, 2 and 3 must be refused as a whole. Bay 1
// must end unmarked, and bay 2 must keep the other operation's mark: undoing the creation may not
// clear a mark it did not set.
TEST_F(ZfsPoolOpsTest, DisksMarkedByAnOperationAreNotTakenForANewPool) {
  svc_->DiskCache().GetDisk("2")->UpdateOperationStatus(std::string(kDiskOperationStatusErasing), svc_->Bus());
  svc_->Connect();
  EXPECT_THROW(svc_->CreatePool(Raidz1WithMetadata()), std::exception);
  EXPECT_TRUE(svc_->PoolCache().TmpPools().empty());
  EXPECT_EQ(DiskOperation("1"), "");
  EXPECT_EQ(DiskOperation("2"), "erasing");
  svc_->Disconnect();
}

// A pool of bays 1-3 (raid group 1, "raidz1-0") and 12-14 (raid group 3)
// as the tool reports it, with the given operation; bay 2's member is in
// the pool state `second_member`.
std::shared_ptr<ZfsPool> StoredPool(ZfsService& svc, const std::string& operation,
                                    const std::string& second_member = "online") {
  auto pool = svc.CreatePoolCache(std::string(kRaidLevelZ1));
  {
    // The pool's lock is released at the end of this block, before the disks are locked one by one
    // below, so the helper never holds both kinds at once.
    std::unique_lock w(pool->mu);
    pool->operation_status = operation;
    pool->guid = "77";
    pool->health_status = "online";
    ZfsRaidGroup g;
    g.number = 1;
    g.id = "5";
    g.name = "raidz1-0";
    g.recommended_disk_size = 1ull << 40;
    for (const char* slot : {"1", "2", "3"}) {
      // The member name has to match the disk of that bay: for slot 2 it is "ata-D2-part5", the
      // name that later appears in the replace and offline commands.
      g.members.push_back(ZfsRaidGroupMember{std::string("ata-D") + slot + "-part5", "",
                                             std::string(slot) == "2" ? second_member : "online"});
    }
    // The map is keyed by the group's id, not its number. Tests therefore address this group as
    // "5" in requests, while events report it as number 1.
    pool->raid_groups["5"] = g;
    ZfsRaidGroup third;
    // Number 2 is left out on purpose of the numbering test: with 1 and 3 taken, the lowest free
    // numbers are 2 and then 4.
    third.number = 3;
    third.id = "7";
    third.name = "raidz1-1";
    for (const char* slot : {"12", "13", "14"}) {
      third.members.push_back(ZfsRaidGroupMember{std::string("ata-D") + slot + "-part5", "", "online"});
    }
    pool->raid_groups["7"] = third;
  }
  // Membership is recorded on both sides. The disks must name the pool too, or they would look
  // free to operations that start from a disk.
  for (const char* slot : {"1", "2", "3", "12", "13", "14"}) {
    auto d = svc.DiskCache().GetDisk(slot);
    std::unique_lock w(d->mu);
    d->pool_id = pool->id;
  }
  return pool;
}

// Rows with a running operation must be refused with ErrTaskIsProcessing and keep their status. A
// pool whose creation failed must still be deletable, or it could not be got rid of.
TEST_F(ZfsPoolOpsTest, DeletionRefusesARunningOperationAndPutsEverythingBackWhenNotQueued) {
  struct Case {
    const char* what;
    std::string operation;
    bool connect;
    bool queued;
  } cases[] = {
      {"creating", "creating", true, false},
      {"expanding", "expanding", true, false},
      {"engine not running", "", false, false},
      {"failed creation stays deletable", "cannotSetup", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pool = StoredPool(*svc_, c.operation);
    if (c.connect) svc_->Connect();
    bool accepted = true;
    try {
      svc_->DeletePool(pool->id);
    } catch (const std::exception& e) {
      accepted = false;
      // With an empty operation the refusal comes from the stopped engine and not from the pool's
      // state, so its kind is left unchecked.
      if (!c.operation.empty()) EXPECT_TRUE(Is(e, ErrTaskIsProcessing())) << e.what();
    }
    EXPECT_EQ(accepted, c.queued);
    if (!c.queued) {
      std::shared_lock r(pool->mu);
      EXPECT_EQ(pool->operation_status, c.operation);
      for (const char* slot : {"1", "2", "3"}) EXPECT_EQ(DiskOperation(slot), "") << slot;
    } else {
      // removed_ is not cleared between rows. Reading its front works because a single row is
      // queued, so add another queued row only together with a clear.
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard l(mu_);
        return !removed_.empty();
      }));
      std::lock_guard l(mu_);
      EXPECT_EQ(removed_.front().pool_id, pool->id);
      EXPECT_EQ(removed_.front().status, "failed");
      // The event carries the status from before the deletion began. The deletion itself fails
      // here, as the runner still finds "fail".
      EXPECT_EQ(removed_.front().pool_old_status, "cannotSetup");
    }
    svc_->Disconnect();
    // Drops this row's pool from the cache. The next StoredPool call then builds a new one and
    // points the same six disks at it.
    svc_->PoolCache().DeletePool(pool->id);
  }
}

TEST_F(ZfsPoolOpsTest, AnUnknownPoolIsThePackagesError) {
  try {
    // Called without Connect: the unknown id has to be reported as such before the engine plays
    // any part.
    svc_->DeletePool("nope");
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrPoolNotFound())) << e.what();
  }
}

// Adds two groups to a pool that holds numbers 1 and 3, and reads the assigned numbers from the
// failure event, since no group is really created.
TEST_F(ZfsPoolOpsTest, NewGroupsTakeTheLowestFreeNumbers) {
  auto pool = StoredPool(*svc_, "");
  svc_->Connect();
  PoolUpdateOpts o;
  o.pool_id = pool->id;
  o.new_raid_groups = {RaidGroupAddOpts{false, {"6", "7", "8"}}, RaidGroupAddOpts{false, {"9", "10", "11"}}};
  svc_->UpdatePool(o);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return !updated_.empty();
  }));
  std::lock_guard l(mu_);
  // Groups 1 and 3 exist: 2, then 4 (never 3 twice); the second named
  // although it never ran.
  EXPECT_EQ(updated_.front().failed_raid_groups, (std::vector<int>{2, 4}));
  EXPECT_EQ(updated_.front().status, "failed");
  // The first group's first command fails and the task stops, so the second group adds no command
  // of its own.
  EXPECT_EQ(Commands().size(), 1u);
}

// Group "5" has three members, with bay 2 faulted, and is given bays 6, 7 and 8. Bay 6 replaces
// the faulted member, and bays 7 and 8 then widen the group one at a time. Growing before
// replacing would change the order of the expected commands.
TEST_F(ZfsPoolOpsTest, GrowingAGroupWithAFaultedMemberReplacesItFirst) {
  fs::remove(dir_ / "fail");
  auto pool = StoredPool(*svc_, "", std::string(kPoolDiskStateFaulted));
  svc_->Connect();
  PoolUpdateOpts o;
  o.pool_id = pool->id;
  o.expand_raid_groups = {RaidGroupExpandOpts{"5", {"6", "7", "8"}}};
  svc_->UpdatePool(o);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return !updated_.empty();
  }));
  std::vector<std::string> tool_steps;
  // Keeps the replace and grow commands in their logged order and leaves out others, such as disk
  // preparation, so the test fixes just the order of the pool changes.
  for (const auto& c : Commands()) {
    if (c.starts_with("zstgcore pool replace-disk") || c.starts_with("zstgcore pool grow-vdev")) tool_steps.push_back(c);
  }
  const std::string p = pool->name;
  EXPECT_EQ(tool_steps, (std::vector<std::string>{"zstgcore pool replace-disk " + p + " ata-D2-part5 ata-D6-part5",
                                                  "zstgcore pool grow-vdev " + p + " --vdev raidz1-0 --disk ata-D7-part5",
                                                  "zstgcore pool grow-vdev " + p + " --vdev raidz1-0 --disk ata-D8-part5"}));
  std::lock_guard l(mu_);
  // One entry per step and not per group: one replacement and two growths, all on group number 1,
  // give {1, 1, 1}.
  EXPECT_EQ(updated_.front().successful_raid_groups, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(updated_.front().status, "successful");
}

TEST_F(ZfsPoolOpsTest, RefusedUpdatesLeaveThePoolAsItWas) {
  auto pool = StoredPool(*svc_, "");
  // The first row names a metadata group "9" that the pool does not have, yet expects the message
  // about two expansions. The number of operations is thus checked before the groups are looked
  // up.
  struct Case {
    const char* what;
    PoolUpdateOpts opts;
    std::string operation;
    std::string text;
  } cases[] = {
      {"two expansions",
       PoolUpdateOpts{pool->id, {}, {}, {}, {RaidGroupExpandOpts{"5", {"6"}}}, {MetadataGroupExpandOpts{"9", {"4"}}}},
       "", "only one expand operation is supported"},
      {"nothing to do", PoolUpdateOpts{pool->id, {}, {}, {}, {}, {}}, "", "no operation specified"},
      {"unknown group", PoolUpdateOpts{pool->id, {}, {}, {}, {RaidGroupExpandOpts{"99", {"6"}}}, {}}, "",
       "vdev 99 not found"},
      {"an operation running", PoolUpdateOpts{pool->id, {}, {RaidGroupAddOpts{false, {"6", "7", "8"}}}, {}, {}, {}},
       "expanding", "is in expanding state"},
  };
  // Connected for all rows, so a refusal cannot come from a stopped engine.
  svc_->Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Sets the status the row starts from, which is also what it must end with. The block drops
      // the lock before UpdatePool is called on the same pool.
      std::unique_lock w(pool->mu);
      pool->operation_status = c.operation;
    }
    try {
      svc_->UpdatePool(c.opts);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    std::shared_lock r(pool->mu);
    EXPECT_EQ(pool->operation_status, c.operation);
  }
  EXPECT_TRUE(Commands().empty());
  svc_->Disconnect();
}

// Bay 2 is reported failed and bay 6 takes its place. The test follows the whole success path: the
// pool turns "repairing", the tool swaps the members, the event reports the pair, and bay 6 loses
// its mark.
TEST_F(ZfsPoolOpsTest, ReplacingAFailedMemberRepairsThePoolAndClearsTheMarks) {
  fs::remove(dir_ / "fail");
  auto pool = StoredPool(*svc_, "");
  {
    auto d = svc_->DiskCache().GetDisk("2");
    std::unique_lock w(d->mu);
    // Makes bay 2 a failed member of group "5". Its entry in the pool's member list still says
    // "online", so the failure is known from the disk's own state alone.
    d->state_from_smart = std::string(kDiskStateFailed);
    d->raid_group_id = "5";
  }
  std::vector<DiskReplacedEvent> replaced;
  std::vector<PoolStatusChangedEvent> statuses;
  svc_->Bus().Observable(kEventDiskReplaced)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard l(mu_);
    replaced.push_back(std::any_cast<DiskReplacedEvent>(v));
  }));
  svc_->Bus().Observable(kEventPoolStatusChanged)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard l(mu_);
    statuses.push_back(std::any_cast<PoolStatusChangedEvent>(v));
  }));
  svc_->Connect();
  svc_->ReplaceDisk(vask::ctx::Background(), pool->id, DiskReplacesOpts{{DiskReplaceOpts{"2", "6"}}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return !replaced.empty();
  }));
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(replaced.front().replaces.size(), 1u);
    EXPECT_EQ(replaced.front().status, "successful");
    EXPECT_EQ(replaced.front().replaces[0].new_disk_name.slot_id, "6");
    // The status change is not polled for: it must already have been published when the
    // replacement event arrives.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().status, "repairing");
  }
  const auto commands = Commands();
  // Searched for anywhere in the log, since other commands such as preparing the new disk may
  // surround it.
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      "zstgcore pool replace-disk " + pool->name + " ata-D2-part5 ata-D6-part5"),
            commands.end());
  EXPECT_TRUE(Eventually([&] { return DiskOperation("6").empty(); })) << DiskOperation("6");
  svc_->Disconnect();
}

// Bay 12 belongs to the pool's group 3, so it cannot serve as a replacement. In the other row bay
// 6 is free but no engine runs. Either way the pool's status and both disks' marks must end empty.
TEST_F(ZfsPoolOpsTest, RefusedReplacementsPutEveryMarkBack) {
  auto pool = StoredPool(*svc_, "");
  struct Case {
    const char* what;
    std::string new_slot;
    bool connect;
  } cases[] = {
      {"the new disk is a member of the pool", "12", true},
      {"the engine is not running", "6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.connect) svc_->Connect();
    EXPECT_THROW(svc_->ReplaceDisk(vask::ctx::Background(), pool->id, DiskReplacesOpts{{DiskReplaceOpts{"2", c.new_slot}}}),
                 std::exception);
    {
      std::shared_lock r(pool->mu);
      EXPECT_EQ(pool->operation_status, "");
    }
    EXPECT_EQ(DiskOperation("2"), "");
    EXPECT_EQ(DiskOperation(c.new_slot), "");
    svc_->Disconnect();
  }
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ZfsPoolOpsTest, AHotSpareServesEveryPoolOfItsLocationAndAMemberIsNeverPrepared) {
  fs::remove(dir_ / "fail");
  auto first = StoredPool(*svc_, "");
  svc_->PoolCache().PromotePool(first->id, first->id);
  auto second = svc_->CreatePoolCache(std::string(kRaidLevelMirror));
  svc_->PoolCache().PromotePool(second->id, second->id);
  {
    auto d = svc_->DiskCache().GetDisk("9");
    std::unique_lock w(d->mu);
    // The second pool has no groups. This id is what ties it to a disk, and through the loop below
    // to the location "main" that it shares with the first pool.
    d->pool_id = second->id;
  }
  for (int n = 1; n <= 14; ++n) {
    auto d = svc_->DiskCache().GetDisk(std::to_string(n));
    std::unique_lock w(d->mu);
    d->location = "main";
  }
  std::vector<DiskHotSpareUpdatedEvent> spares;
  svc_->Bus().Observable(kEventDiskHotSpareUpdated)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard l(mu_);
    spares.push_back(std::any_cast<DiskHotSpareUpdatedEvent>(v));
  }));
  svc_->Connect();

  // A member of a pool: refused before anything touches the disk.
  EXPECT_THROW(svc_->AssignHotspare(vask::ctx::Background(), "13"), std::exception);
  // The refusal for bay 13 must come before the preparation command, because preparing a disk that
  // is in use would destroy a pool member.
  EXPECT_TRUE(Commands().empty());
  try {
    svc_->AssignHotspare(vask::ctx::Background(), "99");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrDiskNotFound())) << e.what();
  }

  svc_->AssignHotspare(vask::ctx::Background(), "6");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return !spares.empty();
  }));
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(spares.front().status, "successful");
    EXPECT_EQ(spares.front().action, "assigned");
    EXPECT_EQ(spares.front().slot_id, "6");
  }
  auto commands = Commands();
  // One preparation plus one add-spare for each of the two pools. The count can be checked right
  // away because the event is expected after both additions.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], "zstackctl disk-init --type disk --slots 6 --feature zfs");
  // The order in which the two pools are served is not fixed, so both lists are sorted before they
  // are compared. The preparation, which must come first, was checked separately.
  std::vector<std::string> added(commands.begin() + 1, commands.end());
  std::sort(added.begin(), added.end());
  std::vector<std::string> expected{"zstgcore pool add-spare " + first->name + " ata-D6-part5",
                                    "zstgcore pool add-spare " + second->name + " ata-D6-part5"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(added, expected);
  svc_->Disconnect();
}

// Walks the four scrub calls through idle (neither flag), running (active) and paused (active and
// paused). Starting and resuming issue the same command without a suffix and differ in their
// milestone event.
TEST_F(ZfsPoolOpsTest, ScrubStepsFollowTheGroupsScrubState) {
  fs::remove(dir_ / "fail");
  auto pool = StoredPool(*svc_, "");
  std::vector<std::string> milestones;
  for (auto name : {kEventInternalScrubStarted, kEventInternalScrubPaused, kEventInternalScrubResuming,
                    kEventInternalScrubCancelled}) {
    // The name is copied into n because the by-reference capture would leave the handler with a
    // loop variable that no longer exists when the event arrives.
    svc_->Bus().Observable(name)->Register(vask::observer::subscriber::New([&, n = std::string(name)](const std::any&) {
      std::lock_guard l(mu_);
      milestones.push_back(n);
    }));
  }
  using Op = void (ZfsService::*)(const vask::ctx::Context&, const std::string&);
  struct Case {
    const char* what;
    bool active, paused;
    Op op;
    std::string refusal;  // empty: queued
    std::string command, milestone;
  } cases[] = {
      {"start while idle", false, false, &ZfsService::StartScrub, "", "", "internal.scrub.started"},
      {"start while running", true, false, &ZfsService::StartScrub, "scrub already in progress", "", ""},
      {"pause while running", true, false, &ZfsService::PauseScrub, "", " --pause", "internal.scrub.paused"},
      {"pause while paused", true, true, &ZfsService::PauseScrub, "no active scrub to pause", "", ""},
      {"resume while paused", true, true, &ZfsService::ResumeScrub, "", "", "internal.scrub.resuming"},
      {"resume while running", true, false, &ZfsService::ResumeScrub, "no paused scrub to resume", "", ""},
      {"cancel while paused", true, true, &ZfsService::CancelScrub, "", " --stop", "internal.scrub.cancelled"},
      {"cancel while idle", false, false, &ZfsService::CancelScrub, "no active or paused scrub to cancel", "", ""},
  };
  svc_->Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::unique_lock w(pool->mu);
      // Just group "7" gets the flags while group "5" stays idle, so the state of one group must
      // be enough to decide for the whole pool.
      pool->raid_groups["7"].is_scrubbing_active = c.active;
      pool->raid_groups["7"].is_scrubbing_paused = c.paused;
    }
    // Clears the previous row's command so the exact comparison below sees this row alone. The
    // runner's append creates the file again.
    fs::remove(dir_ / "commands.log");
    {
      std::lock_guard l(mu_);
      milestones.clear();
    }
    try {
      (svc_.get()->*c.op)(vask::ctx::Background(), pool->id);
      EXPECT_TRUE(c.refusal.empty()) << "accepted";
    } catch (const std::exception& e) {
      // This is the check that catches an unexpected refusal: for a row with an empty refusal
      // text, the search below finds the empty string at position 0 and passes.
      EXPECT_FALSE(c.refusal.empty()) << e.what();
      EXPECT_TRUE(Is(e, ErrValidationFailed())) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    if (c.refusal.empty()) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard l(mu_);
        return !milestones.empty();
      }));
      std::lock_guard l(mu_);
      EXPECT_EQ(milestones, std::vector<std::string>{c.milestone});
      EXPECT_EQ(Commands(), std::vector<std::string>{"zstgcore pool scrub " + pool->name + c.command});
    } else {
      EXPECT_TRUE(Commands().empty());
    }
  }
  try {
    svc_->StartScrub(vask::ctx::Background(), "nope");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrPoolNotFound())) << e.what();
  }
  svc_->Disconnect();
}

// The same call fails twice with different tool output. "no valid replicas" must turn into
// ErrTaskIsProcessing, so the caller can try again later, while another message must come out as a
// plain failure of the tool step.
TEST_F(ZfsPoolOpsTest, TakingAMemberOutWhileThePoolRebuildsIsBusyNotBroken) {
  auto pool = StoredPool(*svc_, "");
  std::vector<DiskOfflinedEvent> offlined;
  svc_->Bus().Observable(kEventDiskOfflined)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard l(mu_);
    offlined.push_back(std::any_cast<DiskOfflinedEvent>(v));
  }));
  std::ofstream(dir_ / "fail") << "cannot offline ata-D2-part5: no valid replicas\n";
  try {
    svc_->OfflineDisk(vask::ctx::Background(), pool->id, "2");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrTaskIsProcessing())) << e.what();
  }
  // Opening the stream truncates the file, so the runner now prints this text alone.
  std::ofstream(dir_ / "fail") << "device is gone\n";
  try {
    svc_->OfflineDisk(vask::ctx::Background(), pool->id, "2");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_FALSE(Is(e, ErrTaskIsProcessing())) << e.what();
    EXPECT_NE(std::string(e.what()).find("zstgcore pool deactivate-disk failed"), std::string::npos) << e.what();
  }
  // Neither failed attempt may announce an offline disk. The vector is read without polling
  // because OfflineDisk publishes before it returns.
  EXPECT_TRUE(offlined.empty());

  fs::remove(dir_ / "fail");
  svc_->OfflineDisk(vask::ctx::Background(), pool->id, "2");
  ASSERT_EQ(offlined.size(), 1u);
  EXPECT_EQ(offlined[0].status, "successful");
  EXPECT_EQ(offlined[0].disk_name.slot_id, "2");
  EXPECT_EQ(Commands().back(), "zstgcore pool deactivate-disk " + pool->name + " ata-D2-part5");

  // Only an offline member comes back; the tool is not asked otherwise.
  const auto before = Commands().size();
  try {
    svc_->OnlineDisk(vask::ctx::Background(), pool->id, "3");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("disk state must be Offline, current state: optimal"), std::string::npos)
        << e.what();
  }
  // Bay 3 is healthy, so the call must be refused on the cached state, before any command is run.
  EXPECT_EQ(Commands().size(), before);
}

// Three cases in one: bay 7 is neither in a pool nor foreign and is refused, bay 2 is an at-risk
// member and is forced out of its pool, and bay 6 holds foreign data and is wiped.
TEST_F(ZfsPoolOpsTest, ErasingTakesAnAtRiskMemberOutAndWipesOnlyForeignDisks) {
  fs::remove(dir_ / "fail");
  auto pool = StoredPool(*svc_, "");
  {
    auto d = svc_->DiskCache().GetDisk("2");
    std::unique_lock w(d->mu);
    d->state_from_smart = std::string(kDiskStateAtRisk);
  }
  {
    auto d = svc_->DiskCache().GetDisk("6");
    std::unique_lock w(d->mu);
    // Moving the disk to an expansion enclosure makes the wipe command name it: slot 6 with index
    // 1 gives "6 --enclosure 1". The cache still finds the disk under "6".
    d->enclosure_type = std::string(kEnclosureTypeExpansion);
    d->enclosure_index = 1;
    d->has_zfs_data = true;
  }
  std::vector<DiskRemovedFromPoolEvent> removed;
  svc_->Bus().Observable(kEventDiskRemovedFromPool)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard l(mu_);
    removed.push_back(std::any_cast<DiskRemovedFromPoolEvent>(v));
  }));

  try {
    svc_->EraseDisk(vask::ctx::Background(), "7");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot erase disk 7 (state: optimal) which is not foreign state"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(Commands().empty());

  svc_->EraseDisk(vask::ctx::Background(), "2");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].status, "successful");
  EXPECT_EQ(removed[0].disk_name.slot_id, "2");
  // Erasing a member adds "-f" to the command that OfflineDisk runs without it.
  EXPECT_EQ(Commands().back(), "zstgcore pool deactivate-disk " + pool->name + " ata-D2-part5 -f");
  EXPECT_EQ(DiskOperation("2"), "");

  svc_->EraseDisk(vask::ctx::Background(), "6");
  EXPECT_EQ(Commands().back(), "zstorage disk clean 6 --enclosure 1");
  auto d = svc_->DiskCache().GetDisk("6");
  std::shared_lock r(d->mu);
  EXPECT_FALSE(d->has_zfs_data);
  // Read from d directly, since DiskOperation would lock d->mu a second time on this thread while
  // r still holds it.
  EXPECT_EQ(d->operation_status, "");
}

// A pool on "main" that a spare can serve, every disk there; commands wait
// while "hold" exists.
class ZfsDiskTakingTest : public ZfsPoolOpsTest {
 protected:
  void SetUp() override {
    ZfsPoolOpsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = StoredPool(*svc_, "");
    svc_->PoolCache().PromotePool(pool_->id, pool_->id);
    for (int n = 1; n <= 14; ++n) {
      auto d = svc_->DiskCache().GetDisk(std::to_string(n));
      std::unique_lock w(d->mu);
      d->location = "main";
    }
    // Created before Connect, so the first command of whatever a test starts is held. "fail" is
    // still there too, so that command fails once it is released.
    std::ofstream(dir_ / "hold") << "";
    svc_->Connect();
  }
  void TearDown() override {
    // Lets a held command finish first, otherwise stopping the service could wait out the runner's
    // ten seconds. With an empty dir_ the path would be a plain "hold" in the working directory,
    // hence the check.
    if (!dir_.empty()) fs::remove(dir_ / "hold");
    if (svc_) svc_->Disconnect();
    ZfsPoolOpsTest::TearDown();
  }
  // Waits for the first operation's first command, which now holds.
  void WaitForTheFirstCommand() {
    ASSERT_TRUE(Eventually([&] { return !Commands().empty(); }));
  }
  // Callers pass three hard disks, which is a valid shape for this level. A refusal therefore
  // comes from a mark on a disk or from a running operation.
  void ExpectCreationRefused(const std::vector<std::string>& slots) {
    PoolCreateOpts o;
    o.prefer_level = std::string(kRaidLevelZ1);
    o.raid_groups = {RaidGroupCreateOpts{false, slots}};
    EXPECT_THROW(svc_->CreatePool(o), std::exception);
  }
  void WaitForTheUpdate() {
    // Releases the held command, which then finds "fail" and fails, so the task ends and its event
    // arrives.
    fs::remove(dir_ / "hold");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu_);
      return !updated_.empty();
    }));
  }

  std::shared_ptr<ZfsPool> pool_;
};

TEST_F(ZfsDiskTakingTest, ADiskWaitingForItsExpansionStepIsNotTakenForANewPool) {
  PoolUpdateOpts o;
  o.pool_id = pool_->id;
  o.expand_raid_groups = {RaidGroupExpandOpts{"5", {"6", "7"}}};
  // Bays 6 and 7 become two steps. The first command is held at bay 6, so bay 7 is still waiting
  // when the creation below asks for it.
  svc_->UpdatePool(o);
  WaitForTheFirstCommand();
  ExpectCreationRefused({"7", "8", "9"});
  // Nor on disks no operation holds: the console is busy expanding.
  ExpectCreationRefused({"8", "9", "10"});
  // Still the expansion's one command: neither refused creation got as far as the runner.
  EXPECT_EQ(Commands().size(), 1u);
  EXPECT_TRUE(svc_->PoolCache().TmpPools().empty());
  for (const char* slot : {"8", "9", "10"}) EXPECT_EQ(DiskOperation(slot), "") << slot;
  WaitForTheUpdate();
  // The step that never ran gives its disk back when the task ends.
  EXPECT_TRUE(Eventually([&] { return DiskOperation("6").empty() && DiskOperation("7").empty(); }));
}

TEST_F(ZfsDiskTakingTest, ADiskQueuedForANewGroupIsNotPreparedAsASpare) {
  PoolUpdateOpts o;
  o.pool_id = pool_->id;
  o.new_raid_groups = {RaidGroupAddOpts{false, {"6", "7", "8"}}, RaidGroupAddOpts{false, {"9", "10", "11"}}};
  svc_->UpdatePool(o);
  WaitForTheFirstCommand();
  // Bay 9 belongs to the second group, which has not started. It must be marked as soon as the
  // task is queued, or the spare assignment could take it in the meantime.
  EXPECT_EQ(DiskOperation("9"), "initializing");
  EXPECT_THROW(svc_->AssignHotspare(vask::ctx::Background(), "9"), std::exception);
  EXPECT_EQ(Commands().size(), 1u);
  WaitForTheUpdate();
  EXPECT_TRUE(Eventually([&] {
    for (const char* slot : {"6", "7", "8", "9", "10", "11"}) {
      if (!DiskOperation(slot).empty()) return false;
    }
    return true;
  }));
  // Free again, the disk can be prepared: the preparation is the call's
  // own first command (the spare is then added by a task of its own).
  fs::remove(dir_ / "fail");
  const std::size_t before = Commands().size();
  svc_->AssignHotspare(vask::ctx::Background(), "9");
  // A single snapshot, because the task that adds the spare may append to the log while the checks
  // run. The size check makes the index below valid.
  const auto commands = Commands();
  ASSERT_GT(commands.size(), before);
  EXPECT_EQ(commands[before], "zstackctl disk-init --type disk --slots 9 --feature zfs");
}

TEST_F(ZfsDiskTakingTest, ADiskBeingPreparedAsASpareIsNotTakenForANewPool) {
  // AssignHotspare prepares the disk inside the call, so it blocks while "hold" exists and needs a
  // thread of its own. It throws in the end because the released command finds "fail".
  std::thread spare([&] { EXPECT_THROW(svc_->AssignHotspare(vask::ctx::Background(), "6"), std::exception); });
  WaitForTheFirstCommand();
  EXPECT_EQ(DiskOperation("6"), "initializing");
  ExpectCreationRefused({"6", "7", "8"});
  EXPECT_EQ(Commands().size(), 1u);
  EXPECT_TRUE(svc_->PoolCache().TmpPools().empty());
  fs::remove(dir_ / "hold");
  // Once the call has returned the mark must already be gone, so it is checked once after the join
  // and not polled for.
  spare.join();
  // The preparation failed: the disk is free again.
  EXPECT_EQ(DiskOperation("6"), "");
}

TEST_F(ZfsPoolOpsTest, AForeignDiskTakenByAnotherOperationIsNotErased) {
  fs::remove(dir_ / "fail");
  auto d = svc_->DiskCache().GetDisk("6");
  {
    std::unique_lock w(d->mu);
    d->has_zfs_data = true;
  }
  // The disk is foreign and would otherwise be erasable, so the mark is the one reason to refuse.
  // The refused erase must leave that mark in place, as it belongs to another operation.
  d->UpdateOperationStatus(std::string(kDiskOperationStatusInitializing), svc_->Bus());
  EXPECT_THROW(svc_->EraseDisk(vask::ctx::Background(), "6"), std::exception);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(DiskOperation("6"), "initializing");
}

// The erase has found the disk foreign and free; before it marks the disk,
// a creation that holds the operation lock takes it. The subscriber below
// runs inside the creation's marking (after its first disk, before the
// foreign one) and starts the erase there, giving it time to go through.
TEST_F(ZfsPoolOpsTest, AForeignDiskACreationTakesWhileTheEraseChecksIsNotErased) {
  fs::remove(dir_ / "fail");
  svc_->Connect();
  {
    auto d = svc_->DiskCache().GetDisk("6");
    std::unique_lock w(d->mu);
    d->has_zfs_data = true;
  }
  struct Race {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> erased{false};
    std::thread erase;
  };
  // Shared between the test, the subscriber and the erase thread, so the flags live as long as the
  // last of them.
  auto race = std::make_shared<Race>();
  // The service's bus keeps the subscriber. A strong pointer in it would form a cycle, and the
  // service would survive svc_.reset().
  std::weak_ptr<ZfsService> svc = svc_;
  svc_->Bus().Observable(kEventDiskStateChanged)->Register(vask::observer::subscriber::New([race, svc](const std::any& v) {
    const auto* e = std::any_cast<DiskStateChangedEvent>(&v);
    if (e == nullptr || e->slot_id != "7" || e->new_state != kDiskOperationStatusInitializing) return;
    // Lets just the first matching event start the erase. Assigning to a std::thread that is still
    // joinable would terminate the program.
    if (race->started.exchange(true)) return;
    race->erase = std::thread([race, svc = svc.lock()] {
      try {
        svc->EraseDisk(vask::ctx::Background(), "6");
        race->erased = true;
      } catch (const std::exception&) {
      }
      race->ended = true;
    });
    // Waits at most 50 rounds of 10 ms. The limit is needed because the erase may itself be
    // waiting for the creation, which cannot go on until this handler returns.
    for (int i = 0; i < 50 && !race->ended; ++i) std::this_thread::sleep_for(10ms);
  }));
  PoolCreateOpts o;
  o.prefer_level = std::string(kRaidLevelZ1);
  // The order matters: bay 7 is marked first and triggers the erase, while bay 6 comes last and is
  // still unmarked when the erase looks at it.
  o.raid_groups = {RaidGroupCreateOpts{false, {"7", "8", "6"}}};
  std::string created;
  try {
    svc_->CreatePool(o);
  } catch (const std::exception& e) {
    created = e.what();
  }
  // Has to stop the test before the join, because joining a thread that was never started throws.
  ASSERT_TRUE(race->started) << "the creation never marked disk 7";
  race->erase.join();
  // An empty text means CreatePool did not throw: the creation wins the disk, and the erase must
  // have been refused without a wipe command.
  EXPECT_EQ(created, "");
  EXPECT_FALSE(race->erased) << "the erase went on with a disk the creation took";
  for (const auto& c : Commands()) EXPECT_EQ(c.find("zstorage disk clean"), std::string::npos) << c;
}

}  // namespace
}  // namespace sundrel::storage
