#pragma once

// The server's state shared by its listener and its connections; private to
// this folder.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vask/http/server/handler_pool.h"
#include "vask/http/server/server.h"

namespace vask::http::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Listeners and connections are protocol-neutral so that one server serves
// TCP and UNIX stream sockets alike.
using stream_protocol = asio::generic::stream_protocol;

class Session;

class Server::Impl {
 public:
  Impl(ServerOptions options, Handler handler);

  ~Impl() { Stop(); }

  void Start();
  void StartTcp();
  void StartUnix();
  void DoAccept();
  void RemoveSocketFile();
  bool Shutdown(std::chrono::milliseconds graceful, std::chrono::milliseconds cancel);
  void Stop();
  // Whether the request's handler may block (else it runs on the I/O thread).
  bool MayBlock(const Request& req) const;

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  const ServerOptions options_;
  const Handler handler_;
  // One context per I/O thread: a connection stays on one thread, so its
  // steps need no locks and no hand-off between threads.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::size_t next_ioc_ = 0;
  asio::basic_socket_acceptor<stream_protocol> acceptor_;
  // The socket file of a UNIX listener, removed on stop if still ours.
  bool socket_file_ = false;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  HandlerPool pool_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> shutting_down_{false};
  bool started_ = false;
  bool stopped_ = false;
  std::mutex start_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

}  // namespace vask::http::server
