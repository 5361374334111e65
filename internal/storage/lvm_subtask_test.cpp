/*
 * Runs the storage sub-tasks against scripted tool answers and checks four things: the argument
 * vectors sent through sudo, the returned result and error, the events published, and the error
 * reports. A test scripts a verb with Answer, builds a step with Make, calls Execute with the
 * Recorder's bus, then reads Sudo(), Recorder::Of and Reports(). Commands, events and reports pile
 * up over a test, so exact counts depend on the runs before them; commands can be cleared between
 * runs, while recorded events stay until the fixture goes.
 */
#include "internal/storage/lvm_subtask.h"

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/storage/service.h"
#include "internal/storage/lvm_subtask_test_util.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
using testing::Argv;

// A bus with every subject the sub-tasks publish on, recording what arrives.
class Recorder {
 public:
  // Each name is tied here to the one type that Of must later be asked for under that name. A step
  // that publishes on a further subject needs its own line here before its events can be recorded.
  Recorder() : bus_(NewEventBus()) {
    Add<PoolInitializedInternalEvent>(kEventInternalPoolInitialized);
    Add<PoolAddedInternalEvent>(kEventInternalPoolAdded);
    Add<RaidGroupAddedInternalEvent>(kEventInternalRaidGroupAdded);
    Add<RaidGroupLevelUpdatedInternalEvent>(kEventInternalRaidGroupLevelUpdated);
    Add<CacheAddedInternalEvent>(kEventInternalCacheAdded);
    Add<CacheInitializingInternalEvent>(kEventInternalCacheInitializing);
    Add<CacheFormattingInternalEvent>(kEventInternalCacheFormatting);
    Add<CacheRemovingInternalEvent>(kEventInternalCacheRemoving);
    Add<CacheDirtyCleaningInternalEvent>(kEventInternalCacheDirtyCleaning);
    Add<CacheDirtyCleaningFinishedInternalEvent>(kEventInternalCacheDirtyCleaningFinished);
    Add<ScrubResumingInternalEvent>(kEventInternalScrubResuming);
  }
  EventBus& bus() { return *bus_; }
  // Returns copies of the payloads recorded under one name, in order of arrival. The cast is by
  // value, so asking with a type other than the one published throws std::bad_any_cast instead of
  // skipping the entry.
  template <typename T>
  std::vector<T> Of(std::string_view name) {
    std::lock_guard l(mu_);
    std::vector<T> out;
    for (const auto& [n, v] : events_) {
      if (n == name) out.push_back(std::any_cast<T>(v));
    }
    return out;
  }
  // Gives the order of events across subjects, which Of cannot show because it filters by one
  // name.
  std::vector<std::string> Names() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [n, _] : events_) out.push_back(n);
    return out;
  }

 private:
  template <typename T>
  void Add(std::string_view name) {
    // The subject has to exist before Observable can look it up, so the order of these two calls
    // matters.
    bus_->AddSubject(name, T{});
    // The callback outlives this call, so it keeps an owned copy of the name instead of the view.
    // It also holds a bare this, so nothing may publish on the bus once the Recorder is gone.
    std::string n(name);
    bus_->Observable(name)->Register(vask::observer::subscriber::New([this, n](const std::any& v) {
      // Of and Names take the same lock, so an event may arrive on another thread while a test is
      // reading.
      std::lock_guard l(mu_);
      events_.emplace_back(n, v);
    }));
  }
  std::shared_ptr<EventBus> bus_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::any>> events_;
};

// Joins the platformd test environment with a Recorder and a list of error reports. GoogleTest
// builds a new fixture for each test, so events and reports start out empty.
class LvmSubTaskTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // Drops whatever the base set-up ran, so that Sudo() holds just the test's own commands.
    control().ClearCommands();
  }
  void TearDown() override {
    // The timeout is set through a free function and would carry over into later tests. Resetting
    // it here also covers a test that a failed ASSERT ended early.
    SetOperationTimeout(kDefaultOperationTimeout);
    PlatformdTest::TearDown();
  }
  template <typename T>
  std::shared_ptr<T> Make(int target = -1) {
    // Builds a step whose error reports land in reports_ as "category/text", for example
    // "storage/create pool err: ...". The reporter captures the fixture, so the step must not run
    // after the fixture is gone.
    auto s = std::make_shared<T>();
    // The scrub steps derive from SubTask directly and have neither send_error nor metadata, so
    // this block must be dropped at compile time for them.
    if constexpr (std::is_base_of_v<LvmSubTask, T>) {
      s->send_error = [this](std::string_view category, std::string_view text) {
        std::lock_guard l(mu_);
        reports_.emplace_back(std::string(category) + "/" + std::string(text));
      };
      // The default of -1 leaves the metadata empty; 0 and above are stored as the target number,
      // which the steps hand back as raid_group_number.
      if (target >= 0) s->metadata[std::string(kSubTaskMetaTargetNumber)] = target;
    }
    return s;
  }
  void Answer(const std::string& verb, std::optional<int> exit_code, std::string out = "",
              std::chrono::milliseconds delay = 0ms) {
    testing::Answer(control(), verb, exit_code, std::move(out), delay);
  }
  std::vector<Argv> Sudo() { return testing::SudoRuns(control()); }
  std::vector<std::string> Reports() {
    std::lock_guard l(mu_);
    return reports_;
  }

  Recorder rec_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// Reads the status out of a result whose type is known only at run time, so one loop can check
// steps with different result records.
std::string StatusOf(const std::any& r) {
// The pointer form of any_cast gives null on a type mismatch instead of throwing, so the lines
// below can try one type after another. It matches the exact type held. A type not listed ends at
// "?", which equals no expected status and so fails the comparison.
#define LVM_STATUS(T) \
  if (const auto* v = std::any_cast<T>(&r)) return v->status;
  LVM_STATUS(SubTaskUpdateRaidLevelResult)
  LVM_STATUS(SubTaskExpandRaidGroupResult)
  LVM_STATUS(SubTaskDeletePoolResult)
  LVM_STATUS(SubTaskAssignHotSpareResult)
  LVM_STATUS(SubTaskRemoveHotSpareResult)
  LVM_STATUS(SubTaskEraseDiskResult)
  LVM_STATUS(SubTaskRepairCacheResult)
  LVM_STATUS(SubTaskRemoveCacheResult)
#undef LVM_STATUS
  return "?";
}

TEST_F(LvmSubTaskTest, ToolStepsRunTheirArgumentVectorsAndReportFailures) {
  struct Case {
    std::shared_ptr<SubTask> step;
    // The first two words of the command, which is the key the scripted answer is set under. It
    // can be shorter than what runs: "zstorage space" answers for "zstorage space clean
    // /dev/vg1/lv1".
    std::string verb;  // for the injected failure
    Argv argv;
    // Kept apart from the error prefix because the two differ for the cache steps: "storage/repair
    // cache err: " is reported while the error begins with "repair cache: ".
    std::string report;  // analytics prefix on failure
    std::string error;   // error prefix on failure
  };
  auto level = Make<SubTaskUpdateRaidLevel>(2);
  level->pool_id = "P";
  level->raid_level = "raid5";
  level->raid_group_device = "/dev/md1";
  auto grow = Make<SubTaskExpandRaidGroup>(3);
  grow->raid_group_device = "/dev/md2";
  grow->disks = "4,5";
  auto del = Make<SubTaskDeletePool>();
  del->pool_device = "/dev/vg1/lv1";
  auto assign = Make<SubTaskAssignHotSpare>();
  assign->slot_id = "6";
  auto unassign = Make<SubTaskRemoveHotSpare>();
  unassign->slot_id = "6";
  auto erase = Make<SubTaskEraseDisk>();
  erase->slot_id = "7";
  auto repair = Make<SubTaskRepairCache>();
  repair->pool_id = "P";
  repair->slot_id = "c1";
  auto remove = Make<SubTaskRemoveCache>();
  remove->pool_id = "P";
  remove->volume = "/dev/vg1/lv1";
  std::vector<Case> cases = {
      {level, "zstackctl update-raid", {"zstackctl", "update-raid", "--level", "raid5", "--raid", "/dev/md1"},
       "storage/update raid level err: ", "update raid level err: "},
      {grow, "zstackctl grow-raid", {"zstackctl", "grow-raid", "--raid", "/dev/md2", "--disks", "4,5"},
       "storage/expand raid group err: ", "expand raid group err: "},
      {del, "zstorage space", {"zstorage", "space", "clean", "/dev/vg1/lv1"}, "storage/delete pool err: ",
       "delete pool err: "},
      {assign, "zstackctl assign-hotspare", {"zstackctl", "assign-hotspare", "--disk", "6"},
       "storage/assign hotspare err: ", "assign hotspare err: "},
      {unassign, "zstackctl remove-hotspare", {"zstackctl", "remove-hotspare", "--disk", "6"},
       "storage/remove hotspare err: ", "remove hotspare err: "},
      {erase, "zstorage disk", {"zstorage", "disk", "clean", "7"}, "storage/erase disk err: ", "erase disk err: "},
      {repair, "zstackctl repair-cache", {"zstackctl", "repair-cache", "--cache_disk", "c1"},
       "storage/repair cache err: ", "repair cache: "},
      {remove, "zstackctl remove-cache", {"zstackctl", "remove-cache", "--volume", "/dev/vg1/lv1"},
       "storage/remove cache err: ", "remove cache: "},
  };
  for (const auto& c : cases) {
    // Each step must account for exactly one command below, so the log starts empty on each pass.
    control().ClearCommands();
    Answer(c.verb, 0, "");
    auto ok = c.step->Execute(vask::ctx::Background(), {}, rec_.bus());
    // GoogleTest evaluates the streamed text only when the check fails, so the empty error is not
    // dereferenced on success.
    EXPECT_FALSE(ok.error) << c.verb << ": " << ok.error->what();
    EXPECT_EQ(StatusOf(ok.result), "successful") << c.verb;
    EXPECT_EQ(Sudo(), std::vector<Argv>{c.argv}) << c.verb;

    // Replaces the answer of 0 set above, so the same step object now fails. Running it twice also
    // shows that a step keeps its fields between runs.
    Answer(c.verb, 3, "disk busy\n");
    // The check below expects exactly one report from the failing run, so reports of earlier cases
    // are dropped first.
    reports_.clear();
    auto bad = c.step->Execute(vask::ctx::Background(), {}, rec_.bus());
    // An ASSERT, because the error is dereferenced just below.
    ASSERT_TRUE(bad.error) << c.verb;
    EXPECT_EQ(StatusOf(bad.result), "failed") << c.verb;
    std::string text = bad.error->what();
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    EXPECT_NE(text.find("disk busy"), std::string::npos) << "the output is carried: " << text;
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u) << c.verb;
    EXPECT_TRUE(reports[0].starts_with(c.report)) << reports[0];
    EXPECT_NE(reports[0].find("disk busy"), std::string::npos) << reports[0];
    // Removes the failing answer so that it does not stay in force after its case.
    control().ClearToolBehaviour(c.verb);
  }
  // The numbers and pool IDs stand on failure too.
  Answer("zstackctl update-raid", 1, "");
  // This is the third run of the level step: one success and one failure in the loop, and a
  // failure with no output here. The number 2 comes from the step's metadata, not from the tool,
  // so it is there whatever the exit code.
  auto r = level->Execute(vask::ctx::Background(), {}, rec_.bus());
  EXPECT_EQ(std::any_cast<SubTaskUpdateRaidLevelResult>(r.result).raid_group_number, 2);
  // A level change publishes only when it succeeded.
  EXPECT_EQ(rec_.Of<RaidGroupLevelUpdatedInternalEvent>(kEventInternalRaidGroupLevelUpdated).size(), 1u);
  EXPECT_EQ(rec_.Of<RaidGroupLevelUpdatedInternalEvent>(kEventInternalRaidGroupLevelUpdated)[0].raid_level, "raid5");
  // Removal events go out whatever the outcome: formatting or removing.
  EXPECT_EQ(rec_.Of<CacheRemovingInternalEvent>(kEventInternalCacheRemoving).size(), 2u);
}

// The device is set as for a real clean-up, so the empty command list can be due to nothing but
// the flag.
TEST_F(LvmSubTaskTest, DeletePoolSkippingCleanupRunsNothing) {
  auto del = Make<SubTaskDeletePool>();
  del->pool_device = "/dev/vg1/lv1";
  del->skip_space_cleanup = true;
  auto out = del->Execute(vask::ctx::Background(), {}, rec_.bus());
  EXPECT_FALSE(out.error);
  EXPECT_EQ(StatusOf(out.result), "successful");
  EXPECT_TRUE(Sudo().empty());
}

TEST_F(LvmSubTaskTest, CreatePoolReadsTheToolsLines) {
  // The order of the lines matters: the volume-node lines publish while the output is still being
  // read, so the raid and vg values they carry must come before them. The volume-uuid comes last,
  // which is why those events name the pool by its temporary ID.
  Answer("zstackctl deploy", 0,
         "progress 10%\n"
         "raid-node:/dev/md9\n"  // no blank: not a value
         "raid-node: /dev/md1\n"
         "raid-uuid: R1\n"
         "vg-node: vg1\n"
         "volume-node: /dev/vg1/first\n"
         "volume-node: /dev/vg1/lv1\n"
         "volume-uuid: N1\n");
  auto create = Make<SubTaskCreatePool>(1);
  create->tmp_pool_id = "T";
  // Differs from the target number 1 above, so a mix-up of pool number and raid group number would
  // show.
  create->pool_number = 2;
  create->raid_level = "raid1";
  create->disks = "1,2";
  auto out = create->Execute(vask::ctx::Background(), {}, rec_.bus());
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}}));
  auto r = std::any_cast<SubTaskCreatePoolResult>(out.result);
  EXPECT_EQ(r.raid_group_number, 1);
  EXPECT_EQ(r.pool_name, "vg1");
  // The ID from the volume-uuid line has replaced the temporary "T".
  EXPECT_EQ(r.pool_id, "N1");
  EXPECT_EQ(r.status, "successful");
  auto init = rec_.Of<PoolInitializedInternalEvent>(kEventInternalPoolInitialized);
  ASSERT_EQ(init.size(), 2u) << "each volume-node line publishes";
  EXPECT_EQ(init[1].pool_device, "/dev/vg1/lv1");
  EXPECT_EQ(init[1].raid_group_device, "/dev/md1");
  EXPECT_EQ(init[1].raid_group_id, "R1");
  EXPECT_EQ(init[1].pool_name, "vg1");
  EXPECT_EQ(init[1].tmp_pool_id, "T");
  auto added = rec_.Of<PoolAddedInternalEvent>(kEventInternalPoolAdded);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].pool_id, "N1");
  EXPECT_EQ(added[0].pool_number, 2);
  EXPECT_EQ(added[0].status, "") << "a clean exit leaves the status empty";
  EXPECT_EQ(rec_.Names().back(), kEventInternalPoolAdded) << "the added event is the last";
}

// The tool names its devices and then exits with 1. The result record says "failed", while the
// added event says "partiallySuccessful" and still carries the values read, so its receiver can
// tell that something was created.
TEST_F(LvmSubTaskTest, CreatePoolThatFailsAfterItsLinesIsPartlyDone) {
  Answer("zstackctl deploy", 1, "raid-node: /dev/md1\nraid-uuid: R1\nvg-node: vg1\nvolume-node: /dev/vg1/lv1\n");
  auto create = Make<SubTaskCreatePool>(1);
  create->tmp_pool_id = "T";
  create->raid_level = "raid1";
  create->disks = "1,2";
  auto out = create->Execute(vask::ctx::Background(), {}, rec_.bus());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(std::string(out.error->what()).starts_with("wait command err: ")) << out.error->what();
  auto r = std::any_cast<SubTaskCreatePoolResult>(out.result);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.pool_id, "T") << "no volume-uuid line: the temporary ID stays";
  auto added = rec_.Of<PoolAddedInternalEvent>(kEventInternalPoolAdded);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].status, "partiallySuccessful");
  EXPECT_EQ(added[0].raid_group_id, "R1");
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(Reports()[0].starts_with("storage/create pool err: ")) << Reports()[0];
}

TEST_F(LvmSubTaskTest, OverlongLineEndsTheReadingButTheToolFinishesPromptly) {
  // Twice the 10 seconds checked below, so a tool that hangs until the timeout would miss that
  // limit clearly.
  SetOperationTimeout(20s);
  // The x line is 102400 bytes, over kMaxToolLine's 65536, and ends the reading before the
  // volume-uuid line. The 1 MiB of y after it is more than a pipe normally buffers, so the tool
  // can exit only if its output is still drained after the reading has ended.
  Answer("zstackctl deploy", 0,
         "raid-node: /dev/md1\nvg-node: vg1\n" + std::string(100 << 10, 'x') + "\nvolume-uuid: N1\n" +
             std::string(1 << 20, 'y') + "\n");
  auto create = Make<SubTaskCreatePool>(1);
  create->tmp_pool_id = "T";
  create->disks = "1,2";
  auto start = std::chrono::steady_clock::now();
  auto out = create->Execute(vask::ctx::Background(), {}, rec_.bus());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the tool was left blocked on a full pipe";
  // An overlong line is not an error in itself: the exit code 0 decides, even though the pool
  // keeps its temporary ID.
  ASSERT_FALSE(out.error) << out.error->what();
  auto r = std::any_cast<SubTaskCreatePoolResult>(out.result);
  EXPECT_EQ(r.pool_name, "vg1") << "values before the long line stand";
  EXPECT_EQ(r.pool_id, "T") << "lines after it are not read";
  EXPECT_EQ(rec_.Of<PoolAddedInternalEvent>(kEventInternalPoolAdded).at(0).raid_group_device, "/dev/md1");
}

TEST_F(LvmSubTaskTest, AddRaidGroupTakesThePoolFromItsInputOrItsOwnFields) {
  Answer("zstackctl extend-pool", 0, "raid-node: /dev/md2\nraid-uuid: R2\n");
  // No pool_id is set, so this step depends on the input handed to Execute.
  auto chained = Make<SubTaskAddRaidGroup>(2);
  chained->raid_level = "raid1";
  chained->disks = "3,4";
  struct Bad {
    std::any input;
    std::string error;
  } bad[] = {{std::any{}, "input is nil"}, {std::any{std::string("x")}, "input type is invalid"}};
  // An empty input and one of the wrong type fail with different texts, and both are turned down
  // before a command is run or a report is sent.
  for (const auto& b : bad) {
    auto out = chained->Execute(vask::ctx::Background(), b.input, rec_.bus());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(std::string(out.error->what()), b.error);
    EXPECT_EQ(std::any_cast<SubTaskAddRaidGroupResult>(out.result).status, "failed");
  }
  EXPECT_TRUE(Sudo().empty()) << "no tool runs for a bad input";
  EXPECT_TRUE(Reports().empty());

  // The fields are in declaration order: group number, pool name, pool ID, status. The tool is
  // given the name "vg1", while the ID "N1" goes into the result.
  auto out = chained->Execute(vask::ctx::Background(), SubTaskCreatePoolResult{1, "vg1", "N1", "successful"}, rec_.bus());
  ASSERT_FALSE(out.error) << out.error->what();
  auto r = std::any_cast<SubTaskAddRaidGroupResult>(out.result);
  EXPECT_EQ(r.pool_id, "N1");
  EXPECT_EQ(r.pool_name, "vg1");
  EXPECT_EQ(r.raid_group_device, "/dev/md2");
  EXPECT_EQ(r.raid_group_id, "R2");
  // The step's own target number, not the 1 in the input.
  EXPECT_EQ(r.raid_group_number, 2);
  // The next one in the chain reads this one's result.
  auto next = Make<SubTaskAddRaidGroup>(3);
  next->raid_level = "raid1";
  next->disks = "5,6";
  // The input is now an add-group result instead of a create result, so this covers the second
  // accepted type and lets such steps be chained at any length.
  EXPECT_FALSE(next->Execute(vask::ctx::Background(), out.result, rec_.bus()).error);
  // With its own pool the input is ignored.
  auto own = Make<SubTaskAddRaidGroup>(4);
  own->pool_id = "P";
  own->pool_name = "vgP";
  own->raid_level = "raid5";
  own->disks = "7,8,9";
  // An int would be turned down as an invalid type if the step looked at it; having its own
  // pool_id means it does not.
  EXPECT_FALSE(own->Execute(vask::ctx::Background(), std::any{42}, rec_.bus()).error);
  EXPECT_EQ(Sudo(), (std::vector<Argv>{
                        {"zstackctl", "extend-pool", "--disks", "3,4", "--level", "raid1", "--pool", "vg1"},
                        {"zstackctl", "extend-pool", "--disks", "5,6", "--level", "raid1", "--pool", "vg1"},
                        {"zstackctl", "extend-pool", "--disks", "7,8,9", "--level", "raid5", "--pool", "vgP"},
                    }));
  auto events = rec_.Of<RaidGroupAddedInternalEvent>(kEventInternalRaidGroupAdded);
  // One event for each of the three tool runs, so the two rejected inputs published none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].pool_id, "P");
  EXPECT_EQ(events[2].status, "successful");

  // Without a raid-uuid line the failed run still counts as partly done, and the event carries the
  // device that was reported.
  Answer("zstackctl extend-pool", 2, "raid-node: /dev/md3\n");
  auto failed = own->Execute(vask::ctx::Background(), {}, rec_.bus());
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(std::string(failed.error->what()).starts_with("wait command err: "));
  EXPECT_EQ(rec_.Of<RaidGroupAddedInternalEvent>(kEventInternalRaidGroupAdded).back().status, "partiallySuccessful");
  EXPECT_EQ(rec_.Of<RaidGroupAddedInternalEvent>(kEventInternalRaidGroupAdded).back().raid_group_device, "/dev/md3");
}

TEST_F(LvmSubTaskTest, CreateCacheModesAndLines) {
  // The slot prefix ends at the colon, unlike the raid and volume prefixes, and blanks around the
  // value are trimmed: "  c1 " and "c2" give c1 and c2.
  Answer("zstackctl add-cache", 0, "Cache creation initiated for vg1\ncache-disk-init-node:  c1 \ncache-disk-init-node:c2\n");
  struct Case {
    CacheMode mode;
    // An unset mode falls to writethrough, the same as readOnly; "readWrite" is the one that gives
    // writeback.
    std::string word;
  } cases[] = {{"readWrite", "writeback"}, {"readOnly", "writethrough"}, {"", "writethrough"}};
  for (const auto& c : cases) {
    control().ClearCommands();
    auto create = Make<SubTaskCreateCache>();
    create->pool_id = "P";
    create->volume = "/dev/vg1/lv1";
    create->mode = c.mode;
    auto out = create->Execute(vask::ctx::Background(), {}, rec_.bus());
    ASSERT_FALSE(out.error) << out.error->what();
    auto r = std::any_cast<SubTaskCreateCacheResult>(out.result);
    EXPECT_EQ(r.slot_ids, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "add-cache", "--volume", "/dev/vg1/lv1", "--cache-mode", c.word}}));
  }
  // One event per successful run, counted before the failing run below.
  EXPECT_EQ(rec_.Of<CacheInitializingInternalEvent>(kEventInternalCacheInitializing).size(), 3u);
  Answer("zstackctl add-cache", 1, "");
  auto create = Make<SubTaskCreateCache>();
  create->pool_id = "P";
  auto out = create->Execute(vask::ctx::Background(), {}, rec_.bus());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(std::string(out.error->what()).starts_with("create cache, cmd wait: "));
  // With no output before the failure the status is "failed", not "partiallySuccessful". The
  // earlier runs left their events in the recorder, so the last one is read.
  EXPECT_EQ(rec_.Of<CacheAddedInternalEvent>(kEventInternalCacheAdded).back().status, "failed");
}

TEST_F(LvmSubTaskTest, ClearDirtyBlocksSwitchesPolicyThenWaits) {
  bool watched = false;
  auto flush = Make<SubTaskClearCacheDirtyBlock>();
  flush->pool_id = "P";
  flush->volume = "/dev/vg1/lv1";
  flush->dirty_size_watcher = [&] { watched = true; };
  // No answer is scripted for this verb, so the test relies on the tool succeeding by default. The
  // watcher is called within Execute, so it may refer to the local flag.
  auto out = flush->Execute(vask::ctx::Background(), {}, rec_.bus());
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_TRUE(watched);
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "change-cache-policy", "--volume", "/dev/vg1/lv1", "--policy", "cleaner"}}));

  // The policy change succeeds again and the watcher throws. Execute must catch that and return it
  // as an error, with its text behind "watch dirty size: " in both the error and the report.
  flush->dirty_size_watcher = [] { throw vask::errors::Internal("dirty size stuck"); };
  auto stuck = flush->Execute(vask::ctx::Background(), {}, rec_.bus());
  ASSERT_TRUE(stuck.error);
  EXPECT_EQ(std::string(stuck.error->what()), "clear cache dirty block: watch dirty size: dirty size stuck");
  EXPECT_EQ(std::any_cast<SubTaskClearCacheDirtyBlockResult>(stuck.result).status, "failed");
  EXPECT_EQ(Reports().back(), "storage/clear cache dirty block err: watch dirty size: dirty size stuck");
  auto cleaning = rec_.Of<CacheDirtyCleaningInternalEvent>(kEventInternalCacheDirtyCleaning);
  auto finished = rec_.Of<CacheDirtyCleaningFinishedInternalEvent>(kEventInternalCacheDirtyCleaningFinished);
  ASSERT_EQ(finished.size(), 2u) << "finished goes out also on failure";
  // Index 1 is the second, failing run. The equal timestamps let a receiver match a finished event
  // with the cleaning event that began it.
  EXPECT_EQ(finished[1].timestamp, cleaning[1].timestamp) << "its time is the start time";
}

TEST_F(LvmSubTaskTest, ScrubStepsStopAtTheFirstFailure) {
  auto start = std::make_shared<SubTaskScrubStart>();
  // With no devices the loop over them has nothing to run, so the step succeeds without calling
  // the tool.
  EXPECT_FALSE(start->Execute(vask::ctx::Background(), {}, rec_.bus()).error) << "an empty list succeeds";
  auto resume = std::make_shared<SubTaskScrubResume>();
  resume->pool_id = "P";
  EXPECT_FALSE(resume->Execute(vask::ctx::Background(), {}, rec_.bus()).error);
  // The resuming event goes out even though there was no device to resume.
  EXPECT_EQ(rec_.Of<ScrubResumingInternalEvent>(kEventInternalScrubResuming).size(), 1u);
  EXPECT_TRUE(Sudo().empty());

  Answer("zstackctl scrub-stop", 4, "no such array\n");
  auto stop = std::make_shared<SubTaskScrubStop>();
  // Two devices, with an answer that fails for either. The single command for /dev/md1 checked
  // below shows that /dev/md2 was not tried after the first failure.
  stop->devices = {"/dev/md1", "/dev/md2"};
  auto out = stop->Execute(vask::ctx::Background(), {}, rec_.bus());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(std::string(out.error->what()).starts_with("scrub-stop /dev/md1: ")) << out.error->what();
  // Cast directly, because StatusOf does not list the scrub results.
  EXPECT_EQ(std::any_cast<SubTaskScrubStopResult>(out.result).status, "failed");
  EXPECT_EQ(Sudo(), (std::vector<Argv>{{"zstackctl", "scrub-stop", "--volume", "/dev/md1"}}));
  EXPECT_TRUE(Reports().empty()) << "scrub steps report nothing to analytics";
  EXPECT_EQ(stop->Name(), "scrubStop");
  EXPECT_TRUE(stop->GetMetadata().empty());
}

}  // namespace
}  // namespace sundrel::storage
