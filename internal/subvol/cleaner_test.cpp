/*
 * Runs the cleaner against an in-process daemon that works on real folders below /tmp, with two
 * pools per test. Each test puts entries into a pool's `.deleted` folder, triggers a scan through
 * Ready or Routine, and then checks the disk, the requests the daemon received, the log and the
 * hooks. The work happens on other threads, so results are polled with Eventually, and the
 * fixture's mu_ guards what hooks and test both touch. The clock, the file-system type and the
 * pools' provision states are supplied by the fixture and can be changed by a test.
 */
#include "internal/subvol/cleaner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "internal/zdpath/service_path.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::subvol {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zdcd = platform::zdcd;
namespace multipool = storage::multipool;

// Polls every 10 ms and checks once more after the deadline, so a condition met during the last
// sleep still counts.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds wait = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Pools at /tmp/<pool id>/.srv/.sundrel, where the pool id is the third
// element of the path as on a console's /volume/<pool id>.
class TmpVolumePaths final : public zdpath::VolumeServicePaths {
 public:
  explicit TmpVolumePaths(std::vector<std::string> pools)
      : pools_(std::move(pools)), inner_(zdpath::NewMultiPoolVolumePaths("/tmp")) {}
  // Lists only the pools of this test; other folders in /tmp are never offered to the cleaner.
  std::vector<std::string> AllServicePaths() override {
    std::vector<std::string> out;
    for (const auto& p : pools_) out.push_back(inner_->GetServicePath(p));
    return out;
  }
  std::string GetServicePath(const std::string& pool_id) override { return inner_->GetServicePath(pool_id); }
  std::pair<std::string, std::string> ParseServicePath(const std::string& path) override {
    return inner_->ParseServicePath(path);
  }

 private:
  std::vector<std::string> pools_;
  std::shared_ptr<zdpath::VolumeServicePaths> inner_;
};

// SetUp starts the daemon and its client but no cleaner; a test calls Make once its entries,
// faults and states are in place, then Start.
class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and random number keep parallel or repeated runs out of each other's folders.
    const std::string tag = "subvoltest-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    for (const char* p : {"-a", "-b"}) {
      pools_.push_back(tag + p);
      // The scan opens `.deleted` and gives up with an error when it is missing, so it must exist
      // beforehand.
      fs::create_directories(Deleted(pools_.back()));
    }
    dir_ = fs::path("/tmp") / (tag + "-daemon");
    fs::create_directories(dir_);
    zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = "/tmp";
    // The daemon's own folder is not among the allowed ones, just the two pools are.
    for (const auto& p : pools_) opts.allowed.push_back("/tmp/" + p);
    opts.state_dir = (dir_ / "state").string();
    daemon_ = std::make_unique<zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(zdpath::NewDummyServicePathDB(),
                                                                std::make_shared<TmpVolumePaths>(pools_),
                                                                [this] { return pools_[0]; }));
    for (const auto& p : pools_) states_[p] = multipool::kProvisioned;
  }

  void TearDown() override {
    // The cleaner holds a raw pointer to the client and may have a commit running, so it ends
    // before client and daemon. For a test that stopped it already, this second call returns
    // early.
    if (cleaner_) cleaner_->Stop();
    cleaner_.reset();
    zdc_.reset();
    daemon_.reset();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    for (const auto& p : pools_) fs::remove_all(fs::path("/tmp") / p, ec);
    fs::remove_all(dir_, ec);
  }

  static fs::path ServicePath(const std::string& pool) { return fs::path("/tmp") / pool / ".srv/.sundrel"; }
  static fs::path Deleted(const std::string& pool) { return ServicePath(pool) / ".deleted"; }

  // An entry as a deferred snapshot deletion leaves it: a folder with a file.
  static void AddEntry(const std::string& pool, const std::string& name) {
    fs::create_directories(Deleted(pool) / name / ".data");
    std::ofstream(Deleted(pool) / name / ".data" / "f") << "x";
  }
  // A new random id each time, so entries never share a name, and with it a retry count, by
  // accident.
  static std::string Deferred(bool prioritized) {
    return zdc::snapshot::DeferredDeletionName(prioritized, false, model::Uuid::NewRandom());
  }

  // One worker makes the order of the commits predictable.
  void Make(Settings settings = {.queue_size = 10,
                                  .worker_concurrency = 1,
                                  .check_interval = 50ms,
                                  .window_size = 60s,
                                  .busy_threshold = 0.5}) {
    cleaner_ = NewCleaner(Deps{
        .logger = log_.Logger(),
        .settings = settings,
        .zdc = zdc_.get(),
        .provision_state =
            [this](const std::string& id) {
              // Asked by Routine for each pool; a pool without a state counts as not provisioned.
              std::lock_guard lock(mu_);
              auto it = states_.find(id);
              return it == states_.end() ? multipool::kProvisionNone : it->second;
            },
        .service_paths = &paths_,
        .now =
            [this] {
              std::lock_guard lock(mu_);
              // Real time plus an offset, so a test can let the parking hour pass without
              // sleeping.
              return std::chrono::system_clock::now() + shift_;
            },
        .file_system_type = [this] { return fs_type_; },
        .zfs_settle = 400ms,
    });
    // Hooks are set here, before a test can call Start, so no completion is missed. This one runs
    // on a waiting thread of the cleaner, hence the lock.
    cleaner_->SetOnCompleteHook([this](const std::string& name) {
      std::lock_guard lock(mu_);
      completed_.push_back(name);
    });
    cleaner_->SetOnChangeHook([this](const std::string& name, const std::vector<std::string>& pending) {
      std::lock_guard lock(mu_);
      changes_.emplace_back(name, pending);
    });
  }

  // Runs on the calling thread: when it returns, the watcher is set up or has failed, and the scan
  // has queued its entries. Log lines of the setup can therefore be checked at once.
  void Ready(const std::string& pool) {
    cleaner_->OnStoragePoolReady()(vask::ctx::Background(), multipool::StoragePoolReadyData{.id = pool});
  }

  // The ids of the commits the daemon received, in order.
  std::vector<std::string> Commits() const {
    std::vector<std::string> out;
    // Requests that the daemon answered with an error are included, so this counts attempts and
    // not successes.
    for (const auto& r : daemon_->Requests()) {
      if (r.op() == zdc::OP_DRIVE_DELETION_COMMIT) out.push_back(r.drive_deletion_commit().id());
    }
    return out;
  }
  std::vector<std::string> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }
  void Shift(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    // Offsets add up: 59 minutes followed by 1 minute make the full hour.
    shift_ += d;
  }

  std::vector<std::string> pools_;
  fs::path dir_;
  std::unique_ptr<zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<Cleaner> cleaner_;

  std::mutex mu_;
  std::map<std::string, multipool::ProvisionState> states_;
  std::chrono::system_clock::duration shift_{0};
  std::string fs_type_ = "Btrfs";
  std::vector<std::string> completed_;
  std::vector<std::pair<std::string, std::vector<std::string>>> changes_;
};

TEST_F(CleanerTest, ReadyPoolCommitsItsEntriesAndThoseThatAppearLater) {
  const std::string old_entry = Deferred(false);
  AddEntry(pools_[0], old_entry);
  Make();
  cleaner_->Start();
  Ready(pools_[0]);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Deleted(pools_[0]) / old_entry); })) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Contains("setup watcher for storage pool " + pools_[0] + " successfully"));
  // The folder vanishes during the commit and the hook runs afterwards, so the completion needs a
  // wait of its own.
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 1; }));

  // An entry moved in later, as the daemon's deferred deletion does.
  const std::string later = Deferred(true);
  // Built outside the watched folder and renamed into it, so the entry appears in a single step,
  // already complete.
  fs::create_directories(dir_ / later / ".data");
  fs::rename(dir_ / later, Deleted(pools_[0]) / later);
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Deleted(pools_[0]) / later); })) << ::testing::PrintToString(log_.Lines());
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 2; }));
  EXPECT_EQ(Completed(), (std::vector<std::string>{old_entry, later}));

  // The daemon was asked with the bare entry name and the pool's service path.
  std::vector<std::string> roots;
  for (const auto& r : daemon_->Requests()) {
    if (r.op() == zdc::OP_DRIVE_DELETION_COMMIT) roots.push_back(r.drive_deletion_commit().root_path());
  }
  EXPECT_EQ(Commits(), (std::vector<std::string>{old_entry, later}));
  EXPECT_EQ(roots, (std::vector<std::string>(2, ServicePath(pools_[0]).string())));
  EXPECT_TRUE(cleaner_->Items().empty());
  // The change hook saw each entry pending, then gone.
  std::lock_guard lock(mu_);
  // Two calls per entry at least: one when it is queued, one when it is done.
  ASSERT_GE(changes_.size(), 4u);
  EXPECT_EQ(changes_[0], (std::pair<std::string, std::vector<std::string>>{old_entry, {old_entry}}));
  // The list is empty although the queue may still have held the finished task, because the
  // cleaner leaves the completed name out.
  EXPECT_EQ(changes_[1], (std::pair<std::string, std::vector<std::string>>{old_entry, {}}));
}

TEST_F(CleanerTest, PrioritizedEntryRunsBeforeThoseQueuedEarlier) {
  const std::string prioritized = Deferred(true);
  // The prioritized name starts with "p_" and so sorts last. It is queued after the other two, and
  // only its priority can bring it to the front.
  for (const std::string& name : {std::string("a-first"), std::string("b-second"), prioritized}) {
    AddEntry(pools_[0], name);
  }
  AddEntry(pools_[1], "c-not-provisioned");
  {
    std::lock_guard lock(mu_);
    // Set before the scan, since Routine reads the state at that moment.
    states_[pools_[1]] = multipool::kProvisionInProgress;
  }
  Make();
  cleaner_->Routine();  // queued in name order, not started yet
  // Without Start no worker runs, so all three entries are still pending here.
  EXPECT_EQ(cleaner_->Items(), (std::vector<std::string>{"a-first", "b-second", prioritized}));
  cleaner_->Start();
  ASSERT_TRUE(Eventually([&] { return Commits().size() == 3; })) << ::testing::PrintToString(log_.Lines());
  // The two plain entries keep the order in which they were queued.
  EXPECT_EQ(Commits(), (std::vector<std::string>{prioritized, "a-first", "b-second"}));
  EXPECT_TRUE(fs::exists(Deleted(pools_[1]) / "c-not-provisioned")) << "only provisioned pools are scanned";
}

TEST_F(CleanerTest, EntryFailingFourTimesIsParkedForAnHour) {
  const std::string name = Deferred(false);
  AddEntry(pools_[0], name);
  // Has no limit on its uses, so each commit fails until the faults are cleared.
  daemon_->SetFault(zdc::OP_DRIVE_DELETION_COMMIT, zdcd::Fault{.status = zdc::STATUS_INTERNAL_SERVER_ERROR});
  Make();
  cleaner_->Start();
  Ready(pools_[0]);
  ASSERT_TRUE(Eventually([&] { return log_.Contains("failed more than retry limit"); }))
      << ::testing::PrintToString(log_.Lines());
  // The first attempt and three retries: the count goes from 0 to 3, and the fourth failure parks
  // the entry.
  EXPECT_EQ(Commits().size(), 4u);
  EXPECT_EQ(log_.Count("execute task err"), 4);
  EXPECT_TRUE(Completed().empty()) << "no completion for a failed attempt";
  EXPECT_FALSE(log_.Contains("is completed"));
  EXPECT_EQ(cleaner_->Items(), std::vector<std::string>{name}) << "a parked entry stays pending";
  EXPECT_TRUE(fs::exists(Deleted(pools_[0]) / name));

  // A scan within the hour skips it.
  daemon_->ClearFaults();
  // Still below one hour, so the entry must be skipped even though the daemon would now accept it.
  Shift(59min);
  cleaner_->Routine();
  EXPECT_TRUE(log_.Contains("task " + name + " is already in dead letter queue, skip"));
  // Leaves time for an unwanted commit to show up before the count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Commits().size(), 4u);

  // After the hour it starts afresh: one failure more is retried, not parked.
  daemon_->SetFault(zdc::OP_DRIVE_DELETION_COMMIT,
                    zdcd::Fault{.status = zdc::STATUS_INTERNAL_SERVER_ERROR, .times = 1});
  Shift(1min);
  cleaner_->Routine();
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 1; })) << ::testing::PrintToString(log_.Lines());
  // Four commits before parking, then one that fails and one that succeeds.
  EXPECT_EQ(Commits().size(), 6u);
  EXPECT_EQ(log_.Count("failed more than retry limit"), 1);
  EXPECT_FALSE(fs::exists(Deleted(pools_[0]) / name));
  EXPECT_TRUE(cleaner_->Items().empty());
}

TEST_F(CleanerTest, ResourceIsReleasedBeforeTheCommitAndItsFailureIsAFailedAttempt) {
  const std::string name = Deferred(false);
  AddEntry(pools_[0], name);
  Make();
  std::atomic<int> calls{0};
  std::vector<std::string> released;
  cleaner_->SetResourceReleaseFn([&](const std::string& full) {
    released.push_back(full);
    // The first attempt fails before the daemon is asked; the retry calls the function again and
    // goes through.
    if (++calls == 1) throw vask::errors::Error(vask::errors::Kind::kInternal, "still mounted");
    EXPECT_TRUE(fs::exists(full)) << "released before the commit";
  });
  cleaner_->Start();
  Ready(pools_[0]);
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 1; })) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Contains("release subvol resource: still mounted"));
  EXPECT_EQ(Commits(), std::vector<std::string>{name}) << "the failed release made no commit";
  // Both calls get the same full path inside `.deleted`. The list can be read here without a lock,
  // as the only entry has completed.
  EXPECT_EQ(released, (std::vector<std::string>(2, (Deleted(pools_[0]) / name).string())));
}

TEST_F(CleanerTest, SecondReadyHookFailsWithSetupAlreadyAndStillScans) {
  Make();
  cleaner_->Start();
  Ready(pools_[0]);
  const std::string name = "plain-entry";
  // Queued by the scan of the second ready hook or by the watch: either way once.
  AddEntry(pools_[0], name);
  // The setup is refused because the pool already has a watcher, yet the scan that follows still
  // runs.
  Ready(pools_[0]);
  EXPECT_TRUE(log_.Contains("failed to setup watcher for storage pool " + pools_[0] + ": setup already"));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Deleted(pools_[0]) / name); }));
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 1; }));
  // Time for a second deletion of the same entry to appear, which would add another completion.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Completed(), std::vector<std::string>{name});
}

TEST_F(CleanerTest, NotReadyPoolIsNoLongerWatched) {
  Make();
  cleaner_->Start();
  Ready(pools_[0]);
  cleaner_->OnStoragePoolNotReady()(vask::ctx::Background(), multipool::StoragePoolNotReadyData{.id = pools_[0]});
  EXPECT_TRUE(log_.Contains("unset watcher for storage pool " + pools_[0] + " successfully"));
  // Added after the watcher is gone and with no scan following, so nothing tells the cleaner about
  // it.
  AddEntry(pools_[0], "arrives-unwatched");
  // Absence cannot be polled for; a fixed pause gives a late event the chance to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Commits().empty());
  EXPECT_TRUE(fs::exists(Deleted(pools_[0]) / "arrives-unwatched"));
}

TEST_F(CleanerTest, FreshEntryOnZFSWaitsBeforeItsCommit) {
  // The type is read when an entry is queued, so it must be set before the scan.
  fs_type_ = "ZFS";
  AddEntry(pools_[0], "fresh");
  Make();
  cleaner_->Start();
  const auto start = std::chrono::steady_clock::now();
  cleaner_->Routine();
  ASSERT_TRUE(Eventually([&] { return Completed().size() == 1; }));
  // 400 ms is the settle time given in Make; without the wait the commit would normally be done
  // much sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(CleanerTest, NonPositiveCheckIntervalBecomesTenSecondsWithOneWarning) {
  // Fields not named here are zero, which also covers a queue and a worker setting without a
  // value. The interval of 0 is replaced by ten seconds.
  Make({.check_interval = 0s, .window_size = 60s});
  EXPECT_EQ(log_.Count("is not positive, using 10s"), 1);
}

TEST(ReadSettingsTest, ReadsTheSection) {
  const Settings s = ReadSettings(vask::config::Section(
      "subvolCleaner", nlohmann::json{{"queueSize", 4}, {"workerConcurrency", 2}, {"checkInterval", "1m"},
                                      {"windowSize", 10}, {"busyThreshold", 0.8}, {"schedule", "0 0 5 * * *"}}));
  EXPECT_EQ(s.queue_size, 4);
  EXPECT_EQ(s.worker_concurrency, 2);
  // Durations may be text with a unit, so "1m" gives 60 seconds.
  EXPECT_EQ(s.check_interval, std::chrono::minutes(1));
  EXPECT_EQ(s.window_size, std::chrono::nanoseconds(10)) << "a bare number is nanoseconds";
  EXPECT_DOUBLE_EQ(s.busy_threshold, 0.8);
  EXPECT_EQ(s.schedule, "0 0 5 * * *");
  // Missing keys are no error; the fields stay at zero and the cleaner applies its own fallback
  // for the interval.
  const Settings empty = ReadSettings(vask::config::Section("subvolCleaner", nlohmann::json::object()));
  EXPECT_EQ(empty.queue_size, 0);
  EXPECT_EQ(empty.check_interval, std::chrono::nanoseconds(0));
}

TEST_F(CleanerTest, StopEndsAWaitingDeletionBeforeTheDaemonGoes) {
  AddEntry(pools_[0], "slow");
  // Only a delay and no error status: the commit takes 300 ms and then succeeds.
  daemon_->SetFault(zdc::OP_DRIVE_DELETION_COMMIT, zdcd::Fault{.delay = 300ms});
  Make();
  cleaner_->Start();
  cleaner_->Routine();
  // The daemon has received the request but is still holding it back, so Stop is called in the
  // middle of a commit.
  ASSERT_TRUE(Eventually([&] { return Commits().size() == 1; }));
  cleaner_->Stop();
  EXPECT_TRUE(log_.Contains("subvol cleaner stopped"));
  // Checked without polling, because Stop must not return before the running deletion is done.
  EXPECT_FALSE(fs::exists(Deleted(pools_[0]) / "slow")) << "the running commit finished before the stop returned";
  // Nothing runs or is queued after the stop: the scans are refused.
  AddEntry(pools_[0], "after-stop");
  // The folder is still read, but Enqueue refuses the entry and Restore leaves quietly, as a stop
  // was requested.
  cleaner_->Routine();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Commits().size(), 1u);
  EXPECT_FALSE(log_.Contains("execute task err"));
}

}  // namespace
}  // namespace sundrel::subvol
