// The v1 table dispatched by the path-pattern router (as the v1 routers
// register it) and by the group engine's template routes: for every route,
// its paths instantiated and their near misses (other methods, trailing
// slash, unclean forms, variables the pattern refuses), both pick the same
// route with the same variables, or give the same 301, 404 or 405, and the
// same may-block choice. The last test puts tree routes beside the table in
// one engine and finds the answers of the same tree routes in an engine of
// their own behind the table, a catch-all route.
#include "internal/api/v1routes/v1routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/api/v1routes/table_test_fixture.h"
#include "vask/http/mux/mux.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::v1routes::dispatch {
namespace {

namespace st = vask::http::server::testing;
using vask::http::router::GroupContext;
using vask::http::router::GroupEngine;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

constexpr const char* kUUID = "0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b";
const std::vector<std::string> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "TRACE"};

// The answer of a matched route: which one, its template and variables.
std::string Record(std::string_view who, const Request& r) {
  std::string out = std::string(who) + " route=" + std::string(r.route) + " vars=";
  for (const auto& [k, v] : r.vars) out += k + "=" + v + ";";
  return out;
}

// A mark per route, so that the may-block choice is compared too.
bool MayBlockOf(std::size_t i) { return i % 3 != 0; }

struct Answer {
  int status = 0;
  std::string location;
  std::string content_type;
  std::string body;
  bool may_block = false;

  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.status << " loc=" << a.location << " type=" << a.content_type << " body=" << a.body
            << " may_block=" << a.may_block;
}

template <class MayBlock, class Serve>
Answer Ask(const MayBlock& may_block, const Serve& serve, const std::string& method, const std::string& target,
           const std::string* raw_path = nullptr) {
  auto req = st::NewRequest(method, target);
  if (raw_path != nullptr) req.path = *raw_path;
  Answer a;
  a.may_block = may_block(req);
  st::ResponseRecorder rec;
  serve(rec, req);
  a.status = rec.Code();
  a.location = rec.SentHeaders().Get("Location");
  a.content_type = rec.SentHeaders().Get("Content-Type");
  a.body = rec.Body();
  return a;
}

// The values tried for a variable of the pattern; the first one matches.
std::vector<std::string> ValuesFor(const std::string& pattern) {
  if (pattern == kUUIDPattern) {
    return {kUUID, "0F8E2C4A-1B3D-4E5F-9A6B-7C8D9E0F1A2B", "me", "0f8e2c4a-1b3d-4e5f-7a6b-7c8d9e0f1a2b",
            std::string(kUUID) + "0"};
  }
  if (pattern == ".*") return {"", "a", "a/b", "a/b/", kUUID, std::string(kUUID) + "/x", "a\nb"};
  return {"abc", kUUID, "me", "buckets"};
}

// The paths of a template: every variable given each of its values in turn
// (the others at their first value), then near misses of the first.
std::vector<std::string> PathsOf(const std::string& tpl) {
  const vask::http::mux::Template t(tpl, false);
  std::vector<std::string> out;
  auto build = [&](std::size_t varied, std::size_t value) {
    std::string p;
    std::size_t n = 0;
    for (const auto& tok : t.Tokens()) {
      if (!tok.variable) {
        p += tok.text;
        continue;
      }
      auto values = ValuesFor(tok.pattern);
      p += values[n == varied ? value : 0];
      ++n;
    }
    return p;
  };
  std::size_t vars = 0;
  for (const auto& tok : t.Tokens()) {
    if (!tok.variable) continue;
    for (std::size_t v = 0; v < ValuesFor(tok.pattern).size(); ++v) out.push_back(build(vars, v));
    ++vars;
  }
  const std::string base = build(static_cast<std::size_t>(-1), 0);
  out.push_back(base);
  out.push_back(base + "/");
  out.push_back(base + "/extra");
  if (base.size() > 1 && base.back() == '/') out.push_back(base.substr(0, base.size() - 1));
  auto slash = base.find('/', 1);
  out.push_back(base.substr(0, slash) + "/" + base.substr(slash));   // "//"
  out.push_back(base.substr(0, slash) + "/./" + base.substr(slash + 1));
  out.push_back(base.substr(0, slash) + "/x/.." + base.substr(slash));
  out.push_back(base.substr(0, base.rfind('/')));
  return out;
}

// The real table (handlers aside) and the samples of each router.
struct TableSamples : BareTable {
  std::map<bool, std::vector<std::string>> paths;  // by is_public, full paths

  TableSamples() {
    std::map<bool, std::set<std::string>> seen;
    for (const auto& r : table.routes) {
      const std::string prefix = r.is_public ? "/public/api" : "/api";
      for (const auto& p : PathsOf(prefix + r.path)) {
        if (seen[r.is_public].insert(p).second) paths[r.is_public].push_back(p);
      }
    }
    for (bool is_public : {false, true}) {
      const std::string prefix = is_public ? "/public/api" : "/api";
      for (std::string extra : {std::string(), std::string("/"), prefix + "x/v1/health", std::string("/other"),
                                prefix + "//v1/health?a=b", prefix + "/v1/../v1/users?x=%20"}) {
        if (seen[is_public].insert(extra).second) paths[is_public].push_back(extra);
      }
      if (seen[is_public].insert(prefix).second) paths[is_public].push_back(prefix);
    }
  }
};

// The path-pattern router as a v1 router registers the routes: under the
// prefix, each for its method and OPTIONS.
struct MuxSide {
  vask::http::mux::Router root;
  vask::http::mux::Router* sub = nullptr;

  MuxSide(const Table& table, bool is_public) {
    sub = &root.PathPrefix(is_public ? "/public/api" : "/api").Subrouter();
    for (std::size_t i = 0; i < table.routes.size(); ++i) {
      const auto& r = table.routes[i];
      if (r.is_public != is_public) continue;
      const std::string who = "v1:" + std::to_string(i);
      sub->Path(r.path)
          .Methods({std::string_view(r.method), std::string_view("OPTIONS")})
          .Handler([who](ResponseWriter& w, Request& req) { w.Write(Record(who, req)); },
                   {.may_block = MayBlockOf(i)});
    }
  }
};

// The same routes as template routes of one engine, answering unmatched
// requests as the path-pattern router does.
void AddTable(GroupEngine& engine, const Table& table, bool is_public) {
  auto& group = engine.Group(is_public ? "/public/api" : "/api");
  for (std::size_t i = 0; i < table.routes.size(); ++i) {
    const auto& r = table.routes[i];
    if (r.is_public != is_public) continue;
    const std::string who = "v1:" + std::to_string(i);
    group.HandleTemplate({r.method, "OPTIONS"}, r.path,
                         {[who](GroupContext& c) { c.Writer().Write(Record(who, c.Req())); }},
                         {.may_block = MayBlockOf(i)});
  }
}

void AnswerAsMux(GroupEngine& engine) {
  engine.CleanPathRedirect();
  engine.NoRoute({[](GroupContext& c) { vask::http::mux::NotFound(c.Writer(), c.Req()); }}, {.may_block = false});
  engine.MethodNotAllowed({[](GroupContext& c) { c.Writer().WriteHeader(405); }}, {.may_block = false});
}

TEST(V1Dispatch, EngineTemplateRoutesDispatchAsThePathPatternRouter) {
  TableSamples samples;
  for (bool is_public : {false, true}) {
    SCOPED_TRACE(is_public ? "public" : "internal");
    MuxSide mux(samples.table, is_public);
    GroupEngine engine;
    AnswerAsMux(engine);
    AddTable(engine, samples.table, is_public);
    auto mux_may_block = [&](const Request& r) { return mux.root.MayBlock(r); };
    auto mux_serve = [&](ResponseWriter& w, Request& r) { mux.root.ServeHTTP(w, r); };
    auto engine_may_block = [&](const Request& r) { return engine.MayBlock(r); };
    auto engine_serve = [&](ResponseWriter& w, Request& r) { engine.ServeHTTP(w, r); };
    std::map<int, int> statuses;
    std::set<std::string> reached;
    for (const auto& target : samples.paths[is_public]) {
      // A newline in a variable comes from a decoded "%0A".
      const bool raw = target.find('\n') != std::string::npos;
      const std::string sent = raw ? "/placeholder" : target;
      for (const auto& method : kMethods) {
        Answer want = Ask(mux_may_block, mux_serve, method, sent, raw ? &target : nullptr);
        Answer got = Ask(engine_may_block, engine_serve, method, sent, raw ? &target : nullptr);
        EXPECT_EQ(got, want) << method << " " << target;
        statuses[want.status]++;
        if (want.body.starts_with("v1:")) reached.insert(want.body.substr(0, want.body.find(' ')));
      }
    }
    // The samples reach every route and every kind of answer.
    std::size_t routes = 0;
    for (const auto& r : samples.table.routes) routes += r.is_public == is_public ? 1 : 0;
    EXPECT_EQ(reached.size(), routes);
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[301], 0);
    EXPECT_GT(statuses[404], 0);
    EXPECT_GT(statuses[405], 0);
  }
}

// Pairs of the table where the first match decides: the upload status
// before the download of the same path, a route variable that also reads
// a later literal segment, a catch-all before literal routes of other
// methods.
TEST(V1Dispatch, FirstRegisteredWinsWhereTemplatesOverlap) {
  TableSamples samples;
  GroupEngine engine;
  AnswerAsMux(engine);
  AddTable(engine, samples.table, false);
  auto route_of = [&](const std::string& method, const std::string& path) {
    auto l = engine.Lookup(method, path);
    return l.outcome == vask::http::router::GroupLookup::Outcome::kRoute ? l.pattern : std::string("-");
  };
  const std::string u(kUUIDPattern);
  const std::string uuid(kUUID);
  EXPECT_EQ(route_of("GET", "/api/v1/files/" + uuid), "/api/v1/files/{uploadID:" + u + "}");
  EXPECT_EQ(route_of("GET", "/api/v1/files/" + uuid + "/a"), "/api/v1/files/{urlPath:.*}");
  EXPECT_EQ(route_of("GET", "/api/v1/systems/remote-backup/destinations/r1/buckets"),
            "/api/v1/systems/remote-backup/destinations/{remoteId}/{resourcePath:.*}");
  EXPECT_EQ(route_of("POST", "/api/v1/systems/remote-backup/destinations/r1/buckets"),
            "/api/v1/systems/remote-backup/destinations/{remoteId}/buckets");
  EXPECT_EQ(route_of("PATCH", "/api/v1/resources/batch-operation"), "/api/v1/resources/{urlPath:.*}");
  EXPECT_EQ(route_of("GET", "/api/v1/users/me"), "/api/v1/users/me");
  EXPECT_EQ(engine.Lookup("PUT", "/api/v1/resources/batch-operation").outcome,
            vask::http::router::GroupLookup::Outcome::kMethodMismatch);
  auto l = engine.Lookup("GET", "/api/v1/systems/storage/snapshot/drives/" + uuid + "/" + uuid);
  EXPECT_EQ(l.params, (std::vector<std::pair<std::string, std::string>>{{"driveId", uuid}, {"snapshotId", uuid}}));
}

// The table before tree routes in one engine answers as the path-pattern
// router with the tree engine mounted as its last route, a catch-all: a v1
// match first, then the tree, its trailing-slash redirect and
// its no-route chain (also for a v1 path with another method), the v1
// router's middlewares around the same answers.
TEST(V1Dispatch, TableAndTreeRoutesInOneEngine) {
  TableSamples samples;
  auto tree_routes = [](GroupEngine& e) {
    auto& v2 = e.Group("/api");
    auto leaf = [](std::string who, bool may_block) {
      return std::pair{vask::http::router::GroupChain{[who](GroupContext& c) {
                         c.Writer().Write(who + " route=" + std::string(c.Req().route) + " id=" + c.Param("id") +
                                          " path=" + c.Param("path"));
                       }},
                       vask::http::router::RouteOptions{.may_block = may_block}};
    };
    auto add = [&](const char* method, const char* path, bool may_block) {
      auto [chain, options] = leaf(std::string("v2:") + method + path, may_block);
      v2.Handle(method, path, std::move(chain), options);
    };
    add("GET", "/v2/remote-backup/ncs/inheritance-info", false);
    add("GET", "/v2/remote-backup/:id", true);
    add("POST", "/v2/drives/:id/files/*path", false);
    add("GET", "/v2/drives", true);
    add("GET", "/v2/items/", false);
    add("PUT", "/v1/users/:id/status/extra", true);
    add("PUT", "/v1/resources/batch-operation", false);
    e.NoRoute({[](GroupContext& c) { c.AbortWithStatusJSON(404, {{"code", "no route"}}); }}, {.may_block = true});
  };
  // The middlewares of the v1 router: each notes the route it saw once the
  // answer was given, and the status.
  std::string around;
  auto note = [&around](std::string name) -> vask::http::server::Middleware {
    return [&around, name](vask::http::server::Handler next) -> vask::http::server::Handler {
      return [&around, name, next](ResponseWriter& w, Request& r) {
        next(w, r);
        around += name + ":" + std::string(r.route) + ":" + std::to_string(w.Status()) + ";";
      };
    };
  };
  // The v1 routes, then the tree engine as a catch-all route.
  MuxSide mux(samples.table, false);
  GroupEngine v2;
  tree_routes(v2);
  mux.sub->PathPrefix("").Handler([&v2](ResponseWriter& w, Request& r) { v2.ServeHTTP(w, r); });
  mux.sub->Use(note("auth"));
  mux.sub->Use(note("count"));
  // One engine.
  GroupEngine one;
  one.CleanPathRedirect();
  one.NoRouteWithin("/api");
  AddTable(one, samples.table, false);
  tree_routes(one);
  // The notes never block, so the routes keep their own marks.
  one.Around(note("auth"), true, {.may_block = false});
  one.Around(note("count"), true, {.may_block = false});

  std::vector<std::string> paths = samples.paths[false];
  for (const char* p : {"/api/v2/remote-backup/ncs/inheritance-info", "/api/v2/remote-backup/t1",
                        "/api/v2/remote-backup/t1/", "/api/v2/drives/d/files/a/b", "/api/v2/drives/",
                        "/api/v2/items", "/api/v2/items/", "/api/v1/users/x/status/extra",
                        "/api/v1/resources/batch-operation", "/api/v2/nothing"}) {
    paths.push_back(p);
  }
  auto no_mark = [](const Request&) { return false; };
  auto mux_serve = [&](ResponseWriter& w, Request& r) { mux.root.ServeHTTP(w, r); };
  auto one_serve = [&](ResponseWriter& w, Request& r) { one.ServeHTTP(w, r); };
  auto one_may_block = [&](const Request& r) { return one.MayBlock(r); };
  for (const auto& target : paths) {
    if (target.find('\n') != std::string::npos) continue;
    for (const auto& method : kMethods) {
      around.clear();
      Answer want = Ask(no_mark, mux_serve, method, target);
      const std::string want_around = around;
      around.clear();
      Answer got = Ask(one_may_block, one_serve, method, target);
      EXPECT_EQ(around, want_around) << method << " " << target;
      // The catch-all route's mark stood for every tree answer; the one
      // engine takes the mark of what answers.
      const auto req = st::NewRequest(method, target);
      if (want.body.starts_with("v1:")) {
        want.may_block = mux.root.MayBlock(req);
      } else if (!vask::http::mux::IsCleanPath(req.path) || !req.path.starts_with("/api")) {
        want.may_block = false;  // the redirect, or the router's own 404
      } else {
        want.may_block = v2.MayBlock(req);
      }
      EXPECT_EQ(got, want) << method << " " << target;
    }
  }
}

}  // namespace
}  // namespace sundrel::api::v1routes::dispatch
