/*
 * Serves small sample folders over two transports, rsync's own daemon and sshd, both on one
 * loopback address and with one account whose password is new on every Start. Start builds the
 * folders, writes the password files and account lines, then the server configurations, launches
 * both servers and waits until both ports accept. The password files and host key stay in dir_,
 * while the served data lives in a temporary folder that Stop deletes. Endpoints hands out the
 * path of the password file rather than the password.
 */
#include "platform/daemon/rsync_sources.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/osext/run.h"
#include "vask/errors/error.h"

namespace sundrel::platform::daemon {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A loopback address of its own, so the fixed ports 22 and 873 do not collide with listeners bound
// to 127.0.0.1.
constexpr const char* kAddress = "127.0.0.2";
constexpr const char* kUser = "rsyncsrv";
constexpr uid_t kUid = 64100;

// Twelve random bytes give 24 hex digits, so the result has no colon or newline that could split a
// line of the secrets file.
std::string RandomPassword() {
  unsigned char b[12];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) throw vask::errors::Internal("getrandom failed");
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

void WriteOwnerOnly(const std::string& path, const std::string& text) {
  // The mode counts only when the file is created, so the fchmod below also tightens one that
  // already existed.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw vask::errors::Internal("write " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) throw vask::errors::Internal("write " + path);
}

// Puts `line` in place of the account's line of an account file (or adds it).
void SetAccountLine(const char* path, const std::string& line) {
  // The lines to keep are read into memory before the file is opened for truncation. Writing in
  // place keeps the inode, which matters for a bind-mounted file: a rename over it would fail.
  std::ifstream in(path);
  std::string l, kept;
  while (std::getline(in, l)) {
    // The colon makes the match exact: a line starting "rsyncsrv2:" is kept, one starting
    // "rsyncsrv:" is dropped.
    if (l.rfind(std::string(kUser) + ":", 0) != 0) kept += l + "\n";
  }
  in.close();
  std::ofstream(path, std::ios::trunc) << kept << line << "\n";
}

// The account goes into the sandbox's own copies of the account files,
// rewritten on every start (new home, new password); the password is
// hashed here, never handed to a tool.
void EnsureAccount(const std::string& home, const std::string& password) {
  crypt_data data{};
  // "$6$" selects SHA-512 crypt, whose salt holds at most 16 characters, hence the cut from 24.
  const std::string salt = "$6$" + RandomPassword().substr(0, 16) + "$";
  const char* hash = ::crypt_r(password.c_str(), salt.c_str(), &data);
  if (hash == nullptr || hash[0] == '*') throw vask::errors::Internal("hash the account password");
  const std::string id = std::to_string(kUid);
  SetAccountLine("/etc/passwd", std::string(kUser) + ":x:" + id + ":" + id + "::" + home + ":/bin/sh");
  SetAccountLine("/etc/group", std::string(kUser) + ":x:" + id + ":");
  SetAccountLine("/etc/shadow", std::string(kUser) + ":" + hash + ":19000:0:99999:7:::");
}

pid_t StartTool(const std::vector<std::string>& argv) {
  const osext::Spawned sp = osext::Spawn(argv, osext::StderrMode::kDiscard);
  if (sp.start_error != 0) {
    throw vask::errors::Internal("rsync sources: start " + argv.front() + ": " + std::strerror(sp.start_error));
  }
  ::close(sp.out);
  return sp.pid;
}

// Waits about a second for the leader to end; SIGKILL then goes to the group in either case, so
// children that remained in it end too.
void StopTool(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  pid = -1;
}

bool Listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kAddress, &a.sin_addr);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

RsyncSourcesService::RsyncSourcesService(const ServiceEnv& env) : env_(env) {
  dir_ = env_.paths.state_dir + "/rsync-src";
}

RsyncSourcesService::~RsyncSourcesService() { Stop(); }

void RsyncSourcesService::Start() {
  // The account is written into /etc's account files: only the sandbox's
  // own copies, bound over the machine's in its mount namespace, may be
  // changed.
  std::error_code ec;
  // equivalent() tests whether both paths are the same file, so a copy with equal text does not
  // pass; an error in the comparison also refuses.
  if (!env_.paths.InsideSandbox() || !fs::equivalent("/etc/passwd", env_.paths.root + "/fs/etc/passwd", ec) || ec) {
    throw vask::errors::Internal("rsync sources: only inside a sandbox (they add an account)");
  }
  const fs::path d(dir_);
  fs::create_directories(d);
  // The account's home and the served folders must be reachable by the
  // account, which the sandbox's own folder (0700) is not.
  std::string tmpl = (fs::temp_directory_path() / "sundrel-rsync-src.XXXXXX").string();
  // mkdtemp replaces the X's in tmpl's own buffer and creates the folder with mode 0700, so it is
  // opened to 0755 below. served_ is set at once so that Stop can remove the folder if a later
  // step throws.
  if (::mkdtemp(tmpl.data()) == nullptr) throw vask::errors::Internal("rsync sources: mkdtemp failed");
  served_ = tmpl;
  fs::permissions(served_, fs::perms(0755));
  const fs::path srv(served_);
  fs::create_directories(srv / "home");
  for (const char* m : {"media", "locked", "empty"}) fs::create_directories(srv / "data" / m);
  std::ofstream(srv / "data" / "media" / "hello.txt") << "hello from the source server\n";
  fs::create_directories(srv / "data" / "locked" / "inner");
  fs::permissions(srv / "data" / "locked", fs::perms(0700));  // root's: the module's user cannot enter

  const std::string password = RandomPassword();
  WriteOwnerOnly((d / "password").string(), password);
  WriteOwnerOnly((d / "rsyncd.secrets").string(), std::string(kUser) + ":" + password + "\n");
  EnsureAccount((srv / "home").string(), password);

  // The daemon's modules; the "ssh" transport reads the account's own file.
  std::ofstream conf(d / "rsyncd.conf");
  conf << "use chroot = no\nuid = " << kUser << "\ngid = " << kUser << "\n";
  for (const char* m : {"media", "locked", "empty"}) {
    conf << "[" << m << "]\n  path = " << (srv / "data" / m).string() << "\n  read only = yes\n";
    // Only this module asks for the password; the other two accept connections without one.
    if (std::string(m) == "media") {
      conf << "  auth users = " << kUser << "\n  secrets file = " << (d / "rsyncd.secrets").string() << "\n";
    }
  }
  conf.close();
  // Over ssh the rsync daemon already runs as the account and starts in its home, so this file
  // names no uid, gid or secrets.
  std::ofstream(srv / "home" / "rsyncd.conf") << "use chroot = no\n[media]\n  path = " << (srv / "data" / "media").string()
                                             << "\n  read only = yes\n";
  ::chown((srv / "home").c_str(), kUid, kUid);

  const std::string key = (d / "host_key").string();
  // The key is kept across starts, so a client that remembered it still recognizes the host.
  if (!fs::exists(key) && !osext::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).Succeeded()) {
    throw vask::errors::Internal("rsync sources: ssh-keygen failed");
  }
  std::ofstream(d / "sshd_config") << "Port 22\nListenAddress " << kAddress << "\nHostKey " << key << "\nPidFile "
                                   << (d / "sshd.pid").string()
                                   << "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                   << "PubkeyAuthentication no\nUsePAM no\nPermitRootLogin no\nStrictModes no\n"
                                   << "AllowUsers " << kUser << "\nAuthorizedKeysFile none\n";
  ::mkdir("/run/sshd", 0755);  // sshd's fixed privilege-separation folder
  sshd_ = StartTool({"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()});
  rsyncd_ = StartTool({"rsync", "--daemon", "--no-detach", "--address", kAddress, "--config",
                       (d / "rsyncd.conf").string()});
  // Both ports must accept in the same pass; 250 passes with 40 ms pauses allow at least ten
  // seconds.
  for (int i = 0; i < 250; ++i) {
    if (Listening(22) && Listening(873)) {
      env_.logger.Infof("rsync sources: sshd and rsync daemon on {}", kAddress);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  Stop();
  throw vask::errors::Internal("rsync sources: the servers did not come up");
}

void RsyncSourcesService::Stop() {
  StopTool(rsyncd_);
  StopTool(sshd_);
  // Removed only after both servers were stopped; clearing served_ makes a second Stop skip this.
  if (!served_.empty()) {
    std::error_code ec;
    fs::remove_all(served_, ec);
    served_.clear();
  }
}

json RsyncSourcesService::Endpoints() const {
  if (sshd_ <= 0) return nullptr;
  return {{"host", kAddress}, {"user", kUser}, {"passwordFile", dir_ + "/password"},
          {"ssh", 22},       {"daemon", 873},  {"modules", {"media", "locked", "empty"}}};
}

}  // namespace sundrel::platform::daemon
