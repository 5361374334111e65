#pragma once

// The hand-over of a personal drive's content to another user: a
// deactivated drive, or a removed drive lying in its pool's system trash,
// is moved into a new folder of the receiving user's personal drive (named
// after the source profile, "<name> (1)" and on when taken, with the source
// trash in "<name>'s Drive Trash" inside it); then the source drive and its
// profile go, the hooks run, the clients hear of it and a system event is
// reported.
//
//   auto transfer = std::make_shared<userservice::PersonalDriveTransfer>(log, db, zdc, paths, *users, deps);
//   transfer->TransferPersonalDrive(receiver, drive);   // throws on refusal or failure
//
// Errors are vask::errors::Error. Refusals before the first move leave both
// drives untouched: "personal drive is not deactivated" (kind conflict),
// "no personal drive" (not found), "insufficient quota" (invalid), a profile
// name that cannot be one folder name (invalid), and "personal drive
// transfer in progress" (conflict) while another transfer of the same drive
// runs. A failed move keeps what was moved at the destination and the
// source drive, its trash and its profile in place, so the transfer can be
// started again (into a new versioned folder). Hooks, notifications and the
// event report run in background tasks; their failures never change the
// result.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "client/daemon.h"
#include "internal/model/drivepath/path.h"
#include "internal/model/policy.h"
#include "internal/model/user.h"
#include "internal/userservice/errors.h"
#include "internal/storage/background_tasks.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::eventcenter {
class EventCenter;
}
namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::userservice {

class UserService;
class PersonalDriveEncryption;

// The transfer as the storage administration handlers call it.
class PersonalDriveTransferer {
 public:
  virtual ~PersonalDriveTransferer() = default;
  // Moves the content of `source` (a deactivated drive, or a removed one:
  // its user id is the nil id) to `receiver`, whose id, user name and
  // applied profile id are set. Throws on refusal or failure.
  virtual void TransferPersonalDrive(const model::User& receiver, const model::PersonalDrive& source) = 0;
};

// What a transfer needs of the file browser; every path is an OS path
// inside a drive.
class TransferFiles {
 public:
  virtual ~TransferFiles() = default;
  // Creates the folder, owned by `owner`, at the first free versioned name;
  // gives the path created. Throws on failure.
  virtual std::string MkdirAllWithRename(const std::string& owner, const std::string& path) = 0;
  // A move within or between drives ("rename", no overwrite, rename on
  // conflict, no copy-on-write): the status and the path the item took.
  virtual std::pair<int, std::string> MoveResource(const std::string& owner, const std::string& src,
                                                   const std::string& dst) = 0;
};

// What the connected clients hear of a transfer; user-facing paths unless
// said otherwise.
class TransferNotifier {
 public:
  virtual ~TransferNotifier() = default;
  // The resource-update events of the move (OS paths).
  virtual void NotifyResourceMoved(const std::string& src_os_path, const std::string& dst_os_path) = 0;
  // The transfer notification to the drive administrators.
  virtual void NotifyTransferred(const std::string& src_path, const std::string& dst_path) = 0;
  // The storage figures of the drive holding the path.
  virtual void NotifyStorageUpdated(const std::string& path) = 0;
};

struct TransferDeps {
  std::shared_ptr<TransferFiles> files;
  // Absent: no client is told.
  std::shared_ptr<TransferNotifier> notifier;
  // Absent: no event is reported.
  std::shared_ptr<eventcenter::EventCenter> events;
  // Absent: the rows of personal_drive_encryptions are deleted directly.
  std::shared_ptr<PersonalDriveEncryption> encryption;
  // The numeric user id of an OS account; absent: the system's user
  // database. None: no such account.
  std::function<std::optional<unsigned>(const std::string& username)> os_user_id;
};

// Notification kinds of the clients' resource notifications.
inline constexpr int kResNotificationTransferDone = 3;
inline constexpr int kResNotificationTransferFailed = 4;

class PersonalDriveTransfer final : public PersonalDriveTransferer {
 public:
  // `users` runs the post-transfer and post-system-trash-delete hooks; it
  // and `paths` (the pools' service folders) must outlive this object.
  PersonalDriveTransfer(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                        client::Daemon& zdc, const zdpath::ServicePaths& paths, const UserService& users,
                        TransferDeps deps);
  // Waits for the background tasks.
  ~PersonalDriveTransfer() override;
  PersonalDriveTransfer(const PersonalDriveTransfer&) = delete;
  PersonalDriveTransfer& operator=(const PersonalDriveTransfer&) = delete;

  void TransferPersonalDrive(const model::User& receiver, const model::PersonalDrive& source) override;

  // Waits until every background task started so far has ended.
  void WaitBackground();

 private:
  void TransferDeactivatedPersonalDrive(const model::User& receiver, const model::PersonalDrive& source);
  void TransferRemovedPersonalDrive(const model::User& receiver, const model::PersonalDrive& source);
  void TransferRemovedPersonalDriveV1(const std::string& username, const model::PersonalDrive& source);
  void TransferRemovedPersonalDriveV2(const std::string& username, const model::PersonalDrive& source);
  // The destination folder made (none when none was made) and the joined
  // failures of the moves.
  std::pair<std::optional<model::drivepath::PathHelper>, std::optional<vask::errors::Error>> TransferResourceToUser(
      const std::string& username, const model::drivepath::PathHelper& src, const model::drivepath::PathHelper& dst,
      bool removed_source);
  // Moves the content and the trash of a drive (both kinds of transfer);
  // gives the destination folder made. Throws the joined failures after
  // telling the clients of the failure.
  model::drivepath::PathHelper MoveContentAndTrash(const std::string& username, const std::string& profile_name,
                                            const model::drivepath::PathHelper& src, const model::drivepath::PathHelper& dst,
                                            const model::drivepath::PathHelper& trash_src, bool removed_source);
  void CheckDstFreeSpace(const std::string& src, const std::string& dst);
  // The space check of a removed drive's folder against the receiving drive.
  void CheckRemovedDriveSpace(const std::string& username, const model::Policy& profile);
  // Deletes the removed drive's profile row and empties `trash` (deferred),
  // in one transaction.
  void DeleteRemovedDrive(const model::Policy& profile, const std::string& trash);
  void SendResNotification(int kind, const std::string& src_os_path, const std::string& dst_os_path);
  // Moves one entry of a removed drive's folder in the system trash into
  // the folder made; the status and the path the item took.
  std::pair<int, std::string> MoveOutOfSystemTrash(const std::string& src_dir, const std::string& name,
                                                   const model::drivepath::PathHelper& made);
  void ChangeOwner(const std::string& username, const std::string& moved_os_path, const model::drivepath::PathHelper& dir);
  void DeleteEncryption(vask::database::Executor& tx, const model::Uuid& profile_id);
  void ReportEvent(const model::User& receiver, const model::PersonalDrive& source);
  void Background(std::function<void()> fn);

  vask::logger::Logger log_;
  std::shared_ptr<vask::database::DB> db_;
  client::Daemon* zdc_;
  const zdpath::ServicePaths& paths_;
  const UserService& users_;
  TransferDeps deps_;

  std::mutex running_mu_;
  std::set<model::Uuid> running_;  // profiles being transferred

  storage::BackgroundTasks tasks_;
};

}  // namespace sundrel::userservice
