/*
 * Finds the route for a request and runs its handler chain. Registration files a route either in a
 * tree per method or in a segment index of templates shared by the methods, with a list of
 * templates matched whole for what that index cannot hold. Look turns method and path into a
 * Found, which Lookup reports, MayBlockOf turns into a thread choice and Answer turns into a
 * response. MayBlock leaves its result on the request as a note, and Recall takes it back in
 * ServeHTTP to save a second match. Serving reads the engine without locks, so building must be
 * finished first.
 */
#include "vask/http/router/group.h"

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/http/mux/mux.h"
#include "vask/http/requests/requests.h"
#include "vask/strings/strings.h"

namespace vask::http::router {

// One position in a method's tree. It has at most one parameter child and one catch-all child, so
// their names are kept here in the parent. has_route tells where a route ends: with "/a/b"
// registered alone, the node for "a" has none.
struct GroupEngine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::unique_ptr<Node> catch_all;
  bool has_route = false;
  RouteOptions options;
  bool may_block = true;  // decided (GroupEngine::DecideMarks)
  GroupChain chain;
  std::string pattern;
};

// A registered template. The segment index and the unindexed list refer to it by raw pointer, so
// it is held through unique_ptr and keeps its address while template_routes_ grows.
struct GroupEngine::TemplateRoute {
  std::size_t index = 0;  // registration order
  std::vector<std::string> methods;
  mux::Template tpl;
  GroupChain chain;
  RouteOptions options;
  bool may_block = true;  // decided (GroupEngine::DecideMarks)

  bool Allows(const std::string& method) const {
    // An empty list takes every method. The comparison is exact and the stored methods are
    // upper-cased, so a request method in lower case does not match.
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
  }
};

// The template routes by path segment. A variable that takes one whole
// segment is an edge with its pattern (none for the default "[^/]+"); a
// last variable whose pattern may take slashes takes the rest of the path.
struct GroupEngine::TemplateNode {
  struct Var {
    std::string name;
    std::string text;                    // the pattern as written
    std::optional<mux::Pattern> pattern;  // none: one non-empty segment
    std::unique_ptr<TemplateNode> next;
  };
  // Takes all that is left of the path, so it leads to a route directly and has no next node.
  struct Rest {
    std::string name;
    mux::Pattern pattern;
    const TemplateRoute* route;
  };
  std::map<std::string, std::unique_ptr<TemplateNode>, std::less<>> statics;
  std::vector<Var> vars;
  std::vector<Rest> rests;
  std::vector<const TemplateRoute*> routes;  // ending here
};

// At most one of node and route is set, and only for kRoute. Both point into the engine, so a
// Found must not outlive it.
struct GroupEngine::Found {
  GroupLookup::Outcome outcome = GroupLookup::Outcome::kNone;
  const Node* node = nullptr;              // a tree route
  const TemplateRoute* route = nullptr;    // a template route
  std::vector<std::pair<std::string, std::string>> params;
};

namespace {

// Whether a variable's pattern can only match text without a slash: plain
// characters, positive classes of letters, digits, '-' and '_', counted or
// optional repetition, alternatives and groups. Anything else (escapes,
// '.', negated classes) may match a slash, and the template is then
// matched whole.
bool StaysInSegment(std::string_view pattern) {
  auto plain = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (in_class) {
      if (ch == ']') {
        in_class = false;
      } else if (ch == '-') {
        // A range between plain characters, or a literal '-' at an end.
        const bool first = pattern[i - 1] == '[';
        const bool last = i + 1 < pattern.size() && pattern[i + 1] == ']';
        // A range needs plain characters at both ends; such a range cannot include '/', which
        // comes right before '0' in ASCII. "[--9]" is refused: its second '-' follows another '-',
        // and the range from '-' to '9' would span the slash.
        if (!first && !last && !(plain(pattern[i - 1]) && i + 1 < pattern.size() && plain(pattern[i + 1]))) {
          return false;
        }
      } else if (!plain(ch)) {
        return false;
      }
      continue;
    }
    if (ch == '[') {
      // A negated class such as "[^a]" can match a slash, so it must not be treated as staying
      // within a segment.
      if (i + 1 < pattern.size() && (pattern[i + 1] == '^' || pattern[i + 1] == ']')) return false;
      in_class = true;
    } else if (!plain(ch) && std::string_view("-{},|?*+():").find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return !in_class;
}

// A path's segments, kept inline for paths of usual depth: matching a
// request allocates nothing for them.
using SegmentList = boost::container::small_vector<std::string_view, 16>;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
SegmentList Segments(std::string_view path) {
  SegmentList out;
  // Just one leading slash is dropped, so "//a" gives {"", "a"}. The last piece is pushed even
  // when empty, so there is at least one segment and "/a/" stays distinct from "/a". The views
  // point into the caller's path, which must outlive the list.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string RestOf(const SegmentList& segs, std::size_t i) {
  std::string rest;
  for (std::size_t k = i; k < segs.size(); ++k) {
    rest += '/';
    rest += segs[k];
  }
  return rest.empty() ? "/" : rest;
}

}  // namespace

// Trailing slashes of the base are dropped before joining, so "/" with "/api" gives "/api" and
// "/a/" with "b" gives "/a/b". With an empty rel the base is returned unchanged, or "/" when both
// are empty.
std::string JoinGroupPath(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

// Copies the parent's handlers in front of the new ones now, so a later Use on the parent does not
// reach this group. The engine owns the group through a unique_ptr, which keeps the returned
// reference valid as groups_ grows.
RouteGroup& RouteGroup::Group(std::string_view path, GroupChain handlers) {
  GroupChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  auto g = std::unique_ptr<RouteGroup>(new RouteGroup(*engine_, JoinGroupPath(base_, path), std::move(chain)));
  auto& ref = *g;
  engine_->groups_.push_back(std::move(g));
  return ref;
}

void RouteGroup::HandleTemplate(std::vector<std::string> methods, std::string_view tpl, GroupChain handlers,
                                RouteOptions options) {
  GroupChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddTemplateRoute(std::move(methods), JoinGroupPath(base_, tpl), std::move(chain), options);
}

void RouteGroup::Handle(std::string_view method, std::string_view path, GroupChain handlers, RouteOptions options) {
  // The route's chain is fixed here; handlers added to the group with Use afterwards apply to
  // later routes only.
  GroupChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinGroupPath(base_, path), std::move(chain), options);
}

GroupEngine::GroupEngine(bool context_fallback) : fallback_(context_fallback) {}
// Defined here because the header only declares Node, TemplateRoute and TemplateNode, and
// unique_ptr needs the complete types to delete them.
GroupEngine::~GroupEngine() = default;

RouteGroup& GroupEngine::Group(std::string_view path, GroupChain handlers) {
  auto g = std::unique_ptr<RouteGroup>(new RouteGroup(*this, JoinGroupPath("", path), std::move(handlers)));
  auto& ref = *g;
  groups_.push_back(std::move(g));
  return ref;
}

// Walks the method's tree one segment at a time, creating missing nodes, and puts the route on the
// last one. The method is stored as written, not upper-cased as for templates. Clashes throw:
// ":id" against ":name" in the same place, a second catch-all there, or the same path twice.
void GroupEngine::AddRoute(std::string_view method, std::string path, GroupChain chain, RouteOptions options) {
  RefuseWhenSealed("route " + std::string(method) + " " + path);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = Segments(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == ':') {
      std::string name(s.substr(1));
      if (n->param && n->param_name != name) {
        throw errors::Invalid("route " + path + ": parameter :" + name + " conflicts with :" + n->param_name);
      }
      if (!n->param) n->param = std::make_unique<Node>();
      n->param_name = name;
      n = n->param.get();
    } else if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size()) throw errors::Invalid("route " + path + ": catch-all must be last");
      if (n->catch_all) throw errors::Invalid("route " + path + ": catch-all already registered");
      n->catch_all = std::make_unique<Node>();
      n->catch_all_name = std::string(s.substr(1));
      n = n->catch_all.get();
    } else {
      // An empty segment is a literal as well: "/a/" ends at a child with the key "" below "a".
      auto it = n->statics.find(s);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  if (n->has_route) throw errors::Invalid("route " + std::string(method) + " " + path + " registered twice");
  n->has_route = true;
  n->may_block = Decide(options, false);
  n->options = std::move(options);
  n->chain = std::move(chain);
  n->pattern = path;
  // path is moved last, because segs holds views into it.
  routes_.push_back({std::string(method), std::move(path)});
}

void GroupEngine::AddTemplateRoute(std::vector<std::string> methods, std::string tpl, GroupChain chain,
                                   RouteOptions options) {
  if (tpl.empty() || tpl.front() != '/') {
    throw errors::Invalid("mux: path must start with a slash, got \"" + tpl + "\"");
  }
  RefuseWhenSealed("route " + tpl);
  for (auto& m : methods) m = vask::strings::ToUpperAscii(m);
  const bool may_block = Decide(options, true);
  // The index is the route's position in template_routes_, read before the push, and it decides
  // between templates that match the same request. The template is built before anything is
  // stored, so one that is refused leaves no route behind.
  auto route = std::unique_ptr<TemplateRoute>(new TemplateRoute{template_routes_.size(), std::move(methods),
                                                                mux::Template(tpl, false), std::move(chain),
                                                                std::move(options), may_block});
  const TemplateRoute* r = route.get();
  template_routes_.push_back(std::move(route));

  // The template as segments: literal text, or a variable alone.
  constexpr char kVar = '\x01';
  // Each variable becomes one marker byte, so a slash inside its pattern does not split the
  // template. Literal text that already contains the marker would be ambiguous and sends the route
  // to the unindexed list.
  std::string skeleton;
  std::vector<const mux::Template::Token*> vars;
  for (const auto& t : r->tpl.Tokens()) {
    if (t.variable) {
      skeleton += kVar;
      vars.push_back(&t);
    } else {
      if (t.text.find(kVar) != std::string::npos) {
        template_unindexed_.push_back(r);
        return;
      }
      skeleton += t.text;
    }
  }
  auto segs = Segments(skeleton);
  struct Step {
    std::string_view literal;
    const mux::Template::Token* var = nullptr;
    bool rest = false;
  };
  // Steps are collected before the index is touched, so a template that turns out not to fit
  // leaves no nodes in it.
  std::vector<Step> steps;
  std::size_t next_var = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].find(kVar) == std::string_view::npos) {
      steps.push_back({segs[i]});
      continue;
    }
    // A variable that shares its segment with text, as in "/{id}.json", cannot be an edge of its
    // own.
    if (segs[i].size() != 1) {
      template_unindexed_.push_back(r);
      return;
    }
    const auto* v = vars[next_var++];
    // The default pattern is tested by name because StaysInSegment refuses negated classes. A
    // variable that may take slashes fits the index only at the end: "/files/{p:.*}" does,
    // "/{p:.*}/edit" does not.
    const bool segment = v->pattern == "[^/]+" || StaysInSegment(v->pattern);
    if (!segment && i + 1 != segs.size()) {
      template_unindexed_.push_back(r);
      return;
    }
    steps.push_back({{}, v, !segment});
  }

  if (!template_root_) template_root_ = std::make_unique<TemplateNode>();
  TemplateNode* n = template_root_.get();
  for (const auto& step : steps) {
    if (step.rest) {
      n->rests.push_back({step.var->text, mux::Pattern(step.var->pattern), r});
      return;
    }
    if (step.var == nullptr) {
      auto it = n->statics.find(step.literal);
      if (it == n->statics.end()) {
        it = n->statics.emplace(std::string(step.literal), std::make_unique<TemplateNode>()).first;
      }
      n = it->second.get();
      continue;
    }
    // An edge is shared only if both name and pattern agree. "{id}" and "{name}" in the same place
    // get separate edges, so each route reports its variables under its own names.
    auto it = std::find_if(n->vars.begin(), n->vars.end(), [&](const TemplateNode::Var& v) {
      return v.name == step.var->text && v.text == step.var->pattern;
    });
    if (it == n->vars.end()) {
      TemplateNode::Var v{step.var->text, step.var->pattern, std::nullopt, std::make_unique<TemplateNode>()};
      if (step.var->pattern != "[^/]+") v.pattern.emplace(step.var->pattern);
      n->vars.push_back(std::move(v));
      // push_back may have moved the elements, so the iterator is taken again.
      it = std::prev(n->vars.end());
    }
    n = it->next.get();
  }
  n->routes.push_back(r);
}

// Unlike AddTemplateRoute, an empty template passes the slash check. The route goes straight to
// the unindexed list, since the index matches a path to its end and a prefix need not reach it.
void GroupEngine::AddPrefixRoute(std::vector<std::string> methods, std::string tpl, GroupChain chain,
                                 RouteOptions options) {
  if (!tpl.empty() && tpl.front() != '/') {
    throw errors::Invalid("mux: path must start with a slash, got \"" + tpl + "\"");
  }
  RefuseWhenSealed("route " + tpl);
  for (auto& m : methods) m = vask::strings::ToUpperAscii(m);
  const bool may_block = Decide(options, true);
  template_routes_.push_back(std::unique_ptr<TemplateRoute>(new TemplateRoute{template_routes_.size(), std::move(methods),
                                                                              mux::Template(tpl, true), std::move(chain),
                                                                              std::move(options), may_block}));
  template_unindexed_.push_back(template_routes_.back().get());
}

namespace {

using TemplateParams = std::vector<std::pair<std::string, std::string>>;

// The best template route so far: the first registered whose path and
// method match.
struct TemplateHits {
  const std::string& method;
  bool mismatch = false;
  // The largest size_t, so the first route that allows the method beats it.
  std::size_t best = static_cast<std::size_t>(-1);
  // Untyped because TemplateRoute is private to GroupEngine and cannot be named here;
  // MatchTemplate casts it back.
  const void* route = nullptr;
  TemplateParams params;

  template <class R>
  void Offer(const R* r, const TemplateParams& found) {
    // A path match with the wrong method is just remembered, since another route may still take
    // the request.
    if (!r->Allows(method)) {
      mismatch = true;
    } else if (r->index < best) {
      best = r->index;
      route = r;
      params = found;
    }
  }
};

// Follows all branches that fit instead of stopping at a hit, because registration order wins, not
// the more literal template. With "/a/{x}" at index 0 and "/a/b" at index 1, both are offered for
// "/a/b" and index 0 is kept. params is shared by the whole recursion, so each push is undone
// after its branch.
template <class N>
void CollectTemplates(const N* n, const SegmentList& segs, std::size_t i, TemplateParams& params,
                      TemplateHits& hits) {
  if (i == segs.size()) {
    for (const auto* r : n->routes) hits.Offer(r, params);
    return;
  }
  if (auto it = n->statics.find(segs[i]); it != n->statics.end()) {
    CollectTemplates(it->second.get(), segs, i + 1, params, hits);
  }
  for (const auto& v : n->vars) {
    // Without a pattern the segment must be non-empty, so "/users/{id}" does not match "/users/";
    // with one, the pattern alone decides.
    if (v.pattern ? !v.pattern->Matches(segs[i]) : segs[i].empty()) continue;
    params.emplace_back(v.name, std::string(segs[i]));
    CollectTemplates(v.next.get(), segs, i + 1, params, hits);
    params.pop_back();
  }
  if (n->rests.empty()) return;
  // Built without a leading slash, unlike the tree's catch-all: "/files/{p:.*}" on "/files/a/b"
  // gives "a/b".
  std::string rest(segs[i]);
  for (std::size_t k = i + 1; k < segs.size(); ++k) {
    rest += '/';
    rest += segs[k];
  }
  for (const auto& r : n->rests) {
    if (!r.pattern.Matches(rest)) continue;
    params.emplace_back(r.name, rest);
    hits.Offer(r.route, params);
    params.pop_back();
  }
}

}  // namespace

const GroupEngine::TemplateRoute* GroupEngine::MatchTemplate(const std::string& method, const std::string& path,
                                                             TemplateParams& params, bool& mismatch) const {
  TemplateHits hits{method};
  // Segments drops a leading slash, so without this check the path "a" would match as "/a".
  if (template_root_ && !path.empty() && path.front() == '/') {
    TemplateParams found;
    CollectTemplates<TemplateNode>(template_root_.get(), Segments(path), 0, found, hits);
  }
  for (const auto* r : template_unindexed_) {
    // The list is in registration order, so once an index is above the best hit no later entry can
    // win.
    if (r->index > hits.best) break;
    std::map<std::string, std::string> vars;
    if (!r->tpl.Match(path, vars)) continue;
    TemplateParams found;
    // Match fills a map; going through the tokens puts the variables back in the template's order.
    for (const auto& t : r->tpl.Tokens()) {
      if (t.variable) found.emplace_back(t.text, vars[t.text]);
    }
    hits.Offer(r, found);
  }
  mismatch = hits.mismatch;
  if (hits.route == nullptr) return nullptr;
  params = std::move(hits.params);
  return static_cast<const TemplateRoute*>(hits.route);
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Returns the first hit and backtracks out of dead ends. With "/a/b/c" and "/:x/b/d", the path
// "/a/b/d" first goes down "a", fails at "d", and then matches with x = "a". Registration order
// plays no part here, unlike for templates.
template <class N>
const N* Walk(const N* n, const SegmentList& segs, std::size_t i, Params& params) {
  if (i == segs.size()) return n->has_route ? n : nullptr;
  // Literal segments first, then a parameter, then the catch-all.
  auto it = n->statics.find(segs[i]);
  if (it != n->statics.end()) {
    if (auto* hit = Walk(it->second.get(), segs, i + 1, params)) return hit;
  }
  if (n->param && !segs[i].empty()) {
    params.emplace_back(n->param_name, std::string(segs[i]));
    if (auto* hit = Walk(n->param.get(), segs, i + 1, params)) return hit;
    params.pop_back();
  }
  if (n->catch_all && n->catch_all->has_route) {
    params.emplace_back(n->catch_all_name, RestOf(segs, i));
    return n->catch_all.get();
  }
  return nullptr;
}

}  // namespace

// The order of the stages is the precedence: clean path, templates, tree, trailing slash, and the
// method mismatch last. A template that fits only with another method therefore does not hide a
// tree route for the request's own method.
GroupEngine::Found GroupEngine::Look(const std::string& method, const std::string& path) const {
  using Outcome = GroupLookup::Outcome;
  Found f;
  if (clean_paths_ && !mux::IsCleanPath(path)) {
    f.outcome = Outcome::kCleanRedirect;
    return f;
  }
  bool mismatch = false;
  if (!template_routes_.empty()) {
    f.route = MatchTemplate(method, path, f.params, mismatch);
    if (f.route != nullptr) {
      f.outcome = Outcome::kRoute;
      return f;
    }
  }
  if (auto t = trees_.find(method); t != trees_.end()) {
    Params params;
    f.node = Walk<Node>(t->second.get(), Segments(path), 0, params);
    if (f.node != nullptr) {
      f.outcome = Outcome::kRoute;
      f.params = std::move(params);
      return f;
    }
  }
  // A path that differs from a tree route only by a trailing slash is
  // redirected.
  if (!path.empty() && path != "/") {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (auto t = trees_.find(method); t != trees_.end()) {
      Params params;
      if (Walk<Node>(t->second.get(), Segments(other), 0, params) != nullptr) {
        f.outcome = Outcome::kSlashRedirect;
        return f;
      }
    }
  }
  f.outcome = mismatch ? Outcome::kMethodMismatch : Outcome::kNone;
  return f;
}

namespace {

// Where a redirect of the outcome points ("" for other outcomes).
std::string RedirectLocation(GroupLookup::Outcome outcome, const std::string& path, std::string_view raw_query) {
  if (outcome == GroupLookup::Outcome::kCleanRedirect) return mux::CleanPathLocation(path, raw_query);
  if (outcome != GroupLookup::Outcome::kSlashRedirect) return {};
  // Must flip the slash just as Look does. back() is valid because Look gives kSlashRedirect only
  // for a non-empty path.
  std::string location = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  return location;
}

}  // namespace

GroupLookup GroupEngine::Lookup(const std::string& method, const std::string& path, std::string_view raw_query) const {
  using Outcome = GroupLookup::Outcome;
  Found f = Look(method, path);
  GroupLookup out;
  out.outcome = f.outcome;
  if (f.outcome == Outcome::kRoute) {
    out.pattern = f.route != nullptr ? f.route->tpl.Text() : f.node->pattern;
    out.params = std::move(f.params);
  } else {
    out.location = RedirectLocation(f.outcome, path, raw_query);
  }
  return out;
}

namespace {

// How a note keeps what the engine found: the outcome, and whether the
// route is a template route.
constexpr int kTemplateNote = 0x100;

}  // namespace

GroupEngine::Found GroupEngine::Recall(server::Request& r) const {
  auto& note = r.route_note;
  if (note.by != this) return Look(r.method, r.path);
  // The note is used up before its key is compared, so one that no longer fits the request cannot
  // be picked up later.
  note.by = nullptr;
  if (note.key != mux::RouteNoteKey(r)) return Look(r.method, r.path);
  Found f;
  f.outcome = static_cast<GroupLookup::Outcome>(note.result & ~kTemplateNote);
  if (f.outcome == GroupLookup::Outcome::kRoute) {
    if ((note.result & kTemplateNote) != 0) {
      f.route = static_cast<const TemplateRoute*>(note.found);
      // The template's order, as a match gives them.
      for (const auto& t : f.route->tpl.Tokens()) {
        if (!t.variable) continue;
        if (auto it = note.vars.find(t.text); it != note.vars.end()) f.params.emplace_back(t.text, it->second);
      }
    } else {
      f.node = static_cast<const Node*>(note.found);
      for (auto& [k, v] : note.vars) f.params.emplace_back(k, std::move(v));
    }
  }
  note.vars.clear();
  return f;
}

void GroupEngine::ServeHTTP(server::ResponseWriter& w, server::Request& r) const {
  using Outcome = GroupLookup::Outcome;
  Found f = Recall(r);
  if (f.outcome == Outcome::kRoute) {
    if (f.route != nullptr) {
      r.route = f.route->tpl.Text();
      r.vars.clear();
      for (const auto& [k, v] : f.params) r.vars[k] = v;
    } else {
      r.route = f.node->pattern;
    }
  } else {
    r.route = std::string_view();
  }
  // The same prefix test as in AroundBlocks; if the two differed, the blocking mark would no
  // longer describe what runs.
  if (around_.empty() || f.outcome == Outcome::kCleanRedirect || !r.path.starts_with(no_route_within_)) {
    Answer(f, w, r);
    return;
  }
  // f is captured by reference, which holds because h runs before this method returns; a
  // middleware must not keep the handler for later. Answer gets the writer and request passed in,
  // so a replacement made by a middleware takes effect.
  server::Handler h = [this, &f](server::ResponseWriter& w, server::Request& r) { Answer(f, w, r); };
  // Wrapping from the last to the first makes the first added the outermost: A added before B runs
  // as A, B, Answer.
  for (auto it = around_.rbegin(); it != around_.rend(); ++it) {
    if (f.route == nullptr || it->template_routes) h = it->middleware(std::move(h));
  }
  h(w, r);
}

void GroupEngine::Answer(const Found& f, server::ResponseWriter& w, server::Request& r) const {
  using Outcome = GroupLookup::Outcome;
  GroupContext c(w, r, nullptr, fallback_);
  switch (f.outcome) {
    case Outcome::kRoute: {
      if (f.route != nullptr) {
        c.full_path_ = f.route->tpl.Text();
        c.chain_ = &f.route->chain;
      } else {
        c.full_path_ = f.node->pattern;
        c.chain_ = &f.node->chain;
      }
      c.params_ = f.params;
      c.Next();
      return;
    }
    case Outcome::kCleanRedirect:
    case Outcome::kSlashRedirect: {
      w.Header().Set("Location", RedirectLocation(f.outcome, r.path, r.raw_query));
      // A 307 makes the client repeat the method and body, while clients may turn a POST into a
      // GET on 301. So a POST to "/a/" with only "/a" registered gets 307; the clean-path redirect
      // is 301 for every method.
      w.WriteHeader(f.outcome == Outcome::kCleanRedirect || r.method == "GET" ? 301 : 307);
      return;
    }
    case Outcome::kMethodMismatch:
      if (!method_not_allowed_.empty()) {
        c.chain_ = &method_not_allowed_;
        c.Next();
        return;
      }
      // The bare 405 is given only when there is no no-route chain either; otherwise the mismatch
      // is handled below like an unknown path.
      if (no_route_.empty()) {
        w.WriteHeader(405);
        return;
      }
      break;
    case Outcome::kNone:
      break;
  }
  if (!no_route_.empty() && !NoRouteServes(r.path)) {
    mux::NotFound(w, r);
    return;
  }
  if (no_route_.empty()) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(404);
    w.Write("404 page not found");
    return;
  }
  c.chain_ = &no_route_;
  c.Next();
}

server::Handler GroupEngine::Handler() const {
  return [this](server::ResponseWriter& w, server::Request& r) { ServeHTTP(w, r); };
}

// Replaces the earlier chain. A chain given without options counts as blocking, while the initial
// options do not, since the built-in 404 waits for nothing. The call is accepted after the seal
// too, and the marks are decided again at once.
void GroupEngine::NoRoute(GroupChain handlers, RouteOptions options) {
  no_route_ = std::move(handlers);
  no_route_options_ = std::move(options);
  DecideMarks();
}

void GroupEngine::MethodNotAllowed(GroupChain handlers, RouteOptions options) {
  method_not_allowed_ = std::move(handlers);
  method_not_allowed_options_ = std::move(options);
  DecideMarks();
}

void GroupEngine::Around(server::Middleware middleware, bool template_routes, RouteOptions options) {
  RefuseWhenSealed("middleware");
  around_.push_back({std::move(middleware), template_routes, std::move(options)});
  // Routes registered earlier are also wrapped by the new middleware, so their marks may change.
  DecideMarks();
}

void GroupEngine::RefuseWhenSealed(std::string_view what) const {
  if (sealed_) throw errors::Invalid(std::string(what) + " added after the router was sealed");
}

namespace {

// The callback is tested first because calling an empty std::function throws.
bool Blocks(const RouteOptions& o) { return o.may_block || (o.wrapped_may_block && o.wrapped_may_block()); }

template <class N, class F>
void EachRoute(N* n, const F& f) {
  // Ends the recursion at a missing child, so param and catch_all can be passed on unchecked.
  if (n == nullptr) return;
  if (n->has_route) f(*n);
  for (auto& [_, child] : n->statics) EachRoute(child.get(), f);
  EachRoute(n->param.get(), f);
  EachRoute(n->catch_all.get(), f);
}

}  // namespace

bool GroupEngine::Decide(const RouteOptions& options, bool template_route) const {
  return Blocks(options) || (template_route ? around_blocks_templates_ : around_blocks_);
}

// The two flags are set first because Decide reads them for the routes below. A blocking
// middleware with template_routes false sets around_blocks_ alone: tree routes become blocking,
// template routes keep their own marks.
void GroupEngine::DecideMarks() {
  around_blocks_ = false;
  around_blocks_templates_ = false;
  for (const auto& a : around_) {
    if (!Blocks(a.options)) continue;
    around_blocks_ = true;
    if (a.template_routes) around_blocks_templates_ = true;
  }
  for (auto& r : template_routes_) r->may_block = Decide(r->options, true);
  for (auto& [_, root] : trees_) EachRoute(root.get(), [this](Node& n) { n.may_block = Decide(n.options, false); });
  no_route_may_block_ = Blocks(no_route_options_);
  method_not_allowed_may_block_ = Blocks(method_not_allowed_options_);
}

void GroupEngine::Seal() {
  DecideMarks();
  sealed_ = true;
}

// Follows the branches of Answer and must change together with them, or an answer that waits could
// run on an I/O thread.
bool GroupEngine::MayBlockOf(const Found& f, const std::string& path) const {
  using Outcome = GroupLookup::Outcome;
  switch (f.outcome) {
    case Outcome::kCleanRedirect:
      return false;
    case Outcome::kRoute:
      return f.route != nullptr ? f.route->may_block : f.node->may_block;
    case Outcome::kMethodMismatch:
      if (!method_not_allowed_.empty()) return method_not_allowed_may_block_ || AroundBlocks(path);
      if (no_route_.empty()) return AroundBlocks(path);
      break;
    case Outcome::kSlashRedirect:
      return no_route_may_block_ || AroundBlocks(path);
    case Outcome::kNone:
      break;
  }
  // With a no-route chain set, a path outside its prefix gives false: mux::NotFound answers it and
  // no Around middleware goes around it.
  return (no_route_.empty() || NoRouteServes(path)) && (no_route_may_block_ || AroundBlocks(path));
}

bool GroupEngine::MayBlock(const server::Request& r) const {
  Found f = Look(r.method, r.path);
  const bool may_block = MayBlockOf(f, r.path);
  auto& note = r.route_note;
  // by ties the note to this engine and key to the request's present state; Recall checks both.
  // found loses its type here, so result carries it: a template hit is stored as 0x102, which is
  // kRoute (2) plus kTemplateNote.
  note.by = this;
  note.key = mux::RouteNoteKey(r);
  note.found = f.route != nullptr ? static_cast<const void*>(f.route) : static_cast<const void*>(f.node);
  note.result = static_cast<int>(f.outcome) | (f.route != nullptr ? kTemplateNote : 0);
  note.vars.clear();
  for (auto& [k, v] : f.params) note.vars.emplace(std::move(k), std::move(v));
  return may_block;
}

std::function<bool(const server::Request&)> GroupEngine::MayBlockFn() {
  // Sealing first means the marks are up to date before the server asks for one.
  Seal();
  return [this](const server::Request& r) { return MayBlock(r); };
}

}  // namespace vask::http::router
