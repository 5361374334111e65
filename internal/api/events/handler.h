#pragma once

// The event websocket and its subscription routes, in the v2 group
// "/v2/events":
//   GET    /ws                                               CreateConnection
//   POST   /sessions/:sessionId/subscriptions                CreateSubscription
//   DELETE /sessions/:sessionId/subscriptions/:subscriptionId DeleteSubscription
//
//   registrars.groups.push_back(sundrel::api::events::RegisterV2Events);
//
// A session belongs to the user who opened its websocket: the subscription
// routes answer another user 404 "session not found", as for a session that
// does not exist.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/api/events/session.h"
#include "internal/api/frame/api.h"
#include "internal/api/frame/base.h"
#include "vask/http/router/group.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::events {

// Each open websocket holds no thread: its reads, its writes and the feed of
// its session's events run on the connection's I/O thread, and only its
// end (which waits for the session's tasks) takes a short-lived task of the
// handler's own.
class EventHandler {
 public:
  EventHandler(std::shared_ptr<const frame::ApiBase> base, const Registry& registry);
  // Ends the websockets still open and waits for them.
  ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  void CreateConnection(vask::http::router::GroupContext& c);
  void CreateSubscription(vask::http::router::GroupContext& c);
  void DeleteSubscription(vask::http::router::GroupContext& c);

  // The open session of that id when `user_id` opened it, else null.
  std::shared_ptr<Session> Find(const std::string& session_id, const std::string& user_id) const;

 private:
  class Live;
  void Serve(vask::http::router::GroupContext& c, std::unique_ptr<vask::websocket::conn::Conn> conn);
  // From the end of a websocket: the rest of its life, off its I/O thread.
  void Teardown(std::shared_ptr<Live> live);

  std::shared_ptr<const frame::ApiBase> base_;
  const Registry& registry_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<const Live*, std::shared_ptr<Live>> live_;
  // The websockets' ends; last, so that they finish before the rest goes.
  vask::workers::TaskGroup teardowns_;
};

// Whether a websocket handshake may be accepted: a loopback host
// ("localhost" or "127.0.0.1", with an optional port) always, any other host
// only when the first "Origin" value equals it exactly.
bool CheckOrigin(std::string_view host, const std::vector<std::string>& origins);

// Registers the three routes in the group "/v2/events" of `root` (the "/api"
// group of the v2 engine), serving event types from the process's registry.
void RegisterV2Events(frame::API& api, vask::http::router::RouteGroup& root);
// The same with another registry, which must outlive the engine.
void RegisterV2EventsFrom(frame::API& api, vask::http::router::RouteGroup& root, const Registry& registry);

}  // namespace sundrel::api::events
