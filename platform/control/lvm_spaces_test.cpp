/*
 * Drives LvmSpaceModel with command lines and checks the printed answers, the stored document, and
 * the space and slot records it reports. The fixture owns the clock, the bays and the cache slots
 * and hands their present values to every call, so a test finishes a slow process by adding to the
 * clock, or fails a disk by editing the map, and then asks again. Nothing here waits in real time.
 * Steps within a test build on each other, since the model keeps its spaces between runs, while
 * each test starts from a new fixture and an empty document.
 */
#include "platform/control/lvm_spaces.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sundrel::platform::control {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The default size is 2^40 bytes, or 2^30 KB, which the size checks in kilobytes rely on. The
// serial matters more than the device name, because group membership is decided by it.
Disk MakeDisk(std::string device, std::string serial, std::uint64_t size = 1ull << 40) {
  Disk d;
  d.device = std::move(device);
  d.serial = std::move(serial);
  d.size = size;
  return d;
}

class LvmSpacesTest : public ::testing::Test {
 protected:
  LvmSpacesTest() : model_(json::object()) {
    // Map keys are the slot IDs that "--disks" and "--disk" name. Every serial is distinct, so a
    // swapped disk can be told from the one that joined.
    disks_ = {{"1", MakeDisk("sda", "S1")}, {"2", MakeDisk("sdb", "S2")}, {"3", MakeDisk("sdc", "S3")},
              {"4", MakeDisk("sdd", "S4")}, {"5", MakeDisk("sde", "S5")}};
    caches_ = {{"1", MakeDisk("nvme0n1", "C1")}, {"2", MakeDisk("nvme1n1", "C2")}};
  }
  LvmAnswer Run(const Args& argv, bool as_root = true) { return model_.Run(argv, as_root, now_, disks_, caches_); }
  // Takes a new snapshot on each call, so a value kept from before a clock or disk change is
  // stale. A missing index throws from at() and fails the test.
  json Space(std::size_t i = 0) { return model_.Spaces(now_, disks_, caches_).at(i); }
  // The group index comes first, then the space. The cache's group is listed too, after the
  // volume's own groups: with one volume group md1 at 0, the cache is at 1.
  json Raid(std::size_t group, std::size_t space = 0) { return Space(space)["info"]["raid"].at(group); }

  // A fixed start keeps every run identical, whatever the host's clock says.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'700'000'000s);
  LvmSpaceModel model_;
  LvmSpaceModel::Disks disks_, caches_;
};

TEST_F(LvmSpacesTest, DeployPrintsTheNamesTheSpaceCarries) {
  LvmAnswer a = Run({"zstackctl", "deploy", "--disks", "1,2,3", "--level", "raid5"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  json s = Space();
  std::string uuid = s["info"]["filesystem"]["uuid"];
  // The uuids are not known beforehand, so the expected text is built from the Space record. This
  // ties what the tool prints to what the firmware records report.
  EXPECT_EQ(a.out, "raid-node: md1\nraid-uuid: " + Raid(0)["info"]["uuid"].get<std::string>() +
                       "\nvg-node: vg1\nvolume-node: vg1-volume_1\nvolume-uuid: " + uuid + "\n");
  EXPECT_EQ(s["device"], "vg1-volume_1");
  ASSERT_EQ(a.mounts.size(), 1u);
  EXPECT_EQ(a.mounts[0].mount_point, "/volume/" + uuid);
  EXPECT_EQ(Raid(0)["info"]["sync_action"], "RAID_SYNC_ACTION_SYNCING");
  // (3 - 1) * 2^40 / 1024 = 2147483648 KB; one disk's worth goes to parity.
  EXPECT_EQ(Raid(0)["info"]["size_kilobytes"], 2 * (1ull << 40) / 1024) << "raid5 of three keeps two disks of data";

  // Extension: a second group with a device and uuid of its own.
  LvmAnswer b = Run({"zstackctl", "extend-pool", "--disks", "4,5", "--level", "raid1", "--pool", "vg1"});
  // Extending is accepted although md1 is still in its initial sync; growing md1 itself in that
  // state is refused as busy.
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.out, "raid-node: md2\nraid-uuid: " + Raid(1)["info"]["uuid"].get<std::string>() + "\n");

  // One second past the default 60 s. Both groups were created at the same instant, so both syncs
  // are over and the space can report healthy.
  now_ += 61s;
  EXPECT_EQ(Raid(0)["info"]["sync_action"], "RAID_SYNC_ACTION_NONE");
  EXPECT_EQ(Space()["state"], "SPACE_STATE_HEALTHY");
}

TEST_F(LvmSpacesTest, RefusalsLeaveTheModelAsItWas) {
  // Slots 1 and 2 are now taken and 3 and 4 stay free. The clock is never moved in this test, so
  // md1 remains in its sync, which the "busy" cases need.
  ASSERT_EQ(Run({"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}).exit_code, 0);
  ASSERT_EQ(Run({"zstackctl", "assign-hotspare", "--disk", "5"}).exit_code, 0);
  // Must be a copy: Doc() returns a reference, and comparing the live document with itself would
  // prove nothing.
  json before = model_.Doc();
  struct Case {
    Args argv;
    bool as_root;
    int code;
    const char* err;
  };
  // Exit status 2 marks a malformed command (missing option, unknown level), 1 a well-formed one
  // that the rights or the model's state refuse. The "vg9" case also names a disk already in use,
  // and expects the unknown group to be the error reported.
  const Case cases[] = {
      {{"zstackctl", "deploy", "--disks", "3", "--level", "raid1"}, false, 1, "permission denied"},
      {{"zstackctl", "deploy", "--disks", "1,3", "--level", "raid1"}, true, 1, "disk 1 is a member of md1"},
      {{"zstackctl", "deploy", "--disks", "3,3", "--level", "raid1"}, true, 1, "given twice"},
      {{"zstackctl", "deploy", "--disks", "3,9", "--level", "raid1"}, true, 1, "no disk in slot 9"},
      {{"zstackctl", "deploy", "--disks", "3,5", "--level", "raid1"}, true, 1, "disk 5 is a hot spare"},
      {{"zstackctl", "deploy", "--disks", "3,4", "--level", "raid5"}, true, 1, "raid5 needs at least 3 disks"},
      {{"zstackctl", "deploy", "--disks", "3", "--level", "raid7"}, true, 2, "unknown level"},
      {{"zstackctl", "deploy", "--disks", "3"}, true, 2, "usage"},
      {{"zstackctl", "extend-pool", "--disks", "2", "--level", "raid1", "--pool", "vg9"}, true, 1, "no volume group"},
      {{"zstackctl", "grow-raid", "--raid", "md1", "--disks", "3"}, true, 1, "is busy (sync)"},
      {{"zstackctl", "remove-hotspare", "--disk", "3"}, true, 1, "not a hot spare"},
      {{"zstackctl", "assign-hotspare", "--disk", "1"}, true, 1, "is a member of md1"},
      {{"zstackctl", "scrub-start", "--volume", "md1"}, true, 1, "busy (sync)"},
      {{"zstackctl", "scrub-pause", "--volume", "md9"}, true, 1, "no raid group md9"},
      {{"zstackctl", "remove-cache", "--volume", "vg1-volume_1"}, true, 1, "has no cache"},
      {{"zstorage", "disk", "clean", "8"}, true, 1, "no disk in slot 8"},
      {{"zstorage", "space", "clean", "vg7"}, true, 1, "no space"},
  };
  for (const auto& c : cases) {
    LvmAnswer a = Run(c.argv, c.as_root);
    EXPECT_EQ(a.exit_code, c.code) << c.argv[1] << " " << a.err;
    EXPECT_THAT(a.err, HasSubstr(c.err)) << c.argv[1];
    EXPECT_FALSE(a.changed);
    EXPECT_EQ(model_.Doc(), before) << c.argv[1];
  }
}

TEST_F(LvmSpacesTest, ScrubRunsPausesAndEndsOnTheClock) {
  // Without a zero sync time the scrub-start below would be refused as busy. The scrub itself
  // needs 10 s.
  json settings = {{"settings", {{"sync_ms", 0}, {"scrub_ms", 10'000}}}};
  LvmSpaceModel model(settings);
  auto run = [&](const Args& argv) { return model.Run(argv, true, now_, disks_, caches_); };
  auto action = [&] { return model.Spaces(now_, disks_, caches_)[0]["info"]["raid"][0]["info"]["sync_action"]; };
  ASSERT_EQ(run({"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}).exit_code, 0);
  EXPECT_EQ(action(), "RAID_SYNC_ACTION_NONE") << "no initial sync when it takes no time";
  ASSERT_EQ(run({"zstackctl", "scrub-start", "--volume", "/dev/md1"}).exit_code, 0);
  now_ += 4s;
  EXPECT_EQ(action(), "RAID_SYNC_ACTION_CHECKING");
  ASSERT_EQ(run({"zstackctl", "scrub-pause", "--volume", "md1"}).exit_code, 0);
  // Pausing needs a running scrub, so a second pause is refused.
  EXPECT_NE(run({"zstackctl", "scrub-pause", "--volume", "md1"}).exit_code, 0);
  now_ += 1h;
  EXPECT_EQ(action(), "RAID_SYNC_ACTION_SCRUB_PAUSED") << "a paused scrub does not advance";
  ASSERT_EQ(run({"zstackctl", "scrub-resume", "--volume", "md1"}).exit_code, 0);
  // 4 s before the pause plus 5 s now makes 9 s of 10, still checking; the next 2 s bring it to 11
  // s.
  now_ += 5s;
  EXPECT_EQ(action(), "RAID_SYNC_ACTION_CHECKING");
  now_ += 2s;
  EXPECT_EQ(action(), "RAID_SYNC_ACTION_NONE") << "ten seconds of scrubbing in all";
  // A finished scrub can be started again. Stopping drops it outright, so the action is NONE and
  // not SCRUB_PAUSED.
  ASSERT_EQ(run({"zstackctl", "scrub-start", "--volume", "md1"}).exit_code, 0);
  ASSERT_EQ(run({"zstackctl", "scrub-stop", "--volume", "md1"}).exit_code, 0);
  EXPECT_EQ(action(), "RAID_SYNC_ACTION_NONE");
}

TEST_F(LvmSpacesTest, LevelChangeAndGrowthExpandThenSettle) {
  ASSERT_EQ(Run({"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}).exit_code, 0);
  now_ += 61s;
  ASSERT_EQ(Run({"zstackctl", "grow-raid", "--raid", "md1", "--disks", "3"}).exit_code, 0);
  EXPECT_EQ(Raid(0)["info"]["sync_action"], "RAID_SYNC_ACTION_EXPANDING");
  EXPECT_EQ(Raid(0)["members"]["names"].size(), 3u);
  now_ += 61s;
  // Growth has to come first, as raid5 needs three members. The new level is reported at once,
  // while the expansion still runs.
  ASSERT_EQ(Run({"zstackctl", "update-raid", "--level", "raid5", "--raid", "md1"}).exit_code, 0);
  EXPECT_EQ(Raid(0)["info"]["current_level"], "RAID_LEVEL_5");
  EXPECT_EQ(Raid(0)["info"]["sync_action"], "RAID_SYNC_ACTION_EXPANDING");
  now_ += 61s;
  EXPECT_EQ(Raid(0)["info"]["sync_action"], "RAID_SYNC_ACTION_NONE");
  EXPECT_EQ(Raid(0)["info"]["size_kilobytes"], 2 * (1ull << 40) / 1024);
  // The group is idle by now, so the refusal comes from the member count and not from a running
  // process.
  EXPECT_NE(Run({"zstackctl", "update-raid", "--level", "raid6", "--raid", "md1"}).exit_code, 0)
      << "raid6 needs four members";
}

TEST_F(LvmSpacesTest, MissingWipedOrBrokenMembersDegradeThenFailTheGroup) {
  ASSERT_EQ(Run({"zstackctl", "deploy", "--disks", "1,2,3", "--level", "raid5"}).exit_code, 0);
  now_ += 61s;
  disks_.erase("3");
  EXPECT_EQ(Raid(0)["state"], "RAID_STATE_DEGRADED");
  EXPECT_EQ(Space()["state"], "SPACE_STATE_AT_RISK");
  // Same slot and device name as before, but a different serial.
  disks_["3"] = MakeDisk("sdc", "OTHER");
  EXPECT_EQ(Raid(0)["state"], "RAID_STATE_DEGRADED") << "another disk in the slot is no member";
  // Putting the original disk back restores the group without a repair run.
  disks_["3"] = MakeDisk("sdc", "S3");
  EXPECT_EQ(Raid(0)["state"], "RAID_STATE_HEALTHY");
  // Broken slot 2 and wiped slot 3 leave one of three members; raid5 survives the loss of one, not
  // two.
  disks_["2"].health = "broken";
  ASSERT_EQ(Run({"zstorage", "disk", "clean", "3"}).exit_code, 0);
  EXPECT_EQ(Raid(0)["state"], "RAID_STATE_FAILED");
  EXPECT_EQ(Space()["state"], "SPACE_STATE_FAILED");
  json slots = model_.Slots(now_, disks_, caches_, false);
  EXPECT_EQ(slots[0]["disk"]["info"]["raid_state"], "DISK_RAID_STATE_ACTIVE");
  EXPECT_EQ(slots[2]["disk"]["info"]["raid_state"], "DISK_RAID_STATE_NOT_IN_RAID") << "wiped";
  EXPECT_EQ(slots[2]["disk"]["info"]["assignment_state"], "DISK_ASSIGNMENT_STATE_UNASSIGNED");
}

TEST_F(LvmSpacesTest, OneCacheAtATimeOverTheFreeCacheSlots) {
  ASSERT_EQ(Run({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"}).exit_code, 0);
  ASSERT_EQ(Run({"zstackctl", "deploy", "--disks", "2", "--level", "raid1"}).exit_code, 0);
  // The command names no cache slots: the model takes the free ones and prints a line for each.
  LvmAnswer a = Run({"zstackctl", "add-cache", "--volume", "vg1-volume_1", "--cache-mode", "writethrough"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, "Cache creation initiated for volume vg1-volume_1\ncache-disk-init-node: 1\ncache-disk-init-node: 2\n");
  json cache = Space(0)["info"]["cache"];
  EXPECT_EQ(cache["state"], "CACHE_STATE_CREATING");
  EXPECT_EQ(cache["cache_info"]["mode"], "CACHE_MODE_WRITE_THROUGH");
  now_ += 6s;
  EXPECT_EQ(Space(0)["info"]["cache"]["state"], "CACHE_STATE_ACTIVE");
  // The second volume has no cache itself; the limit covers the whole model.
  LvmAnswer second = Run({"zstackctl", "add-cache", "--volume", "vg2-volume_1", "--cache-mode", "writeback"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("already has a cache"));

  // A failed cache SSD is replaced through repair.
  caches_["2"] = MakeDisk("nvme1n1", "C9");
  EXPECT_EQ(Space(0)["info"]["raid"][1]["state"], "RAID_STATE_DEGRADED");
  // The new disk counts as a member as soon as the repair starts, so the group is healthy while
  // still repairing.
  ASSERT_EQ(Run({"zstackctl", "repair-cache", "--cache_disk", "2"}).exit_code, 0);
  EXPECT_EQ(Space(0)["info"]["raid"][1]["info"]["sync_action"], "RAID_SYNC_ACTION_REPAIRING");
  EXPECT_EQ(Space(0)["info"]["raid"][1]["state"], "RAID_STATE_HEALTHY");
  // Accepted during the repair, since the clock has not moved since it began.
  ASSERT_EQ(Run({"zstackctl", "remove-cache", "--volume", "vg1-volume_1"}).exit_code, 0);
  EXPECT_FALSE(Space(0)["info"].contains("cache"));
  // The volume may also be given by its group name alone.
  EXPECT_EQ(Run({"zstackctl", "add-cache", "--volume", "vg2", "--cache-mode", "writeback"}).exit_code, 0)
      << "the slots are free again";
}

TEST_F(LvmSpacesTest, FailAfterKeepsTheWorkAndTheLinesButNotTheExitStatus) {
  LvmSpaceModel model(json{{"settings", {{"fail_after", {{"deploy", 5}}}}}});
  LvmAnswer a = model.Run({"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}, true, now_, disks_, caches_);
  EXPECT_EQ(a.exit_code, 5);
  EXPECT_THAT(a.out, HasSubstr("volume-uuid: "));
  // Unlike a refusal, this non-zero exit comes with a changed document, so a caller must save it
  // even though the run failed.
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(model.Spaces(now_, disks_, caches_).size(), 1u);
  // Succeeds because vg1 really exists after the failed deploy.
  EXPECT_EQ(model.Run({"zstackctl", "extend-pool", "--disks", "3", "--level", "raid1", "--pool", "vg1"}, true, now_,
                      disks_, caches_)
                .exit_code,
            0)
      << "other verbs are not touched";
}

TEST_F(LvmSpacesTest, OnlyItsOwnVerbsAreTaken) {
  EXPECT_TRUE(IsLvmToolRun({"zstackctl", "deploy"}));
  EXPECT_TRUE(IsLvmToolRun({"zstorage", "cache_disk", "clean", "1"}));
  // The program name is not enough: the verb has to match, and for "zstorage" the word after it
  // too, as "disk super" shows.
  EXPECT_FALSE(IsLvmToolRun({"zstackctl", "disk-init", "--type", "disk"}));
  EXPECT_FALSE(IsLvmToolRun({"zstgcore", "pool", "status"}));
  EXPECT_FALSE(IsLvmToolRun({"zstorage", "disk", "super", "1"}));
}

}  // namespace
}  // namespace sundrel::platform::control
