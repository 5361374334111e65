#include "internal/rsyncclient/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/rsyncclient/hosts.h"
#include "pkg/osext/run.h"
#include "vask/errors/codes.h"

namespace sundrel::rsyncclient {

namespace errs = vask::errors;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxToken = 64u << 10;

int DefaultPort(const RemoteConfig& cfg) {
  if (cfg.port != 0) return cfg.port;
  return EffectiveTransport(cfg.transport) == kTransportDaemon ? 873 : 22;
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- one process -----------------------------------------------------------

struct Prepared {
  std::vector<std::string> argv;
  osext::SpawnExtras extras;
  Starter start;          // none: osext::Spawn
  int pipe_read = -1;     // the password pipe's read end, ours to close
  std::string pw_file;    // the daemon's password file, ours to remove
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  // The clean-up step: no pipe or password file outlives the call.
  ~Prepared() {
    if (pipe_read >= 0) ::close(pipe_read);
    if (!pw_file.empty()) ::unlink(pw_file.c_str());
  }
};

struct Outcome {
  int start_error = 0;
  std::string start_failure;  // the starter's account of a failed start
  int exit_code = -1;  // -1 when a signal ended it
  bool aborted = false;  // the output handler asked to stop
  std::string err;
};

void KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

// Runs the prepared command; `on_out` gets every chunk of standard output
// and returns false to stop the run. Stops on the context's stop or
// deadline by killing the process group.
Outcome RunProcess(const vask::ctx::Context& ctx, const Prepared& p,
                   const std::function<bool(std::string_view)>& on_out,
                   const std::function<void(const std::string&)>& on_err_line) {
  Outcome res;
  const osext::Spawned sp = p.start ? p.start(p.argv, p.extras, res.start_failure)
                                    : osext::Spawn(p.argv, osext::StderrMode::kSeparate, p.extras);
  if (sp.start_error != 0) {
    res.start_error = sp.start_error;
    return res;
  }
  pollfd fds[2] = {{sp.out, POLLIN, 0}, {sp.err, POLLIN, 0}};
  std::string line;
  bool killed = false;
  const auto flush_line = [&] {
    if (on_err_line) on_err_line(line);
    if (res.err.size() < kMaxStderr) res.err += line + "\n";
    line.clear();
  };
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (!killed && ctx.Done()) {
      KillGroup(sp.pid);
      killed = true;
    }
    const int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      const std::string_view chunk(buf, static_cast<std::size_t>(got));
      if (i == 0) {
        if (!killed && !on_out(chunk)) {
          res.aborted = true;
          KillGroup(sp.pid);
          killed = true;
        }
        continue;
      }
      for (char c : chunk) {
        if (c == '\n') {
          flush_line();
        } else {
          line += c;
          if (line.size() >= kMaxToken) flush_line();
        }
      }
    }
  }
  if (!line.empty()) flush_line();
  int st = 0;
  while (::waitpid(sp.pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Whatever rsync started (ssh, sshpass) goes with it.
  KillGroup(sp.pid);
  res.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

std::string ProgramPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr && *p != '\0' ? p : "/usr/local/bin:/usr/bin:/bin";
}

std::string ProgramHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

// ---- the client ------------------------------------------------------------

class CliClient final : public Client {
 public:
  CliClient(vask::logger::Logger log, ClientOptions o) : log_(std::move(log)), opt_(std::move(o)) {}

  std::vector<RemoteModule> ListModules(const Ctx& ctx, const RemoteConfig& cfg) override {
    Validate(cfg);
    const auto probe = ResolveProbeHost(cfg.host, opt_.allow_loopback_hosts);
    Preflight(ctx, cfg, probe);
    const std::string addr = fmt::format("{}@{}::", cfg.user, RsyncHost(cfg.host));
    std::string out;
    const Outcome o = RunListing(ctx, cfg, cfg.transport, {"rsync", "--list-only", "--", addr}, out);
    if (o.start_error != 0 || o.exit_code != 0) {
      const errs::Error e = Classify(o, cfg.transport);
      throw Enrich(ctx, e, cfg, probe);
    }
    return ParseModuleList(out);
  }

  std::vector<DirEntry> ListDir(const Ctx& ctx, const RemoteConfig& cfg, const std::string& module,
                                const std::string& sub_path) override {
    Validate(cfg);
    if (module.empty() || ContainsDotDot(module) || !IsModuleName(module)) {
      throw errs::Invalid(fmt::format("invalid module name: {}", Quote(module)));
    }
    if (!sub_path.empty() && (ContainsDotDot(sub_path) || !IsSubPath(sub_path))) {
      throw errs::Invalid(fmt::format("invalid path: {}", Quote(sub_path)));
    }
    std::string addr = fmt::format("{}@{}::{}/", cfg.user, RsyncHost(cfg.host), module);
    if (!sub_path.empty()) addr += sub_path + "/";
    return ListAddress(ctx, cfg, cfg.transport, addr);
  }

  std::vector<DirEntry> ListDirPath(const Ctx& ctx, const RemoteConfig& cfg, const std::string& path) override {
    Validate(cfg);
    if (path.empty() || path.front() != '/') throw errs::Invalid(fmt::format("invalid absolute path: {}", Quote(path)));
    if (ContainsDotDot(path)) throw errs::Invalid(fmt::format("invalid path (contains ..): {}", Quote(path)));
    std::string addr = fmt::format("{}@{}:{}", cfg.user, RsyncHost(cfg.host), path);
    if (addr.back() != '/') addr += '/';
    return ListAddress(ctx, cfg, std::string(kTransportSSHPath), addr);
  }

  void TestConnection(const Ctx& ctx, const RemoteConfig& cfg) override {
    const std::string t = EffectiveTransport(cfg.transport);
    if (t == kTransportSSHPath) {
      ListDirPath(ctx, cfg, "/");
      return;
    }
    const auto mods = ListModules(ctx, cfg);
    if (t != kTransportDaemon) return;
    // Listing a daemon's modules needs no password: opening one proves it.
    if (mods.empty()) throw ConnError("rsync daemon has no modules");
    std::optional<errs::Error> last;
    for (const auto& m : mods) {
      try {
        ListDir(ctx, cfg, m.name, "");
        return;
      } catch (const errs::Error& e) {
        if (e.Has(kSrcLockedErrorCode) || e.Has(kSrcNotFoundErrorCode)) return;
        if (e.Has(kConnErrorCode)) throw;
        last = e;
      }
    }
    if (last) throw *last;
  }

  void Sync(const Ctx& ctx, const RemoteConfig& cfg, const SyncParams& params,
            const ProgressFunc& progress) override {
    Validate(cfg);
    const std::vector<std::string> args = SyncArgs(cfg, params);
    const auto prepared = Command(cfg, cfg.transport, args);
    prepared->start = params.start;
    std::string token;
    const auto on_out = [&](std::string_view chunk) {
      if (!progress) return true;
      for (char c : chunk) {
        if (c == '\n' || c == '\r') {
          if (auto p = ParseProgress(token)) progress(*p);
          token.clear();
        } else if (token.size() < kMaxToken) {
          token += c;
        }
      }
      return true;
    };
    const Outcome o = RunProcess(ctx, *prepared, on_out, params.on_stderr_line);
    if (progress && !token.empty()) {
      if (auto p = ParseProgress(token)) progress(*p);
    }
    if (o.start_error != 0 || o.exit_code != 0) throw Classify(o, cfg.transport);
  }

  void CheckKnownHosts() const {
    if (opt_.known_hosts_path.find_first_of(" \t\n'\"") != std::string::npos) {
      throw errs::Invalid(fmt::format("rsync known hosts path {} holds a blank or a quote",
                                      Quote(opt_.known_hosts_path)));
    }
  }

 private:
  void Validate(const RemoteConfig& cfg) const {
    try {
      ValidateRemoteConfig(cfg.host, cfg.port, cfg.user, cfg.password, cfg.transport);
      CheckHostAllowed(cfg.host, opt_.allow_loopback_hosts);
    } catch (const errs::Error& e) {
      throw errs::Error(errs::Kind::kInvalid, "invalid remote config", e);
    }
  }

  std::string RshCmd(int port) const {
    const std::vector<std::string> words = {
        "sshpass", "-d", "3", "ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
        "UserKnownHostsFile=" + opt_.known_hosts_path, "-o", "PreferredAuthentications=password,keyboard-interactive",
        "-o", "PubkeyAuthentication=no", "-o", fmt::format("ConnectTimeout={}", opt_.conn_timeout_sec), "-o",
        "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3", "-p", std::to_string(port)};
    return fmt::format("{}", fmt::join(words, " "));
  }

  // The command builder: the transport's options, the password hand-over,
  // the environment. Throws before anything runs.
  std::unique_ptr<Prepared> Command(const RemoteConfig& cfg, const Transport& transport,
                                    const std::vector<std::string>& args) const {
    auto p = std::make_unique<Prepared>();
    p->extras.inherit_env = false;
    p->extras.env = {"PATH=" + ProgramPath(), "HOME=" + ProgramHome(), "LC_ALL=C.UTF-8"};
    const std::string t = EffectiveTransport(transport);
    p->argv.push_back(args.front());
    if (t == kTransportDaemon) {
      const char* tmp = std::getenv("TMPDIR");
      std::string path = fmt::format("{}/rsync-pw-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
      const int fd = ::mkstemp(path.data());
      if (fd < 0) {
        throw errs::Internal(fmt::format("build rsync command: create password temp file: {}", std::strerror(errno)));
      }
      p->pw_file = path;
      if (::fchmod(fd, 0600) != 0) {
        const int e = errno;
        ::close(fd);
        throw errs::Internal(fmt::format("build rsync command: chmod password temp file: {}", std::strerror(e)));
      }
      std::size_t off = 0;
      while (off < cfg.password.size()) {
        const ssize_t n = ::write(fd, cfg.password.data() + off, cfg.password.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const int e = errno;
          ::close(fd);
          throw errs::Internal(fmt::format("build rsync command: write password temp file: {}", std::strerror(e)));
        }
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
      p->argv.push_back(fmt::format("--port={}", DefaultPort(cfg)));
      p->argv.push_back("--password-file=" + path);
      p->argv.push_back(fmt::format("--contimeout={}", opt_.conn_timeout_sec));
    } else {
      if (opt_.known_hosts_path.empty()) throw errs::Invalid("build rsync command: rsync known hosts path is not set");
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        log_.Errorf("rsync: create password pipe: {}; sshpass will not receive password, connection will fail",
                    std::strerror(errno));
      } else {
        // A password fits the pipe's buffer; the write end closes at once.
        (void)!::write(fds[1], cfg.password.data(), cfg.password.size());
        ::close(fds[1]);
        p->pipe_read = fds[0];
        p->extras.fd3 = fds[0];
      }
      p->argv.push_back("-e");
      p->argv.push_back(RshCmd(cfg.port != 0 ? cfg.port : 22));
    }
    p->argv.insert(p->argv.end(), args.begin() + 1, args.end());
    log_.Debugf("rsync: run {}", fmt::join(p->argv, " "));
    return p;
  }

  Outcome RunListing(const Ctx& ctx, const RemoteConfig& cfg, const Transport& transport,
                     const std::vector<std::string>& args, std::string& out) const {
    const auto prepared = Command(cfg, transport, args);
    const Outcome o = RunProcess(
        ctx, *prepared,
        [&](std::string_view chunk) {
          if (out.size() + chunk.size() > kMaxListing) return false;
          out.append(chunk);
          return true;
        },
        nullptr);
    if (o.aborted) throw errs::Internal("listing too large");
    return o;
  }

  std::vector<DirEntry> ListAddress(const Ctx& ctx, const RemoteConfig& cfg, const Transport& transport,
                                    const std::string& addr) const {
    std::string out;
    const Outcome o = RunListing(ctx, cfg, transport, {"rsync", "--list-only", "--", addr}, out);
    if (o.start_error != 0 || o.exit_code != 0) throw Classify(o, transport);
    return ParseDirList(out);
  }

  static errs::Error Classify(const Outcome& o, const Transport& transport) {
    if (o.start_error != 0) {
      return errs::Internal(
          fmt::format("rsync exec: {}", o.start_failure.empty() ? std::strerror(o.start_error) : o.start_failure));
    }
    return ClassifyExit(o.exit_code, o.err, transport);
  }

  void Preflight(const Ctx& ctx, const RemoteConfig& cfg, const std::optional<std::string>& probe) const {
    if (!probe) {
      log_.Infof("rsync: skipping preflight probe for host {} (blocked or unresolvable)", Quote(cfg.host));
      return;
    }
    const int port = DefaultPort(cfg);
    const std::string requested = EffectiveTransport(cfg.transport);
    std::string detected;
    try {
      detected = DetectTransport(ctx, *probe, port);
    } catch (const std::exception&) {
      return;
    }
    if (detected == requested || (requested == kTransportSSHPath && detected == kTransportSSH)) return;
    log_.Infof("rsync: preflight banner mismatch — requested {} on port {} but detected {}", requested, port, detected);
    throw ConnError(fmt::format("protocol mismatch: port {} runs {}, not {}", port, detected, requested), detected,
                    port);
  }

  errs::Error Enrich(const Ctx& ctx, const errs::Error& e, const RemoteConfig& cfg,
                     const std::optional<std::string>& probe) const {
    if (!probe) {
      log_.Infof("rsync: skipping detection probe for host {} (blocked or unresolvable)", Quote(cfg.host));
      return e;
    }
    const auto conn = FindConnError(e);
    if (!conn) return e;
    const int requested_port = DefaultPort(cfg);
    const std::string requested = EffectiveTransport(cfg.transport);
    std::vector<int> ports;
    for (int p : {22, 873}) {
      if (p != requested_port) ports.push_back(p);
    }
    ports.push_back(requested_port);
    const auto limited = ctx.WithTimeout(6s);
    for (int port : ports) {
      std::string found;
      try {
        found = DetectTransport(limited, *probe, port);
      } catch (const std::exception&) {
        continue;
      }
      if (found != requested || port != requested_port) {
        log_.Infof("rsync: transport detection — requested {}:{} but found {} on port {}", requested, requested_port,
                   found, port);
        return ConnError(conn->stderr_text, found, port);
      }
    }
    return e;
  }

  vask::logger::Logger log_;
  ClientOptions opt_;
};

}  // namespace

std::vector<std::string> SyncArgs(const RemoteConfig& cfg, const SyncParams& p) {
  const std::string t = EffectiveTransport(cfg.transport);
  if (t == kTransportSSHPath) {
    const std::string& rp = p.remote_path;
    if (rp.empty() || rp.front() != '/') throw errs::Invalid(fmt::format("invalid remote path: {}", Quote(rp)));
    if (ContainsDotDot(rp)) throw errs::Invalid(fmt::format("invalid remote path (contains ..): {}", Quote(rp)));
    if (!IsSubPath(std::string_view(rp).substr(1))) {
      throw errs::Invalid(fmt::format("invalid remote path characters: {}", Quote(rp)));
    }
  } else {
    if (p.module.empty() || ContainsDotDot(p.module) || !IsModuleName(p.module)) {
      throw errs::Invalid(fmt::format("invalid rsync module name: {}", Quote(p.module)));
    }
    if (!p.sub_path.empty() && (ContainsDotDot(p.sub_path) || !IsSubPath(p.sub_path))) {
      throw errs::Invalid(fmt::format("invalid rsync sub path: {}", Quote(p.sub_path)));
    }
  }
  if (p.destination.empty() || p.destination.front() != '/') {
    throw errs::Invalid(fmt::format("invalid destination: {}", Quote(p.destination)));
  }
  const auto group_ok = [](const std::string& s) {
    for (unsigned char c : s) {
      if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    }
    return !s.empty();
  };
  if (!p.chown_group.empty() && !group_ok(p.chown_group)) {
    throw errs::Invalid(fmt::format("invalid chown group: {}", Quote(p.chown_group)));
  }
  const auto mode_ok = [](const std::string& s) {
    if (s.size() < 3 || s.size() > 4) return false;
    for (char c : s) {
      if (c < '0' || c > '7') return false;
    }
    return true;
  };
  if (!p.chmod_dirs.empty() && !mode_ok(p.chmod_dirs)) {
    throw errs::Invalid(fmt::format("invalid chmod dirs: {}", Quote(p.chmod_dirs)));
  }
  if (!p.chmod_files.empty() && !mode_ok(p.chmod_files)) {
    throw errs::Invalid(fmt::format("invalid chmod files: {}", Quote(p.chmod_files)));
  }
  std::string src;
  const std::string host = RsyncHost(cfg.host);
  if (t == kTransportSSHPath) src = fmt::format("{}@{}:{}/", cfg.user, host, p.remote_path);
  else if (p.sub_path.empty()) src = fmt::format("{}@{}::{}/", cfg.user, host, p.module);
  else src = fmt::format("{}@{}::{}/{}/", cfg.user, host, p.module, p.sub_path);

  // No device nodes or special files from the source: pulled as root under
  // "--chown=:<group>", a block device node would give the group the disk.
  std::vector<std::string> a = {"rsync", "-aHv", "--no-devices", "--no-specials", "--sparse", "--info=progress2"};
  if (p.bw_limit_kbps > 0) a.push_back(fmt::format("--bwlimit={}", p.bw_limit_kbps));
  if (p.ignore_existing) a.push_back("--ignore-existing");
  if (p.partial) a.push_back("--partial");
  if (p.checksum) a.push_back("--checksum");
  if (!p.chown_group.empty()) a.push_back("--chown=:" + p.chown_group);
  if (!p.chmod_dirs.empty() || !p.chmod_files.empty()) {
    std::string m = "--chmod=";
    if (!p.chmod_dirs.empty()) m += "D" + p.chmod_dirs;
    if (!p.chmod_dirs.empty() && !p.chmod_files.empty()) m += ",";
    if (!p.chmod_files.empty()) m += "F" + p.chmod_files;
    a.push_back(m);
  }
  a.push_back("--omit-dir-times");
  a.push_back("--mkpath");
  // Nothing after "--" reads as an option, whatever the address holds.
  a.push_back("--");
  a.push_back(src);
  a.push_back(p.destination);
  return a;
}

std::string DetectTransport(const vask::ctx::Context& ctx, const std::string& host, int port) {
  const std::string addr = HostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    throw errs::Unavailable(fmt::format("cannot reach {}: {}", addr, gai_strerror(rc)));
  }
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    throw errs::Unavailable(fmt::format("cannot reach {}: {}", addr, std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Waits until fd is ready for `events`, within `limit` and the context.
  const auto wait = [&](short events, Clock::time_point limit) -> int {
    while (true) {
      if (ctx.Done()) return ECANCELED;
      const auto now = Clock::now();
      if (now >= limit) return ETIMEDOUT;
      pollfd p{fd, events, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (n > 0) return 0;
      if (n < 0 && errno != EINTR) return errno;
    }
  };
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0 && errno != EINPROGRESS) {
    throw errs::Unavailable(fmt::format("cannot reach {}: {}", addr, std::strerror(errno)));
  }
  if (rc != 0) {
    if (const int w = wait(POLLOUT, Clock::now() + 3s); w != 0) {
      throw errs::Unavailable(fmt::format("cannot reach {}: {}", addr, std::strerror(w)));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) throw errs::Unavailable(fmt::format("cannot reach {}: {}", addr, std::strerror(soerr)));
  }
  std::string line;
  const auto limit = Clock::now() + 3s;
  int read_err = 0;
  while (line.size() < 4096) {
    if (const int w = wait(POLLIN, limit); w != 0) {
      read_err = w;
      break;
    }
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      read_err = n == 0 ? EPIPE : errno;
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (read_err != 0 && line.empty()) {
    throw errs::Unavailable(fmt::format("no server banner from {}: {}", addr,
                                        read_err == EPIPE ? "EOF" : std::strerror(read_err)));
  }
  if (line.rfind("@RSYNCD:", 0) == 0) return std::string(kTransportDaemon);
  if (line.rfind("SSH-", 0) == 0) return std::string(kTransportSSH);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string shown = line.size() > 32 ? line.substr(0, 32) + "..." : line;
  throw errs::Unavailable(fmt::format("unknown protocol on {}: banner {}", addr, Quote(shown)));
}

std::unique_ptr<Client> NewClient(vask::logger::Logger log, ClientOptions options) {
  auto c = std::make_unique<CliClient>(std::move(log), std::move(options));
  c->CheckKnownHosts();
  return c;
}

}  // namespace sundrel::rsyncclient
