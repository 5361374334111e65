// The shared-drive edit and its update operations.
#include <utility>

#include <nlohmann/json.hpp>

#include "client/types.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/shareddrivemgmt/answers.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/systemevent/builders.h"
#include "internal/zdchelper/quota.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::api::shareddrivemgmt {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;

namespace {

// The failure labels of an edit, one per failed change.
constexpr std::string_view kLabelQuota = "quota";
constexpr std::string_view kLabelName = "name";
constexpr std::string_view kLabelDriveProp = "drive prop";
constexpr std::string_view kLabelSambaRecycle = "samba recycle";
constexpr std::string_view kLabelMembers = "members";
constexpr std::string_view kLabelSecurity = "security";

// Returns the event as the base Message that the event reporter is handed. The size comes from
// quota_gb, not from the drive's settings.
std::unique_ptr<google::protobuf::Message> SizeChangedMessage(const model::NosUser& admin,
                                                              const model::SharedDrive& drive, std::int64_t quota_gb) {
  return SizeEvent<sysevent::SharedDriveStorageSizeChangedV1>(admin, drive, quota_gb);
}

// The old name is passed separately because the drive already carries the new one when this runs.
std::unique_ptr<google::protobuf::Message> RenamedMessage(const model::NosUser& admin, const std::string& old_name,
                                                          const model::SharedDrive& drive) {
  auto m = std::make_unique<sysevent::SharedDriveRenamedV1>();
  m->mutable_data()->set_admin(admin.Name());
  m->mutable_data()->set_oldname(old_name);
  m->mutable_data()->set_newname(drive.name);
  m->mutable_panel_data()->mutable_performedby()->set_id(admin.id.String());
  m->mutable_panel_data()->mutable_shareddrive()->set_id(drive.basic.id.String());
  return m;
}

}  // namespace

// --- the body --------------------------------------------------------------

model::DriveProp EditSharedDriveReq::Prop() const {
  return model::DriveProp{data_sync, record_size, compression_level, deduplication};
}

// Decides by value: a body whose four property fields add up to a zero DriveProp counts as no
// property change, so neither the permission nor the update is triggered.
bool EditSharedDriveReq::HasProp() const {
  const model::DriveProp p = Prop();
  return !model::IsZero(&p);
}

// Throws on the first problem, in the order parsing, struct rules, blank texts, quota. Nothing has
// been looked up or changed by then, and EditSharedDrive answers each of these failures as a bad
// request.
EditSharedDriveReq BindEditSharedDriveReq(const std::string& body) {
  EditSharedDriveReq req;
  vask::meta::Unmarshal(body, req);
  vask::http::router::Validator().Struct(req);
  // Present values must not be blanks only; empty ones leave their part.
  if (!req.name.empty()) RequireNotBlank("editSharedDriveReq", "Name", req.name);
  if (!req.security.empty()) RequireNotBlank("editSharedDriveReq", "Security", req.security);
  // A quota that cannot be written in bytes is the caller's mistake, refused
  // before any change is tried.
  (void)zdchelper::QuotaFormat(req.quota);
  return req;
}

// Fills only the user id and the role; the other user fields keep their defaults. Code that needs
// names has to look them up, as UpdateMembers does through the directory.
std::vector<model::Member> ToMembers(const std::vector<MemberReq>& members) {
  std::vector<model::Member> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    model::Member member;
    member.user.basic.id = m.id;
    member.role = m.role;
    out.push_back(std::move(member));
  }
  return out;
}

// --- the update operations -------------------------------------------------

shareddrive::DriveEditor& SharedDriveMgmtAPIHandler::Editor() const {
  // editor_ is empty when the handler lacks what editing needs. The throw becomes a failed label
  // when an update operation hits it, and an internal error when ParseReq does.
  if (!editor_) {
    throw Error(Kind::kUnavailable, "drive editing needs the daemon client, the database, the drive manager and the "
                                    "name checkers");
  }
  return *editor_;
}

void SharedDriveMgmtAPIHandler::UpdateQuota(model::SharedDrive& drive, std::int64_t quota_gb,
                                            const model::NosUser& admin) const {
  // Read before the editor runs, since the drive is passed to it by mutable reference and may hold
  // the new quota afterwards.
  const std::int64_t before = drive.settings.quota;
  Editor().UpdateQuota(drive, quota_gb);
  // The editor is called even for an unchanged quota; only the event is left out. With 100 before
  // and 100 requested, the update runs and nothing is reported.
  if (before == quota_gb || !deps_.events) return;
  // Admin and drive are captured by value, so the task does not depend on references owned by the
  // request.
  Spawn([events = deps_.events, admin, drive, quota_gb] {
    // The legacy event's before value is always the console's size.
    events->ProcessAndReportNewEvent(systemevent::GenSharedDriveLimitChangedSysEvent(0, quota_gb, admin, drive),
                                     SizeChangedMessage(admin, drive, quota_gb));
  });
}

void SharedDriveMgmtAPIHandler::UpdateName(model::SharedDrive& drive, const std::string& name,
                                           const model::NosUser& admin) const {
  if (drive.name == name) return;
  // A copy, not a reference: the editor changes the drive, and the event below needs both names.
  const std::string old_name = drive.name;
  Editor().UpdateName(drive, name);
  if (!deps_.events) return;
  Spawn([events = deps_.events, admin, drive, old_name] {
    events->ProcessAndReportNewEvent(systemevent::GenSharedDriveRenamedSysEvent(old_name, drive.name, admin, drive),
                                     RenamedMessage(admin, old_name, drive));
  });
}

void SharedDriveMgmtAPIHandler::UpdateMembers(model::SharedDrive& drive, const std::vector<model::Member>& members,
                                              const model::NosUser& admin) const {
  auto& editor = Editor();
  // The directory is read before the members change, so a failure there throws while the old
  // members are still in place. The same user map then names both the old and the new members for
  // the event.
  const std::map<Uuid, model::NosUser> users = DirectoryUsersByID();
  const shareddrive::MembersChange change = editor.UpdateMembers(drive, members);
  ReportSharedDrivePermissionEvents(GetUserNameRoles(users, change.old_members),
                                    GetUserNameRoles(users, change.new_members), admin, drive);
}

void SharedDriveMgmtAPIHandler::UpdateDriveProp(model::SharedDrive& drive, const model::DriveProp& prop) const {
  Editor().UpdateDriveProp(drive, ToClientProp(prop));
}

void SharedDriveMgmtAPIHandler::UpdateSecurity(Context& c, const std::string& security, const model::NosUser& admin,
                                               model::SharedDrive& drive) const {
  const std::string current = drive.GetSecurity();  // throws without an encryption status
  // At most one of the two flags is set. Asking for the present state, or for a value that is
  // neither constant, sets none and returns before any authorization is demanded.
  const bool decrypt = security == model::kDriveSecurityNone && current != model::kDriveSecurityNone;
  const bool encrypt = security == model::kDriveSecurityEncryption && current != model::kDriveSecurityEncryption;
  if (!decrypt && !encrypt) return;
  const std::string& pool = drive.settings.storage_pool_id;
  // Has to come before either call below, since they start the actual encryption change. A throw
  // here leaves the drive as it was and is recorded under the security label.
  VerifyEncryptionAuth(c, pool);
  if (decrypt) {
    deps_.storage_encrypt_mgr->DecryptDrives(c.Req().context, admin, pool, {}, {drive.basic.id});
  } else {
    deps_.storage_encrypt_mgr->EncryptDrives(c.Req().context, admin, pool, {}, {drive.basic.id});
  }
}

// --- the edit's checks -----------------------------------------------------

std::vector<model::Permission> SharedDriveMgmtAPIHandler::ParseReq(const EditSharedDriveReq& req,
                                                                   const Uuid& drive_id) const {
  // The list serves twice: it is what the caller must be permitted to do, and its order is the
  // order in which EditSharedDrive applies the changes. Quota and members together give quota
  // first, then members, then admins if the admin set changes.
  std::vector<model::Permission> list;
  if (req.quota != 0) list.push_back(model::PermissionEditQuota);
  if (!req.name.empty() || req.HasProp() || req.samba_recycle_enabled) list.push_back(model::PermissionEditProperties);
  if (req.members) {
    list.push_back(model::PermissionEditMembers);
    ParseMembers(ToMembers(*req.members), list, drive_id);
    return list;
  }
  if (!req.security.empty()) list.push_back(model::PermissionEditSecurity);
  return list;
}

void SharedDriveMgmtAPIHandler::ParseMembers(const std::vector<model::Member>& members,
                                             std::vector<model::Permission>& list, const Uuid& drive_id) const {
  // Adds a stricter permission beside the members one when the new list alters who administers the
  // drive. The comparison needs the stored members, hence the drive id.
  if (Editor().ChangesAdmins(drive_id, members)) list.push_back(model::PermissionEditAdmins);
}

bool SharedDriveMgmtAPIHandler::CheckEditSelf(const std::vector<model::Member>& members, const Uuid& drive_id,
                                              const Uuid& caller) const {
  // An absent member list arrives here as an empty one, so an edit that does not touch members
  // never needs the editor for this check.
  if (members.empty()) return false;
  return Editor().CheckEditSelf(members, drive_id, caller);
}

bool SharedDriveMgmtAPIHandler::CheckPermissions(const std::string& name, const std::vector<model::Permission>& list,
                                                 const Uuid& caller) const {
  // An edit that asks for nothing needs no permission and does not reach the service.
  if (list.empty()) return true;
  return services_->CheckSharedDrivePermission(name, list, caller);
}

void SharedDriveMgmtAPIHandler::PublishUpdate(const model::SharedDrive& drive,
                                              shareddriveevent::UpdateExtras extras) const {
  if (!deps_.manager) return;
  // The event is built in the capture, before the task is spawned, so it holds the drive as it
  // stands now and later changes to the caller's record do not show in it.
  Spawn([manager = deps_.manager, e = shareddriveevent::NewUpdateEvent(drive, std::move(extras))] {
    shareddrive::TriggerUpdateEvent(*manager, e);
  });
}

std::optional<model::SharedDrive> SharedDriveMgmtAPIHandler::LoadDrive(const Uuid& drive_id) const {
  std::optional<model::SharedDrive> d = Editor().LoadDrive(drive_id);
  // Without a manager the drive is returned as the editor loaded it, with no encryption status
  // added from a lookup by name.
  if (!d || !deps_.manager) return d;
  // The encryption status is read by name; it belongs to this drive only
  // when the name leads back to the same row.
  const model::SharedDrive named = deps_.manager->GetSharedDrive(d->name, {shareddrive::WithEncryption()});
  if (named.basic.id == d->basic.id) {
    d->encryption_status = named.encryption_status;
    d->encryption_migrating = named.encryption_migrating;
  }
  return d;
}

// --- the route -------------------------------------------------------------

void SharedDriveMgmtAPIHandler::EditSharedDrive(Context& c) {
  const auto on = CallerOnDrive(c);
  // Returns without writing an answer, as the admin lookup below also does; both helpers have to
  // answer the request themselves when they give nothing.
  if (!on) return;
  const auto& [caller, name] = *on;
  const auto& log = deps_.log;
  log.Infof("edit shared drive {}", name);

  const auto found_admin = Admin(c, caller);
  if (!found_admin) return;
  const model::NosUser& admin = *found_admin;

  EditSharedDriveReq req;
  try {
    req = BindEditSharedDriveReq(c.Req().body);
  } catch (const std::exception& e) {
    log.Warnf("bind req body err: {}", e.what());
    return c.BadRequest(e);
  }
  try {
    // Wraps the validator's text in the invalid-property error, so SendSharedDriveError sees that
    // error and not the validator's own.
    const model::DriveProp prop = req.Prop();
    try {
      model::Validate(&prop);
    } catch (const std::exception& e) {
      throw frame::WrapSuffix(frame::ErrInvalidProperty(), e.what());
    }
    if (req.members) CheckMembersKnown(ToMembers(*req.members));
  } catch (const std::exception& e) {
    log.Warnf("validate req err: {}", e.what());
    return SendSharedDriveError(c, e);
  }

  model::SharedDrive drive;
  try {
    drive = DriveManager().GetSharedDrive(name, {shareddrive::WithMembers(), shareddrive::WithEncryption()});
    // The manager gives an empty record for a name without row.
    if (drive.basic.id == model::kNilUuid) {
      // Thrown inside the try so that an empty record and a lookup that throws the same code both
      // end in the not-found answer below.
      throw Error(Kind::kNotFound, std::string(db::kErrResourceNotFound), std::string(db::kErrResourceNotFound));
    }
  } catch (const std::exception& e) {
    log.Errorf("get shared drive err: {}", e.what());
    if (Matches(e, db::kErrResourceNotFound)) return c.NotFound(e.what());
    // The real error goes to the log only; the caller gets the general internal error.
    return c.InternalError(frame::ErrInternal());
  }
  // From here to the loop over the list there are only checks. They must all pass first, because
  // changes made in the loop are not rolled back.
  if (!drive.IsActive()) {
    log.Warnf("edit shared drive [{}]: {}", name, "shared drive is not active");
    return c.Forbidden();
  }
  try {
    deps_.manager->CheckPoolReady(drive.settings.storage_pool_id);
  } catch (const std::exception& e) {
    return SendSharedDriveError(c, e);
  }

  std::vector<model::Permission> list;
  try {
    list = ParseReq(req, drive.basic.id);
  } catch (const std::exception& e) {
    log.Errorf("parse request err: {}", e.what());
    return c.InternalError(e);
  }
  try {
    if (!CheckPermissions(name, list, caller)) return c.Forbidden();
  } catch (const std::exception& e) {
    log.Errorf("check permission err: {}", e.what());
    return c.InternalError(e);
  }
  // An absent list becomes an empty one here. The loop uses it only under PermissionEditMembers,
  // which ParseReq adds only when the body has members.
  const std::vector<model::Member> members = ToMembers(req.members.value_or(std::vector<MemberReq>{}));
  try {
    if (CheckEditSelf(members, drive.basic.id, caller)) return c.Forbidden();
  } catch (const std::exception& e) {
    log.Errorf("check edit self err: {}", e.what());
    return c.InternalError(e);
  }

  std::vector<std::string_view> failed;
  bool recycle_migrate_failed = false;
  shareddriveevent::UpdateExtras extras;
  // Each change is tried on its own; the ones that worked stay.
  const auto attempt = [&](std::string_view label, const char* failure_log, auto&& change) {
    try {
      change();
    } catch (const std::exception& e) {
      // The format text arrives as a parameter and so cannot be checked at compile time; each one
      // passed in must hold exactly one placeholder, for the error text.
      log.Errorf(fmt::runtime(failure_log), e.what());
      failed.push_back(label);
      if (label == kLabelSambaRecycle && Matches(e, kErrSambaRecycleMigrateFailed)) recycle_migrate_failed = true;
    }
  };
  // PermissionEditAdmins has no branch: the admin change is carried out with the members, and its
  // entry serves the permission check and the count after the loop.
  for (const model::Permission& p : list) {
    if (p == model::PermissionEditQuota) {
      // The extras keep the values from before the change, so each is filled ahead of its attempt,
      // which may alter the drive.
      extras.update_quota = shareddriveevent::UpdateQuota{drive.settings.quota};
      attempt(kLabelQuota, "update quota err: {}", [&] { UpdateQuota(drive, req.quota, admin); });
    } else if (p == model::PermissionEditProperties) {
      if (!req.name.empty()) {
        extras.update_name = shareddriveevent::UpdateName{drive.name};
        attempt(kLabelName, "update name err: {}", [&] { UpdateName(drive, req.name, admin); });
      }
      if (req.HasProp()) {
        attempt(kLabelDriveProp, "update drive prop err: {}", [&] { UpdateDriveProp(drive, req.Prop()); });
      }
      // Tests whether the setting was given, not its value, so an explicit false is applied and
      // switches the recycle bin off.
      if (req.samba_recycle_enabled) {
        attempt(kLabelSambaRecycle, "update samba recycle enabled err: {}", [&] {
          // Thrown inside the attempt, so a missing manager fails this one change and the rest of
          // the list still runs.
          if (!deps_.recycle_mgr) throw Error(Kind::kUnavailable, "no recycle bin manager");
          deps_.recycle_mgr->SetSharedDrive(c.Req().context, drive.basic.id, *req.samba_recycle_enabled);
        });
      }
    } else if (p == model::PermissionEditMembers) {
      extras.update_members = shareddriveevent::UpdateMembers{drive.members.value_or(std::vector<model::Member>{})};
      attempt(kLabelMembers, "update members err: {}", [&] { UpdateMembers(drive, members, admin); });
    } else if (p == model::PermissionEditSecurity) {
      attempt(kLabelSecurity, "update security err: {}", [&] { UpdateSecurity(c, req.security, admin, drive); });
    }
  }

  // Counts, as the edit's callers rely on: a list whose every change failed
  // publishes nothing, an admin change beside a failed member change does.
  if (failed.size() != list.size()) PublishUpdate(drive, std::move(extras));

  // An edit that asked for nothing also ends here: both counts are 0, so no update was published,
  // and the answer is a plain success.
  if (failed.empty()) return c.Ok();
  // Labels appear in the order they failed: with quota and members failing, the message reads
  // "failed to update shared drive quota, members".
  std::string joined;
  for (std::string_view label : failed) {
    if (!joined.empty()) joined += ", ";
    joined += label;
  }
  const std::string message = fmt::format("failed to update shared drive {}", joined);
  // Answered apart from the general case so that clients can recognise a failed recycle migration
  // by its code. The message still names every failed change, not only this one.
  if (recycle_migrate_failed) {
    frame::WriteJSON(c.Writer(), 500, frame::ErrorResponse(message, kCodeSambaRecycleMigrateFailed, std::nullopt),
                     {.library_text = true});
    return;
  }
  c.InternalError(Error(Kind::kInternal, message));
}

}  // namespace sundrel::api::shareddrivemgmt
