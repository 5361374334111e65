#pragma once

// What the framework builds for its managers at initialisation: the
// application settings view and the websocket servers.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/internal/analytics/manager.h"
#include "orvane/pkg/adoption/adoption.h"
#include "orvane/pkg/notification/websocket_server.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/websocket/server/server.h"

namespace orvane::application {

// The application settings row as a key-value view, read once from the
// database at initialisation: "applicationId" (empty while the row has
// none).
class Settings : public orvane::internal::analytics::Settings, public orvane::adoption::Settings {
 public:
  Settings() = default;
  explicit Settings(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
  std::string Value(std::string_view key) const override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};
// Reads the row; a database without it (or without the table) gives an
// empty view, logged at warning level.
Settings LoadSettings(vask::database::DB* db, const vask::logger::Logger& log);

// One of the framework's websocket servers ("internal" for the web clients,
// "external" for devices), handing every call to the websocket library's
// server.
class WebsocketServer : public orvane::notification::WebsocketServer {
 public:
  explicit WebsocketServer(vask::logger::Logger logger) : server_(std::move(logger)) {}
  std::vector<std::string> Clients() const override { return server_.Clients(); }
  void Register(const std::string& key, std::unique_ptr<vask::websocket::conn::Conn> conn) override {
    server_.Register(key, std::move(conn));
  }
  void Send(const std::string& key, std::string_view data) override { server_.Send(key, data); }
  void SetMessageHandleFunc(std::function<void(const std::string&, int, std::string_view)> handle) override {
    server_.SetMessageHandleFunc(std::move(handle));
  }
  void Unregister(const std::string& key) override { server_.Unregister(key); }

 private:
  vask::websocket::server::Server server_;
};

}  // namespace orvane::application
