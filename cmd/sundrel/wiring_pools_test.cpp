// The start-up wiring in this process against platformd: the LVM/Btrfs
// backend on its firmware stand-in, its configuration daemon and its
// directory, over a real PostgreSQL. The first pool made on the stand-in
// gets the console owner's personal drive, and a console restore provisions
// the pools again.
#include "cmd/sundrel/wiring.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/latest_migration.h"
#include "internal/model/store.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/core/core.h"
#include "pkg/storage/events.h"
#include "pkg/storage/service.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/testing/pgtest.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace multipool = sundrel::storage::multipool;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WiringPoolsTest : public sundrel::platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    dir_ = fs::temp_directory_path() / ("wiring-pools-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "log");

    // Two bays the pool is made of; the storage service reads them when
    // the wiring connects it.
    for (const char* slot : {"1", "2"}) {
      sundrel::platform::control::Disk d;
      d.device = std::string("sd") + (slot[0] == '1' ? "a" : "b");
      d.serial = std::string("SER") + slot;
      d.size = 4ull << 40;
      d.rpm = 7200;
      control().PutDisk({false, slot}, d);
    }

    const auto& s = temp_->Settings();
    json config = ConfigWithEndpoints({
        {"log", {{"level", "info"}, {"folder", (dir_ / "log").string()}, {"errorLog", (dir_ / "log" / "error.log").string()}}},
        {"database", {{"dialect", "postgres"}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
                      {"password", s.password}, {"db", s.db}}},
        {"migration", {{"path", SUNDREL_MIGRATIONS_DIR},
                       {"version", sundrel::cmd::testing::LatestMigration(SUNDREL_MIGRATIONS_DIR)}}},
        {"manifest", {{"name", "sundrel"}, {"version", "0.0.0-test"}}},
        {"nlpgo", {{"getUsersCacheExpiration", "30s"}}},
        {"analytics", {{"retryLimit", 1}}},
        {"messageStream", {{"dir", (dir_ / "stream").string()}}},
        {"backup", {{"dir", "backup"}}},
        {"adoption", {{"enable", false}, {"maxInterfaces", 4}}},
    });
    previous_paths_ = sundrel::zdpath::CurrentServicePathHelper();
    app_ = std::make_unique<orvane::application::Application>(orvane::core::New(config));
  }

  void TearDown() override {
    if (s_ && app_) s_->teardowns.Run(app_->Logger("app"));
    s_.reset();
    if (app_) app_->Disconnect();
    app_.reset();
    if (previous_paths_) sundrel::zdpath::SetServicePathHelper(previous_paths_);
    temp_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    PlatformdTest::TearDown();
  }

  bool Ready() const { return app_ != nullptr; }

  // The wiring, with the test's own hooks on the pool manager.
  void Init() {
    InitApplication(*app_, *s_);
    s_->pools->AddOnStoragePoolReadyCallback(
        [this](const multipool::Context&, const multipool::StoragePoolReadyData& d) { Add("ready " + d.id); });
    s_->pools->AddOnProvisionStateUpdatedCallback(
        [this](const multipool::Context&, const multipool::ProvisionStateUpdateData& d) {
          Add("state " + d.id + " " + std::to_string(d.state));
        });
    ASSERT_TRUE(Eventually([&] { return s_->storage->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  }

  // The console owner in the directory and its users row applying a stored
  // profile without a drive, as a new console has them.
  sundrel::model::User AddOwner(const std::string& name) {
    sundrel::model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = sundrel::model::Uuid::NewRandom();
    sundrel::model::CreateUser(*app_->RawDB(), u);
    sundrel::model::Policy p;
    p.basic.id = u.applied_policy_id;
    p.name = name;
    p.quota = 0;
    p.enable = false;
    p.type = "personal";
    sundrel::model::CreatePolicy(*app_->RawDB(), p);
    json entry = {{"username", name}, {"roles", {{{"system_key", "owner"}, {"level", 1}}}}};
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
    return u;
  }

  // Creates a pool on the stand-in through the wiring's storage service;
  // its id.
  std::string CreatePool() {
    std::string id;
    auto sub = vask::observer::subscriber::New([&](const std::any& v) {
      auto e = std::any_cast<sundrel::storage::PoolAddedEvent>(v);
      std::lock_guard lock(mu_);
      id = e.pool_id;
    });
    auto added = s_->storage->EventObservable(sundrel::storage::kEventPoolAdded);
    added->Register(sub);
    s_->storage->CreatePool(
        sundrel::storage::PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
    bool got = Eventually([&] {
      std::lock_guard lock(mu_);
      return !id.empty();
    }, 15s);
    added->Unregister(sub);
    EXPECT_TRUE(got) << "no pool.added";
    std::lock_guard lock(mu_);
    return id;
  }

  void Add(std::string line) {
    std::lock_guard lock(mu_);
    journal_.push_back(std::move(line));
  }
  int Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), line));
  }
  std::vector<std::string> States(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : journal_) {
      if (l.starts_with("state " + id + " ")) out.push_back(l.substr(7 + id.size()));
    }
    return out;
  }

  // The daemon requests of one operation, as the stand-in recorded them.
  std::vector<json> Requests(const std::string& op) {
    std::vector<json> out;
    for (const auto& r : control().ZdcdRequests()) {
      if (r.value("op", "") == op) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Paths(const std::string& op, const std::string& field) {
    std::vector<std::string> out;
    for (const auto& r : Requests(op)) {
      if (r.contains(field)) out.push_back(r[field].value("path", ""));
    }
    return out;
  }
  // The program's logs, for failure messages.
  std::string Logs() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir_ / "log")) {
      if (e.is_regular_file()) out += "--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
    }
    return out;
  }

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  fs::path dir_;
  std::shared_ptr<const sundrel::zdpath::ServicePathHelper> previous_paths_;
  std::unique_ptr<orvane::application::Application> app_;
  std::unique_ptr<Sundrel> s_ = std::make_unique<Sundrel>();
  std::mutex mu_;
  std::vector<std::string> journal_;
};

TEST_F(WiringPoolsTest, FirstPoolHoldsTheOwnersDriveAndARestoreProvisionsItAgain) {
  if (!Ready()) return;
  Init();
  if (HasFatalFailure()) return;
  const auto owner = AddOwner("olga");
  control().ClearZdcdRequests();

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  const std::string service_path = "/volume/" + id + "/.srv/.sundrel";
  const std::string drive = service_path + "/homes/olga";
  auto profile = [&] {
    return app_->RawDB()->QueryRow(
        "SELECT quota, COALESCE(storage_pool_id, '') AS pool, enable FROM policies WHERE id = $1",
        {owner.applied_policy_id.String()});
  };
  ASSERT_TRUE(Eventually([&] { return profile() && profile()->Get<std::string>("pool") == id; }, 20s))
      << "state " << s_->pools->GetProvisionState(id) << "\n" << Logs();

  // The created hook put the owner's drive on the first pool: the profile
  // row, the folder and its quota at the daemon.
  EXPECT_EQ(s_->pools->GetProvisionState(id), multipool::kProvisioned);
  EXPECT_EQ(Paths("OP_DRIVE_WORKSPACE_INIT", "driveWorkspaceInit"), std::vector<std::string>{service_path});
  EXPECT_EQ(profile()->Get<std::int64_t>("quota"), -1);
  EXPECT_TRUE(profile()->Get<bool>("enable"));
  EXPECT_EQ(Paths("OP_DRIVE_CREATE", "driveCreate"), std::vector<std::string>{drive});
  EXPECT_TRUE(fs::is_directory(drive)) << Logs();
  EXPECT_TRUE(control().ZdcdState()["drives"].contains(drive.substr(1)));
  auto quotas = Requests("OP_DRIVE_QUOTA_SET");
  ASSERT_EQ(quotas.size(), 1u) << json(control().ZdcdRequests()).dump();
  EXPECT_EQ(quotas[0]["driveQuotaSet"].value("path", ""), drive);
  EXPECT_EQ(quotas[0]["driveQuotaSet"].value("limit", ""), "none") << "quota -1 is no limit";
  EXPECT_EQ(Count("ready " + id), 1);
  EXPECT_EQ(States(id), (std::vector<std::string>{"1", "2"}));

  // A restore through the console backup: the post-restore list provisions
  // the pool again and runs its ready hooks again; the pool is no longer
  // new, so the owner's drive is not made a second time.
  const std::string exported = (dir_ / "export").string();
  app_->BackupManager().Backup({.dir = exported});
  app_->BackupManager().Restore({.dir = exported});
  EXPECT_EQ(Paths("OP_DRIVE_WORKSPACE_INIT", "driveWorkspaceInit"),
            (std::vector<std::string>{service_path, service_path}))
      << Logs();
  EXPECT_EQ(Count("ready " + id), 2) << "the ready hooks ran in the restore";
  EXPECT_TRUE(Eventually([&] { return States(id) == std::vector<std::string>{"1", "2", "1", "2"}; }, 5s))
      << ::testing::PrintToString(States(id));
  EXPECT_EQ(s_->pools->GetProvisionState(id), multipool::kProvisioned);
  EXPECT_EQ(Paths("OP_DRIVE_CREATE", "driveCreate").size(), 1u);
  EXPECT_TRUE(fs::is_directory(drive));
  EXPECT_EQ(profile()->Get<std::string>("pool"), id);
}

}  // namespace
}  // namespace sundrel::cmd
