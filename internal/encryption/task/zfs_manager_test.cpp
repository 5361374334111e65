// The drive encryption task manager on a ZFS console end to end: a real
// PostgreSQL, the ZFS engine and the configuration daemon stand-in's dataset
// mode, whose encrypted datasets are real gocryptfs mounts (in the sandbox's
// own mount namespace).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/system/test_daemon.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/system/test_runs.h"
#include "internal/encryption/system/zfs_crypt.h"
#include "internal/encryption/task/manager.h"
#include "internal/zdpath/service_path.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::task {
namespace {

namespace fs = std::filesystem;
using model::EncryptionStatus;
using system::testing::Contents;
using system::testing::Slurp;

// Takes a personal and a shared drive through encryption, lock, unlock and decryption, and
// compares their files with a snapshot taken beforehand. The fixture builds the database, path
// resolver, daemon client, engine, status store and task manager in dependency order, then the
// test sends encryption and decryption through the manager but locks and unlocks on the engine
// directly. Results are read back from several sides: the store's rows, the daemon's property, the
// engine's phase, the recorded notifications and the file tree itself.
constexpr const char* kPassword = "zfs-pool-password-91b2";
// Forms the whole content of the small files and the tail of the big one, so finding it in the raw
// stored files means plaintext was left behind.
constexpr const char* kMarker = "marker-7a0d-plaintext";
// The id of alice's policy row, not of her user row, which gets a random one; the personal drive
// is identified by it throughout.
const Uuid kAlice = Uuid::MustParse("11111111-1111-4111-8111-111111111111");
const Uuid kTeam = Uuid::MustParse("33333333-3333-4333-8333-333333333333");

// The finished notes by drive (an empty code: succeeded) and the last
// progress of each.
class Notes final : public Notifier {
 public:
  void Started(const model::drivepath::PathHelper&, const Uuid&, std::string_view, std::chrono::seconds) override {}
  void Progress(const model::drivepath::PathHelper&, const Uuid& id, std::string_view, double progress,
                std::chrono::seconds) override {
    // The lock allows the manager to report from another thread than the one on which the test
    // reads.
    std::lock_guard lock(mu_);
    progress_[id] = progress;
  }
  void Finished(const model::drivepath::PathHelper&, const Uuid& id, std::string_view action, const std::string& code,
                const model::JSONMap&) override {
    std::lock_guard lock(mu_);
    // Each call appends, so a drive finished twice shows two entries; success of an encryption
    // reads "encrypt:", and a failure has its code after the colon.
    finished_[id].push_back(std::string(action) + ":" + code);
  }
  std::vector<std::string> Finished(const Uuid& id) {
    std::lock_guard lock(mu_);
    // An id that never finished yields an empty list, because operator[] inserts a default entry;
    // LastProgress likewise yields 0.
    return finished_[id];
  }
  double LastProgress(const Uuid& id) {
    std::lock_guard lock(mu_);
    return progress_[id];
  }

 private:
  std::mutex mu_;
  std::map<Uuid, std::vector<std::string>> finished_;
  std::map<Uuid, double> progress_;
};

// The pool manager's part before a task is queued: the engine's pre-lock.
class PreLock final : public Hook {
 public:
  // The direction is fixed here, so encryption and decryption requests each need a hook of their
  // own.
  PreLock(std::shared_ptr<system::Encryptor> engine, bool encrypt) : engine_(std::move(engine)), encrypt_(encrypt) {}
  void PreQueue(const Uuid&, const model::drivepath::PathHelper& ph) override {
    if (encrypt_) {
      engine_->AddEncryptionLock(ph.DriveFullPath());
    } else {
      engine_->AddDecryptionLock(ph.DriveFullPath());
    }
  }
  void PreRun(const Uuid&, const model::drivepath::PathHelper&) override {}
  void PostRun(const Uuid&, const model::drivepath::PathHelper&) override {}

 private:
  std::shared_ptr<system::Encryptor> engine_;
  bool encrypt_;
};

class ZFSTaskManagerTest : public ::testing::Test {
 protected:
  // A skip returns from here early and leaves the later members null; TearDown still runs then and
  // has to cope with that.
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is unavailable here";
    auto server = vask::database::testing::RequireServer();
    if (!server) GTEST_SKIP() << "no PostgreSQL";
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();
    srv_ = vol_.Pool("p1");
    // The drives' names resolve through the database.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(db_), zdpath::NewMultiPoolVolumePaths(vol_.Dir().string()),
        [] { return std::string("p1"); }));
    // The rows must be in place before the path helpers below look up "alice" and "Team". The
    // policy goes in first because the user row refers to it.
    db_->Exec("INSERT INTO policies (id, name, storage_pool_id, enable, type) VALUES ($1, 'alice', 'p1', true, "
              "'personal')",
              {kAlice.String()});
    db_->Exec("INSERT INTO users (id, username, applied_policy_id) VALUES (gen_random_uuid(), 'alice', $1)",
              {kAlice.String()});
    db_->Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES ($1, 'Team', 'shared', 'p1', "
              "'active')",
              {kTeam.String()});
    zd_ = std::make_unique<system::testing::TestDaemon>(vol_.Dir().string(), true, true, true);
    zdc_ = zd_->Client();
    system::ZFSEncryptorOptions o;
    // With -a, cp recurses and keeps modes, ownership, timestamps and links.
    o.copy_command = {"/bin/cp", "-ar"};
    // Waits that the engine makes through this function return at once, which keeps the test
    // short.
    o.sleep = [](std::chrono::milliseconds) {};
    engine_ = system::NewZFSEncryptor(paths_, log_.Logger(), zdc_.get(), std::make_shared<system::TimeModel>(30.0, 10), o);
    // OnStoragePoolReady returns a callback, called by hand for pool p1; the manager is told the
    // same way once it exists.
    engine_->OnStoragePoolReady()("p1", "");
    alice_ = MakeDrive(model::drivepath::NewPathHelperFromMyDrive(paths_, "alice", "").DriveFullPath(), "alice");
    team_ = MakeDrive(model::drivepath::NewPathHelperFromSharedDrive(paths_, "Team", "").DriveFullPath(), "team");
    store_ = std::make_shared<drive::StatusStore>(db_, engine_, paths_, log_.Logger());

    Deps d;
    // A plain pointer: paths_ is declared before manager_ and so outlives it.
    d.service_paths = &paths_;
    d.db = db_;
    d.logger = log_.Logger();
    d.encryptor = engine_;
    d.store = store_;
    d.zdc = zdc_.get();
    d.notifier = notes_;
    d.directory_user = [](const std::string&) { return model::NosUser{}; };
    d.provision_state = [](const std::string&) { return 2; };
    d.file_system_type = "ZFS";
    manager_ = std::make_shared<Manager>(std::move(d));
    manager_->OnStoragePoolReady()("p1");
  }
  void TearDown() override {
    // The manager goes before the daemon is reset, since it was given a raw pointer to the
    // daemon's client.
    manager_.reset();
    if (zd_) zd_->Daemon().Reset();
  }

  // A dataset with a marker file, a 20 MB file, a file below a folder and a
  // trash entry.
  std::string MakeDrive(const std::string& path, const std::string& tag) {
    // Has to come first: the streams below create files but no directories, so .data and .trashcan
    // must already exist.
    zdc_->DriveCreate(path, "sundrel", "sundrel");
    std::ofstream(path + "/.data/marker-name.txt") << kMarker;
    fs::create_directories(path + "/.data/Photos/2024");
    // 20 << 20 is 20,971,520 filler bytes; the 21-byte marker after them shows that the file was
    // carried over to its very end.
    std::ofstream(path + "/.data/Photos/2024/big-" + tag + ".bin") << std::string(20 << 20, 'z') + kMarker;
    std::ofstream(path + "/.trashcan/deleted-entry.txt") << kMarker;
    // Taken after the last write and keyed by drive path. It covers .data only, so the trash entry
    // is checked separately.
    before_[path] = Contents(path + "/.data");
    return path;
  }

  // Asks the daemon, so the answer does not depend on the status rows in the database.
  client::PropEncryption Encryption(const std::string& drive) {
    return zdc_->DrivePropGet(drive, {client::WithFieldMask({"encryption"})})->encryption;
  }
  // Personal drives match by storage profile id and shared ones by shared drive id; an id in
  // neither list gives kUnknown, which fails the comparisons in the test.
  EncryptionStatus Status(const Uuid& id) {
    for (const auto& r : store_->GetPersonalDriveEncryptions()) {
      if (r.storage_profile_id == id) return r.encryption.status;
    }
    for (const auto& r : store_->GetSharedDriveEncryptions()) {
      if (r.shared_drive_id == id) return r.encryption.status;
    }
    return EncryptionStatus::kUnknown;
  }
  // Keeps the order, so comparing the result also checks that the personal drive comes before the
  // shared one.
  static std::vector<Uuid> Ids(const std::vector<model::EncryptionDrive>& drives) {
    std::vector<Uuid> out;
    for (const auto& d : drives) out.push_back(d.id);
    return out;
  }

  // Members are destroyed in reverse order, so the volume declared first goes last, after the
  // daemon and engine working on it.
  system::testing::TestVolume vol_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  zdpath::ServicePaths paths_;
  std::string srv_, alice_, team_;
  std::map<std::string, std::map<std::string, std::string>> before_;
  std::unique_ptr<system::testing::TestDaemon> zd_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<system::Encryptor> engine_;
  std::shared_ptr<drive::StatusStore> store_;
  std::shared_ptr<Notes> notes_ = std::make_shared<Notes>();
  std::shared_ptr<Manager> manager_;
};

// One request for a personal and a shared drive: both datasets swapped for
// encrypted ones holding only ciphertext at rest, the rows "encrypted",
// progress at 100; a lock leaves empty mount points owned by 0:0, a wrong
// password keeps them locked, the right one brings every file back; the
// decryption request makes them plain datasets with the same content.
TEST_F(ZFSTaskManagerTest, EncryptsLocksUnlocksAndDecryptsDatasetsThroughTasks) {
  std::vector<std::string> post;
  // Registered before the request so that no drive's success is missed.
  manager_->AddPostTerminalSuccessFns({[&](std::string_view action, const model::drivepath::PathHelper&, const Uuid& id) {
    post.push_back(std::string(action) + " " + id.String());
  }});
  auto future = manager_->EncryptDrives("p1", kPassword, {kAlice}, {kTeam},
                                        {WithHook(std::make_shared<PreLock>(engine_, true))});
  // Read before waiting on the future, because afterwards the rows show the final state.
  EXPECT_EQ(Status(kAlice), EncryptionStatus::kEncrypting);
  EXPECT_EQ(Status(kTeam), EncryptionStatus::kEncrypting);
  Result r = future.get();
  ASSERT_EQ(Ids(r.succeeded_drives), (std::vector<Uuid>{kAlice, kTeam})) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(r.failed_drives.empty());
  for (const auto& [id, drive] : {std::pair{kAlice, alice_}, std::pair{kTeam, team_}}) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(Status(id), EncryptionStatus::kEncrypted);
    EXPECT_EQ(notes_->Finished(id), std::vector<std::string>{"encrypt:"});
    EXPECT_EQ(notes_->LastProgress(id), 100);
    EXPECT_EQ(engine_->GetEncryptionPhase(drive), system::Phase::kEncrypted);
    EXPECT_EQ(Encryption(drive), client::PropEncryption::kAes128Ccm);
    EXPECT_EQ(Contents(drive + "/.data"), before_[drive]);
    EXPECT_EQ(Slurp(drive + "/.trashcan/deleted-entry.txt"), kMarker);
  }
  EXPECT_EQ(post, (std::vector<std::string>{"encrypt " + kAlice.String(), "encrypt " + kTeam.String()}));
  // At rest only ciphertext: neither the marker text nor a plain name.
  for (const auto& e : fs::recursive_directory_iterator(srv_ + "/.zdcd_datasets")) {
    EXPECT_EQ(e.path().filename().string().find("marker"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find("Photos"), std::string::npos) << e.path();
    if (e.is_regular_file()) {
      EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
    }
  }

  engine_->Lock({system::WithLockDrives({alice_, team_})});
  for (const auto& drive : {alice_, team_}) {
    struct stat st {};
    // Must stop the test on failure: st starts zeroed, so after a failed stat the owner checks for
    // 0:0 would pass.
    ASSERT_EQ(::stat(drive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_TRUE(fs::is_empty(drive)) << drive;
  }
  EXPECT_ANY_THROW(engine_->Unlock("not the password", {system::WithUnlockDrives({alice_})}));
  // Shows that the failed attempt mounted nothing, before the right password is tried on both
  // drives.
  EXPECT_TRUE(fs::is_empty(alice_));
  engine_->Unlock(kPassword, {system::WithUnlockDrives({alice_, team_})});
  for (const auto& drive : {alice_, team_}) EXPECT_EQ(Contents(drive + "/.data"), before_[drive]) << drive;

  // The false makes the hook take the decryption lock; get() blocks until both drives are done,
  // and the result replaces the earlier one.
  r = manager_->DecryptDrives("p1", kPassword, {kAlice}, {kTeam}, {WithHook(std::make_shared<PreLock>(engine_, false))})
          .get();
  ASSERT_EQ(Ids(r.succeeded_drives), (std::vector<Uuid>{kAlice, kTeam})) << ::testing::PrintToString(log_.Lines());
  for (const auto& [id, drive] : {std::pair{kAlice, alice_}, std::pair{kTeam, team_}}) {
    SCOPED_TRACE(drive);
    EXPECT_EQ(Status(id), EncryptionStatus::kUnencrypted);
    EXPECT_EQ(Encryption(drive), client::PropEncryption::kOff);
    // Still the snapshot from before encryption, so this covers the whole round trip.
    EXPECT_EQ(Contents(drive + "/.data"), before_[drive]);
  }
  // Placed last to cover the log lines and daemon requests of the whole run. The password is
  // printable ASCII, which DebugString does not escape, so a plain text search would find it.
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  for (const auto& req : zd_->Daemon().Requests()) {
    EXPECT_EQ(req.DebugString().find(kPassword), std::string::npos) << req.DebugString();
  }
}

}  // namespace
}  // namespace sundrel::encryption::task
