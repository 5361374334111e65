// The v1 table as the routers serve it: its shape, which entry a request
// reaches (by the name in its placeholder's answer), and the normalised
// route paths it leaves in the API record.
#include "internal/api/v1routes/v1routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/frame/api.h"
#include "internal/api/frame/guarded.h"
#include "orvane/auth/user.h"
#include "internal/api/v1routes/table_test_fixture.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::v1routes {
namespace {

using nlohmann::json;
namespace st = vask::http::server::testing;

constexpr const char* kUUID = "0f8e2c4a-1b3d-4e5f-9a6b-7c8d9e0f1a2b";
constexpr const char* kUpperUUID = "0F8E2C4A-1B3D-4E5F-9A6B-7C8D9E0F1A2B";

struct Served : BareTable {
  std::unique_ptr<vask::http::router::DocRouter> pub = vask::http::router::New("/public/api");
  std::unique_ptr<vask::http::router::DocRouter> internal = vask::http::router::New("/api");

  Served() { SetInternalHTTPApi(table, *pub, *internal); }

  st::ResponseRecorder Do(std::string_view method, std::string_view target) {
    st::ResponseRecorder rec;
    auto req = st::NewRequest(method, target);
    (target.starts_with("/public/api") ? pub : internal)->Router().ServeHTTP(rec, req);
    return rec;
  }
};

TEST(V1RouteTable, ShapeOfTheTable) {
  Served s;
  const auto& routes = s.table.routes;
  ASSERT_EQ(routes.size(), kRouteCount);
  std::map<std::string, int> methods;
  std::vector<int> public_entries;
  int uuid_paths = 0;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    methods[routes[i].method]++;
    if (routes[i].is_public) public_entries.push_back(static_cast<int>(i) + 1);
    if (routes[i].path.find(kUUIDPattern) != std::string::npos) ++uuid_paths;
    EXPECT_TRUE(routes[i].handler) << i + 1;
  }
  EXPECT_EQ(methods, (std::map<std::string, int>{
                         {"GET", 95}, {"POST", 61}, {"DELETE", 23}, {"PUT", 17}, {"PATCH", 16}, {"HEAD", 1}}));
  EXPECT_EQ(public_entries, (std::vector<int>{1, 13, 14, 20, 80, 93, 94}));
  EXPECT_EQ(uuid_paths, 55);
  const std::string u(kUUIDPattern);
  EXPECT_EQ(routes[77].path, "/v1/systems/storage/snapshot/drives/{driveId:" + u + "}/{snapshotId:" + u + "}");
  EXPECT_EQ(routes[110].handler_name, "filesAPI.getUploadStatus");
  EXPECT_EQ(routes[111].handler_name, "filesAPI.downloadFiles");
  EXPECT_EQ(routes[212].path, "/v1/storage/drives/restore");
}

// Which entry a request reaches: the placeholder's answer names it; the
// router's own 404 is "404 page not found".
TEST(V1RouteTable, MatchingTable) {
  Served s;
  const std::string uuid = kUUID, upper = kUpperUUID;
  struct Case {
    std::string method, target;
    int status;
    std::string reached;  // the placeholder named, "" for a real answer or no route
  };
  const std::vector<Case> cases = {
      {"GET", "/public/api/v1/health", 503, ""},
      {"GET", "/api/v1/health", 404, ""},
      {"GET", "/api/v1/systems/info", 501, "systemAPI.getSystemInfo"},
      {"GET", "/public/api/v1/systems/info", 501, "systemAPI.getPublicSystemInfo"},
      // The adoption state, bound on both servers, which wants the database.
      {"GET", "/api/v1/ncs/status", 500, ""},
      {"GET", "/public/api/v1/ncs/status", 500, ""},
      {"GET", "/public/api/v1/groups", 404, ""},
      {"PATCH", "/api/v1/groups/" + uuid, 403, ""},  // wants a manager
      {"PATCH", "/api/v1/groups/" + upper, 404, ""},
      {"PATCH", "/api/v1/groups/not-a-uuid", 404, ""},
      // Variant digit outside 8, 9, a, b.
      {"DELETE", "/api/v1/groups/0f8e2c4a-1b3d-4e5f-7a6b-7c8d9e0f1a2b", 404, ""},
      {"GET", "/api/v1/files/" + uuid, 403, ""},  // the upload status, which wants a user
      // The download, whose storage gate answers first while no pool is ready.
      {"GET", "/api/v1/files/" + upper, 500, ""},
      {"GET", "/api/v1/files/folder/file.txt", 500, ""},
      {"HEAD", "/api/v1/files/" + uuid, 403, ""},  // the upload offset; HEAD answers carry no body
      // A destination's listing and its bucket, which want a user.
      {"GET", "/api/v1/systems/remote-backup/destinations/r1/buckets", 403, ""},
      {"POST", "/api/v1/systems/remote-backup/destinations/r1/buckets", 403, ""},
      // The single-snapshot figures, which want a user; upper-case ids find no route.
      {"GET", "/api/v1/systems/storage/snapshot/drives/" + uuid + "/" + uuid, 403, ""},
      {"GET", "/api/v1/systems/storage/snapshot/drives/" + upper + "/" + uuid, 404, ""},
      {"POST", "/api/v1/encryption/storage/pools/p1/unlock", 403, ""},  // wants a user
      {"PUT", "/api/v1/users/me/quickstart", 403, ""},  // wants a user
      {"GET", "/api/v1/users/me", 403, ""},
      {"POST", "/api/v1/storage/drives/restore", 501, ""},
      {"POST", "/public/api/v1/unauthenticated-access", 400, ""},  // no body
      {"POST", "/api/v1/access", 403, ""},                         // no user
      {"POST", "/api/v1/unauthenticated-access", 404, ""},
      {"GET", "/public/api/v1/auth/qva-login-token", 404, ""},
  };
  for (const auto& c : cases) {
    auto rec = s.Do(c.method, c.target);
    EXPECT_EQ(rec.Code(), c.status) << c.method << " " << c.target << ": " << rec.Body();
    if (c.reached.empty()) continue;
    auto body = json::parse(rec.Body(), nullptr, false);
    EXPECT_EQ(body["err"]["msg"], "not implemented: " + c.reached) << c.method << " " << c.target;
  }
  // The router's no-route answer, not a handler's 404.
  EXPECT_EQ(s.Do("GET", "/api/v1/health").Body(), "404 page not found");
  // The restore route's own answer is no placeholder.
  EXPECT_EQ(json::parse(s.Do("POST", "/api/v1/storage/drives/restore").Body())["err"]["msg"], "unimplemented");
}

TEST(V1RouteTable, DownloadReceivesTheRestOfThePath) {
  frame::Collaborators c;
  auto api = frame::New(std::move(c));
  auto table = GetInternalHTTPAPIs(*api);
  auto& download = table.routes[111];
  std::string got;
  download.handler = [&got](vask::http::router::Context& ctx) {
    got = ctx.Req().vars["urlPath"];
    ctx.Writer().WriteHeader(204);
  };
  auto pub = vask::http::router::New("/public/api");
  auto internal = vask::http::router::New("/api");
  SetInternalHTTPApi(table, *pub, *internal);
  for (std::string rest : {std::string("folder/file.txt"), std::string(kUpperUUID)}) {
    st::ResponseRecorder rec;
    auto req = st::NewRequest("GET", "/api/v1/files/" + rest);
    internal->Router().ServeHTTP(rec, req);
    EXPECT_EQ(rec.Code(), 204);
    EXPECT_EQ(got, rest);
  }
}

// Every route with the login guard refuses a request without a console
// user, or with one whose id is no UUID, before its handler runs, with the
// answers the handlers gave themselves; with a user the handler runs and
// reads the login the guard stored.
TEST(V1RouteTable, LoginGuardStandsInFrontOfItsHandlers) {
  frame::Collaborators collaborators;
  auto api = frame::New(std::move(collaborators));
  auto table = GetInternalHTTPAPIs(*api);
  std::vector<std::size_t> guarded;
  std::string reached;
  for (std::size_t i = 0; i < table.routes.size(); ++i) {
    auto& r = table.routes[i];
    if (!r.login_guard) continue;
    EXPECT_FALSE(r.is_public) << i + 1;
    guarded.push_back(i);
    r.handler = [&reached, i](vask::http::router::Context& c) {
      const frame::Login* login = frame::FindGuardedLogin(c);
      reached = std::to_string(i) + ":" + (login ? login->user.unique_id : "no login stored");
      c.Writer().WriteHeader(204);
    };
  }
  ASSERT_FALSE(guarded.empty());
  auto pub = vask::http::router::New("/public/api");
  auto internal = vask::http::router::New("/api");
  SetInternalHTTPApi(table, *pub, *internal);

  // A target each guarded route takes: its variables filled in.
  auto target = [](const Route& r) {
    std::string out = "/api";
    for (std::size_t i = 0; i < r.path.size(); ++i) {
      if (r.path[i] != '{') {
        out += r.path[i];
        continue;
      }
      // The variable's pattern may hold braces of its own ("{8}").
      std::size_t end = i;
      for (int depth = 0; end < r.path.size(); ++end) {
        depth += r.path[end] == '{' ? 1 : r.path[end] == '}' ? -1 : 0;
        if (depth == 0) break;
      }
      const std::string var = r.path.substr(i, end - i);
      out += var.find(kUUIDPattern) != std::string::npos ? kUUID : "x";
      i = end;
    }
    return out;
  };
  struct Case {
    std::optional<std::string> user_id;  // none: no user in the request
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 403, "forbidden"},
      {std::string(""), 403, "invalid auth user ID"},
      {std::string("not-a-uuid"), 403, "invalid auth user ID"},
      {std::string(kUUID), 204, ""},
  };
  for (std::size_t i : guarded) {
    const auto& r = table.routes[i];
    for (const auto& c : cases) {
      reached.clear();
      st::ResponseRecorder rec;
      auto req = st::NewRequest(r.method, target(r));
      if (c.user_id) {
        orvane::auth::User u;
        u.unique_id = *c.user_id;
        req.context = req.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      internal->Router().ServeHTTP(rec, req);
      SCOPED_TRACE(r.method + " " + target(r) + " user=" + c.user_id.value_or("none"));
      EXPECT_EQ(rec.Code(), c.status) << rec.Body();
      if (c.status == 204) {
        EXPECT_EQ(reached, std::to_string(i) + ":" + kUUID);
      } else {
        EXPECT_EQ(reached, "") << "the handler ran";
        EXPECT_EQ(json::parse(rec.Body(), nullptr, false)["err"]["msg"], c.msg);
      }
    }
  }
}

TEST(V1RouteTable, NormalisedRoutePaths) {
  Served s;
  auto paths = s.api->AllRoutePaths();
  auto count = [&](const std::string& p) { return std::count(paths.begin(), paths.end(), p); };
  EXPECT_EQ(count("/v1/groups/{id}"), 1);
  EXPECT_EQ(count("/v1/files/{path}"), 1);
  EXPECT_EQ(count("/v1/files/{id}"), 1);
  EXPECT_EQ(count("/v1/systems/info"), 1);
  EXPECT_EQ(count("/v1/systems/storage/snapshot/drives/{id}/{id}"), 1);
  EXPECT_EQ(count("/v1/systems/remote-backup/destinations/{id}/{path}"), 1);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/v1/health");
  for (const auto& p : paths) EXPECT_EQ(count(p), 1) << p;
}

}  // namespace
}  // namespace sundrel::api::v1routes
