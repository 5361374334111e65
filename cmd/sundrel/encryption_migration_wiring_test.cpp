// The encrypted drive migrator in the start-up, against platformd's
// stand-ins over a real PostgreSQL: built with the engine, its status shown
// to the shared-drive and personal-drive listings, and a ready pool without
// hybrid drives has nothing to migrate.
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/shareddrive/manager.h"
#include "internal/userservice/service.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class EncryptionMigrationWiringTest : public testing::WiringPlatformdTest {};

TEST_F(EncryptionMigrationWiringTest, TheMigratorIsBuiltAndAReadyPoolHasNothingToMigrate) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->encryption->Migrator(), nullptr) << "the stand-in console runs Btrfs";
  ASSERT_NE(s_->encryption->MigrationStatus(), nullptr);
  const model::Uuid team = model::Uuid::NewRandom();
  EXPECT_FALSE(s_->encryption->MigrationStatus()->IsSharedDriveMigrating(team));

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  const std::string srv = "/volume/" + id + "/.srv/.sundrel";
  ASSERT_TRUE(Eventually([&] { return fs::exists(srv + "/.encryption_migration/mode_list.json"); }, 20s)) << Logs();
  EXPECT_TRUE(fs::is_directory(srv + "/.migration_snapshot_tmp/validation"));
  EXPECT_TRUE(s_->encryption->Migrator()->IsMigrationCompleted(id));
  s_->encryption->Migrator()->MigrateAllDrives(id, "unused");
  EXPECT_FALSE(s_->encryption->Migrator()->GetDriveMigrationSummary().need_migration);
}

// While the migrator works on an encrypted personal drive, the personal
// drive listing shows it migrating; before and after, it does not. The
// daemon holds the drive's lock (the migration's first step) for a while.
TEST_F(EncryptionMigrationWiringTest, APersonalDriveUnderMigrationShowsItInTheListing) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->encryption->Migrator(), nullptr);
  const std::string pool = CreatePool();
  ASSERT_FALSE(pool.empty());
  const std::string srv = "/volume/" + pool + "/.srv/.sundrel";
  ASSERT_TRUE(Eventually([&] { return fs::exists(srv + "/.encryption_migration/mode_list.json"); }, 20s)) << Logs();

  const model::User pam = AddUser("pam", false);
  const model::Uuid profile = pam.applied_policy_id;
  app_->RawDB()->Exec("UPDATE policies SET storage_pool_id = $1, enable = true WHERE id = $2",
                      {pool, profile.String()});
  fs::create_directories(srv + "/homes/pam/.data");
  s_->encryption->Statuses().UpdatePersonalDriveEncryption(model::EncryptionStatus::kEncrypted, "", {}, profile);
  // The list a console made before: this drive still in the older mode.
  fs::remove(srv + "/.encryption_migration/mode_list.json");
  s_->encryption->Modes().Init(pool, {profile}, {}, {}, {}, {});
  ASSERT_EQ(s_->encryption->Migrator()->GetStoragePoolNeedMigrationDrives(pool).first, std::vector<model::Uuid>{profile});

  auto migrating = [&] {
    for (const auto& d : s_->users->Service().GetPersonalDrives({userservice::WithEncryption()})) {
      if (d.storage_profile.basic.id == profile) return std::optional<bool>(d.encryption_migrating);
    }
    return std::optional<bool>();
  };
  ASSERT_EQ(migrating(), std::optional<bool>(false)) << "the drive is listed, not migrating";

  nlohmann::json hold = {{"status", "STATUS_CONFLICT"}, {"delay_ms", 3000}, {"times", 1}};
  control().Call("PUT", "/zdcd/faults/OP_DRIVE_ENCRYPTION_LOCK", &hold);
  std::thread run([&] { s_->encryption->Migrator()->MigrateAllDrives(pool, "unused"); });
  EXPECT_TRUE(Eventually([&] { return migrating() == std::optional<bool>(true); }, 3s));
  run.join();
  EXPECT_EQ(migrating(), std::optional<bool>(false)) << "the migration has ended";
}

}  // namespace
}  // namespace sundrel::cmd
