/*
 * Drives RunWriter against a migrated database and reads the rows back with plain SQL, so the
 * checks rest on what was stored and not on the writer's own view. Tests make their writers
 * through the fixture, call the status methods in the order a take would, and find the row by
 * RunID. Log lines are matched as well, through the one capture that the writers of a test share.
 */
#include "internal/snapshot/runs/runs.h"

#include <gtest/gtest.h>

#include "internal/snapshot/errors/errors.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::snapshot::runs {
namespace {

using model::Uuid;

class RunWriterTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked before migrating a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
  }
  RunWriter Writer(std::string_view type, const Uuid& key) {
    return RunWriter(std::string(type), log_.Logger(), handle(), key);
  }
  struct RowView {
    std::string status, codes;
    bool started, finished, has_snapshot;
  };
  RowView Read(std::string_view table, const Uuid& id) {
    // The table name is formatted in because PostgreSQL takes no bind parameter for an identifier.
    // The Get indexes below follow the order of this column list.
    auto r = db().MustQueryRow(fmt::format("SELECT status, error_codes, started_at IS NOT NULL, finished_at IS NOT NULL, "
                                           "snapshot_id IS NOT NULL FROM {} WHERE id = $1",
                                           table),
                               {id.String()});
    return {r.Get<std::string>(0), r.Get<std::string>(1), r.Get<bool>(2), r.Get<bool>(3), r.Get<bool>(4)};
  }
  vask::logger::testing::LogCapture log_;
};

TEST_F(RunWriterTest, RefusedTakeLeavesOneFailedRowWithoutStart) {
  const Uuid user = Uuid::NewRandom();
  auto w = Writer(kRunTypeUser, user);
  w.Create("manual");
  EXPECT_EQ(Read("personal_drive_snapshot_runs", w.RunID()).status, "pending");
  // No SetInProgress comes before this, as for a take refused at once: started_at must stay null
  // while finished_at is set.
  w.SetFailed(std::make_exception_ptr(errors::ErrConcurrent()));
  auto r = Read("personal_drive_snapshot_runs", w.RunID());
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.codes, "E_CONCURRENT_SNAPSHOT");
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.finished);
  auto trig = db().MustQueryRow("SELECT trigger, user_id::text FROM personal_drive_snapshot_runs WHERE id = $1",
                                {w.RunID().String()});
  EXPECT_EQ(trig.Get<std::string>(0), "manual");
  EXPECT_EQ(trig.Get<std::string>(1), user.String());
}

TEST_F(RunWriterTest, SuccessStoresTheSnapshotUnlessNil) {
  const Uuid drive = Uuid::NewRandom();
  // Both rounds use the same drive. The second passes the nil id: the run still counts as
  // succeeded, but snapshot_id stays null.
  for (bool with_snapshot : {true, false}) {
    auto w = Writer(kRunTypeSharedDrive, drive);
    w.Create("schedule");
    w.SetInProgress();
    w.SetSucceeded(with_snapshot ? Uuid::NewRandom() : Uuid{});
    auto r = Read("shared_drive_snapshot_runs", w.RunID());
    EXPECT_EQ(r.status, "succeeded");
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.has_snapshot, with_snapshot);
    EXPECT_EQ(r.codes, "");
  }
}

TEST_F(RunWriterTest, NextTakeClosesRunsLeftOpenOfItsDriveOnly) {
  const Uuid user = Uuid::NewRandom(), other = Uuid::NewRandom();
  auto a = Writer(kRunTypeUser, user), b = Writer(kRunTypeUser, user), c = Writer(kRunTypeUser, other);
  a.Create("schedule");
  a.SetInProgress();
  b.Create("schedule");
  b.SetInProgress();
  c.Create("schedule");
  c.SetInProgress();
  auto next = Writer(kRunTypeUser, user);
  next.Create("manual");
  // `next` is itself open here, in "pending", yet may not be closed, and `c` belongs to another
  // drive. That leaves `a` and `b`, hence the 2 in the log line.
  next.FixInvalidRunStatus();
  next.SetInProgress();
  for (const auto* w : {&a, &b}) {
    auto r = Read("personal_drive_snapshot_runs", w->RunID());
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.codes, "E_UNKNOWN");
    EXPECT_TRUE(r.finished);
  }
  EXPECT_EQ(Read("personal_drive_snapshot_runs", c.RunID()).status, "in-progress");
  EXPECT_EQ(Read("personal_drive_snapshot_runs", next.RunID()).status, "in-progress");
  EXPECT_TRUE(log_.Contains("fixed 2 invalid snapshot run status of user " + user.String()));
}

TEST_F(RunWriterTest, UnknownRunTypeIsRefusedAtCreate) {
  // The constructor accepts an unknown type; the refusal comes from Create.
  auto w = Writer("pool", Uuid::NewRandom());
  try {
    w.Create("manual");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "invalid run type");
  }
  EXPECT_TRUE(log_.Contains("failed to create snapshot run of pool"));
  EXPECT_NO_THROW(w.SetInProgress());
}

TEST_F(RunWriterTest, WriteFailureIsLoggedAndThrown) {
  auto w = Writer(kRunTypeUser, Uuid::NewRandom());
  w.Create("manual");
  // Create needs the table, so the rename comes after it and leaves just the update to fail.
  db().Exec("ALTER TABLE personal_drive_snapshot_runs RENAME TO personal_drive_snapshot_runs_gone");
  EXPECT_THROW(w.SetInProgress(), std::exception);
  EXPECT_TRUE(log_.Contains("failed to set snapshot run of user"));
}

}  // namespace
}  // namespace sundrel::snapshot::runs
