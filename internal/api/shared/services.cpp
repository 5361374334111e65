#include "internal/api/shared/services.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/frame/errors.h"
#include "internal/filebrowser/entries.h"
#include "internal/workarounds/workarounds.h"
#include "pkg/osext/osext.h"
#include "internal/filesize/size.h"
#include "internal/systemevent/builders.h"
#include "internal/xattr/xattr.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"
#include "internal/nlpgo/helper/maps.h"
#include "proto/sysevent/activity_usbActivity.pb.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/errors/codes.h"
#include "vask/strings/strings.h"

namespace sundrel::api::shared {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

bool IsPermissionDenied(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code() == std::errc::permission_denied) return true;
  }
  return vask::errors::KindOf(e) == Kind::kForbidden;
}

std::optional<uid_t> SystemLookupUID(const std::string& name) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  return out->pw_uid;
}

// The process-wide console system id; 0 while unknown.
std::atomic<std::int64_t> g_sys_id{0};

}  // namespace

Services::Services(Deps deps) : deps_(std::move(deps)) { base_.logger = deps_.log; }

void Services::Spawn(std::function<void()> work) const {
  if (deps_.spawn) {
    deps_.spawn(std::move(work));
    return;
  }
  // Detached on purpose: the work may hold the last reference to these services.
  std::thread([w = std::move(work)] {
    try {
      w();
    } catch (...) {
    }
  }).detach();
}

void Services::RunOwn(std::function<void()> work) const {
  vask::workers::StartOrSpawn(deps_.spawn, tasks_, shared_from_this(), [w = std::move(work)](std::stop_token) {
    try {
      w();
    } catch (...) {
    }
  });
}

DrivePathByID Services::DrivePathByIDFn() const {
  auto registry = deps_.drives;
  const zdpath::ServicePaths* paths = deps_.service_paths;
  return [registry, paths](const std::string& id) -> zdpath::DrivePathPtr {
    if (!registry) throw Error(Kind::kUnavailable, "no drive registry");
    if (!paths) throw Error(Kind::kInternal, "no service paths");
    return registry->GetDrive(id).DrivePath(*paths);
  };
}

const zdpath::ServicePaths& Services::Paths() const {
  if (!deps_.service_paths) throw Error(Kind::kInternal, "no service paths");
  return *deps_.service_paths;
}

// --- drives ---------------------------------------------------------------

bool Services::IsDriveActive(const zdpath::DrivePath& drive) const {
  if (drive.IsShared()) return IsSharedDriveActive(drive.DriveName());
  if (drive.IsPersonal()) return IsPersonalDriveActive(drive.DriveName());
  return true;
}

bool Services::IsSharedDriveActive(const std::string& name) const {
  auto row = deps_.db->MustQueryRow("SELECT status FROM shared_drives WHERE name = $1 LIMIT 1", {name});
  return row.Get<std::string>(0) == "active";
}

bool Services::IsPersonalDriveActive(const std::string& username) const {
  auto row = deps_.db->MustQueryRow(
      "SELECT p.enable FROM users u JOIN policies p ON u.applied_policy_id = p.id WHERE u.username = $1 LIMIT 1",
      {username});
  return row.Get<bool>(0);
}

bool Services::CheckSharedDriveIsNFSIsolated(const std::string& name) const {
  auto row = deps_.db->MustQueryRow("SELECT nfs_isolated FROM shared_drives WHERE name = $1 LIMIT 1", {name});
  return row.Get<bool>(0);
}

bool Services::CheckSharedDrivePermission(const std::string& name, const std::vector<model::Permission>& permission_ids,
                                          const model::Uuid& user_id) const {
  if (!deps_.db_service || !deps_.directory) throw Error(Kind::kUnavailable, "permission check unavailable");
  return access::CheckSharedDrivePermission(*deps_.db_service, *deps_.directory, name, GetGroupIDsByUserID(user_id),
                                            permission_ids, user_id);
}

std::optional<drives::Drive> Services::MustGetDrive(vask::http::router::GroupContext& c,
                                                    const std::vector<drives::DriveQueryOption>& options) const {
  const std::string id = c.Param("driveId");
  if (id.empty()) {
    base_.AbortWithError(c, 400, "missing drive id", nullptr);
    return std::nullopt;
  }
  try {
    if (!deps_.drives) throw Error(Kind::kUnavailable, "no drive registry");
    return deps_.drives->GetDrive(id, options);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
      base_.AbortWithError(c, 404, "drive not found", &e);
    } else {
      base_.AbortWithInternalError(c, 500, "get drive failed", &e);
    }
    return std::nullopt;
  }
}

// --- users and groups -----------------------------------------------------

model::User Services::GetUserByID(const std::string& id) const {
  if (id.empty()) throw frame::ErrAccess();
  auto uuid = model::Uuid::Parse(id);
  if (!uuid) throw frame::ErrInvalidUserID();
  try {
    return access::GetUserByID(*deps_.db, *uuid);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) throw frame::ErrAccess();
    throw;
  }
}

model::User Services::GetUserDetails(const model::Uuid& id) const {
  model::User user;
  try {
    user = access::GetUserByID(*deps_.db, id);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound) ||
        vask::errors::HasCode(e, vask::database::kErrResourceNotFound)) {
      throw frame::ErrAccess();
    }
    throw;
  }
  if (!deps_.directory) throw Error(Kind::kUnavailable, "no identity directory");
  user.MergeNosUser(deps_.directory->GetUser(id.String()));
  return user;
}

model::OwnerMap Services::GetUserFullNameMap() const {
  model::OwnerMap out;
  try {
    if (!deps_.directory_users) throw Error(Kind::kUnavailable, "no identity directory");
    out = nlpgo::helper::GetUserFullNameMap(*deps_.directory_users);
  } catch (const std::exception& e) {
    if (!nlpgo::helper::EnsureOnlyErrSysUsername(e)) {
      deps_.log.Errorf("failed to get user full name map: {}", e.what());
      throw;
    }
    deps_.log.Warnf("failed to get some of the user: {}", e.what());
  }
  model::UserFullName nfs;
  nfs.first_name = "NFS";
  nfs.last_name = "User";
  nfs.full_name = "NFS User";
  out.insert_or_assign(std::string(kNFSUsername), nfs);
  return out;
}

std::vector<model::Uuid> Services::GetGroupIDsByUserID(const model::Uuid& user_id) const {
  std::vector<std::string> ids;
  try {
    if (!deps_.groups) throw Error(Kind::kUnavailable, "no group service");
    ids = deps_.groups->GetGroupIDsByUserID(user_id.String());
  } catch (const std::exception& e) {
    deps_.log.Warnf("get group ids by user id: {} failed: {}", user_id.String(), e.what());
    return {};
  }
  std::vector<model::Uuid> out;
  for (const auto& id : ids) {
    auto parsed = model::Uuid::Parse(id);
    if (!parsed) {
      deps_.log.Warnf("parse group: {} id to uuid failed: {}", id, "invalid UUID");
      continue;
    }
    out.push_back(*parsed);
  }
  return out;
}

// --- resources ------------------------------------------------------------

model::Resource Services::GetResourceWith(const Fetch& fetch, const zdpath::DriveFilePath& path) const {
  model::Resource res = fetch(path.String());
  try {
    auto owners = GetUserFullNameMap();
    try {
      res.FillOwnerInfoV2(owners);
    } catch (const std::exception& e) {
      deps_.log.Warnf("fill owner info err: {}", e.what());
    }
  } catch (const std::exception& e) {
    deps_.log.Warnf("get users from nlpgo err: {}", e.what());
  }
  auto drive = path.GetDrivePath();
  res.MapPath([&](const std::string& os_path) -> std::string {
    try {
      return ToURLPath(drive->ParseFilePath(os_path));
    } catch (const std::exception& e) {
      deps_.log.Errorf("mapping path got invalid file path '{}': {}", os_path, e.what());
      return "";
    }
  });
  if (path.IsRootDir()) res.item.SetItemNameExtByPath();
  return res;
}

model::Resource Services::GetResource(const zdpath::DriveFilePath& path) const {
  if (!deps_.files) throw Error(Kind::kUnavailable, "no file browser");
  auto files = deps_.files;
  try {
    return GetResourceWith([&](const std::string& p) { return files->GetResource(p); }, path);
  } catch (const std::exception& e) {
    if (!IsPermissionDenied(e)) throw;
    deps_.log.Warnf("get resource with expand failed due to permission error, try without expand: {}", e.what());
  }
  return GetResourceWith([&](const std::string& p) { return files->GetResourceNoExpand(p); }, path);
}

model::Resource Services::GetResourceAndHandleNFSPermissionError(const zdpath::DriveFilePath& path) const {
  if (!deps_.files) throw Error(Kind::kUnavailable, "no file browser");
  bool isolated = false;
  const auto& drive = *path.GetDrivePath();
  if (drive.IsShared()) {
    try {
      isolated = CheckSharedDriveIsNFSIsolated(drive.DriveName());
    } catch (const std::exception& e) {
      deps_.log.Warnf("failed to check NFS isolation for drive {}: {}", drive.DriveName(), e.what());
    }
  }
  auto files = deps_.files;
  return GetResourceWith(
      [&](const std::string& p) { return files->GetResourceAndHandleNFSPermissionError(p, isolated); }, path);
}

// --- notifications --------------------------------------------------------

void Services::Notify(const char* what, const std::function<ClientEvents(Notifier&)>& build) const {
  if (!deps_.notifications) {
    deps_.log.Warnf("no notification manager, {} not sent", what);
    return;
  }
  try {
    deps_.notifications->NotifyClients(build(*deps_.notifications));
  } catch (const std::exception& e) {
    deps_.log.Errorf("send {} failed: {}", what, e.what());
  }
}

void Services::SendResCreateNotification(const zdpath::DriveFilePath& path) const {
  std::optional<model::Resource> res;
  try {
    res = GetResource(path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get resource ({}) for sending ResCreateNotification failed: {}", path.String(), e.what());
  }
  Notify("ResCreateNotification", [&](Notifier& n) { return n.NewResCreateEvents(path, res ? &*res : nullptr); });
}

void Services::SendResCopyNotification(const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst) const {
  std::optional<model::Resource> res;
  try {
    res = GetResource(dst);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get resource ({}) for sending ResCreateNotification(copy) failed: {}", dst.String(), e.what());
  }
  Notify("ResCreateNotification(copy)", [&](Notifier& n) { return n.NewResCreateEvents(dst, res ? &*res : nullptr); });
  Notify("StorageUpdateNotification", [&](Notifier& n) { return n.NewStorageUpdateEvents(src); });
}

void Services::SendResUpdateNotification(const zdpath::DriveFilePath& old_path,
                                         const zdpath::DriveFilePath& new_path) const {
  std::optional<model::Resource> res;
  try {
    res = GetResource(new_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get resource ({}) for sending ResUpdateNotification failed: {}", new_path.String(), e.what());
  }
  Notify("ResUpdateNotification",
         [&](Notifier& n) { return n.NewResUpdateEvents(ToURLPath(old_path), new_path, res ? &*res : nullptr); });
  if (old_path.GetDrivePath()->Equals(new_path.GetDrivePath().get())) return;
  Notify("StorageUpdateNotification", [&](Notifier& n) {
    ClientEvents events = n.NewStorageUpdateEvents(old_path);
    ClientEvents more = n.NewStorageUpdateEvents(new_path);
    events.insert(events.end(), more.begin(), more.end());
    return events;
  });
}

void Services::SendResDeleteNotification(const zdpath::DriveFilePath& path) const {
  Notify("ResDeleteNotification", [&](Notifier& n) { return n.NewResDeleteEvents(path, ToURLPath(path)); });
  Notify("StorageUpdateNotification", [&](Notifier& n) { return n.NewStorageUpdateEvents(path); });
}

// --- trash ----------------------------------------------------------------

std::pair<std::optional<zdpath::DriveFilePath>, int> Services::MoveToTrashcan(const std::string& user_id,
                                                                              const std::string& username,
                                                                              const zdpath::DriveFilePath& src,
                                                                              const zdpath::DriveFilePath& dst) {
  if (!deps_.files) return {std::nullopt, 500};
  auto moved = deps_.files->MoveResourceToOrFromTrashcan(src.String(), dst.String(), false);
  if (moved.status != 200) return {std::nullopt, moved.status};

  std::optional<zdpath::DriveFilePath> final_path;
  try {
    final_path = dst.GetDrivePath()->ParseFilePath(moved.final_path);
  } catch (const std::exception& e) {
    deps_.log.Errorf("invalid final trash path ({}): {}", moved.final_path, e.what());
    return {std::nullopt, 500};
  }

  std::string uid_text;
  try {
    auto uid = deps_.lookup_uid ? deps_.lookup_uid(username) : SystemLookupUID(username);
    if (!uid) throw Error(Kind::kNotFound, fmt::format("user: unknown user {}", username));
    uid_text = std::to_string(*uid);
  } catch (const std::exception& e) {
    deps_.log.Warnf("get user id by username {} err: {}", username, e.what());
  }
  const std::string final_full = final_path->String();
  // Attribute calls follow symbolic links: the item is resolved beneath its
  // drive first, so a link moved into the trash never marks a file elsewhere.
  auto set_attr = [&](std::string_view name, const std::string& value) {
    xattr::Set(zdpath::ResolveInDrive(*final_path), std::string(name), value);
  };
  try {
    set_attr(kXattrDeleteBy, uid_text);
  } catch (const std::exception& e) {
    deps_.log.Errorf("set delete by err: {}", e.what());
  }
  try {
    set_attr(kXattrDeleteFrom, ToURLPath(src.Dir()));
  } catch (const std::exception& e) {
    deps_.log.Errorf("set delete from err: {}", e.what());
  }

  const zdpath::DriveFilePath fin = *final_path;
  RunOwn([this, src] { CleanupFileSharingsForTrash(src); });
  RunOwn([this, src, fin] { SendResUpdateNotification(src, fin); });
  if (deps_.thumbnails) {
    RunOwn([this, src, fin] {
      try {
        deps_.thumbnails->Move(vask::ctx::Background(), src, fin);
      } catch (const std::exception& e) {
        deps_.log.Warnf("move thumbnail err: {}", e.what());
      }
    });
  } else {
    deps_.log.Debugf("no thumbnail manager: thumbnail of {} not moved", src.String());
  }
  if (deps_.file_activities) {
    deps_.file_activities->ReportMove(user_id, src.String(), final_full);
  } else {
    deps_.log.Debugf("no file activity journal: move of {} not reported", src.String());
  }
  return {final_path, 200};
}

void Services::CleanupFileSharingsForTrash(const zdpath::DriveFilePath& path) const {
  if (!deps_.trash_cleaner) return;
  try {
    deps_.trash_cleaner->DeleteFileSharingsByDriveFilePath(path);
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to delete file-sharing links for trashed path {}: {}", path.FilePath(), e.what());
  }
}

// --- other services -------------------------------------------------------

void Services::CheckCopyMoveQuota(const zdpath::DriveFilePath& src, const zdpath::DriveFilePath& dst,
                                  std::string_view operation) const {
  if (operation == "rename" && src.GetDrivePath()->Equals(dst.GetDrivePath().get())) return;
  const std::string drive_path = dst.GetDrivePath()->String();
  if (drive_path.empty()) throw frame::ErrInvalidDestination();
  std::optional<client::QuotaInfo> quota;
  try {
    if (!deps_.zdc) throw Error(Kind::kUnavailable, "no configuration daemon client");
    quota = deps_.zdc->DriveQuotaGet(drive_path, false);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get quota err: {}", e.what());
    throw;
  }
  const std::int64_t size = filesize::Size(src.String());
  const std::int64_t avail = quota ? quota->avail : 0;
  if (avail < size) throw frame::ErrInsufficientDiskQuota();
}

void Services::RunRollbacks(const std::vector<std::function<void()>>& undo) const {
  for (const auto& step : undo) {
    try {
      if (step) step();
    } catch (const std::exception& e) {
      deps_.log.Errorf("run rollback failed: {}", e.what());
    }
  }
}

void Services::CheckStr(std::string_view kind, std::string_view value) const {
  if (!deps_.str_checkers) throw Error(Kind::kUnavailable, "no string checker");
  auto checker = deps_.str_checkers->Get(kind);
  if (!checker->Check(value)) throw frame::ErrInvalidString();
}

std::optional<std::string> Services::GetServerIP(const vask::http::router::Context& c) {
  const std::string host = c.Req().headers.Get("X-Forwarded-Host");
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || host.empty()) return std::nullopt;
  return addr.to_string();
}

bool Services::IsFileSharingIPTrackingSupported() const {
  switch (ip_tracking_.load()) {
    case frame::IPTrackingSupport::kSupported:
      return true;
    case frame::IPTrackingSupport::kUnsupported:
      return false;
    default:
      break;
  }
  auto hw = deps_.hardware ? deps_.hardware->GetHardware() : std::nullopt;
  if (!hw) throw Error(Kind::kUnavailable, "missing hardware info");
  try {
    CompareSemver(hw->fw_version, "0");
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to new version from ncore version {}: {}", hw->fw_version, e.what());
    throw;
  }
  // A minimum that is missing or no version keeps the feature off: the
  // console cannot be shown to have the firmware it needs.
  bool supported = false;
  try {
    supported = CompareSemver(hw->fw_version, deps_.feature_fw_dep.file_sharing_ip_tracking) >= 0;
  } catch (const std::exception&) {
    supported = false;
  }
  ip_tracking_.store(supported ? frame::IPTrackingSupport::kSupported : frame::IPTrackingSupport::kUnsupported);
  return supported;
}

std::int64_t Services::GetSysID() const {
  std::int64_t cached = g_sys_id.load();
  if (cached != 0) return cached;
  auto hw = deps_.hardware ? deps_.hardware->GetHardware() : std::nullopt;
  if (!hw) return 0;
  std::int64_t expected = 0;
  g_sys_id.compare_exchange_strong(expected, hw->sys_id);
  return g_sys_id.load();
}

void Services::RepairNFSParentPermission(const zdpath::DriveFilePath& item, std::string_view what) const {
  const zdpath::DriveFilePath parent = item.Dir();
  try {
    auto fd = zdpath::OpenInDrive(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (auto failed = workarounds::WidenNFSUserFolder(fd.Get(), deps_.nfs_user_id)) {
      throw osext::PathError(failed->step, parent.String(), failed->error);
    }
  } catch (const std::exception& e) {
    deps_.log.Warnf("failed to change parent folder ({}) permission before {}: {}", parent.String(), what, e.what());
  }
}

std::string Services::GenerateUploadTempPath(const zdpath::DrivePath& drive, const std::string& upload_id,
                                             const std::string& target_folder) const {
  if (!drive.IsUSB()) return zdpath::Join({drive.String(), ".uploads", upload_id});
  const std::string folder = zdpath::ResolveBeneath(drive.String(), target_folder);
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t n = static_cast<std::uint32_t>(rng());
    std::string candidate = zdpath::Join({folder, fmt::format("Unconfirmed {}.upload", n)});
    if (const int err = filebrowser::LookUpEntry(candidate); err != 0) {
      if (err == ENOENT) return candidate;
      deps_.log.Errorf("unexpected error while checking temp file path: {}", std::strerror(err));
      break;
    }
  }
  return zdpath::Join({folder, fmt::format("Unconfirmed {}.upload", upload_id)});
}

// --- drive permission events ----------------------------------------------

std::string RoleText(std::string_view role) {
  std::string out(role);
  if (!out.empty()) out[0] = vask::strings::UpperAscii(out[0]);
  return out;
}

std::string RoleWithArticle(std::string_view role) {
  if (role.empty()) return " ";
  const char first = role.front();
  const bool vowel = first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u';
  return std::string(vowel ? "an" : "a") + " " + RoleText(role);
}

namespace {

template <class Message>
std::unique_ptr<Message> SharedDrivePermMessage(const model::NosUser& admin, const model::NosUser& user,
                                                const model::UserSharedDrive& role) {
  auto m = std::make_unique<Message>();
  auto* d = m->mutable_data();
  d->set_admin(admin.Name());
  d->set_user(user.Name());
  d->set_role(RoleText(role.role));
  d->set_shareddrive(role.name);
  auto* p = m->mutable_panel_data();
  p->mutable_performedby()->set_id(admin.id.String());
  p->mutable_targetuser()->set_id(user.id.String());
  p->mutable_shareddrive()->set_id(role.id.String());
  return m;
}

template <class Message>
std::unique_ptr<Message> UsbPermPanel(const model::NosUser& admin, const model::NosUser& user,
                                      const model::UserSharedDrive& role) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_usb(role.name);
  auto* p = m->mutable_panel_data();
  p->mutable_performedby()->set_id(admin.id.String());
  p->mutable_targetuser()->set_id(user.id.String());
  p->mutable_usb()->set_id(role.id.String());
  return m;
}

}  // namespace

void Services::ReportDrivePermChange(bool granted, const model::NosUser& admin, const model::NosUser& user,
                                     const model::SharedDrive& drive, const model::UserSharedDrive& role) const {
  if (!deps_.events) {
    deps_.log.Warnf("no event center, drive permission change of {} not reported", role.name);
    return;
  }
  if (drive.type.value == "usb") {
    std::unique_ptr<google::protobuf::Message> m;
    if (granted) {
      auto u = UsbPermPanel<sysevent::UsbPermissionUpdatedV1>(admin, user, role);
      u->mutable_data()->set_rolewitharticle(RoleWithArticle(role.role));
      m = std::move(u);
    } else {
      auto r = UsbPermPanel<sysevent::UsbPermissionRevokedV1>(admin, user, role);
      r->mutable_data()->set_role(RoleText(role.role));
      m = std::move(r);
    }
    deps_.events->ReportNewEventOnly(std::move(m));
    return;
  }
  std::unique_ptr<google::protobuf::Message> m;
  if (granted) {
    m = SharedDrivePermMessage<sysevent::SharedDrivePermissionUpdatedV1>(admin, user, role);
  } else {
    m = SharedDrivePermMessage<sysevent::SharedDrivePermissionRevokedV1>(admin, user, role);
  }
  deps_.events->ProcessAndReportNewEvent(
      systemevent::GenSharedDrivePermSysEvent(
          role, granted ? "sharedDrivePermissionAdded" : "sharedDrivePermissionDeleted", admin, user),
      std::move(m));
}

void Services::ReportDrivePermUpdated(const model::NosUser& admin, const model::NosUser& user,
                                      const model::SharedDrive& drive, const model::UserSharedDrive& role) const {
  ReportDrivePermChange(true, admin, user, drive, role);
}

void Services::ReportDrivePermRevoked(const model::NosUser& admin, const model::NosUser& user,
                                      const model::SharedDrive& drive, const model::UserSharedDrive& role) const {
  ReportDrivePermChange(false, admin, user, drive, role);
}

namespace testing {
void ResetSysIDCache() { g_sys_id.store(0); }
}  // namespace testing

}  // namespace sundrel::api::shared
