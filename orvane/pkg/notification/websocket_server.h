#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vask/websocket/conn/conn.h"

namespace orvane::notification {

// The framework's websocket servers, as the upgrader and the notification
// manager use them: clients by key, each key naming one connection.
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

}  // namespace orvane::notification
