// The iSCSI routes over real sockets: the guard order with the real iSCSI
// guard, the path-id check before the body, the error table of every
// handler, the busy answer, the acting user and the answers' shapes, with a
// service of fixed answers behind the handlers (and the no-op service).
#include "internal/api/iscsiapi/iscsiapi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/guards/guards.h"
#include "internal/api/iscsiapi/errors.h"
#include "internal/iscsi/errors.h"
#include "orvane/auth/user.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::iscsiapi {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;
using vask::errors::Error;

// Kept in the lower-case form that String() gives, because tests compare these constants with
// formatted ids and with JSON text. AnswersKeepTheirBytes spells both this id and the group id out
// again in its expected bytes, so they change together.
constexpr const char* kLUNID = "3f0c2a1e-58b4-4d6e-9a7b-0c1d2e3f4a5b";
constexpr const char* kGroupID = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// The user Do sends unless a test names another. The fixture's user_details echoes the id it is
// asked for, so finding this value in an option record shows that the handler looked up the
// logged-in user.
constexpr const char* kUserID = "00000000-0000-4000-8000-000000000001";

// Records every call with its options and throws `fail` when set.
class FakeService final : public iscsi::ISCSIService {
 public:
  // Stays set until a test replaces it, so one assignment covers a whole loop of requests.
  std::optional<Error> fail;
  // Holds the method name, followed by the id where the method takes one as its own argument. The
  // delete calls carry theirs inside the options, so they appear as the bare name. Tests that
  // expect a refusal check that this is empty, which shows the request stopped before the service.
  std::vector<std::string> calls;
  // Each record keeps the options of the last successful call. It stays empty when the handler
  // never reached the service or when the call threw.
  std::optional<iscsi::CreateLunOptions> created_lun;
  std::optional<iscsi::UpdateLUNOptions> updated_lun;
  std::optional<iscsi::DeleteLunOptions> deleted_lun;
  std::optional<iscsi::CreateHostGroupOptions> created_group;
  std::optional<iscsi::UpdateHostGroupOptions> updated_group;
  std::optional<iscsi::DeleteHostGroupOptions> deleted_group;
  // The argument is itself optional, so an empty value here means either that ListLUNs was not
  // reached or that it was called without options.
  std::optional<iscsi::ListLunsOptions> list_opts;
  // One LUN answers create, get and update alike and is the only element of the list, whatever the
  // request asked for. Tests change it to steer the answer's content.
  iscsi::LUN lun;
  iscsi::HostGroup group;

  iscsi::HostGroup CreateHostGroup(const vask::ctx::Context&, iscsi::CreateHostGroupOptions o) override {
    Call("CreateHostGroup");
    created_group = o;
    return group;
  }
  iscsi::LUN CreateLUN(const vask::ctx::Context&, const iscsi::CreateLunOptions& o) override {
    Call("CreateLUN");
    created_lun = o;
    return lun;
  }
  void DeleteHostGroup(const vask::ctx::Context&, const iscsi::DeleteHostGroupOptions& o) override {
    Call("DeleteHostGroup");
    deleted_group = o;
  }
  void DeleteLUN(const vask::ctx::Context&, const iscsi::DeleteLunOptions& o) override {
    Call("DeleteLUN");
    deleted_lun = o;
  }
  // The overrides that no route test counts on, this one, Init, OnStoragePoolReady, Shutdown and
  // UnmountLUNsByPoolID, bypass Call: they leave no trace and do not throw `fail`.
  std::vector<iscsi::SessionInfo> GetAllSessions(const vask::ctx::Context&) override { return {}; }
  iscsi::HostGroup GetHostGroup(const vask::ctx::Context&, const model::Uuid& id) override {
    Call("GetHostGroup " + id.String());
    return group;
  }
  iscsi::LUN GetLUN(const vask::ctx::Context&, const model::Uuid& id) override {
    Call("GetLUN " + id.String());
    return lun;
  }
  void Init() override {}
  std::vector<iscsi::HostGroup> ListHostGroups(const vask::ctx::Context&) override {
    Call("ListHostGroups");
    return {group};
  }
  std::vector<iscsi::LUN> ListLUNs(const vask::ctx::Context&,
                                   const std::optional<iscsi::ListLunsOptions>& o) override {
    Call("ListLUNs");
    list_opts = o;
    return {lun};
  }
  ::sundrel::storage::multipool::OnStoragePoolReadyFn OnStoragePoolReady() override { return {}; }
  void Shutdown() override {}
  void UnmountLUNsByPoolID(const vask::ctx::Context&, const std::string&) override {}
  iscsi::HostGroup UpdateHostGroup(const vask::ctx::Context&, const model::Uuid& id,
                                   iscsi::UpdateHostGroupOptions o) override {
    Call("UpdateHostGroup " + id.String());
    updated_group = o;
    return group;
  }
  iscsi::LUN UpdateLUN(const vask::ctx::Context&, const model::Uuid& id, const iscsi::UpdateLUNOptions& o) override {
    Call("UpdateLUN " + id.String());
    updated_lun = o;
    return lun;
  }

 private:
  // Every recording override calls this first, before it stores its options. The name is pushed
  // before the throw, so a failing call still shows up in `calls` while its option record keeps
  // the earlier value.
  void Call(std::string what) {
    calls.push_back(std::move(what));
    if (fail) throw *fail;
  }
};

// The routes as the v2 table registers them, behind a stand-in of the
// framework's authentication ("X-UserId" names the user). "X-Manager: 1"
// passes the manager check; without it the real manager guard runs, which
// has no database here (401 without a user, 500 with one).
class ISCSIRoutesTest : public ::testing::Test {
 protected:
  // Runs before the first Do builds the server, so the handlers and guards are made over a base
  // that already has its logger. Tests can still overwrite the LUN and the group afterwards,
  // because the fake reads them on each call.
  void SetUp() override {
    base_->logger = log_.Logger();
    svc_->lun.id = model::Uuid::MustParse(kLUNID);
    svc_->lun.name = "lun1";
    svc_->lun.quota_gb = 10;
    svc_->lun.provision_type = "thin";
    svc_->lun.host_group_ids = {model::Uuid::MustParse(kGroupID)};
    svc_->lun.status = "optimal";
    svc_->group.id = model::Uuid::MustParse(kGroupID);
    svc_->group.name = "esx";
    svc_->group.target_iqn = "iqn.2026-01.com.example:t1";
    svc_->group.initiators = {{"iqn.1998-01.com.vmware:h1", "vmware_esxi"}};
  }

  void Serve(std::shared_ptr<iscsi::ISCSIService> service) {
    api_ = New({.base = base_, .service = std::move(service), .user_details = [this](const model::Uuid& id) {
                  // Read on every lookup, so a test can switch the failure on and off between
                  // requests to the running server.
                  if (details_fail_) throw vask::errors::NotFound("user " + id.String());
                  model::User u;
                  u.basic.id = id;
                  u.username = "ann";
                  return u;
                }});
    guards::Guards g(base_, {.iscsi_supported = [this] { return supported_; }});
    // Captures the guards by value, because the middleware is run by requests that come after this
    // function has returned.
    auto manager = [g](vask::http::router::GroupContext& c) {
      if (c.Req().headers.Get("X-Manager") == "1") return c.Next();
      g.ManagerOnlyMiddleware(c);
    };
    // The support check sits on the parent group and the manager check on the two subgroups. That
    // nesting gives the order in which a request without iSCSI gets 403 even when it has no user.
    auto& iscsi = engine_.Group("/api/v2/iscsi", {g.IscsiSupportedOnlyMiddleware()});
    RegisterV2ISCSI(iscsi.Group("/luns", {manager}), iscsi.Group("/host-groups", {manager}), api_);
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // The user must be in the context before the engine runs, since guards and handlers read it
      // from there. WithValue returns a new context, so the result is assigned back to the
      // request. An empty or missing header leaves the request anonymous.
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      engine_.ServeHTTP(w, r);
    });
  }

  struct Answer {
    int status = 0;
    json body;
    std::string raw;
    srv::Headers headers;
    // A body that is empty, is not JSON or has no "err" object key gives an empty string instead
    // of an exception, so a wrong answer shows up as a failed expectation.
    std::string msg() const { return body.is_object() && body.contains("err") ? body["err"].value("msg", "") : ""; }
    std::string code() const { return body.is_object() && body.contains("err") ? body["err"].value("code", "") : ""; }
  };
  // Sends one request and splits the answer into status, parsed body, raw bytes and headers. By
  // default it comes from a logged-in manager; `manager` false drops the shortcut header so the
  // real guard decides, and an empty `user` makes the request anonymous.
  Answer Do(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
            bool manager = true, const std::string& user = kUserID) {
    // The server starts with the first request, which leaves a test room to set flags such as
    // supported_ or to call Serve with its own service beforehand.
    if (!server_) Serve(svc_);
    srv::Headers h;
    if (!user.empty()) h.Set("X-UserId", user);
    if (manager) h.Set("X-Manager", "1");
    if (body) h.Set("Content-Type", "application/json");
    auto r = srv::testing::Do(server_->Port(), method, target, h, body.value_or(""));
    // With exceptions turned off, the parser returns a discarded value for text that is not JSON,
    // such as the empty body of a 204. `raw` keeps the exact bytes for tests that compare them.
    return {r.status, json::parse(r.body, nullptr, false), r.body, r.headers};
  }

  bool supported_ = true;
  bool details_fail_ = false;
  vask::logger::testing::LogCapture log_;
  std::shared_ptr<frame::ApiBase> base_ = std::make_shared<frame::ApiBase>();
  std::shared_ptr<FakeService> svc_ = std::make_shared<FakeService>();
  std::shared_ptr<const ISCSIAPI> api_;
  vask::http::router::GroupEngine engine_{true};
  // Declared last so that it is destroyed first: its handler uses engine_ and, through it, the
  // other members by way of `this`, and they must outlive it.
  std::unique_ptr<srv::testing::TestServer> server_;
};

// `name` serves only the failure messages. A route without a body is sent without a Content-Type
// as well.
struct Route {
  const char* name;
  const char* method;
  std::string target;
  std::optional<std::string> body;
};

// These two strings must stay above kRoutes, which is built from them: objects at namespace scope
// in one source file are initialized in the order they are defined.
const std::string kLUNs = "/api/v2/iscsi/luns";
const std::string kGroups = "/api/v2/iscsi/host-groups";

// The order is part of the contract. SuccessAnswers, ServiceErrorsPerHandler and
// TheNoOpServiceAnswersThroughTheTable look up their expectations by position here, so a route
// that is added or moved needs the same change in each of their tables.
const Route kRoutes[] = {
    {"createLUN", "POST", kLUNs, R"({"name":"lun1"})"},
    {"listLUNs", "GET", kLUNs, std::nullopt},
    {"getLUN", "GET", kLUNs + "/" + kLUNID, std::nullopt},
    {"updateLUN", "PATCH", kLUNs + "/" + kLUNID, R"({"quota":5})"},
    {"deleteLUN", "DELETE", kLUNs + "/" + kLUNID, std::nullopt},
    {"createHostGroup", "POST", kGroups, R"({"name":"g"})"},
    {"listHostGroups", "GET", kGroups, std::nullopt},
    {"getHostGroup", "GET", kGroups + "/" + kGroupID, std::nullopt},
    {"updateHostGroup", "PATCH", kGroups + "/" + kGroupID, R"({"enabled":true})"},
    {"deleteHostGroup", "DELETE", kGroups + "/" + kGroupID, std::nullopt},
};

TEST_F(ISCSIRoutesTest, WithoutISCSIEveryRouteIsRefusedBeforeTheManagerCheck) {
  supported_ = false;
  for (const auto& r : kRoutes) {
    // Without the manager header these two users would get 500 and 401 from the manager guard. A
    // 403 for both therefore shows that the support check answered first.
    for (const std::string user : {std::string(kUserID), std::string()}) {
      auto a = Do(r.method, r.target, r.body, false, user);
      EXPECT_EQ(a.status, 403) << r.name << " user '" << user << "'";
      EXPECT_EQ(a.msg(), "iSCSI functionality is not supported on this system") << r.name;
      EXPECT_EQ(a.code(), "ErrForbidden") << r.name;
    }
  }
  EXPECT_TRUE(svc_->calls.empty());
}

TEST_F(ISCSIRoutesTest, TheManagerGuardRunsBeforeEveryHandler) {
  for (const auto& r : kRoutes) {
    // No user at all ends in 401, before the guard needs its database. The same request with a
    // user gets as far as the lookup and ends in 500.
    auto anonymous = Do(r.method, r.target, r.body, false, "");
    EXPECT_EQ(anonymous.status, 401) << r.name;
    EXPECT_EQ(anonymous.msg(), "Unauthorized") << r.name;
    // The check itself fails: no database behind the guard.
    auto unchecked = Do(r.method, r.target, r.body, false);
    EXPECT_EQ(unchecked.status, 500) << r.name;
    EXPECT_EQ(unchecked.msg(), "Internal Server Error") << r.name;
  }
  EXPECT_TRUE(svc_->calls.empty());
}

TEST_F(ISCSIRoutesTest, SuccessAnswers) {
  // By position in kRoutes: the two creates answer 201, the two deletes 204 with no body, the rest
  // 200.
  const int want[] = {201, 200, 200, 200, 204, 201, 200, 200, 200, 204};
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    const auto& r = kRoutes[i];
    auto a = Do(r.method, r.target, r.body);
    EXPECT_EQ(a.status, want[i]) << r.name << ": " << a.raw;
    if (want[i] == 204) EXPECT_EQ(a.raw, "") << r.name;
  }
  auto lun = Do("GET", kLUNs + "/" + kLUNID);
  std::vector<std::string> keys;
  // The fixture's `body` is a plain nlohmann::json, which sorts object keys, so the order of the
  // fields can only be seen by parsing the raw text again with ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(lun.raw);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "storagePoolId", "quota", "provisionType", "dataSync",
                                            "recordSize", "compressionLevel", "usage", "backstoreUsage",
                                            "uncompressedUsage", "reserved", "activeHostInitiators", "hostGroupIds",
                                            "status"}));
  EXPECT_EQ(lun.body["hostGroupIds"], json::array({kGroupID}));
  auto luns = Do("GET", kLUNs);
  // Asserted rather than expected, so that the test stops here instead of indexing into something
  // that is not an array.
  ASSERT_TRUE(luns.body["luns"].is_array());
  EXPECT_EQ(luns.body["luns"][0]["id"], kLUNID);
  ASSERT_TRUE(svc_->list_opts.has_value());
  // A list request without a query asks for every pool and switches on all four expansions.
  EXPECT_FALSE(svc_->list_opts->pool_id.has_value());
  EXPECT_TRUE(svc_->list_opts->expand_active_host_initiators && svc_->list_opts->expand_host_group_ids &&
              svc_->list_opts->expand_status && svc_->list_opts->expand_uncompressed_usage);
  auto groups = Do("GET", kGroups);
  ASSERT_TRUE(groups.body["hostGroups"].is_array());
  EXPECT_EQ(groups.body["hostGroups"][0]["targetIqn"], "iqn.2026-01.com.example:t1");
  EXPECT_EQ(groups.body["hostGroups"][0]["hostInitiators"][0]["os"], "vmware_esxi");
}

// The answers to the byte: the records' field order, <, > and & escaped,
// invalid UTF-8 as U+FFFD, the status and the Content-Type.
TEST_F(ISCSIRoutesTest, AnswersKeepTheirBytes) {
  // The byte 0xFF can never occur in valid UTF-8, so it forces the replacement path, while the
  // other characters cover the three HTML escapes.
  svc_->lun.name = "a<b>&c\xff";
  svc_->group.name = "g\"1\"";
  const std::string lun =
      std::string(R"({"id":"3f0c2a1e-58b4-4d6e-9a7b-0c1d2e3f4a5b","name":"a\u003cb\u003e\u0026c)") + "\xEF\xBF\xBD" +
      R"(","storagePoolId":"","quota":10,"provisionType":"thin","dataSync":"","recordSize":"",)"
      R"("compressionLevel":"","usage":0,"backstoreUsage":0,"uncompressedUsage":0,"reserved":0,)"
      R"("activeHostInitiators":[],"hostGroupIds":["9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"],"status":"optimal"})";
  // GET and POST share the same expected LUN because the fake ignores the posted name. The
  // host-group row also fixes that empty lists are written as [] and a false flag is written out.
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string raw;
  } cases[] = {
      {"GET", kLUNs + "/" + kLUNID, std::nullopt, 200, lun},
      {"POST", kLUNs, R"({"name":"lun1"})", 201, lun},
      {"GET", kGroups, std::nullopt, 200,
       R"({"hostGroups":[{"id":"9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","name":"g\"1\"",)"
       R"("targetIqn":"iqn.2026-01.com.example:t1","enabled":false,"interfaces":[],)"
       R"("hostInitiators":[{"iqn":"iqn.1998-01.com.vmware:h1","os":"vmware_esxi"}],"lunIds":[]}]})"},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.method << " " << c.target;
    EXPECT_EQ(a.raw, c.raw) << c.method << " " << c.target;
  }
}

TEST_F(ISCSIRoutesTest, PathIDsAreCheckedBeforeTheBody) {
  // The two PATCH rows pair a bad id with a body that cannot be parsed. Getting the id's message
  // back shows that the id was checked first.
  const Route bad[] = {
      {"getLUN", "GET", kLUNs + "/lun1", std::nullopt},
      {"updateLUN", "PATCH", kLUNs + "/lun1", "{not json"},
      {"deleteLUN", "DELETE", kLUNs + "/lun1", std::nullopt},
      {"getHostGroup", "GET", kGroups + "/g", std::nullopt},
      {"updateHostGroup", "PATCH", kGroups + "/g", "{not json"},
      {"deleteHostGroup", "DELETE", kGroups + "/g", std::nullopt},
  };
  for (const auto& r : bad) {
    auto a = Do(r.method, r.target, r.body);
    EXPECT_EQ(a.status, 400) << r.name;
    // All targets here have an item part, so "/luns/" with its closing slash is enough to tell the
    // LUN rows from the host-group rows.
    EXPECT_EQ(a.msg(), std::string(r.target).find("/luns/") != std::string::npos ? "invalid LUN id"
                                                                                   : "invalid host group id")
        << r.name;
  }
  EXPECT_TRUE(svc_->calls.empty());
}

TEST_F(ISCSIRoutesTest, MalformedBodies) {
  for (const auto& [method, target, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", kLUNs, "Invalid request body"},
           {"POST", kGroups, "Invalid request body"},
           {"PATCH", kGroups + "/" + kGroupID, "Invalid request body"}}) {
    // The first body is not JSON. The second is, but with wrong types: `quota` trips the LUN
    // create, `enabled` and `lunIds` trip the host-group routes, so one text serves all three
    // targets.
    for (const char* body : {"{not json", R"({"quota":"ten","enabled":"yes","lunIds":"x"})"}) {
      auto a = Do(method, target, std::string(body));
      EXPECT_EQ(a.status, 400) << method << " " << target << " " << body;
      EXPECT_EQ(a.msg(), want) << method << " " << target << " " << body;
    }
  }
  // The LUN update answers with the decoder's own text.
  auto a = Do("PATCH", kLUNs + "/" + kLUNID, std::string(R"({"quota":"ten"})"));
  EXPECT_EQ(a.status, 400);
  // Only the difference from the fixed text and the mention of the field are checked, so the
  // decoder's exact wording may change.
  EXPECT_NE(a.msg(), "Invalid request body");
  EXPECT_NE(a.msg().find("quota"), std::string::npos) << a.msg();
  EXPECT_TRUE(svc_->calls.empty());
}

// Each handler's rows in order; the first matching class wins.
TEST_F(ISCSIRoutesTest, ServiceErrorsPerHandler) {
  // Most of these wrap a service error in further text, so a handler that compared only the
  // outermost error or its message would miss its row.
  const Error invalid = iscsi::InvalidOptions(vask::errors::Invalid("LUN name must not be empty"));
  const Error taken = Error("create", iscsi::ErrNameAlreadyExists());
  const Error conflict = Error("lun 1", iscsi::ErrLUNStatusConflict());
  const Error pool_missing = Error("pool p9", iscsi::ErrStoragePoolNotFound());
  const Error lun_missing = Error("lun", iscsi::ErrLUNNotFound());
  const Error group_missing = Error("host group", iscsi::ErrHostGroupNotFound());
  const Error busy = iscsi::ErrISCSIBusy();
  const Error shrink = Error("requested 5 GB, current 10 GB", iscsi::ErrShrinkLUNQuota());
  const Error unknown_luns = Error("x", iscsi::ErrUnknownLUNIDs());
  const Error other = vask::errors::Internal("targetcli failed");
  const Error unsupported = iscsi::ErrISCSINotSupported();
  // This order gives the columns of `want` below, and it differs from the order of the
  // declarations above: busy comes third, ahead of conflict.
  const std::vector<Error> errors = {invalid,       taken, busy,         conflict,  pool_missing, lun_missing,
                                     group_missing, shrink, unknown_luns, other,     unsupported};
  // Per route, per error above: the status; "" stands for the error's text.
  struct Want {
    int status;
    std::string msg;
  };
  // `own` expects the full text of the injected error, wrapping included; `fixed` expects a set
  // message that hides the cause from the client.
  const auto own = [](int s) { return Want{s, ""}; };
  const auto fixed = [](int s, std::string m) { return Want{s, std::move(m)}; };
  // One row per entry of kRoutes, one column per entry of `errors`. The same error can map
  // differently by route: a missing pool is 404 with its own text when creating a LUN, "LUN not
  // found" when getting, updating or deleting one, and a plain 500 when creating a host group.
  const std::vector<std::vector<Want>> want = {
      // createLUN
      {own(400), own(409), own(429), own(409), own(404), fixed(500, "Failed to create LUN"),
       fixed(500, "Failed to create LUN"), fixed(500, "Failed to create LUN"), fixed(500, "Failed to create LUN"),
       fixed(500, "Failed to create LUN"), fixed(500, "Failed to create LUN")},
      // listLUNs
      std::vector<Want>(errors.size(), fixed(500, "Failed to list LUNs")),
      // getLUN
      {fixed(500, "Failed to get LUN"), fixed(500, "Failed to get LUN"), fixed(500, "Failed to get LUN"),
       fixed(500, "Failed to get LUN"), fixed(404, "LUN not found"), fixed(404, "LUN not found"),
       fixed(404, "LUN not found"), fixed(500, "Failed to get LUN"), fixed(500, "Failed to get LUN"),
       fixed(500, "Failed to get LUN"), fixed(500, "Failed to get LUN")},
      // updateLUN
      {own(400), own(409), own(429), own(409), fixed(404, "LUN not found"), fixed(404, "LUN not found"),
       fixed(404, "LUN not found"), own(403), fixed(500, "Failed to update LUN"), fixed(500, "Failed to update LUN"),
       fixed(500, "Failed to update LUN")},
      // deleteLUN
      {fixed(500, "Failed to delete LUN"), fixed(500, "Failed to delete LUN"), own(429), own(409),
       fixed(404, "LUN not found"), fixed(404, "LUN not found"), fixed(404, "LUN not found"),
       fixed(500, "Failed to delete LUN"), fixed(500, "Failed to delete LUN"), fixed(500, "Failed to delete LUN"),
       fixed(500, "Failed to delete LUN")},
      // createHostGroup
      {own(400), own(409), own(429), fixed(500, "Failed to create host group"),
       fixed(500, "Failed to create host group"), fixed(500, "Failed to create host group"),
       fixed(500, "Failed to create host group"), fixed(500, "Failed to create host group"),
       fixed(500, "Failed to create host group"), fixed(500, "Failed to create host group"),
       fixed(500, "Failed to create host group")},
      // listHostGroups
      std::vector<Want>(errors.size(), fixed(500, "Failed to list host groups")),
      // getHostGroup
      {fixed(500, "Failed to get host group"), fixed(500, "Failed to get host group"),
       fixed(500, "Failed to get host group"), fixed(500, "Failed to get host group"),
       fixed(404, "Host group not found"), fixed(404, "Host group not found"), fixed(404, "Host group not found"),
       fixed(500, "Failed to get host group"), fixed(500, "Failed to get host group"),
       fixed(500, "Failed to get host group"), fixed(500, "Failed to get host group")},
      // updateHostGroup: only the host group itself is not found
      {own(400), own(409), own(429), fixed(500, "Failed to update host group"),
       fixed(500, "Failed to update host group"), fixed(500, "Failed to update host group"),
       fixed(404, "Host group not found"), fixed(500, "Failed to update host group"), own(403),
       fixed(500, "Failed to update host group"), fixed(500, "Failed to update host group")},
      // deleteHostGroup
      {fixed(500, "Failed to delete host group"), fixed(500, "Failed to delete host group"), own(429),
       fixed(500, "Failed to delete host group"), fixed(404, "Host group not found"),
       fixed(404, "Host group not found"), fixed(404, "Host group not found"),
       fixed(500, "Failed to delete host group"), fixed(500, "Failed to delete host group"),
       fixed(500, "Failed to delete host group"), fixed(500, "Failed to delete host group")},
  };
  // The row count is checked here and each row's length in the loop, so a forgotten entry fails
  // the test before it is indexed.
  ASSERT_EQ(want.size(), std::size(kRoutes));
  for (std::size_t e = 0; e < errors.size(); ++e) {
    // Set once per error and then seen by all ten routes, since Call throws a copy and leaves the
    // original in place.
    svc_->fail = errors[e];
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
      const auto& r = kRoutes[i];
      ASSERT_EQ(want[i].size(), errors.size()) << r.name;
      // For example, e = 7 is the shrink error and i = 3 is updateLUN: want[3][7] is own(403), so
      // the answer must be 403 with the text that starts from "requested 5 GB, current 10 GB" as
      // what() gives it.
      const Want& w = want[i][e];
      auto a = Do(r.method, r.target, r.body);
      const std::string what = std::string(r.name) + " / " + errors[e].what();
      EXPECT_EQ(a.status, w.status) << what;
      EXPECT_EQ(a.msg(), w.msg.empty() ? std::string(errors[e].what()) : w.msg) << what;
      // Busy is the one outcome with a code of its own; the others get the general code for their
      // status.
      EXPECT_EQ(a.code(), w.status == 429 ? std::string(kErrISCSIBusy) : frame::StatusToErrorCode(w.status)) << what;
    }
  }
}

TEST_F(ISCSIRoutesTest, BusyAnswerCarriesTheRetryText) {
  // The error is wrapped, so the answer's text has more than the retry sentence and is searched
  // rather than compared whole.
  svc_->fail = Error("create LUN", iscsi::ErrISCSIBusy());
  auto a = Do("POST", kLUNs, std::string(R"({"name":"lun2"})"));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.code(), kErrISCSIBusy);
  EXPECT_NE(a.msg().find("iSCSI configuration is being changed, please retry"), std::string::npos) << a.msg();
}

TEST_F(ISCSIRoutesTest, CreateLUNAlwaysTurnsDeduplicationOffAndNamesTheActingUser) {
  // The body asks for deduplication twice, at the top level and inside "driveProp", and neither
  // request may reach the service.
  auto a = Do("POST", kLUNs,
              std::string(R"({"name":"lun1","storagePoolId":"p1","quota":20,"provisionType":"thick",
                             "dataSync":"standard","recordSize":"64K","compressionLevel":"high",
                             "deduplication":"on","driveProp":{"deduplication":"on"},
                             "hostGroupIds":[")") + kGroupID + R"("]})");
  ASSERT_EQ(a.status, 201) << a.raw;
  ASSERT_TRUE(svc_->created_lun.has_value());
  const auto& o = *svc_->created_lun;
  EXPECT_EQ(o.name, "lun1");
  EXPECT_EQ(o.storage_pool_id, "p1");
  EXPECT_EQ(o.quota_gb, 20);
  EXPECT_EQ(o.provision_type, "thick");
  // The members are in declaration order: data sync, record size, compression level,
  // deduplication. The first three come from the body, the "off" does not.
  EXPECT_EQ(o.drive_prop, (model::DriveProp{"standard", "64K", "high", "off"}));
  EXPECT_EQ(o.host_group_ids, (std::vector<model::Uuid>{model::Uuid::MustParse(kGroupID)}));
  EXPECT_EQ(o.performed_by_user.user_id, kUserID);
  // This name exists only in the fixture's user_details, so it shows that the stored user was
  // looked up and not just the id copied from the login.
  EXPECT_EQ(o.performed_by_user.username, "ann");
}

TEST_F(ISCSIRoutesTest, AnUnreadableActingUserLeavesTheChangeWithoutOne) {
  // user_details now throws. The delete must still go through with 204 and reach the service, only
  // with an empty user id.
  details_fail_ = true;
  ASSERT_EQ(Do("DELETE", kLUNs + "/" + kLUNID).status, 204);
  ASSERT_TRUE(svc_->deleted_lun.has_value());
  EXPECT_EQ(svc_->deleted_lun->lun_id.String(), kLUNID);
  EXPECT_TRUE(svc_->deleted_lun->performed_by_user.user_id.empty());
  // The server keeps running. The next change names the user again, so an earlier failed lookup
  // has no lasting effect.
  details_fail_ = false;
  ASSERT_EQ(Do("DELETE", kGroups + "/" + kGroupID).status, 204);
  ASSERT_TRUE(svc_->deleted_group.has_value());
  EXPECT_EQ(svc_->deleted_group->host_group_id.String(), kGroupID);
  EXPECT_EQ(svc_->deleted_group->performed_by_user.username, "ann");
}

TEST_F(ISCSIRoutesTest, TheNoOpServiceAnswersThroughTheTable) {
  // Must come before the first Do, which would otherwise bind the routes to the fake.
  Serve(iscsi::NewNoOpService());
  const int want[] = {500, 500, 500, 500, 500, 500, 500, 500, 500, 500};
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    auto a = Do(kRoutes[i].method, kRoutes[i].target, kRoutes[i].body);
    EXPECT_EQ(a.status, want[i]) << kRoutes[i].name;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Together with the 500 it shows that the no-op service's error ends in each handler's general
    // failure answer.
    EXPECT_EQ(a.msg().rfind("Failed to ", 0), 0u) << kRoutes[i].name << ": " << a.msg();
  }
}

}  // namespace
}  // namespace sundrel::api::iscsiapi
