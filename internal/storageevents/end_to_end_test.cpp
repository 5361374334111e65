// A pool created through the LVM/Btrfs backend against the firmware tool
// stand-ins, reported by the detector, stored by the system event service on
// a real PostgreSQL and read back through the system log query.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "internal/storageevents/detector.h"
#include "internal/storageevents/recording_handler_test_util.h"
#include "internal/syseventlog/query.h"
#include "internal/syseventservice/service.h"
#include "internal/storage/lvm_service.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "proto/sysevent/sysevent.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storageevents {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;

// Each stage is built in SetUp and linked to the next: the LVM service raises storage events, the
// subscriptions turn them into system events, the event center hands them to the event service,
// and its writer thread stores them. A second handler on the same center records the older event
// form, so one pool creation can be checked on both routes.
class CreatePoolEndToEndTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    auto server = vask::database::testing::RequireServer();
    // Without a server the fixture stops here and service_ stays null, so every test body and
    // TearDown must check it before use.
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();

    syseventservice::Options options;
    options.flush_interval = 50ms;
    events_ = std::make_shared<syseventservice::Service>(options);
    events_->Init(log_.Logger(), db_, "127.0.0.1:1", syseventservice::NewUnavailableMailSender());
    // The jthread's stop token reaches Start through the context, which is how request_stop in
    // TearDown ends the loop. The lambda captures this, so the thread must be joined before the
    // fixture goes away.
    writer_ = std::jthread([this](std::stop_token st) { events_->Start(vask::ctx::Background().WithStopToken(st)); });
    center_ = std::make_shared<eventcenter::EventCenter>(events_);
    legacy_ = std::make_shared<RecordingHandler>();
    legacy_handle_ = center_->Attach(legacy_);

    storage::LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    service_ = storage::NewLvmService(vask::logger::Logger(), db_, nullptr, o);
    // The subscription has to exist before a pool is created, or the created event would find no
    // listener.
    subscriptions_ = OnStorageV2Changed(center_, *service_);
  }

  void TearDown() override {
    // The event source is shut down before the writer stops, so nothing new is produced while the
    // writer winds down.
    if (service_) service_->Disconnect();
    service_.reset();
    // A jthread that was never started is not joinable, and join on it would throw, as after an
    // early return from SetUp.
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    PlatformdTest::TearDown();
  }

  // A free HDD in the console, as the firmware's slot report leaves it.
  void AddDisk(const std::string& slot) {
    auto d = std::make_shared<storage::LvmDisk>();
    d->slot_id = slot;
    d->device = "sd" + slot;
    d->type = "HDD";
    d->stored_state = std::string(storage::kDiskStateOptimal);
    d->enclosure_type = std::string(storage::kEnclosureTypeMain);
    auto cache = service_->DiskCache();
    std::unique_lock l(cache->mu);
    cache->disks[slot] = d;
  }

  // Members are destroyed from the bottom up: subscriptions go before the service and center they
  // connect, and db_ before the temporary database it was opened on.
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<syseventservice::Service> events_;
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<RecordingHandler> legacy_;
  vask::observer::hooks::Handle legacy_handle_;
  std::shared_ptr<storage::LvmService> service_;
  Subscriptions subscriptions_;
};

TEST_F(CreatePoolEndToEndTest, Raid1PoolOfTwoDisksIsLoggedAsCreated) {
  if (!service_) return;
  AddDisk("1");
  AddDisk("2");
  platform::control::ToolBehaviour deploy;
  deploy.exit_code = 0;
  // This canned reply must be in place before CreatePool runs the deploy command.
  deploy.stdout_text = "raid-node: /dev/md1\nraid-uuid: R1\nvg-node: vg9\nvolume-node: /dev/vg9/lv\nvolume-uuid: N1\n";
  control().SetToolBehaviour("zstackctl deploy", deploy);

  service_->CreatePool(storage::PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});

  std::vector<syseventlog::LogEntry> entries;
  // Storing happens on the writer thread, so the log is polled. The lambda fills entries by
  // reference, leaving the last result for the checks below.
  ASSERT_TRUE(Eventually(
      [&] {
        entries = syseventlog::LogQuery(db_, log_.Logger()).Execute();
        return !entries.empty();
      },
      std::chrono::seconds(15)));
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries.front();
  EXPECT_EQ(entry.name, "StoragePoolCreatedV1");
  EXPECT_EQ(syseventlog::FieldValueText(entry.data.at("drives")), "HDD 1 and HDD 2 on console");
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "sundrel.sysevent.StoragePoolCreatedV1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(syseventlog::RenderDescription(d->options().GetExtension(sysevent::event_definition).description(),
                                           entry.data),
            "Storage Pool 1 was created with HDD 1 and HDD 2 on console.");
  ASSERT_TRUE(Eventually([&] { return !legacy_->Lines().empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(legacy_->Lines().size(), 1u);
  // rfind with position 0 tests for a prefix, and the trailing space rules out longer event names.
  EXPECT_EQ(legacy_->Lines().front().rfind("storagePoolCreated ", 0), 0u) << legacy_->Lines().front();
}

}  // namespace
}  // namespace sundrel::storageevents
