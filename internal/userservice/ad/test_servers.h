#pragma once

// A small Active Directory for the tests, on loopback inside the test
// sandbox: a real slapd with a schema for sAMAccountName, netbiosname and
// dnsRoot, the domain "corp.example.com" with a configuration partition and
// user entries, a plain listener and a TLS listener whose certificate a test
// CA issued for "localhost"; and a real dnsmasq on 127.0.0.1:53 serving the
// domain's "_ldap._tcp" SRV record, the sandbox's resolver file bound to it.
// Both are started from argument vectors, never through a shell.

#include <string>
#include <sys/types.h>
#include <vector>

namespace sundrel::userservice::ad::testing {

inline constexpr const char* kRootDN = "DC=corp,DC=example,DC=com";
inline constexpr const char* kDomain = "corp.example.com";
inline constexpr const char* kBindDN = "CN=svc-join,CN=Users,DC=corp,DC=example,DC=com";
inline constexpr const char* kWorkgroup = "CORP";
// The domain controller's name: the TLS certificate's, and the SRV target;
// the sandbox's hosts file gives it 127.0.0.1.
inline constexpr const char* kDCHost = "dc1.corp.example.com";

struct TestUser {
  std::string cn;              // below CN=Users of the root DN
  std::string sam_account_name;
};

// Why the servers cannot run here (a missing program), or "".
std::string Unavailable();

class Slapd {
 public:
  Slapd(const std::string& dir, const std::string& bind_password, const std::vector<TestUser>& users);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  // The test CA that issued the TLS listener's certificate.
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  static std::string UserDN(const std::string& cn);

 private:
  std::string dir_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

class Dnsmasq {
 public:
  // SRV "_ldap._tcp.<kDomain>" -> target:port; names below "example.com"
  // it does not know answer NXDOMAIN.
  Dnsmasq(const std::string& dir, const std::string& target, int port);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

 private:
  pid_t pid_ = -1;
  bool resolv_bound_ = false;
  bool hosts_bound_ = false;
};

}  // namespace sundrel::userservice::ad::testing
