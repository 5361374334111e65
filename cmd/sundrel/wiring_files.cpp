// Files of the start-up: the download archives, the NFS permission repair
// and the file browser client.
#include <memory>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/encryption_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/storage_family.h"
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

std::unique_ptr<FilesFamily> WireArchives(orvane::application::Application& app, sundrel::client::Daemon& zdc,
                                          const StorageFamily& storage,
                                          const sundrel::consolecontext::ConsoleContext& console) {
  // The download archives: their directory is set up again whenever a pool
  // becomes ready or stops being ready, before any other hook of those lists
  // looks at the pools.
  // Not built yet: quotas, notifications, shadow users, identities, system
  // logs. (The media caches follow: wiring_media.cpp.)
  return std::make_unique<FilesFamily>(app,
                                       FilesFamily::Peers{.zdc = zdc, .pools = *storage.Pools(), .console = console});
}

void WireFileBrowser(orvane::application::Application& app, FilesFamily& files, const EncryptionFamily* encryption,
                     Late<sundrel::filebrowser::Client>& late_files, AlarmsFamily* alarms) {
  files.StartBrowser(app, {.locks = encryption ? encryption->DriveLocks() : nullptr, .late = late_files});
  if (alarms) alarms->AttachFileBrowser(files.Files());
}

FilesFamily::FilesFamily(orvane::application::Application& app, const Peers& peers) : console_(peers.console) {
  archives_ = sundrel::archive::Manager::New(
      app.Logger("archive"), Section(app, "archive"),
      sundrel::archive::NewDaemonDirEncryptor(peers.zdc, [console = &console_] { return console->file_system_type; }),
      &peers.zdc,
      {.file_system_type = [console = &console_] { return console->file_system_type; },
       .service_paths = &console_.service_paths,
       .drive_user = console_.zdc.drive_user});
  hooks_.Adopt(peers.pools.AddOnStoragePoolReadyCallback(
      [ready = archives_->OnStoragePoolReady()](
          const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolReadyData&) { ready(); }));
  hooks_.Adopt(peers.pools.AddOnStoragePoolNotReadyCallback(
      [not_ready = archives_->OnStoragePoolNotReady()](
          const vask::ctx::Context&, const sundrel::storage::multipool::StoragePoolNotReadyData&) { not_ready(); }));
}

// The managers built before the family find no client from here on; the
// hooks go first, with their member.
FilesFamily::~FilesFamily() {
  if (late_) late_->Clear();
}

void FilesFamily::StartBrowser(orvane::application::Application& app, const BrowserPeers& peers) {
  // Shared drives that NFS clients write to get the permission repair of
  // the NFS user's items before their folders are read or moved.
  nfs_repairer_ = sundrel::workarounds::NewNFSPermissionRepairer(console_.zdc.nfs_user, console_.zdc.nfs_user_id);
  // The file browser client: every file operation on drives, and the stored
  // archives of folder downloads.
  files_ = std::make_shared<sundrel::filebrowser::Client>(console_.service_paths, app.Logger("fileBrowser"), peers.locks,
                                                          sundrel::filebrowser::NewManagerArchiveStore(archives_),
                                                          nfs_repairer_);
  late_ = &peers.late;
  late_->Set(files_.get());
}

}  // namespace sundrel::cmd
