#pragma once

// The UDP listeners of device discovery. Each one owns a closer (Reset opens
// its socket, Close and ForceClose shut it) and hands every datagram it parses
// to its callback, tagged with its kind. Only the unicast listener sends: the
// four-byte discovery request.
//
//   discovery::BroadcastListener b(logger, 10001, on_discover);
//   std::jthread t([&] { try { b.Listen(); } catch (const std::exception& e) {...} });
//
// Listen blocks until a read fails (or the listener is closed from outside,
// which ends it quietly) and throws vask::errors::Error for a failed reset or
// read. Errors wrapping another print as "<text>: <cause>".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/pkg/discovery/errors.h"
#include "orvane/pkg/discovery/message.h"
#include "vask/logger/logger.h"

namespace orvane::discovery {

inline constexpr std::size_t kReadBufferSize = 1024;

using OnDiscover = std::function<void(Message message, std::vector<std::string> tags)>;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Listen() = 0;
  virtual void Reset() = 0;
};

class Finder : public Listener {
 public:
  virtual void SendRequest() = 0;
};

// What the application's discovery manager offers.
class Manager {
 public:
  virtual ~Manager() = default;
  // The last message of every device, keyed by its MAC text.
  virtual std::map<std::string, DiscoveryMessage> GetDiscoveryMessage() const = 0;
  virtual void RunDiscoverRoutine() = 0;
  virtual void SendRequest() = 0;
};

// The three functions a closer runs. A close or reset function reports
// failure by throwing; the report function receives the recorded error
// (null when there is none).
using CloseFunc = std::function<void()>;
using ResetFunc = std::function<void()>;
using ReportFunc = std::function<void(const std::exception_ptr& err)>;

// Writes the error, when there is one, to standard error.
void DefaultReporter(const std::exception_ptr& err);

// The life cycle shared by the listeners; every operation holds one mutex
// for its whole run.
class Closer {
 public:
  Closer(CloseFunc close, ReportFunc report, ResetFunc reset);

  // Closes once: later calls do nothing. Throws the close function's error
  // (also recorded); the closer stays open then.
  void Close();
  // Like Close, but marks the closer closed whatever the result and never
  // throws.
  void ForceClose();
  bool IsClosed() const;
  // Passes the recorded error to the report function.
  void Report();
  // Runs the reset function; on success clears the recorded error and the
  // closed mark. Throws "reset failed: <cause>" and changes nothing on failure.
  void Reset();

 private:
  mutable std::mutex mu_;
  CloseFunc closer_;
  ReportFunc reporter_;
  ResetFunc reseter_;
  bool closed_ = false;
  std::exception_ptr err_;
};

// A network interface as the listeners see it.
struct NetInterface {
  int index = 0;
  std::string name;
  bool up = false;
  bool multicast = false;
};

// Interfaces that are up and multicast-capable, in the system's order;
// empty when they cannot be read.
std::vector<NetInterface> ListMulticastInterfaces();

class Socket;  // one open UDP socket, shared by its listener and its reader

class BroadcastListener : public Listener {
 public:
  BroadcastListener(vask::logger::Logger logger, int port, OnDiscover trigger);
  ~BroadcastListener() override;
  void Listen() override;
  void Reset() override { closer_.Reset(); }
  Closer& GetCloser() { return closer_; }
  // The local port of the open socket, 0 without one.
  int LocalPort() const;

 private:
  vask::logger::Logger logger_;
  OnDiscover trigger_;
  int port_;
  mutable std::mutex conn_mu_;
  std::shared_ptr<Socket> conn_;
  Closer closer_;
};

class MulticastListener : public Listener {
 public:
  MulticastListener(vask::logger::Logger logger, std::string group_ip, int port, OnDiscover trigger);
  ~MulticastListener() override;
  void Listen() override;
  void Reset() override { closer_.Reset(); }
  Closer& GetCloser() { return closer_; }
  // "a.b.c.d:port": the group masked with its default mask. The socket binds
  // the group address itself (see the reset in listener.cpp).
  const std::string& WildcardAddr() const { return wildcard_text_; }

 private:
  vask::logger::Logger logger_;
  std::string group_ip_;
  std::string wildcard_ip_;
  int port_;
  std::string wildcard_text_;
  OnDiscover trigger_;
  mutable std::mutex conn_mu_;
  std::shared_ptr<Socket> conn_;
  Closer closer_;
};

class UnicastListener : public Finder {
 public:
  UnicastListener(vask::logger::Logger logger, OnDiscover trigger, std::string dst_ip, int dst_port);
  ~UnicastListener() override;
  void Listen() override;
  void Reset() override { closer_.Reset(); }
  // Sends the discovery request once; every failure is logged, none thrown.
  void SendRequest() override;
  Closer& GetCloser() { return closer_; }
  int LocalPort() const;

 private:
  vask::logger::Logger logger_;
  int retry_limit_ = 0;
  std::string dst_ip_;
  int dst_port_;
  OnDiscover trigger_;
  mutable std::mutex mu_;  // guards conn_ while it is replaced or written to
  std::shared_ptr<Socket> conn_;
  Closer closer_;
};

}  // namespace orvane::discovery
