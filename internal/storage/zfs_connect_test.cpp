#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "platform/zdcd/daemon.h"
#include "internal/storage/zfs_service.h"
#include "vask/config/section.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The disk-slot and cache-slot watchers with their staleness monitors and
// the expandability probe, which keep retrying an endpoint nobody answers.
constexpr int kStreamTasks = 5;

// P1 as the pool tool reports it: one mirror of two disks.
constexpr const char* kP1Only = R"({"P1": {"name": "P1", "state": "ONLINE", "pool_guid": 99,
  "vdevs": {"P1": {"name": "P1", "vdev_type": "root", "state": "ONLINE", "vdevs": {
    "mirror-0": {"name": "mirror-0", "vdev_type": "mirror", "state": "ONLINE", "guid": 5,
                 "alloc_space": 64, "def_space": 4096, "vdevs": {
      "ata-A-part5": {"name": "ata-A-part5", "vdev_type": "disk", "state": "ONLINE"},
      "ata-B-part5": {"name": "ata-B-part5", "vdev_type": "disk", "state": "ONLINE"}}}}}}}})";

// A service over two stored ZFS pools and one LVM pool, a pool tool on PATH
// that prints the document in a file, and the drive-config daemon stand-in
// answering for the import unit.
class ZfsConnectTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 39);
    auto pools = NewStoragePoolRepository(handle());
    for (StoragePoolDB p : {StoragePoolDB{.id = "P1", .number = 1, .prefer_raid_level = "mirror", .storage_type = "zfs"},
                            StoragePoolDB{.id = "P2", .number = 2, .prefer_raid_level = "mirror", .storage_type = "zfs"},
                            StoragePoolDB{.id = "L1", .number = 3, .prefer_raid_level = "raid5", .storage_type = "lvm"}}) {
      pools->Create(p);
    }
    char tmpl[] = "/tmp/zfs-connect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "root");
    std::ofstream(dir_ / "mounts") << "P1 /volume/P1 zfs rw,xattr 0 0\n";
    std::ofstream(dir_ / "status.json") << kP1Only;
    const fs::path tool = dir_ / "bin" / "zstgcore";
    std::ofstream(tool) << "#!/bin/sh\nexec cat " << (dir_ / "status.json").string() << "\n";
    fs::permissions(tool, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = fs::canonical(dir_ / "root").string();
    opts.state_dir = (dir_ / "state").string();
    opts.samba_config_dir = (dir_ / "samba-config.d").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    daemon_->SetServiceState(std::string(kStorageImportService), "activating");
    client_ = std::make_shared<client::Client>(opts.socket_path);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ::setenv("PATH", old_path_.c_str(), 1);
      client_.reset();
      daemon_.reset();
      fs::remove_all(dir_);
    }
    DatabaseTest::TearDown();
  }

  ServiceStateFn UnitState() {
    return [c = client_](const std::string& unit) { return c->ServiceState(unit); };
  }
  static vask::config::Section Storage(nlohmann::json zfs) {
    return vask::config::Section("storage",
                                 {{"grpc", {{"address", "127.0.0.1:1"}, {"retryInterval", "50ms"}}}, {"zfs", zfs}});
  }
  static std::string StatusOf(ZfsService& svc, const std::string& id) {
    auto pool = svc.PoolCache().GetPool(id);
    return pool ? pool->ToPool().status : "absent";
  }
  // Waits until `done` holds, for at most 10 s.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  fs::path dir_;
  std::string old_path_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> client_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(ZfsConnectTest, PoolsGoFromMountingToOperationalOrNotFoundOnceTheImportUnitIsActive) {
  auto svc = NewZFSService(log_.Logger(), handle(), Storage({{"storageImportServiceCheckInterval", "20ms"}}),
                           UnitState(), [](const std::string&) { return false; });
  EXPECT_EQ(StatusOf(*svc, "P1"), kPoolStatusMounting);
  EXPECT_EQ(StatusOf(*svc, "P2"), kPoolStatusMounting);
  EXPECT_EQ(StatusOf(*svc, "L1"), "absent");

  std::vector<PoolStatusChangedEvent> changes;
  svc->Bus().Observable(kEventPoolStatusChanged)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    changes.push_back(std::any_cast<const PoolStatusChangedEvent&>(v));
  }));
  svc->Connect();
  ASSERT_NE(svc->TaskHandler(), nullptr);
  svc->UpdatePoolsFromZstgcore();
  const Pool p1 = svc->PoolCache().GetPool("P1")->ToPool();
  EXPECT_EQ(p1.status, kPoolStatusFullyOperational);
  EXPECT_EQ(p1.capacity, 4096u);
  EXPECT_EQ(p1.usage, 64u);
  ASSERT_EQ(p1.raid_groups.size(), 1u);
  ASSERT_FALSE(changes.empty());  // published on the service's own bus
  EXPECT_EQ(changes.back().pool_id, "P1");

  // The watch keeps asking while the unit is not active.
  ASSERT_TRUE(Eventually([&] { return log_.Contains("zstorage-import.service state: activating"); }));
  svc->UpdatePoolsFromZstgcore();
  EXPECT_EQ(StatusOf(*svc, "P2"), kPoolStatusMounting);

  daemon_->SetServiceState(std::string(kStorageImportService), "active");
  ASSERT_TRUE(Eventually([&] { return svc->initial_storage_import_service_active.load(); }));
  // The watch ended; the poll and the state streams run.
  EXPECT_TRUE(Eventually([&] { return svc->BackgroundTasks() == 1 + kStreamTasks; }));
  svc->UpdatePoolsFromZstgcore();
  EXPECT_EQ(StatusOf(*svc, "P2"), kPoolStatusStorageNotFound);
  EXPECT_EQ(StatusOf(*svc, "P1"), kPoolStatusFullyOperational);

  svc->Disconnect();
  EXPECT_EQ(svc->BackgroundTasks(), 0);
  EXPECT_EQ(svc->TaskHandler(), nullptr);
}

TEST_F(ZfsConnectTest, PostRestoreDeletesTheOtherBackendsRowsAndReconnects) {
  auto svc = NewZFSService(log_.Logger(), handle(), Storage({{"storageImportServiceCheckInterval", "1h"}}),
                           UnitState(), [](const std::string&) { return false; });
  svc->Connect();
  svc->UpdatePoolsFromZstgcore();
  ASSERT_EQ(StatusOf(*svc, "P1"), kPoolStatusFullyOperational);

  EXPECT_EQ(svc->PostRestore(), std::vector<std::string>{"L1"});
  auto rows = handle()->Query("SELECT id FROM storage_pools ORDER BY id");
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.Get<std::string>("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"P1", "P2"}));
  // The caches were reloaded from the rows, and the service is connected again.
  EXPECT_EQ(StatusOf(*svc, "P1"), kPoolStatusMounting);
  EXPECT_NE(svc->TaskHandler(), nullptr);
  // The import watch, the pool poll and the streams (whose monitors start
  // with their watchers).
  EXPECT_TRUE(Eventually([&] { return svc->BackgroundTasks() == 2 + kStreamTasks; }));
  EXPECT_TRUE(svc->PostRestore().empty());
  svc->Disconnect();
  EXPECT_EQ(svc->BackgroundTasks(), 0);
}

TEST_F(ZfsConnectTest, ThePollRefreshesOnItsOwnAndDisconnectEndsIt) {
  std::shared_ptr<EventBus> bus = NewEventBus();
  AddZfsSubjects(*bus);
  ZfsSettings settings = ZfsSettingsFrom(Storage({{"storageImportServiceCheckInterval", "1h"}}));
  settings.mounts_path = (dir_ / "mounts").string();
  settings.pool_poll_interval = 20ms;
  ZfsService svc(log_.Logger(), handle(), bus, settings, [](const std::string&) { return false; });
  svc.SetServiceState(UnitState());
  svc.Connect();
  ASSERT_TRUE(Eventually([&] { return StatusOf(svc, "P1") == kPoolStatusFullyOperational; }));
  EXPECT_EQ(svc.PoolCache().GetPool("P1")->ToPool().mount_point, "/volume/P1");

  // A refresh under way when Disconnect is called has ended when it returns
  // (the tool finishes in spite of the interrupt the cancellation sends).
  const fs::path tool = dir_ / "bin" / "zstgcore";
  std::ofstream(tool) << "#!/bin/sh\ntrap '' INT\ntouch " << (dir_ / "started").string() << "\nsleep 0.5\ntouch "
                      << (dir_ / "ended").string() << "\nexec cat " << (dir_ / "status.json").string() << "\n";
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "started"); }));
  svc.Disconnect();
  EXPECT_EQ(svc.BackgroundTasks(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "ended"));
}

TEST_F(ZfsConnectTest, ConnectingTwiceLeavesNoTaskBehindAfterDisconnect) {
  auto svc = NewZFSService(log_.Logger(), handle(), Storage({{"storageImportServiceCheckInterval", "1h"}}),
                           UnitState(), [](const std::string&) { return false; });
  svc->Connect();
  svc->Connect();
  ASSERT_TRUE(Eventually([&] { return svc->BackgroundTasks() == 2 + kStreamTasks; }));
  svc->Disconnect();
  EXPECT_EQ(svc->BackgroundTasks(), 0);
}

TEST_F(ZfsConnectTest, AStatusDocumentThatDoesNotParseChangesNothing) {
  std::ofstream(dir_ / "status.json") << "{not json";
  auto svc = NewZFSService(log_.Logger(), handle(), Storage({}), UnitState(), [](const std::string&) { return false; });
  svc->UpdatePoolsFromZstgcore();
  EXPECT_EQ(StatusOf(*svc, "P1"), kPoolStatusMounting);
  EXPECT_EQ(log_.Count("failed to get pool status: failed to parse pool status"), 1);
}

// Settings the frame needs a sound value for.
TEST(ZfsSettingsTest, NonPositiveIntervalsFallBackWithOneWarningEach) {
  struct Case {
    nlohmann::json storage;
    std::chrono::nanoseconds retry;
    std::chrono::nanoseconds check;
    int warnings;
  };
  const std::vector<Case> cases = {
      {{{"grpc", {{"retryInterval", "5s"}}}, {"zfs", {{"storageImportServiceCheckInterval", "3s"}}}}, 5s, 3s, 0},
      {{{"grpc", {{"retryInterval", "0s"}}}, {"zfs", {{"storageImportServiceCheckInterval", "-1s"}}}}, 1s, 10s, 2},
      {nlohmann::json::object(), 1s, 10s, 2},
  };
  for (const auto& c : cases) {
    vask::logger::testing::LogCapture log;
    const vask::logger::Logger logger = log.Logger();
    const ZfsSettings s = ZfsSettingsFrom(vask::config::Section("storage", c.storage), &logger);
    EXPECT_EQ(s.retry_interval, c.retry) << c.storage.dump();
    EXPECT_EQ(s.storage_import_check_interval, c.check) << c.storage.dump();
    EXPECT_EQ(log.Count("using"), c.warnings) << c.storage.dump();
  }
}

}  // namespace
}  // namespace sundrel::storage
