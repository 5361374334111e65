#include "pkg/fskvstore/fskvstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::fskvstore {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(err == ENOENT ? Kind::kNotFound : Kind::kInternal, fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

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
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw SysError("mkdir", path, err == EEXIST ? ENOTDIR : err);
    }
  }
}

class FileManager final : public Manager {
 public:
  explicit FileManager(std::string base) : base_dir_(std::move(base)) {}

  std::string Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    std::string path = Path(key);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) throw NotFound();
      throw Error(Kind::kInternal, "failed to get key", SysError("open", path, err));
    }
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw Error(Kind::kInternal, "failed to get key", SysError("read", path, err));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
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

  // Writes a temporary file beside the key's file and renames it over, so a
  // crash mid-write leaves the old value, never a truncated one.
  void Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    std::string name = FileName(key);
    if (name.empty()) {
      throw Error(Kind::kInvalid, "failed to set key", SysError("open", base_dir_, EISDIR));
    }
    std::string path = base_dir_ + "/" + name;
    std::string tmp = base_dir_ + "/." + name + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw Error(Kind::kInternal, "failed to set key", SysError("create", path, errno));
    auto fail = [&](std::string_view op, int err) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(Kind::kInternal, "failed to set key", SysError(op, path, err));
    };
    if (::fchmod(fd, 0600) != 0) throw fail("chmod", errno);
    std::size_t off = 0;
    while (off < value.size()) {
      ssize_t n = ::write(fd, value.data() + off, value.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fail("write", errno);
      }
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw fail("sync", errno);
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw Error(Kind::kInternal, "failed to set key", SysError("close", path, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw Error(Kind::kInternal, "failed to set key", SysError("rename", path, err));
    }
  }

 private:
  std::string Path(std::string_view key) const {
    std::string name = FileName(key);
    return name.empty() ? base_dir_ : base_dir_ + "/" + name;
  }
  static Error NotFound() { return Error(Kind::kNotFound, std::string(kErrKeyNotFound), std::string(kErrKeyNotFound)); }

  std::string base_dir_;
  std::mutex mu_;
};

}  // namespace

std::string FileName(std::string_view key) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((key.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < key.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(key[i]) << 16 | static_cast<unsigned char>(key[i + 1]) << 8 |
                 static_cast<unsigned char>(key[i + 2]);
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (key.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(key[i]) << 16;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (key.size() - i == 2) {
    unsigned v = static_cast<unsigned char>(key[i]) << 16 | static_cast<unsigned char>(key[i + 1]) << 8;
    out += {kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

std::shared_ptr<Manager> New(const std::string& base_dir) {
  MakeDirs(base_dir);
  std::string base = base_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return std::make_shared<FileManager>(std::move(base));
}

}  // namespace sundrel::fskvstore
