#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/drivepath/path.h"
#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/tool_run.h"
#include "internal/system/unencrypted_path.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/capability/capability.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;
using zdpath::UniqueFd;

namespace {

constexpr std::size_t kCopyChunk = 32 * 1024;
constexpr mode_t kFolderMode = 0770;
constexpr mode_t kFileMode = 0660;

std::string TempPath(const std::string& dst, std::string_view kind) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return zdpath::Join({zdpath::Dir(dst), fmt::format("Unconfirmed {}.{}", static_cast<std::uint32_t>(rng()), kind)});
}

bool LExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirFollow(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveAllQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw osext::PathError("rename", from, errno);
}

// Puts `tmp` in the place of `dst`: an existing destination is set aside
// first and restored when the final rename fails; removed only once `tmp`
// carries the name. `done` runs between the rename and the removal of the
// set-aside entry; its failure keeps that entry.
void SwapInto(const std::string& tmp, const std::string& dst, std::string_view rename_failure,
              const std::function<void()>& done = {}) {
  std::string aside;
  if (LExists(dst)) {
    aside = TempPath(dst, "replace");
    try {
      Rename(dst, aside);
    } catch (const Error& e) {
      throw Error("rename destination aside failed", e);
    }
  }
  try {
    Rename(tmp, dst);
  } catch (const Error& rename_err) {
    if (!aside.empty()) {
      try {
        Rename(aside, dst);
      } catch (const Error& restore_err) {
        throw Error(fmt::format("rename and restore failed: {}", restore_err.what()), rename_err);
      }
    }
    throw Error(std::string(rename_failure), rename_err);
  }
  if (done) done();
  if (!aside.empty()) RemoveAllQuietly(aside);
}

// Removes the temporary path whatever happens.
struct TempGuard {
  std::string path;
  ~TempGuard() { RemoveAllQuietly(path); }
};

// The byte copy of a tree owned by one user. Source and destination are
// reached through directory handles only; links, devices, pipes and sockets
// inside a copied folder are skipped, and a destination entry that is a link
// is replaced, never followed.
class PlainCopy {
 public:
  PlainCopy(const vask::ctx::Context& ctx, uid_t uid) : ctx_(ctx), uid_(uid) {}

  void Dir(int src_dir, const std::string& src_path, int dst_dir, const std::string& dst_path) {
    if (::fchown(dst_dir, uid_, static_cast<gid_t>(-1)) != 0) throw osext::PathError("chown", dst_path, errno);
    struct stat made {};
    if (::fstat(dst_dir, &made) == 0) made_.insert({made.st_dev, made.st_ino});
    for (const auto& entry : osext::ReadDirEntries(src_dir, "readdir", src_path)) {
      const std::string& name = entry.name;
      const std::string src_child = src_path + "/" + name;
      const std::string dst_child = dst_path + "/" + name;
      struct stat st {};
      if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("stat", src_child, errno);
      // A destination folder reached again through the source (it lies
      // inside it) is not copied into itself.
      if (made_.count({st.st_dev, st.st_ino}) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        UniqueFd s(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!s.Valid()) throw osext::PathError("open", src_child, errno);
        UniqueFd d = MakeDir(dst_dir, name, dst_child);
        Dir(s.Get(), src_child, d.Get(), dst_child);
      } else if (S_ISREG(st.st_mode)) {
        UniqueFd s(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!s.Valid()) throw osext::PathError("open", src_child, errno);
        File(s.Get(), dst_dir, name, dst_child);
      }
    }
  }

  // Creates (or opens) the folder `name` below `parent`, never through a link.
  static UniqueFd MakeDir(int parent, const std::string& name, const std::string& path) {
    if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) throw osext::PathError("mkdir", path, errno);
    UniqueFd d(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.Valid()) throw osext::PathError("mkdir", path, errno);
    return d;
  }

  void File(int src, int dst_dir, const std::string& name, const std::string& dst_path) {
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dst(::openat(dst_dir, name.c_str(), flags, kFileMode));
    if (!dst.Valid() && errno == ELOOP) {
      // A link in the destination's place is replaced by the copy.
      if (::unlinkat(dst_dir, name.c_str(), 0) == 0) dst = UniqueFd(::openat(dst_dir, name.c_str(), flags, kFileMode));
    }
    if (!dst.Valid()) throw Error("open file", osext::PathError("open", dst_path, errno));
    struct stat s {}, d {};
    if (::fstat(src, &s) == 0 && ::fstat(dst.Get(), &d) == 0 && s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
      return;  // the file itself: nothing to copy, and never truncated
    }
    try {
      if (::ftruncate(dst.Get(), 0) != 0) throw osext::PathError("truncate", dst_path, errno);
      CopyBytes(src, dst.Get(), dst_path);
    } catch (const Error& e) {
      ::unlinkat(dst_dir, name.c_str(), 0);
      throw Error("copy", e);
    }
    if (::fchown(dst.Get(), uid_, static_cast<gid_t>(-1)) != 0) throw osext::PathError("chown", dst_path, errno);
  }

 private:
  void CopyBytes(int src, int dst, const std::string& dst_path) {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      if (ctx_.Done()) throw Error(Kind::kCanceled, "context canceled", "ECANCELED");
      ssize_t n = ::read(src, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw osext::PathError("read", dst_path, errno);
      if (n == 0) return;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(dst, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw osext::PathError("write", dst_path, errno);
        off += w;
      }
    }
  }

  const vask::ctx::Context& ctx_;
  uid_t uid_;
  std::set<std::pair<dev_t, ino_t>> made_;
};

std::string_view RelArg(const std::string& rel) { return rel.empty() ? std::string_view("/") : std::string_view(rel); }

std::string ParentRel(const Bounded& b) {
  std::string parent = zdpath::Dir(b.rel);
  return parent == "/" ? std::string() : parent;
}

// The folder holding the item, opened beneath its drive root. The root
// itself is refused as an item (EBUSY): it is never copied onto, moved or
// replaced.
UniqueFd OpenParent(const Bounded& b) {
  if (b.rel.empty()) throw osext::PathError("open", b.path, EBUSY);
  return zdpath::OpenBeneath(b.root, RelArg(ParentRel(b)), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

uid_t LookUpUID(const std::string& owner) {
  try {
    return static_cast<uid_t>(osext::GetUserIDInt(owner));
  } catch (const std::exception& e) {
    throw Error("look up user", e);
  }
}

// The source opened beneath its drive root (links inside it followed; one
// leaving it is refused), with its status.
std::pair<UniqueFd, struct stat> OpenSource(const Bounded& b) {
  UniqueFd probe = zdpath::OpenBeneath(b.root, RelArg(b.rel), O_PATH | O_CLOEXEC);
  struct stat st {};
  if (::fstat(probe.Get(), &st) != 0) throw Error("stat", osext::PathError("stat", b.path, errno));
  int flags = S_ISDIR(st.st_mode) ? (O_RDONLY | O_DIRECTORY) : (O_RDONLY | O_NONBLOCK);
  UniqueFd fd;
  try {
    fd = zdpath::OpenBeneath(b.root, RelArg(b.rel), flags | O_CLOEXEC);
  } catch (const Error& e) {
    throw Error("open", e);
  }
  return {std::move(fd), st};
}

void CopyResource(const Client& fb, const vask::ctx::Context& ctx, const std::string& owner, const std::string& src,
                  const std::string& dst) {
  const uid_t uid = LookUpUID(owner);
  const Bounded sb = Locate(src);
  const Bounded db = Locate(dst);
  auto [src_fd, st] = OpenSource(sb);
  if (S_ISDIR(st.st_mode)) {
    try {
      fb.MkdirAll("", zdpath::Dir(db.path));
    } catch (const Error& e) {
      if (e.Has(vask::errors::codes::kPathEscapesRoot)) throw;
      throw Error("mkdir", e);
    }
    UniqueFd dir;
    if (db.rel.empty()) {
      dir = zdpath::OpenBeneath(db.root, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      UniqueFd parent = OpenParent(db);
      dir = PlainCopy::MakeDir(parent.Get(), zdpath::Base(db.path), db.path);
    }
    PlainCopy(ctx, uid).Dir(src_fd.Get(), sb.path, dir.Get(), db.path);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;  // devices and pipes are not copied
  UniqueFd parent;
  try {
    parent = OpenParent(db);
  } catch (const Error& e) {
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) throw;
    throw Error("open file", e);
  }
  PlainCopy(ctx, uid).File(src_fd.Get(), parent.Get(), zdpath::Base(db.path), db.path);
}

// A clone sharing the source's blocks, put in place of the destination.
void COWCopy(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst, const std::string& owner) {
  const uid_t uid = LookUpUID(owner);
  const Bounded sb = Locate(src);
  const Bounded db = Locate(dst);
  const std::string from = zdpath::ResolveBeneath(sb.root, RelArg(sb.rel));
  if (db.rel.empty()) throw osext::PathError("copy", db.path, EBUSY);
  // The clone is made in a folder proven to lie inside the drive.
  const std::string to = zdpath::Join({zdpath::ResolveBeneath(db.root, RelArg(ParentRel(db))), zdpath::Base(db.path)});
  TempGuard tmp{TempPath(to, "restore")};
  RunBoundToContext(ctx, {"/bin/cp", "-ar", "--reflink", "--", from, tmp.path}, "copy failed");
  if (::lchown(tmp.path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
    throw Error("chown failed", osext::PathError("chown", tmp.path, errno));
  }
  SwapInto(tmp.path, to, "atomic rename failed");
}

void MoveByMoveCommand(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) {
  RunBoundToContext(ctx, {"/bin/mv", "--", src, dst}, "move", {capability::kCapSysResource});
}

bool NotExist(const Error& e) { return e.Has("ENOENT"); }

// The moves tried, in order, when the plain rename fails.
struct MoveFallback {
  std::string_view name;
  std::function<bool(const std::string& src, const std::string& dst, const Error& err)> match;
  std::function<void(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst)> move;
};

const std::vector<MoveFallback>& MoveFallbacks() {
  static const std::vector<MoveFallback> fallbacks = {
      {"SameDriveCrossDeviceMoveFallback",
       [](const std::string& src, const std::string& dst, const Error& err) {
         return drivepath::IsInSameDrive(src, dst) && osext::IsInvalidCrossDeviceLinkError(&err);
       },
       [](const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) {
         const std::string from = system::GetUnencryptedPath(src);
         const std::string to = system::GetUnencryptedPath(dst);
         try {
           Rename(from, to);
         } catch (const Error& e) {
           if (!osext::IsQuotaExceededError(&e)) throw;
           MoveByMoveCommand(ctx, from, to);
         }
       }},
      {"SameDriveQuotaExceededMoveFallback",
       [](const std::string& src, const std::string& dst, const Error& err) {
         return drivepath::IsInSameDrive(src, dst) && osext::IsQuotaExceededError(&err);
       },
       MoveByMoveCommand},
      {"CopyMoveFallback", [](const std::string&, const std::string&, const Error& err) { return !NotExist(err); },
       [](const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) {
         TempGuard tmp{TempPath(dst, "move")};
         RunBoundToContext(ctx, {"/bin/cp", "-ar", "--", src, tmp.path}, "copy failed");
         SwapInto(tmp.path, dst, "rename failed", [&] {
           std::error_code ec;
           std::filesystem::remove_all(src, ec);
           if (ec) throw Error("remove source failed", osext::PathError("remove", src, ec.value()));
         });
       }},
  };
  return fallbacks;
}

UpdateResult Fail(std::string dst, int status, std::string message) {
  return {std::move(dst), status, std::make_exception_ptr(Error(status == 403 ? Kind::kForbidden : Kind::kInvalid, message))};
}

}  // namespace

void Client::MoveWithFallback(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) const {
  const Bounded sb = Locate(src);
  const Bounded db = Locate(dst);
  // A drive's root folder is neither moved nor replaced by a move (the copy
  // fallback would remove it).
  if (sb.rel.empty() || db.rel.empty()) {
    throw osext::PathError("rename (drive root)", sb.rel.empty() ? sb.path : db.path, EPERM);
  }
  try {
    MkdirAll("", zdpath::Dir(db.path));
  } catch (const Error& e) {
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) throw;
    throw Error("make parent dir err", e);
  }
  std::optional<Error> first;
  try {
    // Both parents are reached beneath their drive roots, so no link on
    // the way leads the move out of them.
    UniqueFd from = OpenParent(sb);
    UniqueFd to = OpenParent(db);
    if (::renameat(from.Get(), zdpath::Base(sb.path).c_str(), to.Get(), zdpath::Base(db.path).c_str()) != 0) {
      throw osext::PathError("rename", sb.path, errno);
    }
    return;
  } catch (const Error& e) {
    // A path leading out of its drive gets no fallback either.
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) throw;
    first = e;
  }
  logger_.Warnf("move resource err: {}", first->what());
  std::optional<Error> current = first;
  for (const auto& fallback : MoveFallbacks()) {
    if (!fallback.match(sb.path, db.path, *first)) continue;
    try {
      fallback.move(ctx, sb.path, db.path);
      return;
    } catch (const std::exception& e) {
      logger_.Warnf("move fallback ({}) err: {}", fallback.name, e.what());
      current = dynamic_cast<const Error*>(&e) ? *dynamic_cast<const Error*>(&e) : Error("move fallback", e);
    }
  }
  throw *current;
}

UpdateResult Client::CopyOrMoveResource(const vask::ctx::Context& ctx, const std::string& owner, const std::string& src,
                                        const std::string& dst_in, const UpdateOpt& opt) const {
  if (dst_in == "/" || src.empty()) return Fail(dst_in, 403, "invalid path");
  std::string rel;
  if (!zdpath::Rel(src, dst_in, rel)) return Fail(dst_in, 400, fmt::format("Rel: can't make {} relative to {}", dst_in, src));
  if (rel != "." && rel != ".." && !rel.starts_with("../")) return Fail(dst_in, 400, "source is parent");
  std::string dst = dst_in;
  try {
    struct stat st {};
    if (!opt.override && !opt.rename && ::stat(dst.c_str(), &st) == 0) {
      return {dst, 409, std::make_exception_ptr(Error(Kind::kConflict, "destination already exists"))};
    }
    if (opt.rename) dst = AddVersionSuffix(dst, IsDirFollow(src));
  } catch (const std::exception& e) {
    return {dst, ErrToStatusCode(&e), std::current_exception()};
  }
  if (opt.action == "copy") {
    // A copy onto the item itself (only reachable with override) is done.
    if (zdpath::Clean(src) == zdpath::Clean(dst)) return {dst, 200, nullptr};
    try {
      if (opt.cow) {
        try {
          COWCopy(ctx, src, dst, owner);
          return {dst, 200, nullptr};
        } catch (const std::exception& e) {
          logger_.Errorf("failed to copy on write resource from {} to {}: {}, falling back to regular copy", src, dst,
                         e.what());
        }
      }
      CopyResource(*this, ctx, owner, src, dst);
      return {dst, 200, nullptr};
    } catch (const std::exception& e) {
      logger_.Errorf("failed to copy resource from {} to {}: {}", src, dst, e.what());
      return {dst, ErrToStatusCode(&e), std::current_exception()};
    }
  }
  if (opt.action == "rename") {
    try {
      MoveWithFallback(ctx, src, dst);
      return {dst, 200, nullptr};
    } catch (const std::exception& e) {
      logger_.Errorf("failed to move resource from {} to {}: {}", src, dst, e.what());
      return {dst, ErrToStatusCode(&e), std::current_exception()};
    }
  }
  logger_.Errorf("unsupported file operation action: {}", opt.action);
  return Fail(dst, 400, "invalid action");
}

}  // namespace sundrel::filebrowser
