// The console core's "userChanged" events: a new directory user gets its
// drive user, a removed one loses it, a changed one is brought into line.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/model/store.h"
#include "internal/userservice/nos_user.h"
#include "internal/userservice/service.h"
#include "orvane/internal/event/manager.h"
#include "vask/logger/redact/redact.h"
#include "vask/meta/meta.h"

namespace sundrel::userservice {

namespace {

using vask::errors::Error;

constexpr std::string_view kActionAdd = "add";
constexpr std::string_view kActionUpdate = "update";
constexpr std::string_view kActionDelete = "delete";
constexpr std::string_view kActionGrantPermission = "grant_permission";
constexpr std::string_view kActionRevokePermission = "revoke_permission";
constexpr int kBackupRestoreInProgress = 1;

struct ActorMeta {
  std::string user_id;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("ActorMeta", F("UserID", "user_id", &ActorMeta::user_id));
  }
};

struct Actor {
  std::string type;
  ActorMeta meta;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("Actor", F("Type", "type", &Actor::type), F("Meta", "meta", &Actor::meta));
  }
};

// The changed user as the console core describes it.
struct NcoreUser {
  Uuid unique_id;
  std::string avatar, username, first_name, last_name, user_email, email, email_status, status;
  std::int64_t created_at = 0, last_login = 0;
  nlohmann::json extras;
  std::string sso_id, sso_picture, nid_sso_id;
  std::vector<nlohmann::json> roles;
  Uuid id;
  bool is_owner = false, is_super_admin = false, is_member = false;
  std::string role;
  Actor actor;

  static constexpr auto Fields() {
    using vask::meta::F;
    using U = NcoreUser;
    return vask::meta::Record(
        "NcoreUser", F("UniqueID", "unique_id", &U::unique_id), F("Avatar", "avatar_rpath2", &U::avatar),
        F("Username", "username", &U::username), F("FirstName", "first_name", &U::first_name),
        F("LastName", "last_name", &U::last_name), F("UserEmail", "user_email", &U::user_email),
        F("Email", "email", &U::email), F("EmailStatus", "email_status", &U::email_status),
        F("Status", "status", &U::status), F("CreatedAt", "create_time", &U::created_at),
        F("LastLogin", "last_login", &U::last_login), F("Extras", "extras", &U::extras),
        F("SSOID", "sso_id", &U::sso_id), F("SSOPicture", "sso_picture", &U::sso_picture),
        F("NIDSSOID", "nid_sso_id", &U::nid_sso_id), F("Roles", "roles", &U::roles), F("ID", "id", &U::id),
        F("IsOwner", "isOwner", &U::is_owner), F("IsSuperAdmin", "isSuperAdmin", &U::is_super_admin),
        F("IsMember", "isMember", &U::is_member), F("Role", "role", &U::role), F("Actor", "_actor", &U::actor));
  }
};

struct EventBody {
  std::string action;
  NcoreUser user;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("UserChangedEventBody", F("Action", "action", &EventBody::action),
                              F("User", "user", &EventBody::user));
  }
};

// The event data as JSON text: the console core hands over its bodies as
// JSON; the subject's starting value is the framework's empty body.
std::string EventText(const std::any& data) {
  if (const auto* j = std::any_cast<nlohmann::json>(&data)) {
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (const auto* body = std::any_cast<orvane::event::UserChangedEventBody>(&data)) return vask::meta::Marshal(*body);
  throw vask::errors::Invalid(fmt::format("unexpected event data of type {}", data.type().name()));
}

// The directory record the event itself can give when the directory cannot.
model::NosUser FallbackNosUser(const NcoreUser& u) {
  model::NosUser n;
  n.id = u.id;
  n.username = u.username;
  n.first_name = u.first_name;
  n.last_name = u.last_name;
  n.user_email = u.user_email;
  n.email = u.email;
  n.email_status = u.email_status;
  n.status = u.status;
  n.created_at = u.created_at;
  n.last_login = u.last_login;
  n.nid_sso_id = u.nid_sso_id;
  for (const auto& r : u.roles) {
    if (!r.is_object()) continue;
    model::NosUserRole role;
    if (auto it = r.find("system_key"); it != r.end() && it->is_string()) role.system_key = it->get<std::string>();
    if (auto it = r.find("level"); it != r.end() && it->is_number_integer()) role.level = it->get<std::int64_t>();
    n.roles.push_back(std::move(role));
  }
  return n;
}

using Task = std::function<void(std::stop_token)>;

// Brings the stored user into line with the directory record, every step
// run and the failures joined. A fallback record (the directory could not
// be read) has no scopes and maybe no user name: the manager-rights and
// local-credential steps are skipped then, so that a passing directory
// failure cannot strip a manager of its rights or its SMB name.
void AlignUser(UserService& service, const std::function<void(Task)>& background,
               const std::shared_ptr<AlarmDefaultSettings>& alarms, const std::optional<model::User>& performer,
               const model::User& stored, const model::NosUser& nos_user, bool fallback) {
  model::ErrorList errs;
  auto step = [&errs](std::string_view context, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      errs.Add(Error(std::string(context), e));
    }
  };
  model::User wanted = GenDBUserFromNosUser(nos_user);
  // The stored record as the steps below leave it (manager group rows).
  model::User current = stored;

  if (stored.status != wanted.status) {
    model::User copy = stored;
    if (stored.applied_policy) copy.applied_policy = std::make_shared<model::Policy>(*stored.applied_policy);
    copy.MergeNosUser(nos_user);
    step("update user status err", [&] { service.UpdateUserStatus(performer, copy, wanted.status); });
  }

  if (!fallback) {
    const bool manager = IsNosUserManager(nos_user);
    if (service.IsRoleChanged(manager, stored)) {
      step("update user permission err", [&] {
        service.UpdateUserPermissions(stored, {WithManagerPerm(manager)});
        auto& groups = current.group_ids;
        if (manager) {
          groups.push_back(model::ManagerGroupID);
        } else if (auto it = std::find(groups.begin(), groups.end(), model::ManagerGroupID); it != groups.end()) {
          groups.erase(it);
        }
      });
      background([&service, alarms, id = nos_user.id.String()](std::stop_token) {
        if (!alarms) {
          service.logger().Debugf("no alarm settings service: user ({}) alarm default setting not patched", id);
          return;
        }
        try {
          alarms->PatchUserDefaultSetting(id);
        } catch (const std::exception& e) {
          service.logger().Errorf("Patch user({}) alarm default setting failed: {}", id, e.what());
        }
      });
    }

    service.FillUserPassword(wanted);
    const bool valid = service.ValidateUsernamePassword(wanted.username, wanted.password);
    const bool system_name = model::IsSysGenUsername(stored.username);
    if (!system_name && valid) {
      step("update user password err", [&] { service.UpdateUserPassword(stored.username, wanted.password); });
    } else if (system_name && valid) {
      step("add user local credential err", [&] { service.AddLocalCred(current, wanted.username, wanted.password); });
    } else if (!valid && !system_name && wanted.username.empty()) {
      step("remove local credential err", [&] { service.RemoveLocalCred(current); });
    }
  }

  if (stored.applied_policy && stored.applied_policy->name != wanted.applied_policy->name) {
    step("update user policy name err",
         [&] { service.UpdateUserStorageProfileName(stored, wanted.applied_policy->name); });
  }
  errs.ThrowIfAny();
}

}  // namespace

void UserService::UpdateUserFromNosUser(const std::optional<model::User>& performer, const model::User& stored,
                                        const model::NosUser& nos_user) {
  AlignUser(*this, [this](Task t) { Background(std::move(t)); }, collaborators_.alarm_defaults, performer, stored,
            nos_user, false);
}

void UserService::OnUserChanged(const std::any& data) {
  try {
    std::optional<std::string> text;
    std::string unreadable;
    try {
      text = EventText(data);
    } catch (const std::exception& e) {
      unreadable = e.what();
    }
    if (log_.Enabled(vask::logger::Level::kDebug)) {
      log_.Debugf("on user changed, data: {}", text ? vask::logger::redact::Run(*text) : unreadable);
    }
    if (GetBackupRestoreState() == kBackupRestoreInProgress) return;
    if (!text) {
      log_.Errorf("decode user error: {}", unreadable);
      return;
    }

    EventBody event;
    try {
      vask::meta::Unmarshal(*text, event);
    } catch (const std::exception& e) {
      log_.Errorf("decode user error: {}", e.what());
      return;
    }
    std::string action = event.action;
    log_.Infof("on user changed, event: {}, user: {}", action, event.user.id.String());
    if (event.user.id.IsNil()) {
      log_.Warnf("nil user, event: {}", action);
      return;
    }

    std::optional<model::User> performer;
    const std::string& actor_id = event.user.actor.meta.user_id;
    if (!actor_id.empty() && actor_id != model::kNilUuid.String()) {
      model::User actor;
      bool found = false;
      try {
        model::FirstUser(*db_, actor, {"id = $1", {actor_id}});
        found = true;
      } catch (const std::exception& e) {
        log_.Errorf("find actor user ({}) in db err: {}", actor_id, e.what());
      }
      if (found) {
        try {
          actor.MergeNosUser(directory_->GetUser(actor_id));
          performer = std::move(actor);
        } catch (const std::exception& e) {
          log_.Warnf("failed to get actor nos user by id: {}", e.what());
        }
      }
    }

    model::NosUser nos_user;
    bool fallback = false;
    try {
      nos_user = directory_->GetUser(event.user.id.String());
    } catch (const std::exception& e) {
      if (action != kActionDelete) log_.Warnf("failed to get nos user by id: {}", e.what());
      nos_user = FallbackNosUser(event.user);
      fallback = true;
    }

    if (action == kActionGrantPermission || action == kActionRevokePermission) return;
    if (action == kActionAdd && nos_user.IsMemberTypeDrive()) return;
    if (action.empty()) action = kActionUpdate;

    // The user's record is read and acted on under the user's lock, which
    // the scheduled sync holds too.
    auto lock = UserLock(nos_user.id);
    std::lock_guard held(*lock);
    std::optional<model::User> stored;
    auto read_stored = [&] {
      try {
        model::User u;
        model::FirstUser(*db_, u, {"id = $1", {nos_user.id.String()}});
        stored = std::move(u);
      } catch (const std::exception& e) {
        if (!vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
          log_.Errorf("find user in db err: {}", e.what());
          return false;
        }
      }
      return true;
    };
    if (!read_stored()) return;
    // A user the directory has and the database lacks may be one this
    // service is making: its row comes once that creation ends.
    if (!stored && action != kActionDelete) {
      WaitForDirectoryCreations(kDirectoryCreationWait);
      if (!read_stored()) return;
    }

    const std::string id = nos_user.id.String();
    const std::string by = performer ? fmt::format(", actor ({})", performer->basic.id.String()) : std::string();
    auto create = [&] {
      try {
        CreateUserFromNosUser(performer, nos_user);
      } catch (const std::exception& e) {
        log_.Errorf("on user changed, action: {}: create user ({}){} err: {}", action, id, by, e.what());
      }
    };
    if (action == kActionAdd) {
      if (stored) {
        log_.Errorf("user had already existed");
        return;
      }
      create();
    } else if (action == kActionDelete) {
      if (!stored) return;
      try {
        DeleteUser(performer, *stored, {WithDeleteManagerPerm(stored->IsManager())});
      } catch (const std::exception& e) {
        log_.Errorf("on user changed, action: {}: delete user ({}){} err: {}", action, id, by, e.what());
      }
    } else if (action == kActionUpdate) {
      if (!stored) {
        log_.Warnf("updated user ({}) not exists", id);
        create();
        return;
      }
      try {
        AlignUser(*this, [this](Task t) { Background(std::move(t)); }, collaborators_.alarm_defaults, performer,
                  *stored, nos_user, fallback);
      } catch (const std::exception& e) {
        log_.Errorf("on user changed, action: {}: update user ({}) err: {}", action, id, e.what());
      }
    }
  } catch (const std::exception& e) {
    log_.Errorf("on user changed err: {}", e.what());
  } catch (...) {
    log_.Errorf("on user changed err: unknown failure");
  }
}

}  // namespace sundrel::userservice
