#pragma once

#include <string>
#include <vector>

namespace sundrel::platform::sandbox {

// The folders of one sandbox. Everything a sandboxed run changes lies below
// `root`; the fixed paths of the console ("/volume", "/srv", ...) are bound
// onto folders below `fs_dir` inside the sandbox's own mount namespace.
struct Layout {
  std::string root;
  std::string tool_dir;   // first in PATH: the stand-in tools
  std::string state_dir;  // the stand-ins' shared state and the command log
  std::string run_dir;    // sockets
  std::string fs_dir;     // sources of the fixed-path binds
};

// One fixed path of the console and the folder below fs_dir that serves it.
struct FixedPath {
  std::string path;
  std::string source;  // relative to fs_dir
};
const std::vector<FixedPath>& FixedPaths();

// The names the stand-in tool program is linked under in tool_dir.
const std::vector<std::string>& ToolNames();

// Why a sandbox cannot be entered on this machine, or "" when it can
// (it needs root and mount plus network namespaces).
std::string Unavailable();

// The console's drive account, which owns the drives made for no user of
// their own (the program's "zdc" settings driveUser, driveUserId and
// driveGroupId by default).
inline constexpr const char* kDriveUser = "sundrel";
inline constexpr unsigned kDriveUserId = 988;

// Creates the sandbox folders below `root` (a new temporary folder when
// empty) and links the stand-in tool program under every tool name. The
// sandbox's account files are copies of the machine's with the drive account
// added, as a console has it.
Layout Prepare(std::string root, const std::string& tool_binary);

// Moves the calling process into new mount and network namespaces, brings
// the loopback interface up, binds the layout over the fixed paths, puts the
// tool folder first in PATH and sets SUNDREL_SANDBOX. Must run while the
// process has a single thread: namespaces are per thread until then.
// Throws vask::errors::Error when a step fails.
void Enter(const Layout& layout);

// A descriptor of the mount namespace the process had before Enter, or -1.
// Lets tests look at the host's view of a path from a forked child.
int HostMountNamespace();

// True inside a sandbox (SUNDREL_SANDBOX is set).
bool Inside();

// Removes the sandbox folder without crossing into other mounts.
void Remove(const std::string& root);

// The fixed host names of the cloud storage providers (their API, content
// and sign-in hosts) that a sandbox routes to its own loopback.
const std::vector<std::string>& ProviderHosts();

// The sandbox's test certificate authority and the server certificate it
// issued for every provider host (PEM files below `state/tls`).
struct ProviderTls {
  std::string ca_file, cert_file, key_file;
};

// Makes the provider routing of the current sandbox on first use, once for
// all its processes: a new test CA and server certificate, the sandbox's
// own "/etc/hosts" (the machine's lines, then every provider host on
// 127.0.0.1) and its own "/etc/ssl/certs/ca-certificates.crt" (the
// machine's authorities and the test CA) bound over the machine's inside
// the sandbox's mount namespace, so tools there (rclone) trust the stand-ins
// and nothing outside changes. Throws outside a sandbox.
ProviderTls ProviderTlsFiles();

}  // namespace sundrel::platform::sandbox
