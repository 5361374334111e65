#include "internal/service/smb/smb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/model/basic.h"
#include "internal/model/system/service.h"
#include "platform/testing/eventually.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::service::smb {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
namespace pb = sundrel::zdc;
namespace zdcd = sundrel::platform::zdcd;
using sundrel::platform::testing::Eventually;

// Every event handed over, as "<message> <legacy> <user name> <user id>".
class RecordingReporter : public EventReporter {
 public:
  // Called on the reporting task while the test thread may be reading Lines(), so both take the
  // lock.
  void ReportSwitch(const SwitchEvent& event, const model::NosUser& user) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(event.message) + " " + std::string(event.legacy) + " " + user.Name() + " " +
                     user.id.String());
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class SMBServiceTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Without a usable database the rest is left unset; TearDown copes with null pointers and an
    // empty dir_.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);

    char tmpl[] = "/tmp/smb-service-XXXXXX";
    // The template array is rewritten in place with the real name, so it cannot be a string
    // literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root");
    zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = fs::canonical(dir_ / "root").string();
    opts.state_dir = (dir_ / "state").string();
    opts.samba_config_dir = (dir_ / "samba-config.d").string();
    daemon_ = std::make_unique<zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts.socket_path);

    reporter_ = std::make_shared<RecordingReporter>();
    manager_ = std::make_unique<Manager>(log_.Logger());
    Register(*manager_, Deps{handle(), *zdc_, reporter_, log_.Logger()});
    // Drops whatever was recorded during set-up, so Switches() shows only what the test itself
    // caused.
    daemon_->ClearRequests();

    ada_.id = model::Uuid::MustParse("5a1e0c2e-3d4b-4f6a-8b9c-0d1e2f3a4b5c");
    ada_.first_name = "Ada";
    ada_.last_name = "Lovelace";
  }

  void TearDown() override {
    manager_.reset();  // the services, and with them their reporting task
    zdc_.reset();
    daemon_.reset();
    // With an error code, remove_all reports a failed clean-up here instead of throwing out of
    // TearDown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  // A unit without an entry in the daemon's state gives "", which differs from "inactive".
  std::string Unit(std::string_view unit) const { return daemon_->State()["units"].value(std::string(unit), ""); }

  // The stored choice: none when the row is missing.
  std::optional<bool> Row(const model::Uuid& id) {
    auto row = db().QueryRow("SELECT enable FROM services WHERE id = $1", {id.String()});
    if (!row) return std::nullopt;
    return row->Get<bool>(0);
  }
  // Deleting first makes this work whether or not a row exists, and nullopt leaves none. The name
  // 'x' does no harm because services look up their row by id.
  void SetRow(const model::Uuid& id, std::optional<bool> enable) {
    db().Exec("DELETE FROM services WHERE id = $1", {id.String()});
    if (enable) db().Exec("INSERT INTO services (id, name, enable) VALUES ($1, 'x', $2)", {id.String(), *enable});
  }

  // Operations of the switching requests the daemon received, in order.
  std::vector<std::string> Switches() const {
    std::vector<std::string> out;
    // State queries are left out because every settings read sends one, and their number depends
    // on how often the manager reads.
    for (const pb::Request& r : daemon_->Requests()) {
      if (r.op() != pb::OP_LINUX_SERVICESTATE) out.push_back(pb::Op_Name(r.op()));
    }
    return out;
  }

  // Must match the line format of RecordingReporter, with ada_ as the acting user.
  std::string Event(const SwitchEvent& e) const {
    return std::string(e.message) + " " + std::string(e.legacy) + " Ada Lovelace " + ada_.id.String();
  }

  fs::path dir_;
  std::unique_ptr<zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<RecordingReporter> reporter_;
  std::unique_ptr<Manager> manager_;
  model::NosUser ada_;
};

// Time Machine is never switched off by name here; the manager does it because "smb" is one of its
// dependencies.
TEST_F(SMBServiceTest, DeactivatingSMBSwitchesTimeMachineOffFirstAndReportsBoth) {
  manager_->ActivateService(ada_, "smb");
  manager_->ActivateService(ada_, "time-machine");
  EXPECT_EQ(Unit(kUnitSMB), "active");
  EXPECT_EQ(Unit(kUnitTimeMachine), "active");
  EXPECT_EQ(Row(model::ServiceSambaID), true);
  EXPECT_EQ(Row(model::ServiceTimeMachineID), true);

  manager_->DeactivateService(ada_, "smb");
  EXPECT_EQ(Unit(kUnitSMB), "inactive");
  EXPECT_EQ(Unit(kUnitTimeMachine), "inactive");
  EXPECT_EQ(Row(model::ServiceSambaID), false);
  EXPECT_EQ(Row(model::ServiceTimeMachineID), false);
  // The order matters as much as the content: the dependent service goes on last and off first.
  EXPECT_EQ(Switches(), (std::vector<std::string>{"OP_SMB_ACTIVATE", "OP_TIME_MACHINE_ACTIVATE",
                                                  "OP_TIME_MACHINE_DEACTIVATE", "OP_SMB_DEACTIVATE"}));

  const std::vector<std::string> want{Event(kSMBConnectivityEnabled), Event(kTimeMachineEnabled),
                                      Event(kTimeMachineDisabled), Event(kSMBConnectivityDisabled)};
  // The last report may still be on its way when DeactivateService returns. Waiting for the size
  // first lets the exact comparison below show any difference in order or content.
  EXPECT_TRUE(Eventually([&] { return reporter_->Lines().size() >= want.size(); }));
  EXPECT_EQ(reporter_->Lines(), want);
  // The row's name differs from the service's name for SMB, while for Time Machine the two are the
  // same.
  EXPECT_EQ(manager_->GetServiceSettings("smb").name, "samba");
  EXPECT_EQ(manager_->GetServiceSettings("time-machine").name, "time-machine");
}

TEST_F(SMBServiceTest, TimeMachineNeedsSMB) {
  try {
    manager_->ActivateService(ada_, "time-machine");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("dependency smb: ", 0), 0u) << e.what();
  }
  // Empty, not "inactive": the refusal came before any request to switch the unit.
  EXPECT_EQ(Unit(kUnitTimeMachine), "");
  EXPECT_EQ(Row(model::ServiceTimeMachineID), false);
  EXPECT_TRUE(Switches().empty());
}

// Covers both directions: switching off what is already off, then switching on twice. Of the three
// calls only the first activation reaches the daemon.
TEST_F(SMBServiceTest, SwitchingToTheCurrentStateChangesAndReportsNothing) {
  manager_->DeactivateService(ada_, "smb");
  manager_->ActivateService(ada_, "smb");
  manager_->ActivateService(ada_, "smb");
  EXPECT_EQ(Switches(), std::vector<std::string>{"OP_SMB_ACTIVATE"});
  EXPECT_TRUE(Eventually([&] { return !reporter_->Lines().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second report would be queued by now
  EXPECT_EQ(reporter_->Lines(), std::vector<std::string>{Event(kSMBConnectivityEnabled)});
}

TEST_F(SMBServiceTest, ChangesWithoutAUserReportNothing) {
  model::NosUser system;  // nil id: the system acting on its own
  // A nil id still counts as a user for the switch, so the daemon is asked; only the report is
  // dropped, when it would be queued.
  manager_->ActivateService(system, "smb");
  manager_->DeactivateService(system, "smb");
  EXPECT_EQ(Switches(), (std::vector<std::string>{"OP_SMB_ACTIVATE", "OP_SMB_DEACTIVATE"}));

  // Before set-up only the choice is stored; the next read switches the unit.
  manager_->SetDefaultEnabledServices({"smb"});
  EXPECT_EQ(Row(model::ServiceSambaID), true);
  // Still in the state left by the deactivation above, since switching on without storage writes
  // the row and does not ask the daemon.
  EXPECT_EQ(Unit(kUnitSMB), "inactive");
  manager_->EnsureServicesState();
  EXPECT_EQ(Unit(kUnitSMB), "active");
  EXPECT_TRUE(log_.Contains("smb status inconsist: database: true, system: inactive"));

  manager_.reset();  // drains the reporting task
  // The reporting task has ended by now, so no late event can appear and no wait is needed.
  EXPECT_TRUE(reporter_->Lines().empty());
}

// Every read compares the stored choice with the unit and switches the unit
// to the choice; the read answers the stored choice.
struct SyncCase {
  // Also serves as the test's name suffix, so it must be unique in the suite and made of letters
  // and digits.
  const char* name;
  std::string_view service;
  std::optional<bool> row;  // none: no row
  const char* unit;         // the unit's state before the read
  // Follows the row alone, whatever the unit's state was.
  bool activated;
  // Empty when the unit already agrees with the row.
  std::vector<std::string> switches;
  const char* unit_after;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
  // raw bytes.
  friend void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }
};

class SMBServiceSyncTest : public SMBServiceTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SMBServiceSyncTest, ReadCorrectsTheUnit) {
  const SyncCase& c = GetParam();
  const model::Uuid& id = c.service == kServiceNameSMB ? model::ServiceSambaID : model::ServiceTimeMachineID;
  const std::string_view unit = c.service == kServiceNameSMB ? kUnitSMB : kUnitTimeMachine;
  SetRow(id, c.row);
  // Puts the unit in place behind the services' back, so the read below is the first to notice a
  // difference.
  daemon_->SetServiceState(std::string(unit), c.unit);

  // A single read does it all: it loads the row, asks for the unit's state, switches the unit if
  // needed and answers from the row.
  EXPECT_EQ(manager_->GetService(c.service)->IsActivated(), c.activated);
  EXPECT_EQ(Switches(), c.switches);
  EXPECT_EQ(Unit(unit), c.unit_after);
  EXPECT_EQ(Row(id), c.row) << "a read never stores the row";
}

// In OnButInactive the row gives "active" but the unit says "inactive", so the read sends one
// OP_SMB_ACTIVATE and answers true. A "failed" unit equals neither state and is switched the same
// way. A missing row counts as off, so an active unit is stopped, yet no row is created.
INSTANTIATE_TEST_SUITE_P(
    Reads, SMBServiceSyncTest,
    ::testing::Values(SyncCase{"OnMatches", kServiceNameSMB, true, "active", true, {}, "active"},
                      SyncCase{"OffMatches", kServiceNameSMB, false, "inactive", false, {}, "inactive"},
                      SyncCase{"OnButInactive", kServiceNameSMB, true, "inactive", true, {"OP_SMB_ACTIVATE"}, "active"},
                      SyncCase{"OffButActive", kServiceNameSMB, false, "active", false, {"OP_SMB_DEACTIVATE"},
                               "inactive"},
                      SyncCase{"MissingRowIsOff", kServiceNameSMB, std::nullopt, "active", false,
                               {"OP_SMB_DEACTIVATE"}, "inactive"},
                      SyncCase{"FailedUnitIsNeither", kServiceNameSMB, true, "failed", true, {"OP_SMB_ACTIVATE"},
                               "active"},
                      SyncCase{"TimeMachineOnButInactive", kServiceNameTimeMachine, true, "inactive", true,
                               {"OP_TIME_MACHINE_ACTIVATE"}, "active"},
                      SyncCase{"TimeMachineMissingRow", kServiceNameTimeMachine, std::nullopt, "active", false,
                               {"OP_TIME_MACHINE_DEACTIVATE"}, "inactive"}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

TEST_F(SMBServiceTest, UnreadableUnitLeavesTheStoredChoice) {
  SetRow(model::ServiceSambaID, true);
  // Only the state query fails. The read logs that and stops before comparing, because switching a
  // unit whose state is unknown would be a guess.
  daemon_->SetFault(pb::OP_LINUX_SERVICESTATE, zdcd::Fault{.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  EXPECT_TRUE(manager_->GetService("smb")->IsActivated());
  EXPECT_TRUE(Switches().empty());
  EXPECT_TRUE(log_.Contains("failed to get zdc smb state: STATUS_INTERNAL_SERVER_ERROR"));
}

TEST_F(SMBServiceTest, RefusedSwitchKeepsTheRowAndReportsNothing) {
  // The daemon is asked before the row is written, so its refusal ends the change with the row
  // untouched and nothing queued for reporting.
  daemon_->SetFault(pb::OP_SMB_ACTIVATE, zdcd::Fault{.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  try {
    manager_->ActivateService(ada_, "smb");
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    // Each layer adds its prefix: the daemon's status is innermost, then the service's text, then
    // the manager's.
    EXPECT_STREQ(e.what(), "failed to start service smb: failed to activate smb: STATUS_INTERNAL_SERVER_ERROR");
    // The original kind can still be queried after both wrappings.
    EXPECT_TRUE(e.Has("STATUS_INTERNAL_SERVER_ERROR"));
  }
  EXPECT_EQ(Row(model::ServiceSambaID), false);
  manager_.reset();
  EXPECT_TRUE(reporter_->Lines().empty());
}

TEST_F(SMBServiceTest, UnwritableRowFailsTheSwitchAndTheNextReadCorrectsTheUnit) {
  // Accepts the existing rows, which are off, but rejects enable = true. The daemon step therefore
  // succeeds and the write after it fails.
  db().Exec("ALTER TABLE services ADD CONSTRAINT no_on CHECK (NOT enable)");
  EXPECT_THROW(manager_->ActivateService(ada_, "smb"), vask::errors::Error);
  EXPECT_TRUE(log_.Contains("state update failed, may cause the inconsistent state with system"));
  EXPECT_EQ(Unit(kUnitSMB), "active");  // the daemon change is not undone
  // The row still says off, so the read answers false and, finding the unit active, switches it
  // off as well.
  EXPECT_FALSE(manager_->GetService("smb")->IsActivated());
  EXPECT_EQ(Unit(kUnitSMB), "inactive");
  manager_.reset();
  // The failed write threw before the event was queued, and a correction made by a read is never
  // reported.
  EXPECT_TRUE(reporter_->Lines().empty());
}

}  // namespace
}  // namespace sundrel::service::smb
