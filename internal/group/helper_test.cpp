/*
 * Tests the slot and the helper behind it in three settings: the slot before a helper is set, with
 * one, and after it is taken out; the helper over a failing service; and drive expansion against a
 * migrated test database. FakeService answers for the group service, with a switch that makes its
 * main lookups throw and a record of the group lists it was asked about. Log lines are checked
 * beside the answers, since an empty answer alone does not tell a failure from a user without
 * groups.
 */
#include "internal/group/helper.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/group/grouptypes/errors.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::group {
namespace {

using Strings = std::vector<std::string>;
using vask::ctx::Background;

constexpr const char* kEditorRole = "9ffe20a8-70d1-4717-830a-5935c5737f3a";

// The group service is a later component; this stands in for its lookups.
class FakeService final : public grouptypes::Service {
 public:
  // Replaceable per test; the default finds no members.
  std::function<Strings(const Strings&)> members_of = [](const Strings&) { return Strings{}; };
  // Read by Check() on each call, so a test can switch it partway through.
  bool fail = false;
  std::vector<Strings> asked_members_of;

  std::vector<model::Group> GetAllGroups(const vask::ctx::Context&) override {
    Check();
    model::Group g;
    g.name = "staff";
    return {g};
  }
  // Throws whatever `fail` says, so the GetGroup check sees the not-found error and not "service
  // down".
  model::Group GetGroup(const vask::ctx::Context&, const model::Uuid& id) override {
    throw grouptypes::GroupNotFound(id);
  }
  Strings GetGroupIDsByUserID(const vask::ctx::Context&, const std::string& user_id) override {
    Check();
    return {"group-of-" + user_id};
  }
  UserGroupMap GetUserGroupMap(const vask::ctx::Context&, const Strings& user_ids) override {
    Check();
    UserGroupMap m;
    for (const auto& u : user_ids) m[u].insert("g");
    return m;
  }
  Strings GetUserIDsByGroupIDs(const vask::ctx::Context&, const Strings& group_ids) override {
    // Recorded before Check(), so a call that then throws is counted as well.
    asked_members_of.push_back(group_ids);
    Check();
    return members_of(group_ids);
  }
  void PostRestore() override {}
  std::vector<model::Group> RefreshGroups(const vask::ctx::Context&) override { return {}; }
  void SyncGroups(const vask::ctx::Context&) override {}
  void UpdateGroupUsers(const vask::ctx::Context&, const model::Uuid&) override {}
  grouptypes::GroupDriveRolesMap GetAllGroupDriveRolesMap(const vask::ctx::Context&) override { return {}; }
  grouptypes::GroupDriveRolesMap GetGroupDriveRolesMap(const vask::ctx::Context&,
                                                       const std::vector<model::Uuid>&) override {
    return {};
  }
  grouptypes::DriveGroupRolesMap GetDriveGroupRolesMap(const vask::ctx::Context&,
                                                       const std::vector<model::Uuid>&) override {
    return {};
  }
  void UpdateGroupDriveRoles(const vask::ctx::Context&, const model::NosUser&, const model::Group&,
                             const std::vector<grouptypes::UpdateDriveRole>&, const std::vector<model::Uuid>&) override {}
  void UpdateDriveGroupRoles(const vask::ctx::Context&, const model::NosUser&, const model::Uuid&,
                             const std::vector<grouptypes::UpdateGroupRole>&, const std::vector<model::Uuid>&) override {}
  vask::observer::subject::Observable& OnDriveGroupRolesChanged() override { return changes_; }

 private:
  vask::observer::subject::Subject changes_;
  // The text thrown here is what ends the helper's warnings, as in "get all groups failed: service
  // down".
  void Check() const {
    if (fail) throw std::runtime_error("service down");
  }
};

class PackageFunctionsTest : public ::testing::Test {
 protected:
  // Must be declared before slot_: members are initialised in declaration order, and slot_ takes
  // its logger from this one.
  vask::logger::testing::LogCapture log_;
  HelperSlot slot_{log_.Logger()};
};

TEST_F(PackageFunctionsTest, AnswerEmptyAndWarnUntilTheHelperIsSet) {
  EXPECT_TRUE(slot_.GetGroupIDsByUserID("u1").empty());
  EXPECT_TRUE(slot_.ExpandDriveUserIDsWithGroup("d1", {"u1", "u2"}).empty());
  EXPECT_TRUE(slot_.GetUserGroupMap({"u1"}).empty());
  EXPECT_TRUE(slot_.GetAllGroups().empty());
  EXPECT_TRUE(slot_.GetAllGroups(Background()).empty());
  // One warning for each of the five calls above; an overload without a context forwards to the
  // other and so does not warn twice.
  EXPECT_EQ(log_.Count("warning: group helper not initialized"), 5);

  auto service = std::make_shared<FakeService>();
  // The database can be null because ExpandDriveUserIDsWithGroup is not asked once this helper is
  // set.
  slot_.Set(NewGroupHelper(vask::logger::Logger(), nullptr, service));
  // Resets the count, so the check after teardown expects 1 and not 6.
  log_.Clear();
  EXPECT_EQ(slot_.GetGroupIDsByUserID("u1"), Strings{"group-of-u1"});
  EXPECT_EQ(slot_.GetUserGroupMap({"u1"}).at("u1"), (std::set<std::string>{"g"}));
  ASSERT_EQ(slot_.GetAllGroups().size(), 1u);
  EXPECT_FALSE(log_.Contains("not initialized"));

  // Teardown takes the helper out again.
  slot_.Set(nullptr);
  EXPECT_TRUE(slot_.GetGroupIDsByUserID("u1").empty());
  EXPECT_EQ(log_.Count("warning: group helper not initialized"), 1);
}

TEST(GroupHelperTest, ServiceFailuresGiveEmptyAnswersAndWarnings) {
  vask::logger::testing::LogCapture log;
  auto service = std::make_shared<FakeService>();
  service->fail = true;
  auto helper = NewGroupHelper(log.Logger(), nullptr, service);
  auto ctx = Background();

  EXPECT_TRUE(helper->GetGroupIDsByUserID(ctx, "u1").empty());
  EXPECT_TRUE(helper->GetUserIDsByGroupIDs(ctx, {"g1", "g2"}).empty());
  EXPECT_TRUE(helper->GetUserGroupMap(ctx, {"u1", "u2"}).empty());
  EXPECT_TRUE(helper->GetAllGroups(ctx).empty());
  for (const char* line : {"warning: get group ids by user id: u1 failed: service down",
                           "warning: get user ids by group ids: [g1 g2] failed: service down",
                           "warning: get user map by user ids: [u1 u2] failed: service down",
                           "warning: get all groups failed: service down"}) {
    EXPECT_EQ(log.Count(line), 1) << line;
  }

  // GetGroup is the one that reports its error.
  const auto id = model::Uuid::NewRandom();
  try {
    helper->GetGroup(ctx, id);
    // Without this the test would pass if GetGroup returned normally.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(grouptypes::IsGroupNotFound(e));
  }
}

class ExpandDriveUsersTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp ends only that function, so without this return the steps below
    // would run with no database.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    service_db_ = temp().StartService();
    // Two groups share kDrive and the third has a role only on kOtherDrive, so a query that
    // ignored the drive would bring in kOther and its member u9.
    for (const auto& [group, drive] : {std::pair{kStaff, kDrive}, std::pair{kOps, kDrive}, std::pair{kOther, kOtherDrive}}) {
      db().Exec("INSERT INTO groups (id, name, type) VALUES ($1, $2, 'nos') ON CONFLICT DO NOTHING", {group, group});
      db().Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1, $2, $3)",
                {group, drive, kEditorRole});
    }
    service_ = std::make_shared<FakeService>();
    service_->members_of = [](const Strings& groups) {
      Strings out;
      for (const auto& g : groups) {
        // The empty id and the u2 shared with kOps give the expansion something to drop and
        // something to merge.
        if (g == kStaff) out.insert(out.end(), {"u4", "u2", ""});
        if (g == kOps) out.insert(out.end(), {"u2", "u5"});
        if (g == kOther) out.push_back("u9");
      }
      return out;
    };
    helper_ = NewGroupHelper(log_.Logger(), service_db_, service_);
  }

  static constexpr const char* kDrive = "5a0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
  static constexpr const char* kOtherDrive = "5a0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
  static constexpr const char* kStaff = "6b0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
  static constexpr const char* kOps = "6b0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
  static constexpr const char* kOther = "6b0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c03";

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<vask::database::Service> service_db_;
  std::shared_ptr<FakeService> service_;
  std::shared_ptr<GroupHelper> helper_;
};

TEST_F(ExpandDriveUsersTest, AddsTheMembersOfTheDrivesGroupsDistinctAndSorted) {
  const Strings given = {"u3", "", "u1", "u3"};
  // The given list reduces to u1 and u3; kStaff adds u4, u2 and an empty id, kOps adds u2 and u5.
  // Merged, that leaves the five sorted ids.
  EXPECT_EQ(helper_->ExpandDriveUserIDsWithGroup(Background(), kDrive, given), (Strings{"u1", "u2", "u3", "u4", "u5"}));
  ASSERT_EQ(service_->asked_members_of.size(), 1u);
  Strings asked = service_->asked_members_of[0];
  // The query has no ORDER BY, so the order of the groups is not fixed and must be settled before
  // comparing.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (Strings{kStaff, kOps}));

  // A drive without group roles: only the given users, cleaned.
  EXPECT_EQ(helper_->ExpandDriveUserIDsWithGroup(Background(), "5a0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff", given),
            (Strings{"u1", "u3"}));
}

TEST_F(ExpandDriveUsersTest, FallsBackToTheGivenListExactlyWhenGroupsCannotBeResolved) {
  const Strings given = {"u3", "", "u1", "u3"};
  // The drive's groups cannot be read.
  EXPECT_EQ(helper_->ExpandDriveUserIDsWithGroup(Background(), "not-a-uuid", given), given);
  // The id is not valid UUID text, so the query itself fails and the warning names the drive, not
  // the groups.
  EXPECT_EQ(log_.Count("warning: get group ids by drive id: not-a-uuid failed: "), 1);

  // The group service cannot answer.
  service_->fail = true;
  // The raw list must come back with its empty entry, its duplicate and its order kept.
  EXPECT_EQ(helper_->ExpandDriveUserIDsWithGroup(Background(), kDrive, given), given);
  // Only the start of the line is matched, because the two group ids inside the brackets can come
  // in either order.
  EXPECT_EQ(log_.Count("warning: get user ids by group ids: ["), 1);
}

}  // namespace
}  // namespace sundrel::group
