// The SMB destination manager against a second smbd that the test starts
// on 127.0.0.3 port 445 inside its sandbox (own network, own account
// files): a share "backup" for one passdb user, listed and written through
// a real rclone daemon.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/smb_manager.h"
#include "internal/rsyncclient/ssh_server_testing.h"
#include "pkg/osext/run.h"
#include "pkg/rclone/daemon_testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "smbann";
constexpr const char* kPassword = "Smb-4c1d9e-secret";

class SMBServer : public rclone::testing::RcloneDaemon {
 protected:
  void SetUp() override {
    if (!rsyncclient::testing::InSandbox()) GTEST_SKIP() << "needs the sandbox (its own network and account files)";
    if (!osext::Run({"sh", "-c", "test -x /usr/sbin/smbd && command -v smbpasswd"}).Succeeded()) {
      GTEST_SKIP() << "smbd not installed";
    }
    RcloneDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    srv_ = dir_ / "smb-dest";
    for (const char* d : {"private", "lock", "state", "cache", "run", "ncalrpc", "log", "share"}) {
      fs::create_directories(srv_ / d);
    }
    if (!rsyncclient::testing::FileHas("/etc/passwd", std::string("\n") + kUser + ":")) {
      std::ofstream(std::string("/etc/passwd"), std::ios::app) << kUser << ":x:64200:64200::/nonexistent:/bin/false\n";
      std::ofstream(std::string("/etc/group"), std::ios::app) << kUser << ":x:64200:\n";
    }
    std::ofstream(srv_ / "smb.conf")
        << "[global]\n\tserver role = standalone server\n\tmap to guest = never\n\trestrict anonymous = 2\n"
        << "\tinterfaces = 127.0.0.3\n\tbind interfaces only = yes\n\tsmb ports = 445\n\tdisable netbios = yes\n"
        << "\tpassdb backend = tdbsam:" << (srv_ / "private" / "passdb.tdb").string() << "\n\tprivate dir = "
        << (srv_ / "private").string() << "\n\tlock directory = " << (srv_ / "lock").string()
        << "\n\tstate directory = " << (srv_ / "state").string() << "\n\tcache directory = "
        << (srv_ / "cache").string() << "\n\tpid directory = " << (srv_ / "run").string() << "\n\tncalrpc dir = "
        << (srv_ / "ncalrpc").string() << "\n\tlog file = " << (srv_ / "log" / "smbd.log").string()
        << "\n\tload printers = no\n\tprinting = bsd\n\tprintcap name = /dev/null\n\tdisable spoolss = yes\n"
        << "\n[backup]\n\tpath = " << (srv_ / "share").string()
        << "\n\tread only = no\n\tguest ok = no\n\tvalid users = " << kUser << "\n\tforce user = root\n";
    ASSERT_TRUE(osext::Run({"sh", "-c",
                            std::string("printf '%s\\n%s\\n' \"$0\" \"$0\" | smbpasswd -c \"$1\" -a -s ") + kUser,
                            kPassword, (srv_ / "smb.conf").string()})
                    .Succeeded());
    // smbd binds only to an address an interface holds.
    osext::Run({"sh", "-c", "ip addr show dev lo | grep -q 127.0.0.3/ || ip addr add 127.0.0.3/32 dev lo"});
    const auto sp = osext::Spawn({"/usr/sbin/smbd", "-F", "--no-process-group", "-s", (srv_ / "smb.conf").string()},
                                 osext::StderrMode::kMerge);
    ASSERT_EQ(sp.start_error, 0);
    smbd_out_ = sp.out;
    smbd_ = sp.pid;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = osext::Run({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.3/445"}).Succeeded();
      if (!up) std::this_thread::sleep_for(50ms);
    }
    if (!up) {
      ::kill(smbd_, SIGKILL);
      std::string out;
      char b[4096];
      ssize_t n;
      while ((n = ::read(smbd_out_, b, sizeof b)) > 0) out.append(b, static_cast<std::size_t>(n));
      FAIL() << "smbd did not come up: " << out << Read(srv_ / "log" / "smbd.log");
    }
    rc_ = std::shared_ptr<rclone::RcloneClient>(std::shared_ptr<void>(), client_.get());
    SMBManagerDeps d;
    d.log = log_.Logger();
    d.rclone = rc_;
    d.settings = {10s, 10s, 2, 1, true};
    m_ = std::make_unique<SMBManager>(d);
  }
  void TearDown() override {
    if (smbd_ > 0) {
      ::kill(-smbd_, SIGKILL);
      ::kill(smbd_, SIGKILL);
      ::waitpid(smbd_, nullptr, 0);
    }
    RcloneDaemon::TearDown();
  }
  model::SMBServerConfig Cfg(std::string password = kPassword) {
    model::SMBServerConfig c;
    c.host = "127.0.0.3";
    c.user = kUser;
    c.pass = std::move(password);
    c.port = 445;
    return c;
  }

  fs::path srv_;
  pid_t smbd_ = -1;
  int smbd_out_ = -1;
  std::shared_ptr<rclone::RcloneClient> rc_;
  std::unique_ptr<SMBManager> m_;
  vask::logger::testing::LogCapture log_;
};

// The directory operator hands SMB servers, stored or not, to the SMB
// manager: the listings the destination picker, the conflict check at task
// creation and the folder moves of renames read.
TEST_F(SMBServer, TheDirectoryOperatorListsAndMovesOnTheShare) {
  std::shared_ptr<SMBManager> smb(std::move(m_));
  DirOperator dirs(NewRemoteTypeDetector(rc_), nullptr, nullptr);
  const auto refused = [&](const std::function<void()>& f) {
    try {
      f();
      return std::string("no error");
    } catch (const std::exception& e) {
      return std::string(e.what()) + (Is(e, kInvalidRemote) ? " [invalid remote]" : "");
    }
  };
  // Without its manager the kind is refused, naming what is missing.
  EXPECT_EQ(refused([&] { dirs.ListDir(ctx_, WithSMBRemote(Cfg()), "backup"); }),
            "invalid remote: remote type smb: not supported [invalid remote]");
  dirs.SetManagers({smb, {}, {}});

  fs::create_directories(srv_ / "share" / "Existing" / "inner");
  const auto listed = dirs.ListDir(ctx_, WithSMBRemote(Cfg()), "backup");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "backup/Existing");

  auto c = Cfg();
  c.name = "task-smb";
  smb->CreateConfig(ctx_, c);
  const auto stored = dirs.ListDir(ctx_, RemoteOption{std::string("task-smb"), model::Uuid::NewRandom()},
                                   "backup/Existing");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "inner");
  // A folder that is not there is "directory not found", which the
  // destination conflict check of a new task takes as free.
  try {
    dirs.ListDir(ctx_, RemoteOption{std::string("task-smb"), {}}, "backup/Office_Daily");
    ADD_FAILURE() << "listed a missing folder";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, kDirectoryNotFound)) << e.what();
  }
  dirs.MoveDir(ctx_, RemoteOption{std::string("task-smb"), {}}, "backup/Existing", "backup/Moved");
  EXPECT_TRUE(fs::is_directory(srv_ / "share" / "Moved" / "inner"));
  EXPECT_FALSE(fs::exists(srv_ / "share" / "Existing"));
  EXPECT_EQ(refused([&] { dirs.Mkdir(ctx_, "task-smb", "bucket"); }),
            "invalid remote: unrecognized remote server type: smb [invalid remote]");
  EXPECT_EQ(refused([&] { dirs.MoveDir(ctx_, WithSMBRemote(Cfg()), "backup/Moved", "backup/X"); }),
            "invalid remote [invalid remote]");
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(SMBServer, ATemporaryRemoteListsTheShareAndTakesFiles) {
  fs::create_directories(srv_ / "share" / "Existing");
  const auto listed = m_->ListDirWithOverwriteRemote(ctx_, Cfg(), "backup");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Existing");
  EXPECT_EQ(listed[0].path, "backup/Existing");

  auto c = Cfg();
  c.name = "tmp-smb";
  m_->CreateConfig(ctx_, c);
  EXPECT_EQ(m_->ListDir(ctx_, "tmp-smb", "backup").size(), 1u);
  Write(dir_ / "src" / "a.txt", "alpha");
  client_->Copy(ctx_, (dir_ / "src").string(), "tmp-smb:backup/Office_Daily");
  EXPECT_EQ(Read(srv_ / "share" / "Office_Daily" / "a.txt"), "alpha");
  m_->MoveDir(ctx_, "tmp-smb", "backup/Office_Daily", "backup/Office2_Daily");
  EXPECT_EQ(Read(srv_ / "share" / "Office2_Daily" / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(srv_ / "share" / "Office_Daily"));
  EXPECT_FALSE(log_.Contains(kPassword));
}

TEST_F(SMBServer, WrongPasswordsAndMissingShares) {
  try {
    m_->ListDirWithOverwriteRemote(ctx_, Cfg("wrong"), "backup");
    ADD_FAILURE() << "listed with a wrong password";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("attempted logon is invalid"), std::string::npos) << e.what();
  }
  try {
    m_->ListDirWithOverwriteRemote(ctx_, Cfg(), "nosuchshare");
    ADD_FAILURE() << "listed a missing share";
  } catch (const std::exception& e) {
    EXPECT_EQ(ToErrCode(&e), "E_DST_NOT_FOUND") << e.what();
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
