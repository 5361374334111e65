/*
 * Turns share-link passwords into salted Argon2id texts and checks passwords against them.
 * ParseHashParams replaces one process-wide parameter set under a lock; Hash and Verify each take
 * a copy at the start, so a change halfway does not mix two sets. Verify repeats the derivation
 * with the current parameters, so changing them invalidates the texts made before.
 */
#include "internal/filesharing/password.h"

#include <argon2.h>
#include <sodium.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::filesharing {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Function-local statics are built on first use, so the lock and the parameters are ready even for
// a call made during static initialisation.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
HashParams& Params() {
  static HashParams params;
  return params;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
  // One byte more than the digits, for the terminator that sodium_bin2hex writes; pop_back drops
  // it. 16 bytes need a buffer of 33 and give 32 digits.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// Exactly `want` bytes from lower- or upper-case hex, else none.
bool FromHex(std::string_view text, std::size_t want, std::vector<unsigned char>& out) {
  // The length is checked first: want 16 needs exactly 32 digits. The decoder stops at a character
  // that is not hex, which n and end then show.
  if (text.size() != want * 2) return false;
  out.assign(want, 0);
  std::size_t n = 0;
  const char* end = nullptr;
  return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end) == 0 && n == want &&
         end == text.data() + text.size();
}

std::vector<unsigned char> Derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  const HashParams& p) {
  std::vector<unsigned char> key(p.key_length);
  const int rc = argon2id_hash_raw(p.time, p.memory, p.threads, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) throw vask::errors::Internal(fmt::format("argon2id: {}", argon2_error_message(rc)));
  return key;
}

// A missing or zero value keeps the built-in one: a zero length would let
// every password match.
std::uint32_t U32(const nlohmann::json& params, const char* key, std::uint32_t built_in,
                  std::vector<std::string>& kept) {
  auto it = params.find(key);
  // A negative number, a fraction or a string counts as missing.
  const std::uint32_t v = it != params.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0;
  if (v != 0) return v;
  kept.push_back(key);
  return built_in;
}

}  // namespace

std::vector<std::string> ParseHashParams(const nlohmann::json& section) {
  nlohmann::json params = nlohmann::json::object();
  if (section.is_object() && section.contains("hashParameters") && section.at("hashParameters").is_object()) {
    params = section.at("hashParameters");
  }
  const HashParams d;
  std::vector<std::string> kept;
  HashParams p;
  p.salt_length = U32(params, "saltLength", d.salt_length, kept);
  p.time = U32(params, "time", d.time, kept);
  p.memory = U32(params, "memory", d.memory, kept);
  const std::uint32_t threads = U32(params, "threads", d.threads, kept) & 0xff;
  // 258 leaves 2 threads after the mask, while 256 leaves 0 and takes the built-in 1.
  p.threads = threads != 0 ? static_cast<std::uint8_t>(threads) : d.threads;
  p.key_length = U32(params, "keyLength", d.key_length, kept);
  std::lock_guard lock(Mu());
  Params() = p;
  return kept;
}

HashParams CurrentHashParams() {
  std::lock_guard lock(Mu());
  return Params();
}

std::string Hash(std::string_view password) {
  if (sodium_init() < 0) throw vask::errors::Internal("sodium init failed");
  const HashParams p = CurrentHashParams();
  std::vector<unsigned char> salt(p.salt_length);
  randombytes_buf(salt.data(), salt.size());
  return Hex(salt) + ":" + Hex(Derive(password, salt, p));
}

void Verify(std::string_view password, std::string_view hash) {
  const HashParams p = CurrentHashParams();
  const auto colon = hash.find(':');
  std::vector<unsigned char> salt, key;
  // Key length 0 is refused because two empty keys would compare equal. The sizes must fit the
  // current parameters: with 16 and 32 the text is 32 digits, one colon and 64 digits.
  if (p.key_length == 0 || colon == std::string_view::npos || hash.find(':', colon + 1) != std::string_view::npos ||
      !FromHex(hash.substr(0, colon), p.salt_length, salt) || !FromHex(hash.substr(colon + 1), p.key_length, key)) {
    throw Error(Kind::kInvalid, std::string(kErrBadHashFormat), std::string(kErrBadHashFormat));
  }
  const auto derived = Derive(password, salt, p);
  // sodium_memcmp takes the same time wherever the keys differ, so timing does not show how much
  // of a key matched. It needs equal sizes, hence the check before it.
  if (derived.size() != key.size() || sodium_memcmp(derived.data(), key.data(), key.size()) != 0) {
    throw Error(Kind::kUnauthorized, "password challenge failed", std::string(kErrChallengeFailed));
  }
}

}  // namespace sundrel::filesharing
