#include "internal/notification/backup.h"

#include <nlohmann/json.hpp>

#include "internal/model/duration_sec.h"
#include "internal/model/schedule/remote_backup.h"
#include "internal/model/system/client_notification.h"
#include "internal/notification/manager.h"
#include "internal/notification/recipients.h"
#include "internal/remotebackup/run_events.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;

// One event to the drive administrators, or with no recipients (logged as
// `what`) when they cannot be read.
NotificationPtr ToAdmins(const ManagerDeps& d, std::string name, std::string body, std::string what) {
  return std::make_unique<FnNotification>(d.logger, [db = d.db, name = std::move(name), body = std::move(body),
                                                     what = std::move(what)](FnNotification& n) {
    auto to = ReadRecipients(n.Logger(), what, [&] { return Admins(db.get()); });
    n.AddEvent(name, false, to.value_or(std::vector<std::string>{}), body);
  });
}

NotificationPtr ToUser(const ManagerDeps& d, std::string name, std::string user, std::string body) {
  return std::make_unique<FnNotification>(d.logger, [name = std::move(name), user = std::move(user),
                                                     body = std::move(body)](FnNotification& n) {
    n.AddEvent(name, false, {user}, body);
  });
}

NotificationPtr FromEvent(const ManagerDeps& d, event::Event e) {
  return ToUser(d, std::move(e.name), e.to.empty() ? std::string() : e.to.front(), std::move(e.body));
}

constexpr const char* kTaskRunAdmins = "failed to get admin user ids";
constexpr const char* kRestoreAdmins = "failed to get admin user IDs";

model::RemoteBackupTaskRunFailedNotif RunEnd(std::string task_id, std::string task_name,
                                             const model::RemoteBackupTaskRun& run) {
  model::RemoteBackupTaskRunFailedNotif body;
  body.task_id = std::move(task_id);
  body.task_name = std::move(task_name);
  if (!run.run.error_codes.empty()) body.error_code = run.run.error_codes.front();
  // A run that wrote no job has no report.
  if (!run.report.jobs.empty()) body.report = run.report;
  return body;
}

std::string RemoteType(const vask::logger::Logger& log, vask::database::Executor* db, const std::string& task_id) {
  try {
    if (!db) throw vask::errors::Unavailable("no database");
    auto row = db->QueryRow("SELECT remote_type FROM remote_backup_tasks WHERE id = $1", {task_id});
    if (!row) throw vask::errors::NotFound("record not found");
    return row->Get<std::string>(0);
  } catch (const std::exception& e) {
    log.Errorf("failed to get remote backup task run {} remote type: {}", task_id, e.what());
    return "unknown";
  }
}

NotificationPtr OneDrive(const ManagerDeps& d, const char* name, Manager::M365RestoreOneDrive r) {
  model::M365RestoreOneDriveNotif body;
  body.id = std::move(r.id);
  body.task_id = std::move(r.task_id);
  body.type = std::move(r.restore_type);
  body.user_name = std::move(r.user_name);
  body.file_name = std::move(r.file_name);
  body.restored_count = static_cast<int>(r.restored_count);
  body.total_count = static_cast<int>(r.total_count);
  return ToAdmins(d, name, vask::meta::Marshal(body), kRestoreAdmins);
}

}  // namespace

event::Event ArchiveCreateCompletedEvent(const std::string& user_id, const std::string& archive_id,
                                         const std::string& location, const std::string& err_code) {
  json body = {{"id", archive_id}, {"location", location}};
  if (err_code.empty()) return {"ARCHIVE_CREATED", false, {user_id}, body.dump()};
  body["errorCode"] = err_code;
  return {"ARCHIVE_CREATE_FAILED", false, {user_id}, body.dump()};
}

event::Event ArchiveCreateProgressEvent(const std::string& user_id, const std::string& archive_id,
                                        double eta_seconds, double speed, double progress) {
  return {"ARCHIVE_CREATE_PROGRESS",
          false,
          {user_id},
          json{{"id", archive_id}, {"eta", eta_seconds}, {"speed", speed}, {"progress", progress}}.dump()};
}

namespace {

class RunNotifier final : public remotebackup::RunNotifier {
 public:
  explicit RunNotifier(Manager* m) : m_(m) {}
  void Started(const std::string& task_id, const std::string& task_name) override {
    if (m_) m_->NotifyClients(m_->NewRemoteBackupTaskRunStartedNotification(task_id, task_name)->Events());
  }
  void Progress(const std::string& task_id, const std::string& task_name, std::chrono::nanoseconds eta, double speed,
                double progress) override {
    if (!m_) return;
    m_->NotifyClients(
        m_->NewRemoteBackupTaskRunProgressNotification(task_id, task_name, eta, speed, progress)->Events());
  }
  void Succeeded(const std::string& task_id, const std::string& task_name) override {
    if (m_) m_->NotifyClients(m_->NewRemoteBackupTaskRunSucceededNotification(task_id, task_name)->Events());
  }
  void PartiallySuccessful(const std::string& task_id, const std::string& task_name,
                           const model::RemoteBackupTaskRun& run) override {
    if (!m_) return;
    m_->NotifyClients(
        m_->NewRemoteBackupTaskRunPartiallySuccessfulNotification(task_id, task_name, run)->Events());
  }
  void Failed(const std::string& task_id, const std::string& task_name,
              const model::RemoteBackupTaskRun& run) override {
    if (m_) m_->NotifyClients(m_->NewRemoteBackupTaskRunFailedNotification(task_id, task_name, run)->Events());
  }

 private:
  Manager* m_;
};

}  // namespace

std::shared_ptr<remotebackup::RunNotifier> NewRemoteBackupRunNotifier(Manager* manager) {
  return std::make_shared<RunNotifier>(manager);
}

model::RestorationStatusCallback OnRestorationStatusChanged(Manager& manager) {
  return [&manager](const vask::ctx::Context&, const model::Restoration& r, const model::RestorationScope& scope) {
    manager.NotifyClients(manager.NewM365RestoreOneDriveNotification({&r, &scope})->Events());
  };
}

NotificationPtr Manager::NewRemoteBackupTaskRunStartedNotification(std::string task_id, std::string task_name) {
  model::RemoteBackupTaskRunStartedNotif body{std::move(task_id), std::move(task_name)};
  return ToAdmins(deps_, "REMOTE_BACKUP_TASK_RUN_STARTED", vask::meta::Marshal(body), kTaskRunAdmins);
}

NotificationPtr Manager::NewRemoteBackupTaskRunProgressNotification(std::string task_id, std::string task_name,
                                                                    std::chrono::nanoseconds eta, double speed,
                                                                    double progress) {
  model::RemoteBackupTaskRunProgressNotif body;
  body.task_id = std::move(task_id);
  body.task_name = std::move(task_name);
  body.eta = model::DurationSec{eta.count()};
  body.speed = speed;
  body.progress = progress;
  return ToAdmins(deps_, "REMOTE_BACKUP_TASK_RUN_PROGRESS", vask::meta::Marshal(body), kTaskRunAdmins);
}

NotificationPtr Manager::NewRemoteBackupTaskRunSucceededNotification(std::string task_id, std::string task_name) {
  model::RemoteBackupTaskRunSucceededNotif body{std::move(task_id), std::move(task_name)};
  return ToAdmins(deps_, "REMOTE_BACKUP_TASK_RUN_SUCCEEDED", vask::meta::Marshal(body), kTaskRunAdmins);
}

NotificationPtr Manager::NewRemoteBackupTaskRunFailedNotification(std::string task_id, std::string task_name,
                                                                  const model::RemoteBackupTaskRun& run) {
  return std::make_unique<FnNotification>(
      deps_.logger, [db = deps_.db, body = RunEnd(std::move(task_id), std::move(task_name), run)](
                        FnNotification& n) mutable {
        auto to = ReadRecipients(n.Logger(), kTaskRunAdmins, [&] { return Admins(db.get()); });
        body.remote_type = RemoteType(n.Logger(), db.get(), body.task_id);
        n.AddEvent("REMOTE_BACKUP_TASK_RUN_FAILED", false, to.value_or(std::vector<std::string>{}),
                   vask::meta::Marshal(body));
      });
}

NotificationPtr Manager::NewRemoteBackupTaskRunPartiallySuccessfulNotification(std::string task_id,
                                                                               std::string task_name,
                                                                               const model::RemoteBackupTaskRun& run) {
  return ToAdmins(deps_, "REMOTE_BACKUP_TASK_RUN_PARTIALLY_SUCCESSFUL",
                  vask::meta::Marshal(RunEnd(std::move(task_id), std::move(task_name), run)), kTaskRunAdmins);
}

NotificationPtr Manager::NewRemoteBackupDeviceAuthSucceededNotification(const model::Uuid& user_id,
                                                                        std::string remote_type,
                                                                        std::string device_auth_id,
                                                                        std::string remote_id,
                                                                        std::string oauth2_account,
                                                                        const model::Uuid& account_id) {
  model::RemoteBackupDeviceAuthSucceededNotif body{std::move(remote_type), std::move(device_auth_id),
                                                   std::move(remote_id), std::move(oauth2_account),
                                                   account_id.String()};
  return ToUser(deps_, "REMOTE_BACKUP_DEVICE_AUTH_SUCCEEDED", user_id.String(), vask::meta::Marshal(body));
}

NotificationPtr Manager::NewRemoteBackupDeviceAuthFailedNotification(const model::Uuid& user_id,
                                                                     std::string remote_type,
                                                                     std::string device_auth_id,
                                                                     std::string err_code) {
  model::RemoteBackupDeviceAuthFailedNotif body{std::move(remote_type), std::move(device_auth_id),
                                                std::move(err_code)};
  return ToUser(deps_, "REMOTE_BACKUP_DEVICE_AUTH_FAILED", user_id.String(), vask::meta::Marshal(body));
}

NotificationPtr Manager::NewRemoteBackupDstDirRenameNotification(bool failed, bool conflict_detected,
                                                                 bool task_skipped) {
  return std::make_unique<FnNotification>(deps_.logger, [db = deps_.db, failed, conflict_detected,
                                                         task_skipped](FnNotification& n) {
    std::vector<std::string> to;
    try {
      to = Admins(db.get());
    } catch (const std::exception&) {
      return;
    }
    if (task_skipped) n.AddEvent("REMOTE_BACKUP_DST_DIR_RENAME_SKIPPED", false, to, "");
    const char* name = !failed           ? "REMOTE_BACKUP_DST_DIR_RENAME_SUCCEEDED"
                       : conflict_detected ? "REMOTE_BACKUP_DST_DIR_CONFLICT_DETECTED"
                                           : "REMOTE_BACKUP_DST_DIR_RENAME_FAILED";
    n.AddEvent(name, false, to, "");
  });
}

NotificationPtr Manager::NewArchiveCreateCompletedNotification(std::string user_id, std::string archive_id,
                                                               std::string location, std::string err_code) {
  return FromEvent(deps_, ArchiveCreateCompletedEvent(user_id, archive_id, location, err_code));
}

NotificationPtr Manager::NewArchiveCreateProgressNotification(std::string user_id, std::string archive_id,
                                                              std::chrono::nanoseconds eta, double speed,
                                                              double progress) {
  return FromEvent(deps_, ArchiveCreateProgressEvent(user_id, archive_id, model::DurationSec{eta.count()}.Seconds(),
                                                     speed, progress));
}

NotificationPtr Manager::NewM365ArchiveCompletedNotification(std::string user_id, std::string archive_id,
                                                             std::string err_msg) {
  json body = {{"id", archive_id}};
  if (err_msg.empty()) return ToUser(deps_, "M365_ARCHIVE_CREATED", std::move(user_id), body.dump());
  body["error"] = err_msg;
  return ToUser(deps_, "M365_ARCHIVE_CREATE_FAILED", std::move(user_id), body.dump());
}

NotificationPtr Manager::NewM365ArchiveProgressNotification(std::string user_id, std::string archive_id,
                                                            double progress) {
  return ToUser(deps_, "M365_ARCHIVE_CREATE_PROGRESS", std::move(user_id),
                json{{"id", archive_id}, {"progress", progress}}.dump());
}

NotificationPtr Manager::NewM365RestoreOneDriveIdleNotification(M365RestoreOneDrive r) {
  return OneDrive(deps_, "M365_RESTORE_ONEDRIVE_IDLE", std::move(r));
}
NotificationPtr Manager::NewM365RestoreOneDriveInProgressNotification(M365RestoreOneDrive r) {
  return OneDrive(deps_, "M365_RESTORE_ONEDRIVE_IN_PROGRESS", std::move(r));
}
NotificationPtr Manager::NewM365RestoreOneDriveSuccessfulNotification(M365RestoreOneDrive r) {
  return OneDrive(deps_, "M365_RESTORE_ONEDRIVE_SUCCESSFUL", std::move(r));
}
NotificationPtr Manager::NewM365RestoreOneDrivePartiallySuccessfulNotification(M365RestoreOneDrive r) {
  return OneDrive(deps_, "M365_RESTORE_ONEDRIVE_PARTIALLY_SUCCESSFUL", std::move(r));
}
NotificationPtr Manager::NewM365RestoreOneDriveFailedNotification(M365RestoreOneDrive r) {
  return OneDrive(deps_, "M365_RESTORE_ONEDRIVE_FAILED", std::move(r));
}
NotificationPtr Manager::NewM365RestoreOneDriveCancelledNotification(M365RestoreOneDrive r) {
  return OneDrive(deps_, "M365_RESTORE_ONEDRIVE_CANCELLED", std::move(r));
}

NotificationPtr Manager::NewM365RestoreOneDriveNotification(const model::RestorationStatusChangedEvent& e) {
  static const model::Restoration kNoRestoration{};
  static const model::RestorationScope kNoScope{};
  const auto& r = e.restoration ? *e.restoration : kNoRestoration;
  const auto& scope = e.scope ? *e.scope : kNoScope;
  M365RestoreOneDrive fields{r.id,        r.task_id, scope.type, scope.user_name, scope.file_name,
                             r.progress.processed_items, r.progress.total_items};
  using S = model::RestorationStatus;
  switch (r.status) {
    case S::kIdle:
      return NewM365RestoreOneDriveIdleNotification(std::move(fields));
    case S::kInProgress:
      return NewM365RestoreOneDriveInProgressNotification(std::move(fields));
    case S::kSucceeded:
      return NewM365RestoreOneDriveSuccessfulNotification(std::move(fields));
    case S::kFailed:
      return NewM365RestoreOneDriveFailedNotification(std::move(fields));
    case S::kCancelled:
      return NewM365RestoreOneDriveCancelledNotification(std::move(fields));
    case S::kPartiallySuccessful:
      return NewM365RestoreOneDrivePartiallySuccessfulNotification(std::move(fields));
  }
  deps_.logger.Warnf("unknown restoration status {} for restoration {}", static_cast<int>(r.status), r.id);
  return NewM365RestoreOneDriveFailedNotification(std::move(fields));
}

NotificationPtr Manager::NewM365RestoreNCSNotification(std::string event_type,
                                                       const model::M365RestoreNCSNotif& payload) {
  return ToAdmins(deps_, std::move(event_type), vask::meta::Marshal(payload), kRestoreAdmins);
}

}  // namespace sundrel::notification
