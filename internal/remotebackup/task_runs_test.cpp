// Runs of the task manager seen from outside while they go on: the record
// while rclone is busy, a run asked for while the destination folder moves,
// and a program killed during a run and started again. rclone is the real
// one behind small wrappers that wait for the test; the database is a real
// PostgreSQL and the drives are real folders.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/memory_remotes_testing.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/osext/run.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::MemoryRemotes;

bool HaveRclone() { return osext::Run({"sh", "-c", "command -v rclone"}).Succeeded(); }

// A task manager without cron jobs over the drives of `db` whose data
// folders lie under `dir`, copying the folders under dir/src with `exe` as
// rclone. The same in the test and in the child it kills.
struct Harness {
  std::unique_ptr<drives::Drives> registry;
  zdpath::ServicePaths service_paths;  // the legacy layout
  std::shared_ptr<MemoryRemotes> remotes = std::make_shared<MemoryRemotes>();
  std::shared_ptr<TaskManager> tm;

  Harness(const std::shared_ptr<vask::database::DB>& db, const fs::path& dir, const std::string& exe,
          std::chrono::seconds stats_interval = 1s) {
    registry = std::make_unique<drives::Drives>(db);
    const DataPathFn paths = [dir](const drives::Drive& d) { return (dir / d.id).string(); };
    auto dests = std::make_shared<LocalDestinations>(*registry, service_paths, nullptr, [](const std::string&) { return true; },
                                                     paths);
    TaskManagerDeps d;
    d.db = db;
    d.get_user = [](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.first_name = "Ann";
      return u;
    };
    d.remotes = std::make_shared<RemoteConfigManager>(remotes, DestinationManagers{.local = remotes});
    d.local = std::make_shared<LocalServerManager>(vask::logger::Logger(), *db, *registry, service_paths, dests,
                                                   LocalRunSettings{}, paths);
    d.dirs = std::make_shared<DirOperator>(remotes, remotes, dests);
    d.console_name = [] { return std::string("Office"); };
    d.drives = registry.get();
    d.service_paths = &service_paths;
    d.data_path = paths;
    d.worker.export_log_dir = (dir / "logs").string();
    d.worker.parallel_tasks = 2;
    d.worker.rclone_executable = exe;
    d.worker.rclone_config_file = (dir / "rclone.conf").string();
    d.worker.rclone_kill_delay = 1s;
    d.worker.stats_interval = stats_interval;
    d.is_usb = [](const std::string&) { return false; };
    d.sources = std::make_shared<testing::FolderSources>(dir / "src");
    tm = NewTaskManager(std::move(d));
    tm->StartWorker();
  }
  ~Harness() {
    tm->StopWorker();
    tm.reset();
  }
};

// Waits up to 30 s for `f`.
bool WaitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Whether the process runs (a zombie does not).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

class TaskRunsTest : public testing::BackupDrives {
 protected:
  void KillDuringARunThenRestart(int stats_seconds, bool named);
  void SetUp() override {
    BackupDrives::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveRclone()) GTEST_SKIP() << "rclone not installed";
    testing::WriteFile(dir_ / "src" / "Projects" / "a.txt", "alpha");
    testing::WriteFile(dir_ / "rclone.conf", "");
    team_dir_ = team_.basic.id.String();
    drive_ = dir_ / team_dir_;
    fs::create_directories(drive_ / "backups");
  }
  void TearDown() override {
    h_.reset();
    BackupDrives::TearDown();
  }

  // A wrapper that marks its start in the drive (the one folder a confined
  // run may write), waits for `go` there, then runs rclone with `extra`
  // before the job's own arguments.
  std::string Waiting(const std::string& extra = "") {
    return testing::StandIn(dir_, "waiting",
                            "echo $$ > \"" + (drive_ / "started").string() + "\"\n"
                            "while [ ! -e \"" + (drive_ / "go").string() + "\" ]; do sleep 0.05; done\n"
                            "exec rclone " + extra + " \"$@\"");
  }
  void Make(const std::string& exe) { h_ = std::make_unique<Harness>(handle(), dir_, exe); }
  model::RemoteBackupTask Created(const std::string& name) {
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    t.name = name;
    t.user_id = owner_.basic.id;
    t.remote.type = "local";
    t.source_dirs = {"/shared/Projects"};
    t.destination_dir = team_dir_ + "/backups";
    h_->tm->CreateTask(ctx_, t);
    return t;
  }
  std::vector<std::string> Runs(const model::Uuid& id) {
    std::vector<std::string> out;
    for (const auto& r : db().Query("SELECT status FROM remote_backup_task_runs WHERE task_id = $1 ORDER BY created_at",
                                    {id.String()})) {
      out.push_back(r.Get<std::string>(0));
    }
    return out;
  }
  std::string LastStatus(const model::Uuid& id) {
    const auto run = h_->tm->GetTask(ctx_, id).last_task_run;
    return run ? run->run.status : "";
  }
  void RunToTheEnd(const model::Uuid& id) {
    auto done = std::make_shared<BoundedQueue<ErrorPtr>>(1);
    h_->tm->RunTaskAsync(ctx_, id, "manual", done);
    EXPECT_FALSE(done->Pop());
  }

  std::string team_dir_;
  fs::path drive_;
  Ctx ctx_;
  std::unique_ptr<Harness> h_;
};

TEST_F(TaskRunsTest, ARunReadsInProgressWhileRcloneIsBusy) {
  Make(Waiting());
  auto t = Created("Daily");
  auto done = std::make_shared<BoundedQueue<ErrorPtr>>(1);
  h_->tm->RunTaskAsync(ctx_, t.basic.id, "manual", done);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(drive_ / "started"); }));

  // Through every read the manager offers, the run is under way.
  EXPECT_EQ(LastStatus(t.basic.id), "in-progress");
  const auto listed = h_->tm->GetTasks(ctx_);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].last_task_run);
  EXPECT_EQ(listed[0].last_task_run->run.status, "in-progress");
  EXPECT_TRUE(h_->tm->Executor().IsRunning(t.basic.id));
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"in-progress"});
  EXPECT_FALSE(fs::exists(drive_ / "backups" / "Office_Daily" / "Projects" / "a.txt"));
  // A health check of the stale runs leaves the current one alone.
  h_->tm->CheckTaskRuns();
  EXPECT_EQ(LastStatus(t.basic.id), "in-progress");

  testing::WriteFile(drive_ / "go", "");
  EXPECT_FALSE(done->Pop());
  EXPECT_EQ(LastStatus(t.basic.id), "succeeded");
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"succeeded"});
  EXPECT_EQ(testing::ReadFile(drive_ / "backups" / "Office_Daily" / "Projects" / "a.txt"), "alpha");
  EXPECT_FALSE(h_->tm->Executor().IsRunning(t.basic.id));
}

TEST_F(TaskRunsTest, ARunIsRefusedWhileTheDestinationFolderMoves) {
  Make("rclone");
  auto t = Created("Daily");
  RunToTheEnd(t.basic.id);
  ASSERT_TRUE(fs::exists(drive_ / "backups" / "Office_Daily" / "Projects" / "a.txt"));

  // The rename's folder lookups wait here while its folder is marked moving.
  const std::string remote = TaskRemoteName(t.basic.id);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread::id patcher;
  auto* tm = h_->tm.get();
  h_->remotes->on_type = [&] {
    std::unique_lock lk(mu);
    if (std::this_thread::get_id() != patcher || !tm->IsTaskDstDirRenaming(remote)) return;
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  std::string patch_error = "not run";
  std::thread patch;
  {
    std::unique_lock lk(mu);
    patch = std::thread([&] {
      {
        std::lock_guard l(mu);  // patcher is set before the thread goes on
      }
      model::RemoteBackupTaskUpdate u;
      u.name = "Nightly";
      patch_error = testing::FailureOf([&] { tm->PatchTask(ctx_, t.basic.id, u, false); });
    });
    patcher = patch.get_id();
  }
  bool reached = false;
  {
    std::unique_lock lk(mu);
    reached = cv.wait_for(lk, 30s, [&] { return held; });
  }
  EXPECT_TRUE(reached) << "the rename never reached its folder";
  if (reached) {
    try {
      h_->tm->RunTaskAsync(ctx_, t.basic.id, "manual");
      ADD_FAILURE() << "a run started while the folder moved";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), "can't run task while renaming destination dir");
      EXPECT_TRUE(Is(e, kRunWhileRenaming));
    }
    EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"succeeded"}) << "the refused run left a record";
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  patch.join();
  h_->remotes->on_type = nullptr;
  EXPECT_EQ(patch_error, "");
  EXPECT_FALSE(h_->tm->IsTaskDstDirRenaming(remote));

  // Once moved, the task runs into its new folder.
  RunToTheEnd(t.basic.id);
  EXPECT_EQ(Runs(t.basic.id), (std::vector<std::string>{"succeeded", "succeeded"}));
  EXPECT_EQ(testing::ReadFile(drive_ / "backups" / "Office_Nightly" / "Projects" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(drive_ / "backups" / "Office_Daily"));
}

// Ends the test program with a message when the step it watches has not
// ended in time: a race that goes wrong may leave a rename and a run
// waiting on each other, which would hang the test instead of failing it.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit) : limit_(limit), watcher_([this] { Watch(); }) {}
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }
  // What runs now, named in the message.
  void Step(std::string what) {
    std::lock_guard lk(mu_);
    step_ = std::move(what);
  }

 private:
  void Watch() {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, limit_, [&] { return done_; })) return;
    std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", step_.c_str(),
                 static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string step_ = "the test";
  std::thread watcher_;
};

// A rename asked for while a run is being started: the run has passed its
// check for a folder move, but the executor (frozen at its admission) does
// not hold it yet. The rename is refused and the run copies into the folder
// it was started for; once the run is over, the rename goes through.
TEST_F(TaskRunsTest, ARenameRacingARunStartNeverMovesTheFolderUnderTheRun) {
  Deadline deadline(30s);
  Make("rclone");
  auto t = Created("Daily");
  RunToTheEnd(t.basic.id);
  ASSERT_TRUE(fs::exists(drive_ / "backups" / "Office_Daily" / "Projects" / "a.txt"));
  fs::remove(drive_ / "backups" / "Office_Daily" / "Projects" / "a.txt");

  auto* tm = h_->tm.get();
  tm->Executor().Freeze();
  auto done = std::make_shared<BoundedQueue<ErrorPtr>>(1);
  std::string run_error = "not run";
  std::thread run([&] { run_error = testing::FailureOf([&] { tm->RunTaskAsync(ctx_, t.basic.id, "manual", done); }); });
  // The start's claim on the task's remote shows it is past its check; a
  // start without one is given two seconds to reach the executor.
  const std::string claim = TaskRemoteName(t.basic.id) + "/run-start";
  for (int i = 0; i < 200 && !tm->IsTaskDstDirRenaming(claim); ++i) std::this_thread::sleep_for(10ms);

  model::RemoteBackupTaskUpdate u;
  u.name = "Nightly";
  deadline.Step("the rename while the run start is under way");
  const std::string patch_error = testing::FailureOf([&] { tm->PatchTask(ctx_, t.basic.id, u, false); });
  tm->Executor().Unfreeze();
  deadline.Step("the run after the refused rename");
  run.join();
  EXPECT_EQ(run_error, "");
  EXPECT_FALSE(done->Pop());
  deadline.Step("the rename after the run");
  EXPECT_EQ(patch_error, "can't change task name or destination while task is running");
  EXPECT_EQ(tm->GetTask(ctx_, t.basic.id).name, "Daily");
  EXPECT_EQ(testing::ReadFile(drive_ / "backups" / "Office_Daily" / "Projects" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(drive_ / "backups" / "Office_Nightly"));
  EXPECT_FALSE(tm->IsTaskDstDirRenaming(claim));

  EXPECT_EQ(testing::FailureOf([&] { tm->PatchTask(ctx_, t.basic.id, u, false); }), "");
  EXPECT_EQ(testing::ReadFile(drive_ / "backups" / "Office_Nightly" / "Projects" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(drive_ / "backups" / "Office_Daily"));
}

// The child's side of the crash test below: runs the task given in the
// environment and waits to be killed.
constexpr const char* kChildEnv = "SUNDREL_RB_CRASH_CHILD";

TEST(TaskRunsCrashChild, RunsTheTaskUntilKilled) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "started by TaskRunsTest.AProgramKilledDuringARunFailsItOnRestart";
  // "<dsn>\n<dir>\n<exe>\n<task id>\n<owner id>\n<statistics seconds>"
  std::istringstream in(spec);
  std::string dsn, dir, exe, task, owner, stats;
  std::getline(in, dsn);
  std::getline(in, dir);
  std::getline(in, exe);
  std::getline(in, task);
  std::getline(in, owner);
  std::getline(in, stats);
  // Each statistics line writes the run's in-flight record; the test kills
  // right after one (or before the first), so the next line (which would
  // meet the closed pipe) comes only after the test's 3 s.
  auto* h = new Harness(vask::database::DB::Open(dsn, nullptr), dir, exe,
                        std::chrono::seconds(std::stoi(stats)));  // never torn down: killed
  const auto id = model::Uuid::MustParse(task);
  h->remotes->CreateConfig(Ctx(), model::LocalServerConfig{TaskRemoteName(id), model::Uuid::MustParse(owner)});
  h->tm->RunTaskAsync(Ctx(), id, "manual");
  std::this_thread::sleep_for(60s);
  ADD_FAILURE() << "not killed";
}

// `kill -9` of the program during a run: its rclone goes with it at once
// (not at its next log line, which would meet a closed pipe), the restarted
// program's first check fails the run left "in-progress" and takes away the
// file cut off under its final name, and the next run brings it complete.
// `named`: killed once a statistics line has put the file in the run's
// in-flight record; otherwise before the first line, with the file in no
// list yet.
void TaskRunsTest::KillDuringARunThenRestart(int stats_seconds, bool named) {
  // A file big enough to be cut off halfway at the wrapper's pace.
  {
    std::ofstream big(dir_ / "src" / "Projects" / "big.bin", std::ios::binary);
    const std::string block(1 << 16, 'b');
    for (int i = 0; i < 64; ++i) big << block;
  }
  const std::string exe = Waiting("--bwlimit 256k");
  Make(exe);
  auto t = Created("Daily");
  h_.reset();

  std::ostringstream spec;
  spec << settings().Dsn() << "\n" << dir_.string() << "\n" << exe << "\n" << t.basic.id.String() << "\n"
       << owner_.basic.id.String() << "\n" << stats_seconds;
  const std::string env = std::string(kChildEnv) + "=" + spec.str();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Everything the child needs is built before the fork: it only execs.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.push_back(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=TaskRunsCrashChild.RunsTheTaskUntilKilled";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(null, 1);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(null);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{child};

  ASSERT_TRUE(WaitFor([&] { return fs::exists(drive_ / "started"); })) << "the child's run never started";
  testing::WriteFile(drive_ / "go", "");
  const fs::path dst = drive_ / "backups" / "Office_Daily" / "Projects";
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dst, ec)) {
      if (e.path().filename().string().starts_with("big.bin") && e.file_size(ec) > 0) return true;
    }
    return false;
  })) << "nothing of big.bin arrived";
  // The run's record of what is in flight, begun before rclone started,
  // names it after the first statistics line.
  std::string run_id;
  for (const auto& r : db().Query("SELECT id::text FROM remote_backup_task_runs WHERE task_id = $1",
                                  {t.basic.id.String()})) {
    run_id = r.Get<std::string>(0);
  }
  ASSERT_FALSE(run_id.empty());
  const fs::path record = dir_ / "logs" / run_id / "0.inflight";
  if (named) {
    ASSERT_TRUE(WaitFor([&] {
      std::error_code ec;
      return fs::exists(record, ec) && testing::ReadFile(record).find("\"big.bin\"") != std::string::npos;
    })) << "no in-flight record names big.bin";
  } else {
    ASSERT_TRUE(fs::exists(record)) << "the run's record is begun before rclone starts";
    ASSERT_EQ(testing::ReadFile(record).find("\"big.bin\""), std::string::npos) << "no statistics line yet";
  }
  pid_t rclone_pid = 0;
  std::ifstream(drive_ / "started") >> rclone_pid;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ::waitpid(child, nullptr, 0);
  reap.pid = 0;
  ASSERT_GT(rclone_pid, 0);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !Alive(rclone_pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  if (!gone) ::kill(rclone_pid, SIGKILL);
  EXPECT_TRUE(gone) << "rclone went on writing after the program was killed";
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"in-progress"});

  // The program again, with a plain rclone.
  Make("rclone");
  h_->remotes->CreateConfig(ctx_, model::LocalServerConfig{TaskRemoteName(t.basic.id), owner_.basic.id});
  h_->tm->CheckTaskRuns();
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"failed"});
  const auto stale = h_->tm->GetTask(ctx_, t.basic.id).last_task_run;
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->run.status, "failed");
  EXPECT_FALSE(stale->run.error_codes.empty());
  EXPECT_NE(stale->run.finished_at, model::Time{});
  // No file of the destination is a cut-off copy under its final name: the
  // interrupted big.bin is gone, the whole a.txt stays, the record went.
  ASSERT_TRUE(fs::exists(dst / "a.txt"));
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    if (!e.is_regular_file()) continue;
    const fs::path src = dir_ / "src" / "Projects" / fs::relative(e.path(), dst);
    EXPECT_EQ(e.file_size(), fs::file_size(src)) << e.path();
  }
  EXPECT_FALSE(fs::exists(dst / "big.bin"));
  EXPECT_FALSE(fs::exists(record));

  RunToTheEnd(t.basic.id);
  EXPECT_EQ(Runs(t.basic.id), (std::vector<std::string>{"failed", "succeeded"}));
  EXPECT_EQ(fs::file_size(dst / "big.bin"), fs::file_size(dir_ / "src" / "Projects" / "big.bin"));
  EXPECT_EQ(testing::ReadFile(dst / "a.txt"), "alpha");
}

TEST_F(TaskRunsTest, AProgramKilledDuringARunFailsItOnRestart) { KillDuringARunThenRestart(5, true); }

TEST_F(TaskRunsTest, AProgramKilledBeforeItsFirstStatisticsLineLeavesNoCutOffFile) {
  KillDuringARunThenRestart(600, false);
}

}  // namespace
}  // namespace sundrel::remotebackup
