#include "vask/http/router/group.h"

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"

namespace vask::http::router {

struct GroupEngine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::unique_ptr<Node> catch_all;
  bool has_route = false;
  bool may_block = true;
  GroupChain chain;
  std::string pattern;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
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

std::string RestOf(const std::vector<std::string_view>& segs, std::size_t i) {
  std::string rest;
  for (std::size_t k = i; k < segs.size(); ++k) {
    rest += '/';
    rest += segs[k];
  }
  return rest.empty() ? "/" : rest;
}

}  // namespace

std::string JoinGroupPath(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

std::string GroupContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string GroupContext::Query(std::string_view name) const {
  if (!query_) query_ = requests::ParseQueryFirst(r_->raw_query).value_or(std::map<std::string, std::string>{});
  auto it = query_->find(std::string(name));
  return it == query_->end() ? std::string() : it->second;
}

bool GroupContext::HasQuery(std::string_view name) const {
  Query(name);
  return query_->count(std::string(name)) > 0;
}

void GroupContext::Next() {
  while (!aborted_ && chain_ != nullptr && index_ < chain_->size()) {
    const auto& h = (*chain_)[index_++];
    h(*this);
  }
}

void GroupContext::AbortWithStatus(int status) {
  Abort();
  w_->WriteHeader(status);
}

void GroupContext::JSON(int status, const nlohmann::json& value) {
  server::WriteWhole(*w_, status, "application/json; charset=utf-8",
                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void GroupContext::AbortWithStatusJSON(int status, const nlohmann::json& value) {
  Abort();
  JSON(status, value);
}

void GroupContext::Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }

const std::any* GroupContext::Get(std::string_view key) const {
  auto it = keys_.find(key);
  if (it != keys_.end()) return &it->second;
  return fallback_ ? r_->context.Value(key) : nullptr;
}

RouteGroup& RouteGroup::Group(std::string_view path, GroupChain handlers) {
  GroupChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  auto g = std::unique_ptr<RouteGroup>(new RouteGroup(*engine_, JoinGroupPath(base_, path), std::move(chain)));
  auto& ref = *g;
  engine_->groups_.push_back(std::move(g));
  return ref;
}

void RouteGroup::Handle(std::string_view method, std::string_view path, GroupChain handlers, RouteOptions options) {
  GroupChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinGroupPath(base_, path), std::move(chain), options);
}

GroupEngine::GroupEngine(bool context_fallback) : fallback_(context_fallback) {}
GroupEngine::~GroupEngine() = default;

RouteGroup& GroupEngine::Group(std::string_view path, GroupChain handlers) {
  auto g = std::unique_ptr<RouteGroup>(new RouteGroup(*this, JoinGroupPath("", path), std::move(handlers)));
  auto& ref = *g;
  groups_.push_back(std::move(g));
  return ref;
}

void GroupEngine::AddRoute(std::string_view method, std::string path, GroupChain chain, RouteOptions options) {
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
      auto it = n->statics.find(s);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  if (n->has_route) throw errors::Invalid("route " + std::string(method) + " " + path + " registered twice");
  n->has_route = true;
  n->may_block = options.may_block;
  n->chain = std::move(chain);
  n->pattern = path;
  routes_.push_back({std::string(method), std::move(path)});
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

template <class N>
const N* Walk(const N* n, const std::vector<std::string_view>& segs, std::size_t i, Params& params) {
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

const GroupEngine::Node* GroupEngine::Match(const std::string& method, const std::string& path,
                                            GroupContext& c) const {
  auto t = trees_.find(method);
  if (t == trees_.end()) return nullptr;
  Params params;
  const Node* hit = Walk<Node>(t->second.get(), Segments(path), 0, params);
  if (hit == nullptr) return nullptr;
  c.params_ = std::move(params);
  c.full_path_ = hit->pattern;
  return hit;
}

void GroupEngine::ServeHTTP(server::ResponseWriter& w, server::Request& r) const {
  GroupContext c(w, r, nullptr, fallback_);
  const Node* hit = Match(r.method, r.path, c);
  r.route = hit != nullptr ? std::string_view(hit->pattern) : std::string_view();
  if (hit != nullptr) {
    c.chain_ = &hit->chain;
    c.Next();
    return;
  }
  // A path that differs from a route only by a trailing slash is redirected.
  if (r.path != "/") {
    std::string other = r.path.back() == '/' ? r.path.substr(0, r.path.size() - 1) : r.path + "/";
    GroupContext probe(w, r, nullptr, fallback_);
    if (Match(r.method, other, probe) != nullptr) {
      std::string location = other;
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.Header().Set("Location", location);
      w.WriteHeader(r.method == "GET" ? 301 : 307);
      return;
    }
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

bool GroupEngine::MayBlock(const server::Request& r) const {
  auto t = trees_.find(r.method);
  if (t == trees_.end()) return no_route_may_block_;
  Params params;
  const Node* hit = Walk<Node>(t->second.get(), Segments(r.path), 0, params);
  return hit != nullptr ? hit->may_block : no_route_may_block_;
}

std::function<bool(const server::Request&)> GroupEngine::MayBlockFn() const {
  return [this](const server::Request& r) { return MayBlock(r); };
}

}  // namespace vask::http::router
