// The console's rsync daemon service over the migrated tables and the
// configuration daemon stand-in, whose rsyncd.conf and secrets file a real
// rsync daemon serves to the real rsync client.

#include "internal/remotebackup/rsyncd/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "internal/model/shared_drive.h"
#include "internal/model/store.h"
#include "pkg/osext/run.h"
#include "platform/zdcd/daemon.h"
#include "proto/zdc/zdc.pb.h"
#include "vask/database/testing/pgtest.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup::rsyncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HaveRsync() { return osext::Run({"sh", "-c", "command -v rsync"}).Succeeded(); }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

class RsyncServiceTest : public vask::database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MigrateUp(SUNDREL_MIGRATIONS_DIR);
    char tmpl[] = "/tmp/rsyncd-service.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    platform::zdcd::Options opts;
    opts.socket_path = (dir_ / "zdc.sock").string();
    opts.root = (dir_ / "root").string();
    opts.state_dir = (dir_ / "state").string();
    fs::create_directories(opts.root);
    zdc_ = std::make_unique<platform::zdcd::Daemon>(opts);
    zdc_->Start();
    client_ = std::make_unique<client::Client>(opts.socket_path);
    files_ = dir_ / "state" / "rsyncd";

    ServiceDeps d;
    d.log = log_.Logger();
    d.db = handle();
    d.exec = std::make_shared<ZdcExecutor>(*client_);
    d.config = std::make_shared<ZdcConfigManager>(
        *client_, ConfigSettings{.secrets_file = (files_ / "rsyncd.secrets").string()}, log_.Logger());
    d.sources.shared_drives = [this] { return drives_; };
    d.sources.shared_data_path = [this](const std::string& pool, const std::string& name) {
      return (dir_ / "data" / pool / name).string();
    };
    d.sources.personal_drives = [this] {
      return ListPersonalDrives(
          db(), [] { return std::map<model::Uuid, DirectoryInfo>{}; },
          [this](const std::string& pool, const std::string& user) { return (dir_ / "homes" / pool / user).string(); },
          log_.Logger());
    };
    d.system_user_exists = [this](const std::string& name) {
      if (gone_.contains(name)) return false;
      struct passwd* pw = ::getpwnam(name.c_str());
      return pw != nullptr || system_.contains(name);
    };
    d.report = [this](eventcenter::SysEvent e, std::unique_ptr<google::protobuf::Message>) {
      std::lock_guard lk(events_mu_);
      events_.push_back(e.type);
    };
    svc_ = std::make_unique<Service>(std::move(d));
    admin_.id = model::Uuid::NewRandom();
    admin_.first_name = "Ada";
    admin_.last_name = "Admin";
  }
  void TearDown() override {
    StopRsyncd();
    svc_.reset();
    client_.reset();
    zdc_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    DatabaseTest::TearDown();
  }

  void AddDrive(const std::string& name, const std::string& status = "active") {
    model::SharedDrive d;
    d.basic.id = model::Uuid::NewRandom();
    d.name = name;
    d.status = status;
    d.settings.storage_pool_id = "pool-a";
    drives_.push_back(d);
    fs::create_directories(dir_ / "data" / "pool-a" / name);
  }
  std::string Conf() { return ReadFile(files_ / "rsyncd.conf"); }
  std::vector<std::string> Events() {
    // Reported off the caller's thread.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lk(events_mu_);
        if (events_.size() >= want_events_) return events_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(events_mu_);
    return events_;
  }
  nlohmann::json RsyncState() { return zdc_->State().value("rsync", nlohmann::json::object()); }
  std::string Fails(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // A real rsync daemon over the stand-in's files; it reads them anew at
  // every connection. The test's daemon runs as root without the console's
  // group and log folder, so those two global lines are overridden.
  void StartRsyncd() {
    port_ = FreePort();
    const std::string conf = (files_ / "rsyncd.conf").string();
    const std::string log = (dir_ / "rsyncd.log").string();
    rsyncd_ = ::fork();
    if (rsyncd_ == 0) {
      ::setpgid(0, 0);
      const std::string port = std::to_string(port_);
      ::execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", ("--port=" + port).c_str(),
               ("--config=" + conf).c_str(), "-M", "gid=root", "-M", "uid=root", "-M", ("log file=" + log).c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "rsync daemon did not listen";
  }
  void StopRsyncd() {
    if (rsyncd_ <= 0) return;
    ::kill(-rsyncd_, SIGTERM);
    ::waitpid(rsyncd_, nullptr, 0);
    rsyncd_ = -1;
  }
  // The client's run: its output with standard error merged.
  osext::RunResult Client(const std::string& user, const std::string& password, std::vector<std::string> args) {
    std::vector<std::string> argv = {"rsync", "--contimeout=10"};
    if (!password.empty()) {
      const fs::path pw = dir_ / "client.pw";
      std::ofstream(pw, std::ios::trunc) << password << "\n";
      fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write);
      argv.push_back("--password-file=" + pw.string());
    }
    for (auto& a : args) {
      const std::string url = "rsync://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(port_) + "/";
      if (a.rfind("@/", 0) == 0) a = url + a.substr(2);
      argv.push_back(a);
    }
    osext::RunOptions o;
    o.stderr_mode = osext::StderrMode::kMerge;
    o.timeout = 30s;
    return osext::Run(argv, o);
  }

  fs::path dir_, files_;
  std::unique_ptr<platform::zdcd::Daemon> zdc_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<Service> svc_;
  std::vector<model::SharedDrive> drives_;
  std::set<std::string> system_, gone_;
  vask::logger::testing::LogCapture log_;
  model::NosUser admin_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
  std::size_t want_events_ = 0;
  pid_t rsyncd_ = -1;
  int port_ = 0;
};

TEST_F(RsyncServiceTest, EnablingWritesOneAuthenticatedModulePerUsableDrive) {
  AddDrive("team");
  AddDrive("Photos/2024");
  AddDrive("old", "deactivated");
  model::User ann;
  ann.username = "ann";
  ann.status = "active";
  model::CreateUser(db(), ann);
  model::Policy p = model::GenUserPolicy("p-ann", 5);
  p.type = "personal";
  p.storage_pool_id = "pool-a";
  model::CreatePolicy(db(), p);
  db().Exec("UPDATE users SET applied_policy_id = $1 WHERE id = $2", {p.basic.id.String(), ann.basic.id.String()});

  EXPECT_FALSE(svc_->IsActivated());
  svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "alice", "alice-password-1");
  EXPECT_EQ(svc_->GetSettings().username, "alice");
  EXPECT_FALSE(fs::exists(files_ / "rsyncd.conf"));  // disabled: nothing written
  svc_->Activate(admin_);
  EXPECT_TRUE(svc_->IsActivated());
  const std::string conf = Conf();
  const std::string secrets = (files_ / "rsyncd.secrets").string();
  EXPECT_EQ(conf,
            "# Auto-generated by sundrel. Do not edit.\n"
            "log file = /data/sundrel/logs/rsyncd.log\n"
            "transfer logging = yes\n"
            "gid = sundrel\n"
            "strict modes = yes\n"
            "secrets file = " + secrets + "\n"
            "\n[team]\n    path = " + (dir_ / "data/pool-a/team").string() +
            "\n    comment = norvi:shared\n    read only = false\n    use chroot = no\n    munge symlinks = yes\n"
            "    auth users = alice\n"
            "\n[Photos\xE2\x98\x90" "2024]\n    path = " + (dir_ / "data/pool-a/Photos/2024").string() +
            "\n    comment = norvi:shared\n    read only = false\n    use chroot = no\n    munge symlinks = yes\n"
            "    auth users = alice\n"
            "\n[ann]\n    path = " + (dir_ / "homes/pool-a/ann").string() +
            "\n    comment = norvi:personal\n    read only = false\n    use chroot = no\n    munge symlinks = yes\n"
            "    auth users = alice\n"
            "\n");
  // The secrets file is closed to others; the recorded state keeps a hash.
  struct stat st {};
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(secrets), "alice:alice-password-1\n");
  EXPECT_EQ(RsyncState()["users"]["alice"].dump().find("alice-password-1"), std::string::npos);
  EXPECT_EQ(zdc_->State().dump().find("alice-password-1"), std::string::npos);
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("alice-password-1"), std::string::npos);
  want_events_ = 2;
  // Each event is reported on its own, so either may come first.
  EXPECT_THAT(Events(), ::testing::UnorderedElementsAre("rsyncAccountAdded", "rsyncEnabled"));
}

TEST_F(RsyncServiceTest, TheRealDaemonAdmitsOnlyTheAccount) {
  if (!HaveRsync()) GTEST_SKIP() << "rsync not installed";
  AddDrive("team");
  const fs::path src = dir_ / "upload.txt";
  std::ofstream(src) << "hello";
  svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "alice", "alice-password-1");
  svc_->Activate(admin_);
  StartRsyncd();

  auto anon = Client("", "", {"@/team/"});
  EXPECT_FALSE(anon.Succeeded());
  EXPECT_NE(anon.out.find("@ERROR: auth failed on module team"), std::string::npos) << anon.out;
  auto wrong = Client("alice", "not-the-password", {"@/team/"});
  EXPECT_NE(wrong.out.find("@ERROR: auth failed on module team"), std::string::npos) << wrong.out;

  auto put = Client("alice", "alice-password-1", {src.string(), "@/team/"});
  ASSERT_TRUE(put.Succeeded()) << put.out;
  EXPECT_EQ(ReadFile(dir_ / "data/pool-a/team/upload.txt"), "hello");
  auto list = Client("alice", "alice-password-1", {"@/team/"});
  ASSERT_TRUE(list.Succeeded()) << list.out;
  EXPECT_NE(list.out.find("upload.txt"), std::string::npos) << list.out;

  // Renamed: the old name no longer gets in, the new one does.
  svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "bob", "bob-password-12");
  EXPECT_NE(Client("alice", "alice-password-1", {"@/team/"}).out.find("auth failed"), std::string::npos);
  auto bob = Client("bob", "bob-password-12", {"@/team/"});
  EXPECT_TRUE(bob.Succeeded()) << bob.out;

  // A drive added while enabled is served at the next connection.
  AddDrive("media");
  svc_->EnsureState();
  EXPECT_TRUE(Client("bob", "bob-password-12", {"@/media/"}).Succeeded());

  // Disabled: the file is cleared and no module is left.
  svc_->Deactivate(admin_);
  EXPECT_EQ(Conf(), "");
  EXPECT_FALSE(Client("bob", "bob-password-12", {"@/team/"}).Succeeded());
}

TEST_F(RsyncServiceTest, AccountChanges) {
  struct Refused {
    std::string name;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"Alice", "invalid rsync username"},
      {std::string(33, 'a'), "invalid rsync username"},
      {"", "invalid rsync username"},
      {"a\nb", "invalid rsync username"},
      {"root", "username conflicts with existing system user"},
      {"daemon-user", "username conflicts with existing system user"},
  };
  system_.insert("daemon-user");
  for (const auto& r : refused) {
    try {
      svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, r.name, "p");
      ADD_FAILURE() << r.name;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << r.name << ": " << e.what();
      EXPECT_TRUE(IsValidationError(e));
    }
  }
  EXPECT_TRUE(zdc_->Requests().empty());  // nothing reached the system

  // The settings table may lack its row: the account is still kept.
  db().Exec("DELETE FROM rsync_service_settings");
  svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "alice", "alice-password-1");
  EXPECT_EQ(svc_->GetSettings().username, "alice");
  // The same name again only changes the password.
  svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "alice", "alice-password-2");
  svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "bob", "bob-password-12");
  EXPECT_EQ(svc_->GetSettings().username, "bob");
  EXPECT_EQ(db().QueryRow("SELECT count(*) FROM rsync_service_settings")->Get<int64_t>(0), 1);
  std::vector<std::string> ops;
  for (const auto& r : zdc_->Requests()) {
    if (r.op() == zdc::OP_RSYNC_USER_ADD) ops.push_back("add " + r.rsync_user_add().username());
    if (r.op() == zdc::OP_RSYNC_USER_PASSWD) ops.push_back("passwd " + r.rsync_user_passwd().username());
    if (r.op() == zdc::OP_RSYNC_USER_DEL) ops.push_back("del " + r.rsync_user_del().username());
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"add alice", "passwd alice", "del alice", "add bob"}));
  EXPECT_EQ(ReadFile(files_ / "rsyncd.secrets"), "bob:bob-password-12\n");
  // A line break would add an account to the secrets file.
  EXPECT_NE(Fails([&] { svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "bob", "x\ncarol:pw"); }), "");
  EXPECT_EQ(ReadFile(files_ / "rsyncd.secrets"), "bob:bob-password-12\n");
  want_events_ = 3;
  EXPECT_THAT(Events(), ::testing::UnorderedElementsAre("rsyncAccountAdded", "rsyncAccountUpdated", "rsyncAccountUpdated"));

  svc_->DeleteRsyncAccount(vask::ctx::Background());
  EXPECT_EQ(svc_->GetSettings().username, "");
  EXPECT_EQ(ReadFile(files_ / "rsyncd.secrets"), "");
}

TEST_F(RsyncServiceTest, WithoutAnAccountNoModuleIsWritten) {
  AddDrive("team");
  svc_->ActivateWithoutStorage();
  EXPECT_EQ(Conf(), "# Auto-generated by sundrel. Do not edit.\n"
                    "log file = /data/sundrel/logs/rsyncd.log\n"
                    "transfer logging = yes\n"
                    "gid = sundrel\n"
                    "strict modes = yes\n"
                    "secrets file = " + (files_ / "rsyncd.secrets").string() + "\n\n");
  EXPECT_TRUE(log_.Contains("no rsync account"));
  // No acting user: no event.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Events().empty());
  // Disabled with no account: no deletion, still cleared.
  svc_->Deactivate(admin_);
  EXPECT_FALSE(svc_->IsActivated());
  EXPECT_EQ(Conf(), "");
  for (const auto& r : zdc_->Requests()) EXPECT_NE(r.op(), zdc::OP_RSYNC_USER_DEL);
}

TEST_F(RsyncServiceTest, RestoreHooksAndDisabledState) {
  AddDrive("team");
  svc_->UpsertRsyncAccount(vask::ctx::Background(), admin_, "alice", "alice-password-1");
  // Disabled: the hooks and the pool-ready step write nothing.
  svc_->EnsureState();
  svc_->PostUserStatusUpdate()(model::User{});
  svc_->PostPersonalDriveUpdate()("ann", "", model::Policy{});
  EXPECT_FALSE(fs::exists(files_ / "rsyncd.conf"));

  svc_->Activate(admin_);
  AddDrive("later");
  // A personal drive whose deletion failed leaves the file as it was.
  const std::runtime_error failed("delete failed");
  svc_->PostPersonalDriveDelete()("ann", model::Policy{}, false, &failed);
  EXPECT_EQ(Conf().find("[later]"), std::string::npos);
  svc_->PostPersonalDriveDelete()("ann", model::Policy{}, false, nullptr);
  EXPECT_NE(Conf().find("[later]"), std::string::npos);

  // A restore that brings back an account the system no longer has.
  gone_.insert("alice");
  svc_->PostRestore();
  EXPECT_EQ(svc_->GetSettings().username, "");
  EXPECT_TRUE(log_.Contains("post restore: removing stale rsync user \"alice\""));
  EXPECT_EQ(Conf().find("[team]"), std::string::npos);  // no account: no module
  EXPECT_TRUE(svc_->IsActivated());
}

}  // namespace
}  // namespace sundrel::remotebackup::rsyncd
