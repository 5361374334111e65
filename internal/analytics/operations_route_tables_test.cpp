// The operations count behind the routers as the program serves both route
// tables: v1 on the internal and public routers, v2 mounted under "/api" of
// the internal one, the middleware on the internal router. Each request
// counts under the id the tables' route list gave it when a request was
// matched against the list path by path; that matching is kept here, as the
// reference.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/analytics/operations.h"
#include "internal/analytics/routes.h"
#include "internal/api/frame/api.h"
#include "internal/api/guards/guards.h"
#include "internal/api/v1routes/v1routes.h"
#include "internal/api/v2routes/v2routes.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/strings/strings.h"

namespace sundrel::analytics {
namespace {

namespace srv = vask::http::server;
namespace frame = api::frame;

constexpr const char* kUUID = "3c6e0b8a-9c2f-4d1e-8a7b-5f4e3d2c1b0a";
constexpr const char* kRest = "dir/file.txt";

// The list's id of a request path: the first route of the list whose
// literal segments equal the path's, "{id}" standing for one segment and
// "{path}" for one or more up to the end; empty segments left out.
std::string ListID(const std::vector<std::string>& routes, std::string_view path) {
  auto have = vask::strings::SplitNonEmpty(path, '/');
  for (const auto& route : routes) {
    auto want = vask::strings::SplitNonEmpty(route, '/');
    std::size_t i = 0;
    bool match = true;
    for (; i < want.size(); ++i) {
      if (want[i] == "{path}") break;
      if (i >= have.size() || (want[i] != "{id}" && want[i] != have[i])) {
        match = false;
        break;
      }
    }
    if (match && (i < want.size() ? i < have.size() : i == have.size())) return route;
  }
  return "";
}

// A sample value for a v1 variable's pattern: two segments for ".*", else
// the first of a UUID, a number and a word the pattern takes.
std::string SampleOf(const std::string& pattern) {
  if (pattern == ".*") return kRest;
  for (const char* candidate : {kUUID, "42"}) {
    if (std::regex_match(candidate, std::regex(pattern))) return candidate;
  }
  return "s1";
}

// A v1 template with a sample value in each "{name}" or "{name:pattern}".
std::string V1Target(const std::string& tpl) {
  static const std::regex var(R"(\{\w+(?::((?:[^{}]|\{[\d,]+\})*))?\})");
  std::string out;
  auto last = tpl.cbegin();
  for (std::sregex_iterator it(tpl.begin(), tpl.end(), var), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += SampleOf((*it)[1].matched ? (*it)[1].str() : "[^/]+");
    last = (*it)[0].second;
  }
  out.append(last, tpl.cend());
  return out;
}

// A v2 pattern with a UUID for each ":name" and two segments for "*name".
std::string V2Target(const std::string& pattern) {
  std::vector<std::string_view> segs;
  for (std::string_view seg : vask::strings::Split(pattern, '/')) {
    segs.push_back(seg.starts_with(':') ? kUUID : seg.starts_with('*') ? kRest : seg);
  }
  return vask::strings::Join(segs, "/");
}

// Every v2 group registers on a ZFS console (the testing ones by the
// configuration).
api::v2routes::Options ZFSConsole() {
  api::v2routes::Options o;
  o.file_system_type = "ZFS";
  return o;
}

// The two routers as the program builds them, with the operations count on
// the internal one.
struct Served {
  vask::logger::testing::LogCapture log;
  std::unique_ptr<frame::API> api;
  api::v1routes::Table v1;
  std::unique_ptr<vask::http::router::DocRouter> pub = vask::http::router::New("/public/api");
  std::unique_ptr<vask::http::router::DocRouter> internal = vask::http::router::New("/api");
  std::shared_ptr<OperationsCollector> operations = std::make_shared<OperationsCollector>();

  Served() {
    frame::Collaborators c;
    c.api_logger = log.Logger();
    c.hook_addr = "127.0.0.1:0";
    api = frame::New(std::move(c));
    v1 = api::v1routes::GetInternalHTTPAPIs(*api);
    // What the handlers answer does not matter here, only which route ran.
    for (auto& r : v1.routes) {
      r.handler = [](vask::http::router::Context& ctx) { ctx.Writer().WriteHeader(299); };
    }
    api::v1routes::SetInternalHTTPApi(v1, *pub, *internal);
    api::guards::Guards guards(api->Base(), {.iscsi_supported = [] { return true; }});
    frame::RegisterV2Handlers(
        *api,
        [router = internal.get()](std::string_view, srv::Handler h) {
          router->PrefixAny("", [h = std::move(h)](vask::http::router::Context& c) { h(c.Writer(), c.Req()); });
        },
        nlohmann::json{{"testing", true}}, api::v2routes::Registrars(*api, guards, ZFSConsole()));
    internal->Use(api::v2routes::OperationsMiddleware(*api, operations).middleware);
  }

  // What one request counted: "" for nothing, else the id.
  std::string Counted(std::string_view method, const std::string& target) {
    srv::testing::ResponseRecorder rec;
    auto req = srv::testing::NewRequest(method, target);
    (target.starts_with("/public/api") ? pub : internal)->Router().ServeHTTP(rec, req);
    auto metric = operations->Flush();
    if (metric.operations.empty()) return "";
    EXPECT_EQ(metric.operations.size(), 1u) << method << " " << target;
    EXPECT_EQ(metric.operations[0].method, method) << target;
    EXPECT_EQ(metric.operations[0].status_code, rec.Code() == 0 ? 200 : rec.Code()) << method << " " << target;
    return metric.operations[0].api_id;
  }

  // The list's id of a request to the internal router.
  std::string ListIDOf(const std::string& target) {
    if (!target.starts_with("/api/")) return "";
    return ListID(api->AllRoutePaths(), std::string_view(target).substr(4));
  }
};

// Routes the list gave the id of another route: one listed before them
// whose form also fits their paths. They count under their own form now.
const std::set<std::string> kShadowed = {
    "POST /v1/systems/remote-backup/destinations/{remoteId}/buckets",  // ".../{id}/{path}"
    "GET /v1/users/me",                                                // "/v1/users/{id}"
    "POST /v1/users/me",
    "PATCH /v1/users/me",
    "POST /v1/resources/batch-operation",  // "/v1/resources/{path}"
    "DELETE /v1/resources/batch-operation/{asyncId:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}}",
    "GET /api/v2/drives/deduplication-ratio-estimations",  // "/v2/drives/{id}"
};

TEST(OperationsRouteTables, ARequestToEachRouteCountsUnderTheListsID) {
  Served s;
  std::size_t routes = 0, shadowed = 0;
  auto check = [&](const std::string& method, const std::string& route, const std::string& target,
                   const std::string& own_form) {
    ++routes;
    const std::string counted = s.Counted(method, target);
    if (kShadowed.count(method + " " + route) != 0) {
      ++shadowed;
      EXPECT_EQ(counted, own_form) << method << " " << route;
      EXPECT_NE(s.ListIDOf(target), own_form) << method << " " << route << " is no longer shadowed";
    } else {
      EXPECT_EQ(counted, s.ListIDOf(target)) << method << " " << route;
      EXPECT_EQ(counted, own_form) << method << " " << route;
    }
  };
  for (const auto& r : s.v1.routes) {
    if (!r.is_public) check(r.method, r.path, "/api" + V1Target(r.path), NormalizeRestfulPath(r.path));
  }
  for (const auto& r : s.api->Engine().Routes()) {
    check(r.method, r.path, V2Target(r.path), NormalizeRoutePath(r.path, "/api"));
  }
  EXPECT_GT(routes, 300u);
  EXPECT_EQ(shadowed, kShadowed.size());
}

TEST(OperationsRouteTables, Samples) {
  Served s;
  const std::string uuid = kUUID;
  struct Case {
    const char* method;
    std::string target;
    std::string list_id;  // what the list gave ("" for not counted)
    std::string counted;  // what counts now
  } cases[] = {
      // v1, UUID segments and a ".*" tail.
      {"GET", "/api/v1/systems/storage/snapshot/drives/" + uuid + "/" + uuid,
       "/v1/systems/storage/snapshot/drives/{id}/{id}", "/v1/systems/storage/snapshot/drives/{id}/{id}"},
      {"PATCH", "/api/v1/groups/" + uuid, "/v1/groups/{id}", "/v1/groups/{id}"},
      {"GET", "/api/v1/files/folder/file.txt", "/v1/files/{path}", "/v1/files/{path}"},
      {"GET", "/api/v1/systems/info", "/v1/systems/info", "/v1/systems/info"},
      // v2, ":name" and "*name" segments.
      {"GET", "/api/v2/drives/d1", "/v2/drives/{id}", "/v2/drives/{id}"},
      {"DELETE", "/api/v2/file-batch-operation/x7", "/v2/file-batch-operation/{id}", "/v2/file-batch-operation/{id}"},
      {"GET", "/api/v2/users/me/states", "/v2/users/me/states", "/v2/users/me/states"},
      // The public router has no count.
      {"GET", "/public/api/v1/health", "", ""},
      // No route.
      {"GET", "/api/v2/nothing/here", "", ""},
      {"GET", "/elsewhere/v2/drives/d1", "", ""},
      // The list went by the path alone: a route of another method, a
      // redirect to the route's path, another route of the same form.
      {"GET", "/api/v1/groups/" + uuid, "/v1/groups/{id}", ""},
      {"PUT", "/api/v2/drives/d1", "/v2/drives/{id}", ""},
      {"GET", "/api/v2/drives/d1/", "/v2/drives/{id}", ""},
      {"GET", "/api/v1/users/me", "/v1/users/{id}", "/v1/users/me"},
      {"GET", "/api/v2/drives/deduplication-ratio-estimations", "/v2/drives/{id}",
       "/v2/drives/deduplication-ratio-estimations"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Counted(c.method, c.target), c.counted) << c.method << " " << c.target;
    if (!c.target.starts_with("/public/")) {
      EXPECT_EQ(s.ListIDOf(c.target), c.list_id) << c.target;
    }
  }
}

}  // namespace
}  // namespace sundrel::analytics
