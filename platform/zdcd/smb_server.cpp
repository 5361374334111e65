#include "platform/zdcd/smb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/osext/proc.h"
#include "platform/zdcd/smb_conf.h"
#include "vask/errors/error.h"

namespace sundrel::platform::zdcd {

namespace errors = vask::errors;
namespace fs = std::filesystem;

namespace {

constexpr int kSmbPort = 445;
// Debian's own programs, named by path so that no stand-in tool on PATH
// takes their place.
constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kSmbcontrol = "/usr/bin/smbcontrol";
constexpr const char* kSmbpasswd = "/usr/bin/smbpasswd";
constexpr const char* kPdbedit = "/usr/bin/pdbedit";

std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The processes started with `--configfile=<conf>`: smbd's RPC helpers,
// which it starts for IPC$ connections in sessions of their own, so that
// they outlive its process group.
std::vector<pid_t> ProcessesOfConfig(const std::string& conf) {
  const std::string wanted = "--configfile=" + conf;
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (arg == wanted) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

// The processes other than this one that hold a file below `dir` open:
// smbd's own helpers (cleanupd among them) keep the server's lock and state
// databases there under a process title that no longer names the
// configuration.
std::vector<pid_t> ProcessesHolding(const std::string& dir) {
  const std::string prefix = dir + "/";
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && target.starts_with(prefix)) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Adds to `known` the processes beneath `root` it does not hold yet.
void AddDescendants(pid_t root, std::vector<osext::Proc>& known) {
  for (const auto& p : osext::Descendants(root)) {
    bool seen = false;
    for (const auto& k : known) seen = seen || (k.pid == p.pid && k.start == p.start);
    if (!seen) known.push_back(p);
  }
}

// A child in a process group of its own that ends with its parent's thread,
// standard input from `in`, output to `out` (-1: /dev/null).
pid_t ForkExec(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args = Argv(argv);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) throw errors::Internal(fmt::format("open /dev/null: {}", std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in >= 0 ? in : devnull, 0);
    ::dup2(out >= 0 ? out : devnull, 1);
    ::dup2(out >= 0 ? out : devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  const int err = errno;
  ::close(devnull);
  if (pid < 0) throw errors::Internal(fmt::format("start {}: {}", argv.front(), std::strerror(err)));
  return pid;
}

bool PortAnswers() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kSmbPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

ToolResult RunWithInput(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw errors::Internal(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw errors::Internal(fmt::format("pipe: {}", std::strerror(errno)));
  }
  pid_t pid = -1;
  try {
    pid = ForkExec(argv, in[0], out[1]);
  } catch (...) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  // The input is a line or two: it fits the pipe, so writing cannot block
  // on a tool that does not read.
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  ToolResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (r.output.size() < (64u << 10)) r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) throw errors::Internal(fmt::format("{} did not end within {} ms", argv.front(), timeout_ms));
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

SmbServer::SmbServer(std::string state_dir, vask::logger::Logger log)
    : dir_(std::move(state_dir)), log_(std::move(log)) {}

SmbServer::~SmbServer() { Stop(); }

void SmbServer::Start(const std::vector<std::string>& documents, const SmbPersonalDrive& personal) {
  if (pid_ > 0) return;
  for (const auto& d : SmbStateFolders(dir_)) fs::create_directories(d);
  fs::permissions(dir_ + "/private", fs::perms::owner_all, fs::perm_options::replace);
  WriteFileByRename(ConfPath(), RenderSmbConf(dir_, documents, personal));
  pid_ = ForkExec({kSmbd, "--foreground", "--no-process-group", "--configfile=" + ConfPath(),
                   // Its first lines too, written before the file is read.
                   "--log-basename=" + dir_ + "/log"},
                  -1, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!PortAnswers()) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw errors::Internal("smbd ended at its start: " + Tail(dir_ + "/log/smbd.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw errors::Internal("smbd does not answer on port 445: " + Tail(dir_ + "/log/smbd.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log_.Infof("smbd {} listening on 127.0.0.1:{} with {}", pid_, kSmbPort, ConfPath());
}

void SmbServer::Stop() {
  if (pid_ <= 0) return;
  const pid_t group = pid_;
  // The server's helpers, while they are still its children: once it has
  // ended they belong to whoever reaps orphans and can no longer be told
  // from other processes by their parent.
  std::vector<osext::Proc> helpers = osext::Descendants(pid_);
  ::kill(-group, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    if (i % 10 == 0) AddDescendants(pid_, helpers);
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) AddDescendants(pid_, helpers);
  // What is left of the group (a connection's process) goes too, and so do
  // the helpers it started and the RPC helpers of this server's
  // configuration.
  ::kill(-group, SIGKILL);
  if (!ended) ::waitpid(pid_, nullptr, 0);
  osext::SignalDescendants(helpers, SIGKILL);
  for (const pid_t helper : ProcessesOfConfig(ConfPath())) ::kill(helper, SIGKILL);
  for (const pid_t helper : ProcessesHolding(dir_)) ::kill(helper, SIGKILL);
  pid_ = -1;
}

void SmbServer::Apply(const std::vector<std::string>& documents, const SmbPersonalDrive& personal) {
  // Rendered whole before anything is written: a refused document leaves
  // the file and the server as they were.
  const std::string text = RenderSmbConf(dir_, documents, personal);
  WriteFileByRename(ConfPath(), text);
  Reload();
}

void SmbServer::Reload() {
  if (pid_ <= 0) return;
  const auto r = RunWithInput({kSmbcontrol, "-s", ConfPath(), "smbd", "reload-config"}, "");
  if (r.exit_code != 0) throw errors::Internal("smbcontrol smbd reload-config failed: " + r.output);
}

void SmbServer::SetPassword(const std::string& username, const std::string& password) {
  if (password.find_first_of("\r\n") != std::string::npos) {
    throw errors::Invalid("an SMB password cannot hold a line break");
  }
  // smbpasswd -s reads the new password twice from standard input.
  const auto r = RunWithInput({kSmbpasswd, "-c", ConfPath(), "-a", "-s", "--", username},
                              password + "\n" + password + "\n");
  if (r.exit_code != 0) throw errors::Internal(fmt::format("passdb entry of {} failed: {}", username, r.output));
}

void SmbServer::RemoveAccount(const std::string& username) {
  const auto r = RunWithInput({kSmbpasswd, "-c", ConfPath(), "-x", "--", username}, "");
  if (r.exit_code != 0) log_.Debugf("remove passdb entry of {}: {}", username, r.output);
}

void SmbServer::Reset() {
  // Every entry of the passdb ("name:uid:full name" lines).
  const auto r = RunWithInput({kPdbedit, "-s", ConfPath(), "-L"}, "");
  std::istringstream lines(r.exit_code == 0 ? r.output : "");
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon > 0) RemoveAccount(line.substr(0, colon));
  }
  Apply({});
}

}  // namespace sundrel::platform::zdcd
