#pragma once

// The phone photo backup routes ("/v2/photo-backup/:deviceId/..."), each
// behind CheckDeviceId, and the photo backup manager as the uploads and the
// drive files see it. The signed-in user acts on the backup folders of their
// own personal drive only.
//
//   auto api = photobackup::New({.base = base, .manager = m, .drives = registry, .files = fb,
//                                .service_paths = &service_paths});
//   photobackup::RegisterV2PhotoBackup(root.Group("/v2/photo-backup"), api);

#include <functional>
#include <memory>
#include <string>

#include "internal/photobackup/manager.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::frame {
struct ApiBase;
}
namespace sundrel::drives {
class Drives;
}
namespace sundrel::filebrowser {
class Client;
}
namespace sundrel::upload {
class PhotoBackup;
}
namespace sundrel::zdpath {
class ServicePaths;
}
namespace sundrel::api::drivefiles {
class PhotoBackup;
}

namespace sundrel::api::photobackup {

// The device id of a route: 8 to 64 letters, digits, "_" or "-".
inline constexpr std::string_view kDeviceIDPattern = "^[0-9A-Za-z_-]{8,64}$";

struct Deps {
  vask::logger::Logger log;  // topic "api"
  std::shared_ptr<const frame::ApiBase> base;
  std::shared_ptr<::sundrel::photobackup::Manager> manager;
  std::shared_ptr<drives::Drives> drives;             // the user's personal drive
  std::shared_ptr<const filebrowser::Client> files;   // makes a missing backup folder as its user
  // The pools' service paths the drives lie under; they outlive the
  // handlers. Required.
  const zdpath::ServicePaths* service_paths = nullptr;
  ::sundrel::photobackup::ReportCreateFn report_create;  // null: not journaled
};

class PhotoBackupAPI {
 public:
  explicit PhotoBackupAPI(Deps deps);

  void GetBackupFolder(vask::http::router::GroupContext& c);
  void CreateBackupFolder(vask::http::router::GroupContext& c);
  void ChangeBackupFolder(vask::http::router::GroupContext& c);
  void QueryFiles(vask::http::router::GroupContext& c);
  void BatchQueryFiles(vask::http::router::GroupContext& c);
  void IsScanReady(vask::http::router::GroupContext& c);
  void TriggerOrganize(vask::http::router::GroupContext& c);
  void GetOrganizeProgress(vask::http::router::GroupContext& c);
  void StopOrganize(vask::http::router::GroupContext& c);
  void GetPreferences(vask::http::router::GroupContext& c);
  void PutPreferences(vask::http::router::GroupContext& c);

  // 400 "invalid device id" unless the route's "deviceId" matches
  // kDeviceIDPattern; the handler then does not run.
  void CheckDeviceId(vask::http::router::GroupContext& c) const;

 private:
  struct Caller;
  // The signed-in user; on failure it has answered and gives none.
  std::optional<Caller> MustCaller(vask::http::router::GroupContext& c) const;
  void SetFolder(vask::http::router::GroupContext& c, bool create);
  void Query(vask::http::router::GroupContext& c, const std::vector<std::string>& hashes);
  void Fail(vask::http::router::GroupContext& c, const std::exception& e) const;

  Deps deps_;
};

std::shared_ptr<PhotoBackupAPI> New(Deps deps);

// The eleven routes on the group "/v2/photo-backup".
void RegisterV2PhotoBackup(vask::http::router::RouteGroup& group, std::shared_ptr<PhotoBackupAPI> api);

// The file at a path of the data root of a user's personal drive; `paths`
// outlive the function.
::sundrel::photobackup::LocateFn PersonalDataPath(const zdpath::ServicePaths& paths,
                                                  std::shared_ptr<drives::Drives> drives);

// The manager behind the uploads' and the drive files' interfaces.
std::shared_ptr<upload::PhotoBackup> UploadHooks(std::shared_ptr<::sundrel::photobackup::Manager> manager);
std::shared_ptr<drivefiles::PhotoBackup> DriveFilesPhotos(std::shared_ptr<::sundrel::photobackup::Manager> manager);

}  // namespace sundrel::api::photobackup
