#include "internal/api/photobackup/photobackup.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/api/drivefiles/drivefiles.h"
#include "internal/api/frame/base.h"
#include "internal/api/photobackup/errors.h"
#include "internal/drives/drive.h"
#include "internal/filebrowser/client.h"
#include "internal/photobackup/errors.h"
#include "internal/upload/manager.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::api::photobackup {

namespace pb = ::sundrel::photobackup;
using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;

struct PhotoBackupAPI::Caller {
  std::string user_id;
  drives::Drive drive;
};

namespace {

json FolderJSON(const pb::Folder& f) {
  return {{"deviceId", f.device_id},
          {"path", f.path},
          {"createdAt", vask::timeutil::FormatRFC3339Nano(f.created_at)},
          {"updatedAt", vask::timeutil::FormatRFC3339Nano(f.updated_at)}};
}

json ProgressJSON(const pb::OrganizeProgress& p) { return {{"state", p.state}, {"total", p.total}, {"done", p.done}}; }

bool ValidHash(const std::string& h) {
  return h.size() == 16 && h.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The body's "path" text; none for any other body.
std::optional<std::string> PathOfBody(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("path");
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The preferences the phone apps read back, with the type each must have;
// other keys are kept as sent. Null leaves a preference unset.
struct KnownPreference {
  std::string_view key;
  std::string_view must_be;
  bool (*fits)(const json&);
};
constexpr KnownPreference kKnownPreferences[] = {
    {"autoBackup", "a boolean", [](const json& v) { return v.is_boolean(); }},
    {"wifiOnly", "a boolean", [](const json& v) { return v.is_boolean(); }},
    {"albums", "a list of texts",
     [](const json& v) { return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& a) { return a.is_string(); }); }},
};

// The refusal of the first known preference of another type; none for a
// body whose known preferences fit (or that is no object, which the manager
// refuses).
std::optional<std::string> MistypedPreference(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& p : kKnownPreferences) {
    const auto it = j.find(p.key);
    if (it != j.end() && !it->is_null() && !p.fits(*it)) {
      return std::string("invalid preferences: ") + std::string(p.key) + " must be " + std::string(p.must_be);
    }
  }
  return std::nullopt;
}

}  // namespace

PhotoBackupAPI::PhotoBackupAPI(Deps deps) : deps_(std::move(deps)) {
  if (deps_.service_paths == nullptr) throw vask::errors::Internal("photo backup handlers need the service paths");
}

std::shared_ptr<PhotoBackupAPI> New(Deps deps) { return std::make_shared<PhotoBackupAPI>(std::move(deps)); }

void PhotoBackupAPI::CheckDeviceId(GroupContext& c) const {
  static const std::regex pattern{std::string(kDeviceIDPattern)};
  if (!std::regex_match(c.Param("deviceId"), pattern)) {
    return deps_.base->AbortWithError(c, 400, kErrInvalidDeviceID, nullptr);
  }
}

void PhotoBackupAPI::Fail(GroupContext& c, const std::exception& e) const {
  const auto* err = dynamic_cast<const Error*>(&e);
  // The manager's own errors carry the text to answer; others name server
  // paths and stay in the log.
  if (err != nullptr && !err->code().empty()) {
    switch (err->kind()) {
      case Kind::kInvalid: return deps_.base->AbortWithError(c, 400, err->code(), &e);
      case Kind::kNotFound: return deps_.base->AbortWithError(c, 404, err->code(), &e);
      case Kind::kConflict: return deps_.base->AbortWithError(c, 409, err->code(), &e);
      default: break;
    }
  }
  deps_.base->AbortWithInternalError(c, 500, e.what(), &e);
}

std::optional<PhotoBackupAPI::Caller> PhotoBackupAPI::MustCaller(GroupContext& c) const {
  const std::string user_id = frame::GetUserID(c.Context());
  if (user_id.empty()) {
    deps_.base->AbortWithError(c, 401, kErrNotSignedIn, nullptr);
    return std::nullopt;
  }
  try {
    return Caller{user_id, deps_.drives->GetDrive(deps_.drives->GetUserDriveID(user_id))};
  } catch (const std::exception& e) {
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      deps_.base->AbortWithError(c, 404, kErrPersonalDriveNotFound, &e);
    } else {
      deps_.base->AbortWithInternalError(c, 500, e.what(), &e);
    }
    return std::nullopt;
  }
}

void PhotoBackupAPI::GetBackupFolder(GroupContext& c) {
  auto who = MustCaller(c);
  if (!who) return;
  try {
    auto f = deps_.manager->GetFolder(who->user_id, c.Param("deviceId"));
    if (!f) return deps_.base->AbortWithError(c, 404, pb::kErrFolderNotFound, nullptr);
    deps_.base->RespondJSON(c, 200, FolderJSON(*f));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::SetFolder(GroupContext& c, bool create) {
  auto who = MustCaller(c);
  if (!who) return;
  const auto path = PathOfBody(c.Req().body);
  if (!path) return deps_.base->AbortWithError(c, 400, kErrInvalidRequestBody, nullptr);
  const std::string device = c.Param("deviceId");
  try {
    const bool exists = deps_.manager->GetFolder(who->user_id, device).has_value();
    if (create && exists) return deps_.base->AbortWithError(c, 409, pb::kErrFolderExists, nullptr);
    if (!create && !exists) return deps_.base->AbortWithError(c, 404, pb::kErrFolderNotFound, nullptr);
    try {
      zdpath::ValidateRelPath(*path);
    } catch (const std::exception& e) {
      return deps_.base->AbortWithError(c, 400, pb::kErrInvalidFolderPath, &e);
    }
    // A missing folder is made as its user, beneath the drive root.
    const std::string os_path = who->drive.DrivePath(*deps_.service_paths)->GetDataPath(*path).String();
    bool made = false;
    if (deps_.files) {
      try {
        made = deps_.files->MkdirAll(who->drive.name, os_path);
      } catch (const std::exception& e) {
        if (vask::errors::KindOf(e) == Kind::kForbidden || vask::errors::KindOf(e) == Kind::kInvalid) {
          return deps_.base->AbortWithError(c, 400, pb::kErrInvalidFolderPath, &e);
        }
        throw;
      }
    }
    if (made && deps_.report_create) deps_.report_create(who->user_id, os_path);
    const pb::Folder f = create ? deps_.manager->CreateFolder(who->user_id, device, *path)
                                : deps_.manager->ChangeFolder(who->user_id, device, *path);
    deps_.base->RespondJSON(c, create ? 201 : 200, FolderJSON(f));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::CreateBackupFolder(GroupContext& c) { SetFolder(c, true); }
void PhotoBackupAPI::ChangeBackupFolder(GroupContext& c) { SetFolder(c, false); }

void PhotoBackupAPI::Query(GroupContext& c, const std::vector<std::string>& hashes) {
  if (hashes.size() > pb::kMaxQueryHashes) return deps_.base->AbortWithError(c, 400, pb::kErrTooManyHashes, nullptr);
  for (const auto& h : hashes) {
    if (!ValidHash(h)) return deps_.base->AbortWithError(c, 400, kErrInvalidHash, nullptr);
  }
  auto who = MustCaller(c);
  if (!who) return;
  try {
    const pb::QueryResult r = deps_.manager->QueryFiles(who->user_id, c.Param("deviceId"), hashes);
    json files = json::array();
    for (const auto& p : r.found) {
      files.push_back({{"hash", p.hash}, {"path", p.path}, {"syncId", drivefiles::FileSyncID(who->drive.id, p.inode)}});
    }
    deps_.base->RespondJSON(c, 200, {{"scanReady", r.scan_ready}, {"files", std::move(files)}});
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::QueryFiles(GroupContext& c) {
  std::vector<std::string> hashes;
  const std::string list = c.Query("hashes");
  for (std::string_view h : vask::strings::Split(list, ',')) {
    if (!h.empty()) hashes.emplace_back(h);
  }
  Query(c, hashes);
}

void PhotoBackupAPI::BatchQueryFiles(GroupContext& c) {
  json j = json::parse(c.Req().body, nullptr, false);
  auto it = j.is_object() ? j.find("hashes") : j.end();
  if (!j.is_object() || it == j.end() || !it->is_array()) {
    return deps_.base->AbortWithError(c, 400, kErrInvalidRequestBody, nullptr);
  }
  std::vector<std::string> hashes;
  for (const auto& h : *it) {
    if (!h.is_string()) return deps_.base->AbortWithError(c, 400, kErrInvalidHash, nullptr);
    hashes.push_back(h.get<std::string>());
  }
  Query(c, hashes);
}

void PhotoBackupAPI::IsScanReady(GroupContext& c) {
  auto who = MustCaller(c);
  if (!who) return;
  try {
    deps_.base->RespondJSON(c, 200, {{"ready", deps_.manager->IsScanReady(who->user_id, c.Param("deviceId"))}});
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::TriggerOrganize(GroupContext& c) {
  auto who = MustCaller(c);
  if (!who) return;
  try {
    deps_.base->RespondJSON(c, 202, ProgressJSON(deps_.manager->TriggerOrganize(who->user_id, c.Param("deviceId"))));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::GetOrganizeProgress(GroupContext& c) {
  auto who = MustCaller(c);
  if (!who) return;
  try {
    deps_.base->RespondJSON(c, 200, ProgressJSON(deps_.manager->GetOrganizeProgress(who->user_id, c.Param("deviceId"))));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::StopOrganize(GroupContext& c) {
  auto who = MustCaller(c);
  if (!who) return;
  try {
    deps_.base->RespondJSON(c, 200, ProgressJSON(deps_.manager->StopOrganize(who->user_id, c.Param("deviceId"))));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::GetPreferences(GroupContext& c) {
  auto who = MustCaller(c);
  if (!who) return;
  try {
    deps_.base->RespondJSON(c, 200, json::parse(deps_.manager->GetPreferences(who->user_id, c.Param("deviceId"))));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void PhotoBackupAPI::PutPreferences(GroupContext& c) {
  auto who = MustCaller(c);
  if (!who) return;
  if (const auto refused = MistypedPreference(c.Req().body)) {
    return deps_.base->AbortWithError(c, 400, *refused, nullptr);
  }
  try {
    deps_.base->RespondJSON(
        c, 200, json::parse(deps_.manager->PutPreferences(who->user_id, c.Param("deviceId"), c.Req().body)));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void RegisterV2PhotoBackup(vask::http::router::RouteGroup& group, std::shared_ptr<PhotoBackupAPI> api) {
  using Method = void (PhotoBackupAPI::*)(GroupContext&);
  struct Route {
    const char* method;
    const char* path;
    Method handler;
  };
  for (const Route& r : {Route{"GET", "/:deviceId/folder", &PhotoBackupAPI::GetBackupFolder},
                         Route{"POST", "/:deviceId/folder", &PhotoBackupAPI::CreateBackupFolder},
                         Route{"PATCH", "/:deviceId/folder", &PhotoBackupAPI::ChangeBackupFolder},
                         Route{"GET", "/:deviceId/query-files", &PhotoBackupAPI::QueryFiles},
                         Route{"POST", "/:deviceId/query-files", &PhotoBackupAPI::BatchQueryFiles},
                         Route{"GET", "/:deviceId/scan-ready", &PhotoBackupAPI::IsScanReady},
                         Route{"POST", "/:deviceId/organize", &PhotoBackupAPI::TriggerOrganize},
                         Route{"GET", "/:deviceId/organize", &PhotoBackupAPI::GetOrganizeProgress},
                         Route{"DELETE", "/:deviceId/organize", &PhotoBackupAPI::StopOrganize},
                         Route{"GET", "/:deviceId/preferences", &PhotoBackupAPI::GetPreferences},
                         Route{"PUT", "/:deviceId/preferences", &PhotoBackupAPI::PutPreferences}}) {
    group.Handle(r.method, r.path,
                 {[api](GroupContext& c) { api->CheckDeviceId(c); },
                  [api, h = r.handler](GroupContext& c) { ((*api).*h)(c); }});
  }
}

::sundrel::photobackup::LocateFn PersonalDataPath(const zdpath::ServicePaths& paths,
                                                  std::shared_ptr<drives::Drives> drives) {
  return [&paths, drives = std::move(drives)](const std::string& user_id, const std::string& path) {
    return drives->GetDrive(drives->GetUserDriveID(user_id)).DrivePath(paths)->GetDataPath(path);
  };
}

namespace {

class UploadAdapter final : public upload::PhotoBackup {
 public:
  explicit UploadAdapter(std::shared_ptr<pb::Manager> m) : m_(std::move(m)) {}
  std::string UploadChecksum(const std::string& full_path) override { return m_->UploadChecksum(full_path); }
  void OnFileUpload(const std::string& full_path, const std::string& local_id,
                    const std::string& create_date) override {
    m_->OnFileUpload(full_path, local_id, create_date);
  }

 private:
  std::shared_ptr<pb::Manager> m_;
};

class DriveFilesAdapter final : public drivefiles::PhotoBackup {
 public:
  explicit DriveFilesAdapter(std::shared_ptr<pb::Manager> m) : m_(std::move(m)) {}
  std::vector<std::string> FolderDeviceIDs(const std::string& os_path) override {
    auto match = m_->GetFolderOf(os_path);
    return match ? match->device_ids : std::vector<std::string>{};
  }
  drivefiles::PhotoXattrs GetFilePhotoXattrs(const std::string& os_path) override {
    auto a = m_->GetFilePhotoXattrs(os_path);
    return {a.hash, a.capture_time};
  }

 private:
  std::shared_ptr<pb::Manager> m_;
};

}  // namespace

std::shared_ptr<upload::PhotoBackup> UploadHooks(std::shared_ptr<pb::Manager> manager) {
  return std::make_shared<UploadAdapter>(std::move(manager));
}

std::shared_ptr<drivefiles::PhotoBackup> DriveFilesPhotos(std::shared_ptr<pb::Manager> manager) {
  return std::make_shared<DriveFilesAdapter>(std::move(manager));
}

}  // namespace sundrel::api::photobackup
