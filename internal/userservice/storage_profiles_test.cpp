/*
 * Tests cleanup, recovery and renaming against a migrated database and a temporary trash folder.
 * The fixture inserts profiles with fixed settings and reads them back as short "name:quota"
 * strings, so a whole pool can be compared in one line. The trash folder itself is not created by
 * the fixture: a test that needs it makes entries in it, and the failure test relies on its
 * absence.
 */
#include "internal/userservice/storage_profiles.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice {
namespace {

namespace fs = std::filesystem;

// Gives each test a migrated database, its own directory tree and service paths that resolve to
// "pool-1". trash_ is only a path until a test creates it.
class StorageProfilesTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class does not end this function by itself. Returning here leaves base_
    // empty, which TearDown checks before it removes anything.
    if (IsSkipped()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // The process id and the test name keep runs at the same time out of each other's folders; the
    // removal below clears what an earlier run with the same process id may have left.
    base_ = fs::temp_directory_path() / ("profiles-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "srv");
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths((base_ / "srv").string()),
        [] { return std::string("pool-1"); }));
    trash_ = paths_.GetServicePathUserTrashcanDir("pool-1");
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
    DatabaseTest::TearDown();
  }
  // Without a user the profile counts as that of a removed user, since no users row applies it.
  // With one, the user gets the same id as the profile, which is possible because the ids live in
  // two tables.
  void Profile(const std::string& name, const std::string& pool, const char* user = nullptr) {
    const std::string number = std::to_string(++n_);
    // Pads the counter to the 12 digits of the last UUID group: 1 becomes eleven zeros and a 1.
    // Counting up keeps the ids distinct within a test.
    const std::string id = "00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
    db().Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES ($1, $2, -1, $3, false, "
              "'personal')",
              {id, name, pool});
    if (user) db().Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1, $2, $1)", {id, user});
  }
  // Sorted by name and with duplicates kept, so that two profiles of one name show up as two
  // entries.
  std::vector<std::string> Names(const std::string& pool) {
    std::vector<std::string> out;
    for (const auto& row : db().Query(
             "SELECT name || ':' || quota AS n FROM policies WHERE storage_pool_id = $1 ORDER BY name", {pool})) {
      out.push_back(row.Get<std::string>("n"));
    }
    return out;
  }

  fs::path base_;
  std::string trash_;
  int n_ = 0;
  vask::logger::testing::LogCapture log_;
  zdpath::ServicePaths paths_;
};

// The trash holds A and B; pool-1 has removed profiles A and C and a live B. Cleanup must drop C
// alone, and recovery must add a second B, because bob's profile does not stand for the drive in
// the trash.
TEST_F(StorageProfilesTest, TrashAndProfilesOfAPoolAreBroughtTogether) {
  fs::create_directories(fs::path(trash_) / "A");
  fs::create_directories(fs::path(trash_) / "B");
  Profile("A", "pool-1");
  Profile("C", "pool-1");
  Profile("C", "pool-2");          // another pool's is not touched
  Profile("B", "pool-1", "bob");   // a live user's profile is no removed user's
  // A user without a profile must not hide every removed profile.
  db().Exec("INSERT INTO users (id, username) VALUES ('00000000-0000-4000-8000-0000000000ff', 'nobody')");

  CleanupStorageProfilesInTrash(log_.Logger(), db(), paths_, "pool-1");
  EXPECT_EQ(Names("pool-1"), (std::vector<std::string>{"A:-1", "B:-1"}));
  EXPECT_EQ(Names("pool-2"), (std::vector<std::string>{"C:-1"}));

  // B is missing a removed profile at this point, so the unchanged list proves that first_init
  // stops the recovery.
  RecoverStorageProfilesFromTrash(log_.Logger(), db(), paths_, "pool-1", /*first_init=*/true);
  EXPECT_EQ(Names("pool-1"), (std::vector<std::string>{"A:-1", "B:-1"}));
  RecoverStorageProfilesFromTrash(log_.Logger(), db(), paths_, "pool-1", /*first_init=*/false);
  EXPECT_EQ(Names("pool-1"), (std::vector<std::string>{"A:-1", "B:-1", "B:-1"}));  // bob's and the recovered B
  // The names alone cannot tell the two B rows apart; this counts the one that no user applies.
  EXPECT_EQ(db().MustQueryRow("SELECT count(*) AS n FROM policies WHERE name = 'B' AND enable = false AND quota = -1 "
                              "AND NOT EXISTS (SELECT 1 FROM users WHERE applied_policy_id = policies.id)")
                .Get<int>("n"),
            1);
  RecoverStorageProfilesFromTrash(log_.Logger(), db(), paths_, "pool-1", false);  // nothing new the second time
  EXPECT_EQ(Names("pool-1").size(), 3u);
}

// An unreadable trash must not be taken for an empty one, or cleanup would delete A.
TEST_F(StorageProfilesTest, AMissingTrashFolderFailsBoth) {
  Profile("A", "pool-1");
  for (int step = 0; step < 2; ++step) {
    try {
      if (step == 0) CleanupStorageProfilesInTrash(log_.Logger(), db(), paths_, "pool-1");
      if (step == 1) RecoverStorageProfilesFromTrash(log_.Logger(), db(), paths_, "pool-1", false);
      // Reached only if the step did not throw, which is the failure being tested for; the number
      // tells which step it was.
      ADD_FAILURE() << step;
    } catch (const std::exception& e) {
      // rfind with position 0 tests for a prefix. The rest of the message holds the path and the
      // system's error text and is left open.
      EXPECT_EQ(std::string(e.what()).rfind("scanned personal drives in trashcan err: read dir failed: ", 0), 0u)
          << e.what();
    }
  }
  // Neither step changed the table: A was not deleted and nothing was recovered.
  EXPECT_EQ(Names("pool-1"), (std::vector<std::string>{"A:-1"}));
}

// The cases run through the choice of name in order: the full name wins over the parts, one part
// is enough, and with all three empty the default is used.
TEST_F(StorageProfilesTest, ProfileNamesFollowTheDirectory) {
  struct Case {
    const char* user;
    std::string first, last, full, want;
  } cases[] = {
      {"full", "Ann", "Lee", "Ann B. Lee", "Ann B. Lee"},
      {"both", "Ann", "Lee", "", "Ann Lee"},
      {"first only", "Ann", "", "", "Ann "},  // not trimmed
      {"last only", "", "Lee", "", " Lee"},
      {"none", "", "", "", "Norvi User"},
  };
  std::vector<model::NosUser> directory;
  for (const auto& c : cases) {
    Profile("old", "pool-1", c.user);
    model::NosUser n;
    // The directory is matched by user id, so the id that Profile made up is read back from the
    // users row.
    n.id = model::Uuid::MustParse(
        db().MustQueryRow("SELECT id::text AS id FROM users WHERE username = $1", {std::string(c.user)}).Get<std::string>("id"));
    n.first_name = c.first;
    n.last_name = c.last;
    n.full_name = c.full;
    directory.push_back(n);
  }
  Profile("old", "pool-1", "unknown");  // not in the directory: keeps its name
  UpdateStorageProfileName(log_.Logger(), db(), [&] { return directory; });
  for (const auto& c : cases) {
    EXPECT_EQ(db().MustQueryRow("SELECT p.name FROM policies p JOIN users u ON u.applied_policy_id = p.id "
                                "WHERE u.username = $1",
                                {std::string(c.user)})
                  .Get<std::string>("name"),
              c.want)
        << c.user;
  }
  EXPECT_EQ(db().MustQueryRow("SELECT p.name FROM policies p JOIN users u ON u.applied_policy_id = p.id "
                              "WHERE u.username = 'unknown'")
                .Get<std::string>("name"),
            "old");
  // The directory callback fails before any row is touched. The log line checked below carries
  // both prefixes, the outer one and that of the failed step, in front of the original text.
  EXPECT_THROW(UpdateStorageProfileName(log_.Logger(), db(),
                                        []() -> std::vector<model::NosUser> { throw std::runtime_error("down"); }),
               std::exception);
  EXPECT_TRUE(log_.Contains("update storage profile name err: get nos user map err: down"));
}

}  // namespace
}  // namespace sundrel::userservice
