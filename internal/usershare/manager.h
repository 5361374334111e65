#pragma once

// One SMB share per user whose personal drive is usable, kept by the
// configuration daemon. Only Btrfs consoles have them: on ZFS a manager
// that does nothing takes the place.
//
//   auto shares = usershare::New(file_system_type, log, db, zdc, console.service_paths);
//   users->AddPreUserDeleteFns(shares->PreUserDelete());
//   shares->SyncAll(vask::ctx::Background());
//
// Every call reads the current rows and sends a complete share definition,
// so the last call for a user wins. The hooks log their failures as
// warnings and succeed; the encryption hook and the syncs throw.

#include <memory>
#include <string>

#include "client/daemon.h"
#include "internal/model/user.h"
#include "internal/shadowuser/manager.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::usershare {

using model::Uuid;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual shadowuser::PostTerminalSuccessFn PostEncryptionTerminalSuccess() = 0;
  virtual model::PostPersonalDriveUpdateFn PostPersonalDriveUpdate() = 0;
  virtual model::PostUserStatusUpdateFn PostUserStatusUpdate() = 0;
  virtual model::PostUsernameChangeFn PostUsernameChange() = 0;
  virtual model::PreUserDeleteFn PreUserDelete() = 0;
  // Every user with an applied profile; one user's failure is logged.
  virtual void SyncAll(const vask::ctx::Context& ctx) = 0;
  // Writes the user's share when its personal drive is usable, else deletes
  // it; a user no longer stored is left alone.
  virtual void SyncForUser(const vask::ctx::Context& ctx, const Uuid& user_id) = 0;
};

// The daemon client and the pools' service paths (the shares' roots)
// outlive the manager.
std::unique_ptr<Manager> NewBtrfsManager(vask::logger::Logger log, std::shared_ptr<vask::database::DB> db,
                                         client::Daemon& zdc, const zdpath::ServicePaths& paths);
std::unique_ptr<Manager> NewNoopManager();
// The Btrfs manager on a Btrfs console, the no-op one otherwise.
std::unique_ptr<Manager> New(const std::string& filesystem, vask::logger::Logger log,
                             std::shared_ptr<vask::database::DB> db, client::Daemon& zdc,
                             const zdpath::ServicePaths& paths);

}  // namespace sundrel::usershare
