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
// Routes of the path-pattern kind (vask/http/mux) sit in the same engine:
// templates with "{name}" and "{name:regex}" variables, each for a list of
// methods, tried before the tree routes; among them the first registered
// whose template and method both match wins, as in mux::Router.
//
//   engine.CleanPathRedirect();
//   engine.AddTemplateRoute({"GET", "OPTIONS"}, "/api/v1/users/{userId}", {get_user});
//
// Build the engine at start-up; serving is safe from many threads at once.
//
// Which thread answers: the server asks the engine per request (MayBlock)
// and runs the answer on the connection's I/O thread when nothing on its
// way may block, else on a handler thread. A route is marked as never
// blocking (RouteOptions) only when its chain, every group handler, Around
// middleware and registrant's wrapper on its way included, gives a fixed
// answer, an answer from memory under a lock that is never held across
// I/O, or a redirect. Anything that touches a disk, the database, a tool,
// another service, a lock held across I/O or a wait, or that builds a large
// answer, is never marked: on the I/O thread it would stall every
// connection of that thread. A Debug build aborts at such a call made on
// an I/O thread (vask/threads), so a wrong mark fails the tests.
// The marks are decided at registration and again when the engine is
// sealed (Seal, which MayBlockFn calls), never per request; routes and
// Around middlewares added after the seal are refused.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vask/http/router/context.h"
#include "vask/http/server/http.h"

namespace vask::http::router {

class GroupEngine;

// How a route's chain runs.
struct RouteOptions {
  // False when no handler of the chain, the group's included, ever blocks
  // (no database, files, tools, calls to other services or waiting): the
  // server then runs it on the connection's I/O thread (GroupEngine::MayBlock)
  // unless something around it may block.
  bool may_block = true;
  // For a registrant that wraps the chain in steps of its own that may
  // still grow after the route is added (a router's middlewares): whether
  // they may block, asked whenever the engine decides its marks.
  std::function<bool()> wrapped_may_block;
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
  // A route of the path-pattern kind under this group's base
  // (GroupEngine::AddTemplateRoute).
  void HandleTemplate(std::vector<std::string> methods, std::string_view tpl, GroupChain handlers,
                      RouteOptions options = {});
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

// What a request comes to in an engine (GroupEngine::Lookup).
struct GroupLookup {
  enum class Outcome {
    kNone,            // no route: the no-route chain or 404
    kMethodMismatch,  // a template route's path with another method
    kRoute,
    kSlashRedirect,   // a tree route's path but for a trailing slash
    kCleanRedirect,   // not in clean form (GroupEngine::CleanPathRedirect)
  };
  Outcome outcome = Outcome::kNone;
  // The matched route's pattern or template (kRoute).
  std::string pattern;
  // The route's variables in the pattern's order (kRoute).
  std::vector<std::pair<std::string, std::string>> params;
  // Where a redirect points.
  std::string location;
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
  void NoRoute(GroupChain handlers, RouteOptions options = {});
  // The answer to a request whose path matches a template route only with
  // another method. Without one it is the no-route chain when there is
  // one, else a bare 405, which never blocks.
  void MethodNotAllowed(GroupChain handlers, RouteOptions options = {});
  // The no-route chain answers only paths that begin with the prefix (as
  // text, "/api" also taking "/apix"); any other unmatched path gets
  // mux::NotFound, which never blocks, as a path-pattern router that
  // mounted this engine under the prefix would answer it.
  void NoRouteWithin(std::string prefix) { no_route_within_ = std::move(prefix); }
  // Paths not in clean form (mux::IsCleanPath) are redirected (301) to
  // their clean form before any route is tried, as mux::Router does.
  void CleanPathRedirect() { clean_paths_ = true; }
  // Middlewares around every answer to a path that begins with the
  // NoRouteWithin prefix: the routes', the trailing-slash redirects, the
  // method-mismatch and no-route answers; not the redirect to the clean
  // path. The first added is outermost; they see Request::route (and a
  // template route's Request::vars) already set to what matched, and hand
  // on the writer and request the answer is given through.
  // With `template_routes` false the middleware does not go around the
  // answers of template routes (which carry their own). A middleware is
  // taken to block unless `options` says otherwise; a blocking one makes
  // every answer it goes around blocking.
  void Around(server::Middleware middleware, bool template_routes = true, RouteOptions options = {});
  // Every tree route in registration order.
  const std::vector<GroupRouteInfo>& Routes() const { return routes_; }
  // Throws vask::errors::Error (kind invalid) for a pattern that clashes with
  // one already registered.
  void AddRoute(std::string_view method, std::string path, GroupChain chain, RouteOptions options = {});
  // A route of the path-pattern kind: `tpl` as mux::Template reads it, for
  // any of the methods (compared upper-cased; none: every method). Template
  // routes are tried before the tree routes, the first registered that
  // matches winning; a matched route sets Request::vars as mux::Router does
  // and its variables are also the context's parameters. Throws
  // vask::errors::Error (kind invalid) for a template mux::Template refuses.
  void AddTemplateRoute(std::vector<std::string> methods, std::string tpl, GroupChain chain,
                        RouteOptions options = {});
  // A template route whose template `tpl` (may be empty) need only match
  // the beginning of the path, tried in registration order with the other
  // template routes.
  void AddPrefixRoute(std::vector<std::string> methods, std::string tpl, GroupChain chain, RouteOptions options = {});
  // What the request with this method and path would come to.
  GroupLookup Lookup(const std::string& method, const std::string& path, std::string_view raw_query = {}) const;

  // Sets Request::route to the matched route's pattern, or empties it for
  // a request that matches none (redirects included).
  void ServeHTTP(server::ResponseWriter& w, server::Request& r) const;
  // Serves through this engine, which must outlive the handler.
  server::Handler Handler() const;
  server::Handler AsHandler() const { return Handler(); }
  // Whether serving the request may block: its route's mark, or for a
  // request that matches none (redirects included) the no-route chain's.
  // What it matched stays with the request (Request::route_note), and
  // ServeHTTP of the same request takes it from there instead of matching
  // again.
  bool MayBlock(const server::Request& r) const;
  // MayBlock as the server's per-request choice (ServerOptions::may_block);
  // the engine must outlive it. Seals the engine.
  std::function<bool(const server::Request&)> MayBlockFn();
  // Decides every mark once more, then refuses routes and Around
  // middlewares added from now on (vask::errors::Error, kind invalid). Call
  // it once the routes are built, before serving; again is harmless.
  void Seal();
  bool Sealed() const { return sealed_; }
  // Decides every mark again: for a registrant whose wrapped_may_block
  // answer changed (a middleware added to a router).
  void DecideMarks();

 private:
  friend class RouteGroup;
  struct Node;
  struct TemplateRoute;
  struct TemplateNode;
  struct Found;
  Found Look(const std::string& method, const std::string& path) const;
  // The first template route that matches; sets `mismatch` when one
  // matches the path with another method.
  const TemplateRoute* MatchTemplate(const std::string& method, const std::string& path,
                                     std::vector<std::pair<std::string, std::string>>& params,
                                     bool& mismatch) const;
  bool MayBlockOf(const Found& f, const std::string& path) const;
  // Whether a blocking Around middleware goes around an answer to the path
  // that is not a route's.
  bool AroundBlocks(const std::string& path) const {
    return around_blocks_ && path.starts_with(no_route_within_);
  }
  // The mark of a route with these options: its own, its registrant's
  // wrapper and the Around middlewares that go around it.
  bool Decide(const RouteOptions& options, bool template_route) const;
  void RefuseWhenSealed(std::string_view what) const;
  // The note MayBlock left on the request when it is this engine's and for
  // the request as it is now (taking it), else a new look.
  Found Recall(server::Request& r) const;
  // Gives the answer of what the request came to.
  void Answer(const Found& f, server::ResponseWriter& w, server::Request& r) const;
  // Whether the no-route chain answers the unmatched path.
  bool NoRouteServes(const std::string& path) const {
    return !no_route_.empty() && path.starts_with(no_route_within_);
  }

  bool fallback_;
  bool clean_paths_ = false;
  std::vector<std::unique_ptr<TemplateRoute>> template_routes_;  // registration order
  std::unique_ptr<TemplateNode> template_root_;
  // Template routes the segment index cannot hold, matched whole.
  std::vector<const TemplateRoute*> template_unindexed_;
  GroupChain method_not_allowed_;
  RouteOptions method_not_allowed_options_{.may_block = false};
  bool method_not_allowed_may_block_ = false;
  std::string no_route_within_;
  struct AroundStep {
    server::Middleware middleware;
    bool template_routes;
    RouteOptions options;
  };
  std::vector<AroundStep> around_;
  // Whether a blocking Around middleware goes around every answer, and
  // around the template routes' (decided with the marks).
  bool around_blocks_ = false;
  bool around_blocks_templates_ = false;
  bool sealed_ = false;
  std::map<std::string, std::unique_ptr<Node>> trees_;  // by method
  std::vector<GroupRouteInfo> routes_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  GroupChain no_route_;
  RouteOptions no_route_options_{.may_block = false};
  bool no_route_may_block_ = false;
};

// Joins a base path and a relative path as route groups do ("/a" + "/b/"
// gives "/a/b/"; "" keeps the base).
std::string JoinGroupPath(std::string_view base, std::string_view rel);

}  // namespace vask::http::router
