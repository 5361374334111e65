#include "internal/userservice/cache/cache.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "vask/database/statement_logger.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace sundrel::userservice::cache {
namespace {

using namespace std::chrono_literals;
using Clock = UserCache::Clock;

constexpr const char* kAnn = "9b0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
constexpr const char* kProfile = "9c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";

// Counts the reads of the users table.
class ReadCounter final : public vask::database::StatementLogger {
 public:
  explicit ReadCounter(std::shared_ptr<std::atomic<int>> reads) : reads_(std::move(reads)) {}
  std::shared_ptr<StatementLogger> LogMode(vask::database::LogLevel) const override {
    return std::make_shared<ReadCounter>(reads_);
  }
  void Info(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Warn(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
            const std::source_location&) override {}
  void Error(const vask::ctx::Context&, std::string_view, const std::vector<std::string>&,
             const std::source_location&) override {}
  void Trace(const vask::ctx::Context&, Clock::time_point, const std::function<vask::database::StatementText()>& statement,
             const std::exception*, const std::source_location&) override {
    const std::string sql = statement().sql;
    if (sql.find("\"users\"") != std::string::npos || sql.find("FROM users") != std::string::npos) {
      if (sql.find("username") != std::string::npos) ++*reads_;
    }
  }

 private:
  std::shared_ptr<std::atomic<int>> reads_;
};

class UserCacheTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    db().Exec("INSERT INTO policies (id, name, quota, type) VALUES ($1, 'ann', 5, 'personal')", {kProfile});
    db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, 'ann', $2)", {kAnn, kProfile});
    handle_ = temp().Open(std::make_shared<ReadCounter>(reads_));
  }
  std::unique_ptr<UserCache> NewCache(Clock::duration timeout = 2s) {
    return std::make_unique<UserCache>(handle_, 30s, timeout, [this] { return now_.load(); });
  }
  static bool NotFound(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const vask::errors::Error& e) {
      return e.Has(vask::database::kErrRecordNotFound);
    }
    return false;
  }

  std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<Clock::time_point> now_{Clock::time_point{} + 1000h};
  std::shared_ptr<vask::database::DB> handle_;
};

TEST_F(UserCacheTest, AUserIsServedWithItsProfileForItsTimeToLiveThenReadAgain) {
  auto cache = NewCache();
  auto first = cache->Get("ann");
  ASSERT_TRUE(first->applied_policy);
  EXPECT_EQ(first->applied_policy->quota, 5);
  db().Exec("UPDATE users SET status = 'inactive' WHERE id = $1", {kAnn});
  now_ = now_.load() + 29s;
  EXPECT_EQ(cache->Get("ann").get(), first.get());
  EXPECT_EQ(reads_->load(), 1);
  now_ = now_.load() + 2s;  // 31 s after the read
  EXPECT_EQ(cache->Get("ann")->status, "inactive");
  EXPECT_EQ(reads_->load(), 2);
}

TEST_F(UserCacheTest, AMissingUserIsReadEveryTime) {
  auto cache = NewCache();
  EXPECT_TRUE(NotFound([&] { cache->Get("bo"); }));
  EXPECT_TRUE(NotFound([&] { cache->Get("bo"); }));
  EXPECT_EQ(reads_->load(), 2);
  db().Exec("INSERT INTO users (id, username) VALUES ($1, 'bo')", {model::Uuid::NewRandom().String()});
  EXPECT_EQ(cache->Get("bo")->username, "bo");
}

TEST_F(UserCacheTest, ConcurrentMissesShareOneReadAndASlowReadTimesOut) {
  auto cache = NewCache(400ms);
  std::latch locked(1);
  std::promise<void> release;
  std::jthread holder([&, f = release.get_future().share()] {
    db().Transaction([&](vask::database::Executor& tx) {
      tx.Exec("LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
      locked.count_down();
      f.wait_for(3s);
    });
  });
  locked.wait();
  std::vector<std::jthread> callers;
  std::atomic<int> timeouts{0};
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&] {
      try {
        cache->Get("ann");
      } catch (const vask::errors::Error& e) {
        if (e.kind() == vask::errors::Kind::kTimeout) ++timeouts;
      }
    });
  }
  for (auto& t : callers) t.join();
  release.set_value();
  holder.join();
  EXPECT_EQ(timeouts.load(), 10);
  EXPECT_LE(reads_->load(), 2);  // one read, or one more by a caller that came after the first ended
  EXPECT_EQ(cache->Get("ann")->username, "ann");
}

}  // namespace
}  // namespace sundrel::userservice::cache
