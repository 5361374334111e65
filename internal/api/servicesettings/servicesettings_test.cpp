// The service settings routes over real sockets, a migrated PostgreSQL, the
// daemon stand-in and the real service manager with the SMB, Time Machine,
// NFS and directory integration services: who may switch, what a switch and
// a save reach, and that a bad request changes nothing.
#include "internal/api/servicesettings/servicesettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/cleanup/errors.h"
#include "internal/service/manager.h"
#include "internal/service/nfs/service.h"
#include "internal/service/smb/smb.h"
#include "internal/userservice/ad/service.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::servicesettings {
namespace {

namespace fs = std::filesystem;
namespace srv = vask::http::server;
namespace zdcd = sundrel::platform::zdcd;
using json = nlohmann::json;

const model::Uuid kManager = model::Uuid::MustParse("00000000-0000-4000-8000-0000000000a1");
const model::Uuid kUser = model::Uuid::MustParse("00000000-0000-4000-8000-0000000000b2");

// The SMB recycle bin switch of personal drives, kept in memory.
class FakeRecycle final : public SMBRecycle {
 public:
  // The two atomics are touched by the handlers on the server's side of the socket and read by the
  // test body, so they must not be plain fields.
  bool PersonalDriveEnabled() override { return on; }
  void SetPersonalDrive(const model::NosUser&, bool enabled) override {
    // Counts every call, even one that sets the value already held, so a test can tell "saved the
    // same value" from "saved nothing".
    ++sets;
    on = enabled;
  }
  // The status follows the switch. Once a test has turned the bin on, a read therefore carries a
  // non-empty status text, which the patch-back step sends in again.
  std::string PersonalDriveAggregateStatus() override { return on ? "migrating" : ""; }
  std::atomic<bool> on{false};
  std::atomic<int> sets{0};
};

class ServiceSettingsTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here. Without this the migration would run with no database behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/servicesettings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "srv");
    // The pool id given here is the one Drive() writes into storage_pool_id, so the drives of a
    // test belong to the pool that the path helper names.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewConstantVolumeServicePaths((dir_ / "srv").string()),
        [] { return std::string("pool-1"); }));
    zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    // fs::canonical throws for a path that does not exist, which is why root is created above
    // before it is resolved. It also removes symbolic links, in case the temporary directory is
    // reached through one.
    opts.root = fs::canonical(dir_ / "root").string();
    daemon_ = std::make_unique<zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(opts.socket_path);

    services_ = std::make_shared<service::Manager>(log_.Logger());
    service::smb::Register(*services_, service::smb::Deps{handle(), *zdc_, nullptr, log_.Logger()});
    exports_ = std::make_shared<service::nfs::Exports>(handle(), *zdc_, paths_, nullptr,
                                                       log_.Logger());
    // The resolver is replaced so that no test depends on real name lookups: only "known.example"
    // resolves, and any other host passed to it fails.
    nfs_ = std::make_shared<service::nfs::NFSService>(service::nfs::Deps{
        .db = handle(),
        .zdc = *zdc_,
        .center = nullptr,
        .notify_enabled = {},
        .exports = exports_,
        .logger = log_.Logger(),
        .resolve = [](const std::string& host, auto) { return host == "known.example"; }});
    // The same object is registered for the switch and handed to the API as d.nfs below, so the
    // switch routes and the advanced settings work on one NFS service and not on two with separate
    // state.
    services_->RegisterService(nfs_);
    // This service is built without the daemon client, so its switch is checked through the enable
    // flag and not through a unit.
    services_->RegisterService(userservice::ad::NewIntegrationService(handle(), log_.Logger()));

    Deps d;
    d.log = log_.Logger();
    d.check_manager = [](const model::Uuid& id) { return id == kManager; };
    // Echoes the id it is asked for, so any signed-in id has a directory record and no test fails
    // for want of one.
    d.directory_user = [](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.first_name = "Mona";
      return u;
    };
    d.custom_domain = [] { return std::string("dc.example"); };
    d.network_interfaces = [] {
      model::NetworkInterface nic;
      nic.interface_name = "eth0";
      nic.connected = true;
      nic.address = "192.0.2.10";
      return std::vector<model::NetworkInterface>{nic};
    };
    d.services = services_;
    d.nfs = nfs_;
    // Records what the API passes on after a save. It is a set, so an id handed over twice would
    // show once.
    d.apply_nfs_isolation = [this](const std::vector<model::Uuid>& ids) { isolated_.insert(ids.begin(), ids.end()); };
    d.smb_recycle = recycle_;
    // The flag is recorded before anything can throw, so forced_ also holds refused runs. The
    // order of the checks matters: force overrides refuse_, and no_pool_ only counts once the run
    // is not refused. With refuse_ set, false throws and true goes on.
    d.clean = [this](bool force) -> std::optional<model::Cleanup> {
      forced_.push_back(force);
      if (!force && refuse_) throw cleanup::ErrTooSoon();
      if (no_pool_) return std::nullopt;
      model::Cleanup run;
      // Both times get the same instant. The clean-up test asks only that the answer gives them as
      // strings, not that they differ.
      run.basic.created_at = std::chrono::system_clock::now();
      run.finished_at = run.basic.created_at;
      return run;
    };
    Serve(New(std::move(d)));
  }

  void TearDown() override {
    // The server goes first because its handler uses router_. Dropping the router then releases
    // the route closures, which hold the API and through it the services. The services and exports
    // were built on *zdc_, so the client outlives them, and the daemon it talks to goes last.
    server_.reset();
    router_.reset();
    nfs_.reset();
    services_.reset();
    exports_.reset();
    zdc_.reset();
    daemon_.reset();
    // The error_code overload keeps a failed removal from throwing out of TearDown. dir_ is empty
    // when SetUp stopped early, and then there is nothing to remove.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    DatabaseTest::TearDown();
  }

  // The routes at the table's paths.
  void Serve(std::shared_ptr<ServiceSettingsAPI> api) {
    // Turns a method pointer into a route handler. Each closure copies the shared_ptr, so the API
    // lives as long as the router does. shared_ptr has no ->* operator, hence the explicit
    // dereference before the call.
    auto on = [api](void (ServiceSettingsAPI::*method)(vask::http::router::Context&) const) {
      return [api, method](vask::http::router::Context& c) { ((*api).*method)(c); };
    };
    // The prefix is set here and left out of the route paths, so the tests ask for "/api/v1/..."
    // while the table below says "/v1/...".
    router_ = vask::http::router::New("/api");
    router_->GET("/v1/services/settings", on(&ServiceSettingsAPI::GetGlobalServiceSettings));
    router_->GET("/v1/services/nfs/advanced-settings", on(&ServiceSettingsAPI::GetNFSAdvancedSettings));
    router_->PUT("/v1/services/nfs/advanced-settings", on(&ServiceSettingsAPI::UpdateNFSAdvancedSettings));
    router_->POST("/v1/services/nfs/test-hostnames", on(&ServiceSettingsAPI::TestNFSHostnames));
    router_->GET("/v1/services/smb/advanced-settings", on(&ServiceSettingsAPI::GetSMBAdvancedSettings));
    router_->PATCH("/v1/services/smb/advanced-settings", on(&ServiceSettingsAPI::UpdateSMBAdvancedSettings));
    // The fixed paths above do not compete with this pattern: "/v1/services/settings" is one
    // segment shorter, and the advanced settings end in a different last segment.
    router_->GET("/v1/services/{serviceName}/settings", on(&ServiceSettingsAPI::GetServiceSettings));
    router_->PUT("/v1/services/{serviceName}/settings", on(&ServiceSettingsAPI::UpdateServiceSettings));
    router_->POST("/v1/cleanup", on(&ServiceSettingsAPI::StartCleanup));
    // Stands in for the sign-in step: the X-UserId header becomes the user in the request context.
    // With no header nothing is put there, and the API sees a caller who is not signed in. The
    // handler reads router_ through this on each request, so no request may be running while Serve
    // replaces it.
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      if (const std::string id = r.headers.Get("X-UserId"); !id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      router_->Router().ServeHTTP(w, r);
    });
  }

  struct Answer {
    int status = 0;
    json body;
  };
  // The caller defaults to the manager; std::nullopt sends the request with no user. The port is
  // asked for on each call, so requests reach the new server after a second Serve.
  Answer Do(std::string_view method, std::string_view target, const std::optional<model::Uuid>& as = kManager,
            std::string_view body = {}) {
    srv::Headers h;
    if (as) h.Set("X-UserId", as->String());
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto r = srv::testing::Do(server_->Port(), method, target, h, body);
    // With exceptions off, an answer that is not JSON becomes a discarded value, so the test can
    // still report the status instead of ending in a parse error.
    Answer a{r.status, json::parse(r.body, nullptr, false)};
    return a;
  }

  // A unit the daemon has no entry for also reads as "inactive". That value alone does not tell a
  // stopped unit from one never started, so the switching tests see "active" first.
  std::string Unit(const std::string& unit) {
    return daemon_->State()["units"].value(unit, std::string("inactive"));
  }
  // Each step has a default, so before any export is written this gives an empty text and does not
  // throw.
  std::string ExportsText() { return daemon_->State().value("nfs", json::object()).value("exports_text", ""); }
  // The exports the stand-in holds: "drive client:ro|rw" items.
  std::set<std::string> Exported() {
    std::set<std::string> out;
    // value() returns a copy, which the loop keeps alive; the state it was taken from may go away
    // meanwhile.
    for (const auto& c : daemon_->State().value("nfs", json::object()).value("exports", json::array())) {
      for (const auto& cl : c.value("clients", json::array())) {
        out.insert(c.value("name", "") + " " + cl.value("hostname", "") + ":" + (cl.value("readonly", false) ? "ro" : "rw"));
      }
    }
    return out;
  }

  // Writes the row straight into the table, with no service involved, so the drive exists for the
  // NFS checks but nothing is exported for it until a save names it.
  model::Uuid Drive(const std::string& name) {
    model::Uuid id = model::Uuid::NewRandom();
    db().Exec("INSERT INTO shared_drives (id, name, status, storage_pool_id) VALUES ($1::uuid, $2, 'active', 'pool-1')",
              {id.String(), name});
    return id;
  }
  // Counts rules across all clients and drives, so it also shows rows a replacing save left
  // behind.
  std::int64_t Rules() { return db().QueryRow("SELECT count(*) FROM nfs_shared_drive_rules")->Get<std::int64_t>(0); }

  // Declared first and so destroyed last, after the members that were given its logger.
  vask::logger::testing::LogCapture log_;
  fs::path dir_;
  zdpath::ServicePaths paths_;  // every pool in dir_/srv
  std::unique_ptr<zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  std::shared_ptr<service::Manager> services_;
  std::shared_ptr<service::nfs::Exports> exports_;
  std::shared_ptr<service::nfs::NFSService> nfs_;
  // Kept under its concrete type so that tests can read on and sets, which the SMBRecycle
  // interface does not show.
  std::shared_ptr<FakeRecycle> recycle_ = std::make_shared<FakeRecycle>();
  std::set<model::Uuid> isolated_;
  // The force flag of each clean-up run the API asked for, in order.
  std::vector<bool> forced_;
  // Makes an unforced clean-up throw as if the last run were too recent.
  bool refuse_ = false;
  bool no_pool_ = false;
  std::unique_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

// --- switching services ---------------------------------------------------------

TEST_F(ServiceSettingsTest, AManagerSwitchesNFSOnAndOffThroughTheDaemon) {
  auto on = Do("PUT", "/api/v1/services/nfs/settings", kManager, R"({"enable": true})");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  EXPECT_EQ(on.body["data"]["name"], "nfs");
  EXPECT_EQ(on.body["data"]["enable"], true);
  EXPECT_EQ(Unit("nfs-server"), "active");
  // Anyone signed in reads the switch.
  auto read = Do("GET", "/api/v1/services/nfs/settings", kUser);
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["data"]["enable"], true);

  auto off = Do("PUT", "/api/v1/services/nfs/settings", kManager, R"({"enable": false})");
  ASSERT_EQ(off.status, 200) << off.body.dump();
  EXPECT_EQ(off.body["data"]["enable"], false);
  EXPECT_EQ(Unit("nfs-server"), "inactive");
}

TEST_F(ServiceSettingsTest, DirectoryIntegrationNeedsSMBAndGoesOffWithIt) {
  auto refused = Do("PUT", "/api/v1/services/ad-integration/settings", kManager, R"({"enable": true})");
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  // Asked of the manager itself and not through the route, so it shows the stored switch and not
  // just what an answer claims.
  EXPECT_FALSE(services_->GetServiceSettings("ad-integration").enable);

  ASSERT_EQ(Do("PUT", "/api/v1/services/smb/settings", kManager, R"({"enable": true})").status, 200);
  EXPECT_EQ(Unit("smbd"), "active");
  auto on = Do("PUT", "/api/v1/services/ad-integration/settings", kManager, R"({"enable": true})");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  EXPECT_EQ(on.body["data"]["enable"], true);

  // Only SMB is switched here. That the integration then reads as off shows the manager carried
  // the change over to the service that depends on it.
  ASSERT_EQ(Do("PUT", "/api/v1/services/smb/settings", kManager, R"({"enable": false})").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/services/ad-integration/settings").body["data"]["enable"], false);
  EXPECT_EQ(Unit("smbd"), "inactive");
}

TEST_F(ServiceSettingsTest, TheAnswerOfTheReadIsAcceptedByTheSwitch) {
  ASSERT_EQ(Do("PUT", "/api/v1/services/nfs/settings", kManager, R"({"enable": true})").status, 200);
  auto read = Do("GET", "/api/v1/services/nfs/settings");
  ASSERT_EQ(read.status, 200);
  // The data alone, and the whole envelope.
  for (const json& body : {read.body["data"], read.body}) {
    // The first body carries id and name beside enable, the second nests all of it under data.
    // Both must be accepted, so keys the switch does not use are no reason to refuse.
    auto again = Do("PUT", "/api/v1/services/nfs/settings", kManager, body.dump());
    EXPECT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(again.body["data"]["enable"], true);
  }
  EXPECT_EQ(Unit("nfs-server"), "active");
}

TEST_F(ServiceSettingsTest, CallersBodiesAndNamesThatAreRefusedChangeNothing) {
  struct Case {
    const char* what;
    std::optional<model::Uuid> as;
    std::string method, target, body;
    int status;
  } cases[] = {
      {"no user", std::nullopt, "PUT", "/api/v1/services/nfs/settings", R"({"enable": true})", 403},
      {"no user reading", std::nullopt, "GET", "/api/v1/services/nfs/settings", "", 403},
      {"not a manager", kUser, "PUT", "/api/v1/services/nfs/settings", R"({"enable": true})", 403},
      {"unknown service", kManager, "PUT", "/api/v1/services/ftp/settings", R"({"enable": true})", 404},
      {"unknown service read", kManager, "GET", "/api/v1/services/ftp/settings", "", 404},
      {"no enable", kManager, "PUT", "/api/v1/services/nfs/settings", R"({})", 400},
      {"enable as text", kManager, "PUT", "/api/v1/services/nfs/settings", R"({"enable": "yes"})", 400},
      {"not JSON", kManager, "PUT", "/api/v1/services/nfs/settings", R"({"enable": tru)", 400},
      {"a list", kManager, "PUT", "/api/v1/services/nfs/settings", R"([true])", 400},
  };
  // Every switch body that names a value asks for true while NFS starts off, so a request that got
  // through despite its refusal would show in the two checks after the loop.
  for (const auto& k : cases) {
    auto a = Do(k.method, k.target, k.as, k.body);
    EXPECT_EQ(a.status, k.status) << k.what << ": " << a.body.dump();
    // A refusal must carry its reason in err; the status alone is not enough.
    EXPECT_FALSE(a.body.value("err", json()).is_null()) << k.what;
  }
  EXPECT_EQ(Unit("nfs-server"), "inactive");
  EXPECT_FALSE(services_->GetServiceSettings("nfs").enable);
}

TEST_F(ServiceSettingsTest, GlobalSettingsNameTheDomainAndThePorts) {
  // Read as the plain user, since this route asks for a sign-in but not for the manager role.
  auto a = Do("GET", "/api/v1/services/settings", kUser);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["data"]["customDomain"], "dc.example");
  ASSERT_EQ(a.body["data"]["networkInterfaces"].size(), 1u);
  EXPECT_EQ(a.body["data"]["networkInterfaces"][0]["address"], "192.0.2.10");
}

// --- NFS advanced settings ------------------------------------------------------

TEST_F(ServiceSettingsTest, ASavedRuleReachesTheExportsAndReadsBack) {
  const model::Uuid team = Drive("team");
  // The JSON library reads a brace list of pairs that start with a string as an object. The extra
  // pair of braces around the connection, and around the drive, is what makes each a list of one
  // object.
  const json body = {{"connections",
                      {{{"client", "192.0.2.50"},
                        {"async", true},
                        {"sharedDrives", {{{"id", team.String()}, {"permission", "rw"}}}}}}}};
  auto saved = Do("PUT", "/api/v1/services/nfs/advanced-settings", kManager, body.dump());
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["data"]["newlyIsolatedDriveIds"], json::array());
  // Compares what the daemon holds, so the save is seen to go past the database; the raw exports
  // text is printed if it differs.
  EXPECT_EQ(Exported(), std::set<std::string>{"team 192.0.2.50:rw"}) << ExportsText();

  auto read = Do("GET", "/api/v1/services/nfs/advanced-settings");
  ASSERT_EQ(read.status, 200) << read.body.dump();
  const json& conn = read.body["data"]["connections"][0];
  EXPECT_EQ(conn["client"], "192.0.2.50");
  EXPECT_EQ(conn["async"], true);
  EXPECT_EQ(conn["sharedDrives"][0]["id"], team.String());
  EXPECT_EQ(conn["sharedDrives"][0]["permission"], "rw");

  // The read's data saved again keeps everything; no-root-squash isolates.
  json again = read.body["data"];
  again["connections"][0]["sharedDrives"][0]["noRootSquash"] = true;
  auto squash = Do("PUT", "/api/v1/services/nfs/advanced-settings", kManager, again.dump());
  ASSERT_EQ(squash.status, 200) << squash.body.dump();
  // The drive was exported before but not isolated, so this save makes it newly isolated. The same
  // id must reach the isolation callback, checked next.
  EXPECT_EQ(squash.body["data"]["newlyIsolatedDriveIds"], json::array({team.String()}));
  EXPECT_EQ(isolated_, std::set<model::Uuid>{team});
  // Two saves leave one row: the second replaced the list and did not add to it.
  EXPECT_EQ(Rules(), 1);
}

TEST_F(ServiceSettingsTest, BadNFSSettingsAreRefusedAndTheStoredOnesStay) {
  const model::Uuid team = Drive("team");
  const model::Uuid locked = Drive("locked");
  // The drive is active and in the same pool as team; this row is the only thing that sets it
  // apart, so a refusal can only come from the encryption.
  db().Exec("INSERT INTO shared_drive_encryptions (id, status, shared_drive_id) VALUES ($1::uuid, 'encrypted', $2::uuid)",
            {model::Uuid::NewRandom().String(), locked.String()});
  const std::string good = json{{"connections",
                                 {{{"client", "192.0.2.50"},
                                   {"sharedDrives", {{{"id", team.String()}, {"permission", "ro"}}}}}}}}
                               .dump();
  // A good save comes first, so that "nothing changed" below means a stored rule survived and not
  // merely that the tables stayed empty.
  ASSERT_EQ(Do("PUT", "/api/v1/services/nfs/advanced-settings", kManager, good).status, 200);
  const auto exported = Exported();
  ASSERT_EQ(exported, std::set<std::string>{"team 192.0.2.50:ro"});

  // Builds a body with one connection to one drive, so a case differs from a good save in a single
  // value. A client such as "host(rw,no_root_squash)" matters because an exports file puts a
  // host's options in parentheses right after its name.
  auto conn = [](const std::string& client, const std::string& id, const std::string& perm) {
    return json{{"connections", {{{"client", client}, {"sharedDrives", {{{"id", id}, {"permission", perm}}}}}}}}.dump();
  };
  // The defaults are a manager and a 400, so a row names a caller and a status only when they are
  // not these.
  struct Case {
    const char* what;
    std::string body;
    std::optional<model::Uuid> as = kManager;
    int status = 400;
  } cases[] = {
      {"not a manager", conn("192.0.2.9", team.String(), "ro"), kUser, 403},
      {"no connections", "{}"},
      {"connections not a list", R"({"connections": {}})"},
      {"no client", json{{"connections", {{{"sharedDrives", json::array()}}}}}.dump()},
      {"a wildcard client", conn("*", team.String(), "rw")},
      {"a client with options", conn("host(rw,no_root_squash)", team.String(), "rw")},
      {"a permission of its own", conn("192.0.2.9", team.String(), "rwx")},
      {"no drive id", R"({"connections": [{"client": "h1", "sharedDrives": [{"permission": "ro"}]}]})"},
      {"a bad drive id", conn("192.0.2.9", "team", "ro")},
      {"a drive that is not there", conn("192.0.2.9", model::Uuid::NewRandom().String(), "ro")},
      {"the same drive twice",
       json{{"connections",
             {{{"client", "h1"},
               {"sharedDrives",
                {{{"id", team.String()}, {"permission", "ro"}}, {{"id", team.String()}, {"permission", "rw"}}}}}}}}
           .dump()},
      {"async as text", R"({"connections": [{"client": "h1", "async": "yes"}]})"},
      {"not JSON", "{"},
  };
  for (const auto& k : cases) {
    auto a = Do("PUT", "/api/v1/services/nfs/advanced-settings", k.as, k.body);
    EXPECT_EQ(a.status, k.status) << k.what << ": " << a.body.dump();
  }
  // Kept out of the table because the message and the code are checked too, not only the status.
  auto encrypted = Do("PUT", "/api/v1/services/nfs/advanced-settings", kManager, conn("h1", locked.String(), "ro"));
  EXPECT_EQ(encrypted.status, 400) << encrypted.body.dump();
  EXPECT_EQ(encrypted.body["err"]["msg"], "drive is encrypted");
  EXPECT_EQ(encrypted.body["err"]["metadata"]["code"], "E_DRIVE_ENCRYPTED");

  auto read = Do("GET", "/api/v1/services/nfs/advanced-settings");
  ASSERT_EQ(read.body["data"]["connections"].size(), 1u) << read.body.dump();
  EXPECT_EQ(read.body["data"]["connections"][0]["client"], "192.0.2.50");
  EXPECT_EQ(Rules(), 1);
  // The rule count covers the database and this covers the daemon: a refused save must have
  // reached neither.
  EXPECT_EQ(Exported(), exported);
}

TEST_F(ServiceSettingsTest, TheHostNameTestGivesAVerdictPerName) {
  auto a = Do("POST", "/api/v1/services/nfs/test-hostnames", kManager,
              R"({"hostnames": ["192.0.2.1", "known.example", "unknown.example", "bad_name!", {"hostname": "known.example"}]})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  std::map<std::string, std::string> got;
  for (const auto& h : a.body["data"]["hostnames"]) got[h["hostname"]] = h["errorCode"];
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"192.0.2.1", ""},
                                                    {"known.example", ""},
                                                    {"unknown.example", "E_RESOLVE_HOSTNAME_FAILED"},
                                                    {"bad_name!", "E_INVALID_HOSTNAME"}}));
  EXPECT_EQ(Do("POST", "/api/v1/services/nfs/test-hostnames", kManager, R"({"hostnames": "h"})").status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/services/nfs/test-hostnames", kManager, R"({"hostnames": [1]})").status, 400);
  // The names are well formed, and a name that merely fails to resolve is answered with a code and
  // a 200, as above. The 400 therefore comes from the length of the list.
  json many = {{"hostnames", json::array()}};
  for (int i = 0; i < 300; ++i) many["hostnames"].push_back("h" + std::to_string(i) + ".example");
  EXPECT_EQ(Do("POST", "/api/v1/services/nfs/test-hostnames", kManager, many.dump()).status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/services/nfs/test-hostnames", kUser, R"({"hostnames": []})").status, 403);
}

// --- SMB advanced settings ------------------------------------------------------

TEST_F(ServiceSettingsTest, SMBSettingsAreChangedAndReadBack) {
  auto read = Do("GET", "/api/v1/services/smb/advanced-settings");
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["data"]["personalDriveRecycleBin"], false);

  auto on = Do("PATCH", "/api/v1/services/smb/advanced-settings", kManager, R"({"personalDriveRecycleBin": true})");
  ASSERT_EQ(on.status, 200) << on.body.dump();
  EXPECT_EQ(on.body["data"]["personalDriveRecycleBin"], true);
  EXPECT_EQ(Do("GET", "/api/v1/services/smb/advanced-settings").body["data"]["personalDriveRecycleBin"], true);

  // The read's answer patched back, an empty patch: no change.
  const int sets = recycle_->sets;
  // An empty patch must not reach SetPersonalDrive at all, which the unchanged counter proves; the
  // value alone would look the same after a needless save.
  EXPECT_EQ(Do("PATCH", "/api/v1/services/smb/advanced-settings", kManager, R"({})").status, 200);
  EXPECT_EQ(recycle_->sets, sets);
  auto back = Do("GET", "/api/v1/services/smb/advanced-settings");
  // Sends back the whole envelope, with the status text "migrating" among its keys. The status
  // cannot be set, yet its presence must not make the patch fail.
  EXPECT_EQ(Do("PATCH", "/api/v1/services/smb/advanced-settings", kManager, back.body.dump()).status, 200);
  EXPECT_TRUE(recycle_->on);

  // The status key is still checked for its type: the text from a read passes, the number 3 does
  // not.
  for (const char* bad : {R"({"personalDriveRecycleBin": "off"})", R"({"personalDriveRecycleBinStatus": 3})", "[",
                          "[]"}) {
    EXPECT_EQ(Do("PATCH", "/api/v1/services/smb/advanced-settings", kManager, bad).status, 400) << bad;
  }
  EXPECT_EQ(Do("PATCH", "/api/v1/services/smb/advanced-settings", kUser, R"({"personalDriveRecycleBin": false})").status,
            403);
  EXPECT_EQ(Do("GET", "/api/v1/services/smb/advanced-settings", kUser).status, 403);
  // The bin is on at this point, and the plain user's patch asked for off, so a refused change
  // that was still applied would show here.
  EXPECT_TRUE(recycle_->on);
}

// --- clean-up -------------------------------------------------------------------

TEST_F(ServiceSettingsTest, AManualCleanupRunsWithItsForceFlagAndTooSoonIsARefusal) {
  auto run = Do("POST", "/api/v1/cleanup");
  ASSERT_EQ(run.status, 200) << run.body.dump();
  EXPECT_TRUE(run.body["data"]["startedAt"].is_string()) << run.body.dump();
  EXPECT_TRUE(run.body["data"]["finishedAt"].is_string()) << run.body.dump();

  refuse_ = true;
  // No query and no body means force is false, so this run meets the refusal. The two forced ones
  // after it pass while refuse_ is still set.
  auto refused = Do("POST", "/api/v1/cleanup");
  EXPECT_EQ(refused.status, 429) << refused.body.dump();
  EXPECT_NE(refused.body["err"]["msg"].get<std::string>().find("too recently"), std::string::npos);
  EXPECT_EQ(Do("POST", "/api/v1/cleanup?force=true").status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/cleanup", kManager, R"({"force": true})").status, 200);

  no_pool_ = true;
  // "1" counts as true, just like "true". The force is needed here because refuse_ is still set
  // and is checked before no_pool_.
  auto none = Do("POST", "/api/v1/cleanup?force=1");
  EXPECT_EQ(none.status, 200) << none.body.dump();
  EXPECT_TRUE(none.body["data"].is_null());
  // In order: the first run, the refused one, force by query, force by body, and the run without a
  // pool.
  EXPECT_EQ(forced_, (std::vector<bool>{false, false, true, true, true}));

  EXPECT_EQ(Do("POST", "/api/v1/cleanup?force=maybe").status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/cleanup", kManager, R"({"force": "yes"})").status, 400);
  EXPECT_EQ(Do("POST", "/api/v1/cleanup", kUser).status, 403);
  // Still five, so neither the two unreadable flags nor the plain user's request started a run.
  EXPECT_EQ(forced_.size(), 5u);
}

// --- no collaborators -------------------------------------------------------------

TEST_F(ServiceSettingsTest, WithoutCollaboratorsEveryRouteAnswersWithoutCrashing) {
  // Replaces the router and server from SetUp with ones whose API has empty deps; the rest of the
  // fixture stays up but is not reached through it.
  Serve(New(Deps{}));
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/services/settings"},
      {"GET", "/api/v1/services/nfs/settings"},
      {"PUT", "/api/v1/services/nfs/settings"},
      {"GET", "/api/v1/services/nfs/advanced-settings"},
      {"PUT", "/api/v1/services/nfs/advanced-settings"},
      {"POST", "/api/v1/services/nfs/test-hostnames"},
      {"GET", "/api/v1/services/smb/advanced-settings"},
      {"PATCH", "/api/v1/services/smb/advanced-settings"},
      {"POST", "/api/v1/cleanup"},
  };
  for (const auto& [method, target] : routes) {
    // The body suits only the switch. The NFS save without connections is a 400 in the test above
    // but a 503 here, so an absent collaborator is reported before the body is judged.
    EXPECT_EQ(Do(method, target, kManager, R"({"enable": true})").status, 503) << method << " " << target;
    // The sign-in check comes earlier still: without a user the answer is 403 even though nothing
    // behind the route is available.
    EXPECT_EQ(Do(method, target, std::nullopt).status, 403) << method << " " << target;
  }
}

}  // namespace
}  // namespace sundrel::api::servicesettings
