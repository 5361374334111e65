#pragma once

// Only for this folder's .cpp files: the connection over a Boost.Beast
// stream. The class declares the members that drive the stream; their
// definitions are grouped in the stream_conn_*.h headers (lifetime, accept,
// dial, upgrade, read, write, control), and the groups are instantiated for
// each kind of stream in .cpp files of their own, so that each of Beast's
// operations compiles in one file only and the files compile in parallel:
//   plain TCP: conn_plain.cpp (lifetime, dial, reads), conn_accept.cpp,
//              conn_upgrade.cpp, conn_write.cpp (writes, control frames);
//   TLS:       conn_tls.cpp (lifetime, dial, writes), conn_tls_upgrade.cpp,
//              conn_tls_read.cpp, conn_tls_read_async.cpp,
//              conn_tls_control.cpp.
// The heavy headers below are precompiled for the folder's library (see
// CMakeLists.txt); keep that list in step with them.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/websocket/conn/conn.h"

namespace vask::websocket::conn::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using errors::Error;
using errors::Kind;

inline constexpr std::chrono::seconds kAcceptTimeout{10};
inline constexpr std::size_t kMaxControlPayload = 125;
// Bounds a closing handshake the peer does not finish, for example after a
// refused oversized message while the peer keeps sending.
inline constexpr std::chrono::seconds kClosingTimeout{5};

inline std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Outcome of one asynchronous operation, filled on the I/O thread.
struct OpState {
  bool done = false;
  beast::error_code ec;
  bool text = false;
  beast::flat_buffer buffer;
  std::string payload;
};

// A strand of the I/O threads that every accepted websocket shares, so that
// an open server-side connection holds no thread of its own. The threads
// live as long as the process: connections outlive the HTTP server that
// accepted them.
asio::any_io_executor SharedStrand();

// Operations of a connection that have yet to complete, counted so that a
// connection on the shared threads is destroyed only once none of its
// completion handlers can still run. A handler holds a Pending for its life.
struct PendingCount {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

class Pending {
 public:
  explicit Pending(std::shared_ptr<PendingCount> c) : c_(std::move(c)) {
    std::lock_guard lock(c_->mu);
    ++c_->count;
  }
  Pending(Pending&& other) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  Pending(const Pending&) = delete;
  ~Pending() {
    if (!c_) return;
    std::lock_guard lock(c_->mu);
    if (--c_->count == 0) c_->cv.notify_all();
  }

 private:
  std::shared_ptr<PendingCount> c_;
};

// A websocket stream (over plain TCP or TLS). A dialled connection is driven
// by an I/O thread of its own; an accepted one by a strand of the shared
// I/O threads. Blocking calls post their operation there and wait for its
// outcome; deadlines are kept by the waiting caller, which closes the socket
// when one passes, so a blocked operation always returns. The asynchronous
// calls keep their state on the strand.
template <class NextLayer>
class BeastConn final : public Conn {
  static constexpr bool kTls = std::is_same_v<NextLayer, TlsStream>;

 public:
  // The members that drive the stream are defined in the stream_conn_*.h
  // headers and instantiated for each kind of stream in a .cpp of their own
  // (see the top of this file); here they are only declared.

  // A dialled connection over plain TCP.
  BeastConn();
  // An accepted connection on the shared I/O threads.
  BeastConn(const tcp::socket::protocol_type& protocol, tcp::socket::native_handle_type fd);
  // A dialled connection over TLS with these settings.
  explicit BeastConn(std::unique_ptr<ssl::context> tls);

  ~BeastConn() override;

  BeastConn(const BeastConn&) = delete;
  BeastConn& operator=(const BeastConn&) = delete;

  // Server side of the opening handshake (accepted connections only), run
  // on the connection's strand while the calling thread waits for it.
  void ServerHandshake(const http::request<http::string_body>& request,
                       const std::vector<std::pair<std::string, std::string>>& headers);

  // Client side: resolve, connect and handshake on the calling thread.
  void ClientHandshake(std::string_view url, const std::string& host, const std::string& port,
                       const std::string& target, const DialOptions& options);
  // Sends the upgrade request of the client handshake; `done` hears how it went.
  void ClientUpgrade(ws::response_type& response, const std::string& host_header, const std::string& target,
                     std::function<void(beast::error_code)> done);

  Message ReadMessage() override;
  void ReadAsync(std::function<void(Message)> on_message, ReadEndHandler on_end) override;
  void WriteAsync(MessageType type, std::string data, WriteDoneHandler on_done) override;
  void WriteMessage(MessageType type, std::string_view data) override;
  void WriteControl(MessageType type, std::string_view data, Clock::time_point deadline) override;

  void SetReadDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
    cv_.notify_all();
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    std::lock_guard lock(mu_);
    pong_handler_ = std::move(handler);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    CloseSocket();
  }

  std::string RemoteAddress() const override { return remote_; }

 private:
  void RememberPeer();
  void Start();

  void Complete(OpState& op, beast::error_code ec) {
    std::lock_guard lock(mu_);
    op.ec = ec;
    op.done = true;
    cv_.notify_all();
  }

  void CloseSocket();

  void ThrowIfClosed() const {
    if (closed_.load()) throw Error(Kind::kUnavailable, "websocket: use of closed network connection");
  }

  // Reading failed with `ec` (on the strand): remembers why, for every
  // later read.
  void SetReadError(const beast::error_code& ec);

  [[noreturn]] void ThrowReadError() const {
    std::lock_guard lock(mu_);
    if (read_close_) throw *read_close_;
    throw *read_error_;
  }

  // On the strand: the next message of an asynchronous read.
  void ReadNext();

  // On the strand: reading has ended; the handlers are released with it.
  void EndAsyncRead(const Error& error) {
    auto on_end = std::move(on_read_end_);
    on_read_end_ = nullptr;
    on_message_ = nullptr;
    if (on_end) on_end(error);
  }

  // On the strand: sends the head of the write queue, or fails the whole
  // queue once the connection is closed or a write failed.
  void WriteNext();

  Pending Track() const { return Pending(pending_); }

  Error ReadError(const beast::error_code& ec) const {
    if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
      return Error(Kind::kInvalid, "websocket: read limit exceeded");
    }
    if (closed_.load()) return Error(Kind::kUnavailable, "websocket: use of closed network connection");
    return Error(Kind::kUnavailable, fmt::format("websocket read: {}", ec.message()));
  }

  Error WriteError(std::string_view what, const beast::error_code& ec) const {
    if (closed_.load()) return Error(Kind::kUnavailable, "websocket: use of closed network connection");
    return Error(Kind::kUnavailable, fmt::format("{}: {}", what, ec.message()));
  }

  std::shared_ptr<PendingCount> pending_ = std::make_shared<PendingCount>();
  asio::io_context ioc_;  // runs a dialled connection only
  asio::any_io_executor ex_;
  std::unique_ptr<ssl::context> tls_;  // TLS settings, for a TLS stream only
  ws::stream<NextLayer> ws_;
  const bool shared_ = false;  // on the shared I/O threads
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::string remote_;
  std::atomic<bool> closed_{false};

  std::mutex read_mu_;
  std::mutex write_mu_;
  std::mutex control_mu_;

  // Guards the fields below and every OpState; cv_ signals their changes.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point read_deadline_{};
  std::function<void(std::string_view)> pong_handler_;
  std::deque<std::string> pongs_;
  std::optional<Error> read_error_;
  std::optional<CloseError> read_close_;  // set with read_error_ when the peer closed
  bool async_reading_ = false;

  // Asynchronous reading and writing (strand only).
  struct Queued {
    bool binary = true;
    std::string data;
    WriteDoneHandler on_done;
  };
  std::function<void(Message)> on_message_;
  ReadEndHandler on_read_end_;
  std::deque<Queued> write_queue_;
  bool async_writing_ = false;
  std::optional<Error> write_failed_;
};

}  // namespace vask::websocket::conn::detail
