// The shared drives' pool hooks through the start-up wiring against the
// LVM/Btrfs stand-in of platformd, over a real PostgreSQL: the default drive
// made before set-up is bound by the first pool, deleting the pool deletes
// the drive and its share links, and the provisioning after a console
// restore takes none of the program's own folders for drives.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class SharedDrivePoolsWiringTest : public testing::WiringPlatformdTest {
 protected:
  // The default drive's pool id, or "none" without a row.
  std::string DefaultDrivePool() {
    auto row = app_->RawDB()->QueryRow(
        "SELECT COALESCE(storage_pool_id, '') AS pool FROM shared_drives WHERE name = 'Shared_Drive'");
    return row ? row->Get<std::string>("pool") : "none";
  }
};

TEST_F(SharedDrivePoolsWiringTest, FirstPoolBindsTheDefaultDriveAndItsRemovalDeletesItAndItsLinks) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";

  s_->pre_setup.Run(app_->Logger("app"));
  EXPECT_EQ(DefaultDrivePool(), "") << "a row without pool before set-up";
  auto quota = app_->RawDB()->QueryRow("SELECT quota FROM shared_drives WHERE name = 'Shared_Drive'");
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->Get<std::int64_t>("quota"), -1);

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return DefaultDrivePool() == id; }, 20s)) << Logs();
  const std::string folder = "/volume/" + id + "/.srv/.sundrel/Shared_Drive";
  EXPECT_TRUE(Eventually([&] { return std::filesystem::is_directory(folder); }, 5s)) << Logs();

  // A link into the drive, as the share-link routes keep it.
  app_->RawDB()->Exec(
      "INSERT INTO file_sharings (token, type, shared_drive_id, resource_path) "
      "SELECT 'pool-removal-link', 'file', id, '/a.txt' FROM shared_drives WHERE name = 'Shared_Drive'");
  auto links = [&] {
    auto row = app_->RawDB()->QueryRow("SELECT count(*) AS n FROM file_sharings WHERE token = 'pool-removal-link'");
    return row ? row->Get<std::int64_t>("n") : -1;
  };
  ASSERT_EQ(links(), 1);

  s_->storage->Service()->DeletePool(id);
  EXPECT_TRUE(Eventually([&] { return DefaultDrivePool() == "none"; }, 20s)) << Logs();
  EXPECT_TRUE(Eventually([&] { return links() == 0; }, 20s)) << Logs();
}

// The console backup and the scrubbing reports in folders of other names
// than their defaults, as the settings name them.
class SharedDriveRecoveryWiringTest : public SharedDrivePoolsWiringTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"backup", {{"dir", "console-copies"}}}, {"dataScrubbing", {{"reportsDir", "scrub-reports"}}}};
  }
  std::set<std::string> DriveNames() {
    std::set<std::string> out;
    for (const auto& row : app_->RawDB()->Query("SELECT name FROM shared_drives")) out.insert(row.Get<std::string>("name"));
    return out;
  }
};

TEST_F(SharedDriveRecoveryWiringTest, TheReprovisioningAfterARestoreTakesNoneOfTheProgramsFoldersForDrives) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  auto& pools = *s_->storage->Pools();
  ASSERT_TRUE(Eventually([&] { return pools.GetProvisionState(id) == storage::multipool::kProvisioned; }, 20s))
      << Logs();

  const std::filesystem::path service = "/volume/" + id + "/.srv/.sundrel";
  for (const char* name : {"console-copies", "scrub-reports", "orphan"}) std::filesystem::create_directories(service / name);
  std::ofstream(service / "console-copies" / "shared_drive_snapshot.json") << R"({"Snapshots":[]})";

  pools.PostRestoreProvision();
  EXPECT_EQ(DriveNames().count("orphan"), 1u) << Logs();
  EXPECT_EQ(DriveNames().count("console-copies"), 0u);
  EXPECT_EQ(DriveNames().count("scrub-reports"), 0u);
}

}  // namespace
}  // namespace sundrel::cmd
