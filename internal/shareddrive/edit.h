#pragma once

// Changes to an existing shared drive, shared by the shared-drive edit route
// and the drive update and members routes. Each operation takes the drive as
// read with its members, changes the record in place once every step has
// succeeded, and leaves the reporting of events to its caller.
//
//   shareddrive::DriveEditor editor(logger, {.db = db, .zdc = zdc, .manager = drives, .checkers = checkers,
//                                            .service_paths = &paths});
//   editor.UpdateQuota(drive, 10);            // 10 GB; -1: no limit
//   editor.UpdateName(drive, "team-b");
//   shareddrive::MembersChange c = editor.UpdateMembers(drive, requested);
//   bool admins = editor.ChangesAdmins(drive.basic.id, requested);
//   bool refused = editor.CheckEditSelf(requested, drive.basic.id, caller_id);
//   editor.UpdateDriveProp(drive, prop);
//   std::optional<model::SharedDrive> d = editor.LoadDrive(id);  // by id, with members

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/types.h"
#include "internal/model/shared_drive.h"
#include "internal/shareddrive/manager.h"
#include "vask/logger/logger.h"

namespace sundrel::strchecker {
class CheckerFactory;
}  // namespace sundrel::strchecker

namespace sundrel::shareddrive {

struct EditDeps {
  std::shared_ptr<vask::database::Service> db;
  client::Daemon* zdc = nullptr;  // outlives the editor
  // Writes the SMB share documents.
  std::shared_ptr<Manager> manager;
  // Its shared-drive name checker judges new names.
  std::shared_ptr<const strchecker::CheckerFactory> checkers;
  // The pools' service paths, for the drive folders; outlives the editor.
  // The pools' service paths, which outlive the editor; required.
  const zdpath::ServicePaths* service_paths = nullptr;
};

// The member lists before and after a replacement.
struct MembersChange {
  std::vector<model::Member> old_members;
  std::vector<model::Member> new_members;
};

class DriveEditor {
 public:
  DriveEditor(vask::logger::Logger logger, EditDeps deps);

  // Gigabytes, -1 for no limit. The same quota changes nothing. When the row
  // cannot be updated the daemon quota is put back before the error is
  // thrown, so the two never disagree.
  void UpdateQuota(model::SharedDrive& drive, std::int64_t quota_gb);

  // The same name changes nothing. A refused name throws kErrInvalidString.
  // The share document is written first, then the folder renamed, then the
  // row; a failure undoes the steps done before it, and a name another drive
  // holds throws kErrNameExists.
  void UpdateName(model::SharedDrive& drive, const std::string& name);

  // Replaces the member rows in one transaction that also writes the share
  // document, then reloads drive.members. Managers are never stored (they
  // reach every drive through their group); a failed manager check fails the
  // replacement before anything changes.
  MembersChange UpdateMembers(model::SharedDrive& drive, const std::vector<model::Member>& requested);

  // True when the requested list names other admins than the drive has (by
  // count or by id), so the change needs the admin-change permission too.
  bool ChangesAdmins(const model::Uuid& drive_id, const std::vector<model::Member>& requested);

  // True when a caller who is not a manager and holds a role on the drive
  // would remove themselves or change their own role. An empty list is never
  // refused.
  bool CheckEditSelf(const std::vector<model::Member>& requested, const model::Uuid& drive_id,
                     const model::Uuid& caller_id);

  // Sets the dataset properties of the drive's folder. Turning
  // deduplication on also records that it was ever on; a failure of that
  // record is only logged.
  void UpdateDriveProp(const model::SharedDrive& drive, const client::Prop& prop);

  // The shared or USB drive row with this id and its members, none when
  // there is no such row. Names are not unique across drive types, so the
  // routes that checked a drive by id load it by id.
  std::optional<model::SharedDrive> LoadDrive(const model::Uuid& drive_id);

 private:
  std::shared_ptr<vask::database::DB> Raw() const;

  vask::logger::Logger logger_;
  EditDeps deps_;
};

}  // namespace sundrel::shareddrive
