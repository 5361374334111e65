#include "platform/zdcd/daemon.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/frame.h"
#include "proto/zdc/zdc.pb.h"

namespace sundrel::platform::zdcd {
namespace {

namespace fs = std::filesystem;

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zdcd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "root");
    opts_.socket_path = (dir_ / "d.sock").string();
    opts_.root = (dir_ / "root").string();
    daemon_ = std::make_unique<Daemon>(opts_);
    daemon_->Start();
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  Options opts_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonTest, RepliesCarryTheRequestIdAndUnknownOpsAreBadRequests) {
  int fd = Dial(opts_.socket_path);
  ASSERT_GE(fd, 0);
  pb::Request req;
  req.set_id(42);
  req.set_op(static_cast<pb::Op>(1));
  std::string bytes;
  req.SerializeToString(&bytes);
  ASSERT_TRUE(client::WriteFrame(fd, bytes));
  std::string frame;
  ASSERT_EQ(client::ReadFrame(fd, frame, 1 << 20), client::ReadResult::kFrame);
  pb::Response resp;
  ASSERT_TRUE(resp.ParseFromString(frame));
  EXPECT_EQ(resp.id(), 42u);
  EXPECT_EQ(resp.status(), pb::STATUS_BAD_REQUEST);
  ::close(fd);
}

TEST_F(DaemonTest, OversizedOrGarbageRequestsCloseTheConnection) {
  for (std::string junk : {std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\3abc", 7)}) {
    int fd = Dial(opts_.socket_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    std::string frame;
    EXPECT_EQ(client::ReadFrame(fd, frame, 1 << 20), client::ReadResult::kClosed);
    ::close(fd);
  }
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(DaemonTest, StopRemovesTheSocketAndStartServesAgain) {
  daemon_->Stop();
  EXPECT_FALSE(fs::exists(opts_.socket_path));
  EXPECT_LT(Dial(opts_.socket_path), 0);
  daemon_->Start();
  int fd = Dial(opts_.socket_path);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

}  // namespace
}  // namespace sundrel::platform::zdcd
