#pragma once

// The users routes: the managers' user administration (list, create, read,
// change, delete, status), each user's own record and settings (names,
// password, quick start, avatar), the managers' notification settings, the
// interface state every user keeps, the pending users, and the roles users
// hold directly on shared drives over v1 and v2 with their events.
//
//   auto users = std::make_shared<usersapi::UsersAPI>(std::move(deps));
//   {"GET", "/v1/users", [users](Context& c) { users->GetUsers(c); }},
//   states.GET("/:key", {[users](GroupContext& c) { users->GetState(c); }});
//
// Every change of accounts, drives and directory entries goes through the
// user service; the handlers join the users table with the directory and
// report what managers did after the answer. Handlers answer through their
// context and never throw. A collaborator that is absent makes the routes
// that need it answer 500, never succeed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/frame/base.h"
#include "internal/model/notification_config.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::auth {
class Service;
}  // namespace sundrel::auth
namespace sundrel::email {
class Sender;
}  // namespace sundrel::email
namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client
namespace sundrel::eventcenter {
class EventCenter;
}  // namespace sundrel::eventcenter
namespace sundrel::shareddrive {
class Manager;
}  // namespace sundrel::shareddrive
namespace sundrel::strchecker {
class CheckerFactory;
}  // namespace sundrel::strchecker
namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::api::usersapi {

using model::Uuid;

// The identity directory, as these routes use it. Each call throws the
// directory's failure.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual model::NosUser GetUser(const std::string& id) = 0;
  // Every directory user matching the search condition ("" for all).
  virtual std::vector<model::NosUser> GetUsers(const std::string& condition) = 0;
  // Empty fields are left out of the change.
  virtual void UpdateUser(const model::NosUser& user) = 0;
  // A manager's local credential and names.
  virtual void UpdateAdmin(const model::NosUser& user) = 0;
  // Passes the request's body and content type on; gives the picture's URL.
  virtual std::string UpdateAvatar(const std::string& id, const vask::http::server::Request& incoming) = 0;
};

// The user service: what it does to accounts, drives and the directory.
// Each call throws after undoing its own partial work.
class UserAccounts {
 public:
  virtual ~UserAccounts() = default;
  // Creates the directory user (on behalf of the acting user), the users
  // row, the OS account and the personal drive; fills the id, a
  // system-generated username when none is given, and the drive names.
  virtual void CreateUser(const std::string& acting_user_id, model::User& user) = 0;
  // Deletes the user, the directory user included.
  virtual void DeleteUser(const model::User& performer, const model::User& user) = 0;
  // Switches the SMB account, the directory status and the personal drive.
  virtual void UpdateUserStatus(const model::User& performer, const model::User& user, const std::string& status) = 0;
  virtual void AddLocalCred(const model::User& user, const std::string& username, const std::string& password) = 0;
  virtual void CreateUserFromNosUser(const model::NosUser& user) = 0;
};

// The per-user interface state store. A refused key or value throws an
// error carrying "invalid request", a missing key one carrying "state not
// found".
class StateStore {
 public:
  virtual ~StateStore() = default;
  struct Entry {
    std::string key;
    std::string value;  // JSON text
  };
  virtual std::vector<Entry> GetAll(const vask::ctx::Context& ctx, const std::string& user_id) = 0;
  virtual std::string Get(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& key) = 0;
  virtual void Set(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& key,
                   const std::string& value) = 0;
  virtual void Delete(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& key) = 0;
  virtual void DeleteAll(const vask::ctx::Context& ctx, const std::string& user_id) = 0;
};

// The notification configuration manager of the alarm trigger.
class NotificationConfigs {
 public:
  virtual ~NotificationConfigs() = default;
  // The stored settings, or the unsaved default.
  virtual model::UserNotificationConfig Get(const vask::ctx::Context& ctx, const Uuid& user_id) = 0;
  // Replaces the user's stored settings in one transaction.
  virtual void Update(const vask::ctx::Context& ctx, model::UserNotificationConfig config) = 0;
};

// What an invitation needs of the console: its remote access, internet and
// network interfaces.
class Console {
 public:
  virtual ~Console() = default;
  struct Interface {
    std::string kind;     // the interface's kind name ("interface" of the record)
    std::string address;  // its address
    bool connected = false;
  };
  virtual bool IsRemoteAccessEnabled() = 0;
  virtual bool HasInternet() = 0;
  // The console model's interfaces; throws "missing hardware info" while
  // the hardware record is unknown.
  virtual std::vector<Interface> NetworkInterfaces() = 0;
};

struct Deps {
  vask::logger::Logger log;  // topic "api"
  // The handler base: the caller of a request and the v2 error answers.
  std::shared_ptr<const frame::ApiBase> base;
  // The database handle (users, groups, roles, drives); null answers 500.
  std::function<std::shared_ptr<vask::database::DB>()> db;
  std::shared_ptr<Directory> directory;
  std::shared_ptr<UserAccounts> accounts;
  std::shared_ptr<const strchecker::CheckerFactory> str_checkers;
  std::shared_ptr<eventcenter::EventCenter> events;  // null: nothing reported
  client::Daemon* zdc = nullptr;                     // drive usage, OS passwords; outlives the API
  // The pools: a new user's drive goes to the default pool, and a named
  // pool must be ready. Null: the service paths below decide.
  std::shared_ptr<storage::multipool::Manager> storage_mgr;
  // The pools' service paths, outliving the API: a new user's drive goes to
  // their minimum pool when there is no pool manager.
  const zdpath::ServicePaths* service_paths = nullptr;
  std::shared_ptr<StateStore> states;
  std::shared_ptr<NotificationConfigs> notification_configs;
  // The console's hardware system id (0 while unknown).
  std::function<int()> sys_id;
  // The shared-drive manager: SMB share documents and change events.
  std::shared_ptr<shareddrive::Manager> shared_drives;
  // The permission events of a role given or taken away.
  std::shared_ptr<shared::Services> services;
  // Invitations and activation: the console, the "auth" token service and
  // the e-mail manager.
  std::shared_ptr<Console> console;
  std::shared_ptr<auth::Service> tokens;
  std::shared_ptr<email::Sender> mailer;
  // Runs what follows an answer. Null: a detached thread.
  std::function<void(std::function<void()>)> spawn;
};

// What a drive-role change reports: the drive (id, name, role, type).
using RoleRecord = model::UserSharedDrive;

// "Editor" for "editor"; "an Editor", "a Viewer"; see the events.
std::string RoleText(std::string_view role);

// 63 characters from the system's random source that always pass the
// password checker; none when the source fails.
std::optional<std::string> GenRandomPassword();
// The same over given 48 bytes.
std::string PasswordFromBytes(const unsigned char (&bytes)[48]);

class UsersAPI : public std::enable_shared_from_this<UsersAPI> {
 public:
  explicit UsersAPI(Deps deps);

  // v1 users.
  void GetUsers(vask::http::router::Context& c) const;
  void CreateUser(vask::http::router::Context& c) const;
  void RemoveUser(vask::http::router::Context& c) const;
  void GetUser(vask::http::router::Context& c) const;
  void UpdateUser(vask::http::router::Context& c) const;
  void UpdateUserStatus(vask::http::router::Context& c) const;

  // v1 own record.
  void GetPersonalInfo(vask::http::router::Context& c) const;
  void CreatePersonalInfo(vask::http::router::Context& c) const;
  void UpdatePersonalInfo(vask::http::router::Context& c) const;
  void UpdatePersonalQuickStart(vask::http::router::Context& c) const;
  void UpdateAvatar(vask::http::router::Context& c) const;

  // v1 invitations and the two public activation routes.
  void SendUserInvitation(vask::http::router::Context& c) const;
  void ValidateUserActivationToken(vask::http::router::Context& c) const;
  void ActivateUser(vask::http::router::Context& c) const;

  // v1 notification settings of managers.
  void GetNotificationConfig(vask::http::router::Context& c) const;
  void UpdateNotificationConfig(vask::http::router::Context& c) const;

  // v1 users waiting for activation.
  void GetPendingUsers(vask::http::router::Context& c) const;

  // v2 interface state of the signed-in user.
  void GetAllState(vask::http::router::GroupContext& c) const;
  void GetState(vask::http::router::GroupContext& c) const;
  void SetState(vask::http::router::GroupContext& c) const;
  void DeleteState(vask::http::router::GroupContext& c) const;
  void DeleteAllState(vask::http::router::GroupContext& c) const;

  // v1 direct drive roles of a user.
  void GetUserSharedDrives(vask::http::router::Context& c) const;
  void AddUserSharedDrives(vask::http::router::Context& c) const;
  void UpdateUserSharedDrives(vask::http::router::Context& c) const;
  // v2 direct drive roles (behind the manager guard).
  void GetV2UserDrivePermissions(vask::http::router::GroupContext& c) const;
  void PostV2UserDrivePermissions(vask::http::router::GroupContext& c) const;

  // The permission events of two role lists: a revoke for each drive that
  // lost or changed its role, then a grant for each new or changed one.
  void ReportSharedDrivePermSysEvents(const std::vector<RoleRecord>& before, const std::vector<RoleRecord>& after,
                                      const model::NosUser& performer, const model::NosUser& target) const;
  void ReportDrivePermUpdated(const RoleRecord& role, const model::NosUser& performer,
                              const model::NosUser& target) const;
  void ReportDrivePermRevoked(const RoleRecord& role, const model::NosUser& performer,
                              const model::NosUser& target) const;
  // Publishes the drive's "update" change with the members as they were
  // before: `previous` carries the drive and the target's former role
  // (empty when none). Logs and drops the event when a read fails.
  void TriggerSharedDriveUpdateEvent(const RoleRecord& previous, const Uuid& target) const;

  // The username and password rules of a change: "username update
  // prohibited" for another name of a user with a local credential, then
  // the two checkers.
  void CheckUsernamePassword(const model::User& user, const std::string& username, const std::string& password) const;

  // Mails the access-granted invitation of a user who must still choose a
  // password; throws what stopped it.
  void SendInvitation(const Uuid& user_id) const;

  const Deps& deps() const { return deps_; }

 private:
  // Why an invitation may not go to the user (throws), in the rules' order.
  void CanSendUserInvitation(const model::User& user) const;
  // The e-mail variables: one activation link per connected interface.
  nlohmann::json GetInvitationEmailVars(const model::User& user) const;
  // Hands the access-granted e-mail with these variables to the mailer.
  void MailInvitation(const model::User& user, const nlohmann::json& vars) const;
  // The user a valid activation token names; throws the token's, the
  // resource's or the lookup's failure.
  model::User ActivationUser(vask::http::router::Context& c, bool activate) const;
  void SetMustChangePasswordAndUpdateUserStatus(model::User& user, bool flag) const;
  void SaveMustChangeAndStatus(const Uuid& id, bool flag, const std::string& status) const;
  std::shared_ptr<vask::database::DB> DB() const;
  bool IsManager(const Uuid& id) const;
  // Whether the caller is a manager; otherwise it has answered 403, or 500
  // when the check failed.
  bool ManagerOrAnswered(vask::http::router::Context& c, const Uuid& caller) const;
  bool IsManager(const std::string& id) const;
  // The path's user id in canonical form, or none after answering 404 "user
  // not found": text that is no UUID names no user.
  std::optional<std::string> UserIDOrAnswer(vask::http::router::GroupContext& c) const;
  // The users row merged with its directory user; ErrAccess for no row.
  model::User GetUserDetails(const Uuid& id) const;
  // 200 with the detail form of the user (the row merged with the
  // directory user, the personal drive's usage), 404 for no row.
  void AnswerUserDetail(vask::http::router::Context& c, const std::string& id) const;
  // Mails the invitation after the answer; a failure is logged.
  void SpawnInvitation(const Uuid& id) const;
  // The users row alone; ErrAccess for no row.
  model::User GetUserRow(const Uuid& id) const;
  std::int64_t GetPersonalDriveUsage(const std::string& username) const;
  void CheckStr(std::string_view kind, std::string_view value) const;
  void Spawn(std::function<void()> work) const;
  void ReportUserCreated(const model::User& admin_row, const model::NosUser& admin, const model::User& user) const;
  void ReportPasswordReset(const model::User& admin, const model::User& target) const;
  // One drive of a v1 POST or PUT, in its own transaction; returns the
  // previous role (empty when none) or throws.
  std::string AssignDrive(const Uuid& user_id, const Uuid& drive_id, const std::string& role, bool replace,
                          RoleRecord& drive_out) const;

  Deps deps_;
  // The background work started without a spawner; joined when the handler
  // goes.
  mutable vask::workers::TaskGroup background_;
};

}  // namespace sundrel::api::usersapi
