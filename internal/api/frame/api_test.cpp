/*
 * Tests the API over real HTTP requests: v2 routing in both ways of serving, time formats, the
 * hook server's answers and the keeping of collaborators. Harness builds an API around recording
 * doubles, registers the routes and starts a test server; the tests then send requests through Do
 * and Hook and compare statuses, bodies and recorded calls. Registrars notes in the caller's
 * vector which registrars ran and in what order. The hook server listens on port 0 by default, so
 * its real port is read back from the server.
 */
#include "internal/api/frame/api.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/middleware/request_logger.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::api::frame {
namespace {

namespace srv = vask::http::server;
using vask::http::router::GroupContext;
using vask::http::router::RouteGroup;

// One object plays both logger roles: Format keeps a copy of the whole entry, so tests can filter
// by level, and Write drops the text. The lock is there because entries may arrive from server
// threads while the test reads.
class Capture : public vask::logger::Formatter, public vask::logger::Writer {
 public:
  std::string Format(vask::logger::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    return e.message + "\n";
  }
  void Write(std::string_view) override {}
  std::vector<vask::logger::Entry> Entries(vask::logger::Level level) {
    std::lock_guard lock(mu_);
    std::vector<vask::logger::Entry> out;
    for (const auto& e : entries_) {
      if (e.level == level) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<vask::logger::Entry> entries_;
};

// Writes down which member a route called and with which volume, which proves that each route is
// bound to the right one. Hooks run on the hook server's threads and Calls on the test's, hence
// the lock.
class RecordingHooks : public FirmwareHooks {
 public:
  void USBMountBottom(const HookRequest& r) override { Record("usbMountBottom", r); }
  void USBUmountTop(const HookRequest& r) override { Record("usbUmountTop", r); }
  void USBUmountBottom(const HookRequest& r) override { Record("usbUmountBottom", r); }
  void VolUmountTop(const HookRequest& r) override { Record("volUmountTop", r); }
  void VolUmountBottom(const HookRequest& r) override { Record("volUmountBottom", r); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(const std::string& name, const HookRequest& r) {
    std::lock_guard lock(mu_);
    // Only the first volume is kept: "volUmountTop:pool-1", or "volUmountTop:" when the list is
    // empty.
    calls_.push_back(name + ":" + (r.volumes.empty() ? "" : r.volumes[0]));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The API behind a real internal server: the request logger, then "/api"
// handed to the mounted engine, or (one pass) the internal router that
// serves the v2 routes among its own.
struct Harness {
  // Members are destroyed in reverse order: the test server goes first, then the router and the
  // API whose handlers it calls, and the hooks and log last. Keep the order when adding one.
  std::shared_ptr<Capture> log = std::make_shared<Capture>();
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::unique_ptr<API> api;
  srv::Handler mounted;
  std::unique_ptr<vask::http::router::DocRouter> internal;
  std::unique_ptr<srv::testing::TestServer> server;

  // Port 0 lets the system pick a free port, so harnesses do not collide. Without with_hooks the
  // API gets a null hook object, and one_pass chooses the internal router over the mounted engine.
  Harness(nlohmann::json config, RouteRegistrars reg, std::string hook_addr = "127.0.0.1:0", bool with_hooks = true,
          bool one_pass = false) {
    Collaborators c;
    // Only the API's own logger writes into the capture; the request logger below gets default
    // loggers, so its lines do not disturb the counts.
    c.api_logger = vask::logger::Logger(vask::logger::Level::kDebug, log, log);
    c.hook_addr = std::move(hook_addr);
    if (with_hooks) c.firmware_hooks = hooks;
    // Each checker knows one name the other does not, so sending a pool to a USB route shows which
    // checker the route asks.
    c.known_pool_volume = [](std::string_view v) { return v == "pool-1"; };
    c.known_usb_volume = [](std::string_view v) { return v == "usb-A"; };
    api = New(std::move(c));
    auto logger = middleware::RequestLoggerMiddleware(vask::logger::Logger(), vask::logger::Logger());
    if (one_pass) {
      internal = vask::http::router::New("/api");
      internal->Use(logger);
      // The routes land in the router's own engine, so serving that engine's handler covers them.
      RegisterV2Handlers(*api, *internal, config, reg);
      server = std::make_unique<srv::testing::TestServer>(internal->Router().AsHandler());
      return;
    }
    // The callback accepts the handler only under "/api". Under another prefix mounted would stay
    // empty and requests would end in the 418 below.
    RegisterV2Handlers(
        *api, [this](std::string_view prefix, srv::Handler h) { if (prefix == "/api") mounted = std::move(h); },
        config, reg);
    // This handler and the mount callback capture this, so a Harness has to stay where it was
    // built.
    server = std::make_unique<srv::testing::TestServer>(logger([this](srv::ResponseWriter& w, srv::Request& r) {
      if (r.path.rfind("/api/", 0) == 0 && mounted) return mounted(w, r);
      // A status the API does not use in these tests, which tells a request that never reached the
      // engine from the engine's own 404.
      w.WriteHeader(418);
    }));
  }
  srv::testing::ClientResponse Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return srv::testing::Do(server->Port(), method, target, {}, body);
  }
  // Needs a hook server that started: HookServer() is null otherwise and is dereferenced here.
  srv::testing::ClientResponse Hook(std::string_view method, std::string_view target, std::string_view body) {
    return srv::testing::Do(api->HookServer()->Port(), method, target, {}, body);
  }
};

// The lambdas keep the pointer, so the vector must still exist whenever a Harness registers them.
// file_system_type stays empty here, which leaves zfs uncalled until a test sets it.
RouteRegistrars Registrars(std::vector<std::string>* called) {
  RouteRegistrars r;
  r.testing = [called](API&, RouteGroup& root) {
    called->push_back("testing");
    root.Group("/testing").GET("/fake-system-events", {[](GroupContext& c) { c.Writer().WriteHeader(200); }});
  };
  r.groups.push_back([called](API&, RouteGroup& root) {
    called->push_back("groups");
    auto& g = root.Group("/v2/things");
    // Echoes the parameter, so a request for t1 proves by its body that the path segment was
    // bound.
    g.GET("/:thingId", {[](GroupContext& c) { c.Writer().WriteHeader(200); c.Writer().Write(c.Param("thingId")); }});
    g.GET("/:thingId/files/*path", {[](GroupContext& c) { c.Writer().WriteHeader(200); }});
  });
  r.zfs = [called](API&, RouteGroup&) { called->push_back("zfs"); };
  r.iscsi = [called](API&, RouteGroup& root) {
    called->push_back("iscsi");
    root.Group("/v2/iscsi").GET("", {[](GroupContext& c) { c.Writer().WriteHeader(200); }});
  };
  return r;
}

TEST(V2Engine, UnmatchedPathsAndMethodsAnswerRouteNotFound) {
  for (bool one_pass : {false, true}) {
    SCOPED_TRACE(one_pass ? "one pass" : "mounted");
    std::vector<std::string> called;
    Harness h(nlohmann::json::object(), Registrars(&called), "127.0.0.1:0", true, one_pass);
    // An empty configuration and an empty file-system type leave out testing and zfs.
    EXPECT_EQ(called, (std::vector<std::string>{"groups", "iscsi"}));
    if (one_pass) EXPECT_EQ(&h.api->Engine(), &h.internal->Router());
    auto ok = h.Do("GET", "/api/v2/things/t1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "t1");
    // Compared as parsed JSON, so the order of keys does not matter.
    const nlohmann::json want = nlohmann::json::parse(R"({"err":{"msg":"route not found","code":"ErrNotFound"}})");
    // Three kinds of miss: a path nobody registered, a known path with another method, which gets
    // 404 and not 405, and a testing route that is switched off.
    for (auto [method, target] : {std::pair{"GET", "/api/nothing/here"}, {"DELETE", "/api/v2/things/t1"},
                                  {"GET", "/api/testing/fake-system-events"}}) {
      auto r = h.Do(method, target);
      EXPECT_EQ(r.status, 404) << method << " " << target;
      EXPECT_EQ(nlohmann::json::parse(r.body), want) << method << " " << target;
    }
    // The checks below ask the internal router, which exists only in one pass.
    if (!one_pass) continue;
    // Every v2 answer, the route's, its slash redirect's and the no-route
    // chain's, may block, as the catch-all route that served them did.
    for (auto [method, target] : {std::pair{"GET", "/api/v2/things/t1"}, {"GET", "/api/v2/things/t1/"},
                                  {"DELETE", "/api/v2/things/t1"}, {"GET", "/api/nothing"}}) {
      EXPECT_TRUE(h.internal->Router().MayBlock(srv::testing::NewRequest(method, target))) << method << " " << target;
    }
    // The counterpart: a doubled slash after the prefix and a path outside "/api" must not be
    // marked as blocking.
    EXPECT_FALSE(h.internal->Router().MayBlock(srv::testing::NewRequest("GET", "/api//v2/things/t1")));
    EXPECT_FALSE(h.internal->Router().MayBlock(srv::testing::NewRequest("GET", "/other")));
  }
}

TEST(V2Engine, TestingAndZFSSwitches) {
  std::vector<std::string> called;
  auto reg = Registrars(&called);
  reg.file_system_type = "ZFS";
  Harness h(nlohmann::json{{"testing", true}}, reg);
  // Pins the order of registration, not just the set of registrars.
  EXPECT_EQ(called, (std::vector<std::string>{"testing", "groups", "zfs", "iscsi"}));
  EXPECT_EQ(h.Do("GET", "/api/testing/fake-system-events").status, 200);

  // Both harnesses append to the same vector, so it is emptied in between.
  called.clear();
  reg.file_system_type = "Btrfs";
  Harness b(nlohmann::json{{"testing", "yes"}}, reg);  // not a boolean: off
  EXPECT_EQ(called, (std::vector<std::string>{"groups", "iscsi"}));
}

TEST(V2Engine, RoutePathsAreNormalisedWithoutPrefix) {
  std::vector<std::string> called;
  Harness h(nlohmann::json::object(), Registrars(&called));
  // Paths come in registration order, with "/api" cut off, ":thingId" turned into "{id}" and
  // "*path" into "{path}".
  EXPECT_EQ(h.api->AllRoutePaths(),
            (std::vector<std::string>{"/v2/things/{id}", "/v2/things/{id}/files/{path}", "/v2/iscsi"}));
}

// A handler that builds its tree and answers through RespondJSON writes its
// times in the request's format, for any v2 route.
TEST(V2Engine, AnswersWriteTimesInTheRequestsFormat) {
  std::vector<std::string> called;
  auto reg = Registrars(&called);
  // Filled while the routes are registered and read by the handler through a reference, so it is
  // declared ahead of the harnesses that use it.
  std::shared_ptr<ApiBase> base;
  reg.groups.push_back([&base](API& api, RouteGroup& root) {
    base = api.Base();
    root.Group("/v2/clock").GET("", {[&base](GroupContext& c) {
      // One second after the epoch reads differently in every unit: 1, 1000 or 1000000.
      const JsonTime one_second{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1))};
      // The tree is built inside the handler, while the request's format is attached; the time in
      // the list shows that nested values follow it too.
      base->RespondJSON(c, 200, nlohmann::json{{"at", one_second}, {"list", {one_second}}});
    }});
  });
  for (bool one_pass : {false, true}) {
    SCOPED_TRACE(one_pass ? "one pass" : "mounted");
    Harness h(nlohmann::json::object(), reg, "127.0.0.1:0", true, one_pass);
    // The cases show that the header wins over the query, that an unknown name such as "UNIX"
    // gives the text form even with no query to fall back on, and that the query key is matched by
    // case.
    struct Case {
      std::string target, header, want;
    } cases[] = {
        {"/api/v2/clock", "unixMilli", R"({"at":1000,"list":[1000]})"},
        {"/api/v2/clock", "UNIX", R"({"at":"1970-01-01T00:00:01Z","list":["1970-01-01T00:00:01Z"]})"},
        {"/api/v2/clock?X-Time-Format=unix", "", R"({"at":1,"list":[1]})"},
        {"/api/v2/clock?X-Time-Format=unix", "unixMicro", R"({"at":1000000,"list":[1000000]})"},
        {"/api/v2/clock?x-time-format=unix", "", R"({"at":"1970-01-01T00:00:01Z","list":["1970-01-01T00:00:01Z"]})"},
        {"/api/v2/clock", "", R"({"at":"1970-01-01T00:00:01Z","list":["1970-01-01T00:00:01Z"]})"},
    };
    for (const auto& tc : cases) {
      srv::Headers headers;
      // An empty header in a case means that none is sent.
      if (!tc.header.empty()) headers.Set("X-Time-Format", tc.header);
      auto r = srv::testing::Do(h.server->Port(), "GET", tc.target, headers);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, tc.want) << tc.target << " " << tc.header;
    }
  }
  // Outside a request nothing is attached.
  EXPECT_EQ(EncodeJSON(nlohmann::json(JsonTime{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1))})),
            R"("1970-01-01T00:00:01Z")");
}

TEST(HookServer, AcceptsOnlyKnownVolumesAndPostOnThe5Routes) {
  std::vector<std::string> called;
  Harness h(nlohmann::json::object(), Registrars(&called));
  ASSERT_NE(h.api->HookServer(), nullptr);
  // The first two cases reach a hook. The others stop earlier: at the volume check, at parsing, or
  // at the engine for a wrong method or path.
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"POST", "/firmware-hooks/volume/umount-top", R"({"volumes":["pool-1"]})", 200},
      {"POST", "/firmware-hooks/usbvolume/mount-bottom", R"({"volumes":["usb-A"],"media_type":"usb"})", 200},
      {"POST", "/firmware-hooks/volume/umount-bottom", R"({"volumes":["../etc"]})", 404},
      {"POST", "/firmware-hooks/usbvolume/umount-top", R"({"volumes":["pool-1"]})", 404},  // a pool is no USB volume
      {"POST", "/firmware-hooks/volume/umount-top", R"({"volumes":["pool-1","other"]})", 404},
      {"POST", "/firmware-hooks/volume/umount-top", "not json", 400},
      {"GET", "/firmware-hooks/volume/umount-top", "", 404},
      {"POST", "/firmware-hooks/other", "{}", 404},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(h.Hook(tc.method, tc.target, tc.body).status, tc.status) << tc.method << " " << tc.target << " " << tc.body;
  }
  // The list is exact, so it also proves that no refused request called a hook, not even for the
  // known pool-1 sent along with "other".
  EXPECT_EQ(h.hooks->Calls(), (std::vector<std::string>{"volUmountTop:pool-1", "usbMountBottom:usb-A"}));
}

TEST(HookServer, WithoutTheHookHandlerAKnownVolumeIsNotASuccess) {
  std::vector<std::string> called;
  Harness h(nlohmann::json::object(), Registrars(&called), "127.0.0.1:0", false);
  EXPECT_EQ(h.Hook("POST", "/firmware-hooks/volume/umount-top", R"({"volumes":["pool-1"]})").status, 503);
}

TEST(HookServer, TakenAddressLogsOneErrorAndTheV2APIStillAnswers) {
  // Holds its port until the test ends, so the hook server cannot bind the same address.
  srv::testing::TestServer taken([](srv::ResponseWriter& w, srv::Request&) { w.WriteHeader(200); });
  std::string addr = "127.0.0.1:" + std::to_string(taken.Port());
  std::vector<std::string> called;
  Harness h(nlohmann::json::object(), Registrars(&called), addr);
  EXPECT_EQ(h.api->HookServer(), nullptr);
  auto errors = h.log->Entries(vask::logger::Level::kError);
  // ASSERT stops the test here, because the next line reads errors[0].
  ASSERT_EQ(errors.size(), 1u);
  // Only the start is compared; the rest is the system's own error text.
  EXPECT_EQ(errors[0].message.rfind("firmware hook server on " + addr + " run failed: ", 0), 0u) << errors[0].message;
  EXPECT_EQ(h.Do("GET", "/api/v2/things/t2").status, 200);
}

TEST(New, TheAPIHoldsTheCollaboratorsItWasGiven) {
  Collaborators c;
  // Counts the calls of the handle function. It must read 1 after the single call below, which
  // shows that New did not call it.
  int opened = 0;
  c.raw_db = [&opened] {
    ++opened;
    return std::shared_ptr<vask::database::DB>();
  };
  c.manifest_config = nlohmann::json{{"name", "sundrel"}};
  auto api = New(std::move(c));
  // The handle function is handed on as it was given.
  ASSERT_TRUE(api->Deps().raw_db);
  EXPECT_EQ(api->Deps().raw_db(), nullptr);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(api->Deps().manifest_config.Json().value("name", ""), "sundrel");
  // A section that was never set reads as null, as an absent one does.
  EXPECT_TRUE(api->Deps().blacklist.Json().is_null());
}

}  // namespace
}  // namespace sundrel::api::frame
