#pragma once

// The v1 encryption routes: pool passwords and the key file, drive
// encryption and decryption with their error lists and estimates, the
// encryption overview, pool lock state, the encryption token and unlocking
// (EncryptionAPI), and the migration of hybrid-mode drives and snapshots with
// the migration-restoration of a snapshot (EncryptionMigrationAPI).
//
//   auto port = std::make_shared<MyPort>(...);   // the managers behind Port
//   auto enc = std::make_shared<encryptionapi::EncryptionAPI>(base, deps);
//   router.POST("/v1/encryption/password", [enc](Context& c) { enc->SetupPassword(c); });
//
// Every handler identifies the caller, resolves the pool (from the path's or
// query's "poolId", else the lowest-numbered pool, or from the drives of the
// body), checks the caller's level and, on changing routes, the encryption
// token of the "Authorization" header, then makes one call. Errors answer
// through shareddrivemgmt::SendEncryptionError; a "poolId" that is no safe
// single name answers 400, one that names no pool of the storage 404.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/encryptionapi/errors.h"
#include "internal/api/encryptionapi/ports.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::strchecker {
class CheckerFactory;
}

namespace sundrel::api::encryptionapi {

// The failed passwords one caller may try on POST /v1/encryption/auth within
// a minute before the route answers 429 without checking.
inline constexpr int kDefaultFailedPasswordsPerMinute = 5;
// Pool ids longer than this never reach a manager.
inline constexpr std::size_t kMaxPoolIDBytes = 128;


// What the routes use beyond the managers. An absent collaborator makes the
// routes that need it answer 500.
struct Deps {
  vask::logger::Logger log;
  std::shared_ptr<Port> port;
  // The database handle of the NFS pre-flight (CheckNFSBlocksEncryption),
  // unless `nfs_preflight` stands in for it.
  std::function<std::shared_ptr<vask::database::DB>()> db;
  std::function<void(const std::vector<Uuid>& shared_drive_ids)> nfs_preflight;
  std::shared_ptr<const strchecker::CheckerFactory> checkers;
  // Whether the user is in the built-in managers group; throws on failure.
  std::function<bool(const Uuid&)> check_manager;
  // The stored user merged with the directory's record; an unknown id throws
  // the access error.
  std::function<model::User(const Uuid&)> user_details;
  // The stored user by id; throws.
  std::function<model::User(const std::string& id)> user_by_id;
  // The directory's record of a user; throws.
  std::function<model::NosUser(const Uuid&)> directory_user;
  std::function<std::string()> console_name;
  // The distinct pools of the given drives; throws on a database failure.
  std::function<std::vector<std::string>(const std::vector<Uuid>& storage_profile_ids,
                                         const std::vector<Uuid>& shared_drive_ids)>
      storage_pool_ids;
  std::function<std::string(const Uuid& storage_profile_id)> pool_of_storage_profile;
  std::function<std::string(const Uuid& shared_drive_id)> pool_of_shared_drive;
  std::function<Uuid(const Uuid& storage_profile_id)> user_of_storage_profile;
  std::function<model::SharedDrive(const Uuid& shared_drive_id)> shared_drive_by_id;
  std::function<Uuid(const std::string& name)> shared_drive_id;
  // The personal drives of the storage profiles (the personal drive
  // manager's listing): storage profile id, user id (nil for a removed
  // drive), the user's name and the storage profile's name.
  struct PersonalDrive {
    Uuid storage_profile_id;
    Uuid user_id;
    std::string username;
    std::string storage_profile_name;
  };
  std::function<std::vector<PersonalDrive>(const std::vector<Uuid>& storage_profile_ids)> personal_drives;
  // The Microsoft 365 share of an estimate: a task's pool ("get m365 task"
  // failures thrown), the pool's service path and a folder's quota usage
  // (uncommitted writes counted; none: nothing). Absent m365_task_pool: the
  // backup service is not there.
  std::function<std::string(const std::string& task_id)> m365_task_pool;
  std::function<std::string(const std::string& pool_id)> service_path;
  std::function<std::optional<std::int64_t>(const std::string& path)> quota_usage;

  // Migration-restoration: the snapshot controllers and the client
  // notifications.
  std::shared_ptr<snapshot::interfaces::DriveControllerFactory> controllers;
  std::function<void(bool personal, const Uuid& drive_id, const std::string& code, std::int64_t required_space)>
      notify_snapshot_migration_failed;
  // `user_or_drive`: the caller (personal) or the shared drive's id; `err`
  // null on success.
  std::function<void(bool personal, const Uuid& user_or_drive, const Uuid& snapshot_id, std::exception_ptr err)>
      notify_migration_restoration;
  // The resource-updated notification of a restored drive (same old and
  // new path).
  std::function<void(const model::drivepath::PathHelper& drive)> notify_resource_updated;
  // The migration code of an error ("E_INSUFFICIENT_CONSOLE_CAPACITY", ...);
  // "E_UNKNOWN" when absent.
  std::function<std::string(const std::exception&)> migration_error_code;

  int failed_passwords_per_minute = kDefaultFailedPasswordsPerMinute;
  std::function<std::chrono::steady_clock::time_point()> now;  // steady clock when empty
  // The configured drive root ("zdc" rootDir), the service path of the URL
  // paths that name no drive.
  std::string root_dir;
  // The pools' service paths, where the drives migrated lie; they outlive
  // the API. Absent: the drive routes answer unavailable.
  const zdpath::ServicePaths* service_paths = nullptr;
};

// "auth"."failedPasswordsPerMinute" of the section "encryption": a number
// from 1 to 1000, else the default.
int ReadFailedPasswordsPerMinute(const nlohmann::json& encryption_section);

// The token of an "Authorization" value: "Bearer " (this case) cut from a
// value longer than 6 bytes, else the whole value.
std::string ReadEncryptionToken(std::string_view authorization);

// A pool id that may reach a manager: not empty, at most kMaxPoolIDBytes,
// without "/", "..", NUL or other control bytes.
bool IsSafePoolID(std::string_view pool_id);

// `attachment; filename="<name>"` with control bytes dropped and "\" and
// quotes escaped, and `; filename*=UTF-8''<percent-encoded>` when the name
// holds bytes outside printable ASCII.
std::string AttachmentDisposition(std::string_view name);

// The NFS pre-flight of encrypting shared drives: "drive is exported over
// NFS" when a drive has export rules, else "drive is in NFS isolated mode"
// for an isolated one; query failures "check NFS export: ..." and "check NFS
// isolated: ...".
void CheckNFSBlocksEncryption(vask::database::Executor& db, const std::vector<Uuid>& shared_drive_ids);

// Failed password attempts per caller within a sliding minute.
class FailedAttempts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  FailedAttempts(int limit, Clock now);
  // False once `limit` failures lie within the last minute.
  bool Allowed(const std::string& caller);
  void Failed(const std::string& caller);

 private:
  void Prune(std::deque<std::chrono::steady_clock::time_point>& q, std::chrono::steady_clock::time_point now);
  int limit_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;
};

// A collaborator of Deps, or kind unavailable naming `what` when it is absent.
template <class Fn>
const Fn& Require(const Fn& fn, std::string_view what) {
  if (!fn) {
    throw vask::errors::Error(vask::errors::Kind::kUnavailable,
                              std::string(what) + " " + std::string(kErrNotAvailable));
  }
  return fn;
}

// The parts the two handler objects share.
class Frame {
 public:
  Frame(Deps deps, std::string prefix);
  const Deps& deps() const { return deps_; }

 protected:
  // Each returns false after it has answered.
  bool AuthUser(vask::http::router::Context& c, Uuid& user) const;
  bool ResolvePool(vask::http::router::Context& c, const char* handler, std::string& pool) const;
  bool PoolFromDrives(vask::http::router::Context& c, const char* handler, const std::vector<Uuid>& profiles,
                      const std::vector<Uuid>& shared, std::string& pool) const;
  bool OwnerCheck(vask::http::router::Context& c, const char* handler, const Uuid& user,
                  model::User* details = nullptr) const;
  bool ManagerCheck(vask::http::router::Context& c, const char* handler, const Uuid& user) const;
  bool TokenCheck(vask::http::router::Context& c, const char* handler, const Uuid& user,
                  const std::string& pool) const;
  // The port; throws kind unavailable when there is none.
  Port& Mgr() const;
  // The service paths; throws kind unavailable when there are none.
  const zdpath::ServicePaths& Paths() const { return *Require(deps_.service_paths, "service paths"); }
  // Runs `f`; a failure is answered through Fail and gives false.
  template <class F>
  bool Run(vask::http::router::Context& c, const char* handler, std::string_view what, F&& f) const {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      Fail(c, handler, what, e);
      return false;
    }
  }
  // Decodes and validates the body; an undecodable one is logged and
  // answered with the plain "invalid request body" (400).
  template <class T>
  bool Bind(vask::http::router::Context& c, const char* handler, T& req) const {
    try {
      c.BindBody(req);
      return true;
    } catch (const std::exception& e) {
      deps_.log.Warnf("{}: failed to bind request body: {}", Prefix(handler), e.what());
      BadBody(c, handler, nullptr);
      return false;
    }
  }
  // Answers 200 with the single envelope of what `f` returns, or the
  // failure through Fail.
  template <class F>
  void AnswerSingle(vask::http::router::Context& c, const char* handler, std::string_view what, F&& f) const {
    std::invoke_result_t<F> record{};
    if (Run(c, handler, what, [&] { record = f(); })) {
      c.JSON(200, vask::http::responses::NewSingleResponse(record, vask::http::responses::kDetail));
    }
  }
  // Runs `f`; a failure is logged and answered 500 "internal error" alone.
  template <class F>
  bool RunHidden(vask::http::router::Context& c, const char* handler, std::string_view what, F&& f) const {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      Hidden(c, handler, what, e);
      return false;
    }
  }
  // RunHidden, with a lookup that finds no row answered 404 `not_found`.
  template <class F>
  bool RunHiddenLookup(vask::http::router::Context& c, const char* handler, std::string_view what,
                       std::string_view not_found, F&& f) const {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      if (!AnswerNoRow(c, handler, not_found, e)) Hidden(c, handler, what, e);
      return false;
    }
  }
  // A lookup that found no row: logged and answered 404 `not_found`; false
  // for any other failure, which is left to the caller.
  bool AnswerNoRow(vask::http::router::Context& c, const char* handler, std::string_view not_found,
                   const std::exception& e) const;
  void Hidden(vask::http::router::Context& c, const char* handler, std::string_view what,
              const std::exception& e) const;
  // Logs "<prefix><handler>: <what>: <error>" and answers through
  // SendEncryptionError.
  void Fail(vask::http::router::Context& c, const char* handler, std::string_view what,
            const std::exception& e) const;
  void BadBody(vask::http::router::Context& c, const char* handler, const std::exception* detail) const;
  std::string Prefix(const char* handler) const { return prefix_ + handler; }

  Deps deps_;
  std::string prefix_;
};

class EncryptionAPI : public Frame {
 public:
  explicit EncryptionAPI(Deps deps);

  void SetupPassword(vask::http::router::Context& c) const;
  void GetPasswordInfo(vask::http::router::Context& c) const;
  void GetAllPasswordInfo(vask::http::router::Context& c) const;
  void UpdatePassword(vask::http::router::Context& c) const;
  void DeletePassword(vask::http::router::Context& c) const;
  void DownloadKey(vask::http::router::Context& c) const;

  void EncryptDrives(vask::http::router::Context& c) const;
  void DecryptDrives(vask::http::router::Context& c) const;
  void ClearDriveEncryptionErrors(vask::http::router::Context& c) const;
  void PostTimeEstimation(vask::http::router::Context& c) const;
  void DownloadPDEncryptionErrList(vask::http::router::Context& c) const;
  void DownloadSDEncryptionErrList(vask::http::router::Context& c) const;

  void GetStorageEncryption(vask::http::router::Context& c) const;
  void GetMydriveEncryption(vask::http::router::Context& c) const;
  void QueryStorageEncryption(vask::http::router::Context& c) const;

  void GetLockInfo(vask::http::router::Context& c) const;
  void GetAllLockInfo(vask::http::router::Context& c) const;
  void Auth(vask::http::router::Context& c) const;
  void Unlock(vask::http::router::Context& c) const;

 private:
  enum class DriveOp { kEncrypt, kDecrypt, kClearErrors };
  bool BindPassword(vask::http::router::Context& c, const char* handler, std::string& password) const;
  void DriveBatch(vask::http::router::Context& c, DriveOp op) const;
  void ServeErrList(vask::http::router::Context& c, const char* handler, const std::string& pool,
                    const Uuid& drive_id, const std::string& owner_name) const;
  std::int64_t M365TasksBytes(const std::vector<std::string>& task_ids) const;

  mutable FailedAttempts attempts_;
};

class EncryptionMigrationAPI : public Frame {
 public:
  explicit EncryptionMigrationAPI(Deps deps);

  void StartDriveMigration(vask::http::router::Context& c) const;
  void GetDriveMigrationInfo(vask::http::router::Context& c) const;
  void GetDriveMigrationEstimationTime(vask::http::router::Context& c) const;

  void StartPDSnapshotMigrationAndRestoration(vask::http::router::Context& c) const;
  void GetPDSnapshotMigrationInfo(vask::http::router::Context& c) const;
  void GetPDSnapshotMigrationEstimationTime(vask::http::router::Context& c) const;
  void StartSDSnapshotMigrationAndRestoration(vask::http::router::Context& c) const;
  void GetSDSnapshotMigrationInfo(vask::http::router::Context& c) const;
  void GetSDSnapshotMigrationEstimationTime(vask::http::router::Context& c) const;

  // Waits for the migration-restoration tasks started so far (tests).
  void Wait() const;

 private:
  struct Task {
    bool personal = false;
    model::drivepath::PathHelper snapshot;
    model::drivepath::PathHelper drive;
    std::shared_ptr<snapshot::interfaces::DriveController> controller;
    Uuid snapshot_id;
    Uuid notify_id;     // the caller (personal) or the shared drive
    Uuid drive_id;      // the storage profile or the shared drive
    std::string name;   // the user's or the shared drive's name
  };
  // The drive's and the snapshot's path helpers and the controller, then the
  // task and the answer 202.
  void StartTask(vask::http::router::Context& c, const char* handler, const Uuid& user,
                 const std::function<model::drivepath::PathHelper()>& drive, Task t) const;
  void RunMigrationRestoration(const Task& t) const;
  static void SendMigrationFailed(const Deps& deps, const Task& t, const std::exception& err);
  bool SnapshotID(vask::http::router::Context& c, Uuid& id) const;
  // The migration time of the snapshot's folder; a snapshot that has no
  // folder answers 404 "snapshot not found".
  void AnswerSnapshotEstimate(vask::http::router::Context& c, const char* handler, std::string_view what,
                              const model::drivepath::PathHelper& helper) const;

  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace sundrel::api::encryptionapi
