/*
 * Checks the router through recorded requests, real sockets and direct calls to the path
 * functions. Most tests read the response body, where the handler writes its name, the captured
 * variables and the middlewares passed, so one string shows which route won and how it was
 * wrapped. Table tests on the shared fixture run twice, once matching inside ServeHTTP and once
 * with MayBlock called first, since both ways must give the same answer. The last tests cover the
 * blocking mark, up to a server whose handler threads are all held.
 */
#include "vask/http/mux/mux.h"

#include <atomic>
#include <future>
#include <latch>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"

namespace vask::http::mux {
namespace {

using server::testing::NewRequest;
using server::testing::ResponseRecorder;

// A handler answering its name, the middleware chain and the variables.
Handler Tag(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    // The variables are in an ordered map, so they print by name and not by position:
    // "/years/2024/hello" gives "slug=hello y=2024".
    for (const auto& [k, v] : r.vars) out += " " + k + "=" + v;
    // Without middlewares on the way there is no header, and the body ends after the variables.
    auto chain = r.headers.Values("X-Chain");
    if (!chain.empty()) {
      out += " |";
      for (const auto& c : chain) out += " " + c;
    }
    w.Write(out);
  };
}

// The name is added before `next` runs, so the order of the header values is the order in which
// the request passed the middlewares. `calls` must outlive the router.
Middleware Mark(std::string name, std::atomic<int>* calls) {
  return [name, calls](Handler next) -> Handler {
    return [name, calls, next](ResponseWriter& w, Request& r) {
      ++*calls;
      r.headers.Add("X-Chain", name);
      next(w, r);
    };
  };
}

// One routing table shared by the tests, with three levels of nesting and a counter of middleware
// runs. Registration order is part of the table, as the first match wins.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Use(Mark("r1", &calls_));
    r_.Use(Mark("r2", &calls_));
    r_.Handle("/", Tag("root"));
    r_.Path("/users/{id}").Methods({"GET"}).Handler(Tag("get-user"));
    r_.Path("/users/{id}").Methods({"POST"}).Handler(Tag("post-user"));
    // Takes digits only, so "/items/new" falls through to the route registered after it.
    r_.Path("/items/{id:[0-9]+}").Handler(Tag("item"));
    r_.Path("/items/new").Handler(Tag("item-new"));
    // The counted repetition puts braces inside the variable's braces.
    r_.Path("/years/{y:[0-9]{4}}/{slug}").Handler(Tag("year"));
    r_.Path("/choice/{c:(?:red|blue)}").Handler(Tag("choice"));
    r_.Path("/file.txt").Handler(Tag("dot-literal"));
    r_.PathPrefix("/static/").Handler(Tag("static"));
    // Registered in lower case to show that the method is upper-cased before it is compared with
    // the request's "GET".
    r_.Path("/only-get").Methods({"get"}).Handler(Tag("only-get"));
    // Methods before Path: the order of the matchers on a route makes no difference.
    r_.Methods({"PATCH"}).Path("/patch").Handler(Tag("patch"));

    // The prefix ends in a slash and the routes below begin with one; joined, they hold only one,
    // as in "/api/ping".
    auto& api = r_.PathPrefix("/api/").Subrouter();
    api.Use(Mark("a1", &calls_));
    api.Path("/ping").Handler(Tag("api-ping"));
    api.Path("/drives/{name}").Methods({"DELETE"}).Handler(Tag("api-drive-del"));
    auto& pools = api.PathPrefix("/pools/{pool}").Subrouter();
    pools.Use(Mark("p1", &calls_));
    pools.Path("/disks/{disk}").Handler(Tag("pool-disk"));
    auto& v2 = api.PathPrefix("/v2").Subrouter();
    v2.Path("/x").Handler(Tag("v2-x"));

    // An empty prefix lets every path into this sub-router, so it stands last. When nothing inside
    // fits, the search goes on and ends as a 404.
    auto& any = r_.PathPrefix("").Subrouter();
    any.Path("/fallback/{rest:.*}").Handler(Tag("fallback"));
  }

  // `chosen`: served as the server does with the router's choice of
  // thread, which leaves its match on the request for ServeHTTP to take.
  ResponseRecorder Serve(const std::string& method, const std::string& target, bool chosen = false) {
    auto req = NewRequest(method, target);
    // The returned value is not needed here, only the note it leaves on `req`. That note makes
    // ServeHTTP go through Recall instead of a new search.
    if (chosen) r_.MayBlock(req);
    ResponseRecorder rec;
    r_.ServeHTTP(rec, req);
    return rec;
  }

  Router r_;
  std::atomic<int> calls_{0};
};

// The expected body lists the middlewares after the bar, outermost first. The 404 and 405 bodies
// have no bar, because those answers run outside the middlewares.
TEST_F(MuxTest, Matching) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "root | r1 r2"},
      {"GET", "/users/42", 200, "get-user id=42 | r1 r2"},
      {"POST", "/users/42", 200, "post-user id=42 | r1 r2"},
      {"GET", "/users/42/x", 404, "404 page not found"},
      {"GET", "/users/42/", 404, "404 page not found"},
      {"GET", "/items/7", 200, "item id=7 | r1 r2"},
      {"GET", "/items/new", 200, "item-new | r1 r2"},
      {"GET", "/years/2024/hello", 200, "year slug=hello y=2024 | r1 r2"},
      {"GET", "/years/24/hello", 404, "404 page not found"},
      {"GET", "/choice/blue", 200, "choice c=blue | r1 r2"},
      {"GET", "/choice/green", 404, "404 page not found"},
      {"GET", "/file.txt", 200, "dot-literal | r1 r2"},
      {"GET", "/fileXtxt", 404, "404 page not found"},
      {"GET", "/static/css/a.css", 200, "static | r1 r2"},
      {"GET", "/static", 404, "404 page not found"},
      {"GET", "/only-get", 200, "only-get | r1 r2"},
      {"PATCH", "/patch", 200, "patch | r1 r2"},
      {"GET", "/api/ping", 200, "api-ping | r1 r2 a1"},
      {"DELETE", "/api/drives/d1", 200, "api-drive-del name=d1 | r1 r2 a1"},
      {"GET", "/api/pools/p9/disks/sda", 200, "pool-disk disk=sda pool=p9 | r1 r2 a1 p1"},
      {"GET", "/api/v2/x", 200, "v2-x | r1 r2 a1"},
      {"GET", "/api/nothing", 404, "404 page not found"},
      {"GET", "/fallback/a/b", 200, "fallback rest=a/b | r1 r2"},
      {"GET", "/nothing", 404, "404 page not found"},
      // Matching runs on the decoded path.
      {"GET", "/users/a%2Fb", 404, "404 page not found"},
      {"GET", "/users/a%20b", 200, "get-user id=a b | r1 r2"},
      {"GET", "/items/%37", 200, "item id=7 | r1 r2"},
      // The path matched, the method did not.
      {"DELETE", "/users/42", 405, ""},
      {"PUT", "/only-get", 405, ""},
      {"GET", "/api/drives/d1", 405, ""},
      {"GET", "/patch", 405, ""},
  };
  // The second round serves the match from the note and must not differ from the first.
  for (bool chosen : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (chosen ? " (after MayBlock)" : ""));
      auto rec = Serve(c.method, c.target, chosen);
      EXPECT_EQ(rec.Code(), c.status);
      EXPECT_EQ(rec.Body(), c.body);
    }
  }
}

// The match MayBlock leaves on a request serves only that request of that
// router: a request whose method or path changed since, or served by
// another router, is matched afresh.
TEST_F(MuxTest, TheMatchLeftOnARequestServesOnlyThatRequest) {
  auto req = NewRequest("GET", "/users/42");
  r_.MayBlock(req);
  // The changed path gives another key, so the note for "/users/42" is dropped and the item route
  // is found.
  req.path = "/items/7";
  ResponseRecorder moved;
  r_.ServeHTTP(moved, req);
  EXPECT_EQ(moved.Body(), "item id=7 | r1 r2");

  req = NewRequest("GET", "/users/42");
  r_.MayBlock(req);
  // The path alone would still fit the noted GET route; the method in the key is what forces the
  // new search.
  req.method = "POST";
  ResponseRecorder other_method;
  r_.ServeHTTP(other_method, req);
  EXPECT_EQ(other_method.Body(), "post-user id=42 | r1 r2");

  Router other;
  other.Path("/users/{id}").Handler(Tag("other"));
  req = NewRequest("GET", "/users/42");
  r_.MayBlock(req);
  ResponseRecorder rec;
  // The note names `r_` and not `other`, so it is ignored. The body shows no chain, as `other` has
  // no middlewares.
  other.ServeHTTP(rec, req);
  EXPECT_EQ(rec.Body(), "other id=42");

  // Taken once: the same request served again is matched again.
  req = NewRequest("GET", "/a//b");
  // An unclean path, so the note holds a redirect and no route.
  r_.MayBlock(req);
  ResponseRecorder first, again;
  r_.ServeHTTP(first, req);
  // Were the redirect note still in force, this request would get a 301 as well.
  req.path = "/users/1";
  r_.ServeHTTP(again, req);
  EXPECT_EQ(first.Code(), 301);
  EXPECT_EQ(again.Body(), "get-user id=1 | r1 r2");
}

// The full template of the route that served the request stays on it; a
// request no route served leaves none, whatever a router before set.
TEST_F(MuxTest, TheServingRoutesTemplateIsLeftOnTheRequest) {
  struct Case {
    const char* method;
    const char* target;
    const char* route;
  } cases[] = {
      {"GET", "/users/42", "/users/{id}"},
      {"GET", "/items/7", "/items/{id:[0-9]+}"},
      {"GET", "/api/pools/p9/disks/sda", "/api/pools/{pool}/disks/{disk}"},
      {"GET", "/fallback/a/b", "/fallback/{rest:.*}"},
      {"GET", "/static/css/a.css", "/static/"},
      {"GET", "/nothing", ""},
      {"DELETE", "/users/42", ""},
      {"GET", "/a//b", ""},
  };
  for (bool chosen : {false, true}) {
    for (const auto& c : cases) {
      auto req = NewRequest(c.method, c.target);
      // A value left from before, which must be replaced on a match and emptied on a 404, 405 or
      // redirect.
      req.route = "/stale";
      if (chosen) r_.MayBlock(req);
      ResponseRecorder rec;
      r_.ServeHTTP(rec, req);
      EXPECT_EQ(req.route, c.route) << c.method << " " << c.target << (chosen ? " (after MayBlock)" : "");
    }
  }
}

// These answers come straight from ServeHTTP without Chain, so the counter stays at zero even
// though the root has two middlewares.
TEST_F(MuxTest, UnmatchedRequestsPassNoMiddleware) {
  EXPECT_EQ(Serve("GET", "/nothing").Code(), 404);
  EXPECT_EQ(Serve("DELETE", "/users/1").Code(), 405);
  EXPECT_EQ(Serve("GET", "/a//b").Code(), 301);
  EXPECT_EQ(calls_.load(), 0);
  auto nf = Serve("GET", "/nothing");
  EXPECT_EQ(nf.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
}

// Cleaning works on the decoded path and the result is escaped again. "/a%2F%2Fb" therefore
// becomes "/a//b" and then "/a/b", while the question mark in "/q%3F/." returns as "%3F" and does
// not start a query. The query itself passes through untouched.
TEST_F(MuxTest, UncleanPathsRedirect) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/a//b", "/a/b"},
      {"//users/1", "/users/1"},
      {"/api/./ping", "/api/ping"},
      {"/x/../users/1?q=1&r=%20", "/users/1?q=1&r=%20"},
      {"/../..", "/"},
      {"/static//css/", "/static/css/"},
      {"/sp%20ace//", "/sp%20ace/"},
      {"/a%2F%2Fb", "/a/b"},
      {"/q%3F/.", "/q%3F"},
  };
  for (bool chosen : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (chosen ? " (after MayBlock)" : ""));
      auto rec = Serve("GET", c.target, chosen);
      EXPECT_EQ(rec.Code(), 301);
      EXPECT_EQ(rec.SentHeaders().Get("Location"), c.location);
      EXPECT_EQ(rec.Body(), "");
    }
  }
}

// A bad template does not throw at registration. The reason is kept in Error(), and the route is
// passed over even though it has a handler.
TEST(MuxTemplateTest, RejectedTemplatesNeverMatch) {
  struct Case {
    const char* tpl;
    const char* error;
  } cases[] = {
      {"/a/{id", "unbalanced braces"},
      {"/a/id}", "unbalanced braces"},
      {"/{:x}", "missing name or pattern"},
      {"/{id:}", "missing name or pattern"},
      {"/{id}/{id}", "duplicated route variable \"id\""},
      {"/{id:(a|b)}", "capture groups"},
      {"/{id:[}", "bad pattern"},
      {"relative", "path must start with a slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    Router r;
    auto& route = r.Path(c.tpl).Handler(Tag("bad"));
    // Only part of the message is compared, since the rest quotes the template or comes from the
    // regular expression library.
    EXPECT_THAT(route.Error(), ::testing::HasSubstr(c.error));
    auto req = NewRequest("GET", "/a/1");
    ResponseRecorder rec;
    r.ServeHTTP(rec, req);
    EXPECT_EQ(rec.Code(), 404);
  }
  Router ok;
  // Template() gives the joined text with its variables, and the non-capturing group is accepted
  // where "(a|b)" above was refused.
  EXPECT_EQ(ok.PathPrefix("/api/").Subrouter().Path("/x/{id:(?:a|b)}").Template(), "/api/x/{id:(?:a|b)}");
}

TEST(MuxTemplateTest, NewlineInPathDoesNotMatchDot) {
  Router r;
  r.Path("/any/{rest:.*}").Handler(Tag("any"));
  // "%0A" is decoded to a newline before matching, and ".*" stops there, so the whole path cannot
  // match.
  auto req = NewRequest("GET", "/any/a%0Ab");
  ResponseRecorder rec;
  r.ServeHTTP(rec, req);
  EXPECT_EQ(rec.Code(), 404);
}

// Order decides, not precision: "/x/{id}" hides the exact "/x/1" registered after it.
TEST(MuxTemplateTest, FirstRegisteredRouteWins) {
  Router r;
  r.Path("/x/{id}").Handler(Tag("first"));
  r.Path("/x/1").Handler(Tag("second"));
  auto req = NewRequest("GET", "/x/1");
  ResponseRecorder rec;
  r.ServeHTTP(rec, req);
  EXPECT_EQ(rec.Body(), "first id=1");
}

// "/y" fits no path, while "/x" fits with the wrong method, so each request reaches a different
// handler. The unusual codes show that the built-in 404 and 405 were not used.
TEST(MuxTemplateTest, CustomUnmatchedHandlers) {
  Router r;
  r.Path("/x").Methods({"GET"}).Handler(Tag("x"));
  r.SetNotFoundHandler([](ResponseWriter& w, Request&) { w.WriteHeader(418); });
  r.SetMethodNotAllowedHandler([](ResponseWriter& w, Request&) { w.WriteHeader(409); });
  auto a = NewRequest("GET", "/y");
  auto b = NewRequest("POST", "/x");
  ResponseRecorder ra, rb;
  r.ServeHTTP(ra, a);
  r.ServeHTTP(rb, b);
  EXPECT_EQ(ra.Code(), 418);
  EXPECT_EQ(rb.Code(), 409);
}

// Names that merely contain dots, such as "..a" and "...", are ordinary segments; only "." and
// ".." are special.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"/", "/"},          {"a/b", "/a/b"},   {"/a/b/", "/a/b/"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},   {"/../a", "/a"},     {"/a/..", "/"},    {"/a/../", "/"},    {"///", "/"},
      {"/a/b/../../..", "/"}, {"/..a/b", "/..a/b"}, {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // A path is clean exactly when cleaning returns it unchanged. The empty path is not, since it
    // turns into "/".
    EXPECT_EQ(IsCleanPath(c.in), std::string_view(c.in) == c.want) << c.in;
  }
  // Further inputs hold the two functions against each other, without a written result, so a rule
  // changed in only one of them shows up.
  for (const char* more : {"/a//", "/a/.", "/.", "/./", "/a/b/.", "/a/..b", "/.a", "//a", "/a/b/c/"}) {
    EXPECT_EQ(IsCleanPath(more), CleanPath(more) == more) << more;
  }
}

TEST(MuxServerTest, OverRealSockets) {
  Router r;
  r.Path("/v/{name}").Methods({"GET"}).Handler(Tag("v"));
  server::testing::TestServer srv(r.AsHandler());
  server::testing::Client c(srv.Port());
  EXPECT_EQ(c.Do("GET", "/v/abc").body, "v name=abc");

  auto nf = c.Do("GET", "/none");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found");

  auto mna = c.Do("POST", "/v/abc");
  EXPECT_EQ(mna.status, 405);
  EXPECT_EQ(mna.body, "");
  // A 405 without a body still states its length, which lets the client reuse the connection.
  EXPECT_EQ(mna.headers.Get("Content-Length"), "0");

  auto moved = c.Do("GET", "/v//abc?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.Get("Location"), "/v/abc?x=1");
  // All four requests went over one connection, so none of the answers, the empty 405 and the
  // redirect included, made the client open another.
  EXPECT_EQ(c.Connections(), 1);
}

// Each case asks only for the mark; no handler runs. The same path can give different answers by
// method, as "/version" does for GET and POST.
TEST(MuxMayBlock, FollowsTheMatchedRoutesMark) {
  Router r;
  // A middleware that changes nothing. The mark is read from the matched route alone, so its
  // presence does not make an unblocking route count as blocking.
  r.Use([](Handler next) { return next; });
  r.Path("/version").Methods({"GET"}).Handler(Tag("version"), {.may_block = false});
  r.Path("/version").Methods({"POST"}).Handler(Tag("set"));
  auto& api = r.PathPrefix("/api/").Subrouter();
  api.Path("/ping").Handler(Tag("ping"), {.may_block = false});
  api.Path("/drives/{id}").Handler(Tag("drive"));
  struct Case {
    const char* method;
    const char* target;
    bool may_block;
  };
  const Case cases[] = {
      {"GET", "/version", false},      {"POST", "/version", true},     {"GET", "/api/ping", false},
      {"GET", "/api/drives/7", true},  {"GET", "//version", false},    // redirect to the clean path
      {"DELETE", "/version", false},   {"GET", "/elsewhere", false},   // the default 405 and 404
  };
  auto may_block = r.MayBlockFn();
  for (const auto& c : cases) {
    EXPECT_EQ(may_block(NewRequest(c.method, c.target)), c.may_block) << c.method << " " << c.target;
  }
  // Answers of its own for unmatched requests block unless marked otherwise.
  r.SetNotFoundHandler(Tag("none"));
  // No options are given, so `may_block` has its default of true, and the same requests that were
  // false with the built-in answers are now true.
  r.SetMethodNotAllowedHandler(Tag("wrong"));
  EXPECT_TRUE(r.MayBlock(NewRequest("GET", "/elsewhere")));
  EXPECT_TRUE(r.MayBlock(NewRequest("DELETE", "/version")));
  r.SetNotFoundHandler(Tag("none"), {.may_block = false});
  EXPECT_FALSE(r.MayBlock(NewRequest("GET", "/elsewhere")));
}

// The whole answer to a GET on a connection of its own ("" when none comes
// within the time-out, which the receive time-out of the socket keeps).
std::string GetWithin(std::uint16_t port, const std::string& target, std::chrono::seconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // "Connection: close" asks the server to close after answering, which is how the loop below
  // learns that the answer is complete.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a signal
  // that would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Ends when the server closes (0) or on an error or time-out (-1); what came before that is
    // returned. The time-out applies to each read, not to the whole answer.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Over a real server: a route marked as never blocking is answered while
// every handler thread is held by a slow one.
TEST(MuxMayBlock, AMarkedRouteAnswersWhileEveryHandlerThreadIsBusy) {
  constexpr int kThreads = 2;
  // Counted down once by each slow handler, so waiting on it shows that both threads are really
  // held.
  std::latch started(kThreads);
  std::promise<void> release;
  // Shared, because several handler threads wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  Router r;
  r.Path("/slow").Handler([&](ResponseWriter& w, Request&) {
    started.count_down();
    released.wait();
    w.Write("slow");
  });
  r.Path("/version").Handler(Tag("version"), {.may_block = false});
  server::ServerOptions options;
  options.max_handler_threads = kThreads;
  // Without this choice the server would not know that "/version" may run away from the handler
  // threads, which are all taken here.
  options.may_block = r.MayBlockFn();
  server::testing::TestServer srv(r.AsHandler(), options);
  std::vector<std::future<server::testing::ClientResponse>> slow;
  for (int i = 0; i < kThreads; ++i) {
    // Each call waits for its answer, which comes only after the release, so it needs a thread of
    // its own.
    slow.push_back(std::async(std::launch::async, [&] { return server::testing::Do(srv.Port(), "GET", "/slow"); }));
  }
  // Asking before both handlers have started could find a free thread and prove nothing.
  started.wait();
  const std::string fast = GetWithin(srv.Port(), "/version", std::chrono::seconds(5));
  // Must come after the fast request, or the threads would be free again, and before the results
  // are collected below, or the slow requests would never finish.
  release.set_value();
  EXPECT_EQ(fast.rfind("HTTP/1.1 200", 0), 0u) << fast;
  // The body follows the blank line directly, so the check also shows that the answer ends with
  // it.
  EXPECT_TRUE(fast.ends_with("\r\n\r\nversion")) << fast;
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

}  // namespace
}  // namespace vask::http::mux
