/*
 * Runs the storage pool manager against a migrated test database, an in-process daemon on a socket
 * in a temporary directory, and a storage service whose cached pool states the tests set by hand.
 * A test fills the service, builds a manager whose hooks write to a shared journal, starts it,
 * then publishes pool events on the service's bus. The manager compares events with the cache,
 * asks the daemon for workspaces and runs its hooks. The tests then read back the journal, the
 * daemon's requests, the recorded waits and the log. Checks that something did not happen mostly
 * come after Stop, when no hook can still add to the journal.
 */
#include "internal/storage/multipool/manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/lvm_service.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/ctx/sleep.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage::multipool {
namespace {

namespace fs = std::filesystem;
namespace pb = client::pb;
using namespace std::chrono_literals;
using platform::testing::Eventually;

// Time that moves only when the manager sleeps; every wait is recorded.
class RecordingClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    // The real clock is read once, at construction. After waits of 1 s and 1.5 s this returns
    // base_ plus 2.5 s, however long the test really took.
    return base_ + slept_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    // The callback is copied out and called after the lock is released, because mu_ is not
    // recursive: a callback that asked for Waits() or Slept() under the lock would deadlock.
    std::function<void(int)> on_sleep;
    int n;
    {
      std::lock_guard lock(mu_);
      slept_ += d;
      waits_.push_back(d);
      // Taken after the push, so the first wait gives 1. The number is fixed under the lock, which
      // keeps it right even if another thread sleeps before the callback runs.
      n = static_cast<int>(waits_.size());
      on_sleep = on_sleep_;
    }
    if (on_sleep) on_sleep(n);
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::chrono::nanoseconds Slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }
  // Called after the n-th wait (1 upward).
  void OnSleep(std::function<void(int)> fn) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(fn);
  }

 private:
  // Guards slept_, waits_ and on_sleep_, which the manager's threads and the test thread both
  // reach. base_ does not change after construction.
  std::mutex mu_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds slept_{0};
  std::vector<std::chrono::nanoseconds> waits_;
  std::function<void(int)> on_sleep_;
};

// What the hooks saw, one text per call: "ready P1", "state P1 2", ...
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  // Returns a copy, so a caller can search it while hooks go on appending. Iterators to be
  // compared must come from one copy, not from two calls.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares whole lines: Count("pre P1") does not include "pre P1 first".
  int Count(const std::string& s) const {
    auto l = Lines();
    return static_cast<int>(std::count(l.begin(), l.end(), s));
  }
  // The provision states the hooks saw for a pool, in order of arrival.
  std::vector<std::string> States(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      // The space after the id keeps P1 from matching a pool named P10. The 7 is the six
      // characters of "state " plus that space: for "state P1 2" the text from position 9 on is
      // "2".
      if (l.starts_with("state " + id + " ")) out.push_back(l.substr(7 + id.size()));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The defaults describe a usable pool, so a test names only what differs. number goes into the
// database row alone; SetPool does not read it.
struct PoolSpec {
  std::string id;
  int number = 1;
  std::string status = "fullyOperational";
  std::string mount_status = "mounted";
  bool mount_point = true;  // false: the pool reports no mount point
};

// The LVM/Btrfs service with a hook run after its restore, standing for the
// firmware reporting the pools again once the service reconnected.
class RestoringLvmService : public LvmService {
 public:
  using LvmService::LvmService;
  std::function<void()> after_restore;
  std::vector<std::string> PostRestore() override {
    // The base restore must finish first: the hook calls SetPool, which needs to find its pools in
    // the cache. The hook runs on the restoring thread, before the ids go back to the caller.
    auto ids = LvmService::PostRestore();
    if (after_restore) after_restore();
    return ids;
  }
};

class MultiPoolTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base SetUp is an ordinary call here, so a skip or fatal failure inside it only returns
    // to this point. Without the check the rest would run without a database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR, 39);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    // The name is unique, which keeps test processes running side by side away from each other's
    // socket and volumes.
    char tmpl[] = "/tmp/multipool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_ / "volume");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = root_.string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    // The volume root given here is the directory MountPoint() builds on, so the paths the manager
    // works out can be compared with ServicePath().
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string(); }));
  }
  // GoogleTest calls this even when SetUp failed or skipped, so each member may still be empty.
  // The manager was built on *zdc_ and therefore goes before the client, and the storage service
  // uses the database handle and goes before the base class takes the database down.
  void TearDown() override {
    manager_.reset();
    storage_.reset();
    zdc_.reset();
    daemon_.reset();
    if (!dir_.empty()) {
      // The error_code form does not throw on a file that cannot be removed, so the base TearDown
      // still runs.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    DatabaseTest::TearDown();
  }

  // The storage service holding these pools (rows of storage_pools, states
  // as the firmware would report them).
  void Storage(const std::vector<PoolSpec>& pools) {
    // The rows go in before the service is built, because SetPool below expects to find each of
    // them in the service's pool cache.
    for (const auto& p : pools) {
      db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, $2, 'raid5')",
                {p.id, p.number});
    }
    vask::config::Section section("storage", nlohmann::json{{"grpc", {{"address", "127.0.0.1:1"}}}});
    LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    storage_ = std::make_shared<RestoringLvmService>(vask::logger::Logger(), handle(), section, o);
    for (const auto& p : pools) SetPool(p);
  }
  // Overwrites all three cached fields, so SetPool({.id = "P1"}) turns any pool into a mounted,
  // fullyOperational one. It publishes nothing: the manager learns of the change from a later
  // event or by looking at the cache itself.
  void SetPool(const PoolSpec& p) {
    auto pool = storage_->PoolCache()->GetPool(p.id);
    // A fatal assertion returns from this function only. The null pool is not dereferenced, but
    // the calling test goes on, marked as failed.
    ASSERT_NE(pool, nullptr) << p.id;
    // Tests change pools while a started manager may be reading them on another thread, so the
    // fields are written under the pool's own lock.
    std::unique_lock lock(pool->mu);
    pool->status = p.status;
    pool->mount_status = p.mount_status;
    pool->mount_point = p.mount_point ? MountPoint(p.id) : "";
  }
  std::string MountPoint(const std::string& id) const { return (root_ / "volume" / id).string(); }
  std::string ServicePath(const std::string& id) const { return MountPoint(id) + "/.srv/.sundrel"; }

  // A manager whose hooks write to the journal.
  Manager& NewManager() {
    ManagerOptions o;
    o.clock = clock_;
    // A constant factor of 1 takes the randomness out of the backoff, so a test can compare the
    // waits with exact numbers.
    o.jitter = [] { return 1.0; };
    o.drive_user = "drives";
    manager_ = std::make_unique<Manager>(log_.Logger(), *zdc_, paths_, o);
    // The journal's hooks are registered before those a test adds, and hooks run in registration
    // order. The journal line is therefore written before a test's own hook throws, blocks or
    // publishes.
    auto& m = *manager_;
    hooks_.Adopt(m.AddPreProvisionCallback([this](const Context&, const ProvisionDetail& d) {
      journal_.Add("pre " + d.pool_id + (d.is_workspace_first_init ? " first" : ""));
    }));
    hooks_.Adopt(m.AddOnProvisioningCallback([this](const Context&, const ProvisionDetail& d) {
      journal_.Add("on " + d.pool_id + " " + d.mount_point + " " + d.status);
    }));
    hooks_.Adopt(m.AddPostProvisionCallback(
        [this](const Context&, const ProvisionDetail& d) { journal_.Add("post " + d.pool_id); }));
    hooks_.Adopt(m.AddOnStoragePoolReadyCallback(
        [this](const Context&, const StoragePoolReadyData& d) { journal_.Add("ready " + d.id); }));
    hooks_.Adopt(m.AddOnStoragePoolNotReadyCallback(
        [this](const Context&, const StoragePoolNotReadyData& d) { journal_.Add("notready " + d.id); }));
    hooks_.Adopt(m.AddOnStoragePoolRemovedCallback(
        [this](const Context&, const StoragePoolNotReadyData& d) { journal_.Add("removed " + d.id); }));
    hooks_.Adopt(m.AddOnStoragePoolCreatedCallback(
        [this](const Context&, const StoragePoolCreatedData& d) { journal_.Add("created " + d.id + " " + d.status); }));
    hooks_.Adopt(m.AddOnProvisionStateUpdatedCallback([this](const Context&, const ProvisionStateUpdateData& d) {
      journal_.Add("state " + d.id + " " + std::to_string(d.state));
    }));
    return m;
  }

  // Filters the daemon's request log, keeping its order. An init reads "path user:group" and a
  // close just the path. Any other op gives an empty list even if the daemon received it, so a new
  // op needs a branch here before a test can count it.
  std::vector<std::string> DaemonCalls(pb::Op op) const {
    std::vector<std::string> out;
    for (const auto& r : daemon_->Requests()) {
      if (r.op() != op) continue;
      if (op == pb::OP_DRIVE_WORKSPACE_INIT) {
        out.push_back(r.drive_workspace_init().path() + " " + r.drive_workspace_init().user() + ":" +
                      r.drive_workspace_init().group());
      } else if (op == pb::OP_DRIVE_WORKSPACE_CLOSE) {
        out.push_back(r.drive_workspace_close().path());
      }
    }
    return out;
  }

  // Publishes a status change; `old` keeps successive events distinct, as
  // the bus drops one equal to the previous.
  void PublishStatus(const std::string& id, const std::string& status, const std::string& old = "x") {
    // Leaves the cached pool as it is. An event with a usable status must agree with the cache or
    // it is dropped, so tests call SetPool first. A status such as "failed" takes effect even
    // while the cache still says fullyOperational. Several tests check the provision state right
    // after this call and so rely on the handler having run before Publish returns.
    storage_->Bus()->Publish(kEventPoolStatusChanged,
                             PoolStatusChangedEvent{.pool_id = id, .old_status = old, .status = status});
  }

  // Waits for three things, because the state can read provisioned before the hooks have written
  // their lines. Two state lines are "1" and "2" of a first provisioning. For a later one they are
  // already there, so ready_runs must be raised to 2 or the wait could end on the old readiness.
  bool ProvisionedWithReadyHooks(const std::string& id, int ready_runs = 1) {
    return Eventually([&] {
      return manager_->GetProvisionState(id) == kProvisioned && journal_.Count("ready " + id) >= ready_runs &&
             journal_.States(id).size() >= 2;
    });
  }

  fs::path dir_, root_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  std::shared_ptr<RestoringLvmService> storage_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  vask::logger::testing::LogCapture log_;
  Journal journal_;
  std::unique_ptr<Manager> manager_;
  // Before the manager goes, its hooks are taken back.
  Handle hooks_;
};

TEST_F(MultiPoolTest, StartProvisionsEachUsablePoolOnceThroughTheDaemon) {
  Storage({{.id = "P1", .number = 1}, {.id = "P2", .number = 2, .status = "failed"},
           {.id = "P3", .number = 3, .mount_status = "unmounted"}});
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));

  // One request for three pools: P2 has an unusable status and P3 is not mounted, so neither
  // reaches the daemon.
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_INIT),
            std::vector<std::string>{ServicePath("P1") + " drives:drives"})
      << "the workspace belongs to the drive account the manager was given";
  EXPECT_TRUE(fs::is_directory(MountPoint("P1") + "/.srv/.sundrel/homes"));
  // The digits are provision states: 0 none, 1 in progress, 2 provisioned, 3 failed.
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1", "2"}));
  std::vector<std::string> hooks;
  // State lines were compared above. Leaving them out here checks the order of the other hooks
  // without fixing where the state lines fall between them.
  for (const auto& l : journal_.Lines()) {
    if (!l.starts_with("state")) hooks.push_back(l);
  }
  EXPECT_EQ(hooks, (std::vector<std::string>{"pre P1 first", "on P1 " + MountPoint("P1") + " fullyOperational",
                                             "post P1", "ready P1"}));
  EXPECT_EQ(m.GetProvisionState("P2"), kProvisionNone);
  EXPECT_EQ(m.GetProvisionState("P3"), kProvisionNone);
  // Pools that cannot be provisioned still get an entry, with state none.
  EXPECT_EQ(m.GetAllProvisionStates().size(), 3u);
  EXPECT_TRUE(m.IsAnyStorageReady());
  EXPECT_EQ(m.GetMinPoolID(), "P1");
  StoragePool p = m.GetStoragePool("P1");
  EXPECT_EQ(p.provision_state, kProvisioned);
  EXPECT_EQ(p.mount_point, MountPoint("P1"));

  // More usable-status and mount events for the provisioned pool start nothing.
  PublishStatus("P1", "fullyOperational", "atRisk");
  storage_->Bus()->Publish(kEventPoolMountStatusChanged,
                           PoolMountStatusChangedEvent{.pool_id = "P1", .old_status = "unmounted", .status = "mounted"});
  // Stopping first makes the counts below final: a second provisioning still under way would
  // otherwise be missed.
  m.Stop();
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_INIT).size(), 1u);
  EXPECT_EQ(journal_.Count("ready P1"), 1);
  EXPECT_EQ(journal_.States("P1").size(), 2u);
  EXPECT_EQ(log_.Count("start to provision storage pool P1"), 1);
}

// A status that cannot hold drives, the empty one included, takes the pool
// out of service but never counts as a removal: the removed hooks delete the
// pool's drive records.
class NonUsableStatusTest : public MultiPoolTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NonUsableStatusTest, ClosesTheWorkspaceAndRunsNotReadyHooksOnly) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));

  // The cache still says fullyOperational here, so the pool goes out of service on the word of the
  // event alone.
  PublishStatus("P1", GetParam());
  ASSERT_TRUE(Eventually([&] { return journal_.Count("notready P1") == 1 && journal_.States("P1").size() == 3; }));
  m.Stop();
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisionNone);
  EXPECT_EQ(m.GetAllProvisionStates().count("P1"), 1u);  // the entry stays
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_CLOSE), std::vector<std::string>{ServicePath("P1")});
  EXPECT_EQ(journal_.Count("removed P1"), 0);
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1", "2", "0"}));
  EXPECT_FALSE(m.IsAnyStorageReady());
}

// GoogleTest does not accept an empty test name, so the empty status gets a name of its own.
INSTANTIATE_TEST_SUITE_P(Statuses, NonUsableStatusTest, ::testing::Values("failed", "", "fileSystemIssue"),
                         [](const auto& info) { return info.param.empty() ? std::string("Empty") : info.param; });

TEST_F(MultiPoolTest, RemovedEventRunsRemovedHooksAlsoForAPoolNeverListed) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));

  storage_->Bus()->Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_id = "P1", .status = "successful"});
  // GONE has no entry, so there is no readiness to take back and no state to change: the removed
  // hooks run alone, while P1 also gets its not-ready hooks and a state line.
  storage_->Bus()->Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_id = "GONE", .status = "successful"});
  ASSERT_TRUE(Eventually([&] { return journal_.Count("removed P1") == 1 && journal_.Count("removed GONE") == 1; }));
  m.Stop();
  EXPECT_EQ(journal_.Count("notready P1"), 1);
  EXPECT_EQ(journal_.Count("notready GONE"), 0);
  // A successful removal erases the entry, where an unusable status would only set it back to
  // none.
  EXPECT_EQ(m.GetAllProvisionStates().count("P1"), 0u);
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_CLOSE), std::vector<std::string>{ServicePath("P1")});
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1", "2", "0"}));
  EXPECT_TRUE(journal_.States("GONE").empty());
}

// A removal that did not succeed leaves the pool and its data on the disks:
// it takes the pool out of service like a status that cannot hold drives, and
// the removed hooks, which delete the pool's drive records, do not run.
class UnsuccessfulRemovalTest : public MultiPoolTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnsuccessfulRemovalTest, RunsNotReadyHooksAndKeepsTheDriveRecords) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));

  storage_->Bus()->Publish(kEventPoolRemoved, PoolRemovedEvent{.pool_id = "P1", .status = GetParam()});
  ASSERT_TRUE(Eventually([&] { return journal_.Count("notready P1") == 1 && journal_.States("P1").size() == 3; }));
  m.Stop();
  EXPECT_EQ(journal_.Count("removed P1"), 0);
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisionNone);
  EXPECT_EQ(m.GetAllProvisionStates().count("P1"), 1u);  // the entry stays
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_CLOSE), std::vector<std::string>{ServicePath("P1")});
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1", "2", "0"}));
}

// Only "successful" counts as a removal, so the empty status belongs with the failures.
INSTANTIATE_TEST_SUITE_P(Statuses, UnsuccessfulRemovalTest, ::testing::Values("failed", "partiallySuccessful", ""),
                         [](const auto& info) { return info.param.empty() ? std::string("Empty") : info.param; });

TEST_F(MultiPoolTest, FailingWorkspaceInitRetriesWithBackoffForThirtySecondsThenFails) {
  Storage({{.id = "P1"}});
  // Set before Start, so that the very first attempt already fails.
  daemon_->SetFault(pb::OP_DRIVE_WORKSPACE_INIT, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(Eventually([&] { return journal_.States("P1").size() == 2; }));
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisionFailed);
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1", "3"}));

  // 1 s, then 1.5 times the previous wait, until the next wait would end
  // past 30 s from the first attempt.
  std::vector<double> waits;
  for (auto w : clock_->Waits()) waits.push_back(std::chrono::duration<double>(w).count());
  std::vector<double> want{1, 1.5, 2.25, 3.375, 5.0625, 7.59375};
  ASSERT_EQ(waits.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(waits[i], want[i], 1e-6) << i;
  // The six waits add up to 20.78125 s. The next would be 11.390625 s and end at 32.17 s, past the
  // limit, so the manager gives up without taking it.
  EXPECT_GT(std::chrono::duration<double>(clock_->Slept()).count() + 7.59375 * 1.5, 30.0);
  // Six waits lie between seven attempts.
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_INIT).size(), 7u);
  // The daemon is asked before the on-provisioning hooks, so a failed init means they do not run.
  EXPECT_EQ(journal_.Count("on P1 " + MountPoint("P1") + " fullyOperational"), 0);
  // Every attempt starts again at the pre hooks, and it still counts as the first init because no
  // workspace was created.
  EXPECT_EQ(journal_.Count("pre P1 first"), 7);
  EXPECT_EQ(log_.Count("failed to provision storage pool P1: zdc drive workspace init: "), 1);

  // It stays failed through usable-status events, until it leaves a usable status.
  daemon_->ClearFaults();
  // The daemon would succeed now and the event agrees with the cache, so only the failed state
  // holds the pool back.
  PublishStatus("P1", "fullyOperational", "atRisk");
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisionFailed);
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_INIT).size(), 7u);
  // Leaving the usable statuses resets failed to none, which lets the next usable status start a
  // new round of attempts.
  PublishStatus("P1", "failed");
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisionNone);
  PublishStatus("P1", "fullyOperational", "failed");  // provisions in this task
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisioned);
  m.Stop();
  EXPECT_EQ(journal_.Count("ready P1"), 1);
  EXPECT_EQ(journal_.Count("notready P1"), 0);  // it was never ready before
}

TEST_F(MultiPoolTest, ProvisioningHookErrorsAreWrappedAndTheWholeAttemptRepeats) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  std::atomic<int> calls{0};
  hooks_.Adopt(m.AddOnProvisioningCallback([&](const Context&, const ProvisionDetail&) {
    // The first and second calls throw and the third passes, which gives three attempts with two
    // waits between them.
    if (++calls < 3) throw vask::errors::Internal("drives not there yet");
  }));
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));
  m.Stop();
  EXPECT_EQ(calls.load(), 3);
  // The workspace exists from the first attempt on, and the daemon is asked every time.
  EXPECT_EQ(journal_.Count("pre P1 first"), 1);
  // Together with the one "first" line this makes three pre runs, one for each attempt.
  EXPECT_EQ(journal_.Count("pre P1"), 2);
  EXPECT_EQ(DaemonCalls(pb::OP_DRIVE_WORKSPACE_INIT).size(), 3u);
  EXPECT_EQ(clock_->Waits().size(), 2u);
  // Attempts that fail but are followed by a success leave no failure in the log.
  EXPECT_EQ(log_.Count("failed to provision"), 0);
}

// Stop during the backoff ends the attempts: none starts after it, and the
// pool is not reported as failed on the way out.
TEST_F(MultiPoolTest, StopDuringTheBackoffEndsTheAttempts) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  std::atomic<int> calls{0};
  std::mutex mu;
  // A default stop_token reports no stop. The hook below replaces it with the manager's own token,
  // under mu, since the clock callback reads it from another thread.
  std::stop_token token;
  hooks_.Adopt(m.AddOnProvisioningCallback([&](const Context& ctx, const ProvisionDetail&) {
    {
      std::lock_guard lock(mu);
      token = ctx.StopToken();
    }
    ++calls;
    throw vask::errors::Internal("drives not there yet");
  }));
  std::thread stopper;
  std::atomic<bool> stopping{false};
  clock_->OnSleep([&](int n) {
    if (n != 1) return;
    // This callback runs inside the provisioning task, and Stop waits for running tasks, so
    // calling it here directly would wait for itself. A second thread calls it instead.
    stopper = std::thread([&] { m.Stop(); });
    // Set after the thread object is assigned: the test thread joins stopper as soon as it sees
    // the flag, and must find a joinable thread.
    stopping = true;
    // Holds the wait open until the stop request is visible. Otherwise the manager could come back
    // from its sleep first and start a second attempt.
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return token.stop_requested();
    }));
  });
  m.Start(storage_);
  ASSERT_TRUE(Eventually([&] { return stopping.load(); }));
  stopper.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(clock_->Waits().size(), 1u);
  // The pool stays at "1": stopping reports neither "3" nor "0".
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(log_.Count("failed to provision"), 0);
  EXPECT_EQ(log_.Count("provisioning of storage pool P1 stopped"), 1);
}

TEST_F(MultiPoolTest, EmptyMountPointFailsWithoutAnyAttempt) {
  // The pool counts as mounted and usable but has no path, so provisioning begins and fails before
  // the daemon is asked.
  Storage({{.id = "P1", .mount_point = false}});
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(Eventually([&] { return journal_.States("P1").size() == 2; }));
  m.Stop();
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(DaemonCalls(pb::OP_DRIVE_WORKSPACE_INIT).empty());
  EXPECT_EQ(log_.Count("failed to provision storage pool P1: mount point is empty"), 1);
}

// A removal that overtakes a running provisioning has run its hooks: the
// ready hooks must not follow.
TEST_F(MultiPoolTest, NoReadyHooksWhenThePoolWentOutOfServiceDuringProvisioning) {
  // With "formatting" the start task passes the pool over, so provisioning begins only with the
  // status event published below.
  Storage({{.id = "P1", .status = "formatting"}});
  auto& m = NewManager();
  // Publishes from inside the running provisioning. The state drops to none, and when the attempt
  // completes it must not write provisioned over that: the states are "1", "0" with no "2".
  hooks_.Adopt(
      m.AddOnProvisioningCallback([&](const Context&, const ProvisionDetail&) { PublishStatus("P1", "failed"); }));
  m.Start(storage_);
  // Makes the pool due for its created hooks, so their absence below shows that they too are held
  // back.
  storage_->Bus()->Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "P1", .status = "successful"});
  SetPool({.id = "P1"});
  PublishStatus("P1", "fullyOperational", "formatting");
  m.Stop();
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisionNone);
  EXPECT_EQ(journal_.States("P1"), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(journal_.Count("ready P1"), 0);
  EXPECT_EQ(journal_.Count("created P1 fullyOperational"), 0);
  EXPECT_TRUE(DaemonCalls(pb::OP_DRIVE_WORKSPACE_CLOSE).empty());  // it never was ready
}

TEST_F(MultiPoolTest, EventsThatDisagreeWithTheStorageServiceAreDropped) {
  Storage({{.id = "P1", .mount_status = "unmounted"}});
  auto& m = NewManager();
  m.Start(storage_);

  // Not mounted: neither a mount event nor a usable status provisions.
  storage_->Bus()->Publish(kEventPoolMountStatusChanged,
                           PoolMountStatusChangedEvent{.pool_id = "P1", .old_status = "x", .status = "mounted"});
  PublishStatus("P1", "fullyOperational");
  // The cache is usable from here on, but no event said so, and the state stays none until a
  // matching one comes.
  SetPool({.id = "P1"});
  // The service says fullyOperational and mounted.
  PublishStatus("P1", "atRisk");
  storage_->Bus()->Publish(kEventPoolMountStatusChanged,
                           PoolMountStatusChangedEvent{.pool_id = "P1", .old_status = "y", .status = "unmounted"});
  // An unknown pool is logged and dropped, and no exception reaches the publisher.
  PublishStatus("UNKNOWN", "fullyOperational");
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisionNone);
  EXPECT_EQ(log_.Count("pool status mismatch: storage has fullyOperational, event has atRisk"), 1);
  EXPECT_EQ(log_.Count("mount status mismatch: storage has mounted, event has unmounted"), 1);
  EXPECT_EQ(log_.Count("failed to get storages on pool status change: pool id not found"), 1);
  EXPECT_TRUE(DaemonCalls(pb::OP_DRIVE_WORKSPACE_INIT).empty());

  // Now event and cache agree, and the mount event is enough to provision without another status
  // event.
  storage_->Bus()->Publish(kEventPoolMountStatusChanged,
                           PoolMountStatusChangedEvent{.pool_id = "P1", .old_status = "z", .status = "mounted"});
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisioned);
  m.Stop();
  EXPECT_EQ(journal_.Count("ready P1"), 1);
}

TEST_F(MultiPoolTest, CreatedHooksRunOnceAtTheFirstReadinessAfterTheAddedEvent) {
  Storage({{.id = "P1", .status = "formatting"}, {.id = "P2", .number = 2, .status = "formatting"}});
  auto& m = NewManager();
  m.Start(storage_);
  storage_->Bus()->Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "P1", .status = "successful"});
  storage_->Bus()->Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "P2", .status = "successful"});
  storage_->Bus()->Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "P3", .status = "failed"});

  SetPool({.id = "P1", .status = "noDataProtectionYet"});
  PublishStatus("P1", "noDataProtectionYet", "formatting");
  ASSERT_TRUE(Eventually([&] { return journal_.Count("created P1 noDataProtectionYet") == 1; }));
  // Ready hooks first, then the created hooks, in one task.
  auto lines = journal_.Lines();
  auto ready = std::find(lines.begin(), lines.end(), "ready P1");
  auto created = std::find(lines.begin(), lines.end(), "created P1 noDataProtectionYet");
  // If the ready line were missing, ready would be the end iterator and the comparison would fail,
  // so this also checks that the line exists.
  EXPECT_LT(ready, created);

  // A second readiness is no creation.
  PublishStatus("P1", "failed");
  PublishStatus("P1", "noDataProtectionYet", "failed");
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1", 2));

  // Taken out of service before it was ready: never created.
  PublishStatus("P2", "failed", "formatting");
  SetPool({.id = "P2", .number = 2});
  PublishStatus("P2", "fullyOperational", "formatting");
  ASSERT_TRUE(ProvisionedWithReadyHooks("P2"));
  m.Stop();
  EXPECT_EQ(journal_.Count("created P1 noDataProtectionYet"), 1);
  EXPECT_EQ(journal_.Count("created P2 fullyOperational"), 0);
}

// The storage service's status change can overtake its "pool.added": a pool
// already ready when that event arrives still gets its created hooks, once,
// after its ready hooks.
TEST_F(MultiPoolTest, CreatedHooksRunWhenTheAddedEventComesAfterTheReadiness) {
  Storage({{.id = "P1", .status = "formatting"}});
  auto& m = NewManager();
  m.Start(storage_);
  SetPool({.id = "P1", .status = "noDataProtectionYet"});
  PublishStatus("P1", "noDataProtectionYet", "formatting");
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));
  // Readiness without an added event is not a creation: the pool may have existed for long.
  EXPECT_EQ(journal_.Count("created P1 noDataProtectionYet"), 0);

  storage_->Bus()->Publish(kEventPoolAdded, PoolAddedEvent{.pool_id = "P1", .status = "successful"});
  ASSERT_TRUE(Eventually([&] { return journal_.Count("created P1 noDataProtectionYet") == 1; }));
  auto lines = journal_.Lines();
  EXPECT_LT(std::find(lines.begin(), lines.end(), "ready P1"),
            std::find(lines.begin(), lines.end(), "created P1 noDataProtectionYet"));

  // A later readiness is no second creation.
  PublishStatus("P1", "failed");
  PublishStatus("P1", "noDataProtectionYet", "failed");
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1", 2));
  m.Stop();
  EXPECT_EQ(journal_.Count("created P1 noDataProtectionYet"), 1);
}

TEST_F(MultiPoolTest, HooksRunInRegistrationOrderAndAFailingOneDoesNotStopTheOthers) {
  Storage({{.id = "P1"}});
  // Built without NewManager, so no journal hooks are registered and the journal holds just the
  // four lines written below.
  manager_ = std::make_unique<Manager>(log_.Logger(), *zdc_, paths_, ManagerOptions{.clock = clock_});
  auto& m = *manager_;
  auto hook = [&](std::string name) {
    // name is captured by value because the returned lambda outlives the parameter. The rest is
    // captured by reference and lives until the test ends.
    return [&, name](const Context&, const StoragePoolReadyData&) {
      // Written before the throw, so the failing hook appears in the order as well.
      journal_.Add(name);
      if (name == "2") throw vask::errors::Internal("second hook broke");
    };
  };
  hooks_.Adopt(m.AddOnStoragePoolReadyCallback(hook("1"), hook("2"), hook("3")));
  hooks_.Adopt(m.AddOnStoragePoolReadyCallback(hook("4")));
  m.Start(storage_);
  ASSERT_TRUE(Eventually([&] { return journal_.Lines().size() == 4; }));
  m.Stop();
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(log_.Count("second hook broke"), 1);
}

// A hook that goes on after the manager's context stopped still has
// everything it uses: Stop returns only after it.
TEST_F(MultiPoolTest, StopWaitsForAHookStillRunning) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  std::atomic<bool> entered{false}, finished{false};
  hooks_.Adopt(m.AddOnStoragePoolReadyCallback([&](const Context& ctx, const StoragePoolReadyData&) {
    entered = true;
    // Returns when Stop requests the end, not after the hour. The short sleep that follows leaves
    // time in which a Stop that did not wait would return with finished still false.
    vask::ctx::SleepOrStop(ctx.StopToken(), 1h);
    std::this_thread::sleep_for(50ms);
    journal_.Add("hook finished");
    finished = true;
  }));
  m.Start(storage_);
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  m.Stop();
  EXPECT_TRUE(finished.load()) << "Stop returned while a hook ran";
  EXPECT_EQ(journal_.Count("hook finished"), 1);
}

// A hook whose handle went is not called again, while the others go on.
TEST_F(MultiPoolTest, AHookWhoseHandleWentIsNotCalledAgain) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  std::atomic<int> gone_calls{0};
  // One handle covers both callbacks, so a single Reset takes both back. It is kept out of hooks_
  // to let the test drop it early.
  Handle gone = m.AddOnStoragePoolReadyCallback([&](const Context&, const StoragePoolReadyData&) { ++gone_calls; },
                                                [&](const Context&, const StoragePoolReadyData&) { ++gone_calls; });
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));
  // A wait of its own, because the journal's ready line is written before these later hooks are
  // called.
  ASSERT_TRUE(Eventually([&] { return gone_calls.load() == 2; }));
  gone.Reset();
  PublishStatus("P1", "failed", "fullyOperational");
  PublishStatus("P1", "fullyOperational", "failed");
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1", 2));
  m.Stop();
  EXPECT_EQ(gone_calls.load(), 2);
}

// Hooks may be added while lists run: each run calls a consistent list.
TEST_F(MultiPoolTest, HooksAddedWhileListsRunJoinLaterRuns) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));
  std::atomic<bool> done{false};
  std::atomic<int> added_calls{0};
  // While this thread runs, only it touches hooks_. It is joined before the test goes on to Stop.
  std::thread adder([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      hooks_.Adopt(m.AddOnProvisionStateUpdatedCallback(
          [&](const Context&, const ProvisionStateUpdateData&) { ++added_calls; }));
      std::this_thread::sleep_for(100us);
    }
  });
  for (int i = 0; i < 20; ++i) {
    PublishStatus("P1", "failed", std::to_string(i));
    PublishStatus("P1", "fullyOperational", std::to_string(i));
  }
  done = true;
  adder.join();
  m.Stop();
  EXPECT_EQ(m.GetProvisionState("P1"), kProvisioned);
  // One readiness from the start and one from each of the twenty rounds.
  EXPECT_EQ(journal_.Count("ready P1"), 21);
  EXPECT_GT(added_calls.load(), 0);
}

TEST_F(MultiPoolTest, MinimumPoolIsTheLowestNumberedProvisionedOne) {
  Storage({{.id = "A", .number = 2}, {.id = "B", .number = 1}});
  auto& m = NewManager();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  hooks_.Adopt(m.AddOnProvisioningCallback([&](const Context&, const ProvisionDetail& d) {
    if (d.pool_id != "B") return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }));
  auto unblock = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  // A failed assertion below returns early while B's hook may still be blocked, and the manager
  // waits for running hooks when it stops. The guard releases the hook on every way out. It is
  // declared after mu and cv, so it runs while they still exist. Releasing twice does no harm.
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{unblock};
  auto expect_not_found = [&] {
    try {
      m.GetMinPoolID();
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
      EXPECT_TRUE(e.Has(kErrPoolIDNotFound));
    }
  };
  expect_not_found();  // not started: no pools
  // The start task takes B (number 1) first and stays in its provisioning.
  m.Start(storage_);
  ASSERT_TRUE(Eventually([&] { return m.GetProvisionState("B") == kProvisionInProgress; }));
  // A pool still being provisioned does not count, so there is no minimum yet although B has the
  // lowest number.
  expect_not_found();
  // A is provisioned from this thread while the start task is held in B, so one slow pool does not
  // block another.
  PublishStatus("A", "fullyOperational");
  ASSERT_EQ(m.GetProvisionState("A"), kProvisioned);
  EXPECT_EQ(m.GetMinPoolID(), "A");
  unblock();
  ASSERT_TRUE(Eventually([&] { return m.GetProvisionState("B") == kProvisioned; }));
  // B wins by its number, 1 against 2. Sorting by id would still give A.
  EXPECT_EQ(m.GetMinPoolID(), "B");
  m.Stop();
}

TEST_F(MultiPoolTest, UnknownPoolIsPoolIDNotFound) {
  Storage({{.id = "P1"}});
  auto& m = NewManager();
  m.Start(storage_);
  try {
    m.GetStoragePool("NOPE");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound);
    EXPECT_TRUE(e.Has(kErrPoolIDNotFound));
    EXPECT_STREQ(e.what(), "pool id not found");
  }
  m.Stop();
}

TEST(InitializingStatusTest, ClientFormOfEachState) {
  struct Case {
    ProvisionState state;
    const char* want;
  };
  // State 0 and a value outside the known ones, such as 7, both read as "unknown".
  for (auto c : std::vector<Case>{{0, "unknown"}, {1, "inProgress"}, {2, "successful"}, {3, "failed"}, {7, "unknown"}}) {
    EXPECT_EQ(InitializingStatus(c.state), c.want) << c.state;
  }
}

TEST(UsablePoolTest, MountedAndOneOfTheNineStatuses) {
  for (std::string s : {"fullyOperational", "noDataProtectionYet", "atRisk", "syncing", "updating", "expanding",
                        "repairing", "scrubbing", "scrubbingPaused"}) {
    EXPECT_TRUE(IsUsablePool(Pool{.status = s, .mount_status = "mounted"})) << s;
    EXPECT_FALSE(IsUsablePool(Pool{.status = s, .mount_status = "unmounted"})) << s;
  }
  // The pool is mounted in each case, so the status alone decides. The empty status counts as
  // unusable too.
  for (std::string s : {"failed", "formatting", "mounting", "erasing", "removed", "fileSystemIssue", "", "replacing",
                        "removing", "suspended", "storageNotFound"}) {
    EXPECT_FALSE(IsUsablePool(Pool{.status = s, .mount_status = "mounted"})) << s;
  }
}

TEST_F(MultiPoolTest, PostRestoreProvisionsAgainAndWaitsInTwoSecondPasses) {
  Storage({{.id = "P1", .number = 1}, {.id = "LATE", .number = 2, .status = "mounting"},
           {.id = "NEVER", .number = 3, .mount_status = "unmounted"}});
  // Added after the service was built and set up, so this row has had no SetPool call. The test
  // expects the restore to delete it and the removed hooks to follow.
  db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level, storage_type) VALUES ('Z', 9, 'raid5', 'zfs')");
  auto& m = NewManager();
  m.Start(storage_);
  ASSERT_TRUE(ProvisionedWithReadyHooks("P1"));

  // After the restore the firmware reports the pools again.
  storage_->after_restore = [&] {
    SetPool({.id = "P1", .number = 1});
    SetPool({.id = "LATE", .number = 2, .status = "mounting"});
    SetPool({.id = "NEVER", .number = 3, .mount_status = "unmounted"});
  };
  clock_->OnSleep([&](int n) {
    // Changes the cache without an event, so only the passes that look at it again can notice that
    // LATE became usable.
    if (n == 6) SetPool({.id = "LATE", .number = 2});
  });
  std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ready_threads;
  std::mutex mu;
  // Registered after P1's first readiness, so two calls are expected: P1 once more, and LATE. Both
  // must come on the thread that called PostRestoreProvision.
  hooks_.Adopt(m.AddOnStoragePoolReadyCallback([&](const Context&, const StoragePoolReadyData&) {
    std::lock_guard lock(mu);
    ready_threads.push_back(std::this_thread::get_id());
  }));
  m.PostRestoreProvision();

  // Awaited, unlike the ready counts below: those hooks ran on this thread and are done when the
  // call returns.
  EXPECT_TRUE(Eventually([&] { return journal_.Count("removed Z") == 1; })) << "the pool the restore deleted";
  EXPECT_EQ(journal_.Count("ready P1"), 2);
  EXPECT_EQ(journal_.Count("ready LATE"), 1);
  EXPECT_EQ(m.GetProvisionState("LATE"), kProvisioned);
  EXPECT_EQ(m.GetProvisionState("NEVER"), kProvisionNone);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ready_threads.size(), 2u);
    EXPECT_EQ(ready_threads[0], caller);
    EXPECT_EQ(ready_threads[1], caller);
  }
  // NEVER stays unmounted and uses up all ten passes. Ten waits of two seconds make the 20 s
  // checked next.
  EXPECT_EQ(clock_->Waits().size(), 10u);
  EXPECT_EQ(clock_->Slept(), 20s);
  EXPECT_EQ(log_.Count("post restore provision: pool LATE now provisionable (mountStatus=mounted, "
                       "status=fullyOperational)"),
            1);
  EXPECT_EQ(log_.Count("post restore provision: pool NEVER still not provisionable after 10 retries "
                       "(mountStatus=unmounted, status=fullyOperational), skipping"),
            1);
  m.Stop();
}

// The post-restore passes run on the restore's thread: a stop ends them, so
// a pool that becomes usable afterwards is not provisioned by a stopped
// manager, and the restore is not held for the remaining passes.
TEST_F(MultiPoolTest, StopEndsThePostRestorePasses) {
  Storage({{.id = "LATE", .status = "mounting"}});
  auto& m = NewManager();
  m.Start(storage_);
  storage_->after_restore = [&] { SetPool({.id = "LATE", .status = "mounting"}); };
  clock_->OnSleep([&](int n) {
    if (n != 1) return;
    // The pool becomes usable just before the stop, so a further pass would provision it. That it
    // stays at none shows that no pass followed.
    SetPool({.id = "LATE"});
    // Can be called directly here: the passes run on the test's own thread and not in a task of
    // the manager that Stop would wait for.
    m.Stop();
  });
  m.PostRestoreProvision();

  EXPECT_EQ(clock_->Waits().size(), 1u);
  EXPECT_EQ(m.GetProvisionState("LATE"), kProvisionNone);
  EXPECT_EQ(journal_.Count("ready LATE"), 0);
  EXPECT_EQ(log_.Count("post restore provision stopped with 1 pools not yet provisionable"), 1);
  // Being stopped is logged apart from running out of passes, so the give-up message must not
  // appear.
  EXPECT_EQ(log_.Count("still not provisionable"), 0);
}

}  // namespace
}  // namespace sundrel::storage::multipool
