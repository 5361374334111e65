#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/client.h"
#include "internal/fileops/file.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"

namespace sundrel::filebrowser {

using vask::errors::Error;
using zdpath::UniqueFd;
namespace codes = vask::errors::codes;

namespace {

constexpr mode_t kFolderMode = 0770;

std::string_view RelArg(std::string_view rel) { return rel.empty() ? std::string_view("/") : rel; }

std::string ParentRel(const std::string& rel) {
  std::string parent = zdpath::Dir(rel);
  return parent == "/" ? std::string() : parent;
}

// The user id of the owner, looked up once when the first level is made.
struct OwnerID {
  const std::string& name;
  std::optional<int> uid;
  int Get() {
    if (!uid) uid = osext::GetUserIDInt(name);
    return *uid;
  }
};

// 0 when the path is a folder (links inside the drive followed), ENOTDIR
// when it is something else, the failure's number otherwise; an escape out
// of the drive is thrown.
int StatFolder(const Bounded& b, const std::string& rel) {
  try {
    UniqueFd fd = zdpath::OpenBeneath(b.root, RelArg(rel), O_PATH);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  } catch (const Error& e) {
    if (e.Has(codes::kPathEscapesRoot)) throw;
    return e.Has("ENOENT") ? ENOENT : EIO;
  }
}

bool MkdirRel(const Bounded& b, const std::string& rel, mode_t mode, OwnerID& owner) {
  const std::string path = zdpath::Join({b.root, rel});
  int st = StatFolder(b, rel);
  if (st == 0) return false;
  if (st == ENOTDIR) throw osext::PathError("mkdir", path, ENOTDIR);
  // The root of the drive is never made here.
  if (rel.empty()) throw osext::PathError("mkdir", path, st == EIO ? ENOENT : st);
  const std::string parent = ParentRel(rel);
  bool created = false;
  if (!parent.empty()) created = MkdirRel(b, parent, mode, owner);
  UniqueFd parent_fd = zdpath::OpenBeneath(b.root, RelArg(parent), O_PATH | O_DIRECTORY);
  const std::string name = zdpath::Base(rel);
  if (::mkdirat(parent_fd.Get(), name.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else: fine, and not ours to chown.
    struct stat now {};
    if (::fstatat(parent_fd.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode)) return created;
    throw osext::PathError("mkdir", path, err);
  }
  if (!owner.name.empty()) {
    if (::fchownat(parent_fd.Get(), name.c_str(), static_cast<uid_t>(owner.Get()), static_cast<gid_t>(-1),
                   AT_SYMLINK_NOFOLLOW) != 0) {
      throw osext::PathError("chown", path, errno);
    }
  }
  return true;
}

}  // namespace

bool Client::MkdirAllWithOwner(const std::string& path, unsigned mode, const std::string& owner) const {
  const Bounded b = Locate(paths_, path);
  OwnerID id{owner, std::nullopt};
  return MkdirRel(b, b.rel, static_cast<mode_t>(mode), id);
}

bool Client::MkdirAll(const std::string& owner, const std::string& path) const {
  return MkdirAllWithOwner(path, kFolderMode, owner);
}

std::string Client::MkdirAllWithRename(const std::string& owner, const std::string& path) const {
  std::string free = AddVersionSuffix(path, true);
  MkdirAllWithOwner(free, kFolderMode, owner);
  return free;
}

std::string Client::AddVersionSuffix(const std::string& path, bool is_dir) const {
  const Bounded b = Locate(paths_, path);
  if (b.rel.empty()) return b.path;
  // The names are probed only in a folder that lies inside the drive.
  try {
    zdpath::ResolveBeneath(b.root, RelArg(ParentRel(b.rel)));
  } catch (const std::exception&) {
    return b.path;
  }
  return fileops::AddVersionSuffix(b.path, is_dir);
}

}  // namespace sundrel::filebrowser
