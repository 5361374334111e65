// The shadow accounts through the start-up wiring against platformd's
// daemon, directory and console core over a real PostgreSQL: credentials
// sealed with the MAC the console core reports, the steps after set-up (the
// SMB permission list, the shadow-account check) and the user service's
// hooks reaching the manager.
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/daemon.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring.h"
#include "cmd/sundrel/wiring_families.h"
#include "cmd/sundrel/wiring_platformd_fixture.h"
#include "internal/access/lookups.h"
#include "internal/model/store.h"
#include "internal/shadowuser/manager.h"
#include "internal/storage/multipool/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/backup/manager.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/ncore/core_client.h"
#include "pkg/sealedbox/sealedbox.h"
#include "internal/storage/service.h"
#include "platform/testing/eventually.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;
using sundrel::platform::testing::Eventually;

bool Resolves(const std::string& name) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr;
}

class ShadowUsersWiringTest : public testing::WiringPlatformdTest {
 protected:
  nlohmann::json ExtraConfig() const override {
    return {{"secretPassword", {{"decryptKey", (dir_ / "secret.key").string()}}},
            {"remoteBackup", {{"oauth2", {{"tokenKey", (dir_ / "token.key").string()}}}}},
            {"http", {{"internal", {{"address", "127.0.0.1"}, {"port", 0}}},
                      {"public", {{"address", "127.0.0.1"}, {"port", 0}}}}}};
  }
  void WriteKey() {
    const auto key = dir_ / "secret.key";
    std::ofstream(key) << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  }
  sundrel::model::User Stored(const sundrel::model::Uuid& id) { return sundrel::access::GetUserByID(*app_->RawDB(), id); }
  // A user service kept past the users family, as a route would keep it;
  // it goes after the wiring.
  std::shared_ptr<sundrel::userservice::UserService> kept_users_;
  nlohmann::json Samba() { return control().Call("GET", "/zdcd/state")["samba"]; }
};

TEST_F(ShadowUsersWiringTest, CredentialsTheStepsAfterSetUpAndTheHooksReachTheManager) {
  if (!Ready()) return;
  WriteKey();
  // Active users of the directory, there before the program starts.
  const auto sam_id = AddUser("sam", false).basic.id;
  const auto gone_id = AddUser("gone", false).basic.id;
  for (const auto& [id, name] : {std::pair{sam_id, "sam"}, std::pair{gone_id, "gone"}}) {
    nlohmann::json entry = {{"username", name}, {"status", "active"}, {"user_status", "active"}};
    control().Call("PUT", "/directory/users/" + id.String(), &entry);
  }
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->users && s_->users->ShadowUsers());
  StartServers();  // connects the console core
  // The console core's system information, as its observer fetches it.
  ASSERT_TRUE(Eventually([&] {
    return !app_->NCore().SysInfoSnapshot().mac.empty();
  }, 15s)) << "the console's MAC";

  const auto sam = Stored(sam_id);
  const auto cred = s_->users->ShadowUsers()->GetUserCred(sam);
  EXPECT_TRUE(Resolves(cred.username));
  const auto gone = Stored(gone_id);
  const auto gone_cred = s_->users->ShadowUsers()->GetUserCred(gone);
  app_->RawDB()->Exec("DELETE FROM users WHERE id = $1", {gone.basic.id.String()});

  s_->after_setup.Run(app_->Logger("app"));

  EXPECT_FALSE(Resolves(gone_cred.username)) << "the check removes the account of a user that is gone";
  EXPECT_TRUE(Resolves(cred.username));
  std::set<std::string> listed;
  const nlohmann::json samba = Samba();
  for (const auto& p : samba["permissions"]) listed.insert(p.value("username", ""));
  EXPECT_TRUE(listed.contains("sam")) << samba.dump();
  EXPECT_TRUE(listed.contains(cred.username));
  EXPECT_FALSE(listed.contains(gone_cred.username));

  // The user service's status hooks reach the manager.
  auto off = sam;
  off.status = "deactivated";
  s_->users->Service().RunPostUserStatusUpdateFns(off);
  EXPECT_FALSE(Resolves(cred.username));
  EXPECT_EQ(app_->RawDB()->MustQueryRow("SELECT count(*) AS n FROM shadow_user_secrets").Get<std::int64_t>("n"), 0);
}

// Once the users family goes, the user service that outlives it no longer
// reaches the family's shadow accounts through its status hooks.
TEST_F(ShadowUsersWiringTest, TheUsersFamilyTakesItsHooksBackWhenItGoes) {
  if (!Ready()) return;
  WriteKey();
  const auto sam_id = AddUser("sam", false).basic.id;
  nlohmann::json entry = {{"username", "sam"}, {"status", "active"}, {"user_status", "active"}};
  control().Call("PUT", "/directory/users/" + sam_id.String(), &entry);
  InitApplication(*app_, *s_);
  ASSERT_TRUE(s_->users && s_->users->ShadowUsers());
  StartServers();
  ASSERT_TRUE(Eventually([&] {
    return !app_->NCore().SysInfoSnapshot().mac.empty();
  }, 15s)) << "the console's MAC";
  const auto sam = Stored(sam_id);
  const auto cred = s_->users->ShadowUsers()->GetUserCred(sam);
  ASSERT_TRUE(Resolves(cred.username));

  kept_users_ = s_->users->SharedService();
  s_->users.reset();
  auto off = sam;
  off.status = "deactivated";
  kept_users_->RunPostUserStatusUpdateFns(off);
  EXPECT_TRUE(Resolves(cred.username)) << "a hook of the family that went ran";
  kept_users_->StopBackground();
}

// A restore through the console backup: the pools are provisioned again,
// and the personal drives' consistency among the provisioning hooks brings
// the pool's trash and the removed users' profiles together; then the
// clean-up removes a shadow share and account that no record backs.
// A start without the sealing key and the account credential key makes
// both, readable by the program alone.
TEST_F(ShadowUsersWiringTest, AStartWithoutItsKeysMakesThemOwnerOnly) {
  if (!Ready()) return;
  for (const char* name : {"secret.key", "token.key"}) ASSERT_FALSE(std::filesystem::exists(dir_ / name));
  InitApplication(*app_, *s_);
  for (const char* name : {"secret.key", "token.key"}) {
    const auto key = dir_ / name;
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0) << name << Logs();
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(sundrel::sealedbox::ReadKeyFile(key.string()).size(), 32u) << name;
  }
}

// A start keeps the key it finds byte for byte, also one of the wrong mode
// (the start-up check of the hidden accounts then says why it cannot use it).
TEST_F(ShadowUsersWiringTest, AStartKeepsTheSealingKeyItFinds) {
  if (!Ready()) return;
  WriteKey();
  const auto key = dir_ / "secret.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  InitApplication(*app_, *s_);
  std::ifstream in(key);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ShadowUsersWiringTest, ARestoreReconcilesTheTrashWithProfilesAndRemovesOrphanedShadowAccounts) {
  if (!Ready()) return;
  namespace fs = std::filesystem;
  WriteKey();
  InitApplication(*app_, *s_);
  ASSERT_TRUE(Eventually([&] { return s_->storage->Service()->GetStorage().disks.size() >= 2; }, 15s)) << "the disk stream";
  const std::string id = CreatePool();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return s_->storage->Pools()->GetProvisionState(id) == 2; }, 20s)) << Logs();

  // The trash holds B; the removed users' profiles are A (bound to no pool)
  // and C (on this pool), whose drives are gone.
  fs::create_directories(s_->console.service_paths.GetServicePathUserTrashcanDir(id) + "/B");
  for (const auto& [name, pool] : {std::pair<std::string, std::string>{"A", ""}, {"C", id}}) {
    sundrel::model::Policy p;
    p.basic.id = sundrel::model::Uuid::NewRandom();
    p.name = name;
    p.quota = -1;
    p.type = "personal";
    p.storage_pool_id = pool;
    sundrel::model::CreatePolicy(*app_->RawDB(), p);
  }
  const std::string orphan = sundrel::model::GenShadowUsername(sundrel::model::Uuid::NewRandom());
  s_->zdc->CreateLocalUser(orphan, "orphan-password-1", false);
  s_->zdc->SambaShadowShareUpdate(
      orphan, orphan, "someone",
      {sundrel::client::WithRootPath(s_->console.service_paths.GetServicePathByStoragePoolID(id)->String())});
  ASSERT_TRUE(Resolves(orphan));

  const std::string exported = (dir_ / "export").string();
  app_->BackupManager().Backup({.dir = exported});
  app_->BackupManager().Restore({.dir = exported});

  auto profiles = [&](const std::string& name) {
    return app_->RawDB()
        ->MustQueryRow("SELECT count(*) AS n FROM policies WHERE name = $1 AND quota = -1 AND type = 'personal'", {name})
        .Get<std::int64_t>("n");
  };
  EXPECT_TRUE(Eventually([&] { return profiles("B") == 1; }, 20s)) << "recovered from the trash\n" << Logs();
  EXPECT_EQ(profiles("A"), 0);
  EXPECT_EQ(profiles("C"), 0);
  EXPECT_FALSE(Resolves(orphan));
  EXPECT_FALSE(Samba()["shadow_shares"].contains(orphan));
}

}  // namespace
}  // namespace sundrel::cmd
