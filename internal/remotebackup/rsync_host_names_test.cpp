// The rsync client's blocked-host check on names. Inside the sandbox the
// test binds a hosts file of its own over /etc/hosts (in the sandbox's mount
// namespace only): names of a loopback address other than 127.0.0.1, of
// link-local addresses of both families, of ordinary private addresses, and
// one name with a private and a link-local address. The names of blocked
// addresses are refused before rsync runs with "invalid host"; the private
// ones pass the check and fail only later, as unreachable servers.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rsyncclient/client.h"
#include "internal/rsyncclient/hosts.h"
#include "internal/rsyncclient/ssh_server_testing.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::remotebackup {
namespace {

namespace fs = std::filesystem;
using rsyncclient::CheckHostAllowed;
using rsyncclient::RemoteConfig;

struct Name {
  const char* name;
  const char* why;
  bool blocked;                // with the loopback refused, as in production
  bool blocked_with_loopback;  // with the test setting that lets loopback pass
};

const std::vector<Name>& Names() {
  static const std::vector<Name> names = {
      {"nas-loopback.test", "127.18.0.9, a loopback address other than 127.0.0.1", true, false},
      {"nas-linklocal.test", "169.254.7.8, link-local", true, true},
      {"nas-linklocal6.test", "fe80::17, link-local", true, true},
      {"nas-private.test", "10.20.30.40, private", false, false},
      {"nas-home.test", "192.168.7.8, private", false, false},
      {"nas-ula.test", "fd00::7, a unique local address", false, false},
      {"nas-mixed.test", "10.20.30.41 and 169.254.7.9", true, true},
  };
  return names;
}

constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "127.18.0.9 nas-loopback.test\n"
    "169.254.7.8 nas-linklocal.test\n"
    "fe80::17 nas-linklocal6.test\n"
    "10.20.30.40 nas-private.test\n"
    "192.168.7.8 nas-home.test\n"
    "fd00::7 nas-ula.test\n"
    "10.20.30.41 nas-mixed.test\n"
    "169.254.7.9 nas-mixed.test\n";

class RsyncHostNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bind must never reach the machine's own /etc/hosts.
    if (!rsyncclient::testing::InSandbox()) GTEST_SKIP() << "needs the sandbox (its own mount namespace)";
    char tmpl[] = "/tmp/rsync-host-names.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "hosts") << kHosts;
    ASSERT_EQ(::mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << "bind the hosts file: " << std::strerror(errno);
    bound_ = true;
  }
  void TearDown() override {
    if (bound_) ::umount2("/etc/hosts", MNT_DETACH);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  fs::path dir_;
  bool bound_ = false;
  vask::logger::testing::LogCapture log_{vask::logger::Level::kDebug};
  vask::ctx::Context ctx_;
};

TEST_F(RsyncHostNames, TheCheckRefusesExactlyTheNamesOfBlockedAddresses) {
  for (const auto& n : Names()) {
    for (const bool loopback : {false, true}) {
      const bool blocked = loopback ? n.blocked_with_loopback : n.blocked;
      if (!blocked) {
        EXPECT_NO_THROW(CheckHostAllowed(n.name, loopback)) << n.name << " (" << n.why << ")";
        continue;
      }
      try {
        CheckHostAllowed(n.name, loopback);
        ADD_FAILURE() << n.name << " (" << n.why << ") passed, loopback allowed: " << loopback;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("invalid host: \"") + n.name + "\"") << n.why;
        EXPECT_EQ(vask::errors::KindOf(e), vask::errors::Kind::kInvalid) << n.name;
      }
    }
  }
}

// Every call of the client checks the name before rsync runs: a blocked one
// answers the invalid remote configuration; an allowed one gets past the
// check to the connection, which the sandbox's network cannot make.
TEST_F(RsyncHostNames, TheClientRefusesBlockedNamesOnEveryCallAndTransport) {
  if (!osext::Run({"sh", "-c", "command -v rsync"}).Succeeded()) GTEST_SKIP() << "rsync not installed";
  auto client = rsyncclient::NewClient(log_.Logger(), {(dir_ / "known_hosts").string(), 2, false});
  for (const auto& n : Names()) {
    for (const char* transport : {"daemon", "ssh"}) {
      const RemoteConfig cfg{n.name, 0, "backup", "secret", transport};
      const auto calls = {
          +[](rsyncclient::Client& c, const vask::ctx::Context& ctx, const RemoteConfig& r) { c.TestConnection(ctx, r); },
          +[](rsyncclient::Client& c, const vask::ctx::Context& ctx, const RemoteConfig& r) { c.ListModules(ctx, r); },
          +[](rsyncclient::Client& c, const vask::ctx::Context& ctx, const RemoteConfig& r) {
            c.ListDir(ctx, r, "media", "");
          },
      };
      for (auto call : calls) {
        std::string what;
        try {
          call(*client, ctx_, cfg);
          what = "(no error)";
        } catch (const std::exception& e) {
          what = e.what();
        }
        const std::string refused = std::string("invalid remote config: invalid host: \"") + n.name + "\"";
        if (n.blocked) {
          EXPECT_EQ(what, refused) << n.name << " (" << n.why << ") over " << transport;
        } else {
          // Past the check: the sandbox has no route to the address, so rsync
          // itself fails (how it words that depends on when the pipe breaks).
          EXPECT_EQ(what.find("invalid host"), std::string::npos)
              << n.name << " (" << n.why << ") over " << transport << ": " << what;
          EXPECT_NE(what.find("rsync"), std::string::npos)
              << n.name << " (" << n.why << ") over " << transport << ": " << what;
          EXPECT_NE(what.find("unreachable"), std::string::npos)
              << n.name << " (" << n.why << ") over " << transport << ": " << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sundrel::remotebackup
