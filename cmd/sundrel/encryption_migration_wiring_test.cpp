// The encrypted drive migrator in the start-up, against platformd's
// stand-ins over a real PostgreSQL: built with the engine, its status shown
// to the shared-drive listing, and a ready pool without hybrid drives has
// nothing to migrate.
#include "cmd/sundrel/wiring.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/encryption/migration/migrator.h"
#include "internal/shareddrive/manager.h"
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
  ASSERT_NE(s_->encryption_migrator, nullptr) << "the stand-in console runs Btrfs";
  ASSERT_NE(s_->encryption_migration_status, nullptr);
  const model::Uuid team = model::Uuid::NewRandom();
  EXPECT_FALSE(s_->encryption_migration_status->IsSharedDriveMigrating(team));

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  const std::string srv = "/volume/" + id + "/.srv/.sundrel";
  ASSERT_TRUE(Eventually([&] { return fs::exists(srv + "/.encryption_migration/mode_list.json"); }, 20s)) << Logs();
  EXPECT_TRUE(fs::is_directory(srv + "/.migration_snapshot_tmp/validation"));
  EXPECT_TRUE(s_->encryption_migrator->IsMigrationCompleted(id));
  s_->encryption_migrator->MigrateAllDrives(id, "unused");
  EXPECT_FALSE(s_->encryption_migrator->GetDriveMigrationSummary().need_migration);
}

}  // namespace
}  // namespace sundrel::cmd
