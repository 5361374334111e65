#pragma once

// The group router: routes in groups that carry their own handler chains,
// path parameters ":name" (one segment) and "*name" (the rest of the path,
// slashes included), a no-route chain, and a per-request context whose
// handlers run one after the other through Next until one aborts.
//
//   GroupEngine engine;
//   engine.NoRoute({not_found});
//   auto& v2 = engine.Group("/api/v2", {auth_guard});
//   v2.GET("/drives/:id", {drive_guard, get_drive});
//   server::Handler h = engine.Handler();
//
// Build the engine at start-up; serving is safe from many threads at once.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vask/ctx/context.h"
#include "vask/http/server/http.h"

namespace vask::http::router {

class GroupContext;
using GroupHandler = std::function<void(GroupContext&)>;
using GroupChain = std::vector<GroupHandler>;

// One request on its way through a chain.
class GroupContext {
 public:
  GroupContext(server::ResponseWriter& w, server::Request& r, const GroupChain* chain, bool context_fallback)
      : w_(&w), r_(&r), chain_(chain), fallback_(context_fallback) {}

  server::Request& Req() const { return *r_; }
  server::ResponseWriter& Writer() const { return *w_; }

  // The route parameter ("" when the route has none of that name). A "*name"
  // parameter starts with "/".
  std::string Param(std::string_view name) const;
  // The first value of the query parameter, decoded ("" when absent).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::string GetHeader(std::string_view name) const { return r_->headers.Get(name); }
  // The pattern of the matched route ("" for the no-route chain).
  const std::string& FullPath() const { return full_path_; }

  // Runs the remaining handlers of the chain, then returns.
  void Next();
  // No later handler of the chain runs; the current one carries on.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int status);
  // Writes the value as JSON ("application/json; charset=utf-8"), invalid
  // UTF-8 replaced, through server::WriteWhole (a client gone mid-write does
  // not fail the handler).
  void JSON(int status, const nlohmann::json& value);
  void AbortWithStatusJSON(int status, const nlohmann::json& value);

  // Values of this request. Get falls back to the request's own context
  // when the engine was built with the fallback.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  // The request's context, as handlers hand it on.
  const vask::ctx::Context& Context() const { return r_->context; }

 private:
  friend class GroupEngine;
  server::ResponseWriter* w_;
  server::Request* r_;
  const GroupChain* chain_;
  bool fallback_;
  std::size_t index_ = 0;
  bool aborted_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string full_path_;
  std::map<std::string, std::any, std::less<>> keys_;
  mutable std::optional<std::map<std::string, std::string>> query_;
};

class GroupEngine;

// How a route's chain runs.
struct RouteOptions {
  // False when no handler of the chain, the group's included, ever blocks
  // (no database, files, tools, calls to other services or waiting): the
  // server then runs it on the connection's I/O thread (GroupEngine::MayBlock).
  bool may_block = true;
};

class RouteGroup {
 public:
  RouteGroup& Group(std::string_view path, GroupChain handlers = {});
  void Use(GroupHandler handler) { handlers_.push_back(std::move(handler)); }
  void Handle(std::string_view method, std::string_view path, GroupChain handlers, RouteOptions options = {});
  void GET(std::string_view path, GroupChain h, RouteOptions o = {}) { Handle("GET", path, std::move(h), o); }
  void POST(std::string_view path, GroupChain h, RouteOptions o = {}) { Handle("POST", path, std::move(h), o); }
  void PUT(std::string_view path, GroupChain h, RouteOptions o = {}) { Handle("PUT", path, std::move(h), o); }
  void PATCH(std::string_view path, GroupChain h, RouteOptions o = {}) { Handle("PATCH", path, std::move(h), o); }
  void DELETE(std::string_view path, GroupChain h, RouteOptions o = {}) { Handle("DELETE", path, std::move(h), o); }
  const std::string& BasePath() const { return base_; }

 private:
  friend class GroupEngine;
  RouteGroup(GroupEngine& engine, std::string base, GroupChain handlers)
      : engine_(&engine), base_(std::move(base)), handlers_(std::move(handlers)) {}
  GroupEngine* engine_;
  std::string base_;
  GroupChain handlers_;
};

struct GroupRouteInfo {
  std::string method;
  std::string path;
};

class GroupEngine {
 public:
  // With `context_fallback`, GroupContext::Get also reads the request
  // context's values.
  explicit GroupEngine(bool context_fallback = false);
  ~GroupEngine();
  GroupEngine(const GroupEngine&) = delete;
  GroupEngine& operator=(const GroupEngine&) = delete;

  // A group at the root of the engine, owned by it.
  RouteGroup& Group(std::string_view path, GroupChain handlers = {});
  // The chain for requests that match no route, also those whose path only
  // exists with another method. Without one the answer is 404 "404 page not
  // found", which never blocks.
  void NoRoute(GroupChain handlers, RouteOptions options = {}) {
    no_route_ = std::move(handlers);
    no_route_may_block_ = options.may_block;
  }
  // Every route in registration order.
  const std::vector<GroupRouteInfo>& Routes() const { return routes_; }
  // Throws vask::errors::Error (kind invalid) for a pattern that clashes with
  // one already registered.
  void AddRoute(std::string_view method, std::string path, GroupChain chain, RouteOptions options = {});

  // Sets Request::route to the matched route's pattern, or empties it for
  // a request that matches none (redirects included).
  void ServeHTTP(server::ResponseWriter& w, server::Request& r) const;
  // Serves through this engine, which must outlive the handler.
  server::Handler Handler() const;
  // Whether serving the request may block: its route's mark, or for a
  // request that matches none (redirects included) the no-route chain's.
  bool MayBlock(const server::Request& r) const;
  // MayBlock as the server's per-request choice (ServerOptions::may_block);
  // the engine must outlive it.
  std::function<bool(const server::Request&)> MayBlockFn() const;

 private:
  friend class RouteGroup;
  struct Node;
  // The route's node, its parameters and pattern put in `c`; null for none.
  const Node* Match(const std::string& method, const std::string& path, GroupContext& c) const;

  bool fallback_;
  std::map<std::string, std::unique_ptr<Node>> trees_;  // by method
  std::vector<GroupRouteInfo> routes_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  GroupChain no_route_;
  bool no_route_may_block_ = false;
};

// Joins a base path and a relative path as route groups do ("/a" + "/b/"
// gives "/a/b/"; "" keeps the base).
std::string JoinGroupPath(std::string_view base, std::string_view rel);

}  // namespace vask::http::router
