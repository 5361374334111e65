// Connections over plain TCP: their lifetime, the dial and the reads. The
// server handshake, the upgrade request, the writes and the control frames
// are instantiated in files of their own (see stream_conn.h).

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vask/threads/io_thread.h"
#include "vask/websocket/conn/stream_conn_dial.h"
#include "vask/websocket/conn/stream_conn_lifetime.h"
#include "vask/websocket/conn/stream_conn_open.h"
#include "vask/websocket/conn/stream_conn_read.h"

namespace vask::websocket::conn::detail {

using Plain = BeastConn<beast::tcp_stream>;

template void Plain::RememberPeer();
template void Plain::Start();
template void Plain::CloseSocket();
template void Plain::ClientHandshake(std::string_view url, const std::string& host, const std::string& port,
                                     const std::string& target, const DialOptions& options);
template Message Plain::ReadMessage();
template void Plain::ReadAsync(std::function<void(Message)> on_message, ReadEndHandler on_end);
template void Plain::ReadNext();
template void Plain::SetReadError(const beast::error_code& ec);

asio::any_io_executor SharedStrand() {
  // Never destroyed: connections may be closed by static destructors, and
  // the threads end with the process.
  struct SharedIo {
    asio::io_context ioc{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    SharedIo() {
      for (int i = 0; i < 2; ++i) {
        std::thread([this] {
          // Every connection of the process shares these two threads.
          const vask::threads::IoThreadScope io;
          for (;;) {
            try {
              ioc.run();
              return;
            } catch (...) {
              // A handler never throws; keep the loop alive regardless.
            }
          }
        }).detach();
      }
    }
  };
  static SharedIo* io = new SharedIo();
  return asio::make_strand(io->ioc);
}

std::unique_ptr<Conn> AcceptPlain(const tcp::socket::protocol_type& protocol, tcp::socket::native_handle_type fd,
                                  const http::request<http::string_body>& request,
                                  const std::vector<std::pair<std::string, std::string>>& response_headers) {
  auto conn = std::make_unique<Plain>(protocol, fd);
  conn->ServerHandshake(request, response_headers);
  return conn;
}

std::unique_ptr<Conn> DialPlain(std::string_view url, const std::string& host, const std::string& port,
                                const std::string& target, const DialOptions& options) {
  auto conn = std::make_unique<Plain>();
  conn->ClientHandshake(url, host, port, target, options);
  return conn;
}

}  // namespace vask::websocket::conn::detail
