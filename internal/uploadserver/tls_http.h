#pragma once

// A small HTTPS/1.1 server for the upload server: TLS 1.2 at least with a
// fixed list of cipher suites in the server's order of preference, one
// thread per connection with blocking reads and writes (few browsers send
// chunks at once), keep-alive, request bodies of "PATCH" streamed to the
// handler, other bodies read whole up to a limit. Answers are buffered and
// sent with a Content-Length once the handler returns.
//
//   TlsHttpServer srv({.address = "127.0.0.1", .cert_file = c, .key_file = k}, handler);
//   srv.Serve();                       // accepting on its own thread
//   int port = srv.Port();
//   srv.Shutdown(std::chrono::seconds(30));

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace sundrel::uploadserver {

// The TLS 1.2 suites in the order the server prefers them (OpenSSL names).
inline constexpr const char* kTls12Ciphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384";
// The TLS 1.3 suites, in that order.
inline constexpr const char* kTls13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

struct TlsServeOptions {
  std::string address = "0.0.0.0";
  std::string cert_file;
  std::string key_file;
  // Time a kept-alive connection may wait for its next request; 0 keeps no
  // connection open after an answer.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(120)};
  // Time to receive a whole request head, and between two pieces of a body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Bodies of methods other than "PATCH" above this are answered 413.
  std::size_t max_body_bytes = 1u << 20;
  // Larger request heads are answered 431.
  std::size_t max_header_bytes = 64u << 10;
  // A port the listener must not take (the previous run's), or 0.
  int avoid_port = 0;
  // Told +1 when a connection is accepted and -1 when it closes.
  std::function<void(int delta)> on_connection;
  vask::logger::Logger log;
};

class TlsHttpServer {
 public:
  // Loads the certificate and key and binds a free port. Throws
  // vask::errors::Error: kind invalid when the certificate or key cannot
  // be used, kind unavailable when the address cannot be bound.
  TlsHttpServer(TlsServeOptions options, vask::http::server::Handler handler);
  ~TlsHttpServer();
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;

  int Port() const;
  // Begins accepting on a thread of its own.
  void Serve();
  // Stops accepting and closes idle connections at once; requests in
  // flight get `graceful` to finish, then their connections are closed and
  // their contexts stopped too.
  // Returns when every connection thread has ended; false when the graceful
  // time was not enough. Safe to call more than once.
  bool Shutdown(std::chrono::milliseconds graceful);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sundrel::uploadserver
