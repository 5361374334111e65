// The SMB recycle bins through the start-up wiring against platformd's
// stand-ins over a real PostgreSQL: the v1 edit route switches a shared
// drive's bin and its share document follows; a trash linked out of the
// drive fails the edit with its code; the personal switch reaches the
// daemon stand-in.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/sundrel/recycle_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/recycle/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/storage/service.h"
#include "internal/zdpath/drive_path.h"
#include "orvane/internal/application/application.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecycleWiringTest : public testing::WiringDrivesTest {
 protected:
  fs::path Trash(const std::string& drive) const {
    return fs::path(sundrel::zdpath::NewSharedDrivePathByName(s_->console.service_paths, drive)->String()) / ".trashcan";
  }
  // lstat does not follow links, so a trash that is a symlink reports the link's own mode. The
  // failure value 01000000 lies above the 07777 mask and can never equal a real result.
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 01000000;
    return st.st_mode & 07777;
  }
  vask::http::server::testing::ClientResponse Patch(const std::string& drive, const json& body) {
    vask::http::server::Headers h;
    h.Set("Content-Type", "application/json");
    return Send("PATCH", "/api/v1/shared/" + drive, manager_, h, body.dump());
  }
  bool Flag(const std::string& id) {
    return app_->RawDB()
        ->MustQueryRow("SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1", {id})
        .Get<bool>(0);
  }
  // The share document the daemon stand-in last installed for the drive.
  json Share(const std::string& id) {
    // The state keeps each share document as a string of JSON inside the JSON state, hence the
    // second parse. A drive without a document gives null.
    const json shares = control().ZdcdState()["samba"]["shares"];
    if (!shares.contains(id)) return json();
    return json::parse(shares[id].get<std::string>());
  }
  std::vector<std::string> RecycleRequests() {
    std::vector<std::string> out;
    for (const auto& r : control().ZdcdRequests()) {
      // An entry without an "op" counts as an empty string and is skipped. The order of the
      // requests is kept, so tests can compare the whole list.
      const std::string op = r.value("op", "");
      if (op.find("RECYCLE") != std::string::npos) out.push_back(op);
    }
    return out;
  }
};

TEST_F(RecycleWiringTest, TheEditRouteSwitchesTheBinAndTheShareFollows) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(s_->recycle);
  fs::create_directories(Trash("team"));
  // The mode is set explicitly because create_directories is subject to the umask. Starting from
  // 0755 makes the 0770 expected below the work of the edit: the group gains write and others lose
  // read and search.
  fs::permissions(Trash("team"), fs::perms(0755));

  auto r = Patch("team", {{"sambaRecycleEnabled", true}});
  ASSERT_EQ(r.status, 200) << r.body << "\n" << Logs();
  EXPECT_EQ(Mode(Trash("team")), 0770u);
  EXPECT_TRUE(Flag(team_));
  EXPECT_EQ(Share(team_)["share_drive"].value("samba_recycle_enabled", false), true) << Share(team_).dump();

  auto got = Send("GET", "/api/v1/shared/team", manager_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["data"].value("sambaRecycleStatus", ""), "optimal") << got.body;

  r = Patch("team", {{"sambaRecycleEnabled", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Flag(team_));
  // Off is expressed by leaving the key out of the document, not by a false value, so this checks
  // absence where the switched-on case reads true.
  EXPECT_FALSE(Share(team_)["share_drive"].contains("samba_recycle_enabled")) << Share(team_).dump();
}

TEST_F(RecycleWiringTest, ATrashLinkedOutOfTheDriveFailsTheEditWithItsCode) {
  if (!Ready()) return;
  StartWithTeam();
  if (HasFatalFailure()) return;
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The target starts at 0700, so an edit that followed the link and applied the trash's 0770
  // would show in the mode check below.
  fs::permissions(outside, fs::perms(0700));
  // The link can only be created once nothing else stands at the trash's path; remove_all also
  // accepts a path that does not exist.
  fs::remove_all(Trash("team"));
  fs::create_directory_symlink(outside, Trash("team"));

  auto r = Patch("team", {{"sambaRecycleEnabled", true}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("E_SAMBA_RECYCLE_MIGRATE_FAILED"), std::string::npos) << r.body;
  EXPECT_FALSE(Flag(team_));
  EXPECT_EQ(Mode(outside), 0700u);
  // The failure row has to be there although the edit itself failed and the drive's flag stayed
  // off.
  EXPECT_TRUE(app_->RawDB()->QueryRow(
      "SELECT 1 FROM samba_recycle_migration_failures WHERE drive_id = $1 AND drive_type = 'shared'", {team_}));
  EXPECT_FALSE(Share(team_)["share_drive"].contains("samba_recycle_enabled"));
}

TEST_F(RecycleWiringTest, TheSetUpStepAppliesThePersonalSwitchAndTheSwitchReachesTheDaemon) {
  if (!Ready()) return;
  Start();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(RecycleRequests().empty()) << "not before the set-up steps";
  // Run logs a step's exception and goes on, so a failed set-up step would not throw here; the
  // request list on the next line is what shows that it worked.
  s_->after_setup.Run(app_->Logger("app"));
  EXPECT_EQ(RecycleRequests(), std::vector<std::string>{"OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE"})
      << "the stored switch at start-up";
  const auto teardowns = s_->teardowns.Names();
  EXPECT_NE(std::find(teardowns.begin(), teardowns.end(), "stopping recycle manager..."), teardowns.end());

  // The shared drives' pool-ready hook got the manager.
  EXPECT_NE(Logs().find("shared drive on-pool-ready completed"), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find("no recycle bin manager"), std::string::npos);

  // Drops the DEACTIVATE sent by the set-up step; the comparison below is with the complete list
  // and expects ACTIVATE alone.
  control().ClearZdcdRequests();
  s_->recycle->Manager().SetPersonalDrive(sundrel::model::NosUser{}, true);
  EXPECT_EQ(RecycleRequests(), std::vector<std::string>{"OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE"});
  EXPECT_TRUE(control().ZdcdState()["samba"].value("recycle_personal_drive", false));

  // The fault covers only the DEACTIVATE operation. The switch is on from the call above, so a
  // true read at the end means the refused false was not kept.
  control().SetZdcdFault("OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE", {.status = "STATUS_INTERNAL_SERVER_ERROR"});
  EXPECT_THROW(s_->recycle->Manager().SetPersonalDrive(sundrel::model::NosUser{}, false), std::exception);
  control().ClearZdcdFaults();
  EXPECT_TRUE(s_->recycle->Manager().PersonalDriveEnabled()) << "the refusal rolled the row back";
}

// The pools outlive the family: once it goes, a pool that becomes ready no
// longer reaches the shared drives' bin migration through it, though another
// holder (as the handlers' views do) keeps the manager.
TEST_F(RecycleWiringTest, TheFamilyTakesItsPoolHooksBackWhenItGoes) {
  if (!Ready()) return;
  using namespace std::chrono_literals;
  using sundrel::platform::testing::Eventually;
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->recycle);
  const std::shared_ptr<sundrel::recycle::Manager> kept = s_->recycle->SharedManager();
  // Registered after the family's hooks, so it runs after them.
  std::atomic<bool> ready{false};
  // `ready` is declared before this handle and so is destroyed after it, which keeps the flag
  // alive for as long as the callback is registered.
  auto after = s_->storage->Pools()->AddOnStoragePoolReadyCallback(
      [&ready](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { ready = true; });
  // Destroying the family releases its hook handle before any pool is created. `kept` still owns
  // the manager, so the missing log line at the end comes from the removed hook and not from an
  // expired weak pointer.
  s_->recycle.reset();

  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  ASSERT_FALSE(CreatePool().empty()) << Logs();
  // The absence checked next means something only after this wait: this callback was registered
  // last, so a family hook still in the list would have run, and logged, before `ready` turned
  // true.
  ASSERT_TRUE(Eventually([&] { return ready.load(); }, 30s)) << Logs();
  EXPECT_EQ(Logs().find("shared drive on-pool-ready"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace sundrel::cmd
