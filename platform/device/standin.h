#pragma once

// Test peers of discovery and adoption. A PrivateNetwork is a second network
// namespace joined to the caller's by a veth pair with private addresses and
// a multicast route; a Device lives in it (discovery socket on port 10001 in
// the group, HTTPS on 8080); a NetworkApp is the local network application
// on the caller's loopback port 8080. Every address is inside namespaces the
// test made: nothing reaches a real network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sundrel::platform::device {

struct Recorded {
  std::string method;
  std::string path;
  std::string body;
};

// A small HTTP/1.1 server that records each request and answers with the
// status and body set. With a key pair it speaks TLS.
class HttpPeer {
 public:
  // `bind_ip`:`port`; the socket is opened on the calling thread, so in the
  // caller's network namespace.
  HttpPeer(const std::string& bind_ip, int port, bool tls);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;
  void SetAnswer(int status, std::string body);
  std::vector<Recorded> Requests() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PrivateNetwork {
 public:
  // Makes the namespace and the link: the caller's side is `host_ip`/24 on
  // "sdv0", the peer's `peer_ip`/24 on "sdv1"; both sides route 224.0.0.0/4
  // over the link. Throws std::runtime_error with the failing tool's output.
  PrivateNetwork(std::string host_ip = "10.213.0.1", std::string peer_ip = "10.213.0.2");
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  const std::string& HostIP() const { return host_ip_; }
  const std::string& PeerIP() const { return peer_ip_; }
  // Runs `fn` on a thread inside the peer namespace (sockets it opens stay
  // there).
  void RunInside(const std::function<void()>& fn) const;

 private:
  std::string host_ip_, peer_ip_;
  int ns_fd_ = -1;
};

struct DiscoveryRequest {
  std::string bytes;
  std::string from;
  std::chrono::steady_clock::time_point at;
};

// The device: its discovery socket (port 10001, group 233.89.188.1) and its
// HTTPS adoption endpoint (port 8080), both inside the private network.
class Device {
 public:
  explicit Device(const PrivateNetwork& net);
  ~Device();
  // Sends one datagram from port 10001 to ip:port (a group or the subnet's
  // broadcast address).
  void Send(const std::string& datagram, const std::string& ip, int port = 10001);
  std::vector<DiscoveryRequest> Requests() const;
  HttpPeer& Https() { return *https_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<HttpPeer> https_;
};

}  // namespace sundrel::platform::device
