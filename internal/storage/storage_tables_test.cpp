/*
 * Runs the project's migration files against a PostgreSQL test database and checks what the step
 * to version 39 leaves behind. The fixture migrates up before each test and keeps the runner, so
 * that a test can move the schema again. The tests look at the result from three sides: the column
 * catalogue, the inserts that must pass or fail, and a step down and up again.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vask/database/db.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace {

namespace db = vask::database;

// The version that brings in the storage service's tables.
constexpr std::int64_t kStorageTables = 39;

// Holds the runner next to the base fixture's connection: schema changes go through runner_,
// queries through db().
class StorageTablesMigrationTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base may have skipped or failed, and then there is no database to migrate.
    if (IsSkipped() || HasFatalFailure()) return;
    // Built here and not as a plain member, because the connection settings are read after the
    // base has been set up.
    runner_.emplace(std::string("file://") + SUNDREL_MIGRATIONS_DIR, settings().Url());
    runner_->Migrate(kStorageTables);
  }
  void TearDown() override {
    // Empty when SetUp returned early. Closed before the base's TearDown, so the runner no longer
    // holds a connection when the base cleans up.
    if (runner_) runner_->Close();
    DatabaseTest::TearDown();
  }

  // to_regclass gives NULL for an unknown name instead of an error, so the query always returns
  // one row and an empty optional means that there is no such table.
  bool TableExists(const std::string& name) {
    return db().QueryRow("SELECT to_regclass($1)::text", {name})->Get<std::optional<std::string>>(0).has_value();
  }

  // Returns no row for an unknown column. The length is NULL for types without a limit and the
  // default is NULL when there is none; coalesce turns them into 0 and an empty string, so the
  // callers can read plain values.
  std::optional<db::Row> Column(const std::string& table, const std::string& column) {
    return db().QueryRow(
        "SELECT data_type, coalesce(character_maximum_length, 0), is_nullable, coalesce(column_default, '') "
        "FROM information_schema.columns WHERE table_name = $1 AND column_name = $2",
        {table, column});
  }

  std::optional<db::migrator::Runner> runner_;
};

TEST_F(StorageTablesMigrationTest, UpCreatesTheColumns) {
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    int length;
    bool nullable;
    const char* default_has;  // part of the default expression; "" for none
  };
  // The types are spelled as information_schema reports them. Defaults are matched by a part only,
  // since PostgreSQL stores them as expressions with casts or sequence names added: 'lvm' on a
  // varchar column reads back as 'lvm'::character varying. The entry of two single quotes for
  // remnant_reason means a default that is the empty string, unlike the empty entry, which means
  // no default at all.
  const Case cases[] = {
      {"storage_pools", "id", "text", 0, false, ""},
      {"storage_pools", "number", "integer", 0, false, ""},
      {"storage_pools", "prefer_raid_level", "text", 0, false, ""},
      {"storage_pools", "storage_type", "character varying", 20, false, "'lvm'"},
      {"storage_pools", "id_for_migration", "text", 0, true, ""},
      {"storage_pools", "created_at", "timestamp with time zone", 0, true, "now()"},
      {"storage_pools", "updated_at", "timestamp with time zone", 0, true, "now()"},
      {"raid_groups", "id", "text", 0, false, ""},
      {"raid_groups", "number", "integer", 0, false, ""},
      {"raid_groups", "storage_pool_id", "text", 0, false, ""},
      {"raid_groups", "remnant_reason", "text", 0, true, "''"},
      {"raid_groups", "group_type", "character varying", 20, true, "'data'"},
      {"raid_groups", "created_at", "timestamp with time zone", 0, true, "now()"},
      {"raid_groups", "updated_at", "timestamp with time zone", 0, true, "now()"},
      {"disk_smart_test_histories", "id", "bigint", 0, false, "nextval"},
      {"disk_smart_test_histories", "slot_id", "text", 0, false, ""},
      {"disk_smart_test_histories", "serial", "text", 0, false, ""},
      {"disk_smart_test_histories", "is_cache_slots", "boolean", 0, false, "false"},
      {"disk_smart_test_histories", "type", "text", 0, false, ""},
      {"disk_smart_test_histories", "status", "text", 0, false, ""},
      {"disk_smart_test_histories", "result", "text", 0, true, ""},
      {"disk_smart_test_histories", "error_code", "text", 0, true, ""},
      {"disk_smart_test_histories", "aborted_by", "text", 0, true, ""},
      {"disk_smart_test_histories", "created_at", "timestamp with time zone", 0, false, "now()"},
      {"disk_smart_test_histories", "finished_at", "timestamp with time zone", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    auto row = Column(c.table, c.column);
    // Fatal, since the row is dereferenced below.
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Get<std::string>(0), c.type);
    EXPECT_EQ(row->Get<std::int64_t>(1), c.length);
    EXPECT_EQ(row->Get<std::string>(2), c.nullable ? "YES" : "NO");
    std::string def = row->Get<std::string>(3);
    if (*c.default_has == '\0') {
      EXPECT_EQ(def, "");
    } else {
      EXPECT_NE(def.find(c.default_has), std::string::npos) << def;
    }
  }
  // The list above cannot notice a column that it does not name, so the totals are checked too: 7
  // each for the pools and groups, 11 for the test histories. A migration that adds a column at
  // this version has to change both places.
  for (const char* table : {"storage_pools", "raid_groups", "disk_smart_test_histories"}) {
    EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM information_schema.columns WHERE table_name = $1", {table})
                  .Get<std::int64_t>(0),
              table == std::string("disk_smart_test_histories") ? 11 : 7)
        << table;
  }
}

TEST_F(StorageTablesMigrationTest, ConstraintsHold) {
  db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid5')");
  EXPECT_EQ(db().MustQueryRow("SELECT storage_type FROM storage_pools WHERE id = 'p1'").Get<std::string>(0), "lvm");
  try {
    // The number differs from the first row's, so only the repeated id can collide. The error code
    // is checked as well, so that a failure of another kind does not pass for it.
    db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 2, 'raid1')");
    ADD_FAILURE() << "a second pool row with the same id";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), db::kSqlUniqueViolation);
  }
  // Each statement breaks one rule: it leaves out a required column, sets storage_type to NULL
  // explicitly (a default applies only when the column is omitted), or gives a type name of 30
  // characters where 20 fit, which PostgreSQL rejects instead of cutting. The ids p2 and g1 are
  // not taken at this point, so no statement fails merely as a duplicate.
  for (const char* bad : {"INSERT INTO storage_pools (id, prefer_raid_level) VALUES ('p2', 'raid1')",
                          "INSERT INTO storage_pools (id, number) VALUES ('p2', 2)",
                          "INSERT INTO storage_pools (id, number, prefer_raid_level, storage_type) "
                          "VALUES ('p2', 2, 'raid1', NULL)",
                          "INSERT INTO raid_groups (id, number) VALUES ('g1', 1)",
                          "INSERT INTO raid_groups (id, storage_pool_id) VALUES ('g1', 'p1')",
                          "INSERT INTO storage_pools (id, number, prefer_raid_level, storage_type) "
                          "VALUES ('p2', 2, 'raid1', 'a-type-name-longer-than-twenty')",
                          "INSERT INTO disk_smart_test_histories (serial, type, status) VALUES ('S1', 'quick', 'failed')",
                          "INSERT INTO disk_smart_test_histories (slot_id, type, status) VALUES ('1', 'quick', 'failed')",
                          "INSERT INTO disk_smart_test_histories (slot_id, serial, status) VALUES ('1', 'S1', 'failed')",
                          "INSERT INTO disk_smart_test_histories (slot_id, serial, type) VALUES ('1', 'S1', 'quick')"}) {
    EXPECT_THROW(db().Exec(bad), vask::errors::Error) << bad;
  }

  // A group takes its defaults (the empty remnant reason, a data group); no
  // foreign key ties it to a pool row, since rows outlive failed operations.
  db().Exec("INSERT INTO raid_groups (id, number, storage_pool_id) VALUES ('g1', 1, 'no-such-pool')");
  auto group = db().MustQueryRow("SELECT remnant_reason, group_type FROM raid_groups WHERE id = 'g1'");
  EXPECT_EQ(group.Get<std::string>(0), "");
  EXPECT_EQ(group.Get<std::string>(1), "data");

  // Test rows number themselves and start out as disk slots.
  std::int64_t first = db().MustQueryRow("INSERT INTO disk_smart_test_histories (slot_id, serial, type, status) "
                                         "VALUES ('1', 'S1', 'quick', 'inProgress') RETURNING id")
                           .Get<std::int64_t>(0);
  std::int64_t second = db().MustQueryRow("INSERT INTO disk_smart_test_histories (slot_id, serial, type, status) "
                                          "VALUES ('1', 'S1', 'extended', 'inProgress') RETURNING id")
                            .Get<std::int64_t>(0);
  // Only the order is checked, as a sequence promises rising numbers here but not ones without
  // gaps.
  EXPECT_GT(second, first);
  EXPECT_FALSE(db().MustQueryRow("SELECT is_cache_slots FROM disk_smart_test_histories WHERE id = $1", {first})
                   .Get<bool>(0));
}

TEST_F(StorageTablesMigrationTest, DownRemovesTheTablesAndUpBringsThemBack) {
  // This row is the witness for the last check: it must not survive the way down and up.
  db().Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid5')");
  // Asks the runner for the version before this one instead of subtracting one, so gaps in the
  // version numbers do no harm.
  runner_->Migrate(static_cast<std::uint64_t>(runner_->VersionBefore(kStorageTables)));
  for (const char* table : {"storage_pools", "raid_groups", "disk_smart_test_histories"}) {
    EXPECT_FALSE(TableExists(table)) << table;
  }
  // Only this step went down.
  EXPECT_TRUE(TableExists("usb_drive_pending_members"));
  runner_->Migrate(kStorageTables);
  for (const char* table : {"storage_pools", "raid_groups", "disk_smart_test_histories"}) {
    EXPECT_TRUE(TableExists(table)) << table;
  }
  // Zero rows show that the table was really dropped and created anew, not just left in place.
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) FROM storage_pools").Get<std::int64_t>(0), 0);
}

}  // namespace
