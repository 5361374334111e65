// The identity drive list over a real PostgreSQL (role rows) and real drive
// folders whose presence and lock the checks read.
#include "internal/niddrivelist/manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::niddrivelist {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEditor = "9ffe20a8-70d1-4717-830a-5935c5737f3a";
constexpr const char* kViewer = "6b6a37e5-d7f6-4316-98d1-93dab88a9472";

// The shared-drive manager's answer: the active drives of the table, all of
// them for a manager, else those where the user holds a direct role or the
// test grants group access.
class TableSharedDrives final : public SharedDrives {
 public:
  TableSharedDrives(std::shared_ptr<vask::database::DB> db) : db_(std::move(db)) {}
  std::vector<model::SharedDrive> ListActiveSharedDrivesOfUser(const model::Uuid& user_id) override {
    std::vector<model::SharedDrive> out;
    for (const auto& row : db_->Query(
             "SELECT d.id, d.name, d.updated_at FROM shared_drives d WHERE d.status = 'active' AND NOT d.nfs_isolated "
             "AND ($2 OR d.id = ANY(SELECT shared_drive_id FROM shared_drives_users_roles WHERE user_id = $1) "
             "OR d.id::text = ANY(string_to_array($3, ','))) ORDER BY d.name",
             {user_id.String(), managers.count(user_id) > 0, Joined(group_access[user_id])})) {
      model::SharedDrive d;
      d.basic.id = row.Get<model::Uuid>(0);
      d.name = row.Get<std::string>(1);
      d.basic.updated_at = row.Get<model::Time>(2);
      out.push_back(d);
    }
    return out;
  }
  std::set<model::Uuid> managers;
  std::map<model::Uuid, std::set<std::string>> group_access;

 private:
  static std::string Joined(const std::set<std::string>& ids) {
    std::string s;
    for (const auto& id : ids) s += (s.empty() ? "" : ",") + id;
    return s;
  }
  std::shared_ptr<vask::database::DB> db_;
};

class DriveListTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/niddrivelist-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewConstantVolumeServicePaths(base_.string()),
        [] { return std::string("p1"); }));
    drives_ = std::make_shared<TableSharedDrives>(handle());
    list_ = New(log_.Logger(), {.db = handle(), .shared_drives = drives_, .service_paths = &paths_, .is_locked = [this](const std::string& p) {
                                  if (!fs::exists(p)) throw osext::PathError("stat", p, ENOENT);
                                  if (broken_.count(p)) throw osext::PathError("stat", p, EIO);
                                  return locked_.count(p) > 0;
                                }});
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    DatabaseTest::TearDown();
  }

  model::User User(const std::string& name, std::int64_t quota, bool enable, bool manager = false) {
    model::User u;
    u.username = name;
    u.status = "active";
    u.applied_policy_id = model::Uuid::NewRandom();
    model::CreateUser(db(), u);
    u.applied_policy = std::make_shared<model::Policy>();
    u.applied_policy->quota = quota;
    u.applied_policy->enable = enable;
    if (manager) {
      u.group_ids.push_back(model::ManagerGroupID);
      drives_->managers.insert(u.basic.id);
    }
    fs::create_directories(base_ / "homes" / name / ".data");
    return u;
  }
  model::Uuid Drive(const std::string& name, const std::string& status = "active", bool nfs_isolated = false) {
    const auto id = model::Uuid::NewRandom();
    db().Exec("INSERT INTO shared_drives (id, name, status, nfs_isolated, updated_at) VALUES ($1, $2, $3, $4, $5)",
              {id.String(), name, status, nfs_isolated, kT0});
    fs::create_directories(base_ / name / ".data");
    return id;
  }
  void Role(const model::Uuid& drive, const model::User& u, const char* role_id, model::Time at) {
    db().Exec(
        "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, updated_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (shared_drive_id, user_id) DO UPDATE SET role_id = EXCLUDED.role_id, updated_at = EXCLUDED.updated_at",
        {drive.String(), u.basic.id.String(), role_id, at});
  }
  static std::int64_t Secs(model::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  const model::Time kT0 = std::chrono::system_clock::from_time_t(1700000000);
  vask::logger::testing::LogCapture log_;
  fs::path base_;
  zdpath::ServicePaths paths_;  // outlives the list
  std::shared_ptr<TableSharedDrives> drives_;
  std::shared_ptr<Manager> list_;
  std::set<std::string> locked_, broken_;
};

TEST_F(DriveListTest, ManagerOwnsEveryActiveDriveAndGroupMembersView) {
  auto boss = User("boss", 10, true, true);
  auto ann = User("ann", 10, true);
  const auto a = Drive("Alpha");
  const auto b = Drive("Beta");
  Drive("Gone", "deactivated");
  Drive("Nfs", "active", true);
  drives_->group_access[ann.basic.id] = {b.String()};
  Role(a, ann, kEditor, kT0 + 100s);

  auto mine = list_->GetUserDriveList(boss);
  ASSERT_EQ(mine.shared_drive_detail.size(), 2u);
  for (const auto& d : mine.shared_drive_detail) EXPECT_EQ(d.role, "owner") << d.share_name;
  EXPECT_EQ(mine.shared, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(mine.personal, (NIDPersonalDrive{true, false, "Personal-Drive"}));

  auto hers = list_->GetUserDriveList(ann);
  ASSERT_EQ(hers.shared_drive_detail.size(), 2u);
  EXPECT_EQ(hers.shared_drive_detail[0].role, "editor");
  EXPECT_EQ(hers.shared_drive_detail[0].updated_at, Secs(kT0 + 100s)) << "the later of role row and drive";
  EXPECT_EQ(hers.shared_drive_detail[1].role, "viewer");
  EXPECT_EQ(hers.shared_drive_detail[1].updated_at, Secs(kT0));
}

TEST_F(DriveListTest, PersonalDriveStates) {
  struct Case {
    const char* name;
    std::int64_t quota;
    bool enable;
    bool lock;
    bool remove;
    NIDPersonalDrive want;
  };
  const Case cases[] = {
      {"enabled", 10, true, false, false, {true, false, "Personal-Drive"}},
      {"quota 0, no lock test", 0, true, true, false, {false, false, ""}},
      {"disabled", 10, false, false, false, {false, false, ""}},
      {"locked", 10, true, true, false, {false, true, "Personal-Drive"}},
      {"folder missing", 10, true, false, true, {false, false, "Personal-Drive"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = User("u" + std::to_string(n++), c.quota, c.enable);
    const auto home = (base_ / "homes" / u.username / ".data").string();
    if (c.lock) locked_.insert(home);
    if (c.remove) fs::remove_all(base_ / "homes" / u.username);
    EXPECT_EQ(list_->GetUserDriveList(u).personal, c.want);
  }
}

TEST_F(DriveListTest, LockedAndMissingSharedDrivesAndErrors) {
  auto boss = User("boss", 0, false, true);
  Drive("Alpha");
  Drive("Beta");
  Drive("Gamma");
  locked_.insert((base_ / "Beta" / ".data").string());
  fs::remove_all(base_ / "Gamma");

  auto l = list_->GetUserDriveList(boss);
  ASSERT_EQ(l.shared_drive_detail.size(), 2u);
  EXPECT_EQ(l.shared_drive_detail[1].share_name, "Beta");
  EXPECT_TRUE(l.shared_drive_detail[1].locked);
  EXPECT_EQ(l.shared, (std::vector<std::string>{"Alpha"}));

  // A check that fails for another reason never counts as unlocked.
  broken_.insert((base_ / "Alpha" / ".data").string());
  try {
    list_->GetUserDriveList(boss);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("check shared drive Alpha locked", 0), 0u) << e.what();
  }
  EXPECT_TRUE(log_.Contains("failed to check locked drive"));

  model::User none = boss;
  none.applied_policy.reset();
  try {
    list_->GetUserDriveList(none);
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "no applied policy");
  }
}

TEST_F(DriveListTest, ChangeTimeMovesOnlyWithNameOrRole) {
  auto ann = User("ann", 0, false);
  const auto a = Drive("Alpha");
  Role(a, ann, kEditor, kT0);
  const auto first = list_->GetUserDriveList(ann).shared_drive_detail.at(0).updated_at;

  // A quota change touches the drive row but not its name or the role.
  db().Exec("UPDATE shared_drives SET quota = 5, updated_at = $2 WHERE id = $1", {a.String(), kT0 + 50s});
  EXPECT_EQ(list_->GetUserDriveList(ann).shared_drive_detail.at(0).updated_at, first);

  db().Exec("UPDATE shared_drives SET name = 'Alpha2', updated_at = $2 WHERE id = $1", {a.String(), kT0 + 60s});
  fs::rename(base_ / "Alpha", base_ / "Alpha2");
  auto renamed = list_->GetUserDriveList(ann).shared_drive_detail.at(0);
  EXPECT_EQ(renamed.share_name, "Alpha2");
  EXPECT_EQ(renamed.updated_at, Secs(kT0 + 60s));

  // A role change reports the role row's later time.
  Role(a, ann, kViewer, kT0 + 70s);
  auto demoted = list_->GetUserDriveList(ann).shared_drive_detail.at(0);
  EXPECT_EQ(demoted.role, "viewer");
  EXPECT_EQ(demoted.updated_at, Secs(kT0 + 70s));

  // After the user is deleted, the first list takes the latest times again.
  db().Exec("UPDATE shared_drives SET quota = 6, updated_at = $2 WHERE id = $1", {a.String(), kT0 + 90s});
  EXPECT_EQ(list_->GetUserDriveList(ann).shared_drive_detail.at(0).updated_at, Secs(kT0 + 70s));
  list_->PostUserDelete()(ann);
  EXPECT_EQ(list_->GetUserDriveList(ann).shared_drive_detail.at(0).updated_at, Secs(kT0 + 90s));
}

TEST_F(DriveListTest, NoDrivesGiveEmptyArrays) {
  auto ann = User("ann", 0, false);
  const auto j = ToJSON(list_->GetUserDriveList(ann));
  EXPECT_TRUE(j["shared"].is_array());
  EXPECT_TRUE(j["shared"].empty());
  EXPECT_TRUE(j["shared_drive_detail"].is_array());
  EXPECT_EQ(j["personal"], nlohmann::json({{"enabled", false}, {"locked", false}, {"share_name", ""}}));
}

}  // namespace
}  // namespace sundrel::niddrivelist
