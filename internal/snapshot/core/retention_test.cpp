/*
 * Checks retention, the counting queries and the table lock against a migrated PostgreSQL
 * database. Snapshot rows are described by strings of "L" and "U", which AddRows turns into rows
 * of rising age order, and Remaining reads back what survived. The retention tests compare the
 * returned rows or the raised error with the rows left in the table. The lock test uses separate
 * connections, because a lock shows its effect only between transactions.
 */
#include "internal/snapshot/core/retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "internal/snapshot/errors/errors.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::snapshot::core {
namespace {

using model::Uuid;
using namespace std::chrono_literals;

class RetentionTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base SetUp can skip or fail without throwing, and the migration must not run then.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
  }
  // One row per letter, oldest first: "L" locked, "U" unlocked. Gives the ids.
  std::vector<Uuid> AddRows(const std::string& table, const std::string& key_col, const Uuid& key,
                            const std::string& rows) {
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Uuid id = Uuid::NewRandom();
      // Row i is dated (size - i) minutes back: of five rows the first is 5 minutes old and the
      // last 1 minute. The times differ, so ordering by created_at has no ties. Table and column
      // names are joined into the SQL text, so pass fixed names only.
      db().Exec("INSERT INTO " + table + " (id, created_at, name, locked, " + key_col +
                    ") VALUES ($1, now() - make_interval(mins => $2), $3, $4, $5)",
                {id.String(), static_cast<std::int64_t>(rows.size() - i), "s" + std::to_string(i), rows[i] == 'L',
                 key.String()});
      ids.push_back(id);
    }
    return ids;
  }
  std::set<Uuid> Remaining(const std::string& table, const std::string& key_col, const Uuid& key) {
    std::set<Uuid> out;
    for (const auto& r : db().Query("SELECT id FROM " + table + " WHERE " + key_col + " = $1", {key.String()}))
      out.insert(r.Get<Uuid>("id"));
    return out;
  }
};

TEST_F(RetentionTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string rows;  // oldest first
    std::int64_t max;
    bool force;
    // Must be as long as `rows`, since it is read at the index of each row.
    std::string gone;  // 'x' under each row that is deleted
    bool fails = false;
  } cases[] = {
      {"within the maximum, locked rows too", "LLU", 3, false, "   "},
      {"M=3, 1 locked and 4 unlocked: the two oldest unlocked go", "LUUUU", 3, false, " xx  "},
      {"M=4, 4 locked and 1 unlocked: the unlocked goes", "ULLLL", 4, false, "x    "},
      {"M=2, 3 locked, unforced: refused", "LLL", 2, false, "   ", true},
      {"M=2, 3 locked and 2 unlocked, forced", "LULUL", 2, true, "xx x "},
      {"M=0 forced: every row", "LUL", 0, true, "xxx"},
      {"M=0 unforced with only unlocked rows", "UU", 0, false, "xx"},
      {"no rows", "", 0, true, ""},
  };
  for (const auto& c : cases) {
    // Both kinds run every case, as their tables and key columns differ while the rules are the
    // same.
    for (bool personal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (personal ? " (personal)" : " (shared)"));
      std::string table = personal ? "personal_drive_snapshots" : "shared_drive_snapshots";
      std::string col = personal ? "user_id" : "shared_drive_id";
      Uuid key = Uuid::NewRandom();
      Uuid other = Uuid::NewRandom();
      auto ids = AddRows(table, col, key, c.rows);
      // Another drive's rows in the same table. A deletion that lost its key condition would take
      // these as well.
      auto bystander = AddRows(table, col, other, "UUU");
      std::vector<Uuid> got;
      // Keeps the order of the result, which the sets below lose. For "LULUL" forced to 2 it reads
      // true, false, false.
      std::vector<bool> got_locked;
      try {
        // A refusal leaves through Transaction, so nothing is committed and `got` stays empty.
        db().Transaction([&](Executor& tx) {
          if (personal) {
            for (const auto& r : DoPDSnapshotDBRetention(tx, c.max, c.force, key)) {
              EXPECT_EQ(r.user_id, key);
              got.push_back(r.snapshot.basic.id);
              got_locked.push_back(r.snapshot.locked);
            }
          } else {
            for (const auto& r : DoSDSnapshotDBRetention(tx, c.max, c.force, key)) {
              EXPECT_EQ(r.shared_drive_id, key);
              got.push_back(r.snapshot.basic.id);
              got_locked.push_back(r.snapshot.locked);
            }
          }
        });
        // Reached only after a commit, so a case that should have been refused fails here.
        EXPECT_FALSE(c.fails);
      } catch (const vask::errors::Error& e) {
        EXPECT_TRUE(c.fails) << e.what();
        EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeFailedRetentionCond)) << e.what();
        EXPECT_STREQ(e.what(), "snapshot retention can't be performed");
      }
      std::set<Uuid> want_gone, want_left;
      // The conditional picks one of the two sets by reference, and the ID is inserted into that
      // one.
      for (std::size_t i = 0; i < ids.size(); ++i) (c.gone[i] == 'x' ? want_gone : want_left).insert(ids[i]);
      EXPECT_EQ(std::set<Uuid>(got.begin(), got.end()), want_gone);
      // A row returned twice would vanish in the set comparison above, but not in this count.
      EXPECT_EQ(got.size(), want_gone.size());
      EXPECT_EQ(Remaining(table, col, key), want_left);
      EXPECT_EQ(Remaining(table, col, other).size(), bystander.size());
      // Forced: the locked rows beyond the maximum are listed before the unlocked ones.
      for (std::size_t i = 1; i < got_locked.size(); ++i) EXPECT_FALSE(!got_locked[i - 1] && got_locked[i]);
    }
  }
}

TEST_F(RetentionTest, AFailureUndoesOnlyItsOwnDeletions) {
  Uuid key = Uuid::NewRandom();
  auto ids = AddRows("personal_drive_snapshots", "user_id", key, "LULUL");
  // The second deletion of a forced retention (locked rows) fails.
  db().Exec(R"(CREATE FUNCTION refuse_locked() RETURNS trigger AS $$
    BEGIN IF OLD.locked THEN RAISE EXCEPTION 'locked row'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql)");
  // For an unlocked row the trigger returns OLD, which lets the deletion proceed. The first
  // statement therefore really removes both unlocked rows before the second one raises, which
  // gives the savepoint something to undo.
  db().Exec("CREATE TRIGGER refuse_locked BEFORE DELETE ON personal_drive_snapshots "
            "FOR EACH ROW EXECUTE FUNCTION refuse_locked()");
  Uuid marker = Uuid::NewRandom();
  db().Transaction([&](Executor& tx) {
    // The exception is caught inside the body, so Transaction sees no failure. Without the
    // rollback to the savepoint, PostgreSQL would refuse the INSERT that follows.
    EXPECT_THROW(DoPDSnapshotDBRetention(tx, 2, true, key), vask::errors::Error);
    // The caller's transaction goes on: its own work commits.
    tx.Exec("INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots) VALUES ($1, $2, 2)",
            {marker.String(), key.String()});
  });
  // All five rows are back, including the two unlocked ones that had already been deleted.
  EXPECT_EQ(Remaining("personal_drive_snapshots", "user_id", key), std::set<Uuid>(ids.begin(), ids.end()));
  EXPECT_EQ(GetPDSnapshotMaxCount(db(), key), 2);
}

TEST_F(RetentionTest, CountsMaximaAndSums) {
  Uuid user = Uuid::NewRandom(), drive = Uuid::NewRandom();
  // Both setting tables are still empty, and the sum is 0 and not an error.
  EXPECT_EQ(GetSumOfMaxSnapshots(db()), 0);
  auto none = GetPDSnapshotCount(db(), user);
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.locked, 0);
  try {
    // Unlike the counts, a maximum has no default: a drive without a setting row is an error.
    GetPDSnapshotMaxCount(db(), user);
    ADD_FAILURE() << "no setting row";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::database::kErrRecordNotFound)) << e.what();
  }

  AddRows("personal_drive_snapshots", "user_id", user, "LULUU");
  AddRows("shared_drive_snapshots", "shared_drive_id", drive, "UU");
  auto pc = GetPDSnapshotCount(db(), user);
  EXPECT_EQ(pc.total, 5);
  EXPECT_EQ(pc.locked, 2);
  auto sc = GetSDSnapshotCount(db(), drive);
  EXPECT_EQ(sc.total, 2);
  EXPECT_EQ(sc.locked, 0);

  // The second row belongs to a user without snapshots, as the sum covers every setting, used or
  // not.
  db().Exec("INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots) VALUES ($1, $2, 15), ($3, $4, 4000)",
            {Uuid::NewRandom().String(), user.String(), Uuid::NewRandom().String(), Uuid::NewRandom().String()});
  db().Exec("INSERT INTO shared_drive_snapshot_settings (id, shared_drive_id, max_snapshots) VALUES ($1, $2, 81)",
            {Uuid::NewRandom().String(), drive.String()});
  EXPECT_EQ(GetPDSnapshotMaxCount(db(), user), 15);
  EXPECT_EQ(GetSDSnapshotMaxCount(db(), drive), 81);
  // The sum is 4096, exactly kMaxTotalSnapshots. The function only adds up; comparing with the
  // limit is left to its callers.
  EXPECT_EQ(GetSumOfMaxSnapshots(db()), 15 + 4000 + 81);
}

TEST_F(RetentionTest, ASharedRowLockWaitsForTheTableLock) {
  Uuid user = Uuid::NewRandom();
  db().Exec("INSERT INTO personal_drive_snapshot_settings (id, user_id, max_snapshots) VALUES ($1, $2, 5)",
            {Uuid::NewRandom().String(), user.String()});
  // The taker and the monitor need connections of their own, because db() is busy with the
  // transaction that holds the lock.
  auto taker = temp().Open();
  auto monitor = temp().Open();
  std::atomic<bool> read{false};
  // Declared outside the transaction so that it can be joined after the commit. A join inside
  // would never return: the taker waits for a lock that is freed only when the body has ended.
  std::thread take;
  db().Transaction([&](Executor& tx) {
    // The lock must be held before the taker starts, or the taker could read its row first and set
    // `read` at once.
    TableLock(tx);
    take = std::thread([&] {
      taker->Transaction([&](Executor& t2) {
        t2.Exec("SELECT max_snapshots FROM personal_drive_snapshot_settings WHERE user_id = $1 FOR SHARE",
                {user.String()});
        read = true;
      });
    });
    // Until the taker's lock request is seen waiting on the server.
    bool waiting = false;
    // Polls for up to 500 × 10 ms, about 5 seconds, so a lock that never blocks fails the test
    // instead of hanging it.
    for (int i = 0; i < 500 && !waiting; ++i) {
      // Looks for any ungranted lock on the server; the taker's request is the one expected here.
      waiting = monitor->QueryRow("SELECT 1 FROM pg_locks WHERE NOT granted").has_value();
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(read.load());
    // Plain reads of the settings go on.
    EXPECT_EQ(GetPDSnapshotMaxCount(*monitor, user), 5);
  });
  // The commit has released the table locks, so the taker's SELECT can finish.
  take.join();
  EXPECT_TRUE(read.load());
}

}  // namespace
}  // namespace sundrel::snapshot::core
