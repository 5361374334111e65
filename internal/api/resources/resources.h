#pragma once

// The v1 files and folders of the caller's personal drive and of shared
// drives: the listing of an item, the creation of a folder (with every
// missing parent), and the move of an item into its drive's trash.
//
//   GET    /api/v1/resources/mydrive/{resourcePath}                   GetResources
//   DELETE /api/v1/resources/mydrive/{resourcePath}                   DeleteResource
//   POST   /api/v1/resources/mydrive/{resourcePath}                   CreateResource
//   GET    /api/v1/resources/shared/{sharedDriveName}/{resourcePath}  GetSharedResources   (view)
//   POST   /api/v1/resources/shared/{sharedDriveName}/{resourcePath}  CreateSharedResource (upload)
//   DELETE /api/v1/resources/shared/{sharedDriveName}/{resourcePath}  DeleteSharedResource (delete)
//
//   auto res = std::make_shared<resources::ResourcesAPIHandler>(std::move(deps));
//   {"GET", "/v1/resources/mydrive/{resourcePath:.*}", [res](Context& c) { res->GetResources(c); }},
//
// Every route answers 500 "storage is not ready" while no pool is
// provisioned, before it looks at the caller. `resourcePath` is cleaned below
// the drive's data root, so ".." never leaves it; a path holding a NUL byte
// or a drive name that is not one path element is refused with 400. A
// DELETE of the data root itself is refused with 403 and moves nothing.
// Every read, creation and move goes through the file browser, which opens
// the item beneath the drive root: a link leading out of the drive is never
// followed. Handlers answer through the Context and never throw.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/user.h"
#include "internal/zdchelper/config.h"
#include "internal/zdpath/drive_path.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared
namespace sundrel::filebrowser {
class Client;
}  // namespace sundrel::filebrowser

namespace sundrel::api::resources {

// What the handler needs. An absent services object or file browser makes
// every request past the storage gate and the identity check answer 500.
struct Deps {
  vask::logger::Logger log;                    // topic "api"
  // Users, permissions, NFS isolation, listings in their API form, the trash
  // move, notifications, and the configuration daemon of the drive quotas.
  std::shared_ptr<shared::Services> services;
  std::shared_ptr<const filebrowser::Client> files;  // folder creation, error statuses
  // The provision state of every pool (null reads as no pool).
  std::function<std::vector<int>()> pool_states;
  // Records the creation of a folder in the file activity journal (user id,
  // full path); null: not journaled.
  std::function<void(const std::string& user_id, const std::string& full_path)> report_create;
  // The id of the account NFS clients write as (the drive-config setting
  // nfsUserId): the owner of the entries widened before a move to the trash.
  std::uint32_t nfs_user_id = zdchelper::Config{}.nfs_user_id;
};

class ResourcesAPIHandler {
 public:
  explicit ResourcesAPIHandler(Deps deps);

  void GetResources(vask::http::router::Context& c);
  void DeleteResource(vask::http::router::Context& c);
  void CreateResource(vask::http::router::Context& c);
  void GetSharedResources(vask::http::router::Context& c);
  void CreateSharedResource(vask::http::router::Context& c);
  void DeleteSharedResource(vask::http::router::Context& c);

 private:
  struct Request {
    std::string drive_name;     // shared drives only
    std::string resource_path;  // as the client sent it
    std::string user_id;        // canonical UUID text
  };
  // The storage gate, the parameters (logged), the caller and the parameter
  // check; none after answering.
  std::optional<Request> Open(vask::http::router::Context& c, bool shared, const char* what) const;
  // The personal drive's item of the caller; none after answering.
  std::optional<std::pair<model::User, zdpath::DriveFilePath>> MyDriveItem(vask::http::router::Context& c,
                                                                           const Request& r,
                                                                           const char* drive_error) const;
  // The permission and NFS isolation checks and the shared drive's item; none
  // after answering.
  std::optional<zdpath::DriveFilePath> SharedDriveItem(vask::http::router::Context& c, const Request& r,
                                                       const model::Permission& permission,
                                                       const model::Uuid& user_id, const char* drive_error) const;
  void Create(vask::http::router::Context& c, const model::User& user, const zdpath::DriveFilePath& folder,
              const char* what) const;
  void MoveToTrash(vask::http::router::Context& c, const model::User& user, const zdpath::DriveFilePath& item) const;
  // The status of a failed read: 403 for a link leading out of the drive.
  int ReadFailureStatus(const std::exception& e) const;
  void SendDriveError(vask::http::router::Context& c, const std::exception& e) const;

  Deps deps_;
};

}  // namespace sundrel::api::resources
