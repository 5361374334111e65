#pragma once

// The cloud storage backup's notifiers over the notification manager: each
// call becomes one client notification, pushed at once in the caller's
// task. A notifier without a manager drops every call.
//
//   auto restores = NewNCSBackupRestoreNotifier(manager);
//   restores->OnDriveFailed(id, task, drive, "personal", "ann", "7", {"E_STORAGE_FULL"}, "");

#include <memory>

#include "internal/remotebackup/ncsbackup/notifiers.h"

namespace sundrel::notification {

class Manager;

std::shared_ptr<remotebackup::ncsbackup::ArchiveNotifier> NewNCSBackupArchiveNotifier(Manager* manager);
std::shared_ptr<remotebackup::ncsbackup::DeleteNotifier> NewNCSBackupDeleteNotifier(Manager* manager);
std::shared_ptr<remotebackup::ncsbackup::RestoreNotifier> NewNCSBackupRestoreNotifier(Manager* manager);

}  // namespace sundrel::notification
