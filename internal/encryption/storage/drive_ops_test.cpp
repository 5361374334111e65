/*
 * Exercises drive batches, their hooks, pool lock and unlock, single drives, the migration start
 * and the overview through a Manager built over a temporary volume. The engine, notifier, event
 * service, snapshot controllers and the services behind Deps are fakes that append text lines to
 * one shared Journal, so a test can check what was called and in which order across components.
 * The fixture's Make wires them up, and its lambdas read the fixture's fields at call time, so a
 * test steers the answers by changing fields after the manager exists. Batches and pool unlocks
 * end on background tasks: wait for those before reading the journal, and poll for events.
 */
#include "internal/encryption/storage/drive_ops.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "internal/model/drivepath/errors.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/encryption/task/manager.h"
#include "internal/eventcenter/center.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "pkg/sealedbox/sealedbox.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::encryption::storage {
namespace {

namespace fs = std::filesystem;
using system::testing::TestVolume;
using vask::errors::Error;
using vask::errors::Kind;

// Shows up in the journal lines of batches, unlocks and migrations, which is how a test proves
// that the cached password was the one passed on.
constexpr char kPw[] = "drive-ops-pw";

// What happened, in order, across the fakes.
class Journal {
 public:
  void Add(std::string s) {
    // Lines come from the test thread and from background tasks alike, so access to `lines_` goes
    // through the mutex.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> All() const {
    // Hands out a copy made under the lock, so callers can walk it while background work still
    // appends.
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& s) const {
    // Compares whole lines, unlike Count. It locks through All, and the mutex is not recursive, so
    // it must not be called with `mu_` held.
    const auto all = All();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  // Matches by prefix, so the choice of prefix matters: "encrypt p1" counts the batches of p1,
  // while plain "encrypt" would also count the "encryption-lock" lines. "unlock" does not match
  // the lines of Lock, which start with "lock".
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : All()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The engine as these operations use it: locked drives are a set of paths.
class FakeEngine final : public system::Encryptor {
 public:
  explicit FakeEngine(Journal& j) : j_(j) {}

  bool CheckDriveDataFolderLocked(const std::string&) override { return false; }
  bool CheckIfResourceDriveLocked(const std::string& p, const std::vector<system::CheckOption>&) override {
    std::lock_guard lock(mu_);
    return locked.contains(p);
  }
  // A snapshot is looked up by its snapshot path and a drive by its full path, so a test must
  // insert the same form into `locked`. The counter lets a test measure how often the manager
  // polls.
  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override {
    std::lock_guard lock(mu_);
    ++v2_checks;
    return locked.contains(dp.IsSnapshot() ? dp.SnapshotPath() : dp.String());
  }
  void AddDecryptionLock(const std::string& p) override { j_.Add("decryption-lock " + p); }
  void AddEncryptionLock(const std::string& p) override { j_.Add("encryption-lock " + p); }
  void CleanupDeletedResource(const std::string&) override {}
  system::ProgressChannelPtr DecryptDrive(const std::string&, const std::string&) override { return nullptr; }
  system::ProgressChannelPtr EncryptDrive(const std::string&, const std::string&) override { return nullptr; }
  void EnsureEncryptedSystemDir(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::string> GetEncryptedStoragePoolIDs() override { return encrypted_pools; }
  std::vector<system::Encryption> GetEncryptions() override { return {}; }
  // Ignores the requested pool ids and returns the one configured list. Unlock walks the same
  // list, so the drives whose sharing is switched and the drives being unlocked agree.
  std::vector<std::string> GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>&) override {
    return drive_paths;
  }
  std::vector<system::Encryption> GetStoragePoolEncryptions(const std::string&) override { return {}; }
  void Lock(const std::vector<system::LockOption>& opts) override {
    // Options are functions that fill a config. Applying them to an empty one shows exactly what
    // the caller set, and unset parts are journalled as empty text.
    system::LockConfig c;
    for (const auto& o : opts) o(c);
    j_.Add("lock pool=" + c.storage_pool_id.value_or("") + " drives=" + Join(c.drive_paths) +
           " snapshots=" + Join(c.snapshot_paths));
    // Thrown after the line is written, so a failing lock still shows its place in the order.
    if (lock_fails) throw std::runtime_error("lock failed");
  }
  void LockEncryptedSystemDir(const std::string&) override {}
  void OnSharedDriveChanged(const system::SharedDriveChangeSubscribe&) override {}
  system::PoolReadyHook OnStoragePoolReady() override { return {}; }
  system::PersonalDriveHook PostPersonalDriveTransferFn() override { return {}; }
  system::PersonalDriveHook PostPersonalDriveUpdateFn() override { return {}; }
  system::UserDeleteHook PostUserDeleteFn() override { return {}; }
  system::DriveStatuses Recover(const std::string&) override { return {}; }
  void SetRecycleMgr(std::shared_ptr<system::RecycleMigrator>) override {}
  system::SnapshotResourceDeleteHook SnapshotResourceDeleteFn() override { return {}; }
  // Works in two modes. With a pool id it reports progress over `drive_paths` and returns the
  // drives that stayed locked. Without one it takes the named drives and snapshots out of
  // `locked`.
  std::vector<std::string> Unlock(const std::string& password, const std::vector<system::UnlockOption>& opts) override {
    system::UnlockConfig c;
    for (const auto& o : opts) o(c);
    j_.Add("unlock pw=" + password + " pool=" + c.storage_pool_id.value_or("") + " drives=" + Join(c.drive_paths) +
           " snapshots=" + Join(c.snapshot_paths));
    // Runs before any progress and with no mutex held, so a test can block here and keep the
    // background unlock in flight for as long as it needs.
    if (c.storage_pool_id && during_pool_unlock) during_pool_unlock();
    if (c.storage_pool_id) {
      // The pool's drives, one after another; those in `broken` stay locked.
      system::UnlockProgress p{static_cast<std::int64_t>(drive_paths.size()), 0};
      // An initial report with zero unlocked precedes the first drive, so two drives that both
      // open give three reports: 2 0, 2 1, 2 2.
      if (c.progress) c.progress(p);
      std::vector<std::string> stayed;
      for (const auto& d : drive_paths) {
        if (broken.contains(d)) {
          stayed.push_back(d);
          continue;
        }
        // A broken drive skips this step and sends no report. With two drives and the second
        // broken, the reports are 2 0 and 2 1, and the second path is returned.
        ++p.unlocked;
        if (c.progress) c.progress(p);
      }
      // Total failure is an exception while partial failure is a returned list. The emptiness
      // check keeps a pool without drives a success, since 0 stayed out of 0 would otherwise
      // throw.
      if (!drive_paths.empty() && stayed.size() == drive_paths.size()) throw std::runtime_error("every drive failed");
      return stayed;
    }
    // With the flag set the paths stay in `locked`, yet the call still returns without a failure,
    // so the manager can notice only by checking the lock state again.
    if (!unlock_keeps_locked) {
      std::lock_guard lock(mu_);
      for (const auto& d : c.drive_paths) locked.erase(d);
      for (const auto& d : c.snapshot_paths) locked.erase(d);
    }
    return {};
  }
  system::Phase GetEncryptionPhase(const std::string&) override { return {}; }
  void RecoverDrive(const std::string&, system::Phase) override {}

  // An empty list gives empty text, so the journal shows "drives=" with nothing after it.
  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }

  // Taken by the fake's own methods around `locked` and `v2_checks`. The other fields are read
  // without it, so set them before starting the call that reads them.
  std::mutex mu_;
  std::set<std::string> locked;
  // Affects pool unlocks only; the unlock of a named drive or snapshot does not look at it.
  std::set<std::string> broken;
  int v2_checks = 0;
  bool unlock_keeps_locked = false;
  bool lock_fails = false;
  std::function<void()> during_pool_unlock;
  std::vector<std::string> encrypted_pools;
  std::vector<std::string> drive_paths;

 private:
  Journal& j_;
};

// Turns each notifier callback into a line starting with "notice", so tests can filter
// notifications out of the mixed journal. The user id is left out of the lines, which means that
// no test here checks who is notified.
class Notices final : public PoolNotifier {
 public:
  explicit Notices(Journal& j) : j_(j) {}
  void KeyUpdated(const model::Uuid&, const std::string& pool, bool ok) override {
    j_.Add(fmt::format("notice key {} {}", pool, ok));
  }
  void AllResourcesDecrypted(const model::Uuid&, const std::string& pool, bool ok) override {
    j_.Add(fmt::format("notice all-decrypted {} {}", pool, ok));
  }
  // The two numbers are the batch's outcome counts. With the fixture's default result, two drives
  // in the first list and none in the second, the line ends in "2 0".
  void EncryptionCompleted(const model::Uuid&, const std::string& pool, const std::string& action, int s,
                           int f) override {
    j_.Add(fmt::format("notice completed {} {} {} {}", pool, action, s, f));
  }
  // The total comes first and the unlocked count second, the same order as in the engine's
  // progress struct.
  void UnlockProgress(const std::string& pool, std::int64_t t, std::int64_t u) override {
    j_.Add(fmt::format("notice progress {} {} {}", pool, t, u));
  }
  void UnlockCompleted(const std::string& pool, bool ok) override {
    j_.Add(fmt::format("notice unlock-completed {} {}", pool, ok));
  }
  void PoolLocked(const std::string& pool) override { j_.Add("notice locked " + pool); }

 private:
  Journal& j_;
};

// Journals the type name of a reported message, not its fields. The package prefix is cut by
// length, so "sundrel.sysevent.DriveEncryptedMultipleV1" becomes "event DriveEncryptedMultipleV1".
// A type from another package would be cut at the wrong place, or throw if its name is shorter
// than the prefix.
class Events final : public eventcenter::EventService {
 public:
  explicit Events(Journal& j) : j_(j) {}
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    if (m) j_.Add("event " + m->GetTypeName().substr(std::string("sundrel.sysevent.").size()));
  }

 private:
  Journal& j_;
};

// One drive's snapshots and its setting.
class Snapshots final : public snapshot::interfaces::DriveControllerFactory,
                        public snapshot::interfaces::SettingControllerFactory {
 public:
  explicit Snapshots(Journal& j) : j_(j) {}

  // One class plays both controller roles and keeps no state besides its name. It holds a
  // reference to the Snapshots that made it, so it must not outlive that object.
  class Ctl final : public snapshot::interfaces::DriveController, public snapshot::interfaces::DriveSettingController {
   public:
    Ctl(Snapshots& s, std::string name) : s_(s), name_(std::move(name)) {}
    void DeleteSnapshot(const snapshot::interfaces::Ctx&, const model::Uuid&,
                        const snapshot::interfaces::Options&) override {}
    void DeleteSnapshots(const snapshot::interfaces::Ctx&, const snapshot::interfaces::Options& o) override {
      // The options are folded into one struct first, so the line shows the effective force flag
      // whichever way the caller passed it.
      s_.j_.Add(fmt::format("snapshots deleted {} force={}", name_, snapshot::interfaces::Apply(o).force));
    }
    std::vector<model::Snapshot> GetSnapshots(const snapshot::interfaces::Ctx&, snapshot::interfaces::Pagination*,
                                              const snapshot::interfaces::Options&) override {
      return {};
    }
    void RestoreSnapshot(const snapshot::interfaces::Ctx&, const model::Uuid&,
                         const snapshot::interfaces::Options&) override {}
    void TakeSnapshot(const snapshot::interfaces::Ctx&, std::string_view, model::Snapshot&,
                      const snapshot::interfaces::Options&) override {}
    void UpdateSnapshot(const snapshot::interfaces::Ctx&, const model::Uuid&, const model::SnapshotUpdate&,
                        const snapshot::interfaces::Options&) override {}
    void DeleteSnapshotSetting(const snapshot::interfaces::Ctx&) override {}
    model::SnapshotSetting GetSnapshotSetting(const snapshot::interfaces::Ctx&) override {
      // Stands for a drive that has no snapshot setting. The hook has to treat this kind of error
      // as nothing to switch off, not as a failure.
      if (!s_.setting) throw Error(Kind::kNotFound, "snapshot setting: not found");
      return *s_.setting;
    }
    void UpsertSnapshotSetting(const snapshot::interfaces::Ctx&, model::SnapshotSetting& setting,
                               const snapshot::interfaces::Options&) override {
      s_.j_.Add(fmt::format("schedule {} enable={}", name_, setting.schedule.enable));
      // The stored setting is what the next read returns, so a schedule switched off before a task
      // stays off until the hook writes it back.
      s_.setting = setting;
    }

   private:
    Snapshots& s_;
    std::string name_;
  };

  std::shared_ptr<snapshot::interfaces::DriveController> DriveController(const model::drivepath::PathHelper& ph) override {
    return std::make_shared<Ctl>(*this, Name(ph));
  }
  std::shared_ptr<snapshot::interfaces::DriveSettingController> DriveSettingController(
      const model::drivepath::PathHelper& ph) override {
    return std::make_shared<Ctl>(*this, Name(ph));
  }
  static std::string Name(const model::drivepath::PathHelper& ph) {
    // Only a personal snapshot path gets the "personal:" form; every other helper is named by its
    // shared drive, for example "shared:team".
    return ph.IsMyDriveSnapshot() ? "personal:" + ph.Username() : "shared:" + ph.SharedDriveName();
  }

  // Empty means "not found" to a reader. There is a single setting for all drives, so a test must
  // reset it between cases.
  std::optional<model::SnapshotSetting> setting;

 private:
  Journal& j_;
};

// Reduces an outcome to one comparable text: empty when nothing was thrown, the code for an Error,
// and "other: ..." for the rest, so an unexpected exception cannot match an expected code. The
// Error handler comes first because the general one would otherwise take errors that derive from
// std::exception.
std::string CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.code();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// The future is already resolved, so a batch counts as finished as soon as it is queued. The
// result outlives the local promise because the future shares its state.
std::future<DriveBatchResult> Ready(DriveBatchResult r) {
  std::promise<DriveBatchResult> p;
  p.set_value(std::move(r));
  return p.get_future();
}

model::EncryptionDrive Drive(const std::string& name) {
  model::EncryptionDrive d;
  d.id = model::Uuid::NewRandom();
  d.name = name;
  return d;
}

// Owns all that the manager's lambdas refer to through `this`. Managers are locals of the tests
// and so go away before the fixture, but background work must have ended before a test changes
// fields which that work reads.
class DriveOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_.Pool("p1");
    volume_.Pool("p2");
    const fs::path aux = volume_.Dir() / "p1" / "aux";
    // An output stream does not create missing directories, so this has to come before the key
    // file is written.
    fs::create_directories(aux);
    const std::string key_file = (aux / "box.key").string();
    // The stream is a temporary, closed at the end of the statement, so the key text is complete
    // on disk before the box is given the file.
    std::ofstream(key_file) << sealedbox::Box::GenerateKeyText();
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    // The callback returns a constant, which keeps the box independent of the machine that runs
    // the tests.
    box_ = std::make_shared<sealedbox::Box>(key_file, [] { return std::string("00:11:22:33:44:55"); });
    // Relative, unlike the paths below. The race test relies on the passwords lying in
    // `encryption` under the pool's service root when it deletes that directory to start a round
    // afresh.
    settings_.password_dir = "encryption/passwords";
    settings_.kvstore_dir = (aux / "kv").string();
    settings_.private_key = (aux / "keys/enc.key").string();
    settings_.public_key = (aux / "keys/enc.pub").string();
    settings_.auth_token_exp = std::chrono::minutes(10);
    user_.id = model::Uuid::NewRandom();
    user_.username = "ann";
    bob_ = model::drivepath::NewPathHelperFromMyDrive(volume_.Paths(), "bob", "/");
    team_ = model::drivepath::NewPathHelperFromSharedDrive(volume_.Paths(), "team", "/");
    a_.path_helper = bob_;
    b_.path_helper = team_;
  }

  std::shared_ptr<Manager> Make() {
    Deps d;
    d.service_paths = &volume_.Paths();
    d.logger = log_.Logger();
    d.kv_box = box_;
    // Pools count as provisioned unless a test lists them, so adding an id turns a pool not ready
    // even after the manager was built.
    d.pool_provisioned = [this](const std::string& id) { return !unprovisioned_.contains(id); };
    d.get_storage_pool = [](const std::string& id) {
      sundrel::storage::Pool p;
      p.id = id;
      p.number = 1;
      return p;
    };
    d.events = center_;
    d.is_migration_completed = [](const std::string&) { return true; };
    d.notifier = std::make_shared<Notices>(j_);
    d.has_protected_drives = [this](const std::string& id) {
      // The answer is taken before the pause and returned after it, so it can be out of date by
      // then. That widens the gap in which an encryption could slip in between the check and the
      // password's removal; reading after the pause would close the gap and make the race test
      // pointless.
      const bool answer = accepted_ || protected_.contains(id);
      // Between the check and the removal.
      if (check_pause_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(check_pause_us_));
      return answer;
    };
    d.has_unencrypted_with_err_drives = [](const std::string&) { return false; };
    d.encryptor = engine_;
    const auto batch = [this](const char* what) {
      return [this, what](const std::string& pool, const std::string& pw, const std::vector<model::Uuid>& profiles,
                          const std::vector<model::Uuid>& shared, std::shared_ptr<task::Hook> hook) {
        // Written before the refusal below, so a refused batch counts as an attempt too. Tests
        // that count "encrypt" lines depend on this.
        j_.Add(fmt::format("{} {} pw={} {} {} hook={}", what, pool, pw, profiles.size(), shared.size(), hook != nullptr));
        if (refuse_batch_) throw Error(Kind::kConflict, "refused", "refused");
        // Set before the future is returned, so the drives count as protected from the moment of
        // acceptance, not from the end of the batch.
        if (batch_protects_) accepted_ = true;
        // The shared future is captured by copy, so the waiting task does not depend on `gate_`
        // afterwards. The batch is accepted at once, but its result appears only when the test
        // opens the gate.
        if (gate_) return std::async(std::launch::async, [g = *gate_] { return g.get(); });
        return Ready(batch_result_);
      };
    };
    d.encrypt_drives_hooked = batch("encrypt");
    d.decrypt_drives_hooked = batch("decrypt");
    d.decrypt_all_drives_hooked = [this](const std::string& pool, const std::string& pw,
                                         std::shared_ptr<task::Hook> hook) {
      j_.Add(fmt::format("decrypt-all {} pw={} hook={}", pool, pw, hook != nullptr));
      PoolDecryption dec;
      // One personal and one shared id. A password change encrypts these same drives again, which
      // explains the "1 1" in the encrypt line it expects.
      dec.storage_profile_ids = {a_.id};
      dec.shared_drive_ids = {b_.id};
      dec.result = Ready(batch_result_);
      return dec;
    };
    d.clear_drive_errors = [this](const std::vector<model::Uuid>& p, const std::vector<model::Uuid>& s) {
      j_.Add(fmt::format("clear-errors {} {}", p.size(), s.size()));
    };
    d.drive_encryption_records = [this] { return std::make_pair(personal_records_, shared_records_); };
    d.personal_drives = [this](bool flush) {
      j_.Add(fmt::format("list personal flush={}", flush));
      return personal_drives_;
    };
    d.shared_drives = [this](bool flush) {
      j_.Add(fmt::format("list shared flush={}", flush));
      return shared_drives_;
    };
    d.directory_user = [this](const std::string& id) -> std::optional<model::NosUser> {
      // An unknown id gives no user, which makes the overview fall back to the user stored with
      // the drive.
      if (auto it = directory_.find(id); it != directory_.end()) return it->second;
      return std::nullopt;
    };
    // Personal and shared switches write the same text, so the drive name alone tells them apart
    // in the journal.
    d.disable_personal_samba = [this](const std::string& n) { j_.Add("smb off " + n); };
    d.enable_personal_samba = [this](const std::string& n) { j_.Add("smb on " + n); };
    d.disable_shared_samba = [this](const std::string& n) { j_.Add("smb off " + n); };
    d.enable_shared_samba = [this](const std::string& n) { j_.Add("smb on " + n); };
    d.disable_shared_nfs = [this](const std::string& n) { j_.Add("nfs off " + n); };
    d.hold_thumbnails = [this](const zdpath::DrivePath& dp, const std::string& why) {
      j_.Add("thumbs held " + dp.DriveName() + " " + why);
    };
    d.release_thumbnails = [this](const zdpath::DrivePath& dp) { j_.Add("thumbs released " + dp.DriveName()); };
    d.snapshot_controllers = snapshots_;
    d.snapshot_settings = snapshots_;
    d.migrate_all_drives = [this](const vask::ctx::Context&, const std::string& pool, const std::string& pw) {
      j_.Add("migrate " + pool + " pw=" + pw);
    };
    // Retries go ahead without real waiting. The short intervals below serve the same end: a
    // hundred lock checks take about a tenth of a second.
    d.retry.sleep = [](std::chrono::milliseconds) {};
    d.unlock_check_interval = std::chrono::milliseconds(1);
    d.hook_pause = std::chrono::milliseconds(0);
    d.password_options.master_key_iterations = 1000;
    return New(settings_, std::move(d));
  }

  // A pool with a password, authorised (in the cache) and unlocked.
  std::shared_ptr<Manager> MakeUnlocked(const std::string& pool = "p1") {
    auto m = Make();
    // Setting a password does not open the pool. It counts as unlocked once the verification on
    // the next line has put the password into the cache; without that, batches fail with
    // kErrAuthRequired.
    m->SetupPassword(vask::ctx::Background(), pool, kPw);
    m->Passwords().VerifyPassword(pool, kPw);
    return m;
  }

  TestVolume volume_;
  std::shared_ptr<sealedbox::Box> box_;
  Settings settings_;
  vask::logger::testing::LogCapture log_;
  // Declared ahead of the engine, the snapshots and the event centre, because their initialisers
  // bind a reference to it and members are built in declaration order.
  Journal j_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>(j_);
  std::shared_ptr<Snapshots> snapshots_ = std::make_shared<Snapshots>(j_);
  std::shared_ptr<eventcenter::EventCenter> center_ =
      std::make_shared<eventcenter::EventCenter>(std::make_shared<Events>(j_));
  model::NosUser user_;
  model::drivepath::PathHelper bob_, team_;
  model::EncryptionDrive a_ = Drive("a"), b_ = Drive("b");
  // Copied from `a_` and `b_` while the fixture is constructed, so it must follow them. The path
  // helpers that SetUp assigns later are not part of these copies.
  DriveBatchResult batch_result_{{a_, b_}, {}};
  // When set, batches stay unfinished until the test fulfils the promise. It is a shared future,
  // so several batches can wait on the same gate.
  std::optional<std::shared_future<DriveBatchResult>> gate_;
  bool refuse_batch_ = false;
  bool batch_protects_ = false;
  // Atomic because the race test has one thread accepting a batch while another asks whether the
  // pool still has protected drives. When true it overrides `protected_` for every pool.
  std::atomic<bool> accepted_{false};
  std::atomic<int> check_pause_us_{0};
  std::set<std::string> unprovisioned_, protected_;
  std::vector<model::PersonalDriveEncryption> personal_records_;
  std::vector<model::SharedDriveEncryption> shared_records_;
  std::vector<model::PersonalDrive> personal_drives_;
  std::vector<model::SharedDrive> shared_drives_;
  std::map<std::string, model::NosUser> directory_;
};

// Waits until `pred` holds, a few seconds at most.
bool Eventually(const std::function<bool()>& pred) {
  // 500 rounds of 10 ms, about five seconds. The last check after the loop still catches a
  // condition that came true during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// ---- the drive hooks ----

TEST_F(DriveOpsTest, EncryptHookSwitchesSharingAndMediaAndRestoresTheScheduleOfTheDrive) {
  struct Case {
    const char* name;
    std::optional<bool> schedule;  // none: no setting
    std::vector<std::string> snapshot_lines;
  };
  const std::vector<Case> cases = {
      {"enabled schedule", true,
       {"snapshots deleted shared:team force=true", "schedule shared:team enable=false",
        "snapshots deleted shared:team force=true", "schedule shared:team enable=true"}},
      {"disabled schedule", false,
       {"snapshots deleted shared:team force=true", "snapshots deleted shared:team force=true"}},
      {"no setting", std::nullopt,
       {"snapshots deleted shared:team force=true", "snapshots deleted shared:team force=true"}},
  };
  // The hook below comes from its own Deps and not from this manager, so its lines can be compared
  // as one exact list.
  auto m = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    j_.Clear();
    // The hook writes into the shared setting, so what one case leaves behind would otherwise leak
    // into the next.
    snapshots_->setting.reset();
    if (c.schedule) {
      model::SnapshotSetting s;
      s.schedule.enable = *c.schedule;
      snapshots_->setting = s;
    }
    Deps deps;
    deps.service_paths = &volume_.Paths();
    deps.encryptor = engine_;
    deps.disable_shared_samba = [this](const std::string& n) { j_.Add("smb off " + n); };
    deps.enable_shared_samba = [this](const std::string& n) { j_.Add("smb on " + n); };
    deps.disable_shared_nfs = [this](const std::string& n) { j_.Add("nfs off " + n); };
    deps.hold_thumbnails = [this](const zdpath::DrivePath& dp, const std::string& why) {
      j_.Add("thumbs held " + dp.DriveName() + " " + why);
    };
    deps.release_thumbnails = [this](const zdpath::DrivePath& dp) { j_.Add("thumbs released " + dp.DriveName()); };
    deps.snapshot_controllers = snapshots_;
    deps.snapshot_settings = snapshots_;
    deps.hook_pause = std::chrono::milliseconds(0);
    auto hook = NewDriveHook(deps, log_.Logger(), true);
    hook->PreQueue(b_.id, team_);
    hook->PreRun(b_.id, team_);
    hook->PostRun(b_.id, team_);
    std::vector<std::string> all = j_.All();
    std::vector<std::string> want = {"smb off team", "nfs off team", "thumbs held team encrypting drive",
                                     "encryption-lock " + team_.DriveFullPath()};
    want.push_back(c.snapshot_lines[0]);
    // Four snapshot lines mean that an enabled schedule is expected. Its second line, the
    // switch-off, must come right after the first deletion; the other cases have no such line.
    if (c.snapshot_lines.size() == 4) want.push_back(c.snapshot_lines[1]);
    want.push_back("thumbs held team encrypting drive");
    want.push_back("smb on team");  // NFS stays off
    want.push_back("thumbs released team");
    // Picks up where the lines before the run ended: at index 2 for the four-line case, which
    // leaves a deletion and the switch-on, and at index 1 for the two-line cases, which leaves one
    // deletion.
    for (std::size_t i = c.snapshot_lines.size() == 4 ? 2 : 1; i < c.snapshot_lines.size(); ++i) {
      want.push_back(c.snapshot_lines[i]);
    }
    EXPECT_EQ(all, want);
    // The drive must end up with the schedule it began with. A disabled schedule has to stay
    // disabled, so the hook may not simply switch it on after the run.
    if (c.schedule) EXPECT_EQ(snapshots_->setting->schedule.enable, *c.schedule);
  }
}

TEST_F(DriveOpsTest, DecryptHookLeavesNfsAndRunsOnlyThePostStepOfItsOwnDrive) {
  Deps deps;
  deps.service_paths = &volume_.Paths();
  deps.encryptor = engine_;
  deps.disable_personal_samba = [this](const std::string& n) { j_.Add("smb off " + n); };
  deps.disable_shared_samba = [this](const std::string& n) { j_.Add("smb off " + n); };
  deps.disable_shared_nfs = [this](const std::string& n) { j_.Add("nfs off " + n); };
  deps.snapshot_controllers = snapshots_;
  deps.hook_pause = std::chrono::milliseconds(0);
  auto hook = NewDriveHook(deps, log_.Logger(), false);
  hook->PreQueue(b_.id, team_);
  // Encrypting switches NFS off for a shared drive, decrypting must leave it alone.
  EXPECT_FALSE(j_.Has("nfs off team"));
  EXPECT_TRUE(j_.Has("decryption-lock " + team_.DriveFullPath()));
  // A drive whose PreRun never ran has no post step.
  j_.Clear();
  hook->PostRun(a_.id, bob_);
  EXPECT_EQ(j_.Count("snapshots deleted"), 0);
  // The two deletions counted below are one from PreRun and one from the first PostRun. The
  // repeated PostRun adds none, since the drive's post step is used up.
  hook->PreRun(b_.id, team_);
  hook->PostRun(b_.id, team_);
  hook->PostRun(b_.id, team_);  // the step ran once and is gone
  EXPECT_EQ(j_.Count("snapshots deleted shared:team"), 2);
}

// ---- batches ----

TEST_F(DriveOpsTest, EncryptDrivesQueuesWithTheCachedPasswordAndReportsTheBatch) {
  auto m = MakeUnlocked();
  m->EncryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {b_.id});
  m->WaitForBackgroundTasks();
  // The numbers are how many personal and shared ids were passed, and the last part shows that the
  // batch carried a hook object.
  EXPECT_TRUE(j_.Has(fmt::format("encrypt p1 pw={} 1 1 hook=true", kPw)));
  EXPECT_TRUE(j_.Has("notice completed p1 encrypt 2 0"));
  // Events are delivered apart from the manager's background tasks, so waiting for those tasks is
  // not enough and the journal is polled.
  EXPECT_TRUE(Eventually([&] { return j_.Has("event DriveEncryptedMultipleV1"); }));
  // The guard is free again.
  m->EncryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {});
}

TEST_F(DriveOpsTest, BatchRefusalsQueueNothingAndFreeTheGuard) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);  // set up, never authorised: locked
  EXPECT_EQ(CodeOf([&] { m->EncryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {}); }), kErrAuthRequired);
  unprovisioned_.insert("p2");
  // The pool has no password either, so the expected code also shows that readiness is judged
  // before the password.
  EXPECT_EQ(CodeOf([&] { m->DecryptDrives(vask::ctx::Background(), user_, "p2", {a_.id}, {}); }),
            kErrStoragePoolNotReady);
  // Authorised now, so the next refusal can come only from the batch function itself. The call
  // after it would fail as busy if that exception had left the guard taken.
  m->Passwords().VerifyPassword("p1", kPw);
  refuse_batch_ = true;
  EXPECT_EQ(CodeOf([&] { m->EncryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {}); }), "refused");
  refuse_batch_ = false;
  // A running batch does not hold the guard; an unlock meanwhile is accepted.
  std::promise<DriveBatchResult> gate;
  gate_ = gate.get_future().share();
  m->EncryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {});
  EXPECT_EQ(j_.Count("encrypt p1"), 2);  // the refused one and this one
  EXPECT_EQ(CodeOf([&] { m->UnlockStoragePool(user_, "p1"); }), "");
  // The gate must open before the wait below, which would otherwise block on a batch that cannot
  // finish.
  gate.set_value(batch_result_);
  m->WaitForBackgroundTasks();
}

TEST_F(DriveOpsTest, DecryptingTheLastDriveRemovesThePasswordInsteadOfReporting) {
  auto m = MakeUnlocked();
  m->DecryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {});
  m->WaitForBackgroundTasks();
  // No pool is listed as protected, so after the batch nothing needs the password any more. It is
  // deleted, and the all-decrypted notice takes the place of the usual "completed" one.
  EXPECT_TRUE(j_.Has("notice all-decrypted p1 true"));
  EXPECT_FALSE(j_.Has("notice completed p1 decrypt 2 0"));
  EXPECT_EQ(CodeOf([&] { m->Passwords().GetPasswordRevision("p1"); }), kErrPasswordNotSet);
}

TEST_F(DriveOpsTest, DecryptingWhileOtherDrivesStayEncryptedKeepsThePasswordAndReports) {
  auto m = MakeUnlocked();
  // Stands for further encrypted drives in the pool; this alone keeps the password and brings back
  // the normal report.
  protected_.insert("p1");
  m->DecryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {});
  m->WaitForBackgroundTasks();
  EXPECT_TRUE(j_.Has("notice completed p1 decrypt 2 0"));
  EXPECT_EQ(CodeOf([&] { m->Passwords().GetPasswordRevision("p1"); }), "");
}

TEST_F(DriveOpsTest, ClearingErrorsNeedsNoPasswordAndThenChecksTheRemoval) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);  // locked, nothing protected
  m->ClearDriveEncryptionErrors(vask::ctx::Background(), user_, "p1", {a_.id}, {b_.id});
  m->WaitForBackgroundTasks();
  EXPECT_TRUE(j_.Has("clear-errors 1 1"));
  EXPECT_EQ(CodeOf([&] { m->Passwords().GetPasswordRevision("p1"); }), kErrPasswordNotSet);
}

TEST_F(DriveOpsTest, PasswordChangeBatchesCarryTheDriveHooks) {
  auto m = MakeUnlocked();
  m->UpdatePassword(vask::ctx::Background(), user_, "p1", "next-pw");
  m->WaitForBackgroundTasks();
  // The old password decrypts and the new one encrypts. Mixing them up would leave drives that the
  // stored password cannot open, so both lines name the password used.
  EXPECT_TRUE(j_.Has(fmt::format("decrypt-all p1 pw={} hook=true", kPw)));
  EXPECT_TRUE(j_.Has("encrypt p1 pw=next-pw 1 1 hook=true"));
  EXPECT_TRUE(j_.Has("notice completed p1 encrypt 2 0"));
}

TEST_F(DriveOpsTest, RemovalRacingAnEncryptionNeverLeavesAnEncryptedDriveWithoutPassword) {
  // The batch marks its drives protected when it is accepted, as the drive
  // task manager's rows do; the removal starts after a random pause.
  batch_protects_ = true;
  // The fixed seed repeats the same pauses on every run; how the threads interleave still varies.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Drops the password left by the round before, so that the setup in this round starts from a
    // pool without one.
    fs::remove_all(volume_.Srv("p1") + "/encryption");
    accepted_ = false;
    auto m = MakeUnlocked();
    // Both pauses are drawn here, before the threads start, because the generator is not safe to
    // share. The removal starts up to 1999 microseconds late, and its check is stretched by up to
    // 2999.
    const int pause_us = static_cast<int>(rng() % 2000);
    check_pause_us_ = static_cast<int>(rng() % 3000);
    std::thread removal([&] {
      // Read before the pause, so the removal asks for the password that existed at the start of
      // the round.
      const std::int64_t rev = m->Passwords().GetPasswordRevision("p1");
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      for (int i = 0; i < 200; ++i) {
        try {
          m->CheckAndDeletePassword("p1", rev);
          return;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));  // busy: back off
        }
      }
    });
    std::thread encryption([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          m->EncryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {});
          return;
        } catch (const Error& e) {
          // Busy means that the removal holds the guard for the moment, so another try makes
          // sense. Any other code is final, as the password may already be gone.
          if (e.code() != kErrSystemBusy) return;  // the password is gone: refused
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
    });
    removal.join();
    encryption.join();
    // Called after both joins, when no further batch can be queued, so the state checked below is
    // settled.
    m->WaitForBackgroundTasks();
    const bool queued = j_.Count("encrypt p1") > 0;
    const bool has_password = CodeOf([&] { m->Passwords().GetPasswordRevision("p1"); }).empty();
    // The rule holds in one direction only: an accepted batch requires a password. If the removal
    // won, nothing was queued and a missing password is correct.
    if (queued) EXPECT_TRUE(has_password);
    j_.Clear();
  }
  check_pause_us_ = 0;
}

// ---- pool lock and unlock ----

TEST_F(DriveOpsTest, UnlockSendsProgressThenTheOutcome) {
  auto m = MakeUnlocked();
  const std::string d1 = volume_.Srv("p1") + "/homes/bob", d2 = volume_.Srv("p1") + "/shared/team";
  engine_->drive_paths = {d1, d2};
  struct Case {
    const char* name;
    std::set<std::string> broken;
    std::vector<std::string> notices;
    // A pool counts as unlocked when at least one drive opened, even though the completion notice
    // then says false. It stays locked only when all drives fail.
    bool unlocked;
  };
  const std::vector<Case> cases = {
      {"all unlock", {}, {"notice progress p1 2 0", "notice progress p1 2 1", "notice progress p1 2 2",
                          "notice unlock-completed p1 true"}, true},
      {"one stays locked", {d2}, {"notice progress p1 2 0", "notice progress p1 2 1",
                                  "notice unlock-completed p1 false"}, true},
      {"all fail", {d1, d2}, {"notice progress p1 2 0", "notice unlock-completed p1 false"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Locked first: out of the unlocked set, then authorised again.
    m->OnStoragePoolNotReady()(vask::ctx::Background(), {.id = "p1"});
    // Puts the password back into the cache without adding the pool to the unlocked set, which the
    // next line confirms. UnlockStoragePool needs just this state to have work to do.
    m->Passwords().VerifyPassword("p1", kPw);
    ASSERT_FALSE(m->IsStoragePoolUnlocked("p1"));
    j_.Clear();
    log_.Clear();
    engine_->broken = c.broken;
    ASSERT_EQ(CodeOf([&] { m->UnlockStoragePool(user_, "p1"); }), "");
    m->WaitForBackgroundTasks();
    std::vector<std::string> notices;
    for (const auto& l : j_.All()) {
      if (l.starts_with("notice")) notices.push_back(l);
    }
    // Compares the full ordered list, so a progress report that is missing, repeated or sent after
    // the outcome fails the test.
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(m->InUnlockSet("p1"), c.unlocked);
    // The notice says only that something failed; the log is where a maintainer finds which drive
    // stayed locked.
    if (c.name == std::string("one stays locked")) EXPECT_TRUE(log_.Contains(d2));
    if (c.name == std::string("all unlock")) {
      EXPECT_TRUE(Eventually([&] { return j_.Has("event EncryptedDrivesUnlockedV1"); }));
    }
    EXPECT_EQ(m->IsStoragePoolUnlocked("p1"), c.unlocked);
  }
}

TEST_F(DriveOpsTest, UnlockRefusalsLeaveTheGuardFree) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  EXPECT_EQ(CodeOf([&] { m->UnlockStoragePool(user_, "p1"); }), kErrAuthRequired);
  unprovisioned_.insert("p2");
  EXPECT_EQ(CodeOf([&] { m->UnlockStoragePool(user_, "p2"); }), kErrStoragePoolNotReady);
  m->Passwords().VerifyPassword("p1", kPw);
  // The unlock holds the guard until its background work ends.
  std::promise<void> release;
  std::promise<void> started;
  auto released = release.get_future().share();
  engine_->during_pool_unlock = [&] {
    started.set_value();
    released.wait();
  };
  EXPECT_EQ(CodeOf([&] { m->UnlockStoragePool(user_, "p1"); }), "");
  // Waits until the background task is inside the engine. Without this, the busy check below could
  // pass or fail depending on thread timing.
  started.get_future().wait();
  EXPECT_EQ(CodeOf([&] { m->EncryptDrives(vask::ctx::Background(), user_, "p1", {a_.id}, {}); }), kErrSystemBusy);
  EXPECT_EQ(j_.Count("encrypt"), 0);
  release.set_value();
  m->WaitForBackgroundTasks();
  // The hook must go before the second unlock: it would set the `started` promise again, and a
  // promise that is set twice throws.
  engine_->during_pool_unlock = nullptr;
  EXPECT_EQ(CodeOf([&] { m->UnlockStoragePool(user_, "p1"); }), "");
  m->WaitForBackgroundTasks();
}

TEST_F(DriveOpsTest, LockInfoAndUnlockStateOfEachPool) {
  auto m = Make();
  auto none = m->GetAllLockInfo(vask::ctx::Background());
  ASSERT_EQ(none.size(), 2u);
  for (const auto& i : none) EXPECT_FALSE(i.info.locked) << i.storage_pool_id;
  EXPECT_TRUE(m->IsStoragePoolUnlocked("p1"));  // no password
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  m->OnStoragePoolReady()(vask::ctx::Background(), {.id = "p1"});  // not in the cache: locked at ready
  EXPECT_FALSE(m->IsStoragePoolUnlocked("p1"));
  std::map<std::string, bool> locked;
  // Collected into a map so that the comparison does not depend on the order in which pools are
  // listed.
  for (const auto& i : m->GetAllLockInfo(vask::ctx::Background())) locked[i.storage_pool_id] = i.info.locked;
  EXPECT_EQ(locked, (std::map<std::string, bool>{{"p1", true}, {"p2", false}}));
  unprovisioned_.insert("p2");
  EXPECT_EQ(m->GetAllLockInfo(vask::ctx::Background()).size(), 1u);
  // This pool has no password, which would normally make it unlocked; not being provisioned
  // outweighs that, and it also drops out of the lock list.
  EXPECT_FALSE(m->IsStoragePoolUnlocked("p2"));
  EXPECT_TRUE(j_.Has("notice locked p1"));
}

TEST_F(DriveOpsTest, PoolLockSwitchesSmbOffAroundTheEngineLockEvenWhenItFails) {
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), "p1", kPw);
  engine_->drive_paths = {bob_.DriveFullPath(), team_.DriveFullPath()};
  engine_->lock_fails = true;
  m->OnStoragePoolReady()(vask::ctx::Background(), {.id = "p1"});
  const auto all = j_.All();
  // Fatal on purpose, since the comparison below reads five elements and would run past the end of
  // a shorter journal.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
            (std::vector<std::string>{"smb off bob", "smb off team", "lock pool=p1 drives= snapshots=", "smb on bob",
                                      "smb on team"}));
  EXPECT_FALSE(m->InUnlockSet("p1"));
}

// ---- single drives ----

TEST_F(DriveOpsTest, CheckAndUnlockDriveV2) {
  auto m = MakeUnlocked();
  auto drive = zdpath::NewSharedDrivePath(volume_.Paths(), "p1", "team");
  // Not locked: nothing read, nothing unlocked.
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDriveV2(*drive); }), "");
  EXPECT_EQ(j_.Count("unlock"), 0);
  // Locked and unlocked by the engine.
  engine_->locked.insert(drive->String());
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDriveV2(*drive); }), "");
  EXPECT_TRUE(j_.Has(fmt::format("unlock pw={} pool= drives={} snapshots=", kPw, drive->String())));
  // A snapshot: only its path.
  auto snap = drive->Copy();
  // Set on a copy, because the plain drive path is used again further down.
  snap->SetSnapshotID(model::Uuid::NewRandom().String());
  engine_->locked.insert(snap->SnapshotPath());
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDriveV2(*snap); }), "");
  EXPECT_TRUE(j_.Has(fmt::format("unlock pw={} pool= drives= snapshots={}", kPw, snap->SnapshotPath())));
  // Still locked after every check.
  engine_->unlock_keeps_locked = true;
  engine_->locked.insert(drive->String());
  engine_->v2_checks = 0;
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDriveV2(*drive); }), kErrDriveStillLocked);
  // One check finds the drive locked, and 100 more follow before the call gives up with
  // kErrDriveStillLocked. The counter was reset just before, so earlier calls do not count.
  EXPECT_EQ(engine_->v2_checks, 101);
  // A locked pool is refused before any unlock.
  m->OnStoragePoolNotReady()(vask::ctx::Background(), {.id = "p1"});
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDriveV2(*drive); }), kErrStorageLocked);
  unprovisioned_.insert("p1");
  // The pool is now both locked and not provisioned, and the second condition decides the error.
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDriveV2(*drive); }), kErrStoragePoolNotReady);
}

TEST_F(DriveOpsTest, CheckAndUnlockDriveAndLockDrive) {
  // Drive helpers by name land on the pool the service-path database names.
  const std::string pool = "dummy-storage-pool-id";
  // Guards the premise of the test: if the helper lay on another pool, the password set below
  // would belong to the wrong one.
  ASSERT_TRUE(team_.DriveFullPath().starts_with(volume_.Pool(pool)));
  auto m = Make();
  m->SetupPassword(vask::ctx::Background(), pool, kPw);
  m->OnStoragePoolNotReady()(vask::ctx::Background(), {.id = pool});  // locked
  // Not locked: success without the password, also on a locked pool.
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDrive(team_); }), "");
  engine_->locked.insert(team_.DriveFullPath());
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDrive(team_); }), kErrStorageLocked);
  EXPECT_EQ(j_.Count("unlock"), 0);
  const auto snap = model::drivepath::NewPathHelperFromSharedDriveSnapshot(volume_.Paths(), "team", model::Uuid::NewRandom().String(), "");
  m->LockDrive(snap);
  m->LockDrive(team_);
  // A snapshot must reach the engine as a snapshot path and not as a drive path; the next line
  // shows the reverse for a drive.
  EXPECT_TRUE(j_.Has("lock pool= drives= snapshots=" + snap.DriveFullPath()));
  EXPECT_TRUE(j_.Has("lock pool= drives=" + team_.DriveFullPath() + " snapshots="));
  // Unlocked pool: the drive is unlocked with the cached password.
  m->Passwords().VerifyPassword(pool, kPw);
  m->OnStoragePoolReady()(vask::ctx::Background(), {.id = pool});
  ASSERT_TRUE(m->IsStoragePoolUnlocked(pool));
  // The path inserted earlier is still in `locked`, because the fake Lock only writes a line. This
  // call therefore has a real unlock to do.
  EXPECT_EQ(CodeOf([&] { m->CheckAndUnlockDrive(team_); }), "");
  EXPECT_TRUE(j_.Has(fmt::format("unlock pw={} pool= drives={} snapshots=", kPw, team_.DriveFullPath())));
}

// ---- migration start ----

TEST_F(DriveOpsTest, StartDriveMigrationSkipsLockedPools) {
  auto m = MakeUnlocked("p1");
  m->SetupPassword(vask::ctx::Background(), "p2", kPw);  // locked: not in the cache
  // The locked pool comes first, so the test also shows that failing to get its password does not
  // stop the pools after it.
  engine_->encrypted_pools = {"p2", "p1"};
  m->StartDriveMigration();
  m->WaitForBackgroundTasks();
  EXPECT_TRUE(j_.Has(fmt::format("migrate p1 pw={}", kPw)));
  EXPECT_EQ(j_.Count("migrate p2"), 0);
  EXPECT_TRUE(log_.Contains("failed to get password of storage pool p2"));
}

// ---- overview ----

TEST(EstimateEncryptionTimeTest, ThirtySecondsPerGiBTruncated) {
  EXPECT_EQ(EstimateEncryptionTime(1LL << 30), std::chrono::seconds(30));
  // 100 MiB is 100/1024 of a GiB, times 30 gives 2.93, cut to 2.
  EXPECT_EQ(EstimateEncryptionTime(100LL << 20), std::chrono::seconds(2));
  EXPECT_EQ(EstimateEncryptionTime(0), std::chrono::seconds(0));
}

TEST_F(DriveOpsTest, OverviewListsEncryptedAndErroredDrivesAndQueriesByPath) {
  auto m = Make();
  model::PersonalDrive bob;
  bob.storage_profile.basic.id = model::Uuid::NewRandom();
  bob.storage_profile.name = "bob-profile";
  bob.user.basic.id = model::Uuid::NewRandom();
  bob.user.username = "bob";
  bob.usage = 100LL << 20;
  // Starts as a copy, so the profile id, user id, name and usage have to be replaced; with a
  // shared profile id the records could not tell the two drives apart.
  model::PersonalDrive carol = bob;
  carol.storage_profile.basic.id = model::Uuid::NewRandom();
  carol.user.basic.id = model::Uuid::NewRandom();
  carol.user.username = "carol";
  carol.usage = 1LL << 30;
  personal_drives_ = {bob, carol};
  model::SharedDrive team;
  team.basic.id = model::Uuid::NewRandom();
  team.name = "team";
  shared_drives_ = {team};
  model::PersonalDriveEncryption r1;
  r1.storage_profile_id = bob.storage_profile.basic.id;
  r1.encryption.status = model::EncryptionStatus::kEncrypted;
  model::PersonalDriveEncryption r2;
  r2.storage_profile_id = carol.storage_profile.basic.id;  // unencrypted, no error: left out
  model::SharedDriveEncryption r3;
  r3.shared_drive_id = team.basic.id;
  r3.encryption.error.code = "E_SPACE";  // unencrypted with an error: listed
  personal_records_ = {r1, r2};
  shared_records_ = {r3};

  const auto all = m->GetStorageEncryption(vask::ctx::Background(), true);
  ASSERT_EQ(all.personal.size(), 1u);
  EXPECT_EQ(all.personal[0]->user.username, "bob");  // unknown to the directory: the drive's own record
  EXPECT_EQ(all.personal[0]->storage_usage, 100LL << 20);
  ASSERT_EQ(all.shared.size(), 1u);
  EXPECT_EQ(all.shared[0]->encryption.error.code, "E_SPACE");
  EXPECT_TRUE(j_.Has("list personal flush=true"));

  const auto q = m->QueryStorageEncryption(vask::ctx::Background(),
                                           {{"/mydrive-bob", bob_},
                                            {"/mydrive-carol", model::drivepath::NewPathHelperFromMyDrive(volume_.Paths(), "carol", "/")},
                                            {"/shared/team", team_}});
  ASSERT_EQ(q.personal.size(), 2u);
  ASSERT_NE(q.personal.at("/mydrive-bob"), nullptr);
  // A path whose drive is not in the overview keeps its key with a null value, so callers must
  // test the pointer and not just the presence of the key.
  EXPECT_EQ(q.personal.at("/mydrive-carol"), nullptr);
  ASSERT_NE(q.shared.at("/shared/team"), nullptr);
  EXPECT_EQ(CodeOf([&] {
              m->QueryStorageEncryption(vask::ctx::Background(),
                                        {{"/mydrive-trash", model::drivepath::NewPathHelperFromMyDriveTrash(volume_.Paths(), "bob", "/")}});
            }),
            model::drivepath::kErrInvalidPath);

  // 100 MiB and 1 GiB make 1124 MiB, and 1124 * 30 / 1024 is 32.9, cut to 32. The shared drive has
  // no usage set and adds nothing.
  EXPECT_EQ(m->GetEstimationTime({bob.storage_profile.basic.id, carol.storage_profile.basic.id}, {team.basic.id}),
            std::chrono::seconds(32));
  // An unknown id is an error and does not count as zero usage, so a caller cannot get an estimate
  // that silently leaves out a drive.
  EXPECT_EQ(CodeOf([&] { m->GetEstimationTime({model::Uuid::NewRandom()}, {}); }), kErrPersonalDriveNotFound);
  EXPECT_EQ(CodeOf([&] { m->GetEstimationTime({}, {model::Uuid::NewRandom()}); }), kErrSharedDriveNotFound);

  // A record whose drive is gone fails the overview.
  shared_drives_.clear();
  EXPECT_EQ(CodeOf([&] { m->GetStorageEncryption(vask::ctx::Background(), false); }), kErrSharedDriveNotFound);
}

}  // namespace
}  // namespace sundrel::encryption::storage
