/*
 * Checks what a storage daemon reports on its gRPC streams against what was done to it through its
 * control API and its command-line tools. A typical test puts disks into the model, runs a tool
 * with Sudo, opens a stream under Deadline() and reads it with NextWhere until a message shows the
 * change. Disks have to be in the model before a tool names them, and the model's clock is moved
 * by hand where a sync or a cache drain has to finish. Faults such as stalls, failing streams,
 * hidden tools and set answers also go through the control API or a scoped helper.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"
#pragma GCC diagnostic pop
#include "internal/contracts/rpc.h"
#include "platform/control/disks.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "platform/testing/sandbox_env.h"
#include "vask/ctx/context.h"

namespace sundrel::platform::testing {
namespace {

namespace fs = std::filesystem;
namespace v2 = norvi::firmware::storage::v2;
using control::Disk;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The serial also makes the by-id name: "S2" gives "ata-MODEL_S2", which the mask test compares
// with the identifier on the stream. It is read back from `d.serial`, because the parameter has
// already been moved from.
Disk MakeDisk(std::string device, std::string serial, std::string type = "HDD") {
  Disk d;
  d.device = std::move(device);
  d.serial = std::move(serial);
  d.by_id = "ata-MODEL_" + d.serial;
  d.model = "MODEL";
  d.type = std::move(type);
  d.size = 4'000'787'030'016ULL;
  return d;
}

// Adds a storage stub to the daemon environment of PlatformdTest, with helpers to run tools and to
// wait on streams.
class StorageStateTest : public PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it is
    // checked here before the control API is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The address comes from the running daemon, so the base SetUp has to come first.
    channel_ = grpc::CreateChannel(control().Endpoints()["services"]["firmware"]["storage"].get<std::string>(),
                                   grpc::InsecureChannelCredentials());
    stub_ = v2::StorageAPI::NewStub(channel_);
  }

  // Runs a tool as the program does, through sudo.
  RunResult Sudo(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "sudo");
    return RunProgram(argv);
  }

  // Reads and drops messages until one satisfies `pred`, and returns a copy of it. Messages are
  // consumed, so a later call sees only newer ones. It has no time limit of its own and counts on
  // the stream having been opened with Deadline(); an ended stream throws, which fails the test.
  template <typename Reader, typename Pred>
  auto NextWhere(Reader& stream, Pred pred) {
    for (;;) {
      auto reply = stream.Recv();
      if (!reply) throw std::runtime_error("the stream ended");
      if (pred(*reply)) return *reply;
    }
  }

  // The 20 seconds cover the whole life of a stream, not one read: tool runs and sleeps between
  // two reads use them up too.
  vask::ctx::Context Deadline() { return vask::ctx::Background().WithTimeout(20s); }

  // Bound to the address known at SetUp. The restart test asks for the endpoint again and builds
  // its own channel and stub.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v2::StorageAPI::Stub> stub_;
};

// The fields the space tests read. A path missing here comes back unset, as `info` does in the
// device-only request of the mask test, so a test that reads another top-level field of a space
// has to add it.
v2::SpaceStateRequest ProgramSpaceMask() {
  v2::SpaceStateRequest r;
  for (const char* p : {"space.device", "space.state", "space.type", "space.info", "space.stats"}) r.mutable_mask()->add_paths(p);
  return r;
}

// Follows one space through deploy, sync and clean on a single open stream, comparing the stream
// with the names the tool printed.
TEST_F(StorageStateTest, DeployedSpaceArrivesOnTheStreamIsMountedAndEndsItsSync) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  control().PutDisk({false, "2"}, MakeDisk("sdb", "S2"));
  // Opened before the deploy, so that the new space has to arrive as a change on a stream already
  // running.
  auto stream = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::SpaceState, ProgramSpaceMask(), Deadline());
  auto first = stream.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->space_size(), 0) << "the full list, empty before any deploy";

  RunResult deploy = Sudo({"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"});
  ASSERT_EQ(deploy.exit_code, 0) << deploy.err;
  std::map<std::string, std::string> lines;
  std::istringstream in(deploy.out);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first ": ", so "raid-node: md9" has its colon at 9 and gives the key
    // "raid-node" and the value "md9" from 11 on. Lines without the separator are passed over.
    auto colon = line.find(": ");
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  for (const char* key : {"raid-node", "raid-uuid", "vg-node", "volume-node", "volume-uuid"}) {
    // operator[] makes an empty string for a key the tool did not print, so a missing line fails
    // here by name instead of throwing.
    EXPECT_FALSE(lines[key].empty()) << key << " in:\n" << deploy.out;
  }

  // `space` and `raid` below are references into `added`, which therefore has to stay alive until
  // the last check on them.
  auto added = NextWhere(stream, [](const v2::SpaceStateResponse& r) { return r.space_size() == 1; });
  const v2::Space& space = added.space(0);
  EXPECT_EQ(space.device(), lines["volume-node"]);
  EXPECT_EQ(space.type(), v2::SPACE_TYPE_DATA);
  EXPECT_EQ(space.info().filesystem().uuid(), lines["volume-uuid"]);
  EXPECT_EQ(space.info().filesystem().mount_point(), "/volume/" + lines["volume-uuid"]);
  EXPECT_EQ(space.info().filesystem().mount_status(), v2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
  EXPECT_EQ(space.info().pool().name(), lines["vg-node"]);
  ASSERT_EQ(space.info().raid_size(), 1);
  const v2::Raid& raid = space.info().raid(0);
  EXPECT_EQ(raid.device(), lines["raid-node"]);
  EXPECT_EQ(raid.info().uuid(), lines["raid-uuid"]);
  EXPECT_EQ(raid.info().current_level(), v2::RAID_LEVEL_1);
  EXPECT_EQ(raid.info().sync_action(), v2::RAID_SYNC_ACTION_SYNCING);
  // The group is built from partitions of the disks, not from the whole disks, and the names come
  // in the order of the bays.
  EXPECT_THAT(std::vector<std::string>(raid.members().names().begin(), raid.members().names().end()),
              ::testing::ElementsAre("sda3", "sdb3"));
  EXPECT_EQ(raid.members().parity_count(), 1u);
  EXPECT_TRUE(fs::is_directory("/volume/" + lines["volume-uuid"]));

  // The sync runs on the model's clock, so two minutes pass at once and the test need not wait for
  // them.
  control().AdvanceClock(2min);
  auto synced = NextWhere(stream, [](const v2::SpaceStateResponse& r) {
    // The size is tested first because space(0) may only be read when the list has an element.
    return r.space_size() == 1 && r.space(0).info().raid(0).info().sync_action() == v2::RAID_SYNC_ACTION_NONE;
  });
  EXPECT_EQ(synced.space(0).state(), v2::SPACE_STATE_HEALTHY);

  // A left-over space is cleaned away with its mount point.
  RunResult clean = Sudo({"zstorage", "space", "clean", lines["volume-node"]});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  // The same stream has to report the removal as an empty list; only then is the directory looked
  // for.
  NextWhere(stream, [](const v2::SpaceStateResponse& r) { return r.space_size() == 0; });
  EXPECT_FALSE(fs::exists("/volume/" + lines["volume-uuid"]));
}

// Reads the same state with and without a mask, so that a field left out can be told from one the
// daemon does not fill.
TEST_F(StorageStateTest, StreamsApplyTheMaskOfTheirRequest) {
  control().PutDisk({false, "2"}, MakeDisk("sdb", "S2"));
  v2::DiskStateRequest masked;
  for (const char* p : {"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info",
                        "slot.disk.stats"}) {
    masked.mutable_mask()->add_paths(p);
  }
  auto with_mask = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::DiskState, masked, Deadline());
  // A request without a mask asks for the whole message.
  auto whole = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::DiskState, v2::DiskStateRequest(), Deadline());
  // A disk put a moment ago reaches the streams within the daemon's tick.
  auto two_slots = [](const v2::DiskStateResponse& r) { return r.slot_size() == 2; };
  std::optional<v2::DiskStateResponse> trimmed = NextWhere(with_mask, two_slots);
  std::optional<v2::DiskStateResponse> full = NextWhere(whole, two_slots);
  EXPECT_EQ(trimmed->slot(0).state(), v2::SLOT_STATE_EMPTY_SLOT) << "bays up to the last one in use, empty ones too";
  const v2::Disk& disk = trimmed->slot(1).disk();
  EXPECT_EQ(disk.device(), "sdb");
  EXPECT_EQ(disk.info().smart_info().serial(), "S2");
  EXPECT_FALSE(disk.has_identifier()) << "the mask leaves the identifier out";
  // The counterpart of the check above: the identifier does exist, so its absence there is the
  // work of the mask.
  EXPECT_EQ(full->slot(1).disk().identifier().by_id(), "ata-MODEL_S2");

  v2::SpaceStateRequest device_only;
  device_only.mutable_mask()->add_paths("space.device");
  // Bay 1 is filled only now, after the checks that needed it empty.
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  ASSERT_EQ(Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"}).exit_code, 0);
  auto spaces = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::SpaceState, device_only, Deadline());
  auto first = NextWhere(spaces, [](const v2::SpaceStateResponse& r) { return r.space_size() == 1; });
  EXPECT_FALSE(first.space(0).device().empty());
  EXPECT_FALSE(first.space(0).has_info());

  // A hot spare shows as a global spare on the next message.
  ASSERT_EQ(Sudo({"zstackctl", "assign-hotspare", "--disk", "2"}).exit_code, 0);
  // `with_mask` has been open all along and may still hold messages from the new disk and the
  // deploy; the predicate skips those until bay 2 shows as a spare.
  auto spare = NextWhere(with_mask, [](const v2::DiskStateResponse& r) {
    return r.slot_size() == 2 && r.slot(1).disk().info().raid_state() == v2::DISK_RAID_STATE_GLOBAL_SPARE;
  });
  EXPECT_EQ(spare.slot(0).disk().info().raid_state(), v2::DISK_RAID_STATE_ACTIVE);
}

TEST_F(StorageStateTest, StateSetByHandWinsOverTheModelUntilReset) {
  // Index 7 marks the state set by hand. The model with a disk in bay 1 would also give one slot,
  // so the count alone could not tell the two apart.
  control().SetStreamState("disk_state", json::parse(R"({"slot":[{"index":7}]})"));
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  // Without this pause the stream could be read before the daemon had a chance to overwrite the
  // state, and the test would prove nothing.
  std::this_thread::sleep_for(200ms);  // several ticks of the daemon
  {
    auto stream = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::DiskState, v2::DiskStateRequest(), Deadline());
    auto first = stream.Recv();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->slot_size(), 1);
    EXPECT_EQ(first->slot(0).index(), 7u);
  }
  control().Reset();
  control().PutDisk({false, "2"}, MakeDisk("sdb", "S2"));
  auto stream = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::DiskState, v2::DiskStateRequest(), Deadline());
  // The state set by hand had one slot, so a message with two can only come from the model.
  auto fed = NextWhere(stream, [](const v2::DiskStateResponse& r) { return r.slot_size() == 2; });
  EXPECT_EQ(fed.slot(1).disk().device(), "sdb");
}

TEST_F(StorageStateTest, StalledStreamSendsNothingUntilReleased) {
  auto stream = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::DiskState, v2::DiskStateRequest(), Deadline());
  // Takes the opening message, so that the next Recv can be answered only by a later one.
  ASSERT_TRUE(stream.Recv());
  json stall = {{"stalled", true}};
  control().Call("POST", "/streams/disk_state/stall", &stall);
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  // Written by the reader thread while the test thread looks at it, hence atomic.
  std::atomic<bool> got{false};
  // Recv blocks while the stream is stalled, so it needs a thread of its own.
  std::thread reader([&] {
    auto next = stream.Recv();
    got = next && next->slot_size() == 1;
  });
  std::this_thread::sleep_for(300ms);
  // Checks between the start of the thread and its join are EXPECT, not ASSERT: an early return
  // would destroy a joinable thread, which ends the whole process.
  EXPECT_FALSE(got) << "a stalled stream sent a message";
  EXPECT_EQ(control().StreamStats("disk_state")["open"], 1) << "a stalled stream stays open";
  json release = {{"stalled", false}};
  // Has to come before the join, since the reader is still blocked in Recv.
  control().Call("POST", "/streams/disk_state/stall", &release);
  reader.join();
  EXPECT_TRUE(got);
}

TEST_F(StorageStateTest, CacheSlotStreamAnswersUnimplementedAtOpenOrFirstRead) {
  // Both ways of failing have to look the same to the caller: opening does not throw, and the
  // first Recv carries the status. That is why OpenStream stands outside the try block.
  for (const char* on : {"open", "first_read"}) {
    SCOPED_TRACE(on);
    json body = {{"on", on}};
    control().Call("POST", "/streams/cache_slot_state/unimplemented", &body);
    auto stream = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::CacheSlotState,
                                                 v2::CacheSlotStateRequest(), Deadline());
    try {
      stream.Recv();
      // Records a failure without throwing, so the catch below does not take it for the expected
      // error.
      ADD_FAILURE() << "the stream did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(sundrel::contracts::StatusCodeOf(e), grpc::StatusCode::UNIMPLEMENTED) << e.what();
    }
    // The disk stream goes on.
    auto disks = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::DiskState, v2::DiskStateRequest(), Deadline());
    EXPECT_TRUE(disks.Recv());
    // Lifts the fault, which also gives the second pass a working stream to start from.
    control().ResumeStream("cache_slot_state");
    auto again = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::CacheSlotState,
                                                v2::CacheSlotStateRequest(), Deadline());
    EXPECT_TRUE(again.Recv()) << "resumed";
  }
}

// Takes a write-back cache from creation through a full drain to removal, and expects no loss
// because nothing is dirty by then.
TEST_F(StorageStateTest, WriteBackCacheDrainsUnderTheCleanerPolicyOnTheClock) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  // The flag is part of a disk's key: {false, "1"} and {true, "1"} are two disks and do not
  // replace each other.
  control().PutDisk({true, "1"}, MakeDisk("nvme0n1", "C1", "SSD"));
  control().PutDisk({true, "2"}, MakeDisk("nvme1n1", "C2", "SSD"));
  // Put in place before add-cache runs; the cache is then expected to be active without any move
  // of the clock.
  control().ModelPut("/storage/lvm/settings", {{"cache_ms", 0}});
  RunResult deploy = Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"});
  ASSERT_EQ(deploy.exit_code, 0) << deploy.err;
  RunResult add = Sudo({"zstackctl", "add-cache", "--volume", "vg1-volume_1", "--cache-mode", "writeback"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_THAT(add.out, HasSubstr("Cache creation initiated"));
  EXPECT_THAT(add.out, HasSubstr("cache-disk-init-node: 1\ncache-disk-init-node: 2\n"));
  // 3 * 1024 * 1024 KB is 3145728 KB, or 3 GiB. It is set only after add-cache, as the path lies
  // inside the cache of space 0.
  control().ModelPut("/storage/lvm/spaces/0/cache/dirty_kb", 3 * 1024 * 1024);

  auto stream = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::SpaceState, ProgramSpaceMask(), Deadline());
  auto dirty = NextWhere(stream, [](const v2::SpaceStateResponse& r) {
    return r.space_size() == 1 && r.space(0).info().cache().cache_info().usage().dirty_size_kilobytes() > 0;
  });
  const auto& cache = dirty.space(0).info().cache();
  EXPECT_EQ(cache.state(), v2::CACHE_STATE_ACTIVE);
  EXPECT_EQ(cache.cache_info().mode(), v2::CACHE_MODE_WRITE_BACK);
  // The order matters below: raid(0) is the data group and raid(1) the cache group, whose device
  // the cache has to name.
  ASSERT_EQ(dirty.space(0).info().raid_size(), 2) << "the data group and the cache group";
  EXPECT_EQ(cache.cache_info().devices(0), dirty.space(0).info().raid(1).device());
  EXPECT_THAT(std::vector<std::string>(dirty.space(0).info().raid(1).members().names().begin(),
                                       dirty.space(0).info().raid(1).members().names().end()),
              ::testing::ElementsAre("nvme0n1p1", "nvme1n1p1"));

  ASSERT_EQ(Sudo({"zstackctl", "change-cache-policy", "--volume", "vg1-volume_1", "--policy", "cleaner"}).exit_code, 0);
  // The step is tied to the drain rate of the model: one second has to lower the 3145728 KB yet
  // leave some of it dirty. A change to the amount or to the rate needs new steps here and below.
  control().AdvanceClock(1s);
  auto draining = NextWhere(stream, [](const v2::SpaceStateResponse& r) {
    // The new policy and the lower amount have to be in the same message, so a message from before
    // the policy change does not match.
    return r.space(0).info().cache().cache_info().policy() == v2::CACHE_POLICY_LVM_CLEANER &&
           r.space(0).info().cache().cache_info().usage().dirty_size_kilobytes() < 3u * 1024 * 1024;
  });
  EXPECT_GT(draining.space(0).info().cache().cache_info().usage().dirty_size_kilobytes(), 0u);
  // Five more seconds have to be enough to bring the rest down to zero.
  control().AdvanceClock(5s);
  NextWhere(stream, [](const v2::SpaceStateResponse& r) {
    return r.space(0).info().cache().cache_info().usage().dirty_size_kilobytes() == 0;
  });
  ASSERT_EQ(Sudo({"zstackctl", "remove-cache", "--volume", "vg1-volume_1"}).exit_code, 0);
  // A missing key counts as zero, so the check also holds when no loss was ever recorded.
  EXPECT_EQ(control().ModelGet("/storage/lvm").value("lost_dirty_kb", 0), 0) << "nothing dirty was dropped";
}

// The opposite of the drain test: the cache is removed with no cleaner policy and no move of the
// clock, so the full dirty amount has to appear as lost.
TEST_F(StorageStateTest, RemovingACacheWithDirtyBlocksIsRecordedAsLoss) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  control().PutDisk({true, "1"}, MakeDisk("nvme0n1", "C1", "SSD"));
  ASSERT_EQ(Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"}).exit_code, 0);
  // The tool takes the group name "vg1" here as well as the "vg1-volume_1" used in the drain test.
  ASSERT_EQ(Sudo({"zstackctl", "add-cache", "--volume", "vg1", "--cache-mode", "writeback"}).exit_code, 0);
  control().ModelPut("/storage/lvm/spaces/0/cache/dirty_kb", 2048);
  ASSERT_EQ(Sudo({"zstackctl", "remove-cache", "--volume", "vg1"}).exit_code, 0);
  // Reads the exact path without a default, so the record itself has to be there.
  EXPECT_EQ(control().ModelGet("/storage/lvm/lost_dirty_kb"), 2048);
}

TEST_F(StorageStateTest, WipedMemberLeavesTheSpaceAtRiskAndTheToolRunIsLogged) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  control().PutDisk({false, "2"}, MakeDisk("sdb", "S2"));
  ASSERT_EQ(Sudo({"zstackctl", "deploy", "--disks", "1,2", "--level", "raid1"}).exit_code, 0);
  RunResult wipe = Sudo({"zstorage", "disk", "clean", "2"});
  ASSERT_EQ(wipe.exit_code, 0) << wipe.err;
  auto stream = sundrel::contracts::OpenStream(*stub_, &v2::StorageAPI::Stub::SpaceState, ProgramSpaceMask(), Deadline());
  auto first = NextWhere(stream, [](const v2::SpaceStateResponse& r) { return r.space_size() == 1; });
  // Wiping one of two raid1 members keeps the space listed but at risk, with its group degraded.
  EXPECT_EQ(first.space(0).state(), v2::SPACE_STATE_AT_RISK);
  EXPECT_EQ(first.space(0).info().raid(0).state(), v2::RAID_STATE_DEGRADED);
  bool logged = false;
  for (const auto& c : control().Commands()) {
    // The log keeps "sudo" out of argv and notes it in `via_sudo`. The whole log is searched
    // because the deploy is a command too.
    logged = logged || (c.via_sudo && c.argv == std::vector<std::string>{"zstorage", "disk", "clean", "2"});
  }
  EXPECT_TRUE(logged);
}

TEST_F(StorageStateTest, RestartedDaemonResumesItsSpaces) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  RunResult deploy = Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"});
  ASSERT_EQ(deploy.exit_code, 0) << deploy.err;
  RestartDaemon();
  // The address is asked for again after the restart, and the fixture's `stub_` is not used.
  auto channel = grpc::CreateChannel(control().Endpoints()["services"]["firmware"]["storage"].get<std::string>(),
                                     grpc::InsecureChannelCredentials());
  auto stub = v2::StorageAPI::NewStub(channel);
  auto stream = sundrel::contracts::OpenStream(*stub, &v2::StorageAPI::Stub::SpaceState, ProgramSpaceMask(), Deadline());
  auto resumed = NextWhere(stream, [](const v2::SpaceStateResponse& r) { return r.space_size() == 1; });
  // The closing newline makes the uuid match to its end, and an empty uuid would not match the
  // line the deploy printed.
  EXPECT_THAT(deploy.out, HasSubstr("volume-uuid: " + resumed.space(0).info().filesystem().uuid() + "\n"));
}

// A space changed by hand to point elsewhere than "/volume/<uuid>" is
// cleaned from the model, and nothing outside its mount point is removed.
TEST_F(StorageStateTest, CleaningASpaceRemovesOnlyItsOwnMountPoint) {
  fs::create_directories("/srv/abc");
  std::ofstream("/srv/abc/keep") << "data";
  // With the uuid "abc" the space's own mount point would be "/volume/abc", so "/srv/abc" is a
  // directory the clean must leave alone.
  control().ModelPut("/storage/lvm/spaces",
                     json::array({{{"vg", "vg1"}, {"volume", "vg1-volume_1"}, {"uuid", "abc"}, {"mount_point", "/srv/abc"}}}));
  RunResult clean = Sudo({"zstorage", "space", "clean", "vg1-volume_1"});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_TRUE(fs::exists("/srv/abc/keep"));
  EXPECT_TRUE(control().ModelGet("/storage/lvm/spaces").empty());
  // The tool has left the directory in place, so the test removes what it made.
  fs::remove_all("/srv/abc");
}

// The faults the program's tool runner must survive: a failure after some
// output lines, a line longer than its 64 KiB limit, and a tool that is not
// there (the stack tool missing behind sudo, or sudo itself).
TEST_F(StorageStateTest, ToolFaultsThroughBehavioursAndHiddenTools) {
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  // 70 * 1024 is 71680 bytes, above the limit of 65536.
  const std::string long_line(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::string out;
    int code;
  };
  // The second case exits with 0 and prints one more line after the long one, so neither the exit
  // code nor the end of the output hints at the fault.
  const Case cases[] = {
      {"lines then a failure", "raid-node: md9\nraid-uuid: u9\nvg-node: vg9\n", 3},
      {"over-long line", "raid-node: md9\n" + long_line + "\nvolume-uuid: late\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::ToolBehaviour b;
    b.exit_code = c.code;
    b.stdout_text = c.out;
    // The key is the tool and its verb; the options of the call below are not part of it.
    control().SetToolBehaviour("zstackctl deploy", b);
    RunResult r = Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    // Looks up the path in the whole model with a default, so a list that was never made passes as
    // well as an empty one.
    EXPECT_TRUE(control().ModelGet("").value("/storage/lvm/spaces"_json_pointer, json::array()).empty())
        << "an answer set for the verb replaces the stand-in's own";
  }
  // Has to be cleared before the last deploy, which would otherwise get the set answer instead of
  // a real run.
  control().ClearToolBehaviour("zstackctl deploy");
  {
    // Hidden for the length of this block. sudo itself still runs, so the failure comes as its
    // exit code 1 and a message on stderr.
    HiddenTool hidden("zstackctl");
    RunResult r = Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("zstackctl: command not found"));
  }
  {
    HiddenTool hidden("sudo");
    RunResult r = Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"});
    // With sudo itself gone no process starts, which shows as -1 and no output, unlike the exit
    // code 1 above.
    if (r.exit_code == -1) {
      EXPECT_EQ(r.out, "") << "nothing started";
    } else {
      ADD_FAILURE() << "a sudo outside the sandbox answered: " << r.err;
    }
  }
  // A real deploy shows that both tools returned when their blocks ended.
  RunResult back = Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"});
  EXPECT_EQ(back.exit_code, 0) << "the tools are back: " << back.err;
}

TEST_F(StorageStateTest, BtrfsModeMountsARealFileSystemAtTheVolume) {
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices here";
  // The file system is chosen before the deploy that creates it.
  control().ModelPut("/storage/lvm/settings", {{"fs", "btrfs"}});
  control().PutDisk({false, "1"}, MakeDisk("sda", "S1"));
  RunResult deploy = Sudo({"zstackctl", "deploy", "--disks", "1", "--level", "raid1"});
  ASSERT_EQ(deploy.exit_code, 0) << deploy.err;
  // "volume-uuid: " is 13 characters long, so the text starts at the uuid; the next line cuts it
  // at the newline.
  std::string uuid = deploy.out.substr(deploy.out.find("volume-uuid: ") + 13);
  uuid = uuid.substr(0, uuid.find('\n'));
  // Reads the mount table anew on each call, so the same check serves before and after the clean.
  auto mounted = [&] {
    std::ifstream mounts("/proc/mounts");
    for (std::string line; std::getline(mounts, line);) {
      // The spaces around the path and the type match whole fields of the line, so a longer path
      // with the same beginning does not count.
      if (line.find(" /volume/" + uuid + " btrfs ") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(mounted());
  RunResult clean = Sudo({"zstorage", "space", "clean", "vg1-volume_1"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_FALSE(mounted());
}

}  // namespace
}  // namespace sundrel::platform::testing
