/*
 * Drives the data scrubbing manager against a real test database, with storage, scheduler,
 * notifier, clock and scrub tools replaced by recording doubles. A test sets the pool list and
 * statistics, calls Build, and for start-up behaviour also Init; it then calls the manager or
 * publishes a storage event. The manager reads the pools back from FakeStorage and the numbers
 * from the tool lambdas, and its decisions show up as run rows, reported events, notifier pushes,
 * storage calls and applied schedules. Init settles the runs it finds, so rows for a recovery test
 * go in before it. The last test needs no database and checks the path parser used for ZFS error
 * files.
 */
#include "internal/datascrubbing/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/datascrubbing/errors.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/errors.h"
#include "internal/storage/events.h"
#include "internal/storage/service.h"
#include "proto/sysevent/storage_dataScrubbing.pb.h"
#include "vask/database/db.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::datascrubbing {
namespace {

namespace fs = std::filesystem;
namespace st = sundrel::storage;
using namespace std::chrono_literals;
using vask::observer::subject::Subject;

// The storage service as the manager sees it: a pool list the test sets, a
// subject per topic, and scrub calls that are recorded or refused.
class FakeStorage final : public st::Service {
 public:
  // The manager gets a copy of this list on each GetStorage call, so a status changed through
  // PoolOf is seen at its next read. Publishing an event does not alter the list; tests change
  // both when both matter.
  std::vector<st::Pool> pools;
  std::vector<std::string> calls;
  // While set, StartScrub throws before recording, so a refused start leaves no entry in calls.
  bool refuse_start = false;
  std::mutex mu;

  // Creates the subject on first use, so it does not matter whether the manager subscribes or the
  // test publishes first: both get the same object for one name.
  std::shared_ptr<Subject> Topic(std::string_view name) {
    std::lock_guard l(mu);
    auto& s = topics_[std::string(name)];
    if (!s) s = std::make_shared<Subject>();
    return s;
  }
  template <typename T>
  void Publish(std::string_view name, T value) {
    // Topic has released mu by the time Update runs. Observers can therefore call GetStorage or
    // the scrub methods, which lock the same non-recursive mutex, without deadlocking.
    Topic(name)->Update(std::move(value));
  }
  // Returns a reference into the vector, which stays valid only until pools is reassigned or
  // resized. An unknown id throws, so a typo in a test fails at once.
  st::Pool& PoolOf(const std::string& id) {
    for (auto& p : pools) {
      if (p.id == id) return p;
    }
    throw std::runtime_error("no pool " + id);
  }

  std::shared_ptr<vask::observer::subject::Observable> EventObservable(std::string_view name) override {
    return Topic(name);
  }
  st::Storage GetStorage() override {
    std::lock_guard l(mu);
    return st::Storage{pools, {}, {}, {}};
  }
  void StartScrub(const st::Context&, const std::string& id) override {
    if (refuse_start) throw vask::errors::Conflict("task is processing");
    Call("start " + id);
  }
  void PauseScrub(const st::Context&, const std::string& id) override { Call("pause " + id); }
  void ResumeScrub(const st::Context&, const std::string& id) override { Call("resume " + id); }
  void CancelScrub(const st::Context&, const std::string& id) override { Call("cancel " + id); }

  void AssignHotspare(const st::Context&, const std::string&) override { Unused(); }
  void CancelSmartTest(const st::Context&, const std::string&, bool, const std::string&) override { Unused(); }
  void Connect() override {}
  void ConvertHotspare(const st::Context&, const std::string&) override { Unused(); }
  void CreateCache(const st::CacheCreateOpts&) override { Unused(); }
  void CreatePool(const st::PoolCreateOpts&) override { Unused(); }
  void CreateSmartTest(const st::Context&, const std::string&, bool, const st::SmartTestType&) override { Unused(); }
  void DeletePool(const std::string&) override { Unused(); }
  void DeleteRaidGroup(const std::string&, const std::string&) override { Unused(); }
  void Disconnect() noexcept override {}
  void EraseCacheSlot(const st::Context&, const std::string&) override { Unused(); }
  void EraseDisk(const st::Context&, const std::string&) override { Unused(); }
  std::vector<st::ExpansionInfo> GetExpansionInfos() override { return {}; }
  std::optional<st::DedupInfo> GetPoolDedupInfo(const st::Context&, const std::string&) override { return {}; }
  std::vector<st::SmartTestDB> GetSmartTestHistory(const st::Context&, const std::string&, bool, const std::string&,
                                                   int) override {
    return {};
  }
  void OfflineDisk(const st::Context&, const std::string&, const std::string&) override { Unused(); }
  void OnlineDisk(const st::Context&, const std::string&, const std::string&) override { Unused(); }
  std::vector<std::string> PostRestore() override { return {}; }
  void RemoveCache(const st::CacheRemoveOpts&) override { Unused(); }
  void RemoveHotspare(const st::Context&, const std::string&) override { Unused(); }
  void ReplaceDisk(const st::Context&, const std::string&, const st::DiskReplacesOpts&) override { Unused(); }
  void UpdateCache(const st::CacheUpdateOpts&) override { Unused(); }
  void UpdatePool(const st::PoolUpdateOpts&) override { Unused(); }
  void UpdateRaidGroup(const st::Context&, const std::string&, const std::string&,
                       const st::RaidGroupUpdateOpts&) override {
    Unused();
  }

 private:
  void Call(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Makes a storage call that scrubbing has no business making fail loudly. The overrides with
  // empty bodies or empty results are the ones that are tolerated.
  [[noreturn]] static void Unused() { throw std::logic_error("not used by data scrubbing"); }
  std::map<std::string, std::shared_ptr<Subject>> topics_;
};

// Flattens each push into one line so that tests can compare order and content together: number 1,
// pool p1, from idle to inProgress becomes "1 p1 idle>inProgress", and a skipped schedule becomes
// "2 busy skipped".
class RecordingNotifier final : public Notifier {
 public:
  void StatusChanged(int n, const std::string& pool, const std::string& from, const std::string& to) override {
    std::lock_guard l(mu);
    pushed.push_back(fmt::format("{} {} {}>{}", n, pool, from, to));
  }
  void ScheduleSkipped(int n, const std::string& pool) override {
    std::lock_guard l(mu);
    pushed.push_back(fmt::format("{} {} skipped", n, pool));
  }
  std::vector<std::string> Pushed() {
    std::lock_guard l(mu);
    return pushed;
  }
  std::mutex mu;
  std::vector<std::string> pushed;
};

// A scheduler that records what is applied; its fire function is the test's.
class RecordingScheduler final : public Scheduler {
 public:
  void ApplySchedule(const std::string& pool, const model::DataScrubbingSchedule& s) override {
    // An enabled schedule is recorded with its month days, as in "p1 on 12", and a disabled one as
    // "late off"; months, date and time are left out.
    applied.push_back(pool + (s.enable ? " on " + s.monthdays : " off"));
  }
  cron::Time GetNextScheduledTime(const std::string&, const model::DataScrubbingSchedule&) override {
    // Throwing here stands for a schedule with no next time. Tests rely on the manager turning
    // that into an empty next_run instead of failing the whole call.
    throw vask::errors::Invalid("schedule is disabled");
  }
  // The load and fire functions are dropped, so nothing fires by itself; a test that wants a
  // scheduled run calls OnScheduledFire directly.
  void Init(const std::vector<std::string>& ids, LoadScheduleFn, FireFn) override { init_ids = ids; }
  void OnTimezoneChanged() override {}
  std::vector<std::string> applied, init_ids;
};

// Builds a pool with a single RAID group whose names derive from the pool id: "p1" gets group
// "rg-p1" on device "md-p1". The keys of stats_ and the names returned by frozen_devices follow
// the same pattern, so they must change together.
st::Pool MakePool(std::string id, int number, std::string status, std::string level = "raid5") {
  st::Pool p;
  p.id = std::move(id);
  p.number = number;
  p.status = std::move(status);
  st::RaidGroup g;
  g.id = "rg-" + p.id;
  g.current_level = std::move(level);
  g.device = "md-" + p.id;
  p.raid_groups.push_back(g);
  return p;
}

// Holds the doubles and the values the tool lambdas return. The doubles exist before Build, so a
// test can fill in pools, rows and statistics before there is a manager to react to them.
class ManagerTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the migrations touch a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/scrub-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The manager goes first because its lambdas capture this fixture and it works on the database
    // handle that the base TearDown is about to give up.
    manager_.reset();
    // dir_ is still empty when SetUp stopped early; googletest runs TearDown in that case too.
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  // Kept apart from SetUp so that each test picks the file system type and prepares state first.
  // The manager listens to storage events from here on: several tests publish without ever calling
  // Init.
  void Build(std::string fs_type = "Btrfs") {
    // The fake clock starts at the real time and then moves only through Advance, so timeouts are
    // reached without waiting.
    clock_ = std::make_shared<cron::FakeClock>(std::chrono::system_clock::now());
    ScrubTools tools;
    tools.scrub_stat = [this](const std::string& device) {
      std::lock_guard l(mu_);
      // A device without an entry fails like a tool that cannot read it, which is how the "absent
      // statistics" cases are produced.
      if (!stats_.count(device)) throw vask::errors::Internal("no statistics of " + device);
      // Looked up at call time, so statistics added after Build still count.
      return stats_[device];
    };
    tools.zfs_scrub_stat = [this](const std::string&) {
      std::lock_guard l(mu_);
      return zfs_stat_;
    };
    tools.zfs_pool_errors = [this](const std::string&) {
      std::lock_guard l(mu_);
      // The count is the number of raw entries, before the manager filters out what users should
      // not see.
      return std::make_pair(static_cast<std::int64_t>(zfs_errors_.size()), zfs_errors_);
    };
    tools.frozen_devices = [this](const st::Pool& p) {
      std::lock_guard l(mu_);
      // Reports the one device MakePool gives the pool, or none when the pool is not in frozen_.
      return frozen_.count(p.id) ? std::vector<std::string>{"md-" + p.id} : std::vector<std::string>{};
    };
    manager_ = std::make_unique<Manager>(ManagerDeps{
        .db = handle(),
        .logger = log_.Logger(),
        .reports_dir = "reports",
        .error_list_filename = "errorList.json",
        .fs_type = std::move(fs_type),
        .storage = storage_,
        .scheduler = scheduler_,
        .notifier = notifier_,
        .user_full_names = [] {
          // Covers both ways to a display name: ann has a full name, while bob has padded parts
          // that must come out as "Bob Jones". There is no "eve", so files in that drive have no
          // owner to name.
          std::map<std::string, model::UserFullName> m;
          m["ann"].full_name = "Ann Smith";
          m["bob"].first_name = " Bob";
          m["bob"].last_name = "Jones ";
          return m;
        },
        .report =
            [this](std::unique_ptr<google::protobuf::Message> m) {
              std::lock_guard l(mu_);
              // Only the message type name is kept, in the order reported; the repaired size is
              // the one payload value that a test looks at.
              events_.push_back(m->GetDescriptor()->name());
              if (auto* r = dynamic_cast<sysevent::DataScrubbingCompleteWithRepairsV1*>(m.get())) {
                repaired_bytes_ = r->data().inconsistencybytes();
              }
            },
        .service_path = [this](const std::string& pool) { return (dir_ / pool).string(); },
        .parse_error_file = [](std::string_view p) -> std::optional<ErrorFileDrive> {
          // "/<shared|personal>/<name>[@snap]/<rest>"
          std::string s(p);
          // For "/shared/Docs@snap/.data/old.txt" a is 7 and b is 17, giving kind "shared", name
          // "Docs@snap" and rest "/.data/old.txt".
          auto a = s.find('/', 1), b = s.find('/', a + 1);
          // Both need the check: if a is npos, a + 1 wraps to 0 and b is found at the leading
          // slash. "/zvol/raw" has a but no b and is rejected here.
          if (a == std::string::npos || b == std::string::npos) return std::nullopt;
          std::string kind = s.substr(1, a - 1), name = s.substr(a + 1, b - a - 1);
          if (kind != "shared" && kind != "personal") return std::nullopt;
          bool snap = name.ends_with("@snap");
          // Cuts the five characters of "@snap", so "Docs@snap" becomes "Docs" and only the flag
          // still tells that it was a snapshot.
          if (snap) name.resize(name.size() - 5);
          return ErrorFileDrive{kind == "shared", name, snap, s.substr(b)};
        },
        .tools = tools,
        .clock = clock_});
  }

  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // (status, result, has start time) of every run of the pool, oldest first.
  std::vector<std::string> Runs(const std::string& pool) {
    std::vector<std::string> out;
    for (const auto& row : db().Query(
             "SELECT status, scrub_status, started_at IS NOT NULL, trigger FROM data_scrubbing_task_runs "
             "WHERE pool_id = $1 ORDER BY created_at",
             {pool})) {
      // Yields strings such as "pending//manual", where the result is still empty, or
      // "succeeded/repaired/started/manual". The "/started" part is missing for runs that never
      // got a start time.
      out.push_back(fmt::format("{}/{}{}/{}", row.Get<std::string>(0), row.Get<std::string>(1),
                                row.Get<bool>(2) ? "/started" : "", row.Get<std::string>(3)));
    }
    return out;
  }
  // Writes the row straight through the repository, past the manager, so it causes no storage
  // call, event or push and has no start time. That is why runs made this way usually end without
  // "/started" in the expected text.
  void InsertRun(const std::string& pool, std::string status) {
    Repository repo(handle());
    TaskRun r;
    r.pool_id = pool;
    r.run.trigger = "manual";
    r.run.status = std::move(status);
    repo.CreateRun(r);
  }

  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingScheduler> scheduler_ = std::make_shared<RecordingScheduler>();
  std::shared_ptr<cron::FakeClock> clock_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  // Device name to a pair: bytes repaired first, errors that could not be repaired second. {4096,
  // 0} ends as repaired and {0, 1} as critical.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> stats_;
  // Same pair for ZFS, but the second number alone does not make a run critical; the tests show
  // that this follows from the error list.
  std::pair<std::int64_t, std::int64_t> zfs_stat_{0, 0};
  std::vector<std::string> zfs_errors_;
  std::set<std::string> frozen_;
  std::vector<std::string> events_;
  // Stays at -1 until a repairs event arrives, so a missing event cannot be taken for one that
  // reports 0 bytes.
  std::int64_t repaired_bytes_ = -1;
};

const auto kCtx = vask::ctx::Background();

// Follows one run through its whole life. The row is pending after the start call and turns
// in-progress, with a start time, only when the first progress event arrives.
TEST_F(ManagerTest, AManualScrubRunsFromPendingToRepairedWithItsEventsAndNotifications) {
  storage_->pools = {MakePool("p1", 1, "fullyOperational")};
  stats_["md-p1"] = {4096, 0};
  Build();
  manager_->Init();
  manager_->StartScrub(kCtx, "p1", "manual", "u-1", "Ann");
  EXPECT_EQ(Runs("p1"), (std::vector<std::string>{"pending//manual"}));
  storage_->PoolOf("p1").status = "scrubbing";
  storage_->Publish(st::kEventPoolScrubProgress, st::ScrubProgressEvent{"p1", {{"rg-p1", "md-p1", 40, 9}}});
  EXPECT_EQ(Runs("p1"), (std::vector<std::string>{"in-progress//started/manual"}));
  auto info = manager_->GetDataScrubbing(kCtx, "p1");
  EXPECT_EQ(info.schedule_status, "inProgress");
  EXPECT_EQ(info.progress, 40);
  storage_->PoolOf("p1").status = "fullyOperational";
  storage_->Publish(st::kEventPoolScrubCompleted, st::ScrubCompletedEvent{1, "p1", {"md-p1"}, {"rg-p1"}, {}});
  EXPECT_EQ(Runs("p1"), (std::vector<std::string>{"succeeded/repaired/started/manual"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"DataScrubbingManualStartedV1", "DataScrubbingCompleteWithRepairsV1"}));
  // The 4096 bytes come from stats_ for the device named in the completion event, and must reach
  // both the reported event and the stored report.
  EXPECT_EQ(repaired_bytes_, 4096);
  EXPECT_EQ(notifier_->Pushed(), (std::vector<std::string>{"1 p1 idle>inProgress", "1 p1 inProgress>idle"}));
  info = manager_->GetDataScrubbing(kCtx, "p1");
  ASSERT_TRUE(info.last_finished_run);
  EXPECT_EQ(info.last_finished_run->report->inconsistency_bytes, 4096);
  EXPECT_EQ(info.schedule_status, "idle");
  // A completion without an active run changes nothing.
  storage_->Publish(st::kEventPoolScrubCompleted, st::ScrubCompletedEvent{1, "p1", {"md-p1"}, {"rg-p1"}, st::Time(1s)});
  EXPECT_EQ(Runs("p1").size(), 1u);
}

// A manual start that is refused throws and leaves no row, since the caller sees the error. A
// scheduled one has no caller, so its refusal is kept as a run, an event and a push.
TEST_F(ManagerTest, StartRefusalsRecordWhatThePoolStateSays) {
  storage_->pools = {MakePool("ok", 1, "fullyOperational"), MakePool("busy", 2, "syncing"),
                     MakePool("sick", 3, "atRisk")};
  Build();
  manager_->Init();
  // Turns the outcome into comparable text: the first matching scrub code, "not found", the raw
  // message for anything else, or an empty string if nothing was thrown.
  auto code_of = [&](auto fn) -> std::string {
    try {
      fn();
    } catch (const vask::errors::Error& e) {
      for (auto c : {kErrScrubAlreadyInProgress, kErrScrubPoolNotEligible}) {
        if (e.Has(c)) return std::string(c);
      }
      if (st::Is(e, st::ErrNotFound())) return "not found";
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(code_of([&] { manager_->StartScrub(kCtx, "busy", "manual", "u", "a"); }), kErrScrubPoolNotEligible);
  EXPECT_TRUE(Runs("busy").empty());
  EXPECT_EQ(code_of([&] { manager_->StartScrub(kCtx, "nope", "manual", "u", "a"); }), "not found");
  // A pending row alone is enough to block a second start, although the pool itself still reads as
  // idle.
  InsertRun("ok", "pending");
  EXPECT_EQ(code_of([&] { manager_->StartScrub(kCtx, "ok", "manual", "u", "a"); }), kErrScrubAlreadyInProgress);

  manager_->OnScheduledFire("busy");
  manager_->OnScheduledFire("sick");
  // The two refusals end differently: a busy pool counts as a skipped success, a pool at risk as a
  // failed, interrupted run.
  EXPECT_EQ(Runs("busy"), (std::vector<std::string>{"succeeded/aborted_skipped/schedule"}));
  EXPECT_EQ(Runs("sick"), (std::vector<std::string>{"failed/interrupted/schedule"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"DataScrubbingScheduleAbortedBusyV1",
                                                "DataScrubbingScheduleAbortedDegradedV1"}));
  EXPECT_EQ(notifier_->Pushed(), (std::vector<std::string>{"2 busy skipped", "3 sick skipped"}));
}

// The run row outlives the refusal and is closed as failed, so it cannot block the next start as
// an active run would. The started event and the push belong to a successful start only.
TEST_F(ManagerTest, AFailedStorageStartLeavesAnInterruptedRunAndNoEvent) {
  storage_->pools = {MakePool("p1", 1, "fullyOperational")};
  storage_->refuse_start = true;
  Build();
  EXPECT_THROW(manager_->StartScrub(kCtx, "p1", "manual", "u", "a"), vask::errors::Error);
  EXPECT_EQ(Runs("p1"), (std::vector<std::string>{"failed/interrupted/manual"}));
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(notifier_->Pushed().empty());
}

// An action needs both an active run and a fitting runtime state, and a refused one must not reach
// the storage: calls ends up with one entry per accepted action.
TEST_F(ManagerTest, PauseResumeAndCancelFollowTheRuntimeStatus) {
  storage_->pools = {MakePool("p1", 1, "scrubbing")};
  Build();
  EXPECT_THROW(manager_->PauseScrub(kCtx, "p1", "u", "a"), vask::errors::Error);  // no active run
  InsertRun("p1", "in-progress");
  EXPECT_THROW(manager_->ResumeScrub(kCtx, "p1", "u", "a"), vask::errors::Error);  // not paused
  manager_->PauseScrub(kCtx, "p1", "u", "a");
  storage_->PoolOf("p1").status = "scrubbingPaused";
  try {
    manager_->PauseScrub(kCtx, "p1", "u", "a");
    ADD_FAILURE() << "paused twice";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrInvalidScrubState)) << e.what();
  }
  manager_->ResumeScrub(kCtx, "p1", "u", "a");
  manager_->CancelScrub(kCtx, "p1", "u", "a");  // the pool still reads paused, the run was resumed
  // Cancelling closes the run at once, without a completion event from the storage.
  EXPECT_EQ(Runs("p1"), (std::vector<std::string>{"succeeded/aborted_manual/manual"}));
  EXPECT_EQ(storage_->calls, (std::vector<std::string>{"pause p1", "resume p1", "cancel p1"}));
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"DataScrubbingPausedV1", "DataScrubbingResumedV1", "DataScrubbingCanceledV1"}));
  EXPECT_EQ(notifier_->Pushed(), (std::vector<std::string>{"1 p1 inProgress>paused", "1 p1 paused>inProgress",
                                                           "1 p1 inProgress>idle"}));
  EXPECT_THROW(manager_->CancelScrub(kCtx, "p1", "u", "a"), vask::errors::Error);  // no active run left
}

// The storage carries an action out in a task of its own: until the pool
// shows it, the state reads what the action changed to, not what was before.
TEST_F(ManagerTest, TheStateReadsWhatAnActionChangedToBeforeThePoolShowsIt) {
  using namespace std::chrono_literals;
  storage_->pools = {MakePool("p1", 1, "fullyOperational")};
  Build();
  manager_->Init();
  manager_->StartScrub(kCtx, "p1", "manual", "u", "a");
  // The pool still reads fullyOperational here; the status comes from the start that was just
  // accepted.
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "inProgress");
  storage_->PoolOf("p1").status = "scrubbing";
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "inProgress");

  manager_->PauseScrub(kCtx, "p1", "u", "a");
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "paused");
  try {
    // The second pause is checked against the remembered state as well, so it is refused although
    // the pool still reads scrubbing.
    manager_->PauseScrub(kCtx, "p1", "u", "a");
    ADD_FAILURE() << "paused twice before the pool showed the first";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrInvalidScrubState)) << e.what();
  }
  storage_->PoolOf("p1").status = "scrubbingPaused";
  manager_->ResumeScrub(kCtx, "p1", "u", "a");
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "inProgress");

  // Once the pool moves on, its own status counts again.
  storage_->PoolOf("p1").status = "scrubbing";
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "inProgress");
  manager_->PauseScrub(kCtx, "p1", "u", "a");
  storage_->PoolOf("p1").status = "fullyOperational";
  // The pause was made while the pool read scrubbing. Any move away from that, here to
  // fullyOperational, drops the remembered "paused" even though the pool never showed it.
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "idle");

  // A change the pool never shows stands only for a while.
  storage_->PoolOf("p1").status = "scrubbing";
  manager_->PauseScrub(kCtx, "p1", "u", "a");
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "paused");
  // Goes just past the time a remembered change may stand. The pool still reads scrubbing, so the
  // status falls back from paused to inProgress.
  clock_->Advance(2min + 1s);
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "inProgress");

  manager_->CancelScrub(kCtx, "p1", "u", "a");
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").schedule_status, "idle");
}

// Unrepaired errors outweigh repaired bytes: {8192, 512} is critical, not repaired. Devices
// without statistics are passed over, so {-1, -1} together with {100, 0} is still repaired.
TEST_F(ManagerTest, StatisticsDecideTheResult) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::int64_t>> devices;  // absent statistics: {-1, -1}
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{0, 0}}, "succeeded/optimal"},
      {{{4096, 0}}, "succeeded/repaired"},
      {{{0, 1}}, "failed/critical"},
      {{{8192, 512}}, "failed/critical"},
      {{{-1, -1}}, "succeeded/optimal"},
      {{{-1, -1}, {100, 0}}, "succeeded/repaired"},
  };
  Build();
  int n = 0;
  for (const auto& c : cases) {
    // A fresh pool id per case keeps rows and device statistics apart. None of these pools is in
    // the storage list; the completion event alone settles the run.
    const std::string pool = fmt::format("c{}", ++n);
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      devices.push_back(fmt::format("{}-d{}", pool, i));
      // Held for one pass of the loop only. It must be free again before Publish, because
      // scrub_stat locks the same mutex while the completion is handled.
      std::lock_guard l(mu_);
      if (c.devices[i].first >= 0) stats_[devices.back()] = c.devices[i];
    }
    InsertRun(pool, "in-progress");
    storage_->Publish(st::kEventPoolScrubCompleted, st::ScrubCompletedEvent{n, pool, devices, {}, {}});
    EXPECT_EQ(Runs(pool), (std::vector<std::string>{c.want + "/manual"})) << pool;
  }
}

// Of the seven raw entries three survive: the snapshot file, the drive of the unknown user eve,
// the trash can file and the unparsable path are dropped. errorCount is therefore 3, not the 4 of
// zfs_stat_ or the 7 reported.
TEST_F(ManagerTest, AZFSScrubWithDamagedDriveFilesWritesTheErrorListAndEndsCritical) {
  storage_->pools = {MakePool("z1", 2, "fullyOperational")};
  zfs_stat_ = {0, 4};
  zfs_errors_ = {"/shared/Docs/.data/a/b.txt", "/personal/ann/.data/photo.jpg", "/personal/bob/.data//x/../y.txt",
                 "/shared/Docs@snap/.data/old.txt", "/personal/eve/.data/gone.txt", "/shared/Docs/.trashcan/t.txt",
                 "/zvol/raw"};
  Build("ZFS");
  InsertRun("z1", "in-progress");
  storage_->Publish(st::kEventPoolScrubCompleted, st::ScrubCompletedEvent{2, "z1", {}, {}, {}});
  EXPECT_EQ(Runs("z1"), (std::vector<std::string>{"failed/critical/manual"}));
  const auto id = db().MustQueryRow("SELECT id::text FROM data_scrubbing_task_runs").Get<std::string>(0);
  const fs::path file = dir_ / "z1" / "reports" / id / "errorList.json";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole file, layout included. ".data" disappears from the shown paths,
  // "//x/../y.txt" is reduced to "y.txt", and the pool name is built from its number.
  EXPECT_EQ(text,
            "{\n  \"errorCount\": 3,\n  \"storagePoolName\": \"Storage Pool 2\",\n  \"errorFiles\": [\n"
            "    \"All Files/Docs/a/b.txt\",\n    \"All Files/Ann Smith's Drive/photo.jpg\",\n"
            "    \"All Files/Bob Jones's Drive/y.txt\"\n  ]\n}");
  // The list must be readable by others and writable only by its owner, mode 0644, whatever the
  // umask of the process would make of it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The lookup has to match pool, run and file name. A wrong name or a malformed id throws, while
  // a valid run asked for under another pool gives an empty result.
  auto info = manager_->GetErrorListInfo("z1", id, "errorList.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->abs_path, file.string());
  EXPECT_EQ(info->reports_dir, (dir_ / "z1" / "reports").string());
  try {
    manager_->GetErrorListInfo("z1", id, "other.json");
    ADD_FAILURE() << "another file name was accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("requested path \"{}/other.json\" does not match stored error list path", id));
  }
  try {
    manager_->GetErrorListInfo("z1", "not-a-uuid", "errorList.json");
    ADD_FAILURE() << "a run id that is no UUID was accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid run ID: ")) << e.what();
  }
  EXPECT_FALSE(manager_->GetErrorListInfo("other-pool", id, "errorList.json"));
}

// With every entry filtered out there is no list, so the 3 errors in zfs_stat_ do not make the run
// critical; the 2048 repaired bytes decide. Not even the reports directory is created.
TEST_F(ManagerTest, ZFSErrorsOutsideUsersDrivesLeaveNoListAndTheResultGoesByRepairedBytes) {
  zfs_stat_ = {2048, 3};
  zfs_errors_ = {"/shared/Docs@snap/.data/old.txt", "/personal/eve/.data/gone.txt", "/shared/Docs/.trashcan/t.txt"};
  Build("ZFS");
  InsertRun("z1", "in-progress");
  storage_->Publish(st::kEventPoolScrubCompleted, st::ScrubCompletedEvent{1, "z1", {}, {}, {}});
  EXPECT_EQ(Runs("z1"), (std::vector<std::string>{"succeeded/repaired/manual"}));
  EXPECT_FALSE(fs::exists(dir_ / "z1" / "reports"));
  EXPECT_TRUE(log_.Contains("no user-visible error files after filtering for pool z1"));
}

TEST_F(ManagerTest, TheErrorListIsNeverWrittenThroughALinkInTheReportsPath) {
  zfs_stat_ = {0, 1};
  zfs_errors_ = {"/shared/Docs/.data/a.txt"};
  fs::create_directories(dir_ / "z1");
  fs::create_directories(dir_ / "elsewhere");
  // Here "reports" is a link to a sibling directory. The manager has to give up on creating its
  // directory instead of following the link.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "z1" / "reports");
  Build("ZFS");
  InsertRun("z1", "in-progress");
  storage_->Publish(st::kEventPoolScrubCompleted, st::ScrubCompletedEvent{1, "z1", {}, {}, {}});
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // The run is still settled when the list cannot be written. Without a list and with 0 repaired
  // bytes the result is optimal.
  EXPECT_EQ(Runs("z1"), (std::vector<std::string>{"succeeded/optimal/manual"}));
  EXPECT_TRUE(log_.Contains("failed to create errorList directory for pool z1"));
}

TEST_F(ManagerTest, ProgressIsTheTruncatedMeanOfTheGroupsLastValues) {
  storage_->pools = {MakePool("p1", 1, "scrubbing")};
  Build();
  InsertRun("p1", "in-progress");
  storage_->Publish(st::kEventPoolScrubProgress,
                    st::ScrubProgressEvent{"p1", {{"a", "md-a", 10, 0}, {"b", "md-b", 20, 0}, {"c", "md-c", 25, 0}}});
  // (10 + 20 + 25) / 3 is 18.33, cut to 18.
  EXPECT_EQ(manager_->GetDataScrubbing(kCtx, "p1").progress, 18);
}

// Each pool is one case: an in-progress run whose scrub has ended is judged by its statistics, a
// pending run with a live scrub is taken over, a pending run with no trace of one is interrupted,
// and a frozen device counts as a scrub that still exists.
TEST_F(ManagerTest, RecoveryAtStartSettlesRunsWhoseScrubIsGone) {
  auto running = MakePool("run", 1, "scrubbing");
  // The group flag marks the scrub as live; MakePool leaves it at its default.
  running.raid_groups[0].is_scrubbing_active = true;
  storage_->pools = {MakePool("gone", 2, "fullyOperational"), running, MakePool("stale", 3, "fullyOperational"),
                     MakePool("frozen", 4, "fullyOperational")};
  stats_["md-gone"] = {0, 0};
  // This pool reads fullyOperational, so the frozen device is the only sign that its scrub is
  // still there.
  frozen_ = {"frozen"};
  InsertRun("gone", "in-progress");
  InsertRun("run", "pending");
  InsertRun("stale", "pending");
  InsertRun("frozen", "pending");
  Build();
  manager_->Init();
  EXPECT_EQ(Runs("gone"), (std::vector<std::string>{"succeeded/optimal/manual"}));
  EXPECT_EQ(Runs("run"), (std::vector<std::string>{"in-progress//started/manual"}));
  EXPECT_EQ(Runs("stale"), (std::vector<std::string>{"failed/interrupted/manual"}));
  EXPECT_EQ(Runs("frozen"), (std::vector<std::string>{"in-progress//started/manual"}));
  EXPECT_EQ(scheduler_->init_ids, (std::vector<std::string>{"gone", "run", "stale", "frozen"}));
  EXPECT_TRUE(notifier_->Pushed().empty());  // recovery pushes nothing
}

// The manager must both stop the scrub in the storage and close the run itself; no completion
// event is published here.
TEST_F(ManagerTest, APoolTurningAtRiskWhileItScrubsHasItsRunInterrupted) {
  storage_->pools = {MakePool("p1", 1, "fullyOperational")};
  Build();
  manager_->Init();
  manager_->StartScrub(kCtx, "p1", "manual", "u", "a");
  storage_->PoolOf("p1").status = "atRisk";
  storage_->Publish(st::kEventPoolStatusChanged, st::PoolStatusChangedEvent{1, "p1", "scrubbing", "atRisk", "", {}});
  EXPECT_EQ(Runs("p1"), (std::vector<std::string>{"failed/interrupted/manual"}));
  EXPECT_EQ(storage_->calls, (std::vector<std::string>{"start p1", "cancel p1"}));
  EXPECT_EQ(Events().back(), "DataScrubbingInterruptedV1");
  EXPECT_EQ(notifier_->Pushed().back(), "1 p1 inProgress>idle");
}

// A pool that reads storageNotFound says nothing yet about its scrub, so Init leaves the run
// pending and starts a timer. Whichever comes first, a usable status or the timeout, settles the
// run.
TEST_F(ManagerTest, AMissingPoolIsRecoveredAtItsFirstUsableStatusOrAfterTheWait) {
  storage_->pools = {MakePool("late", 1, "storageNotFound"), MakePool("lost", 2, "storageNotFound")};
  InsertRun("late", "pending");
  InsertRun("lost", "pending");
  Build();
  manager_->Init();
  EXPECT_EQ(Runs("late"), (std::vector<std::string>{"pending//manual"}));
  clock_->Advance(5min);
  // A second report does not restart the timer.
  storage_->Publish(st::kEventPoolStatusChanged,
                    st::PoolStatusChangedEvent{2, "lost", "mounting", "storageNotFound", "", {}});
  storage_->PoolOf("late").status = "fullyOperational";
  storage_->Publish(st::kEventPoolStatusChanged,
                    st::PoolStatusChangedEvent{1, "late", "storageNotFound", "fullyOperational", "", {}});
  EXPECT_TRUE(log_.Contains("data scrubbing: cancelled pending recovery timer for pool late (pool is now ready)"));
  EXPECT_EQ(Runs("late"), (std::vector<std::string>{"failed/interrupted/manual"}));
  // Once the pool is back its stored schedule is applied as well; none was saved for "late", so it
  // is off.
  EXPECT_EQ(scheduler_->applied, (std::vector<std::string>{"late off"}));
  storage_->pools.pop_back();  // "lost" is gone from the view
  // This makes 10 min 1 s since Init, but only 5 min 1 s since the repeated report for "lost". The
  // pool has left the list by now, and its run is recovered all the same.
  clock_->Advance(5min + 1s);
  EXPECT_TRUE(log_.Contains("data scrubbing: pool lost still storageNotFound after timeout, forcing recovery"));
  EXPECT_EQ(Runs("lost"), (std::vector<std::string>{"failed/interrupted/manual"}));
}

// On Btrfs the RAID level decides: raid1 gets a disabled schedule, raid5 and raid6 the default
// one. The pools are added after Init so that the added events, not the start-up pass, create the
// schedules.
TEST_F(ManagerTest, AddedPoolsGetTheDefaultScheduleWhereTheyCanBeScrubbed) {
  Build();
  manager_->Init();
  storage_->pools = {MakePool("mirror", 1, "fullyOperational", "raid1"),
                     MakePool("parity", 2, "fullyOperational", "raid6"), MakePool("young", 3, "creating", "")};
  // With an empty current_level the preferred level decides, so a pool still being created is not
  // mistaken for one that cannot be scrubbed.
  storage_->PoolOf("young").prefer_level = "raid5";  // its array's level not read yet
  storage_->Publish(st::kEventPoolAdded, st::PoolAddedEvent{1, "mirror"});
  storage_->Publish(st::kEventPoolAdded, st::PoolAddedEvent{2, "parity"});
  storage_->Publish(st::kEventPoolAdded, st::PoolAddedEvent{3, "young"});
  const auto today = DefaultScrubSchedule(std::chrono::system_clock::now());
  const std::string on = " on " + today.monthdays;
  // A pool that gets the default schedule has it applied twice, one without it only once, and the
  // comparison is exact about that.
  EXPECT_EQ(scheduler_->applied, (std::vector<std::string>{"mirror off", "parity" + on, "parity" + on,
                                                           "young" + on, "young" + on}));
  Repository repo(handle());
  EXPECT_FALSE(repo.GetConfig("mirror").schedule.enable);
  const auto parity = repo.GetConfig("parity").schedule;
  EXPECT_EQ(parity, today);
  EXPECT_EQ(parity.frequency_months, 6);
  EXPECT_EQ(parity.first_run_time, "00:00");
  InsertRun("parity", "in-progress");
  storage_->Publish(st::kEventPoolRemoved, st::PoolRemovedEvent{2, "parity"});
  // Removing a pool only stops its timer. The stored schedule and the active run stay, as the next
  // two checks show.
  EXPECT_EQ(scheduler_->applied.back(), "parity off");
  EXPECT_TRUE(repo.GetConfig("parity").schedule.enable);
  EXPECT_EQ(Runs("parity"), (std::vector<std::string>{"in-progress//manual"}));
}

// On ZFS the level plays no part: the same raid1 that stays off under Btrfs gets the default
// schedule here.
TEST_F(ManagerTest, EveryAddedZFSPoolGetsTheDefaultScheduleOfItsDay) {
  Build("ZFS");
  manager_->Init();
  storage_->pools = {MakePool("z1", 1, "fullyOperational", "raid1")};
  storage_->Publish(st::kEventPoolAdded, st::PoolAddedEvent{1, "z1"});
  const auto today = DefaultScrubSchedule(std::chrono::system_clock::now());
  EXPECT_EQ(Repository(handle()).GetConfig("z1").schedule, today);
}

TEST_F(ManagerTest, UpdateScheduleStoresAndAppliesAndReapplyWalksEveryRow) {
  storage_->pools = {MakePool("p1", 1, "fullyOperational")};
  Build();
  const model::DataScrubbingSchedule s{true, 3, "12", "2025-01-12", "01:30"};
  const auto info = manager_->UpdateSchedule(kCtx, "p1", s);
  EXPECT_EQ(info.schedule, s);
  EXPECT_TRUE(info.schedule_enabled);
  EXPECT_FALSE(info.next_run);  // the scheduler found none
  manager_->ReapplySchedules();
  // The second entry comes from ReapplySchedules, which reads the saved row back, so it also
  // proves that the schedule was stored.
  EXPECT_EQ(scheduler_->applied, (std::vector<std::string>{"p1 on 12", "p1 on 12"}));
}

TEST_F(ManagerTest, AScheduleOfAPoolTheStorageDoesNotListIsRefusedAndNotKept) {
  storage_->pools = {MakePool("p1", 1, "fullyOperational")};
  Build();
  const model::DataScrubbingSchedule s{true, 3, "12", "2025-01-12", "01:30"};
  try {
    manager_->UpdateSchedule(kCtx, "nopool", s);
    ADD_FAILURE() << "stored";
  } catch (const std::exception& e) {
    EXPECT_TRUE(st::Is(e, st::ErrNotFound())) << e.what();
  }
  // GetConfig answers with a disabled schedule for a pool it has no row for, so "not enabled" here
  // means that nothing was stored. The scheduler must not have been told either.
  EXPECT_FALSE(Repository(handle()).GetConfig("nopool").schedule.enable);
  EXPECT_TRUE(scheduler_->applied.empty());
}

}  // namespace
}  // namespace sundrel::datascrubbing

namespace sundrel::datascrubbing {
namespace {

// Uses the real parser and builds its input with the zdpath types instead of literal paths, so the
// test follows the drive layout if that changes.
TEST(DrivePathErrorFilesTest, TellsDrivesSnapshotsAndOtherPathsApart) {
  const zdpath::ServicePaths paths;
  const auto parse = DrivePathErrorFiles(paths);
  const auto shared = zdpath::NewSharedDrivePath(paths, "p1", "Docs");
  const auto personal = zdpath::NewPersonalDrivePath(paths, "p1", "ann");
  // Works on a copy so that the snapshot id does not end up in "shared", whose plain path is
  // parsed below.
  auto snap = shared->Copy();
  snap->SetSnapshotID("s1");

  auto docs = parse(shared->String() + "/.data/a/b.txt");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->shared);
  EXPECT_EQ(docs->name, "Docs");
  EXPECT_FALSE(docs->snapshot);
  // The rest keeps its leading slash and the ".data" part; taking that off is left to whoever
  // builds the shown path.
  EXPECT_EQ(docs->rest, "/.data/a/b.txt");

  auto ann = parse(personal->String() + "/.data/photo.jpg");
  ASSERT_TRUE(ann);
  EXPECT_FALSE(ann->shared);
  EXPECT_EQ(ann->name, "ann");

  auto old = parse(snap->SnapshotPath() + "/.data/old.txt");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->snapshot);

  // A path outside the drives gives an empty result, not an exception, so one odd entry cannot
  // stop the handling of a whole error list.
  EXPECT_FALSE(parse("/etc/passwd"));
}

}  // namespace
}  // namespace sundrel::datascrubbing
