#include "internal/api/resources/resources.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/errors.h"
#include "internal/api/shared/caller.h"
#include "internal/api/shared/services.h"
#include "internal/api/shared/url_path.h"
#include "internal/filebrowser/client.h"
#include "internal/model/file_resource.h"
#include "internal/workarounds/workarounds.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"

namespace sundrel::api::resources {
namespace {

namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

constexpr unsigned kFolderMode = 0770;
constexpr auto kNFSRepairTimeLimit = std::chrono::minutes(30);
// Decimal gigabytes, as the listing shows a drive's quota.
constexpr std::int64_t kGigabyte = 1'000'000'000;

void AnswerNull(Context& c, int status) { c.JSON(status, nlohmann::json(nullptr)); }

// A failure met on a symbolic link that leads out of the drive.
bool LeavesDrive(const std::exception& e) {
  return vask::errors::HasCode(e, "ELOOP") || vask::errors::HasCode(e, vask::errors::codes::kPathEscapesRoot);
}

template <typename T>
void AnswerDetail(Context& c, const T& record) {
  try {
    c.JSON(200, resp::NewSingleResponse(record, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// The item named by the request below the drive's data root.
zdpath::DriveFilePath DataItem(const zdpath::DrivePathPtr& drive, const std::string& resource_path) {
  return drive->GetDataPath("/" + resource_path);
}

// Its place in the drive's trash: the trash root joined with its base name.
zdpath::DriveFilePath TrashPlace(const zdpath::DriveFilePath& item) {
  return item.GetDrivePath()->GetTrashPath("/" + item.BaseName());
}

}  // namespace

ResourcesAPIHandler::ResourcesAPIHandler(Deps deps) : deps_(std::move(deps)) {}

std::optional<ResourcesAPIHandler::Request> ResourcesAPIHandler::Open(Context& c, bool shared,
                                                                      const char* what) const {
  if (!shared::StorageReady(c, deps_.pool_states)) return std::nullopt;
  Request r;
  const auto params = vask::http::requests::ParseParams(c.Req());
  if (auto it = params.find("resourcePath"); it != params.end()) r.resource_path = it->second;
  if (shared) {
    if (auto it = params.find("sharedDriveName"); it != params.end()) r.drive_name = it->second;
    deps_.log.Infof("{}: {}, path: {}", what, r.drive_name, r.resource_path);
  } else {
    deps_.log.Infof("{}, path: {}", what, r.resource_path);
  }
  try {
    auto [user, uuid] = frame::ParseAuthUser(c);
    r.user_id = boost::uuids::to_string(uuid);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
  try {
    if (shared) zdpath::ValidateFileName(r.drive_name);
    zdpath::ValidateRelPath(zdpath::Clean("/" + r.resource_path));
  } catch (const std::exception& e) {
    deps_.log.Warnf("invalid path: {}", r.resource_path);
    c.BadRequest(e);
    return std::nullopt;
  }
  if (!deps_.services || !deps_.files) {
    c.InternalError(Error(Kind::kUnavailable, "drive resources are not available"));
    return std::nullopt;
  }
  return r;
}

std::optional<std::pair<model::User, zdpath::DriveFilePath>> ResourcesAPIHandler::MyDriveItem(
    Context& c, const Request& r, const char* drive_error) const {
  model::User user;
  try {
    user = deps_.services->GetUserByID(r.user_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get username err: {}", e.what());
    c.Forbidden();
    return std::nullopt;
  }
  try {
    return std::make_pair(
        user, DataItem(zdpath::NewPersonalDrivePathByName(deps_.services->Paths(), user.username), r.resource_path));
  } catch (const std::exception& e) {
    // A user whose profile names no pool has no personal drive yet.
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      deps_.log.Warnf(fmt::runtime(drive_error), user.username, e.what());
      c.NotFound("personal drive not found");
      return std::nullopt;
    }
    deps_.log.Errorf(fmt::runtime(drive_error), user.username, e.what());
    c.InternalError(frame::ErrInternal());
    return std::nullopt;
  }
}

std::optional<zdpath::DriveFilePath> ResourcesAPIHandler::SharedDriveItem(Context& c, const Request& r,
                                                                          const model::Permission& permission,
                                                                          const model::Uuid& user_id,
                                                                          const char* drive_error) const {
  try {
    if (!deps_.services->CheckSharedDrivePermission(r.drive_name, {permission}, user_id)) {
      c.Forbidden();
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("check permission err: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
  try {
    if (deps_.services->CheckSharedDriveIsNFSIsolated(r.drive_name)) {
      shared::AnswerNFSIsolated(c);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    // Managers hold every permission on any name, so an unknown drive is
    // first met here, where its row is read.
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      deps_.log.Warnf("shared drive {} not found: {}", r.drive_name, e.what());
      c.NotFound("shared drive not found");
      return std::nullopt;
    }
    deps_.log.Errorf("failed to check NFS isolation: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
  try {
    return DataItem(zdpath::NewSharedDrivePathByName(deps_.services->Paths(), r.drive_name), r.resource_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf(fmt::runtime(drive_error), r.drive_name, e.what());
    c.InternalError(frame::ErrInternal());
    return std::nullopt;
  }
}

int ResourcesAPIHandler::ReadFailureStatus(const std::exception& e) const {
  return LeavesDrive(e) ? 403 : deps_.files->ErrToStatusCode(&e);
}

void ResourcesAPIHandler::SendDriveError(Context& c, const std::exception& e) const {
  if (!frame::SendError(c, e)) c.InternalError(frame::ErrInternal());
}

void ResourcesAPIHandler::Create(Context& c, const model::User& user, const zdpath::DriveFilePath& folder,
                                 const char* what) const {
  try {
    // Private to the owner's account and the drive's group; each level made
    // here is given to the caller's account.
    deps_.files->MkdirAll(user.username, folder.String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to create {} resource: {}", what, e.what());
    if (LeavesDrive(e)) return c.Forbidden();
    // A parent that is missing or is a file is the caller's mistake, as the
    // v2 folder route answers it.
    if (vask::errors::HasCode(e, "ENOENT") || vask::errors::HasCode(e, "ENOTDIR")) {
      return c.NotFound("parent folder not found");
    }
    return SendDriveError(c, e);
  }
  if (deps_.report_create) deps_.report_create(user.basic.id.String(), folder.String());
  deps_.services->Spawn([services = deps_.services, folder] { services->SendResCreateNotification(folder); });
  AnswerNull(c, 200);
}

void ResourcesAPIHandler::MoveToTrash(Context& c, const model::User& user, const zdpath::DriveFilePath& item) const {
  auto [final_path, status] = deps_.services->MoveToTrashcan(user.basic.id.String(), user.username, item,
                                                             TrashPlace(item));
  if (status != 200 || !final_path) return AnswerNull(c, status == 200 ? 500 : status);
  AnswerDetail(c, model::TransferPath{shared::ToURLPath(*final_path)});
}

void ResourcesAPIHandler::GetResources(Context& c) {
  auto r = Open(c, false, "get resources");
  if (!r) return;
  auto found = MyDriveItem(c, *r, "failed to get drive path from user ({}): {}");
  if (!found) return;
  const auto& [user, item] = *found;
  try {
    AnswerDetail(c, deps_.services->GetResource(item));
  } catch (const std::exception& e) {
    deps_.log.Errorf("user ({}) get resource failed: {}", user.basic.id.String(), e.what());
    AnswerNull(c, ReadFailureStatus(e));
  }
}

void ResourcesAPIHandler::DeleteResource(Context& c) {
  auto r = Open(c, false, "delete resource");
  if (!r) return;
  auto found = MyDriveItem(c, *r, "failed to get drive path from user ({}): {}");
  if (!found) return;
  const auto& [user, item] = *found;
  // The data root is the drive itself, never an item of its trash.
  if (item.IsRootDir()) return c.Forbidden();
  MoveToTrash(c, user, item);
}

void ResourcesAPIHandler::CreateResource(Context& c) {
  auto r = Open(c, false, "create resource");
  if (!r) return;
  auto found = MyDriveItem(c, *r, "failed to get drive path for personal drive ({}): {}");
  if (!found) return;
  Create(c, found->first, found->second, "mydrive");
}

void ResourcesAPIHandler::GetSharedResources(Context& c) {
  auto r = Open(c, true, "get shared drive resources");
  if (!r) return;
  const auto user_id = model::Uuid::MustParse(r->user_id);
  auto item = SharedDriveItem(c, *r, model::PermissionView, user_id, "failed to get drive path for shared drive ({}): {}");
  if (!item) return;
  model::Resource res;
  try {
    res = deps_.services->GetResourceAndHandleNFSPermissionError(*item);
  } catch (const std::exception& e) {
    deps_.log.Errorf("user ({}) get shared drive resource failed: {}", r->user_id, e.what());
    return AnswerNull(c, ReadFailureStatus(e));
  }
  try {
    const auto& zdc = deps_.services->deps().zdc;
    if (!zdc) throw Error(Kind::kUnavailable, "no configuration daemon");
    if (auto q = zdc->DriveQuotaGet(item->GetDrivePath()->String(), true)) {
      res.quota = q->limit / kGigabyte;
      res.usage = q->usage;
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get quota err: {}", e.what());
    res.quota = 0;
    res.usage = 0;
  }
  AnswerDetail(c, res);
}

void ResourcesAPIHandler::CreateSharedResource(Context& c) {
  auto r = Open(c, true, "create shared drive resource");
  if (!r) return;
  model::User user;
  try {
    user = deps_.services->GetUserByID(r->user_id);
  } catch (const std::exception&) {
    return c.Forbidden();
  }
  if (user.username.empty()) return c.Forbidden();
  auto item = SharedDriveItem(c, *r, model::PermissionUpload, user.basic.id,
                              "failed to get drive path for shared drive ({}): {}");
  if (!item) return;
  if (!item->Dir().IsRootDir()) deps_.services->RepairNFSParentPermission(*item, "creating folder");
  Create(c, user, *item, "shared drive");
}

void ResourcesAPIHandler::DeleteSharedResource(Context& c) {
  auto r = Open(c, true, "delete shared drive resource");
  if (!r) return;
  model::User user;
  try {
    user = deps_.services->GetUserByID(r->user_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user err: {}", e.what());
    if (vask::errors::HasCode(e, frame::kErrAccess)) return c.Forbidden();
    return c.InternalError(e);
  }
  auto item = SharedDriveItem(c, *r, model::PermissionDelete, user.basic.id,
                              "failed to get drive path for drive '{}': {}");
  if (!item) return;
  if (item->IsRootDir()) return c.Forbidden();
  if (!item->Dir().IsRootDir()) deps_.services->RepairNFSParentPermission(*item, "moving to trash");
  // Entries NFS clients wrote may deny the move; the walk starts from the
  // item itself, opened beneath the drive root without following it.
  try {
    auto start = zdpath::OpenInDrive(*item, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    workarounds::CheckNFSPermissionAndChmodAllAt(start.Get(), item->String(), kNFSRepairTimeLimit,
                                                 deps_.nfs_user_id);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to change folder/file ({}) permission before moving to trash: {}", item->String(),
                    e.what());
  }
  MoveToTrash(c, user, *item);
}

}  // namespace sundrel::api::resources
