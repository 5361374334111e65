#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/websocket/client/errors.h"
#include "vask/websocket/conn/conn.h"

namespace vask::websocket::client {

// Receives every incoming message (type 1 text, 2 binary), one at a time.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void Handle(int message_type, std::string_view data) = 0;
};

// Extra headers of the opening handshake.
using Header = std::vector<std::pair<std::string, std::string>>;

using Dialer = std::function<std::unique_ptr<conn::Conn>(std::string_view url, const conn::DialOptions&)>;

struct ClientOpts {
  Dialer custom_dialer;
  bool use_custom_dialer = false;
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds ping_interval{10000};
  // Write deadline of a ping and of the close frame.
  std::chrono::milliseconds control_write_timeout{3000};
  // Read deadline set after each pong.
  std::chrono::milliseconds pong_wait{15000};
  // Handshake time-out of the default dialer.
  std::chrono::milliseconds handshake_timeout{10000};
};

using Option = std::function<void(ClientOpts&)>;
Option WithCustomDialer(Dialer dialer);
// Shorter intervals, for tests and for peers that need them.
Option WithIntervals(std::chrono::milliseconds reconnect_delay, std::chrono::milliseconds ping_interval,
                     std::chrono::milliseconds pong_wait);

class PersistentConn;

// Keeps one websocket connection to a server alive: dials, pings, hands
// every incoming message to the handler, and after any loss waits the
// reconnect delay and dials again, until Disconnect. Destroy it only after
// the task running Connect has returned.
class Client {
 public:
  Client(std::string url, std::shared_ptr<MessageHandler> handler, vask::logger::Logger logger,
         ClientOpts options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& URL() const { return url_; }
  // Set before Connect.
  void SetHeader(Header header) { header_ = std::move(header); }
  const Header& GetHeader() const { return header_; }

  // Runs the connection loop; returns only once the client is stopped (or
  // when it was started before), so run it on a task of its own. Logs how it
  // ended instead of throwing.
  void Connect();
  // Stops the client for good: ends the current connection with a normal
  // close frame. A stopped client cannot be started again.
  void Disconnect();
  // Writes one binary message. Throws "no connection" (kind unavailable)
  // when stopped or after a failed dial, and the connection's own error when
  // the write fails; a failed write does not trigger a reconnect.
  void Send(std::string_view data);
  // Forwards to the message handler, when there is one.
  void Handle(int message_type, std::string_view data);

 private:
  void SendMessage(conn::MessageType type, std::string_view data);

  std::shared_ptr<MessageHandler> message_handler_;
  vask::logger::Logger logger_;
  std::string url_;
  Header header_;
  ClientOpts options_;
  std::mutex send_lock_;
  std::unique_ptr<PersistentConn> p_conn_;
};

std::unique_ptr<Client> New(std::string url, std::shared_ptr<MessageHandler> handler, vask::logger::Logger logger,
                            const std::vector<Option>& options = {});

}  // namespace vask::websocket::client
