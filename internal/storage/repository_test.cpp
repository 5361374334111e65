#include "internal/storage/repository.h"

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include "internal/storage/errors.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::storage {
namespace {

namespace db = vask::database;
using namespace std::chrono_literals;

constexpr std::int64_t kStorageTables = 39;
// Short enough for a test, the same shape as the default.
const RetryPolicy kFastRetry{10ms, 1.5, 0.5, 50ms, 300ms};

class RepositoryTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, kStorageTables);
  }
  std::int64_t Count(const std::string& sql, const std::vector<db::Value>& args = {}) {
    return db().QueryRow(sql, args)->Get<std::int64_t>(0);
  }
  SmartTestDB Test(const std::string& slot, bool cache, std::string_view status, int minutes_ago,
                   const std::string& serial = "S1") {
    SmartTestDB t;
    t.slot_id = slot;
    t.is_cache_slots = cache;
    t.serial = serial;
    t.type = kSmartTestTypeQuick;
    t.status = status;
    t.created_at = std::chrono::system_clock::now() - std::chrono::minutes(minutes_ago);
    NewSmartTestDBRepository(handle())->Create(vask::ctx::Background(), t);
    return t;
  }
};

TEST_F(RepositoryTest, PoolAndGroupRowsRoundTrip) {
  auto pools = NewStoragePoolRepository(handle());
  auto groups = NewRaidGroupRepository(handle());
  StoragePoolDB p{.id = "P1", .number = 1, .prefer_raid_level = "raid5"};
  pools->Create(p);
  EXPECT_EQ(p.storage_type, "lvm");
  EXPECT_NE(p.created_at, Time{});
  std::vector<RaidGroupDB> g{{.id = "R1", .number = 1, .storage_pool_id = "P1"},
                             {.id = "R2", .number = 2, .storage_pool_id = "P1", .remnant_reason = "removal"}};
  groups->Create(g);
  EXPECT_EQ(g[0].group_type, "data");

  p.prefer_raid_level = "raid6";
  pools->Update(p);
  EXPECT_EQ(pools->Get("P1").prefer_raid_level, "raid6");
  EXPECT_THROW(pools->Get("nope"), vask::errors::Error);

  pools->UpdateID("missing", "X");  // no row: no error
  groups->DeleteRemnantReason("P1");
  for (const auto& row : groups->GetAll()) EXPECT_EQ(row.remnant_reason, "");
  groups->Delete("R2");
  EXPECT_EQ(groups->GetAll().size(), 1u);
  pools->Delete("P1");
  EXPECT_TRUE(pools->GetAll().empty());
}

TEST_F(RepositoryTest, CreateDBPoolLeavesNothingWhenAGroupInsertFails) {
  // The second group repeats the first one's ID: the insert fails.
  StoragePoolDB p{.id = "P1", .number = 1, .prefer_raid_level = "raid1"};
  std::vector<RaidGroupDB> g{{.id = "R1", .number = 1, .storage_pool_id = "P1"},
                             {.id = "R1", .number = 2, .storage_pool_id = "P1"}};
  EXPECT_THROW(CreateDBPool(db(), p, g, kFastRetry), vask::errors::Error);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups"), 0);

  g[1].id = "R2";
  CreateDBPool(db(), p, g, kFastRetry);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE storage_pool_id = 'P1'"), 2);
}

TEST_F(RepositoryTest, RetryReturnsNoErrorAfterOneFailure) {
  int calls = 0;
  Retry(
      [&] {
        if (++calls == 1) throw vask::errors::Unavailable("connection refused");
      },
      kFastRetry);
  EXPECT_EQ(calls, 2);
}

TEST_F(RepositoryTest, RetryGivesUpWithEveryAttemptsError) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  try {
    Retry([&] { throw vask::errors::Unavailable("refused " + std::to_string(++calls)); }, kFastRetry);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, kFastRetry.max_elapsed + 100ms);
    EXPECT_GE(calls, 3);
    std::string text = e.what();
    for (int i = 1; i <= calls; ++i) EXPECT_NE(text.find("refused " + std::to_string(i)), std::string::npos) << text;
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
  }
}

TEST_F(RepositoryTest, WritesToADatabaseThatRejectsEveryWriteReportEachAttempt) {
  // A read-only database: every write fails on the server.
  db().Exec("ALTER DATABASE " + db::QuoteIdentifier(temp().Name()) + " SET default_transaction_read_only = on");
  auto ro = temp().Open();
  StoragePoolDB p{.id = "P1", .number = 1, .prefer_raid_level = "raid1"};
  try {
    CreateDBPool(*ro, p, {{.id = "R1", .number = 1, .storage_pool_id = "P1"}}, kFastRetry);
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("attempts failed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools"), 0);
}

TEST_F(RepositoryTest, PoolIDSwitchMovesGroupsInOneTransaction) {
  CreateDBPool(db(), {.id = "T", .number = 1, .prefer_raid_level = "raid1"},
               {{.id = "R1", .number = 1, .storage_pool_id = "T", .remnant_reason = "creation"}}, kFastRetry);
  UpdateDBPoolID(db(), "T", "N", true, kFastRetry);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools WHERE id = 'N'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'R1' AND storage_pool_id = 'N' AND remnant_reason = ''"), 1);

  for (auto [from, to] : {std::pair{"N", ""}, std::pair{"", "N"}}) {
    try {
      UpdateDBPoolID(db(), from, to, true, kFastRetry);
      FAIL() << "empty id accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(Is(e, ErrValidationFailed())) << e.what();
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools WHERE id = 'N'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE storage_pool_id = 'N'"), 1);
}

TEST_F(RepositoryTest, RaidGroupWritesAndRemnantReasonsStayWithinOnePool) {
  CreateDBPool(db(), {.id = "A", .number = 1, .prefer_raid_level = "raid1"},
               {{.id = "A1", .number = 1, .storage_pool_id = "A", .remnant_reason = "removal"}}, kFastRetry);
  CreateDBRaidGroup(db(), {.id = "B1", .number = 1, .storage_pool_id = "B", .remnant_reason = "removal"}, kFastRetry);
  DeleteDBRaidGroupRemnantReasonByPoolID(db(), "A", kFastRetry);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE remnant_reason = 'removal'"), 1);
  UpdateDBRaidGroups(db(), {{.id = "A1", .number = 3, .storage_pool_id = "A", .remnant_reason = "expansion"}},
                     kFastRetry);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups WHERE id = 'A1' AND number = 3"), 1);
  DeleteDBRaidGroup(db(), "B1", kFastRetry);
  UpdateDBPool(db(), {.id = "A", .number = 1, .prefer_raid_level = "raid5"}, kFastRetry);
  EXPECT_EQ(NewStoragePoolRepository(handle())->Get("A").prefer_raid_level, "raid5");
  DeleteDBPool(db(), "A", kFastRetry);
  EXPECT_EQ(Count("SELECT count(*) FROM storage_pools"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM raid_groups"), 1);
}

TEST_F(RepositoryTest, HistoryOfASlotIsFinishedTestsNewestFirst) {
  Test("1", false, kSmartTestStatusSuccessful, 30);
  Test("1", false, kSmartTestStatusFailed, 20, "S2");
  Test("1", false, kSmartTestStatusInProgress, 10);
  Test("1", true, kSmartTestStatusSuccessful, 5);
  auto repo = NewSmartTestDBRepository(handle());
  auto all = repo->GetBySlotID(vask::ctx::Background(), "1", false, "", 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, kSmartTestStatusFailed);
  EXPECT_EQ(all[1].status, kSmartTestStatusSuccessful);
  EXPECT_EQ(repo->GetBySlotID(vask::ctx::Background(), "1", false, "S1", 0).size(), 1u);
  EXPECT_EQ(repo->GetBySlotID(vask::ctx::Background(), "1", false, "", 1).size(), 1u);
}

TEST_F(RepositoryTest, LatestPerSlotOfAStatusSkipsNewerRowsOfOthers) {
  SmartTestDB running = Test("1", false, kSmartTestStatusInProgress, 30);
  Test("1", false, kSmartTestStatusSuccessful, 10);
  SmartTestDB cache = Test("1", true, kSmartTestStatusInProgress, 5);
  Test("2", false, kSmartTestStatusInProgress, 50);
  SmartTestDB newer = Test("2", false, kSmartTestStatusInProgress, 40);
  auto rows = NewSmartTestDBRepository(handle())->GetLatestPerSlot(std::string(kSmartTestStatusInProgress));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, running.id);
  EXPECT_EQ(rows[1].id, cache.id);
  EXPECT_EQ(rows[2].id, newer.id);
  auto any = NewSmartTestDBRepository(handle())->GetLatestPerSlot("");
  ASSERT_EQ(any.size(), 3u);
  EXPECT_EQ(any[0].status, kSmartTestStatusSuccessful);
}

TEST_F(RepositoryTest, SaveWritesEveryColumn) {
  SmartTestDB t = Test("4", false, kSmartTestStatusInProgress, 1);
  t.status = kSmartTestStatusCancelled;
  t.result = kSmartTestResultAborted;
  t.aborted_by = "admin";
  t.finished_at = std::chrono::system_clock::now();
  auto repo = NewSmartTestDBRepository(handle());
  repo->Save(t);
  auto rows = repo->GetBySlotID(vask::ctx::Background(), "4", false, "", 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].aborted_by, "admin");
  EXPECT_EQ(rows[0].result, kSmartTestResultAborted);
  EXPECT_TRUE(rows[0].finished_at.has_value());
}

}  // namespace
}  // namespace sundrel::storage
