/*
 * Builds the API object, registers the v2 routes on a route engine and runs a second HTTP server
 * for the firmware hooks. The constructor creates the engines; RegisterV2Handlers then sets the
 * no-route chain and the mount, runs the registrars, adds the hook routes, starts their server and
 * last collects the route paths. A hook request is parsed, its volumes are checked and the hook
 * object is looked up before the firmware call is made. The hook handlers hold a plain reference
 * to the API, so the API must outlive the hook server.
 */
#include "internal/api/frame/api.h"

#include <nlohmann/json.hpp>

#include "internal/analytics/routes.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"

namespace sundrel::api::frame {

using vask::http::router::GroupContext;
using vask::http::router::GroupEngine;

ConfigSection::ConfigSection() = default;
// The tree sits behind a shared pointer to const, so copies of a section share one tree instead of
// cloning it.
ConfigSection::ConfigSection(const nlohmann::json& value) : value_(std::make_shared<const nlohmann::json>(value)) {}
ConfigSection::ConfigSection(nlohmann::json&& value)
    : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

const nlohmann::json& ConfigSection::Json() const {
  // The static null gives the returned reference something lasting to refer to when no section was
  // set.
  static const nlohmann::json kNone;
  return value_ ? *value_ : kNone;
}

API::API(Collaborators c) : base_(std::make_shared<ApiBase>()), deps_(std::move(c)) {
  // Read from deps_, because c has already been moved from.
  base_->logger = deps_.api_logger;
  own_engine_ = std::make_unique<GroupEngine>(true);
  // engine_ does not own what it points to: it starts at the API's own engine and may later point
  // into an internal router.
  engine_ = own_engine_.get();
  hook_engine_ = std::make_unique<GroupEngine>(false);
}

API::~API() {
  // The server goes down before the members are destroyed, since its handlers still read deps_ and
  // base_. An exception is swallowed because one leaving a destructor would end the program.
  if (hook_server_) {
    try {
      hook_server_->Shutdown(std::chrono::seconds(1), std::chrono::seconds(1));
    } catch (const std::exception&) {
    }
  }
}

std::unique_ptr<API> New(Collaborators c) { return std::make_unique<API>(std::move(c)); }

std::vector<std::string> API::AllRoutePaths() const {
  std::lock_guard lock(mu_);
  return route_paths_;
}

void API::AppendRoutePaths(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  route_paths_.insert(route_paths_.end(), paths.begin(), paths.end());
}

namespace {

using HookCall = void (FirmwareHooks::*)(const HookRequest&);

// An absent or null key keeps the field's default. A wrong type, such as "volumes":"pool-1", makes
// get throw and yields false, with out possibly half filled, so the caller must drop out on false.
bool BindHook(const std::string& body, HookRequest& out) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    if (auto it = j.find("volumes"); it != j.end() && !it->is_null()) out.volumes = it->get<std::vector<std::string>>();
    if (auto it = j.find("media_type"); it != j.end() && !it->is_null()) out.media_type = it->get<std::string>();
    if (auto it = j.find("mount_opts"); it != j.end() && !it->is_null()) {
      out.mount_opts = it->get<std::vector<std::string>>();
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

vask::http::router::GroupHandler Hook(API& api, std::string name, HookCall call, bool usb) {
  return [&api, name, call, usb](GroupContext& c) {
    const auto& base = *api.Base();
    HookRequest req;
    if (!BindHook(c.Req().body, req)) return base.AbortWithError(c, 400, "bind arguments failed", nullptr);
    // The hook port has no authentication: only volumes this console knows
    // may make it act.
    const auto& known = usb ? api.Deps().known_usb_volume : api.Deps().known_pool_volume;
    // All volumes are checked before the call, so ["pool-1","other"] is refused as a whole when
    // only pool-1 is known.
    for (const auto& v : req.volumes) {
      if (!known || !known(v)) {
        auto err = vask::errors::NotFound("unknown volume " + v);
        return base.AbortWithError(c, 404, "volume not found", &err);
      }
    }
    base.logger.Infof("firmware hook {}: volumes={} media_type={}", name, fmt::join(req.volumes, ","), req.media_type);
    const auto& hooks = api.Deps().firmware_hooks;
    // Asked after the volume check, so an unknown volume still gets 404, and a known one gets 503
    // rather than a 200 for work nobody did.
    if (!hooks) return base.AbortWithError(c, 503, "firmware hooks not available", nullptr);
    try {
      ((*hooks).*call)(req);
    } catch (const std::exception& e) {
      return base.AbortWithError(c, 500, name + " failed", &e);
    }
    c.Writer().WriteHeader(200);
  };
}

}  // namespace

void RegisterV2Handlers(API& api, const std::function<void(std::string_view, vask::http::server::Handler)>& mount,
                             const nlohmann::json& root_config, const RouteRegistrars& registrars) {
  auto base = api.base_;
  auto& engine = *api.engine_;
  // Every v2 answer writes its times in the request's own format: the first
  // step of the no-route chain and of every route.
  const vask::http::router::GroupHandler time_format = [](GroupContext& c) {
    // The scope must live across Next(): the later handlers of the chain build their answers
    // inside it, and its destructor puts the former format back.
    const TimeFormatScope scope(GetAttachmentFromContext(c));
    c.Next();
  };
  engine.NoRoute({time_format, [base](GroupContext& c) { base->NoRouteHandler(c); }});
  // The overload for an internal router passes a null mount, as that router serves the engine
  // itself.
  if (mount) mount("/api", engine.Handler());

  auto& root = engine.Group("/api", {time_format});
  bool testing = false;
  if (root_config.is_object()) {
    auto it = root_config.find("testing");
    // The type is tested before get<bool>, which throws on other types; "yes" therefore leaves the
    // testing routes off.
    testing = it != root_config.end() && it->is_boolean() && it->get<bool>();
  }
  if (testing && registrars.testing) registrars.testing(api, root);
  for (const auto& g : registrars.groups) {
    if (g) g(api, root);
  }
  if (registrars.file_system_type == "ZFS" && registrars.zfs) registrars.zfs(api, root);
  if (registrars.iscsi) registrars.iscsi(api, root);

  auto& hooks = api.hook_engine_->Group("/firmware-hooks");
  hooks.POST("/usbvolume/mount-bottom", {Hook(api, "usbMountBottom", &FirmwareHooks::USBMountBottom, true)});
  hooks.POST("/usbvolume/umount-top", {Hook(api, "usbUmountTop", &FirmwareHooks::USBUmountTop, true)});
  hooks.POST("/usbvolume/umount-bottom", {Hook(api, "usbUmountBottom", &FirmwareHooks::USBUmountBottom, true)});
  hooks.POST("/volume/umount-top", {Hook(api, "volUmountTop", &FirmwareHooks::VolUmountTop, false)});
  hooks.POST("/volume/umount-bottom", {Hook(api, "volUmountBottom", &FirmwareHooks::VolUmountBottom, false)});

  const std::string addr = api.deps_.hook_addr;
  base->logger.Infof("start running firmware hook server on {}", addr);
  try {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) throw vask::errors::Invalid("missing port in address " + addr);
    vask::http::server::ServerOptions opts;
    opts.address = addr.substr(0, colon);
    opts.port = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
    // Unknown paths get their 404 on the I/O thread; every hook blocks.
    opts.may_block = api.hook_engine_->MayBlockFn();
    auto server = std::make_unique<vask::http::server::Server>(opts, api.hook_engine_->Handler());
    server->Start();
    // Stored only after Start returned, so a non-null HookServer() means a started one.
    api.hook_server_ = std::move(server);
  } catch (const std::exception& e) {
    base->logger.Errorf("firmware hook server on {} run failed: {}", addr, e.what());
  }

  // Collected after the registrars have run, so their routes are included; the hook routes live in
  // the other engine and are not.
  std::vector<std::string> paths;
  for (const auto& r : engine.Routes()) paths.push_back(r.path);
  api.AppendRoutePaths(sundrel::analytics::NormalizeRoutePaths(paths, "/api"));
}

void RegisterV2Handlers(API& api, vask::http::router::DocRouter& internal, const nlohmann::json& root_config,
                        const RouteRegistrars& registrars) {
  // Must come before the call below, which registers on whatever engine_ points to.
  api.engine_ = &internal.Router();
  RegisterV2Handlers(api, nullptr, root_config, registrars);
  internal.ServeGroupRoutes();
}

}  // namespace sundrel::api::frame
