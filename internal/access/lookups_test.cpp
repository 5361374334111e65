/*
 * Runs the access lookups and permission checks against a real PostgreSQL test database. The
 * fixture migrates the schema and stores a small world of users, profiles, drives and roles; the
 * tests then compare results with those rows, so a row added in SetUp can change the expected
 * counts and lists below. Directory roles come from a fake directory, not from the database. The
 * last test needs no database and shows how the lookups answer a service that is not backed by
 * PostgreSQL.
 */
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "internal/access/directory_testing.h"
#include "internal/access/lookups.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::access {
namespace {

namespace db = vask::database;
using model::Uuid;

// The database service over an already open handle.
class HandleConnection : public db::postgres::Connection {
 public:
  explicit HandleConnection(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  // Opening and shutting down do nothing, because the handle arrives already open and this class
  // only passes it on through Instance().
  void Open() override {}
  void Shutdown() override {}
  std::shared_ptr<db::DB> Instance() const override { return db_; }
  vask::logger::Logger Logger() const override { return {}; }

 private:
  std::shared_ptr<db::DB> db_;
};

// A directory record with roles: every user has "Owner" (the system key is
// matched with its case), the console owner also "owner".
model::NosUser WithRoles(std::vector<model::NosUserRole> roles, const Uuid& id = {}) {
  model::NosUser u;
  u.id = id;
  u.roles = std::move(roles);
  return u;
}

class LookupsTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp ends only that function, so it has to be
    // checked here. Without this return the migration and the inserts would run without a usable
    // database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The service wraps the fixture's own handle, so lookups that take a service see the rows
    // written below through db().
    service_ = std::make_unique<db::postgres::Service>(std::make_shared<HandleConnection>(handle()));

    profile_ = model::GenUserPolicy("p-ann", 5);
    profile_.type = "personal";
    profile_.storage_pool_id = "pool-a";
    model::CreatePolicy(db(), profile_);
    // A profile that no user applies and that is given no pool. It serves the cases where a lookup
    // finds the profile but no owner, and where an empty pool id has to be dropped.
    orphan_ = model::GenUserPolicy("removed", 0);
    orphan_.type = "personal";
    model::CreatePolicy(db(), orphan_);
    ann_.username = "ann";
    ann_.applied_policy_id = profile_.basic.id;
    model::CreateUser(db(), ann_);
    boss_.username = "boss";
    model::CreateUser(db(), boss_);
    gus_.username = "gus";
    model::CreateUser(db(), gus_);
    model::GroupsUsers m{model::ManagerGroupID, boss_.basic.id};
    model::CreateGroupsUsers(db(), m);

    team_.name = "team";
    team_.settings.storage_pool_id = "pool-a";
    model::CreateSharedDrive(db(), team_);
    other_.name = "other";
    // Same pool as the team drive, so that the pool lookup has duplicates to remove.
    other_.settings.storage_pool_id = "pool-a";
    model::CreateSharedDrive(db(), other_);
    model::SharedDrivesUsersRoles r{team_.basic.id, ann_.basic.id, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(db(), r);
    group_.name = "g";
    model::CreateGroup(db(), group_);
    // The group is an editor of the team drive, but no user is stored as its member. The
    // permission checks take the groups from their argument, so the role counts only when a test
    // passes this group's id.
    model::GroupsDrivesRoles gdr{group_.basic.id, team_.basic.id, "shared", model::RoleEditorID};
    model::CreateGroupsDrivesRoles(db(), gdr);
  }

  std::unique_ptr<db::postgres::Service> service_;
  model::Policy profile_, orphan_;
  model::User ann_, boss_, gus_;
  model::SharedDrive team_, other_;
  model::Group group_;
};

TEST_F(LookupsTest, ManagerAndOwner) {
  EXPECT_TRUE(CheckManager(*service_, boss_.basic.id));
  EXPECT_TRUE(CheckManager(*service_, std::string_view(boss_.basic.id.String())));
  EXPECT_FALSE(CheckManager(*service_, ann_.basic.id));
  EXPECT_FALSE(CheckManager(*service_, std::string_view(ann_.basic.id.String())));
  // Malformed text is an error, not "not a manager".
  EXPECT_THROW(CheckManager(*service_, std::string_view("x' OR '1'='1")), vask::errors::Error);
  // The exact list also shows that the migrations themselves put nobody in the managers group.
  EXPECT_EQ(GetAdminIDs(db()), std::vector<Uuid>{boss_.basic.id});
  testing::FakeDirectory dir(WithRoles({{"Owner", 1}}));
  // The two roles are kept apart here: ann is console owner without being a manager, and boss, a
  // manager, is not an owner.
  dir.Add(WithRoles({{"owner", 0}, {"Owner", 1}}, ann_.basic.id));
  EXPECT_TRUE(IsConsoleOwner(dir, ann_.basic.id));
  EXPECT_FALSE(IsConsoleOwner(dir, boss_.basic.id));
}

TEST_F(LookupsTest, PersonalDrivePermission) {
  EXPECT_TRUE(CheckPersonalDrivePermission(*service_, profile_.basic.id, ann_.basic.id));
  EXPECT_FALSE(CheckPersonalDrivePermission(*service_, orphan_.basic.id, ann_.basic.id));
  // boss has no applied profile, so only the managers group can explain this result.
  EXPECT_TRUE(CheckPersonalDrivePermission(*service_, profile_.basic.id, boss_.basic.id));
  try {
    CheckPersonalDrivePermission(*service_, profile_.basic.id, Uuid::NewRandom());
    // FAIL() records the failure and returns from the test, so reaching this line cannot be
    // mistaken for the expected error.
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(db::kErrRecordNotFound));
  }
}

TEST_F(LookupsTest, SharedDrivePermission) {
  testing::FakeDirectory dir(WithRoles({{"Owner", 1}}));
  // Owner and manager: the owner role decides.
  dir.Add(WithRoles({{"owner", 0}, {"Owner", 1}}, boss_.basic.id));
  const std::vector<model::Permission> view = {model::PermissionView};
  // Two permissions in one list show that holding a part is not enough: as viewer ann gets true
  // for the view list but false for this one, until the editor group is passed as well.
  const std::vector<model::Permission> upload = {model::PermissionView, model::PermissionUpload};
  struct Case {
    const char* what;
    Uuid user;
    std::string drive;
    std::vector<Uuid> groups;
    std::vector<model::Permission> perms;
    bool want;
  } cases[] = {
      {"owner on any name", boss_.basic.id, "no-such-drive", {}, upload, true},
      {"viewer by own role", ann_.basic.id, "team", {}, view, true},
      {"viewer cannot upload", ann_.basic.id, "team", {}, upload, false},
      {"upload through the group", ann_.basic.id, "team", {group_.basic.id}, upload, true},
      {"no role on the other drive", ann_.basic.id, "other", {}, view, false},
      {"empty list", gus_.basic.id, "other", {}, {}, true},
      {"hostile name", ann_.basic.id, "team' OR '1'='1", {}, view, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSharedDrivePermission(*service_, dir, c.drive, c.groups, c.perms, c.user), c.want) << c.what;
  }
  dir.SetDown(true);
  // boss is a manager and the permission list is empty, so a lenient check could answer true. The
  // expected throw shows that a directory failure is passed on instead.
  EXPECT_THROW(CheckSharedDrivePermission(*service_, dir, "team", {}, {}, boss_.basic.id), vask::errors::Error);
}

TEST_F(LookupsTest, LookupForms) {
  EXPECT_EQ(GetUserID(db(), "ann"), ann_.basic.id);
  EXPECT_THROW(GetUserID(db(), "nobody"), vask::errors::Error);
  EXPECT_EQ(GetUserByID(db(), ann_.basic.id).applied_policy->name, "p-ann");
  EXPECT_THROW(GetUserByID(db(), Uuid::NewRandom()), vask::errors::Error);
  EXPECT_EQ(GetUserIDByStorageProfileID(db(), profile_.basic.id), ann_.basic.id);
  // The profile exists but has no user, which gives the nil id and not an error.
  EXPECT_TRUE(GetUserIDByStorageProfileID(db(), orphan_.basic.id).IsNil());
  EXPECT_EQ(GetStorageProfileIDs(db()).size(), 2u);
  EXPECT_EQ(GetStorageProfileIDByUsername(db(), "ann"), profile_.basic.id);
  EXPECT_TRUE(GetStorageProfileIDByUsername(db(), "nobody").IsNil());
  EXPECT_TRUE(GetStorageProfileByID(db(), Uuid::NewRandom()).basic.id.IsNil());
  EXPECT_EQ(GetStorageProfileIDByProfileName(db(), "removed"), orphan_.basic.id);

  model::PersonalDrive pd = GetPersonalDriveByID(db(), profile_.basic.id);
  EXPECT_EQ(pd.storage_profile.quota, 5);
  EXPECT_EQ(pd.user.username, "ann");
  EXPECT_TRUE(GetPersonalDriveByID(db(), orphan_.basic.id).user.basic.id.IsNil());

  EXPECT_EQ(GetSharedDriveID(db(), "team"), team_.basic.id);
  EXPECT_THROW(GetSharedDriveID(db(), "nope"), vask::errors::Error);
  EXPECT_THROW(GetSharedDriveByID(db(), Uuid::NewRandom()), vask::errors::Error);
  EXPECT_TRUE(GetSharedDriveByName(db(), "nope").basic.id.IsNil());
  EXPECT_EQ(GetSharedDriveIDByName(db(), "other"), other_.basic.id);
  EXPECT_EQ(GetSharedDriveIDs(db()).size(), 2u);
  // The group also has a role on this drive, yet only the user with a direct role is listed.
  EXPECT_EQ(GetSharedDriveMemberIDs(db(), team_.basic.id), std::vector<std::string>{ann_.basic.id.String()});

  EXPECT_EQ(GetStoragePoolIDBySharedDriveID(db(), team_.basic.id), "pool-a");
  EXPECT_THROW(GetStoragePoolIDBySharedDriveID(db(), {}), vask::errors::Error);
  try {
    // A shared drive's id is a well-formed id that matches no storage profile, so this reaches the
    // not-found branch, and the message must carry the id that was asked for.
    GetStoragePoolIDByStorageProfileID(db(), team_.basic.id);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to get storage pool ID by storage profile id " + team_.basic.id.String() +
                                         ": record not found");
  }
  // Four drives give the pools "pool-a", empty, "pool-a" and "pool-a"; without the empty one and
  // the repeats a single entry remains.
  EXPECT_EQ(GetStoragePoolIDs(db(), {profile_.basic.id, orphan_.basic.id}, {team_.basic.id, other_.basic.id}),
            std::vector<std::string>{"pool-a"});
  EXPECT_TRUE(GetStoragePoolIDs(db(), {}, {}).empty());
}

TEST_F(LookupsTest, PathHelperMaps) {
  const zdpath::ServicePaths paths(std::make_shared<zdpath::ServicePathHelper>(
      zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths("/srv1"), [] { return std::string(); }));
  Uuid missing = Uuid::NewRandom();
  auto shared = GetSharedDrivePathHelperMap(paths, *service_, {team_.basic.id, missing});
  EXPECT_EQ(shared.helpers.size(), 1u);
  EXPECT_EQ(shared.helpers.at(team_.basic.id).SharedDriveName(), "team");
  EXPECT_EQ(shared.helpers.at(team_.basic.id).ServicePath(), "/srv1") << "the service paths handed in";
  ASSERT_TRUE(shared.missing);
  EXPECT_TRUE(shared.missing->Has(kErrDriveNotFound));

  auto personal =
      GetPersonalDrivePathHelperMap(paths, *service_, {profile_.basic.id, orphan_.basic.id, missing, Uuid::NewRandom()});
  // The profile without a user still gets a helper; only the two random ids count as missing.
  EXPECT_EQ(personal.helpers.size(), 2u);
  ASSERT_TRUE(personal.missing);
  EXPECT_TRUE(personal.missing->Has(kErrDriveNotFound));
  // Two missing drives are needed here, since the separator appears only when messages are joined.
  EXPECT_NE(std::string(personal.missing->what()).find("; "), std::string::npos);

  // A stored profile without a name is found, so it does not belong in the missing error; the
  // whole call throws instead.
  model::Policy nameless;
  nameless.basic.id = Uuid::NewRandom();
  nameless.type = "personal";
  model::CreatePolicy(db(), nameless);
  try {
    GetPersonalDrivePathHelperMap(paths, *service_, {nameless.basic.id});
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "invalid personal drive");
  }
}

// A database service of another kind: record operations find nothing.
class OtherService : public db::Service {
 public:
  // Derives from the general connection and not from the PostgreSQL one, so it has no Instance()
  // from which a database handle could be taken.
  class OtherConnection : public db::Connection {
   public:
    void Open() override {}
    void Shutdown() override {}
  };
  std::shared_ptr<db::Connection> Connection() override { return std::make_shared<OtherConnection>(); }
  void Create(const db::Model&) override {}
  void Delete(const db::Model&) override {}
  void Find(const db::ModelList&, const db::Where&) override {}
  void First(const db::Model&, const db::Where&) override {
    throw vask::errors::NotFound(std::string(db::kErrResourceNotFound), std::string(db::kErrResourceNotFound));
  }
  void Start() override {}
  void Stop() override {}
  void Update(const db::Model&, const db::Assignments&) override {}
};

TEST(LookupsWithoutPostgres, AnotherConnectionIsAnInternalError) {
  OtherService service;
  const zdpath::ServicePaths paths;
  const Uuid id = Uuid::NewRandom();
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"shared path helpers", [&] { GetSharedDrivePathHelperMap(paths, service, {id}); }},
      {"personal path helpers", [&] { GetPersonalDrivePathHelperMap(paths, service, {id}); }},
      {"personal drive permission", [&] { CheckPersonalDrivePermission(service, id, id); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      // Non-fatal, unlike FAIL(), so the remaining calls are still checked after one of them
      // misbehaves.
      ADD_FAILURE() << name << ": no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInternal) << name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace sundrel::access
