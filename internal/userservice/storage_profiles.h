#pragma once

// Consistency of the personal-drive storage profiles of one pool with the
// pool's trash of removed personal drives. The pool's folders (its trash,
// its "homes") are those of the service paths handed in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/daemon.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::userservice {

// The entry names of the pool's trash of personal drives, in listing order;
// "read dir failed: ..." when it cannot be listed.
std::vector<std::string> GetTrashedUserDriveNames(const zdpath::ServicePaths& paths, const std::string& pool_id);

// Deletes the profiles of removed users on the pool (or on no pool) whose
// drive is no longer in the pool's trash.
void CleanupStorageProfilesInTrash(const vask::logger::Logger& log, vask::database::Executor& db,
                                   const zdpath::ServicePaths& paths, const std::string& pool_id);

// Creates a removed user's profile (quota -1, disabled) for every drive in
// the pool's trash without one; nothing on a pool set up for the first time.
void RecoverStorageProfilesFromTrash(const vask::logger::Logger& log, vask::database::Executor& db,
                                     const zdpath::ServicePaths& paths, const std::string& pool_id, bool first_init);

// Moves every folder in the pool's "homes" that belongs to no user with a
// personal drive into the trash as a removed user's drive ("Invalid User"
// for a system-generated name). The folder of a user whose profile cannot be
// read stays where it is; a moved folder is given to the drive account
// `drive_user_id`. Tries every folder; the joined failures are logged and
// thrown.
void MoveInvalidPersonalDrivesToTrash(const vask::logger::Logger& log, vask::database::DB& db, client::Daemon& zdc,
                                      const zdpath::ServicePaths& paths, const std::string& pool_id,
                                      std::uint32_t drive_user_id);

// The three above for the pool being provisioned, in that order; a failure
// of one is logged and the next still runs. The multi-pool manager's
// provisioning hook.
void EnsurePersonalDriveConsistency(const vask::logger::Logger& log, vask::database::DB& db, client::Daemon& zdc,
                                    const zdpath::ServicePaths& paths, const std::string& pool_id, bool first_init,
                                    std::uint32_t drive_user_id);

// Subscribes to the storage service's "pool.legacy.pool.migrated" event: the
// shadow share of every user whose profile lies on the migrated pool is
// written again through update_shadow_share (each failure logged).
using UpdateShadowShareFn = std::function<void(const model::User&)>;
void OnLegacyPoolMigrated(const vask::logger::Logger& log, std::shared_ptr<vask::database::DB> db,
                          UpdateShadowShareFn update_shadow_share, vask::observer::subject::Observable& pool_migrated);

// Names every user's profile after the directory: the full name, else the
// first and last name joined by a blank, else "Norvi User"; a user the
// directory does not know keeps the name. Stops at the first failed update.
// Failures are logged and thrown.
using DirectoryUsersFn = std::function<std::vector<model::NosUser>()>;
void UpdateStorageProfileName(const vask::logger::Logger& log, vask::database::Executor& db,
                              const DirectoryUsersFn& directory_users);

}  // namespace sundrel::userservice
