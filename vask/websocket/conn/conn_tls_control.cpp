// Control frames over TLS (see stream_conn.h).

#include <string_view>

#include "vask/websocket/conn/stream_conn_control.h"

namespace vask::websocket::conn::detail {

template void BeastConn<TlsStream>::WriteControl(MessageType type, std::string_view data, Clock::time_point deadline);

}  // namespace vask::websocket::conn::detail
