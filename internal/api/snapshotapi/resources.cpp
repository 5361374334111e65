/*
 * Answers two requests about items inside a snapshot: reading one and copying one back into the
 * live drive. Both run as a chain of guards that send their own error answer and end the handler,
 * so their order decides which error a client sees: storage, caller, path, rights, then the item.
 * Reading looks up the snapshot's row and may unlock the drive before it fetches the item.
 * Restoring stats the item first, to prove it exists and learn its owner, then checks the quota
 * and copies. The handlers share only the injected dependencies.
 */
#include "internal/api/snapshotapi/resources.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/url_path.h"
#include "internal/model/drivepath/path.h"
#include "internal/filebrowser/client.h"
#include "internal/filebrowser/entries.h"
#include "internal/model/user.h"
#include "internal/zdpath/beneath.h"
#include "pkg/osext/osext.h"
#include "vask/ctx/context.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"
#include "vask/strings/strings.h"

namespace sundrel::api::snapshotapi {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

struct RestoreSnapshotResourceReq {
  std::string url_path;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = RestoreSnapshotResourceReq;
    // No key of its own: "urlPath" and any other letter case match.
    return vask::meta::Record("restoreSnapshotResourceReq", F("URLPath", "URLPath", &R::url_path, "required"));
  }
};

// The body is the JSON literal null, so the status code alone carries the outcome.
void AnswerNull(Context& c, int status) { c.JSON(status, nlohmann::json(nullptr)); }

// Shares status 403 with the refusal of an escaping link, but has a message in its body where that
// one has null, so a client can tell the two apart.
void AnswerInsufficientQuota(Context& c) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = resp::Error{"insufficient disk quota", {}, std::nullopt};
  c.JSON(403, std::move(out));
}

// Whether the drive of a snapshot path has the snapshot: the snapshots the
// routes list are their rows, and one deleted or never taken has none while
// its folder may be missing or still being removed.
bool HasSnapshotRow(vask::database::Executor& db, const zdpath::DrivePath& drive, const std::string& snapshot_id) {
  // The queries cast the id to uuid, and PostgreSQL raises an error on malformed text. Parsing
  // first turns such an id into "no row", hence a 404 in GetResources instead of a 500.
  if (!model::Uuid::Parse(snapshot_id)) return false;
  // The id alone is not enough: the join ties the snapshot to the drive named in the path, so an
  // id that belongs to another drive finds no row.
  if (drive.IsPersonal()) {
    return db.QueryRow("SELECT 1 FROM personal_drive_snapshots s JOIN users u ON u.id = s.user_id "
                       "WHERE s.id = $1::uuid AND u.username = $2",
                       {snapshot_id, drive.DriveName()})
        .has_value();
  }
  return db.QueryRow("SELECT 1 FROM shared_drive_snapshots s JOIN shared_drives d ON d.id = s.shared_drive_id "
                     "WHERE s.id = $1::uuid AND d.name = $2",
                     {snapshot_id, drive.DriveName()})
      .has_value();
}

}  // namespace

SnapshotResourceAPI::SnapshotResourceAPI(ResourceDeps deps) : deps_(std::move(deps)) {}

// One provisioned pool is enough: states {1, 2} pass, {1} and an empty list do not. A failed or
// unset read leaves the list empty and so ends in the same not-ready answer.
bool SnapshotResourceAPI::StorageReady(Context& c) const {
  std::vector<int> states;
  try {
    if (deps_.pool_states) states = deps_.pool_states();
  } catch (const std::exception& e) {
    deps_.log.Errorf("get storage pool states: {}", e.what());
  }
  if (std::find(states.begin(), states.end(), 2) != states.end()) return true;
  c.InternalError(frame::ErrStorageNotReady());
  return false;
}

// Both handlers dereference deps_.services without a check of their own after this call, because a
// null one is caught here. Keep the call ahead of any other use of the services.
std::optional<std::string> SnapshotResourceAPI::Username(Context& c, const std::string& caller) const {
  try {
    if (!deps_.services) throw Error(Kind::kUnavailable, "handler services are not available");
    return deps_.services->GetUserByID(caller).username;
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get username: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
}

// False means the answer has been sent, as an internal error when the check failed or as forbidden
// when the user is no manager, so callers just return.
bool SnapshotResourceAPI::Manager(Context& c, const std::string& caller) const {
  bool manager = false;
  try {
    if (!deps_.check_manager) throw Error(Kind::kUnavailable, "manager check is not available");
    manager = deps_.check_manager(model::Uuid::MustParse(caller));
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    c.InternalError(e);
    return false;
  }
  if (!manager) c.Forbidden();
  return manager;
}

void SnapshotResourceAPI::GetResources(Context& c) const {
  if (!StorageReady(c)) return;
  const std::string url_path = c.Req().vars["urlPath"];
  std::string caller;
  try {
    caller = frame::ParseAuthUser(c).first.unique_id;
  } catch (const std::exception&) {
    return;  // answered
  }
  deps_.log.Infof("get snapshot resources, path: {}, userID: {}", url_path, caller);
  const auto username = Username(c, caller);
  if (!username) return;
  std::optional<zdpath::DriveFilePath> item;
  try {
    // The URL path is read twice: this gives the item to open, while the path helper below gives
    // the location by which live paths are turned away.
    item = shared::ParseURLPath(deps_.services->Paths(), *username, url_path, deps_.services->DrivePathByIDFn());
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to parse url path: {}", e.what());
    return c.BadRequest(e);
  }
  std::optional<model::drivepath::PathHelper> helper;
  try {
    helper = model::drivepath::NewPathHelper(deps_.services->Paths(), deps_.root_dir, *username, url_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("invalid path: {}", url_path);
    return c.BadRequest(e);
  }
  const auto location = helper->GetLocation();
  if (location != model::drivepath::Location::kMyDriveSnapshot && location != model::drivepath::Location::kSharedDriveSnapshot) {
    deps_.log.Warnf("not a snapshot: {}", url_path);
    return c.BadRequest(frame::ErrInvalidPath());
  }
  if (location == model::drivepath::Location::kSharedDriveSnapshot) {
    // Asked before the row lookup, so a user who is no manager gets 403 whether or not the
    // snapshot exists.
    if (!Manager(c, caller)) return;
  }
  try {
    const auto& db = deps_.services->deps().db;
    if (!db) throw Error(Kind::kUnavailable, "no database");
    // Comes before the unlock and the read, so a snapshot without a row is answered 404 even if
    // its folder is still on disk.
    if (!HasSnapshotRow(*db, *item->GetDrivePath(), item->SnapshotID())) {
      deps_.log.Warnf("user ({}) get resource of a snapshot that is not there: {}", caller, url_path);
      return AnswerNull(c, 404);
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("look up snapshot of {}: {}", url_path, e.what());
    return c.InternalError(Error(Kind::kInternal, "internal error"));
  }
  // Must precede GetResource, which could not read an encrypted drive's files while they are
  // locked.
  if (deps_.unlocker) {
    try {
      auto drive = item->GetDrivePath();
      deps_.unlocker->CheckAndUnlockDriveV2(*drive);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to check and unlock snapshot: {}", e.what());
      return c.InternalError(Error(Kind::kInternal, "internal error"));
    }
  }
  model::Resource resource;
  try {
    resource = deps_.services->GetResource(*item);
  } catch (const std::exception& e) {
    deps_.log.Errorf("user ({}) get resource failed: {}", caller, e.what());
    return AnswerNull(c, filebrowser::ErrToStatusCode(&e));
  }
  try {
    c.JSON(200, resp::NewSingleResponse(resource, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

void SnapshotResourceAPI::RestoreResource(Context& c) const {
  if (!StorageReady(c)) return;
  std::string caller;
  try {
    caller = frame::ParseAuthUser(c).first.unique_id;
  } catch (const std::exception&) {
    return;  // answered
  }
  RestoreSnapshotResourceReq req;
  try {
    c.BindBody(req);
    // A value of spaces is not an empty string, so it is trimmed first: "  " becomes "" and is a
    // bad request, as a body that does not bind is.
    if (vask::strings::Trim(req.url_path).empty()) throw Error(Kind::kInvalid, "urlPath must not be blank");
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  deps_.log.Infof("restore snapshot resource, path: {}, userID: {}", req.url_path, caller);
  const auto username = Username(c, caller);
  if (!username) return;
  std::optional<zdpath::DriveFilePath> src;
  try {
    src = shared::ParseURLPath(deps_.services->Paths(), *username, req.url_path, deps_.services->DrivePathByIDFn());
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid path: {}", req.url_path);
    return c.BadRequest(e);
  }
  // The snapshot's root is refused along with live paths: this route takes back one item, not the
  // whole drive.
  if (!src->IsSnapshot() || src->IsRootDir()) {
    deps_.log.Warnf("invalid snapshot url path: {}", req.url_path);
    return c.BadRequest(frame::ErrInvalidPath());
  }
  const auto& drive = src->GetDrivePath();
  // Shared drives need a manager and a personal drive its own user, so a manager cannot restore
  // into someone else's. A drive of neither kind also ends in the 403.
  if (drive->IsShared()) {
    if (!Manager(c, caller)) return;
  } else if (!drive->IsPersonal() || drive->DriveName() != *username) {
    return c.Forbidden();
  }
  // The owner is read from the item itself, opened beneath the snapshot's
  // root without following a link.
  std::string owner;
  // The inner try deals with the account lookup alone. Its "not found" falls back to the caller,
  // and any other failure is rethrown to the outer handlers, where stat errors arrive too.
  try {
    const struct stat st = filebrowser::StatInDrive(*src);
    try {
      owner = deps_.lookup_username ? deps_.lookup_username(std::to_string(st.st_uid))
                                    : osext::GetOwnerByFileInfo(&st);
    } catch (const std::exception& e) {
      // A numeric id without an account: the copy belongs to the caller.
      if (vask::errors::KindOf(e) != Kind::kNotFound) throw;
      deps_.log.Warnf("use current user {} as fileowner of {}", *username, src->String());
      owner = *username;
    }
  } catch (const std::exception& e) {
    // A link on the way whose target lies outside the snapshot is refused,
    // as reading the item through it is.
    if (vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot)) {
      deps_.log.Warnf("restore below a link refused: {}", e.what());
      return AnswerNull(c, 403);
    }
    // The answer names the item as the caller gave it, never the
    // snapshot's place on the server.
    if (vask::errors::HasCode(e, "ENOENT") || vask::errors::HasCode(e, "ENOTDIR")) {
      deps_.log.Warnf("snapshot item not found: {}", e.what());
      return c.NotFound(fmt::format("{} not found", req.url_path));
    }
    deps_.log.Errorf("failed to get src owner err: {}", e.what());
    return c.InternalError(Error(Kind::kInternal, "failed to read the snapshot item"));
  }
  // The item must be in the snapshot before its size is checked.
  const zdpath::DriveFilePath target = batchops::GetRestorePath(*src);
  // Only the quota code becomes the 403 with a message. Other failures say nothing about space and
  // are answered as internal errors with a fixed text, the cause going to the log.
  try {
    deps_.services->CheckCopyMoveQuota(*src, target, "copy");
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, frame::kErrInsufficientDiskQuota)) {
      deps_.log.Warnf("the size of the source({}) exceeds the destination({})'s available space", src->String(),
                      target.String());
      return AnswerInsufficientQuota(c);
    }
    deps_.log.Errorf("failed to check storage limit: {}", e.what());
    return c.InternalError(Error(Kind::kInternal, "failed to check storage limit"));
  }
  // True when the item returns to its old path: "docs/a.txt" to "docs/a.txt" is in place, while a
  // target of "a.txt" at the top of the drive is not.
  const bool in_place = target.FilePath() == src->FilePath();
  // The copy runs to its end even when the client leaves.
  const int status = batchops::CopyFromSnapshot(deps_.copy, vask::ctx::Background(), owner, *src, target, in_place,
                                                caller, src->SnapshotID());
  // The copy reports its outcome as an HTTP status, which goes out as it stands.
  AnswerNull(c, status);
}

}  // namespace sundrel::api::snapshotapi
