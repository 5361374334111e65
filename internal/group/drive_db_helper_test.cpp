/*
 * Runs both drive lookups against a migrated PostgreSQL database seeded with two drives, three
 * groups and three role rows. The rows are chosen so that one drive is reached through two groups
 * and one group reaches nothing. The tests then cover repeated drives, empty input, texts that are
 * no UUID, and an id without a row.
 */
#include "internal/group/drive_db_helper.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::group {
namespace {

constexpr const char* kViewerRole = "6b6a37e5-d7f6-4316-98d1-93dab88a9472";
const model::Uuid kDocs = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01");
const model::Uuid kStick = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02");
// Never inserted, so it stands for a drive id that has no row.
const model::Uuid kGone = model::Uuid::MustParse("7c0c1f9e-7b7d-4d55-9a55-0f2f1a9b7cff");
constexpr const char* kStaff = "8d0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c01";
constexpr const char* kOps = "8d0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c02";
constexpr const char* kIdle = "8d0c1f9e-7b7d-4d55-9a55-0f2f1a9b7c03";

class DriveDBHelperTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    db().Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id) VALUES ($1, 'docs', 'shared', 'p1'), "
              "($2, 'stick', 'usb', NULL)",
              {kDocs.String(), kStick.String()});
    // The id text doubles as the group's name.
    for (const char* g : {kStaff, kOps, kIdle}) db().Exec("INSERT INTO groups (id, name, type) VALUES ($1, $2, 'nos')", {g, g});
    // kDocs is held by two groups and kIdle by none; the duplicate and no-role cases rest on this.
    for (const auto& [g, d] : {std::pair{kStaff, kDocs}, std::pair{kOps, kDocs}, std::pair{kOps, kStick}}) {
      db().Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1, $2, $3)",
                {g, d.String(), kViewerRole});
    }
    helper_ = NewDriveDBHelper(log_.Logger(), temp().StartService());
  }

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<DriveDBHelper> helper_;
};

TEST_F(DriveDBHelperTest, DriveIDsOfGroupsKeepOneEntryPerRole) {
  struct Case {
    std::string label;
    std::vector<std::string> groups;
    std::vector<model::Uuid> want;
  };
  const std::vector<Case> cases = {
      {"no groups", {}, {}},
      {"two groups on one drive", {kStaff, kOps}, {kDocs, kDocs, kStick}},
      {"one group", {kStaff}, {kDocs}},
      {"a group without roles", {kIdle}, {}},
      {"texts that are no ids", {"staff", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = helper_->GetDriveIDsByGroupIDs(c.groups);
    // The query has no ORDER BY, so both sides are sorted before they are compared.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(DriveDBHelperTest, DrivesByIDsGiveNameAndTypeOfTheRowsFound) {
  EXPECT_TRUE(helper_->GetDrivesByIDs({}).empty());
  // Three ids are asked for and two rows exist, hence the size of 2 below.
  auto drives = helper_->GetDrivesByIDs({kDocs, kStick, kGone});
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives.at(kDocs).name, "docs");
  EXPECT_EQ(drives.at(kDocs).type, "shared");
  EXPECT_EQ(drives.at(kDocs).id, kDocs);
  EXPECT_EQ(drives.at(kStick).name, "stick");
  EXPECT_EQ(drives.at(kStick).type, "usb");
}

}  // namespace
}  // namespace sundrel::group
