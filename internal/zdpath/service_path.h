#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/zdpath/errors.h"
#include "vask/errors/error.h"

namespace vask::database {
class Executor;
}

namespace sundrel::zdpath {

inline constexpr std::string_view kVolumeDir = "/volume";
inline constexpr std::string_view kServiceDirName = ".srv/.sundrel";
inline constexpr std::string_view kLegacyServicePath = "/srv/.sundrel";
inline constexpr std::string_view kHomesDir = "homes";
inline constexpr std::string_view kTrashcanDir = ".trashcan";
inline constexpr std::string_view kThumbnailsDir = ".thumbnails";
inline constexpr std::string_view kSnapshotDir = ".snapshot";
inline constexpr std::string_view kUSBVolumeDir = "usbvolume";
inline constexpr std::string_view kDataRoot = ".data";

// The pool of the legacy single-pool layout.
inline constexpr std::string_view kLegacyStoragePoolID = "1a826fa2-9102-40f2-8525-e077fcb147c0";

// The service folder of one storage pool: an absolute, cleaned OS path.
// Immutable; shared by reference.
class ServicePath {
 public:
  explicit ServicePath(std::string path) : path_(std::move(path)) {}
  const std::string& String() const { return path_; }
  // kLegacyStoragePoolID under /srv/.sundrel, else the third element of the
  // path (P of /volume/P/..., U of /usbvolume/U), else empty.
  std::string StoragePoolID() const;
  std::string HomeDir() const;
  std::string ThumbnailDir() const;

 private:
  std::string path_;
};
using ServicePathPtr = std::shared_ptr<const ServicePath>;

// Pool lookups of drives and storage profiles.
class ServicePathDB {
 public:
  virtual ~ServicePathDB() = default;
  virtual std::string GetStoragePoolIDByPersonalDriveUsername(const std::string& username) = 0;
  virtual std::string GetStoragePoolIDByPolicyName(const std::string& name) = 0;
  virtual std::string GetStoragePoolIDBySharedDriveName(const std::string& name) = 0;
};

// The on-disk layout mapping pool ids to service paths and back.
class VolumeServicePaths {
 public:
  virtual ~VolumeServicePaths() = default;
  virtual std::vector<std::string> AllServicePaths() = 0;
  virtual std::string GetServicePath(const std::string& pool_id) = 0;
  // (service path, rest) of an absolute cleaned path.
  virtual std::pair<std::string, std::string> ParseServicePath(const std::string& path) = 0;
};

// Lookups over the shared database handle (tables shared_drives, policies, users).
std::shared_ptr<ServicePathDB> NewServicePathDB(std::shared_ptr<vask::database::Executor> db);
// Answers "dummy-storage-pool-id" to every lookup.
std::shared_ptr<ServicePathDB> NewDummyServicePathDB();
// <volume_dir>/<pool id>/.srv/.sundrel for every pool.
std::shared_ptr<VolumeServicePaths> NewMultiPoolVolumePaths(std::string volume_dir);
// One service path for every pool.
std::shared_ptr<VolumeServicePaths> NewConstantVolumeServicePaths(std::string path);

using MinPoolIDFn = std::function<std::string()>;

struct SplitServicePath {
  ServicePathPtr service_path;
  std::string rest;  // empty or beginning with "/"
};

class ServicePathHelper {
 public:
  ServicePathHelper(std::shared_ptr<ServicePathDB> db, std::shared_ptr<VolumeServicePaths> srv_paths,
                    MinPoolIDFn get_min_pool_id);

  // Never looks at the disk. A pool id that is not one path element is
  // refused (kind invalid), so no id can move the path out of the volume folder.
  ServicePathPtr GetServicePathByStoragePoolID(const std::string& pool_id) const;
  ServicePathPtr GetServicePathBySharedDriveName(const std::string& name) const;
  ServicePathPtr GetServicePathByPersonalDriveName(const std::string& username) const;
  ServicePathPtr GetServicePathByPolicyName(const std::string& name) const;
  std::vector<ServicePathPtr> AllServicePaths() const;
  ServicePathPtr GetMinPoolServicePath() const;
  ServicePathPtr GetUSBServicePath(const std::string& volume_uuid) const;
  SplitServicePath ParseServicePath(const std::string& path) const;

  ServicePathDB& DB() const { return *db_; }

 private:
  std::shared_ptr<ServicePathDB> db_;
  std::shared_ptr<VolumeServicePaths> srv_paths_;
  MinPoolIDFn get_min_pool_id_;
};

// The service paths of the storage pools as one console sees them: a slot
// holding the helper in use. Start-up puts the multi-pool helper in once the
// pools exist; a manager handed the slot at construction asks it at each
// call, so one built before that sees the multi-pool paths after it.
class ServicePaths {
 public:
  // Holds the legacy helper until another is put in.
  ServicePaths();
  explicit ServicePaths(std::shared_ptr<const ServicePathHelper> helper);
  ServicePaths(const ServicePaths&) = delete;
  ServicePaths& operator=(const ServicePaths&) = delete;

  std::shared_ptr<const ServicePathHelper> Helper() const;
  // Puts `helper` in and gives the previous one.
  std::shared_ptr<const ServicePathHelper> Exchange(std::shared_ptr<const ServicePathHelper> helper);

  // The helper's operations, and the folders derived from them.
  ServicePathPtr GetServicePathByStoragePoolID(const std::string& pool_id) const;
  ServicePathPtr GetServicePathBySharedDriveName(const std::string& name) const;
  ServicePathPtr GetServicePathByPersonalDriveName(const std::string& username) const;
  ServicePathPtr GetServicePathByPolicyName(const std::string& name) const;
  ServicePathPtr GetMinPoolServicePath() const;
  std::vector<ServicePathPtr> AllServicePaths() const;
  SplitServicePath ParseServicePath(const std::string& path) const;
  std::string GetServicePathHomeDir(const std::string& pool_id) const;
  std::string GetServicePathSharedDriveDir(const std::string& pool_id) const;
  std::string GetServicePathUserTrashcanDir(const std::string& pool_id) const;
  std::vector<std::string> AllUsersTrashcanPaths() const;
  // The name must be one path element (kind invalid otherwise).
  std::string NewTrashedPersonalDrivePath(const std::string& pool_id, const std::string& name) const;

 private:
  std::atomic<std::shared_ptr<const ServicePathHelper>> helper_;
};

std::shared_ptr<ServicePathHelper> DefaultServicePathHelper(std::shared_ptr<ServicePathDB> db, MinPoolIDFn get_min_pool_id);
// The legacy helper: /srv/.sundrel for every pool.
std::shared_ptr<ServicePathHelper> ConstantServicePathHelper();

}  // namespace sundrel::zdpath
