/*
 * Exercises the upload server over real loopback TLS sockets, with a hand-written client that
 * sends raw HTTP/1.1 text and parses the answers. The fixture gives each test its own directory
 * with token keys and a self-signed certificate; Build assembles a server from them without
 * starting it, and StartedPort starts it and yields the port for Client::Connect. The PATCH route
 * stores the body it read in received_, which tests compare with what the client sent. One test
 * drives TlsHttpServer directly to reach the forced end of a shutdown, and the last two need no
 * running server.
 */
#include "internal/uploadserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/uploadserver/self_signed.h"
#include "internal/uploadserver/tls_http.h"
#include "pkg/auth/key_files.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/strings/strings.h"

namespace sundrel::uploadserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Status 0 stands for no complete answer head: Send returns it when the write fails or the
// connection ends before the blank line.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A TLS client over a real socket; each request reads one answer.
class Client {
 public:
  // None when the connection or the handshake fails; `tune` sets the
  // client's versions and suites.
  static std::unique_ptr<Client> Connect(int port, const std::function<void(SSL_CTX*)>& tune = {}) {
    // The object owns whatever has been created so far, so each early return below lets the
    // destructor release it. The constructor is private, which rules out make_unique.
    auto c = std::unique_ptr<Client>(new Client());
    // OpenSSL clients do not verify the peer by default, which is why the self-signed certificate
    // needs no trust setup here.
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (tune) tune(c->ctx_);
    c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    // Ten seconds bound the handshake and each later read, so a server that stays silent fails a
    // test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    if (SSL_connect(c->ssl_) != 1) {
      // OpenSSL's error queue belongs to the thread; without this, the expected failure could show
      // up in a later call.
      ERR_clear_error();
      return nullptr;
    }
    return c;
  }
  // Each member is checked because Connect may drop the object half built. No TLS close message is
  // sent, so the server just sees the socket end.
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }

  // Writes the request in one piece, then reads up to the blank line and as many more bytes as
  // Content-Length says. Bytes beyond that are dropped, so requests must go one at a time and not
  // be pipelined.
  Answer Send(const std::string& method, const std::string& target, const std::map<std::string, std::string>& headers,
              const std::string& body = "") {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // A PATCH states its length even when it is empty; other methods without a body send no length
    // at all.
    if (!body.empty() || method == "PATCH") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    Answer a;
    if (SSL_write(ssl_, out.data(), static_cast<int>(out.size())) <= 0) return a;
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(in)) return a;
    }
    std::string head = in.substr(0, head_end);
    std::string rest = in.substr(head_end + 4);
    // In "HTTP/1.1 204 No Content" the version and the blank take nine characters, so the status
    // is the three from index 9.
    a.status = std::stoi(head.substr(9, 3));
    // `at` stands on the line break before a header line, at first the one ending the status line.
    // The head was cut before the blank line, so its last header has no break after it: `next`
    // becomes npos and the loop ends.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const auto next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const auto colon = line.find(':');
      // Skipping two characters relies on the "name: value" form with one blank after the colon. A
      // header sent twice keeps its last value.
      if (colon != std::string::npos) a.headers[vask::strings::ToLowerAscii(line.substr(0, colon))] = line.substr(colon + 2);
      at = next;
    }
    // An answer without the header, such as a 204, counts as having no body. If the connection
    // ends early, the body stays shorter than announced.
    const std::size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
    while (rest.size() < length && ReadMore(rest)) {
    }
    a.body = rest.substr(0, length);
    return a;
  }

 private:
  Client() = default;
  // Appends one piece of at most 4096 bytes. False covers a closed connection, an error and the
  // receive timeout alike.
  bool ReadMore(std::string& into) {
    char buf[4096];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// Build's prefix "/api" followed by its route "/v1/files/{uploadID}". Token uses it as the default
// "rsrc" too, so tokens and requests name the same target.
constexpr const char* kUpload = "/api/v1/files/0b0f3c1e-3f7c-4a5e-9d2b-6a1c2e3f4a5b";

class UploadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // the client's writes to a closed connection
    // The process id and the test name keep tests running at the same time in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("uploadserver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Build hands this same service to the server, so tokens made by the tests are checked against
    // the key that signed them.
    tokens_ = auth::NewRS256AuthServiceWithKeyFiles("sundrel", (dir_ / "pub.pem").string(), (dir_ / "priv.pem").string());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // certificate.
    ASSERT_TRUE(GenerateSelfSignedIfMissing(Cert(), Key()));
  }
  void TearDown() override {
    // The server goes first: its destructor stops it while the files and the fixture members its
    // handlers use still exist.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Cert() const { return (dir_ / "tls" / "cert.pem").string(); }
  std::string Key() const { return (dir_ / "tls" / "key.pem").string(); }

  // Leaves the server unstarted, so that a test can still add middlewares. `during_patch` runs in
  // the handler before the body is read, which lets a test hold a request in flight.
  void Build(std::chrono::seconds idle = 300s, std::function<void()> during_patch = {}) {
    Config c;
    c.address = "127.0.0.1";
    c.cert = Cert();
    c.key = Key();
    c.idle_timeout = idle;
    std::vector<Route> routes = {{"PATCH", "/v1/files/{uploadID}", [this, during_patch](vask::http::router::Context& ctx) {
                                    if (during_patch) during_patch();
                                    std::string body;
                                    char buf[1024];
                                    // Read answers 0 at the end of the body, so the pieces of up
                                    // to 1024 bytes are joined until then.
                                    for (std::size_t n; (n = ctx.Req().body_reader->Read(buf, sizeof buf)) > 0;) {
                                      body.append(buf, n);
                                    }
                                    received_ = body;
                                    ctx.Writer().Header().Set("Upload-Offset", std::to_string(body.size()));
                                    ctx.Writer().WriteHeader(204);
                                  }},
                                 {"OPTIONS", "/v1/other", [](vask::http::router::Context& ctx) {
                                    // "OPTIONS" is not among the methods that select a
                                    // registration, so the server skips this route; the first test
                                    // checks that its path answers 404.
                                    ctx.Writer().WriteHeader(299);
                                  }}};
    server_ = std::make_unique<Server>(c, tokens_, "/api", std::move(routes), log_.Logger());
  }
  std::string Token(const std::string& rsrc = kUpload) { return CreateUploadToken(*tokens_, "user-1", rsrc); }
  // On a server that runs already, Start changes nothing and the current port comes back. After a
  // failed start the 0 keeps the test from reading an empty optional.
  int StartedPort() {
    server_->Start();
    auto port = server_->Port();
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }

  std::filesystem::path dir_;
  std::shared_ptr<auth::Service> tokens_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<Server> server_;
  std::string received_;
};

TEST_F(UploadServerTest, EveryRequestButAPreflightNeedsAValidBearerToken) {
  Build();
  const int port = StartedPort();
  const auto other_dir = dir_ / "other";
  // The issuer is the same and only the key pair differs, so it must be the signature that gets
  // this service's token refused.
  auto other = auth::NewRS256AuthServiceWithKeyFiles("sundrel", (other_dir / "pub.pem").string(),
                                                     (other_dir / "priv.pem").string());
  const std::string valid = Token();
  // A lifetime of minus one minute puts the expiry in the past, while key, subject and claims are
  // those of a valid token.
  const std::string expired =
      tokens_->CreateToken("FileUpload", -1min, json{{"userId", "user-1"}, {"rsrc", kUpload}});
  struct Case {
    const char* name;
    std::string authorization;  // empty: no header
    int status;
  };
  // The last two cases differ only in the prefix: the token passes with "Bearer " in front and
  // without it.
  const Case cases[] = {
      {"none", "", 401},
      {"garbage", "Bearer not-a-token", 401},
      {"another key", "Bearer " + CreateUploadToken(*other, "user-1", kUpload), 401},
      {"expired", "Bearer " + expired, 401},
      {"valid", "Bearer " + valid, 204},
      {"without the Bearer prefix", valid, 204},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = Client::Connect(port);
    ASSERT_TRUE(client);
    std::map<std::string, std::string> h = {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}};
    if (!tc.authorization.empty()) h["Authorization"] = tc.authorization;
    // Emptied for each case; otherwise a chunk from an earlier one would fail the check that a
    // refused request never reached the handler.
    received_.clear();
    auto a = client->Send("PATCH", kUpload, h, "chunk");
    EXPECT_EQ(a.status, tc.status);
    // A refusal comes before the route is reached: no body, none of the route's headers, and a
    // handler that has not run. An accepted request shows the handler's offset instead, 5 for the
    // five bytes of "chunk".
    if (tc.status == 401) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.headers.count("strict-transport-security"), 0u);
      EXPECT_EQ(received_, "");
    } else {
      EXPECT_EQ(received_, "chunk");
      EXPECT_EQ(a.headers["upload-offset"], "5");
      EXPECT_EQ(a.headers["strict-transport-security"], "max-age=15552000; includeSubDomains");
      EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
      EXPECT_EQ(a.headers["referrer-policy"], "no-referrer");
      EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
      EXPECT_EQ(a.headers["access-control-expose-headers"], "Upload-Offset");
    }
  }

  // A preflight passes without a token and gets the cross-origin headers.
  auto client = Client::Connect(port);
  ASSERT_TRUE(client);
  auto pre = client->Send("OPTIONS", kUpload, {{"Origin", "https://console.example"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "PATCH");
  EXPECT_EQ(pre.headers["access-control-allow-headers"],
            "content-type,tus-resumable,upload-offset,x-csrf-token,Authorization,x-connection-type,x-user-agent");
  // The same connection serves the next request; a path of no route gets
  // none of the route headers, and a route of another method is not served.
  auto unknown = client->Send("PATCH", "/api/v1/elsewhere", {{"Authorization", "Bearer " + valid}});
  // A 404 rather than a 401 shows that the token was accepted and only the path had no route.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.headers.count("strict-transport-security"), 0u);
  EXPECT_EQ(client->Send("GET", "/api/v1/other", {{"Authorization", "Bearer " + valid}}).status, 404);

  // The log is searched after all the requests, so it covers accepted and refused checks alike.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find(valid), std::string::npos) << line;
    EXPECT_EQ(line.find(expired), std::string::npos) << line;
    EXPECT_EQ(line.find("not-a-token"), std::string::npos) << line;
  }
}

TEST_F(UploadServerTest, MiddlewaresAddedBeforeTheFirstStartSeeEveryRoutedRequestAfterTheOwnChecks) {
  Build();
  std::vector<std::string> seen;
  std::mutex mu;
  // The name is copied into both lambdas because the parameter is gone when they run; `seen` and
  // `mu` are shared by reference.
  auto named = [&](std::string name) {
    return NamedMiddleware{name, [&, name](vask::http::server::Handler next) -> vask::http::server::Handler {
                             return [&, name, next](vask::http::server::ResponseWriter& w,
                                                    vask::http::server::Request& r) {
                               {
                                 // The lock ends before next is called. The second middleware runs
                                 // inside the first one's call, on the same thread, and would
                                 // otherwise lock a mutex that thread already holds.
                                 std::lock_guard l(mu);
                                 seen.push_back(name + " " + r.method);
                               }
                               next(w, r);
                             };
                           }};
  };
  server_->AddMiddlewares({named("first"), named("second")});
  const int port = StartedPort();
  auto client = Client::Connect(port);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send("PATCH", kUpload, {{"Authorization", "Bearer " + Token()}, {"Upload-Offset", "0"}}, "c").status,
            204);
  EXPECT_EQ(client->Send("PATCH", kUpload, {{"Upload-Offset", "0"}}, "c").status, 401);
  // Two requests were sent but only the accepted one counts, with one entry from each middleware;
  // the 401 left nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"first PATCH", "second PATCH"})) << "in their order, behind the bearer check";
  EXPECT_TRUE(log_.Contains("Initialize customized middleware: first"));

  // Stopping does not reopen the list: what matters is that the server has been started once, not
  // whether it runs now.
  server_->Stop();
  EXPECT_THROW(server_->AddMiddlewares({named("late")}), vask::errors::Error) << "the router has served";
}

// No server is built: the token goes straight back through CheckToken. The hour is measured as the
// 3600 seconds between "iat" and "exp", so the time of the check does not affect it.
TEST_F(UploadServerTest, UploadTokensNameTheirUploadForAnHour) {
  const auto claims = tokens_->CheckToken(Token());
  EXPECT_EQ(claims["sub"], "FileUpload");
  EXPECT_EQ(claims["iss"], "sundrel");
  EXPECT_EQ(claims["userId"], "user-1");
  EXPECT_EQ(claims["rsrc"], kUpload);
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
}

TEST_F(UploadServerTest, EachStartListensOnANewPort) {
  Build();
  EXPECT_FALSE(server_->Port());
  const int first = StartedPort();
  // A second Start on a running server must neither open another listener nor change the port.
  server_->Start();
  EXPECT_EQ(server_->Port(), first);
  server_->Stop();
  EXPECT_FALSE(server_->Port());
  EXPECT_EQ(server_->State(), ServerState::kStopped);
  // With the listener closed the connect itself fails, so Client::Connect returns null before any
  // handshake.
  EXPECT_FALSE(Client::Connect(first));
  for (int i = 0; i < 3; ++i) {
    const int next = StartedPort();
    EXPECT_NE(next, first);
    server_->Stop();
    EXPECT_FALSE(server_->Port());
  }
}

TEST_F(UploadServerTest, AnIdleServerStopsByItselfAndKeptAliveConnectionsHoldItUp) {
  Build(1s);
  const int port = StartedPort();
  // A connection waiting for its next request keeps the server up until
  // the server closes it after the idle time.
  auto client = Client::Connect(port);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Send("PATCH", kUpload, {{"Authorization", "Bearer " + Token()}}, "x").status, 204);
  // Timing starts once the answer is read, when the connection begins to wait. The lower bound of
  // one second shows that the open connection held the server up; the ten-second limit only keeps
  // a failing test from looping forever.
  const auto begun = std::chrono::steady_clock::now();
  while (server_->Port() && std::chrono::steady_clock::now() - begun < 10s) std::this_thread::sleep_for(50ms);
  const auto lasted = std::chrono::steady_clock::now() - begun;
  EXPECT_FALSE(server_->Port());
  EXPECT_GE(lasted, 1s);
  // The missing port alone would not tell why the server stopped; the log line ties it to the idle
  // time.
  bool idle_line = false;
  for (const auto& line : log_.Lines()) idle_line = idle_line || line.find("server is idle too long") != std::string::npos;
  EXPECT_TRUE(idle_line);
}

TEST_F(UploadServerTest, AStopLetsARequestInFlightFinishWithoutWaitingForIdleConnections) {
  std::atomic<bool> in_handler{false};
  // The handler raises the flag and then sleeps before it reads the body, so Stop below is called
  // while the request is in flight.
  Build(300s, [&] {
    in_handler = true;
    std::this_thread::sleep_for(800ms);
  });
  const int port = StartedPort();
  // This connection finishes its handshake and sends nothing. If Stop waited for it, the 30
  // seconds of grace would run out and break the ten-second bound below.
  auto idle = Client::Connect(port);
  ASSERT_TRUE(idle);
  Answer answer;
  std::thread busy([&] {
    auto c = Client::Connect(port);
    if (c) answer = c->Send("PATCH", kUpload, {{"Authorization", "Bearer " + Token()}}, "late");
  });
  while (!in_handler) std::this_thread::sleep_for(10ms);
  const auto begun = std::chrono::steady_clock::now();
  server_->Stop();
  const auto took = std::chrono::steady_clock::now() - begun;
  // The thread writes `answer`, so it has to be joined before the checks read it.
  busy.join();
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(received_, "late");
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(server_->Port());
}

// A request still running once the graceful time is over is asked to stop
// and waited for: none of it runs after the shutdown.
TEST_F(UploadServerTest, AShutdownWaitsForTheRequestsItCutsShort) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool in_handler = false;
  std::atomic<bool> saw_stop{false}, ended{false};
  TlsServeOptions o;
  o.address = "127.0.0.1";
  o.cert_file = Cert();
  o.key_file = Key();
  o.log = log_.Logger();
  TlsHttpServer srv(o, [&](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
    std::unique_lock l(mu);
    in_handler = true;
    cv.notify_all();
    // The predicate never turns true, so only the stop token can end this wait. Waiting with a
    // token is what condition_variable_any is needed for.
    cv.wait(l, r.context.StopToken(), [] { return false; });
    saw_stop = r.context.StopToken().stop_requested();
    ended = true;
    w.WriteHeader(204);
  });
  // The port is bound by the constructor; Serve only begins to accept on it.
  srv.Serve();
  const int port = srv.Port();
  // The answer is not checked, because the shutdown cuts the socket before the handler gets to
  // finish.
  std::thread client([port] {
    if (auto c = Client::Connect(port)) c->Send("GET", "/slow", {});
  });
  {
    // Without this wait the shutdown could come before the request has reached the handler and
    // find nothing to cut short.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return in_handler; });
  }
  // With no grace at all the blocked request cannot end in time, so the result is false. That
  // `ended` is set on return shows the handler was waited for.
  EXPECT_FALSE(srv.Shutdown(0ms));
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(ended);
  client.join();
}

TEST_F(UploadServerTest, OnlyTls12AndLaterWithTheListedSuitesInTheServersOrder) {
  Build();
  const int port = StartedPort();
  auto old = Client::Connect(port, [](SSL_CTX* ctx) {
    // Security level 0 lets the client itself offer TLS 1.1, so the refusal comes from the server
    // and not from the client's own limits.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  });
  EXPECT_FALSE(old) << "TLS 1.1 accepted";
  auto off_list = Client::Connect(port, [](SSL_CTX* ctx) {
    // The cipher list governs TLS 1.2 and older only; without this cap the client would simply
    // connect over TLS 1.3.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256");
  });
  EXPECT_FALSE(off_list) << "a suite off the list accepted";
  // The client prefers the server's fourth suite; the server's order wins.
  auto ordered = Client::Connect(port, [](SSL_CTX* ctx) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // The expected suite stands last in this list, so getting it cannot be the client's
    // preference.
    SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256");
  });
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->Cipher(), "ECDHE-RSA-AES128-GCM-SHA256");
  auto modern = Client::Connect(port, [](SSL_CTX* ctx) { SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION); });
  ASSERT_TRUE(modern);
  // OpenSSL's default client list begins with TLS_AES_256_GCM_SHA384, so this suite is the
  // server's choice as well.
  EXPECT_EQ(modern->Cipher(), "TLS_AES_128_GCM_SHA256");
}

TEST_F(UploadServerTest, AMissingOrUnreadableCertificateLeavesTheServerStopped) {
  // The key stays in place, so the certificate alone makes the start fail. Start does not throw
  // for it: the failure shows in the missing port and in the log.
  std::filesystem::remove(Cert());
  Build();
  server_->Start();
  EXPECT_FALSE(server_->Port());
  bool logged = false;
  for (const auto& line : log_.Lines()) logged = logged || line.find("failed to serve") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(UploadServerConfigTest, ReadsTheSection) {
  auto c = ReadConfig(json{{"cert", "/c.pem"},
                           {"key", "/k.pem"},
                           {"idleTimeout", 42},
                           {"supportUserAgent", "chrome, edge"},
                           {"address", "127.0.0.1"}});
  EXPECT_EQ(c.cert, "/c.pem");
  EXPECT_EQ(c.key, "/k.pem");
  EXPECT_EQ(c.idle_timeout, 42s);
  EXPECT_EQ(c.address, "127.0.0.1");
  // A blank after the comma belongs to the second name.
  EXPECT_EQ(c.support_list, (std::vector<std::string>{"chrome", " edge"}));
  // No token service and no routes are needed, as this server is never started and only its list
  // is asked.
  Server s(c, nullptr, "/api", {}, vask::logger::Logger());
  EXPECT_TRUE(s.IsInSupportList("chrome"));
  // Names are compared whole and untrimmed, so "edge" does not match the stored " edge".
  EXPECT_FALSE(s.IsInSupportList("edge"));
  EXPECT_TRUE(s.IsInSupportList(" edge"));

  auto d = ReadConfig(json::object());
  EXPECT_EQ(d.address, "0.0.0.0");
  EXPECT_EQ(d.idle_timeout, 300s);
  EXPECT_TRUE(d.support_list.empty());
}

TEST(SelfSignedTest, MadeOnceAndNeverOverAnExistingFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("selfsigned-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The two files lie in different directories, neither of which exists yet, so the call has to
  // create both.
  const std::string cert = (dir / "a" / "cert.pem").string(), key = (dir / "b" / "key.pem").string();
  ASSERT_TRUE(GenerateSelfSignedIfMissing(cert, key));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must let the owner alone read and write the
  // key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(GenerateSelfSignedIfMissing(cert, key));
  // With only one of the two present, nothing is written.
  std::filesystem::remove(key);
  std::ifstream in(cert);
  // The content is kept for a byte comparison, since a file rewritten with a new certificate would
  // still exist under the same name.
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(GenerateSelfSignedIfMissing(cert, key));
  EXPECT_FALSE(std::filesystem::exists(key));
  std::ifstream again(cert);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::uploadserver
