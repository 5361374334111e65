// The roles users hold directly on shared drives: the three v1 routes, the
// two v2 routes, their permission events and the drives' change events.
// Each drive changes in its own transaction, which also rewrites the
// drive's SMB share document, so a drive that fails keeps its former role
// and share document.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/usersapi/errors.h"
#include "internal/api/usersapi/users_internal.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/model/store.h"
#include "internal/shareddriveevent/event.h"
#include "internal/shareddrive/manager.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::usersapi {
namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
using vask::http::router::GroupContext;
namespace resp = vask::http::responses;
namespace db = vask::database;

// Drive columns of a role read, with the role's name.
constexpr std::string_view kUserDrivesSQL =
    "SELECT sd.id::text AS id, sd.name AS name, r.name AS role, sd.type AS type "
    "FROM shared_drives_users_roles AS sur "
    "JOIN shared_drives AS sd ON sur.user_id = $1::uuid AND sur.shared_drive_id = sd.id "
    "JOIN roles AS r ON r.id = sur.role_id WHERE sd.status = $2";
// A manager's drives do not come from role rows: each active drive is listed with the fixed role
// 'admin'. The columns match those of kUserDrivesSQL, so ReadRoles can read either result.
constexpr std::string_view kManagerDrivesSQL =
    "SELECT 'admin' AS role, id::text AS id, name, type FROM shared_drives WHERE status = 'active'";

// Works for any query that yields id, name, role and type as text, which is why the queries cast
// the UUID. None of them sorts, so callers must not count on an order.
std::vector<RoleRecord> ReadRoles(db::Executor& ex, std::string_view sql, const std::vector<db::Value>& args) {
  std::vector<RoleRecord> out;
  for (const auto& row : ex.Query(sql, args)) {
    RoleRecord r;
    r.id = Uuid::MustParse(row.Get<std::string>("id"));
    r.name = row.Get<std::string>("name");
    r.role = row.Get<std::string>("role");
    r.type.value = row.Get<std::string>("type");
    out.push_back(std::move(r));
  }
  return out;
}

// Leaves out roles on drives that are not active. UpdateUserSharedDrives takes its list of roles
// to clear from here, so a role on an inactive drive stays unless the request names that drive.
std::vector<RoleRecord> UserDrives(db::Executor& ex, const std::string& user_id) {
  return ReadRoles(ex, kUserDrivesSQL, {user_id, std::string("active")});
}

// A fresh entry has a nil id and an empty role, and BindRoles takes these as the signs of a
// missing field.
struct RoleReq {
  Uuid id;
  std::string role;
};

// The v1 body: an array of {"ID", "Role"} (keys in any letter case), each
// with a drive id that is not nil and a role that is not blank.
std::vector<RoleReq> BindRoles(const std::string& body) {
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is tested next.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) throw Error(Kind::kInvalid, "invalid character in request body: not JSON");
  // An empty array passes. Whether that is a valid request is decided in CheckRoleChange.
  if (!doc.is_array()) throw Error(Kind::kInvalid, "json: cannot unmarshal into []userSharedDrive");
  std::vector<RoleReq> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const json& el = doc[i];
    if (!el.is_object()) throw Error(Kind::kInvalid, "json: cannot unmarshal into userSharedDrive");
    RoleReq r;
    for (auto it = el.begin(); it != el.end(); ++it) {
      // Other keys are ignored, and a null counts as a missing field. The library walks an object
      // in byte order of its keys, so with both "ID" and "id" present the value of "id" is read
      // last and stays.
      const std::string key = vask::strings::ToLowerAscii(it.key());
      if (key == "id" && !it->is_null()) {
        if (!it->is_string()) throw Error(Kind::kInvalid, "json: cannot unmarshal into userSharedDrive.ID");
        auto id = Uuid::Parse(it->get<std::string>());
        if (!id) throw Error(Kind::kInvalid, fmt::format("invalid UUID: {}", it->get<std::string>()));
        r.id = *id;
      } else if (key == "role" && !it->is_null()) {
        if (!it->is_string()) throw Error(Kind::kInvalid, "json: cannot unmarshal into userSharedDrive.Role");
        r.role = it->get<std::string>();
      }
    }
    // Catches a missing id as well as a nil UUID that was sent as such.
    if (r.id.IsNil()) {
      throw Error(Kind::kInvalid, fmt::format("Key: '[{}].ID' Error:Field validation for 'ID' failed on the "
                                              "'required' tag", i));
    }
    // The tag tells the two cases apart: "" fails on 'required' and "  " on 'notblank'. The number
    // in the key is the index in the array, counted from zero.
    if (r.role.empty() || IsBlank(r.role)) {
      throw Error(Kind::kInvalid, fmt::format("Key: '[{}].Role' Error:Field validation for 'Role' failed on the "
                                              "'{}' tag", i, r.role.empty() ? "required" : "notblank"));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The reverse of shareddrive::RoleID, found by trying the four names. The v2 route needs it
// because its DELETE returns a role id while the events carry a name. An id that matches none
// gives an empty string.
std::string RoleNameOf(const Uuid& id) {
  for (std::string_view name : {"admin", "owner", "editor", "viewer"}) {
    if (shareddrive::RoleID(name) == id) return std::string(name);
  }
  return {};
}

// Locks the drive's row and reads it.
model::SharedDrive LockDrive(db::Executor& tx, const Uuid& drive_id) {
  // The lock is taken before the read and lasts until the transaction ends. Of two grants on the
  // same drive the second therefore waits here, and rewrites the share document with the first
  // one's role already committed.
  if (!tx.QueryRow("SELECT 1 FROM shared_drives WHERE id = $1 FOR UPDATE", {drive_id.String()})) {
    throw db::RecordNotFound();
  }
  model::SharedDrive d;
  tx.First(model::SharedDrivesTable(), d, {"id = $1", {drive_id.String()}});
  return d;
}

// Takes no lock on the drive's row, unlike LockDrive. It serves the paths that replace or revoke a
// role.
model::SharedDrive ReadDrive(db::Executor& tx, const Uuid& drive_id) {
  model::SharedDrive d;
  tx.First(model::SharedDrivesTable(), d, {"id = $1", {drive_id.String()}});
  return d;
}

// A plain insert that does not replace anything. A caller that wants to change a role must delete
// the old one first; one that does not gets the database's violation, as AssignDrive expects for
// POST.
void InsertRole(db::Executor& tx, const Uuid& drive_id, const std::string& user_id, const Uuid& role_id) {
  tx.Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2::uuid, $3)",
          {drive_id.String(), user_id, role_id.String()});
}

}  // namespace

// --- events ----------------------------------------------------------------

void UsersAPI::ReportDrivePermUpdated(const RoleRecord& role, const model::NosUser& performer,
                                      const model::NosUser& target) const {
  // Events are reported after the change has been committed, so a missing reporter costs the event
  // and not the grant.
  if (!deps_.services) return deps_.log.Warnf("no event reporter, grant of {} on {} not reported", role.role, role.name);
  model::SharedDrive drive;
  drive.basic.id = role.id;
  drive.name = role.name;
  drive.type = role.type;
  deps_.services->ReportDrivePermUpdated(performer, target, drive, role);
}

void UsersAPI::ReportDrivePermRevoked(const RoleRecord& role, const model::NosUser& performer,
                                      const model::NosUser& target) const {
  if (!deps_.services) {
    return deps_.log.Warnf("no event reporter, revoke of {} on {} not reported", role.role, role.name);
  }
  // The event's drive is filled from the role record alone, without a database read; fields other
  // than id, name and type keep their defaults.
  model::SharedDrive drive;
  drive.basic.id = role.id;
  drive.name = role.name;
  drive.type = role.type;
  deps_.services->ReportDrivePermRevoked(performer, target, drive, role);
}

// Reports the difference between two role lists, matched by drive id. From {A viewer, B editor} to
// {A owner, C viewer}, A gives a revoke of viewer and a grant of owner, B a revoke and C a grant.
// A drive with the same role in both gives nothing. AddUserSharedDrives passes an empty former
// list, so each of its records becomes a grant.
void UsersAPI::ReportSharedDrivePermSysEvents(const std::vector<RoleRecord>& before,
                                              const std::vector<RoleRecord>& after, const model::NosUser& performer,
                                              const model::NosUser& target) const {
  // The maps hold pointers into the two arguments, which outlive them. If a list names a drive
  // twice, the later record is the one found.
  std::map<Uuid, const RoleRecord*> later;
  for (const auto& r : after) later[r.id] = &r;
  std::map<Uuid, const RoleRecord*> earlier;
  for (const auto& r : before) earlier[r.id] = &r;
  for (const auto& r : before) {
    auto it = later.find(r.id);
    if (it == later.end()) {
      ReportDrivePermRevoked(r, performer, target);
    } else if (it->second->role != r.role) {
      ReportDrivePermRevoked(r, performer, target);
      ReportDrivePermUpdated(*it->second, performer, target);
    }
  }
  for (const auto& r : after) {
    if (!earlier.count(r.id)) ReportDrivePermUpdated(r, performer, target);
  }
}

// Tells the listeners of shared drives about one user's changed role. It loads the drive as it is
// now and undoes the one change in a copy of the member list, so that the event carries the former
// members too. It runs in a spawned task with no request to answer, which is why failures are
// logged and end it.
void UsersAPI::TriggerSharedDriveUpdateEvent(const RoleRecord& previous, const Uuid& target) const {
  if (!deps_.shared_drives) return;
  model::SharedDrive drive;
  try {
    // The lookup goes by name and the id is used just for the log, so a caller must fill in both.
    drive = deps_.shared_drives->GetSharedDrive(previous.name, {shareddrive::WithMembers()});
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get shared drive {}: {}", previous.id.String(), e.what());
    return;
  }
  // A copy, because the drive itself moves into the event with its current members while this list
  // is turned back into the former one.
  std::vector<model::Member> members = drive.members.value_or(std::vector<model::Member>{});
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const model::Member& m) { return m.user.basic.id == target; });
  // The target is no longer a member, so the role was revoked: the user is loaded and put back
  // with the former role. For a target that is still a member, a former role of viewer replaces
  // the current one, and an empty former role means that the grant was new, so the member is taken
  // out.
  if (it == members.end()) {
    model::User user;
    try {
      model::FirstUser(*DB(), user, {"id = $1", {target.String()}});
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to get user by id {}: {}", target.String(), e.what());
      return;
    }
    members.push_back(model::Member{.user = std::move(user), .role = previous.role});
  } else if (!previous.role.empty()) {
    it->role = previous.role;
  } else {
    members.erase(it);
  }
  shareddriveevent::UpdateExtras extras;
  extras.update_members = shareddriveevent::UpdateMembers{.original_members = std::move(members)};
  auto e = shareddriveevent::NewUpdateEvent(std::move(drive), std::move(extras));
  // A dynamic_cast of a pointer gives null instead of throwing when OnChanged() returns another
  // type; the event then goes through TriggerUpdateEvent.
  if (auto* subject = dynamic_cast<shareddriveevent::ChangeSubject*>(&deps_.shared_drives->OnChanged())) {
    subject->Publish(std::move(e));
  } else {
    shareddrive::TriggerUpdateEvent(*deps_.shared_drives, e);
  }
}

// --- v1 --------------------------------------------------------------------

void UsersAPI::GetUserSharedDrives(Context& c) const {
  // For managers only: a user who asks for their own drives here is refused as well. The role of
  // the caller decides on access, and that of the target on which query is run.
  std::pair<orvane::auth::User, boost::uuids::uuid> caller;
  try {
    caller = frame::ParseAuthUser(c);
  } catch (const std::exception&) {
    return;  // answered
  }
  const std::string caller_id = frame::ToModelUuid(caller.second).String();
  const std::string target = c.Req().vars["userId"];
  deps_.log.Infof("get user shared drives: {}", caller_id);
  try {
    if (!IsManager(caller_id)) return c.Forbidden();
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager in db err: {}", e.what());
    return c.InternalError(e);
  }
  bool target_manager = false;
  try {
    target_manager = IsManager(target);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check user is manager in db err: {}", e.what());
    return c.InternalError(e);
  }
  std::vector<RoleRecord> drives;
  try {
    drives = target_manager ? ReadRoles(*DB(), kManagerDrivesSQL, {}) : UserDrives(*DB(), target);
  } catch (const std::exception& e) {
    if (target_manager) {
      deps_.log.Errorf("find shared drives err: {}", e.what());
    } else {
      deps_.log.Errorf("query err: {}", e.what());
    }
    return c.InternalError(e);
  }
  c.JSON(200, resp::NewCollectionResponse(drives, resp::kDetail));
}

namespace {

// What the POST and PUT routes check before changing anything; answered
// failures return none.
struct RoleChange {
  // Both are directory records and are kept for the permission events, where admin is the one who
  // made the change.
  model::NosUser admin;
  model::NosUser target;
  std::string target_id;
  std::vector<RoleReq> roles;
};

}  // namespace

// Sets one user's role on one drive and returns the role held before, or an empty string. Without
// replace the role is added, and one that exists is a conflict. With replace the old role is
// deleted first, and an empty new role leaves it at that, which is a revocation. The output record
// is filled once the drive has been read, so the caller can name the drive even if a later step
// throws.
std::string UsersAPI::AssignDrive(const Uuid& user_id, const Uuid& drive_id, const std::string& role, bool replace,
                                  RoleRecord& drive_out) const {
  std::string previous;
  DB()->Transaction([&](db::Executor& tx) {
    model::SharedDrive drive;
    if (replace) {
      // The lock is on the role row and not on the drive or the role, so a second replacement of
      // the same role waits here. A user without a role gives no row, nothing to lock and an empty
      // former role.
      auto before = ReadRoles(tx,
                              "SELECT sd.id::text AS id, sd.name AS name, r.name AS role, sd.type AS type "
                              "FROM shared_drives_users_roles AS sur "
                              "JOIN shared_drives AS sd ON sd.id = sur.shared_drive_id "
                              "JOIN roles AS r ON r.id = sur.role_id "
                              "WHERE sur.user_id = $1 AND sur.shared_drive_id = $2 FOR UPDATE OF sur",
                              {user_id.String(), drive_id.String()});
      previous = before.empty() ? std::string() : before.front().role;
      drive = ReadDrive(tx, drive_id);
      drive_out = RoleRecord{.id = drive.basic.id, .name = drive.name, .role = previous, .type = drive.type};
      try {
        // Deleting and inserting covers all cases with the same statements: for a user without a
        // role the DELETE matches nothing, and for a revocation the INSERT is left out.
        tx.Exec("DELETE FROM shared_drives_users_roles WHERE user_id = $1 AND shared_drive_id = $2",
                {user_id.String(), drive_id.String()});
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to delete user shared drive: {}", e.what());
        throw;
      }
      if (!role.empty()) {
        try {
          InsertRole(tx, drive_id, user_id.String(), shareddrive::RoleID(role));
        } catch (const Error& e) {
          if (e.Has(db::kSqlForeignKeyViolation)) throw Error(Kind::kInvalid, std::string(kErrDriveOrRoleMissing));
          throw;
        }
      }
    } else {
      // A new grant has no role row to lock yet, so it is the drive's row that makes concurrent
      // grants take turns.
      drive = LockDrive(tx, drive_id);
      drive_out = RoleRecord{.id = drive.basic.id, .name = drive.name, .role = {}, .type = drive.type};
      try {
        InsertRole(tx, drive_id, user_id.String(), shareddrive::RoleID(role));
      } catch (const Error& e) {
        // The database is the judge of duplicates: there is no earlier read that another request
        // could overtake. Database errors other than these two pass unchanged.
        if (e.Has(db::kSqlUniqueViolation)) throw Error(Kind::kConflict, std::string(kErrAlreadyAssigned));
        if (e.Has(db::kSqlForeignKeyViolation)) throw Error(Kind::kInvalid, std::string(kErrDriveOrRoleMissing));
        throw;
      }
    }
    if (!deps_.shared_drives) throw Error(Kind::kUnavailable, "no shared drive manager");
    try {
      // It is given the open transaction, so it can see the role rows written above. A failure is
      // thrown out of the transaction, which takes those rows back as well.
      deps_.shared_drives->UpdateSharedDriveSambaConfig(&tx, drive);
    } catch (const std::exception& e) {
      throw Error(Kind::kInternal, fmt::format("failed to update shared drive samba config: {}", e.what()));
    }
  });
  return previous;
}

namespace {

// Makes the checks of both changing v1 routes and changes nothing itself. When it returns no value
// the answer has been written, so the caller must return without another. The order shows in the
// answers: an unknown target gets 404 before the permission of the caller is tested, and the body
// is read last.
std::optional<RoleChange> CheckRoleChange(const UsersAPI& api, Context& c, const Deps& deps, bool put,
                                          const std::function<bool(const std::string&)>& is_manager) {
  std::pair<orvane::auth::User, boost::uuids::uuid> caller;
  try {
    caller = frame::ParseAuthUser(c);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
  RoleChange out;
  const std::string caller_id = frame::ToModelUuid(caller.second).String();
  out.target_id = c.Req().vars["userId"];
  if (put) {
    deps.log.Infof("update user shared drives: {}", caller_id);
  } else {
    deps.log.Infof("add user shared drives: {}", caller_id);
  }
  try {
    if (!deps.directory) throw Error(Kind::kUnavailable, "no directory client");
    out.admin = deps.directory->GetUser(caller_id);
  } catch (const std::exception& e) {
    deps.log.Errorf("get admin from nlp-go err: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
  try {
    // The client needs no second test for null: without one the step above has already returned.
    out.target = deps.directory->GetUser(out.target_id);
  } catch (const std::exception& e) {
    deps.log.Errorf("get user from nlp-go err: {}", e.what());
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      c.NotFound(kErrUserNotFound);
    } else {
      c.InternalError(e);
    }
    return std::nullopt;
  }
  bool allowed = false;
  try {
    // The caller must be a manager and the target must not be one. For a caller who is no manager
    // the target is not looked up.
    allowed = is_manager(caller_id) && !is_manager(out.target_id);
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to check permission: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
  if (!allowed) {
    deps.log.Errorf("not allowed to add user shared drives");
    c.Forbidden();
    return std::nullopt;
  }
  // Merging into a blank user derives the status from the directory's record, so it is that record
  // and not the local row that decides whether the target is deactivated.
  model::User merged;
  merged.MergeNosUser(out.target);
  if (merged.status == model::kUserStatusDeactivated) {
    deps.log.Warnf("{}", kErrUserDeactivatedV1);
    c.BadRequest(Error(Kind::kInvalid, std::string(kErrUserDeactivatedV1)));
    return std::nullopt;
  }
  try {
    out.roles = BindRoles(c.Req().body);
  } catch (const std::exception& e) {
    deps.log.Warnf("bind request body err: {}", e.what());
    c.BadRequest(e);
    return std::nullopt;
  }
  // All entries are tested before the first drive changes, so one bad role refuses the whole
  // request. "admin" is tested first because it is a known role with a refusal of its own; a nil
  // id from RoleID marks a name that is not known.
  for (const auto& r : out.roles) {
    std::string why;
    if (r.role == "admin") {
      why = std::string(kErrAssignAdmin);
    } else if (shareddrive::RoleID(r.role).IsNil()) {
      why = std::string(kErrInvalidRole);
    }
    if (!why.empty()) {
      deps.log.Warnf("invalid request: {}", why);
      c.BadRequest(Error(Kind::kInvalid, why));
      return std::nullopt;
    }
  }
  // For PUT an empty list is a real request: it clears the target's roles on all active drives.
  // For POST there would be nothing to do.
  if (!put && out.roles.empty()) {
    deps.log.Warnf("invalid request: {}", kErrMissingSharedDrives);
    c.BadRequest(Error(Kind::kInvalid, std::string(kErrMissingSharedDrives)));
    return std::nullopt;
  }
  (void)api;
  return out;
}

}  // namespace

void UsersAPI::AddUserSharedDrives(Context& c) const {
  auto change = CheckRoleChange(*this, c, deps_, false, [this](const std::string& id) { return IsManager(id); });
  if (!change) return;
  const Uuid target = Uuid::MustParse(change->target_id);
  std::vector<std::string> failures;
  std::vector<RoleRecord> added;
  // Each drive has its own transaction, so a failure is noted and the loop goes on. If the second
  // of three entries fails, the first and third stay granted although the answer is an error.
  for (const auto& r : change->roles) {
    RoleRecord drive;
    try {
      AssignDrive(target, r.id, r.role, /*replace=*/false, drive);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("assign shared drive [{}]: {}", drive.name, e.what()));
      continue;
    }
    // The former role stays empty, since a POST succeeds just where the user held none, and the
    // event then drops the user from the former members. The task holds a shared pointer to this
    // object and copies of the values, because it may run after the handler has returned.
    Spawn([self = shared_from_this(), prev = RoleRecord{.id = drive.id, .name = drive.name}, target] {
      self->TriggerSharedDriveUpdateEvent(prev, target);
    });
    added.push_back(RoleRecord{.id = drive.id, .name = drive.name, .role = r.role, .type = drive.type});
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
    deps_.log.Errorf("add user [{}] shared drives err: {}", change->target_id, joined);
    c.InternalError(frame::ErrInternal());
  } else {
    c.Ok();
  }
  // Reports the grants that were made, also when others failed and the answer was an error.
  ReportSharedDrivePermSysEvents({}, added, change->admin, change->target);
}

void UsersAPI::UpdateUserSharedDrives(Context& c) const {
  auto change = CheckRoleChange(*this, c, deps_, true, [this](const std::string& id) { return IsManager(id); });
  if (!change) return;
  const Uuid target = Uuid::MustParse(change->target_id);
  std::vector<RoleRecord> current;
  try {
    current = UserDrives(*DB(), change->target_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("query user shared drives err: {}", e.what());
    return c.InternalError(e);
  }
  // The new role for each drive, where an empty one means to revoke. Current roles {A viewer, B
  // editor} and a request of {B owner, C viewer} give A "", B owner and C viewer. The current
  // drives must be entered first so that the request overwrites them. A drive named twice in the
  // request keeps its last role.
  std::map<Uuid, std::string> wanted;
  for (const auto& d : current) wanted[d.id] = "";
  for (const auto& r : change->roles) wanted[r.id] = r.role;
  std::vector<std::string> failures;
  for (const auto& [drive_id, role] : wanted) {
    RoleRecord drive;
    std::string previous;
    try {
      previous = AssignDrive(target, drive_id, role, /*replace=*/true, drive);
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("shared drive [{}]: {}", drive.name, e.what()));
      continue;
    }
    // The events follow the transaction, so they tell of committed changes. A replacement gives
    // two of them, the revoke of the old role and then the grant of the new one; a first grant or
    // a revocation gives one.
    if (!previous.empty()) {
      ReportDrivePermRevoked(RoleRecord{.id = drive.id, .name = drive.name, .role = previous, .type = drive.type},
                             change->admin, change->target);
    }
    if (!role.empty()) {
      ReportDrivePermUpdated(RoleRecord{.id = drive.id, .name = drive.name, .role = role, .type = drive.type},
                             change->admin, change->target);
    }
    // Unlike in the POST route the former role is passed along, so that the event can restore it
    // in the former member list.
    Spawn([self = shared_from_this(), prev = RoleRecord{.id = drive.id, .name = drive.name, .role = previous},
           target] { self->TriggerSharedDriveUpdateEvent(prev, target); });
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
    deps_.log.Errorf("update user [{}] shared drives err: {}", change->target_id, joined);
    // The drives that succeeded keep their new roles; which ones failed is told in the log alone.
    return c.InternalError(frame::ErrInternal());
  }
  c.Ok();
}

// --- v2 --------------------------------------------------------------------

std::optional<std::string> UsersAPI::UserIDOrAnswer(GroupContext& c) const {
  // Gives the id from the path in the spelling of Uuid::String(), whatever letter case it came in.
  // Text that is not a UUID cannot name a user and is answered with 404 like an unknown one. No
  // value means that the answer has been written.
  const std::string text = c.Param("userId");
  if (const auto id = Uuid::Parse(text)) return id->String();
  const Error cause(Kind::kInvalid, "user id is not a UUID: " + text);
  deps_.base->AbortWithError(c, 404, kErrUserNotFound, &cause);
  return std::nullopt;
}

void UsersAPI::GetV2UserDrivePermissions(GroupContext& c) const {
  const std::optional<std::string> target = UserIDOrAnswer(c);
  if (!target) return;
  bool manager = false;
  try {
    manager = IsManager(*target);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "check user is manager failed", &e);
  }
  std::vector<RoleRecord> rows;
  try {
    rows = manager ? ReadRoles(*DB(), kManagerDrivesSQL, {}) : UserDrives(*DB(), *target);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "find shared drives for user failed", &e);
  }
  // push_back turns a null into an array, so the data is an array when there are drives and null,
  // not [], for a user without any.
  json data = nullptr;
  for (const auto& r : rows) {
    data.push_back(json{{"drive", {{"id", r.id.String()}, {"name", r.name}, {"type", r.type.value}}}, {"role", r.role}});
  }
  deps_.base->RespondJSON(c, 200, json{{"data", data}});
}

void UsersAPI::PostV2UserDrivePermissions(GroupContext& c) const {
  // Takes a list of roles to set and a list of drives to revoke, and answers 204 when each item
  // succeeded. The shape of the body and the drive ids are checked as a whole first; after that
  // each item stands for itself in its own transaction.
  auto login = deps_.base->GetLoginUser(c);
  if (!login || login->unique_id.empty()) {
    Error missing(Kind::kUnauthorized, "missing login user");
    return deps_.base->AbortWithInternalError(c, 401, "get login user failed", &missing);
  }
  model::NosUser admin, target;
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    // This record is the performer in the permission events below.
    admin = deps_.directory->GetUser(login->unique_id);
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "get admin user from nlp failed", &e);
  }
  const std::optional<std::string> known = UserIDOrAnswer(c);
  if (!known) return;
  const std::string& target_id = *known;
  try {
    target = deps_.directory->GetUser(target_id);
  } catch (const std::exception& e) {
    if (vask::errors::KindOf(e) == Kind::kNotFound) return deps_.base->AbortWithError(c, 404, kErrUserNotFound, &e);
    return deps_.base->AbortWithInternalError(c, 500, "get user from nlp failed", &e);
  }
  try {
    if (IsManager(target_id)) {
      Error refused(Kind::kForbidden, "target is a manager");
      return deps_.base->AbortWithInternalError(c, 403, "can not update shared drive permission for other manager",
                                                &refused);
    }
  } catch (const std::exception& e) {
    return deps_.base->AbortWithInternalError(c, 500, "check user is manager failed", &e);
  }
  model::User merged;
  merged.MergeNosUser(target);
  if (merged.status == model::kUserStatusDeactivated) {
    return deps_.base->AbortWithError(c, 400, kErrUserDeactivatedV2, nullptr);
  }
  // The work list: the roles to set in their order, then the revocations.
  struct Work {
    std::string drive_id;
    std::string role;
  };
  std::vector<Work> work;
  {
    json body = json::parse(c.Req().body, nullptr, false);
    // Any fault in the shape of the body gets the same 400 answer, without a cause.
    auto fail = [&] { deps_.base->AbortWithError(c, 400, kErrBindJSON, nullptr); };
    if (body.is_discarded() || !body.is_object()) return fail();
    json lowered = json::object();
    // Copies the top level under lower-case keys, so that the lookups below match any letter case.
    for (auto it = body.begin(); it != body.end(); ++it) lowered[vask::strings::ToLowerAscii(it.key())] = it.value();
    // A list that is missing or null counts as empty. A body of {} therefore leaves no work and is
    // answered with 204.
    if (auto it = lowered.find("drivepermissions"); it != lowered.end() && !it->is_null()) {
      if (!it->is_array()) return fail();
      for (const auto& el : *it) {
        if (!el.is_object()) return fail();
        Work w;
        for (auto f = el.begin(); f != el.end(); ++f) {
          const std::string key = vask::strings::ToLowerAscii(f.key());
          if (f->is_null()) continue;
          if ((key == "driveid" || key == "role") && !f->is_string()) return fail();
          if (key == "driveid") w.drive_id = f->get<std::string>();
          if (key == "role") w.role = f->get<std::string>();
        }
        work.push_back(std::move(w));
      }
    }
    if (auto it = lowered.find("revokedriveids"); it != lowered.end() && !it->is_null()) {
      if (!it->is_array()) return fail();
      for (const auto& el : *it) {
        if (!el.is_string()) return fail();
        work.push_back(Work{.drive_id = el.get<std::string>(), .role = {}});
      }
    }
  }
  // Every drive id must be a UUID before anything changes.
  for (const auto& w : work) {
    // An item that came without a drive id still has an empty string here and is refused with the
    // rest.
    if (!Uuid::Parse(w.drive_id)) {
      Error bad(Kind::kInvalid, fmt::format("invalid drive id {}", w.drive_id));
      return deps_.base->AbortWithError(c, 400, "invalid drive id", &bad);
    }
  }
  const auto parsed_target = Uuid::Parse(target_id);
  if (!parsed_target) {
    Error bad(Kind::kInvalid, fmt::format("invalid user id {}", target_id));
    return deps_.base->AbortWithInternalError(c, 500, "get user from nlp failed", &bad);
  }
  const Uuid target_uuid = *parsed_target;
  std::vector<std::string> failures;
  // The items run in their order, with the revocations last, so a drive named in both lists ends
  // without a role.
  for (const auto& w : work) {
    // The result is used without a test because the loop above has refused each id that does not
    // parse.
    const Uuid drive_id = *Uuid::Parse(w.drive_id);
    // Declared outside the transaction because the events after the commit need both values.
    model::SharedDrive drive;
    Uuid previous_role_id;
    try {
      DB()->Transaction([&](db::Executor& tx) {
        try {
          drive = ReadDrive(tx, drive_id);
        } catch (const std::exception& e) {
          throw Error(fmt::format("get drive failed: {}", e.what()), e);
        }
        try {
          // RETURNING gives the removed role in the same statement, so no separate locking read is
          // needed as in AssignDrive. Without a row the user held no role, and the former role id
          // stays nil.
          auto row = tx.QueryRow(
              "DELETE FROM shared_drives_users_roles WHERE user_id = $1 AND shared_drive_id = $2 "
              "RETURNING role_id::text AS role_id",
              {target_id, drive_id.String()});
          if (row) previous_role_id = Uuid::MustParse(row->Get<std::string>("role_id"));
        } catch (const std::exception& e) {
          throw Error(fmt::format("delete permission failed: {}", e.what()), e);
        }
        if (!w.role.empty()) {
          try {
            InsertRole(tx, drive_id, target_id, shareddrive::RoleID(w.role));
          } catch (const std::exception& e) {
            throw Error(fmt::format("create permission failed: {}", e.what()), e);
          }
        }
        if (!deps_.shared_drives) throw Error(Kind::kUnavailable, "no shared drive manager");
        try {
          deps_.shared_drives->UpdateSharedDriveSambaConfig(&tx, drive);
        } catch (const std::exception& e) {
          throw Error(Kind::kInternal, fmt::format("failed to update shared drive samba config: {}", e.what()));
        }
      });
    } catch (const std::exception& e) {
      // The transaction of this drive has been undone. The failure is kept for the final answer,
      // and the next item still gets its turn.
      failures.push_back(fmt::format("put drive '{}' permission failed: {}", w.drive_id, e.what()));
      continue;
    }
    const std::string previous = previous_role_id.IsNil() ? std::string() : RoleNameOf(previous_role_id);
    // A nil id means that nothing was deleted. Revoking a role that the user did not hold thus
    // reports no permission event, although the share document has been rewritten.
    if (!previous_role_id.IsNil()) {
      ReportDrivePermRevoked(RoleRecord{.id = drive.basic.id, .name = drive.name, .role = previous, .type = drive.type},
                             admin, target);
    }
    if (!w.role.empty()) {
      ReportDrivePermUpdated(RoleRecord{.id = drive.basic.id, .name = drive.name, .role = w.role, .type = drive.type},
                             admin, target);
    }
    Spawn([self = shared_from_this(), prev = RoleRecord{.id = drive.basic.id, .name = drive.name, .role = previous},
           target_uuid] { self->TriggerSharedDriveUpdateEvent(prev, target_uuid); });
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f;
    Error all(Kind::kInternal, joined);
    // The message names the partial success; the failures go to the log.
    return deps_.base->AbortWithError(c, 500, kErrPartiallySucceeded, &all);
  }
  c.AbortWithStatus(204);
}

}  // namespace sundrel::api::usersapi
