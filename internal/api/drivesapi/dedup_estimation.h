#pragma once

// The deduplication-ratio estimation routes of shared drives on ZFS
// ("/api/v2/drives/..."), over the deduplication manager; the route table
// puts them behind the owner-only guard.
//
//   auto api = std::make_shared<DedupEstimationAPI>(base, registry, manager, service_paths);
//   drives.GET("/deduplication-ratio-estimations", {owner_only, [api](auto& c) { api->GetDeduplicationRatioEstimations(c); }});

#include <memory>
#include <optional>

#include "internal/drives/drive.h"
#include "internal/zdpath/service_path.h"
#include "vask/http/router/group.h"

namespace sundrel::api::frame {
struct ApiBase;
}
namespace sundrel::deduplication::zfs {
class Manager;
}

namespace sundrel::api::drivesapi {

class DedupEstimationAPI {
 public:
  // `paths`, where the drives lie, outlive the handlers.
  DedupEstimationAPI(std::shared_ptr<const frame::ApiBase> base, std::shared_ptr<drives::Drives> drives,
                     std::shared_ptr<deduplication::zfs::Manager> manager, const zdpath::ServicePaths& paths);

  // GET "/deduplication-ratio-estimations" ?status=&limit= (default 100; a
  // value that is no number lists all): 200 {"estimations": [...]}.
  void GetDeduplicationRatioEstimations(vask::http::router::GroupContext& c) const;
  // POST "/:driveId/deduplication-ratio-estimations" of a shared drive: 200
  // {"taskId"}; 405 for another drive type, 409 while the pool has a task.
  void CreateDeduplicationRatioEstimation(vask::http::router::GroupContext& c) const;
  // GET "/:driveId/deduplication-ratio-estimations" of a shared drive.
  void GetDeduplicationRatioEstimationsByDriveID(vask::http::router::GroupContext& c) const;
  // DELETE "/:driveId/deduplication-ratio-estimations/:taskId": 204; 404
  // "task not found" for a task that is not queued or running. The drive
  // only has to exist.
  void DeleteDeduplicationRatioEstimation(vask::http::router::GroupContext& c) const;

 private:
  std::optional<drives::Drive> MustGetDrive(vask::http::router::GroupContext& c) const;
  void List(vask::http::router::GroupContext& c, const std::string& drive_id, std::string_view failure) const;

  std::shared_ptr<const frame::ApiBase> base_;
  std::shared_ptr<drives::Drives> drives_;
  std::shared_ptr<deduplication::zfs::Manager> manager_;
  const zdpath::ServicePaths& paths_;
};

}  // namespace sundrel::api::drivesapi
