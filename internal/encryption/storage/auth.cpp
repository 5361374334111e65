// Encryption authorisation tokens and the pool keys.
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/pool_ops.h"
#include "pkg/auth/errors.h"
#include "pkg/auth/service.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr char kTokenSubject[] = "StorageEncryption";
constexpr int kKeyDeleteRetries = 3;

Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }
Error InvalidToken() { return Coded(Kind::kUnauthorized, auth::kErrInvalidToken); }

// Only RS256 tokens are taken, whatever else the token service could check.
void RequireRS256(std::string_view token) {
  // The header is the part before the first dot. JWTs drop the base64 padding, so it is put back
  // until the length is a multiple of four: 22 characters get two signs, 36 get none. A token
  // without a dot leaves an empty header, which is refused below.
  const auto dot = token.find('.');
  std::string head(token.substr(0, dot == std::string_view::npos ? 0 : dot));
  while (head.size() % 4 != 0) head.push_back('=');
  const auto raw = vask::encoding::Base64Decode(head, vask::encoding::Base64Alphabet::kURLSafe);
  if (raw) {
    // Parsing with exceptions turned off gives a discarded value on bad JSON; that is no object,
    // so it ends in the same refusal.
    const auto header = nlohmann::json::parse(*raw, nullptr, false);
    if (header.is_object() && header.value("alg", "") == "RS256") return;
  }
  // The outer error carries the general invalid-token code, and the actual reason travels as the
  // inner one.
  throw Error(Kind::kUnauthorized, std::string(auth::kErrInvalidToken),
              Error(Kind::kUnauthorized, "unexpected signing method"), std::string(auth::kErrInvalidToken));
}

}  // namespace

std::string PoolOps::CreateAuthToken(const std::string& pool_id, std::int64_t revision) {
  // The revision is written as text, and VerifyAuth insists on a string there. Change both sides
  // together, or issued tokens stop being accepted.
  const nlohmann::json claims = {{"storagePoolID", pool_id}, {"passwordRevision", std::to_string(revision)}};
  return s_.auth->CreateToken(kTokenSubject, s_.auth_token_exp, claims);
}

// The caller proved the password (or the key): a token for the revision.
std::string PoolOps::Authorise(const std::string& pool_id, const std::function<void()>& verify,
                               std::string_view what) {
  try {
    verify();
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "{}", what);
  }
  const std::int64_t revision = s_.passwords->GetPasswordRevision(pool_id);
  // Even with the right secret, a pool in the locking set gets no token but a busy error.
  if (s_.locking_set->Contains(pool_id)) throw Coded(Kind::kConflict, kErrSystemBusy);
  return CreateAuthToken(pool_id, revision);
}

std::string PoolOps::AuthByPassword(const std::string& pool_id, std::string_view password) {
  return Authorise(pool_id, [&] { s_.passwords->VerifyPassword(pool_id, password); }, kErrVerifyPassword);
}

std::string PoolOps::AuthByEncryptionKey(const std::string& pool_id, std::string_view key) {
  return Authorise(pool_id, [&] { s_.passwords->VerifyEncryptionKey(pool_id, key); }, kErrVerifyEncryptionKey);
}

void PoolOps::VerifyAuth(const std::string& pool_id, std::string_view token) {
  // The token service checks the token first; the claims are used after the algorithm check has
  // passed too.
  const nlohmann::json claims = s_.auth->CheckToken(token);
  RequireRS256(token);
  const auto rev = claims.find("passwordRevision");
  if (rev == claims.end() || !rev->is_string()) throw InvalidToken();
  const std::string& rev_text = rev->get_ref<const std::string&>();
  std::int64_t token_revision = 0;
  const auto [end, ec] = std::from_chars(rev_text.data(), rev_text.data() + rev_text.size(), token_revision, 10);
  // The whole text must be one decimal number. "7" passes, while "7x" leaves characters over, a
  // value beyond 64 bits sets ec, and an empty text has no digits.
  if (ec != std::errc() || end != rev_text.data() + rev_text.size() || rev_text.empty()) throw InvalidToken();
  const auto pool = claims.find("storagePoolID");
  if (pool == claims.end() || !pool->is_string()) throw InvalidToken();
  if (pool->get_ref<const std::string&>() != pool_id) {
    throw Error(Kind::kUnauthorized, std::string(auth::kErrInvalidToken), Coded(Kind::kUnauthorized, kErrPoolIDMismatch),
                std::string(auth::kErrInvalidToken));
  }
  const std::int64_t current = s_.passwords->GetPasswordRevision(pool_id);
  // A token is good as long as its revision is not older than the pool's. With the pool at 6, a
  // token for 5 is revoked and one for 6 passes, so raising the revision voids the tokens issued
  // before.
  if (token_revision < current) throw Coded(Kind::kUnauthorized, kErrTokenRevoked);
}

std::string PoolOps::GetEncryptionKey(const std::string& pool_id) { return s_.passwords->GetEncryptionKey(pool_id); }

bool PoolOps::IsStoragePoolUnlocked(const std::string& pool_id) {
  if (!Provisioned(pool_id)) return false;
  try {
    // Called to learn whether a password is set; the number is dropped. A pool without a password
    // counts as unlocked. On other errors the unlock set decides, as it does when the call
    // succeeds.
    s_.passwords->GetPasswordRevision(pool_id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, kErrPasswordNotSet)) return true;
  }
  return s_.unlock_set->Contains(pool_id);
}

// Checks the lock first, then that a master key exists, so a locked pool does not reveal whether
// it has one. The stored password is then used to obtain the key.
WipedString PoolOps::GetMasterKey(const std::string& pool_id) {
  if (!IsStoragePoolUnlocked(pool_id)) throw Coded(Kind::kForbidden, kErrStorageLocked);
  if (!s_.passwords->HasMasterKey(pool_id)) throw Coded(Kind::kNotFound, kErrMasterKeyNotFound);
  WipedString password;
  try {
    password = s_.passwords->GetPassword(pool_id);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get password for master key");
  }
  try {
    return s_.passwords->GetMasterKey(pool_id, password.Get());
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "get master key");
  }
}

void PoolOps::TryDeleteEncryptionKey(const std::string& pool_id) {
  // The job may run after the caller has returned, so pool_id is copied into it, and this object
  // has to outlive it. Failures reach the log, not the caller.
  Background([this, pool_id] {
    std::int64_t revision = 0;
    try {
      revision = s_.passwords->GetPasswordRevision(pool_id);
    } catch (const std::exception& e) {
      if (!vask::errors::HasCode(e, kErrPasswordNotSet)) {
        logger_.Warnf("TryDeleteEncryptionKey for pool {}: get revision failed: {}", pool_id, e.what());
      }
      return;
    }
    try {
      // The retries reuse the revision read above. If the password is changed in between, the
      // check sees another revision and leaves the new password alone.
      RunWithRetries(s_.deps->retry, kKeyDeleteRetries, [&] { CheckAndDeletePassword(pool_id, revision); });
    } catch (const std::exception& e) {
      logger_.Warnf("TryDeleteEncryptionKey for pool {} failed: {}", pool_id, e.what());
    }
  });
}

}  // namespace sundrel::encryption::storage
