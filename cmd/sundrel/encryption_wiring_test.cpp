// The encryption wiring in this process against platformd's stand-ins over a
// real PostgreSQL: a pool that becomes ready gets its mode list and its
// operation center, the locked-drive check answers by the storage type's
// rules, and the status rows reach the shared-drive view.
#include "cmd/sundrel/wiring.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/filebrowser/client.h"
#include "internal/shareddrive/manager.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class EncryptionWiringTest : public testing::WiringPlatformdTest {};

TEST_F(EncryptionWiringTest, ReadyPoolGetsItsModeListAndOperationCenter) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->encryption, nullptr);
  ASSERT_NE(s_->encryption->Encryptor(), nullptr) << "the stand-in console runs Btrfs";
  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  const std::string srv = "/volume/" + id + "/.srv/.sundrel";
  const std::string list = srv + "/.encryption_migration/mode_list.json";
  ASSERT_TRUE(Eventually([&] { return fs::exists(list); }, 20s)) << Logs();
  std::ifstream in(list);
  nlohmann::json j = nlohmann::json::parse(in);
  EXPECT_TRUE(j["HybridModeDrives"]["Personal"].empty());
  EXPECT_TRUE(j["HybridModeDrives"]["Shared"].empty());
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The center of the pool is started: a take registration succeeds and a
  // second one is refused while the first holds the drive.
  ASSERT_TRUE(Eventually(
      [&] {
        try {
          s_->encryption->Modes().RegisterOp(srv + "/Probe", encryption::migration::mode::kOpUnlock);
          s_->encryption->Modes().UnregisterOp(srv + "/Probe");
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s))
      << Logs();
  fs::create_directories(srv + "/Team/.data");
  app_->RawDB()->Exec(
      "INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES ($1, 'Team', 'shared', $2, 'active')",
      {model::Uuid::NewRandom().String(), id});
  auto release = s_->encryption->Modes().RegisterTakeDriveSnapshot(srv + "/Team", model::Uuid::NewRandom());
  try {
    s_->encryption->Modes().RegisterTakeDriveSnapshot(srv + "/Team", model::Uuid::NewRandom());
    ADD_FAILURE() << "second take accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "drive is busy: taking snapshot");
  }
  release();

  // A drive laid out locked reads as locked, one with its normal modes as
  // open, and a path in no drive fails (which callers read as not usable).
  fs::create_directories(srv + "/Closed/.data");
  ::chmod((srv + "/Closed/.data").c_str(), 0);
  EXPECT_TRUE(s_->encryption->DriveLocks()->CheckIfResourceDriveLocked(srv + "/Closed/.data/x"));
  EXPECT_FALSE(s_->encryption->DriveLocks()->CheckIfResourceDriveLocked(srv + "/Team/.data/x"));
  EXPECT_THROW(s_->encryption->DriveLocks()->CheckIfResourceDriveLocked("/nowhere/x"), std::exception);
  ::chmod((srv + "/Closed/.data").c_str(), 0770);

  // A status row written by the store is what the shared drives' view reads.
  const auto team = model::Uuid::NewRandom();
  s_->encryption->Statuses().UpdateSharedDriveEncryption(model::EncryptionStatus::kEncrypting, "", {}, team);
  EXPECT_EQ(s_->encryption->SharedDriveEncryptions()->GetSharedDriveEncryption(team).encryption.status,
            model::EncryptionStatus::kEncrypting);
  EXPECT_THROW(s_->encryption->SharedDriveEncryptions()->GetSharedDriveEncryption(model::Uuid::NewRandom()), std::exception);
}

}  // namespace
}  // namespace sundrel::cmd
