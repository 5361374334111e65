#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::websocket::conn {

// Message types as on the wire.
enum class MessageType : int {
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

struct Message {
  MessageType type = MessageType::kBinary;
  std::string data;
};

// One websocket connection, server or client side. Reads happen on one task
// at a time and writes on one task at a time; a read and a write may run
// concurrently. Every failure throws vask::errors::Error; a closed or broken
// connection keeps failing.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;

  // Blocks until the next data message (text or binary) arrives, answering
  // pings and delivering pongs to the pong handler on the way. Throws when
  // the read deadline passes, the peer closes, or the connection breaks.
  virtual Message ReadMessage() = 0;
  // Writes one data message; with a deadline the write fails once it passes.
  virtual void WriteMessage(MessageType type, std::string_view data) = 0;
  // Writes a control frame (ping, pong or close) that must finish by the deadline.
  virtual void WriteControl(MessageType type, std::string_view data, Clock::time_point deadline) = 0;
  // Reads fail once the deadline passes; Clock::time_point{} clears it.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  // Called on the reading task for every pong received.
  virtual void SetPongHandler(std::function<void(std::string_view)> handler) = 0;
  // Closes the underlying socket; a blocked read or write fails promptly.
  virtual void Close() = 0;
  // The peer's address as "ip:port".
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace vask::websocket::conn

namespace vask::websocket::conn {

struct DialOptions {
  std::chrono::milliseconds timeout{10000};
  // Extra headers of the opening handshake.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Opens a client connection to a "ws://host:port/path" URL. Throws
// vask::errors::Error (kind unavailable) when it cannot connect or the
// handshake is refused.
std::unique_ptr<Conn> Dial(std::string_view url, const DialOptions& options = {});

}  // namespace vask::websocket::conn
