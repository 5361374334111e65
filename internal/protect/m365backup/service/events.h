#pragma once

// System events of backup tasks and user backups.

#include <string>

#include "internal/protect/m365backup/service/types.h"

namespace sundrel::protect::m365backup::service {

// Task events, with the console user who made the change.
void ReportM365BackupTaskCreated(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                 const std::string& task_id, const std::string& task_name);
void ReportM365BackupTaskUpdated(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                 const std::string& task_id, const std::string& task_name);
void ReportM365BackupTaskDeleted(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                 const std::string& task_id, const std::string& task_name);
// User events, with the Microsoft 365 user whose backup failed.
void ReportM365UserBackupTaskFailed(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                    const std::string& task_id, const std::string& task_name);
void ReportM365UserAccountUnlicensed(EventCenter* events, const std::string& user_id, const std::string& user_name,
                                     const std::string& task_id, const std::string& task_name);
// The task-level failure event of a backup error code.
void ReportTaskFailedEvent(EventCenter* events, const std::string& task_id, const std::string& task_name,
                           const std::string& code);

}  // namespace sundrel::protect::m365backup::service
