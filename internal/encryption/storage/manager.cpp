#include "internal/encryption/storage/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/storage/drive_ops.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/pool_ops.h"
#include "internal/eventcenter/center.h"
#include "pkg/auth/key_files.h"
#include "internal/storage/model.h"
#include "internal/zdpath/service_path.h"
#include "pkg/syncmap/set.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr int kHookRetries = 10;

// A key of the section, as a nested object ("accessToken": {"expiration"})
// or as the dotted key itself.
const nlohmann::json* Find(const nlohmann::json& section, const std::string& dotted) {
  if (!section.is_object()) return nullptr;
  if (auto it = section.find(dotted); it != section.end()) return &*it;
  const auto dot = dotted.find('.');
  if (dot == std::string::npos) return nullptr;
  auto it = section.find(dotted.substr(0, dot));
  if (it == section.end() || !it->is_object()) return nullptr;
  auto sub = it->find(dotted.substr(dot + 1));
  return sub == it->end() ? nullptr : &*sub;
}

std::string Text(const nlohmann::json& section, const std::string& key) {
  const auto* v = Find(section, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) throw vask::errors::Invalid(fmt::format("encryption setting {} is not text", key));
  return v->get<std::string>();
}

// Runs `attempt` until it succeeds, at most `retries` times after the first.
void Retry(const RetryPolicy& p, int retries, const std::function<void()>& attempt) {
  vask::retry::Policy policy = p;
  policy.max_retries = retries;
  vask::retry::Backoff backoff(policy, {}, [] { return std::chrono::steady_clock::now(); });
  for (;;) {
    try {
      attempt();
      return;
    } catch (const std::exception&) {
      auto wait = backoff.Next();
      if (!wait) throw;
      if (p.sleep) {
        p.sleep(*wait);
      } else {
        std::this_thread::sleep_for(*wait);
      }
    }
  }
}

class Mgr final : public Manager {
 public:
  Mgr(const Settings& settings, Deps deps, std::shared_ptr<auth::Service> auth,
      std::shared_ptr<PasswordManager> passwords)
      : auth_svc_(std::move(auth)),
        auth_token_exp_(settings.auth_token_exp),
        passwd_mgr_(std::move(passwords)),
        allow_cache_store_(settings.cache_enable),
        deps_(std::move(deps)),
        logger_(deps_.logger) {
    // The password operations, authorisation and automatic removal.
    ops_ = std::make_unique<PoolOps>(ManagerState{&busy_, &pool_unlock_set_, &pool_locking_set_, passwd_mgr_.get(),
                                                  auth_svc_.get(), auth_token_exp_, &deps_, &logger_,
                                                  &m365_enc_handler_});
    if (!deps_.check_and_delete_password) {
      deps_.check_and_delete_password = [this](const vask::ctx::Context&, const std::string& id, std::int64_t rev) {
        ops_->CheckAndDeletePassword(id, rev);
      };
    }
    if (!deps_.send_pool_locked && deps_.notifier) {
      deps_.send_pool_locked = [this](const std::string& id) { ops_->Reports().PoolLocked(id); };
    }
    // The drive batches, locks and overview. The password operations'
    // batches get the drive hooks too once the hooked batches are given.
    drive_ops_ = std::make_unique<DriveOps>(
        ManagerState{&busy_, &pool_unlock_set_, &pool_locking_set_, passwd_mgr_.get(), auth_svc_.get(),
                     auth_token_exp_, &deps_, &logger_, &m365_enc_handler_},
        *ops_, [this](const std::string& id) { EnsureMasterKeyExists(vask::ctx::Background(), id); });
    if (deps_.encrypt_drives_hooked) {
      deps_.encrypt_drives = [this](const std::string& pool, const std::string& password,
                                    const std::vector<model::Uuid>& profiles, const std::vector<model::Uuid>& shared) {
        return drive_ops_->QueueEncrypt(pool, password, profiles, shared);
      };
    }
    if (deps_.decrypt_all_drives_hooked) {
      deps_.decrypt_all_drives = [this](const std::string& pool, const std::string& password) {
        return drive_ops_->QueueDecryptAll(pool, password);
      };
    }
  }

  // The drive operations' tasks run among the password operations' and use
  // drive_ops_, which goes first: they end before it does.
  ~Mgr() override { ops_->WaitForBackgroundTasks(); }

  void Init() override {
    if (allow_cache_store_) {
      try {
        const auto result = passwd_mgr_->LoadCacheFromSystem();
        if (!result.failures.empty()) {
          logger_.Warnf("unable to load all cache from system: {}", fmt::join(result.failures, "; "));
        } else {
          for (const auto& id : result.pool_ids) pool_unlock_set_.Add(id);
          if (!result.pool_ids.empty()) {
            logger_.Infof("storage pool cache loaded, temporarily set to unlocked, pools: [{}]",
                          fmt::join(result.pool_ids, " "));
          }
        }
      } catch (const std::exception& e) {
        logger_.Warnf("unable to load all cache from system: {}", e.what());
      }
    } else {
      logger_.Info("cache store not allowed or need migration");
    }
    logger_.Info("init storage encryption manager successfully");
  }

  bool IsPasswordSet(const vask::ctx::Context&, const std::string& pool_id) override {
    if (deps_.pool_provisioned && !deps_.pool_provisioned(pool_id)) {
      throw Error(Kind::kConflict, std::string(kErrStoragePoolNotReady), std::string(kErrStoragePoolNotReady));
    }
    try {
      passwd_mgr_->GetPasswordRevision(pool_id);
      return true;
    } catch (const Error& e) {
      if (e.code() == kErrPasswordNotSet) return false;
      throw;
    }
  }

  sundrel::storage::multipool::OnStoragePoolReadyFn OnStoragePoolReady() override {
    return [this](const vask::ctx::Context& ctx, const sundrel::storage::multipool::StoragePoolReadyData& d) {
      HandleReady(ctx, d.id);
    };
  }

  sundrel::storage::multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() override {
    return [this](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData& d) {
      passwd_mgr_->ClearCache(d.id);
      pool_unlock_set_.Remove(d.id);
      logger_.Infof("storage pool {} is not ready now, set state to locked", d.id);
    };
  }

  sundrel::storage::multipool::OnStoragePoolRemovedFn OnStoragePoolRemoved() override {
    return [this](const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData& d) {
      // A removed pool's password must not stay cached, nor be persisted at
      // shutdown, so this runs even while another operation holds the guard:
      // the cache and the set are synchronised on their own.
      const bool took = TrySetBusy();
      passwd_mgr_->ClearCache(d.id);
      pool_unlock_set_.Remove(d.id);
      pool_locking_set_.Remove(d.id);
      logger_.Infof("handle storage pool {} removed event successfully", d.id);
      if (took) ClearBusy();
    };
  }

  model::PostPersonalDriveDeleteFn OnPersonalDriveRemoved() override {
    return [this](const std::string&, const model::Policy& policy, bool system_trash, const std::exception* err) {
      if (err != nullptr || system_trash) return;
      const std::string& pool_id = policy.storage_pool_id;
      std::int64_t revision = 0;
      try {
        revision = passwd_mgr_->GetPasswordRevision(pool_id);
      } catch (const Error& e) {
        if (e.code() == kErrPasswordNotSet) return;
        throw vask::errors::Wrapf(e, "get password revision of pool {} failed", pool_id);
      }
      if (!deps_.check_and_delete_password) return;
      try {
        Retry(deps_.retry, kHookRetries,
              [&] { deps_.check_and_delete_password(vask::ctx::Background(), pool_id, revision); });
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "check and delete pool {} password failed", pool_id);
      }
    };
  }

  void OnShutdown() override {
    if (!TrySetBusy()) {
      logger_.Warn("mgr is busy, skip OnShutdown");
      return;
    }
    if (allow_cache_store_) {
      try {
        passwd_mgr_->StoreCacheToSystem();
        logger_.Info("cache stored to system");
      } catch (const std::exception& e) {
        logger_.Warnf("store cache to system err: {}, skip OnShutdown", e.what());
      }
    } else {
      logger_.Info("cache store not allowed, skip OnShutdown");
    }
    ClearBusy();
  }

  void SetM365EncryptionHandler(std::shared_ptr<M365EncryptionHandler> handler) override {
    m365_enc_handler_ = std::move(handler);
  }

  bool InUnlockSet(const std::string& pool_id) const override { return pool_unlock_set_.Contains(pool_id); }
  bool InLockingSet(const std::string& pool_id) const override { return pool_locking_set_.Contains(pool_id); }
  PasswordManager& Passwords() override { return *passwd_mgr_; }

  // ---- Password operations, authorisation, automatic removal (pool_ops.h) ----
  void SetupPassword(const vask::ctx::Context& ctx, const std::string& pool_id, std::string_view password) override {
    ops_->SetupPassword(ctx, pool_id, password);
  }
  std::vector<EncryptionStoragePoolPasswordInfo> GetAllPasswordInfo(const vask::ctx::Context& ctx) override {
    return ops_->GetAllPasswordInfo(ctx);
  }
  void UpdatePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                      std::string_view new_password) override {
    ops_->UpdatePassword(ctx, user, pool_id, new_password);
  }
  void DeletePassword(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id) override {
    ops_->DeletePassword(ctx, user, pool_id);
  }
  std::string AuthByPassword(const std::string& pool_id, std::string_view password) override {
    return ops_->AuthByPassword(pool_id, password);
  }
  std::string AuthByEncryptionKey(const std::string& pool_id, std::string_view key) override {
    return ops_->AuthByEncryptionKey(pool_id, key);
  }
  void VerifyAuth(const std::string& pool_id, std::string_view token) override { ops_->VerifyAuth(pool_id, token); }
  std::string GetEncryptionKey(const std::string& pool_id) override { return ops_->GetEncryptionKey(pool_id); }
  WipedString GetMasterKey(const std::string& pool_id) override { return ops_->GetMasterKey(pool_id); }
  bool IsStoragePoolUnlocked(const std::string& pool_id) override { return ops_->IsStoragePoolUnlocked(pool_id); }
  void TryDeleteEncryptionKey(const std::string& pool_id) override { ops_->TryDeleteEncryptionKey(pool_id); }
  void OnSharedDriveDeleted(vask::observer::subject::Observable& subject) override {
    ops_->OnSharedDriveDeleted(subject);
  }
  bool CheckAndDeletePassword(const std::string& pool_id, std::int64_t expected_revision) override {
    return ops_->CheckAndDeletePassword(pool_id, expected_revision);
  }
  void WaitForBackgroundTasks() override { ops_->WaitForBackgroundTasks(); }
  // ---- end ----

  // ---- Drive batches, pool lock and unlock, drive locks, migration start, overview (drive_ops.h) ----
  void EncryptDrives(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                     const std::vector<model::Uuid>& storage_profile_ids,
                     const std::vector<model::Uuid>& shared_drive_ids) override {
    drive_ops_->EncryptDrives(ctx, user, pool_id, storage_profile_ids, shared_drive_ids);
  }
  void DecryptDrives(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                     const std::vector<model::Uuid>& storage_profile_ids,
                     const std::vector<model::Uuid>& shared_drive_ids) override {
    drive_ops_->DecryptDrives(ctx, user, pool_id, storage_profile_ids, shared_drive_ids);
  }
  void ClearDriveEncryptionErrors(const vask::ctx::Context& ctx, const model::NosUser& user, const std::string& pool_id,
                                  const std::vector<model::Uuid>& storage_profile_ids,
                                  const std::vector<model::Uuid>& shared_drive_ids) override {
    drive_ops_->ClearDriveEncryptionErrors(ctx, user, pool_id, storage_profile_ids, shared_drive_ids);
  }
  void UnlockStoragePool(const model::NosUser& user, const std::string& pool_id) override {
    drive_ops_->UnlockStoragePool(user, pool_id);
  }
  std::vector<model::EncryptionStoragePoolLockInfo> GetAllLockInfo(const vask::ctx::Context& ctx) override {
    return drive_ops_->GetAllLockInfo(ctx);
  }
  void LockDrive(const model::drivepath::PathHelper& ph) override { drive_ops_->LockDrive(ph); }
  void CheckAndUnlockDrive(const model::drivepath::PathHelper& ph) override { drive_ops_->CheckAndUnlockDrive(ph); }
  void CheckAndUnlockDriveV2(zdpath::DrivePath& drive) override { drive_ops_->CheckAndUnlockDriveV2(drive); }
  void StartDriveMigration() override { drive_ops_->StartDriveMigration(); }
  void StartDriveSnapshotMigration(const model::drivepath::PathHelper& snapshot) override {
    drive_ops_->StartDriveSnapshotMigration(snapshot);
  }
  std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const model::Uuid& drive_id) override {
    return drive_ops_->GetDriveEncryptionErrListPath(pool_id, drive_id);
  }
  model::StorageEncryption GetStorageEncryption(const vask::ctx::Context& ctx, bool flush) override {
    return drive_ops_->GetStorageEncryption(ctx, flush);
  }
  model::StorageEncryptionQueryResult QueryStorageEncryption(
      const vask::ctx::Context& ctx, const std::map<std::string, model::drivepath::PathHelper>& paths) override {
    return drive_ops_->QueryStorageEncryption(ctx, paths);
  }
  std::chrono::seconds GetEstimationTime(const std::vector<model::Uuid>& storage_profile_ids,
                                         const std::vector<model::Uuid>& shared_drive_ids) override {
    return drive_ops_->GetEstimationTime(storage_profile_ids, shared_drive_ids);
  }
  // ---- end ----

 private:
  bool TrySetBusy() {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true);
  }
  void SetBusy() {
    if (!TrySetBusy()) throw Error(Kind::kConflict, std::string(kErrSystemBusy), std::string(kErrSystemBusy));
  }
  void ClearBusy() { busy_.store(false); }

  void HandleReady(const vask::ctx::Context& ctx, const std::string& pool_id) {
    bool set = false;
    try {
      set = IsPasswordSet(vask::ctx::Background(), pool_id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to check password set: {}", e.what());
      return;
    }
    if (!set) {
      pool_unlock_set_.Remove(pool_id);
      logger_.Infof("storage pool {}'s password is not set, skip ready event handle", pool_id);
      return;
    }
    bool need_lock = false;
    try {
      passwd_mgr_->GetPassword(pool_id);
    } catch (const std::exception&) {
      need_lock = true;
    }
    bool completed = false;
    try {
      completed = deps_.is_migration_completed && deps_.is_migration_completed(pool_id);
    } catch (const std::exception&) {
      completed = false;
    }
    if (!completed) {
      need_lock = true;
      logger_.Infof("encrypted drive(s) need migration, lock storage pool {}", pool_id);
    }
    if (!need_lock) {
      pool_unlock_set_.Add(pool_id);
      logger_.Infof("storage pool {} is unlocked", pool_id);
      EnsureMasterKeyExists(ctx, pool_id);
      return;
    }
    pool_locking_set_.Add(pool_id);
    try {
      Retry(deps_.retry, kHookRetries, [&] { LockStoragePoolDrives(pool_id); });
    } catch (const std::exception& e) {
      logger_.Errorf("failed to lock storage pool {} at pool ready: {}", pool_id, e.what());
      return;
    }
    pool_locking_set_.Remove(pool_id);
    passwd_mgr_->ClearCache(pool_id);
    pool_unlock_set_.Remove(pool_id);
    logger_.Infof("storage pool {} has been locked successfully", pool_id);
    if (deps_.send_pool_locked) deps_.send_pool_locked(pool_id);
    ReportLocked(pool_id);
  }

  void LockStoragePoolDrives(const std::string& pool_id) {
    if (deps_.encryptor) {
      drive_ops_->LockStoragePoolDrives(pool_id);
      return;
    }
    SetBusy();
    struct Release {
      Mgr* m;
      ~Release() { m->ClearBusy(); }
    } release{this};
    try {
      passwd_mgr_->GetPasswordRevision(pool_id);
    } catch (const Error& e) {
      if (e.code() == kErrPasswordNotSet) {
        logger_.Info("password not set, no need to lock drives");
        return;
      }
      logger_.Errorf("failed to get password revision: {}", e.what());
      throw vask::errors::Wrapf(e, "get password revision");
    }
    try {
      if (deps_.lock_pool_drives) deps_.lock_pool_drives(pool_id);
    } catch (const std::exception& e) {
      pool_unlock_set_.Remove(pool_id);
      logger_.Errorf("failed to lock encrypted drives of storage pool {}: {}", pool_id, e.what());
      throw;
    }
    pool_unlock_set_.Remove(pool_id);
  }

  void EnsureMasterKeyExists(const vask::ctx::Context& ctx, const std::string& pool_id) {
    if (passwd_mgr_->HasMasterKey(pool_id)) return;
    WipedString password;
    try {
      password = passwd_mgr_->GetPassword(pool_id);
    } catch (const std::exception&) {
      logger_.Warnf("master key missing for storage pool {} but password unavailable, skipping backfill", pool_id);
      return;
    }
    if (auto handler = m365_enc_handler_) {
      bool pending = false;
      try {
        pending = handler->HasPendingEncryptedData(ctx, pool_id);
      } catch (const std::exception& e) {
        logger_.Errorf("master key missing for storage pool {}; cannot verify encrypted data, refusing backfill: {}",
                       pool_id, e.what());
        return;
      }
      if (pending) {
        logger_.Errorf(
            "master key missing for storage pool {} but encrypted M365 data exists, possible corruption, refusing to "
            "mint a new master key",
            pool_id);
        return;
      }
    }
    try {
      passwd_mgr_->BackfillMasterKey(pool_id, password.Get());
      logger_.Infof("backfilled master key for storage pool {} after upgrade", pool_id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to backfill master key for storage pool {}: {}", pool_id, e.what());
    }
  }

  void ReportLocked(const std::string& pool_id) { ops_->Reports().LockedEvent(pool_id); }

  std::atomic<bool> busy_{false};
  syncmap::Set<std::string> pool_unlock_set_;
  syncmap::Set<std::string> pool_locking_set_;
  std::shared_ptr<auth::Service> auth_svc_;
  std::chrono::nanoseconds auth_token_exp_;
  std::shared_ptr<PasswordManager> passwd_mgr_;
  bool allow_cache_store_;
  Deps deps_;
  vask::logger::Logger logger_;
  // Set once by the start-up wiring, read afterwards.
  std::shared_ptr<M365EncryptionHandler> m365_enc_handler_;
  // Last: its background tasks use the members above.
  std::unique_ptr<PoolOps> ops_;
  // After the operations it reports through.
  std::unique_ptr<DriveOps> drive_ops_;
};

}  // namespace

void RunWithRetries(const RetryPolicy& policy, int retries, const std::function<void()>& attempt) {
  Retry(policy, retries, attempt);
}

std::string PoolDisplayName(int number) {
  return number == 0 ? std::string("Storage Pool") : fmt::format("Storage Pool {}", number);
}

Settings ParseSettings(const nlohmann::json& section) {
  Settings s;
  if (const std::string exp = Text(section, "accessToken.expiration"); !exp.empty()) {
    s.auth_token_exp = vask::timeutil::ParseDuration(exp);
  }
  s.private_key = Text(section, "accessToken.privateKey");
  s.public_key = Text(section, "accessToken.publicKey");
  s.password_dir = Text(section, "password.dir");
  s.kvstore_dir = Text(section, "kvstore.dir");
  if (const auto* v = Find(section, "cache.enable"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) throw vask::errors::Invalid("encryption setting cache.enable is not a boolean");
    s.cache_enable = v->get<bool>();
  }
  return s;
}

std::shared_ptr<Manager> New(const Settings& settings, Deps deps) {
  auto& log = deps.logger;
  if (deps.service_paths == nullptr) throw vask::errors::Invalid("encryption storage: no service paths");
  std::shared_ptr<auth::Service> auth;
  try {
    auth = auth::NewRS256AuthServiceWithKeyFiles("sundrel", settings.public_key, settings.private_key);
    struct stat st {};
    if (::stat(settings.private_key.c_str(), &st) != 0) {
      throw vask::errors::Internal("stat private key file");
    }
    if ((st.st_mode & 077) != 0) {
      log.Errorf("encryption private key {} is readable by group or others; make it owner-only (0600)",
                 settings.private_key);
      throw Error(Kind::kForbidden, std::string(kErrPrivateKeyOpen), std::string(kErrPrivateKeyOpen));
    }
  } catch (const std::exception& e) {
    log.Errorf("failed to create encryption auth service: {}", e.what());
    throw;
  }
  std::shared_ptr<PasswordManager> passwords;
  try {
    passwords = NewPasswordManager(*deps.service_paths, settings.password_dir, settings.kvstore_dir, deps.kv_box,
                                   deps.password_options);
  } catch (const std::exception& e) {
    log.Errorf("failed to create encryption password manager: {}", e.what());
    throw;
  }
  return std::make_shared<Mgr>(settings, std::move(deps), std::move(auth), std::move(passwords));
}

}  // namespace sundrel::encryption::storage
