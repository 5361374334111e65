/*
 * Runs the Drives registry and its DriveQuery builder against a test database. Before a DrivesTest
 * case the fixture migrates the schema and seeds users, a group, three shared drives and two
 * personal policies; the cases then compare the registry's answers with those rows. Many expected
 * counts and names rest on that seed, so a row added there changes results in several tests. Cases
 * that alter data do so through db() directly and then ask the registry again. The last test
 * checks only how a USB drive's id is derived and needs no database.
 */
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "internal/drives/drive.h"
#include "internal/drives/query.h"
#include "internal/model/encryption.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"

namespace sundrel::drives {
namespace {

using model::Uuid;
namespace db = vask::database;

// Apart from the owner, the seeded users differ in how they reach the team drive: ann by her own
// viewer role, gus by his group's editor role, boss by the manager group beside a viewer role, and
// zed not at all. The owner has no role row; his rights come from the owner flag that a test
// passes.
class DrivesTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. Otherwise the migration and the seed would go on without a prepared database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    Seed();
  }

  // No id is set here; the record handed to CreateUser is the one returned, and the tests take
  // basic.id from it. With the default policy the user starts without a personal drive.
  model::User NewUser(const std::string& name, const Uuid& policy = {}) {
    model::User u;
    u.username = name;
    u.applied_policy_id = policy;
    model::CreateUser(db(), u);
    return u;
  }

  // The order matters: a membership or role row is built from the ids of users, groups and drives,
  // so those records are created first.
  void Seed() {
    owner_ = NewUser("owner");
    manager_ = NewUser("boss");
    member_ = NewUser("ann");
    grouped_ = NewUser("gus");
    stranger_ = NewUser("zed");
    // This membership alone makes boss a manager. It lets him see all shared drives, also those
    // where he has no role row.
    model::GroupsUsers mu{model::ManagerGroupID, manager_.basic.id};
    model::CreateGroupsUsers(db(), mu);

    team_.name = "team";
    team_.settings = {10, "pool-a"};
    model::CreateSharedDrive(db(), team_);
    // The only shared drive with a deactivated status and the only isolated one. It must vanish
    // under WithActiveOnly, and it is the single row that FilterNFSIsolated(true) finds.
    off_.name = "old";
    off_.status = "deactivated";
    off_.settings = {1, "pool-b"};
    off_.nfs_isolated = true;
    model::CreateSharedDrive(db(), off_);
    // The id is derived from the volume UUID instead of being left to the create call, because a
    // path on the volume is mapped back to a drive by the same derivation.
    usb_.basic.id = USBVolumeUUIDToDriveID("VOL-1");
    usb_.type.value = "usb";
    usb_.name = "stick";
    usb_.usb = model::DriveUSBInfo{"S", "VOL-1", "exfat", 1, "rw"};
    model::CreateSharedDrive(db(), usb_);

    model::SharedDrivesUsersRoles r{team_.basic.id, member_.basic.id, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(db(), r);
    // Gives boss a weak role of his own on top of the manager group, so that a check which stopped
    // at the viewer role would wrongly refuse him the delete.
    model::SharedDrivesUsersRoles mr{team_.basic.id, manager_.basic.id, model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(db(), mr);
    group_.name = "editors";
    model::CreateGroup(db(), group_);
    model::GroupsUsers gu{group_.basic.id, grouped_.basic.id};
    model::CreateGroupsUsers(db(), gu);
    // The group's role is the only way gus reaches the team drive; he has no row in
    // shared_drives_users_roles.
    model::GroupsDrivesRoles gdr{group_.basic.id, team_.basic.id, "shared", model::RoleEditorID};
    model::CreateGroupsDrivesRoles(db(), gdr);

    // The policy's name differs from the user's on purpose: the drive must be listed as "ann", not
    // "p-ann".
    mine_ = model::GenUserPolicy("p-ann", 5);
    mine_.type = "personal";
    mine_.storage_pool_id = "pool-a";
    model::CreatePolicy(db(), mine_);
    // Ann was created before the policy existed, so the link is written afterwards. A personal
    // drive finds its owner through this column.
    db().Exec("UPDATE users SET applied_policy_id = $1 WHERE id = $2", {mine_.basic.id.String(), member_.basic.id.String()});
    // No user's applied_policy_id names this policy, so its drive has an empty owner, keeps the
    // policy's name and counts as deactivated. Its zero is what IgnoreZeroQuotaPersonalDrive
    // filters on.
    orphan_ = model::GenUserPolicy("removed-bob", 0);
    orphan_.type = "personal";
    model::CreatePolicy(db(), orphan_);
  }

  // A new registry for each call, so a test that asks twice cannot be answered from state kept in
  // an earlier object.
  Drives Registry() { return Drives(handle()); }

  model::User owner_, manager_, member_, grouped_, stranger_;
  model::Group group_;
  model::SharedDrive team_, off_, usb_;
  model::Policy mine_, orphan_;
};

TEST_F(DrivesTest, ListsEveryKindOfDrive) {
  auto drives = Registry().ListDrives();
  std::map<std::string, Drive> by_id;
  for (auto& d : drives) by_id[d.id] = d;
  // Five distinct ids: three shared drive rows, the USB one among them, and two personal policies.
  ASSERT_EQ(by_id.size(), 5u);
  const Drive& usb = by_id.at(usb_.basic.id.String());
  EXPECT_EQ(usb.type, "usb");
  EXPECT_EQ(usb.volume_uuid, "VOL-1");
  EXPECT_TRUE(usb.file_owner_not_supported);
  EXPECT_EQ(usb.StoragePoolID(), "");
  EXPECT_FALSE(usb.SupportTrash());
  const Drive& team = by_id.at(team_.basic.id.String());
  // A shared drive carries the fixed nil owner id, while a personal drive without a user has an
  // empty string. The two must not be mixed up.
  EXPECT_EQ(team.owner_id, kNilOwnerID);
  EXPECT_EQ(team.StoragePoolID(), "pool-a");
  const Drive& mine = by_id.at(mine_.basic.id.String());
  EXPECT_EQ(mine.type, "personal");
  EXPECT_EQ(mine.name, "ann");
  EXPECT_EQ(mine.owner_id, member_.basic.id.String());
  EXPECT_EQ(mine.status, "active");
  const Drive& orphan = by_id.at(orphan_.basic.id.String());
  EXPECT_EQ(orphan.name, "removed-bob");
  EXPECT_EQ(orphan.owner_id, "");
  EXPECT_EQ(orphan.status, "deactivated");
  EXPECT_TRUE(by_id.at(off_.basic.id.String()).nfs_isolated);

  // An empty id list means no drives, not an absent filter that would return all five. A malformed
  // id in a list is passed over without failing the valid ones beside it.
  EXPECT_TRUE(Registry().ListDrivesByIDs({}).empty());
  EXPECT_EQ(Registry().ListDrivesByIDs({team_.basic.id.String(), "not-a-uuid"}).size(), 1u);
}

// An unknown id, a malformed one and a drive hidden by WithActiveOnly must give the same kind,
// cause and message, so a caller handles just one case. The off drive is hidden by its stored
// status, the orphan because no user holds its policy.
TEST_F(DrivesTest, MissingDrivesAreNotFound) {
  struct Case {
    std::string id;
    std::vector<DriveQueryOption> options;
  } cases[] = {{Uuid::NewRandom().String(), {}},
               {"not-a-uuid", {}},
               {"'; DROP TABLE shared_drives; --", {}},
               {off_.basic.id.String(), {WithActiveOnly()}},
               {orphan_.basic.id.String(), {WithActiveOnly()}}};
  for (const auto& c : cases) {
    try {
      Registry().GetDrive(c.id, c.options);
      // Reached only when GetDrive returned. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.id;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kNotFound) << c.id;
      EXPECT_TRUE(e.Has(db::kErrRecordNotFound)) << c.id;
      EXPECT_STREQ(e.what(), "find drives failed: record not found");
    }
  }
  // The counterpart to the cases above: an active drive passes the same option.
  EXPECT_EQ(Registry().GetDrive(team_.basic.id.String(), {WithActiveOnly()}).name, "team");
  EXPECT_EQ(Registry().GetUSBDriveByVolumeUUID("VOL-1").name, "stick");
  EXPECT_THROW(Registry().GetUserDriveID(Uuid::NewRandom().String()), vask::errors::Error);
  EXPECT_THROW(Registry().GetSharedDriveIDByName("nope"), vask::errors::Error);
}

// Each read by id, with any options, answers what the query built for it
// answers.
TEST_F(DrivesTest, ReadsByIDAnswerAsTheQueryBuiltForThem) {
  // The last id belongs to no drive, so the comparison also covers both sides finding nothing.
  const std::string ids[] = {team_.basic.id.String(), off_.basic.id.String(), usb_.basic.id.String(),
                             mine_.basic.id.String(), orphan_.basic.id.String(), Uuid::NewRandom().String()};
  // The two low bits choose the options: 0 is none, 1 active only, 2 encryption status, 3 both.
  // The same bits set up the registry's options and the query built by hand.
  for (int opts = 0; opts < 4; ++opts) {
    std::vector<DriveQueryOption> options;
    if (opts & 1) options.push_back(WithActiveOnly());
    if (opts & 2) options.push_back(WithEncryptionStatus());
    // Every id in turn, so that a read that kept an earlier id shows.
    for (const auto& id : ids) {
      DriveQuery q(handle());
      q.SetDriveIDs({id});
      if (opts & 1) q.SetActiveOnly();
      if (opts & 2) q.ExpandEncryptionStatus();
      std::optional<DriveQueryResult> want;
      try {
        want = q.Get();
      } catch (const vask::errors::Error& e) {
        // Not found leaves the optional empty and is compared below. Another error ends the test,
        // since it would otherwise pass for a missing drive on both sides.
        ASSERT_TRUE(e.Has(db::kErrRecordNotFound)) << e.what();
      }
      std::optional<Drive> got;
      try {
        got = Registry().GetDrive(id, options);
      } catch (const vask::errors::Error& e) {
        ASSERT_TRUE(e.Has(db::kErrRecordNotFound)) << e.what();
      }
      // Both sides must find the drive or both must miss it. With opts 1, for example, the off
      // drive and the orphan are missing from both. Being fatal, the check also protects the reads
      // through got below.
      ASSERT_EQ(got.has_value(), want.has_value()) << id << " options " << opts;
      if (!want) continue;
      EXPECT_EQ(got->id, want->id);
      EXPECT_EQ(got->type, want->type);
      EXPECT_EQ(got->name, want->name);
      EXPECT_EQ(got->status, want->status);
      EXPECT_EQ(got->owner_id, want->owner_id);
      EXPECT_EQ(got->nfs_isolated, want->nfs_isolated);
      EXPECT_EQ(got->encryption_status, want->encryption_status);
      // Drive keeps one field for two meanings: the volume UUID on a USB drive, the storage pool
      // id on the others. The query result holds them apart.
      EXPECT_EQ(got->volume_uuid, want->type == "usb" ? want->usb.volume_uuid : want->storage_pool_id);
    }
  }
}

TEST_F(DrivesTest, EncryptionStatusOnRequest) {
  // Without the option the field stays empty, which differs from "unencrypted", the answer for a
  // drive that was asked about and has no encryption row.
  EXPECT_EQ(Registry().GetDrive(team_.basic.id.String()).encryption_status, "");
  EXPECT_EQ(Registry().GetDrive(team_.basic.id.String(), {WithEncryptionStatus()}).encryption_status, "unencrypted");
  model::PersonalDriveEncryption e;
  e.basic.id = Uuid::NewRandom();
  // The encryption row is tied to the personal drive by its policy id, which is also the drive's
  // id.
  e.storage_profile_id = mine_.basic.id;
  e.encryption.status = model::EncryptionStatus::kEncrypted;
  db().Create(model::PersonalDriveEncryptionsTable(), e);
  EXPECT_EQ(Registry().GetDrive(mine_.basic.id.String(), {WithEncryptionStatus()}).encryption_status, "encrypted");
}

// Each row is decided in several ways that must agree. On a personal drive only its own user is
// let in, and neither the owner flag nor the manager group helps. On shared and USB drives the
// owner flag, the manager group, the user's own role and his groups' roles can each grant the
// permission.
TEST_F(DrivesTest, PermissionDecisions) {
  const auto& view = model::PermissionView;
  const auto& del = model::PermissionDeleteDrive;
  const std::string team = team_.basic.id.String(), mine = mine_.basic.id.String();
  struct Case {
    const char* what;
    std::string user, drive;
    // The caller states whether the user is the console owner; the registry is not asked to find
    // that out.
    bool owner_flag;
    model::Permission perm;
    bool want;
  } cases[] = {
      {"personal: its owner", member_.basic.id.String(), mine, false, del, true},
      {"personal: console owner gets nothing", owner_.basic.id.String(), mine, true, view, false},
      {"personal: manager gets nothing", manager_.basic.id.String(), mine, false, view, false},
      {"personal without user: nobody", "", orphan_.basic.id.String(), false, view, false},
      {"console owner by the owner role", owner_.basic.id.String(), team, true, del, true},
      {"manager by the admin role, not his viewer role", manager_.basic.id.String(), team, false, del, true},
      {"own viewer role: view", member_.basic.id.String(), team, false, view, true},
      {"own viewer role: no delete", member_.basic.id.String(), team, false, del, false},
      {"group editor role", grouped_.basic.id.String(), team, false, model::PermissionUpload, true},
      {"group editor role: no delete drive", grouped_.basic.id.String(), team, false, del, false},
      {"no role and no group", stranger_.basic.id.String(), team, false, view, false},
      {"malformed user id", "x' OR '1'='1", team, false, view, false},
      {"usb: console owner", owner_.basic.id.String(), usb_.basic.id.String(), true, view, true},
      {"usb: no role", member_.basic.id.String(), usb_.basic.id.String(), false, view, false},
      {"inactive drive: still by its roles", manager_.basic.id.String(), off_.basic.id.String(), false, view, true},
  };
  // The groups read inside the one statement, and asked of a lookup of the
  // registry's own after it: the same answers.
  Drives asking(handle(), NewDBGroupLookup(handle()));
  for (const auto& c : cases) {
    EXPECT_EQ(Registry().CheckUserPermission(c.user, c.drive, c.owner_flag, c.perm), c.want) << c.what;
    DriveAccess access = Registry().GetDriveAccess(c.drive, c.user, c.owner_flag, c.perm);
    EXPECT_EQ(access.allowed, c.want) << c.what;
    // The drive comes back with the decision even when access is denied, and it must equal a plain
    // read of the same id.
    const Drive read = Registry().GetDrive(c.drive);
    // std::tie builds tuples of references, so the seven fields are compared in one expectation
    // without copying them.
    EXPECT_EQ(std::tie(access.drive.id, access.drive.type, access.drive.name, access.drive.status,
                       access.drive.owner_id, access.drive.volume_uuid, access.drive.nfs_isolated),
              std::tie(read.id, read.type, read.name, read.status, read.owner_id, read.volume_uuid, read.nfs_isolated))
        << c.what;
    EXPECT_EQ(asking.GetDriveAccess(c.drive, c.user, c.owner_flag, c.perm).allowed, c.want) << c.what;
  }
  // A failed drive lookup is an error, never an answer.
  for (const std::string& missing : {Uuid::NewRandom().String(), std::string("bogus")}) {
    // Both ways of reading groups are tried, and with the owner flag set, so that even the most
    // privileged caller gets the error and not a yes or no.
    for (const Drives& r : {Registry(), asking}) {
      try {
        r.CheckUserPermission(owner_.basic.id.String(), missing, true, view);
        ADD_FAILURE() << missing;
      } catch (const vask::errors::Error& e) {
        EXPECT_TRUE(e.Has(db::kErrRecordNotFound));
        // rfind with position 0 can match only at the start, so this tests for a prefix. The rest
        // of the text is left open.
        EXPECT_EQ(std::string(e.what()).rfind("get drive failed: ", 0), 0u) << e.what();
      }
    }
  }
}

// Walks one user through four states: her own role, no role, a group's role, and the group's role
// gone. The rows are changed behind the registry's back, so an answer remembered from an earlier
// check would fail here.
TEST_F(DrivesTest, PermissionChangesShowOnTheNextCheck) {
  const std::string team = team_.basic.id.String(), ann = member_.basic.id.String();
  ASSERT_TRUE(Registry().GetDriveAccess(team, ann, false, model::PermissionView).allowed);
  db().Exec("DELETE FROM shared_drives_users_roles WHERE user_id = $1::uuid", {ann});
  EXPECT_FALSE(Registry().GetDriveAccess(team, ann, false, model::PermissionView).allowed);
  // Through a group instead.
  model::GroupsUsers gu{group_.basic.id, member_.basic.id};
  // The group already holds the editor role on the team drive, so the membership alone restores
  // the view.
  model::CreateGroupsUsers(db(), gu);
  EXPECT_TRUE(Registry().GetDriveAccess(team, ann, false, model::PermissionView).allowed);
  // Ann stays in the group; the group loses the drive. Both links are needed for access.
  db().Exec("DELETE FROM groups_drives_roles WHERE drive_id = $1::uuid", {team});
  EXPECT_FALSE(Registry().GetDriveAccess(team, ann, false, model::PermissionView).allowed);
}

// Stands in for a group source that is down: the lookup of a user's groups throws, while the
// expansion hands back its ids unchanged.
class FailingGroups : public GroupLookup {
 public:
  std::vector<std::string> GetGroupIDsByUserID(const std::string&) override { throw vask::errors::Unavailable("down"); }
  std::vector<std::string> ExpandDriveUserIDsWithGroup(const std::string&, const std::vector<std::string>& ids) override {
    return ids;
  }
};

TEST_F(DrivesTest, GroupLookupFailureDeniesByError) {
  Drives r(handle(), std::make_shared<FailingGroups>());
  // The stranger has no role of his own on the team drive, so the decision depends on his groups.
  // When they cannot be read the error must reach the caller instead of turning into a plain
  // refusal.
  EXPECT_THROW(r.CheckUserPermission(stranger_.basic.id.String(), team_.basic.id.String(), false, model::PermissionView),
               vask::errors::Error);
  EXPECT_THROW(r.ListUserDrives(grouped_.basic.id.String()), vask::errors::Error);
}

TEST_F(DrivesTest, UserDrivesAndDriveUsers) {
  // A set of names makes the comparison independent of list order. It also hides a repeated name,
  // so these checks cover which drives appear, not how often.
  auto names = [](const std::vector<Drive>& list) {
    std::set<std::string> out;
    for (const auto& d : list) out.insert(d.name);
    return out;
  };
  EXPECT_EQ(names(Registry().ListUserDrives(member_.basic.id.String())), (std::set<std::string>{"team", "ann"}));
  EXPECT_EQ(names(Registry().ListUserDrives(grouped_.basic.id.String())), (std::set<std::string>{"team"}));
  // A manager sees the shared drives whatever their status, USB included, but no one's personal
  // drive.
  EXPECT_EQ(names(Registry().ListUserDrives(manager_.basic.id.String())), (std::set<std::string>{"team", "old", "stick"}));
  EXPECT_TRUE(Registry().ListUserDrives(stranger_.basic.id.String()).empty());

  std::vector<std::string> want = {member_.basic.id.String(), manager_.basic.id.String(), grouped_.basic.id.String()};
  // ListDriveUserIDs must return ascending ids, so the expected list is sorted the same way. Boss
  // appears once although he has both a role row and the manager group, and gus is there through
  // his group.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Registry().ListDriveUserIDs(team_.basic.id.String()), want);
  EXPECT_EQ(Registry().ListDriveUserIDs(mine_.basic.id.String()), std::vector<std::string>{member_.basic.id.String()});
  EXPECT_THROW(Registry().ListDriveUserIDs(Uuid::NewRandom().String()), vask::errors::Error);
}

TEST_F(DrivesTest, QueryFiltersAndExpansions) {
  auto q = Registry().NewDriveQuery();
  auto rows = q.SetDriveIDs({team_.basic.id.String(), mine_.basic.id.String()})
                  .ExpandMemberCount()
                  .ExpandMembers()
                  .ExpandGroups()
                  .ExpandDeduplicationEverEnabled()
                  .Find();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    if (r.type == "personal") {
      // A personal drive counts its one user, yet its members list stays empty: the count does not
      // come from that list.
      EXPECT_EQ(r.member_count, 1);
      EXPECT_TRUE(r.members.empty());
    } else {
      // ann (not a manager) plus the one manager.
      EXPECT_EQ(r.member_count, 2);
      EXPECT_EQ(r.members.size(), 2u);
      ASSERT_EQ(r.groups.size(), 1u);
      EXPECT_EQ(r.groups[0].role, "editor");
    }
  }
  // The isolated and open drives add up to the five seeded ones, 1 and 4, so personal drives count
  // as not isolated. Dropping the orphan's zero quota also leaves 4, and pool-a holds the team
  // drive and ann's.
  EXPECT_EQ(Registry().NewDriveQuery().FilterNFSIsolated(true).Find().size(), 1u);
  EXPECT_EQ(Registry().NewDriveQuery().FilterNFSIsolated(false).Find().size(), 4u);
  EXPECT_EQ(Registry().NewDriveQuery().IgnoreZeroQuotaPersonalDrive().Find().size(), 4u);
  EXPECT_EQ(Registry().NewDriveQuery().SetStoragePoolID("pool-a").Find().size(), 2u);

  auto roles = Registry()
                   .NewDriveQuery()
                   .SetNormalUserAndGroups(grouped_.basic.id.String(), {group_.basic.id.String()})
                   .ExpandNormalUserRole()
                   .Find();
  ASSERT_EQ(roles.size(), 1u);
  // The drive is found through the group, but the role field reports only a role given to the user
  // himself, so gus has none.
  EXPECT_EQ(roles[0].role, "");
  roles = Registry().NewDriveQuery().SetNormalUserAndGroups(member_.basic.id.String(), {}).ExpandNormalUserRole().Find();
  ASSERT_EQ(roles.size(), 2u);
  // Ann's two rows are the team drive, with her viewer role, and her personal drive, which has no
  // role row.
  for (const auto& r : roles) EXPECT_EQ(r.role, r.type == "personal" ? "" : "viewer");
}

TEST_F(DrivesTest, PathsToDrives) {
  const zdpath::ServicePaths paths;  // the legacy layout
  Drive team = Registry().GetDrive(team_.basic.id.String());
  // A round trip: the drive yields an OS path, and from that path alone the registry must recover
  // the drive's type and id.
  std::string file = team.DrivePath(paths)->GetDataPath("/a/b.txt").String();
  EXPECT_EQ(Registry().GetDriveIDByFilePath(paths, file), (std::pair<DriveType, std::string>{"shared", team.id}));
  Drive mine = Registry().GetDrive(mine_.basic.id.String());
  // A path in the trash must lead to the same drive as one in its data root.
  EXPECT_EQ(Registry().GetDriveIDByFilePath(paths, mine.DrivePath(paths)->GetTrashPath("/x").String()).second, mine.id);
  auto usb = zdpath::NewUSBDrivePath(paths, "VOL-1");
  auto [type, id] = Registry().GetDriveIDByFilePath(paths, usb->GetDataPath("/f").String());
  EXPECT_EQ(type, "usb");
  EXPECT_EQ(id, USBVolumeUUIDToDriveID("VOL-1").String());
  EXPECT_EQ(GetUSBDriveIDFromDrivePath(*usb), USBVolumeUUIDToDriveID("VOL-1"));
  // A path on a drive that is not USB gives the nil UUID rather than an error.
  EXPECT_TRUE(GetUSBDriveIDFromDrivePath(*team.DrivePath(paths)).IsNil());
  EXPECT_THROW(Registry().GetDriveIDByFilePath(paths, "/etc/passwd"), vask::errors::Error);

  auto in = FullPathToDrivePath(paths, team.DrivePath(paths)->GetTrashPath("/t").String());
  EXPECT_TRUE(in.ok);
  // The trash path is recognised as part of a drive, so ok is true, but it does not lie in the
  // data root.
  EXPECT_FALSE(in.in_data_root);
  EXPECT_FALSE(FullPathToDrivePath(paths, "/nowhere").ok);

  // Leading ".." steps stop at the data root: "/../../etc/passwd" becomes "/etc/passwd" below
  // ".data".
  std::string data = Registry().GetDriveDataFileFullPath(paths, team.id, "/../../etc/passwd");
  EXPECT_EQ(data, team.DrivePath(paths)->String() + "/.data/etc/passwd");
}

TEST_F(DrivesTest, Snapshots) {
  Uuid id = Uuid::NewRandom();
  db().Exec("INSERT INTO shared_drive_snapshots (id, name, shared_drive_id) VALUES ($1, 'daily', $2)",
            {id.String(), team_.basic.id.String()});
  EXPECT_EQ(Registry().GetSnapshot(id.String()).name, "daily");
  EXPECT_THROW(Registry().GetSnapshot(Uuid::NewRandom().String()), vask::errors::Error);

  db().Exec("INSERT INTO shared_drive_snapshot_settings (id, shared_drive_id) VALUES ($1, $2)",
            {Uuid::NewRandom().String(), team_.basic.id.String()});
  // Only the team drive has a row in the snapshot settings, so the other four must read false and
  // must still be listed.
  for (const auto& r : Registry().NewDriveQuery().ExpandSnapshotEnabled().Find()) {
    EXPECT_EQ(r.snapshot_enabled, r.id == team_.basic.id.String()) << r.name;
  }
}

// The id must be the same on each run, because nothing else ties a plugged-in volume to its stored
// drive. The name is taken as it is written, so a change of letter case gives another id.
TEST(USBDriveID, NameBasedAndStable) {
  Uuid a = USBVolumeUUIDToDriveID("1234-ABCD");
  EXPECT_EQ(a, USBVolumeUUIDToDriveID("1234-ABCD"));
  EXPECT_NE(a, USBVolumeUUIDToDriveID("1234-abcd"));
  // The high four bits of byte 6 hold the UUID version, 5 for a name-based one. The top two bits
  // of byte 8 hold the variant, binary 10, which reads as 2.
  EXPECT_EQ(a.bytes[6] >> 4, 5);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
}

}  // namespace
}  // namespace sundrel::drives
