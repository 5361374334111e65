// The managers' user administration: list, create, read, change, delete
// and status, with the events of what managers did.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/shared/services.h"
#include "internal/api/usersapi/errors.h"
#include "internal/api/usersapi/users_internal.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/eventcenter/center.h"
#include "internal/model/basic.h"
#include "internal/model/policy.h"
#include "internal/model/store.h"
#include "internal/storage/multipool/errors.h"
#include "internal/storage/multipool/manager.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "internal/userservice/errors.h"
#include "internal/zdpath/service_path.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/responses/responses.h"
#include "vask/jsonx/jsonx.h"
#include "vask/strings/runes.h"
#include "vask/strings/strings.h"

namespace sundrel::api::usersapi {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
namespace resp = vask::http::responses;

// Lets a handler that catches std::exception choose its answer by the error's code instead of by
// its message text.
bool Carries(const std::exception& e, std::string_view code) { return vask::errors::HasCode(e, code); }


// Errors carrying one of the listed request codes are sent back with their own text as 400, and a
// prohibited one becomes a plain 403. Whatever is left is answered with the general internal
// error, which hides the cause, so callers should log the exception before they call this.
void SendUserError(Context& c, const std::exception& e) {
  for (auto code : {frame::kErrInvalidRequestBody, frame::kErrInvalidName, frame::kErrInvalidPassword,
                    frame::kErrInvalidLimit, frame::kErrInvalidGroupIDs}) {
    if (Carries(e, code)) return c.BadRequest(e);
  }
  if (Carries(e, frame::kErrProhibited)) return c.Forbidden();
  c.InternalError(frame::ErrInternal());
}

// An empty result means that ParseAuthUser has already answered, so handlers just return. This
// turns its exception into a value that can be tested in one line.
std::optional<Uuid> Caller(Context& c) {
  try {
    return frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return std::nullopt;  // answered
  }
}

// helpers-check: allow folds a JSON object's keys with vask::strings::ToLowerAscii
json LowerKeys(const json& object) {
  // Only the top level is folded; nested objects keep their keys and need their own call. When two
  // keys differ only in letter case, the later one in the object's sorted order wins: of "Email"
  // and "email" the lower-case one is kept, since capitals sort first.
  json out = json::object();
  for (auto it = object.begin(); it != object.end(); ++it) out[vask::strings::ToLowerAscii(it.key())] = it.value();
  return out;
}

// An empty string counts as blank, because all_of is true for an empty range. The parameter is
// unsigned char because std::isspace is undefined for negative values, which the bytes of
// non-ASCII text can be where char is signed.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch) != 0; });
}

// A string field: absent and null leave it unset; present it is a text, and
// not blank when `not_blank`. The key is looked up case-folded and named in
// the error as given.
std::optional<std::string> TextField(const json& lowered, std::string_view key, bool not_blank) {
  // The object must come from LowerKeys, otherwise a key with capitals is never found. Passing
  // "firstName" looks up "firstname" but reports "firstName: not a string".
  auto it = lowered.find(vask::strings::ToLowerAscii(key));
  if (it == lowered.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(Kind::kInvalid, fmt::format("{}: not a string", key));
  std::string v = it->get<std::string>();
  // With not_blank set, "" and "  " are errors and not the same as leaving the field out. Callers
  // can therefore take an empty result to mean that the field was not sent.
  if (not_blank && IsBlank(v)) {
    throw Error(Kind::kInvalid, fmt::format("{}: failed on the 'notblank' tag", key));
  }
  return v;
}

namespace {

// The body as a JSON object, its keys as sent; throws kind invalid otherwise.
json ParseRawObject(const std::string& body) {
  // Parsing runs with exceptions off and marks bad input as discarded, so bad JSON and a wrong
  // top-level type both end as an Error of kind invalid, each with its own message.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) throw Error(Kind::kInvalid, "request body is not JSON");
  if (!doc.is_object()) throw Error(Kind::kInvalid, "request body is not an object");
  return doc;
}

}  // namespace

// For handlers that need no original spelling of the keys. Objects inside the result still have
// their keys as sent.
json ParseObject(const std::string& body) { return LowerKeys(ParseRawObject(body)); }

namespace {

struct SharedDriveReq {
  Uuid id;
  std::string role;
};

struct CreateUserReq {
  std::string avatar, username, password, first_name, last_name, email, employee_number;
  bool must_change_password = false;
  std::int64_t onboard_time = 0;
  std::vector<Uuid> group_ids;
  // A positive value counts units of 10^9 bytes, as StorageSizeText converts it. CreateUser
  // refuses values below -1, and with 0 it chooses no pool for a personal drive.
  std::int64_t quota = 0;
  // The pool of the personal drive; empty: the console's default pool.
  std::string storage_pool_id;
  std::vector<SharedDriveReq> shared_drives;
};

// Checks the shape of each field and throws kind invalid at the first one that does not fit. Rules
// that span several fields, such as a password without a username, are left to CreateUser.
// Optional texts that were not sent come out as empty strings.
CreateUserReq BindCreateUserReq(const std::string& body) {
  const json in = ParseObject(body);
  CreateUserReq r;
  r.avatar = TextField(in, "avatar", false).value_or("");
  r.username = TextField(in, "username", true).value_or("");
  r.password = TextField(in, "password", true).value_or("");
  // Both names stay optional values until the test below, because either one alone is enough; only
  // when both are missing is the body refused.
  auto first = TextField(in, "firstname", true);
  auto last = TextField(in, "lastname", true);
  if (!first && !last) throw Error(Kind::kInvalid, "firstName: required when lastName is absent");
  r.first_name = first.value_or("");
  r.last_name = last.value_or("");
  r.email = TextField(in, "email", false).value_or("");
  r.employee_number = TextField(in, "employeenumber", false).value_or("");
  if (auto it = in.find("mustchangepassword"); it != in.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error(Kind::kInvalid, "mustChangePassword: not a boolean");
    r.must_change_password = it->get<bool>();
  }
  if (auto it = in.find("onboardtime"); it != in.end() && !it->is_null()) {
    // The JSON type decides, not the numeric value: 1700000000 is accepted, while 1700000000.0 is
    // a float and is refused.
    if (!it->is_number_integer()) throw Error(Kind::kInvalid, "onboardTime: not an integer");
    r.onboard_time = it->get<std::int64_t>();
  }
  if (auto it = in.find("groupids"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) throw Error(Kind::kInvalid, "groupIds: not a list");
    for (const auto& g : *it) {
      // The type is tested before parsing, since get<std::string> would throw the JSON library's
      // own type error for a number or an object. One bad entry refuses the whole list.
      auto id = g.is_string() ? Uuid::Parse(g.get<std::string>()) : std::nullopt;
      if (!id) throw Error(Kind::kInvalid, "groupIds: not a list of UUIDs");
      r.group_ids.push_back(*id);
    }
  }
  if (auto it = in.find("storageprofile"); it != in.end() && !it->is_null()) {
    if (!it->is_object()) throw Error(Kind::kInvalid, "storageProfile: not an object");
    // The outer LowerKeys does not reach into nested objects, so the profile is folded again
    // before "quota" and "storagepoolid" are looked up.
    const json profile = LowerKeys(*it);
    if (auto q = profile.find("quota"); q != profile.end() && !q->is_null()) {
      if (!q->is_number_integer()) throw Error(Kind::kInvalid, "storageProfile.quota: not an integer");
      r.quota = q->get<std::int64_t>();
    }
    r.storage_pool_id = TextField(profile, "storagepoolid", false).value_or("");
  }
  if (auto it = in.find("shareddrives"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) throw Error(Kind::kInvalid, "sharedDrives: not a list");
    for (const auto& el : *it) {
      if (!el.is_object()) throw Error(Kind::kInvalid, "sharedDrives: not a list of objects");
      const json d = LowerKeys(el);
      SharedDriveReq s;
      auto id = TextField(d, "id", false);
      // An absent id and one that is no UUID both end up empty here and share the error below with
      // the nil UUID, so every entry that gets into the list names a concrete drive.
      auto parsed = id ? Uuid::Parse(*id) : std::nullopt;
      if (!parsed || parsed->IsNil()) throw Error(Kind::kInvalid, "sharedDrives.id: required");
      s.id = *parsed;
      auto role = TextField(d, "role", true);
      if (!role || role->empty()) throw Error(Kind::kInvalid, "sharedDrives.role: required");
      s.role = *role;
      r.shared_drives.push_back(std::move(s));
    }
  }
  return r;
}

// The paging counters are 32 bits wide. A larger count is held at the maximum, 4294967295, instead
// of wrapping to a small and misleading number.
std::uint32_t Saturate(std::size_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// A quota of 5 becomes 5000000000 bytes before it is formatted. Zero and negative quotas have no
// size of their own and get the fixed text.
std::string StorageSizeText(std::int64_t quota_gb) {
  if (quota_gb > 0) return systemevent::GetHumanReadableSizeForLimit(quota_gb * 1'000'000'000LL);
  return "the same size as the console";
}

// Works for any event message whose data has admin and user fields and whose panel data has
// performedby and targetuser. Names go into the data part and ids into the panel part. The caller
// owns the result and can still add fields of its own, as ReportUserCreated does with the storage
// size, before handing it on.
template <class M>
std::unique_ptr<M> UserMessage(const std::string& admin, const std::string& user, const Uuid& performer,
                               const Uuid& target) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_admin(admin);
  m->mutable_data()->set_user(user);
  m->mutable_panel_data()->mutable_performedby()->set_id(performer.String());
  m->mutable_panel_data()->mutable_targetuser()->set_id(target.String());
  return m;
}

// The personal drive of a user as events see it: none without a profile.
std::optional<std::int64_t> DriveQuota(const vask::logger::Logger& log, const model::User& user) {
  // A failed check is logged and then treated as no drive, so the event about the user still goes
  // out, just without its storage part.
  try {
    if (!user.HasPersonalDrive()) return std::nullopt;
  } catch (const std::exception& e) {
    log.Errorf("check user [{}] drive err: {}", user.basic.id.String(), e.what());
    return std::nullopt;
  }
  // This dereference depends on the check above: applied_policy has to be set whenever
  // HasPersonalDrive returns true.
  return user.applied_policy->quota;
}

// The pool a new user's personal drive goes to: the one the request names,
// else the console's default pool (the provisioned pool with the lowest
// number, where the owner's first drive went). Throws kind invalid carrying
// "storage pool not found" for a pool the console does not have, kind
// forbidden carrying "storage pool not ready" for one that cannot take a
// drive yet (or when no pool is ready).
// Without the pool manager the default pool is the one of the service paths'
// minimum pool (none handed in: kind unavailable), and the user service
// refuses a named pool it does not know.
std::string PersonalDrivePool(storage::multipool::Manager* pool_mgr, const zdpath::ServicePaths* paths,
                              const std::string& requested) {
  if (requested.empty()) {
    try {
      if (pool_mgr) return pool_mgr->GetMinPoolID();
      if (!paths) throw Error(Kind::kUnavailable, "no service paths");
      return paths->GetMinPoolServicePath()->StoragePoolID();
    } catch (const std::exception& e) {
      // Only "no such pool" is translated, since for a request that names no pool it means that
      // none is ready. Other errors are rethrown unchanged, so an outage is not reported as a
      // missing pool.
      if (!Carries(e, storage::multipool::kErrPoolIDNotFound)) throw;
      throw Error(Kind::kForbidden, fmt::format("{}: no storage pool is ready for a personal drive",
                                                userservice::kErrStoragePoolNotReady),
                  std::string(userservice::kErrStoragePoolNotReady));
    }
  }
  // Without the pool manager the name cannot be verified here, so it is passed on as it came.
  if (!pool_mgr) return requested;
  const auto& pools = *pool_mgr;
  storage::multipool::StoragePool pool;
  try {
    pool = pools.GetStoragePool(requested);
  } catch (const std::exception& e) {
    // The error is rebuilt with the user service's code because AnswerPoolError recognises only
    // those codes; the pool manager's own code would end as an internal error.
    if (!Carries(e, storage::multipool::kErrPoolIDNotFound)) throw;
    throw Error(Kind::kInvalid, std::string(userservice::kErrStoragePoolNotFound),
                std::string(userservice::kErrStoragePoolNotFound));
  }
  // The pool exists but is not provisioned. That is kept apart from an unknown pool, because the
  // one is answered with 403 and the other with 400.
  if (pool.provision_state != storage::multipool::kProvisioned) {
    throw Error(Kind::kForbidden, std::string(userservice::kErrStoragePoolNotReady),
                std::string(userservice::kErrStoragePoolNotReady));
  }
  return requested;
}

// The answer of a pool that cannot take the drive: 400 for an unknown pool,
// 403 with the reason for one that is not ready; false for other errors.
bool AnswerPoolError(Context& c, const std::exception& e) {
  // Both answers are built anew from the code's text, so any further wording in the caught
  // exception does not reach the client. A true result means that the request is answered; on
  // false the caller still has to answer.
  if (Carries(e, userservice::kErrStoragePoolNotFound)) {
    c.BadRequest(Error(Kind::kInvalid, std::string(userservice::kErrStoragePoolNotFound)));
    return true;
  }
  if (Carries(e, userservice::kErrStoragePoolNotReady)) {
    c.ThrownError(Error(Kind::kForbidden, std::string(userservice::kErrStoragePoolNotReady)));
    return true;
  }
  return false;
}

}  // namespace

void UsersAPI::ReportUserCreated(const model::User& admin_row, const model::NosUser& admin,
                                 const model::User& user) const {
  // Events are optional: without an event center the method does nothing.
  if (!deps_.events) return;
  const std::string admin_name = admin.Name();
  const model::NosUser target = user.ToNosUser();
  // The message type depends on the drive: with one, the event carries the storage size and the
  // applied policy's id as the personal drive; without one, the shorter message is sent. Both use
  // the event name "userAdded".
  if (auto quota = DriveQuota(deps_.log, user)) {
    auto m = UserMessage<sysevent::UserAddedWithStorageV1>(admin_name, user.Name(), admin_row.basic.id, user.basic.id);
    m->mutable_data()->set_storagesize(StorageSizeText(*quota));
    m->mutable_panel_data()->mutable_personaldrive()->set_id(user.applied_policy_id.String());
    deps_.events->ProcessAndReportNewEvent(systemevent::GenUserSysEvent("userAdded", *quota, admin, target),
                                           std::move(m));
  } else {
    deps_.events->ProcessAndReportNewEvent(
        systemevent::GenUserSysEvent("userAdded", std::nullopt, admin, target),
        UserMessage<sysevent::UserAddedV1>(admin_name, user.Name(), admin_row.basic.id, user.basic.id));
  }
  for (const auto& any : user.shared_drives) {
    // The entries are type-erased values in their rendered form, which CreateUser produces with
    // ToBrief. An entry that holds anything else is skipped.
    const auto* view = any.Get<model::View>();
    if (!view) continue;
    auto text = [&](const char* key) {
      // A field that is missing or is not a string reads as empty, so an incomplete entry does not
      // throw in the middle of reporting.
      auto it = view->find(key);
      const std::string* s = it == view->end() ? nullptr : it->second.Get<std::string>();
      return s ? *s : std::string();
    };
    auto id = Uuid::Parse(text("id"));
    // A drive whose id does not parse gets no event, and the loop goes on with the next one.
    if (!id) continue;
    ReportDrivePermUpdated(RoleRecord{.id = *id, .name = text("name"), .role = text("role"), .type = {}}, admin, target);
  }
}

void UsersAPI::ReportPasswordReset(const model::User& admin, const model::User& target) const {
  // Like ReportUserCreated, this is silent without an event center. Both users are full records
  // here, so names and ids come from the same objects.
  if (!deps_.events) return;
  deps_.events->ProcessAndReportNewEvent(
      systemevent::GenUserSysEvent("resetPassword", std::nullopt, admin.ToNosUser(), target.ToNosUser()),
      UserMessage<sysevent::FileServicesPasswordResetV1>(admin.Name(), target.Name(), admin.basic.id,
                                                         target.basic.id));
}

// Joins two sources: the database rows and the directory's users matching the query. Filtering is
// left to the directory, paging is done here on the joined list, and the fields that cost a lookup
// or are restricted are handled last, for the chosen page only.
void UsersAPI::GetUsers(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  deps_.log.Infof("get users: {}", caller->String());
  std::string query, form;
  std::int64_t offset = 0, limit = 0;
  try {
    auto params = vask::http::requests::ParseParams(c.Req());
    query = params["query"];
    // Anything other than the detail form, including a missing or unknown type, falls back to the
    // brief form and is not an error.
    form = params["type"] == resp::kDetail ? std::string(resp::kDetail) : std::string(resp::kBrief);
    // Both numbers default to 0, which further down means starting at the first user and returning
    // all of them.
    offset = frame::ParseOptionalInt(params, "offset", 0);
    limit = frame::ParseOptionalInt(params, "limit", 0);
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  bool manager = false;
  try {
    manager = IsManager(*caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager in db err: {}", e.what());
    return c.InternalError(e);
  }
  // The detail form is for managers only. The loop over the page relies on this: in its detail
  // branch the caller is known to be a manager.
  if (form == resp::kDetail && !manager) return c.Forbidden();
  std::vector<model::User> rows;
  try {
    model::FindUsers(*DB(), rows);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get users from db err: {}", e.what());
    return c.InternalError(e);
  }
  std::vector<model::NosUser> directory_users;
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    directory_users = deps_.directory->GetUsers(query);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get users from nlpgo err: {}", e.what());
    return c.InternalError(e);
  }
  // The map holds pointers into rows, so rows must not be resized or reordered until the join
  // below is done.
  std::map<Uuid, const model::User*> by_id;
  for (const auto& u : rows) by_id[u.basic.id] = &u;
  std::vector<model::User> joined;
  for (const auto& nos : directory_users) {
    auto it = by_id.find(nos.id);
    // A directory user without a row is dropped, and a row the directory did not return never gets
    // in, so the result holds only users known to both, in the directory's order. The total is
    // counted after this join and thus fits what can be paged through.
    if (it == by_id.end()) continue;
    // Merging changes the record, so it is done on a copy and the row stays as it was read.
    model::User u = *it->second;
    u.MergeNosUser(nos);
    joined.push_back(std::move(u));
  }
  const std::size_t total = joined.size();
  // An offset beyond the end is pulled back to the total, which gives an empty page instead of an
  // iterator past the end.
  const std::size_t start = std::min<std::size_t>(static_cast<std::size_t>(offset), total);
  const std::size_t size = limit > 0 ? static_cast<std::size_t>(limit) : total;
  // With 25 users, offset 20 and limit 10, start is 20 and the end is min(25, 30) = 25, so five
  // users are returned. The inner min caps the size at the total before the addition, so a huge
  // limit cannot overflow the sum.
  std::vector<model::User> page(joined.begin() + static_cast<std::ptrdiff_t>(start),
                                joined.begin() + static_cast<std::ptrdiff_t>(std::min(total, start + std::min(size, total))));
  for (auto& u : page) {
    if (form == resp::kDetail) {
      // Usage is looked up once per user on the page and only where a policy with a non-zero quota
      // applies, which keeps the cost tied to the page size.
      if (u.applied_policy && u.applied_policy->quota != 0) u.usage = GetPersonalDriveUsage(u.username);
    } else if (!manager) {
      // Callers who are not managers can list users but get neither login names nor e-mail
      // addresses. Clearing them on the page copy does not touch the joined list.
      u.username.clear();
      u.email.clear();
    }
  }
  try {
    auto out = resp::NewCollectionResponse(page, form);
    // The size reported is the requested limit, not the number of users returned: in the example
    // above it is 10 although the page holds five.
    out.SetPaging(Saturate(start), Saturate(size), Saturate(total));
    c.JSON(200, std::move(out));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// Validation and the choice of the pool come before the user service is called, so a refused
// request leaves nothing behind. Once that call has succeeded the user exists, and later failures,
// such as a lost invitation, are reported but not rolled back.
void UsersAPI::CreateUser(Context& c) const {
  CreateUserReq req;
  try {
    req = BindCreateUserReq(c.Req().body);
  } catch (const std::exception& e) {
    deps_.log.Warnf("bind req body err: {}", e.what());
    // The binder's message goes to the log only; the client gets the general invalid-body error.
    return SendUserError(c, frame::ErrInvalidRequestBody());
  }
  std::string profile_name = req.first_name + " " + req.last_name;
  // Either name can be missing, which leaves the joining space at one end: an empty first name and
  // "Ito" give " Ito", trimmed to "Ito". The binder has made sure that at least one name is not
  // blank, so something always remains.
  profile_name.erase(0, profile_name.find_first_not_of(' '));
  profile_name.erase(profile_name.find_last_not_of(' ') + 1);
  try {
    if (req.username.empty() && !req.password.empty()) {
      throw frame::WrapSuffix(frame::ErrInvalidRequestBody(), kErrMissingUsername);
    }
    // A username without a password gets a generated one further down, and that reaches the user
    // only by the invitation, so an e-mail address is required in this case.
    if (!req.username.empty() && req.password.empty() && req.email.empty()) {
      throw frame::WrapSuffix(frame::ErrInvalidRequestBody(), kErrPasswordOrEmail);
    }
    // -1 is the lowest quota accepted; -2 and below are refused.
    if (req.quota < -1) throw frame::ErrInvalidLimit();
    // The personal drive's profile is named after the user and holds at
    // most 128 characters.
    if (vask::strings::RuneCount(profile_name) > kMaxProfileNameChars) {
      throw frame::WrapSuffix(frame::ErrInvalidRequestBody(), kErrNameTooLong);
    }
    model::User none;
    none.username = model::GenSystemUsername(Uuid::NewRandom());  // any new name passes the first rule
    CheckUsernamePassword(none, req.username, req.password);
    // Membership in the manager group cannot be handed out while creating a user; one such id in
    // the list refuses the whole request.
    if (std::find(req.group_ids.begin(), req.group_ids.end(), model::ManagerGroupID) != req.group_ids.end()) {
      throw frame::ErrInvalidGroupIDs();
    }
  } catch (const std::exception& e) {
    deps_.log.Warnf("validate req err: {}", e.what());
    return SendUserError(c, e);
  }
  model::User user;
  user.avatar = req.avatar;
  user.username = req.username;
  user.password = req.password;
  user.must_change_password = req.must_change_password;
  user.first_name = req.first_name;
  user.last_name = req.last_name;
  user.email = req.email;
  user.employee_number = req.employee_number;
  user.onboard_time = req.onboard_time;
  user.group_ids = req.group_ids;
  user.status = std::string(req.must_change_password ? model::kUserStatusPending : model::kUserStatusActive);
  user.applied_policy = std::make_shared<model::Policy>(model::GenUserPolicy(profile_name, req.quota));
  // A personal drive's profile, listed with the personal drives.
  user.applied_policy->type = std::string(model::kPolicyTypePersonal);
  // The id comes from the policy generated just above, so it has to be copied afterwards.
  // ReportUserCreated later names the personal drive by it.
  user.applied_policy_id = user.applied_policy->basic.id;
  for (const auto& d : req.shared_drives) {
    // Entries are in their rendered form, as the user service reads them.
    user.shared_drives.emplace_back(model::UserSharedDrive{.id = d.id, .name = {}, .role = d.role, .type = {}}.ToBrief());
  }
  deps_.log.Infof("create user, user full name: {} {}", req.first_name, req.last_name);
  auto caller = Caller(c);
  if (!caller) return;
  if (!ManagerOrAnswered(c, *caller)) return;
  model::NosUser admin;
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    // The directory's record of the caller is needed only for the event at the end, but it is
    // fetched now so that a failure ends the request before anything has been created.
    admin = deps_.directory->GetUser(caller->String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get admin from nlp-go err: {}", e.what());
    return c.InternalError(e);
  }
  // A quota of 0 skips the pool entirely, so a pool id sent along with it is not even looked at.
  if (req.quota != 0) {
    try {
      user.applied_policy->storage_pool_id =
          PersonalDrivePool(deps_.storage_mgr.get(), deps_.service_paths, req.storage_pool_id);
    } catch (const std::exception& e) {
      deps_.log.Warnf("create user [{}]: personal drive pool [{}]: {}", user.username, req.storage_pool_id, e.what());
      if (AnswerPoolError(c, e)) return;
      return c.InternalError(frame::ErrInternal());
    }
  }
  bool generated = false;
  // Reached only when an e-mail address was given, as the validation above demands. The flag is
  // remembered because the invitation and the extra member of the answer depend on it.
  if (!user.username.empty() && user.password.empty()) {
    auto password = GenRandomPassword();
    if (!password) {
      deps_.log.Errorf("create user: failed to generate random password");
      return c.InternalError(frame::ErrInternal());
    }
    user.password = *password;
    user.must_change_password = true;
    generated = true;
  }
  try {
    if (!deps_.accounts) throw Error(Kind::kUnavailable, "no user service");
    deps_.accounts->CreateUser(caller->String(), user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("create user [{}] err: {}", user.username, e.what());
    // The pool can still go away or stop being ready before the drive is made.
    if (AnswerPoolError(c, e)) return;
    return c.InternalError(frame::ErrInternal());
  }
  // Must happen before the record is rendered into the answer and copied into the event task, so
  // that neither of them carries the password.
  user.password.clear();
  // A generated password reaches the user only through the invitation, so
  // the answer says whether it went out; the user stays created either way.
  std::optional<json> invitation;
  if (generated) {
    try {
      // Sent within the request and not through SpawnInvitation, because the answer has to report
      // whether it went out.
      SendInvitation(user.basic.id);
      invitation = json{{"sent", true}};
    } catch (const std::exception& e) {
      deps_.log.Errorf("Send user invitation to user '{}' err: {}", user.basic.id.String(), e.what());
      invitation = json{{"sent", false}, {"error", e.what()}};
    }
  }
  try {
    std::vector<resp::Transform> extra;
    if (invitation) {
      // The value is captured by copy and added to the rendered answer only if that is a View.
      // Without a generated password there is no transform, and the answer has no "invitation"
      // member.
      extra.push_back([value = *invitation](vask::meta::Any v) {
        if (auto* view = v.Get<model::View>()) (*view)["invitation"] = vask::meta::Any(value);
        return v;
      });
    }
    c.JSON(201, resp::NewSingleResponse(user, resp::kDetail, extra));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
  model::User admin_row;
  // Only the id is filled in, as ReportUserCreated reads nothing else from this record; the
  // admin's name comes from the directory record.
  admin_row.basic.id = *caller;
  // The task may outlive the request, so it holds copies of the records and a shared pointer that
  // keeps this object alive. It is started even if rendering the answer failed, because the user
  // exists by then.
  Spawn([self = shared_from_this(), admin_row, admin, user] { self->ReportUserCreated(admin_row, admin, user); });
}

// For callers that do not wait for the result. The exception is caught inside the task, since no
// request is left to answer there, and a failure shows only in the log.
void UsersAPI::SpawnInvitation(const Uuid& id) const {
  Spawn([self = shared_from_this(), id] {
    try {
      self->SendInvitation(id);
    } catch (const std::exception& e) {
      self->deps().log.Errorf("Send user invitation to user '{}' err: {}", id.String(), e.what());
    }
  });
}

void UsersAPI::RemoveUser(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  auto target = Uuid::Parse(c.Req().vars["userId"]);
  if (!target) return c.BadRequest(frame::ErrInvalidUserID());
  deps_.log.Infof("remove user, userId: {}", target->String());
  if (!ManagerOrAnswered(c, *caller)) return;
  try {
    // Managers cannot be deleted through this call, whoever asks; that includes a manager naming
    // their own id.
    if (IsManager(*target)) {
      deps_.log.Errorf("cannot delete manager");
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    return c.InternalError(e);
  }
  model::User admin, user;
  try {
    // Both records are loaded in full because the user service takes them whole, and the target's
    // status is needed for the test below.
    admin = GetUserDetails(*caller);
    user = GetUserDetails(*target);
  } catch (const std::exception& e) {
    if (Carries(e, frame::kErrAccess)) return c.Forbidden();
    return c.InternalError(e);
  }
  // Deletion takes two steps: the user must first be deactivated, for instance through
  // UpdateUserStatus, and any other status is refused here.
  if (user.status != model::kUserStatusDeactivated) return c.Forbidden();
  try {
    if (!deps_.accounts) throw Error(Kind::kUnavailable, "no user service");
    deps_.accounts->DeleteUser(admin, user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("delete user [{}] err: {}", user.username, e.what());
    return c.InternalError(frame::ErrInternal());
  }
  c.Ok();
}

void UsersAPI::GetUser(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  if (!ManagerOrAnswered(c, *caller)) return;
  const std::string id = c.Req().vars["userId"];
  deps_.log.Infof("get user, userId: {}", id);
  AnswerUserDetail(c, id);
}

// Performs no permission check of its own, so a handler must have settled access first, as GetUser
// does with ManagerOrAnswered.
void UsersAPI::AnswerUserDetail(Context& c, const std::string& id) const {
  model::User user;
  try {
    // The database is asked first: an id without a row is answered with 404 and the directory is
    // not contacted.
    model::FirstUser(*DB(), user, {"id = $1", {id}});
  } catch (const std::exception& e) {
    if (Carries(e, vask::database::kErrRecordNotFound)) return c.NotFound(e.what());
    deps_.log.Errorf("find user in db err: {}", e.what());
    return c.InternalError(e);
  }
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    user.MergeNosUser(deps_.directory->GetUser(id));
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user from nlp-go err: {}", e.what());
    // A user known here but missing in the directory also counts as not found; other directory
    // failures remain internal errors.
    if (vask::errors::KindOf(e) == Kind::kNotFound) return c.NotFound(kErrUserNotFound);
    return c.InternalError(e);
  }
  try {
    // Usage is read only for users with a personal drive. An exception in this step fails the
    // whole request instead of giving a detail without usage.
    if (user.HasPersonalDrive()) user.usage = GetPersonalDriveUsage(user.username);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check user's drive err: {}", e.what());
    return c.InternalError(frame::ErrInternal());
  }
  try {
    c.JSON(200, resp::NewSingleResponse(user, resp::kDetail));
  } catch (const std::exception& e) {
    c.InternalError(e);
  }
}

// Keeps flag and status in step, in the object and in the database: true goes with pending, false
// with active. The old status is overwritten whatever it was, so deactivated users have to be kept
// out beforehand, as UpdateUser does, and a caller that wants to undo must save the old values
// first.
void UsersAPI::SetMustChangePasswordAndUpdateUserStatus(model::User& user, bool flag) const {
  user.must_change_password = flag;
  user.status = std::string(flag ? model::kUserStatusPending : model::kUserStatusActive);
  SaveMustChangeAndStatus(user.basic.id, user.must_change_password, user.status);
}

void UsersAPI::SaveMustChangeAndStatus(const Uuid& id, bool flag, const std::string& status) const {
  // Writes the given pair without deriving one value from the other, which is what lets
  // UpdateUser's undo put back any earlier combination. An id without a row changes nothing and
  // raises no error.
  DB()->Exec("UPDATE users SET must_change_password = $1, status = $2, updated_at = now() WHERE id = $3",
             {flag, status, id.String()});
}

// Changes two places that share no transaction: the flag and status in the database, then the
// account in the directory. The database goes first and records how to undo itself, so a failing
// directory call can be compensated.
void UsersAPI::UpdateUser(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  auto target_id = Uuid::Parse(c.Req().vars["userId"]);
  if (!target_id) return c.BadRequest(frame::ErrInvalidValue());
  deps_.log.Infof("update user, auth user: {}, target user: {}", caller->String(), target_id->String());
  try {
    if (!IsManager(*caller)) {
      deps_.log.Errorf("user {} has no manager permission", caller->String());
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    return c.InternalError(e);
  }
  std::string username, password, first_name, last_name, email;
  try {
    // The body is kept with its keys as sent for the check of unknown members, so the refusal can
    // name a member the way the client wrote it. Folding follows only after that.
    const json raw = ParseRawObject(c.Req().body);
    // A body of none of the fields would change nothing the caller meant.
    const std::string other =
        vask::jsonx::MemberBesideFields(raw, {"username", "password", "firstName", "lastName", "email"});
    if (!other.empty()) {
      deps_.log.Warnf("bind body err: {} is no field of the request", other);
      return SendUserError(c, frame::WrapSuffix(frame::ErrInvalidRequestBody(), other + " is no field of the request"));
    }
    const json in = LowerKeys(raw);
    // From here on an empty string means that the field was not sent, since blank values are
    // refused. A client therefore cannot clear a field by sending "".
    username = TextField(in, "username", true).value_or("");
    password = TextField(in, "password", true).value_or("");
    first_name = TextField(in, "firstName", true).value_or("");
    last_name = TextField(in, "lastName", true).value_or("");
    email = TextField(in, "email", true).value_or("");
  } catch (const std::exception& e) {
    deps_.log.Warnf("bind body err: {}", e.what());
    // The refusal names the field at fault ("firstName: not a string").
    return SendUserError(c, vask::errors::KindOf(e) == Kind::kInvalid
                                ? frame::WrapSuffix(frame::ErrInvalidRequestBody(), e.what())
                                : frame::ErrInvalidRequestBody());
  }
  model::User admin, target;
  try {
    admin = GetUserDetails(*caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user {} details err: {}", caller->String(), e.what());
    return SendUserError(c, e);
  }
  try {
    target = GetUserDetails(*target_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user {} details err: {}", target_id->String(), e.what());
    return SendUserError(c, e);
  }
  // Being a manager is not enough: the caller's role must also rank above the target's.
  if (!admin.RoleHigherThan(target)) {
    deps_.log.Errorf("admin {} has no permission to update user {}", caller->String(), target_id->String());
    return c.Forbidden();
  }
  bool generated = false;
  // The sent password stays untouched in its own variable, because the steps below must still tell
  // a password the manager chose from a generated one.
  std::string change_password = password;
  if (!username.empty() && password.empty()) {
    auto p = GenRandomPassword();
    if (!p) {
      deps_.log.Errorf("update user: failed to generate random password");
      return c.InternalError(frame::ErrInternal());
    }
    change_password = *p;
    generated = true;
  }
  try {
    CheckUsernamePassword(target, username, change_password);
  } catch (const std::exception& e) {
    deps_.log.Errorf("check username & password err: {}", e.what());
    return SendUserError(c, e);
  }
  // This has to come before the flag is written, because that write sets the status to pending or
  // active and would bring a deactivated user back.
  if (target.status == model::kUserStatusDeactivated) {
    deps_.log.Errorf("can't update the user {} who is deactivated", target_id->String());
    return c.Forbidden();
  }
  // The stored flag and status as they were, for the undo.
  model::User stored;
  try {
    stored = GetUserRow(*target_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("update user in db err: {}", e.what());
    return c.InternalError(frame::ErrInternal());
  }
  // Filled as database writes succeed and run only if the directory refuses the change.
  std::vector<std::function<void()>> undo;
  try {
    if (model::IsSysGenUsername(target.username) && !username.empty()) {
      if (generated) {
        // Flag and status are copied before the call because it overwrites them in stored. The
        // undo step is added after the call, so a write that threw leaves nothing to take back.
        // Capturing this is enough here, as the steps run only within this method.
        const bool flag = stored.must_change_password;
        const std::string status = stored.status;
        SetMustChangePasswordAndUpdateUserStatus(stored, true);
        undo.push_back([this, id = stored.basic.id, flag, status] { SaveMustChangeAndStatus(id, flag, status); });
        target.must_change_password = true;
      }
    } else if (!password.empty() && stored.must_change_password) {
      // The branch is taken only when the flag was set, so the undo can pass a literal true.
      // Example: a pending user gets a password from a manager and becomes active with the flag
      // off; if the directory then fails, the user goes back to pending with the flag on.
      const std::string status = stored.status;
      SetMustChangePasswordAndUpdateUserStatus(stored, false);
      undo.push_back([this, id = stored.basic.id, status] { SaveMustChangeAndStatus(id, true, status); });
      target.must_change_password = false;
    }
  } catch (const std::exception& e) {
    deps_.log.Errorf("update user in db err: {}", e.what());
    return c.InternalError(frame::ErrInternal());
  }
  model::NosUser change;
  change.id = *target_id;
  change.username = username;
  change.password = generated ? std::string() : password;
  change.first_name = first_name;
  change.last_name = last_name;
  change.email = email;
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    deps_.directory->UpdateUser(change);
  } catch (const std::exception& e) {
    deps_.log.Errorf("update user in nlp-go err: {}", e.what());
    // Steps are undone newest first. Each has its own try block, so one that fails is logged and
    // does not keep the others from running, and the client still gets the directory's error.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      try {
        (*it)();
      } catch (const std::exception& u) {
        deps_.log.Errorf("rollback err: {}", u.what());
      }
    }
    return c.InternalError(e);
  }
  c.Ok();
  // Only a password sent without a username is reported as a reset; when a username comes with it,
  // no such event is raised.
  if (username.empty() && !password.empty()) {
    Spawn([self = shared_from_this(), admin, target] { self->ReportPasswordReset(admin, target); });
  }
  if (generated) {
    // Runs after the answer has been given, so unlike in CreateUser the client does not learn
    // whether the invitation went out.
    SpawnInvitation(target.basic.id);
  }
}

// False means that the request has been answered, with 403 for a user who is no manager or with an
// internal error when the check itself failed. Handlers must return at once in that case.
bool UsersAPI::ManagerOrAnswered(Context& c, const Uuid& caller) const {
  try {
    if (IsManager(caller)) return true;
    c.Forbidden();
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    c.InternalError(e);
  }
  return false;
}

// The client can ask only for active or deactivated; whether active really becomes pending is
// decided here from the stored record. The write itself is left to the user service.
void UsersAPI::UpdateUserStatus(Context& c) const {
  auto caller = Caller(c);
  if (!caller) return;
  if (!ManagerOrAnswered(c, *caller)) return;
  std::string status;
  try {
    const json in = ParseObject(c.Req().body);
    auto s = TextField(in, "status", true);
    if (!s || s->empty()) throw Error(Kind::kInvalid, "status: required");
    status = *s;
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  status = vask::strings::ToLowerAscii(status);
  // Compared after folding, so letter case does not matter. Pending is refused as input, because
  // it follows from must_change_password and is not a choice of the caller.
  if (status != model::kUserStatusActive && status != model::kUserStatusDeactivated) {
    return c.BadRequest(frame::ErrInvalidString());
  }
  auto target_id = Uuid::Parse(c.Req().vars["userId"]);
  if (!target_id) return c.BadRequest(frame::ErrInvalidValue());
  deps_.log.Infof("activate/deactivate user, userId: {}", target_id->String());
  model::User admin;
  try {
    admin = GetUserDetails(*caller);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get admin {} err: {}", caller->String(), e.what());
    return c.InternalError(e);
  }
  model::NosUser target_nos;
  try {
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no directory client");
    // Fetched for the user's names, which are copied into the record below, and it also answers
    // 404 early for a user the directory does not know.
    target_nos = deps_.directory->GetUser(target_id->String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user from nlp-go err: {}", e.what());
    if (vask::errors::KindOf(e) == Kind::kNotFound) return c.NotFound(kErrUserNotFound);
    return c.InternalError(e);
  }
  try {
    // No manager's status can be changed here, so a manager cannot deactivate themselves or
    // another manager.
    if (IsManager(*target_id)) {
      deps_.log.Errorf("cannot update manager status");
      return c.Forbidden();
    }
  } catch (const std::exception& e) {
    return c.InternalError(e);
  }
  model::User target;
  try {
    model::FirstUser(*DB(), target, {"id = $1", {target_id->String()}});
  } catch (const std::exception& e) {
    if (Carries(e, vask::database::kErrRecordNotFound)) return c.NotFound(e.what());
    deps_.log.Errorf("find user in db err: {}", e.what());
    return c.InternalError(e);
  }
  // Activating a user who still has to change the password gives pending instead: a request for
  // active with the flag set passes pending on, with the flag off it passes active. Deactivation
  // is never altered.
  if (status == model::kUserStatusActive && target.must_change_password) {
    status = std::string(model::kUserStatusPending);
  }
  // The stored record holds no name: the user service's events take the
  // directory's.
  target.first_name = target_nos.first_name;
  target.last_name = target_nos.last_name;
  try {
    if (!deps_.accounts) throw Error(Kind::kUnavailable, "no user service");
    deps_.accounts->UpdateUserStatus(admin, target, status);
  } catch (const std::exception& e) {
    deps_.log.Errorf("update user status err: {}", e.what());
    return c.InternalError(e);
  }
  // The user service reports the change (its system event and legacy
  // event), as it does for a change the directory tells of.
  c.Ok();
}

}  // namespace sundrel::api::usersapi
