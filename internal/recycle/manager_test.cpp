#include "internal/recycle/manager.h"

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/recycle/errors.h"
#include "internal/recycle/recycle_testing.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::recycle {
namespace {

using namespace std::chrono_literals;
namespace pb = ::sundrel::zdc;

class RecycleManagerTest : public testing::RecycleTest {
 protected:
  void SetUp() override {
    RecycleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::fs::create_directories(dir_ / "root");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = (dir_ / "root").string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    client_ = std::make_unique<client::Client>(opts.socket_path);
  }
  void TearDown() override {
    manager_.reset();
    client_.reset();
    if (daemon_) daemon_->Stop();
    RecycleTest::TearDown();
  }
  Manager& Make(std::chrono::nanoseconds interval = 1h) {
    manager_ = std::make_unique<Manager>(log_.Logger(), handle(), paths_, NewDaemon(client_.get()), recorder_, recorder_,
                                         Options{.migrate_interval = interval,
                                                 .file_system_type = [] { return std::string("ZFS"); },
                                                 .now = TestClock()});
    return *manager_;
  }
  // Registers a post-set function that records the drives it is given.
  void RecordPostSets(Manager& m) {
    post_set_hooks_ = m.AddPostSetSharedDriveFns({[this](vask::database::Executor& tx, const model::SharedDrive& d) {
      // The transaction sees the new flag.
      post_sets_.push_back(d.name + "=" +
                           (tx.MustQueryRow("SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1",
                                            {d.basic.id.String()})
                                    .Get<bool>(0)
                                ? "on"
                                : "off") +
                           (d.samba_recycle_enabled ? "/on" : "/off"));
    }});
  }
  bool Flag(const model::Uuid& id) {
    return db().MustQueryRow("SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1", {id.String()}).Get<bool>(0);
  }
  std::vector<pb::Op> RecycleRequests() {
    std::vector<pb::Op> out;
    for (const auto& r : daemon_->Requests()) {
      if (r.op() == pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE || r.op() == pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE) {
        out.push_back(r.op());
      }
    }
    return out;
  }
  bool PersonalRow() {
    return db().MustQueryRow("SELECT enable FROM services WHERE id = $1", {model::ServicePersonalDriveRecycleBinID.String()})
        .Get<bool>(0);
  }

  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<Manager> manager_;
  std::vector<std::string> post_sets_;
  vask::observer::hooks::Handle post_set_hooks_;
};

// Enabling a drive whose trash is 0755 opens it to 0770, stores the flag and
// rewrites the share once; the same value again does nothing.
TEST_F(RecycleManagerTest, EnablingASharedDriveMigratesItAndRewritesTheShareOnce) {
  if (IsSkipped()) return;
  auto& m = Make();
  RecordPostSets(m);
  const auto id = AddShared("team", false);
  m.SetSharedDrive(vask::ctx::Background(), id, true);
  EXPECT_EQ(Mode(SharedFolder("team") / ".trashcan"), 0770u);
  EXPECT_TRUE(Flag(id));
  EXPECT_EQ(post_sets_, std::vector<std::string>{"team=on/on"});
  EXPECT_EQ(m.SharedDriveStatus(id), kStatusOptimal);
  m.SetSharedDrive(vask::ctx::Background(), id, true);
  EXPECT_EQ(post_sets_.size(), 1u);

  // Disabling migrates nothing back.
  m.SetSharedDrive(vask::ctx::Background(), id, false);
  EXPECT_FALSE(Flag(id));
  EXPECT_EQ(post_sets_.back(), "team=off/off");
  EXPECT_EQ(Mode(SharedFolder("team") / ".trashcan"), 0770u);
  EXPECT_EQ(m.SharedDriveStatus(id), "");
}

// A trash that is a link out of the drive: the switch fails with the
// migration's code, the flag stays off, the failure row stays, and the
// folder the link names keeps its mode.
TEST_F(RecycleManagerTest, ALinkedTrashFailsTheSwitchAndLeavesTheRow) {
  if (IsSkipped()) return;
  AddAdmin("mona");
  auto& m = Make();
  RecordPostSets(m);
  const auto id = AddShared("team", false);
  LinkOutside(SharedFolder("team") / ".trashcan");
  try {
    m.SetSharedDrive(vask::ctx::Background(), id, true);
    ADD_FAILURE() << "the switch succeeded";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, kErrSambaRecycleMigrateFailed));
    EXPECT_EQ(std::string(e.what()).rfind("samba recycle migrate failed: chmod path: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(Flag(id));
  EXPECT_TRUE(HasFailureRow(id, "shared"));
  EXPECT_EQ(Mode(dir_ / "outside"), 0755u);
  EXPECT_TRUE(post_sets_.empty());
  EXPECT_TRUE(recorder_->Names().empty()) << "the bin is still off";
}

// Without a function that rewrites the share the switch is refused; a
// failing one rolls the flag back; a drive that is not there is an error.
TEST_F(RecycleManagerTest, RefusalsAndRollBacksOfTheSharedSwitch) {
  if (IsSkipped()) return;
  auto& m = Make();
  const auto id = AddShared("team", false);
  auto refused_without_rewrite = [&] {
    try {
      m.SetSharedDrive(vask::ctx::Background(), id, true);
      ADD_FAILURE() << "the switch succeeded";
    } catch (const std::exception& e) {
      EXPECT_TRUE(vask::errors::HasCode(e, kErrSharedDriveSMBConfigNotAvailable)) << e.what();
    }
    EXPECT_FALSE(Flag(id));
  };
  refused_without_rewrite();
  EXPECT_EQ(Mode(SharedFolder("team") / ".trashcan"), 0755u);

  // A function taken back is as none: the switch is still refused.
  m.AddPostSetSharedDriveFns({[](vask::database::Executor&, const model::SharedDrive&) {}}).Reset();
  refused_without_rewrite();

  auto refusing = m.AddPostSetSharedDriveFns({[](vask::database::Executor&, const model::SharedDrive&) {
    throw vask::errors::Internal("daemon refused the share");
  }});
  try {
    m.SetSharedDrive(vask::ctx::Background(), id, true);
    ADD_FAILURE() << "the switch succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "post-set shared drive team: daemon refused the share");
  }
  EXPECT_FALSE(Flag(id));

  const auto missing = model::Uuid::NewRandom();
  try {
    m.SetSharedDrive(vask::ctx::Background(), missing, true);
    ADD_FAILURE() << "the switch succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("get shared drive " + missing.String() + ": ", 0), 0u) << e.what();
  }
}

// The personal switch sends request 78 or 79 inside its transaction; the
// same value sends nothing; a refusal rolls the row back.
TEST_F(RecycleManagerTest, PersonalSwitchTellsTheDaemonAndARefusalRollsBack) {
  if (IsSkipped()) return;
  auto& m = Make();
  const model::NosUser admin;
  m.SetPersonalDrive(admin, false);
  EXPECT_TRUE(RecycleRequests().empty()) << "already off";
  m.SetPersonalDrive(admin, true);
  EXPECT_TRUE(PersonalRow());
  EXPECT_EQ(RecycleRequests(), std::vector<pb::Op>{pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE});
  EXPECT_TRUE(daemon_->State()["samba"]["recycle_personal_drive"].get<bool>());

  daemon_->SetFault(pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE,
                    platform::zdcd::Fault{.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  try {
    m.SetPersonalDrive(admin, false);
    ADD_FAILURE() << "the switch succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("deactivate samba recycle personal drive: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(PersonalRow()) << "the refusal undoes the stored value";
  daemon_->ClearFaults();

  // A missing row is off; the switch inserts it again.
  db().Exec("DELETE FROM services WHERE id = $1", {model::ServicePersonalDriveRecycleBinID.String()});
  daemon_->ClearRequests();
  m.SetPersonalDrive(admin, true);
  EXPECT_TRUE(PersonalRow());
  EXPECT_EQ(db().MustQueryRow("SELECT name FROM services WHERE id = $1", {model::ServicePersonalDriveRecycleBinID.String()})
                .Get<std::string>(0),
            "samba-recycle-personal-drive");
  EXPECT_EQ(RecycleRequests(), std::vector<pb::Op>{pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE});
}

// Start-up and a console restore apply the stored switch; a refusal fails
// the start-up step and is only logged after a restore.
TEST_F(RecycleManagerTest, InitAndPostRestoreApplyTheStoredSwitch) {
  if (IsSkipped()) return;
  auto& m = Make();
  m.Init();
  EXPECT_EQ(RecycleRequests(), std::vector<pb::Op>{pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE});
  SetPersonalSwitch(true);
  daemon_->ClearRequests();
  m.PostRestore();
  EXPECT_EQ(RecycleRequests(), std::vector<pb::Op>{pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE});
  EXPECT_TRUE(log_.Contains("personal drive recycle state applied to ZDC: enabled=true"));

  daemon_->SetFault(pb::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE, platform::zdcd::Fault{.status = pb::STATUS_CONFLICT});
  EXPECT_THROW(m.Init(), std::exception);
  m.PostRestore();
  EXPECT_TRUE(log_.Contains("apply personal drive recycle to ZDC failed: activate personal drive recycle failed: "));
}

// Paths of snapshots, of unknown drives and unparsable ones succeed
// without work; a drive's folder migrates that drive.
TEST_F(RecycleManagerTest, MigrateByPath) {
  if (IsSkipped()) return;
  auto& m = Make();
  const auto team = AddShared("team", true);
  const auto alice = AddPersonal("alice");
  const auto snapshot = zdpath::NewSharedDrivePath(paths_, "pool", "team")->Copy();
  snapshot->SetSnapshotID("s1");
  for (const std::string& p : {snapshot->SnapshotPath(), SharedFolder("nobody").string(), std::string("/not/a/drive")}) {
    SCOPED_TRACE(p);
    EXPECT_NO_THROW(m.MigrateByPath(p, kTriggerSnapshotRestore));
  }
  EXPECT_EQ(Mode(SharedFolder("team") / ".trashcan"), 0755u);
  EXPECT_EQ(FailureRows(), 0);

  m.MigrateByPath(SharedFolder("team").string(), kTriggerUnlockDrive);
  EXPECT_EQ(Mode(SharedFolder("team") / ".trashcan"), 0770u);
  LinkOutside(PersonalFolder("alice") / ".trashcan");
  EXPECT_THROW(m.MigrateByPath(PersonalFolder("alice").string(), kTriggerUnlockDrive), std::exception);
  EXPECT_TRUE(HasFailureRow(alice, "personal"));
  (void)team;
}

// The pool-ready step of personal drives migrates each user's drive and
// logs the failures.
TEST_F(RecycleManagerTest, PersonalDrivesOfAPoolMigrateOnPoolReady) {
  if (IsSkipped()) return;
  auto& m = Make();
  AddPersonal("alice");
  AddPersonal("bob");
  LinkOutside(PersonalFolder("bob") / ".trashcan");
  m.MigratePersonalDrivesOfPool("pool", kTriggerOnPoolReady);
  EXPECT_EQ(Mode(PersonalFolder("alice") / ".trashcan"), 0770u);
  EXPECT_TRUE(log_.Contains("personal drive on-pool-ready: migrate samba recycle perms (bob) err: "));
  EXPECT_EQ(Mode(dir_ / "outside"), 0755u);
}

// A non-positive interval becomes ten minutes with one warning; the retry
// task runs on its beat and ends with Stop.
TEST_F(RecycleManagerTest, RetryTaskRunsOnItsIntervalAndStops) {
  if (IsSkipped()) return;
  Make(std::chrono::seconds(0));
  EXPECT_EQ(log_.Count("samba recycle migrate interval 0ms is not positive, using 10m"), 1)
      << ::testing::PrintToString(log_.Lines());
  auto& m = Make(20ms);
  const auto id = AddShared("team", true);
  LinkOutside(SharedFolder("team") / ".trashcan");
  EXPECT_THROW(m.Migrate(id, "shared", kTriggerOnPoolReady), std::exception);
  testing::fs::remove(SharedFolder("team") / ".trashcan");
  testing::fs::create_directory(SharedFolder("team") / ".trashcan");
  m.Start();
  EXPECT_TRUE(platform::testing::Eventually([&] { return FailureRows() == 0; }, 10s));
  m.Stop();
  EXPECT_EQ(Mode(SharedFolder("team") / ".trashcan"), 0770u);
}

}  // namespace
}  // namespace sundrel::recycle
