#pragma once

// What a guard read for a request, handed down the chain so that the
// handlers behind it read neither again:
//
//   frame::SetGuardedDrive(c, drive);          // the permission guard
//   if (const drives::Drive* d = frame::GuardedDrive(c)) use(*d);  // the item frame
//
// Each is the record as the guard read it for the route's "driveId" and the
// request's login user; absent when no guard read it.

#include "internal/drives/drive.h"
#include "internal/model/user.h"
#include "vask/http/router/group.h"

namespace sundrel::api::frame {

// The directory's record of the login user.
void SetGuardedUser(vask::http::router::GroupContext& c, model::NosUser user);
const model::NosUser* GuardedUser(const vask::http::router::GroupContext& c);

// The registry's record of the route's drive, read without a status filter.
void SetGuardedDrive(vask::http::router::GroupContext& c, drives::Drive drive);
const drives::Drive* GuardedDrive(const vask::http::router::GroupContext& c);

}  // namespace sundrel::api::frame
