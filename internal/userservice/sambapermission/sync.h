#pragma once

// Sends the complete SMB permission list (SMB access, personal drive,
// administrator) of every console user and every shadow account to the
// configuration daemon, once after start-up.
//
//   sambapermission::Sync(log, *db, *zdc, [&] { return directory->GetUsers(""); });

#include <functional>
#include <vector>

#include "client/daemon.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::userservice::sambapermission {

using DirectoryUsersFn = std::function<std::vector<model::NosUser>()>;

// The users' entries first, the shadow accounts' after them. Throws
// "get users: ..." or "get shadow users: ...".
std::vector<client::SambaUserPermission> GetSambaUserPermissions(const vask::logger::Logger& log,
                                                                 vask::database::Executor& db,
                                                                 const DirectoryUsersFn& directory_users);

// Builds and sends the list; reports only in the log.
void Sync(const vask::logger::Logger& log, vask::database::Executor& db, client::Daemon& zdc,
          const DirectoryUsersFn& directory_users);

}  // namespace sundrel::userservice::sambapermission
