#include <netdb.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/msgraph/listener.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/sandbox_env.h"

namespace sundrel::platform::sandbox {
namespace {

using msgraph::HttpAnswer;
using msgraph::HttpRequest;

class ProviderTlsTest : public testing::SandboxTest {};

std::string Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  char text[64] = {};
  ::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  return text;
}

TEST_F(ProviderTlsTest, ProviderHostsReachAnHttpsListenerTrustedOnlyInsideTheSandbox) {
  const ProviderTls files = ProviderTlsFiles();
  // A second call (another process of the sandbox, say) keeps the same authority.
  std::ifstream ca_in(files.ca_file);
  std::stringstream ca;
  ca << ca_in.rdbuf();
  EXPECT_EQ(ProviderTlsFiles().ca_file, files.ca_file);
  std::ifstream again(files.ca_file);
  std::stringstream ca2;
  ca2 << again.rdbuf();
  EXPECT_EQ(ca.str(), ca2.str());

  msgraph::Listener listener("127.0.0.1", 443, [](const HttpRequest& req) {
    HttpAnswer a;
    a.headers.emplace_back("Content-Type", "text/plain");
    a.body = "host " + req.Header("host") + " path " + req.path;
    return a;
  });
  listener.EnableTls(files.cert_file, files.key_file);
  listener.Start();
  for (const auto& host : ProviderHosts()) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Resolve(host), "127.0.0.1");
    // curl checks the chain against the sandbox's system store, without options.
    const auto r = testing::RunProgram({"curl", "-sS", "--max-time", "10", "https://" + host + "/x/y"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "host " + host + " path /x/y");
  }
  // A name the certificate does not hold is refused even on loopback.
  const auto other = testing::RunProgram({"curl", "-sS", "--max-time", "10", "https://127.0.0.1/"});
  EXPECT_NE(other.exit_code, 0);
  listener.Stop();

  // The machine's own files are untouched: seen from its mount namespace,
  // /etc/hosts names no provider and the store lacks the test authority.
  const int host_ns = HostMountNamespace();
  ASSERT_GE(host_ns, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(host_ns, CLONE_NEWNS) != 0) _exit(2);
    std::ifstream hosts("/etc/hosts");
    std::stringstream h;
    h << hosts.rdbuf();
    if (h.str().find("api.dropboxapi.com") != std::string::npos) _exit(3);
    std::ifstream store("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream s;
    s << store.rdbuf();
    const std::string pem = ca.str();
    if (!pem.empty() && s.str().find(pem.substr(30, 64)) != std::string::npos) _exit(4);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace sundrel::platform::sandbox
