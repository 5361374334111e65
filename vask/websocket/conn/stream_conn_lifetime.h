#pragma once

// Only for this folder's .cpp files: how BeastConn is built, started and
// torn down, included where a stream's connection is instantiated.

#include <memory>
#include <thread>
#include <utility>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

template <class NextLayer>
BeastConn<NextLayer>::BeastConn() : ex_(ioc_.get_executor()), ws_(ex_) {}

template <class NextLayer>
BeastConn<NextLayer>::BeastConn(const tcp::socket::protocol_type& protocol, tcp::socket::native_handle_type fd)
    : ex_(SharedStrand()), ws_(tcp::socket(ex_, protocol, fd)), shared_(true) {}

template <class NextLayer>
BeastConn<NextLayer>::BeastConn(std::unique_ptr<ssl::context> tls)
    : ex_(ioc_.get_executor()), tls_(std::move(tls)), ws_(ex_, *tls_) {}

template <class NextLayer>
BeastConn<NextLayer>::~BeastConn() {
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

template <class NextLayer>
void BeastConn<NextLayer>::RememberPeer() {
  beast::error_code ec;
  auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
}

template <class NextLayer>
void BeastConn<NextLayer>::Start() {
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

template <class NextLayer>
void BeastConn<NextLayer>::CloseSocket() {
  asio::post(ex_, [this, p = Track()]() {
    auto& stream = beast::get_lowest_layer(ws_);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  });
}

}  // namespace vask::websocket::conn::detail
