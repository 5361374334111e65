/*
 * Leads the cloud storage providers' host names to loopback inside a sandbox and makes its
 * programs accept the certificate served there. ProviderTlsFiles creates the certificates if
 * needed, then binds an extended hosts file and certificate bundle over the system's own paths.
 * ProviderHosts supplies the names for both the certificate and the hosts file, so the two agree.
 * The files are kept in the sandbox folder, where a lock lets one process at a time do the work.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/device/test_ca.h"
#include "platform/sandbox/sandbox.h"
#include "vask/errors/error.h"

namespace sundrel::platform::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// A file that is missing or cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes beside the target and renames over it, so a reader sees either the old file or the
// complete new one, with its permissions already set.
void WriteFile(const fs::path& path, const std::string& text, fs::perms perms) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed by hand because the stream's destructor would hide a failed write.
    if (!out.flush()) throw vask::errors::Internal("sandbox: write " + tmp.string());
  }
  fs::permissions(tmp, perms);
  fs::rename(tmp, path);
}

// Both paths must exist, since a bind mount creates neither. Afterwards the target shows the
// source's own inode, which ProviderTlsFiles relies on to recognise its hosts file.
void BindFile(const fs::path& source, const char* target) {
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    throw vask::errors::Internal(std::string("sandbox: bind ") + source.string() + " over " + target + ": " +
                                 std::strerror(errno));
  }
}

}  // namespace

const std::vector<std::string>& ProviderHosts() {
  static const std::vector<std::string> hosts = {
      "api.dropboxapi.com",   "content.dropboxapi.com", "www.dropbox.com",    "www.googleapis.com",
      "oauth2.googleapis.com", "accounts.google.com",   "graph.microsoft.com", "login.microsoftonline.com",
  };
  return hosts;
}

ProviderTls ProviderTlsFiles() {
  const char* root = std::getenv("SUNDREL_SANDBOX");
  if (root == nullptr || *root == '\0') {
    throw vask::errors::Unavailable("sandbox: the providers' routing exists only inside a sandbox");
  }
  const fs::path dir = fs::path(root) / "state/tls";
  fs::create_directories(dir);
  ProviderTls files{(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  // Every process of the sandbox may ask; the first one makes and binds.
  const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) throw vask::errors::Internal("sandbox: lock " + dir.string() + ": " + std::strerror(errno));
  ::flock(lock, LOCK_EX);
  // Closing the descriptor releases the lock, on a return as well as on an exception. A process
  // that waited then usually finds the routing in place and returns early.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  const fs::path hosts_file = dir / "hosts";
  // Routed already when the sandbox's /etc/hosts is our file (a folder
  // entered again in a new namespace is routed anew with its certificates).
  struct stat ours {}, current {};
  // A bind mount keeps the device and inode of its source, so equal pairs mean the bind is in
  // place in this mount namespace.
  if (::stat(hosts_file.c_str(), &ours) == 0 && ::stat("/etc/hosts", &current) == 0 &&
      ours.st_dev == current.st_dev && ours.st_ino == current.st_ino) {
    return files;
  }
  constexpr auto kPublic = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  std::string ca_pem;
  // One missing file renews all three: the server certificate must match both its key and the
  // authority that signed it.
  if (!fs::exists(files.ca_file) || !fs::exists(files.cert_file) || !fs::exists(files.key_file)) {
    // The CA's key is kept in memory only: nothing else can be issued.
    const device::KeyPair ca = device::SelfSignedEC("sundrel sandbox test CA", 30);
    const device::KeyPair server = device::IssueServerCert(ca, ProviderHosts(), 30);
    WriteFile(files.ca_file, ca.cert_pem, kPublic);
    // The server's own certificate comes first and its issuer after it, the order in which TLS
    // sends a chain.
    WriteFile(files.cert_file, server.cert_pem + ca.cert_pem, kPublic);
    WriteFile(files.key_file, server.key_pem, fs::perms::owner_read | fs::perms::owner_write);
    ca_pem = ca.cert_pem;
  } else {
    ca_pem = ReadFile(files.ca_file);
  }

  std::string hosts = ReadFile("/etc/hosts");
  // Without a final line break the first added line would run into the last existing one.
  if (!hosts.empty() && hosts.back() != '\n') hosts += '\n';
  hosts += "# the cloud storage providers' stand-ins of this sandbox\n";
  for (const auto& h : ProviderHosts()) hosts += "127.0.0.1 " + h + "\n";
  WriteFile(hosts_file, hosts, kPublic);
  // Bound only after the file is written: the mount holds on to the inode, so a later rename would
  // leave the old content visible.
  BindFile(hosts_file, "/etc/hosts");

  // The system's authorities are kept and the sandbox's is added, so public certificates still
  // verify. With no system bundle the result holds the test authority alone.
  std::string bundle = ReadFile(kSystemBundle);
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += ca_pem;
  const fs::path bundle_file = dir / "ca-certificates.crt";
  WriteFile(bundle_file, bundle, kPublic);
  if (fs::exists(kSystemBundle)) {
    BindFile(bundle_file, kSystemBundle);
  } else {
    // No system store to bind over: the sandbox's processes started from
    // here on name the bundle themselves.
    ::setenv("SSL_CERT_FILE", bundle_file.c_str(), 1);
  }
  return files;
}

}  // namespace sundrel::platform::sandbox
