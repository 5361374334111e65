#include "platform/zdcd/encrypted_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/zdcd/ecryptfs_bind.h"
#include "platform/zdcd/gocryptfs.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {
namespace {

namespace errs = vask::errors;
using json = nlohmann::json;

constexpr const char* kSubFolders[] = {".data", ".trashcan", ".uploads"};

bool Real(const Options& o) { return o.gocryptfs || o.ecryptfs_binds; }

void Unmount(const Tree& tree, const Options& options, json& mounts, const std::string& point) {
  if (!mounts.contains(point)) return;
  if (Real(options)) UnbindPoint(tree, point);
  mounts.erase(point);
}

}  // namespace

void MountEncryptedFolder(const Tree& tree, const Options& options, json& mounts, const std::string& lower_rel,
                          const std::string& point_rel, const std::string& password, int type, bool read_only) {
  if (point_rel.empty()) throw errs::Error(errs::Kind::kInvalid, "the root cannot be a mount point");
  if (mounts.contains(point_rel)) {
    throw errs::Newf(errs::Kind::kConflict, "{} is mounted already", tree.Abs(point_rel));
  }
  tree.MakeDirs(point_rel, 0700);
  std::string fs = "recorded";
  if (options.gocryptfs) {
    read_only = read_only || FolderReadOnly(tree, lower_rel);
    GocryptfsMount(tree, lower_rel, point_rel, password, read_only);
    fs = "gocryptfs";
  } else if (options.ecryptfs_binds) {
    BindLowerOnPoint(tree, lower_rel, point_rel);
    fs = "bind";
  }
  mounts[point_rel] = {{"source", lower_rel}, {"kind", "ecryptfs"}, {"type", type}, {"fs", fs}, {"readonly", read_only}};
}

bool IsEncryptedDriveFolder(const Tree& tree, const std::string& rel) { return tree.IsDir(JoinRel(rel, ".encrypted")); }

bool IsSnapshotFolder(const std::string& rel) { return rel.find("/.snapshot/") != std::string::npos; }

void UnlockDriveFolder(const Tree& tree, const Options& options, json& mounts, const std::string& rel,
                       const std::string& password, int type) {
  std::string point = JoinRel(rel, ".unencrypted");
  if (mounts.contains(point)) return;
  // Unlocking never initialises: only an encryption does that, by its mount.
  if (options.gocryptfs && !GocryptfsInitialised(tree, JoinRel(rel, ".encrypted"))) {
    throw errs::Newf(errs::Kind::kInvalid, "{} is not an encrypted drive", tree.Abs(rel));
  }
  bool snapshot = IsSnapshotFolder(rel);
  MountEncryptedFolder(tree, options, mounts, JoinRel(rel, ".encrypted"), point, password, type, snapshot);
  std::vector<std::string> bound;
  try {
    for (const char* sub : kSubFolders) {
      if (snapshot && std::string_view(sub) != ".data") continue;
      std::string from = JoinRel(point, sub), to = JoinRel(rel, sub);
      if (!tree.IsDir(from) || !tree.IsDir(to)) continue;
      if (Real(options)) BindLowerOnPoint(tree, from, to);
      mounts[to] = {{"source", from}, {"kind", "ecryptfs"}, {"type", type}, {"fs", "bind"}};
      bound.push_back(to);
    }
  } catch (...) {
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
      try {
        Unmount(tree, options, mounts, *it);
      } catch (const std::exception&) {
        // left for a reset
      }
    }
    try {
      Unmount(tree, options, mounts, point);
    } catch (const std::exception&) {
      // left for a reset
    }
    throw;
  }
}

void LockDriveFolder(const Tree& tree, const Options& options, json& mounts, const std::string& rel) {
  for (const char* sub : kSubFolders) Unmount(tree, options, mounts, JoinRel(rel, sub));
  Unmount(tree, options, mounts, JoinRel(rel, ".unencrypted"));
}

namespace {

// The HYBRID mount type of the daemon protocol.
constexpr int kHybridMountType = 3;

void WriteBeneath(const Tree& tree, const std::string& rel, const std::string& content) {
  std::size_t slash = rel.rfind('/');
  if (slash != std::string::npos) tree.MakeDirs(rel.substr(0, slash), 0755);
  Fd fd = tree.Open(rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  for (std::size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.Get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errs::Newf(errs::Kind::kInternal, "write {}: {}", tree.Abs(rel), std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
}

// The path below a folder handle of the regular file with inode `ino`, or
// empty.
std::string FindInode(int dfd, ino_t ino, const std::string& prefix) {
  int dup = ::dup(dfd);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return "";
  }
  std::string found;
  std::vector<std::string> subs;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_ino == ino) {
      found = prefix + name;
      break;
    }
    if (S_ISDIR(st.st_mode)) subs.push_back(name);
  }
  ::closedir(d);
  for (std::size_t i = 0; found.empty() && i < subs.size(); ++i) {
    int sub = ::openat(dfd, subs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    found = FindInode(sub, ino, prefix + subs[i] + "/");
    ::close(sub);
  }
  return found;
}

}  // namespace

void LayOutHybridDrive(const Tree& tree, const Options& options, json& mounts, const std::string& rel,
                       const std::string& password, const std::map<std::string, std::string>& files) {
  if (!options.gocryptfs) throw errs::Error(errs::Kind::kInvalid, "hybrid drives need the gocryptfs mode");
  if (rel.empty()) throw errs::Error(errs::Kind::kInvalid, "the root cannot be a drive");
  for (const auto& [name, content] : files) {
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) {
      throw errs::Newf(errs::Kind::kInvalid, "file name {:?} is not a path below the drive's data", name);
    }
  }
  std::string lower = JoinRel(rel, ".encrypted"), point = JoinRel(rel, ".unencrypted");
  if (tree.Exists(lower)) throw errs::Newf(errs::Kind::kConflict, "{} is encrypted already", tree.Abs(rel));
  for (const char* sub : kSubFolders) tree.MakeDirs(JoinRel(rel, sub), 0755);
  tree.MakeDirs(lower, 0700);
  MountEncryptedFolder(tree, options, mounts, lower, point, password, kHybridMountType, false);
  try {
    for (const char* sub : kSubFolders) tree.MakeDirs(JoinRel(point, sub), 0755);
    for (const auto& [name, content] : files) WriteBeneath(tree, JoinRel(JoinRel(point, ".data"), name), content);
  } catch (...) {
    Unmount(tree, options, mounts, point);
    throw;
  }
  Unmount(tree, options, mounts, point);
  // Locked as the program leaves a drive: its data folder without permission bits.
  Fd data = tree.Open(JoinRel(rel, ".data"), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (::fchmod(data.Get(), 0) != 0) throw errs::Newf(errs::Kind::kInternal, "chmod {}: {}", tree.Abs(rel), std::strerror(errno));
  UnlockDriveFolder(tree, options, mounts, rel, password, kHybridMountType);
}

void DamageEncryptedFile(const Tree& tree, const json& mounts, const std::string& plain_rel) {
  struct stat st {};
  {
    Fd plain = tree.Open(plain_rel, O_RDONLY | O_NOFOLLOW);
    if (::fstat(plain.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      throw errs::Newf(errs::Kind::kInvalid, "{} is no regular file with content", tree.Abs(plain_rel));
    }
  }
  // Down through the binds to the gocryptfs mount and its lower folder.
  std::string at = plain_rel, lower;
  for (int hops = 0; hops < 8 && lower.empty(); ++hops) {
    std::string best;
    for (const auto& [point, rec] : mounts.items()) {
      if ((at == point || at.rfind(point + "/", 0) == 0) && point.size() > best.size()) best = point;
    }
    if (best.empty()) break;
    const json& rec = mounts.at(best);
    std::string source = rec.value("source", "");
    if (rec.value("fs", "") == "gocryptfs") {
      lower = source;
    } else if (rec.value("fs", "") == "bind") {
      at = source + at.substr(best.size());
    } else {
      break;
    }
  }
  if (lower.empty()) throw errs::Newf(errs::Kind::kInvalid, "{} lies in no encrypted folder", tree.Abs(plain_rel));
  // gocryptfs passes the inode numbers of its lower files through.
  Fd dir = tree.Open(lower, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  std::string cipher = FindInode(dir.Get(), st.st_ino, "");
  if (cipher.empty()) throw errs::Newf(errs::Kind::kNotFound, "no ciphertext of {} found", tree.Abs(plain_rel));
  Fd fd = tree.Open(JoinRel(lower, cipher), O_RDWR | O_NOFOLLOW);
  // The file id in the header (after the two version bytes) seeds every
  // block's authentication: flipped, no block opens any more.
  unsigned char id[16];
  if (::pread(fd.Get(), id, sizeof id, 2) != static_cast<ssize_t>(sizeof id)) {
    throw errs::Newf(errs::Kind::kInternal, "read the header of {}", tree.Abs(JoinRel(lower, cipher)));
  }
  for (auto& b : id) b ^= 0xff;
  if (::pwrite(fd.Get(), id, sizeof id, 2) != static_cast<ssize_t>(sizeof id) || ::fsync(fd.Get()) != 0) {
    throw errs::Newf(errs::Kind::kInternal, "write the header of {}", tree.Abs(JoinRel(lower, cipher)));
  }
}

}  // namespace sundrel::platform::zdcd
