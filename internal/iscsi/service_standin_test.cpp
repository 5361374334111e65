// The service over the multi-pool manager fed by the LVM/Btrfs stand-in,
// in the order start-up uses: Init, then the pool-ready hook of a pool made
// on the stand-in; the datasets come from the hosted configuration daemon,
// the kernel target from the stand-in target tools.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/iscsi/service_impl.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/run.h"
#include "pkg/storage/lvm_service.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::iscsi {
namespace {

namespace fs = std::filesystem;
namespace multipool = storage::multipool;
using namespace std::chrono_literals;
using platform::testing::Eventually;

class ISCSIStandInTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    auto server = vask::database::testing::RequireServer();
    if (!server || IsSkipped() || HasFatalFailure()) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    for (const char* slot : {"1", "2"}) {
      platform::control::Disk d;
      d.device = std::string("sd") + (slot[0] == '1' ? "a" : "b");
      d.serial = std::string("SER") + slot;
      d.size = 4ull << 40;
      d.rpm = 7200;
      control().PutDisk({false, slot}, d);
    }
    for (const auto& [verb, _] : store().ToolBehaviours()) control().ClearToolBehaviour(verb);
    for (const auto& e : fs::directory_iterator("/config")) fs::remove_all(e.path());
    auto config = ConfigWithEndpoints(nlohmann::json::object());
    vask::config::Section section("storage", config.at("storage"));
    storage::LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    storage_ = storage::NewLvmService(vask::logger::Logger(), db_, &section, o);
    storage_->Connect();
    ASSERT_TRUE(Eventually([&] { return storage_->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
    zdc_ = std::make_shared<client::Client>(config.at("zdc").at("socket").get<std::string>());
    previous_ = zdpath::SetServicePathHelper(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths("/volume"), [] { return std::string(); }));
    manager_ = std::make_shared<multipool::Manager>(vask::logger::Logger(), zdc_);
  }
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (manager_) manager_->Stop();
    service_.reset();
    manager_.reset();
    if (storage_) storage_->Disconnect();
    storage_.reset();
    if (previous_) zdpath::SetServicePathHelper(previous_);
    PlatformdTest::TearDown();
  }
  std::string CreatePool() {
    std::mutex mu;
    std::string id;
    auto sub = vask::observer::subscriber::New([&](const std::any& v) {
      std::lock_guard lock(mu);
      id = std::any_cast<storage::PoolAddedEvent>(v).pool_id;
    });
    storage_->EventObservable(storage::kEventPoolAdded)->Register(sub);
    storage_->CreatePool(storage::PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
    bool added = Eventually([&] {
      std::lock_guard lock(mu);
      return !id.empty();
    }, 15s);
    storage_->EventObservable(storage::kEventPoolAdded)->Unregister(sub);
    EXPECT_TRUE(added) << "no pool.added";
    std::lock_guard lock(mu);
    return id;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<storage::LvmService> storage_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<const zdpath::ServicePathHelper> previous_;
  std::shared_ptr<multipool::Manager> manager_;
  std::unique_ptr<Service> service_;
};

TEST_F(ISCSIStandInTest, StartUpThenAReadyPoolGivesItsDatasetsAndStatuses) {
  if (!db_) return;
  ServiceDeps d;
  d.logger = log_.Logger();
  d.db = db_;
  d.zdc = zdc_;
  d.pools = PoolsOf(manager_);
  service_ = std::make_unique<Service>(std::move(d));
  service_->Init();  // no provisioned pool yet: the migration only
  EXPECT_FALSE(db_->QueryRow("SELECT 1 FROM key_values WHERE key = $1", {std::string(kPerformanceParamsMigrationKey)}));
  bool migrated = false;
  for (const auto& c : store().Commands()) {
    migrated |= c.via_sudo && c.argv == std::vector<std::string>{kConfigFSScript, "migrate-host-group-performance-params"};
  }
  EXPECT_TRUE(migrated);

  manager_->AddOnStoragePoolReadyCallback(service_->OnStoragePoolReady());
  manager_->Start(storage_);
  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty());
  const std::string lun_path = "/volume/" + pool + "/.srv/.sundrel/.iSCSI/.lun";
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(lun_path); }, 20s)) << "the hook made no .lun dataset";

  // One LUN served by the kernel target, one whose backstore is gone, one on
  // a pool the manager does not know.
  auto add = [&](const std::string& name, const std::string& pool_id) {
    return db_->MustQueryRow("INSERT INTO iscsi_luns (name, drive_name, storage_pool_id, quota_gb, provision_type, "
                             "data_sync, record_size, compression_level) VALUES ($1, gen_random_uuid()::text, $2, 1, "
                             "'thin', 'standard', '16K', 'default') RETURNING id::text, drive_name",
                             {name, pool_id});
  };
  auto served = add("served", pool);
  add("vanished", pool);
  add("elsewhere", "pool-unknown");
  auto drives = NewDriveManager(log_.Logger(), zdc_, "sundrel");
  drives->Create(pool, served.Get<std::string>(1), 1, std::nullopt);
  const std::string file = lun_path + "/" + served.Get<std::string>(1) + "/lun";
  TruncateFile(vask::ctx::Background(), file, 1);
  NewTargetCLIManager(log_.Logger(), "/config")->CreateLUN(vask::ctx::Background(), served.Get<std::string>(0), file,
                                                            served.Get<std::string>(0));

  auto luns = service_->ListLUNs(vask::ctx::Background(), ListLunsOptions{.expand_status = true});
  std::map<std::string, std::string> status;
  for (const auto& l : luns) status[l.name] = l.status;
  EXPECT_EQ(status["served"], "optimal");
  EXPECT_EQ(status["vanished"], "configFSLUNMissing");
  EXPECT_EQ(status["elsewhere"], "poolStorageNotFound");
}

}  // namespace
}  // namespace sundrel::iscsi
