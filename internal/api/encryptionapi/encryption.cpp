// The pool password, key, drive encryption, overview, lock and token routes.

#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "internal/api/encryptionapi/encryptionapi.h"
#include "internal/api/encryptionapi/internal.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/encryption/storage/errors.h"
#include "internal/filebrowser/serve_file.h"
#include "internal/filebrowser/served_file.h"
#include "internal/strchecker/strchecker.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"

namespace sundrel::api::encryptionapi {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The caller's user row; false after answering 500.
bool UserRow(Context& c, const Deps& deps, const Uuid& user, model::User& u) {
  try {
    u = Require(deps.user_by_id, "users")(user.String());
    return true;
  } catch (const std::exception& e) {
    deps.log.Errorf("encryptionAPI: get username err: {}", e.what());
    c.InternalError(frame::ErrInternal());
    return false;
  }
}

struct DrivePasswordReq {
  std::string password;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("drivePasswordReq", F("Password", "password", &DrivePasswordReq::password));
  }
};

struct DriveEncryptionReq {
  std::vector<std::string> storage_profile_ids;
  std::vector<std::string> shared_drive_ids;
  std::vector<std::string> m365_task_ids;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = DriveEncryptionReq;
    return vask::meta::Record("driveEncryptionReq",
                              F("StorageProfileIDs", "storageProfileIds", &R::storage_profile_ids),
                              F("SharedDriveIDs", "sharedDriveIds", &R::shared_drive_ids),
                              F("M365TaskIDs", "m365TaskIds", &R::m365_task_ids));
  }
};

struct QueryStorageEncryptionReq {
  std::vector<std::string> url_paths;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("queryStorageEncryptionReq",
                              F("URLPaths", "URLPaths", &QueryStorageEncryptionReq::url_paths));
  }
};

struct AuthEncryptionReq {
  std::string password;
  std::string encryption_key;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("authEncryptionReq", F("Password", "Password", &AuthEncryptionReq::password),
                              F("EncryptionKey", "EncryptionKey", &AuthEncryptionReq::encryption_key));
  }
};

// The ids of a list; false for one that is not a UUID.
bool ParseIDs(const std::vector<std::string>& in, std::vector<Uuid>& out) {
  for (const auto& text : in) {
    auto id = Uuid::Parse(text);
    if (!id) return false;
    out.push_back(*id);
  }
  return true;
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

template <class T>
void Single(Context& c, const T& record) {
  c.JSON(200, resp::NewSingleResponse(record, resp::kDetail));
}

template <class T>
void Collection(Context& c, const std::vector<T>& records) {
  c.JSON(200, resp::NewCollectionResponse(records, resp::kDetail));
}

Uuid VarUUID(Context& c, const char* name) {
  auto it = c.Req().vars.find(name);
  if (it == c.Req().vars.end()) return {};
  return Uuid::Parse(it->second).value_or(Uuid{});
}

}  // namespace

EncryptionAPI::EncryptionAPI(Deps deps)
    : Frame(std::move(deps), "encryptionAPI."),
      attempts_(deps_.failed_passwords_per_minute, deps_.now) {}

// --- passwords and keys -------------------------------------------------------

// Binds the password body and applies the user-password checker; false
// after the answer.
bool EncryptionAPI::BindPassword(Context& c, const char* handler, std::string& password) const {
  DrivePasswordReq req;
  if (!Bind(c, handler, req)) return false;
  if (IsBlank(req.password)) {
    BadBody(c, handler, nullptr);
    return false;
  }
  try {
    if (!Require(deps_.checkers, "string checkers")->Get(strchecker::kUserPassword)->Check(req.password)) {
      throw frame::ErrInvalidPassword();
    }
  } catch (const std::exception& e) {
    BadBody(c, handler, &e);
    return false;
  }
  password = std::move(req.password);
  return true;
}

void EncryptionAPI::SetupPassword(Context& c) const {
  constexpr const char* kH = "setupPassword";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("setup encryption password, userID: {}, storagePoolID: {}", user.String(), pool);
  if (!resolved || !OwnerCheck(c, kH, user)) return;
  std::string password;
  if (!BindPassword(c, kH, password)) return;
  if (!Run(c, kH, "failed to setup drive password", [&] {
        Mgr().SetupPassword(c.Req().context, pool, password);
      })) {
    return;
  }
  c.Ok();
}

void EncryptionAPI::GetPasswordInfo(Context& c) const {
  constexpr const char* kH = "getPasswordInfo";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("get encryption password info, userID: {}, storagePoolID: {}", user.String(), pool);
  if (!resolved || !ManagerCheck(c, kH, user)) return;
  model::EncryptionPasswordInfo info;
  if (!Run(c, kH, "failed to check drive password state", [&] {
        info.set = Mgr().IsPasswordSet(c.Req().context, pool);
      })) {
    return;
  }
  Single(c, info);
}

void EncryptionAPI::GetAllPasswordInfo(Context& c) const {
  constexpr const char* kH = "getAllPasswordInfo";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("get all encryption password info, userID: {}", user.String());
  if (!ManagerCheck(c, kH, user)) return;
  std::vector<model::EncryptionStoragePoolPasswordInfo> infos;
  if (!Run(c, kH, "failed to get all password info", [&] {
        infos = Mgr().GetAllPasswordInfo(c.Req().context);
      })) {
    return;
  }
  Collection(c, infos);
}

void EncryptionAPI::UpdatePassword(Context& c) const {
  constexpr const char* kH = "updatePassword";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("update encryption password, userID: {}, storagePoolID: {}", user.String(), pool);
  model::User details;
  if (!resolved || !OwnerCheck(c, kH, user, &details) || !TokenCheck(c, kH, user, pool)) return;
  std::string password;
  if (!BindPassword(c, kH, password)) return;
  if (!Run(c, kH, "failed to update drive password", [&] {
        Mgr().UpdatePassword(c.Req().context, details.ToNosUser(), pool, password);
      })) {
    return;
  }
  c.Accepted();
}

void EncryptionAPI::DeletePassword(Context& c) const {
  constexpr const char* kH = "deletePassword";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("delete encryption password, userID: {}, storagePoolID: {}", user.String(), pool);
  model::User details;
  if (!resolved || !OwnerCheck(c, kH, user, &details) || !TokenCheck(c, kH, user, pool)) return;
  if (!Run(c, kH, "failed to delete drive password", [&] {
        Mgr().DeletePassword(c.Req().context, details.ToNosUser(), pool);
      })) {
    return;
  }
  c.Accepted();
}

void EncryptionAPI::DownloadKey(Context& c) const {
  constexpr const char* kH = "downloadKey";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("download encryption key, userID: {}, storagePoolID: {}", user.String(), pool);
  if (!resolved || !OwnerCheck(c, kH, user) || !TokenCheck(c, kH, user, pool)) return;
  std::string key;
  if (!Run(c, kH, "failed to get encryption key", [&] {
        key = Mgr().GetEncryptionKey(pool);
      })) {
    return;
  }
  int number = 0;
  if (!Run(c, kH, "failed to get storage pool", [&] {
        number = Mgr().GetStoragePoolNumber(pool);
      })) {
    return;
  }
  const std::string console = deps_.console_name ? deps_.console_name() : std::string();
  vask::http::server::Headers h;
  h.Set("Content-Disposition", AttachmentDisposition(fmt::format("{} Pool {} Encryption.txt", console, number)));
  h.Set("Content-Type", "text/plain");
  h.Set("Cache-Control", "private");
  h.Set("X-Accel-Buffering", "no");
  c.Raw(200, h, key);
}

// --- drive encryption ------------------------------------------------------------

void EncryptionAPI::DriveBatch(Context& c, DriveOp op) const {
  const char* kH = op == DriveOp::kEncrypt   ? "encryptDrives"
                   : op == DriveOp::kDecrypt ? "decryptDrives"
                                             : "clearDriveEncryptionErrors";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("{}, userID: {}",
                  op == DriveOp::kEncrypt   ? "encrypt drives"
                  : op == DriveOp::kDecrypt ? "decrypt drives"
                                            : "clear drive encryption errors",
                  user.String());
  model::User details;
  if (!OwnerCheck(c, kH, user, &details)) return;
  DriveEncryptionReq req;
  std::vector<Uuid> profiles, shared;
  if (!Bind(c, kH, req)) return;
  if (!ParseIDs(req.storage_profile_ids, profiles) || !ParseIDs(req.shared_drive_ids, shared)) {
    return BadBody(c, kH, nullptr);
  }
  if (profiles.empty() && shared.empty()) {
    const Error missing(Kind::kInvalid, std::string(kErrMissingDriveIDs));
    return BadBody(c, kH, &missing);
  }
  if (op == DriveOp::kEncrypt) {
    try {
      if (deps_.nfs_preflight) {
        deps_.nfs_preflight(shared);
      } else if (!shared.empty()) {
        auto db = deps_.db ? deps_.db() : nullptr;
        if (!db) throw Error(Kind::kUnavailable, "database is not available");
        CheckNFSBlocksEncryption(*db, shared);
      }
    } catch (const std::exception& e) {
      return Fail(c, kH, "NFS pre-flight", e);
    }
  }
  std::string pool;
  if (!PoolFromDrives(c, kH, profiles, shared, pool)) return;
  if (!TokenCheck(c, kH, user, pool)) return;
  try {
    if (op == DriveOp::kEncrypt) {
      Mgr().EncryptDrives(c.Req().context, pool, profiles, shared, details.ToNosUser());
    } else if (op == DriveOp::kDecrypt) {
      Mgr().DecryptDrives(c.Req().context, pool, profiles, shared, details.ToNosUser());
    } else {
      Mgr().ClearDriveEncryptionErrors(c.Req().context, pool, profiles, shared, details.ToNosUser());
    }
  } catch (const std::exception& e) {
    return Fail(c, kH,
                op == DriveOp::kEncrypt   ? "failed to encrypt drives"
                : op == DriveOp::kDecrypt ? "failed to decrypt drives"
                                          : "failed to clear drive encryption errors",
                e);
  }
  if (op == DriveOp::kClearErrors) return c.Ok();
  c.Accepted();
}

void EncryptionAPI::EncryptDrives(Context& c) const { DriveBatch(c, DriveOp::kEncrypt); }
void EncryptionAPI::DecryptDrives(Context& c) const { DriveBatch(c, DriveOp::kDecrypt); }
void EncryptionAPI::ClearDriveEncryptionErrors(Context& c) const { DriveBatch(c, DriveOp::kClearErrors); }

std::int64_t EncryptionAPI::M365TasksBytes(const std::vector<std::string>& task_ids) const {
  if (!deps_.m365_task_pool || !deps_.service_path || !deps_.quota_usage) {
    throw Error(Kind::kUnavailable, std::string(kErrM365Unavailable), std::string(kErrM365Unavailable));
  }
  std::int64_t total = 0;
  for (const auto& id : task_ids) {
    std::string pool;
    try {
      pool = deps_.m365_task_pool(id);
    } catch (const std::exception& e) {
      throw Error(fmt::format("get m365 task {}", id), e);
    }
    const std::string folder = deps_.service_path(pool) + "/.m365_backups/tasks/" + id;
    std::optional<std::int64_t> usage;
    try {
      usage = deps_.quota_usage(folder);
    } catch (const std::exception& e) {
      throw Error(fmt::format("get quota for m365 task {}", id), e);
    }
    if (usage && *usage > 0) total += *usage;
  }
  return total;
}

void EncryptionAPI::PostTimeEstimation(Context& c) const {
  constexpr const char* kH = "postTimeEstimation";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("post encryption/decryption time estimation, userID: {}", user.String());
  if (!OwnerCheck(c, kH, user)) return;
  DriveEncryptionReq req;
  std::vector<Uuid> profiles, shared, tasks;
  if (!Bind(c, kH, req)) return;
  if (!ParseIDs(req.storage_profile_ids, profiles) || !ParseIDs(req.shared_drive_ids, shared) ||
      !ParseIDs(req.m365_task_ids, tasks)) {
    return BadBody(c, kH, nullptr);
  }
  if (profiles.empty() && shared.empty() && tasks.empty()) {
    const Error missing(Kind::kInvalid, std::string(kErrMissingEstimationIDs));
    return BadBody(c, kH, &missing);
  }
  std::chrono::seconds eta{0};
  if (!Run(c, kH, "failed to get encryption/decryption time", [&] {
        if (!profiles.empty() || !shared.empty()) eta = Mgr().GetEstimationTime(profiles, shared);
      })) {
    return;
  }
  if (!tasks.empty()) {
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t.String());
    try {
      const std::int64_t bytes = M365TasksBytes(ids);
      eta += std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(bytes) / kGiB * 30));
    } catch (const std::exception& e) {
      return Fail(c, kH, "failed to compute m365 task usage", e);
    }
  }
  Single(c, model::EncryptionEstimationTime{eta.count()});
}

void EncryptionAPI::ServeErrList(Context& c, const char* handler, const std::string& pool, const Uuid& drive_id,
                                 const std::string& name) const {
  int number = 0;
  try {
    number = Mgr().GetStoragePoolNumber(pool);
  } catch (const std::exception& e) {
    return Fail(c, handler, "failed to get storage pool", e);
  }
  std::string path;
  if (!RunHidden(c, handler, "failed to get error list path", [&] {
        path = Mgr().GetDriveEncryptionErrListPath(pool, drive_id);
      })) {
    return;
  }
  const filebrowser::OpenedFile file = filebrowser::OpenFileNoFollow(path);
  if (file.failed == filebrowser::OpenedFile::Failed::kOpen) {
    deps_.log.Errorf("{}: failed to open file: {}", Prefix(handler), std::strerror(file.error));
    return c.InternalError(frame::ErrInternal());
  }
  if (!file.Regular()) {
    deps_.log.Errorf("{}: failed to stat file: {}", Prefix(handler), std::strerror(file.error));
    return c.InternalError(frame::ErrInternal());
  }
  auto& h = c.Writer().Header();
  h.Set("Content-Disposition",
        AttachmentDisposition(fmt::format("Storage pool {}_{}_item name too long list.log", number, name)));
  h.Set("Content-Type", "text/plain");
  h.Set("Cache-Control", "private");
  h.Set("X-Accel-Buffering", "no");
  filebrowser::ServeFile(c.Req(), c.Writer(), file.fd.Get(), file.st, [] { return std::string("text/plain"); });
}

void EncryptionAPI::DownloadPDEncryptionErrList(Context& c) const {
  constexpr const char* kH = "downloadPDEncryptionErrList";
  Uuid user;
  if (!AuthUser(c, user)) return;
  const Uuid profile = VarUUID(c, "storageProfileId");
  deps_.log.Infof("download personal drive {} encryption err list, userID: {}", profile.String(), user.String());
  if (!OwnerCheck(c, kH, user)) return;
  std::string pool;
  if (!RunHiddenLookup(c, kH, "get storage pool of storage profile", "storage profile not found", [&] {
        pool = Require(deps_.pool_of_storage_profile, "drive lookups")(profile);
      })) {
    return;
  }
  if (!TokenCheck(c, kH, user, pool)) return;
  Uuid owner;
  if (!RunHidden(c, kH, "get user of storage profile", [&] {
        owner = Require(deps_.user_of_storage_profile, "drive lookups")(profile);
      })) {
    return;
  }
  model::NosUser nos;
  if (!Run(c, kH, "get nos user", [&] {
        nos = Require(deps_.directory_user, "directory")(owner);
      })) {
    return;
  }
  ServeErrList(c, kH, pool, profile, nos.Name() + "'s Drive");
}

void EncryptionAPI::DownloadSDEncryptionErrList(Context& c) const {
  constexpr const char* kH = "downloadSDEncryptionErrList";
  Uuid user;
  if (!AuthUser(c, user)) return;
  const Uuid drive = VarUUID(c, "sharedDriveId");
  deps_.log.Infof("download shared drive {} encryption err list, userID: {}", drive.String(), user.String());
  if (!OwnerCheck(c, kH, user)) return;
  std::string pool;
  if (!RunHiddenLookup(c, kH, "get storage pool of shared drive", "shared drive not found", [&] {
        pool = Require(deps_.pool_of_shared_drive, "drive lookups")(drive);
      })) {
    return;
  }
  if (!TokenCheck(c, kH, user, pool)) return;
  model::SharedDrive sd;
  if (!RunHidden(c, kH, "get shared drive", [&] {
        sd = Require(deps_.shared_drive_by_id, "drive lookups")(drive);
      })) {
    return;
  }
  ServeErrList(c, kH, pool, drive, sd.name);
}

// --- the encryption overview ------------------------------------------------------

void EncryptionAPI::GetStorageEncryption(Context& c) const {
  constexpr const char* kH = "getStorageEncryption";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("get storage encryption, userID: {}", user.String());
  if (!ManagerCheck(c, kH, user)) return;
  const auto params = vask::http::requests::ParseParams(c.Req());
  auto it = params.find("flush");
  const bool flush = it != params.end() && it->second == "true";
  AnswerSingle(c, kH, "failed to get storage encryption", [&] {
    return Mgr().GetStorageEncryption(c.Req().context, flush);
  });
}

void EncryptionAPI::GetMydriveEncryption(Context& c) const {
  constexpr const char* kH = "getMydriveEncryption";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("get mydrive encryption, userID: {}", user.String());
  model::User u;
  if (!UserRow(c, deps_, user, u)) return;
  std::map<std::string, model::drivepath::PathHelper> helpers;
  std::string key;
  if (!Run(c, kH, "failed to get mydrive path helper", [&] {
        auto helper = model::drivepath::NewPathHelperFromMyDrive(Paths(), u.username, "/");
        key = model::drivepath::FilePathToURLPath(helper.FilePath());
        helpers.emplace(key, std::move(helper));
      })) {
    return;
  }
  model::StorageEncryptionQueryResult result;
  if (!Run(c, kH, "failed to query mydrive encryption", [&] {
        result = Mgr().QueryStorageEncryption(c.Req().context, helpers);
      })) {
    return;
  }
  auto it = result.personal.find(key);
  if (it == result.personal.end() || !it->second) {
    resp::Single out;
    out.type = std::string(resp::kSingle);
    return c.JSON(200, std::move(out));
  }
  Single(c, *it->second);
}

void EncryptionAPI::QueryStorageEncryption(Context& c) const {
  constexpr const char* kH = "queryStorageEncryption";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("query storage encryption, userID: {}", user.String());
  if (!ManagerCheck(c, kH, user)) return;
  QueryStorageEncryptionReq req;
  if (!Bind(c, kH, req)) return;
  model::User u;
  if (!UserRow(c, deps_, user, u)) return;
  std::map<std::string, model::drivepath::PathHelper> helpers;
  if (!Run(c, kH, "failed to get path helpers", [&] {
        std::vector<Uuid> profiles;
        for (const auto& path : req.url_paths) {
          if (model::drivepath::IsPersonalDriveURLPath(path)) {
            profiles.push_back(model::drivepath::ParsePersonalDriveID(path));
            continue;
          }
          helpers.insert_or_assign(path, model::drivepath::NewPathHelper(Paths(), deps_.root_dir, u.username, path));
        }
        if (!profiles.empty()) {
          for (const auto& d : Require(deps_.personal_drives, "personal drives")(profiles)) {
            auto helper =
                d.user_id.IsNil()
                    ? model::drivepath::NewPathHelperFromRemovedPersonalDrive(Paths(), d.storage_profile_name, "/")
                    : model::drivepath::NewPathHelperFromMyDrive(Paths(), d.username, "/");
            helpers.insert_or_assign(model::drivepath::PersonalDriveIDToURLPath(d.storage_profile_id), std::move(helper));
          }
        }
      })) {
    return;
  }
  AnswerSingle(c, kH, "failed to query storage encryption, err", [&] {
    return Mgr().QueryStorageEncryption(c.Req().context, helpers);
  });
}

// --- lock state, tokens and unlocking ------------------------------------------------

void EncryptionAPI::GetLockInfo(Context& c) const {
  constexpr const char* kH = "getLockInfo";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("get lock info, userID: {}, storagePoolID: {}", user.String(), pool);
  if (!resolved) return;
  model::EncryptionLockInfo info;
  if (!Run(c, "getLockInfo", "is storage pool unlocked", [&] {
        info.locked = !Mgr().IsStoragePoolUnlocked(pool);
      })) {
    return;
  }
  Single(c, info);
}

void EncryptionAPI::GetAllLockInfo(Context& c) const {
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("get all lock info, userID: {}", user.String());
  std::vector<model::EncryptionStoragePoolLockInfo> infos;
  if (!Run(c, "getAllLockInfo", "failed to get all lock info", [&] {
        infos = Mgr().GetAllLockInfo(c.Req().context);
      })) {
    return;
  }
  Collection(c, infos);
}

void EncryptionAPI::Auth(Context& c) const {
  constexpr const char* kH = "auth";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("auth encryption, userID: {}, storagePoolID: {}", user.String(), pool);
  if (!resolved || !ManagerCheck(c, kH, user)) return;
  AuthEncryptionReq req;
  if (!Bind(c, kH, req)) return;
  if (req.password.empty() && req.encryption_key.empty()) {
    const Error missing(Kind::kInvalid, std::string(kErrMissingSecret));
    return BadBody(c, kH, &missing);
  }
  const bool by_password = !req.password.empty();
  const std::string caller = user.String();
  // The manager does not slow down guessing: a caller with too many recent
  // wrong passwords is refused before the password is looked at.
  if (by_password && !attempts_.Allowed(caller)) {
    deps_.log.Warnf("{}: user {} refused after too many failed passwords", Prefix(kH), caller);
    const Error limited(Kind::kConflict, std::string(kErrTooManyFailedPasswords));
    return c.TooManyRequests(limited);
  }
  model::EncryptionAccess access;
  try {
    access.access_token =
        by_password ? Mgr().AuthByPassword(pool, req.password) : Mgr().AuthByEncryptionKey(pool, req.encryption_key);
  } catch (const std::exception& e) {
    if (by_password && vask::errors::HasCode(e, encryption::storage::kErrInvalidPassword)) attempts_.Failed(caller);
    return Fail(c, kH,
                by_password ? "failed to auth encryption by password" : "failed to auth encryption by encryption key",
                e);
  }
  c.JSON(200, resp::NewSingleResponse(access, resp::kBrief));
}

void EncryptionAPI::Unlock(Context& c) const {
  constexpr const char* kH = "unlock";
  Uuid user;
  if (!AuthUser(c, user)) return;
  std::string pool;
  const bool resolved = ResolvePool(c, kH, pool);
  deps_.log.Infof("unlock storage pool, userID: {}, storagePoolID: {}", user.String(), pool);
  if (!resolved || !ManagerCheck(c, kH, user) || !TokenCheck(c, kH, user, pool)) return;
  model::NosUser nos;
  if (!Run(c, kH, "failed to get nos user", [&] {
        nos = Require(deps_.directory_user, "directory")(user);
      })) {
    return;
  }
  if (!Run(c, kH, "failed to unlock storage pool", [&] {
        Mgr().UnlockStoragePool(nos, pool);
      })) {
    return;
  }
  c.Ok();
}

}  // namespace sundrel::api::encryptionapi
