#pragma once

// The users routes in the two route tables, and the handler object built
// over the API record.
//
//   auto users = usersapi::NewUsersAPI(api, std::move(options.users));
//   {"GET", "/v1/users", ..., [users](Context& c) { users->GetUsers(c); }},
//   usersapi::RegisterV2States(root.Group("/v2/users/me/states"), users);

#include <memory>

#include "internal/api/frame/api.h"
#include "internal/api/usersapi/identity.h"
#include "internal/api/usersapi/usersapi.h"
#include "vask/http/router/context.h"
#include "vask/http/router/group.h"

namespace sundrel::api::usersapi {

// The handler object with every collaborator `deps` leaves null taken from
// the API record.
std::shared_ptr<UsersAPI> NewUsersAPI(frame::API& api, Deps deps = {});

// The identity app's handler object, the database, the base and the
// directory taken from the API record when `deps` leaves them null.
std::shared_ptr<IdentityAPI> NewIdentityAPI(frame::API& api, IdentityDeps deps = {});

// The five state routes on the group "/v2/users/me/states".
void RegisterV2States(vask::http::router::RouteGroup& states, std::shared_ptr<UsersAPI> users);
// The two drive-permission routes on the group "/v2/users", each behind
// the manager guard.
void RegisterV2DrivePermissions(vask::http::router::RouteGroup& users_group,
                                vask::http::router::GroupHandler manager_only, std::shared_ptr<UsersAPI> users);

}  // namespace sundrel::api::usersapi
