#pragma once

// Test support: a console user's client on the internal server's event
// websocket, and the client events it reads.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/model/user.h"
#include "orvane/pkg/ncpv4/message/event/event.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::cmd::testing {

// A web client of the user on the internal server at `internal_addr`.
inline std::unique_ptr<vask::websocket::conn::Conn> DialClientEvents(const std::string& internal_addr,
                                                                     const sundrel::model::User& u) {
  vask::websocket::conn::DialOptions opts;
  opts.headers = {{"X-UserId", u.basic.id.String()}, {"X-Client-Platform", "web"}};
  return vask::websocket::conn::Dial("ws://" + internal_addr + "/api/ws", opts);
}

// (name, body) of one client event.
using ClientEvent = std::pair<std::string, nlohmann::json>;

// The events the client reads until `done` holds for what it read so far,
// the connection ends, or `wait` passes.
inline std::vector<ClientEvent> ReadClientEvents(vask::websocket::conn::Conn& c, std::chrono::milliseconds wait,
                                                 const std::function<bool(const std::vector<ClientEvent>&)>& done) {
  std::vector<ClientEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    c.SetReadDeadline(deadline);
    vask::websocket::conn::Message m;
    try {
      m = c.ReadMessage();
    } catch (const std::exception&) {
      break;
    }
    auto parsed = orvane::ncpv4::CreateMessage(m.data);
    if (!parsed) continue;
    orvane::ncpv4::message::event::Event e(*parsed);
    out.emplace_back(e.Name(), e.Payload().JSON());
    if (done && done(out)) break;
  }
  return out;
}

}  // namespace sundrel::cmd::testing
