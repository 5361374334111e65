#pragma once

// Search locations: what a user asked to search (everything, the personal
// drive, one shared drive, a USB drive, the trash) turned into the OS folders
// to search, from the user's storage profile and drive assignments.
//
//   search::Paths paths(service_paths, logger, search::NewRegistryDriveQuerier(drives));
//   std::vector<std::string> folders = paths.GetByLocation(
//       {search::SearchLocationType::kShared, "team", "", "/docs", false}, user);
//
// Failures on one drive are logged and that drive is left out; failures that
// make the whole request meaningless are thrown (vask::errors::Error): a
// missing drive name or id, no applied profile, a failed listing of the
// user's drives. An empty list means there is nothing to search. Paths keeps
// no state and may be used concurrently.

#include <memory>
#include <string>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/drives/drive.h"
#include "internal/model/user.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::filebrowser::search {

enum class SearchLocationType : int {
  kAnywhere = 0,
  kMyDrive = 1,
  kShared = 2,
  kUSBDrives = 3,
  kAllShared = 4,
  kAllUSB = 5,
  kAllTrash = 6,
};

// "anywhere", "mydrive", "shared", "usb-drives", "all-shared", "all-usb",
// "all-trash"; "unknown" for any other value.
std::string SearchLocationTypeString(SearchLocationType t);

struct SearchLocation {
  SearchLocationType type = SearchLocationType::kAnywhere;
  std::string drive_name;  // shared drive name
  std::string drive_id;    // USB drive id
  std::string path;        // folder inside the drive
  bool is_trash = false;   // the trash instead of the data
};

// The drive lookups the locations need (the drive registry).
class DriveQuerier {
 public:
  virtual ~DriveQuerier() = default;
  virtual bool IsSharedDriveNFSIsolated(const std::string& name) = 0;
  virtual std::vector<drives::Drive> ListDrivesByIDs(const std::vector<std::string>& ids) = 0;
  virtual std::vector<drives::Drive> ListUserDrives(const std::string& user_id) = 0;
};

std::shared_ptr<DriveQuerier> NewRegistryDriveQuerier(std::shared_ptr<const drives::Drives> registry);

class Paths {
 public:
  // `paths` (the pools' service folders) outlive the locations.
  Paths(const zdpath::ServicePaths& paths, vask::logger::Logger logger, std::shared_ptr<DriveQuerier> drives);

  // The folders of a location, in search order. Throws "unsupported location
  // type: <n>", "missing drive name for shared drive search", "missing drive
  // ID for USB drive search", "no applied policy" (kind invalid), and the
  // lookup failures the location depends on.
  std::vector<std::string> GetByLocation(const SearchLocation& loc, const model::User& user) const;

  // The folders of an API URL path: a path inside one drive gives its own
  // folder and needs no user; the lists (root, shared drives, USB drives,
  // trash, shared trashes) need one ("empty user") with an applied profile.
  std::vector<std::string> Get(const model::drivepath::PathHelper& helper, const model::User* user) const;

 private:
  struct Assigned {
    std::vector<std::string> shared_names;  // not NFS-isolated
    std::vector<std::string> usb_ids;
  };
  Assigned AssignedDrives(const model::User& user) const;
  void AddPersonalData(std::vector<std::string>& out, const model::User& user, const std::string& sub) const;
  void AddPersonalTrash(std::vector<std::string>& out, const model::User& user) const;
  void AddShared(std::vector<std::string>& out, const std::vector<std::string>& names, bool trash) const;
  void AddUSB(std::vector<std::string>& out, const std::vector<std::string>& ids) const;
  void AddAnywhere(std::vector<std::string>& out, const model::User& user, const Assigned& a) const;

  const zdpath::ServicePaths& paths_;
  vask::logger::Logger logger_;
  std::shared_ptr<DriveQuerier> drives_;
};

}  // namespace sundrel::filebrowser::search
