/*
 * Answers a download request with a file's content, or hands a folder on to DownloadDir. A path is
 * first located in its drive; when the request carries a walk root, an item held open by handle,
 * BelowWalkRoot restates the path relative to that item. OpenFromRoot then opens it beneath
 * whichever root applies. The item is first opened with O_PATH to learn its kind, and that same
 * handle is reopened for reading, so the name is not looked up twice.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/download.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/fileops/file.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using zdpath::UniqueFd;
namespace http = vask::http::server;

// The returned path means something only while root.fd stays open, so the WalkRoot must outlive
// each use of it.
std::string HandlePath(const WalkRoot& root) {
  if (!root.fd || !root.fd->Valid()) throw Error(vask::errors::Kind::kInternal, "walk root: no open folder");
  return fmt::format("/proc/self/fd/{}", root.fd->Get());
}

// Gives an empty string for the root itself, else the rest with its leading slash. With the root
// "/d/f", "/d/f/a" gives "/a", while "/d/fa" has no slash after the prefix and throws.
std::string BelowWalkRoot(const WalkRoot& root, const std::string& path) {
  const std::string top = zdpath::Clean(root.path);
  if (path == top) return std::string();
  if (top == "/") return path;
  if (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/') return path.substr(top.size());
  throw Error(vask::errors::Kind::kForbidden, fmt::format("{}: {}", vask::errors::codes::kPathEscapesRoot, path),
              std::string(vask::errors::codes::kPathEscapesRoot));
}

// When the held item is a file, nothing can lie below it, so a remaining path fails with ENOTDIR.
// Setting file_root tells OpenFromRoot to reopen the handle itself.
Bounded BelowWalkRoot(const WalkRoot& root, const Bounded& b) {
  Bounded out = b;
  out.rel = BelowWalkRoot(root, b.path);
  if (!root.is_dir && !out.rel.empty()) throw osext::PathError("open", b.path, ENOTDIR);
  out.root = HandlePath(root);
  out.file_root = !root.is_dir;
  return out;
}

UniqueFd OpenFromRoot(const Bounded& b, std::string_view rel, int flags) {
  if (!b.file_root) return zdpath::OpenBeneath(b.root, rel.empty() ? std::string_view("/") : rel, flags);
  if ((!rel.empty() && rel != "/") || (flags & O_DIRECTORY)) throw osext::PathError("open", b.path, ENOTDIR);
  // The held file was opened without following any link: reopening it
  // through its handle reads that file, whatever its name now stands for.
  UniqueFd fd(::open(b.root.c_str(), (flags & ~(O_NOFOLLOW | O_CREAT)) | O_CLOEXEC));
  if (!fd) throw osext::PathError("open", b.path, errno);
  return fd;
}

// is_dir comes from the open handle, not from a second look at the path, so it describes the item
// really held. Copies of a WalkRoot share the descriptor, which closes with the last of them.
WalkRoot Client::OpenWalkRoot(const std::string& path) const {
  const Bounded b = Locate(paths_, path);
  WalkRoot root;
  root.path = b.path;
  auto fd = std::make_shared<UniqueFd>(
      zdpath::OpenBeneathNoLinks(b.root, b.rel.empty() ? std::string_view("/") : std::string_view(b.rel),
                                 O_PATH | O_CLOEXEC));
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) throw osext::PathError("stat", b.path, errno);
  root.is_dir = S_ISDIR(st.st_mode);
  root.fd = std::move(fd);
  return root;
}

// Device and inode together identify a file. Both handles stay open during the comparison, so
// neither inode can be freed and reused meanwhile.
bool Client::SameItemBelow(const WalkRoot& root, const std::string& path) const {
  const Bounded located = Locate(paths_, path);
  const Bounded below = BelowWalkRoot(root, located);
  UniqueFd walked = OpenFromRoot(below, below.rel, O_PATH | O_CLOEXEC);
  UniqueFd in_drive = OpenFromRoot(located, located.rel, O_PATH | O_CLOEXEC);
  struct stat a {}, b {};
  if (::fstat(walked.Get(), &a) != 0 || ::fstat(in_drive.Get(), &b) != 0) throw osext::PathError("stat", path, errno);
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Client::Client(const zdpath::ServicePaths& paths, vask::logger::Logger logger, std::shared_ptr<DriveLockChecker> locks,
               std::shared_ptr<ArchiveStore> archives, std::shared_ptr<drives::NFSPermissionRepairer> nfs_repairer)
    : Client(paths, std::move(logger), std::move(locks)) {
  archives_ = std::move(archives);
  nfs_repairer_ = std::move(nfs_repairer);
}

// Slashes in the name are encoded by hand between the escaped pieces: "a/b c" becomes "a%2Fb%20c".
std::string ContentDispositionValue(std::string_view name) {
  std::string escaped;
  for (std::size_t i = 0;;) {
    std::size_t slash = name.find('/', i);
    escaped += fileops::EscapeUrlPathSegments(name.substr(i, slash == std::string_view::npos ? slash : slash - i));
    if (slash == std::string_view::npos) break;
    escaped += "%2F";
    i = slash + 1;
  }
  return "attachment; filename*=utf-8''" + escaped;
}

int Client::DownloadResource(http::Request& req, http::ResponseWriter& w, const std::string& path,
                             const ArchiveOpt& opt) const {
  UniqueFd probe;
  struct stat st {};
  try {
    // Links inside the drive, or inside the walk root, are followed; one
    // that leaves it is refused.
    const Bounded located = Locate(paths_, path);
    const Bounded b = opt.walk_root ? BelowWalkRoot(*opt.walk_root, located) : located;
    probe = OpenFromRoot(b, b.rel, O_PATH | O_CLOEXEC);
    if (::fstat(probe.Get(), &st) != 0) throw osext::PathError("stat", path, errno);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to download resource: {}", e.what());
    return ErrToStatusCode(&e);
  }
  const std::string name = zdpath::Base(path);
  // A FIFO is answered with the name header and no content. It is never opened for reading.
  if (S_ISFIFO(st.st_mode)) {
    w.Header().Set("Content-Disposition", ContentDispositionValue(name));
    return 200;
  }
  if (S_ISDIR(st.st_mode)) return DownloadDir(req, w, path, opt);

  // Reopened for reading through the handle already proven to lie inside.
  UniqueFd fd(::open(fmt::format("/proc/self/fd/{}", probe.Get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
    Error e = osext::PathError("open", path, errno);
    logger_.Errorf("failed to download file: {}", e.what());
    return 500;
  }
  auto& h = w.Header();
  h.Set("Content-Disposition", ContentDispositionValue(name));
  h.Set("Cache-Control", "private");
  h.Set("X-Accel-Buffering", "no");
  ServeFile(req, w, fd.Get(), st, [&] {
    std::string mime = MimeTypeByExtension(ExtensionOf(name));
    if (!mime.empty()) return mime;
    std::string head(kSniffLength, '\0');
    // pread leaves the file offset alone. A short file shrinks the buffer to what was read, and a
    // failed read leaves it empty.
    ssize_t n = ::pread(fd.Get(), head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return sniffer_->Sniff(head);
  });
  // ServeFile settles the status the client sees; a range request answered with 206 still returns
  // 200 here.
  return 200;
}

}  // namespace sundrel::filebrowser
