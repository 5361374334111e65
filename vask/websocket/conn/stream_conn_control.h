/*
 * Sends one ping, pong or close frame and waits for its outcome: the arguments are checked on the
 * calling thread, the operation runs on the strand, and Complete wakes the caller. control_mu_ is
 * held throughout, so a second control frame waits for the first.
 */
#pragma once

// Only for this folder's .cpp files: control frames of BeastConn (ping,
// pong and the closing handshake), included where they are instantiated.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

template <class NextLayer>
void BeastConn<NextLayer>::WriteControl(MessageType type, std::string_view data, Clock::time_point deadline) {
  if (type != MessageType::kPing && type != MessageType::kPong && type != MessageType::kClose) {
    throw Error(Kind::kInvalid, "websocket: bad control message type");
  }
  if (data.size() > kMaxControlPayload) {
    throw Error(Kind::kInvalid, "websocket: control frame payload too large");
  }
  // A close payload is either empty or starts with a two-byte status code, so a single byte cannot
  // be valid.
  if (type == MessageType::kClose && data.size() == 1) {
    throw Error(Kind::kInvalid, "websocket: bad close frame payload");
  }
  std::lock_guard control_lock(control_mu_);
  ThrowIfClosed();
  auto op = std::make_shared<OpState>();
  op->payload.assign(data);
  asio::post(ex_, [this, op, type, p = Track()]() {
    auto done = [this, op, p = Track()](beast::error_code ec) { Complete(*op, ec); };
    switch (type) {
      case MessageType::kPing:
        ws_.async_ping(ws::ping_data(op->payload.data(), op->payload.size()), std::move(done));
        break;
      case MessageType::kPong:
        ws_.async_pong(ws::ping_data(op->payload.data(), op->payload.size()), std::move(done));
        break;
      default: {
        ws::close_reason reason;
        if (op->payload.size() >= 2) {
          // The code is in network byte order: 0x03 0xE8 gives 0x0300 | 0xE8 = 1000. The unsigned
          // casts keep a byte of 0x80 or more from sign-extending over the high byte.
          reason.code = static_cast<std::uint16_t>((static_cast<unsigned char>(op->payload[0]) << 8) |
                                                   static_cast<unsigned char>(op->payload[1]));
          reason.reason = op->payload.substr(2);
        }
        ws_.async_close(reason, std::move(done));
      }
    }
  });

  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return op->done; })) {
    lock.unlock();
    // Ends the pending operation, so the wait below returns; the caller then gets the timeout,
    // whatever ec says.
    CloseSocket();
    lock.lock();
    cv_.wait(lock, [&] { return op->done; });
    throw Error(Kind::kTimeout, "websocket write: i/o timeout");
  }
  if (op->ec) throw WriteError("websocket write", op->ec);
}

}  // namespace vask::websocket::conn::detail
