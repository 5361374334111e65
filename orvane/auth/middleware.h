#pragma once

// The framework's authentication middleware: the console authenticates its
// users in front of this program and hands the caller's id over as
// "X-UserId"; this turns it into the console user of the request.
//
//   router.Use(orvane::auth::Middleware(
//       [&ncore](const std::string& id) { return ncore.GetUserById(id); }, log));
//   ...
//   const auto* user = r.context.Get<orvane::auth::User>(orvane::auth::kUserKey);
//
// The look-up is the console core's (one round trip per request that carries
// the header, no cache); it is handed in as a function so that this folder
// stays below the console core client, which uses its User type.

#include <functional>
#include <string>
#include <string_view>

#include "orvane/auth/user.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace orvane::auth {

// The request header that names the caller.
inline constexpr std::string_view kUserIDHeader = "X-UserId";

// Resolves a user id; throws vask::errors::Error when it cannot (kind
// forbidden when the console refuses the user).
using GetUserByIdFn = std::function<User(const std::string& id)>;

// Stores the user of every request under kUserKey before passing it on: the
// record the look-up gives for "X-UserId", or an empty User when the header
// is absent or the look-up fails (handlers refuse an empty user). A look-up
// that fails with kind forbidden is answered 403 with the v1 error envelope
// ("Forbidden") and goes no further. A user already in the request context
// is replaced: only the console's answer counts.
vask::http::server::Middleware Middleware(GetUserByIdFn get_user, vask::logger::Logger logger = {});

}  // namespace orvane::auth
