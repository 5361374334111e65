/*
 * Exercises the ZFS pool model without touching real disks or mounts, by giving it tool command
 * lines, an in-memory disk map and a clock that the tests move by hand. The first fixture keeps
 * one model alive across commands and reads results back through the printed status document. The
 * second keeps only the JSON document, building a new model for each command, so the free
 * functions that alter the document can be mixed with tool runs. In both, disks must be prepared
 * with disk-init before a pool can use them. One separate test writes the document to a temporary
 * folder and loads it again.
 */
#include "platform/control/zfs_pools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "vask/errors/error.h"

namespace sundrel::platform::control {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kSize = 4'000'000'000'000ULL;

// The serial, by_id and device name all derive from `n`, so calling this twice with the same `n`
// yields the same disk. A test relies on that to pull a disk and put the identical one back.
Disk MakeDisk(const std::string& n) {
  Disk d;
  d.device = "sd" + n;
  d.serial = "S" + n;
  d.by_id = "ata-DISK_S" + n;
  d.size = kSize;
  return d;
}

// Must stay in step with the by_id built in MakeDisk: the key is that name plus the partition
// suffix, so disk "2" becomes "ata-DISK_S2-part5". Pool commands take these keys, while disk-init
// and clean take slot numbers.
std::string Key(const std::string& n) { return "ata-DISK_S" + n + "-part5"; }

// The model lives as long as the test, so each command sees what earlier ones did. The disk map is
// passed by pointer on every run, so a change to `disks_` shows in the next status without telling
// the model.
class ZfsPoolModelTest : public ::testing::Test {
 protected:
  ZfsPoolModelTest() : model_(json::object()) {
    for (const char* n : {"1", "2", "3", "4", "5", "6", "7"}) disks_[n] = MakeDisk(n);
    // An expansion slot: the map key joins enclosure 1 and slot 2, which a command addresses as
    // "--slots 2 --enclosure 1". Its disk is numbered "12" so that its key differs from that of
    // bay 2.
    disks_["exp-1-2"] = MakeDisk("12");
  }

  ZfsAnswer Run(std::vector<std::string> argv, bool as_root = true) {
    return model_.Run(argv, as_root, now_, &disks_);
  }
  // Runs without root on purpose, as reading the status needs none. If the command printed no
  // valid JSON, the parse would throw and fail the test.
  json Status() { return json::parse(Run({"zstgcore", "pool", "status"}, false).out); }

  // A fatal assertion here returns only from this helper, not from the calling test, so a failed
  // setup is followed by further failures in the caller. The whole vdev is a single argument: the
  // type, a colon, then keys parted by spaces.
  void CreateRaidz1(const std::string& pool) {
    ASSERT_EQ(Run({"zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3", "--feature", "zfs"}).exit_code, 0);
    auto a = Run({"zstgcore", "pool", "create", pool, "-p", "dedup_table_quota=4G", "--vdev",
                  "raidz1:" + Key("1") + " " + Key("2") + " " + Key("3")});
    ASSERT_EQ(a.exit_code, 0) << a.err;
  }

  ZfsPoolModel model_;
  std::map<std::string, Disk> disks_;
  // A fixed start time, so progress depends only on what a test adds to `now_` and never on how
  // fast it runs.
  Clock::time_point now_ = Clock::time_point(seconds(1'700'000'000));
};

TEST_F(ZfsPoolModelTest, StatusDocumentHoldsTheCreatedTree) {
  CreateRaidz1("p1");
  json doc = Status();
  ASSERT_TRUE(doc.contains("p1"));
  const json& pool = doc["p1"];
  EXPECT_EQ(pool["state"], "ONLINE");
  EXPECT_TRUE(pool["pool_guid"].is_number_unsigned());
  EXPECT_FALSE(pool.contains("scan_stats"));
  EXPECT_FALSE(pool.contains("raidz_expand_stats"));
  EXPECT_FALSE(pool.contains("special"));
  // The top of the tree is a root vdev named after the pool; the data vdevs hang below it. From
  // here on the lookups go through const references, where nlohmann's operator[] does not insert a
  // missing key but requires it to exist.
  const json& root = pool["vdevs"]["p1"];
  ASSERT_EQ(root["vdevs"].size(), 1u);
  const json& group = root["vdevs"]["raidz1-0"];
  EXPECT_EQ(group["vdev_type"], "raidz1");
  // One disk's worth of parity is left out: three disks of 4 TB give 8 TB.
  EXPECT_EQ(group["def_space"].get<std::uint64_t>(), 2 * kSize);
  ASSERT_EQ(group["vdevs"].size(), 3u);
  const json& member = group["vdevs"][Key("2")];
  EXPECT_EQ(member["vdev_type"], "disk");
  EXPECT_EQ(member["state"], "ONLINE");
  EXPECT_EQ(member["path"], "/dev/disk/by-id/" + Key("2"));

  // The pool named alone through sudo gives the same document.
  auto one = Run({"zstgcore", "pool", "status", "p1"});
  ASSERT_EQ(one.exit_code, 0);
  EXPECT_EQ(json::parse(one.out)["p1"]["pool_guid"], pool["pool_guid"]);
  EXPECT_EQ(Run({"zstgcore", "pool", "status", "nope"}).exit_code, 1);

  // Spares and read caches, as tests put them into the model.
  json edited = model_.Doc();
  // The braces make an array holding one object: a list of string-led pairs becomes an object, and
  // the list around it, whose element is no such pair, becomes an array. The status document turns
  // this array into an object indexed by each entry's key.
  edited["pools"]["p1"]["spares"] = {{{"key", Key("4")}, {"guid", 9}, {"state", "AVAIL"}}};
  edited["pools"]["p1"]["l2cache"] = {{{"key", "nvme-C1-part1"}, {"guid", 10}, {"state", "FAULTED"}, {"size", 512}}};
  // A second model is built from the edited copy, so `model_` keeps its own document.
  json with = ZfsPoolModel(edited).Status(std::nullopt, now_, &disks_)["p1"];
  EXPECT_EQ(with["spares"][Key("4")]["state"], "AVAIL");
  EXPECT_EQ(with["l2cache"]["nvme-C1-part1"]["rep_dev_size"], 512);
  EXPECT_EQ(with["l2cache"]["nvme-C1-part1"]["state"], "FAULTED");
}

TEST_F(ZfsPoolModelTest, NewGroupsGetFreshGuidsAndGrowingAdvancesOnTheClock) {
  CreateRaidz1("p1");
  ASSERT_EQ(Run({"zstackctl", "disk-init", "--type", "disk", "--slots", "4,5,6,7", "--feature", "zfs"}).exit_code, 0);
  ASSERT_EQ(Run({"zstgcore", "pool", "expand", "p1", "--vdev", "mirror:" + Key("4") + " " + Key("5"), "-f"}).exit_code, 0);
  ASSERT_EQ(Run({"zstgcore", "pool", "add-special-vdev", "p1", "--vdev", "mirror:" + Key("6") + " " + Key("7")}).exit_code,
            0);
  json doc = Status();
  const json& top = doc["p1"]["vdevs"]["p1"]["vdevs"];
  // Vdev numbers run on across the pool, not per type or class: after raidz1-0 come the data vdev
  // mirror-1 and the special vdev mirror-2.
  ASSERT_TRUE(top.contains("mirror-1"));
  ASSERT_TRUE(doc["p1"]["special"].contains("mirror-2"));
  // A set drops duplicates, so three entries remain only if all three guids differ.
  std::set<std::uint64_t> guids = {top["raidz1-0"]["guid"], top["mirror-1"]["guid"],
                                   doc["p1"]["special"]["mirror-2"]["guid"]};
  EXPECT_EQ(guids.size(), 3u);

  ASSERT_EQ(Run({"zstackctl", "disk-init", "--type", "disk", "--slots", "2", "--feature", "zfs", "--enclosure", "1"})
                .exit_code,
            0);
  auto grow = Run({"zstgcore", "pool", "grow-vdev", "p1", "--vdev", "raidz1-0", "--disk", Key("12")});
  ASSERT_EQ(grow.exit_code, 0) << grow.err;
  // A second growth waits for the first.
  EXPECT_EQ(Run({"zstgcore", "pool", "grow-vdev", "p1", "--vdev", "raidz1-0", "--disk", Key("12")}).exit_code, 1);

  json expanding = Status()["p1"]["raidz_expand_stats"];
  EXPECT_EQ(expanding["name"], "raidz1-0");
  EXPECT_EQ(expanding["state"], "SCANNING");
  // One second beyond a minute is enough to carry the expansion past its end; no command runs in
  // between, the status is worked out from the time it is given.
  now_ += seconds(61);
  EXPECT_EQ(Status()["p1"]["raidz_expand_stats"]["state"], "FINISHED");
  EXPECT_EQ(Status()["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"].size(), 4u);
}

TEST_F(ZfsPoolModelTest, MemberStatesFollowTheDisks) {
  CreateRaidz1("p1");
  // Taking one disk of a raidz1 away leaves enough to read the data, hence DEGRADED and not
  // UNAVAIL.
  disks_.erase("2");
  json doc = Status();
  EXPECT_EQ(doc["p1"]["state"], "DEGRADED");
  EXPECT_EQ(doc["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"][Key("2")]["state"], "REMOVED");
  disks_["2"] = MakeDisk("2");
  disks_["3"].health = "broken";
  EXPECT_EQ(Status()["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"][Key("3")]["state"], "FAULTED");
  // Disk 3 is made healthy first, so the pool's final state comes from the two cleaned disks
  // alone: raidz1 survives the loss of one member, not two.
  disks_["3"].health = "healthy";
  // Cleaning a member's disk takes its partitions away.
  ASSERT_EQ(Run({"zstorage", "disk", "clean", "1", "2"}).exit_code, 0);
  doc = Status();
  EXPECT_EQ(doc["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"][Key("1")]["state"], "UNAVAIL");
  EXPECT_EQ(doc["p1"]["state"], "UNAVAIL");
}

TEST_F(ZfsPoolModelTest, MountDeleteAndTheirActions) {
  CreateRaidz1("p1");
  // Creating a pool does not mount it, so there is nothing to unmount yet.
  EXPECT_EQ(Run({"zstgcore", "pool", "unmount", "p1"}).exit_code, 1);
  auto mount = Run({"zstgcore", "pool", "mount", "p1"});
  ASSERT_EQ(mount.exit_code, 0);
  // The model only answers with the mount to perform. The optional must be checked before it is
  // dereferenced below.
  ASSERT_TRUE(mount.mount);
  EXPECT_TRUE(mount.mount->mount);
  EXPECT_EQ(mount.mount->mount_point, "/volume/p1");
  EXPECT_EQ(Run({"zstgcore", "pool", "delete", "p1"}).exit_code, 1) << "a mounted pool is busy without --force";
  auto del = Run({"zstgcore", "pool", "delete", "p1", "--force"});
  ASSERT_EQ(del.exit_code, 0);
  ASSERT_TRUE(del.mount);
  // Deleting a mounted pool by force hands back an unmount, so the caller can release the mount
  // point.
  EXPECT_FALSE(del.mount->mount);
  EXPECT_TRUE(Status().empty());
  // The disks are free again.
  EXPECT_EQ(Run({"zstgcore", "pool", "create", "p2", "--vdev", "mirror:" + Key("1") + " " + Key("2")}).exit_code, 0);
}

TEST_F(ZfsPoolModelTest, RefusesWhatTheToolWouldRefuse) {
  CreateRaidz1("p1");
  // Disks 4 and 5 are prepared and unused, so a case that names them fails for the reason in its
  // label and not for want of a usable disk. Disk 6 stays unprepared for the "not initialised"
  // case.
  ASSERT_EQ(Run({"zstackctl", "disk-init", "--type", "disk", "--slots", "4,5", "--feature", "zfs"}).exit_code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool as_root;
  };
  const Case cases[] = {
      {"name climbing", {"zstgcore", "pool", "create", "../p2", "--vdev", "mirror:" + Key("4") + " " + Key("5")}, true},
      {"pool exists", {"zstgcore", "pool", "create", "p1", "--vdev", "mirror:" + Key("4") + " " + Key("5")}, true},
      {"member of another pool", {"zstgcore", "pool", "create", "p2", "--vdev", "mirror:" + Key("1") + " " + Key("4")}, true},
      {"not initialised", {"zstgcore", "pool", "create", "p2", "--vdev", "mirror:" + Key("6") + " " + Key("4")}, true},
      {"unknown vdev type", {"zstgcore", "pool", "create", "p2", "--vdev", "raid5:" + Key("4") + " " + Key("5")}, true},
      {"too few devices", {"zstgcore", "pool", "create", "p2", "--vdev", "raidz2:" + Key("4") + " " + Key("5")}, true},
      {"not root", {"zstgcore", "pool", "create", "p2", "--vdev", "mirror:" + Key("4") + " " + Key("5")}, false},
      {"unknown pool", {"zstgcore", "pool", "expand", "p9", "--vdev", "mirror:" + Key("4") + " " + Key("5")}, true},
      {"special raidz", {"zstgcore", "pool", "add-special-vdev", "p1", "--vdev", "raidz1:" + Key("4") + " " + Key("5")}, true},
      {"no such vdev", {"zstgcore", "pool", "grow-vdev", "p1", "--vdev", "raidz1-7", "--disk", Key("4")}, true},
      {"set without -o", {"zstgcore", "pool", "set", "p1", "dedup_table_quota=1T"}, true},
      {"init a member", {"zstackctl", "disk-init", "--type", "disk", "--slots", "2", "--feature", "zfs"}, true},
      {"init an empty slot", {"zstackctl", "disk-init", "--type", "disk", "--slots", "9", "--feature", "zfs"}, true},
      {"init without zfs", {"zstackctl", "disk-init", "--type", "disk", "--slots", "4"}, true},
      {"clean an empty slot", {"zstorage", "disk", "clean", "9"}, true},
      {"clean a bad slot", {"zstorage", "disk", "clean", "-1"}, true},
  };
  // Taken after the setup, so the comparison at the end shows that no refused command left a
  // partial change behind.
  json before = model_.Doc();
  for (const auto& c : cases) {
    auto a = Run(c.argv, c.as_root);
    EXPECT_NE(a.exit_code, 0) << c.name;
    EXPECT_FALSE(a.err.empty()) << c.name;
  }
  EXPECT_EQ(model_.Doc(), before);
}

TEST(ZfsPoolFile, SavesAndLoads) {
  // The process ID keeps test processes running at the same time out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() / ("zfs-pools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(LoadZfsPools(dir.string()).empty());
  SaveZfsPools(dir.string(), {{"pools", {{"p", {{"guid", 7}}}}}});
  EXPECT_EQ(LoadZfsPools(dir.string())["pools"]["p"]["guid"], 7);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::platform::control

namespace sundrel::platform::control {
namespace {

// The model as a test drives it through its document: the pool tool's runs
// and the changes behind the program's back on one document.
class ZfsPoolControlsTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's fatal assertions return from the function, which a constructor
  // does not allow. The members are already initialised when the body runs, so calling Run here is
  // fine.
  ZfsPoolControlsTest() {
    for (const char* n : {"1", "2", "3", "4"}) disks_[n] = MakeDisk(n);
    EXPECT_EQ(Run({"zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3,4", "--feature", "zfs"}).exit_code, 0);
  }
  // Mimics one process run: load the document, run, and keep the result only when the command
  // succeeded and reports a change. A changing command that failed to set `changed` would lose its
  // effect here, which the other fixture would not notice.
  ZfsAnswer Run(const std::vector<std::string>& argv) {
    ZfsPoolModel model(doc_);
    ZfsAnswer a = model.Run(argv, true, now_, &disks_);
    if (a.exit_code == 0 && a.changed) doc_ = model.Doc();
    return a;
  }
  json Pool(const std::string& name) {
    // at() throws on a missing pool, where operator[] on this temporary would quietly add a null
    // entry.
    return json::parse(Run({"zstgcore", "pool", "status"}).out).at(name);
  }
  json Scan(const std::string& name) { return Pool(name).at("scan_stats"); }

  json doc_ = json::object();
  std::map<std::string, Disk> disks_;
  Clock::time_point now_ = Clock::time_point(seconds(1'700'000'000));
};

TEST_F(ZfsPoolControlsTest, AScrubAdvancesOnTheClockStandsStillWhilePausedAndCanBeCancelled) {
  ImportZfsPool(doc_, "p1", "raidz1", {Key("1"), Key("2"), Key("3")});
  // A round allocation makes progress easy to check: 250 of 1000 examined after 15 seconds means a
  // full scrub takes 60.
  doc_["pools"]["p1"]["vdevs"][0]["alloc"] = 1000;
  ASSERT_EQ(Run({"zstgcore", "pool", "scrub", "p1"}).exit_code, 0);
  now_ += seconds(15);
  EXPECT_EQ(Scan("p1")["state"], "SCANNING");
  EXPECT_EQ(Scan("p1")["function"], "SCRUB");
  EXPECT_EQ(Scan("p1")["examined"], 250);

  ASSERT_EQ(Run({"zstgcore", "pool", "scrub", "p1", "--pause"}).exit_code, 0);
  EXPECT_EQ(Run({"zstgcore", "pool", "scrub", "p1", "--pause"}).exit_code, 1);
  now_ += seconds(30);
  EXPECT_EQ(Scan("p1")["scrub_pause"], 1);
  // The 30 paused seconds add nothing; the count stays where the pause caught it.
  EXPECT_EQ(Scan("p1")["examined"], 250);

  ASSERT_EQ(Run({"zstgcore", "pool", "scrub", "p1"}).exit_code, 0);  // resumes
  EXPECT_EQ(Scan("p1")["scrub_pause"], 0);
  now_ += seconds(15);
  // Only running time counts: 15 seconds before the pause and 15 after it make 30 of 60, so 500 of
  // 1000. Another 30 complete the scrub.
  EXPECT_EQ(Scan("p1")["examined"], 500);
  now_ += seconds(30);
  EXPECT_EQ(Scan("p1")["state"], "FINISHED");

  ASSERT_EQ(Run({"zstgcore", "pool", "scrub", "p1"}).exit_code, 0);
  now_ += seconds(6);
  ASSERT_EQ(Run({"zstgcore", "pool", "scrub", "p1", "--stop"}).exit_code, 0);
  now_ += seconds(60);
  EXPECT_EQ(Scan("p1")["state"], "CANCELED");
  // The new scrub began from zero, and the stop froze it after 6 of 60 seconds, at 100. The minute
  // that passes afterwards must not turn it into a finished one.
  EXPECT_EQ(Scan("p1")["examined"], 100);
  EXPECT_EQ(Run({"zstgcore", "pool", "scrub", "p1", "--stop"}).exit_code, 1);

  // No scrub starts over a resilver.
  StartZfsScan(doc_, "p1", "RESILVER", now_, std::chrono::minutes(1));
  ZfsAnswer busy = Run({"zstgcore", "pool", "scrub", "p1"});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(busy.err, "cannot scrub p1: currently resilvering\n");
}

TEST_F(ZfsPoolControlsTest, ASpareThatSteppedInShowsUnderASpareVdevAndDetachingTheFailedDiskKeepsIt) {
  ImportZfsPool(doc_, "p1", "mirror", {Key("1"), Key("2")});
  SetZfsMemberState(doc_, "p1", Key("1"), "FAULTED");
  StepInZfsSpare(doc_, "p1", Key("1"), Key("3"));
  json mirror = Pool("p1")["vdevs"]["p1"]["vdevs"]["mirror-0"];
  ASSERT_TRUE(mirror["vdevs"].contains("spare-0"));
  const json& spare = mirror["vdevs"]["spare-0"];
  EXPECT_EQ(spare["vdev_type"], "spare");
  EXPECT_EQ(spare["vdevs"][Key("1")]["state"], "FAULTED");
  EXPECT_EQ(spare["vdevs"][Key("3")]["class"], "spare");
  EXPECT_EQ(Pool("p1")["spares"][Key("3")]["state"], "INUSE");

  // Disk 4 is prepared for ZFS but belongs to no vdev of this pool, so there is nothing to detach.
  EXPECT_EQ(Run({"zstgcore", "pool", "detach-disk", "p1", Key("4")}).exit_code, 1);
  ASSERT_EQ(Run({"zstgcore", "pool", "detach-disk", "p1", Key("1")}).exit_code, 0);
  mirror = Pool("p1")["vdevs"]["p1"]["vdevs"]["mirror-0"];
  // With the failed disk gone the spare-0 level disappears and disk 3 becomes an ordinary mirror
  // member. It was the only spare, so the status drops the "spares" entry altogether.
  EXPECT_EQ(mirror["vdevs"].size(), 2u);
  EXPECT_EQ(mirror["vdevs"][Key("3")]["state"], "ONLINE");
  EXPECT_EQ(mirror["state"], "ONLINE");
  EXPECT_FALSE(Pool("p1").contains("spares"));
}

TEST_F(ZfsPoolControlsTest, ControlsRefuseWhatTheModelDoesNotHold) {
  ImportZfsPool(doc_, "p1", "mirror", {Key("1"), Key("2")});
  const json before = doc_;
  // Disks 3 and 4 are free and prepared, so the name already in use is the sole reason for this
  // refusal.
  EXPECT_THROW(ImportZfsPool(doc_, "p1", "mirror", {Key("3"), Key("4")}), vask::errors::Error);
  EXPECT_THROW(ImportZfsPool(doc_, "p2", "mirror", {"ata-NONE-part5"}), vask::errors::Error);
  EXPECT_THROW(SetZfsMemberState(doc_, "p9", Key("1"), "FAULTED"), vask::errors::Error);
  EXPECT_THROW(SetZfsMemberState(doc_, "p1", Key("4"), "FAULTED"), vask::errors::Error);
  EXPECT_THROW(StartZfsExpansion(doc_, "p1", "raidz1-7", now_, seconds(1)), vask::errors::Error);
  EXPECT_THROW(StepInZfsSpare(doc_, "p1", Key("1"), "ata-NONE-part5"), vask::errors::Error);
  // Each control has to check its arguments before it writes, since a throw halfway through would
  // leave the document altered.
  EXPECT_EQ(doc_, before);

  SetZfsMemberState(doc_, "p1", Key("2"), "REMOVED");
  EXPECT_EQ(Pool("p1")["state"], "DEGRADED");
  // The empty state removes the override, and as disk 2 was in its slot and healthy all along, the
  // member and the pool return to ONLINE.
  SetZfsMemberState(doc_, "p1", Key("2"), "");
  EXPECT_EQ(Pool("p1")["state"], "ONLINE");
}

}  // namespace
}  // namespace sundrel::platform::control
