#include "internal/userstate/manager.h"

#include <atomic>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/userstate/errors.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace sundrel::userstate {
namespace {

constexpr char kUser[] = "6f1c2a44-1f0e-4b8e-9d55-0c5a3c1d2e01";
constexpr char kOther[] = "6f1c2a44-1f0e-4b8e-9d55-0c5a3c1d2e02";

class UserStateTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    mgr_ = std::make_unique<Manager>(handle(), nullptr);
  }
  std::int64_t Rows(const std::string& user) {
    return db().MustQueryRow("SELECT count(*) AS n FROM user_states WHERE user_id = $1", {user}).Get<std::int64_t>("n");
  }
  // Fills `n` keys "k0000"... in one statement.
  void Fill(const std::string& user, int n) {
    db().Exec(
        "INSERT INTO user_states (user_id, key, value) SELECT $1::uuid, 'k' || lpad(i::text, 4, '0'), '1'::jsonb "
        "FROM generate_series(0, $2 - 1) AS i",
        {user, n});
  }
  vask::ctx::Context ctx_ = vask::ctx::Background();
  std::unique_ptr<Manager> mgr_;
};

TEST_F(UserStateTest, SetGetReplaceAndDelete) {
  mgr_->Set(ctx_, kUser, "layout", R"({"cols": 3})");
  mgr_->Set(ctx_, kUser, "aaa", "true");
  mgr_->Set(ctx_, kOther, "layout", "null");
  UserState first = mgr_->Get(ctx_, kUser, "layout");
  EXPECT_EQ(first.value, R"({"cols": 3})");
  mgr_->Set(ctx_, kUser, "layout", R"("wide")");
  UserState second = mgr_->Get(ctx_, kUser, "layout");
  EXPECT_EQ(second.value, R"("wide")");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GE(second.updated_at, first.updated_at);

  auto all = mgr_->GetAll(ctx_, kUser);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, "aaa");
  EXPECT_EQ(all[1].key, "layout");
  EXPECT_TRUE(mgr_->GetAll(ctx_, "6f1c2a44-1f0e-4b8e-9d55-0c5a3c1d2e03").empty());

  mgr_->Delete(ctx_, kUser, "layout");
  mgr_->Delete(ctx_, kUser, "layout");  // missing: no error
  try {
    mgr_->Get(ctx_, kUser, "layout");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrStateNotFound)) << e.what();
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
  }
  mgr_->DeleteAll(ctx_, kUser);
  EXPECT_EQ(Rows(kUser), 0);
  EXPECT_EQ(Rows(kOther), 1);
}

TEST_F(UserStateTest, Limits) {
  struct Case {
    std::string name, user, key, value, error;  // empty error: accepted
  } cases[] = {
      {"key of 256 bytes", kUser, std::string(256, 'k'), "1", ""},
      {"key of 257 bytes", kUser, std::string(257, 'k'), "1", "invalid request: key too long"},
      {"empty key", kUser, "", "1", "invalid request: key is empty"},
      {"empty value", kUser, "k", "", "invalid request: value is empty"},
      {"value of 65536 bytes", kUser, "big", "\"" + std::string(65534, 'v') + "\"", ""},
      {"value of 65537 bytes", kUser, "big", "\"" + std::string(65535, 'v') + "\"", "invalid request: value too long"},
      {"zero", kUser, "n", "0", ""},
      {"true", kUser, "b", "true", ""},
      {"null", kUser, "z", "null", ""},
      {"quoted string", kUser, "s", "\"x\"", ""},
      {"unquoted word", kUser, "w", "hello", "invalid request: invalid JSON"},
      {"user not a UUID", "not-a-uuid", "k", "1", "invalid user id"},
      // The key is checked first, then the value, then the user.
      {"order of checks", "not-a-uuid", "", "hello", "invalid request: key is empty"},
      {"value before user", "not-a-uuid", "k", "hello", "invalid request: invalid JSON"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      mgr_->Set(ctx_, c.user, c.key, c.value);
    } catch (const vask::errors::Error& e) {
      got = e.what();
      if (got.rfind("invalid request", 0) == 0) {
        EXPECT_TRUE(e.Has(kErrInvalidRequest)) << c.name;
      }
    }
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
    if (c.error.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << got;
    }
  }
}

TEST_F(UserStateTest, AFullUserCanChangeKeysButNotAddOne) {
  Fill(kUser, 1000);
  mgr_->Set(ctx_, kUser, "k0500", R"({"changed": true})");
  EXPECT_EQ(mgr_->Get(ctx_, kUser, "k0500").value, R"({"changed": true})");
  try {
    mgr_->Set(ctx_, kUser, "new", "1");
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid request: too many keys (max 1000 per user)");
    EXPECT_TRUE(e.Has(kErrInvalidRequest));
  }
  EXPECT_EQ(Rows(kUser), 1000);
  mgr_->Set(ctx_, kOther, "new", "1");  // another user is not affected
}

// Concurrent first sets of one user neither pass the limit nor insert a key
// twice.
TEST_F(UserStateTest, ConcurrentNewKeysStopAtTheLimit) {
  for (int round = 0; round < 5; ++round) {
    db().Exec("DELETE FROM user_states");
    Fill(kUser, 995);
    std::atomic<int> accepted{0}, refused{0};
    std::latch start(20);
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          // Two threads each for keys new0..new9: one key set twice at once.
          mgr_->Set(ctx_, kUser, fmt::format("new{}", i % 10), fmt::format("{}", i));
          ++accepted;
        } catch (const vask::errors::Error& e) {
          if (e.Has(kErrInvalidRequest)) {
            ++refused;
          } else {
            ADD_FAILURE() << e.what();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(Rows(kUser), 1000) << "round " << round;
    EXPECT_GE(accepted.load(), 5);
    EXPECT_EQ(accepted.load() + refused.load(), 20);
  }
}

TEST_F(UserStateTest, UserIdsThatAreNotUuidsAreRefusedForEveryOperation) {
  EXPECT_THROW(mgr_->Get(ctx_, "x", "k"), vask::errors::Error);
  EXPECT_THROW(mgr_->GetAll(ctx_, ""), vask::errors::Error);
  EXPECT_THROW(mgr_->Delete(ctx_, "1; DROP TABLE user_states", "k"), vask::errors::Error);
  EXPECT_THROW(mgr_->DeleteAll(ctx_, "x"), vask::errors::Error);
  EXPECT_EQ(Rows(kUser), 0);
}

}  // namespace
}  // namespace sundrel::userstate
