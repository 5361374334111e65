// The four routes over real sockets: a real PostgreSQL, the shared-drive
// manager over the daemon stand-in (one provisioned pool, SMB share
// documents in a folder), the directory stand-in of platformd, and the real
// system event service behind the event center.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shared/legacy_event_recorder.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/model/store.h"
#include "internal/storage/multipool/manager.h"
#include "internal/syseventservice/service.h"
#include "internal/zdpath/service_path.h"
#include "orvane/auth/user.h"
#include "pkg/nlpgo/client.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "platform/zdcd/daemon.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::shareddrivemgmt {
namespace {

namespace fs = std::filesystem;
namespace db = vask::database;
namespace srv = vask::http::server;
namespace pb = ::sundrel::zdc;
using nlohmann::json;
using platform::testing::Eventually;

constexpr const char* kPool = "pool-a";
constexpr const char* kUnprovisionedPool = "pool-b";

// The directory client as the handler reads one user.
class Directory final : public sundrel::access::DirectoryClient {
 public:
  explicit Directory(std::shared_ptr<nlpgo::Client> c) : c_(std::move(c)) {}
  model::NosUser GetUser(const std::string& id) override { return c_->GetUser(id); }

 private:
  std::shared_ptr<nlpgo::Client> c_;
};

// The real manager with a step run on every deletion before the manager
// starts it: what a request arriving just before the deletion can change.
class ManagerWithDeleteStep final : public shareddrive::Manager {
 public:
  ManagerWithDeleteStep(std::shared_ptr<shareddrive::Manager> inner, std::function<void()> step)
      : inner_(std::move(inner)), step_(std::move(step)) {}

  model::SharedDrive Delete(const model::SharedDrive& drive) override {
    step_();
    return inner_->Delete(drive);
  }

  void AddPostDeleteFn(std::vector<shareddrive::DeleteFn> fns) override { inner_->AddPostDeleteFn(std::move(fns)); }
  void AddPreDeleteFn(std::vector<shareddrive::DeleteFn> fns) override { inner_->AddPreDeleteFn(std::move(fns)); }
  void ApplyNFSIsolation(const std::vector<model::Uuid>& ids) override { inner_->ApplyNFSIsolation(ids); }
  void CheckPoolReady(const std::string& pool_id) override { inner_->CheckPoolReady(pool_id); }
  model::SharedDrive Create(const shareddrive::CreateOptions& opts) override { return inner_->Create(opts); }
  void CreateDefaultSharedDrive() override { inner_->CreateDefaultSharedDrive(); }
  void DeleteOnStorageRemoved(const model::SharedDrive& drive) override { inner_->DeleteOnStorageRemoved(drive); }
  void DisableNFSConnection(const std::string& name) override { inner_->DisableNFSConnection(name); }
  void DisableSambaConnection(const std::string& name) override { inner_->DisableSambaConnection(name); }
  void EnableSambaConnection(const std::string& name) override { inner_->EnableSambaConnection(name); }
  model::SharedDrive GetSharedDrive(const std::string& name, const std::vector<shareddrive::GetOption>& opts) override {
    return inner_->GetSharedDrive(name, opts);
  }
  std::vector<model::SharedDrive> GetSharedDrives(const std::vector<shareddrive::GetOption>& opts) override {
    return inner_->GetSharedDrives(opts);
  }
  shareddrive::event::Observable& OnChanged() override { return inner_->OnChanged(); }
  shareddrive::OperateResult OperateSharedDrives(std::string_view op, const std::vector<std::string>& names) override {
    return inner_->OperateSharedDrives(op, names);
  }
  shareddrive::PostTerminalSuccessFn PostEncryptionTerminalSuccess() override {
    return inner_->PostEncryptionTerminalSuccess();
  }
  void RegenAllSharedDriveSambaConfig() override { inner_->RegenAllSharedDriveSambaConfig(); }
  void RemoveInvalidSambaConfigs() override { inner_->RemoveInvalidSambaConfigs(); }
  void SetDeduplicationEverEnabled(const std::string& id) override { inner_->SetDeduplicationEverEnabled(id); }
  void UpdateSharedDriveSambaConfig(db::Executor* e, const model::SharedDrive& drive) override {
    inner_->UpdateSharedDriveSambaConfig(e, drive);
  }

 private:
  std::shared_ptr<shareddrive::Manager> inner_;
  std::function<void()> step_;
};

class RoutesTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = db::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    db_service_ = temp_->StartService();

    char tmpl[] = "/tmp/sdmgmt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_ / "volume" / kPool / ".srv" / ".sundrel" / "homes");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = root_.string();
    opts.samba_config_dir = (dir_ / "samba").string();
    fs::create_directories(opts.samba_config_dir);
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    previous_ = zdpath::SetServicePathHelper(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle_), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string(kPool); }));

    shareddrive::Dependencies md;
    md.db = db_service_;
    md.zdc = zdc_;
    md.pool_state = [](const std::string& id) -> int {
      if (id == kPool) return storage::multipool::kProvisioned;
      if (id == kUnprovisionedPool) return storage::multipool::kProvisionInProgress;
      throw storage::multipool::ErrPoolIDNotFound();
    };
    manager_ = shareddrive::NewManager(log_.Logger(), md);

    syseventservice::Options so;
    so.flush_interval = std::chrono::milliseconds(50);
    events_ = std::make_shared<syseventservice::Service>(so);
    events_->Init(log_.Logger(), handle_, "127.0.0.1:1", syseventservice::NewUnavailableMailSender());
    writer_ = std::jthread([this](std::stop_token st) { events_->Start(vask::ctx::Background().WithStopToken(st)); });
    center_ = std::make_shared<eventcenter::EventCenter>(events_);
    legacy_ = std::make_shared<shared::testing::LegacyEventRecorder>();
    center_->AddHandler(legacy_);

    blacklist_ = dir_ / "blacklist";
    std::ofstream(blacklist_) << "Thumbs.db\n";
    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    directory_ = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port, .user_agent = "sundrel-test"});

    boss_ = NewUser("boss", "Big", "Boss", true, true);
    deputy_ = NewUser("deputy", "Dee", "Puty", true, false);
    ed_ = NewUser("ed", "Ed", "Itor", false, false);
    vic_ = NewUser("vic", "Vic", "Ewer", false, false);
    other_ = NewUser("other", "Oth", "Er", false, false);

    Deps d;
    d.log = log_.Logger();
    d.db_service = db_service_;
    d.manager = manager_;
    d.directory = std::make_shared<Directory>(directory_);
    d.directory_users = directory_;
    d.str_checkers = strchecker::NewCheckerFactory(strchecker::NewBlackListChecker(blacklist_.string()));
    d.events = center_;
    d.spawn = [this](std::function<void()> work) {
      std::lock_guard lock(tasks_mu_);
      tasks_.emplace_back(std::move(work));
    };
    deps_ = std::move(d);
    Route(deps_);
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      const std::string id = r.headers.Get("X-UserId");
      if (!id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      std::shared_ptr<vask::http::router::RouterH> router;
      {
        std::lock_guard lock(router_mu_);
        router = router_;
      }
      router->Router().ServeHTTP(w, r);
    });
  }

  void TearDown() override {
    server_.reset();
    {
      std::lock_guard lock(tasks_mu_);
      tasks_.clear();  // joins the reports
    }
    handler_.reset();
    router_.reset();
    deps_ = {};
    manager_.reset();
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    if (previous_) zdpath::SetServicePathHelper(previous_);
    zdc_.reset();
    daemon_.reset();
    if (db_service_) db_service_->Stop();
    if (handle_) handle_->Close();
    temp_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    PlatformdTest::TearDown();
  }

  // The four routes over a handler with these collaborators.
  void Route(Deps d) {
    auto h = std::make_shared<SharedDriveMgmtAPIHandler>(std::move(d));
    auto router = vask::http::router::New("/api");
    router->POST("/v1/shared", [h](vask::http::router::Context& c) { h->CreateSharedDrive(c); });
    router->GET("/v1/shared", [h](vask::http::router::Context& c) { h->GetSharedDrives(c); });
    router->GET("/v1/shared/{sharedDriveName}", [h](vask::http::router::Context& c) { h->GetSharedDrive(c); });
    router->DELETE("/v1/shared/{sharedDriveName}", [h](vask::http::router::Context& c) { h->DeleteSharedDrive(c); });
    std::lock_guard lock(router_mu_);
    handler_ = h;
    router_ = std::move(router);
  }

  // A users row and its directory entry; a manager joins the managers group.
  model::Uuid NewUser(const std::string& name, const std::string& first, const std::string& last, bool manager,
                      bool owner) {
    model::User u;
    u.username = name;
    model::CreateUser(*handle_, u);
    json entry = {{"username", name}, {"first_name", first}, {"last_name", last}};
    if (owner) entry["roles"] = json::array({{{"system_key", "owner"}, {"level", 1}}});
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
    if (manager) {
      model::GroupsUsers row{model::ManagerGroupID, u.basic.id};
      model::CreateGroupsUsers(*handle_, row);
    }
    return u.basic.id;
  }

  srv::testing::ClientResponse Send(const std::string& method, const std::string& target, const model::Uuid& as,
                                    const json& body = nullptr, const std::string& authorization = "") {
    srv::Headers h;
    h.Set("X-UserId", as.String());
    if (!authorization.empty()) h.Set("Authorization", authorization);
    std::string text;
    if (!body.is_null()) {
      h.Set("Content-Type", "application/json");
      text = body.dump();
    }
    return srv::testing::Do(server_->Port(), method, target, h, text);
  }

  json CreateBody(const std::string& name, std::int64_t quota, const json& members) const {
    return {{"name", name}, {"quota", quota}, {"members", members}, {"storagePoolId", kPool}};
  }
  json Member(const model::Uuid& id, const char* role) const { return {{"id", id.String()}, {"role", role}}; }

  // Creates a drive through the route and gives its answer's data.
  json Create(const std::string& name, const json& members, std::int64_t quota = 5) {
    auto r = Send("POST", "/api/v1/shared", boss_, CreateBody(name, quota, members));
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["data"];
  }

  std::vector<pb::Request> Calls(pb::Op op) const {
    std::vector<pb::Request> out;
    for (const auto& r : daemon_->Requests()) {
      if (r.op() == op) out.push_back(r);
    }
    return out;
  }
  int Stored(const std::string& event_name) const {
    return static_cast<int>(
        handle_->Query("SELECT id FROM system_events WHERE event_name = $1", {event_name}).Size());
  }
  int Legacy(const std::string& type) const {
    int n = 0;
    for (const auto& e : legacy_->All()) n += e.type == type;
    return n;
  }
  std::int64_t Count(const std::string& sql) const { return handle_->MustQueryRow(sql).Get<std::int64_t>(0); }
  fs::path ShareDocument(const std::string& drive_id) const { return dir_ / "samba" / (drive_id + ".json"); }
  static std::vector<std::string> Names(const json& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) out.push_back(d["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  vask::logger::testing::LogCapture log_;
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::Service> db_service_;
  fs::path dir_, root_, blacklist_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  std::shared_ptr<const zdpath::ServicePathHelper> previous_;
  std::shared_ptr<shareddrive::Manager> manager_;
  std::shared_ptr<syseventservice::Service> events_;
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<shared::testing::LegacyEventRecorder> legacy_;
  std::shared_ptr<nlpgo::Client> directory_;
  model::Uuid boss_, deputy_, ed_, vic_, other_;
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  Deps deps_;
  std::mutex router_mu_;
  std::shared_ptr<SharedDriveMgmtAPIHandler> handler_;
  std::shared_ptr<vask::http::router::RouterH> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(RoutesTest, CreationWithTwoMembersMakesTheDriveAndReportsIt) {
  auto r = Send("POST", "/api/v1/shared", boss_,
                CreateBody("team", 5, {Member(ed_, "editor"), Member(vic_, "viewer")}));
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["type"], "single");
  const json& data = body["data"];
  EXPECT_EQ(data["name"], "team");
  EXPECT_EQ(data["storagePoolId"], kPool);
  EXPECT_EQ(data["security"], "none");
  EXPECT_EQ(data["encryptionStatus"], "unencrypted");
  ASSERT_EQ(data["members"].size(), 2u) << data.dump();
  const std::string id = data["id"];

  auto quotas = Calls(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].drive_quota_set().limit(), "5000000000");

  std::ifstream doc_file(ShareDocument(id));
  ASSERT_TRUE(doc_file) << ShareDocument(id);
  const json doc = json::parse(doc_file)["share_drive"];
  auto holds = [](const json& list, const std::string& name) {
    return list.is_array() && std::find(list.begin(), list.end(), name) != list.end();
  };
  EXPECT_TRUE(holds(doc["write_list"], "ed")) << doc.dump();
  EXPECT_FALSE(holds(doc["write_list"], "vic")) << doc.dump();
  EXPECT_TRUE(holds(doc["read_list"], "vic")) << doc.dump();
  ASSERT_EQ(doc["write_list"].size(), 2u) << doc.dump();
  EXPECT_TRUE(doc["write_list"][1].get<std::string>().starts_with("qxshd-")) << doc.dump();
  EXPECT_EQ(doc["comment"], "");
  EXPECT_EQ(doc["quota"], 0);

  ASSERT_TRUE(Eventually([&] { return Stored("SharedDriveCreatedV1") == 1 && Stored("SharedDrivePermissionUpdatedV1") == 2; },
                         std::chrono::seconds(10)));
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDriveAdded") == 1 && Legacy("sharedDrivePermissionAdded") == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Stored("SharedDriveCreatedV1"), 1);
  EXPECT_EQ(Stored("SharedDrivePermissionUpdatedV1"), 2);
}

TEST_F(RoutesTest, QuotaMinusOneAsksForNoLimit) {
  auto drive = Create("open", json::array(), -1);
  EXPECT_TRUE(drive["members"].empty()) << drive.dump();
  // Without properties in the request the folder gets the default
  // compression and nothing else.
  auto made = Calls(pb::OP_DRIVE_CREATE);
  ASSERT_EQ(made.size(), 1u);
  const auto& prop = made[0].drive_create().prop();
  EXPECT_EQ(static_cast<int>(prop.compression()), static_cast<int>(client::PropCompression::kLz4));
  EXPECT_EQ(static_cast<int>(prop.sync()), 0);
  EXPECT_EQ(static_cast<int>(prop.recordsize()), 0);
  EXPECT_EQ(static_cast<int>(prop.dedup()), 0);
  auto quotas = Calls(pb::OP_DRIVE_QUOTA_SET);
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].drive_quota_set().limit(), "none");
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDriveAdded") == 1; }));
  EXPECT_EQ(legacy_->All()[0].data.params.at("after")->text, "the same size as the console");
}

TEST_F(RoutesTest, RefusedCreationsChangeNothing) {
  struct Case {
    const char* what;
    json body;
    model::Uuid as;
    std::string authorization;
    int status;
    std::string msg;    // err.msg
    std::string cause;  // err.metadata.error, "" to skip
  };
  auto with = [&](json b, const char* key, json value) {
    b[key] = std::move(value);
    return b;
  };
  const json base = CreateBody("team", 5, json::array());
  const Case cases[] = {
      {"quota 0", with(base, "quota", 0), boss_, "", 400, "Bad Request", "invalid request body"},
      {"quota -2", with(base, "quota", -2), boss_, "", 400, "Bad Request", "invalid request body"},
      {"no members", [&] { json b = base; b.erase("members"); return b; }(), boss_, "", 400, "Bad Request",
       "invalid request body"},
      {"a manager as member", with(base, "members", json::array({Member(deputy_, "editor")})), boss_, "", 400,
       "Bad Request", "invalid request body"},
      {"unknown group", with(base, "groups", json::array({{{"id", model::Uuid::NewRandom().String()}, {"role", "viewer"}}})),
       boss_, "", 400, "Bad Request", "invalid group ids"},
      {"bad property", with(base, "recordSize", "3K"), boss_, "", 400, "Bad Request",
       "invalid property: unknown record size value: 3K"},
      {"hyphen", with(base, "name", "a-b"), boss_, "", 400, "Bad Request", "invalid name"},
      {"blacklisted", with(base, "name", "THUMBS.db"), boss_, "", 400, "Bad Request", "invalid name"},
      {"129 bytes", with(base, "name", std::string(129, 'n')), boss_, "", 400, "Bad Request", "invalid name"},
      {"unknown pool", with(base, "storagePoolId", "pool-x"), boss_, "", 400, "Bad Request", ""},
      {"pool not ready", with(base, "storagePoolId", kUnprovisionedPool), boss_, "", 403, "", ""},
      {"not a manager", base, other_, "", 403, "Forbidden", ""},
      {"encryption, not the owner", with(base, "security", "encryption"), deputy_, "Bearer t", 403, "Forbidden", ""},
      {"encryption, no token", with(base, "security", "encryption"), boss_, "", 403,
       "drive security: encryption; invalid encryption token", ""},
      {"encryption unavailable", with(base, "security", "encryption"), boss_, "Bearer t", 501,
       "drive encryption is not available", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send("POST", "/api/v1/shared", c.as, c.body, c.authorization);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(body["err"]["msg"], c.msg) << r.body;
    }
    if (!c.cause.empty()) {
      EXPECT_EQ(body["err"]["metadata"]["error"], c.cause) << r.body;
    }
  }
  auto r = Send("POST", "/api/v1/shared", boss_, with(base, "storagePoolId", "pool-x"));
  EXPECT_NE(json::parse(r.body)["err"]["metadata"]["error"].get<std::string>().find("storage pool not found"),
            std::string::npos) << r.body;
  r = Send("POST", "/api/v1/shared", boss_, with(base, "storagePoolId", kUnprovisionedPool));
  EXPECT_NE(json::parse(r.body)["err"]["msg"].get<std::string>().find("storage pool not ready"), std::string::npos)
      << r.body;

  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_TRUE(Calls(pb::OP_DRIVE_CREATE).empty());
}

// Drive encryption as a later subsystem will offer it: a token is valid
// when it reads "good"; the start of the encryption fails on request.
class FakeEncryption final : public PoolEncryption {
 public:
  void VerifyAuth(const std::string& pool_id, const std::string& token) override {
    if (token != "good") throw frame::WrapSuffix(frame::ErrInvalidEncryptionToken(), pool_id);
  }
  void EncryptDrives(const vask::ctx::Context&, const model::NosUser&, const std::string&, const std::vector<Uuid>&,
                     const std::vector<Uuid>& shared_drive_ids) override {
    std::lock_guard lock(mu_);
    if (fail) throw vask::errors::Internal("encryption task queue full");
    encrypted.insert(encrypted.end(), shared_drive_ids.begin(), shared_drive_ids.end());
  }
  std::mutex mu_;
  std::atomic<bool> fail{false};
  std::vector<Uuid> encrypted;
};

TEST_F(RoutesTest, EncryptedCreationNeverLeavesAnUnencryptedDrive) {
  auto encryption = std::make_shared<FakeEncryption>();
  Deps d = deps_;
  d.storage_encrypt_mgr = encryption;
  Route(d);
  json body = CreateBody("vault", 5, json::array());
  body["security"] = "encryption";

  auto r = Send("POST", "/api/v1/shared", boss_, body, "Bearer bad");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("invalid encryption token"), std::string::npos) << r.body;
  EXPECT_TRUE(Calls(pb::OP_DRIVE_CREATE).empty());

  encryption->fail = true;
  r = Send("POST", "/api/v1/shared", boss_, body, "good");  // a bare token is used whole
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body)["err"]["metadata"]["error"], "internal error") << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_EQ(Calls(pb::OP_DRIVE_CREATE).size(), 1u);
  EXPECT_EQ(Calls(pb::OP_DRIVE_DELETE).size(), 1u);

  encryption->fail = false;
  r = Send("POST", "/api/v1/shared", boss_, body, "Bearer good");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = json::parse(r.body)["data"]["id"];
  ASSERT_EQ(encryption->encrypted.size(), 1u);
  EXPECT_EQ(encryption->encrypted[0].String(), id);
}

TEST_F(RoutesTest, ASecondDriveOfATakenNameLeavesTheFirstAlone) {
  auto first = Create("team", json::array({Member(ed_, "editor")}));
  auto made = Calls(pb::OP_DRIVE_CREATE);
  ASSERT_EQ(made.size(), 1u);
  const fs::path data = fs::path(made[0].drive_create().path()) / "kept.txt";
  std::ofstream(data) << "kept";
  ASSERT_TRUE(fs::exists(data));
  daemon_->ClearRequests();

  auto r = Send("POST", "/api/v1/shared", boss_, CreateBody("team", 5, json::array()));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("name conflict"), std::string::npos) << r.body;
  EXPECT_TRUE(Calls(pb::OP_DRIVE_DELETE).empty());
  EXPECT_TRUE(Calls(pb::OP_DRIVE_CREATE).empty());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  EXPECT_TRUE(fs::exists(ShareDocument(first["id"])));
  std::ifstream kept(data);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "kept");
}

TEST_F(RoutesTest, AFailedCreationLeavesNothingAndRemovesOnlyItsOwnFolder) {
  // The quota step fails once: everything done before it is undone.
  daemon_->SetFault(pb::OP_DRIVE_QUOTA_SET, {.status = pb::STATUS_INTERNAL_SERVER_ERROR, .times = 1});
  auto r = Send("POST", "/api/v1/shared", boss_, CreateBody("team", 5, json::array({Member(ed_, "editor")})));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM groups_drives_roles"), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "samba"));
  auto made = Calls(pb::OP_DRIVE_CREATE);
  auto removed = Calls(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].drive_delete().path(), made[0].drive_create().path());
  EXPECT_TRUE(removed[0].drive_delete().with_deferred_deletion());
  daemon_->ClearRequests();

  // A member listed twice breaks the rows' unique key after the folder was
  // made: only that new folder goes.
  r = Send("POST", "/api/v1/shared", boss_,
           CreateBody("twice", 5, json::array({Member(ed_, "editor"), Member(ed_, "viewer")})));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("name conflict"), std::string::npos) << r.body;
  made = Calls(pb::OP_DRIVE_CREATE);
  removed = Calls(pb::OP_DRIVE_DELETE);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].drive_delete().path(), made[0].drive_create().path());
  EXPECT_TRUE(removed[0].drive_delete().with_deferred_deletion());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
}

TEST_F(RoutesTest, ListsAndReadsByDriveRoles) {
  Create("alpha", json::array({Member(ed_, "editor")}));
  auto beta = Create("beta", json::array({Member(vic_, "viewer")}));
  Create("gamma", json::array({Member(vic_, "viewer")}));
  handle_->Exec("UPDATE shared_drives SET nfs_isolated = true WHERE name = 'gamma'");

  struct List {
    const char* what;
    model::Uuid as;
    std::string query;
    std::vector<std::string> names;
  };
  const List lists[] = {
      {"editor member", ed_, "", {"alpha"}},
      {"viewer member", vic_, "", {"beta"}},
      {"viewer member with isolated", vic_, "?includeNFSIsolated=true", {"beta", "gamma"}},
      {"manager", boss_, "", {"alpha", "beta"}},
      {"manager, upper-case TRUE", boss_, "?includeNFSIsolated=TRUE", {"alpha", "beta"}},
      {"manager with isolated", boss_, "?includeNFSIsolated=true", {"alpha", "beta", "gamma"}},
      {"nobody", other_, "", {}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.what);
    auto r = Send("GET", "/api/v1/shared" + l.query, l.as);
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["type"], "collection");
    EXPECT_EQ(Names(body["data"]), l.names);
    EXPECT_EQ(body["total"], l.names.size());
  }

  struct Read {
    const char* what;
    std::string name;
    model::Uuid as;
    int status;
  };
  const Read reads[] = {
      {"member", "alpha", ed_, 200},
      {"manager", "beta", boss_, 200},
      {"no role on it", "alpha", vic_, 403},
      {"unknown, no roles", "nowhere", other_, 403},
      {"unknown, manager", "nowhere", boss_, 500},
  };
  for (const auto& rd : reads) {
    SCOPED_TRACE(rd.what);
    auto r = Send("GET", "/api/v1/shared/" + rd.name, rd.as);
    EXPECT_EQ(r.status, rd.status) << r.body;
    auto body = json::parse(r.body);
    if (rd.status == 200) {
      EXPECT_EQ(body["data"]["name"], rd.name);
      EXPECT_TRUE(body["data"].contains("usage")) << r.body;
    }
    if (rd.status == 500) {
      EXPECT_EQ(body["err"]["metadata"]["error"], "internal error");
    }
  }
  auto r = Send("GET", "/api/v1/shared/beta", boss_);
  EXPECT_EQ(json::parse(r.body)["data"]["id"], beta["id"]);
}

TEST_F(RoutesTest, DeletionOfADeactivatedDriveRevokesEveryMember) {
  auto drive = Create("team", json::array({Member(ed_, "editor"), Member(vic_, "viewer")}));
  const std::string id = drive["id"];
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDrivePermissionAdded") == 2; }));

  auto r = Send("DELETE", "/api/v1/shared/team", boss_);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("shared drive is not deactivated"), std::string::npos) << r.body;
  r = Send("DELETE", "/api/v1/shared/team", other_);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);

  auto op = manager_->OperateSharedDrives(model::kDriveBatchOpDeactivate, {"team"});
  ASSERT_FALSE(op.error) << op.error->what();
  EXPECT_FALSE(fs::exists(ShareDocument(id)));
  daemon_->ClearRequests();

  r = Send("DELETE", "/api/v1/shared/team", boss_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["data"], "OK");
  EXPECT_EQ(Calls(pb::OP_DRIVE_DELETE).size(), 1u);
  EXPECT_EQ(Calls(pb::OP_SAMBA_SHAREDELETE).size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);

  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDrivePermissionDeleted") == 2 && Legacy("sharedDriveDeleted") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDrivePermissionRevokedV1") == 2 && Stored("SharedDriveDeletedV1") == 1; },
                         std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::set<std::string> revoked;
  for (const auto& e : legacy_->All()) {
    if (e.type == "sharedDrivePermissionDeleted") revoked.insert(e.data.params.at("user")->id);
  }
  EXPECT_EQ(revoked, (std::set<std::string>{ed_.String(), vic_.String()}));
  EXPECT_EQ(Legacy("sharedDrivePermissionDeleted"), 2);

  r = Send("DELETE", "/api/v1/shared/team", boss_);
  EXPECT_EQ(r.status, 404) << r.body;
}

TEST_F(RoutesTest, DeletionRevokesAMemberAddedJustBeforeIt) {
  auto drive = Create("team", json::array({Member(ed_, "editor")}));
  const std::string id = drive["id"];
  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDrivePermissionAdded") == 1; }));
  auto op = manager_->OperateSharedDrives(model::kDriveBatchOpDeactivate, {"team"});
  ASSERT_FALSE(op.error) << op.error->what();

  // Another request makes vic a viewer, on its own connection, after the
  // handler took the deletion but before the manager runs it.
  Deps d = deps_;
  d.manager = std::make_shared<ManagerWithDeleteStep>(manager_, [&] {
    std::jthread other([&] {
      handle_->Exec(
          "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, created_at, updated_at) "
          "VALUES ($1, $2, $3, now(), now())",
          {id, vic_.String(), model::RoleViewerID.String()});
    });
  });
  Route(d);

  auto r = Send("DELETE", "/api/v1/shared/team", boss_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);

  ASSERT_TRUE(Eventually([&] { return Legacy("sharedDriveDeleted") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::set<std::string> revoked;
  for (const auto& e : legacy_->All()) {
    if (e.type == "sharedDrivePermissionDeleted") revoked.insert(e.data.params.at("user")->id);
  }
  EXPECT_EQ(revoked, (std::set<std::string>{ed_.String(), vic_.String()}));
  ASSERT_TRUE(Eventually([&] { return Stored("SharedDrivePermissionRevokedV1") == 2; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace sundrel::api::shareddrivemgmt
