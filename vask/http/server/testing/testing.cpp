/*
 * Gives HTTP tests a blocking client, a raw byte connection, a load generator, an in-process
 * server and an in-memory response writer. The client and the raw connection each own one blocking
 * loopback socket and keep received but unused bytes between calls, so the order of calls on one
 * object matters. The load generator instead runs callback chains on a single thread, all adding
 * to one result. Socket failures in the blocking helpers mostly surface as errors of kind
 * kUnavailable. The recorder and the request builder need no socket, so a handler can be called
 * directly.
 */
#include "vask/http/server/testing/testing.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/hex.h"

namespace vask::http::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The remainder goes into tv_usec, which has to stay below one million: 1500 ms becomes 1 s and
// 500000 us. Zero in both fields means no time-out to the socket options.
void SetTimeouts(tcp::socket& s, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

tcp::socket Connect(asio::io_context& ioc, std::uint16_t port, std::chrono::milliseconds timeout) {
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) throw Error(Kind::kUnavailable, fmt::format("connect to 127.0.0.1:{} failed: {}", port, ec.message()));
  SetTimeouts(s, timeout);
  return s;
}

}  // namespace

// ioc is declared before socket so that it is destroyed after it; the socket refers to its
// context.
struct Client::Impl {
  std::uint16_t port;
  std::chrono::milliseconds timeout;
  asio::io_context ioc;
  std::optional<tcp::socket> socket;
  beast::flat_buffer buffer;
  int connections = 0;
  bool server_closes = false;

  // Runs before each request. Leftover bytes of the old connection must go, or they would be
  // parsed as the start of the next answer. If Connect throws, socket stays empty and nothing is
  // counted, so the next call tries again.
  void Ensure() {
    if (socket && !server_closes) return;
    socket.reset();
    buffer.clear();
    socket.emplace(Connect(ioc, port, timeout));
    server_closes = false;
    ++connections;
  }
};

Client::Client(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->timeout = timeout;
}

Client::~Client() = default;

// A failed write or read drops the socket and throws without repeating the request; the next call
// then starts on a new connection.
ClientResponse Client::Do(std::string_view method, std::string_view target, const Headers& headers,
                          std::string_view body) {
  impl_->Ensure();
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  if (!headers.Has("Host")) req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", impl_->port));
  // insert keeps repeated fields as separate lines, where set would leave only the last value.
  for (const auto& [name, values] : headers.All()) {
    for (const auto& v : values) req.insert(name, v);
  }
  req.body() = std::string(body);
  // Framing headers given by the caller are left alone, so a test can choose its own. An empty
  // body gets no Content-Length here.
  if (!body.empty() && !headers.Has("Content-Length") && !headers.Has("Transfer-Encoding")) {
    req.prepare_payload();
  }
  // A signal (such as the broadcast that lowers capabilities in every
  // thread) interrupts a blocking call on a socket with a time-out instead
  // of restarting it; the serializer and the parser keep their place.
  beast::error_code ec;
  bhttp::request_serializer<bhttp::string_body> serializer(req);
  do {
    ec = {};
    bhttp::write(*impl_->socket, serializer, ec);
  } while (ec == beast::errc::interrupted && !serializer.is_done());
  if (ec) {
    impl_->socket.reset();
    throw Error(Kind::kUnavailable, fmt::format("write request failed: {}", ec.message()));
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Without this, the parser's default limit would turn a large answer into a read error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length but carries no body; the parser would
  // otherwise wait for bytes that never come.
  parser.skip(method == "HEAD");
  do {
    ec = {};
    bhttp::read(*impl_->socket, impl_->buffer, parser, ec);
  } while (ec == beast::errc::interrupted && !parser.is_done());
  if (ec) {
    impl_->socket.reset();
    throw Error(Kind::kUnavailable, fmt::format("read response failed: {}", ec.message()));
  }
  auto res = parser.release();
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  // The socket is kept until the next Ensure, so LocalAddr still describes the connection that
  // carried this answer.
  if (!res.keep_alive()) impl_->server_closes = true;
  return out;
}

int Client::Connections() const { return impl_->connections; }

std::string Client::LocalAddr() const {
  if (!impl_->socket) return {};
  beast::error_code ec;
  auto ep = impl_->socket->local_endpoint(ec);
  if (ec) return {};
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void Client::Close() {
  impl_->socket.reset();
  impl_->buffer.clear();
}

ClientResponse Do(std::uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                  std::string_view body) {
  Client c(port);
  return c.Do(method, target, headers, body);
}

// data holds bytes received but not yet returned. ReadUntil, ReadAll and PeerClosed share it, so
// bytes read by one are available to the next.
struct RawConn::Impl {
  asio::io_context ioc;
  std::optional<tcp::socket> socket;
  std::string data;
};

RawConn::RawConn(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->socket.emplace(Connect(impl_->ioc, port, timeout));
}

RawConn::~RawConn() = default;

void RawConn::Send(std::string_view bytes) {
  beast::error_code ec;
  asio::write(*impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) throw Error(Kind::kUnavailable, fmt::format("raw write failed: {}", ec.message()));
}

// Searches all of data after each read, so a marker split over two reads is found. With "ab\r\ncd"
// buffered and the marker "\r\n", it returns "ab\r\n" and leaves "cd" for the next call. When it
// throws, the bytes stay in data.
std::string RawConn::ReadUntil(std::string_view marker) {
  for (;;) {
    auto pos = impl_->data.find(marker);
    if (pos != std::string::npos) {
      std::string out = impl_->data.substr(0, pos + marker.size());
      impl_->data.erase(0, pos + marker.size());
      return out;
    }
    char buf[4096];
    beast::error_code ec;
    std::size_t n = impl_->socket->read_some(asio::buffer(buf), ec);
    if (ec == beast::errc::interrupted) continue;
    if (ec) {
      throw Error(Kind::kUnavailable,
                  fmt::format("raw read failed before \"{}\": {} (got \"{}\")", marker, ec.message(), impl_->data));
    }
    impl_->data.append(buf, n);
  }
}

// Any error but an interruption ends the loop, so a reset looks the same as an orderly close.
std::string RawConn::ReadAll() {
  for (;;) {
    char buf[4096];
    beast::error_code ec;
    std::size_t n = impl_->socket->read_some(asio::buffer(buf), ec);
    if (ec == beast::errc::interrupted) continue;
    if (ec) break;
    impl_->data.append(buf, n);
  }
  std::string out;
  out.swap(impl_->data);
  return out;
}

void RawConn::ShutdownSend() {
  beast::error_code ec;
  impl_->socket->shutdown(tcp::socket::shutdown_send, ec);
}

// Bytes that arrive while waiting are kept for later reads, and waiting then goes on. Only end of
// stream or a reset counts as closed.
bool RawConn::PeerClosed() {
  for (;;) {
    char buf[4096];
    beast::error_code ec;
    std::size_t n = impl_->socket->read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    if (ec == beast::errc::interrupted) continue;
    if (ec) return false;  // time-out: still open
    impl_->data.append(buf, n);
  }
}

namespace {

// One connection of a load run: request, answer, again.
class LoadConn : public std::enable_shared_from_this<LoadConn> {
 public:
  // result is held by reference and must outlive the connection. The counters need no lock because
  // one thread runs all the handlers.
  LoadConn(asio::io_context& ioc, std::uint16_t port, int requests, std::string_view target,
           std::chrono::milliseconds timeout, LoadResult& result)
      : stream_(ioc), port_(port), left_(requests), timeout_(timeout), result_(result) {
    req_.method(bhttp::verb::get);
    req_.target(target);
    req_.version(11);
    req_.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  }

  // Each pending handler holds a shared pointer to this object. Once a chain starts no further
  // operation, the last pointer goes and the socket closes with it.
  void Start() {
    stream_.expires_after(timeout_);
    stream_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_),
                          [self = shared_from_this()](beast::error_code ec) {
                            if (ec) return self->Fail();
                            self->Next();
                          });
  }

 private:
  // left_ counts requests not yet sent: with 2, it drops to 1, then 0, and the third call shuts
  // the connection down.
  void Next() {
    if (left_ == 0) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    --left_;
    // One deadline covers both the write and the read of the answer.
    stream_.expires_after(timeout_);
    bhttp::async_write(stream_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Fail();
      // A parser handles one message only, so each answer gets a new one; buffer_ stays, as it may
      // hold bytes beyond the last answer.
      self->res_.emplace();
      self->res_->body_limit(boost::none);
      bhttp::async_read(self->stream_, self->buffer_, *self->res_,
                        [self](beast::error_code ec, std::size_t) {
                          if (ec) return self->Fail();
                          if (self->res_->get().result_int() == 200) {
                            ++self->result_.ok;
                          } else {
                            ++self->result_.other;
                          }
                          // The answer just read is already counted. If the server closes after
                          // the first of 3 requests, that adds one answer and one failure; the 2
                          // unsent requests are not counted.
                          if (!self->res_->get().keep_alive() && self->left_ > 0) return self->Fail();
                          self->Next();
                        });
    });
  }

  void Fail() { ++result_.failed; }

  beast::tcp_stream stream_;
  std::uint16_t port_;
  int left_;
  std::chrono::milliseconds timeout_;
  LoadResult& result_;
  bhttp::request<bhttp::empty_body> req_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> res_;
};

}  // namespace

LoadResult KeepAliveLoad(std::uint16_t port, int connections, int requests, std::string_view target,
                         std::chrono::milliseconds timeout) {
  LoadResult result;
  asio::io_context ioc;
  for (int i = 0; i < connections; ++i) {
    // Start only begins the connect; handlers run inside ioc.run(), which returns when no
    // connection has work left.
    std::make_shared<LoadConn>(ioc, port, requests, target, timeout, result)->Start();
  }
  auto start = std::chrono::steady_clock::now();
  ioc.run();
  result.elapsed = std::chrono::steady_clock::now() - start;
  return result;
}

int ProcessThreads() {
  int n = 0;
  // Linux lists one directory here per thread of the process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void RaiseDescriptorLimit(int want) {
  rlimit lim{};
  auto n = static_cast<rlim_t>(want);
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= n) return;
  // Never exceeds the hard limit: wanting 10000 with a hard limit of 4096 gives 4096. A limit that
  // is already high enough is not lowered.
  lim.rlim_cur = std::min(n, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Overrides the caller's address and port; port 0 lets the system pick a free one, which Port()
// reports.
TestServer::TestServer(Handler handler, ServerOptions options) {
  options.address = "127.0.0.1";
  options.port = 0;
  server_ = std::make_unique<Server>(std::move(options), std::move(handler));
  server_->Start();
}

// An exception leaving a destructor would end the test process, so a failed shutdown is swallowed.
TestServer::~TestServer() {
  try {
    server_->Shutdown(std::chrono::seconds(5), std::chrono::seconds(1));
  } catch (const std::exception&) {
  }
}

// The first status wins. Headers are copied at that moment, so later changes through Header() do
// not show in SentHeaders().
void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = headers_;
}

// Even an empty write fixes the status at 200 and counts as a write.
void ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  ++writes_;
}

std::unique_ptr<vask::websocket::conn::Conn> ResponseRecorder::UpgradeWebsocket(const Headers&) {
  throw Error(Kind::kUnsupported, "websocket: a recorder cannot be upgraded");
}

// Splits at the first '?' before decoding, so an encoded "%3F" stays in the path. "/a%20b?x=1?y"
// gives raw_path "/a%20b", path "/a b" and raw_query "x=1?y".
Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  auto q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.path = vask::strings::PercentDecodeLenient(r.raw_path);
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  r.body = std::move(body);
  return r;
}

}  // namespace vask::http::server::testing
