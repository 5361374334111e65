#pragma once

// Only for this folder's .cpp files: the write path of BeastConn (blocking
// and queued data messages), included where it is instantiated.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

template <class NextLayer>
void BeastConn<NextLayer>::WriteAsync(MessageType type, std::string data, WriteDoneHandler on_done) {
  if (type != MessageType::kText && type != MessageType::kBinary) {
    throw Error(Kind::kInvalid, "websocket: bad write message type");
  }
  asio::post(ex_, [this, item = Queued{type == MessageType::kBinary, std::move(data), std::move(on_done)},
                   p = Track()]() mutable {
    write_queue_.push_back(std::move(item));
    if (!async_writing_) WriteNext();
  });
}

template <class NextLayer>
void BeastConn<NextLayer>::WriteMessage(MessageType type, std::string_view data) {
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

template <class NextLayer>
void BeastConn<NextLayer>::WriteNext() {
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

}  // namespace vask::websocket::conn::detail
