#include "internal/shadowuser/manager.h"

#include <crypt.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "internal/model/drivepath/path.h"
#include "internal/userservice/test_fixture.h"
#include "pkg/sealedbox/sealedbox.h"
#include "platform/zdcd/accounts.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::shadowuser {
namespace {

using userservice::testing::ErrorOf;
using userservice::testing::Eventually;
namespace fs = std::filesystem;
namespace pb = client::pb;
using nlohmann::json;

constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

bool Resolves(const std::string& name) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr;
}

bool HashMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
  return h != nullptr && hash == h;
}

// The manager over the user-service fixture, the daemon stand-in writing the
// sandbox's account files (so an account it makes resolves by name) and a
// sealing key of the test's own.
class ShadowUserTest : public userservice::testing::UserServiceTest {
 protected:
  void SetUp() override {
    UserServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure() || !db_) return;
    ASSERT_TRUE(platform::zdcd::AccountFilesAreCopies("/etc", layout().fs_dir + "/etc"));
    platform::zdcd::Options opts = daemon_->options();
    opts.account_dir = "/etc";
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    key_ = (dir_ / "secret.key").string();
    std::ofstream(key_) << kKey << "\n";
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
    pw_ = std::make_shared<sealedbox::SecretPassword>(key_, [this] { return mac_; });
    // The shadow shares' roots come from the manager's own service paths,
    // which put the pools below the test's folder.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((root_ / "shadow").string()),
        [] { return std::string(kPool); }));
    fs::create_directories(Root());
    manager_ = std::make_unique<Manager>(log_.Logger(), Deps{.db = db_,
                                                             .zdc = zdc_.get(),
                                                             .service_paths = &paths_,
                                                             .directory_users = [this] { return directory_users_; },
                                                             .pw = pw_,
                                                             .filesystem = [] { return std::string("Btrfs"); }});
    subscriber_ = vask::observer::subscriber::New([this](const std::any& v) {
      const auto& e = std::any_cast<const UpdateUserEvent&>(v);
      std::lock_guard lock(events_mu_);
      events_.push_back(e.type);
    });
    manager_->Observable().Register(subscriber_);
  }

  void TearDown() override {
    if (manager_) {
      manager_->WaitAnnouncements();
      // Accounts outlive a test in the sandbox's files: remove the ones made.
      for (const auto& name : made_) {
        if (Resolves(name)) {
          try {
            zdc_->UserDel(name);
          } catch (const std::exception&) {
          }
        }
      }
    }
    manager_.reset();
    UserServiceTest::TearDown();
  }

  // A stored user applying a stored profile on the pool.
  model::User User(std::int64_t quota, bool enable = true, bool manager = false, std::string status = "active") {
    model::User u = NewUser("u" + model::Uuid::NewRandom().String().substr(0, 8), "", status);
    auto profile = ProfileOf(u, quota, enable);
    model::CreatePolicy(*db_, profile);
    u.applied_policy = std::make_shared<model::Policy>(profile);
    if (manager) u.group_ids = {model::ManagerGroupID};
    made_.push_back(model::GenShadowUsername(u.basic.id));
    return u;
  }
  json Samba() const { return daemon_->State()["samba"]; }
  std::string Hash(const std::string& name) const { return platform::zdcd::AccountFiles("/etc").PasswordHash(name); }
  std::int64_t Rows(const model::Uuid& id) const {
    return db_->MustQueryRow("SELECT count(*) AS n FROM shadow_user_secrets WHERE user_id = $1", {id.String()})
        .Get<std::int64_t>("n");
  }
  std::string Sealed(const model::Uuid& id) const {
    auto b = db_->MustQueryRow(
                    "SELECT d.message FROM drive_secrets d JOIN shadow_user_secrets s ON s.secret_id = d.id "
                    "WHERE s.user_id = $1",
                    {id.String()})
                 .Get<vask::database::Bytes>("message");
    return std::string(b.begin(), b.end());
  }
  std::vector<std::string> Events() {
    manager_->WaitAnnouncements();
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::string Root() const { return paths_.GetServicePathByStoragePoolID(kPool)->String(); }

  zdpath::ServicePaths paths_;

  std::string key_;
  std::string mac_ = "00:11:22:33:44:55";
  std::shared_ptr<sealedbox::SecretPassword> pw_;
  std::unique_ptr<Manager> manager_;
  std::vector<model::NosUser> directory_users_;
  std::shared_ptr<vask::observer::subscriber::Subscriber> subscriber_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
  std::vector<std::string> made_;
};

TEST_F(ShadowUserTest, FirstCredentialMakesTheAccountTheRowsAndTheShare) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto u = User(10);
  const auto cred = manager_->GetUserCred(u);
  EXPECT_EQ(cred.username, model::GenShadowUsername(u.basic.id));
  EXPECT_EQ(cred.username.size(), 32u);
  EXPECT_EQ(cred.password.size(), 32u);
  EXPECT_TRUE(Resolves(cred.username)) << "the account is visible to a look-up by name";
  EXPECT_TRUE(HashMatches(cred.password, Hash(cred.username)));
  EXPECT_EQ(Rows(u.basic.id), 1);
  const json share = Samba()["shadow_shares"][cred.username];
  EXPECT_EQ(share.value("valid_user", ""), cred.username);
  EXPECT_EQ(share.value("map_to_user", ""), u.username);
  EXPECT_EQ(share.value("root_path", ""), Root());
  EXPECT_EQ(Events(), std::vector<std::string>{"create"});

  // The stored password answers the next call; nothing is announced.
  EXPECT_EQ(manager_->GetUserCred(u).password, cred.password);
  EXPECT_EQ(Calls(pb::OP_USER_ADD).size(), 1u);
  EXPECT_EQ([&] { for (const auto& l : log_.Lines()) if (l.find(cred.password) != std::string::npos) return true; return false; }(), false) << "the password never reaches the log";
}

TEST_F(ShadowUserTest, AUserWithoutIdNameOrProfileIsRefusedBeforeAnyWork) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto good = User(10);
  struct Case {
    const char* name;
    std::function<void(model::User&)> spoil;
  } cases[] = {
      {"nil id", [](model::User& u) { u.basic.id = model::Uuid(); }},
      {"empty name", [](model::User& u) { u.username.clear(); }},
      {"no profile", [](model::User& u) { u.applied_policy.reset(); }},
  };
  for (const auto& c : cases) {
    model::User u = good;
    c.spoil(u);
    EXPECT_EQ(ErrorOf([&] { manager_->GetUserCred(u); }).code(), "invalid user") << c.name;
    EXPECT_EQ(ErrorOf([&] { manager_->ResetUserCred(u); }).code(), "invalid user") << c.name;
  }
  EXPECT_TRUE(daemon_->Requests().empty());
  EXPECT_EQ(db_->MustQueryRow("SELECT count(*) AS n FROM shadow_user_secrets").Get<std::int64_t>("n"), 0);
}

TEST_F(ShadowUserTest, ConcurrentFirstCallsMakeOneAccountAndAgreeOnItsPassword) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto u = User(10);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = manager_->GetUserCred(u).password; });
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_TRUE(HashMatches(got[0], Hash(model::GenShadowUsername(u.basic.id))));
  EXPECT_EQ(Calls(pb::OP_USER_ADD).size(), 1u);
  EXPECT_EQ(Rows(u.basic.id), 1);
}

TEST_F(ShadowUserTest, EveryResetReachesTheSubscribersAndTheAccount) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto u = User(0);
  const auto first = manager_->GetUserCred(u);
  EXPECT_FALSE(Samba()["shadow_shares"].contains(first.username)) << "no personal drive, no share";
  const auto a = manager_->ResetUserCred(u);
  const auto b = manager_->ResetUserCred(u);
  EXPECT_NE(a.password, first.password);
  EXPECT_NE(b.password, a.password);
  EXPECT_EQ(manager_->GetUserCred(u).password, b.password);
  EXPECT_TRUE(HashMatches(b.password, Hash(first.username)));
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "update"), 2);
}

TEST_F(ShadowUserTest, AStoredPasswordThatDoesNotOpenIsRenewed) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto u = User(10);
  const auto first = manager_->GetUserCred(u);
  // Sealed with the older derivation: the credential request does not try it.
  db_->Exec("UPDATE drive_secrets SET message = $1 WHERE id = (SELECT secret_id FROM shadow_user_secrets WHERE user_id = $2)",
            {[&] {
               auto s = pw_->Encrypt(first.password, {sealedbox::WithNonceHashTime(5)});
               return vask::database::Bytes(s.begin(), s.end());
             }(),
             u.basic.id.String()});
  const auto renewed = manager_->GetUserCred(u);
  EXPECT_NE(renewed.password, first.password);
  EXPECT_TRUE(HashMatches(renewed.password, Hash(first.username)));
}

TEST_F(ShadowUserTest, ManagersAreSmbAdministratorsWhileInTheGroup) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto u = User(10, true, true);
  const auto cred = manager_->GetUserCred(u);
  EXPECT_TRUE(Samba()["admins"].value(cred.username, false));
  auto groups = manager_->PostUserGroupsChange();
  daemon_->ClearRequests();
  groups(u.basic.id, {model::ManagerGroupID}, {model::ManagerGroupID});
  EXPECT_TRUE(daemon_->Requests().empty()) << "membership unchanged: no daemon call";
  groups(u.basic.id, {model::ManagerGroupID}, {});
  EXPECT_FALSE(Samba()["admins"].value(cred.username, true));
  groups(u.basic.id, {}, {model::ManagerGroupID});
  EXPECT_TRUE(Samba()["admins"].value(cred.username, false));
}

TEST_F(ShadowUserTest, StatusAndDeletionHooksRemoveRowsShareAndAccount) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  for (const char* status : {"pending", "active"}) {
    auto u = User(10);
    const auto cred = manager_->GetUserCred(u);
    u.status = status;
    manager_->PostUserStatusUpdate()(u);
    EXPECT_TRUE(Resolves(cred.username)) << status << " leaves the account";
  }
  auto u = User(10);
  const auto cred = manager_->GetUserCred(u);
  u.status = "deactivated";
  manager_->PostUserStatusUpdate()(u);
  EXPECT_EQ(Rows(u.basic.id), 0);
  EXPECT_FALSE(Samba()["shadow_shares"].contains(cred.username));
  EXPECT_FALSE(Resolves(cred.username));
  EXPECT_EQ(Events().back(), "delete");

  // Without an account only the rows go, and nothing is announced.
  auto v = User(10);
  manager_->GetUserCred(v);
  zdc_->UserDel(model::GenShadowUsername(v.basic.id));
  const auto before = Events().size();
  manager_->PreUserDelete()(v);
  EXPECT_EQ(Rows(v.basic.id), 0);
  EXPECT_EQ(Events().size(), before);
}

TEST_F(ShadowUserTest, RenamesAndDriveUpdatesFollowTheShare) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto u = User(10);
  const auto cred = manager_->GetUserCred(u);
  manager_->PostUsernameChange()(u, "renamed1");
  EXPECT_EQ(Samba()["shadow_shares"][cred.username].value("map_to_user", ""), "renamed1");

  auto off = *u.applied_policy;
  off.quota = 0;
  manager_->PostPersonalDriveStatusUpdate()(u.username, "", off);
  EXPECT_FALSE(Samba()["shadow_shares"].contains(cred.username));
  manager_->PostPersonalDriveStatusUpdate()(u.username, "", *u.applied_policy);
  EXPECT_EQ(Samba()["shadow_shares"][cred.username].value("map_to_user", ""), u.username);

  // A profile no user applies: the nil id's name, no account, nothing done.
  daemon_->ClearRequests();
  auto stray = off;
  stray.basic.id = model::Uuid::NewRandom();
  manager_->PostPersonalDriveStatusUpdate()("x", "", stray);
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(ShadowUserTest, StartUpCheckResealsRemovesAndReconcilesShares) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto slow = User(10);
  const auto slow_cred = manager_->GetUserCred(slow);
  db_->Exec("UPDATE drive_secrets SET message = $1 WHERE id = (SELECT secret_id FROM shadow_user_secrets WHERE user_id = $2)",
            {[&] {
               auto s = pw_->Encrypt(slow_cred.password, {sealedbox::WithNonceHashTime(5)});
               return vask::database::Bytes(s.begin(), s.end());
             }(),
             slow.basic.id.String()});
  auto gone = User(10);
  const auto gone_cred = manager_->GetUserCred(gone);
  db_->Exec("DELETE FROM users WHERE id = $1", {gone.basic.id.String()});
  auto inactive = User(10);
  const auto inactive_cred = manager_->GetUserCred(inactive);
  db_->Exec("UPDATE users SET status = 'deactivated' WHERE id = $1", {inactive.basic.id.String()});
  auto broken = User(10);
  const auto broken_cred = manager_->GetUserCred(broken);
  db_->Exec("UPDATE drive_secrets SET message = $1 WHERE id = (SELECT secret_id FROM shadow_user_secrets WHERE user_id = $2)",
            {vask::database::Bytes(48, 7), broken.basic.id.String()});
  auto moved = User(10);
  const auto moved_cred = manager_->GetUserCred(moved);
  zdc_->SambaShadowShareUpdate(moved_cred.username, moved_cred.username, moved.username,
                               {client::WithRootPath("/elsewhere"), client::WithFilesystem(client::SambaShareFilesystem::kBtrfs)});
  zdc_->SambaShadowShareUpdate("stray-share", "qxshd-nobody", "nobody", {client::WithRootPath(Root())});
  const auto before = Events().size();

  manager_->Init();

  EXPECT_EQ(pw_->Decrypt(Sealed(slow.basic.id), {sealedbox::WithNonceHashTime(1)}), slow_cred.password)
      << "resealed with time cost 1, password unchanged";
  EXPECT_TRUE(HashMatches(slow_cred.password, Hash(slow_cred.username)));
  for (const auto* c : {&gone_cred, &inactive_cred, &broken_cred}) {
    EXPECT_FALSE(Resolves(c->username)) << c->username;
    EXPECT_FALSE(Samba()["shadow_shares"].contains(c->username)) << c->username;
  }
  EXPECT_EQ(Rows(gone.basic.id), 0);
  EXPECT_EQ(Rows(inactive.basic.id), 0);
  EXPECT_EQ(Rows(broken.basic.id), 0) << "opens with neither time cost";
  EXPECT_FALSE(Samba()["shadow_shares"].contains("stray-share"));
  EXPECT_EQ(Samba()["shadow_shares"][moved_cred.username].value("root_path", ""), Root());
  auto events = Events();
  EXPECT_EQ(std::count(events.begin() + static_cast<long>(before), events.end(), "delete"), 3);
  EXPECT_EQ(events.size(), before + 3) << "the reseal is not announced";
}

// A sealing key that cannot be used says nothing about the stored values:
// every account, row and share stays, and the next start with a usable key
// checks them again, removing only the value that does not open under it.
TEST_F(ShadowUserTest, StartUpCheckKeepsEveryAccountWhileTheKeyCannotBeUsed) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto SetSealed = [&](const model::Uuid& id, const std::string& sealed) {
    db_->Exec("UPDATE drive_secrets SET message = $1 WHERE id = (SELECT secret_id FROM shadow_user_secrets WHERE user_id = $2)",
              {vask::database::Bytes(sealed.begin(), sealed.end()), id.String()});
  };
  auto fast = User(10);
  const auto fast_cred = manager_->GetUserCred(fast);
  auto slow = User(10);
  const auto slow_cred = manager_->GetUserCred(slow);
  SetSealed(slow.basic.id, pw_->Encrypt(slow_cred.password, {sealedbox::WithNonceHashTime(5)}));
  // Sealed under another key with the same MAC: it never opens here.
  auto foreign = User(10);
  const auto foreign_cred = manager_->GetUserCred(foreign);
  const std::string other_key = (dir_ / "other.key").string();
  std::ofstream(other_key) << sealedbox::Box::GenerateKeyText() << "\n";
  ASSERT_EQ(::chmod(other_key.c_str(), 0600), 0);
  SetSealed(foreign.basic.id, sealedbox::SecretPassword(other_key, [this] { return mac_; })
                                  .Encrypt(foreign_cred.password, {sealedbox::WithNonceHashTime(1)}));
  const std::vector<model::Uuid> ids = {fast.basic.id, slow.basic.id, foreign.basic.id};
  const std::vector<const Credential*> creds = {&fast_cred, &slow_cred, &foreign_cred};
  std::map<model::Uuid, std::string> sealed_before;
  for (const auto& id : ids) sealed_before[id] = Sealed(id);
  const std::string moved_key = key_ + ".away";

  struct Case {
    const char* name;
    std::function<void()> breaks, mends;
  };
  const std::vector<Case> cases = {
      {"key file readable by others", [&] { ASSERT_EQ(::chmod(key_.c_str(), 0644), 0); },
       [&] { ASSERT_EQ(::chmod(key_.c_str(), 0600), 0); }},
      {"key file missing", [&] { fs::rename(key_, moved_key); }, [&] { fs::rename(moved_key, key_); }},
      {"console MAC not known", [&] { mac_.clear(); }, [&] { mac_ = "00:11:22:33:44:55"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events_before = Events().size();
    const auto logged_before = log_.Count("keeping the account until the next start");
    c.breaks();
    manager_->Init();
    c.mends();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(Rows(ids[i]), 1) << creds[i]->username;
      EXPECT_EQ(Sealed(ids[i]), sealed_before[ids[i]]) << creds[i]->username;
      EXPECT_TRUE(Resolves(creds[i]->username)) << creds[i]->username;
      EXPECT_TRUE(HashMatches(creds[i]->password, Hash(creds[i]->username))) << creds[i]->username;
      EXPECT_TRUE(Samba()["shadow_shares"].contains(creds[i]->username)) << creds[i]->username;
    }
    EXPECT_EQ(Events().size(), events_before) << "nothing removed, nothing announced";
    EXPECT_EQ(log_.Count("keeping the account until the next start"), logged_before + static_cast<int>(ids.size()));
  }

  // The next start with a usable key.
  manager_->Init();
  EXPECT_EQ(pw_->Decrypt(Sealed(fast.basic.id), {sealedbox::WithNonceHashTime(1)}), fast_cred.password);
  EXPECT_EQ(pw_->Decrypt(Sealed(slow.basic.id), {sealedbox::WithNonceHashTime(1)}), slow_cred.password)
      << "resealed with time cost 1";
  for (const auto* c : {&fast_cred, &slow_cred}) {
    EXPECT_TRUE(Resolves(c->username)) << c->username;
    EXPECT_TRUE(Samba()["shadow_shares"].contains(c->username)) << c->username;
  }
  EXPECT_EQ(Rows(foreign.basic.id), 0) << "a value that fails under a usable key is removed";
  EXPECT_FALSE(Resolves(foreign_cred.username));
  EXPECT_FALSE(Samba()["shadow_shares"].contains(foreign_cred.username));
  auto events = Events();
  EXPECT_EQ(events.back(), "delete");
}

TEST_F(ShadowUserTest, CleanupAfterRestoreRemovesOrphansOnly) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto kept = User(10);
  const auto kept_cred = manager_->GetUserCred(kept);
  const std::string orphan = model::GenShadowUsername(model::Uuid::NewRandom());
  made_.push_back(orphan);
  zdc_->CreateLocalUser(orphan, "pw-of-orphan", false);
  zdc_->SambaShadowShareUpdate(orphan, orphan, "someone", {client::WithRootPath(Root())});
  zdc_->SambaShadowShareUpdate("short", "qxshd-short", "someone", {client::WithRootPath(Root())});
  const auto rows = db_->MustQueryRow("SELECT count(*) AS n FROM drive_secrets").Get<std::int64_t>("n");

  manager_->CleanupOrphanedShadowUsers();

  EXPECT_FALSE(Resolves(orphan));
  EXPECT_FALSE(Samba()["shadow_shares"].contains(orphan));
  EXPECT_TRUE(Samba()["shadow_shares"].contains("short")) << "not a 32-character shadow name";
  EXPECT_TRUE(Resolves(kept_cred.username));
  EXPECT_TRUE(Samba()["shadow_shares"].contains(kept_cred.username));
  EXPECT_EQ(db_->MustQueryRow("SELECT count(*) AS n FROM drive_secrets").Get<std::int64_t>("n"), rows);
}

TEST_F(ShadowUserTest, TheEncryptionEndOfAPersonalDriveRewritesItsShare) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto u = User(10);
  const auto cred = manager_->GetUserCred(u);
  db_->Exec("INSERT INTO personal_drive_encryptions (id, status, policy_id) VALUES ($1, 'encrypted', $2)",
            {model::Uuid::NewRandom().String(), u.applied_policy_id.String()});
  auto hook = manager_->PostEncryptionTerminalSuccess();
  hook("encrypt", model::drivepath::NewPathHelperFromMyDrive(paths_, u.username, "/"), u.applied_policy_id);
  EXPECT_TRUE(Samba()["shadow_shares"][cred.username].value("is_encrypted", false));
  const auto err = ErrorOf([&] {
    hook("encrypt", model::drivepath::NewPathHelperFromMyDrive(paths_, u.username, "/"), model::Uuid::NewRandom());
  });
  EXPECT_EQ(std::string(err.what()).rfind("get user ", 0), 0u) << err.what();
}

}  // namespace
}  // namespace sundrel::shadowuser
