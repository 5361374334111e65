#include "internal/storage/zfs_streams.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/events.h"
#include "internal/storage/repository.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_test_util.h"
#include "platform/contracts/server.h"
#include "platform/testing/eventually.h"
#include "proto/norvi/firmware/accessory/v1/api.pb.h"
#include "proto/norvi/firmware/storage/v2/api.pb.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace contracts = sundrel::platform::contracts;
namespace fw = contracts::storage_v2;
namespace acc = contracts::accessory_v1;
using namespace std::chrono_literals;

// A decimal terabyte, 10^12 bytes.
constexpr std::uint64_t kTB = 1'000'000'000'000ull;
const std::string kLowerRpm = "DISK_INCOMPATIBLE_REASON_LOWER_RPM";
const std::string kLarger = "DISK_INCOMPATIBLE_REASON_LARGER_SIZE";

// P1 as the pool tool reports it: one raidz group of the disks in bays 1-4.
constexpr const char* kRaidz = R"({"P1": {"name": "P1", "state": "ONLINE", "pool_guid": 99,
  "vdevs": {"P1": {"name": "P1", "vdev_type": "root", "state": "ONLINE", "vdevs": {
    "raidz1-0": {"name": "raidz1-0", "vdev_type": "raidz", "state": "ONLINE", "guid": 5,
                 "alloc_space": 64, "def_space": 4096, "vdevs": {
      "ata-D1-part5": {"name": "ata-D1-part5", "vdev_type": "disk", "state": "ONLINE"},
      "ata-D2-part5": {"name": "ata-D2-part5", "vdev_type": "disk", "state": "ONLINE"},
      "ata-D3-part5": {"name": "ata-D3-part5", "vdev_type": "disk", "state": "ONLINE"},
      "ata-D4-part5": {"name": "ata-D4-part5", "vdev_type": "disk", "state": "ONLINE"}}}}}}}})";

// Appends one present hard disk, healthy unless told otherwise. The index counts from 1 and also
// picks the device letter, so 1 gives sda and 4 gives sdd; it must stay within 1 to 26. The by-id
// name feeds the model as well, so ata-D1 becomes model M-ata-D1.
void AddHdd(google::protobuf::RepeatedPtrField<fw::SlotDisk>* slots, std::uint32_t index, const std::string& by_id,
            std::uint64_t size, std::uint32_t rpm, fw::DeviceHealthStatus health = fw::DEVICE_HEALTH_STATUS_HEALTHY) {
  fw::SlotDisk* s = slots->Add();
  s->set_index(index);
  s->set_state(fw::SLOT_STATE_PRESENT);
  fw::Disk* d = s->mutable_disk();
  d->set_device("sd" + std::string(1, static_cast<char>('a' + index - 1)));
  d->set_status(health);
  d->mutable_identifier()->set_by_id(by_id);
  auto* smart = d->mutable_info()->mutable_smart_info();
  smart->set_type(fw::DISK_TYPE_HDD);
  smart->set_size_bytes(size);
  smart->set_model("M-" + by_id);
  smart->set_firmware("F1");
  smart->set_sector_format(fw::DISK_SECTOR_FORMAT_512E);
  smart->mutable_hdd()->set_rpm(rpm);
}

// Disks 1 to 3 are alike at 4 TB and 7200 rpm, while disk 4 has 8 TB and 5400 rpm and so is the
// odd member of the raidz group. Only the health of disk 1 can be varied.
fw::DiskStateResponse FourDisks(fw::DeviceHealthStatus first = fw::DEVICE_HEALTH_STATUS_HEALTHY) {
  fw::DiskStateResponse r;
  AddHdd(r.mutable_slot(), 1, "ata-D1", 4 * kTB, 7200, first);
  AddHdd(r.mutable_slot(), 2, "ata-D2", 4 * kTB, 7200);
  AddHdd(r.mutable_slot(), 3, "ata-D3", 4 * kTB, 7200);
  AddHdd(r.mutable_slot(), 4, "ata-D4", 8 * kTB, 5400);
  return r;
}

// A service over one stored ZFS pool, a pool tool on PATH printing a
// document from a file, and the firmware stand-in's storage and accessory
// services on a real socket.
class ZfsStreamsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base fixture can skip or fail without throwing, so the steps that need its database
    // handle must be held back here.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    StoragePoolDB p1{.id = "P1", .number = 1, .prefer_raid_level = "raidz1", .storage_type = "zfs"};
    NewStoragePoolRepository(handle())->Create(p1);
    tool_ = std::make_unique<testing::PoolToolOnPath>();
    tool_->WriteStatus(kRaidz);
    server_.Start();
  }
  // Ends the service first, so that its streams close while the server still runs and its database
  // handle is still good. The service pointer is null when SetUp left early or the test never
  // connected.
  void TearDown() override {
    if (svc_) svc_->Disconnect();
    svc_.reset();
    server_.Stop();
    tool_.reset();
    DatabaseTest::TearDown();
  }

  ZfsService& Connect() {
    vask::config::Section storage(
        "storage", {{"grpc", {{"address", server_.Address()}, {"retryInterval", "50ms"}}},
                    {"zfs", {{"storageImportServiceCheckInterval", "1h"}}}});
    svc_ = NewZFSService(log_.Logger(), handle(), storage, [](const std::string&) { return std::string("active"); },
                         [](const std::string&) { return false; });
    svc_->Connect();
    return *svc_;
  }
  // Takes a new storage snapshot on each call, so it can be polled; it gives nullopt while the
  // slot is not listed.
  std::optional<Disk> DiskOf(const std::string& slot) const {
    for (const auto& d : svc_->GetStorage().disks) {
      if (d.slot_id == slot) return d;
    }
    return std::nullopt;
  }
  std::string StateOf(const std::string& slot) const {
    auto d = DiskOf(slot);
    // An absent disk gives an empty state, so a poll for a real state just stays false until the
    // disk appears.
    return d ? d->state : "";
  }
  static bool Eventually(const std::function<bool()>& done) { return platform::testing::Eventually(done, 10s); }
  // Subscribes to a bus event and collects its values; it needs a service, so it comes after
  // Connect. The callback shares ownership of the list and the mutex, so both outlive the test's
  // locals if an event comes late.
  template <typename T>
  std::shared_ptr<std::vector<T>> Record(std::string_view name) {
    auto seen = std::make_shared<std::vector<T>>();
    auto mu = mu_;
    svc_->Bus().Observable(name)->Register(vask::observer::subscriber::New([seen, mu](const std::any& v) {
      std::lock_guard l(*mu);
      // T must be exactly the type published under this name, as the cast throws for any other.
      seen->push_back(std::any_cast<const T&>(v));
    }));
    return seen;
  }
  // Reads the size under the recorder's mutex. The tests look at the elements without it, and only
  // after the expected count has arrived.
  template <typename T>
  std::size_t Count(const std::shared_ptr<std::vector<T>>& seen) const {
    std::lock_guard l(*mu_);
    return seen->size();
  }

  std::unique_ptr<testing::PoolToolOnPath> tool_;
  contracts::StandIns fw_;
  contracts::Server server_{fw_, "127.0.0.1:0", contracts::kFirmwareStorage};
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<ZfsService> svc_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

TEST_F(ZfsStreamsTest, DisksJoinTheirPoolWithStatesAndIncompatibilityReasons) {
  fw_.disk_state.Set(FourDisks());
  Connect();
  ASSERT_TRUE(Eventually([&] { return StateOf("4") == kDiskStateOptimal; }));
  // The by-id name is asked for: it is what ties a disk to its pool.
  const auto requests = fw_.disk_state.Requests();
  const auto& mask = requests.at(0).mask();
  EXPECT_EQ(std::vector<std::string>(mask.paths().begin(), mask.paths().end()),
            (std::vector<std::string>{"slot.index", "slot.state", "slot.disk.device", "slot.disk.status",
                                      "slot.disk.info", "slot.disk.stats", "slot.disk.identifier"}));

  // The refresh learns the group's members; the next disk updates judge
  // each member against the group.
  svc_->UpdatePoolsFromZstgcore();
  svc_->UpdatePoolsFromZstgcore();
  // Disk 4 turns at 5400 rpm against the group's 7200 and holds 8 TB against 4 TB, so both reasons
  // apply. The disk is known to be listed from the first wait, which is why the optional is read
  // without a check.
  ASSERT_TRUE(Eventually([&] { return DiskOf("4")->incompatible_reasons.size() == 2; }));
  EXPECT_EQ(DiskOf("4")->incompatible_reasons, (std::vector<std::string>{kLowerRpm, kLarger}));
  for (const char* slot : {"1", "2", "3"}) {
    EXPECT_TRUE(DiskOf(slot)->incompatible_reasons.empty()) << slot;
    EXPECT_EQ(DiskOf(slot)->pool_id, "P1") << slot;
  }
  EXPECT_EQ(svc_->PoolCache().GetPool("P1")->ToPool().status, kPoolStatusFullyOperational);
  EXPECT_TRUE(log_.Contains("grpc-stream: DiskState stream connected"));
}

TEST_F(ZfsStreamsTest, ADiskAtRiskPublishesItsChangeAndWritesOneDriveRecord) {
  fw_.disk_state.Set(FourDisks());
  Connect();
  ASSERT_TRUE(Eventually([&] { return StateOf("1") == kDiskStateOptimal; }));
  // Recording starts once disk 1 has been seen as optimal, so the one change expected below is
  // from optimal to at risk.
  auto changes = Record<DiskStateChangedEvent>(kEventDiskStateChanged);

  fw_.disk_state.Set(FourDisks(fw::DEVICE_HEALTH_STATUS_AT_RISK));
  ASSERT_TRUE(Eventually([&] { return StateOf("1") == kDiskStateAtRisk; }));
  ASSERT_TRUE(Eventually([&] { return Count(changes) == 1; }));
  EXPECT_EQ(changes->at(0).slot_id, "1");
  EXPECT_EQ(changes->at(0).old_state, kDiskStateOptimal);
  EXPECT_EQ(changes->at(0).new_state, kDiskStateAtRisk);
  // The record is polled for separately, because the new state and its event can be visible before
  // the row is written.
  ASSERT_TRUE(Eventually([&] { return handle()->Query("SELECT id FROM analytics_drive_records").Size() == 1; }));
  const auto rows =
      handle()->Query("SELECT info->>'status' AS status, info->>'model' AS model FROM analytics_drive_records");
  EXPECT_EQ(rows[0].Get<std::string>("model"), "M-ata-D1");
  EXPECT_EQ(rows[0].Get<std::string>("status"), kDiskStateAtRisk);
}

// A firmware without the cache-slot stream: one line, no retry, the disk
// stream goes on (answering at the open or on the first read alike).
TEST_F(ZfsStreamsTest, AnUnimplementedCacheSlotStreamEndsForGoodWhileDisksKeepFlowing) {
  for (bool after_headers : {false, true}) {
    SCOPED_TRACE(after_headers ? "on the first read" : "at the open");
    // Both rounds share one server and one log. Without clearing them, lines left by the first
    // round would satisfy the waits of the second.
    fw_.Reset();
    log_.Clear();
    fw_.cache_slot_state.SetOpenError(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no cache slots"), after_headers);
    fw_.disk_state.Set(FourDisks());
    Connect();
    ASSERT_TRUE(Eventually([&] { return log_.Contains("cache slot unsupported: "); }));
    ASSERT_TRUE(Eventually([&] { return StateOf("1") == kDiskStateOptimal; }));
    // Ending the disk stream forces a reconnect. The second open must then come from the disk
    // watcher, while the cache-slot stream stays at a single open.
    fw_.disk_state.End();
    ASSERT_TRUE(fw_.disk_state.WaitOpened(2, 5s));
    fw_.disk_state.Set(FourDisks(fw::DEVICE_HEALTH_STATUS_AT_RISK));
    ASSERT_TRUE(Eventually([&] { return StateOf("1") == kDiskStateAtRisk; }));
    // The disk watcher has gone through a whole retry by now, so a cache-slot watcher that also
    // retried would have had time to open again.
    EXPECT_EQ(fw_.cache_slot_state.TimesOpened(), 1u);
    EXPECT_EQ(log_.Count("cache slot unsupported: rpc error: code = Unimplemented desc = no cache slots"), 1);
    EXPECT_FALSE(log_.Contains("cache slot state stream disconnected"));
    // A stream that the server ends without an error is logged as EOF and retried.
    EXPECT_TRUE(log_.Contains("disk state stream disconnected, retrying in 50ms: DiskState recv: EOF"));
    svc_->Disconnect();
  }
}

TEST_F(ZfsStreamsTest, CacheSlotsCarryThePoolsWhoseCacheTheyHold) {
  auto doc = nlohmann::json::parse(kRaidz);
  // The pool tool names the cache device by partition, nvme-C1-part1, and slot 1 holds the disk
  // nvme-C1. So slot 1 must be matched to P1, and slot 2 with nvme-C2 to no pool.
  doc["P1"]["l2cache"] = {{"nvme-C1-part1", {{"name", "nvme-C1-part1"}, {"vdev_type", "disk"}, {"state", "ONLINE"}}}};
  tool_->WriteStatus(doc.dump());
  fw::CacheSlotStateResponse slots;
  AddHdd(slots.mutable_slot(), 1, "nvme-C1", 1 * kTB, 0);
  AddHdd(slots.mutable_slot(), 2, "nvme-C2", 1 * kTB, 0);
  fw_.cache_slot_state.Set(slots);
  Connect();
  auto pools_of = [&](const std::string& slot) {
    auto s = svc_->CacheSlotCache().GetCacheSlot(slot);
    // The marker tells a slot that is not cached yet from one that is cached without pools, which
    // gives an empty list.
    if (!s) return std::vector<std::string>{"absent"};
    // The record is shared with the watcher, which may update it, so its fields are read under its
    // own mutex.
    std::shared_lock l(s->mu);
    return s->pool_ids;
  };
  ASSERT_TRUE(Eventually([&] { return pools_of("1") == std::vector<std::string>{"P1"}; }));
  EXPECT_EQ(pools_of("2"), std::vector<std::string>{});

  // A message while the pool tool fails changes no record.
  tool_->WriteStatus("{not json");
  fw::CacheSlotStateResponse again;
  // The size differs from the first message, 2 TB against 1 TB, so an update applied in spite of
  // the failing pool tool would show in the record.
  AddHdd(again.mutable_slot(), 1, "nvme-C1", 2 * kTB, 0);
  fw_.cache_slot_state.Set(again);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("failed to get pool status for cache slot update: "); }));
  auto s1 = svc_->CacheSlotCache().GetCacheSlot("1");
  // Declared after the record pointer, so the lock is released before the record's reference is
  // dropped.
  std::shared_lock l(s1->mu);
  EXPECT_EQ(s1->size, 1 * kTB);
  EXPECT_EQ(s1->pool_ids, std::vector<std::string>{"P1"});
}

TEST_F(ZfsStreamsTest, AnAttachedExpansionUnitBringsItsDisksAndTheyStayGoneAfterDetaching) {
  acc::PeripheralExpandabilityStatusResponse support;
  // Set before connecting, because the probe stops at the first answer it gets and a "no" would
  // keep the expansion stream closed.
  support.set_supports_storage_expansion(true);
  fw_.peripheral_expandability_status.SetReply(support);
  Connect();
  // Both recorders are in place before the unit is reported, so its connection and status events
  // cannot be missed.
  auto connected = Record<ExpansionConnectedEvent>(kEventExpansionConnected);
  auto status = Record<ExpansionStatusChangedEvent>(kEventExpansionStatusChanged);
  // The probe logs its answer before it starts the expansion watcher, so once the stream is open
  // the log line checked next is already there.
  ASSERT_TRUE(fw_.peripheral_state.WaitOpened(1, 5s));
  EXPECT_TRUE(log_.Contains("console expansion support: true"));

  acc::PeripheralStateResponse attached;
  auto* unit = attached.mutable_peripheral()->add_expansions();
  unit->set_index(1);
  unit->set_is_present(true);
  unit->mutable_status()->set_state(acc::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING);
  AddHdd(unit->mutable_info()->mutable_slots(), 1, "ata-E1", 4 * kTB, 7200);
  AddHdd(unit->mutable_info()->mutable_slots(), 2, "ata-E2", 4 * kTB, 7200);
  fw_.peripheral_state.Set(attached);
  // Gathers the slot ids over all units of a new snapshot. The ids carry unit and slot, so slot 2
  // of unit 1 reads exp-1-2.
  auto unit_disks = [&] {
    std::vector<std::string> ids;
    for (const auto& e : svc_->GetStorage().expansions) {
      for (const auto& d : e.disks) ids.push_back(d.slot_id);
    }
    return ids;
  };
  ASSERT_TRUE(Eventually([&] { return unit_disks().size() == 2; }));
  EXPECT_EQ(unit_disks(), (std::vector<std::string>{"exp-1-1", "exp-1-2"}));
  ASSERT_TRUE(Eventually([&] { return Count(connected) == 1 && Count(status) == 1; }));
  EXPECT_EQ(connected->at(0).expansion_index, 1u);
  EXPECT_EQ(status->at(0).new_status, kExpansionStatusOnline);

  // A report without units keeps everything as it is.
  acc::PeripheralStateResponse empty;
  // Calling the mutable accessor is enough to mark the peripheral as set. Without it the watcher
  // would log a nil peripheral and not an empty unit list.
  empty.mutable_peripheral();
  fw_.peripheral_state.Set(empty);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("received peripheral state: expansions is empty"); }));
  EXPECT_EQ(unit_disks().size(), 2u);

  // A detached unit is still listed, with its presence set to false. Leaving it out would give the
  // empty report above, which changes nothing.
  acc::PeripheralStateResponse detached;
  auto* gone = detached.mutable_peripheral()->add_expansions();
  gone->set_index(1);
  gone->set_is_present(false);
  fw_.peripheral_state.Set(detached);
  ASSERT_TRUE(Eventually([&] { return svc_->DiskCache().GetDisk("exp-1-1") == nullptr; }));
  // Further pool refreshes after the detach check that no later update brings the removed disks
  // back.
  svc_->UpdatePoolsFromZstgcore();
  svc_->UpdatePoolsFromZstgcore();
  EXPECT_EQ(svc_->DiskCache().GetDisk("exp-1-1"), nullptr);
  EXPECT_EQ(svc_->DiskCache().GetDisk("exp-1-2"), nullptr);
  EXPECT_TRUE(unit_disks().empty());
}

TEST_F(ZfsStreamsTest, WithoutExpansionSupportNoExpansionStreamOpensAndAFailingProbeIsRetried) {
  fw_.peripheral_expandability_status.SetError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "booting"));
  Connect();
  // A second error line proves that the probe went round its loop again.
  ASSERT_TRUE(Eventually([&] { return log_.Count("get peripheral expandability status error: ") >= 2; }));
  acc::PeripheralExpandabilityStatusResponse none;
  none.set_supports_storage_expansion(false);
  // The good reply is put in place before the error is lifted, so a probe that comes in between
  // still fails and cannot get a default answer.
  fw_.peripheral_expandability_status.SetReply(none);
  fw_.peripheral_expandability_status.SetError(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("console expansion support: false"); }));
  // A stream that must not open gives nothing to wait for. 200 ms is four retry intervals, time
  // enough for a wrong open to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fw_.peripheral_state.TimesOpened(), 0u);
}

// Stopping the service ends every watcher quietly: no stream stays open
// and no task is left.
TEST_F(ZfsStreamsTest, DisconnectClosesEveryStreamAndEndsEveryTask) {
  acc::PeripheralExpandabilityStatusResponse support;
  support.set_supports_storage_expansion(true);
  fw_.peripheral_expandability_status.SetReply(support);
  fw_.disk_state.Set(FourDisks());
  Connect();
  // All three streams must be open before the stop, or the test could pass with a watcher that had
  // not started yet.
  ASSERT_TRUE(fw_.disk_state.WaitOpen(1, 5s));
  ASSERT_TRUE(fw_.cache_slot_state.WaitOpen(1, 5s));
  ASSERT_TRUE(fw_.peripheral_state.WaitOpen(1, 5s));
  svc_->Disconnect();
  // Checked without polling, because Disconnect must not return while a task still runs. The
  // server learns of the closed streams in its own time, so those checks wait.
  EXPECT_EQ(svc_->BackgroundTasks(), 0);
  EXPECT_TRUE(fw_.disk_state.WaitOpen(0, 5s));
  EXPECT_TRUE(fw_.cache_slot_state.WaitOpen(0, 5s));
  EXPECT_TRUE(fw_.peripheral_state.WaitOpen(0, 5s));
  EXPECT_TRUE(log_.Contains("grpc-stream: DiskState stream closed by client"));
  EXPECT_TRUE(log_.Contains("grpc-stream: ExpansionState stream closed by client"));
  // The calls cancelled by the stop must not be taken for lost connections.
  EXPECT_FALSE(log_.Contains("stream disconnected, retrying"));
}

}  // namespace
}  // namespace sundrel::storage
