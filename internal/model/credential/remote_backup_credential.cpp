/*
 * Encrypt and Decrypt read the key file afresh, ask key_fn_ for the MAC text and pass both to
 * sealedbox, which needs the same pair on either side. Either method logs a failure as a warning
 * and rethrows it.
 */
#include "internal/model/credential/remote_backup_credential.h"

#include <sodium.h>

#include "pkg/sealedbox/sealedbox.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::model {

namespace {

namespace errs = vask::errors;

// The nonce is not stored but derived again on opening, so a change to these numbers would shut
// out the values sealed with them.
constexpr sealedbox::Derivation kNonce{5, 65536, 4, 24};
// Older values were sealed with one pass; they are only ever opened.
constexpr sealedbox::Derivation kNonceReduced{1, 65536, 4, 24};

// Zeroes the key bytes on leaving the scope, also when an exception unwinds it.
struct Wiped {
  std::string s;
  ~Wiped() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

CredentialCryptor::CredentialCryptor(std::string secret_key_path, KeyFn key_fn, vask::logger::Logger log)
    : log_(std::move(log)), key_fn_(std::move(key_fn)), secret_key_path_(std::move(secret_key_path)) {}

std::string CredentialCryptor::GenerateKeyText() { return sealedbox::Box::GenerateKeyText(); }

std::string CredentialCryptor::Encrypt(const std::string& plain) const {
  try {
    Wiped key{sealedbox::ReadKeyFile(secret_key_path_, sealedbox::KeyLength::kAtLeast32, "read key err: ")};
    // A missing key_fn_ counts as an empty MAC text, here and in Decrypt alike.
    const std::string raw = sealedbox::SealBytes(key.s, key_fn_ ? key_fn_() : std::string(), plain, kNonce);
    return vask::encoding::Base64Encode(raw);
  } catch (const std::exception& e) {
    log_.Warnf("failed to encrypt credential: {}", e.what());
    throw;
  }
}

std::string CredentialCryptor::Decrypt(const std::string& sealed) const {
  try {
    if (sealed.empty()) throw errs::Invalid("empty secret");
    const auto raw = vask::encoding::Base64Decode(sealed);
    if (!raw) throw errs::Invalid("decode failed");
    // Exactly 24 bytes, a salt without a box, pass this check and fail at the opening below.
    if (raw->size() < sealedbox::kSaltBytes) throw errs::Invalid("invalid secret");
    Wiped key{sealedbox::ReadKeyFile(secret_key_path_, sealedbox::KeyLength::kAtLeast32, "")};
    const std::string mac = key_fn_ ? key_fn_() : std::string();
    if (auto plain = sealedbox::OpenBytes(key.s, mac, *raw, kNonce)) return *plain;
    // A secretbox is authenticated, so the first try under the wrong nonce gives no value rather
    // than wrong text, and falls through to this one.
    if (auto plain = sealedbox::OpenBytes(key.s, mac, *raw, kNonceReduced)) return *plain;
    throw errs::Invalid("decrypt secret failed");
  } catch (const std::exception& e) {
    log_.Warnf("failed to decrypt credential: {}", e.what());
    throw;
  }
}

}  // namespace sundrel::model
