// The system information routes over real sockets, a migrated PostgreSQL
// and a real asset folder: what each answers from its sources, the caller
// checks, the settings written and read back, the asset folder's bounds and
// the answers without collaborators.
#include "internal/api/systeminfo/systeminfo.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/ncsapi/gate.h"
#include "internal/model/policy.h"
#include "internal/model/store.h"
#include "internal/model/system/errors.h"
#include "internal/model/testing/users.h"
#include "orvane/auth/user.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/group.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::systeminfo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace srv = vask::http::server;

// Puts a user with the X-UserId header's value into the request context under the key the handlers
// read. Without the header the request stays anonymous. The value is not checked here, so a
// malformed id such as "not-a-uuid" reaches the handlers as it was sent.
void SignIn(srv::Request& r) {
  if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
    orvane::auth::User u;
    u.unique_id = id;
    r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
  }
}

// The routes as the v1 table and the v2 group mount them.
struct Routes {
  // The member pointer lets one table drive both the registration in Serve and the tests that walk
  // over every v1 route.
  const char* method;
  const char* path;
  void (SystemInfoAPI::*handler)(vask::http::router::Context&) const;
};
// The paths leave out "/api", which the router adds as its prefix; tests that build a target from
// this table must prepend it themselves. The public information route is absent because it is
// mounted on another router and needs no user.
constexpr Routes kV1[] = {
    {"GET", "/v1/systems/device-info", &SystemInfoAPI::GetDeviceInfo},
    {"GET", "/v1/systems/info", &SystemInfoAPI::GetSystemInfo},
    {"GET", "/v1/systems/performance/file-operations", &SystemInfoAPI::GetFileOperationPerfStatus},
    {"GET", "/v1/systems/assets/{assetName:.*}", &SystemInfoAPI::GetSystemAssets},
    {"GET", "/v1/systems/identity", &SystemInfoAPI::GetIdentityInfo},
    {"GET", "/v1/systems/nid-enterprise", &SystemInfoAPI::GetNidEnterpriseInfo},
    {"GET", "/v1/settings/summary", &SystemInfoAPI::GetSettingSummary},
    {"PUT", "/v1/settings/summary", &SystemInfoAPI::UpdateSettingSummary},
    {"GET", "/v1/settings/preference", &SystemInfoAPI::GetPreferenceSetting},
    {"PUT", "/v1/settings/preference", &SystemInfoAPI::UpdatePreferenceSetting},
};

// The providers in deps_ read info_, state_, startup_ and nidb_fails_ through `this` at each call,
// so a test may change those fields after Serve() and the next request sees it. deps_ itself is
// copied when the handlers are built, so a change to it only counts if it comes before Serve().
class SystemInfoTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base fixture may have skipped or failed, and a return from it does not end this method;
    // everything below needs the database.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    std::string tmpl = "/tmp/systeminfo-XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable string. dir_ is set only
    // after it succeeded, so TearDown never removes a folder that was not created here.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "assets" / "images");
    Write(dir_ / "assets" / "images" / "front.png", "PNGDATA");
    // This lies beside the assets folder, not in it. An answer with the body "outside" therefore
    // proves that the asset route left its folder.
    Write(dir_ / "secret.txt", "outside");
    manager_ = model::testing::CreateUserWithPersonalDrive(db(), "root");
    member_ = model::testing::CreateUserWithPersonalDrive(db(), "daemon");
    // Only manager_ joins the managers group. member_ is signed in but has no such right, which is
    // what separates a 200 from a 403 on the two PUT routes.
    model::GroupsUsers m{model::ManagerGroupID, manager_};
    model::CreateGroupsUsers(db(), m);
    db_service_ = temp().StartService();
    base_->logger = log_.Logger();

    info_.name = "Console";
    info_.device_id = "dev-1";
    info_.is_setup = true;
    info_.has_internet = true;
    info_.timezone = "Europe/Berlin";
    info_.memory = {.free = 1, .total = 8, .available = 4};
    // Answered as decimal text: 0xea1d becomes "59933", both in the console's "sysId" and in the
    // id given to the device entry.
    info_.hardware.sys_id = 0xea1d;
    info_.hardware.name = "Model D";
    info_.hardware.fw_version = "4.1.0";
    deps_.base = base_;
    deps_.db_service = db_service_;
    deps_.raw_db = [h = handle()] { return h; };
    deps_.system_info = [this] { return info_; };
    deps_.console_state = [this] { return state_; };
    deps_.startup_time = [this] { return startup_; };
    deps_.remote_access_enabled = [] { return true; };
    deps_.realtime_io = [] { return model::IOStat{.read_kbps = 12.5, .write_kbps = 3}; };
    // The flag is read when the lookup runs, so a test can switch the failure on without replacing
    // the provider.
    deps_.device_entry = [this](std::int64_t sysid) {
      if (nidb_fails_) throw std::runtime_error("device with GUID g not found");
      model::NIDBInfo i;
      i.guid = "g";
      i.id = std::to_string(sysid);
      return i;
    };
    deps_.file_operations_busy = [] { return true; };
    deps_.directory.file_access_enabled = [] { return true; };
    deps_.directory.auto_send_invitations = [] { return false; };
    deps_.directory.enterprise = [] { return model::NidEnterpriseInfo{.adopted = true, .admin_portal = "https://a"}; };
    deps_.app.version = "0.1.0";
    deps_.assets_dir = (dir_ / "assets").string();
  }

  void TearDown() override {
    // The server goes first because its callback uses the routers, the engine and, through the
    // handlers, the database. Only then can the service stop and the folder vanish. The two checks
    // below cover a SetUp that returned early.
    server_.reset();
    if (db_service_) db_service_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  // The temporary stream is closed at the end of the statement, so the content is on disk when the
  // call returns.
  static void Write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

  // Mounts the handlers on the v1 router, the public router and the v2 engine behind one test
  // server. A test may call it again after changing deps_: everything is rebuilt, and Do reads the
  // port from the new server.
  void Serve(std::shared_ptr<const SystemInfoAPI> api) {
    router_ = vask::http::router::New("/api");
    for (const auto& r : kV1) {
      // The captured shared pointer keeps the handler object alive as long as its routes. The
      // member pointer is copied because the loop variable is only a reference to the table's row.
      vask::http::router::HandlerFunc h = [api, m = r.handler](vask::http::router::Context& c) { ((*api).*m)(c); };
      // `method` is a C string, so the std::string on the right is what makes this compare text
      // instead of pointers.
      if (r.method == std::string("PUT")) {
        router_->PUT(r.path, h);
      } else {
        router_->GET(r.path, h);
      }
    }
    public_ = vask::http::router::New("/public/api");
    public_->GET("/v1/systems/info", [api](vask::http::router::Context& c) { api->GetPublicSystemInfo(c); });
    engine_ = std::make_unique<vask::http::router::GroupEngine>(true);
    engine_->Group("/api/v2/systems").GET("/device-info", {[api](vask::http::router::GroupContext& c) {
      api->GetDeviceInfoV2(c);
    }});
    // The user is attached before any routing, whichever version is asked. The v2 prefix has to be
    // tested before the fallback, since "/api/v2/" also begins with the v1 router's "/api".
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      SignIn(r);
      if (r.path.starts_with("/public/")) return public_->Router().ServeHTTP(w, r);
      if (r.path.starts_with("/api/v2/")) return engine_->ServeHTTP(w, r);
      router_->Router().ServeHTTP(w, r);
    });
  }
  void Serve() { Serve(New(deps_)); }

  struct Answer {
    int status;
    json body;
    std::string raw;
    srv::Headers headers;
  };
  // Sends one request over a real socket. An empty user sends no X-UserId header, and an empty
  // body sends no content type.
  Answer Do(const std::string& method, const std::string& target, const std::string& user, const std::string& body = {}) {
    srv::Headers h;
    if (!user.empty()) h.Set("X-UserId", user);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto r = srv::testing::Do(server_->Port(), method, target, h, body);
    // Parsing runs without exceptions: a body that is not JSON, such as the image, gives a
    // discarded value in `body`, while `raw` still holds the bytes.
    return {r.status, json::parse(r.body, nullptr, false), r.body, r.headers};
  }
  // Asks as the ordinary member, so a 200 also shows that the route needs no manager.
  Answer Get(const std::string& target) { return Do("GET", target, member_.String()); }

  fs::path dir_;
  vask::logger::testing::LogCapture log_;
  model::Uuid manager_, member_;
  std::shared_ptr<vask::database::Service> db_service_;
  // Held here as non-const so that SetUp can set the logger; the handlers see the same object
  // through a pointer to const.
  std::shared_ptr<frame::ApiBase> base_ = std::make_shared<frame::ApiBase>();
  orvane::ncore::system::Info info_;
  std::string state_ = "STATE_SETUP_DONE";
  // 2024-01-02T03:04:05Z
  std::chrono::system_clock::time_point startup_{std::chrono::seconds(1704164645)};
  bool nidb_fails_ = false;
  Deps deps_;
  std::unique_ptr<vask::http::router::DocRouter> router_, public_;
  std::unique_ptr<vask::http::router::GroupEngine> engine_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(SystemInfoTest, DeviceInfoShowsTheConsoleStateAndTheAdoptionInBothVersions) {
  // The upsert works whether or not the migrations already left a row with id 1.
  db().Exec("INSERT INTO ncs_state (id, is_ncs_adopted) VALUES (1, true) "
            "ON CONFLICT (id) DO UPDATE SET is_ncs_adopted = true");
  Serve();
  auto v1 = Get("/api/v1/systems/device-info");
  ASSERT_EQ(v1.status, 200) << v1.raw;
  // v1 wraps the record in an envelope with "type" and "data"; the v2 check below expects the bare
  // record.
  EXPECT_EQ(v1.body["type"], "single");
  const json& d = v1.body["data"];
  EXPECT_EQ(d["status"], "STATE_SETUP_DONE");
  EXPECT_EQ(d["isNCSAdopted"], true);
  EXPECT_EQ(d["name"], "Console");
  EXPECT_EQ(d["model"], "Model D");
  EXPECT_EQ(d["firmwareVersion"], "4.1.0");
  EXPECT_EQ(d["version"], "0.1.0");
  EXPECT_EQ(d["memory"]["total"], 8);
  EXPECT_EQ(d["realtimeStorageIOStat"]["readKBPS"], 12.5);
  EXPECT_TRUE(d["networkInterfaces"].is_array());
  EXPECT_EQ(d["startupTime"], "2024-01-02T03:04:05Z") << "the console's start, not the program's";

  // Changed after Serve() on purpose: the new state must show in the next answer, so the handlers
  // may not keep the state they saw first.
  state_ = "STATE_RESTORING_FROM_BACKUP";
  auto v2 = Get("/api/v2/systems/device-info");
  ASSERT_EQ(v2.status, 200) << v2.raw;
  EXPECT_FALSE(v2.body.contains("type")) << "v2 is the record itself";
  EXPECT_EQ(v2.body["status"], "STATE_RESTORING_FROM_BACKUP");
  EXPECT_EQ(v2.body["isNCSAdopted"], true);

  // Without a user the v2 group answers 401, where the v1 routes answer 403.
  EXPECT_EQ(Do("GET", "/api/v2/systems/device-info", "").status, 401);
}

TEST_F(SystemInfoTest, DeviceInfoBeforeTheFirstConsoleStatusIsUnspecifiedAndNotAdopted) {
  // An empty state name and the zero start time are what the providers give before any status has
  // come. They must appear as "STATE_UNSPECIFIED" and null, not as an empty text and a date in
  // 1970. No adoption is stored by this test either.
  state_.clear();
  startup_ = {};
  Serve();
  auto a = Get("/api/v1/systems/device-info");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["status"], "STATE_UNSPECIFIED");
  EXPECT_EQ(a.body["data"]["isNCSAdopted"], false);
  EXPECT_TRUE(a.body["data"]["startupTime"].is_null()) << a.raw;
}

TEST_F(SystemInfoTest, PublicInfoNeedsNoUserAndShowsOnlyTheSetupFlag) {
  Serve();
  auto a = Do("GET", "/public/api/v1/systems/info", "");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The whole object is compared, so any further field that leaks into the public answer fails
  // here.
  EXPECT_EQ(a.body["data"], json({{"isSetup", true}}));
}

TEST_F(SystemInfoTest, SystemInfoAnswersFromItsSources) {
  deps_.features = [] {
    FeatureFacts f;
    f.file_system = "ZFS";
    f.iscsi_supported = true;
    return f;
  };
  Serve();
  auto a = Get("/api/v1/systems/info");
  ASSERT_EQ(a.status, 200) << a.raw;
  const json& d = a.body["data"];
  EXPECT_EQ(d["console"]["deviceId"], "dev-1");
  EXPECT_EQ(d["console"]["timezone"], "Europe/Berlin");
  // The id travels as a string, not as a JSON number.
  EXPECT_EQ(d["console"]["sysId"], std::to_string(0xea1d));
  EXPECT_EQ(d["remoteAccessEnabled"], true);
  EXPECT_EQ(d["hasInternet"], true);
  EXPECT_EQ(d["nidb"]["guid"], "g");
  EXPECT_EQ(d["features"]["drive"]["deduplication"]["supported"], true);
  EXPECT_EQ(d["features"]["iscsi"]["lunAndHostGroupManagement"]["supported"], true);
  EXPECT_TRUE(d["deviceLayout"].is_null());
}

// The family cloud storage backup is reported only where its clients exist
// and the cloud storage gate finds it enabled and released; a configuration
// that cannot be read counts as not released.
TEST_F(SystemInfoTest, TheFamilyCloudFeatureFollowsTheCloudStorageGate) {
  // Incremented on the server's side and read by the test, hence atomic. It counts only requests
  // that reach this local service.
  std::atomic<int> asked{0};
  std::string document;
  int status = 200;
  srv::testing::TestServer access([&](srv::ResponseWriter& w, srv::Request&) {
    ++asked;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(document);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(access.Port()) + "/v1/access-config";
  struct Case {
    const char* name;
    bool clients;
    std::string document;
    int status;
    std::string url;  // empty: the access configuration service
    bool supported;
    bool asks;
  };
  // Support needs the clients, a successful answer and both flags: either flag alone, or a 503
  // whose body says yes twice, gives false. `asks` is false for the unreachable address because
  // the request never gets to the counting service, and false without clients because the gate
  // must not be consulted then.
  const Case cases[] = {
      {"released", true, R"({"enabled":true,"released":true,"url":"x"})", 200, "", true, true},
      {"enabled, not released", true, R"({"enabled":true,"released":false})", 200, "", false, true},
      {"released, not enabled", true, R"({"enabled":false,"released":true})", 200, "", false, true},
      {"service failing", true, R"({"enabled":true,"released":true})", 503, "", false, true},
      {"service unreachable", true, "", 200, "http://127.0.0.1:1/v1/access-config", false, false},
      {"no address", true, "", 200, "-", false, false},
      {"no cloud clients", false, R"({"enabled":true,"released":true})", 200, "", false, false},
  };
  for (const auto& k : cases) {
    document = k.document;
    status = k.status;
    asked = 0;
    // An empty url selects the local service, "-" gives the gate an empty address, and any other
    // text is used as it is.
    const std::string address = k.url.empty() ? url : k.url == "-" ? std::string() : k.url;
    // A fresh gate for each case keeps whatever one gate may have learned from deciding the next
    // case. The short timeout bounds the wait for an address that does not answer.
    deps_.cloud_storage_gate = std::make_shared<const ncsapi::CloudStorageGate>(
        ncsapi::GateDeps{.log = log_.Logger(), .config_url = address, .timeout = std::chrono::milliseconds(500)});
    // Captures the table's row by reference. That holds because the provider is replaced after the
    // loop, while `cases` still exists.
    deps_.features = [&k] {
      FeatureFacts f;
      f.ncs = k.clients;
      // Held true in each case, so the "m365" backup leaf is expected to move with "remoteBackup"
      // and show the same result.
      f.m365_backup = true;
      return f;
    };
    Serve();
    auto a = Get("/api/v1/systems/info");
    ASSERT_EQ(a.status, 200) << k.name << ": " << a.raw;
    EXPECT_EQ(a.body["data"]["features"]["remoteBackup"]["ncs"]["supported"], k.supported) << k.name;
    EXPECT_EQ(a.body["data"]["features"]["m365"]["ncsBackup"]["supported"], k.supported) << k.name;
    EXPECT_EQ(asked.load() > 0, k.asks) << k.name;
  }
  // Without a gate the feature is not reported, whatever the clients.
  deps_.cloud_storage_gate = nullptr;
  // The clients exist here, so a false answer can only come from the missing gate.
  deps_.features = [] {
    FeatureFacts f;
    f.ncs = true;
    return f;
  };
  Serve();
  auto a = Get("/api/v1/systems/info");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["features"]["remoteBackup"]["ncs"]["supported"], false);
}

TEST_F(SystemInfoTest, AFailedDeviceEntryLookupShowsTheEmptyEntry) {
  // The lookup's exception must not fail the whole answer: the route still gives 200 with an empty
  // entry, and the cause is found only in the log.
  nidb_fails_ = true;
  Serve();
  auto a = Get("/api/v1/systems/info");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["nidb"]["guid"], "");
  EXPECT_TRUE(log_.Contains("failed to get nidb info: device with GUID g not found"));
}

TEST_F(SystemInfoTest, SmallRecordsAnswerFromTheirManagers) {
  Serve();
  EXPECT_EQ(Get("/api/v1/systems/performance/file-operations").body["data"], json({{"busy", true}}));
  EXPECT_EQ(Get("/api/v1/systems/identity").body["data"],
            json({{"fileAccessEnabled", true}, {"autoSendInvitations", false}}));
  auto e = Get("/api/v1/systems/nid-enterprise");
  // The enterprise provider never sets "ncsAdopted"; the handler adds it from the database, where
  // this test has stored no adoption.
  EXPECT_EQ(e.body["data"], json({{"adopted", true}, {"adminPortal", "https://a"}, {"ncsAdopted", false}}));
}

TEST_F(SystemInfoTest, ADirectoryFailureIsNotAnEmptySuccess) {
  // The explicit return type is required: a body that only throws would be deduced as void and
  // could not be stored in this std::function.
  deps_.directory.enterprise = []() -> model::NidEnterpriseInfo { throw std::runtime_error("msg: down, error: x"); };
  Serve();
  EXPECT_EQ(Get("/api/v1/systems/nid-enterprise").status, 500);
}

TEST_F(SystemInfoTest, EverySignedInRouteRefusesAMissingOrMalformedUser) {
  Serve();
  for (const auto& r : kV1) {
    std::string target = std::string("/api") + r.path;
    // Swaps the "{assetName:.*}" pattern for an image that exists, so a 403 cannot be confused
    // with a missing file.
    if (auto at = target.find('{'); at != std::string::npos) target = target.substr(0, at) + "images/front.png";
    for (const std::string user : {"", "not-a-uuid"}) {
      // The PUTs carry a valid empty object, which leaves the user as the only reason to refuse.
      auto a = Do(r.method, target, user, r.method == std::string("PUT") ? "{}" : "");
      EXPECT_EQ(a.status, 403) << r.method << " " << target << " as '" << user << "': " << a.raw;
    }
  }
}

TEST_F(SystemInfoTest, SettingSummaryChangesOnlyByAManagerAndReadsBack) {
  Serve();
  auto before = Get("/api/v1/settings/summary");
  ASSERT_EQ(before.status, 200) << before.raw;
  // Nothing has been written yet, so these are the defaults of a summary that was never stored.
  EXPECT_EQ(before.body["data"], json({{"invoked", false},
                                       {"createdUsers", false},
                                       {"createdStorageProfiles", false},
                                       {"createdSharedDrives", false}}));
  auto refused = Do("PUT", "/api/v1/settings/summary", member_.String(), R"({"invoked":true})");
  EXPECT_EQ(refused.status, 403);

  // Sends two of the four fields. The fields left out must still read false at the end.
  auto put = Do("PUT", "/api/v1/settings/summary", manager_.String(), R"({"invoked":true,"createdSharedDrives":true})");
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body["data"]["invoked"], true);
  // The GET's whole answer goes back in unchanged.
  auto round = Do("PUT", "/api/v1/settings/summary", manager_.String(), Get("/api/v1/settings/summary").body["data"].dump());
  ASSERT_EQ(round.status, 200) << round.raw;
  auto after = Get("/api/v1/settings/summary").body["data"];
  // Shows both that the first PUT was stored and that sending back the GET's own answer changed
  // nothing.
  EXPECT_EQ(after, json({{"invoked", true},
                         {"createdUsers", false},
                         {"createdStorageProfiles", false},
                         {"createdSharedDrives", true}}));
  // The other columns of the row are untouched and there is still one row.
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM settings")->Get<std::int64_t>(0), 1);
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM settings WHERE application_id IS NOT NULL")->Get<std::int64_t>(0), 1);
}

TEST_F(SystemInfoTest, BadBodiesAreRefusedAndChangeNothing) {
  Serve();
  // Each body is wrong for both routes: no JSON, no object, a value of the wrong type or a key the
  // route does not know. The fourth pairs a valid "invoked":true with an unknown key, so the check
  // after the loop would catch a write made before the whole body was accepted.
  const std::string bodies[] = {"not json", "[true]", R"({"invoked":"yes"})", R"({"invoked":true,"applicationId":"x"})",
                                R"({"showHiddenFiles":1})"};
  for (const auto& body : bodies) {
    EXPECT_EQ(Do("PUT", "/api/v1/settings/summary", manager_.String(), body).status, 400) << body;
    EXPECT_EQ(Do("PUT", "/api/v1/settings/preference", manager_.String(), body).status, 400) << body;
  }
  EXPECT_EQ(Get("/api/v1/settings/summary").body["data"]["invoked"], false);
  // A refused PUT may not even create the row.
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM preferences")->Get<std::int64_t>(0), 0);
}

TEST_F(SystemInfoTest, PreferenceIsOneRowWrittenByManagers) {
  Serve();
  // Answered before any row exists, so false is the default here.
  EXPECT_EQ(Get("/api/v1/settings/preference").body["data"], json({{"showHiddenFiles", false}}));
  EXPECT_EQ(Do("PUT", "/api/v1/settings/preference", member_.String(), R"({"showHiddenFiles":true})").status, 403);
  // The second round has to update the row the first one made; the count below would be 2 if each
  // PUT inserted.
  for (int i = 0; i < 2; ++i) {
    auto a = Do("PUT", "/api/v1/settings/preference", manager_.String(), R"({"showHiddenFiles":true})");
    ASSERT_EQ(a.status, 200) << a.raw;
  }
  EXPECT_EQ(Get("/api/v1/settings/preference").body["data"], json({{"showHiddenFiles", true}}));
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM preferences")->Get<std::int64_t>(0), 1);
}

TEST_F(SystemInfoTest, AssetsAreServedFromTheirFolderOnly) {
  fs::create_symlink(dir_ / "secret.txt", dir_ / "assets" / "abs-link");
  // A relative link is resolved from the folder it lies in, so this leads from "assets" to the
  // secret beside it.
  fs::create_symlink("../secret.txt", dir_ / "assets" / "rel-link");
  fs::create_symlink("images/front.png", dir_ / "assets" / "inner-link");
  Serve();
  auto ok = Get("/api/v1/systems/assets/images/front.png");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.raw, "PNGDATA");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(Get("/api/v1/systems/assets/inner-link").raw, "PNGDATA") << "a link inside the folder";

  struct Case {
    const char* target;
    int status;
  };
  // ".." reaches the router, which sends the client to the cleaned path.
  const Case hostile[] = {
      {"/api/v1/systems/assets/abs-link", 400},
      {"/api/v1/systems/assets/rel-link", 400},
      {"/api/v1/systems/assets/images/..%2F..%2Fsecret.txt", 301},
      {"/api/v1/systems/assets/images", 404},
      {"/api/v1/systems/assets/missing.png", 404},
      {"/api/v1/systems/assets/", 404},
  };
  for (const auto& c : hostile) {
    auto a = Get(c.target);
    EXPECT_NE(a.raw, "outside") << c.target;
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.raw;
  }
  // The handler itself, handed what a router could pass on.
  auto api = New(deps_);
  // The last name is given with its length: 7 characters of "images/", the zero byte and "x" make
  // 9. Without the length the string would end before the zero byte and the case would test only
  // "images/".
  const std::vector<std::string> names = {"../secret.txt", "images/../../secret.txt", "/etc/passwd", "rel-link/x",
                                         std::string("images/\0x", 9)};
  for (const auto& name : names) {
    auto req = srv::testing::NewRequest("GET", "/api/v1/systems/assets/x");
    // Fills in by hand the variable that the route pattern would have set.
    req.vars[std::string(kAssetNameVar)] = name;
    orvane::auth::User u;
    u.unique_id = member_.String();
    req.context = req.context.WithValue(std::string(orvane::auth::kUserKey), u);
    srv::testing::ResponseRecorder w;
    vask::http::router::Context c(req, w);
    api->GetSystemAssets(c);
    EXPECT_NE(w.Body(), "outside") << name;
    // Either refusal is accepted; what counts is that nothing from outside is served.
    EXPECT_TRUE(w.Code() == 400 || w.Code() == 404) << name << ": " << w.Code() << " " << w.Body();
  }
}

TEST_F(SystemInfoTest, WithoutCollaboratorsEveryRouteAnswers503) {
  Serve(New(Deps{}));
  for (const auto& r : kV1) {
    std::string target = std::string("/api") + r.path;
    if (auto at = target.find('{'); at != std::string::npos) target = target.substr(0, at) + "x";
    // A signed-in manager and a valid body rule out the 403 and 400 answers, so the 503 comes from
    // the absent collaborators alone.
    EXPECT_EQ(Do(r.method, target, manager_.String(), r.method == std::string("PUT") ? "{}" : "").status, 503)
        << r.method << " " << target;
  }
  EXPECT_EQ(Do("GET", "/public/api/v1/systems/info", "").status, 503);
  EXPECT_EQ(Get("/api/v2/systems/device-info").status, 503);

  // The handler base and the database alone: the routes that need more say
  // what is missing.
  Deps only_base;
  only_base.base = base_;
  only_base.db_service = deps_.db_service;
  only_base.raw_db = deps_.raw_db;
  Serve(New(only_base));
  auto a = Get("/api/v1/systems/device-info");
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.raw.find("device information not available"), std::string::npos) << a.raw;
  EXPECT_EQ(Get("/api/v1/systems/identity").status, 503);
  EXPECT_EQ(Get("/api/v1/systems/assets/x").status, 503);
  EXPECT_EQ(Get("/api/v2/systems/device-info").status, 503);
  // Shows that the 503 is decided route by route: the settings need only the base and the
  // database.
  EXPECT_EQ(Get("/api/v1/settings/summary").status, 200) << "the database is there";
}

TEST(ComputeFeaturesTest, FirmwareMinimumsAndFacts) {
  struct Case {
    const char* name;
    std::string firmware, minimum;
    bool iscsi;
    bool supported;
    std::string code;
  };
  // A feature is off for three different reasons. 4.0.9 against a minimum of 4.1.0 is outdated, an
  // empty firmware text cannot be compared and counts as an internal error, and a missing kernel
  // target gives no code at all. A leading "v" is ignored, so "v4.2.0" passes 4.1.0, and an equal
  // version is enough.
  const Case cases[] = {
      {"no minimum", "4.1.0", "", true, true, ""},
      {"at the minimum", "4.1.0", "4.1.0", true, true, ""},
      {"v prefix above", "v4.2.0", "4.1.0", true, true, ""},
      {"below the minimum", "4.0.9", "4.1.0", true, false, std::string(model::kErrNorviOSOutdated)},
      {"unreadable firmware", "", "4.1.0", true, false, std::string(model::kErrInternal)},
      {"no kernel target", "4.1.0", "", false, false, ""},
  };
  for (const auto& c : cases) {
    FeatureFacts f;
    f.firmware_version = c.firmware;
    f.minimum.iscsi_lun_and_host_group_management = c.minimum;
    f.iscsi_supported = c.iscsi;
    auto got = ComputeFeatures(f).iscsi.lun_and_host_group_management;
    EXPECT_EQ(got.supported, c.supported) << c.name;
    EXPECT_EQ(got.unsupported_code, c.code) << c.name;
  }
  FeatureFacts f;
  f.file_system = "Btrfs";
  // A check that throws must turn into an internal error on its own leaf and not escape from
  // ComputeFeatures.
  f.kernel_encryption = []() -> bool { throw std::runtime_error("no config"); };
  auto got = ComputeFeatures(f);
  EXPECT_FALSE(got.drive.deduplication.supported);
  EXPECT_EQ(got.storage_encryption.firmware.unsupported_code, model::kErrInternal);
  // directory_features was left null, and an unknown answer is reported with the same code as a
  // failed check.
  EXPECT_EQ(got.nlp.user_consolidation_via_global_func.unsupported_code, model::kErrInternal);
}

TEST(ReadAppFactsTest, ReadsTheSectionsAndToleratesBadOnes) {
  // "swaiVersion" is given as text and must come out as the number 7. The desktop section is not
  // JSON at all, which leaves its fields empty without disturbing the other two sections.
  auto a = ReadAppFacts(R"({"version":"1.2.3","uiDir":"/ui","swaiVersion":"7"})",
                        R"({"ios":{"minVersion":"1.0","optVersion":"2.0"}})", "not json");
  EXPECT_EQ(a.version, "1.2.3");
  EXPECT_EQ(a.ui_dir, "/ui");
  EXPECT_EQ(a.ui_swai_version, 7);
  EXPECT_EQ(a.mobile.ios.opt_version, "2.0");
  EXPECT_EQ(a.desktop.macos.min_version, "");
}

}  // namespace
}  // namespace sundrel::api::systeminfo
