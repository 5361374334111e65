#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/errors/error.h"

namespace vask::websocket::conn {

// Message types as on the wire.
enum class MessageType : int {
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Largest data message accepted from a peer; a larger one fails the read
// (and the connection) with an error of kind invalid.
inline constexpr std::size_t kMaxMessageSize = std::size_t{64} << 20;

// Status codes of a close frame.
inline constexpr std::uint16_t kCloseNormalClosure = 1000;

// The payload of a close frame: the status code (big-endian) and the reason.
std::string FormatCloseMessage(std::uint16_t code, std::string_view reason = {});

// Status code reported for a close frame that carried none.
inline constexpr std::uint16_t kCloseNoStatus = 1005;

struct Message {
  MessageType type = MessageType::kBinary;
  std::string data;
};

// The failure of a read that ended because the peer closed: the code of its
// close frame (kCloseNoStatus when it had none) and its reason. The text
// stays "websocket: close <code> <reason>", with code 0 for a frame without
// one.
class CloseError : public errors::Error {
 public:
  CloseError(std::uint16_t wire_code, std::string reason);
  std::uint16_t Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::uint16_t code_;
  std::string reason_;
};

// Called once when asynchronous reading ends, with the failure that ended it
// (a CloseError when the peer closed).
using ReadEndHandler = std::function<void(const errors::Error& error)>;
// Called once a queued write has gone out (null) or failed.
using WriteDoneHandler = std::function<void(const errors::Error* error)>;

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
  // Writes a control frame (ping, pong or close) that must finish by the
  // deadline; a missed deadline closes the connection. A close frame's data
  // is FormatCloseMessage(...) or empty; after it the connection waits for
  // the peer's close frame (by the same deadline) and shuts down.
  virtual void WriteControl(MessageType type, std::string_view data, Clock::time_point deadline) = 0;
  // Reads fail once the deadline passes; Clock::time_point{} clears it.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  // Called on the reading task for every pong received.
  virtual void SetPongHandler(std::function<void(std::string_view)> handler) = 0;
  // Closes the underlying socket; a blocked read or write fails promptly.
  virtual void Close() = 0;
  // The peer's address as "ip:port".
  virtual std::string RemoteAddress() const = 0;

  // Asynchronous use, which holds no thread while the connection waits: the
  // handlers run on the connection's I/O thread, so they must not block, and
  // must not destroy the connection (do that from another thread).
  //
  // Reads data messages one after another, handing each to on_message,
  // until reading fails; then calls on_end once. Pings are answered and
  // pongs go to the pong handler as with ReadMessage; the read deadline does
  // not apply. Not to be mixed with ReadMessage.
  virtual void ReadAsync(std::function<void(Message)> on_message, ReadEndHandler on_end) = 0;
  // Queues one data message; queued messages go out in order, and each
  // on_done (may be empty) hears how its write went. Never blocks; after
  // Close or a failed write the queued ones fail. Not to be mixed with
  // WriteMessage. Throws (kind invalid) only for a bad message type.
  virtual void WriteAsync(MessageType type, std::string data, WriteDoneHandler on_done = {}) = 0;
};

}  // namespace vask::websocket::conn

namespace vask::websocket::conn {

struct DialOptions {
  std::chrono::milliseconds timeout{10000};
  // Extra headers of the opening handshake.
  std::vector<std::pair<std::string, std::string>> headers;
  // Stopping it makes a dial in progress fail promptly (kind canceled).
  std::stop_token stop;
};

// Opens a client connection to a "ws://host:port/path" URL, or a
// "wss://" one over TLS with the system's trusted certificates and a check
// of the certificate against the host name. Throws
// vask::errors::Error: kind invalid for a malformed URL, unsupported for
// another scheme, timeout when `timeout` passes, canceled when `stop` is
// stopped, and unavailable when it cannot connect or the handshake is refused.
std::unique_ptr<Conn> Dial(std::string_view url, const DialOptions& options = {});

}  // namespace vask::websocket::conn
