#pragma once

// Test help: a real sshd on 127.0.0.2 inside the test's sandbox (own
// network namespace, own copies of the account files), taking a password
// login of a sandbox account whose rsyncd.conf serves the "ssh" transport's
// module "media" (the folder <dir>/data/media).
//
//   SshServerProcess sshd;
//   if (auto why = sshd.Start(dir); !why.empty()) GTEST_SKIP() << why;
//   ... RemoteConfig{kSshHost, 0, kSshUser, kSshPassword, "ssh"} ...
//   sshd.Stop();

#include <crypt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "internal/rsyncclient/client.h"
#include "pkg/osext/run.h"

namespace sundrel::rsyncclient::testing {

inline constexpr const char* kSshUser = "rsyncsrv";
inline constexpr uid_t kSshUid = 64123;
inline constexpr const char* kSshPassword = "Ssh-5d0c2b7e-secret";
inline constexpr const char* kSshHost = "127.0.0.2";

inline bool FileHas(const char* path, const std::string& text) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
}

// Whether this process runs in a sandbox of its own.
inline bool InSandbox() {
  const char* sandbox = std::getenv("SUNDREL_SANDBOX");
  std::error_code e1, e2;
  return sandbox != nullptr && *sandbox != '\0' &&
         std::filesystem::read_symlink("/proc/self/ns/mnt", e1) != std::filesystem::read_symlink("/proc/1/ns/mnt", e2);
}

class SshServerProcess {
 public:
  ~SshServerProcess() { Stop(); }

  // Empty when sshd is up; otherwise why it could not start.
  std::string Start(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    if (!InSandbox()) return "needs the sandbox (its own account files and network)";
    if (!osext::Run({"sh", "-c", "command -v rsync && command -v sshpass && test -x /usr/sbin/sshd"}).Succeeded()) {
      return "rsync, sshpass or sshd not installed";
    }
    const fs::path home = dir / "home";
    fs::create_directories(home);
    fs::create_directories(dir / "data" / "media");
    std::ofstream(home / "rsyncd.conf") << "use chroot = no\n[media]\n  path = " << (dir / "data" / "media").string()
                                        << "\n  read only = yes\n";
    if (FileHas("/etc/passwd", std::string("\n") + kSshUser + ":")) {
      // An earlier server of this process made the account: its home is
      // this server's now.
      std::ifstream in("/etc/passwd");
      std::string kept, line;
      while (std::getline(in, line)) {
        if (!line.starts_with(std::string(kSshUser) + ":")) kept += line + "\n";
      }
      in.close();
      std::ofstream(std::string("/etc/passwd"), std::ios::trunc)
          << kept << kSshUser << ":x:" << kSshUid << ":" << kSshUid << "::" << home.string() << ":/bin/sh\n";
    } else {
      crypt_data data{};
      const char* hash = ::crypt_r(kSshPassword, "$6$rsyncclienttest$", &data);
      if (hash == nullptr) return "crypt failed";
      std::ofstream(std::string("/etc/passwd"), std::ios::app)
          << kSshUser << ":x:" << kSshUid << ":" << kSshUid << "::" << home.string() << ":/bin/sh\n";
      std::ofstream(std::string("/etc/group"), std::ios::app) << kSshUser << ":x:" << kSshUid << ":\n";
      std::ofstream(std::string("/etc/shadow"), std::ios::app)
          << kSshUser << ":" << hash << ":19000:0:99999:7:::\n";
    }
    if (::chown(home.c_str(), kSshUid, kSshUid) != 0) return "chown home failed";
    ::mkdir("/run/sshd", 0755);  // sshd's fixed privilege-separation folder
    if (!osext::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}).Succeeded()) {
      return "ssh-keygen failed";
    }
    std::ofstream(dir / "sshd_config") << "Port 22\nListenAddress " << kSshHost << "\nHostKey "
                                       << (dir / "host_key").string() << "\nPidFile " << (dir / "sshd.pid").string()
                                       << "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                       << "PubkeyAuthentication no\nUsePAM no\nPermitRootLogin no\nStrictModes no\n"
                                       << "AllowUsers " << kSshUser << "\nAuthorizedKeysFile none\n";
    const auto sp = osext::Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()},
                                 osext::StderrMode::kDiscard);
    if (sp.start_error != 0) return "sshd did not start";
    ::close(sp.out);
    pid_ = sp.pid;
    for (int i = 0; i < 100; ++i) {
      try {
        if (DetectTransport({}, kSshHost, 22) == "ssh") return "";
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    return "sshd did not come up";
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace sundrel::rsyncclient::testing
