/*
 * Drives GroupEngine by serving built requests into a ResponseRecorder and comparing status,
 * headers and body with expected text. The handlers write what they matched into the body, so a
 * wrong route or variable shows as a string difference. The first tests cover tree routes in
 * nested groups, fallbacks and blocking marks. Those in template_routes cover path templates, with
 * mux::Router as the reference, then beside tree routes and inside middlewares. Where both are
 * called, MayBlock comes before ServeHTTP, because the match it leaves on the request is used up
 * by serving.
 */
#include "vask/http/router/group.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/http/mux/mux.h"

#include "vask/http/server/testing/testing.h"

namespace vask::http::router {
namespace {

using server::testing::NewRequest;
using server::testing::ResponseRecorder;

// Appends only non-empty parameters, in the fixed order id, name, path, whatever order the pattern
// has. With tag files, an id of d1 and a path of /x, the body is "files id=d1 path=/x". An empty
// parameter looks the same as an absent one.
GroupHandler Echo(std::string tag) {
  return [tag](GroupContext& c) {
    std::string body = tag;
    for (const char* p : {"id", "name", "path"}) {
      if (!c.Param(p).empty()) body += std::string(" ") + p + "=" + c.Param(p);
    }
    c.Writer().WriteHeader(200);
    c.Writer().Write(body);
  };
}

// Each test gets a fresh engine and an empty trail_. Handlers that append to trail_ capture this,
// which holds because the engine that keeps them is a member of the same object.
class GroupEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The JSON body differs from the engine's default plain-text 404, so a test can tell that this
    // chain answered.
    engine_.NoRoute({[](GroupContext& c) { c.AbortWithStatusJSON(404, nlohmann::json{{"msg", "none"}}); }});
    auto& api = engine_.Group("/api");
    // The lower-case letter is added before Next and the upper-case one after it, so the trail
    // shows what ran between the two.
    auto& v2 = api.Group("/v2", {[this](GroupContext& c) {
      trail_ += "g";
      c.Next();
      trail_ += "G";
    }});
    v2.GET("/drives/:id", {Echo("drive")});
    // Registered after /drives/:id, so the literal cannot win merely by coming first.
    v2.GET("/drives/mine", {Echo("mine")});
    v2.GET("/drives/:id/files/*path", {Echo("files")});
    // The trailing slash belongs to the pattern; a request without it is redirected, not served.
    v2.POST("/users/:name/", {Echo("user")});
    v2.GET("/guarded", {[this](GroupContext& c) {
                          trail_ += "x";
                          // Aborting must keep the second handler from running; otherwise the body
                          // would read "never".
                          c.AbortWithStatus(403);
                        },
                        Echo("never")});
  }

  // The request is gone on return, so tests that look at it after serving build their own.
  ResponseRecorder Serve(std::string_view method, std::string_view target) {
    auto req = NewRequest(method, target);
    ResponseRecorder rec;
    engine_.ServeHTTP(rec, req);
    return rec;
  }

  GroupEngine engine_;
  std::string trail_;
};

// The catch-all value keeps its leading slash and arrives decoded: a/b%20c.txt gives path=/a/b
// c.txt. With nothing after files/ it still matches, as path=/, whereas an empty :id falls to the
// no-route chain.
TEST_F(GroupEngineTest, MatchesLiteralsBeforeParametersAndCatchAll) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v2/drives/abc", 200, "drive id=abc"},
      {"GET", "/api/v2/drives/mine", 200, "mine"},
      {"GET", "/api/v2/drives/d1/files/a/b%20c.txt", 200, "files id=d1 path=/a/b c.txt"},
      {"GET", "/api/v2/drives/d1/files/", 200, "files id=d1 path=/"},
      {"POST", "/api/v2/users/ann/", 200, "user name=ann"},
      {"PUT", "/api/v2/drives/abc", 404, "{\"msg\":\"none\"}"},  // no 405
      {"GET", "/api/v2/nothing", 404, "{\"msg\":\"none\"}"},
      {"GET", "/api/v2/drives/", 404, "{\"msg\":\"none\"}"},  // empty segment is no parameter
  };
  for (const auto& tc : cases) {
    auto rec = Serve(tc.method, tc.target);
    EXPECT_EQ(rec.Code(), tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(rec.Body(), tc.body) << tc.method << " " << tc.target;
  }
}

// The pattern of the route that served the request stays on it; a request
// no route served (a redirect included) leaves none, whatever a router
// before set.
TEST_F(GroupEngineTest, TheServingRoutesPatternIsLeftOnTheRequest) {
  struct Case {
    const char* method;
    const char* target;
    const char* route;
  } cases[] = {
      {"GET", "/api/v2/drives/abc", "/api/v2/drives/:id"},
      {"GET", "/api/v2/drives/d1/files/a/b", "/api/v2/drives/:id/files/*path"},
      {"POST", "/api/v2/users/ann/", "/api/v2/users/:name/"},
      {"GET", "/api/v2/guarded", "/api/v2/guarded"},
      {"PUT", "/api/v2/drives/abc", ""},
      {"GET", "/api/v2/drives/abc/", ""},
      {"GET", "/api/v2/nothing", ""},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(c.method, c.target);
    // The old value gives the empty expectations their force: an engine that left route alone on
    // unmatched requests would fail here with "/stale".
    req.route = "/stale";
    ResponseRecorder rec;
    engine_.ServeHTTP(rec, req);
    EXPECT_EQ(req.route, c.route) << c.method << " " << c.target;
  }
}

// The slash is dropped or added to fit the registered pattern. GET answers 301, while POST answers
// 307, which has the client repeat the same method and body at the new location.
TEST_F(GroupEngineTest, TrailingSlashRedirectsKeepTheQuery) {
  auto rec = Serve("GET", "/api/v2/drives/abc/?x=1");
  EXPECT_EQ(rec.Code(), 301);
  EXPECT_EQ(rec.SentHeaders().Get("Location"), "/api/v2/drives/abc?x=1");
  rec = Serve("POST", "/api/v2/users/ann");
  EXPECT_EQ(rec.Code(), 307);
  EXPECT_EQ(rec.SentHeaders().Get("Location"), "/api/v2/users/ann/");
}

// For /guarded the trail is g from the group, x from the guarding handler, then G. Aborting skips
// the handlers still to come, but the code after Next in a handler already entered still runs.
TEST_F(GroupEngineTest, GroupChainWrapsRouteAndAbortStopsTheChain) {
  Serve("GET", "/api/v2/drives/abc");
  EXPECT_EQ(trail_, "gG");
  // Both requests append to the same string; without clearing it the second check would see gGgxG.
  trail_.clear();
  auto rec = Serve("GET", "/api/v2/guarded");
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(rec.Body(), "");
  EXPECT_EQ(trail_, "gxG");
}

TEST(GroupEngine, DefaultNoRouteAndContextFallback) {
  GroupEngine plain;
  plain.Group("/x").GET("/y", {[](GroupContext& c) {
    EXPECT_EQ(c.Get("user"), nullptr);
    c.Writer().WriteHeader(204);
  }});
  // No chain was given to NoRoute, so the unmatched /z gets the engine's own plain-text 404.
  auto req = NewRequest("GET", "/z");
  ResponseRecorder rec;
  plain.ServeHTTP(rec, req);
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.Body(), "404 page not found");

  // Built with true, the engine lets Get find values of the request's context, here user, beside
  // those a handler stores with Set. The empty group prefix leaves /y at the root.
  GroupEngine with(true);
  with.Group("").GET("/y", {[](GroupContext& c) {
    // A failing ASSERT_NE returns from the handler at once, so the 204 checked at the end would be
    // missing too.
    ASSERT_NE(c.Get("user"), nullptr);
    c.Set("local", 1);
    EXPECT_NE(c.Get("local"), nullptr);
    // In a query a plus stands for a space, so q=a+b reads as "a b".
    EXPECT_EQ(c.Query("q"), "a b");
    c.Writer().WriteHeader(204);
  }});
  auto req2 = NewRequest("GET", "/y?q=a+b");
  req2.context = req2.context.WithValue("user", std::string("u"));
  ResponseRecorder rec2;
  with.ServeHTTP(rec2, req2);
  EXPECT_EQ(rec2.Code(), 204);
}

// A client that went away: the status line went out, the body cannot.
class GoneClient : public ResponseRecorder {
 public:
  // Only the body write fails, so the status and headers remain readable on the recorder.
  void Write(std::string_view) override { throw errors::Error(errors::Kind::kInternal, "write: broken pipe"); }
};

// Serves one handler twice. With GoneClient, JSON has to return normally although Write throws, or
// after stays false; the plain recorder then shows the body that was meant to go out.
TEST(GroupEngine, AJSONAnswerToAClientThatWentDoesNotStopTheHandler) {
  GroupEngine engine;
  bool after = false;
  engine.Group("").GET("/x", {[&](GroupContext& c) {
    // The byte ff cannot occur in UTF-8, and nlohmann's dump throws on it by default, so this
    // answer depends on JSON encoding with replacement.
    c.JSON(201, nlohmann::json{{"name", std::string("a\xff")}});
    after = true;
  }});
  auto req = NewRequest("GET", "/x");
  GoneClient gone;
  engine.ServeHTTP(gone, req);
  EXPECT_TRUE(after);
  EXPECT_EQ(gone.Code(), 201);
  EXPECT_EQ(gone.SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");

  ResponseRecorder rec;
  auto req2 = NewRequest("GET", "/x");
  engine.ServeHTTP(rec, req2);
  EXPECT_EQ(rec.Body(), "{\"name\":\"a\xef\xbf\xbd\"}");  // invalid UTF-8 replaced
}

// A parameter at the same place under another name, an exact repeat and a catch-all before the end
// of the pattern are each refused with an Error. The refused calls leave nothing behind: Routes()
// still holds the one entry.
TEST(GroupEngine, ConflictingRoutesAreRefused) {
  GroupEngine e;
  auto& g = e.Group("/a");
  g.GET("/:id", {});
  EXPECT_THROW((g.GET("/:name", {})), vask::errors::Error);
  EXPECT_THROW((g.GET("/:id", {})), vask::errors::Error);
  EXPECT_THROW((g.GET("/*rest/x", {})), vask::errors::Error);
  EXPECT_EQ(e.Routes().size(), 1u);
}

// The mark belongs to method and pattern together: GET /version does not block, while POST
// /version, registered without options, does.
TEST(GroupEngine, MayBlockFollowsTheMatchedRoutesMark) {
  GroupEngine engine;
  auto& api = engine.Group("/api");
  api.GET("/version", {Echo("version")}, {.may_block = false});
  api.GET("/drives/:id", {Echo("drive")});
  api.POST("/version", {Echo("set")});
  api.GET("/files/*path", {Echo("files")}, {.may_block = false});
  struct Case {
    const char* method;
    const char* target;
    bool may_block;
  };
  // While there is no no-route chain, what the engine answers by itself, such as a redirect or its
  // 404, counts as not blocking.
  const Case without_no_route[] = {
      {"GET", "/api/version", false},      {"POST", "/api/version", true},  {"GET", "/api/drives/7", true},
      {"GET", "/api/files/a/b", false},    {"GET", "/api/version/", false},  // redirect, or the 404
      {"DELETE", "/api/version", false},   {"GET", "/elsewhere", false},
  };
  auto may_block = engine.MayBlockFn();
  for (const auto& c : without_no_route) {
    EXPECT_EQ(may_block(NewRequest(c.method, c.target)), c.may_block) << c.method << " " << c.target;
  }
  // A no-route chain blocks unless it is marked otherwise.
  engine.NoRoute({Echo("none")});
  EXPECT_TRUE(engine.MayBlock(NewRequest("GET", "/elsewhere")));
  // A matched route keeps its own mark; the chain's mark counts only where no route matches.
  EXPECT_FALSE(engine.MayBlock(NewRequest("GET", "/api/version")));
  engine.NoRoute({Echo("none")}, {.may_block = false});
  EXPECT_FALSE(engine.MayBlock(NewRequest("GET", "/elsewhere")));
}


namespace template_routes {

// The answer of a matched template route: its tag, template and variables.
GroupHandler Vars(std::string tag) {
  // Each variable is written twice, from the request's vars and through Param, so a disagreement
  // between them shows. An id of 7 gives "id=7|7".
  return [tag](GroupContext& c) {
    std::string body = tag + " " + std::string(c.Req().route);
    for (const auto& [k, v] : c.Req().vars) body += " " + k + "=" + v + "|" + c.Param(k);
    c.Writer().Write(body);
  };
}

// Joins status, Location, Content-Type and body with single spaces, so one comparison covers them
// all. Empty fields keep their separators: a bare 405 reads "405" followed by three spaces.
std::string Answer(const ResponseRecorder& rec, bool may_block) {
  return std::to_string(rec.Code()) + " " + rec.SentHeaders().Get("Location") + " " +
         rec.SentHeaders().Get("Content-Type") + " " + rec.Body() + (may_block ? " blocks" : "");
}

// Templates the segment index cannot hold (a variable inside a segment, a
// pattern that may take a slash before the end) beside ones it holds, in an
// order where the first registered decides: the engine answers every
// request as the path-pattern router with the same routes.
TEST(GroupEngineTemplates, AnswerAsThePathPatternRouter) {
  struct RouteDef {
    std::vector<std::string> methods;
    std::string tpl;
  };
  // Position matters, since the first match decides, and the tag numbers follow it. The patterns
  // under /b overlap by method and character class, {p:.*} can span slashes as in /c/x/y/end, and
  // {n:[0-9]{2}} has braces inside its braces. For the empty method list and the lower-case post,
  // the engine must do whatever mux does.
  const std::vector<RouteDef> defs = {
      {{"GET"}, "/a/pre-{id}"},
      {{"GET", "post"}, "/a/{x:[^a]+}/b"},
      {{"GET"}, "/b/{x:[a-z]+}"},
      {{"GET"}, "/b/{y:[0-9]+}"},
      {{"PUT"}, "/b/fixed"},
      {{}, "/c/{p:.*}/end"},
      {{"GET"}, "/d/{q:(?:x|y)}z"},
      {{"GET"}, "/e/{r:a/b}"},
      {{"DELETE"}, "/f/"},
      {{"GET"}, "/g/{n:[0-9]{2}}/{rest:.*}"},
  };
  mux::Router mux;
  GroupEngine engine;
  engine.CleanPathRedirect();
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const std::string tag = "r" + std::to_string(i);
    // Neighbouring routes get opposite marks, so picking the wrong one of two can show in the
    // blocking answer as well: of the first two /b patterns, r2 blocks and r3 does not.
    const bool may_block = i % 2 == 0;
    mux.Path(defs[i].tpl)
        .Methods(defs[i].methods)
        .Handler(
            [tag](server::ResponseWriter& w, server::Request& r) {
              std::string body = tag + " " + std::string(r.route);
              // Writes the value twice to give the same text as Vars, whose second copy comes from
              // Param.
              for (const auto& [k, v] : r.vars) body += " " + k + "=" + v + "|" + v;
              w.Write(body);
            },
            {.may_block = may_block});
    engine.AddTemplateRoute(defs[i].methods, defs[i].tpl, {Vars(tag)}, {.may_block = may_block});
  }
  // These two fallbacks are set to give the answers mux gives by itself; with other ones every
  // unmatched path would differ.
  engine.NoRoute({[](GroupContext& c) { mux::NotFound(c.Writer(), c.Req()); }}, {.may_block = false});
  engine.MethodNotAllowed({[](GroupContext& c) { c.Writer().WriteHeader(405); }}, {.may_block = false});
  const std::vector<std::string> paths = {
      "/a/pre-1", "/a/pre-", "/a/pre-1/x", "/a/zzz/b", "/a/z/z/b", "/a/zaz/b", "/a/z/b/", "/b/abc", "/b/123", "/b/fixed",
      "/b/ABC", "/b/", "/c/x/end", "/c/x/y/end", "/c/end", "/c//end", "/d/xz", "/d/yz", "/d/z", "/e/a/b",
      "/e/a/c", "/e/a", "/f/", "/f", "/g/12/a/b", "/g/12/", "/g/123/a", "/g/12", "/x/../b/abc?q=1", "/b/./abc",
      "", "/"};
  for (const auto& path : paths) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "TRACE"}) {
      auto want_req = NewRequest(method, path.empty() ? "/" : path);
      // Copied before either router runs, because serving writes the route and variables onto the
      // request.
      auto got_req = want_req;
      // The request is built with "/" and its path emptied afterwards, on both copies, to compare
      // the answers to an empty path.
      if (path.empty()) want_req.path = got_req.path = "";
      const bool want_block = mux.MayBlock(want_req);
      const bool got_block = engine.MayBlock(got_req);
      ResponseRecorder want, got;
      mux.ServeHTTP(want, want_req);
      engine.ServeHTTP(got, got_req);
      EXPECT_EQ(Answer(got, got_block), Answer(want, want_block)) << method << " " << path;
      EXPECT_EQ(got_req.route, want_req.route) << method << " " << path;
    }
  }
}

// Template routes come before tree routes; a template path with another
// method goes to the tree, then to the method-not-allowed answer, the
// no-route chain (within its prefix) or a bare 405; the tree's own
// behaviour stays.
TEST(GroupEngineTemplates, BesideTreeRoutes) {
  GroupEngine engine;
  engine.AddTemplateRoute({"GET"}, "/api/v1/items/{id}", {Vars("t1")}, {.may_block = false});
  // Covers the same GET paths as the template, so this tag in an answer would mean the tree was
  // asked first.
  engine.Group("/api").GET("/v1/items/:id", {Echo("tree-shadowed")});
  engine.Group("/api").POST("/v1/items/:id", {Echo("tree")});
  engine.Group("/api").GET("/v2/list/", {Echo("list")});
  auto serve = [&](const char* method, const char* target) {
    ResponseRecorder rec;
    auto req = NewRequest(method, target);
    const bool may_block = engine.MayBlock(req);
    engine.ServeHTTP(rec, req);
    return Answer(rec, may_block);
  };
  EXPECT_EQ(serve("GET", "/api/v1/items/7"), "200   t1 /api/v1/items/{id} id=7|7");
  EXPECT_EQ(serve("POST", "/api/v1/items/7"), "200   tree id=7 blocks");
  // No no-route chain: a bare 405 for the template path, 404 otherwise.
  EXPECT_EQ(serve("PUT", "/api/v1/items/7"), "405   ");
  EXPECT_EQ(serve("PUT", "/api/v9"), "404  text/plain 404 page not found");
  EXPECT_EQ(serve("GET", "/api/v2/list?a=1"), "301 /api/v2/list/?a=1  ");
  EXPECT_EQ(serve("GET", "/api//v2/list/"), "404  text/plain 404 page not found");

  engine.NoRoute({[](GroupContext& c) { c.AbortWithStatusJSON(404, nlohmann::json{{"msg", "none"}}); }});
  engine.NoRouteWithin("/api");
  // Within the prefix the no-route chain takes the place of the bare 405. Once MethodNotAllowed is
  // set below, its 405 comes before the chain.
  EXPECT_EQ(serve("PUT", "/api/v1/items/7"), "404  application/json; charset=utf-8 {\"msg\":\"none\"} blocks");
  // The prefix is compared as text, not by segment: /apix starts with /api and so gets the chain's
  // JSON.
  EXPECT_EQ(serve("GET", "/apix"), "404  application/json; charset=utf-8 {\"msg\":\"none\"} blocks");
  // Outside the prefix the chain is passed over, and the 404 does not block.
  EXPECT_EQ(serve("GET", "/other"), "404  text/plain; charset=utf-8 404 page not found");
  engine.MethodNotAllowed({[](GroupContext& c) { c.Writer().WriteHeader(405); }}, {.may_block = false});
  EXPECT_EQ(serve("PUT", "/api/v1/items/7"), "405   ");
  engine.CleanPathRedirect();
  // The doubled slash gave a 404 before CleanPathRedirect. Now it redirects, with the query kept
  // in its encoded form.
  EXPECT_EQ(serve("GET", "/api//v2/list/?q=%20"), "301 /api/v2/list/?q=%20  ");

  auto l = engine.Lookup("GET", "/api/v1/items/7");
  EXPECT_EQ(l.outcome, GroupLookup::Outcome::kRoute);
  EXPECT_EQ(l.pattern, "/api/v1/items/{id}");
  // A variable name used twice and a template without a leading slash are both refused.
  EXPECT_THROW(engine.AddTemplateRoute({"GET"}, "/api/{a}/{a}", {}), errors::Error);
  EXPECT_THROW(engine.AddTemplateRoute({"GET"}, "no-slash", {}), errors::Error);
}

// The middlewares around the engine's answers see every answer to a path
// under the prefix, the route set, and give it through the writer they
// hand on; the clean-path redirect and the 404 outside the prefix go
// around them.
TEST(GroupEngineTemplates, MiddlewaresAroundTheAnswersWithinThePrefix) {
  GroupEngine engine;
  engine.CleanPathRedirect();
  engine.NoRouteWithin("/api");
  engine.NoRoute({[](GroupContext& c) { c.AbortWithStatusJSON(404, nlohmann::json{{"msg", "none"}}); }});
  engine.AddTemplateRoute({"GET"}, "/api/v1/items/{id}", {Vars("t1")});
  engine.Group("/api").GET("/v2/list/", {Echo("list")});
  std::vector<std::string> seen;
  // Wraps the next handler and logs the route on the way in and the status on the way out, so the
  // order in seen shows the nesting.
  auto mark = [&seen](std::string name) -> server::Middleware {
    return [&seen, name](server::Handler next) -> server::Handler {
      return [&seen, name, next](server::ResponseWriter& w, server::Request& r) {
        seen.push_back(name + ":" + std::string(r.route));
        // Set before next runs, since headers have to be in place when the inner handler sends the
        // answer.
        w.Header().Set("X-" + name, "1");
        next(w, r);
        seen.push_back(name + "-done:" + std::to_string(w.Status()));
      };
    };
  };
  // The first one added is the outermost: it is entered first and left last.
  engine.Around(mark("outer"));
  engine.Around(mark("inner"));
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::vector<std::string> seen;
  };
  // Nothing after the colon means no route served the request, as with the slash redirect and the
  // 404s. An empty list means the middlewares were not entered.
  const Case cases[] = {
      {"GET", "/api/v1/items/7", 200,
       {"outer:/api/v1/items/{id}", "inner:/api/v1/items/{id}", "inner-done:200", "outer-done:200"}},
      {"GET", "/api/v2/list/", 200, {"outer:/api/v2/list/", "inner:/api/v2/list/", "inner-done:200", "outer-done:200"}},
      {"GET", "/api/v2/list", 301, {"outer:", "inner:", "inner-done:301", "outer-done:301"}},
      {"PUT", "/api/v1/items/7", 404, {"outer:", "inner:", "inner-done:404", "outer-done:404"}},
      {"GET", "/apix", 404, {"outer:", "inner:", "inner-done:404", "outer-done:404"}},
      {"GET", "/api//v1/items/7", 301, {}},
      {"GET", "/other", 404, {}},
  };
  for (const auto& c : cases) {
    // Runs each case with and without an earlier MayBlock, since a match made ahead must pass
    // through the same middlewares as one made while serving.
    for (bool chosen : {false, true}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (chosen ? " (after MayBlock)" : ""));
      seen.clear();
      auto req = NewRequest(c.method, c.target);
      if (chosen) engine.MayBlock(req);
      ResponseRecorder rec;
      engine.ServeHTTP(rec, req);
      EXPECT_EQ(rec.Code(), c.status);
      EXPECT_EQ(seen, c.seen);
      EXPECT_EQ(rec.SentHeaders().Get("X-outer"), c.seen.empty() ? "" : "1");
    }
  }
}

// The match MayBlock leaves on a request serves that request of that engine
// once: a request whose method or path changed since, or served by another
// engine, is matched afresh.
TEST(GroupEngineTemplates, TheMatchLeftOnARequestServesOnlyThatRequest) {
  GroupEngine engine;
  engine.AddTemplateRoute({"GET"}, "/api/v1/items/{id}/{rest:.*}", {Vars("t1")});
  engine.Group("/api").GET("/v2/drives/:id/*path", {Echo("files")});
  engine.Group("/api").POST("/v2/drives/:id/*path", {Echo("post-files")});
  // Takes the engine as an argument so that a request marked by one engine can be handed to
  // another.
  auto serve = [&](server::Request& req, const GroupEngine& by) {
    ResponseRecorder rec;
    by.ServeHTTP(rec, req);
    return rec.Body();
  };
  auto req = NewRequest("GET", "/api/v1/items/7/a/b");
  EXPECT_TRUE(engine.MayBlock(req));
  EXPECT_EQ(serve(req, engine), "t1 /api/v1/items/{id}/{rest:.*} id=7|7 rest=a/b|a/b");
  // Serving clears the note, so the same request served again would be matched anew.
  EXPECT_EQ(req.route_note.by, nullptr);

  req = NewRequest("GET", "/api/v2/drives/d1/x/y");
  engine.MayBlock(req);
  EXPECT_EQ(serve(req, engine), "files id=d1 path=/x/y");

  req = NewRequest("GET", "/api/v2/drives/d1/x");
  engine.MayBlock(req);
  // The old match would answer "files"; "post-files" shows that the changed method was noticed.
  req.method = "POST";
  EXPECT_EQ(serve(req, engine), "post-files id=d1 path=/x");

  req = NewRequest("GET", "/api/v2/drives/d1/x");
  engine.MayBlock(req);
  // Moves the request from a tree route to a template route, so neither the old handler nor its
  // parameters may carry over.
  req.path = "/api/v1/items/8/c";
  EXPECT_EQ(serve(req, engine), "t1 /api/v1/items/{id}/{rest:.*} id=8|8 rest=c|c");

  GroupEngine other;
  // Same method and pattern as in the first engine, so only the tag tells whose handler ran.
  other.Group("/api").GET("/v2/drives/:id/*path", {Echo("other")});
  req = NewRequest("GET", "/api/v2/drives/d1/x");
  engine.MayBlock(req);
  EXPECT_EQ(serve(req, other), "other id=d1 path=/x");
}

}  // namespace template_routes

}  // namespace
}  // namespace vask::http::router
