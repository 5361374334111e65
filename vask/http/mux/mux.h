#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/http/server/http.h"

namespace vask::http::mux {

using vask::http::server::Handler;
using vask::http::server::Middleware;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

class Router;

// A path template: literal text with variables "{name}" (one path segment,
// "[^/]+") or "{name:regex}", the regular expressions using non-capturing
// groups "(?:...)" only. It matches a whole path or, as a prefix template,
// the path's beginning.
class Template {
 public:
  // One piece of the template: literal text, or a variable (`text` its
  // name) and its regular expression.
  struct Token {
    bool variable = false;
    std::string text;
    std::string pattern;
  };
  // Throws vask::errors::Error (invalid) with the reason when the template
  // is not acceptable.
  Template(const std::string& tpl, bool prefix);
  ~Template();
  Template(const Template&) = default;
  Template& operator=(const Template&) = default;

  const std::string& Text() const;
  bool Prefix() const;
  const std::vector<Token>& Tokens() const;
  // On a match fills the variables' values (as matched, not decoded).
  bool Match(std::string_view path, std::map<std::string, std::string>& vars) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A variable's regular expression, matched against a whole text the way a
// template matches its variables.
class Pattern {
 public:
  // Throws vask::errors::Error (invalid) when the expression does not
  // compile.
  explicit Pattern(const std::string& regex);
  ~Pattern();
  Pattern(const Pattern&) = default;
  Pattern& operator=(const Pattern&) = default;
  bool Matches(std::string_view text) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// How a route's handler runs.
struct RouteOptions {
  // False when neither the handler nor any middleware on its way ever
  // blocks (no database, files, tools, calls to other services or
  // waiting): the server then runs it on the connection's I/O thread
  // (Router::MayBlock).
  bool may_block = true;
};

// One route: matchers (a path template or a path prefix, methods) and either
// a handler or a sub-router. Templates are literal text with variables
// "{name}" (one path segment, "[^/]+") or "{name:regex}"; regular expressions
// may use non-capturing groups "(?:...)" only. A template the router rejects
// leaves the route unusable: it never matches and Error() tells why.
class Route {
 public:
  Route& Path(std::string_view tpl);
  Route& PathPrefix(std::string_view tpl);
  // Matches when the request method is one of these (compared upper-cased).
  Route& Methods(std::initializer_list<std::string_view> methods);
  Route& Methods(const std::vector<std::string>& methods);
  Route& Handler(server::Handler handler, RouteOptions options = {});
  // A router whose routes extend this route's template and whose middlewares
  // apply inside this router's.
  Router& Subrouter();

  // The template error, or "" when the route is usable.
  const std::string& Error() const { return error_; }
  // The full template of the route ("" when none was given).
  const std::string& Template() const;
  const std::vector<std::string>& GetMethods() const { return methods_; }

 private:
  friend class Router;
  explicit Route(Router& owner) : owner_(owner) {}
  void SetTemplate(std::string_view tpl, bool prefix);

  // The middlewares on the way from the route to `top` applied to the
  // handler, the router's own outermost.
  server::Handler Chain(const Router& top) const;
  // Whether some router between the route and `top` has middlewares.
  bool Wrapped(const Router& top) const;

  Router& owner_;
  std::optional<mux::Template> compiled_;
  std::vector<std::string> methods_;
  server::Handler handler_;
  bool may_block_ = true;
  std::unique_ptr<Router> sub_;
  std::string error_;
};

// A path-pattern router. Routes are tried in registration order and the
// first whose matchers all pass wins; its variables go to Request::vars and
// its full template to Request::route (emptied when none matches).
// A path that is not in clean form (double slashes, dot segments) is
// redirected (301) to its clean form; no match answers 404 "404 page not
// found"; a path that matched with a wrong method answers 405.
// Routes, sub-routers and middlewares are added before serving; serving is
// safe from many threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Route& NewRoute();
  Route& Path(std::string_view tpl) { return NewRoute().Path(tpl); }
  Route& PathPrefix(std::string_view tpl) { return NewRoute().PathPrefix(tpl); }
  Route& Handle(std::string_view tpl, server::Handler handler) { return NewRoute().Path(tpl).Handler(std::move(handler)); }
  Route& Methods(std::initializer_list<std::string_view> methods) { return NewRoute().Methods(methods); }

  // Middlewares of this router, first added outermost, applied to requests
  // whose route matched through this router.
  void Use(Middleware middleware);

  // Answers for unmatched requests (defaults: the 404 and 405 above, which
  // never block).
  void SetNotFoundHandler(server::Handler handler, RouteOptions options = {});
  void SetMethodNotAllowedHandler(server::Handler handler, RouteOptions options = {});

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Handler that serves through this router, which must outlive it.
  server::Handler AsHandler() const;
  // Whether serving the request may block: the matched route's mark, the
  // mark of the answer for an unmatched one, and false for a redirect to
  // the clean path. What it matched stays with the request
  // (Request::route_note), and ServeHTTP of the same request takes it from
  // there instead of matching again.
  bool MayBlock(const Request& r) const;
  // MayBlock as the server's per-request choice (ServerOptions::may_block);
  // the router must outlive it.
  std::function<bool(const Request&)> MayBlockFn() const;

  enum class MatchResult { kNone, kMethodMismatch, kMatch };
  // Matches the request's path (as given) and method; on a match returns the
  // handler wrapped by the middlewares on the way and fills `vars`.
  MatchResult Match(const Request& r, std::string_view path, server::Handler& handler,
                    std::map<std::string, std::string>& vars) const;

 private:
  friend class Route;
  // What serving a request comes to: a redirect to the clean path, or
  // the match of its path and method.
  enum class Outcome { kNone, kMethodMismatch, kMatch, kRedirect };
  struct Found {
    Outcome outcome = Outcome::kNone;
    const Route* route = nullptr;  // on kMatch
    std::map<std::string, std::string> vars;
  };
  Found Look(const Request& r) const;
  // The note MayBlock left on the request when it is this router's and for
  // the request as it is now (taking it), else a new look.
  Found Recall(Request& r) const;
  bool MayBlockOf(const Found& f) const;
  // Match without wrapping: the matched route and its variables.
  MatchResult Find(const Request& r, std::string_view path, const Route*& route,
                   std::map<std::string, std::string>& vars) const;

  std::string prefix_;  // template of the route this router hangs under
  const Router* parent_ = nullptr;  // the router of the route this one hangs under
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
  server::Handler not_found_;
  server::Handler method_not_allowed_;
  bool not_found_may_block_ = false;
  bool method_not_allowed_may_block_ = false;
};

// Go-style cleaning of a URL path: a leading "/", no empty or "."
// segments, ".." removing its parent; a trailing slash is kept.
std::string CleanPath(std::string_view path);
// Whether CleanPath would leave the path as it is (without building it).
bool IsCleanPath(std::string_view path);
// The Location of the redirect to a path's clean form: CleanPath, escaped,
// with the query when there is one.
std::string CleanPathLocation(std::string_view path, std::string_view raw_query);

// Writes the plain-text 404 answer "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// The key a router files its note on the request under (Request::route_note):
// of the request's method and path, so that a note left for another request
// line is not taken.
std::size_t RouteNoteKey(const Request& r);

}  // namespace vask::http::mux
