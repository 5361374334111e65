/*
 * Checks the two data-scrubbing notices against a migrated test database: first that each becomes
 * one event for the administrators with the right body, then that a failed administrator lookup
 * gives no event. The fixture stores two users, only one of them in the manager group, and builds
 * a Manager on that database.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/basic.h"
#include "internal/notification/manager.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::notification {
namespace {

constexpr const char* kAdmin = "30000000-0000-4000-8000-000000000001";
constexpr const char* kUser = "30000000-0000-4000-8000-000000000002";

class DataScrubbingNotificationTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Returning from the base SetUp does not end this one, so a skip requested there has to be
    // checked before the database is touched.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    for (const auto* id : {kAdmin, kUser}) {
      // id[35] is the last character of the 36-character id, which makes the user names "u1" and
      // "u2".
      db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, $2, $3)",
                {id, std::string("u") + id[35], model::Uuid::NewRandom().String()});
    }
    // Only kAdmin joins the group; kUser is there to show up if the recipients were chosen too
    // widely.
    db().Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", {model::ManagerGroupID.String(), kAdmin});
    manager_ =
        std::make_unique<Manager>(ManagerDeps{.logger = log_.Logger(), .db = handle(), .service_paths = &paths_});
  }

  // Members are destroyed in reverse order, so the manager goes before the log and the paths it
  // was given.
  vask::logger::testing::LogCapture log_;
  zdpath::ServicePaths paths_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(DataScrubbingNotificationTest, EachGoesToTheAdministratorsWithItsBody) {
  struct Case {
    NotificationPtr n;
    std::string name;
    nlohmann::json body;
  };
  std::vector<Case> cases;
  cases.push_back({manager_->NewDataScrubbingStatusChangedNotification(2, "p2", "idle", "inProgress"),
                   "DATA_SCRUBBING_STATUS_CHANGED",
                   {{"poolNumber", 2}, {"poolId", "p2"}, {"oldStatus", "idle"}, {"newStatus", "inProgress"}}});
  // Pool number 0 must still appear in the body.
  cases.push_back({manager_->NewDataScrubbingScheduleSkippedNotification(0, "p9"), "DATA_SCRUBBING_SCHEDULE_SKIPPED",
                   {{"poolNumber", 0}, {"poolId", "p9"}}});
  for (auto& c : cases) {
    const auto events = c.n->Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_FALSE(events[0].to_all);
    EXPECT_EQ(events[0].to, (std::vector<std::string>{kAdmin})) << c.name;
    // Compared as parsed JSON, so the order of the keys plays no part.
    EXPECT_EQ(nlohmann::json::parse(events[0].Body()), c.body) << c.name;
  }
}

TEST_F(DataScrubbingNotificationTest, AFailedAdministratorReadSendsNothing) {
  db().Exec("DROP TABLE groups_users CASCADE");
  EXPECT_TRUE(manager_->NewDataScrubbingStatusChangedNotification(1, "p1", "inProgress", "idle")->Events().empty());
  EXPECT_TRUE(manager_->NewDataScrubbingScheduleSkippedNotification(1, "p1")->Events().empty());
  // Two notices were tried, and each has to log its own failure.
  EXPECT_EQ(log_.Count("failed to get drive admin IDs: "), 2);
}

}  // namespace
}  // namespace sundrel::notification
