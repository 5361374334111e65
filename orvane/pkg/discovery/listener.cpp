#include "orvane/pkg/discovery/listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace orvane::discovery {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

Error Empty() { return Error(Kind::kUnavailable, std::string(kErrEmpty), std::string(kErrEmpty)); }

Error Errno(const char* what, int err) {
  return vask::errors::Newf(Kind::kUnavailable, "{}: {}", what, std::strerror(err));
}

sockaddr_in IPv4Addr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (ip.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    throw vask::errors::Newf(Kind::kInvalid, "invalid IPv4 address {:?}", ip);
  }
  return sa;
}

std::string AddrText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(sa.sin_port));
}

}  // namespace

// One UDP socket. Shutting it down wakes a blocked reader; the descriptor is
// closed only when the last holder lets go, so a reader never touches a
// number that was reused.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void Shutdown() {
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ENOTCONN on UDP, yet it wakes the reader
  }
  bool IsShut() const { return shut_; }
  std::string LocalAddr() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return AddrText(sa);
  }
  int LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
  }

 private:
  int fd_;
  std::atomic<bool> shut_{false};
};

namespace {

// The control hook of every listener socket: address and port reuse, so the
// broadcast and multicast listeners share their port.
void SetReuse(int fd) {
  std::vector<std::string> failures;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    failures.push_back(fmt::format("SO_REUSEADDR: {}", std::strerror(errno)));
  } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    failures.push_back(fmt::format("SO_REUSEPORT: {}", std::strerror(errno)));
  }
  if (!failures.empty()) {
    throw Error(Kind::kUnavailable, fmt::format("failed to configure socket, [{}]", fmt::join(failures, ", ")),
                Error(Kind::kUnavailable, std::string(kErrSockopts), std::string(kErrSockopts)));
  }
}

std::shared_ptr<Socket> OpenUDP4(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Errno("socket", errno);
  auto sock = std::make_shared<Socket>(fd);
  SetReuse(fd);
  const sockaddr_in sa = IPv4Addr(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    throw vask::errors::Newf(Kind::kUnavailable, "listen udp4 {}: {}", AddrText(sa), std::strerror(errno));
  }
  return sock;
}

// Shuts the listener's socket and clears it; "failed to close <name> socket:
// empty" without one.
void CloseConn(std::mutex& mu, std::shared_ptr<Socket>& conn, const char* name) {
  std::lock_guard lock(mu);
  if (!conn) throw Error(fmt::format("failed to close {} socket", name), Empty());
  conn->Shutdown();
  conn.reset();
}

void ReplaceConn(std::mutex& mu, std::shared_ptr<Socket>& conn, std::shared_ptr<Socket> next) {
  std::lock_guard lock(mu);
  if (conn) conn->Shutdown();  // a socket left open by an earlier reset
  conn = std::move(next);
}

ReportFunc LogReporter(const vask::logger::Logger& logger) {
  return [logger](const std::exception_ptr& err) {
    if (err) logger.Errorf("{}", vask::errors::WhatOf(err));
  };
}

// The read loop shared by the listeners: one fresh buffer per datagram, a
// malformed datagram costs one log line.
void ReadLoop(const char* kind, const vask::logger::Logger& logger, const std::shared_ptr<Socket>& sock,
              const OnDiscover& trigger) {
  logger.Infof("[{}] listen on: {}", kind, sock->LocalAddr());
  for (;;) {
    std::string buf(kReadBufferSize, '\0');
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock->fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (sock->IsShut()) return;  // closed from outside: end quietly
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("[{}] failed to read data from socket", kind), Errno("read", errno));
    }
    if (n == 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    Message message;
    try {
      message = ParseMessage(std::move(buf), Addr{ip, ntohs(from.sin_port)});
    } catch (const Error& e) {
      logger.Warnf("[{}] onReceived: decode failed, {}", kind, e.what());
      continue;
    }
    if (trigger) trigger(std::move(message), {kind});
  }
}

template <typename Fn>
void ListenWith(Closer& closer, Fn&& body) {
  closer.Reset();
  struct ForceCloseOnExit {
    Closer& c;
    ~ForceCloseOnExit() { c.ForceClose(); }
  } guard{closer};
  body();
}

std::shared_ptr<Socket> Current(std::mutex& mu, const std::shared_ptr<Socket>& conn) {
  std::lock_guard lock(mu);
  return conn;
}

}  // namespace

void DefaultReporter(const std::exception_ptr& err) {
  if (err) std::fprintf(stderr, "%s\n", vask::errors::WhatOf(err).c_str());
}

Closer::Closer(CloseFunc close, ReportFunc report, ResetFunc reset)
    : closer_(std::move(close)), reporter_(std::move(report)), reseter_(std::move(reset)) {}

void Closer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!closer_) {
    err_ = std::make_exception_ptr(Error("invalid close function", Empty()));
    std::rethrow_exception(err_);
  }
  try {
    closer_();
    err_ = nullptr;
  } catch (...) {
    err_ = std::current_exception();
    std::rethrow_exception(err_);
  }
  closed_ = true;
}

void Closer::ForceClose() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!closer_) {
    err_ = std::make_exception_ptr(Error("invalid close function", Empty()));
    return;
  }
  try {
    closer_();
    err_ = nullptr;
  } catch (...) {
    err_ = std::current_exception();
  }
  closed_ = true;
}

bool Closer::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Closer::Report() {
  std::lock_guard lock(mu_);
  if (reporter_) {
    reporter_(err_);
  } else {
    DefaultReporter(err_);
  }
}

void Closer::Reset() {
  std::lock_guard lock(mu_);
  if (!reseter_) throw Error("invalid reset function", Empty());
  try {
    reseter_();
  } catch (const std::exception& e) {
    throw Error("reset failed", e);
  }
  err_ = nullptr;
  closed_ = false;
}

std::vector<NetInterface> ListMulticastInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs lists an interface once per address; keep its first entry.
    const unsigned index = if_nametoindex(a->ifa_name);
    bool seen = false;
    for (const auto& i : out) seen = seen || i.index == static_cast<int>(index);
    if (seen || index == 0) continue;
    const bool up = a->ifa_flags & IFF_UP, multicast = a->ifa_flags & IFF_MULTICAST;
    if (up && multicast) out.push_back({static_cast<int>(index), a->ifa_name, up, multicast});
  }
  freeifaddrs(list);
  return out;
}

namespace {

std::string InterfaceListText(const std::vector<NetInterface>& list) {
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(fmt::format("{{{} {}}}", i.index, i.name));
  return fmt::format("[{}]", fmt::join(names, " "));
}

std::shared_ptr<Socket> JoinUDP4Multicast(std::vector<NetInterface> interfaces, const std::string& bind_ip, int port,
                                          const std::string& group) {
  auto sock = OpenUDP4(bind_ip, port);
  int one = 1;
  (void)setsockopt(sock->fd(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  if (interfaces.empty()) interfaces = ListMulticastInterfaces();
  ip_mreqn req{};
  if (inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr) != 1) {
    throw vask::errors::Newf(Kind::kInvalid, "invalid multicast group {:?}", group);
  }
  int failed = 0;
  for (const auto& i : interfaces) {
    req.imr_ifindex = i.index;
    if (setsockopt(sock->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) ++failed;
  }
  if (failed == static_cast<int>(interfaces.size())) {
    throw vask::errors::Newf(Kind::kUnavailable, "udp4: failed to join any of these interfaces: {}",
                             InterfaceListText(interfaces));
  }
  return sock;
}

// The group masked with the default mask of its address class.
std::string DefaultMasked(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) throw vask::errors::Newf(Kind::kInvalid, "invalid IPv4 address {:?}", ip);
  std::uint32_t v = ntohl(a.s_addr);
  const std::uint32_t first = v >> 24;
  const std::uint32_t mask = first < 128 ? 0xff000000u : first < 192 ? 0xffff0000u : 0xffffff00u;
  a.s_addr = htonl(v & mask);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

BroadcastListener::BroadcastListener(vask::logger::Logger logger, int port, OnDiscover trigger)
    : logger_(std::move(logger)),
      trigger_(std::move(trigger)),
      port_(port),
      closer_([this] { CloseConn(conn_mu_, conn_, "BroadcastListener"); }, LogReporter(logger_),
              [this] { ReplaceConn(conn_mu_, conn_, OpenUDP4("", port_)); }) {}

BroadcastListener::~BroadcastListener() { closer_.ForceClose(); }

void BroadcastListener::Listen() {
  ListenWith(closer_, [&] {
    if (auto sock = Current(conn_mu_, conn_)) ReadLoop("broadcast", logger_, sock, trigger_);
  });
}

int BroadcastListener::LocalPort() const {
  auto sock = Current(conn_mu_, conn_);
  return sock ? sock->LocalPort() : 0;
}

MulticastListener::MulticastListener(vask::logger::Logger logger, std::string group_ip, int port, OnDiscover trigger)
    : logger_(std::move(logger)),
      group_ip_(std::move(group_ip)),
      wildcard_ip_(DefaultMasked(group_ip_)),
      port_(port),
      wildcard_text_(fmt::format("{}:{}", wildcard_ip_, port_)),
      trigger_(std::move(trigger)),
      closer_([this] { CloseConn(conn_mu_, conn_, "MulticastListener"); }, LogReporter(logger_),
              [this] {
                // Bound to the group itself: a socket receives only datagrams
                // addressed to its address, so one bound to the masked address
                // gets none of the group's, while one bound to any address
                // would also get every broadcast to the port and share the
                // port's unicast datagrams with the broadcast listener.
                ReplaceConn(conn_mu_, conn_,
                            JoinUDP4Multicast(ListMulticastInterfaces(), group_ip_, port_, group_ip_));
              }) {}

MulticastListener::~MulticastListener() { closer_.ForceClose(); }

void MulticastListener::Listen() {
  ListenWith(closer_, [&] {
    if (auto sock = Current(conn_mu_, conn_)) ReadLoop("multicast", logger_, sock, trigger_);
  });
}

UnicastListener::UnicastListener(vask::logger::Logger logger, OnDiscover trigger, std::string dst_ip, int dst_port)
    : logger_(std::move(logger)),
      dst_ip_(std::move(dst_ip)),
      dst_port_(dst_port),
      trigger_(std::move(trigger)),
      closer_([this] { CloseConn(mu_, conn_, "UnicastListener"); }, LogReporter(logger_),
              [this] {
                auto sock = OpenUDP4("", 0);
                ReplaceConn(mu_, conn_, std::move(sock));
              }) {}

UnicastListener::~UnicastListener() { closer_.ForceClose(); }

void UnicastListener::Listen() {
  ListenWith(closer_, [&] {
    if (auto sock = Current(mu_, conn_)) ReadLoop("unicast", logger_, sock, trigger_);
  });
}

int UnicastListener::LocalPort() const {
  auto sock = Current(mu_, conn_);
  return sock ? sock->LocalPort() : 0;
}

void UnicastListener::SendRequest() {
  static constexpr char kRequest[4] = {1, 0, 0, 0};
  ssize_t written = 0;
  std::string failure;
  for (int attempt = 0; attempt <= retry_limit_; ++attempt) {
    failure.clear();
    {
      std::lock_guard lock(mu_);
      if (!conn_) {
        failure = std::string(kErrNotReady);
        written = 0;
      } else {
        const sockaddr_in dst = IPv4Addr(dst_ip_, dst_port_);
        written = ::sendto(conn_->fd(), kRequest, sizeof kRequest, 0, reinterpret_cast<const sockaddr*>(&dst),
                           sizeof dst);
        if (written < 0) {
          failure = fmt::format("write udp {}: {}", AddrText(dst), std::strerror(errno));
          written = 0;
        }
      }
    }
    if (failure.empty()) break;
    logger_.Errorf("[unicast] failed to send discovery: {}", failure);
  }
  if (!failure.empty()) logger_.Errorf("[unicast] Send discovery packet failed: {}", failure);
  if (written != 4) logger_.Errorf("[unicast] Sent wrong size {}", written);
}

}  // namespace orvane::discovery
