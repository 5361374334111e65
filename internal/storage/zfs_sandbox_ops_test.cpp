// The cache, hot-spare and member operations and the managers of the ZFS
// service against the sandbox's stand-ins: the pool tool's model (pools,
// spares, read caches, cache-disk partitions, disk labels, resilvers and io
// statistics on the sandbox clock) and platformd's firmware streams, over a
// real PostgreSQL.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/storage/errors.h"
#include "internal/storage/events.h"
#include "internal/storage/repository.h"
#include "internal/storage/zfs_managers.h"
#include "platform/control/zfs_pools.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "platform/testing/sandbox_env.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::Eventually;

// Decimal terabytes, 10^12 bytes and not 2^40, used for the disk sizes below.
constexpr std::uint64_t kTB = 1'000'000'000'000ULL;

// Pool members are named by partition, so Key(1) is "ata-DISK_1-part5": the by_id that SetUp gives
// bay 1 plus "-part5". The service's own calls take the bare slot "1" instead.
std::string Key(int slot) { return "ata-DISK_" + std::to_string(slot) + "-part5"; }

// The pids of the running "zstgcore pool iostat -p <pool> 60" processes,
// read with plain reads: a process may end while it is read.
std::vector<pid_t> IOStatProcesses(const std::string& pool) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  // /proc/<pid>/cmdline separates arguments with NUL bytes, so the pattern holds them too and
  // needs explicit lengths: 5 + 7 + 3 = 15 for "pool", "iostat" and "-p" with their NULs, then 3
  // for NUL and "60". The last literal is split because "\060" would be read as one octal escape,
  // the character '0'.
  const std::string wanted = std::string("pool\0iostat\0-p\0", 15) + pool +
                             std::string(
                                 "\0"
                                 "60",
                                 3);
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    // Entries such as "self" or "meminfo" make atoi return 0 and are passed over.
    if (pid <= 0) continue;
    const int fd = ::open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended since readdir listed it; that counts as not running, not as a
    // failure.
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // The arguments must fall within the first 512 bytes of the command line to be found. An empty
    // read, as from a kernel thread, is no match.
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(wanted) != std::string::npos) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Fixture that puts a ZfsService between a sandboxed machine and a temporary database. A test
// first shapes the pools with TwoPools or EditModel, then builds the service with Service and
// connects it, and afterwards compares the events, caches and log with what Model returns.
class ZfsSandboxOpsTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // A skip or fatal failure in the base SetUp does not end this function by itself. Leaving here
    // or at the missing server keeps db_ null, which the tests check first.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    // Bays 1 to 6 become sda to sdf. Bays 1 and 2 hold 2 TB and the rest 4 TB, so a mirror on 1
    // and 2 is half the size of one on 3 and 4.
    for (int slot = 1; slot <= 6; ++slot) {
      platform::control::Disk d;
      d.device = "sd" + std::string(1, static_cast<char>('a' + slot - 1));
      d.serial = "S" + std::to_string(slot);
      d.by_id = "ata-DISK_" + std::to_string(slot);
      d.size = slot <= 2 ? 2 * kTB : 4 * kTB;
      control().PutDisk({false, std::to_string(slot)}, d);
    }
    platform::control::Disk cache;
    cache.device = "nvme0n1";
    cache.serial = "C1";
    cache.by_id = "nvme-CACHE_1";
    cache.type = "SSD";
    cache.size = kTB;
    // The true in the slot key marks a cache slot, which keeps cache slot 1 distinct from disk bay
    // 1.
    control().PutDisk({true, "1"}, cache);
  }
  void TearDown() override {
    // The service goes first, while its database and the sandbox still exist. svc_ is null in a
    // test that was skipped or never called Service.
    if (svc_) svc_->Disconnect();
    svc_.reset();
    db_.reset();
    temp_.reset();
    PlatformdTest::TearDown();
  }

  void Tool(const std::vector<std::string>& argv) {
    auto r = platform::testing::RunProgram(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Pools (bays 1, 2: 2 TB; bays 3, 4: 4 TB) on the pool tool,
  // stored as this console's; bays 5 and 6 prepared for ZFS.
  // Other tests of the sandbox may run at the same time: a test that looks
  // for processes by pool name names its pools apart.
  void TwoPools(const std::string& a = "A", const std::string& b = "B") {
    Tool({"sudo", "zstackctl", "disk-init", "--type", "disk", "--slots", "1,2,3,4,5,6", "--feature", "zfs"});
    Tool({"sudo", "zstgcore", "pool", "create", a, "-p", "dedup_table_quota=4G", "--vdev",
          "mirror:" + Key(1) + " " + Key(2)});
    Tool({"sudo", "zstgcore", "pool", "create", b, "-p", "dedup_table_quota=4G", "--vdev",
          "mirror:" + Key(3) + " " + Key(4)});
    int number = 0;
    for (const auto& id : {a, b}) {
      StoragePoolDB row{.id = id, .number = ++number, .prefer_raid_level = "mirror", .storage_type = "zfs"};
      NewStoragePoolRepository(db_)->Create(row);
    }
  }
  // Builds the service and subscribes to its events but leaves Connect to the test, so no event
  // after connecting can slip by unrecorded. The one-hour import check interval is longer than any
  // wait here.
  ZfsService& Service() {
    json config = ConfigWithEndpoints(json::object());
    config["storage"]["grpc"]["retryInterval"] = "200ms";
    config["storage"]["zfs"]["storageImportServiceCheckInterval"] = "1h";
    svc_ = NewZFSService(
        log_.Logger(), db_, vask::config::Section("storage", config["storage"]),
        [](const std::string&) { return std::string("activating"); }, [](const std::string&) { return false; });
    for (const auto& name : {kEventCacheAdded, kEventCacheUpdated, kEventPoolRemoved, kEventPoolIOStatUpdated,
                             kEventDiskHotSpareUpdated, kEventPoolAdded}) {
      // The name is copied into the callback as a string, since the loop variable is gone by the
      // time an event arrives.
      svc_->Bus().Observable(name)->Register(
          vask::observer::subscriber::New([this, n = std::string(name)](const std::any& v) {
            std::lock_guard l(mu_);
            events_.emplace_back(n, v);
          }));
    }
    // Short intervals let health checks and detection retries happen several times within the
    // waits of 15 to 20 seconds that the tests allow.
    ZfsManagerOptions options;
    options.iostat_health_interval = 300ms;
    options.detection_retry.initial = 20ms;
    options.detection_retry.max_interval = 50ms;
    options.detection_retry.max_retries = 2;
    managers_ = AttachZfsManagers(*svc_, options);
    return *svc_;
  }
  void EditModel(const std::function<void(json&)>& edit) {
    const std::string dir = layout().state_dir;
    // The lock spans load, edit and save, so a change that a pool tool makes under the same lock
    // cannot be lost in between.
    platform::control::ZfsPoolsLock lock(dir);
    json doc = platform::control::LoadZfsPools(dir);
    edit(doc);
    platform::control::SaveZfsPools(dir, doc);
  }
  json Model() {
    platform::control::ZfsPoolsLock lock(layout().state_dir);
    return platform::control::LoadZfsPools(layout().state_dir);
  }
  // The first event of the name that `match` accepts, waiting for it.
  template <typename T>
  std::optional<T> Await(std::string_view name, const std::function<bool(const T&)>& match = {}) {
    // Events are kept and searched from the oldest, so one that came before the call is found as
    // well. After 20 seconds without a match the result is empty. T must be the type published
    // under that name, or the any_cast throws.
    std::optional<T> found;
    Eventually(
        [&] {
          std::lock_guard l(mu_);
          for (const auto& [n, v] : events_) {
            if (n == name && (!match || match(std::any_cast<const T&>(v)))) {
              found = std::any_cast<T>(v);
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }
  // For a disk, being in the cache is enough; a cache slot must also have reached the optimal
  // state, which is read under the slot's lock.
  bool Known(const std::string& slot, bool cache_slot = false) {
    if (cache_slot) {
      auto s = svc_->CacheSlotCache().GetCacheSlot(slot);
      if (!s) return false;
      std::shared_lock l(s->mu);
      return s->State() == kDiskStateOptimal;
    }
    return svc_->DiskCache().GetDisk(slot) != nullptr;
  }
  std::string DiskState(const std::string& slot) {
    auto d = svc_->DiskCache().GetDisk(slot);
    // A word of its own instead of an empty state, so that a failed comparison shows the disk was
    // never reported.
    if (!d) return "absent";
    std::shared_lock l(d->mu);
    return d->State();
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<ZfsService> svc_;
  ZfsManagers managers_;
  // Guards events_, which the bus callbacks fill while the test polls it.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::any>> events_;
};

TEST_F(ZfsSandboxOpsTest, ACacheForPoolsOf2And4TBMovesToTheOtherPoolWhenOneIsDeleted) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  TwoPools();
  ZfsService& svc = Service();
  svc.Connect();
  // Disks reach the caches through the firmware streams after Connect, so wait for them before
  // refreshing the pools, whose conversion takes disk sizes from the disk cache.
  ASSERT_TRUE(Eventually([&] { return Known("1", true) && Known("4"); }, 15s));
  svc.UpdatePoolsFromZstgcore();

  svc.CreateCache({"", {"A", "B"}, "readOnly"});
  auto added = Await<CacheAddedEvent>(kEventCacheAdded);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, kOperationStatusSuccessful);
  // The mirrors offer 2 TB and 4 TB, so the cache disk is split 1 to 2: part1 for A and part2,
  // twice as large, for B. The two sizes are compared with each other, not with fixed numbers.
  json parts = Model()["cache_disks"]["nvme-CACHE_1"]["partitions"];
  EXPECT_EQ(parts["nvme-CACHE_1-part1"]["part_label"], "A");
  EXPECT_EQ(parts["nvme-CACHE_1-part2"]["size"].get<std::uint64_t>(),
            2 * parts["nvme-CACHE_1-part1"]["size"].get<std::uint64_t>())
      << "ratios 1 and 2";
  EXPECT_EQ(Model()["pools"]["B"]["l2cache"][0]["key"], "nvme-CACHE_1-part2");

  // The refresh finds the slot serving both pools; a slot in use is not erased.
  svc.UpdatePoolsFromZstgcore();
  {
    auto slot = svc.CacheSlotCache().GetCacheSlot("1");
    std::shared_lock l(slot->mu);
    EXPECT_EQ(slot->pool_ids, (std::vector<std::string>{"A", "B"}));
  }
  EXPECT_THROW(svc.EraseCacheSlot(vask::ctx::Background(), "1"), vask::errors::Error);

  svc.DeletePool("A");
  auto updated = Await<CacheUpdatedEvent>(kEventCacheUpdated);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, kOperationStatusSuccessful);
  // B alone is left, with number 2 from its stored row; the numbers do not close up when pool 1
  // goes.
  EXPECT_EQ(updated->pool_ids, (std::vector<std::string>{"B"}));
  EXPECT_EQ(updated->pool_numbers, (std::vector<int>{2}));
  const json model = Model();
  EXPECT_FALSE(model["pools"].contains("A"));
  ASSERT_EQ(model["pools"]["B"]["l2cache"].size(), 1u);
  // B was served by part2 before. Finding part1 here, as the disk's single partition, shows that
  // the disk was partitioned anew and not merely rid of A's share.
  EXPECT_EQ(model["pools"]["B"]["l2cache"][0]["key"], "nvme-CACHE_1-part1");
  EXPECT_EQ(model["cache_disks"]["nvme-CACHE_1"]["partitions"].size(), 1u) << "the whole disk for B";
}

TEST_F(ZfsSandboxOpsTest, TheHotSpareManagerGivesAnAvailableSpareToThePoolLackingIt) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  TwoPools();
  // The spare is given to A by the tool, before the service exists, so B is the pool that lacks
  // it.
  Tool({"sudo", "zstgcore", "pool", "add-spare", "A", Key(5)});
  ZfsService& svc = Service();
  svc.Connect();
  ASSERT_TRUE(Eventually([&] { return Known("5") && Known("1") && Known("3"); }, 15s));
  svc.UpdatePoolsFromZstgcore();
  // Runs the manager's step directly instead of waiting for something else to trigger it.
  svc.Components().sync_hot_spares();
  ASSERT_TRUE(Eventually(
      [&] { return log_.Contains("assign spare: " + Key(5) + " as global hot spare for location main successfully"); },
      15s));
  // Read after the success line appears in the log, since the assignment may still be under way
  // when sync_hot_spares returns.
  const json spares = Model()["pools"]["B"]["spares"];
  ASSERT_EQ(spares.size(), 1u);
  EXPECT_EQ(spares[0]["key"], Key(5));
}

TEST_F(ZfsSandboxOpsTest, ADiskLabelledForAnUnknownPoolTurnsForeign) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  TwoPools();
  EditModel([](json& doc) {
    // Neither disk belongs to a pool in the model; they differ in the label's name. "elsewhere"
    // matches no pool, while "A" is one the service knows.
    doc["labels"]["5"] = {{"name", "elsewhere"}, {"hostname", "h"}, {"pool_guid", 1}};
    doc["labels"]["6"] = {{"name", "A"}, {"hostname", "h"}, {"pool_guid", 2}};
  });
  ZfsService& svc = Service();
  svc.Connect();
  ASSERT_TRUE(Eventually(
      [&] {
        // Both conditions are awaited together: the log line proves that disk 6 has been examined,
        // so the check for its optimal state below cannot pass merely because detection had not
        // reached it.
        return DiskState("5") == kDiskStateForeign && log_.Contains("disk 6 has ZFS data from known pool A, skipping");
      },
      15s))
      << DiskState("5");
  EXPECT_EQ(DiskState("6"), kDiskStateOptimal);
}

TEST_F(ZfsSandboxOpsTest, EachPoolHasAnIOStatProcessWhoseLinesBecomeRatesAndNoneOutlivesDisconnect) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  // IOStatProcesses searches the whole machine, so names of their own keep the pools "A" and "B"
  // of tests running in parallel out of the count.
  TwoPools("IOA", "IOB");
  EditModel([](json& doc) { doc["pools"]["IOA"]["iostat"] = {{"read", 2048}, {"write", 512}}; });
  ZfsService& svc = Service();
  svc.Connect();
  ASSERT_TRUE(
      Eventually([&] { return IOStatProcesses("IOA").size() == 1 && IOStatProcesses("IOB").size() == 1; }, 15s));
  // A tool that has just started may read the clock after the first advance and wait a further
  // minute: advance again until a sample arrives.
  std::optional<PoolIOStatUpdatedEvent> sample;
  ASSERT_TRUE(Eventually(
      [&] {
        // One second more than the tool's interval of 60, so a tool already waiting on the sandbox
        // clock comes due.
        control().AdvanceClock(61s);
        std::this_thread::sleep_for(300ms);
        // Taken after the sleep: holding it while sleeping would block the callback that records
        // the sample.
        std::lock_guard l(mu_);
        for (const auto& [n, v] : events_) {
          if (n != kEventPoolIOStatUpdated) continue;
          const auto& e = std::any_cast<const PoolIOStatUpdatedEvent&>(v);
          if (e.pool_id == "IOA") {
            sample = e;
            return true;
          }
        }
        return false;
      },
      20s));
  EXPECT_EQ(sample->pool_id, "IOA");
  // 2048 / 1024 = 2.0 and 512 / 1024 = 0.5; both are exact in binary, so plain equality works.
  EXPECT_EQ(sample->io_stat.read_kbps, 2.0);
  EXPECT_EQ(sample->io_stat.write_kbps, 0.5);

  const pid_t killed = IOStatProcesses("IOA").front();
  ::kill(killed, SIGKILL);
  ASSERT_TRUE(Eventually(
      [&] {
        // A single process with another pid means the killed one was replaced, not just still
        // listed or doubled.
        auto now = IOStatProcesses("IOA");
        return now.size() == 1 && now.front() != killed;
      },
      15s));
  svc.Disconnect();
  // Checked without waiting: the processes must be gone by the time Disconnect returns.
  EXPECT_TRUE(IOStatProcesses("IOA").empty());
  EXPECT_TRUE(IOStatProcesses("IOB").empty());
}

TEST_F(ZfsSandboxOpsTest, AnAssignedHotSpareServesBothPoolsAndAMemberIsRefusedUnprepared) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  TwoPools();
  ZfsService& svc = Service();
  svc.Connect();
  ASSERT_TRUE(Eventually([&] { return Known("5") && Known("1") && Known("3"); }, 15s));
  svc.UpdatePoolsFromZstgcore();
  // Background runs (the pool poll, label reads, io statistics) share the
  // log: count the disk preparations alone.
  auto preparations = [&] {
    int n = 0;
    for (const auto& c : control().Commands()) n += c.argv.size() > 1 && c.argv[1] == "disk-init" ? 1 : 0;
    return n;
  };
  // TwoPools has itself run disk-init, so the count is compared with this starting value and not
  // with zero.
  const int before = preparations();
  // Disk 1 is a member of pool A and so cannot become a spare.
  EXPECT_THROW(svc.AssignHotspare(vask::ctx::Background(), "1"), vask::errors::Error);
  EXPECT_EQ(preparations(), before) << "a refused disk is never prepared";

  svc.AssignHotspare(vask::ctx::Background(), "5");
  auto updated = Await<DiskHotSpareUpdatedEvent>(kEventDiskHotSpareUpdated);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, kOperationStatusSuccessful);
  const json model = Model();
  // One disk is listed under both pools with the same key; a spare is shared, not divided.
  for (const char* pool : {"A", "B"}) {
    ASSERT_EQ(model["pools"][pool]["spares"].size(), 1u) << pool;
    EXPECT_EQ(model["pools"][pool]["spares"][0]["key"], Key(5));
  }
}

TEST_F(ZfsSandboxOpsTest, TakingAMemberOutWhileThePoolResilversIsBusy) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  TwoPools();
  ZfsService& svc = Service();
  svc.Connect();
  ASSERT_TRUE(Eventually([&] { return Known("1") && Known("2"); }, 15s));
  svc.UpdatePoolsFromZstgcore();
  // The rebuild starts behind the service's back: its view still shows the
  // mirror healthy, so the pool tool is the one to refuse.
  Tool({"sudo", "zstgcore", "pool", "replace-disk", "A", Key(1), Key(5)});
  try {
    svc.OfflineDisk(vask::ctx::Background(), "A", "2");
    ADD_FAILURE() << "taken out while the pool resilvers";
  } catch (const std::exception& e) {
    // The kind of error matters, not just that one is thrown, hence the try block in place of
    // EXPECT_THROW.
    EXPECT_TRUE(Is(e, ErrTaskIsProcessing())) << e.what();
  }
  // Lets the resilver finish on the sandbox clock; the refresh then brings the service's view up
  // to date before the second attempt.
  control().AdvanceClock(61s);
  svc.UpdatePoolsFromZstgcore();
  svc.OfflineDisk(vask::ctx::Background(), "A", "2");
  const json members = Model()["pools"]["A"]["vdevs"][0]["members"];
  // An offline disk stays in the mirror, so there are still two members. Disk 5 has taken the
  // place of disk 1 at index 0.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["key"], Key(5));
  EXPECT_EQ(members[1]["state"], "OFFLINE");
}

TEST_F(ZfsSandboxOpsTest, ARaidz1PoolWithAMetadataGroupIsCreatedAndMonitored) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  // Two more 1 TB SSDs, sdg and sdh, for the metadata group. TwoPools is not called here, so bays
  // 3 to 5 are free for the raidz1 group.
  for (int slot : {7, 8}) {
    platform::control::Disk ssd;
    ssd.device = "sd" + std::string(1, static_cast<char>('a' + slot - 1));
    ssd.serial = "S" + std::to_string(slot);
    ssd.by_id = "ata-DISK_" + std::to_string(slot);
    ssd.type = "SSD";
    ssd.size = kTB;
    control().PutDisk({false, std::to_string(slot)}, ssd);
  }
  ZfsService& svc = Service();
  svc.Connect();
  ASSERT_TRUE(Eventually([&] { return Known("3") && Known("4") && Known("5") && Known("7") && Known("8"); }, 15s));
  // Disks 3, 4 and 5 form the one raid group and SSDs 7 and 8 the one metadata group, which is why
  // both lists of successful groups below are {1}.
  svc.CreatePool({std::string(kRaidLevelZ1), {{false, {"3", "4", "5"}}}, {{{"7", "8"}}}, false});
  auto added = Await<PoolAddedEvent>(kEventPoolAdded);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, kOperationStatusSuccessful);
  EXPECT_EQ(added->successful_raid_groups, (std::vector<int>{1}));
  EXPECT_EQ(added->successful_metadata_groups, (std::vector<int>{1}));
  // The service makes up the id of a new pool, so the event is where the test learns it.
  const std::string id = added->pool_id;
  const json pool = Model()["pools"][id];
  // A pool made by the service gets "auto", unlike the fixed 4G that TwoPools passes to the tool.
  EXPECT_EQ(pool["props"]["dedup_table_quota"], "auto");
  EXPECT_EQ(pool["special"].size(), 1u);
  // The creation event does not promise that the cached status has settled, so the status is
  // polled.
  ASSERT_TRUE(Eventually(
      [&] {
        auto p = svc.PoolCache().GetPool(id);
        return p && p->ToPool().status == kPoolStatusFullyOperational;
      },
      15s));
  EXPECT_EQ(db_->Query("SELECT id FROM storage_pools WHERE id = $1", {id}).Size(), 1u);
  ASSERT_TRUE(Eventually([&] { return IOStatProcesses(id).size() == 1; }, 15s));
  svc.Disconnect();
  EXPECT_TRUE(IOStatProcesses(id).empty());
}

}  // namespace
}  // namespace sundrel::storage
