/*
 * Reads messages in two ways. ReadMessage posts a single read to the strand and waits, running
 * pong handlers on the calling thread meanwhile; ReadAsync starts a chain on the strand in which
 * ReadNext delivers a message and calls itself again. Both record a failure through SetReadError.
 */
#pragma once

// Only for this folder's .cpp files: the read path of BeastConn (blocking
// and asynchronous reads), included where it is instantiated.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

template <class NextLayer>
Message BeastConn<NextLayer>::ReadMessage() {
  std::lock_guard read_lock(read_mu_);
  ThrowIfClosed();
  {
    std::lock_guard lock(mu_);
    // A failed read is final: later calls throw the stored error without touching the stream, the
    // peer's close first.
    if (read_error_) {
      if (read_close_) throw *read_close_;
      throw *read_error_;
    }
  }
  auto op = std::make_shared<OpState>();
  asio::post(ex_, [this, op, p = Track()]() {
    ws_.async_read(op->buffer, [this, op, p = Track()](beast::error_code ec, std::size_t) {
      // Must precede the lock, since SetReadError takes mu_ itself, and precede done, so that the
      // woken caller finds the error stored.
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
        // Called without mu_, so the handler may itself call SetPongHandler or SetReadDeadline,
        // which lock it.
        lock.unlock();
        handler(payload);
        lock.lock();
      }
      continue;
    }
    // A default time point means no deadline. The loop looks again after each wake, so
    // SetReadDeadline also affects a read already waiting.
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
    // The aborted read has stored its own error by now; it is replaced so that later reads report
    // the timeout too.
    read_error_ = Error(Kind::kTimeout, "websocket read: i/o timeout");
    read_close_.reset();
    throw *read_error_;
  }
  if (op->ec) {
    // ThrowReadError locks mu_, which is not recursive.
    lock.unlock();
    ThrowReadError();
  }
  Message message;
  message.type = op->text ? MessageType::kText : MessageType::kBinary;
  message.data = beast::buffers_to_string(op->buffer.data());
  return message;
}

template <class NextLayer>
void BeastConn<NextLayer>::ReadAsync(std::function<void(Message)> on_message, ReadEndHandler on_end) {
  asio::post(ex_, [this, on_message = std::move(on_message), on_end = std::move(on_end), p = Track()]() mutable {
    on_message_ = std::move(on_message);
    on_read_end_ = std::move(on_end);
    {
      std::lock_guard lock(mu_);
      // From here the control callback runs the pong handler directly, as no blocked reader would
      // drain pongs_.
      async_reading_ = true;
    }
    if (closed_.load()) {
      EndAsyncRead(Error(Kind::kUnavailable, "websocket: use of closed network connection"));
      return;
    }
    ReadNext();
  });
}

template <class NextLayer>
void BeastConn<NextLayer>::SetReadError(const beast::error_code& ec) {
  std::optional<CloseError> close;
  // The peer's close frame is kept as a CloseError beside the general error, so readers can get
  // its code and reason.
  if (ec == ws::error::closed) {
    const auto& reason = ws_.reason();
    close.emplace(static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str()));
  }
  Error error = close ? Error(*close) : ReadError(ec);
  std::lock_guard lock(mu_);
  read_error_ = std::move(error);
  read_close_ = std::move(close);
}

template <class NextLayer>
void BeastConn<NextLayer>::ReadNext() {
  // Owned by the completion handler, so it lives until the read ends, and each message starts with
  // an empty buffer.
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
        // The error is copied and mu_ released first, so the end handler can call members that
        // lock it.
        lock.unlock();
        EndAsyncRead(error);
      }
      return;
    }
    Message message;
    message.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
    message.data = beast::buffers_to_string(buffer->data());
    if (on_message_) on_message_(std::move(message));
    // The next read starts only after the handler returns, so messages arrive one at a time and in
    // order.
    ReadNext();
  });
}

}  // namespace vask::websocket::conn::detail
