#pragma once

// Backup, restore and archive notifications: the download archives' events
// that the API handlers push to the archive's creator (built here so that
// the handlers' notifier and the manager's constructors send the same
// bodies), and the restore-status callback of the Microsoft 365 backup.
//
//   m365.SetRestorationStatusCallback(OnRestorationStatusChanged(manager));

#include <memory>
#include <string>

#include "internal/model/m365_restoration.h"
#include "internal/notification/event/event.h"

namespace sundrel::remotebackup {
class RunNotifier;
}  // namespace sundrel::remotebackup

namespace sundrel::notification {

class Manager;

// "ARCHIVE_CREATED" {"id", "location"}, or with an error code
// "ARCHIVE_CREATE_FAILED" {"id", "location", "errorCode"}.
event::Event ArchiveCreateCompletedEvent(const std::string& user_id, const std::string& archive_id,
                                         const std::string& location, const std::string& err_code);
// "ARCHIVE_CREATE_PROGRESS" {"id", "eta" (seconds), "speed", "progress"}.
event::Event ArchiveCreateProgressEvent(const std::string& user_id, const std::string& archive_id,
                                        double eta_seconds, double speed, double progress);

// A remote backup run's start, progress and end as client notifications to
// the drive administrators, pushed at once; a null manager drops them.
std::shared_ptr<remotebackup::RunNotifier> NewRemoteBackupRunNotifier(Manager* manager);

// Pushes the OneDrive restore notification of each status change to the
// drive administrators. The manager outlives the callback.
model::RestorationStatusCallback OnRestorationStatusChanged(Manager& manager);

}  // namespace sundrel::notification
