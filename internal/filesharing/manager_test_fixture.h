#pragma once

// The share-link manager over a fresh PostgreSQL database, a drive tree in a
// temporary folder, the console core stand-in (through the real console core
// client) and a durable revocation stream.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/filebrowser/client.h"
#include "internal/filesharing/adapters.h"
#include "internal/filesharing/manager.h"
#include "internal/model/store.h"
#include "internal/zdpath/service_path.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "internal/nlpgo/client.h"
#include "pkg/zdstream/stream.h"
#include "platform/ncore/standin.h"
#include "platform/testing/eventually.h"
#include "vask/database/postgres/postgres.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::filesharing::testing {

namespace fs = std::filesystem;
namespace db = vask::database;
using namespace std::chrono_literals;
using platform::testing::Eventually;

// Runs fn and hands back the project error it throws, so a test can check its codes. When fn
// throws nothing or something else, the test is marked failed but goes on, with an internal error
// as the result.
template <typename Fn>
vask::errors::Error ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const vask::errors::Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a project error: " << e.what();
    return vask::errors::Internal(e.what());
  }
  ADD_FAILURE() << "no error thrown";
  return vask::errors::Internal("no error");
}

// Users by id with names; passwords of recipients.
class FakeDirectory final : public Directory {
 public:
  model::NosUser GetUser(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (fail_get) throw vask::errors::Unavailable("directory down");
    model::NosUser u;
    u.id = model::Uuid::MustParse(id);
    u.first_name = "First";
    u.last_name = id.substr(0, 4);
    return u;
  }
  void VerifyUserPassword(const std::string& username, const std::string& password) override {
    std::lock_guard lock(mu_);
    // Recorded before the check, so refused attempts are listed too.
    verified.push_back(username);
    auto it = passwords.find(username);
    if (it == passwords.end() || it->second != password) {
      throw vask::errors::Error(vask::errors::Kind::kUnauthorized, "wrong",
                                std::string(nlpgo::kErrInvalidUsernameOrPassword));
    }
  }
  std::mutex mu_;
  std::map<std::string, std::string> passwords;
  std::vector<std::string> verified;
  bool fail_get = false;
};

// Drives taken for locked, by drive folder.
class FakeLocks final : public filebrowser::DriveLockChecker {
 public:
  bool CheckIfResourceDriveLocked(const std::string& path) override {
    std::lock_guard lock(mu);
    if (fail) throw vask::errors::Internal("lock check failed");
    for (const auto& d : locked) {
      // A locked entry covers every path that begins with its text, so naming a drive's folder
      // locks what lies under it.
      if (path.starts_with(d)) return true;
    }
    return false;
  }
  std::mutex mu;
  std::set<std::string> locked;
  bool fail = false;
};

// The console's tokens, with a hook run before each creation (for races).
class HookedTokens final : public SharedTokens {
 public:
  explicit HookedTokens(std::shared_ptr<SharedTokens> inner) : inner_(std::move(inner)) {}
  std::string Create(const orvane::sharedtoken::Config& config) override {
    // Runs before the inner object is asked for a token, on the caller's thread; a hook that
    // throws keeps the token from being created.
    if (before_create) before_create();
    return inner_->Create(config);
  }
  void Revoke(const std::string& token) override { inner_->Revoke(token); }
  std::function<void()> before_create;

 private:
  std::shared_ptr<SharedTokens> inner_;
};

class ManagerTest : public db::testing::DatabaseTest {
 protected:
  static constexpr const char* kPool = "pool-a";
  static constexpr const char* kDrive = "Team";

  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked again
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    service_ = temp().StartService();

    // mkdtemp writes the final name over the X's, so it needs an array it can change.
    char tmpl[] = "/tmp/filesharing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // One service folder for every pool; pool ids come from the rows.
    srv_ = dir_ / "srv";
    fs::create_directories(srv_);
    // The manager asks the slot handed to it.
    paths_.Exchange(std::make_shared<zdpath::ServicePathHelper>(
        zdpath::NewServicePathDB(handle()), zdpath::NewConstantVolumeServicePaths(srv_.string()),
        [] { return std::string(kPool); }));

    // These helpers insert rows and make folders below srv_, so they need the schema and srv_ from
    // above.
    alice_ = AddUser("alice");
    bob_ = AddUser("bob");
    carol_ = AddUser("carol");
    drive_id_ = AddSharedDrive(kDrive);
    Grant(drive_id_, alice_, model::RoleOwnerID);
    Grant(drive_id_, bob_, model::RoleEditorID);
    Grant(drive_id_, carol_, model::RoleViewerID);

    platform::ncore::Options so;
    so.grpc = false;
    stand_in_ = std::make_unique<platform::ncore::StandIn>(so);
    stand_in_->Start();
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(nlohmann::json{
        {"ncore", {{"host", stand_in_->Host()}, {"grpcAddress", "127.0.0.1:1"}, {"retryInterval", "50ms"}}},
        {"manifest", {{"name", "sundrel"}, {"version", "1.0.0"}}}});
    events_ = std::make_shared<orvane::event::Manager>();
    orvane::ncore::Options no;
    no.request_timeout = 5s;
    no.reconnect_delay = 50ms;
    ncore_ = orvane::ncore::New(*core_, events_, no);
    ncore_->Connect();
    ASSERT_TRUE(stand_in_->WaitClients(1, 10s));
    tokens_ = std::make_shared<HookedTokens>(CoreSharedTokens(*ncore_));

    stream_ = zdstream::Stream::Open((dir_ / "stream").string(), log_.Logger());
    files_ = std::make_shared<filebrowser::Client>(paths_, log_.Logger());
    directory_ = std::make_shared<FakeDirectory>();
    locks_ = std::make_shared<FakeLocks>();
    // Last, because NewManager copies the members as they are at this moment; one replaced later
    // does not reach this manager.
    manager_ = NewManager(section_);
  }

  void TearDown() override {
    if (HasFailure() && std::getenv("FILESHARING_TEST_LOG") != nullptr) {
      for (const auto& line : log_.Lines()) std::cerr << line << "\n";
    }
    stream_.reset();
    manager_.reset();
    ncore_.reset();
    stand_in_.reset();
    // dir_ stays empty when SetUp ended before the folder was made. The error_code form of
    // remove_all reports a failed deletion without throwing, so the base TearDown still runs.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    DatabaseTest::TearDown();
  }

  // Builds a manager over the fixture's database, console, files and clock; a test can call it
  // again with other settings. The stream and the service paths are passed as plain pointers and
  // stay owned by the fixture.
  std::shared_ptr<Manager> NewManager(const nlohmann::json& section) {
    Dependencies d;
    d.db = service_;
    d.tokens = tokens_;
    d.directory = directory_;
    d.files = files_;
    d.locks = locks_;
    d.stream = stream_.get();
    d.service_paths = &paths_;
    d.links_removed = [this](const std::string& user, const std::string& owner) {
      std::lock_guard lock(mu_);
      removed_events_.emplace_back(user, owner);
    };
    // Looks at now_ on each call, so SetNow also moves the clock of managers that already exist.
    // Once set, the time stands still until the next SetNow.
    d.now = [this] {
      std::lock_guard lock(mu_);
      return now_ ? *now_ : std::chrono::system_clock::now();
    };
    return Manager::New(vask::config::Section("fileSharing", section), log_.Logger(), std::move(d));
  }

  void SetNow(model::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

  // The policy is created first because the user row carries its id. The row is read back, so the
  // caller gets the user as the database holds it.
  model::User AddUser(const std::string& name) {
    model::Policy p = model::GenUserPolicy(name, -1);
    p.storage_pool_id = kPool;
    model::CreatePolicy(db(), p);
    model::User u;
    u.username = name;
    u.applied_policy_id = p.basic.id;
    model::CreateUser(db(), u);
    fs::create_directories(srv_ / "homes" / name / ".data");
    model::User loaded;
    model::FirstUser(db(), loaded, {"id = $1", {u.basic.id.String()}});
    return loaded;
  }

  // The folder is named after the drive's name, not its id, and has the .data layout that TeamFile
  // relies on. This adds no members; Grant does that.
  model::Uuid AddSharedDrive(const std::string& name) {
    const auto id = model::Uuid::NewRandom();
    db().Exec("INSERT INTO shared_drives (id, name, storage_pool_id, quota) VALUES ($1, $2, $3, -1)",
              {id.String(), name, std::string(kPool)});
    fs::create_directories(srv_ / name / ".data");
    return id;
  }

  void Grant(const model::Uuid& drive, const model::User& user, const model::Uuid& role) {
    db().Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
              {drive.String(), user.basic.id.String(), role.String()});
  }

  // A file (or, ending in "/", a folder) in the user's personal drive.
  void MyFile(const std::string& user, const std::string& rel) { Make(srv_ / "homes" / user / ".data", rel); }
  void TeamFile(const std::string& rel) { Make(srv_ / kDrive / ".data", rel); }
  // With rel "docs/a.txt" this makes the folder docs and a file holding "content of docs/a.txt";
  // with "docs/" just the folder. rel must not begin with a slash, since joining an absolute path
  // would drop root.
  static void Make(const fs::path& root, const std::string& rel) {
    if (rel.ends_with('/')) {
      fs::create_directories(root / rel);
      return;
    }
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "content of " << rel;
  }

  CreateOptions Public(const model::User& user, const std::string& path) {
    CreateOptions o;
    o.type = std::string(model::kFileSharingTypePublic);
    o.user = user;
    o.path = path;
    return o;
  }

  std::int64_t Count(const std::string& sql, const std::vector<db::Value>& args = {}) {
    return db().QueryRow(sql, args)->Get<std::int64_t>(0);
  }

  bool Revoked(const std::string& token) {
    for (const auto& t : stand_in_->SharedTokens()) {
      if (t.token == token) return t.revoked;
    }
    return false;
  }

  // No log line carries any of the secrets.
  void ExpectNotLogged(const std::vector<std::string>& secrets) {
    for (const auto& line : log_.Lines()) {
      for (const auto& s : secrets) {
        // An empty secret would be found at position 0 of every line, so it is passed over.
        if (!s.empty()) EXPECT_EQ(line.find(s), std::string::npos) << line;
      }
    }
  }

  // Sets all five hash parameters, with 1024 KiB of memory where the built-in value is 65536,
  // which makes each password much cheaper to hash.
  nlohmann::json section_ = nlohmann::json::parse(R"({
    "hashParameters": {"saltLength": 16, "time": 1, "memory": 1024, "threads": 1, "keyLength": 32},
    "clean": {"permanentDeleteTime": "168h"}})");

  vask::logger::testing::LogCapture log_;
  std::shared_ptr<db::postgres::Service> service_;
  fs::path dir_, srv_;
  zdpath::ServicePaths paths_;
  model::User alice_, bob_, carol_;
  model::Uuid drive_id_;
  std::unique_ptr<platform::ncore::StandIn> stand_in_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::shared_ptr<orvane::event::Manager> events_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::shared_ptr<HookedTokens> tokens_;
  std::shared_ptr<zdstream::Stream> stream_;
  std::shared_ptr<filebrowser::Client> files_;
  std::shared_ptr<FakeDirectory> directory_;
  std::shared_ptr<FakeLocks> locks_;
  std::shared_ptr<Manager> manager_;
  // Guards now_ and removed_events_, which the manager's callbacks use; a test reading
  // removed_events_ takes it too.
  std::mutex mu_;
  std::optional<model::Time> now_;
  std::vector<std::pair<std::string, std::string>> removed_events_;
};

}  // namespace sundrel::filesharing::testing
