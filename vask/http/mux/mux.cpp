#include "vask/http/mux/mux.h"

#include <algorithm>
#include <set>

#include <boost/regex.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/strings/strings.h"

namespace vask::http::mux {

namespace {

const boost::regex_constants::match_flag_type kMatchFlags =
    boost::match_not_dot_newline | boost::match_not_dot_null;

bool IsAsciiPunct(unsigned char c) {
  return c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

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

struct Route::Compiled {
  std::string tpl;
  bool prefix = false;
  std::string literal;  // the template up to its first variable
  bool has_vars = false;
  std::vector<std::string> names;
  boost::regex re;

  bool Match(std::string_view path, std::map<std::string, std::string>& vars) const {
    if (!has_vars) return prefix ? path.starts_with(literal) : path == literal;
    if (!path.starts_with(literal)) return false;
    boost::match_results<std::string_view::const_iterator> m;
    try {
      bool ok = prefix ? boost::regex_search(path.begin(), path.end(), m, re, kMatchFlags | boost::match_continuous)
                       : boost::regex_match(path.begin(), path.end(), m, re, kMatchFlags);
      if (!ok) return false;
    } catch (const std::exception&) {
      return false;  // too complex to decide: no match
    }
    for (std::size_t i = 0; i < names.size(); ++i) vars[names[i]] = m[static_cast<int>(i + 1)].str();
    return true;
  }
};

// Throws vask::errors::Error (invalid) with the reason when the template is
// not acceptable.
std::shared_ptr<Route::Compiled> Route::CompileTemplate(const std::string& tpl, bool prefix) {
  auto c = std::make_shared<Route::Compiled>();
  c->tpl = tpl;
  c->prefix = prefix;
  std::string pattern;
  std::size_t pos = 0;
  std::set<std::string> seen;
  bool first_var = true;
  while (pos < tpl.size()) {
    auto open = tpl.find('{', pos);
    auto close_stray = tpl.find('}', pos);
    if (close_stray != std::string::npos && (open == std::string::npos || close_stray < open)) {
      throw errors::Invalid(fmt::format("mux: unbalanced braces in \"{}\"", tpl));
    }
    if (open == std::string::npos) {
      if (first_var) c->literal += tpl.substr(pos);
      pattern += QuoteMeta(std::string_view(tpl).substr(pos));
      break;
    }
    // The variable ends at the brace that balances this one, so that
    // patterns may hold counted repetitions such as [0-9]{4}.
    int depth = 0;
    std::size_t end = std::string::npos;
    for (std::size_t i = open; i < tpl.size(); ++i) {
      if (tpl[i] == '{') ++depth;
      if (tpl[i] == '}' && --depth == 0) {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) throw errors::Invalid(fmt::format("mux: unbalanced braces in \"{}\"", tpl));
    std::string_view lit = std::string_view(tpl).substr(pos, open - pos);
    if (first_var) c->literal += lit;
    first_var = false;
    pattern += QuoteMeta(lit);
    std::string_view inner = std::string_view(tpl).substr(open + 1, end - open - 1);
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
    pattern += "(" + patt + ")";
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
  return c;
}

Route& Route::Path(std::string_view tpl) {
  SetTemplate(tpl, false);
  return *this;
}

Route& Route::PathPrefix(std::string_view tpl) {
  SetTemplate(tpl, true);
  return *this;
}

void Route::SetTemplate(std::string_view tpl, bool prefix) {
  if (!error_.empty()) return;
  if (!tpl.empty() && tpl.front() != '/') {
    error_ = fmt::format("mux: path must start with a slash, got \"{}\"", tpl);
    return;
  }
  std::string base = compiled_ ? compiled_->tpl : owner_.prefix_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  try {
    compiled_ = CompileTemplate(base + std::string(tpl), prefix);
  } catch (const errors::Error& e) {
    error_ = e.what();
    compiled_.reset();
  }
}

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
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
    sub_->prefix_ = compiled_ ? compiled_->tpl : owner_.prefix_;
  }
  return *sub_;
}

const std::string& Route::Template() const {
  static const std::string kEmpty;
  return compiled_ ? compiled_->tpl : kEmpty;
}

Router::Router() = default;
Router::~Router() = default;

Route& Router::NewRoute() {
  routes_.push_back(std::unique_ptr<Route>(new Route(*this)));
  return *routes_.back();
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::SetNotFoundHandler(server::Handler handler, RouteOptions options) {
  not_found_ = std::move(handler);
  not_found_may_block_ = not_found_ && options.may_block;
}

void Router::SetMethodNotAllowedHandler(server::Handler handler, RouteOptions options) {
  method_not_allowed_ = std::move(handler);
  method_not_allowed_may_block_ = method_not_allowed_ && options.may_block;
}

Router::MatchResult Router::Match(const Request& r, std::string_view path, server::Handler& handler,
                                  std::map<std::string, std::string>& vars) const {
  const Route* route = nullptr;
  return Find(r, path, &handler, route, vars);
}

Router::MatchResult Router::Find(const Request& r, std::string_view path, server::Handler* handler,
                                 const Route*& matched, std::map<std::string, std::string>& vars) const {
  bool mismatch = false;
  for (const auto& route : routes_) {
    if (!route->error_.empty() || (!route->handler_ && !route->sub_)) continue;
    std::map<std::string, std::string> found;
    if (route->compiled_ && !route->compiled_->Match(path, found)) continue;
    bool method_ok = route->methods_.empty() ||
                     std::find(route->methods_.begin(), route->methods_.end(), r.method) != route->methods_.end();
    server::Handler h;
    if (route->sub_) {
      auto sub = route->sub_->Find(r, path, handler ? &h : nullptr, matched, found);
      if (sub == MatchResult::kNone) continue;
      if (sub == MatchResult::kMethodMismatch || !method_ok) {
        mismatch = true;
        continue;
      }
    } else {
      if (!method_ok) {
        mismatch = true;
        continue;
      }
      matched = route.get();
      if (handler) h = route->handler_;
    }
    if (handler) {
      for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
      *handler = std::move(h);
    }
    vars = std::move(found);
    return MatchResult::kMatch;
  }
  return mismatch ? MatchResult::kMethodMismatch : MatchResult::kNone;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string location = EscapePath(clean);
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  server::Handler handler;
  std::map<std::string, std::string> vars;
  switch (Match(r, r.path, handler, vars)) {
    case MatchResult::kMatch:
      r.vars = std::move(vars);
      handler(w, r);
      return;
    case MatchResult::kMethodMismatch:
      if (method_not_allowed_) {
        method_not_allowed_(w, r);
      } else {
        w.WriteHeader(405);
      }
      return;
    case MatchResult::kNone:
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

bool Router::MayBlock(const Request& r) const {
  if (CleanPath(r.path) != r.path) return false;
  const Route* route = nullptr;
  std::map<std::string, std::string> vars;
  switch (Find(r, r.path, nullptr, route, vars)) {
    case MatchResult::kMatch:
      return route == nullptr || route->may_block_;
    case MatchResult::kMethodMismatch:
      return method_not_allowed_may_block_;
    case MatchResult::kNone:
      break;
  }
  return not_found_may_block_;
}

std::function<bool(const Request&)> Router::MayBlockFn() const {
  return [this](const Request& r) { return MayBlock(r); };
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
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
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

void NotFound(ResponseWriter& w, Request&) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found");
}

}  // namespace vask::http::mux
