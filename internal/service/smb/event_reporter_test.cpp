#include "internal/service/smb/event_reporter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/syseventservice/service.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/sysevent/settings_fileServices.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::service::smb {
namespace {

using eventcenter::EventHandler;
using eventcenter::SysEvent;

namespace fs = std::filesystem;
using platform::testing::Eventually;

// Every legacy event handed over, as "<type> <admin text> <admin id>".
class RecordingHandler : public EventHandler {
 public:
  // Runs on the event center's threads while the test thread polls Lines(), hence the lock in
  // both.
  void HandleEvents(const std::vector<SysEvent>& events) override {
    std::lock_guard lock(mu_);
    for (const auto& e : events) {
      // An absent or null admin becomes "-", so a lost user shows up as a failed comparison
      // instead of a null dereference.
      const auto it = e.data.params.find("admin");
      lines_.push_back(e.type + " " + (it != e.data.params.end() && it->second ? it->second->text + " " + it->second->id : "-"));
    }
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The SMB services over the daemon stand-in, reporting through an event
// center into a running system event service on a throwaway database.
class CenterEventReporterTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A return inside the base SetUp does not end this one, so its outcome is checked here.
    // TearDown runs even after a fatal failure and must cope with members that were not yet set.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);

    char tmpl[] = "/tmp/smb-reporter-XXXXXX";
    // mkdtemp writes the final name into the array, so it has to be writable; dir_ is set only
    // once the directory exists.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    // canonical throws for a path that does not exist, so root is created before this.
    opts.root = fs::canonical(dir_ / "root").string();
    opts.state_dir = (dir_ / "state").string();
    opts.samba_config_dir = (dir_ / "samba-config.d").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts.socket_path);

    syseventservice::Options options;
    options.flush_interval = std::chrono::milliseconds(100);
    events_ = std::make_shared<syseventservice::Service>(options);
    // Nothing listens there: the status monitor only logs its retries.
    events_->Init(log_.Logger(), handle(), "127.0.0.1:1", syseventservice::NewUnavailableMailSender());
    // The thread's own stop token travels in the context, which is how request_stop in TearDown
    // reaches Start.
    writer_ = std::jthread([this](std::stop_token st) { events_->Start(vask::ctx::Background().WithStopToken(st)); });

    center_ = std::make_shared<eventcenter::EventCenter>(events_);
    handler_ = std::make_shared<RecordingHandler>();
    handler_handle_ = center_->Attach(handler_);
    manager_ = std::make_unique<service::Manager>(log_.Logger());
    Register(*manager_, {handle(), *zdc_, std::make_shared<CenterEventReporter>(center_), log_.Logger()});

    ada_.id = model::Uuid::MustParse("5a1e0c2e-3d4b-4f6a-8b9c-0d1e2f3a4b5c");
    ada_.first_name = "Ada";
    ada_.last_name = "Lovelace";
  }

  void TearDown() override {
    // Goes first: destroying the services ends their reporting task, which still delivers queued
    // events through the center, and the services hold a plain reference to *zdc_.
    manager_.reset();
    // Not joinable when SetUp returned before the writer was started.
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    zdc_.reset();
    daemon_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  std::string Unit(std::string_view unit) const { return daemon_->State()["units"].value(std::string(unit), ""); }

  struct Stored {
    std::string name;
    std::string user;
    std::string performed_by;
  };
  // Decodes the stored rows in id order, so the position in the result stands for the order of
  // storing.
  std::vector<Stored> StoredEvents() {
    std::vector<Stored> out;
    for (const auto& row : db().Query("SELECT event_name, data, panel_data FROM system_events ORDER BY id")) {
      // The four switch messages share the shape of their nested messages.
      sysevent::SMBConnectivityDisabledV1::Data data;
      sysevent::SMBConnectivityDisabledV1::PanelData panel;
      auto d = row.Get<vask::database::Bytes>(1);
      auto p = row.Get<vask::database::Bytes>(2);
      EXPECT_TRUE(data.ParseFromArray(d.data(), static_cast<int>(d.size())));
      EXPECT_TRUE(panel.ParseFromArray(p.data(), static_cast<int>(p.size())));
      out.push_back({row.Get<std::string>(0), data.user(), panel.performedby().id()});
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<syseventservice::Service> events_;
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<RecordingHandler> handler_;
  vask::observer::hooks::Handle handler_handle_;
  std::unique_ptr<service::Manager> manager_;
  model::NosUser ada_;
};

TEST_F(CenterEventReporterTest, DeactivatingSMBStoresAndHandsOverBothSwitchEventsInOrder) {
  manager_->ActivateService(ada_, "smb");
  manager_->ActivateService(ada_, "time-machine");
  // Handing over and storing finish independently, so both are awaited. A row written after the
  // DELETE below would be counted among the deactivation events.
  ASSERT_TRUE(Eventually([&] { return handler_->Lines().size() == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 2; }, std::chrono::seconds(10)));
  db().Exec("DELETE FROM system_events");

  manager_->DeactivateService(ada_, "smb");
  EXPECT_EQ(Unit(kUnitSMB), "inactive");
  EXPECT_EQ(Unit(kUnitTimeMachine), "inactive");

  // The handler's lines cannot be cleared as the table can, so this counts the two activations
  // plus the two deactivations.
  ASSERT_TRUE(Eventually([&] { return handler_->Lines().size() == 4; }, std::chrono::seconds(10)));
  const std::string who = "Ada Lovelace " + ada_.id.String();
  // The center hands each event to its handlers on a thread of its own, so
  // the handlers may see the two in either order; the stored order is fixed.
  const auto lines = handler_->Lines();
  // Skips the two activation lines, which were complete before the deactivation began.
  std::vector<std::string> handed(lines.begin() + 2, lines.end());
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"smbConnectivityDisabled " + who, "timeMachineDisabled " + who}));

  ASSERT_TRUE(Eventually([&] { return StoredEvents().size() == 2; }, std::chrono::seconds(10)));
  const auto stored = StoredEvents();
  // Time Machine depends on SMB, so it is switched off and reported first, although only "smb" was
  // asked for.
  EXPECT_EQ(stored[0].name, "TimeMachineDisabledV1");
  EXPECT_EQ(stored[1].name, "SMBConnectivityDisabledV1");
  for (const auto& s : stored) {
    EXPECT_EQ(s.user, "Ada Lovelace");
    EXPECT_EQ(s.performed_by, ada_.id.String());
  }
}

}  // namespace
}  // namespace sundrel::service::smb
