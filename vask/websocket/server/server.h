#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/websocket/conn/conn.h"
#include "vask/websocket/server/errors.h"

namespace vask::websocket::server {

// Receives every incoming message of every client: (key, message type as on
// the wire, bytes). Called on the client's reading task, one message at a
// time per client and concurrently for different clients.
using MessageHandleFunc = std::function<void(const std::string& key, int message_type, std::string_view data)>;

struct Options {
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds ping_write_timeout{3000};
  // Read deadline set after each pong.
  std::chrono::milliseconds pong_wait{15000};
};

// Serves upgraded websocket connections by key: keeps each alive with pings,
// reads its messages into the one handler, and removes it when it fails.
class Server {
 public:
  explicit Server(vask::logger::Logger logger, Options options = {});
  // Closes every connection still served and waits for their tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds the client and starts serving it. A client registered before under
  // the key is replaced in the map but served until its connection fails.
  void Register(const std::string& key, std::unique_ptr<conn::Conn> conn);
  // Removes the key from the map; the connection is not closed.
  void Unregister(const std::string& key);
  // One binary message to the key's client. Throws "client is not found"
  // (kind not found) for an unknown key, and the write's error otherwise.
  void Send(const std::string& key, std::string_view data);
  // The registered keys, in no fixed order.
  std::vector<std::string> Clients() const;
  // Set before clients are registered.
  void SetMessageHandleFunc(MessageHandleFunc handle);
  const vask::logger::Logger& Logger() const { return logger_; }

 private:
  struct Client;
  void Serve(const std::shared_ptr<Client>& client);
  void CloseClient(Client* client);
  void Reap();

  vask::logger::Logger logger_;
  Options options_;

  mutable std::shared_mutex clients_mu_;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_;

  std::mutex handle_mu_;
  MessageHandleFunc handle_;

  // Every client whose tasks have not been joined yet, registered or not.
  std::mutex live_mu_;
  std::vector<std::shared_ptr<Client>> live_;
};

}  // namespace vask::websocket::server
