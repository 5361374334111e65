/*
 * Checks the router through the answers it gives: a test builds one with New, registers routes and
 * middlewares, and compares status, headers and body. Requests go over a port to a TestServer
 * holding the router's AsHandler, except in the last test, which calls ServeHTTP with a recorder
 * to compare two routers. Handlers and middlewares capture the test's locals by reference, so
 * those locals must outlive the serving. The internal error override and the default metrics
 * registry are reached without a router, so what a test sets there is not tied to its own router.
 */
#include "vask/http/router/router.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/http/requests/requests.h"
#include "vask/http/server/testing/testing.h"
#include "vask/metrics/metrics.h"

namespace vask::http::router {
namespace {

using server::Headers;
using server::testing::Client;
using server::testing::ClientResponse;
using server::testing::TestServer;

// Lets a call site write headers as a braced list of literals; the pairs are added in list order.
Headers H(std::initializer_list<std::pair<const char*, const char*>> list) {
  Headers h;
  for (auto [k, v] : list) h.Add(k, v);
  return h;
}

TEST(Router, RoutesVariablesAndPreflight) {
  auto r = New("");
  // Held by reference, so the routes below land in the sub-router that r serves.
  auto& api = r->SubRouter("/api");
  std::atomic<int> calls{0};
  api.GET("/v1/drives/{id}", [&](Context& c) {
    ++calls;
    auto params = requests::ParseParams(c.Req());
    // std::map orders its keys, so the body is always id before q and can be compared as one
    // string.
    c.JSON(200, std::map<std::string, meta::Any>{{"id", params["id"]}, {"q", params["q"]}});
  });
  api.POST("/v1/drives/{id:[0-9]+}/items", [](Context& c) { c.Created(); });
  TestServer srv(r->Router().AsHandler());
  Client client(srv.Port());

  // Two rules in one request: a query value beats a path variable of the same name (zz over abc),
  // and of a repeated query key the first value counts (q is 1, not 2).
  ClientResponse got = client.Do("GET", "/api/v1/drives/abc?q=1&q=2&id=zz");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"id":"zz","q":"1"})");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");

  // The query holds no q, so params["q"] is the empty string, and id falls back to the path's abc.
  // The semicolon does not keep the request from its handler.
  got = client.Do("GET", "/api/v1/drives/abc?x=1;y=2");
  EXPECT_EQ(got.body, R"({"id":"abc","q":""})");

  got = client.Do("POST", "/api/v1/drives/12/items", {}, "{}");
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "");

  // Holds 2 here, from the two GETs above; the POST route does not count.
  int before = calls;
  got = client.Do("OPTIONS", "/api/v1/drives/abc");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(calls, before) << "preflight must not reach the handler";

  // The path matches a route but DELETE is not registered for it, which gives 405 rather than 404,
  // with no body.
  got = client.Do("DELETE", "/api/v1/drives/abc");
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.body, "");

  // "ab" fails the [0-9]+ of the variable, so the path matches no route and the answer is 404, not
  // 405.
  got = client.Do("POST", "/api/v1/drives/ab/items");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "404 page not found");

  got = client.Do("GET", "/v1/drives/abc");
  EXPECT_EQ(got.status, 404) << "routes live under the sub-router's prefix";

  // A doubled slash is not routed as it stands: the client is sent to the cleaned path. The client
  // hands back the 301 itself and does not follow it.
  got = client.Do("GET", "/api//v1/drives/abc");
  EXPECT_EQ(got.status, 301);
  EXPECT_EQ(got.headers.Get("Location"), "/api/v1/drives/abc");
}

TEST(Router, CorsHeadersAndOrigins) {
  auto r = New("/up", {WithCORSHeaders({{"Access-Control-Allow-Headers", "Content-Type"},
                                        {"Access-Control-Allow-Methods", "GET, POST"}}),
                       WithOriginWhitelist({"https://console.local"}),
                       WithOriginPatterns({R"(^https://[a-z]+\.example\.com$)"})});
  r->GET("/files", [](Context& c) { c.Ok(); });
  // CORS is given here with an empty header set, for the check at the end that nothing is then
  // sent.
  auto bare = New("/bare", {WithCORSHeaders({})});
  bare->GET("/x", [](Context& c) { c.Ok(); });
  TestServer srv(r->Router().AsHandler());
  TestServer bare_srv(bare->Router().AsHandler());
  Client client(srv.Port());

  // Only GET is registered for this path, so the 200 with both configured headers comes from the
  // router's own preflight answer. The whitelisted origin is echoed back.
  ClientResponse got = client.Do("OPTIONS", "/up/files", H({{"Origin", "https://console.local"}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), "https://console.local");

  // Has to run before the request below, because serving that request adds the origin to the
  // whitelist.
  EXPECT_FALSE(r->WhitelistContains("https://a.example.com"));
  got = client.Do("GET", "/up/files", H({{"Origin", "https://a.example.com"}}));
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), "https://a.example.com");
  EXPECT_TRUE(r->WhitelistContains("https://a.example.com")) << "a pattern match joins the whitelist";

  // For an origin that is neither listed nor matched the header is left out altogether, not sent
  // empty.
  got = client.Do("GET", "/up/files", H({{"Origin", "https://evil.com"}}));
  EXPECT_FALSE(got.headers.Has("Access-Control-Allow-Origin"));
  // Begins like an allowed origin and goes on after .com; the $ at the end of the pattern is what
  // rejects it.
  got = client.Do("GET", "/up/files", H({{"Origin", "https://a.example.com.evil.com"}}));
  EXPECT_FALSE(got.headers.Has("Access-Control-Allow-Origin"));

  got = server::testing::Do(bare_srv.Port(), "GET", "/bare/x", H({{"Origin", "https://console.local"}}));
  EXPECT_EQ(got.status, 200);
  // rfind with position 0 can match only at the start of the name, so npos means the name does not
  // begin with the prefix.
  for (const auto& [name, values] : got.headers.All()) {
    EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << name;
  }
}

TEST(Router, SubRoutersShareTheWhitelistAndInheritOptions) {
  auto r = New("", {WithCORSHeaders({{"Access-Control-Allow-Credentials", "true"}}),
                    WithOriginPatterns({"trusted"})});
  auto& api = r->SubRouter("/api");
  auto& v2 = api.SubRouter("/v2");
  // Two levels below the router that was given the options; the full path is joined from /api, /v2
  // and /ping.
  v2.GET("/ping", [](Context& c) { c.Ok(); });
  TestServer srv(r->Router().AsHandler());
  ClientResponse got = server::testing::Do(srv.Port(), "GET", "/api/v2/ping", H({{"Origin", "http://trusted.lan"}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"err":null,"type":"single","data":"OK"})");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), "http://trusted.lan");
  // The origin was matched while serving a route of v2, yet the root router knows it afterwards:
  // there is one whitelist for the tree.
  EXPECT_TRUE(r->WhitelistContains("http://trusted.lan"));
}

TEST(Router, SecurityHeadersWithOriginPlaceholder) {
  SecurityOptions sec;
  // The placeholder is filled in for each request with its origin, so the same option gives
  // different headers in the two requests below.
  sec.feature_policies = {{"camera", "'self' ___origin___"}};
  sec.header_options.frame_deny = true;
  auto r = New("", {WithOriginWhitelist({"https://ok.lan"}), WithSecurityOptions(sec)});
  r->SubRouter("/api").GET("/x", [](Context& c) { c.Ok(); });
  TestServer srv(r->Router().AsHandler());

  ClientResponse got = server::testing::Do(srv.Port(), "GET", "/api/x", H({{"Origin", "https://ok.lan"}}));
  EXPECT_EQ(got.status, 200);
  // No content security policy was set in sec, so this is the default one, which names the
  // request's origin in both sources.
  EXPECT_EQ(got.headers.Get("Content-Security-Policy"),
            "default-src https://ok.lan; script-src https://ok.lan; upgrade-insecure-requests");
  std::string fp = got.headers.Get("Feature-Policy");
  EXPECT_NE(fp.find("camera 'self' https://ok.lan; "), std::string::npos) << fp;
  EXPECT_EQ(got.headers.Get("X-Frame-Options"), "DENY");

  // Without an Origin header the placeholder becomes empty text and the space before it stays,
  // hence "default-src ;" and "camera 'self' ;".
  got = server::testing::Do(srv.Port(), "GET", "/api/x");
  EXPECT_EQ(got.headers.Get("Content-Security-Policy"), "default-src ; script-src ; upgrade-insecure-requests");
  EXPECT_NE(got.headers.Get("Feature-Policy").find("camera 'self' ;"), std::string::npos);
}

TEST(Router, GeneratedStaticPolicies) {
  SecurityOptions sec;
  // These policies hold no placeholder, so the Origin sent below must not show up in the header.
  // upgrade-insecure-requests is added even though it is not listed here.
  sec.content_security_policies = {{"default-src", "'self'"}, {"script-src", "'self'"}};
  auto r = New("", {WithSecurityOptions(sec)});
  r->GET("/x", [](Context& c) { c.Ok(); });
  TestServer srv(r->Router().AsHandler());
  ClientResponse got = server::testing::Do(srv.Port(), "GET", "/x", H({{"Origin", "https://any.lan"}}));
  EXPECT_EQ(got.headers.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; upgrade-insecure-requests");
  // With no feature policies set, each known feature is denied, in the order of the table. The
  // separator goes in front of all but the first, so the value has no trailing "; ".
  std::string want;
  for (auto f : kFeaturePolicyFeatures) {
    if (!want.empty()) want += "; ";
    want += std::string(f) + " 'none'";
  }
  // Pins the size of the table: want is built from the same table, so a lost feature would shrink
  // both sides and the comparison below would still hold.
  EXPECT_EQ(kFeaturePolicyFeatures.size(), 32u);
  EXPECT_EQ(got.headers.Get("Feature-Policy"), want);
}

TEST(Router, MiddlewareOrderAndOnlyMatchedRoutes) {
  auto r = New("");
  std::vector<std::string> trail;
  std::mutex mu;
  // Makes a middleware that notes its name before it calls next, so trail reads from the outermost
  // step inwards. name and next are copied because the closures live on after mark has returned.
  auto mark = [&](std::string name) {
    return [&, name](server::Handler next) -> server::Handler {
      return [&, name, next](server::ResponseWriter& w, server::Request& req) {
        {
          // The lock must end before next is called: the next middleware and the handler lock the
          // same mutex on their way in, and std::mutex cannot be taken twice by one thread.
          std::lock_guard lock(mu);
          trail.push_back(name);
        }
        next(w, req);
      };
    };
  };
  // The first middleware registered is the outermost, and the router's own go around those of a
  // sub-router.
  r->Use(mark("outer"));
  r->Use(mark("inner"));
  auto& api = r->SubRouter("/api");
  api.Use(mark("sub"));
  api.GET("/x", [&](Context& c) {
    {
      std::lock_guard lock(mu);
      trail.push_back("handler");
    }
    c.Ok();
  });
  TestServer srv(r->Router().AsHandler());
  Client client(srv.Port());
  EXPECT_EQ(client.Do("GET", "/api/x").status, 200);
  EXPECT_EQ(trail, (std::vector<std::string>{"outer", "inner", "sub", "handler"}));
  trail.clear();
  // No route matches, so the router answers 404 without entering a middleware.
  EXPECT_EQ(client.Do("GET", "/nowhere").status, 404);
  EXPECT_TRUE(trail.empty());
}

TEST(Router, PrefixAnyCorsMiddlewareAndThrowingHandlers) {
  auto r = New("", {WithCORSHeaders({{"Access-Control-Allow-Origin", "*"}})});
  // Takes any path below the prefix and different methods, and the handler sees the full path with
  // /files/ still in front.
  r->PrefixAny("/files/", [](Context& c) {
    c.Raw(200, H({{"Content-Type", "text/plain"}}), c.Req().method + " " + c.Req().path);
  });
  r->GET("/boom", [](Context&) -> void { throw errors::Internal("exploded"); });
  server::Handler plain = [](server::ResponseWriter& w, server::Request&) { w.Write("plain"); };
  // Cors wraps a plain server handler that knows nothing of Context. It is applied once, when the
  // route is registered, and the route then calls the wrapped h with the raw writer and request.
  r->Router().AddTemplateRoute({}, "/plain", {[h = r->Cors()(plain)](GroupContext& c) { h(c.Writer(), c.Req()); }});
  TestServer srv(r->Router().AsHandler());
  Client client(srv.Port());

  ClientResponse got = client.Do("PUT", "/files/a/b.txt");
  EXPECT_EQ(got.body, "PUT /files/a/b.txt");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), "*");
  // Had the preflight reached the handler, the body would read "OPTIONS /files/a".
  got = client.Do("OPTIONS", "/files/a");
  EXPECT_EQ(got.body, "");

  got = client.Do("GET", "/plain");
  EXPECT_EQ(got.body, "plain");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), "*");
  // The wrapper answers the preflight itself; "plain" in the body would mean the handler had run.
  got = client.Do("OPTIONS", "/plain");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");

  got = client.Do("GET", "/boom");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body,
            R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"exploded"}},)"
            R"("type":"single","data":null})");
}

// A handler that throws instead of answering is answered by the kind of
// its error; kinds the table does not name, and exceptions that are not the
// project's error, stay 500.
TEST(Router, ThrownErrorsAnswerByTheirKind) {
  using errors::Error;
  using errors::Kind;
  // One thrown error and its answer: msg is the fixed text that goes with the status, error the
  // thrown message. name serves as the route's last segment and as the trace label, so it must be
  // unique. In the wrapped row Wrapf keeps the kind of the inner NotFound, giving 404, and puts
  // its own text in front: "get drive 7: no row".
  struct Case {
    const char* name;
    std::function<void()> raise;
    int status;
    std::string msg;
    std::string error;
  } cases[] = {
      {"not-found", [] { throw errors::NotFound("drive 7 not found"); }, 404, "Not found", "drive 7 not found"},
      {"invalid", [] { throw errors::Invalid("bad id"); }, 400, "Bad Request", "bad id"},
      {"forbidden", [] { throw Error(Kind::kForbidden, "no access"); }, 403, "Forbidden", "no access"},
      {"unauthorized", [] { throw Error(Kind::kUnauthorized, "no token"); }, 401, "Unauthorized", "no token"},
      {"conflict", [] { throw errors::Conflict("name taken"); }, 409, "Duplicated resource", "name taken"},
      {"unavailable", [] { throw errors::Unavailable("daemon down"); }, 503, "Service Unavailable", "daemon down"},
      {"timeout", [] { throw Error(Kind::kTimeout, "peer slow"); }, 504, "Gateway Timeout", "peer slow"},
      {"unsupported", [] { throw Error(Kind::kUnsupported, "no such mode"); }, 501, "Not Implemented",
       "no such mode"},
      {"wrapped", [] { throw errors::Wrapf(errors::NotFound("no row"), "get drive {}", 7); }, 404, "Not found",
       "get drive 7: no row"},
      {"internal", [] { throw errors::Internal("exploded"); }, 500, "Internal Server Error", "exploded"},
      {"unknown-kind", [] { throw Error(Kind::kUnknown, "odd"); }, 500, "Internal Server Error", "odd"},
      {"canceled", [] { throw Error(Kind::kCanceled, "stopping"); }, 500, "Internal Server Error", "stopping"},
      {"std", [] { throw std::runtime_error("plain"); }, 500, "Internal Server Error", "plain"},
  };
  auto r = New("");
  auto& v1 = r->SubRouter("/api/v1");
  // raise is copied into the handler, so the route does not lean on the loop's c.
  for (const auto& c : cases) v1.GET(std::string("/") + c.name, [raise = c.raise](Context&) { raise(); });
  v1.GET("/answered", [](Context& c) {
    // Sends the 201 before the throw, so the 404 for the error comes too late to replace it.
    c.Created();
    throw errors::NotFound("too late");
  });
  TestServer srv(r->Router().AsHandler());
  Client client(srv.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientResponse got = client.Do("GET", std::string("/api/v1/") + c.name);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    // Messages are pasted into the JSON unescaped, so a row whose text holds a quote or backslash
    // would need escaping here.
    EXPECT_EQ(got.body, R"({"err":{"msg":")" + c.msg + R"(","data":[],"metadata":{"error":")" + c.error +
                            R"("}},"type":"single","data":null})");
  }
  ClientResponse got = client.Do("GET", "/api/v1/answered");
  EXPECT_EQ(got.status, 201) << "an answer already sent stands";
  EXPECT_EQ(got.body, "");
}

// The override of internal errors takes the 500 answers only.
TEST(Router, InternalErrorOverrideSeesOnlyUnmappedKinds) {
  std::vector<std::string> seen;
  std::mutex mu;
  // Set through a free function and not on r. The odd status 599 shows that the answer came from
  // the override.
  SetInternalErrorOverride([&](Context& c, const std::exception& e) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(e.what());
    }
    c.Raw(599, {}, "overridden");
  });
  auto r = New("");
  r->GET("/missing", [](Context&) -> void { throw errors::NotFound("gone"); });
  r->GET("/broken", [](Context&) -> void { throw errors::Internal("broken"); });
  TestServer srv(r->Router().AsHandler());
  Client client(srv.Port());
  ClientResponse missing = client.Do("GET", "/missing");
  ClientResponse broken = client.Do("GET", "/broken");
  // Taken back before seen and mu go out of scope, since the override holds references to both.
  SetInternalErrorOverride(nullptr);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(broken.status, 599);
  EXPECT_EQ(broken.body, "overridden");
  // "gone" is absent: a kind with its own status, here 404, is answered without asking the
  // override.
  EXPECT_EQ(seen, std::vector<std::string>{"broken"});
}

TEST(Router, HandleProm) {
  // HandleProm is given no registry below and serves this counter, so it reads the default one.
  // The name is particular to this test, and the added 3 is the value looked for in the page.
  metrics::DefaultRegistry().NewCounter("router_test_hits_total", "Hits seen by the router test.").Add(3);
  auto r = New("");
  r->HandleProm("/metrics");
  TestServer srv(r->Router().AsHandler());
  for (const char* method : {"GET", "POST"}) {
    ClientResponse got = server::testing::Do(srv.Port(), method, "/metrics");
    EXPECT_EQ(got.status, 200) << method;
    EXPECT_NE(got.body.find("router_test_hits_total 3"), std::string::npos) << got.body;
  }
}

// The group routes served by the router in its own pass answer as the same
// group routes in an engine of their own behind a catch-all route of the
// router: the same answers, the same middlewares around them, CORS and
// preflight and thrown errors handled alike, the same may-block choice
// (the catch-all's mark stood for every group answer; in one pass it is
// the answer's own, here all blocking but the router's own redirect and
// 404).
// A v1 handler answers through the engine's context of its request: it reads
// the route's variables and pattern from it, sees the request a middleware
// handed on, and answers in the v1 form while a v2 route of the same engine
// answers in its own.
TEST(Router, V1HandlersAnswerThroughTheEnginesContext) {
  auto r = New("/api");
  r->Use([](server::Handler next) -> server::Handler {
    return [next = std::move(next)](server::ResponseWriter& w, server::Request& req) {
      // The header goes into a copy, so only what runs behind next sees it, and req stays as it
      // came.
      server::Request tagged = req;
      tagged.headers.Set("X-Tag", "middleware");
      next(w, tagged);
    };
  });
  // FullPath gives the template with the router's prefix, not the requested path. The tag comes
  // out only if the context reads the request passed to next. json sorts its keys, which fixes the
  // order id, route, tag.
  r->GET("/v1/items/{id}", [](Context& c) {
    c.JSON(200, nlohmann::json{{"id", c.Param("id")}, {"route", c.FullPath()}, {"tag", c.GetHeader("X-Tag")}});
  });
  // Registered on the engine itself, so the group has to spell out /api, and the variable is
  // written :id rather than {id}.
  r->Router().Group("/api").GET("/v2/items/:id", {[](GroupContext& c) {
    c.JSON(200, nlohmann::json{{"id", c.Param("id")}, {"tag", c.GetHeader("X-Tag")}});
  }});
  // Comes after the v1 routes: once it has run, a further GET on the router throws.
  r->ServeGroupRoutes();
  TestServer srv(r->Router().AsHandler());
  Client client(srv.Port());

  ClientResponse got = client.Do("GET", "/api/v1/items/7");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"id":"7","route":"/api/v1/items/{id}","tag":"middleware"})");

  got = client.Do("GET", "/api/v2/items/8");
  EXPECT_EQ(got.status, 200);
  // The v2 form names a charset and the v1 form above does not, which tells the two ways of
  // answering apart.
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.body, R"({"id":"8","tag":"middleware"})") << "the router's middlewares go around the v2 routes too";
}

// A v1 route's guard runs behind the router's middlewares and in front of
// the handler, in the same context: what the guard stores the handler reads,
// a guard that aborts ends the route with its own answer, and a guard that
// throws is answered as a throwing handler is.
TEST(Router, V1GuardsRunAsStepsInFrontOfTheHandler) {
  auto r = New("/api");
  r->Use([](server::Handler next) -> server::Handler {
    return [next = std::move(next)](server::ResponseWriter& w, server::Request& req) {
      server::Request tagged = req;
      // The guard reads X-Who, which only this middleware sets. Without X-Caller the value is
      // empty, and the guard then refuses with 403.
      tagged.headers.Set("X-Who", req.headers.Get("X-Caller"));
      next(w, tagged);
    };
  });
  std::atomic<int> handled{0};
  // Covers the three ways out of a guard: throw, answer and abort, or store a value and let the
  // route go on.
  const HandlerFunc guard = [](Context& c) {
    const std::string who = c.GetHeader("X-Who");
    if (who == "boom") throw errors::NotFound("no such caller");
    if (who.empty()) {
      c.JSON(403, nlohmann::json{{"err", "no caller"}});
      // return ends only the guard; Abort is what keeps the handler from running after the 403.
      c.Abort();
      return;
    }
    c.Set("who", who);
  };
  // The guard comes first in the list, so "who" is set whenever the handler runs and Get can be
  // dereferenced. any_cast needs the exact stored type, std::string; another type would throw.
  r->GET("/v1/mine", {guard, [&handled](Context& c) {
                        ++handled;
                        c.JSON(200, nlohmann::json{{"who", std::any_cast<std::string>(*c.Get("who"))}});
                      }});
  TestServer srv(r->Router().AsHandler());
  Client client(srv.Port());

  ClientResponse got = client.Do("GET", "/api/v1/mine", H({{"X-Caller", "ada"}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"who":"ada"})") << "the guard sees what the middleware handed on";

  got = client.Do("GET", "/api/v1/mine");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, R"({"err":"no caller"})");

  got = client.Do("GET", "/api/v1/mine", H({{"X-Caller", "boom"}}));
  EXPECT_EQ(got.status, 404) << "answered by the kind of the guard's error";
  // The one call is ada's; neither the 403 nor the 404 got past the guard.
  EXPECT_EQ(handled.load(), 1) << "a refused request never reaches the handler";

  // Carries no X-Caller, so had the guard run, the answer would be 403.
  got = client.Do("OPTIONS", "/api/v1/mine");
  EXPECT_EQ(got.status, 200) << "a preflight is answered before any guard";
  EXPECT_EQ(handled.load(), 1);
}

// Builds the same routes twice, as mounted and as one, sends both the same requests and takes the
// answers of mounted as the expected ones. No answer is spelled out here, so a change that alters
// both forms alike goes unnoticed by this test.
TEST(Router, GroupRoutesServedInTheRoutersPass) {
  auto build_routes = [](DocRouter& r, std::string& trail) {
    r.Use([&trail](server::Handler next) -> server::Handler {
      return [&trail, next = std::move(next)](server::ResponseWriter& w, server::Request& req) {
        // Noted after next, unlike in the order test, because the status and the matched route are
        // known only then.
        next(w, req);
        // The catch-all's own template, left by a preflight it answered,
        // names no route the way an unmatched request does.
        const std::string route = req.route == "/api" ? std::string() : std::string(req.route);
        trail += route + ":" + std::to_string(w.Status()) + ";";
      };
    });
    r.GET("/v1/items/{id}", [](Context& c) { c.Raw(200, H({{"Content-Type", "text/plain"}}), "v1 item"); });
    r.POST("/v1/boom", [](Context&) -> void { throw errors::Internal("exploded"); });
  };
  auto build_group = [](GroupEngine& e) {
    e.NoRoute({[](GroupContext& c) { c.AbortWithStatusJSON(404, nlohmann::json{{"msg", "none"}}); }});
    auto& api = e.Group("/api");
    api.GET("/v2/items/:id", {[](GroupContext& c) { c.Writer().Write("v2 item " + c.Param("id")); }});
    // Registered with a trailing slash but requested without one; /api/v2/items/7/ below is the
    // reverse case.
    api.GET("/v2/list/", {[](GroupContext& c) { c.Writer().Write("v2 list"); }});
    // Shares its path with the v1 GET and differs only in method, so both forms must agree on
    // which side takes a PUT to /api/v1/items/7.
    api.PUT("/v1/items/:id", {[](GroupContext& c) { c.Writer().Write("v2 put"); }});
    api.DELETE("/v2/boom", {[](GroupContext&) -> void { throw errors::NotFound("gone"); }});
  };
  const std::vector<Opt> opts = {WithCORSHeaders({{"Access-Control-Allow-Origin", "*"}})};
  // Today's form: the group engine behind a catch-all route.
  std::string mounted_trail;
  auto mounted = New("/api", opts);
  build_routes(*mounted, mounted_trail);
  GroupEngine behind(true);
  build_group(behind);
  // The empty prefix stands for all below /api that the v1 routes leave over. behind is captured
  // by reference, so mounted may serve only while behind lives.
  mounted->PrefixAny("", [&behind](Context& c) { behind.ServeHTTP(c.Writer(), c.Req()); });
  // One pass.
  std::string one_trail;
  auto one = New("/api", opts);
  build_routes(*one, one_trail);
  // Router() is itself a group engine, so the same routes go straight into it with no catch-all
  // between.
  build_group(one->Router());
  one->ServeGroupRoutes();
  // The v1 routes are closed once the group routes are served; a late one is refused with an error
  // rather than dropped silently.
  EXPECT_THROW(one->GET("/v1/late", [](Context& c) { c.Ok(); }), errors::Error);

  // Eleven targets with five methods make 55 comparisons. Among the edge cases are /apix, which
  // only begins like the prefix, a doubled slash, and the bare prefix.
  for (const char* target : {"/api/v1/items/7", "/api/v2/items/7", "/api/v2/items/7/", "/api/v2/list",
                             "/api/v1/boom", "/api/v2/boom", "/api/v2/none", "/apix", "/api//v1/items/7",
                             "/other", "/api"}) {
    for (const char* method : {"GET", "PUT", "POST", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      auto ask = [&](DocRouter& r, std::string& trail, bool& may_block) {
        // Leaves only this request's entries in the trail that goes into the result.
        trail.clear();
        auto req = server::testing::NewRequest(method, target);
        // Asked before serving, while the request is as fresh as when a server would have to
        // choose.
        may_block = r.Router().MayBlock(req);
        server::testing::ResponseRecorder rec;
        r.Router().ServeHTTP(rec, req);
        // Folds the answer into one string, so a single comparison covers it and a failure prints
        // both sides. A GET of /api/v1/items/7 begins "200  * v1 item | ", with two spaces because
        // Location is empty.
        return std::to_string(rec.Code()) + " " + rec.SentHeaders().Get("Location") + " " +
               rec.SentHeaders().Get("Access-Control-Allow-Origin") + " " + rec.Body() + " | " + trail;
      };
      bool want_blocks = false;
      bool got_blocks = false;
      const std::string want = ask(*mounted, mounted_trail, want_blocks);
      EXPECT_EQ(ask(*one, one_trail, got_blocks), want);
      EXPECT_EQ(got_blocks, want_blocks);
    }
  }
}

}  // namespace
}  // namespace vask::http::router
