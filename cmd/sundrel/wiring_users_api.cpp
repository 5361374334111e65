// The users and groups routes' collaborators: the directory, the user
// service, the interface state store, the alarm trigger's notification
// settings, the console's facts for invitations (remote access, internet,
// network interfaces), the "auth" token service and the console core's
// mailer; and the group service with the daemon for the groups routes.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "cmd/sundrel/alarms_family.h"
#include "cmd/sundrel/events_family.h"
#include "cmd/sundrel/groups_family.h"
#include "cmd/sundrel/housekeeping_family.h"
#include "cmd/sundrel/http_api_family.h"
#include "cmd/sundrel/nid_family.h"
#include "cmd/sundrel/shared_drives_family.h"
#include "cmd/sundrel/storage_family.h"
#include "cmd/sundrel/system_services_family.h"
#include "cmd/sundrel/users_family.h"
#include "cmd/sundrel/wiring_families.h"
#include "internal/api/frame/api.h"
#include "internal/api/groupsapi/groupsapi.h"
#include "internal/api/shared/services.h"
#include "internal/api/usersapi/adapters.h"
#include "internal/api/usersapi/identity.h"
#include "internal/api/usersapi/usersapi.h"
#include "internal/email/email.h"
#include "internal/features/features.h"
#include "internal/group/service.h"
#include "internal/network/manager.h"
#include "internal/niddrivelist/manager.h"
#include "internal/network/ports.h"
#include "internal/nid/manager.h"
#include "internal/service/manager.h"
#include "internal/shadowuser/manager.h"
#include "internal/shareddrive/manager.h"
#include "internal/storage/multipool/manager.h"
#include "internal/system/manager.h"
#include "internal/usernotification/manager.h"
#include "internal/userservice/service.h"
#include "internal/userstate/manager.h"
#include "orvane/internal/application/application.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "pkg/auth/service.h"
#include "internal/nlpgo/client.h"
#include "vask/errors/error.h"

namespace sundrel::cmd {
namespace {

// The console's network interfaces by the model's system id.
auto ConsoleInterfaces(const std::shared_ptr<const sundrel::features::HardwareManager>& hardware,
                       const sundrel::network::Manager& network) {
  auto hw = hardware ? hardware->GetHardware() : std::nullopt;
  if (!hw) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "missing hardware info");
  return sundrel::network::GetNetworkInterfaces(static_cast<int>(hw->sys_id), &network);
}

// The console as an invitation reads it, each fact at the time of asking.
class ConsoleFacts final : public sundrel::api::usersapi::Console {
 public:
  ConsoleFacts(orvane::ncore::CoreClient& ncore, sundrel::network::Manager& network,
               const sundrel::system::Manager* system, std::shared_ptr<const sundrel::features::HardwareManager> hardware)
      : ncore_(ncore), network_(network), system_(system), hardware_(std::move(hardware)) {}
  bool IsRemoteAccessEnabled() override { return system_ && system_->IsRemoteAccessEnabled(); }
  bool HasInternet() override { return ncore_.SysInfoSnapshot().has_internet; }
  std::vector<Interface> NetworkInterfaces() override {
    std::vector<Interface> out;
    for (const auto& i : ConsoleInterfaces(hardware_, network_)) {
      out.push_back({.kind = i.interface, .address = i.address, .connected = i.connected});
    }
    return out;
  }

 private:
  orvane::ncore::CoreClient& ncore_;
  sundrel::network::Manager& network_;
  const sundrel::system::Manager* const system_;
  const std::shared_ptr<const sundrel::features::HardwareManager> hardware_;
};

// The console as the identity app's global credential reads it.
class IdentityFacts final : public sundrel::api::usersapi::IdentityConsole {
 public:
  IdentityFacts(sundrel::network::Manager& network, std::shared_ptr<orvane::cloudapi::Manager> cloud,
                std::function<std::vector<int>()> pool_states, std::shared_ptr<sundrel::service::Manager> services,
                std::shared_ptr<const sundrel::features::HardwareManager> hardware)
      : network_(network),
        cloud_(std::move(cloud)),
        pool_states_(std::move(pool_states)),
        services_(std::move(services)),
        hardware_(std::move(hardware)) {}
  std::vector<Application> ConsoleApplications(const vask::ctx::Context& ctx) override {
    if (!cloud_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "no cloud API manager");
    std::vector<Application> out;
    for (const auto& a : cloud_->GetConsoleApplications(ctx)) {
      out.push_back({.name = a.application.name, .running = a.is_running, .configured = a.is_configured});
    }
    return out;
  }
  CloudAccess CloudStatus(const vask::ctx::Context& ctx) override {
    if (!cloud_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "no cloud API manager");
    const auto status = cloud_->GetCloudStatus(ctx);
    return {.enabled = status.enabled, .env = status.env};
  }
  bool AnyPoolProvisioned() override {
    const auto states = pool_states_();
    return std::find(states.begin(), states.end(), sundrel::storage::multipool::kProvisioned) != states.end();
  }
  bool ServiceEnabled(std::string_view name) override {
    if (!services_) throw vask::errors::Error(vask::errors::Kind::kUnavailable, "no service manager");
    return services_->GetServiceSettings(name).enable;
  }
  std::vector<NetInterface> NetworkInterfaces() override {
    std::vector<NetInterface> out;
    for (const auto& i : ConsoleInterfaces(hardware_, network_)) {
      out.push_back({.max_speed = i.max_speed, .address = i.address, .connected = i.connected});
    }
    return out;
  }

 private:
  sundrel::network::Manager& network_;
  const std::shared_ptr<orvane::cloudapi::Manager> cloud_;
  const std::function<std::vector<int>()> pool_states_;
  const std::shared_ptr<sundrel::service::Manager> services_;
  const std::shared_ptr<const sundrel::features::HardwareManager> hardware_;
};

}  // namespace

sundrel::api::usersapi::IdentityDeps IdentityAPIDeps(orvane::application::Application& app,
                                                      const IdentityAPIInputs& in) {
  namespace ua = sundrel::api::usersapi;
  ua::IdentityDeps d;
  d.db = [db = app.RawDB()] { return db; };
  d.directory = ua::DirectoryOf(in.directory);
  if (auto shadow = in.users ? in.users->ShadowUsers() : nullptr) {
    d.shadow_cred = [m = shadow](const sundrel::model::User& u) {
      auto cred = m->GetUserCred(u);
      return std::make_pair(std::move(cred.username), std::move(cred.password));
    };
    d.reset_shadow_cred = [m = shadow](const sundrel::model::User& u) { m->ResetUserCred(u); };
  }
  if (auto drive_list = in.users ? in.users->DriveList() : nullptr) {
    d.drive_list = [m = drive_list](const sundrel::model::User& u) {
      return sundrel::niddrivelist::ToJSON(m->GetUserDriveList(u));
    };
  }
  // The cloud account is made with the HTTP API, before these routes.
  d.console = std::make_shared<IdentityFacts>(
      in.network, in.http_api ? in.http_api->SharedCloudAPI() : nullptr,
      PoolProvisionStates(in.storage ? in.storage->Pools() : nullptr),
      in.system_services ? in.system_services->SharedServices() : nullptr, in.hardware);
  // The publisher is made before the HTTP API; once it is gone the route
  // answers its failure.
  d.kelvo_info = [publisher = std::weak_ptr(in.nid.SharedPublisher())] {
    const auto nid = publisher.lock();
    if (!nid) throw vask::errors::Unavailable("identity product publisher not ready");
    return sundrel::nid::KelvoInfoJSON(nid->GenerateKelvoInfo());
  };
  // Section "identityApp": the app's account and the cloud web addresses.
  const auto section = Section(app, "identityApp");
  d.account = section.Text("account", std::string(ua::kDefaultIdentityAccount));
  for (const char* env : {"dev", "prd", "stg"}) {
    const std::string url = section.Text(std::string(env) + "RemoteAccessUrl", "");
    if (!url.empty()) d.remote_access_urls[env] = url;
  }
  return d;
}

sundrel::api::usersapi::Deps UsersAPIDeps(orvane::application::Application& app, const UsersAPIInputs& in) {
  namespace ua = sundrel::api::usersapi;
  ua::Deps d;
  d.log = app.Logger("api");
  d.db = [db = app.RawDB()] { return db; };
  d.directory = ua::DirectoryOf(in.directory);
  d.accounts = ua::AccountsOf(in.users ? in.users->SharedService() : nullptr);
  d.str_checkers = in.handoff.name_checkers;
  d.events = in.events ? in.events->SharedCenter() : nullptr;
  d.zdc = in.zdc;
  d.service_paths = &in.console.service_paths;
  d.states = ua::StatesOf(in.housekeeping.UserStates());
  d.notification_configs = ua::NotificationConfigsOf(in.alarms ? in.alarms->Trigger() : nullptr);
  d.shared_drives = in.shared_drives ? in.shared_drives->SharedManager() : nullptr;
  d.services = in.handoff.services;
  d.console = std::make_shared<ConsoleFacts>(app.NCore(), in.network, in.system_manager, in.hardware);
  d.tokens = InitAuthSvc(app);
  d.mailer = CoreMailerOf(app);
  return d;
}

std::shared_ptr<sundrel::api::usersapi::UsersAPI> UsersAPIOf(orvane::application::Application& app,
                                                             const UsersAPIInputs& in, const HTTPAPIFamily* http_api) {
  auto d = UsersAPIDeps(app, in);
  const auto* api = http_api ? http_api->API() : nullptr;
  d.base = api ? api->Base() : nullptr;
  if (api) d.storage_mgr = api->Deps().storage_mgr;
  if (!d.services) {
    d.services = std::make_shared<sundrel::api::shared::Services>(
        sundrel::api::shared::Deps{.log = d.log, .hardware = in.hardware, .events = d.events});
  }
  d.sys_id = [svc = d.services] { return static_cast<int>(svc->GetSysID()); };
  return std::make_shared<sundrel::api::usersapi::UsersAPI>(std::move(d));
}

std::shared_ptr<sundrel::api::groupsapi::GroupsAPI> GroupsAPIOf(
    orvane::application::Application& app, const HTTPAPIFamily* http_api, const Handoff& handoff,
    sundrel::client::Daemon* zdc, const sundrel::consolecontext::ConsoleContext& console, const GroupsFamily& groups,
    const std::shared_ptr<sundrel::nlpgo::Client>& directory) {
  return std::make_shared<sundrel::api::groupsapi::GroupsAPI>(sundrel::api::groupsapi::Deps{
      .log = app.Logger("api"),
      .base = http_api && http_api->API() ? http_api->API()->Base() : nullptr,
      .db = [db = app.RawDB()] { return db; },
      .str_checkers = handoff.name_checkers,
      .policy_daemon = zdc ? sundrel::api::groupsapi::PolicyDaemonOf(*zdc) : nullptr,
      .service_paths = &console.service_paths,
      .groups = groups.SharedService(),
      .directory_user = [dir = directory](const std::string& id) { return dir->GetUser(id); },
  });
}

}  // namespace sundrel::cmd
