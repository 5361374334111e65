#pragma once

// Who hears about a drive and what its storage figures are: the audience
// of a path, drive path, file path, USB drive id or user name.
//
//   auto d = drive::New(deps, "homes/alice/.data/docs/a.txt");
//   for (const auto& id : d->UserIDs()) ...;   // the owner alone
//   std::optional<std::string> body = d->Storage();
//
// A drive that cannot be identified or built gives the dummy audience,
// which tells nobody and has no figures; constructors never throw.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/user.h"
#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/drive_path.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::zdc::drivequota {
class Service;
}  // namespace sundrel::zdc::drivequota
namespace sundrel::userservice::cache {
class UserCache;
}  // namespace sundrel::userservice::cache
namespace sundrel::shareddrive::cache {
class SharedDriveCache;
}  // namespace sundrel::shareddrive::cache
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::notification::drive {

inline constexpr const char* kTypeMyDrive = "mydrive";
inline constexpr const char* kTypeShared = "shared";
inline constexpr const char* kTypeUSB = "usb";
inline constexpr const char* kTypeUsersTrashcan = "users-trashcan";
inline constexpr const char* kTypeDummy = "dummy";

class Drive {
 public:
  virtual ~Drive() = default;
  // The drive's storage body as JSON text; none when it cannot be read.
  virtual std::optional<std::string> Storage() = 0;
  virtual std::string Type() const = 0;
  virtual std::vector<std::string> UserIDs() = 0;
};

// Only the personal drive knows its owner.
class UserGetter {
 public:
  virtual ~UserGetter() = default;
  virtual const model::User& User() const = 0;
};

// Group members of the drive added to the ids (sorted, each once); the
// given ids when the groups cannot be resolved.
using ExpandFn = std::function<std::vector<std::string>(const std::string& drive_id, const std::vector<std::string>&)>;

// The notification manager's members the audiences read. Null collaborators
// read as failures of what they would have answered.
struct Deps {
  vask::logger::Logger logger;
  std::shared_ptr<vask::database::DB> db;
  zdc::drivequota::Service* quota = nullptr;
  client::Daemon* zdc = nullptr;
  const zdpath::ServicePaths* service_paths = nullptr;  // the pools' service folders
  userservice::cache::UserCache* users = nullptr;
  shareddrive::cache::SharedDriveCache* shared_drives = nullptr;
  ExpandFn expand;                              // absent: the ids as they are
  std::function<std::string()> file_system_type;  // "ZFS", "Btrfs"; absent: not ZFS
};

struct Built {
  std::unique_ptr<Drive> drive;
  std::string error;  // empty when the drive was built
};

// A path relative to a pool's service folder (a leading "/" allowed).
std::unique_ptr<Drive> New(const Deps& deps, std::string_view path);
// Shared and personal drive paths; any other type gives the dummy and an error.
Built NewWithZDPath(const Deps& deps, const zdpath::DrivePath& path);
std::unique_ptr<Drive> NewWithZDFilePath(const Deps& deps, const zdpath::DriveFilePath& path);
std::unique_ptr<Drive> NewWithUsbDriveID(const Deps& deps, const model::Uuid& id);
std::unique_ptr<Drive> NewPersonalDrive(const Deps& deps, const std::string& username);
std::unique_ptr<Drive> NewDummy();

// The members of the built-in managers group, as the database returns them;
// throws the database's error.
std::vector<std::string> AdminUserIDs(vask::database::Executor& db);

}  // namespace sundrel::notification::drive
