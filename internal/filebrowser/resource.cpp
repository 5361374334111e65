#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/drives/drive.h"
#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/errno_chain.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/natural_sort.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using vask::errors::Kind;
using zdpath::UniqueFd;
namespace codes = vask::errors::codes;

namespace {

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;
constexpr std::chrono::minutes kNFSRepairTimeLimit{30};
constexpr std::size_t kReadChunk = 64 * 1024;

// OpenBeneath takes "/" for the root itself.
std::string_view RelArg(std::string_view rel) { return rel.empty() ? std::string_view("/") : rel; }

model::Time ToTime(const struct statx_timestamp& ts) {
  return model::Time{std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec))};
}

// The element itself, not followed, through its parent's handle.
struct statx LstatIn(const Bounded& b, const std::string& rel, const std::string& path) {
  struct statx st {};
  if (rel.empty()) {
    UniqueFd fd = OpenFromRoot(b, "", O_PATH);
    if (::statx(fd.Get(), "", AT_EMPTY_PATH, kStatxMask, &st) != 0) throw osext::PathError("lstat", path, errno);
    return st;
  }
  UniqueFd parent = OpenFromRoot(b, zdpath::Dir(rel), O_PATH | O_DIRECTORY);
  if (::statx(parent.Get(), zdpath::Base(rel).c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) {
    throw osext::PathError("lstat", path, errno);
  }
  return st;
}

// The target of a link, resolved beneath the root; thrown when it cannot be
// reached (missing, or outside the drive).
struct statx FollowIn(const Bounded& b, const std::string& rel, const std::string& path) {
  UniqueFd fd = OpenFromRoot(b, rel, O_PATH);
  struct statx st {};
  if (::statx(fd.Get(), "", AT_EMPTY_PATH, kStatxMask, &st) != 0) throw osext::PathError("stat", path, errno);
  return st;
}

// A link target that is missing or lies outside the drive: the link stands
// for itself.
bool Unreachable(const Error& e) {
  return e.Has("ENOENT") || e.Has("ELOOP") || e.Has(codes::kPathEscapesRoot);
}

void SetTimes(model::Item& item, const struct statx& st, const std::string& path, std::vector<std::string>& errs) {
  if (st.stx_mask & STATX_ATIME) item.access_time = ToTime(st.stx_atime);
  if (st.stx_mask & STATX_CTIME) item.change_time = ToTime(st.stx_ctime);
  if (st.stx_mask & STATX_BTIME) {
    item.birth_time = ToTime(st.stx_btime);
  } else {
    errs.push_back(fmt::format("get btime {}: not supported", path));
  }
}

// The entry as the record shows it. For the read entry itself a link keeps
// its own name, mode and modification time; a listed child takes every
// attribute from its target. Times come from the target when it is reached.
model::Item MakeItem(std::string name, std::string path, const struct statx& self, const struct statx* target,
                     bool child, std::vector<std::string>& time_errs) {
  model::Item item;
  const struct statx& eff = target != nullptr ? *target : self;
  const struct statx& shown = child ? eff : self;
  item.extension = ExtensionOf(name);
  item.name = std::move(name);
  item.path = std::move(path);
  item.is_symlink = S_ISLNK(self.stx_mode);
  item.is_dir = S_ISDIR(eff.stx_mode);
  item.size = static_cast<std::int64_t>(eff.stx_size);
  item.mode = ModeValue(shown.stx_mode);
  item.modify_time = ToTime(shown.stx_mtime);
  if (item.is_symlink && target == nullptr) {
    time_errs.push_back(fmt::format("statx {}: no such file or directory", item.path));
  } else {
    SetTimes(item, eff, item.path, time_errs);
  }
  return item;
}

// Up to n first bytes; false when the file cannot be opened or read.
bool ReadFirstBytes(const Bounded& b, const std::string& rel, std::string& out) {
  out.clear();
  try {
    // Non-blocking, so that a pipe or device never holds the reader.
    UniqueFd fd = OpenFromRoot(b, rel, O_RDONLY | O_NONBLOCK);
    return ReadSniffBytes(fd.Get(), out);
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
}

// Reads the whole file once; its content is not kept.
void ReadWhole(const Bounded& b, const std::string& rel, const std::string& path) {
  UniqueFd fd = OpenFromRoot(b, rel, O_RDONLY | O_NONBLOCK);
  std::vector<char> buf(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw osext::PathError("read", path, errno);
    if (n == 0) return;
  }
}

bool IsFifo(const struct statx& st) { return S_ISFIFO(st.stx_mode); }

std::string JoinErrors(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += '\n';
    out += e;
  }
  return out;
}

// The entry names of a folder in name order; takes the handle over.
std::vector<std::string> ReadNames(UniqueFd fd, const std::string& path) {
  std::vector<std::string> names;
  for (auto& e : osext::ReadDirEntries(fd.Get(), "readdirent", path)) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

checker::Checker GetChecker(const Opt& opt) {
  if (opt.hide_dot_files) return checker::New(checker::WithDotFileChecker);
  return checker::New();
}

Client::Client(const zdpath::ServicePaths& paths, vask::logger::Logger logger, std::shared_ptr<DriveLockChecker> locks)
    : paths_(paths), logger_(std::move(logger)), locks_(std::move(locks)), sniffer_(std::make_unique<ContentSniffer>()) {}

Client::~Client() = default;

model::Resource Client::GetResource(const std::string& path) const { return GetResourceWithError(path, Opt{}); }

model::Resource Client::GetResourceNoExpand(const std::string& path) const {
  Opt opt;
  opt.no_expand = true;
  return GetResourceWithError(path, opt);
}

model::Resource Client::GetResource(const std::string& path, const WalkRoot& root) const {
  Opt opt;
  opt.walk_root = root;
  return GetResourceWithError(path, opt);
}

model::Resource Client::GetResourceNoExpand(const std::string& path, const WalkRoot& root) const {
  Opt opt;
  opt.no_expand = true;
  opt.walk_root = root;
  return GetResourceWithError(path, opt);
}

model::Resource Client::GetResourceWithError(const std::string& raw_path, const Opt& opt) const {
  const Bounded located = Locate(paths_, raw_path);
  const Bounded b = opt.walk_root ? BelowWalkRoot(*opt.walk_root, located) : located;
  const checker::Checker check = GetChecker(opt);
  if (!check.Check(b.path)) throw Error(Kind::kForbidden, "permission denied", "EACCES");

  struct statx self = LstatIn(b, b.rel, b.path);
  std::optional<struct statx> target;
  if (S_ISLNK(self.stx_mode)) {
    try {
      target = FollowIn(b, b.rel, b.path);
    } catch (const Error& e) {
      if (!Unreachable(e)) throw;
    }
  }
  const struct statx& eff = target ? *target : self;

  std::vector<std::string> time_errs;
  model::Resource res;
  res.item = MakeItem(zdpath::Base(b.path), b.path, self, target ? &*target : nullptr, false, time_errs);
  if (!time_errs.empty()) logger_.Debugf("failed to get file time: {}", JoinErrors(time_errs));

  if (res.item.is_dir) {
    if (opt.no_expand) return res;
    UniqueFd dir = OpenFromRoot(b, b.rel, O_RDONLY | O_DIRECTORY);
    // Each child is read through the handle of the folder that was listed.
    UniqueFd dir_fd(::fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0));
    if (!dir_fd) throw osext::PathError("dup", b.path, errno);
    std::vector<std::string> names = ReadNames(std::move(dir), b.path);
    std::vector<std::string> child_errs;
    res.items.reserve(names.size());
    for (const auto& name : names) {
      std::string child_path = zdpath::Join({b.path, name});
      if (!check.Check(child_path)) continue;
      struct statx cst {};
      if (::statx(dir_fd.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &cst) != 0) {
        if (errno == ENOENT) continue;  // vanished while listed
        throw osext::PathError("lstat", child_path, errno);
      }
      std::optional<struct statx> ctarget;
      if (S_ISLNK(cst.stx_mode)) {
        try {
          ctarget = FollowIn(b, b.rel + "/" + name, child_path);
        } catch (const std::exception&) {
        }
      }
      model::Item item = MakeItem(name, child_path, cst, ctarget ? &*ctarget : nullptr, true, child_errs);
      if (item.is_dir) {
        ++res.num_dirs;
      } else {
        ++res.num_files;
        const struct statx& ceff = ctarget ? *ctarget : cst;
        if (item.is_symlink && !ctarget) {
          item.type = kTypeInvalidLink;
        } else if (IsFifo(ceff)) {
          item.type = kTypeBlob;
        } else {
          // No bytes are read in a listing: the extension alone decides.
          std::string mime = MimeTypeByExtension(item.extension);
          item.type = ClassifyType(mime.empty() ? "text/plain" : mime, {}, item.size);
        }
      }
      res.items.push_back(std::move(item));
    }
    if (!child_errs.empty()) logger_.Debugf("failed to get file time: {}", JoinErrors(child_errs));
    SortItems(res.items);
    return res;
  }

  if (IsFifo(eff)) {
    res.item.type = kTypeBlob;
    return res;
  }
  std::string mime = MimeTypeByExtension(res.item.extension);
  std::string bytes;
  bool read = ReadFirstBytes(b, b.rel, bytes);
  if (opt.no_expand) {
    if (!read) {
      res.item.type = kTypeBlob;
      return res;
    }
    res.item.type = ClassifyType(mime.empty() ? sniffer_->Sniff(bytes) : mime, bytes, res.item.size);
    return res;
  }
  // Unreadable first bytes sniff as no bytes at all; a text file must then
  // be readable as a whole.
  res.item.type = ClassifyType(mime.empty() ? sniffer_->Sniff(bytes) : mime, bytes, res.item.size);
  if (res.item.type == kTypeText) ReadWhole(b, b.rel, b.path);
  return res;
}

model::Resource Client::GetResourceAndHandleNFSPermissionError(const std::string& path, bool nfs_isolated) const {
  try {
    return GetResource(path);
  } catch (const Error& first) {
    if (nfs_isolated || !nfs_repairer_ || !ChainHasErrno(first, {EACCES, EPERM})) {
      throw Error("get resource failed", first);
    }
    bool nfs_owned = false;
    try {
      const Bounded b = Locate(paths_, path);
      UniqueFd start;
      std::string owner;
      try {
        UniqueFd followed = zdpath::OpenBeneath(b.root, RelArg(b.rel), O_PATH);
        struct stat st {};
        if (::fstat(followed.Get(), &st) != 0) throw osext::PathError("stat", b.path, errno);
        owner = osext::GetOwnerByFileInfo(&st);
        // The walk starts from the entry itself, held by its handle, so a
        // link swapped in under its name cannot lead it elsewhere.
        start = zdpath::OpenBeneath(b.root, RelArg(b.rel), O_PATH | O_NOFOLLOW);
      } catch (const std::exception& e) {
        throw Error("get owner failed", e);
      }
      nfs_owned = owner == nfs_repairer_->NFSUser();
      if (nfs_owned) {
        try {
          nfs_repairer_->CheckNFSPermissionAndChmodAll(start.Get(), b.path, kNFSRepairTimeLimit);
        } catch (const std::exception& e) {
          throw Error("change perms failed", e);
        }
      }
    } catch (const std::exception& step) {
      // The failed step is only logged: the caller sees the read's failure.
      logger_.Debugf("nfs permission repair of {} failed: {}", path, step.what());
      throw Error("check NFS permission failed", first);
    }
    if (!nfs_owned) throw Error("get resource failed", first);
    try {
      return GetResource(path);
    } catch (const Error& again) {
      throw Error("get resource failed", again);
    }
  }
}

}  // namespace sundrel::filebrowser
