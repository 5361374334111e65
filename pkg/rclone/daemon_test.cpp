// The client against a real rclone daemon, reached through a socat relay
// from an owner-only UNIX socket, as the console runs it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/rclone/client.h"
#include "pkg/rclone/configs.h"
#include "pkg/rclone/daemon_testing.h"

namespace sundrel::rclone {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::RcloneDaemon;

TEST_F(RcloneDaemon, RemoteConfigLifecycleKeepsPrivateKeys) {
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto local = NewLocalConfig("loc1", {{std::string(kKeyLocalUser), "6f9619ff-8b86-d011-b42d-00c04fc964ff"}});
  const auto [name, raw] = local.ToRawConfig();
  client_->CreateConfig(ctx_, name, raw);
  RawConfig got = client_->GetConfig(ctx_, "loc1");
  EXPECT_EQ(got.at("type"), "local");
  EXPECT_EQ(got.at("__sundrel_user"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(ParseLocalConfig("loc1", got).parameters.at("__sundrel_user"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");

  const auto smb = NewSMBConfig("nas", "alice", "s3cret", "10.0.0.9", {WithSMBConfigPort(445)});
  client_->CreateConfig(ctx_, "nas", smb.ToRawConfig().second,
                        {WithCreateConfigParameter(std::string(kKeyRootPath), "share/x"), WithCreateConfigObscure()});
  client_->UpdateConfig(ctx_, "nas", {WithSMBUpdateHost("10.0.0.10"), WithUpdateConfigParameter(
                                                                           std::string(kKeyShadowUser), "false")});
  const SMBConfig back = ParseSMBConfig("nas", client_->GetConfig(ctx_, "nas"));
  EXPECT_EQ(back.host, "10.0.0.10");
  EXPECT_EQ(back.user, "alice");
  EXPECT_NE(back.pass, "s3cret");  // stored obscured
  EXPECT_FALSE(back.pass.empty());
  EXPECT_EQ(back.parameters.at("__sundrel_root_path"), "share/x");
  EXPECT_EQ(back.parameters.at("__sundrel_shadow_user"), "false");
  EXPECT_EQ(back.Port(), 445);

  const auto all = client_->GetAllConfigs(ctx_);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("nas").at("type"), "smb");

  client_->DeleteConfig(ctx_, "nas");
  try {
    client_->GetConfig(ctx_, "nas");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(IsConfigNotFound(e)) << e.what();
  }
  EXPECT_EQ(client_->GetAllConfigs(ctx_).count("nas"), 0u);
}

TEST_F(RcloneDaemon, FileOperationsBetweenLocalRemotes) {
  client_->CreateConfig(ctx_, "loc", RawConfig{{"type", "local"}});
  const fs::path src = dir_ / "src", dst = dir_ / "dst";
  Write(src / "a.txt", "alpha");
  Write(src / "sub" / "b.txt", "beta");
  fs::create_directories(src / "emptydir");

  auto entries = client_->List(ctx_, "loc:" + src.string(), "", {});
  ASSERT_EQ(entries.size(), 3u);
  auto dirs = client_->List(ctx_, "loc:" + src.string(), "", {ListDirsOnly(true)});
  ASSERT_EQ(dirs.size(), 2u);
  for (const auto& d : dirs) EXPECT_TRUE(d.is_dir) << d.name;

  const auto a = client_->Stat(ctx_, "loc:" + src.string(), "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a.txt");
  EXPECT_EQ(a->size, 5);
  EXPECT_FALSE(a->is_dir);
  EXPECT_GT(a->mod_time.time_since_epoch().count(), 0);
  EXPECT_FALSE(client_->Stat(ctx_, "loc:" + src.string(), "missing.txt").has_value());

  client_->Mkdir(ctx_, "loc:" + dir_.string(), "made/deep");
  EXPECT_TRUE(fs::is_directory(dir_ / "made" / "deep"));
  const About about = client_->GetAbout(ctx_, "loc:" + dir_.string());
  EXPECT_GT(about.total, 0);

  client_->Sync(ctx_, "loc:" + src.string(), "loc:" + dst.string());
  EXPECT_EQ(Read(dst / "sub" / "b.txt"), "beta");
  fs::remove(src / "a.txt");
  client_->Sync(ctx_, "loc:" + src.string(), "loc:" + dst.string());
  EXPECT_FALSE(fs::exists(dst / "a.txt"));  // sync deletes extras

  Write(dst / "extra.txt", "kept");
  client_->Copy(ctx_, "loc:" + src.string(), "loc:" + dst.string());
  EXPECT_EQ(Read(dst / "extra.txt"), "kept");  // copy does not

  const fs::path moved = dir_ / "moved";
  client_->Move(ctx_, "loc:" + dst.string(), "loc:" + moved.string(),
                {MoveOptionCreateEmptySrcDirs(true), MoveOptionDeleteEmptySrcDirs(true)});
  EXPECT_EQ(Read(moved / "extra.txt"), "kept");
  EXPECT_FALSE(fs::exists(dst / "extra.txt"));

  // An overwrite remote stands in for a configured one.
  const auto inline_local = NewLocalConfig("x", {});
  const auto listed = client_->List(ctx_, "nosuch:" + moved.string(), "", {WithListOverwriteRemote(inline_local)});
  EXPECT_FALSE(listed.empty());
}

TEST_F(RcloneDaemon, CoreJobAndStatsCommands) {
  const std::string obscured = client_->Obscure(ctx_, "hunter2");
  EXPECT_FALSE(obscured.empty());
  EXPECT_NE(obscured, "hunter2");
  for (int id : client_->JobList(ctx_)) {
    EXPECT_GT(id, 0);
    EXPECT_EQ(client_->GetJobStatus(ctx_, id).id, id);
  }
  (void)client_->GroupList(ctx_);
  const GroupStats st = client_->GetGroupStats(ctx_, "");
  EXPECT_EQ(st.errors, 0);
  client_->GroupStatsDelete(ctx_, "nosuch");
  client_->GroupJobsStop(ctx_, "nosuch");
  try {
    client_->GetJobStatus(ctx_, 4242);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(FindRcloneError(e).has_value()) << e.what();
  }
}

TEST_F(RcloneDaemon, ErrorAnswersAndTransportFailures) {
  client_->CreateConfig(ctx_, "loc", RawConfig{{"type", "local"}});
  try {
    client_->List(ctx_, "loc:" + (dir_ / "nowhere").string(), "");
    FAIL();
  } catch (const vask::errors::Error& e) {
    const auto re = FindRcloneError(e);
    ASSERT_TRUE(re) << e.what();
    EXPECT_NE(re->err_msg.find("directory not found"), std::string::npos) << re->err_msg;
    EXPECT_EQ(std::string(e.what()).rfind("rclone error: rclone ", 0), 0u) << e.what();
    EXPECT_FALSE(IsAccessTokenExpired(e));
  }
  auto gone = NewRcloneClient((dir_ / "absent.sock").string(), 1s);
  try {
    gone->ClearFSCache(ctx_);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("request: ", 0), 0u) << e.what();
    EXPECT_FALSE(FindRcloneError(e).has_value());
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(client_->ClearFSCache(ctx_.WithStopToken(stop.get_token())), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::rclone
