#include "vask/database/migrator/migrator.h"

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "vask/errors/codes.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace vask::database::migrator {
namespace {

namespace fs = std::filesystem;
using vask::logger::testing::LogCapture;

class MigratorTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = fs::temp_directory_path() / ("migrations-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // Each file leaves a trace in a table of its own that no migration touches.
    db().Exec("CREATE TABLE applied (seq serial, version int, direction text)");
    for (int v = 1; v <= 7; ++v) WriteVersion(v);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  void Write(const std::string& name, const std::string& sql) { std::ofstream(dir_ / name) << sql; }
  void WriteVersion(int v, const std::string& extra_up = "") {
    Write(fmt::format("{:06}_step{}.up.sql", v, v),
          fmt::format("CREATE TABLE IF NOT EXISTS t{0} (id int);\n{1}INSERT INTO applied (version, direction) VALUES ({0}, 'up');\n", v, extra_up));
    Write(fmt::format("{:06}_step{}.down.sql", v, v),
          fmt::format("DROP TABLE t{0};\nINSERT INTO applied (version, direction) VALUES ({0}, 'down');\n", v));
  }

  std::unique_ptr<Migrator> Make(std::int64_t target) {
    const auto& s = settings();
    return Migrator::New(log_.Logger(), {"postgres", s.host, s.port, s.user, s.password, s.db}, dir_.string(), target);
  }

  std::string Applied() {
    auto r = db().QueryRow("SELECT coalesce(string_agg(version || direction, ',' ORDER BY seq), '') FROM applied");
    return r->Get<std::string>(0);
  }
  void ClearApplied() { db().Exec("DELETE FROM applied"); }
  bool TableExists(const std::string& name) {
    return db().QueryRow("SELECT to_regclass($1) IS NOT NULL", {name})->Get<bool>(0);
  }
  VersionState Recorded() {
    auto r = db().QueryRow("SELECT version, dirty FROM schema_migrations");
    if (!r) return {};
    return {r->Get<std::int64_t>(0), r->Get<bool>(1)};
  }

  fs::path dir_;
  LogCapture log_;
};

TEST_F(MigratorTest, FreshDatabaseUpgradesToTarget) {
  Make(5)->EnsureMigrations();
  EXPECT_EQ(Applied(), "1up,2up,3up,4up,5up");
  EXPECT_EQ(Recorded().version, 5);
  EXPECT_FALSE(Recorded().dirty);
  EXPECT_TRUE(log_.Contains("debug: database migration: currentVersion=0 dirty=false targetVersion=5"));
  EXPECT_TRUE(log_.Contains("info: starting database migration: upgrading from v0 to v5"));
  EXPECT_TRUE(log_.Contains("info: database migration completed: now at v5"));
}

TEST_F(MigratorTest, AlreadyAtTargetIsNoError) {
  Make(5)->EnsureMigrations();
  ClearApplied();
  log_.Clear();
  Make(5)->EnsureMigrations();
  EXPECT_EQ(Applied(), "");
  EXPECT_TRUE(log_.Contains("info: database schema already at v5, no migration needed"));
  EXPECT_FALSE(log_.Contains("starting database migration"));
}

TEST_F(MigratorTest, LowerTargetDowngrades) {
  Make(5)->EnsureMigrations();
  ClearApplied();
  Make(2)->EnsureMigrations();
  EXPECT_EQ(Applied(), "5down,4down,3down");
  EXPECT_EQ(Recorded().version, 2);
  EXPECT_TRUE(log_.Contains("info: starting database migration: downgrading from v5 to v2"));
}

TEST_F(MigratorTest, DirtyAtTargetRerunsTheTargetVersion) {
  Make(7)->EnsureMigrations();
  db().Exec("UPDATE schema_migrations SET dirty = true");
  ClearApplied();
  log_.Clear();
  Make(7)->EnsureMigrations();
  EXPECT_TRUE(log_.Contains("warning: database schema is dirty at version 7, forcing to version 6 before migrating"));
  EXPECT_FALSE(log_.Contains("starting database migration"));
  EXPECT_EQ(Applied(), "7up");
  EXPECT_EQ(Recorded().version, 7);
  EXPECT_FALSE(Recorded().dirty);
}

TEST_F(MigratorTest, DirtyBelowTargetRerunsTheDirtyVersionAndEveryLaterOne) {
  // Version 5 began but did not complete: the schema is at 4.
  Make(4)->EnsureMigrations();
  db().Exec("UPDATE schema_migrations SET version = 5, dirty = true");
  ClearApplied();
  Make(7)->EnsureMigrations();
  EXPECT_TRUE(log_.Contains("warning: database schema is dirty at version 5, forcing to version 4 before migrating"));
  EXPECT_TRUE(log_.Contains("info: starting database migration: upgrading from v5 to v7"));
  EXPECT_EQ(Applied(), "5up,6up,7up");
  EXPECT_TRUE(TableExists("t5"));
  EXPECT_TRUE(TableExists("t6"));
  EXPECT_TRUE(TableExists("t7"));
  EXPECT_EQ(Recorded().version, 7);
  EXPECT_FALSE(Recorded().dirty);
}

// A file that fails leaves the schema as it was before that step; the next
// start, with the file fixed, resumes from there to its target.
TEST_F(MigratorTest, FailedFileIsResumedFromAtTheNextStart) {
  struct Case {
    const char* name;
    int start;          // version reached cleanly first (0: none)
    int failing;        // version whose file fails
    bool down;          // its down file fails, else its up file
    int first_target;   // target of the failing start
    VersionState after_failure;
    int next_target;    // target of the next start
    std::string applied;
    std::vector<int> present, absent;
  };
  const std::vector<Case> cases = {
      {"up far below target", 0, 3, false, 7, {3, true}, 7, "3up,4up,5up,6up,7up", {2, 3, 4, 5, 6, 7}, {}},
      {"up of the first version", 0, 1, false, 3, {1, true}, 3, "1up,2up,3up", {1, 2, 3}, {}},
      {"dirty above a lower target", 6, 7, false, 7, {7, true}, 5, "6down", {5}, {6, 7}},
      {"dirty just above the target", 4, 5, false, 7, {5, true}, 4, "", {4}, {5}},
      {"down", 5, 5, true, 3, {5, false}, 3, "5down,4down", {3}, {4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().Exec("DROP TABLE IF EXISTS schema_migrations, t1, t2, t3, t4, t5, t6, t7");
    for (int v = 1; v <= 7; ++v) WriteVersion(v);
    if (c.start > 0) Make(c.start)->EnsureMigrations();
    const std::string broken = fmt::format("{:06}_step{}.{}.sql", c.failing, c.failing, c.down ? "down" : "up");
    Write(broken, fmt::format("CREATE TABLE IF NOT EXISTS half{} (id int);\nINSERT INTO missing_table VALUES (1);\n",
                              c.failing));
    EXPECT_THROW(Make(c.first_target)->EnsureMigrations(), vask::errors::Error);
    EXPECT_EQ(Recorded().version, c.after_failure.version);
    EXPECT_EQ(Recorded().dirty, c.after_failure.dirty);
    EXPECT_FALSE(TableExists(fmt::format("half{}", c.failing))) << "the failed file was half applied";

    WriteVersion(c.failing);
    ClearApplied();
    Make(c.next_target)->EnsureMigrations();
    EXPECT_EQ(Applied(), c.applied);
    for (int v : c.present) EXPECT_TRUE(TableExists(fmt::format("t{}", v))) << "t" << v;
    for (int v : c.absent) EXPECT_FALSE(TableExists(fmt::format("t{}", v))) << "t" << v;
    EXPECT_EQ(Recorded().version, c.next_target);
    EXPECT_FALSE(Recorded().dirty);
  }
}

TEST_F(MigratorTest, MultiLineServerErrorIsLoggedAsOneLine) {
  Write("000002_step2.up.sql", "SELECT 1;\nSELEC 2;\n");
  EXPECT_THROW(Make(2)->EnsureMigrations(), vask::errors::Error);
  int failures = 0;
  for (const std::string& line : log_.Lines()) {
    if (!line.starts_with("error: Migrate failed: ")) continue;
    ++failures;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("SELEC"), std::string::npos) << line;
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(MigratorTest, FailingFileLeavesDirtyFlagAndReportsError) {
  Write("000003_step3.up.sql", "CREATE TABLE t3 (id int);\nINSERT INTO missing_table VALUES (1);\n");
  auto m = Make(4);
  try {
    m->EnsureMigrations();
    FAIL() << "failing migration reported success";
  } catch (const vask::errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("000003_step3.up.sql"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Recorded().version, 3);
  EXPECT_TRUE(Recorded().dirty);
  EXPECT_EQ(Applied(), "1up,2up");
  // The file ran as one transaction: its table did not stay behind.
  EXPECT_FALSE(db().QueryRow("SELECT to_regclass('t3')")->Get<std::optional<std::string>>(0));
  EXPECT_TRUE(log_.Contains("error: Migrate failed: "));
  // Further runner moves refuse the dirty database.
  EXPECT_THROW(m->Up(), vask::errors::Error);
  try {
    m->Steps(1);
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(vask::errors::codes::kMigrationDirty));
  }
}

TEST_F(MigratorTest, RacingMigratorsApplyEachFileOnce) {
  WriteVersion(1, "SELECT pg_sleep(0.3);\n");
  auto a = Make(3);
  auto b = Make(3);
  std::exception_ptr ea, eb;
  std::thread ta([&] { try { a->EnsureMigrations(); } catch (...) { ea = std::current_exception(); } });
  std::thread tb([&] { try { b->EnsureMigrations(); } catch (...) { eb = std::current_exception(); } });
  ta.join();
  tb.join();
  EXPECT_FALSE(ea);
  EXPECT_FALSE(eb);
  EXPECT_EQ(Applied(), "1up,2up,3up");
  EXPECT_EQ(Recorded().version, 3);
}

TEST_F(MigratorTest, RunnerOperations) {
  auto m = Make(7);
  try {
    m->Version();
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrNilVersion));
  }
  m->Steps(2);
  EXPECT_EQ(m->Version().version, 2);
  m->Steps(-1);
  EXPECT_EQ(m->Version().version, 1);
  EXPECT_THROW(m->Steps(10), vask::errors::Error);
  EXPECT_EQ(m->Version().version, 1);
  m->Up();
  EXPECT_EQ(m->Version().version, 7);
  try {
    m->Up();
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrNoChange));
  }
  m->Run({{7, false}});
  EXPECT_EQ(m->Version().version, 6);
  m->Force(3);
  EXPECT_EQ(m->Version().version, 3);
  EXPECT_FALSE(m->Version().dirty);
  m->Force(6);
  m->Down();
  EXPECT_EQ(Applied().substr(Applied().size() - 5), "1down");
  EXPECT_THROW(m->Version(), vask::errors::Error);
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM schema_migrations")->Get<int>(0), 0);
  EXPECT_THROW(m->Migrate(42), vask::errors::Error);
  m->Migrate(2);
  m->Drop();
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")->Get<int>(0), 0);
  m->Close();
  EXPECT_THROW(m->Version(), vask::errors::Error);
}

TEST_F(MigratorTest, BadDirectoryFailsConstruction) {
  Write("000002_again.up.sql", "SELECT 1;");
  EXPECT_THROW(Make(2), vask::errors::Error);
  EXPECT_TRUE(log_.Contains("error: Init migrator failed: duplicate migration file: "));
  fs::remove_all(dir_);
  log_.Clear();
  EXPECT_THROW(Make(2), vask::errors::Error);
  EXPECT_TRUE(log_.Contains("error: Init migrator failed: open migrations directory"));
}

TEST(MigratorUrl, EscapesEveryPart) {
  EXPECT_EQ(BuildUrl("postgres", "localhost", 5432, "app", "secret", "sundrel"),
            "postgres://app:secret@localhost:5432/sundrel?sslmode=disable");
  EXPECT_EQ(BuildUrl("postgres", "::1", 5432, "a@b", "p@ss/w:rd ?#%", "my db"),
            "postgres://a%40b:p%40ss%2Fw%3Ard%20%3F%23%25@[::1]:5432/my%20db?sslmode=disable");
  EXPECT_EQ(BuildUrl("postgres", "/run/pg sock", 5432, "app", "pw", "db"),
            "postgres://app:pw@%2Frun%2Fpg%20sock:5432/db?sslmode=disable");
}

TEST_F(MigratorTest, ReachesTheDatabaseThroughItsSocketFolder) {
  const char* socket_dir = std::getenv("SUNDREL_TEST_PG_SOCKET_DIR");
  if (socket_dir == nullptr || *socket_dir == '\0') GTEST_SKIP() << "no socket folder for the test database";
  const auto& s = settings();
  Migrator::New(log_.Logger(), {"postgres", socket_dir, s.port, s.user, s.password, s.db}, dir_.string(), 2)
      ->EnsureMigrations();
  EXPECT_EQ(Recorded().version, 2);
}

TEST(MigratorDirectory, ReadsVersionsAndIgnoresOtherFiles) {
  fs::path dir = fs::temp_directory_path() / ("mig-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::ofstream(dir / "000010_b.up.sql") << "";
  std::ofstream(dir / "000010_b.down.sql") << "";
  std::ofstream(dir / "2_a.up.sql") << "";
  std::ofstream(dir / "README.md") << "";
  auto files = ReadDirectory(dir.string());
  fs::remove_all(dir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at(2).title, "a");
  EXPECT_TRUE(files.at(2).down.empty());
  EXPECT_FALSE(files.at(10).down.empty());
}

}  // namespace
}  // namespace vask::database::migrator
