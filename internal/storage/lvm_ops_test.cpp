// The LVM/Btrfs operations against the firmware tool stand-ins and a real
// PostgreSQL: what each queues or runs (the command log), the events its
// task ends with, and the requests it refuses before any tool runs.

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/errors.h"
#include "internal/storage/lvm_service.h"
#include "internal/storage/lvm_subtask_test_util.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Argv;

// Records the payloads of one named service event while the object lives. Build it before starting
// the operation, because an event published earlier is not recorded. T must match the payload type
// of the chosen event: std::any_cast throws std::bad_any_cast on a mismatch.
template <typename T>
class Events {
 public:
  // The callback captures `this`, so the collector must stay at one address. Its std::mutex member
  // already makes it neither copyable nor movable.
  Events(LvmService& s, std::string_view name) : observable_(s.EventObservable(name)) {
    sub_ = vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard l(mu_);
      got_.push_back(std::any_cast<T>(v));
    });
    observable_->Register(sub_);
  }
  // The observable can outlive this collector, and its callback points here, so the subscription
  // is removed before the members go.
  ~Events() { observable_->Unregister(sub_); }
  // Returns a copy taken under the lock, so a test can inspect it while a task thread is still
  // appending.
  std::vector<T> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  // The first event, waiting for it.
  T Next(std::chrono::milliseconds limit = 15s) {
    // Polls every 10 ms and returns the front element without removing it, so a second call gives
    // the same event again. A test that needs the event of a second operation builds a second
    // collector after the first operation has reported.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(mu_);
        if (!got_.empty()) return got_.front();
      }
      std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE does not leave the function, so a default T is returned and the caller's own
    // expectations run on empty values. T therefore has to be default constructible.
    ADD_FAILURE() << "no event in time";
    return T{};
  }

 private:
  // Shared ownership keeps the observable alive until the destructor has unregistered, even if the
  // fixture drops or replaces its service meanwhile.
  std::shared_ptr<vask::observer::subject::Observable> observable_;
  std::shared_ptr<vask::observer::subscriber::Subscriber> sub_;
  // Guards got_, which the publishing thread fills while the test thread reads.
  std::mutex mu_;
  std::vector<T> got_;
};

// Fixture that runs an LvmService against a temporary database and caches the tests fill by hand.
// When no PostgreSQL server is available, SetUp stops early and service_ stays null, which is why
// each test starts with the Ready() check.
class LvmOpsTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    auto server = vask::database::testing::RequireServer();
    // Returning here leaves service_ null. Ready() reports that to the test, and TearDown checks
    // the pointer before it disconnects.
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR, 39);
    db_ = temp_->Open();
    // The process ID keeps test processes that run side by side apart. The directory is emptied
    // first because a process with a reused ID could otherwise read an old sync_action file as a
    // paused scrub.
    sys_block_ = fs::path(::testing::TempDir()) / ("sysblock-" + std::to_string(::getpid()));
    fs::remove_all(sys_block_);
    fs::create_directories(sys_block_);
    LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    o.db_retry = RetryPolicy{5ms, 1.5, 0.5, 10ms, 30ms};
    o.sys_block = sys_block_.string();
    // These two limits shape the flush tests. The dirty size is read every 50 ms, and a size that
    // does not move for 400 ms fails the flush. The draining test lowers it every 150 ms, well
    // inside the limit.
    o.dirty_size_poll = 50ms;
    o.dirty_size_stall_limit = 400ms;
    // May be called from a task's thread, hence the lock. Category and text are joined with a
    // slash, so a failed erase is recorded as "storage/erase disk err: ..." and the tests match on
    // that prefix.
    o.send_error = [this](std::string_view category, std::string_view text) {
      std::lock_guard l(mu_);
      reports_.push_back(std::string(category) + "/" + std::string(text));
    };
    // Connect is not called on this service, so its caches hold what the test and the operations
    // put there and no stream overwrites them. UseStandIn builds the connected variant.
    service_ = NewLvmService(vask::logger::Logger(), db_, nullptr, o);
    // The pools and disks of these tests live in the caches only: the
    // stand-in tools succeed for them unless a test answers otherwise.
    for (const char* verb : {"zstackctl remove-cache", "zstackctl add-cache", "zstackctl repair-cache",
                             "zstackctl assign-hotspare", "zstackctl remove-hotspare", "zstackctl update-raid",
                             "zstackctl grow-raid", "zstackctl scrub-start", "zstackctl scrub-pause",
                             "zstackctl scrub-resume", "zstackctl scrub-stop", "zstorage"}) {
      Answer(verb, 0);
    }
    // Empties the log last, so that Sudo() and WaitCommands() count from zero for the test body.
    control().ClearCommands();
  }
  // Lets the stand-in's own LVM model answer every tool run, and connects
  // the service to the stand-in's storage streams.
  void UseStandIn() {
    for (const auto& [verb, _] : store().ToolBehaviours()) control().ClearToolBehaviour(verb);
    auto config = ConfigWithEndpoints(nlohmann::json::object());
    vask::config::Section section("storage", config.at("storage"));
    LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    o.db_retry = RetryPolicy{5ms, 1.5, 0.5, 10ms, 30ms};
    // The old service is disconnected before it is replaced, so that two services do not work on
    // the same database and tools.
    service_->Disconnect();
    // Collectors take their observable from service_, so they must be built after this call. The
    // new options carry no send_error, so Reports() gains nothing from this service, and the short
    // dirty-size limits and the fake sys_block directory do not apply to it either.
    service_ = NewLvmService(vask::logger::Logger(), db_, &section, o);
    service_->Connect();
  }
  // The service goes first, since it uses the directory removed next and the environment the base
  // class takes down. The pointer is null when SetUp stopped early or when a test dropped the
  // service itself.
  void TearDown() override {
    if (service_) service_->Disconnect();
    service_.reset();
    fs::remove_all(sys_block_);
    PlatformdTest::TearDown();
  }
  bool Ready() const { return service_ != nullptr; }

  // Puts a pool into the cache without writing database rows; a test that checks rows inserts them
  // itself. Names follow the number: pool 1 gets "vg1" and "/dev/vg1/lv", the values later
  // expected after --pool and --volume. The returned pointer is the cached object, so changes made
  // through it are what the service sees.
  LvmPoolPtr AddPool(const std::string& id, int number, const PoolStatus& status,
                     std::vector<LvmRaidGroup> groups = {}) {
    auto p = std::make_shared<LvmPool>();
    p->id = id;
    p->number = number;
    p->status = status;
    p->type = std::string(kPoolTypeLVM);
    p->raid_level = "raid1";
    p->name = "vg" + std::to_string(number);
    p->device = "/dev/vg" + std::to_string(number) + "/lv";
    for (auto& g : groups) {
      // The map from group ID to pool ID is filled along with the pool, so that a lookup by group
      // finds its owner.
      service_->PoolCache()->raid_pool_map[g.id] = id;
      // std::move is just a cast here. The group's contents leave inside the assignment operator,
      // after g.id has been read as the key.
      p->raid_groups[g.id] = std::move(g);
    }
    std::unique_lock l(service_->PoolCache()->mu);
    service_->PoolCache()->pools[id] = p;
    return p;
  }
  // Builds a group whose current and configured levels agree. An empty device stands for a group
  // that has no array.
  static LvmRaidGroup Group(const std::string& id, int number, const std::string& device, RaidLevel level = "raid1") {
    LvmRaidGroup g;
    g.id = id;
    g.number = number;
    g.device = device;
    g.current_level = level;
    g.config_level = level;
    return g;
  }
  // Adds an optimal HDD of the main enclosure, free unless a pool ID is given. Slot "3" gets
  // device "sd3". The result is the cached object, so a test can spoil one property afterwards, as
  // in AddDisk("3")->is_executing = true. Adding a slot again replaces the entry and drops the
  // state the old one had gathered.
  LvmDiskPtr AddDisk(const std::string& slot, const std::string& pool_id = "", bool cache_slot = false) {
    auto d = std::make_shared<LvmDisk>();
    d->slot_id = slot;
    d->device = "sd" + slot;
    d->pool_id = pool_id;
    d->type = "HDD";
    d->stored_state = std::string(kDiskStateOptimal);
    d->enclosure_type = std::string(kEnclosureTypeMain);
    // Cache slots and ordinary disks live in separate caches, so the same slot ID in one does not
    // satisfy a lookup in the other.
    auto cache = cache_slot ? service_->CacheSlotCache() : service_->DiskCache();
    std::unique_lock l(cache->mu);
    cache->disks[slot] = d;
    return d;
  }
  void Answer(const std::string& verb, std::optional<int> exit_code, std::string out = "",
              std::chrono::milliseconds delay = 0ms) {
    testing::Answer(control(), verb, exit_code, std::move(out), delay);
  }
  std::vector<Argv> Sudo() { return testing::SudoRuns(control()); }
  // Keeps the first two words of each command: "zstackctl deploy --disks 1,2" becomes "zstackctl
  // deploy". Used where the order of tools matters and their arguments do not.
  std::vector<std::string> Verbs() {
    std::vector<std::string> out;
    for (const auto& a : Sudo()) out.push_back(a.size() > 1 ? a[0] + " " + a[1] : a[0]);
    return out;
  }
  // Waits until the command log holds `n` sudo commands.
  bool WaitCommands(std::size_t n, std::chrono::milliseconds limit = 15s) {
    // Succeeds with n or more commands, so callers that care about extra ones compare the whole
    // log afterwards. A timeout returns false and records no failure by itself; callers wrap the
    // call in ASSERT_TRUE.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Sudo().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Refused with ErrValidationFailed (HTTP 422) and no tool run.
  template <typename F>
  void ExpectRefused(F&& op, const std::string& what) {
    // Wipes what earlier steps logged, including the command of a tool that is still running, so
    // anything found below was started by this operation.
    control().ClearCommands();
    try {
      op();
      ADD_FAILURE() << what << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, ErrValidationFailed())) << what << ": " << e.what();
    }
    // A task that was queued despite the refusal would start its tool on another thread a little
    // later. The pause gives such a command time to reach the log.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Sudo().empty()) << what << ": a tool ran";
  }
  std::vector<std::string> Reports() {
    std::lock_guard l(mu_);
    return reports_;
  }
  // Creates <md>/md/sync_action under the directory the service was given as sys_block, in the
  // layout of the kernel's /sys/block. "frozen" there is what makes the service treat the array's
  // scrub as paused.
  void Frozen(const std::string& md) {
    fs::create_directories(sys_block_ / md / "md");
    std::ofstream(sys_block_ / md / "md" / "sync_action") << "frozen\n";
  }

  // Members are destroyed in reverse order, so db_ is released before the temporary database it
  // was opened from.
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<LvmService> service_;
  fs::path sys_block_;
  // Guards reports_. Both are declared after service_ and would be destroyed before it, while
  // send_error still writes to them, so TearDown has to reset the service first.
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// What a successful deploy prints. The volume-uuid value, N1, is the ID the finished pool is
// reported under.
constexpr const char* kDeployLines =
    "raid-node: /dev/md1\nraid-uuid: R1\nvg-node: vg9\nvolume-node: /dev/vg9/lv\nvolume-uuid: N1\n";

// The caches hold no pool, so the new pool and its group both get number 1. The pool ID in the
// event comes from the tool's output, not from the request.
TEST_F(LvmOpsTest, CreatePoolDeploysTheDisksAndReportsTheAddedPool) {
  if (!Ready()) return;
  AddDisk("1");
  AddDisk("2");
  Events<PoolAddedEvent> added(*service_, kEventPoolAdded);
  Answer("zstackctl deploy", 0, kDeployLines);
  service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
  auto e = added.Next();
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.successful_raid_groups, std::vector<int>{1});
  EXPECT_EQ(e.pool_id, "N1");
  EXPECT_EQ(e.pool_number, 1);
  ASSERT_EQ(e.disks.size(), 2u);
  EXPECT_EQ(e.disks[1].slot_id, "2");
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}}));
}

// The exit code decides, not the printed lines: the output is that of a success, yet the operation
// fails. Group 1 ran and failed, group 2 was not attempted, and both are listed as failed so that
// the event accounts for each requested group.
TEST_F(LvmOpsTest, DeployFailingAfterItsLinesReportsEveryGroupFailed) {
  if (!Ready()) return;
  for (auto s : {"1", "2", "3", "4"}) AddDisk(s);
  Events<PoolAddedEvent> added(*service_, kEventPoolAdded);
  Answer("zstackctl deploy", 1, kDeployLines);
  service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1",
                                      .raid_groups = {{.slot_ids = {"1", "2"}}, {.slot_ids = {"3", "4"}}}});
  auto e = added.Next();
  EXPECT_EQ(e.status, "failed");
  EXPECT_TRUE(e.successful_raid_groups.empty());
  EXPECT_EQ(e.failed_raid_groups, (std::vector<int>{1, 2}));
  EXPECT_EQ(e.pool_id, "N1") << "the ID the tool printed before it failed";
  EXPECT_EQ(Verbs(), std::vector<std::string>{"zstackctl deploy"}) << "the second group never ran";
  ASSERT_FALSE(Reports().empty());
  EXPECT_TRUE(Reports()[0].starts_with("storage/create pool err: ")) << Reports()[0];
}

// Two threads submit at the same moment with disjoint slots, so the one thing they can collide on
// is the task engine. Which of them wins is left open; the test counts one acceptance and one
// refusal.
TEST_F(LvmOpsTest, SecondCreatePoolWhileOneRunsIsRefusedAndLeavesNoTemporaryPool) {
  if (!Ready()) return;
  for (auto s : {"1", "2", "3", "4"}) AddDisk(s);
  // The delay keeps the first deploy running long after the second call has been made. With an
  // instant answer the engine could be free again and accept both.
  Answer("zstackctl deploy", 0, kDeployLines, 1500ms);
  std::atomic<int> accepted{0};
  std::atomic<int> busy{0};
  auto create = [&](std::vector<std::string> slots) {
    try {
      service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = slots}}});
      ++accepted;
    } catch (const vask::errors::Error& e) {
      // The text is compared in full as well, so an error that wraps ErrTaskIsProcessing with more
      // detail would not be counted.
      if (Is(e, ErrTaskIsProcessing()) && std::string(e.what()) == "task is processing") ++busy;
    }
  };
  std::thread a(create, std::vector<std::string>{"1", "2"});
  std::thread b(create, std::vector<std::string>{"3", "4"});
  a.join();
  b.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(busy.load(), 1) << "refused with the bare ErrTaskIsProcessing";
  // The one pool left is the temporary pool of the accepted call, whose deploy is still running.
  EXPECT_EQ(service_->GetStorage().pools.size(), 1u) << "the refused call's temporary pool is gone";
  ASSERT_TRUE(WaitCommands(1));
  // Outlasts the 1500 ms deploy, so a second deploy that had been queued behind it would be in the
  // log by now.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Verbs(), std::vector<std::string>{"zstackctl deploy"});
}

// Each disk is unusable for one reason, except slot 1, which is free. The cases pair slot 1 with
// one bad slot, or with itself, so a refusal can be traced to a single cause.
TEST_F(LvmOpsTest, SlotsThatAreNotFreeAreRefusedBeforeAnyTool) {
  if (!Ready()) return;
  AddPool("P1", 1, std::string(kPoolStatusFullyOperational), {Group("G1", 1, "/dev/md1")});
  AddDisk("1");
  AddDisk("2", "P1");
  AddDisk("3")->is_executing = true;
  AddDisk("4")->is_global_hot_spare = true;
  AddDisk("5")->device = "";
  struct Case {
    std::vector<std::string> slots;
    std::string what;
  } cases[] = {
      {{"1", "2"}, "member of another pool"}, {{"1", "1"}, "repeated"}, {{"1", "3"}, "executing"},
      {{"1", "4"}, "hot spare"},               {{"1", "9"}, "unknown"},  {{"1", "5"}, "no device"},
  };
  for (const auto& c : cases) {
    ExpectRefused(
        [&] { service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = c.slots}}}); },
        c.what);
  }
  // The one pool is P1. A temporary pool left behind by any of the six refused calls would raise
  // the count.
  EXPECT_EQ(service_->GetStorage().pools.size(), 1u) << "no temporary pool stays";
  // The same rule has to hold outside pool creation: next come a hot spare taken from a member
  // disk and an expansion with a disk that is in use.
  ExpectRefused([&] { service_->AssignHotspare(vask::ctx::Background(), "2"); }, "spare from a pool member");
  ExpectRefused(
      [&] {
        service_->UpdatePool(PoolUpdateOpts{.pool_id = "P1", .expand_raid_groups = {{.raid_group_id = "G1", .slot_ids = {"3"}}}});
      },
      "expansion with an executing disk");
  // A disk of a pool found with another system's data may be reused.
  auto found = AddPool("F", 2, std::string(kPoolStatusKelvoStorageFound));
  AddDisk("6", "F");
  AddDisk("7");
  Answer("zstackctl deploy", 0, kDeployLines);
  EXPECT_NO_THROW(
      service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"6", "7"}}}}));
}

// New groups take the lowest free numbers, not the highest plus one. With 1 and 3 in use the two
// new groups become 2 and 4; with 1 and 2 in use they become 3 and 4.
TEST_F(LvmOpsTest, NewRaidGroupsSkipNumbersInUse) {
  if (!Ready()) return;
  struct Case {
    std::vector<int> existing;
    std::vector<int> expected;
  } cases[] = {{{1, 2}, {3, 4}}, {{1, 3}, {2, 4}}};
  for (const auto& c : cases) {
    control().ClearCommands();
    std::vector<LvmRaidGroup> groups;
    for (int n : c.existing) groups.push_back(Group("G" + std::to_string(n), n, "/dev/md" + std::to_string(n)));
    AddPool("P", 1, std::string(kPoolStatusFullyOperational), groups);
    // Runs again in the second round and replaces the entries, so the slots are free whatever the
    // first update did to them.
    for (auto s : {"11", "12", "13", "14"}) AddDisk(s);
    Events<PoolUpdatedEvent> updated(*service_, kEventPoolUpdated);
    Answer("zstackctl extend-pool", 0, "raid-node: /dev/md7\n");
    service_->UpdatePool(PoolUpdateOpts{.pool_id = "P", .new_raid_groups = {{.slot_ids = {"11", "12"}}, {.slot_ids = {"13", "14"}}}});
    auto e = updated.Next();
    EXPECT_EQ(e.successful_raid_groups, c.expected);
    EXPECT_EQ(e.status, "successful");
    EXPECT_EQ(Sudo().at(0), (Argv{"zstackctl", "extend-pool", "--disks", "11,12", "--level", "raid1", "--pool", "vg1"}));
    // Removes the pool so that the next round starts from its own set of group numbers.
    service_->PoolCache()->DeletePool("P");
  }
}

// A refused update must put back the status the pool had before, here scrubbingPaused, and clear
// is_executing. A pool left marked as executing would be refused to later operations.
TEST_F(LvmOpsTest, UpdatePoolRefusalsRestoreThePool) {
  if (!Ready()) return;
  // G2 has no device, which is what makes the change to raid5 fail; the expansion fails on the
  // paused scrub alone.
  auto p = AddPool("P", 1, std::string(kPoolStatusScrubbingPaused), {Group("G1", 1, "/dev/md1"), Group("G2", 2, "")});
  AddDisk("5");
  struct Case {
    PoolUpdateOpts opts;
    std::string error;
  } cases[] = {
      {{.pool_id = "P", .expand_raid_groups = {{.raid_group_id = "G1", .slot_ids = {"5"}}}},
       "cannot expand raid group while pool is scrubbingPaused"},
      {{.pool_id = "P", .prefer_level = "raid5"}, "raid group device is empty"},
  };
  for (const auto& c : cases) {
    try {
      service_->UpdatePool(c.opts);
      ADD_FAILURE() << c.error;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Status and flag are read under the pool's own lock, as a task thread may also touch them.
    std::shared_lock l(p->mu);
    EXPECT_EQ(p->status, "scrubbingPaused") << c.error;
    EXPECT_FALSE(p->is_executing) << c.error;
  }
  EXPECT_TRUE(Sudo().empty());
  // An unknown group is tested on a healthy pool, so that the check of the pool's status cannot
  // refuse the request first.
  auto q = AddPool("Q", 2, std::string(kPoolStatusFullyOperational), {Group("Q1", 1, "/dev/md4")});
  try {
    service_->UpdatePool(PoolUpdateOpts{.pool_id = "Q", .expand_raid_groups = {{.raid_group_id = "nope", .slot_ids = {"5"}}}});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrRaidGroupNotFound())) << e.what();
    EXPECT_EQ(std::string(e.what()), "raid group not found: nope");
  }
  EXPECT_EQ(q->status, "fullyOperational");
  EXPECT_FALSE(q->is_executing);
  try {
    service_->UpdatePool(PoolUpdateOpts{.pool_id = "missing"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrPoolNotFound())) << e.what();
  }
  // Only new groups in the same state: queued.
  Events<PoolUpdatedEvent> updated(*service_, kEventPoolUpdated);
  // Exit code 0 with no output still counts as success. The new group gets number 3: G2 has no
  // device, but it still occupies number 2.
  Answer("zstackctl extend-pool", 0, "");
  service_->UpdatePool(PoolUpdateOpts{.pool_id = "P", .new_raid_groups = {{.slot_ids = {"5"}}}});
  EXPECT_EQ(updated.Next().successful_raid_groups, std::vector<int>{3});
}

// The cleanup depends on what is left of the pool. A pool whose storage is gone needs no tool, one
// with number 0 is refused with its state unchanged, and a remnant has just its arrays cleaned.
TEST_F(LvmOpsTest, DeletePoolChoosesItsCleanups) {
  if (!Ready()) return;
  Events<PoolRemovedEvent> removed(*service_, kEventPoolRemoved);
  AddPool("gone", 1, std::string(kPoolStatusStorageNotFound));
  service_->DeletePool("gone");
  auto e = removed.Next();
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.pool_old_status, "storageNotFound");
  EXPECT_TRUE(Sudo().empty()) << "the space is already gone";

  auto zero = AddPool("zero", 0, std::string(kPoolStatusFullyOperational));
  try {
    service_->DeletePool("zero");
    ADD_FAILURE();
  } catch (const std::exception& ex) {
    EXPECT_EQ(std::string(ex.what()), "pool number is 0");
  }
  EXPECT_EQ(zero->status, "fullyOperational");
  EXPECT_FALSE(zero->is_executing);

  // Once name and device are cleared below, no volume group or volume is left to remove. Of the
  // two groups A alone has an array, so a single clean of /dev/md5 is expected.
  auto remnant = AddPool("rem", 3, std::string(kPoolStatusCannotSetup), {Group("A", 1, "/dev/md5"), Group("B", 2, "")});
  remnant->name.clear();
  remnant->device.clear();
  Events<PoolRemovedEvent> removed2(*service_, kEventPoolRemoved);
  Answer("zstorage space", 0);
  service_->DeletePool("rem");
  ASSERT_TRUE(WaitCommands(1));
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstorage", "space", "clean", "/dev/md5"}}));
}

// A group can be deleted when an operation left it behind, marked by remnant_reason, or when it
// has no array. The groups of a healthy pool and of a pool in an operation are refused.
TEST_F(LvmOpsTest, DeleteRaidGroupCleansOnlyWhatFailedOperationsLeft) {
  if (!Ready()) return;
  AddPool("P", 1, std::string(kPoolStatusFullyOperational), {Group("G", 1, "/dev/md1")});
  ExpectRefused([&] { service_->DeleteRaidGroup("P", "G"); }, "a healthy pool's group");

  // The status alone would not protect this group; is_executing is the reason for the refusal.
  auto busy = AddPool("B", 2, std::string(kPoolStatusCannotSetup), {Group("BG", 1, "/dev/md2")});
  busy->is_executing = true;
  ExpectRefused([&] { service_->DeleteRaidGroup("B", "BG"); }, "a pool in an operation");

  auto g = Group("X", 2, "/dev/md3");
  g.remnant_reason = "expansion";
  AddPool("Q", 3, std::string(kPoolStatusFullyOperational), {Group("Q1", 1, "/dev/md4"), g});
  // AddPool fills just the cache, so the rows whose removal is checked are written here. The pool
  // row comes first because the group row names it.
  db_->Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('Q', 3, 'raid1')");
  db_->Exec("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('X', 2, 'Q')");
  Events<RaidGroupRemovedEvent> removed(*service_, kEventRaidGroupRemoved);
  Answer("zstorage space", 0);
  control().ClearCommands();
  service_->DeleteRaidGroup("Q", "X");
  auto e = removed.Next();
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.raid_group_number, 2);
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstorage", "space", "clean", "/dev/md3"}}));
  // The group must be gone from the database and from the cache, and the pool must be released for
  // the next operation.
  EXPECT_EQ(db_->QueryRow("SELECT count(*) FROM raid_groups WHERE id = 'X'")->Get<std::int64_t>(0), 0);
  EXPECT_EQ(service_->PoolCache()->GetPool("Q")->raid_groups.count("X"), 0u);
  EXPECT_FALSE(service_->PoolCache()->GetPool("Q")->is_executing);

  // A group without array: only its records go.
  AddPool("R", 4, std::string(kPoolStatusFullyOperational), {Group("R1", 1, "")});
  // A new collector is needed, since Next() on the first one would return the event of group X
  // again.
  Events<RaidGroupRemovedEvent> removed2(*service_, kEventRaidGroupRemoved);
  control().ClearCommands();
  service_->DeleteRaidGroup("R", "R1");
  EXPECT_EQ(removed2.Next().status, "successful");
  EXPECT_TRUE(Sudo().empty());
}

// Disk 3 is a member but has failed, and disk 4 names a pool that is not in the cache. Both may be
// erased, while an optimal member and a local hot spare may not.
TEST_F(LvmOpsTest, EraseDiskOnlyForDisksOutsidePoolsOrBrokenMembers) {
  if (!Ready()) return;
  AddPool("P", 1, std::string(kPoolStatusFullyOperational));
  AddDisk("1", "P");
  AddDisk("2")->is_local_hot_spare = true;
  ExpectRefused([&] { service_->EraseDisk(vask::ctx::Background(), "1"); }, "an optimal member");
  ExpectRefused([&] { service_->EraseDisk(vask::ctx::Background(), "2"); }, "a local spare");
  AddDisk("3", "P")->stored_state = std::string(kDiskStateFailed);
  AddDisk("4", "someone-else");
  Answer("zstorage disk", 0);
  control().ClearCommands();
  service_->EraseDisk(vask::ctx::Background(), "3");
  service_->EraseDisk(vask::ctx::Background(), "4");
  // No wait is needed before reading the log: EraseDisk returns after its tool has finished.
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstorage", "disk", "clean", "3"}, {"zstorage", "disk", "clean", "4"}}));
  // A failing tool must show up twice: as an exception that includes the tool's output, and as a
  // report through send_error.
  Answer("zstorage disk", 2, "device busy\n");
  try {
    service_->EraseDisk(vask::ctx::Background(), "4");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("erase disk err: ")) << e.what();
    EXPECT_NE(std::string(e.what()).find("device busy"), std::string::npos);
  }
  EXPECT_TRUE(Reports().back().starts_with("storage/erase disk err: "));
  try {
    service_->EraseDisk(vask::ctx::Background(), "99");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrDiskNotFound()));
    EXPECT_EQ(std::string(e.what()), "disk not found: 99");
  }
}

// A slot that one operation uses is refused to every other one, from the
// submission of the first to its end: a deploy and a clean never share a disk.
TEST_F(LvmOpsTest, SlotInADeployIsRefusedToOtherOperationsUntilTheDeployEnds) {
  if (!Ready()) return;
  for (auto s : {"1", "2", "3", "4"}) AddDisk(s);
  Events<PoolAddedEvent> added(*service_, kEventPoolAdded);
  Answer("zstackctl deploy", 0, kDeployLines, 1500ms);
  service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
  // Waits until the deploy is really running, so the refusals below meet a slot in use and not a
  // task that has yet to start.
  ASSERT_TRUE(WaitCommands(1));
  ExpectRefused([&] { service_->EraseDisk(vask::ctx::Background(), "1"); }, "erase of a disk being deployed");
  // A task the busy engine refused holds nothing.
  EXPECT_THROW(
      service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"3", "4"}}}}),
      vask::errors::Error);
  // The refused CreatePool named slots 3 and 4. Erasing slot 3 now proves that its claim was
  // dropped with the refusal, and also that an erase can run beside a deploy of other disks.
  control().ClearCommands();
  service_->EraseDisk(vask::ctx::Background(), "3");
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstorage", "disk", "clean", "3"}}));

  EXPECT_EQ(added.Next().status, "successful");
  // Once the deploy has ended its slot is free again (these disks live in
  // the caches only, so no pool claims them afterwards).
  control().ClearCommands();
  // The event may arrive shortly before the slot is released, so the erase is retried. Refused
  // attempts start no tool, which is why exactly one command is expected afterwards.
  EXPECT_TRUE(platform::testing::Eventually([&] {
    try {
      service_->EraseDisk(vask::ctx::Background(), "1");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstorage", "disk", "clean", "1"}}));
}

// The reverse of the test above: here the erase holds the slot. It blocks its caller, so it runs
// on a thread of its own while the main thread tries the other operations.
TEST_F(LvmOpsTest, DiskBeingErasedIsRefusedToOtherOperationsUntilTheEraseEnds) {
  if (!Ready()) return;
  AddPool("P1", 1, std::string(kPoolStatusFullyOperational), {Group("G1", 1, "/dev/md1")});
  AddDisk("1");
  AddDisk("2");
  // The 1500 ms must cover all four refusals below, each of which takes at least the 100 ms pause
  // in ExpectRefused.
  Answer("zstorage disk", 0, "", 1500ms);
  std::thread erase([&] { service_->EraseDisk(vask::ctx::Background(), "1"); });
  ASSERT_TRUE(WaitCommands(1));
  struct Case {
    std::function<void()> op;
    std::string what;
  } cases[] = {
      {[&] { service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}}); },
       "deploy"},
      {[&] {
         service_->UpdatePool(PoolUpdateOpts{.pool_id = "P1", .expand_raid_groups = {{.raid_group_id = "G1", .slot_ids = {"1"}}}});
       },
       "expansion"},
      {[&] { service_->AssignHotspare(vask::ctx::Background(), "1"); }, "hot spare"},
      {[&] { service_->EraseDisk(vask::ctx::Background(), "1"); }, "second erase"},
  };
  for (const auto& c : cases) ExpectRefused(c.op, c.what);
  erase.join();
  EXPECT_EQ(service_->GetStorage().pools.size(), 1u) << "no temporary pool stays";
  EXPECT_EQ(service_->GetStorage().pools[0].status, "fullyOperational") << "the refused update restored nothing it had not set";

  // With the erase joined, the same slots are accepted, so neither the erase nor the four refusals
  // still hold them.
  Answer("zstackctl deploy", 0, kDeployLines);
  control().ClearCommands();
  service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
  ASSERT_TRUE(WaitCommands(1));
  EXPECT_EQ(Verbs(), std::vector<std::string>{"zstackctl deploy"});
}

// A slot is refused while its pool has a read-write cache, because such a cache may hold data not
// yet written to the pool. A free slot is refused too as long as a cache is being added.
TEST_F(LvmOpsTest, EraseCacheSlotRefusesLiveCaches) {
  if (!Ready()) return;
  auto p = AddPool("P", 1, std::string(kPoolStatusFullyOperational));
  p->cache = LvmCache{.mode = "readWrite"};
  AddDisk("c1", "P", true);
  ExpectRefused([&] { service_->EraseCacheSlot(vask::ctx::Background(), "c1"); }, "slot of a read-write cache");
  AddDisk("c2", "", true);
  // The mark covers the whole slot cache, not one slot: c2 belongs to no pool and is refused all
  // the same.
  service_->CacheSlotCache()->MarkCacheAdding(true);
  ExpectRefused([&] { service_->EraseCacheSlot(vask::ctx::Background(), "c2"); }, "during a cache operation");
  service_->CacheSlotCache()->MarkCacheAdding(false);
  Answer("zstorage cache_disk", 0);
  control().ClearCommands();
  service_->EraseCacheSlot(vask::ctx::Background(), "c2");
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstorage", "cache_disk", "clean", "c2"}}));
  // The erase must leave no mark behind, or later cache operations would find the slots busy.
  EXPECT_FALSE(service_->CacheSlotCache()->is_cache_removing);
}

TEST_F(LvmOpsTest, CreateCacheAllowsOneCachePerConsole) {
  if (!Ready()) return;
  AddPool("P", 1, std::string(kPoolStatusFullyOperational));
  auto other = AddPool("O", 2, std::string(kPoolStatusFullyOperational));
  try {
    service_->CreateCache(CacheCreateOpts{.pool_id = "nope", .mode = "readOnly"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrCacheNotApplicable())) << e.what();
  }
  // The cache belongs to pool O, yet the request for P is refused: one cache in any pool blocks a
  // second one.
  other->cache = LvmCache{.mode = "readOnly"};
  try {
    service_->CreateCache(CacheCreateOpts{.pool_id = "P", .mode = "readOnly"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrCacheAlreadyExist())) << e.what();
  }
  other->cache.reset();
  Events<CacheAddedEvent> added(*service_, kEventCacheAdded);
  // The slot in the event is taken from this output line, since the request names none. The mode
  // readWrite is passed to the tool as writeback.
  Answer("zstackctl add-cache", 0, "cache-disk-init-node: c1\n");
  service_->CreateCache(CacheCreateOpts{.pool_id = "P", .mode = "readWrite"});
  auto e = added.Next();
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.slot_ids, std::vector<std::string>{"c1"});
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "add-cache", "--volume", "/dev/vg1/lv", "--cache-mode", "writeback"}}));
}

// Changing the mode means removing the cache and adding it again. If the configured or the current
// mode is read-write, change-cache-policy comes first to flush it, because removing a cache with
// unwritten blocks would lose them.
TEST_F(LvmOpsTest, CacheChangesFlushWhateverMayBeDirty) {
  if (!Ready()) return;
  struct Case {
    LvmCache cache;
    CacheMode to;
    std::vector<std::string> verbs;
  } cases[] = {
      {{.configured_mode = "readWrite", .mode = "readWrite"},
       "readOnly",
       {"zstackctl change-cache-policy", "zstackctl remove-cache", "zstackctl add-cache"}},
      {{.configured_mode = "readOnly", .mode = "readOnly"}, "readWrite", {"zstackctl remove-cache", "zstackctl add-cache"}},
      // Only the configured mode is read-write: still flushed first.
      {{.configured_mode = "readWrite", .mode = "readOnly"},
       "readWrite",
       {"zstackctl change-cache-policy", "zstackctl remove-cache", "zstackctl add-cache"}},
  };
  for (const auto& c : cases) {
    auto p = AddPool("P", 1, std::string(kPoolStatusFullyOperational));
    p->cache = c.cache;
    control().ClearCommands();
    Events<CacheUpdatedEvent> updated(*service_, kEventCacheUpdated);
    service_->UpdateCache(CacheUpdateOpts{.pool_id = "P", .mode = c.to});
    auto e = updated.Next();
    EXPECT_EQ(e.status, "successful");
    // The old mode in the event is the current one, not the configured one: the third case reports
    // readOnly.
    EXPECT_EQ(e.old_mode, c.cache.mode);
    EXPECT_EQ(Verbs(), c.verbs) << c.cache.configured_mode << " " << c.cache.mode;
    service_->PoolCache()->DeletePool("P");
  }
  // A removal of the same cache flushes too.
  auto p = AddPool("P", 1, std::string(kPoolStatusFullyOperational));
  p->cache = LvmCache{.configured_mode = "readWrite", .mode = "readOnly"};
  control().ClearCommands();
  Events<CacheRemovedEvent> removed(*service_, kEventCacheRemoved);
  service_->RemoveCache(CacheRemoveOpts{.pool_id = "P"});
  EXPECT_EQ(removed.Next().status, "successful");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"zstackctl change-cache-policy", "zstackctl remove-cache"}));
}

// Asking for the mode the cache already has is an error while no cache slot is free. With a free
// slot and a cache group of one member, the same request becomes a repair that adds the slot.
TEST_F(LvmOpsTest, UpdateCacheSameModeNeedsAFreeSlotAndRepairsADegradedCache) {
  if (!Ready()) return;
  auto g = Group("CG", 9, "/dev/md9");
  // One member is listed for the cache's group, which is what marks the cache as degraded.
  g.members = {"sdc1p1"};
  auto p = AddPool("P", 1, std::string(kPoolStatusFullyOperational), {g});
  p->cache = LvmCache{.configured_mode = "readOnly", .mode = "readOnly", .active_raid_group_id = "CG"};
  try {
    service_->UpdateCache(CacheUpdateOpts{.pool_id = "P", .mode = "readOnly"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrSameCacheMode())) << e.what();
  }
  AddDisk("c2", "", true);
  Events<CacheUpdatedEvent> updated(*service_, kEventCacheUpdated);
  service_->UpdateCache(CacheUpdateOpts{.pool_id = "P", .mode = "readOnly"});
  auto e = updated.Next();
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.mode, "readWrite") << "a repair reads as read-write";
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "repair-cache", "--cache_disk", "c2"}}));
  try {
    service_->RemoveCache(CacheRemoveOpts{.pool_id = "nope"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrPoolNotFound()));
  }
}

// No stream updates the caches here, so the dirty size stays at 1 MiB and the 400 ms stall limit
// ends the flush. The removal must stop at that point, since the cache still holds unwritten data.
TEST_F(LvmOpsTest, StuckDirtySizeFailsTheFlushBeforeTheCacheIsRemoved) {
  if (!Ready()) return;
  auto p = AddPool("P", 1, std::string(kPoolStatusFullyOperational));
  p->cache = LvmCache{.configured_mode = "readWrite", .mode = "readWrite", .dirty_size = 1 << 20};
  Events<CacheRemovedEvent> removed(*service_, kEventCacheRemoved);
  auto start = std::chrono::steady_clock::now();
  service_->RemoveCache(CacheRemoveOpts{.pool_id = "P"});
  auto e = removed.Next();
  // A generous bound: the flush should give up after about half a second, and the test fails if it
  // hangs on instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(e.status, "failed");
  EXPECT_EQ(Verbs(), std::vector<std::string>{"zstackctl change-cache-policy"}) << "no remove-cache ran";
  EXPECT_TRUE(Reports().back().starts_with("storage/clear cache dirty block err: watch dirty size: ")) << Reports().back();
  // The engine is free again.
  std::this_thread::sleep_for(100ms);
  // With nothing left to flush, the same request is accepted, so the failed one has not left the
  // pool or the engine blocked.
  p->cache->dirty_size = 0;
  EXPECT_NO_THROW(service_->RemoveCache(CacheRemoveOpts{.pool_id = "P"}));
}

// The drain takes about 450 ms, longer than the 400 ms stall limit, but the size drops every 150
// ms. The flush succeeds because the limit counts from the last change and not from the start.
TEST_F(LvmOpsTest, DirtySizeWatcherWaitsForTheDrain) {
  if (!Ready()) return;
  auto p = AddPool("P", 1, std::string(kPoolStatusFullyOperational));
  p->cache = LvmCache{.configured_mode = "readWrite", .mode = "readWrite", .dirty_size = 3 << 20};
  // Holds its own reference to the pool, and the jthread joins when the test ends, so the writes
  // cannot outlive the objects they touch.
  std::jthread drain([p] {
    for (std::uint64_t left : {2u << 20, 1u << 20, 0u}) {
      std::this_thread::sleep_for(150ms);
      std::unique_lock l(p->mu);
      p->cache->dirty_size = left;
    }
  });
  Events<CacheRemovedEvent> removed(*service_, kEventCacheRemoved);
  service_->RemoveCache(CacheRemoveOpts{.pool_id = "P"});
  EXPECT_EQ(removed.Next().status, "successful");
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"zstackctl change-cache-policy", "zstackctl remove-cache"}));
}

// Neither a syncing raid5 pool nor a healthy raid1 pool offers a group to scrub. Cancelling picks
// the groups that are checking and those whose scrub is paused.
TEST_F(LvmOpsTest, ScrubsPickTheirDevices) {
  if (!Ready()) return;
  auto g5 = Group("G5", 1, "md5", "raid5");
  auto syncing = AddPool("S", 1, std::string(kPoolStatusSyncing), {g5});
  auto mirror = AddPool("M", 2, std::string(kPoolStatusFullyOperational), {Group("G1", 1, "md1", "raid1")});
  for (const auto& id : {"S", "M"}) {
    try {
      service_->StartScrub(vask::ctx::Background(), id);
      ADD_FAILURE() << id;
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, ErrValidationFailed()));
      EXPECT_EQ(std::string(e.what()), "validation failed: no eligible RAID groups for scrubbing");
    }
  }
  auto a = Group("A", 1, "md6", "raid5");
  // A is found through its action and B through the frozen file alone. A has both, and must still
  // be stopped once.
  a.action = kRaidSyncActionChecking;
  auto b = Group("B", 2, "md7", "raid6");
  AddPool("P", 3, std::string(kPoolStatusScrubbing), {a, b});
  Frozen("md7");
  Frozen("md6");  // scrubbing and reported paused: listed once
  service_->CancelScrub(vask::ctx::Background(), "P");
  ASSERT_TRUE(WaitCommands(2));
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "scrub-stop", "--volume", "md6"},
                                       {"zstackctl", "scrub-stop", "--volume", "md7"}}));
  try {
    service_->PauseScrub(vask::ctx::Background(), "M");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "validation failed: no active scrub to pause");
  }
  try {
    service_->StartScrub(vask::ctx::Background(), "missing");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "pool not found");
  }
}

// The engine runs one task at a time, so the conversion is refused although slot 5 has no part in
// the deploy. Any mark set on the disk for the attempt has to be undone.
TEST_F(LvmOpsTest, ConvertHotspareWhileBusyLeavesTheDiskAsItWas) {
  if (!Ready()) return;
  AddDisk("1");
  AddDisk("2");
  auto spare = AddDisk("5");
  spare->is_local_hot_spare = true;
  Answer("zstackctl deploy", 0, kDeployLines, 1500ms);
  service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
  try {
    service_->ConvertHotspare(vask::ctx::Background(), "5");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrTaskIsProcessing())) << e.what();
  }
  std::shared_lock l(spare->mu);
  EXPECT_EQ(spare->State(), "optimal");
  EXPECT_FALSE(spare->is_executing);
}

TEST_F(LvmOpsTest, ServiceGoneWhileATaskRunsWaitsForIt) {
  if (!Ready()) return;
  AddDisk("1");
  AddDisk("2");
  // The delay makes sure the tool is still running when the service is dropped below.
  Answer("zstackctl deploy", 0, kDeployLines, 800ms);
  service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
  service_.reset();  // the task still runs and publishes on the way out
  // Getting here without a crash or a hang is the check. TearDown then finds service_ null and
  // skips the disconnect.
  SUCCEED();
}

// Turning a local spare into a global one wipes the disk first and then assigns it, in that order.
TEST_F(LvmOpsTest, HotSpareTasksReportTheirAction) {
  if (!Ready()) return;
  auto spare = AddDisk("5");
  spare->is_local_hot_spare = true;
  Events<DiskHotSpareUpdatedEvent> updated(*service_, kEventDiskHotSpareUpdated);
  service_->ConvertHotspare(vask::ctx::Background(), "5");
  auto e = updated.Next();
  EXPECT_EQ(e.action, "converted");
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.slot_id, "5");
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstorage", "disk", "clean", "5"}, {"zstackctl", "assign-hotspare", "--disk", "5"}}));
  try {
    // No stream feeds the cache in this setup, so the entry has not become a global spare and the
    // removal is refused.
    service_->RemoveHotspare(vask::ctx::Background(), "5");
    ADD_FAILURE();
  } catch (const std::exception& ex) {
    EXPECT_EQ(std::string(ex.what()), "disk 5 is not a global hotspare");
    EXPECT_EQ(vask::errors::KindOf(ex), vask::errors::Kind::kInvalid) << "as the other backend refuses it";
  }
}

// UpdateRaidGroup runs its tool before it returns, so its result is checked without an event. The
// level and the group's device go straight into the command.
TEST_F(LvmOpsTest, UpdateRaidGroupRunsTheToolAndReportsItsFailure) {
  if (!Ready()) return;
  AddPool("P", 1, std::string(kPoolStatusFullyOperational), {Group("G", 1, "/dev/md1")});
  service_->UpdateRaidGroup(vask::ctx::Background(), "P", "G", RaidGroupUpdateOpts{"raid5"});
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "update-raid", "--level", "raid5", "--raid", "/dev/md1"}}));
  Answer("zstackctl update-raid", 1, "level not reachable\n");
  try {
    service_->UpdateRaidGroup(vask::ctx::Background(), "P", "G", RaidGroupUpdateOpts{"raid6"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    std::string t = e.what();
    EXPECT_TRUE(t.starts_with("update raid level err: ")) << t;
    EXPECT_NE(t.find("level not reachable"), std::string::npos) << t;
  }
  EXPECT_TRUE(Reports().back().starts_with("storage/update raid level err: "));
  try {
    service_->UpdateRaidGroup(vask::ctx::Background(), "P", "nope", RaidGroupUpdateOpts{"raid6"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrRaidGroupNotFound()));
    EXPECT_EQ(std::string(e.what()), "raid group not found: nope");
  }
}

TEST_F(LvmOpsTest, SmartTestShowsAtOnceAndASecondOneNamesTheRunningType) {
  if (!Ready()) return;
  platform::control::Disk disk;
  // Device and serial match the cache entry for slot 3, which AddDisk gives the device "sd3".
  disk.device = "sd3";
  disk.serial = "S3";
  disk.self_test.outcome = "completed without error";
  disk.self_test.short_duration = 120s;
  control().PutDisk({false, "3"}, disk);
  auto d = AddDisk("3");
  d->serial = "S3";
  Events<DiskSmartTestUpdatedEvent> updated(*service_, kEventDiskSmartTestUpdated);
  service_->CreateSmartTest(vask::ctx::Background(), "3", false, std::string(kSmartTestTypeQuick));
  // Uses Got() and not Next(), so there is no waiting: the event must have been published before
  // CreateSmartTest returned.
  auto got = updated.Got();
  ASSERT_EQ(got.size(), 1u) << "the started test is published at once";
  EXPECT_EQ(got[0].serial, "S3");
  ASSERT_TRUE(got[0].smart_test.has_value());
  EXPECT_EQ(got[0].smart_test->type, kSmartTestTypeQuick);
  {
    std::shared_lock l(d->mu);
    ASSERT_TRUE(d->latest_smart_test.has_value());
    EXPECT_EQ(d->latest_smart_test->type, kSmartTestTypeQuick);
  }
  try {
    // The second request asks for another type on purpose. The error must name the type that is
    // running, quick, and not the requested one.
    service_->CreateSmartTest(vask::ctx::Background(), "3", false, std::string(kSmartTestTypeExtended));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrTaskIsProcessing())) << e.what();
    EXPECT_NE(std::string(e.what()).find("type=quick"), std::string::npos) << e.what();
  }
  // Stops the running test so that it is not still active when the fixture is taken down.
  service_->CancelSmartTest(vask::ctx::Background(), "3", false, "admin");
}

TEST_F(LvmOpsTest, CreatedPoolArrivesFromTheStandInUnderItsRealID) {
  if (!Ready()) return;
  for (const char* slot : {"1", "2"}) {
    platform::control::Disk d;
    d.device = std::string("sd") + (slot[0] == '1' ? "a" : "b");
    d.serial = std::string("SER") + slot;
    d.size = 4ull << 40;
    d.rpm = 7200;
    control().PutDisk({false, slot}, d);
  }
  UseStandIn();
  // CreatePool refuses unknown slots, so both disks must have arrived from the stream first.
  ASSERT_TRUE(platform::testing::Eventually([&] { return service_->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  Events<PoolAddedEvent> added(*service_, kEventPoolAdded);
  control().ClearCommands();
  service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
  auto e = added.Next();
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.successful_raid_groups, std::vector<int>{1});
  ASSERT_FALSE(e.pool_id.empty());
  EXPECT_EQ(Sudo().at(0), (Argv{"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}));
  const std::string id = e.pool_id;
  EXPECT_TRUE(fs::exists("/volume/" + id)) << "the space is mounted";
  // Exactly one pool with the real ID is required, which also proves that the temporary entry was
  // replaced and not kept beside it.
  ASSERT_TRUE(platform::testing::Eventually([&] {
    auto pools = service_->GetStorage().pools;
    return pools.size() == 1 && pools[0].id == id;
  }, 15s)) << "the stream's space replaced the temporary pool: " << [&] {
    std::string out;
    for (const auto& p : service_->GetStorage().pools) out += p.id + "/" + p.status + "/" + std::to_string(p.number) + " ";
    return out + " want " + id;
  }();
  EXPECT_EQ(db_->QueryRow("SELECT count(*) FROM storage_pools WHERE id = $1", {id})->Get<std::int64_t>(0), 1);
  EXPECT_EQ(db_->QueryRow("SELECT count(*) FROM raid_groups WHERE storage_pool_id = $1", {id})->Get<std::int64_t>(0), 1);
  control().AdvanceClock(std::chrono::minutes(2));
  EXPECT_TRUE(platform::testing::Eventually([&] {
    auto pools = service_->GetStorage().pools;
    return pools.size() == 1 && pools[0].status == kPoolStatusFullyOperational;
  }, 15s)) << "after the sync: " << service_->GetStorage().pools.at(0).status;
}

TEST_F(LvmOpsTest, RefusalsDedupAndSmartChecks) {
  if (!Ready()) return;
  const auto ctx = vask::ctx::Background();
  struct Case {
    std::function<void()> op;
    std::string text;
  } cases[] = {
      {[&] { service_->ReplaceDisk(ctx, "P", {}); }, "disk replacement not supported in LVM storage"},
      {[&] { service_->OfflineDisk(ctx, "P", "1"); }, "disk offline not supported in LVM storage"},
      {[&] { service_->OnlineDisk(ctx, "P", "1"); }, "disk online not supported in LVM storage"},
      {[&] { service_->GetExpansionInfos(); }, "get expansion infos not supported in LVM storage"},
      {[&] { service_->CreateSmartTest(ctx, "3", false, "quick"); }, "disk device not found for slot: 3"},
      {[&] { service_->CancelSmartTest(ctx, "4", false, "admin"); }, "no SMART test running or queued for slot 4"},
      {[&] { service_->CreateSmartTest(ctx, "9", true, "quick"); }, "disk not found: 9"},
  };
  // The lambdas above run in the loop below, so the disks can still be added here. Slot 3 exists
  // without a device and slot 4 without a running test; slot 9 is looked up among the cache slots
  // and is not there.
  AddDisk("3")->device = "";
  AddDisk("4");
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // What this backend does not do is refused as the request's, the kind the
  // other backend gives its own such refusals.
  for (const auto& op : std::vector<std::function<void()>>{[&] { service_->ReplaceDisk(ctx, "P", {}); },
                                                           [&] { service_->OfflineDisk(ctx, "P", "1"); },
                                                           [&] { service_->OnlineDisk(ctx, "P", "1"); }}) {
    try {
      op();
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kInvalid) << e.what();
    }
  }
  // A missing answer is an empty optional and not an exception, even for pools the cache does not
  // know.
  EXPECT_FALSE(service_->GetPoolDedupInfo(ctx, "P").has_value());
  EXPECT_FALSE(service_->GetPoolDedupInfo(ctx, "no-such-pool").has_value());
}

}  // namespace
}  // namespace sundrel::storage
