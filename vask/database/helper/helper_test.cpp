/*
 * Checks dialect selection, configuration errors and the whole start-up path. The first two tests
 * need no server, because the calls throw or return before connecting. The others use a fixture
 * that adds two small migrations to a test database, then compare what the service and the
 * migrator wrote to separate log captures.
 */
#include "vask/database/helper/helper.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/logger/testing/log_capture.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace vask::database::helper {
namespace {

namespace fs = std::filesystem;
using vask::logger::testing::LogCapture;

TEST(GetDatabaseService, RefusesAnyOtherDialect) {
  // The near misses differ from the accepted name by case or one trailing space, so they fail if
  // the comparison ever starts folding or trimming.
  for (const char* dialect : {"Postgres", "POSTGRES", "postgres ", "mysql", ""}) {
    try {
      GetDatabaseService(dialect, {}, vask::logger::Logger());
      ADD_FAILURE() << "accepted " << dialect;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.code(), kErrUnsupportedDialect) << dialect;
      EXPECT_STREQ(e.what(), "Unsupported Dialect");
    }
  }
  // Empty settings are enough here, since building the service does not connect.
  EXPECT_NE(GetDatabaseService("postgres", {}, vask::logger::Logger()), nullptr);
}

// No case supplies a dialect, so each would end in the unsupported dialect error if the sections
// were not read first. That error is of kind invalid too, so only the check on the message tells
// the two apart.
TEST(InitializeDatabase, BadKeysNameTheirSectionAndKey) {
  struct Case {
    nlohmann::json database, migration;
    std::string names;
  };
  const std::vector<Case> cases = {
      {{{"port", "not a port"}}, {}, "config database.port"},
      {{{"port", 70000}}, {}, "config database.port"},
      {{{"port", 0}}, {}, "config database.port"},
      {{{"hostname", 5}}, {}, "config database.hostname"},
      {{{"password", true}}, {}, "config database.password"},
      {{}, {{"version", "v2"}}, "config migration.version"},
      {{}, {{"path", 1}}, "config migration.path"},
      {"postgres", {}, "config section database"},
  };
  for (const auto& c : cases) {
    try {
      InitializeDatabase(c.database, c.migration, vask::logger::Logger(), vask::logger::Logger());
      ADD_FAILURE() << "accepted " << c.database.dump() << " " << c.migration.dump();
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

class InitializeTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp does not leave this function by itself. Returning
    // here keeps `dir_` empty, which TearDown relies on.
    if (IsSkipped() || HasFatalFailure()) return;
    // The directory carries the test database's name, so fixtures on different databases do not
    // share migration files.
    dir_ = fs::temp_directory_path() / ("init-" + settings().db);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "000001_a.up.sql") << "CREATE TABLE a (id int);";
    std::ofstream(dir_ / "000001_a.down.sql") << "DROP TABLE a;";
    std::ofstream(dir_ / "000002_b.up.sql") << "CREATE TABLE b (id int);";
    std::ofstream(dir_ / "000002_b.down.sql") << "DROP TABLE b;";
  }
  void TearDown() override {
    // An empty path means SetUp stopped early and there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }
  nlohmann::json DatabaseSection(const std::string& dialect = "postgres") {
    const auto& s = settings();
    return {{"dialect", dialect}, {"hostname", s.host}, {"port", s.port}, {"username", s.user},
            {"password", s.password}, {"db", s.db}};
  }
  fs::path dir_;
  LogCapture db_log_, mig_log_;
};

TEST_F(InitializeTest, StartsServiceAndMigrates) {
  auto out = InitializeDatabase(DatabaseSection(), {{"path", dir_.string()}, {"version", 2}}, db_log_.Logger(),
                                mig_log_.Logger());
  ASSERT_TRUE(out.service);
  ASSERT_TRUE(out.runner);
  auto lines = db_log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  // The order matters: "Connected" between the two start-up messages shows that the service was up
  // before the migrator began.
  EXPECT_EQ(lines[0], "info: Initial database connection...");
  EXPECT_EQ(lines[1], "info: Connected");
  EXPECT_EQ(lines[2], "info: Check migrations...");
  EXPECT_TRUE(mig_log_.Contains("database migration completed: now at v2"));
  EXPECT_EQ(out.runner->Version().version, 2);
  // to_regclass gives null for a table that does not exist, so reading "b" proves the second
  // script ran and not merely that version 2 was recorded.
  EXPECT_EQ(db().QueryRow("SELECT to_regclass('b')::text")->Get<std::string>(0), "b");
}

TEST_F(InitializeTest, FailuresAreThrown) {
  nlohmann::json mig = {{"path", dir_.string()}, {"version", 2}};
  EXPECT_THROW(InitializeDatabase(DatabaseSection("Postgres"), mig, db_log_.Logger(), mig_log_.Logger()),
               vask::errors::Error);
  // Unreachable database: Start gives up quietly, the migrator fails.
  postgres::RetryPolicy retry;
  // A sleep that does nothing lets the retries run out without real waiting.
  retry.sleep = [](std::chrono::milliseconds) {};
  auto section = DatabaseSection();
  // Port 1 lies inside the accepted range, so the settings are read without error and the failure
  // comes from connecting.
  section["port"] = 1;
  EXPECT_THROW(InitializeDatabase(section, mig, db_log_.Logger(), mig_log_.Logger(), retry), std::exception);
  EXPECT_TRUE(db_log_.Contains("error: Connection establishing failed."));
  EXPECT_TRUE(mig_log_.Contains("error: Init migrator failed: "));
  // A missing version file is a migration error.
  EXPECT_THROW(InitializeDatabase(DatabaseSection(), {{"path", dir_.string()}, {"version", 9}}, db_log_.Logger(),
                                  mig_log_.Logger()),
               vask::errors::Error);
  // The fixture's files stop at version 2, so version 9 has no script to reach.
  EXPECT_TRUE(mig_log_.Contains("error: Migrate failed: "));
  section = DatabaseSection();
  section["port"] = "not a port";
  EXPECT_THROW(InitializeDatabase(section, mig, db_log_.Logger(), mig_log_.Logger()), vask::errors::Error);
}

TEST_F(InitializeTest, PasswordIsNeverLogged) {
  InitializeDatabase(DatabaseSection(), {{"path", dir_.string()}, {"version", 1}}, db_log_.Logger(),
                     mig_log_.Logger());
  auto section = DatabaseSection();
  section["password"] = "hunter2-secret";
  postgres::RetryPolicy retry;
  retry.sleep = [](std::chrono::milliseconds) {};
  // This call has to fail at login, so the server must check passwords; one that lets every login
  // through would break this expectation.
  EXPECT_ANY_THROW(InitializeDatabase(section, {{"path", dir_.string()}, {"version", 1}}, db_log_.Logger(),
                                      mig_log_.Logger(), retry));
  // Searching for just the start of the password also catches a shortened copy of it.
  for (const auto& l : db_log_.Lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  for (const auto& l : mig_log_.Lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

}  // namespace
}  // namespace vask::database::helper
