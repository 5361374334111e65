#include "vask/websocket/conn/conn.h"

#include <boost/url/parse.hpp>

#include "vask/websocket/conn/beast_accept.h"
#include "vask/websocket/conn/stream_conn.h"
#include "vask/websocket/conn/stream_conn_dial.h"

namespace vask::websocket::conn {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using detail::BeastConn;
using errors::Error;
using errors::Kind;

}  // namespace

CloseError::CloseError(std::uint16_t wire_code, std::string reason)
    : errors::Error(Kind::kUnavailable, fmt::format("websocket: close {} {}", wire_code, reason)),
      code_(wire_code == 0 ? kCloseNoStatus : wire_code),
      reason_(std::move(reason)) {}

namespace detail {

asio::any_io_executor SharedStrand() {
  // Never destroyed: connections may be closed by static destructors, and
  // the threads end with the process.
  struct SharedIo {
    asio::io_context ioc{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    SharedIo() {
      for (int i = 0; i < 2; ++i) {
        std::thread([this] {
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

}  // namespace detail

std::string FormatCloseMessage(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(reason);
  return out;
}

std::unique_ptr<Conn> AcceptUpgrade(tcp::socket socket, const http::request<http::string_body>& request,
                                    const std::vector<std::pair<std::string, std::string>>& response_headers) {
  // The socket moves to an I/O context owned by the connection, so the
  // connection does not depend on the lifetime of the caller's context.
  beast::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) throw Error(Kind::kUnavailable, fmt::format("websocket accept: {}", ec.message()));
  const auto fd = socket.release(ec);
  if (ec) throw Error(Kind::kUnavailable, fmt::format("websocket accept: {}", ec.message()));
  auto conn = std::make_unique<BeastConn<beast::tcp_stream>>(endpoint.protocol(), fd);
  conn->ServerHandshake(request, response_headers);
  return conn;
}

std::unique_ptr<Conn> Dial(std::string_view url, const DialOptions& options) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) throw Error(Kind::kInvalid, fmt::format("websocket dial: malformed url \"{}\"", url));
  const auto& uri = *parsed;
  const bool tls = uri.scheme_id() == boost::urls::scheme::wss;
  if (uri.scheme_id() != boost::urls::scheme::ws && !tls) {
    throw Error(Kind::kUnsupported, fmt::format("websocket dial {}: scheme {} is not supported", url,
                                                std::string(uri.scheme())));
  }
  std::string host = uri.host_address();
  if (host.empty()) throw Error(Kind::kInvalid, fmt::format("websocket dial {}: no host", url));
  std::string port =
      uri.has_port() && !uri.port().empty() ? std::string(uri.port()) : std::string(tls ? "443" : "80");
  std::string target = uri.encoded_path().empty() ? "/" : std::string(uri.encoded_path());
  if (uri.has_query()) target += "?" + std::string(uri.encoded_query());

  if (tls) return detail::DialTls(url, host, port, target, options);
  auto conn = std::make_unique<BeastConn<beast::tcp_stream>>();
  conn->ClientHandshake(url, host, port, target, options);
  return conn;
}

}  // namespace vask::websocket::conn
