#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/model/policy.h"
#include "internal/userservice/test_fixture.h"
#include "internal/zdpath/service_path.h"

namespace sundrel::userservice {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
namespace pb = client::pb;

class PersonalDriveQueriesTest : public testing::UserServiceTest {
 protected:
  // A user with a stored profile and a drive folder holding `bytes` bytes.
  model::User WithDrive(const std::string& name, std::int64_t quota, std::size_t bytes, bool enable = true) {
    model::User u = NewUser(name);
    model::Policy p = ProfileOf(u, quota, enable);
    model::CreatePolicy(*db_, p);
    u.applied_policy = std::make_shared<model::Policy>(p);
    Fill(DrivePath(name), bytes);
    return u;
  }
  static void Fill(const fs::path& dir, std::size_t bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / "data.bin", std::ios::binary) << std::string(bytes, 'x');
  }
  std::optional<std::int64_t> DaemonLimit(const std::string& username) const {
    const auto quotas = daemon_->State()["quotas"];
    for (const auto& [rel, v] : quotas.items()) {
      if (rel.ends_with("/homes/" + username)) return v.get<std::int64_t>();
    }
    return std::nullopt;
  }
  std::int64_t StoredQuota(const model::Uuid& id) const {
    return db_->MustQueryRow("SELECT quota FROM policies WHERE id = $1", {id.String()}).Get<std::int64_t>("quota");
  }
};

TEST_F(PersonalDriveQueriesTest, TheListingReadsUsageOfLiveAndRemovedDrives) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto ann = WithDrive("ann", 5, 3000);
  auto bob = WithDrive("bob", 0, 100);
  // A removed user's drive: its profile applied by nobody, its folder in the trash.
  model::Policy removed;
  removed.basic.id = model::Uuid::NewRandom();
  removed.name = "gone";
  removed.quota = -1;
  removed.type = "personal";
  removed.storage_pool_id = kPool;
  model::CreatePolicy(*db_, removed);
  Fill(paths_.NewTrashedPersonalDrivePath(kPool, "gone"), 700);

  auto& s = Service({.personal_drive_sources = {.remote_backup_tasks = [] {
                       return std::map<model::Uuid, std::vector<vask::meta::Any>>{};
                     }}});
  const auto drives = s.GetPersonalDrives({WithUsage(), WithStorageProfileIDs({}), WithEncryption(), WithRemoteBackup()});
  ASSERT_EQ(drives.size(), 3u) << "an empty id list filters nothing";
  EXPECT_TRUE(drives.front().user.basic.id.IsNil()) << "drives without a user come first";
  std::map<std::string, const model::PersonalDrive*> by_name;
  for (const auto& d : drives) by_name[d.storage_profile.name] = &d;
  EXPECT_EQ(by_name.at("gone")->usage, 700);
  EXPECT_TRUE(by_name.at("gone")->user.username.empty());
  EXPECT_TRUE(by_name.at("gone")->remote_backup_tasks.IsNull()) << "a removed drive has no backup tasks";
  EXPECT_EQ(by_name.at("ann")->usage, 3000);
  EXPECT_EQ(by_name.at("ann")->user.username, "ann");
  EXPECT_EQ(by_name.at("ann")->encryption_status, model::EncryptionStatus::kUnencrypted);
  EXPECT_EQ(by_name.at("bob")->usage, 0) << "quota 0: no request";
  EXPECT_EQ(Calls(pb::OP_DRIVE_QUOTA_GET).size(), 2u);

  const auto some = s.GetPersonalDrives({WithoutNoQuota(), WithEnable(true)});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].storage_profile.basic.id, ann.applied_policy_id);
  EXPECT_EQ(s.GetPersonalDrive(ann.applied_policy_id.String()).user.username, "ann");
  EXPECT_TRUE(s.GetPersonalDrive(model::Uuid::NewRandom().String()).storage_profile.basic.id.IsNil());
  EXPECT_EQ(std::string(ErrorOf([&] { s.GetPersonalDrive("nope"); }).what()).rfind("parse personal drive id err", 0), 0u);
  (void)bob;
}

TEST_F(PersonalDriveQueriesTest, ARefusedQuotaLeavesColumnAndDaemonAtTheOldValue) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto ann = WithDrive("ann", 5, 10);
  auto& s = Service();
  zdc_->DriveQuotaSet(DrivePath("ann"), "5000000000");

  auto bigger = *ann.applied_policy;
  bigger.quota = 7;
  s.UpdatePersonalDriveQuota(bigger);
  EXPECT_EQ(StoredQuota(ann.applied_policy_id), 7);
  EXPECT_EQ(DaemonLimit("ann"), 7000000000);

  // The first request fails once; the restore request puts the old text back.
  daemon_->ClearRequests();
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, {.status = pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});
  auto unlimited = *ann.applied_policy;
  unlimited.quota = -1;
  EXPECT_THROW(s.UpdatePersonalDriveQuota(unlimited), std::exception);
  EXPECT_EQ(StoredQuota(ann.applied_policy_id), 7);
  EXPECT_EQ(DaemonLimit("ann"), 7000000000);
  const auto sets = Calls(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].drive_quota_set().limit(), "none");
  EXPECT_EQ(sets[1].drive_quota_set().limit(), "7000000000");
}

TEST_F(PersonalDriveQueriesTest, SmbAccessIsSwitchedOnlyForOwnSmbNames) {
  if (!db_) GTEST_SKIP() << "no PostgreSQL";
  auto& s = Service();
  NewUser("ann");
  const std::string sys = model::GenSystemUsername(model::Uuid::NewRandom());
  NewUser(sys);
  s.DisableSambaConnection("ann");
  s.EnableSambaConnection(sys);
  const auto off = Calls(pb::OP_SAMBA_DRIVE_OFF);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].samba_drive_off().username(), "ann");
  EXPECT_EQ(off[0].samba_drive_off().additional_usernames_for_smb_session_kill_size(), 1);
  EXPECT_TRUE(Calls(pb::OP_SAMBA_DRIVE_ON).empty()) << "a system name has no SMB access of its own";
  EXPECT_THROW(s.EnableSambaConnection("nobody"), std::exception);
}

}  // namespace
}  // namespace sundrel::userservice
