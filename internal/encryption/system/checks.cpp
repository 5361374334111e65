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

zdpath::DrivePathPtr ParseDrive(const std::string& resource) {
  try {
    zdpath::ParsedDrivePath parsed = zdpath::ParseDrivePath(resource);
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
  bool CheckDriveDataFolderLocked(const std::string& p) override {
    RequireDataDir(p);
    return NoPermissionBits(OSStat(p));
  }

  bool CheckIfResourceDriveLocked(const std::string& resource, const std::vector<CheckOption>& opts) override {
    CheckConfig c;
    for (const auto& o : opts) o(c);
    zdpath::DrivePathPtr dp = ParseDrive(resource);
    std::string base = dp->IsSnapshot() ? dp->SnapshotPath() : dp->String();
    return NoPermissionBits(StatWith(c, zdpath::Join({base, zdpath::kDataRoot})));
  }

  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override { return NoPermissionBits(OSStat(DataRoot(dp))); }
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
  bool CheckDriveDataFolderLocked(const std::string& p) override {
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

  bool CheckIfResourceDriveLocked(const std::string& resource, const std::vector<CheckOption>& opts) override {
    CheckConfig c;
    for (const auto& o : opts) o(c);
    zdpath::DrivePathPtr dp = ParseDrive(resource);
    return Check(*dp, StatWith(c, dp->String()));
  }

  bool CheckIfResourceDriveLockedV2(const zdpath::DrivePath& dp) override { return Check(dp, OSStat(dp.String())); }

 private:
  static bool Check(const zdpath::DrivePath& dp, const struct stat& drive) {
    if (RootOwned(drive)) return true;
    if (dp.IsSnapshot()) return !SnapshotReady(DataRoot(dp));
    return false;
  }
};

LockChecks& Current(std::string_view file_system_type) {
  static BtrfsChecks btrfs;
  static ZFSChecks zfs;
  if (file_system_type == storage::kFileSystemTypeBtrfs) return btrfs;
  return zfs;
}


}  // namespace

CheckOption WithFileSystem(std::shared_ptr<StatFileSystem> fs) {
  return [fs = std::move(fs)](CheckConfig& c) { c.fs = fs; };
}

std::unique_ptr<LockChecks> NewBtrfsLockChecks() { return std::make_unique<BtrfsChecks>(); }
std::unique_ptr<LockChecks> NewZFSLockChecks() { return std::make_unique<ZFSChecks>(); }

bool CheckDriveDataFolderLocked(std::string_view file_system_type, const std::string& p) {
  return Current(file_system_type).CheckDriveDataFolderLocked(p);
}
bool CheckIfResourceDriveLocked(std::string_view file_system_type, const std::string& resource,
                                const std::vector<CheckOption>& opts) {
  return Current(file_system_type).CheckIfResourceDriveLocked(resource, opts);
}
bool CheckIfResourceDriveLockedV2(std::string_view file_system_type, const zdpath::DrivePath& dp) {
  return Current(file_system_type).CheckIfResourceDriveLockedV2(dp);
}

void SetSnapshotReadyInterval(std::chrono::milliseconds first) { g_ready_interval_ms = first.count(); }

}  // namespace sundrel::encryption::system
