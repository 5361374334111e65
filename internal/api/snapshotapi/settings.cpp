// The snapshot settings routes: reading, replacing, patching and deleting
// the schedule and retention maximum of personal and shared drives.
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/schedule_body.h"
#include "internal/api/snapshotapi/events.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "proto/sysevent/settings_snapshots.pb.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/strings/strings.h"

namespace sundrel::api::snapshotapi {
namespace {

namespace resp = vask::http::responses;
namespace ifc = snapshot::interfaces;
namespace errs = snapshot::errors;
using vask::errors::Error;
using vask::http::router::Context;

// Narrower limit for a personal drive set by a manager. ReadBody applies the general limit first:
// 200 passes that one and fails this one, and 128 itself is allowed.
inline constexpr std::int64_t kUserDriveMaxSnapshots = 128;
// The number is also written out in ReadBody's error text, so the two change together.
inline constexpr std::int64_t kMaxSnapshots = 256;

using frame::ScheduleBody;

// The optionals tell an absent key from a given one: a PATCH keeps the stored value for an absent
// key, a PUT is refused without both.
struct SettingBody {
  std::optional<ScheduleBody> schedule;
  std::optional<std::int64_t> max_snapshots;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = SettingBody;
    return vask::meta::Record("snapshotSettingReq", F("Schedule", "", &R::schedule),
                              F("MaxSnapshots", "", &R::max_snapshots));
  }
};

// Which route family reads the body.
enum class Family { kOwnDrive, kUserDrive, kSharedDrive };

// Turns an unset dependency into an error of kind unavailable, so call it inside the try block
// that answers failures. It returns a reference to its argument, which lets the result be called
// in the same expression but must not outlive it.
template <class F>
const F& Need(const F& f, const char* what) {
  if (!f) throw Error(vask::errors::Kind::kUnavailable, std::string(what) + " is not available");
  return f;
}

Error InvalidBody(std::string_view detail) { return frame::WrapSuffix(frame::ErrInvalidRequestBody(), detail); }

// Unknown keys are ignored, but a body made of nothing else (say a
// schedule's "enable" sent outside "schedule") would change nothing and
// answer success: it is refused, naming its keys.
void RequireAKnownKey(std::string_view text) {
  // Parsing without exceptions yields a discarded value for malformed text, which is no object and
  // returns here; BindBody has the say on such bodies. An empty object passes as well: a PUT then
  // fails for its missing fields, while a PATCH goes on with nothing to change.
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_object() || body.empty()) return;
  std::string unknown;
  for (const auto& [key, value] : body.items()) {
    // One known key in any ASCII letter case is enough, whatever stands beside it. Without one the
    // names are collected: {"enable": true, "foo": 1} is refused as "unknown field enable, foo".
    if (vask::strings::EqualFoldAscii(key, "schedule") || vask::strings::EqualFoldAscii(key, "maxSnapshots")) return;
    unknown += (unknown.empty() ? "" : ", ") + key;
  }
  throw vask::errors::Invalid(fmt::format("unknown field {}", unknown));
}

// The body checks of a PUT (`partial` false) or a PATCH; none after
// answering.
std::optional<SettingBody> ReadBody(Context& c, const vask::logger::Logger& log, Family family, bool partial) {
  // The checks run in stages, and the first that fails decides the answer. Errors of the first
  // stage go out as they are, those of the second are wrapped as an invalid request body, and the
  // rules of the route family come last.
  SettingBody body;
  try {
    c.BindBody(body);
    RequireAKnownKey(c.Req().body);
    if (body.schedule) {
      const auto& s = *body.schedule;
      // Catches "schedule": {}, which is present as a key and so would otherwise count as a
      // schedule to store.
      if (s.IsEmpty()) throw vask::errors::Invalid("schedule: at least one field must be set");
      if (!s.IntervalAllowed()) {
        throw vask::errors::Invalid("schedule: interval must be 0 or from 5 to 720");
      }
    }
    // Applies to all route families, so 0 and 257 are bad requests everywhere, while 1 and 256
    // pass this stage.
    if (body.max_snapshots && (*body.max_snapshots < 1 || *body.max_snapshots > kMaxSnapshots)) {
      throw vask::errors::Invalid("maxSnapshots must be from 1 to 256");
    }
  } catch (const std::exception& e) {
    log.Warnf("bind request body err: {}", e.what());
    c.BadRequest(e);
    return std::nullopt;
  }
  try {
    // A PUT starts from a fresh setting, not the stored one, so a missing part would silently
    // become a default value.
    if (!partial && (!body.schedule || !body.max_snapshots)) throw vask::errors::Invalid("missing fields");
    if (body.schedule) body.schedule->Validate();
  } catch (const std::exception& e) {
    log.Warnf("invalid request body: {}", e.what());
    c.BadRequest(InvalidBody(e.what()));
    return std::nullopt;
  }
  if (family == Family::kUserDrive && body.max_snapshots && *body.max_snapshots > kUserDriveMaxSnapshots) {
    log.Warnf("invalid max snapshots");
    c.BadRequest(InvalidBody("maxSnapshots exceeds limit"));
    return std::nullopt;
  }
  // The presence of the key is refused, not its value: even the current maximum gives 403. Since
  // the range is checked earlier, 300 is answered 400 here and 100 is answered 403.
  if (family == Family::kOwnDrive && body.max_snapshots) {
    log.Warnf("normal user can't update maxSnapshots");
    c.Forbidden();
    return std::nullopt;
  }
  return body;
}

// The setting a PUT stores, or a PATCH makes of the current one.
model::SnapshotSetting Complete(const SettingBody& body, model::SnapshotSetting current) {
  // The schedule is replaced as a whole, not merged field by field with the stored one. What the
  // body does not name, the paused flag included, stays as it is in `current`.
  if (body.schedule) current.schedule = body.schedule->To<model::SnapshotSchedule>();
  if (body.max_snapshots) current.max_snapshots = *body.max_snapshots;
  return current;
}
// A PUT does not look at what is stored, so the setting it hands on is not paused, even for a
// drive that was. A PATCH carries the stored flag along.
model::SnapshotSetting Fresh(const SettingBody& body) {
  model::SnapshotSetting s;
  s.paused = false;
  return Complete(body, s);
}

// ParseAuthUser has already answered when it throws, so nothing is sent here and callers just
// return.
std::optional<Uuid> Caller(Context& c) {
  try {
    return frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `fixed_error` decides what a failed check shows the client: the general internal error, or the
// exception itself. A user who is no manager gets 403 either way, and false means that the answer
// has been sent.
bool RequireManager(Context& c, const Deps& deps, const Uuid& caller, bool fixed_error) {
  bool manager = false;
  try {
    manager = Need(deps.check_manager, "manager check")(caller);
  } catch (const std::exception& e) {
    deps.log.Errorf("check manager err: {}", e.what());
    if (fixed_error) {
      c.InternalError(frame::ErrInternal());
    } else {
      c.InternalError(e);
    }
    return false;
  }
  if (!manager) c.Forbidden();
  return manager;
}

// The setting controller of a personal (`username`) or shared drive; none
// after answering.
std::shared_ptr<ifc::DriveSettingController> Controller(Context& c, const Deps& deps, const Uuid& caller,
                                                        const std::string& name, bool shared) {
  std::optional<model::drivepath::PathHelper> helper;
  try {
    // A name that the path functions reject is answered 403, not 404 or 400, and ends the request
    // before a snapshot manager is asked.
    helper = shared ? deps.shared_drive_path(name, "") : deps.my_drive_path(name, "");
  } catch (const std::exception&) {
    deps.log.Warnf("user ({}) tries to access invalid path", caller.String());
    c.Forbidden();
    return nullptr;
  }
  try {
    std::shared_ptr<ifc::DriveSettingController> out;
    if (shared) {
      if (!deps.shared_settings) throw Error(vask::errors::Kind::kUnavailable, "snapshot manager is not available");
      out = deps.shared_settings->DriveSettingController(*helper);
    } else {
      if (!deps.personal_settings) throw Error(vask::errors::Kind::kUnavailable, "snapshot manager is not available");
      out = deps.personal_settings->DriveSettingController(*helper);
    }
    // A null controller is made an error here, so a null result of this function has one meaning
    // for callers: the request has been answered.
    if (!out) throw errs::ErrOperationFailed();
    return out;
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get drive setting controller: {}", e.what());
    SendSnapshotError(c, e);
    return nullptr;
  }
}

std::optional<model::User> UserDetails(Context& c, const Deps& deps, const Uuid& id) {
  try {
    return Need(deps.user_details, "user lookup")(id);
  } catch (const std::exception& e) {
    // A lookup refused as forbidden is passed on as 403 and not logged as an error; other
    // failures, an unset lookup among them, are internal errors.
    if (vask::errors::KindOf(e) == vask::errors::Kind::kForbidden) {
      c.Forbidden();
      return std::nullopt;
    }
    deps.log.Errorf("failed to get user info: {}", e.what());
    c.InternalError(e);
    return std::nullopt;
  }
}

// A manager's request on the setting of the shared drive the route names.
struct SharedTarget {
  // The order of the fields matters: the shared-drive handlers unpack this struct by position as
  // [name, caller, ctl], so a field added or moved here has to be followed there.
  std::string name;
  Uuid caller;
  std::shared_ptr<ifc::DriveSettingController> ctl;
};

// The route's shared drive, its caller and its setting controller, the
// request logged as "<doing> snapshot setting of shared drive ..."; none
// after answering.
std::optional<SharedTarget> OpenShared(Context& c, const Deps& deps, const char* doing) {
  SharedTarget t{.name = c.Req().vars["sharedDriveName"]};
  auto caller = Caller(c);
  if (!caller) return std::nullopt;
  deps.log.Infof("{} snapshot setting of shared drive {}, userID: {}", doing, t.name, caller->String());
  // Checked before the controller is fetched, so a user who is no manager gets the same 403 for
  // any drive name, whether such a drive exists or not.
  if (!RequireManager(c, deps, *caller, false)) return std::nullopt;
  t.ctl = Controller(c, deps, *caller, t.name, true);
  if (!t.ctl) return std::nullopt;
  t.caller = *caller;
  return t;
}

template <class T>
void Single(Context& c, const T& value) {
  // Building the response sits inside the try too, so a value that cannot be put into its response
  // form is answered as an internal error instead of leaving the handler as an exception.
  try {
    c.JSON(200, resp::NewSingleResponse(value, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

template <class T>
void Collection(Context& c, const std::vector<T>& values) {
  try {
    c.JSON(200, resp::NewCollectionResponse(values, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// The setting a PUT writes (`partial` false: the body over a fresh setting)
// or a PATCH (the body over the stored one); none after answering. `drive`
// and `name` name the drive in the log.
std::optional<model::SnapshotSetting> BodySetting(Context& c, const Deps& deps, const SettingBody& body, bool partial,
                                                  ifc::DriveSettingController& ctl, const char* drive,
                                                  const std::string& name) {
  // A PUT returns without touching the controller, so a stored setting that cannot be read does
  // not stop it from being replaced. Only a PATCH can fail here.
  if (!partial) return Fresh(body);
  try {
    return Complete(body, ctl.GetSnapshotSetting(c.Req().context));
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get snapshot setting of {} {}: {}", drive, name, e.what());
    SendSnapshotError(c, e);
    return std::nullopt;
  }
}

// Answers the setting of `owner`'s personal drive as `caller` sees it.
void AnswerPersonalSetting(Context& c, const Deps& deps, const Uuid& caller, const Uuid& owner) {
  // Both lookups answer the request themselves when they find no user. The choice goes by the ids
  // and not by the route: a manager who asks for their own id through the users route takes the
  // first one, like GetMyDriveSetting.
  auto user = owner == caller ? UserByIDOrAnswer(c, deps, owner.String()) : TargetUserOrAnswer(c, deps, owner.String());
  if (!user) return;
  auto ctl = Controller(c, deps, caller, user->username, false);
  if (!ctl) return;
  model::SnapshotSetting setting;
  try {
    setting = ctl->GetSnapshotSetting(c.Req().context);
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get snapshot setting of personal drive {}: {}", user->username, e.what());
    return SendSnapshotError(c, e);
  }
  // Pairs the setting with the owner's id and name, not the caller's, which differ when a manager
  // is asking.
  Single(c, model::PersonalDriveSnapshotSetting{setting, owner, user->username});
}

}  // namespace

// The defaults are filled into the member, since the parameter has been moved from by the time the
// body runs.
SnapshotSettingAPI::SnapshotSettingAPI(Deps deps) : deps_(std::move(deps)) {
  FillDefaultPaths(deps_);
}

void SnapshotSettingAPI::GetMyDriveSetting(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("get snapshot setting of personal drive, userID: {}", caller->String());
  AnswerPersonalSetting(c, deps_, *caller, *caller);
}

// Treated as a PATCH throughout: the stored setting is read first, so the maximum, which this
// route may not change, is written back unchanged. No removal callback is passed, in line with the
// managers' route, which reports nothing when a manager changes their own drive.
void SnapshotSettingAPI::UpdateMyDriveSetting(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("update snapshot setting of personal drive, userID: {}", caller->String());
  auto user = UserByIDOrAnswer(c, deps_, caller->String());
  if (!user) return;
  auto ctl = Controller(c, deps_, *caller, user->username, false);
  if (!ctl) return;
  // The body is read after the user and the controller are resolved, so a drive that cannot be
  // opened is answered before any mistake in the body.
  auto body = ReadBody(c, deps_.log, Family::kOwnDrive, true);
  if (!body) return;
  auto setting = BodySetting(c, deps_, *body, true, *ctl, "personal drive", user->username);
  if (!setting) return;
  try {
    ctl->UpsertSnapshotSetting(c.Req().context, *setting);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to upsert snapshot setting of personal drive {}: {}", user->username, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

namespace {
// Every setting of one drive kind, for managers.
template <class Read>
void ListSettings(Context& c, const Deps& deps, const char* kind, const Read& read) {
  // `read` is called only after the manager check and inside the try, so whatever it throws,
  // including the error for an unset snapshot manager, is logged and answered in one place.
  auto caller = Caller(c);
  if (!caller) return;
  deps.log.Infof("get all {} drive snapshot settings, userID: {}", kind, caller->String());
  if (!RequireManager(c, deps, *caller, false)) return;
  try {
    auto all = read();
    Collection(c, all);
  } catch (const std::exception& e) {
    deps.log.Errorf("failed to get all snapshot settings: {}", e.what());
    SendSnapshotError(c, e);
  }
}
}  // namespace

void SnapshotSettingAPI::GetUsersSettings(Context& c) const {
  ListSettings(c, deps_, "personal", [&] {
    // Thrown for ListSettings to catch; the lambda must not answer the request itself, or there
    // would be two answers.
    if (!deps_.personal_settings) throw errs::ErrOperationFailed();
    return deps_.personal_settings->GetPersonalDriveSnapshotSettings(c.Req().context);
  });
}

void SnapshotSettingAPI::GetSharedSettings(Context& c) const {
  ListSettings(c, deps_, "shared", [&] {
    if (!deps_.shared_settings) throw errs::ErrOperationFailed();
    return deps_.shared_settings->GetSharedDriveSnapshotSettings(c.Req().context);
  });
}

namespace {
std::optional<Uuid> RouteUser(Context& c) {
  auto& vars = c.Req().vars;
  try {
    // Validates the route variable before MustParse reads it. A failure of either is a 400 with a
    // fixed error that does not repeat the value.
    frame::ParseRequiredUUID(frame::Params(vars.begin(), vars.end()), "userId");
    return Uuid::MustParse(vars["userId"]);
  } catch (const std::exception&) {
    c.BadRequest(frame::ErrInvalidValue());
    return std::nullopt;
  }
}
}  // namespace

void SnapshotSettingAPI::GetUserSetting(Context& c) const {
  // The id in the route is parsed before the caller is known, so a malformed one gives 400 even to
  // a user who is no manager.
  auto target = RouteUser(c);
  if (!target) return;
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("get snapshot setting of personal drive of user {}, userID: {}", target->String(),
                  caller->String());
  if (!RequireManager(c, deps_, *caller, false)) return;
  AnswerPersonalSetting(c, deps_, *caller, *target);
}

void SnapshotSettingAPI::UpsertUserSetting(Context& c) const { ChangeUserSetting(c, false); }
void SnapshotSettingAPI::UpdateUserSetting(Context& c) const { ChangeUserSetting(c, true); }

// Serves PUT and PATCH on a user's drive. Everything that can fail by lookup or validation is done
// before the upsert, so an error answered up to that point leaves the stored setting as it was.
void SnapshotSettingAPI::ChangeUserSetting(Context& c, bool partial) const {
  auto target = RouteUser(c);
  if (!target) return;
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("{} snapshot setting of personal drive of user {}, userID: {}", partial ? "update" : "upsert",
                  target->String(), caller->String());
  if (!RequireManager(c, deps_, *caller, false)) return;
  model::NosUser owner;
  std::optional<model::User> user;
  if (partial) {
    // The two forms need different facts about the user: a PATCH only the account, a PUT also the
    // policy that tells whether there is a drive to set.
    user = TargetUserOrAnswer(c, deps_, target->String());
    if (!user) return;
  } else {
    user = UserDetails(c, deps_, *target);
    if (!user) return;
    // A quota of 0, or no policy at all, counts as having no drive, so a PUT creates no setting
    // for one.
    if (!user->applied_policy || user->applied_policy->quota == 0) {
      deps_.log.Errorf("no drive for user {}", target->String());
      return c.Forbidden();
    }
    // A PUT takes the owner's name from the details just read. A PATCH has no such details and
    // asks the directory further down, so a failed directory read of the owner can stop only a
    // PATCH.
    owner.id = *target;
    owner.first_name = user->first_name;
    owner.last_name = user->last_name;
  }
  auto ctl = Controller(c, deps_, *caller, user->username, false);
  if (!ctl) return;
  auto body = ReadBody(c, deps_.log, Family::kUserDrive, partial);
  if (!body) return;
  auto setting = BodySetting(c, deps_, *body, partial, *ctl, "personal drive", user->username);
  if (!setting) return;
  model::NosUser admin;
  try {
    // Needed for the removal events alone, yet read before the write: a failure here ends the
    // request with nothing stored.
    admin = Need(deps_.directory_user, "directory")(*caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get admin NOS user: {}", e.what());
    return c.InternalError(Error("get admin nos info", frame::ErrInternal()));
  }
  if (partial) {
    try {
      owner = Need(deps_.directory_user, "directory")(*target);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to get NOS user: {}", e.what());
      return c.InternalError(Error("get user nos info", frame::ErrInternal()));
    }
  }
  // Holds copies of both users, so it does not depend on this function's locals, but it reaches
  // the reporter through `this`: the API object must live as long as the callback.
  auto done = [this, admin, owner](const std::exception_ptr& err, const std::vector<model::Snapshot>& removed) {
    // Nothing is reported when the change failed, when it removed no snapshot, or when managers
    // act on their own drive.
    if (err || removed.empty() || admin.id == owner.id) return;
    // With three snapshots removed this sends one event of the "many" type, with two it sends two
    // of the "one" type. The legacy lambda may capture by reference because ReportRemoved calls it
    // before returning and does not keep it.
    events::ReportRemoved<sysevent::SnapshotDeletedV1>(
        removed,
        {.user = admin.Name(),
         .drive = systemevent::GetPersonalDriveText(owner.Name()),
         .performer = admin.id.String(),
         .drive_id = owner.id.String(),
         .many_type = "personalDriveSnapshotsDeleted",
         .one_type = "personalDriveSnapshotDeleted",
         .legacy = [&](const std::string& type, const std::vector<model::Snapshot>& snapshots) {
           return systemevent::GenPersonalDriveSnapshotSysEvent(type, snapshots, admin, owner);
         },
         .time = [](const model::Snapshot& s) { return systemevent::GetSnapshotTimestampText(s.basic.created_at); }},
        deps_.report);
  };
  try {
    // A lowered maximum can remove snapshots as part of this call; the callback is how the
    // controller hands them back to be reported.
    ctl->UpsertSnapshotSetting(c.Req().context, *setting, {ifc::WithCallback(done)});
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to upsert snapshot setting of personal drive {}: {}", user->username, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

void SnapshotSettingAPI::DeleteUserSetting(Context& c) const {
  auto target = RouteUser(c);
  if (!target) return;
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("deleting snapshot setting of personal drive of user {}, userID: {}", target->String(),
                  caller->String());
  // The only manager check in these routes that asks for the fixed error, so the client does not
  // see why the check failed.
  if (!RequireManager(c, deps_, *caller, true)) return;
  auto user = UserDetails(c, deps_, *target);
  if (!user) return;
  auto ctl = Controller(c, deps_, *caller, user->username, false);
  if (!ctl) return;
  try {
    // Passes no callback, so this route sends no removal events.
    ctl->DeleteSnapshotSetting(c.Req().context);
  } catch (const std::exception& e) {
    deps_.log.Errorf("delete snapshot setting of personal drive {}: {}", user->username, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

void SnapshotSettingAPI::GetSharedSetting(Context& c) const {
  auto t = OpenShared(c, deps_, "get");
  if (!t) return;
  // These names refer into `t`, which therefore has to stay alive and unchanged until the handler
  // ends.
  const auto& [name, caller, ctl] = *t;
  model::SnapshotSetting setting;
  try {
    setting = ctl->GetSnapshotSetting(c.Req().context);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get snapshot setting of shared drive {}: {}", name, e.what());
    return SendSnapshotError(c, e);
  }
  Uuid drive_id;
  try {
    // The id is looked up after the setting, for the answer only. A drive without one is a 404
    // that names it; other failures get a fixed text, with the cause kept in the log.
    drive_id = Need(deps_.shared_drive_id, "shared drive lookup")(name);
  } catch (const std::exception& e) {
    if (vask::errors::KindOf(e) == vask::errors::Kind::kNotFound) {
      return c.NotFound(fmt::format("shared drive {} not found", name));
    }
    deps_.log.Errorf("failed to get ID of shared drive {}: {}", name, e.what());
    return c.InternalError(Error(vask::errors::Kind::kInternal, "failed to get ID of shared drive " + name));
  }
  Single(c, model::SharedDriveSnapshotSetting{setting, drive_id, name});
}

void SnapshotSettingAPI::UpsertSharedSetting(Context& c) const { ChangeSharedSetting(c, false); }
void SnapshotSettingAPI::UpdateSharedSetting(Context& c) const { ChangeSharedSetting(c, true); }

void SnapshotSettingAPI::ChangeSharedSetting(Context& c, bool partial) const {
  // PUT and PATCH are both logged as "update" here, unlike the user routes, which log a PUT as
  // "upsert".
  auto t = OpenShared(c, deps_, "update");
  if (!t) return;
  const auto& [name, caller, ctl] = *t;
  auto body = ReadBody(c, deps_.log, Family::kSharedDrive, partial);
  if (!body) return;
  auto setting = BodySetting(c, deps_, *body, partial, *ctl, "shared drive", name);
  if (!setting) return;
  // Caller and drive are looked up inside the callback, and only if snapshots were removed. A
  // failed lookup therefore costs the events but not the request, whereas ChangeUserSetting reads
  // its users beforehand and gives up when that fails.
  auto done = events::SharedDriveRemovals<sysevent::SnapshotDeletedV1>(
      deps_, caller, name, [](const model::Snapshot& s) { return systemevent::GetSnapshotTimestampText(s.basic.created_at); });
  try {
    ctl->UpsertSnapshotSetting(c.Req().context, *setting, {ifc::WithCallback(done)});
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to upsert snapshot setting of shared drive {}: {}", name, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

void SnapshotSettingAPI::DeleteSharedSetting(Context& c) const {
  auto t = OpenShared(c, deps_, "deleting");
  if (!t) return;
  const auto& [name, caller, ctl] = *t;
  // OpenShared has answered a bad caller, a missing right and an unusable drive, so what is left
  // to handle is the controller's own failure.
  try {
    ctl->DeleteSnapshotSetting(c.Req().context);
  } catch (const std::exception& e) {
    deps_.log.Errorf("delete snapshot setting of shared drive {} failed: {}", name, e.what());
    return SendSnapshotError(c, e);
  }
  c.Ok();
}

}  // namespace sundrel::api::snapshotapi
