/*
 * Compiles path templates into matchers, finds the route for a request and serves it, answers for
 * a miss or redirects to the clean path. Routes hold a full template, so a sub-router matches the
 * whole path again rather than what its parent left over. MayBlock and ServeHTTP both go through
 * Look; when MayBlock ran first, its result waits in the request's note and Recall takes it.
 * Middlewares are applied only once a route has matched, by walking from the route's router up
 * through the parents. Serving changes the request but not the router, so the tables must be
 * complete before the first request.
 */
#include "vask/http/mux/mux.h"

#include <algorithm>
#include <set>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace vask::http::mux {

namespace {

// With these flags a dot in a variable's expression matches neither a newline nor a NUL, so
// "{rest:.*}" rejects a decoded path that holds one.
const boost::regex_constants::match_flag_type kMatchFlags =
    boost::match_not_dot_newline | boost::match_not_dot_null;

// Counts every ASCII byte that is not a letter or digit, control characters and space included.
// Bytes from 0x80 up, as in UTF-8 text, are not counted and so go into a pattern unescaped.
bool IsAsciiPunct(unsigned char c) {
  return c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

// Makes literal text match itself inside a regular expression: "/file.txt" becomes "\/file\.txt",
// so "/fileXtxt" does not match. Letters and digits stay bare, because a backslash before one of
// them can have a meaning of its own.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      if (IsAsciiPunct(c) && c != ' ') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Works byte by byte on a decoded path. '?' and '%' fall to the default and are escaped; '/' is
// kept, since it separates segments.
bool ShouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

std::string EscapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (ShouldEscapeInPath(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Built once by the constructor and then held as const, so copies of a template share it. `re` is
// compiled only when there are variables.
struct Template::Impl {
  std::string tpl;
  bool prefix = false;
  std::string literal;  // the template up to its first variable
  bool has_vars = false;
  std::vector<std::string> names;
  std::vector<Token> tokens;
  boost::regex re;
};

// Writes to `vars` only after the whole match has succeeded, so a failed try leaves the caller's
// map as it was.
bool Template::Match(std::string_view path, std::map<std::string, std::string>& vars) const {
  const Impl& c = *impl_;
  // Without variables `literal` is the entire template, and a plain comparison replaces the
  // regular expression.
  if (!c.has_vars) return c.prefix ? path.starts_with(c.literal) : path == c.literal;
  // A cheap rejection before the costly match: in a large table most candidates can be dropped by
  // their literal beginning.
  if (!path.starts_with(c.literal)) return false;
  boost::match_results<std::string_view::const_iterator> m;
  try {
    // A prefix template may leave the rest of the path unmatched, but match_continuous pins the
    // search to the first character; without it the template could match in the middle of a path.
    bool ok = c.prefix ? boost::regex_search(path.begin(), path.end(), m, c.re, kMatchFlags | boost::match_continuous)
                       : boost::regex_match(path.begin(), path.end(), m, c.re, kMatchFlags);
    if (!ok) return false;
  } catch (const std::exception&) {
    return false;  // too complex to decide: no match
  }
  // Group 0 is the whole match, so variable i sits in group i + 1. This holds because the
  // constructor refuses capture groups inside a variable's own expression.
  for (std::size_t i = 0; i < c.names.size(); ++i) vars[c.names[i]] = m[static_cast<int>(i + 1)].str();
  return true;
}

const std::string& Template::Text() const { return impl_->tpl; }
bool Template::Prefix() const { return impl_->prefix; }
const std::vector<Template::Token>& Template::Tokens() const { return impl_->tokens; }
Template::~Template() = default;

// Alternates between literal text and variables, growing the pattern and the token list together.
// "/items/{id:[0-9]+}" gives the literal "/items/", the pattern "\/items\/([0-9]+)" and two
// tokens.
Template::Template(const std::string& tpl, bool prefix) {
  auto c = std::make_shared<Impl>();
  c->tpl = tpl;
  c->prefix = prefix;
  std::string pattern;
  std::size_t pos = 0;
  std::set<std::string> seen;
  bool first_var = true;
  // Skips empty text, so adjacent variables get no empty token between them. `literal` stops
  // growing at the first variable, while the pattern and tokens go on.
  auto literal = [&](std::string_view text) {
    if (text.empty()) return;
    if (first_var) c->literal += text;
    pattern += QuoteMeta(text);
    c->tokens.push_back({false, std::string(text), {}});
  };
  while (pos < tpl.size()) {
    auto open = tpl.find('{', pos);
    auto close_stray = tpl.find('}', pos);
    // A closing brace that comes before the next opening one has no partner, as in "/a/id}".
    if (close_stray != std::string::npos && (open == std::string::npos || close_stray < open)) {
      throw errors::Invalid(fmt::format("mux: unbalanced braces in \"{}\"", tpl));
    }
    if (open == std::string::npos) {
      literal(std::string_view(tpl).substr(pos));
      break;
    }
    // The variable ends at the brace that balances this one, so that
    // patterns may hold counted repetitions such as [0-9]{4}.
    int depth = 0;
    std::size_t end = std::string::npos;
    // For "{y:[0-9]{4}}" the depth goes 1, 2, 1, 0, so the last brace ends the variable and not
    // the one after the 4.
    for (std::size_t i = open; i < tpl.size(); ++i) {
      if (tpl[i] == '{') ++depth;
      if (tpl[i] == '}' && --depth == 0) {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) throw errors::Invalid(fmt::format("mux: unbalanced braces in \"{}\"", tpl));
    literal(std::string_view(tpl).substr(pos, open - pos));
    first_var = false;
    std::string_view inner = std::string_view(tpl).substr(open + 1, end - open - 1);
    // Only the first colon separates name from expression, so the expression may hold colons
    // itself, as in "{c:(?:red|blue)}". Without a colon the whole text is the name.
    auto colon = inner.find(':');
    std::string name(inner.substr(0, colon));
    std::string patt = colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    if (name.empty() || patt.empty()) {
      throw errors::Invalid(fmt::format("mux: missing name or pattern in \"{}\"", std::string(inner)));
    }
    if (!seen.insert(name).second) {
      throw errors::Invalid(fmt::format("mux: duplicated route variable \"{}\"", name));
    }
    try {
      // Compiled on its own first, since the parentheses added below could complete a broken
      // expression: "a)(b" would turn into the valid "(a)(b)" and shift the group numbers.
      boost::regex alone(patt, boost::regex::perl);
      if (alone.mark_count() != 0) {
        throw errors::Invalid(fmt::format(
            "mux: route {} contains capture groups in its regexp. Only non-capturing groups are accepted: "
            "e.g. (?:pattern) instead of (pattern)",
            tpl));
      }
    } catch (const boost::regex_error& e) {
      throw errors::Invalid(fmt::format("mux: bad pattern of variable \"{}\" in \"{}\": {}", name, tpl, e.what()));
    }
    // The added group captures the value and also confines an alternation: "red|blue" offers a
    // choice for this variable, not for the whole template.
    pattern += "(" + patt + ")";
    c->tokens.push_back({true, name, patt});
    // The name is moved from here, so the token above must take its copy first.
    c->names.push_back(std::move(name));
    c->has_vars = true;
    pos = end + 1;
  }
  if (c->has_vars) {
    try {
      c->re = boost::regex(pattern, boost::regex::perl);
    } catch (const boost::regex_error& e) {
      throw errors::Invalid(fmt::format("mux: bad template \"{}\": {}", tpl, e.what()));
    }
  }
  impl_ = std::move(c);
}

struct Pattern::Impl {
  boost::regex re;
};

// Capture groups are accepted here, unlike in a template, because the result is only a yes or no
// and no group is read by number.
Pattern::Pattern(const std::string& regex) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->re = boost::regex(regex, boost::regex::perl);
  } catch (const boost::regex_error& e) {
    throw errors::Invalid(fmt::format("mux: bad pattern \"{}\": {}", regex, e.what()));
  }
  impl_ = std::move(impl);
}

Pattern::~Pattern() = default;

bool Pattern::Matches(std::string_view text) const {
  try {
    return boost::regex_match(text.begin(), text.end(), impl_->re, kMatchFlags);
  } catch (const std::exception&) {
    return false;  // too complex to decide: no match
  }
}

Route& Route::Path(std::string_view tpl) {
  SetTemplate(tpl, false);
  return *this;
}

Route& Route::PathPrefix(std::string_view tpl) {
  SetTemplate(tpl, true);
  return *this;
}

// Joins the template to what it extends and compiles the result. Failures are stored in `error_`
// instead of thrown, so a chain of setup calls runs on and Find skips the route.
void Route::SetTemplate(std::string_view tpl, bool prefix) {
  // The first error stays; a later call neither replaces it nor makes the route usable again.
  if (!error_.empty()) return;
  // An empty template is accepted: PathPrefix("") matches whatever the router's own prefix
  // matches.
  if (!tpl.empty() && tpl.front() != '/') {
    error_ = fmt::format("mux: path must start with a slash, got \"{}\"", tpl);
    return;
  }
  // A route that already has a template is extended by a second call. Trailing slashes of the base
  // are dropped because the new part brings its own: "/api/" and "/ping" give "/api/ping".
  std::string base = compiled_ ? compiled_->Text() : owner_.prefix_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  try {
    compiled_.emplace(base + std::string(tpl), prefix);
  } catch (const errors::Error& e) {
    error_ = e.what();
    compiled_.reset();
  }
}

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
    // Upper-cased at registration because Find compares with the request's method as it stands.
    // Repeated calls add to the list, and an empty list accepts any method.
    methods_.push_back(vask::strings::ToUpperAscii(m));
  }
  return *this;
}

Route& Route::Methods(const std::vector<std::string>& methods) {
  for (const auto& m : methods) Methods({std::string_view(m)});
  return *this;
}

Route& Route::Handler(server::Handler handler, RouteOptions options) {
  handler_ = std::move(handler);
  may_block_ = options.may_block;
  return *this;
}

Router& Route::Subrouter() {
  if (!sub_) {
    sub_ = std::make_unique<Router>();
    // The prefix is copied at the first call, so the route's template must be set before
    // Subrouter(); a later change does not reach the sub-router. Further calls return the same
    // one.
    sub_->prefix_ = compiled_ ? compiled_->Text() : owner_.prefix_;
    sub_->parent_ = &owner_;
  }
  return *sub_;
}

server::Handler Route::Chain(const Router& top) const {
  server::Handler h = handler_;
  // Stops after `top`, so when a sub-router serves by itself the middlewares of the routers above
  // it stay out.
  for (const Router* r = &owner_; r != nullptr; r = r == &top ? nullptr : r->parent_) {
    // Wrapping runs from last added to first, which leaves the first added outermost. With r1 and
    // r2 on the root, a1 on the sub-router and p1 below it, the request passes r1, r2, a1, p1.
    for (auto it = r->middlewares_.rbegin(); it != r->middlewares_.rend(); ++it) h = (*it)(std::move(h));
  }
  return h;
}

// Must walk the same routers as Chain: ServeHTTP calls the bare handler when this returns false,
// so a router missed here would have its middlewares skipped.
bool Route::Wrapped(const Router& top) const {
  for (const Router* r = &owner_; r != nullptr; r = r == &top ? nullptr : r->parent_) {
    if (!r->middlewares_.empty()) return true;
  }
  return false;
}

const std::string& Route::Template() const {
  // Static, so that the reference returned for a route without a template stays valid.
  static const std::string kEmpty;
  return compiled_ ? compiled_->Text() : kEmpty;
}

Router::Router() = default;
Router::~Router() = default;

Route& Router::NewRoute() {
  // Each route is allocated separately, so references handed out earlier survive the growth of the
  // vector. The constructor is private, hence the plain `new`.
  routes_.push_back(std::unique_ptr<Route>(new Route(*this)));
  return *routes_.back();
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::SetNotFoundHandler(server::Handler handler, RouteOptions options) {
  not_found_ = std::move(handler);
  // An empty handler brings back the built-in answer, which does not block, so the mark is dropped
  // whatever the options say.
  not_found_may_block_ = not_found_ && options.may_block;
}

void Router::SetMethodNotAllowedHandler(server::Handler handler, RouteOptions options) {
  method_not_allowed_ = std::move(handler);
  method_not_allowed_may_block_ = method_not_allowed_ && options.may_block;
}

// Matches `path` as given, without the clean-form check that Look makes. `handler` is set only on
// kMatch.
Router::MatchResult Router::Match(const Request& r, std::string_view path, server::Handler& handler,
                                  std::map<std::string, std::string>& vars) const {
  const Route* route = nullptr;
  MatchResult result = Find(r, path, route, vars);
  if (result == MatchResult::kMatch) handler = route->Chain(*this);
  return result;
}

Router::MatchResult Router::Find(const Request& r, std::string_view path, const Route*& matched,
                                 std::map<std::string, std::string>& vars) const {
  bool mismatch = false;
  for (const auto& route : routes_) {
    // Skips routes with a rejected template and those given neither a handler nor a sub-router.
    if (!route->error_.empty() || (!route->handler_ && !route->sub_)) continue;
    // A fresh map for each route, so values captured by a route that then fails on its method do
    // not leak into the result.
    std::map<std::string, std::string> found;
    if (route->compiled_ && !route->compiled_->Match(path, found)) continue;
    bool method_ok = route->methods_.empty() ||
                     std::find(route->methods_.begin(), route->methods_.end(), r.method) != route->methods_.end();
    if (route->sub_) {
      // On a match the sub-router replaces `found`. Outer variables survive because its templates
      // begin with this route's and capture them again, as `pool` in
      // "/api/pools/{pool}/disks/{disk}".
      auto sub = route->sub_->Find(r, path, matched, found);
      if (sub == MatchResult::kNone) continue;
      // This route's own methods count as well. The sub-router may already have set `matched` by
      // then, so callers may use it only with kMatch.
      if (sub == MatchResult::kMethodMismatch || !method_ok) {
        mismatch = true;
        continue;
      }
    } else {
      if (!method_ok) {
        // Remembered but not final: a later route may have the same path and the right method, as
        // with separate GET and POST routes.
        mismatch = true;
        continue;
      }
      matched = route.get();
    }
    vars = std::move(found);
    return MatchResult::kMatch;
  }
  return mismatch ? MatchResult::kMethodMismatch : MatchResult::kNone;
}

std::size_t RouteNoteKey(const Request& r) {
  const std::size_t path = std::hash<std::string_view>{}(r.path);
  const std::size_t method = std::hash<std::string_view>{}(r.method);
  // The shifts make the mix depend on which hash is the path's; a plain xor would give zero
  // whenever both were equal. The query is not part of the key, and a redirect reads it from the
  // request when serving.
  return path ^ (method + 0x9e3779b97f4a7c15ULL + (path << 6) + (path >> 2));
}

Router::Found Router::Look(const Request& r) const {
  Found f;
  // Checked before any route, so an unclean path is redirected even where some pattern would
  // accept it.
  if (!IsCleanPath(r.path)) {
    f.outcome = Outcome::kRedirect;
    return f;
  }
  switch (Find(r, r.path, f.route, f.vars)) {
    case MatchResult::kMatch:
      f.outcome = Outcome::kMatch;
      break;
    case MatchResult::kMethodMismatch:
      f.outcome = Outcome::kMethodMismatch;
      break;
    case MatchResult::kNone:
      f.outcome = Outcome::kNone;
      break;
  }
  return f;
}

Router::Found Router::Recall(Request& r) const {
  auto& note = r.route_note;
  if (note.by != this) return Look(r);
  // Cleared before the key is compared, so a note is used at most once and a stale one is dropped
  // too. The variables are moved out below and could not be taken twice.
  note.by = nullptr;
  if (note.key != RouteNoteKey(r)) return Look(r);
  Found f;
  f.outcome = static_cast<Outcome>(note.result);
  f.route = static_cast<const Route*>(note.found);
  f.vars = std::move(note.vars);
  return f;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Found f = Recall(r);
  // Set for every outcome, so a value left by an earlier router is cleared on a miss. The view
  // points into the route's template and is valid while the router lives.
  r.route = f.outcome == Outcome::kMatch ? std::string_view(f.route->Template()) : std::string_view();
  switch (f.outcome) {
    case Outcome::kRedirect: {
      w.Header().Set("Location", CleanPathLocation(r.path, r.raw_query));
      w.WriteHeader(301);
      return;
    }
    case Outcome::kMatch:
      r.vars = std::move(f.vars);
      // Without middlewares on its way the route's handler runs as it is,
      // with no copy of it.
      if (f.route->Wrapped(*this)) {
        f.route->Chain(*this)(w, r);
      } else {
        f.route->handler_(w, r);
      }
      return;
    case Outcome::kMethodMismatch:
      if (method_not_allowed_) {
        method_not_allowed_(w, r);
      } else {
        w.WriteHeader(405);
      }
      return;
    case Outcome::kNone:
      if (not_found_) {
        not_found_(w, r);
      } else {
        NotFound(w, r);
      }
      return;
  }
}

server::Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

bool Router::MayBlockOf(const Found& f) const {
  switch (f.outcome) {
    case Outcome::kRedirect:
      return false;
    case Outcome::kMatch:
      // A missing route counts as blocking, the careful choice, since a handler that waits would
      // hold up an I/O thread.
      return f.route == nullptr || f.route->may_block_;
    case Outcome::kMethodMismatch:
      return method_not_allowed_may_block_;
    case Outcome::kNone:
      break;
  }
  return not_found_may_block_;
}

bool Router::MayBlock(const Request& r) const {
  Found f = Look(r);
  const bool may_block = MayBlockOf(f);
  // The note is written although the request is const. Recall casts `found` and `result` back, so
  // both sides must agree on their types.
  auto& note = r.route_note;
  note.by = this;
  note.key = RouteNoteKey(r);
  note.found = f.route;
  note.result = static_cast<int>(f.outcome);
  note.vars = std::move(f.vars);
  return may_block;
}

std::function<bool(const Request&)> Router::MayBlockFn() const {
  return [this](const Request& r) { return MayBlock(r); };
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // These views point into `in`, which must stay unchanged until the output is built.
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to remove, ".." is ignored: "/a/b/../../.." pushes two segments, pops
      // both and ends as "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  // Looks at the input's last character, so "/a/b/" keeps its slash while "/a/." becomes "/a". The
  // root gets no second one.
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

// Applies CleanPath's rules without building a string, so the two must change together. In "/a/"
// the loop ends after the last slash and the path is clean; in "/a//" it meets an empty segment
// and fails.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t start = 1;
  while (start < p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string CleanPathLocation(std::string_view path, std::string_view raw_query) {
  // Only the path is escaped, because it was decoded; the query is still in raw form, and escaping
  // it would turn "%20" into "%2520".
  std::string location = EscapePath(CleanPath(path));
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  return location;
}

void NotFound(ResponseWriter& w, Request&) {
  // A length set earlier would describe another body. Header changes come before WriteHeader,
  // which sends them off with the status.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found");
}

}  // namespace vask::http::mux
