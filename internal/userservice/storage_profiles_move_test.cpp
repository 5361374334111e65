/*
 * Checks the effects on real folders and database rows together: the move of leftover home
 * folders, the provisioning hook and the subscriber for migrated pools. The tests create drives
 * and profiles through the shared fixture, call the function once and then look at the disk, the
 * policies table and the captured log. When the fixture has no database, a test returns at once
 * and counts as passed.
 */
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/model/policy.h"
#include "internal/userservice/storage_profiles.h"
#include "internal/userservice/test_fixture.h"
#include "internal/zdpath/service_path.h"
#include "internal/storage/events.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::userservice {
namespace {

namespace fs = std::filesystem;

using InvalidPersonalDrivesTest = testing::UserServiceTest;

// The drive account the moved folders are given to.
constexpr std::uint32_t kDriveUserID = 4321;

// Five folders cover the possible outcomes: alice has a quota and stays, dave has no readable
// profile and stays, while carol with quota 0, the unknown ghost and the generated name are moved.
TEST_F(InvalidPersonalDrivesTest, FoldersOfNoUserGoToTheTrash) {
  if (!db_) return;
  // 6 characters of prefix and 26 letters make 32, the length at which the move treats a name as
  // generated.
  const std::string generated = "qxsys-" + std::string(26, 'a');
  for (const std::string& n : {std::string("alice"), std::string("carol"), std::string("ghost"), std::string("dave"), generated}) {
    fs::create_directories(fs::path(DrivePath(n)) / "docs");
  }
  fs::create_directories(paths_.GetServicePathUserTrashcanDir(kPool));
  model::User alice = NewUser("alice");
  model::Policy pa = ProfileOf(alice, 5);
  model::CreatePolicy(*db_, pa);
  model::User carol = NewUser("carol");  // quota 0: no personal drive
  model::Policy pc = ProfileOf(carol, 0, false);
  model::CreatePolicy(*db_, pc);
  NewUser("dave");  // its profile row is missing

  // The exception comes from dave's missing profile; the checks below show that the three moves
  // were still carried out.
  EXPECT_THROW(MoveInvalidPersonalDrivesToTrash(log_.Logger(), *db_, *zdc_, paths_, kPool, kDriveUserID), std::exception);

  EXPECT_TRUE(fs::exists(DrivePath("alice")));
  EXPECT_TRUE(fs::exists(DrivePath("dave")));  // kept: its profile could not be read
  for (const std::string& n : {std::string("carol"), std::string("ghost"), generated}) {
    EXPECT_FALSE(fs::exists(DrivePath(n))) << n;
  }
  const fs::path trash = paths_.GetServicePathUserTrashcanDir(kPool);
  for (const char* n : {"carol", "ghost", "Invalid User"}) {
    // Looking for "docs" inside the folder shows that the content came along and not just the
    // name.
    EXPECT_TRUE(fs::exists(trash / n / "docs")) << n;
    struct stat st {};
    ASSERT_EQ(::stat((trash / n).c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_uid, kDriveUserID) << n;
    EXPECT_EQ(st.st_gid, kDriveUserID) << n;
    // A moved drive must also have exactly one disabled profile with quota -1 on the pool, under
    // the name it bears in the trash.
    EXPECT_EQ(db_->MustQueryRow("SELECT count(*) AS n FROM policies WHERE name = $1 AND quota = -1 AND enable = false "
                                "AND storage_pool_id = $2",
                                {n, kPool})
                  .Get<int>("n"),
              1)
        << n;
  }
  EXPECT_TRUE(log_.Contains("check user ("));
  EXPECT_TRUE(log_.Contains("move personal drive (ghost) to trash successfully"));
}

// The provisioning hook on real folders: trash A and B, removed users'
// profiles A and C, and a folder of a system-generated name in "homes".
TEST_F(InvalidPersonalDrivesTest, TheProvisioningHookBringsTrashProfilesAndFoldersTogether) {
  if (!db_) return;
  const fs::path trash = paths_.GetServicePathUserTrashcanDir(kPool);
  fs::create_directories(trash / "A");
  fs::create_directories(trash / "B");
  for (const char* name : {"A", "C"}) {
    model::Policy p;
    p.basic.id = model::Uuid::NewRandom();
    p.name = name;
    p.quota = -1;
    p.type = "personal";
    p.storage_pool_id = kPool;
    model::CreatePolicy(*db_, p);
  }
  const std::string generated = "qxsys-" + std::string(26, 'b');
  fs::create_directories(fs::path(DrivePath(generated)) / "docs");

  // first_init is false, as recovery would otherwise return early and B would get no profile.
  // Cleanup drops C, recovery adds B, and the move then brings in the generated folder as "Invalid
  // User".
  EnsurePersonalDriveConsistency(log_.Logger(), *db_, *zdc_, paths_, kPool, false, kDriveUserID);

  auto count = [&](const std::string& name) {
    return db_->MustQueryRow("SELECT count(*) AS n FROM policies WHERE name = $1 AND quota = -1 AND storage_pool_id = $2",
                             {name, kPool})
        .Get<int>("n");
  };
  EXPECT_EQ(count("A"), 1);
  EXPECT_EQ(count("B"), 1) << "recovered from the trash";
  EXPECT_EQ(count("C"), 0) << "its drive is gone from the trash";
  EXPECT_EQ(count("Invalid User"), 1);
  EXPECT_TRUE(fs::exists(trash / "Invalid User" / "docs"));
  EXPECT_FALSE(fs::exists(DrivePath(generated)));
}

// One user has a profile on the migrated pool and one on "pool-b"; the callback must see the first
// alone.
TEST_F(InvalidPersonalDrivesTest, ALegacyPoolMigrationRewritesTheSharesOfItsUsers) {
  if (!db_) return;
  model::User on_pool = NewUser("onpool");
  model::Policy p1 = ProfileOf(on_pool, 5);
  model::CreatePolicy(*db_, p1);
  model::User elsewhere = NewUser("elsewhere");
  model::Policy p2 = ProfileOf(elsewhere, 5);
  p2.storage_pool_id = "pool-b";
  model::CreatePolicy(*db_, p2);

  // The starting event has an empty pool id, which the subscriber ignores, so it can cause no
  // update.
  vask::observer::subject::Subject migrated(storage::PoolLegacyPoolMigratedEvent{});
  std::vector<std::string> updated;
  OnLegacyPoolMigrated(log_.Logger(), db_, [&](const model::User& u) {
    EXPECT_TRUE(u.HasPersonalDrive());
    updated.push_back(u.username);
    // Thrown after the name is recorded, so the test sees both that the callback ran and that its
    // failure was logged instead of escaping from Update.
    if (u.username == "onpool") throw vask::errors::Internal("refused");
  }, migrated);
  migrated.Update(storage::PoolLegacyPoolMigratedEvent{.old_pool_id = "legacy", .pool_id = kPool});
  EXPECT_EQ(updated, std::vector<std::string>{"onpool"});
  EXPECT_TRUE(log_.Contains("failed to update shadow share after legacy pool migration, user "));

  // A value of another type must reach neither the query nor the callback, so the count stays at
  // 1.
  migrated.Update(std::string("not an event"));
  EXPECT_EQ(updated.size(), 1u);
  EXPECT_TRUE(log_.Contains("unexpected event type: "));
}

}  // namespace
}  // namespace sundrel::userservice
