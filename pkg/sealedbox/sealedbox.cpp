/*
 * Encrypts short values with libsodium's secretbox under a key read from a file, and creates that
 * file when it is missing. A sealed value is a random salt followed by the secretbox output; the
 * nonce is not stored but derived from the console's MAC address text and the salt, so opening
 * needs the same key and the same MAC. Box adds base64 and the key file around SealBytes and
 * OpenBytes, and its Open also accepts values made with the older derivation. The key file is read
 * again on each call, and key text is wiped after use.
 */
#include "pkg/sealedbox/sealedbox.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <semaphore>

#include <argon2.h>

#include <fmt/format.h>

#include "pkg/sealedbox/errors.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::sealedbox {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Serves as the length of both the stored salt and the derived nonce. A sealed value is 24 bytes
// of salt, 16 of authentication tag and then the ciphertext, so 10 plain bytes become 50.
constexpr std::size_t kSaltLen = 24;
constexpr std::size_t kKeyLen = 32;
// 44 characters of base64 and a few line breaks; anything much larger is not a key.
constexpr std::size_t kMaxKeyFileBytes = 1024;
static_assert(crypto_secretbox_NONCEBYTES == kSaltLen);
static_assert(crypto_secretbox_KEYBYTES == kKeyLen);

void InitSodium() {
  // A function-local static runs sodium_init once even with several threads, and keeps its result,
  // so a failed start is reported on every later call too.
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

// At most two derivations at once: the strongest takes 64 MiB.
std::counting_semaphore<2> derivations(2);

void DeriveNonce(const std::string& mac, const unsigned char* salt, const Derivation& d, unsigned char* nonce) {
  // The salt buffers hold kSaltLen bytes, so a longer salt_len would read past them. A shorter one
  // uses only the front: with 16, the last 8 stored bytes do not affect the nonce.
  if (d.salt_len > kSaltLen) throw vask::errors::Internal("derive nonce failed: salt too long");
  derivations.acquire();
  int rc = argon2id_hash_raw(d.time_cost, d.memory_kib, d.lanes, mac.data(), mac.size(), salt, d.salt_len, nonce,
                             kSaltLen);
  // Released before the result is checked; a throw in between would keep the slot taken for good.
  derivations.release();
  if (rc != ARGON2_OK) throw vask::errors::Internal(std::string("derive nonce failed: ") + argon2_error_message(rc));
}

// The cheaper derivation of older values: keyed BLAKE2b of the MAC text.
void DeriveNonceLegacy(const std::string& mac, const unsigned char* salt, unsigned char* nonce) {
  // The salt, all 24 bytes, is the hash key and the MAC text is the message. Any change here makes
  // the older values impossible to open.
  crypto_generichash(nonce, kSaltLen, reinterpret_cast<const unsigned char*>(mac.data()), mac.size(), salt, kSaltLen);
}

// The box's own derivation (libsodium's interactive-minimum Argon2id).
constexpr Derivation kBoxDerivation{1, 8192, 1, 16};

Error KeyError(std::string_view prefix, const std::string& path, std::string_view why) {
  return Error(Kind::kInternal, fmt::format("{}key file {}: {}", prefix, path, why), std::string(kErrKeyUnusable));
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

// Wipes a secret string when its scope ends, by return or by throw.
struct Wiped {
  std::string s;
  ~Wiped() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

std::string ReadKeyFile(const std::string& path) { return ReadKeyFile(path, KeyLength::kExactly32, "read key err: "); }

// Opens, checks, reads and decodes in that order; each refusal goes through KeyError and so
// carries kErrKeyUnusable. The caller gets 32 raw bytes and has to wipe them, as Seal and Open do
// through Wiped.
std::string ReadKeyFile(const std::string& path, KeyLength length, std::string_view prefix) {
  InitSodium();
  KeyFileReader r;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file
  // check then refuses; O_NOCTTY keeps a terminal device from becoming the controlling one.
  r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (r.fd < 0) throw KeyError(prefix, path, std::strerror(errno));
  // The checks look at the open file itself, so a file swapped in after them
  // is never the one read.
  struct stat st {};
  if (::fstat(r.fd, &st) != 0) throw KeyError(prefix, path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw KeyError(prefix, path, "not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) throw KeyError(prefix, path, "not owned by this user or root");
  if (st.st_mode & (S_IROTH | S_IWOTH)) throw KeyError(prefix, path, "readable or writable by others (make it 0600)");
  if (static_cast<std::size_t>(st.st_size) > kMaxKeyFileBytes) throw KeyError(prefix, path, "too large for a key");
  // One byte more than allowed, so that a file that grew after fstat shows itself: reading 1025
  // bytes is refused below instead of being cut silently.
  r.text.resize(kMaxKeyFileBytes + 1);
  std::size_t got = 0;
  while (got < r.text.size()) {
    ssize_t n = ::read(r.fd, r.text.data() + got, r.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw KeyError(prefix, path, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFileBytes) throw KeyError(prefix, path, "too large for a key");
  std::string_view text(r.text.data(), got);
  if (length == KeyLength::kAtLeast32) {
    // Only the first 44 characters (33 bytes at most) are decoded; the rest
    // of a longer key is never looked at.
    std::size_t kept = 0, i = 0;
    // Line breaks and blanks do not count towards the 44. A 48-byte key has 64 characters: the
    // first 44 decode to 33 bytes, of which 32 are kept. A 32-byte key ends in "=" at the 44th and
    // is taken whole.
    for (; i < text.size() && kept < 44; ++i) {
      if (text[i] != '\r' && text[i] != '\n' && text[i] != ' ' && text[i] != '\t') ++kept;
    }
    text = text.substr(0, i);
  }
  auto key = FromBase64(text);
  if (key && length == KeyLength::kAtLeast32 && key->size() > kKeyLen) {
    // Wiped before the resize, which would only shorten the string and leave the extra byte in its
    // buffer.
    sodium_memzero(key->data() + kKeyLen, key->size() - kKeyLen);
    key->resize(kKeyLen);
  }
  if (!key || key->size() != kKeyLen) {
    if (key) sodium_memzero(key->data(), key->size());
    throw KeyError(prefix, path, "key must be 32 bytes of base64");
  }
  return *key;
}

Box::Box(std::string key_file, MacFn mac) : key_file_(std::move(key_file)), mac_(std::move(mac)) {}

std::string Box::GenerateKeyText() {
  InitSodium();
  unsigned char key[kKeyLen];
  crypto_secretbox_keygen(key);
  std::string text = ToBase64(key, sizeof key);
  // Only the raw bytes are wiped here; the returned text is the key as well, and wiping it falls
  // to the caller.
  sodium_memzero(key, sizeof key);
  return text;
}

// Returns true only when this call put the file in place, and false when something already has the
// name, even a dangling symbolic link, since lstat does not follow it. Other failures throw.
bool GenerateKeyFileIfMissing(const std::string& path) {
  auto fail = [&](std::string_view what, int err) {
    return Error(Kind::kInternal, fmt::format("create key file {}: {}: {}", path, what, std::strerror(err)));
  };
  if (path.empty() || path.back() == '/') throw Error(Kind::kInternal, "create key file: no file name in \"" + path + "\"");
  struct stat st {};
  // Whatever is there stays: a key that cannot be used is reported by its
  // readers, never replaced.
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) throw fail("look up", errno);

  const std::size_t slash = path.rfind('/');
  // "/a/b/key" splits into "/a/b" and "key", "/key" into "/" and "key", and a bare "key" belongs
  // to the current folder.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The missing folders above the file, each owner-only.
  for (std::size_t at = path.find('/', 1); at != std::string::npos && at <= slash; at = path.find('/', at + 1)) {
    // For "/a/b/key" this makes "/a" and then "/a/b"; the search starts at index 1 to skip the
    // root. Folders that exist are left with the mode they have.
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw fail("create folder " + part, errno);
  }
  // Creating, linking, unlinking and syncing go through this one descriptor, so they stay in the
  // same folder even if its path is renamed meanwhile.
  vask::files::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), fd;
  if (dfd.Get() < 0) throw fail("open folder", errno);

  // Written in full under a temporary name, then linked into place: the name
  // never shows a partial key, and a key that appeared meanwhile stays.
  Wiped text{Box::GenerateKeyText() + "\n"};
  std::string tmp;
  // A name already taken leads to another random one, up to nine tries in all; any other failure
  // ends the loop at once.
  for (int attempt = 0; fd.Get() < 0; ++attempt) {
    unsigned char r[8];
    randombytes_buf(r, sizeof r);
    tmp = "." + name + ".tmp-" + ToBase64(r, sizeof r);
    for (char& ch : tmp) {
      // Standard base64 contains "/", which would turn the file name into a path.
      if (ch == '/') ch = '_';
    }
    fd.Reset(::openat(dfd.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0 && (errno != EEXIST || attempt >= 8)) throw fail("create", errno);
  }
  auto drop_tmp = [&] { ::unlinkat(dfd.Get(), tmp.c_str(), 0); };
  std::size_t done = 0;
  while (done < text.s.size()) {
    ssize_t n = ::write(fd.Get(), text.s.data() + done, text.s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because the unlink in drop_tmp may overwrite errno.
      const int err = errno;
      drop_tmp();
      throw fail("write", err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode asked for at creation is narrowed by the umask only; make it
  // exactly owner read and write.
  if (::fchmod(fd.Get(), 0600) != 0 || ::fsync(fd.Get()) != 0) {
    const int err = errno;
    drop_tmp();
    throw fail("write", err);
  }
  // A link fails with EEXIST where a rename would replace the target, so of two processes starting
  // together one creates the key and the other returns false. The temporary name is dropped in
  // either case; after a success the file lives on under its final name.
  const int linked = ::linkat(dfd.Get(), tmp.c_str(), dfd.Get(), name.c_str(), 0);
  const int link_err = errno;
  drop_tmp();
  if (linked != 0) {
    if (link_err == EEXIST) return false;
    throw fail("link", link_err);
  }
  ::fsync(dfd.Get());
  return true;
}

// Judges the form only, without reading the key: any base64 text that decodes to 40 bytes or more
// passes, sealed or not.
bool Box::LooksSealed(std::string_view text) {
  auto raw = FromBase64(text);
  return raw && raw->size() >= kSaltLen + crypto_secretbox_MACBYTES;
}

std::string SealBytes(std::string_view key, const std::string& mac, std::string_view plain, const Derivation& d) {
  InitSodium();
  if (key.size() != kKeyLen) throw vask::errors::Internal("seal: key must be 32 bytes");
  if (mac.empty()) throw vask::errors::Unavailable("console MAC not known yet", std::string(kErrKeyUnusable));
  std::string out(kSaltLen + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // A fresh salt for each value gives a fresh nonce, which secretbox must never see twice under
  // one key; it also makes equal plain texts seal differently.
  randombytes_buf(buf, kSaltLen);
  unsigned char nonce[kSaltLen];
  DeriveNonce(mac, buf, d, nonce);
  crypto_secretbox_easy(buf + kSaltLen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

// Gives nullopt for a value that is too short or fails authentication, and throws only when the
// key length is wrong or the derivation fails. The derivation must be the one used for sealing.
std::optional<std::string> OpenBytes(std::string_view key, const std::string& mac, std::string_view sealed,
                                     const Derivation& d) {
  InitSodium();
  if (key.size() != kKeyLen) throw vask::errors::Internal("open: key must be 32 bytes");
  // Must come before the subtraction below, which is unsigned and would wrap to a huge length.
  if (sealed.size() < kSaltLen + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* buf = reinterpret_cast<const unsigned char*>(sealed.data());
  unsigned char nonce[kSaltLen];
  DeriveNonce(mac, buf, d, nonce);
  std::string out(sealed.size() - kSaltLen - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), buf + kSaltLen, sealed.size() - kSaltLen,
                                 nonce, reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return out;
}

std::string Box::Seal(std::string_view plain) const {
  Wiped key{ReadKeyFile(key_file_)};
  // Without a MAC function the MAC is empty, and SealBytes refuses that as unavailable rather than
  // seal under a nonce that depends on the salt alone.
  std::string raw = SealBytes(key.s, mac_ ? mac_() : std::string(), plain, kBoxDerivation);
  return ToBase64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string Box::Open(std::string_view sealed) const {
  InitSodium();
  // The form is checked before the key file is read, so malformed input is reported as invalid
  // even when the key cannot be used.
  if (sealed.empty()) throw vask::errors::Invalid("empty sealed value");
  auto raw = FromBase64(sealed);
  if (!raw) throw vask::errors::Invalid("sealed value is not base64");
  if (raw->size() < kSaltLen + crypto_secretbox_MACBYTES) throw vask::errors::Invalid("sealed value too short");
  Wiped key{ReadKeyFile(key_file_)};
  std::string mac = mac_ ? mac_() : std::string();
  // The value does not say which derivation made it. A wrong nonce fails the authentication tag,
  // so the current derivation is tried first and the older one only after it fails.
  if (auto opened = OpenBytes(key.s, mac, *raw, kBoxDerivation)) return *opened;
  const auto* buf = reinterpret_cast<const unsigned char*>(raw->data());
  unsigned char nonce[kSaltLen];
  DeriveNonceLegacy(mac, buf, nonce);
  std::string out(raw->size() - kSaltLen - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), buf + kSaltLen, raw->size() - kSaltLen,
                                 nonce, reinterpret_cast<const unsigned char*>(key.s.data())) != 0) {
    // A different key, a changed MAC and an altered value all end here; the tag cannot tell them
    // apart.
    throw vask::errors::Invalid("sealed value cannot be deciphered");
  }
  return out;
}

}  // namespace sundrel::sealedbox
