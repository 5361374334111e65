// Encryption notifications: the storage encryption's pool results, the
// encryption of personal drives (per storage profile) and shared drives, the
// migration of encrypted drives between mount modes, and the encryption
// migration of Microsoft 365 backup tasks.
#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/model/duration_sec.h"
#include "internal/notification/manager.h"
#include "internal/notification/recipients.h"
#include "vask/errors/error.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;

// Each value picks one branch in Recipients, which also fixes the order of the ids. The choice is
// per event rather than per drive kind: encryption progress goes to kOwner while the start and the
// end of the same run go to a wider audience.
enum class Audience {
  kUser,                 // the one user named
  kOwnerAndProfileUser,  // the console owner, then the storage profile's user
  kOwner,                // the console owner
  kAdminsAndMembers,     // the administrators, then the shared drive's members
  kAdmins,
  kProfileUser,  // the storage profile's user
  kAll,          // every connected client
};

// How id is read depends on who. It is a user for kUser, a storage profile for
// kOwnerAndProfileUser and kProfileUser, and a shared drive for kAdminsAndMembers. The kOwner,
// kAdmins and kAll branches do not look at it, so callers pass {} there.
struct Target {
  Audience who;
  model::Uuid id;  // the user, storage profile or shared drive
};

// The part of ManagerDeps that Recipients needs, copied into the notification's callback so that
// it keeps its own share of the database and does not refer back to the Manager.
struct Lookups {
  std::shared_ptr<vask::database::DB> db;
  std::function<model::Uuid()> console_owner;
};

// An absent callback and a nil owner end the same way, in a throw. Without it the nil id would be
// listed as if it were a real user.
std::vector<std::string> Owner(const Lookups& l) {
  model::Uuid owner = l.console_owner ? l.console_owner() : model::Uuid();
  if (owner.IsNil()) throw vask::errors::NotFound("get owner ID err");
  return {owner.String()};
}

// Throws without a database or when the lookup fails. A nil result is not a failure: it means no
// user has the profile, and callers must test for it before they use the id.
model::Uuid ProfileUser(const Lookups& l, const model::Uuid& profile) {
  if (!l.db) throw vask::errors::Unavailable("no database");
  return access::GetUserIDByStorageProfileID(*l.db, profile);
}

// The recipients of a target; none (logged) when a read fails.
std::optional<std::vector<std::string>> Recipients(const vask::logger::Logger& log, const Lookups& l, const Target& t) {
  // An empty list and nullopt mean different things here: the first still leads to an event, the
  // second drops it.
  switch (t.who) {
    case Audience::kUser:
      return std::vector<std::string>{t.id.String()};
    case Audience::kOwnerAndProfileUser: {
      // The owner is read first, and a failure returns before the profile is looked up, so only
      // the owner's failure is logged.
      auto to = ReadRecipients(log, "failed to get console owner ID list", [&] { return Owner(l); });
      if (!to) return std::nullopt;
      // Optional only so that it can be declared outside the try. The catch returns, so it holds a
      // value from there on, possibly the nil id.
      std::optional<model::Uuid> user;
      try {
        user = ProfileUser(l, t.id);
      } catch (const std::exception& e) {
        log.Errorf("failed to get personal drive owner ID: {}", e.what());
        return std::nullopt;
      }
      // A profile nobody has leaves the owner alone in the list. Nothing is compared here, so an
      // owner who is also the profile's user is added a second time at this step.
      if (!user->IsNil()) to->push_back(user->String());
      return to;
    }
    case Audience::kOwner:
      return ReadRecipients(log, "failed to get console owner ID list", [&] { return Owner(l); });
    case Audience::kAdminsAndMembers: {
      auto admins = ReadRecipients(log, "failed to get drive admin IDs", [&] { return Admins(l.db.get()); });
      if (!admins) return std::nullopt;
      // Both reads must succeed. When the members cannot be read, the administrators already found
      // are given up too, and nobody gets a partial event.
      auto members = ReadRecipients(log, "failed to get shared drive member IDs", [&] {
        if (!l.db) throw vask::errors::Unavailable("no database");
        return access::GetSharedDriveMemberIDs(*l.db, t.id);
      });
      if (!members) return std::nullopt;
      // Administrators come first, then the members.
      return Concat(std::move(*admins), *members);
    }
    case Audience::kAdmins:
      return ReadRecipients(log, "failed to get drive admin IDs", [&] { return Admins(l.db.get()); });
    case Audience::kProfileUser:
      return ReadRecipients(log, "failed to get personal drive owner ID", [&] {
        // A profile nobody has applied names nobody.
        auto user = ProfileUser(l, t.id);
        // Turns the nil id into an empty list, so that it is never sent out as a recipient.
        return user.IsNil() ? std::vector<std::string>{} : std::vector<std::string>{user.String()};
      });
    case Audience::kAll:
      // The list is empty but present. Encryption pairs it with the broadcast flag, and that flag
      // is what means every client.
      return std::vector<std::string>{};
  }
  // The switch covers each enumerator and has no default, so only a value outside the enum gets
  // here, and it yields no event.
  return std::nullopt;
}

// Fractions are kept: 1500 ms arrives as 1,500,000,000 ns and becomes 1.5.
double Seconds(std::chrono::nanoseconds d) { return model::DurationSec{d.count()}.Seconds(); }

// The common start of the drive encryption bodies. The key tells the client which kind of drive
// the id belongs to: "storageProfileID" for a personal one, "sharedDriveID" for a shared one.
json DriveBody(const char* key, const model::Uuid& id, const std::string& action) {
  return {{key, id.String()}, {"action", action}};
}

// Adds the error keys only when there is an error code, so a success body has neither key and
// err_metadata is ignored. With a code both keys are written, and empty metadata shows up as null.
// The body is taken by value, so the caller's copy stays as it was.
json Finished(json body, const std::string& err_code, const json& err_metadata) {
  if (!err_code.empty()) {
    body["errorCode"] = err_code;
    body["errorMetadata"] = err_metadata;
  }
  return body;
}

// The migration counterpart of Finished. With the code "E_SPACE" and 0 the body still gets
// "requiredSpace": 0; with an empty code and 9 the figure is left out.
json MigrationFinished(json body, const std::string& err_code, std::int64_t required_space) {
  if (!err_code.empty()) {
    body["errorCode"] = err_code;
    body["requiredSpace"] = required_space;
  }
  return body;
}

// One event to a target, its recipients read when asked.
NotificationPtr Encryption(const ManagerDeps& d, std::string name, Target t, const json& body) {
  // The body is turned into text now, while the recipients wait for the callback. The figures are
  // therefore those of the moment of construction, and the audience that of the moment of
  // delivery. dump() throws on text that is not valid UTF-8, so such an argument fails here and
  // not later.
  return std::make_unique<FnNotification>(
      d.logger, [l = Lookups{d.db, d.console_owner}, name = std::move(name), t, body = body.dump()](FnNotification& n) {
        auto to = Recipients(n.Logger(), l, t);
        // The failure has been logged by Recipients; leaving without AddEvent means the
        // notification has no event at all.
        if (!to) return;
        // The flag is taken from the audience, not from an empty list: a kProfileUser target whose
        // profile nobody has also gives an empty list, and it must not turn into a broadcast.
        n.AddEvent(name, t.who == Audience::kAll, std::move(*to), body);
      });
}

}  // namespace

// The event name does not depend on the counts: 3 succeeded and 1 failed is still "COMPLETED", and
// the client has to read failedCnt to learn of failures.
NotificationPtr Manager::NewEncryptionCompletedNotification(const model::Uuid& user_id, std::string storage_pool_id,
                                                            std::string action, int succeeded_cnt, int failed_cnt) {
  return Encryption(deps_, "DRIVE_ENCRYPTION_COMPLETED", {Audience::kUser, user_id},
                    {{"storagePoolID", storage_pool_id},
                     {"action", action},
                     {"succeededCnt", succeeded_cnt},
                     {"failedCnt", failed_cnt}});
}

// The outcome is carried by the event name alone; the body is the same either way.
NotificationPtr Manager::NewEncryptionKeyUpdateNotification(const model::Uuid& user_id, std::string storage_pool_id,
                                                            bool succeeded) {
  return Encryption(deps_, succeeded ? "ENCRYPTION_KEY_UPDATED" : "ENCRYPTION_KEY_UPDATE_FAILED",
                    {Audience::kUser, user_id}, {{"storagePoolID", storage_pool_id}});
}

// As with the key update, only the name tells success from failure, and the body holds just the
// pool.
NotificationPtr Manager::NewAllResourcesDecryptionNotification(const model::Uuid& user_id, std::string storage_pool_id,
                                                               bool succeeded) {
  return Encryption(deps_,
                    succeeded ? "ALL_RESOURCES_DECRYPTION_SUCCEEDED" : "ALL_RESOURCES_DECRYPTION_FAILED",
                    {Audience::kUser, user_id}, {{"storagePoolID", storage_pool_id}});
}

// Goes to every client, so no lookup is made and no failed read can hold it back. Both figures are
// sent as given, for example total 4 and unlocked 1.
NotificationPtr Manager::NewAllEncryptedDrivesUnlockingNotification(std::string storage_pool_id, std::int64_t total,
                                                                    std::int64_t unlocked) {
  return Encryption(deps_, "ALL_ENCRYPTED_DRIVES_UNLOCK_PROGRESS", {Audience::kAll, {}},
                    {{"storagePoolID", storage_pool_id}, {"total", total}, {"unlocked", unlocked}});
}

NotificationPtr Manager::NewAllEncryptedDrivesUnlockedNotification(std::string storage_pool_id) {
  return Encryption(deps_, "ALL_ENCRYPTED_DRIVES_UNLOCK_SUCCEEDED", {Audience::kAll, {}},
                    {{"storagePoolID", storage_pool_id}});
}

// Names only the pool; neither a reason nor the count of drives still locked is included.
NotificationPtr Manager::NewAllEncryptedDrivesUnlockFailedNotification(std::string storage_pool_id) {
  return Encryption(deps_, "ALL_ENCRYPTED_DRIVES_UNLOCK_FAILED", {Audience::kAll, {}},
                    {{"storagePoolID", storage_pool_id}});
}

NotificationPtr Manager::NewStoragePoolLockedNotification(std::string storage_pool_id) {
  return Encryption(deps_, "STORAGE_POOL_ENCRYPTION_LOCKED", {Audience::kAll, {}},
                    {{"storagePoolID", storage_pool_id}});
}

// The start reaches the profile's user as well as the owner. The eta is always written, and a zero
// duration is sent as 0.0.
NotificationPtr Manager::NewPDEncryptionStartedNotification(const model::Uuid& storage_profile_id, std::string action,
                                                            std::chrono::nanoseconds eta) {
  json body = DriveBody("storageProfileID", storage_profile_id, action);
  body["eta"] = Seconds(eta);
  return Encryption(deps_, "PERSONAL_DRIVE_ENCRYPTION_STARTED",
                    {Audience::kOwnerAndProfileUser, storage_profile_id}, std::move(body));
}

// An empty err_code means success. It decides both the name here and the error keys in Finished,
// so the two tests must stay alike or a success event could carry error keys.
NotificationPtr Manager::NewPDEncryptionFinishedNotification(const model::Uuid& storage_profile_id, std::string action,
                                                             std::string err_code, const json& err_metadata) {
  return Encryption(
      deps_,
      err_code.empty() ? "PERSONAL_DRIVE_ENCRYPTION_SUCCEEDED" : "PERSONAL_DRIVE_ENCRYPTION_FAILED",
      {Audience::kOwnerAndProfileUser, storage_profile_id},
      Finished(DriveBody("storageProfileID", storage_profile_id, action), err_code, err_metadata));
}

// Unlike the start and the end, progress goes to the console owner alone. The profile id is only
// part of the body and is not used to find a recipient, so no profile lookup takes place.
NotificationPtr Manager::NewPDEncryptionProgressNotification(const model::Uuid& storage_profile_id,
                                                             std::string action, double progress,
                                                             std::chrono::nanoseconds eta) {
  json body = DriveBody("storageProfileID", storage_profile_id, action);
  body["progress"] = progress;
  body["eta"] = Seconds(eta);
  return Encryption(deps_, "PERSONAL_DRIVE_ENCRYPTION_PROGRESS", {Audience::kOwner, {}},
                    std::move(body));
}

// The shared drive's id serves twice, in the body and as the key for the member lookup.
NotificationPtr Manager::NewSDEncryptionStartedNotification(const model::Uuid& shared_drive_id, std::string action,
                                                            std::chrono::nanoseconds eta) {
  json body = DriveBody("sharedDriveID", shared_drive_id, action);
  body["eta"] = Seconds(eta);
  return Encryption(deps_, "SHARED_DRIVE_ENCRYPTION_STARTED",
                    {Audience::kAdminsAndMembers, shared_drive_id}, std::move(body));
}

// Works as the personal version does, with administrators and members in place of the owner and
// the profile's user.
NotificationPtr Manager::NewSDEncryptionFinishedNotification(const model::Uuid& shared_drive_id, std::string action,
                                                             std::string err_code, const json& err_metadata) {
  return Encryption(deps_,
                    err_code.empty() ? "SHARED_DRIVE_ENCRYPTION_SUCCEEDED" : "SHARED_DRIVE_ENCRYPTION_FAILED",
                    {Audience::kAdminsAndMembers, shared_drive_id},
                    Finished(DriveBody("sharedDriveID", shared_drive_id, action), err_code, err_metadata));
}

// Sent to the console owner only; administrators and members hear of the start and the end but not
// of the steps between.
NotificationPtr Manager::NewSDEncryptionProgressNotification(const model::Uuid& shared_drive_id, std::string action,
                                                             double progress, std::chrono::nanoseconds eta) {
  json body = DriveBody("sharedDriveID", shared_drive_id, action);
  body["progress"] = progress;
  body["eta"] = Seconds(eta);
  return Encryption(deps_, "SHARED_DRIVE_ENCRYPTION_PROGRESS", {Audience::kOwner, {}},
                    std::move(body));
}

NotificationPtr Manager::NewEncryptedPDMigrationStartedNotif(const model::Uuid& storage_profile_id) {
  return Encryption(deps_, "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_STARTED",
                    {Audience::kOwnerAndProfileUser, storage_profile_id},
                    {{"storageProfileID", storage_profile_id.String()}});
}

// required_space reaches the client only together with an error code; on success the body is just
// the profile id.
NotificationPtr Manager::NewEncryptedPDMigrationFinishedNotif(const model::Uuid& storage_profile_id,
                                                              std::string err_code, std::int64_t required_space) {
  return Encryption(deps_,
                    err_code.empty() ? "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_SUCCEEDED"
                                     : "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_FAILED",
                    {Audience::kOwnerAndProfileUser, storage_profile_id},
                    MigrationFinished({{"storageProfileID", storage_profile_id.String()}}, err_code, required_space));
}

// Here progress does go to the profile's user too, in contrast to the encryption progress above.
// The value is passed on without scaling or a range check.
NotificationPtr Manager::NewEncryptedPDMigrationProgressNotif(const model::Uuid& storage_profile_id,
                                                              double progress) {
  return Encryption(deps_, "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_PROGRESS",
                    {Audience::kOwnerAndProfileUser, storage_profile_id},
                    {{"storageProfileID", storage_profile_id.String()}, {"progress", progress}});
}

NotificationPtr Manager::NewEncryptedSDMigrationStartedNotif(const model::Uuid& shared_drive_id) {
  return Encryption(deps_, "ENCRYPTED_SHARED_DRIVE_MIGRATION_STARTED",
                    {Audience::kAdminsAndMembers, shared_drive_id}, {{"sharedDriveID", shared_drive_id.String()}});
}

// The same rule as for personal drives: an empty err_code selects the success name and keeps both
// error keys out.
NotificationPtr Manager::NewEncryptedSDMigrationFinishedNotif(const model::Uuid& shared_drive_id, std::string err_code,
                                                              std::int64_t required_space) {
  return Encryption(
      deps_,
      err_code.empty() ? "ENCRYPTED_SHARED_DRIVE_MIGRATION_SUCCEEDED" : "ENCRYPTED_SHARED_DRIVE_MIGRATION_FAILED",
      {Audience::kAdminsAndMembers, shared_drive_id},
      MigrationFinished({{"sharedDriveID", shared_drive_id.String()}}, err_code, required_space));
}

NotificationPtr Manager::NewEncryptedSDMigrationProgressNotif(const model::Uuid& shared_drive_id, double progress) {
  return Encryption(deps_, "ENCRYPTED_SHARED_DRIVE_MIGRATION_PROGRESS",
                    {Audience::kAdminsAndMembers, shared_drive_id},
                    {{"sharedDriveID", shared_drive_id.String()}, {"progress", progress}});
}

// Does not use MigrationFinished: the name always says failed, so both keys are written even for
// an empty code. The body leaves out the profile id, which only serves to find the recipient.
NotificationPtr Manager::NewEncryptedPDSnapshotMigrationFailedNotif(const model::Uuid& storage_profile_id,
                                                                    std::string err_code,
                                                                    std::int64_t required_space) {
  return Encryption(deps_, "ENCRYPTED_MY_DRIVE_SNAPSHOT_MIGRATION_FAILED",
                    {Audience::kProfileUser, storage_profile_id},
                    {{"errorCode", err_code}, {"requiredSpace", required_space}});
}

// Told to the administrators and not to the members. The drive's id is in the body because, unlike
// a profile's user, an administrator may look after several drives.
NotificationPtr Manager::NewEncryptedSDSnapshotMigrationFailedNotif(const model::Uuid& shared_drive_id,
                                                                    std::string err_code,
                                                                    std::int64_t required_space) {
  return Encryption(
      deps_, "ENCRYPTED_SHARED_DRIVE_SNAPSHOT_MIGRATION_FAILED", {Audience::kAdmins, {}},
      {{"sharedDriveID", shared_drive_id.String()}, {"errorCode", err_code}, {"requiredSpace", required_space}});
}

// Takes the user directly, so delivery needs no database read. The exception is only tested for
// presence; it is not rethrown and its text does not reach the client.
NotificationPtr Manager::NewEncryptedPDSnapshotMigrationRestorationNotif(const model::Uuid& user_id,
                                                                         const model::Uuid& snapshot_id,
                                                                         std::exception_ptr err) {
  return Encryption(deps_,
                    err ? "MY_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT" : "MY_DRIVE_RESTORED_FROM_SNAPSHOT",
                    {Audience::kUser, user_id}, {{"snapshotID", snapshot_id.String()}});
}

// The target holds no id since administrators are looked up without one; the drive is named in the
// body instead. As above, err only selects the name.
NotificationPtr Manager::NewEncryptedSDSnapshotMigrationRestorationNotif(const model::Uuid& shared_drive_id,
                                                                         const model::Uuid& snapshot_id,
                                                                         std::exception_ptr err) {
  return Encryption(deps_,
                    err ? "SHARED_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT" : "SHARED_DRIVE_RESTORED_FROM_SNAPSHOT",
                    {Audience::kAdmins, {}},
                    {{"sharedDriveID", shared_drive_id.String()}, {"snapshotID", snapshot_id.String()}});
}

// The eta is whole seconds here, not a fraction made from a duration, and a zero or negative value
// leaves the key out. 60 gives "eta": 60, while 0 gives no key.
NotificationPtr Manager::NewM365EncryptionMigrationProgressNotif(std::string task_id, double progress,
                                                                 std::string status,
                                                                 model::EncryptionMigrationTargetState target_state,
                                                                 std::int64_t eta_seconds) {
  json body = {{"taskId", task_id}, {"progress", progress}, {"status", status}, {"targetState", target_state}};
  if (eta_seconds > 0) body["eta"] = eta_seconds;
  return Encryption(deps_, "M365_ENCRYPTION_MIGRATION_PROGRESS", {Audience::kAll, {}},
                    std::move(body));
}

NotificationPtr Manager::NewM365EncryptionMigrationCompletedNotif(std::string task_id,
                                                                  model::EncryptionMigrationTargetState target_state) {
  return Encryption(deps_, "M365_ENCRYPTION_MIGRATION_COMPLETED", {Audience::kAll, {}},
                    {{"taskId", task_id}, {"targetState", target_state}});
}

// The failure text is sent as it stands under "error", not under the "errorCode" key of the drive
// events.
NotificationPtr Manager::NewM365EncryptionMigrationFailedNotif(std::string task_id,
                                                               model::EncryptionMigrationTargetState target_state,
                                                               std::string err_msg) {
  return Encryption(deps_, "M365_ENCRYPTION_MIGRATION_FAILED", {Audience::kAll, {}},
                    {{"taskId", task_id}, {"targetState", target_state}, {"error", err_msg}});
}

}  // namespace sundrel::notification
