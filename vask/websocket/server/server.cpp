#include "vask/websocket/server/server.h"

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "vask/ctx/sleep.h"

namespace vask::websocket::server {

namespace {

using Clock = std::chrono::steady_clock;

using vask::ctx::SleepOrStop;

}  // namespace

struct Server::Client {
  std::mutex mu;  // serialises data writes
  std::string key;
  std::shared_ptr<conn::Conn> conn;
  std::stop_source stop;  // ends the pinger once the client closes
  std::atomic<bool> closed{false};
  std::atomic<int> running{0};
  std::thread reader;
  std::thread pinger;
};

Server::Server(vask::logger::Logger logger, Options options)
    : logger_(std::move(logger)), options_(options) {}

Server::~Server() {
  std::vector<std::shared_ptr<Client>> live;
  {
    std::lock_guard lock(live_mu_);
    live.swap(live_);
  }
  for (const auto& client : live) CloseClient(client.get());
  for (const auto& client : live) {
    if (client->reader.joinable()) client->reader.join();
    if (client->pinger.joinable()) client->pinger.join();
  }
}

void Server::Register(const std::string& key, std::unique_ptr<conn::Conn> conn) {
  if (!conn) throw errors::Error(errors::Kind::kInvalid, "register websocket client: no connection");
  Reap();
  auto client = std::make_shared<Client>();
  client->key = key;
  client->conn = std::shared_ptr<conn::Conn>(std::move(conn));
  {
    std::unique_lock lock(clients_mu_);
    clients_[key] = client;
  }
  logger_.Infof("register websocket client: {}", key);
  Serve(client);
}

void Server::Serve(const std::shared_ptr<Client>& client) {
  conn::Conn* raw = client->conn.get();  // the pong handler runs inside this connection's reads
  const auto pong_wait = options_.pong_wait;
  raw->SetPongHandler([raw, pong_wait](std::string_view) { raw->SetReadDeadline(Clock::now() + pong_wait); });

  client->running = 2;
  {
    std::lock_guard lock(live_mu_);
    live_.push_back(client);
  }
  // `live_` keeps the client until both of its threads have been joined.
  Client* c = client.get();
  client->reader = std::thread([this, c]() {
    for (;;) {
      conn::Message message;
      try {
        message = c->conn->ReadMessage();
      } catch (const std::exception& e) {
        // A client closed by the server (its stop, or a failed ping) ends
        // its read as well.
        if (c->closed.load()) {
          logger_.Debugf("read from ws client {} ended by our own close: {}", c->key, e.what());
        } else {
          logger_.Errorf("failed to read message from ws client {}: {}", c->key, e.what());
        }
        break;
      }
      if (logger_.Enabled(vask::logger::Level::kTrace)) {
        // Only the size: messages may carry passwords or tokens.
        logger_.Tracef("client: {}, incoming message: {} bytes", c->key, message.data.size());
      }
      MessageHandleFunc handle;
      {
        std::lock_guard lock(handle_mu_);
        handle = handle_;
      }
      if (!handle) {
        logger_.Warn("MessageHandler is not implemented");
        continue;
      }
      try {
        handle(c->key, static_cast<int>(message.type), message.data);
      } catch (const std::exception& e) {
        logger_.Errorf("websocket message handler err (client {}): {}", c->key, e.what());
      }
    }
    CloseClient(c);
    c->running.fetch_sub(1);
  });
  client->pinger = std::thread([this, c]() {
    const std::stop_token token = c->stop.get_token();
    for (;;) {
      if (SleepOrStop(token, options_.ping_interval)) break;
      try {
        c->conn->WriteControl(conn::MessageType::kPing, {}, Clock::now() + options_.ping_write_timeout);
      } catch (const std::exception& e) {
        logger_.Errorf("failed to ping: {}", e.what());
        break;
      }
    }
    CloseClient(c);
    c->running.fetch_sub(1);
  });
}

void Server::CloseClient(Client* client) {
  if (client->closed.exchange(true)) return;
  // Only this client's own entry goes: a newer client registered under the
  // same key stays reachable.
  bool removed = false;
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(client->key);
    if (it != clients_.end() && it->second.get() == client) {
      clients_.erase(it);
      removed = true;
    }
  }
  if (removed) logger_.Infof("unregister websocket client: {}", client->key);
  client->conn->Close();
  client->stop.request_stop();
}

void Server::Reap() {
  std::vector<std::shared_ptr<Client>> done;
  {
    std::lock_guard lock(live_mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if ((*it)->running.load() == 0) {
        done.push_back(std::move(*it));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& client : done) {
    client->reader.join();
    client->pinger.join();
  }
}

void Server::Unregister(const std::string& key) {
  {
    std::unique_lock lock(clients_mu_);
    clients_.erase(key);
  }
  logger_.Infof("unregister websocket client: {}", key);
}

void Server::Send(const std::string& key, std::string_view data) {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(clients_mu_);
    auto it = clients_.find(key);
    if (it != clients_.end()) client = it->second;
  }
  if (!client) {
    throw errors::Error(errors::Kind::kNotFound, std::string(kErrClientNotFound), std::string(kErrClientNotFound));
  }
  std::lock_guard lock(client->mu);
  client->conn->WriteMessage(conn::MessageType::kBinary, data);
}

std::vector<std::string> Server::Clients() const {
  std::shared_lock lock(clients_mu_);
  std::vector<std::string> keys;
  keys.reserve(clients_.size());
  for (const auto& [key, client] : clients_) keys.push_back(key);
  return keys;
}

void Server::SetMessageHandleFunc(MessageHandleFunc handle) {
  std::lock_guard lock(handle_mu_);
  handle_ = std::move(handle);
}

}  // namespace vask::websocket::server
