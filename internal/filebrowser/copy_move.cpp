#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

#include "internal/model/drivepath/path.h"
#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/errno_chain.h"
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

// A name for a temporary entry beside the destination.
std::string TempName(std::string_view kind) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format("Unconfirmed {}.{}", static_cast<std::uint32_t>(rng()), kind);
}

bool IsDirFollow(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One end of a move: the folder holding the item, opened beneath its root,
// and the item's name in it. Renames and tools act through the folder's
// handle, so a link swapped in on the way after it was opened redirects
// nothing.
struct End {
  UniqueFd dir;
  std::string name;
  std::string path;  // for messages

  bool Exists() const {
    struct stat st {};
    return ::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // How a tool reaches the entry `entry` of the folder: through this
  // process's handle, never through the folder's path.
  std::string ToolPath(const std::string& entry) const {
    return fmt::format("/proc/{}/fd/{}/{}", ::getpid(), dir.Get(), entry);
  }
  std::string ToolPath() const { return ToolPath(name); }
};

End OpenEnd(const Bounded& b) { return {OpenParent(b, O_RDONLY), zdpath::Base(b.path), b.path}; }

// The same place seen outside the drive's encryption layer: its folder is
// opened beneath the view of the drive's root, which the program derives
// from the root and users cannot reach.
Bounded UnencryptedView(const zdpath::ServicePaths& paths, const Bounded& b) {
  Bounded v = b;
  v.path = system::GetUnencryptedPath(paths, b.path);
  v.root = system::GetUnencryptedPath(paths, b.root);
  return v;
}

void RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to, const std::string& shown) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) throw osext::PathError("rename", shown, errno);
}

// Puts the entry `tmp` of the destination's folder in the destination's
// place: an existing destination is set aside first and restored when the
// final rename fails; removed only once `tmp` carries the name. `done` runs
// between the rename and the removal of the set-aside entry; its failure
// keeps that entry.
void SwapInto(const End& dst, const std::string& tmp, std::string_view rename_failure,
              const std::function<void()>& done = {}) {
  const int dir = dst.dir.Get();
  std::string aside;
  if (dst.Exists()) {
    aside = TempName("replace");
    try {
      RenameAt(dir, dst.name, dir, aside, dst.path);
    } catch (const Error& e) {
      throw Error("rename destination aside failed", e);
    }
  }
  try {
    RenameAt(dir, tmp, dir, dst.name, dst.path);
  } catch (const Error& rename_err) {
    if (!aside.empty()) {
      try {
        RenameAt(dir, aside, dir, dst.name, dst.path);
      } catch (const Error& restore_err) {
        throw Error(fmt::format("rename and restore failed: {}", restore_err.what()), rename_err);
      }
    }
    throw Error(std::string(rename_failure), rename_err);
  }
  if (done) done();
  if (!aside.empty()) {
    try {
      zdpath::RemoveTreeAt(dir, aside, dst.path);
    } catch (const std::exception&) {
    }
  }
}

// Removes the temporary entry of a folder whatever happens.
struct TempGuard {
  const End& at;
  std::string name;
  ~TempGuard() {
    try {
      zdpath::RemoveTreeAt(at.dir.Get(), name, at.path);
    } catch (const std::exception&) {
    }
  }
};

// The byte copy of a tree owned by one user. Source and destination are
// reached through directory handles only; links, devices, pipes and sockets
// inside a copied folder are skipped, and a destination entry that is a link
// is replaced, never followed.
class PlainCopy {
 public:
  // With `clone`, file contents are cloned (sharing the source's blocks)
  // instead of copied; a file system without clones fails the copy.
  PlainCopy(const vask::ctx::Context& ctx, uid_t uid, bool clone = false) : ctx_(ctx), uid_(uid), clone_(clone) {}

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

  // The copy is written under a temporary name in the destination folder,
  // flushed, and only then renamed over `name`: a failed or canceled copy
  // leaves an existing destination as it was. A link in the destination's
  // place is replaced by the rename, never written through.
  void File(int src, int dst_dir, const std::string& name, const std::string& dst_path) {
    struct stat s {}, d {};
    if (::fstat(src, &s) == 0 && ::fstatat(dst_dir, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0 &&
        s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
      return;  // the file itself: nothing to copy, and never touched
    }
    auto [dst, tmp_name] = CreateTemp(dst_dir, dst_path);
    try {
      CopyBytes(src, dst.Get(), dst_path);
      if (::fchown(dst.Get(), uid_, static_cast<gid_t>(-1)) != 0) throw osext::PathError("chown", dst_path, errno);
      if (::fsync(dst.Get()) != 0) throw osext::PathError("fsync", dst_path, errno);
      if (::renameat(dst_dir, tmp_name.c_str(), dst_dir, name.c_str()) != 0) {
        throw osext::PathError("rename", dst_path, errno);
      }
    } catch (const Error& e) {
      ::unlinkat(dst_dir, tmp_name.c_str(), 0);
      throw Error("copy", e);
    }
  }

 private:
  // A new file of a free temporary name in the folder, never through a link.
  static std::pair<UniqueFd, std::string> CreateTemp(int dir, const std::string& dst_path) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
      std::string tmp = fmt::format("Unconfirmed {}.copy", static_cast<std::uint32_t>(rng()));
      UniqueFd fd(::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
      if (fd.Valid()) return {std::move(fd), tmp};
      if (errno != EEXIST || attempt > 16) throw Error("open file", osext::PathError("open", dst_path, errno));
    }
  }

  void CopyBytes(int src, int dst, const std::string& dst_path) {
    if (clone_) {
      if (ctx_.Done()) throw Error(Kind::kCanceled, "context canceled", "ECANCELED");
      if (::ioctl(dst, FICLONE, src) != 0) throw osext::PathError("clone", dst_path, errno);
      return;
    }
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
  bool clone_;
  std::set<std::pair<dev_t, ino_t>> made_;
};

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
  UniqueFd probe = OpenItem(b, O_PATH);
  struct stat st {};
  if (::fstat(probe.Get(), &st) != 0) throw Error("stat", osext::PathError("stat", b.path, errno));
  int flags = S_ISDIR(st.st_mode) ? (O_RDONLY | O_DIRECTORY) : (O_RDONLY | O_NONBLOCK);
  UniqueFd fd;
  try {
    fd = OpenItem(b, flags);
  } catch (const Error& e) {
    throw Error("open", e);
  }
  return {std::move(fd), st};
}

void CopyResource(const Client& fb, const zdpath::ServicePaths& paths, const vask::ctx::Context& ctx,
                  const std::string& owner, const std::string& src, const std::string& dst) {
  const uid_t uid = LookUpUID(owner);
  const Bounded sb = Locate(paths, src);
  const Bounded db = Locate(paths, dst);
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
      UniqueFd parent = OpenParent(db, O_PATH);
      dir = PlainCopy::MakeDir(parent.Get(), zdpath::Base(db.path), db.path);
    }
    PlainCopy(ctx, uid).Dir(src_fd.Get(), sb.path, dir.Get(), db.path);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;  // devices and pipes are not copied
  UniqueFd parent;
  try {
    parent = OpenParent(db, O_PATH);
  } catch (const Error& e) {
    if (e.Has(vask::errors::codes::kPathEscapesRoot)) throw;
    throw Error("open file", e);
  }
  PlainCopy(ctx, uid).File(src_fd.Get(), parent.Get(), zdpath::Base(db.path), db.path);
}

// A clone sharing the source's blocks, put in place of the destination.
// Source and destination are reached through handles opened beneath their
// roots; a folder is cloned into a temporary folder beside the destination
// and exchanged with it only once complete.
void COWCopy(const zdpath::ServicePaths& paths, const vask::ctx::Context& ctx, const std::string& src,
             const std::string& dst, const std::string& owner) {
  const uid_t uid = LookUpUID(owner);
  const Bounded sb = Locate(paths, src);
  const Bounded db = Locate(paths, dst);
  if (db.rel.empty()) throw osext::PathError("copy", db.path, EBUSY);
  auto [src_fd, st] = OpenSource(sb);
  UniqueFd parent = OpenParent(db, O_PATH);
  const std::string name = zdpath::Base(db.path);
  if (S_ISREG(st.st_mode)) {
    PlainCopy(ctx, uid, true).File(src_fd.Get(), parent.Get(), name, db.path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw osext::PathError("copy", sb.path, EOPNOTSUPP);
  const std::string tmp = TempName("restore");
  if (::mkdirat(parent.Get(), tmp.c_str(), kFolderMode) != 0) throw osext::PathError("mkdir", db.path, errno);
  try {
    UniqueFd dir(::openat(parent.Get(), tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) throw osext::PathError("open", db.path, errno);
    PlainCopy(ctx, uid, true).Dir(src_fd.Get(), sb.path, dir.Get(), db.path);
    if (::renameat2(parent.Get(), tmp.c_str(), parent.Get(), name.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != ENOENT) throw Error("atomic rename failed", osext::PathError("rename", db.path, errno));
      if (::renameat(parent.Get(), tmp.c_str(), parent.Get(), name.c_str()) != 0) {
        throw Error("atomic rename failed", osext::PathError("rename", db.path, errno));
      }
      return;
    }
  } catch (...) {
    zdpath::RemoveTreeAt(parent.Get(), tmp, db.path);
    throw;
  }
  // The replaced destination now carries the temporary name.
  try {
    zdpath::RemoveTreeAt(parent.Get(), tmp, db.path);
  } catch (const std::exception&) {
  }
}

// The source entry as it is (a link is not followed), or its error.
void CheckSource(const End& src) {
  struct stat st {};
  if (::fstatat(src.dir.Get(), src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw osext::PathError("lstat", src.path, errno);
  }
}

// The move tool with the quota capability, reaching both entries through
// their folders' handles. -T: a destination that is a folder, or a link to
// one, is replaced and never moved into. Between mounts the tool would copy,
// and a copy that fails (a full disk) leaves a part of the file under the
// destination's name with the old destination gone: that move is refused as
// a cross-device rename and left to the copy fallback, which swaps a
// complete copy in.
void MoveByMoveCommand(const vask::ctx::Context& ctx, const End& src, const End& dst) {
  CheckSource(src);
  auto mount_of = [](const End& e) {
    struct statx st {};
    if (::statx(e.dir.Get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) throw osext::PathError("stat", e.path, errno);
    return (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
  };
  if (mount_of(src) != mount_of(dst)) throw osext::LinkError("rename", src.path, dst.path, EXDEV);
  RunBoundToContext(ctx, {"/bin/mv", "-T", "--", src.ToolPath(), dst.ToolPath()}, "move",
                    {capability::kCapSysResource});
}

bool NotExist(const Error& e) { return ChainHasErrno(e, {ENOENT}); }

// The moves tried, in order, when the plain rename fails: each gets both
// ends as located and as opened for that rename.
struct MoveFallback {
  std::string_view name;
  std::function<bool(const zdpath::ServicePaths& paths, const Bounded& src, const Bounded& dst, const Error& err)>
      match;
  std::function<void(const vask::ctx::Context& ctx, const zdpath::ServicePaths& paths, const Bounded& src,
                     const Bounded& dst, const End& from, const End& to)>
      move;
};

const std::vector<MoveFallback>& MoveFallbacks() {
  static const std::vector<MoveFallback> fallbacks = {
      {"SameDriveCrossDeviceMoveFallback",
       [](const zdpath::ServicePaths& paths, const Bounded& src, const Bounded& dst, const Error& err) {
         return model::drivepath::IsInSameDrive(paths, src.path, dst.path) &&
                osext::IsInvalidCrossDeviceLinkError(&err);
       },
       [](const vask::ctx::Context& ctx, const zdpath::ServicePaths& paths, const Bounded& src, const Bounded& dst,
          const End&, const End&) {
         const End from = OpenEnd(UnencryptedView(paths, src));
         const End to = OpenEnd(UnencryptedView(paths, dst));
         try {
           RenameAt(from.dir.Get(), from.name, to.dir.Get(), to.name, from.path);
         } catch (const Error& e) {
           if (!osext::IsQuotaExceededError(&e)) throw;
           MoveByMoveCommand(ctx, from, to);
         }
       }},
      {"SameDriveQuotaExceededMoveFallback",
       [](const zdpath::ServicePaths& paths, const Bounded& src, const Bounded& dst, const Error& err) {
         return model::drivepath::IsInSameDrive(paths, src.path, dst.path) && osext::IsQuotaExceededError(&err);
       },
       [](const vask::ctx::Context& ctx, const zdpath::ServicePaths&, const Bounded&, const Bounded&, const End& from,
          const End& to) {
         MoveByMoveCommand(ctx, from, to);
       }},
      {"CopyMoveFallback",
       [](const zdpath::ServicePaths&, const Bounded&, const Bounded&, const Error& err) { return !NotExist(err); },
       [](const vask::ctx::Context& ctx, const zdpath::ServicePaths&, const Bounded&, const Bounded&, const End& from,
          const End& to) {
         CheckSource(from);
         TempGuard tmp{to, TempName("move")};
         RunBoundToContext(ctx, {"/bin/cp", "-ar", "-T", "--", from.ToolPath(), to.ToolPath(tmp.name)}, "copy failed");
         SwapInto(to, tmp.name, "rename failed", [&] {
           try {
             zdpath::RemoveTreeAt(from.dir.Get(), from.name, from.path);
           } catch (const Error& e) {
             throw Error("remove source failed", e);
           }
         });
       }},
  };
  return fallbacks;
}

// The failure as the client may see it: every level of it with the drive
// roots (and their unencrypted views) and the tools' handle paths taken out
// of its text, so that it names paths relative to their drives; kinds and
// codes stay. The full text goes to the log only.
Error WithoutServerPaths(const Error& e, const std::vector<std::string>& roots) {
  auto scrub = [&](std::string text) {
    for (const auto& root : roots) {
      for (std::size_t at; !root.empty() && (at = text.find(root)) != std::string::npos;) text.erase(at, root.size());
    }
    const std::string proc = fmt::format("/proc/{}/fd/", ::getpid());
    for (std::size_t at; (at = text.find(proc)) != std::string::npos;) {
      std::size_t end = at + proc.size();
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      text.erase(at, end < text.size() && text[end] == '/' ? end + 1 - at : end - at);
    }
    return text;
  };
  if (!e.cause()) return Error(e.kind(), scrub(e.what()), e.code());
  std::string own = e.what();
  const std::string tail = std::string(": ") + e.cause()->what();
  if (own.ends_with(tail)) own.resize(own.size() - tail.size());
  return Error(e.kind(), scrub(own), WithoutServerPaths(*e.cause(), roots), e.code());
}

std::exception_ptr ForTheClient(const zdpath::ServicePaths& paths, const std::exception& e, const std::string& src,
                                const std::string& dst) {
  const auto* err = dynamic_cast<const Error*>(&e);
  if (!err) return std::make_exception_ptr(Error(Kind::kInternal, "file operation failed"));
  std::vector<std::string> roots;
  for (const std::string* p : {&src, &dst}) {
    try {
      const Bounded b = Locate(paths, *p);
      // The longer view first: it holds the root's name.
      roots.push_back(system::GetUnencryptedPath(paths, b.root));
      roots.push_back(b.root);
    } catch (const std::exception&) {
      roots.push_back(*p);
    }
  }
  return std::make_exception_ptr(WithoutServerPaths(*err, roots));
}

UpdateResult Fail(std::string dst, int status, std::string message) {
  return {std::move(dst), status, std::make_exception_ptr(Error(status == 403 ? Kind::kForbidden : Kind::kInvalid, message))};
}

}  // namespace

void Client::MoveWithFallback(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) const {
  const Bounded sb = Locate(paths_, src);
  const Bounded db = Locate(paths_, dst);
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
  End from, to;
  try {
    // Both parents are reached beneath their drive roots, so no link on
    // the way leads the move out of them; the rename and every fallback
    // work through these handles. A parent that cannot be reached so gets
    // no fallback either.
    from = OpenEnd(sb);
    to = OpenEnd(db);
  } catch (const Error& e) {
    if (!e.Has("ENOENT")) throw;
    first = e;
  }
  if (!first) {
    const int r = first_rename_
                      ? first_rename_(from.dir.Get(), from.name.c_str(), to.dir.Get(), to.name.c_str())
                      : ::renameat(from.dir.Get(), from.name.c_str(), to.dir.Get(), to.name.c_str());
    if (r == 0) return;
    // A link error, which the cross-device fallback asks for.
    first = osext::LinkError("rename", sb.path, db.path, errno);
  }
  logger_.Warnf("move resource err: {}", first->what());
  std::optional<Error> current = first;
  for (const auto& fallback : MoveFallbacks()) {
    if (!fallback.match(paths_, sb, db, *first)) continue;
    try {
      fallback.move(ctx, paths_, sb, db, from, to);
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
          COWCopy(paths_, ctx, src, dst, owner);
          return {dst, 200, nullptr};
        } catch (const std::exception& e) {
          logger_.Errorf("failed to copy on write resource from {} to {}: {}, falling back to regular copy", src, dst,
                         e.what());
        }
      }
      CopyResource(*this, paths_, ctx, owner, src, dst);
      return {dst, 200, nullptr};
    } catch (const std::exception& e) {
      logger_.Errorf("failed to copy resource from {} to {}: {}", src, dst, e.what());
      return {dst, ErrToStatusCode(&e), ForTheClient(paths_, e, src, dst)};
    }
  }
  if (opt.action == "rename") {
    try {
      MoveWithFallback(ctx, src, dst);
      return {dst, 200, nullptr};
    } catch (const std::exception& e) {
      logger_.Errorf("failed to move resource from {} to {}: {}", src, dst, e.what());
      return {dst, ErrToStatusCode(&e), ForTheClient(paths_, e, src, dst)};
    }
  }
  logger_.Errorf("unsupported file operation action: {}", opt.action);
  return Fail(dst, 400, "invalid action");
}

}  // namespace sundrel::filebrowser
