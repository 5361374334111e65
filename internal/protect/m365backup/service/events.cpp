/*
 * Turns task and user backup happenings into typed protobuf events and hands them to an
 * EventCenter. The public functions are thin wrappers that pick a message type for one of the
 * private templates, which fill two parts: readable names in `data` and ids in `panel_data`.
 * Created, updated, deleted and the two user events go out as new-style events alone, while the
 * task-level failures go out together with a legacy event. A null EventCenter makes every public
 * function do nothing.
 */
#include "internal/protect/m365backup/service/events.h"

#include <memory>

#include "internal/protect/m365backup/model/enums.h"
#include "proto/sysevent/settings_m365backups.pb.h"

namespace sundrel::protect::m365backup::service {
namespace {

namespace pb = sundrel::sysevent;

// The three task events share one shape with performedBy.
template <typename M>
void ReportPerformed(EventCenter* events, const std::string& user_id, const std::string& user_name,
                     const std::string& task_id, const std::string& task_name) {
  // Without an event centre the call is a no-op, so callers need not test for one.
  if (!events) return;
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user_name);
  m->mutable_data()->set_task(task_name);
  m->mutable_panel_data()->mutable_performedby()->set_id(user_id);
  m->mutable_panel_data()->mutable_backuptask()->set_id(task_id);
  events->ReportNewEventOnly(std::move(m));
}

// The two user events share one shape with targetUser.
template <typename M>
void ReportTarget(EventCenter* events, const std::string& user_id, const std::string& user_name,
                  const std::string& task_id, const std::string& task_name) {
  if (!events) return;
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user_name);
  m->mutable_data()->set_task(task_name);
  m->mutable_panel_data()->mutable_targetuser()->set_id(user_id);
  m->mutable_panel_data()->mutable_backuptask()->set_id(task_id);
  events->ReportNewEventOnly(std::move(m));
}

// Dereferences `events` without a test, so ReportTaskFailedEvent has to check it first. The legacy
// event and the protobuf message carry the same task id and name, and no user appears in either.
template <typename M>
void ReportTaskLevel(EventCenter* events, const char* legacy_name, const std::string& task_id,
                     const std::string& task_name) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_task(task_name);
  m->mutable_panel_data()->mutable_backuptask()->set_id(task_id);
  events->ProcessAndReportNewEvent(LegacyTaskEvent{legacy_name, task_id, task_name}, std::move(m));
}

}  // namespace

void ReportM365BackupTaskCreated(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                 const std::string& task_id, const std::string& task_name) {
  ReportPerformed<pb::M365BackupTaskCreatedV1>(events, user_id, user_name, task_id, task_name);
}
void ReportM365BackupTaskUpdated(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                 const std::string& task_id, const std::string& task_name) {
  ReportPerformed<pb::M365BackupTaskUpdatedV1>(events, user_id, user_name, task_id, task_name);
}
void ReportM365BackupTaskDeleted(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                 const std::string& task_id, const std::string& task_name) {
  ReportPerformed<pb::M365BackupTaskDeletedV1>(events, user_id, user_name, task_id, task_name);
}
// Here and in the next function `user_id` lands in targetUser, the account the backup is about; in
// the three task functions above it lands in performedBy. Swapping the templates would still
// compile and blame the wrong person.
void ReportM365UserBackupTaskFailed(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                    const std::string& task_id, const std::string& task_name) {
  ReportTarget<pb::M365UserBackupTaskFailedV1>(events, user_id, user_name, task_id, task_name);
}
void ReportM365UserAccountUnlicensed(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                     const std::string& task_id, const std::string& task_name) {
  ReportTarget<pb::M365UserAccountUnlicensedV1>(events, user_id, user_name, task_id, task_name);
}

// Picks the event from the error code. The two storage codes have their own events; any other
// code, an empty one included, ends in the "Other" event, so a new code is still reported without
// a change here.
void ReportTaskFailedEvent(EventCenter* events, const std::string& task_id, const std::string& task_name,
                           const std::string& code) {
  // Checked here because ReportTaskLevel has no null test of its own.
  if (!events) return;
  if (code == model::codes::kStorageFull) {
    ReportTaskLevel<pb::M365BackupTaskFailedStorageFullV1>(events, "m365BackupTaskFailedStorageFull", task_id,
                                                           task_name);
  } else if (code == model::codes::kStorageLocked) {
    ReportTaskLevel<pb::M365BackupTaskFailedStorageLockedV1>(events, "m365BackupTaskFailedStorageLocked", task_id,
                                                             task_name);
  } else {
    ReportTaskLevel<pb::M365BackupTaskFailedOtherV1>(events, "m365BackupTaskFailedOther", task_id, task_name);
  }
}

}  // namespace sundrel::protect::m365backup::service
