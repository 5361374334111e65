// The subvolume deletion cleaner through the start-up wiring, on platformd's
// LVM/Btrfs stand-in over a real PostgreSQL: an entry appearing in `.deleted`
// of a ready pool is committed by the configuration daemon, and while the
// commit runs for more than half of a 60-second window (on an injected
// clock) the drive administrators' websocket clients hear that file
// operations are busy, then that they are fine again; the pool and drive
// change hooks go with the snapshot family.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/shareddrive/manager.h"
#include "internal/shareddriveevent/event.h"
#include "internal/storage/multipool/manager.h"
#include "internal/subvol/cleaner.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "orvane/internal/application/application.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "platform/testing/eventually.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

constexpr std::string_view kBusy = "SYSTEM_PERF_FILE_OPERATION_STATUS_BUSY";
constexpr std::string_view kIdle = "SYSTEM_PERF_FILE_OPERATION_STATUS_OK";

class SubvolCleanerWiringTest : public testing::WiringPlatformdTest {
 protected:
  json ExtraConfig() const override {
    return {{"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}},
            {"subvolCleaner", {{"queueSize", 10}, {"workerConcurrency", 1}, {"checkInterval", "50ms"},
                               {"windowSize", "60s"}, {"busyThreshold", 0.5}, {"schedule", "0 0 5 * * *"}}}};
  }
  std::unique_ptr<vask::websocket::conn::Conn> Connect(const model::User& u) {
    return testing::DialClientEvents(app_->InternalAddr(), u);
  }
  // The event names a client reads until `until` arrives or `wait` passes.
  static std::vector<std::string> ReadNames(vask::websocket::conn::Conn& c, std::string_view until,
                                            std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    for (const auto& [name, body] : testing::ReadClientEvents(
             c, wait, [&](const std::vector<testing::ClientEvent>& got) { return got.back().first == until; })) {
      out.push_back(name);
    }
    return out;
  }
  std::vector<json> Commits() {
    std::vector<json> out;
    for (const auto& r : control().ZdcdRequests()) {
      if (r.value("op", "") == "OP_DRIVE_DELETION_COMMIT") out.push_back(r.value("driveDeletionCommit", json::object()));
    }
    return out;
  }

  std::atomic<std::int64_t> shift_s_{0};
};

TEST_F(SubvolCleanerWiringTest, EntryOfAReadyPoolIsCommittedAndAdministratorsHearTheBusyState) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  s_->subvol_cleaner_clock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(shift_s_.load()); };
  auto olga = AddUser("olga", true);
  auto vera = AddUser("vera", false);
  app_->RawDB()->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                      {sundrel::model::ManagerGroupID.String(), olga.basic.id.String()});
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->snapshot && s_->snapshot->SubvolCleaner());
  StartServers();
  auto admin = Connect(olga);
  auto other = Connect(vera);
  ASSERT_TRUE(Eventually([&] { return app_->InternalWebsocketServer().Clients().size() == 2; }, 10s));

  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty()) << Logs();
  ASSERT_TRUE(Eventually([&] {
    return s_->storage->Pools()->GetProvisionState(pool) == sundrel::storage::multipool::kProvisioned &&
           Logs().find("setup watcher for storage pool " + pool + " successfully") != std::string::npos;
  }, 30s)) << Logs();

  // The commit takes 2 seconds; meanwhile the clock moves 40 seconds on.
  control().SetZdcdFault("OP_DRIVE_DELETION_COMMIT", {.delay = 2000ms, .times = 1});
  const fs::path deleted = fs::path("/volume") / pool / ".srv/.sundrel/.deleted";
  const std::string name =
      sundrel::zdc::snapshot::DeferredDeletionName(true, false, sundrel::model::Uuid::NewRandom());
  fs::create_directories(deleted / name / ".data");
  ASSERT_TRUE(Eventually([&] { return !Commits().empty(); }, 10s)) << Logs();
  shift_s_ += 40;

  auto heard = ReadNames(*admin, kBusy, 10s);
  ASSERT_FALSE(heard.empty()) << Logs();
  EXPECT_EQ(heard.back(), kBusy) << Logs();
  heard = ReadNames(*admin, kIdle, 10s);
  ASSERT_FALSE(heard.empty()) << Logs();
  EXPECT_EQ(heard.back(), kIdle) << Logs();

  EXPECT_FALSE(fs::exists(deleted / name));
  const auto commits = Commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].value("id", ""), name);
  EXPECT_EQ(commits[0].value("rootPath", ""), "/volume/" + pool + "/.srv/.sundrel");
  EXPECT_TRUE(s_->snapshot->SubvolCleaner()->Items().empty());

  // Another user's client hears neither.
  for (const auto& n : ReadNames(*other, "", 1s)) {
    EXPECT_NE(n, kBusy);
    EXPECT_NE(n, kIdle);
  }
}

// The pools and the shared drives outlive the snapshot family: once it
// goes, a pool that becomes ready reaches none of its hooks (no metadata
// folder, no watcher of `.deleted`) and a drive's status change does not
// reach its manager, though the routes still hold its managers.
TEST_F(SubvolCleanerWiringTest, TheSnapshotFamilyTakesItsHooksBackWhenItGoes) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->snapshot && s_->snapshot->SubvolCleaner() && s_->snapshot->Snapshots());
  StartServers();
  auto* changes = dynamic_cast<sundrel::shareddriveevent::ChangeSubject*>(&s_->shared_drives->Manager().OnChanged());
  ASSERT_NE(changes, nullptr);
  // A status change of a drive the manager does not know is logged by it.
  auto status_change = [&] {
    sundrel::model::SharedDrive unknown;
    unknown.basic.id = sundrel::model::Uuid::NewRandom();
    unknown.name = "gone";
    changes->Publish(sundrel::shareddriveevent::NewUpdateEvent(
        unknown, {.update_status = sundrel::shareddriveevent::UpdateStatus{"deactivated"}}));
  };
  auto count = [this](std::string_view line) {
    const std::string logs = Logs();
    int n = 0;
    for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
    return n;
  };
  // The manager's log is written in order: a line logged after a change
  // tells that whatever the change logged is there.
  int marks = 0;
  auto settled = [&] {
    app_->Logger("snapshotManager").Infof("test mark {}", ++marks);
    return Eventually([&] { return count("test mark " + std::to_string(marks)) == 1; }, 10s);
  };
  constexpr std::string_view kHeard = "on update shared drive status: ";
  status_change();
  ASSERT_TRUE(settled());
  const int heard = count(kHeard);
  ASSERT_GT(heard, 0) << "the manager hears the drives' changes\n" << Logs();

  const std::weak_ptr<const void> cleaner = s_->snapshot->SubvolCleaner();
  const std::weak_ptr<const void> snapshots = s_->snapshot->Snapshots();
  // Registered after the family's hooks, so it runs after them.
  std::atomic<bool> ready{false};
  auto after = s_->storage->Pools()->AddOnStoragePoolReadyCallback(
      [&ready](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { ready = true; });
  s_->snapshot.reset();
  ASSERT_FALSE(cleaner.expired()) << "the routes keep the cleaner";
  ASSERT_FALSE(snapshots.expired()) << "the routes keep the manager";

  status_change();
  ASSERT_TRUE(settled());
  EXPECT_EQ(count(kHeard), heard) << Logs();
  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty()) << Logs();
  ASSERT_TRUE(Eventually([&] { return ready.load(); }, 30s)) << Logs();
  EXPECT_EQ(Logs().find("setup watcher for storage pool " + pool), std::string::npos) << Logs();
  EXPECT_FALSE(fs::exists(fs::path("/volume") / pool / ".srv/.sundrel/.snapshot_metadata"));
}

}  // namespace
}  // namespace sundrel::cmd
