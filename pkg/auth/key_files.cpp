/*
 * Makes sure a token service finds its key files before it is created. The public file decides
 * whether there is work to do; the private file decides whether a key is read or generated. Either
 * way the public text is derived from the key held in memory, so the two files match.
 */
#include "pkg/auth/key_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "pkg/auth/pem.h"
#include "pkg/auth/rs256.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/files/read.h"

namespace sundrel::auth {
namespace {

constexpr unsigned kKeyBits = 2048;

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st {};
  // Anything but "no such file" counts as present, so an unreadable key is
  // reported when read rather than replaced.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates the missing folders above `path`, each with mode 0700.
void MakeParents(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::filesystem::path at;
  // Goes down one level at a time: for keys/sub/pub.pem it makes keys, then keys/sub. A folder
  // that is already there gives EEXIST, is passed over and keeps its mode.
  for (const auto& part : parent) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      throw vask::errors::Internal(fmt::format("create key folder {}: {}", at.string(), std::strerror(errno)));
    }
  }
}

// Holds private key text and overwrites it when the scope ends, also when an exception leaves the
// scope.
struct Secret {
  std::string text;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

bool GenerateKeyPairIfMissing(const std::string& public_key_path, const std::string& private_key_path) {
  const bool have_public = Exists(public_key_path), have_private = Exists(private_key_path);
  if (have_public) return false;
  try {
    pem::Key key;
    if (have_private) {
      Secret text{vask::files::ReadFileLimited(private_key_path, 1 << 20)};
      key = pem::ParsePrivateKey(text.text);
    } else {
      key.reset(EVP_RSA_gen(kKeyBits));
      if (!key) throw vask::errors::Internal("generate RSA key: " + pem::LastError());
      Secret text{pem::PrivateKeyText(key.get())};
      // The private file is written before the public one. If the second write fails, the next
      // start finds the private key and derives the public one from it; in the reverse order a
      // lone public key would remain, which the check above never completes.
      MakeParents(private_key_path);
      osext::AtomicWriteFile(private_key_path, text.text, 0600);
    }
    MakeParents(public_key_path);
    osext::AtomicWriteFile(public_key_path, pem::PublicKeyText(key.get()), 0644);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "create key pair {}", private_key_path);
  }
  return true;
}

std::shared_ptr<Service> NewRS256AuthServiceWithKeyFiles(std::string issuer, const std::string& public_key_path,
                                                         const std::string& private_key_path) {
  // With any of the three values empty the service refuses to start, so no key files are made for
  // it beforehand.
  if (!issuer.empty() && !public_key_path.empty() && !private_key_path.empty()) {
    GenerateKeyPairIfMissing(public_key_path, private_key_path);
  }
  return NewRS256AuthService(std::move(issuer), public_key_path, private_key_path);
}

}  // namespace sundrel::auth
