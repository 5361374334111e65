/*
 * Runs the recorder against a real PostgreSQL database with the project's migrations applied. The
 * tests move runs through their states and compare the stored row as well as the record in memory,
 * because the two are set separately. They also cover the pairing of reports with source
 * directories and the migration that lets the report column be null.
 */
#include "internal/remotebackup/run_records.h"

#include <gtest/gtest.h>

#include "internal/model/combined_error.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/errors.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

using model::RemoteBackupTaskRun;

// Each test gets a migrated schema, a recorder on it and a task with three source directories.
class RunRecords : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    runner_ = std::make_unique<vask::database::migrator::Runner>(std::string("file://") + SUNDREL_MIGRATIONS_DIR,
                                                                 settings().Url());
    runner_->Up();
    recorder_ = std::make_unique<TaskRunRecorder>(db(), log_.Logger());
    task_.basic.id = model::Uuid::NewRandom();
    task_.source_dirs = {"/shared/A", "/shared/B", "/shared/C"};
  }
  void TearDown() override {
    // runner_ is null when SetUp returned early. It is closed before the base class tears the
    // database down.
    if (runner_) runner_->Close();
    DatabaseTest::TearDown();
  }

  // The row as stored: status, error codes, whether report is null, report
  // text, started_at null.
  struct Stored {
    std::string status, error_codes;
    bool report_null = false;
    std::string report;
    bool started_null = false, finished_null = false;
  };
  // Reads the table directly rather than through the model, so a fault in the model's own reading
  // cannot hide a wrong row. coalesce turns a null report into an empty string, and the separate
  // flag tells null from empty text.
  Stored Row(const RemoteBackupTaskRun& run) {
    const auto r = db().MustQueryRow(
        "SELECT status, error_codes, report IS NULL, coalesce(report::text, ''), started_at IS NULL, "
        "finished_at IS NULL FROM remote_backup_task_runs WHERE id = $1",
        {run.run.basic.id.String()});
    return {r.Get<std::string>(0), r.Get<std::string>(1), r.Get<bool>(2), r.Get<std::string>(3), r.Get<bool>(4),
            r.Get<bool>(5)};
  }
  // finished follows started, and has_checks is left alone, so transfers is what makes a started
  // source count in the report map.
  JobReport Report(bool started, bool transfers, bool success, std::optional<vask::errors::Error> err = {}) {
    JobReport j;
    j.started = j.finished = started;
    j.has_transfers = transfers;
    j.success = success;
    j.general_err = std::move(err);
    return j;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::migrator::Runner> runner_;
  std::unique_ptr<TaskRunRecorder> recorder_;
  model::RemoteBackupTask task_;
};

// Follows one run from pending to succeeded and checks which columns each step fills: started_at
// with in-progress, finished_at only at the end.
TEST_F(RunRecords, StatesAndTheirColumns) {
  auto run = recorder_->CreateTaskRun("schedule", task_.basic.id);
  auto s = Row(run);
  EXPECT_EQ(s.status, "pending");
  EXPECT_TRUE(s.report_null);
  EXPECT_TRUE(s.started_null);
  // created_at must have come back from the insert; an unset time would count 0.
  EXPECT_GT(run.run.basic.created_at.time_since_epoch().count(), 0);

  recorder_->SetTaskRunInProgress(run);
  s = Row(run);
  EXPECT_EQ(s.status, "in-progress");
  EXPECT_FALSE(s.started_null);
  EXPECT_TRUE(s.finished_null);

  // Nothing checked or transferred: succeeded, report still null.
  recorder_->SetTaskRunFinished(run, {Report(true, false, true)}, nullptr, task_);
  s = Row(run);
  EXPECT_EQ(s.status, "succeeded");
  EXPECT_TRUE(s.report_null);
  EXPECT_FALSE(s.finished_null);
  EXPECT_EQ(s.error_codes, "");
}

// Takes four runs of one task through the unsuccessful outcomes; the last one then serves the
// lookup of the newest run.
TEST_F(RunRecords, FailedAndPartiallySuccessfulRuns) {
  // An error after one of three sources transferred data.
  auto run = recorder_->CreateTaskRun("manual", task_.basic.id);
  const auto err = ErrConnFailed();
  recorder_->SetTaskRunFinished(run, {Report(true, true, true), Report(false, false, false, err), Report(false, false, false)},
                                &err, task_);
  auto s = Row(run);
  // A is stored as started, which lifts the status from failed, while the error code of the run
  // remains.
  EXPECT_EQ(s.status, "partially-successful");
  EXPECT_EQ(run.run.error_codes, std::vector<std::string>{"E_CONN_FAILED"});
  // B and C have entries too, since a report was passed for each of the three directories.
  ASSERT_EQ(run.report.jobs.size(), 3u);
  EXPECT_TRUE(run.report.jobs.at("/shared/A").started);
  EXPECT_FALSE(run.report.jobs.at("/shared/B").started);
  EXPECT_EQ(run.report.jobs.at("/shared/B").error_codes, std::vector<std::string>{"E_CONN_FAILED"});
  EXPECT_NE(s.report.find("\"/shared/C\""), std::string::npos) << s.report;

  // Without error, a source started but not successful.
  auto run2 = recorder_->CreateTaskRun("manual", task_.basic.id);
  // One report for three directories is allowed; it is paired with the first.
  recorder_->SetTaskRunFinished(run2, {Report(true, true, false)}, nullptr, task_);
  s = Row(run2);
  EXPECT_EQ(s.status, "partially-successful");
  EXPECT_EQ(s.error_codes, "");
  EXPECT_FALSE(s.report_null);

  // A combined error of two codes; no source started.
  auto run3 = recorder_->CreateTaskRun("manual", task_.basic.id);
  // Two different codes in one error collapse into the single code E_MULTI_ERRORS.
  const model::CombinedError both({ErrTokenExpired(), ErrSrcLocked()});
  // With no reports the job map is empty, so nothing can lift the status from failed.
  recorder_->SetTaskRunFinished(run3, {}, &both, task_);
  s = Row(run3);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(run3.run.error_codes, std::vector<std::string>{"E_MULTI_ERRORS"});

  auto run4 = recorder_->CreateTaskRun("manual", task_.basic.id);
  recorder_->SetTaskRunFailedWithoutJobReports(run4, ErrDstNFSIsolated());
  s = Row(run4);
  EXPECT_EQ(s.status, "failed");
  EXPECT_TRUE(s.report_null);
  // This run went from pending straight to failed, so started_at was never set.
  EXPECT_TRUE(s.started_null);
  EXPECT_EQ(run4.run.error_codes, std::vector<std::string>{"E_DST_NFS_ISOLATED"});

  const auto last = recorder_->GetLastTaskRun(task_.basic.id);
  ASSERT_TRUE(last);
  // Four runs share the task id, and run4 was created last.
  EXPECT_EQ(last->run.basic.id, run4.run.basic.id);
  // A task id without runs gives no value rather than an error.
  EXPECT_FALSE(recorder_->GetLastTaskRun(model::Uuid::NewRandom()).has_value());
}

// The first report is paired with the only directory; the second is already past the end, so the
// loop warns and stops.
TEST_F(RunRecords, ExtraReportsAreCut) {
  model::RemoteBackupTask one;
  one.basic.id = model::Uuid::NewRandom();
  one.source_dirs = {"/shared/A"};
  const auto jobs = recorder_->BuildJobReportMap({Report(true, true, true), Report(true, true, true),
                                                  Report(true, true, true)}, one);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(log_.Contains("unexpected extra job reports; expected 1, got 3"));
}

// Checks both directions of the change to a nullable report, with a row that holds a null when the
// schema goes back.
TEST_F(RunRecords, NullableReportMigratesDownAndUp) {
  auto run = recorder_->CreateTaskRun("schedule", task_.basic.id);
  // A negative count steps down, here to version 49: from version 52, for example, it would be
  // Steps(-3).
  runner_->Steps(-1 * static_cast<int>(runner_->Version().version - 49));
  // Going down has to replace the null, and it does so with an empty JSON object.
  EXPECT_EQ(Row(run).report, "{}");
  EXPECT_FALSE(Row(run).report_null);
  runner_->Up();
  // A new run is needed here, as the first one had its null replaced on the way down.
  auto again = recorder_->CreateTaskRun("schedule", task_.basic.id);
  EXPECT_TRUE(Row(again).report_null);
}

}  // namespace
}  // namespace sundrel::remotebackup
