// The interface state of the signed-in user (v2), the users waiting for
// activation and the managers' notification settings (v1).
#include <string>
#include <vector>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/usersapi/errors.h"
#include "internal/api/usersapi/users_internal.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/model/basic.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"
#include "vask/strings/strings.h"

namespace sundrel::api::usersapi {
namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::Context;
using vask::http::router::GroupContext;
namespace resp = vask::http::responses;

// A single envelope around an already built value.
resp::Single SingleOf(vask::meta::Any data) {
  resp::Single out;
  out.type = std::string(resp::kSingle);
  out.data = std::move(data);
  return out;
}

// The stored settings in their flat read form: the master switch and one
// method set (bit 0: e-mail) per event type, without the keys of hardware
// this console model lacks.
json NotificationReadForm(const model::UserNotificationConfig& config, int sys_id) {
  // Every flag is written first and the keys of absent hardware are erased afterwards, so a key is
  // missing only when the table lists it for this model. NotificationConfigFromBody looks up the
  // same view_key names, which lets this output come back as a PUT body; a key erased here then
  // counts as left out, that is, off.
  json out = json::object();
  out["enable"] = config.enable;
  for (const auto& f : model::NotificationFlags()) out[std::string(f.view_key)] = config.*f.member;
  for (const auto key : model::AbsentHardwareKeys(sys_id, model::DefaultNotificationHardwareTable())) {
    out.erase(std::string(key));
  }
  return out;
}

// Whether the e-mail method of one event type is on, from either form: the
// write form's object {"email": bool} or the read form's method set (bit 0
// is e-mail), so that what GET gives can be sent back as it is.
bool EmailFlag(std::string_view key, const json& value) {
  // In the object form a missing or null "email" means off and is no error, while a value of
  // another type, such as "yes", is refused with the event key in the message.
  if (value.is_object()) {
    const json method = LowerKeys(value);
    auto e = method.find("email");
    if (e == method.end() || e->is_null()) return false;
    if (!e->is_boolean()) throw Error(Kind::kInvalid, fmt::format("{}.email: not a boolean", key));
    return e->get<bool>();
  }
  // The unsigned case is compared as uint64 before any signed read, because a value above the
  // int64 range would turn negative if it were read as signed first. The accepted range is 0 to
  // 32767: 1 gives e-mail on, 0 gives off, and -1 or 40000 is refused.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // A method set is a small bit field: 0 and 1 today.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 0x7fff
                                   : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 0x7fff)) {
      throw Error(Kind::kInvalid, fmt::format("{}: not a notification method set", key));
    }
    return model::NotificationMethod::FromSet(static_cast<model::NotificationMethodSet>(value.get<std::int64_t>())).email;
  }
  throw Error(Kind::kInvalid, fmt::format("{}: not an object with \"email\" or a method set", key));
}

// The settings a PUT body gives; keys match in any letter case, a key left
// out is off. The whole single envelope of a GET answer is taken as its
// data, so sending back what GET gave never switches everything off.
model::UserNotificationConfig NotificationConfigFromBody(const json& body) {
  // The envelope is recognised by an object under "data" with no "enable" beside it. {"data":
  // {"enable": true}} is unwrapped, while {"enable": true, "data": {}} is read as the settings
  // themselves. LowerKeys folds one level only, so the inner object needs its own pass.
  json by_key = LowerKeys(body);
  if (auto data = by_key.find("data"); data != by_key.end() && data->is_object() && !by_key.contains("enable")) {
    by_key = LowerKeys(*data);
  }
  model::UserNotificationConfig config;
  if (auto it = by_key.find("enable"); it != by_key.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error(Kind::kInvalid, "enable: not a boolean");
    config.enable = it->get<bool>();
  }
  // Only the known flags are looked up, so other members of the body are ignored. A null is
  // treated like an absent key and leaves the member at its default.
  for (const auto& f : model::NotificationFlags()) {
    auto it = by_key.find(vask::strings::ToLowerAscii(f.view_key));
    if (it == by_key.end() || it->is_null()) continue;
    config.*f.member = model::NotificationMethod{EmailFlag(f.view_key, *it)}.ToSet();
  }
  return config;
}

}  // namespace

// --- interface state -------------------------------------------------------

namespace {
// An empty result means the 401 has already been sent, so callers must return without writing
// anything more.
std::optional<std::string> StateUser(const frame::ApiBase& base, GroupContext& c) {
  auto user = base.GetLoginUser(c);
  if (!user || user->unique_id.empty()) {
    Error missing(Kind::kUnauthorized, "missing login user");
    base.AbortWithInternalError(c, 401, "missing login user", &missing);
    return std::nullopt;
  }
  return user->unique_id;
}

// The signed-in user and the route's state key.
struct StateKeyOf {
  std::string user, key;
};
// None after answering 401 (no user) or 400 (no key).
std::optional<StateKeyOf> StateKey(const frame::ApiBase& base, GroupContext& c) {
  // The user is checked before the key, so a request lacking both gets the 401. As with StateUser,
  // an empty result means the request is already answered.
  auto user = StateUser(base, c);
  if (!user) return std::nullopt;
  std::string key = c.Param("key");
  if (key.empty()) {
    base.AbortWithError(c, 400, kErrKeyRequired, nullptr);
    return std::nullopt;
  }
  return StateKeyOf{std::move(*user), std::move(key)};
}
}  // namespace

void UsersAPI::GetAllState(GroupContext& c) const {
  auto user = StateUser(*deps_.base, c);
  if (!user) return;
  try {
    // Thrown inside the try block so that a store that was not handed in is answered through the
    // same 500 path as a store that fails.
    if (!deps_.states) throw Error(Kind::kUnavailable, "no user state store");
    json values = json::object();
    for (const auto& e : deps_.states->GetAll(c.Context(), *user)) {
      // The store holds each value as JSON text, the form SetState writes. Parsing it here nests
      // the value in the answer as JSON instead of as a quoted string.
      values[e.key] = json::parse(e.value, nullptr, false);
    }
    c.JSON(200, json{{"values", values}});
  } catch (const std::exception& e) {
    deps_.base->AbortWithInternalError(c, 500, "failed to get states", &e);
  }
}

void UsersAPI::GetState(GroupContext& c) const {
  const auto k = StateKey(*deps_.base, c);
  if (!k) return;
  try {
    if (!deps_.states) throw Error(Kind::kUnavailable, "no user state store");
    const std::string value = deps_.states->Get(c.Context(), k->user, k->key);
    c.JSON(200, json{{"value", json::parse(value, nullptr, false)}});
  } catch (const std::exception& e) {
    // This code is tested before the general answer: a key without a stored value is a normal
    // outcome for the client and gets 404, while the remaining errors are server failures and get
    // 500.
    if (Carries(e, kErrStateNotFound)) return deps_.base->AbortWithError(c, 404, kErrStateNotFound, &e);
    deps_.base->AbortWithInternalError(c, 500, "failed to get state", &e);
  }
}

void UsersAPI::SetState(GroupContext& c) const {
  const auto k = StateKey(*deps_.base, c);
  if (!k) return;
  json body = json::parse(c.Req().body, nullptr, false);
  // Only the presence of "value" matters, not its type: {"value": null} passes and stores a JSON
  // null. The is_object test has to come before the lookup, since a body may also be valid JSON of
  // another shape, such as a list.
  if (body.is_discarded() || !body.is_object() || !body.contains("value")) {
    return deps_.base->AbortWithError(c, 400, "invalid request body", nullptr);
  }
  try {
    if (!deps_.states) throw Error(Kind::kUnavailable, "no user state store");
    // The value is stored as serialized JSON, so {"value": "dark"} is kept as "dark" with its
    // quotes. GetState and GetAllState rely on this when they parse the text back.
    deps_.states->Set(c.Context(), k->user, k->key, body["value"].dump());
    c.AbortWithStatus(200);
  } catch (const std::exception& e) {
    // A refusal of the value by the store is the sender's to correct, so its text goes back with a
    // 400; other failures get the fixed 500 message.
    if (Carries(e, kErrStateInvalidRequest)) return deps_.base->AbortWithError(c, 400, e.what(), &e);
    deps_.base->AbortWithInternalError(c, 500, "failed to set state", &e);
  }
}

void UsersAPI::DeleteState(GroupContext& c) const {
  const auto k = StateKey(*deps_.base, c);
  if (!k) return;
  try {
    if (!deps_.states) throw Error(Kind::kUnavailable, "no user state store");
    deps_.states->Delete(c.Context(), k->user, k->key);
    c.AbortWithStatus(200);
  } catch (const std::exception& e) {
    deps_.base->AbortWithInternalError(c, 500, "failed to delete state", &e);
  }
}

void UsersAPI::DeleteAllState(GroupContext& c) const {
  auto user = StateUser(*deps_.base, c);
  if (!user) return;
  try {
    if (!deps_.states) throw Error(Kind::kUnavailable, "no user state store");
    // The delete is bound to the user id taken from the login and takes no key, so it cannot reach
    // the state of another user.
    deps_.states->DeleteAll(c.Context(), *user);
    c.AbortWithStatus(200);
  } catch (const std::exception& e) {
    deps_.base->AbortWithInternalError(c, 500, "failed to delete states", &e);
  }
}

// --- pending users ---------------------------------------------------------

void UsersAPI::GetPendingUsers(Context& c) const {
  std::vector<std::string> ids;
  try {
    // The join keeps only the membership row of the manager group, so a user without one has a
    // NULL group_id. IS DISTINCT FROM treats that NULL as different from $1 and keeps the user; a
    // plain <> would yield NULL and drop every non-manager. For a manager both sides are equal and
    // the row is left out.
    auto rows = DB()->Query(
        "SELECT u.id::text AS id FROM users u LEFT JOIN groups_users gu ON gu.user_id = u.id AND gu.group_id = $1 "
        "WHERE u.status = 'pending' AND gu.group_id IS DISTINCT FROM $1 ORDER BY u.id",
        {model::ManagerGroupID.String()});
    for (const auto& row : rows) ids.push_back(row.Get<std::string>("id"));
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get pending users: {}", e.what());
    return c.InternalError(frame::ErrInternal());
  }
  c.JSON(200, SingleOf(std::move(ids)));
}

// --- notification settings -------------------------------------------------

void UsersAPI::GetNotificationConfig(Context& c) const {
  std::pair<orvane::auth::User, boost::uuids::uuid> caller;
  try {
    // ParseAuthUser has already answered when it throws. The whole pair is kept because the log
    // line below needs the sso_uuid besides the user's id.
    caller = frame::ParseAuthUser(c);
  } catch (const std::exception&) {
    return;  // answered
  }
  const Uuid id = frame::ToModelUuid(caller.second);
  deps_.log.Infof("get user notification config, userID: {}, ssoID: {}", id.String(), caller.first.sso_uuid);
  try {
    // The check can fail in two ways that must stay apart: false is a refusal (403), while an
    // exception means that the role could not be determined.
    if (!IsManager(id)) return c.Forbidden();
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    return c.InternalError(e);
  }
  model::UserNotificationConfig config;
  try {
    if (!deps_.notification_configs) throw Error(Kind::kUnavailable, "no notification configuration manager");
    config = deps_.notification_configs->Get(c.Req().context, id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get notification config of user {}: {}", id.String(), e.what());
    if (Carries(e, vask::database::kErrRecordNotFound) || Carries(e, frame::kErrNotFound)) return c.NotFound(e.what());
    // The client gets a fixed text; the cause is only in the log line written above.
    return c.InternalError(Error(Kind::kInternal, std::string(kErrNotificationConfigFailed)));
  }
  // Without a sys_id function the model number 0 is used to look up the absent hardware.
  c.JSON(200, SingleOf(NotificationReadForm(config, deps_.sys_id ? deps_.sys_id() : 0)));
}

void UsersAPI::UpdateNotificationConfig(Context& c) const {
  const auto caller = frame::AuthUserID(c);
  if (!caller) return;
  const Uuid& id = *caller;
  deps_.log.Infof("update user notification config, userID: {}", id.String());
  try {
    if (!IsManager(id)) return c.Forbidden();
  } catch (const std::exception& e) {
    deps_.log.Errorf("check manager err: {}", e.what());
    return c.InternalError(e);
  }
  json body = json::parse(c.Req().body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return c.BadRequest(Error(Kind::kInvalid, "invalid request body"));
  }
  model::UserNotificationConfig config;
  try {
    // Binding throws for a wrong type, and the message names the key at fault, so the error goes
    // to the client as it is with a 400.
    config = NotificationConfigFromBody(body);
  } catch (const std::exception& e) {
    return c.BadRequest(e);
  }
  deps_.log.Debugf("user({})'s notification config payload: {}", id.String(), body.dump());
  try {
    // Each update carries a freshly generated record id; the owner is set separately through
    // user_id below.
    config.basic.id = Uuid::NewRandom();
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to gen user notification config from req body: {}", e.what());
    return c.InternalError(e);
  }
  // The owner is the authenticated caller and is never read from the body, so a manager can change
  // only their own settings here.
  config.user_id = id;
  try {
    if (!deps_.notification_configs) throw Error(Kind::kUnavailable, "no notification configuration manager");
    deps_.notification_configs->Update(c.Req().context, config);
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to update notification config of user {}: {}", id.String(), e.what());
    if (Carries(e, vask::database::kErrRecordNotFound) || Carries(e, frame::kErrNotFound)) return c.NotFound(e.what());
    return c.InternalError(Error(Kind::kInternal, std::string(kErrNotificationConfigFailed)));
  }
  deps_.log.Infof("update user({})'s notification config successfully", id.String());
  c.Ok();
}

}  // namespace sundrel::api::usersapi
