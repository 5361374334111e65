// The storage pool encryption manager in this process against platformd's
// stand-ins over a real PostgreSQL: it is built from the section
// "encryption" with its key pair made owner-only at first start, a pool that
// becomes ready without a password stays as it is, and the teardown saves
// the unlocked pools when caching is on. The hooks the encryption family
// leaves with the managers that outlive it keep none of its managers.
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/encryption/storage/manager.h"
#include "internal/model/policy.h"
#include "internal/shareddrive/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "pkg/fskvstore/fskvstore.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

int Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class PoolEncryptionWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"encryption",
             {{"accessToken",
               {{"expiration", "10m"},
                {"privateKey", (dir_ / "keys/encryption_private.pem").string()},
                {"publicKey", (dir_ / "keys/encryption_public.pem").string()}}},
              {"password", {{"dir", ".encryption_password"}}},
              {"kvstore", {{"dir", (dir_ / "encryption/kvstore").string()}}},
              {"cache", {{"enable", true}}}}}};
  }
};

TEST_F(PoolEncryptionWiringTest, ManagerFollowsPoolsAndSavesTheCacheAtTeardown) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->encryption->PoolEncryption(), nullptr) << Logs();
  EXPECT_EQ(Mode(dir_ / "keys/encryption_private.pem"), 0600);
  EXPECT_EQ(Mode(dir_ / "keys"), 0700);
  EXPECT_EQ(Mode(dir_ / "encryption/kvstore"), 0700);

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return Logs().find("storage pool " + id + "'s password is not set") != std::string::npos; },
                         20s))
      << Logs();

  auto& passwords = s_->encryption->PoolEncryption()->Passwords();
  passwords.SetupPassword(id, "wiring-secret");
  passwords.VerifyPassword(id, "wiring-secret");
  const fs::path folder = "/volume/" + id + "/.srv/.sundrel/.encryption_password";
  EXPECT_EQ(Mode(folder), 0700);
  EXPECT_EQ(Mode(folder / "passwd"), 0600);

  // The persisted cache is sealed with the console's MAC, known once the
  // console core is connected.
  StartServers();
  ASSERT_TRUE(Eventually([&] { return !app_->NCore().SysInfoSnapshot().mac.empty(); }, 15s)) << "the console's MAC";
  s_->teardowns.Run(app_->Logger("app"));
  const fs::path cache = dir_ / "encryption/kvstore" / sundrel::fskvstore::FileName("encCachekey");
  EXPECT_EQ(Mode(cache), 0600) << Logs();
  EXPECT_NE(Logs().find("cache stored to system"), std::string::npos);
  EXPECT_EQ(Logs().find("wiring-secret"), std::string::npos);
}

// A caller may still hold the user service and the shared drives when the
// program's teardown ends: the hooks the family left with them (the users'
// post-delete, transfer and trash lists, the drives' change subscribers)
// hold none of its managers, and do nothing once those are gone.
TEST_F(PoolEncryptionWiringTest, HooksLeftWithLongerLivedManagersKeepNoneOfTheFamily) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->encryption->PoolEncryption(), nullptr) << Logs();
  ASSERT_NE(s_->encryption->Migrator(), nullptr) << "the stand-in console runs Btrfs";
  std::shared_ptr<sundrel::userservice::UserService> users = s_->users->SharedService();
  std::shared_ptr<sundrel::shareddrive::Manager> drives =
      s_->shared_drives ? s_->shared_drives->SharedManager() : nullptr;
  ASSERT_NE(users, nullptr);
  ASSERT_NE(drives, nullptr);
  const std::vector<std::pair<std::string, std::weak_ptr<const void>>> family = {
      {"pool encryption", s_->encryption->PoolEncryptionLifetime()},
      {"migrator", s_->encryption->MigratorLifetime()},
      {"engine", s_->encryption->EncryptorLifetime()},
      {"drive tasks", s_->encryption->DriveTasksLifetime()},
      {"drive encryption statuses", s_->encryption->StatusesLifetime()},
      {"pool init", s_->encryption->PoolInitLifetime()}};
  RunTeardown();
  for (const auto& [name, lifetime] : family) {
    EXPECT_TRUE(lifetime.expired()) << name << " is still held " << lifetime.use_count() << " times";
  }
  sundrel::model::Policy profile;
  profile.basic.id = sundrel::model::Uuid::NewRandom();
  profile.storage_pool_id = "1";
  EXPECT_FALSE(users->RunPostSystemTrashDeleteFns(profile).has_value());
  EXPECT_FALSE(users->RunPostPersonalDriveTransferFns("nobody", "", profile).has_value());
}

}  // namespace
}  // namespace sundrel::cmd
