/*
 * Answers the download, thumbnail and media streaming requests for files in drives, trash and
 * snapshots. DownloadFiles and GetStreaming both start with Open, resolve the request's path, and
 * check permission and that the drive is active before any content is produced. A step that fails
 * writes its own response and ends the request, so the order of the checks decides which error a
 * client sees. The methods are const and work on the injected dependencies, keeping no state
 * between requests.
 */
#include "internal/api/filedownload/filedownload.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/filedownload/errors.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/caller.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/model/drivepath/path.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/model/basic.h"
#include "internal/model/columns.h"
#include "internal/zdpath/drive_path.h"
#include "internal/zdpath/utils.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::filedownload {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

// A missing parameter and an empty one look the same to the callers, which test only for empty.
std::string Param(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The true spellings of a query flag; everything else, absence included,
// is false.
bool ParseFlag(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// 403 with the error's text as the envelope's message.
void ForbiddenWith(Context& c, const std::exception& e) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = resp::Error{e.what(), {}, std::nullopt};
  c.JSON(403, std::move(out));
}

// The drive id of a URL path of the "drives/<id>/files/..." form (also
// below "trash" or "snapshot"); empty for the other forms.
std::string DriveIDOfURLPath(std::string_view url_path) {
  // Empty segments are dropped, so extra slashes do not shift the positions.
  // "/trash/drives/42/files/a" splits into trash, drives, 42, files, a; the first is skipped and
  // "42" is returned.
  std::vector<std::string> parts;
  for (const auto p : vask::strings::Split(url_path, '/')) {
    if (!p.empty()) parts.emplace_back(p);
  }
  std::size_t i = 0;
  if (i < parts.size() && (parts[i] == "trash" || parts[i] == "snapshot")) ++i;
  // The bound covers the id itself: a path that ends at "drives" has none and gives an empty
  // string.
  if (i + 1 < parts.size() && parts[i] == "drives") return parts[i + 1];
  return {};
}

// Whether a selected name, taken relative to the folder's path in its drive,
// climbs above the drive root and so names another drive's item.
bool LeavesDrive(const std::string& folder_in_drive, const std::string& name) {
  // A climb shows as a leading ".." only on a relative path, so the folder's own slashes come off
  // first. With folder "/docs", "../a" becomes "docs/../a" and cleans to "a", which stays inside;
  // "../../a" cleans to "../a", which leaves.
  std::string rel = folder_in_drive;
  while (rel.starts_with("/")) rel.erase(0, 1);
  if (name.starts_with("/")) return false;  // rooted at the folder
  const std::string cleaned = zdpath::Clean(rel.empty() ? name : rel + "/" + name);
  // The slash in the prefix matters: a file named "..notes" at the root is no climb.
  return cleaned == ".." || cleaned.starts_with("../");
}

bool HasCode(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }

}  // namespace

DownloadAPIHandler::DownloadAPIHandler(Deps deps) : deps_(std::move(deps)) {}

// The common gate of both routes. An empty result means the response is already written and the
// caller just returns. A user returned from here also guarantees that services and files are set,
// which the later steps use unchecked; thumbnails, streaming and activities stay optional and are
// tested where they are used.
std::optional<model::User> DownloadAPIHandler::Open(Context& c) const {
  if (!shared::StorageReady(c, deps_.pool_states)) return std::nullopt;
  if (!deps_.services || !deps_.files) {
    c.InternalError(Error(Kind::kUnavailable, std::string(kMsgUnavailable)));
    return std::nullopt;
  }
  return shared::SignedInUser(c, *deps_.services, deps_.log);
}

void DownloadAPIHandler::Serve(Context& c, const std::string& os_path, const filebrowser::ArchiveOpt& opt) const {
  const int status = deps_.files->DownloadResource(c.Req(), c.Writer(), os_path, opt);
  // An error status gets a JSON null body, but only while no header has gone out; once sending has
  // begun the status can no longer change.
  if (status != 200 && !c.Writer().HeaderWritten()) c.JSON(status, nlohmann::json(nullptr));
}

// False means the request has been answered: 403 for a user who is no manager, an internal error
// when the lookup throws. A failed lookup therefore never grants access.
bool DownloadAPIHandler::RequireManager(Context& c, const model::User& user) const {
  try {
    if (access::CheckManager(*deps_.services->deps().db_service, user.basic.id)) return true;
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    c.InternalError(e);
    return false;
  }
  c.Forbidden();
  return false;
}

void DownloadAPIHandler::ServeCacheFile(Context& c, const std::string& path) const {
  const int status = drivefiles::ServeCacheFile(c.Req(), c.Writer(), path, deps_.log);
  // The same rule as in Serve: nothing is added to a response that has already begun.
  if (status != 200 && !c.Writer().HeaderWritten()) c.JSON(status, nlohmann::json(nullptr));
}

// Groups the items by parent folder, since the journal takes one folder with its names per call.
// For os_path "/d" and the files "a.txt", "sub/b.txt" and "a.txt" it reports "/d" with "a.txt" and
// "/d/sub" with "b.txt"; the set drops the repeat.
void DownloadAPIHandler::ReportDownloads(Context& c, const model::User& user, const std::string& os_path,
                                         const std::vector<std::string>& files) const {
  // Skips requests whose Range header marks them as a continuation, so a download fetched in
  // pieces is not reported again for each piece.
  if (drivefiles::IsContinuation(c.Req().headers.Get("Range"))) return;
  std::map<std::string, std::set<std::string>> by_folder;
  if (files.empty()) {
    // Without a selection the item itself was downloaded, so its parent is the folder and its last
    // segment the name.
    by_folder[zdpath::Dir(os_path)].insert(zdpath::Base(os_path));
  } else {
    for (const auto& name : files) {
      // A selected name may itself contain folders, so it is joined first and then split at its
      // last segment.
      const std::string full = zdpath::Join({os_path, zdpath::ToAbsolute(name)});
      by_folder[zdpath::Dir(full)].insert(zdpath::Base(full));
    }
  }
  if (!deps_.activities) {
    deps_.log.Debugf("no file activity journal: download of {} not reported", os_path);
    return;
  }
  for (const auto& [folder, names] : by_folder) {
    deps_.activities->ReportDownloads(user.basic.id.String(), folder, {names.begin(), names.end()});
  }
}

// Gets the thumbnail made, then serves it from the path the file derives for it; the result of Get
// is not used, only that it did not throw. Errors with a known code get their own status, while
// the rest are logged in full and reach the client as one fixed message.
void DownloadAPIHandler::ServeThumbnail(Context& c, const std::string& os_path) const {
  if (!deps_.thumbnails) return c.InternalError(Error(Kind::kUnavailable, std::string(kMsgThumbnailFailed)));
  std::optional<zdpath::DriveFilePath> file;
  try {
    file = zdpath::ParseDriveFilePath(deps_.services->Paths(), os_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to generate thumbnail: {}", e.what());
    return c.InternalError(Error(Kind::kInternal, std::string(kMsgThumbnailFailed)));
  }
  try {
    deps_.thumbnails->Get(c.Req().context, *file,
                          {drivefiles::NewThumbnailNotificationHook(deps_.attachments, deps_.log, *file)});
  } catch (const std::exception& e) {
    // The same thumbnail is already queued, so the client is told of a duplicate instead of a
    // failure.
    if (HasCode(e, drivefiles::kErrTaskConflict)) {
      deps_.log.Warnf("thumbnail is already waiting to be created, name: {}", file->BaseName());
      return c.DuplicatedResource(e);
    }
    // Expected outcomes, logged as information only: an unsupported format answers 403, a file
    // that thumbnails do not apply to answers 404.
    if (HasCode(e, drivefiles::kErrUnsupportedFormat) || HasCode(e, drivefiles::kErrNotApplicable)) {
      deps_.log.Infof("can not generate thumbnail for {}: {}", file->BaseName(), e.what());
      if (HasCode(e, drivefiles::kErrUnsupportedFormat)) return c.Forbidden();
      return c.NotFound("not found");
    }
    // Here the client is given the error's own text, as the block is a reason it can act on.
    if (HasCode(e, drivefiles::kErrBlockedBySystemOperation)) {
      deps_.log.Warnf("aborted generating thumbnail for {}: {}", file->BaseName(), e.what());
      return ForbiddenWith(c, e);
    }
    deps_.log.Errorf("failed to generate thumbnail: {}", e.what());
    return c.InternalError(Error(Kind::kInternal, std::string(kMsgThumbnailFailed)));
  }
  ServeCacheFile(c, file->ThumbnailPath());
}

// The checks run from path to permission to drive state, and only then does the request branch
// into thumbnail or download. Whatever these checks refuse never reaches the journal.
void DownloadAPIHandler::DownloadFiles(Context& c) const {
  auto user = Open(c);
  if (!user) return;
  const auto params = vask::http::requests::ParseParams(c.Req());
  const std::string url_path = Param(params, "urlPath");
  const bool preview = ParseFlag(Param(params, "preview"));
  const bool thumbnail = ParseFlag(Param(params, "thumbnail"));
  deps_.log.Infof("download resource, path, preview='{}', thumbnail='{}': {}", preview, thumbnail, url_path);

  std::optional<zdpath::DriveFilePath> item;
  try {
    item = shared::ParseURLPath(deps_.services->Paths(), user->username, url_path, deps_.services->DrivePathByIDFn());
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid path: {}", url_path);
    return c.BadRequest(e);
  }
  const auto& drive = item->GetDrivePath();

  try {
    // A shared drive is checked by name and needs the download permission. A drive addressed by
    // its id is checked in the registry instead, where the view permission is enough.
    if (drive->IsShared()) {
      if (!deps_.services->CheckSharedDrivePermission(drive->DriveName(), {model::PermissionDownload},
                                                      user->basic.id)) {
        return c.Forbidden();
      }
    } else if (const std::string drive_id = DriveIDOfURLPath(url_path); !drive_id.empty()) {
      const auto& registry = deps_.services->deps().drives;
      // Without a registry an id cannot be checked, so the request is refused.
      if (!registry || !registry->CheckUserPermission(user->basic.id.String(), drive_id, user->is_owner,
                                                      model::PermissionView)) {
        return c.Forbidden();
      }
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("check shared drive permission err: {}", e.what());
    return c.InternalError(e);
  }
  // Snapshots of a shared drive need a manager in addition to the permission checked above; on
  // false the answer is already written.
  if (drive->IsShared() && item->IsSnapshot() && !RequireManager(c, *user)) return;
  try {
    if (!deps_.services->IsDriveActive(*drive)) {
      deps_.log.Warnf("drive {} is not active", drive->DriveName());
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("check drive active err: {}", e.what());
    return c.InternalError(e);
  }

  const std::string os_path = item->String();
  // Leaves before the selection is read and before the report, so a thumbnail does not count as a
  // download.
  if (thumbnail) return ServeThumbnail(c, os_path);

  filebrowser::ArchiveOpt opt;
  // No selection leaves opt.files empty, which stands for the whole item both here and in
  // ReportDownloads.
  if (const std::string files = Param(params, "files"); !files.empty()) {
    try {
      opt.files = model::cols::DecodeTextList(files);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to read files parameter: {}", e.what());
      return c.BadRequest(Error(Kind::kInvalid, fmt::format("{}: {}", kMsgInvalidFiles, e.what())));
    }
    // The permission was checked for this one drive, so a name that climbs out of it must not be
    // served. One such name rejects the whole selection.
    for (const auto& name : opt.files) {
      if (LeavesDrive(item->FilePath(), name)) {
        deps_.log.Warnf("invalid path: {} selects {}", url_path, name);
        return c.BadRequest(Error(Kind::kInvalid, std::string(kMsgSelectionAcrossDrives)));
      }
    }
  }
  // Previews are not journaled. The report precedes the transfer, so it records that a download
  // was started, not that it was completed.
  if (!preview) ReportDownloads(c, *user, os_path, opt.files);

  // Only the root of a drive is given a name here; for other items opt.name keeps its default.
  if (item->IsRootDir()) {
    if (drive->IsShared()) {
      opt.name = drive->DriveName();
    } else if (drive->IsPersonal()) {
      // A first name of Ann gives "Ann's Drive". When the lookup throws or the first name is empty
      // the username takes its place, so a missing profile does not stop the download.
      std::string first_name;
      try {
        first_name = deps_.services->GetUserDetails(user->basic.id).first_name;
      } catch (const std::exception& e) {
        deps_.log.Warnf("get user details err: {}", e.what());
      }
      opt.name = fmt::format("{}'s Drive", first_name.empty() ? user->username : first_name);
    }
  }
  opt.algo = Param(params, "algo");
  opt.streaming = true;
  Serve(c, os_path, opt);
}

// Expects deps_.streaming to be set, which GetStreaming tests before the call. A missing file may
// be told by the ENOENT code or by the error's kind, and either gives 404. Blocked and unsupported
// files answer 403 with the reason, and anything else is an internal error.
void DownloadAPIHandler::ServeManifest(Context& c, const std::string& media_path) const {
  std::string manifest;
  try {
    manifest = deps_.streaming->Manifest(media_path);
  } catch (const std::exception& e) {
    if (HasCode(e, "ENOENT") || vask::errors::KindOf(e) == Kind::kNotFound) {
      deps_.log.Infof("media file ({}) not found: {}", media_path, e.what());
      return c.NotFound(e.what());
    }
    if (HasCode(e, drivefiles::kErrBlockedBySystemOperation)) {
      deps_.log.Infof("aborted generating for media file ({}): {}", media_path, e.what());
      return ForbiddenWith(c, e);
    }
    if (HasCode(e, drivefiles::kErrUnsupported)) {
      deps_.log.Infof("unsupported media file ({}): {}", media_path, e.what());
      return ForbiddenWith(c, e);
    }
    deps_.log.Errorf("failed to get streaming manifest: {}", e.what());
    return c.InternalError(e);
  }
  ServeCacheFile(c, manifest);
}

// Checks access by the kind of place the path lies in, then splits off the last segment to choose
// between playlist and media.
void DownloadAPIHandler::GetStreaming(Context& c) const {
  auto user = Open(c);
  if (!user) return;
  const auto params = vask::http::requests::ParseParams(c.Req());
  // Cleaned before any check, so that ".." segments cannot hide the real target from the
  // comparisons below.
  const std::string streaming_path = zdpath::Clean(Param(params, "streamingPath"));
  deps_.log.Infof("get streaming request, user: {}, path: {}", user->username, streaming_path);

  // The users' trash area holds every user's trashed items: managers only.
  if (const std::string rel = zdpath::ToAbsolute(streaming_path); rel == "/trash/users" || rel.starts_with("/trash/users/")) {
    // The match is the folder itself or anything below it; the trailing slash keeps a sibling such
    // as "/trash/users2" out.
    if (!RequireManager(c, *user)) return;
  }

  std::optional<model::drivepath::PathHelper> helper;
  try {
    helper = model::drivepath::NewPathHelper(deps_.services->Paths(), deps_.root_dir, user->username, streaming_path);
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid path: {}", streaming_path);
    return c.BadRequest(e);
  }

  // The drive, its trash and its snapshots share one check. Streaming asks for the view
  // permission, where DownloadFiles asks for the download permission.
  if (helper->IsSharedDrive() || helper->IsSharedDriveTrash() || helper->IsSharedDriveSnapshot()) {
    const std::string& name = helper->SharedDriveName();
    try {
      if (!deps_.services->CheckSharedDrivePermission(name, {model::PermissionView}, user->basic.id)) {
        return c.Forbidden();
      }
    } catch (const std::exception& e) {
      deps_.log.Errorf("check shared drive permission err: {}", e.what());
      return c.InternalError(e);
    }
    try {
      if (!deps_.services->IsSharedDriveActive(name)) {
        deps_.log.Warnf("shared drive {} is not active", name);
        return c.Forbidden();
      }
    } catch (const std::exception& e) {
      deps_.log.Errorf("check shared drive active err: {}", e.what());
      return c.InternalError(e);
    }
  }
  if (helper->IsSharedDriveSnapshot() && !RequireManager(c, *user)) return;
  // Looked up by the signed-in user's name, the same name the path was resolved with.
  if (helper->IsMyDrive() || helper->IsMyDriveSnapshot()) {
    try {
      if (!deps_.services->IsPersonalDriveActive(user->username)) {
        deps_.log.Warnf("personal drive of user {} is not active", user->username);
        return c.Forbidden();
      }
    } catch (const std::exception& e) {
      deps_.log.Errorf("check personal drive active err: {}", e.what());
      return c.InternalError(e);
    }
  }

  // The last segment names the wanted output, and the media file is everything before it:
  // ".../film.mkv/vod.m3u8" gives the media path ".../film.mkv" and asks for the playlist.
  const std::string full = helper->FileFullPath();
  const std::string last = zdpath::Base(full);
  const std::string media_path = zdpath::Dir(full);
  // Tested before the streaming service, so a bad name answers 400 even when streaming is not set
  // up.
  if (last != "vod.m3u8" && last != "media.mp4") {
    return c.BadRequest(Error(Kind::kInvalid, std::string(kMsgBadPath)));
  }
  if (!deps_.streaming) return c.InternalError(Error(Kind::kUnavailable, std::string(kMsgUnavailable)));
  if (last == "vod.m3u8") return ServeManifest(c, media_path);
  // Only "media.mp4" gets this far. Unlike in ServeManifest, a failure is an internal error
  // whatever its code.
  std::string media;
  try {
    media = deps_.streaming->Media(media_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get streaming media: {}", e.what());
    return c.InternalError(e);
  }
  ServeCacheFile(c, media);
}

}  // namespace sundrel::api::filedownload
