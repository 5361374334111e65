#pragma once

// Only for the .cpp files that adapt Boost.Beast (the HTTP server): turns an
// accepted TCP socket whose upgrade request has been read into a Conn.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vask/websocket/conn/conn.h"

namespace vask::websocket::conn {

// Completes the server side of the handshake for `request` on `socket`,
// adding `response_headers` to the 101 answer. Throws vask::errors::Error
// (kind invalid) when the request is not a websocket upgrade.
std::unique_ptr<Conn> AcceptUpgrade(
    boost::asio::ip::tcp::socket socket,
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const std::vector<std::pair<std::string, std::string>>& response_headers = {});

}  // namespace vask::websocket::conn
