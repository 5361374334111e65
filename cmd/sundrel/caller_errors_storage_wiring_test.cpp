// A caller's mistakes on the storage, snapshot, encryption, iSCSI, data
// scrubbing, remote backup and photo backup routes through the start-up
// wiring against platformd's stand-ins over a real PostgreSQL, on LVM/Btrfs
// and on ZFS: an unknown id answers the 404 its neighbours give, a malformed
// one or a body field of the wrong type 400 naming it, and no answer names
// the server's paths.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "cmd/sundrel/zfs_wiring_testing.h"
#include "internal/features/features.h"
#include "internal/model/credential/remote_backup_credential.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "pkg/osext/run.h"
#include "platform/testing/eventually.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

// One mistake: the request, the status it answers and texts its body must
// hold.
struct Mistake {
  std::string name;
  std::string method, target;
  const sundrel::model::User* as;
  std::string body;
  int status;
  std::vector<std::string> holds = {};
};

class CallerErrorsStorageWiringTest : public testing::WiringDrivesTest {
 protected:
  void SetUp() override {
    // Local destinations are kept as remotes of platformd's rclone daemon.
    sundrel::platform::testing::Platformd::Instance().SetExtraArgs({"--rclone"});
    WiringDrivesTest::SetUp();
  }
  json ExtraConfig() const override {
    json c = WiringDrivesTest::ExtraConfig();
    std::ofstream(dir_ / "token.key") << sundrel::model::CredentialCryptor::GenerateKeyText();
    fs::permissions(dir_ / "token.key", fs::perms::owner_read | fs::perms::owner_write);
    c["remoteBackup"] = {{"oauth2", {{"tokenKey", (dir_ / "token.key").string()}}},
                         {"local", {{"rcloneOperationTimeout", "10s"}}}};
    // With the encryption configured, as on a console, snapshots are
    // checked for a lock before they are read.
    c["encryption"] = EncryptionConfig();
    return c;
  }

  // A snapshot of the owner's drive taken through the route and then
  // deleted through it: its id, which no row holds any more.
  std::string TakeAndDeleteOwnerSnapshot() {
    const std::size_t before = OwnerSnapshots().size();
    auto taken = Send("POST", "/api/v1/snapshots/mydrive", owner_, JSONHeaders(), json{{"description", "gone"}}.dump());
    EXPECT_EQ(taken.status, 200) << taken.body << Logs();
    EXPECT_TRUE(Eventually([&] { return OwnerSnapshots().size() == before + 1; }, 30s)) << Logs();
    const auto all = OwnerSnapshots();
    if (all.size() != before + 1) return "";
    const std::string id = all.back();
    auto removed = Send("DELETE", "/api/v1/snapshots/mydrive/" + id, owner_);
    EXPECT_EQ(removed.status / 100, 2) << removed.body << Logs();
    EXPECT_TRUE(Eventually([&] { return OwnerSnapshots().size() == before; }, 30s)) << Logs();
    return id;
  }

  vask::http::server::Headers JSONHeaders() const {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return h;
  }

  // The texts no answer may hold: the drives' roots and the service root.
  std::vector<std::string> ServerPaths() const {
    const sundrel::zdpath::ServicePaths& paths = s_->console.service_paths;
    std::vector<std::string> out = {"/volume", paths.GetServicePathByStoragePoolID(pool_)->String()};
    out.push_back(sundrel::zdpath::NewPersonalDrivePathByName(paths, "olga")->String());
    if (!team_.empty()) out.push_back(sundrel::zdpath::NewSharedDrivePathByName(paths, "team")->String());
    return out;
  }

  void Expect(const std::vector<Mistake>& mistakes) {
    const auto paths = ServerPaths();
    for (const auto& m : mistakes) {
      SCOPED_TRACE(m.name);
      auto r = Send(m.method, m.target, *m.as, JSONHeaders(), m.body);
      EXPECT_EQ(r.status, m.status) << m.method << " " << m.target << ": " << r.body;
      for (const auto& t : m.holds) EXPECT_NE(r.body.find(t), std::string::npos) << t << " not in " << r.body;
      for (const auto& p : paths) EXPECT_EQ(r.body.find(p), std::string::npos) << p << " in " << r.body;
    }
    if (HasFailure()) ADD_FAILURE() << Logs();
  }

  // The mistakes both backends answer alike; `gone` is a snapshot that was
  // deleted.
  std::vector<Mistake> SharedMistakes(const std::string& gone) {
    const std::string never = sundrel::model::Uuid::NewRandom().String();
    const std::string prefs = "/api/v2/photo-backup/iphone-0001/preferences";
    return {
        {"browsing a snapshot that never existed", "GET", "/api/v1/snapshot-resources/snapshot/mydrive/" + never,
         &owner_, "", 404},
        {"browsing into a snapshot that never existed", "GET",
         "/api/v1/snapshot-resources/snapshot/mydrive/" + never + "/docs", &owner_, "", 404},
        {"browsing a deleted snapshot", "GET", "/api/v1/snapshot-resources/snapshot/mydrive/" + gone, &owner_, "",
         404},
        {"restoring a snapshot that never existed", "POST", "/api/v1/snapshots/mydrive/" + never + "/restorations",
         &owner_, "", 404},
        {"restoring a deleted snapshot", "POST", "/api/v1/snapshots/mydrive/" + gone + "/restorations", &owner_, "",
         404},
        {"browsing a shared drive's snapshot that never existed", "GET",
         "/api/v1/snapshot-resources/snapshot/shared/team/" + never, &manager_, "", 404},
        {"browsing into a shared drive's snapshot that never existed", "GET",
         "/api/v1/snapshot-resources/snapshot/shared/team/" + never + "/docs", &manager_, "", 404},
        {"restoring a shared drive's snapshot that never existed", "POST",
         "/api/v1/snapshots/shared/team/" + never + "/restorations", &manager_, "", 404},
        {"lock state of an unknown pool", "GET", "/api/v1/encryption/storage/pools/nopool/lock", &owner_, "", 404},
        {"lock state of a pool id with a control byte", "GET", "/api/v1/encryption/storage/pools/a%01b/lock",
         &owner_, "", 400, {"poolId"}},
        {"lock state of an overlong pool id", "GET",
         "/api/v1/encryption/storage/pools/" + std::string(129, 'p') + "/lock", &owner_, "", 400, {"poolId"}},
        {"lock state of an unknown pool named in the query", "GET", "/api/v1/encryption/lock?poolId=nopool", &owner_,
         "", 404},
        {"scrub schedule of an unknown pool", "PUT", "/api/v2/storage/pools/nopool/data-scrubbing", &owner_,
         json{{"schedule", {{"enabled", false}}}}.dump(), 404},
        {"photo preferences with albums that are no list", "PUT", prefs, &owner_,
         json{{"albums", "not-a-list"}}.dump(), 400, {"albums"}},
        {"photo preferences with an album that is no text", "PUT", prefs, &owner_,
         json{{"albums", {"Camera", 7}}}.dump(), 400, {"albums"}},
        {"photo preferences with autoBackup that is no boolean", "PUT", prefs, &owner_,
         json{{"autoBackup", "yes"}}.dump(), 400, {"autoBackup"}},
        {"snapshot schedule enable that is no boolean", "PATCH", "/api/v1/snapshot-settings/mydrive", &owner_,
         json{{"schedule", {{"enable", "yes"}}}}.dump(), 400, {"Enable"}},
        {"snapshot settings enable that is no boolean", "PATCH", "/api/v1/snapshot-settings/mydrive", &owner_,
         json{{"enable", "yes"}}.dump(), 400, {"enable"}},
    };
  }
};

TEST_F(CallerErrorsStorageWiringTest, OnBtrfsEachMistakeAnswersItsStatus) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  if (!osext::Run({"sh", "-c", "command -v rclone"}).Succeeded()) GTEST_SKIP() << "rclone not installed";
  StartWithTeam();
  if (HasFatalFailure()) return;
  AddOwnerSnapshotSetting();
  const std::string gone = TakeAndDeleteOwnerSnapshot();
  ASSERT_FALSE(gone.empty());

  // The photo preferences' known keys of the right types are stored.
  const std::string prefs = "/api/v2/photo-backup/iphone-0001/preferences";
  const json kept = {{"autoBackup", true}, {"wifiOnly", false}, {"albums", {"Camera"}}, {"theme", 3}};
  auto put = Send("PUT", prefs, owner_, JSONHeaders(), kept.dump());
  ASSERT_EQ(put.status, 200) << put.body << Logs();

  auto connect = Send("POST", "/api/v1/systems/remote-backup/connect", manager_, JSONHeaders(),
                      json{{"type", "local"}}.dump());
  ASSERT_EQ(connect.status, 200) << connect.body << Logs();
  const std::string local = json::parse(connect.body)["data"].value("remoteId", "");
  const std::string listing = "/api/v1/systems/remote-backup/destinations/" + local + "/";
  fs::create_directories(Shared("team", "/src"));
  int tasks = 0;
  auto task = [&](const std::string& destination) {
    return json{{"name", "nightly " + std::to_string(++tasks)},
                {"schedule", {{"weekdays", "*"}, {"firstRunTime", "01:00"}, {"enable", false}}},
                {"remote", {{"type", "local"}}},
                {"sourceDirs", {"/shared/team/src"}},
                {"destinationDir", destination}}
        .dump();
  };
  const std::string stranger = sundrel::model::Uuid::NewRandom().String();
  // A task into a folder that is not there is taken; its run makes only
  // the task's own folder.
  auto created = Send("POST", "/api/v1/remote-backup/tasks", manager_, JSONHeaders(), task(team_ + "/missing/deeper"));
  ASSERT_EQ(created.status, 200) << created.body << Logs();
  const std::string into_missing = json::parse(created.body)["data"].value("id", "");

  auto mistakes = SharedMistakes(gone);
  const std::vector<Mistake> local_mistakes = {
      {"listing a folder that is not in the drive", "GET", listing + team_ + "/nope", &manager_, "", 404},
      {"listing a drive that does not exist", "GET", listing + stranger + "/x", &manager_, "", 404},
      {"listing beneath a drive id that is no id", "GET", listing + "not-a-drive/x", &manager_, "", 404},
      {"a local backup into a destination starting with /", "POST", "/api/v1/remote-backup/tasks", &manager_,
       task("/" + team_ + "/backups"), 400},
      {"a local backup into a drive that does not exist", "POST", "/api/v1/remote-backup/tasks", &manager_,
       task(stranger + "/backups"), 404},
      {"a local backup into a folder that does not exist", "POST", "/api/v1/remote-backup/run-task/" + into_missing,
       &manager_, "", 404, {team_ + "/missing/deeper", "E_DST_NOT_FOUND"}},
  };
  mistakes.insert(mistakes.end(), local_mistakes.begin(), local_mistakes.end());
  Expect(mistakes);

  // What the refused preferences left is what was stored before them.
  auto got = Send("GET", prefs, owner_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body), kept);
}

// The same on a console forced to ZFS, where restores run in the background
// and the snapshot figures and iSCSI are served.
class ZfsCallerErrorsStorageWiringTest : public testing::ZfsWiring<CallerErrorsStorageWiringTest> {};

TEST_F(ZfsCallerErrorsStorageWiringTest, OnZfsEachMistakeAnswersItsStatus) {
  if (!Ready()) GTEST_SKIP() << "no PostgreSQL";
  // The features are decided once per process: here before start-up, as on
  // a console with the target module and tools installed.
  sundrel::features::ISCSIChecks present;
  present.kernel_module = [](const std::string&) { return true; };
  present.package_installed = [](const std::string&) { return true; };
  present.package_version = [](const std::string&, const std::string&) { return true; };
  sundrel::features::InitAppFeatures(app_->Logger("features"), "ZFS", present);
  StartZfs();
  if (HasFatalFailure()) return;
  AddTeam();
  if (HasFatalFailure()) return;
  AddOwnerSnapshotSetting();
  const std::string gone = TakeAndDeleteOwnerSnapshot();
  ASSERT_FALSE(gone.empty());
  const std::string stranger = sundrel::model::Uuid::NewRandom().String();

  auto mistakes = SharedMistakes(gone);
  const std::vector<Mistake> zfs_mistakes = {
      {"snapshot figures of an unknown user", "GET", "/api/v1/systems/storage/snapshot/personal/" + stranger,
       &manager_, "", 404},
      {"snapshot figures of an unknown shared drive", "GET", "/api/v1/systems/storage/snapshot/shared/Nope",
       &manager_, "", 404},
      {"change of an unknown iSCSI host group", "PATCH", "/api/v2/iscsi/host-groups/" + stranger, &manager_,
       json{{"name", "renamed"}}.dump(), 404},
  };
  mistakes.insert(mistakes.end(), zfs_mistakes.begin(), zfs_mistakes.end());
  Expect(mistakes);
}

}  // namespace
}  // namespace sundrel::cmd

