// The default shared drive and the pool hooks against a real PostgreSQL and
// the daemon stand-in on a temporary socket.
#include "internal/shareddrive/pool_hooks.h"

#include <fstream>

#include "internal/shareddrive/manager_test_fixture.h"

namespace sundrel::shareddrive::testing {
namespace {

constexpr const char* kOtherPool = "pool-b";

// Adds a second pool to the manager fixture, so that a test can show that a hook called for one
// pool leaves the drives of the other alone.
class PoolHooksTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A skip or fatal failure in the base SetUp only ends that function, so it has to be asked for
    // here; otherwise the lines below would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(root_ / "volume" / kOtherPool / ".srv" / ".sundrel");
    std::lock_guard lock(states_mu_);
    states_[kOtherPool] = storage::multipool::kProvisioned;
  }

  // name, pool id and quota of every row, by name.
  std::map<std::string, std::pair<std::string, std::int64_t>> Rows() {
    // Keyed by name, so its size is the number of distinct names, and at() fails the test by
    // throwing when a name is absent.
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    // COALESCE turns a NULL pool id into an empty string, so a drive bound to no pool compares as
    // {"", -1}.
    for (const auto& row : db().Query("SELECT name, COALESCE(storage_pool_id, '') AS pool, quota FROM shared_drives")) {
      out[row.Get<std::string>("name")] = {row.Get<std::string>("pool"), row.Get<std::int64_t>("quota")};
    }
    return out;
  }
  void InsertRow(const std::string& name, const std::string& pool) {
    // Writes the row past the manager: no folder is made and no daemon request is sent, which is
    // how the tests get rows whose folder does not exist.
    db().Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, quota) VALUES ($1, $2, 'shared', $3, -1)",
              {model::Uuid::NewRandom().String(), name, pool});
  }
};

TEST_F(PoolHooksTest, DefaultDriveBeforeSetUpIsBoundByTheFirstProvisionedPool) {
  CreateDefaultSharedDrive(log_.Logger(), [] { return true; }, *manager_);
  EXPECT_TRUE(Rows().empty()) << "a console set up already gets no default drive";

  // Called twice to show that a repeat changes nothing once the row exists.
  CreateDefaultSharedDrive(log_.Logger(), [] { return false; }, *manager_);
  CreateDefaultSharedDrive(log_.Logger(), [] { return false; }, *manager_);
  EXPECT_EQ(Rows(), (std::map<std::string, std::pair<std::string, std::int64_t>>{{"Shared_Drive", {"", -1}}}));
  EXPECT_TRUE(daemon_->Requests().empty()) << "the database only";

  // The first pool handed in fills the empty pool id, makes the folder and sends the quota; the
  // row's -1 reaches the daemon as the limit "none".
  EnsureSharedDrives(*manager_, kPool);
  EXPECT_EQ(Rows().at("Shared_Drive").first, kPool);
  EXPECT_TRUE(fs::is_directory(DriveDir("Shared_Drive")));
  auto quotas = RequestsOf(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].drive_quota_set().limit(), "none");
  const auto id = model::Uuid::MustParse(db().QueryRow("SELECT id::text FROM shared_drives")->Get<std::string>(0));
  EXPECT_TRUE(fs::exists(ShareFile(id)));
  // The event may arrive after the call has returned, so it is waited for before its contents are
  // looked at.
  ASSERT_TRUE(Eventually([&] { return events_.Of(shareddriveevent::Action::kCreate).size() == 1; }));
  EXPECT_EQ(events_.Of(shareddriveevent::Action::kCreate)[0].shared_drive.settings.storage_pool_id, kPool);

  // Bound now: another pool leaves it alone.
  EnsureSharedDrives(*manager_, kOtherPool);
  EXPECT_EQ(Rows().at("Shared_Drive").first, kPool);
}

TEST_F(PoolHooksTest, LegacyDefaultDriveIsRenamedAndBound) {
  struct Case {
    std::string label;
    bool legacy_pool_exists;
    bool name_taken;  // another drive holds "Shared_Drive" already
    std::string want_name;
    std::string want_pool;
  };
  // In the first case the legacy pool is still known, so name and pool both stay. In the second it
  // is gone, so the row becomes "Shared_Drive" in kPool. In the third a row of kOtherPool already
  // holds that name, so the old name stays while the pool still changes to kPool.
  const std::vector<Case> cases = {
      {"the legacy pool still exists", true, false, "Shared_Drive_Example", std::string(kLegacyStoragePoolID)},
      {"renamed and bound", false, false, "Shared_Drive", kPool},
      {"the rename fails, the binding stays", false, true, "Shared_Drive_Example", kPool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only rows are cleared between cases, not folders. The first case expects no
    // "Shared_Drive_Example" folder and the last one makes it, so the order of the cases matters.
    db().Exec("DELETE FROM shared_drives");
    {
      std::lock_guard lock(states_mu_);
      if (c.legacy_pool_exists) {
        states_[std::string(kLegacyStoragePoolID)] = storage::multipool::kProvisioned;
      } else {
        states_.erase(std::string(kLegacyStoragePoolID));
      }
    }
    InsertRow("Shared_Drive_Example", std::string(kLegacyStoragePoolID));
    if (c.name_taken) InsertRow("Shared_Drive", kOtherPool);

    EnsureSharedDrives(*manager_, kPool);
    auto rows = Rows();
    ASSERT_EQ(rows.count(c.want_name), 1u);
    EXPECT_EQ(rows.at(c.want_name).first, c.want_pool);
    // A folder is expected exactly when the drive ended up in kPool, since the hook ran for that
    // pool.
    EXPECT_EQ(fs::is_directory(DriveDir(c.want_name)), c.want_pool == kPool);
  }
}

TEST_F(PoolHooksTest, ProvisioningMakesFoldersAgainAndIgnoresThoseThatExist) {
  manager_->Create(Options("team"));
  InsertRow("lost", kPool);  // a row whose folder is gone
  // Create has sent requests of its own; dropping them leaves only those of the hook, so the
  // counts of 2 below are one for "team" and one for "lost".
  daemon_->ClearRequests();

  EnsureSharedDrives(*manager_, kPool);
  EXPECT_TRUE(fs::is_directory(DriveDir("lost")));
  EXPECT_EQ(RequestsOf(pb::OP_DRIVE_CREATE).size(), 2u);
  EXPECT_EQ(RequestsOf(pb::OP_DRIVE_QUOTA_SET).size(), 2u) << "quotas are set again, also where the folder existed";

  platform::zdcd::Fault refused;
  refused.status = pb::STATUS_INTERNAL_SERVER_ERROR;
  // The fault is spent after one request, so only the first folder creation is refused; that alone
  // must surface as an error.
  refused.times = 1;
  daemon_->SetFault(pb::OP_DRIVE_CREATE, refused);
  vask::errors::Error err = ErrorOf([&] { EnsureSharedDrives(*manager_, kPool); });
  EXPECT_TRUE(std::string(err.what()).starts_with("ensure shared drives: create drive (")) << err.what();
}

TEST_F(PoolHooksTest, ConsistencyTakesFoldersWithoutRowsForDrives) {
  manager_->Create(Options("team"));
  const fs::path service = root_ / "volume" / kPool / ".srv" / ".sundrel";
  // Two folders without rows: "orphan" has to become a drive, while the name with a leading dot
  // must not. With "team" that makes the two rows expected below.
  for (const char* name : {"orphan", ".hidden"}) fs::create_directories(service / name);

  EnsureSharedDriveConsistency(*manager_, kPool, {});
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows.count("orphan"), 1u);
  EXPECT_EQ(rows.at("orphan").first, kPool);
  EXPECT_GE(rows.at("orphan").second, 0) << "the pool's capacity, not unlimited";

  // The arguments are the names with rows, the folders found and the program's own folders. Of the
  // six folders "team" has a row, "backup" is the program's, and "homes" and the two dotted names
  // are passed over, which leaves "orphan".
  EXPECT_EQ(GetRecoveryMap({"team"}, {"team", "orphan", ".hidden", "homes", ".snapshot_metadata", "backup"}, {"backup"}),
            (std::set<std::string>{"orphan"}));
}

// The console backup's copies, the scrubbing reports and the folders of the
// settings that lie in this pool's service folder are the program's, not
// drives without a row; a folder a setting places in another pool's service
// folder is.
TEST_F(PoolHooksTest, ConsistencyLeavesTheProgramsOwnFoldersAlone) {
  const fs::path service = root_ / "volume" / kPool / ".srv" / ".sundrel";
  const fs::path other = root_ / "volume" / kOtherPool / ".srv" / ".sundrel";
  for (const char* name : {"backup", "scrubbing", "support", "archive", "orphan"}) {
    fs::create_directories(service / name);
  }
  std::ofstream(service / "backup" / "shared_drive_snapshot.json") << "{}";
  // The settings come as a plain name, a name with a trailing slash and absolute paths. The last
  // one points into the other pool, so the "archive" folder of this pool is not covered by it and
  // is taken for a drive.
  const std::vector<std::string> folders = {"backup", "scrubbing/", (service / "support").string(),
                                            (other / "archive").string()};

  EnsureSharedDriveConsistency(*manager_, kPool, folders);
  std::set<std::string> names;
  for (const auto& [name, row] : Rows()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"archive", "orphan"}));
  EXPECT_TRUE(fs::exists(service / "backup" / "shared_drive_snapshot.json"));
}

TEST(ProgramFolderNamesTest, FirstElementBeneathTheServiceFolder) {
  const std::string srv = "/volume/p/.srv/.sundrel";
  struct Case {
    std::string folder;
    std::set<std::string> want;
  };
  // Paths are resolved before the first element is taken: "scrubbing/../reports" gives "reports",
  // and a path that climbs out of the service folder gives nothing. Being beneath it is judged by
  // whole path elements, so srv + "x/support" does not count although its text starts with srv.
  const std::vector<Case> cases = {
      {"backup", {"backup"}},
      {"./backup/", {"backup"}},
      {".encryption_migration/mode_list.json", {".encryption_migration"}},
      {"scrubbing/../reports", {"reports"}},
      {"", {}},
      {".", {}},
      {"../elsewhere", {}},
      {srv + "/support", {"support"}},
      {srv + "/ncs-backup/cache", {"ncs-backup"}},
      {srv + "//thumbnails/", {"thumbnails"}},
      {srv, {}},
      {srv + "/", {}},
      {srv + "x/support", {}},
      {srv + "/../archive", {}},
      {"/volume/q/.srv/.sundrel/archive", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgramFolderNames(srv, {c.folder}), c.want) << c.folder;
    // A trailing slash on the service folder must not change any result, so each case runs in both
    // spellings.
    EXPECT_EQ(ProgramFolderNames(srv + "/", {c.folder}), c.want) << c.folder << " (service folder with a slash)";
  }
}

TEST_F(PoolHooksTest, ThePoolsFolderIsReadFromTheServicePathsHandedIn) {
  const fs::path service = root_ / "volume" / kPool / ".srv" / ".sundrel";
  fs::create_directories(service / "orphan");

  EnsureSharedDriveConsistency(*manager_, kPool, {});
  // Both log lines are checked: no scan error, and the recovery of "orphan", which can only be
  // found by reading the right folder.
  EXPECT_FALSE(log_.Contains("scanned shared drives on disks err")) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Contains("recovered shared drive [orphan]")) << ::testing::PrintToString(log_.Lines());
}

TEST_F(PoolHooksTest, AManagerWithoutServicePathsIsRefused) {
  Dependencies d = Deps();
  // The check happens when the manager is built, so a missing dependency shows at start-up and not
  // at the first pool hook.
  d.service_paths = nullptr;
  EXPECT_THROW(NewManager(log_.Logger(), d), vask::errors::Error);
}

TEST_F(PoolHooksTest, PoolRemovalDeletesItsDrivesAndTheirLinksOnly) {
  model::SharedDrive mine = manager_->Create(Options("mine"));  // active
  CreateOptions other = Options("other");
  other.storage_pool_id = kOtherPool;
  manager_->Create(other);

  std::vector<std::string> link_drives;
  // The callback gets the ids of the removed drives so that their links can go too; the id of the
  // drive in kOtherPool must not be among them.
  DeleteSharedDrivesOnStoragePoolRemoved(*manager_, kPool,
                                         [&](const std::vector<std::string>& ids) { link_drives = ids; });
  EXPECT_EQ(Rows().count("mine"), 0u);
  EXPECT_EQ(Rows().count("other"), 1u);
  EXPECT_EQ(link_drives, std::vector<std::string>{mine.basic.id.String()});
}

TEST_F(PoolHooksTest, PoolReadyMigratesTheRecycleBinsOfItsDrives) {
  class Recorder final : public RecycleBinMigrator {
   public:
    void MigrateRecycleBin(const std::string& id, std::string_view type, std::string_view trigger) override {
      // Joined into one string, so that a single vector comparison checks the id, the type, the
      // trigger and the number of calls.
      calls.push_back(id + " " + std::string(type) + " " + std::string(trigger));
    }
    std::vector<std::string> calls;
  } recycle;
  model::SharedDrive mine = manager_->Create(Options("mine"));
  CreateOptions other = Options("other");
  other.storage_pool_id = kOtherPool;
  manager_->Create(other);

  // A null migrator is accepted and skipped; the second call then has to report the drive of kPool
  // once and the drive of kOtherPool not at all.
  OnStoragePoolReady(*manager_, kPool, nullptr);
  OnStoragePoolReady(*manager_, kPool, &recycle);
  EXPECT_EQ(recycle.calls, std::vector<std::string>{mine.basic.id.String() + " shared OnPoolReady"});
}

}  // namespace
}  // namespace sundrel::shareddrive::testing
