#include "orvane/internal/status/manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/sandbox_env.h"

namespace orvane::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "status-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    core_ = core::New(json{{"log", {{"level", "info"}, {"folder", dir_.string()}}},
                           {"manifest", {{"name", "sundrel"}, {"version", "1.2.3"}}}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Log() const {
    std::ifstream in(dir_ / "status.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static json StatusOf(const std::string& message) {
    EXPECT_EQ(message.rfind("STATUS=", 0), 0u) << message;
    return json::parse(message.substr(7));
  }

  fs::path dir_;
  std::unique_ptr<core::Core> core_;
};

TEST_F(StatusTest, StartsBusyAndSendsNothing) {
  sundrel::platform::testing::NotifySocket socket;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto m = NewManager(*core_);
  Status s = m->Status();
  EXPECT_TRUE(s.is_configured);
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_EQ(s.controller_status, "BUSY");
  EXPECT_EQ(s.info.at("adoptedDevicesCount"), 0);
  EXPECT_GE(s.info.at("startedAt"), before);
  EXPECT_FALSE(s.restore_percentage);
  EXPECT_EQ(socket.Receive(50ms), std::nullopt);
}

TEST_F(StatusTest, ReadyAndStoppingNotices) {
  sundrel::platform::testing::NotifySocket socket;
  auto m = NewManager(*core_);
  m->SetAdoptedDevicesCount(5);
  m->SetReady();
  EXPECT_EQ(socket.Receive(2s), "READY=1");
  auto ready_text = socket.Receive(2s);
  ASSERT_TRUE(ready_text);
  json ready = StatusOf(*ready_text);
  EXPECT_EQ(ready["controllerStatus"], "READY");
  EXPECT_EQ(ready["version"], "1.2.3");
  EXPECT_EQ(ready["isConfigured"], true);
  EXPECT_FALSE(ready.contains("restorePercentage"));
  EXPECT_EQ(ready["info"]["adoptedDevicesCount"], 5);
  // Keys as written: the record's order, then "info" in byte order.
  auto info_at = ready_text->find("\"info\":{");
  ASSERT_NE(info_at, std::string::npos);
  std::string info = ready_text->substr(info_at);
  auto a = info.find("adoptedDevicesCount"), r = info.find("\"ready\""), s = info.find("startedAt"),
       t = info.find("timestamp");
  EXPECT_TRUE(a < r && r < s && s < t) << *ready_text;
  EXPECT_EQ(ready_text->find("STATUS={\"isConfigured\":true,\"version\":\"1.2.3\",\"info\":"), 0u) << *ready_text;

  m->SetStopping();
  EXPECT_EQ(socket.Receive(2s), "STOPPING=1");
  auto stopping_text = socket.Receive(2s);
  ASSERT_TRUE(stopping_text);
  json stopping = StatusOf(*stopping_text);
  EXPECT_FALSE(stopping["info"].contains("ready"));
  EXPECT_EQ(stopping["controllerStatus"], "READY");
  EXPECT_GE(stopping["info"]["timestamp"].get<std::int64_t>(), ready["info"]["timestamp"].get<std::int64_t>());
}

TEST_F(StatusTest, RestoreStates) {
  sundrel::platform::testing::NotifySocket socket;
  auto m = NewManager(*core_);
  m->SetRestoreBusy();
  json busy = StatusOf(socket.Receive(2s).value_or(""));
  EXPECT_EQ(busy["controllerStatus"], "BUSY");
  EXPECT_EQ(busy["restorePercentage"], 0);
  m->SetRestorePercentage(10);
  EXPECT_EQ(StatusOf(socket.Receive(2s).value_or(""))["restorePercentage"], 10);
  m->SetRestoreReady();
  json done = StatusOf(socket.Receive(2s).value_or(""));
  EXPECT_EQ(done["controllerStatus"], "READY");
  EXPECT_FALSE(done.contains("restorePercentage"));
  EXPECT_FALSE(m->Status().restore_percentage);
}

TEST_F(StatusTest, WithoutSocketItLogsAndKeepsTheRecord) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", value, 1);
    }
    const std::string line = "[info] status - sd_notify not supported\n";
    int before = Count(Log(), line);
    auto m = NewManager(*core_);
    m->SetReady();
    EXPECT_EQ(m->Status().controller_status, "READY");
    EXPECT_EQ(Count(Log(), line) - before, 2) << Log();
  }
  ::unsetenv("NOTIFY_SOCKET");
}

TEST_F(StatusTest, UnreachableSocketIsLogged) {
  std::string missing = (dir_ / "no-such-socket").string();
  ::setenv("NOTIFY_SOCKET", missing.c_str(), 1);
  auto m = NewManager(*core_);
  m->SetStopping();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(Count(Log(), "[error] status - send sd_notify failed: dial unixgram " + missing), 2) << Log();
}

TEST_F(StatusTest, AbstractSocketName) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::string name = "sundrel-status-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  SendSDNotify(core_->Logger("status"), "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  ::close(fd);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
}

}  // namespace
}  // namespace orvane::status
