// The role store against a real PostgreSQL, and the effective roles built
// from its loads.
#include "internal/group/drive_role_db_helper.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/group/drive_roles.h"
#include "internal/group/grouptypes/errors.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::group {
namespace {

using grouptypes::UpdateDriveRole;
using grouptypes::UpdateGroupRole;

const model::Uuid kDocs = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01");
const model::Uuid kStick = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02");
// Seeded as deactivated: roles on it can be stored, but the load leaves them out.
const model::Uuid kOld = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c03");
// Never inserted, so an item naming it fails at the drive lookup.
const model::Uuid kGone = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff");
// Directory groups: they have no row in table groups.
const model::Uuid kStaff = model::Uuid::MustParse("8d0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01");
const model::Uuid kOps = model::Uuid::MustParse("8d0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02");
const model::Uuid kAnn = model::Uuid::MustParse("9e0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01");
const model::Uuid kBen = model::Uuid::MustParse("9e0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02");

// Sets the id, name and members; the other fields keep their defaults.
model::Group GroupOf(const model::Uuid& id, std::string name, std::vector<model::Uuid> users) {
  model::Group g;
  g.basic.id = id;
  g.name = std::move(name);
  g.user_ids = std::move(users);
  return g;
}

// Seeds drives only. The tests write roles through the store and read them back with SQL of their
// own in Rows, so a wrong load cannot hide a wrong write.
class RoleStoreTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp does not end this function, so it must return before it uses the
    // database.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    db().Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES "
              "($1, 'docs', 'shared', 'p1', 'active'), ($2, 'stick', 'usb', NULL, 'active'), "
              "($3, 'old', 'shared', 'p1', 'deactivated')",
              {kDocs.String(), kStick.String(), kOld.String()});
    store_ = NewGroupDriveRoleDBHelper(log_.Logger(), temp().StartService());
  }

  // role name by "group drive" of every row.
  std::map<std::string, std::string> Rows() {
    // Drive status is not looked at, so rows on the deactivated drive show up here. Rows with the
    // same group and drive would collapse into one entry.
    std::map<std::string, std::string> out;
    for (const auto& row : db().Query("SELECT g.group_id::text AS g, g.drive_id::text AS d, r.name AS role "
                                      "FROM groups_drives_roles g JOIN roles r ON r.id = g.role_id")) {
      out[row.Get<std::string>("g") + " " + row.Get<std::string>("d")] = row.Get<std::string>("role");
    }
    return out;
  }
  static std::string Key(const model::Uuid& g, const model::Uuid& d) { return g.String() + " " + d.String(); }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<GroupDriveRoleDBHelper> store_;
};

TEST_F(RoleStoreTest, LoadKeepsRolesOnActiveSharedAndUsbDrivesOnly) {
  // A null post function is allowed, and the items are then only written.
  store_->UpdateGroupDriveRoles(kStaff, {{kDocs, "editor"}, {kStick, "viewer"}, {kOld, "viewer"}}, {}, nullptr);
  EXPECT_EQ(Rows().size(), 3u) << "the directory group's roles are stored";

  const auto data = store_->LoadGroupDriveRoleData();
  ASSERT_EQ(data.all_roles.size(), 1u);
  auto items = data.all_roles.at(kStaff.String());
  // Sorted by name, "docs" before "stick", so the checks below do not depend on the order of the
  // load.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.drive.name < b.drive.name; });
  ASSERT_EQ(items.size(), 2u) << "the deactivated drive's role is not loaded";
  EXPECT_EQ(items[0], (grouptypes::DriveRoleItem{{kDocs, "docs", "shared"}, "editor"}));
  EXPECT_EQ(items[1], (grouptypes::DriveRoleItem{{kStick, "stick", "usb"}, "viewer"}));

  // The group holds three rows and is still listed once.
  const auto ids = store_->GetAllGroupIDsFromDB();
  EXPECT_EQ(ids, std::vector<model::Uuid>{kStaff});
}

TEST_F(RoleStoreTest, EachItemStandsAloneAndReportsItsRows) {
  // Gives the group the viewer role beforehand, so that the first item below sets a role already
  // held.
  store_->UpdateGroupDriveRoles(kStaff, {{kDocs, "viewer"}}, {}, nullptr);

  std::vector<UpdateGroupDriveRoleResult> results;
  auto post = [&](const UpdateGroupDriveRoleResult& r) { results.push_back(r); };
  try {
    // Same role again, a drive without row, the USB drive, a revocation of
    // a role not held.
    store_->UpdateGroupDriveRoles(kStaff, {{kDocs, "viewer"}, {kGone, "editor"}, {kStick, "admin"}}, {kOld}, post);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(vask::errors::HasCode(e, grouptypes::kCodePartiallySucceeded));
    // Only the start is compared, because the cause of the failed lookup follows it in the text.
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("partially succeeded: get existing shared drive for drive: " + kGone.String() +
                                 " failed"))
        << text;
  }
  // Four items ran and kGone failed, so the results are kDocs, kStick and the revocation of kOld,
  // in that order.
  ASSERT_EQ(results.size(), 3u) << "the failed item calls no post function";
  EXPECT_EQ(results[0].removed_roles.size(), 1u) << "setting the held role deletes the old row";
  EXPECT_EQ(results[0].added_roles.size(), 1u);
  EXPECT_EQ(results[1].added_roles.at(0).drive_type, "usb") << "the type is the drive row's";
  // Revoking a role that is not held counts as a success: post is called, with both lists empty.
  EXPECT_TRUE(results[2].added_roles.empty());
  EXPECT_TRUE(results[2].removed_roles.empty());
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{Key(kStaff, kDocs), "viewer"}, {Key(kStaff, kStick), "admin"}}));
}

TEST_F(RoleStoreTest, FailingPostFunctionStopsAfterTheCommittedItem) {
  int calls = 0;
  try {
    // The throw comes on the first call, after the kDocs item was written, so the kStick item
    // never starts. That gives one call and one row below.
    store_->UpdateGroupDriveRoles(kStaff, {{kDocs, "editor"}, {kStick, "editor"}}, {},
                                  [&](const UpdateGroupDriveRoleResult&) {
                                    ++calls;
                                    throw std::runtime_error("smb down");
                                  });
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "trigger post function on updated failed: smb down");
    // Callers can tell a failed post function from failed items by this code, which only the
    // latter carry.
    EXPECT_FALSE(vask::errors::HasCode(e, grouptypes::kCodePartiallySucceeded));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{Key(kStaff, kDocs), "editor"}}));
}

TEST_F(RoleStoreTest, DriveSideRefusesUnknownGroupsAndRoles) {
  // Only kStaff is listed, so kOps is refused although its id is a valid UUID.
  const std::map<model::Uuid, model::Group> groups = {{kStaff, GroupOf(kStaff, "staff", {})}};
  struct Case {
    std::string label;
    std::vector<UpdateGroupRole> updates;
    std::string want;
  };
  // kDocs exists in both cases, so the drive lookup passes and the error comes from the check
  // under test.
  const std::vector<Case> cases = {
      {"a group the directory does not list", {{kOps, "viewer"}}, "group " + kOps.String() + " does not exist"},
      {"a role name that is none of the four", {{kStaff, "boss"}}, "create group role failed: unknown role boss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      store_->UpdateDriveGroupRoles(kDocs, c.updates, {}, groups, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // One failed item out of one still reads "partially succeeded", with no separator since
      // there is a single failure.
      EXPECT_EQ(std::string(e.what()), "partially succeeded: " + c.want);
    }
    // Checked inside the loop because the cases share one database; a row left by the first would
    // otherwise blur the second.
    EXPECT_TRUE(Rows().empty());
  }
}

TEST_F(RoleStoreTest, DeletesByGroupAndByDrive) {
  store_->UpdateGroupDriveRoles(kStaff, {{kDocs, "viewer"}, {kStick, "viewer"}}, {}, nullptr);
  store_->UpdateGroupDriveRoles(kOps, {{kDocs, "viewer"}}, {}, nullptr);
  store_->DeleteGroupDriveRoles({});
  store_->DeleteGroupDriveRolesByDriveIDs({});
  EXPECT_EQ(Rows().size(), 3u) << "no ids delete nothing";
  // Of the three rows two are on kDocs, one for each group, so only kStaff's role on kStick is
  // left.
  store_->DeleteGroupDriveRolesByDriveIDs({kDocs});
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{Key(kStaff, kStick), "viewer"}}));
  store_->DeleteGroupDriveRoles({kStaff});
  EXPECT_TRUE(Rows().empty());
}

// Works on data built in memory, so it needs no database. Ann is in both groups and Ben only in
// ops: Ann holds editor and viewer on kDocs and viewer on kStick, Ben holds viewer on both drives.
// Each case compares this state with a changed one.
TEST(EffectiveRolesTest, DifferencesGiveTheAffectedDrivesAndUsers) {
  GroupDriveRoleData data;
  data.all_roles[kStaff.String()] = {{{kDocs, "docs", "shared"}, "editor"}};
  data.all_roles[kOps.String()] = {{{kDocs, "docs", "shared"}, "viewer"}, {{kStick, "stick", "usb"}, "viewer"}};
  const auto staff = GroupOf(kStaff, "staff", {kAnn});
  const auto ops = GroupOf(kOps, "ops", {kAnn, kBen});

  const EffectiveRoles both = BuildEffectiveRoles({staff, ops}, data);
  EXPECT_EQ(both.drive_user_roles.at(kDocs).at(kAnn.String()), (std::set<std::string>{"editor", "viewer"}))
      << "roles through two groups are both held";

  // Without the staff entry Ann's roles on kDocs shrink from {editor, viewer} to {viewer}. Ben's
  // roles and the whole of kStick stay the same, so only kDocs and Ann are expected.
  GroupDriveRoleData without_editor = data;
  without_editor.all_roles.erase(kStaff.String());
  struct Case {
    std::string label;
    EffectiveRoles after;
    std::vector<model::Uuid> drives;
    std::vector<std::string> users;
  };
  // Dropping ops takes viewer on both drives from both users, and Ann's remaining editor role on
  // kDocs still counts as a change. When only Ben leaves ops, Ann keeps what she had, so both
  // drives are affected but he is the only user.
  const std::vector<Case> cases = {
      {"nothing changed", BuildEffectiveRoles({staff, ops}, data), {}, {}},
      {"the editor role revoked", BuildEffectiveRoles({staff, ops}, without_editor), {kDocs}, {kAnn.String()}},
      {"a group gone from the list", BuildEffectiveRoles({staff}, data), {kDocs, kStick}, {kAnn.String(), kBen.String()}},
      {"a member gone from a group", BuildEffectiveRoles({staff, GroupOf(kOps, "ops", {kAnn})}, data), {kDocs, kStick},
       {kBen.String()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = DiffEffectiveRoles(both, c.after);
    std::sort(got.drive_ids.begin(), got.drive_ids.end());
    std::sort(got.user_ids.begin(), got.user_ids.end());
    auto drives = c.drives;
    std::sort(drives.begin(), drives.end());
    EXPECT_EQ(got.drive_ids, drives);
    // The expected users are not sorted here, so a new case must list them in ascending order, as
    // Ann's id comes before Ben's.
    EXPECT_EQ(got.user_ids, c.users);
  }
}

TEST(EffectiveRolesTest, GroupRolesOfGroupsWithoutRolesAreAbsent) {
  GroupDriveRoleData data;
  data.all_roles[kStaff.String()] = {{{kDocs, "docs", "shared"}, "editor"}};
  // A group without roles gets no entry at all, not an empty one, so asking for both groups also
  // gives a size of 1.
  EXPECT_EQ(GroupDriveRolesOf(data, {kOps}).size(), 0u);
  EXPECT_EQ(GroupDriveRolesOf(data, {kStaff, kOps}).size(), 1u);
  // An empty group list works as no filter: kStaff's entry is still returned.
  EXPECT_EQ(GroupDriveRolesOf(data, {}).size(), 1u);
}

}  // namespace
}  // namespace sundrel::group
