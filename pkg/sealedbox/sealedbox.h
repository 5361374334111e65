#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sundrel::sealedbox {

// Seals short secrets (account credentials, cached pool passwords) for storage
// outside memory.
//
//   sealedbox::Box box("/etc/sundrel/token.key", [&] { return system.ConsoleMac(); });
//   std::string text = box.Seal(password);   // base64 text, safe to store
//   std::string back = box.Open(text);
//
// A sealed value is the standard base64 of 24 random bytes followed by a NaCl
// secretbox under the 32-byte key of the key file. The box's nonce is derived
// by Argon2id from the console's MAC text with the random bytes as salt; values
// of older releases used keyed BLAKE2b instead and still open. So a value opens
// only with the same key file on a console reporting the same MAC text.
//
// The key file holds the key as standard base64 text (line breaks allowed). It
// is read at every call, so a replaced file takes effect at once, and refused
// unless it is a regular file owned by this process's user or by root, neither
// readable nor writable by others, and holding exactly 32 bytes.
//
// Errors are vask::errors::Error: "read key err: ..." (kind internal) for the
// key file; kind invalid for a value that is not sealed or does not open.
// No message carries a secret.
class Box {
 public:
  using MacFn = std::function<std::string()>;
  Box(std::string key_file, MacFn mac);

  std::string Seal(std::string_view plain) const;
  std::string Open(std::string_view sealed) const;

  // True when `text` has the form of a sealed value (base64 of at least the
  // salt and the authenticator). Opening may still fail.
  static bool LooksSealed(std::string_view text);

  // A new random key as the key file holds it.
  static std::string GenerateKeyText();

 private:
  std::string key_file_;
  MacFn mac_;
};

// Writes a new random key (GenerateKeyText and a line break) to `path` when
// nothing is there, owner-only (0600), making missing folders with mode 0700;
// true when it wrote one. Whatever is already at `path` (also a file of the
// wrong mode, or a link) is left as it is, and a file made at the same time
// by another process is never replaced. Errors name the path; kind internal.
bool GenerateKeyFileIfMissing(const std::string& path);

// Reads and checks the key file as described above; gives the 32 key bytes.
std::string ReadKeyFile(const std::string& path);

// The raw form shared by every sealed value: 24 random salt bytes, then the
// NaCl secretbox (authenticator and ciphertext) under a 32-byte key. The nonce
// is Argon2id over the console's MAC text, salted with the first `salt_len`
// salt bytes; the parameters are not recorded in the value.
struct Derivation {
  std::uint32_t time_cost = 1;
  std::uint32_t memory_kib = 8192;
  std::uint32_t lanes = 1;
  std::uint32_t salt_len = 16;
};
inline constexpr std::size_t kSaltBytes = 24;
inline constexpr std::size_t kAuthBytes = 16;

// Refuses an empty MAC text ("console MAC not known yet"): a value sealed
// before the console reported its MAC would never open once it has.
std::string SealBytes(std::string_view key, const std::string& mac, std::string_view plain, const Derivation& d);
// Nullopt when the value does not authenticate (also when it is shorter than
// the salt and the authenticator).
std::optional<std::string> OpenBytes(std::string_view key, const std::string& mac, std::string_view sealed,
                                     const Derivation& d);

enum class KeyLength { kExactly32, kAtLeast32 };
// Reads the key file with the checks above; `prefix` starts every error
// message. kAtLeast32 uses the first 32 decoded bytes of a longer key.
std::string ReadKeyFile(const std::string& path, KeyLength length, std::string_view prefix);

}  // namespace sundrel::sealedbox
