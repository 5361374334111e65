#pragma once

// The identity app's routes on the loopback server: the console's SMB
// service as the app shows it, each user's shadow SMB credential with the
// drives it reaches, and the renewal of a shadow password.
//
//   auto nid = std::make_shared<usersapi::IdentityAPI>(std::move(deps));
//   {"POST", "/identity/users/credential", [nid](Context& c) { nid->GetUserCredentials(c); }},
//
// Only the identity app itself is admitted: a loopback peer without a
// signed-in user or a forwarding header, whose TCP socket belongs to the
// app's configured account (looked up in the kernel's socket table from the
// peer's address and port). A "User-Agent" proves nothing. Credentials
// travel only in their answer, never in a log line.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/frame/base.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/model/user.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace sundrel::api::usersapi {

// The identity app's account when the configuration names none.
inline constexpr std::string_view kDefaultIdentityAccount = "nid";

// What the identity routes read of the console. Each call throws what
// stopped it.
class IdentityConsole {
 public:
  virtual ~IdentityConsole() = default;
  struct Application {
    std::string name;
    bool running = false;
    bool configured = false;
  };
  struct CloudAccess {
    bool enabled = false;
    std::string env;
  };
  struct NetInterface {
    std::string max_speed;
    std::string address;
    bool connected = false;
  };
  virtual std::vector<Application> ConsoleApplications(const vask::ctx::Context& ctx) = 0;
  virtual CloudAccess CloudStatus(const vask::ctx::Context& ctx) = 0;
  virtual bool AnyPoolProvisioned() = 0;
  // Whether the named service ("smb", "time-machine") is enabled.
  virtual bool ServiceEnabled(std::string_view name) = 0;
  // The console model's interfaces; throws "missing hardware info" while
  // the hardware record is unknown.
  virtual std::vector<NetInterface> NetworkInterfaces() = 0;
};

struct IdentityDeps {
  vask::logger::Logger log;  // topic "api"
  std::shared_ptr<const frame::ApiBase> base;
  std::function<std::shared_ptr<vask::database::DB>()> db;
  std::shared_ptr<Directory> directory;
  // The user's shadow SMB account name and password (created or renewed
  // when needed), and a renewal; each throws on failure.
  std::function<std::pair<std::string, std::string>(const model::User&)> shadow_cred;
  std::function<void(const model::User&)> reset_shadow_cred;
  // The drives the user's shadow account reaches, in their JSON form
  // ({"personal": {"enabled", "locked", ...}, "shared", ...}); throws.
  std::function<nlohmann::json(const model::User&)> drive_list;
  std::shared_ptr<IdentityConsole> console;
  // The console's drive-info record in the identity product's form; throws
  // when it cannot be made.
  std::function<nlohmann::json()> kelvo_info;
  // The identity app's account: only its sockets are admitted.
  std::string account = std::string(kDefaultIdentityAccount);
  // The cloud web addresses by environment ("dev", "prd", "stg").
  std::map<std::string, std::string, std::less<>> remote_access_urls;
  // The kernel's socket tables (tests point elsewhere).
  std::string proc_net = "/proc/net";
};

class IdentityAPI {
 public:
  explicit IdentityAPI(IdentityDeps deps);

  void GetKelvoInfo(vask::http::router::Context& c) const;
  void GetGlobalCredentials(vask::http::router::Context& c) const;
  void GetUserCredentials(vask::http::router::Context& c) const;
  void RotateSMBCredential(vask::http::router::Context& c) const;

  // Whether the request comes from the identity app; a refusal has
  // answered 403.
  bool CheckAuth(vask::http::router::Context& c) const;

 private:
  std::shared_ptr<vask::database::DB> DB() const;
  std::string CloudEnv(const vask::ctx::Context& ctx, bool& failed) const;
  void MergeDirectoryUser(model::User& user, model::NosUser& nos) const;

  IdentityDeps deps_;
  mutable std::mutex cloud_env_mu_;
  mutable std::string cloud_env_;
};

}  // namespace sundrel::api::usersapi
