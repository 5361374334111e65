/*
 * Runs the watcher against a migrated test database, with a fake pool source in place of the
 * storage service. Events are published by hand, and the effect is read straight from the table
 * with Since. The scan delay selects what a test covers: an hour keeps the scan out, 50 ms lets it
 * run.
 */
#include "internal/filesharing/watcher.h"

#include <gtest/gtest.h>

#include "internal/storage/events.h"
#include "platform/testing/eventually.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::filesharing {
namespace {

using namespace std::chrono_literals;
namespace db = vask::database;

class FakePools final : public PoolSource {
 public:
  std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view name) override {
    // Names other than the pool status event get no observable, which Start accepts.
    return name == storage::kEventPoolStatusChanged ? status : nullptr;
  }
  std::vector<std::pair<std::string, std::string>> PoolStatuses() override {
    std::lock_guard lock(mu);
    return statuses;
  }
  void Publish(const std::string& pool, const std::string& st) {
    storage::PoolStatusChangedEvent e;
    e.pool_id = pool;
    e.status = st;
    // The tests read the table right after Publish, so they rely on Update running the handler
    // before it returns.
    status->Update(e);
  }
  std::shared_ptr<vask::observer::subject::Subject> status =
      vask::observer::subject::New(storage::PoolStatusChangedEvent{});
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> statuses;
};

class WatcherTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skipped or failed base setup leaves no database to migrate.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    service_ = temp().StartService();
  }
  std::optional<model::Time> Since(const std::string& pool) {
    auto row = db().QueryRow("SELECT since FROM file_sharing_broken_storage_pool_times WHERE storage_pool_id = $1",
                             {pool});
    if (!row) return std::nullopt;
    return row->Get<db::TimePoint>(0);
  }
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<db::postgres::Service> service_;
};

TEST_F(WatcherTest, KeepsTheFirstBrokenTimeUntilThePoolIsProvisionedAgain) {
  model::Time now = std::chrono::system_clock::now() - 1h;
  // The clock captures `now` by reference, so changing the variable moves the watcher's time.
  BrokenStoragePoolExpireWatcher watcher(log_.Logger(), service_, {.first_update_delay = 1h, .now = [&] { return now; }});
  auto pools = std::make_shared<FakePools>();
  watcher.Start(pools);
  pools->Publish("p1", "suspended");
  const auto first = Since("p1");
  ASSERT_TRUE(first);
  // Ten minutes on, a second broken status would store a later time if the row were overwritten.
  now += 10min;
  pools->Publish("p1", "failed");
  EXPECT_EQ(Since("p1"), first);
  // Recovery shows only through the provision state.
  pools->Publish("p1", "fullyOperational");
  EXPECT_EQ(Since("p1"), first);
  watcher.OnProvisionStateUpdated("p1", 2);
  EXPECT_FALSE(Since("p1"));
  watcher.OnProvisionStateUpdated("p1", 3);
  ASSERT_TRUE(Since("p1"));
  // The row was deleted in between, so the new one carries the advanced clock, ten minutes after
  // the first.
  EXPECT_GT(*Since("p1"), *first);
  // State 1 is neither provisioned nor failed and must not create a row.
  watcher.OnProvisionStateUpdated("p2", 1);
  EXPECT_FALSE(Since("p2"));
  watcher.Stop();
  // Stopped: events change nothing.
  pools->Publish("p3", "failed");
  EXPECT_FALSE(Since("p3"));
}

TEST_F(WatcherTest, ScansThePoolsShortlyAfterTheStart) {
  BrokenStoragePoolExpireWatcher watcher(log_.Logger(), service_, {.first_update_delay = 50ms});
  auto pools = std::make_shared<FakePools>();
  // The healthy pool stands first, so the scan has already passed it once the other two have rows,
  // and the check on "ok" cannot come too early.
  pools->statuses = {{"ok", "fullyOperational"}, {"gone", "storageNotFound"}, {"bad", "failed"}};
  watcher.Start(pools);
  ASSERT_TRUE(platform::testing::Eventually([&] { return Since("gone") && Since("bad"); }, 10s));
  EXPECT_FALSE(Since("ok"));
  watcher.Stop();
}

TEST_F(WatcherTest, StopBeforeTheScanSkipsIt) {
  BrokenStoragePoolExpireWatcher watcher(log_.Logger(), service_, {.first_update_delay = 1h});
  auto pools = std::make_shared<FakePools>();
  pools->statuses = {{"bad", "failed"}};
  watcher.Start(pools);
  // Stop wakes the waiting thread and joins it, so no scan can still write a row after this line.
  watcher.Stop();
  EXPECT_FALSE(Since("bad"));
}

}  // namespace
}  // namespace sundrel::filesharing
