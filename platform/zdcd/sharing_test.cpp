// The stand-in daemon's sharing side as the program meets it: through the
// real client, on the sandbox's fixed paths and account files.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <grp.h>
#include <pwd.h>

#include "client/client.h"
#include "platform/sandbox/sandbox.h"
#include "platform/testing/sandbox_env.h"
#include "platform/zdcd/accounts.h"
#include "platform/zdcd/daemon.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives nothing both for an unknown name and for a failed look-up: getpwnam_r reports an unknown
// name by returning 0 with a null result. The text fields of the entry point into `buf`, but the
// uid is a plain number and outlives it.
std::optional<unsigned> UidOf(const std::string& name) {
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return std::nullopt;
  return pw.pw_uid;
}

// Runs a daemon inside the test process and talks to it over its socket with the real client. The
// daemon must be started before the client is made, and the client goes first in TearDown.
class SharingTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here. daemon_ then stays null, which TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    // Never change the machine's own account files.
    ASSERT_TRUE(AccountFilesAreCopies("/etc", layout().fs_dir + "/etc")) << "/etc holds the machine's account files";
    Options o;
    o.socket_path = layout().run_dir + "/zdcd-sharing.sock";
    o.root = "/";
    for (const auto& fixed : sandbox::FixedPaths()) o.allowed.push_back(fixed.path);
    o.samba_config_dir = "/etc/samba/config.d";
    o.account_dir = "/etc";
    daemon_ = std::make_unique<Daemon>(o);
    daemon_->Start();
    zdc_ = std::make_unique<client::Client>(o.socket_path);
  }
  void TearDown() override {
    zdc_.reset();
    if (daemon_) daemon_->Reset();
    daemon_.reset();
  }

  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<client::Client> zdc_;
};

TEST_F(SharingTest, ConsoleAccountIsVisibleToLookUpsUntilDeleted) {
  // Without this, an account left over from earlier would make the look-up after the creation
  // prove nothing.
  ASSERT_FALSE(UidOf("qxsys-u1"));
  zdc_->CreateQXUser("qxsys-u1");
  auto uid = UidOf("qxsys-u1");
  ASSERT_TRUE(uid) << "the account is not visible to getpwnam";
  EXPECT_GE(*uid, 1000u);
  EXPECT_NE(getgrnam("qxsys-u1"), nullptr);

  zdc_->UserDel("qxsys-u1");
  EXPECT_FALSE(UidOf("qxsys-u1"));
  // The group of the same name came with the account and has to go with it.
  EXPECT_EQ(getgrnam("qxsys-u1"), nullptr);
}

TEST_F(SharingTest, ShareUpdateWritesTheShareFile) {
  const std::string uuid = "5d1c8e0a-33b4-4f6e-8f4e-0c2a9b7d1e42";
  // The document has no root_path, so ShareFromDocument would refuse it; this test only compares
  // the text that reaches the share file.
  const std::string doc = R"({"share_drive":{"name":"team","uuid":")" + uuid + R"("},"timestamp":1714550400})";
  std::string payload = "/srv/.sundrel/share-" + uuid + ".json";
  {
    // The inner block closes the stream, so the payload is complete on disk before the daemon is
    // told about it.
    std::ofstream out(payload);
    out << doc;
  }
  zdc_->SambaShareUpdate(uuid, payload);
  std::ifstream in("/etc/samba/config.d/" + uuid + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), doc);
  // Inside the sandbox only: the machine's folder stays as it was.
  EXPECT_TRUE(fs::exists(layout().fs_dir + "/etc/samba/config.d/" + uuid + ".json"));
  zdc_->SambaShareDelete(uuid);
  EXPECT_FALSE(fs::exists("/etc/samba/config.d/" + uuid + ".json"));
  fs::remove(payload);
}

TEST_F(SharingTest, ReplaceAllNamesUnresolvableHostsInItsOutput) {
  client::NFSExportConfig cfg;
  cfg.type = client::NFSExportDriveType::kShared;
  cfg.id = "d1";
  cfg.name = "team";
  cfg.root_path = "/volume/p1/.srv/.sundrel/shares/d1";
  // Only the ".invalid" host, a top-level name reserved never to resolve, may show up in the
  // output. The network and the wildcard pass here although IsExportClientName refuses them: no
  // exports_file is set in the options.
  for (const char* host : {"localhost", "no-such-host.invalid", "192.168.7.0/24", "*", "10.1.2.3"}) {
    cfg.clients.push_back(client::NFSExportClient{.hostname = host});
  }
  auto result = zdc_->NFSExportConfigReplaceAll({cfg});
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->exit_code);
  EXPECT_NE(*result->exit_code, 0);
  EXPECT_EQ(result->output, "exportfs: Failed to resolve no-such-host.invalid\n");
  // The configuration is recorded even though the exit code reported a failure.
  EXPECT_EQ(daemon_->State()["nfs"]["exports"].size(), 1u);

  // Removing the only drive removes the unresolvable host too, so the output is empty and the code
  // 0.
  auto after = zdc_->NFSExportConfigDelete(client::NFSExportDriveType::kShared, "d1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->exit_code, 0);
  EXPECT_EQ(after->output, "");
  EXPECT_TRUE(daemon_->State()["nfs"]["exports"].empty());

  // A host name with a line break would forge output lines: refused.
  cfg.clients = {client::NFSExportClient{.hostname = "a\nfailed to resolve b"}};
  try {
    // Reaching the next line means the request was accepted. An exception of another type is not
    // caught here and fails the test by itself.
    zdc_->NFSExportConfigReplaceAll({cfg});
    ADD_FAILURE() << "accepted";
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), client::Status::kBadRequest);
  }
}

}  // namespace
}  // namespace sundrel::platform::zdcd
