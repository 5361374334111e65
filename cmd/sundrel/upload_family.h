#pragma once

// The resumable-upload family of the start-up: the uploads' statuses, their
// completion (which checks and places a finished upload), the store of those
// in progress and the tus adapter over it, built in that order and destroyed
// in reverse. The store and the adapter reach the completion only weakly.
//
//   s.uploads = WireUploads(app, {.services = services, ...});
//     (std::make_unique<UploadFamily>(app, UploadFamily::Peers{.services = in.services, ...}))
//   const DirectUpload direct_upload = WireUploadServer(app, *s.uploads, s.network.get());
//   drivefiles::New({..., .uploader = s.uploads->SharedUploader()});

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/sundrel/family_peers_fwd.h"

namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared
namespace sundrel::filestore {
class ResourceDirMaker;
class DirNotifier;
}  // namespace sundrel::filestore
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath
namespace sundrel::upload {
class StatusStore;
class UploadManager;
class FileActivities;
class PhotoBackup;
class Thumbnails;
}  // namespace sundrel::upload
namespace sundrel::fileupload {
class FileStoreManager;
class Uploader;
}  // namespace sundrel::fileupload
namespace sundrel::uploadserver {
class Server;
}  // namespace sundrel::uploadserver
namespace sundrel::api::uploadapi {
class UploadServer;
}  // namespace sundrel::api::uploadapi
namespace sundrel::consolecontext {
struct ConsoleContext;
}  // namespace sundrel::consolecontext
namespace sundrel::network {
class Manager;
}  // namespace sundrel::network

namespace sundrel::cmd {

class EventsFamily;
class FilesFamily;
class PhotoBackupFamily;

class UploadFamily {
 public:
  // What the completion and the store call; each but `services`,
  // `dir_maker` and `service_paths` may be null (empty).
  struct Peers {
    // The handler services the completion checks and places uploads with.
    std::shared_ptr<sundrel::api::shared::Services> services;
    // The clock of how long a finished upload's status is kept; empty: the
    // system clock.
    std::function<std::chrono::system_clock::time_point()> status_clock;
    // The journal entry, photo facts and thumbnail of a finished upload.
    std::shared_ptr<sundrel::upload::FileActivities> journal;
    std::shared_ptr<sundrel::upload::PhotoBackup> photos;
    std::shared_ptr<sundrel::upload::Thumbnails> thumbnails;
    // Makes, and announces, the folders a finished upload moves into.
    std::shared_ptr<sundrel::filestore::ResourceDirMaker> dir_maker;
    std::shared_ptr<sundrel::filestore::DirNotifier> dir_notifier;
    // The pools' service folders the store finds drives and unencrypted
    // views with; they outlive the family.
    const sundrel::zdpath::ServicePaths* service_paths = nullptr;
  };

  // Builds the family; the tus adapter serves "/api/v1/files".
  UploadFamily(orvane::application::Application& app, const Peers& peers);
  ~UploadFamily();
  UploadFamily(const UploadFamily&) = delete;
  UploadFamily& operator=(const UploadFamily&) = delete;

  // The store of the uploads in progress, for the data-retention cleanup.
  sundrel::fileupload::FileStoreManager& Store() const { return *store_; }
  // Shared with the API frame, the upload routes and the upload server.
  const std::shared_ptr<sundrel::fileupload::Uploader>& SharedUploader() const { return uploader_; }
  const std::shared_ptr<sundrel::upload::StatusStore>& SharedStatuses() const { return statuses_; }
  // The on-demand HTTPS server of direct uploads, once built (null without
  // a token service); the analytics middlewares join it before it starts.
  void SetServer(std::shared_ptr<sundrel::uploadserver::Server> server) { server_ = std::move(server); }
  const std::shared_ptr<sundrel::uploadserver::Server>& SharedServer() const { return server_; }
  // The completion's lifetime, for the checks that it goes with the family.
  std::weak_ptr<const sundrel::upload::UploadManager> CompletionLifetime() const { return completion_; }

 private:
  // The completion and the v1 upload routes keep it.
  std::shared_ptr<sundrel::upload::StatusStore> statuses_;
  // Shared only because it hands out its hooks weakly; nothing else holds it.
  std::shared_ptr<sundrel::upload::UploadManager> completion_;
  std::unique_ptr<sundrel::fileupload::FileStoreManager> store_;
  // The v1 upload routes, the drive files and the upload server's chunk route keep it.
  std::shared_ptr<sundrel::fileupload::Uploader> uploader_;
  // The direct-upload offer keeps it.
  std::shared_ptr<sundrel::uploadserver::Server> server_;
};

// What the upload family is built from (wiring_upload.cpp): the handler
// services and the media's upload thumbnails, the clock of the statuses,
// the journal of the events family, the photo facts of the photo backup
// family, the folders made through the files family's file browser and
// announced through `dir_notifier` (may be null), and the console's service
// paths.
struct UploadsInputs {
  const std::shared_ptr<sundrel::api::shared::Services>& services;
  const std::shared_ptr<sundrel::upload::Thumbnails>& thumbnails;
  const std::function<std::chrono::system_clock::time_point()>& status_clock;
  const EventsFamily& events;
  const PhotoBackupFamily& photo_backup;
  const FilesFamily& files;
  const std::shared_ptr<sundrel::filestore::DirNotifier>& dir_notifier;
  const sundrel::consolecontext::ConsoleContext& console;
};
// The upload family, built by the HTTP API over the handler services and the
// media's upload thumbnails.
std::unique_ptr<UploadFamily> WireUploads(orvane::application::Application& app, const UploadsInputs& in);
// The direct-upload offer: the upload server (null: no offer), the user
// agents it is offered to and the check that a client is on the console's
// own network (from `network`'s reports).
struct DirectUpload {
  std::shared_ptr<sundrel::api::uploadapi::UploadServer> server;  // null: no offer
  std::vector<std::string> support_user_agents;
  std::function<bool(const std::string& ip)> is_local_network;
};
// The upload server, built by the HTTP API once the uploads exist and set in
// them: the token service of section "auth" (no server and no offer after
// logging when it cannot be made) and the direct-upload offer.
DirectUpload WireUploadServer(orvane::application::Application& app, UploadFamily& uploads,
                              const sundrel::network::Manager* network);

}  // namespace sundrel::cmd
