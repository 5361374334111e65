/*
 * Converts between a drive file path and the URL path that clients use for it. ToURLPath gathers
 * segments in order and cleans the joined text. ParseURLPath cuts segments from the front, in the
 * order prefix, drive, snapshot id, file path, and hands the remainder of each cut to the next.
 * Its own refusals are thrown as errors of kind invalid.
 */
#include "internal/api/shared/url_path.h"

#include <vector>

#include "internal/drives/drive.h"
#include "internal/zdpath/utils.h"
#include "vask/errors/error.h"

namespace sundrel::api::shared {

using vask::errors::Error;
using vask::errors::Kind;

std::string ToURLPath(const zdpath::DriveFilePath& path) {
  const auto& drive = *path.GetDrivePath();
  // The leading "/" makes the result absolute. Joining doubles some slashes, as in
  // "//shared/Team//docs/a.txt", which Clean reduces to "/shared/Team/docs/a.txt".
  std::vector<std::string> segs{"/"};
  if (drive.IsSnapshot()) segs.emplace_back("snapshot");
  if (path.Root() == zdpath::kFileTrashRoot) segs.emplace_back("trash");
  switch (drive.GetDriveType()) {
    case zdpath::DriveType::kShared:
      segs.emplace_back("shared");
      segs.push_back(drive.DriveName());
      break;
    case zdpath::DriveType::kPersonal:
      segs.emplace_back("mydrive");
      break;
    case zdpath::DriveType::kUSB:
      segs.emplace_back("drives");
      segs.push_back(drives::GetUSBDriveIDFromDrivePath(drive).String());
      segs.emplace_back("files");
      break;
    default:
      return "";
  }
  // The id follows the drive's own segments although the word "snapshot" leads the path;
  // ParseURLPath cuts the two in the same places.
  if (drive.IsSnapshot()) segs.push_back(drive.SnapshotID());
  segs.push_back(path.FilePath());
  std::string joined;
  for (const auto& s : segs) {
    if (s.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  return zdpath::Clean(joined);
}

namespace {

[[noreturn]] void Fail(const char* text) { throw Error(Kind::kInvalid, text); }

}  // namespace

zdpath::DriveFilePath ParseURLPath(const zdpath::ServicePaths& paths, const std::string& username,
                                   std::string_view url_path, const DrivePathByID& drive_path_by_id) {
  zdpath::Segment seg = zdpath::CutFirstSegment(url_path);
  if (seg.first.empty()) Fail("empty url path");
  bool is_trash = false;
  bool is_snapshot = false;
  // At most one prefix is taken, so is_trash and is_snapshot are never both set; a second prefix
  // is read as a drive type and refused.
  if (seg.first == "trash") {
    is_trash = true;
    seg = zdpath::CutFirstSegment(seg.rest);
  } else if (seg.first == "snapshot") {
    is_snapshot = true;
    seg = zdpath::CutFirstSegment(seg.rest);
  }

  zdpath::DrivePathPtr drive;
  std::string rest;
  if (seg.first == "drives") {
    zdpath::Segment id = zdpath::CutFirstSegment(seg.rest);
    if (id.first.empty()) Fail("missing drive id");
    // The lookup can fail by an empty function, a throw or a null result. All three end in the
    // same text and kind, so a not-found error from the lookup does not reach the caller as such.
    try {
      if (!drive_path_by_id) Fail("get drive failed");
      drive = drive_path_by_id(id.first);
    } catch (const std::exception& e) {
      throw Error(Kind::kInvalid, "get drive failed");
    }
    if (!drive) Fail("get drive failed");
    zdpath::Segment files = zdpath::CutFirstSegment(id.rest);
    if (files.first != "files") Fail("unexpected segment after drive id");
    rest = files.rest;
  } else if (seg.first == "shared") {
    zdpath::Segment name = zdpath::CutFirstSegment(seg.rest);
    if (name.first.empty()) Fail("missing shared drive name");
    try {
      drive = zdpath::NewSharedDrivePathByName(paths, name.first);
    } catch (const std::exception&) {
      Fail("get drive path failed");
    }
    rest = name.rest;
  } else if (seg.first == "mydrive") {
    try {
      drive = zdpath::NewPersonalDrivePathByName(paths, username);
    } catch (const std::exception&) {
      Fail("get drive path failed");
    }
    rest = seg.rest;
  } else {
    Fail("invalid drive type");
  }

  std::string snapshot_id;
  if (is_snapshot) {
    // The id is cut before the rest is cleaned, so a ".." cannot swallow it: "snap-1/../a.txt"
    // gives the id "snap-1" and the file path "/a.txt".
    zdpath::Segment snap = zdpath::CutFirstSegment(rest);
    if (snap.first.empty()) Fail("missing snapshot id");
    snapshot_id = snap.first;
    rest = snap.rest;
  }

  // Cleaned below "/": no ".." of the request climbs out of the root.
  const std::string file_path = zdpath::ToAbsolute(rest);
  zdpath::DriveFilePath out = is_trash ? drive->GetTrashPath(file_path) : drive->GetDataPath(file_path);
  // A snapshot id must be one path element; anything else is refused here.
  try {
    out.SetSnapshotID(snapshot_id);
  } catch (const std::exception&) {
    Fail("invalid snapshot id");
  }
  return out;
}

}  // namespace sundrel::api::shared
