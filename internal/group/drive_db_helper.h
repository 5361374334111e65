#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/uuid/uuid.h"
#include "vask/database/database.h"
#include "vask/logger/logger.h"

namespace sundrel::group {

struct DriveInfo {
  model::Uuid id;
  std::string name;
  std::string type;
};

// The group package's two lookups of drives. Database errors are thrown as
// they are.
class DriveDBHelper {
 public:
  virtual ~DriveDBHelper() = default;
  // The drive of every group drive role of those groups, one entry per role
  // (a drive two of the groups hold appears twice). Texts that are no UUID
  // match nothing.
  virtual std::vector<model::Uuid> GetDriveIDsByGroupIDs(const std::vector<std::string>& group_ids) = 0;
  // The shared_drives rows of those ids, by id.
  virtual std::map<model::Uuid, DriveInfo> GetDrivesByIDs(const std::vector<model::Uuid>& drive_ids) = 0;
};

std::shared_ptr<DriveDBHelper> NewDriveDBHelper(vask::logger::Logger logger, std::shared_ptr<vask::database::Service> db);

}  // namespace sundrel::group
