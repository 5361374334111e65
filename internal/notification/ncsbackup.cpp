/*
 * Turns the callbacks of NCS backup archives, deletions and restores into events pushed to
 * clients. Each notifier converts its ids to text, has a Manager factory build a notification and
 * hands the resulting events to NotifyClients. The factories at the end write the JSON body up
 * front and leave a callback that adds the single event. Archive events go to the one user passed
 * in, deletion and restore events to the administrators. A notifier made with a null manager
 * ignores its callbacks.
 */
#include "internal/notification/ncsbackup.h"

#include <nlohmann/json.hpp>

#include "internal/notification/manager.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;
namespace nb = remotebackup::ncsbackup;

// The empty text for the nil id.
std::string UuidString(const model::Uuid& id) { return id.IsNil() ? std::string() : id.String(); }

// Reports archive runs to the user whose id comes with the callback. Created and failed share one
// factory, which tells them apart by the error text alone.
class ArchiveNotifier final : public nb::ArchiveNotifier {
 public:
  explicit ArchiveNotifier(Manager* mgr) : mgr_(mgr) {}
  void OnCreated(const model::Uuid& archive_id, const std::string& archive_name,
                 const std::string& user_id) override {
    if (!mgr_) return;
    // The empty error text is what selects the created event.
    mgr_->NotifyClients(
        mgr_->NewNCSBackupArchiveCompletedNotification(archive_id.String(), archive_name, user_id, "")->Events());
  }
  void OnFailed(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                const std::exception* err) override {
    if (!mgr_) return;
    // The classified reason becomes the errorCode. It has to be non-empty for the failed event to
    // be chosen.
    mgr_->NotifyClients(mgr_->NewNCSBackupArchiveCompletedNotification(archive_id.String(), archive_name, user_id,
                                                                       nb::ClassifyNCSReason(err))
                            ->Events());
  }
  void OnProgress(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                  int progress) override {
    if (!mgr_) return;
    // Passes the number on as it is, one push per call, with no rounding or rate limit here.
    mgr_->NotifyClients(
        mgr_->NewNCSBackupArchiveProgressNotification(archive_id.String(), archive_name, user_id, progress)
            ->Events());
  }

 private:
  // Not owned. When set, the manager has to outlive this notifier.
  Manager* mgr_;
};

// Reports the phases of a deletion. Each callback fixes its own event name and goes through Push,
// and only a failure supplies an error code.
class DeleteNotifier final : public nb::DeleteNotifier {
 public:
  explicit DeleteNotifier(Manager* mgr) : mgr_(mgr) {}
  void OnIdle(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) override {
    Push(deletion_id, task_id, task_name, "", "REMOTE_BACKUP_NCS_DELETE_IDLE");
  }
  void OnInProgress(const model::Uuid& deletion_id, const model::Uuid& task_id,
                    const std::string& task_name) override {
    Push(deletion_id, task_id, task_name, "", "REMOTE_BACKUP_NCS_DELETE_IN_PROGRESS");
  }
  void OnSuccessful(const model::Uuid& deletion_id, const model::Uuid& task_id,
                    const std::string& task_name) override {
    Push(deletion_id, task_id, task_name, "", "REMOTE_BACKUP_NCS_DELETE_SUCCESSFUL");
  }
  void OnFailed(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name,
                const std::exception* err) override {
    // Unlike the archive case, the event name does not depend on the reason: the failed event is
    // sent whatever the classification returns.
    Push(deletion_id, task_id, task_name, nb::ClassifyNCSReason(err), "REMOTE_BACKUP_NCS_DELETE_FAILED");
  }

 private:
  // The phase is the full event name. An empty error_code leaves the errorCode key out of the
  // body.
  void Push(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name,
            std::string error_code, std::string phase) {
    if (!mgr_) return;
    mgr_->NotifyClients(mgr_->NewNCSBackupDeleteNotification(deletion_id.String(), task_id.String(), task_name,
                                                             std::move(error_code), std::move(phase))
                            ->Events());
  }
  Manager* mgr_;
};

// Reports restores of whole drives and of single items. The drive callbacks set the subject type
// to kRestoreSubjectDrive themselves, the item callbacks pass on the one they are given. Both use
// the same event names, so a client has to read "type" in the body to tell them apart.
class RestoreNotifier final : public nb::RestoreNotifier {
 public:
  explicit RestoreNotifier(Manager* mgr) : mgr_(mgr) {}
  void OnIdle(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
              const nb::DriveType& drive_type, const std::string& name, const std::string& version) override {
    Push(Base(restore_id, task_id, drive_id, drive_type, std::string(nb::kRestoreSubjectDrive), name, version),
         "REMOTE_BACKUP_NCS_RESTORE_IDLE");
  }
  void OnInProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                    const nb::DriveType& drive_type, const std::string& name, const std::string& version,
                    int progress) override {
    auto r = Base(restore_id, task_id, drive_id, drive_type, std::string(nb::kRestoreSubjectDrive), name, version);
    r.progress = progress;
    // The flag, not the value, decides whether progress is sent, so a restore standing at 0 still
    // reports "progress": 0.
    r.has_progress = true;
    Push(std::move(r), "REMOTE_BACKUP_NCS_RESTORE_IN_PROGRESS");
  }
  void OnDriveSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                         const nb::DriveType& drive_type, const std::string& name,
                         const std::string& version) override {
    Push(Base(restore_id, task_id, drive_id, drive_type, std::string(nb::kRestoreSubjectDrive), name, version),
         "REMOTE_BACKUP_NCS_RESTORE_SUCCESSFUL");
  }
  void OnDrivePartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                  const model::Uuid& drive_id, const nb::DriveType& drive_type,
                                  const std::string& name, const std::string& version,
                                  const std::vector<std::string>& reasons,
                                  const std::string& error_list_path) override {
    Push(WithReasons(Base(restore_id, task_id, drive_id, drive_type, std::string(nb::kRestoreSubjectDrive), name,
                          version),
                     reasons, error_list_path),
         "REMOTE_BACKUP_NCS_RESTORE_PARTIALLY_SUCCESSFUL");
  }
  void OnDriveFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                     const nb::DriveType& drive_type, const std::string& name, const std::string& version,
                     const std::vector<std::string>& reasons, const std::string& error_list_path) override {
    // Built just like the partially successful event; the two differ only in the event name.
    Push(WithReasons(Base(restore_id, task_id, drive_id, drive_type, std::string(nb::kRestoreSubjectDrive), name,
                          version),
                     reasons, error_list_path),
         "REMOTE_BACKUP_NCS_RESTORE_FAILED");
  }
  void OnDriveCancelled(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                        const nb::DriveType& drive_type, const std::string& name,
                        const std::string& version) override {
    Push(Base(restore_id, task_id, drive_id, drive_type, std::string(nb::kRestoreSubjectDrive), name, version),
         "REMOTE_BACKUP_NCS_RESTORE_CANCELLED");
  }
  // Items report no percentage, so progress and has_progress are left untouched here.
  void OnItemInProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                        const nb::DriveType& drive_type, const nb::RestoreSubjectType& subject_type,
                        const std::string& name, const std::string& version) override {
    Push(Base(restore_id, task_id, drive_id, drive_type, subject_type, name, version),
         "REMOTE_BACKUP_NCS_RESTORE_IN_PROGRESS");
  }
  void OnItemSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                        const nb::DriveType& drive_type, const nb::RestoreSubjectType& subject_type,
                        const std::string& name, const std::string& version) override {
    Push(Base(restore_id, task_id, drive_id, drive_type, subject_type, name, version),
         "REMOTE_BACKUP_NCS_RESTORE_SUCCESSFUL");
  }
  void OnItemPartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                 const model::Uuid& drive_id, const nb::DriveType& drive_type,
                                 const nb::RestoreSubjectType& subject_type, const std::string& name,
                                 const std::string& version, const std::vector<std::string>& reasons,
                                 const std::string& error_list_path) override {
    Push(WithReasons(Base(restore_id, task_id, drive_id, drive_type, subject_type, name, version), reasons,
                     error_list_path),
         "REMOTE_BACKUP_NCS_RESTORE_PARTIALLY_SUCCESSFUL");
  }
  void OnItemFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                    const nb::DriveType& drive_type, const nb::RestoreSubjectType& subject_type,
                    const std::string& name, const std::string& version, const std::vector<std::string>& reasons,
                    const std::string& error_list_path) override {
    Push(WithReasons(Base(restore_id, task_id, drive_id, drive_type, subject_type, name, version), reasons,
                     error_list_path),
         "REMOTE_BACKUP_NCS_RESTORE_FAILED");
  }

 private:
  // Fills the fields that all restore phases share. Progress, reasons and the error list path are
  // added by the callers that have them.
  static Manager::NCSBackupRestore Base(const model::Uuid& restore_id, const model::Uuid& task_id,
                                        const model::Uuid& drive_id, const std::string& drive_type,
                                        std::string subject_type, const std::string& name,
                                        const std::string& version) {
    Manager::NCSBackupRestore r;
    r.restore_id = restore_id.String();
    r.task_id = task_id.String();
    r.subject_type = std::move(subject_type);
    // A nil drive id becomes empty text instead of a string of zeros. The restore and task ids are
    // not treated this way.
    r.drive_id = UuidString(drive_id);
    // Copied for items as well; the body builder later drops it unless the subject is a drive.
    r.drive_type = drive_type;
    r.name = name;
    r.version = version;
    return r;
  }
  // Takes the record by value and returns it, so it can wrap the result of Base in one expression.
  // Empty reasons or an empty path may be passed, as the body builder leaves them out.
  static Manager::NCSBackupRestore WithReasons(Manager::NCSBackupRestore r, const std::vector<std::string>& reasons,
                                               const std::string& error_list_path) {
    r.reason = reasons;
    r.error_list_path = error_list_path;
    return r;
  }
  // Single exit for all restore callbacks, and the one place where a null manager is checked.
  void Push(Manager::NCSBackupRestore r, std::string phase) {
    if (!mgr_) return;
    mgr_->NotifyClients(mgr_->NewNCSBackupRestoreNotification(std::move(r), std::move(phase))->Events());
  }
  Manager* mgr_;
};

}  // namespace

// The three makers below hand out the interface type and keep the classes private to this file.
// None of them takes ownership of the manager, and null is accepted.
std::shared_ptr<nb::ArchiveNotifier> NewNCSBackupArchiveNotifier(Manager* manager) {
  return std::make_shared<ArchiveNotifier>(manager);
}
std::shared_ptr<nb::DeleteNotifier> NewNCSBackupDeleteNotifier(Manager* manager) {
  return std::make_shared<DeleteNotifier>(manager);
}
std::shared_ptr<nb::RestoreNotifier> NewNCSBackupRestoreNotifier(Manager* manager) {
  return std::make_shared<RestoreNotifier>(manager);
}

// Covers both outcomes of an archive run. An empty err_msg gives the created event with id and
// archiveName; with "X" the failed event goes out and the body also holds "errorCode": "X".
NotificationPtr Manager::NewNCSBackupArchiveCompletedNotification(std::string archive_id, std::string archive_name,
                                                                  std::string user_id, std::string err_msg) {
  json body = {{"id", archive_id}, {"archiveName", archive_name}};
  // Points at string literals only, so the callback can keep the bare pointer for as long as the
  // notification lives.
  const char* name = "REMOTE_BACKUP_NCS_ARCHIVE_CREATED";
  if (!err_msg.empty()) {
    name = "REMOTE_BACKUP_NCS_ARCHIVE_CREATE_FAILED";
    body["errorCode"] = err_msg;
  }
  // The body is turned into text now and captured by value together with user_id, so the callback
  // needs neither the arguments nor the manager later on.
  return std::make_unique<FnNotification>(deps_.logger, [name, user_id, body = body.dump()](FnNotification& n) {
    n.AddEvent(name, false, {user_id}, body);
  });
}

// Goes to the given user only, under one fixed event name whatever the progress value is.
NotificationPtr Manager::NewNCSBackupArchiveProgressNotification(std::string archive_id, std::string archive_name,
                                                                 std::string user_id, int progress) {
  // Every inner pair starts with a string, which is what makes nlohmann build an object here and
  // not an array of arrays.
  json body = {{"id", archive_id}, {"archiveName", archive_name}, {"progress", progress}};
  return std::make_unique<FnNotification>(deps_.logger, [user_id, body = body.dump()](FnNotification& n) {
    n.AddEvent("REMOTE_BACKUP_NCS_ARCHIVE_CREATE_PROGRESS", false, {user_id}, body);
  });
}

// The phase serves directly as the event name, so callers must pass the complete name.
NotificationPtr Manager::NewNCSBackupDeleteNotification(std::string deletion_id, std::string task_id,
                                                        std::string task_name, std::string error_code,
                                                        std::string phase) {
  json body = {{"id", deletion_id}, {"taskId", task_id}, {"taskName", task_name}};
  if (!error_code.empty()) body["errorCode"] = error_code;
  // Captures the database handle by value instead of this, so the callback does not depend on the
  // manager still being there.
  return std::make_unique<FnNotification>(
      deps_.logger, [db = deps_.db, phase = std::move(phase), body = body.dump()](FnNotification& n) {
        // The administrators are looked up when the callback runs. The lookup is an argument of
        // AddEvent, so if it throws, no event is added. The text names this notification for the
        // lookup.
        n.AddEvent(phase, false, n.AdminRecipients(db.get(), "ncsbackup delete notification"), body);
      });
}

// Builds the body for every restore phase. The six keys set first are present even when empty, for
// example "driveId": "" for a nil drive, while the remaining ones appear only when they have
// something to say.
NotificationPtr Manager::NewNCSBackupRestoreNotification(NCSBackupRestore r, std::string phase) {
  json body = {{"id", r.restore_id}, {"taskId", r.task_id}, {"type", r.subject_type},
               {"driveId", r.drive_id},  {"name", r.name},       {"version", r.version}};
  // Both conditions must hold: an item restore sends no driveType even though its record carries
  // one, and a drive restore with an empty type leaves the key out.
  if (r.subject_type == remotebackup::ncsbackup::kRestoreSubjectDrive && !r.drive_type.empty()) {
    body["driveType"] = r.drive_type;
  }
  // The reasons are a list, so "reason" is a JSON array even with a single entry.
  if (!r.reason.empty()) body["reason"] = r.reason;
  // Tests the flag because 0 is a valid progress value and must not be mistaken for a missing one.
  if (r.has_progress) body["progress"] = r.progress;
  if (!r.error_list_path.empty()) body["errorListPath"] = r.error_list_path;
  return std::make_unique<FnNotification>(
      deps_.logger, [db = deps_.db, phase = std::move(phase), body = body.dump()](FnNotification& n) {
        n.AddEvent(phase, false, n.AdminRecipients(db.get(), "ncsbackup restore notification"), body);
      });
}

}  // namespace sundrel::notification
