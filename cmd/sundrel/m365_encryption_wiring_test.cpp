// Encryption of a Microsoft 365 backup task through the wiring: the pool's
// password set through the storage pool encryption manager, a task backed up
// by the program's own loop from platformd's Graph stand-in and encrypted
// over HTTP; deleting the pool's password first decrypts the task through
// the backup's handler, and only then the password goes.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  DiskState Disk(const std::string& task_id) {
    return s_->m365backup->OpenTask(task_id)->EncryptionDiskStateExhaustive();
  }
};

TEST_F(M365EncryptionWiringTest, APoolPasswordGoesOnlyAfterItsTaskIsDecrypted) {
  if (!Ready()) return;
  StartWithCredentialKey();
  ASSERT_NE(s_->m365backup, nullptr) << Logs();
  ASSERT_NE(s_->pool_encryption, nullptr) << Logs();
  AddTenantWithUser();
  Control("POST", "/tenants/tenant-1/drives/drive-u1/items", {{"name", "a.txt"}, {"content", "secret bytes"}});
  const auto mona = AddAccount("mona", false, true);
  s_->pool_encryption->SetupPassword(vask::ctx::Background(), pool_, "wiring-secret");
  // The password cached, as an unlock or a verification leaves it.
  s_->pool_encryption->Passwords().VerifyPassword(pool_, "wiring-secret");
  ASSERT_TRUE(s_->pool_encryption->IsStoragePoolUnlocked(pool_));
  const std::string task_id = BackUpOnce(mona);
  ASSERT_FALSE(task_id.empty());
  s_->m365backup->OpenTask(task_id)->Repo()->SealAllActivePacks();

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
  EXPECT_TRUE(s_->m365backup->HasPendingEncryptedData(vask::ctx::Background(), pool_));

  sundrel::model::NosUser admin;
  admin.id = mona.basic.id;
  admin.full_name = "Mona";
  s_->pool_encryption->DeletePassword(vask::ctx::Background(), admin, pool_);
  ASSERT_TRUE(Eventually([&] { return Logs().find("has been removed successfully") != std::string::npos; }, 60s))
      << Logs();
  const std::string logs = Logs();
  const auto decrypted = logs.find("M365 decryption migrations completed for storage pool " + pool_);
  ASSERT_NE(decrypted, std::string::npos) << logs;
  EXPECT_LT(decrypted, logs.find("has been removed successfully"));
  EXPECT_FALSE(s_->m365backup->GetTask(task_id).encryption_enabled);
  EXPECT_EQ(Disk(task_id), DiskState::kPlaintext);
  EXPECT_FALSE(s_->pool_encryption->Passwords().HasMasterKey(pool_));
  EXPECT_EQ(logs.find("wiring-secret"), std::string::npos);
}

}  // namespace
}  // namespace sundrel::cmd
