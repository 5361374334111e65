/*
 * Translates between the spellings of a place in a drive: URL paths such as /shared/docs/x, file
 * paths such as /docs/.data/x, full paths on disk and zdpath values. NewPathHelper parses a URL
 * path into a PathHelper and looks up the drive's service path; the other constructors build a URL
 * path and end there, except NewPathHelperFromRootSnapshotPath, which fills the fields itself.
 * BasePath goes the other way, and the helper's other paths are built on it. Constructors throw on
 * bad input, while functions that return a path string mostly answer kInvalidPath, which has to be
 * tested for before anything is joined to it.
 */
#include "internal/model/drivepath/path.h"

#include "internal/model/uuid/uuid.h"
#include "internal/zdpath/utils.h"

namespace sundrel::model::drivepath {

using vask::errors::Error;
using vask::errors::Kind;
using zdpath::Clean;
using zdpath::Elements;
using zdpath::IsSingleElement;
using zdpath::Join;

namespace {

// BasePath chooses by endpoint and DrivePath also by location, so code that sets one of the two
// fields must set the other to match.
constexpr std::string_view kEpShared = "shared";
constexpr std::string_view kEpMyDrive = "mydrive";
constexpr std::string_view kEpUSB = "usb";
constexpr std::string_view kEpTrash = "trash";
constexpr std::string_view kEpTrashMyDrive = "trash/mydrive";
constexpr std::string_view kEpTrashShared = "trash/shared";
constexpr std::string_view kEpTrashUsers = "trash/users";
constexpr std::string_view kEpSnapshotShared = "snapshot/shared";
constexpr std::string_view kEpSnapshotMyDrive = "snapshot/mydrive";
// The constructors that build their URL path from a drive never reach a
// location that names no drive, so the drive root is never read there.
constexpr std::string_view kNoDriveRoot;

// Joins the elements from the given index on: {"shared", "docs", "a", "b"} from 2 gives "a/b". An
// index at or past the end gives an empty string, so callers need not check the length first.
std::string JoinFrom(const std::vector<std::string>& e, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < e.size(); ++i) {
    if (!out.empty()) out += '/';
    out += e[i];
  }
  return out;
}

// Looks at the start alone and therefore needs cleaned input. A name that merely begins with two
// dots, such as "..a", is not a climb.
bool IsAccessingParentDir(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The locations that lie inside one named drive and so can carry a resource path. The lists of
// drives or snapshots are left out, and so is the system trash, whose drive name sits in the
// resource path.
bool InDriveLocation(Location l) {
  switch (l) {
    case Location::kMyDrive:
    case Location::kSharedDrive:
    case Location::kMyDriveTrash:
    case Location::kSharedDriveTrash:
    case Location::kSharedDriveSnapshot:
    case Location::kMyDriveSnapshot:
      return true;
    default:
      return false;
  }
}

// A relative path inside a place: refused when it climbs out.
std::string CheckedRelative(std::string_view path) {
  if (HasNul(path)) throw ErrInvalidPath();
  // The test has to come before a prefix is joined: once the text starts with "/mydrive", a
  // leading ".." can no longer be seen.
  std::string cleaned = Clean(path);
  if (IsAccessingParentDir(cleaned)) throw ErrInvalidPath();
  return cleaned;
}

// The username is empty where the file path names no user; url is kInvalidPath when the path could
// not be read.
struct FileURL {
  std::string username;
  std::string url;
};

// Turns a file path into its URL path and, for a home, the user: "/homes/u1/.data/a" gives u1 and
// "/mydrive/a", and "/docs/.trashcan/a" gives "/trash/shared/docs/a". It works on the text alone
// and does not look up whether the drive exists.
FileURL ParseFilePath(std::string_view f) {
  auto e = Elements(zdpath::ToAbsolute(f));
  const FileURL invalid{"", std::string(kInvalidPath)};
  if (e.empty()) return invalid;
  auto url = [](std::initializer_list<std::string_view> parts) { return Join(parts); };
  // Tested before the shared drives, so a first element "homes" is never read as a drive name.
  if (e[0] == "homes") {
    if (e.size() < 2) return invalid;
    if (e.size() == 2) return {e[1], "/mydrive"};
    if (e[2] == ".data") return {e[1], url({"/mydrive", JoinFrom(e, 3)})};
    if (e[2] == ".trashcan") return {e[1], url({"/trash/mydrive", JoinFrom(e, 3)})};
    return invalid;
  }
  if (e[0] == ".trashcan") {
    // The folder of removed drives itself, without a drive name.
    if (e.size() == 2 && e[1] == "homes") return {"", "/trash/users"};
    if (e.size() >= 3) return {"", url({"/trash/users", e[2], JoinFrom(e, 3)})};
    return invalid;
  }
  if (e[0] == ".snapshot") {
    if (e.size() >= 2 && e[1] == "homes") {
      // In "/.snapshot/homes/u1/s1/.data/a" the user is element 2, the snapshot id element 3 and
      // the rest starts at 5. A path that stops at the id or before it has no URL path.
      if (e.size() < 5) return invalid;
      return {e[2], url({"/snapshot/mydrive", e[3], JoinFrom(e, 5)})};
    }
    // Without "homes" everything moves one place to the left: in "/.snapshot/docs/s1/.data/a" the
    // drive is element 1, the id element 2 and the rest starts at 4.
    if (e.size() < 4) return invalid;
    return {"", url({"/snapshot/shared", e[1], e[2], JoinFrom(e, 4)})};
  }
  // Two dotted names were handled above; any other is refused, so a shared drive whose name starts
  // with a dot cannot be reached by file path.
  if (e[0].front() == '.') return invalid;
  // A bare drive folder stands for the root of its data: "/docs" gives "/shared/docs".
  if (e.size() == 1) return {"", url({"/shared", e[0]})};
  if (e[1] == ".data") return {"", url({"/shared", e[0], JoinFrom(e, 2)})};
  if (e[1] == ".trashcan") return {"", url({"/trash/shared", e[0], JoinFrom(e, 2)})};
  return invalid;
}

}  // namespace

// The text serves as message and as code, so callers can test with Has instead of comparing
// messages.
Error ErrInvalidPath() { return Error(Kind::kInvalid, std::string(kErrInvalidPath), std::string(kErrInvalidPath)); }
Error ErrMissingUsername() {
  return Error(Kind::kInvalid, std::string(kErrMissingUsername), std::string(kErrMissingUsername));
}

// Gives the folder that resource_path_ is relative to, as a file path without the service path.
// For the shared drive "docs" that is "/docs/.data", and for its snapshot s1
// "/.snapshot/docs/s1/.data".
std::string PathHelper::BasePath() const {
  const std::string invalid(kInvalidPath);
  if (endpoint_ == kEpShared) {
    // The list of shared drives has this endpoint too but no name, and without one there is no
    // folder to give.
    return shared_drive_name_.empty() ? invalid : Join({"/", shared_drive_name_, ".data"});
  }
  if (endpoint_ == kEpMyDrive) return Join({"/homes", username_, ".data"});
  if (endpoint_ == kEpTrashMyDrive) return Join({"/homes", username_, ".trashcan"});
  if (endpoint_ == kEpTrashShared) {
    return shared_drive_name_.empty() ? invalid : Join({"/", shared_drive_name_, ".trashcan"});
  }
  // The removed drive's name is not part of this base; it is the first element of resource_path_.
  if (endpoint_ == kEpTrashUsers) return "/.trashcan/homes";
  if (endpoint_ == kEpSnapshotMyDrive) {
    // Without an id the helper stands for the list of snapshots, whose base is the folder holding
    // them.
    return snapshot_id_.empty() ? Join({"/.snapshot/homes", username_})
                                : Join({"/.snapshot/homes", username_, snapshot_id_, ".data"});
  }
  if (endpoint_ == kEpSnapshotShared) {
    return snapshot_id_.empty() ? Join({"/.snapshot", shared_drive_name_})
                                : Join({"/.snapshot", shared_drive_name_, snapshot_id_, ".data"});
  }
  // The root, the USB place and bare /trash end here, as they belong to no single drive.
  return invalid;
}

std::string PathHelper::BaseFullPath() const {
  std::string base = BasePath();
  // The marker is passed on unjoined; under srv_path_ it would look like a real path and callers
  // could not recognise it.
  return base == kInvalidPath ? base : Join({srv_path_, base});
}

std::string PathHelper::DrivePath() const {
  std::string base = BasePath();
  if (base == kInvalidPath) return base;
  // The base ends in ".data" or ".trashcan", and cutting that off leaves the drive:
  // "/homes/u1/.data" becomes "/homes/u1". In a snapshot it leaves the drive's folder inside that
  // snapshot.
  if (InDriveLocation(location_)) return zdpath::Dir(base);
  if (location_ == Location::kSystemTrash) {
    // Here the drive is one level below the base: "/.trashcan/homes" and "u1" give
    // "/.trashcan/homes/u1". Without a name no drive is meant and the marker is returned.
    std::string name = SystemTrashName();
    if (!name.empty()) return Join({base, name});
  }
  return std::string(kInvalidPath);
}

std::string PathHelper::DriveFullPath() const {
  std::string d = DrivePath();
  return d == kInvalidPath ? d : Join({srv_path_, d});
}

std::string PathHelper::FilePath() const {
  std::string base = BasePath();
  return base == kInvalidPath ? base : Join({base, resource_path_});
}

std::string PathHelper::FileFullPath() const {
  std::string f = FilePath();
  return f == kInvalidPath ? f : Join({srv_path_, f});
}

// The first element of the resource path: "u1/a/b" gives "u1". It is empty in any other location
// and for the bare list of removed drives.
std::string PathHelper::SystemTrashName() const {
  if (location_ != Location::kSystemTrash) return "";
  auto e = Elements(resource_path_);
  return e.empty() ? "" : e[0];
}

// Returns a copy that points elsewhere in the same drive; srv_path_ stays valid because the drive
// does not change. Locations outside a single drive throw.
PathHelper PathHelper::ReplacePath(std::string_view path) const {
  if (!InDriveLocation(location_) || HasNul(path)) throw ErrInvalidPath();
  std::string abs = ToAbsolutePath(path);
  PathHelper copy = *this;
  // resource_path_ is kept without its leading slash, as JoinFrom also builds it: "a/b" becomes
  // "/a/b" and is stored as "a/b".
  copy.resource_path_ = abs.substr(1);
  return copy;
}

// Appends to the present resource path, skipping empty elements: "a" with {"", "b"} gives "a/b".
// The result goes through ReplacePath, so its checks on location and NUL bytes apply here too.
PathHelper PathHelper::JoinPath(const std::vector<std::string>& elems) const {
  std::string joined = resource_path_;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    joined += joined.empty() ? e : "/" + e;
  }
  return ReplacePath(joined.empty() ? "" : Clean(joined));
}

PathHelper PathHelper::ToSnapshotPath(const std::string& snapshot_id) const {
  // The id becomes one component of the path; with a slash in it, part of it would be taken for
  // something else.
  if (!IsSingleElement(snapshot_id)) throw ErrInvalidPath();
  // The copy keeps its resource path: /mydrive/a for user u1 and id s1 becomes
  // "/.snapshot/homes/u1/s1/.data/a".
  PathHelper copy = *this;
  copy.snapshot_id_ = snapshot_id;
  switch (location_) {
    case Location::kMyDrive:
    case Location::kMyDriveSnapshots:
      copy.location_ = Location::kMyDriveSnapshot;
      copy.endpoint_ = std::string(kEpSnapshotMyDrive);
      break;
    case Location::kSharedDrive:
    case Location::kSharedDriveSnapshots:
      copy.location_ = Location::kSharedDriveSnapshot;
      copy.endpoint_ = std::string(kEpSnapshotShared);
      break;
    case Location::kSharedDriveSnapshot:
    case Location::kMyDriveSnapshot:
      // Already in a snapshot: location and endpoint fit, and the new id alone moves the helper to
      // another snapshot.
      break;
    default:
      // Trash, root and USB places have no snapshot to go to.
      throw ErrInvalidPath();
  }
  return copy;
}

// Works in two steps: the elements of the URL path set location, endpoint, names and resource
// path, and then the location decides which service path is looked up. root_dir is used just for
// locations that name no drive.
PathHelper NewPathHelper(const zdpath::ServicePaths& paths, std::string_view root_dir, const std::string& username,
                         std::string_view url_path) {
  // The operating system ends a path at its first NUL byte and would act on a shorter path than
  // the one checked here.
  if (HasNul(url_path)) throw ErrInvalidPath();
  auto s = Elements(zdpath::ToAbsolute(url_path));
  // Gives an empty string past the end, so short paths can be compared without a length check; an
  // empty first element means the root.
  auto at = [&](std::size_t i) -> std::string { return i < s.size() ? s[i] : std::string(); };
  auto need_user = [&] {
    if (username.empty()) throw ErrMissingUsername();
  };
  PathHelper h;
  const std::string s1 = at(0);
  if (s1.empty()) {
    h.location_ = Location::kRoot;
  } else if (s1 == "usb") {
    h.location_ = Location::kUSB;
    h.endpoint_ = std::string(kEpUSB);
  } else if (s1 == "mydrive") {
    // A "mydrive" URL does not say whose drive it is, so it has no meaning without a username.
    // Shared drives do without one.
    need_user();
    h.location_ = Location::kMyDrive;
    h.endpoint_ = std::string(kEpMyDrive);
    h.resource_path_ = JoinFrom(s, 1);
  } else if (s1 == "shared") {
    h.endpoint_ = std::string(kEpShared);
    if (s.size() < 2) {
      h.location_ = Location::kSharedDrives;
    } else {
      h.location_ = Location::kSharedDrive;
      h.shared_drive_name_ = s[1];
      h.resource_path_ = JoinFrom(s, 2);
    }
  } else if (s1 == "trash") {
    if (s.size() < 2) {
      h.location_ = Location::kTrash;
      h.endpoint_ = std::string(kEpTrash);
      // Bare /trash returns before the user and service path are filled in, so both keep their
      // initial values.
      return h;
    }
    if (s[1] == "mydrive") {
      need_user();
      h.location_ = Location::kMyDriveTrash;
      h.endpoint_ = std::string(kEpTrashMyDrive);
      h.resource_path_ = JoinFrom(s, 2);
    } else if (s[1] == "shared") {
      h.endpoint_ = std::string(kEpTrashShared);
      if (s.size() < 3) {
        h.location_ = Location::kSharedDrivesTrash;
      } else {
        h.location_ = Location::kSharedDriveTrash;
        h.shared_drive_name_ = s[2];
        h.resource_path_ = JoinFrom(s, 3);
      }
    } else if (s[1] == "users") {
      h.location_ = Location::kSystemTrash;
      h.endpoint_ = std::string(kEpTrashUsers);
      // Keeps the removed drive's name in front: "/trash/users/u1/a" gives "u1/a". SystemTrashName
      // reads it from there for the service path lookup below.
      h.resource_path_ = JoinFrom(s, 2);
    } else {
      throw ErrInvalidPath();
    }
  } else if (s1 == "snapshot") {
    // The length is part of the test because "/snapshot/shared" without a drive is invalid,
    // whereas "/snapshot/mydrive" alone lists the user's snapshots.
    if (at(1) == "shared" && s.size() >= 3) {
      h.endpoint_ = std::string(kEpSnapshotShared);
      h.shared_drive_name_ = s[2];
      if (s.size() < 4) {
        h.location_ = Location::kSharedDriveSnapshots;
      } else {
        h.location_ = Location::kSharedDriveSnapshot;
        // For "/snapshot/shared/docs/s1/a/b" the drive is "docs", the id "s1" and the resource
        // path "a/b".
        h.snapshot_id_ = s[3];
        h.resource_path_ = JoinFrom(s, 4);
      }
    } else if (at(1) == "mydrive") {
      need_user();
      h.endpoint_ = std::string(kEpSnapshotMyDrive);
      if (s.size() < 3) {
        h.location_ = Location::kMyDriveSnapshots;
      } else {
        h.location_ = Location::kMyDriveSnapshot;
        h.snapshot_id_ = s[2];
        h.resource_path_ = JoinFrom(s, 3);
      }
    } else {
      throw ErrInvalidPath();
    }
  } else if (s1 == "drives") {
    // A known endpoint that is not handled, so it gets its own kind and is not reported as an
    // invalid path.
    throw Error(Kind::kUnsupported, "unsupported drives endpoint");
  } else {
    throw ErrInvalidPath();
  }
  // Set for shared drives as well, where it may be empty and takes no part in the path.
  h.username_ = username;
  try {
    switch (h.location_) {
      case Location::kMyDrive:
      case Location::kMyDriveTrash:
      case Location::kMyDriveSnapshots:
      case Location::kMyDriveSnapshot:
        h.srv_path_ = paths.GetServicePathByPersonalDriveName(username)->String();
        break;
      case Location::kSharedDrive:
      case Location::kSharedDriveTrash:
      case Location::kSharedDriveSnapshots:
      case Location::kSharedDriveSnapshot:
        h.srv_path_ = paths.GetServicePathBySharedDriveName(h.shared_drive_name_)->String();
        break;
      case Location::kSystemTrash:
        h.srv_path_ = paths.GetServicePathByPolicyName(h.SystemTrashName())->String();
        break;
      default:
        // The root, the USB place and the two lists of shared drives belong to no one drive and
        // take the root directory.
        h.srv_path_ = std::string(root_dir);
        break;
    }
  } catch (const std::exception& e) {
    // A missing drive gets its own kind and code so that callers can tell it from a failed lookup.
    // Other errors keep their cause and gain just the message.
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      throw Error(Kind::kNotFound, "get service path failed", e, std::string(kErrDriveNotFound));
    }
    throw Error("get service path failed", e);
  }
  return h;
}

PathHelper NewPathHelperFromMyDrive(const zdpath::ServicePaths& paths, const std::string& username,
                                    std::string_view path) {
  // An empty username is refused by NewPathHelper with the missing-username error.
  return NewPathHelper(paths, kNoDriveRoot, username, Join({"/mydrive", CheckedRelative(path)}));
}

PathHelper NewPathHelperFromSharedDrive(const zdpath::ServicePaths& paths, const std::string& drive_name,
                                        std::string_view path) {
  std::string rel = CheckedRelative(path);
  // A name such as "a/b" would be split later on, making "a" the drive and "b" part of the
  // resource path.
  if (!IsSingleElement(drive_name)) throw ErrInvalidPath();
  return NewPathHelper(paths, kNoDriveRoot, "", Join({"/shared", drive_name, rel}));
}

PathHelper NewPathHelperFromMyDriveTrash(const zdpath::ServicePaths& paths, const std::string& username,
                                         std::string_view path) {
  return NewPathHelper(paths, kNoDriveRoot, username, Join({"/trash/mydrive", CheckedRelative(path)}));
}

PathHelper NewPathHelperFromRemovedPersonalDrive(const zdpath::ServicePaths& paths,
                                                 const std::string& removed_drive_name, std::string_view path) {
  std::string rel = CheckedRelative(path);
  // An empty name is allowed: the drive is then the first element of path, or none is named at
  // all.
  if (!removed_drive_name.empty() && !IsSingleElement(removed_drive_name)) throw ErrInvalidPath();
  // The removed drive's name is also passed as the username, so Username() returns it.
  return NewPathHelper(paths, kNoDriveRoot, removed_drive_name, Join({"/trash/users", removed_drive_name, rel}));
}

PathHelper NewPathHelperFromMyDriveSnapshot(const zdpath::ServicePaths& paths, const std::string& username,
                                            const std::string& snapshot_id, std::string_view path) {
  std::string rel = CheckedRelative(path);
  // The user is checked here first, so an empty one is reported as an invalid path and not as a
  // missing username.
  if (username.empty() || !IsSingleElement(snapshot_id)) throw ErrInvalidPath();
  return NewPathHelper(paths, kNoDriveRoot, username, Join({"/snapshot/mydrive", snapshot_id, rel}));
}

PathHelper NewPathHelperFromSharedDriveSnapshot(const zdpath::ServicePaths& paths, const std::string& drive_name,
                                                const std::string& snapshot_id, std::string_view path) {
  std::string rel = CheckedRelative(path);
  // Both names must be single elements, since NewPathHelper tells drive, snapshot id and resource
  // path apart by position.
  if (!IsSingleElement(drive_name) || !IsSingleElement(snapshot_id)) throw ErrInvalidPath();
  return NewPathHelper(paths, kNoDriveRoot, "", Join({"/snapshot/shared", drive_name, snapshot_id, rel}));
}

PathHelper NewPathHelperFromFilePath(const zdpath::ServicePaths& paths, std::string_view file_path) {
  if (HasNul(file_path)) throw ErrInvalidPath();
  // The user comes from the path itself: "/homes/u1/.data/a" is parsed as "/mydrive/a" for u1. A
  // path of a shared drive leaves the username empty.
  FileURL f = ParseFilePath(file_path);
  if (f.url == kInvalidPath) throw ErrInvalidPath();
  return NewPathHelper(paths, kNoDriveRoot, f.username, f.url);
}

PathHelper NewPathHelperFromRootSnapshotPath(const zdpath::ServicePaths& paths, std::string_view os_path) {
  zdpath::ParsedDrivePath parsed;
  try {
    parsed = zdpath::ParseDrivePath(paths, os_path);
  } catch (const std::exception& e) {
    throw Error("get drive path", e);
  }
  // Drive and service path are taken from the parsed path, while snapshot id and resource path
  // stay empty. BasePath therefore gives the folder of the drive's snapshots, such as
  // "/.snapshot/homes/u1", until ToSnapshotPath sets an id.
  PathHelper h;
  if (parsed.drive->IsPersonal()) {
    h.location_ = Location::kMyDriveSnapshot;
    h.endpoint_ = std::string(kEpSnapshotMyDrive);
    h.username_ = parsed.drive->DriveName();
  } else {
    h.location_ = Location::kSharedDriveSnapshot;
    h.endpoint_ = std::string(kEpSnapshotShared);
    h.shared_drive_name_ = parsed.drive->DriveName();
  }
  h.srv_path_ = parsed.drive->ServicePath()->String();
  return h;
}

// Looks the drive up again by name, as the helper holds names and strings but no drive object.
// Lists, the root and the system trash have no single live drive and throw.
zdpath::DriveFilePath ToZDDriveFilePath(const zdpath::ServicePaths& paths, const PathHelper& helper) {
  zdpath::DrivePathPtr drive;
  switch (helper.GetLocation()) {
    case Location::kMyDrive:
    case Location::kMyDriveTrash:
    case Location::kMyDriveSnapshot:
      try {
        drive = zdpath::NewPersonalDrivePathByName(paths, helper.Username());
      } catch (const std::exception& e) {
        throw Error("create personal drive path failed", e);
      }
      break;
    case Location::kSharedDrive:
    case Location::kSharedDriveTrash:
    case Location::kSharedDriveSnapshot:
      try {
        drive = zdpath::NewSharedDrivePathByName(paths, helper.SharedDriveName());
      } catch (const std::exception& e) {
        throw Error("create shared drive path failed", e);
      }
      break;
    default:
      throw Error(Kind::kInvalid, "invalid path helper location");
  }
  // Trash and data are separate trees of the drive, and the resource path is relative to one of
  // them.
  zdpath::DriveFilePath f = helper.IsTrash() ? drive->GetTrashPath(helper.ResourcePath())
                                             : drive->GetDataPath(helper.ResourcePath());
  if (!helper.SnapshotID().empty()) f.SetSnapshotID(helper.SnapshotID());
  return f;
}

std::string ToAbsolutePath(std::string_view path) { return zdpath::ToAbsolute(path); }

std::string FullPathToFilePath(const zdpath::ServicePaths& paths, std::string_view root_dir,
                               std::string_view full_path) {
  std::string rel;
  // The root is tried first: with root "/r", "/r/docs/.data/x" gives "/docs/.data/x". A result
  // that climbs means the path lies outside the root, and then the service paths are asked.
  if (zdpath::Rel(root_dir, full_path, rel) && !IsAccessingParentDir(rel)) return ToAbsolutePath(rel);
  return ServiceFullPathToFilePath(paths, full_path);
}

// Returns what follows the service path. A path under no known service gives the marker instead of
// an exception, so callers must compare with kInvalidPath.
std::string ServiceFullPathToFilePath(const zdpath::ServicePaths& paths, std::string_view full_path) {
  try {
    return paths.ParseServicePath(Clean(full_path)).rest;
  } catch (const std::exception&) {
    return std::string(kInvalidPath);
  }
}

// The user is dropped: the same file in the homes of u1 and u2 gives the same "/mydrive/..." URL
// path. Callers that need the owner must keep it themselves.
std::string FilePathToURLPath(std::string_view file_path) { return ParseFilePath(file_path).url; }

std::string FullPathToURLPath(const zdpath::ServicePaths& paths, std::string_view root_dir,
                              std::string_view full_path) {
  const std::string file_path = FullPathToFilePath(paths, root_dir, full_path);
  // A path outside every drive has no URL; read as a file path, the marker
  // text would name a shared drive of that name.
  if (file_path == kInvalidPath) return file_path;
  return FilePathToURLPath(file_path);
}

// Any failure of the lookup, not just an unknown user, gives the marker.
std::string GetMyDriveDir(const zdpath::ServicePaths& paths, const std::string& username) {
  try {
    return zdpath::NewPersonalDrivePathByName(paths, username)->String();
  } catch (const std::exception&) {
    return std::string(kInvalidPath);
  }
}

std::string GetSharedDriveDir(const zdpath::ServicePaths& paths, const std::string& drive_name) {
  try {
    return zdpath::NewSharedDrivePathByName(paths, drive_name)->String();
  } catch (const std::exception&) {
    return std::string(kInvalidPath);
  }
}

std::string GetMyDriveTrashcanDir(const zdpath::ServicePaths& paths, const std::string& username) {
  return Join({GetMyDriveDir(paths, username), ".trashcan"});
}
std::string GetSharedDriveTrashcanDir(const zdpath::ServicePaths& paths, const std::string& drive_name) {
  return Join({GetSharedDriveDir(paths, drive_name), ".trashcan"});
}

// True for the folder of one removed drive, as "/.trashcan/homes/u1", but neither for its parent
// nor for anything inside it.
bool IsUsersTrashcanDrive(std::string_view file_path) {
  auto e = Elements(zdpath::ToAbsolute(file_path));
  return e.size() == 3 && e[0] == ".trashcan" && e[1] == "homes";
}

bool IsSnapshot(std::string_view file_path) {
  auto e = Elements(zdpath::ToAbsolute(file_path));
  return !e.empty() && e[0] == ".snapshot";
}

// Takes full paths below a service path. A path that cannot be traced to a drive makes the answer
// false instead of throwing.
bool IsInSameDrive(const zdpath::ServicePaths& paths, std::string_view a, std::string_view b) {
  PathHelper ha, hb;
  try {
    ha = NewPathHelperFromFilePath(paths, ServiceFullPathToFilePath(paths, a));
    hb = NewPathHelperFromFilePath(paths, ServiceFullPathToFilePath(paths, b));
  } catch (const std::exception&) {
    return false;
  }
  if (ha.BasePath() == hb.BasePath()) return true;
  // Matches the two locations in either order, so the result does not depend on which path is
  // given first.
  auto pair = [&](Location x, Location y) {
    return (ha.GetLocation() == x && hb.GetLocation() == y) || (ha.GetLocation() == y && hb.GetLocation() == x);
  };
  // Data and trash of one drive have different bases, ".data" and ".trashcan", so here the owner's
  // name decides. A drive and its snapshot match no pair and count as different.
  if (pair(Location::kMyDriveTrash, Location::kMyDrive)) return ha.Username() == hb.Username();
  if (pair(Location::kSharedDriveTrash, Location::kSharedDrive)) return ha.SharedDriveName() == hb.SharedDriveName();
  return false;
}

std::string PersonalDriveIDToURLPath(const model::Uuid& id) {
  return "/personal/" + id.String();
}

// Reverses PersonalDriveIDToURLPath. Elements after the id are ignored, so a longer path below the
// drive gives the same id.
model::Uuid ParsePersonalDriveID(std::string_view url_path) {
  auto e = Elements(zdpath::ToAbsolute(url_path));
  if (e.size() < 2 || e[0] != "personal") throw ErrInvalidPath();
  auto id = model::Uuid::Parse(e[1]);
  if (!id) throw ErrInvalidPath();
  return *id;
}

// Judges the form of the path alone; a well-formed id of a drive that does not exist is accepted
// too.
bool IsPersonalDriveURLPath(std::string_view url_path) {
  try {
    ParsePersonalDriveID(url_path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace sundrel::model::drivepath
