#include "platform/control/zfs_pools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

namespace sundrel::platform::control {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kSize = 4'000'000'000'000ULL;

Disk MakeDisk(const std::string& n) {
  Disk d;
  d.device = "sd" + n;
  d.serial = "S" + n;
  d.by_id = "ata-DISK_S" + n;
  d.size = kSize;
  return d;
}

std::string Key(const std::string& n) { return "ata-DISK_S" + n + "-part5"; }

class ZfsPoolModelTest : public ::testing::Test {
 protected:
  ZfsPoolModelTest() : model_(json::object()) {
    for (const char* n : {"1", "2", "3", "4", "5", "6", "7"}) disks_[n] = MakeDisk(n);
    disks_["exp-1-2"] = MakeDisk("12");
  }

  ZfsAnswer Run(std::vector<std::string> argv, bool as_root = true) {
    return model_.Run(argv, as_root, now_, &disks_);
  }
  json Status() { return json::parse(Run({"zstgcore", "pool", "status"}, false).out); }

  void CreateRaidz1(const std::string& pool) {
    ASSERT_EQ(Run({"zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3", "--feature", "zfs"}).exit_code, 0);
    auto a = Run({"zstgcore", "pool", "create", pool, "-p", "dedup_table_quota=4G", "--vdev",
                  "raidz1:" + Key("1") + " " + Key("2") + " " + Key("3")});
    ASSERT_EQ(a.exit_code, 0) << a.err;
  }

  ZfsPoolModel model_;
  std::map<std::string, Disk> disks_;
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
  const json& root = pool["vdevs"]["p1"];
  ASSERT_EQ(root["vdevs"].size(), 1u);
  const json& group = root["vdevs"]["raidz1-0"];
  EXPECT_EQ(group["vdev_type"], "raidz1");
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
  edited["pools"]["p1"]["spares"] = {{{"key", Key("4")}, {"guid", 9}, {"state", "AVAIL"}}};
  edited["pools"]["p1"]["l2cache"] = {{{"key", "nvme-C1-part1"}, {"guid", 10}, {"state", "FAULTED"}, {"size", 512}}};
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
  ASSERT_TRUE(top.contains("mirror-1"));
  ASSERT_TRUE(doc["p1"]["special"].contains("mirror-2"));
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
  now_ += seconds(61);
  EXPECT_EQ(Status()["p1"]["raidz_expand_stats"]["state"], "FINISHED");
  EXPECT_EQ(Status()["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"].size(), 4u);
}

TEST_F(ZfsPoolModelTest, MemberStatesFollowTheDisks) {
  CreateRaidz1("p1");
  disks_.erase("2");
  json doc = Status();
  EXPECT_EQ(doc["p1"]["state"], "DEGRADED");
  EXPECT_EQ(doc["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"][Key("2")]["state"], "REMOVED");
  disks_["2"] = MakeDisk("2");
  disks_["3"].health = "broken";
  EXPECT_EQ(Status()["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"][Key("3")]["state"], "FAULTED");
  disks_["3"].health = "healthy";
  // Cleaning a member's disk takes its partitions away.
  ASSERT_EQ(Run({"zstorage", "disk", "clean", "1", "2"}).exit_code, 0);
  doc = Status();
  EXPECT_EQ(doc["p1"]["vdevs"]["p1"]["vdevs"]["raidz1-0"]["vdevs"][Key("1")]["state"], "UNAVAIL");
  EXPECT_EQ(doc["p1"]["state"], "UNAVAIL");
}

TEST_F(ZfsPoolModelTest, MountDeleteAndTheirActions) {
  CreateRaidz1("p1");
  EXPECT_EQ(Run({"zstgcore", "pool", "unmount", "p1"}).exit_code, 1);
  auto mount = Run({"zstgcore", "pool", "mount", "p1"});
  ASSERT_EQ(mount.exit_code, 0);
  ASSERT_TRUE(mount.mount);
  EXPECT_TRUE(mount.mount->mount);
  EXPECT_EQ(mount.mount->mount_point, "/volume/p1");
  EXPECT_EQ(Run({"zstgcore", "pool", "delete", "p1"}).exit_code, 1) << "a mounted pool is busy without --force";
  auto del = Run({"zstgcore", "pool", "delete", "p1", "--force"});
  ASSERT_EQ(del.exit_code, 0);
  ASSERT_TRUE(del.mount);
  EXPECT_FALSE(del.mount->mount);
  EXPECT_TRUE(Status().empty());
  // The disks are free again.
  EXPECT_EQ(Run({"zstgcore", "pool", "create", "p2", "--vdev", "mirror:" + Key("1") + " " + Key("2")}).exit_code, 0);
}

TEST_F(ZfsPoolModelTest, RefusesWhatTheToolWouldRefuse) {
  CreateRaidz1("p1");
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
  json before = model_.Doc();
  for (const auto& c : cases) {
    auto a = Run(c.argv, c.as_root);
    EXPECT_NE(a.exit_code, 0) << c.name;
    EXPECT_FALSE(a.err.empty()) << c.name;
  }
  EXPECT_EQ(model_.Doc(), before);
}

TEST(ZfsPoolFile, SavesAndLoads) {
  auto dir = std::filesystem::temp_directory_path() / ("zfs-pools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(LoadZfsPools(dir.string()).empty());
  SaveZfsPools(dir.string(), {{"pools", {{"p", {{"guid", 7}}}}}});
  EXPECT_EQ(LoadZfsPools(dir.string())["pools"]["p"]["guid"], 7);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::platform::control
