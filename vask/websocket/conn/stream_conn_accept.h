/*
 * Answers the upgrade request on an accepted socket: the accept is posted to the strand and the
 * caller blocks until it completes. A timer bounds it by closing the socket. Success goes on to
 * Start; a failure becomes an Error whose kind separates timeouts, transport failures and invalid
 * requests.
 */
#pragma once

// Only for this folder's .cpp files: the server side of the opening
// handshake of BeastConn, included where it is instantiated.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

template <class NextLayer>
void BeastConn<NextLayer>::ServerHandshake(const http::request<http::string_body>& request,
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
  // Shared, because the canceled timer's handler still runs and may do so after the caller has
  // left.
  auto out = std::make_shared<Outcome>();
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  // The request is captured by reference, which holds because the caller does not return before
  // done is set.
  asio::post(ex_, [this, out, timer, &request, p = Track()]() {
    timer->expires_after(kAcceptTimeout);
    timer->async_wait([this, out, p = Track()](beast::error_code ec) {
      if (ec) return;
      out->timed_out = true;
      // Makes the pending accept complete with an error, which sets done and wakes the caller.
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
  // Checked before ec, which after a timeout holds only the error of the closed socket.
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

}  // namespace vask::websocket::conn::detail
