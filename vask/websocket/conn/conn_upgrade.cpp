// The upgrade request of the client handshake over plain TCP (see stream_conn.h).

#include <functional>
#include <string>

#include "vask/websocket/conn/stream_conn_upgrade.h"

namespace vask::websocket::conn::detail {

template void BeastConn<beast::tcp_stream>::ClientUpgrade(ws::response_type& response, const std::string& host_header,
                                           const std::string& target,
                                           std::function<void(beast::error_code)> done);

}  // namespace vask::websocket::conn::detail
