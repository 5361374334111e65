/*
 * Puts test peers on a network of their own and records what reaches them over HTTP and UDP.
 * PrivateNetwork makes the namespace and the link first; Device then opens its sockets on a thread
 * inside it, and these stay there while ordinary threads of the process use them. HttpPeer and
 * Device each run one background thread that appends to a list under a mutex, from which
 * Requests() returns a copy. Destruction sets a stop flag, shuts the socket down to wake that
 * thread, joins it and only then closes the descriptor.
 */
#include "platform/device/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "pkg/osext/run.h"
#include "platform/device/test_ca.h"

namespace sundrel::platform::device {

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::runtime_error SysError(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

void Run(const std::vector<std::string>& argv) {
  // Stderr is merged into the output so that the exception carries the tool's own message.
  auto r = sundrel::osext::Run(argv, {.stderr_mode = sundrel::osext::StderrMode::kMerge});
  if (!r.Succeeded()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.Failure(argv) + ": " + r.out);
  }
}

int Listen(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SysError("socket");
  int one = 1;
  // The server closes its connections first, which can leave them in TIME_WAIT; without this
  // option a new bind to the same port could then fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    // close() may change errno, and SysError has to report the failure of bind or listen.
    int err = errno;
    ::close(fd);
    errno = err;
    throw SysError("listen " + ip + ":" + std::to_string(port));
  }
  return fd;
}

}  // namespace

// `mu` guards `requests`, `status` and `answer`; `stop` is atomic because the accept loop reads it
// without the lock.
struct HttpPeer::Impl {
  int listen_fd = -1;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Recorded> requests;
  int status = 200;
  std::string answer = "{}";
  std::thread accept_thread;

  // Reads one request; returns false on a broken one.
  template <typename ReadFn>
  static bool ReadRequest(ReadFn&& read, Recorded& out) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The head can arrive in several pieces, so the search runs over all data so far. A peer that
    // closes early, or sends over 1 MiB without ending the head, is given up.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = read(buf, sizeof buf);
      if (n <= 0 || data.size() > (1u << 20)) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    // "POST /a HTTP/1.1" has its spaces at 4 and 7, which gives the method "POST" and the path
    // "/a".
    std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out.method = head.substr(0, sp1);
    out.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header names ignore case, so the search uses a lowered copy of equal length and its offsets
    // fit `head`. The pattern is 17 characters long, and stoul skips the blank after it. Without
    // the header the length stays 0.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    // The last read may have brought part of the body along; the loop fetches only what is still
    // missing.
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
      int n = read(buf, sizeof buf);
      if (n <= 0) return false;
      out.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Handles one connection with one request and closes `fd` on every return. It runs on the accept
  // thread, so connections are served one after another and recorded in that order.
  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A failed handshake leaves nothing in the list.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    auto read = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(fd, b, n)); };
    Recorded req;
    if (ReadRequest(read, req)) {
      int code;
      std::string body;
      {
        // Status and body are copied under the lock, so a SetAnswer during the write cannot mix
        // two answers. The request is recorded before the reply goes out: a waiter may wake before
        // the client has its answer.
        std::lock_guard lock(mu);
        requests.push_back(req);
        code = status;
        body = answer;
        cv.notify_all();
      }
      std::string reply = "HTTP/1.1 " + std::to_string(code) + " Stand-in\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      if (ssl) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      } else {
        (void)!::write(fd, reply.data(), reply.size());
      }
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
};

HttpPeer::HttpPeer(const std::string& bind_ip, int port, bool tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    const KeyPair pair = SelfSigned("device stand-in");
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and the key, so the local ones are
    // freed below.
    SSL_CTX_use_certificate(impl_->ctx, cert);
    SSL_CTX_use_PrivateKey(impl_->ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns, and a bind error reaches the caller.
  impl_->listen_fd = Listen(bind_ip, port);
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    while (!impl->stop) {
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (impl->stop) return;
        continue;
      }
      impl->Serve(fd);
    }
  });
}

HttpPeer::~HttpPeer() {
  // Set before the shutdown, so that the accept loop finds it when accept4 fails and ends instead
  // of trying again.
  impl_->stop = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->accept_thread.join();
  ::close(impl_->listen_fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

void HttpPeer::SetAnswer(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
  impl_->answer = std::move(body);
}

std::vector<Recorded> HttpPeer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool HttpPeer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts all requests since construction, not new ones: after two requests, a wait for 2 returns
  // at once. A timeout gives false.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

PrivateNetwork::PrivateNetwork(std::string host_ip, std::string peer_ip)
    : host_ip_(std::move(host_ip)), peer_ip_(std::move(peer_ip)) {
  std::exception_ptr failure;
  // A namespace is per thread: make it on a thread of its own and keep it
  // by a descriptor.
  std::thread([&] {
    // Moves only this thread to a new namespace; the caller stays in its own.
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::make_exception_ptr(SysError("unshare(CLONE_NEWNET)"));
      return;
    }
    // "thread-self" names this thread's namespace, where "self" would give that of the main
    // thread. The open descriptor keeps the namespace alive after the thread ends.
    ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ns_fd_ < 0) failure = std::make_exception_ptr(SysError("open netns"));
  }).join();
  if (failure) std::rethrow_exception(failure);
  // The path goes through this process's pid because the tools run as other processes, where
  // "self" would mean their own descriptors.
  const std::string ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_fd_);
  const std::vector<std::string> inside = {"nsenter", "--net=" + ns, "--"};
  auto in = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), inside.begin(), inside.end());
    return argv;
  };
  try {
    // Creates both ends at once, with sdv1 directly in the peer namespace. Each side then gets its
    // address and is set up before its route, as a route needs a link that is up.
    Run({"ip", "link", "add", "sdv0", "type", "veth", "peer", "name", "sdv1", "netns", ns});
    Run({"ip", "addr", "add", host_ip_ + "/24", "dev", "sdv0"});
    Run({"ip", "link", "set", "sdv0", "up"});
    Run({"ip", "route", "add", "224.0.0.0/4", "dev", "sdv0"});
    Run(in({"ip", "link", "set", "lo", "up"}));
    Run(in({"ip", "addr", "add", peer_ip_ + "/24", "dev", "sdv1"}));
    Run(in({"ip", "link", "set", "sdv1", "up"}));
    Run(in({"ip", "route", "add", "224.0.0.0/4", "dev", "sdv1"}));
  } catch (...) {
    ::close(ns_fd_);
    // With the descriptor closed nothing holds the namespace any more; the kernel drops it
    // together with sdv1, and its pair sdv0 goes too.
    throw;
  }
}

PrivateNetwork::~PrivateNetwork() {
  (void)sundrel::osext::Run({"ip", "link", "del", "sdv0"}, {.stderr_mode = sundrel::osext::StderrMode::kDiscard});
  ::close(ns_fd_);
}

// Blocks until `fn` is done. An exception is carried over to the caller, since one leaving the
// thread would end the process.
void PrivateNetwork::RunInside(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      if (::setns(ns_fd_, CLONE_NEWNET) != 0) throw SysError("setns");
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

struct Device::Impl {
  int fd = -1;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<DiscoveryRequest> requests;
  std::thread reader;
};

// The sockets are made inside the peer namespace and belong to it from then on, so the reader
// thread can be started outside.
Device::Device(const PrivateNetwork& net) : impl_(std::make_unique<Impl>()) {
  net.RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SysError("socket");
    impl_->fd = fd;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without this the kernel refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Keeps the device's own multicast datagrams from coming back and being recorded as requests.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(10001);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw SysError("bind 10001");
    ip_mreqn req{};
    inet_pton(AF_INET, "233.89.188.1", &req.imr_multiaddr);
    // The name sdv1 resolves only inside the peer namespace. The same structure serves to join the
    // group and to choose the interface for sending.
    req.imr_ifindex = static_cast<int>(if_nametoindex("sdv1"));
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) throw SysError("join group");
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    // Built in here because HttpPeer opens its socket on the calling thread; outside, port 8080
    // would be taken in the caller's namespace.
    https_ = std::make_unique<HttpPeer>("0.0.0.0", 8080, true);
  });
  impl_->reader = std::thread([impl = impl_.get()] {
    for (;;) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(impl->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Tested before `n`, because the shutdown can wake recvfrom with 0 bytes, which would
      // otherwise be recorded as an empty datagram.
      if (impl->stop) return;
      if (n < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      std::lock_guard lock(impl->mu);
      // Built from pointer and length, so zero bytes inside a datagram are kept. The sender is
      // stored as "ip:port".
      impl->requests.push_back({std::string(buf, static_cast<std::size_t>(n)),
                                std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)),
                                std::chrono::steady_clock::now()});
    }
  });
}

Device::~Device() {
  // Same order as in HttpPeer: flag, wake, join, close, so the descriptor is not closed while the
  // reader still uses it.
  impl_->stop = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->reader.join();
  ::close(impl_->fd);
}

void Device::Send(const std::string& datagram, const std::string& ip, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  // Sent from the bound discovery socket, so the receiver sees 10001 as the source port.
  if (::sendto(impl_->fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    throw SysError("send to " + ip);
  }
}

std::vector<DiscoveryRequest> Device::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace sundrel::platform::device
