/*
 * Builds the handlers that decide whether a request may go further down its route chain. They work
 * from one shared, constant state holding the handler base and the collaborators, and turn lookup
 * errors into an answer of their own instead of letting them escape. The drive guard depends on
 * its order: the signed-in user, the form of the id, the directory's record, then the registry,
 * because the registry query needs the owner flag from that record. What it finds is stored on the
 * request before the next handler runs.
 */
#include "internal/api/guards/guards.h"

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/api/frame/guarded.h"
#include "internal/api/guards/errors.h"
#include "internal/features/features.h"
#include "internal/model/store.h"
#include "vask/database/database.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"

namespace sundrel::api::guards {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;
using vask::http::router::GroupHandler;

// Handlers capture a pointer to this state and not the Guards object, so they stay valid in the
// routes after the Guards that made them is gone.
struct Guards::State {
  std::shared_ptr<const frame::ApiBase> base;
  Collaborators deps;
};

Guards::Guards(std::shared_ptr<const frame::ApiBase> base, Collaborators deps)
    : s_(std::make_shared<const State>(State{std::move(base), std::move(deps)})) {}

void Guards::OwnerOnlyMiddleware(GroupContext& c) const {
  auto user = s_->base->GetLoginUser(c);
  if (user && user->is_owner) {
    c.Next();
    return;
  }
  // A missing user and a signed-in non-owner both end here; for the former the logged id is left
  // empty.
  Error err(Kind::kForbidden, fmt::format("user({}) try to access owner only api", user ? user->unique_id : ""));
  s_->base->AbortWithError(c, 403, "permission denied", &err);
}

void Guards::ManagerOnlyMiddleware(GroupContext& c) const {
  const auto& base = *s_->base;
  auto user = base.GetLoginUser(c);
  if (!user) {
    base.AbortWithInternalError(c, 401, "missing login user", nullptr);
    return;
  }
  // Starts as false so that an id which does not parse skips the lookup and ends in the 403 below,
  // not in a 500.
  bool manager = false;
  try {
    // Thrown inside the try so that an absent service takes the same 500 path as a failing query.
    if (!s_->deps.db_service) throw Error(Kind::kUnavailable, "no database service");
    // An id that is no user id names no manager.
    if (auto id = model::Uuid::Parse(user->unique_id)) manager = access::CheckManager(*s_->deps.db_service, *id);
  } catch (const std::exception& e) {
    base.AbortWithInternalError(c, 500, "check manager failed", &e);
    return;
  }
  if (manager) {
    c.Next();
    return;
  }
  Error err(Kind::kForbidden, fmt::format("user({}) try to access manager only api", user->unique_id));
  base.AbortWithInternalError(c, 403, "permission denied", &err);
}

namespace {

// Whether the user has a row; true when that cannot be told, so that a
// failing directory is never mistaken for an unknown user.
bool KnownUser(const Collaborators& deps, const model::Uuid& id) {
  if (!deps.db_service) return true;
  try {
    model::User row;
    // Only whether First throws matters; the row it fills is dropped.
    deps.db_service->First(model::UsersTable(), row, {"id = $1", {id.String()}});
    return true;
  } catch (const Error& e) {
    // The not-found code is the one outcome that yields false. This catch has to stand before the
    // general one, which would otherwise report a missing row as a known user.
    return !e.Has(vask::database::kErrResourceNotFound);
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

GroupHandler Guards::DrivePermissionMiddleware(const model::Permission& permission) const {
  // The permission is captured by value, since the handler runs long after the argument's lifetime
  // may have ended.
  return [s = s_, permission](GroupContext& c) {
    const auto& base = *s->base;
    auto login = base.GetLoginUser(c);
    // A user whose id is empty is treated like no user at all and gets the 401.
    const std::string user_id = login ? login->unique_id : std::string();
    if (user_id.empty()) {
      base.AbortWithInternalError(c, 401, "missing login user", nullptr);
      return;
    }
    auto refuse = [&base, &c, &permission](const std::string& who) {
      Error err(Kind::kForbidden,
                fmt::format("user ({}) has no permission ({}) to access the drive", who, permission.String()));
      base.AbortWithInternalError(c, 403, "invalid drive permission", &err);
    };
    // An id that is no user id holds no permission.
    const auto uuid = model::Uuid::Parse(user_id);
    if (!uuid) return refuse(user_id);
    model::NosUser user;
    try {
      if (!s->deps.directory) throw Error(Kind::kUnavailable, "no identity directory client");
      user = s->deps.directory->GetUser(c.Context(), user_id);
    } catch (const std::exception& e) {
      // Asked only after the directory failed, to tell an unknown user from an outage. With the
      // directory failing, a user with a row gets 500 and one without gets 403; if the database
      // fails too, the answer is 500.
      if (!KnownUser(s->deps, *uuid)) return refuse(user_id);
      base.AbortWithInternalError(c, 500, "get nlp user failed", &e);
      return;
    }
    drives::DriveAccess access;
    try {
      if (!s->deps.drives) throw Error(Kind::kUnavailable, "no drive registry");
      // The drive and the permission come from one statement.
      access = s->deps.drives->GetDriveAccess(c.Param("driveId"), user_id, user.IsOwner(), permission);
    } catch (const std::exception& e) {
      // The item frame's answer for a drive that does not exist.
      if (vask::errors::HasCode(e, vask::database::kErrRecordNotFound)) {
        base.AbortWithError(c, 404, "drive not found", &e);
        return;
      }
      base.AbortWithInternalError(c, 500, "check user permission failed", &e);
      return;
    }
    // The moves below empty `user` and `access.drive`, which is fine because this branch returns;
    // the refusal after it still needs user.id.
    if (access.allowed) {
      // The handlers behind read the user and the drive from here rather
      // than again.
      frame::SetGuardedUser(c, std::move(user));
      frame::SetGuardedDrive(c, std::move(access.drive));
      // Must follow the two setters, since the handlers it runs read what they store.
      c.Next();
      return;
    }
    Error err(Kind::kForbidden, fmt::format("user ({}) has no permission ({}) to access the drive", user.id.String(),
                                            permission.String()));
    base.AbortWithInternalError(c, 403, "invalid drive permission", &err);
  };
}

GroupHandler Guards::DriveViewPermissionMiddleware() const { return DrivePermissionMiddleware(model::PermissionView); }
GroupHandler Guards::DriveUploadPermissionMiddleware() const {
  return DrivePermissionMiddleware(model::PermissionUpload);
}
GroupHandler Guards::DriveDeletePermissionMiddleware() const {
  return DrivePermissionMiddleware(model::PermissionDelete);
}

namespace {

// Slots of one limit; a slot is taken only when one is free.
class Slots {
 public:
  // With n at zero or below no slot can be taken, so each request is refused.
  explicit Slots(int n) : free_(n) {}
  bool TryTake() {
    int have = free_.load();
    while (have > 0) {
      // A failed exchange reloads `have`, so the loop decides again on the current count. With one
      // slot left and two requests that both read 1, one swaps in 0 and the other then sees 0 and
      // gets false; the count cannot drop below zero.
      if (free_.compare_exchange_weak(have, have - 1)) return true;
    }
    return false;
  }
  void Give() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

}  // namespace

GroupHandler Guards::ConcurrencyLimit(int n) const {
  // Made once per call and shared by the requests through the returned handler. Putting that same
  // handler on two routes makes them share the n slots.
  auto slots = std::make_shared<Slots>(n);
  return [s = s_, slots](GroupContext& c) {
    if (!slots->TryTake()) {
      Error err(Kind::kUnavailable, "concurrency limit reached");
      s->base->AbortWithInternalError(c, 429, "too many concurrent requests", &err);
      return;
    }
    // Created only after a slot was taken, so a refused request gives none back. The destructor
    // also runs when the chain throws, without which each such request would lose a slot for good.
    struct Release {
      Slots& slots;
      ~Release() { slots.Give(); }
    } release{*slots};
    c.Next();
  };
}

GroupHandler Guards::IscsiSupportedOnlyMiddleware() const {
  return [s = s_](GroupContext& c) {
    // Evaluated on each request, so the answer may change while the routes stay registered.
    bool supported = s->deps.iscsi_supported ? s->deps.iscsi_supported() : features::IsSupportISCSI();
    if (supported) {
      c.Next();
      return;
    }
    s->base->AbortWithError(c, 403, "iSCSI functionality is not supported on this system", nullptr);
  };
}

GroupHandler RequireServiceMiddleware(std::shared_ptr<const frame::ApiBase> base,
                                      std::function<bool()> service_present) {
  return [base = std::move(base), present = std::move(service_present)](GroupContext& c) {
    if (present && present()) return;
    base->AbortWithErrorCode(c, 503, kErrCloudUnreachable, "ncs service not configured", nullptr);
  };
}

}  // namespace sundrel::api::guards
