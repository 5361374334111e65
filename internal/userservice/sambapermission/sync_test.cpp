/*
 * Runs Sync against a real database and a test daemon, then checks the request the daemon received
 * or the line that was logged. User and Shadow prepare the rows, nos_ plays the directory, and
 * Sent turns the recorded requests back into permissions by username. Both tests are skipped when
 * the fixture has no database.
 */
#include "internal/userservice/sambapermission/sync.h"

#include "internal/model/store.h"
#include "internal/userservice/test_fixture.h"

namespace sundrel::userservice::sambapermission {
namespace {

using model::Uuid;
namespace pb = client::pb;

class SambaPermissionTest : public testing::UserServiceTest {
 protected:
  // Stores a user with a profile and adds a directory record with the same id and status, so that
  // the merge in GetUsers finds a match and leaves the status as given.
  model::User User(const std::string& name, std::string status, std::int64_t quota, bool enable = true,
                   std::string ad_logon = "") {
    model::User u = NewUser(name, std::move(ad_logon), std::move(status));
    auto profile = ProfileOf(u, quota, enable);
    model::CreatePolicy(*db_, profile);
    model::NosUser n;
    n.id = u.basic.id;
    n.username = u.username;
    n.status = u.status;
    nos_.push_back(n);
    return u;
  }
  std::vector<model::NosUser> nos_;
  std::map<std::string, client::SambaUserPermission> Sent() const {
    std::map<std::string, client::SambaUserPermission> out;
    for (const auto& r : Calls(pb::OP_SAMBA_USER_PERMISSION_SYNC)) {
      for (const auto& p : r.samba_user_permission_list().samba_user_permissions()) {
        // Keyed by username, so a repeated name would replace the earlier entry and not show up in
        // the size.
        out[p.username()] = {p.username(), p.has_samba_access(), p.has_personal_drive(), p.is_admin()};
      }
    }
    return out;
  }
  // Does not check that the user exists, which lets a test add a shadow account with no owner.
  void Shadow(const Uuid& user_id) {
    const Uuid secret = Uuid::NewRandom();
    db_->Exec("INSERT INTO drive_secrets (id, message) VALUES ($1, $2)", {secret.String(), vask::database::Bytes{1}});
    db_->Exec("INSERT INTO shadow_user_secrets (user_id, secret_id) VALUES ($1, $2)",
              {user_id.String(), secret.String()});
  }
};

TEST_F(SambaPermissionTest, TheListHoldsEveryUserAndShadowAccount) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto pending = User("pending1", "pending", 10);
  auto gone = User("gone1", "deactivated", 10);
  auto unknown = User("unknown1", "unknown", 10);
  auto off = User("off1", "active", 10, false);
  // Two system-named users that differ in the AD logon name: the one without it is expected to
  // have no access, the one with it has access.
  const std::string sys_name = model::GenSystemUsername(Uuid::NewRandom());
  auto sys = User(sys_name, "active", 0);
  const std::string sys_ad_name = model::GenSystemUsername(Uuid::NewRandom());
  auto sys_ad = User(sys_ad_name, "active", 0, true, "DOM\\ann");
  // This user gets neither a profile nor a directory record, so it covers the null policy columns
  // and the warning branch of GetUsers.
  model::User no_profile;
  no_profile.username = "bare1";
  no_profile.status = "active";
  model::CreateUser(*db_, no_profile);
  // Membership in this group is what makes pending1, and through it its shadow account, an
  // administrator.
  db_->Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)",
            {model::ManagerGroupID.String(), pending.basic.id.String()});
  Shadow(pending.basic.id);
  Shadow(Uuid::NewRandom());  // its user is gone

  Sync(log_.Logger(), *db_, *zdc_, [this] { return nos_; });

  const auto sent = Sent();
  // Access and drive are independent: gone1 is deactivated and loses access but keeps its drive,
  // while off1 is active with a disabled profile and gets the reverse.
  struct Want {
    std::string name;
    bool access, drive, admin;
  } wants[] = {
      {"pending1", true, true, true},
      {"gone1", false, true, false},
      {"unknown1", false, true, false},
      {"off1", true, false, false},
      {sys_name, false, false, false},
      {sys_ad_name, true, false, false},
      {"bare1", true, false, false},
      {model::GenShadowUsername(pending.basic.id), true, false, true},
  };
  for (const auto& w : wants) {
    auto it = sent.find(w.name);
    ASSERT_NE(it, sent.end()) << w.name;
    EXPECT_EQ(it->second.has_samba_access, w.access) << w.name;
    EXPECT_EQ(it->second.has_personal_drive, w.drive) << w.name;
    EXPECT_EQ(it->second.is_admin, w.admin) << w.name;
  }
  // Seven users and one of the two shadow accounts make eight; the loop above would not notice an
  // extra entry.
  EXPECT_EQ(sent.size(), std::size(wants)) << "the shadow account without its user is left out";
}

TEST_F(SambaPermissionTest, ARefusedSyncIsLoggedOnly) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  User("ann1", "active", 10);
  // The list is built as usual and only the daemon's answer fails, so the logged text must carry
  // the "zdc sync" prefix.
  daemon_->SetFault(pb::OP_SAMBA_USER_PERMISSION_SYNC, {.status = pb::STATUS_INTERNAL_SERVER_ERROR});
  Sync(log_.Logger(), *db_, *zdc_, [this] { return nos_; });
  bool logged = false;
  for (const auto& l : log_.Lines()) logged = logged || l.find("failed to sync samba user groups: zdc sync") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace sundrel::userservice::sambapermission
