/*
 * Wraps a handler so that a User is stored in the request context before the handler runs. Only a
 * look-up that fails as forbidden ends the request here; other failures are logged and continue
 * with an empty User.
 */
#include "orvane/auth/middleware.h"

#include <exception>
#include <utility>

#include "vask/errors/error.h"
#include "vask/http/router/context.h"

namespace orvane::auth {

vask::http::server::Middleware Middleware(GetUserByIdFn get_user, vask::logger::Logger logger) {
  return [get_user = std::move(get_user), logger = std::move(logger)](vask::http::server::Handler next) {
    // The look-up and logger are copied, not moved, so one middleware can wrap several handlers.
    return [get_user, logger, next = std::move(next)](vask::http::server::ResponseWriter& w,
                                                      vask::http::server::Request& r) {
      User user;
      // An absent and an empty header both skip the look-up.
      if (const std::string id = r.headers.Get(kUserIDHeader); !id.empty()) {
        try {
          user = get_user(id);
        } catch (const vask::errors::Error& e) {
          if (e.kind() == vask::errors::Kind::kForbidden) {
            logger.Warnf("user {} forbidden: {}", id, e.what());
            vask::http::router::Context(r, w).Forbidden();
            return;
          }
          logger.Warnf("get user {} err: {}", id, e.what());
          user = User{};
        } catch (const std::exception& e) {
          logger.Warnf("get user {} err: {}", id, e.what());
          user = User{};
        }
      }
      // Runs even without a header, so a user set earlier never reaches the handler.
      r.context = r.context.WithValue(std::string(kUserKey), std::move(user));
      next(w, r);
    };
  };
}

}  // namespace orvane::auth
