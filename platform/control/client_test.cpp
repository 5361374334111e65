/*
 * Checks how Client::Do treats a connection that the server closes, against a real socket and a
 * thread that serves one scripted answer. The parameterised cases cut the answer at different
 * points and expect kind unavailable; the last test expects a close to complete an answer that
 * gives no length.
 */
#include "platform/control/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::platform::control {
namespace {

// A server on a real UNIX socket that accepts one connection, reads the
// request when asked, writes `answer` and closes.
class OneShotServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // the connection waits in the backlog until accept takes it.
  OneShotServer(bool read_request, std::string answer) {
    char tmpl[] = "/tmp/control-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/control.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
      ADD_FAILURE() << "listen " << path_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this, read_request, answer = std::move(answer)] {
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      if (read_request) {
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the headers, which is the whole request for the
        // GETs used here.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(conn, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
      }
      if (!answer.empty()) (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  // On Linux the shutdown wakes an accept that is still waiting, so the join ends even if no
  // client ever connected.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The join comes before the close because the thread still uses listener_.
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int listener_ = -1;
  std::thread thread_;
};

struct ClosedCase {
  const char* name;
  bool read_request;
  const char* answer;
};

// Lets GoogleTest print a failing case by name.
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClientClosedConnectionTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClientClosedConnectionTest, IsAnUnavailableErrorForTheCaller) {
  const ClosedCase& c = GetParam();
  OneShotServer server(c.read_request, c.answer);
  // The five seconds bound a hang, but a timeout is kind unavailable as well.
  Client client(server.path(), std::chrono::seconds(5));
  try {
    client.Do("GET", "/health");
    FAIL() << "a closed connection was taken for an answer";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable) << e.what();
  }
}

// The cases move the close step by step through the exchange, from an unread request to four of
// ten promised body bytes.
INSTANTIATE_TEST_SUITE_P(
    Closures, ClientClosedConnectionTest,
    ::testing::Values(ClosedCase{"BeforeReading", false, ""}, ClosedCase{"AfterTheRequest", true, ""},
                      ClosedCase{"MidStatusLine", true, "HTTP/1.1 200"},
                      ClosedCase{"MidHeaders", true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"},
                      ClosedCase{"MidBody", true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no Content-Length the body runs until the close, so this passes through the put_eof branch
// of Do.
TEST(ClientTest, ReadsAnAnswerEndedByTheClose) {
  OneShotServer server(true, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}");
  Reply r = Client(server.path(), std::chrono::seconds(5)).Do("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
}

}  // namespace
}  // namespace sundrel::platform::control
