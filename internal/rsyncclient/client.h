#pragma once

// The rsync client: tests a remote rsync server's credentials, lists its
// modules and folders, and pulls a folder from it, by running the system's
// rsync (with ssh and sshpass for the ssh transports). The password never
// appears on a command line or in an environment: sshpass reads it from
// descriptor 3, the daemon transport from an owner-only file removed after
// the run. Every run has its own process group, killed when the call's
// context is stopped or its deadline passes.
//
//   auto rc = rsyncclient::NewClient(log, {.known_hosts_path = kh, .conn_timeout_sec = 10});
//   auto mods = rc->ListModules(ctx, {.host = "nas.lan", .user = "u", .password = pw, .transport = "daemon"});

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/rsyncclient/errors.h"
#include "internal/rsyncclient/parse.h"
#include "pkg/osext/run.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::rsyncclient {

struct RemoteConfig {
  std::string host;
  int port = 0;  // 0: 22 for the ssh transports, 873 for "daemon"
  std::string user;
  std::string password;
  Transport transport;
};

// Starts a pull's rsync in place of osext::Spawn with StderrMode::kSeparate
// (confined to its destination, say), with the argument vector and extras
// the client built (descriptor 3 carries the ssh password). On failure it
// sets start_error and says in `failure` which step failed.
using Starter = std::function<osext::Spawned(const std::vector<std::string>& argv, const osext::SpawnExtras& extras,
                                             std::string& failure)>;

struct SyncParams {
  std::string module;
  std::string sub_path;
  std::string remote_path;  // "sshPath"
  std::string destination;  // absolute local folder
  int bw_limit_kbps = 0;
  bool ignore_existing = false;
  bool partial = false;
  bool checksum = false;
  std::string chown_group;
  std::string chmod_dirs;
  std::string chmod_files;
  std::function<void(const std::string&)> on_stderr_line;
  Starter start;  // none: osext::Spawn
};

using ProgressFunc = std::function<void(const SyncProgress&)>;

class Client {
 public:
  virtual ~Client() = default;
  using Ctx = vask::ctx::Context;
  virtual std::vector<DirEntry> ListDir(const Ctx& ctx, const RemoteConfig& cfg, const std::string& module,
                                        const std::string& sub_path) = 0;
  virtual std::vector<DirEntry> ListDirPath(const Ctx& ctx, const RemoteConfig& cfg, const std::string& path) = 0;
  virtual std::vector<RemoteModule> ListModules(const Ctx& ctx, const RemoteConfig& cfg) = 0;
  virtual void Sync(const Ctx& ctx, const RemoteConfig& cfg, const SyncParams& params,
                    const ProgressFunc& progress = nullptr) = 0;
  virtual void TestConnection(const Ctx& ctx, const RemoteConfig& cfg) = 0;
};

struct ClientOptions {
  std::string known_hosts_path;
  int conn_timeout_sec = 0;
  // Test-only: loopback hosts pass the host check.
  bool allow_loopback_hosts = false;
};

// Remote listings past this size fail "listing too large"; error output is
// kept up to kMaxStderr.
inline constexpr std::size_t kMaxListing = 16u << 20;
inline constexpr std::size_t kMaxStderr = 256u << 10;

// Throws kInvalid when the known-hosts path holds a blank or a quote: the
// remote-shell words are joined unquoted.
std::unique_ptr<Client> NewClient(vask::logger::Logger log, ClientOptions options);

// The "transport found on the port" probe: "daemon" or "ssh".
std::string DetectTransport(const vask::ctx::Context& ctx, const std::string& host, int port);

// The argument list of a pull (before the transport's options), validated.
std::vector<std::string> SyncArgs(const RemoteConfig& cfg, const SyncParams& params);

}  // namespace sundrel::rsyncclient
