/*
 * Registers routes as templates of one group engine and puts middlewares, CORS and thrown-error
 * handling around their answers. New builds the root router, which owns the engine; sub-routers
 * share that engine and the origin whitelist and point to their parent. For a v1 route a request
 * enters the route's Step, goes through Serve, which wraps the middlewares found on the way up the
 * parents, and ends in Answer, which sets the CORS headers, answers preflights and runs the steps.
 * Routes and middlewares must be added before the engine is sealed, as Add and Use throw
 * afterwards. Serving may still grow the whitelist, so it has a lock of its own.
 */
#include "vask/http/router/router.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/http/mux/mux.h"
#include "vask/http/router/metrics_handler.h"
#include "vask/metrics/metrics.h"

namespace vask::http::router {

// ApplySecurity goes through this list and not through the configured map, so a configured feature
// that is missing here never reaches the header.
const std::vector<std::string_view> kFeaturePolicyFeatures = {
    "accelerometer", "ambient-light-sensor", "autoplay", "battery", "camera", "display-capture",
    "document-domain", "encrypted-media", "execution-while-not-rendered", "execution-while-out-of-viewport",
    "fullscreen", "gamepad", "geolocation", "gyroscope", "layout-animations", "legacy-image-formats",
    "magnetometer", "microphone", "midi", "navigation-override", "oversized-images", "payment",
    "picture-in-picture", "publickey-credentials-get", "speaker-selection", "sync-xhr", "unoptimized-images",
    "unsized-media", "usb", "screen-wake-lock", "web-share", "xr-spatial-tracking"};

// Where the options leave them out, the first two are generated with the origin placeholder as
// their value and the last one without a value.
const std::vector<std::string_view> kDefaultCSPDirectives = {"default-src", "script-src", "upgrade-insecure-requests"};

// Origins allowed exactly; shared by a router and its sub-routers and grown
// by pattern matches while serving.
class DocRouter::Whitelist {
 public:
  // Lookups share the lock, so requests on different threads do not hold each other up unless an
  // origin is being added.
  bool Contains(const std::string& origin) const {
    std::shared_lock lock(mu_);
    return origins_.count(origin) != 0;
  }
  void Add(const std::string& origin) {
    std::unique_lock lock(mu_);
    origins_.insert(origin);
  }
  // Returns a sorted copy taken under the lock, so the caller can walk it while other threads add
  // origins.
  std::vector<std::string> All() const {
    std::shared_lock lock(mu_);
    return {origins_.begin(), origins_.end()};
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> origins_;
};

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "xa" with "a" to "aa" gives "xaa" and ends. `from` must not be empty, since
// an empty text is found at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A map the way log lines print one: map[k1:v1 k2:v2].
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string ListText(const std::vector<std::string>& l) { return fmt::format("[{}]", fmt::join(l, " ")); }

// Decides in ApplySecurity whether a policy is a fixed header or a template to be filled for each
// request.
bool HasPlaceholder(std::string_view v) { return v.find(kOriginPlaceholder) != std::string_view::npos; }

}  // namespace

server::Middleware SecurityHeaders(SecurityHeaderOptions o) {
  return [o = std::move(o)](server::Handler next) -> server::Handler {
    // The headers are set before next runs, because they have to be in place before the answer
    // starts. A handler further in can still replace them, as ApplyCORS does with policies made
    // from templates.
    return [o, next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
      auto& h = w.Header();
      if (!o.content_security_policy.empty()) h.Set("Content-Security-Policy", o.content_security_policy);
      if (!o.feature_policy.empty()) h.Set("Feature-Policy", o.feature_policy);
      if (!o.referrer_policy.empty()) h.Set("Referrer-Policy", o.referrer_policy);
      if (!o.custom_frame_options_value.empty()) {
        h.Set("X-Frame-Options", o.custom_frame_options_value);
      } else if (o.frame_deny) {
        h.Set("X-Frame-Options", "DENY");
      }
      if (o.content_type_nosniff) h.Set("X-Content-Type-Options", "nosniff");
      if (o.browser_xss_filter) h.Set("X-XSS-Protection", "1; mode=block");
      next(w, r);
    };
  };
}

Opt WithCORSHeaders(const std::map<std::string, std::string>& headers) {
  return [headers](DocRouter& r) {
    // An empty map leaves the router's headers unset, or as an earlier option set them.
    if (!headers.empty()) r.SetCORSHeaders(headers);
  };
}

Opt WithOriginWhitelist(const std::vector<std::string>& origins) {
  return [origins](DocRouter& r) {
    // The whitelist is shared, so when the option runs again for a sub-router it adds the same
    // origins to the same set and changes nothing.
    for (const auto& o : origins) r.AddWhitelistedOrigin(o);
  };
}

Opt WithOriginPatterns(const std::vector<std::string>& patterns) {
  // The patterns are compiled here and not when the option is applied, so a bad one throws before
  // any router is built. The texts are kept beside them for the log, as a std::regex does not give
  // back its source.
  std::vector<std::regex> compiled;
  for (const auto& p : patterns) {
    try {
      compiled.emplace_back(p, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      throw errors::Invalid(fmt::format("bad origin pattern \"{}\": {}", p, e.what()));
    }
  }
  return [compiled, patterns](DocRouter& r) { r.SetOriginPatterns(compiled, patterns); };
}

Opt WithSecurityOptions(SecurityOptions options) {
  // Shared and not copied: ApplySecurity completes these options on the root only, and a
  // sub-router, for which the option runs again, must see the same generated templates.
  auto shared = std::make_shared<SecurityOptions>(std::move(options));
  return [shared](DocRouter& r) { r.SetSecurityOptions(shared); };
}

Opt WithLogger(vask::logger::Logger logger) {
  return [logger](DocRouter& r) { r.SetLogger(logger); };
}

// The engine is only borrowed here; New hands its ownership to the root router afterwards.
DocRouter::DocRouter(GroupEngine* engine, const DocRouter* parent, std::string prefix, router::Doc doc,
                     std::shared_ptr<Whitelist> whitelist)
    : engine_(engine),
      parent_(parent),
      prefix_(std::move(prefix)),
      whitelist_(std::move(whitelist)),
      doc_(std::move(doc)) {}

DocRouter::~DocRouter() = default;

void DocRouter::AddWhitelistedOrigin(const std::string& origin) { whitelist_->Add(origin); }
bool DocRouter::WhitelistContains(const std::string& origin) const { return whitelist_->Contains(origin); }

void DocRouter::SetOriginPatterns(std::vector<std::regex> patterns, std::vector<std::string> texts) {
  // Replaces what was set before, so of several pattern options the last one counts.
  patterns_ = std::move(patterns);
  pattern_texts_ = std::move(texts);
}

// Gives one line per origin, each led by a line break: origins a and b give "\na=true\nb=true",
// and an empty whitelist gives an empty text.
std::string DocRouter::WhitelistLines() const {
  std::string out;
  for (const auto& o : whitelist_->All()) out += fmt::format("\n{}={}", o, true);
  return out;
}

namespace {

// A route's template base: the prefix without its trailing slashes.
std::string Base(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

}  // namespace

std::unique_ptr<DocRouter> New(std::string_view prefix, std::vector<Opt> options) {
  // Group routes that join these read the request context's values.
  auto engine = std::make_unique<GroupEngine>(true);
  engine->CleanPathRedirect();
  engine->NoRouteWithin(std::string(prefix));
  // This answer and the 405 below do no blocking work, so they are marked and can be given on the
  // I/O thread.
  engine->NoRoute({[](GroupContext& c) { mux::NotFound(c.Writer(), c.Req()); }}, {.may_block = false});
  engine->MethodNotAllowed({[](GroupContext& c) { c.Writer().WriteHeader(405); }}, {.may_block = false});
  // Uses new directly because the constructor is private and make_unique is no friend. The raw
  // engine pointer stays valid when the ownership moves to root_ below.
  std::unique_ptr<DocRouter> r(new DocRouter(engine.get(), nullptr, std::string(prefix), Doc(std::string(prefix)),
                                             std::make_shared<DocRouter::Whitelist>()));
  r->root_ = std::move(engine);
  // Kept for SubRouter, which applies the same options to every child.
  r->options_ = std::move(options);
  for (const auto& opt : r->options_) opt(*r);
  // Logged only after all options ran, so the lines go to the configured logger wherever
  // WithLogger stands in the list.
  if (r->cors_headers_) r->log_.Infof("customized cors headers: {}", MapText(*r->cors_headers_));
  r->log_.Infof("origin whitelist:{}", r->WhitelistLines());
  if (!r->patterns_.empty()) r->log_.Infof("origin reg whitelist: {}", ListText(r->pattern_texts_));
  // Needs the options applied, as one of them sets security_. Sub-routers do not repeat it: they
  // share the completed options and reach the header middleware through their parent.
  if (r->security_) r->ApplySecurity();
  return r;
}

void DocRouter::ApplySecurity() {
  SecurityOptions& s = *security_;
  // A policy given by the caller is left alone. Otherwise one is generated, and a single value
  // with the placeholder makes the whole text a template that ApplyCORS fills per request.
  if (s.header_options.feature_policy.empty()) {
    std::vector<std::string> parts;
    bool templ = false;
    for (auto feature : kFeaturePolicyFeatures) {
      auto it = s.feature_policies.find(std::string(feature));
      // Features without a configured value are denied: with only camera set to 'self', the text
      // holds "camera 'self'" and 'none' for each of the others.
      std::string value = it == s.feature_policies.end() ? "'none'" : it->second;
      templ = templ || HasPlaceholder(value);
      parts.push_back(fmt::format("{} {}", feature, value));
    }
    std::string text = fmt::format("{}", fmt::join(parts, "; "));
    if (templ) {
      s.feature_policy_template = text;
    } else {
      s.header_options.feature_policy = text;
    }
  }
  if (s.header_options.content_security_policy.empty()) {
    std::vector<std::string> parts;
    bool templ = false;
    // Configured directives come first, in the map's key order, followed by the defaults not among
    // them. With script-src set to 'self' the result is "script-src 'self'; default-src
    // ___origin___; upgrade-insecure-requests", which is a template because of default-src.
    for (const auto& [directive, value] : s.content_security_policies) {
      templ = templ || HasPlaceholder(value);
      parts.push_back(fmt::format("{} {}", directive, value));
    }
    for (auto directive : kDefaultCSPDirectives) {
      if (s.content_security_policies.count(std::string(directive)) != 0) continue;
      if (directive == "upgrade-insecure-requests") {
        parts.emplace_back(directive);
      } else {
        parts.push_back(fmt::format("{} {}", directive, kOriginPlaceholder));
        templ = true;
      }
    }
    std::string text = fmt::format("{}", fmt::join(parts, "; "));
    if (templ) {
      s.csp_template = text;
    } else {
      s.header_options.content_security_policy = text;
    }
  }
  // Has to come after both policies are generated, because the middleware keeps its own copy of
  // the header options. It only sets headers, so it is marked and leaves never-blocking routes on
  // the I/O thread.
  Use(SecurityHeaders(s.header_options), {.may_block = false});
}

DocRouter& DocRouter::SubRouter(std::string_view path) {
  log_.Debugf("creating sub-router {}", path);
  // Trailing slashes of the prefix are dropped before the path is joined, so "/public/api/" and
  // "/s" give "/public/api/s".
  std::unique_ptr<DocRouter> child(new DocRouter(engine_, this, Base(prefix_) + std::string(path),
                                                 doc_.WithPrefix(doc_.Prefix() + std::string(path)), whitelist_));
  child->log_ = log_;
  // The child gets its settings by running the construction options again. Apart from the logger
  // and the shared whitelist, what was set directly on the parent after New is not passed on.
  child->options_ = options_;
  for (const auto& opt : child->options_) opt(*child);
  if (child->cors_headers_) {
    log_.Debugf("sub-router {}, customized cors headers inherit from parent: {}", path, MapText(*child->cors_headers_));
  }
  log_.Debugf("sub-router {}, origin whitelist inherit from parent: {}", path, WhitelistLines());
  if (!child->patterns_.empty()) {
    log_.Debugf("sub-router {}, origin reg whitelist inherit from parent: {}", path, ListText(pattern_texts_));
  }
  // The children are held by pointer, so references returned earlier stay valid when this vector
  // grows.
  children_.push_back(std::move(child));
  return *children_.back();
}

// Although const, this can add to the shared whitelist while serving.
void DocRouter::ApplyCORS(server::ResponseWriter& w, const server::Request& r) const {
  auto& h = w.Header();
  // The fixed headers go first, so that an allowed origin below replaces a fixed
  // Access-Control-Allow-Origin.
  if (cors_headers_) {
    for (const auto& [name, value] : *cors_headers_) h.Set(name, value);
  }
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) {
    if (whitelist_->Contains(origin)) {
      h.Set("Access-Control-Allow-Origin", origin);
    } else {
      for (const auto& re : patterns_) {
        if (std::regex_search(origin, re)) {
          h.Set("Access-Control-Allow-Origin", origin);
          // The next request from this origin is then found in the set without running the
          // expressions.
          whitelist_->Add(origin);
          log_.Infof("{} match by regular expression, add to the cors whitelist", origin);
          break;
        }
      }
    }
  }
  if (security_) {
    // Read back from the answer's headers, so that a value from the fixed CORS headers counts as
    // well as an allowed origin. This is why the templates are filled last.
    std::string allowed = h.Get("Access-Control-Allow-Origin");
    if (!security_->csp_template.empty()) {
      h.Set("Content-Security-Policy", ReplaceAll(security_->csp_template, kOriginPlaceholder, allowed));
    }
    if (!security_->feature_policy_template.empty()) {
      h.Set("Feature-Policy", ReplaceAll(security_->feature_policy_template, kOriginPlaceholder, allowed));
    }
  }
}

void DocRouter::Answer(std::span<const HandlerFunc> steps, Context& c) const {
  server::ResponseWriter& w = c.Writer();
  server::Request& r = c.Req();
  // Comes before the preflight check and the steps, so preflights, normal answers and answers to
  // thrown errors all carry the CORS headers.
  ApplyCORS(w, r);
  // A preflight ends here without running any step, guards included.
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  c.UseAnswers(AnswerForm::kV1);
  try {
    for (const auto& step : steps) {
      step(c);
      if (c.IsAborted()) break;
    }
  } catch (const std::exception& e) {
    // A handler that throws instead of answering is answered by the kind
    // of its error.
    log_.Errorf("handler of {} {} err: {}", r.method, r.path, e.what());
    // Once the header is written the answer has begun and can't be turned into an error answer;
    // the error is then only logged. Exceptions not derived from std::exception pass through this
    // function.
    if (!w.HeaderWritten()) c.ThrownError(e);
  }
}

GroupHandler DocRouter::Step(GroupChain steps) const {
  return [this, steps = std::move(steps)](GroupContext& c) {
    // Bundles what the inner handler needs, so that it captures one pointer. The bundle lives on
    // the stack of this call, so a middleware must not keep the handler it was given and run it
    // after returning.
    struct Call {
      const DocRouter* router;
      const GroupChain* steps;
      GroupContext* c;
    } call{this, &steps, &c};
    server::ResponseWriter& w = c.Writer();
    server::Request& r = c.Req();
    // The steps answer through what the middlewares hand on.
    Serve(
        [p = &call](server::ResponseWriter& mw, server::Request& mr) {
          // A middleware may hand on another writer or request than it received, and the steps
          // must answer through those.
          p->c->Rebind(mw, mr);
          p->router->Answer(*p->steps, *p->c);
        },
        w, r);
    // Points the context back at the engine's own writer and request, since those of a middleware
    // may be gone once Serve returns.
    c.Rebind(w, r);
  };
}

// Only the middlewares are put around such a handler; unlike the step of a v1 route it does not go
// through Answer.
GroupHandler DocRouter::Step(server::Handler handler) const {
  return [this, handler = std::move(handler)](GroupContext& c) { Serve(handler, c.Writer(), c.Req()); };
}

void DocRouter::Serve(const server::Handler& handler, server::ResponseWriter& w, server::Request& r) const {
  bool wrapped = false;
  for (const DocRouter* d = this; d != nullptr && !wrapped; d = d->parent_) {
    wrapped = d->WrapsOwnMiddlewares() && !d->middlewares_.empty();
  }
  // Without middlewares on its way the handler runs as it is, with no copy.
  if (!wrapped) {
    handler(w, r);
    return;
  }
  server::Handler h = handler;
  // Wraps from the inside out: this router's middlewares before its parent's, and each list from
  // its end. With A and B on the root and C on the sub-router, the handler becomes
  // A(B(C(handler))), so the one added first on the outermost router runs first.
  for (const DocRouter* d = this; d != nullptr; d = d->parent_) {
    if (!d->WrapsOwnMiddlewares()) break;
    // Wrapping happens anew for each request, which is how routes get middlewares that were added
    // after them.
    for (auto it = d->middlewares_.rbegin(); it != d->middlewares_.rend(); ++it) h = it->wrap(std::move(h));
  }
  h(w, r);
}

bool DocRouter::OwnMiddlewaresMayBlock() const {
  return std::any_of(middlewares_.begin(), middlewares_.end(), [](const MiddlewareStep& m) { return m.may_block; });
}

bool DocRouter::MiddlewaresMayBlock() const {
  // The routers Serve takes the middlewares of.
  for (const DocRouter* d = this; d != nullptr; d = d->parent_) {
    // Has to stop where Serve stops; otherwise a route's mark would count middlewares that Serve
    // does not run around it.
    if (!d->WrapsOwnMiddlewares()) break;
    if (d->OwnMiddlewaresMayBlock()) return true;
  }
  return false;
}

void DocRouter::Add(std::vector<std::string> methods, std::string_view path, bool prefix, GroupHandler step,
                    bool may_block) {
  // The flag is set on the root alone, so a sub-router has to walk up to see it.
  const DocRouter* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  if (root->group_routes_) {
    throw errors::Invalid(fmt::format("route {}{} registered behind the group routes", prefix_, path));
  }
  // The middlewares may still grow after the route is added: they are
  // applied as the route serves.
  GroupChain chain{std::move(step)};
  const std::string tpl = Base(prefix_) + std::string(path);
  // The route's own mark is fixed here, but the middlewares are asked for through a callback, as
  // Use may add more later. The callback holds this router, which must therefore outlive its use
  // by the engine.
  RouteOptions options{.may_block = may_block, .wrapped_may_block = [this] { return MiddlewaresMayBlock(); }};
  // Checked outside the try block, because the catch below drops errors of this type and would
  // hide the refusal from the caller.
  if (engine_->Sealed()) throw errors::Invalid(fmt::format("route {} added after the router was sealed", tpl));
  try {
    if (prefix) {
      engine_->AddPrefixRoute(std::move(methods), tpl, std::move(chain), std::move(options));
    } else {
      engine_->AddTemplateRoute(std::move(methods), tpl, std::move(chain), std::move(options));
    }
  } catch (const errors::Error&) {
    // A template the engine refuses never matches.
  }
}

DocRouter& DocRouter::Register(std::string_view method, std::string_view path, RouteSteps steps,
                           const std::vector<DocValue>& doc) {
  const bool may_block = steps.MayBlock();
  // OPTIONS is registered with every method so that preflights match the route and reach Answer.
  // Without it, a preflight would match the path with the wrong method only.
  Add({std::string(method), "OPTIONS"}, path, false, Step(std::move(steps).Take()), may_block);
  // Comes after Add, so a route refused with an exception is not documented.
  doc_.Record(method, path, doc);
  return *this;
}

void DocRouter::PrefixAny(std::string_view prefix, HandlerFunc handler) {
  // The empty method list stands for every method. No mark is passed, so the route counts as
  // blocking by Add's default.
  Add({}, prefix, true, Step(GroupChain{std::move(handler)}));
}

void DocRouter::Use(server::Middleware middleware, RouteOptions options) {
  if (engine_->Sealed()) throw errors::Invalid(fmt::format("middleware of {} added after the router was sealed", prefix_));
  middlewares_.push_back({std::move(middleware), options.may_block});
  // Must follow the push_back, as the decision asks the middlewares for their marks. A blocking
  // middleware added now also changes routes registered before it.
  engine_->DecideMarks();
}

void DocRouter::ServeGroupRoutes() {
  if (parent_ != nullptr || group_routes_) throw errors::Invalid("group routes served twice or by a sub-router");
  // From here on Serve leaves out the root's middlewares, which the first Around step below
  // applies instead; without the flag they would run twice for this router's routes.
  group_routes_ = true;
  // Every answer under the prefix, the clean-path redirect aside, is one
  // of this router's: a match of the path with another method goes to the
  // no-route chain, as it would reach a route for every path.
  engine_->MethodNotAllowed({});
  // The step itself never blocks, so its mark depends on the middlewares alone. It asks
  // OwnMiddlewaresMayBlock because MiddlewaresMayBlock skips the root's list now that group routes
  // are served.
  engine_->Around(
      [this](server::Handler next) -> server::Handler {
        return [this, next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
          // Built from a copy for each request, so middlewares added after this call are included.
          // The reverse order makes the first one added the outermost, as in Serve.
          server::Handler h = next;
          for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = it->wrap(std::move(h));
          h(w, r);
        };
      },
      true,
      {.may_block = false, .wrapped_may_block = [this] { return OwnMiddlewaresMayBlock(); }});
  // The group routes' answers are handled as a route's handler is.
  engine_->Around(
      [this](server::Handler next) -> server::Handler {
        return [this, next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
          Context c(r, w);
          // Passes the rest of the chain to Answer as its only step. Holding next by reference is
          // fine, because Answer runs the step before it returns.
          const HandlerFunc answer = [&next](Context& c) { next(c.Writer(), c.Req()); };
          Answer({&answer, 1}, c);
        };
      },
      false, {.may_block = false});
}

// Unlike Answer, this catches no exceptions: what the wrapped handler throws goes on to the
// caller. The middleware holds this router, which must outlive it.
server::Middleware DocRouter::Cors() {
  return [this](server::Handler next) -> server::Handler {
    return [this, next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
      ApplyCORS(w, r);
      if (r.method == "OPTIONS") {
        w.WriteHeader(200);
        return;
      }
      next(w, r);
    };
  };
}

// Registered through Add and not Register, so it is not recorded in the document; it takes every
// method and counts as blocking.
void DocRouter::HandleProm(std::string_view path) { Add({}, path, false, Step(MetricsHandler(metrics::DefaultRegistry()))); }

void DocRouter::HandleDoc(std::string_view path) {
  Add({}, path, false, Step(server::Handler([this](server::ResponseWriter& w, server::Request&) {
        w.WriteHeader(200);
        try {
          // The document is rendered for each request, so routes registered after this call appear
          // in it.
          w.Write(doc_.ToJSON() + "\n");
        } catch (const std::exception&) {
          // The client is gone.
        }
      })));
}

// This and the setters below pass their arguments to doc_ and return the router, so that they can
// be chained after a registration such as GET.
DocRouter& DocRouter::Tag(const std::vector<std::string>& tags) {
  doc_.Tag(tags);
  return *this;
}
DocRouter& DocRouter::Summary(std::string_view text) {
  doc_.Summary(text);
  return *this;
}
DocRouter& DocRouter::Description(std::string_view text) {
  doc_.Description(text);
  return *this;
}
DocRouter& DocRouter::OperationID(std::string_view text) {
  doc_.OperationID(text);
  return *this;
}
// Header, Query and Cookie record the same kind of entry and differ only in the location they
// name.
DocRouter& DocRouter::Header(std::string_view name, const DocValue& example, bool required) {
  doc_.Parameter("header", name, example, required);
  return *this;
}
DocRouter& DocRouter::Query(std::string_view name, const DocValue& example, bool required) {
  doc_.Parameter("query", name, example, required);
  return *this;
}
DocRouter& DocRouter::Cookie(std::string_view name, const DocValue& example, bool required) {
  doc_.Parameter("cookie", name, example, required);
  return *this;
}
DocRouter& DocRouter::RequestBody(std::string_view media_type, const DocValue& example) {
  doc_.RequestBody(media_type, example);
  return *this;
}
DocRouter& DocRouter::ResponseJSON(int status, std::string_view description, const DocValue& example) {
  doc_.ResponseJSON(status, description, example);
  return *this;
}
DocRouter& DocRouter::ResponseJSONRef(int status, std::string_view description, std::string_view ref) {
  doc_.ResponseJSONRef(status, description, ref);
  return *this;
}

}  // namespace vask::http::router
