#include "vask/http/router/group.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

#include "vask/http/server/testing/testing.h"

namespace vask::http::router {
namespace {

using server::testing::NewRequest;
using server::testing::ResponseRecorder;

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

class GroupEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.NoRoute({[](GroupContext& c) { c.AbortWithStatusJSON(404, nlohmann::json{{"msg", "none"}}); }});
    auto& api = engine_.Group("/api");
    auto& v2 = api.Group("/v2", {[this](GroupContext& c) {
      trail_ += "g";
      c.Next();
      trail_ += "G";
    }});
    v2.GET("/drives/:id", {Echo("drive")});
    v2.GET("/drives/mine", {Echo("mine")});
    v2.GET("/drives/:id/files/*path", {Echo("files")});
    v2.POST("/users/:name/", {Echo("user")});
    v2.GET("/guarded", {[this](GroupContext& c) {
                          trail_ += "x";
                          c.AbortWithStatus(403);
                        },
                        Echo("never")});
  }

  ResponseRecorder Serve(std::string_view method, std::string_view target) {
    auto req = NewRequest(method, target);
    ResponseRecorder rec;
    engine_.ServeHTTP(rec, req);
    return rec;
  }

  GroupEngine engine_;
  std::string trail_;
};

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
    req.route = "/stale";
    ResponseRecorder rec;
    engine_.ServeHTTP(rec, req);
    EXPECT_EQ(req.route, c.route) << c.method << " " << c.target;
  }
}

TEST_F(GroupEngineTest, TrailingSlashRedirectsKeepTheQuery) {
  auto rec = Serve("GET", "/api/v2/drives/abc/?x=1");
  EXPECT_EQ(rec.Code(), 301);
  EXPECT_EQ(rec.SentHeaders().Get("Location"), "/api/v2/drives/abc?x=1");
  rec = Serve("POST", "/api/v2/users/ann");
  EXPECT_EQ(rec.Code(), 307);
  EXPECT_EQ(rec.SentHeaders().Get("Location"), "/api/v2/users/ann/");
}

TEST_F(GroupEngineTest, GroupChainWrapsRouteAndAbortStopsTheChain) {
  Serve("GET", "/api/v2/drives/abc");
  EXPECT_EQ(trail_, "gG");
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
  auto req = NewRequest("GET", "/z");
  ResponseRecorder rec;
  plain.ServeHTTP(rec, req);
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.Body(), "404 page not found");

  GroupEngine with(true);
  with.Group("").GET("/y", {[](GroupContext& c) {
    ASSERT_NE(c.Get("user"), nullptr);
    c.Set("local", 1);
    EXPECT_NE(c.Get("local"), nullptr);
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
  void Write(std::string_view) override { throw errors::Error(errors::Kind::kInternal, "write: broken pipe"); }
};

TEST(GroupEngine, AJSONAnswerToAClientThatWentDoesNotStopTheHandler) {
  GroupEngine engine;
  bool after = false;
  engine.Group("").GET("/x", {[&](GroupContext& c) {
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

TEST(GroupEngine, ConflictingRoutesAreRefused) {
  GroupEngine e;
  auto& g = e.Group("/a");
  g.GET("/:id", {});
  EXPECT_THROW((g.GET("/:name", {})), vask::errors::Error);
  EXPECT_THROW((g.GET("/:id", {})), vask::errors::Error);
  EXPECT_THROW((g.GET("/*rest/x", {})), vask::errors::Error);
  EXPECT_EQ(e.Routes().size(), 1u);
}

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
  EXPECT_FALSE(engine.MayBlock(NewRequest("GET", "/api/version")));
  engine.NoRoute({Echo("none")}, {.may_block = false});
  EXPECT_FALSE(engine.MayBlock(NewRequest("GET", "/elsewhere")));
}

}  // namespace
}  // namespace vask::http::router
