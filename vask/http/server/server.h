#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vask/ctx/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace vask::http::server {

// States of one connection, in the order a connection passes them: kNew once
// accepted; kActive when a request begins to arrive; kIdle when an answer is
// complete and the connection waits for the next request; then exactly one of
// kHijacked (taken over by its handler, for example as a websocket; the
// server reports nothing more for it) or kClosed.
enum class ConnState {
  kNew,
  kActive,
  kIdle,
  kHijacked,
  kClosed,
};

// Called on each state change with an identity of the connection that stays
// the same for its whole life, one change after the other for a connection.
// Runs on the server's I/O threads (kIdle also on the handler thread that
// sent the whole answer; kClosed of connections still open when the server
// is destroyed: on the destroying thread), so it must be quick and
// thread-safe.
using ConnStateHook = std::function<void(const void* connection, ConnState state)>;

// Eight threads for each core the process may run on, at least 128 and at
// most 256. Handlers mostly wait for the database, files and tools, and some
// hold their thread for a long time: the restore groups each admit 50 at
// once and answer "too many" past that, which needs a worker free for the
// one too many.
inline constexpr int kMinHandlerThreads = 128;
inline constexpr int kMaxHandlerThreads = 256;
int DefaultHandlerThreads();

struct ServerOptions {
  // Address to listen on; "0.0.0.0" or "::" for every interface.
  std::string address = "127.0.0.1";
  // 0 picks a free port; read it with Server::Port() after Start().
  std::uint16_t port = 0;
  // When set, the server listens on this UNIX stream socket path instead of
  // address and port. A stale socket file left by a stopped server is
  // replaced; a live one, or any other file, makes Start fail. The file is
  // removed again when the server stops. Peers appear as remote_addr "@",
  // and websocket upgrades are not available on such a listener.
  std::string unix_socket;
  // Optional; see ConnStateHook.
  ConnStateHook conn_state;
  // Larger request bodies are answered 413 without being read.
  std::size_t max_body_bytes = 32u << 20;
  // Requests whose head this accepts get their body as a stream
  // (Request::body_reader), with no size limit, instead of whole in `body`.
  // It sees everything of the request but its body and context. Only used
  // when handlers may block. A handler that returns before reading the
  // whole body has its connection closed after the answer.
  std::function<bool(const Request& head)> stream_body;
  // Larger request heads are answered 431.
  std::size_t max_header_bytes = 1u << 20;
  // Threads running the network I/O.
  int io_threads = 2;
  // Upper bound of threads running handlers; threads are started on demand
  // and further requests wait in a queue for a free one.
  int max_handler_threads = DefaultHandlerThreads();
  // Requests that may wait for a free handler thread. A request arriving
  // when that many wait is answered 503 at once with overload_body, so that
  // under overload clients hear of it rather than time out in the queue.
  int max_queued_requests = 1024;
  // Body and Content-Type of that 503 answer.
  std::string overload_body = "503 Service Unavailable";
  std::string overload_content_type = "text/plain; charset=utf-8";
  // A handler thread without work for this long ends, so that a burst of
  // load leaves no threads behind.
  std::chrono::milliseconds handler_idle_timeout{std::chrono::seconds(10)};
  // False when the handler never blocks (no database, files, tools or
  // waiting): it then runs on the connection's I/O thread with no hand-off,
  // and its answer goes out once it returns.
  bool handler_may_block = true;
  // When set, decides per request (head and body read, on the I/O thread)
  // whether its handler may block, in place of handler_may_block; routers
  // offer it from their routes' marks, and may leave what they matched on
  // the request (Request::route_note) for the handler. It must be quick
  // and must not throw. A request whose body is streamed always runs on a
  // handler thread.
  std::function<bool(const Request& request)> may_block;
  // Time to receive one whole request once its first byte arrived.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time allowed for each write to the client; 0 for none.
  std::chrono::milliseconds write_timeout{std::chrono::minutes(2)};
  // Every request context derives from this one.
  vask::ctx::Context base_context;
  vask::logger::Logger logger;
};

// An HTTP/1.1 server: keep-alive, chunked streaming of answers written in
// several pieces, file bodies sent from their descriptors, bounded request
// heads and bodies. Each request runs its handler on a handler thread (or,
// for a handler that does not block, on its connection's I/O thread); the
// network I/O stays on the I/O threads and never makes a handler wait for
// each write.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and begins serving. Throws vask::errors::Error (kind unavailable)
  // when the address cannot be bound, (kind conflict) when already started.
  void Start();
  // The bound port (valid after Start; 0 on a UNIX socket).
  std::uint16_t Port() const;
  // "address:port" as bound, or the socket path.
  std::string Addr() const;

  // Stops accepting and closes idle connections; requests in flight may
  // finish within `graceful_timeout` (their connections close afterwards).
  // When that passes, the stop tokens of the remaining requests are
  // triggered, requests still waiting for a handler thread are dropped, and
  // the rest get `cancel_timeout` more; then every connection is closed and
  // Shutdown returns, without waiting for handlers that ignore their stop
  // token. Never throws (it runs on signal paths); returns false when the
  // graceful time was not enough. Connections taken over as websockets are
  // not touched. Calling it again does nothing more and returns true.
  bool Shutdown(std::chrono::milliseconds graceful_timeout = std::chrono::seconds(10),
                std::chrono::milliseconds cancel_timeout = std::chrono::seconds(5));

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vask::http::server
