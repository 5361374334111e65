// The snapshot storage figures of personal and shared drives and of single
// snapshots, as the configuration daemon measures them.
#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/storagev1/errors.h"
#include "internal/api/storagev1/storagev1.h"
#include "internal/storage/model.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::storagev1 {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;

// Answers 409 with a body that carries only an error. The text is the same for every cause, so the
// routes log the exception before they call this.
void CoverageRefused(vask::http::router::Context& c) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = resp::Error{.message = std::string(kErrSnapshotCoverageUnavailable)};
  c.JSON(409, out);
}

// Last step of the routes that obtained figures. The body is built inside the try, so a failure
// while rendering it becomes a 500 instead of an exception leaving the route.
void Figures(vask::http::router::Context& c, const model::SnapshotStorageInfo& info) {
  try {
    c.JSON(200, resp::NewSingleResponse(info, resp::kBrief));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// Checks that a collaborator is set and returns it, so the call site can invoke it in the same
// expression. An empty function throws kUnavailable with a text such as "user lookup is not
// available" instead of std::bad_function_call. Each use belongs inside a try, whose catch chooses
// the answer.
template <class F>
auto Call(const F& f, const char* what) {
  if (!f) throw Error(Kind::kUnavailable, std::string(what) + " is not available");
  return f;
}

}  // namespace

bool StorageAPIHandler::IsZFS() const {
  return deps_.file_system_type == storage::kFileSystemTypeZFS;
}

// On false the response is already written: 500 when the check itself failed, 403 when the caller
// is no manager. A route must then return at once and not answer again.
bool StorageAPIHandler::RequireManager(vask::http::router::Context& c, const Uuid& caller) const {
  bool manager = false;
  try {
    if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
    manager = access::CheckManager(*deps_.db_service, caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    c.InternalError(e);
    return false;
  }
  if (!manager) {
    deps_.log.Errorf("access {}: {}", kErrProhibited, caller.String());
    c.Forbidden();
    return false;
  }
  return true;
}

void StorageAPIHandler::GetSnapshotStorageInfo(vask::http::router::Context& c) const {
  try {
    frame::ParseAuthUser(c);
  } catch (const std::exception&) {
    // ParseAuthUser has already answered when it throws; writing anything here would be a second
    // response.
    return;
  }
  c.JSON(501, vask::meta::Any(nullptr));
}

// No manager check is needed, because the user looked up is the caller and the route takes no
// other id. The lookup comes before the file system check, so a failing lookup answers 500 even
// where the file system is not ZFS.
void StorageAPIHandler::GetPersonalDriveSnapshotStorageInfo(vask::http::router::Context& c) const {
  Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return;
  }
  deps_.log.Infof("get personal drive snapshot storage info: {}", caller.String());
  model::User user;
  try {
    user = Call(deps_.user_by_id, "user lookup")(caller.String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user err: {}", e.what());
    return c.InternalError(e);
  }
  if (!IsZFS()) return c.Forbidden();
  model::SnapshotStorageInfo info;
  try {
    // Coverage is asked for by user name, while the sign-in gives only an id; hence the user
    // lookup first. An unset function throws inside this try as well and so ends in the same 409
    // as a failed measurement.
    info = Call(deps_.personal_drive_coverage, "snapshot coverage")(user.username);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get personal drive snapshot storage info of {} err: {}", user.username, e.what());
    return CoverageRefused(c);
  }
  Figures(c, info);
}

void StorageAPIHandler::GetUserPersonalDriveSnapshotStorageInfo(vask::http::router::Context& c) const {
  Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return;
  }
  const std::string user_id = c.Req().vars["userId"];
  deps_.log.Infof("get personal drive snapshot storage info of {}: {}", user_id, caller.String());
  // The manager check precedes the user lookup, so a caller who is no manager gets 403 whether or
  // not the id names a user.
  if (!RequireManager(c, caller)) return;
  if (!IsZFS()) return c.Forbidden();
  model::User user;
  try {
    user = Call(deps_.user_by_id, "user lookup")(user_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user err: {}", e.what());
    // An id that names no user is the caller's mistake.
    if (vask::errors::HasCode(e, frame::kErrAccess)) return c.NotFound(fmt::format("user {} not found", user_id));
    return c.InternalError(e);
  }
  std::map<std::string, model::SnapshotStorageInfo> figures;
  try {
    // Passes a list of one name and gets a map keyed by user name, so the figures still have to be
    // picked out by that name below.
    figures = Call(deps_.personal_drives_coverage, "snapshot coverage")({user.username});
  } catch (const std::exception& e) {
    deps_.log.Errorf("get personal drive snapshot storage info of {} err: {}", user.username, e.what());
    return CoverageRefused(c);
  }
  auto it = figures.find(user.username);
  // The user was found above, so a missing entry is not a wrong id in the request: it answers 500,
  // where the shared drive route answers 404.
  if (it == figures.end()) return c.InternalError(Error(Kind::kNotFound, std::string(kErrNotFound)));
  Figures(c, it->second);
}

void StorageAPIHandler::GetSharedDriveSnapshotStorageInfo(vask::http::router::Context& c) const {
  Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return;
  }
  const std::string name = c.Req().vars["sharedDriveName"];
  deps_.log.Infof("get shared drive {} snapshot storage info: {}", name, caller.String());
  if (!RequireManager(c, caller)) return;
  if (!IsZFS()) return c.Forbidden();
  std::map<std::string, model::SnapshotStorageInfo> figures;
  try {
    // The name goes in as the route gives it, with no lookup beforehand. Whether the drive exists
    // shows only in the result: asking for "Photos" and getting a map without "Photos" leads to
    // the 404 below, while an exception leads to 409.
    figures = Call(deps_.shared_drives_coverage, "snapshot coverage")({name});
  } catch (const std::exception& e) {
    deps_.log.Errorf("get shared drive snapshot storage info of {} err: {}", name, e.what());
    return CoverageRefused(c);
  }
  // A name that resolves to no drive path: no such drive.
  auto it = figures.find(name);
  if (it == figures.end()) return c.NotFound(fmt::format(kErrDriveNotFoundFormat, name));
  Figures(c, it->second);
}

// Works in a fixed order: find the drive, check the caller's access by the drive's type, check the
// file system, then measure. Being a manager opens nothing here, and a caller refused by the
// access check never causes a measurement.
void StorageAPIHandler::GetDriveSingleSnapshotStorageInfo(vask::http::router::Context& c) const {
  Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return;
  }
  const std::string drive_id = c.Req().vars["driveId"];
  const std::string snapshot_id = c.Req().vars["snapshotId"];
  deps_.log.Infof("get snapshot {} storage info of drive {}: {}", snapshot_id, drive_id, caller.String());
  drives::Drive drive;
  try {
    drive = Call(deps_.get_drive, "drive registry")(drive_id);
  } catch (const Error& e) {
    // The kind separates an unknown drive id (404) from a failing registry (500), which is why
    // Error is caught ahead of std::exception. Both 500 answers carry a fixed text; the cause goes
    // to the log only.
    if (e.kind() == Kind::kNotFound) return c.NotFound(fmt::format(kErrDriveNotFoundFormat, drive_id));
    deps_.log.Errorf("get drive {} err: {}", drive_id, e.what());
    return c.InternalError(Error(Kind::kInternal, std::string(kErrInternal)));
  } catch (const std::exception& e) {
    deps_.log.Errorf("get drive {} err: {}", drive_id, e.what());
    return c.InternalError(Error(Kind::kInternal, std::string(kErrInternal)));
  }
  if (drive.IsPersonalDrive()) {
    model::User user;
    try {
      // The user's applied profile id is compared with the route's drive id as text, so the id
      // must be spelled exactly as String() writes it; any other spelling gets 403.
      user = Call(deps_.user_details, "user details")(caller);
    } catch (const std::exception& e) {
      deps_.log.Errorf("get user details err: {}", e.what());
      return c.InternalError(e);
    }
    // Managers too see only their own personal drive's snapshots.
    if (user.applied_policy_id.String() != drive_id) return c.Forbidden();
  } else if (drive.IsSharedDrive()) {
    bool allowed = false;
    try {
      // The permission is looked up by the drive's name, not by the id in the route, so it depends
      // on the registry read above.
      allowed = Call(deps_.shared_drive_permission, "shared drive permission")(drive.name, {model::PermissionView},
                                                                                caller);
    } catch (const std::exception& e) {
      deps_.log.Errorf("check shared drive permission err: {}", e.what());
      return c.InternalError(e);
    }
    if (!allowed) return c.Forbidden();
  } else {
    // A USB drive has no snapshots to measure, and nobody's view of it is
    // checked here.
    return c.Forbidden();
  }
  if (!IsZFS()) return c.Forbidden();
  model::SnapshotStorageInfo info;
  try {
    // The pointer may be null and is dereferenced on the next line. Throwing here sends that case
    // to the 409 below.
    if (!deps_.service_paths) throw Error(Kind::kInternal, "no service paths");
    auto path = drive.DrivePath(*deps_.service_paths);
    // Set before SnapshotPath is called, because that call takes no argument and the path must
    // name this one snapshot.
    path->SetSnapshotID(snapshot_id);
    info = Call(deps_.snapshot_coverage, "snapshot coverage")(path->SnapshotPath());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get snapshot {} storage info err: {}", snapshot_id, e.what());
    return CoverageRefused(c);
  }
  Figures(c, info);
}

}  // namespace sundrel::api::storagev1
