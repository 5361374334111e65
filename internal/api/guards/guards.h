#pragma once

// The guards of v2 routes: handlers placed in a route's or a group's chain
// in front of the route's own handler. A guard that passes runs the rest of
// the chain; one that refuses answers one v2 error through the handler
// base's abort methods (which log one error line) and stops the chain.
//
//   guards::Guards g(base, {.directory = nlp, .drives = registry});
//   auto manager_only = [g](GroupContext& c) { g.ManagerOnlyMiddleware(c); };
//   auto& drives = root.Group("/v2/drives");
//   drives.GET("/:driveId/files/*filePath", {g.DriveViewPermissionMiddleware(), get_file});
//   drives.POST("/:driveId/files/*filePath/restore",
//               {g.DriveViewPermissionMiddleware(), g.ConcurrencyLimit(50), restore});
//
// A guard never lets a request through because a lookup failed or a
// collaborator is absent: both answer 500. A drive permission guard reads
// the drive and the user's permission on it in one statement, and when it
// passes leaves the directory's record of the user and the drive in the
// request context (frame::GuardedUser, frame::GuardedDrive) for the
// handlers behind it. Guards are safe to run from many requests at once.

#include <functional>
#include <memory>

#include "internal/api/frame/base.h"
#include "internal/drives/drive.h"
#include "internal/model/basic.h"
#include "internal/nlpgo/client.h"
#include "vask/http/router/group.h"

namespace sundrel::api::guards {

struct Collaborators {
  // The identity directory client (the API collaborators' `nlpgo`).
  std::shared_ptr<nlpgo::Client> directory;
  // The drive registry.
  std::shared_ptr<const drives::Drives> drives;
  // The managers group and the users' rows; null: the manager guard answers
  // 500 and a failed directory look-up is never taken for an unknown user.
  std::shared_ptr<vask::database::Service> db_service;
  // Whether the console supports iSCSI; null reads the application feature
  // (features::IsSupportISCSI).
  std::function<bool()> iscsi_supported;
};

class Guards {
 public:
  Guards(std::shared_ptr<const frame::ApiBase> base, Collaborators deps);

  // Passes the console owner; anyone else, and a request without a user,
  // gets 403 "permission denied".
  void OwnerOnlyMiddleware(vask::http::router::GroupContext& c) const;
  // Passes a member of the managers group: 401 without a user, 403 for
  // anyone else (an id that is no user id included), 500 when the check
  // fails.
  void ManagerOnlyMiddleware(vask::http::router::GroupContext& c) const;

  // Passes a user who holds the permission on the drive of the route
  // parameter "driveId" (the registry's rule); 403 otherwise, an id that is
  // no user id or names no user included. 401 without a user, 404 "drive not
  // found" (the item frame's answer) for a drive that does not exist, 500
  // when the directory or the registry fails.
  vask::http::router::GroupHandler DrivePermissionMiddleware(const model::Permission& permission) const;
  vask::http::router::GroupHandler DriveViewPermissionMiddleware() const;
  vask::http::router::GroupHandler DriveUploadPermissionMiddleware() const;
  vask::http::router::GroupHandler DriveDeletePermissionMiddleware() const;

  // At most n requests at once run the rest of the chain behind this guard;
  // one more gets 429 at once, without waiting. Each call makes its own
  // limit. The slot is given back on every way out, a throwing handler
  // included.
  vask::http::router::GroupHandler ConcurrencyLimit(int n) const;

  // 403 "iSCSI functionality is not supported on this system" on a console
  // without iSCSI.
  vask::http::router::GroupHandler IscsiSupportedOnlyMiddleware() const;

 private:
  struct State;
  std::shared_ptr<const State> s_;
};

// The cloud storage backup guard: 503 with code "ErrCloudUnreachable"
// ("ncs service not configured") while `service_present` says no (or is
// null); otherwise the chain goes on.
vask::http::router::GroupHandler RequireServiceMiddleware(std::shared_ptr<const frame::ApiBase> base,
                                                          std::function<bool()> service_present);

}  // namespace sundrel::api::guards
