// The ZFS service's SMART self-tests against the sandbox's smartctl (tests
// run on the sandbox clock) and a real PostgreSQL: a test of a disk and of
// a cache slot to its outcome, cancelling, the refusals, and a test left
// running by one service taken up by the next over the same database.

#include <any>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_service.h"
#include "internal/storage/zfs_test_util.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;

// A hard disk in bay 3 ("sd3", serial "S3") and a solid-state cache slot 1
// ("sdc1", serial "C1") in both the sandbox and the service's caches; the
// service's firmware endpoint answers nobody, so nothing else changes them.
class ZfsSmartOpsTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) GTEST_SKIP() << "no PostgreSQL";
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    for (const auto& [cache, slot, device, serial] :
         {std::tuple{false, "3", "sd3", "S3"}, std::tuple{true, "1", "sdc1", "C1"}}) {
      platform::control::Disk d;
      d.device = device;
      d.serial = serial;
      d.self_test.outcome = "completed without error";
      d.self_test.short_duration = 120s;
      control().PutDisk({cache, slot}, d);
    }
    svc_ = NewService();
  }
  void TearDown() override {
    svc_.reset();
    db_.reset();
    temp_.reset();
    PlatformdTest::TearDown();
  }

  std::shared_ptr<ZfsService> NewService() {
    auto svc = NewZFSService(log_.Logger(), db_,
                             vask::config::Section("storage", nlohmann::json::parse(R"({
                               "grpc": {"address": "127.0.0.1:1", "retryInterval": "200ms"},
                               "zfs": {"storageImportServiceCheckInterval": "1h"}})")),
                             [](const std::string&) { return std::string("activating"); },
                             [](const std::string&) { return false; });
    auto disk = testing::MainBayDisk("3");
    disk->device = "sd3";
    disk->serial = "S3";
    svc->DiskCache().UpdateDisks({disk}, svc->Bus(), {}, {}, {});
    ZfsCacheSlotFields f;
    f.slot_id = "1";
    f.slot_index = 1;
    f.type = std::string(kDiskTypeSSD);
    f.device = "sdc1";
    f.serial = "C1";
    svc->CacheSlotCache().UpdateCacheSlots({NewZfsCacheSlot(std::move(f))}, svc->Bus(), {});
    svc->Bus().Observable(kEventDiskSmartTestUpdated)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard l(mu_);
      events_.push_back(std::any_cast<DiskSmartTestUpdatedEvent>(v));
    }));
    return svc;
  }
  std::vector<DiskSmartTestUpdatedEvent> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  bool Published(const std::string& slot, std::string_view status) {
    for (const auto& e : Events()) {
      if (e.slot_id == slot && e.smart_test && e.smart_test->status == status) return true;
    }
    return false;
  }
  // The record's last known test of the slot.
  std::optional<SmartTestDB> Latest(bool cache, const std::string& slot) {
    if (cache) {
      auto c = svc_->CacheSlotCache().GetCacheSlot(slot);
      std::shared_lock l(c->mu);
      return c->latest_smart_test;
    }
    auto d = svc_->DiskCache().GetDisk(slot);
    std::shared_lock l(d->mu);
    return d->latest_smart_test;
  }
  int SmartctlRuns() {
    int n = 0;
    for (const auto& c : control().Commands()) n += !c.argv.empty() && c.argv[0] == "smartctl";
    return n;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<ZfsService> svc_;
  std::mutex mu_;
  std::vector<DiskSmartTestUpdatedEvent> events_;
};

TEST_F(ZfsSmartOpsTest, AQuickTestOfADiskAndOfACacheSlotRunsToItsOutcome) {
  struct Case {
    bool cache;
    const char* slot;
    const char* serial;
    const char* type;
  } cases[] = {{false, "3", "S3", "HDD"}, {true, "1", "C1", "SSD"}};
  svc_->Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    svc_->CreateSmartTest(vask::ctx::Background(), c.slot, c.cache, std::string(kSmartTestTypeQuick));
    // The started test is in the record and on the bus at once.
    auto got = Events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().slot_id, c.slot);
    EXPECT_EQ(got.back().is_cache_slots, c.cache);
    EXPECT_EQ(got.back().serial, c.serial);
    EXPECT_EQ(got.back().type, c.type);
    ASSERT_TRUE(got.back().smart_test.has_value());
    EXPECT_EQ(got.back().smart_test->status, kSmartTestStatusInProgress);
    ASSERT_TRUE(Latest(c.cache, c.slot).has_value());
    EXPECT_EQ(Latest(c.cache, c.slot)->type, kSmartTestTypeQuick);
    // A second test on the slot names the one that runs.
    try {
      svc_->CreateSmartTest(vask::ctx::Background(), c.slot, c.cache, std::string(kSmartTestTypeExtended));
      ADD_FAILURE() << "a second test was accepted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(Is(e, ErrTaskIsProcessing())) << e.what();
      EXPECT_NE(std::string(e.what()).find("type=quick"), std::string::npos) << e.what();
    }
  }
  control().AdvanceClock(200s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    ASSERT_TRUE(Eventually([&] { return Published(c.slot, kSmartTestStatusSuccessful); }, 15s));
    EXPECT_EQ(Latest(c.cache, c.slot)->status, kSmartTestStatusSuccessful);
    // The history row is written by the test manager's own task after the
    // outcome is published, so it may come a moment later.
    std::vector<SmartTestDB> rows;
    ASSERT_TRUE(Eventually([&] {
      rows = svc_->GetSmartTestHistory(vask::ctx::Background(), c.slot, c.cache, "", 0);
      return rows.size() == 1u;
    }, 15s)) << rows.size();
    EXPECT_EQ(rows[0].serial, c.serial);
    EXPECT_EQ(rows[0].status, kSmartTestStatusSuccessful);
    EXPECT_TRUE(svc_->GetSmartTestHistory(vask::ctx::Background(), c.slot, c.cache, "other", 0).empty());
  }
  // The same slot ID of the other kind has a history of its own.
  EXPECT_TRUE(svc_->GetSmartTestHistory(vask::ctx::Background(), "3", true, "", 0).empty());
  svc_->Disconnect();
}

TEST_F(ZfsSmartOpsTest, ACancelledTestEndsCancelledByWhoCancelledIt) {
  svc_->Connect();
  svc_->CreateSmartTest(vask::ctx::Background(), "1", true, std::string(kSmartTestTypeQuick));
  svc_->CancelSmartTest(vask::ctx::Background(), "1", true, "admin");
  ASSERT_TRUE(Eventually([&] { return Published("1", kSmartTestStatusCancelled); }, 15s));
  // The history row is written after the outcome is published.
  std::vector<SmartTestDB> rows;
  ASSERT_TRUE(Eventually([&] {
    rows = svc_->GetSmartTestHistory(vask::ctx::Background(), "1", true, "C1", 0);
    return rows.size() == 1u;
  }, 15s)) << rows.size();
  EXPECT_EQ(rows[0].status, kSmartTestStatusCancelled);
  EXPECT_EQ(rows[0].aborted_by, "admin");
  svc_->Disconnect();
}

TEST_F(ZfsSmartOpsTest, RefusalsRunNoTool) {
  {
    auto d = svc_->DiskCache().GetDisk("3");
    std::unique_lock l(d->mu);
    d->device.clear();
  }
  const auto ctx = vask::ctx::Background();
  struct Case {
    std::function<void()> op;
    std::string text;
    bool not_found;
  } cases[] = {
      {[&] { svc_->CreateSmartTest(ctx, "9", false, "quick"); }, "disk not found: 9", true},
      {[&] { svc_->CreateSmartTest(ctx, "3", true, "quick"); }, "disk not found: 3", true},
      {[&] { svc_->CancelSmartTest(ctx, "9", true, "admin"); }, "disk not found: 9", true},
      {[&] { svc_->CreateSmartTest(ctx, "3", false, "quick"); }, "disk device not found for slot: 3", false},
      {[&] { svc_->CancelSmartTest(ctx, "3", false, "admin"); }, "disk device not found for slot: 3", false},
      {[&] { svc_->CancelSmartTest(ctx, "1", true, "admin"); }, "no SMART test running or queued for slot 1", false},
  };
  control().ClearCommands();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.op();
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(Is(e, ErrDiskNotFound()), c.not_found);
    }
  }
  EXPECT_EQ(SmartctlRuns(), 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ZfsSmartOpsTest, ATestLeftRunningIsTakenUpByTheNextService) {
  svc_->Connect();
  svc_->CreateSmartTest(vask::ctx::Background(), "3", false, std::string(kSmartTestTypeQuick));
  // Torn down at once: its own restore ends with it, and the row stays open.
  svc_->Disconnect();
  EXPECT_EQ(svc_->BackgroundTasks(), 0);
  svc_.reset();
  ASSERT_EQ(db_->QueryRow("SELECT status FROM disk_smart_test_histories")->Get<std::string>(0),
            kSmartTestStatusInProgress);
  EXPECT_FALSE(log_.Contains("restoring in-progress SMART test"));

  svc_ = NewService();
  svc_->Connect();
  ASSERT_TRUE(Eventually([&] { return log_.Contains("restoring in-progress SMART test: slotID=3"); }, 15s));
  // Resumed, it is refused a second time and followed to its outcome.
  EXPECT_THROW(svc_->CreateSmartTest(vask::ctx::Background(), "3", false, std::string(kSmartTestTypeQuick)),
               std::exception);
  control().AdvanceClock(200s);
  ASSERT_TRUE(Eventually([&] { return Published("3", kSmartTestStatusSuccessful); }, 15s));
  EXPECT_EQ(Latest(false, "3")->status, kSmartTestStatusSuccessful);
  // The history row is written after the outcome is published.
  std::vector<SmartTestDB> rows;
  ASSERT_TRUE(Eventually([&] {
    rows = svc_->GetSmartTestHistory(vask::ctx::Background(), "3", false, "", 0);
    return rows.size() == 1u;
  }, 15s)) << rows.size();
  EXPECT_EQ(rows[0].status, kSmartTestStatusSuccessful);
  svc_->Disconnect();
}

}  // namespace
}  // namespace sundrel::storage
