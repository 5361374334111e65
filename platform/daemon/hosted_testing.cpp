/*
 * Makes blocking Boost.Beast calls for tests, either one HTTP exchange on a connection of its own
 * or a websocket kept open in Conn. Both split the address with HostPort and throw Boost's
 * system_error when the network fails. An Ipc is usable once its constructor has finished the
 * handshake; Send then only writes, so the caller pairs an answer from Read with the id that Send
 * returned.
 */
#include "platform/daemon/hosted_testing.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "orvane/pkg/ncpv4/message/request/request.h"

namespace sundrel::platform::testing {

namespace beast = boost::beast;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// "host:port" split for Asio.
std::pair<std::string, std::string> HostPort(const std::string& address) {
  auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

std::pair<int, std::string> HttpCall(const std::string& address, beast::http::verb verb, const std::string& target,
                                     const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  auto [host, port] = HostPort(address);
  stream.expires_after(5s);
  stream.connect(resolver.resolve(host, port));
  beast::http::request<beast::http::string_body> req(verb, target, 11);
  req.set(beast::http::field::host, address);
  for (const auto& [k, v] : headers) req.set(k, v);
  // Set after the caller's headers, so a non-empty body goes out as JSON whatever Content-Type
  // they named.
  if (!body.empty()) req.set(beast::http::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the assignment.
  req.prepare_payload();
  beast::http::write(stream, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

struct Ipc::Conn {
  // Declared before ws, which runs on it: members are destroyed in reverse order, so the stream
  // goes first.
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws{io};
};

Ipc::Ipc(const std::string& address) : conn_(std::make_unique<Conn>()) {
  auto& ws = conn_->ws;
  asio::ip::tcp::resolver resolver(conn_->io);
  auto [host, port] = HostPort(address);
  beast::get_lowest_layer(ws).expires_after(5s);
  beast::get_lowest_layer(ws).connect(resolver.resolve(host, port));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.handshake(address, "/ipc");
  ws.binary(true);
}

// Defined here because unique_ptr needs the complete Conn to delete it.
Ipc::~Ipc() = default;

std::string Ipc::Send(const std::string& action) {
  auto request = orvane::ncpv4::message::request::New(action);
  conn_->ws.write(asio::buffer(request.Build()));
  return request.ID();
}

orvane::ncpv4::Message Ipc::Read() {
  beast::flat_buffer buffer;
  conn_->ws.read(buffer);
  auto message = orvane::ncpv4::CreateMessage(beast::buffers_to_string(buffer.data()));
  if (!message || message->Header() == nullptr) throw std::runtime_error("not an ncp v4 message");
  return *message;
}

}  // namespace sundrel::platform::testing
