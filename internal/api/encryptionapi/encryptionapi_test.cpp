/*
 * Drives the encryption HTTP routes end to end: a fixture test sends real requests to a test
 * server, which turns the X-UserId header into the signed-in user and passes the request to the
 * router. Behind the handlers, passwords, keys and tokens go to a real pool encryption manager on
 * a test volume, while drive batches, the overview and migrations end in a port that records them.
 * Tests compare the answer with the recorded calls, pool ids and notices. Work started by a 202
 * answer must be waited for before its records are read. Two tests need no server: the attachment
 * header and the NFS pre-flight, which uses a database.
 */
#include "internal/api/encryptionapi/encryptionapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/encryption/drive/errors.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/manager.h"
#include "internal/encryption/system/test_pool.h"
#include "internal/strchecker/strchecker.h"
#include "internal/zdpath/errors.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "pkg/auth/errors.h"
#include "pkg/sealedbox/sealedbox.h"
#include "internal/storage/model.h"
#include "vask/database/errors.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::encryptionapi {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
namespace estorage = encryption::storage;
using json = nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

// Has 14 characters with upper case, lower case and a digit, so it passes PasswordChecker. The log
// checks search for this exact text, so it must stay distinctive enough not to turn up in a log
// line by chance.
constexpr char kPassword[] = "Correct-Horse1";
// Goes into route patterns, where it accepts lower-case hex only and wants 8, 9, a or b at the
// start of the fourth group. A path segment of another form does not match the route, so no
// handler sees it.
constexpr std::string_view kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The user-password rule: 12 to 64 printable characters with an upper-case
// letter, a lower-case letter and a digit.
class PasswordChecker final : public strchecker::Checker {
 public:
  bool Check(std::string_view s) const override {
    // The length is counted in bytes. "Short-Pass1" holds all three kinds of character but is 11
    // bytes long, so it is refused here and not by the flags below.
    if (s.size() < 12 || s.size() > 64) return false;
    bool up = false, low = false, digit = false;
    for (char ch : s) {
      // The cast matters for bytes above 127: where char is signed they are negative, and passing
      // such a value to the character functions is undefined.
      up |= std::isupper(static_cast<unsigned char>(ch)) != 0;
      low |= std::islower(static_cast<unsigned char>(ch)) != 0;
      digit |= std::isdigit(static_cast<unsigned char>(ch)) != 0;
    }
    return up && low && digit;
  }
};
class Checkers final : public strchecker::CheckerFactory {
 public:
  // The requested checker name is ignored, so whatever rule a handler asks for, it gets the
  // password rule.
  std::shared_ptr<strchecker::Checker> Get(std::string_view) const override {
    return std::make_shared<PasswordChecker>();
  }
};

// A snapshot controller whose restore finishes when the test says so, as on
// ZFS (or at once, as on Btrfs).
class Controller final : public snapshot::interfaces::DriveController {
 public:
  void DeleteSnapshot(const snapshot::interfaces::Ctx&, const Uuid&, const snapshot::interfaces::Options&) override {}
  void DeleteSnapshots(const snapshot::interfaces::Ctx&, const snapshot::interfaces::Options&) override {}
  std::vector<model::Snapshot> GetSnapshots(const snapshot::interfaces::Ctx&, snapshot::interfaces::Pagination*,
                                            const snapshot::interfaces::Options&) override {
    return {};
  }
  // Models the two ways a restore can go. A refusal throws before the callback is stored, so the
  // completion is left untouched; otherwise the callback is kept for the test to run later, or run
  // here when finish_at_once is set.
  void RestoreSnapshot(const snapshot::interfaces::Ctx&, const Uuid&, const snapshot::interfaces::Options& o) override {
    if (refuse) throw Error(Kind::kConflict, "snapshot restore refused");
    auto cfg = snapshot::interfaces::Apply(o);
    std::lock_guard lock(mu);
    callback = cfg.callback;
    // The callback runs with mu held, and std::mutex is not recursive, so a completion that locked
    // this mutex would hang. The fixture's notices and the port's call list use mutexes of their
    // own.
    if (finish_at_once) callback(nullptr, {});
  }
  void TakeSnapshot(const snapshot::interfaces::Ctx&, std::string_view, model::Snapshot&,
                    const snapshot::interfaces::Options&) override {}
  void UpdateSnapshot(const snapshot::interfaces::Ctx&, const Uuid&, const model::SnapshotUpdate&,
                      const snapshot::interfaces::Options&) override {}
  std::mutex mu;
  snapshot::interfaces::Callback callback;
  // This flag and the next are plain bools read on the migration's thread, so a test sets them
  // only while no migration is running, for instance after Wait().
  bool refuse = false;
  bool finish_at_once = false;
};
class Controllers final : public snapshot::interfaces::DriveControllerFactory {
 public:
  // Hands out the same controller for every drive, which lets a test reach the pending callback
  // without knowing which drive the handler resolved.
  std::shared_ptr<snapshot::interfaces::DriveController> DriveController(const model::drivepath::PathHelper&) override {
    return controller;
  }
  std::shared_ptr<Controller> controller = std::make_shared<Controller>();
};

// The port over the real storage pool encryption manager for passwords,
// keys, tokens and lock state; the drive batches, the unlock, the overview
// and the migrator stand in. Every pool id a call receives is recorded.
class TestPort final : public Port {
 public:
  explicit TestPort(std::shared_ptr<estorage::Manager> m) : m_(std::move(m)) {}

  // The pool that stands for a request naming none: POST /v1/encryption/unlock ends up as "unlock
  // p1 owner". The temporary string outlives Seen's returned reference, because the result is
  // copied before the statement ends.
  std::string GetMinPoolID() override { return Seen("p1"); }
  // The storage lists the pools p1 and p2.
  int GetStoragePoolNumber(const std::string& pool) override {
    // The id is recorded before it is judged, so an unknown pool such as p9 shows up in Pools()
    // although the call fails. p1 has the number 2, which the expected download names carry.
    if (Seen(pool) != "p1" && pool != "p2") throw vask::errors::NotFound("pool id not found");
    return pool == "p1" ? 2 : 3;
  }
  void SetupPassword(const vask::ctx::Context& ctx, const std::string& pool, std::string_view pw) override {
    m_->SetupPassword(ctx, Seen(pool), pw);
  }
  bool IsPasswordSet(const vask::ctx::Context& ctx, const std::string& pool) override {
    return m_->IsPasswordSet(ctx, Seen(pool));
  }
  std::vector<model::EncryptionStoragePoolPasswordInfo> GetAllPasswordInfo(const vask::ctx::Context& ctx) override {
    std::vector<model::EncryptionStoragePoolPasswordInfo> out;
    for (const auto& p : m_->GetAllPasswordInfo(ctx)) out.push_back({{p.set}, p.storage_pool_id});
    return out;
  }
  void UpdatePassword(const vask::ctx::Context& ctx, const model::NosUser& u, const std::string& pool,
                      std::string_view pw) override {
    m_->UpdatePassword(ctx, u, Seen(pool), pw);
  }
  void DeletePassword(const vask::ctx::Context& ctx, const model::NosUser& u, const std::string& pool) override {
    m_->DeletePassword(ctx, u, Seen(pool));
  }
  std::string GetEncryptionKey(const std::string& pool) override { return m_->GetEncryptionKey(Seen(pool)); }
  std::string AuthByPassword(const std::string& pool, std::string_view pw) override {
    return m_->AuthByPassword(Seen(pool), pw);
  }
  std::string AuthByEncryptionKey(const std::string& pool, std::string_view key) override {
    return m_->AuthByEncryptionKey(Seen(pool), key);
  }
  void VerifyAuth(const std::string& pool, std::string_view token) override { m_->VerifyAuth(Seen(pool), token); }
  bool IsStoragePoolUnlocked(const std::string& pool) override { return m_->IsStoragePoolUnlocked(Seen(pool)); }

  // Stand-ins.
  std::vector<model::EncryptionStoragePoolLockInfo> GetAllLockInfo(const vask::ctx::Context&) override {
    return {{{true}, "p1"}, {{false}, "p2"}};
  }
  void UnlockStoragePool(const model::NosUser& u, const std::string& pool) override {
    // The user name in the record comes from the fixture's directory_user, which answers "owner"
    // for whatever id it gets. An unlock sent by manager_user_ is therefore also recorded as
    // "unlock p1 owner".
    Call("unlock " + Seen(pool) + " " + u.username);
  }
  void EncryptDrives(const vask::ctx::Context&, const std::string& pool, const std::vector<Uuid>& p,
                     const std::vector<Uuid>& s, const model::NosUser&) override {
    // Records how many personal and shared drives came, in that order, and not their ids: one
    // personal drive on p1 gives "encrypt p1 1 0". The decrypt and clear records have the same
    // form.
    Call(fmt::format("encrypt {} {} {}", Seen(pool), p.size(), s.size()));
  }
  void DecryptDrives(const vask::ctx::Context&, const std::string& pool, const std::vector<Uuid>& p,
                     const std::vector<Uuid>& s, const model::NosUser&) override {
    Call(fmt::format("decrypt {} {} {}", Seen(pool), p.size(), s.size()));
  }
  void ClearDriveEncryptionErrors(const vask::ctx::Context&, const std::string& pool, const std::vector<Uuid>& p,
                                  const std::vector<Uuid>& s, const model::NosUser&) override {
    Call(fmt::format("clear {} {} {}", Seen(pool), p.size(), s.size()));
  }
  std::chrono::seconds GetEstimationTime(const std::vector<Uuid>& p, const std::vector<Uuid>& s) override {
    // 1.5 GiB per drive, 30 s per GiB cut per drive.
    return std::chrono::seconds(45 * static_cast<std::int64_t>(p.size() + s.size()));
  }
  std::string GetDriveEncryptionErrListPath(const std::string& pool, const Uuid& drive) override {
    // Tests that want an error list to exist must write it under this same name, for example p1_
    // followed by the drive id and .log.
    return err_list_dir + "/" + Seen(pool) + "_" + drive.String() + ".log";
  }
  model::StorageEncryption GetStorageEncryption(const vask::ctx::Context&, bool flush) override {
    Call(flush ? "overview flush" : "overview");
    return {};
  }
  model::StorageEncryptionQueryResult QueryStorageEncryption(
      const vask::ctx::Context&, const std::map<std::string, model::drivepath::PathHelper>& helpers) override {
    model::StorageEncryptionQueryResult out;
    // The answer keeps the keys of the request. A personal drive gets an empty object and a shared
    // drive a null pointer, so both kinds of entry can occur in one result.
    for (const auto& [key, helper] : helpers) {
      if (helper.IsMyDrive()) {
        out.personal[key] = std::make_shared<model::PersonalDriveStorageEncryption>();
      } else {
        out.shared[key] = nullptr;
      }
    }
    return out;
  }
  void StartDriveMigration() override { Call("start migration"); }
  // The hook runs first, so a test can hold a migration before it is recorded. The error is thrown
  // after recording, so a failed migration still leaves "migrate snapshot" in the call list.
  void StartDriveSnapshotMigration(const model::drivepath::PathHelper&) override {
    if (during_snapshot_migration) during_snapshot_migration();
    Call("migrate snapshot");
    if (snapshot_migration_error) throw *snapshot_migration_error;
  }
  void CheckAndUnlockDrive(const model::drivepath::PathHelper&) override { Call("check and unlock"); }
  void ScheduleDriveMigration() override { Call("schedule"); }
  model::DriveMigrationSummary GetDriveMigrationSummary() override { return {}; }
  model::SnapshotMigration GetPersonalDriveSnapshotMigration(const Uuid&, const Uuid&) override {
    return {true, false};
  }
  model::SnapshotMigration GetSharedDriveSnapshotMigration(const Uuid&, const Uuid&) override { return {true, true}; }
  std::chrono::seconds GetDriveMigrationEstimationTime() override { return std::chrono::seconds(25); }
  std::chrono::seconds GetSnapshotMigrationEstimationTime(const std::string&) override {
    if (estimate_error) throw *estimate_error;
    return std::chrono::seconds(40);
  }
  // Thrown by the snapshot estimate when set, as the daemon answers for a
  // folder that is gone.
  std::optional<Error> estimate_error;
  void UpdateDriveModeAfterMigrationRestoration(const model::drivepath::PathHelper&) override { Call("update mode"); }

  // Returns a copy made under the lock, since server and migration threads may append while the
  // test is reading.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::set<std::string> Pools() {
    std::lock_guard lock(mu_);
    return pools_;
  }
  std::string err_list_dir;
  // Read on the migration's thread without a lock, as is the hook below. Set them before the
  // request that starts the migration, or after the previous one has been waited for.
  std::optional<Error> snapshot_migration_error;
  std::function<void()> during_snapshot_migration;

 private:
  // Records the id and returns the very argument it was given, so it can wrap a parameter inside a
  // call. Port methods pass ids through it before the manager sees them, which is what lets a test
  // prove that a refused id got no further.
  const std::string& Seen(const std::string& pool) {
    std::lock_guard lock(mu_);
    pools_.insert(pool);
    return pool;
  }
  void Call(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::shared_ptr<estorage::Manager> m_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> pools_;
};

// Builds a full set of manager, port, handlers, router and server for each test. GoogleTest makes
// a new fixture object per test, so passwords, recorded calls, notices and the clock start afresh
// and no test depends on another.
class EncryptionAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_.Pool("p1");
    volume_.Pool("p2");
    const fs::path aux = volume_.Dir() / "aux";
    fs::create_directories(aux);
    const std::string key_file = (aux / "box.key").string();
    // The temporary stream is closed at the end of the statement, so the key text is on disk
    // before its permissions are narrowed and before the box is built from the file.
    std::ofstream(key_file) << sealedbox::Box::GenerateKeyText();
    fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
    auto box = std::make_shared<sealedbox::Box>(key_file, [] { return std::string("00:11:22:33:44:55"); });
    estorage::Settings settings;
    settings.password_dir = "encryption/passwords";
    settings.kvstore_dir = (aux / "kv").string();
    settings.private_key = (aux / "keys/enc.key").string();
    settings.public_key = (aux / "keys/enc.pub").string();
    // The manager is not given now_, so moving the fixture's clock affects the handlers' own
    // timing and not the life of a token.
    settings.auth_token_exp = std::chrono::minutes(10);
    estorage::Deps d;
    d.service_paths = &volume_.Paths();
    d.logger = log_.Logger();
    d.kv_box = box;
    d.pool_provisioned = [](const std::string& id) { return id == "p1" || id == "p2"; };
    // Answers number 2 for whatever pool is asked for, the same number TestPort gives p1. The two
    // must agree for p1, or names built from one source would differ from names built from the
    // other.
    d.get_storage_pool = [](const std::string& id) {
      sundrel::storage::Pool p;
      p.id = id;
      p.number = 2;
      return p;
    };
    // This and the next two answers describe a pool with its migration done, no protected drives
    // and no half-failed ones, so that the manager's password operations are not held up by drive
    // state.
    d.is_migration_completed = [](const std::string&) { return true; };
    d.has_protected_drives = [](const std::string&) { return false; };
    d.has_unencrypted_with_err_drives = [](const std::string&) { return false; };
    d.decrypt_all_drives = [](const std::string&, const std::string&) {
      estorage::PoolDecryption dec;
      std::promise<estorage::DriveBatchResult> done;
      // The value is set before the local promise is destroyed. Otherwise the future would report
      // a broken promise; as it is, whoever waits for the decryption gets an empty result at once.
      done.set_value({});
      dec.result = done.get_future();
      return dec;
    };
    // A small iteration count for the master key, as the tests set and check passwords many times,
    // one of them with five wrong ones in a row.
    d.password_options.master_key_iterations = 1000;
    manager_ = estorage::New(settings, std::move(d));
    port_ = std::make_shared<TestPort>(manager_);
    port_->err_list_dir = (aux / "errlists").string();
    fs::create_directories(port_->err_list_dir);

    // The ids fix the roles. owner_ is both owner and manager, manager_user_ is a manager but not
    // the owner, and plain_ is a known user with neither right. profile_ lies on p1 and team_ on
    // p2 for drive batches, while exported_ is on no pool and is refused by the NFS pre-flight.
    owner_ = Uuid::NewRandom();
    manager_user_ = Uuid::NewRandom();
    plain_ = Uuid::NewRandom();
    profile_ = Uuid::NewRandom();
    team_ = Uuid::NewRandom();
    Deps deps;
    deps.log = log_.Logger();
    deps.port = port_;
    deps.service_paths = &paths_;
    deps.checkers = std::make_shared<Checkers>();
    deps.check_manager = [this](const Uuid& id) { return id == owner_ || id == manager_user_; };
    deps.user_details = [this](const Uuid& id) {
      // An id outside the three known users is refused here, which is how a random caller gets the
      // bare "Forbidden" and not a message about a missing role.
      if (id != owner_ && id != manager_user_ && id != plain_) throw frame::ErrAccess();
      model::User u;
      u.basic.id = id;
      u.username = id == owner_ ? "owner" : "other";
      u.is_owner = id == owner_;
      return u;
    };
    deps.user_by_id = [this](const std::string& id) {
      model::User u;
      u.basic.id = Uuid::MustParse(id);
      u.username = "owner";
      // Gives every user the storage profile that the pool lookup below knows, so a request about
      // the caller's own drive resolves to p1.
      u.applied_policy_id = profile_;
      return u;
    };
    deps.directory_user = [](const Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.username = "owner";
      u.first_name = "Jane";
      u.last_name = "Doe";
      return u;
    };
    // Captures the fixture and not the name, so a test can change console_name_ between two
    // requests and see the new value in the second answer.
    deps.console_name = [this] { return console_name_; };
    // Collects the distinct pools of a batch. profile_ with team_ gives p1 and p2, which the
    // routes refuse as "across storage pool"; ids that are not known add nothing, and an empty
    // result is refused as "invalid drive".
    deps.storage_pool_ids = [this](const std::vector<Uuid>& p, const std::vector<Uuid>& s) {
      std::set<std::string> pools;
      for (const auto& id : p) {
        if (id == profile_) pools.insert("p1");
      }
      for (const auto& id : s) {
        if (id == team_) pools.insert("p2");
      }
      return std::vector<std::string>(pools.begin(), pools.end());
    };
    // The lookups fail as the database's do for an id that names nothing.
    deps.pool_of_storage_profile = [this](const Uuid& id) {
      // The error carries the database's record-not-found code as well as a message. The error
      // list route answers it with 404 "storage profile not found", so the code must stay in step
      // with what the real lookup throws.
      if (id != profile_) throw vask::errors::NotFound("record not found", std::string(vask::database::kErrRecordNotFound));
      return std::string("p1");
    };
    deps.user_of_storage_profile = [this](const Uuid&) { return owner_; };
    // Answers p1 for every id, although storage_pool_ids places team_ on p2. The shared error list
    // is found through this lookup, so its file is written as p1_ plus the id of team_, and its
    // name says pool 2.
    deps.pool_of_shared_drive = [](const Uuid&) { return std::string("p1"); };
    deps.shared_drive_by_id = [](const Uuid& id) {
      model::SharedDrive sd;
      sd.basic.id = id;
      // The quotes in the name are there to be escaped in the download header of the shared error
      // list.
      sd.name = "Team \"A\"";
      return sd;
    };
    deps.shared_drive_id = [this](const std::string& name) {
      if (name != "team") throw vask::errors::NotFound("record not found", std::string(vask::database::kErrRecordNotFound));
      return team_;
    };
    deps.nfs_preflight = [this](const std::vector<Uuid>& ids) {
      for (const auto& id : ids) {
        // The first exported drive in the list ends the check; ids after it are not looked at.
        if (id == exported_) throw frame::ErrDriveExportedOverNFS();
      }
    };
    deps.m365_task_pool = [](const std::string&) { return std::string("p1"); };
    deps.service_path = [](const std::string& pool) { return "/srv/" + pool; };
    // 100 shifted left by 20 is 104857600 bytes, that is 100 MiB, the usage reported for every
    // task in the time estimate.
    deps.quota_usage = [](const std::string&) -> std::optional<std::int64_t> { return 100 << 20; };
    deps.controllers = controllers_;
    deps.notify_snapshot_migration_failed = [this](bool personal, const Uuid&, const std::string& code,
                                                   std::int64_t required) {
      Notice(fmt::format("{} failed {} {}", personal ? "pd" : "sd", code, required));
    };
    deps.notify_migration_restoration = [this](bool personal, const Uuid&, const Uuid&, std::exception_ptr err) {
      Notice(fmt::format("{} restored {}", personal ? "pd" : "sd", err ? "with error" : "ok"));
    };
    // Handlers run on server threads while the test may move the clock, hence the atomic load.
    deps.now = [this] { return now_.load(); };
    // Built before deps gets the token below, so the token says something about the migration
    // routes alone, even though api_ lives until the fixture ends.
    api_ = std::make_shared<EncryptionAPI>(deps);
    // The migration routes' collaborators carry a token of their own, to see
    // who still holds them once the routes are gone.
    auto token = std::make_shared<int>(0);
    // A weak pointer watches the token without keeping it alive. The local token and deps go away
    // when SetUp returns, so from then on it expires as soon as the migration API and its pending
    // completions have let go.
    migration_deps_ = token;
    // The original function is copied out first because the next statement replaces it. A wrapper
    // that looked it up in deps when called would find itself and recurse.
    auto notify = deps.notify_migration_restoration;
    deps.notify_migration_restoration = [notify, token](bool personal, const Uuid& id, const Uuid& snapshot,
                                                        std::exception_ptr err) {
      notify(personal, id, snapshot, std::move(err));
    };
    migration_ = std::make_shared<EncryptionMigrationAPI>(deps);

    const std::string id = "{snapshotId:" + std::string(kUUID) + "}";
    router_ = vask::http::router::New("/api");
    auto& r = *router_;
    // Registers the same eight routes twice, once without a pool and once with the pool in the
    // path. Requests on the short form may still name a pool with the poolId query value, and fall
    // back to p1 without it.
    for (const std::string base : {"/v1/encryption", "/v1/encryption/storage/pools/{poolId}"}) {
      // The route lambdas hold shared pointers to the API objects. Resetting migration_ alone
      // therefore does not destroy it; the router has to go first, and the tests on teardown rely
      // on that order.
      r.POST(base + "/password", [api = api_](vask::http::router::Context& c) { api->SetupPassword(c); });
      r.GET(base + "/password", [api = api_](vask::http::router::Context& c) { api->GetPasswordInfo(c); });
      r.PATCH(base + "/password", [api = api_](vask::http::router::Context& c) { api->UpdatePassword(c); });
      r.DELETE(base + "/password", [api = api_](vask::http::router::Context& c) { api->DeletePassword(c); });
      r.GET(base + "/key", [api = api_](vask::http::router::Context& c) { api->DownloadKey(c); });
      r.GET(base + "/lock", [api = api_](vask::http::router::Context& c) { api->GetLockInfo(c); });
      r.POST(base + "/unlock", [api = api_](vask::http::router::Context& c) { api->Unlock(c); });
      r.POST(base + "/auth", [api = api_](vask::http::router::Context& c) { api->Auth(c); });
    }
    r.GET("/v1/encryption/passwords", [api = api_](vask::http::router::Context& c) { api->GetAllPasswordInfo(c); });
    r.GET("/v1/encryption/locks", [api = api_](vask::http::router::Context& c) { api->GetAllLockInfo(c); });
    r.POST("/v1/encryption/drives", [api = api_](vask::http::router::Context& c) { api->EncryptDrives(c); });
    r.GET("/v1/encryption/drives", [api = api_](vask::http::router::Context& c) { api->GetStorageEncryption(c); });
    r.POST("/v1/encryption/drive-decryptions", [api = api_](vask::http::router::Context& c) { api->DecryptDrives(c); });
    r.POST("/v1/encryption/drive-error-deletions",
           [api = api_](vask::http::router::Context& c) { api->ClearDriveEncryptionErrors(c); });
    r.POST("/v1/encryption/time-estimation",
           [api = api_](vask::http::router::Context& c) { api->PostTimeEstimation(c); });
    r.GET("/v1/encryption/mydrive", [api = api_](vask::http::router::Context& c) { api->GetMydriveEncryption(c); });
    r.POST("/v1/encryption/query", [api = api_](vask::http::router::Context& c) { api->QueryStorageEncryption(c); });
    r.GET("/v1/encryption/personal-drive-err-list/{storageProfileId:" + std::string(kUUID) + "}",
          [api = api_](vask::http::router::Context& c) { api->DownloadPDEncryptionErrList(c); });
    r.GET("/v1/encryption/shared-drive-err-list/{sharedDriveId:" + std::string(kUUID) + "}",
          [api = api_](vask::http::router::Context& c) { api->DownloadSDEncryptionErrList(c); });
    r.POST("/v1/encryption/migration/drives",
           [api = migration_](vask::http::router::Context& c) { api->StartDriveMigration(c); });
    r.POST("/v1/encryption/migration-restoration/snapshots/mydrive/" + id,
           [api = migration_](vask::http::router::Context& c) { api->StartPDSnapshotMigrationAndRestoration(c); });
    r.POST("/v1/encryption/migration-restoration/snapshots/shared/{sharedDriveName}/" + id,
           [api = migration_](vask::http::router::Context& c) { api->StartSDSnapshotMigrationAndRestoration(c); });
    r.GET("/v1/encryption/migration/snapshots/shared/{sharedDriveName}/" + id,
          [api = migration_](vask::http::router::Context& c) { api->GetSDSnapshotMigrationInfo(c); });
    r.POST("/v1/encryption/migration/snapshots/mydrive/" + id + "/time-estimation",
           [api = migration_](vask::http::router::Context& c) { api->GetPDSnapshotMigrationEstimationTime(c); });
    // A route answering the error the test names, through the one error
    // answer of the encryption routes.
    r.GET("/v1/test-error",
          [this](vask::http::router::Context& c) { shareddrivemgmt::SendEncryptionError(c, *error_); });
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& req) {
      // The header stands in for a login: its value becomes the user in the request context under
      // the key the handlers read. A request without it goes on with no user set.
      if (const std::string uid = req.headers.Get("X-UserId"); !uid.empty()) {
        orvane::auth::User u;
        u.unique_id = uid;
        req.context = req.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, req);
    });
  }
  // migration_ is null in tests that have already dropped it. Both waits keep background work from
  // using the port, the manager or the volume while the fixture's members are being destroyed.
  void TearDown() override {
    if (migration_) migration_->Wait();
    manager_->WaitForBackgroundTasks();
  }

  // Adds the /api prefix and sends the token text unchanged, so callers write "Bearer " themselves
  // when they want it. An empty body goes out without a content type, and an empty token without
  // an Authorization header.
  srv::testing::ClientResponse Do(const Uuid& as, std::string_view method, const std::string& target,
                                  std::string_view body = {}, const std::string& token = {}) {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    if (!body.empty()) h.Set("Content-Type", "application/json");
    if (!token.empty()) h.Set("Authorization", token);
    return srv::testing::Do(server_->Port(), method, "/api" + target, h, body);
  }
  // Parsing with exceptions turned off gives a discarded value for a body that is not JSON, such
  // as a key file, so the helpers below can return an empty string and the test fails with a
  // readable message.
  static json Body(const srv::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }
  // Returns an empty string when the answer holds no error object, so a case with a successful
  // status can be compared with "".
  static std::string Msg(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    if (j.is_discarded() || !j.contains("err") || !j["err"].is_object()) return "";
    return j["err"].value("msg", "");
  }
  static std::string MetaError(const srv::testing::ClientResponse& r) {
    auto j = Body(r);
    if (j.is_discarded() || !j.contains("err") || !j["err"].contains("metadata")) return "";
    return j["err"]["metadata"].value("error", "");
  }
  // Sets the password as the owner, then authenticates as the manager, and returns the bare token.
  // It uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // authentication shows up as an empty token.
  std::string SetUpAndAuth(const std::string& pool_prefix = "") {
    EXPECT_EQ(Do(owner_, "POST", pool_prefix + "/password", json{{"password", kPassword}}.dump()).status, 200);
    auto r = Do(manager_user_, "POST", pool_prefix + "/auth", json{{"Password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"].value("accessToken", "");
  }
  void Notice(std::string n) {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(n));
    cv_.notify_all();
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // Looks for the text in each captured line, so a secret counts as logged even when it is
  // embedded in a longer message.
  bool LogHolds(std::string_view secret) {
    for (const auto& l : log_.Lines()) {
      if (l.find(secret) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order of declaration: the server first, then the router, the
  // API objects, the port and manager, and the volume last. A new member belongs after those it
  // uses, or it would outlive them.
  encryption::system::testing::TestVolume volume_;
  vask::logger::testing::LogCapture log_;
  zdpath::ServicePaths paths_;  // the handlers': the legacy folders
  std::shared_ptr<estorage::Manager> manager_;
  std::shared_ptr<TestPort> port_;
  std::shared_ptr<Controllers> controllers_ = std::make_shared<Controllers>();
  Uuid owner_, manager_user_, plain_, profile_, team_, exported_ = Uuid::NewRandom();
  std::string console_name_ = "Lab";
  // Steady time that moves only when a test moves it, so the rate limit can be checked without
  // sleeping. It starts one hour after the clock's epoch.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} +
                                                          std::chrono::hours(1)};
  // Must be set before /v1/test-error is requested, because the route dereferences it without a
  // check.
  std::optional<Error> error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notices_;
  std::shared_ptr<EncryptionAPI> api_;
  std::shared_ptr<EncryptionMigrationAPI> migration_;
  std::weak_ptr<void> migration_deps_;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(EncryptionAPITest, PasswordTokenUnlockAndRevocation) {
  EXPECT_FALSE(Body(Do(manager_user_, "GET", "/v1/encryption/password"))["data"]["set"].get<bool>());
  // The lock state can be read by a user who is no manager, and a pool without a password reports
  // itself as not locked.
  EXPECT_FALSE(Body(Do(plain_, "GET", "/v1/encryption/lock"))["data"]["locked"].get<bool>());
  const std::string token = SetUpAndAuth("/v1/encryption");
  // The remaining steps all send this token, so the test stops here when there is none.
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(Body(Do(manager_user_, "GET", "/v1/encryption/password"))["data"]["set"].get<bool>());
  // A second set-up is refused by the store.
  auto again = Do(owner_, "POST", "/v1/encryption/password", json{{"password", kPassword}}.dump());
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(Msg(again), "password already set up");

  auto unlock = Do(manager_user_, "POST", "/v1/encryption/unlock", "", "Bearer " + token);
  EXPECT_EQ(unlock.status, 200) << unlock.body;
  EXPECT_EQ(port_->Calls().back(), "unlock p1 owner");

  // A token of pool p1 on pool p2 (which has a password of its own).
  SetUpAndAuth("/v1/encryption/storage/pools/p2");
  auto other = Do(manager_user_, "POST", "/v1/encryption/storage/pools/p2/unlock", "", "Bearer " + token);
  EXPECT_EQ(other.status, 403);
  // p2 has been given a password first, so the refusal is about the token's pool and not about a
  // pool that was not set up.
  EXPECT_NE(Msg(other).find("storage pool id mismatch"), std::string::npos) << other.body;

  // A password change raises the revision: the old token is revoked.
  auto change =
      Do(owner_, "PATCH", "/v1/encryption/password", json{{"password", "Another-Horse2"}}.dump(), "Bearer " + token);
  // 202 means that the change is accepted and may still be finishing in the background. The wait
  // that follows makes sure the old token is tried against the settled state.
  EXPECT_EQ(change.status, 202) << change.body;
  manager_->WaitForBackgroundTasks();
  auto revoked = Do(manager_user_, "POST", "/v1/encryption/unlock", "", "Bearer " + token);
  EXPECT_EQ(revoked.status, 403);
  EXPECT_EQ(Msg(revoked), "token revoked");

  EXPECT_FALSE(LogHolds(kPassword));
  EXPECT_FALSE(LogHolds("Another-Horse2"));
  // Searches for the bare token without "Bearer ", so it would be found in a log line in either
  // form.
  EXPECT_FALSE(LogHolds(token));
}

TEST_F(EncryptionAPITest, TokenHeaderForms) {
  const std::string token = SetUpAndAuth("/v1/encryption");
  // The scheme is matched with its case: a good token after "bearer " is refused. A missing header
  // has its own message, "invalid encryption token", while a header that yields no usable token
  // gives "invalid token".
  struct Case {
    std::string header;
    int status;
    std::string msg;  // prefix
  } cases[] = {
      {"", 403, "invalid encryption token"},
      {"Bearer ", 403, "invalid token"},
      {"bearer " + token, 403, "invalid token"},
      {"abcdef", 403, "invalid token"},
      {token, 200, ""},  // a bare token is taken whole
      {"Bearer " + token, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(manager_user_, "POST", "/v1/encryption/unlock", "", c.header);
    // Prints the first ten characters of the header only, so a failure names the case without
    // writing out the whole token.
    EXPECT_EQ(r.status, c.status) << "[" << c.header.substr(0, 10) << "] " << r.body;
    // An empty expected text is a prefix of everything, so for the two accepted forms the status
    // is the real check.
    EXPECT_TRUE(Msg(r).starts_with(c.msg)) << Msg(r);
  }
}

TEST_F(EncryptionAPITest, CallerLevelsAndBodies) {
  // The rows for callers without the needed role on the password route carry a valid password, so
  // their 403 can come only from the role check. The rows after them use a caller with the right
  // role and vary the body, which moves the refusal to 400.
  struct Case {
    Uuid who;
    std::string method, target, body;
    int status;
    std::string msg, meta;
  } cases[] = {
      {manager_user_, "POST", "/v1/encryption/password", R"({"password":"Correct-Horse1"})", 403,
       "no permission: operation is restricted to owner only", ""},
      {plain_, "POST", "/v1/encryption/auth", R"({"Password":"x"})", 403,
       "no permission: operation is restricted to system managers only", ""},
      {Uuid::NewRandom(), "POST", "/v1/encryption/password", R"({"password":"Correct-Horse1"})", 403, "Forbidden", ""},
      {owner_, "POST", "/v1/encryption/password", R"({"password":"Short-Pass1"})", 400, "Bad Request",
       "invalid request body: invalid password"},
      {owner_, "POST", "/v1/encryption/password", R"({"password":"no-digits-here"})", 400, "Bad Request",
       "invalid request body: invalid password"},
      {owner_, "POST", "/v1/encryption/password", R"({"password":"  "})", 400, "Bad Request", "invalid request body"},
      {owner_, "POST", "/v1/encryption/password", "[1]", 400, "Bad Request", "invalid request body"},
      {manager_user_, "POST", "/v1/encryption/auth", "{}", 400, "Bad Request",
       "invalid request body: either the password or the key must be set"},
      {owner_, "POST", "/v1/encryption/drives", R"({"storageProfileIds":[],"sharedDriveIds":[]})", 400, "Bad Request",
       "invalid request body: missing storage profile IDs and shared drive IDs"},
      {owner_, "POST", "/v1/encryption/time-estimation", "{}", 400, "Bad Request",
       "invalid request body: missing storage profile IDs, shared drive IDs, and m365 task IDs"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    EXPECT_EQ(Msg(r), c.msg) << c.target << " " << c.body;
    if (!c.meta.empty()) EXPECT_EQ(MetaError(r), c.meta) << c.body;
  }
  // None of these requests got as far as an unlock, a drive batch or a migration. Looking up a
  // pool is not recorded here but in Pools().
  EXPECT_TRUE(port_->Calls().empty());
}

TEST_F(EncryptionAPITest, UnsafePoolIDsReachNoManager) {
  // Covers parent folders, encoded slashes, a NUL, a control character and a name of 129
  // characters. The percent forms matter because they turn into the harmful character only after
  // decoding.
  const std::vector<std::string> unsafe{"..%2Fx", "a%2Fb", "a%00b", "..", "x%01y", std::string(129, 'p')};
  for (const auto& pool : unsafe) {
    for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/lock"}, {"GET", "/password"}, {"POST", "/auth"}}) {
      // The router cleans some of these away before a handler is chosen.
      auto r = Do(manager_user_, method, "/v1/encryption/storage/pools/" + pool + route, R"({"Password":"x"})");
      // In the path form the outcome depends on how the router treats the address, so the test
      // asks only for a failure. The query form below hands the value to the handler as it is, and
      // there the exact answer is checked.
      EXPECT_NE(r.status, 200) << pool << route << " " << r.body;
      // The query's value wins over the path's.
      auto q = Do(manager_user_, method, "/v1/encryption" + route + "?poolId=" + pool, R"({"Password":"x"})");
      EXPECT_EQ(q.status, 400) << pool << route << " " << q.body;
      EXPECT_EQ(MetaError(q), "invalid value: poolId") << pool << route;
    }
  }
  // Even TestPort's pool number lookup records the id, so an empty set shows that the form of the
  // id is checked before any lookup.
  EXPECT_EQ(port_->Pools(), std::set<std::string>{}) << "an unsafe pool id reached the manager";
  // Well-formed but naming no pool: not found on every pool route, and the
  // manager is not asked about it.
  for (const auto& [who, method, target] : std::vector<std::tuple<const Uuid*, std::string, std::string>>{
           {&manager_user_, "GET", "/v1/encryption/password?poolId=p9"},
           {&plain_, "GET", "/v1/encryption/storage/pools/p9/lock"},
           {&manager_user_, "POST", "/v1/encryption/storage/pools/p9/auth"}}) {
    auto unknown = Do(*who, method, target, R"({"Password":"x"})");
    EXPECT_EQ(unknown.status, 404) << target << " " << unknown.body;
    EXPECT_EQ(Msg(unknown), "storage pool p9 not found") << target;
  }
  // GetStoragePoolNumber records p9 and then throws not found. Three requests leave a single entry
  // because the ids are kept in a set.
  EXPECT_EQ(port_->Pools(), std::set<std::string>{"p9"}) << "only the pool lookup saw the unknown id";
}

TEST_F(EncryptionAPITest, KeyFileNamesMakeAWellFormedHeader) {
  const std::string token = SetUpAndAuth("/v1/encryption");
  auto r = Do(owner_, "GET", "/v1/encryption/key", "", "Bearer " + token);
  ASSERT_EQ(r.status, 200) << r.body;
  // Built from the console name, the pool number and fixed words: "Lab", "Pool 2",
  // "Encryption.txt".
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"Lab Pool 2 Encryption.txt\"");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "private");
  // The key opens the pool again.
  auto by_key = Do(manager_user_, "POST", "/v1/encryption/auth", json{{"EncryptionKey", r.body}}.dump());
  EXPECT_EQ(by_key.status, 200) << by_key.body;
  // The answer body is the key itself, so searching the log for it shows whether the download or
  // the later authentication wrote it there.
  EXPECT_FALSE(LogHolds(r.body));

  console_name_ = "Lab \"1\"; x=y";
  r = Do(owner_, "GET", "/v1/encryption/key", "", "Bearer " + token);
  // Inside the quoted name the quotes get a backslash. The semicolon and the equals sign stay as
  // they are, since within quotes they do not begin a new parameter.
  EXPECT_EQ(r.headers.Get("Content-Disposition"), R"(attachment; filename="Lab \"1\"; x=y Pool 2 Encryption.txt")");
}

TEST(AttachmentDispositionTest, QuotesEscapesAndEncodes) {
  // Carriage return and line feed are dropped, since either could end the header line: "x\r\n;y"
  // becomes "x;y". A name outside ASCII is sent twice, as it is and as filename* with its UTF-8
  // bytes in percent form, where ü becomes %C3%BC.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.txt", R"(attachment; filename="a.txt")"},
      {"a\"b\\c", R"(attachment; filename="a\"b\\c")"},
      {"x\r\n;y", R"(attachment; filename="x;y")"},
      {"Büro", "attachment; filename=\"Büro\"; filename*=UTF-8''B%C3%BCro"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentDisposition(c.name), c.want) << c.name;
}

TEST_F(EncryptionAPITest, SixthWrongPasswordWithinAMinuteIsRefused) {
  SetUpAndAuth("/v1/encryption");
  // The manager has already authenticated once in SetUpAndAuth, and five wrong attempts still get
  // 403. The earlier success therefore does not use up one of the five.
  for (int i = 0; i < 5; ++i) {
    auto r = Do(manager_user_, "POST", "/v1/encryption/auth", R"({"Password":"Wrong-Password1"})");
    EXPECT_EQ(r.status, 403) << r.body;
  }
  auto limited = Do(manager_user_, "POST", "/v1/encryption/auth", json{{"Password", kPassword}}.dump());
  // This sixth attempt carries the right password and is refused all the same, which shows that
  // the limit is checked before the password.
  EXPECT_EQ(limited.status, 429) << limited.body;
  // Another caller is not affected.
  EXPECT_EQ(Do(owner_, "POST", "/v1/encryption/auth", json{{"Password", kPassword}}.dump()).status, 200);
  // Moves the handlers' clock 61 seconds on, just past the one-minute window, after which the
  // manager is let in again.
  now_ = now_.load() + std::chrono::seconds(61);
  EXPECT_EQ(Do(manager_user_, "POST", "/v1/encryption/auth", json{{"Password", kPassword}}.dump()).status, 200);
}

TEST_F(EncryptionAPITest, DriveBatchesFindTheirPool) {
  const std::string token = SetUpAndAuth("/v1/encryption");
  const std::string pd = profile_.String(), sd = team_.String();
  // The row with exported_ also mixes drives from p1 and p2. It gets the NFS refusal and not
  // "across storage pool", and that difference is what proves the order of the two checks.
  struct Case {
    std::string path, body;
    int status;
    std::string msg;
  } cases[] = {
      {"/v1/encryption/drives", json{{"storageProfileIds", {pd}}, {"sharedDriveIds", {sd}}}.dump(), 400,
       "across storage pool"},
      {"/v1/encryption/drives", json{{"storageProfileIds", {Uuid::NewRandom().String()}}}.dump(), 400,
       "invalid drive"},
      {"/v1/encryption/drives", json{{"storageProfileIds", {"not-a-uuid"}}}.dump(), 400, "Bad Request"},
      // The pre-flight comes before the pools are looked at.
      {"/v1/encryption/drives", json{{"storageProfileIds", {pd}}, {"sharedDriveIds", {exported_.String(), sd}}}.dump(),
       403, "drive is exported over NFS"},
      // Decryption has no pre-flight.
      {"/v1/encryption/drive-decryptions", json{{"sharedDriveIds", {exported_.String()}}}.dump(), 400,
       "invalid drive"},
      {"/v1/encryption/drives", json{{"storageProfileIds", {pd}}}.dump(), 202, ""},
      {"/v1/encryption/drive-decryptions", json{{"storageProfileIds", {pd}}}.dump(), 202, ""},
      {"/v1/encryption/drive-error-deletions", json{{"storageProfileIds", {pd}}}.dump(), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(owner_, "POST", c.path, c.body, "Bearer " + token);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    if (!c.msg.empty()) EXPECT_EQ(Msg(r), c.msg);
  }
  // Only the last three rows reach the port, in the order they were sent. Each has one personal
  // and no shared drive, hence 1 0.
  EXPECT_EQ(port_->Calls(), (std::vector<std::string>{"encrypt p1 1 0", "decrypt p1 1 0", "clear p1 1 0"}));
}

TEST_F(EncryptionAPITest, EstimatesAddTheM365Share) {
  auto r = Do(owner_, "POST", "/v1/encryption/time-estimation",
              json{{"storageProfileIds", {profile_.String()}}, {"m365TaskIds", {Uuid::NewRandom().String()}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // 45 s for the drive, 100 MiB of the task: 2.9 s cut to 2.
  EXPECT_EQ(Body(r)["data"]["eta"], 47);
}

TEST_F(EncryptionAPITest, ErrorListsServeTheFileWithItsName) {
  const std::string token = SetUpAndAuth("/v1/encryption");
  // The name has to match what GetDriveEncryptionErrListPath returns, with p1 coming from the pool
  // lookup for profile_. The stream is closed at the end of the statement, so the request reads
  // the complete file.
  std::ofstream(port_->err_list_dir + "/p1_" + profile_.String() + ".log") << "a-very-long-name\n";
  auto r = Do(owner_, "GET", "/v1/encryption/personal-drive-err-list/" + profile_.String(), "", "Bearer " + token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "a-very-long-name\n");
  EXPECT_EQ(r.headers.Get("Content-Disposition"),
            "attachment; filename=\"Storage pool 2_Jane Doe's Drive_item name too long list.log\"");
  srv::Headers h;
  h.Set("X-UserId", owner_.String());
  h.Set("Authorization", "Bearer " + token);
  // Both ends of a byte range are included and counting starts at 0: in "a-very-long-name" bytes 2
  // to 5 are "very". The request is built by hand because Do() has no way to add this header.
  h.Set("Range", "bytes=2-5");
  auto part = srv::testing::Do(server_->Port(), "GET",
                               "/api/v1/encryption/personal-drive-err-list/" + profile_.String(), h);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "very");

  std::ofstream(port_->err_list_dir + "/p1_" + team_.String() + ".log") << "x\n";
  auto shared = Do(owner_, "GET", "/v1/encryption/shared-drive-err-list/" + team_.String(), "", "Bearer " + token);
  EXPECT_EQ(shared.headers.Get("Content-Disposition"),
            R"(attachment; filename="Storage pool 2_Team \"A\"_item name too long list.log")");
  // A storage profile that names nothing is the caller's mistake.
  auto unknown = Do(owner_, "GET", "/v1/encryption/personal-drive-err-list/" + Uuid::NewRandom().String(), "",
                    "Bearer " + token);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Msg(unknown), "storage profile not found");
  // No file: 500 "internal error".
  auto missing =
      Do(owner_, "GET", "/v1/encryption/shared-drive-err-list/" + Uuid::NewRandom().String(), "", "Bearer " + token);
  // A random shared drive passes the pool lookup, which answers p1 for every id, and fails only
  // when the file is opened. The unknown storage profile above fails already in the lookup, hence
  // 404 there and 500 here.
  EXPECT_EQ(missing.status, 500);
}

TEST_F(EncryptionAPITest, OverviewAndQuery) {
  // The flag is compared literally: "True" does not flush, "true" does. The recorded calls below
  // tell the two apart, while both answers are 200.
  EXPECT_EQ(Do(manager_user_, "GET", "/v1/encryption/drives?flush=True").status, 200);
  EXPECT_EQ(Do(manager_user_, "GET", "/v1/encryption/drives?flush=true").status, 200);
  EXPECT_EQ(port_->Calls(), (std::vector<std::string>{"overview", "overview flush"}));
  EXPECT_EQ(Do(plain_, "GET", "/v1/encryption/drives").status, 403);
  auto mine = Do(plain_, "GET", "/v1/encryption/mydrive");
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_TRUE(Body(mine)["data"].is_object()) << mine.body;
  auto empty = Do(manager_user_, "POST", "/v1/encryption/query", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // An empty query must answer with empty objects, not with null, so that a client can walk
  // through both without a check.
  EXPECT_EQ(Body(empty)["data"]["personal"], json::object());
  EXPECT_EQ(Body(empty)["data"]["shared"], json::object());
}

TEST_F(EncryptionAPITest, EncryptionErrorTable) {
  // The status follows the error's code, found even when the error is wrapped, and not its kind
  // alone: of two conflicts, "system is busy" gives 429 and "encrypted already" 403. Wrapping
  // texts are joined in the message, as in "get pools: across storage pool". An internal error
  // shows the caller a general text only.
  struct Case {
    Error err;
    int status;
    std::string msg, code;
  } cases[] = {
      {Error("get pools", frame::ErrAcrossStoragePool()), 400, "get pools: across storage pool", ""},
      {Error(Kind::kConflict, "system is busy", "system is busy"), 429, "system is busy", ""},
      {Error("verify password err",
             Error(Kind::kForbidden, "invalid password", std::string(estorage::kErrInvalidPassword))),
       403, "verify password err: invalid password", ""},
      {Error(Kind::kForbidden, "auth required", std::string(estorage::kErrAuthRequired)), 403, "auth required", ""},
      {Error(Kind::kUnauthorized, "token expired", std::string(auth::kErrTokenExpired)), 403, "token expired", ""},
      {frame::ErrDriveExportedOverNFS(), 403, "drive is exported over NFS", "E_DRIVE_NFS_EXPORTED"},
      {frame::ErrDriveNFSIsolated(), 403, "drive is in NFS isolated mode", "E_DRIVE_NFS_ISOLATED"},
      {Error(Kind::kInvalid, "cannot encrypt removed personal drive",
             std::string(encryption::drive::kErrCannotEncryptRemovedPersonalDrive)),
       400, "cannot encrypt removed personal drive", ""},
      {Error(Kind::kConflict, "encrypted already", std::string(encryption::drive::kErrEncryptedAlready)), 403,
       "encrypted already", ""},
      {Error("lookup", Error(Kind::kNotFound, "has no storage pool", std::string(zdpath::kErrHasNoStoragePool))), 404,
       "has no storage pool", ""},
      {Error(Kind::kInternal, "disk exploded at /secret/path"), 500, "Internal Server Error", ""},
  };
  for (const auto& c : cases) {
    error_ = c.err;
    auto r = Do(owner_, "GET", "/v1/test-error");
    EXPECT_EQ(r.status, c.status) << c.err.what() << " " << r.body;
    EXPECT_EQ(Msg(r), c.msg) << r.body;
    // A machine-readable code is expected for the two NFS refusals. For the other rows it is left
    // unchecked, and the message and status decide.
    if (!c.code.empty()) {
      EXPECT_EQ(Body(r)["err"].value("code", ""), c.code);
      EXPECT_FALSE(Body(r).contains("type"));
    }
    EXPECT_EQ(r.body.find("/secret/path"), std::string::npos);
  }
}

// A migration-restoration still running when its routes go is waited for:
// it has reached the restore by the time they are gone.
TEST_F(EncryptionAPITest, AMigrationRestorationStillRunningEndsBeforeItsRoutesGo) {
  std::atomic<bool> entered{false}, release{false};
  // The hook uses the two local flags by reference, so the migration has to be over before this
  // test body returns. Dropping migration_ below sees to that.
  port_->during_snapshot_migration = [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::string route = "/v1/encryption/migration-restoration/snapshots/mydrive/" + Uuid::NewRandom().String();
  ASSERT_EQ(Do(plain_, "POST", route).status, 202);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The server and the router go first, since the route lambdas share ownership of migration_.
  // Only then does the reset below destroy the object and wait for its work.
  server_.reset();
  router_.reset();
  // Lets the migration end a moment after the routes have begun to go.
  std::thread releaser([&] {
    // The release has to come from another thread: the reset of migration_ blocks while the hook
    // is still spinning, so this thread could not set the flag in time and the test would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  migration_.reset();
  releaser.join();
  std::lock_guard lock(controllers_->controller->mu);
  // RestoreSnapshot stores the callback, so a non-empty one proves that the migration ran on to
  // the restore and was not cut off.
  EXPECT_TRUE(controllers_->controller->callback) << "the restore was not reached before the routes went";
}

// A restore that ends after its routes are gone still finds what its
// completion uses, and tells its real outcome.
TEST_F(EncryptionAPITest, ARestoreEndingAfterItsRoutesWentStillNotifies) {
  const std::string route = "/v1/encryption/migration-restoration/snapshots/mydrive/" + Uuid::NewRandom().String();
  ASSERT_EQ(Do(plain_, "POST", route).status, 202);
  // Wait() covers the work up to the call that starts the restore. It returns although the restore
  // itself is pending, because this controller keeps the callback and does not run it.
  migration_->Wait();
  snapshot::interfaces::Callback cb;
  {
    std::lock_guard lock(controllers_->controller->mu);
    // Moved and not copied: a copy left in the controller would go on holding the collaborators,
    // and the last check of this test could not pass.
    cb = std::move(controllers_->controller->callback);
  }
  ASSERT_TRUE(cb);
  server_.reset();
  router_.reset();
  migration_.reset();
  // With the API object gone, the callback in cb is what still holds the token, and with it the
  // functions the completion needs.
  ASSERT_FALSE(migration_deps_.expired()) << "the pending restore's completion lost its collaborators";
  // A null exception pointer reports success, so the completion is expected to update the drive
  // mode and unlock the drive before the last two recorded calls are compared.
  cb(nullptr, {});
  EXPECT_EQ(Notices(), std::vector<std::string>{"pd restored ok"});
  const auto calls = port_->Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"update mode", "check and unlock"}));
  // Dropping the callback releases the last holder. If the token were still alive here, finished
  // restores would leave their collaborators in memory.
  cb = nullptr;
  EXPECT_TRUE(migration_deps_.expired());
}

// The migration-restoration's notices: the restoration notice follows the
// restore's real end, not the call's return.
TEST_F(EncryptionAPITest, MigrationRestorationNoticesFollowTheRestore) {
  const std::string snap = Uuid::NewRandom().String();
  const std::string route = "/v1/encryption/migration-restoration/snapshots/mydrive/" + snap;
  auto r = Do(plain_, "POST", route);
  EXPECT_EQ(r.status, 202) << r.body;
  migration_->Wait();
  // The route has answered and the migration is done, but the restore's callback has not run, so a
  // notice at this point would be premature.
  EXPECT_TRUE(Notices().empty()) << "notified before the restore ended";
  snapshot::interfaces::Callback cb;
  {
    std::lock_guard lock(controllers_->controller->mu);
    cb = controllers_->controller->callback;
  }
  ASSERT_TRUE(cb);
  // Ends the restore with an error, which must reach the user as "restored with error" although
  // the request itself was answered with 202.
  cb(std::make_exception_ptr(Error(Kind::kInternal, "restore failed")), {});
  EXPECT_EQ(Notices(), std::vector<std::string>{"pd restored with error"});

  // A successful restore updates the mode and unlocks the drive again.
  controllers_->controller->finish_at_once = true;
  EXPECT_EQ(Do(plain_, "POST", route).status, 202);
  migration_->Wait();
  EXPECT_EQ(Notices().back(), "pd restored ok");
  // Only the last two entries are compared, because earlier runs in this test have left records of
  // their own in the list.
  auto calls = port_->Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"update mode", "check and unlock"}));

  // A refused restore is told at once.
  controllers_->controller->refuse = true;
  // finish_at_once is still set, but the refusal is thrown before the callback is stored or run.
  // The notice must therefore come from the handler's treatment of the exception.
  EXPECT_EQ(Do(plain_, "POST", route).status, 202);
  migration_->Wait();
  EXPECT_EQ(Notices().back(), "pd restored with error");

  // A failed migration: the failure notice, no restore.
  port_->snapshot_migration_error = Error(Kind::kConflict, "migration: storage locked");
  // refuse is still set too. If a restore were attempted after the failed migration, the last
  // notice would be "pd restored with error", so the check below also shows that none was.
  EXPECT_EQ(Do(plain_, "POST", route).status, 202);
  migration_->Wait();
  // This error is reported under the general code E_UNKNOWN with a required size of 0.
  EXPECT_EQ(Notices().back(), "pd failed E_UNKNOWN 0");

  // The shared routes' two refusal forms, and an unknown drive name.
  auto bare = Do(plain_, "POST", "/v1/encryption/migration-restoration/snapshots/shared/team/" + snap);
  EXPECT_EQ(bare.status, 403);
  // The restoration route answers a caller without the role with a bare "Forbidden", while the
  // information route names the missing role. The two texts are fixed separately, so changing one
  // must not change the other.
  EXPECT_EQ(Msg(bare), "Forbidden");
  auto restricted = Do(plain_, "GET", "/v1/encryption/migration/snapshots/shared/team/" + snap);
  EXPECT_EQ(restricted.status, 403);
  EXPECT_EQ(Msg(restricted), "no permission: operation is restricted to system managers only");
  // A drive name that names nothing is the caller's mistake.
  auto unknown = Do(manager_user_, "GET", "/v1/encryption/migration/snapshots/shared/nosuch/" + snap);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Msg(unknown), "shared drive not found");
  auto unknown_restore = Do(manager_user_, "POST", "/v1/encryption/migration-restoration/snapshots/shared/nosuch/" + snap);
  EXPECT_EQ(unknown_restore.status, 404) << unknown_restore.body;
  EXPECT_EQ(Body(Do(plain_, "POST", "/v1/encryption/migration/snapshots/mydrive/" + snap + "/time-estimation"))
                ["data"]["eta"],
            40);
  // A snapshot deleted meanwhile has no folder to measure.
  port_->estimate_error = Error(Kind::kNotFound, "/volume/p1/.srv/.snapshots/" + snap + " does not exist");
  auto gone = Do(plain_, "POST", "/v1/encryption/migration/snapshots/mydrive/" + snap + "/time-estimation");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(Msg(gone), "snapshot not found");
  // The lookup's error text contains the folder's path on the volume. The answer must replace it
  // with a general message, not pass it on.
  EXPECT_EQ(gone.body.find("/volume"), std::string::npos) << gone.body;
  port_->estimate_error.reset();
  EXPECT_EQ(Do(owner_, "POST", "/v1/encryption/migration/drives", "{}").status, 202);
  // An empty JSON object is a valid body and starts the migration, whereas no body at all is
  // refused. With scheduledMigration set, the migration is scheduled and not started.
  EXPECT_EQ(Do(owner_, "POST", "/v1/encryption/migration/drives", "").status, 400);
  EXPECT_EQ(Do(owner_, "POST", "/v1/encryption/migration/drives", R"({"scheduledMigration":true})").status, 202);
  // The refused request between the two accepted ones records nothing, so their calls stand next
  // to each other at the end of the list.
  calls = port_->Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"start migration", "schedule"}));
}

// The NFS pre-flight against the stored rules and drives.
using NFSPreflightTest = vask::database::testing::DatabaseTest;

TEST_F(NFSPreflightTest, ExportedBeforeIsolated) {
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  // One shared drive for each state: plain is open to encryption, isolated has only the flag, and
  // both has the flag and also an export rule. The last one is what makes the order of the two
  // checks visible.
  const Uuid plain = Uuid::NewRandom(), isolated = Uuid::NewRandom(), both = Uuid::NewRandom();
  db().Exec("INSERT INTO shared_drives (id, name, nfs_isolated) VALUES ($1, 'Plain', false)", {plain.String()});
  db().Exec("INSERT INTO shared_drives (id, name, nfs_isolated) VALUES ($1, 'Iso', true)", {isolated.String()});
  db().Exec("INSERT INTO shared_drives (id, name, nfs_isolated) VALUES ($1, 'Both', true)", {both.String()});
  db().Exec("INSERT INTO nfs_shared_drive_rules (shared_drive_id, client) VALUES ($1, 'host1')", {both.String()});
  // An empty list is accepted, so a batch of personal drives only can go through the same check.
  EXPECT_NO_THROW(CheckNFSBlocksEncryption(db(), {}));
  EXPECT_NO_THROW(CheckNFSBlocksEncryption(db(), {plain}));
  try {
    // The drive that is fine comes first, so the check must look beyond the first id to find the
    // isolated one.
    CheckNFSBlocksEncryption(db(), {plain, isolated});
    ADD_FAILURE() << "isolated drive passed";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(frame::kErrDriveNFSIsolated)) << e.what();
  }
  try {
    // The isolated drive stands first in the list, yet the export error is expected. Exports are
    // therefore looked for across the whole list before isolation is reported; checking drive by
    // drive would give the other error.
    CheckNFSBlocksEncryption(db(), {isolated, both});
    ADD_FAILURE() << "exported drive passed";
  } catch (const Error& e) {
    // The exception is caught by hand because the code it carries matters, not just its type. Both
    // refusals are of the same Error class and differ only in that code.
    EXPECT_TRUE(e.Has(frame::kErrDriveExportedOverNFS)) << e.what();
  }
}

}  // namespace
}  // namespace sundrel::api::encryptionapi
