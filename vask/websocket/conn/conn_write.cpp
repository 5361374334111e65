// Writes and control frames over plain TCP (see stream_conn.h).

#include <string>
#include <string_view>

#include "vask/websocket/conn/stream_conn_control.h"
#include "vask/websocket/conn/stream_conn_write.h"

namespace vask::websocket::conn::detail {

template void BeastConn<beast::tcp_stream>::WriteAsync(MessageType type, std::string data, WriteDoneHandler on_done);
template void BeastConn<beast::tcp_stream>::WriteMessage(MessageType type, std::string_view data);
// Runs on the strand, where the write queue lives; that confinement, not mu_, protects the queue.
template void BeastConn<beast::tcp_stream>::WriteNext();
// Its definition comes from stream_conn_control.h; an explicit instantiation emits the member only
// where the definition is visible.
template void BeastConn<beast::tcp_stream>::WriteControl(MessageType type, std::string_view data,
                                                         Clock::time_point deadline);

}  // namespace vask::websocket::conn::detail
