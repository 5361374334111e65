#include "pkg/sealedbox/sealedbox.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::sealedbox {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

constexpr std::size_t kSaltLen = 24;
constexpr std::size_t kKeyLen = 32;
// 44 characters of base64 and a few line breaks; anything much larger is not a key.
constexpr std::size_t kMaxKeyFileBytes = 1024;
static_assert(crypto_secretbox_NONCEBYTES == kSaltLen);
static_assert(crypto_secretbox_KEYBYTES == kKeyLen);

void InitSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw vask::errors::Internal("sodium init failed");
}

std::string ToBase64(const unsigned char* data, std::size_t n) {
  return vask::encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

// Key files may break their text into lines.
std::optional<std::string> FromBase64(std::string_view text) {
  return vask::encoding::Base64Decode(text, vask::encoding::Base64Alphabet::kStandard, " \t\r\n");
}

// The nonce of new values: Argon2id over the MAC text, salted with the random
// bytes.
void DeriveNonce(const std::string& mac, const unsigned char* salt, unsigned char* nonce) {
  static_assert(crypto_pwhash_SALTBYTES <= kSaltLen);
  if (crypto_pwhash(nonce, kSaltLen, mac.data(), mac.size(), salt, crypto_pwhash_OPSLIMIT_MIN, 8u << 20,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw vask::errors::Internal("derive nonce failed");
  }
}

// The cheaper derivation of older values: keyed BLAKE2b of the MAC text.
void DeriveNonceLegacy(const std::string& mac, const unsigned char* salt, unsigned char* nonce) {
  crypto_generichash(nonce, kSaltLen, reinterpret_cast<const unsigned char*>(mac.data()), mac.size(), salt, kSaltLen);
}

Error KeyError(const std::string& path, std::string_view why) {
  return Error(Kind::kInternal, fmt::format("read key err: key file {}: {}", path, why));
}

// Closes the descriptor and wipes the text however the read ends.
struct KeyFileReader {
  int fd = -1;
  std::string text;
  ~KeyFileReader() {
    if (fd >= 0) ::close(fd);
    sodium_memzero(text.data(), text.size());
  }
};

}  // namespace

std::string ReadKeyFile(const std::string& path) {
  InitSodium();
  KeyFileReader r;
  r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (r.fd < 0) throw KeyError(path, std::strerror(errno));
  // The checks look at the open file itself, so a file swapped in after them
  // is never the one read.
  struct stat st {};
  if (::fstat(r.fd, &st) != 0) throw KeyError(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw KeyError(path, "not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) throw KeyError(path, "not owned by this user or root");
  if (st.st_mode & (S_IROTH | S_IWOTH)) throw KeyError(path, "readable or writable by others (make it 0600)");
  if (static_cast<std::size_t>(st.st_size) > kMaxKeyFileBytes) throw KeyError(path, "too large for a key");
  r.text.resize(kMaxKeyFileBytes + 1);
  std::size_t got = 0;
  while (got < r.text.size()) {
    ssize_t n = ::read(r.fd, r.text.data() + got, r.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw KeyError(path, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFileBytes) throw KeyError(path, "too large for a key");
  auto key = FromBase64(std::string_view(r.text.data(), got));
  if (!key || key->size() != kKeyLen) {
    if (key) sodium_memzero(key->data(), key->size());
    throw KeyError(path, "key must be 32 bytes of base64");
  }
  return *key;
}

Box::Box(std::string key_file, MacFn mac) : key_file_(std::move(key_file)), mac_(std::move(mac)) {}

std::string Box::GenerateKeyText() {
  InitSodium();
  unsigned char key[kKeyLen];
  crypto_secretbox_keygen(key);
  std::string text = ToBase64(key, sizeof key);
  sodium_memzero(key, sizeof key);
  return text;
}

bool Box::LooksSealed(std::string_view text) {
  auto raw = FromBase64(text);
  return raw && raw->size() >= kSaltLen + crypto_secretbox_MACBYTES;
}

std::string Box::Seal(std::string_view plain) const {
  InitSodium();
  std::string key = ReadKeyFile(key_file_);
  unsigned char salt[kSaltLen];
  randombytes_buf(salt, sizeof salt);
  unsigned char nonce[kSaltLen];
  try {
    DeriveNonce(mac_ ? mac_() : std::string(), salt, nonce);
  } catch (...) {
    sodium_memzero(key.data(), key.size());
    throw;
  }
  std::string out(kSaltLen + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(buf, salt, kSaltLen);
  crypto_secretbox_easy(buf + kSaltLen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  return ToBase64(buf, out.size());
}

std::string Box::Open(std::string_view sealed) const {
  InitSodium();
  if (sealed.empty()) throw vask::errors::Invalid("empty sealed value");
  auto raw = FromBase64(sealed);
  if (!raw) throw vask::errors::Invalid("sealed value is not base64");
  if (raw->size() < kSaltLen + crypto_secretbox_MACBYTES) throw vask::errors::Invalid("sealed value too short");
  std::string key = ReadKeyFile(key_file_);
  const auto* buf = reinterpret_cast<const unsigned char*>(raw->data());
  const unsigned char* box = buf + kSaltLen;
  std::size_t box_len = raw->size() - kSaltLen;
  std::string out(box_len - crypto_secretbox_MACBYTES, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  bool opened = false;
  try {
    std::string mac = mac_ ? mac_() : std::string();
    unsigned char nonce[kSaltLen];
    DeriveNonce(mac, buf, nonce);
    opened = crypto_secretbox_open_easy(plain, box, box_len, nonce, k) == 0;
    if (!opened) {
      DeriveNonceLegacy(mac, buf, nonce);
      opened = crypto_secretbox_open_easy(plain, box, box_len, nonce, k) == 0;
    }
  } catch (...) {
    sodium_memzero(key.data(), key.size());
    throw;
  }
  sodium_memzero(key.data(), key.size());
  if (!opened) throw vask::errors::Invalid("sealed value cannot be deciphered");
  return out;
}

}  // namespace sundrel::sealedbox
