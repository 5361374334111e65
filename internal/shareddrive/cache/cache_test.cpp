/*
 * Runs SharedDriveCache against a migrated test database while a hand-moved clock and a statement
 * counter make expiry and loading visible. The fixture seeds rows through db() and gives the cache
 * a second handle, handle_, whose logger counts loads in loads_. Tests change rows behind the
 * cache's back, move now_, and compare what is served with the number of loads. Two tests hold a
 * table lock from another thread, so that a load stays blocked while lookups pile up or run out of
 * time.
 */
#include "internal/shareddrive/cache/cache.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "vask/database/statement_logger.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace sundrel::shareddrive::cache {
namespace {

using namespace std::chrono_literals;
using Clock = SharedDriveCache::Clock;

constexpr const char* kDocs = "9a0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
constexpr const char* kStick = "9a0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
constexpr const char* kAnn = "9b0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
constexpr const char* kBo = "9b0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
constexpr const char* kCy = "9b0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c03";
constexpr const char* kEditorRole = "9ffe20a8-70d1-4717-830a-5935c5737f3a";

// Counts the loads: each reads the managers group exactly once.
class LoadCounter final : public vask::database::StatementLogger {
 public:
  explicit LoadCounter(std::shared_ptr<std::atomic<int>> loads) : loads_(std::move(loads)) {}
  // The new logger gets the same counter, so loads are counted whichever logger instance the
  // handle ends up using.
  std::shared_ptr<StatementLogger> LogMode(vask::database::LogLevel) const override {
    return std::make_shared<LoadCounter>(loads_);
  }
  void Info(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Warn(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Error(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
             const std::source_location&) override {}
  // Counting happens here because the SQL text is handed to Trace. The exception argument is
  // ignored, so a load whose groups_users query failed would be counted as well.
  void Trace(const vask::ctx::Context&, Clock::time_point, const std::function<vask::database::StatementText()>& statement,
             const std::exception*, const std::source_location&) override {
    if (statement().sql.find("FROM groups_users") != std::string::npos) ++*loads_;
  }

 private:
  std::shared_ptr<std::atomic<int>> loads_;
};

class SharedDriveCacheTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so it has to be checked again
    // before the database is touched.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    for (const auto& [id, name] : {std::pair{kAnn, "ann"}, std::pair{kBo, "bo"}, std::pair{kCy, "cy"}}) {
      db().Exec("INSERT INTO users (id, username) VALUES ($1, $2)", {id, name});
    }
    // Ann is both a manager and, below, a member of docs, which is what yields her id twice in the
    // user list. Cy gets neither row, so his id must not turn up in either list.
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {model::ManagerGroupID.String(), kAnn});
    db().Exec("INSERT INTO shared_drives (id, name, quota, storage_pool_id) VALUES ($1, 'docs', 5, 'pool-1')", {kDocs});
    db().Exec("INSERT INTO shared_drives (id, name, type) VALUES ($1, 'stick', 'usb')", {kStick});
    for (const char* member : {kAnn, kBo}) {
      db().Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
                {kDocs, member, kEditorRole});
    }
    // Only statements sent through this handle reach the counter; the tests' own statements go
    // through db() and leave loads_ alone.
    handle_ = temp().Open(std::make_shared<LoadCounter>(loads_));
  }

  // Entries live 30 s by now_, which moves only when a test sets it, whereas the load timeout runs
  // in real time. The clock callback captures the fixture, so the cache must not outlive it.
  std::unique_ptr<SharedDriveCache> NewCache(Clock::duration timeout = 2s) {
    return std::make_unique<SharedDriveCache>(handle_, 30s, timeout, [this] { return now_.load(); });
  }

  // Holds an exclusive lock on shared_drives, so that loads wait, until
  // `release` is set or 3 s have passed (so a broken cache fails the test
  // instead of hanging it).
  std::jthread LockDrives(std::latch& locked, std::shared_future<void> release) {
    return std::jthread([this, &locked, release] {
      db().Transaction([&](vask::database::Executor& tx) {
        // ACCESS EXCLUSIVE conflicts even with the lock a plain SELECT takes, so reads of
        // shared_drives block until this transaction ends.
        tx.Exec("LOCK TABLE shared_drives IN ACCESS EXCLUSIVE MODE");
        // Counted down only once the lock is held; a test that waits on the latch knows that
        // lookups started afterwards will block.
        locked.count_down();
        release.wait_for(3s);
      });
    });
  }

  std::shared_ptr<std::atomic<int>> loads_ = std::make_shared<std::atomic<int>>(0);
  // Atomic because a cache may read the clock from other threads while the test thread moves it.
  std::atomic<Clock::time_point> now_{Clock::time_point{} + 1000h};
  std::shared_ptr<vask::database::DB> handle_;
};

TEST_F(SharedDriveCacheTest, EntriesAreServedForTheirTimeToLiveThenReloaded) {
  auto cache = NewCache();
  EXPECT_EQ(cache->GetSharedDrive("docs")->settings.quota, 5);
  db().Exec("UPDATE shared_drives SET quota = 7 WHERE id = $1", {kDocs});

  // 29 s is still inside the 30 s lifetime, so the old quota 5 is served although the row already
  // says 7.
  now_ = now_.load() + 29s;
  EXPECT_EQ(cache->GetSharedDrive("docs")->settings.quota, 5);
  EXPECT_EQ(loads_->load(), 1);

  now_ = now_.load() + 2s;  // 31 s after the load
  EXPECT_EQ(cache->GetSharedDrive("docs")->settings.quota, 7);
  EXPECT_EQ(loads_->load(), 2);
}

TEST_F(SharedDriveCacheTest, LookupsByIDAndByNameKeepSeparateEntries) {
  auto cache = NewCache();
  auto by_id = cache->GetSharedDriveByID(model::Uuid::MustParse(kDocs));
  auto by_name = cache->GetSharedDrive("docs");
  // One load for the id and one for the name: the first lookup does not fill the entry of the
  // second, though both concern the same drive.
  EXPECT_EQ(loads_->load(), 2);
  EXPECT_EQ(by_id->name, "docs");
  EXPECT_EQ(by_name->basic.id.String(), kDocs);
  EXPECT_EQ(by_name->settings.storage_pool_id, "pool-1");
  // Repeated lookups share the stored record.
  EXPECT_EQ(cache->GetSharedDrive("docs").get(), by_name.get());
  EXPECT_EQ(loads_->load(), 2);

  // USB rows are drives too.
  EXPECT_EQ(cache->GetSharedDrive("stick")->type.value, "usb");
}

TEST_F(SharedDriveCacheTest, UserIDsAreTheManagersThenTheMembersWithDuplicates) {
  auto cache = NewCache();
  EXPECT_EQ(cache->GetUserIDs("docs"), (std::vector<std::string>{kAnn, kAnn, kBo}));
  // The stick has no member rows, so only the manager is left.
  EXPECT_EQ(cache->GetUserIDs("stick"), (std::vector<std::string>{kAnn}));
}

TEST_F(SharedDriveCacheTest, MissingDrivesFailAndAreNotRemembered) {
  auto cache = NewCache();
  auto not_found = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const vask::errors::Error& e) {
      // A different vask error makes this return false and fails the expectation; an exception of
      // another type escapes and fails the test.
      return e.Has(vask::database::kErrRecordNotFound);
    }
    return false;
  };
  EXPECT_TRUE(not_found([&] { cache->GetSharedDrive("later"); }));
  EXPECT_TRUE(not_found([&] { cache->GetUserIDs("later"); }));
  db().Exec("INSERT INTO shared_drives (id, name) VALUES ($1, 'later')", {model::Uuid::NewRandom().String()});
  // Found without moving the clock, which shows that the two failed lookups above left no entry
  // behind.
  EXPECT_EQ(cache->GetSharedDrive("later")->name, "later");

  // A deleted drive stays served until its entry expires.
  db().Exec("DELETE FROM shared_drives WHERE name = 'later'");
  EXPECT_EQ(cache->GetSharedDrive("later")->name, "later");
  now_ = now_.load() + 31s;
  EXPECT_TRUE(not_found([&] { cache->GetSharedDrive("later"); }));
}

TEST_F(SharedDriveCacheTest, ConcurrentLookupsOfOneNameShareOneLoad) {
  auto cache = NewCache();
  // The latch and the promise are declared before the thread, so the jthread joins before they are
  // destroyed, even on an early exit.
  std::latch locked(1);
  std::promise<void> release;
  std::jthread holder = LockDrives(locked, release.get_future().share());
  locked.wait();

  std::shared_ptr<const model::SharedDrive> a;
  std::shared_ptr<const model::SharedDrive> b;
  std::jthread first([&] { a = cache->GetSharedDrive("docs"); });
  std::jthread second([&] { b = cache->GetSharedDrive("docs"); });
  // The 300 ms stay well under the 2 s load timeout of NewCache, so the blocked load can still
  // succeed after the release.
  std::this_thread::sleep_for(300ms);  // both are waiting on the one load by now
  release.set_value();
  holder.join();
  first.join();
  second.join();

  ASSERT_TRUE(a && b);
  // The same pointer, not merely equal contents: both callers got the result of the single load.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(loads_->load(), 1);
}

TEST_F(SharedDriveCacheTest, LoadPastTheTimeLimitFailsAndTheNextLookupLoadsAgain) {
  auto cache = NewCache(200ms);
  std::latch locked(1);
  std::promise<void> release;
  std::jthread holder = LockDrives(locked, release.get_future().share());
  locked.wait();

  const auto begin = Clock::now();
  try {
    cache->GetSharedDrive("docs");
    ADD_FAILURE() << "the lookup waited out the lock";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout) << e.what();
  }
  // The bound lies between the 200 ms limit and the 3 s for which the lock could be held, so it
  // tells a timed-out lookup from one that waited for the lock.
  EXPECT_LT(Clock::now() - begin, 1500ms);
  release.set_value();
  holder.join();

  // The timeout must not stay behind as a stored failure, nor may the abandoned load block the
  // next one.
  EXPECT_EQ(cache->GetSharedDrive("docs")->name, "docs");
}

}  // namespace
}  // namespace sundrel::shareddrive::cache
