#pragma once

// Accepts web clients' websockets and registers each with its server under a
// key naming the client: user id, forwarded address, platform and the time
// of connection, joined with "_".

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vask/http/server/http.h"
#include "vask/logger/logger.h"
#include "vask/websocket/conn/conn.h"

namespace orvane::service::http::ws::upgrader {

// The framework's websocket servers, as the upgrader and the notification
// manager use them.
class WebsocketServer {
 public:
  virtual ~WebsocketServer() = default;
  virtual std::vector<std::string> Clients() const = 0;
  virtual void Register(const std::string& key, std::unique_ptr<vask::websocket::conn::Conn> conn) = 0;
  // Throws "client is not found" for an unknown key.
  virtual void Send(const std::string& key, std::string_view data) = 0;
  virtual void SetMessageHandleFunc(
      std::function<void(const std::string& key, int message_type, std::string_view data)> handle) = 0;
  virtual void Unregister(const std::string& key) = 0;
};

inline constexpr std::string_view kScopeInternal = "internal";
inline constexpr std::string_view kUnknownUser = "unknown";

struct WsKey {
  std::string user_id;
  std::string forwarded_for;
  std::string platform;
  std::chrono::system_clock::time_point connected_at;

  std::string String() const;
};

struct ClientInfo {
  std::string user_id;
  std::string forwarded_for;
  std::string platform;
};

// Throws vask::errors::Error (invalid): "bad key" with fewer than four
// pieces, "bad key: <why>" when the time does not parse.
WsKey ParseWSKey(std::string_view key);
ClientInfo GetClientInfoFromKey(std::string_view key);

// RFC 3339 with an optional fraction and "Z" or a "+hh:mm" offset.
std::chrono::system_clock::time_point ParseRFC3339(std::string_view text);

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
