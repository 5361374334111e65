#pragma once

// The v1 upload sessions: resumable uploads of the tus 1.0.0 protocol into
// a personal or shared drive.
//
//   POST   /api/v1/files            UploadFile       (creation)
//   HEAD   /api/v1/files/{uploadID} CheckFile        (offset)
//   PATCH  /api/v1/files/{uploadID} PatchFile        (chunk)
//   DELETE /api/v1/files/{uploadID} DeleteFile       (termination)
//   GET    /api/v1/files/{uploadID} GetUploadStatus  (uploading, processing, completed, failed)
//
//   auto files = std::make_shared<uploadapi::FilesAPIHandler>(std::move(deps));
//   {"POST", "/v1/files", [files](Context& c) { files->UploadFile(c); }},
//
// The creation sets the handler's own metadata ("owner", "owner-id", the
// "upload-" paths) after removing whatever the client sent under those
// keys. Upload ids are not capabilities: an upload answers only its owner;
// anyone else gets the answer of an unknown upload and changes nothing.
// Handlers answer through the Context and never throw.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/fileupload/uploader.h"
#include "internal/model/user.h"
#include "internal/upload/manager.h"
#include "internal/upload/status_store.h"
#include "internal/zdpath/drive_path.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

// Only declared, so that this header may follow internal/api/access/access.h
// in one file: the services header names sundrel::access unqualified.
namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared

namespace sundrel::api::uploadapi {

// The upload server (started on demand) and the token service, as the
// direct-upload offer uses them.
class UploadServer {
 public:
  virtual ~UploadServer() = default;
  // Starts the server when it is not running; its port, or none when it
  // could not start.
  virtual std::optional<int> StartAndPort() = 0;
  // A one-hour upload token with the user id and "rsrc" claims.
  virtual std::string CreateUploadToken(const std::string& user_id, const std::string& rsrc) = 0;
};

struct DirectUploadOffer {
  std::string url;
  std::string key;  // a bearer secret: sent in "X-Upload-Key" only, never logged
};

// An absent user service, engine or database makes the requests that need
// them answer 500.
struct Deps {
  vask::logger::Logger log;                       // topic "api"
  std::shared_ptr<shared::Services> services;     // users, drives, permissions, staging paths
  std::shared_ptr<fileupload::Uploader> uploader;
  std::shared_ptr<upload::StatusStore> statuses;
  std::shared_ptr<vask::database::Executor> db;   // the uploads in progress (file_upload_infos)
  // The direct-upload offer. Null upload server: no offer.
  std::shared_ptr<UploadServer> upload_server;
  std::vector<std::string> support_user_agents;   // "uploadServer" "supportUserAgent", split
  std::function<bool(const std::string& ip)> is_local_network;  // null: nothing is local
};

// Whether a creation's declared "Upload-Length" leaves the room the drive's
// quota has; a drive without quota (or whose quota cannot be read) is left
// to the store, which holds the length to the pool's free space. Also for
// the v2 upload route.
bool FitsDriveQuota(const shared::Services& services, const zdpath::DrivePath& drive,
                    const vask::http::server::Request& r, const vask::logger::Logger& log);

class FilesAPIHandler {
 public:
  explicit FilesAPIHandler(Deps deps);

  void UploadFile(vask::http::router::Context& c);
  void CheckFile(vask::http::router::Context& c);
  void PatchFile(vask::http::router::Context& c);
  void DeleteFile(vask::http::router::Context& c);
  void GetUploadStatus(vask::http::router::Context& c);

  bool IsDirectUploadSupported(const vask::http::router::Context& c) const;
  std::optional<DirectUploadOffer> TryDirectUpload(const vask::http::router::Context& c, const model::User& user,
                                                   const std::string& resource_path) const;

 private:
  // The caller's id, or none after answering 403.
  std::optional<std::string> AuthUser(vask::http::router::Context& c, const char* what) const;
  // The record of the caller, or none after answering.
  std::optional<model::User> LoadUser(vask::http::router::Context& c, const std::string& id) const;
  // False after answering as for an unknown upload when the upload in
  // progress belongs to someone else.
  bool CheckOwner(vask::http::router::Context& c, const std::string& user_id) const;
  // False after answering 500 when there is no upload engine.
  bool HasEngine(vask::http::router::Context& c) const;
  // The owner id of a stored upload; `finished` (when given) tells whether
  // it is the kept record of a finished one.
  std::optional<std::string> StoredOwner(const std::string& upload_id, bool* finished = nullptr) const;
  // The status and headers of the engine's answer, which `adjust` may change
  // before they go out.
  using AdjustAnswer = std::function<void(int status, vask::http::server::Headers& headers)>;
  // Runs one engine operation on `request` (the relay's own copy: the
  // engine edits the path it reads) and passes its answer through to the
  // client once, `adjust` seeing it as its status goes out; an answer of
  // 500 is held back for `fail` (null: 500 "internal error").
  void Relay(vask::http::router::Context& c, vask::http::server::Request request, const char* what,
             void (fileupload::Uploader::*op)(vask::http::router::Context&), const AdjustAnswer& adjust,
             const std::function<void(vask::http::router::Context&, const std::string&)>& fail = nullptr) const;

  Deps deps_;
};

// "chrome", "edge" or "others", from the brands of a "sec-ch-ua" header.
std::string BrowserFromClientHint(std::string_view sec_ch_ua);

// The completion step with the handler services' URL paths and
// notifications, on the pools' service paths `paths` (which outlive it); a
// null journal skips the reports of finished uploads.
std::shared_ptr<upload::UploadManager> NewUploadManager(const zdpath::ServicePaths& paths, vask::logger::Logger log,
                                                        std::shared_ptr<shared::Services> services,
                                                        std::shared_ptr<upload::StatusStore> statuses,
                                                        std::shared_ptr<upload::FileActivities> file_activities = nullptr,
                                                        std::shared_ptr<upload::PhotoBackup> photo_backup = nullptr,
                                                        std::shared_ptr<upload::Thumbnails> thumbnails = nullptr);

}  // namespace sundrel::api::uploadapi
