#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vask/http/router/context.h"
#include "vask/http/router/doc.h"
#include "vask/http/router/group.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"

namespace vask::http::router {

// The placeholder that security header templates fill with the answer's
// Access-Control-Allow-Origin value.
inline constexpr std::string_view kOriginPlaceholder = "___origin___";

// The 32 features of a generated Feature-Policy, in order.
extern const std::vector<std::string_view> kFeaturePolicyFeatures;
// The default directives of a generated Content-Security-Policy, in order.
extern const std::vector<std::string_view> kDefaultCSPDirectives;

// Static security headers set on every answer of a router's routes.
struct SecurityHeaderOptions {
  std::string content_security_policy;
  std::string feature_policy;
  std::string referrer_policy;
  std::string custom_frame_options_value;  // X-Frame-Options, wins over frame_deny
  bool frame_deny = false;                 // X-Frame-Options: DENY
  bool content_type_nosniff = false;       // X-Content-Type-Options: nosniff
  bool browser_xss_filter = false;         // X-XSS-Protection: 1; mode=block
};

struct SecurityOptions {
  SecurityHeaderOptions header_options;
  std::map<std::string, std::string> content_security_policies;  // directive -> value
  std::map<std::string, std::string> feature_policies;           // feature -> allow list
  // Generated at construction when they hold the placeholder.
  std::string feature_policy_template;
  std::string csp_template;
};

// Sets the static headers of the options on every answer, then calls next.
server::Middleware SecurityHeaders(SecurityHeaderOptions options);

class DocRouter;

// The steps of a v1 route, run in order in the request's one context until
// one aborts the chain: its guards first, the handler last. A single
// handler converts, so that `router.GET(path, handler)` and
// `router.GET(path, {guard, handler})` both register a route.
class RouteSteps {
 public:
  template <class F, std::enable_if_t<std::is_constructible_v<HandlerFunc, F&&>, int> = 0>
  RouteSteps(F&& handler) : steps_{HandlerFunc(std::forward<F>(handler))} {}
  RouteSteps(std::initializer_list<HandlerFunc> steps) : steps_(steps) {}
  GroupChain Take() && { return std::move(steps_); }
  bool MayBlock() const { return may_block_; }

 private:
  friend RouteSteps NeverBlocks(RouteSteps steps);
  GroupChain steps_;
  bool may_block_ = true;
};

// Marks the steps of a route as never blocking, by the rule of group.h:
// a fixed answer, an answer from memory under a lock never held across I/O.
// The route then answers on the connection's I/O thread when every
// middleware on its way is marked too (DocRouter::Use).
//   router.GET("/ok", NeverBlocks([](Context& c) { c.Writer().Write("ok"); }));
inline RouteSteps NeverBlocks(RouteSteps steps) {
  steps.may_block_ = false;
  return steps;
}

// Construction options, applied in order, and again to every sub-router.
using Opt = std::function<void(DocRouter&)>;

// Fixed CORS headers of every answer; an empty map sets none.
Opt WithCORSHeaders(const std::map<std::string, std::string>& headers);
// Origins answered with Access-Control-Allow-Origin exactly.
Opt WithOriginWhitelist(const std::vector<std::string>& origins);
// Origin patterns (ECMAScript regular expressions, matched anywhere in the
// origin). Throws vask::errors::Error for a pattern that does not compile.
Opt WithOriginPatterns(const std::vector<std::string>& patterns);
// Security headers; generated policies are completed by New.
Opt WithSecurityOptions(SecurityOptions options);
// The logger entry of the router (default: one that discards everything).
Opt WithLogger(vask::logger::Logger logger);

// The v1 router: routes under a path prefix with CORS preflight answers,
// fixed CORS headers, an origin whitelist, optional security headers,
// middlewares and an OpenAPI document of its routes. Build it at start-up,
// then serve through Router(); it must outlive serving. A handler that throws
// before answering is answered through Context::ThrownError.
//
// The routes are template routes of a group engine, tried in registration
// order, the first whose template and method match winning; a path that is
// not in clean form is redirected (301) to it, a path with no route answers
// 404 "404 page not found" and one that matched only with another method a
// bare 405. Group routes may join them in the same engine
// (ServeGroupRoutes).
//
// A route answers on the connection's I/O thread only when its steps are
// marked NeverBlocks and every middleware on its way is marked as never
// blocking (Use); the rule of what may be marked is group.h's. The marks
// are decided as routes and middlewares are added, and the engine is sealed
// when a server takes its MayBlockFn.
class DocRouter {
 public:
  ~DocRouter();
  DocRouter(const DocRouter&) = delete;
  DocRouter& operator=(const DocRouter&) = delete;

  template <class... D>
  DocRouter& GET(std::string_view path, RouteSteps steps, const D&... doc) {
    return Register("GET", path, std::move(steps), {DocValue(doc)...});
  }
  template <class... D>
  DocRouter& POST(std::string_view path, RouteSteps steps, const D&... doc) {
    return Register("POST", path, std::move(steps), {DocValue(doc)...});
  }
  template <class... D>
  DocRouter& PUT(std::string_view path, RouteSteps steps, const D&... doc) {
    return Register("PUT", path, std::move(steps), {DocValue(doc)...});
  }
  template <class... D>
  DocRouter& PATCH(std::string_view path, RouteSteps steps, const D&... doc) {
    return Register("PATCH", path, std::move(steps), {DocValue(doc)...});
  }
  template <class... D>
  DocRouter& DELETE(std::string_view path, RouteSteps steps, const D&... doc) {
    return Register("DELETE", path, std::move(steps), {DocValue(doc)...});
  }
  template <class... D>
  DocRouter& HEAD(std::string_view path, RouteSteps steps, const D&... doc) {
    return Register("HEAD", path, std::move(steps), {DocValue(doc)...});
  }

  // Every path that begins with the prefix, any method; not documented.
  void PrefixAny(std::string_view prefix, HandlerFunc handler);
  // A router for this prefix extended by the path, owned by this router.
  DocRouter& SubRouter(std::string_view path);
  // A middleware around every route of this router and its sub-routers,
  // added routes included. It is taken to block unless `options` says
  // otherwise, and a blocking one makes every route it goes around
  // blocking. Refused once the engine is sealed (vask::errors::Error, kind
  // invalid).
  void Use(server::Middleware middleware, RouteOptions options = {});
  // The CORS and origin handling for handlers that are not v1 routes;
  // answers OPTIONS itself.
  server::Middleware Cors();
  // The engine of the routes (serve through it).
  GroupEngine& Router() { return *engine_; }
  // From now on the group routes of the engine (Router().Group), their
  // trailing-slash redirects and the engine's no-route chain answer, in
  // the same matching pass, every request under the prefix that no route of
  // this router takes, also one whose path a route takes only with another
  // method: as a route registered here for every path under the prefix
  // would. Each such answer goes through this router's middlewares and its
  // CORS, preflight and thrown-error handling, as this router's routes do.
  // Routes registered here afterwards would never be reached and are
  // refused (vask::errors::Error, kind invalid). Only on a router built by
  // New, once.
  void ServeGroupRoutes();
  // Serves the process-wide metrics registry at the path, any method (text
  // exposition format, or OpenMetrics when the client asks for it).
  void HandleProm(std::string_view path);

  // Documentation.
  template <class... M>
  DocRouter& ConfigureDoc(std::string_view description, std::string_view version, std::string_view title,
                        const M&... models) {
    doc_.Configure(description, version, title, {DocValue(models)...});
    return *this;
  }
  const router::Doc& Doc() const { return doc_; }
  void HandleDoc(std::string_view path);
  DocRouter& Tag(const std::vector<std::string>& tags);
  DocRouter& Summary(std::string_view text);
  DocRouter& Description(std::string_view text);
  DocRouter& OperationID(std::string_view text);
  DocRouter& Header(std::string_view name, const DocValue& example, bool required);
  DocRouter& Query(std::string_view name, const DocValue& example, bool required);
  DocRouter& Cookie(std::string_view name, const DocValue& example, bool required);
  DocRouter& RequestBody(std::string_view media_type, const DocValue& example);
  DocRouter& ResponseJSON(int status, std::string_view description, const DocValue& example);
  DocRouter& ResponseJSONRef(int status, std::string_view description, std::string_view ref);

  // The router's logger entry.
  const vask::logger::Logger& Log() const { return log_; }

  // For options.
  void SetCORSHeaders(std::map<std::string, std::string> headers) { cors_headers_ = std::move(headers); }
  void AddWhitelistedOrigin(const std::string& origin);
  void SetOriginPatterns(std::vector<std::regex> patterns, std::vector<std::string> texts);
  void SetSecurityOptions(std::shared_ptr<SecurityOptions> options) { security_ = std::move(options); }
  void SetLogger(vask::logger::Logger logger) { log_ = std::move(logger); }
  bool WhitelistContains(const std::string& origin) const;

 private:
  friend std::unique_ptr<DocRouter> New(std::string_view prefix, std::vector<Opt> options);
  class Whitelist;
  DocRouter(GroupEngine* engine, const DocRouter* parent, std::string prefix, router::Doc doc,
            std::shared_ptr<Whitelist> whitelist);

  DocRouter& Register(std::string_view method, std::string_view path, RouteSteps steps,
                    const std::vector<DocValue>& doc);
  // Adds a template route under this router's prefix for the methods (none:
  // every method); its answer goes through the middlewares on its way. A
  // template the engine refuses leaves the route out.
  void Add(std::vector<std::string> methods, std::string_view path, bool prefix, GroupHandler step,
           bool may_block = true);
  // Whether a middleware that Serve puts around this router's routes may
  // block.
  bool MiddlewaresMayBlock() const;
  bool OwnMiddlewaresMayBlock() const;
  // Whether Serve wraps routes in this router's own middlewares: a root
  // that serves group routes leaves them to the engine's Around steps.
  bool WrapsOwnMiddlewares() const { return parent_ != nullptr || !group_routes_; }
  // Serves through the handler wrapped by the middlewares of this router
  // and of the routers it hangs under, the outermost router's first; the
  // root's are left to the engine once it serves the group routes.
  void Serve(const server::Handler& handler, server::ResponseWriter& w, server::Request& r) const;
  // The chain step of a v1 route: the middlewares on its way around the
  // route's steps, which answer through the engine's context of the request.
  GroupHandler Step(GroupChain steps) const;
  // The chain step of a route served by a plain server handler.
  GroupHandler Step(server::Handler handler) const;
  // CORS, the preflight answer and the thrown-error answer around the steps
  // of a v1 route, in the v1 answer form; a step that aborts the chain ends
  // it.
  void Answer(std::span<const HandlerFunc> steps, Context& c) const;
  void ApplyCORS(server::ResponseWriter& w, const server::Request& r) const;
  void ApplySecurity();
  std::string WhitelistLines() const;

  std::unique_ptr<GroupEngine> root_;  // only for a router built by New
  GroupEngine* engine_;
  const DocRouter* parent_ = nullptr;
  std::string prefix_;  // what the templates of this router's routes begin with
  struct MiddlewareStep {
    server::Middleware wrap;
    bool may_block;
  };
  std::vector<MiddlewareStep> middlewares_;
  bool group_routes_ = false;  // ServeGroupRoutes ran (on the root)
  std::optional<std::map<std::string, std::string>> cors_headers_;
  std::shared_ptr<Whitelist> whitelist_;
  std::vector<std::regex> patterns_;
  std::vector<std::string> pattern_texts_;
  std::shared_ptr<SecurityOptions> security_;
  router::Doc doc_;
  vask::logger::Logger log_;
  std::vector<Opt> options_;
  std::vector<std::unique_ptr<DocRouter>> children_;
};

// Builds a router for the prefix ("" matches every path).
std::unique_ptr<DocRouter> New(std::string_view prefix, std::vector<Opt> options = {});

}  // namespace vask::http::router
