#pragma once

// Only for this folder's .cpp files: opens the connections of BeastConn
// for conn.cpp, which so reads none of Beast's websocket headers.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vask/websocket/conn/conn.h"

namespace vask::websocket::conn::detail {

// The accepted TCP socket `fd` as a connection on the shared I/O threads,
// once the server side of the opening handshake for `request` is done.
std::unique_ptr<Conn> AcceptPlain(const boost::asio::ip::tcp::socket::protocol_type& protocol,
                                  boost::asio::ip::tcp::socket::native_handle_type fd,
                                  const boost::beast::http::request<boost::beast::http::string_body>& request,
                                  const std::vector<std::pair<std::string, std::string>>& response_headers);

// A client connection to host:port over plain TCP, for Dial.
std::unique_ptr<Conn> DialPlain(std::string_view url, const std::string& host, const std::string& port,
                                const std::string& target, const DialOptions& options);

// A TLS client connection to host:port, for Dial.
std::unique_ptr<Conn> DialTls(std::string_view url, const std::string& host, const std::string& port,
                              const std::string& target, const DialOptions& options);

}  // namespace vask::websocket::conn::detail
