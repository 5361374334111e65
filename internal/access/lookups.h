#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/errors.h"
#include "internal/model/drivepath/path.h"
#include "internal/model/policy.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "vask/database/database.h"
#include "vask/database/db.h"

namespace sundrel::access {

using model::Uuid;

// The directory's user lookup, as the console-owner check needs it.
class DirectoryClient {
 public:
  virtual ~DirectoryClient() = default;
  // The directory user with that id (36-character text form).
  virtual model::NosUser GetUser(const std::string& id) = 0;
};

// Whether the user is in the built-in managers group. The text form is
// bound unchanged; a malformed text is an error, never false.
bool CheckManager(vask::database::Service& service, const Uuid& user_id);
bool CheckManager(vask::database::Service& service, std::string_view user_id);
std::vector<Uuid> GetAdminIDs(vask::database::Executor& db);
// Whether any directory role of the user has the system key "owner".
bool IsConsoleOwner(DirectoryClient& client, const Uuid& user_id);

// Managers, and the user whose applied profile is that id. Errors (an
// unknown user included) are thrown, never answered with true.
bool CheckPersonalDrivePermission(vask::database::Service& service, const Uuid& storage_profile_id, const Uuid& user_id);
// Whether the user holds every permission of the list on the shared drive
// of that name (the console owner and managers by their roles on any drive).
bool CheckSharedDrivePermission(vask::database::Service& service, DirectoryClient& client, const std::string& drive_name,
                                const std::vector<Uuid>& group_ids, const std::vector<model::Permission>& permission_ids,
                                const Uuid& user_id);

// First-row lookups throw the record-not-found error; any-row lookups give
// the empty value.
Uuid GetUserID(vask::database::Executor& db, const std::string& username);
model::User GetUserByID(vask::database::Executor& db, const Uuid& id);
Uuid GetUserIDByStorageProfileID(vask::database::Executor& db, const Uuid& profile_id);
std::vector<Uuid> GetStorageProfileIDs(vask::database::Executor& db);
Uuid GetStorageProfileIDByUsername(vask::database::Executor& db, const std::string& username);
model::Policy GetStorageProfileByID(vask::database::Executor& db, const Uuid& id);
Uuid GetStorageProfileIDByProfileName(vask::database::Executor& db, const std::string& name);
model::PersonalDrive GetPersonalDriveByID(vask::database::Executor& db, const Uuid& id);
Uuid GetSharedDriveID(vask::database::Executor& db, const std::string& name);
model::SharedDrive GetSharedDriveByID(vask::database::Executor& db, const Uuid& id);
std::vector<Uuid> GetSharedDriveIDs(vask::database::Executor& db);
model::SharedDrive GetSharedDriveByName(vask::database::Executor& db, const std::string& name);
Uuid GetSharedDriveIDByName(vask::database::Executor& db, const std::string& name);
std::vector<std::string> GetSharedDriveMemberIDs(vask::database::Executor& db, const Uuid& drive_id);
std::string GetStoragePoolIDByStorageProfileID(vask::database::Executor& db, const Uuid& profile_id);
std::string GetStoragePoolIDBySharedDriveID(vask::database::Executor& db, const Uuid& drive_id);
// Distinct, non-empty pool ids, in no defined order.
std::vector<std::string> GetStoragePoolIDs(vask::database::Executor& db, const std::vector<Uuid>& personal_drive_ids,
                                           const std::vector<Uuid>& shared_drive_ids);

// The helpers of the drives that were found, and the combined error of the
// missing ones (each wrapping kErrDriveNotFound). Other failures are thrown.
// The helpers find the drives' folders in `paths`.
struct PathHelperMap {
  std::map<Uuid, model::drivepath::PathHelper> helpers;
  std::optional<vask::errors::Error> missing;
};
PathHelperMap GetPersonalDrivePathHelperMap(const zdpath::ServicePaths& paths, vask::database::Service& service,
                                            const std::vector<Uuid>& profile_ids);
PathHelperMap GetSharedDrivePathHelperMap(const zdpath::ServicePaths& paths, vask::database::Service& service,
                                          const std::vector<Uuid>& drive_ids);


// A PostgreSQL uuid[] literal of the ids, for "= ANY($n::uuid[])".
std::string UuidArray(const std::vector<Uuid>& ids);

}  // namespace sundrel::access
