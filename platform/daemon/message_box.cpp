/*
 * Fans JSON messages out to websocket subscribers. A GET on the box's path is upgraded and
 * registered with the websocket server in ws_, and Publish sends to whichever clients that server
 * lists. The server is there only between Start and Stop; mu_ guards the pointer and the key
 * counter, and users copy the shared_ptr under the lock and do the network work outside it.
 */
#include "platform/daemon/message_box.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/daemon/json_http.h"

namespace sundrel::platform::daemon {

using nlohmann::json;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

MessageBoxService::MessageBoxService(const ServiceEnv& env)
    : HttpService(env, Listen{.port = kMessageBoxPort}) {
  router().Handle(kMessageBoxPath, [this](ResponseWriter& w, Request& r) {
    std::shared_ptr<vask::websocket::server::Server> ws;
    std::string key;
    {
      std::lock_guard lock(mu_);
      ws = ws_;
      // The counter keeps keys distinct even when one remote address connects twice.
      key = fmt::format("{}#{}", r.remote_addr, ++next_key_);
    }
    // Before Start and after Stop there is no server, so the request is refused before the
    // upgrade.
    if (!ws) {
      w.WriteHeader(503);
      return;
    }
    ws->Register(key, w.UpgradeWebsocket());
    this->env().logger.Infof("subscriber {} connected", key);
  }).Methods({"GET"});
}

MessageBoxService::~MessageBoxService() { MessageBoxService::Stop(); }

void MessageBoxService::Start() {
  {
    // The server is set before the listener starts, so the first request already finds it.
    std::lock_guard lock(mu_);
    // Subscribers only listen: whatever they send is dropped.
    ws_ = std::make_shared<vask::websocket::server::Server>(env().logger);
    ws_->SetMessageHandleFunc([](const std::string&, int, std::string_view) {});
  }
  HttpService::Start();
}

void MessageBoxService::Stop() {
  std::shared_ptr<vask::websocket::server::Server> ws;
  {
    std::lock_guard lock(mu_);
    // Moving leaves ws_ null, so new requests get 503 and Publish returns 0; a second Stop, as
    // from the destructor, finds no websocket server left to close.
    ws = std::move(ws_);
  }
  // Destroying the websocket server closes every subscription first, so
  // that the listener's shutdown does not wait for them.
  ws.reset();
  HttpService::Stop();
}

json MessageBoxService::Endpoints() const { return {{"url", Url()}}; }

std::string MessageBoxService::Url() { return fmt::format("ws://127.0.0.1:{}{}", kMessageBoxPort, kMessageBoxPath); }

// The message must be a JSON object, since value() throws on other types. A subscriber whose Send
// throws is logged and left out of the count, and the loop goes on to the rest.
int MessageBoxService::Publish(const json& message) {
  std::shared_ptr<vask::websocket::server::Server> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (!ws) return 0;
  const std::string text = message.dump();
  int sent = 0;
  for (const auto& key : ws->Clients()) {
    try {
      ws->Send(key, text);
      ++sent;
    } catch (const std::exception& e) {
      env().logger.Warnf("message to subscriber {} err: {}", key, e.what());
    }
  }
  env().logger.Debugf("message {} sent to {} subscribers", message.value("name", ""), sent);
  return sent;
}

std::size_t MessageBoxService::Subscribers() const {
  std::shared_ptr<vask::websocket::server::Server> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  return ws ? ws->Clients().size() : 0;
}

void PublishToMessageBox(Daemon& daemon, const json& message) {
  if (auto box = std::dynamic_pointer_cast<MessageBoxService>(daemon.Find("messagebox"))) box->Publish(message);
}

void AddMessageBoxRoutes(vask::http::mux::Router& r, Daemon& daemon, const vask::logger::Logger& log) {
  r.Path("/message-box").Methods({"GET"}).Handler(Guard(log, [&daemon](ResponseWriter& w, Request&) {
    auto box = std::dynamic_pointer_cast<MessageBoxService>(daemon.Find("messagebox"));
    if (!box) return ReplyError(w, 503, "the message box is not running");
    ReplyJSON(w, 200, {{"url", MessageBoxService::Url()}, {"subscribers", box->Subscribers()}});
  }));
}

}  // namespace sundrel::platform::daemon
