#include "vask/http/server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"

#ifdef SUNDREL_HTTP_HAVE_WS_ACCEPT
#include "vask/websocket/conn/beast_accept.h"
#endif

namespace vask::http::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Listeners and connections are protocol-neutral so that one server serves
// TCP and UNIX stream sockets alike.
using stream_protocol = asio::generic::stream_protocol;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Handler threads, started on demand up to a bound.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max) : max_(max < 1 ? 1 : max) {}
  ~WorkerPool() { Join(); }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < max_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs what is queued, then ends every thread.
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (stopping_) return;
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool IsInet(int family) { return family == AF_INET || family == AF_INET6; }

// "ip:port" for TCP peers; UNIX peers are unnamed, shown as "@".
std::string FormatEndpoint(const stream_protocol::endpoint& ep) {
  if (!IsInet(ep.protocol().family())) return "@";
  tcp::endpoint t;
  std::memcpy(t.data(), ep.data(), ep.size());
  t.resize(ep.size());
  return FormatEndpoint(t);
}

// Makes room for a UNIX listener at `path`: a socket file nobody accepts on
// any more is left over from a stopped server and removed; anything else
// there stays and is reported.
void ClearStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: the path exists and is no socket", path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0) throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: a server is listening there", path));
  if (err != ECONNREFUSED) {
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, std::strerror(err)));
  }
  ::unlink(path.c_str());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits a request target into raw path and raw query. Accepts the origin
// form ("/p?q"), the absolute form ("http://host/p?q") and "*".
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  if (target.empty()) return false;
  if (target == "*") {
    raw_path = "*";
    raw_query.clear();
    return true;
  }
  if (target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    auto rest = target.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      target = "/";
    } else if (rest[slash] == '?') {
      raw_path = "/";
      raw_query = std::string(rest.substr(slash + 1));
      return true;
    } else {
      target = rest.substr(slash);
    }
  }
  auto q = target.find('?');
  raw_path = std::string(target.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
        c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

// A value may not end the header line early: line breaks become spaces.
std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string PlainError(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), body.size(), body);
}

bool IsQuietNetError(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::eof || ec == bhttp::error::partial_message ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::error::broken_pipe;
}

class Session;

}  // namespace

class Server::Impl {
 public:
  Impl(ServerOptions options, Handler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        acceptor_(asio::make_strand(ioc_)),
        pool_(static_cast<std::size_t>(options_.max_handler_threads)),
        work_(asio::make_work_guard(ioc_)) {}

  ~Impl() { Stop(); }

  void Start();
  void StartTcp();
  void StartUnix();
  void DoAccept();
  void RemoveSocketFile();
  void Shutdown(std::chrono::milliseconds graceful, std::chrono::milliseconds cancel);
  void Stop();

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  const ServerOptions options_;
  const Handler handler_;
  asio::io_context ioc_;
  asio::basic_socket_acceptor<stream_protocol> acceptor_;
  // The socket file of a UNIX listener, removed on stop if still ours.
  bool socket_file_ = false;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  WorkerPool pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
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

namespace {

class ConnWriter;

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State { kIdle, kReading, kHandling, kClosed, kHijacked };

  Session(Server::Impl& srv, stream_protocol::socket socket) : srv_(srv), stream_(std::move(socket)) {
    beast::error_code ec;
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) family_ = local.protocol().family();
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }

  // Connections the server still held when it was destroyed end here.
  ~Session() {
    if (state_ != State::kClosed && state_ != State::kHijacked) Report(ConnState::kClosed);
  }

  bool IsUnix() const { return !IsInet(family_); }

  void Report(ConnState state) {
    if (!srv_.options_.conn_state) return;
    try {
      srv_.options_.conn_state(this, state);
    } catch (...) {
      // A failing observer must not take the connection down.
    }
  }

  void Begin() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoIdle(); });
  }

  // Runs on the strand: closes when idle (or always when `force`), and
  // triggers the request's stop token when `cancel`.
  void Notify(bool cancel, bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), cancel, force] {
      if (cancel) self->request_stop_.request_stop();
      if (self->state_ == State::kIdle || (force && self->state_ != State::kHijacked)) self->Close();
    });
  }

  // Blocking from a handler thread: sends bytes in order. Returns the error.
  beast::error_code SendBlocking(std::string bytes) {
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), &bytes, &done] {
      if (self->state_ != State::kHandling) {
        done.set_value(asio::error::not_connected);
        return;
      }
      auto timeout = self->srv_.options_.write_timeout;
      if (timeout.count() > 0) {
        self->stream_.expires_after(timeout);
      } else {
        self->stream_.expires_never();
      }
      asio::async_write(self->stream_, asio::buffer(bytes),
                        [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return asio::error::operation_aborted;
    }
  }

  // Blocking from a handler thread: takes the socket out of the session.
  std::optional<tcp::socket> Hijack() {
    std::promise<std::optional<tcp::socket>> done;
    auto fut = done.get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), &done] {
      if (self->state_ != State::kHandling) {
        done.set_value(std::nullopt);
        return;
      }
      self->stream_.expires_never();
      auto generic = self->stream_.release_socket();
      beast::error_code ec;
      tcp::socket sock(generic.get_executor());
      auto fd = generic.release(ec);
      if (!ec) sock.assign(self->family_ == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      self->state_ = State::kHijacked;
      self->Report(ConnState::kHijacked);
      self->srv_.Unregister(self.get());
      if (ec) {
        done.set_value(std::nullopt);
        return;
      }
      done.set_value(std::move(sock));
    });
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  const bhttp::request<bhttp::string_body>& BeastRequest() const { return beast_req_; }
  const std::string& Remote() const { return remote_; }
  Server::Impl& Srv() { return srv_; }

 private:
  void DoIdle() {
    if (state_ == State::kClosed) return;
    if (srv_.shutting_down_) {
      Close();
      return;
    }
    state_ = State::kIdle;
    if (!first_) Report(ConnState::kIdle);
    if (buffer_.size() > 0) {
      DoReadHeader();
      return;
    }
    stream_.expires_after(first_ ? srv_.options_.read_timeout : srv_.options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec || self->state_ == State::kClosed) {
                                self->Close();
                                return;
                              }
                              self->DoReadHeader();
                            });
  }

  void DoReadHeader() {
    state_ = State::kReading;
    Report(ConnState::kActive);
    first_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_.options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(srv_.options_.max_body_bytes);
    stream_.expires_after(srv_.options_.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      OnReadError(ec);
      return;
    }
    auto& msg = parser_->get();
    if (auto len = parser_->content_length(); len && *len > srv_.options_.max_body_bytes) {
      ReplyAndClose(413, "413 Request Entity Too Large");
      return;
    }
    if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
      ReplyAndClose(400, "400 Bad Request: missing required Host header");
      return;
    }
    if (beast::iequals(msg[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream_, asio::buffer(*cont),
                        [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->DoReadBody();
                        });
      return;
    }
    DoReadBody();
  }

  void DoReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) {
      ReplyAndClose(413, "413 Request Entity Too Large");
    } else if (ec == bhttp::error::header_limit) {
      ReplyAndClose(431, "431 Request Header Fields Too Large");
    } else if (IsQuietNetError(ec)) {
      Close();
    } else {
      ReplyAndClose(400, "400 Bad Request");
    }
  }

  void OnBody(beast::error_code ec);

  void ReplyAndClose(int status, std::string_view body) {
    state_ = State::kReading;
    auto bytes = std::make_shared<std::string>(PlainError(status, body));
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](beast::error_code, std::size_t) { self->Close(); });
  }

 public:
  // Back on the strand once the handler has returned.
  void OnResponseDone(bool keep_alive) {
    if (state_ == State::kHijacked || state_ == State::kClosed) return;
    if (!keep_alive || srv_.shutting_down_) {
      Close();
      return;
    }
    DoIdle();
  }

  void Close() {
    if (state_ == State::kClosed || state_ == State::kHijacked) return;
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(stream_protocol::socket::shutdown_send, ec);
    stream_.close();
    // Reported before the server can see the connection gone, so that an
    // observer never hears of it after Shutdown returned.
    Report(ConnState::kClosed);
    srv_.Unregister(this);
  }

  std::stop_source request_stop_;

 private:
  Server::Impl& srv_;
  beast::basic_stream<stream_protocol> stream_;
  int family_ = AF_UNSPEC;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> beast_req_;
  std::string remote_;
  State state_ = State::kIdle;
  bool first_ = true;
};

// The writer of one answer. Headers go out with the first bytes: an answer
// written in one piece gets a Content-Length, one written in several pieces
// streams as chunks (or until close for HTTP/1.0 clients).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Session& session, bool head, unsigned version, bool keep_alive)
      : session_(session), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) throw Error(Kind::kInvalid, fmt::format("invalid WriteHeader code {}", status));
    status_ = status;
    sent_headers_ = headers_;
  }

  void Write(std::string_view data) override {
    if (hijacked_) throw Error(Kind::kInvalid, "http: connection has been hijacked");
    if (status_ == 0) WriteHeader(200);
    if (failed_) throw Error(Kind::kUnavailable, "http: client connection lost");
    if (head_ || !BodyAllowed(status_)) {
      discarded_ += data.size();
      return;
    }
    if (data.empty()) return;
    if (declared_length_ == kUnknown && !header_sent_) ReadDeclaredLength();
    if (declared_length_ != kNone) {
      if (written_ + data.size() > declared_length_) {
        keep_alive_ = false;
        throw Error(Kind::kInvalid, "http: wrote more than the declared Content-Length");
      }
      std::string out;
      if (!header_sent_) out = HeadBytes(Framing::kLength, declared_length_);
      out.append(data);
      written_ += data.size();
      Send(std::move(out));
      return;
    }
    if (!header_sent_ && !has_pending_) {
      pending_.assign(data);
      has_pending_ = true;
      return;
    }
    std::string out;
    if (!header_sent_) out = StartStream();
    AppendPiece(out, data);
    Send(std::move(out));
  }

  void Flush() override {
    if (hijacked_ || failed_) return;
    if (status_ == 0) WriteHeader(200);
    if (header_sent_) return;
    if (declared_length_ == kUnknown) ReadDeclaredLength();
    if (head_ || !BodyAllowed(status_) || declared_length_ != kNone) {
      if (head_ || !BodyAllowed(status_)) return;  // the head goes out at the end, with its length
      Send(HeadBytes(Framing::kLength, declared_length_));
      return;
    }
    Send(StartStream());
  }

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const Headers& response_headers) override {
    if (status_ != 0 || hijacked_) throw Error(Kind::kInvalid, "websocket: response already written");
    const auto& req = session_.BeastRequest();
    if (!beast::websocket::is_upgrade(req)) {
      throw Error(Kind::kInvalid, "websocket: the client is not using the websocket protocol");
    }
    if (session_.IsUnix()) throw Error(Kind::kUnsupported, "websocket: not available on a UNIX socket listener");
#ifdef SUNDREL_HTTP_HAVE_WS_ACCEPT
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& [name, values] : response_headers.All()) {
      for (const auto& v : values) extra.emplace_back(name, v);
    }
    auto socket = session_.Hijack();
    if (!socket) throw Error(Kind::kUnavailable, "websocket: client connection lost");
    hijacked_ = true;
    return vask::websocket::conn::AcceptUpgrade(std::move(*socket), req, extra);
#else
    (void)response_headers;
    throw Error(Kind::kUnsupported, "websocket: upgrade is not available in this build");
#endif
  }

  // After the handler returned: completes the answer. Returns whether the
  // connection may serve another request.
  bool Finish() {
    if (hijacked_) return false;
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (declared_length_ == kUnknown && !header_sent_) ReadDeclaredLength();
    if (!header_sent_) {
      std::string out;
      if (head_) {
        std::size_t n = declared_length_ != kNone ? declared_length_ : discarded_;
        out = HeadBytes(n > 0 || declared_length_ != kNone ? Framing::kLength : Framing::kNone, n);
      } else if (!BodyAllowed(status_)) {
        out = HeadBytes(Framing::kNone, 0);
      } else if (declared_length_ != kNone) {
        // Declared but nothing written: the client waits for bytes that never come.
        if (declared_length_ > 0) keep_alive_ = false;
        out = HeadBytes(Framing::kLength, declared_length_);
      } else {
        out = HeadBytes(Framing::kLength, pending_.size());
        out.append(pending_);
      }
      Send(std::move(out));
      return !failed_ && keep_alive_;
    }
    if (framing_ == Framing::kChunked) Send("0\r\n\r\n");
    if (framing_ == Framing::kUntilClose) keep_alive_ = false;
    if (framing_ == Framing::kLength && written_ < declared_length_) keep_alive_ = false;
    return !failed_ && keep_alive_;
  }

  // A handler failed: answers 500 when nothing went out yet, else cuts the
  // connection so that the client sees a truncated answer.
  bool Fail() {
    if (hijacked_) return false;
    if (header_sent_ || failed_) {
      failed_ = true;
      return false;
    }
    headers_ = Headers();
    headers_.Set("Content-Type", "text/plain; charset=utf-8");
    headers_.Set("X-Content-Type-Options", "nosniff");
    status_ = 0;
    has_pending_ = false;
    pending_.clear();
    declared_length_ = kNone;
    WriteHeader(500);
    if (!head_) {
      pending_ = "Internal Server Error\n";
      has_pending_ = true;
    }
    return Finish();
  }

  bool hijacked() const { return hijacked_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  static constexpr std::size_t kNone = static_cast<std::size_t>(-2);

  void ReadDeclaredLength() {
    declared_length_ = kNone;
    auto v = sent_headers_.Get("Content-Length");
    if (v.empty() || v.size() > 18) return;
    std::size_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    declared_length_ = n;
  }

  std::string StartStream() {
    framing_ = version_ >= 11 ? Framing::kChunked : Framing::kUntilClose;
    if (framing_ == Framing::kUntilClose) keep_alive_ = false;
    std::string out = HeadBytes(framing_, 0);
    if (has_pending_) {
      AppendPiece(out, pending_);
      pending_.clear();
      has_pending_ = false;
    }
    return out;
  }

  void AppendPiece(std::string& out, std::string_view data) {
    if (framing_ == Framing::kChunked) {
      out += fmt::format("{:x}\r\n", data.size());
      out.append(data);
      out += "\r\n";
    } else {
      out.append(data);
    }
  }

  std::string HeadBytes(Framing framing, std::size_t length) {
    header_sent_ = true;
    if (framing_ == Framing::kNone) framing_ = framing;
    if (session_.Srv().shutting_down_) keep_alive_ = false;
    auto conn = sent_headers_.Get("Connection");
    if (beast::iequals(conn, "close")) keep_alive_ = false;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                  std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_))));
    for (const auto& [name, values] : sent_headers_.All()) {
      if (!ValidHeaderName(name) || name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") {
        continue;
      }
      for (const auto& v : values) out += fmt::format("{}: {}\r\n", name, SafeHeaderValue(v));
    }
    if (!sent_headers_.Has("Date")) out += fmt::format("Date: {}\r\n", HttpDate());
    if (framing == Framing::kLength) out += fmt::format("Content-Length: {}\r\n", length);
    if (framing == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  void Send(std::string bytes) {
    if (failed_) throw Error(Kind::kUnavailable, "http: client connection lost");
    auto ec = session_.SendBlocking(std::move(bytes));
    if (ec) {
      failed_ = true;
      throw Error(Kind::kUnavailable, fmt::format("http: write to client failed: {}", ec.message()));
    }
  }

  Session& session_;
  const bool head_;
  const unsigned version_;
  bool keep_alive_;
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool has_pending_ = false;
  std::string pending_;
  std::size_t discarded_ = 0;
  std::size_t declared_length_ = kUnknown;
  std::size_t written_ = 0;
  Framing framing_ = Framing::kNone;
};

void Session::OnBody(beast::error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec) {
    OnReadError(ec);
    return;
  }
  beast_req_ = parser_->release();
  parser_.reset();

  Request req;
  req.method = std::string(beast_req_.method_string());
  req.target = std::string(beast_req_.target());
  if (!SplitTarget(req.target, req.raw_path, req.raw_query) || !DecodePath(req.raw_path, req.path)) {
    ReplyAndClose(400, "400 Bad Request");
    return;
  }
  for (const auto& field : beast_req_) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.host = std::string(beast_req_[bhttp::field::host]);
  req.remote_addr = remote_;
  req.body = std::move(beast_req_.body());
  request_stop_ = std::stop_source();
  req.context = srv_.options_.base_context.WithStopToken(request_stop_.get_token());

  state_ = State::kHandling;
  stream_.expires_never();
  unsigned version = beast_req_.version();
  bool keep_alive = beast_req_.keep_alive();
  srv_.pool_.Submit([self = shared_from_this(), req = std::move(req), version, keep_alive]() mutable {
    auto& srv = self->Srv();
    ConnWriter writer(*self, req.method == "HEAD", version, keep_alive);
    bool reuse = false;
    try {
      srv.handler_(writer, req);
      reuse = writer.Finish();
    } catch (const std::exception& e) {
      if (!writer.hijacked()) {
        srv.options_.logger.Errorf("http: handler of {} {} failed: {}", req.method, req.target, e.what());
      }
      try {
        reuse = writer.Fail();
      } catch (...) {
        reuse = false;
      }
    } catch (...) {
      srv.options_.logger.Errorf("http: handler of {} {} failed", req.method, req.target);
      try {
        reuse = writer.Fail();
      } catch (...) {
        reuse = false;
      }
    }
    asio::post(self->stream_.get_executor(), [self, reuse] { self->OnResponseDone(reuse); });
  });
}

}  // namespace

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  sessions_[s.get()] = s;
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  if (sessions_.empty()) cv_.notify_all();
}

void Server::Impl::Start() {
  std::lock_guard lock(start_mu_);
  if (started_) throw Error(Kind::kConflict, "http: server already started");
  if (!options_.unix_socket.empty()) {
    StartUnix();
  } else {
    StartTcp();
  }
  started_ = true;
  int n = options_.io_threads < 1 ? 1 : options_.io_threads;
  for (int i = 0; i < n; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
  asio::dispatch(acceptor_.get_executor(), [this] { DoAccept(); });
}

void Server::Impl::StartTcp() {
  beast::error_code ec;
  auto addr = asio::ip::make_address(options_.address, ec);
  if (ec) throw Error(Kind::kInvalid, fmt::format("http: bad listen address \"{}\": {}", options_.address, ec.message()));
  stream_protocol::endpoint ep{tcp::endpoint(addr, options_.port)};
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw Error(Kind::kUnavailable,
                fmt::format("http: listen on {}:{} failed: {}", options_.address, options_.port, ec.message()));
  }
  auto local = acceptor_.local_endpoint();
  tcp::endpoint bound;
  std::memcpy(bound.data(), local.data(), local.size());
  bound.resize(local.size());
  port_ = bound.port();
}

void Server::Impl::StartUnix() {
  const std::string& path = options_.unix_socket;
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
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, stream_protocol::socket socket) {
    if (shutting_down_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: try again shortly.
      options_.logger.Warnf("http: accept failed: {}", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { DoAccept(); });
      return;
    }
    beast::error_code ignored;
    if (options_.unix_socket.empty()) socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    Register(session);
    session->Report(ConnState::kNew);
    session->Begin();
    DoAccept();
  });
}

void Server::Impl::Shutdown(std::chrono::milliseconds graceful, std::chrono::milliseconds cancel) {
  {
    std::lock_guard lock(start_mu_);
    if (!started_ || shutting_down_.exchange(true)) return;
  }
  std::promise<void> closed;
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
    for (auto& s : live) s->Notify(cancel_requests, force);
  };
  auto wait_empty = [this](std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return sessions_.empty(); });
  };

  notify_all(false, false);
  if (wait_empty(graceful)) return;
  std::size_t remaining;
  {
    std::lock_guard lock(mu_);
    remaining = sessions_.size();
  }
  notify_all(true, false);
  wait_empty(cancel);
  notify_all(true, true);
  throw Error(Kind::kTimeout, fmt::format("http: graceful shutdown timed out with {} connections open", remaining));
}

void Server::Impl::Stop() {
  if (stopped_) return;
  stopped_ = true;
  try {
    Shutdown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  } catch (const std::exception&) {
  }
  pool_.Join();
  work_.reset();
  ioc_.stop();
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
  if (impl_->options_.address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", impl_->options_.address, Port());
  }
  return fmt::format("{}:{}", impl_->options_.address, Port());
}

void Server::Shutdown(std::chrono::milliseconds graceful_timeout, std::chrono::milliseconds cancel_timeout) {
  impl_->Shutdown(graceful_timeout, cancel_timeout);
}

}  // namespace vask::http::server
