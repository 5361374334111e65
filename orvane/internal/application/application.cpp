#include "orvane/internal/application/application.h"

#include <future>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/ncore.h"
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

}  // namespace

HTTPSettings ReadHTTPSettings(const nlohmann::json& http) {
  HTTPSettings out;
  out.internal = ReadListen(http, "internal", "127.0.0.1");
  out.public_ = ReadListen(http, "public", "0.0.0.0");
  return out;
}

Application::Application(std::unique_ptr<core::Core> core, ncore::Options ncore_options) : core_(std::move(core)) {
  log_ = core_->Logger("app");
  core_->Require("ncore");
  events_ = std::make_shared<orvane::event::Manager>();
  ncore_ = ncore::New(*core_, events_, std::move(ncore_options));
  database_ = vask::database::helper::InitializeDatabase(core_->Config("database"), core_->Config("migration"),
                                                         core_->Logger("database"), core_->Logger("migrator"));
  status_ = status::NewManager(*core_);
  http_ = ReadHTTPSettings(core_->Config("http"));
  auto http_log = core_->Logger("http");
  internal_router_ = vask::http::router::New(kInternalPrefix, {vask::http::router::WithLogger(http_log)});
  public_router_ = vask::http::router::New(kPublicPrefix, {vask::http::router::WithLogger(http_log)});
}

Application::~Application() {
  // Servers go first: their handlers use everything else.
  internal_server_.reset();
  public_server_.reset();
  if (ncore_) ncore_->Disconnect();
}

std::shared_ptr<vask::database::DB> Application::RawDB() const {
  if (!database_.service) return nullptr;
  auto conn = std::dynamic_pointer_cast<vask::database::postgres::Connection>(database_.service->Connection());
  return conn ? conn->Instance() : nullptr;
}

void Application::Start() {
  log_.Infof("connecting to ncore {}...", ncore_->Host());
  ncore_->Connect();
  auto make = [&](const Listen& listen, vask::http::router::RouterH& router) {
    vask::http::server::ServerOptions options;
    options.address = listen.address;
    options.port = listen.port;
    options.logger = core_->Logger("http");
    return std::make_unique<vask::http::server::Server>(std::move(options), router.Router().AsHandler());
  };
  internal_server_ = make(http_.internal, *internal_router_);
  public_server_ = make(http_.public_, *public_router_);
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
    try {
      server->Shutdown(http_.graceful_timeout, http_.cancel_timeout);
      log_.Infof("{} http server stopped", name);
    } catch (const std::exception& e) {
      log_.Errorf("shutdown {} http server err: {}", name, e.what());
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
