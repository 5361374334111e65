/*
 * Builds the users and identity handler objects from the API record and binds the v2 routes to
 * them. Collaborators already set in the deps are kept and the null ones filled in, which is how a
 * caller can replace single parts. Each route lambda holds a shared_ptr to the handler object, so
 * it lives at least as long as its routes.
 */
#include "internal/api/usersapi/routes.h"

#include <utility>

#include "internal/api/shared/services.h"
#include "internal/api/usersapi/adapters.h"
#include "internal/email/email.h"
#include "internal/eventcenter/center.h"
#include "internal/shareddrive/manager.h"
#include "pkg/auth/service.h"

namespace sundrel::api::usersapi {

using vask::http::router::GroupContext;

std::shared_ptr<UsersAPI> NewUsersAPI(frame::API& api, Deps d) {
  const auto& c = api.Deps();
  // Unlike the other members, the logger is always taken from the base, even if the caller set
  // one.
  d.log = api.Base()->logger;
  if (!d.base) d.base = api.Base();
  if (!d.db) d.db = c.raw_db;
  if (!d.directory) d.directory = DirectoryOf(c.nlpgo);
  if (!d.accounts) d.accounts = AccountsOf(c.user_service);
  if (!d.str_checkers) d.str_checkers = c.str_checker_factory;
  if (!d.events) d.events = c.sys_event_center;
  // Takes a plain pointer without ownership, so what c.zdc holds must outlive the handler object.
  if (!d.zdc && c.zdc) d.zdc = &*c.zdc;
  if (!d.storage_mgr) d.storage_mgr = c.storage_mgr;
  if (!d.states) d.states = StatesOf(c.user_state_manager);
  if (!d.notification_configs) d.notification_configs = NotificationConfigsOf(c.user_notif_manager);
  if (!d.shared_drives) d.shared_drives = c.sd_manager;
  if (!d.tokens) d.tokens = c.auth_svc;
  if (!d.mailer) d.mailer = c.email_manager;
  // Has to follow the log and events lines, so that the services share the caller's event centre
  // when one was given.
  if (!d.services) {
    d.services = std::make_shared<shared::Services>(
        shared::Deps{.log = d.log, .hardware = c.hardware_manager, .events = d.events});
  }
  // The lambda copies the services pointer, so it stays valid after d is moved, and the id is
  // asked for on each call.
  if (!d.sys_id) d.sys_id = [s = d.services] { return static_cast<int>(s->GetSysID()); };
  return std::make_shared<UsersAPI>(std::move(d));
}

std::shared_ptr<IdentityAPI> NewIdentityAPI(frame::API& api, IdentityDeps d) {
  const auto& c = api.Deps();
  d.log = api.Base()->logger;
  if (!d.base) d.base = api.Base();
  if (!d.db) d.db = c.raw_db;
  if (!d.directory) d.directory = DirectoryOf(c.nlpgo);
  return std::make_shared<IdentityAPI>(std::move(d));
}

void RegisterV2States(vask::http::router::RouteGroup& g, std::shared_ptr<UsersAPI> u) {
  g.GET("", {[u](GroupContext& c) { u->GetAllState(c); }});
  g.GET("/:key", {[u](GroupContext& c) { u->GetState(c); }});
  g.PUT("/:key", {[u](GroupContext& c) { u->SetState(c); }});
  g.DELETE("/:key", {[u](GroupContext& c) { u->DeleteState(c); }});
  // Differs from the route above only by the missing key: it clears all states instead of one.
  g.DELETE("", {[u](GroupContext& c) { u->DeleteAllState(c); }});
}

// The guard is a parameter, so the caller decides who counts as a manager. It stands first in both
// handler lists and must stay ahead of the handlers.
void RegisterV2DrivePermissions(vask::http::router::RouteGroup& g, vask::http::router::GroupHandler manager_only,
                                std::shared_ptr<UsersAPI> u) {
  g.GET("/:userId/drive-permissions", {manager_only, [u](GroupContext& c) { u->GetV2UserDrivePermissions(c); }});
  g.POST("/:userId/drive-permissions", {manager_only, [u](GroupContext& c) { u->PostV2UserDrivePermissions(c); }});
}

}  // namespace sundrel::api::usersapi
