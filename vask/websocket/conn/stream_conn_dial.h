#pragma once

// Only for this folder's .cpp files: the client side of the opening
// handshake of BeastConn, included where a stream's dial is instantiated.

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

template <class NextLayer>
void BeastConn<NextLayer>::ClientHandshake(std::string_view url, const std::string& host, const std::string& port,
                                           const std::string& target, const DialOptions& options) {
  tcp::resolver resolver(ioc_);
  asio::steady_timer timer(ioc_);
  bool timed_out = false;
  bool canceled = false;
  beast::error_code result;
  ws::response_type response;
  const std::string host_header =
      port == (kTls ? "443" : "80") ? host : fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);

  auto abort = [this, &resolver]() {
    resolver.cancel();
    beast::get_lowest_layer(ws_).close();
  };
  timer.expires_after(options.timeout);
  timer.async_wait([&](beast::error_code ec) {
    if (ec) return;
    timed_out = true;
    abort();
  });
  auto finish = [&](beast::error_code ec) {
    result = ec;
    timer.cancel();
  };

  ws_.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return finish(ec);
    beast::get_lowest_layer(ws_).async_connect(
        results, [&](beast::error_code ec2, const tcp::endpoint&) {
          if (ec2) return finish(ec2);
          if constexpr (kTls) {
            // Name for SNI and for checking the certificate against.
            if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str())) {
              return finish(beast::error_code(static_cast<int>(::ERR_get_error()),
                                              asio::error::get_ssl_category()));
            }
            ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
            ws_.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec3) {
              if (ec3) return finish(ec3);
              ClientUpgrade(response, host_header, target, finish);
            });
          } else {
            ClientUpgrade(response, host_header, target, finish);
          }
        });
  });

  {
    // A stop request is carried into the I/O loop by a post, so the abort
    // runs on this thread; `live` keeps a late post from touching the
    // stream once the handshake is over.
    auto live = std::make_shared<std::atomic<bool>>(true);
    std::stop_callback on_stop(options.stop, [this, live, &canceled, &abort]() {
      asio::post(ioc_, [live, &canceled, &abort]() {
        if (!live->load()) return;
        canceled = true;
        abort();
      });
    });
    ioc_.run();
    live->store(false);
  }
  ioc_.restart();
  // Drop any abort that was posted after the loop ended.
  ioc_.poll();
  ioc_.restart();

  if (canceled) throw Error(Kind::kCanceled, fmt::format("websocket dial {}: canceled", url));
  if (timed_out) throw Error(Kind::kTimeout, fmt::format("websocket dial {}: i/o timeout", url));
  if (result == ws::error::upgrade_declined) {
    throw Error(Kind::kUnavailable,
                fmt::format("websocket dial {}: bad handshake (status {})", url, response.result_int()));
  }
  if (result) {
    throw Error(Kind::kUnavailable, fmt::format("websocket dial {}: {}", url, result.message()));
  }
  RememberPeer();
  Start();
}

}  // namespace vask::websocket::conn::detail
