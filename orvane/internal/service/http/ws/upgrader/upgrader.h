#pragma once

// Accepts web clients' websockets and registers each with its server under a
// key naming the client (orvane/pkg/notification/ws_key.h).

#include <string>
#include <string_view>

#include "orvane/pkg/notification/websocket_server.h"
#include "orvane/pkg/notification/ws_key.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace orvane::service::http::ws::upgrader {

using orvane::notification::WebsocketServer;

inline constexpr std::string_view kScopeInternal = "internal";
inline constexpr std::string_view kUnknownUser = "unknown";

class Upgrader {
 public:
  Upgrader(vask::logger::Logger logger, WebsocketServer& server, std::string scope);

  // Upgrades the request and registers the connection. On the internal
  // scope the user is the one the authentication middleware stored.
  void ServeWebsocket(vask::http::server::ResponseWriter& w, vask::http::server::Request& r);

 private:
  vask::logger::Logger logger_;
  WebsocketServer& server_;
  std::string scope_;
};

}  // namespace orvane::service::http::ws::upgrader
