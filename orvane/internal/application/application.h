#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/application/framework_routes.h"
#include "orvane/internal/ncore/options.h"
#include "vask/database/helper/helper.h"
#include "vask/logger/logger.h"

// The collaborators are owned through pointers: a unit that calls one
// includes its header itself.
namespace orvane::core {
class Core;
}  // namespace orvane::core
namespace orvane::event {
class Manager;
}  // namespace orvane::event
namespace orvane::ncore {
class CoreClient;
}  // namespace orvane::ncore
namespace orvane::status {
class Manager;
}  // namespace orvane::status
namespace orvane::notification {
class WebsocketServer;
}  // namespace orvane::notification
namespace vask::database {
class DB;
class Service;
}  // namespace vask::database
namespace vask::http::router {
class DocRouter;
}  // namespace vask::http::router
namespace vask::http::server {
class Server;
struct Request;
}  // namespace vask::http::server

namespace orvane::internal::analytics {
class Manager;
class ModelServices;
struct Manifest;
}  // namespace orvane::internal::analytics
namespace orvane::internal::backup {
class Manager;
}  // namespace orvane::internal::backup
namespace orvane::internal::discovery {
class Manager;
}  // namespace orvane::internal::discovery
namespace orvane::internal::adoption {
class Manager;
}  // namespace orvane::internal::adoption
namespace orvane::service::http::ws::upgrader {
class Upgrader;
}  // namespace orvane::service::http::ws::upgrader

namespace orvane::application {

// The application settings row as a key-value view
// (orvane/internal/application/settings.h).
class Settings;

// Where one HTTP server listens: section "http.internal" or "http.public",
// keys "address" and "port".
struct Listen {
  std::string address;
  std::uint16_t port = 0;
};

// Settings of both HTTP servers, from section "http": sub-sections
// "internal" (127.0.0.1 when no address) and "public" (0.0.0.0 when no
// address). The shutdown time-outs are the framework's: 10 s graceful, then
// 5 s after cancelling the requests still running.
struct HTTPSettings {
  Listen internal{"127.0.0.1", 0};
  Listen public_{"0.0.0.0", 0};
  std::chrono::milliseconds graceful_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds cancel_timeout{std::chrono::seconds(5)};
};
// Throws vask::errors::Error (kind invalid) for a port out of range or a
// value of the wrong type.
HTTPSettings ReadHTTPSettings(const nlohmann::json& http_section);

// Prefixes of the two route tables.
inline constexpr std::string_view kInternalPrefix = "/api";
inline constexpr std::string_view kPublicPrefix = "/public/api";

// The internal websocket route under kInternalPrefix ("/api/ws").
inline constexpr std::string_view kWebsocketPath = "/ws";

// The framework's application: the configuration and topic loggers, the
// event manager and the console core client, the database opened and
// migrated, the service-manager status, analytics and
// the backup bridge, the two websocket servers, discovery and adoption when
// section "adoption" has "enable", and the two HTTP servers with their route
// tables. Built once by the program's main; its owner registers routes
// before Start.
class Application {
 public:
  // Builds the console core client from the section "ncore" ("host",
  // "grpcAddress", "retryInterval"; not connected yet), then opens and
  // migrates the database from the sections "database" and "migration"
  // (logs "Initial database connection..." and "Check migrations..." on
  // topic "database").
  // Throws vask::errors::Error (code core::kErrMissingSection) when the
  // configuration has no section "ncore", and the database's error when that
  // fails; the caller reports "Initialize database failed: <error>" for the
  // latter and ends the process either way.
  // `host_addresses` gives the addresses of this host that adoption offers a
  // device (those on the device's network first); none offers no address.
  using HostAddresses = std::function<std::vector<std::string>(const std::string& device_ip)>;
  explicit Application(std::unique_ptr<core::Core> core, ncore::Options ncore_options = {},
                       HostAddresses host_addresses = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  core::Core& Core() { return *core_; }
  vask::logger::Logger Logger(std::string_view topic);
  const std::shared_ptr<vask::database::Service>& DatabaseService() const { return database_.service; }
  // The process-wide database handle, or null when the service has none.
  std::shared_ptr<vask::database::DB> RawDB() const;
  status::Manager& Status() { return *status_; }
  orvane::event::Manager& Events() { return *events_; }
  ncore::CoreClient& NCore() { return *ncore_; }
  const application::Settings& Settings() const { return *settings_; }
  orvane::internal::analytics::Manager& Analytics() { return *analytics_; }
  orvane::internal::backup::Manager& BackupManager() { return *backup_; }
  // "internal": the web clients of "/api/ws"; "external": devices.
  orvane::notification::WebsocketServer& InternalWebsocketServer() { return *internal_ws_; }
  orvane::notification::WebsocketServer& ExternalWebsocketServer() { return *external_ws_; }
  // Null unless section "adoption" has "enable".
  orvane::internal::discovery::Manager* DiscoveryManager() { return discovery_.get(); }
  orvane::internal::adoption::Manager* AdoptionManager() { return adoption_.get(); }

  // The route table under "/api" (internal server) and under "/public/api"
  // (public server). Every internal route sees the console user of its
  // request under orvane::auth::kUserKey (orvane/auth/middleware.h).
  vask::http::router::DocRouter& InternalRouter() { return *internal_router_; }
  // Which requests of the internal server get their body as a stream
  // (vask::http::server::ServerOptions::stream_body). Set before Start.
  void SetInternalStreamBody(std::function<bool(const vask::http::server::Request&)> accept) {
    internal_stream_body_ = std::move(accept);
  }
  // The body and Content-Type both servers answer with their 503 while every
  // handler thread is busy and the queue is full (vask::http::server::
  // ServerOptions::overload_body). Set before Start.
  void SetOverloadAnswer(std::string body, std::string content_type) {
    overload_body_ = std::move(body);
    overload_content_type_ = std::move(content_type);
  }
  vask::http::router::DocRouter& PublicRouter() { return *public_router_; }

  // What the framework routes (framework_routes.h) need from the owner: the
  // cloud API manager's state (nothing while it has none) and the pools'
  // state. Both are called at request time.
  struct FrameworkRouteHooks {
    std::function<std::optional<orvane::cloudapi::CloudStatus>(const vask::ctx::Context&)> cloud_status;
    std::function<StorageState()> storage_state;
  };
  // Registers the framework routes on the internal router, served by this
  // application's status, backup and adoption managers, its manifest and
  // the support-collection hook (read when a request comes). Call before
  // the owner's other internal routes.
  void AddFrameworkRoutes(FrameworkRouteHooks hooks);
  // The manifest record (section "manifest"), the one the analytics
  // manager is given.
  orvane::internal::analytics::Manifest Manifest() const;

  // Starts one support collection and returns its key; throws vask::errors::Error.
  using SupportDump = std::function<std::string()>;
  void SetSupportDump(SupportDump dump);  // set before Start
  // The hook set by SetSupportDump, or empty.
  const SupportDump& GetSupportDump() const { return support_dump_; }
  const HTTPSettings& HTTP() const { return http_; }

  // Connects the console core client (websocket and console status stream,
  // both retried in the background), starts discovery when it exists (a
  // listener that cannot open its socket is thrown), starts both HTTP
  // servers, then tells the service manager "READY=1". Throws when a server
  // cannot listen.
  void Start();
  // "address:port" as bound (after Start).
  std::string InternalAddr() const;
  std::string PublicAddr() const;

  // Tells the service manager "STOPPING=1" and shuts both servers down in
  // parallel with the graceful and cancel time-outs. A server that needed
  // more than the graceful time is logged, not thrown. Runs once.
  void Shutdown();
  // Stops discovery, disconnects the console core client, closes the
  // migration runner and stops the database service. Runs once, after the owner's teardowns.
  void Disconnect();

 private:
  std::unique_ptr<core::Core> core_;
  vask::logger::Logger log_;
  std::shared_ptr<orvane::event::Manager> events_;
  std::unique_ptr<ncore::CoreClient> ncore_;
  vask::database::helper::Database database_;
  std::unique_ptr<application::Settings> settings_;
  std::unique_ptr<status::Manager> status_;
  std::unique_ptr<orvane::internal::analytics::ModelServices> model_services_;
  std::unique_ptr<orvane::internal::analytics::Manager> analytics_;
  std::unique_ptr<orvane::internal::backup::Manager> backup_;
  std::unique_ptr<orvane::notification::WebsocketServer> internal_ws_;
  std::unique_ptr<orvane::notification::WebsocketServer> external_ws_;
  std::unique_ptr<orvane::service::http::ws::upgrader::Upgrader> internal_upgrader_;
  std::unique_ptr<orvane::internal::discovery::Manager> discovery_;
  std::unique_ptr<orvane::internal::adoption::Manager> adoption_;
  HTTPSettings http_;
  std::unique_ptr<vask::http::router::DocRouter> internal_router_;
  std::unique_ptr<vask::http::router::DocRouter> public_router_;
  std::unique_ptr<vask::http::server::Server> internal_server_;
  std::function<bool(const vask::http::server::Request&)> internal_stream_body_;
  std::string overload_body_;  // empty: the server's plain 503
  std::string overload_content_type_;
  std::unique_ptr<vask::http::server::Server> public_server_;
  SupportDump support_dump_;
  bool shut_down_ = false;
  bool disconnected_ = false;
};

}  // namespace orvane::application
