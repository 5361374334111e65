#include "orvane/internal/application/application.h"

#include <future>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/auth/middleware.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/event/manager.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/internal/status/manager.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "vask/database/database.h"
#include "vask/http/router/router.h"
#include "vask/http/server/server.h"
#include "orvane/internal/adoption/manager.h"
#include "orvane/internal/analytics/manager.h"
#include "orvane/internal/application/settings.h"
#include "orvane/internal/backup/manager.h"
#include "orvane/internal/discovery/manager.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/service/http/ws/upgrader/upgrader.h"
#include "vask/database/postgres/postgres.h"
#include "vask/errors/error.h"

namespace orvane::application {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

Listen ReadListen(const nlohmann::json& http, std::string_view name, std::string fallback_address) {
  Listen out{std::move(fallback_address), 0};
  if (!http.is_object() || !http.contains(name)) return out;
  const nlohmann::json& s = http.at(std::string(name));
  if (!s.is_object()) throw Error(Kind::kInvalid, fmt::format("config section http.{} is not an object", name));
  if (s.contains("address")) {
    if (!s["address"].is_string()) throw Error(Kind::kInvalid, fmt::format("config key http.{}.address is not a text", name));
    if (auto a = s["address"].get<std::string>(); !a.empty()) out.address = a;
  }
  if (s.contains("port")) {
    if (!s["port"].is_number_integer()) throw Error(Kind::kInvalid, fmt::format("config key http.{}.port is not a number", name));
    auto port = s["port"].get<std::int64_t>();
    if (port < 0 || port > 65535) throw Error(Kind::kInvalid, fmt::format("config key http.{}.port out of range: {}", name, port));
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

// The application as the analytics manager's source of its manifest (section
// "manifest") and status record.
class ModelServices : public orvane::internal::analytics::ModelServices {
 public:
  ModelServices(const nlohmann::json& manifest, const status::Manager& status) : status_(status) {
    if (!manifest.is_object()) return;
    auto text = [&](const char* key) {
      auto it = manifest.find(key);
      return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    manifest_.name = text("name");
    manifest_.type = text("type");
    if (auto it = manifest.find("port"); it != manifest.end() && it->is_number_integer()) manifest_.port = it->get<int>();
    manifest_.ui_dir = text("uiDir");
    manifest_.ui_cdn = text("uiCdn");
    manifest_.ui_index = text("uiIndex");
    manifest_.ui_version = text("uiVersion");
    manifest_.version = text("version");
    manifest_.swai_version = text("swaiVersion");
    if (auto it = manifest.find("features"); it != manifest.end()) {
      manifest_.features = std::make_shared<const nlohmann::json>(*it);
    }
  }
  orvane::internal::analytics::Manifest Manifest() const override { return manifest_; }
  orvane::status::Status Status() const override { return status_.Status(); }

 private:
  orvane::internal::analytics::Manifest manifest_;
  const status::Manager& status_;
};

nlohmann::ordered_json ManifestJSON(const orvane::internal::analytics::Manifest& m) {
  nlohmann::ordered_json out{{"name", m.name},           {"type", m.type},           {"port", m.port},
                             {"uiDir", m.ui_dir},         {"uiCdn", m.ui_cdn},         {"uiIndex", m.ui_index},
                             {"uiVersion", m.ui_version}, {"version", m.version},      {"swaiVersion", m.swai_version}};
  out["features"] = m.features ? nlohmann::ordered_json(*m.features) : nlohmann::ordered_json();
  return out;
}

}  // namespace

std::string Settings::Value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

Settings LoadSettings(vask::database::DB* db, const vask::logger::Logger& log) {
  if (db == nullptr) return {};
  try {
    auto row = db->QueryRow("SELECT application_id::text AS application_id FROM settings "
                            "WHERE application_id IS NOT NULL LIMIT 1");
    if (!row) return {};
    return Settings({{"applicationId", row->Get<std::string>("application_id")}});
  } catch (const std::exception& e) {
    log.Warnf("load application settings err: {}", e.what());
    return {};
  }
}

HTTPSettings ReadHTTPSettings(const nlohmann::json& http) {
  HTTPSettings out;
  out.internal = ReadListen(http, "internal", "127.0.0.1");
  out.public_ = ReadListen(http, "public", "0.0.0.0");
  return out;
}

Application::Application(std::unique_ptr<core::Core> core, ncore::Options ncore_options, HostAddresses host_addresses)
    : core_(std::move(core)) {
  log_ = core_->Logger("app");
  core_->Require("ncore");
  events_ = std::make_shared<orvane::event::Manager>();
  ncore_ = ncore::New(*core_, events_, std::move(ncore_options));
  database_ = vask::database::helper::InitializeDatabase(core_->Config("database"), core_->Config("migration"),
                                                         core_->Logger("database"), core_->Logger("migrator"));
  settings_ = std::make_unique<application::Settings>(LoadSettings(RawDB().get(), log_));
  status_ = status::NewManager(*core_);
  model_services_ = std::make_unique<ModelServices>(core_->Config("manifest"), *status_);
  analytics_ = std::make_unique<orvane::internal::analytics::Manager>(*core_, *ncore_, *model_services_, *settings_);
  backup_ = std::make_unique<orvane::internal::backup::Manager>(core_->Logger("backup"), *status_);

  http_ = ReadHTTPSettings(core_->Config("http"));
  auto http_log = core_->Logger("http");
  internal_router_ = vask::http::router::New(kInternalPrefix, {vask::http::router::WithLogger(http_log)});
  public_router_ = vask::http::router::New(kPublicPrefix, {vask::http::router::WithLogger(http_log)});
  // First, so that every internal route (the websocket's included) and every
  // middleware the owner adds later sees the console user of the request.
  internal_router_->Use(orvane::auth::Middleware(
      [ncore = ncore_.get()](const std::string& id) { return ncore->GetUserById(id); }, http_log));

  internal_ws_ = std::make_unique<WebsocketServer>(core_->Logger("wss"));
  external_ws_ = std::make_unique<WebsocketServer>(core_->Logger("wss"));
  internal_upgrader_ = std::make_unique<orvane::service::http::ws::upgrader::Upgrader>(
      core_->Logger("wss"), *internal_ws_, std::string(orvane::service::http::ws::upgrader::kScopeInternal));
  internal_router_->GET(kWebsocketPath, [this](vask::http::router::Context& c) {
    internal_upgrader_->ServeWebsocket(c.Writer(), c.Req());
  });

  const nlohmann::json adoption = core_->Config("adoption");
  if (adoption.is_object() && adoption.value("enable", false) == true) {
    discovery_ = std::make_unique<orvane::internal::discovery::Manager>(core_->Logger("discovery"));
    adoption_ = std::make_unique<orvane::internal::adoption::Manager>(
        core_->Logger("adoption"), core_->Config(), *settings_, *external_ws_,
        [host_addresses = std::move(host_addresses)](const std::string& device_ip) {
          return host_addresses ? host_addresses(device_ip) : std::vector<std::string>{};
        });
    adoption_->SetOnAdoptedCount([status = status_.get()](std::int64_t count) { status->SetAdoptedDevicesCount(count); });
  }
}

vask::logger::Logger Application::Logger(std::string_view topic) { return core_->Logger(topic); }

void Application::SetSupportDump(SupportDump dump) { support_dump_ = std::move(dump); }

orvane::internal::analytics::Manifest Application::Manifest() const { return model_services_->Manifest(); }

void Application::AddFrameworkRoutes(FrameworkRouteHooks hooks) {
  FrameworkRouteDeps deps;
  deps.log = core_->Logger("framework");
  deps.status = status_.get();
  deps.backup = backup_.get();
  deps.manifest = [services = model_services_.get()] { return ManifestJSON(services->Manifest()); };
  if (adoption_) {
    deps.devices = [adoption = adoption_.get()] {
      std::vector<DeviceState> out;
      for (auto& d : adoption->Devices()) {
        out.push_back({std::move(d.mac), std::move(d.ip), std::move(d.state), d.connected, d.updated_at});
      }
      return out;
    };
  }
  deps.cloud_status = std::move(hooks.cloud_status);
  deps.storage_state = std::move(hooks.storage_state);
  // Read when a request comes: the owner sets the hook in its own step.
  deps.support_dump = [this]() -> std::string {
    if (!support_dump_) throw Error(Kind::kUnavailable, "no support service");
    return support_dump_();
  };
  RegisterFrameworkRoutes(*internal_router_, std::move(deps));
}

Application::~Application() {
  // Servers go first: their handlers use everything else.
  internal_server_.reset();
  public_server_.reset();
  if (discovery_) discovery_->Stop();
  if (ncore_) ncore_->Disconnect();
}

std::shared_ptr<vask::database::DB> Application::RawDB() const {
  return database_.service ? vask::database::postgres::ConnectionInstance(*database_.service) : nullptr;
}

void Application::Start() {
  log_.Infof("connecting to ncore {}...", ncore_->Host());
  ncore_->Connect();
  if (discovery_) discovery_->RunDiscoverRoutine();
  auto make = [&](const Listen& listen, vask::http::router::DocRouter& router,
                  std::function<bool(const vask::http::server::Request&)> stream_body) {
    vask::http::server::ServerOptions options;
    options.address = listen.address;
    options.port = listen.port;
    options.logger = core_->Logger("http");
    options.stream_body = std::move(stream_body);
    // Routes marked as never blocking, redirects and the plain 404 answer
    // on the I/O thread.
    options.may_block = router.Router().MayBlockFn();
    if (!overload_body_.empty()) {
      options.overload_body = overload_body_;
      options.overload_content_type = overload_content_type_;
    }
    return std::make_unique<vask::http::server::Server>(std::move(options), router.Router().AsHandler());
  };
  internal_server_ = make(http_.internal, *internal_router_, internal_stream_body_);
  public_server_ = make(http_.public_, *public_router_, nullptr);
  internal_server_->Start();
  log_.Infof("internal http server listening on {}", internal_server_->Addr());
  public_server_->Start();
  log_.Infof("public http server listening on {}", public_server_->Addr());
  status_->SetReady();
}

std::string Application::InternalAddr() const { return internal_server_ ? internal_server_->Addr() : std::string(); }
std::string Application::PublicAddr() const { return public_server_ ? public_server_->Addr() : std::string(); }

void Application::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  status_->SetStopping();
  auto stop = [this](vask::http::server::Server* server, std::string_view name) {
    if (!server) return;
    if (server->Shutdown(http_.graceful_timeout, http_.cancel_timeout)) {
      log_.Infof("{} http server stopped", name);
    } else {
      log_.Errorf("shutdown {} http server err: graceful shutdown timed out, connections closed", name);
    }
  };
  auto internal = std::async(std::launch::async, stop, internal_server_.get(), "internal");
  auto pub = std::async(std::launch::async, stop, public_server_.get(), "public");
  internal.wait();
  pub.wait();
}

void Application::Disconnect() {
  if (disconnected_) return;
  disconnected_ = true;
  if (discovery_) discovery_->Stop();
  log_.Info("disconnecting from ncore...");
  ncore_->Disconnect();
  try {
    if (database_.runner) database_.runner->Close();
  } catch (const std::exception& e) {
    log_.Errorf("close migrator err: {}", e.what());
  }
  if (database_.service) database_.service->Stop();
}

}  // namespace orvane::application
