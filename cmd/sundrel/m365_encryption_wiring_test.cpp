// Encryption of a Microsoft 365 backup task through the wiring: the pool's
// password set through the storage pool encryption manager, a task backed up
// by the program's own loop from platformd's Graph stand-in and encrypted
// over HTTP; deleting the pool's password first decrypts the task through
// the backup's handler, and only then the password goes.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/m365_family.h"
#include "cmd/sundrel/m365_wiring_fixture.h"
#include "internal/encryption/storage/manager.h"
#include "internal/model/user.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;
using DiskState = sundrel::protect::repository::v2::DiskEncryptionState;

class M365EncryptionWiringTest : public testing::M365WiringTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    nlohmann::json c = M365WiringTest::ExtraConfig();
    c["encryption"] = EncryptionConfig();
    return c;
  }
  // Starts the program with its key file and the tenant's user at the
  // stand-in; the owner's pool gets a password, cached as an unlock or a
  // verification leaves it. False, to end the test, when something of it
  // is missing.
  bool StartOnAPoolWithAPassword() {
    if (!Ready()) return false;
    StartWithCredentialKey();
    if (HasFatalFailure()) return false;
    EXPECT_NE(s_->m365, nullptr) << Logs();
    EXPECT_NE(s_->encryption->PoolEncryption(), nullptr) << Logs();
    if (!s_->m365 || !s_->encryption->PoolEncryption()) return false;
    AddTenantWithUser();
    s_->encryption->PoolEncryption()->SetupPassword(vask::ctx::Background(), pool_, "wiring-secret");
    s_->encryption->PoolEncryption()->Passwords().VerifyPassword(pool_, "wiring-secret");
    EXPECT_TRUE(s_->encryption->PoolEncryption()->IsStoragePoolUnlocked(pool_));
    return s_->encryption->PoolEncryption()->IsStoragePoolUnlocked(pool_);
  }
  DiskState Disk(const std::string& task_id) {
    return s_->m365->Backup().OpenTask(task_id)->EncryptionDiskStateExhaustive();
  }
};

TEST_F(M365EncryptionWiringTest, APoolPasswordGoesOnlyAfterItsTaskIsDecrypted) {
  if (!StartOnAPoolWithAPassword()) return;
  Control("POST", "/tenants/tenant-1/drives/drive-u1/items", {{"name", "a.txt"}, {"content", "secret bytes"}});
  const auto mona = AddAccount("mona", false, true);
  const std::string task_id = BackUpOnce(mona);
  ASSERT_FALSE(task_id.empty());
  s_->m365->Backup().OpenTask(task_id)->Repo()->SealAllActivePacks();

  const std::string path = "/api/v2/m365-backup/tasks/" + task_id;
  auto r = JSON("PATCH", path, mona, {{"encryptionEnabled", true}});
  ASSERT_EQ(r.status, 200) << r.body << Logs();
  ASSERT_TRUE(Eventually([&] {
    auto got = JSON("GET", path, mona, json::object());
    json j = json::parse(got.body, nullptr, false);
    return j.is_object() && j.contains("encryptionMigrationState") &&
           j["encryptionMigrationState"]["status"] == "completed";
  }, 30s)) << Logs();
  ASSERT_EQ(Disk(task_id), DiskState::kEncrypted);
  // The pool's key protects the task's data now: the key cannot be made anew.
  EXPECT_TRUE(s_->m365->Backup().HasPendingEncryptedData(vask::ctx::Background(), pool_));

  sundrel::model::NosUser admin;
  admin.id = mona.basic.id;
  admin.full_name = "Mona";
  s_->encryption->PoolEncryption()->DeletePassword(vask::ctx::Background(), admin, pool_);
  ASSERT_TRUE(Eventually([&] { return Logs().find("has been removed successfully") != std::string::npos; }, 60s))
      << Logs();
  const std::string logs = Logs();
  const auto decrypted = logs.find("M365 decryption migrations completed for storage pool " + pool_);
  ASSERT_NE(decrypted, std::string::npos) << logs;
  EXPECT_LT(decrypted, logs.find("has been removed successfully"));
  EXPECT_FALSE(s_->m365->Backup().GetTask(task_id).encryption_enabled);
  EXPECT_EQ(Disk(task_id), DiskState::kPlaintext);
  EXPECT_FALSE(s_->encryption->PoolEncryption()->Passwords().HasMasterKey(pool_));
  EXPECT_EQ(logs.find("wiring-secret"), std::string::npos);
}

// The family owns the service; the routes, the pools' hooks, the pool
// encryption manager (whose handler it is) and the console backup that were
// handed a part of it keep none of it past the program's teardown, also
// with a backed-up task open on an encrypted pool.
TEST_F(M365EncryptionWiringTest, TheServiceGoesWithTheProgram) {
  if (!StartOnAPoolWithAPassword()) return;
  const auto mona = AddAccount("mona", false, true);
  ASSERT_FALSE(BackUpOnce(mona).empty());
  EXPECT_FALSE(s_->m365->Backup().HasPendingEncryptedData(vask::ctx::Background(), pool_));
  const std::weak_ptr<const sundrel::protect::m365backup::service::Service> service = s_->m365->BackupLifetime();
  RunTeardown();
  EXPECT_TRUE(service.expired()) << "held " << service.use_count() << " times";
  // Its workers were stopped by its own step of the teardown list.
  EXPECT_NE(Logs().find("stopping m365backup service..."), std::string::npos) << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
