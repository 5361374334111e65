/*
 * Checks the order of each task's steps by running it with fake cores and services that append a
 * word to one shared list. The undo functions, the unregister function and the completion callback
 * write to the same list, so a single comparison shows what ran, what was undone and when the
 * outcome was reported. Each test also compares the error thrown by Run, and where there is a
 * callback, what it received. The console backup runs in place instead of on a thread, which gives
 * it a fixed position in the list.
 */
#include "internal/snapshot/task/tasks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "internal/snapshot/errors/errors.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::snapshot::task {
namespace {

using Steps = std::shared_ptr<std::vector<std::string>>;

// The id is random, so tests recognise a row by its name.
model::Snapshot Row(const char* name) {
  model::Snapshot s;
  s.basic.id = model::Uuid::NewRandom();
  s.name = name;
  return s;
}

// Records what the completion callback receives. The callback keeps a pointer to this object, so
// the Outcome must stay in place until the task has run, and steps must be set before the callback
// fires.
struct Outcome {
  bool called = false;
  std::string error;
  std::vector<model::Snapshot> snapshots;
  Steps steps;
  Callback Cb() {
    return [this](const std::exception_ptr& err, const std::vector<model::Snapshot>& s) {
      called = true;
      steps->push_back("callback");
      snapshots = s;
      // A null err leaves error empty, which matches what RunError returns for a normal end; one
      // expected string therefore serves both.
      if (!err) return;
      try {
        std::rethrow_exception(err);
      } catch (const std::exception& e) {
        error = e.what();
      }
    };
  }
};

// Each step is recorded before it may throw, so a failing step still appears in the list as the
// last one tried.
struct FakeTake : core::SnapshotTakeCore {
  Steps steps;
  model::Snapshot row = Row("take");
  bool full = false, db_fails = false, meta_fails = false;
  void AddDBSnapshotWithRetention() override {
    steps->push_back("db");
    if (db_fails) throw vask::errors::Internal("insert failed");
  }
  rollback::Fn AddZDCSnapshot() override {
    steps->push_back("zdc");
    // The undo holds the list itself and not the fake. Its entry appears only when the task rolls
    // back.
    return [s = steps] { s->push_back("undo zdc"); };
  }
  void CheckRetention() override { steps->push_back("retention"); }
  std::string DriveName() const override { return "personal drive alice"; }
  std::string DrivePath() const override { return "/srv/homes/alice"; }
  // Recorded as a step too, which shows that the pool is checked before the retention and before
  // anything is created.
  bool IsStoragePoolFull() override {
    steps->push_back("full?");
    return full;
  }
  const model::Snapshot& Snapshot() const override { return row; }
  void WriteSnapshotMetadata() override {
    steps->push_back("meta");
    if (meta_fails) throw vask::errors::Internal("read-only");
  }
};

// A busy centre throws before it records anything, so a refused registration leaves no entry and
// hands out no unregister function.
struct FakeOpCenter : OpCenter {
  Steps steps;
  bool busy = false;
  std::function<void()> RegisterTakeDriveSnapshot(const std::string& path, const model::Uuid&) override {
    if (busy) throw vask::errors::Conflict("drive is busy");
    steps->push_back("register take " + path);
    return [s = steps] { s->push_back("unregister"); };
  }
  std::function<void()> RegisterRestoreFromSnapshot(const std::string& path, const model::Uuid&) override {
    if (busy) throw vask::errors::Conflict("hybrid snapshot of a passphrase drive");
    steps->push_back("register restore " + path);
    return [s = steps] { s->push_back("unregister"); };
  }
};

// The options are checked through the step's text: a request with full data or a directory is
// recorded under another word and breaks the comparison of the lists.
struct FakeBackup : consolebackup::Service {
  Steps steps;
  consolebackup::BackupData Backup(const consolebackup::BackupOption& o, vask::database::Executor&) override {
    steps->push_back(o.with_full_data || !o.dir.empty() ? "backup wrong option" : "backup");
    return {};
  }
  void Restore(std::string_view, vask::database::Executor&) override {}
};

class TaskKinds : public ::testing::Test {
 protected:
  // One list shared by all fakes of a test, so the order between different collaborators can be
  // seen, not just the order within each.
  Steps steps = std::make_shared<std::vector<std::string>>();
  vask::logger::testing::LogCapture log;
  // The fake backups never query.
  struct NoDB : vask::database::Executor {
    vask::database::Result Query(std::string_view, const std::vector<vask::database::Value>&,
                                 const std::source_location&) override {
      throw vask::errors::Internal("no database");
    }
  };
  // The handle must not be null: BackgroundBackup returns early without one and "backup" would be
  // missing from the lists.
  std::shared_ptr<vask::database::Executor> db = std::make_shared<NoDB>();
  // Relies on steps being declared earlier in the class, since members are initialised in that
  // order.
  Outcome outcome{.steps = steps};

  Base MakeBase() { return Base{db, log.Logger()}; }
  // A detached thread could add "backup" at any moment, even after the comparison; run in place,
  // it lands before "unregister" and "callback".
  BackupSpawner InPlace() {
    return [](std::function<void()> fn) { fn(); };
  }
  std::shared_ptr<FakeOpCenter> Center(bool busy = false) {
    auto c = std::make_shared<FakeOpCenter>();
    c->steps = steps;
    c->busy = busy;
    return c;
  }
  std::shared_ptr<FakeBackup> Backup() {
    auto b = std::make_shared<FakeBackup>();
    b->steps = steps;
    return b;
  }
  // Builds a take task with every optional part filled in. The tweak is applied while the fake's
  // own type is still known, before the core moves into the task.
  SnapshotTakeTask Take(std::function<void(FakeTake&)> tweak, bool busy = false) {
    auto c = std::make_unique<FakeTake>();
    c->steps = steps;
    tweak(*c);
    SnapshotTakeTask t;
    t.base = MakeBase();
    t.core = std::move(c);
    t.op_center = Center(busy);
    t.callback = outcome.Cb();
    t.data_svc = Backup();
    t.start_hook = [s = steps] { s->push_back("start hook"); };
    t.spawn = InPlace();
    return t;
  }
  // Gives the message of the exception that left Run, or an empty string when it returned
  // normally.
  std::string RunError(Task& t) {
    try {
      t.Run();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  using V = std::vector<std::string>;
};

// Runs the take task through success and each kind of failure, and expects the callback to get the
// same error as the caller, plus the one snapshot row.
TEST_F(TaskKinds, TakeSteps) {
  struct Case {
    const char* name;
    std::function<void(FakeTake&)> tweak;
    bool busy;
    std::string error;
    std::vector<std::string> steps;
  };
  const std::string reg = "register take /srv/homes/alice";
  // Where a list stops shows how far the task got. With "insert fails" the database step throws,
  // so "undo zdc" follows, then the drive is released and the callback comes last, with no "meta"
  // or "backup". With "metadata fails" the list equals that of the success. With "drive busy" even
  // the start hook is absent.
  const std::vector<Case> cases = {
      {"success", [](FakeTake&) {}, false, "",
       {reg, "start hook", "full?", "retention", "zdc", "db", "meta", "backup", "unregister", "callback"}},
      {"pool full", [](FakeTake& c) { c.full = true; }, false, "storage pool is full",
       {reg, "start hook", "full?", "unregister", "callback"}},
      {"insert fails", [](FakeTake& c) { c.db_fails = true; }, false, "insert failed",
       {reg, "start hook", "full?", "retention", "zdc", "db", "undo zdc", "unregister", "callback"}},
      {"metadata fails", [](FakeTake& c) { c.meta_fails = true; }, false, "",
       {reg, "start hook", "full?", "retention", "zdc", "db", "meta", "backup", "unregister", "callback"}},
      {"drive busy", [](FakeTake&) {}, true, "register take-drive-snapshot: drive is busy", {"callback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the list in place, so the fixture and the fakes go on sharing the same one.
    steps->clear();
    // Must come before Take, which binds the callback to this outcome.
    outcome = Outcome{.steps = steps};
    auto task = Take(c.tweak, c.busy);
    EXPECT_EQ(RunError(task), c.error);
    EXPECT_EQ(*steps, c.steps);
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(outcome.error, c.error);
    ASSERT_EQ(outcome.snapshots.size(), 1u);
    EXPECT_EQ(outcome.snapshots[0].name, "take");
  }
  // The capture spans all cases. This line comes from the metadata case, where the log is the only
  // trace of the failure.
  EXPECT_TRUE(log.Contains("failed to write snapshot metadata: read-only"));
  EXPECT_TRUE(log.Contains("failed to take snapshot: storage pool is full"));
}

// The error passes through Guarded, Logged and ReportOutcome on its way out; if one of them
// wrapped or copied it as a plain exception, the code could be lost.
TEST_F(TaskKinds, TakePoolFullKeepsItsCode) {
  auto task = Take([](FakeTake& c) { c.full = true; });
  try {
    task.Run();
    // Reached only if Run returns without throwing.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(errors::ToErrCode(&e), "E_STORAGE_POOL_FULL");
  }
}

// The number of newer snapshots goes out twice: through the queue, which feeds
// GetTotalDeleteSnapshotCount, and as the return value, which feeds the final progress.
struct FakeRestore : core::SnapshotRestoreCore {
  Steps steps;
  model::Snapshot row = Row("restore");
  int newer = 2;
  bool restore_fails = false, delete_fails = false;
  int DeleteMoreRecentSnapshots(core::ProgressQueue& progress) override {
    steps->push_back("delete newer");
    if (delete_fails) {
      // Closed without a number, so the receiver gets nothing and the total stays 0. The task
      // closes the queue again afterwards.
      progress.Close();
      throw vask::errors::Internal("daemon down");
    }
    // With newer at 2, the receiver stores 2 and the return value later shows up as "final 2".
    progress.Put(newer);
    progress.Close();
    return newer;
  }
  void RestoreSnapshot() override {
    steps->push_back("restore");
    if (restore_fails) throw vask::errors::Internal("rollback failed");
  }
  void ReportDeleteRestoreFinalProgress(int removed) override {
    steps->push_back("final " + std::to_string(removed));
  }
  void CleanupDriveSnapshots() override { steps->push_back("cleanup"); }
  std::string DriveName() const override { return "shared drive team"; }
  std::string DrivePath() const override { return "/srv/team"; }
  const model::Snapshot& Snapshot() const override { return row; }
};

// Path and trigger are part of the step's text, so the list comparison checks the arguments as
// well.
struct FakeRecycle : RecycleMigrator {
  Steps steps;
  void MigrateByPath(const std::string& path, std::string_view trigger) override {
    steps->push_back("recycle " + path + " " + std::string(trigger));
  }
};

// Covers both file systems, a refused registration and a failure in each of the two main steps.
TEST_F(TaskKinds, RestoreSteps) {
  struct Case {
    const char* name;
    std::string fs;
    bool busy;
    std::function<void(FakeRestore&)> tweak;
    std::string error;
    std::vector<std::string> steps;
    int total;
  };
  const std::string reg = "register restore /srv/team";
  const std::string recycle = "recycle /srv/team SnapshotRestore";
  // The ends of the lists show the deferred order: "unregister", then on ZFS "final" and
  // "cleanup", then "callback". When the restore fails after the deletion, "final" is missing but
  // "cleanup" still runs, and the total remains 2 because the count was taken before the failure.
  // Btrfs never starts the receiver, so its total is 0.
  const std::vector<Case> cases = {
      {"btrfs", "Btrfs", false, [](FakeRestore&) {}, "", {reg, "restore", recycle, "unregister", "callback"}, 0},
      {"zfs", "ZFS", false, [](FakeRestore&) {}, "",
       {reg, "delete newer", "restore", recycle, "unregister", "final 2", "cleanup", "callback"}, 2},
      {"zfs newest", "ZFS", false, [](FakeRestore& r) { r.newer = 0; }, "",
       {reg, "delete newer", "restore", recycle, "unregister", "final 0", "cleanup", "callback"}, 0},
      // Refused before anything is deleted.
      {"zfs refused", "ZFS", true, [](FakeRestore&) {}, "register op: hybrid snapshot of a passphrase drive",
       {"callback"}, 0},
      {"zfs deletion fails", "ZFS", false, [](FakeRestore& r) { r.delete_fails = true; }, "daemon down",
       {reg, "delete newer", "unregister", "cleanup", "callback"}, 0},
      {"zfs restore fails", "ZFS", false, [](FakeRestore& r) { r.restore_fails = true; }, "rollback failed",
       {reg, "delete newer", "restore", "unregister", "cleanup", "callback"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps->clear();
    outcome = Outcome{.steps = steps};
    auto core = std::make_unique<FakeRestore>();
    core->steps = steps;
    c.tweak(*core);
    auto recycle_mgr = std::make_shared<FakeRecycle>();
    recycle_mgr->steps = steps;
    SnapshotRestoreTask task;
    task.base = MakeBase();
    task.core = std::move(core);
    task.recycle_mgr = recycle_mgr;
    task.op_center = Center(c.busy);
    task.callback = outcome.Cb();
    task.file_system_type = c.fs;
    EXPECT_EQ(RunError(task), c.error);
    EXPECT_EQ(*steps, c.steps);
    // The receiver is joined inside Run, so the count is settled by the time it is read.
    EXPECT_EQ(task.GetTotalDeleteSnapshotCount(), c.total);
    EXPECT_EQ(outcome.error, c.error);
    ASSERT_EQ(outcome.snapshots.size(), 1u);
    EXPECT_EQ(outcome.snapshots[0].name, "restore");
  }
}

struct FakeUpsert : core::SnapshotSettingUpsertCore {
  Steps steps;
  bool db_fails = false;
  // Stays empty until the database step succeeds, so the number of rows in the callback tells
  // whether that step went through.
  std::optional<std::vector<model::Snapshot>> removed;
  std::string DriveName() const override { return "personal drive alice"; }
  std::optional<std::vector<model::Snapshot>> Snapshots() const override { return removed; }
  void UpsertDBSnapshotSettingWithRetention() override {
    steps->push_back("db");
    if (db_fails) throw vask::errors::Conflict("total snapshot limit reached");
    removed = std::vector<model::Snapshot>{Row("old")};
  }
  rollback::Fn UpsertSnapshotSchedule() override {
    steps->push_back("schedule");
    return [s = steps] { s->push_back("previous schedule"); };
  }
};

// Runs the upsert once with success and once with a failing database step.
TEST_F(TaskKinds, SettingUpsert) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    steps->clear();
    outcome = Outcome{.steps = steps};
    auto core = std::make_unique<FakeUpsert>();
    core->steps = steps;
    core->db_fails = fails;
    SnapshotSettingUpsertTask task;
    task.base = MakeBase();
    task.core = std::move(core);
    task.callback = outcome.Cb();
    task.data_svc = Backup();
    task.spawn = InPlace();
    EXPECT_EQ(RunError(task), fails ? "total snapshot limit reached" : "");
    // On failure the undo of the schedule takes the place of the backup; the callback comes last
    // both ways.
    const V want = fails ? V{"schedule", "db", "previous schedule", "callback"} : V{"schedule", "db", "backup", "callback"};
    EXPECT_EQ(*steps, want);
    // The failed run still calls back, but with no rows, since nullopt is turned into an empty
    // vector.
    EXPECT_EQ(outcome.snapshots.size(), fails ? 0u : 1u);
  }
}

struct FakeSettingDelete : core::SnapshotSettingDeleteCore {
  Steps steps;
  bool db_fails = false;
  void DeleteDBSnapshotSettingWithRetention() override {
    steps->push_back("db");
    if (db_fails) throw vask::errors::Internal("lost connection");
  }
  rollback::Fn DeleteSnapshotSchedule() override {
    steps->push_back("unset");
    return [s = steps] { s->push_back("schedule again"); };
  }
  std::string DriveName() const override { return "shared drive team"; }
  std::optional<std::vector<model::Snapshot>> Snapshots() const override { return std::nullopt; }
};

// This task has no callback, so the thrown error, the log and the step list are the evidence. A
// backup service is supplied, yet "backup" must not appear after the failure.
TEST_F(TaskKinds, SettingDeleteUndoesTheScheduleOnFailure) {
  auto core = std::make_unique<FakeSettingDelete>();
  core->steps = steps;
  core->db_fails = true;
  SnapshotSettingDeleteTask task;
  task.base = MakeBase();
  task.core = std::move(core);
  task.data_svc = Backup();
  task.spawn = InPlace();
  EXPECT_EQ(RunError(task), "lost connection");
  EXPECT_EQ(*steps, (V{"unset", "db", "schedule again"}));
  EXPECT_TRUE(log.Contains("failed to delete snapshot setting: lost connection"));
}

struct FakeDeletes : core::SnapshotsDeleteCore {
  Steps steps;
  // The text depends on the flag, which proves that the task's force value reaches the core.
  void DeleteSnapshots(bool force) override { steps->push_back(force ? "delete all forced" : "delete all"); }
  std::string DriveName() const override { return "personal drive alice"; }
  std::optional<std::vector<model::Snapshot>> Snapshots() const override { return std::nullopt; }
};

// A core without rows must still produce a callback. Checking both called and the empty list tells
// "called with none" from "not called".
TEST_F(TaskKinds, DeleteAllWithoutSnapshotsCallsBackWithNone) {
  auto core = std::make_unique<FakeDeletes>();
  core->steps = steps;
  SnapshotsDeleteTask task;
  task.base = MakeBase();
  task.core = std::move(core);
  task.force = true;
  task.callback = outcome.Cb();
  task.data_svc = Backup();
  task.spawn = InPlace();
  EXPECT_EQ(RunError(task), "");
  EXPECT_EQ(*steps, (V{"delete all forced", "backup", "callback"}));
  EXPECT_TRUE(outcome.called);
  EXPECT_TRUE(outcome.snapshots.empty());
}

// Its deletion always fails, after recording whether the prioritized flag arrived.
struct FakeDelete : core::SnapshotDeleteCore {
  Steps steps;
  model::Snapshot row = Row("one");
  void DeleteSnapshot(bool prioritized) override {
    steps->push_back(prioritized ? "delete prioritized" : "delete");
    // The wrapping gives "snapshot with cond: not found", the text expected below.
    throw vask::errors::Error("snapshot with cond", errors::ErrNotFound());
  }
  std::string DriveName() const override { return "personal drive alice"; }
  const model::Snapshot& Snapshot() const override { return row; }
};

// The error must reach both sides with its text unchanged, and the failed deletion must not be
// followed by a backup.
TEST_F(TaskKinds, DeleteFailureReachesCallbackAndCaller) {
  auto core = std::make_unique<FakeDelete>();
  core->steps = steps;
  SnapshotDeleteTask task;
  task.base = MakeBase();
  task.core = std::move(core);
  task.prioritized = true;
  task.callback = outcome.Cb();
  task.data_svc = Backup();
  task.spawn = InPlace();
  EXPECT_EQ(RunError(task), "snapshot with cond: not found");
  EXPECT_EQ(*steps, (V{"delete prioritized", "callback"}));
  EXPECT_EQ(outcome.error, "snapshot with cond: not found");
  // Even a failed deletion names its snapshot to the callback.
  ASSERT_EQ(outcome.snapshots.size(), 1u);
}

}  // namespace
}  // namespace sundrel::snapshot::task
