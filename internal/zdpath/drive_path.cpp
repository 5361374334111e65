/*
 * Maps between operating system paths and the triple of drive, root folder and file path, in both
 * directions. Building goes outward: a DrivePath joins service folder, optional snapshot and name,
 * and a DriveFilePath appends root and file path to that. Parsing cuts the same elements off the
 * front one by one, either to find out which drive a path belongs to or to check it against a
 * known drive. File paths hold a shared pointer to their drive, so the snapshot id is common state
 * among them.
 */
#include "internal/zdpath/drive_path.h"

#include <optional>

#include "internal/zdpath/utils.h"

namespace sundrel::zdpath {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

void CheckName(std::string_view what, const std::string& name) {
  if (!IsSingleElement(name)) throw Error(Kind::kInvalid, fmt::format("invalid {}({})", what, name));
}

// USB volumes have neither a .data nor a .trashcan folder: their files start right in the volume
// folder, so both roots are empty and a data path and a trash path of the same file coincide.
DriveFileRoot DataRoot(const DrivePath& d) { return d.IsUSB() ? "" : std::string(kFileDataRoot); }
DriveFileRoot TrashRoot(const DrivePath& d) { return d.IsUSB() ? "" : std::string(kFileTrashRoot); }

}  // namespace

std::string DriveTypeString(DriveType t) {
  switch (t) {
    case DriveType::kShared:
      return "shared";
    case DriveType::kPersonal:
      return "personal";
    case DriveType::kUSB:
      return "usb";
  }
  return std::to_string(static_cast<int>(t));
}

// Only the snapshot id is checked here, and a bad one makes the constructor throw. The name is
// taken as given; the New functions below have it checked before they get here.
DrivePath::DrivePath(ServicePathPtr srv_path, DriveType type, std::string name, std::string snapshot_id)
    : srv_path_(std::move(srv_path)), drive_type_(type), name_(std::move(name)) {
  SetSnapshotID(std::move(snapshot_id));
}

// A USB drive adds nothing, because its service path already ends in the volume uuid.
std::string DrivePath::ServiceRelPath() const {
  switch (drive_type_) {
    case DriveType::kShared:
      return name_;
    case DriveType::kPersonal:
      return Join({kHomesDir, name_});
    case DriveType::kUSB:
      return "";
  }
  return "";
}

std::string DrivePath::String() const { return Join({srv_path_->String(), ServiceRelPath()}); }

// The snapshot folder comes before the drive and the id after it: snapshot s1 of the personal
// drive alice lies at service folder, kSnapshotDir, kHomesDir, alice, s1.
std::string DrivePath::RootSnapshotPath() const { return Join({srv_path_->String(), kSnapshotDir, ServiceRelPath()}); }

std::string DrivePath::SnapshotPath() const {
  if (snapshot_id_.empty()) return "";
  return Join({RootSnapshotPath(), snapshot_id_});
}

// The check comes before the assignment, so a refused id leaves the old one in place. An empty id
// leads back to the live drive.
DrivePath& DrivePath::SetSnapshotID(std::string id) {
  if (!id.empty()) CheckName("snapshot id", id);
  snapshot_id_ = std::move(id);
  return *this;
}

// The way to change a snapshot id without touching file paths that share this drive. The thumbnail
// pointer is no constructor argument and has to be carried over by hand, or a copied USB drive
// would lose its thumbnail folder.
DrivePathPtr DrivePath::Copy() const {
  auto out = std::make_shared<DrivePath>(srv_path_, drive_type_, name_, snapshot_id_);
  out->thumbnail_paths_ = thumbnail_paths_;
  return out;
}

DrivePath& DrivePath::SetThumbnailPaths(const ServicePaths* paths) {
  thumbnail_paths_ = paths;
  return *this;
}

// shared_from_this needs a DrivePath already owned by a shared_ptr; for one on the stack it throws
// std::bad_weak_ptr.
DriveFilePath DrivePath::GetDataPath(std::string_view path) {
  return DriveFilePath(shared_from_this(), DataRoot(*this), ToAbsolute(path));
}

DriveFilePath DrivePath::GetTrashPath(std::string_view path) {
  return DriveFilePath(shared_from_this(), TrashRoot(*this), ToAbsolute(path));
}

// String() leaves the snapshot out, so the ids are compared separately: a drive and its own
// snapshot are not equal.
bool DrivePath::Equals(const DrivePath* other) const {
  if (other == nullptr) return false;
  return snapshot_id_ == other->snapshot_id_ && String() == other->String();
}

DriveFilePath DrivePath::ParseFilePath(std::string_view os_path) {
  std::string c = ToAbsolute(os_path);
  if (IsUSB()) {
    std::string base = String();
    if (!c.starts_with(base)) throw Error(Kind::kInvalid, "path must start with '/' for USB drive");
    std::string rest = c.substr(base.size());
    // A matching prefix is not enough: with the volume folder /u/ab, the path /u/abc leaves the
    // rest "c" and belongs to another volume.
    if (!rest.empty() && rest.front() != '/') throw Error(Kind::kInvalid, "invalid usb drive path");
    return DriveFilePath(shared_from_this(), "", rest);
  }
  const std::string& srv = srv_path_->String();
  // The character after the prefix must be a slash, or /v/10/x would pass as part of /v/1. The
  // service path "/" is exempt, since it already ends in the separator.
  if (!c.starts_with(srv) || (c.size() > srv.size() && c[srv.size()] != '/' && srv != "/")) {
    throw Error(Kind::kInvalid, "path is not belongs to this volume");
  }
  std::string remainder = c.substr(srv.size());
  Segment s = CutFirstSegment(remainder);
  if (!s.found) throw Error(Kind::kInvalid, "missing drive name");
  std::string name = s.first;
  std::string rest = s.rest;
  std::optional<std::string> snapshot_id;
  DriveType type = DriveType::kShared;
  // In a snapshot path the id follows the drive name, so the name has to be cut first. Behind the
  // service folder, kSnapshotDir/kHomesDir/alice/s1/.data/x gives type personal, name alice, id s1
  // and the rest /.data/x.
  if (name == kSnapshotDir) {
    Segment n = CutFirstSegment(rest);
    if (!n.found) throw Error(Kind::kInvalid, "missing drive name in snapshot folder");
    name = n.first;
    rest = n.rest;
    if (name == kHomesDir) {
      Segment u = CutFirstSegment(rest);
      if (!u.found) throw Error(Kind::kInvalid, "missing personal drive name");
      name = u.first;
      rest = u.rest;
      type = DriveType::kPersonal;
    }
    Segment id = CutFirstSegment(rest);
    if (!id.found) throw Error(Kind::kInvalid, "missing snapshot id");
    snapshot_id = id.first;
    rest = id.rest;
  } else if (name == kHomesDir) {
    Segment u = CutFirstSegment(rest);
    if (!u.found) throw Error(Kind::kInvalid, "missing personal drive name");
    name = u.first;
    rest = u.rest;
    type = DriveType::kPersonal;
  }
  if (name != name_) throw Error(Kind::kInvalid, "drive name mismatch");
  // A shared drive and a user's personal drive may bear the same name.
  if (type != drive_type_) throw Error(Kind::kInvalid, "drive type mismatch");
  // A drive without a snapshot id refuses snapshot paths here too, as its own id is empty.
  if (snapshot_id && *snapshot_id != snapshot_id_) throw Error(Kind::kInvalid, "snapshot id mismatch");
  for (std::string_view root : {kFileDataRoot, kFileTrashRoot}) {
    std::string prefix = "/" + std::string(root);
    // The root must end where its element ends: /.database starts with /.data but has a "b" at
    // index 6 and is refused. For /.data/x the file path becomes /x, and for /.data alone it is
    // empty, which IsRootDir also accepts.
    if (rest.starts_with(prefix) && (rest.size() == prefix.size() || rest[prefix.size()] == '/')) {
      return DriveFilePath(shared_from_this(), std::string(root), rest.substr(prefix.size()));
    }
  }
  throw Error(Kind::kInvalid, "missing file root directory");
}

DrivePathPtr NewSharedDrivePath(const ServicePaths& paths, const std::string& pool_id, const std::string& name) {
  CheckName("drive name", name);
  return std::make_shared<DrivePath>(paths.GetServicePathByStoragePoolID(pool_id), DriveType::kShared, name);
}

DrivePathPtr NewSharedDrivePathByName(const ServicePaths& paths, const std::string& name) {
  // Checked before the lookup, so a malformed name never reaches the pool database.
  CheckName("drive name", name);
  return std::make_shared<DrivePath>(paths.GetServicePathBySharedDriveName(name), DriveType::kShared, name);
}

DrivePathPtr NewPersonalDrivePath(const ServicePaths& paths, const std::string& pool_id,
                                  const std::string& username) {
  CheckName("personal drive name", username);
  return std::make_shared<DrivePath>(paths.GetServicePathByStoragePoolID(pool_id), DriveType::kPersonal, username);
}

DrivePathPtr NewPersonalDrivePathByName(const ServicePaths& paths, const std::string& username) {
  CheckName("personal drive name", username);
  return std::make_shared<DrivePath>(paths.GetServicePathByPersonalDriveName(username), DriveType::kPersonal,
                                     username);
}

DrivePathPtr NewUSBDrivePath(const ServicePaths& paths, const std::string& volume_uuid) {
  // GetUSBServicePath checks the uuid, so it needs no CheckName here. The address of paths is kept
  // for finding thumbnails later.
  auto out = std::make_shared<DrivePath>(paths.Helper()->GetUSBServicePath(volume_uuid), DriveType::kUSB, volume_uuid);
  out->SetThumbnailPaths(&paths);
  return out;
}
ParsedDrivePath ParseDrivePath(const ServicePaths& paths, std::string_view os_path) {
  Segment first = CutFirstSegment(os_path);
  // USB volumes lie outside the layout that ParseServicePath knows, so they must be picked out
  // first.
  if (first.first == kUSBVolumeDir) {
    Segment uuid = CutFirstSegment(first.rest);
    if (uuid.first.empty()) throw Error(Kind::kInvalid, "missing usb volume uuid");
    return {NewUSBDrivePath(paths, uuid.first), uuid.rest};
  }
  SplitServicePath split;
  try {
    split = paths.ParseServicePath(Clean(os_path));
  } catch (const std::exception& e) {
    throw Error("parse service path failed", e);
  }
  std::string rest = split.rest;
  bool snapshot = false;
  DriveType type = DriveType::kShared;
  std::string name;
  // The snapshot folder only sets a flag and the loop goes round again for the real name, which
  // may itself follow kHomesDir. The loop ends because each round uses up one element and an empty
  // element throws.
  for (;;) {
    Segment s = CutFirstSegment(rest);
    rest = s.rest;
    if (s.first.empty()) throw Error(Kind::kInvalid, "missing drive name");
    if (s.first == kSnapshotDir) {
      snapshot = true;
      continue;
    }
    if (s.first == kHomesDir) {
      Segment u = CutFirstSegment(rest);
      rest = u.rest;
      if (u.first.empty()) throw Error(Kind::kInvalid, "missing personal drive name");
      type = DriveType::kPersonal;
      name = u.first;
      break;
    }
    name = s.first;
    break;
  }
  std::string snapshot_id;
  if (snapshot) {
    Segment id = CutFirstSegment(rest);
    snapshot_id = id.first;
    rest = id.rest;
  }
  return {std::make_shared<DrivePath>(split.service_path, type, name, snapshot_id), rest};
}

// ---------------------------------------------------------------------------

std::string DriveFilePath::String() const {
  // Worked out on each call, so a changed snapshot id also shows in file paths made earlier.
  std::string base = drive_->IsSnapshot() ? zdpath::Join({drive_->RootSnapshotPath(), drive_->SnapshotID()}) : drive_->String();
  return zdpath::Join({base, root_, file_path_});
}

std::string DriveFilePath::RootDir() const {
  std::string base = drive_->IsSnapshot() ? zdpath::Join({drive_->RootSnapshotPath(), drive_->SnapshotID()}) : drive_->String();
  return zdpath::Join({base, root_});
}

DriveFilePath& DriveFilePath::SetSnapshotID(std::string id) {
  drive_->SetSnapshotID(std::move(id));
  return *this;
}

// The file path is kept, so the same relative file is then addressed in the other root. On a USB
// drive nothing changes.
DriveFilePath& DriveFilePath::SetDataRoot() {
  root_ = DataRoot(*drive_);
  return *this;
}

DriveFilePath& DriveFilePath::SetTrashRoot() {
  root_ = TrashRoot(*drive_);
  return *this;
}

DriveFilePath DriveFilePath::Dir() const { return DriveFilePath(drive_, root_, zdpath::Dir(file_path_)); }

std::string DriveFilePath::BaseName() const { return Base(file_path_); }

DriveFilePath& DriveFilePath::ReplaceFilePath(std::string_view path) {
  file_path_ = ToAbsolute(path);
  return *this;
}

// The added piece is made absolute on its own first, so ".." in it cannot climb above the current
// path: joining "../b" to /a gives /a/b, not /b. The namespace must be spelled out because this
// member hides the free function Join.
DriveFilePath& DriveFilePath::Join(std::string_view path) {
  file_path_ = zdpath::Join({file_path_, ToAbsolute(path)});
  return *this;
}

DriveFilePath DriveFilePath::NewJoinedPath(std::string_view path) const {
  DriveFilePath out = *this;
  out.Join(path);
  return out;
}

bool DriveFilePath::SameDrive(const DriveFilePath* other) const {
  return other != nullptr && drive_->Equals(other->drive_.get());
}

bool DriveFilePath::Equals(const DriveFilePath* other) const { return other != nullptr && String() == other->String(); }

// A file on a pool keeps its path below the service folder and gets kThumbnailsDir put in front:
// /v/1/docs/.data/x becomes /v/1, kThumbnailsDir, docs/.data/x. A USB file goes to the smallest
// pool instead, under a dotted folder and its uuid, so that equal paths on two volumes stay apart.
std::string DriveFilePath::ThumbnailNoSuffixPath() const {
  if (drive_->IsUSB()) {
    const ServicePaths* paths = drive_->ThumbnailPaths();
    if (paths == nullptr) return "/dev/null";
    ServicePathPtr min;
    // A failing pool lookup is not passed on; the caller gets the same placeholder as for a drive
    // without service paths.
    try {
      min = paths->GetMinPoolServicePath();
    } catch (const std::exception&) {
      return "/dev/null";
    }
    return zdpath::Join({min->String(), kThumbnailsDir, "." + std::string(kUSBVolumeDir), drive_->DriveName(), file_path_});
  }
  const std::string& srv = drive_->ServicePath()->String();
  std::string full = String();
  return zdpath::Join({srv, kThumbnailsDir, std::string_view(full).substr(srv.size())});
}

std::string DriveFilePath::ThumbnailPath() const { return ThumbnailNoSuffixPath() + std::string(kThumbnailSuffix); }
DriveFilePath ParseDriveFilePath(const ServicePaths& paths, std::string_view os_path) {
  ParsedDrivePath parsed;
  try {
    parsed = ParseDrivePath(paths, Clean(os_path));
  } catch (const std::exception& e) {
    throw Error("parse drive path failed", e);
  }
  if (parsed.drive->IsUSB()) return DriveFilePath(parsed.drive, "", parsed.rest);
  std::string_view rest = parsed.rest;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The whole first element is compared, so a folder that merely starts with .data is refused.
  Segment s = CutFirstSegment(rest);
  if (s.first != kFileDataRoot && s.first != kFileTrashRoot) {
    throw Error(Kind::kInvalid, fmt::format("invalid drive file root({})", s.first));
  }
  return DriveFilePath(parsed.drive, s.first, s.rest);
}
DriveFilePath ThumbnailFilePathToDriveFilePath(const ServicePaths& paths, std::string_view thumbnail_path) {
  SplitServicePath split;
  try {
    split = paths.ParseServicePath(std::string(thumbnail_path));
  } catch (const std::exception& e) {
    throw Error("parse service path failed", e);
  }
  Segment s = CutFirstSegment(split.rest);
  if (s.first != kThumbnailsDir) throw Error(Kind::kInvalid, "the path is not a thumbnail path");
  std::string rest = s.rest;
  if (rest.ends_with(kThumbnailSuffix)) rest.resize(rest.size() - kThumbnailSuffix.size());
  return ParseDriveFilePath(paths, Join({split.service_path->String(), rest}));
}

bool HasThumbnailSuffix(std::string_view name) { return name.ends_with(kThumbnailSuffix); }
bool HasThumbnailStagingSuffix(std::string_view name) { return name.ends_with(kThumbnailStagingSuffix); }

}  // namespace sundrel::zdpath
