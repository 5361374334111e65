// The resumable uploads: their family (statuses, completion, store and tus
// adapter), the token service of section "auth", the on-demand HTTPS server
// of section "uploadServer" with the chunk route, and the direct-upload
// offer the v1 upload routes hand out through it.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/files_family.h"
#include "cmd/sundrel/photo_backup_family.h"
#include "cmd/sundrel/upload_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/fileactivities/adapters.h"
#include "internal/api/photobackup/photobackup.h"
#include "internal/api/shared/services.h"
#include "internal/api/uploadapi/uploadapi.h"
#include "internal/filebrowser/client.h"
#include "internal/filestore/filestore.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/network/manager.h"
#include "internal/network/network.h"
#include "internal/upload/manager.h"
#include "internal/upload/server_route.h"
#include "internal/upload/status_store.h"
#include "internal/uploadserver/self_signed.h"
#include "internal/uploadserver/server.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/core/core.h"
#include "pkg/auth/key_files.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

// The claims of a token the server has already checked.
class UploadTokenClaims final : public sundrel::upload::TokenClaims {
 public:
  explicit UploadTokenClaims(std::shared_ptr<const sundrel::auth::Service> tokens) : tokens_(std::move(tokens)) {}
  nlohmann::json ParseToken(const std::string& token) override {
    auto claims = tokens_->ParseToken(token);
    if (!claims) throw vask::errors::Invalid("not a token");
    return *claims;
  }

 private:
  std::shared_ptr<const sundrel::auth::Service> tokens_;
};

// The server as the direct-upload offer uses it.
class DirectUploadServer final : public sundrel::api::uploadapi::UploadServer {
 public:
  DirectUploadServer(std::shared_ptr<sundrel::uploadserver::Server> server,
                     std::shared_ptr<const sundrel::auth::Service> tokens)
      : server_(std::move(server)), tokens_(std::move(tokens)) {}
  std::optional<int> StartAndPort() override {
    server_->Start();
    return server_->Port();
  }
  std::string CreateUploadToken(const std::string& user_id, const std::string& rsrc) override {
    return sundrel::uploadserver::CreateUploadToken(*tokens_, user_id, rsrc);
  }

 private:
  std::shared_ptr<sundrel::uploadserver::Server> server_;
  std::shared_ptr<const sundrel::auth::Service> tokens_;
};

// The folders a finished upload moves into, made as the uploading user.
class FileBrowserDirMaker final : public sundrel::filestore::ResourceDirMaker {
 public:
  explicit FileBrowserDirMaker(std::shared_ptr<const sundrel::filebrowser::Client> files) : files_(std::move(files)) {}
  bool MkdirAll(const std::string& path, const std::string& owner) override { return files_->MkdirAll(owner, path); }

 private:
  std::shared_ptr<const sundrel::filebrowser::Client> files_;
};

std::string Text(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

UploadFamily::UploadFamily(orvane::application::Application& app, const Peers& peers) {
  if (!peers.service_paths) throw vask::errors::Internal("the upload family needs the service paths");
  statuses_ = std::make_shared<sundrel::upload::StatusStore>(peers.status_clock);
  completion_ = sundrel::api::uploadapi::NewUploadManager(*peers.service_paths, app.Logger("api"), peers.services,
                                                          statuses_, peers.journal, peers.photos, peers.thumbnails);
  store_ = sundrel::fileupload::NewFileStoreManager(
      app.Logger("uploadFileStore"), app.RawDB(),
      {sundrel::fileupload::WithServicePaths(*peers.service_paths),
       sundrel::fileupload::WithUploadMoveFunc(sundrel::filestore::MoveWithCreateResourceDirFn(
           *peers.service_paths, peers.dir_maker, peers.dir_notifier)),
       sundrel::fileupload::WithUploadThumbnailMoveFunc(sundrel::filestore::MoveThumbnailWithCreateDirFn()),
       sundrel::fileupload::WithVerifyFunc(completion_->VerifyFunc()),
       sundrel::fileupload::WithFinishFailedFunc(completion_->FinishFailedFunc())});
  uploader_ = sundrel::fileupload::NewUploader("/api/v1/files", store_->Composer(), app.Logger("api"));
  uploader_->SetCompleteUploadHandler(completion_->CompleteUploadHandler());
}

UploadFamily::~UploadFamily() = default;

std::unique_ptr<UploadFamily> WireUploads(orvane::application::Application& app, const UploadsInputs& in) {
  return std::make_unique<UploadFamily>(
      app, UploadFamily::Peers{
               .services = in.services,
               .status_clock = in.status_clock,
               .journal = std::make_shared<sundrel::api::fileactivities::UploadJournal>(in.events.Journal(),
                                                                                      app.Logger("api")),
               .photos = sundrel::api::photobackup::UploadHooks(in.photo_backup.SharedManager()),
               .thumbnails = in.thumbnails,
               .dir_maker = std::make_shared<FileBrowserDirMaker>(in.files.Files()),
               .dir_notifier = in.dir_notifier,
               .service_paths = &in.console.service_paths});
}

std::shared_ptr<sundrel::auth::Service> InitAuthSvc(orvane::application::Application& app) {
  const nlohmann::json section = app.Core().Config("auth");
  try {
    return sundrel::auth::NewRS256AuthServiceWithKeyFiles("sundrel", Text(section, "jwtPublicKey"),
                                                          Text(section, "jwtPrivateKey"));
  } catch (const std::exception& e) {
    app.Logger("app").Errorf("failed to create auth service: {}", e.what());
    return nullptr;
  }
}

DirectUpload WireUploadServer(orvane::application::Application& app, UploadFamily& uploads,
                              const sundrel::network::Manager* network) {
  auto tokens = InitAuthSvc(app);
  if (!tokens) return {};
  const auto log = app.Logger("uploadServer");
  auto config = sundrel::uploadserver::ReadConfig(app.Core().Config("uploadServer"));
  try {
    if (sundrel::uploadserver::GenerateSelfSignedIfMissing(config.cert, config.key)) {
      log.Infof("made a self-signed certificate {}", config.cert);
    }
  } catch (const std::exception& e) {
    log.Errorf("failed to make the upload server's certificate: {}", e.what());
  }
  auto handler = std::make_shared<sundrel::upload::UploadAPIHandler>(log, uploads.SharedUploader(),
                                                                    std::make_shared<UploadTokenClaims>(tokens));
  std::vector<sundrel::uploadserver::Route> routes;
  for (auto& r : sundrel::upload::GetExternalUploadServerAPIs(handler)) {
    routes.push_back({std::move(r.method), std::move(r.path), std::move(r.handler)});
  }
  DirectUpload out;
  out.support_user_agents = config.support_list;
  // Its analytics and tracing middlewares join once the route tables and
  // their counters exist (wiring_analytics_statistics.cpp).
  auto server = std::make_shared<sundrel::uploadserver::Server>(std::move(config), tokens, "/api", std::move(routes), log);
  uploads.SetServer(server);
  out.server = std::make_shared<DirectUploadServer>(std::move(server), tokens);
  // The local network: the console's own IPv4 networks as the console core
  // reports them; none before its first report.
  out.is_local_network = [network](const std::string& ip) {
    try {
      return sundrel::network::Detector(*network).IsFromLocal(ip);
    } catch (const std::exception&) {
      return false;
    }
  };
  return out;
}

}  // namespace sundrel::cmd
