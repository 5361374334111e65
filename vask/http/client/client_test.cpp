/*
 * Checks Perform against a small raw socket server, so that tests see the exact bytes sent and
 * control the exact bytes answered. Each test gives RawServer a handler that maps a request target
 * to a full answer, runs Perform on the test's thread, then inspects the response, the recorded
 * requests or the TransferError. The server works on its own thread and takes one connection at a
 * time, so a slow handler also delays later connections, which the failure table has to live with.
 */
#include "vask/http/client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace vask::http::client {
namespace {

using namespace std::chrono_literals;

// A one-connection-at-a-time HTTP/1.1 server on loopback or a UNIX socket:
// each request is kept as it arrived and answered with what the handler
// returns (a whole raw answer), then the connection closes.
class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& target)>;

  explicit RawServer(Handler handler, std::string unix_path = {})
      : handler_(std::move(handler)), unix_path_(std::move(unix_path)) {
    if (unix_path_.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      // The port is left at 0, so the kernel picks a free one, and getsockname below reads it back
      // for Url.
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      // The unlink below removes a socket file left under this path, since bind fails on a path
      // that exists.
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ::unlink(unix_path_.c_str());
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path_.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::listen(fd_, 16);
    // Started last, when the socket is already listening: a client can connect as soon as the
    // constructor returns, even before the thread reaches accept.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~RawServer() {
    // The stop request alone would not wake a thread blocked in accept; shutting the listening
    // socket down makes accept return with an error, and Serve then leaves its loop. The join
    // waits for a handler that is still running.
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  }

  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Returns a copy taken under the lock, since the server thread may still be appending.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      // npos means that the end of the headers has not been seen, so the total size is unknown and
      // reading goes on.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        ssize_t got = ::recv(conn, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
        auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          // The match must lie before the blank line, so the same text inside a body is not taken
          // for the header. The number starts 16 characters on, the length of "Content-Length: ".
          if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
            length = std::stoul(in.substr(at + 16));
          }
          // With the blank line found at 80 and a 7-byte body, the request is complete at 80 + 4 +
          // 7 = 91 bytes.
          need = end + 4 + length;
        }
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is sent, so a test that has received its answer finds the
        // request in Requests().
        requests_.push_back(in);
      }
      auto sp = in.find(' ');
      // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2 characters
      // from 4: "/x".
      std::string target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      std::string out = handler_(target);
      ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      // Reads until the client closes. Closing with unread input could reset the connection and
      // lose the end of the answer.
      while (::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      ::close(conn);
    }
  }

  Handler handler_;
  std::string unix_path_;
  int fd_ = -1;
  int port_ = 0;
  // Guards requests_, which Serve fills on its thread; mutable so that the const Requests() can
  // lock it.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// extra must consist of whole header lines, each ending in \r\n, because the blank line follows it
// directly. Content-Length is the size of the body given, even when the request was a HEAD.
std::string Answer(int status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(PerformTest, SendsTheRequestAndReadsTheWholeAnswer) {
  RawServer server([](const std::string&) {
    return Answer(201, "made", "X-B: 2\r\nX-A: 1\r\nX-B: 3\r\n");
  });
  Request req{.method = "POST", .url = server.Url("/things?secret=1")};
  req.headers = {{"Content-Type", "application/json"}, {"Accept", ""}, {"X-Trace", "t1"}};
  req.user_agent = "sundrel/1.0";
  req.body = R"({"a":1})";
  Response resp = Perform(vask::ctx::Background(), req);

  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "made");
  // Answer writes its own two headers first, so the last three are the ones from extra. Comparing
  // them as a list checks that order and the repeated X-B survive.
  std::vector<std::pair<std::string, std::string>> tail(resp.headers.end() - 3, resp.headers.end());
  EXPECT_EQ(tail, (HeaderList{{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}}));
  // The lower-case name matches X-B, and the first of its two values is returned.
  EXPECT_EQ(resp.Header("x-b"), "2");
  EXPECT_EQ(resp.Header("missing"), "");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  EXPECT_TRUE(raw.starts_with("POST /things?secret=1 HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("User-Agent: sundrel/1.0\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Trace: t1\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Accept:"), std::string::npos) << raw;  // an empty value drops libcurl's own
  EXPECT_EQ(raw.find("Expect:"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"a\":1}")) << raw;
}

TEST(PerformTest, EmptyHeaderSentWhenAsked) {
  RawServer server([](const std::string&) { return Answer(200, ""); });
  Request req{.url = server.Url("/")};
  req.headers = {{"X-Empty", ""}};
  // With the default, kRemove, the line would be "X-Empty:", which libcurl takes as an order to
  // leave the header out.
  req.empty_headers = EmptyHeader::kSend;
  Perform(vask::ctx::Background(), req);
  EXPECT_NE(server.Requests().at(0).find("X-Empty:"), std::string::npos);
}

TEST(PerformTest, MethodsWithoutABody) {
  RawServer server([](const std::string&) { return Answer(204, ""); });
  for (std::string method : {"GET", "DELETE", "HEAD"}) {
    Request req{.method = method, .url = server.Url("/x")};
    EXPECT_EQ(Perform(vask::ctx::Background(), req).status, 204) << method;
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The requests were recorded in the order of the loop: GET, DELETE, HEAD.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].find("Content-Length"), std::string::npos) << requests[i];
  EXPECT_TRUE(requests[1].starts_with("DELETE /x ")) << requests[1];
  EXPECT_TRUE(requests[2].starts_with("HEAD /x ")) << requests[2];
}

TEST(PerformTest, OverUnixSocket) {
  // The process id in the name keeps test runs going on at the same time from taking each other's
  // socket.
  std::string path = ::testing::TempDir() + "vask_http_client_" + std::to_string(::getpid()) + ".sock";
  RawServer server([](const std::string& target) { return Answer(200, "via " + target); }, path);
  // The host is not dialled once unix_socket is set, but the URL still supplies the path that the
  // handler echoes.
  Request req{.method = "POST", .url = "http://localhost/core/stats", .body = "{}"};
  req.unix_socket = path;
  Response resp = Perform(vask::ctx::Background(), req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "via /core/stats");
}

TEST(PerformTest, PooledTransfersShareConnections) {
  RawServer server([](const std::string&) { return Answer(200, "ok"); });
  ConnectionPool pool;
  Request req{.url = server.Url("/")};
  req.pool = &pool;
  // The server closes after each answer, so later transfers must also succeed when the pool has no
  // live connection to offer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Perform(vask::ctx::Background(), req).body, "ok");
}

TEST(PerformTest, RedirectFollowedOrReturned) {
  RawServer server([&](const std::string& target) {
    if (target == "/old") return Answer(302, "", "Location: /new\r\n");
    return Answer(200, "new");
  });
  struct Case {
    int max_redirects;
    int status;
    std::string body;
    // Whether redirect_url should be set: only the 302 that was not followed has a target to
    // report.
    bool redirect_url;
  };
  for (const Case& c : {Case{0, 302, "", true}, Case{3, 200, "new", false}}) {
    Request req{.url = server.Url("/old")};
    req.max_redirects = c.max_redirects;
    Response resp = Perform(vask::ctx::Background(), req);
    EXPECT_EQ(resp.status, c.status) << c.max_redirects;
    EXPECT_EQ(resp.body, c.body) << c.max_redirects;
    // The server sends the relative "/new", while libcurl reports the absolute URL.
    EXPECT_EQ(resp.redirect_url, c.redirect_url ? server.Url("/new") : "") << c.max_redirects;
    // After a followed redirect the second status line clears the header list, so the Location of
    // the 302 is gone.
    EXPECT_EQ(resp.Header("Location").empty(), c.redirect_url == false) << c.max_redirects;
  }
}

TEST(PerformTest, ErrorBodyCutAtItsBound) {
  RawServer server([](const std::string& target) {
    return Answer(target == "/bad" ? 500 : 200, std::string(100, 'e'));
  });
  Request req{.url = server.Url("/bad")};
  req.max_error_body = 10;
  Response resp = Perform(vask::ctx::Background(), req);
  EXPECT_EQ(resp.status, 500);
  // The server sends 100 bytes; 10 are kept, and the cut is reported through truncated, not as a
  // failure.
  EXPECT_EQ(resp.body, std::string(10, 'e'));
  EXPECT_TRUE(resp.truncated);

  req.url = server.Url("/good");
  // max_error_body is still set but applies only from status 400 up, so this 200 answer is held to
  // max_body and its 100 bytes exceed 50.
  req.max_body = 50;
  try {
    Perform(vask::ctx::Background(), req);
    ADD_FAILURE() << "an answer over max_body was read";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.failure(), Failure::kTooLarge);
  }
}

TEST(PerformTest, Failures) {
  std::atomic<bool> stop_server{false};
  RawServer slow([&](const std::string& target) {
    // A prefix test, because the loop below adds a query to every URL.
    if (target.starts_with("/big")) return Answer(200, std::string(4096, 'b'));
    // Sleeps up to 50 x 20 ms = 1 s, well past the 100 ms and 150 ms limits in the table. The
    // server is serial, so a later case may wait in the backlog while an earlier handler still
    // sleeps; the oversized case has no time-out and simply waits its turn.
    for (int i = 0; i < 50 && !stop_server; ++i) std::this_thread::sleep_for(20ms);
    return Answer(200, "late");
  });
  // A port nobody listens on: bound, never listening.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds timeout{0};
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    int context = 0;  // 1: stopped mid-transfer, 2: deadline passes mid-transfer
    Failure failure;
    vask::errors::Kind kind;
  };
  // An empty {} for max_body means 0, not the member's default. That is no obstacle in these rows,
  // as they end before a body byte arrives. An empty time-out is 0, which means none.
  const std::vector<Case> cases = {
      {"time-out", slow.Url("/slow"), 100ms, {}, 0, Failure::kTimeout, vask::errors::Kind::kTimeout},
      {"stopped", slow.Url("/slow"), {}, {}, 1, Failure::kCanceled, vask::errors::Kind::kCanceled},
      {"deadline", slow.Url("/slow"), {}, {}, 2, Failure::kCanceled, vask::errors::Kind::kTimeout},
      {"oversized", slow.Url("/big"), {}, 1000, 0, Failure::kTooLarge, vask::errors::Kind::kInvalid},
      {"refused", refused, {}, {}, 0, Failure::kUnavailable, vask::errors::Kind::kUnavailable},
      {"malformed", "http://[::1/x", {}, {}, 0, Failure::kMalformed, vask::errors::Kind::kInvalid},
      {"scheme", "ftp://127.0.0.1/x", {}, {}, 0, Failure::kMalformed, vask::errors::Kind::kInvalid},
  };
  for (const Case& c : cases) {
    std::stop_source source;
    vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(source.get_token());
    // The deadline reaches Perform only through the context, as req.timeout stays 0 for this case.
    // The failure is therefore kCanceled, with the kind kTimeout.
    if (c.context == 2) ctx = ctx.WithTimeout(150ms);
    // Declared after source, so its destructor joins the thread before the source it uses is
    // destroyed.
    std::jthread stopper;
    if (c.context == 1) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(150ms);
        source.request_stop();
      });
    }
    Request req{.url = c.url + "?token=secret"};
    req.timeout = c.timeout;
    req.max_body = c.max_body;
    try {
      Perform(ctx, req);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const TransferError& e) {
      EXPECT_EQ(e.failure(), c.failure) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_FALSE(e.curl_text().empty()) << c.name;
      // The URL sent had "?token=secret" added; the message must show it without the query.
      EXPECT_EQ(std::string(e.what()), "GET " + c.url + ": " + e.curl_text()) << c.name;
    }
  }
  // Lets a handler that is still sleeping return early, so the destructor of slow does not wait
  // out the full second.
  stop_server = true;
  ::close(closed);
}

}  // namespace
}  // namespace vask::http::client
