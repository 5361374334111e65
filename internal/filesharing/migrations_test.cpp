/*
 * Runs both migrations against a real database and checks rows, tokens and log lines. The link
 * test stops the schema at an earlier version, adds duplicate links, finishes the schema and only
 * then calls the migration, since it is the schema step that sets duplicates aside. Each test ends
 * with one more run to show that nothing is left to do.
 */
#include "internal/filesharing/migrations.h"

#include "internal/filesharing/manager_test_fixture.h"

namespace sundrel::filesharing::testing {
namespace {

// Refuses a token beginning with "bad" and records the others, so one run covers both success and
// failure.
class RecordingTokens final : public SharedTokens {
 public:
  std::string Create(const orvane::sharedtoken::Config&) override { return "t"; }
  void Revoke(const std::string& token) override {
    if (token.starts_with("bad")) throw vask::errors::Unavailable("console busy");
    revoked.push_back(token);
  }
  std::vector<std::string> revoked;
};

class MigrationsTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  model::Uuid AddUser(const std::string& name) {
    model::User u;
    u.username = name;
    model::CreateUser(db(), u);
    return u.basic.id;
  }
  void AddLink(const std::string& token, const std::string& drive, const std::string& path,
               const std::string& created_at, const std::string& creator = "") {
    // An empty creator becomes NULL through NULLIF; without it the cast to uuid would fail.
    db().Exec(
        "INSERT INTO file_sharings (token, type, shared_drive_id, resource_path, created_at, created_by) "
        "VALUES ($1, 'public', $2, $3, $4, NULLIF($5, '')::uuid)",
        {token, drive, path, created_at, creator});
  }
  vask::logger::testing::LogCapture log_;
};

TEST_F(MigrationsTest, TheSchemaSetsLaterLinksOfAnItemAsideAndTheMigrationRevokesThem) {
  // At version 42 an item can still have several links, which the rows below need.
  MigrateUp(SUNDREL_MIGRATIONS_DIR, 42);
  const auto drive = model::Uuid::NewRandom().String();
  const auto user = AddUser("u");
  // Item a gets three links and b one. The earliest link of a stays, so two are set aside: one
  // that Revoke accepts and one that it refuses. Each token contains "secret" for the log check
  // further down.
  AddLink("keep-secret", drive, "a", "2025-01-01 00:00:00+00");
  AddLink("dup-secret-1", drive, "a", "2025-01-02 00:00:00+00");
  AddLink("bad-secret-2", drive, "a", "2025-01-03 00:00:00+00");
  AddLink("other-secret", drive, "b", "2025-01-02 00:00:00+00");
  // A recipient on a duplicate link gives the upgrade a dependent row to deal with; the set-aside
  // table for recipients must be empty after the migration.
  const auto dup = db().QueryRow("SELECT id FROM file_sharings WHERE token = 'dup-secret-1'")->Get<model::Uuid>(0);
  db().Exec("INSERT INTO file_sharings_users (file_sharing_id, user_id) VALUES ($1, $2)",
            {dup.String(), user.String()});
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  std::vector<std::string> kept;
  for (const auto& r : db().Query("SELECT token FROM file_sharings ORDER BY token")) kept.push_back(r.Get<std::string>(0));
  EXPECT_EQ(kept, (std::vector<std::string>{"keep-secret", "other-secret"}));
  // The index refuses a second link from now on.
  EXPECT_TRUE(ErrorOf([&] { AddLink("again", drive, "a", "2025-02-01 00:00:00+00"); }).Has(db::kSqlUniqueViolation));

  auto service = temp().StartService();
  RecordingTokens tokens;
  SingleLinkPerFileMigration(log_.Logger(), *service, tokens);
  EXPECT_EQ(tokens.revoked, std::vector<std::string>{"dup-secret-1"});
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM file_sharings_migrate_single_link_per_file")->Get<std::int64_t>(0), 0);
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM file_sharings_users_migrate_single_link_per_file")->Get<std::int64_t>(0),
            0);
  // The refused token counts among the two and is the one failure, though it is missing from
  // tokens.revoked.
  EXPECT_TRUE(log_.Contains("revoke token for single-link-per-file migration: 2 token(s), 1 failed"));
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  // Cleared so that the checks below can only be met by the second run.
  log_.Clear();
  tokens.revoked.clear();
  SingleLinkPerFileMigration(log_.Logger(), *service, tokens);
  EXPECT_TRUE(tokens.revoked.empty());
  EXPECT_TRUE(log_.Contains("revoke token for single-link-per-file migration: 0 token(s), 0 failed"));
}

TEST_F(MigrationsTest, OrphanedLinksGoToTheConsoleOwner) {
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  auto service = temp().StartService();
  const auto owner = AddUser("owner");
  const auto alive = AddUser("alive");
  const auto drive = model::Uuid::NewRandom().String();
  // t1 has an existing creator, t2 an id that no user has and t3 none, so 2 links move to the
  // owner.
  AddLink("t1", drive, "a", "2025-01-01 00:00:00+00", alive.String());
  AddLink("t2", drive, "b", "2025-01-01 00:00:00+00", model::Uuid::NewRandom().String());
  AddLink("t3", drive, "c", "2025-01-01 00:00:00+00");
  // Returns before the database is touched, so the next call still finds both orphans.
  OrphanedCreatorMigration(log_.Logger(), *service, "");
  EXPECT_TRUE(log_.Contains("orphaned creator migration skipped: owner ID is empty"));
  OrphanedCreatorMigration(log_.Logger(), *service, owner.String());
  EXPECT_TRUE(log_.Contains("migrated 2 file sharings with orphaned creators to console owner " + owner.String()));
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM file_sharings WHERE created_by = $1", {owner.String()})
                ->Get<std::int64_t>(0),
            2);
  OrphanedCreatorMigration(log_.Logger(), *service, owner.String());
  EXPECT_TRUE(log_.Contains("orphaned creator migration completed, no orphaned file sharings found"));
}

}  // namespace
}  // namespace sundrel::filesharing::testing
