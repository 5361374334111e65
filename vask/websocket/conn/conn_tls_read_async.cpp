// Asynchronous reads over TLS (see stream_conn.h).

#include <functional>

#include "vask/websocket/conn/stream_conn_read.h"

namespace vask::websocket::conn::detail {

template void BeastConn<TlsStream>::ReadAsync(std::function<void(Message)> on_message, ReadEndHandler on_end);
template void BeastConn<TlsStream>::ReadNext();

}  // namespace vask::websocket::conn::detail
