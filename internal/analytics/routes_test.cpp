/*
 * Checks the normalized route templates against tables, then the tracing middleware that counts
 * requests by those templates, first called directly and then behind real routers and servers. The
 * middleware writes into a collector, and the tests read the counts with Flush, which also empties
 * it. The global allocation operators are replaced for the whole program, so that one test can
 * count the allocations of a single call.
 */
#include "internal/analytics/routes.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/analytics/operations.h"
#include "vask/http/mux/mux.h"
#include "vask/http/router/group.h"
#include "vask/http/server/testing/testing.h"

// Allocations made on the current thread while a test counts them.
namespace {
// Off by default, so the operators below only pass through to malloc until a test turns it on.
// Being per thread, the flag and the counter need no lock, and the work of other threads is not
// counted.
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  // malloc(0) may return null, which would be taken here for a lack of memory, so a size of zero
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every plain form is replaced, so that no block is taken from one
// allocator and given back to another (the sanitizers report that).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting_allocations) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// The array forms go through the single-object forms, so each array allocation is counted once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace sundrel::analytics {
namespace {

using Paths = std::vector<std::string>;

// In the second case ":x" and ":y" both become "{id}", so the two paths fall together and one is
// left. "/v2/x:y" stays as it is, because a colon marks a variable only at the start of a segment.
// A path equal to the prefix leaves an empty string.
TEST(NormalizeRoutePathsTest, Table) {
  struct Case {
    Paths in;
    std::string prefix;
    Paths out;
  } cases[] = {
      {{"/api/v2/drives/:driveId/files/*path"}, "/api", {"/v2/drives/{id}/files/{path}"}},
      {{"/api/v2/a/:x", "/api/v2/a/:y", "/api/v2/b"}, "/api", {"/v2/a/{id}", "/v2/b"}},
      {{"/other/:id"}, "/api", {"/other/{id}"}},
      {{"/api"}, "/api", {""}},
      {{"/v2/:a/:b/*c"}, "", {"/v2/{id}/{id}/{path}"}},
      {{"/v2/x:y"}, "", {"/v2/x:y"}},
      {{}, "/api", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRoutePaths(c.in, c.prefix), c.out) << testing::PrintToString(c.in);
}

// In "{a:b:.c}" the first colon decides: the text after it is "b:.c", which does not begin with
// ".", so the segment is "{id}". A segment with only one of the two braces is plain text and is
// kept.
TEST(NormalizeRestfulPathsTest, Table) {
  struct Case {
    Paths in;
    Paths out;
  } cases[] = {
      {{"/v1/drives/{driveId:[0-9a-f-]+}/files/{path:.*}"}, {"/v1/drives/{id}/files/{path}"}},
      {{"v1/users/{id}"}, {"/v1/users/{id}"}},
      {{"//v1//shared/"}, {"/v1/shared"}},
      {{"/v1/{a:}/{b:x.*}"}, {"/v1/{id}/{id}"}},
      {{"/v1/{a:b:.c}"}, {"/v1/{id}"}},
      {{"/v1/{}"}, {"/v1/{id}"}},
      {{"/v1/{a", "/v1/a}"}, {"/v1/{a", "/v1/a}"}},
      {{"/v1/x/{id}", "/v1/x/{other:[0-9]+}", "/v1/y"}, {"/v1/x/{id}", "/v1/y"}},
      {{"/"}, {"/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRestfulPaths(c.in), c.out) << testing::PrintToString(c.in);
}

namespace srv = vask::http::server;

// What a request served by a route with `tpl` counts under ("" for not
// counted): the middleware reads the template the router left on the request.
std::string CountedAs(const Paths& routes, std::string_view prefix, std::string_view tpl) {
  auto collector = std::make_shared<OperationsCollector>();
  auto handler = OperationTrace(collector, routes, prefix).middleware([](srv::ResponseWriter& w, srv::Request&) {
    w.WriteHeader(204);
  });
  srv::testing::ResponseRecorder rec;
  auto req = srv::testing::NewRequest("GET", "/whatever");
  // Set by hand in the router's place. The request path is the same in every case, so results
  // differ only by the list, the prefix and the template.
  req.route = tpl;
  handler(rec, req);
  auto metric = collector->Flush();
  if (metric.operations.empty()) return "";
  EXPECT_EQ(metric.operations.size(), 1u);
  EXPECT_EQ(metric.operations[0].status_code, 204);
  return metric.operations[0].api_id;
}

// The first pattern contains braces of its own and must still be read as one variable segment. The
// list holds both "/v2/x/" and "/v2/x", which have the same form, to show which of them gives its
// name to the count.
TEST(OperationTraceTest, CountsTheServedRouteUnderItsListedForm) {
  const Paths routes = {"/v1/drives/{id}", "/v1/files/{path}", "/v1/files/{id}", "/v2/drives/{id}/files/{path}",
                        "/v2/x/", "/v2/x", ""};
  struct Case {
    std::string_view prefix;
    std::string_view tpl;
    std::string id;
  } cases[] = {
      // Either router's syntax, patterns and names aside.
      {"/api", "/api/v1/drives/{driveId:[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}}", "/v1/drives/{id}"},
      {"/api", "/api/v1/drives/{driveId}", "/v1/drives/{id}"},
      {"/api", "/api/v1/files/{urlPath:.*}", "/v1/files/{path}"},
      {"/api", "/api/v1/files/{id:[0-9]+}", "/v1/files/{id}"},
      {"/api", "/api/v2/drives/:driveId/files/*path", "/v2/drives/{id}/files/{path}"},
      // Empty segments aside, the first listed of a form.
      {"/api", "/api/v2/x", "/v2/x/"},
      {"/api", "/api/v2//x/", "/v2/x/"},
      // Not listed, not under the prefix, or no route at all.
      {"/api", "/api/ws", ""},
      {"/api", "/api/v1/drives/{driveId}/extra", ""},
      {"/api", "/v1/drives/{driveId}", ""},
      {"/api", "/apiv1/drives/{driveId}", ""},
      {"/api", "/api", ""},
      {"/api", "", ""},
      // Without a prefix the whole template.
      {"", "/v1/drives/:id", "/v1/drives/{id}"},
      {"", "/api/v1/drives/:id", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CountedAs(routes, c.prefix, c.tpl), c.id) << c.prefix << " " << c.tpl;
}

TEST(OperationTraceTest, CountsByMethodAndStatusBehindARouter) {
  auto collector = std::make_shared<OperationsCollector>();
  auto trace = OperationTrace(collector, {"/api/v1/drives/{id}", "/api/v1/files/{path}"});
  EXPECT_EQ(trace.name, "analytics.operations");
  vask::http::mux::Router router;
  router.Use(trace.middleware);
  // The status depends on the path, so that one route can answer with two codes and the counts
  // have to be kept apart.
  auto answer = [](srv::ResponseWriter& w, srv::Request& r) { w.WriteHeader(r.path.ends_with("missing") ? 404 : 200); };
  router.Path("/api/v1/drives/{driveId}").Handler(answer);
  router.Path("/api/v1/files/{urlPath:.*}").Handler(answer);
  router.Path("/api/v1/unknown").Handler(answer);
  srv::testing::TestServer server(router.AsHandler());
  namespace t = srv::testing;
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/drives/1").status, 200);
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/drives/2").status, 200);
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/drives/missing").status, 404);
  EXPECT_EQ(t::Do(server.Port(), "PUT", "/api/v1/files/a/b").status, 200);
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/unknown").status, 200);  // a route the list does not hold
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/nothing").status, 404);  // no route

  auto metric = collector->Flush();
  // Six requests give three entries: the two GETs answered 200 share one, the 404 of the same
  // route has its own, and the PUT is the third. The last two requests have no listed route and
  // add nothing.
  ASSERT_EQ(metric.operations.size(), 3u);
  EXPECT_EQ(metric.operations[0].api_id, "/api/v1/drives/{id}");
  EXPECT_EQ(metric.operations[0].method, "GET");
  EXPECT_EQ(metric.operations[0].status_code, 200);
  EXPECT_EQ(metric.operations[0].request_count, 2);
  // Both answers come from a local handler that does no work, so both are expected in the lowest
  // bucket, up to 50 ms.
  EXPECT_EQ(metric.operations[0].latency.le50, 2);
  EXPECT_EQ(metric.operations[1].status_code, 404);
  EXPECT_EQ(metric.operations[2].api_id, "/api/v1/files/{path}");
  EXPECT_EQ(metric.operations[2].method, "PUT");
  EXPECT_LE(metric.time_bucket_start, metric.time_bucket_end);
  // The first Flush took the counts with it, so a second one finds nothing.
  EXPECT_TRUE(collector->Flush().operations.empty());
}

// Under a prefix a request counts by its route's template without the
// prefix, the route a router mounted inside the outer one matched, and the
// handler sees the path as it came.
TEST(OperationTraceTest, CountsTheMountedRouteUnderThePrefixWithoutEditingThePath) {
  auto collector = std::make_shared<OperationsCollector>();
  // The handlers run on the server's side while the test thread owns the list, so access to it
  // goes through this mutex.
  std::mutex mu;
  std::vector<std::string> seen;
  vask::http::router::GroupEngine engine;
  // Only the first pattern is both under "/api" and in the list once the prefix is gone. The
  // second equals the listed route but lacks the prefix, the third merely begins with the same
  // letters, and the fourth is the prefix alone.
  for (const char* pattern : {"/api/v1/drives/:id", "/v1/drives/:id", "/apiv1/drives/:id", "/api"}) {
    engine.AddRoute("GET", pattern, {[&](vask::http::router::GroupContext& c) {
                      std::lock_guard lock(mu);
                      seen.push_back(c.Req().path);
                      c.Writer().WriteHeader(200);
                    }});
  }
  vask::http::mux::Router outer;
  outer.Use(OperationTrace(collector, {"/v1/drives/{id}"}, "/api").middleware);
  outer.PathPrefix("/").Handler(engine.Handler());
  srv::testing::TestServer server(outer.AsHandler());
  const std::vector<std::string> sent = {"/api/v1/drives/1", "/v1/drives/2", "/apiv1/drives/3", "/api",
                                         "/api/v1/drives"};
  for (const auto& path : sent) srv::testing::Do(server.Port(), "GET", path);

  auto metric = collector->Flush();
  ASSERT_EQ(metric.operations.size(), 1u);
  EXPECT_EQ(metric.operations[0].api_id, "/v1/drives/{id}");
  EXPECT_EQ(metric.operations[0].request_count, 1);
  std::lock_guard lock(mu);
  // The last path sent matches no pattern, so no handler saw it and it is left out of the
  // comparison. The others arrive in the order sent, because each request is answered before the
  // next goes out.
  EXPECT_EQ(seen, std::vector<std::string>(sent.begin(), sent.end() - 1));
}

// A handler that throws counts as a 500 of its route.
TEST(OperationTraceTest, AThrowingHandlerCountsAs500) {
  auto collector = std::make_shared<OperationsCollector>();
  auto handler = OperationTrace(collector, {"/v2/drives/{id}"}, "/api").middleware(
      [](srv::ResponseWriter&, srv::Request&) { throw std::runtime_error("broken"); });
  srv::testing::ResponseRecorder rec;
  auto req = srv::testing::NewRequest("DELETE", "/api/v2/drives/d1");
  req.route = "/api/v2/drives/:driveId";
  // The middleware must let the exception through after counting it, so the caller still sees the
  // failure. The handler set no status; the 500 checked below comes from the middleware.
  EXPECT_THROW(handler(rec, req), std::runtime_error);
  auto metric = collector->Flush();
  ASSERT_EQ(metric.operations.size(), 1u);
  EXPECT_EQ(metric.operations[0].api_id, "/v2/drives/{id}");
  EXPECT_EQ(metric.operations[0].method, "DELETE");
  EXPECT_EQ(metric.operations[0].status_code, 500);
}

// The router wraps the handler for every request, so wrapping must not copy
// the route list: with long templates a copy costs one allocation per route.
TEST(OperationTraceTest, WrappingAHandlerDoesNotCopyTheRoutes) {
  std::vector<std::string> routes;
  // The text is too long for the buffer inside a std::string, so copying a route has to allocate.
  // A copy of the list would cost at least 200 allocations, far above the limit of two checked
  // below.
  for (int i = 0; i < 200; ++i) routes.push_back("/api/v1/some/rather/long/route/template/" + std::to_string(i) + "/{id}");
  auto trace = OperationTrace(std::make_shared<OperationsCollector>(), std::move(routes));
  vask::http::server::Handler next = [](vask::http::server::ResponseWriter&, vask::http::server::Request&) {};
  // Repeated, because the cost has to stay low for each wrapping and not just for the first.
  for (int request = 0; request < 3; ++request) {
    vask::http::server::Handler copy = next;  // what the router hands over, made outside the count
    allocations = 0;
    counting_allocations = true;
    vask::http::server::Handler wrapped = trace.middleware(std::move(copy));
    // Switched off before the checks, whose own allocations must not enter the count.
    counting_allocations = false;
    EXPECT_TRUE(wrapped);
    EXPECT_LE(allocations, 2u) << "request " << request;  // the wrapper itself, not the list
  }
}

TEST(OperationsCollectorTest, LatencyBuckets) {
  OperationsCollector c;
  using std::chrono::milliseconds;
  // The upper bound of a bucket belongs to it: 0 and 50 fall in le50, while 51 goes on to le100.
  // 90000 is the last value with a bound, and 90001 lands in inf. Each value is counted in one
  // bucket only, not in the larger ones as well.
  for (auto ms : {0, 50, 51, 6400, 90000, 90001}) c.Observe("/r", "GET", 200, milliseconds(ms));
  auto h = c.Flush().operations.at(0).latency;
  EXPECT_EQ(h.le50, 2);
  EXPECT_EQ(h.le100, 1);
  EXPECT_EQ(h.le6400, 1);
  EXPECT_EQ(h.le90000, 1);
  EXPECT_EQ(h.inf, 1);
}

}  // namespace
}  // namespace sundrel::analytics
