// The task manager on a real PostgreSQL and real drive folders: creates
// with their undo steps, reads, changes with the folder move, deletes,
// batches and runs with the real rclone. The stored rclone remotes and the
// cron jobs come from small stand-ins that keep them in memory.

#include "internal/remotebackup/task_manager.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <date/tz.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/eventcenter/center.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/memory_remotes_testing.h"
#include "internal/remotebackup/schedule_manager.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/osext/run.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::MemoryRemotes;

// Cron jobs by task id: present while the applied schedule is enabled.
class MemorySchedules final : public TaskSchedules {
 public:
  // Checks `refuse` first, so a refused id throws with neither the counter nor the stored jobs
  // touched. Applying a disabled schedule to an id without a job is harmless, because erasing a
  // missing key does nothing.
  void ApplySchedule(const model::Uuid& id, const model::RemoteBackupSchedule& s) override {
    std::lock_guard lk(mu_);
    if (refuse.contains(id)) throw vask::errors::Error(vask::errors::Kind::kInternal, "cron down");
    // Counts accepted calls, enabled or disabled. The checksum test compares it before and after a
    // patch to show that no schedule was applied.
    ++applied;
    if (s.enable) {
      jobs[id] = s;
    } else {
      jobs.erase(id);
    }
  }
  model::Time GetNextScheduledTime(const model::Uuid& id, const model::RemoteBackupSchedule&) override {
    std::lock_guard lk(mu_);
    if (!jobs.contains(id)) throw ErrScheduleDisabled();
    return model::Time(std::chrono::hours(24 * 365 * 60));
  }
  bool HasJob(const model::Uuid& id) {
    std::lock_guard lk(mu_);
    return jobs.contains(id);
  }
  // Not recursive: a method here that already holds it must not call `HasJob`, or it would
  // deadlock.
  std::mutex mu_;
  std::map<model::Uuid, model::RemoteBackupSchedule> jobs;
  int applied = 0;
  // Ids whose schedule cannot be applied. The user removal test puts one task here to make the
  // deletion of that task alone fail.
  std::set<model::Uuid> refuse;
};

// `command -v` is built into the shell, so it has to go through `sh -c`; the exit status tells
// whether rclone is on the PATH. Tests that look at the result of a real transfer skip without it,
// the others go on.
bool HaveRclone() { return osext::Run({"sh", "-c", "command -v rclone"}).Succeeded(); }

// SMB remotes and their folders in memory: a stored remote's kind goes to
// the remotes' detector; every folder is missing (no destination conflict).
class MemorySMB final : public SMBServerManager, public SMBFolders {
 public:
  // Shares the fixture's `MemoryRemotes`, so a kind noted by `CreateConfig` is seen by everything
  // else that asks those remotes.
  explicit MemorySMB(std::shared_ptr<MemoryRemotes> kinds) : kinds_(std::move(kinds)) {}
  model::SMBServerConfig GetConfig(const Ctx&, const std::string& name) override {
    std::lock_guard lk(mu_);
    const auto it = stored_.find(name);
    // An unknown name throws instead of returning an empty config. The peer console test relies on
    // this to show that a refused create left no task remote behind.
    if (it == stored_.end()) throw rclone::ErrConfigNotFound();
    return it->second;
  }
  void CreateConfig(const Ctx&, const model::SMBServerConfig& cfg) override {
    std::lock_guard lk(mu_);
    stored_[cfg.name] = cfg;
    // Without this entry the config would be stored here while the shared remotes knew no kind for
    // its name.
    kinds_->kinds[cfg.name] = cfg.ServerType();
  }
  // Erasing an unknown name does nothing, so a cleanup may call this for a remote that was never
  // stored.
  void DeleteConfig(const Ctx&, const std::string& name) override {
    std::lock_guard lk(mu_);
    stored_.erase(name);
  }
  std::vector<model::DirEntry> ListDir(const Ctx&, const std::string&, const std::string&) override {
    throw ErrDirectoryNotFound();
  }
  std::vector<model::DirEntry> ListDirWithOverwriteRemote(const Ctx&, const model::SMBServerConfig&,
                                                          const std::string&) override {
    throw ErrDirectoryNotFound();
  }
  // Accepts each move without doing anything, which fits a store that holds no folders.
  void MoveDir(const Ctx&, const std::string&, const std::string&, const std::string&) override {}

 private:
  std::shared_ptr<MemoryRemotes> kinds_;
  std::mutex mu_;
  std::map<std::string, model::SMBServerConfig> stored_;
};

// What reaches the event center: the legacy events' types and the system
// event messages' type names.
class RecordedEvents final : public eventcenter::EventService, public eventcenter::EventHandler {
 public:
  bool Initialized() const override { return true; }
  // Keeps the short type name without its protobuf package, for example "BackupTasksUpdatedV1";
  // the fields of the message are not recorded. A null message is ignored.
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::lock_guard lk(mu_);
    if (m) messages_.push_back(m->GetDescriptor()->name());
  }
  void HandleEvents(const std::vector<model::SysEvent>& events) override {
    std::lock_guard lk(mu_);
    for (const auto& e : events) legacy_.push_back(e.type);
  }
  // Sorted, once `legacy` legacy events and `messages` system event messages
  // have arrived (both come from tasks, each on its own way).
  std::pair<std::vector<std::string>, std::vector<std::string>> Wait(std::size_t legacy, std::size_t messages) {
    // Polls at most 500 times with 10 ms between, so about 5 seconds. When time runs out it
    // returns what has arrived, and the caller's comparison then fails with the real lists in its
    // output instead of hanging.
    for (int i = 0; i < 500; ++i) {
      {
        // The lock ends with this inner block, before the sleep; held across it, it would keep
        // `Report` and `HandleEvents` from adding what the loop waits for.
        std::lock_guard lk(mu_);
        if (legacy_.size() >= legacy && messages_.size() >= messages) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    // Sorts copies, because the order of arrival is not fixed. Events beyond the expected number
    // are returned too if they are already in, so they show up as a mismatch.
    auto a = legacy_, b = messages_;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a, b};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> legacy_, messages_;
};

// Fixture for all tests below. A test first sets the optional parts it needs (`smb_`,
// `kelvo_list_`, `real_schedules_`, `overview_`, `remote_access_`) and then calls `Make`, which
// copies them into the manager; setting them afterwards has no effect. `console_` and
// `fail_directory_` are read at each call and may change at any time.
class TaskManagerTest : public testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    // A skip or a fatal failure in the base `SetUp` only returns from that function, so it has to
    // be checked here before its database and folders are used.
    if (IsSkipped() || HasFatalFailure()) return;
    registry_ = std::make_unique<drives::Drives>(handle());
    remotes_ = std::make_shared<MemoryRemotes>();
    schedules_ = std::make_shared<MemorySchedules>();
    // The one source file: tasks name its folder as "/shared/Projects", and a successful run puts
    // it below the final folder as "Projects/a.txt".
    testing::WriteFile(dir_ / "src" / "Projects" / "a.txt", "alpha");
    testing::WriteFile(dir_ / "rclone.conf", "");
    // Local destinations start with the id of the drive. "<id>/backups" in a task is the folder
    // `dir_`/<id>/backups on disk.
    team_dir_ = team_.basic.id.String();
    fs::create_directories(dir_ / team_dir_ / "backups");
  }
  void TearDown() override {
    // Stops the worker and destroys the manager before the base class takes its resources down,
    // since the manager uses the database handle and points into this fixture. `tm_` is null when
    // the test was skipped before `Make`.
    if (tm_) tm_->StopWorker();
    tm_.reset();
    BackupDrives::TearDown();
  }

  // Builds and starts the manager. It is not part of `SetUp`, so that a test can choose the
  // optional parts first and pass another executable in place of rclone.
  void Make(const std::string& exe = "rclone") {
    // One object for both the local server manager and the folder operator, so both resolve local
    // destinations in the same way.
    auto dests = std::make_shared<LocalDestinations>(*registry_, service_paths_, nullptr, [](const std::string&) { return true; },
                                                     Paths());
    TaskManagerDeps d;
    d.db = handle();
    d.get_user = [this](const model::Uuid& id) {
      // Thrown before the counter goes up, so `directory_calls_` counts only lookups that were
      // answered. The flag is read through `this`, so a test can turn the failure on after `Make`.
      if (fail_directory_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "directory down");
      model::NosUser u;
      u.id = id;
      u.first_name = "Ann";
      u.sso_id = "sso-ann";
      ++directory_calls_;
      return u;
    };
    d.schedules = schedules_;
    // When set, this replaces the in-memory schedules completely; `schedules_->HasJob` then says
    // nothing about the manager's jobs.
    if (real_schedules_) d.schedules = real_schedules_;
    d.overview = overview_;
    d.remote_access_enabled = remote_access_;
    // `remotes_` is both the store of the configs and the manager of local ones. `smb_` stays null
    // except in the peer console test.
    d.remotes = std::make_shared<RemoteConfigManager>(remotes_, DestinationManagers{.smb = smb_, .local = remotes_});
    d.local = std::make_shared<LocalServerManager>(vask::logger::Logger(), db(), *registry_, service_paths_, dests,
                                                   LocalRunSettings{}, Paths());
    d.dirs = std::make_shared<DirOperator>(remotes_, remotes_, dests);
    if (smb_) d.dirs->SetManagers({smb_, {}, {}});
    d.kelvo_list = kelvo_list_;
    d.console_name = [this] {
      // Locked because a queued rename can ask for the name while the test thread goes on.
      std::lock_guard lk(console_mu_);
      return console_;
    };
    d.events = events_center_;
    d.notify_rename = [this](bool failed, bool conflict, bool skipped) {
      std::lock_guard lk(console_mu_);
      rename_notes_.push_back({failed, conflict, skipped});
    };
    // Raw pointers into the fixture: the drives and the service paths must outlive `tm_`, which
    // `TearDown` ensures by resetting `tm_` first.
    d.drives = registry_.get();
    d.service_paths = &service_paths_;
    d.data_path = Paths();
    d.worker.export_log_dir = (dir_ / "logs").string();
    // The USB test needs two runs in progress at the same time. With 1 the second would stay
    // queued and the test's wait for "in-progress" would not end.
    d.worker.parallel_tasks = 2;
    d.worker.rclone_executable = exe;
    d.worker.rclone_config_file = (dir_ / "rclone.conf").string();
    d.worker.rclone_kill_delay = 1s;
    d.worker.stats_interval = 1s;
    d.is_usb = [](const std::string&) { return false; };
    d.sources = std::make_shared<testing::FolderSources>(dir_ / "src");
    tm_ = NewTaskManager(std::move(d));
    tm_->StartWorker();
  }

  // A valid local task that is not stored yet. Its id is chosen here, so a test can still look for
  // leftovers by id after a refused create. Every 60 minutes from 01:00 to 02:00 gives two runs a
  // day, at 01:00 and at 02:00.
  model::RemoteBackupTask NewTask(const std::string& name, const std::string& dst = "") {
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    t.name = name;
    t.user_id = owner_.basic.id;
    t.remote.type = "local";
    t.schedule.enable = true;
    t.schedule.interval = 60;
    t.schedule.weekdays = "*";
    t.schedule.first_run_time = "01:00";
    t.schedule.last_run_time = "02:00";
    t.source_dirs = {"/shared/Projects"};
    // An empty `dst` means the default folder; a test that wants an unusual destination sets the
    // field after this call.
    t.destination_dir = dst.empty() ? team_dir_ + "/backups" : dst;
    return t;
  }
  // `CreateTask` fills in the task it is given, so the returned copy also has the remote id, the
  // owner's name and the next run time.
  model::RemoteBackupTask Created(const std::string& name, const std::string& dst = "") {
    auto t = NewTask(name, dst);
    tm_->CreateTask(ctx_, t);
    return t;
  }
  // A row of another remote type, written directly.
  model::RemoteBackupTask Stored(const std::string& name, const std::string& type) {
    // Bypasses `CreateTask`: there is no remote, no cron job and no check of the destination, and
    // the schedule stays disabled. Tests that read `schedule_enable` of such a row see false from
    // the start, not because of a pause.
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    t.name = name;
    t.user_id = owner_.basic.id;
    t.remote.type = type;
    // An ncs task has no destination folder of its own; the manager refuses to give it one, as the
    // remote type test shows.
    t.destination_dir = type == "ncs" ? "" : "bucket/x";
    model::CreateRemoteBackupTask(db(), t);
    return t;
  }
  // Returns the message of the exception, or an empty string when nothing was thrown. Comparing
  // with an expected text thus fails both for a missing exception and for a wrong one.
  std::string Fails(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Does not filter on `deleted_at`, so a softly deleted task still counts as 1 and only a removed
  // row gives 0.
  int Rows(const model::Uuid& id) {
    return static_cast<int>(
        db().MustQueryRow("SELECT count(*) FROM remote_backup_tasks WHERE id = $1", {id.String()}).Get<std::int64_t>(0));
  }
  // Statuses from the oldest run to the newest; an empty list means that no run was ever recorded.
  std::vector<std::string> Runs(const model::Uuid& id) {
    std::vector<std::string> out;
    for (const auto& r : db().Query("SELECT status FROM remote_backup_task_runs WHERE task_id = $1 ORDER BY created_at",
                                    {id.String()})) {
      out.push_back(r.Get<std::string>(0));
    }
    return out;
  }
  // Runs by hand and waits for the run's end.
  void RunToTheEnd(const model::Uuid& id) {
    // Room for one result, so the end of the run can be delivered even before `Pop` is waiting. A
    // run that fails is delivered without an error as well: the link test uses this helper and
    // then finds "failed" in the row, so callers have to check `Runs`.
    auto done = std::make_shared<BoundedQueue<ErrorPtr>>(1);
    tm_->RunTaskAsync(ctx_, id, "manual", done);
    EXPECT_FALSE(done->Pop());
  }
  // Carries only the keys given, so {"id": "gone"} asks for another remote and says nothing of the
  // type.
  model::RemoteBackupTaskUpdate RemoteChange(const nlohmann::json& remote) {
    model::RemoteBackupTaskUpdate u;
    u.remote = vask::meta::Any(remote);
    return u;
  }

  std::unique_ptr<drives::Drives> registry_;
  std::shared_ptr<MemoryRemotes> remotes_;
  std::shared_ptr<MemorySMB> smb_;
  std::function<std::vector<model::RemoteBackupKELVO>(const Ctx&, const std::string&)> kelvo_list_;
  std::shared_ptr<MemorySchedules> schedules_;
  std::shared_ptr<TaskManager> tm_;
  std::string team_dir_;
  bool fail_directory_ = false;
  int directory_calls_ = 0;
  Ctx ctx_;
  std::shared_ptr<TaskSchedules> real_schedules_;
  ScheduleOverviewSettings overview_;
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<eventcenter::EventCenter> events_center_ = std::make_shared<eventcenter::EventCenter>(events_);
  // `events_` is connected twice: as the service of the center, where it gets the protobuf
  // messages, and as an attached handler, where it gets the legacy events. Members are initialized
  // in the order of declaration, so `events_`, the center and this handle must stay in this order.
  vask::observer::hooks::Handle events_handle_ = events_center_->Attach(events_);
  // Guards `console_` and `rename_notes_`, which the manager's callbacks use too. Tests go through
  // `SetConsole` and `RenameNotes` instead of touching them directly.
  std::mutex console_mu_;
  std::string console_ = "Office";
  // One entry for each notification, as {failed, conflict, skipped}.
  std::vector<std::vector<bool>> rename_notes_;
  void SetConsole(const std::string& name) {
    std::lock_guard lk(console_mu_);
    console_ = name;
  }
  std::vector<std::vector<bool>> RenameNotes() {
    std::lock_guard lk(console_mu_);
    return rename_notes_;
  }
  // destination_dir_conflicted, _rename_required, _rename_skipped and
  // schedule_enable of a row.
  std::vector<bool> Flags(const model::Uuid& id) {
    const auto r = db().MustQueryRow(
        "SELECT destination_dir_conflicted, destination_dir_rename_required, destination_dir_rename_skipped, "
        "schedule_enable FROM remote_backup_tasks WHERE id = $1",
        {id.String()});
    return {r.Get<bool>(0), r.Get<bool>(1), r.Get<bool>(2), r.Get<bool>(3)};
  }
  std::function<bool()> remote_access_;
};

// Follows one task from creation through a real transfer to the reads, then checks which reads ask
// the user directory and what the filters let through.
TEST_F(TaskManagerTest, CreatesReadsAndRunsALocalTask) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone not installed";
  Make();
  auto t = Created("Daily");
  EXPECT_EQ(t.remote.id, TaskRemoteName(t.basic.id));
  EXPECT_EQ(t.created_by.first_name, "Ann");
  EXPECT_NE(t.next_task_run_time, model::Time{});
  EXPECT_TRUE(schedules_->HasJob(t.basic.id));
  EXPECT_TRUE(remotes_->Has(TaskRemoteName(t.basic.id)));

  RunToTheEnd(t.basic.id);
  // The final folder is the console name, an underscore and the task name, here "Office_Daily",
  // inside the task's destination; the source folder keeps its own name below it.
  EXPECT_EQ(testing::ReadFile(dir_ / team_dir_ / "backups" / "Office_Daily" / "Projects" / "a.txt"), "alpha");
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"succeeded"});

  // Brief listings keep the newest run, a brief single read has none, and
  // the directory is asked once per owner, not per task.
  Created("Weekly");
  // The creates above asked the directory too, so the count starts again here. Both tasks have the
  // same owner, hence one lookup for two tasks.
  directory_calls_ = 0;
  const auto all = tm_->GetTasks(ctx_);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(directory_calls_, 1);
  for (const auto& b : tm_->GetTasks(ctx_, {WithBriefMode()})) {
    // "Weekly" has never run, so only "Daily" may carry a newest run.
    EXPECT_EQ(b.last_task_run.has_value(), b.basic.id == t.basic.id) << b.name;
  }
  EXPECT_FALSE(tm_->GetTask(ctx_, t.basic.id, {WithBriefMode()}).last_task_run);
  EXPECT_TRUE(tm_->GetTask(ctx_, t.basic.id).last_task_run);
  EXPECT_EQ(tm_->GetTasks(ctx_, {WithTaskIDs({t.basic.id})}).size(), 1u);
  // An empty list of ids, like the zero user id below, means no filter and returns both tasks. A
  // random user id is a real filter and returns none.
  EXPECT_EQ(tm_->GetTasks(ctx_, {WithTaskIDs({})}).size(), 2u);
  EXPECT_EQ(tm_->GetTasks(ctx_, {WithUserID(model::Uuid())}).size(), 2u);
  EXPECT_TRUE(tm_->GetTasks(ctx_, {WithUserID(model::Uuid::NewRandom())}).empty());
  EXPECT_EQ(Fails([&] { tm_->GetTask(ctx_, model::Uuid::NewRandom()); }), "task: not found");

  fail_directory_ = true;
  EXPECT_EQ(Fails([&] { tm_->GetTasks(ctx_); }), "failed to get user data");
  // A brief listing does not need the directory and still works while it is down.
  EXPECT_EQ(tm_->GetTasks(ctx_, {WithBriefMode()}).size(), 2u);
}

// Each case breaks one rule of `CreateTask` and expects its error code and its exact message. The
// refusals come from different checks, so the leftovers are looked for after each of them.
TEST_F(TaskManagerTest, AFailedCreateLeavesNoRowRemoteOrCronJob) {
  Make();
  Created("Daily");
  // The final folder that a task named "Taken" would get; its existence alone makes the
  // destination conflict.
  fs::create_directories(dir_ / team_dir_ / "backups" / "Office_Taken");
  const std::string mine = mine_.basic.id.String();
  fs::create_directories(dir_ / mine / "backups");
  // A second user, without access to the personal drive `mine`, for the "Other" case.
  model::User bob;
  bob.username = "bob";
  model::CreateUser(db(), bob);

  struct Case {
    std::string name;
    std::function<void(model::RemoteBackupTask&)> change;
    std::string_view code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Taken", {}, kDstConflict, "destination conflict: " + team_dir_ + "/backups/Office_Taken"},
      {"Daily", [&](auto& t) { t.destination_dir = team_dir_; }, kConflictTaskName, "conflict task name"},
      {"Slash", [](auto& t) { t.destination_dir = "/x"; }, kInvalidLocalRemotePath, "invalid local remote path"},
      {"Root", [](auto& t) { t.destination_dir = "/"; }, kInvalidLocalRemotePath, "invalid local remote path"},
      {"Other", [&](auto& t) { t.user_id = bob.basic.id; t.destination_dir = mine + "/backups"; },
       kInsufficientAccess, "insufficient access"},
      {"Inside", [&](auto& t) { t.source_dirs = {"/personal/" + mine}; t.destination_dir = mine + "/backups"; },
       kSrcDstOverlap, "source and destination paths overlap: source \"/personal/" + mine + "\" overlaps with destination"},
  };
  for (const auto& c : cases) {
    auto t = NewTask(c.name);
    // The "Taken" case has no change: an empty `std::function` must not be called, as that would
    // throw.
    if (c.change) c.change(t);
    try {
      tm_->CreateTask(ctx_, t);
      // Unlike `FAIL`, this does not leave the test, so the remaining cases are still checked.
      ADD_FAILURE() << c.name << " was created";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(Is(e, c.code)) << c.name << ": " << e.what();
      EXPECT_EQ(e.what(), c.want) << c.name;
    }
    EXPECT_EQ(Rows(t.basic.id), 0) << c.name;
    EXPECT_FALSE(remotes_->Has(TaskRemoteName(t.basic.id))) << c.name;
    EXPECT_FALSE(schedules_->HasJob(t.basic.id)) << c.name << ": the cron job stayed";
  }
}

// A patch that sets nothing but `verify_checksum` takes a short way: no conflict check, no
// schedule, and an answer without the remote's id.
TEST_F(TaskManagerTest, AChangeOfTheChecksumAloneWritesThatColumn) {
  Make();
  auto t = Created("Daily");
  fs::create_directories(dir_ / team_dir_ / "backups" / "Office_Daily");  // a conflict check would fail
  // `Created` has already applied a schedule once, so the test compares with the count at this
  // point and not with zero.
  const int applied = schedules_->applied;
  model::RemoteBackupTaskUpdate u;
  u.verify_checksum = true;
  const auto got = tm_->PatchTask(ctx_, t.basic.id, u, false);
  EXPECT_TRUE(got.verify_checksum);
  EXPECT_EQ(got.created_by.first_name, "Ann");
  EXPECT_TRUE(got.remote.id.empty());
  EXPECT_EQ(schedules_->applied, applied);
  EXPECT_TRUE(db().MustQueryRow("SELECT verify_checksum FROM remote_backup_tasks WHERE id = $1", {t.basic.id.String()})
                  .Get<bool>(0));
}

// Goes through one task's renames in turn: a move that works, one that is blocked, one with
// nothing to move, and one refused because of a run. The same update object is changed and used
// again for each.
TEST_F(TaskManagerTest, ARenameMovesTheFinalFolderOrKeepsEverything) {
  Make();
  // The row keeps the text {consoleName}, while on disk it stands for the current name:
  // "Sundrel_{consoleName}" is the folder "Sundrel_Office".
  const std::string placeholder = team_dir_ + "/backups/Sundrel_{consoleName}";
  auto t = Created("Daily", placeholder);
  const fs::path parent = dir_ / team_dir_ / "backups" / "Sundrel_Office";
  // A file inside the final folder shows later that the content moved along and that no empty
  // folder was made instead.
  testing::WriteFile(parent / "Office_Daily" / "kept.txt", "k");

  model::RemoteBackupTaskUpdate u;
  u.name = "Nightly";
  EXPECT_EQ(tm_->PatchTask(ctx_, t.basic.id, u, false).name, "Nightly");
  EXPECT_EQ(testing::ReadFile(parent / "Office_Nightly" / "kept.txt"), "k");
  EXPECT_FALSE(fs::exists(parent / "Office_Daily"));

  // The new folder exists already (made after the conflict check): the
  // row, its placeholder and the job stay as they were.
  fs::create_directories(parent / "Office_Weekly");
  u.name = "Weekly";
  // The blocked patch also carries a new schedule, so the test can tell whether the cron job was
  // left at 01:00 or went on to 03:00.
  u.schedule = t.schedule;
  u.schedule->first_run_time = "03:00";
  u.schedule->last_run_time = "04:00";
  EXPECT_EQ(Fails([&] { tm_->PatchTask(ctx_, t.basic.id, u, true); }), "dir already exists");
  const auto row = db().MustQueryRow("SELECT name, destination_dir FROM remote_backup_tasks WHERE id = $1",
                                     {t.basic.id.String()});
  EXPECT_EQ(row.Get<std::string>(0), "Nightly");
  EXPECT_EQ(row.Get<std::string>(1), placeholder);
  EXPECT_EQ(schedules_->jobs.at(t.basic.id).first_run_time, "01:00");
  EXPECT_TRUE(fs::exists(parent / "Office_Nightly" / "kept.txt"));

  // A missing old folder: nothing to move, the change goes through.
  fs::remove_all(parent / "Office_Nightly");
  u.name = "Monthly";
  // The update still holds the 03:00 schedule from the blocked patch; without the reset it would
  // be applied here together with the new name.
  u.schedule.reset();
  EXPECT_EQ(tm_->PatchTask(ctx_, t.basic.id, u, false).name, "Monthly");

  // A running task keeps its name.
  model::RemoteBackupTaskRun run;
  // Only a row, with no process behind it: an "in-progress" record is enough to refuse the rename.
  run.task_id = t.basic.id;
  run.run.status = "in-progress";
  model::CreateRemoteBackupTaskRun(db(), run);
  u.name = "Yearly";
  EXPECT_EQ(Fails([&] { tm_->PatchTask(ctx_, t.basic.id, u, false); }),
            "can't change task name or destination while task is running");
}

// A prepared remote rclone does not hold is refused as an invalid remote
// (the caller's mistake), and nothing of the task is left.
TEST_F(TaskManagerTest, CreatingFromAnUnknownPreparedRemoteIsAnInvalidRemote) {
  Make();
  auto t = NewTask("FromNowhere", "bucket/x");
  t.remote.type = "dropbox";
  // Names a config that should have been stored before the create; `remotes_` holds none of that
  // name.
  t.remote.id = "tmp-gone";
  try {
    tm_->CreateTask(ctx_, t);
    FAIL() << "created from a remote that does not exist";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "create remote err: invalid remote: remote config tmp-gone not found");
    EXPECT_TRUE(vask::errors::HasCode(e, kInvalidRemote));
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
  }
  EXPECT_EQ(Rows(t.basic.id), 0);
}

TEST_F(TaskManagerTest, RemoteTypeChangesAndRefusals) {
  Make();
  auto s3 = Stored("Cloud", "s3");
  // Even the change from one object store to another, s3 to wasabi, is refused. Of the types tried
  // in this test only "local" is accepted.
  for (const char* to : {"wasabi", "smb", "rsync", "dropbox"}) {
    EXPECT_EQ(Fails([&] { tm_->PatchTask(ctx_, s3.basic.id, RemoteChange({{"type", to}}), false); }),
              "backup task remote type is immutable")
        << to;
  }
  EXPECT_EQ(Fails([&] { tm_->PatchTask(ctx_, s3.basic.id, RemoteChange({{"id", "gone"}}), false); }),
            "invalid remote: remote config gone not found");
  // To a local destination: the task gets a local remote of its owner.
  auto u = RemoteChange({{"type", "local"}});
  // The destination has to change together with the type, since "bucket/x" does not name a folder
  // on a drive.
  u.destination_dir = team_dir_ + "/backups";
  const auto local = tm_->PatchTask(ctx_, s3.basic.id, u, false);
  EXPECT_EQ(local.remote.type, "local");
  EXPECT_EQ(remotes_->GetConfig(ctx_, TaskRemoteName(s3.basic.id)).user, owner_.basic.id);

  auto ncs = Stored("Drive", "ncs");
  model::RemoteBackupTaskUpdate d;
  d.destination_dir = "x";
  EXPECT_EQ(Fails([&] { tm_->PatchTask(ctx_, ncs.basic.id, d, false); }),
            "invalid remote: ncs tasks have no destinationDir");
  // Marks the row as softly deleted by hand. It is still found, so both the patch and the run
  // answer "has been removed" and not "not found".
  db().Exec("UPDATE remote_backup_tasks SET deleted_at = now() WHERE id = $1", {ncs.basic.id.String()});
  model::RemoteBackupTaskUpdate n;
  n.name = "x";
  EXPECT_EQ(Fails([&] { tm_->PatchTask(ctx_, ncs.basic.id, n, false); }), "backup task has been removed");
  EXPECT_EQ(Fails([&] { tm_->RunTaskAsync(ctx_, ncs.basic.id, "manual"); }), "backup task has been removed");
}

// Local tasks lose their row at once. An ncs task keeps its row, marked as deleted, as soon as it
// has at least one run.
TEST_F(TaskManagerTest, DeletesKeepDestinationDataAndCloudTasksGoSoftly) {
  Make();
  auto t = Created("Daily");
  testing::WriteFile(dir_ / team_dir_ / "backups" / "Office_Daily" / "f.txt", "f");
  tm_->DeleteTask(ctx_, t.basic.id);
  EXPECT_EQ(Rows(t.basic.id), 0);
  EXPECT_FALSE(remotes_->Has(TaskRemoteName(t.basic.id)));
  EXPECT_FALSE(schedules_->HasJob(t.basic.id));
  EXPECT_EQ(testing::ReadFile(dir_ / team_dir_ / "backups" / "Office_Daily" / "f.txt"), "f");

  auto fresh = Stored("Fresh", "ncs");
  tm_->DeleteTask(ctx_, fresh.basic.id);
  EXPECT_EQ(Rows(fresh.basic.id), 0) << "a cloud task without runs goes at once";

  auto used = Stored("Used", "ncs");
  // This single finished run is the whole difference from "Fresh" above, whose row disappears.
  model::RemoteBackupTaskRun run;
  run.task_id = used.basic.id;
  run.run.status = "succeeded";
  model::CreateRemoteBackupTaskRun(db(), run);
  tm_->DeleteTask(ctx_, used.basic.id);
  EXPECT_EQ(Rows(used.basic.id), 1);
  EXPECT_TRUE(tm_->GetTask(ctx_, used.basic.id).IsDeleted());
  // The soft delete adds a run of its own with the status "deleted" and the trigger "wipe", after
  // the runs that were there before.
  EXPECT_EQ(Runs(used.basic.id), (std::vector<std::string>{"succeeded", "deleted"}));
  EXPECT_EQ(db().MustQueryRow("SELECT trigger FROM remote_backup_task_runs WHERE task_id = $1 AND status = 'deleted'",
                              {used.basic.id.String()})
                .Get<std::string>(0),
            "wipe");
  // Deleting it a second time is accepted and must not add another "deleted" run, so the count
  // stays at 2.
  tm_->DeleteTask(ctx_, used.basic.id);
  EXPECT_EQ(Runs(used.basic.id).size(), 2u);
}

// One valid and one unknown id go through each of pause and resume, to show that the unknown one
// does not keep the valid one from being handled.
TEST_F(TaskManagerTest, BatchesGoTaskByTask) {
  Make();
  auto t = Created("Daily");
  const auto missing = model::Uuid::NewRandom();
  // Pausing a task that does not exist is no error; resuming one is, as the next call shows.
  tm_->OperateBatchTasks(ctx_, "pause", {t.basic.id, missing});
  EXPECT_FALSE(schedules_->HasJob(t.basic.id));
  EXPECT_FALSE(tm_->GetTask(ctx_, t.basic.id).schedule.enable);

  // The error names the id that failed, yet the other task of the batch was resumed all the same.
  EXPECT_EQ(Fails([&] { tm_->OperateBatchTasks(ctx_, "resume", {t.basic.id, missing}); }),
            "task " + missing.String() + ": task: not found");
  EXPECT_TRUE(schedules_->HasJob(t.basic.id));
  EXPECT_TRUE(tm_->GetTask(ctx_, t.basic.id).schedule.enable);

  // With no ids nothing is looked at, so even an unsupported operation passes; with one id the
  // same name is refused.
  tm_->OperateBatchTasks(ctx_, "archive", {});
  EXPECT_EQ(Fails([&] { tm_->OperateBatchTasks(ctx_, "archive", {t.basic.id}); }),
            "operation archive: not supported");
  tm_->OperateBatchTasks(ctx_, "delete", {t.basic.id});
  EXPECT_EQ(Rows(t.basic.id), 0);
}

// Follows the executor's states: a second start during a run, a stop, a skipped schedule and a
// start after the worker has ended.
TEST_F(TaskManagerTest, RunsOneAtATimeAndNotAfterTheWorkerStopped) {
  // A transfer that waits until it is stopped.
  const fs::path mark = dir_ / team_dir_ / "started";
  // The mark file tells the test that the process really runs. `exec` replaces the shell with
  // `sleep`, so a signal to the process reaches the sleeping program itself and no child is left
  // behind.
  Make(testing::StandIn(dir_, "busy", "touch \"" + mark.string() + "\"; exec sleep 30"));
  auto t = Created("Daily");
  tm_->RunTaskAsync(ctx_, t.basic.id, "manual");
  EXPECT_EQ(Fails([&] { tm_->RunTaskAsync(ctx_, t.basic.id, "manual"); }), "backup task is already running");
  // The refused second start must not leave a run row of its own.
  EXPECT_EQ(Runs(t.basic.id).size(), 1u);
  while (!fs::exists(mark)) std::this_thread::sleep_for(10ms);
  tm_->StopTask(ctx_, t.basic.id);
  while (tm_->Executor().IsRunning(t.basic.id)) std::this_thread::sleep_for(10ms);
  // A run stopped by hand is recorded as "failed"; there is no separate status for it here.
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"failed"});

  // A scheduled run of a task on an isolated source drive is skipped.
  db().Exec("INSERT INTO shared_drives (id, name, nfs_isolated) VALUES ($1, 'Iso', true)",
            {model::Uuid::NewRandom().String()});
  auto iso = Created("Iso");
  // The task is created on the ordinary source and its row is then pointed at the isolated drive.
  db().Exec("UPDATE remote_backup_tasks SET source_dirs = '/shared/Iso' WHERE id = $1", {iso.basic.id.String()});
  tm_->RunTaskAsync(ctx_, iso.basic.id, "schedule");
  // Skipped means that the call did not throw and that no run was recorded at all.
  EXPECT_TRUE(Runs(iso.basic.id).empty());

  tm_->StopWorker();
  // Measures that the start is refused quickly, within 1 second, and does not wait for a worker
  // that will never take the task.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(Fails([&] { tm_->RunTaskAsync(ctx_, t.basic.id, "manual"); }).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  while (tm_->Executor().IsRunning(t.basic.id)) std::this_thread::sleep_for(10ms);
  // The refused start is still written down: the first "failed" is the stopped run, the second is
  // this one.
  EXPECT_EQ(Runs(t.basic.id), (std::vector<std::string>{"failed", "failed"}));
}

// A link in the destination tree that leads out of the drive: the run fails
// read-only, the outside stays empty and the error list says why.
TEST_F(TaskManagerTest, ALinkOutOfTheDriveFailsTheRunAndItsErrorListTellsWhy) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone not installed";
  Make();
  auto t = Created("Daily");
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir_ / team_dir_ / "backups" / "Office_Daily");
  // "Projects" is the folder the run would write its copy into, so the link lies directly in the
  // way of the transfer.
  fs::create_symlink(outside, dir_ / team_dir_ / "backups" / "Office_Daily" / "Projects");
  RunToTheEnd(t.basic.id);
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"failed"});
  EXPECT_TRUE(fs::is_empty(outside));
  const auto run = tm_->GetTask(ctx_, t.basic.id).last_task_run;
  ASSERT_TRUE(run);
  const auto info = tm_->GetTaskRunErrorList(ctx_, run->run.basic.id, "0.log");
  EXPECT_EQ(info.task.basic.id, t.basic.id);
  // The error list is returned as an open descriptor, not as a path, so the text is read through
  // /proc/self/fd. `info` has to stay alive meanwhile, because it holds the descriptor.
  EXPECT_NE(testing::ReadFile("/proc/self/fd/" + std::to_string(info.log_file.Get())).find("read-only file system"),
            std::string::npos);
}

TEST_F(TaskManagerTest, ErrorListsAndStaleRuns) {
  Make();
  auto t = Created("Daily");
  model::RemoteBackupTaskRun run;
  run.task_id = t.basic.id;
  run.run.status = "in-progress";
  model::CreateRemoteBackupTaskRun(db(), run);
  // Error lists lie in a folder named after the run's id, below the `export_log_dir` given in
  // `Make`.
  const fs::path folder = dir_ / "logs" / run.run.basic.id.String();
  testing::WriteFile(folder / "0.log", "EROFS line");
  // A well-formed name whose file is a symbolic link; it has to be refused like the names that
  // contain a path.
  fs::create_symlink("/etc/passwd", folder / "1.log");
  // The temporary result, and with it the descriptor, lives until the end of this whole
  // expression, so the file is still open while it is read.
  EXPECT_EQ(testing::ReadFile("/proc/self/fd/" + std::to_string(
                                  tm_->GetTaskRunErrorList(ctx_, run.run.basic.id, "0.log").log_file.Get())),
            "EROFS line");
  // A path that climbs out, a path behind a valid name and a link all give the same message as a
  // missing file.
  for (const char* name : {"../../etc/passwd", "0.log/../x", "1.log"}) {
    EXPECT_EQ(Fails([&] { tm_->GetTaskRunErrorList(ctx_, run.run.basic.id, name); }), "error list file not found")
        << name;
  }
  // The stale run fails; then its task goes and its runs with it.
  tm_->CheckTaskRuns();
  EXPECT_EQ(Runs(t.basic.id), std::vector<std::string>{"failed"});
  db().Exec("DELETE FROM remote_backup_tasks WHERE id = $1", {t.basic.id.String()});
  EXPECT_FALSE(Fails([&] { tm_->GetTaskRunErrorList(ctx_, run.run.basic.id, "0.log"); }).empty());
}

// A USB drive about to be unmounted: the run writing into it is stopped
// before the call returns; a run into another drive goes on.
TEST_F(TaskManagerTest, AnEjectedUSBDestinationStopsOnlyTheRunsIntoIt) {
  const fs::path mark = dir_ / "started";
  Make(testing::StandIn(dir_, "busy", "touch \"" + mark.string() + "\"; exec sleep 30"));
  auto into = Created("Daily");
  const model::SharedDrive second = Shared("second", "active");
  const std::string other_dir = second.basic.id.String() + "/backups";
  fs::create_directories(dir_ / other_dir);
  auto other = Created("Other", other_dir);
  auto idle = Created("Idle");
  for (const auto& t : {into, other}) tm_->RunTaskAsync(ctx_, t.basic.id, "manual");
  // Both runs must be recorded as in progress before the eject; otherwise it could come too early
  // and find nothing to stop.
  for (const auto& t : {into, other}) {
    while (Runs(t.basic.id) != std::vector<std::string>{"in-progress"}) std::this_thread::sleep_for(10ms);
  }
  tm_->OnUSBDriveEjected(ctx_, {});
  tm_->OnUSBDriveEjected(ctx_.WithTimeout(20s), {model::Uuid::NewRandom().String(), team_dir_});
  // Checked at once without polling, because the call has to return only after the run has ended.
  EXPECT_FALSE(tm_->Executor().IsRunning(into.basic.id));
  EXPECT_EQ(Runs(into.basic.id), std::vector<std::string>{"failed"});
  EXPECT_TRUE(tm_->Executor().IsRunning(other.basic.id));
  EXPECT_TRUE(Runs(idle.basic.id).empty());
  // The eject ends the run but does not pause the task; its cron job stays.
  EXPECT_TRUE(schedules_->HasJob(into.basic.id));
  // Ends the second run as well, so that teardown does not meet a transfer that sleeps for 30
  // seconds.
  tm_->StopTask(ctx_, other.basic.id);
  while (tm_->Executor().IsRunning(other.basic.id)) std::this_thread::sleep_for(10ms);
}

TEST_F(TaskManagerTest, RemoteAccessOffStopsOnlyTheOAuthCloudRuns) {
  bool enabled = true;
  // Reads the local variable through a reference, so changing `enabled` below changes the
  // manager's answer without another `Make`.
  remote_access_ = [&enabled] { return enabled; };
  Make();
  // Rows whose newest run is in progress, with no run behind them: a stop
  // fails the stale run, so the record shows which ones were stopped.
  std::map<std::string, model::Uuid> by_type;
  for (const std::string type : {"googleDrive", "oneDrive", "dropbox", "s3", "smb", "rsync"}) {
    auto t = Stored("t-" + type, type);
    db().Exec("INSERT INTO remote_backup_task_runs (id, task_id, trigger, status, error_codes) "
              "VALUES ($1, $2, 'manual', 'in-progress', '')",
              {model::Uuid::NewRandom().String(), t.basic.id.String()});
    by_type[type] = t.basic.id;
  }
  // While remote access is still on, the notice must not stop anything; all six rows stay
  // "in-progress".
  tm_->OnRemoteAccessChanged();
  for (const auto& [type, id] : by_type) EXPECT_EQ(Runs(id), std::vector<std::string>{"in-progress"}) << type;
  enabled = false;
  tm_->OnRemoteAccessChanged();
  for (const auto& [type, id] : by_type) {
    // Only these three types sign in through OAuth; s3, smb and rsync keep their runs when remote
    // access goes off.
    const bool oauth = type == "googleDrive" || type == "oneDrive" || type == "dropbox";
    EXPECT_EQ(Runs(id), std::vector<std::string>{oauth ? "failed" : "in-progress"}) << type;
  }
}

TEST_F(TaskManagerTest, RemovingAUserDeletesAllItsTasksEvenWhenOneFails) {
  Make();
  auto a = Created("A");
  auto b = Created("B");
  auto c = Created("C");
  // Set after the three creates, which need the schedule to be accepted. From here on each
  // schedule change of "B" fails with "cron down".
  schedules_->refuse.insert(b.basic.id);
  model::User removed;
  removed.basic.id = owner_.basic.id;
  // The hook gets a user with nothing but the id set and must not throw, although the deletion of
  // "B" fails inside.
  tm_->PostUserDelete()(removed);
  EXPECT_EQ(Rows(a.basic.id), 0);
  EXPECT_EQ(Rows(b.basic.id), 1);  // its deletion failed; the others went on
  EXPECT_EQ(Rows(c.basic.id), 0);
  // A user without any tasks is accepted as well.
  model::User nobody;
  nobody.basic.id = model::Uuid::NewRandom();
  tm_->PostUserDelete()(nobody);
}

// The pending flag can be cleared one by one, where the result tells whether this call cleared it,
// or for all tasks at once.
TEST_F(TaskManagerTest, InheritanceFlagsClearOnce) {
  Make();
  auto n1 = Stored("n1", "ncs");
  auto n2 = Stored("n2", "ncs");
  tm_->CompleteAllNCSInheritance(ctx_);  // nothing pending
  tm_->MarkNCSInheritancePending(ctx_, n1.basic.id);
  tm_->MarkNCSInheritancePending(ctx_, model::Uuid::NewRandom());  // no row: no error
  EXPECT_TRUE(tm_->ClearNCSInheritancePending(ctx_, n1.basic.id));
  // The flag is already gone, so the second call answers false; a caller can thus act once on the
  // change.
  EXPECT_FALSE(tm_->ClearNCSInheritancePending(ctx_, n1.basic.id));
  // `n1` is marked again after it was cleared, so the common clearing below has two rows to reset.
  tm_->MarkNCSInheritancePending(ctx_, n1.basic.id);
  tm_->MarkNCSInheritancePending(ctx_, n2.basic.id);
  EXPECT_TRUE(tm_->GetTask(ctx_, n2.basic.id, {WithBriefMode()}).ncs_inheritance_pending);
  tm_->CompleteAllNCSInheritance(ctx_);
  EXPECT_FALSE(tm_->GetTask(ctx_, n1.basic.id, {WithBriefMode()}).ncs_inheritance_pending);
  EXPECT_FALSE(tm_->GetTask(ctx_, n2.basic.id, {WithBriefMode()}).ncs_inheritance_pending);
}

// The calendar over real rows and the real schedule manager, its clock held
// at half past midnight of today.
TEST_F(TaskManagerTest, ScheduleOverviewListsPastRunsAndComingOnes) {
  const date::time_zone* zone = date::current_zone();
  const auto today = date::floor<date::days>(date::make_zoned(zone, std::chrono::system_clock::now()).get_local_time());
  // 00:30 local time lies before both of today's runs, so 01:00 and 02:00 are still to come at
  // whatever hour the test is started.
  const auto half_past = date::make_zoned(zone, date::local_seconds(today) + 30min).get_sys_time();
  auto clock = std::make_shared<cron::FakeClock>(half_past);
  // The cron manager and the schedule manager get the same clock; with different ones they would
  // disagree on which runs are still ahead.
  auto cron_mgr = std::make_shared<cron::CronManager>(vask::logger::Logger(),
                                                      std::vector<cron::Option>{cron::WithTimeWrapper(clock)});
  real_schedules_ = std::make_shared<ScheduleManager>(cron_mgr, [] { return std::string(); }, vask::logger::Logger(),
                                                      clock);
  // No extra days by default, so only today is listed, and at most 3 days either way on request.
  overview_ = {0, 0, 3, 3};
  Make();
  auto t = Created("Daily");  // every day 01:00 and 02:00
  auto off = NewTask("Off");
  off.schedule.enable = false;
  tm_->CreateTask(ctx_, off);
  const model::Uuid gone = model::Uuid::NewRandom();
  // Three runs: one of a live task a second ago, one whose task does not exist, and one five days
  // old that is outside today and must be missing. The list comes oldest first, so the live task's
  // run is at index 0.
  db().Exec("INSERT INTO remote_backup_task_runs (id, task_id, trigger, status, error_codes, created_at) VALUES "
            "($1, $2, 'manual', 'succeeded', '', now() - interval '1 second'), "
            "($3, $4, 'manual', 'failed', '', now()), "
            "($5, $2, 'manual', 'failed', '', now() - interval '5 days')",
            {model::Uuid::NewRandom().String(), t.basic.id.String(), model::Uuid::NewRandom().String(),
             gone.String(), model::Uuid::NewRandom().String()});

  auto ov = tm_->GetScheduleOverview(ctx_);
  ASSERT_EQ(ov.occurred_runs.size(), 2u);
  ASSERT_TRUE(ov.occurred_runs[0].task);
  EXPECT_EQ(ov.occurred_runs[0].task->basic.id, t.basic.id);
  EXPECT_FALSE(ov.occurred_runs[1].task);  // its task is gone
  // Day, hour and minute in local time, for example "07 01:00"; seconds are cut off.
  auto local = [&](model::Time x) {
    return date::format("%d %H:%M", date::make_zoned(zone, date::floor<std::chrono::minutes>(x)).get_local_time());
  };
  std::vector<std::string> due;
  for (const auto& r : ov.scheduled_runs) due.push_back(local(r.scheduled_at));
  const std::string d0 = date::format("%d", today), d1 = date::format("%d", today + date::days(1));
  EXPECT_EQ(due, (std::vector<std::string>{d0 + " 01:00", d0 + " 02:00"}));

  ov = tm_->GetScheduleOverview(ctx_, {WithFutureDays(1)});
  // Two runs today and two tomorrow make 4.
  EXPECT_EQ(ov.scheduled_runs.size(), 4u);
  EXPECT_EQ(local(ov.scheduled_runs.back().scheduled_at), d1 + " 02:00");

  // Values outside 0 to 3 are refused and not clamped, and the message names the direction and the
  // limit that was broken.
  EXPECT_EQ(Fails([&] { tm_->GetScheduleOverview(ctx_, {WithPastDays(4)}); }), "past days 4 exceeds limit 3");
  EXPECT_EQ(Fails([&] { tm_->GetScheduleOverview(ctx_, {WithPastDays(-1)}); }), "past days -1 is lower than 0");
  EXPECT_EQ(Fails([&] { tm_->GetScheduleOverview(ctx_, {WithFutureDays(9)}); }), "future days 9 exceeds limit 3");
  EXPECT_EQ(Fails([&] { tm_->GetScheduleOverview(ctx_, {WithFutureDays(-2)}); }), "future days -2 is lower than 0");

  // A disabled schedule keeps its job nowhere and shows a zero next run.
  EXPECT_EQ(tm_->GetTask(ctx_, off.basic.id).next_task_run_time, model::Time{});
  EXPECT_NE(tm_->GetTask(ctx_, t.basic.id).next_task_run_time, model::Time{});
}

// One console rename over tasks of every kind: the idle local task's final
// folder moves, the others are flagged (and paused) as their kinds and
// states ask.
TEST_F(TaskManagerTest, AConsoleRenameMovesFinalFoldersOrFlagsTheTasks) {
  Make();
  const std::string placeholder = team_dir_ + "/backups/Sundrel_{consoleName}";
  const fs::path old_parent = dir_ / team_dir_ / "backups" / "Sundrel_Office";
  const fs::path new_parent = dir_ / team_dir_ / "backups" / "Sundrel_Home";
  auto moved = Created("Daily", placeholder);
  auto busy = Created("Busy", placeholder);
  auto taken = Created("Taken", placeholder);
  auto gone = Created("Gone", placeholder);  // no folder yet: nothing to move
  auto b2 = Stored("Cloud", "b2");
  auto box = Stored("Box", "dropbox");
  auto pull = Stored("Pull", "rsync");
  testing::WriteFile(old_parent / "Office_Daily" / "kept.txt", "k");
  testing::WriteFile(old_parent / "Office_Busy" / "b.txt", "b");
  testing::WriteFile(old_parent / "Office_Taken" / "t.txt", "t");
  // The folder that "Taken" would move to exists already, which makes its conflict.
  fs::create_directories(new_parent / "Home_Taken");
  model::RemoteBackupTaskRun run;
  run.task_id = busy.basic.id;
  // A run that is still "pending" counts as running too and keeps the folder from being moved.
  run.run.status = "pending";
  model::CreateRemoteBackupTaskRun(db(), run);

  // The new name has to be in place before the rename is handled: a request whose new name is not
  // the current one is dropped, as the stream test shows.
  SetConsole("Home");
  tm_->HandleConsoleRename("Office", "Home");
  EXPECT_EQ(testing::ReadFile(new_parent / "Home_Daily" / "kept.txt"), "k");
  EXPECT_FALSE(fs::exists(old_parent / "Office_Daily"));
  EXPECT_EQ(Flags(moved.basic.id), (std::vector<bool>{false, false, false, true}));
  EXPECT_TRUE(schedules_->HasJob(moved.basic.id));
  // With no old folder there is nothing to move and nothing to flag; the task stays enabled and
  // will use the new name.
  EXPECT_EQ(Flags(gone.basic.id), (std::vector<bool>{false, false, false, true}));
  // Running: left where it is, flagged and paused, its job gone.
  EXPECT_TRUE(fs::exists(old_parent / "Office_Busy" / "b.txt"));
  EXPECT_EQ(Flags(busy.basic.id), (std::vector<bool>{false, true, false, false}));
  EXPECT_FALSE(schedules_->HasJob(busy.basic.id));
  // The new name is taken: conflicted, nothing moved.
  EXPECT_TRUE(fs::exists(old_parent / "Office_Taken" / "t.txt"));
  EXPECT_EQ(Flags(taken.basic.id), (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(schedules_->HasJob(taken.basic.id));
  // Object stores keep the previous name; the other cloud cannot move.
  EXPECT_EQ(Flags(b2.basic.id), (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(Flags(box.basic.id), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(Flags(pull.basic.id), (std::vector<bool>{false, false, false, false}));
  // A failure among the conflicts: the notification reports the failure.
  EXPECT_EQ(RenameNotes(), (std::vector<std::vector<bool>>{{true, false, true}}));
  // Four tasks are flagged: "Busy", "Box", "Taken" and "Cloud". Each gives one legacy event and
  // one message; the legacy side adds one summary for the whole rename, so 4 + 1 = 5 against 4.
  const auto [legacy, messages] = events_->Wait(5, 4);
  EXPECT_EQ(legacy, (std::vector<std::string>{"remoteBackupDstDirRenameFailed", "remoteBackupTaskDstDirConflictDetected",
                                              "remoteBackupTaskDstDirRenameFailed", "remoteBackupTaskDstDirRenameFailed",
                                              "remoteBackupTaskDstDirRenameSkipped"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"BackupTaskPausedNameConflictV1", "BackupTaskPausedRenamingFailedV1",
                                                "BackupTaskPausedRenamingFailedV1",
                                                "BackupTaskUpdatedUsingPreviousConsoleNameV1"}));

  // The next rename skips the conflicted task; the one left is a conflict.
  db().Exec("UPDATE remote_backup_tasks SET destination_dir_rename_required = false, "
            "destination_dir_rename_skipped = false");
  // Keeps only "Taken" and "Daily". Both ids go in as one PostgreSQL array literal, "{id,id}".
  db().Exec("DELETE FROM remote_backup_tasks WHERE id <> ALL($1::uuid[])",
            {std::string("{" + taken.basic.id.String() + "," + moved.basic.id.String() + "}")});
  // Blocks the place "Daily" would move to under the name "Lab".
  fs::create_directories(dir_ / team_dir_ / "backups" / "Sundrel_Lab" / "Lab_Daily");
  SetConsole("Lab");
  tm_->HandleConsoleRename("Home", "Lab");
  EXPECT_EQ(Flags(moved.basic.id), (std::vector<bool>{true, false, false, false}));
  // With no other failure beside it, a conflict sets both the failed and the conflict value.
  EXPECT_EQ(RenameNotes().back(), (std::vector<bool>{true, true, false}));
  // Dismissing the rename-required flag, of a task or of no task.
  db().Exec("UPDATE remote_backup_tasks SET destination_dir_rename_required = true WHERE id = $1",
            {taken.basic.id.String()});
  tm_->RemoveDstDirRenameRequiredAlert(ctx_, taken.basic.id);
  // Only the rename-required flag is cleared; the conflict stays and the schedule stays paused.
  EXPECT_EQ(Flags(taken.basic.id), (std::vector<bool>{true, false, false, false}));
  // An id without a row is no error.
  tm_->RemoveDstDirRenameRequiredAlert(ctx_, model::Uuid::NewRandom());
}

TEST_F(TaskManagerTest, ConsoleRenameRequestsThroughTheStream) {
  Make();
  tm_->RegisterConsoleRename(nullptr);  // the in-memory queue
  const std::string placeholder = team_dir_ + "/backups/Sundrel_{consoleName}";
  const fs::path backups = dir_ / team_dir_ / "backups";
  Created("Daily", placeholder);
  testing::WriteFile(backups / "Sundrel_Office" / "Office_Daily" / "kept.txt", "k");

  // Dropped once after a restore, and when the name has moved on since.
  tm_->SuppressNextConsoleRename();
  SetConsole("Home");
  // A valid request, but the suppression above uses it up, so nothing moves.
  tm_->HandleConsoleRename("Office", "Home");
  // The suppression is spent by now; this one is dropped because the console is called "Home" and
  // not "Elsewhere".
  tm_->HandleConsoleRename("Office", "Elsewhere");
  EXPECT_TRUE(fs::exists(backups / "Sundrel_Office" / "Office_Daily" / "kept.txt"));
  EXPECT_TRUE(RenameNotes().empty());

  fs::create_directories(backups / "Sundrel_Home");
  // The same rename as the suppressed one, this time through the queue. The call does not wait for
  // the move, hence the polling below, up to about 5 seconds.
  tm_->OnConsoleNameChanged("Office", "Home");
  for (int i = 0; i < 500 && !fs::exists(backups / "Sundrel_Home" / "Home_Daily"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::ReadFile(backups / "Sundrel_Home" / "Home_Daily" / "kept.txt"), "k");
  // The notification may come after the folder has appeared, so it needs a wait of its own.
  for (int i = 0; i < 500 && RenameNotes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(RenameNotes(), (std::vector<std::vector<bool>>{{false, false, false}}));
  // A rename without trouble gives one summary on each way and nothing for the single task.
  const auto [legacy, messages] = events_->Wait(1, 1);
  EXPECT_EQ(legacy, std::vector<std::string>{"remoteBackupDstDirRenameSucceeded"});
  EXPECT_EQ(messages, std::vector<std::string>{"BackupTasksUpdatedV1"});

  // An empty console name is an error to the caller, not a dropped request like the ones above.
  SetConsole("");
  EXPECT_EQ(Fails([&] { tm_->HandleConsoleRename("Home", "Lab"); }), "console name not initialized");
}

// A task to a peer console takes the peer's name from the consoles the
// owner's cloud account lists, and records the peer's name and model; a
// peer missing from the list, or a list that cannot be read, is "internal
// error".
TEST_F(TaskManagerTest, APeerConsoleTaskTakesThePeersNameFromTheList) {
  // Set before `Make`, which hands it to both the remote config manager and the folder operator.
  smb_ = std::make_shared<MemorySMB>(remotes_);
  std::vector<std::string> asked;
  bool list_fails = false;
  // Records each request, even one that then fails, and reads `list_fails` at call time so that
  // the test can break the list later.
  kelvo_list_ = [&](const Ctx&, const std::string& sso_id) {
    asked.push_back(sso_id);
    if (list_fails) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "cloud down");
    // The fields are name, model, device id and state. The wanted peer is second, so taking simply
    // the first entry would give "Other" and fail the test.
    return std::vector<model::RemoteBackupKELVO>{{"Other", "K2", "dev-other", "online"},
                                                 {"Attic", "K4", "dev-attic", "online"}};
  };
  Make();
  // Stores a prepared config as "tmp-<name>" and returns a task that refers to it by that name.
  // The config knows only the device id, not the peer's name.
  const auto peer_task = [&](const std::string& name, const std::string& device) {
    model::SMBServerConfig c;
    c.name = "tmp-" + name;
    c.host = "192.0.2.7";
    c.user = "ann";
    c.norvi_device_id = device;
    smb_->CreateConfig(ctx_, c);
    auto t = NewTask(name, "Personal-Drive/backups");
    t.remote.type = "kelvo";
    t.remote.id = c.name;
    return t;
  };

  auto t = peer_task("Daily", "dev-attic");
  tm_->CreateTask(ctx_, t);
  EXPECT_EQ(t.remote.norvi_device_name, "Attic");
  // Asked exactly once, with the `sso_id` that `get_user` gave for the task's owner.
  EXPECT_EQ(asked, std::vector<std::string>{"sso-ann"});
  const auto row = db().MustQueryRow("SELECT name, model FROM remote_backup_norvi_devices WHERE id = $1",
                                     {std::string("dev-attic")});
  EXPECT_EQ(row.Get<std::string>(0), "Attic");
  EXPECT_EQ(row.Get<std::string>(1), "K4");

  auto gone = peer_task("Weekly", "dev-gone");
  EXPECT_EQ(Fails([&] { tm_->CreateTask(ctx_, gone); }), "internal error");
  list_fails = true;
  // Uses a device that is in the list, so only the unreadable list can be the reason for this
  // refusal.
  auto down = peer_task("Monthly", "dev-attic");
  EXPECT_EQ(Fails([&] { tm_->CreateTask(ctx_, down); }), "internal error");
  // A refused create leaves no task, no task remote and no cron job.
  for (const auto* r : {&gone, &down}) {
    EXPECT_EQ(Rows(r->basic.id), 0) << r->name;
    EXPECT_THROW(smb_->GetConfig(ctx_, TaskRemoteName(r->basic.id)), std::exception) << r->name;
    EXPECT_FALSE(schedules_->HasJob(r->basic.id)) << r->name;
  }
  // The task created first is untouched by the two refusals.
  EXPECT_EQ(Rows(t.basic.id), 1);
}

}  // namespace
}  // namespace sundrel::remotebackup
