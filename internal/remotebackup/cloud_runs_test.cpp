// Runs of S3, Wasabi and B2 tasks through the task manager with the real
// rclone, on a real PostgreSQL: the stored remotes keep no secret, a run's
// rclone gets it through its environment only, and the files land in
// s3rver (behind the S3 front) and in the B2 stand-in. rclone addresses S3
// buckets as "<bucket>.<host>", which no loopback name serves, so the runs
// and the daemon reach the front with the front itself as their HTTP proxy
// (the front routes such hosts to its buckets); the remotes stay as they
// are in production.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/model/schedule/remote_backup_store.h"
#include "internal/remotebackup/account_manager.h"
#include "internal/remotebackup/backup_drives_fixture.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/rcloneadapter/adapter.h"
#include "internal/remotebackup/run_events.h"
#include "internal/remotebackup/s3_manager.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/transfer_testing.h"
#include "pkg/osext/run.h"
#include "pkg/rclone/daemon_testing.h"
#include "platform/b2/standin.h"
#include "platform/s3front/front.h"
#include "vask/strings/strings.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The accounts' secrets by account id (the adapters' side); their rows
// are in the database, where the task manager reads their owners.
struct Accounts final : AdapterAccounts {
  std::mutex mu;
  std::map<std::string, std::string> secrets;
  std::string Credential(const Ctx&, const model::Uuid& id, bool) override {
    std::lock_guard l(mu);
    const auto it = secrets.find(id.String());
    if (it == secrets.end()) throw ErrAccountNotFound();
    return it->second;
  }
  bool CredentialDecryptable(const Ctx&, const model::Uuid&) override { return true; }
  void UpdateAccountCred(const Ctx&, const model::Uuid& id, const std::string& c) override {
    std::lock_guard l(mu);
    secrets[id.String()] = c;
  }
};

// The account manager here only tells owners; it never opens a credential.
struct UnusedCryptor final : model::AccountCredentialCryptor {
  std::string Encrypt(const std::string&) const override { throw std::logic_error("no credential is sealed here"); }
  std::string Decrypt(const std::string&) const override { throw std::logic_error("no credential is opened here"); }
};

class CloudRunsTest : public testing::BackupDrives {
 protected:
  void SetUp() override {
    BackupDrives::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"rclone", "socat", "node"}) {
      if (!rclone::testing::OnPath(tool)) GTEST_SKIP() << tool << " not installed";
    }
    // rclone's S3 backend refuses a bundle given by the environment.
    ::unsetenv("AWS_CA_BUNDLE");
    try {
      front_ = std::make_unique<platform::s3front::Front>(
          platform::s3front::Options{SUNDREL_JS_DIR, S3FRONT_DIR, (dir_ / "s3data").string(), 0});
    } catch (const std::exception& e) {
      GTEST_SKIP() << "S3 front: " << e.what();
    }
    // The daemon's stats and listings of buckets go the runs' way.
    for (const char* v : {"NO_PROXY", "no_proxy", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(v);
    ::setenv("HTTP_PROXY", front_->URL().c_str(), 1);
    b2_ = std::make_unique<platform::b2::StandIn>();
    b2_->Start();

    conf_ = dir_ / "rclone.conf";
    testing::WriteFile(conf_, "");
    const int port = rclone::testing::FreePort();
    const fs::path sock = dir_ / "rclone.sock";
    rcd_ = rclone::testing::Start({"rclone", "rcd", "--rc-addr", "127.0.0.1:" + std::to_string(port), "--rc-no-auth",
                                   "--low-level-retries", "1", "--config", conf_.string()});
    relay_ = rclone::testing::Start(
        {"socat", "UNIX-LISTEN:" + sock.string() + ",mode=600,fork", "TCP:127.0.0.1:" + std::to_string(port)});
    client_ = rclone::NewRcloneClient(sock.string(), 2s);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      try {
        client_->ClearFSCache(ctx_);
        up = true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(up) << "rclone daemon did not answer";

    const rclone::WasabiHosts wasabi{front_->URL(), "wasabi.test"};
    adapter_ = rcloneadapter::NewS3ClientAdapter(client_, nullptr, wasabi, accounts_, log_.Logger());
    S3ManagerSettings st{10s, 30s, wasabi, {{"s3", front_->URL()}, {"b2", b2_->URL()}}};
    st.s3_service_url = front_->URL();
    managers_["s3"] = std::make_shared<S3Manager>(S3Kind::kS3, log_.Logger(), adapter_, st);
    managers_["wasabi"] = std::make_shared<S3Manager>(S3Kind::kWasabi, log_.Logger(), adapter_, st);
    managers_["b2"] = std::make_shared<S3Manager>(S3Kind::kB2, log_.Logger(), adapter_, st);

    // Records its environment and arguments, then runs rclone with the
    // front as its proxy.
    const std::string rclone(vask::strings::TrimRight(osext::Run({"sh", "-c", "command -v rclone"}).out));
    wrapper_ = testing::StandIn(dir_, "rclone-wrapper",
                                "/usr/bin/env > \"" + (dir_ / "job-env").string() + "\"\n"
                                "for a in \"$@\"; do echo \"$a\"; done > \"" + (dir_ / "job-args").string() + "\"\n"
                                "export HTTP_PROXY=" + front_->URL() + "\n" +
                                "exec " + rclone + " \"$@\"");
    testing::WriteFile(dir_ / "src" / "Projects" / "a.txt", "alpha");
    testing::WriteFile(dir_ / "src" / "Projects" / "deep" / "b.txt", "beta");

    detector_ = NewRemoteTypeDetector(client_);
    TaskManagerDeps d;
    d.log = log_.Logger();
    d.db = handle();
    d.service_paths = &service_paths_;
    d.get_user = [](const model::Uuid& id) {
      model::NosUser u;
      u.id = id;
      u.first_name = "Ann";
      return u;
    };
    std::map<std::string, std::shared_ptr<S3CompatibleServerManager>> s3(managers_.begin(), managers_.end());
    d.remotes = std::make_shared<RemoteConfigManager>(detector_, DestinationManagers{.s3 = S3Provider(s3)});
    d.console_name = [] { return std::string("Office"); };
    d.rclone = client_;
    for (const auto& [type, m] : managers_) {
      d.rclone_by_type[type] = adapter_;
      d.extra_hooks[type] = m->Hook();
    }
    account_manager_ =
        std::make_shared<AccountManager>(handle(), std::make_shared<UnusedCryptor>(), nullptr, log_.Logger(), 0ns);
    d.account_owner = [m = account_manager_](const Ctx& ctx, const model::Uuid& id) {
      return m->AccountOwner(ctx, id);
    };
    d.worker.export_log_dir = (dir_ / "logs").string();
    d.worker.parallel_tasks = 1;
    d.worker.connection_timeout = 10s;
    d.worker.rclone_executable = wrapper_;
    d.worker.rclone_config_file = conf_.string();
    d.worker.rclone_kill_delay = 1s;
    d.worker.stats_interval = 1s;
    d.is_usb = [](const std::string&) { return false; };
    d.sources = std::make_shared<testing::FolderSources>(dir_ / "src");
    tm_ = NewTaskManager(std::move(d));
    tm_->StartWorker();
  }
  void TearDown() override {
    if (tm_) tm_->StopWorker();
    tm_.reset();
    rclone::testing::Stop(relay_);
    rclone::testing::Stop(rcd_);
    if (b2_) b2_->Stop();
    front_.reset();
    ::unsetenv("HTTP_PROXY");
    BackupDrives::TearDown();
  }

  // A prepared remote of the kind bound to an account holding `secret`.
  std::string Prepared(const std::string& kind, const std::string& name, const std::string& secret,
                       const model::Uuid& owner) {
    model::S3CompatibleServerConfig c;
    c.name = name;
    c.type = kind;
    c.access_key = kind == "b2" ? platform::b2::kKeyId : platform::s3front::kKeyId;
    if (kind == "wasabi") c.region = "us-east-1";
    c.account_id = model::Uuid::NewRandom();
    {
      std::lock_guard l(accounts_->mu);
      accounts_->secrets[c.account_id.String()] = secret;
    }
    // The row as an authorisation leaves it; the credential is the
    // adapters' business here.
    db().Exec("INSERT INTO remote_backup_accounts (id, account, user_id, remote_type, remote_account, credential) "
              "VALUES ($1, $2, $3, $4, $5, '')",
              {c.account_id.String(), name, owner.String(), kind, name});
    managers_.at(kind)->CreateConfig(ctx_, c);
    return name;
  }
  // A stored task of the kind with its own remote copied from a prepared
  // one, as a create stores it.
  model::RemoteBackupTask Stored(const std::string& kind, const std::string& secret, const std::string& bucket) {
    model::RemoteBackupTask t;
    t.basic.id = model::Uuid::NewRandom();
    const std::string temp = Prepared(kind, "tmp-" + t.basic.id.String(), secret, owner_.basic.id);
    t.name = "Nightly " + t.basic.id.String();
    t.user_id = owner_.basic.id;
    t.source_dirs = {"/shared/Projects"};
    t.destination_dir = bucket + "/backups";
    t.remote = RemoteOf(t.basic.id, temp).first;
    model::CreateRemoteBackupTask(db(), t);
    client_->DeleteConfig(ctx_, temp);
    return t;
  }
  std::pair<model::RemoteBackupRemote, UndoFn> RemoteOf(const model::Uuid& id, const std::string& temp) {
    RemoteConfigManager remotes(detector_, DestinationManagers{.s3 = S3Provider({managers_.begin(), managers_.end()})});
    return remotes.CreateStaticRemote(ctx_, id, temp);
  }
  // The run's error, once it has ended: the manager's executor runs it.
  ErrorPtr Run(const model::Uuid& id) {
    return tm_->Executor().Run(ctx_, tm_->GetTask(ctx_, id), "manual", std::make_shared<StartSignal>());
  }
  model::RemoteBackupTaskRun LastRun(const model::Uuid& id) {
    const auto run = tm_->GetTask(ctx_, id).last_task_run;
    return run ? *run : model::RemoteBackupTaskRun{};
  }
  // The keys s3rver holds in the bucket, with their contents.
  std::map<std::string, std::string> S3Objects(const std::string& bucket) {
    std::map<std::string, std::string> out;
    const fs::path root = dir_ / "s3data" / bucket;
    if (!fs::exists(root)) return out;
    const std::string suffix = "._S3rver_object";
    std::vector<std::string> keys;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).generic_string();
      if (e.is_regular_file() && rel.ends_with(suffix)) keys.push_back(rel.substr(0, rel.size() - suffix.size()));
    }
    if (keys.empty()) return out;
    for (const auto& o : front_->ReadBack(bucket, keys)) {
      if (o.value("found", false)) out[o.at("key").get<std::string>()] = o.value("content", "");
    }
    return out;
  }
  std::set<std::string> B2Names(const std::string& bucket) {
    std::set<std::string> out;
    const auto [status, files] = b2_->Control("GET", "/files/" + bucket, "");
    if (status != 200) return out;
    for (const auto& f : files) {
      if (f.value("action", "upload") == "upload") out.insert(f.value("fileName", ""));
    }
    return out;
  }

  vask::logger::testing::LogCapture log_;
  Ctx ctx_;
  std::unique_ptr<platform::s3front::Front> front_;
  std::unique_ptr<platform::b2::StandIn> b2_;
  fs::path conf_;
  pid_t rcd_ = -1, relay_ = -1;
  std::shared_ptr<rclone::RcloneClient> client_;
  std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
  std::shared_ptr<AccountManager> account_manager_;
  std::shared_ptr<RcloneClientAdapter> adapter_;
  std::map<std::string, std::shared_ptr<S3Manager>> managers_;
  std::shared_ptr<RemoteTypeDetector> detector_;
  std::string wrapper_;
  std::shared_ptr<TaskManager> tm_;
};

TEST_F(CloudRunsTest, S3WasabiAndB2TasksPutTheirFilesWithTheSecretInTheEnvironmentOnly) {
  front_->CreateBucket("bucket-s3");
  front_->CreateBucket("bucket-wasabi");
  struct Case {
    std::string kind, bucket, secret, env;
  };
  for (const Case& c : std::vector<Case>{
           {"s3", "bucket-s3", platform::s3front::kSecret, "RCLONE_S3_SECRET_ACCESS_KEY"},
           {"wasabi", "bucket-wasabi", platform::s3front::kSecret, "RCLONE_S3_SECRET_ACCESS_KEY"},
           {"b2", "bucket-b2", platform::b2::kAppKey, "RCLONE_B2_KEY"}}) {
    SCOPED_TRACE(c.kind);
    const auto t = Stored(c.kind, c.secret, c.bucket);
    EXPECT_FALSE(Run(t.basic.id));
    const auto run = LastRun(t.basic.id);
    EXPECT_EQ(run.run.status, "succeeded");

    if (c.kind == "b2") {
      const auto names = B2Names(c.bucket);
      EXPECT_EQ(names.size(), 2u);
      bool a = false, b = false;
      for (const auto& n : names) {
        a = a || n.ends_with("/Projects/a.txt");
        b = b || n.ends_with("/Projects/deep/b.txt");
      }
      EXPECT_TRUE(a && b) << json(names).dump();
    } else {
      const auto objects = S3Objects(c.bucket);
      ASSERT_EQ(objects.size(), 2u) << json(objects).dump();
      for (const auto& [key, content] : objects) {
        EXPECT_TRUE(key.starts_with("backups/")) << key;
        EXPECT_EQ(content, key.ends_with("a.txt") ? "alpha" : "beta") << key;
      }
      // rclone addressed the bucket as a host of its own.
      bool vhost = false;
      for (const auto& e : front_->Log()) vhost = vhost || (e.value("bucket", "") == c.bucket && e.value("vhost", false));
      EXPECT_TRUE(vhost);
    }

    // The job's rclone had the secret in its environment and nowhere else.
    const std::string env = testing::ReadFile(dir_ / "job-env");
    EXPECT_NE(env.find(c.env + "=" + c.secret + "\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("SUNDREL_TEST_PG_"), std::string::npos) << env;  // none of the service's own
    const std::string args = testing::ReadFile(dir_ / "job-args");
    EXPECT_EQ(args.find(c.secret), std::string::npos) << args;
    EXPECT_NE(args.find(TaskRemoteName(t.basic.id) + ":"), std::string::npos) << args;
    // Neither the stored remote nor the configuration file holds it.
    const auto stored = client_->GetAllConfigs(ctx_).at(TaskRemoteName(t.basic.id));
    EXPECT_EQ(stored.at(c.kind == "b2" ? "key" : "secret_access_key"), "");
    EXPECT_EQ(testing::ReadFile(conf_).find(c.secret), std::string::npos);
  }
}

TEST_F(CloudRunsTest, RefusedSecretsAccessAndCapacityEndTheRunWithTheirCodes) {
  front_->CreateBucket("bucket-s3");
  struct Case {
    std::string kind, secret, bucket;
    json front_faults, b2_faults;
    std::string code, event;
  };
  // B2 refuses a wrong key in rclone's plain-text fatal line, S3 a wrong
  // secret as "SignatureDoesNotMatch".
  for (const Case& c : std::vector<Case>{
           {"b2", "wrong-app-key", "bucket-b2", nullptr, nullptr, "E_INVALID_SECRET_KEY", ""},
           {"s3", "wrong-secret", "bucket-s3", nullptr, nullptr, "E_INVALID_SECRET_KEY", ""},
           {"s3", platform::s3front::kSecret, "bucket-s3",
            json::array({{{"prefix", "bucket-s3/backups"}, {"fault", "AccessDenied"}, {"method", "PUT"}}}), nullptr,
            "E_INSUFFICIENT_ACCESS", ""},
           {"b2", platform::b2::kAppKey, "bucket-b2", nullptr,
            json::array({{{"op", "b2_upload_file"}, {"code", "storage_cap_exceeded"}}}), "E_STORAGE_CAP_EXCEEDED",
            "BackupTaskFailedB2StorageExceededV1"}}) {
    SCOPED_TRACE(c.kind + " " + c.secret + " " + c.code);
    front_->SetFaults(c.front_faults.is_null() ? json::array() : c.front_faults);
    b2_->Control("PUT", "/faults", (c.b2_faults.is_null() ? json::array() : c.b2_faults).dump());
    const auto t = Stored(c.kind, c.secret, c.bucket);
    const auto err = Run(t.basic.id);
    ASSERT_TRUE(err);
    const auto run = LastRun(t.basic.id);
    EXPECT_EQ(run.run.status, "failed");
    if (!c.code.empty()) {
      EXPECT_EQ(run.run.error_codes, std::vector<std::string>{c.code}) << err->what();
    }
    EXPECT_TRUE(c.kind == "b2" ? B2Names(c.bucket).empty() : S3Objects(c.bucket).empty());
    if (!c.event.empty()) {
      const auto task = tm_->GetTask(ctx_, t.basic.id);
      const auto msg = MapBackupTaskRunEventToProtobuf(RunEventType(err.get(), task, run), task);
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->GetDescriptor()->name(), c.event);
    }
    tm_->DeleteTask(ctx_, t.basic.id);
  }
}

// The region of a bucket made in eu-west-1 is asked before its stat, which
// then goes to that region.
TEST_F(CloudRunsTest, ABucketIsLocatedBeforeItsStat) {
  front_->CreateBucket("bucket-eu", "eu-west-1");
  Prepared("s3", "tmp-eu", platform::s3front::kSecret, owner_.basic.id);
  front_->Reset();
  auto& s3 = *managers_.at("s3");
  EXPECT_TRUE(s3.ListDir(ctx_, "tmp-eu", "bucket-eu").empty());  // found, and empty
  // The empty listing (signed for the remote's default region), the
  // location, then the stat, signed for the bucket's region.
  const auto log = front_->Log();
  std::size_t located = log.size();
  for (std::size_t i = 0; i < log.size() && located == log.size(); ++i) {
    if (log[i].value("bucket", "") == "bucket-eu" && log[i].value("query", "").starts_with("location")) located = i;
  }
  ASSERT_LT(located + 1, log.size()) << log.dump();
  EXPECT_EQ(log[located].value("region", ""), "us-east-1");
  for (std::size_t i = located + 1; i < log.size(); ++i) EXPECT_EQ(log[i].value("region", ""), "eu-west-1") << log.dump();
  try {
    s3.ListDir(ctx_, "tmp-eu", "bucket-missing");
    ADD_FAILURE() << "a missing bucket listed";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kDirectoryNotFound) || std::string(e.what()).find("NoSuchBucket") != std::string::npos)
        << e.what();
  }
}

// A prepared remote bound to another user's account is refused at task
// create and patch: its secret would be injected by the account id alone.
TEST_F(CloudRunsTest, ARemoteBoundToAnotherUsersAccountIsRefused) {
  front_->CreateBucket("bucket-s3");
  const auto other = model::Uuid::NewRandom();
  Prepared("s3", "tmp-foreign", platform::s3front::kSecret, other);

  model::RemoteBackupTask t;
  t.basic.id = model::Uuid::NewRandom();
  t.name = "Nightly";
  t.user_id = owner_.basic.id;
  t.remote.type = "s3";
  t.remote.id = "tmp-foreign";
  t.source_dirs = {"/shared/Projects"};
  t.destination_dir = "bucket-s3/backups";
  try {
    tm_->CreateTask(ctx_, t);
    ADD_FAILURE() << "created";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kAccessDenied)) << e.what();
  }
  EXPECT_EQ(db().Query("SELECT id FROM remote_backup_tasks").Size(), 0u);
  const auto configs = client_->GetAllConfigs(ctx_);
  EXPECT_EQ(configs.count(TaskRemoteName(t.basic.id)), 0u);  // rolled back
  EXPECT_EQ(configs.count("tmp-foreign"), 1u);

  // A task of the owner's own account cannot be pointed at it either.
  const auto own = Stored("s3", platform::s3front::kSecret, "bucket-s3");
  const auto own_account = client_->GetAllConfigs(ctx_).at(TaskRemoteName(own.basic.id)).at("account_id");
  model::RemoteBackupTaskUpdate u;
  u.remote = vask::meta::Any(json{{"type", "s3"}, {"id", "tmp-foreign"}});
  try {
    tm_->PatchTask(ctx_, own.basic.id, u, true);
    ADD_FAILURE() << "patched";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kAccessDenied)) << e.what();
  }
  EXPECT_EQ(client_->GetAllConfigs(ctx_).at(TaskRemoteName(own.basic.id)).at("account_id"), own_account);
  EXPECT_EQ(tm_->GetTask(ctx_, own.basic.id).remote.account_id.String(), own_account.get<std::string>());

  // Another account of the owner's is taken.
  Prepared("s3", "tmp-own", platform::s3front::kSecret, owner_.basic.id);
  const auto next = client_->GetAllConfigs(ctx_).at("tmp-own").at("account_id").get<std::string>();
  u.remote = vask::meta::Any(json{{"type", "s3"}, {"id", "tmp-own"}});
  tm_->PatchTask(ctx_, own.basic.id, u, true);
  EXPECT_EQ(tm_->GetTask(ctx_, own.basic.id).remote.account_id.String(), next);
  EXPECT_EQ(client_->GetAllConfigs(ctx_).at(TaskRemoteName(own.basic.id)).at("account_id"), next);
}

}  // namespace
}  // namespace sundrel::remotebackup
