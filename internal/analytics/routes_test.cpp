#include "internal/analytics/routes.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include <gtest/gtest.h>

#include "internal/analytics/operations.h"
#include "vask/http/server/testing/testing.h"

// Allocations made on the current thread while a test counts them.
namespace {
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every plain form is replaced, so that no block is taken from one
// allocator and given back to another (the sanitizers report that).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting_allocations) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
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

TEST(MatchRouteTest, Table) {
  struct Case {
    const char* route;
    const char* path;
    bool match;
  } cases[] = {
      {"/v1/drives/{id}", "/v1/drives/42", true},
      {"/v1/drives/{id}", "/v1/drives/42/files", false},
      {"/v1/drives/{id}", "/v1/drives", false},
      {"/v1/files/{path}", "/v1/files/a/b/c", true},
      {"/v1/files/{path}", "/v1/files", false},
      {"/v1/drives", "/v1/drives/", true},
      {"/v1/drives", "/v1/shared", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchRoute(c.route, c.path), c.match) << c.route << " " << c.path;
}

TEST(OperationTraceTest, CountsMatchedRoutesByMethodAndStatus) {
  auto collector = std::make_shared<OperationsCollector>();
  auto trace = OperationTrace(collector, {"/api/v1/drives/{id}", "/api/v1/files/{path}"});
  EXPECT_EQ(trace.name, "analytics.operations");
  vask::http::server::testing::TestServer server(trace.middleware([](auto& w, auto& r) {
    w.WriteHeader(r.path.ends_with("missing") ? 404 : 200);
  }));
  namespace t = vask::http::server::testing;
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/drives/1").status, 200);
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/drives/2").status, 200);
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/drives/missing").status, 404);
  EXPECT_EQ(t::Do(server.Port(), "PUT", "/api/v1/files/a/b").status, 200);
  EXPECT_EQ(t::Do(server.Port(), "GET", "/api/v1/unknown").status, 200);

  auto metric = collector->Flush();
  ASSERT_EQ(metric.operations.size(), 3u);
  EXPECT_EQ(metric.operations[0].api_id, "/api/v1/drives/{id}");
  EXPECT_EQ(metric.operations[0].method, "GET");
  EXPECT_EQ(metric.operations[0].status_code, 200);
  EXPECT_EQ(metric.operations[0].request_count, 2);
  EXPECT_EQ(metric.operations[0].latency.le50, 2);
  EXPECT_EQ(metric.operations[1].status_code, 404);
  EXPECT_EQ(metric.operations[2].api_id, "/api/v1/files/{path}");
  EXPECT_EQ(metric.operations[2].method, "PUT");
  EXPECT_LE(metric.time_bucket_start, metric.time_bucket_end);
  EXPECT_TRUE(collector->Flush().operations.empty());
}

// Under a prefix a request is matched by its path without the prefix, and
// the handler sees the path as it came; requests outside it are not counted.
TEST(OperationTraceTest, MatchesUnderThePrefixWithoutEditingThePath) {
  auto collector = std::make_shared<OperationsCollector>();
  auto trace = OperationTrace(collector, {"/v1/drives/{id}"}, "/api");
  std::mutex mu;
  std::vector<std::string> seen;
  vask::http::server::testing::TestServer server(trace.middleware([&](auto& w, auto& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.path);
    w.WriteHeader(200);
  }));
  const std::vector<std::string> sent = {"/api/v1/drives/1", "/v1/drives/2", "/apiv1/drives/3", "/api"};
  for (const auto& path : sent) EXPECT_EQ(vask::http::server::testing::Do(server.Port(), "GET", path).status, 200);

  auto metric = collector->Flush();
  ASSERT_EQ(metric.operations.size(), 1u);
  EXPECT_EQ(metric.operations[0].api_id, "/v1/drives/{id}");
  EXPECT_EQ(metric.operations[0].request_count, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, sent);
}

// The router wraps the handler for every request, so wrapping must not copy
// the route list: with long templates a copy costs one allocation per route.
TEST(OperationTraceTest, WrappingAHandlerDoesNotCopyTheRoutes) {
  std::vector<std::string> routes;
  for (int i = 0; i < 200; ++i) routes.push_back("/api/v1/some/rather/long/route/template/" + std::to_string(i) + "/{id}");
  auto trace = OperationTrace(std::make_shared<OperationsCollector>(), std::move(routes));
  vask::http::server::Handler next = [](vask::http::server::ResponseWriter&, vask::http::server::Request&) {};
  for (int request = 0; request < 3; ++request) {
    vask::http::server::Handler copy = next;  // what the router hands over, made outside the count
    allocations = 0;
    counting_allocations = true;
    vask::http::server::Handler wrapped = trace.middleware(std::move(copy));
    counting_allocations = false;
    EXPECT_TRUE(wrapped);
    EXPECT_LE(allocations, 2u) << "request " << request;  // the wrapper itself, not the list
  }
}

TEST(OperationsCollectorTest, LatencyBuckets) {
  OperationsCollector c;
  using std::chrono::milliseconds;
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
