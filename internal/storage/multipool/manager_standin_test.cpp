// The manager over the LVM/Btrfs backend connected to platformd's firmware
// stand-in, with the hosted configuration daemon: a pool made by CreatePool
// is provisioned from the service's own events.

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/storage/multipool/manager.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/lvm_service.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::storage::multipool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Eventually;

// The sandbox's clock: sleeping moves it on.
class StandInClock final : public Clock {
 public:
  // The clock holds a reference, so the control client must outlive it and any manager that was
  // given it.
  explicit StandInClock(const platform::control::Client& control) : control_(control) {}
  // Recasts the sandbox's time of day as a steady_clock point. Differences between two readings
  // are meaningful, but a reading can't be compared with the real steady_clock::now().
  std::chrono::steady_clock::time_point Now() override {
    auto now = control_.Clock().now.time_since_epoch();
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(now));
  }
  void Sleep(std::chrono::nanoseconds d) override {
    // Returns without a real wait, so a long backoff costs the test almost no time. The cast
    // truncates to whole milliseconds: 1.9 ms advances the clock by 1 ms, and anything under 1 ms
    // by nothing. SleepUnlessStopped isn't overridden, so its default also ends up here.
    control_.AdvanceClock(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }

 private:
  const platform::control::Client& control_;
};

// Runs a real manager, storage service and daemon client against the sandbox. Hooks write what
// happened into a journal of strings, and the tests compare that journal and the daemon's request
// log with what they expect.
class MultiPoolStandInTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    auto server = vask::database::testing::RequireServer();
    // Leaving early keeps service_ null, which is how Ready tells a test body that there is
    // nothing to run against.
    if (!server || IsSkipped() || HasFatalFailure()) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR, 39);
    db_ = temp_->Open();
    // Two equal 4 TiB disks, sda in slot 1 and sdb in slot 2: the pair that CreatePool later joins
    // as raid1.
    for (const char* slot : {"1", "2"}) {
      platform::control::Disk d;
      d.device = std::string("sd") + (slot[0] == '1' ? "a" : "b");
      d.serial = std::string("SER") + slot;
      d.size = 4ull << 40;
      d.rpm = 7200;
      control().PutDisk({false, slot}, d);
    }
    for (const auto& [verb, _] : store().ToolBehaviours()) control().ClearToolBehaviour(verb);
    auto config = ConfigWithEndpoints(nlohmann::json::object());
    vask::config::Section section("storage", config.at("storage"));
    LvmServiceOptions o;
    o.smart_check = [](const std::string&) { return false; };
    service_ = NewLvmService(vask::logger::Logger(), db_, &section, o);
    service_->Connect();
    // Disks arrive asynchronously after Connect, so wait for both before a test asks for a pool on
    // their slots.
    ASSERT_TRUE(Eventually([&] { return service_->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
    zdc_ = std::make_shared<client::Client>(config.at("zdc").at("socket").get<std::string>());
    // The "/volume" root given here is the start of the workspace path the tests expect,
    // "/volume/<id>/.srv/.sundrel".
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths("/volume"), [] { return std::string(); }));
    // Drops requests logged during setup, so that the counts taken from DaemonPaths start at zero.
    control().ClearZdcdRequests();
  }
  void TearDown() override {
    // The manager goes first: its destructor stops it and waits for its tasks, which may still use
    // the service, the daemon client, the paths and the journal.
    manager_.reset();
    if (service_) service_->Disconnect();
    service_.reset();
    PlatformdTest::TearDown();
  }
  bool Ready() const { return service_ != nullptr; }

  // Registers the journal hooks before returning, so a caller that then calls Start misses no
  // early event. A second call in one test would replace, and so destroy, the first manager.
  Manager& NewManager(ManagerOptions o = {}) {
    manager_ = std::make_unique<Manager>(vask::logger::Logger(), *zdc_, paths_, std::move(o));
    auto& m = *manager_;
    hooks_.Adopt(m.AddOnStoragePoolReadyCallback(
        [this](const Context&, const StoragePoolReadyData& d) { Add("ready " + d.id); }));
    hooks_.Adopt(m.AddOnStoragePoolNotReadyCallback(
        [this](const Context&, const StoragePoolNotReadyData& d) { Add("notready " + d.id); }));
    hooks_.Adopt(m.AddOnStoragePoolRemovedCallback(
        [this](const Context&, const StoragePoolNotReadyData& d) { Add("removed " + d.id); }));
    hooks_.Adopt(m.AddOnStoragePoolCreatedCallback(
        [this](const Context&, const StoragePoolCreatedData& d) { Add("created " + d.id); }));
    // Journals the number of the state: pool "p1" becoming provisioned gives "state p1 2".
    hooks_.Adopt(m.AddOnProvisionStateUpdatedCallback([this](const Context&, const ProvisionStateUpdateData& d) {
      Add("state " + d.id + " " + std::to_string(d.state));
    }));
    return m;
  }
  // Hooks call this from the manager's tasks while the test reads the journal, hence the lock.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    journal_.push_back(std::move(s));
  }
  // Hands out a copy, so Count and States can walk it without holding the lock.
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  int Count(const std::string& s) {
    auto j = Journal();
    return static_cast<int>(std::count(j.begin(), j.end(), s));
  }
  std::vector<std::string> States(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& l : Journal()) {
      // The prefix is 6 characters of "state ", the ID and a space, so 7 plus the ID's length:
      // "state p1 2" is cut at 9 and leaves "2". The trailing space keeps "p1" from matching
      // entries of "p10".
      if (l.starts_with("state " + id + " ")) out.push_back(l.substr(7 + id.size()));
    }
    return out;
  }
  // The paths of the daemon requests of one operation.
  std::vector<std::string> DaemonPaths(const std::string& op, const std::string& field) {
    std::vector<std::string> out;
    for (const auto& r : control().ZdcdRequests()) {
      if (r.value("op", "") == op && r.contains(field)) out.push_back(r[field].value("path", ""));
    }
    return out;
  }
  // Creates a pool on the stand-in; its real ID.
  std::string CreatePool() {
    std::string id;
    // The ID is learned from the pool.added event. The callback writes to the local id by
    // reference, so it has to be unregistered before this function returns.
    auto sub = vask::observer::subscriber::New([&](const std::any& v) {
      auto e = std::any_cast<PoolAddedEvent>(v);
      std::lock_guard lock(mu_);
      id = e.pool_id;
    });
    // Registered ahead of CreatePool, otherwise the event could pass before anyone listens.
    service_->EventObservable(kEventPoolAdded)->Register(sub);
    service_->CreatePool(PoolCreateOpts{.prefer_level = "raid1", .raid_groups = {{.slot_ids = {"1", "2"}}}});
    bool added = Eventually([&] {
      std::lock_guard lock(mu_);
      return !id.empty();
    }, 15s);
    service_->EventObservable(kEventPoolAdded)->Unregister(sub);
    // An ASSERT can't be used in a function that returns a value, so a timeout is recorded and an
    // empty ID returned; callers must check for it.
    EXPECT_TRUE(added) << "no pool.added";
    std::lock_guard lock(mu_);
    return id;
  }

  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<LvmService> service_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  std::vector<std::string> journal_;
  Handle hooks_;
};

TEST_F(MultiPoolStandInTest, CreatedPoolIsProvisionedAndAFailedStatusTakesItOutOfService) {
  if (!Ready()) return;
  auto& m = NewManager();
  m.Start(service_);
  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  // Waits for the created hook as well, since the state alone doesn't show that the hook has run.
  ASSERT_TRUE(Eventually([&] { return m.GetProvisionState(id) == kProvisioned && Count("created " + id) == 1; }, 15s))
      << "state " << m.GetProvisionState(id) << ", daemon requests " << control().ZdcdRequests().size();

  const std::string service_path = "/volume/" + id + "/.srv/.sundrel";
  EXPECT_EQ(DaemonPaths("OP_DRIVE_WORKSPACE_INIT", "driveWorkspaceInit"), std::vector<std::string>{service_path});
  EXPECT_TRUE(fs::is_directory(service_path + "/homes"));
  EXPECT_EQ(States(id), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Count("ready " + id), 1);
  EXPECT_EQ(m.GetMinPoolID(), id);

  // The sync ends: another usable status, which starts nothing.
  control().AdvanceClock(std::chrono::minutes(2));
  ASSERT_TRUE(Eventually([&] { return m.GetStoragePool(id).status == kPoolStatusFullyOperational; }, 15s));
  // Published by hand with both statuses usable; the workspace init count must stay at one.
  service_->Bus()->Publish(kEventPoolStatusChanged,
                           PoolStatusChangedEvent{.pool_id = id, .old_status = "syncing", .status = "fullyOperational"});
  EXPECT_EQ(DaemonPaths("OP_DRIVE_WORKSPACE_INIT", "driveWorkspaceInit").size(), 1u);

  // Just the event says "failed"; the test leaves the sandbox's pool itself untouched.
  service_->Bus()->Publish(kEventPoolStatusChanged,
                           PoolStatusChangedEvent{.pool_id = id, .old_status = "fullyOperational", .status = "failed"});
  ASSERT_TRUE(Eventually([&] { return Count("notready " + id) == 1 && States(id).size() == 3; }, 5s));
  // Stop waits for the manager's tasks, so the checks below see their finished work, including the
  // workspace close request.
  m.Stop();
  EXPECT_EQ(m.GetProvisionState(id), kProvisionNone);
  EXPECT_EQ(DaemonPaths("OP_DRIVE_WORKSPACE_CLOSE", "driveWorkspaceClose"), std::vector<std::string>{service_path});
  // The daemon's state keys workspaces without the leading slash, which substr(1) removes.
  EXPECT_EQ(control().ZdcdState()["workspaces"][service_path.substr(1)]["open"], false);
  // Going out of service is not removal: the pool still exists, so the removed hooks stay silent.
  EXPECT_EQ(Count("removed " + id), 0);
  EXPECT_EQ(Count("ready " + id), 1);
  EXPECT_EQ(States(id), (std::vector<std::string>{"1", "2", "0"}));
}

TEST_F(MultiPoolStandInTest, FailingWorkspaceInitGivesUpAfterThirtySandboxSeconds) {
  if (!Ready()) return;
  // Set before Start, so that even the first attempt fails.
  control().SetZdcdFault("OP_DRIVE_WORKSPACE_INIT", platform::control::ZdcdFault{.status = "STATUS_INTERNAL_SERVER_ERROR"});
  auto clock = std::make_shared<StandInClock>(control());
  // No jitter is given, so the backoff waits are random; the attempt count is therefore checked as
  // a range, 5 to 10.
  auto& m = NewManager(ManagerOptions{.clock = clock});
  m.Start(service_);
  const auto begin = control().Clock().now;
  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return m.GetProvisionState(id) == kProvisionFailed; }, 15s));
  // Read before Stop, so that time spent stopping isn't counted.
  auto elapsed = control().Clock().now - begin;
  m.Stop();
  // The sandbox clock also runs while the pool is created and while the
  // manager notices it, so allow a little beyond the 30 s of retries.
  EXPECT_GE(elapsed, 10s);
  EXPECT_LE(elapsed, 33s);
  auto attempts = DaemonPaths("OP_DRIVE_WORKSPACE_INIT", "driveWorkspaceInit").size();
  EXPECT_GE(attempts, 5u);
  EXPECT_LE(attempts, 10u);
  // In progress, then failed: the retries belong to one sequence and don't journal a state of
  // their own.
  EXPECT_EQ(States(id), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Count("ready " + id), 0);
  EXPECT_EQ(Count("created " + id), 0);
}

}  // namespace
}  // namespace sundrel::storage::multipool
