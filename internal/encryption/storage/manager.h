#pragma once

// The storage pool encryption manager: one per process, over the pool
// password store and its unlocked-pool cache. It keeps which pools are
// unlocked and which are being locked, serialises pool-wide operations under
// one busy guard ("system is busy"), restores the persisted cache at start
// and saves it at shutdown when "cache.enable" is on, and reacts to pools
// becoming ready, not ready or removed and to deleted personal drives.
//
//   auto mgr = storage::New(storage::ParseSettings(section), std::move(deps));
//   mgr->Init();
//   handle = pools.AddOnStoragePoolReadyCallback(mgr->OnStoragePoolReady());
//   ...
//   mgr->OnShutdown();

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/encryption/storage/password_manager.h"
#include "internal/model/encryption.h"
#include "internal/model/policy.h"
#include "internal/model/user.h"
#include "internal/storage/multipool/manager.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace sundrel::auth {
class Service;
}
namespace sundrel::eventcenter {
class EventCenter;
}
namespace sundrel::storage {
struct Pool;
}
namespace vask::observer::subject {
class Observable;
}
namespace sundrel::encryption::system {
class Encryptor;
}
namespace sundrel::encryption::task {
class Hook;
}
namespace sundrel::snapshot::interfaces {
class DriveControllerFactory;
class SettingControllerFactory;
}

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::encryption::storage {

// The Microsoft 365 backup's side of pool encryption.
class M365EncryptionHandler {
 public:
  virtual ~M365EncryptionHandler() = default;
  struct Disabling {
    bool in_progress = false;
    // Delivers an empty text on success, else the failure, when the work ends.
    std::shared_future<std::string> done;
  };
  virtual Disabling DisableEncryptionForPool(const vask::ctx::Context& ctx, const std::string& pool_id) = 0;
  virtual bool HasPendingEncryptedData(const vask::ctx::Context& ctx, const std::string& pool_id) = 0;
  virtual void ResumePendingMigrationsForPool(const std::string& pool_id) = 0;
};

// ---- Password operations, authorisation, reporting, automatic removal ----

// The client notifications of pool encryption (the notification manager's
// constructors, pushed at once).
class PoolNotifier {
 public:
  virtual ~PoolNotifier() = default;
  // To the acting user.
  virtual void KeyUpdated(const model::Uuid& user_id, const std::string& pool_id, bool succeeded) = 0;
  virtual void AllResourcesDecrypted(const model::Uuid& user_id, const std::string& pool_id, bool succeeded) = 0;
  virtual void EncryptionCompleted(const model::Uuid& user_id, const std::string& pool_id, const std::string& action,
                                   int succeeded_cnt, int failed_cnt) = 0;
  // To every client.
  virtual void UnlockProgress(const std::string& pool_id, std::int64_t total, std::int64_t unlocked) = 0;
  virtual void UnlockCompleted(const std::string& pool_id, bool succeeded) = 0;
  virtual void PoolLocked(const std::string& pool_id) = 0;
};

// The one outcome of a batch of drive encryption or decryption tasks.
struct DriveBatchResult {
  std::vector<model::EncryptionDrive> succeeded_drives;
  std::vector<model::EncryptionDrive> failed_drives;
};
// A decryption of every protected drive of a pool, and the drives it took.
struct PoolDecryption {
  std::future<DriveBatchResult> result;
  std::vector<model::Uuid> storage_profile_ids;
  std::vector<model::Uuid> shared_drive_ids;
};

struct EncryptionStoragePoolPasswordInfo {
  bool set = false;
  std::string storage_pool_id;
};

// ---- end of the password operations' types ----

// The section "encryption".
struct Settings {
  std::chrono::nanoseconds auth_token_exp{0};  // absent: tokens expire at once
  std::string private_key;
  std::string public_key;
  std::string password_dir;
  std::string kvstore_dir;
  bool cache_enable = false;
};
// Reads "accessToken.expiration" (a duration such as "10m"),
// "accessToken.privateKey", "accessToken.publicKey", "password.dir",
// "kvstore.dir" and "cache.enable", as nested objects or dotted keys.
Settings ParseSettings(const nlohmann::json& section);

// Exponential back-off of the pool hooks (vask/retry): no pause longer than
// a minute, and no retry that would end past 15 minutes from the first try.
// The number of retries is the caller's.
struct RetryPolicy : vask::retry::Policy {
  RetryPolicy() : vask::retry::Policy{.max_elapsed = std::chrono::minutes(15), .cap_pause = true} {}
  std::function<void(std::chrono::milliseconds)> sleep;  // the thread's sleep when empty
};

struct Deps {
  vask::logger::Logger logger;
  // The pools' service paths (the console context's); required, and they
  // outlive the manager.
  const zdpath::ServicePaths* service_paths = nullptr;
  // Seals the values of the persisted cache's key-value store.
  std::shared_ptr<const sealedbox::Box> kv_box;
  // The multi-pool manager: whether the pool is provisioned, and its record.
  std::function<bool(const std::string& pool_id)> pool_provisioned;
  std::function<sundrel::storage::Pool(const std::string& pool_id)> get_storage_pool;
  std::shared_ptr<eventcenter::EventCenter> events;
  // The migrator: true once no encrypted drive of the pool is left in hybrid
  // mode. Missing or throwing reads as not completed.
  std::function<bool(const std::string& pool_id)> is_migration_completed;
  // The engine's lock of every encrypted drive of a pool.
  std::function<void(const std::string& pool_id)> lock_pool_drives;
  // The pool-locked client notification; may be empty.
  std::function<void(const std::string& pool_id)> send_pool_locked;
  // The automatic password removal after a personal drive went; may be empty.
  std::function<void(const vask::ctx::Context&, const std::string& pool_id, std::int64_t revision)>
      check_and_delete_password;
  RetryPolicy retry;
  PasswordManagerOptions password_options;

  // ---- Password operations, authorisation, reporting, automatic removal ----
  // Client notifications; none are sent when empty.
  std::shared_ptr<PoolNotifier> notifier;
  // The drive encryption status rows. Unset, the automatic removal never
  // removes a password (it cannot tell that nothing is encrypted).
  std::function<bool(const std::string& pool_id)> has_protected_drives;
  std::function<bool(const std::string& pool_id)> has_unencrypted_with_err_drives;
  // Empties the error of every drive's encryption row.
  std::function<void()> clear_all_drive_errors;
  // The drive encryption task manager: a batch is accepted (its drives read
  // "encrypting"/"decrypting") when these return, or they throw.
  std::function<PoolDecryption(const std::string& pool_id, const std::string& password)> decrypt_all_drives;
  std::function<std::future<DriveBatchResult>(const std::string& pool_id, const std::string& password,
                                              const std::vector<model::Uuid>& storage_profile_ids,
                                              const std::vector<model::Uuid>& shared_drive_ids)>
      encrypt_drives;
  // Readable drive names: the display name of the user whose applied
  // storage profile this is, and a storage profile's name; both throw when
  // not found.
  std::function<std::string(const model::Uuid& storage_profile_id)> personal_drive_owner_name;
  std::function<std::string(const model::Uuid& storage_profile_id)> storage_profile_name;
  // Bytes in use of a drive folder (uncommitted writes included); throws
  // when the quota cannot be read.
  std::function<std::int64_t(const std::string& drive_full_path)> drive_usage;
  // ---- end ----

  // ---- Drive batches, pool lock and unlock, drive locks, migration start, overview ----
  // The engine: pool and drive locks, unlocks, lock checks, the encryption
  // and decryption locks of the drive hooks. Unset: those operations fail
  // with "drive encryption is not available".
  std::shared_ptr<system::Encryptor> encryptor;
  // The drive task manager's batches with the hook of the batch. Set, every
  // batch goes through them, those of the password operations too.
  std::function<std::future<DriveBatchResult>(const std::string& pool_id, const std::string& password,
                                              const std::vector<model::Uuid>& storage_profile_ids,
                                              const std::vector<model::Uuid>& shared_drive_ids,
                                              std::shared_ptr<task::Hook> hook)>
      encrypt_drives_hooked;
  std::function<std::future<DriveBatchResult>(const std::string& pool_id, const std::string& password,
                                              const std::vector<model::Uuid>& storage_profile_ids,
                                              const std::vector<model::Uuid>& shared_drive_ids,
                                              std::shared_ptr<task::Hook> hook)>
      decrypt_drives_hooked;
  std::function<PoolDecryption(const std::string& pool_id, const std::string& password,
                               std::shared_ptr<task::Hook> hook)>
      decrypt_all_drives_hooked;
  // Empties the recorded error of the named drives (one transaction).
  std::function<void(const std::vector<model::Uuid>& storage_profile_ids,
                     const std::vector<model::Uuid>& shared_drive_ids)>
      clear_drive_errors;
  std::function<std::string(const std::string& pool_id, const model::Uuid& drive_id)> err_list_path;
  // Every drive encryption record of every pool.
  std::function<std::pair<std::vector<model::PersonalDriveEncryption>, std::vector<model::SharedDriveEncryption>>()>
      drive_encryption_records;
  // The drives with usage (read fresh with `flush`) and snapshot summary;
  // shared drives with the NFS-isolated ones.
  std::function<std::vector<model::PersonalDrive>(bool flush)> personal_drives;
  std::function<std::vector<model::SharedDrive>(bool flush)> shared_drives;
  // The directory's record of a user id; none when unknown.
  std::function<std::optional<model::NosUser>(const std::string& user_id)> directory_user;
  // SMB and NFS access of a personal drive (user name) and a shared drive
  // (drive name); they throw on failure.
  std::function<void(const std::string& username)> disable_personal_samba;
  std::function<void(const std::string& username)> enable_personal_samba;
  std::function<void(const std::string& drive_name)> disable_shared_samba;
  std::function<void(const std::string& drive_name)> enable_shared_samba;
  std::function<void(const std::string& drive_name)> disable_shared_nfs;
  // Thumbnail and video-stream generation of a drive: cancelled and held
  // back with a reason, then allowed again.
  std::function<void(const zdpath::DrivePath& drive, const std::string& reason)> hold_thumbnails;
  std::function<void(const zdpath::DrivePath& drive)> release_thumbnails;
  std::function<void(const zdpath::DrivePath& drive, const std::string& reason)> hold_streaming;
  std::function<void(const zdpath::DrivePath& drive)> release_streaming;
  // The snapshot manager's controllers of a drive.
  std::shared_ptr<snapshot::interfaces::DriveControllerFactory> snapshot_controllers;
  std::shared_ptr<snapshot::interfaces::SettingControllerFactory> snapshot_settings;
  // The migrator's runs over one pool and over one snapshot.
  std::function<void(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& password)>
      migrate_all_drives;
  std::function<void(const std::string& password, const model::drivepath::PathHelper& snapshot)> migrate_snapshot;
  // The pause between the checks of CheckAndUnlockDriveV2 (100 of them).
  std::chrono::milliseconds unlock_check_interval{100};
  // The pause of the drive hooks after holding media work back.
  std::chrono::milliseconds hook_pause{100};
  // ---- end of drive batches, locks and overview ----
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Init() = 0;
  virtual bool IsPasswordSet(const vask::ctx::Context& ctx, const std::string& pool_id) = 0;
  virtual model::PostPersonalDriveDeleteFn OnPersonalDriveRemoved() = 0;
  virtual void OnShutdown() = 0;
  virtual sundrel::storage::multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() = 0;
  virtual sundrel::storage::multipool::OnStoragePoolReadyFn OnStoragePoolReady() = 0;
  virtual sundrel::storage::multipool::OnStoragePoolRemovedFn OnStoragePoolRemoved() = 0;
  virtual void SetM365EncryptionHandler(std::shared_ptr<M365EncryptionHandler> handler) = 0;

  // The per-pool state (for the other operations and their tests).
  virtual bool InUnlockSet(const std::string& pool_id) const = 0;
  virtual bool InLockingSet(const std::string& pool_id) const = 0;
  virtual PasswordManager& Passwords() = 0;

  // ---- Password operations, authorisation, reporting, automatic removal ----
  // Errors are vask::errors::Error with the codes of errors.h (and of the
  // token service for VerifyAuth). Change and removal answer once their
  // decryption is accepted and finish in a background task that holds the
  // busy guard until it ends.
  virtual void SetupPassword(const vask::ctx::Context& ctx, const std::string& pool_id, std::string_view password) = 0;
  virtual std::vector<EncryptionStoragePoolPasswordInfo> GetAllPasswordInfo(const vask::ctx::Context& ctx) = 0;
  virtual void UpdatePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                              std::string_view new_password) = 0;
  virtual void DeletePassword(const vask::ctx::Context& ctx, const model::NosUser& user,
                              const std::string& pool_id) = 0;
  // RS256 tokens with "storagePoolID" and "passwordRevision" (decimal text).
  virtual std::string AuthByPassword(const std::string& pool_id, std::string_view password) = 0;
  virtual std::string AuthByEncryptionKey(const std::string& pool_id, std::string_view key) = 0;
  virtual void VerifyAuth(const std::string& pool_id, std::string_view token) = 0;
  // Only for the caller: never logged.
  virtual std::string GetEncryptionKey(const std::string& pool_id) = 0;
  virtual WipedString GetMasterKey(const std::string& pool_id) = 0;
  // A pool without password counts as unlocked.
  virtual bool IsStoragePoolUnlocked(const std::string& pool_id) = 0;
  // Works in a background task.
  virtual void TryDeleteEncryptionKey(const std::string& pool_id) = 0;
  // Registers the automatic password removal for every deleted shared drive.
  virtual void OnSharedDriveDeleted(vask::observer::subject::Observable& subject) = 0;
  // The automatic password removal under the busy guard: "system is busy"
  // while another pool-wide operation runs; true when the password was
  // removed (or its removal tried and failed, which throws).
  virtual bool CheckAndDeletePassword(const std::string& pool_id, std::int64_t expected_revision) = 0;
  // Waits for the background tasks started so far (shutdown and tests).
  virtual void WaitForBackgroundTasks() = 0;
  // ---- end ----

  // ---- Drive batches, pool lock and unlock, drive locks, migration start, overview ----
  // Errors are vask::errors::Error with the codes of errors.h ("system is
  // busy", "storage pool not ready", "auth required", "storage locked",
  // "drive still locked"), or the drive task manager's refusals as they are.
  //
  // Drive batches of one pool: personal drives by storage profile id,
  // shared drives by id. They answer once the tasks are queued (the drives
  // read "encrypting"/"decrypting"); the outcome is reported in the
  // background (completion notice and system events).
  virtual void EncryptDrives(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                             const std::vector<model::Uuid>& storage_profile_ids,
                             const std::vector<model::Uuid>& shared_drive_ids) = 0;
  virtual void DecryptDrives(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                             const std::vector<model::Uuid>& storage_profile_ids,
                             const std::vector<model::Uuid>& shared_drive_ids) = 0;
  // Empties the recorded error of the drives; afterwards, in the
  // background, the pool's password goes when nothing needs it any more.
  virtual void ClearDriveEncryptionErrors(const vask::ctx::Context& ctx, const model::NosUser& user,
                                          const std::string& pool_id,
                                          const std::vector<model::Uuid>& storage_profile_ids,
                                          const std::vector<model::Uuid>& shared_drive_ids) = 0;

  // Pool unlock with the cached password (after AuthByPassword or
  // AuthByEncryptionKey): refusals are thrown, the unlock itself runs in the
  // background under the busy guard with progress notices to every client.
  virtual void UnlockStoragePool(const model::NosUser& user, const std::string& pool_id) = 0;
  // One entry per provisioned pool, in the order of the service paths;
  // locked = has a password and is not unlocked. Never null: empty list.
  virtual std::vector<model::EncryptionStoragePoolLockInfo> GetAllLockInfo(const vask::ctx::Context& ctx) = 0;
  // (IsStoragePoolUnlocked is above.)

  // One drive or drive snapshot (DriveLocker); no busy guard.
  virtual void LockDrive(const model::drivepath::PathHelper& ph) = 0;
  virtual void CheckAndUnlockDrive(const model::drivepath::PathHelper& ph) = 0;
  // Answers "drive still locked" when the drive still reads locked after
  // the unlock and about 10 s of checks.
  virtual void CheckAndUnlockDriveV2(zdpath::DrivePath& drive) = 0;
  // Migrates every unlocked pool's hybrid drives in the background; throws
  // only when the pools cannot be listed.
  virtual void StartDriveMigration() = 0;
  // Migrates one drive snapshot in the caller's request.
  virtual void StartDriveSnapshotMigration(const model::drivepath::PathHelper& snapshot) = 0;
  virtual std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const model::Uuid& drive_id) = 0;

  // The overview: every drive that is encrypted, being processed or left
  // with an error. `flush` reads the drives' usage fresh.
  virtual model::StorageEncryption GetStorageEncryption(const vask::ctx::Context& ctx, bool flush) = 0;
  // URL path to its helper; a path that is neither a personal, a
  // system-trash nor a shared drive fails with "invalid path". A drive not
  // in the overview answers null (a null pointer) under its path.
  virtual model::StorageEncryptionQueryResult QueryStorageEncryption(
      const vask::ctx::Context& ctx, const std::map<std::string, model::drivepath::PathHelper>& paths) = 0;
  // 30 s per GiB of usage, truncated per drive; "personal drive not found",
  // "shared drive not found" for unknown ids.
  virtual std::chrono::seconds GetEstimationTime(const std::vector<model::Uuid>& storage_profile_ids,
                                                 const std::vector<model::Uuid>& shared_drive_ids) = 0;
  // ---- end of drive batches, locks and overview ----
};

// Makes the token service (issuer "sundrel"; a missing key pair is made
// first) and the password store. A private key readable by group or others
// is refused (kErrPrivateKeyOpen), as is every failure of the two, each
// logged first.
std::shared_ptr<Manager> New(const Settings& settings, Deps deps);

// "Storage Pool" for number 0, else "Storage Pool <number>".
std::string PoolDisplayName(int number);

}  // namespace sundrel::encryption::storage
