/*
 * Accepts event websockets and serves the requests that add and remove their subscriptions. A
 * handshake becomes a Session, which collects events, and a Live, which writes them to the
 * connection; the subscription routes find the session by its id and user. Items flow from the
 * session's tasks through its queues to Pump, and each finished write calls Pump again. Whatever
 * ends a websocket first, be it a read or write error, the request or the handler's destructor,
 * leads through EndLocked to one Teardown. The handler's mutex guards its two maps, Live's own
 * mutex the state of its writes and its end.
 */
#include "internal/api/events/handler.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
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

// The frames sent on an event websocket, encoded in the websocket's time
// format. Throws when a payload cannot be encoded.
class EventFrames {
 public:
  explicit EventFrames(std::string time_format) : time_format_(std::move(time_format)) {}

  // The payload comes as a function so that it runs inside MarshalJSONWithAttachment, which is
  // given the time format; JSON built beforehand would miss it. An exception thrown by the payload
  // itself therefore also surfaces as "marshal payload failed".
  std::string NCP4Message(std::string_view type, const std::function<nlohmann::json()>& payload) const {
    std::string body;
    try {
      body = frame::MarshalJSONWithAttachment(time_format_, [&] {
        return nlohmann::json{{"type", type}, {"payload", payload()}};
      });
    } catch (...) {
      throw Error("marshal payload failed", vask::errors::FromCurrent());
    }
    try {
      return orvane::ncpv4::MarshalJSONBytesEvent(type, std::move(body));
    } catch (...) {
      throw Error("marshal NCP4 message failed", vask::errors::FromCurrent());
    }
  }
  std::string SessionCreated(const std::string& id) const {
    return NCP4Message("session_created", [&] { return nlohmann::json{{"sessionId", id}}; });
  }
  std::string Event(const EventPayload& p) const {
    return NCP4Message("event", [&] { return p.ToJSON(); });
  }
  std::string ErrorReport(const std::string& message, const std::string& code) const {
    return NCP4Message("error", [&] {
      nlohmann::json j{{"message", message}};
      // An empty code leaves the key out instead of sending "".
      if (!code.empty()) j["code"] = code;
      return j;
    });
  }

 private:
  std::string time_format_;
};

// The first name that matches as a prefix decides. "localhost" and "localhost:8080" pass, while
// "localhost:", "localhost:80a" and "localhost.example" do not. The port is checked for digits,
// not for its range.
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
  // Find compares this id with the one Serve gave the session, so both have to take it from
  // unique_id.
  auto user = base.GetLoginUser(c);
  return user ? user->unique_id : std::string();
}

}  // namespace

bool CheckOrigin(std::string_view host, const std::vector<std::string>& origins) {
  if (IsLoopbackHost(host)) return true;
  // Without an Origin header a host that is not loopback is refused.
  return !origins.empty() && origins.front() == host;
}

EventHandler::EventHandler(std::shared_ptr<const frame::ApiBase> base, const Registry& registry)
    : base_(std::move(base)), registry_(registry) {}

std::shared_ptr<Session> EventHandler::Find(const std::string& session_id, const std::string& user_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second->UserID() != user_id) return nullptr;
  // The caller shares ownership, so the session outlives its removal from the map for as long as a
  // request still uses it.
  return it->second;
}

void EventHandler::CreateConnection(GroupContext& c) {
  auto& r = c.Req();
  auto& w = c.Writer();
  std::unique_ptr<Conn> conn;
  // Stays 400 for whatever UpgradeWebsocket throws; the origin check alone turns it into 403.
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
    // The failed upgrade may have sent an answer already, and a second header must not follow it.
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

// One open event websocket. Its writes go out one at a time: the session
// tells it of every queued item, and each finished write takes the next.
// Everything here runs on the connection's I/O thread or on the session's
// tasks, none of which may block; the end hands over to Teardown.
class EventHandler::Live {
 public:
  Live(EventHandler& owner, std::unique_ptr<Conn> conn, std::shared_ptr<Session> session, vask::ctx::Context ctx,
       std::string request_line, std::string time_format)
      : owner_(owner),
        conn_(std::move(conn)),
        session_(std::move(session)),
        ctx_(std::move(ctx)),
        request_line_(std::move(request_line)),
        frames_(std::move(time_format)) {}

  // Sends the session's id, then feeds its events and reads until the end.
  void Begin(const std::shared_ptr<Live>& self) {
    // Live holds itself from here until EndLocked moves the pointer into the teardown. That
    // matters because the callbacks below capture a bare `this`.
    self_ = self;
    session_->SetOutgoingNotify([this] { Pump(); });
    auto created_failed = [this](const char* what) {
      EndQuietly(fmt::format("Send session created message failed {}: {}", request_line_, what));
    };
    std::string created;
    try {
      created = frames_.SessionCreated(session_->ID());
    } catch (const std::exception& e) {
      created_failed(e.what());
      // Nothing was handed to the connection on this path, but the teardown that EndQuietly
      // started still waits in WaitBegun and would hang without this.
      MarkBegun();
      return;
    }
    {
      // writing_ is set together with the start of the write, so a Pump from a session task cannot
      // start a second one beside it. The callback locks mu_ again, hence it must not run inside
      // WriteAsync.
      std::lock_guard lock(mu_);
      writing_ = true;
      conn_->WriteAsync(MessageType::kBinary, std::move(created), [this, created_failed](const Error* error) {
        if (error) return created_failed(error->what());
        Written();
      });
    }
    conn_->ReadAsync(
        [this](vask::websocket::conn::Message msg) {
          Log().Infof("Received unexpected message: {}", msg.data);
        },
        [this](const Error& error) {
          // A CloseError means the peer closed the websocket, and its code decides in LogEnd
          // whether that counts as an error. Other read failures carry no code.
          const auto* close = dynamic_cast<const vask::websocket::conn::CloseError*>(&error);
          End(fmt::format("read message failed: {}", error.what()),
              close ? std::optional<int>(close->Code()) : std::nullopt);
        });
    // Registered last: a request already ended calls End at once.
    on_request_end_.emplace(ctx_.StopToken(), [this] { End("context canceled"); });
    MarkBegun();
  }

  // In Teardown: an end that came while Begin still ran waits for it.
  void WaitBegun() {
    std::unique_lock lock(mu_);
    // Otherwise Teardown could reset on_request_end_ while Begin is still constructing it, or drop
    // the connection before ReadAsync is called on it.
    begun_cv_.wait(lock, [this] { return begun_; });
  }

  // Takes the next queued item when no write is running.
  void Pump() {
    std::lock_guard lock(mu_);
    // Returning while a write runs loses nothing: the item stays in the session's queue, and
    // Written pumps again when that write is over. After the end the queue is left as it is.
    if (ended_ || writing_) return;
    auto next = session_->TryPopOutgoing();
    if (!next) return;
    std::string message;
    const char* what = "write event message failed";
    try {
      if (auto* ev = std::get_if<EventPayload>(&*next)) {
        message = frames_.Event(*ev);
      } else {
        const auto& err = std::get<SubscriptionErrorPayload>(*next);
        owner_.base_->logger.Errorf("Event session got error: {}: [{}] ({}) {}", err.subscription_id,
                                    err.event_type, err.code, err.message);
        // Set before encoding, so that a failure to encode the report is already logged under the
        // right name.
        what = "write error message failed";
        message = frames_.ErrorReport(err.message, err.code);
      }
    } catch (const std::exception& e) {
      // mu_ is held here, so calling End would lock it a second time. The write callback below
      // runs without it and does use End.
      EndLocked(fmt::format("{}: {}", what, e.what()), std::nullopt, false);
      return;
    }
    writing_ = true;
    conn_->WriteAsync(MessageType::kBinary, std::move(message), [this, what](const Error* error) {
      if (error) return End(fmt::format("{}: {}", what, error->what()));
      Written();
    });
  }

  // The first failure ends the websocket; the later ones only follow it.
  void End(std::string why, std::optional<int> close_code = std::nullopt) {
    std::lock_guard lock(mu_);
    EndLocked(std::move(why), close_code, false);
  }

  // Ends it as a failure that was already logged as it stands.
  void EndQuietly(std::string why) {
    std::lock_guard lock(mu_);
    EndLocked(std::move(why), std::nullopt, true);
  }

  // In Teardown, the only thread left that touches it.
  Conn& Connection() { return *conn_; }
  void DropConnection() { conn_.reset(); }
  void DropRequestWatch() { on_request_end_.reset(); }
  Session& SessionOf() { return *session_; }
  vask::logger::Logger Log() const { return owner_.base_->logger.WithContext(ctx_); }
  // Logs how the websocket ended.
  void LogEnd() const {
    // A quiet end has its full message in why_ and takes no prefix.
    if (quiet_) {
      Log().Errorf("{}", why_);
    } else if (close_code_) {
      // 1000 (normal closure), 1001 (going away) and a close without a status are ordinary ends
      // and are not logged. A code such as 1011 is.
      if (*close_code_ != 1000 && *close_code_ != 1001 && *close_code_ != vask::websocket::conn::kCloseNoStatus) {
        Log().Errorf("Websocket connection closed with error ({}): {}", *close_code_, why_);
      }
    } else {
      Log().Errorf("Error while handling websocket connection: {}", why_);
    }
  }

 private:
  void MarkBegun() {
    std::lock_guard lock(mu_);
    begun_ = true;
    begun_cv_.notify_all();
  }

  void Written() {
    {
      // The lock ends with this block, because Pump takes mu_ itself.
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    Pump();
  }

  void EndLocked(std::string why, std::optional<int> close_code, bool quiet) {
    // Keeps the first reason and makes sure that just one teardown starts, although a read error,
    // a write error and the end of the request may all arrive. self_ can be moved out below for
    // the same reason.
    if (ended_) return;
    ended_ = true;
    why_ = std::move(why);
    close_code_ = close_code;
    quiet_ = quiet;
    // The rest waits for the session's tasks: never on the I/O thread.
    owner_.teardowns_.Start(
        [owner = &owner_, self = std::move(self_)](std::stop_token) mutable { owner->Teardown(std::move(self)); });
  }

  EventHandler& owner_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Session> session_;
  const vask::ctx::Context ctx_;
  const std::string request_line_;  // "[<method>] <target>", for the logs
  const EventFrames frames_;
  std::optional<std::stop_callback<std::function<void()>>> on_request_end_;

  std::mutex mu_;
  std::condition_variable begun_cv_;
  bool begun_ = false;
  std::shared_ptr<Live> self_;  // handed to Teardown at the end
  bool writing_ = false;
  bool ended_ = false;
  // Why it ended; the close code when the peer closed it.
  std::string why_;
  std::optional<int> close_code_;
  bool quiet_ = false;
};

EventHandler::~EventHandler() {
  std::vector<std::shared_ptr<Live>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, live] : live_) open.push_back(live);
  }
  // Runs on copies, without the handler's mu_, which the teardowns started here need. For a
  // websocket that has already ended the call does nothing.
  for (auto& live : open) live->End("context canceled");
  open.clear();
  // Each ended websocket's teardown runs in the group, and ends it.
  teardowns_.Stop();
}

void EventHandler::Serve(GroupContext& c, std::unique_ptr<Conn> conn) {
  // The sources read the user from the session's context.
  vask::ctx::Context request_ctx = c.Context();
  auto user = base_->GetLoginUser(c);
  // A user already in the request's context is kept; otherwise the login user is added under the
  // key that the sources look up.
  if (user && !request_ctx.Get<orvane::auth::User>(orvane::auth::kUserKey)) {
    request_ctx = request_ctx.WithValue(std::string(orvane::auth::kUserKey), *user);
  }
  auto session = NewSession(registry_, request_ctx, user ? user->unique_id : std::string());
  auto live = std::make_shared<Live>(*this, std::move(conn), session, c.Context(),
                                     fmt::format("[{}] {}", c.Req().method, c.Req().target),
                                     frame::GetAttachmentFromContext(c));
  {
    // Both entries must be in place before Begin sends the session's id, since the client may post
    // a subscription as soon as it has read it. live_ is keyed by address, so Teardown can remove
    // its own entry.
    std::lock_guard lock(mu_);
    sessions_[session->ID()] = session;
    live_[live.get()] = live;
  }
  live->Begin(live);
}

void EventHandler::Teardown(std::shared_ptr<Live> live) {
  live->WaitBegun();
  // Destroying a stop callback waits for one that is running on another thread, so no End from the
  // request can come after this.
  live->DropRequestWatch();
  {
    // From here on the routes answer 404. A request that found the session earlier and starts a
    // subscription after its end gets kCanceled, which CreateSubscription also turns into 404.
    std::lock_guard lock(mu_);
    sessions_.erase(live->SessionOf().ID());
  }
  live->Connection().Close();
  // Joins the session's tasks. It has to come before the notify is cleared, because a task that
  // has already copied the function could still call Pump.
  live->SessionOf().End();
  live->SessionOf().SetOutgoingNotify(nullptr);
  live->LogEnd();
  // Waits for the connection's handlers still running.
  live->DropConnection();
  // The entry in live_ is dropped last, so the handler's destructor can still find a websocket
  // that is on its way out. The Live itself goes with the last reference.
  std::lock_guard lock(mu_);
  live_.erase(live.get());
  live.reset();
}

void EventHandler::CreateSubscription(GroupContext& c) {
  auto session = Find(c.Param("sessionId"), UserOf(*base_, c));
  if (!session) return base_->AbortWithError(c, 404, "session not found", nullptr);

  std::string type;
  nlohmann::json condition;
  try {
    auto body = nlohmann::json::parse(c.Req().body);
    if (!body.is_object()) throw Error(Kind::kInvalid, "body is not a JSON object");
    // A missing or null type stays empty and a missing condition stays null; both are passed on to
    // Subscribe. A type of another kind, such as 5, makes get throw and is answered with 400.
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
  base_->RespondJSON(c, 200, nlohmann::json{{"subscriptionId", id}});
}

void EventHandler::DeleteSubscription(GroupContext& c) {
  auto session = Find(c.Param("sessionId"), UserOf(*base_, c));
  if (!session) return base_->AbortWithError(c, 404, "session not found", nullptr);
  try {
    // Session::Unsubscribe does nothing for an id it does not know, so that is answered with 204
    // as well.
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
  // The three routes share the handler, which lives until the last of them is destroyed; its
  // destructor then ends the websockets still open.
  auto h = std::make_shared<EventHandler>(api.Base(), registry);
  auto& g = root.Group("/v2/events");
  g.GET("/ws", {[h](GroupContext& c) { h->CreateConnection(c); }});
  g.POST("/sessions/:sessionId/subscriptions", {[h](GroupContext& c) { h->CreateSubscription(c); }});
  g.DELETE("/sessions/:sessionId/subscriptions/:subscriptionId", {[h](GroupContext& c) { h->DeleteSubscription(c); }});
}

}  // namespace sundrel::api::events
