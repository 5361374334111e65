// The drive encryption task manager over a real PostgreSQL, the Btrfs
// engine and the configuration daemon stand-in, whose encrypted folders are
// real gocryptfs mounts (in the sandbox's own mount namespace).

#include "internal/encryption/task/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/encryption/drive/status.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/layout.h"
#include "internal/encryption/system/test_daemon.h"
#include "internal/encryption/system/test_modes.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/taskqueue/test_util.h"
#include "internal/zdpath/service_path.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::task {
namespace {

namespace fs = std::filesystem;
using model::EncryptionStatus;
using system::testing::Mode;
using system::testing::Slurp;
using taskqueue::testing::Gate;

// ExpectNoPassword searches the captured log lines for this text, so it has to stay distinctive
// enough not to turn up in a message for some other reason.
constexpr const char* kPassword = "pool-password-5e1f";
// Written as plain text into the drives' files and then searched for in the ciphertext. File names
// are checked separately by the word "marker", which the file made by MakeDrive carries in its
// name.
constexpr const char* kMarker = "marker-c3a9-plaintext";
// These ids must agree in three places: the rows SetUp inserts, the lookups handed to the mode
// manager, and the requests of the tests. The two personal ids are policy ids, not user ids; the
// users get random ones.
const Uuid kAlice = Uuid::MustParse("11111111-1111-4111-8111-111111111111");
const Uuid kBob = Uuid::MustParse("22222222-2222-4222-8222-222222222222");
const Uuid kTeam = Uuid::MustParse("33333333-3333-4333-8333-333333333333");

// Maps the path below root to the file's bytes, so comparing two maps checks names and contents
// together. For alice's ".data" the large file has the key "Videos/big.bin". Directories are left
// out, so a lost or added empty folder makes no difference.
std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = Slurp(e.path());
  }
  return out;
}

// Recorder fills this by position, so the order of the fields matters. Its shorter initializers
// leave code empty and progress at 0.
struct Note {
  std::string kind;  // started, progress, finished
  Uuid id;
  bool shared = false;
  std::string action, code;
  double progress = 0;
};

// Notifications arrive while a test may be polling for them, as the full queue test does, so
// writing and reading both take the mutex. Estimates and metadata are dropped.
class Recorder final : public Notifier {
 public:
  void Started(const model::drivepath::PathHelper& ph, const Uuid& id, std::string_view action, std::chrono::seconds) override {
    Add({"started", id, ph.IsSharedDrive(), std::string(action)});
  }
  void Progress(const model::drivepath::PathHelper& ph, const Uuid& id, std::string_view action, double progress,
                std::chrono::seconds) override {
    Add({"progress", id, ph.IsSharedDrive(), std::string(action), "", progress});
  }
  void Finished(const model::drivepath::PathHelper& ph, const Uuid& id, std::string_view action, const std::string& code,
                const model::JSONMap&) override {
    Add({"finished", id, ph.IsSharedDrive(), std::string(action), code});
  }
  // Returns copies in order of arrival, so a test can look at them without the lock and take the
  // last element as the latest notification of that kind.
  std::vector<Note> Of(const Uuid& id, const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<Note> out;
    for (const auto& n : notes_) {
      if (n.id == id && n.kind == kind) out.push_back(n);
    }
    return out;
  }
  // Counts notifications of all kinds and drives; 0 shows that a refused request told the client
  // nothing.
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return notes_.size();
  }

 private:
  void Add(Note n) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(n));
  }
  std::mutex mu_;
  std::vector<Note> notes_;
};

// The pool manager's hook as far as the engine needs it: the encryption
// (decryption) lock before the task is queued; optional gates hold a
// drive's PreQueue or PreRun.
class TestHook final : public Hook {
 public:
  // The flag must match the request the hook is passed to, because it decides which of the
  // engine's two locks PreQueue takes.
  TestHook(std::shared_ptr<system::Encryptor> engine, bool encrypt) : engine_(std::move(engine)), encrypt_(encrypt) {}
  // The call is recorded before the gate, so Count sees a drive that is still held here. The lock
  // comes after the gate, so a held drive is not locked until the gate lets it through.
  void PreQueue(const Uuid& id, const model::drivepath::PathHelper& ph) override {
    Record("prequeue", id);
    if (auto it = prequeue_wait.find(id); it != prequeue_wait.end()) it->second->Wait();
    if (encrypt_) {
      engine_->AddEncryptionLock(ph.DriveFullPath());
    } else {
      engine_->AddDecryptionLock(ph.DriveFullPath());
    }
  }
  // Opening the started gate before waiting is essential: a test opens the other gate only after
  // it has learned that the worker is here, so the reverse order would leave both waiting. The
  // wait ends after 60 seconds at the latest and its result is ignored, so a failed test does not
  // hang the worker.
  void PreRun(const Uuid& id, const model::drivepath::PathHelper&) override {
    Record("prerun", id);
    if (auto it = prerun_started.find(id); it != prerun_started.end()) it->second->Open();
    if (auto it = prerun_wait.find(id); it != prerun_wait.end()) it->second->Wait(std::chrono::seconds(60));
  }
  // Only counted: lifting the lock that PreQueue took is not done here, so tests that find a drive
  // usable again are checking the manager and the engine.
  void PostRun(const Uuid& id, const model::drivepath::PathHelper&) override { Record("postrun", id); }
  int Count(const std::string& what, const Uuid& id) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), what + " " + id.String()));
  }

  // Read without the mutex, so a test fills these maps before it makes the request and leaves them
  // alone afterwards. One gate may sit in two maps, which lets one drive's PreRun release another
  // drive's PreQueue.
  std::map<Uuid, std::shared_ptr<Gate>> prequeue_wait, prerun_started, prerun_wait;

 private:
  void Record(const std::string& what, const Uuid& id) {
    std::lock_guard lock(mu_);
    calls_.push_back(what + " " + id.String());
  }
  std::shared_ptr<system::Encryptor> engine_;
  bool encrypt_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The Btrfs engine with its runs replaced by scripted reports, and an
// unlock that can be made to fail.
class ScriptedEngine final : public system::Encryptor {
 public:
  // Only EncryptDrive and Unlock differ from the wrapped engine; the other calls are passed on, so
  // locks, phases and recovery behave as they really do. The wrapped engine must not be null.
  explicit ScriptedEngine(std::shared_ptr<system::Encryptor> inner) : in_(std::move(inner)) {}
  // EncryptDrive copies the script when it is called, so a test sets it before the request and may
  // replace it once that request's future is ready.
  std::vector<system::Progress> reports;
  bool fail_unlock = false;

  // Neither the password nor the drive is used and no data is encrypted. The thread owns the
  // channel and its own copy of the script, so it can be detached and outlive this call. Close
  // after the last report marks the end of the run.
  system::ProgressChannelPtr EncryptDrive(const std::string&, const std::string&) override {
    auto ch = std::make_shared<system::ProgressChannel>();
    std::thread([ch, r = reports] {
      for (const auto& p : r) ch->Send(p);
      ch->Close();
    }).detach();
    return ch;
  }
  // The failure is thrown before the wrapped engine is reached, so the drive stays as it was.
  std::vector<std::string> Unlock(const std::string& pw, const std::vector<system::UnlockOption>& o) override {
    if (fail_unlock) throw vask::errors::Unavailable("unlock refused");
    return in_->Unlock(pw, o);
  }
  void AddDecryptionLock(const std::string& d) override { in_->AddDecryptionLock(d); }
  void AddEncryptionLock(const std::string& d) override { in_->AddEncryptionLock(d); }
  void CleanupDeletedResource(const std::string& p) override { in_->CleanupDeletedResource(p); }
  // Unlike EncryptDrive this runs for real, so it is no counterpart to a scripted encryption,
  // which never reached the wrapped engine.
  system::ProgressChannelPtr DecryptDrive(const std::string& pw, const std::string& d) override {
    return in_->DecryptDrive(pw, d);
  }
  void EnsureEncryptedSystemDir(const std::string& pw, const std::string& e, const std::string& m) override {
    in_->EnsureEncryptedSystemDir(pw, e, m);
  }
  std::vector<std::string> GetEncryptedStoragePoolIDs() override { return in_->GetEncryptedStoragePoolIDs(); }
  std::vector<system::Encryption> GetEncryptions() override { return in_->GetEncryptions(); }
  std::vector<std::string> GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>& ids) override {
    return in_->GetStoragePoolEncryptedDrivePaths(ids);
  }
  std::vector<system::Encryption> GetStoragePoolEncryptions(const std::string& id) override {
    return in_->GetStoragePoolEncryptions(id);
  }
  void Lock(const std::vector<system::LockOption>& o) override { in_->Lock(o); }
  void LockEncryptedSystemDir(const std::string& m) override { in_->LockEncryptedSystemDir(m); }
  void OnSharedDriveChanged(const system::SharedDriveChangeSubscribe& s) override { in_->OnSharedDriveChanged(s); }
  system::PoolReadyHook OnStoragePoolReady() override { return in_->OnStoragePoolReady(); }
  system::PersonalDriveHook PostPersonalDriveTransferFn() override { return in_->PostPersonalDriveTransferFn(); }
  system::PersonalDriveHook PostPersonalDriveUpdateFn() override { return in_->PostPersonalDriveUpdateFn(); }
  system::UserDeleteHook PostUserDeleteFn() override { return in_->PostUserDeleteFn(); }
  system::DriveStatuses Recover(const std::string& id) override { return in_->Recover(id); }
  void SetRecycleMgr(std::shared_ptr<system::RecycleMigrator> m) override { in_->SetRecycleMgr(std::move(m)); }
  system::SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override { return in_->SnapshotResourceDeleteFn(); }
  system::Phase GetEncryptionPhase(const std::string& d) override { return in_->GetEncryptionPhase(d); }
  void RecoverDrive(const std::string& d, system::Phase p) override { in_->RecoverDrive(d, p); }
  bool CheckDriveDataFolderLocked(const std::string& p) override { return in_->CheckDriveDataFolderLocked(p); }
  bool CheckIfResourceDriveLocked(const std::string& r, const std::vector<system::CheckOption>& o) override {
    return in_->CheckIfResourceDriveLocked(r, o);
  }
  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override { return in_->CheckIfResourceDriveLockedV2(dp); }

 private:
  std::shared_ptr<system::Encryptor> in_;
};

// Each test gets its own database, volume and daemon with pool "p1", the personal drives of alice
// and bob and the shared drive Team. SetUp stops short of the manager: a test calls Make with the
// capacity or storage type it needs, after any change to the engine or the files.
class TaskManagerTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: rows before drive paths, because names resolve through the
  // database; the daemon before the drives it creates; the modes before the engine that takes
  // them. A skip returns early and leaves the later members null.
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
    // A personal drive is addressed by the id of its policy. The users below are tied to it
    // through applied_policy_id, which is how the name "alice" and the id kAlice come to mean the
    // same drive.
    db_->Exec("INSERT INTO policies (id, name, storage_pool_id, enable, type) VALUES ($1, 'alice', 'p1', true, "
              "'personal'), ($2, 'bob', 'p1', true, 'personal')",
              {kAlice.String(), kBob.String()});
    db_->Exec("INSERT INTO users (id, username, applied_policy_id) VALUES (gen_random_uuid(), 'alice', $1), "
              "(gen_random_uuid(), 'bob', $2)",
              {kAlice.String(), kBob.String()});
    db_->Exec("INSERT INTO shared_drives (id, name, type, storage_pool_id, status) VALUES ($1, 'Team', 'shared', 'p1', "
              "'active')",
              {kTeam.String()});
    zd_ = std::make_unique<system::testing::TestDaemon>(vol_.Dir().string(), true, true);
    zdc_ = zd_->Client();
    // The paths come from the same helpers and service paths the manager is given, so the folders
    // made here are the ones it will find.
    alice_ = MakeDrive(model::drivepath::NewPathHelperFromMyDrive(paths_, "alice", "").DriveFullPath());
    bob_ = MakeDrive(model::drivepath::NewPathHelperFromMyDrive(paths_, "bob", "").DriveFullPath());
    team_ = MakeDrive(model::drivepath::NewPathHelperFromSharedDrive(paths_, "Team", "").DriveFullPath());
    // The limit is set relative to the usage at this moment, after the drives exist: 4LL << 30
    // adds 4294967296 to it. That leaves room for an encryption to hold plain and encrypted data
    // side by side.
    auto q = zdc_->DriveQuotaGroupGet(srv_, client::QuotaGroup::kGlobal, false);
    zdc_->DriveQuotaSet(srv_, std::to_string(q->usage + (4LL << 30)));

    // The same names and ids as in the database rows above; if they differed, the mode manager and
    // the status store would speak of different drives.
    auto lookups = std::make_shared<system::testing::FakeLookups>(
        std::map<std::string, Uuid>{{"alice", kAlice}, {"bob", kBob}}, std::map<std::string, Uuid>{{"Team", kTeam}});
    modes_ = migration::mode::Manager::New(paths_, ".encryption_migration/mode_list.json", lookups, log_.Logger());
    modes_->Init("p1", {kAlice, kBob}, {kTeam}, {}, {}, {});
    modes_->Start("p1");
    engine_ = system::NewBtrfsEncryptor(paths_, log_.Logger(), zdc_.get(), modes_, ".encryption_snapshot",
                                        std::make_shared<system::TimeModel>(30.0, 10));
    store_ = std::make_shared<drive::StatusStore>(db_, engine_, paths_, log_.Logger());
    notes_ = std::make_shared<Recorder>();
  }
  // The manager goes first, because its destructor lets a running task finish and that task still
  // needs the daemon. After a skipped SetUp there may be no daemon, hence the check.
  void TearDown() override {
    manager_.reset();
    if (zd_) zd_->Daemon().Reset();
  }

  // The modes are set with chmod, which the umask does not affect. The marker file puts known text
  // into both a file's name and its content, so a test can look for either in the encrypted tree.
  std::string MakeDrive(const std::string& path) {
    zdc_->DriveCreate(path, "root", "root");
    system::testing::TestVolume::Drive(path);
    for (const auto& [sub, mode] : system::DriveSubFolders()) ::chmod((path + "/" + sub).c_str(), mode);
    std::ofstream(path + "/.data/marker-name.txt") << kMarker;
    return path;
  }

  // Takes engine_ as it stands at the call, so a test that wants another engine swaps it first.
  // The reference is valid until manager_ is reset or Make is called again. With ready set, the
  // pool's setup has already run and the drives have their status rows.
  Manager& Make(std::int64_t capacity = kQueueCapacity, bool ready = true, std::string type = "Btrfs") {
    Deps d;
    d.service_paths = &paths_;
    d.db = db_;
    d.logger = log_.Logger();
    d.encryptor = engine_;
    d.store = store_;
    d.zdc = zdc_.get();
    d.notifier = notes_;
    // The same record for any user id. The first test still expects the drive in the Result to be
    // named "alice", the username, and not after this first and last name.
    d.directory_user = [](const std::string&) {
      model::NosUser u;
      u.first_name = "Alice";
      u.last_name = "Smith";
      return u;
    };
    // Any pool reads as provisioned, "p2" included, so the refusals expected for "p2" come from
    // its setup never having run in this manager.
    d.provision_state = [](const std::string&) { return 2; };
    d.file_system_type = std::move(type);
    d.queue_capacity = capacity;
    manager_ = std::make_shared<Manager>(std::move(d));
    if (ready) manager_->OnStoragePoolReady()("p1");
    return *manager_;
  }

  // Uses the current engine_, so the hook's locks land on the engine the manager works with,
  // provided engine_ was not swapped between Make and this call.
  std::shared_ptr<TestHook> Hook(bool encrypt) { return std::make_shared<TestHook>(engine_, encrypt); }

  // The stored status (and error code) of a drive; unknown without a row.
  template <class Rows, class Key>
  static EncryptionStatus StatusIn(const Rows& rows, Key key, const Uuid& id, std::string* code) {
    // Personal and shared rows name their id field differently, so the caller passes a pointer to
    // that member. Without a matching row, code is left untouched.
    for (const auto& r : rows) {
      if (r.*key != id) continue;
      if (code) *code = r.encryption.error.code;
      return r.encryption.status;
    }
    return EncryptionStatus::kUnknown;
  }
  EncryptionStatus PersonalStatus(const Uuid& id, std::string* code = nullptr) {
    return StatusIn(store_->GetPersonalDriveEncryptions(), &model::PersonalDriveEncryption::storage_profile_id, id, code);
  }
  EncryptionStatus SharedStatus(const Uuid& id, std::string* code = nullptr) {
    return StatusIn(store_->GetSharedDriveEncryptions(), &model::SharedDriveEncryption::shared_drive_id, id, code);
  }

  // Keeps the order, so comparing with a vector also checks the order of the drives within a
  // Result.
  static std::vector<Uuid> Ids(const std::vector<model::EncryptionDrive>& drives) {
    std::vector<Uuid> out;
    for (const auto& d : drives) out.push_back(d.id);
    return out;
  }

  // Covers only what has been logged up to this point, so it belongs at the end of a test, after
  // the futures have been read.
  void ExpectNoPassword() {
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }

  // Members are destroyed in reverse order, so the order here is a rule. The manager holds plain
  // pointers to paths_ and zdc_ and must come after them; the open database comes after the
  // temporary one it belongs to; the volume goes last of all.
  system::testing::TestVolume vol_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  zdpath::ServicePaths paths_;
  std::string srv_, alice_, bob_, team_;
  std::unique_ptr<system::testing::TestDaemon> zd_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<migration::mode::Manager> modes_;
  std::shared_ptr<system::Encryptor> engine_;
  std::shared_ptr<drive::StatusStore> store_;
  std::shared_ptr<Recorder> notes_;
  std::shared_ptr<Manager> manager_;
};

// One drive goes through the whole cycle on the real engine: encrypt, lock, unlock, decrypt. The
// contents taken at the start are compared after each stage at which the files should be readable.
TEST_F(TaskManagerTest, EncryptsLocksUnlocksAndDecryptsAPersonalDrive) {
  fs::create_directories(alice_ + "/.data/Videos");
  // 20 << 20 is 20971520 bytes of filler with the marker behind them, so the later checks also
  // cover the tail of a large file and not just its beginning.
  std::ofstream(alice_ + "/.data/Videos/big.bin") << std::string(20 << 20, 'v') + kMarker;
  // Lies outside ".data", so finding it again after the unlock shows that the trash folder is
  // carried along too.
  std::ofstream(alice_ + "/.trashcan/deleted-entry.txt") << kMarker;
  auto before = Contents(alice_ + "/.data");
  Manager& m = Make();
  std::vector<std::string> post;
  // The first function throws on purpose, so the second entry in post proves that the chain goes
  // on. The vector has no lock: it is read only after get(), which relies on the functions having
  // run before the Result is delivered.
  m.AddPostTerminalSuccessFns({[&](std::string_view action, const model::drivepath::PathHelper&, const Uuid& id) {
                                 post.push_back("first " + std::string(action) + " " + id.String());
                                 throw vask::errors::Internal("post step failed");
                               },
                               [&](std::string_view action, const model::drivepath::PathHelper&, const Uuid& id) {
                                 post.push_back("second " + std::string(action) + " " + id.String());
                               }});
  auto hook = Hook(true);
  auto future = m.EncryptDrives("p1", kPassword, {kAlice}, {}, {WithHook(hook)});
  EXPECT_EQ(PersonalStatus(kAlice), EncryptionStatus::kEncrypting);  // written before the call returns
  Result r = future.get();
  ASSERT_EQ(Ids(r.succeeded_drives), std::vector<Uuid>{kAlice});
  EXPECT_TRUE(r.failed_drives.empty());
  EXPECT_EQ(r.succeeded_drives[0].name, "alice");
  EXPECT_EQ(PersonalStatus(kAlice), EncryptionStatus::kEncrypted);
  EXPECT_EQ(post, (std::vector<std::string>{"first encrypt " + kAlice.String(), "second encrypt " + kAlice.String()}));
  EXPECT_TRUE(log_.Contains("post terminal success fn for drive " + kAlice.String() + " (action=encrypt) err: post step failed"));
  EXPECT_EQ(hook->Count("prequeue", kAlice), 1);
  EXPECT_EQ(hook->Count("postrun", kAlice), 1);
  ASSERT_EQ(notes_->Of(kAlice, "started").size(), 1u);
  auto progress = notes_->Of(kAlice, "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().progress, 100);
  auto finished = notes_->Of(kAlice, "finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].code, "");
  EXPECT_FALSE(finished[0].shared);

  // Ciphertext only below ".encrypted"; the task unlocked the drive.
  for (const auto& e : fs::recursive_directory_iterator(alice_ + "/.encrypted")) {
    // Names must be encrypted as well as contents: "marker" would betray the marker file and
    // "Videos" the folder made above.
    EXPECT_EQ(e.path().filename().string().find("marker"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find("Videos"), std::string::npos) << e.path();
    if (e.is_regular_file()) EXPECT_EQ(Slurp(e.path()).find(kMarker), std::string::npos) << e.path();
  }
  EXPECT_EQ(Contents(alice_ + "/.data"), before);

  engine_->Lock({system::WithLockDrives({alice_})});
  // A locked drive's plain folder has no permission bits left, so its contents cannot be read
  // through the old path by an ordinary user.
  EXPECT_EQ(Mode(alice_ + "/.data"), 0u);
  EXPECT_TRUE(engine_->CheckDriveDataFolderLocked(alice_ + "/.data"));
  engine_->Unlock(kPassword, {system::WithUnlockDrives({alice_})});
  EXPECT_EQ(Contents(alice_ + "/.data"), before);
  EXPECT_EQ(Slurp(alice_ + "/.trashcan/deleted-entry.txt"), kMarker);

  // Decryption brings the plain folders back and leaves no mount behind.
  auto dhook = Hook(false);
  r = m.DecryptDrives("p1", kPassword, {kAlice}, {}, {WithHook(dhook)}).get();
  ASSERT_EQ(Ids(r.succeeded_drives), std::vector<Uuid>{kAlice});
  EXPECT_EQ(PersonalStatus(kAlice), EncryptionStatus::kUnencrypted);
  EXPECT_EQ(engine_->GetEncryptionPhase(alice_), system::Phase::kDecrypted);
  EXPECT_EQ(Contents(alice_ + "/.data"), before);
  EXPECT_FALSE(fs::exists(alice_ + "/.encrypted"));
  // Decryption does not clear the drive's recorded mode; it still reads as passphrase although the
  // drive is plain again.
  EXPECT_EQ(modes_->GetDriveEncryptionMode(alice_).mode, migration::mode::Mode::kPassphrase);
  // The functions stay registered across requests, and the first one's throw did not keep the
  // second from running this time either.
  EXPECT_EQ(post.back(), "second decrypt " + kAlice.String());
  ExpectNoPassword();
}

// The rows are turned into one string before the cases and compared after each, so a single
// changed status or error code on any drive shows up. The cases share one manager, which also
// shows that a refusal leaves it usable.
TEST_F(TaskManagerTest, RefusalsWriteNothing) {
  Manager& m = Make();
  // Gives the "encrypted already" case one drive that could be encrypted and one that could not.
  // Alice's row must stay unchanged there, so all drives have to be checked before the first one
  // is written.
  store_->UpdateSharedDriveEncryption(EncryptionStatus::kEncrypted, "", {}, kTeam);
  auto rows = [&] {
    auto all = store_->GetDriveEncryptions();
    std::string out;
    for (const auto& r : all.personal)
      out += r.storage_profile_id.String() + std::string(model::EncryptionStatusText(r.encryption.status)) + r.encryption.error.code;
    for (const auto& r : all.shared)
      out += r.shared_drive_id.String() + std::string(model::EncryptionStatusText(r.encryption.status)) + r.encryption.error.code;
    return out;
  };
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string code;
  };
  std::vector<Case> cases = {
      {"pool not set up", [&] { m.EncryptDrives("p2", kPassword, {kAlice}, {}); }, std::string(kErrSystemNotReady)},
      {"encrypted already", [&] { m.EncryptDrives("p1", kPassword, {kAlice}, {kTeam}); },
       std::string(drive::kErrEncryptedAlready)},
      {"same drive twice", [&] { m.EncryptDrives("p1", kPassword, {kAlice, kAlice}, {}); },
       std::string(drive::kErrInvalidStatusTransition)},
      {"personal drive without a row", [&] { m.DecryptDrives("p1", kPassword, {kBob}, {}); },
       std::string(drive::kErrDecryptedAlready)},
      {"unknown drive", [&] { m.EncryptDrives("p1", kPassword, {Uuid::NewRandom()}, {}); }, "drive not found"},
  };
  std::string before = rows();
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vask::errors::Error& e) {
      // Most cases expect an error code, the unknown drive a piece of the message, so either match
      // counts.
      EXPECT_TRUE(e.Has(c.code) || std::string(e.what()).find(c.code) != std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(rows(), before) << c.name;
  }
  EXPECT_EQ(notes_->Size(), 0u);
  EXPECT_NE(Mode(alice_ + "/.data"), 0u);

  // One decryption anywhere blocks every encryption, and the reverse.
  store_->UpdatePersonalDriveEncryption(EncryptionStatus::kDecrypting, "", {}, kBob);
  try {
    m.EncryptDrives("p1", kPassword, {kAlice}, {});
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrCannotEncryptWhileDecrypting)) << e.what();
  }
  store_->UpdatePersonalDriveEncryption(EncryptionStatus::kEncrypting, "", {}, kBob);
  try {
    m.DecryptDrives("p1", kPassword, {}, {kTeam});
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrCannotDecryptWhileEncrypting)) << e.what();
  }
  EXPECT_EQ(SharedStatus(kTeam), EncryptionStatus::kEncrypted);
  EXPECT_EQ(PersonalStatus(kAlice), EncryptionStatus::kUnencrypted);  // as the pool's sync found it

  // An empty request: one empty result.
  Result r = m.EncryptDrives("p1", kPassword, {}, {}).get();
  EXPECT_TRUE(r.succeeded_drives.empty());
  EXPECT_TRUE(r.failed_drives.empty());
}

TEST_F(TaskManagerTest, AStorageTypeWithoutAnEngineRefusesBeforeAnythingIsWritten) {
  // The pool's setup succeeds on this storage type too, so the refusal below comes from the
  // request.
  Manager& m = Make(kQueueCapacity, true, "Ext4");
  // Leaves an old error on an otherwise unencrypted drive. A write that put the same status back
  // would go unnoticed by the status alone, but it would clear or replace this code.
  store_->UpdatePersonalDriveEncryption(EncryptionStatus::kUnencrypted, "E_INTERNAL", {}, kAlice);
  try {
    m.EncryptDrives("p1", kPassword, {kAlice}, {kTeam});
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(kErrNotAvailable)) << e.what();
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnsupported);
    EXPECT_NE(std::string(e.what()).find("Ext4"), std::string::npos) << e.what();
  }
  std::string code;
  EXPECT_EQ(PersonalStatus(kAlice, &code), EncryptionStatus::kUnencrypted);
  EXPECT_EQ(code, "E_INTERNAL");  // the old error stays: nothing was written
  EXPECT_EQ(SharedStatus(kTeam), EncryptionStatus::kUnencrypted);
  EXPECT_EQ(notes_->Size(), 0u);
  EXPECT_NE(Mode(alice_ + "/.data"), 0u);
}

// This failure belongs to one drive, so the call does not throw: the future delivers a Result with
// the drive among the failed ones. The drive gets a finished notification without a started one,
// its row returns to unencrypted with the code, and the hook's PreQueue is not called.
TEST_F(TaskManagerTest, AFailedCheckIsNeverQueued) {
  Manager& m = Make();
  zdc_->DriveQuotaSet(team_, "1");  // the drive's usage is above its limit
  auto hook = Hook(true);
  Result r = m.EncryptDrives("p1", kPassword, {}, {kTeam}, {WithHook(hook)}).get();
  ASSERT_EQ(Ids(r.failed_drives), std::vector<Uuid>{kTeam});
  EXPECT_EQ(r.failed_drives[0].error.code, "E_INSUFFICIENT_SPACE");
  EXPECT_EQ(r.failed_drives[0].name, "Team");
  std::string code;
  EXPECT_EQ(SharedStatus(kTeam, &code), EncryptionStatus::kUnencrypted);
  EXPECT_EQ(code, "E_INSUFFICIENT_SPACE");
  EXPECT_EQ(hook->Count("prequeue", kTeam), 0);
  auto finished = notes_->Of(kTeam, "finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].code, "E_INSUFFICIENT_SPACE");
  EXPECT_TRUE(finished[0].shared);
  EXPECT_TRUE(notes_->Of(kTeam, "started").empty());
}

// With room for one waiting task the outcome is fixed by the gates: alice's task leaves the queue
// and is held by the worker, bob's takes the single place, and the team's finds none. The request
// itself goes on, so its Result holds two successes and one failure.
TEST_F(TaskManagerTest, AFullQueueFailsThatDriveAndGivesItBack) {
  Manager& m = Make(1);
  auto hook = Hook(true);
  auto running = std::make_shared<Gate>(), go = std::make_shared<Gate>();
  hook->prerun_started[kAlice] = running;  // alice's task holds the worker...
  hook->prerun_wait[kAlice] = go;
  // Without this wait bob could be queued while alice's task still occupied the single place, and
  // bob would be refused instead of the team.
  hook->prequeue_wait[kBob] = running;  // ...so bob's fills the queue and the team's is refused
  auto future = m.EncryptDrives("p1", kPassword, {kAlice, kBob}, {kTeam}, {WithHook(hook)});
  // The worker must stay held until the team's drive has been refused. Opening the gate earlier
  // could let bob's task leave the queue and make room for the team's.
  ASSERT_TRUE(taskqueue::testing::Eventually([&] { return !notes_->Of(kTeam, "finished").empty(); },
                                             std::chrono::seconds(30)));
  go->Open();
  Result r = future.get();
  EXPECT_EQ(Ids(r.succeeded_drives), (std::vector<Uuid>{kAlice, kBob}));
  ASSERT_EQ(Ids(r.failed_drives), std::vector<Uuid>{kTeam});
  EXPECT_EQ(r.failed_drives[0].error.code, "E_INTERNAL");
  std::string code;
  EXPECT_EQ(SharedStatus(kTeam, &code), EncryptionStatus::kUnencrypted);
  EXPECT_EQ(code, "E_INTERNAL");
  // The refused drive is usable again: its encryption lock was lifted.
  EXPECT_EQ(engine_->GetEncryptionPhase(team_), system::Phase::kDecrypted);
  EXPECT_NE(Mode(team_ + "/.data"), 0u);
  // PostRun is called although the task never ran, because PreQueue was. It pairs with PreQueue,
  // so what was switched off before queueing can be switched on again.
  EXPECT_EQ(hook->Count("postrun", kTeam), 1);
  EXPECT_TRUE(log_.Contains("add task encrypt-" + kTeam.String() + " err"));
  EXPECT_EQ(PersonalStatus(kAlice), EncryptionStatus::kEncrypted);
  EXPECT_EQ(PersonalStatus(kBob), EncryptionStatus::kEncrypted);
  ExpectNoPassword();
}

TEST_F(TaskManagerTest, AResetLeavesADriveWithATaskAlone) {
  Manager& m = Make();
  auto hook = Hook(true);
  auto running = std::make_shared<Gate>(), go = std::make_shared<Gate>();
  hook->prerun_started[kAlice] = running;
  hook->prerun_wait[kAlice] = go;
  auto future = m.EncryptDrives("p1", kPassword, {kAlice}, {}, {WithHook(hook)});
  // From here on the task is held inside PreRun with the drive's encryption lock already taken,
  // the very state that recovery would otherwise undo as an interrupted preparation.
  ASSERT_TRUE(running->Wait(std::chrono::seconds(30)));
  ASSERT_EQ(engine_->GetEncryptionPhase(alice_), system::Phase::kPreparing);
  // Builds the hook and runs it at once. It logs a failure of Reset instead of throwing, so the
  // log has to be checked to know that the reset worked.
  PostRestore(manager_, log_.Logger())();
  EXPECT_FALSE(log_.Contains("failed to run drive encryption reset"));
  EXPECT_EQ(engine_->GetEncryptionPhase(alice_), system::Phase::kPreparing);  // not recovered under the task
  go->Open();
  Result r = future.get();
  EXPECT_EQ(Ids(r.succeeded_drives), std::vector<Uuid>{kAlice});
  EXPECT_EQ(PersonalStatus(kAlice), EncryptionStatus::kEncrypted);

  // With no task left, a pool's interrupted preparation is undone.
  engine_->AddEncryptionLock(bob_);
  m.Reset();
  EXPECT_EQ(engine_->GetEncryptionPhase(bob_), system::Phase::kDecrypted);
  EXPECT_EQ(PersonalStatus(kBob), EncryptionStatus::kUnencrypted);
}

// The manager stops after its running drive: that one ends encrypted and
// recorded, the queued one never runs, and the request ends (canceled)
// instead of waiting for it.
TEST_F(TaskManagerTest, AStoppedManagerFinishesTheRunningDriveAndEndsTheRequest) {
  // The returned reference is not kept, since the test destroys the manager through manager_
  // further down.
  Make();
  auto hook = Hook(true);
  auto running = std::make_shared<Gate>(), go = std::make_shared<Gate>();
  hook->prerun_started[kAlice] = running;
  hook->prerun_wait[kAlice] = go;
  auto future = manager_->EncryptDrives("p1", kPassword, {kAlice, kBob}, {}, {WithHook(hook)});
  ASSERT_TRUE(running->Wait(std::chrono::seconds(30)));
  // Being queued triggers neither a notification nor a hook call, so the log line is the signal.
  // Stopping before it appears would not test a waiting task.
  ASSERT_TRUE(taskqueue::testing::Eventually(
      [&] { return log_.Contains("add task encrypt-" + kBob.String() + " successfully"); }, std::chrono::seconds(30)));
  // The destructor waits for alice's task, and that task waits for the gate opened below. Run on
  // this thread it would block until PreRun's 60 seconds were over.
  std::jthread stop([&] { manager_.reset(); });
  go->Open();
  stop.join();
  // Asking with no waiting time first turns a request that was left open into a test failure;
  // get() would hang on it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the request was left waiting";
  try {
    future.get();
    ADD_FAILURE() << "the request succeeded";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kCanceled) << e.what();
  }
  // The request as a whole ends canceled, yet the drive that was running is still completed,
  // recorded and notified as usual. Bob, who only waited, gets neither PreRun nor a finished
  // notification.
  EXPECT_EQ(notes_->Of(kAlice, "finished").size(), 1u);
  EXPECT_EQ(PersonalStatus(kAlice), EncryptionStatus::kEncrypted);
  EXPECT_EQ(hook->Count("prerun", kBob), 0);
  EXPECT_TRUE(notes_->Of(kBob, "finished").empty());
}

TEST_F(TaskManagerTest, ProgressReportsTheLastErrorAndAFailedUnlockStillSucceeds) {
  auto scripted = std::make_shared<ScriptedEngine>(engine_);
  // Swapped before Make and Hook are called, because both read engine_ at that moment; the manager
  // and the hooks then go through the script.
  engine_ = scripted;
  Manager& m = Make();
  auto report = [](double progress, bool complete, std::exception_ptr err) {
    system::Progress p;
    p.progress = progress;
    p.is_complete = complete;
    p.err = std::move(err);
    return p;
  };
  system::CopyError full("/a", "/b", "cp: error writing '/b/x': No space left on device", vask::errors::Internal("exit 1"));
  // Of the two errors the later one decides: the 60 percent report's full disk gives
  // E_INSUFFICIENT_CONSOLE_CAPACITY, not the first report's internal error. The run goes on after
  // an error, and the clean final report does not cancel it.
  scripted->reports = {report(10, false, std::make_exception_ptr(vask::errors::Internal("first"))),
                       report(50, false, nullptr), report(60, false, std::make_exception_ptr(full)),
                       report(100, true, nullptr)};
  Result r = m.EncryptDrives("p1", kPassword, {kAlice}, {}, {WithHook(Hook(true))}).get();
  ASSERT_EQ(Ids(r.failed_drives), std::vector<Uuid>{kAlice});
  EXPECT_EQ(r.failed_drives[0].error.code, "E_INSUFFICIENT_CONSOLE_CAPACITY");
  auto progress = notes_->Of(kAlice, "progress");
  ASSERT_EQ(progress.size(), 1u);  // neither the reports with errors nor the complete one
  EXPECT_EQ(progress[0].progress, 50);
  std::string code;
  EXPECT_EQ(PersonalStatus(kAlice, &code), EncryptionStatus::kUnencrypted);
  EXPECT_EQ(code, "E_INSUFFICIENT_CONSOLE_CAPACITY");

  // The first request is over, so replacing the script cannot disturb a running drive. The run is
  // clean this time and the failure comes afterwards: a refused unlock is logged, but the drive
  // still counts as encrypted.
  scripted->reports = {report(100, false, nullptr), report(100, true, nullptr)};
  scripted->fail_unlock = true;
  r = m.EncryptDrives("p1", kPassword, {}, {kTeam}, {WithHook(Hook(true))}).get();
  EXPECT_EQ(Ids(r.succeeded_drives), std::vector<Uuid>{kTeam});
  EXPECT_EQ(SharedStatus(kTeam), EncryptionStatus::kEncrypted);
  EXPECT_TRUE(log_.Contains("failed to unlock drive " + team_ + ": unlock refused"));
  ExpectNoPassword();
}

TEST_F(TaskManagerTest, APoolAlreadySetUpOnlyGetsItsErrorListFolderAgain) {
  Manager& m = Make();
  // Removes the one thing a repeated setup should restore, while the lock on bob's drive below is
  // the thing it should leave alone. Together they separate the folder step from the step done
  // once per pool.
  fs::remove_all(srv_ + "/.encryption_error_list");
  engine_->AddEncryptionLock(bob_);  // an interrupted preparation
  m.OnStoragePoolReady()("p1");
  EXPECT_TRUE(fs::is_directory(srv_ + "/.encryption_error_list"));
  EXPECT_EQ(engine_->GetEncryptionPhase(bob_), system::Phase::kPreparing);  // no second recovery
  // A pool the manager never set up is refused.
  EXPECT_THROW(m.DecryptAllDrives("p2", kPassword), vask::errors::Error);
}

TEST_F(TaskManagerTest, DecryptAllDrivesTakesTheProtectedDrivesOfThePool) {
  Manager& m = Make();
  // Alice, bob and the team are all unencrypted, so the lists are empty and the future is still
  // completed, as for an empty request.
  auto [empty, none] = m.DecryptAllDrives("p1", kPassword);
  EXPECT_TRUE(none.storage_profile_ids.empty());
  EXPECT_TRUE(none.shared_drive_ids.empty());
  Result r = empty.get();
  EXPECT_TRUE(r.succeeded_drives.empty() && r.failed_drives.empty());

  ASSERT_EQ(Ids(m.EncryptDrives("p1", kPassword, {}, {kTeam}, {WithHook(Hook(true))}).get().succeeded_drives),
            std::vector<Uuid>{kTeam});
  // The affected drives are known as soon as the call returns, before the decryption has finished.
  // Only the team's drive was encrypted above, so the personal list stays empty.
  auto [future, affected] = m.DecryptAllDrives("p1", kPassword, {WithHook(Hook(false))});
  EXPECT_TRUE(affected.storage_profile_ids.empty());
  EXPECT_EQ(affected.shared_drive_ids, std::vector<Uuid>{kTeam});
  r = future.get();
  EXPECT_EQ(Ids(r.succeeded_drives), std::vector<Uuid>{kTeam});
  EXPECT_EQ(SharedStatus(kTeam), EncryptionStatus::kUnencrypted);
  EXPECT_EQ(Slurp(team_ + "/.data/marker-name.txt"), kMarker);
  // The list lies in the pool's own folder and is named by the drive's id, not by its name.
  EXPECT_EQ(m.GetDriveEncryptionErrListPath("p1", kTeam), srv_ + "/.encryption_error_list/" + kTeam.String() + ".log");
  EXPECT_TRUE(fs::is_directory(srv_ + "/.encryption_error_list"));
  EXPECT_EQ(Mode(srv_ + "/.encryption_error_list"), 0770u);
}

}  // namespace
}  // namespace sundrel::encryption::task
