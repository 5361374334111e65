#include "orvane/internal/service/http/ws/upgrader/upgrader.h"

#include <chrono>
#include <memory>

#include "orvane/auth/user.h"
#include "vask/websocket/conn/conn.h"

namespace orvane::service::http::ws::upgrader {

Upgrader::Upgrader(vask::logger::Logger logger, WebsocketServer& server, std::string scope)
    : logger_(std::move(logger)), server_(server), scope_(std::move(scope)) {}

void Upgrader::ServeWebsocket(vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
  std::unique_ptr<vask::websocket::conn::Conn> conn;
  try {
    conn = w.UpgradeWebsocket();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create connection: {}", e.what());
    if (!w.HeaderWritten()) {
      w.WriteHeader(400);
      w.Write("Bad Request");
    }
    return;
  }
  std::string user_id(kUnknownUser);
  if (scope_ == kScopeInternal) {
    if (const auto* user = r.context.Get<orvane::auth::User>(orvane::auth::kUserKey); user && !user->unique_id.empty()) {
      user_id = user->unique_id;
    }
  }
  orvane::notification::WsKey key{user_id, r.headers.Get("X-Forwarded-For"), r.headers.Get("X-Client-Platform"),
                                  std::chrono::system_clock::now()};
  server_.Register(key.String(), std::move(conn));
}

}  // namespace orvane::service::http::ws::upgrader
