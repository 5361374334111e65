/*
 * Runs a blocking HTTP/1.1 server over TLS: one thread accepts, and each connection gets a task
 * that does the handshake and then answers requests one after another. Construction loads the
 * certificate and binds the port, Serve starts accepting, and Shutdown ends the accept thread,
 * wakes idle connections and waits for busy ones. A request passes from OpenSSL through Beast's
 * parser to the handler, whose answer is held in memory and written afterwards. The connection map
 * and the stop flags are shared between these threads under one mutex.
 */
#include "internal/uploadserver/tls_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/http/server/buffered_writer.h"
#include "vask/strings/hex.h"
#include "vask/workers/task_group.h"

namespace sundrel::uploadserver {
namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using vask::errors::Error;
using vask::errors::Kind;
using vask::http::server::BodyReader;
using vask::http::server::Headers;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

// Takes the oldest entry of this thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a stale one. With an empty queue, errno supplies the text.
std::string SslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::strerror(errno);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// 1500 ms becomes 1 s and 500000 µs. For the socket a zero means no timeout at all.
void SetTimeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A blocking TLS connection as Beast's parser reads it.
struct SslStream {
  SSL* ssl;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::size_t n = 0;
      // Returning after the first buffer that gets data is enough for read_some; callers must
      // expect fewer bytes than they asked for.
      if (SSL_read_ex(ssl, b.data(), b.size(), &n) == 1) return n;
      const int err = SSL_get_error(ssl, 0);
      ERR_clear_error();
      // Only a TLS close message counts as a regular end. A timeout, a reset or a socket closed
      // without that message becomes connection_aborted.
      if (err == SSL_ERROR_ZERO_RETURN) {
        ec = net::error::eof;
      } else {
        ec = net::error::connection_aborted;
      }
      return 0;
    }
    return 0;
  }
  // Beast's synchronous stream interface asks for this throwing form next to the one with an error
  // code.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

using Parser = http::request_parser<http::buffer_body>;

// A body pulled through the parser as the handler asks for it.
class ParsedBody final : public BodyReader {
 public:
  ParsedBody(SslStream& stream, boost::beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}
  // Lets the parser write straight into the caller's memory. For a non-zero size, 0 means the end
  // of the body; failures are thrown.
  std::size_t Read(char* data, std::size_t size) override {
    // A pass may consume only chunk framing and yield no data. The loop then goes on, because
    // returning 0 would look like the end of the body.
    while (size > 0 && !parser_.is_done()) {
      parser_.get().body().data = data;
      parser_.get().body().size = size;
      boost::beast::error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      // need_buffer is the parser's sign that the caller's memory is full, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers the size to the space left: of 1024 bytes offered with 1000 left, 24
      // were filled.
      const std::size_t got = size - parser_.get().body().size;
      if (ec) {
        // Remembered even if the handler swallows the exception, so that Serve does not reuse the
        // connection.
        failed_ = true;
        if (ec == net::error::eof || ec == net::error::connection_aborted) {
          throw Error(Kind::kUnavailable, "read request body: the client is gone or stopped sending");
        }
        throw Error(Kind::kInvalid, "read request body: " + ec.message());
      }
      if (got > 0) return got;
    }
    return 0;
  }
  bool Failed() const { return failed_; }

 private:
  SslStream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  bool failed_ = false;
};

// Holds the answer until the handler returns.
class HeldAnswer final : public vask::http::server::BufferedWriter {
 public:
  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const Headers&) override {
    throw Error(Kind::kInvalid, "websockets are not served here");
  }
};

// Path and query of an origin-form target; false for any other form or a
// malformed escape.
bool FillTarget(Request& r) {
  // "/a%20b?x=1" gives raw_path "/a%20b", path "/a b" and raw_query "x=1"; the query stays
  // encoded.
  if (r.target.empty() || r.target.front() != '/') return false;
  const auto q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  r.raw_query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  r.path.clear();
  auto path = vask::strings::PercentDecode(r.raw_path);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

// Numeric flags avoid a name lookup that could block. IPv6 gets brackets, as in "[::1]:443", to
// set its colons apart from the port's; an address that cannot be read gives an empty string.
std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// False also covers a send timeout. Part of the data may have gone out by then, so the connection
// cannot carry another answer.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl, data.data(), data.size(), &n) != 1) {
      ERR_clear_error();
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}

bool SendAnswer(SSL* ssl, int status, const Headers& headers, const std::string& body, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                std::string_view(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))));
  for (const auto& [name, values] : headers.All()) {
    // Framing is decided here from the held body; a handler's own values could contradict it and
    // make the client misread where the answer ends.
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    for (const auto& v : values) out += fmt::format("{}: {}\r\n", name, v);
  }
  // Clients expect no body after these statuses and would take its bytes for the start of the next
  // answer on a kept connection.
  const bool bodiless = status == 204 || status == 304 || status < 200;
  if (!bodiless) out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodiless) out += body;
  return WriteAll(ssl, out);
}

// For requests turned away before the handler. Part of the request may still be unread, so the
// answer announces the close and each caller returns right after it.
bool SendPlain(SSL* ssl, int status) { return SendAnswer(ssl, status, Headers(), "", true); }

}  // namespace

struct TlsHttpServer::Impl {
  TlsServeOptions options;
  vask::http::server::Handler handler;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // Shutdown writes to this eventfd to get the accept thread out of poll. It is not read back, so
  // it stays signalled.
  int wake_fd = -1;
  int port = 0;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;  // signals a connection that has closed
  // An entry is added before the connection's task starts and removed under the same lock that
  // closes the descriptor, so Shutdown cannot hit a number the system has already given to another
  // socket.
  std::map<int, bool> conns;  // descriptor -> waiting for its next request
  bool stopping = false;
  bool shut = false;
  // A task per connection; last, so that they end before the rest goes.
  vask::workers::TaskGroup connections;

  // Also cleans up after a constructor that failed halfway: only what was actually opened is
  // released.
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void MakeContext() {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw Error(Kind::kInternal, "create TLS context: " + SslError());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Without the server preference the client's order would choose the suite.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // OpenSSL keeps the suites of TLS 1.2 and of TLS 1.3 in separate lists, hence two calls.
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1) {
      throw Error(Kind::kInternal, "set cipher suites: " + SslError());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
      throw Error(Kind::kInvalid, fmt::format("load certificate {}: {}", options.cert_file, SslError()));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw Error(Kind::kInvalid, fmt::format("load private key {}: {}", options.key_file, SslError()));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      throw Error(Kind::kInvalid, "the private key does not match the certificate: " + SslError());
    }
  }

  static int BindOne(const addrinfo* ai) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Listen asks for port 0, so the number the system chose has to be read back from the socket.
  static int PortOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  void Listen() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The address must be numeric, so no name lookup takes place; a host name fails with an Error.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (const int rc = ::getaddrinfo(options.address.c_str(), "0", &hints, &res); rc != 0) {
      throw Error(Kind::kUnavailable, fmt::format("listen on {}: {}", options.address, ::gai_strerror(rc)));
    }
    listen_fd = BindOne(res);
    // While the first socket holds the previous run's port, a second bind
    // cannot get it.
    if (listen_fd >= 0 && options.avoid_port != 0 && PortOf(listen_fd) == options.avoid_port) {
      const int other = BindOne(res);
      ::close(listen_fd);
      listen_fd = other;
    }
    // freeaddrinfo may change errno, which the message below needs.
    const int saved = errno;
    ::freeaddrinfo(res);
    if (listen_fd < 0) {
      throw Error(Kind::kUnavailable, fmt::format("listen on {}: {}", options.address, std::strerror(saved)));
    }
    port = PortOf(listen_fd);
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) throw Error(Kind::kInternal, fmt::format("eventfd: {}", std::strerror(errno)));
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        options.log.Errorf("failed to serve: poll: {}", std::strerror(errno));
        return;
      }
      // Checked before the listener, so a stop wins over a connection that arrives at the same
      // moment.
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        // Out of descriptors and the like: the listener stays; try again soon.
        options.log.Errorf("failed to serve: accept: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      {
        // One lock spans the stop check and the entry, so a connection is either closed here or
        // visible to Shutdown. It counts as waiting until its first request begins, which lets a
        // stop cut a handshake short.
        std::lock_guard l(mu);
        if (stopping) {
          ::close(fd);
          return;
        }
        conns[fd] = true;
      }
      // Paired with the -1 at the end of Connection, whether or not the handshake succeeds. Both
      // calls are made without holding mu.
      if (options.on_connection) options.on_connection(+1);
      connections.Start([this, fd](std::stop_token st) { Connection(fd, std::move(st)); });
    }
  }

  // Marks the connection waiting or working; false when the server stops.
  bool MarkIdle(int fd, bool idle) {
    std::lock_guard l(mu);
    conns[fd] = idle;
    return !stopping;
  }

  void Connection(int fd, std::stop_token stop) {
    // A peer gone mid-answer makes writes fail with EPIPE rather than
    // raise SIGPIPE; the signal a write causes is this thread's own.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before SSL_accept, so a peer that stalls in the handshake cannot hold the task forever.
    SetTimeout(fd, SO_RCVTIMEO, options.read_timeout);
    SetTimeout(fd, SO_SNDTIMEO, options.read_timeout);
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      Serve(fd, ssl, stop);
    } else {
      options.log.Debugf("tls handshake failed: {}", SslError());
    }
    // SSL_set_fd leaves the descriptor to the caller, so it is closed separately below.
    if (ssl != nullptr) SSL_free(ssl);
    if (options.on_connection) options.on_connection(-1);
    std::lock_guard l(mu);
    conns.erase(fd);
    ::close(fd);
    cv.notify_all();
  }

  void Serve(int fd, SSL* ssl, const std::stop_token& stop) {
    SslStream stream{ssl};
    boost::beast::flat_buffer buffer;
    const std::string peer = PeerOf(fd);
    for (bool first = true;; first = false) {
      // The first request has the read timeout set by Connection to arrive; later ones get the
      // keep-alive time.
      if (!first) {
        if (options.keep_alive.count() <= 0) return;
        SetTimeout(fd, SO_RCVTIMEO, options.keep_alive);
      }
      // The mark and the stop check share one lock: Shutdown either finds the connection waiting
      // and cuts it, or is noticed here.
      if (!MarkIdle(fd, true)) return;
      // Bytes read past the previous request may already hold the next one; waiting on the socket
      // would then block for data that has come.
      if (buffer.size() == 0) {
        boost::beast::error_code ec;
        const std::size_t n = stream.read_some(buffer.prepare(4096), ec);
        if (ec || n == 0) return;
        buffer.commit(n);
      }
      MarkIdle(fd, false);  // a request that has begun to arrive may finish during a stop
      SetTimeout(fd, SO_RCVTIMEO, options.read_timeout);

      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      // The parser's own limit would also stop large PATCH bodies; the other methods are limited
      // by the checks below.
      parser.body_limit(boost::none);
      boost::beast::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) {
        // Too large a head gets 431 and a malformed one 400. A peer that is gone or timed out gets
        // no answer.
        if (ec == http::error::header_limit) SendPlain(ssl, 431);
        else if (ec != net::error::eof && ec != net::error::connection_aborted) SendPlain(ssl, 400);
        return;
      }
      const auto& head = parser.get();
      Request r;
      r.method = std::string(head.method_string());
      r.target = std::string(head.target());
      if (!FillTarget(r)) {
        SendPlain(ssl, 400);
        return;
      }
      for (const auto& field : head) r.headers.Add(std::string(field.name_string()), std::string(field.value()));
      r.host = std::string(head[http::field::host]);
      r.remote_addr = peer;
      // Through this token Shutdown can ask a handler that is still running to end.
      r.context = vask::ctx::Background().WithStopToken(stop);

      ParsedBody body(stream, buffer, parser);
      // A PATCH body is streamed to the handler without a size limit; any other body is read into
      // memory before the handler runs.
      if (r.method == "PATCH") {
        r.body_reader = &body;
      } else if (!parser.is_done()) {
        // A declared length is refused before anything is read. A chunked body declares none, so
        // the loop also checks the running total.
        if (parser.content_length() && *parser.content_length() > options.max_body_bytes) {
          SendPlain(ssl, 413);
          return;
        }
        try {
          char piece[16 * 1024];
          for (std::size_t n; (n = body.Read(piece, sizeof piece)) > 0;) {
            if (r.body.size() + n > options.max_body_bytes) {
              SendPlain(ssl, 413);
              return;
            }
            r.body.append(piece, n);
          }
        } catch (const std::exception&) {
          return;
        }
      }

      HeldAnswer w;
      try {
        handler(w, r);
      } catch (const std::exception& e) {
        options.log.Errorf("handler of {} {} err: {}", r.method, r.path, e.what());
        // If the handler wrote its header before throwing, its status stands and what it wrote so
        // far is sent.
        if (!w.HeaderWritten()) w.WriteHeader(500);
      }
      if (!w.HeaderWritten()) w.WriteHeader(200);
      // Unread body bytes would be parsed as the next request, so a handler that answers before
      // the end of the body costs the client its connection.
      bool keep = parser.keep_alive() && parser.is_done() && !body.Failed() && options.keep_alive.count() > 0;
      {
        std::lock_guard l(mu);
        // Checked again after the handler, so that an answer given during a stop announces the
        // close.
        keep = keep && !stopping;
      }
      if (!SendAnswer(ssl, w.Status(), w.Header(), w.Body(), !keep) || !keep) return;
    }
  }

  bool Shutdown(std::chrono::milliseconds graceful) {
    std::unique_lock l(mu);
    if (shut) {
      // A repeated call only waits for the connections the first one is ending; its result does
      // not tell whether they ended in time.
      cv.wait_for(l, graceful + std::chrono::seconds(5), [&] { return conns.empty(); });
      return true;
    }
    shut = stopping = true;
    const std::uint64_t one = 1;
    if (wake_fd >= 0 && ::write(wake_fd, &one, sizeof one) < 0) options.log.Errorf("wake acceptor: {}", std::strerror(errno));
    // The accept thread takes mu to register a connection, so joining it with the lock held could
    // block both for good.
    l.unlock();
    if (acceptor.joinable()) acceptor.join();
    l.lock();
    // No connection can be added now that the accept thread has ended. Shutting the socket down
    // wakes a blocked read, and the connection's own task then closes the descriptor.
    for (const auto& [fd, idle] : conns) {
      if (idle) ::shutdown(fd, SHUT_RDWR);
    }
    const bool in_time = cv.wait_for(l, graceful, [&] { return conns.empty(); });
    if (!in_time) {
      for (const auto& [fd, idle] : conns) ::shutdown(fd, SHUT_RDWR);
    }
    // Ending tasks need mu to remove themselves from the map, so it must be free while they are
    // waited for.
    l.unlock();
    // With their sockets closed, the requests still running fail their
    // reads and writes; their context is stopped too.
    connections.Stop();
    return in_time;
  }
};

TlsHttpServer::TlsHttpServer(TlsServeOptions options, vask::http::server::Handler handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  // Both steps throw when the certificate, the key or the address cannot be used; no thread exists
  // at that point.
  impl_->MakeContext();
  impl_->Listen();
}

// No grace is given here: requests still running are cut, so a caller that wants them finished has
// to call Shutdown first.
TlsHttpServer::~TlsHttpServer() { Shutdown(std::chrono::milliseconds(0)); }

int TlsHttpServer::Port() const { return impl_->port; }

void TlsHttpServer::Serve() {
  // Under mu a start cannot slip in behind a Shutdown that has set `stopping`. A repeated call, or
  // one after a shutdown, does nothing.
  std::lock_guard l(impl_->mu);
  if (impl_->acceptor.joinable() || impl_->stopping) return;
  // The thread holds its own reference, so the state lives at least as long as the accept loop.
  impl_->acceptor = std::thread([impl = impl_] { impl->AcceptLoop(); });
}

bool TlsHttpServer::Shutdown(std::chrono::milliseconds graceful) { return impl_->Shutdown(graceful); }

}  // namespace sundrel::uploadserver
