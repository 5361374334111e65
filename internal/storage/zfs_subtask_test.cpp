#include "internal/storage/zfs_subtask.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "internal/storage/event_bus.h"
#include "internal/storage/zfs_pool_status.h"
#include "internal/storage/zfs_util.h"
#include "platform/control/zfs_pools.h"
#include "platform/testing/platformd_env.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// Has to agree with the by_id that Fresh() gives a disk: slot 3 has by_id ata-DISK_3, and its key
// is ata-DISK_3-part5. The expected command lines are built from it, so changing one side alone
// breaks them.
std::string Key(const std::string& slot) { return "ata-DISK_" + slot + "-part5"; }

// Derives the enclosure and slot numbers from the slot id. For "exp-2-4" the search for a dash
// starts at position 4, past the one in the prefix, and finds position 5, which gives enclosure 2
// and slot 4. A plain "7" is slot 7 of the main enclosure, with enclosure_index left at its
// default. Text that does not start with a number in those places makes std::stoul throw.
DiskLocation Loc(const std::string& slot_id) {
  DiskLocation l;
  l.slot_id = slot_id;
  l.preferred_device_key = Key(slot_id);
  l.disk_type = std::string(kDiskTypeHDD);
  if (slot_id.rfind("exp-", 0) == 0) {
    auto dash = slot_id.find('-', 4);
    l.enclosure_type = std::string(kEnclosureTypeExpansion);
    l.enclosure_index = static_cast<std::uint32_t>(std::stoul(slot_id.substr(4, dash - 4)));
    l.slot_index = static_cast<std::uint32_t>(std::stoul(slot_id.substr(dash + 1)));
  } else {
    l.enclosure_type = std::string(kEnclosureTypeMain);
    l.slot_index = static_cast<std::uint32_t>(std::stoul(slot_id));
  }
  // Comes last because it is computed from the enclosure type and index set above.
  l.location = LocationOf(l.enclosure_type, l.enclosure_index);
  return l;
}

// Keeps the order of the slots, since some tests check whether a command receives them as given or
// sorted.
std::vector<DiskLocation> Locs(const std::vector<std::string>& slots) {
  std::vector<DiskLocation> out;
  for (const auto& s : slots) out.push_back(Loc(s));
  return out;
}

// The events one run published, in order.
struct Published {
  std::string name;
  // Holds the event struct by value; EventsOf() must name the same type to get it out again.
  std::any record;
};

class ZfsSubTaskTest : public platform::testing::PlatformdTest {
 protected:
  // The base class may skip or fail the test during its own setup; the sandbox is then left alone.
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Fresh();
  }

  // Disks in their slots, a new bus and no events: after a reset too.
  void Fresh() {
    // A new bus starts without subscribers, so the Subject() calls below attach one recorder to
    // each name. Reusing the old bus would leave the earlier recorders in place as well.
    bus_ = NewEventBus();
    events_.clear();
    reports_.clear();
    disk_count_ = 0;
    // Main slots 1 to 7, slot 2 of expansion enclosure 1, and slots 1, 4 and 5 of enclosure 2. The
    // devices are numbered in this order, sd0 to sd10.
    for (const char* slot : {"1", "2", "3", "4", "5", "6", "7", "exp-1-2", "exp-2-1", "exp-2-4", "exp-2-5"}) {
      platform::control::Disk d;
      std::string s = slot;
      d.device = "sd" + std::to_string(disk_count_++);
      d.serial = "S" + s;
      d.by_id = "ata-DISK_" + s;
      d.size = 4'000'000'000'000ULL;
      control().PutDisk({false, s}, d);
    }
    // Only events registered here reach events_, so one missing from this list would also be
    // missing from EventNames(). The template argument must be the type that tests later ask
    // EventsOf() for.
    Subject<PoolStatusChangedEvent>(kEventPoolStatusChanged);
    Subject<ZfsPoolAddedInternalEvent>(kEventInternalZfsPoolAdded);
    Subject<ZfsPoolInitializedInternalEvent>(kEventInternalPoolInitialized);
    Subject<RaidGroupAddingInternalEvent>(kEventInternalRaidGroupAdding);
    Subject<MetadataGroupAddingInternalEvent>(kEventInternalMetadataGroupAdding);
    Subject<VdevAddedInternalEvent>(kEventInternalVdevAdded);
    Subject<SpecialVdevAddedInternalEvent>(kEventInternalSpecialVdevAdded);
    Subject<RaidGroupExpandingInternalEvent>(kEventInternalRaidGroupExpanding);
    Subject<MetadataGroupExpandingInternalEvent>(kEventInternalMetadataGroupExpanding);
    // Joins category and text into one string, so a test can check the category as a prefix or
    // search for a fragment of the text.
    deps_.send_error = [this](std::string_view category, std::string_view text) {
      reports_.push_back(std::string(category) + ": " + std::string(text));
    };
  }

  // Declares the subject first, with a default T as its value, and then subscribes to it. The name
  // is copied into the callback because a string_view would not keep its characters alive for as
  // long as the subscriber exists.
  template <typename T>
  void Subject(std::string_view name) {
    bus_->AddSubject(name, T{});
    bus_->Observable(name)->Register(vask::observer::subscriber::New(
        [this, n = std::string(name)](const std::any& v) { events_.push_back({n, v}); }));
  }

  // Picks by name before casting, since std::any_cast throws on a record of another type. The
  // result keeps publication order and is empty if nothing was published, so callers that take [0]
  // or back() without a size check rely on the event having arrived.
  template <typename T>
  std::vector<T> EventsOf(std::string_view name) const {
    std::vector<T> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(std::any_cast<T>(e.record));
    }
    return out;
  }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }

  // The tool runs since the last clear, as argument vectors ("sudo" first
  // when run through it).
  std::vector<Argv> Commands() const {
    // Status() below runs the same pool tool, so tests that compare the whole list read it before
    // calling Status(), or clear it afterwards.
    std::vector<Argv> out;
    for (const auto& c : control().Commands()) {
      Argv a = c.argv;
      if (c.via_sudo) a.insert(a.begin(), "sudo");
      out.push_back(a);
    }
    return out;
  }

  // Makes the tool command named by verb, such as "zstgcore pool mount", exit with the given code.
  // Empty text leaves the corresponding field unset instead of setting it to an empty string.
  void SetTool(const std::string& verb, int exit_code, const std::string& out = "", const std::string& err = "") {
    platform::control::ToolBehaviour b;
    b.exit_code = exit_code;
    if (!out.empty()) b.stdout_text = out;
    if (!err.empty()) b.stderr_text = err;
    control().SetToolBehaviour(verb, b);
  }

  // Uses one string as both the temporary id and the name, which is why the tests can look a pool
  // up in the status by its id. Disk type and force are not set here; tests that need them add
  // them before Execute.
  std::shared_ptr<SubTaskZFSCreatePool> Create(const std::string& pool, const std::vector<std::string>& slots,
                                               const std::string& level = "raidz1") {
    auto t = std::make_shared<SubTaskZFSCreatePool>(deps_);
    t->tmp_pool_id = pool;
    t->pool_name = pool;
    t->pool_number = 1;
    t->raid_level = level;
    t->disk_locations = Locs(slots);
    t->metadata = {{std::string(kSubTaskMetaTargetNumber), 1}};
    return t;
  }

  // The pool tool's status document now.
  ZstgcorePoolStatus Status() {
    // Goes through the tool and ParseZstgcorePoolStatus rather than reading the model, so guids
    // and states arrive in the tool's own format. The exit code is not looked at.
    auto r = platform::testing::RunProgram({"zstgcore", "pool", "status"});
    return ParseZstgcorePoolStatus(r.out);
  }

  // Edits the stand-in's pool model directly.
  void EditModel(const std::function<void(json&)>& edit) {
    const std::string dir = layout().state_dir;
    // Held from the load to the end of the function, so that the read, the edit and the write are
    // one step for others that take the lock.
    platform::control::ZfsPoolsLock lock(dir);
    json doc = platform::control::LoadZfsPools(dir);
    edit(doc);
    platform::control::SaveZfsPools(dir, doc);
  }

  // Returns the source of the first entry whose target is mount_point, or an empty string if there
  // is none, which the tests read as not mounted. The getline swallows the rest of each line, so
  // the next pass starts at a new source field.
  static std::string MountSourceAt(const std::string& mount_point) {
    std::ifstream in("/proc/mounts");
    std::string source, target, rest;
    while (in >> source >> target && std::getline(in, rest)) {
      if (target == mount_point) return source;
    }
    return "";
  }

  std::shared_ptr<EventBus> bus_ = NewEventBus();
  std::vector<Published> events_;
  std::vector<std::string> reports_;
  ZfsSubTaskDeps deps_;
  int disk_count_ = 0;
  vask::ctx::Context ctx_ = vask::ctx::Background();
};

// The quota follows the disk type: 1T for "SSD", 4G for "HDD" and also when the type is missing.
// The -f option may appear only in the case that sets is_force.
TEST_F(ZfsSubTaskTest, CreatesTheDedupQuotaByDiskTypeAndForceOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> disk_type;
    bool force;
    // The arguments expected between the pool name and --vdev, in this order.
    Argv create_options;
  };
  const Case cases[] = {
      {"ssd forced", "SSD", true, {"-f", "-p", "dedup_table_quota=1T"}},
      {"hdd", "HDD", false, {"-p", "dedup_table_quota=4G"}},
      {"no disk type", std::nullopt, false, {"-p", "dedup_table_quota=4G"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset() has to come before Fresh(), which puts the disks back and starts new recordings for
    // this case.
    control().Reset();
    Fresh();
    // Gives each case its own pool id, beginning a1000000, a2000000 and a3000000.
    const std::string pool = "a" + std::to_string(++n) + "000000-0000-4000-8000-000000000000";
    // Out of order, which makes the two orderings visible: disk-init receives 3,1,2 as given,
    // while the data vdev lists the keys sorted as 1, 2, 3.
    auto t = Create(pool, {"3", "1", "2"});
    t->is_force = c.force;
    if (c.disk_type) t->metadata[std::string(kSubTaskMetaDiskType)] = *c.disk_type;
    auto out = t->Execute(ctx_, {}, *bus_);
    ASSERT_FALSE(out.error) << out.error->what();

    Argv create = {"sudo", "zstgcore", "pool", "create", pool};
    create.insert(create.end(), c.create_options.begin(), c.create_options.end());
    create.insert(create.end(), {"--vdev", "raidz1:" + Key("1") + " " + Key("2") + " " + Key("3")});
    EXPECT_EQ(Commands(), (std::vector<Argv>{
                              {"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "3,1,2", "--feature", "zfs"},
                              create,
                              {"zstgcore", "pool", "status"},
                              {"sudo", "zstgcore", "pool", "mount", pool},
                          }));

    auto result = std::any_cast<SubTaskZFSCreatePoolResult>(out.result);
    EXPECT_EQ(result.status, "successful");
    EXPECT_EQ(result.pool_id, pool);
    auto status = Status();
    ASSERT_EQ(result.vdev_ids.size(), 1u);
    // A vdev id is the decimal text of the guid that the status document gives the vdev. The first
    // data vdev of a raidz1 pool is named raidz1-0.
    EXPECT_EQ(result.vdev_ids[0], std::to_string(status.at(pool).RootVdev(pool)->vdevs.at("raidz1-0").guid));

    // The order is part of the check: the status change comes first and the added event last.
    EXPECT_EQ(EventNames(), (std::vector<std::string>{"pool.status.changed", "internal.pool.initialized",
                                                      "internal.zfs.pool.added"}));
    EXPECT_EQ(EventsOf<PoolStatusChangedEvent>(kEventPoolStatusChanged)[0].status, "initializing");
    auto added = EventsOf<ZfsPoolAddedInternalEvent>(kEventInternalZfsPoolAdded)[0];
    EXPECT_EQ(added.status, "successful");
    EXPECT_EQ(added.pool_id, pool);
    // The event keeps the slots as given, not in the sorted order of the vdev argument.
    EXPECT_EQ(added.slot_ids, (std::vector<std::string>{"3", "1", "2"}));
    EXPECT_EQ(EventsOf<ZfsPoolInitializedInternalEvent>(kEventInternalPoolInitialized)[0].vdev_ids, result.vdev_ids);
    // Mounted inside the sandbox under the pool's name, as the mount table shows pools.
    EXPECT_EQ(MountSourceAt("/volume/" + pool), pool);
  }
}

// The event status tells how far the creation got, while the result is "failed" in each case. If
// disk-init fails, the event says failed. If pool create fails, the disks were initialised but
// there is no pool id, hence partiallySuccessful. If only the mount fails, the pool exists, so the
// event says successful and carries the id.
TEST_F(ZfsSubTaskTest, CreateFailuresTellWhatExists) {
  struct Case {
    const char* name;
    const char* failing_verb;
    const char* event_status;
    const char* pool_id;  // in the event
    const char* error;
    // Whether zstgcore ran at all; a failed disk-init has to stop the subtask before that.
    bool runs_pool_tool;
  };
  const std::string pool = "b1000000-0000-4000-8000-000000000000";
  const Case cases[] = {
      {"create exits 1", "zstgcore pool create", "partiallySuccessful", "", "wait command failed: exit status 1", true},
      {"mount exits 1", "zstgcore pool mount", "successful", "b1000000-0000-4000-8000-000000000000",
       "zstgcore pool mount failed: exit status 1", true},
      {"disk init exits 1", "zstackctl disk-init", "failed", "",
       "initialize disks and get partitions failed: disk-init failed: exit status 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control().Reset();
    Fresh();
    SetTool(c.failing_verb, 1, "", "boom\n");
    auto out = Create(pool, {"1", "2", "3"})->Execute(ctx_, {}, *bus_);
    ASSERT_TRUE(out.error);
    // With position 0, rfind tests for a prefix, so whatever follows the exit status in the
    // message is left open.
    EXPECT_EQ(std::string(out.error->what()).rfind(c.error, 0), 0u) << out.error->what();
    EXPECT_EQ(std::any_cast<SubTaskZFSCreatePoolResult>(out.result).status, "failed");
    auto added = EventsOf<ZfsPoolAddedInternalEvent>(kEventInternalZfsPoolAdded);
    // A failed run must publish this event too, and only once.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].status, c.event_status);
    EXPECT_EQ(added[0].pool_id, c.pool_id);
    EXPECT_EQ(EventNames().front(), "pool.status.changed");
    bool pool_tool = false;
    for (const auto& a : Commands()) pool_tool |= std::find(a.begin(), a.end(), "zstgcore") != a.end();
    EXPECT_EQ(pool_tool, c.runs_pool_tool);
    EXPECT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front().rfind("storage: ", 0), 0u);
  }
}

TEST_F(ZfsSubTaskTest, AddVdevReportsTheVdevThatIsNew) {
  const std::string pool = "c1000000-0000-4000-8000-000000000000";
  ASSERT_FALSE(Create(pool, {"1", "2", "3"})->Execute(ctx_, {}, *bus_).error);
  // Ten vdevs, raidz1-0 to raidz1-9, and one whose name sorts after all of
  // them, so that neither byte nor name order finds the new one.
  EditModel([&](json& doc) {
    json& p = doc["pools"][pool];
    for (int i = 1; i <= 9; ++i) {
      // With raidz1-0 from the creation and raidz1-20 below, the pool has eleven vdevs. Last in
      // byte order is raidz1-9, last in numeric order is raidz1-20, and neither is the one about
      // to be added.
      p["vdevs"].push_back({{"name", "raidz1-" + std::to_string(i)}, {"type", "raidz1"}, {"guid", 1000 + i},
                            {"members", {{{"key", "k" + std::to_string(i)}, {"guid", 1}, {"state", "ONLINE"}}}}});
    }
    p["vdevs"].push_back({{"name", "raidz1-20"}, {"type", "raidz1"}, {"guid", 1020},
                          {"members", {{{"key", "k20"}, {"guid", 1}, {"state", "ONLINE"}}}}});
    p["next_vdev"] = 10;
  });
  control().ClearCommands();
  auto t = std::make_shared<SubTaskZFSAddVdev>(deps_);
  t->pool_name = pool;
  t->raid_level = "raidz1";
  t->disk_locations = Locs({"4", "5", "6"});
  // Comes back as vdev_number. It is independent of the suffix in the vdev's name, which is 10
  // here.
  t->metadata = {{std::string(kSubTaskMetaTargetNumber), 11}};
  auto out = t->Execute(ctx_, {}, *bus_);
  ASSERT_FALSE(out.error) << out.error->what();
  auto result = std::any_cast<SubTaskZFSAddVdevResult>(out.result);
  const auto status = Status();
  const auto& top = status.at(pool).RootVdev(pool)->vdevs;
  ASSERT_TRUE(top.count("raidz1-10"));
  EXPECT_EQ(result.vdev_id, std::to_string(top.at("raidz1-10").guid));
  EXPECT_EQ(result.vdev_number, 11);
  auto added = EventsOf<VdevAddedInternalEvent>(kEventInternalVdevAdded).back();
  EXPECT_EQ(added.vdev_name, "raidz1-10");
  EXPECT_EQ(added.vdev_id, result.vdev_id);
  EXPECT_EQ(added.pool_id, pool);
  EXPECT_EQ(added.status, "successful");
  EXPECT_EQ(EventsOf<RaidGroupAddingInternalEvent>(kEventInternalRaidGroupAdding).back().slot_ids,
            (std::vector<std::string>{"4", "5", "6"}));
  auto cmds = Commands();
  // The command is expected to carry -f although the test asks for no force.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      Argv{"sudo", "zstgcore", "pool", "expand", pool, "--vdev",
                           "raidz1:" + Key("4") + " " + Key("5") + " " + Key("6"), "-f"}),
            cmds.end());
}

TEST_F(ZfsSubTaskTest, StatusIsReadFromStandardOutputAlone) {
  // A document on standard output and a warning on standard error.
  json doc = {{"p", {{"name", "p"}, {"vdevs", {{"p", {{"name", "p"}, {"vdevs", {
                  {"raidz1-1", {{"name", "raidz1-1"}, {"vdev_type", "raidz1"}, {"guid", 42}}},
                  {"sdz-part5", {{"name", "sdz-part5"}, {"vdev_type", "disk"}, {"guid", 7}}}}}}}}}}}};
  // The same document answers each status run, so no vdev appears between two of them. The id must
  // then be 42, from the raidz1 entry, and not 7 from the plain disk, whose name sorts last. Were
  // the warning mixed into the output, it would no longer parse as JSON.
  SetTool("zstgcore pool status", 0, doc.dump(), "sudo: unable to resolve host sandbox\n");
  // Pool "p" exists only in the canned document, so the commands that would act on it or its disks
  // get fixed successes.
  SetTool("zstgcore pool expand", 0);
  SetTool("zstackctl disk-init", 0);
  auto t = std::make_shared<SubTaskZFSAddVdev>(deps_);
  t->pool_name = "p";
  t->raid_level = "mirror";
  t->disk_locations = Locs({"4", "5"});
  auto out = t->Execute(ctx_, {}, *bus_);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(std::any_cast<SubTaskZFSAddVdevResult>(out.result).vdev_id, "42");
}

TEST_F(ZfsSubTaskTest, SpecialVdevTakesThePoolNameFromTheCreateResult) {
  const std::string pool = "d1000000-0000-4000-8000-000000000000";
  auto create = Create(pool, {"1", "2", "3"});
  auto created = create->Execute(ctx_, {}, *bus_);
  ASSERT_FALSE(created.error);
  auto t = std::make_shared<SubTaskZFSAddSpecialVdev>(deps_);
  t->disk_locations = Locs({"5", "4"});
  t->metadata = {{std::string(kSubTaskMetaTargetNumber), 1}};
  // The subtask's pool_name was left empty, so the name has to come from the creation result
  // passed in here.
  auto out = t->Execute(ctx_, created.result, *bus_);
  ASSERT_FALSE(out.error) << out.error->what();
  auto special = Status().at(pool).special;
  ASSERT_EQ(special.size(), 1u);
  EXPECT_EQ(std::any_cast<SubTaskZFSAddSpecialVdevResult>(out.result).vdev_id,
            std::to_string(special.begin()->second.guid));
  auto cmds = Commands();
  // The keys in the order given, not sorted.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      Argv{"sudo", "zstgcore", "pool", "add-special-vdev", pool, "--vdev",
                           "mirror:" + Key("5") + " " + Key("4")}),
            cmds.end());
  EXPECT_EQ(EventsOf<SpecialVdevAddedInternalEvent>(kEventInternalSpecialVdevAdded).back().status, "successful");

  // A second special vdev is not what was expected.
  auto again = std::make_shared<SubTaskZFSAddSpecialVdev>(deps_);
  again->pool_name = pool;
  again->disk_locations = Locs({"6", "7"});
  // The first special vdev is still in the pool, and the subtask rejects the count of 2 that it
  // reads back. The error therefore arises after the tool has added the vdev, and the event still
  // reports failed.
  auto second = again->Execute(ctx_, {}, *bus_);
  ASSERT_TRUE(second.error);
  EXPECT_STREQ(second.error->what(), "expected exactly one special vdev, found 2");
  EXPECT_EQ(EventsOf<SpecialVdevAddedInternalEvent>(kEventInternalSpecialVdevAdded).back().status, "failed");
}

// The missing name is noticed before a tool runs, disk-init included, so the disks stay as they
// were. The result and the single event both report the failure.
TEST_F(ZfsSubTaskTest, SpecialVdevWithoutAPoolNameFailsAndStillPublishes) {
  auto t = std::make_shared<SubTaskZFSAddSpecialVdev>(deps_);
  t->disk_locations = Locs({"4", "5"});
  auto out = t->Execute(ctx_, {}, *bus_);
  ASSERT_TRUE(out.error);
  EXPECT_STREQ(out.error->what(), "pool name not provided");
  EXPECT_EQ(std::any_cast<SubTaskZFSAddSpecialVdevResult>(out.result).status, "failed");
  auto added = EventsOf<SpecialVdevAddedInternalEvent>(kEventInternalSpecialVdevAdded);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].status, "failed");
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ZfsSubTaskTest, GrowingPassesTheGroupTargetAndQuotaIsSet) {
  const std::string pool = "e1000000-0000-4000-8000-000000000000";
  ASSERT_FALSE(Create(pool, {"1", "2", "3"})->Execute(ctx_, {}, *bus_).error);
  auto special = std::make_shared<SubTaskZFSAddSpecialVdev>(deps_);
  special->pool_name = pool;
  special->disk_locations = Locs({"4", "5"});
  ASSERT_FALSE(special->Execute(ctx_, {}, *bus_).error);
  // Drops the commands of the two setup steps, so that the comparisons below can be exact.
  control().ClearCommands();

  auto data = std::make_shared<SubTaskZFSExpandVdev>(deps_);
  data->pool_name = pool;
  data->group_type = "data";
  data->vdev_name = "raidz1-0";
  data->disk_location = Loc("6");
  data->metadata = {{std::string(kSubTaskMetaTargetNumber), 1},
                    {std::string(kSubTaskMetaZFSRaidGroupID), std::string("123")}};
  ASSERT_FALSE(data->Execute(ctx_, {}, *bus_).error);
  EXPECT_EQ(Commands(), (std::vector<Argv>{
                            {"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "6", "--feature", "zfs"},
                            {"sudo", "zstgcore", "pool", "grow-vdev", pool, "--vdev", "raidz1-0", "--disk", Key("6")},
                        }));
  // The stand-in shows the growth in progress, and grows nothing else meanwhile.
  auto status = Status().at(pool);
  ASSERT_TRUE(status.raidz_expand_stats);
  EXPECT_EQ(status.raidz_expand_stats->name, "raidz1-0");
  EXPECT_EQ(status.raidz_expand_stats->state, "SCANNING");
  control().AdvanceClock(std::chrono::seconds(61));
  EXPECT_EQ(Status().at(pool).raidz_expand_stats->state, "FINISHED");
  control().ClearCommands();

  auto meta = std::make_shared<SubTaskZFSExpandVdev>(deps_);
  meta->pool_name = pool;
  meta->group_type = "metadata";
  meta->disk_location = Loc("7");
  // A metadata group is addressed by a member partition instead of a vdev name: the key of slot 4,
  // one half of the mirror added above, becomes the --vdev argument.
  meta->metadata = {{std::string(kSubTaskMetaZFSDevicePartition), Key("4")},
                    {std::string(kSubTaskMetaZFSMetadataGroupID), std::string("456")}};
  auto grown = meta->Execute(ctx_, {}, *bus_);
  ASSERT_FALSE(grown.error) << grown.error->what();
  EXPECT_EQ(std::any_cast<SubTaskZFSExpandVdevResult>(grown.result).group_type, "metadata");

  auto quota = std::make_shared<SubTaskZFSDedupTableQuota>(deps_);
  quota->pool_name = pool;
  // Passed through unchanged, as dedup_table_quota=auto.
  quota->quota = "auto";
  ASSERT_FALSE(quota->Execute(ctx_, {}, *bus_).error);

  EXPECT_EQ(Commands(), (std::vector<Argv>{
                            {"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "7", "--feature", "zfs"},
                            {"sudo", "zstgcore", "pool", "grow-vdev", pool, "--vdev", Key("4"), "--disk", Key("7")},
                            {"sudo", "zstgcore", "pool", "set", pool, "-o", "dedup_table_quota=auto"},
                        }));
  auto expanding = EventsOf<RaidGroupExpandingInternalEvent>(kEventInternalRaidGroupExpanding);
  // Only the data growth counts here; the metadata growth publishes its own event type.
  ASSERT_EQ(expanding.size(), 1u);
  EXPECT_EQ(expanding[0].raid_group_id, "123");
  EXPECT_EQ(expanding[0].new_slot_ids, (std::vector<std::string>{"6"}));
  EXPECT_EQ(EventsOf<MetadataGroupExpandingInternalEvent>(kEventInternalMetadataGroupExpanding)[0].metadata_group_id,
            "456");
}

// One disk-init call serves one enclosure, so slots from the main unit and an expansion, or from
// two expansions, are refused, as is an empty list.
TEST_F(ZfsSubTaskTest, DiskInitialisationRefusesMixedEnclosures) {
  EXPECT_THROW(InitializeDisksAndGetPartitions(ctx_, Locs({"3", "exp-1-5"})), vask::errors::Error);
  EXPECT_THROW(InitializeDisksAndGetPartitions(ctx_, Locs({"exp-2-1", "exp-1-2"})), vask::errors::Error);
  EXPECT_THROW(InitializeDisksAndGetPartitions(ctx_, {}), vask::errors::Error);
  // The refusals must come before the tool runs, so that no disk of a rejected set is initialised.
  EXPECT_TRUE(Commands().empty());
  // On the command line a slot is its number within the enclosure: exp-2-1, exp-2-4 and exp-2-5
  // become 1,4,5 with --enclosure 2. The returned keys keep the full slot id.
  EXPECT_EQ(InitializeDisksAndGetPartitions(ctx_, Locs({"exp-2-1", "exp-2-4", "exp-2-5"})),
            (std::vector<std::string>{Key("exp-2-1"), Key("exp-2-4"), Key("exp-2-5")}));
  EXPECT_EQ(Commands(), (std::vector<Argv>{{"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "1,4,5",
                                            "--feature", "zfs", "--enclosure", "2"}}));
}

TEST_F(ZfsSubTaskTest, DeletionGoesOnAfterAFailedUnmountAndCleansPerEnclosure) {
  const std::string pool = "f1000000-0000-4000-8000-000000000000";
  ASSERT_FALSE(Create(pool, {"exp-2-1", "exp-2-4", "exp-2-5"})->Execute(ctx_, {}, *bus_).error);
  ASSERT_EQ(MountSourceAt("/volume/" + pool), pool);
  // Only the unmount is made to fail. The forced delete still runs, and both the pool and its
  // mount must be gone at the end.
  SetTool("zstgcore pool unmount", 1, "", "busy\n");
  control().ClearCommands();
  auto del = std::make_shared<SubTaskZFSDeletePool>(deps_);
  del->pool_name = pool;
  del->disk_locations = Locs({"exp-2-1", "exp-2-4", "exp-2-5"});
  del->cache_slots_to_cleanup = {"nvme-CACHE_1"};
  auto out = del->Execute(ctx_, {}, *bus_);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(Commands(), (std::vector<Argv>{
                            {"sudo", "zstgcore", "pool", "unmount", pool},
                            {"sudo", "zstgcore", "pool", "delete", pool, "--force"},
                            {"sudo", "zstorage", "disk", "clean", "1", "4", "5", "--enclosure", "2"},
                            {"sudo", "zstgcore", "cache-disk", "clean", "nvme-CACHE_1"},
                        }));
  EXPECT_TRUE(Status().empty());
  EXPECT_EQ(MountSourceAt("/volume/" + pool), "");
  // Execute returns no error for the failed unmount, so the report sent through send_error is
  // where it shows.
  EXPECT_NE(std::find_if(reports_.begin(), reports_.end(),
                         [](const std::string& r) { return r.find("zstgcore pool unmount failed") != std::string::npos; }),
            reports_.end());

  // A pool whose disks sit in two enclosures: one clean for each.
  control().ClearCommands();
  auto spread = std::make_shared<SubTaskZFSDeletePool>(deps_);
  spread->pool_name = "gone";
  // Leaves out the delete command, so the three commands are the unmount and two cleans.
  spread->skip_delete_by_cli = true;
  spread->disk_locations = Locs({"1", "exp-1-2"});
  ASSERT_FALSE(spread->Execute(ctx_, {}, *bus_).error);
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 3u);
  // The main enclosure is cleaned without an --enclosure option, while exp-1-2 becomes slot 2 with
  // --enclosure 1.
  EXPECT_EQ(cmds[1], (Argv{"sudo", "zstorage", "disk", "clean", "1"}));
  EXPECT_EQ(cmds[2], (Argv{"sudo", "zstorage", "disk", "clean", "2", "--enclosure", "1"}));

  // Storage already gone: nothing is cleaned.
  control().ClearCommands();
  // The same subtask object runs again with skip_delete_by_cli still set, which leaves the unmount
  // as the only command. This flag suppresses the cache clean as well as the disk cleans.
  spread->skip_space_cleanup = true;
  spread->cache_slots_to_cleanup = {"nvme-CACHE_1"};
  ASSERT_FALSE(spread->Execute(ctx_, {}, *bus_).error);
  EXPECT_EQ(Commands(), (std::vector<Argv>{{"sudo", "zstgcore", "pool", "unmount", "gone"}}));
}

}  // namespace
}  // namespace sundrel::storage
