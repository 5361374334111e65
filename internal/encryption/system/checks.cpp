#include "internal/encryption/system/checks.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"

namespace sundrel::encryption::system {

namespace errs = vask::errors;

namespace {

std::atomic<long long> g_ready_interval_ms{500};

struct stat OSStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw osext::PathError("stat", path, errno);
  return st;
}

struct stat StatWith(const CheckConfig& c, const std::string& path) { return c.fs ? c.fs->Stat(path) : OSStat(path); }

void RequireDataDir(const std::string& p) {
  if (p.size() < 5 || !p.ends_with(".data")) throw errs::Invalid(fmt::format("path {} is not a data directory", p));
}

zdpath::DrivePathPtr ParseDrive(const zdpath::ServicePaths& paths, const std::string& resource) {
  try {
    zdpath::ParsedDrivePath parsed = zdpath::ParseDrivePath(paths, resource);
    if (!parsed.drive) throw errs::Invalid("not a drive path");
    return parsed.drive;
  } catch (const std::exception& e) {
    throw errs::Error("parse drive path", e);
  }
}

bool NoPermissionBits(const struct stat& st) { return (st.st_mode & 0777) == 0; }

std::string DataRoot(const zdpath::DrivePath& dp) { return dp.Copy()->GetDataPath("/").RootDir(); }

class BtrfsChecks final : public LockChecks {
 public:
  explicit BtrfsChecks(const zdpath::ServicePaths& paths) : paths_(paths) {}

  static bool DataFolderLocked(const std::string& p) {
    RequireDataDir(p);
    return NoPermissionBits(OSStat(p));
  }
  static bool LockedV2(const zdpath::DrivePath& dp) { return NoPermissionBits(OSStat(DataRoot(dp))); }

  bool CheckDriveDataFolderLocked(const std::string& p) override { return DataFolderLocked(p); }

  bool CheckIfResourceDriveLocked(const std::string& resource, const std::vector<CheckOption>& opts) override {
    CheckConfig c;
    for (const auto& o : opts) o(c);
    zdpath::DrivePathPtr dp = ParseDrive(paths_, resource);
    std::string base = dp->IsSnapshot() ? dp->SnapshotPath() : dp->String();
    return NoPermissionBits(StatWith(c, zdpath::Join({base, zdpath::kDataRoot})));
  }

  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override { return LockedV2(dp); }

 private:
  const zdpath::ServicePaths& paths_;
};

bool RootOwned(const struct stat& st) { return st.st_uid == 0 && st.st_gid == 0; }

// Whether a snapshot's data root answers a stat within three attempts.
bool SnapshotReady(const std::string& data_root) {
  const vask::retry::Policy looks{.initial = std::chrono::milliseconds(g_ready_interval_ms.load()), .max_retries = 2};
  return vask::retry::Run(looks, [&] {
    struct stat st {};
    return ::stat(data_root.c_str(), &st) == 0;
  });
}

class ZFSChecks final : public LockChecks {
 public:
  explicit ZFSChecks(const zdpath::ServicePaths& paths) : paths_(paths) {}

  static bool DataFolderLocked(const std::string& p) {
    RequireDataDir(p);
    struct stat st {};
    bool data_failed = ::stat(p.c_str(), &st) != 0;
    std::string parent = zdpath::Dir(zdpath::Clean(p));
    struct stat drive {};
    try {
      drive = OSStat(parent);
    } catch (const std::exception& e) {
      throw errs::Error(fmt::format("failed to stat drive directory {}", parent), e);
    }
    return RootOwned(drive) && data_failed;
  }
  static bool LockedV2(const zdpath::DrivePath& dp) { return Check(dp, OSStat(dp.String())); }

  bool CheckDriveDataFolderLocked(const std::string& p) override { return DataFolderLocked(p); }

  bool CheckIfResourceDriveLocked(const std::string& resource, const std::vector<CheckOption>& opts) override {
    CheckConfig c;
    for (const auto& o : opts) o(c);
    zdpath::DrivePathPtr dp = ParseDrive(paths_, resource);
    return Check(*dp, StatWith(c, dp->String()));
  }

  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override { return LockedV2(dp); }

 private:
  static bool Check(const zdpath::DrivePath& dp, const struct stat& drive) {
    if (RootOwned(drive)) return true;
    if (dp.IsSnapshot()) return !SnapshotReady(DataRoot(dp));
    return false;
  }

  const zdpath::ServicePaths& paths_;
};

bool IsBtrfs(std::string_view file_system_type) { return file_system_type == storage::kFileSystemTypeBtrfs; }


}  // namespace

CheckOption WithFileSystem(std::shared_ptr<StatFileSystem> fs) {
  return [fs = std::move(fs)](CheckConfig& c) { c.fs = fs; };
}

std::unique_ptr<LockChecks> NewBtrfsLockChecks(const zdpath::ServicePaths& paths) {
  return std::make_unique<BtrfsChecks>(paths);
}
std::unique_ptr<LockChecks> NewZFSLockChecks(const zdpath::ServicePaths& paths) {
  return std::make_unique<ZFSChecks>(paths);
}

bool CheckDriveDataFolderLocked(std::string_view file_system_type, const std::string& p) {
  return IsBtrfs(file_system_type) ? BtrfsChecks::DataFolderLocked(p) : ZFSChecks::DataFolderLocked(p);
}
bool CheckIfResourceDriveLocked(const zdpath::ServicePaths& paths, std::string_view file_system_type,
                                const std::string& resource, const std::vector<CheckOption>& opts) {
  if (IsBtrfs(file_system_type)) return BtrfsChecks(paths).CheckIfResourceDriveLocked(resource, opts);
  return ZFSChecks(paths).CheckIfResourceDriveLocked(resource, opts);
}
bool CheckIfResourceDriveLockedV2(std::string_view file_system_type, const zdpath::DrivePath& dp) {
  return IsBtrfs(file_system_type) ? BtrfsChecks::LockedV2(dp) : ZFSChecks::LockedV2(dp);
}

void SetSnapshotReadyInterval(std::chrono::milliseconds first) { g_ready_interval_ms = first.count(); }

}  // namespace sundrel::encryption::system
