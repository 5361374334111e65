#pragma once

// The phone photo backup family of the start-up: the manager of the backup
// folders, their index and the uploads' photo facts, built before the HTTP
// API whose uploads and drive files use it, and its routes for the v2
// table. Both report the folders they make to the file activity journal.
//
//   s.photo_backup = WirePhotoBackup(app, *s.events, s.console);
//   auto routes = NewPhotoBackupAPI(app, *s.photo_backup, s.http_api.get(), *s.files, s.console);

#include <memory>

#include "cmd/sundrel/family_peers_fwd.h"

namespace vask::logger {
class Logger;
}  // namespace vask::logger
namespace sundrel::fileactivity {
class Service;
}  // namespace sundrel::fileactivity
namespace sundrel::drives {
class Drives;
}  // namespace sundrel::drives
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser
namespace sundrel::api::frame {
struct ApiBase;
}  // namespace sundrel::api::frame
namespace sundrel::api::photobackup {
class PhotoBackupAPI;
}  // namespace sundrel::api::photobackup
namespace sundrel::photobackup {
class Manager;
}  // namespace sundrel::photobackup
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext

namespace sundrel::cmd {

class EventsFamily;
class FilesFamily;
class HTTPAPIFamily;

class PhotoBackupFamily {
 public:
  // The journal may be null: nothing is journaled.
  struct Peers {
    std::shared_ptr<sundrel::fileactivity::Service> journal;
    // The pools' service paths uploads are parsed on; never null.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };
  // The routes' collaborators, built after the family.
  struct RoutesPeers {
    std::shared_ptr<const sundrel::api::frame::ApiBase> base;
    std::shared_ptr<sundrel::drives::Drives> drives;
    std::shared_ptr<const sundrel::filebrowser::Client> files;
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;  // never null
  };

  // Builds the manager of section "photoBackup" over a registry of its own;
  // "imgstampPath" names the capture date program (default: the imgstamp
  // beside the program).
  PhotoBackupFamily(orvane::application::Application& app, const Peers& peers);
  ~PhotoBackupFamily();
  PhotoBackupFamily(const PhotoBackupFamily&) = delete;
  PhotoBackupFamily& operator=(const PhotoBackupFamily&) = delete;

  // Shared with the API frame, the uploads and the drive files.
  const std::shared_ptr<sundrel::photobackup::Manager>& SharedManager() const { return manager_; }
  std::shared_ptr<sundrel::api::photobackup::PhotoBackupAPI> Routes(const vask::logger::Logger& log,
                                                                    const RoutesPeers& peers) const;

 private:
  // The manager's and the routes' folder reports keep it.
  std::shared_ptr<sundrel::fileactivity::Service> journal_;
  // Goes first: it waits for its background work. The API frame, the
  // uploads, the drive files and the routes keep it.
  std::shared_ptr<sundrel::photobackup::Manager> manager_;
};

// Phone photo backup (wiring_photo_backup.cpp): the manager before the HTTP
// API, whose uploads and drive files take it from s.photo_backup, journaled
// through the events family's file activity journal; its routes for the v2
// table (NewPhotoBackupAPI).
std::unique_ptr<PhotoBackupFamily> WirePhotoBackup(orvane::application::Application& app, const EventsFamily& events,
                                                   const sundrel::consolecontext::ConsoleContext& console);
// The family's routes for the v2 table, over the HTTP API family's API base
// and drive registry (each null while the HTTP API family lacks it) and the
// files family's file browser.
std::shared_ptr<sundrel::api::photobackup::PhotoBackupAPI> NewPhotoBackupAPI(
    orvane::application::Application& app, const PhotoBackupFamily& photo_backup, const HTTPAPIFamily* http_api,
    const FilesFamily& files, const sundrel::consolecontext::ConsoleContext& console);

}  // namespace sundrel::cmd
