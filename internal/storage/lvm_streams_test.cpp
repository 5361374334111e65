/*
 * Drives the three observers through a full service, a test database and a firmware server whose
 * streams the tests set, end or fail. Timing tests pass a ManualClock: they wait until observers
 * or monitors are asleep for a given span, move the clock by that much, then check log lines and
 * open counts. The wait matters, because a sleeper takes its deadline from the clock at the moment
 * it starts to sleep. Tests without that clock run in real time.
 */
#include "internal/storage/lvm_streams.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/lvm_service.h"
#include "platform/contracts/server.h"
#include "platform/testing/eventually.h"
#include "proto/norvi/firmware/storage/v2/api.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace contracts = sundrel::platform::contracts;
namespace db = vask::database;
using namespace std::chrono_literals;
using platform::testing::Eventually;
using std::chrono::nanoseconds;

// A clock that moves only when the test says so. Each sleeper wakes once
// the clock has passed its own deadline.
class ManualClock final : public StreamClock {
 public:
  std::int64_t NowNanos() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Returns true once the clock reaches the deadline and false when the stop token ends the wait
  // first. The deadline is fixed on entry, so several advances add up: 4 s and then 1 s wake a
  // sleeper of 5 s.
  bool Sleep(const std::stop_token& stop, nanoseconds d) override {
    std::unique_lock l(mu_);
    const std::int64_t until = now_ + d.count();
    pending_.push_back(until);
    // Wakes WaitSleeping, which may already be waiting for this sleeper to arrive.
    cv_.notify_all();
    const bool reached = cv_.wait(l, stop, [&] { return now_ >= until; });
    // Removes a single entry, because several sleepers can share a deadline and each has pushed
    // its own. One equal entry is therefore still there for find to return.
    pending_.erase(std::find(pending_.begin(), pending_.end(), until));
    return reached;
  }
  // Waits until `n` sleepers wait exactly `d` from now.
  bool WaitSleeping(nanoseconds d, int n) {
    // The limit of 10 s is real time. Matching the exact remaining span tells kinds of sleepers
    // apart, such as a retry of 5 s from a staleness check of 120 s. A sleeper that is due but has
    // not woken yet has a deadline of at most now, so it is not counted for a positive `d`.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return std::count(pending_.begin(), pending_.end(), now_ + d.count()) >= n; });
  }
  void Advance(nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += d.count();
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::int64_t now_ = 1'700'000'000'000'000'000;
  // Deadlines of the current sleepers, one entry for each, equal values kept; guarded by mu_.
  std::vector<std::int64_t> pending_;
};

// One present disk in slot 1. Successive messages differ only in health, so sending another one
// shows up as a change of the disk's state.
contracts::storage_v2::DiskStateResponse Disks(contracts::storage_v2::DeviceHealthStatus health) {
  contracts::storage_v2::DiskStateResponse r;
  auto* s = r.add_slot();
  s->set_index(1);
  s->set_state(contracts::storage_v2::SLOT_STATE_PRESENT);
  s->mutable_disk()->set_device("sda");
  s->mutable_disk()->set_status(health);
  s->mutable_disk()->mutable_info()->mutable_smart_info()->set_type(contracts::storage_v2::DISK_TYPE_HDD);
  return r;
}

class LvmStreamsTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 39);
    server_.Start();
  }
  void TearDown() override {
    // Disconnecting while the server still runs ends the observers before their peer goes away.
    if (service_) service_->Disconnect();
    server_.Stop();
    DatabaseTest::TearDown();
  }
  LvmService& Connect(nlohmann::json grpc, std::shared_ptr<StreamClock> clock = nullptr) {
    if (!grpc.contains("address")) grpc["address"] = server_.Address();
    vask::config::Section section("storage", nlohmann::json{{"grpc", grpc}});
    LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    o.db_retry = RetryPolicy{5ms, 1.5, 0.5, 10ms, 30ms};
    o.stream_clock = std::move(clock);
    service_ = NewLvmService(log_.Logger(), handle(), &section, o);
    service_->Connect();
    return *service_;
  }
  // Gives "" while the slot is unknown, so it can be polled.
  std::string DiskState(const std::string& slot) {
    for (const auto& d : service_->GetStorage().disks) {
      if (d.slot_id == slot) return d.state;
    }
    return "";
  }

  // Declared before server_, which is constructed with it; service_ comes last and so is destroyed
  // first, before the log and the server.
  contracts::StandIns fw_;
  contracts::Server server_{fw_, "127.0.0.1:0", contracts::kFirmwareStorage};
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<LvmService> service_;
};

TEST_F(LvmStreamsTest, EachStreamAsksForItsFieldsAndFeedsItsCache) {
  fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_HEALTHY));
  contracts::storage_v2::SpaceStateResponse spaces;
  auto* space = spaces.add_space();
  space->set_device("vg1");
  space->set_type(contracts::storage_v2::SPACE_TYPE_DATA);
  space->set_state(contracts::storage_v2::SPACE_STATE_HEALTHY);
  auto* fs = space->mutable_info()->mutable_filesystem();
  fs->set_uuid("F1");
  fs->set_mount_status(contracts::storage_v2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
  fs->set_mount_point("/volume1");
  auto* raid = space->mutable_info()->add_raid();
  raid->set_device("md1");
  raid->mutable_info()->set_uuid("R1");
  raid->mutable_members()->add_names("sda3");
  fw_.space_state.Set(spaces);
  Connect({{"retryInterval", "10ms"}});

  ASSERT_TRUE(Eventually([&] { return !DiskState("1").empty(); }));
  ASSERT_TRUE(Eventually([&] { return service_->GetStorage().pools.size() == 1; }));
  EXPECT_EQ(service_->GetStorage().pools[0].id, "F1");

  // The disk and pool checks above prove that those two requests have arrived. This stream has
  // delivered nothing, so its open must be awaited before Requests().at(0) is read.
  ASSERT_TRUE(fw_.cache_slot_state.WaitOpened(1, 5s));
  auto paths = [](const auto& request) {
    return std::vector<std::string>(request.mask().paths().begin(), request.mask().paths().end());
  };
  EXPECT_EQ(paths(fw_.space_state.Requests().at(0)),
            (std::vector<std::string>{"space.device", "space.state", "space.type", "space.info", "space.stats"}));
  EXPECT_EQ(paths(fw_.disk_state.Requests().at(0)),
            (std::vector<std::string>{"slot.index", "slot.state", "slot.disk.device", "slot.disk.status",
                                      "slot.disk.info", "slot.disk.stats"}));
  // The cache-slot request is sent empty, without a field mask.
  EXPECT_FALSE(fw_.cache_slot_state.Requests().at(0).has_mask());
  EXPECT_TRUE(log_.Contains("grpc-stream: DiskState stream connected"));
}

// The firmware lacks the cache-slot call, answering at the open or on the
// first read: one info line, no further attempt, the other streams go on.
TEST_F(LvmStreamsTest, UnimplementedCacheSlotStreamStopsForGoodAndTheOthersGoOn) {
  for (bool after_headers : {false, true}) {
    SCOPED_TRACE(after_headers ? "on the first read" : "at the open");
    // The open and log counts below are for one round, so both start again from zero.
    fw_.Reset();
    log_.Clear();
    fw_.cache_slot_state.SetOpenError(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no cache slots"), after_headers);
    fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_HEALTHY));
    Connect({{"retryInterval", "10ms"}});

    ASSERT_TRUE(Eventually([&] { return log_.Contains("cache slot unsupported: "); }));
    ASSERT_TRUE(Eventually([&] { return DiskState("1") == "optimal"; }));
    // The disk stream ends and comes back after its retry interval; a cache
    // slot observer that retried would have opened again by then.
    fw_.disk_state.End();
    ASSERT_TRUE(fw_.disk_state.WaitOpened(2, 5s));
    fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_AT_RISK));
    ASSERT_TRUE(Eventually([&] { return DiskState("1") == "atRisk"; }));
    EXPECT_EQ(fw_.cache_slot_state.TimesOpened(), 1u);
    // The status code and text of the call end up in the single line that is logged.
    EXPECT_EQ(log_.Count("cache slot unsupported: rpc error: code = Unimplemented desc = no cache slots"), 1);
    EXPECT_FALSE(log_.Contains("cache slot state stream disconnected"));
    service_->Disconnect();
  }
}

// A stream the firmware closes is reopened after the retry interval, and
// meanwhile the caches keep what the last message said.
TEST_F(LvmStreamsTest, ClosedStreamIsReopenedAfterTheRetryIntervalAndChangesNoCacheState) {
  auto clock = std::make_shared<ManualClock>();
  fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_HEALTHY));
  Connect({{"retryInterval", "5s"}}, clock);
  ASSERT_TRUE(Eventually([&] { return DiskState("1") == "optimal"; }));

  fw_.disk_state.End();
  // The observer must be asleep before the clock moves; otherwise it would take its deadline from
  // the later time and the steps below would not add up to 5 s.
  ASSERT_TRUE(clock->WaitSleeping(5s, 1));
  EXPECT_TRUE(log_.Contains("disk state stream disconnected, retrying in 5s: DiskState recv: EOF"));
  EXPECT_EQ(fw_.disk_state.TimesOpened(), 1u);
  EXPECT_EQ(DiskState("1"), "optimal");
  // With 4 of the 5 s gone the stream must stay closed, which is watched for 100 ms of real time.
  clock->Advance(4s);
  EXPECT_FALSE(fw_.disk_state.WaitOpened(2, 100ms));
  // Completes the 5 s and so releases the retry.
  clock->Advance(1s);
  ASSERT_TRUE(fw_.disk_state.WaitOpened(2, 5s));

  // A failure with a status reads the same way, with the status.
  ASSERT_TRUE(fw_.disk_state.WaitOpen(1, 5s));
  fw_.disk_state.Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "firmware restarting"));
  ASSERT_TRUE(clock->WaitSleeping(5s, 1));
  EXPECT_TRUE(log_.Contains("disk state stream disconnected, retrying in 5s: DiskState recv: rpc error: code = "
                            "Unavailable desc = firmware restarting"));
  EXPECT_EQ(DiskState("1"), "optimal");
}

// Without a configured interval the retries back off from 1 s to 30 s.
TEST_F(LvmStreamsTest, UnsetRetryIntervalBacksOffUpToThirtySeconds) {
  auto clock = std::make_shared<ManualClock>();
  // Nothing listens there; the monitors, which may start after the first
  // steps, check too seldom to be taken for a retry.
  Connect({{"address", "127.0.0.1:1"}, {"stalenessCheckInterval", "1000h"}}, clock);
  // Each wait doubles the last until 32 s would exceed the limit and becomes 30 s. Three sleepers
  // are awaited because all three observers fail in step.
  for (nanoseconds wait : std::vector<nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    ASSERT_TRUE(clock->WaitSleeping(wait, 3)) << wait.count();
    clock->Advance(wait);
  }
  ASSERT_TRUE(clock->WaitSleeping(30s, 3));
  EXPECT_EQ(log_.Count("space state stream disconnected, retrying in 1s: "), 1);
  EXPECT_EQ(log_.Count("disk state stream disconnected, retrying in 2s: "), 1);
  // Two waits of 30 s inside the loop and the one just awaited.
  EXPECT_EQ(log_.Count("cache slot state stream disconnected, retrying in 30s: "), 3);
  // Seven waits in the loop and one after it make 8 lines for each of the 3 streams, 24 in all.
  EXPECT_EQ(log_.Count("stream disconnected, retrying in "), 24) << testing::PrintToString(log_.Lines());
}

TEST_F(LvmStreamsTest, BackOffStartsAgainAfterAMessage) {
  auto clock = std::make_shared<ManualClock>();
  fw_.disk_state.SetOpenError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Connect(nlohmann::json::object(), clock);
  ASSERT_TRUE(clock->WaitSleeping(1s, 1));
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitSleeping(2s, 1));
  // The error is cleared and the message set while the observer still sleeps, because it opens the
  // stream as soon as the clock moves.
  fw_.disk_state.SetOpenError(std::nullopt);
  fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_HEALTHY));
  clock->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return DiskState("1") == "optimal"; }));
  fw_.disk_state.End();
  // After waits of 1 s and 2 s the next would have been 4 s; 1 s shows that the message started
  // the series again.
  ASSERT_TRUE(clock->WaitSleeping(1s, 1));
}

// A stream that stays open and silent is reported after the threshold and
// on every check after that; it is neither cancelled nor reopened.
TEST_F(LvmStreamsTest, SilentStreamIsReportedAfterTheThresholdAndOnEveryCheck) {
  auto clock = std::make_shared<ManualClock>();
  Connect(nlohmann::json::object(), clock);  // defaults: checks every 120 s, 900 s of silence
  ASSERT_TRUE(fw_.space_state.WaitOpen(1, 5s));
  const std::string warning = "grpc-stream: SpaceState no data received for ";
  // Seven checks reach 840 s, still under 900 s. The eighth, at 960 s, is the first to warn and
  // the ninth warns again, hence tick - 7.
  for (int tick = 1; tick <= 9; ++tick) {
    ASSERT_TRUE(clock->WaitSleeping(120s, 3)) << tick;
    clock->Advance(120s);
    // Being asleep for a full 120 s again means that the check of this tick is finished and its
    // line, if any, is in the log.
    ASSERT_TRUE(clock->WaitSleeping(120s, 3)) << tick;  // every monitor has checked
    EXPECT_EQ(log_.Count(warning), tick < 8 ? 0 : tick - 7) << tick;
  }
  // 8 * 120 s = 960 s, printed as 16 minutes.
  EXPECT_TRUE(log_.Contains(warning + "16m0s, stream may be stalled")) << testing::PrintToString(log_.Lines());
  EXPECT_EQ(log_.Count("grpc-stream: DiskState no data received for "), 2);
  // One open in total and one stream still open: the warning neither cancelled nor reopened it.
  EXPECT_EQ(fw_.space_state.TimesOpened(), 1u);
  EXPECT_EQ(fw_.space_state.OpenStreams(), 1u);
}

// Processing above the threshold is reported; at the threshold it is not.
TEST_F(LvmStreamsTest, SlowProcessingIsReportedAboveTheThreshold) {
  struct Case {
    nanoseconds took;
    int warnings;
  };
  // The pair sits on both sides of the default threshold: 250 ms is above it, and exactly 200 ms
  // is not.
  for (const Case& c : {Case{250ms, 1}, Case{200ms, 0}}) {
    SCOPED_TRACE(c.took.count());
    fw_.Reset();
    log_.Clear();
    auto clock = std::make_shared<ManualClock>();
    fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_HEALTHY));
    // Built by hand instead of through Connect, because the event subscriber has to be registered
    // before the service connects.
    vask::config::Section section("storage", nlohmann::json{{"grpc", {{"address", server_.Address()}}}});
    LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    o.stream_clock = clock;
    service_ = NewLvmService(log_.Logger(), handle(), &section, o);
    // Reconciling the first message that changes a disk's state takes
    // `took` on the clock.
    auto once = std::make_shared<std::atomic<bool>>(false);
    service_->EventObservable(kEventDiskStateChanged)
        ->Register(vask::observer::subscriber::New([clock, once, took = c.took](const std::any&) {
          if (!once->exchange(true)) clock->Advance(took);
        }));
    service_->Connect();
    ASSERT_TRUE(Eventually([&] { return DiskState("1") == "optimal"; }));
    fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_AT_RISK));
    ASSERT_TRUE(Eventually([&] { return DiskState("1") == "atRisk"; }));
    // A message is read only once the one before is done with.
    fw_.disk_state.Set(Disks(contracts::storage_v2::DEVICE_HEALTH_STATUS_HEALTHY));
    // Seeing the third message take effect proves that the second has been fully processed,
    // including its slow-processing line.
    ASSERT_TRUE(Eventually([&] { return DiskState("1") == "optimal"; }));
    EXPECT_EQ(log_.Count("grpc-stream: DiskState processing took "), c.warnings);
    if (c.warnings) {
      EXPECT_TRUE(log_.Contains("grpc-stream: DiskState processing took 250ms"));
    }
    service_->Disconnect();
  }
}

TEST_F(LvmStreamsTest, DisconnectEndsObserversWaitingOutTheirRetry) {
  Connect({{"address", "127.0.0.1:1"}, {"retryInterval", "1h"}});
  // One line for each observer, so all three have failed and reached their wait of an hour.
  ASSERT_TRUE(Eventually([&] { return log_.Count("stream disconnected, retrying in 1h") == 3; }));
  service_->Disconnect();  // returns without waiting out the hour
  // No observer tried once more on its way out.
  EXPECT_EQ(log_.Count("stream disconnected, retrying in"), 3);
}

TEST_F(LvmStreamsTest, DisconnectClosesOpenStreams) {
  Connect(nlohmann::json::object());
  // All three open before the disconnect, so that each is closed by it.
  ASSERT_TRUE(fw_.disk_state.WaitOpen(1, 5s));
  ASSERT_TRUE(fw_.space_state.WaitOpen(1, 5s));
  ASSERT_TRUE(fw_.cache_slot_state.WaitOpen(1, 5s));
  service_->Disconnect();
  // The server sees its end closed as well, not just the client giving up.
  EXPECT_TRUE(fw_.disk_state.WaitOpen(0, 5s));
  EXPECT_TRUE(log_.Contains("grpc-stream: DiskState stream closed by client"));
  EXPECT_TRUE(log_.Contains("grpc-stream: SpaceState stream closed by client"));
  // A stream ended by the disconnect is not treated as a failure, so no retry is announced.
  EXPECT_FALSE(log_.Contains("stream disconnected, retrying"));
}

}  // namespace
}  // namespace sundrel::storage
