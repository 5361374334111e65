/*
 * Reports the start, progress and end of a remote backup run to a notifier and an event center,
 * either of which may be absent. The end of a run is first reduced to one event type string, and
 * that string then picks the protobuf message and, for most types, a matching model::SysEvent. The
 * sends go through Spawn, which hands them to a task group and logs their exceptions, so a failed
 * send does not reach the code that ran the backup. Only end-of-run sends are counted, and Wait
 * blocks until that count is back at zero.
 */
#include "internal/remotebackup/run_events.h"

#include <thread>

#include "internal/eventcenter/center.h"
#include "internal/remotebackup/errors.h"
#include "internal/systemevent/builders.h"
#include "proto/sysevent/settings_backups.pb.h"

namespace sundrel::remotebackup {

namespace pb = sundrel::sysevent;

namespace {

constexpr std::string_view kEventPartially = "remoteBackupTaskRunPartiallySuccessful";
// The two isolated types take their own path: their messages carry mail data, and they are
// reported without a model::SysEvent.
constexpr std::string_view kEventDrivesNFSIsolated = "remoteBackupTaskRunDrivesNFSIsolated";
constexpr std::string_view kEventDstNFSIsolated = "remoteBackupTaskRunDstDriveNFSIsolated";

// Fits message types that need no more than the task's name and id. M must have both a data and a
// panel_data part; types with further fields are filled in by MapBackupTaskRunEventToProtobuf
// itself.
template <typename M>
std::unique_ptr<google::protobuf::Message> Message(const model::RemoteBackupTask& task) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_task(task.name);
  m->mutable_panel_data()->mutable_backuptask()->set_id(task.basic.id.String());
  return m;
}

// Also fills the mail part, repeating the name and id there.
template <typename M>
std::unique_ptr<google::protobuf::Message> WithMail(const model::RemoteBackupTask& task) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_task(task.name);
  m->mutable_panel_data()->mutable_backuptask()->set_id(task.basic.id.String());
  auto* mail = m->mutable_mail_data();
  mail->set_task_name(task.name);
  mail->set_task_id(task.basic.id.String());
  const auto& t = task.remote.type;
  // Remote type "rsync" counts as "local" here, the same as "local" itself; any other type string
  // gives "offsite".
  mail->set_task_type(t == "local" || t == "rsync" ? "local" : "offsite");
  return m;
}

// The isolated types never get here, because SendFinishNotifAndEvents returns before calling this
// for them.
model::SysEvent LegacyEvent(const std::string& type, const model::RemoteBackupTask& task) {
  if (type == "remoteBackupTaskRunDrivesLocked") return systemevent::GenRemoteBackupTaskRunDrivesLockedSysEvent(type, task);
  if (type == kEventPartially) return systemevent::GenRemoteBackupTaskRunPartiallySuccessfulSysEvent(task);
  if (type == "remoteBackupTaskRunInvalidServerCredentials") {
    return systemevent::GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(task);
  }
  if (type == "remoteBackupTaskRunRsyncSrcServerInaccessible") {
    return systemevent::GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(task);
  }
  // The remaining types share one builder, which is told them apart by the type string.
  return systemevent::GenRemoteBackupTaskRunSysEvent(type, task);
}

}  // namespace

// A partially successful status wins over run_error: even with an error set, the result is
// kEventPartially. For any other status the error and the remote type decide.
std::string RunEventType(const std::exception* run_error, const model::RemoteBackupTask& task,
                         const model::RemoteBackupTaskRun& run) {
  if (run.run.status == model::kRunStatusPartiallySuccessful) return std::string(kEventPartially);
  return ToSysEventType(run_error, task.remote.type);
}

// Matches the type string exactly, so a new type needs its own branch here or it falls through to
// null.
std::unique_ptr<google::protobuf::Message> MapBackupTaskRunEventToProtobuf(const std::string& type,
                                                                           const model::RemoteBackupTask& task) {
  if (type == "remoteBackupTaskRunCompleted") return Message<pb::BackupTaskCompletedV1>(task);
  if (type == kEventPartially) return Message<pb::BackupTaskPartiallyCompletedV1>(task);
  if (type == "remoteBackupTaskRunFailed") return Message<pb::BackupTaskFailedUploadOthersV1>(task);
  if (type == "remoteBackupTaskRunConnFailed") return Message<pb::BackupTaskFailedConnectionV1>(task);
  if (type == "remoteBackupTaskRunAuthFailed") return Message<pb::BackupTaskFailedAuthorizationV1>(task);
  if (type == "remoteBackupTaskRunDstNotFound") return Message<pb::BackupTaskFailedDestinationNotExistV1>(task);
  if (type == "remoteBackupTaskRunSrcNotFound") return Message<pb::BackupTaskFailedSourceNotExistV1>(task);
  if (type == "remoteBackupTaskRunMultiErrors") return Message<pb::BackupTaskFailedMultipleErrorsV1>(task);
  if (type == "remoteBackupTaskRunDstStorageFull") return Message<pb::BackupTaskFailedStorageFullV1>(task);
  if (type == "remoteBackupTaskRunDrivesLocked") return Message<pb::BackupTaskFailedDrivesLockedV1>(task);
  if (type == "remoteBackupTaskRunInvalidCloudCredentials") {
    return Message<pb::BackupTaskFailedInvalidCloudCredentialsV1>(task);
  }
  if (type == "remoteBackupTaskRunInvalidServerCredentials") {
    auto m = std::make_unique<pb::BackupTaskFailedInvalidServerCredentialsV1>();
    m->mutable_data()->set_task(task.name);
    // Any remote type other than "rsync" is shown as "CIFS/SMB".
    m->mutable_data()->set_servertype(task.remote.type == "rsync" ? "Rsync" : "CIFS/SMB");
    m->mutable_panel_data()->mutable_backuptask()->set_id(task.basic.id.String());
    return m;
  }
  if (type == "remoteBackupTaskRunRemoteAccessDisabled") {
    return Message<pb::BackupTaskFailedRemoteAccessDisabledV1>(task);
  }
  if (type == "remoteBackupTaskRunB2LimitExceeded") return Message<pb::BackupTaskFailedB2StorageExceededV1>(task);
  if (type == "remoteBackupTaskRunRateLimitExceeded") {
    auto m = std::make_unique<pb::BackupTaskFailedRateLimitExceededV1>();
    m->mutable_data()->set_task(task.name);
    // The provider name is fixed and does not depend on the task's remote type.
    m->mutable_data()->set_cloudprovider("Google Drive");
    m->mutable_panel_data()->mutable_backuptask()->set_id(task.basic.id.String());
    return m;
  }
  if (type == "remoteBackupTaskRunDstDriveLocked") return Message<pb::BackupTaskFailedDestinationLockedV1>(task);
  if (type == "remoteBackupTaskRunDstDriveDeactivated") {
    return Message<pb::BackupTaskFailedDestinationDeactivatedV1>(task);
  }
  if (type == "remoteBackupTaskRunDstDriveEjected") return Message<pb::BackupTaskFailedDestinationUSBNotPlugInV1>(task);
  if (type == "remoteBackupTaskRunRsyncSrcServerInaccessible") {
    auto m = std::make_unique<pb::BackupTaskFailedRsyncSourceServerInaccessibleV1>();
    m->mutable_data()->set_task(task.name);
    m->mutable_data()->set_sourceserver(task.remote.ip);
    m->mutable_panel_data()->mutable_backuptask()->set_id(task.basic.id.String());
    return m;
  }
  if (type == kEventDrivesNFSIsolated) return WithMail<pb::BackupTaskFailedDrivesNFSIsolatedV1>(task);
  if (type == kEventDstNFSIsolated) return WithMail<pb::BackupTaskFailedDestinationNFSIsolatedV1>(task);
  return nullptr;
}

RunReporter::RunReporter(vask::logger::Logger log, std::shared_ptr<RunNotifier> notifier,
                         std::shared_ptr<eventcenter::EventCenter> center)
    : log_(std::move(log)), notifier_(std::move(notifier)), center_(std::move(center)) {}

// Stops the tasks while log_, mu_ and cv_ still exist, since task bodies reach them through this.
RunReporter::~RunReporter() { tasks_.Stop(); }

template <typename F>
void RunReporter::Spawn(bool counted, F&& f) {
  // Counted before the task starts; otherwise Wait could see zero while a report was still about
  // to run.
  if (counted) {
    std::lock_guard lock(mu_);
    ++counted_;
  }
  try {
    tasks_.Start([this, counted, f = std::forward<F>(f)](std::stop_token) mutable {
      try {
        f();
      } catch (const std::exception& e) {
        // Logged rather than rethrown, so the decrement below still happens after a failed report.
        log_.Errorf("remote backup run report: {}", e.what());
      }
      if (!counted) return;
      std::lock_guard lock(mu_);
      --counted_;
      cv_.notify_all();
    });
  } catch (...) {
    // No task will run to lower the count, so it is taken back here; otherwise Wait would block
    // forever.
    if (counted) {
      std::lock_guard lock(mu_);
      --counted_;
      cv_.notify_all();
    }
    throw;
  }
}

// Start and progress notifications are not counted, so they may still be running when this
// returns.
void RunReporter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return counted_ == 0; });
}

void RunReporter::SendStartNotif(const model::RemoteBackupTask& task) {
  if (!notifier_) {
    log_.Debugf("remote backup: no notification manager, start of task {} not notified", task.basic.id.String());
    return;
  }
  // Copies the id and name because the task may run after the caller's reference is gone.
  Spawn(false, [n = notifier_, id = task.basic.id.String(), name = task.name] { n->Started(id, name); });
}

// The unnamed integer argument is ignored and does not reach the notifier.
void RunReporter::SendProgressNotif(std::chrono::nanoseconds eta, std::int64_t, double speed, double progress,
                                    const model::RemoteBackupTask& task) {
  if (!notifier_) {
    log_.Debugf("remote backup: no notification manager, progress of task {} not notified", task.basic.id.String());
    return;
  }
  Spawn(false, [n = notifier_, id = task.basic.id.String(), name = task.name, eta, speed, progress] {
    n->Progress(id, name, eta, speed, progress);
  });
}

void RunReporter::SendFinishNotifAndEvents(const std::exception* run_error, const model::RemoteBackupTask& task,
                                           const model::RemoteBackupTaskRun& run) {
  // Worked out before spawning, so that no task holds the run_error pointer past this call.
  const std::string type = RunEventType(run_error, task, run);
  if (!notifier_) {
    log_.Debugf("remote backup: no notification manager, end of task {} not notified", task.basic.id.String());
  } else {
    // Separate from the event's task, so an exception from the notifier does not keep the event
    // from being reported. Without a notifier only this step is skipped.
    Spawn(true, [this, n = notifier_, task, run] {
      const std::string id = task.basic.id.String();
      if (run.run.status == model::kRunStatusSucceeded) n->Succeeded(id, task.name);
      else if (run.run.status == model::kRunStatusPartiallySuccessful) n->PartiallySuccessful(id, task.name, run);
      else if (run.run.status == model::kRunStatusFailed) n->Failed(id, task.name, run);
      else log_.Warnf("can not send notification, unexpected status: {}", run.run.status);
    });
  }
  if (!center_) {
    log_.Debugf("remote backup: no event center, events of task {} not reported", task.basic.id.String());
    return;
  }
  Spawn(true, [c = center_, task, type] {
    auto message = MapBackupTaskRunEventToProtobuf(type, task);
    if (type == kEventDrivesNFSIsolated || type == kEventDstNFSIsolated) {
      c->ReportNewEventOnly(std::move(message));
      return;
    }
    // The message may be null here, when the type has no branch in the mapping; the
    // model::SysEvent is passed along regardless.
    c->ProcessAndReportNewEvent(LegacyEvent(type, task), std::move(message));
  });
}

}  // namespace sundrel::remotebackup
