// The share closer against the real smbd of the daemon stand-in's real-SMB
// mode, inside a sandbox: live smbclient sessions on the personal drives'
// share, and the sandbox's sudo running Debian's own smbstatus and
// smbcontrol, which read the server's configuration through the sandbox's
// /etc/samba/smb.conf.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/samba/closer.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/sandbox_env.h"
#include "platform/zdcd/accounts.h"
#include "platform/zdcd/daemon.h"
#include "platform/zdcd/smb_conf.h"

namespace sundrel::samba {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPool = "4b1e6c2d-9a3e-4d8f-8a21-3b4c5d6e7f80";

// An interactive smbclient on a share: commands go to its standard input,
// its output is read as it comes.
class LiveClient {
 public:
  // Starts argv with pipes on its standard streams. O_CLOEXEC keeps a client started later from
  // inheriting this one's pipe ends: a stray copy of the write end would keep the first client
  // from seeing end of input when in_ is closed. If a pipe can't be made, the members stay -1 and
  // Command gives an empty string.
  LiveClient(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // dup2 clears close-on-exec on the copies, so the client keeps 0, 1 and 2 and loses the pipe
    // ends themselves. Stderr shares the output pipe because a test may wait for error text as
    // well as for a listing.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      // Reached only when execvp fails; _exit leaves without running the test process's exit
      // handlers in the child.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // The input is closed first, then the signal is sent, and waitpid reaps the child so that no
  // zombie stays behind.
  ~LiveClient() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Sends one command and gives what is printed until `until` shows up or
  // the wait ends.
  std::string Command(const std::string& line, const std::string& until, std::chrono::milliseconds wait = 10s) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) < 0) return "";
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The search runs over all the text gathered, since one read can end in the middle of `until`.
    // The 100 ms poll lets the loop look at the deadline while the client is silent; when time
    // runs out the caller gets what came so far. Output not yet read stays in the pipe and opens
    // the next call's result.
    while (std::chrono::steady_clock::now() < deadline && got.find(until) == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

class CloserSmbdTest : public platform::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Accounts are created below with /etc as the account directory, so this must hold before the
    // daemon starts.
    ASSERT_TRUE(platform::zdcd::AccountFilesAreCopies("/etc", layout().fs_dir + "/etc"));
    platform::zdcd::Options o;
    o.socket_path = layout().run_dir + "/zdcd-closer.sock";
    o.root = "/";
    for (const auto& fixed : platform::sandbox::FixedPaths()) o.allowed.push_back(fixed.path);
    o.samba_config_dir = "/etc/samba/config.d";
    o.account_dir = "/etc";
    o.real_smb_dir = layout().state_dir + "/smb-closer";
    conf_ = o.real_smb_dir + "/smb.conf";
    daemon_ = std::make_unique<platform::zdcd::Daemon>(o);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(o.socket_path);
    // The tools run without "-s": the sandbox's own smb.conf names the server's.
    const std::string etc_conf = "/etc/samba/smb.conf";
    if (fs::exists(etc_conf)) {
      std::ifstream in(etc_conf);
      std::stringstream ss;
      ss << in.rdbuf();
      saved_ = ss.str();
    }
    std::ofstream(etc_conf, std::ios::trunc) << "[global]\n\tinclude = " << conf_ << "\n";
    root_ = std::string("/volume/") + kPool + "/.srv/.sundrel";
    for (const char* u : {"ann", "ed"}) {
      zdc_->CreateLocalUser(u, std::string(u) + "-Pass-2024", false);
      zdc_->DriveCreate(root_ + "/homes/" + u, "root", "root");
      fs::create_directories(root_ + "/homes/" + u + "/.data");
      // The share has one name for every user, so the file is named after its owner: the listing
      // then shows whose drive was reached.
      std::ofstream(root_ + "/homes/" + u + "/.data/" + u + ".txt") << u;
      zdc_->SambaDriveOn(u);
    }
  }
  void TearDown() override {
    zdc_.reset();
    if (daemon_) daemon_->Reset();
    daemon_.reset();
    if (saved_) {
      std::ofstream("/etc/samba/smb.conf", std::ios::trunc) << *saved_;
    } else {
      std::error_code gone;
      fs::remove("/etc/samba/smb.conf", gone);
    }
    std::error_code ec;
    fs::remove_all(std::string("/volume/") + kPool, ec);
  }
  std::unique_ptr<LiveClient> Open(const std::string& user) {
    const std::string auth = layout().state_dir + "/closer-auth-" + user;
    std::ofstream(auth, std::ios::trunc) << "username = " << user << "\npassword = " << user << "-Pass-2024\n";
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // The client writes to a pipe, where stdio would hold its text back in blocks; stdbuf turns
    // that off, or Command would wait for text already printed. stdbuf then becomes smbclient by
    // exec, so the pid LiveClient signals is smbclient's.
    return std::make_unique<LiveClient>(std::vector<std::string>{
        "stdbuf", "-o0", "-e0", "smbclient", std::string("//127.0.0.1/") + platform::zdcd::kPersonalDriveShare, "-s", conf_, "-A", auth});
  }

  std::unique_ptr<platform::zdcd::Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
  std::string conf_, root_;
  std::optional<std::string> saved_;
};

TEST_F(CloserSmbdTest, CloseUserShareEndsTheNamedUsersTreesOnly) {
  auto ann = Open("ann");
  auto ed = Open("ed");
  // Waiting for each listing proves that both users are connected before anything is closed.
  const std::string anns = ann->Command("ls", "ann.txt");
  ASSERT_NE(anns.find("ann.txt"), std::string::npos) << anns;
  const std::string eds = ed->Command("ls", "ed.txt");
  ASSERT_NE(eds.find("ed.txt"), std::string::npos) << eds;
  // Both sessions are the server's now.
  const auto ann_pids = SessionPIDs({"ann"});
  ASSERT_EQ(ann_pids.size(), 1u);
  ASSERT_EQ(SessionPIDs({"ed"}).size(), 1u);

  // Drops the smbstatus runs of the lookups above, so the log holds only what CloseUserShare ran.
  store().ClearCommands();
  CloseUserShare(platform::zdcd::kPersonalDriveShare, {"ann"});
  std::vector<std::vector<std::string>> run;
  for (const auto& c : store().Commands()) {
    if (c.via_sudo) run.push_back(c.argv);
  }
  ASSERT_EQ(run.size(), 2u) << "the status tool, then one message to ann's process";
  EXPECT_EQ(run[0], (std::vector<std::string>{"/usr/bin/smbstatus", "--json"}));
  EXPECT_EQ(run[1], (std::vector<std::string>{"/usr/bin/smbcontrol", "--", ann_pids[0], "close-share",
                                              platform::zdcd::kPersonalDriveShare}));
  // The client can still send commands; this one fails because the tree it used is gone.
  EXPECT_NE(ann->Command("ls", "NT_STATUS").find("NT_STATUS_NETWORK_NAME_DELETED"), std::string::npos);
  EXPECT_NE(ed->Command("ls", "ed.txt").find("ed.txt"), std::string::npos) << "another user's tree stays";

  // Nobody of these has a session: only the status tool runs, nothing fails.
  store().ClearCommands();
  EXPECT_NO_THROW(CloseUserShare(platform::zdcd::kPersonalDriveShare, {"kim"}));
  std::size_t sent = 0;
  for (const auto& c : store().Commands()) sent += c.via_sudo && c.tool == "smbcontrol" ? 1 : 0;
  EXPECT_EQ(sent, 0u);
  // Sent to "smbd" with no user filter, so ed, untouched by the call for ann, loses the share now.
  CloseShare(platform::zdcd::kPersonalDriveShare);
  EXPECT_NE(ed->Command("ls", "NT_STATUS").find("NT_STATUS_NETWORK_NAME_DELETED"), std::string::npos);
}

}  // namespace
}  // namespace sundrel::samba
