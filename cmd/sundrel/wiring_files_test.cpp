// The files family through the start-up wiring against platformd over a
// real PostgreSQL: its hooks in the pools' lists go with it.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/archive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/storage/service.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

class FilesFamilyWiringTest : public testing::WiringDrivesTest {};

// The pools outlive the family: once it goes, a pool that becomes ready no
// longer sets the archive directory up through it, though another holder
// (as the routes do) keeps the archives.
TEST_F(FilesFamilyWiringTest, TheFamilyTakesItsPoolHooksBackWhenItGoes) {
  if (!Ready()) return;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->files);
  const std::shared_ptr<sundrel::archive::Manager> kept = s_->files->Archives();
  ASSERT_NE(kept, nullptr);
  // Registered after the family's hooks, so it runs after them.
  std::atomic<bool> ready{false};
  auto after = s_->storage->Pools()->AddOnStoragePoolReadyCallback(
      [&ready](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { ready = true; });
  s_->files.reset();

  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  ASSERT_FALSE(CreatePool().empty()) << Logs();
  ASSERT_TRUE(Eventually([&] { return ready.load(); }, 30s)) << Logs();
  EXPECT_EQ(Logs().find("archive dir"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
