/*
 * Checks against a live server that copying a migrated template gives the same database as running
 * the migration files one by one. The template fixture writes four small migrations to a temporary
 * folder, lets the tests migrate databases from it, and then drops the templates that resulted.
 * Work that must look like a separate test run goes into forked children, which report back
 * through their exit status alone. The last test goes through the shared database fixture instead,
 * where using the handle before migrating rules out a copy.
 */
#include "vask/database/testing/pgtest.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vask::database::testing {
namespace {

namespace fs = std::filesystem;

// A migrations folder of its own per test, so that each test makes its own
// template.
class MigratedTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = RequireServer();
    if (!server_) return;
    dir_ = fs::temp_directory_path() / ("pgtest-migrations-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    // The computing functions stand only in column defaults, and the insert gives a literal id, so
    // the row's id is the same wherever the file runs.
    Write("000001_things.up.sql",
          "CREATE TABLE things (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL,\n"
          "  created_at timestamptz NOT NULL DEFAULT now());\n"
          "INSERT INTO things (id, name) VALUES ('6c1f1b5e-8d0e-4c43-9a43-2f7e3c1d0a01', 'fixed');\n");
    Write("000001_things.down.sql", "DROP TABLE things;\n");
    Write("000002_words.up.sql", "-- now() in a comment computes nothing\nCREATE TABLE words (w text);\n");
    Write("000002_words.down.sql", "DROP TABLE words;\n");
    // Every database must get its own id: the template stops before this.
    Write("000003_install_id.up.sql", "CREATE TABLE install (id uuid NOT NULL);\n"
                                      "INSERT INTO install (id) SELECT gen_random_uuid();\n");
    Write("000003_install_id.down.sql", "DROP TABLE install;\n");
    // Computes nothing itself, but it follows the file where the template stops, so a copied
    // database gets it by running it. Reaching version 4 shows that this happened.
    Write("000004_more.up.sql", "ALTER TABLE words ADD COLUMN n int;\n");
    Write("000004_more.down.sql", "ALTER TABLE words DROP COLUMN n;\n");
  }
  void TearDown() override {
    if (!server_) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a folder that cannot be removed
    // does not keep the templates from being dropped.
    fs::remove_all(dir_, ec);
    // The templates this test made.
    auto admin = DB::Open(Admin().Dsn(), nullptr);
    for (const auto& name : Templates(*admin)) {
      // PostgreSQL refuses to drop a database still marked as a template, so the mark has to go
      // first.
      admin->Exec("ALTER DATABASE \"" + name + "\" WITH IS_TEMPLATE false");
      admin->Exec("DROP DATABASE \"" + name + "\"");
    }
  }

  // Opening truncates an existing file, which lets a test replace a migration. The temporary
  // stream closes at the end of the statement, so the full text is there for whoever reads the
  // folder next.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  ServerSettings Admin() const {
    ServerSettings s = *server_;
    s.db = "postgres";
    return s;
  }
  // The template databases of the server made from this test's folder.
  std::vector<std::string> Templates(DB& admin) {
    const std::string name = MigratedTemplate(*server_, dir_.string());
    // Cuts the name after its last underscore, keeping the part that does not depend on the files'
    // content. A template left over from earlier content therefore shows up in the list too.
    const std::string prefix = name.substr(0, name.rfind('_') + 1);
    std::vector<std::string> out;
    // starts_with compares literally, whereas in a LIKE pattern the underscores of the prefix
    // would match any character.
    for (const auto& row : admin.Query("SELECT datname FROM pg_database WHERE starts_with(datname, $1) ORDER BY datname",
                                       {prefix})) {
      out.push_back(row.Get<std::string>(0));
    }
    return out;
  }
  // Runs `body` in a forked process: its exit status, 0 when it held.
  template <typename F>
  static int InAChild(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool held = false;
      try {
        held = body();
      } catch (const std::exception&) {
      }
      // _exit runs no destructors, so the child leaves alone the databases and connections it
      // inherited from the parent. Objects made inside the body are already destroyed by then.
      _exit(held ? 0 : 1);
    }
    int status = 0;
    // A failed wait or a child ended by a signal gives -1, distinct from the 0 and 1 a child
    // returns itself.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // Counting yields a row even when no such database exists, so a missing template reads as false.
  bool ReadyTemplate(const std::string& name) {
    return DB::Open(Admin().Dsn(), nullptr)
        ->MustQueryRow("SELECT count(*) FROM pg_database WHERE datname = $1 AND datistemplate", {name})
        .Get<int>(0) == 1;
  }
  // Flattens the columns into one ordered string, with entries such as "words.n:integer:". Without
  // the coalesce, a column with no default would make its whole entry NULL, and string_agg would
  // silently leave it out.
  static std::string Schema(DB& db) {
    return db
        .MustQueryRow(
            "SELECT string_agg(table_name || '.' || column_name || ':' || data_type || ':' ||"
            " coalesce(column_default, ''), ',' ORDER BY table_name, column_name)"
            " FROM information_schema.columns WHERE table_schema = 'public'")
        .Get<std::string>(0);
  }
  static std::string Version(DB& db) {
    return db.MustQueryRow("SELECT version::text || ':' || dirty::text FROM schema_migrations").Get<std::string>(0);
  }

  std::optional<ServerSettings> server_;
  fs::path dir_;
};

TEST_F(MigratedTemplateTest, ACopyEqualsRunningEveryFileAndEachCopyComputesItsOwnValues) {
  if (!server_) return;
  TempDatabase copied(*server_);
  copied.Migrate(dir_.string());
  TempDatabase second(*server_);
  second.Migrate(dir_.string());
  // Used before migrating: every file runs on it.
  TempDatabase ran(*server_);
  (void)ran.Settings();
  ran.Migrate(dir_.string());

  auto a = copied.Open();
  auto b = second.Open();
  auto c = ran.Open();
  EXPECT_EQ(Version(*a), "4:false");
  EXPECT_EQ(Version(*c), "4:false");
  EXPECT_EQ(Schema(*a), Schema(*c));
  // Only id and name are compared: created_at holds the time of the insert, which differs between
  // the two databases.
  EXPECT_EQ(a->MustQueryRow("SELECT id::text || name FROM things").Get<std::string>(0),
            c->MustQueryRow("SELECT id::text || name FROM things").Get<std::string>(0));
  EXPECT_EQ(a->MustQueryRow("SELECT extname FROM pg_extension WHERE extname = 'pg_trgm'").Get<std::string>(0), "pg_trgm");
  // The random id of the third file is each database's own.
  const auto id_a = a->MustQueryRow("SELECT id::text FROM install").Get<std::string>(0);
  const auto id_b = b->MustQueryRow("SELECT id::text FROM install").Get<std::string>(0);
  EXPECT_NE(id_a, id_b);
  // The template holds the files before the one that computes a value.
  const std::string name = MigratedTemplate(*server_, dir_.string());
  EXPECT_NE(name.find("tmpl_"), std::string::npos);
  auto admin = DB::Open(Admin().Dsn(), nullptr);
  EXPECT_TRUE(admin->MustQueryRow("SELECT datistemplate FROM pg_database WHERE datname = $1", {name}).Get<bool>(0));
}

TEST_F(MigratedTemplateTest, AMigrationToAVersionRunsTheFilesAndNewContentMakesANewTemplate) {
  if (!server_) return;
  TempDatabase to_two(*server_);
  to_two.Migrate(dir_.string(), 2);
  auto db = to_two.Open();
  EXPECT_EQ(Version(*db), "2:false");
  // This row exists in no migration, so finding it after the second call proves that the database
  // was migrated in place and not replaced by a copy.
  db->Exec("INSERT INTO words (w) VALUES ('kept')");
  to_two.Migrate(dir_.string());
  EXPECT_EQ(Version(*db), "4:false");
  EXPECT_EQ(db->MustQueryRow("SELECT w FROM words").Get<std::string>(0), "kept");

  // Each run of the tests is a process of its own that reads the folder
  // once: one made the template, then another reads a changed file, and
  // its template gets another name and replaces the old one.
  ASSERT_EQ(InAChild([&] {
              // Up to here this process has only migrated to a version or on a used database, so
              // the child is the first to need the template.
              TempDatabase fresh(*server_);
              fresh.Migrate(dir_.string());
              return ReadyTemplate(MigratedTemplate(*server_, dir_.string()));
            }),
            0);
  Write("000002_words.up.sql", "CREATE TABLE words (w text, extra int);\n");
  ASSERT_EQ(InAChild([&] {
              TempDatabase fresh(*server_);
              fresh.Migrate(dir_.string());
              return fresh.Open()
                         ->MustQueryRow("SELECT count(*) FROM information_schema.columns WHERE column_name = 'extra'")
                         .Get<int>(0) == 1;
            }),
            0);
  auto admin = DB::Open(Admin().Dsn(), nullptr);
  // Equality with a one-element list checks both that the current template exists and that the one
  // for the earlier content is gone.
  EXPECT_EQ(Templates(*admin), std::vector<std::string>{MigratedTemplate(*server_, dir_.string())});
}

TEST_F(MigratedTemplateTest, ParallelProcessesShareOneTemplate) {
  if (!server_) return;
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool held = false;
      try {
        // Connections are opened after the fork, so no two processes share one. The try block also
        // ends the object's life, dropping its database before _exit.
        TempDatabase db(*server_);
        db.Migrate(dir_.string());
        held = Version(*db.Open()) == "4:false";
      } catch (const std::exception&) {
      }
      _exit(held ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waiting starts only once all six are launched, otherwise they would run one after another and
  // never compete for the template.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto admin = DB::Open(Admin().Dsn(), nullptr);
  EXPECT_EQ(Templates(*admin).size(), 1u);
}

// The fixture's handle opens on first use; a test that writes before it
// migrates keeps what it wrote.
class LazyHandleTest : public DatabaseTest {};

TEST_F(LazyHandleTest, WritesBeforeAFullMigrationAreKept) {
  // The first db() call creates the database empty, so the full migration below must run its files
  // on it.
  db().Exec("CREATE TABLE before_migrating (x int)");
  db().Exec("INSERT INTO before_migrating (x) VALUES (7)");
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  EXPECT_EQ(db().MustQueryRow("SELECT x FROM before_migrating").Get<int>(0), 7);
  EXPECT_EQ(db().MustQueryRow("SELECT dirty FROM schema_migrations").Get<bool>(0), false);
}

}  // namespace
}  // namespace vask::database::testing
