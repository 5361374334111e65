#pragma once

// One-time console login tokens. A manager signed in to the console asks for
// a token id; a client without a console user of its own presents the id on
// the public route within 15 s and receives, once, the manager's SSO id and
// this console's access token from the manager's cloud console list.
//
//   auto handler = qvaauth::Register(app.PublicRouter(), app.InternalRouter(), std::move(deps));
//
// Tokens live in memory only; a restart forgets them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/qvaauth/token_cache.h"
#include "internal/model/user.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "vask/database/database.h"
#include "vask/http/router/context.h"
#include "vask/http/router/router.h"
#include "vask/logger/logger.h"

namespace sundrel::api::qvaauth {

inline constexpr std::string_view kLoginTokenPath = "/v1/auth/qva-login-token";
inline constexpr std::size_t kCacheCapacity = 32;
inline constexpr std::chrono::seconds kTokenLifetime{15};

// The answer of a creation.
struct QVALoginToken {
  std::string id;

  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("QVALoginToken", F("ID", "id", &QVALoginToken::id));
  }
};

// What the handler needs. An absent member makes every creation answer 500;
// it never lets one succeed.
struct Deps {
  vask::logger::Logger log;                              // topic "api"
  std::shared_ptr<vask::database::Service> db_service;  // the managers group
  // The identity directory's user record by console user id.
  std::function<model::NosUser(const std::string& id)> get_user;
  std::shared_ptr<orvane::cloudapi::Manager> cloud_api;  // the user's cloud console list
  std::function<std::string()> device_id;                // this console's device id
  Clock clock;                                           // null: the steady clock
  // A new token id; null: a random version-4 UUID from the system's
  // cryptographic source. Throws when none can be made.
  std::function<std::string()> new_token_id;
};

class QVAAuthAPIHandler {
 public:
  explicit QVAAuthAPIHandler(Deps deps);

  // POST: 200 {"id"} for a manager; 403 for anyone else (the console owner
  // included); 500 when the user's console token cannot be found.
  void CreateQVALoginToken(vask::http::router::Context& c);
  // GET with query "id": 200 {"ssoId", "token"} once per id within its
  // lifetime, 404 otherwise.
  void GetQVAAuthToken(vask::http::router::Context& c);

  const TokenCache& CachedTokens() const { return cached_tokens_; }

 private:
  Deps deps_;
  TokenCache cached_tokens_;
};

// Binds the creation on the internal v1 table ("/api") and the retrieval on
// the public one ("/public/api"), and returns the handler they share. Both
// routers must outlive serving.
std::shared_ptr<QVAAuthAPIHandler> Register(vask::http::router::DocRouter& public_v1,
                                            vask::http::router::DocRouter& internal_v1, Deps deps);

}  // namespace sundrel::api::qvaauth
