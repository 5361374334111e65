// Blocking reads over TLS (see stream_conn.h).

#include "vask/websocket/conn/stream_conn_read.h"

namespace vask::websocket::conn::detail {

template Message BeastConn<TlsStream>::ReadMessage();
template void BeastConn<TlsStream>::SetReadError(const beast::error_code& ec);

}  // namespace vask::websocket::conn::detail
