// Drives and files of the start-up: the file activity journal, the download
// archives and the file browser client.
#include <memory>

#include "client/daemon.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/access/lookups.h"
#include "internal/archive/encryptor.h"
#include "internal/archive/manager.h"
#include "internal/fileactivity/service.h"
#include "internal/filebrowser/archive_store.h"
#include "internal/filebrowser/client.h"
#include "internal/storage/multipool/manager.h"
#include "internal/syseventservice/service.h"
#include "internal/workarounds/nfs_repairer.h"
#include "orvane/internal/application/application.h"

namespace sundrel::cmd {

void WireFileActivitiesAndArchives(orvane::application::Application& app, Sundrel& s) {
  // The system event service, uninitialised until the console is set up
  // (reports before then are dropped), so that everything that reports can
  // hold it from here on.
  s.system_event_service = std::make_shared<sundrel::syseventservice::Service>();

  // The file activity journal: reports of the file handlers, written in
  // batches; rows of shared drives also become system events.
  sundrel::fileactivity::Options journal;
  journal.events = s.system_event_service;
  journal.file_system_type = s.console.file_system_type;
  s.file_activities = sundrel::fileactivity::Service::New(app.RawDB(), app.Logger("fileActivity"), 5000000,
                                                           NewDirectoryUsers(s.directory), std::move(journal));
  s.teardowns.Add("stopping file activity service...", [j = s.file_activities.get()] { j->Stop(); });
  s.cron->Add(Section(app, "fileActivity").Text("retentionSchedule"),
              [j = s.file_activities.get()] { j->Retention(); }, "add file activity retention cronjob err: {}");

  // Not built yet: alarms.

  // The download archives: their directory is set up again whenever a pool
  // becomes ready or stops being ready, before any other hook of those lists
  // looks at the pools.
  s.archives = sundrel::archive::Manager::New(
      app.Logger("archive"), Section(app, "archive"),
      sundrel::archive::NewDaemonDirEncryptor(*s.zdc, [console = &s.console] { return console->file_system_type; }),
      s.zdc.get(),
      {.file_system_type = [console = &s.console] { return console->file_system_type; },
       .drive_user = s.console.zdc.drive_user});
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolReadyCallback(
      [ready = s.archives->OnStoragePoolReady()](
          const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { ready(); }));
  s.hook_registrations.Adopt(s.pools->AddOnStoragePoolNotReadyCallback(
      [not_ready = s.archives->OnStoragePoolNotReady()](
          const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData&) { not_ready(); }));

  // Not built yet: quotas, notifications, shadow users, identities, system
  // logs. (The media caches follow: wiring_media.cpp.)
}

void WireFileBrowser(orvane::application::Application& app, Sundrel& s) {
  // Shared drives that NFS clients write to get the permission repair of
  // the NFS user's items before their folders are read or moved.
  s.nfs_repairer =
      sundrel::workarounds::NewNFSPermissionRepairer(s.console.zdc.nfs_user, s.console.zdc.nfs_user_id);
  // The file browser client: every file operation on drives, and the stored
  // archives of folder downloads.
  s.files = std::make_shared<sundrel::filebrowser::Client>(app.Logger("fileBrowser"), DriveLocksOf(s),
                                                           sundrel::filebrowser::NewManagerArchiveStore(s.archives),
                                                           s.nfs_repairer);
  s.late_files.Set(s.files.get());
  AttachFileBrowserToNotifications(s);
}

}  // namespace sundrel::cmd
