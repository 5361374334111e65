/*
 * Works out which drive a path, an id or a user name belongs to, and offers it as a Drive that can
 * tell its type, its storage figures as JSON and the users to notify. The factory functions at the
 * end classify the input, load the user or shared drive from the caches and fall back to a dummy
 * drive when that fails. Quotas and recipients are read only when Storage and UserIDs are called,
 * and most failures there are logged and answered with nothing or an empty list.
 */
#include "internal/notification/drive/drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/model/drivepath/path.h"
#include "internal/drives/drive.h"
#include "internal/model/basic.h"
#include "internal/model/shared_drive.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/userservice/cache/cache.h"
#include "internal/zdc/drivequota/drivequota.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"
#include <fmt/format.h>
#include "vask/meta/meta.h"

namespace sundrel::notification::drive {

namespace {

using nlohmann::json;

// A zero is left out rather than written, so a receiver has to read a missing key as 0.
void PutIfNonZero(json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

// The pools' service folders; a missing collaborator fails like a lookup would.
const zdpath::ServicePaths& PathsOf(const Deps& deps) {
  if (!deps.service_paths) throw vask::errors::Unavailable("service paths not set up");
  return *deps.service_paths;
}

// Exceptions that are not vask errors make the cast return null and count as not throttled, so
// they get logged.
bool IsThrottled(const std::exception& e) {
  const auto* err = dynamic_cast<const vask::errors::Error*>(&e);
  return err && err->Has(zdc::drivequota::kErrRequestThrottled);
}

// The realtime quota, or none: a throttled read is silent, any other
// failure is logged.
std::optional<zdc::drivequota::QuotaInfo> RealtimeQuota(const Deps& deps, const std::string& path) {
  try {
    // Throwing inside the try sends a missing service down the same path as a failed read: logged,
    // then no quota.
    if (!deps.quota) throw vask::errors::Unavailable("drive quota service not set up");
    return deps.quota->RealtimeQuota(path);
  } catch (const std::exception& e) {
    if (!IsThrottled(e)) deps.logger.Errorf("[drive] get quota err: {}", e.what());
    return std::nullopt;
  }
}

// The larger of the logical usage and the usage on ZFS; 0 elsewhere.
std::int64_t UncompressedUsage(const Deps& deps, const std::string& path, std::int64_t usage) {
  // The 0 returned here is then dropped by PutIfNonZero, so the uncompressedUsage key does not
  // appear for other file systems.
  if (!deps.file_system_type || deps.file_system_type() != "ZFS") return 0;
  std::int64_t logical = 0;
  try {
    if (!deps.zdc) throw vask::errors::Unavailable("configuration daemon not set up");
    // The mask asks for the one property needed here.
    auto prop = deps.zdc->DrivePropGet(path, {client::WithFieldMask({"logicalused"})});
    if (prop) logical = static_cast<std::int64_t>(prop->logicalused);
  } catch (const std::exception& e) {
    deps.logger.Errorf("failed to get drive prop (logicalused): {}", e.what());
  }
  // After a failed or empty read logical is still 0, so the result falls back to the usage. With a
  // usage of 100, a logical size of 150 gives 150 and a failed read gives 100.
  return std::max(logical, usage);
}

// Stands in for a drive that could not be determined: it has no storage body and no recipients, so
// callers can use it without checking for null.
class Dummy : public Drive {
 public:
  std::optional<std::string> Storage() override { return std::nullopt; }
  std::string Type() const override { return kTypeDummy; }
  std::vector<std::string> UserIDs() override { return {}; }
};

// Keeps its own copy of the user, so the quota is read afresh on each Storage call while the
// policy and the id stay as they were when the drive was built.
class MyDrive : public Drive, public UserGetter {
 public:
  MyDrive(const Deps& deps, model::User user, zdpath::DrivePathPtr path)
      : deps_(deps), user_(std::move(user)), path_(std::move(path)) {}
  std::optional<std::string> Storage() override {
    auto quota = RealtimeQuota(deps_, path_->String());
    // No reading means no body at all, which keeps a throttled moment from being reported as an
    // empty drive.
    if (!quota) return std::nullopt;
    json body = json::object();
    PutIfNonZero(body, "usage", quota->usage);
    PutIfNonZero(body, "uncompressedUsage", UncompressedUsage(deps_, path_->String(), quota->usage));
    // Set first, so that the key is there as null when the user has no policy or when the encoding
    // below fails.
    body["appliedStorageProfile"] = nullptr;
    if (user_.applied_policy) {
      try {
        // Marshalled to text and parsed again, so the profile nests as an object instead of
        // becoming a quoted string.
        body["appliedStorageProfile"] = json::parse(vask::meta::Marshal(user_.applied_policy->ToDetail()));
      } catch (const std::exception& e) {
        deps_.logger.Errorf("[drive] encode storage profile err: {}", e.what());
      }
    }
    return body.dump();
  }
  std::string Type() const override { return kTypeMyDrive; }
  std::vector<std::string> UserIDs() override { return {user_.basic.id.String()}; }
  const model::User& User() const override { return user_; }

 private:
  Deps deps_;
  model::User user_;
  zdpath::DrivePathPtr path_;
};

// Serves both shared and USB drives; the type stored in the drive record decides which limit and
// type name are used.
class SharedDrive : public Drive {
 public:
  SharedDrive(const Deps& deps, model::SharedDrive shared, zdpath::DrivePathPtr path)
      : deps_(deps), shared_(std::move(shared)), path_(std::move(path)) {}
  std::optional<std::string> Storage() override {
    auto quota = RealtimeQuota(deps_, path_->String());
    if (!quota) return std::nullopt;
    std::int64_t limit = shared_.settings.quota;
    // A USB drive's limit comes from the quota reading, while the others use the one in their
    // settings. In either case a limit of 0 leaves the quota key out.
    if (IsUSB()) limit = quota->limit;
    json body = {{"id", shared_.basic.id.String()}, {"name", shared_.name}};
    PutIfNonZero(body, "quota", limit);
    PutIfNonZero(body, "usage", quota->usage);
    PutIfNonZero(body, "uncompressedUsage", UncompressedUsage(deps_, path_->String(), quota->usage));
    return body.dump();
  }
  std::string Type() const override { return IsUSB() ? kTypeUSB : kTypeShared; }
  std::vector<std::string> UserIDs() override {
    const std::string id = shared_.basic.id.String();
    std::vector<std::string> direct;
    try {
      if (!deps_.shared_drives) throw vask::errors::Unavailable("shared drive cache not set up");
      // The cache is asked by name, whereas the expansion below and the log lines use the id.
      direct = deps_.shared_drives->GetUserIDs(shared_.name);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("[drive] get shared drive {} user IDs err: {}", id, e.what());
      return {};
    }
    std::vector<std::string> ids;
    try {
      // Without an expand function ids stays empty, and the direct users are taken further down.
      // An expansion that throws is different: it ends with no recipients.
      if (deps_.expand) ids = deps_.expand(id, direct);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("[drive] expand shared drive {} user IDs err: {}", id, e.what());
      return {};
    }
    // While the groups cannot be resolved the expansion answers nothing;
    // the drive's own administrators and members still hear of it.
    if (ids.empty()) ids = std::move(direct);
    // Removes duplicates and empty ids and sorts the rest: "b", "", "a", "b" becomes "a", "b". A
    // user who belongs through two groups is thus listed once.
    std::set<std::string> unique;
    for (auto& i : ids) {
      if (!i.empty()) unique.insert(std::move(i));
    }
    return {unique.begin(), unique.end()};
  }

 private:
  bool IsUSB() const { return shared_.type.value == "usb"; }
  Deps deps_;
  model::SharedDrive shared_;
  zdpath::DrivePathPtr path_;
};

// Reports the trash of removed personal drives as a single drive, whose usage is the sum over the
// folders found in the trash roots.
class UsersTrashcan : public Drive {
 public:
  explicit UsersTrashcan(const Deps& deps) : deps_(deps) {}
  std::optional<std::string> Storage() override {
    std::vector<std::string> folders;
    try {
      folders = SubDirs(deps_);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("[drive] get sub dirs err: {}", e.what());
      return std::nullopt;
    }
    std::int64_t usage = 0;
    for (const auto& folder : folders) {
      try {
        if (!deps_.zdc) throw vask::errors::Unavailable("configuration daemon not set up");
        auto q = deps_.zdc->DriveQuotaGet(folder, true);
        // A folder without a quota answer adds nothing: readings of 5, none and 7 make 12.
        if (q) usage += q->usage;
      } catch (const std::exception& e) {
        deps_.logger.Errorf("[drive] get ({}) quota err: {}", folder, e.what());
        // One failing folder discards the sum so far, so a total that is too small never goes out.
        return std::nullopt;
      }
    }
    json body = json::object();
    PutIfNonZero(body, "usage", usage);
    return body.dump();
  }
  std::string Type() const override { return kTypeUsersTrashcan; }
  std::vector<std::string> UserIDs() override {
    try {
      return AdminUserIDs(*deps_.db);
    } catch (const std::exception& e) {
      deps_.logger.Errorf("[drive] get managers err: {}", e.what());
      return {};
    }
  }

 private:
  // The folders of removed personal drives, read from each trash folder's
  // handle (the names only; nothing below them is opened here).
  static std::vector<std::string> SubDirs(const Deps& deps) {
    std::vector<std::string> out;
    std::vector<std::string> roots;
    try {
      roots = PathsOf(deps).AllUsersTrashcanPaths();
    } catch (const std::exception& e) {
      // Wrapping adds the step that failed and keeps the kind of the original error, so callers
      // can still tell kinds apart.
      throw vask::errors::Error(vask::errors::KindOf(e), "get user trash paths failed", e);
    }
    for (const auto& root : roots) {
      int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A root that cannot be opened ends the whole scan; Storage then logs the error and returns
      // no body.
      if (fd < 0) throw vask::errors::Internal("open dir failed: open " + root + ": " + std::strerror(errno));
      // On success the stream takes over the descriptor, and closedir closes both. Only when this
      // call fails is the descriptor still ours to close.
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        throw vask::errors::Internal("read dir names failed: " + std::string(std::strerror(errno)));
      }
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Counting "." or ".." would add the root itself or its parent to the usage.
        if (name == "." || name == "..") continue;
        out.push_back(root + "/" + name);
      }
      ::closedir(dir);
    }
    return out;
  }
  Deps deps_;
};

std::unique_ptr<Drive> BuildMyDrive(const Deps& deps, const std::string& username) {
  std::shared_ptr<const model::User> user;
  try {
    if (!deps.users) throw vask::errors::Unavailable("user cache not set up");
    user = deps.users->Get(username);
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::KindOf(e), "get user from cache failed", e);
  }
  zdpath::DrivePathPtr path;
  try {
    path = zdpath::NewPersonalDrivePathByName(PathsOf(deps), username);
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::KindOf(e), "get personal drive path failed", e);
  }
  // The drive gets a copy of the cached user and so does not depend on how long the cache keeps
  // its entry.
  return std::make_unique<MyDrive>(deps, *user, std::move(path));
}

// The name wins when it is given. The id is dereferenced only without a name, so one of the two
// pointers must be set.
std::shared_ptr<const model::SharedDrive> CachedDrive(const Deps& deps, const std::string* name,
                                                      const model::Uuid* id) {
  try {
    if (!deps.shared_drives) throw vask::errors::Unavailable("shared drive cache not set up");
    return name ? deps.shared_drives->GetSharedDrive(*name) : deps.shared_drives->GetSharedDriveByID(*id);
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::KindOf(e), "get shared drive failed", e);
  }
}

std::unique_ptr<Drive> BuildSharedDrive(const Deps& deps, const std::string& name) {
  auto shared = CachedDrive(deps, &name, nullptr);
  zdpath::DrivePathPtr path;
  try {
    path = zdpath::NewSharedDrivePathByName(PathsOf(deps), name);
  } catch (const std::exception& e) {
    throw vask::errors::Error(vask::errors::KindOf(e), "get shared drive path failed", e);
  }
  return std::make_unique<SharedDrive>(deps, *shared, std::move(path));
}

// The record has to be loaded first, since the path is built from its name and the caller knows
// only the id.
std::unique_ptr<Drive> BuildUSBDrive(const Deps& deps, const model::Uuid& id) {
  auto shared = CachedDrive(deps, nullptr, &id);
  return std::make_unique<SharedDrive>(deps, *shared, zdpath::NewUSBDrivePath(PathsOf(deps), shared->name));
}

// Runs build inside the try, so whatever a builder throws as a std::exception becomes a log line
// and a dummy drive. The builders can therefore throw freely, and callers get a usable drive
// either way. The lambdas passed in capture by reference, which holds because build is called
// before this function returns.
template <class Fn>
std::unique_ptr<Drive> OrDummy(const Deps& deps, const char* what, const std::string& subject, bool error_level,
                               Fn&& build) {
  try {
    return build();
  } catch (const std::exception& e) {
    const std::string line = fmt::format("failed to create {} ({}) notification: {}; fallback to dummy drive", what,
                                         subject, e.what());
    if (error_level) {
      deps.logger.Error(line);
    } else {
      deps.logger.Warn(line);
    }
    return NewDummy();
  }
}

}  // namespace

// Lets a failed query throw and leaves the handling to the caller: the trashcan logs it and
// answers with an empty list, and the data-scrubbing notices log it and send nothing.
std::vector<std::string> AdminUserIDs(vask::database::Executor& db) {
  std::vector<std::string> ids;
  for (const auto& row :
       db.Query("SELECT user_id::text FROM groups_users WHERE group_id = $1", {model::ManagerGroupID.String()})) {
    ids.push_back(row.Get<std::string>(0));
  }
  return ids;
}

std::unique_ptr<Drive> NewDummy() { return std::make_unique<Dummy>(); }

std::unique_ptr<Drive> New(const Deps& deps, std::string_view path) {
  const std::string p(path);
  model::drivepath::PathHelper helper;
  try {
    // A path that cannot be parsed, or missing service paths, ends in a warning and a dummy; no
    // exception leaves here.
    helper = model::drivepath::NewPathHelperFromFilePath(PathsOf(deps), p);
  } catch (const std::exception& e) {
    deps.logger.Warnf("failed to parse file path ({}): {}", p, e.what());
    return NewDummy();
  }
  switch (helper.GetLocation()) {
    // A file in a drive's trash still belongs to that drive, so both locations build the same
    // object.
    case model::drivepath::Location::kMyDrive:
    case model::drivepath::Location::kMyDriveTrash:
      return OrDummy(deps, "my drive", p, false, [&] { return BuildMyDrive(deps, helper.Username()); });
    case model::drivepath::Location::kSharedDrive:
    case model::drivepath::Location::kSharedDriveTrash:
      return OrDummy(deps, "shared drive", p, false, [&] { return BuildSharedDrive(deps, helper.SharedDriveName()); });
    // Needs no fallback, as nothing is looked up until Storage or UserIDs is called.
    case model::drivepath::Location::kSystemTrash:
      return std::make_unique<UsersTrashcan>(deps);
    default:
      deps.logger.Warnf("unrecognized file path for sending notification: {}", p);
      return NewDummy();
  }
}

// Unlike its siblings, this one logs nothing: it hands the error text back next to the drive, and
// the text is empty on success. Only shared and personal drives are built here; other types get
// the dummy and a message with the type number and the path.
Built NewWithZDPath(const Deps& deps, const zdpath::DrivePath& path) {
  try {
    if (path.IsShared()) return {BuildSharedDrive(deps, path.DriveName()), {}};
    if (path.IsPersonal()) return {BuildMyDrive(deps, path.DriveName()), {}};
  } catch (const std::exception& e) {
    return {NewDummy(), e.what()};
  }
  return {NewDummy(), fmt::format("unrecognized drive type for sending notification: type: {}, path: {}",
                                  static_cast<int>(path.GetDriveType()), path.String())};
}

std::unique_ptr<Drive> NewWithZDFilePath(const Deps& deps, const zdpath::DriveFilePath& path) {
  const auto& drive = *path.GetDrivePath();
  const std::string p = path.String();
  if (drive.IsShared()) {
    return OrDummy(deps, "shared drive", p, false, [&] { return BuildSharedDrive(deps, drive.DriveName()); });
  }
  if (drive.IsPersonal()) {
    return OrDummy(deps, "my drive", p, false, [&] { return BuildMyDrive(deps, drive.DriveName()); });
  }
  if (drive.IsUSB()) {
    // The cache lookup needs the drive's id, which is first worked out from its path. As this
    // happens inside the lambda, a failure there also ends in the dummy.
    return OrDummy(deps, "USB drive", p, false, [&] { return BuildUSBDrive(deps, drives::GetUSBDriveIDFromDrivePath(drive)); });
  }
  deps.logger.Warnf("unrecognized file path for sending notification: {}", p);
  return NewDummy();
}

std::unique_ptr<Drive> NewWithUsbDriveID(const Deps& deps, const model::Uuid& id) {
  return OrDummy(deps, "USB drive", id.String(), false, [&] { return BuildUSBDrive(deps, id); });
}

// The one factory that logs its fallback as an error; the others that go through OrDummy warn.
std::unique_ptr<Drive> NewPersonalDrive(const Deps& deps, const std::string& username) {
  return OrDummy(deps, "my drive", username, true, [&] { return BuildMyDrive(deps, username); });
}

}  // namespace sundrel::notification::drive
