/*
 * Listens on a TCP address or a UNIX socket path and hands each accepted connection to a Session
 * on one of several I/O contexts, each run by a thread of its own. Start binds the listener before
 * it creates the threads, then sets the accept loop going on the first context, where the acceptor
 * stays. Sessions are kept in a table under mu_ that holds them only weakly; Shutdown notifies
 * them through it and waits on cv_ until it is empty. Stop ends things in a fixed order:
 * connections, handler threads, I/O threads.
 */
#include "vask/http/server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/http/server/server_impl.h"
#include "vask/http/server/session.h"
#include "vask/threads/cores.h"
#include "vask/threads/io_thread.h"

namespace vask::http::server {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Makes room for a UNIX listener at `path`: a socket file nobody accepts on
// any more is left over from a stopped server and removed; anything else
// there stays and is reported.
void ClearStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path counts as "no socket" even when
  // it points to one.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: the path exists and is no socket", path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Unbounded copy: the caller must have checked that the path is shorter than sun_path. The
  // zeroed struct supplies the terminating zero.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The probe is a real connect: success means a live listener, ECONNREFUSED a socket file with
  // nobody behind it.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc == 0) throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: a server is listening there", path));
  if (err != ECONNREFUSED) {
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, std::strerror(err)));
  }
  ::unlink(path.c_str());
}

// At least one context even for zero or negative `threads`, since the acceptor needs iocs_[0]. The
// hint 1 tells Asio that a single thread runs each context.
std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int threads) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < std::max(threads, 1); ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

// The guards keep run() from returning while a context has nothing pending, for example before its
// first connection.
std::vector<asio::executor_work_guard<asio::io_context::executor_type>> MakeWork(
    const std::vector<std::unique_ptr<asio::io_context>>& iocs) {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> out;
  for (const auto& ioc : iocs) out.push_back(asio::make_work_guard(*ioc));
  return out;
}

}  // namespace

// Limits are raised to their minimum before the cast; a negative int would otherwise become a huge
// size_t. The acceptor is built on iocs_[0], so the contexts must be initialised before it.
Server::Impl::Impl(ServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      iocs_(MakeContexts(options_.io_threads)),
      acceptor_(iocs_[0]->get_executor()),
      pool_(static_cast<std::size_t>(std::max(options_.max_handler_threads, 1)),
            static_cast<std::size_t>(std::max(options_.max_queued_requests, 0)), options_.handler_idle_timeout),
      work_(MakeWork(iocs_)) {}

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  sessions_[s.get()] = s;
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  // During a shutdown every departure wakes the waiter, which then also drops expired entries and
  // may find the table empty.
  if (sessions_.empty() || shutting_down_) cv_.notify_all();
}

void Server::Impl::Start() {
  std::lock_guard lock(start_mu_);
  // A failed bind throws before started_ is set and before a thread exists, so Start may be called
  // again after it.
  if (started_) throw Error(Kind::kConflict, "http: server already started");
  if (!options_.unix_socket.empty()) {
    StartUnix();
  } else {
    StartTcp();
  }
  started_ = true;
  for (auto& ioc : iocs_) {
    // Captures the context itself by reference, not the loop variable, which is gone once the loop
    // ends.
    io_threads_.emplace_back([this, &ioc = *ioc] {
      const vask::threads::IoThreadScope io;
      BlockBrokenPipe();
      // Every connection's steps catch what they throw and end only their
      // connection; what still escapes (a library's own operation) is
      // logged, and the thread serves on.
      for (;;) {
        try {
          // Returns normally once Stop has stopped the context. After an exception it can be
          // called again without a restart.
          ioc.run();
          return;
        } catch (const std::exception& e) {
          options_.logger.Errorf("http: an I/O step failed: {}", e.what());
        } catch (...) {
          options_.logger.Error("http: an I/O step failed");
        }
      }
    });
  }
  asio::dispatch(acceptor_.get_executor(), [this] { DoAccept(); });
}

void Server::Impl::StartTcp() {
  beast::error_code ec;
  auto addr = asio::ip::make_address(options_.address, ec);
  if (ec) throw Error(Kind::kInvalid, fmt::format("http: bad listen address \"{}\": {}", options_.address, ec.message()));
  stream_protocol::endpoint ep{tcp::endpoint(addr, options_.port)};
  acceptor_.open(ep.protocol(), ec);
  // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error reported below.
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw Error(Kind::kUnavailable,
                fmt::format("http: listen on {}:{} failed: {}", options_.address, options_.port, ec.message()));
  }
  // The acceptor's endpoint is protocol-neutral, so its bytes are copied into a TCP endpoint to
  // read the port. With options_.port 0 this is the one the system picked.
  auto local = acceptor_.local_endpoint();
  tcp::endpoint bound;
  std::memcpy(bound.data(), local.data(), local.size());
  bound.resize(local.size());
  port_ = bound.port();
}

void Server::Impl::StartUnix() {
  const std::string& path = options_.unix_socket;
  // ">=" leaves a byte for the terminating zero: with the 108 bytes of Linux, 107 is the longest
  // path accepted.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw Error(Kind::kInvalid, fmt::format("http: socket path too long ({} bytes): {}", path.size(), path));
  }
  ClearStaleSocket(path);
  stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(path)};
  beast::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, ec.message()));
  }
  // Device and inode identify the file just bound, so that RemoveSocketFile can tell it from a
  // later one at the same path.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    socket_file_ = true;
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
}

void Server::Impl::RemoveSocketFile() {
  if (!socket_file_) return;
  socket_file_ = false;
  struct stat st {};
  // Another server may have taken the path over meanwhile: leave its socket.
  if (::lstat(options_.unix_socket.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    ::unlink(options_.unix_socket.c_str());
  }
}

void Server::Impl::DoAccept() {
  if (shutting_down_ || !acceptor_.is_open()) return;
  // Connections go round the contexts in turn: with two, 0, 1, 0, 1. The completion handler still
  // runs on the acceptor's context, so accepts follow one another on one thread.
  auto& ioc = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_.async_accept(ioc.get_executor(), [this](beast::error_code ec, stream_protocol::socket socket) {
    if (shutting_down_) return;
    if (ec) {
      // The acceptor was closed by Shutdown; waiting again would be pointless.
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: try again shortly.
      options_.logger.Warnf("http: accept failed: {}", ec.message());
      // The handler holds the timer, which would otherwise be destroyed here and its wait
      // cancelled. The pause keeps a lasting error from becoming a busy loop.
      auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { DoAccept(); });
      return;
    }
    // The next connection is waited for whatever becomes of this one.
    DoAccept();
    try {
      beast::error_code ignored;
      if (options_.unix_socket.empty()) socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(*this, std::move(socket));
      Register(session);
      // Reported before Begin, so that kNew precedes whatever the session reports once it runs.
      session->Report(ConnState::kNew);
      session->Begin();
    } catch (const std::exception& e) {
      options_.logger.Errorf("http: a new connection could not be served: {}", e.what());
    }
  });
}

bool Server::Impl::MayBlock(const Request& req) const {
  if (!options_.may_block) return options_.handler_may_block;
  try {
    return options_.may_block(req);
  } catch (...) {
    // A decision that throws counts as "may block": a handler thread can serve either kind, while
    // a blocking handler would stall every connection of its I/O thread.
    return true;
  }
}

bool Server::Impl::Shutdown(std::chrono::milliseconds graceful, std::chrono::milliseconds cancel) {
  {
    std::lock_guard lock(start_mu_);
    // On a server never started, shutting_down_ stays false and Start remains possible. A second
    // call returns true at once, without waiting for the first.
    if (!started_ || shutting_down_.exchange(true)) return true;
  }
  std::promise<void> closed;
  // Closed on the acceptor's own thread, since it must not be used from two threads at once.
  // Shutdown must therefore not run on that thread: it would wait for itself.
  asio::post(acceptor_.get_executor(), [this, &closed] {
    beast::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  RemoveSocketFile();

  auto notify_all = [this](bool cancel_requests, bool force) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [_, weak] : sessions_) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    // Notified after mu_ is released, since Unregister takes the same mutex.
    for (auto& s : live) s->Notify(cancel_requests, force);
  };
  // Connections whose request was dropped from the queue are gone without
  // closing: they count as ended.
  auto wait_empty = [this](std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] {
      std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
      return sessions_.empty();
    });
  };

  notify_all(false, false);
  // With the default times the three waits last at most 10, 5 and 5 seconds. Only an end within
  // this first one returns true.
  if (wait_empty(graceful)) return true;
  std::size_t remaining;
  {
    std::lock_guard lock(mu_);
    remaining = sessions_.size();
  }
  if (graceful.count() > 0) {
    options_.logger.Warnf("http: graceful shutdown timed out with {} connections open", remaining);
  }
  // Requests still waiting for a thread would only start once their
  // connections are gone.
  pool_.DropQueued();
  notify_all(true, false);
  if (wait_empty(cancel)) return false;
  notify_all(true, true);
  // The forced closes run on the I/O threads; Shutdown returns once they
  // have, so that no connection outlives it.
  wait_empty(std::chrono::seconds(5));
  return false;
}

void Server::Impl::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Shutdown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  // Joined while the I/O threads still run, because a handler with much unsent output waits for
  // them to send it.
  pool_.Join();
  work_.clear();
  // Makes run() return even with operations pending; without it the joins below could wait for
  // them.
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { impl_->Stop(); }

void Server::Start() { impl_->Start(); }

std::uint16_t Server::Port() const { return impl_->port_; }

std::string Server::Addr() const {
  if (!impl_->options_.unix_socket.empty()) return impl_->options_.unix_socket;
  // A colon means an IPv6 address, bracketed to set it off from the port: "::1" with 8080 gives
  // "[::1]:8080".
  if (impl_->options_.address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", impl_->options_.address, Port());
  }
  return fmt::format("{}:{}", impl_->options_.address, Port());
}

bool Server::Shutdown(std::chrono::milliseconds graceful_timeout, std::chrono::milliseconds cancel_timeout) {
  try {
    return impl_->Shutdown(graceful_timeout, cancel_timeout);
  } catch (const std::exception& e) {
    impl_->options_.logger.Errorf("http: shutdown failed: {}", e.what());
  } catch (...) {
  }
  return false;
}

int DefaultHandlerThreads() {
  // For example 4 cores give 32, raised to 128; 20 give 160; 64 give 512, cut to 256.
  return std::clamp(8 * vask::threads::UsableCores(), kMinHandlerThreads, kMaxHandlerThreads);
}

}  // namespace vask::http::server
