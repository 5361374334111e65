/*
 * Gives tests a user service with its surroundings on the local machine, plus fakes that script or
 * record what it deals with. SetUp makes the surroundings in order of dependence: database,
 * temporary folder, daemon, client, paths, directory client, pools. The service itself is built
 * when a test first calls Service(), and TearDown takes it down before what it uses. When no
 * database server is available, SetUp returns early with db_ null, so derived fixtures test db_
 * before they go on. The fake pools and the event recorder guard their data with a mutex, as the
 * service also works in the background.
 */
#pragma once

// The user service over a fresh PostgreSQL database, the daemon stand-in on
// a temporary socket and platformd's directory stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "client/client.h"
#include "internal/eventcenter/center.h"
#include "internal/model/store.h"
#include "internal/userservice/service.h"
#include "internal/zdpath/service_path.h"
#include "platform/testing/platformd_env.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice::testing {

namespace fs = std::filesystem;
namespace pb = client::pb;
using nlohmann::json;

// A pool lookup whose pools and states the test sets.
class FakePools final : public StoragePools {
 public:
  void Set(const std::string& id, int state) {
    std::lock_guard lock(mu_);
    states_[id] = state;
    recorded_[id] = state;
  }
  // The state read again after the first lookup (the provisioning race).
  void SetRecorded(const std::string& id, int state) {
    std::lock_guard lock(mu_);
    recorded_[id] = state;
  }
  int GetStoragePool(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    // An unknown pool throws here, while GetProvisionState answers 0 for it.
    if (it == states_.end()) throw vask::errors::NotFound("pool id not found", "pool id not found");
    return it->second;
  }
  int GetProvisionState(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = recorded_.find(id);
    return it == recorded_.end() ? 0 : it->second;
  }
  std::vector<std::string> GetAllStoragePoolIDs() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    // Lists the pools given through Set, in id order; an id known only to SetRecorded does not
    // appear.
    for (const auto& [id, s] : states_) ids.push_back(id);
    return ids;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> states_, recorded_;
};

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return pred();
}

template <typename Fn>
vask::errors::Error ErrorOf(Fn&& fn) {
  try {
    // Other exception types pass through to the test. When nothing is thrown the failure is
    // recorded but the test goes on, so the caller still gets an error object to inspect.
    fn();
  } catch (const vask::errors::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return vask::errors::Internal("no error");
}

class UserServiceTest : public platform::testing::PlatformdTest {
 protected:
  // The same id names the folder made in SetUp, the entry in pools_, the pool of ProfileOf and the
  // folder in DrivePath, so these have to agree.
  static constexpr const char* kPool = "pool-a";

  void SetUp() override {
    PlatformdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = vask::database::testing::RequireServer();
    if (!server) return;
    temp_ = std::make_unique<vask::database::testing::TempDatabase>(*server);
    temp_->Migrate(SUNDREL_MIGRATIONS_DIR);
    db_ = temp_->Open();

    char tmpl[] = "/tmp/userservice-XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence the array instead of a literal. The
    // daemon's socket lies in this folder, and a Unix socket path is limited to about a hundred
    // bytes.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_ / "volume" / kPool / ".srv" / ".sundrel" / "homes");
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = root_.string();
    daemon_ = std::make_unique<platform::zdcd::Daemon>(opts);
    daemon_->Start();
    zdc_ = std::make_shared<client::Client>(opts.socket_path);
    auto helper = std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewDummyServicePathDB(), zdpath::NewMultiPoolVolumePaths((root_ / "volume").string()),
        [] { return std::string(); });
    paths_.Exchange(helper);

    int port = control().Endpoints()["config"]["nlpgo"]["port"].get<int>();
    directory_ = std::make_shared<nlpgo::Client>(nlpgo::Options{.port = port, .user_agent = "sundrel-test"});
    pools_ = std::make_shared<FakePools>();
    pools_->Set(kPool, kPoolProvisioned);
  }

  void TearDown() override {
    // Runs also after an early return from SetUp, so the steps must cope with what was never made.
    // The service goes first because it uses the rest, and the connections are closed before the
    // temporary database goes.
    service_.reset();
    zdc_.reset();
    daemon_.reset();
    if (db_) db_->Close();
    temp_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    PlatformdTest::TearDown();
  }

  UserService& Service(Collaborators c = {}) {
    // Only the collaborators of the first call are used; later calls get the existing service and
    // their argument is dropped.
    if (!service_) service_ = New(log_.Logger(), db_, directory_, *zdc_, paths_, pools_, std::move(c));
    return *service_;
  }

  // A user row (also in the directory) applying a fresh profile that is
  // not yet stored.
  model::User NewUser(const std::string& name, std::string ad_logon = "", std::string status = "active") {
    model::User u;
    u.username = name;
    u.ad_logon_name = ad_logon;
    u.status = status;
    // NewUser stores no policies row with this id. ProfileOf builds a profile with the same id,
    // which the test stores if it needs one.
    u.applied_policy_id = model::Uuid::NewRandom();
    model::CreateUser(*db_, u);
    json entry = {{"username", name}};
    control().Call("PUT", "/directory/users/" + u.basic.id.String(), &entry);
    return u;
  }
  model::Policy ProfileOf(const model::User& u, std::int64_t quota, bool enable = true) const {
    model::Policy p;
    p.basic.id = u.applied_policy_id;
    p.name = u.username;
    p.quota = quota;
    p.enable = enable;
    p.type = "personal";
    p.storage_pool_id = kPool;
    return p;
  }
  // A stored profile row as it is.
  std::optional<vask::database::Row> ProfileRow(const model::Uuid& id) const {
    // COALESCE turns a NULL pool into an empty string, so the column can be read as a string.
    return db_->QueryRow("SELECT quota, COALESCE(storage_pool_id, '') AS pool, enable, disabled_at FROM policies WHERE id = $1",
                         {id.String()});
  }

  std::vector<pb::Request> Calls(pb::Op op) const {
    std::vector<pb::Request> out;
    for (const auto& r : daemon_->Requests()) {
      if (r.op() == op) out.push_back(r);
    }
    return out;
  }
  std::string DrivePath(const std::string& username) const {
    return (root_ / "volume" / kPool / ".srv" / ".sundrel" / "homes" / username).string();
  }
  json DirectoryRequests(const std::string& op) const {
    return control().Call("GET", "/directory/requests?operation=" + op)["requests"];
  }
  json Assignments() const { return control().ModelGet("/directory/assignments"); }

  // Members are destroyed in reverse order of declaration, so service_ goes first and the log it
  // writes to goes last.
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<vask::database::testing::TempDatabase> temp_;
  std::shared_ptr<vask::database::DB> db_;
  fs::path dir_, root_;
  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::shared_ptr<client::Client> zdc_;
  // The pools' service paths handed to the service.
  zdpath::ServicePaths paths_;
  std::shared_ptr<nlpgo::Client> directory_;
  std::shared_ptr<FakePools> pools_;
  std::unique_ptr<UserService> service_;
};

// The system event service and a legacy handler in one: what reached the
// event center, message names with their JSON form, and legacy event types.
class RecordedEvents final : public eventcenter::EventService, public eventcenter::EventHandler {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> m) override {
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    // Keeps names as written in the proto: tests read "panel_data", which would otherwise become
    // "panelData".
    opts.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(*m, &text, opts);
    std::lock_guard lock(mu_);
    // name() is the short message name without its package, such as "UserAddedV1".
    messages_.push_back({m->GetDescriptor()->name(), json::parse(text)});
  }
  void HandleEvents(const std::vector<model::SysEvent>& events) override {
    std::lock_guard lock(mu_);
    for (const auto& e : events) legacy_.push_back(e.type);
  }
  std::vector<std::pair<std::string, json>> Messages() const {
    std::lock_guard lock(mu_);
    // A copy, so the caller can look at it while further events arrive.
    return messages_;
  }
  std::vector<std::string> Legacy() const {
    std::lock_guard lock(mu_);
    return legacy_;
  }
  // A center reporting here, this object its one handler until the center
  // goes.
  static std::shared_ptr<eventcenter::EventCenter> Center(const std::shared_ptr<RecordedEvents>& events) {
    // The recorder is passed twice: as the service that gets new messages and, through Attach, as
    // the handler of legacy events.
    auto center = std::make_shared<eventcenter::EventCenter>(events);
    events->in_centers_.Adopt(center->Attach(events));
    return center;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json>> messages_;
  std::vector<std::string> legacy_;
  vask::observer::hooks::Handle in_centers_;
};

// A custom group row; gives its id.
inline model::Uuid NewGroup(vask::database::Executor& db, const std::string& name) {
  model::Group g;
  g.name = name;
  g.type = "custom";
  model::CreateGroup(db, g);
  return g.basic.id;
}

}  // namespace sundrel::userservice::testing
