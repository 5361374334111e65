/*
 * Answers the archive routes: creating, downloading and deleting an archive. Each handler passes
 * the same gate first, storage ready and then a caller id; a failed check has already answered, so
 * the handler simply returns. Creation turns the selection into drive paths, checks the caller's
 * rights on them, insists on one drive root, and hands the work to the file browser with callbacks
 * that notify the user. Download and deletion instead take an archive path from the URL, have the
 * manager verify it, and pass the caller's id along with it. The only state the handlers share is
 * the set of dependencies given at construction.
 */
#include "internal/api/archives/archives.h"


#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/archive_notifications.h"
#include "internal/api/shared/client_notifier.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/archive/errors.h"
#include "internal/archive/manager.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/archive_writer.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/download.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/zdpath/utils.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/meta/validate.h"
#include "vask/strings/strings.h"

namespace sundrel::api::archives {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

void AnswerNull(Context& c, int status) { c.JSON(status, nlohmann::json(nullptr)); }

// Throws a validation error when the value is empty after trimming, so "  " fails here although a
// plain "required" rule sees a non-empty string. For "Algo" the error's namespace reads
// "createArchiveReq.Algo", after the record name of the request.
void RequireNotBlank(std::string_view field, std::string_view value) {
  if (!vask::strings::Trim(value).empty()) return;
  vask::meta::FieldError fe;
  fe.ns = "createArchiveReq." + std::string(field);
  fe.field = std::string(field);
  fe.tag = "notblank";
  throw vask::meta::ValidationError({fe});
}

// The archive path of the request, or none after answering 403.
std::optional<archive::ArchivePath> VerifiedPath(Context& c, const vask::logger::Logger& log,
                                                 const archive::Manager& archives) {
  // A missing parameter becomes an empty string, which is left to VerifyArchivePath to judge like
  // any other text.
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto it = params.find("archivePath");
  const std::string text = it == params.end() ? std::string() : it->second;
  log.Infof("{} archive, path: {}", c.Req().method == "DELETE" ? "delete" : "download", text);
  try {
    return archives.VerifyArchivePath(text);
  } catch (const std::exception& e) {
    // Whatever the reason for the refusal, the client sees the same 403; the detail goes to the
    // log only.
    log.Warnf("failed to verify archive path {}: {}", text, e.what());
    c.Forbidden();
    return std::nullopt;
  }
}

}  // namespace

// A user with first name "Ada" gives "Ada's Drive"; without one the user name takes its place.
std::string PersonalDriveRootArvhiveName(const model::User& user) {
  return fmt::format("{}'s Drive", user.first_name.empty() ? user.username : user.first_name);
}

ArchivesAPIHandler::ArchivesAPIHandler(Deps deps) : deps_(std::move(deps)) {}

// One pool in state 2 is enough: {1, 2} passes, while {1} and an empty list answer 500. An unset
// pool_states leaves the list empty and so fails too. On false the response has been written and
// the caller must not write another.
bool ArchivesAPIHandler::StorageReady(Context& c) const {
  std::vector<int> states;
  if (deps_.pool_states) states = deps_.pool_states();
  if (std::find(states.begin(), states.end(), 2) != states.end()) return true;
  c.InternalError(frame::ErrStorageNotReady());
  return false;
}

std::optional<model::Uuid> ArchivesAPIHandler::AuthUser(Context& c) const {
  try {
    return frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
}

// The result has at least one element: no files means the resource path itself, otherwise one path
// per entry, and dropping neighbouring repeats keeps the first. CreateArchive relies on this when
// it calls front().
std::vector<zdpath::DriveFilePath> ArchivesAPIHandler::ParseArchiveRequestBody(
    const model::User& user, const std::string& resource_path, const std::vector<std::string>& files) const {
  std::vector<std::string> joined;
  if (files.empty()) joined.push_back(resource_path);
  // An entry may climb out of the resource path: "/shared/team/docs" joined with
  // "../../../shared/other/x" leads to the drive "other". Rights must therefore be checked on the
  // parsed results, not on the resource path.
  for (const auto& f : files) joined.push_back(zdpath::Join({resource_path, f}));
  joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
  std::vector<zdpath::DriveFilePath> out;
  const auto by_id = deps_.services->DrivePathByIDFn();
  const zdpath::ServicePaths& paths = deps_.services->Paths();
  for (const auto& p : joined) {
    try {
      out.push_back(shared::ParseURLPath(paths, user.username, p, by_id));
    } catch (const std::exception& e) {
      // The offending entry goes into the message, since one bad entry rejects the whole
      // selection.
      throw Error(Kind::kInvalid, fmt::format("invalid url path ({})", p), e);
    }
  }
  return out;
}

// Works in two passes: the paths are first reduced to the drives they touch, then each kind of
// drive is checked. False means a refusal and becomes a 403 in CreateArchive, while an exception
// means the question could not be answered and becomes a 500, so the two must not be mixed.
bool ArchivesAPIHandler::CheckFilePathsPermission(const model::User& user,
                                                  const std::vector<zdpath::DriveFilePath>& paths) const {
  std::vector<std::string> shared_names, usb_ids;
  bool personal = false;
  bool shared_snapshot = false;
  for (const auto& p : paths) {
    const auto& drive = p.GetDrivePath();
    if (drive->IsShared()) {
      shared_names.push_back(drive->DriveName());
      shared_snapshot = shared_snapshot || drive->IsSnapshot();
    } else if (drive->IsPersonal()) {
      personal = true;
    } else if (drive->IsUSB()) {
      // The path carries the volume UUID as its drive name, but the registry is asked by drive id,
      // hence the conversion.
      usb_ids.push_back(drives::USBVolumeUUIDToDriveID(drive->DriveName()).String());
    } else {
      throw Error(Kind::kInvalid,
                  fmt::format("unsupported drive type: {}", zdpath::DriveTypeString(drive->GetDriveType())));
    }
  }
  // Only neighbours are collapsed because the list is not sorted; a drive that comes up again
  // later is merely checked twice.
  shared_names.erase(std::unique(shared_names.begin(), shared_names.end()), shared_names.end());
  usb_ids.erase(std::unique(usb_ids.begin(), usb_ids.end()), usb_ids.end());
  // A shared drive's snapshots are a manager's, as on the snapshot routes.
  if (shared_snapshot && !user.IsManager()) return false;
  const auto& svc = *deps_.services;
  for (const auto& name : shared_names) {
    try {
      if (!svc.CheckSharedDrivePermission(name, {model::PermissionView}, user.basic.id)) return false;
    } catch (const std::exception& e) {
      throw Error("check shared drive permission failed", e);
    }
    try {
      if (!svc.IsSharedDriveActive(name)) return false;
    } catch (const std::exception& e) {
      throw Error("check shared drive active failed", e);
    }
  }
  if (personal) {
    try {
      if (!svc.IsPersonalDriveActive(user.username)) return false;
    } catch (const std::exception& e) {
      throw Error("check personal drive active failed", e);
    }
  }
  // Looked up even when no USB drive is selected, so a missing directory fails every selection
  // that gets this far. The owner flag is needed once, not per drive.
  const auto& directory = svc.deps().directory;
  if (!directory) throw Error(Kind::kUnavailable, "no identity directory");
  const bool owner = access::IsConsoleOwner(*directory, user.basic.id);
  for (const auto& id : usb_ids) {
    const auto& registry = svc.deps().drives;
    if (!registry) throw Error(Kind::kUnavailable, "no drive registry");
    try {
      if (!registry->CheckUserPermission(user.basic.id.String(), id, owner, model::PermissionView)) return false;
    } catch (const std::exception& e) {
      throw Error("check usb drive permission failed", e);
    }
  }
  return true;
}

// Names the archive after the folder that holds the selection, not after the selected item:
// "/shared/team/docs" alone gives "team", and "a.txt" inside docs gives "docs". Entries with
// different parents, such as docs/a.txt and other/c.txt, fall back to "Download".
std::string ArchivesAPIHandler::ArchiveName(const model::User& user,
                                            const std::vector<zdpath::DriveFilePath>& paths) const {
  if (paths.empty()) return "Download";
  const zdpath::DriveFilePath parent = paths.front().Dir();
  for (const auto& p : paths) {
    const zdpath::DriveFilePath other = p.Dir();
    if (!other.Equals(&parent)) return "Download";
  }
  if (!parent.IsRootDir()) return zdpath::Base(parent.FilePath());
  const auto& drive = parent.GetDrivePath();
  if (drive->IsPersonal()) return PersonalDriveRootArvhiveName(user);
  if (drive->IsUSB()) {
    // The name is cosmetic, so a failed USB lookup is logged and replaced by "Download" instead of
    // failing the creation.
    try {
      const auto& registry = deps_.services->deps().drives;
      if (!registry) throw Error(Kind::kUnavailable, "no drive registry");
      return registry->GetUSBDriveByVolumeUUID(drive->DriveName()).name;
    } catch (const std::exception& e) {
      deps_.log.Warnf("failed to get usb drive by volume uuid {}: {}", drive->DriveName(), e.what());
      return "Download";
    }
  }
  return drive->DriveName();
}

void ArchivesAPIHandler::CreateArchive(Context& c) {
  if (!StorageReady(c)) return;
  auto user_id = AuthUser(c);
  if (!user_id) return;
  const auto params = vask::http::requests::ParseParams(c.Req());
  model::Uuid async_id;
  // Lets the client choose the archive's id. An absent or empty value leaves async_id as default
  // constructed; a malformed one is a 400.
  if (auto it = params.find("asyncId"); it != params.end() && !it->second.empty()) {
    auto parsed = model::Uuid::Parse(it->second);
    if (!parsed) return c.BadRequest(frame::ErrInvalidAsyncID());
    async_id = *parsed;
  }
  CreateArchiveReq req;
  // An unreadable body, a blank algo and an unknown format all end in the same 400.
  try {
    c.BindBody(req);
    RequireNotBlank("Algo", req.algo);
    if (!filebrowser::IsArchiveAlgo(req.algo)) throw Error(Kind::kInvalid, "unknown archive format " + req.algo);
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  deps_.log.Infof("create folder archive, path: {}", req.resource_path);
  // Checked before the first dereference of any of the three; the notifier and the journal may be
  // absent and are not tested here.
  if (!deps_.services || !deps_.archives || !deps_.files) {
    return c.InternalError(Error(Kind::kUnavailable, "archives are not available"));
  }

  model::User user;
  try {
    user = deps_.services->GetUserDetails(*user_id);
  } catch (const std::exception& e) {
    // An access error means this caller is refused (403); any other failure is the server's (500).
    if (vask::errors::HasCode(e, frame::kErrAccess)) {
      deps_.log.Warnf("get user err: {}", e.what());
      return c.Forbidden();
    }
    deps_.log.Errorf("get user err: {}", e.what());
    return c.InternalError(e);
  }
  std::vector<zdpath::DriveFilePath> paths;
  try {
    paths = ParseArchiveRequestBody(user, req.resource_path, req.files);
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid request body to create archive: {}", e.what());
    return c.BadRequest(e);
  }
  try {
    if (!CheckFilePathsPermission(user, paths)) {
      deps_.log.Warnf("user {} has no permission to create archive", user_id->String());
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("check files permission for archive creation failed: {}", e.what());
    return c.InternalError(e);
  }

  // The file browser archives beneath one drive root: the selection is
  // handed over relative to it.
  const std::string root = paths.front().RootDir();
  // Rights may be fine on several drives, yet the file browser takes a single root, so a mixed
  // selection is refused here.
  for (const auto& p : paths) {
    if (p.RootDir() != root) {
      deps_.log.Warnf("invalid request body to create archive: selection spans several drives");
      return c.BadRequest(Error(Kind::kInvalid, "the selection spans several drives"));
    }
  }

  filebrowser::ArchiveOpt opt;
  for (const auto& p : paths) {
    const std::string full = p.String();
    if (deps_.journal) {
      deps_.journal->ReportDownloads(user_id->String(), zdpath::Dir(full), {zdpath::Base(full)});
    } else {
      deps_.log.Debugf("no file activity journal, download of {} not recorded", full);
    }
  }
  // A drive root selected on its own leaves opt.files empty. Otherwise each path is cut to the
  // part after the root and its slash: root "/d/x" and path "/d/x/docs/a" give "docs/a". The size
  // test keeps substr from starting past the end when a path equals the root.
  if (!(paths.size() == 1 && paths.front().IsRootDir())) {
    for (const auto& p : paths) {
      const std::string full = p.String();
      opt.files.push_back(full.size() > root.size() ? full.substr(root.size() + 1) : std::string());
    }
  }
  opt.id = async_id;
  opt.name = ArchiveName(user, paths);
  opt.algo = req.algo;
  opt.streaming = false;
  opt.flatten = true;
  opt.creator = user_id->String();
  // The raw path is preferred as the base of the location the completion notice reports.
  const std::string url = c.Req().raw_path.empty() ? c.Req().path : c.Req().raw_path;
  opt.on_progress = shared::SendArchiveCreateProgressNotif(deps_.notifier, user_id->String());
  opt.on_complete = shared::SendArchiveCreateCompletedNotif(url, deps_.notifier, user_id->String());
  const int status = deps_.files->DownloadResource(c.Req(), c.Writer(), root, opt);
  // Any status other than 200 is still unsent and goes out below with a null body.
  if (status == 200) return;  // the download answered itself
  AnswerNull(c, status);
}

void ArchivesAPIHandler::DeleteArchive(Context& c) {
  if (!StorageReady(c)) return;
  auto user_id = AuthUser(c);
  if (!user_id) return;
  deps_.log.Infof("delete archive file, userId: {}", user_id->String());
  // Must precede VerifiedPath, which receives the manager by reference.
  if (!deps_.archives) return c.InternalError(Error(Kind::kUnavailable, "archives are not available"));
  auto path = VerifiedPath(c, deps_.log, *deps_.archives);
  if (!path) return;
  try {
    deps_.archives->DeleteArchive(*path, user_id->String());
  } catch (const std::exception& e) {
    // Missing archives are 404 and rejected paths 403; only the remaining errors are logged, as
    // they are not the caller's doing.
    if (vask::errors::HasCode(e, archive::kErrArchiveUnavailable)) return AnswerNull(c, 404);
    if (vask::errors::HasCode(e, archive::kErrInvalidResourcePath)) return c.Forbidden();
    deps_.log.Errorf("failed to delete archive {}: {}", path->RelativePath(), e.what());
    return AnswerNull(c, 500);
  }
  AnswerNull(c, 200);
}

void ArchivesAPIHandler::DownloadArchive(Context& c) {
  if (!StorageReady(c)) return;
  auto user_id = AuthUser(c);
  if (!user_id) return;
  deps_.log.Infof("download file, userId: {}", user_id->String());
  if (!deps_.archives) return c.InternalError(Error(Kind::kUnavailable, "archives are not available"));
  auto path = VerifiedPath(c, deps_.log, *deps_.archives);
  if (!path) return;
  filebrowser::OpenedFile file;
  // Opened before any header is set, so a failure can still be answered as a plain error: 409
  // while the archive is being written, 404 when there is none to serve.
  try {
    file = filebrowser::OpenStoredArchive(*deps_.archives, *path, user_id->String());
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, archive::kErrArchiveNotReady)) return c.DuplicatedResource(e);
    if (vask::errors::HasCode(e, archive::kErrArchiveUnavailable)) return AnswerNull(c, 404);
    deps_.log.Errorf("failed to download archive {}: {}", path->RelativePath(), e.what());
    return AnswerNull(c, 500);
  }
  auto& h = c.Writer().Header();
  h.Set("Content-Disposition", filebrowser::ContentDispositionValue(path->name));
  // Keeps shared caches from storing one user's archive; the next header tells an nginx proxy to
  // stream the response rather than buffer it.
  h.Set("Cache-Control", "private");
  h.Set("X-Accel-Buffering", "no");
  // The local `file` owns the descriptor and must stay alive for the whole call, since only the
  // raw descriptor is passed. The lambda supplies the content type, with a generic binary type for
  // extensions that have none.
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [&] {
    std::string mime = filebrowser::MimeTypeByExtension(filebrowser::ExtensionOf(path->name));
    return mime.empty() ? std::string("application/octet-stream") : mime;
  });
}

}  // namespace sundrel::api::archives
