// A drive restored from one of its snapshots through the start-up wiring, on
// platformd's LVM/Btrfs stand-in over a real PostgreSQL: the personal
// drive's SMB sessions are closed first, the old content comes back within
// the request, the snapshots taken after it are gone, the owner's web client
// hears of it, and the refusals answer with the drive left as it was. On ZFS
// the restore is accepted and runs in the background, removing the
// snapshots taken after the restored one. An encrypted shared drive is
// locked for its restore and unlocked again after it; one that cannot be
// locked is not restored.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/client_events_testing.h"
#include "cmd/sundrel/snapshot_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "cmd/sundrel/zfs_wiring_testing.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/task/manager.h"
#include "internal/model/uuid/uuid.h"
#include "internal/snapshot/manager/manager.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sundrel::platform::testing::Eventually;

class DriveRestoreWiringTest : public testing::WiringDrivesTest {
 protected:
  json ExtraConfig() const override {
    auto c = WiringDrivesTest::ExtraConfig();
    c["snapshot"] = {{"schedule", "11 0 3 * * *"}, {"snapshotRunMaxHistory", "720h"}, {"hardRetention", true},
                     {"metadataDir", ".snapshot_metadata"}};
    return c;
  }
  // A manual take of the owner's drive; the new snapshot's id. The take
  // runs in the background: it is over, completion and all, once the
  // scheduler has no task left.
  std::string Take(const std::string& description) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    const auto before = OwnerSnapshots().size();
    auto taken = Send("POST", "/api/v1/snapshots/mydrive", owner_, h, json{{"description", description}}.dump());
    EXPECT_EQ(taken.status, 200) << taken.body << Logs();
    EXPECT_TRUE(s_->snapshot->Snapshots()->Scheduler()->Wait(30s)) << "the take is still running" << Logs();
    EXPECT_EQ(OwnerSnapshots().size(), before + 1) << Logs();
    const auto all = OwnerSnapshots();
    return all.size() == before + 1 ? all.back() : std::string();
  }
  // Two snapshots of the owner's drive, "first plan" and then "second
  // plan" in `plan`; their ids.
  std::pair<std::string, std::string> TakeTwo(const std::filesystem::path& plan) {
    std::ofstream(plan) << "first plan";
    AddOwnerSnapshotSetting();
    const std::string first = Take("first");
    std::ofstream(plan, std::ios::trunc) << "second plan";
    return {first, Take("second")};
  }
  // The snapshots of the shared drive "team", oldest first.
  std::vector<std::string> TeamSnapshots() {
    std::vector<std::string> out;
    for (const auto& r : app_->RawDB()->Query(
             "SELECT id::text AS id FROM shared_drive_snapshots WHERE shared_drive_id = $1 ORDER BY created_at",
             {team_})) {
      out.push_back(r.Get<std::string>("id"));
    }
    return out;
  }
  // The drive's settings row and a take of "team" by its manager, run to
  // its end; the new snapshot's id.
  std::string TakeTeam() {
    app_->RawDB()->Exec(
        "INSERT INTO shared_drive_snapshot_settings (id, shared_drive_id, max_snapshots, schedule_interval, "
        "schedule_weekdays, schedule_first_run_time, schedule_last_run_time) VALUES ($1, $2, 10, 60, '*', '08:00', "
        "'18:00') ON CONFLICT (shared_drive_id) DO NOTHING",
        {sundrel::model::Uuid::NewRandom().String(), team_});
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    const auto before = TeamSnapshots().size();
    auto taken = Send("POST", "/api/v1/snapshots/shared/team", manager_, h, json{{"description", "draft"}}.dump());
    EXPECT_EQ(taken.status, 200) << taken.body << Logs();
    EXPECT_TRUE(s_->snapshot->Snapshots()->Scheduler()->Wait(30s)) << "the take is still running" << Logs();
    const auto all = TeamSnapshots();
    EXPECT_EQ(all.size(), before + 1) << Logs();
    return all.size() == before + 1 ? all.back() : std::string();
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Whether the client is told of a restore that succeeded.
  static bool HearsRestoreSucceeded(vask::websocket::conn::Conn& client) {
    auto succeeded = [](const std::vector<testing::ClientEvent>& got) {
      return std::any_of(got.begin(), got.end(),
                         [](const auto& e) { return e.first == "DRIVE_SNAPSHOT_RESTORE_SUCCEEDED"; });
    };
    return succeeded(testing::ReadClientEvents(client, 20s, succeeded));
  }
  // How many times the status tool of the SMB server ran as root.
  std::size_t SmbStatusRuns() {
    std::size_t n = 0;
    for (const auto& c : control().Commands()) {
      if (c.via_sudo && !c.argv.empty() && std::filesystem::path(c.argv[0]).filename() == "smbstatus") ++n;
    }
    return n;
  }
};

TEST_F(DriveRestoreWiringTest, APersonalDriveComesBackFromItsSnapshot) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const auto plan = Personal("olga", "/plan.txt");
  const auto taken = TakeTwo(plan);
  const std::string first = taken.first, second = taken.second;
  ASSERT_FALSE(first.empty() || second.empty());
  std::ofstream(plan, std::ios::trunc) << "third plan";
  std::ofstream(Personal("olga", "/late.txt")) << "after every snapshot";

  auto client = testing::DialClientEvents(app_->InternalAddr(), owner_);
  ASSERT_TRUE(client);
  const std::size_t status_runs = SmbStatusRuns();
  const auto restored = Send("POST", "/api/v1/snapshots/mydrive/" + first + "/restorations", owner_);
  ASSERT_EQ(restored.status, 200) << restored.body << Logs();
  EXPECT_EQ(json::parse(restored.body).value("data", ""), "OK") << restored.body;

  // Done within the request: the old content; on Btrfs the newer snapshot
  // stays.
  EXPECT_EQ(Read(plan), "first plan");
  EXPECT_FALSE(std::filesystem::exists(Personal("olga", "/late.txt")));
  EXPECT_EQ(OwnerSnapshots(), (std::vector<std::string>{first, second})) << Logs();
  // The drive's SMB sessions were looked up to be closed first.
  EXPECT_GT(SmbStatusRuns(), status_runs) << "the share closer asks the SMB server for the user's sessions";
  EXPECT_TRUE(HearsRestoreSucceeded(*client)) << "the owner's client hears of the restore";

  // Refusals leave the drive as it is.
  std::ofstream(plan, std::ios::trunc) << "fourth plan";
  struct Refusal {
    std::string target;
    const sundrel::model::User* as;
    int status;
  };
  const std::string unknown = sundrel::model::Uuid::NewRandom().String();
  for (const Refusal& r : {
           Refusal{"/api/v1/snapshots/mydrive/" + unknown + "/restorations", &owner_, 404},
           Refusal{"/api/v1/snapshots/mydrive/not-an-id/restorations", &owner_, 404},  // no route
           Refusal{"/api/v1/snapshots/shared/team/" + first + "/restorations", &editor_, 403},
           Refusal{"/api/v1/snapshots/shared/nosuchdrive/" + first + "/restorations", &manager_, 403},
           Refusal{"/api/v1/snapshots/shared/team/" + unknown + "/restorations", &manager_, 404},
       }) {
    const auto got = Send("POST", r.target, *r.as);
    EXPECT_EQ(got.status, r.status) << r.target << ": " << got.body << Logs();
  }
  EXPECT_EQ(Read(plan), "fourth plan");
  EXPECT_EQ(OwnerSnapshots(), (std::vector<std::string>{first, second}));

  // A second restore of the drive while one runs is refused with 409; the
  // running one still ends with the old content.
  sundrel::platform::control::ZdcdFault slow;
  slow.delay = 1500ms;
  slow.times = 1;
  control().SetZdcdFault("OP_DRIVE_SNAPSHOT_RESTORE", slow);
  std::thread running([&] {
    const auto r = Send("POST", "/api/v1/snapshots/mydrive/" + second + "/restorations", owner_);
    EXPECT_EQ(r.status, 200) << r.body;
  });
  std::this_thread::sleep_for(500ms);
  const auto refused = Send("POST", "/api/v1/snapshots/mydrive/" + first + "/restorations", owner_);
  running.join();
  EXPECT_EQ(refused.status, 409) << refused.body << Logs();
  EXPECT_EQ(Read(plan), "second plan");
  // A refused restore leaves the drive usable: the next take goes through.
  EXPECT_FALSE(Take("after").empty());
}


// A manager restores a shared drive: its share is closed for every client
// first, the content comes back within the request and the restore is in
// the system event log.
TEST_F(DriveRestoreWiringTest, AManagerRestoresASharedDrive) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  s_->post_setup.Run(app_->Logger("app"));  // the system event service among them
  const auto doc = Shared("team", "/doc.txt");
  std::ofstream(doc) << "first draft";
  const std::string id = TakeTeam();
  ASSERT_FALSE(id.empty());
  std::ofstream(doc, std::ios::trunc) << "second draft";

  auto closed = [&] {
    for (const auto& c : control().Commands()) {
      if (c.via_sudo && std::find(c.argv.begin(), c.argv.end(), "close-share") != c.argv.end() &&
          c.argv.back() == "team") {
        return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(closed());
  const auto restored = Send("POST", "/api/v1/snapshots/shared/team/" + id + "/restorations", manager_);
  ASSERT_EQ(restored.status, 200) << restored.body << Logs();
  EXPECT_EQ(Read(doc), "first draft");
  EXPECT_TRUE(closed()) << "the drive's share is closed before the restore";
  EXPECT_TRUE(Eventually([&] {
    return app_->RawDB()
               ->MustQueryRow("SELECT COUNT(*) AS n FROM system_events WHERE event_name = 'SnapshotRestoredV1'")
               .Get<std::int64_t>("n") == 1;
  }, 20s)) << Logs();
}

// The same wiring with drive encryption configured, on pools that are
// btrfs images with the configuration daemon in its btrfs mode: a snapshot
// of an unlocked encrypted drive is a subvolume snapshot, which holds the
// ciphertext and not what is mounted in the drive.
class EncryptedDriveRestoreWiringTest : public DriveRestoreWiringTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0 ||
        !sundrel::osext::Run({"sh", "-c", "command -v mkfs.btrfs && command -v btrfs"}).Succeeded()) {
      GTEST_SKIP() << "btrfs on a loop device is unavailable here (root, loop devices, mkfs.btrfs)";
    }
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--btrfs"});
    DriveRestoreWiringTest::SetUp();
    if (!Ready()) return;
    control().ModelPut("/storage/lvm/settings", {{"fs", "btrfs"}});
  }
  void TearDown() override {
    DriveRestoreWiringTest::TearDown();
    // The next test starts the daemon in its usual mode again, once this
    // one has let go of its btrfs pools and encrypted folders.
    if (IsSkipped()) return;
    try {
      control().Reset();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "reset the stand-ins: " << e.what();
    }
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({});
  }
  json ExtraConfig() const override {
    auto c = DriveRestoreWiringTest::ExtraConfig();
    c["encryption"] = EncryptionConfig();
    c["encryption"]["cache"] = {{"enable", false}};
    return c;
  }
  // Sets the pool's password and encrypts the shared drive "team" in place;
  // the drive is unlocked at the end.
  void EncryptTeam() {
    auto mgr = s_->encryption->PoolEncryption();
    ASSERT_NE(mgr, nullptr) << Logs();
    // The engine lists the pool's removed personal drives from the
    // user-trash folder, which the stand-in's pool lacks until a drive is
    // removed; the drive tasks set the pool up again once it is there.
    std::filesystem::create_directories(s_->console.service_paths.GetServicePathUserTrashcanDir(pool_));
    ASSERT_NE(s_->encryption->DriveTasks(), nullptr);
    s_->encryption->DriveTasks()->OnStoragePoolReady()(pool_);
    mgr->SetupPassword(vask::ctx::Background(), pool_, "pool-secret-1");
    mgr->VerifyAuth(pool_, mgr->AuthByPassword(pool_, "pool-secret-1"));
    mgr->EncryptDrives(vask::ctx::Background(), owner_.ToNosUser(), pool_, {}, {*sundrel::model::Uuid::Parse(team_)});
    auto status = [&] {
      auto row = app_->RawDB()->QueryRow(
          "SELECT COALESCE(status, '') AS status FROM shared_drive_encryptions WHERE shared_drive_id = $1", {team_});
      return row ? row->Get<std::string>("status") : std::string();
    };
    ASSERT_TRUE(Eventually([&] { return status() == "encrypted" || status() == "unencrypted"; }, 60s)) << Logs();
    mgr->WaitForBackgroundTasks();
    ASSERT_EQ(status(), "encrypted") << Logs();
  }
  // The folder of the team drive.
  std::filesystem::path TeamDrive() const {
    return sundrel::zdpath::NewSharedDrivePathByName(s_->console.service_paths, "team")->String();
  }
  // Whether the drive's data folder is the bound view of its encrypted
  // folder, as an unlocked encrypted drive has it.
  bool Unlocked() const {
    const auto points = sundrel::osext::MountPoints();
    return points.count((TeamDrive() / ".data").string()) > 0 && points.count((TeamDrive() / ".unencrypted").string()) > 0;
  }
  // The mount points on the pools: the views and binds of the unlocked
  // drives, their cache folders.
  static std::set<std::string> PoolMounts() {
    std::set<std::string> out;
    for (const auto& p : sundrel::osext::MountPoints()) {
      if (p.rfind("/volume/", 0) == 0) out.insert(p);
    }
    return out;
  }
};

// An encrypted shared drive comes back from its snapshot: it is locked for
// the restore (its view would otherwise move away with the replaced drive)
// and unlocked again, reading the snapshot's content through its view. When
// the lock fails the restore is refused and the drive stays as it was.
TEST_F(EncryptedDriveRestoreWiringTest, AnEncryptedSharedDriveIsLockedForItsRestore) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  EncryptTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(std::filesystem::is_directory(TeamDrive() / ".encrypted")) << TeamDrive();
  ASSERT_TRUE(Unlocked()) << "an encrypted drive is unlocked after its encryption";
  const auto doc = Shared("team", "/doc.txt");
  std::ofstream(doc) << "first draft";
  const std::string id = TakeTeam();
  ASSERT_FALSE(id.empty());
  std::ofstream(doc, std::ios::trunc) << "second draft";
  std::ofstream(Shared("team", "/late.txt")) << "after the snapshot";
  const auto mounts = PoolMounts();

  // A drive that cannot be locked is not restored: the answer is an error,
  // the content and the view are as they were.
  sundrel::platform::control::ZdcdFault busy;
  busy.status = "STATUS_CONFLICT";
  busy.times = 1;
  control().SetZdcdFault("OP_DRIVE_ENCRYPTION_LOCK", busy);
  const auto refused = Send("POST", "/api/v1/snapshots/shared/team/" + id + "/restorations", manager_);
  EXPECT_GE(refused.status, 400) << refused.body << Logs();
  EXPECT_EQ(Read(doc), "second draft");
  EXPECT_TRUE(std::filesystem::exists(Shared("team", "/late.txt")));
  EXPECT_TRUE(Unlocked()) << Logs();
  EXPECT_EQ(PoolMounts(), mounts);
  EXPECT_EQ(TeamSnapshots(), std::vector<std::string>{id});
  control().ClearZdcdFaults();

  const auto restored = Send("POST", "/api/v1/snapshots/shared/team/" + id + "/restorations", manager_);
  ASSERT_EQ(restored.status, 200) << restored.body << Logs();
  EXPECT_EQ(Read(doc), "first draft") << Logs();
  EXPECT_FALSE(std::filesystem::exists(Shared("team", "/late.txt")));
  EXPECT_TRUE(Unlocked()) << "the restored drive is unlocked again" << Logs();
  // Mounted as before, and nothing of the replaced drive stays mounted.
  EXPECT_EQ(PoolMounts(), mounts);
  // Written through the view, the drive's files stay ciphertext at rest.
  std::ofstream(Shared("team", "/after.txt")) << "written after the restore";
  EXPECT_EQ(Read(Shared("team", "/after.txt")), "written after the restore");
  for (const auto& e : std::filesystem::recursive_directory_iterator(TeamDrive() / ".encrypted")) {
    if (e.is_regular_file()) {
      const auto bytes = Read(e.path());
      EXPECT_EQ(bytes.find("written after the restore"), std::string::npos) << e.path();
      EXPECT_EQ(bytes.find("first draft"), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(TeamSnapshots(), std::vector<std::string>{id});
}

// The same wiring on a console forced to ZFS: a mirror pool of the pool
// tool's stand-in with the owner's personal drive on it.
class ZfsDriveRestoreWiringTest : public testing::ZfsWiring<DriveRestoreWiringTest> {};

// On ZFS the restore is accepted (202) and runs in the background: it
// removes the newer snapshots and brings the old content back, with no SMB
// session closed.
TEST_F(ZfsDriveRestoreWiringTest, ARestoreIsAcceptedAndRemovesTheNewerSnapshots) {
  if (!Ready()) return;
  StartZfs();
  if (HasFatalFailure()) return;
  const auto plan = Personal("olga", "/plan.txt");
  const auto taken = TakeTwo(plan);
  const std::string first = taken.first;
  ASSERT_FALSE(first.empty() || taken.second.empty());
  std::ofstream(plan, std::ios::trunc) << "third plan";
  // Both takes are recorded as succeeded runs.
  ASSERT_TRUE(Eventually([&] {
    return app_->RawDB()
               ->MustQueryRow("SELECT COUNT(*) AS n FROM personal_drive_snapshot_runs WHERE user_id = $1 AND "
                              "status = 'succeeded'",
                              {owner_.basic.id.String()})
               .Get<std::int64_t>("n") == 2;
  }, 30s)) << Logs();

  auto client = testing::DialClientEvents(app_->InternalAddr(), owner_);
  ASSERT_TRUE(client);
  const std::size_t status_runs = SmbStatusRuns();
  const auto accepted = Send("POST", "/api/v1/snapshots/mydrive/" + first + "/restorations", owner_);
  ASSERT_EQ(accepted.status, 202) << accepted.body << Logs();
  EXPECT_EQ(json::parse(accepted.body).value("data", ""), "Accepted") << accepted.body;
  EXPECT_TRUE(Eventually([&] { return OwnerSnapshots() == std::vector<std::string>{first}; }, 30s)) << Logs();
  EXPECT_TRUE(Eventually([&] { return Read(plan) == "first plan"; }, 30s)) << Logs();
  EXPECT_TRUE(HearsRestoreSucceeded(*client)) << "the owner's client hears of the restore" << Logs();
  EXPECT_EQ(SmbStatusRuns(), status_runs) << "no SMB session is closed on ZFS";
}

}  // namespace
}  // namespace sundrel::cmd
