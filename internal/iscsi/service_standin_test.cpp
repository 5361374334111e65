// The service over the multi-pool manager fed by the LVM/Btrfs stand-in,
// in the order start-up uses: Init, then the pool-ready hook of a pool made
// on the stand-in; the datasets come from the hosted configuration daemon,
// the kernel target from the stand-in target tools.

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/eventcenter/center.h"
#include "internal/features/features.h"
#include "internal/iscsi/errors.h"
#include "internal/network/source.h"
#include "internal/iscsi/service_impl.h"
#include "internal/iscsi/service_testing.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/run.h"
#include "internal/storage/lvm_service.h"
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

// Fixture that puts a migrated temporary database, a storage service, a daemon client and a pool
// manager under the service, but leaves building the Service itself to the test. The manager is
// left unstarted too, because the pool-ready hook has to be registered before a pool can become
// ready. When SetUp stops early for want of a database server, db_ stays null and the tests return
// at once.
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
      // Slot 1 becomes sda with serial SER1, slot 2 becomes sdb with SER2, both of 4 × 2^40 bytes.
      // CreatePool names these same two slots, so the two places must stay in step.
      platform::control::Disk d;
      d.device = std::string("sd") + (slot[0] == '1' ? "a" : "b");
      d.serial = std::string("SER") + slot;
      d.size = 4ull << 40;
      d.rpm = 7200;
      control().PutDisk({false, slot}, d);
    }
    for (const auto& [verb, _] : store().ToolBehaviours()) control().ClearToolBehaviour(verb);
    // The sandbox's configfs and saved target configuration start empty for
    // every test, also when the tests share one process.
    for (const char* dir : {"/config", "/etc/target"}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    // What the kernel shows once its target modules are loaded.
    fs::create_directories("/config/target/core");
    fs::create_directories("/config/target/iscsi");
    auto config = ConfigWithEndpoints(nlohmann::json::object());
    vask::config::Section section("storage", config.at("storage"));
    storage::LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    storage_ = storage::NewLvmService(vask::logger::Logger(), db_, &section, o);
    storage_->Connect();
    // Disks are reported through a stream, so the fixture polls until both are known; a pool asked
    // for earlier could miss a slot. A failed ASSERT here is fatal, so the test body does not run,
    // while TearDown still does.
    ASSERT_TRUE(Eventually([&] { return storage_->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
    zdc_ = std::make_shared<client::Client>(config.at("zdc").at("socket").get<std::string>());
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths("/volume"), [] { return std::string(); }));
    manager_ = std::make_shared<multipool::Manager>(vask::logger::Logger(), *zdc_, paths_);
  }
  // Takes things down from the user to the used: the service stops first, then the manager that
  // calls its hook, then the storage the manager was started on. The null checks are needed
  // because SetUp may have returned before these were made.
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (manager_) manager_->Stop();
    service_.reset();
    manager_.reset();
    if (storage_) storage_->Disconnect();
    storage_.reset();
    PlatformdTest::TearDown();
  }
  // Makes a raid1 pool and returns the id carried by its pool.added event. The subscriber is
  // registered before the pool is asked for, so the event cannot slip by unseen. After 15 seconds
  // without an event it records a failure and returns an empty string, so callers have to check
  // the result before building paths or rows from it.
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
    // The subscriber's lambda refers to mu and id, which are locals, so it has to be detached
    // before this function returns, also when the wait timed out.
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
  zdpath::ServicePaths paths_;
  std::shared_ptr<multipool::Manager> manager_;
  std::unique_ptr<Service> service_;
  // The service's pool-ready hook; goes before the service.
  vask::observer::hooks::Handle pool_ready_;
};

// Covers two things in turn: what Init and the pool-ready hook do by themselves, and how ListLUNs
// tells a healthy LUN from one without a backstore and one without a pool. Service is built
// directly, so NewService's choice between the real and the no-op service plays no part.
TEST_F(ISCSIStandInTest, StartUpThenAReadyPoolGivesItsDatasetsAndStatuses) {
  if (!db_) return;
  ServiceDeps d;
  d.logger = log_.Logger();
  d.db = db_;
  d.zdc = zdc_.get();
  d.service_paths = &paths_;
  d.pools = PoolsOf(manager_);
  service_ = std::make_unique<Service>(std::move(d));
  service_->Init();  // no provisioned pool yet: the migration only
  EXPECT_FALSE(db_->QueryRow("SELECT 1 FROM key_values WHERE key = $1", {std::string(kPerformanceParamsMigrationKey)}));
  bool migrated = false;
  for (const auto& c : store().Commands()) {
    migrated |= c.via_sudo && c.argv == std::vector<std::string>{kConfigFSScript, "migrate-host-group-performance-params"};
  }
  EXPECT_TRUE(migrated);

  pool_ready_ = manager_->AddOnStoragePoolReadyCallback(service_->OnStoragePoolReady());
  manager_->Start(storage_);
  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty());
  const std::string lun_path = "/volume/" + pool + "/.srv/.sundrel/.iSCSI/.lun";
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(lun_path); }, 20s)) << "the hook made no .lun dataset";

  // One LUN served by the kernel target, one whose backstore is gone, one on
  // a pool the manager does not know.
  auto add = [&](const std::string& name, const std::string& pool_id) {
    // Writes the row straight into the table, past CreateLUN, so that no dataset, file or
    // backstore comes with it. Column 0 of the result is the id, column 1 the generated drive_name
    // that names the dataset's directory.
    return db_->MustQueryRow("INSERT INTO iscsi_luns (name, drive_name, storage_pool_id, quota_gb, provision_type, "
                             "data_sync, record_size, compression_level) VALUES ($1, gen_random_uuid()::text, $2, 1, "
                             "'thin', 'standard', '16K', 'default') RETURNING id::text, drive_name",
                             {name, pool_id});
  };
  auto served = add("served", pool);
  add("vanished", pool);
  add("elsewhere", "pool-unknown");
  auto drives = NewDriveManager(log_.Logger(), *zdc_, paths_, "sundrel");
  // Builds by hand what a served LUN needs beyond its row: the dataset, a file of 1 × 10^9 bytes
  // to match quota_gb 1, and a backstore named by the LUN's id, the name the service looks for.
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
  // This row has no backstore either, so the expectation also fixes which finding wins: the
  // unknown pool is reported ahead of the missing backstore.
  EXPECT_EQ(status["elsewhere"], "poolStorageNotFound");
}

// A console whose eth0 alone has a private address (sys id 22 has eth0 to eth2).
class Eth0 final : public network::Source {
 public:
  std::optional<orvane::network::Network> Network() const override {
    orvane::network::Network n;
    n.interfaces["eth0"] = {{.address = "10.0.0.5", .family = "IPv4"}};
    return n;
  }
  std::vector<orvane::network::ClientNetwork> ClientNetworks() const override { return {}; }
};


// The real service over a console with eth0 at 10.0.0.5, started the way
// start-up does it, on a pool made on the stand-in once its pool-ready hook
// (orphan recovery, restore and the walk) has run.
class ISCSIChangesTest : public ISCSIStandInTest {
 protected:
  // Brings up the service with network and hardware, makes a pool and waits for the log line that
  // ends the pool-ready walk. That wait matters: the walk holds the operation lock, and a change
  // tried meanwhile could give up after 2 seconds as busy. Returns the pool's id, or an empty
  // string when no pool came up.
  std::string StartOnAPool(std::shared_ptr<eventcenter::EventCenter> center = nullptr) {
    ServiceDeps d;
    d.logger = log_.Logger();
    d.db = db_;
    d.zdc = zdc_.get();
    d.service_paths = &paths_;
    d.pools = PoolsOf(manager_);
    d.network = &network_;
    d.hardware = std::make_shared<testing::Model22>();
    d.events = std::move(center);
    service_ = std::make_unique<Service>(std::move(d));
    service_->Init();
    pool_ready_ = manager_->AddOnStoragePoolReadyCallback(service_->OnStoragePoolReady());
    manager_->Start(storage_);
    const std::string pool = CreatePool();
    if (pool.empty()) return pool;
    EXPECT_TRUE(Eventually([&] { return log_.Contains("db and configfs configurations synchronized successfully"); },
                           20s))
        << "the pool-ready walk did not finish";
    if (HasFailure()) {
      for (const auto& l : log_.Lines()) ADD_FAILURE() << l;
    }
    return pool;
  }

  // The service is given a plain pointer to this member, and as part of the derived class it is
  // destroyed before the base's service_. This works because TearDown has already reset the
  // service by then.
  Eth0 network_;
};

// Takes a thick LUN through creation into a host group, event reports, a refused duplicate and
// unmounting, then a thin one through creation and deletion. Outcomes are read from the table, the
// dataset, the file and the kernel view instead of from the service's answers alone.
TEST_F(ISCSIChangesTest, ALUNIsCreatedIntoAHostGroupDeletedAndUnmountedOnTheStandIns) {
  if (!db_) return;
  auto reported = std::make_shared<testing::Recorder>();
  auto center = std::make_shared<eventcenter::EventCenter>(reported);
  auto reported_handle = center->Attach(reported);
  const std::string pool = StartOnAPool(center);
  ASSERT_FALSE(pool.empty());
  const std::string lun_dir = "/volume/" + pool + "/.srv/.sundrel/.iSCSI/.lun";
  const auto ctx = vask::ctx::Background();

  CreateHostGroupOptions g;
  g.name = "A";
  g.target_iqn = "iqn.2024-01.com.example:a";
  g.interfaces = {{.interface_name = "eth0"}};
  g.initiators = {{"iqn.2024-01.a.b:h1", "linux"}, {"iqn.2024-01.a.b:h2", "windows"}};
  HostGroup group = service_->CreateHostGroup(ctx, g);

  CreateLunOptions o;
  o.name = "lun-a";
  o.storage_pool_id = pool;
  o.quota_gb = 5;
  o.provision_type = "thick";
  o.drive_prop = {"standard", "16K", "default", ""};
  o.host_group_ids = {group.id};
  o.performed_by_user = {"4f8d6a52-1d0e-4b8e-9a53-3c9f0e1b2a77", "Ada Admin"};
  LUN lun = service_->CreateLUN(ctx, o);
  EXPECT_EQ(lun.status, "");
  EXPECT_TRUE(lun.active_host_initiators.empty());
  EXPECT_EQ(lun.host_group_ids, std::vector<Uuid>{group.id});
  const std::string id = lun.id.String();

  auto row = db_->MustQueryRow("SELECT drive_name, quota_gb, provision_type FROM iscsi_luns WHERE id = $1", {id});
  const std::string drive = row.Get<std::string>(0);
  EXPECT_EQ(row.Get<int>(1), 5);
  auto drives = NewDriveManager(log_.Logger(), *zdc_, paths_, "sundrel");
  // A thick LUN reserves its full quota, 5 × 10^9 bytes with decimal gigabytes; the thin LUN
  // further down must reserve 0.
  EXPECT_EQ(drives->GetReserved(pool, drive), 5'000'000'000u);
  const std::string file = lun_dir + "/" + drive + "/lun";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5'000'000'000);
  // st_blocks counts units of 512 bytes, so this allows fewer than 2048 blocks, or 1 MiB, for a
  // file 5 × 10^9 bytes long. The space of a thick LUN is held by the dataset's reservation, not
  // by written file blocks.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // sparse

  auto configfs = NewConfigFSManager(log_.Logger(), ConfigFSOptions{});
  ConfigfsView view = configfs->GetAllTargets(ctx);
  ASSERT_TRUE(view.luns.count(id));
  EXPECT_EQ(view.luns[id].backstore_file_path, file);
  EXPECT_EQ(view.luns[id].provision_type, "thick");
  ASSERT_TRUE(view.targets.count(g.target_iqn));
  const auto& target = view.targets[g.target_iqn];
  // Logical indexes start at 1 here, so the group's first LUN sits at 1 and both ACLs map 1 to 1.
  EXPECT_EQ(target.luns.at(1), id);
  ASSERT_EQ(target.acls.size(), 2u);
  for (const auto& [iqn, acl] : target.acls) {
    EXPECT_EQ(acl.lun_mappings, (std::vector<ConfigfsACLLUNMapping>{{1, 1}})) << iqn;
  }
  // This record stored with the file is what orphan recovery can later rebuild a row from, so its
  // id, drive name and quota must equal the row's.
  LUNMetadata meta = configfs->GetLUNMetadata(ctx, file);
  EXPECT_EQ(meta.id, id);
  EXPECT_EQ(meta.drive_name, drive);
  EXPECT_EQ(meta.quota_gb, 5);
  EXPECT_TRUE(fs::exists("/etc/target/saveconfig.json"));

  // Created (both forms), then mapped (new form only), after the group's own.
  ASSERT_TRUE(Eventually([&] { return reported->Messages().size() >= 3; }, 10s));
  ASSERT_TRUE(Eventually([&] {
    auto legacy = reported->Legacy();
    return std::find(legacy.begin(), legacy.end(), "iscsiLunCreated") != legacy.end();
  }, 10s));
  {
    auto messages = reported->Messages();
    EXPECT_THAT(messages.back(), ::testing::HasSubstr("LunMappedToHostGroupV1"));
    EXPECT_THAT(messages[messages.size() - 2], ::testing::HasSubstr("lunSize: \"5 GB\""));
  }

  // A second LUN of the same name is refused before any dataset is made.
  try {
    service_->CreateLUN(ctx, o);
    ADD_FAILURE() << "created twice";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrNameAlreadyExists)) << e.what();
    EXPECT_EQ(std::string(e.what()), "LUN name already exists: lun-a");
  }

  // Unmounting the pool keeps the dataset, its file and its metadata.
  service_->UnmountLUNsByPoolID(ctx, pool);
  EXPECT_FALSE(db_->QueryRow("SELECT 1 FROM iscsi_luns WHERE id = $1", {id}));
  EXPECT_FALSE(db_->QueryRow("SELECT 1 FROM iscsi_target_luns WHERE lun_id = $1", {id}));
  EXPECT_FALSE(configfs->GetAllTargets(ctx).luns.count(id));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(configfs->GetLUNMetadata(ctx, file).id, id);

  // A fresh LUN is deleted with all of it.
  o.name = "lun-b";
  o.provision_type = "thin";
  o.host_group_ids = {};
  LUN b = service_->CreateLUN(ctx, o);
  const std::string b_drive =
      db_->MustQueryRow("SELECT drive_name FROM iscsi_luns WHERE id = $1", {b.id.String()}).Get<std::string>(0);
  EXPECT_EQ(drives->GetReserved(pool, b_drive), 0u);
  service_->DeleteLUN(ctx, {b.id, o.performed_by_user});
  EXPECT_FALSE(fs::exists(lun_dir + "/" + b_drive));
  EXPECT_FALSE(configfs->GetAllTargets(ctx).luns.count(b.id.String()));
  EXPECT_FALSE(db_->QueryRow("SELECT 1 FROM iscsi_luns WHERE id = $1", {b.id.String()}));
  try {
    service_->DeleteLUN(ctx, {b.id, {}});
    ADD_FAILURE() << "deleted twice";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrLUNNotFound));
  }
}

// Checks that a walk takes the stored rows as the truth: file length, dataset properties and
// kernel target are damaged behind the service's back, and one SyncConfigFS call has to put them
// right.
TEST_F(ISCSIChangesTest, TheWalkBringsTheKernelTargetAndTheDatasetsInLineWithTheRows) {
  if (!db_) return;
  const std::string pool = StartOnAPool();
  ASSERT_FALSE(pool.empty());
  const auto ctx = vask::ctx::Background();
  auto configfs = NewConfigFSManager(log_.Logger(), ConfigFSOptions{});
  auto drives = NewDriveManager(log_.Logger(), *zdc_, paths_, "sundrel");

  // The default host group was completed by the pool-ready walk: its IQN,
  // one portal for eth0's address, and its kernel target.
  auto def = db_->MustQueryRow("SELECT iqn FROM iscsi_targets WHERE id = $1", {std::string(kDefaultHostGroupID)});
  const std::string def_iqn = def.Get<std::string>(0);
  // The prefix has 28 characters, host.group.1. has 13 and the generated ending 10, which makes
  // 51. A mismatch is fatal, because the substr calls below cut at these lengths.
  ASSERT_EQ(def_iqn.size(), std::string(kDefaultIQNPrefix).size() + 13 + 10) << def_iqn;
  EXPECT_EQ(def_iqn.substr(0, std::string(kDefaultIQNPrefix).size() + 13),
            std::string(kDefaultIQNPrefix) + "host.group.1.");
  for (char c : def_iqn.substr(def_iqn.size() - 10)) EXPECT_TRUE(std::isdigit(c) || std::islower(c)) << def_iqn;
  auto portals = db_->Query("SELECT ip_address, port FROM iscsi_target_portals WHERE target_id = $1",
                            {std::string(kDefaultHostGroupID)});
  ASSERT_EQ(portals.Size(), 1u);
  EXPECT_EQ(portals[0].Get<std::string>(0), "10.0.0.5");
  EXPECT_EQ(portals[0].Get<int>(1), 3260);
  EXPECT_TRUE(configfs->GetAllTargets(ctx).targets.count(def_iqn));

  CreateHostGroupOptions g;
  g.name = "A";
  g.target_iqn = "iqn.2024-01.com.example:a";
  g.enabled = true;
  g.interfaces = {{.interface_name = "eth0"}};
  g.initiators = {{"iqn.2024-01.a.b:h1", "linux"}};
  HostGroup group = service_->CreateHostGroup(ctx, g);
  auto lun = [&](const std::string& name, const std::string& type, std::int64_t gb) {
    CreateLunOptions o;
    o.name = name;
    o.storage_pool_id = pool;
    o.quota_gb = gb;
    o.provision_type = type;
    o.drive_prop = {"standard", "16K", "default", ""};
    o.host_group_ids = {group.id};
    LUN l = service_->CreateLUN(ctx, o);
    const std::string drive =
        db_->MustQueryRow("SELECT drive_name FROM iscsi_luns WHERE id = $1", {l.id.String()}).Get<std::string>(0);
    return std::make_pair(l, drive);
  };
  // The order of creation sets the logical indexes: a gets 1, b gets 2 and c gets 3. The maps
  // expected below, with keys 1 and 3, depend on it.
  auto [a, a_drive] = lun("lun-a", "thick", 2);
  auto [b, b_drive] = lun("lun-b", "thin", 1);
  auto [c, c_drive] = lun("lun-c", "thin", 3);
  const std::string lun_dir = "/volume/" + pool + "/.srv/.sundrel/.iSCSI/.lun/";

  // Damage: b's file is gone, c's file is short, a lost its reservation
  // and carries a refquota, A's kernel target is gone.
  fs::remove(lun_dir + b_drive + "/lun");
  fs::resize_file(lun_dir + c_drive + "/lun", 1000);
  client::Prop broken;
  // a is thick with 2 GB, so the walk must bring its reservation from 0 back to 2 × 10^9 and
  // remove the refquota.
  broken.reservation = 0;
  broken.refquota = 5'000'000'000;
  drives->UpdateProperties(pool, a_drive, broken);
  NewTargetCLIManager(log_.Logger(), "/config")->DeleteTarget(ctx, g.target_iqn);
  // A row of a pool that is not provisioned is left alone.
  db_->Exec("INSERT INTO iscsi_luns (name, drive_name, storage_pool_id, quota_gb, provision_type, data_sync, "
            "record_size, compression_level) VALUES ('elsewhere', gen_random_uuid()::text, 'pool-absent', 1, 'thin', "
            "'standard', '16K', 'default')");

  service_->SyncConfigFS(ctx);
  ConfigfsView view = configfs->GetAllTargets(ctx);
  // b is the case that is not repaired: its backstore has to go, while its row must still be
  // found.
  EXPECT_FALSE(view.luns.count(b.id.String())) << "the backstore of a missing file stays";
  EXPECT_TRUE(db_->QueryRow("SELECT 1 FROM iscsi_luns WHERE id = $1", {b.id.String()})) << "the row goes";
  EXPECT_EQ(fs::file_size(lun_dir + c_drive + "/lun"), 3'000'000'000u);
  auto props = drives->GetProperties(pool, a_drive, {"reservation", "refquota"});
  ASSERT_TRUE(props);
  EXPECT_EQ(props->reservation.value_or(0), 2'000'000'000u);
  EXPECT_EQ(props->refquota.value_or(0), 0u);
  ASSERT_TRUE(view.targets.count(g.target_iqn)) << "the target is made again";
  const auto& target = view.targets[g.target_iqn];
  EXPECT_TRUE(target.enable);
  EXPECT_EQ(target.portals.size(), 1u);
  // a and c at their indexes 1 and 3, b (not usable) left out, in the target
  // and in the ACL.
  EXPECT_EQ(target.luns, (std::map<int, std::string>{{1, a.id.String()}, {3, c.id.String()}}));
  ASSERT_EQ(target.acls.size(), 1u);
  EXPECT_EQ(target.acls.begin()->second.lun_mappings, (std::vector<ConfigfsACLLUNMapping>{{1, 1}, {3, 3}}));

  // A second walk keeps the default group's IQN and portal.
  service_->SyncConfigFS(ctx);
  // A walk that generated the IQN anew would show up here, as its ten-character ending would
  // almost surely differ.
  EXPECT_EQ(db_->MustQueryRow("SELECT iqn FROM iscsi_targets WHERE id = $1", {std::string(kDefaultHostGroupID)})
                .Get<std::string>(0),
            def_iqn);
  EXPECT_EQ(db_->Query("SELECT 1 FROM iscsi_target_portals WHERE target_id = $1", {std::string(kDefaultHostGroupID)})
                .Size(),
            1u);
}

// Exercises the last stage of an IQN change. The target is built under the new name and the old
// one deleted at the end, so after a later failure the old target is no longer there to fall back
// on and has to be built again from the stored row.
TEST_F(ISCSIChangesTest, AnIQNChangeFailingAfterTheOldTargetWentBuildsTheOldTargetAgain) {
  if (!db_) return;
  const std::string pool = StartOnAPool();
  ASSERT_FALSE(pool.empty());
  const auto ctx = vask::ctx::Background();
  CreateHostGroupOptions g;
  g.name = "A";
  g.target_iqn = "iqn.2024-01.com.example:a";
  g.enabled = true;
  g.interfaces = {{.interface_name = "eth0"}};
  g.initiators = {{"iqn.2024-01.a.b:h1", "linux"}};
  HostGroup group = service_->CreateHostGroup(ctx, g);
  CreateLunOptions o;
  o.name = "lun-a";
  o.storage_pool_id = pool;
  o.quota_gb = 1;
  o.provision_type = "thin";
  o.drive_prop = {"standard", "16K", "default", ""};
  o.host_group_ids = {group.id};
  LUN lun = service_->CreateLUN(ctx, o);

  // The save after the old target was deleted fails.
  platform::control::ToolBehaviour refuse;
  refuse.exit_code = 1;
  refuse.stderr_text = "saveconfig refused";
  // Has to come after the group and the LUN are created, as those changes save the configuration
  // too and would meet the refusal.
  store().SetToolBehaviour("targetcli saveconfig", refuse);
  UpdateHostGroupOptions u;
  u.target_iqn = "iqn.2024-01.com.example:b";
  try {
    service_->UpdateHostGroup(ctx, group.id, u);
    ADD_FAILURE() << "updated";
  } catch (const vask::errors::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("targetcli save config failed"));
  }
  store().ClearToolBehaviour("targetcli saveconfig");
  // Tells a rebuilt target from one that was not deleted in the first place, which the view below
  // could not.
  EXPECT_TRUE(log_.Contains("rebuilt the kernel target iqn.2024-01.com.example:a"));

  ConfigfsView view = NewConfigFSManager(log_.Logger(), ConfigFSOptions{})->GetAllTargets(ctx);
  EXPECT_FALSE(view.targets.count("iqn.2024-01.com.example:b"));
  ASSERT_TRUE(view.targets.count("iqn.2024-01.com.example:a"));
  const auto& t = view.targets["iqn.2024-01.com.example:a"];
  EXPECT_TRUE(t.enable);
  EXPECT_EQ(t.portals.size(), 1u);
  EXPECT_EQ(t.luns, (std::map<int, std::string>{{1, lun.id.String()}}));
  ASSERT_EQ(t.acls.size(), 1u);
  EXPECT_EQ(t.acls.begin()->second.lun_mappings, (std::vector<ConfigfsACLLUNMapping>{{1, 1}}));
  // The failed update must leave the stored IQN as it was, in agreement with the rebuilt kernel
  // target.
  EXPECT_EQ(db_->MustQueryRow("SELECT iqn FROM iscsi_targets WHERE id = $1", {group.id.String()}).Get<std::string>(0),
            "iqn.2024-01.com.example:a");
}

// Unmounting a pool drops the LUN rows but keeps the datasets with their metadata. This test
// checks that recovery turns such a leftover into a row again, and what changes on the way: the
// group mapping is lost, a taken name gets a suffix and the high compression level becomes
// default.
TEST_F(ISCSIChangesTest, AReadyPoolGetsItsOrphanLUNsBackWithoutMappings) {
  if (!db_) return;
  const std::string pool = StartOnAPool();
  ASSERT_FALSE(pool.empty());
  const auto ctx = vask::ctx::Background();
  CreateHostGroupOptions g;
  g.name = "A";
  g.target_iqn = "iqn.2024-01.com.example:a";
  g.interfaces = {{.interface_name = "eth0"}};
  HostGroup group = service_->CreateHostGroup(ctx, g);
  CreateLunOptions o;
  o.name = "orphan";
  o.storage_pool_id = pool;
  o.quota_gb = 2;
  o.provision_type = "thin";
  o.drive_prop = {"standard", "16K", "high", ""};
  o.host_group_ids = {group.id};
  LUN lun = service_->CreateLUN(ctx, o);
  const std::string id = lun.id.String();

  // The pool goes away with its LUNs, and another LUN takes the name.
  service_->UnmountLUNsByPoolID(ctx, pool);
  // Mapped to no group, so a LUN found on A's target at the end could not be this one.
  o.host_group_ids = {};
  o.drive_prop = {"standard", "16K", "default", ""};
  service_->CreateLUN(ctx, o);

  // The second LUN has a row and is no orphan; the first has its dataset and metadata alone. Its
  // name is taken by now, so it comes back as orphan-recovered-1, under its old id.
  service_->RecoverOrphanLUNs(ctx, pool);
  auto row = db_->MustQueryRow("SELECT name, quota_gb, compression_level FROM iscsi_luns WHERE id = $1", {id});
  EXPECT_EQ(row.Get<std::string>(0), "orphan-recovered-1");
  EXPECT_EQ(row.Get<int>(1), 2);
  EXPECT_EQ(row.Get<std::string>(2), "default");  // "high" is not kept
  EXPECT_TRUE(log_.Contains("recovered LUN"));
  // Nothing is recovered twice.
  service_->RecoverOrphanLUNs(ctx, pool);
  // Two rows: the recovered LUN and the one that took its name. A repeated recovery would make it
  // three.
  EXPECT_EQ(db_->MustQueryRow("SELECT count(*) FROM iscsi_luns").Get<std::int64_t>(0), 2);

  service_->SyncConfigFS(ctx);
  ConfigfsView view = NewConfigFSManager(log_.Logger(), ConfigFSOptions{})->GetAllTargets(ctx);
  EXPECT_TRUE(view.luns.count(id)) << "the walk gives it a backstore again";
  EXPECT_TRUE(view.targets.at(g.target_iqn).luns.empty()) << "its mapping does not come back";
  EXPECT_FALSE(db_->QueryRow("SELECT 1 FROM iscsi_target_luns WHERE lun_id = $1", {id}));
}

}  // namespace
}  // namespace sundrel::iscsi
