#include "internal/api/events/handler.h"

#include <charconv>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/auth/user.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::api::events {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::router::GroupContext;
using vask::websocket::conn::Conn;
using vask::websocket::conn::MessageType;

namespace {

// The sending side of one websocket.
class EventConn {
 public:
  EventConn(Conn& conn, std::string time_format) : conn_(conn), time_format_(std::move(time_format)) {}

  void SendNCP4Message(std::string_view type, const std::function<nlohmann::json()>& payload) {
    std::string body;
    try {
      body = frame::MarshalJSONWithAttachment(time_format_, [&] {
        return nlohmann::json{{"type", type}, {"payload", payload()}};
      });
    } catch (...) {
      throw Error("marshal payload failed", vask::errors::FromCurrent());
    }
    std::string message;
    try {
      message = orvane::ncpv4::MarshalJSONBytesEvent(type, std::move(body));
    } catch (...) {
      throw Error("marshal NCP4 message failed", vask::errors::FromCurrent());
    }
    conn_.WriteMessage(MessageType::kBinary, message);
  }
  void ReplySessionCreated(const std::string& id) {
    SendNCP4Message("session_created", [&] { return nlohmann::json{{"sessionId", id}}; });
  }
  void ReplyEvent(const EventPayload& p) {
    SendNCP4Message("event", [&] { return p.ToJSON(); });
  }
  void ReplyError(const std::string& message, const std::string& code) {
    SendNCP4Message("error", [&] {
      nlohmann::json j{{"message", message}};
      if (!code.empty()) j["code"] = code;
      return j;
    });
  }

 private:
  Conn& conn_;
  std::string time_format_;
};

// The first failure of a connection's tasks; the later ones only follow it.
class FirstError {
 public:
  void Set(std::string text) {
    std::lock_guard lock(mu_);
    if (!text_) text_ = std::move(text);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return text_.value_or("");
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// The close code of a close frame named in a read error, if any. The
// connection reports a peer's close as "websocket: close <code> <reason>";
// a close frame without a code reads as code 0, which is 1005 on the wire.
std::optional<int> CloseCode(std::string_view text) {
  constexpr std::string_view kMark = "websocket: close ";
  auto at = text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + kMark.size());
  int code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc()) return std::nullopt;
  return code == 0 ? 1005 : code;
}

bool IsLoopbackHost(std::string_view host) {
  for (std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (host.substr(0, name.size()) != name) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) return false;
    for (char ch : rest.substr(1)) {
      if (ch < '0' || ch > '9') return false;
    }
    return true;
  }
  return false;
}

std::string UserOf(const frame::ApiBase& base, const GroupContext& c) {
  auto user = base.GetLoginUser(c);
  return user ? user->unique_id : std::string();
}

}  // namespace

bool CheckOrigin(std::string_view host, const std::vector<std::string>& origins) {
  if (IsLoopbackHost(host)) return true;
  return !origins.empty() && origins.front() == host;
}

EventHandler::EventHandler(std::shared_ptr<const frame::ApiBase> base, const Registry& registry)
    : base_(std::move(base)), registry_(registry) {}

std::shared_ptr<Session> EventHandler::Find(const std::string& session_id, const std::string& user_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second->UserID() != user_id) return nullptr;
  return it->second;
}

void EventHandler::CreateConnection(GroupContext& c) {
  auto& r = c.Req();
  auto& w = c.Writer();
  std::unique_ptr<Conn> conn;
  int status = 400;
  try {
    if (!CheckOrigin(r.host, r.headers.Values("Origin"))) {
      status = 403;
      throw Error(Kind::kForbidden, "websocket: request origin not allowed");
    }
    conn = w.UpgradeWebsocket();
  } catch (const std::exception& e) {
    base_->logger.WithContext(c.Context())
        .Errorf("Websocket upgrade failed ({})'[{}] {}': {}", status, r.method, r.target, e.what());
    if (!w.HeaderWritten()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(status);
      w.Write(status == 403 ? "Forbidden\n" : "Bad Request\n");
    }
    c.Abort();
    return;
  }
  Serve(c, std::move(conn));
  c.Abort();
}

void EventHandler::Serve(GroupContext& c, std::unique_ptr<Conn> conn) {
  auto& r = c.Req();
  const auto& log = base_->logger;

  // The sources read the user from the session's context.
  vask::ctx::Context request_ctx = c.Context();
  auto user = base_->GetLoginUser(c);
  if (user && !request_ctx.Get<orvane::auth::User>(orvane::auth::kUserKey)) {
    request_ctx = request_ctx.WithValue(std::string(orvane::auth::kUserKey), *user);
  }
  auto session = NewSession(registry_, request_ctx, user ? user->unique_id : std::string());
  {
    std::lock_guard lock(mu_);
    sessions_[session->ID()] = session;
  }
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      sessions_.erase(session->ID());
    }
    conn->Close();
    session->End();
  };

  EventConn out(*conn, frame::GetAttachmentFromContext(c));
  try {
    out.ReplySessionCreated(session->ID());
  } catch (const std::exception& e) {
    log.WithContext(c.Context())
        .Errorf("Send session created message failed [{}] {}: {}", r.method, r.target, e.what());
    finish();
    return;
  }

  std::stop_source group;
  FirstError first;
  std::stop_callback on_request_end(c.Context().StopToken(), [&group] { group.request_stop(); });
  // A blocked read returns once the socket is closed.
  std::stop_callback on_group_end(group.get_token(), [&conn] { conn->Close(); });

  std::jthread writer([&] {
    for (;;) {
      auto next = session->PopOutgoing(group.get_token());
      if (!next) {
        first.Set("context canceled");
        break;
      }
      if (auto* ev = std::get_if<EventPayload>(&*next)) {
        try {
          out.ReplyEvent(*ev);
        } catch (const std::exception& e) {
          first.Set(fmt::format("write event message failed: {}", e.what()));
          break;
        }
      } else {
        const auto& err = std::get<SubscriptionErrorPayload>(*next);
        log.Errorf("Event session got error: {}: [{}] ({}) {}", err.subscription_id, err.event_type, err.code,
                   err.message);
        try {
          out.ReplyError(err.message, err.code);
        } catch (const std::exception& e) {
          first.Set(fmt::format("write error message failed: {}", e.what()));
          break;
        }
      }
    }
    group.request_stop();
  });

  for (;;) {
    try {
      auto msg = conn->ReadMessage();
      log.WithContext(c.Context()).Infof("Received unexpected message: {}", msg.data);
    } catch (const std::exception& e) {
      first.Set(fmt::format("read message failed: {}", e.what()));
      break;
    }
  }
  group.request_stop();
  writer.join();

  std::string err = first.Get();
  if (auto code = CloseCode(err)) {
    if (*code != 1000 && *code != 1001 && *code != 1005) {
      log.WithContext(c.Context()).Errorf("Websocket connection closed with error ({}): {}", *code, err);
    }
  } else {
    log.WithContext(c.Context()).Errorf("Error while handling websocket connection: {}", err);
  }
  finish();
}

void EventHandler::CreateSubscription(GroupContext& c) {
  auto session = Find(c.Param("sessionId"), UserOf(*base_, c));
  if (!session) return base_->AbortWithError(c, 404, "session not found", nullptr);

  std::string type;
  nlohmann::json condition;
  try {
    auto body = nlohmann::json::parse(c.Req().body);
    if (!body.is_object()) throw Error(Kind::kInvalid, "body is not a JSON object");
    if (auto it = body.find("type"); it != body.end() && !it->is_null()) type = it->get<std::string>();
    if (auto it = body.find("condition"); it != body.end()) condition = *it;
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 400, "invalid payload", &e);
  }

  std::string id;
  try {
    id = session->Subscribe(type, condition);
  } catch (const std::exception& e) {
    // A session that ended while the request was on its way is gone, as if
    // it had been gone before.
    if (vask::errors::KindOf(e) == Kind::kCanceled) return base_->AbortWithError(c, 404, "session not found", &e);
    return base_->AbortWithError(c, 500, "subscribe failed", &e);
  }
  base_->GinJSON(c, 200, nlohmann::json{{"subscriptionId", id}});
}

void EventHandler::DeleteSubscription(GroupContext& c) {
  auto session = Find(c.Param("sessionId"), UserOf(*base_, c));
  if (!session) return base_->AbortWithError(c, 404, "session not found", nullptr);
  try {
    session->Unsubscribe(c.Param("subscriptionId"));
  } catch (const std::exception& e) {
    return base_->AbortWithError(c, 500, "unsubscribe failed", &e);
  }
  c.Writer().WriteHeader(204);
}

void RegisterV2Events(frame::API& api, vask::http::router::RouteGroup& root) {
  RegisterV2EventsFrom(api, root, DefaultRegistry());
}

void RegisterV2EventsFrom(frame::API& api, vask::http::router::RouteGroup& root, const Registry& registry) {
  auto h = std::make_shared<EventHandler>(api.Base(), registry);
  auto& g = root.Group("/v2/events");
  g.GET("/ws", {[h](GroupContext& c) { h->CreateConnection(c); }});
  g.POST("/sessions/:sessionId/subscriptions", {[h](GroupContext& c) { h->CreateSubscription(c); }});
  g.DELETE("/sessions/:sessionId/subscriptions/:subscriptionId", {[h](GroupContext& c) { h->DeleteSubscription(c); }});
}

}  // namespace sundrel::api::events
