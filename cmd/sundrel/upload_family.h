#pragma once

// The resumable-upload family of the start-up: the uploads' statuses, their
// completion (which checks and places a finished upload), the store of those
// in progress and the tus adapter over it, built in that order and destroyed
// in reverse. The store and the adapter reach the completion only weakly.
//
//   s.uploads = std::make_unique<UploadFamily>(app, UploadFamily::Peers{.services = services, ...});
//   drivefiles::New({..., .uploader = s.uploads->SharedUploader()});

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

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

namespace sundrel::cmd {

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
  std::shared_ptr<sundrel::upload::StatusStore> statuses_;
  // Shared only because it hands out its hooks weakly; nothing else holds it.
  std::shared_ptr<sundrel::upload::UploadManager> completion_;
  std::unique_ptr<sundrel::fileupload::FileStoreManager> store_;
  std::shared_ptr<sundrel::fileupload::Uploader> uploader_;
  std::shared_ptr<sundrel::uploadserver::Server> server_;
};

}  // namespace sundrel::cmd
