/*
 * Opens websocket connections from either end. Dial splits a URL into host, port and target and
 * lets the scheme choose the plain or the TLS opener; AcceptUpgrade reduces an accepted socket to
 * its native handle and passes that to the plain opener. Failures are thrown.
 */
#include "vask/websocket/conn/conn.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "vask/websocket/conn/beast_accept.h"
#include "vask/websocket/conn/stream_conn_open.h"

namespace vask::websocket::conn {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using errors::Error;
using errors::Kind;

}  // namespace

// The text is formatted from the raw wire_code while code_ maps 0 to 1005, so an empty close frame
// reads "websocket: close 0 " but Code() returns 1005.
CloseError::CloseError(std::uint16_t wire_code, std::string reason)
    : errors::Error(Kind::kUnavailable, fmt::format("websocket: close {} {}", wire_code, reason)),
      code_(wire_code == 0 ? kCloseNoStatus : wire_code),
      reason_(std::move(reason)) {}

std::string FormatCloseMessage(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.reserve(2 + reason.size());
  // High byte first: 1000 is 0x03e8 and goes out as 03 e8.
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
  // Must precede release(), after which the socket has no handle to ask; the protocol is needed to
  // adopt the handle again.
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) throw Error(Kind::kUnavailable, fmt::format("websocket accept: {}", ec.message()));
  const auto fd = socket.release(ec);
  if (ec) throw Error(Kind::kUnavailable, fmt::format("websocket accept: {}", ec.message()));
  return detail::AcceptPlain(endpoint.protocol(), fd, request, response_headers);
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
  return detail::DialPlain(url, host, port, target, options);
}

}  // namespace vask::websocket::conn
