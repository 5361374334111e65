#pragma once

// The pool password store: per pool a "passwd" file in the pool's password
// folder holding the bcrypt hash of the pool's password, a revision that grows
// with every set-up and change, and the pool's 32-byte master key wrapped with
// the password (PBKDF2-HMAC-SHA256, AES-256-GCM). It also issues and checks
// the pool's encryption key, and keeps the unlocked-pool cache: the passwords
// of pools unlocked since start, sealed with the pool's string cryptor, which
// can be persisted in a file key-value store across a restart.
//
//   auto store = NewPasswordManager("encryption/passwords", "/var/lib/sundrel/enc-kv", box);
//   store->SetupPassword(pool, password);
//   store->VerifyPassword(pool, password);   // now the pool is in the cache
//   std::string key = store->GetEncryptionKey(pool);
//
// Errors are vask::errors::Error with the codes of errors.h. No message holds
// a password, key, pass phrase or sealed text. The store logs nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/storage/crypto.h"

namespace sundrel::sealedbox {
class Box;
}
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::fskvstore {
class Manager;
}

namespace sundrel::encryption::storage {

class PasswordManager {
 public:
  virtual ~PasswordManager() = default;
  virtual void BackfillMasterKey(const std::string& pool_id, std::string_view password) = 0;
  virtual void ClearCache(const std::string& pool_id) = 0;
  virtual void DeletePassword(const std::string& pool_id) = 0;
  virtual std::string GetEncryptionKey(const std::string& pool_id) = 0;
  virtual WipedString GetMasterKey(const std::string& pool_id, std::string_view password) = 0;
  // Only from the unlocked-pool cache: kErrAuthRequired when it has none.
  virtual WipedString GetPassword(const std::string& pool_id) = 0;
  virtual std::int64_t GetPasswordRevision(const std::string& pool_id) = 0;
  virtual bool HasMasterKey(const std::string& pool_id) = 0;
  // The pools restored; failures of single entries come as one error of code
  // kErrCacheRestore after the rest were restored (see LoadResult).
  struct LoadResult {
    std::vector<std::string> pool_ids;
    std::vector<std::string> failures;  // one message per entry not restored
  };
  virtual LoadResult LoadCacheFromSystem() = 0;
  virtual void SetupPassword(const std::string& pool_id, std::string_view password) = 0;
  virtual void StoreCacheToSystem() = 0;
  virtual void UpdatePassword(const std::string& pool_id, std::string_view old_password,
                              std::string_view new_password) = 0;
  virtual void VerifyEncryptionKey(const std::string& pool_id, std::string_view key) = 0;
  virtual void VerifyPassword(const std::string& pool_id, std::string_view password) = 0;
};

struct PasswordManagerOptions {
  // Unix seconds; the system clock when empty.
  std::function<std::int64_t()> now;
  // Iterations of the master-key wrap.
  int master_key_iterations = 600000;
};

// `password_dir`: relative to each pool's service folder, no ".." (kind
// invalid otherwise). `kvstore_dir`: the folder of the persisted cache,
// created 0700; `box` seals the store's values. `paths` (outlives the
// manager) gives each pool's service folder.
std::shared_ptr<PasswordManager> NewPasswordManager(const zdpath::ServicePaths& paths, const std::string& password_dir,
                                                    const std::string& kvstore_dir,
                                                    std::shared_ptr<const sealedbox::Box> box,
                                                    PasswordManagerOptions options = {});

inline constexpr char kPasswordFile[] = "passwd";
inline constexpr char kCacheKey[] = "encCachekey";

// The wrapped master key's text form, for the store and its tests.
std::string EncryptMasterKey(std::string_view master_key, std::string_view password, int iterations = 600000);
WipedString DecryptMasterKey(std::string_view wrapped, std::string_view password);

}  // namespace sundrel::encryption::storage
