/*
 * Prepares the cache folders of encrypted drives, either by bind mounts through the daemon or by
 * symbolic links, and wraps failures in texts chosen by cache kind. Both ways first work out the
 * cache path from the drive path, create the folders needed, and then attach the cache to the
 * plaintext area. Each successful operation returns a closure that holds its own copies of the
 * paths, so the caller can run it later, in reverse order of its steps. Folders created on the way
 * are not removed, neither by a failure nor by an undo.
 */
#include "internal/encryption/system/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "client/daemon.h"
#include "internal/snapshot/path/path.h"
#include "internal/thumbnail/path/path.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;

// Builds the path one element at a time: for /a/b it tries /a, then /a/b. Folders that exist
// already keep their mode, and those made before a failure stay.
void MakeDirs(const std::string& dir) {
  std::string cur;
  for (const auto& part : zdpath::Elements(dir)) {
    cur += "/" + part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno and the exception has to
    // report why mkdir failed.
    int err = errno;
    struct stat st {};
    // Trying mkdir first and looking afterwards tolerates another process creating the same folder
    // meanwhile. stat follows links, so a link to a folder counts as one; a regular file does not,
    // and ends in the throw with EEXIST.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw osext::PathError("mkdir", cur, err);
  }
}

void MakeDirsPastQuota(const std::string& dir) {
  osext::RunOptions opts;
  // Merged so that mkdir's own complaint is part of r.out and reaches the exception text.
  opts.stderr_mode = osext::StderrMode::kMerge;
  // An ambient capability survives the exec of a program that has no file capabilities, so only
  // the child process needs to run with it raised.
  opts.ambient_caps = {kCapSysResource};
  osext::RunResult r = osext::Run({"/bin/mkdir", "-p", dir}, opts);
  // Two separate failures: start_error is an errno from launching the command, while a non-zero
  // exit code means that it ran and refused.
  if (r.start_error != 0) throw osext::PathError("start /bin/mkdir", dir, r.start_error);
  if (r.exit_code != 0) throw errs::Internal(fmt::format("/bin/mkdir -p {}: exit {}: {}", dir, r.exit_code, r.out));
}

namespace {

// Folder name and error texts for one cache kind. Both tables in TextsOf fill it by position, so a
// field added or moved here has to be added or moved in each of them.
struct Texts {
  const char* name;  // "thumbnail", "streaming"
  const char* cache_dir;
  const char* drive_path_error;  // "thumb drive path", "streaming drive path"
  const char* create_cache_error;
  const char* main_dir_error;
  const char* main_parent_error;
  const char* main_link_error;
  const char* root_dir_error;
  const char* root_parent_error;
  const char* root_link_error;
};

const Texts& TextsOf(CacheKind kind) {
  static const Texts kThumb{"thumbnail",
                            ".thumbnails",
                            "thumb drive path",
                            "create thumb drive path",
                            "create unencrypted thumbnail main dir",
                            "create thumbnail main dir",
                            "symlink thumbnail main dir",
                            "create unencrypted thumbnail snapshot root dir",
                            "create thumbnail snapshot root dir",
                            "symlink thumbnail snapshot root dir"};
  static const Texts kStream{"streaming",
                             ".streaming",
                             "streaming drive path",
                             "create streaming drive path",
                             "create unencrypted streaming main dir",
                             "create streaming main dir",
                             "symlink streaming main dir",
                             "create unencrypted streaming root dir",
                             "create streaming snapshot root dir",
                             "symlink streaming"};
  return kind == CacheKind::kThumbnail ? kThumb : kStream;
}

// The same path mapping serves both kinds; only cache_dir differs. With .thumbnails, a drive
// Projects at the top of a pool maps to .thumbnails/Projects in that pool. Callers catch its
// exceptions to add their own context.
std::string CacheOf(const zdpath::ServicePaths& paths, const std::string& full, const Texts& t) {
  return thumbnail::path::FullPathToCachePath(paths, full, t.cache_dir);
}

std::string Area(CacheKind kind, const UnencryptedView& view) {
  return kind == CacheKind::kThumbnail ? view.UnencryptedThumbnailDir() : view.UnencryptedStreamingDir();
}

}  // namespace

// Keeps a reference and a plain pointer, and owns neither. An empty function for either folder
// maker selects the default, which lets a test put in one that fails.
CacheFolders::CacheFolders(const zdpath::ServicePaths& paths, client::Daemon* zdc, MakeDirsFn make_dirs,
                           MakeDirsFn make_dirs_past_quota)
    : paths_(paths),
      zdc_(std::move(zdc)),
      make_dirs_(make_dirs ? std::move(make_dirs) : MakeDirsFn(MakeDirs)),
      make_dirs_past_quota_(make_dirs_past_quota ? std::move(make_dirs_past_quota) : MakeDirsFn(MakeDirsPastQuota)) {}

// Creates the plaintext area first, then the cache folder, and mounts last, since a bind mount
// needs both ends to exist.
Undo CacheFolders::MountDir(CacheKind kind, const std::string& drive_path, const UnencryptedView& view) {
  const Texts& t = TextsOf(kind);
  std::string area = Area(kind, view);
  try {
    make_dirs_(area);
  } catch (const std::exception& first) {
    // Only a quota error earns a second try with the raised capability; anything else is reported
    // as it is.
    if (!osext::IsQuotaExceededError(&first)) throw errs::Error(fmt::format("create unencrypted {} dir", t.name), first);
    // Keeps the quota error beyond the inner handler, where a bare rethrow would send out the
    // second error instead.
    std::exception_ptr first_error = std::current_exception();
    try {
      make_dirs_past_quota_(area);
    } catch (const std::exception&) {
      std::rethrow_exception(first_error);  // the first creation error is the one that counts
    }
  }
  std::string cache;
  try {
    cache = CacheOf(paths_, drive_path, t);
  } catch (const std::exception& e) {
    if (kind == CacheKind::kThumbnail) throw errs::Error(errs::Kind::kInvalid, fmt::format("thumb drive path: {}, {}", e.what(), drive_path));
    throw errs::Error(t.drive_path_error, e);
  }
  try {
    make_dirs_(cache);
  } catch (const std::exception& e) {
    throw errs::Error(t.create_cache_error, e);
  }
  try {
    zdc_->DriveBindMount(area, cache);
  } catch (const std::exception& e) {
    std::string context = fmt::format("bind mount {} to {}", area, cache);
    // A conflict keeps its kind and also carries kErrCacheMountedAlready, so a caller can tell it
    // from a mount that failed for another reason.
    if (errs::KindOf(e) == errs::Kind::kConflict) {
      throw errs::Error(errs::Kind::kConflict, context, e, std::string(kErrCacheMountedAlready));
    }
    throw errs::Error(context, e);
  }
  // Captures the daemon pointer and the path, not this object. The undo may therefore outlive the
  // CacheFolders, but not the daemon client.
  return [zdc = zdc_, cache] {
    try {
      zdc->DriveEcryptfsUnmount(cache);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("umount dir {}", cache), e);
    }
  };
}

// The reverse of MountDir. The area is worked out before the unmount because the undo needs it to
// mount again; that undo creates no folders and relies on both still being there.
Undo CacheFolders::UnmountDir(CacheKind kind, const std::string& drive_path, const UnencryptedView& view) {
  const Texts& t = TextsOf(kind);
  std::string area = Area(kind, view);
  std::string cache;
  try {
    cache = CacheOf(paths_, drive_path, t);
  } catch (const std::exception& e) {
    throw errs::Error(t.drive_path_error, e);
  }
  try {
    zdc_->DriveEcryptfsUnmount(cache);
  } catch (const std::exception& e) {
    throw errs::Error(fmt::format("umount dir {}", cache), e);
  }
  return [zdc = zdc_, area, cache] {
    try {
      zdc->DriveBindMount(area, cache);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("bind mount {} to {}", area, cache), e);
    }
  };
}

// Looks at what is at the link's path before creating anything, so a refused path leaves no new
// folders behind. snapshot_root only selects the error texts.
Undo CacheFolders::Symlink(CacheKind kind, const std::string& link, const std::string& target, bool snapshot_root) {
  const Texts& t = TextsOf(kind);
  // A link that is already gone counts as removed, which makes the undo harmless to repeat. unlink
  // does not delete a directory, so a real folder in its place yields an error.
  auto remove = [link, name = std::string(t.name)] {
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
      throw errs::Error(fmt::format("remove {} symlink {}", name, link), osext::PathError("unlink", link, errno));
    }
  };
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is missing is still found here.
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) throw errs::Invalid(fmt::format("existing path {} is not a symlink", link));
    std::vector<char> buf(4096);
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink adds no terminating zero, hence the length n. A failed read gives -1 and is treated
    // like a link that leads elsewhere.
    if (n >= 0 && std::string(buf.data(), static_cast<std::size_t>(n)) == target) return remove;
    // A link that leads elsewhere is replaced: it would send cache writes
    // out of the encrypted area.
    if (::unlink(link.c_str()) != 0) throw errs::Error(fmt::format("check existing {} symlink", t.name), osext::PathError("unlink", link, errno));
  } else if (errno != ENOENT) {
    throw errs::Error(fmt::format("check existing {} symlink", t.name), osext::PathError("lstat", link, errno));
  }
  try {
    // The target is made before the link, so a new link does not start out dangling.
    make_dirs_(target);
  } catch (const std::exception& e) {
    throw errs::Error(snapshot_root ? t.root_dir_error : t.main_dir_error, e);
  }
  try {
    make_dirs_(zdpath::Dir(link));
  } catch (const std::exception& e) {
    throw errs::Error(snapshot_root ? t.root_parent_error : t.main_parent_error, e);
  }
  int rc;
  do {
    rc = ::symlink(target.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw errs::Error(snapshot_root ? t.root_link_error : t.main_link_error, osext::PathError("symlink", link, errno));
  return remove;
}

Undo CacheFolders::SymlinkMainDir(CacheKind kind, const ZFSEncryptionPath& p) {
  const Texts& t = TextsOf(kind);
  std::string link = CacheOf(paths_, p.DrivePath(), t);
  std::string target = kind == CacheKind::kThumbnail ? p.UnencryptedThumbnailDir() : p.UnencryptedStreamingDir();
  return Symlink(kind, link, target, false);
}

Undo CacheFolders::SymlinkSnapshotRootDir(CacheKind kind, const ZFSEncryptionPath& p) {
  const Texts& t = TextsOf(kind);
  // Two mappings in a row: the drive path becomes its snapshot root's path, and that becomes a
  // cache path.
  std::string link = CacheOf(paths_, snapshot::path::DrivePathToRootSnapshotDrivePath(paths_, p.DrivePath()), t);
  std::string target =
      kind == CacheKind::kThumbnail ? p.UnencryptedThumbnailSnapshotRootDir() : p.UnencryptedStreamingSnapshotRootDir();
  return Symlink(kind, link, target, true);
}

}  // namespace sundrel::encryption::system
