#pragma once

// For tests: a fresh migrated database, one temporary pool (alice's
// personal drive and the shared drive "team" on it), the configuration
// daemon's stand-in rooted at the pool's folder with a client, and a
// resource cleaner over them logging into `log_`. With `btrfs_` the pool is
// a loop-device btrfs and the drives subvolumes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/path/testing_pool.h"
#include "platform/zdcd/btrfs.h"
#include "platform/zdcd/daemon.h"
#include "vask/errors/error.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::snapshot::cleaner::testing {

class CleanerFixture : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    pool_ = std::make_unique<path::testing::TempPool>();
    srv_ = pool_->ServicePath();
    if (btrfs_) {
      try {
        loop_ = std::make_unique<platform::zdcd::LoopBtrfs>((pool_->Root() / "pool.img").string(),
                                                            (pool_->Root() / "volume/pool").string(), 256 << 20);
      } catch (const vask::errors::Error& e) {
        if (e.kind() != vask::errors::Kind::kUnavailable) throw;
        GTEST_SKIP() << "btrfs on a loop device is unavailable here: " << e.what();
      }
      opts_.btrfs = true;
    } else {
      std::filesystem::create_directories(srv_ / "homes/alice/.data");
      std::filesystem::create_directories(srv_ / "team/.data");
    }
    opts_.socket_path = (pool_->Root() / "zdc.sock").string();
    opts_.root = pool_->Root().string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts_);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts_.socket_path);
    if (btrfs_) {
      // The drives are subvolumes, as the daemon makes them.
      zdc_->DriveCreate((srv_ / "homes/alice").string(), "root", "root");
      zdc_->DriveCreate((srv_ / "team").string(), "root", "root");
    }
    cleaner_ = NewResourceCleaner(handle(), *zdc_, pool_->Paths(), log_.Logger());
  }
  void TearDown() override {
    cleaner_.reset();
    zdc_.reset();
    daemon_.reset();
    loop_.reset();
    pool_.reset();
    DatabaseTest::TearDown();
  }

  // The entries of the pool's deferred-deletion folder.
  std::vector<std::string> DeletedEntries() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(srv_ / ".deleted")) return out;
    for (const auto& e : std::filesystem::directory_iterator(srv_ / ".deleted")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::set<model::Uuid> Targets(bool personal) {
    return personal ? cleaner_->GetPDSnapshotResourceTargets(db()) : cleaner_->GetSDSnapshotResourceTargets(db());
  }

  // Set in a test's constructor: the pool is a btrfs on a loop device
  // (skipped where there is none) and the daemon serves it in btrfs mode.
  bool btrfs_ = false;
  // The pool's service paths, handed to what the tests build.
  const zdpath::ServicePaths& Paths() const { return pool_->Paths(); }
  std::unique_ptr<path::testing::TempPool> pool_;
  std::unique_ptr<platform::zdcd::LoopBtrfs> loop_;
  std::filesystem::path srv_;
  platform::zdcd::Options opts_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<ResourceCleaner> cleaner_;
};

}  // namespace sundrel::snapshot::cleaner::testing
