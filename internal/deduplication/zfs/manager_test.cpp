/*
 * Runs the manager against a test database and shell scripts that take the place of sudo and zdb
 * on PATH. Small files in a per-test directory steer the scripts and record what they were called
 * with, so a test writes those files, starts the manager, creates a task and then watches the
 * table and the published updates. Tasks run on other threads, so outcomes are mostly polled for
 * instead of being checked at once. The scripts and PATH must be in place before a task starts,
 * and the manager must be closed before they go away.
 */
#include "internal/deduplication/zfs/manager.h"

#include <signal.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/deduplication/zfs/errors.h"
#include "internal/shareddriveevent/event.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::deduplication::zfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the condition before the deadline, so it runs at least once even with a zero limit. The
// condition is called on the test's own thread and may have side effects, as the polls that delete
// a task do.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The second and sixth figures of the Total line give the savings: 1G referenced less 800M
// allocated is 1024M - 800M = 224M.
constexpr std::string_view kReport =
    "Simulated DDT histogram:\n"
    "refcnt   blocks   LSIZE   PSIZE   DSIZE   blocks   LSIZE   PSIZE   DSIZE\n"
    " Total    6.40K    800M    800M    800M    8.00K      1G      1G      1G\n"
    "\n"
    "dedup = 1.25, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.25\n";

// Stand-in sudo (logs its arguments, runs them) and zdb on PATH: zdb writes
// its progress lines, the pid of its sleeping child, then the report of
// state/report with the exit status of state/exit.
class DedupManagerTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base class only returns from its own SetUp, so it has to be
    // checked here. TearDown still runs afterwards and finds dir_ and old_path_ empty.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 36);
    // The process id and test name keep tests that run in parallel out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("dedup-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Calls are appended, so the log covers the whole test, pkill included. The exec keeps the
    // process id, which makes the id the task spawned that of the command itself.
    Script("sudo", "#!/bin/sh\necho \"$@\" >> \"" + Path("calls") + "\"\nexec \"$@\"\n");
    // State files are read at run time and may be missing: no progress file means no progress
    // lines, and duration and exit fall back to 0. The sleep runs in the background so that its
    // pid can be recorded, yet it stays in the script's process group, where a group kill reaches
    // it.
    Script("zdb",
           "#!/bin/sh\n"
           "echo \"$@\" > \"" + Path("zdb-args") + "\"\n"
           "for p in $(cat \"" + Path("progress") + "\" 2>/dev/null); do printf 'Progress: %s%%\\r' \"$p\" >&2; "
           "sleep 0.05; done\n"
           "sleep \"$(cat \"" + Path("duration") + "\" 2>/dev/null || echo 0)\" & echo $! > \"" + Path("child") + "\"\n"
           "wait\n"
           "cat \"" + Path("report") + "\" 2>/dev/null\n"
           "exit \"$(cat \"" + Path("exit") + "\" 2>/dev/null || echo 0)\"\n");
    Write("report", std::string(kReport));
    // PATH is read twice because building a string from a null pointer is undefined.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    srv_ = std::make_shared<const zdpath::ServicePath>("/volume/P1/.srv/.sundrel");
  }
  // The manager goes first, since its workers still use the scripts, the directory and the
  // database. Tests may have closed it already, so Close has to bear a second call.
  void TearDown() override {
    if (manager_) manager_->Close();
    manager_.reset();
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream is closed at the end of its statement, so the script is complete before
  // it is made executable.
  void Script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << body;
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  // Replaces the old content, which lets a test change the scripts' behaviour between two tasks
  // without restarting the manager.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // A missing file reads as empty text, so polling for a non-empty "child" file also waits for the
  // script to get that far.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Registers the subscriber before Start so that no update is missed. The returned reference is
  // valid until TearDown or another call of this method.
  Manager& StartManager(int max_tasks = kDefaultMaxTasks) {
    manager_ = std::make_unique<Manager>(log_.Logger(), handle(), max_tasks);
    sub_ = vask::observer::subscriber::New([this](const std::any& v) {
      // Updates come from the tasks' threads while the test reads the list.
      std::lock_guard lock(mu_);
      published_.push_back(std::any_cast<const Estimation&>(v));
    });
    manager_->OnDeduplicationRatioEstimationUpdated()->Register(sub_);
    manager_->Start();
    return *manager_;
  }
  zdpath::DrivePathPtr Drive(const std::string& name) {
    return std::make_shared<zdpath::DrivePath>(srv_, zdpath::DriveType::kShared, name);
  }
  std::optional<Estimation> Row(const std::string& id) {
    for (const auto& e : manager_->GetDeduplicationRatioEstimations({})) {
      if (e.task_id == id) return e;
    }
    return std::nullopt;
  }
  // An unknown id gives an empty status, which Finished treats as not finished.
  std::string StatusOf(const std::string& id) {
    auto r = Row(id);
    return r ? r->status : "";
  }
  // Returns a copy, so callers can loop over it without holding the lock while more updates
  // arrive.
  std::vector<Estimation> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  bool Finished(const std::string& id) {
    auto s = StatusOf(id);
    return s == kStatusSucceeded || s == kStatusFailed || s == kStatusCancelled;
  }

  fs::path dir_;
  // Empty when SetUp ended early or PATH was unset; TearDown then leaves PATH alone.
  std::string old_path_;
  vask::logger::testing::LogCapture log_;
  zdpath::ServicePathPtr srv_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<vask::observer::subscriber::Subscriber> sub_;
  // Guards published_.
  std::mutex mu_;
  std::vector<Estimation> published_;
};

// Follows one successful run from the script's output to the row, the updates and the JSON form.
TEST_F(DedupManagerTest, AnEstimateReportsProgressAndItsRatioAndSavings) {
  Write("progress", "12 40");
  auto& m = StartManager();
  auto task = m.CreateDeduplicationRatioEstimationTask("P1", "drive-1", Drive("Media"));
  ASSERT_TRUE(Eventually([&] { return Finished(task->GetID()); }));
  auto row = Row(task->GetID());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, kStatusSucceeded);
  EXPECT_DOUBLE_EQ(row->deduplication_ratio, 1.25);
  EXPECT_EQ(row->estimated_savings, 224ll << 20);
  EXPECT_TRUE(row->finished_at);
  // "Media" is TWVkaWE= in base64, and the padding is cut from the dataset name.
  EXPECT_EQ(Read("zdb-args"), "-S P1/.sundrel/TWVkaWE --progress\n");

  // The finished estimate is published after its row is written.
  ASSERT_TRUE(Eventually([&] {
    const auto published = Published();
    return !published.empty() && published.back().status == kStatusSucceeded;
  }));
  std::vector<std::uint32_t> progress;
  // Repeated values are folded, because an update is also sent without a change of progress. The 0
  // comes from the update at process start, 12 and 40 from the script, and 100 from the successful
  // end.
  for (const auto& e : Published()) {
    if (progress.empty() || progress.back() != e.progress) progress.push_back(e.progress);
  }
  EXPECT_EQ(progress, (std::vector<std::uint32_t>{0, 12, 40, 100}));
  ASSERT_FALSE(Published().empty());
  EXPECT_EQ(Published().back().status, kStatusSucceeded);
  EXPECT_EQ(Published().back().estimated_savings, 224ll << 20);

  // Once its worker is done the task is forgotten: deleting it is "not
  // found", and no kill runs for a finished task.
  ASSERT_TRUE(Eventually([&] {
    // The row is final a little before the worker returns, so a deletion may still succeed at
    // first. Only the "not found" error ends the poll.
    try {
      m.DeleteDeduplicationRatioEstimationTask(task->GetID());
      return false;
    } catch (const vask::errors::Error& e) {
      return e.Has(kErrTaskNotFound);
    }
  }));
  // The process id is already cleared and nothing is executing, so this returns at once without
  // running pkill.
  task->Cancel();
  EXPECT_EQ(Read("calls").find("pkill"), std::string::npos) << Read("calls");

  auto j = ToJSON(*Row(task->GetID()));
  EXPECT_EQ(j["taskId"], task->GetID());
  EXPECT_EQ(j["status"], "succeeded");
  EXPECT_TRUE(j.contains("finishedAt"));
  EXPECT_EQ(j["estimatedSavings"], 224ll << 20);
}

TEST_F(DedupManagerTest, DeletingARunningTaskKillsTheCommandGroup) {
  // Long enough that the task can't end by itself during the test.
  Write("duration", "30");
  auto& m = StartManager();
  auto task = m.CreateDeduplicationRatioEstimationTask("P1", "drive-1", Drive("Media"));
  ASSERT_TRUE(Eventually([&] { return !Read("child").empty(); }));
  // The file ends in a line feed, where stoi stops.
  const pid_t child = std::stoi(Read("child"));
  // A second task on the same pool is refused while the first runs.
  try {
    m.CreateDeduplicationRatioEstimationTask("P1", "drive-2", Drive("Other"));
    ADD_FAILURE() << "accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrDatasetHasRunningTask));
    EXPECT_NE(std::string(e.what()).find("failed to enqueue deduplication ratio estimation task"), std::string::npos);
  }
  const auto start = std::chrono::steady_clock::now();
  m.DeleteDeduplicationRatioEstimationTask(task->GetID());
  // Well under the 30 seconds of the sleep, so a return in time shows that the command was killed
  // and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Needs no polling: deletion waits for the execution to end, and the row is written before that.
  EXPECT_EQ(StatusOf(task->GetID()), kStatusCancelled);
  EXPECT_NE(Read("calls").find("pkill -9 -g"), std::string::npos);
  // Signal 0 only probes whether the process exists. A killed process still counts until it is
  // reaped, hence the polling.
  EXPECT_TRUE(Eventually([&] { return ::kill(child, 0) != 0; }));
  ASSERT_FALSE(Published().empty());
  EXPECT_EQ(Published().back().status, kStatusCancelled);
  EXPECT_TRUE(log_.Contains("cancelled"));
  // The pool is free again.
  Write("duration", "0");
  EXPECT_NO_THROW(m.CreateDeduplicationRatioEstimationTask("P1", "drive-2", Drive("Other")));
}

TEST_F(DedupManagerTest, FailuresOfTheSimulationEndTheTaskFailed) {
  struct Case {
    std::string report;
    std::string exit;
    std::string log;
  };
  // The first case exits with 0 but has no ratio to parse. The second fails on its exit status,
  // before parsing, and its output ends up in the message.
  const Case cases[] = {
      {"no ratio here\n", "0", "parse zdb output failed: failed to parse dedup ratio from output"},
      {"cannot open dataset\n", "2", "wait zdb command failed: exit status 2, output: cannot open dataset"},
  };
  auto& m = StartManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    Write("report", c.report);
    Write("exit", c.exit);
    auto task = m.CreateDeduplicationRatioEstimationTask("P1", "drive-1", Drive("Media"));
    ASSERT_TRUE(Eventually([&] { return Finished(task->GetID()); }));
    EXPECT_EQ(StatusOf(task->GetID()), kStatusFailed);
    // A failed task passes a ratio of 0, which the update leaves out, so the column keeps its
    // initial value.
    EXPECT_EQ(Row(task->GetID())->deduplication_ratio, 0);
    // The row is written before the error is thrown, so the log line can come later than the
    // failed status.
    EXPECT_TRUE(Eventually([&] { return log_.Contains(c.log); })) << testing::PrintToString(log_.Lines());
    // Waits until the task is forgotten, since the next case uses the same pool and would be
    // refused while this one is still known.
    ASSERT_TRUE(Eventually([&] {
      try {
        m.DeleteDeduplicationRatioEstimationTask(task->GetID());
      } catch (const vask::errors::Error&) {
        return true;
      }
      return false;
    }));
  }
}

TEST_F(DedupManagerTest, LimitsAndRefusedSubmissions) {
  Write("duration", "30");
  auto& m = StartManager(1);
  auto first = m.CreateDeduplicationRatioEstimationTask("P1", "drive-1", Drive("Media"));
  try {
    // Uses another pool, so the refusal comes from the limit of one task and not from the rule of
    // one task per pool.
    m.CreateDeduplicationRatioEstimationTask("P2", "drive-2", Drive("Other"));
    ADD_FAILURE() << "accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrTaskReachLimit));
  }
  ASSERT_TRUE(Eventually([&] { return !Read("child").empty(); }));
  // Close must end the running command and wait for its row, as the next check reads the status
  // without polling.
  m.Close();
  EXPECT_EQ(StatusOf(first->GetID()), kStatusCancelled);
  // A closed pool takes nothing: the row is not left "running".
  try {
    m.CreateDeduplicationRatioEstimationTask("P2", "drive-2", Drive("Other"));
    ADD_FAILURE() << "accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrWorkerPoolFull));
  }
  auto rows = m.GetDeduplicationRatioEstimations({.drive_id = "drive-2"});
  // One row, not two: the submission refused by the limit left none, while the one refused by the
  // closed pool was stored and then marked failed.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, kStatusFailed);
}

TEST_F(DedupManagerTest, StartDropsRowsOfAFormerRunAndListsFilter) {
  // Inserted before the manager starts, because Start is what drops the "running" row. The
  // staggered creation times fix the expected order, newest first: c, b, a.
  handle()->Exec(
      "INSERT INTO zfs_deduplication_ratio_estimations (id, drive_id, status, created_at, updated_at) VALUES "
      "('old', 'd1', 'running', now() - interval '3 hours', now()), "
      "('a', 'd1', 'succeeded', now() - interval '2 hours', now()), "
      "('b', 'd2', 'failed', now() - interval '1 hour', now()), "
      "('c', 'd1', 'cancelled', now(), now())");
  auto& m = StartManager();
  std::vector<std::string> ids;
  for (const auto& e : m.GetDeduplicationRatioEstimations({})) ids.push_back(e.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  ids.clear();
  // Both c and a belong to d1; the limit keeps the newer one.
  for (const auto& e : m.GetDeduplicationRatioEstimations({.drive_id = "d1", .limit = 1})) ids.push_back(e.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c"}));
  ids.clear();
  for (const auto& e : m.GetDeduplicationRatioEstimations({.status = "succeeded"})) ids.push_back(e.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a"}));
  ids.clear();
  // Skips c and takes the next row, b.
  for (const auto& e : m.GetDeduplicationRatioEstimations({.limit = 1, .offset = 1})) ids.push_back(e.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b"}));
}

// A deleted shared drive takes its tasks and rows while the registrations
// live; once they are dropped the subject lets go of the manager's
// subscriber and is no longer held, and a later deletion leaves the drive's
// rows to the open manager.
TEST_F(DedupManagerTest, ADeletedSharedDriveTakesItsTasksAndRowsUntilTheSubscriptionGoes) {
  Write("duration", "30");
  auto& m = StartManager();
  const auto drive_id = model::Uuid::NewRandom();
  const auto other_id = model::Uuid::NewRandom();
  // One finished row for the drive to be deleted and one for a drive that must be left alone.
  handle()->Exec(
      "INSERT INTO zfs_deduplication_ratio_estimations (id, drive_id, status, created_at, updated_at) VALUES "
      "('done', $1, 'succeeded', now(), now()), ('other', $2, 'succeeded', now(), now())",
      {drive_id.String(), other_id.String()});
  auto task = m.CreateDeduplicationRatioEstimationTask("P1", drive_id.String(), Drive("Media"));
  ASSERT_TRUE(Eventually([&] { return !Read("child").empty(); }));
  auto changes = std::make_shared<shareddriveevent::ChangeSubject>();
  auto drive_changes = m.OnSharedDriveChanged(changes);
  shareddriveevent::Event update{.action = shareddriveevent::Action::kUpdate};
  update.shared_drive.basic.id = drive_id;
  // An update of the same drive must not touch its tasks or rows.
  changes->Publish(update);
  EXPECT_TRUE(Row(task->GetID()));
  shareddriveevent::Event deleted{.action = shareddriveevent::Action::kDelete};
  deleted.shared_drive.basic.id = drive_id;
  changes->Publish(deleted);
  // Checked straight after Publish, so the deletion has to be handled before Publish returns.
  EXPECT_TRUE(m.GetDeduplicationRatioEstimations({.drive_id = drive_id.String()}).empty());
  EXPECT_EQ(m.GetDeduplicationRatioEstimations({}).size(), 1u);
  // The running task was cancelled too, not just its row removed.
  EXPECT_NE(Read("calls").find("pkill"), std::string::npos);

  drive_changes.reset();
  // The one remaining reference is the test's own.
  EXPECT_EQ(changes.use_count(), 1) << "the registrations are gone, yet the subject is still held";
  deleted.shared_drive.basic.id = other_id;
  changes->Publish(deleted);
  EXPECT_EQ(m.GetDeduplicationRatioEstimations({.drive_id = other_id.String()}).size(), 1u);
}

}  // namespace
}  // namespace sundrel::deduplication::zfs
