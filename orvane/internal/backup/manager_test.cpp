/*
 * Exercises the backup manager against a fake service and a fake status manager that record what
 * they are told. A test gives the fake service a restore callback, registers it with the manager
 * and calls Backup or Restore, then checks the recorded status calls, the PostRestore count and
 * the captured log. A service has to be registered first, as both calls throw without one.
 */
#include "orvane/internal/backup/manager.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace orvane::internal::backup {
namespace {

using namespace std::chrono_literals;

// Records what the manager tells the status manager.
class FakeStatus : public orvane::status::Manager {
 public:
  void SetAdoptedDevicesCount(std::int64_t) override {}
  void SetReady() override {}
  void SetRestoreBusy() override { Push("BUSY"); }
  void SetRestorePercentage(std::int64_t p) override { Push(std::to_string(p)); }
  void SetRestoreReady() override { Push("READY"); }
  void SetStopping() override {}
  orvane::status::Status Status() const override { return {}; }
  std::vector<std::string> Calls() {
    // The lock covers the copy, so the caller compares a snapshot that later pushes cannot change.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Push(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeService : public Service {
 public:
  // Left empty, Restore returns at once and the manager sees a successful restore; calling an
  // empty std::function would throw.
  std::function<void(const RestoreOption&)> restore;
  std::vector<BackupOption> backups;
  std::atomic<int> post_restores{0};
  void Backup(const BackupOption& o) override { backups.push_back(o); }
  void PostRestore(const RestoreOption&) override { ++post_restores; }
  void Restore(const RestoreOption& o) override {
    if (restore) restore(o);
  }
};

class BackupManagerTest : public ::testing::Test {
 protected:
  // The log and the status come before the manager because members are built in declaration order,
  // and the manager keeps a reference to the status.
  vask::logger::testing::LogCapture log_;
  FakeStatus status_;
  Manager manager_{log_.Logger(), status_};
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
};

TEST_F(BackupManagerTest, NothingWithoutAService) {
  try {
    manager_.Backup({"/tmp/x", true});
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrNoBackupService));
  }
  EXPECT_THROW(manager_.Restore({"/tmp/x"}), vask::errors::Error);
  // The missing service is noticed before the status is touched, so no BUSY is left standing.
  EXPECT_TRUE(status_.Calls().empty());
  EXPECT_TRUE(log_.Contains("failed to create backup: no backup service"));
}

TEST_F(BackupManagerTest, BackupForwardsTheRequest) {
  manager_.SetBackupService(service_);
  manager_.Backup({"/data/out", true});
  ASSERT_EQ(service_->backups.size(), 1u);
  EXPECT_EQ(service_->backups[0].dir, "/data/out");
  EXPECT_TRUE(service_->backups[0].with_full_data);
  EXPECT_TRUE(log_.Contains("backup exported successfully"));
}

TEST_F(BackupManagerTest, ProgressOnlyGrowsAndEndsReady) {
  service_->restore = [](const RestoreOption& o) {
    // Of these, 10 and 30 pass, 5 and the second 30 are dropped for not exceeding the last value,
    // 150 is capped to 100, and -1 is dropped. The leading "0" expected below is reported before
    // the service sends any progress.
    for (int p : {10, 5, 30, 30, 150, -1}) o.progress->Update(p);
  };
  manager_.SetBackupService(service_);
  manager_.Restore({"/in"});
  EXPECT_EQ(status_.Calls(), (std::vector<std::string>{"BUSY", "0", "10", "30", "100", "READY"}));
  EXPECT_EQ(service_->post_restores.load(), 1);
}

TEST_F(BackupManagerTest, PartialRestoreFinishesButReportsIt) {
  service_->restore = [](const RestoreOption&) { throw vask::errors::Error("restore users", ErrPartialRestore()); };
  manager_.SetBackupService(service_);
  try {
    manager_.Restore({"/in"});
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrPartialRestore));
  }
  // A partial restore still runs PostRestore and reaches READY; the error is thrown to the caller
  // as well.
  EXPECT_EQ(service_->post_restores.load(), 1);
  EXPECT_EQ(status_.Calls().back(), "READY");
}

TEST_F(BackupManagerTest, FailedRestoreStaysBusy) {
  service_->restore = [](const RestoreOption& o) {
    o.progress->Update(40);
    throw vask::errors::Internal("disk gone");
  };
  manager_.SetBackupService(service_);
  EXPECT_THROW(manager_.Restore({"/in"}), vask::errors::Error);
  // Any other error skips PostRestore, and the status stops at the last percentage without READY.
  EXPECT_EQ(service_->post_restores.load(), 0);
  EXPECT_EQ(status_.Calls(), (std::vector<std::string>{"BUSY", "0", "40"}));
}

TEST_F(BackupManagerTest, RestoresRunOneAfterTheOther) {
  std::atomic<int> inside{0}, most{0};
  service_->restore = [&](const RestoreOption&) {
    int n = ++inside;
    most = std::max(most.load(), n);
    // The pause keeps one restore inside long enough for the other to overlap it if the manager
    // let it, which would raise the count to 2.
    std::this_thread::sleep_for(30ms);
    --inside;
  };
  manager_.SetBackupService(service_);
  {
    // Both threads join at the end of this block, so the counters are final when they are checked.
    std::jthread a([&] { manager_.Restore({"/a"}); });
    std::jthread b([&] { manager_.Restore({"/b"}); });
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(service_->post_restores.load(), 2);
}

}  // namespace
}  // namespace orvane::internal::backup
