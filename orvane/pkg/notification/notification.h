#pragma once

// Pushes bytes to the web clients of the internal websocket server, and reads
// who a client is from its key.

#include <string>
#include <string_view>
#include <vector>

#include "orvane/pkg/notification/websocket_server.h"
#include "orvane/pkg/notification/ws_key.h"

namespace orvane::notification {

class Manager {
 public:
  explicit Manager(WebsocketServer& internal_wss) : internal_wss_(internal_wss) {}

  // Send failures are not reported: a client that went away just misses it.
  void Notify(const std::string& key, std::string_view data) {
    try {
      internal_wss_.Send(key, data);
    } catch (const std::exception&) {
    }
  }
  void NotifyAll(std::string_view data) {
    for (const auto& key : internal_wss_.Clients()) Notify(key, data);
  }
  std::vector<std::string> Clients() const { return internal_wss_.Clients(); }
  bool KeyBelongsToUser(std::string_view user_id, std::string_view key) const {
    try {
      return ParseWSKey(key).user_id == user_id;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string GetUserIDFromKey(std::string_view key) const {
    return ParseWSKey(key).user_id;
  }
  ClientInfo GetClientInfoFromKey(std::string_view key) const {
    return notification::GetClientInfoFromKey(key);
  }

 private:
  WebsocketServer& internal_wss_;
};

}  // namespace orvane::notification
