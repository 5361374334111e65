#pragma once

// The console's message box, its subscribe side, on 127.0.0.1:11013: a
// websocket at "/mb/sub" over which every subscriber gets each message the
// directory sends when a group or user changes,
// {"type": "event", "namespace": "nlp", "name", "payload": {"data": record}}
// (names "user_group_add", "user_group_update", "user_group_delete",
// "user_delete"), its JSON text in one binary frame. A message reaches the
// subscribers connected when it is sent; nothing is kept for later ones
// (the directory's outbox, GET /directory/box, keeps every message for
// tests).
//
// The subscription address is published in the endpoints document
// (services.messagebox.url), not in the configuration sections: a program
// dials the box only when its configuration names it ("messageBox".
// "subscribeURL"), as the dev run's does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/daemon/daemon.h"
#include "vask/websocket/server/server.h"

namespace sundrel::platform::daemon {

inline constexpr std::uint16_t kMessageBoxPort = 11013;
inline constexpr const char* kMessageBoxPath = "/mb/sub";

class MessageBoxService : public HttpService {
 public:
  explicit MessageBoxService(const ServiceEnv& env);
  ~MessageBoxService() override;
  void Start() override;
  void Stop() override;
  nlohmann::json Endpoints() const override;

  // Sends the message to every subscriber; how many got it.
  int Publish(const nlohmann::json& message);
  std::size_t Subscribers() const;
  // "ws://127.0.0.1:11013/mb/sub".
  static std::string Url();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<vask::websocket::server::Server> ws_;
  std::uint64_t next_key_ = 0;
};

// The box through the directory's daemon: Publish when a box runs, else nothing.
void PublishToMessageBox(Daemon& daemon, const nlohmann::json& message);

// GET /message-box: {"url", "subscribers"}.
void AddMessageBoxRoutes(vask::http::mux::Router& router, Daemon& daemon, const vask::logger::Logger& log);

}  // namespace sundrel::platform::daemon
