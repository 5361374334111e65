// Which thread answers a route: its own mark, the middlewares on its way and
// the engine's Around steps, decided when routes are built and sealed with
// the server's per-request choice.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "vask/ctx/sleep.h"
#include "vask/errors/error.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/threads/io_thread.h"

namespace vask::http::router {
namespace {

using server::testing::TestServer;

void Ok(Context& c) { c.Writer().Write("ok"); }

// Hands back the next handler unchanged, so adding it changes no answer, only the mark of the
// chain it joins.
server::Middleware PassOn() {
  return [](server::Handler next) { return next; };
}

// Use takes a middleware as blocking unless it is given options that say otherwise, so a case that
// leaves this out tests the unmarked kind.
const RouteOptions kNeverBlocks{.may_block = false};

// One row of the table: build runs on a fresh router, target is the full path with the router's
// prefix, and may_block is both the expected mark and, negated, whether the answer must run on the
// I/O thread.
struct MarkCase {
  const char* name;
  std::function<void(DocRouter&)> build;
  const char* target;
  bool may_block;
};

const MarkCase kMarkCases[] = {
    {"marked route", [](DocRouter& r) { r.GET("/ok", NeverBlocks(Ok)); }, "/public/api/ok", false},
    {"unmarked route", [](DocRouter& r) { r.GET("/ok", Ok); }, "/public/api/ok", true},
    {"marked steps with a guard", [](DocRouter& r) { r.GET("/ok", NeverBlocks({[](Context&) {}, Ok})); },
     "/public/api/ok", false},
    {"marked route, unmarked middleware added after it",
     [](DocRouter& r) {
       // The route comes first on purpose: Use decides the marks again, so a route already marked
       // as never blocking must turn into a blocking one.
       r.GET("/ok", NeverBlocks(Ok));
       r.Use(PassOn());
     },
     "/public/api/ok", true},
    {"marked route, marked middleware",
     [](DocRouter& r) {
       r.Use(PassOn(), kNeverBlocks);
       r.GET("/ok", NeverBlocks(Ok));
     },
     "/public/api/ok", false},
    {"marked route of a sub-router under an unmarked middleware",
     [](DocRouter& r) {
       // The sub-router has no middleware of its own; the blocking one is found by walking up to
       // its parent.
       r.Use(PassOn());
       r.SubRouter("/s").GET("/ok", NeverBlocks(Ok));
     },
     "/public/api/s/ok", true},
    {"marked route of a sub-router with an unmarked middleware of its own",
     [](DocRouter& r) {
       auto& s = r.SubRouter("/s");
       s.GET("/ok", NeverBlocks(Ok));
       s.Use(PassOn());
     },
     "/public/api/s/ok", true},
    {"marked group route behind the router's unmarked middleware",
     [](DocRouter& r) {
       // The group route is registered on the engine itself and is marked, so the expected true
       // can come only from the router's middleware that ServeGroupRoutes puts around it.
       r.Use(PassOn());
       r.Router().Group("/public/api/g").GET("/ok", {[](GroupContext& c) { c.Writer().Write("ok"); }}, kNeverBlocks);
       r.ServeGroupRoutes();
     },
     "/public/api/g/ok", true},
    {"marked group route behind the router's marked middleware",
     [](DocRouter& r) {
       r.Use(PassOn(), kNeverBlocks);
       r.Router().Group("/public/api/g").GET("/ok", {[](GroupContext& c) { c.Writer().Write("ok"); }}, kNeverBlocks);
       r.ServeGroupRoutes();
     },
     "/public/api/g/ok", false},
    {"no route under the prefix, behind the router's unmarked middleware",
     [](DocRouter& r) {
       // Once group routes are served, an answer without a route passes the router's middlewares
       // too, so the unmarked one counts. In the plain 404 case below the same middleware is not
       // on the way and the answer stays unblocking.
       r.Use(PassOn());
       r.ServeGroupRoutes();
     },
     "/public/api/none", true},
    {"no route under the prefix", [](DocRouter& r) { r.ServeGroupRoutes(); }, "/public/api/none", false},
    {"no route, plain 404", [](DocRouter& r) { r.Use(PassOn()); }, "/public/api/none", false},
    {"path not in clean form", [](DocRouter& r) { r.Use(PassOn()); }, "/public/api//ok", false},
};

// Served on a real server that asks the router per request, the answer runs
// on the I/O thread exactly when the router's mark says it never blocks.
TEST(RouteMarks, RouteAnswersOnTheIoThreadOnlyWhenItsWholeChainIsMarked) {
  for (const auto& c : kMarkCases) {
    SCOPED_TRACE(c.name);
    auto router = New("/public/api");
    c.build(*router);
    GroupEngine& engine = router->Router();
    server::ServerOptions options;
    // Taking this function seals the engine, so build has to be done by now.
    options.may_block = engine.MayBlockFn();
    EXPECT_EQ(engine.MayBlock(server::testing::NewRequest("GET", c.target)), c.may_block);
    // Atomic because the server's thread writes it and the test's thread reads it.
    std::atomic<bool> on_io{false};
    TestServer srv(
        [&](server::ResponseWriter& w, server::Request& r) {
          // Recorded before the engine runs, so it is set even for targets that end in a 404 or a
          // redirect.
          on_io = vask::threads::OnIoThread();
          engine.ServeHTTP(w, r);
        },
        options);
    auto res = server::testing::Do(srv.Port(), "GET", c.target);
    // Any answer will do here, since the table holds missing routes and a redirect as well.
    EXPECT_NE(res.status, 0);
#ifndef NDEBUG
    // The thread is compared only in builds without NDEBUG; the mark itself is checked above in
    // every build.
    EXPECT_EQ(on_io.load(), !c.may_block);
#endif
  }
}

TEST(RouteMarks, NothingIsAddedOnceTheRouterIsSealed) {
  auto router = New("/public/api");
  router->GET("/ok", NeverBlocks(Ok));
  // The group is obtained before the sealing, so the refusal expected below is that of its GET.
  auto& group = router->Router().Group("/public/api/g");
  auto may_block = router->Router().MayBlockFn();
  EXPECT_TRUE(router->Router().Sealed());
  EXPECT_THROW(router->GET("/late", Ok), errors::Error);
  // SubRouter itself still works on a sealed engine; the throw comes from adding the route to the
  // child.
  EXPECT_THROW(router->SubRouter("/s").GET("/late", Ok), errors::Error);
  EXPECT_THROW(router->PrefixAny("/late", Ok), errors::Error);
  EXPECT_THROW(router->Use(PassOn()), errors::Error);
  EXPECT_THROW(group.GET("/late", {}), errors::Error);
  EXPECT_THROW(router->Router().Around(PassOn()), errors::Error);
  // What was built before still answers as marked.
  EXPECT_FALSE(may_block(server::testing::NewRequest("GET", "/public/api/ok")));
  TestServer srv(router->Router().Handler(), {.may_block = may_block});
  // A 404 shows that the refused registrations above left nothing behind.
  auto res = server::testing::Do(srv.Port(), "GET", "/public/api/late");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(server::testing::Do(srv.Port(), "GET", "/public/api/ok").body, "ok");
}

#ifndef NDEBUG
// A route marked wrongly fails loudly in a Debug build, naming the call and
// the route.
TEST(RouteMarks, BlockingCallOnAMarkedRouteAborts) {
  // The threadsafe style runs the test binary anew for the death test instead of going on from a
  // bare fork, which matters because the statement starts a server with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto router = New("/public/api");
        router->GET("/items/{id}", NeverBlocks([](Context& c) {
                      // A default stop_token never asks for a stop, so nothing cuts the wait
                      // short. The expected message names the template with {id}, not the
                      // requested path ending in 7.
                      vask::ctx::SleepOrStop(std::stop_token(), std::chrono::milliseconds(1));
                      Ok(c);
                    }));
        server::ServerOptions options;
        options.may_block = router->Router().MayBlockFn();
        TestServer srv(router->Router().Handler(), options);
        server::testing::Do(srv.Port(), "GET", "/public/api/items/7");
      },
      "blocking call sleep on an I/O thread \\(route /public/api/items/\\{id\\}\\)");
}
#endif

}  // namespace
}  // namespace vask::http::router
