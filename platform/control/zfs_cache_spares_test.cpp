/*
 * Drives the pool tool's member, spare, cache and label verbs through ZfsPoolModel::Run and reads
 * the outcome back from the status JSON or from the document. The fixture prepares five of six
 * disks and builds two mirrors from four of them, which leaves one prepared disk for replacement
 * and spare cases and one unprepared disk for refusals. Time is a field that a test moves by hand,
 * so a resilver can end without waiting.
 */
#include "platform/control/zfs_cache_spares.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sundrel::platform::control {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// The serial repeats the by-id name, so it differs per disk; the model compares it with the serial
// stored at disk-init to decide whether a disk is still in its slot.
Disk MakeDisk(const std::string& by_id, std::uint64_t size, const std::string& device) {
  Disk d;
  d.device = device;
  d.serial = by_id;
  d.by_id = by_id;
  d.size = size;
  return d;
}

// Must match the key that disk-init stores, the by-id name plus "-part5": Key(2) is
// "ata-D2-part5".
std::string Key(int n) { return "ata-D" + std::to_string(n) + "-part5"; }

// Pools A (bays 1, 2) and B (bays 3, 4), bay 5 prepared; a 3000-byte cache
// disk "ata-C" in cache slot 1.
class ZfsCacheSparesTest : public ::testing::Test {
 protected:
  ZfsCacheSparesTest() : model_(json::object()) {
    // Disk 6 is in the slot map but not in the "--slots" list below, so Key(6) is a present disk
    // that the model refuses as not prepared.
    for (int n = 1; n <= 6; ++n) disks_[std::to_string(n)] = MakeDisk("ata-D" + std::to_string(n), 1000, "sd");
    cache_slots_["1"] = MakeDisk("ata-C", 3000, "nvme0n1p");
    Ok({"zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3,4,5", "--feature", "zfs"});
    Ok({"zstgcore", "pool", "create", "A", "-p", "dedup_table_quota=4G", "--vdev", "mirror:" + Key(1) + " " + Key(2)});
    Ok({"zstgcore", "pool", "create", "B", "-p", "dedup_table_quota=4G", "--vdev", "mirror:" + Key(3) + " " + Key(4)});
  }
  // Runs as root at the current `now_`, so permission refusals are not reached through this
  // helper.
  ZfsAnswer Run(const Argv& argv) { return model_.Run(argv, true, now_, &disks_, &cache_slots_); }
  // A failed command is reported with its error text, but the test goes on with whatever was
  // printed.
  std::string Ok(const Argv& argv) {
    auto a = Run(argv);
    EXPECT_EQ(a.exit_code, 0) << a.err;
    return a.out;
  }
  json Status() { return json::parse(Ok({"zstgcore", "pool", "status"})); }

  ZfsPoolModel model_;
  std::map<std::string, Disk> disks_, cache_slots_;
  // A fixed start keeps the run independent of the machine's clock.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
};

TEST_F(ZfsCacheSparesTest, AReplacedMemberResilversAndNoMemberGoesOfflineMeanwhile) {
  Ok({"zstgcore", "pool", "deactivate-disk", "A", Key(2)});
  // The path goes pool, root vdev (named like the pool, hence "A" twice), top-level vdev, then
  // device key.
  EXPECT_EQ(Status()["A"]["vdevs"]["A"]["vdevs"]["mirror-0"]["vdevs"][Key(2)]["state"], "OFFLINE");
  Ok({"zstgcore", "pool", "activate-disk", "A", Key(2)});
  EXPECT_EQ(Status()["A"]["state"], "ONLINE");

  Ok({"zstgcore", "pool", "replace-disk", "A", Key(1), Key(5)});
  json status = Status();
  EXPECT_TRUE(status["A"]["vdevs"]["A"]["vdevs"]["mirror-0"]["vdevs"].contains(Key(5)));
  EXPECT_FALSE(status["A"]["vdevs"]["A"]["vdevs"]["mirror-0"]["vdevs"].contains(Key(1)));
  EXPECT_EQ(status["A"]["scan_stats"]["function"], "RESILVER");
  // "-f" does not override the refusal: while Key(5) is being filled, Key(2) holds the mirror's
  // one complete copy.
  auto refused = Run({"zstgcore", "pool", "deactivate-disk", "A", Key(2), "-f"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("no valid replicas"), std::string::npos);
  // Sixty-one seconds on, the resilver counts as finished and the very same command is accepted.
  now_ += std::chrono::seconds(61);
  Ok({"zstgcore", "pool", "deactivate-disk", "A", Key(2), "-f"});
  EXPECT_EQ(Run({"zstgcore", "pool", "replace-disk", "A", Key(2), Key(3)}).exit_code, 1) << "a member of B";
}

TEST_F(ZfsCacheSparesTest, ACacheDiskIsSplitByRatiosAndItsPartitionsJoinTheirPools) {
  // Ratios 1 and 2 share 3000 bytes as 3000 * 1/3 = 1000 and 3000 * 2/3 = 2000; partitions are
  // numbered in the order of the options.
  Ok({"zstgcore", "cache-disk", "init", "ata-C", "--part", "A:1", "--part", "B:2"});
  const json parts = json::parse(Ok({"zstgcore", "cache-disk", "get-partition", "ata-C"}));
  EXPECT_EQ(parts, (json{{"ata-C-part1", {{"part_label", "A"}, {"size", 1000}, {"dev_name", "nvme0n1p1"}}},
                         {"ata-C-part2", {{"part_label", "B"}, {"size", 2000}, {"dev_name", "nvme0n1p2"}}}}));
  EXPECT_EQ(Run({"zstgcore", "pool", "add-cache", "A", "--dev", "ata-C-part2"}).exit_code, 1) << "B's partition";
  Ok({"zstgcore", "pool", "add-cache", "A", "--dev", "ata-C-part1"});
  Ok({"zstgcore", "pool", "add-cache", "B", "--dev", "ata-C-part2"});
  json status = Status();
  EXPECT_EQ(status["A"]["l2cache"]["ata-C-part1"]["rep_dev_size"], 1000);
  EXPECT_TRUE(status["B"]["l2cache"].contains("ata-C-part2"));

  // In use, the disk is neither wiped nor partitioned anew.
  EXPECT_EQ(Run({"zstgcore", "cache-disk", "clean", "ata-C"}).exit_code, 1);
  EXPECT_EQ(Run({"zstgcore", "cache-disk", "init", "ata-C", "--part", "A:1"}).exit_code, 1);
  Ok({"zstgcore", "pool", "remove-cache", "A", "--dev", "ata-C-part1"});
  Ok({"zstgcore", "pool", "remove-cache", "B", "--dev", "ata-C-part2"});
  // Status leaves "l2cache" out when the list is empty, so the missing key shows that the last
  // cache device is gone.
  EXPECT_FALSE(Status()["A"].contains("l2cache"));
  Ok({"zstgcore", "cache-disk", "clean", "ata-C"});
  EXPECT_EQ(json::parse(Ok({"zstgcore", "cache-disk", "get-partition", "ata-C"})), json::object());
}

TEST_F(ZfsCacheSparesTest, RefusedCallsChangeNothing) {
  struct Case {
    Argv argv;
    // Code 2 stands for a malformed command, such as a "--part" without a ratio; code 1 for a
    // well-formed one that the model refuses.
    int code;
  } cases[] = {
      {{"zstgcore", "cache-disk", "init", "ata-X", "--part", "A:1"}, 1},
      {{"zstgcore", "cache-disk", "init", "ata-C", "--part", "A"}, 2},
      {{"zstgcore", "pool", "add-cache", "A", "--dev", "ata-C-part9"}, 1},
      {{"zstgcore", "pool", "remove-cache", "A", "--dev", "ata-C-part1"}, 1},
      {{"zstgcore", "pool", "add-spare", "A", Key(1)}, 1},
      {{"zstgcore", "pool", "add-spare", "A", Key(6)}, 1},
      {{"zstgcore", "pool", "add-spare", "Z", Key(5)}, 1},
      {{"zstgcore", "pool", "remove-spare", "A", Key(5)}, 1},
      {{"zstgcore", "disk", "super", "6", "--type", "disk"}, 1},
  };
  // This has to be a copy: Doc() returns the live document, which would equal itself whatever the
  // commands did.
  const json before = model_.Doc();
  for (const auto& c : cases) {
    auto a = Run(c.argv);
    EXPECT_EQ(a.exit_code, c.code) << c.argv[2] << " " << c.argv[3];
    EXPECT_FALSE(a.err.empty());
  }
  EXPECT_EQ(model_.Doc(), before);
}

TEST_F(ZfsCacheSparesTest, ASpareStandsByForSeveralPoolsAndLabelsNameTheirPool) {
  Ok({"zstgcore", "pool", "add-spare", "A", Key(5)});
  Ok({"zstgcore", "pool", "add-spare", "B", Key(5)});
  EXPECT_EQ(Run({"zstgcore", "pool", "add-spare", "B", Key(5)}).exit_code, 1) << "already a spare of B";
  json status = Status();
  EXPECT_EQ(status["A"]["spares"][Key(5)]["state"], "AVAIL");
  EXPECT_EQ(status["B"]["spares"][Key(5)]["state"], "AVAIL");
  Ok({"zstgcore", "pool", "remove-spare", "B", Key(5)});
  EXPECT_FALSE(Status()["B"].contains("spares"));

  // No label is set for slot 3, so the name comes from pool B, where its disk is a member.
  EXPECT_EQ(json::parse(Ok({"zstgcore", "disk", "super", "3", "--type", "disk"}))["name"], "B");
  // Labels are written into a copy of the document, and a second model is built from it.
  json doc = model_.Doc();
  doc["labels"]["6"] = {{"name", "other"}, {"hostname", "h"}, {"pool_guid", 7}};
  doc["labels"]["exp-1-2"] = {{"name", "far"}, {"hostname", "h"}, {"pool_guid", 8}};
  ZfsPoolModel labelled(doc);
  auto name = [&](const Argv& argv) {
    return json::parse(labelled.Run(argv, true, std::chrono::system_clock::now(), &disks_).out).value("name", "");
  };
  EXPECT_EQ(name({"zstgcore", "disk", "super", "6", "--type", "disk"}), "other");
  // Enclosure 1 with slot 2 is looked up as slot ID "exp-1-2".
  EXPECT_EQ(name({"zstgcore", "disk", "super", "2", "--type", "disk", "--enclosure", "1"}), "far");
}

}  // namespace
}  // namespace sundrel::platform::control
