#pragma once

// What a guard read for a request, handed down the chain so that the
// handlers behind it read neither again:
//
//   frame::SetGuardedDrive(c, drive);          // the permission guard
//   if (const drives::Drive* d = frame::GuardedDrive(c)) use(*d);  // the item frame
//
//   router.GET(path, {frame::RequireLogin, handler});  // a v1 route
//   auto [user, id] = frame::ParseAuthUser(c);         // in its handler: the guard's
//
// Each is the record as the guard read it for the route's "driveId" and the
// request's login user; absent when no guard read it.

#include <boost/uuid/uuid.hpp>

#include "internal/drives/drive.h"
#include "internal/model/user.h"
#include "orvane/auth/user.h"
#include "vask/http/router/group.h"

namespace sundrel::api::frame {

// The console user of a v1 request, as the login guard read it.
struct Login {
  orvane::auth::User user;
  boost::uuids::uuid id{};  // the user's id, parsed
};
// The login guard of v1 routes: the console user the request carries,
// stored for the handler behind it. Without one, or with an id that is no
// UUID, it answers 403 as ParseAuthUser does and aborts the route.
void RequireLogin(vask::http::router::GroupContext& c);
// The login the guard stored, or null on a route without the guard.
// ParseAuthUser and AuthUserID read it first, so that a handler behind the
// guard does not read the login again.
const Login* FindGuardedLogin(const vask::http::router::GroupContext& c);

// The directory's record of the login user.
void SetGuardedUser(vask::http::router::GroupContext& c, model::NosUser user);
const model::NosUser* GuardedUser(const vask::http::router::GroupContext& c);

// The registry's record of the route's drive, read without a status filter.
void SetGuardedDrive(vask::http::router::GroupContext& c, drives::Drive drive);
const drives::Drive* GuardedDrive(const vask::http::router::GroupContext& c);

}  // namespace sundrel::api::frame
