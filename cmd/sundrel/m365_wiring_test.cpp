// The Microsoft 365 backup through the start-up wiring against the
// LVM/Btrfs stand-in of platformd over a real PostgreSQL: without its
// credential key file the service is not built and the rest starts; with it
// a new pool gets its backup area through the daemon, a task made on it
// opens with its backup loop, and the unmount step closes it and locks the
// pool's volume.db.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/sealedbox/sealedbox.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;
namespace fs = std::filesystem;
namespace m365 = sundrel::protect::m365backup;

class M365WiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"m365backup",
             {{"credentialKeyFile", (dir_ / "m365_credential.key").string()}, {"itemWorkerConcurrency", 9}}}};
  }
  void WriteKey() {
    sundrel::osext::AtomicWriteFile((dir_ / "m365_credential.key").string(),
                                    sundrel::sealedbox::Box::GenerateKeyText(), 0600);
  }
};

TEST_F(M365WiringTest, WithoutItsKeyFileTheServiceIsNotBuilt) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  EXPECT_EQ(s_->m365backup, nullptr);
  EXPECT_NE(Logs().find("microsoft 365 backup not started"), std::string::npos) << Logs();
  EXPECT_NE(s_->pools, nullptr);
}

TEST_F(M365WiringTest, PoolReadyMakesTheBackupAreaAndUnmountClosesTheTasks) {
  if (!Ready()) return;
  WriteKey();
  InitApplication(*app_, *s_);
  ASSERT_NE(s_->m365backup, nullptr) << Logs();
  EXPECT_EQ(s_->m365backup->ItemWorkerConcurrency(), 4);
  // The tenant user sync runs with the service; its handlers are ready for
  // the v2 table.
  EXPECT_NE(Logs().find("user sync manager started with periodic sync"), std::string::npos) << Logs();
  if (s_->api) EXPECT_NE(NewM365BackupAPI(*app_, *s_), nullptr);
  ASSERT_TRUE(Eventually([&] { return s_->storage->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  s_->pre_setup.Run(app_->Logger("app"));

  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  const std::string srv = sundrel::zdpath::GetServicePathByStoragePoolID(id)->String();
  ASSERT_TRUE(Eventually([&] { return fs::is_directory(srv + "/.m365_backups/tasks"); }, 20s)) << Logs();
  ASSERT_TRUE(Eventually([&] {
    return Logs().find("created m365 backups and restore logs structures for storage pool " + id) != std::string::npos;
  }, 10s)) << Logs();

  app_->RawDB()->Exec(
      "INSERT INTO m365_applications (application_id, tenant_id, tenant_name, application_object_id, credentials, "
      "users_delta_link, created_at, updated_at) VALUES ('app-1', 'tenant-1', 'T', 'obj', '', '', now(), now())");
  m365::model::M365BackupTask t;
  t.name = "daily";
  t.tenant_id = "tenant-1";
  t.storage_pool_id = id;
  t.services = {1};
  s_->m365backup->CreateTask(t);
  const std::string dir = srv + "/.m365_backups/tasks/" + t.id;
  EXPECT_TRUE(fs::is_directory(dir + "/users")) << Logs();
  s_->m365backup->OpenTask(t.id);
  EXPECT_TRUE(fs::exists(dir + "/task.db"));
  EXPECT_TRUE(fs::is_directory(dir + "/repository"));

  s_->m365backup->UnmountTop(id);
  EXPECT_EQ(s_->m365backup->Manager().OpenCount(), 0u);
  try {
    s_->m365backup->Volumes().Open(srv + "/.m365_backups/volume.db");
    ADD_FAILURE() << "volume.db reopened within its lock time";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "volume is locked");
  }

  // While the pool's volume database stays locked, a task deletion cannot
  // finish: it reports the lock.
  try {
    s_->m365backup->DeleteTask(t.id);
    ADD_FAILURE() << "a task deleted while its pool's volume database is locked";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("volume is locked"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::cmd
