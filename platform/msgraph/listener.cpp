/*
 * Accepts TCP connections and answers HTTP/1.1 requests on them through one handler, over TLS when
 * a context was loaded beforehand. Start binds the socket and launches the accept thread, which
 * gives each accepted connection its own thread running Serve. Serve wraps the socket in a Conn,
 * parses requests from a growing buffer, calls the handler and writes its answer, cutting it short
 * or stalling when the answer asks for that. The accept and connection threads share the stop flag
 * and, under the mutex, the list of open sockets. EnableTls has to come before Start, because the
 * serving threads read the TLS context without a lock.
 */
#include "platform/msgraph/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace sundrel::platform::msgraph {

namespace {

// Turns "%41" into "A". A percent sign without two hex digits after it is copied as it stands, so
// "50%" and "%zz" come out unchanged and std::stoi never sees text it would throw on. A plus sign
// is not turned into a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A status outside the table, such as the 421 the rclone test front gives for an unknown host,
// gets the neutral word "Status". Clients act on the number, not on this phrase.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // With a null context the connection stays plain. Otherwise the handshake runs right here, on
  // the connection's own thread, so a slow client does not hold up the accept loop. After a failed
  // handshake ssl_ is null again, which the other methods read as a plain socket, so the caller
  // must check Failed() before using the connection.
  Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx == nullptr) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
    if (SSL_accept(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      failed_ = true;
    }
  }
  ~Conn() { Close(); }
  // Ends the TLS session; the caller closes the socket afterwards.
  void Close() {
    // Clearing the pointer makes a second call do nothing, which lets Serve close early and the
    // destructor run afterwards.
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Failed() const { return failed_; }

  // End of stream and errors both come back as zero or less, and the caller treats them alike.
  ssize_t Read(char* buf, std::size_t size) {
    if (ssl_ == nullptr) return ::recv(fd_, buf, size, 0);
    const int n = SSL_read(ssl_, buf, static_cast<int>(size));
    return n > 0 ? n : -1;
  }

  // Whether the client is still there while an answer stalls.
  bool PeerOpen() {
    if (ssl_ == nullptr) {
      char c;
      // MSG_PEEK leaves the byte in the socket. Zero means the client closed its side and a
      // negative value is an error, so both count as gone.
      return ::recv(fd_, &c, 1, MSG_PEEK) > 0;
    }
    char c;
    return SSL_peek(ssl_, &c, 1) > 0;
  }

  // Loops because send may take only part of the data; each pass drops what was written from the
  // front of the view. A send interrupted by a signal is tried again, while any other failure ends
  // the answer.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        const int w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        n = w > 0 ? w : -1;
        if (n < 0) return false;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          return false;
        }
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

// Takes the earliest entry off this thread's OpenSSL error queue.
std::string SslError() {
  const unsigned long e = ERR_get_error();
  char buf[256] = {};
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

void Listener::EnableTls(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw vask::errors::Internal("tls: new context: " + SslError());
  // The context has an owner before any file is loaded, so each throw below frees it. The deleter
  // restores the real type, which lets the header hold a plain shared_ptr<void> without including
  // OpenSSL.
  std::shared_ptr<void> held(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    throw vask::errors::Internal("tls: certificate " + cert_file + ": " + SslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    throw vask::errors::Internal("tls: key " + key_file + ": " + SslError());
  }
  // Set only once the chain and the key have loaded and match, so a failed call leaves tls_ as it
  // was.
  tls_ = std::move(held);
}

Listener::Listener(std::string address, std::uint16_t port, HttpHandler handler)
    : address_(std::move(address)), port_(port), handler_(std::move(handler)) {}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw vask::errors::Error(vask::errors::Kind::kUnavailable,
                              fmt::format("listen {}:{}: {}", address_, port_, std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system picks the port, so the bound address is read back and Port() gives the
  // real number after Start.
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void Listener::Stop() {
  // A listener that never started, or is already stopped, has no socket here, so the destructor
  // may call Stop again after an explicit call.
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread must end before the socket is closed, since it still polls that descriptor.
  // Once it is joined, no new connection can be added to the lists below.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in a read or write. Serve removes its descriptor under the same lock
    // before closing it, so the numbers listed here still belong to open connections.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined outside the lock, because each Serve takes mu_ on its way out and would otherwise
  // deadlock with this thread.
  for (auto& t : threads) t.join();
}

void Listener::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 200 ms limit makes the loop look at stopping_ regularly even when no client connects.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    // The descriptor is listed before its thread starts, so Serve always finds it there to remove.
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

namespace {

// Reads a chunked body from `buf`, topping it up with `more`; false when the
// connection ends first or a chunk size is not a number.
template <typename More>
bool ReadChunked(std::string& buf, More& more, std::string& body) {
  auto line = [&](std::string& out) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (!more()) return false;
    }
    out = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    return true;
  };
  // Traced on "5\r\nhello\r\n0\r\n\r\n": the size line gives 5, the loop waits for 7 bytes,
  // appends "hello" and erases it with its line end; then size 0 reads lines up to the empty one.
  // Sizes are hexadecimal, and parsing stops at the first other character, so an extension after
  // ";" is ignored. Bytes beyond the body stay in the buffer for the next request.
  for (std::string size_line;;) {
    if (!line(size_line)) return false;
    char* end = nullptr;
    const unsigned long long size = std::strtoull(size_line.c_str(), &end, 16);
    if (end == size_line.c_str()) return false;
    if (size == 0) {
      for (std::string trailer;;) {  // trailers, up to the empty line
        if (!line(trailer)) return false;
        if (trailer.empty()) return true;
      }
    }
    while (buf.size() < size + 2) {
      if (!more()) return false;
    }
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
}

}  // namespace

void Listener::Serve(int fd) {
  if (tls_) {
    // TLS writes go through write(2), without MSG_NOSIGNAL: a client that
    // hangs up mid-answer must fail this thread's write, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  }
  Conn conn(fd, static_cast<SSL_CTX*>(tls_.get()));
  std::string buf;
  char chunk[64 * 1024];
  auto read_more = [&]() {
    ssize_t n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  bool open = !conn.Failed();
  while (open && !stopping_) {
    std::size_t head_end;
    // The buffer outlives each request, so a head that arrived together with the previous request
    // is found without another read.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    HttpRequest req;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      // The head was cut before its blank line, so the last header has no line end of its own and
      // runs to the end of the text.
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // Names are stored in lower case for HttpRequest::Header. When a name repeats, the last
        // value wins.
        req.headers[vask::strings::ToLowerAscii(h.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    if (vask::strings::ToLowerAscii(req.Header("transfer-encoding")).find("chunked") != std::string::npos) {
      // Clients that stream a body of unknown length (rclone's uploads) send it in chunks.
      if (!ReadChunked(buf, read_more, req.body)) break;
    } else {
      std::size_t length = 0;
      if (auto cl = req.Header("content-length"); !cl.empty()) {
        char* end = nullptr;
        length = std::strtoull(cl.c_str(), &end, 10);
        if (end == cl.c_str() || *end != '\0') break;  // no length to trust: drop the connection
      }
      while (buf.size() < length) {
        if (!read_more()) {
          open = false;
          break;
        }
      }
      if (!open) break;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
    }
    auto q = req.target.find('?');
    // The query is split off before decoding, so an encoded "%3F" stays part of the path. Without
    // a "?", substr takes the whole target.
    req.path = PercentDecode(req.target.substr(0, q));
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);

    // Runs on this connection's thread, so the handler can be called by several connections at
    // once.
    HttpAnswer ans = handler_(req);
    if (ans.fault == HttpAnswer::Fault::kDrop) break;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", ans.status, Reason(ans.status));
    bool has_type = false;
    for (const auto& [k, v] : ans.headers) {
      out += k + ": " + v + "\r\n";
      if (vask::strings::ToLowerAscii(k) == "content-type") has_type = true;
    }
    if (!has_type && !ans.body.empty()) out += "Content-Type: application/json\r\n";
    // States the full size even when a fault follows: for a 10-byte body the client is told 10 but
    // gets 5, which is how it can tell that the answer was cut.
    out += fmt::format("Content-Length: {}\r\n\r\n", ans.body.size());
    if (ans.fault == HttpAnswer::Fault::kShortBody || ans.fault == HttpAnswer::Fault::kStall) {
      out += ans.body.substr(0, ans.body.size() / 2);
      conn.SendAll(out);
      if (ans.fault == HttpAnswer::Fault::kStall) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Holds the connection open for up to 120 s, in steps of at most 100 ms when the client is
        // quiet, so that Stop and a client hanging up are both noticed. A short body skips this
        // wait and closes at once.
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) > 0 && !conn.PeerOpen()) break;  // the client gave up
        }
      }
      break;
    }
    out += ans.body;
    if (!conn.SendAll(out)) break;
    if (vask::strings::ToLowerAscii(req.Header("connection")) == "close") break;
  }
  // Must come before the descriptor is closed: the TLS shutdown still writes to it, and the
  // destructor would run too late, when the number may belong to another connection.
  conn.Close();
  {
    std::lock_guard lock(mu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  }
  ::close(fd);
}

}  // namespace sundrel::platform::msgraph
