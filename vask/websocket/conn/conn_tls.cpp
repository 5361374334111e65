#include <memory>
#include <string>
#include <string_view>

#include "vask/websocket/conn/stream_conn.h"

namespace vask::websocket::conn::detail {

std::unique_ptr<Conn> DialTls(std::string_view url, const std::string& host, const std::string& port,
                              const std::string& target, const DialOptions& options) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  auto conn = std::make_unique<BeastConn<TlsStream>>(std::move(context));
  conn->ClientHandshake(url, host, port, target, options);
  return conn;
}

}  // namespace vask::websocket::conn::detail
