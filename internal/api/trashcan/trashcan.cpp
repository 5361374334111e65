/*
 * Serves the listing, restore and permanent removal of trashed items over HTTP. The three requests
 * pass the same gates in order: storage and signed-in user (Open), URL path to drive path (Parse),
 * a check that it lies in the trash of a personal or shared drive, then the shared-drive
 * permission. A gate that fails has already written the answer, so the handler just returns. The
 * path "trash/shared" branches off after Open to a listing of shared drives. File work goes
 * through deps_.files; thumbnails and notifications follow through Spawn once a move or deletion
 * has succeeded.
 */
#include "internal/api/trashcan/trashcan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/shared/errors.h"
#include "internal/api/shared/caller.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/filebrowser/client.h"
#include "internal/model/trash.h"
#include "internal/shareddrive/manager.h"
#include "internal/xattr/xattr.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "pkg/osext/osext.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::trashcan {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

// The body is the JSON literal null, so the status code alone carries the outcome.
void AnswerNull(Context& c, int status) { c.JSON(status, nlohmann::json(nullptr)); }

// A missing parameter reads as an empty string, which then goes through Open and Parse like any
// other path.
std::string URLPathParam(Context& c) {
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto it = params.find("urlPath");
  return it == params.end() ? std::string() : it->second;
}

// strconv.ParseBool's true spellings; everything else is false.
bool ParseOverride(std::string_view v) {
  // The match is exact: "tRUE" or "yes" reads as false, which means no override.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// A trash path of a personal or shared drive.
bool IsDriveTrash(const zdpath::DriveFilePath& p) {
  // The kind of drive is tested as well as the location, so a trash path on any other kind of
  // drive is refused by the handlers with 403.
  const auto& d = p.GetDrivePath();
  return p.IsTrash() && !p.IsSnapshot() && (d->IsShared() || d->IsPersonal());
}

// An extended attribute of a trash entry, read through a handle opened
// beneath the trash with no link on the way (a link in the trash is read as
// itself and carries no marks); absent when not set. Failures, ELOOP for a
// path below a link, are thrown.
std::optional<std::string> TrashMark(const zdpath::DriveFilePath& item, const char* name) {
  if (item.IsRootDir()) return std::nullopt;
  // The parent folder is opened first and the entry is then looked up by name from that handle.
  // O_PATH is enough for this, as it allows lookups without read access to the folder.
  zdpath::UniqueFd dir =
      zdpath::OpenBeneathNoLinks(item.RootDir(), item.Dir().FilePath(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  zdpath::UniqueFd fd = xattr::OpenEntry(dir.Get(), zdpath::Base(item.FilePath()), item.String());
  // No usable handle counts as "no mark", the same result as an attribute that is not set.
  if (!fd.Valid()) return std::nullopt;
  return xattr::GetAt(fd.Get(), name, item.String());
}

// Removes an extended attribute of a restored item through a handle opened
// from its folder, which is opened beneath its root; the item itself, when a
// link, is not followed.
void RemoveMark(const zdpath::DriveFilePath& item, const char* name) {
  if (item.IsRootDir()) return;
  // The item lies in the data area by now, so its folder is opened with the same call and flags
  // FolderExists used to accept it.
  zdpath::UniqueFd dir = zdpath::OpenInDrive(item.Dir(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  zdpath::UniqueFd fd = xattr::OpenEntry(dir.Get(), zdpath::Base(item.FilePath()), item.String());
  if (fd.Valid()) xattr::RemoveAt(fd.Get(), name, item.String());
}

// Whether the folder exists as a directory; false when it is missing or no
// folder. Other failures are thrown.
bool FolderExists(const zdpath::DriveFilePath& folder) {
  try {
    auto fd = zdpath::OpenInDrive(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd.Valid();
  } catch (const std::exception& e) {
    // With O_DIRECTORY, opening something that is no folder fails with ENOTDIR, so it counts as
    // missing here. Path-escape and ELOOP errors are deliberately not in this list: they are
    // rethrown, and the restore turns them into a 403.
    if (vask::errors::HasCode(e, "ENOENT") || vask::errors::HasCode(e, "ENOTDIR") ||
        vask::errors::KindOf(e) == Kind::kNotFound) {
      return false;
    }
    throw;
  }
}

// The answer's form of a failure about the item the client named: its URL
// path in place of the server's own paths, which only the log shows.
Error AboutItem(std::string_view what, std::string_view url_path, const std::exception& e) {
  // Only the message is replaced; the error kind is kept, and so is the code when the failure is
  // an Error. Other exceptions get an empty code.
  const auto* err = dynamic_cast<const Error*>(&e);
  return Error(vask::errors::KindOf(e), fmt::format("{} ({})", what, url_path), err ? err->code() : std::string());
}

}  // namespace

std::vector<zdpath::DriveFilePath> GetFilePathsInDir(const zdpath::DriveFilePath& dir) {
  // Opened for reading, unlike the O_PATH handles above, because entries cannot be read through an
  // O_PATH descriptor.
  auto fd = zdpath::OpenInDrive(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<zdpath::DriveFilePath> out;
  for (const auto& e : osext::ReadDirEntries(fd.Get(), "readdir", dir.String())) {
    out.push_back(dir.NewJoinedPath(e.name));
  }
  return out;
}

TrashcanAPIHandler::TrashcanAPIHandler(Deps deps) : deps_(std::move(deps)) {}

// Wraps the work so that an exception derived from std::exception ends up in the log; one that
// left a thread's function would terminate the process. The wrapper holds its own copy of the
// logger.
void TrashcanAPIHandler::Spawn(std::function<void()> work) const {
  auto guarded = [log = deps_.log, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log.Errorf("trash background work failed: {}", e.what());
    }
  };
  if (deps_.spawn) {
    deps_.spawn(std::move(guarded));
  } else {
    // The stop token is ignored, so work once started runs to its end and is not cut short by a
    // stop request.
    background_.Start([guarded = std::move(guarded)](std::stop_token) { guarded(); });
  }
}

bool TrashcanAPIHandler::StorageReady(Context& c) const { return shared::StorageReady(c, deps_.pool_states); }

// Later steps use deps_.services and deps_.files without testing them again, so this must run
// first in each handler. The shared-drive manager is not covered here; GetSharedTrashcans tests it
// itself.
std::optional<model::User> TrashcanAPIHandler::Open(Context& c, const char* what, const std::string& url_path) const {
  if (!StorageReady(c)) return std::nullopt;
  deps_.log.Infof("{}, path: {}", what, url_path);
  if (!deps_.services || !deps_.files) {
    c.InternalError(Error(Kind::kUnavailable, "the trash is not available"));
    return std::nullopt;
  }
  return shared::SignedInUser(c, *deps_.services, deps_.log);
}

namespace {

// Whether a URL path names the caller's personal drive ("mydrive", its
// trash or one of its snapshots).
bool NamesPersonalDrive(std::string_view url_path) {
  // At most one leading "trash" or "snapshot" is skipped: "trash/mydrive/a" gives "mydrive" and
  // true, while "trash/shared/a" gives "shared" and false.
  zdpath::Segment seg = zdpath::CutFirstSegment(url_path);
  if (seg.first == "trash" || seg.first == "snapshot") seg = zdpath::CutFirstSegment(seg.rest);
  return seg.first == "mydrive";
}

// Building the drive path serves as the probe and its result is dropped; an exception from it
// means there is no such drive.
bool HasPersonalDrive(const zdpath::ServicePaths& paths, const model::User& user) {
  try {
    zdpath::NewPersonalDrivePathByName(paths, user.username);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Failures are told apart only once parsing has thrown: 404 when the path names the personal drive
// and the user has none, 400 for the rest. A path that parses never pays for the extra probe.
std::optional<zdpath::DriveFilePath> TrashcanAPIHandler::Parse(Context& c, const model::User& user,
                                                               const std::string& url_path) const {
  const zdpath::ServicePaths& paths = deps_.services->Paths();
  try {
    return shared::ParseURLPath(paths, user.username, url_path, deps_.services->DrivePathByIDFn());
  } catch (const std::exception& e) {
    // A user whose profile has no pool yet has no personal drive, nor its
    // trash: a drive that is not there, not a malformed path.
    if (NamesPersonalDrive(url_path) && !HasPersonalDrive(paths, user)) {
      deps_.log.Warnf("no personal drive of {} for {}: {}", user.username, url_path, e.what());
      c.NotFound("personal drive not found");
      return std::nullopt;
    }
    deps_.log.Warnf("invalid path: {}", url_path);
    c.BadRequest(e);
    return std::nullopt;
  }
}

// A refused permission answers 403, while a check that throws answers 500, so a failing lookup
// never lets the request through. Personal drives need no lookup, since Parse was given the
// caller's own user name.
bool TrashcanAPIHandler::CheckSharedPermission(Context& c, const model::User& user, const zdpath::DriveFilePath& path,
                                               const model::Permission& permission) const {
  const auto& drive = path.GetDrivePath();
  if (!drive->IsShared()) return true;
  try {
    if (deps_.services->CheckSharedDrivePermission(drive->DriveName(), {permission}, user.basic.id)) return true;
  } catch (const std::exception& e) {
    deps_.log.Errorf("check shared drive permission err: {}", e.what());
    c.InternalError(e);
    return false;
  }
  deps_.log.Warnf("user {} don't have shared drive {} permission", user.basic.id.String(), drive->DriveName());
  c.Forbidden();
  return false;
}

void TrashcanAPIHandler::GetTrashResources(Context& c) {
  const std::string url_path = URLPathParam(c);
  auto user = Open(c, "get trash resources", url_path);
  if (!user) return;
  // Trimming makes "/trash/shared/" match as well, while a longer path such as "trash/shared/x"
  // goes on to Parse. This must come before Parse because the path names no single drive.
  if (vask::strings::Trim(url_path, "/") == "trash/shared") return GetSharedTrashcans(c, *user);
  auto path = Parse(c, *user, url_path);
  if (!path) return;
  if (!IsDriveTrash(*path)) return c.Forbidden();
  if (!CheckSharedPermission(c, *user, *path, model::PermissionView)) return;

  model::Resource res;
  try {
    res = deps_.files->GetResource(path->String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get resource in trashcan failed: {}", e.what());
    // The status is derived from the error, but its text goes only to the log, not into the
    // answer.
    return AnswerNull(c, deps_.files->ErrToStatusCode(&e));
  }
  model::Trash trash = res.ToTrash();
  // Owner names are an extra: when the lookup or the filling fails, the listing is still answered.
  std::optional<model::OwnerMap> owners;
  try {
    owners = deps_.services->GetUserFullNameMap();
  } catch (const std::exception& e) {
    deps_.log.Warnf("get users from nlpgo err: {}", e.what());
  }
  if (owners) {
    try {
      trash.FillInfo(*path->GetDrivePath(), *owners);
    } catch (const std::exception& e) {
      deps_.log.Errorf("fill trash info err: {}", e.what());
    }
  }
  const auto drive = path->GetDrivePath();
  // Rewrites the file system paths of the listing into URL paths, after FillInfo has worked on the
  // original ones. An entry that cannot be mapped gets an empty path instead of failing the whole
  // listing.
  trash.MapPath([&](const std::string& os_path) -> std::string {
    try {
      return shared::ToURLPath(drive->ParseFilePath(os_path));
    } catch (const std::exception& e) {
      deps_.log.Warnf("mapping path got invalid file path '{}': {}", os_path, e.what());
      return {};
    }
  });
  // Must follow MapPath, because the root's name is taken from the last segment of its mapped URL
  // path. A drive root has no extension, so that is cleared.
  if (path->IsRootDir()) {
    trash.entry.item.name = zdpath::Base(trash.entry.item.path);
    trash.entry.item.extension.clear();
  }
  // nlohmann/json throws when it serializes text that is not valid UTF-8, and Linux file names can
  // hold such bytes; the catch keeps the handler from throwing.
  try {
    c.JSON(200, resp::NewSingleResponse(trash, resp::kBrief));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void TrashcanAPIHandler::GetSharedTrashcans(Context& c, const model::User& user) {
  if (!deps_.shared_drives) return c.InternalError(Error(Kind::kUnavailable, "no shared-drive manager"));
  std::vector<model::SharedDrive> drives;
  try {
    drives = deps_.shared_drives->GetSharedDrives(
        {shareddrive::WithUserID(user.basic.id), shareddrive::WithStatus(std::string(model::kSharedDriveStatusActive)),
         shareddrive::WithMembers(), shareddrive::WithEncryption(), shareddrive::WithGroups(),
         shareddrive::WithNFSIsolated(true)});
  } catch (const std::exception& e) {
    deps_.log.Errorf("get shared drives from db err: {}", e.what());
    return c.InternalError(e);
  }
  // An empty optional means "no pool filter", which differs from an empty map. A missing callback
  // is turned into an exception so that it takes the same fallback as a failed fetch.
  std::optional<std::map<std::string, std::string>> statuses;
  try {
    if (!deps_.pool_statuses) throw Error(Kind::kUnavailable, "no pool manager");
    statuses = deps_.pool_statuses();
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to fetch pool statuses for trashcan filter, falling back: {}", e.what());
  }
  // A trash that cannot be read counts as empty, so one broken drive drops out of the list without
  // spoiling the others.
  auto has_entries = [&](const zdpath::DriveFilePath& root) {
    try {
      return !GetFilePathsInDir(root).empty();
    } catch (const std::exception& e) {
      deps_.log.Warnf("get shared drive resource err: {}", e.what());
      return false;
    }
  };
  std::vector<model::SharedDrive> kept;
  for (const auto& d : drives) {
    if (statuses) {
      auto it = statuses->find(d.settings.storage_pool_id);
      // Only the exact status "suspended" excludes a drive; a pool absent from the map leaves its
      // drives in.
      if (it != statuses->end() && it->second == "suspended") continue;
    }
    std::optional<zdpath::DriveFilePath> root;
    try {
      root = zdpath::NewSharedDrivePath(deps_.services->Paths(), d.settings.storage_pool_id, d.name)->GetTrashPath("/");
    } catch (const std::exception& e) {
      deps_.log.Warnf("get shared drive trashcan path failed: {}", e.what());
      continue;
    }
    // An unencrypted drive is kept only if its trash has entries. An encrypted one is kept if it
    // is locked, or if it is unlocked and has entries. An absent status becomes kUnknown, matches
    // neither branch and is kept without looking into the trash.
    const auto status = d.encryption_status.value_or(model::EncryptionStatus::kUnknown);
    if (status == model::EncryptionStatus::kUnencrypted) {
      if (!has_entries(*root)) continue;
    } else if (status == model::EncryptionStatus::kEncrypted) {
      bool locked = false;
      try {
        // Without a lock checker locked stays false, and the drive is judged by its entries alone.
        // A check that throws drops the drive from the list.
        locked = deps_.locks && deps_.locks->CheckIfResourceDriveLocked(root->String());
      } catch (const std::exception& e) {
        deps_.log.Warnf("check shared drive trashcan lock status err: {}", e.what());
        continue;
      }
      // The order of the test matters: a locked drive is kept without its trash being read.
      if (!locked && !has_entries(*root)) continue;
    }
    kept.push_back(d);
  }
  try {
    c.JSON(200, resp::NewCollectionResponse(kept, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void TrashcanAPIHandler::RestoreTrashResources(Context& c) {
  const std::string url_path = URLPathParam(c);
  const auto params = vask::http::requests::ParseParams(c.Req());
  // An absent parameter means no override. The flag is only handed on to the move, which decides
  // what to do with it.
  const bool override = params.count("override") && ParseOverride(params.at("override"));
  auto user = Open(c, "restore trash resources", url_path);
  if (!user) return;
  deps_.log.Infof("restore trash resources, path: {}, override: {}", url_path, override);
  auto path = Parse(c, *user, url_path);
  if (!path) return;
  // The trash root is no item: moving it would take the whole trash.
  if (!IsDriveTrash(*path) || path->IsRootDir()) {
    deps_.log.Warnf("can't restore trash which is not in mydrive or shared drive");
    return c.Forbidden();
  }
  const auto drive = path->GetDrivePath();
  if (drive->IsShared()) {
    if (!CheckSharedPermission(c, *user, *path, model::PermissionDelete)) return;
    try {
      // Asked only after the delete permission, so a caller without it gets the 403 and learns
      // nothing about the drive's isolation.
      if (deps_.services->CheckSharedDriveIsNFSIsolated(drive->DriveName())) return shared::AnswerNFSIsolated(c);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to check NFS isolation for shared drive: {}", e.what());
      return c.InternalError(e);
    }
  }

  // Where it came from: the folder of its delete-from mark when that is a
  // folder of this drive's data, else the same place below the data root.
  zdpath::DriveFilePath folder = path->Dir();
  // Dir() drops the item's name and SetDataRoot() moves the folder from the trash to the data
  // area: a trashed "a/b.txt" starts out with the data folder "a". This stands unless a usable
  // mark replaces it below.
  folder.SetDataRoot();
  std::optional<std::string> mark;
  try {
    mark = TrashMark(*path, xattr::kDeleteFrom);
  } catch (const std::exception& e) {
    // An item that is gone answers 404 and one reached through a link 403; other failures answer
    // 500 with the client's URL path in the message.
    if (vask::errors::HasCode(e, "ENOENT") || vask::errors::HasCode(e, "ENOTDIR")) return AnswerNull(c, 404);
    if (vask::errors::HasCode(e, "ELOOP") || vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot)) {
      deps_.log.Warnf("restore below a link refused: {}", e.what());
      return AnswerNull(c, 403);
    }
    deps_.log.Errorf("get deleted from err: {}", e.what());
    return c.InternalError(AboutItem("get deleted from err", url_path, e));
  }
  if (mark) {
    // Only a starting value: either the parse below overwrites it or the handler returns.
    zdpath::DriveFilePath from = path->Dir();
    try {
      from = shared::ParseURLPath(deps_.services->Paths(), user->username, *mark, deps_.services->DrivePathByIDFn());
    } catch (const std::exception& e) {
      deps_.log.Errorf("invalid deleted from url path ({}): {}", *mark, e.what());
      // A mark that is present but does not parse stops the restore; there is no fallback to the
      // default folder in that case.
      return c.InternalError(e);
    }
    // The mark is text stored on the item, so its folder is taken only if it lies in the data of
    // this same drive. A mark naming another drive, a trash or a snapshot is ignored, and the
    // default folder from above stays.
    if (from.SameDrive(&*path) && !from.IsTrash() && !from.IsSnapshot()) folder = from;
  }
  zdpath::DriveFilePath target = folder;
  try {
    // A missing folder is not created again: "a/b.txt" whose folder "a" is gone is restored as
    // "/b.txt" at the data root.
    if (FolderExists(folder)) {
      target = folder.NewJoinedPath(path->BaseName());
    } else {
      target = drive->GetDataPath("/" + path->BaseName());
    }
  } catch (const std::exception& e) {
    // The folder it came from is now a link out of the drive (or one that
    // loops): nothing is restored through it, as nothing is listed.
    if (vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot) || vask::errors::HasCode(e, "ELOOP")) {
      deps_.log.Warnf("restore into a folder behind a link refused: {}", e.what());
      return AnswerNull(c, 403);
    }
    deps_.log.Errorf("stat restore path failed: {}", e.what());
    return c.InternalError(AboutItem("stat restore path failed", url_path, e));
  }

  // The move reports the path it ended at, and the steps after it use that path instead of target.
  auto [final_path, status] = deps_.files->MoveResourceToOrFromTrashcan(path->String(), target.String(), override);
  if (status != 200) return AnswerNull(c, status);
  std::optional<zdpath::DriveFilePath> restored;
  try {
    restored = drive->ParseFilePath(final_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to parse final restore path ({}): {}", final_path, e.what());
    return c.InternalError(AboutItem("failed to parse final restore path", url_path, e));
  }
  const zdpath::DriveFilePath trashed = *path;
  const zdpath::DriveFilePath now = *restored;
  // The paths are captured by copy because the request's locals may be gone when this runs. The
  // thumbnail is moved first, since the notification reads the modification time of the thumbnail
  // at its new place. If the move throws, Spawn's wrapper logs it and no thumbnail is announced.
  Spawn([this, trashed, now] {
    if (deps_.thumbnails) {
      deps_.thumbnails->Move(vask::ctx::Background(), trashed, now);
    } else {
      deps_.log.Debugf("no thumbnail manager, thumbnail of {} not moved", trashed.String());
    }
    const auto& notifier = deps_.services->deps().notifications;
    if (!notifier) {
      deps_.log.Debugf("no client notification manager, thumbnail attachment of {} not announced", now.String());
      return;
    }
    model::Time mtime{};
    try {
      mtime = drives::Stat(now.ThumbnailPath()).m_time;
    } catch (const std::exception&) {
      // The zero time stands for a restored item without a thumbnail.
    }
    try {
      notifier->NotifyClients(notifier->NewResAttchCreateEvents(now, shared::ToURLPath(now), "thumbnail", mtime));
    } catch (const std::exception& e) {
      deps_.log.Errorf("send thumbnail attachment notification failed: {}", e.what());
    }
  });
  // The closure holds its own reference to the services. As a separate task, this notification is
  // still sent when the thumbnail move fails.
  auto services = deps_.services;
  Spawn([services, trashed, now] { services->SendResUpdateNotification(trashed, now); });
  if (deps_.activities) {
    deps_.activities->ReportMove(user->basic.id.String(), trashed.String(), now.String());
  } else {
    deps_.log.Debugf("no file activity journal, restore of {} not recorded", trashed.String());
  }
  // The marks describe a stay in the trash, so they go only after the move has succeeded. Each has
  // its own try, so failing to remove one does not keep the other; the failures are ignored
  // because the item is already restored.
  for (const char* name : {xattr::kDeleteBy, xattr::kDeleteFrom}) {
    try {
      RemoveMark(now, name);
    } catch (const std::exception&) {
    }
  }
  try {
    c.JSON(200, resp::NewSingleResponse(model::TransferPath{shared::ToURLPath(now)}, resp::kBrief));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void TrashcanAPIHandler::DeleteTrashResources(Context& c) {
  const std::string url_path = URLPathParam(c);
  auto user = Open(c, "delete trash resources", url_path);
  if (!user) return;
  auto path = Parse(c, *user, url_path);
  if (!path) return;
  if (!IsDriveTrash(*path)) {
    deps_.log.Warnf("invalid path location: {}", url_path);
    return c.Forbidden();
  }
  if (!CheckSharedPermission(c, *user, *path, model::PermissionDelete)) return;

  // The trash root is replaced by its direct entries, so emptying the trash leaves the root folder
  // itself in place. Any other path becomes a list of one, and both cases share the loop below.
  std::vector<zdpath::DriveFilePath> items;
  if (path->IsRootDir()) {
    try {
      items = GetFilePathsInDir(*path);
    } catch (const std::exception& e) {
      deps_.log.Errorf("get file list in dir err: {}", e.what());
      return c.InternalError(e);
    }
  } else {
    items.push_back(*path);
  }
  int failed = 0;
  for (const auto& item : items) {
    const std::string full = item.String();
    // Must be asked before the deletion, since afterwards there is nothing left to look at. If the
    // lookup fails, the item is journaled as a file and the deletion is still attempted.
    bool is_dir = false;
    try {
      is_dir = deps_.files->GetResourceNoExpand(full).item.is_dir;
    } catch (const std::exception& e) {
      deps_.log.Warnf("get resource for deletion failed: {}", e.what());
    }
    const int status = deps_.files->DeleteResource(full);
    // A single item refused (a path below a link of the trash) or not in
    // the trash at all is answered as such, not as a failure.
    if ((status == 403 || status == 404) && !path->IsRootDir()) return AnswerNull(c, status);
    // When emptying the trash, a failed item is counted and the loop goes on. With three entries
    // of which one fails, two are deleted, failed is 1 and the answer is 500.
    if (status != 200) {
      ++failed;
      continue;
    }
    auto services = deps_.services;
    Spawn([this, item] {
      if (!deps_.thumbnails) {
        deps_.log.Debugf("no thumbnail manager, thumbnail of {} not deleted", item.String());
        return;
      }
      try {
        deps_.thumbnails->Delete(vask::ctx::Background(), item);
      } catch (const std::exception& e) {
        // Having no thumbnail to delete is normal, so only other failures are logged.
        if (!vask::errors::HasCode(e, "ENOENT") && vask::errors::KindOf(e) != Kind::kNotFound) {
          deps_.log.Errorf("failed to delete thumbnail: {}", e.what());
        }
      }
    });
    Spawn([services, item] { services->SendResDeleteNotification(item); });
    if (deps_.activities) {
      deps_.activities->ReportDelete(user->basic.id.String(), full, is_dir);
    } else {
      deps_.log.Debugf("no file activity journal, deletion of {} not recorded", full);
    }
  }
  // An already empty trash never enters the loop, so failed stays 0 and the answer is 200.
  AnswerNull(c, failed == 0 ? 200 : 500);
}

}  // namespace sundrel::api::trashcan
