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
//   pools.AddOnStoragePoolReadyCallback(mgr->OnStoragePoolReady());
//   ...
//   mgr->OnShutdown();

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/encryption/storage/password_manager.h"
#include "internal/model/policy.h"
#include "internal/storage/multipool/manager.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::auth {
class Service;
}
namespace sundrel::eventcenter {
class EventCenter;
}
namespace sundrel::storage {
struct Pool;
}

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

// Exponential back-off of the pool hooks.
struct RetryPolicy {
  std::chrono::milliseconds first{500};
  double factor = 1.5;
  double spread = 0.5;
  std::chrono::milliseconds max_pause{60'000};
  std::chrono::milliseconds total{15 * 60'000};
  std::function<void(std::chrono::milliseconds)> sleep;  // the thread's sleep when empty
};

struct Deps {
  vask::logger::Logger logger;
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
};

// Makes the token service (issuer "sundrel"; a missing key pair is made
// first) and the password store. A private key readable by group or others
// is refused (kErrPrivateKeyOpen), as is every failure of the two, each
// logged first.
std::shared_ptr<Manager> New(const Settings& settings, Deps deps);

// "Storage Pool" for number 0, else "Storage Pool <number>".
std::string PoolDisplayName(int number);

}  // namespace sundrel::encryption::storage
