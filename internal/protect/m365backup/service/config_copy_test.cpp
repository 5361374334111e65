// The pool's copy of a task's configuration while the pool's volume.db is
// locked after the unmount hook: a copy refused then is written once the
// lock ends, from the record as it is at that time.

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/service_testing.h"

namespace sundrel::protect::m365backup::service {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ServiceTest;

class ConfigCopyTest : public ServiceTest {
 protected:
  void SetUp() override {
    tune = [](Service::Deps& d) {
      d.volume_options.lock_time = 400ms;
      d.config_copy_retry = 20ms;
    };
    ServiceTest::SetUp();
  }

  // The copies on pool-1: task id to name.
  std::map<std::string, std::string> Copies() {
    std::map<std::string, std::string> out;
    for (const auto& t : svc->Volumes().Open(VolumeDBPath(PoolPath()))->ListAllTasks()) out[t.id] = t.name;
    return out;
  }
  void Rename(const std::string& id, const std::string& name) {
    model::M365BackupTask edit = svc->GetTask(id);
    edit.name = name;
    svc->UpdateTask(edit);
  }
};

TEST_F(ConfigCopyTest, CopiesRefusedByTheLockAreWrittenOnceItEnds) {
  model::M365BackupTask a = Create("a");
  svc->UnmountTop("pool-1");
  // Within the lock: a task created, one changed, one created and gone again.
  model::M365BackupTask b = Create("b");
  Rename(a.id, "a renamed");
  model::M365BackupTask gone = Create("gone");
  db().Exec("DELETE FROM m365_backup_tasks WHERE id = $1::uuid", {gone.id});
  EXPECT_TRUE(log.Contains("failed to store task config in volume for task " + b.id + ": "));
  EXPECT_EQ(svc->Manager().PendingConfigCopies(), 3u);

  ASSERT_TRUE(Eventually([&] { return svc->Manager().PendingConfigCopies() == 0; }));
  const std::map<std::string, std::string> copies = Copies();
  EXPECT_EQ(copies, (std::map<std::string, std::string>{{a.id, "a renamed"}, {b.id, "b"}}));
  EXPECT_TRUE(log.Contains("stored task config in volume for task " + b.id + " after the volume lock ended"));

  // Later changes are copied as before, and nothing left over undoes them.
  Rename(b.id, "b again");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Copies().at(b.id), "b again");
}

TEST_F(ConfigCopyTest, ACopyWaitsWhileItsPoolIsNotReady) {
  svc->UnmountTop("pool-1");
  model::M365BackupTask t = Create("t");
  // The volume went away for real once the lock was taken: its folder is
  // gone from the mount point.
  const std::string away = PoolPath() + "-away";
  std::filesystem::rename(PoolPath(), away);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(svc->Manager().PendingConfigCopies(), 1u);
  EXPECT_FALSE(std::filesystem::exists(PoolPath()));

  std::filesystem::rename(away, PoolPath());
  ASSERT_TRUE(Eventually([&] { return svc->Manager().PendingConfigCopies() == 0; }));
  EXPECT_EQ(Copies().at(t.id), "t");
}

TEST_F(ConfigCopyTest, AnotherFailureLeavesTheWaitingCopyWaiting) {
  model::M365BackupTask t = Create("t");
  svc->UnmountTop("pool-1");
  Rename(t.id, "renamed in the lock");
  ASSERT_EQ(svc->Manager().PendingConfigCopies(), 1u);
  svc->Manager().StoreTaskConfig(svc->GetTask(t.id), PoolPath() + "/no-such-folder");
  EXPECT_EQ(svc->Manager().PendingConfigCopies(), 1u);
  ASSERT_TRUE(Eventually([&] { return svc->Manager().PendingConfigCopies() == 0; }));
  EXPECT_EQ(Copies().at(t.id), "renamed in the lock");
}

}  // namespace
}  // namespace sundrel::protect::m365backup::service
