#pragma once

// Helpers for tests of HTTP handlers: a server on a free loopback port, a
// small synchronous client, a raw socket, and an in-memory response writer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vask/http/server/http.h"
#include "vask/http/server/server.h"

namespace vask::http::server::testing {

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;  // de-chunked
};

// One keep-alive connection to 127.0.0.1:port; it reconnects when the
// server has closed it. Throws vask::errors::Error on network failures and
// when no answer arrives within the time-out.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request (HTTP/1.1, Host "127.0.0.1:port" unless given; a
  // Content-Length for a non-empty body) and reads the answer.
  ClientResponse Do(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {});
  // How many connections were opened so far.
  int Connections() const;
  // "127.0.0.1:port" of the current connection's local end ("" when closed).
  std::string LocalAddr() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one request on a fresh connection.
ClientResponse Do(std::uint16_t port, std::string_view method, std::string_view target,
                  const Headers& headers = {}, std::string_view body = {});

// A plain TCP connection for tests that speak raw bytes.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(std::string_view bytes);
  // Reads until `marker` has been received (returning everything read so
  // far, the marker included) or throws on time-out or close.
  std::string ReadUntil(std::string_view marker);
  // Reads until the peer closes; what arrived until then (also on time-out).
  std::string ReadAll();
  // Closes the sending side only.
  void ShutdownSend();
  // True when the peer closed the connection (waits up to the time-out).
  bool PeerClosed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a load run saw.
struct LoadResult {
  std::size_t ok = 0;      // answers with status 200
  std::size_t other = 0;   // answers with another status
  std::size_t failed = 0;  // connections that broke before their last answer
  std::chrono::nanoseconds elapsed{0};
};

// Opens `connections` keep-alive connections to 127.0.0.1:port at once and
// sends `requests` GET requests for `target` on each, one after the other,
// from one thread. Returns once every connection is done or broke.
LoadResult KeepAliveLoad(std::uint16_t port, int connections, int requests, std::string_view target,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The number of threads of this process.
int ProcessThreads();

// Raises this process's limit of open descriptors to `want` (or the hard
// limit), for both ends of many loopback connections.
void RaiseDescriptorLimit(int want);

// A started server on 127.0.0.1 and a free port, shut down at destruction.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();
  std::uint16_t Port() const { return server_->Port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
};

// Collects an answer in memory, for handler tests without sockets.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const Headers& response_headers = {}) override;

  // The headers as they were when the status was written.
  const Headers& SentHeaders() const { return sent_headers_; }
  // 200 when only Write was called, 0 when nothing was written at all.
  int Code() const { return status_; }
  const std::string& Body() const { return body_; }
  int Writes() const { return writes_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
};

// A request as the server would build it from the method and target.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace vask::http::server::testing
