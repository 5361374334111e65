// The task executor on a real PostgreSQL with the real sync task worker:
// rclone itself for a whole run, stand-in programs where a run must hang.

#include "internal/remotebackup/executor.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/osext/run.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a migrated database and its own temporary folder with a source tree, an empty
// rclone configuration and a drive folder. A test calls Make first to choose the transfer program
// and the slot count. Runs begun through Start use exec_ from their own threads, so a test has to
// end them and call JoinAll before teardown: exec_ is reset there, and destroying a std::thread
// that is still joinable ends the process.
class ExecutorTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so without this check
    // the fixture would go on without a database.
    if (IsSkipped() || HasFatalFailure()) return;
    runner_ = std::make_unique<vask::database::migrator::Runner>(std::string("file://") + SUNDREL_MIGRATIONS_DIR,
                                                                 settings().Url());
    runner_->Up();
    char tmpl[] = "/tmp/executor-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Write(dir_ / "src" / "Projects" / "a.txt", "alpha");
    Write(dir_ / "rclone.conf", "");
    fs::create_directories(dir_ / "drive" / "backups");
  }
  // Also runs after a SetUp that ended early, hence the null and empty checks. The worker stops
  // and the executor goes before the folder they work in is removed.
  void TearDown() override {
    if (exec_) exec_->StopWorker();
    exec_.reset();
    if (runner_) runner_->Close();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  static void Write(const fs::path& p, const std::string& body) { testing::WriteFile(p, body); }
  static std::string Read(const fs::path& p) { return testing::ReadFile(p); }
  std::string Wrapper(const std::string& name, const std::string& body) { return testing::StandIn(dir_, name, body); }
  // A program that marks its start (in the drive, the only place it may
  // write) and runs until it is stopped.
  std::string Busy() {
    // The shell expands $$ to its process id, so each start leaves a marker of its own; exec then
    // puts sleep in the shell's place, so a signal to that process reaches sleep itself.
    return Wrapper("busy", "touch \"" + (dir_ / "drive" / "started").string() + "-$$\"; exec sleep 30");
  }
  int StartedCount() {
    int n = 0;
    // rfind with position 0 matches only at the start of the name, and the comparison adds 0 or 1:
    // "started-812" counts, "backups" does not. Markers outlive their programs, so this tells how
    // many ever started, not how many are running.
    for (const auto& e : fs::directory_iterator(dir_ / "drive")) n += e.path().filename().string().rfind("started-", 0) == 0;
    return n;
  }

  // The one number sets both the worker's tasks and the executor's slots, so with 1 the second run
  // has to queue. The one-second kill delay is what keeps a program that ignores the interrupt
  // alive long enough for StopAndWaitGivesUpWithItsContext.
  void Make(const std::string& exe, int parallel = 2) {
    SyncTaskWorkerSettings s;
    s.export_log_dir = (dir_ / "logs").string();
    s.parallel_tasks = parallel;
    s.rclone_executable = exe;
    s.rclone_config_file = (dir_ / "rclone.conf").string();
    s.rclone_kill_delay = 1s;
    s.stats_interval = 1s;
    ExecutorDeps d;
    d.db = &db();
    d.worker = std::make_shared<SyncTaskWorker>(vask::logger::Logger(), nullptr, s, nullptr, nullptr,
                                                [](const std::string&) { return false; });
    d.console_name = [] { return std::string("Office"); };
    d.sources = std::make_shared<testing::FolderSources>(dir_ / "src");
    d.parallel_tasks = parallel;
    // The local destination's part: the folder on disk, the whole drive
    // the only writable place.
    d.hooks["local"].pre_sync = [this](const vask::ctx::Context&, SyncParameters& p) {
      // Relies on a relative destination: joining an absolute path with fs::path's "/" would drop
      // the drive folder.
      p.destination = (dir_ / "drive" / p.destination).string();
      p.overwrite_remote = OverwriteRemoteParams{"local", ":local", {}};
      p.writable_root = (dir_ / "drive").string();
    };
    exec_ = std::make_unique<TaskExecutor>(std::move(d));
    exec_->StartWorker();
  }
  // Stores the task and returns a copy. Tests that change the copy afterwards change only what Run
  // is handed, not the stored row. Only type "local" has a hook here.
  model::RemoteBackupTask Task(const std::string& name, const std::string& type = "local") {
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    t.name = name;
    t.remote.type = type;
    t.remote.id = "task-" + t.basic.id.String();
    t.source_dirs = {"/shared/Projects"};
    t.destination_dir = "backups";
    model::CreateRemoteBackupTask(db(), t);
    return t;
  }
  // Run in the background; the start signal is returned.
  std::shared_ptr<StartSignal> Start(const model::RemoteBackupTask& t) {
    auto sig = std::make_shared<StartSignal>();
    // The task is copied and the signal shared because the thread outlives this call. Run's error
    // is dropped, so background runs are judged by their signal and their record.
    threads_.emplace_back([this, t, sig] { exec_->Run(vask::ctx::Context(), t, "manual", sig); });
    return sig;
  }
  std::vector<std::string> Statuses(const model::Uuid& task) {
    std::vector<std::string> out;
    // One string per run, oldest first: the status, a space, then the error codes with line breaks
    // turned into commas and outer commas trimmed. A run without codes therefore keeps its
    // trailing space, as in "succeeded ".
    for (const auto& r : db().Query("SELECT status || ' ' || btrim(replace(error_codes, chr(10), ','), ',') "
                                    "FROM remote_backup_task_runs "
                                    "WHERE task_id = $1 ORDER BY created_at",
                                    {task.String()})) {
      out.push_back(r.Get<std::string>(0));
    }
    return out;
  }
  void JoinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::unique_ptr<vask::database::migrator::Runner> runner_;
  fs::path dir_;
  std::unique_ptr<TaskExecutor> exec_;
  std::vector<std::thread> threads_;
};

TEST_F(ExecutorTest, ARunCopiesIntoItsFinalFolderAndSucceeds) {
  if (!osext::Run({"sh", "-c", "command -v rclone"}).Succeeded()) GTEST_SKIP() << "rclone not installed";
  Make("rclone");
  const auto t = Task("Daily");
  auto sig = std::make_shared<StartSignal>();
  // Runs on the test's own thread, so the run is over when this returns and the Wait below finds
  // its value already there.
  const ErrorPtr err = exec_->Run(vask::ctx::Context(), t, "manual", sig);
  // The streamed message is evaluated only when the check fails, so a null err is not
  // dereferenced.
  EXPECT_FALSE(err) << err->what();
  EXPECT_TRUE(sig->Sent());
  EXPECT_FALSE(sig->Wait());
  // The path is the drive folder, the task's "backups", the console and task names joined as
  // "Office_Daily", then the source folder's name.
  EXPECT_EQ(Read(dir_ / "drive" / "backups" / "Office_Daily" / "Projects" / "a.txt"), "alpha");
  EXPECT_EQ(Statuses(t.basic.id), std::vector<std::string>{"succeeded "});
  EXPECT_FALSE(exec_->IsRunning(t.basic.id));
  // An empty set shows that the run has left the executor, not merely that its record is closed.
  EXPECT_TRUE(exec_->Freeze().empty());
  exec_->Unfreeze();
}

TEST_F(ExecutorTest, SourcesAndDestinationsOnNFSIsolatedDrives) {
  if (!osext::Run({"sh", "-c", "command -v rclone"}).Succeeded()) GTEST_SKIP() << "rclone not installed";
  Make("rclone");
  const std::string iso = model::Uuid::NewRandom().String();
  // The source below refers to this drive by its name, "/shared/Iso", while the destination
  // further down begins with its id.
  db().Exec("INSERT INTO shared_drives (id, name, nfs_isolated) VALUES ($1, 'Iso', true)", {iso});
  Write(dir_ / "src" / "Iso" / "i.txt", "isolated");
  auto t = Task("Daily");
  t.source_dirs = {"/shared/Projects", "/shared/Iso"};
  auto sig = std::make_shared<StartSignal>();
  // One refused source of two does not stop the run: Projects is still copied and the start signal
  // carries no error, yet Run returns the refusal and the record ends as partially successful.
  ErrorPtr err = exec_->Run(vask::ctx::Context(), t, "manual", sig);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, kSrcNFSIsolated)) << err->what();
  EXPECT_FALSE(sig->Wait());
  EXPECT_EQ(Read(dir_ / "drive" / "backups" / "Office_Daily" / "Projects" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(dir_ / "drive" / "backups" / "Office_Daily" / "Iso"));
  EXPECT_EQ(Statuses(t.basic.id), std::vector<std::string>{"partially-successful E_SRC_NFS_ISOLATED"});

  // An isolated destination: told it started, recorded failed, never in progress.
  auto d = Task("ToIso");
  d.destination_dir = iso + "/backups";
  sig = std::make_shared<StartSignal>();
  err = exec_->Run(vask::ctx::Context(), d, "manual", sig);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, kDstNFSIsolated));
  EXPECT_FALSE(sig->Wait());
  EXPECT_EQ(Statuses(d.basic.id), std::vector<std::string>{"failed E_DST_NFS_ISOLATED"});
  EXPECT_TRUE(db().MustQueryRow("SELECT started_at IS NULL FROM remote_backup_task_runs WHERE task_id = $1",
                                {d.basic.id.String()})
                  .Get<bool>(0));
}

TEST_F(ExecutorTest, OneRunPerTaskAndStopAndWaitReturnsAfterTheRunLeft) {
  Make(Busy());
  const auto t = Task("Daily");
  auto first = Start(t);
  // The signal can come before the program runs, as it does for a queued run, so the marker is
  // awaited too before the test counts on a live transfer.
  EXPECT_FALSE(first->Wait());
  while (StartedCount() < 1) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exec_->Freeze().size(), 1u);
  // Must come before the next Run: that call is made on this thread and would be held at admission
  // with nobody left to unfreeze it.
  exec_->Unfreeze();

  auto second = std::make_shared<StartSignal>();
  // A second run of the same task is refused at once instead of queueing, and this time the signal
  // carries the error.
  const ErrorPtr refused = exec_->Run(vask::ctx::Context(), t, "manual", second);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Is(*refused, kTaskAlreadyRunning));
  ASSERT_TRUE(second->Wait());
  EXPECT_EQ(Statuses(t.basic.id).size(), 1u);  // no record for the refused run

  // The cause given here decides the recorded code: an ejected drive gives E_DST_DRIVE_EJECTED,
  // where ErrTaskStopped gives E_FAILED in the tests below.
  exec_->StopAndWait(vask::ctx::Context(), t, ErrDstUSBEjected());
  EXPECT_FALSE(exec_->IsRunning(t.basic.id));
  JoinAll();
  EXPECT_EQ(Statuses(t.basic.id), std::vector<std::string>{"failed E_DST_DRIVE_EJECTED"});
}

TEST_F(ExecutorTest, WithOneSlotTheSecondTaskQueuesAndCanBeStoppedWhileItWaits) {
  Make(Busy(), 1);
  const auto a = Task("A"), b = Task("B");
  EXPECT_FALSE(Start(a)->Wait());
  while (StartedCount() < 1) std::this_thread::sleep_for(10ms);
  // Told it started although no data moves: its record is in progress.
  EXPECT_FALSE(Start(b)->Wait());
  EXPECT_EQ(Statuses(b.basic.id), std::vector<std::string>{"in-progress "});
  // Gives a program started by mistake time to leave its marker; a count still at 1 means the
  // second task is waiting for the slot.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(StartedCount(), 1);
  // The first task still holds the only slot, so the queued run can end only because the stop cuts
  // its wait short. Stopping the first task earlier would hide that.
  exec_->StopAndWait(vask::ctx::Context(), b, ErrTaskStopped());
  EXPECT_EQ(Statuses(b.basic.id), std::vector<std::string>{"failed E_FAILED"});
  exec_->StopAndWait(vask::ctx::Context(), a, ErrTaskStopped());
  JoinAll();
  EXPECT_EQ(Statuses(a.basic.id), std::vector<std::string>{"failed E_FAILED"});
}

// The queued run wakes for the slot the first gives back.
TEST_F(ExecutorTest, AQueuedRunTakesTheSlotGivenBack) {
  Make(Busy(), 1);
  const auto a = Task("A"), b = Task("B");
  EXPECT_FALSE(Start(a)->Wait());
  while (StartedCount() < 1) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Start(b)->Wait());
  // Stop is used without waiting; the second marker can appear only once this run has given its
  // slot back.
  exec_->Stop(vask::ctx::Context(), a);
  while (StartedCount() < 2) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(exec_->IsRunning(b.basic.id));
  exec_->StopAndWait(vask::ctx::Context(), b, ErrTaskStopped());
  JoinAll();
  EXPECT_EQ(Statuses(a.basic.id), std::vector<std::string>{"failed E_FAILED"});
  EXPECT_EQ(Statuses(b.basic.id), std::vector<std::string>{"failed E_FAILED"});
}

// A wait for a run's end gives up with its context, by a stop or by its
// deadline, while the run ends on its own.
TEST_F(ExecutorTest, StopAndWaitGivesUpWithItsContext) {
  // Ignores the interrupt: it ends only when killed, a second after it.
  Make(Wrapper("stubborn", "trap '' INT\ntouch \"" + (dir_ / "drive" / "started").string() +
                               "-$$\"\nwhile :; do sleep 0.05; done"));
  const auto t = Task("Daily");
  EXPECT_FALSE(Start(t)->Wait());
  while (StartedCount() < 1) std::this_thread::sleep_for(10ms);
  // The two contexts end at once and after 100 ms, both well inside the one-second kill delay, so
  // neither wait can see the run leave.
  std::stop_source gave_up;
  gave_up.request_stop();
  for (const vask::ctx::Context& ctx : {vask::ctx::Context().WithStopToken(gave_up.get_token()),
                                        vask::ctx::Context().WithTimeout(100ms)}) {
    try {
      exec_->StopAndWait(ctx, t, ErrTaskStopped());
      ADD_FAILURE() << "returned before the run ended";
    } catch (const vask::errors::Error& e) {
      // The expected kind follows from the context itself: a requested stop gives kCanceled,
      // otherwise the deadline gives kTimeout.
      EXPECT_EQ(e.kind(), ctx.StopToken().stop_requested() ? vask::errors::Kind::kCanceled
                                                           : vask::errors::Kind::kTimeout)
          << e.what();
    }
  }
  EXPECT_TRUE(exec_->IsRunning(t.basic.id));
  // With a context that does not end, the same call outlasts the kill delay and returns once the
  // run has left.
  exec_->StopAndWait(vask::ctx::Context(), t, ErrTaskStopped());
  EXPECT_FALSE(exec_->IsRunning(t.basic.id));
  JoinAll();
  EXPECT_EQ(Statuses(t.basic.id), std::vector<std::string>{"failed E_FAILED"});
}

TEST_F(ExecutorTest, ARunAfterTheWorkerStoppedFailsAtOnce) {
  Make(Busy());
  // Stopped before the run begins, so there is no worker to take the transfer.
  exec_->StopWorker();
  const auto t = Task("Daily");
  const auto t0 = std::chrono::steady_clock::now();
  auto sig = Start(t);
  const auto err = sig->Wait();
  // Measured at the signal: a caller waiting to hear whether the run started must not hang on a
  // stopped worker.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, kTaskStopped)) << err->what();
  JoinAll();
  // This run was admitted and so has a record, unlike a run refused because its task is already
  // running.
  EXPECT_EQ(Statuses(t.basic.id), std::vector<std::string>{"failed E_FAILED"});
  EXPECT_EQ(StartedCount(), 0);
}

TEST_F(ExecutorTest, CheckTaskRunsFailsRunsNoActiveRunOwns) {
  Make(Busy());
  // Three cases: a task with both an abandoned and a live run, an "ncs" task, and a task with only
  // an abandoned run.
  const auto t = Task("Daily"), ncs = Task("Cloud", "ncs"), idle = Task("Idle");
  // Runs left behind by an earlier life of the service ("internal error"
  // is recorded as E_FAILED).
  auto older = exec_->Recorder().CreateTaskRun("manual", t.basic.id);
  exec_->Recorder().SetTaskRunInProgress(older);
  auto ncs_run = exec_->Recorder().CreateTaskRun("manual", ncs.basic.id);
  auto idle_run = exec_->Recorder().CreateTaskRun("manual", idle.basic.id);
  EXPECT_FALSE(Start(t)->Wait());
  while (StartedCount() < 1) std::this_thread::sleep_for(10ms);

  exec_->CheckTaskRuns(vask::ctx::Context());
  // Ownership is judged by run, not by task: the older record fails although its task is running,
  // and the live one stays in progress.
  EXPECT_EQ(Statuses(t.basic.id), (std::vector<std::string>{"failed E_FAILED", "in-progress "}));
  EXPECT_EQ(Statuses(ncs.basic.id), std::vector<std::string>{"pending "});
  EXPECT_EQ(Statuses(idle.basic.id), std::vector<std::string>{"failed E_FAILED"});

  exec_->Stop(vask::ctx::Context(), t);
  JoinAll();
}

TEST_F(ExecutorTest, FreezeHoldsRunsAtAdmissionAndAtTheirEnd) {
  Make(Busy());
  const auto t = Task("Daily");
  EXPECT_FALSE(Start(t)->Wait());
  while (StartedCount() < 1) std::this_thread::sleep_for(10ms);
  // The running transfer goes on while frozen; only admission and the end of a run are held.
  const auto runs = exec_->Freeze();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Statuses(t.basic.id).size(), 1u);
  // A new run waits before its admission while frozen.
  const auto other = Task("Other");
  auto sig = Start(other);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(sig->Sent());
  // Not even a pending record exists yet, so the hold comes before the record is made.
  EXPECT_TRUE(Statuses(other.basic.id).empty());
  exec_->Unfreeze();
  // Make's default of two slots lets this run start beside the first.
  EXPECT_FALSE(sig->Wait());
  exec_->Stop(vask::ctx::Context(), t);
  exec_->Stop(vask::ctx::Context(), other);
  JoinAll();
  // Both threads are joined, so no run may still be counted as inside.
  EXPECT_TRUE(exec_->Freeze().empty());
  exec_->Unfreeze();
}

TEST_F(ExecutorTest, StopWithoutAnActiveRunFailsOnlyARunLeftInProgress) {
  Make(Busy());
  const auto t = Task("Daily");
  auto run = exec_->Recorder().CreateTaskRun("manual", t.basic.id);
  exec_->Recorder().SetTaskRunSucceeded(run);
  // The newest run has already ended, so Stop must leave its record as it is.
  exec_->Stop(vask::ctx::Context(), t);
  EXPECT_EQ(Statuses(t.basic.id), std::vector<std::string>{"succeeded "});

  std::this_thread::sleep_for(10ms);  // the newest run is told by its creation time
  auto left = exec_->Recorder().CreateTaskRun("manual", t.basic.id);
  exec_->Recorder().SetTaskRunInProgress(left);
  // Now the newest record is in progress with no run behind it: Stop fails that one and leaves the
  // older success alone.
  exec_->Stop(vask::ctx::Context(), t);
  EXPECT_EQ(Statuses(t.basic.id), (std::vector<std::string>{"succeeded ", "failed E_FAILED"}));
}

}  // namespace
}  // namespace sundrel::remotebackup
