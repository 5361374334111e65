#pragma once

// The files family of the start-up: the stored archives of folder
// downloads, their directory set up again whenever a pool becomes ready or
// stops being ready, then the permission repair of NFS clients' items and
// the file browser client over both. The archives are built early, the
// client once the users exist; the family sets the client in the late slot
// of the managers built before it and clears it when it goes, and its hooks
// in the pools' lists are taken back first.
//
//   s.files = WireArchives(app, *s.zdc, *s.storage, s.console);
//   WireFileBrowser(app, *s.files, s.encryption.get(), s.late_files, s.alarms.get());
//   s.files->Files()->MkdirAll(owner, path);

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"
#include "cmd/sundrel/late.h"
#include "vask/observer/hooks/hooks.h"

namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser

namespace sundrel::cmd {

class AlarmsFamily;
class EncryptionFamily;
class StorageFamily;

class FilesFamily {
 public:
  // The first step's peers. They must outlive the family; the console's
  // storage type is read at each archive directory set-up.
  struct Peers {
    sundrel::client::Daemon& zdc;
    sundrel::storage::multipool::Manager& pools;
    const sundrel::consolecontext::ConsoleContext& console;
  };
  // The file browser's. The slot must outlive the family.
  struct BrowserPeers {
    std::shared_ptr<sundrel::filebrowser::DriveLockChecker> locks;
    Late<sundrel::filebrowser::Client>& late;
  };

  // Builds the archives of section "archive" and registers their pool
  // hooks, ahead of any later hook of those lists.
  FilesFamily(orvane::application::Application& app, const Peers& peers);
  ~FilesFamily();
  FilesFamily(const FilesFamily&) = delete;
  FilesFamily& operator=(const FilesFamily&) = delete;

  // The permission repair and the file browser client, set in the slot.
  void StartBrowser(orvane::application::Application& app, const BrowserPeers& peers);

  // Shared with the routes and the managers that hand them to work of
  // their own; the repair and the client are null before StartBrowser.
  const std::shared_ptr<sundrel::archive::Manager>& Archives() const { return archives_; }
  const std::shared_ptr<sundrel::drives::NFSPermissionRepairer>& NFSRepairer() const { return nfs_repairer_; }
  const std::shared_ptr<sundrel::filebrowser::Client>& Files() const { return files_; }

 private:
  const sundrel::consolecontext::ConsoleContext& console_;
  // The file browser's archive store and the routes keep it.
  std::shared_ptr<sundrel::archive::Manager> archives_;
  // The file browser client and the drive routes keep it.
  std::shared_ptr<sundrel::drives::NFSPermissionRepairer> nfs_repairer_;
  // The routes and the share links keep it; the alarms' look-ups hold it weakly.
  std::shared_ptr<sundrel::filebrowser::Client> files_;
  // Cleared when the family goes, before the client.
  Late<sundrel::filebrowser::Client>* late_ = nullptr;
  // The archives' hooks in the pools' lists; last, so taken back first.
  vask::observer::hooks::Handle hooks_;
};

// Files (wiring_files.cpp): the download archives right after the events
// family's first step, over the storage family's pools; the file browser
// client after the users, with the encryption family's locked-drive check
// (none without the family), handed to the client notifications' resource
// look-ups where the alarms are built. The later families take its members
// from s.files; the file browser is null before WireFileBrowser.
std::unique_ptr<FilesFamily> WireArchives(orvane::application::Application& app, sundrel::client::Daemon& zdc,
                                          const StorageFamily& storage,
                                          const sundrel::consolecontext::ConsoleContext& console);
void WireFileBrowser(orvane::application::Application& app, FilesFamily& files, const EncryptionFamily* encryption,
                     Late<sundrel::filebrowser::Client>& late_files, AlarmsFamily* alarms);

}  // namespace sundrel::cmd
