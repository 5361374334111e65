#include "vask/websocket/conn/testing.h"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "vask/websocket/conn/beast_accept.h"

namespace vask::websocket::conn::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  OnConn on_conn;
  std::atomic<bool> refuse{false};
  std::atomic<int> attempts{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> queue;
  std::thread thread;
  bool stopped = false;

  void AcceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      Serve(std::move(socket));
      AcceptNext();
    });
  }

  void Serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    attempts.fetch_add(1);
    if (refuse.load()) {
      http::response<http::string_body> res{http::status::forbidden, request.version()};
      res.body() = "refused";
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    try {
      auto conn = AcceptUpgrade(std::move(socket), request);
      if (on_conn) {
        on_conn(std::move(conn));
        return;
      }
      std::lock_guard lock(mu);
      queue.push_back(std::move(conn));
      cv.notify_all();
    } catch (const std::exception&) {
      // A failed handshake is the dialling side's concern.
    }
  }
};

Listener::Listener(OnConn on_conn) : impl_(std::make_unique<Impl>()) {
  impl_->on_conn = std::move(on_conn);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->AcceptNext();
  impl_->thread = std::thread([impl = impl_.get()]() { impl->ioc.run(); });
}

Listener::~Listener() {
  Stop();
}

std::string Listener::Url(std::string_view path) const {
  return fmt::format("ws://127.0.0.1:{}{}", port_, path);
}

void Listener::SetRefuse(bool refuse) { impl_->refuse.store(refuse); }

int Listener::Attempts() const { return impl_->attempts.load(); }

std::unique_ptr<Conn> Listener::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->queue.empty(); })) return nullptr;
  auto conn = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return conn;
}

void Listener::Stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [impl = impl_.get()]() {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->thread.join();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vask::websocket::conn::testing
