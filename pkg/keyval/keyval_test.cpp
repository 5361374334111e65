/*
 * Runs the key-value store against a real database whose table comes from the migrations. The
 * fixture empties key_values before each test, so row counts are exact. Some tests call the
 * members of DBKeyVal with JSON, others the free functions Get, GetOrCreate and Store with plain
 * types.
 */
#include "pkg/keyval/keyval.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/keyval/typed.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace sundrel::keyval {
namespace {

using vask::database::TimePoint;

// The macro supplies the JSON conversions that let the typed functions take this struct.
struct Notice {
  bool dismissed = false;
  int shown = 0;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Notice, dismissed, shown)
};

class KeyValTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A return from the base SetUp does not end this one, so a skipped or failed setup must stop
    // here, before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The table comes from the project's own migrations.
    vask::database::migrator::Runner runner("file://" + std::string(SUNDREL_MIGRATIONS_DIR), settings().Url());
    runner.Up();
    // Migrations may seed rows of their own; these tests count only theirs.
    db().Exec("DELETE FROM key_values");
    kv_ = std::make_unique<DBKeyVal>(handle());
  }
  std::unique_ptr<DBKeyVal> kv_;
};

TEST_F(KeyValTest, GetOfMissingKeyIsRecordNotFound) {
  nlohmann::json j;
  try {
    kv_->Get("ncs.offsite_notice", j);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound));
  }
}

TEST_F(KeyValTest, GetOrCreateStoresOnceThenReturnsStored) {
  Notice n{false, 1};
  GetOrCreate(*kv_, "ncs.offsite_notice", n);
  EXPECT_FALSE(n.dismissed);
  EXPECT_EQ(n.shown, 1);
  // Both fields differ from the stored ones, so a value left untouched would be noticed.
  Notice other{true, 9};
  GetOrCreate(*kv_, "ncs.offsite_notice", other);
  EXPECT_FALSE(other.dismissed);
  EXPECT_EQ(other.shown, 1);
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM key_values")->Get<int>(0), 1);
}

TEST_F(KeyValTest, StoreTwiceKeepsFirstCreatedAtAndLatestValue) {
  Store(*kv_, "m365.backup.volume_migration_version", 1);
  auto first = db().QueryRow("SELECT created_at, updated_at FROM key_values");
  // Makes the two clock readings differ, as the check below wants updated_at strictly later.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Store(*kv_, "m365.backup.volume_migration_version", 2);
  // The window count puts the total number of rows beside the row's own columns, so one query
  // checks both.
  auto second = db().QueryRow("SELECT created_at, updated_at, count(*) OVER () AS n FROM key_values");
  EXPECT_EQ(second->Get<int>("n"), 1);
  EXPECT_EQ(second->Get<TimePoint>("created_at"), first->Get<TimePoint>("created_at"));
  EXPECT_GT(second->Get<TimePoint>("updated_at"), first->Get<TimePoint>("updated_at"));
  int v = 0;
  Get(*kv_, "m365.backup.volume_migration_version", v);
  EXPECT_EQ(v, 2);
}

TEST_F(KeyValTest, KeysAndValuesAreData) {
  // Would end the statement early if the key were pasted into the SQL text.
  const std::string key = "k'); DROP TABLE key_values; --";
  nlohmann::json value = {{"text", "a'b\"c"}, {"list", {1, 2.5, nullptr}}};
  kv_->Store(key, value);
  nlohmann::json got;
  kv_->Get(key, got);
  EXPECT_EQ(got, value);
}

TEST_F(KeyValTest, DecodingErrorsAreReported) {
  // A JSON string is valid and is stored without complaint; only the conversion to int fails.
  kv_->Store("n", "not a number");
  int v = 0;
  try {
    Get(*kv_, "n", v);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("unmarshal value failed: ")) << e.what();
  }
  try {
    // These two bytes are not valid UTF-8, so encoding fails before any statement runs.
    kv_->Store("bad", nlohmann::json(std::string("\xff\xfe")));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("marshal value failed: ")) << e.what();
  }
}

TEST_F(KeyValTest, ConcurrentStoresOfOneKeyLeaveOneRow) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([this, i] {
      nlohmann::json j = i;
      kv_->GetOrCreate("file_activity_system_event_migration", j);
      Store(*kv_, "file_activity_system_event_migration", i);
    });
  }
  for (auto& t : threads) t.join();
  // Which thread writes last is not fixed, so the test checks the number of rows and not the
  // value.
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM key_values")->Get<int>(0), 1);
}

}  // namespace
}  // namespace sundrel::keyval
