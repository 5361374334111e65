#pragma once

// Only for this folder's .cpp files: the upgrade request of the client
// handshake of BeastConn and its answer, once the stream is connected;
// instantiated apart from the dial, since it brings in the HTTP reading and
// writing.

#include <functional>
#include <string>
#include <utility>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

template <class NextLayer>
void BeastConn<NextLayer>::ClientUpgrade(ws::response_type& response, const std::string& host_header,
                                         const std::string& target, std::function<void(beast::error_code)> done) {
  ws_.async_handshake(response, host_header, target, std::move(done));
}

}  // namespace vask::websocket::conn::detail
