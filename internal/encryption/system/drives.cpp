#include "internal/encryption/system/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cerrno>

#include <fmt/format.h>

#include "internal/encryption/system/phase.h"
#include "internal/encryption/system/progress.h"
#include "internal/fileops/file.h"
#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "internal/storage/command.h"
#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;
using vask::files::UniqueFd;

std::vector<std::string> SortedNames(int dir_fd, const std::string& path) {
  std::vector<std::string> names;
  for (auto& e : osext::ReadDirEntries(dir_fd, "open", path)) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void Walk(int dir_fd, const std::string& abs, const std::string& rel, const std::function<bool(std::string_view)>& skip,
          const std::function<std::string(std::string_view)>& key, ScanResult& out) {
  for (const std::string& name : SortedNames(dir_fd, abs)) {
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    std::string child_abs = abs + "/" + name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw osext::PathError("lstat", child_abs, errno);
    if (S_ISDIR(st.st_mode)) {
      if (skip && skip(child_rel)) continue;
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) throw osext::PathError("open", child_abs, errno);
      Walk(sub.Get(), child_abs, child_rel, skip, key, out);
      continue;
    }
    out.total += st.st_size;
    out.sizes[key ? key(child_rel) : std::string()] += st.st_size;
  }
}

}  // namespace

ScanResult ScanDir(const std::string& root, const std::function<bool(std::string_view)>& skip,
                   const std::function<std::string(std::string_view)>& key) {
  ScanResult out;
  try {
    if (skip && skip(".")) return out;
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw osext::PathError("open", root, errno);
    Walk(fd.Get(), zdpath::Clean(root), "", skip, key, out);
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

std::string ParseEntry(std::string_view rel) {
  std::size_t first = rel.find('/');
  if (first == std::string_view::npos) return {};
  std::size_t second = rel.find('/', first + 1);
  return std::string(rel.substr(0, second));
}

void CopyOwner(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    throw errs::Error(fmt::format("copy owner: stat {}", src), osext::PathError("stat", src, errno));
  }
  if (::chown(dst.c_str(), st.st_uid, static_cast<gid_t>(-1)) != 0) {
    throw errs::Error(fmt::format("copy owner: chown {}", dst), osext::PathError("chown", dst, errno));
  }
}

std::vector<std::string> GetDrivePaths(const zdpath::ServicePaths& paths, const std::string& dir,
                                       const std::string& share_dir) {
  std::vector<std::string> names;
  try {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw osext::PathError("open", dir, errno);
    names = SortedNames(fd.Get(), dir);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("failed to read dir {}", dir), e);
  }
  if (names.empty()) return {};
  zdpath::SplitServicePath split;
  try {
    split = paths.ParseServicePath(dir);
  } catch (const std::exception&) {
    throw errs::Invalid("not a valid dir for querying drive paths");
  }
  std::string cleaned = zdpath::Clean(dir);
  bool drive_root = cleaned == split.service_path->String() || (!share_dir.empty() && cleaned == zdpath::Clean(share_dir));
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (drive_root && (name == zdpath::kHomesDir || name.starts_with('.'))) continue;
    out.push_back(zdpath::Join({cleaned, name}));
  }
  return out;
}

std::vector<std::string> GetRemovedPersonalDrives(const zdpath::ServicePaths& paths, const std::string& pool_id,
                                                  const std::string& share_dir) {
  std::vector<std::string> out;
  const std::string trash = paths.GetServicePathUserTrashcanDir(pool_id);
  // A pool where no personal drive was ever removed has no such folder yet.
  struct stat st {};
  if (::lstat(trash.c_str(), &st) != 0 && errno == ENOENT) return out;
  for (std::string& p : GetDrivePaths(paths, trash, share_dir)) {
    try {
      if (fileops::RemovedPersonalDriveVersion(p) == 2) out.push_back(std::move(p));
    } catch (const std::exception&) {
      // not a removed drive folder
    }
  }
  return out;
}

std::vector<std::string> GetStoragePoolDrivePaths(const zdpath::ServicePaths& paths, const std::string& pool_id,
                                                  const std::string& share_dir) {
  std::string srv = paths.GetServicePathByStoragePoolID(pool_id)->String();
  std::vector<std::string> out = GetDrivePaths(paths, zdpath::Join({srv, zdpath::kHomesDir}), share_dir);
  for (std::string& p : GetDrivePaths(paths, srv, share_dir)) out.push_back(std::move(p));
  for (std::string& p : GetRemovedPersonalDrives(paths, pool_id, share_dir)) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> AllServiceStoragePoolIDs(const zdpath::ServicePaths& paths) {
  std::vector<zdpath::ServicePathPtr> srvs;
  try {
    srvs = paths.AllServicePaths();
  } catch (const std::exception& e) {
    throw errs::Error("get all service paths", e);
  }
  std::vector<std::string> ids;
  for (const auto& srv : srvs) ids.push_back(srv->StoragePoolID());
  return ids;
}

std::vector<std::string> GetAllStoragePoolDrivePaths(const zdpath::ServicePaths& paths, const std::string& share_dir) {
  std::vector<std::string> out;
  for (const auto& id : AllServiceStoragePoolIDs(paths)) {
    try {
      for (std::string& p : GetStoragePoolDrivePaths(paths, id, share_dir)) out.push_back(std::move(p));
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("get storage pool {} drive paths", id), e);
    }
  }
  return out;
}

std::vector<std::string> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw vask::errors::Newf(vask::errors::Kind::kInternal, "opendir {}: {}", dir, std::strerror(errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void CopyEntries(const std::vector<std::string>& copy_command, const std::string& src_dir, const std::string& dst_dir,
                 const std::string& sub, const ScanResult& scan, const std::shared_ptr<TimeModel>& model,
                 ProgressTracker& tracker) {
  std::vector<std::string> entries;
  try {
    entries = ReadDirNames(src_dir);
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "read dir {}", src_dir);
  }
  for (const auto& name : entries) {
    std::string src = src_dir + "/" + name, dst = dst_dir + "/" + name;
    std::vector<std::string> argv(copy_command.begin() + 1, copy_command.end());
    argv.push_back(src);
    argv.push_back(dst);
    auto started = std::chrono::steady_clock::now();
    storage::CommandResult r = storage::Command(vask::ctx::Background(), copy_command.front(), argv).CombinedOutput();
    if (!r.Ok()) throw CopyError(src, dst, r.output, *r.error);
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::int64_t size = 0;
    if (auto it = scan.sizes.find(sub + "/" + name); it != scan.sizes.end()) size = it->second;
    if (model) model->Update(SpeedSample(elapsed, size));
    tracker.Add(size);
  }
}

}  // namespace sundrel::encryption::system
