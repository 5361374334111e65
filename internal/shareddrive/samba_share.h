#pragma once

// SMB share documents of shared drives. Every active shared drive that is
// not NFS-isolated is published as an SMB share: the document describing it
// ("<uuid>.json": write_list, read_list, comment, quota, name, root_path,
// uuid, ...) is written to a private temporary folder and handed to the
// configuration daemon, which installs it in its configuration folder.
// These are the manager's share operations; the manager builds one
// SambaShares from its own collaborators and forwards its slots to it.
//
//   shareddrive::SambaShares shares({.logger = logger, .raw_db = raw_db, .zdc = zdc,
//                                    .list_drives = [&] { return manager.GetSharedDrives(); },
//                                    .service_path = [&](const std::string& pool) {
//                                      return paths.GetServicePathByStoragePoolID(pool)->String();
//                                    }});
//   rollback::Fn undo = shares.Ensure(&tx, drive);   // installs the share
//   shares.Update(nullptr, drive);                    // in line with status and isolation
//   shares.RegenAll();                                // logs its failures
//   shares.RemoveInvalid();
//
// User names come from the database only (members' rows and the users rows
// of group members), never from a request. Errors are vask::errors::Error,
// wrapped with the context of the failed step ("zdc samba share update
// err: ...").

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/policy.h"
#include "internal/model/shared_drive.h"
#include "internal/zdchelper/samba.h"
#include "pkg/rollback/rollback.h"
#include "vask/logger/logger.h"

namespace vask::database {
class DB;
class Executor;
}  // namespace vask::database

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client

namespace sundrel::shareddrive {

// The folder in which the daemon keeps one installed document per share.
inline constexpr std::string_view kSambaConfigDir = "/etc/samba/config.d";

struct SambaShareDeps {
  vask::logger::Logger logger;
  // The handle used when a caller passes none.
  std::shared_ptr<vask::database::DB> raw_db;
  client::Daemon* zdc = nullptr;  // outlives the shares
  // The manager's GetSharedDrives without options (RegenAll).
  std::function<std::vector<model::SharedDrive>()> list_drives;
  // The pool's service path of a drive's root_path; required.
  std::function<std::string(const std::string& pool_id)> service_path;
  // All groups with their member ids; empty: none.
  std::function<std::vector<model::Group>()> all_groups;
  // The storage file system ("ZFS", "Btrfs"); empty: none given.
  std::function<std::string()> filesystem;
  // Listed by RemoveInvalid; empty: kSambaConfigDir.
  std::string config_dir;
};

class SambaShares {
 public:
  explicit SambaShares(SambaShareDeps deps);

  // The share document of a drive as the database (`db`) has it now: the
  // members and groups are reloaded, write access wins over read access
  // whatever its source, and every listed user is followed by its "qxshd-"
  // name. Empty lists stay absent (null in the document).
  zdchelper::SharedDriveSambaConfig ToSambaConfig(vask::database::Executor& db,
                                                    const model::SharedDrive& drive) const;

  // Installs the share of a drive of type "shared" (other types: nothing)
  // and returns the undo step that removes it again. `db` may be null.
  rollback::Fn Ensure(vask::database::Executor* db, const model::SharedDrive& drive) const;

  // Brings the share of a "shared" drive in line with its state: an
  // NFS-isolated drive loses its share (a failure is only logged), an active
  // one gets it installed, any other status loses it. `db` may be null.
  void Update(vask::database::Executor* db, const model::SharedDrive& drive) const;

  // Rewrites the share of every listed drive and asks the daemon to
  // regenerate all shares. Failures are logged, never thrown.
  void RegenAll() const;

  // Removes the installed shares whose file names no shared drive. Throws
  // only when the folder or the drive ids cannot be read.
  void RemoveInvalid() const;

  // Column samba_recycle_enabled of the drive's row; no row: false.
  bool IsRecycleEnabled(vask::database::Executor& db, const model::Uuid& drive_id) const;
  // The drive's encryption record says encrypted, encrypting or decrypting;
  // no record: false.
  bool IsEncrypted(vask::database::Executor& db, const model::Uuid& drive_id) const;

 private:
  SambaShareDeps deps_;
};

}  // namespace sundrel::shareddrive
