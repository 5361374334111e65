#include "internal/filestore/filestore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "internal/system/unencrypted_path.h"
#include "pkg/capability/capability.h"
#include "pkg/osext/osext.h"
#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::filestore {

namespace fs = std::filesystem;
using vask::errors::Error;
using vask::errors::HasCode;

namespace {

void Rename(const std::string& src, const std::string& dst, bool replace) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    throw osext::PathError("rename", src, errno);
  }
}

std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A copy to a temporary name beside the target, renamed onto it; the
// source goes only once the copy carries the target's name, so a refused
// or failed step loses nothing.
void MoveByCopy(const std::string& src, const std::string& dst, bool replace, bool over_quota,
                const Error& rename_error) {
  std::random_device rd;
  const std::string tmp = fmt::format("{}/Unconfirmed {}.upload", Folder(dst), rd() % 1000000);
  osext::RunOptions options;
  options.stderr_mode = osext::StderrMode::kMerge;
  options.timeout = std::chrono::hours(24);
  if (over_quota) options.ambient_caps = {capability::kCapSysResource};
  const std::vector<std::string> argv = {"/bin/cp", "-T", "--preserve=mode,ownership,timestamps,xattr", "--",
                                         src, tmp};
  auto r = osext::Run(argv, options);
  if (r.start_error == EPERM && over_quota) {
    // The service does not hold the capability: the copy may still fit.
    options.ambient_caps.clear();
    r = osext::Run(argv, options);
  }
  std::error_code ignored;
  if (!r.Succeeded()) {
    fs::remove(tmp, ignored);
    throw Error(fmt::format("move err: {}, out: {}", r.Failure(argv), r.out), rename_error);
  }
  try {
    Rename(tmp, dst, replace);
  } catch (...) {
    fs::remove(tmp, ignored);
    throw;
  }
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) throw osext::PathError("remove", src, errno);
}

bool CrossDevice(const Error& e) { return HasCode(e, "EXDEV"); }
bool OverQuota(const Error& e) { return HasCode(e, "EDQUOT"); }

}  // namespace

void Move(const std::string& src, const std::string& dst, bool replace) {
  try {
    Rename(src, dst, replace);
    return;
  } catch (const Error& first) {
    if (!CrossDevice(first) && !OverQuota(first)) throw;
    std::string from = src, to = dst;
    std::optional<Error> last;
    if (CrossDevice(first)) {
      from = system::GetUnencryptedPath(src);
      to = system::GetUnencryptedPath(dst);
      try {
        Rename(from, to, replace);
        return;
      } catch (const Error& second) {
        struct stat st {};
        if (from != src && ::lstat(from.c_str(), &st) != 0 && errno == ENOENT) {
          // No unencrypted view: the drive is not encrypted, so the given
          // paths are copied.
          from = src;
          to = dst;
          last = first;
        } else {
          if (!CrossDevice(second) && !OverQuota(second)) throw;
          last = second;
        }
      }
    } else {
      last = first;
    }
    MoveByCopy(from, to, replace, OverQuota(*last), *last);
  }
}

void MoveThumbnail(const std::string& src, const std::string& dst, bool replace) {
  try {
    Rename(src, dst, replace);
  } catch (const Error& e) {
    if (!CrossDevice(e) && !OverQuota(e)) throw;
    MoveByCopy(src, dst, replace, OverQuota(e), e);
  }
}

UploadMoveFn MoveWithCreateResourceDirFn(std::shared_ptr<ResourceDirMaker> dirs, std::shared_ptr<DirNotifier> notifier) {
  return [dirs = std::move(dirs), notifier = std::move(notifier)](const std::string& bin, const std::string& target,
                                                                 bool replace) {
    const std::string folder = Folder(target);
    struct stat st {};
    if (dirs && ::stat(folder.c_str(), &st) != 0) {
      const std::string owner = osext::GetOwner(bin);
      bool created = false;
      try {
        created = dirs->MkdirAll(folder, owner);
      } catch (const std::exception&) {
        // The move below reports the missing folder.
      }
      if (created && notifier) std::thread([notifier, folder] { notifier->NotifyCreated(folder); }).detach();
    }
    Move(bin, target, replace);
  };
}

UploadMoveFn MoveThumbnailWithCreateDirFn() {
  return [](const std::string& bin, const std::string& target, bool replace) {
    // Each missing level, from the top, with mode 0700.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = Folder(target); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw osext::PathError("mkdir", it->string(), errno);
    }
    MoveThumbnail(bin, target, replace);
  };
}

}  // namespace sundrel::filestore
