#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/types.h"
#include "internal/access/lookups.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shareddrivemgmt/answers.h"
#include "internal/api/shareddrivemgmt/errors.h"
#include "internal/api/shared/errors.h"
#include "internal/api/shared/services.h"
#include "internal/drives/params.h"
#include "internal/encryption/drive/errors.h"
#include "internal/encryption/storage/errors.h"
#include "internal/encryption/task/errors.h"
#include "internal/group/helper.h"
#include "internal/model/combined_error.h"
#include "internal/model/driveprop/drive_prop.h"
#include "internal/model/store.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "internal/zdchelper/quota.h"
#include "internal/zdpath/errors.h"
#include "pkg/auth/errors.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::shareddrivemgmt {

namespace db = vask::database;
namespace encstorage = encryption::storage;
namespace encdrive = encryption::drive;
namespace enctask = encryption::task;
namespace resp = vask::http::responses;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

namespace {

constexpr std::string_view kSharedDriveNameVar = "sharedDriveName";
constexpr std::string_view kBearer = "Bearer ";


bool MatchesAny(const std::exception& err, std::initializer_list<std::string_view> codes) {
  for (auto code : codes) {
    if (Matches(err, code)) return true;
  }
  return false;
}


model::CombinedError Joined(const Error& first, const std::exception& second) {
  return model::CombinedError({first, AsError(second)});
}

// The daemon form of the request's drive properties; with none given, the
// default compression alone.
client::Prop CreationProp(const CreateSharedDriveReq& req) {
  model::DriveProp prop{req.data_sync, req.record_size, req.compression_level, req.deduplication};
  if (model::IsZero(&prop)) prop = model::DefaultSharedDriveProp();
  return ToClientProp(prop);
}

shareddrive::CreateOptions ToCreateOptions(const CreateSharedDriveReq& req) {
  shareddrive::CreateOptions opts;
  opts.name = req.name;
  opts.quota = req.quota;
  opts.members = ToMembers(req.members.value_or(std::vector<MemberReq>{}));
  opts.create_zdc_drive = true;
  opts.storage_pool_id = req.storage_pool_id;
  for (const auto& g : req.groups) opts.groups.push_back({g.id, g.role});
  opts.prop = CreationProp(req);
  opts.samba_recycle_enabled = req.samba_recycle_enabled;
  return opts;
}


std::unique_ptr<google::protobuf::Message> CreatedMessage(const model::NosUser& admin, const model::SharedDrive& drive,
                                                          std::int64_t quota_gb) {
  return SizeEvent<sysevent::SharedDriveCreatedV1>(admin, drive, quota_gb);
}

std::unique_ptr<google::protobuf::Message> DeletedMessage(const model::NosUser& admin, const model::SharedDrive& drive) {
  auto m = std::make_unique<sysevent::SharedDriveDeletedV1>();
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_shareddrive(drive.name);
  m->mutable_panel_data()->mutable_performedby()->set_id(admin.id.String());
  return m;
}

// Writes the envelope that `build` makes; false when it could not be
// rendered (answered 500).
template <class Build>
bool Render(Context& c, const vask::logger::Logger& log, int status, Build&& build) {
  try {
    c.JSON(status, build());
    return true;
  } catch (const std::exception& e) {
    log.Errorf("render shared drive err: {}", e.what());
    c.InternalError(e);
    return false;
  }
}

model::NosUser Named(const UserNameRole& entry) {
  model::NosUser u;
  u.id = entry.user_id;
  u.first_name = entry.user_name;
  return u;
}

model::UserSharedDrive RoleOn(const model::SharedDrive& drive, const UserNameRole& entry) {
  model::UserSharedDrive r;
  r.id = drive.basic.id;
  r.name = drive.name;
  r.role = entry.role;
  r.type = drive.type;
  return r;
}

}  // namespace

// --- shared with the edit ---------------------------------------------------

bool Matches(const std::exception& err, std::string_view code) {
  if (vask::errors::HasCode(err, code)) return true;
  if (const auto* joined = dynamic_cast<const model::CombinedError*>(&err)) {
    for (const auto& part : joined->Errors()) {
      if (Matches(part, code)) return true;
    }
  }
  return false;
}

void AnswerWithMessage(Context& c, int status, std::string message) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.err = resp::Error{std::move(message), {}, std::nullopt};
  c.JSON(status, std::move(out));
}

Error AsError(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(Kind::kInternal, e.what());
}

void RequireNotBlank(std::string_view record, std::string_view field, std::string_view value) {
  if (!vask::strings::Trim(value).empty()) return;
  vask::meta::FieldError fe;
  fe.ns = std::string(record) + "." + std::string(field);
  fe.field = std::string(field);
  fe.tag = "notblank";
  throw vask::meta::ValidationError({fe});
}

std::string StorageSizeText(std::int64_t quota_gb) {
  if (quota_gb <= 0) return "the same size as the console";
  return systemevent::GetHumanReadableSizeForLimit(quota_gb * 1'000'000'000);
}

client::Prop ToClientProp(const model::DriveProp& prop) {
  client::Prop out;
  auto pb = model::ToPB(&prop);
  if (!pb) return out;
  out.sync = static_cast<client::PropSync>(pb->sync());
  out.recordsize = static_cast<client::PropRecordsize>(pb->recordsize());
  out.compression = static_cast<client::PropCompression>(pb->compression());
  out.dedup = static_cast<client::PropDedup>(pb->dedup());
  return out;
}

// --- request checks --------------------------------------------------------

CreateSharedDriveReq BindCreateSharedDriveReq(const std::string& body) {
  CreateSharedDriveReq req;
  vask::meta::Unmarshal(body, req);
  vask::http::router::Validator().Struct(req);
  RequireNotBlank("createSharedDriveReq", "Name", req.name);
  RequireNotBlank("createSharedDriveReq", "StoragePoolID", req.storage_pool_id);
  // A quota that cannot be written in bytes is refused here, before any step.
  (void)zdchelper::QuotaFormat(req.quota);
  return req;
}

std::vector<UserNameRole> GetUserNameRoles(const std::map<Uuid, model::NosUser>& users,
                                           const std::vector<model::Member>& members) {
  std::vector<UserNameRole> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    auto it = users.find(m.user.basic.id);
    out.push_back({m.user.basic.id, it != users.end() ? it->second.Name() : std::string(), m.role});
  }
  return out;
}

void CheckSharedDriveName(const strchecker::CheckerFactory& checkers, std::string_view name) {
  if (!checkers.Get(strchecker::kSharedDriveName)->Check(name)) throw frame::ErrInvalidName();
}

std::string EncryptionToken(std::string_view authorization) {
  if (authorization.size() >= kBearer.size() && authorization.starts_with(kBearer)) {
    return std::string(authorization.substr(kBearer.size()));
  }
  return std::string(authorization);
}

// --- error answers ---------------------------------------------------------

void SendEncryptionError(Context& c, const std::exception& err) {
  if (frame::SendError(c, err)) return;
  struct Row {
    std::initializer_list<std::string_view> codes;
    int status;
  };
  // In this order; the first row whose code the error (or what it wraps)
  // carries answers with the error's full text.
  static const Row kRows[] = {
      {{frame::kErrAcrossStoragePool, frame::kErrInvalidDrive}, 400},
      {{frame::kErrInvalidEncryptionToken}, 403},
      {{auth::kErrTokenExpired, auth::kErrInvalidToken}, 403},
      {{encstorage::kErrSystemBusy}, 429},
      {{encstorage::kErrInvalidPassword, encstorage::kErrInvalidEncryptionKey, encstorage::kErrTokenRevoked}, 403},
      {{encstorage::kErrSomeDrivesProtected, encstorage::kErrPasswordAlreadySetUp, encstorage::kErrPasswordNotSet},
       403},
      {{encstorage::kErrAuthRequired}, 403},
      // An unknown pool, or one not set up yet, as the shared-drive routes
      // answer it.
      {{encstorage::kErrStoragePoolNotReady}, 403},
      {{enctask::kErrInvalidPath}, 400},
  };
  for (const auto& row : kRows) {
    if (MatchesAny(err, row.codes)) return AnswerWithMessage(c, row.status, err.what());
  }
  if (Matches(err, frame::kErrDriveExportedOverNFS)) {
    return c.JSON(403, frame::ErrorResponse(err.what(), kCodeDriveNFSExported, std::nullopt));
  }
  if (Matches(err, frame::kErrDriveNFSIsolated)) {
    return c.JSON(403, frame::ErrorResponse(err.what(), shared::kErrDriveNFSIsolated, std::nullopt));
  }
  if (Matches(err, encdrive::kErrCannotEncryptRemovedPersonalDrive)) return AnswerWithMessage(c, 400, err.what());
  if (MatchesAny(err, {encdrive::kErrInvalidStatusTransition, encdrive::kErrEncryptedAlready,
                       encdrive::kErrDecryptedAlready, enctask::kErrCannotEncryptWhileDecrypting,
                       enctask::kErrCannotDecryptWhileEncrypting})) {
    return AnswerWithMessage(c, 403, err.what());
  }
  if (Matches(err, zdpath::kErrHasNoStoragePool)) {
    return AnswerWithMessage(c, 404, std::string(zdpath::kErrHasNoStoragePool));
  }
  c.InternalError(frame::ErrInternal());
}

void SendSharedDriveError(Context& c, const std::exception& err) {
  if (MatchesAny(err, {frame::kErrInvalidRequestBody, frame::kErrInvalidName, frame::kErrInvalidPassword,
                       shareddrive::kErrNameConflict, frame::kErrInvalidGroupIDs, shareddrive::kErrStoragePoolNotFound,
                       frame::kErrInvalidProperty, frame::kErrInvalidUserID})) {
    return c.BadRequest(err);
  }
  if (MatchesAny(err, {frame::kErrProhibited, frame::kErrNoPermission})) return c.Forbidden();
  // The database service's and the handle's own not-found errors.
  if (MatchesAny(err, {db::kErrResourceNotFound, db::kErrRecordNotFound})) return c.NotFound(err.what());
  if (Matches(err, shareddrive::kErrStoragePoolNotReady)) return AnswerWithMessage(c, 403, err.what());
  // An active drive is deactivated before it can be deleted.
  if (Matches(err, shareddrive::kErrNotDeactivated)) return AnswerWithMessage(c, 409, err.what());
  if (Matches(err, frame::kErrDriveSecurityEncryption)) return SendEncryptionError(c, err);
  c.InternalError(err);
}

// --- the handler -----------------------------------------------------------

SharedDriveMgmtAPIHandler::SharedDriveMgmtAPIHandler(Deps deps) : deps_(std::move(deps)) {
  base_.logger = deps_.log;
  shared::Deps s;
  s.log = deps_.log;
  s.db_service = deps_.db_service;
  s.directory = deps_.directory;
  s.directory_users = deps_.directory_users;
  if (!deps_.groups) deps_.groups = std::make_shared<group::HelperSlot>();
  s.groups = deps_.groups;
  s.str_checkers = deps_.str_checkers;
  s.events = deps_.events;
  s.spawn = deps_.spawn;
  s.service_paths = deps_.service_paths;
  services_ = std::make_shared<shared::Services>(std::move(s));
  if (deps_.db_service && deps_.zdc && deps_.manager && deps_.str_checkers && deps_.service_paths) {
    editor_ = std::make_shared<shareddrive::DriveEditor>(
        deps_.log, shareddrive::EditDeps{.db = deps_.db_service,
                                         .zdc = deps_.zdc,
                                         .manager = deps_.manager,
                                         .checkers = deps_.str_checkers,
                                         .service_paths = deps_.service_paths});
  }
}

void SharedDriveMgmtAPIHandler::Spawn(std::function<void()> work) const {
  vask::workers::StartOrSpawn(deps_.spawn, reports_, shared_from_this(), [w = std::move(work)](std::stop_token) {
    try {
      w();
    } catch (...) {
    }
  });
}

std::map<Uuid, model::NosUser> SharedDriveMgmtAPIHandler::DirectoryUsersByID() const {
  if (!deps_.directory_users) throw Error(Kind::kUnavailable, "no directory user list");
  std::map<Uuid, model::NosUser> out;
  auto users = deps_.directory_users->GetAllUsersWithCache();
  if (users) {
    for (const auto& u : *users) out.emplace(u.id, u);
  }
  return out;
}

std::optional<Uuid> SharedDriveMgmtAPIHandler::Caller(Context& c) const {
  try {
    return frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const Error&) {
    return std::nullopt;  // answered 403
  }
}

std::optional<std::pair<Uuid, std::string>> SharedDriveMgmtAPIHandler::CallerOnDrive(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return std::nullopt;
  return std::pair{*caller, c.Req().vars[std::string(kSharedDriveNameVar)]};
}

std::optional<model::NosUser> SharedDriveMgmtAPIHandler::Admin(Context& c, const Uuid& caller) const {
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no identity directory client");
    return deps_.directory->GetUser(caller.String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get admin from nlp-go err: {}", e.what());
    SendSharedDriveError(c, e);
    return std::nullopt;
  }
}

shareddrive::Manager& SharedDriveMgmtAPIHandler::DriveManager() const {
  if (!deps_.manager) throw Error(Kind::kUnavailable, "no shared drive manager");
  return *deps_.manager;
}

std::optional<std::map<Uuid, model::NosUser>> SharedDriveMgmtAPIHandler::DirectoryUsers(Context& c) const {
  try {
    return DirectoryUsersByID();
  } catch (const std::exception& e) {
    deps_.log.Errorf("get users from nlp-go err: {}", e.what());
    SendSharedDriveError(c, e);
    return std::nullopt;
  }
}

std::optional<bool> SharedDriveMgmtAPIHandler::HasPermission(Context& c, const std::string& name,
                                                             const model::Permission& permission, const Uuid& caller,
                                                             fmt::format_string<const char*> failure_log,
                                                             ErrorAnswer answer) const {
  try {
    return services_->CheckSharedDrivePermission(name, {permission}, caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf(failure_log, e.what());
    answer(c, e);
    return std::nullopt;
  }
}

void SharedDriveMgmtAPIHandler::CheckMembersKnown(const std::vector<model::Member>& members) const {
  std::vector<std::string> ids;
  for (const auto& m : members) {
    if (shareddrive::RoleID(m.role) == model::kNilUuid) throw frame::ErrInvalidRequestBody();
    ids.push_back(m.user.basic.id.String());
  }
  if (ids.empty()) return;
  if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
  std::vector<model::User> users;
  deps_.db_service->Find(model::UsersTable(), users, {"id = ANY($1::uuid[])", {drives::UuidArrayParam(ids)}});
  std::set<Uuid> known;
  for (const auto& u : users) known.insert(u.basic.id);
  for (const auto& m : members) {
    if (!known.contains(m.user.basic.id)) throw frame::ErrInvalidUserID();
  }
}

void SharedDriveMgmtAPIHandler::ValidateCreation(const vask::ctx::Context& ctx, const CreateSharedDriveReq& req) const {
  CheckMembersKnown(ToMembers(req.members.value_or(std::vector<MemberReq>{})));
  // Managers hold every drive through their group and are never members.
  std::vector<std::string> member_ids;
  for (const auto& m : req.members.value_or(std::vector<MemberReq>{})) member_ids.push_back(m.id.String());
  if (!member_ids.empty()) {
    if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
    std::vector<model::GroupsUsers> managers;
    deps_.db_service->Find(model::GroupsUsersTable(), managers,
                           {"group_id = $1 AND user_id = ANY($2::uuid[])",
                            {model::ManagerGroupID.String(), drives::UuidArrayParam(member_ids)}});
    if (!managers.empty()) throw frame::ErrInvalidRequestBody();
  }

  if (!req.groups.empty()) {
    std::set<Uuid> known;
    for (const auto& g : deps_.groups->GetAllGroups(ctx)) known.insert(g.basic.id);
    for (const auto& g : req.groups) {
      if (!known.contains(g.id)) throw frame::ErrInvalidGroupIDs();
    }
  }

  model::DriveProp prop{req.data_sync, req.record_size, req.compression_level, req.deduplication};
  try {
    model::Validate(&prop);
  } catch (const std::exception& e) {
    throw frame::WrapSuffix(frame::ErrInvalidProperty(), e.what());
  }
}

void SharedDriveMgmtAPIHandler::VerifyEncryptionAuth(Context& c, const std::string& pool_id) const {
  const std::string token = EncryptionToken(c.Req().headers.Get("Authorization"));
  if (token.empty()) throw Joined(frame::ErrDriveSecurityEncryption(), frame::ErrInvalidEncryptionToken());
  if (!deps_.storage_encrypt_mgr) {
    throw Error(Kind::kUnsupported, std::string(kErrEncryptionNotAvailable), std::string(kErrEncryptionNotAvailable));
  }
  try {
    deps_.storage_encrypt_mgr->VerifyAuth(pool_id, token);
  } catch (const std::exception& e) {
    throw Joined(frame::ErrDriveSecurityEncryption(), e);
  }
}

void SharedDriveMgmtAPIHandler::ReportSharedDrivePermissionEvents(const std::vector<UserNameRole>& old_roles,
                                                                  const std::vector<UserNameRole>& new_roles,
                                                                  const model::NosUser& admin,
                                                                  const model::SharedDrive& drive) const {
  std::map<Uuid, UserNameRole> olds, news;
  for (const auto& e : old_roles) olds.insert_or_assign(e.user_id, e);
  for (const auto& e : new_roles) news.insert_or_assign(e.user_id, e);
  // A member the (cached) directory list did not hold is asked for by id,
  // so that the event names them.
  auto named = [&](const UserNameRole& e) {
    if (!e.user_name.empty() || !deps_.directory) return Named(e);
    try {
      return deps_.directory->GetUser(e.user_id.String());
    } catch (const std::exception& err) {
      deps_.log.Warnf("get user {} for the shared drive role event err: {}", e.user_id.String(), err.what());
      return Named(e);
    }
  };
  auto revoke = [&](const UserNameRole& e) { services_->ReportDrivePermRevoked(admin, named(e), drive, RoleOn(drive, e)); };
  auto update = [&](const UserNameRole& e) { services_->ReportDrivePermUpdated(admin, named(e), drive, RoleOn(drive, e)); };
  for (const auto& [id, old] : olds) {
    auto it = news.find(id);
    if (it == news.end()) {
      revoke(old);
    } else if (it->second.role != old.role) {
      revoke(old);
      update(it->second);
    }
  }
  for (const auto& [id, entry] : news) {
    if (!olds.contains(id)) update(entry);
  }
}

void SharedDriveMgmtAPIHandler::CreateSharedDrive(Context& c) {
  const auto who = Caller(c);
  if (!who) return;
  const Uuid caller = *who;
  const auto& log = deps_.log;

  CreateSharedDriveReq req;
  try {
    req = BindCreateSharedDriveReq(c.Req().body);
  } catch (const std::exception& e) {
    log.Warnf("bind body err: {}", e.what());
    return SendSharedDriveError(c, frame::ErrInvalidRequestBody());
  }
  log.Infof("create shared drive {} by {}", req.name, caller.String());

  try {
    if (!deps_.str_checkers) throw Error(Kind::kUnavailable, "no name checkers");
    CheckSharedDriveName(*deps_.str_checkers, req.name);
  } catch (const std::exception& e) {
    log.Warnf("check shared drive name err: {}", e.what());
    return SendSharedDriveError(c, e);
  }

  try {
    ValidateCreation(c.Req().context, req);
  } catch (const std::exception& e) {
    log.Warnf("validate req err: {}", e.what());
    return SendSharedDriveError(c, e);
  }

  bool manager = false;
  try {
    if (!deps_.db_service) throw Error(Kind::kUnavailable, "no database service");
    manager = sundrel::access::CheckManager(*deps_.db_service, caller);
  } catch (const std::exception& e) {
    log.Errorf("check manager in db err: {}", e.what());
    return SendSharedDriveError(c, e);
  }
  if (!manager) {
    log.Warnf("shared drive creation prohibited, not manager: {}", caller.String());
    return SendSharedDriveError(c, frame::ErrProhibited());
  }

  const auto found_admin = Admin(c, caller);
  if (!found_admin) return;
  const model::NosUser& admin = *found_admin;

  const bool encrypt = req.security == model::kDriveSecurityEncryption;
  if (encrypt) {
    if (!admin.IsOwner()) {
      log.Warnf("shared drive with seucrity encyption creation prohibited, not cosole owner: {}", caller.String());
      return SendSharedDriveError(c, frame::WrapSuffix(frame::ErrNoPermission(), "operation is restricted to owner only"));
    }
    try {
      VerifyEncryptionAuth(c, req.storage_pool_id);
    } catch (const std::exception& e) {
      if (vask::errors::HasCode(e, kErrEncryptionNotAvailable)) {
        log.Warnf("shared drive creation with encryption refused: {}", e.what());
        return AnswerWithMessage(c, 501, e.what());
      }
      log.Warnf("sharedDriveAPI.createSharedDrive: verify encryption auth: {}", e.what());
      return SendSharedDriveError(c, e);
    }
  }

  auto found_users = DirectoryUsers(c);
  if (!found_users) return;
  std::map<Uuid, model::NosUser> users = std::move(*found_users);

  model::SharedDrive drive;
  try {
    drive = DriveManager().Create(ToCreateOptions(req));
  } catch (const std::exception& e) {
    log.Warnf("create shared drive err (pool {}): {}", req.storage_pool_id, e.what());
    return SendSharedDriveError(c, e);
  }

  if (encrypt) {
    try {
      deps_.storage_encrypt_mgr->EncryptDrives(c.Req().context, admin, req.storage_pool_id, {}, {drive.basic.id});
    } catch (const std::exception& e) {
      // No unencrypted drive may stay behind a request for an encrypted one.
      try {
        deps_.manager->OperateSharedDrives(model::kDriveBatchOpDeactivate, {drive.name});
      } catch (const std::exception&) {
      }
      try {
        model::SharedDrive gone;
        gone.name = drive.name;
        gone.settings.storage_pool_id = drive.settings.storage_pool_id;
        deps_.manager->Delete(gone);
      } catch (const std::exception&) {
      }
      log.Errorf("sharedDriveAPI.createSharedDrive: failed to encrypt drive: {}", e.what());
      return SendSharedDriveError(c, model::CombinedError({AsError(e), frame::ErrDriveSecurityEncryption()}));
    }
  }

  if (!drive.encryption_status) drive.encryption_status = model::EncryptionStatus::kUnencrypted;
  if (!Render(c, deps_.log, 201, [&] { return resp::NewSingleResponse(drive, resp::kDetail); })) return;

  std::map<Uuid, model::NosUser> named;
  for (const auto& m : req.members.value_or(std::vector<MemberReq>{})) {
    if (auto it = users.find(m.id); it != users.end()) named.insert(*it);
  }
  const std::int64_t quota = req.quota;
  Spawn([this, admin, drive, quota, named = std::move(named)] {
    auto roles = GetUserNameRoles(named, drive.members.value_or(std::vector<model::Member>{}));
    if (deps_.events) {
      deps_.events->ProcessAndReportNewEvent(
          systemevent::GenSharedDriveSysEvent("sharedDriveAdded", quota, admin, drive),
          CreatedMessage(admin, drive, quota));
    }
    ReportSharedDrivePermissionEvents({}, roles, admin, drive);
  });
}

void SharedDriveMgmtAPIHandler::GetSharedDrives(Context& c) {
  const auto who = Caller(c);
  if (!who) return;
  const Uuid caller = *who;
  const auto& log = deps_.log;
  log.Infof("get shared drives by user {}", caller.String());

  auto params = vask::http::requests::ParseParams(c.Req());
  auto it = params.find("includeNFSIsolated");
  const bool include_isolated = it != params.end() && it->second == "true";

  std::vector<model::SharedDrive> list;
  try {
    list = DriveManager().GetSharedDrives(
        {shareddrive::WithUserID(caller), shareddrive::WithMembers(), shareddrive::WithUsage(),
         shareddrive::WithSnapshot(), shareddrive::WithRemoteBackup(), shareddrive::WithEncryption(),
         shareddrive::WithGroups(), shareddrive::WithNFSIsolated(include_isolated)});
    if (deps_.recycle_mgr) {
      for (auto& d : list) d.samba_recycle_status = deps_.recycle_mgr->SharedDriveStatus(d.basic.id);
    }
  } catch (const std::exception& e) {
    log.Errorf("get shared drives err: {}", e.what());
    return SendSharedDriveError(c, e);
  }
  Render(c, deps_.log, 200, [&] { return resp::NewCollectionResponse(list, resp::kDetail); });
}

void SharedDriveMgmtAPIHandler::GetSharedDrive(Context& c) {
  const auto on = CallerOnDrive(c);
  if (!on) return;
  const auto& [caller, name] = *on;
  const auto& log = deps_.log;
  log.Infof("get shared drive: {}, userId: {}", name, caller.String());

  const auto allowed = HasPermission(c, name, model::PermissionView, caller, "check permission err: {}",
                                     [](Context& ctx, const std::exception& e) { ctx.InternalError(e); });
  if (!allowed) return;
  if (!*allowed) return c.Forbidden();

  model::SharedDrive drive;
  try {
    drive = DriveManager().GetSharedDrive(
        name, {shareddrive::WithUserID(caller), shareddrive::WithMembers(), shareddrive::WithUsage(),
               shareddrive::WithEncryption(), shareddrive::WithGroups()});
    // The manager gives an empty record for a name without row.
    if (drive.basic.id == model::kNilUuid) throw db::RecordNotFound();
    if (deps_.recycle_mgr) drive.samba_recycle_status = deps_.recycle_mgr->SharedDriveStatus(drive.basic.id);
  } catch (const std::exception& e) {
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      log.Warnf("get shared drive [{}] err: {}", name, e.what());
      return c.NotFound("shared drive not found");
    }
    log.Errorf("get shared drive [{}] err: {}", name, e.what());
    return c.InternalError(frame::ErrInternal());
  }
  Render(c, deps_.log, 200, [&] { return resp::NewSingleResponse(drive, resp::kDetail); });
}

void SharedDriveMgmtAPIHandler::DeleteSharedDrive(Context& c) {
  const auto on = CallerOnDrive(c);
  if (!on) return;
  const auto& [caller, name] = *on;
  const auto& log = deps_.log;
  log.Infof("delete shared drive {} by {}", name, caller.String());

  const auto allowed = HasPermission(c, name, model::PermissionDeleteDrive, caller,
                                     "check shared drive permission err: {}", SendSharedDriveError);
  if (!allowed) return;
  if (!*allowed) {
    log.Warnf("shared drive deletion prohibited: {}", name);
    return SendSharedDriveError(c, frame::ErrProhibited());
  }

  const auto found_admin = Admin(c, caller);
  if (!found_admin) return;
  const model::NosUser& admin = *found_admin;
  auto found_users = DirectoryUsers(c);
  if (!found_users) return;
  std::map<Uuid, model::NosUser> users = std::move(*found_users);

  // The reports use the drive and members as the deletion removed them, so
  // a member added just before it is revoked too.
  model::SharedDrive drive;
  try {
    model::SharedDrive target;
    target.name = name;
    drive = DriveManager().Delete(target);
  } catch (const std::exception& e) {
    log.Errorf("delete shared drive err: {}", e.what());
    return SendSharedDriveError(c, e);
  }
  c.Ok();

  Spawn([this, admin, drive, users = std::move(users)] {
    auto former = GetUserNameRoles(users, drive.members.value_or(std::vector<model::Member>{}));
    ReportSharedDrivePermissionEvents(former, {}, admin, drive);
    if (deps_.events) {
      deps_.events->ProcessAndReportNewEvent(
          systemevent::GenSharedDriveSysEvent("sharedDriveDeleted", drive.settings.quota, admin, drive),
          DeletedMessage(admin, drive));
    }
  });
}

}  // namespace sundrel::api::shareddrivemgmt
