#pragma once

// The progress of the deferred snapshot deletions queued in the subvolume
// cleaner: how many belong to each drive a user may see, and a notice to the
// drive's audience each time one of them completes, counting from the
// batch's total down to zero.
//
//   auto deletions = std::make_shared<deletion::Manager>(lookups, notifier, app.Logger("snapshotManager"));
//   subvol_cleaner->SetOnChangeHook(deletions->ChangeHook());
//   snapshot_cleaner->SetPreAnnounceFn(deletions->PreAnnounceFn());
//   model::SnapshotDeletion seen = deletions->GetSnapshotDeletion(user_id, subvol_cleaner->Items());

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/model/schedule/snapshot.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "vask/logger/logger.h"

namespace sundrel::snapshot::deletion {

using model::Uuid;

// What the manager reads of users and drives. Every operation throws on
// failure.
class Lookups {
 public:
  virtual ~Lookups() = default;
  // Whether the user is in the built-in managers group.
  virtual bool CheckManager(const Uuid& user_id) = 0;
  // Every personal drive, with its user row (nil id for a removed drive).
  virtual std::vector<model::PersonalDrive> GetPersonalDrives() = 0;
  // Every directory user by id, bypassing the directory cache.
  virtual std::map<Uuid, model::NosUser> GetUserMap() = 0;
  // The users row; throws when there is none.
  virtual model::User GetUserByID(const Uuid& id) = 0;
  // The directory record of one user.
  virtual model::NosUser GetUser(const Uuid& id) = 0;
  // The shared drives the user may see.
  virtual std::vector<model::SharedDrive> GetSharedDrives(const Uuid& user_id) = 0;
  // The shared drive row; throws when there is none.
  virtual model::SharedDrive GetSharedDriveByID(const Uuid& id) = 0;
};

// Where the notices go: the notification manager's
// NewSnapshotDeletionNotification, its events pushed with NotifyClients.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void NotifySnapshotDeletion(const model::SnapshotDeletionNotif& notif) = 0;
};

// Built with std::make_shared (the two hook functions hold it).
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::shared_ptr<Lookups> lookups, std::shared_ptr<Notifier> notifier, vask::logger::Logger logger);

  // The queued deletions among `names` (deferred-deletion names) that the
  // user may see, per personal drive and per shared drive; a manager also
  // gets the count of the names that belong to no drive it can name. Throws
  // the lookups' failures wrapped ("check mgr: ...", "get personal drives:
  // ...", "get nlp users: ...", "get user detail: ...", "get user from nlp:
  // ...", "get shared drives: ...").
  model::SnapshotDeletion GetSnapshotDeletion(const Uuid& user_id, const std::vector<std::string>& names) const;

  // Raises the drive's batch total to `count` (never lowers it); an empty
  // id or a count below 1 changes nothing.
  void PreAnnounce(const std::string& drive_id, int count);

  // The subvolume cleaner's change hook: `name` was queued (it is in
  // `queued`) or completed (it is not). A completion sends the drive's
  // notice; a notice that cannot be built is logged and dropped.
  void OnSnapshotDeletionChange(const std::string& name, const std::vector<std::string>& queued);

  // The current total of the drive's batch; 0 when none runs.
  int DriveTotal(const std::string& drive_id) const;

  // The two functions as the cleaners take them; they keep the manager alive.
  std::function<void(const std::string&, const std::vector<std::string>&)> ChangeHook();
  std::function<void(const std::string&, int)> PreAnnounceFn();

 private:
  // Updates the drive's total from the queue and returns it.
  int ProcessHookCall(const std::string& name, const std::vector<std::string>& queued);
  model::SnapshotDeletionNotif GetSnapshotDeletionNotif(const std::string& name, const std::vector<std::string>& queued,
                                                        int total) const;

  std::shared_ptr<Lookups> lookups_;
  std::shared_ptr<Notifier> notifier_;
  vask::logger::Logger logger_;
  mutable std::mutex drive_totals_mu_;
  std::map<std::string, int> drive_totals_;
};

}  // namespace sundrel::snapshot::deletion
