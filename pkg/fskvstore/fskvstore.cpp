/*
 * Keeps each value sealed in a file of its own, named after its key, in a private directory. New
 * prepares that directory and hands back a manager whose reads, writes and removals take turns
 * under one mutex. Writes go through SetLocked, which seals the value, fills a temporary file and
 * renames it into place; Get takes the same path when it meets a clear value. System call errors
 * get their kind from SysError, and the public methods add which operation failed.
 */
#include "pkg/fskvstore/fskvstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/files/read.h"

namespace sundrel::fskvstore {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// ENOENT alone maps to not found; other errno values become internal errors.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(err == ENOENT ? Kind::kNotFound : Kind::kInternal, fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Creates one level per slash: "/a/b" skips the empty first prefix, then makes "/a" and "/a/b". An
// existing directory is accepted with whatever mode it has, which is why New still runs
// KeepPrivate on the last one.
void MakeDirs(const std::string& dir) {
  std::string path;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0) {
      int err = errno;
      struct stat st {};
      // EEXIST also comes back for a plain file, so stat decides; a file in the way is reported as
      // ENOTDIR.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw SysError("mkdir", path, err == EEXIST ? ENOTDIR : err);
    }
  }
}

// Files hold the base64 text of a sealed value of at most kMaxValueBytes:
// 24 bytes of salt and 16 of authenticator around it.
constexpr std::size_t kMaxFileBytes = (kMaxValueBytes + 40 + 2) / 3 * 4;

// Makes the store's own directory reachable by its owner only. The checks
// and the change work on the open directory, not on its path again.
void KeepPrivate(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw SysError("open", dir, errno);
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  // Ownership is settled before the mode is touched, so another user's directory is refused
  // unchanged.
  if (err == 0 && st.st_uid != ::geteuid()) {
    ::close(fd);
    throw Error(Kind::kForbidden, fmt::format("store directory {} belongs to another user (uid {})", dir, st.st_uid));
  }
  if (err == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) err = errno;
  ::close(fd);
  if (err != 0) throw SysError("chmod", dir, err);
}

class FileManager final : public Manager {
 public:
  FileManager(std::string base, std::shared_ptr<const sealedbox::Box> box)
      : base_dir_(std::move(base)), box_(std::move(box)) {}

  std::string Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    std::string stored;
    try {
      // The limit is 1398156 bytes: 1048576 + 40 sealed bytes fill 349539 groups of three, the
      // last one padded, at four characters each. A clear file may be this long too, but above
      // kMaxValueBytes SetLocked refuses it and Get fails.
      stored = vask::files::ReadFileLimited(Path(key), kMaxFileBytes);
    } catch (const Error& e) {
      if (e.kind() == Kind::kNotFound) throw NotFound();
      throw Error("failed to get key", e);
    }
    // Sealed text that does not open must end in an error here; falling through would seal it a
    // second time as if it were a clear value.
    if (sealedbox::Box::LooksSealed(stored)) {
      try {
        return box_->Open(stored);
      } catch (const Error& e) {
        throw Error("failed to get key", e);
      }
    }
    // Written before values were sealed: seal it now, before giving it out.
    try {
      SetLocked(key, stored);
    } catch (const Error& e) {
      throw Error("failed to get key: seal value stored in clear", e);
    }
    return stored;
  }

  void Remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    std::string path = Path(key);
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      if (err == ENOENT) throw NotFound();
      throw Error(Kind::kInternal, "failed to remove key", SysError("remove", path, err));
    }
  }

  void Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    try {
      SetLocked(key, value);
    } catch (const Error& e) {
      throw Error("failed to set key", e);
    }
  }

 private:
  // Seals the value into a temporary file beside the key's file and renames
  // it over, so a crash mid-write leaves the old value, never a truncated one.
  void SetLocked(std::string_view key, std::string_view value) {
    std::string name = FileName(key);
    // Only the empty key has an empty name, and its path would be the directory itself.
    if (name.empty()) throw Error(Kind::kInvalid, fmt::format("open {}: {}", base_dir_, ErrnoText(EISDIR)));
    if (value.size() > kMaxValueBytes) {
      throw Error(Kind::kInvalid, fmt::format("value of {} bytes is larger than {}", value.size(), kMaxValueBytes));
    }
    // Sealing comes before the temporary file exists, so a failure here leaves nothing to remove.
    std::string sealed = box_->Seal(value);
    std::string path = base_dir_ + "/" + name;
    // FileName never produces a dot, so this name cannot be that of a key's file. It is 12
    // characters longer than the key's name: where names may have 255, the longest key that can be
    // set has 180 bytes (240 characters).
    std::string tmp = base_dir_ + "/." + name + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw SysError("create", path, errno);
    // Takes errno as an argument because close and unlink may change it.
    auto fail = [&](std::string_view op, int err) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return SysError(op, path, err);
    };
    if (::fchmod(fd, 0600) != 0) throw fail("chmod", errno);
    std::size_t off = 0;
    // write may take only part of the data, so the loop goes on from what was accepted.
    while (off < sealed.size()) {
      ssize_t n = ::write(fd, sealed.data() + off, sealed.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fail("write", errno);
      }
      off += static_cast<std::size_t>(n);
    }
    // Without the sync before the rename, a crash could leave the key's name on data that never
    // reached the disk.
    if (::fsync(fd) != 0) throw fail("sync", errno);
    // Does not go through fail: on Linux the descriptor is gone even when close reports an error,
    // and must not be closed twice.
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw SysError("close", path, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw SysError("rename", path, err);
    }
  }

  std::string Path(std::string_view key) const {
    std::string name = FileName(key);
    return name.empty() ? base_dir_ : base_dir_ + "/" + name;
  }
  static Error NotFound() { return Error(Kind::kNotFound, std::string(kErrKeyNotFound), std::string(kErrKeyNotFound)); }

  std::string base_dir_;
  std::shared_ptr<const sealedbox::Box> box_;
  std::mutex mu_;
};

}  // namespace

std::string FileName(std::string_view key) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((key.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < key.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended into their neighbours. "foo" is
    // 0x666f6f, which splits into 25, 38, 61, 47 and gives "Zm9v".
    unsigned v = static_cast<unsigned char>(key[i]) << 16 | static_cast<unsigned char>(key[i + 1]) << 8 |
                 static_cast<unsigned char>(key[i + 2]);
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  // One byte left over gives two characters, two bytes give three; "=" fills up to four.
  if (key.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(key[i]) << 16;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (key.size() - i == 2) {
    unsigned v = static_cast<unsigned char>(key[i]) << 16 | static_cast<unsigned char>(key[i + 1]) << 8;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

std::shared_ptr<Manager> New(const std::string& base_dir, std::shared_ptr<const sealedbox::Box> box) {
  if (!box) throw vask::errors::Invalid("file key-value store needs a sealed box");
  MakeDirs(base_dir);
  std::string base = base_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  KeepPrivate(base);
  return std::make_shared<FileManager>(std::move(base), std::move(box));
}

}  // namespace sundrel::fskvstore
