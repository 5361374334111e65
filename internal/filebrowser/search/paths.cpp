/*
 * Translates where a user wants to search into the list of OS folders to walk. GetByLocation
 * starts from a SearchLocation and Get from a parsed drive path; both gather the user's drives
 * through AssignedDrives and append folders with the Add helpers. Those helpers log a drive that
 * cannot be resolved and go on, so a broad search survives one broken drive, while a request
 * naming a single drive lets the error through. An empty list is a valid answer and means there is
 * nothing to search.
 */
#include "internal/filebrowser/search/paths.h"

#include <fmt/format.h>

#include "internal/zdpath/drive_path.h"
#include "vask/errors/error.h"

namespace sundrel::filebrowser::search {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Forwards to the registry so that Paths depends on the DriveQuerier interface alone. It shares
// ownership, so the registry lives at least as long as the querier.
class RegistryDriveQuerier : public DriveQuerier {
 public:
  explicit RegistryDriveQuerier(std::shared_ptr<const drives::Drives> registry) : registry_(std::move(registry)) {}
  bool IsSharedDriveNFSIsolated(const std::string& name) override { return registry_->IsSharedDriveNFSIsolated(name); }
  std::vector<drives::Drive> ListDrivesByIDs(const std::vector<std::string>& ids) override {
    return registry_->ListDrivesByIDs(ids);
  }
  std::vector<drives::Drive> ListUserDrives(const std::string& user_id) override {
    return registry_->ListUserDrives(user_id);
  }

 private:
  std::shared_ptr<const drives::Drives> registry_;
};

// The personal drive counts only under an enabled applied profile; without
// one the request cannot be answered ("no applied policy").
bool PersonalDriveEnabled(const model::User& user) { return user.IsPersonalDriveActive(); }

}  // namespace

std::string SearchLocationTypeString(SearchLocationType t) {
  switch (t) {
    case SearchLocationType::kAnywhere:
      return "anywhere";
    case SearchLocationType::kMyDrive:
      return "mydrive";
    case SearchLocationType::kShared:
      return "shared";
    case SearchLocationType::kUSBDrives:
      return "usb-drives";
    case SearchLocationType::kAllShared:
      return "all-shared";
    case SearchLocationType::kAllUSB:
      return "all-usb";
    case SearchLocationType::kAllTrash:
      return "all-trash";
  }
  // Reached when the value is no listed enumerator, such as a number cast from a request. Leaving
  // default out of the switch lets the compiler warn when a new type is not handled.
  return "unknown";
}

std::shared_ptr<DriveQuerier> NewRegistryDriveQuerier(std::shared_ptr<const drives::Drives> registry) {
  return std::make_shared<RegistryDriveQuerier>(std::move(registry));
}

Paths::Paths(const zdpath::ServicePaths& paths, vask::logger::Logger logger, std::shared_ptr<DriveQuerier> drives)
    : paths_(paths), logger_(std::move(logger)), drives_(std::move(drives)) {}

// Splits the user's drives into shared names and USB ids, the keys that AddShared and AddUSB look
// them up by. A failed query is logged and rethrown, because an empty result would look like a
// user without drives.
Paths::Assigned Paths::AssignedDrives(const model::User& user) const {
  std::vector<drives::Drive> list;
  try {
    list = drives_->ListUserDrives(user.basic.id.String());
  } catch (const std::exception& e) {
    logger_.Errorf("get user drives failed: {}", e.what());
    throw;
  }
  Assigned a;
  for (const auto& d : list) {
    if (d.IsSharedDrive()) {
      // NFS-isolated drives are dropped here, which keeps them out of the searches over several
      // shared drives, both data and trash. A search naming one drive does not pass here and makes
      // its own check.
      if (!d.nfs_isolated) a.shared_names.push_back(d.name);
    } else if (d.type == drives::kDriveTypeUSB) {
      a.usb_ids.push_back(d.id);
    }
  }
  return a;
}

// A failure adds nothing and is not thrown, so a personal search whose path cannot be built ends
// with an empty list.
void Paths::AddPersonalData(std::vector<std::string>& out, const model::User& user, const std::string& sub) const {
  try {
    out.push_back(zdpath::NewPersonalDrivePathByName(paths_, user.username)->GetDataPath(sub).String());
  } catch (const std::exception& e) {
    logger_.Errorf("get personal drive path by name({}) failed: {}", user.username, e.what());
  }
}

void Paths::AddPersonalTrash(std::vector<std::string>& out, const model::User& user) const {
  try {
    out.push_back(zdpath::NewPersonalDrivePathByName(paths_, user.username)->GetTrashPath("").String());
  } catch (const std::exception& e) {
    logger_.Errorf("get personal drive path by name({}) failed: {}", user.username, e.what());
  }
}

void Paths::AddShared(std::vector<std::string>& out, const std::vector<std::string>& names, bool trash) const {
  for (const auto& name : names) {
    // The try sits inside the loop, so one bad name loses its own folder and not those after it.
    try {
      zdpath::DrivePathPtr d = zdpath::NewSharedDrivePathByName(paths_, name);
      out.push_back(trash ? d->GetTrashPath("").String() : d->GetDataPath("").String());
    } catch (const std::exception& e) {
      logger_.Errorf("get shared drive path by name({}) failed: {}", name, e.what());
    }
  }
}

void Paths::AddUSB(std::vector<std::string>& out, const std::vector<std::string>& ids) const {
  // Returns before the query, so a user without USB drives costs no lookup.
  if (ids.empty()) return;
  std::vector<drives::Drive> list;
  try {
    list = drives_->ListDrivesByIDs(ids);
  } catch (const std::exception& e) {
    logger_.Errorf("list drives by IDs failed: {}", e.what());
    return;
  }
  for (const auto& d : list) {
    try {
      out.push_back(d.DrivePath(paths_)->GetDataPath("").String());
    } catch (const std::exception& e) {
      logger_.Errorf("get drive path of {} failed: {}", d.id, e.what());
    }
  }
}

// The order of the result is fixed. With the personal drive enabled, shared drives A and B and one
// USB drive, it is personal data, personal trash, A data, B data, A trash, B trash, USB data.
void Paths::AddAnywhere(std::vector<std::string>& out, const model::User& user, const Assigned& a) const {
  if (PersonalDriveEnabled(user)) {
    AddPersonalData(out, user, "");
    AddPersonalTrash(out, user);
  }
  AddShared(out, a.shared_names, false);
  AddShared(out, a.shared_names, true);
  AddUSB(out, a.usb_ids);
}

std::vector<std::string> Paths::GetByLocation(const SearchLocation& loc, const model::User& user) const {
  std::vector<std::string> out;
  switch (loc.type) {
    case SearchLocationType::kAnywhere: {
      // Called for its exception. AssignedDrives is evaluated as an argument before AddAnywhere
      // makes its own check, so without this line the drives would be queried first.
      PersonalDriveEnabled(user);  // no profile: nothing is listed
      AddAnywhere(out, user, AssignedDrives(user));
      return out;
    }
    case SearchLocationType::kMyDrive: {
      // A disabled personal drive gives an empty list, whereas a missing profile throws from the
      // check itself.
      if (!PersonalDriveEnabled(user)) return out;
      if (loc.is_trash) {
        AddPersonalTrash(out, user);
      } else {
        AddPersonalData(out, user, loc.path);
      }
      return out;
    }
    case SearchLocationType::kShared: {
      if (loc.drive_name.empty()) throw Error(Kind::kInvalid, "missing drive name for shared drive search");
      // An isolated drive yields an empty list, not an error, so the caller sees a search without
      // hits.
      if (drives_->IsSharedDriveNFSIsolated(loc.drive_name)) return out;
      // Built without a try, unlike in AddShared: with one drive named, a bad name or path has to
      // reach the caller.
      zdpath::DrivePathPtr d = zdpath::NewSharedDrivePathByName(paths_, loc.drive_name);
      out.push_back(loc.is_trash ? d->GetTrashPath(loc.path).String() : d->GetDataPath(loc.path).String());
      return out;
    }
    case SearchLocationType::kUSBDrives: {
      if (loc.drive_id.empty()) throw Error(Kind::kInvalid, "missing drive ID for USB drive search");
      std::vector<drives::Drive> found = drives_->ListDrivesByIDs({loc.drive_id});
      // An unknown id is treated as nothing to search; the check also guards front(), which is
      // undefined on an empty vector.
      if (found.empty()) return out;
      out.push_back(found.front().DrivePath(paths_)->GetDataPath(loc.path).String());
      return out;
    }
    case SearchLocationType::kAllShared: {
      AddShared(out, AssignedDrives(user).shared_names, loc.is_trash);
      return out;
    }
    case SearchLocationType::kAllUSB: {
      AddUSB(out, AssignedDrives(user).usb_ids);
      return out;
    }
    case SearchLocationType::kAllTrash: {
      // Checked before the drives are fetched, so a missing profile fails the request without a
      // query. USB drives add no folder to this search.
      const bool personal = PersonalDriveEnabled(user);
      const Assigned a = AssignedDrives(user);
      if (personal) AddPersonalTrash(out, user);
      AddShared(out, a.shared_names, true);
      return out;
    }
  }
  // Reached when loc.type holds a number outside the enum, since every listed case returns or
  // throws.
  throw Error(Kind::kInvalid, fmt::format("unsupported location type: {}", static_cast<int>(loc.type)));
}

std::vector<std::string> Paths::Get(const model::drivepath::PathHelper& helper, const model::User* user) const {
  using model::drivepath::Location;
  // These four places name one folder, so the path alone settles the answer and user may be null.
  switch (helper.GetLocation()) {
    case Location::kMyDrive:
    case Location::kSharedDrive:
    case Location::kMyDriveTrash:
    case Location::kSharedDriveTrash: {
      std::string folder = helper.FileFullPath();
      // FileFullPath signals failure through a marker value, which must be caught here or it would
      // be searched as a folder.
      if (folder == model::drivepath::kInvalidPath) throw model::drivepath::ErrInvalidPath();
      return {folder};
    }
    default:
      break;
  }
  if (user == nullptr) throw Error(Kind::kInvalid, "empty user");
  // Evaluated for all the remaining places, even those that ignore the result, so a missing
  // applied profile also stops a search of shared or USB drives.
  const bool personal = PersonalDriveEnabled(*user);
  const Assigned a = AssignedDrives(*user);
  std::vector<std::string> out;
  switch (helper.GetLocation()) {
    case Location::kRoot:
      AddAnywhere(out, *user, a);
      break;
    case Location::kSharedDrives:
      AddShared(out, a.shared_names, false);
      break;
    case Location::kUSB:
      AddUSB(out, a.usb_ids);
      break;
    case Location::kTrash:
      if (personal) AddPersonalTrash(out, *user);
      AddShared(out, a.shared_names, true);
      break;
    case Location::kSharedDrivesTrash:
      AddShared(out, a.shared_names, true);
      break;
    default:
      break;  // users' trash, snapshots: nothing
  }
  return out;
}

}  // namespace sundrel::filebrowser::search
