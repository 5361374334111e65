#pragma once

// The v2 settings of the console's own rsync service: whether it serves, and
// its one account. Managers only (the route table puts its manager guard in
// front).
//
//   GET   /v2/services/rsync/settings  -> {"enable": true, "username": "backup"}
//   PUT   /v2/services/rsync/settings  {"enable": true, "username": "backup", "password": "..."}
//   PATCH /v2/services/rsync/settings  (the same body; absent keys stay)
//
// Enabling and disabling go through the service manager for the requesting
// user; an account change needs a user name that is not blank and a
// password of 12 to 64 characters. The password is never logged nor stored
// here.

#include <functional>
#include <memory>
#include <string>

#include "internal/model/user.h"
#include "vask/ctx/context.h"
#include "vask/http/router/group.h"
#include "vask/logger/logger.h"

namespace sundrel::api::remotebackupapi {

struct RsyncServiceDeps {
  vask::logger::Logger log;
  // Whether the service is enabled, and the account's user name ("" for
  // none); both throw on a read failure.
  std::function<bool()> enabled;
  std::function<std::string()> account;
  // The service manager's activate or deactivate of "rsync" for the user.
  std::function<void(const model::NosUser&, bool enable)> set_enabled;
  // The account's creation or change; throws.
  std::function<void(const vask::ctx::Context&, const model::NosUser&, const std::string& username,
                     const std::string& password)>
      upsert_account;
  // Whether a failure of upsert_account is a refused user name.
  std::function<bool(const std::exception&)> is_validation_error;
  // The identity directory's record of the requesting user; throws.
  std::function<model::NosUser(const model::Uuid&)> directory_user;
};

class RsyncServiceAPI {
 public:
  explicit RsyncServiceAPI(RsyncServiceDeps deps);
  void GetSettings(vask::http::router::GroupContext& c) const;
  void UpdateSettings(vask::http::router::GroupContext& c) const;
  void PatchSettings(vask::http::router::GroupContext& c) const;

 private:
  void Change(vask::http::router::GroupContext& c) const;
  RsyncServiceDeps d_;
};

// Registers the three routes on `group` ("/v2/services/rsync"), each behind
// `guard`.
void RegisterV2RsyncSettings(vask::http::router::RouteGroup& group, const vask::http::router::GroupChain& guard,
                             std::shared_ptr<const RsyncServiceAPI> api);

}  // namespace sundrel::api::remotebackupapi
