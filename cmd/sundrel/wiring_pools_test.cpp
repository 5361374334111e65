// The start-up wiring in this process against platformd: the LVM/Btrfs
// backend on its firmware stand-in, its configuration daemon and its
// directory, over a real PostgreSQL. The first pool made on the stand-in
// gets the console owner's personal drive, and a console restore provisions
// the pools again.
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace multipool = sundrel::storage::multipool;
using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class WiringPoolsTest : public testing::WiringPlatformdTest {
 protected:
  // The wiring, with the test's own hooks on the pool manager.
  void Init() {
    InitApplication(*app_, *s_);
    hooks_.Adopt(s_->storage->Pools()->AddOnStoragePoolReadyCallback(
        [this](const multipool::Context&, const multipool::StoragePoolReadyData& d) { Add("ready " + d.id); }));
    hooks_.Adopt(s_->storage->Pools()->AddOnProvisionStateUpdatedCallback(
        [this](const multipool::Context&, const multipool::ProvisionStateUpdateData& d) {
          Add("state " + d.id + " " + std::to_string(d.state));
        }));
    ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  }

  // The console owner in the directory and its users row applying a stored
  // profile without a drive, as a new console has them.
  sundrel::model::User AddOwner(const std::string& name) { return AddUser(name, true); }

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

  std::mutex mu_;
  std::vector<std::string> journal_;
  // The test's hooks, taken back before the journal goes.
  vask::observer::hooks::Handle hooks_;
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
      << "state " << s_->storage->Pools()->GetProvisionState(id) << "\n" << Logs();

  // The created hook put the owner's drive on the first pool: the profile
  // row, the folder and its quota at the daemon.
  EXPECT_EQ(s_->storage->Pools()->GetProvisionState(id), multipool::kProvisioned);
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
  // The ready pool has the snapshots' metadata folder, for the owner only.
  const std::string metadata = service_path + "/.snapshot_metadata";
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(metadata); }, 5s)) << Logs();
  EXPECT_EQ(fs::status(metadata).permissions() & fs::perms::all, fs::perms::owner_all);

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
  EXPECT_EQ(s_->storage->Pools()->GetProvisionState(id), multipool::kProvisioned);
  EXPECT_EQ(Paths("OP_DRIVE_CREATE", "driveCreate").size(), 1u);
  EXPECT_TRUE(fs::is_directory(drive));
  EXPECT_EQ(profile()->Get<std::string>("pool"), id);
}

}  // namespace
}  // namespace sundrel::cmd
