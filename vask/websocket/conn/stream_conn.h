#pragma once

// Only for this folder's .cpp files: the connection over a Boost.Beast
// stream. Each kind of stream is instantiated in files of its own so that
// they compile in parallel: conn.cpp for plain TCP, and for TLS conn_tls.cpp
// (the reads and writes) and conn_tls_dial.cpp (the client handshake).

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
  BeastConn() : ex_(ioc_.get_executor()), ws_(ex_) {}
  // An accepted connection on the shared I/O threads.
  BeastConn(const tcp::socket::protocol_type& protocol, tcp::socket::native_handle_type fd)
      : ex_(SharedStrand()), ws_(tcp::socket(ex_, protocol, fd)), shared_(true) {}
  explicit BeastConn(std::unique_ptr<ssl::context> tls)
      : ex_(ioc_.get_executor()), tls_(std::move(tls)), ws_(ex_, *tls_) {}

  ~BeastConn() override {
    Close();
    if (shared_) {
      // Every completion handler refers to this object.
      std::unique_lock lock(pending_->mu);
      pending_->cv.wait(lock, [this] { return pending_->count == 0; });
      return;
    }
    work_.reset();
    // Runs after the socket is closed; it also ends timers the stream may
    // still hold (such as a closing-handshake limit) instead of waiting them out.
    asio::post(ioc_, [this]() { ioc_.stop(); });
    if (thread_.joinable()) thread_.join();
  }

  BeastConn(const BeastConn&) = delete;
  BeastConn& operator=(const BeastConn&) = delete;

  // Server side of the opening handshake (accepted connections only), run
  // on the connection's strand while the calling thread waits for it.
  void ServerHandshake(const http::request<http::string_body>& request,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    RememberPeer();
    ws_.set_option(ws::stream_base::decorator([headers](ws::response_type& res) {
      for (const auto& [name, value] : headers) res.set(name, value);
    }));
    const bool upgrade = ws::is_upgrade(request);
    struct Outcome {
      bool done = false;
      bool timed_out = false;
      beast::error_code ec;
    };
    auto out = std::make_shared<Outcome>();
    auto timer = std::make_shared<asio::steady_timer>(ex_);
    asio::post(ex_, [this, out, timer, &request, p = Track()]() {
      timer->expires_after(kAcceptTimeout);
      timer->async_wait([this, out, p = Track()](beast::error_code ec) {
        if (ec) return;
        out->timed_out = true;
        beast::get_lowest_layer(ws_).close();
      });
      // For a request that is not an upgrade the stream answers 400 itself.
      ws_.async_accept(request, [this, out, timer, p = Track()](beast::error_code ec) {
        timer->cancel();
        std::lock_guard lock(mu_);
        out->ec = ec;
        out->done = true;
        cv_.notify_all();
      });
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return out->done; });
    }
    if (out->timed_out) throw Error(Kind::kTimeout, "websocket accept: i/o timeout");
    if (!upgrade) {
      throw Error(Kind::kInvalid, "websocket: the client is not using the websocket protocol");
    }
    if (out->ec) {
      const auto& result = out->ec;
      const bool transport = result.category() == asio::error::get_system_category() ||
                             result == asio::error::eof || result == beast::error::timeout;
      throw Error(transport ? Kind::kUnavailable : Kind::kInvalid,
                  fmt::format("websocket accept: {}", result.message()));
    }
    Start();
  }

  // Client side: resolve, connect and handshake on the calling thread.
  // Defined in stream_conn_dial.h, apart from the reads and writes, so that
  // a stream's dial and its I/O can be instantiated in different files.
  void ClientHandshake(std::string_view url, const std::string& host, const std::string& port,
                       const std::string& target, const DialOptions& options);

  Message ReadMessage() override {
    std::lock_guard read_lock(read_mu_);
    ThrowIfClosed();
    {
      std::lock_guard lock(mu_);
      if (read_error_) {
        if (read_close_) throw *read_close_;
        throw *read_error_;
      }
    }
    auto op = std::make_shared<OpState>();
    asio::post(ex_, [this, op, p = Track()]() {
      ws_.async_read(op->buffer, [this, op, p = Track()](beast::error_code ec, std::size_t) {
        if (ec) SetReadError(ec);
        std::lock_guard lock(mu_);
        op->ec = ec;
        op->text = ws_.got_text();
        op->done = true;
        cv_.notify_all();
      });
    });

    std::unique_lock lock(mu_);
    bool timed_out = false;
    while (!op->done) {
      if (!pongs_.empty()) {
        std::string payload = std::move(pongs_.front());
        pongs_.pop_front();
        auto handler = pong_handler_;
        if (handler) {
          lock.unlock();
          handler(payload);
          lock.lock();
        }
        continue;
      }
      if (read_deadline_ != Clock::time_point{}) {
        if (Clock::now() >= read_deadline_) {
          timed_out = true;
          lock.unlock();
          CloseSocket();
          lock.lock();
          cv_.wait(lock, [&] { return op->done; });
          break;
        }
        cv_.wait_until(lock, read_deadline_);
      } else {
        cv_.wait(lock);
      }
    }

    if (timed_out) {
      read_error_ = Error(Kind::kTimeout, "websocket read: i/o timeout");
      read_close_.reset();
      throw *read_error_;
    }
    if (op->ec) {
      lock.unlock();
      ThrowReadError();
    }
    Message message;
    message.type = op->text ? MessageType::kText : MessageType::kBinary;
    message.data = beast::buffers_to_string(op->buffer.data());
    return message;
  }

  void ReadAsync(std::function<void(Message)> on_message, ReadEndHandler on_end) override {
    asio::post(ex_, [this, on_message = std::move(on_message), on_end = std::move(on_end), p = Track()]() mutable {
      on_message_ = std::move(on_message);
      on_read_end_ = std::move(on_end);
      {
        std::lock_guard lock(mu_);
        async_reading_ = true;
      }
      if (closed_.load()) {
        EndAsyncRead(Error(Kind::kUnavailable, "websocket: use of closed network connection"));
        return;
      }
      ReadNext();
    });
  }

  void WriteAsync(MessageType type, std::string data, WriteDoneHandler on_done) override {
    if (type != MessageType::kText && type != MessageType::kBinary) {
      throw Error(Kind::kInvalid, "websocket: bad write message type");
    }
    asio::post(ex_, [this, item = Queued{type == MessageType::kBinary, std::move(data), std::move(on_done)},
                     p = Track()]() mutable {
      write_queue_.push_back(std::move(item));
      if (!async_writing_) WriteNext();
    });
  }

  void WriteMessage(MessageType type, std::string_view data) override {
    if (type != MessageType::kText && type != MessageType::kBinary) {
      throw Error(Kind::kInvalid, "websocket: bad write message type");
    }
    std::lock_guard write_lock(write_mu_);
    ThrowIfClosed();
    auto op = std::make_shared<OpState>();
    op->payload.assign(data);
    asio::post(ex_, [this, op, binary = type == MessageType::kBinary, p = Track()]() {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(op->payload), [this, op, p = Track()](beast::error_code ec, std::size_t) {
        Complete(*op, ec);
      });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return op->done; });
    if (op->ec) throw WriteError("websocket write", op->ec);
  }

  void WriteControl(MessageType type, std::string_view data, Clock::time_point deadline) override {
    if (type != MessageType::kPing && type != MessageType::kPong && type != MessageType::kClose) {
      throw Error(Kind::kInvalid, "websocket: bad control message type");
    }
    if (data.size() > kMaxControlPayload) {
      throw Error(Kind::kInvalid, "websocket: control frame payload too large");
    }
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
      CloseSocket();
      lock.lock();
      cv_.wait(lock, [&] { return op->done; });
      throw Error(Kind::kTimeout, "websocket write: i/o timeout");
    }
    if (op->ec) throw WriteError("websocket write", op->ec);
  }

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
  void RememberPeer() {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  void Start() {
    beast::get_lowest_layer(ws_).expires_never();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    ws_.read_message_max(kMaxMessageSize);
    ws::stream_base::timeout timeouts = ws::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = kClosingTimeout;
    timeouts.idle_timeout = ws::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind != ws::frame_type::pong) return;
      std::unique_lock lock(mu_);
      if (!pong_handler_) return;
      if (async_reading_) {
        // On the strand already: no reader waits to hand it over.
        auto handler = pong_handler_;
        lock.unlock();
        handler(std::string_view(payload.data(), payload.size()));
        return;
      }
      pongs_.emplace_back(payload.data(), payload.size());
      cv_.notify_all();
    });
    if (shared_) return;
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this]() {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // A handler never throws; keep the loop alive regardless.
        }
      }
    });
  }

  void Complete(OpState& op, beast::error_code ec) {
    std::lock_guard lock(mu_);
    op.ec = ec;
    op.done = true;
    cv_.notify_all();
  }

  void CloseSocket() {
    asio::post(ex_, [this, p = Track()]() {
      auto& stream = beast::get_lowest_layer(ws_);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    });
  }

  void ThrowIfClosed() const {
    if (closed_.load()) throw Error(Kind::kUnavailable, "websocket: use of closed network connection");
  }

  // Reading failed with `ec` (on the strand): remembers why, for every
  // later read.
  void SetReadError(const beast::error_code& ec) {
    std::optional<CloseError> close;
    if (ec == ws::error::closed) {
      const auto& reason = ws_.reason();
      close.emplace(static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str()));
    }
    Error error = close ? Error(*close) : ReadError(ec);
    std::lock_guard lock(mu_);
    read_error_ = std::move(error);
    read_close_ = std::move(close);
  }

  [[noreturn]] void ThrowReadError() const {
    std::lock_guard lock(mu_);
    if (read_close_) throw *read_close_;
    throw *read_error_;
  }

  // On the strand: the next message of an asynchronous read.
  void ReadNext() {
    auto buffer = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buffer, [this, buffer, p = Track()](beast::error_code ec, std::size_t) {
      if (ec) {
        SetReadError(ec);
        std::unique_lock lock(mu_);
        if (read_close_) {
          CloseError close = *read_close_;
          lock.unlock();
          EndAsyncRead(close);
        } else {
          Error error = *read_error_;
          lock.unlock();
          EndAsyncRead(error);
        }
        return;
      }
      Message message;
      message.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
      message.data = beast::buffers_to_string(buffer->data());
      if (on_message_) on_message_(std::move(message));
      ReadNext();
    });
  }

  // On the strand: reading has ended; the handlers are released with it.
  void EndAsyncRead(const Error& error) {
    auto on_end = std::move(on_read_end_);
    on_read_end_ = nullptr;
    on_message_ = nullptr;
    if (on_end) on_end(error);
  }

  // On the strand: sends the head of the write queue, or fails the whole
  // queue once the connection is closed or a write failed.
  void WriteNext() {
    if (write_queue_.empty()) {
      async_writing_ = false;
      return;
    }
    async_writing_ = true;
    if (closed_.load() || write_failed_) {
      const Error error = write_failed_ ? *write_failed_
                                        : Error(Kind::kUnavailable, "websocket: use of closed network connection");
      auto queue = std::move(write_queue_);
      write_queue_.clear();
      async_writing_ = false;
      for (auto& item : queue) {
        if (item.on_done) item.on_done(&error);
      }
      return;
    }
    ws_.binary(write_queue_.front().binary);
    ws_.async_write(asio::buffer(write_queue_.front().data), [this, p = Track()](beast::error_code ec, std::size_t) {
      auto item = std::move(write_queue_.front());
      write_queue_.pop_front();
      if (ec) write_failed_ = WriteError("websocket write", ec);
      if (item.on_done) item.on_done(ec ? &*write_failed_ : nullptr);
      WriteNext();
    });
  }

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

// A TLS client connection to host:port, for Dial.
std::unique_ptr<Conn> DialTls(std::string_view url, const std::string& host, const std::string& port,
                              const std::string& target, const DialOptions& options);

}  // namespace vask::websocket::conn::detail
