/*
 * Finds the service folder of a storage pool and splits paths back into that folder and the
 * remainder. A ServicePathHelper combines a database, which turns drive, user or policy names into
 * pool ids, with a layout object that knows where pool folders lie; a name goes through the
 * database first, then the id passes one common check and enters the layout. ServicePaths is the
 * front for callers: it holds the current helper in an atomic pointer and forwards lookups to it,
 * so the helper can be exchanged while other threads work.
 */
#include "internal/zdpath/service_path.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"

namespace sundrel::zdpath {

using vask::errors::Error;
using vask::errors::Kind;

// The same text is passed twice, so code and message cannot drift apart.
Error ErrHasNoStoragePool() {
  return Error(Kind::kNotFound, std::string(kErrHasNoStoragePool), std::string(kErrHasNoStoragePool));
}

// Takes the second element of the path. For /volume/p1/x the slashes are at 0, 7 and 10, so 2
// characters from index 8 give p1. Without a third slash the rest of the string is taken, and with
// fewer than two slashes the id is empty. The legacy folder carries no id in its path and gets a
// fixed one.
std::string ServicePath::StoragePoolID() const {
  if (path_.starts_with(kLegacyServicePath)) return std::string(kLegacyStoragePoolID);
  // Elements of the path split at every "/": "", "volume", P, ...
  std::size_t first = path_.find('/');
  if (first == std::string::npos) return "";
  std::size_t second = path_.find('/', first + 1);
  if (second == std::string::npos) return "";
  std::size_t third = path_.find('/', second + 1);
  return path_.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

std::string ServicePath::HomeDir() const { return Join({path_, kHomesDir}); }
std::string ServicePath::ThumbnailDir() const { return Join({path_, kThumbnailsDir}); }

namespace {

class MultiPoolVolumeServicePaths : public VolumeServicePaths {
 public:
  explicit MultiPoolVolumeServicePaths(std::string volume_dir) : volume_dir_(std::move(volume_dir)) {}

  // Lists a service path for each entry of the volume folder, without looking whether the entry is
  // a folder or the service folder exists in it.
  std::vector<std::string> AllServicePaths() override {
    DIR* dir = ::opendir(volume_dir_.c_str());
    if (dir == nullptr) {
      throw Error("open volume dir failed", osext::PathError("open", volume_dir_, errno));
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each stored entry because building the path may have changed it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      out.push_back(Join({volume_dir_, name, kServiceDirName}));
      errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) throw Error("read volume dir failed", osext::PathError("readdirent", volume_dir_, err));
    return out;
  }

  // The id goes into the path unchecked; ServicePathHelper has already made sure that it is empty
  // or a single element.
  std::string GetServicePath(const std::string& pool_id) override {
    return Join({volume_dir_, pool_id, kServiceDirName});
  }

  // Expects volume folder, pool id, then the service folder. With the volume folder /vol, the path
  // /vol/p1/kServiceDirName/docs/x is split into /vol/p1/kServiceDirName and /docs/x. Since the
  // first element is compared with the last name of volume_dir_, the volume folder has to lie
  // directly below "/".
  std::pair<std::string, std::string> ParseServicePath(const std::string& path) override {
    Segment s = CutFirstSegment(path);
    if (!s.found) throw Error(Kind::kInvalid, "missing volume folder");
    if (s.first != Base(volume_dir_)) throw Error(Kind::kInvalid, "invalid volume folder");
    Segment pool = CutFirstSegment(s.rest);
    if (!pool.found) throw Error(Kind::kInvalid, "missing storage pool id");
    // kServiceDirName spans two elements, so two are cut and put together again for the
    // comparison.
    Segment a = CutFirstSegment(pool.rest);
    Segment b = CutFirstSegment(a.rest);
    if (a.first + "/" + b.first != kServiceDirName) throw Error(Kind::kInvalid, "invalid service path");
    return {Join({volume_dir_, pool.first, kServiceDirName}), b.rest};
  }

 private:
  std::string volume_dir_;
};

class ConstantVolumeServicePaths : public VolumeServicePaths {
 public:
  explicit ConstantVolumeServicePaths(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> AllServicePaths() override { return {path_}; }
  // There is one folder for all pools, so the id does not matter.
  std::string GetServicePath(const std::string&) override { return path_; }
  std::pair<std::string, std::string> ParseServicePath(const std::string& path) override {
    if (!path.starts_with(path_)) throw Error(Kind::kInvalid, "path prefix is not match to the service path");
    std::string rest = path.substr(path_.size());
    // Refuses a neighbour whose name merely begins the same: with the folder /srv/a, the path
    // /srv/ab leaves "b".
    if (!rest.empty() && rest.front() != '/') throw Error(Kind::kInvalid, "not in the service path");
    return {path_, rest};
  }

 private:
  std::string path_;
};

// Answers with a fixed id whatever the name. This works together with a constant layout, which
// ignores the id.
class DummyServicePathDB : public ServicePathDB {
 public:
  std::string GetStoragePoolIDByPersonalDriveUsername(const std::string&) override { return "dummy-storage-pool-id"; }
  std::string GetStoragePoolIDByPolicyName(const std::string&) override { return "dummy-storage-pool-id"; }
  std::string GetStoragePoolIDBySharedDriveName(const std::string&) override { return "dummy-storage-pool-id"; }
};

ServicePathPtr Make(std::string path) { return std::make_shared<const ServicePath>(std::move(path)); }

}  // namespace

std::shared_ptr<ServicePathDB> NewDummyServicePathDB() { return std::make_shared<DummyServicePathDB>(); }
std::shared_ptr<VolumeServicePaths> NewMultiPoolVolumePaths(std::string volume_dir) {
  return std::make_shared<MultiPoolVolumeServicePaths>(std::move(volume_dir));
}
std::shared_ptr<VolumeServicePaths> NewConstantVolumeServicePaths(std::string path) {
  return std::make_shared<ConstantVolumeServicePaths>(std::move(path));
}

ServicePathHelper::ServicePathHelper(std::shared_ptr<ServicePathDB> db, std::shared_ptr<VolumeServicePaths> srv_paths,
                                     MinPoolIDFn get_min_pool_id)
    : db_(std::move(db)), srv_paths_(std::move(srv_paths)), get_min_pool_id_(std::move(get_min_pool_id)) {}

// The name lookups below and the minimum pool lookup also end here, so an id from the database or
// the callback gets the same check as one from a caller. An empty id is let through and left to
// the layout.
ServicePathPtr ServicePathHelper::GetServicePathByStoragePoolID(const std::string& pool_id) const {
  if (!pool_id.empty() && !IsSingleElement(pool_id)) {
    throw Error(Kind::kInvalid, fmt::format("invalid storage pool id({})", pool_id));
  }
  return Make(Clean(srv_paths_->GetServicePath(pool_id)));
}

ServicePathPtr ServicePathHelper::GetServicePathBySharedDriveName(const std::string& name) const {
  return GetServicePathByStoragePoolID(db_->GetStoragePoolIDBySharedDriveName(name));
}

ServicePathPtr ServicePathHelper::GetServicePathByPersonalDriveName(const std::string& username) const {
  return GetServicePathByStoragePoolID(db_->GetStoragePoolIDByPersonalDriveUsername(username));
}

ServicePathPtr ServicePathHelper::GetServicePathByPolicyName(const std::string& name) const {
  return GetServicePathByStoragePoolID(db_->GetStoragePoolIDByPolicyName(name));
}

std::vector<ServicePathPtr> ServicePathHelper::AllServicePaths() const {
  std::vector<ServicePathPtr> out;
  for (auto& p : srv_paths_->AllServicePaths()) out.push_back(Make(p));
  return out;
}

ServicePathPtr ServicePathHelper::GetMinPoolServicePath() const {
  std::string pool_id;
  // Only a failure of the callback gets this extra context; an error from the lookup after it
  // passes unchanged. An empty callback is covered too, as calling it throws
  // std::bad_function_call.
  try {
    pool_id = get_min_pool_id_();
  } catch (const std::exception& e) {
    throw Error("get minimum pool id failed", e);
  }
  return GetServicePathByStoragePoolID(pool_id);
}

// USB volumes are mounted outside the pools, so neither the database nor the layout is asked.
ServicePathPtr ServicePathHelper::GetUSBServicePath(const std::string& volume_uuid) const {
  if (!IsSingleElement(volume_uuid)) {
    throw Error(Kind::kInvalid, fmt::format("invalid usb volume uuid({})", volume_uuid));
  }
  return Make(Join({"/", kUSBVolumeDir, volume_uuid}));
}

SplitServicePath ServicePathHelper::ParseServicePath(const std::string& path) const {
  std::string cleaned = Clean(path);
  // The empty test looks at the input, not the cleaned form, and stands first so that front() is
  // not reached for an empty path. Cleaning comes before the split so that ".." elements cannot
  // slip past the comparison of leading elements.
  if (path.empty() || cleaned.front() != '/') throw Error(Kind::kInvalid, "service path should be absolute");
  try {
    auto [srv, rest] = srv_paths_->ParseServicePath(cleaned);
    return {Make(std::move(srv)), std::move(rest)};
  } catch (const std::exception& e) {
    throw Error("parse volume path failed", e);
  }
}

std::shared_ptr<ServicePathHelper> DefaultServicePathHelper(std::shared_ptr<ServicePathDB> db, MinPoolIDFn get_min_pool_id) {
  return std::make_shared<ServicePathHelper>(std::move(db), NewMultiPoolVolumePaths(std::string(kVolumeDir)),
                                             std::move(get_min_pool_id));
}

// Fits three parts to one another: each pool lookup ends in the one legacy folder, and the
// smallest pool is the legacy one. This is also what a default-constructed ServicePaths uses.
std::shared_ptr<ServicePathHelper> ConstantServicePathHelper() {
  return std::make_shared<ServicePathHelper>(NewDummyServicePathDB(),
                                             NewConstantVolumeServicePaths(std::string(kLegacyServicePath)),
                                             [] { return std::string(kLegacyStoragePoolID); });
}

ServicePaths::ServicePaths() : ServicePaths(ConstantServicePathHelper()) {}
ServicePaths::ServicePaths(std::shared_ptr<const ServicePathHelper> helper) : helper_(std::move(helper)) {}

// The returned pointer keeps its helper alive even if another thread exchanges it meanwhile. Two
// calls in a row may see different helpers, so work that needs one consistent view should hold on
// to a single result.
std::shared_ptr<const ServicePathHelper> ServicePaths::Helper() const { return helper_.load(); }

// Hands back the previous helper, so a caller can put it in place again later.
std::shared_ptr<const ServicePathHelper> ServicePaths::Exchange(std::shared_ptr<const ServicePathHelper> helper) {
  return helper_.exchange(std::move(helper));
}

ServicePathPtr ServicePaths::GetServicePathByStoragePoolID(const std::string& pool_id) const {
  return Helper()->GetServicePathByStoragePoolID(pool_id);
}
ServicePathPtr ServicePaths::GetServicePathBySharedDriveName(const std::string& name) const {
  return Helper()->GetServicePathBySharedDriveName(name);
}
ServicePathPtr ServicePaths::GetServicePathByPersonalDriveName(const std::string& username) const {
  return Helper()->GetServicePathByPersonalDriveName(username);
}
ServicePathPtr ServicePaths::GetServicePathByPolicyName(const std::string& name) const {
  return Helper()->GetServicePathByPolicyName(name);
}
ServicePathPtr ServicePaths::GetMinPoolServicePath() const { return Helper()->GetMinPoolServicePath(); }
std::vector<ServicePathPtr> ServicePaths::AllServicePaths() const { return Helper()->AllServicePaths(); }
SplitServicePath ServicePaths::ParseServicePath(const std::string& path) const {
  return Helper()->ParseServicePath(path);
}

std::string ServicePaths::GetServicePathHomeDir(const std::string& pool_id) const {
  return GetServicePathByStoragePoolID(pool_id)->HomeDir();
}
// Returned by value, since the service path object behind the pointer is released when the
// statement ends.
std::string ServicePaths::GetServicePathSharedDriveDir(const std::string& pool_id) const {
  return GetServicePathByStoragePoolID(pool_id)->String();
}
std::string ServicePaths::GetServicePathUserTrashcanDir(const std::string& pool_id) const {
  return Join({GetServicePathByStoragePoolID(pool_id)->String(), kTrashcanDir, kHomesDir});
}
// Gives one folder for each known service path, whether or not the trash folder exists there.
std::vector<std::string> ServicePaths::AllUsersTrashcanPaths() const {
  std::vector<std::string> out;
  for (auto& sp : AllServicePaths()) out.push_back(Join({sp->String(), kTrashcanDir, kHomesDir}));
  return out;
}
std::string ServicePaths::NewTrashedPersonalDrivePath(const std::string& pool_id, const std::string& name) const {
  // The name becomes the last element of the result, so one such as ".." or "a/b" would address a
  // different folder.
  if (!IsSingleElement(name)) throw Error(Kind::kInvalid, fmt::format("invalid trashed drive name({})", name));
  return Join({GetServicePathUserTrashcanDir(pool_id), name});
}

}  // namespace sundrel::zdpath
