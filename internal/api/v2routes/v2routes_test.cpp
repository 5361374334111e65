// The v2 route table registered through the frame and served over loopback:
// route counts per console type, the guards in front of the 501 answers
// (with the directory stand-in of platformd and a real PostgreSQL), the
// answers for what the table does not register, and the operations
// middleware over the registered routes.
#include "internal/api/v2routes/v2routes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/instantsupportapi/instantsupportapi.h"
#include "internal/api/shared/services.h"
#include "internal/api/storagev2/storagev2.h"
#include "internal/api/systemhw/systemhw.h"
#include "internal/api/systeminfo/systeminfo.h"
#include "internal/api/systemlogs/systemlogs.h"
#include "internal/api/systemstats/systemstats.h"
#include "internal/instantsupport/manager.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "platform/testing/platformd_env.h"
#include "vask/database/migrator/runner.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::v2routes {
namespace {

using nlohmann::json;
namespace db = vask::database;
namespace srv = vask::http::server;

// The first segments of the groups that other subsystems fill.
const std::vector<std::string> kOtherGroups = {"/api/v1/file-sharing", "/api/v2/storage",    "/api/v2/systems",
                                               "/api/v2/alarms",       "/api/v2/speed-test",
                                               "/api/v2/instant-support-issues"};

// Matches whole path segments, not bare prefixes: "/api/v2/storage" and "/api/v2/storage/pools"
// are in the storage group, while a path like "/api/v2/storagex" would not be, because the
// character after the prefix must be '/'.
bool InOtherGroup(const std::string& path) {
  return std::any_of(kOtherGroups.begin(), kOtherGroups.end(), [&](const std::string& g) {
    // The order of the tests matters: a path shorter than the group fails the comparison, and one
    // of equal length stops at the size test, so path[g.size()] is read only when that index
    // exists.
    return path.compare(0, g.size(), g) == 0 && (path.size() == g.size() || path[g.size()] == '/');
  });
}

// Instant support over a support folder of its own (made on first use). The
// routes hold the manager without owning it: the caller keeps it.
std::shared_ptr<instantsupport::Manager> SupportManager() {
  // The process id in the folder name keeps test processes running side by side apart. Within one
  // process each call names the same folder, so managers made by different tests here share it.
  instantsupport::Settings settings;
  settings.dir = "/tmp/v2routes-support-" + std::to_string(::getpid());
  return std::make_shared<instantsupport::Manager>(settings, instantsupport::Deps{});
}
std::shared_ptr<const instantsupportapi::InstantSupportAPI> SupportAPI(
    const std::shared_ptr<instantsupport::Manager>& manager) {
  // The default-constructed logger keeps support messages out of the harness's log capture, which
  // does not exist yet when callers build this object.
  return std::make_shared<instantsupportapi::InstantSupportAPI>(vask::logger::Logger(), manager);
}

// The settings one Harness is built from. The defaults describe a console without database,
// directory or drive registry, which is enough for tests that only list routes or call them
// without a signed-in user.
struct Console {
  json config = json::object();
  Options options;
  // Passed to the guards as a function rather than a flag. The default says the console has no
  // iSCSI, so tests that want the iSCSI routes to get past that check must replace it.
  std::function<bool()> iscsi = [] { return false; };
  std::shared_ptr<db::Service> db_service;
  std::shared_ptr<nlpgo::Client> directory;
  std::shared_ptr<const drives::Drives> registry;
  // Applied by the internal server in front of the mounted engine.
  std::shared_ptr<analytics::OperationsCollector> operations;
};

// The API with this table, behind a test server that stands in for the
// framework's authentication ("X-UserId" names the user, "X-Owner: 1" makes
// it the console owner) and mounts the v2 engine under "/api".
struct Harness {
  // Members are destroyed in reverse order, so the server goes first, then the handler and the
  // API, and the log capture last. Keep this order: the API logs into `log`, and the server calls
  // into `mounted`, which comes from the API.
  vask::logger::testing::LogCapture log;
  std::unique_ptr<frame::API> api;
  // Filled by the mount callback while the table is registered, then called for each request under
  // "/api/". Both lambdas capture `this`, so a Harness must stay at the address where it was
  // constructed.
  srv::Handler mounted;
  std::unique_ptr<srv::testing::TestServer> server;

  // The steps depend on each other: the guards need the API's base, registration needs the guards,
  // the operations middleware needs the registered routes, and the server starts last, when the
  // handler chain is complete.
  explicit Harness(Console s) {
    frame::Collaborators c;
    c.api_logger = log.Logger();
    c.db_service = s.db_service;
    // Port 0 lets the system choose a free port for the hook server, so two harnesses can be alive
    // together. Tests ask HookServer()->Port() for the chosen number.
    c.hook_addr = "127.0.0.1:0";
    api = frame::New(std::move(c));
    guards::Guards g(api->Base(), {.directory = s.directory,
                                   .drives = s.registry,
                                   .db_service = s.db_service,
                                   .iscsi_supported = s.iscsi});
    // The callback ignores the mount prefix and just keeps the handler, since `inner` below does
    // the prefix test itself. The registrars copy the guards and options, so the local `g` may end
    // with the constructor while later requests still run its checks.
    frame::RegisterV2Handlers(
        *api, [this](std::string_view, srv::Handler h) { mounted = std::move(h); }, s.config,
        Registrars(*api, g, s.options));
    srv::Handler inner = [this](srv::ResponseWriter& w, srv::Request& r) {
      // Identity comes from the headers alone and nothing is looked up here. A request without
      // "X-UserId" carries no user at all, and "X-Owner" is not even read in that case.
      const std::string id = r.headers.Get("X-UserId");
      if (!id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        u.is_owner = r.headers.Get("X-Owner") == "1";
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      // The path goes on unstripped, because the engine's routes are registered with "/api" in
      // them. Other paths get 418, which cannot be mistaken for the engine's own 404:
      // "/elsewhere/v2/drives/d1" ends here.
      if (r.path.rfind("/api/", 0) == 0) return mounted(w, r);
      w.WriteHeader(418);
    };
    if (s.operations) inner = OperationsMiddleware(*api, s.operations).middleware(std::move(inner));
    server = std::make_unique<srv::testing::TestServer>(std::move(inner));
  }

  // An empty `user` sends the request unauthenticated. `owner` has an effect only together with a
  // user, and it is what marks the user as owner here, whatever the directory says about that id.
  srv::testing::ClientResponse Do(std::string_view method, std::string_view target, const std::string& user = {},
                                  bool owner = false) {
    srv::Headers h;
    if (!user.empty()) h.Set("X-UserId", user);
    if (owner) h.Set("X-Owner", "1");
    return srv::testing::Do(server->Port(), method, target, h);
  }

  // Entries read "METHOD path", for example "GET /api/v2/drives". Being a set, it loses
  // registration order and merges duplicates; tests that check the order walk Engine().Routes()
  // directly.
  std::set<std::string> Routes() {
    std::set<std::string> out;
    for (const auto& r : api->Engine().Routes()) out.insert(r.method + " " + r.path);
    return out;
  }
};

// Pins the size of the table so that a lost or added route is noticed. The rows differ by their
// switches: testing adds 2 own routes (143 to 145), ZFS adds 5 (143 to 148), and instant support
// adds 2 to the other groups (21 to 23). ZFS leaves that 21 alone because its storage cache routes
// replace the plain ones.
TEST(V2RouteTable, CountsPerConsoleType) {
  struct Case {
    const char* what;
    bool testing;
    const char* fs;
    bool instant_support;
    // `own` counts routes outside kOtherGroups and `others` those inside. Adding a route means
    // raising the matching number in each row whose console registers it.
    std::size_t own, others;
  } cases[] = {
      {"Btrfs", false, "Btrfs", false, 143, 21},
      {"Btrfs with testing", true, "Btrfs", false, 145, 21},
      {"ZFS", false, "ZFS", false, 148, 21},
      {"ZFS with testing", true, "ZFS", false, 150, 21},
      {"Btrfs with instant support", false, "Btrfs", true, 143, 23},
  };
  for (const auto& c : cases) {
    Console s;
    s.config = {{"testing", c.testing}};
    s.options.file_system_type = c.fs;
    // Declared before the harness so that it is destroyed after it, as the routes do not own the
    // manager. It is created for each row, but handed over only where the row asks for it.
    const auto support = SupportManager();
    if (c.instant_support) s.options.instant_support = SupportAPI(support);
    Harness h(std::move(s));
    std::size_t own = 0, others = 0;
    // The conditional yields one of the two counters itself, not a copy, so the increment lands on
    // the chosen one.
    for (const auto& r : h.api->Engine().Routes()) (InOtherGroup(r.path) ? others : own)++;
    EXPECT_EQ(own, c.own) << c.what;
    EXPECT_EQ(others, c.others) << c.what;
    // The hook routes live on an engine of their own and are not part of the two counts above.
    // Their number stays at 5 whatever the console type.
    EXPECT_EQ(h.api->HookEngine().Routes().size(), 5u) << c.what;
    // Routes() merges equal method and path pairs while the counters do not. One route registered
    // twice would make the set one smaller than the sum.
    EXPECT_EQ(h.Routes().size(), own + others) << c.what << ": a route registered twice";
  }
}

TEST(V2RouteTable, DriveGroupsExistUnderBothPrefixes) {
  Console s;
  s.options.file_system_type = "ZFS";
  Harness h(std::move(s));
  auto routes = h.Routes();
  std::size_t v1 = 0, v2 = 0;
  for (const auto& r : routes) {
    // Index of the path behind the method and its space: 4 for "GET /api/v1/drives", 7 for "DELETE
    // ...".
    auto at = r.find(' ') + 1;
    // "/api/v1/drives/" is 15 characters long, so this keeps the routes below the group and, by
    // the second test, the bare group path. A longer first segment that merely starts with
    // "drives" is skipped.
    if (r.compare(at, 15, "/api/v1/drives/") != 0 && r.substr(at) != "/api/v1/drives") continue;
    ++v1;
    std::string twin = r;
    // The version digit is the seventh character of the path, at offset 6. "GET
    // /api/v1/drives/:driveId" has at = 4, so index 10 changes from '1' to '2' and the result must
    // be a registered route too.
    twin.replace(at + 6, 1, "2");
    EXPECT_TRUE(routes.count(twin)) << twin;
  }
  for (const auto& r : routes) {
    // The deduplication routes exist under v2 alone, so they are left out of this count; with them
    // the two totals of 19 could not agree. The space in front ties the match to the start of the
    // path.
    if (r.find(" /api/v2/drives") != std::string::npos && r.find("deduplication") == std::string::npos) ++v2;
  }
  EXPECT_EQ(v1, 19u);
  EXPECT_EQ(v2, 19u);
  EXPECT_TRUE(routes.count("POST /api/v2/drives/:driveId/files/:filePath/restore"));
  EXPECT_TRUE(routes.count("GET /api/v2/drives/deduplication-ratio-estimations"));
  EXPECT_FALSE(routes.count("GET /api/v1/drives/deduplication-ratio-estimations"));
}

// The item routes keep their order whether their handlers are built or not:
// the route paths of the operation statistics list them so.
TEST(V2RouteTable, ItemRoutesAreRegisteredInOrder) {
  const std::string item = "/api/v1/drives/:driveId/files/:filePath";
  const std::vector<std::string> want = {
      "GET " + item,
      "POST " + item,
      "DELETE " + item,
      "GET " + item + "/thumbnail",
      "POST " + item + "/thumbnail",
      "GET " + item + "/content",
      "GET " + item + "/children",
      "GET " + item + "/activities",
      "POST " + item + "/check-filenames",
      "GET " + item + "/streaming/vod.m3u8",
      "GET " + item + "/streaming/media.mp4",
      "POST " + item + "/restore",
  };
  // The handlers receive a pointer to this object, so it is declared outside the loop, where it
  // outlives the harness of each round.
  zdpath::ServicePaths paths;
  // Both rounds are held to the same list. Registering built handlers in one block and
  // placeholders in another would keep the count right but change the order, and only this
  // comparison would show it.
  for (bool built : {false, true}) {
    Console s;
    if (built) {
      s.options.drive_files = drivefiles::New(
          {.base = std::make_shared<frame::ApiBase>(),
           .services = std::make_shared<shared::Services>(shared::Deps{}),
           .service_paths = &paths});
    }
    Harness h(std::move(s));
    std::vector<std::string> got;
    for (const auto& r : h.api->Engine().Routes()) {
      // Keeps the item path itself and what lies below it under v1. The v2 twins fail the prefix
      // comparison, so each expected route appears once.
      if (r.path.compare(0, item.size(), item) == 0) got.push_back(r.method + " " + r.path);
    }
    EXPECT_EQ(got, want) << (built ? "with the drive files handlers" : "without them");
  }
}

TEST(V2RouteTable, GroupsAreRegisteredInOrder) {
  Console s;
  // Testing, ZFS and instant support are switched on together because "/testing", "/v2/expansions"
  // and "/v2/instant-support-issues" would otherwise be missing from the order.
  s.config = {{"testing", true}};
  s.options.file_system_type = "ZFS";
  const auto support = SupportManager();
  s.options.instant_support = SupportAPI(support);
  Harness h(std::move(s));
  std::vector<std::string> order;
  std::string last;
  for (const auto& r : h.api->Engine().Routes()) {
    // "/api/<a>/<b>/..." gives "/<a>/<b>".
    auto end = r.path.find('/', r.path.find('/', 5) + 1);
    // Offset 4 drops "/api". For "/api/v2/drives/:driveId" the slashes after "v2" and "drives" are
    // at 7 and 14, so end is 14 and the group is the 10 characters "/v2/drives". A path with no
    // further slash, such as "/api/v2/drives", gives npos and is taken to its end.
    std::string group = r.path.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    // The testing paths have no version segment, so the cut above keeps their last segment as
    // well. Without this folding the two routes would count as two groups.
    if (group == "/testing/fake-system-events" || group == "/testing/system-events") group = "/testing";
    // Merges neighbours only. A group that registration returns to later is listed again, which is
    // why "/v1/drives" and "/v2/drives" occur several times in the expected list.
    if (group != last) order.push_back(group);
    last = group;
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "/testing",          "/v1/file-sharing", "/v2/m365-backup",
                       "/v2/norvi-cloud-storage", "/v2/remote-backup", "/v2/m365-backup",
                       "/v2/restore",       "/v2/storage",      "/v2/systems",
                       "/v2/users",         "/v2/events",       "/v1/drives",
                       "/v2/drives",        "/v2/file-batch-operation", "/v2/file-operation",
                       "/v1/drives",        "/v2/drives",       "/v1/drives",
                       "/v2/drives",        "/v2/users",        "/v2/groups",
                       "/v2/alarms",        "/v2/speed-test",   "/v2/instant-support-issues",
                       "/v2/photo-backup",  "/v2/services",     "/v2/drives",
                       "/v2/expansions",    "/v2/iscsi",
                   }));
}

TEST(V2RouteTable, StorageCacheRoutesFollowTheFileSystem) {
  for (std::string fs : {"Btrfs", "ZFS"}) {
    Console s;
    s.options.file_system_type = fs;
    Harness h(std::move(s));
    auto routes = h.Routes();
    const bool zfs = fs == "ZFS";
    // Each form is also checked for absence on the other file system, so registering both sets at
    // once fails here even though the wanted routes are present.
    EXPECT_EQ(routes.count("PATCH /api/v2/storage/zfs/pools/cache"), zfs ? 1u : 0u) << fs;
    EXPECT_EQ(routes.count("POST /api/v2/storage/zfs/cache-slots/:slotId/erase"), zfs ? 1u : 0u) << fs;
    EXPECT_EQ(routes.count("PATCH /api/v2/storage/pools/:poolId/cache"), zfs ? 0u : 1u) << fs;
    EXPECT_EQ(routes.count("POST /api/v2/storage/cache-slots/:slotId/erase"), zfs ? 0u : 1u) << fs;
  }
}

// With the storage handlers the view and the pool routes reach them (here
// without a storage service, so they answer 500), the pool routes behind the
// owner guard, the SMART routes behind the manager guard.
TEST(V2RouteTable, StorageHandlersTakeTheViewAndThePoolRoutes) {
  // An empty base, separate from the one inside the harness. The handlers therefore run but have
  // nothing to work with, and their 500 can be told from a guard's 401 or 403 and from a
  // placeholder's 501.
  auto storage_base = std::make_shared<frame::ApiBase>();
  Console s;
  s.options.file_system_type = "Btrfs";
  s.options.storage = storagev2::New({.base = storage_base});
  Harness h(std::move(s));
  auto routes = h.Routes();
  for (const char* r : {"GET /api/v2/storage", "POST /api/v2/storage/pools", "PATCH /api/v2/storage/pools/:poolId",
                        "DELETE /api/v2/storage/pools/:poolId",
                        "PATCH /api/v2/storage/pools/:poolId/raid-groups/:raidGroupId",
                        "DELETE /api/v2/storage/pools/:poolId/raid-groups/:raidGroupId",
                        "POST /api/v2/storage/pools/:poolId/cache"}) {
    EXPECT_EQ(routes.count(r), 1u) << r;
  }
  // One id plays both parts: without the fourth argument of Do it is an ordinary signed-in user,
  // with `true` it is the owner.
  const std::string owner = "11111111-1111-4111-8111-111111111111";
  // 500 for a user who is not the owner shows that the view has no owner guard. The pool routes
  // below answer the same user 403 and give 500 only once the owner flag is set.
  EXPECT_EQ(h.Do("GET", "/api/v2/storage", owner).status, 500);
  EXPECT_EQ(h.Do("POST", "/api/v2/storage/pools", owner).status, 403);
  EXPECT_EQ(h.Do("DELETE", "/api/v2/storage/pools/p1/raid-groups/rg", owner).status, 403);
  EXPECT_EQ(h.Do("DELETE", "/api/v2/storage/pools/p1", owner, true).status, 500);
  EXPECT_EQ(h.Do("POST", "/api/v2/storage/pools/p1/cache", owner).status, 403);
  EXPECT_EQ(h.Do("POST", "/api/v2/storage/pools/p1/cache", owner, true).status, 500);
  EXPECT_EQ(h.Do("POST", "/api/v2/storage/disks/1/erase", owner, true).status, 500);
  // No user is sent, so the guard answers 401 before the question of managers comes up. That
  // matters because this harness has no directory to ask.
  EXPECT_EQ(h.Do("GET", "/api/v2/storage/disks/1/smart-tests").status, 401);
}

// Routes without a guard of this table reach their placeholder whoever
// calls; what the table does not register gets the no-route answer.
TEST(V2RouteTable, UnguardedPlaceholdersAndRouteNotFound) {
  Console s;
  s.options.file_system_type = "ZFS";
  Harness h(std::move(s));
  // Three kinds of rows: 501 names the handler reached, 404 is the no-route answer, and 400 or 401
  // are checked by status alone. A wrong method on a known path is a 404, not a 405. Under v1,
  // "deduplication-ratio-estimations" is taken as a drive id, so that GET lands on
  // "drivesAPI.GetDrive".
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* handler;  // null: the no-route answer
  } cases[] = {
      {"GET", "/api/v2/drives", 501, "drivesAPI.GetDrives"},
      {"GET", "/api/v1/drives", 501, "drivesAPI.GetDrives"},
      {"PATCH", "/api/v1/drives/d1", 501, "drivesAPI.PatchDrive"},
      // The user state routes want a signed-in user; a group id must be a UUID.
      {"GET", "/api/v2/users/me/states/theme", 401, nullptr},
      {"DELETE", "/api/v2/users/me/states", 401, nullptr},
      {"DELETE", "/api/v2/file-operation/a1", 501, "driveFilesAPI.CancelFileOperation"},
      {"GET", "/api/v2/groups/g1", 400, nullptr},
      {"GET", "/api/v2/photo-backup/device-0001/organize", 501, "photoBackupAPI.getOrganizeProgress"},
      {"GET", "/api/v2/expansions/info", 501, "expansionAPI.getExpansionsInfo"},
      {"GET", "/api/v2/m365-backup/tasks/t1/users/u1/onedrive/versions/3/files/i9/streaming/vod.m3u8", 401,
       nullptr},
      {"GET", "/api/v2/systems/device-info", 501, "systemV2API.getDeviceInfo"},
      {"POST", "/api/v2/alarms/actions/notify", 501, "alarmV2API.notify"},
      {"GET", "/api/v2/speed-test/download", 501, "speedTestAPI.download"},
      {"GET", "/api/v1/file-sharing/info", 501, "fileSharingAPI.fileSharingInfo"},
      {"GET", "/api/v2/storage", 501, "storageV2API.getStorage"},
      // Methods and paths the table does not register.
      {"PUT", "/api/v2/drives", 404, nullptr},
      {"GET", "/api/v2/restore/mismatches/resolve", 404, nullptr},
      {"POST", "/api/v2/file-operation/a1", 404, nullptr},
      {"GET", "/api/v1/drives/deduplication-ratio-estimations", 501, "drivesAPI.GetDrive"},
      {"POST", "/api/v1/drives/d1/deduplication-ratio-estimations", 404, nullptr},
      {"GET", "/api/v2/drives/d1/files/a/b", 404, nullptr},
      {"GET", "/api/v2/instant-support-issues", 404, nullptr},
      {"GET", "/api/testing/fake-system-events", 404, nullptr},
  };
  for (const auto& c : cases) {
    // Sent without a user, so a 501 also proves that no guard stands in front of that route.
    auto r = h.Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. The
    // comparison then fails for that row and the loop goes on with the next.
    auto body = json::parse(r.body, nullptr, false);
    if (c.status == 501) {
      // The whole body is compared, not just the handler name, so an extra or renamed field in the
      // answer fails as well.
      EXPECT_EQ(body, json({{"err",
                             {{"msg", "not implemented"},
                              {"code", "ErrNotImplemented"},
                              {"meta", {{"handler", c.handler}}}}}}))
          << c.method << " " << c.target;
    } else if (c.status == 404) {
      EXPECT_EQ(body, json({{"err", {{"msg", "route not found"}, {"code", "ErrNotFound"}}}}))
          << c.method << " " << c.target;
    }
  }
}

// Each system route reaches the method of its own family: built with no
// collaborators, every family answers with its own reason.
TEST(V2RouteTable, SystemRoutesReachTheirFamiliesMethods) {
  Console s;
  // The two "/api/testing" rows need this switch; without it their routes are not registered and
  // would answer 404.
  s.config = {{"testing", true}};
  // The four families are built without collaborators. Their 503 messages differ, so a route wired
  // to the wrong method shows up as a wrong message even where the status is the same.
  s.options.system_info = systeminfo::New();
  s.options.system_stats = systemstats::NewUnwired();
  s.options.system_logs = systemlogs::New({});
  s.options.system_hardware = systemhw::New({});
  Harness h(std::move(s));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* msg;  // null: a served answer
  } cases[] = {
      {"GET", "/api/v2/systems/device-info", 503, "device information not available"},
      {"GET", "/api/v2/systems/active-connections", 503, "active connections not available"},
      {"GET", "/api/v2/systems/fan-control", 503, "fan control not available"},
      {"GET", "/api/v2/systems/disk-stats", 503, "disk statistics not available"},
      {"GET", "/api/v2/systems/network-io", 503, "network statistics not available"},
      {"GET", "/api/v2/speed-test/download?size=5", 200, nullptr},
      {"GET", "/api/testing/fake-system-events", 200, nullptr},
      {"POST", "/api/testing/system-events", 503, "system event service not available"},
      // The manager routes keep their guard in front of the handler.
      {"GET", "/api/v2/systems/logs", 401, "Unauthorized"},
      {"PUT", "/api/v2/systems/fan-control", 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    auto r = h.Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    if (c.msg) {
      EXPECT_EQ(json::parse(r.body, nullptr, false)["err"]["msg"], c.msg) << c.method << " " << c.target;
    }
  }
  // The table above checks the status only; this checks that size=5 yields exactly five bytes of
  // body.
  EXPECT_EQ(h.Do("GET", "/api/v2/speed-test/download?size=5").body.size(), 5u);
}

TEST(V2RouteTable, EventAndHookRoutesAreServedByTheirOwnHandlers) {
  Harness h(Console{});
  // A plain GET without the WebSocket upgrade headers. The exact refusal is left open: it must be
  // neither the placeholder's 501 nor the no-route 404, which is enough to show that a real
  // handler is registered.
  auto ws = h.Do("GET", "/api/v2/events/ws", "11111111-1111-4111-8111-111111111111");
  EXPECT_NE(ws.status, 501);
  EXPECT_NE(ws.status, 404);
  // An assertion rather than an expectation, because the following lines dereference the pointer.
  ASSERT_NE(h.api->HookServer(), nullptr);
  auto hook = srv::testing::Do(h.api->HookServer()->Port(), "POST", "/firmware-hooks/volume/umount-top", {}, "{}");
  EXPECT_NE(hook.status, 404);
  auto get = srv::testing::Do(h.api->HookServer()->Port(), "GET", "/firmware-hooks/volume/umount-top");
  EXPECT_EQ(get.status, 404);
}

TEST(V2RouteTable, OperationsMiddlewareCountsOneSamplePerRouteRequested) {
  Console s;
  s.operations = std::make_shared<analytics::OperationsCollector>();
  // A second reference to the collector, taken before `s` is moved into the harness, so that the
  // test can flush it after the requests.
  auto operations = s.operations;
  Harness h(std::move(s));
  auto paths = h.api->AllRoutePaths();
  // The normalised form drops "/api" and writes each parameter as {id}:
  // "/api/v2/drives/:driveId/files/:filePath/restore" becomes
  // "/v2/drives/{id}/files/{id}/restore".
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/v2/drives/{id}/files/{id}/restore"), paths.end());

  struct Request {
    const char* method;
    const char* target;
  } requests[] = {
      {"GET", "/api/v2/drives/d1"},
      {"GET", "/api/v1/drives/d2"},
      {"GET", "/api/v2/users/me/states"},
      {"DELETE", "/api/v2/file-batch-operation/x7"},
      {"GET", "/api/v2/nothing/here"},  // no route: not counted
      {"GET", "/elsewhere/v2/drives/d1"},  // not under the prefix: not counted
  };
  for (const auto& r : requests) {
    auto resp = h.Do(r.method, r.target);
    // The engine still sees the whole path.
    if (std::string_view(r.target).starts_with("/api/v2/drives")) {
      // The middleware counts under a path without "/api" but must not hand that shortened path
      // on. If it did, the engine would find no route and there would be no handler name to read.
      EXPECT_EQ(json::parse(resp.body)["err"]["meta"]["handler"], "drivesAPI.GetDrive");
    }
  }
  auto metric = operations->Flush();
  std::vector<std::string> got;
  for (const auto& op : metric.operations) {
    got.push_back(op.method + " " + op.api_id + " " + std::to_string(op.status_code) + " x" +
                  std::to_string(op.request_count));
  }
  // Six requests leave four entries, as the 404 and the 418 are not counted while the 401 is. The
  // order is by path, not by arrival: the v2 drive was requested first but comes second.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "GET /v1/drives/{id} 501 x1",
                     "GET /v2/drives/{id} 501 x1",
                     "DELETE /v2/file-batch-operation/{id} 501 x1",
                     "GET /v2/users/me/states 401 x1",
                 }));
}

// The guards of the table in front of the placeholders, with real users:
// the directory stand-in and the managers group in PostgreSQL.
class V2RouteGuardsTest : public platform::testing::PlatformdTest {
 protected:
  // Builds the world the guard tests share: the owner olga, the manager boss, ann as viewer of the
  // "team" drive, and bob with no role there.
  void SetUp() override {
    PlatformdTest::SetUp();
    // The base set-up may have skipped or failed the test without throwing, so this must be
    // checked before control() and the database are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = db::testing::RequireServer();
    // Leaves the members below null, which is why TearDown tests the service and the handle before
    // using them.
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    // The schema has to be in place before the handle and the service open the database, since the
    // inserts below rely on its tables.
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    db_service_ = temp_->StartService();
    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    directory_ = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port, .user_agent = "sundrel-test"});
    registry_ = std::make_shared<drives::Drives>(handle_);

    owner_ = NewUser("olga", true);
    boss_ = NewUser("boss");
    ann_ = NewUser("ann");
    bob_ = NewUser("bob");
    model::GroupsUsers mu{model::ManagerGroupID, model::Uuid::MustParse(boss_)};
    // This row alone makes boss a manager; the directory entry made by NewUser says nothing about
    // it. The managers group is read from PostgreSQL, not from the directory.
    model::CreateGroupsUsers(*handle_, mu);
    model::SharedDrive team;
    team.name = "team";
    team.settings = {10, "pool-a"};
    model::CreateSharedDrive(*handle_, team);
    // Taken after the create call, when the model holds the id under which the drive is stored.
    // The routes address the drive by this text form.
    team_drive_ = team.basic.id.String();
    model::SharedDrivesUsersRoles r{team.basic.id, model::Uuid::MustParse(ann_), model::RoleViewerID};
    model::CreateSharedDrivesUsersRoles(*handle_, r);
  }

  void TearDown() override {
    // The harness goes first because its API and guards use the service, the registry and the
    // directory client. Then the connections are closed, and only after that is the temporary
    // database released.
    harness_.reset();
    if (db_service_) db_service_->Stop();
    if (handle_) handle_->Close();
    temp_.reset();
    PlatformdTest::TearDown();
  }

  std::string NewUser(const std::string& name, bool owner = false) {
    model::User u;
    u.username = name;
    model::CreateUser(*handle_, u);
    json entry = {{"username", name}};
    // Affects the directory entry only. The harness sets the owner flag from its own header, so
    // owner cases pass both `owner_` and `true`.
    if (owner) entry["roles"] = {{{"system_key", "owner"}, {"level", 1}}};
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
    return u.basic.id.String();
  }

  // Each call replaces the harness, so a reference from an earlier call dangles afterwards. Tests
  // that serve twice keep the first reference in an inner block.
  Harness& Serve(bool iscsi, bool ncs, bool drive_files = false,
                 std::shared_ptr<const instantsupportapi::InstantSupportAPI> support = nullptr) {
    Console s;
    s.options.instant_support = std::move(support);
    if (drive_files) {
      // The drive file handlers get the same database, service and registry as the guards, so the
      // drives and roles created in SetUp are visible to both.
      shared::Deps sd;
      sd.db_service = db_service_;
      sd.db = handle_;
      sd.drives = registry_;
      auto base = std::make_shared<frame::ApiBase>();
      s.options.drive_files = drivefiles::New({.base = base,
                                               .services = std::make_shared<shared::Services>(sd),
                                               .service_paths = &paths_});
    }
    // Fixed to ZFS so that the deduplication routes and the ZFS form of the cache routes exist for
    // the owner checks.
    s.options.file_system_type = "ZFS";
    // Left unset otherwise, and an unset function reads as a service that is not configured,
    // giving 503 on its routes.
    if (ncs) s.options.ncs_service_present = [] { return true; };
    // Captured by value, because the parameter is gone by the time a request calls the function.
    s.iscsi = [iscsi] { return iscsi; };
    s.db_service = db_service_;
    s.directory = directory_;
    s.registry = registry_;
    // The new harness is fully built before the old one is destroyed, so both hook servers run for
    // a moment; this works because their port is chosen by the system.
    harness_ = std::make_unique<Harness>(std::move(s));
    return *harness_;
  }

  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::postgres::Service> db_service_;
  std::shared_ptr<nlpgo::Client> directory_;
  std::shared_ptr<drives::Drives> registry_;
  // The handlers hold a pointer to it, so it is declared before `harness_` and is destroyed after
  // it.
  zdpath::ServicePaths paths_;  // the drive files handlers': the legacy folders
  std::unique_ptr<Harness> harness_;
  std::string owner_, boss_, ann_, bob_, team_drive_;
};

// One request with its expected answer. `user` is an id, empty for a caller who is not signed in,
// and `owner` sets the owner header, which is independent of the id.
struct GuardCase {
  std::string what, method, target, user;
  bool owner;
  int status;
  std::string expect;  // the handler of a 501, else the error message
};

// A 501 here means that the guards let the request through, so the handler name is compared; with
// another status the error message tells which check refused. `what` names the failing row.
void Check(Harness& h, const std::vector<GuardCase>& cases) {
  for (const auto& c : cases) {
    auto r = h.Do(c.method, c.target, c.user, c.owner);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto err = json::parse(r.body, nullptr, false)["err"];
    if (c.status == 501) {
      EXPECT_EQ(err["meta"]["handler"], c.expect) << c.what;
    } else {
      EXPECT_EQ(err["msg"], c.expect) << c.what;
    }
  }
}

TEST_F(V2RouteGuardsTest, ManagerAndOwnerRoutesRefuseBeforeThePlaceholder) {
  auto& h = Serve(false, false);
  // Two refusals with the same status are told apart by their text: the manager guard says
  // "Forbidden", the owner guard "permission denied". So boss passes the first kind and is stopped
  // by the second. The user drive-permissions row is 500 rather than 501 because those handlers
  // are built over the API record even when no option is given.
  Check(h, {
               {"manager route, no user", "GET", "/api/v2/m365-backup/tasks", "", false, 401, "Unauthorized"},
               {"manager route, not a manager", "GET", "/api/v2/m365-backup/tasks", ann_, false, 403, "Forbidden"},
               {"manager route, a manager", "GET", "/api/v2/m365-backup/tasks", boss_, false, 501,
                "m365BackupAPI.GetTasks"},
               {"onedrive group guard, not a manager", "GET", "/api/v2/m365-backup/tasks/t1/users/u1/onedrive", ann_,
                false, 403, "Forbidden"},
               {"onedrive version, a manager", "GET",
                "/api/v2/m365-backup/tasks/t1/users/u1/onedrive/versions/3/files/i9/content", boss_, false, 501,
                "m365BackupAPI.DownloadOneDriveFile"},
               {"both lock deletes, one handler", "DELETE", "/api/v2/m365-backup/tasks/t1/protection/locks", boss_,
                false, 501, "m365BackupAPI.DeleteProtectionLock"},
               {"both lock deletes, one handler", "DELETE", "/api/v2/m365-backup/tasks/t1/protection/locks/l1",
                boss_, false, 501, "m365BackupAPI.DeleteProtectionLock"},
               {"user versions", "GET", "/api/v2/m365-backup/users/u1/onedrive/versions", boss_, false, 501,
                "m365BackupAPI.GetOneDriveUserVersions"},
               {"eject, not a manager", "DELETE", "/api/v1/drives/" + team_drive_ + "/eject", ann_, false, 403,
                "Forbidden"},
               {"eject, a manager", "DELETE", "/api/v2/drives/" + team_drive_ + "/eject", boss_, false, 501,
                "drivesAPI.EjectDrive"},
               {"group drive permissions, not a manager", "POST", "/api/v2/groups/g1/drive-permissions", ann_, false,
                403, "Forbidden"},
               {"user drive permissions, a manager, no user id", "POST", "/api/v2/users/u1/drive-permissions", boss_,
                false, 500, "Internal Server Error"},
               {"rsync settings, not a manager", "PATCH", "/api/v2/services/rsync/settings", ann_, false, 403,
                "Forbidden"},
               {"alarm reset, a manager", "GET", "/api/v2/alarms/reset", boss_, false, 501, "alarmV2API.reset"},
               {"deduplication, a manager", "GET", "/api/v2/drives/deduplication-ratio-estimations", boss_, false,
                403, "permission denied"},
               {"deduplication, the owner", "DELETE", "/api/v2/drives/d1/deduplication-ratio-estimations/t1", owner_,
                true, 501, "drivesAPI.DeleteDeduplicationRatioEstimation"},
               {"file sharing switch, a manager", "POST", "/api/v1/file-sharing/enable", boss_, false, 403,
                "permission denied"},
               {"file sharing switch, the owner", "DELETE", "/api/v1/file-sharing/disable", owner_, true, 501,
                "fileSharingAPI.disableFileSharing"},
               {"storage cache, a manager", "POST", "/api/v2/storage/zfs/pools/cache", boss_, false, 403,
                "permission denied"},
               {"storage cache, the owner", "POST", "/api/v2/storage/zfs/cache-slots/1/erase", owner_, true, 501,
                "storageV2API.eraseCacheSlot"},
           });
}

TEST_F(V2RouteGuardsTest, InstantSupportIssuesAreForManagersOnly) {
  auto manager = SupportManager();
  const std::string key = manager->Collect();
  // Collecting runs in the background, so this polls: 2000 rounds of 5 ms, about ten seconds at
  // most. Running out of rounds is not reported here; the check for "ready" further down fails
  // instead.
  for (int i = 0; i < 2000 && manager->List().front().state == instantsupport::kStateCollecting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto& h = Serve(false, false, false, SupportAPI(manager));
  const std::string issues = "/api/v2/instant-support-issues";
  // Ann is refused with a key that exists, so the guard runs ahead of the lookup. For boss, the
  // key with ".." in front is rejected by its form (400), while a well-formed key that names
  // nothing is a 404.
  Check(h, {
               {"list, no user", "GET", issues, "", false, 401, "Unauthorized"},
               {"list, not a manager", "GET", issues, ann_, false, 403, "Forbidden"},
               {"delete, not a manager", "DELETE", issues + "/" + key, ann_, false, 403, "Forbidden"},
               {"delete, a malformed key", "DELETE", issues + "/.." + key, boss_, false, 400, "invalid issue key"},
               {"delete, no such issue", "DELETE", issues + "/20200101T000000000Z-00000000", boss_, false, 404,
                "issue not found"},
           });
  auto list = h.Do("GET", issues, boss_);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto body = json::parse(list.body);
  // Exactly one issue, which holds because no other test in this process collects into the shared
  // folder.
  ASSERT_EQ(body.size(), 1u) << list.body;
  EXPECT_EQ(body[0]["key"], key);
  EXPECT_EQ(body[0]["state"], "ready");
  EXPECT_GT(body[0]["size"].get<std::int64_t>(), 0);
  EXPECT_EQ(h.Do("DELETE", issues + "/" + key, boss_).status, 204);
  // The second delete of the same key must be a 404, which proves that the first 204 really
  // removed the issue. The list afterwards is an empty array, not null.
  EXPECT_EQ(h.Do("DELETE", issues + "/" + key, boss_).status, 404);
  EXPECT_EQ(json::parse(h.Do("GET", issues, boss_).body), json::array());
  std::filesystem::remove_all(manager->Config().dir);
}

TEST_F(V2RouteGuardsTest, DriveRoutesCheckThePermissionOnBothPrefixes) {
  auto& h = Serve(false, false);
  // A well-formed id that belongs to no drive. The guard answers 404 for it, whereas a drive that
  // exists but is closed to the user gives 403.
  const std::string none = model::Uuid::NewRandom().String();
  for (std::string prefix : {"/api/v1/drives/", "/api/v2/drives/"}) {
    const std::string drive = prefix + team_drive_;
    // The viewer gets through to reading, listing and restoring, and is refused for uploads,
    // deletes and settings. "a%252Fb.txt" decodes once to "a%2Fb.txt", which still has no slash,
    // so it stays one path segment and matches the item route.
    Check(h, {
                 {"viewer reads a file", "GET", drive + "/files/a%252Fb.txt", ann_, false, 501,
                  "driveFilesAPI.GetFileInfo"},
                 {"viewer lists children", "GET", drive + "/files/dir/children", ann_, false, 501,
                  "driveFilesAPI.ListChildren"},
                 {"viewer restores", "POST", drive + "/files/f/restore", ann_, false, 501,
                  "driveFilesAPI.RestoreFile"},
                 {"viewer uploads", "POST", drive + "/files/f", ann_, false, 403, "Forbidden"},
                 {"viewer deletes", "DELETE", drive + "/files/f", ann_, false, 403, "Forbidden"},
                 {"viewer manages members", "POST", drive + "/members", ann_, false, 403, "Forbidden"},
                 {"viewer formats", "POST", drive + "/format", ann_, false, 403, "Forbidden"},
                 {"viewer sets group permissions", "POST", drive + "/group-permissions", ann_, false, 403,
                  "Forbidden"},
                 {"no member reads a file", "GET", drive + "/files/f", bob_, false, 403, "Forbidden"},
                 {"unknown drive", "GET", prefix + none + "/files/f", ann_, false, 404, "drive not found"},
                 {"drive itself needs no permission", "GET", drive, bob_, false, 501, "drivesAPI.GetDrive"},
             });
  }
}

// With the drive files handlers, their routes run the drive guard, then the
// request frame; the other item routes keep their placeholders.
TEST_F(V2RouteGuardsTest, ServedDriveFileRoutesRunGuardThenFrame) {
  model::SharedDrive nfs;
  nfs.name = "nfs";
  nfs.settings = {10, "pool-a"};
  // Marks the drive as NFS isolated. Ann is made a viewer of it below, so that her 403 on the item
  // info comes from the isolation and not from a missing role.
  nfs.nfs_isolated = true;
  model::CreateSharedDrive(*handle_, nfs);
  model::SharedDrivesUsersRoles r{nfs.basic.id, model::Uuid::MustParse(ann_), model::RoleViewerID};
  model::CreateSharedDrivesUsersRoles(*handle_, r);
  auto& h = Serve(false, false, true);
  for (std::string prefix : {"/api/v1/drives/", "/api/v2/drives/"}) {
    const std::string drive = prefix + team_drive_;
    const std::string isolated = prefix + nfs.basic.id.String();
    // The bad snapshotId (".." or an encoded slash) works as a probe: the request frame rejects it
    // with 400 "invalid file path", so a 400 means the drive guard has already passed, and a 403
    // means the guard refused before the frame ran.
    Check(h, {
                 // Only the activity feed passes the NFS isolation.
                 {"isolated, item info", "GET", isolated + "/files/f?snapshotId=..", ann_, false, 403, "Forbidden"},
                 {"isolated, activities", "GET", isolated + "/files/f/activities?snapshotId=..", ann_, false, 400,
                  "invalid file path"},
                 {"viewer, item info", "GET", drive + "/files/f?snapshotId=..", ann_, false, 400, "invalid file path"},
                 {"viewer, listing", "GET", drive + "/files/f/children?snapshotId=a%2Fb", ann_, false, 400,
                  "invalid file path"},
                 {"no member, item info", "GET", drive + "/files/f?snapshotId=..", bob_, false, 403, "Forbidden"},
                 {"viewer uploads", "POST", drive + "/files/f", ann_, false, 403, "Forbidden"},
                 {"viewer, content", "GET", drive + "/files/f/content?snapshotId=..", ann_, false, 400,
                  "invalid file path"},
                 {"viewer deletes", "DELETE", drive + "/files/f", ann_, false, 403, "Forbidden"},
                 {"viewer, activities", "GET", drive + "/files/f/activities?snapshotId=..", ann_, false, 400,
                  "invalid file path"},
                 {"no member, activities", "GET", drive + "/files/f/activities", bob_, false, 403, "Forbidden"},
                 // The frame's answer, not a failed permission check.
                 {"unknown drive", "GET", prefix + model::Uuid::NewRandom().String() + "/files/f", ann_, false, 404,
                  "drive not found"},
                 {"drive id mydrive", "DELETE", prefix + "mydrive/files/f", ann_, false, 404, "drive not found"},
             });
  }
}

TEST_F(V2RouteGuardsTest, IscsiRoutesAreRefusedOnAConsoleWithoutIt) {
  const std::string no_iscsi = "iSCSI functionality is not supported on this system";
  {
    // This reference lives in an inner block because the Serve call below destroys the harness it
    // refers to.
    auto& h = Serve(false, false);
    // The caller without a user also gets 403 with the iSCSI text, not 401, so the support check
    // comes before the sign-in check.
    Check(h, {
                 {"without iSCSI, a manager", "GET", "/api/v2/iscsi/luns", boss_, false, 403, no_iscsi},
                 {"without iSCSI, nobody", "DELETE", "/api/v2/iscsi/host-groups/h1", "", false, 403, no_iscsi},
             });
  }
  auto& h = Serve(true, false);
  // With iSCSI present the support check passes and the manager guard decides: ann is refused, and
  // boss reaches the placeholder.
  Check(h, {
               {"with iSCSI, not a manager", "POST", "/api/v2/iscsi/luns", ann_, false, 403, "Forbidden"},
               {"with iSCSI, a manager", "PATCH", "/api/v2/iscsi/host-groups/h1", boss_, false, 501,
                "iscsiAPI.updateHostGroup"},
           });
}

TEST_F(V2RouteGuardsTest, CloudBackupRoutesNeedTheService) {
  {
    auto& h = Serve(false, false);
    // The manager is refused with 503 although his rights suffice: what is missing is the service,
    // not a permission.
    Check(h, {{"no service, a manager", "GET", "/api/v2/remote-backup/tasks/t1/ncs/versions", boss_, false, 503,
               "ncs service not configured"}});
  }
  auto& h = Serve(false, true);
  // With the service reported as present, the manager guard becomes visible: ann is refused and
  // boss gets through to the handler name.
  Check(h, {
               {"service, not a manager", "DELETE", "/api/v2/remote-backup/archives/a1", ann_, false, 403,
                "Forbidden"},
               {"service, a manager", "GET", "/api/v2/remote-backup/tasks/t1/ncs/versions/3/drives/d1/files/i1/content",
                boss_, false, 501, "ncsbackupAPI.DownloadFile"},
               {"offsite notice stays outside the group", "GET", "/api/v2/norvi-cloud-storage/offsite-notice", boss_,
                false, 501, "ncsbackupAPI.GetOffsiteNotice"},
               {"cloud storage info", "GET", "/api/v2/norvi-cloud-storage/u1/info", ann_, false, 403, "Forbidden"},
           });
}

}  // namespace
}  // namespace sundrel::api::v2routes
