#include "internal/remotebackup/local_destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <filesystem>

#include <fmt/format.h>

#include "internal/model/basic.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/group_repair.h"
#include "internal/zdpath/beneath.h"
#include "pkg/osext/osext.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;

namespace {
std::string Clean(std::string_view p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

bool LocalPathsOverlap(std::string_view src, std::string_view dst) {
  const std::string s = Clean(src), d = Clean(dst);
  if (s == d) return true;
  const std::string prefix = s == "/" ? s : s + "/";
  return d.rfind(prefix, 0) == 0;
}

LocalDestinations::LocalDestinations(const drives::Drives& registry, const zdpath::ServicePaths& paths,
                                     DriveLockTest* locks, IsConsoleOwner is_owner, DataPathFn data_path)
    : registry_(registry),
      paths_(paths),
      locks_(locks),
      is_owner_(std::move(is_owner)),
      data_path_(std::move(data_path)) {}

ResolvedDestination LocalDestinations::Resolve(std::string_view path, const std::string& user_id) const {
  const auto slash = path.find('/');
  const std::string drive_id(path.substr(0, slash));
  const std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
  if (drive_id.empty()) throw ErrInvalidLocalRemotePath();
  // Drive ids are UUIDs: any other first part names no drive.
  if (!model::Uuid::Parse(drive_id)) throw ErrDstNotFound();
  // The folder stays inside the drive: no ".." step may lead out of it.
  for (const auto& part : std::filesystem::path(rest)) {
    if (part == "..") throw ErrInvalidLocalRemotePath();
  }
  const ValidDrive valid = ValidateDriveForBackup(registry_, paths_, drive_id, locks_, data_path_);
  if (valid.drive.IsPersonalDrive()) {
    if (valid.drive.owner_id != user_id) throw ErrInsufficientAccess();
  } else {
    const bool owner = is_owner_ ? is_owner_(user_id) : false;
    if (!registry_.CheckUserPermission(user_id, valid.drive.id, owner, model::PermissionUpload)) {
      throw ErrInsufficientAccess();
    }
  }
  ResolvedDestination r{valid.drive, valid.data_path, valid.data_path, rest};
  if (!rest.empty()) r.full_path = (std::filesystem::path(valid.data_path) / rest).string();
  return r;
}

std::vector<model::DirEntry> LocalDestinations::List(std::string_view path, const std::string& user_id) const {
  std::vector<model::DirEntry> out;
  if (path.empty()) {
    for (const auto& d : registry_.ListUserDrives(user_id)) out.push_back({d.id, d.name, ""});
    return out;
  }
  const auto dst = Resolve(path, user_id);
  if (dst.drive.type != drives::kDriveTypeUSB && locks_ != nullptr && locks_->IsResourceDriveLocked(dst.full_path)) {
    throw ErrDstDriveLocked();
  }
  zdpath::UniqueFd dir;
  try {
    dir = zdpath::OpenBeneathNoLinks(dst.data_path, dst.rel.empty() ? "." : dst.rel, O_RDONLY | O_DIRECTORY);
  } catch (const errs::Error& e) {
    if (e.Has("ENOENT") || e.Has("ENOTDIR")) throw ErrDirectoryNotFound();
    throw;
  }
  std::string base(path);
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& e : osext::ReadDirEntries(dir.Get(), "list", dst.full_path)) {
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dir.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back({base + "/" + e.name, e.name, ""});
  }
  return out;
}

namespace {

// helpers-check: allow a relative path's parent ("." at the top) and its last name
std::pair<std::string, std::string> SplitLast(const std::string& rel) {
  std::string r = rel;
  while (!r.empty() && r.back() == '/') r.pop_back();
  const auto slash = r.rfind('/');
  if (slash == std::string::npos) return {".", r};
  return {r.substr(0, slash), r.substr(slash + 1)};
}

// The parent folder of `rel` beneath `root`, made where missing; every step
// goes through a handle and no link is followed.
zdpath::UniqueFd OpenParentMaking(const std::string& root, const std::string& parent) {
  zdpath::UniqueFd fd = zdpath::OpenBeneathNoLinks(root, ".", O_RDONLY | O_DIRECTORY);
  for (const auto& part : std::filesystem::path(parent)) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "/") continue;
    if (::mkdirat(fd.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      throw osext::PathError("mkdir", (std::filesystem::path(root) / parent).string(), errno);
    }
    const int next = ::openat(fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw osext::PathError("open", (std::filesystem::path(root) / parent).string(), errno);
    fd = zdpath::UniqueFd(next);
  }
  return fd;
}

}  // namespace

void LocalDestinations::MoveDir(std::string_view src, std::string_view dst, const std::string& user_id) const {
  const auto from = Resolve(src, user_id);
  const auto to = Resolve(dst, user_id);
  if (from.drive.id != to.drive.id || from.rel.empty() || to.rel.empty()) throw ErrInvalidLocalRemotePath();
  if (locks_ != nullptr && locks_->IsResourceDriveLocked(from.full_path)) throw ErrSrcLocked();
  if (locks_ != nullptr && locks_->IsResourceDriveLocked(to.full_path)) throw ErrDstDriveLocked();
  const auto [src_parent, src_name] = SplitLast(from.rel);
  const auto [dst_parent, dst_name] = SplitLast(to.rel);
  zdpath::UniqueFd sp;
  try {
    sp = zdpath::OpenBeneathNoLinks(from.data_path, src_parent, O_RDONLY | O_DIRECTORY);
  } catch (const errs::Error& e) {
    if (e.Has("ENOENT") || e.Has("ENOTDIR")) throw ErrDirectoryNotFound();
    throw;
  }
  const zdpath::UniqueFd dp = OpenParentMaking(to.data_path, dst_parent);
  if (::renameat2(sp.Get(), src_name.c_str(), dp.Get(), dst_name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) throw ErrDirAlreadyExists();
    if (err == ENOENT) throw ErrDirectoryNotFound();
    throw osext::PathError("rename", from.full_path, err);
  }
}

LocalRunPlan LocalDestinations::PreSync(const vask::ctx::Context& ctx, vask::database::Executor& db,
                                        const model::RemoteBackupTask& task, const std::string& user_name,
                                        const LocalRunSettings& settings, const vask::logger::Logger& log) const {
  ResolvedDestination dst;
  try {
    dst = Resolve(task.destination_dir, task.user_id.String());
  } catch (const std::exception& e) {
    throw errs::Error("resolve destination path", e);
  }
  // The run makes only its own last folder: the folder the task names must
  // be there. Looked for beneath the drive through handles; a missing one is
  // told as the task names it, not by its place on disk. Other failures are
  // left to the run's own check of the destination.
  if (!dst.rel.empty()) {
    try {
      (void)zdpath::OpenBeneathNoLinks(dst.data_path, SplitLast(dst.rel).first, O_RDONLY | O_DIRECTORY);
    } catch (const errs::Error& e) {
      if (e.Has("ENOENT")) {
        throw errs::Error(errs::Kind::kNotFound,
                          fmt::format("{}: {}", ErrDstNotFound().what(), SplitLast(task.destination_dir).first),
                          std::string(kDstNotFound));
      }
    }
  }
  const bool usb = dst.drive.type == drives::kDriveTypeUSB;
  const std::string id = task.basic.id.String();
  if (!task.gid_orphan_repaired && !usb) {
    std::size_t changed = 0;
    std::optional<std::string> failure;
    try {
      changed = RepairGidOrphanedDirsBeneath(ctx, dst.data_path, dst.rel, settings.drive_gid);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      log.Warnf("local backup task {}: gid repair walk of {} encountered errors ({} directories repaired despite "
                "them): {}", id, dst.full_path, changed, *failure);
    } else if (changed == 0) {
      log.Debugf("local backup task {}: gid repair walk of {} found no directories with incorrect group ownership",
                 id, dst.full_path);
    } else {
      log.Infof("local backup task {}: repaired {} directories with incorrect group ownership under {}", id,
                changed, dst.full_path);
    }
    // A stopped walk is tried again next run; any other outcome counts.
    if (!ctx.Done()) {
      try {
        db.Exec("UPDATE remote_backup_tasks SET gid_orphan_repaired = true, updated_at = now() WHERE id = $1",
                {id});
      } catch (const std::exception& e) {
        log.Warnf("local backup task {}: failed to persist gid repair completion flag: {}", id, e.what());
      }
    }
  }
  LocalRunPlan plan;
  plan.destination = dst.full_path;
  plan.writable_root = dst.data_path;
  plan.overwrite = {"local", ":local", {}};
  if (!usb) {
    plan.extra_args.push_back("--metadata");
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    const int rc = ::getpwnam_r(user_name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (found != nullptr) {
      plan.extra_args.push_back("--metadata-set");
      plan.extra_args.push_back("uid=" + std::to_string(found->pw_uid));
    } else {
      log.Warnf("failed to get uid for user {}: {}", user_name, rc != 0 ? std::strerror(rc) : "no such user");
    }
  }
  plan.transfers = settings.transfers;
  plan.multi_thread_streams = settings.multi_thread_streams;
  return plan;
}

void LocalDestinations::CheckOverlap(const std::vector<std::string>& source_full_paths,
                                     const std::vector<std::string>& source_dirs, std::string_view destination,
                                     const std::string& user_id) const {
  const auto dst = Resolve(destination, user_id);
  for (std::size_t i = 0; i < source_full_paths.size(); ++i) {
    if (LocalPathsOverlap(source_full_paths[i], dst.full_path)) {
      const std::string shown = i < source_dirs.size() ? source_dirs[i] : source_full_paths[i];
      throw errs::Error(errs::Kind::kInvalid,
                        fmt::format("{}: source {:?} overlaps with destination", ErrSrcDstOverlap().what(), shown),
                        std::string(kSrcDstOverlap));
    }
  }
}

}  // namespace sundrel::remotebackup
