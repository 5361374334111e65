// Connections over TLS: their lifetime, the dial with its TLS settings, and
// the writes. The upgrade request, the reads and the control frames are
// instantiated in files of their own (see stream_conn.h).

#include <memory>
#include <string>
#include <string_view>

#include "vask/websocket/conn/stream_conn_dial.h"
#include "vask/websocket/conn/stream_conn_lifetime.h"
#include "vask/websocket/conn/stream_conn_open.h"
#include "vask/websocket/conn/stream_conn_write.h"

namespace vask::websocket::conn::detail {

using Tls = BeastConn<TlsStream>;

template void Tls::RememberPeer();
template void Tls::Start();
template void Tls::CloseSocket();
template void Tls::ClientHandshake(std::string_view url, const std::string& host, const std::string& port,
                                   const std::string& target, const DialOptions& options);
template void Tls::WriteAsync(MessageType type, std::string data, WriteDoneHandler on_done);
template void Tls::WriteMessage(MessageType type, std::string_view data);
template void Tls::WriteNext();

std::unique_ptr<Conn> DialTls(std::string_view url, const std::string& host, const std::string& port,
                              const std::string& target, const DialOptions& options) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  auto conn = std::make_unique<Tls>(std::move(context));
  conn->ClientHandshake(url, host, port, target, options);
  return conn;
}

}  // namespace vask::websocket::conn::detail
