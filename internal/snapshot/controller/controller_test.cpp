/*
 * Runs the personal and shared drive controllers against a real database and directory tree, with
 * only the snapshot counts and the operation centre replaced by fakes. A test seeds settings and
 * rows, builds a controller from a copy of the shared dependencies, starts an operation, and
 * checks the thrown error or the callback, then the rows. Takes finish on background threads, so
 * run rows are read only after those threads are joined. Hard retention needs two steps: the take
 * pauses the drive and leaves a hook, and the test then runs that hook in the manager's place.
 */
#include "internal/snapshot/controller/controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "internal/cron/manager.h"
#include "internal/snapshot/core/core_fixture.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::controller {
namespace {

namespace fs = std::filesystem;
using model::Uuid;

// Rethrowing is how the text behind an exception_ptr is reached. A null pointer gives "", which
// the tests compare against as success.
std::string What(const std::exception_ptr& err) {
  if (!err) return "";
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Counts what a take would count: the figures are set by the test.
struct FakeOverview : interfaces::OverviewManager {
  std::mutex mu;
  model::SnapshotOverview overview;
  // Counts only GetSnapshotOverview, the call that reads the whole console, so a test can prove
  // that a take did not consult it.
  int calls = 0;
  std::vector<model::PersonalDriveSnapshotSummary> GetPersonalDriveSnapshotOverview(const interfaces::Ctx&) override {
    return overview.personal_drives;
  }
  std::vector<model::SharedDriveSnapshotSummary> GetSharedDriveSnapshotOverview(const interfaces::Ctx&) override {
    return overview.shared_drives;
  }
  model::SnapshotOverview GetSnapshotOverview(const interfaces::Ctx&) override {
    std::lock_guard lock(mu);
    ++calls;
    return overview;
  }
};

// Drives registered by path; a take or restore of a busy drive is refused.
// A take can be held inside its registration until released.
struct FakeOpCenter : task::OpCenter {
  // Guards the busy set and both flags; the waits on cv use it too.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> busy;
  // The test sets hold to ask the next take to stop; a take sets holding to report that it has
  // registered and is waiting.
  bool hold = false, holding = false;
  // A path can be registered once until its release runs; insert gives false for a path already
  // there, which becomes the conflict. The returned closure keeps a pointer to this object, so the
  // centre must outlive every registration.
  std::function<void()> Register(const std::string& path) {
    std::lock_guard lock(mu);
    if (!busy.insert(path).second) throw vask::errors::Conflict("drive is busy");
    return [this, path] {
      std::lock_guard l(mu);
      busy.erase(path);
    };
  }
  std::function<void()> RegisterTakeDriveSnapshot(const std::string& path, const Uuid&) override {
    // Register takes and drops mu itself. It has to run before the lock below, since std::mutex
    // cannot be locked twice by one thread.
    auto release = Register(path);
    std::unique_lock lock(mu);
    holding = true;
    cv.notify_all();
    // With hold unset the predicate is true at once and the lock is not given up, so no other
    // thread sees holding as true. A test must therefore set hold before the take if it means to
    // call WaitHolding.
    cv.wait(lock, [&] { return !hold; });
    holding = false;
    return release;
  }
  std::function<void()> RegisterRestoreFromSnapshot(const std::string& path, const Uuid&) override {
    return Register(path);
  }
  // Returns once a take has its path in the busy set and is blocked inside the centre, which gives
  // a test a fixed point with the drive in use.
  void WaitHolding() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  // Does no harm when nothing is held, so a test may call it and TearDown may call it again.
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

// Receives the outcome of one operation. The promise can be set only once, so a second callback
// would throw, and the option keeps a pointer to this object, which must outlive the operation.
struct Done {
  std::promise<std::pair<std::string, std::vector<model::Snapshot>>> p;
  // Initialised from p, so it must stay declared after it.
  std::future<std::pair<std::string, std::vector<model::Snapshot>>> f = p.get_future();
  interfaces::Option Option() {
    return interfaces::WithCallback([this](const std::exception_ptr& err, const std::vector<model::Snapshot>& s) {
      p.set_value({What(err), s});
    });
  }
  // Usable once per object, because get() leaves the future without a state. A test that only
  // wants to know whether an answer came asks f directly.
  std::pair<std::string, std::vector<model::Snapshot>> Wait() {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }
};

// Builds the full set of controller dependencies on top of the core fixture. Tests change deps_ or
// the fakes first and then ask for a controller.
class Controllers : public core::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database handle and daemon are used.
    if (IsSkipped() || HasFatalFailure()) return;
    cron_ = std::shared_ptr<cron::Manager>(cron::New(log_.Logger()));
    deps_.overview = overview_;
    deps_.db = handle();
    deps_.zdc = zdc_.get();
    deps_.service_paths = &Paths();
    deps_.scheduler = task::NewTaskScheduler(task::DefaultSchedulerConfig());
    deps_.schedules = std::make_shared<schedule::ScheduleManager>(cron_, log_.Logger());
    deps_.cleaner = cleaner_;
    deps_.op_center = ops_;
    deps_.hooks = std::make_shared<HardRetentionHooks>();
    // Reads items_ at each call, so a test can change the queue after the controller has been
    // built.
    deps_.subvol_items = [this] {
      std::lock_guard lock(items_mu_);
      return items_;
    };
    deps_.notifier = core::NewLoggingRestoreNotifier(log_.Logger());
    deps_.file_system_type = "Btrfs";
    deps_.logger = log_.Logger();
    // Keeps background work in the fixture's thread list instead of detached threads, so a test
    // can wait for it to end before it looks at the results.
    deps_.spawn = [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(fn));
    };
  }
  void TearDown() override {
    // Must come before the join: a take still held in the operation centre would keep its thread
    // waiting and the join would not return.
    ops_->Release();
    JoinBackground();
    CoreFixture::TearDown();
  }
  // Each call builds a new controller from a copy of deps_, so hard_retention must be set before
  // the call. The hooks, scheduler and fakes are shared pointers, so state kept there carries over
  // from one controller to the next. The path is alice's whatever the user id.
  std::shared_ptr<PersonalDriveController> Personal(const Uuid& user) {
    return NewPersonalDriveController(deps_, user, model::drivepath::NewPathHelperFromMyDrive(Paths(), "alice", "/"), [] {});
  }
  std::shared_ptr<SharedDriveController> Shared(const Uuid& drive) {
    return NewSharedDriveController(deps_, drive, model::drivepath::NewPathHelperFromSharedDrive(Paths(), "team", "/"), [] {});
  }
  std::shared_ptr<interfaces::DriveController> Drive(bool personal, const Uuid& key) {
    if (personal) return Personal(key);
    return Shared(key);
  }
  std::shared_ptr<interfaces::DriveSettingController> Settings(bool personal, const Uuid& key) {
    if (personal) return Personal(key);
    return Shared(key);
  }
  // One drive in the overview with the figures; the rest of the console in
  // one other drive.
  void Figures(bool personal, const Uuid& key, std::int64_t total, std::int64_t deleting, std::int64_t max,
               std::int64_t others = 0) {
    // The figures are independent of the database rows: a test can report a console of 4096
    // snapshots while the drive has two rows.
    std::lock_guard lock(overview_->mu);
    overview_->overview = {};
    model::SnapshotSummary mine;
    mine.total_count = total;
    mine.deletion_count = deleting;
    mine.max_count = max;
    if (personal) {
      overview_->overview.personal_drives.push_back({.summary = mine, .user_id = key});
    } else {
      overview_->overview.shared_drives.push_back({.summary = mine, .shared_drive_id = key});
    }
    // The console total adds up over both lists, so the other snapshots are put under a random
    // shared drive, where they count for the console but not for the drive under test.
    model::SnapshotSummary rest;
    rest.total_count = others;
    overview_->overview.shared_drives.push_back({.summary = rest, .shared_drive_id = Uuid::NewRandom()});
  }
  model::Snapshot NewSnapshot(const char* name = "manual") {
    model::Snapshot s;
    s.basic.id = Uuid::NewRandom();
    s.name = name;
    return s;
  }
  // Reads the flag through a new controller, so it shows what is stored. The drive needs a setting
  // row, as the read throws without one.
  bool Paused(bool personal, const Uuid& key) {
    return Settings(personal, key)->GetSnapshotSetting(vask::ctx::Background()).paused;
  }
  // The rows come in no set order, so a test expecting more than one has to tell them apart by
  // their columns.
  std::vector<vask::database::Row> Runs(bool personal, const Uuid& key) {
    auto r = db().Query(personal ? "SELECT * FROM personal_drive_snapshot_runs WHERE user_id = $1"
                                 : "SELECT * FROM shared_drive_snapshot_runs WHERE shared_drive_id = $1",
                        {key.String()});
    std::vector<vask::database::Row> out;
    for (const auto& row : r) out.push_back(row);
    return out;
  }
  // The drive's owner key, which is also the key its hard retention hook is stored under.
  std::string Key(bool personal, const Uuid& key) const {
    return personal ? task::PersonalDriveTaskOwner(key) : task::SharedDriveTaskOwner(key);
  }
  // The names of the deferred deletions, as the subvolume cleaner would list them.
  void QueueFromDeleted() {
    std::lock_guard lock(items_mu_);
    items_ = DeletedEntries();
  }

  std::shared_ptr<cron::Manager> cron_;
  std::shared_ptr<FakeOverview> overview_ = std::make_shared<FakeOverview>();
  std::shared_ptr<FakeOpCenter> ops_ = std::make_shared<FakeOpCenter>();
  std::mutex items_mu_;
  std::vector<std::string> items_;
  // Copied into each controller; a change here reaches only controllers built afterwards.
  controller::Deps deps_;
};

TEST_F(Controllers, TakeRecordsItsRunAndSnapshot) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    Uuid key = Uuid::NewRandom();
    AddSetting(personal, key, 5);
    auto s = NewSnapshot();
    Done done;
    Drive(personal, key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s, {done.Option()});
    auto [err, snapshots] = done.Wait();
    EXPECT_EQ(err, "");
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].basic.id, s.basic.id);
    EXPECT_EQ(Rows(personal, key), std::set<Uuid>{s.basic.id});
    // The callback alone does not show that the run record is finished, so the background work is
    // joined before the row is read.
    JoinBackground();
    auto runs = Runs(personal, key);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Get<std::string>("status"), "succeeded");
    EXPECT_EQ(runs[0].Get<std::string>("trigger"), "manual");
    EXPECT_EQ(runs[0].Get<Uuid>("snapshot_id"), s.basic.id);
    EXPECT_FALSE(runs[0].IsNull("started_at"));
    EXPECT_EQ(overview_->calls, 0);  // hard retention off: no overview read
  }
}

TEST_F(Controllers, PausedDriveAnswersPausedWithoutRunRow) {
  Uuid key = Uuid::NewRandom();
  AddSetting(true, key, 5);
  // Sets the flag directly in the table, so the drive is paused with no hard retention pending.
  // The answer is then "paused", not the "paused already" of a second hard retention.
  db().Exec("UPDATE personal_drive_snapshot_settings SET paused = true WHERE user_id = $1", {key.String()});
  auto s = NewSnapshot();
  Done done;
  try {
    Personal(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s, {done.Option()});
    FAIL() << "took a snapshot of a paused drive";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodePaused)) << e.what();
  }
  // The refusal comes before the run is recorded, unlike that of a busy drive, which leaves a
  // failed row.
  EXPECT_TRUE(Runs(true, key).empty());
}

TEST_F(Controllers, SecondTakeOfABusyDriveIsRefusedAndRecordedFailed) {
  Uuid key = Uuid::NewRandom();
  AddSetting(true, key, 5);
  // Set before the first take, so that take stops inside its registration and the drive is certain
  // to be busy when the second one arrives.
  ops_->hold = true;
  auto first = NewSnapshot(), second = NewSnapshot();
  Done d1, d2;
  Personal(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, first, {d1.Option()});
  // Without this wait the second take could arrive before the first has reached the operation
  // centre.
  ops_->WaitHolding();
  try {
    Personal(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, second, {d2.Option()});
    FAIL() << "second take accepted";
  } catch (const std::exception& e) {
    // This refusal is thrown to the caller, so the second callback stays unanswered, as checked
    // below.
    EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeConcurrent)) << e.what();
  }
  ops_->Release();
  EXPECT_EQ(d1.Wait().first, "");
  EXPECT_EQ(d2.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // never called back
  JoinBackground();
  // Counted by status, because the query sets no order for the two rows.
  int failed = 0, succeeded = 0;
  for (const auto& r : Runs(true, key)) {
    if (r.Get<std::string>("status") == "failed") {
      ++failed;
      EXPECT_EQ(r.Get<std::string>("error_codes"), "E_CONCURRENT_SNAPSHOT");
      // The refused take did not begin, so its row has an error code but no start time.
      EXPECT_TRUE(r.IsNull("started_at"));
    } else if (r.Get<std::string>("status") == "succeeded") {
      ++succeeded;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(succeeded, 1);
}

// Which road a take goes with hard retention on: a plain take leaves a run
// row, a hard retention pauses the drive and queues a prioritised deletion.
struct LimitCase {
  const char* name;
  // The first three describe the drive under test: snapshots, queued deletions and its maximum.
  // others is the snapshot count of the rest of the console.
  std::int64_t total, deleting, max, others;
  bool hard;
};

class TakeLimits : public Controllers, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TakeLimits, PlainTakeOrHardRetention) {
  const auto& c = GetParam();
  Uuid key = Uuid::NewRandom();
  AddSetting(true, key, c.max);
  // Two real unlocked rows whatever the figures say, so a hard retention has something to delete.
  AddRows(true, key, "UU");
  deps_.hard_retention = true;
  Figures(true, key, c.total, c.deleting, c.max, c.others);
  auto s = NewSnapshot();
  Done done;
  Personal(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s, {done.Option()});
  if (!c.hard) {
    EXPECT_EQ(done.Wait().first, "");
    EXPECT_FALSE(Paused(true, key));
    EXPECT_FALSE(deps_.hooks->Has(Key(true, key)));
    // The plain road ends here; the checks below hold only for a hard retention, whose hook is
    // left unrun and whose callback is therefore not awaited.
    return;
  }
  EXPECT_TRUE(Paused(true, key));
  EXPECT_TRUE(deps_.hooks->Has(Key(true, key)));
  // The run is not recorded until the hook takes the snapshot, so a pending hard retention leaves
  // no row.
  EXPECT_TRUE(Runs(true, key).empty());
  JoinBackground();
  auto deleted = DeletedEntries();
  ASSERT_EQ(deleted.size(), 1u);
  // rfind with position 0 tests for a prefix. The leading "p_" marks the deletion as prioritised,
  // and the rest names this user's drive.
  EXPECT_EQ(deleted[0].rfind("p_user_" + key.String() + "_", 0), 0u) << deleted[0];
}

// Queued deletions count towards both limits, and reaching a limit is enough. For the console, 2 +
// 4093 = 4095 is still a plain take and 2 + 4094 = 4096 is not; for a drive with a maximum of 10,
// 9 + 1 makes room first and 9 + 0 does not.
INSTANTIATE_TEST_SUITE_P(Cases, TakeLimits,
                         ::testing::Values(LimitCase{"console4095", 2, 0, 10, 4093, false},
                                           LimitCase{"console4096", 2, 0, 10, 4094, true},
                                           LimitCase{"driveWithQueuedDeletionAtMax", 9, 1, 10, 0, true},
                                           LimitCase{"driveBelowMax", 9, 0, 10, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controllers, HardRetentionTakesOnceTheDeletionCompletes) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    // Both kinds share one directory, so the entries left by the first pass are removed before the
    // second.
    fs::remove_all(srv_ / ".deleted");
    Uuid key = Uuid::NewRandom();
    AddSetting(personal, key, 3);
    auto old = AddRows(personal, key, "LUU");  // old[1] the oldest unlocked
    deps_.hard_retention = true;
    // Three snapshots with a maximum of three: the drive is at its limit, so the take must make
    // room.
    Figures(personal, key, 3, 0, 3);
    auto s = NewSnapshot();
    Done done;
    Drive(personal, key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s, {done.Option()});
    EXPECT_TRUE(Paused(personal, key));
    // The row of old[1] is gone as soon as the take returns, before any background work is joined.
    // The older old[0] is passed over because it is locked.
    EXPECT_EQ(Rows(personal, key), (std::set<Uuid>{old[0], old[2]}));

    // A second take while the first waits changes nothing.
    auto s2 = NewSnapshot();
    Done done2;
    try {
      Drive(personal, key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s2, {done2.Option()});
      FAIL() << "second hard retention accepted";
    } catch (const std::exception& e) {
      // The pending hook makes this differ from a drive that is merely paused, and the refusal
      // must not lift the pause that belongs to the first take.
      EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodePausedAlready)) << e.what();
    }
    EXPECT_TRUE(Paused(personal, key));

    // The cleaner has committed the deletion: the manager runs the hook.
    JoinBackground();
    // The hook lifts the pause and takes the snapshot that was first asked for, so it is the first
    // take's callback that answers.
    EXPECT_TRUE(deps_.hooks->RunAndRemove(Key(personal, key)));
    EXPECT_FALSE(deps_.hooks->Has(Key(personal, key)));
    EXPECT_EQ(done.Wait().first, "");
    EXPECT_FALSE(Paused(personal, key));
    EXPECT_EQ(Rows(personal, key), (std::set<Uuid>{old[0], old[2], s.basic.id}));
    JoinBackground();
    auto runs = Runs(personal, key);
    // One row for two requests: the refused second take recorded no run.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Get<std::string>("status"), "succeeded");
  }
}

TEST_F(Controllers, HardRetentionWithEveryShownSnapshotLockedUnpauses) {
  Uuid key = Uuid::NewRandom();
  AddSetting(false, key, 2);
  // Both rows are locked and the drive is at its maximum of 2, so there is nothing a hard
  // retention may delete.
  AddRows(false, key, "LL");
  deps_.hard_retention = true;
  Figures(false, key, 2, 0, 2);
  auto s = NewSnapshot();
  Done done;
  try {
    Shared(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s, {done.Option()});
    FAIL() << "hard retention without an unlocked snapshot";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeFailedRetentionCond)) << e.what();
  }
  // The drive was to be paused for the deletion; when that cannot happen, the pause and the hook
  // must both be gone or later takes would be refused.
  EXPECT_FALSE(Paused(false, key));
  EXPECT_EQ(deps_.hooks->Size(), 0u);
}

TEST_F(Controllers, FailedPrioritisedDeletionLeavesNoHookAndNoPause) {
  Uuid key = Uuid::NewRandom();
  AddSetting(true, key, 2);
  AddRows(true, key, "UU");
  db().Exec(
      "CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'deletion refused'; END $$");
  // Makes the database reject the row's deletion, so the hard retention fails after it has found a
  // snapshot to delete.
  db().Exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON personal_drive_snapshots FOR EACH ROW "
      "EXECUTE FUNCTION refuse_delete()");
  deps_.hard_retention = true;
  Figures(true, key, 2, 0, 2);
  auto s = NewSnapshot();
  Done done;
  try {
    Personal(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s, {done.Option()});
    FAIL() << "hard retention succeeded without its deletion";
  } catch (const std::exception& e) {
    // The error names the step that failed, which separates it from the case where no unlocked
    // snapshot exists.
    EXPECT_NE(std::string(e.what()).find("delete oldest unlocked snapshot"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(Paused(true, key));
  EXPECT_FALSE(deps_.hooks->Has(Key(true, key)));

  // The next take starts a new hard retention rather than "paused already".
  db().Exec("DROP TRIGGER refuse_delete ON personal_drive_snapshots");
  auto s2 = NewSnapshot();
  Done done2;
  Personal(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s2, {done2.Option()});
  // A hook left behind by the failure would have made this take throw instead of pausing the drive
  // anew.
  EXPECT_TRUE(Paused(true, key));
  EXPECT_TRUE(deps_.hooks->Has(Key(true, key)));
}

TEST_F(Controllers, ListingPagesNewestFirst) {
  Uuid key = Uuid::NewRandom();
  auto ids = AddRows(true, key, "UUUUL");  // oldest first
  interfaces::Pagination page;
  // An offset of -1 and a limit of 0 are out of range; they become 0 and 256, and the page reports
  // the values actually used.
  auto all = Personal(key)->GetSnapshots(vask::ctx::Background(), &page, {interfaces::WithPagination(-1, 0)});
  EXPECT_EQ(page.offset, 0);
  EXPECT_EQ(page.limit, 256);
  EXPECT_EQ(page.total, 5);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().basic.id, ids.back());
  // Newest first the order is ids[4], ids[3], ids[2] and so on, so skipping one and taking two
  // gives ids[3] and ids[2]. The total stays 5, as it counts the drive's snapshots and not the
  // page.
  auto two = Personal(key)->GetSnapshots(vask::ctx::Background(), &page, {interfaces::WithPagination(1, 2)});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].basic.id, ids[3]);
  EXPECT_EQ(two[1].basic.id, ids[2]);
  EXPECT_EQ(page.total, 5);
  // A drive without snapshots, or even without a setting, gives an empty list and resets the
  // total; it is not an error.
  EXPECT_TRUE(Personal(Uuid::NewRandom())->GetSnapshots(vask::ctx::Background(), &page, {}).empty());
  EXPECT_EQ(page.total, 0);
}

TEST_F(Controllers, UpdateChangesOnlyTheGivenFieldsOfThisDrive) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    Uuid key = Uuid::NewRandom();
    auto ids = AddRows(personal, key, "U");
    // Only the fields that are set get written, so locking must leave the name "old" as it was.
    model::SnapshotUpdate lock;
    lock.locked = true;
    Drive(personal, key)->UpdateSnapshot(vask::ctx::Background(), ids[0], lock);
    auto rows = Drive(personal, key)->GetSnapshots(vask::ctx::Background(), nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].locked);
    EXPECT_EQ(rows[0].name, "old");

    // Nothing given: nothing written, no answer of its own.
    Drive(personal, key)->UpdateSnapshot(vask::ctx::Background(), Uuid::NewRandom(), model::SnapshotUpdate{});

    // Another drive's snapshot, or none: not found.
    model::SnapshotUpdate rename;
    rename.name = "renamed";
    // The first pair is a real snapshot asked for through another drive, the second this drive
    // with an unknown id. Both must give the same answer, so an id alone does not reach across
    // drives.
    for (const auto& [drive, id] : {std::pair{Uuid::NewRandom(), ids[0]}, std::pair{key, Uuid::NewRandom()}}) {
      try {
        Drive(personal, drive)->UpdateSnapshot(vask::ctx::Background(), id, rename);
        FAIL() << "updated a missing snapshot";
      } catch (const std::exception& e) {
        EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeNotFound)) << e.what();
      }
    }
    EXPECT_EQ(Drive(personal, key)->GetSnapshots(vask::ctx::Background(), nullptr)[0].name, "old");
  }
}

TEST_F(Controllers, SettingsReadStoreAndDelete) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    Uuid key = Uuid::NewRandom();
    auto ctl = Settings(personal, key);
    try {
      ctl->GetSnapshotSetting(vask::ctx::Background());
      FAIL() << "setting without a row";
    } catch (const std::exception& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeNotFound)) << e.what();
      EXPECT_EQ(std::string(e.what()), "snapshot setting: not found");
    }
    model::SnapshotSetting s;
    s.max_snapshots = 4;
    s.schedule.interval = 60;
    s.schedule.weekdays = "*";
    s.schedule.first_run_time = "08:00";
    s.schedule.last_run_time = "20:00";
    s.schedule.enable = true;
    // Storing the setting also has to make the schedule known to the schedule manager, which the
    // lookup of the next run below relies on.
    ctl->UpsertSnapshotSetting(vask::ctx::Background(), s);
    auto got = ctl->GetSnapshotSetting(vask::ctx::Background());
    EXPECT_EQ(got.max_snapshots, 4);
    EXPECT_TRUE(got.schedule.enable);
    EXPECT_NO_THROW(deps_.schedules->GetNextScheduledTime(key, got.schedule));

    // One unlocked and one locked row: deleting the setting removes the drive's snapshots as well,
    // and the lock does not keep them.
    AddRows(personal, key, "UL");
    ctl->DeleteSnapshotSetting(vask::ctx::Background());
    EXPECT_THROW(ctl->GetSnapshotSetting(vask::ctx::Background()), std::exception);
    EXPECT_TRUE(Rows(personal, key).empty());
  }
}

TEST_F(Controllers, DeletesRunInTheCallersThread) {
  Uuid key = Uuid::NewRandom();
  AddSetting(false, key, 5);
  auto ids = AddRows(false, key, "ULU");
  Done one;
  Shared(key)->DeleteSnapshot(vask::ctx::Background(), ids[0], {one.Option()});
  EXPECT_EQ(one.Wait().first, "");
  EXPECT_EQ(Rows(false, key), (std::set<Uuid>{ids[1], ids[2]}));
  Done all;
  // Without force the locked ids[1] is skipped, and the callback lists only what was deleted, here
  // ids[2].
  Shared(key)->DeleteSnapshots(vask::ctx::Background(), {all.Option()});
  auto [err, gone] = all.Wait();
  EXPECT_EQ(err, "");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].basic.id, ids[2]);
  EXPECT_EQ(Rows(false, key), std::set<Uuid>{ids[1]});  // the locked one stays
  // Force takes the locked one too. No callback is given and none is needed, since the deletion is
  // over when the call returns.
  Shared(key)->DeleteSnapshots(vask::ctx::Background(), {interfaces::WithForce()});
  EXPECT_TRUE(Rows(false, key).empty());
}

TEST_F(Controllers, RestoreOnBtrfsRunsInPlaceAndKeepsNewerSnapshots) {
  Uuid key = Uuid::NewRandom();
  AddSetting(true, key, 5);
  auto ids = AddRows(true, key, "UU");
  // A marker placed only in the older snapshot; finding it in the home afterwards shows that the
  // data came from there.
  std::ofstream(SnapshotDir(true, ids[0]) / ".data" / "from-snapshot.txt") << "old";
  Done done;
  Personal(key)->RestoreSnapshot(vask::ctx::Background(), ids[0], {done.Option()});
  // In the caller's thread: the outcome is there when the call returns.
  ASSERT_EQ(done.f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.f.get().first, "");
  EXPECT_TRUE(fs::exists(srv_ / "homes/alice/.data/from-snapshot.txt"));
  // ids[1] is newer than the restored snapshot and still has its row.
  EXPECT_EQ(Rows(true, key), (std::set<Uuid>{ids[0], ids[1]}));
}

TEST_F(Controllers, TakeDuringARestoreOfTheDriveIsRefusedByTheOperationCentre) {
  Uuid key = Uuid::NewRandom();
  AddSetting(true, key, 5);
  auto ids = AddRows(true, key, "U");
  // The restore holds the drive in the operation centre.
  auto release = ops_->RegisterRestoreFromSnapshot((srv_ / "homes/alice").string(), ids[0]);
  auto s = NewSnapshot();
  Done done;
  // This does not throw: the restore was registered with the centre alone, so the scheduler
  // accepts the take and the refusal arrives later through the callback.
  Personal(key)->TakeSnapshot(vask::ctx::Background(), model::kTriggerManual, s, {done.Option()});
  auto [err, snapshots] = done.Wait();
  EXPECT_EQ(err.rfind("register take-drive-snapshot: ", 0), 0u) << err;
  release();
  EXPECT_EQ(Rows(true, key), std::set<Uuid>{ids[0]});
  JoinBackground();
  auto runs = Runs(true, key);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Get<std::string>("status"), "failed");
  EXPECT_TRUE(runs[0].IsNull("started_at"));  // the start hook did not run
}

TEST_F(Controllers, SummaryOfAPersonalDrive) {
  Uuid key = Uuid::NewRandom();
  try {
    Personal(key)->GetSnapshotSummary(vask::ctx::Background());
    FAIL() << "summary without a setting";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, errors::kCodeNotFound)) << e.what();
  }
  AddSetting(true, key, 7);
  auto empty = Personal(key)->GetSnapshotSummary(vask::ctx::Background());
  EXPECT_EQ(empty.total_count, 0);
  EXPECT_EQ(empty.last_snapshot_time, model::Time{});
  EXPECT_EQ(empty.next_snapshot_time, model::Time{});  // schedule off
  EXPECT_EQ(empty.max_count, 7);

  AddRows(true, key, "LUU");
  {
    std::lock_guard lock(items_mu_);
    // Two deletions of this drive, prioritised and not, then a shared drive's with the same id,
    // and a name of no known form. Only the first two may count, so the drive kind has to be
    // compared along with the id.
    items_ = {zdc::snapshot::DeferredDeletionName(true, true, key), zdc::snapshot::DeferredDeletionName(false, true, key),
              zdc::snapshot::DeferredDeletionName(false, false, key), "not-a-deletion"};
  }
  auto sum = Personal(key)->GetSnapshotSummary(vask::ctx::Background());
  EXPECT_EQ(sum.total_count, 3);
  EXPECT_EQ(sum.locked_count, 1);
  EXPECT_NE(sum.last_snapshot_time, model::Time{});
  EXPECT_EQ(sum.deletion_count, 2);  // the "p_" name counts like any other; the shared one is not this drive's
  EXPECT_EQ(sum.coverage_size, 0);   // Btrfs
  EXPECT_FALSE(sum.restoring_drive);
  EXPECT_FALSE(sum.restore_trigger_disabled);
}

TEST(HardRetentionHooks, CompareAndDelete) {
  HardRetentionHooks hooks;
  int runs = 0;
  auto first = hooks.InsertIfAbsent("a", [&] { ++runs; });
  ASSERT_TRUE(first);
  // The key is taken, so the new hook is dropped and an empty optional comes back.
  EXPECT_FALSE(hooks.InsertIfAbsent("a", [] {}));
  EXPECT_TRUE(hooks.RemoveIf("a", *first));
  auto second = hooks.InsertIfAbsent("a", [&] { throw vask::errors::Internal("take failed"); });
  ASSERT_TRUE(second);
  // The tokens keep a slow cleanup from removing a hook that a later take has since stored under
  // the same key.
  EXPECT_FALSE(hooks.RemoveIf("a", *first));  // a stale token leaves the newer hook
  // The hook's own failure reaches the caller, yet the entry must still go, or the drive could not
  // start another hard retention.
  EXPECT_THROW(hooks.RunAndRemove("a"), std::exception);
  EXPECT_FALSE(hooks.Has("a"));  // removed whatever its result
  EXPECT_FALSE(hooks.RunAndRemove("a"));
  // The first hook was removed by its token, and removal does not run it.
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace sundrel::snapshot::controller
