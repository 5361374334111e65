/*
 * Calls CollectDriveFailureAnalytics against a test database, then checks the stored JSON and the
 * log lines. One test migrates the schema first, the other leaves the table out on purpose to
 * force a failed insert.
 */
#include "internal/storage/drive_failure_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

class DriveFailureRecordTest : public vask::database::testing::DatabaseTest {
 protected:
  std::vector<nlohmann::json> Rows() {
    std::vector<nlohmann::json> out;
    // Ordering by id returns the rows in the order of the calls, so the test can address them by
    // index.
    for (const auto& row : handle()->Query("SELECT info::text FROM analytics_drive_records ORDER BY id")) {
      out.push_back(nlohmann::json::parse(row.Get<std::string>(0)));
    }
    return out;
  }
  vask::logger::testing::LogCapture log_;
};

TEST_F(DriveFailureRecordTest, OneRowPerDiskTurningBad) {
  if (IsSkipped()) return;
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  CollectDriveFailureAnalytics(*handle(), log_.Logger(), "WD40", "81.00A81", "optimal", "atRisk");
  CollectDriveFailureAnalytics(*handle(), log_.Logger(), "WD40", "", "atRisk", "failed");
  // This call and the next end in "optimal" and "unusable", states that are not recorded, so four
  // calls leave two rows.
  CollectDriveFailureAnalytics(*handle(), log_.Logger(), "WD40", "81.00A81", "failed", "optimal");
  CollectDriveFailureAnalytics(*handle(), log_.Logger(), "WD40", "81.00A81", "optimal", "unusable");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["model"], "WD40");
  EXPECT_EQ(rows[0]["firmware_version"], "81.00A81");
  EXPECT_EQ(rows[0]["status"], "atRisk");
  EXPECT_TRUE(rows[0]["created_at"].is_string());
  // An empty firmware version leaves the key out instead of storing an empty string.
  EXPECT_FALSE(rows[1].contains("firmware_version"));
  EXPECT_EQ(rows[1]["status"], "failed");
  EXPECT_TRUE(log_.Contains("stored drive failure record: model=WD40, status=failed"));
}

TEST_F(DriveFailureRecordTest, AMissingTableIsLoggedNotThrown) {
  if (IsSkipped()) return;
  // Without MigrateUp the insert fails in the database, and the function must turn that into a log
  // line.
  EXPECT_NO_THROW(CollectDriveFailureAnalytics(*handle(), log_.Logger(), "WD40", "", "optimal", "failed"));
  EXPECT_TRUE(log_.Contains("failed to store drive failure record: "));
}

}  // namespace
}  // namespace sundrel::storage
