#pragma once

// Test support: a websocket listener on 127.0.0.1 with a free port.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vask/websocket/conn/conn.h"

namespace vask::websocket::conn::testing {

class Listener {
 public:
  using OnConn = std::function<void(std::unique_ptr<Conn>)>;

  // With `on_conn`, every accepted connection is handed to it on the accept
  // thread; without it, connections queue up for Next.
  explicit Listener(OnConn on_conn = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url(std::string_view path = "/") const;

  // While set, upgrade requests are answered with 403 Forbidden.
  void SetRefuse(bool refuse);
  // Upgrade requests seen so far, refused ones included.
  int Attempts() const;

  // The next queued connection, or null when none arrives in time.
  std::unique_ptr<Conn> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Stops accepting; later connection attempts are refused by the kernel.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Waits up to `timeout` for `pred`, polling briefly.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vask::websocket::conn::testing
