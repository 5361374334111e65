#include "vask/websocket/client/client.h"

#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "vask/ctx/sleep.h"

namespace vask::websocket::client {

namespace {

using errors::Error;
using errors::Kind;
using Clock = std::chrono::steady_clock;

Error ConnectionTerminated() {
  return Error(Kind::kCanceled, std::string(kErrConnectionTerminated), std::string(kErrConnectionTerminated));
}
Error AlreadyStarted() {
  return Error(Kind::kConflict, std::string(kErrAlreadyStarted), std::string(kErrAlreadyStarted));
}
Error NoConnection() {
  return Error(Kind::kUnavailable, std::string(kErrNoConnection), std::string(kErrNoConnection));
}

// Durations as the logs print them: "5s", "250ms", "1.5s".
std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

using vask::ctx::SleepOrStop;

void WaitForStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

}  // namespace

// The lifetime of one connection: it ends on reconnect or when the client
// stops. Tasks started with Go belong to it and are joined when it is retired.
class ConnContext {
 public:
  explicit ConnContext(std::stop_token parent)
      : link_(std::in_place, std::move(parent), [this] { source_.request_stop(); }) {}

  ~ConnContext() {
    Cancel();
    link_.reset();
    for (;;) {
      std::vector<std::thread> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (auto& t : tasks) t.join();
    }
  }

  std::stop_token Token() const { return source_.get_token(); }
  std::stop_source Source() const { return source_; }
  void Cancel() { source_.request_stop(); }

  void Go(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.emplace_back(std::move(task));
  }

 private:
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

using ConnectHandlerFunc =
    std::function<void(ConnContext& ctx, std::shared_ptr<conn::Conn> conn, std::function<void()> reconnect)>;

// The connection and its reconnect loop.
class PersistentConn {
 public:
  PersistentConn(vask::logger::Logger logger, ConnectHandlerFunc connect_handler, ClientOpts options)
      : logger_(std::move(logger)), connect_handler_(std::move(connect_handler)), options_(std::move(options)) {}

  // The connection loop; returns only by throwing.
  void Start(const std::string& url, const Header& header) {
    {
      std::lock_guard lock(mu_);
      if (done_) throw ConnectionTerminated();
      if (started_) throw AlreadyStarted();
      started_ = true;
      url_ = url;
    }
    const std::stop_token client_token = stop_.get_token();
    for (;;) {
      std::unique_ptr<ConnContext> ctx;
      try {
        ctx = SetupConnection(header);
      } catch (const std::exception& e) {
        logger_.Errorf("websocket connect error: {}", e.what());
        throw;
      }
      WaitForStop(ctx->Token());
      if (client_token.stop_requested()) {
        // Leave the connection's tasks to finish with the close handshake.
        ctx.reset();
        throw ConnectionTerminated();
      }
      ctx.reset();
      logger_.Infof("retry websocket connect after {}", DurationText(options_.reconnect_delay));
      if (SleepOrStop(client_token, options_.reconnect_delay)) throw ConnectionTerminated();
    }
  }

  void Stop() {
    stop_.request_stop();
    std::lock_guard lock(mu_);
    done_ = true;
    if (conn_) {
      logger_.Infof("websocket client is disconnecting from {}", url_);
      try {
        conn_->WriteControl(conn::MessageType::kClose, conn::FormatCloseMessage(conn::kCloseNormalClosure),
                            Clock::now() + options_.control_write_timeout);
      } catch (const std::exception&) {
        logger_.Info("forcefully close websocket connection");
        conn_->Close();
      }
    }
    logger_.Infof("websocket client is disconnected from {}", url_);
  }

  bool Stopped() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // The current connection; null once stopped or after a failed dial.
  std::shared_ptr<conn::Conn> Current() {
    std::lock_guard lock(mu_);
    if (done_) return nullptr;
    return conn_;
  }

 private:
  std::unique_ptr<ConnContext> SetupConnection(const Header& header) {
    auto ctx = std::make_unique<ConnContext>(stop_.get_token());
    std::lock_guard lock(mu_);
    if (done_) {
      ctx->Cancel();
      throw ConnectionTerminated();
    }
    logger_.Infof("websocket client is connecting to: {}", url_);
    conn::DialOptions dial;
    dial.timeout = options_.handshake_timeout;
    dial.headers = header;
    dial.stop = ctx->Token();
    try {
      if (options_.use_custom_dialer && options_.custom_dialer) {
        conn_ = std::shared_ptr<conn::Conn>(options_.custom_dialer(url_, dial));
      } else {
        conn_ = std::shared_ptr<conn::Conn>(conn::Dial(url_, dial));
      }
      if (!conn_) throw Error(Kind::kUnavailable, "dialer returned no connection");
    } catch (const std::exception& e) {
      conn_.reset();
      logger_.Errorf("websocket failed to connect: {}", e.what());
      ctx->Cancel();
      return ctx;
    }
    logger_.Infof("websocket client is connected to: {}", url_);

    auto conn = conn_;
    std::function<void()> reconnect = [source = ctx->Source(), conn, logger = logger_, url = url_]() mutable {
      source.request_stop();
      logger.Infof("force reconnect websocket to: {}", url);
      conn->Close();
    };
    ConnContext* raw = ctx.get();
    ctx->Go([this, raw, conn, reconnect] { connect_handler_(*raw, conn, reconnect); });
    return ctx;
  }

  std::mutex mu_;
  vask::logger::Logger logger_;
  std::shared_ptr<conn::Conn> conn_;
  std::string url_;
  std::stop_source stop_;
  ConnectHandlerFunc connect_handler_;
  bool done_ = false;
  bool started_ = false;
  ClientOpts options_;
};

Option WithCustomDialer(Dialer dialer) {
  return [dialer = std::move(dialer)](ClientOpts& o) {
    o.custom_dialer = dialer;
    o.use_custom_dialer = true;
  };
}

Option WithIntervals(std::chrono::milliseconds reconnect_delay, std::chrono::milliseconds ping_interval,
                     std::chrono::milliseconds pong_wait) {
  return [=](ClientOpts& o) {
    o.reconnect_delay = reconnect_delay;
    o.ping_interval = ping_interval;
    o.pong_wait = pong_wait;
  };
}

Client::Client(std::string url, std::shared_ptr<MessageHandler> handler, vask::logger::Logger logger,
               ClientOpts options)
    : message_handler_(std::move(handler)),
      logger_(std::move(logger)),
      url_(std::move(url)),
      options_(options) {
  auto on_connect = [this](ConnContext& ctx, std::shared_ptr<conn::Conn> conn, std::function<void()> reconnect) {
    const auto pong_wait = options_.pong_wait;
    conn::Conn* raw = conn.get();  // the handler runs inside this connection's reads
    conn->SetPongHandler([raw, pong_wait](std::string_view) { raw->SetReadDeadline(Clock::now() + pong_wait); });

    const std::stop_token token = ctx.Token();
    ctx.Go([this, token, conn, reconnect] {
      for (;;) {
        if (SleepOrStop(token, options_.ping_interval)) return;
        try {
          conn->WriteControl(conn::MessageType::kPing, {}, Clock::now() + options_.control_write_timeout);
        } catch (const std::exception& e) {
          logger_.Errorf("websocket ping failed: {}", e.what());
          reconnect();
          return;
        }
      }
    });
    ctx.Go([this, token, conn, reconnect] {
      for (;;) {
        conn::Message message;
        try {
          message = conn->ReadMessage();
        } catch (const std::exception& e) {
          // After a disconnect or a forced reconnect the read ends because
          // we closed the connection ourselves.
          if (token.stop_requested()) {
            logger_.Debugf("read from ws client ended by our own close: {}", e.what());
          } else {
            logger_.Errorf("failed to read message from ws client, err: {}", e.what());
          }
          break;
        }
        // Only the size: messages may carry passwords or tokens.
        logger_.Tracef("wss incoming message: {} bytes", message.data.size());
        try {
          Handle(static_cast<int>(message.type), message.data);
        } catch (const std::exception& e) {
          logger_.Errorf("websocket message handler err: {}", e.what());
        }
      }
      if (!token.stop_requested()) reconnect();
    });
  };
  p_conn_ = std::make_unique<PersistentConn>(logger_, std::move(on_connect), options_);
}

Client::~Client() {
  if (!p_conn_->Stopped()) Disconnect();
}

void Client::Connect() {
  try {
    p_conn_->Start(url_, header_);
  } catch (const Error& e) {
    if (e.Has(kErrConnectionTerminated)) {
      logger_.Info("websocket connection terminated");
      return;
    }
    logger_.Errorf("failed to connect to websocket server: {}", e.what());
  } catch (const std::exception& e) {
    logger_.Errorf("failed to connect to websocket server: {}", e.what());
  }
}

void Client::Disconnect() { p_conn_->Stop(); }

void Client::Send(std::string_view data) { SendMessage(conn::MessageType::kBinary, data); }

void Client::SendMessage(conn::MessageType type, std::string_view data) {
  auto conn = p_conn_->Current();
  std::lock_guard lock(send_lock_);
  if (!conn) throw NoConnection();
  conn->WriteMessage(type, data);
}

void Client::Handle(int message_type, std::string_view data) {
  if (message_handler_) message_handler_->Handle(message_type, data);
}

std::unique_ptr<Client> New(std::string url, std::shared_ptr<MessageHandler> handler, vask::logger::Logger logger,
                            const std::vector<Option>& options) {
  ClientOpts opts;
  for (const auto& option : options) {
    if (option) option(opts);
  }
  return std::make_unique<Client>(std::move(url), std::move(handler), std::move(logger), std::move(opts));
}

}  // namespace vask::websocket::client
