/*
 * Runs the shared-drive handler behind an HTTP test server, with a migrated temporary database, a
 * storage daemon and a user directory, so that a test can send a request and then check what each
 * of them holds. SetUp builds these from the bottom up, and TearDown takes them down from the top.
 * A request goes from Send to the server, which turns a header into the calling user and passes
 * the request to the router that Route installed last. Work the handler gives to spawn runs on
 * threads kept in tasks_, so a test calls Drain before it checks the effects of that work.
 */
#pragma once

// The fixture of the shared-drive routes over real sockets: a real
// PostgreSQL, the shared-drive manager over the daemon stand-in (one
// provisioned pool, SMB share documents in a folder), the directory
// stand-in of platformd, and the real system event service behind the event
// center.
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
#include "internal/nlpgo/client.h"
#include "platform/testing/eventually.h"
#include "platform/testing/platformd_env.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/http/router/router.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::shareddrivemgmt::testing {

namespace fs = std::filesystem;
namespace db = vask::database;
namespace srv = vask::http::server;
namespace pb = ::sundrel::zdc;
using nlohmann::json;
using platform::testing::Eventually;

inline constexpr const char* kPool = "pool-a";
// SetUp makes no folder for this pool, and pool_state reports it as still being provisioned, so it
// serves requests that name a known pool which is not ready.
inline constexpr const char* kUnprovisionedPool = "pool-b";

// The directory client as the handler reads one user.
class Directory final : public sundrel::access::DirectoryClient {
 public:
  explicit Directory(std::shared_ptr<nlpgo::Client> c) : c_(std::move(c)) {}
  // Nothing is caught here, so an exception from the client reaches the handler unchanged.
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

  // The step runs on the calling thread, and if it throws, the wrapped deletion is not started.
  // The inner manager gets the drive as the caller had already read it, so a row the step changes
  // in the database is not reread here.
  model::SharedDrive Delete(const model::SharedDrive& drive) override {
    step_();
    return inner_->Delete(drive);
  }

  // Hooks go to the wrapped manager, which performs the deletions; the wrapper keeps no list of
  // its own.
  vask::observer::hooks::Handle AddPostDeleteFn(std::vector<shareddrive::DeleteFn> fns) override {
    return inner_->AddPostDeleteFn(std::move(fns));
  }
  vask::observer::hooks::Handle AddPreDeleteFn(std::vector<shareddrive::DeleteFn> fns) override {
    return inner_->AddPreDeleteFn(std::move(fns));
  }
  void ApplyNFSIsolation(const std::vector<model::Uuid>& ids) override { inner_->ApplyNFSIsolation(ids); }
  void CheckPoolReady(const std::string& pool_id) override { inner_->CheckPoolReady(pool_id); }
  model::SharedDrive Create(const shareddrive::CreateOptions& opts) override { return inner_->Create(opts); }
  void CreateDefaultSharedDrive() override { inner_->CreateDefaultSharedDrive(); }
  // This path does not run the step; only Delete does.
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
  // Subscribers get the wrapped manager's own observable, so it makes no difference whether they
  // subscribe through the wrapper or directly.
  shareddriveevent::Observable& OnChanged() override { return inner_->OnChanged(); }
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

// To swap a collaborator, a test copies deps_, changes the copy and calls Route again, for example
// with manager_ wrapped in a ManagerWithDeleteStep. The server and its port stay the same.
class RoutesTest : public platform::testing::PlatformdTest {
 protected:
  void SetUp() override {
    PlatformdTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. TearDown still runs after an early return, which is why it copes with members
    // that were never set.
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = db::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<db::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    handle_ = temp_->Open();
    db_service_ = temp_->StartService();

    // mkdtemp replaces the X characters in place, so this must be a writable array. The result has
    // 18 characters, and with "/zdc.sock" 27, well within the length limit of a Unix socket path.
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
    // The base is the volume folder inside the tree the daemon has as its root, so both sides work
    // on the same files.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle_), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string(kPool); }));

    shareddrive::Dependencies md;
    md.db = db_service_;
    // The manager gets raw pointers to the client and to paths_, so both must outlive it; TearDown
    // resets manager_ before zdc_ for this reason.
    md.zdc = zdc_.get();
    // There are three outcomes: "pool-a" is provisioned, "pool-b" is in progress, and another id
    // such as "pool-c" throws the not-found error.
    md.pool_state = [](const std::string& id) -> int {
      if (id == kPool) return storage::multipool::kProvisioned;
      if (id == kUnprovisionedPool) return storage::multipool::kProvisionInProgress;
      throw storage::multipool::ErrPoolIDNotFound();
    };
    md.service_paths = &paths_;
    manager_ = shareddrive::NewManager(log_.Logger(), md);

    syseventservice::Options so;
    so.flush_interval = std::chrono::milliseconds(50);
    events_ = std::make_shared<syseventservice::Service>(so);
    events_->Init(log_.Logger(), handle_, "127.0.0.1:1", syseventservice::NewUnavailableMailSender());
    // Start gets the thread's own stop token through its context, so request_stop in TearDown is
    // the signal that ends this thread.
    writer_ = std::jthread([this](std::stop_token st) { events_->Start(vask::ctx::Background().WithStopToken(st)); });
    center_ = std::make_shared<eventcenter::EventCenter>(events_);
    legacy_ = std::make_shared<shared::testing::LegacyEventRecorder>();
    legacy_handle_ = center_->Attach(legacy_);

    blacklist_ = dir_ / "blacklist";
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the checker below is given the path.
    std::ofstream(blacklist_) << "Thumbs.db\n";
    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    directory_ = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port, .user_agent = "sundrel-test"});

    // boss is manager and owner, deputy is only a manager, and the other three are neither. This
    // needs the open database and the directory's control endpoint, since NewUser writes to both.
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
    d.zdc = zdc_.get();
    d.service_paths = &paths_;
    // The work starts at once on its own thread. It takes no stop token, so destroying the jthread
    // waits for the work to finish and does not cut it short. The lock is needed because requests
    // may call this from server threads.
    d.spawn = [this](std::function<void()> work) {
      std::lock_guard lock(tasks_mu_);
      tasks_.emplace_back(std::move(work));
    };
    deps_ = std::move(d);
    // The first router must be in place before the server exists, because the request function
    // uses router_ without a null check.
    Route(deps_);
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request& r) {
      // The header takes the place of a login: its value becomes the user in the request context.
      // Without it the request goes on with no user set.
      const std::string id = r.headers.Get("X-UserId");
      if (!id.empty()) {
        orvane::auth::User u;
        u.unique_id = id;
        r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), u);
      }
      // The pointer is copied under the lock and used outside it. Route can then install another
      // router during a request, while the copy keeps the old router and its handler alive.
      // Serving under the lock would also block a delete step that sends a request itself.
      std::shared_ptr<vask::http::router::DocRouter> router;
      {
        std::lock_guard lock(router_mu_);
        router = router_;
      }
      router->Router().ServeHTTP(w, r);
    });
  }

  void TearDown() override {
    // The server goes first, so that no new request can start work while the rest is taken down.
    server_.reset();
    {
      std::lock_guard lock(tasks_mu_);
      tasks_.clear();  // joins the reports
    }
    // The router's lambdas, handler_ and deps_ share ownership of the manager, so all are released
    // before manager_ is reset. Otherwise the manager would live on past the client it points to.
    handler_.reset();
    router_.reset();
    deps_ = {};
    manager_.reset();
    // After an early return from SetUp the thread was never started and is not joinable. When it
    // runs, it must end before the database handle it uses is closed below.
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    zdc_.reset();
    daemon_.reset();
    if (db_service_) db_service_->Stop();
    if (handle_) handle_->Close();
    temp_.reset();
    // dir_ is empty if SetUp stopped before making the folder. The error_code overload reports a
    // failed removal without throwing, and the result is ignored.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    PlatformdTest::TearDown();
  }

  // The five routes over a handler with these collaborators.
  void Route(Deps d) {
    // Each lambda captures the handler by value, so the router keeps it alive for as long as a
    // request holds that router.
    auto h = std::make_shared<SharedDriveMgmtAPIHandler>(std::move(d));
    auto router = vask::http::router::New("/api");
    router->POST("/v1/shared", [h](vask::http::router::Context& c) { h->CreateSharedDrive(c); });
    router->GET("/v1/shared", [h](vask::http::router::Context& c) { h->GetSharedDrives(c); });
    router->GET("/v1/shared/{sharedDriveName}", [h](vask::http::router::Context& c) { h->GetSharedDrive(c); });
    router->DELETE("/v1/shared/{sharedDriveName}", [h](vask::http::router::Context& c) { h->DeleteSharedDrive(c); });
    router->PATCH("/v1/shared/{sharedDriveName}", [h](vask::http::router::Context& c) { h->EditSharedDrive(c); });
    std::lock_guard lock(router_mu_);
    handler_ = h;
    router_ = std::move(router);
  }

  // A users row and its directory entry; a manager joins the managers group.
  model::Uuid NewUser(const std::string& name, const std::string& first, const std::string& last, bool manager,
                      bool owner) {
    model::User u;
    u.username = name;
    // The row is created first, because its id then names the directory entry and the group
    // membership.
    model::CreateUser(*handle_, u);
    json entry = {{"username", name}, {"first_name", first}, {"last_name", last}};
    // Ownership is recorded only in the directory, as one role object in an array, while being a
    // manager is recorded only in the database group.
    if (owner) entry["roles"] = json::array({{{"system_key", "owner"}, {"level", 1}}});
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
    if (manager) {
      model::GroupsUsers row{model::ManagerGroupID, u.basic.id};
      model::CreateGroupsUsers(*handle_, row);
    }
    return u.basic.id;
  }

  // A null body sends neither text nor a content type, and an empty authorization leaves that
  // header out. The caller's id is sent with every request.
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

  // The pool is fixed to kPool; a test for another pool overwrites "storagePoolId" in the result.
  json CreateBody(const std::string& name, std::int64_t quota, const json& members) const {
    return {{"name", name}, {"quota", quota}, {"members", members}, {"storagePoolId", kPool}};
  }
  // The role is passed on unchecked, so a test can also send a role name that does not exist.
  json Member(const model::Uuid& id, const char* role) const { return {{"id", id.String()}, {"role", role}}; }

  // Creates a drive through the route and gives its answer's data.
  json Create(const std::string& name, const json& members, std::int64_t quota = 5) {
    auto r = Send("POST", "/api/v1/shared", boss_, CreateBody(name, quota, members));
    // EXPECT_EQ marks the test as failed but does not return, so the body is still parsed below,
    // and one that is not JSON throws there.
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body)["data"];
  }

  // Joins every report and change task started so far.
  void Drain() {
    // Declared outside the block, so the threads are joined when the function returns, after the
    // lock is released. A task that calls spawn meanwhile can proceed, but its new thread is left
    // for a later Drain.
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(tasks_mu_);
      done.swap(tasks_);
    }
  }
  // A drive with ed as editor and vic as viewer; gives its id.
  std::string Team(const std::string& name) {
    json d = Create(name, {Member(ed_, "editor"), Member(vic_, "viewer")});
    // Waits for the background work of the creation, so that it does not mix with what the test
    // does next.
    Drain();
    return d.value("id", std::string());
  }
  // The drive's members by user id, with their role names.
  std::map<std::string, std::string> Roles(const std::string& drive_id) {
    std::map<std::string, std::string> out;
    // The ids are cast to text to serve as map keys. If a user had two rows for the drive, only
    // the one read last would remain.
    for (const auto& row : handle_->Query("SELECT sur.user_id::text, roles.name FROM shared_drives_users_roles sur "
                                          "JOIN roles ON roles.id = sur.role_id WHERE sur.shared_drive_id = $1",
                                          {drive_id})) {
      out[row.Get<std::string>(0)] = row.Get<std::string>(1);
    }
    return out;
  }
  // One column of the drive's row, as text.
  std::string Column(const std::string& drive_id, const std::string& column) {
    // The column name becomes part of the SQL text, since a placeholder can stand only for a
    // value; callers pass a fixed column name.
    return handle_->MustQueryRow("SELECT " + column + "::text FROM shared_drives WHERE id = $1", {drive_id})
        .Get<std::string>(0);
  }

  // Covers everything the daemon has recorded, including calls made while preparing the test, so
  // compare counts before and after when only one step matters.
  std::vector<pb::Request> Calls(pb::Op op) const {
    std::vector<pb::Request> out;
    for (const auto& r : daemon_->Requests()) {
      if (r.op() == op) out.push_back(r);
    }
    return out;
  }
  // Rows are written by the event service's own thread, so the count can lag behind the response;
  // poll it with Eventually.
  int Stored(const std::string& event_name) const {
    return static_cast<int>(
        handle_->Query("SELECT id FROM system_events WHERE event_name = $1", {event_name}).Size());
  }
  int Legacy(const std::string& type) const {
    int n = 0;
    for (const auto& e : legacy_->All()) n += e.type == type;
    return n;
  }
  // The query must give a row whose first column is a 64-bit integer, as SELECT count(*) does.
  std::int64_t Count(const std::string& sql) const { return handle_->MustQueryRow(sql).Get<std::int64_t>(0); }
  // Only builds the path, in the folder given to the daemon for its samba configuration; the file
  // need not exist.
  fs::path ShareDocument(const std::string& drive_id) const { return dir_ / "samba" / (drive_id + ".json"); }
  // Sorted so that a comparison does not depend on the order of the answer: drives "b", "a" give
  // "a", "b". Duplicates are kept, and each element must have a string "name".
  static std::vector<std::string> Names(const json& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives) out.push_back(d["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last, which keeps the logger's source alive for the members
  // below.
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<db::testing::TempDatabase> temp_;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::Service> db_service_;
  fs::path dir_, root_, blacklist_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  zdpath::ServicePaths paths_;  // every pool beneath root_/volume
  std::shared_ptr<shareddrive::Manager> manager_;
  std::shared_ptr<syseventservice::Service> events_;
  std::jthread writer_;
  std::shared_ptr<eventcenter::EventCenter> center_;
  std::shared_ptr<shared::testing::LegacyEventRecorder> legacy_;
  vask::observer::hooks::Handle legacy_handle_;
  std::shared_ptr<nlpgo::Client> directory_;
  model::Uuid boss_, deputy_, ed_, vic_, other_;
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  Deps deps_;
  // Guards router_ and handler_ while the server runs; TearDown resets them without it because the
  // server is already gone.
  std::mutex router_mu_;
  std::shared_ptr<SharedDriveMgmtAPIHandler> handler_;
  std::shared_ptr<vask::http::router::DocRouter> router_;
  std::unique_ptr<srv::testing::TestServer> server_;
};

}  // namespace sundrel::api::shareddrivemgmt::testing
