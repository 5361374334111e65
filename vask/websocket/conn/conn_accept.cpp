// The server side of the opening handshake, for connections accepted over
// plain TCP (see stream_conn.h).

#include <string>
#include <utility>
#include <vector>

#include "vask/websocket/conn/stream_conn_accept.h"

namespace vask::websocket::conn::detail {

template void BeastConn<beast::tcp_stream>::ServerHandshake(
    const http::request<http::string_body>& request, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vask::websocket::conn::detail
