/*
 * Instantiates the dial of a TLS connection, in which the TLS handshake, with its host name check,
 * precedes the upgrade request.
 */
#include "vask/websocket/conn/stream_conn_dial.h"

namespace vask::websocket::conn::detail {

template void BeastConn<TlsStream>::ClientHandshake(std::string_view url, const std::string& host,
                                                    const std::string& port, const std::string& target,
                                                    const DialOptions& options);

}  // namespace vask::websocket::conn::detail
