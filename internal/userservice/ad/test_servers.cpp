#include "internal/userservice/ad/test_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/testing/sandbox_env.h"

extern char** environ;

namespace sundrel::userservice::ad::testing {

namespace fs = std::filesystem;
using platform::testing::RunProgram;

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Attribute types and classes under the documentation arc of RFC 5612.
constexpr const char* kSchema = R"(attributetype ( 1.3.6.1.4.1.32473.1.1 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.1.2 NAME 'netbiosname'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.3 NAME 'dnsRoot'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.2.1 NAME 'testDomain' SUP top STRUCTURAL MUST dc )
objectclass ( 1.3.6.1.4.1.32473.2.2 NAME 'testContainer' SUP top STRUCTURAL MUST cn )
objectclass ( 1.3.6.1.4.1.32473.2.3 NAME 'crossRef' SUP top STRUCTURAL MUST cn MAY ( dnsRoot $ netbiosname ) )
objectclass ( 1.3.6.1.4.1.32473.2.4 NAME 'testUser' SUP top STRUCTURAL MUST ( cn $ sAMAccountName ) MAY userPassword )
)";

void Write(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("write " + p.string());
}

void Run(const std::vector<std::string>& argv) {
  const auto r = RunProgram(argv);
  if (r.exit_code != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}", argv[0], r.exit_code, r.err));
}

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

void End(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

std::string Unavailable() {
  for (const char* p : {kSlapd, kSlapadd, kDnsmasq, kOpenssl}) {
    if (::access(p, X_OK) != 0) return fmt::format("{} is not installed (scripts/setup.sh installs it)", p);
  }
  return "";
}

std::string Slapd::UserDN(const std::string& cn) { return fmt::format("CN={},CN=Users,{}", cn, kRootDN); }

Slapd::Slapd(const std::string& dir, const std::string& bind_password, const std::vector<TestUser>& users)
    : dir_(dir) {
  fs::create_directories(dir_ + "/db");
  // The test CA and the TLS listener's certificate, issued for the DC's name.
  Run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir_ + "/ca.key", "-out", dir_ + "/ca.pem", "-days", "2", "-subj", "/CN=Sundrel AD Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Run({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", fmt::format("/CN={}", kDCHost)});
  Write(dir_ + "/server.ext",
        fmt::format("subjectAltName=DNS:{}\n", kDCHost) + "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
        "extendedKeyUsage=serverAuth\n");
  Run({kOpenssl, "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey", dir_ + "/ca.key",
       "-CAcreateserial", "-out", dir_ + "/server.pem", "-days", "2", "-extfile", dir_ + "/server.ext"});

  Write(dir_ + "/ad-test.schema", kSchema);
  Write(dir_ + "/slapd.conf", fmt::format(R"(include /etc/ldap/schema/core.schema
include {0}/ad-test.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {0}/slapd.pid
TLSCACertificateFile {0}/ca.pem
TLSCertificateFile {0}/server.pem
TLSCertificateKeyFile {0}/server.key
database mdb
suffix "{1}"
rootdn "{2}"
rootpw {3}
directory {0}/db
)",
                                          dir_, kRootDN, kBindDN, bind_password));
  std::string ldif = fmt::format(R"(dn: {0}
objectClass: testDomain
dc: corp

dn: CN=Users,{0}
objectClass: testContainer
cn: Users

dn: CN=Configuration,{0}
objectClass: testContainer
cn: Configuration

dn: CN=Partitions,CN=Configuration,{0}
objectClass: testContainer
cn: Partitions

dn: CN=OTHER,CN=Partitions,CN=Configuration,{0}
objectClass: crossRef
cn: OTHER
dnsRoot: other.example.com
netbiosname: OTHER

dn: CN=CORP,CN=Partitions,CN=Configuration,{0}
objectClass: crossRef
cn: CORP
dnsRoot: {1}
netbiosname: {2}
)",
                                 kRootDN, kDomain, kWorkgroup);
  for (const auto& u : users) {
    ldif += fmt::format("\ndn:: {}\nobjectClass: testUser\ncn:: {}\nsAMAccountName:: {}\n", Base64(UserDN(u.cn)),
                        Base64(u.cn), Base64(u.sam_account_name));
  }
  Write(dir_ + "/data.ldif", ldif);
  Run({kSlapadd, "-f", dir_ + "/slapd.conf", "-l", dir_ + "/data.ldif"});

  port_ = FreePort();
  tls_port_ = FreePort();
  pid_ = Spawn({kSlapd, "-d", "0", "-f", dir_ + "/slapd.conf", "-h",
                fmt::format("ldap://127.0.0.1:{}/ ldaps://127.0.0.1:{}/", port_, tls_port_)},
               dir_ + "/slapd.log");
  for (int i = 0; i < 100; ++i) {
    if (Accepts(port_) && Accepts(tls_port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  End(pid_);
  throw std::runtime_error("slapd did not come up: " + Slurp(dir_ + "/slapd.log"));
}

Slapd::~Slapd() { End(pid_); }

Dnsmasq::Dnsmasq(const std::string& dir, const std::string& target, int port) {
  if (!platform::testing::State().active) throw std::runtime_error("dnsmasq runs only inside the test sandbox");
  fs::create_directories(dir);
  pid_ = Spawn({kDnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root", "--pid-file=",
                "--local=/example.com/", "--log-facility=-",
                fmt::format("--srv-host=_ldap._tcp.{},{},{},0,100", kDomain, target, port)},
               dir + "/dnsmasq.log");
  const std::string resolv = dir + "/resolv.conf", hosts = dir + "/hosts";
  Write(resolv, "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
  Write(hosts, fmt::format("127.0.0.1 localhost {}\n", kDCHost));
  resolv_bound_ = ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  hosts_bound_ = resolv_bound_ && ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (!hosts_bound_) {
    const std::string why = std::strerror(errno);
    if (resolv_bound_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    resolv_bound_ = false;
    End(pid_);
    throw std::runtime_error("bind the resolver files: " + why);
  }
  // Ready once it answers on its UDP port; a short wait suffices locally.
  for (int i = 0; i < 50; ++i) {
    if (Slurp(dir + "/dnsmasq.log").find("started") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Dnsmasq::~Dnsmasq() {
  if (hosts_bound_) ::umount2("/etc/hosts", MNT_DETACH);
  if (resolv_bound_) ::umount2("/etc/resolv.conf", MNT_DETACH);
  End(pid_);
}

}  // namespace sundrel::userservice::ad::testing
