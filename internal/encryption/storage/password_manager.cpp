#include "internal/encryption/storage/password_manager.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/encryption/storage/cryptor.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/secret_dir.h"
#include "internal/zdpath/service_path.h"
#include "pkg/fskvstore/fskvstore.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr std::size_t kMasterKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;

Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

struct PasswordData {
  std::string hash;
  std::int64_t revision = 0;
  std::string master_key;
};

class PasswordMgr final : public PasswordManager {
 public:
  PasswordMgr(const zdpath::ServicePaths& paths, std::string password_dir, std::shared_ptr<fskvstore::Manager> kv,
              PasswordManagerOptions options)
      : paths_(paths),
        password_dir_(std::move(password_dir)),
        cryptor_(NewStringCryptor(paths, password_dir_)),
        kv_(std::move(kv)),
        options_(std::move(options)) {
    if (!options_.now) {
      options_.now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      };
    }
  }

  void SetupPassword(const std::string& pool_id, std::string_view password) override {
    if (PasswordFileExists(pool_id)) throw Coded(Kind::kConflict, kErrPasswordAlreadySetUp);
    CheckLength(password);
    std::optional<SecretDir> dir;
    try {
      dir = SecretDir::Open(ServicePath(pool_id), password_dir_, true);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "ensure password dir err");
    }
    std::lock_guard lock(file_mu_);
    if (dir->Exists(kPasswordFile)) throw Coded(Kind::kConflict, kErrPasswordAlreadySetUp);
    PasswordData data;
    data.hash = BcryptHash(password);
    WipedString master = NewMasterKey();
    try {
      data.master_key = EncryptMasterKey(master.Get(), password, options_.master_key_iterations);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "encrypt master key");
    }
    data.revision = NextRevision(0);
    WriteFile(*dir, data);
  }

  void VerifyPassword(const std::string& pool_id, std::string_view password) override {
    const PasswordData data = ReadFile(pool_id);
    if (!BcryptMatches(data.hash, password)) throw Coded(Kind::kInvalid, kErrInvalidPassword);
    SetCacheOrThrow(pool_id, password);
  }

  std::int64_t GetPasswordRevision(const std::string& pool_id) override { return ReadFile(pool_id).revision; }

  void UpdatePassword(const std::string& pool_id, std::string_view old_password, std::string_view new_password) override {
    CheckLength(new_password);
    std::lock_guard lock(file_mu_);
    auto [dir, data] = ReadForRewrite(pool_id);
    if (!data.master_key.empty()) {
      WipedString master;
      try {
        master = DecryptMasterKey(data.master_key, old_password);
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "decrypt master key with old password");
      }
      try {
        data.master_key = EncryptMasterKey(master.Get(), new_password, options_.master_key_iterations);
      } catch (const std::exception& e) {
        throw vask::errors::Wrapf(e, "re-encrypt master key");
      }
    }
    try {
      data.hash = BcryptHash(new_password);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "hash password");
    }
    data.revision = NextRevision(data.revision);
    WriteFile(dir, data);
  }

  void DeletePassword(const std::string& pool_id) override {
    if (!PasswordFileExists(pool_id)) throw Coded(Kind::kNotFound, kErrPasswordNotSet);
    ClearCache(pool_id);
    try {
      SecretDir::Remove(ServicePath(pool_id), password_dir_);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "remove password dir err");
    }
  }

  WipedString GetMasterKey(const std::string& pool_id, std::string_view password) override {
    PasswordData data;
    try {
      data = ReadFile(pool_id);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "read password file");
    }
    if (data.master_key.empty()) throw Coded(Kind::kNotFound, kErrMasterKeyNotFound);
    try {
      return DecryptMasterKey(data.master_key, password);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "decrypt master key");
    }
  }

  bool HasMasterKey(const std::string& pool_id) override {
    try {
      return !ReadFile(pool_id).master_key.empty();
    } catch (const std::exception&) {
      return false;
    }
  }

  void BackfillMasterKey(const std::string& pool_id, std::string_view password) override {
    std::lock_guard lock(file_mu_);
    auto [dir, data] = ReadForRewrite(pool_id);
    if (!data.master_key.empty()) return;
    if (!BcryptMatches(data.hash, password)) {
      throw vask::errors::Wrapf(Coded(Kind::kInvalid, kErrInvalidPassword), "password does not match stored hash");
    }
    WipedString master = NewMasterKey();
    try {
      data.master_key = EncryptMasterKey(master.Get(), password, options_.master_key_iterations);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "encrypt master key");
    }
    WriteFile(dir, data);
  }

  std::string GetEncryptionKey(const std::string& pool_id) override {
    const WipedString password = GetPassword(pool_id);
    const std::int64_t revision = ReadFile(pool_id).revision;
    nlohmann::ordered_json key{{"password", password.Get()}, {"revision", revision}};
    const WipedString text{key.dump()};
    key["password"].get_ref<std::string&>().assign(password.Get().size(), '\0');
    return cryptor_->EncryptData(pool_id, text.Get());
  }

  void VerifyEncryptionKey(const std::string& pool_id, std::string_view key_text) override {
    WipedString plain;
    try {
      plain = cryptor_->DecryptData(pool_id, key_text);
    } catch (const Error& e) {
      if (e.Has(kErrMissingCryptorSecret)) throw Coded(Kind::kNotFound, kErrPasswordNotSet);
      throw Coded(Kind::kInvalid, kErrInvalidEncryptionKey);
    } catch (const std::exception&) {
      throw Coded(Kind::kInvalid, kErrInvalidEncryptionKey);
    }
    WipedString password;
    std::int64_t revision = 0;
    {
      nlohmann::json j = nlohmann::json::parse(plain.Get(), nullptr, false);
      if (j.is_discarded() || !j.is_object()) throw Error(Kind::kInvalid, "decode encryption key: not a JSON object");
      // Parse errors would quote the text: only fixed messages leave here.
      auto pw = j.find("password");
      auto rev = j.find("revision");
      if (pw != j.end() && !pw->is_string()) throw Error(Kind::kInvalid, "decode encryption key: password is not text");
      if (rev != j.end() && !rev->is_number_integer()) throw Error(Kind::kInvalid, "decode encryption key: revision is not a number");
      if (pw != j.end()) password = WipedString(pw->get<std::string>());
      if (rev != j.end()) revision = rev->get<std::int64_t>();
      if (pw != j.end()) pw->get_ref<std::string&>().assign(password.Get().size(), '\0');
    }
    const PasswordData data = ReadFile(pool_id);
    if (!BcryptMatches(data.hash, password.Get()) || revision < data.revision) {
      throw Coded(Kind::kInvalid, kErrInvalidEncryptionKey);
    }
    SetCacheOrThrow(pool_id, password.Get());
  }

  // The unlocked-pool cache.
  WipedString GetPassword(const std::string& pool_id) override {
    try {
      return GetPasswordFromCache(pool_id);
    } catch (const Error& e) {
      if (e.code() == kErrEmptyCache) throw Coded(Kind::kUnauthorized, kErrAuthRequired);
      throw;
    }
  }

  void ClearCache(const std::string& pool_id) override {
    std::lock_guard lock(cache_mu_);
    cache_.erase(pool_id);
  }

  void StoreCacheToSystem() override {
    std::string text;
    {
      std::lock_guard lock(cache_mu_);
      try {
        text = nlohmann::json(cache_).dump();
      } catch (const std::exception&) {
        throw Coded(Kind::kInternal, kErrMarshalCache);
      }
    }
    kv_->Set(kCacheKey, text);
  }

  LoadResult LoadCacheFromSystem() override {
    // Read at most once: the persisted copy goes whatever happens.
    struct RemoveAfter {
      fskvstore::Manager& kv;
      ~RemoveAfter() {
        try {
          kv.Remove(kCacheKey);
        } catch (...) {
        }
      }
    } remove_after{*kv_};
    const std::string text = kv_->Get(kCacheKey);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw Coded(Kind::kInvalid, kErrUnmarshalCache);
    for (const auto& [pool, sealed] : j.items()) {
      if (!sealed.is_string()) throw Coded(Kind::kInvalid, kErrUnmarshalCache);
    }
    LoadResult result;
    for (const auto& [pool, sealed] : j.items()) {
      WipedString password;
      try {
        password = cryptor_->DecryptData(pool, sealed.get<std::string>());
      } catch (const std::exception&) {
        result.failures.push_back("cache decryption failed for storage pool " + pool);
        continue;
      }
      try {
        VerifyPassword(pool, password.Get());
      } catch (const std::exception&) {
        result.failures.push_back("invalid cache for storage pool " + pool);
        continue;
      }
      result.pool_ids.push_back(pool);
    }
    return result;
  }

 private:
  static void CheckLength(std::string_view password) {
    if (password.size() > kBcryptMaxBytes) throw Coded(Kind::kInvalid, kErrPasswordTooLong);
  }

  // Never below the previous revision plus one, so a change within the same
  // second, or after the clock went back, still makes older keys and tokens
  // stale.
  std::int64_t NextRevision(std::int64_t previous) const {
    const std::int64_t now = options_.now();
    return previous >= now ? previous + 1 : now;
  }

  static WipedString NewMasterKey() {
    try {
      return WipedString(RandomBytes(kMasterKeyBytes));
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "generate master key");
    }
  }

  void SetCacheOrThrow(const std::string& pool_id, std::string_view password) {
    try {
      SetCache(pool_id, password);
    } catch (const std::exception&) {
      throw Coded(Kind::kInternal, kErrSetCache);
    }
  }

  void SetCache(const std::string& pool_id, std::string_view password) {
    std::string sealed;
    try {
      sealed = cryptor_->EncryptData(pool_id, password);
    } catch (const std::exception&) {
      throw Coded(Kind::kInternal, kErrEncryptPassword);
    }
    std::lock_guard lock(cache_mu_);
    cache_[pool_id] = std::move(sealed);
  }

  WipedString GetPasswordFromCache(const std::string& pool_id) {
    std::string sealed;
    {
      std::lock_guard lock(cache_mu_);
      auto it = cache_.find(pool_id);
      if (it == cache_.end()) throw Coded(Kind::kUnauthorized, kErrEmptyCache);
      sealed = it->second;
    }
    try {
      return cryptor_->DecryptData(pool_id, sealed);
    } catch (const std::exception&) {
      throw Coded(Kind::kInternal, kErrDecryptPassword);
    }
  }

  bool PasswordFileExists(const std::string& pool_id) const {
    auto dir = SecretDir::Open(ServicePath(pool_id), password_dir_, false);
    return dir && dir->Exists(kPasswordFile);
  }

  SecretDir OpenDir(const std::string& pool_id) const {
    auto dir = SecretDir::Open(ServicePath(pool_id), password_dir_, false);
    if (!dir) throw Coded(Kind::kNotFound, kErrPasswordNotSet);
    return std::move(*dir);
  }

  PasswordData ReadFile(const std::string& pool_id) const { return ReadFile(OpenDir(pool_id)); }

  // The folder and the file of a change made under file_mu_.
  std::pair<SecretDir, PasswordData> ReadForRewrite(const std::string& pool_id) const {
    try {
      SecretDir dir = OpenDir(pool_id);
      PasswordData data = ReadFile(dir);
      return {std::move(dir), std::move(data)};
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "read password file");
    }
  }

  static PasswordData ReadFile(const SecretDir& dir) {
    auto text = dir.Read(kPasswordFile);
    if (!text) throw Coded(Kind::kNotFound, kErrPasswordNotSet);
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw Error(Kind::kInternal, "decode password file: not a JSON object");
    PasswordData data;
    try {
      data.hash = j.value("hash", std::string());
      data.revision = j.value("revision", std::int64_t{0});
      data.master_key = j.value("master_key", std::string());
    } catch (const std::exception&) {
      throw Error(Kind::kInternal, "decode password file: a field has the wrong type");
    }
    return data;
  }

  static void WriteFile(const SecretDir& dir, const PasswordData& data) {
    std::string text;
    try {
      nlohmann::ordered_json j{{"hash", data.hash}, {"revision", data.revision}};
      if (!data.master_key.empty()) j["master_key"] = data.master_key;
      text = j.dump();
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "marshal password data");
    }
    dir.Write(kPasswordFile, text);
  }

  std::string ServicePath(const std::string& pool_id) const {
    return paths_.GetServicePathByStoragePoolID(pool_id)->String();
  }

  const zdpath::ServicePaths& paths_;
  std::string password_dir_;
  std::shared_ptr<StringCryptor> cryptor_;
  std::map<std::string, std::string> cache_;
  std::mutex cache_mu_;
  std::shared_ptr<fskvstore::Manager> kv_;
  std::mutex file_mu_;
  PasswordManagerOptions options_;
};

}  // namespace

std::string EncryptMasterKey(std::string_view master_key, std::string_view password, int iterations) {
  std::string salt, nonce;
  try {
    salt = RandomBytes(kSaltBytes);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "generate salt");
  }
  const WipedString key = Pbkdf2Sha256(password, salt, iterations);
  try {
    nonce = RandomBytes(kGcmNonceBytes);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "generate nonce");
  }
  const std::string sealed = GcmSeal(key.Get(), nonce, master_key);
  return std::to_string(iterations) + ":" + HexEncode(salt) + ":" + HexEncode(nonce) + ":" + HexEncode(sealed);
}

WipedString DecryptMasterKey(std::string_view wrapped, std::string_view password) {
  const auto bad = [] { return Coded(Kind::kInvalid, kErrInvalidEncryptedDataFormat); };
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto colon = wrapped.find(':', start);
    fields.push_back(wrapped.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() != 4) throw bad();
  int iterations = 0;
  const auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), iterations);
  if (ec != std::errc() || end != fields[0].data() + fields[0].size() || iterations <= 0) throw bad();
  const auto salt = HexDecode(fields[1]);
  const auto nonce = HexDecode(fields[2]);
  const auto sealed = HexDecode(fields[3]);
  if (!salt || !nonce || !sealed || nonce->size() != kGcmNonceBytes) throw bad();
  const WipedString key = Pbkdf2Sha256(password, *salt, iterations);
  auto plain = GcmOpen(key.Get(), *nonce, *sealed);
  if (!plain) throw Coded(Kind::kInvalid, kErrMasterKeyUnwrapFailed);
  return std::move(*plain);
}

std::shared_ptr<PasswordManager> NewPasswordManager(const zdpath::ServicePaths& paths, const std::string& password_dir,
                                                    const std::string& kvstore_dir,
                                                    std::shared_ptr<const sealedbox::Box> box,
                                                    PasswordManagerOptions options) {
  ValidatePasswordDir(password_dir);
  auto kv = fskvstore::New(kvstore_dir, std::move(box));
  return std::make_shared<PasswordMgr>(paths, password_dir, std::move(kv), std::move(options));
}

}  // namespace sundrel::encryption::storage
