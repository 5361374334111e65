/*
 * Drives real servers over loopback TCP and UNIX sockets and checks the bytes, connection states
 * and thread counts that come out. Client gives parsed answers and counts its connections, while
 * RawConn sends hand-written bytes and shows the exact framing. Handlers run on the server's
 * threads, so what they see reaches the test through promises, latches, atomics or data under a
 * mutex. Whatever a handler or hook captures by reference is declared before its server, so that
 * it is destroyed after it. The parameterized suites run one body twice, with handler_may_block
 * off and on, because answers leave by different routes in the two modes.
 */
#include "vask/http/server/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"

#ifdef SUNDREL_HTTP_HAVE_WS_ACCEPT
#include "vask/websocket/conn/conn.h"
#endif

namespace vask::http::server {
namespace {

using testing::Client;
using testing::RawConn;
using testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Without a request body the answer ends in a space, as in "GET /x ", and tests match that space
// to show where the decoded path stops. X-Remote carries the peer's address as the server sees it,
// which lets a test tell whether two answers used the same connection.
Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Remote", r.remote_addr);
    w.Write(r.method + " " + r.path + " " + r.body);
  };
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv(Echo());
  Client c(srv.Port());
  std::string remote;
  for (int i = 0; i < 3; ++i) {
    auto res = c.Do("POST", "/n/" + std::to_string(i), {}, "body" + std::to_string(i));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "POST /n/" + std::to_string(i) + " body" + std::to_string(i));
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size()));
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain");
    EXPECT_FALSE(res.headers.Get("Date").empty());
    // The address includes the client's port, so an unchanged value over the three passes shows a
    // single connection from the server's side, as Connections() does from the client's.
    if (i == 0) remote = res.headers.Get("X-Remote");
    EXPECT_EQ(res.headers.Get("X-Remote"), remote);
  }
  EXPECT_EQ(c.Connections(), 1);
  EXPECT_EQ(remote, c.LocalAddr());
}

TEST(ServerTest, PipelinedRequestsAnswerInOrder) {
  // For /silent the handler writes nothing. The server still has to send a complete empty answer,
  // or the client could not tell where it ends and the third answer begins.
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path != "/silent") w.Write(r.path);
  });
  RawConn raw(srv.Port());
  // The three requests leave in one send, so later ones can already be waiting while the first is
  // served. The last asks for the connection to close, which is what lets ReadAll return.
  raw.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /three HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
  std::string got = raw.ReadAll();
  auto one = got.find("\r\n\r\n/one");
  // Searching from the first answer onwards ties the empty answer to its place. If the first was
  // not found, the search starts at npos and fails as well.
  auto silent = got.find("Content-Length: 0\r\n", one);
  auto three = got.find("Connection: close\r\n\r\n/three");
  EXPECT_NE(one, std::string::npos) << got;
  EXPECT_NE(silent, std::string::npos) << got;
  EXPECT_NE(three, std::string::npos) << got;
  EXPECT_LT(one, silent);
  EXPECT_LT(silent, three);
}

TEST(ServerTest, RequestFields) {
  std::promise<Request> got;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // Copies the request out, so that its fields can be checked after the handler has returned. A
    // promise takes one value, so this handler can serve one request; a second set_value would
    // throw.
    got.set_value(r);
    w.WriteHeader(204);
  });
  Headers h;
  h.Add("x-custom", "one");
  h.Add("X-Custom", "two");
  auto res = testing::Do(srv.Port(), "PUT", "/a%20b/c%2Fd?x=1&y=%20", h, "payload");
  EXPECT_EQ(res.status, 204);
  // HTTP allows no Content-Length on a 204, and an absent header reads as "".
  EXPECT_EQ(res.headers.Get("Content-Length"), "");
  Request r = got.get_future().get();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/a%20b/c%2Fd?x=1&y=%20");
  // Decoding turns %20 into a space and %2F into a slash, so the path seems to have three segments
  // where the client sent two. raw_path below keeps the difference, and target keeps the query as
  // well.
  EXPECT_EQ(r.path, "/a b/c/d");
  EXPECT_EQ(r.raw_path, "/a%20b/c%2Fd");
  EXPECT_EQ(r.raw_query, "x=1&y=%20");
  EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_THAT(r.remote_addr, StartsWith("127.0.0.1:"));
  // Added as "x-custom" and "X-Custom": names match whatever their case, and both values survive
  // in the order sent.
  EXPECT_EQ(r.headers.Values("X-Custom"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.body, "payload");
  EXPECT_FALSE(r.context.Done());
}

TEST(ServerTest, AbsoluteFormTarget) {
  TestServer srv(Echo());
  RawConn raw(srv.Port());
  raw.Send("GET http://example.com/x%41?q=1 HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(raw.ReadAll(), HasSubstr("GET /xA "));
}

TEST(ServerTest, MalformedRequestsAnswer400AndServerKeepsServing) {
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("ok");
  });
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"short escape", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"bad version", "GET / HTTP/9.9x\r\nHost: x\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
  };
  // Every case uses a connection of its own. After a request that cannot be parsed there is no
  // known place where a next one would begin, so the server must answer, announce the close and
  // then close; ReadAll depends on the last step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(srv.Port());
    raw.Send(c.bytes);
    std::string got = raw.ReadAll();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + std::to_string(c.want) + " ")) << got;
    EXPECT_THAT(got, HasSubstr("Connection: close"));
  }
  // Checked before the valid request below, which does reach the handler. Up to here no malformed
  // request may have done so.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/").body, "ok");
}

TEST(ServerTest, ClientGoingAwayMidRequestHarmsNothing) {
  TestServer srv(Echo(), ServerOptions{.read_timeout = 200ms});
  {
    RawConn raw(srv.Port());
    // Promises 100 body bytes, sends 5 and leaves at the end of the block, so the server meets the
    // end of the stream in the middle of a body.
    raw.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort");
  }
  {
    RawConn raw(srv.Port());
    raw.Send("GET / HTT");
    EXPECT_TRUE(raw.PeerClosed());  // the read time-out ends a stalled request
  }
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/x").body, "GET /x ");
}

TEST(ServerTest, IdleKeepAliveConnectionTimesOut) {
  ServerOptions opts;
  opts.idle_timeout = 100ms;
  TestServer srv(Echo(), opts);
  RawConn raw(srv.Port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reads up to the answer's body first, so that the wait below measures an idle connection and
  // not a request in progress.
  raw.ReadUntil("GET / ");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(raw.PeerClosed());
  // Fifty times the idle time set above, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServerTest, OversizedBodyAnswers413WithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        w.Write(std::to_string(r.body.size()));
      },
      opts);

  // The limit is inclusive: exactly 1024 bytes still reach the handler.
  auto at_limit = testing::Do(srv.Port(), "POST", "/", {}, std::string(1024, 'a'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, "1024");

  RawConn declared(srv.Port());
  // No body byte follows, so the 413 has to come from the declared length alone, one byte past the
  // limit.
  declared.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n");
  EXPECT_THAT(declared.ReadAll(), StartsWith("HTTP/1.1 413 "));

  RawConn chunked(srv.Port());
  // Chunked bodies declare no total, so the server has to add up as it reads. The first chunk, 400
  // in hex, is 1024 bytes and just fits; the second, 10 in hex, adds 16 and brings the sum to
  // 1040.
  chunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'b') +
               "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n");
  EXPECT_THAT(chunked.ReadAll(), StartsWith("HTTP/1.1 413 "));
  // The one call is the request at the limit; neither refused body got as far as the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerTest, OversizedHeadAnswers431) {
  ServerOptions opts;
  opts.max_header_bytes = 512;
  TestServer srv(Echo(), opts);
  RawConn raw(srv.Port());
  // The X-Big value alone is 1000 bytes, well past the 512 allowed for the whole head.
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000, 'a') + "\r\n\r\n");
  EXPECT_THAT(raw.ReadAll(), StartsWith("HTTP/1.1 431 "));
}

TEST(ServerTest, ExpectContinueGetsInterimAnswer) {
  TestServer srv(Echo());
  RawConn raw(srv.Port());
  raw.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer must arrive before the body is sent. A server that waited for the body
  // first would leave both sides waiting for each other.
  EXPECT_THAT(raw.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue"));
  raw.Send("abc");
  EXPECT_THAT(raw.ReadUntil("POST /up abc"), StartsWith("HTTP/1.1 200 OK"));
}

TEST(ServerTest, SeveralWritesStreamAsChunksBeforeTheHandlerEnds) {
  // Ties the handler to the client: it may not write its last piece until the client has read the
  // first two, which proves that they left while the handler was still running.
  std::promise<void> client_saw_first;
  auto saw = client_saw_first.get_future();
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("hello ");
    w.Write("big ");
    w.Flush();
    // Bounded, so that a failure cannot hold the handler for good. For the second request further
    // down, the promise is already fulfilled and the wait returns at once.
    saw.wait_for(5s);
    w.Write("world");
  });
  RawConn raw(srv.Port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = raw.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
  // Each write is a chunk of its own, led by its length in hex: 6 for "hello " and 4 for "big ",
  // spaces included.
  EXPECT_EQ(raw.ReadUntil("big \r\n"), "6\r\nhello \r\n4\r\nbig \r\n");
  client_saw_first.set_value();
  EXPECT_EQ(raw.ReadUntil("0\r\n\r\n"), "5\r\nworld\r\n0\r\n\r\n");

  // The same answer through the parsing client, which has to join the three chunks into one body.
  Client c(srv.Port());
  auto res = c.Do("GET", "/");
  EXPECT_EQ(res.body, "hello big world");
}

TEST(ServerTest, Http10StreamingEndsWithClose) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Write("a");
    w.Write("b");
  });
  RawConn raw(srv.Port());
  // HTTP/1.0 knows no chunked coding, so an answer of unknown length can end only with the
  // connection. The two writes then arrive as plain "ab".
  raw.Send("GET / HTTP/1.0\r\n\r\n");
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, Not(HasSubstr("chunked")));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n\r\nab"));
}

TEST(ServerTest, DeclaredContentLengthIsSentAsIs) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", "6");
    w.Write("abc");
    w.Write("def");
    // The declared six bytes are used up by now, so this seventh one has to be refused.
    if (r.path == "/over") w.Write("g");
  });
  Client c(srv.Port());
  auto res = c.Do("GET", "/");
  EXPECT_EQ(res.body, "abcdef");
  EXPECT_EQ(res.headers.Get("Content-Length"), "6");
  // A declared length makes chunking needless, even though the body comes in two writes.
  EXPECT_EQ(res.headers.Get("Transfer-Encoding"), "");
  // Writing past the declared length fails the handler; the answer already
  // sent stays whole and the connection closes.
  RawConn raw(srv.Port());
  raw.Send("GET /over HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = raw.ReadAll();  // returns once the server closed
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nabcdef"));
}

TEST(ServerTest, HeadAnswersWithoutBody) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("twelve bytes"); });
  Client c(srv.Port());
  auto res = c.Do("HEAD", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // The length is the one a GET would give, the 12 characters of "twelve bytes", although no body
  // follows.
  EXPECT_EQ(res.headers.Get("Content-Length"), "12");
  // Reuses the connection on purpose: had the HEAD answer carried body bytes, they would be taken
  // for the start of this answer.
  EXPECT_EQ(c.Do("GET", "/").body, "twelve bytes");
  EXPECT_EQ(c.Connections(), 1);
}

TEST(ServerTest, HeaderValuesCannotSplitTheAnswer) {
  TestServer srv([](ResponseWriter& w, Request&) {
    // The carriage return and the line feed each become a space, hence the two spaces expected
    // below. Sent as they are, they would end the header and start a Set-Cookie line of the
    // handler's making.
    w.Header().Set("X-Evil", "a\r\nSet-Cookie: stolen=1");
    // A space is not allowed in a header name. The whole header is dropped, while the rest of the
    // answer goes out.
    w.Header().Set("Bad Name", "x");
    w.Write("ok");
  });
  auto res = testing::Do(srv.Port(), "GET", "/");
  EXPECT_EQ(res.headers.Get("X-Evil"), "a  Set-Cookie: stolen=1");
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  EXPECT_FALSE(res.headers.Has("Bad Name"));
}

TEST(ServerTest, HeadersChangedAfterWriteHeaderAreIgnored) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(201);
    // The first status wins: this second call changes nothing, and Status() goes on giving 201.
    w.WriteHeader(500);
    w.Header().Set("X-After", "1");
    // These checks run on the server's side, inside the handler; a non-fatal failure there still
    // counts against the test.
    EXPECT_EQ(w.Status(), 201);
    EXPECT_TRUE(w.HeaderWritten());
    w.Write("made");
  });
  auto res = testing::Do(srv.Port(), "POST", "/");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "made");
  EXPECT_TRUE(res.headers.Has("X-Before"));
  EXPECT_FALSE(res.headers.Has("X-After"));
}

TEST(ServerTest, ThrowingHandlerAnswers500AndServerLives) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") {
      // Set before the throw, so it belongs to an answer that is thrown away. The 500 is built
      // afresh and must not carry it.
      w.Header().Set("X-Lost", "1");
      throw vask::errors::Internal("boom");
    }
    // Not derived from std::exception, so a catch for that type alone would let it escape from the
    // handler's thread.
    if (r.path == "/throw-int") throw 42;
    if (r.path == "/throw-late") {
      // Two writes put part of a chunked answer on the wire before the throw. From then on the
      // status can no longer turn into a 500.
      w.Write("partial ");
      w.Write("answer");
      throw std::runtime_error("late");
    }
    w.Write("fine");
  });
  Client c(srv.Port());
  auto res = c.Do("GET", "/throw");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_FALSE(res.headers.Has("X-Lost"));
  EXPECT_EQ(c.Do("GET", "/throw-int").status, 500);
  EXPECT_EQ(c.Do("GET", "/ok").body, "fine");
  // Both failures came before any byte was sent, so each could be answered with a full 500 and the
  // connection kept for the next request.
  EXPECT_EQ(c.Connections(), 1);

  // Once bytes went out the answer is cut short: no final chunk.
  RawConn raw(srv.Port());
  raw.Send("GET /throw-late HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(got, HasSubstr("partial "));
  EXPECT_THAT(got, Not(HasSubstr("0\r\n\r\n")));
  EXPECT_EQ(c.Do("GET", "/ok").body, "fine");
}

// A folder for socket files, removed at the end of the test.
class SocketDir {
 public:
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer;
  // dir_ is set after the call, from the changed text. A folder per object keeps tests that run
  // side by side from sharing socket paths.
  SocketDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "http-unix.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~SocketDir() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// Gives a connected descriptor that the caller must close, or -1 if the connection failed.
int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts out zeroed and at most one byte less than its size is copied, so the path
  // stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Ends a read after five seconds, so that a server which never closes cannot hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `bytes` on a new connection to the socket and reads until the server closes.
std::string ExchangeUnix(const std::string& path, std::string_view bytes) {
  int fd = ConnectUnix(path);
  // A failure comes back as text, so it shows up in the message of whichever assertion looks at
  // the answer.
  if (fd < 0) return "connect failed: " + std::string(std::strerror(errno));
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // recv gives 0 once the server has closed and -1 on a time-out or error. Either ends the loop,
  // and what arrived before is still returned.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  ::close(fd);
  return got;
}

TEST(ServerUnixTest, ServesKeepAliveRequestsOnASocketPath) {
  SocketDir dir;
  std::string path = dir.Path("api.sock");
  Server srv(ServerOptions{.unix_socket = path}, Echo());
  srv.Start();
  // A UNIX listener has no port: Addr() gives the socket's path and Port() stays 0.
  EXPECT_EQ(srv.Addr(), path);
  EXPECT_EQ(srv.Port(), 0);
  std::string got = ExchangeUnix(path,
                                 "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
                                 "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = got.find("\r\n\r\nPOST /a one");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nGET /b ", first), std::string::npos) << got;
  // The client's socket was never bound to a name, so there is no peer path to report and the
  // server gives "@" instead.
  EXPECT_THAT(got, HasSubstr("X-Remote: @\r\n"));
  srv.Shutdown();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file outlived the server";
}

TEST(ServerUnixTest, StaleSocketsAreReplacedLiveOnesAndOtherFilesAreNot) {
  SocketDir dir;
  // A socket file whose server is gone, as a crash leaves it.
  std::string stale = dir.Path("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the file and close does not remove it. What stays behind is a socket file that
    // nobody listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Has to notice that nobody answers on the old file and put its own socket in its place.
  Server a(ServerOptions{.unix_socket = stale}, Echo());
  a.Start();
  EXPECT_THAT(ExchangeUnix(stale, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              HasSubstr("GET /x"));

  std::string plain = dir.Path("plain");
  std::ofstream(plain) << "keep me";
  struct Case {
    std::string path;
    vask::errors::Kind kind;
  };
  // Three paths that must be refused: the socket server a is serving on, an ordinary file, and a
  // name of 120 characters, more than the 108 bytes Linux has for a socket path. The first two are
  // taken and give kUnavailable; the last can never work and gives kInvalid.
  for (const Case& c : {Case{stale, vask::errors::Kind::kUnavailable}, Case{plain, vask::errors::Kind::kUnavailable},
                        Case{dir.Path(std::string(120, 'p')), vask::errors::Kind::kInvalid}}) {
    Server b(ServerOptions{.unix_socket = c.path}, Echo());
    try {
      b.Start();
      ADD_FAILURE() << "listened on " << c.path;
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.path << ": " << e.what();
    }
  }
  // The failed servers left the live socket and the plain file alone.
  EXPECT_THAT(ExchangeUnix(stale, "GET /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              HasSubstr("GET /y"));
  std::ifstream in(plain);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST(ServerUnixTest, WebsocketUpgradeIsRefusedOnASocketPath) {
  SocketDir dir;
  std::string path = dir.Path("ws.sock");
  Server srv(ServerOptions{.unix_socket = path}, [](ResponseWriter& w, Request&) {
    try {
      w.UpgradeWebsocket();
    } catch (const vask::errors::Error& e) {
      // Turns the error's kind into a status, so that the client's side can see why the upgrade
      // failed. The request below is a proper upgrade, so the refusal comes from the kind of
      // socket.
      w.WriteHeader(e.kind() == vask::errors::Kind::kUnsupported ? 501 : 500);
    }
  });
  srv.Start();
  std::string got = ExchangeUnix(path,
                                 "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 501"));
}

// Records the states each connection passes, in order.
class StateLog {
 public:
  // The hook keeps a pointer to this log, so the log must outlive the server it is given to. It
  // locks on every call, as connections on different I/O threads may report at once.
  ConnStateHook Hook() {
    return [this](const void* conn, ConnState state) {
      std::lock_guard lock(mu_);
      // The size before insertion is the new connection's position: the first seen gets 0, the
      // second 1. For one already known, try_emplace changes nothing and gives its existing
      // position.
      auto [it, added] = index_.try_emplace(conn, states_.size());
      if (added) states_.emplace_back();
      states_[it->second].push_back(state);
      // A connection's identity may be reused once it has ended.
      if (state == ConnState::kClosed || state == ConnState::kHijacked) index_.erase(it);
      cv_.notify_all();
    };
  }
  // The states of every connection seen, in the order they first appeared,
  // once `done` holds for them (or after a time-out).
  std::vector<std::vector<ConnState>> WaitUntil(
      const std::function<bool(const std::vector<std::vector<ConnState>>&)>& done) {
    // Hands back a copy made under the lock, so later events cannot change it. After five seconds
    // it returns whatever there is, which is why callers check the size before they index.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return done(states_); });
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const void*, std::size_t> index_;
  std::vector<std::vector<ConnState>> states_;
};

// Needs at least n connections and an end state for every one seen, those beyond n included.
// kClosed and kHijacked are the two end states.
bool AllEnded(const std::vector<std::vector<ConnState>>& all, std::size_t n) {
  if (all.size() < n) return false;
  for (const auto& c : all) {
    if (c.empty() || (c.back() != ConnState::kClosed && c.back() != ConnState::kHijacked)) return false;
  }
  return true;
}

TEST(ServerTest, ConnStateHookFollowsEachConnection) {
  using S = ConnState;
  StateLog log;
  ServerOptions opts;
  opts.conn_state = log.Hook();
  TestServer srv(Echo(), opts);
  {
    // Each block finishes its exchange before the next one connects, so the order of first
    // appearance below is the order of the blocks.
    Client keep(srv.Port());
    keep.Do("GET", "/1");
    keep.Do("GET", "/2");
  }
  {
    RawConn once(srv.Port());
    once.Send("GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    once.ReadAll();
  }
  {
    RawConn silent(srv.Port());
    // Ends the sending side without a request. The server reads the end of the stream and closes a
    // connection that was never active.
    silent.ShutdownSend();
    EXPECT_TRUE(silent.PeerClosed());
  }
  auto all = log.WaitUntil([](const auto& a) { return AllEnded(a, 3); });
  ASSERT_EQ(all.size(), 3u);
  // Each of the two requests adds an active and an idle step. The next connection asked to be
  // closed, so it goes from active straight to closed.
  EXPECT_THAT(all[0], ::testing::ElementsAre(S::kNew, S::kActive, S::kIdle, S::kActive, S::kIdle, S::kClosed));
  EXPECT_THAT(all[1], ::testing::ElementsAre(S::kNew, S::kActive, S::kClosed));
  EXPECT_THAT(all[2], ::testing::ElementsAre(S::kNew, S::kClosed));
}

TEST(ServerTest, ConnStateHookHearsOfConnectionsOpenAtDestruction) {
  StateLog log;
  std::atomic<int> open{0};
  ServerOptions opts;
  // Counts before it passes the event on, so once the log shows two connections the counter has
  // both of them as well.
  opts.conn_state = [&, hook = log.Hook()](const void* c, ConnState s) {
    if (s == ConnState::kNew) ++open;
    if (s == ConnState::kClosed || s == ConnState::kHijacked) --open;
    hook(c, s);
  };
  // Held by pointer so that the server can be destroyed in mid-test, while both clients still have
  // their connections open.
  auto srv = std::make_unique<TestServer>(Echo(), opts);
  Client idle(srv->Port());
  idle.Do("GET", "/x");
  RawConn fresh(srv->Port());
  log.WaitUntil([](const auto& a) { return a.size() == 2; });
  EXPECT_EQ(open.load(), 2);
  // One connection is idle after an answer, the other has not sent anything. The end of both must
  // be reported before the destructor returns, as the count is read right after it.
  srv.reset();
  EXPECT_EQ(open.load(), 0);
}

TEST(ServerTest, UpgradeOfAPlainRequestIsRefused) {
  TestServer srv([](ResponseWriter& w, Request&) {
    try {
      w.UpgradeWebsocket();
    } catch (const vask::errors::Error& e) {
      // A request without upgrade headers is the client's mistake and gives kInvalid, unlike the
      // kUnsupported of a UNIX socket.
      w.WriteHeader(e.kind() == vask::errors::Kind::kInvalid ? 400 : 500);
    }
  });
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/ws").status, 400);
}

#ifdef SUNDREL_HTTP_HAVE_WS_ACCEPT
TEST(ServerTest, UpgradeHandsTheConnectionOver) {
  std::promise<void> done;
  auto finished = done.get_future();
  StateLog states;
  Server srv(ServerOptions{.conn_state = states.Hook()}, [&](ResponseWriter& w, Request& r) {
    Headers extra;
    extra.Set("X-Upgraded", "yes");
    auto conn = w.UpgradeWebsocket(extra);
    auto msg = conn->ReadMessage();
    conn->WriteMessage(msg.type, "echo " + msg.data + " " + r.path);
    // After the takeover the writer no longer owns the connection, so using it must fail rather
    // than mix HTTP bytes into the websocket stream.
    EXPECT_THROW(w.Write("no more"), vask::errors::Error);
    try {
      conn->ReadMessage();  // until the client closes
    } catch (const vask::errors::Error&) {
    }
    done.set_value();
  });
  srv.Start();
  auto client = vask::websocket::conn::Dial(fmt::format("ws://127.0.0.1:{}/ws", srv.Port()));
  client->WriteMessage(vask::websocket::conn::MessageType::kText, "hi");
  auto got = client->ReadMessage();
  EXPECT_EQ(got.data, "echo hi /ws");
  // A taken-over connection is not the server's any more: shutdown neither
  // waits for it nor closes it.
  auto start = std::chrono::steady_clock::now();
  // The handler is still inside its second read here. Returning well before the graceful five
  // seconds shows that Shutdown did not wait for it.
  srv.Shutdown(5s, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  client->WriteMessage(vask::websocket::conn::MessageType::kText, "still");
  client->Close();
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
  // Taken over: its last state is kHijacked, never kClosed.
  auto all = states.WaitUntil([](const auto& a) { return AllEnded(a, 1); });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(all[0], ::testing::ElementsAre(ConnState::kNew, ConnState::kActive, ConnState::kHijacked));
}
#endif

TEST(ServerTest, StartErrors) {
  Server a(ServerOptions{}, Echo());
  a.Start();
  // The options name no port, yet the server reports a real one after Start. The second server
  // below uses it as a port known to be taken.
  EXPECT_NE(a.Port(), 0);
  EXPECT_EQ(a.Addr(), "127.0.0.1:" + std::to_string(a.Port()));
  try {
    a.Start();
    FAIL() << "second Start succeeded";
  } catch (const vask::errors::Error& e) {
    // Starting twice is a conflict with the server's own state, whereas a port that another
    // listener holds counts as unavailable.
    EXPECT_EQ(e.kind(), vask::errors::Kind::kConflict);
  }
  Server b(ServerOptions{.port = a.Port()}, Echo());
  try {
    b.Start();
    FAIL() << "bound a port in use";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
  }
  Server bad(ServerOptions{.address = "not-an-address"}, Echo());
  EXPECT_THROW(bad.Start(), vask::errors::Error);
}

TEST(ServerTest, GracefulShutdownLetsInFlightRequestFinish) {
  // Counted down inside the handler, so Shutdown cannot start before the request is truly in
  // flight.
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  Server srv(ServerOptions{}, [&](ResponseWriter& w, Request&) {
    entered.count_down();
    released.wait();
    w.Write("done");
  });
  srv.Start();
  auto port = srv.Port();

  Client idle(port);
  // The idle keep-alive connection is closed at once by Shutdown.
  auto pending = std::async(std::launch::async, [&] { return testing::Do(port, "GET", "/slow"); });
  entered.wait();

  auto shut = std::async(std::launch::async, [&] { srv.Shutdown(5s, 1s); });
  // New connections are refused once the listener is closed.
  bool refused = false;
  // Shutdown runs on another thread, so the moment the listener closes is unknown. The loop goes
  // on connecting, up to 200 times with 5 ms between tries, until one attempt is refused.
  for (int i = 0; i < 200 && !refused; ++i) {
    try {
      RawConn probe(port, 100ms);
      std::this_thread::sleep_for(5ms);
    } catch (const vask::errors::Error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // Reaching this time-out is the success: the graceful shutdown has not returned while /slow is
  // still held.
  EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout);  // still waiting for /slow
  release.set_value();
  auto res = pending.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  // The handler set no such header. The server adds it because the connection will not take
  // another request after this one.
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  // get() also rethrows whatever Shutdown may have thrown on its own thread.
  EXPECT_NO_THROW(shut.get());
}

TEST(ServerTest, ShutdownClosesIdleKeepAliveConnections) {
  TestServer srv(Echo());
  Client c(srv.Port());
  ASSERT_EQ(c.Do("GET", "/").status, 200);
  RawConn raw(srv.Port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer has been read up to its body, so this connection too is idle by the time of the
  // shutdown.
  raw.ReadUntil("GET / ");
  auto start = std::chrono::steady_clock::now();
  srv.server().Shutdown(5s, 1s);
  // Well under the five seconds of grace, so the idle connections were closed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(raw.PeerClosed());
}

TEST(ServerTest, ShutdownPastGracefulTimeCancelsRequests) {
  std::latch entered(1);
  std::atomic<bool> saw_stop{false};
  Server srv(ServerOptions{}, [&](ResponseWriter& w, Request& r) {
    entered.count_down();
    // The callback runs at the moment the stop is requested, while the loop below sees it at its
    // next look. Together they cover both ways a handler can learn of it.
    std::stop_callback cb(r.context.StopToken(), [&] { saw_stop = true; });
    while (!r.context.Done()) std::this_thread::sleep_for(1ms);
    w.WriteHeader(503);
  });
  srv.Start();
  auto port = srv.Port();
  auto cancelled = std::async(std::launch::async, [&] { return testing::Do(port, "GET", "/wait"); });
  entered.wait();
  // The handler never ends by itself, so the 50 ms of grace must run out. It is then cancelled and
  // finishes within the two seconds, yet the result stays false because the graceful part failed.
  EXPECT_FALSE(srv.Shutdown(50ms, 2s)) << "shutdown did not report the time-out";
  EXPECT_TRUE(saw_stop);
  // A cancelled request may still answer: its 503 has to reach the client before the connection
  // goes.
  EXPECT_EQ(cancelled.get().status, 503);
}

TEST(ServerTest, ShutdownForceClosesRequestsIgnoringCancellation) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  Server srv(ServerOptions{}, [&](ResponseWriter& w, Request&) {
    entered.count_down();
    released.wait();
    // By the time the handler wakes its connection has been closed, so the write may throw; the
    // error is expected and dropped.
    try {
      w.Write("too late");
    } catch (const vask::errors::Error&) {
    }
  });
  srv.Start();
  RawConn raw(srv.Port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv.Shutdown(20ms, 20ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Closed by force before the handler wrote anything, so the client sees the end of the stream
  // without a single byte.
  EXPECT_EQ(raw.ReadAll(), "");
  // The handler waits without a limit, so it has to be let go before the test ends.
  release.set_value();
}

// Samples the process's thread count until stopped.
class ThreadSampler {
 public:
  ThreadSampler()
      : thread_([this] {
          while (!stop_) {
            // This thread is the one writer of the maximum, so the separate load and store cannot
            // lose a higher value.
            most_ = std::max(most_.load(), testing::ProcessThreads());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~ThreadSampler() { Stop(); }
  // Ends the sampling; the most threads seen.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  // Declared last, as members are initialized in order: the thread starts reading stop_ and most_
  // as soon as it is built.
  std::thread thread_;
};

TEST(ServerTest, ManyConcurrentClients) {
  ServerOptions opts;
  opts.max_handler_threads = 4;
  TestServer srv(Echo(), opts);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 16; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      Client c(srv.Port());
      int ok = 0;
      for (int j = 0; j < 20; ++j) {
        // Every request has a number of its own: client 3 sends 307 as its eighth. An answer that
        // went to the wrong connection would not match.
        auto res = c.Do("POST", "/c", {}, std::to_string(i * 100 + j));
        ok += res.body == "POST /c " + std::to_string(i * 100 + j);
      }
      return ok;
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), 20);
}

TEST(ServerTest, HandlerThreadsStayWithinTheirBoundAndIdleOnesEnd) {
  // The load opens 500 connections from this same process, so both ends of each count against its
  // descriptor limit.
  testing::RaiseDescriptorLimit(4096);
  ServerOptions opts;
  opts.max_handler_threads = 8;
  opts.handler_idle_timeout = 300ms;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        int now = ++running;
        int seen = most_running.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // so the loop ends either when this count is stored or when another thread has stored one
        // at least as high.
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
        // Keeps handlers running long enough to overlap; otherwise a few threads might serve the
        // whole load and the bound would not be tried.
        std::this_thread::sleep_for(2ms);
        --running;
        w.Write("ok");
      },
      opts);

  ThreadSampler sampler;
  // Taken before the first request, so any later rise comes from handler threads.
  const int idle_threads = testing::ProcessThreads();  // I/O threads, the sampler and ours

  auto result = testing::KeepAliveLoad(srv.Port(), 500, 4, "/");
  const int most_threads = sampler.Stop();
  // 500 connections with 4 requests each.
  EXPECT_EQ(result.ok, 2000u);
  EXPECT_EQ(result.failed, 0u);
  EXPECT_LE(most_running.load(), 8);
  EXPECT_LE(most_threads - idle_threads, 8);
  EXPECT_GE(most_threads - idle_threads, 2) << "the load never ran handlers side by side";

  // Once the idle time has passed the extra threads are gone.
  const int after_load = idle_threads - 1;  // the sampler has ended
  // Threads end at some moment after their 300 ms of idleness, so the count is polled for up to
  // five seconds and then compared once.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testing::ProcessThreads() > after_load && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::ProcessThreads(), after_load);
  // And the server still serves, starting a thread again.
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/").body, "ok");
}

// A file of `size` bytes whose byte i is (i * 7 + i / 4096) mod 251, so
// that a misplaced piece shows.
class PatternFile {
 public:
  explicit PatternFile(std::size_t size) {
    // The name holds the process and the size, so two files of equal size must not exist at the
    // same time within one process.
    path_ = (std::filesystem::temp_directory_path() / fmt::format("http-file-body-{}-{}", ::getpid(), size)).string();
    content_.resize(size);
    // Byte 40 is 280 mod 251 = 29. The i / 4096 term shifts each block by one: byte 4096 is 59,
    // where the first term alone would give 58.
    for (std::size_t i = 0; i < size; ++i) content_[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    std::ofstream(path_, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(size));
  }
  ~PatternFile() { std::filesystem::remove(path_); }
  // Opens the file anew on every call, so each FileBody is given a descriptor, and with it a file
  // position, that no other one shares.
  FileBody Body(std::uint64_t offset, std::uint64_t length) const {
    return FileBody(::open(path_.c_str(), O_RDONLY | O_CLOEXEC), offset, length);
  }
  std::string Slice(std::size_t offset, std::size_t length) const { return content_.substr(offset, length); }

 private:
  std::string path_;
  std::string content_;
};

// The parameter is handler_may_block: true runs the handler on a pool thread, false on the
// connection's I/O thread.
class FileBodyTest : public ::testing::TestWithParam<bool> {};

TEST_P(FileBodyTest, FileRangesGoOutAsTheBody) {
  PatternFile file(6u << 20);
  ServerOptions opts;
  opts.handler_may_block = GetParam();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/whole") w.WriteFile(file.Body(0, 6u << 20));
        if (r.path == "/range") w.WriteFile(file.Body(1000, 5000));
        if (r.path == "/declared") {
          // Covers the written text and the file range together, 2003 bytes, so the two go out
          // under one length and without chunks.
          w.Header().Set("Content-Length", std::to_string(3 + 2000));
          w.Write("abc");
          w.WriteFile(file.Body(10, 2000));
        }
        if (r.path == "/mixed") {
          // A text comes first and no length is declared, so the total is unknown when the head
          // goes out and the answer is chunked.
          w.Write("head ");
          w.WriteFile(file.Body(4096, 3u << 20));
          w.Write(" tail");
        }
        if (r.path == "/empty") w.WriteFile(file.Body(0, 0));
        if (r.path == "/many") {
          // Makes 600 small pieces, texts and file ranges in turn. The last range ends at byte
          // 29950, well inside the file.
          for (std::uint64_t i = 0; i < 300; ++i) {
            w.Write(std::to_string(i));
            w.WriteFile(file.Body(i * 100, 50));
          }
        }
      },
      opts);
  std::string many;
  for (std::uint64_t i = 0; i < 300; ++i) many += std::to_string(i) + file.Slice(i * 100, 50);
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string want_body;
    std::string want_length;  // "" for a chunked answer
  } cases[] = {
      {"whole file", "GET", "/whole", file.Slice(0, 6u << 20), std::to_string(6u << 20)},
      {"range", "GET", "/range", file.Slice(1000, 5000), "5000"},
      {"declared length", "GET", "/declared", "abc" + file.Slice(10, 2000), "2003"},
      {"between writes", "GET", "/mixed", "head " + file.Slice(4096, 3u << 20) + " tail", ""},
      {"empty range", "GET", "/empty", "", "0"},
      {"head", "HEAD", "/range", "", "5000"},
      // Pieces queue faster than they go out: the queue never empties.
      {"many pieces", "GET", "/many", many, ""},
  };
  Client c(srv.Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Do(tc.method, tc.path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Length"), tc.want_length);
    // The sizes are compared first for a readable failure. The contents are compared through a
    // bool, so that a mismatch does not print megabytes.
    EXPECT_EQ(res.body.size(), tc.want_body.size());
    EXPECT_TRUE(res.body == tc.want_body);
  }
  // All seven answers came over one connection, so a body longer or shorter than its framing said
  // would have spoilt the one after it.
  EXPECT_EQ(c.Connections(), 1);
}

TEST_P(FileBodyTest, RangePastTheEndOfTheFileCutsTheAnswer) {
  PatternFile file(10000);
  ServerOptions opts;
  opts.handler_may_block = GetParam();
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/short") {
      // Asks for bytes 5000 to 13000 of a 10000-byte file, so 5000 of the promised 8000 exist.
      w.WriteFile(file.Body(5000, 8000));
    } else {
      w.Write("ok");
    }
  }, opts);
  RawConn raw(srv.Port());
  raw.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = raw.ReadAll();  // returns once the server closed
  // The length was sent before the file ran out. As it cannot be taken back, closing the
  // connection is the one way to tell the client that the body is short.
  EXPECT_THAT(got, HasSubstr("Content-Length: 8000\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + file.Slice(5000, 5000)));
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/").body, "ok");
}

TEST_P(FileBodyTest, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  PatternFile file(64u << 20);
  StateLog log;
  ServerOptions opts;
  opts.handler_may_block = GetParam();
  opts.write_timeout = 200ms;
  opts.conn_state = log.Hook();
  TestServer srv([&](ResponseWriter& w, Request&) { w.WriteFile(file.Body(0, 64u << 20)); }, opts);
  RawConn raw(srv.Port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reads up to the end of the head and then stops, with the connection still open. The rest of
  // the 64 MiB is more than the socket buffers take, so sending stalls.
  raw.ReadUntil("\r\n\r\n");
  auto all = log.WaitUntil([](const auto& a) { return AllEnded(a, 1); });
  ASSERT_EQ(all.size(), 1u);
  // The client never closed its side, so this end state comes from the server giving up.
  EXPECT_EQ(all[0].back(), ConnState::kClosed);
}

INSTANTIATE_TEST_SUITE_P(HandlerModes, FileBodyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MayBlock" : "NonBlocking"; });

// An answer written in one piece goes out as the handler wrote it, whether
// its body joins the head or leaves as a piece of its own, and pipelined
// answers keep their order.
class OnePieceBodyTest : public ::testing::TestWithParam<bool> {};

TEST_P(OnePieceBodyTest, BodiesOfEverySizeGoOutWholeAndInOrder) {
  ServerOptions opts;
  opts.handler_may_block = GetParam();
  auto body_of = [](std::size_t n) {
    std::string b(n, '\0');
    // The i / 1000 term breaks up the repeating letters: byte 1000 is 'h', where the first term
    // alone would give 'g'. Bytes lost or moved therefore show.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return b;
  };
  // The path names the size, so "/700" asks for 700 bytes, and the test builds the same text
  // itself to compare.
  TestServer srv([&](ResponseWriter& w, Request& r) { w.Write(body_of(std::stoul(r.path.substr(1)))); }, opts);
  Client c(srv.Port());
  // Growing, then shrinking: a smaller answer goes out in the room a
  // larger one left, and shows none of its bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{16383}, std::size_t{16384},
                        std::size_t{3u << 20}, std::size_t{9000}, std::size_t{700}, std::size_t{2},
                        std::size_t{0}}) {
    SCOPED_TRACE(n);
    auto res = c.Do("GET", "/" + std::to_string(n));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(n));
    EXPECT_TRUE(res.body == body_of(n));
    auto head = c.Do("HEAD", "/" + std::to_string(n));
    // Nothing written under HEAD means no Content-Length at all, whereas a GET for the same empty
    // answer states 0.
    EXPECT_EQ(head.headers.Get("Content-Length"), n > 0 ? std::to_string(n) : "");
    EXPECT_EQ(head.body, "");
  }
  EXPECT_EQ(c.Connections(), 1);

  RawConn raw(srv.Port());
  raw.Send("GET /100000 HTTP/1.1\r\nHost: x\r\n\r\nGET /5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = raw.ReadAll();
  // Demands the next status line right after the last of the 100000 bytes, so that nothing is
  // lost, added or overtaken between two pipelined answers.
  const std::string first = "\r\n\r\n" + body_of(100000) + "HTTP/1.1 200 ";
  EXPECT_NE(got.find(first), std::string::npos);
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + body_of(5)));
}

// A text handed over whole goes out as the same text written would: alone
// (its length declared by the server), after a written piece (chunked),
// with a declared length, under HEAD, and after a 204 that has no body.
TEST_P(OnePieceBodyTest, OwnedTextsGoOutAsWrittenOnes) {
  ServerOptions opts;
  opts.handler_may_block = GetParam();
  auto body_of = [](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return b;
  };
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        // Takes the number after the last slash, so "/after/16384" gives 16384 while the part
        // before it picks the way of writing.
        const std::size_t n = std::stoul(r.path.substr(r.path.rfind('/') + 1));
        if (r.path.starts_with("/after/")) {
          // For n = 5 this writes 2 bytes and hands over 3; for n = 0 both halves are empty.
          w.Write(body_of(n).substr(0, n / 2));
          w.WriteOwned(body_of(n).substr(n / 2));
        } else if (r.path.starts_with("/declared/")) {
          w.Header().Set("Content-Length", std::to_string(n));
          w.WriteOwned(body_of(n));
        } else if (r.path.starts_with("/empty/")) {
          // A 204 must not carry a body, so the text handed over next has to vanish. Sent anyway,
          // it would garble the next answer on this connection.
          w.WriteHeader(204);
          w.WriteOwned(body_of(n));
        } else {
          w.WriteOwned(body_of(n));
        }
      },
      opts);
  Client c(srv.Port());
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{16384}, std::size_t{3u << 20}}) {
    SCOPED_TRACE(n);
    const std::string len = std::to_string(n);
    auto alone = c.Do("GET", "/alone/" + len);
    EXPECT_EQ(alone.status, 200);
    EXPECT_EQ(alone.headers.Get("Content-Length"), len);
    EXPECT_TRUE(alone.body == body_of(n));
    auto after = c.Do("GET", "/after/" + len);
    EXPECT_TRUE(after.body == body_of(n));
    auto declared = c.Do("GET", "/declared/" + len);
    EXPECT_EQ(declared.headers.Get("Content-Length"), len);
    EXPECT_TRUE(declared.body == body_of(n));
    auto head = c.Do("HEAD", "/alone/" + len);
    EXPECT_EQ(head.headers.Get("Content-Length"), n > 0 ? len : "");
    EXPECT_EQ(head.body, "");
    auto empty = c.Do("GET", "/empty/" + len);
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.body, "");
  }
  EXPECT_EQ(c.Connections(), 1);
}

// A handler thread sends its answer itself where the socket takes it; what
// a client that does not read yet leaves over goes out from the I/O thread,
// in order, and the connection then serves its next request.
TEST(ServerTest, AnAnswerTheSocketCannotTakeAtOnceGoesOutWholeAndTheConnectionGoesOn) {
  const std::string big(16u << 20, 'b');
  TestServer srv([&](ResponseWriter& w, Request& r) { w.Write(r.path == "/big" ? big : std::string("small")); });
  RawConn raw(srv.Port());
  raw.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // the socket fills while nobody reads
  // May well return more than the 64 bytes asked for. Whatever follows the head is kept as the
  // start of the body, so that the count below comes out right.
  std::string got = raw.ReadUntil(big.substr(0, 64));
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_THAT(got, HasSubstr("Content-Length: 16777216\r\n"));
  std::string body = got.substr(head + 4);
  // Sent while most of the first answer is still unread: the server must finish that one before it
  // starts on this.
  raw.Send("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  body += raw.ReadAll();
  ASSERT_GE(body.size(), big.size());
  EXPECT_TRUE(body.compare(0, big.size(), big) == 0) << "the body arrived whole and in order";
  // Directly behind the last byte of the large body comes the next status line.
  EXPECT_THAT(body.substr(big.size()), StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(body, ::testing::EndsWith("\r\n\r\nsmall"));
}

INSTANTIATE_TEST_SUITE_P(HandlerModes, OnePieceBodyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MayBlock" : "NonBlocking"; });

TEST(ServerTest, WritesToAClientThatLeftFailTheHandler) {
  std::promise<std::string> outcome;
  TestServer srv([&](ResponseWriter& w, Request&) {
    std::string piece(256 << 10, 'z');
    try {
      for (int i = 0; i < 4096; ++i) w.Write(piece);  // 1 GiB, far more than any socket buffer
      outcome.set_value("all written");
    } catch (const vask::errors::Error& e) {
      outcome.set_value(e.kind() == vask::errors::Kind::kUnavailable ? "unavailable" : e.what());
      // Passed on, so that the server too sees the handler fail, as it would if the handler did
      // not catch the error.
      throw;
    }
  });
  {
    RawConn raw(srv.Port());
    raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client leaves once the head has arrived, when the handler is already in the middle of
    // its writes.
    raw.ReadUntil("\r\n\r\n");
  }
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "unavailable");
}

// The thread count once threads of earlier servers, joined but possibly
// still leaving the kernel's task list, are gone.
int SettledThreads() {
  int last = testing::ProcessThreads();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(10ms);
    const int now = testing::ProcessThreads();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// A connection's requests reuse the room of the last one's texts: each sees
// only its own target, path, query, host and headers, longer or shorter.
TEST(ServerTest, ARequestShowsNothingOfTheConnectionsLastOne) {
  for (const bool may_block : {false, true}) {
    SCOPED_TRACE(may_block ? "handler thread" : "I/O thread");
    ServerOptions opts;
    opts.handler_may_block = may_block;
    TestServer srv(
        [](ResponseWriter& w, Request& r) {
          // Joins all fields with bars, so a leftover from an earlier request shows up in the text
          // itself. The header count catches stale headers: the first case has Host, X-One and
          // X-Two, which makes 3.
          std::string out = r.method + "|" + r.target + "|" + r.path + "|" + r.raw_path + "|" + r.raw_query + "|" +
                            r.host + "|" + std::to_string(r.headers.All().size());
          w.Write(out);
        },
        opts);
    struct Case {
      std::string head;
      std::string want;
    } cases[] = {
        {"GET /a-rather-long-path/with%20segments?and=a-long-query HTTP/1.1\r\nHost: a-long-host-name:8080\r\n"
         "X-One: 1\r\nX-Two: 2\r\n\r\n",
         "GET|/a-rather-long-path/with%20segments?and=a-long-query|/a-rather-long-path/with segments|"
         "/a-rather-long-path/with%20segments|and=a-long-query|a-long-host-name:8080|3"},
        {"GET /b HTTP/1.1\r\nHost: h\r\n\r\n", "GET|/b|/b|/b||h|1"},
        {"DELETE /c? HTTP/1.1\r\nHost: h\r\nX-One: 1\r\n\r\n", "DELETE|/c?|/c|/c||h|2"},
        {"GET /d?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET|/d?q|/d|/d|q|h|2"},
    };
    RawConn raw(srv.Port());
    // Sent one by one over a single connection with the longest texts first, where stale bytes
    // would be easiest to see. "/c?" has an empty query, just like "/b"; the target alone tells
    // them apart.
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.want);
      raw.Send(tc.head);
      EXPECT_THAT(raw.ReadUntil("\r\n\r\n" + tc.want), ::testing::EndsWith(tc.want));
    }
    EXPECT_TRUE(raw.PeerClosed());
  }
}

// A handler may keep its request's context past the answer (work it started
// goes on): the connection's next requests are served, and what was kept is
// not cancelled by them, on the I/O thread as on a handler thread.
TEST(ServerTest, ContextsKeptPastTheirAnswerStayLiveWhileTheConnectionGoesOn) {
  for (const bool may_block : {false, true}) {
    SCOPED_TRACE(may_block ? "handler thread" : "I/O thread");
    ServerOptions opts;
    opts.handler_may_block = may_block;
    std::mutex mu;
    std::vector<vask::ctx::Context> kept;
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          {
            // Handlers fill the list on the server's threads and the test reads it on its own,
            // hence the lock on both sides.
            std::lock_guard lock(mu);
            kept.push_back(r.context);
          }
          w.Write(r.path);
        },
        opts);
    testing::Client client(srv.Port());
    for (const char* path : {"/1", "/2", "/3", "/4"}) {
      auto res = client.Do("GET", path);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, path);
    }
    EXPECT_EQ(client.Connections(), 1);
    std::lock_guard lock(mu);
    ASSERT_EQ(kept.size(), 4u);
    for (const auto& c : kept) EXPECT_FALSE(c.Done());
  }
}

TEST(ServerTest, NonBlockingHandlerRunsOnTheConnectionsOwnThread) {
  ServerOptions opts;
  opts.handler_may_block = false;
  std::mutex mu;
  std::set<std::string> thread_names;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        {
          std::lock_guard lock(mu);
          thread_names.insert(name);
        }
        // Thrown on the I/O thread itself. It must become a 500 without ending that thread, as the
        // next pipelined request is served there too.
        if (r.path == "/throw") throw std::runtime_error("boom");
        if (r.path == "/chunks") {
          w.Write("a");
          w.Flush();
          w.Write("b");
          return;
        }
        w.Write(r.path);
      },
      opts);
  // Counted once the server's own threads exist and those of earlier tests have gone, so that the
  // exact comparison below holds.
  const int threads = SettledThreads();
  RawConn raw(srv.Port());
  raw.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /chunks HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = raw.ReadAll();
  // Each search starts where the last one matched, so the four answers must appear in the order of
  // their requests.
  auto one = got.find("Content-Length: 4\r\n\r\n/one");
  auto chunks = got.find("1\r\na\r\n1\r\nb\r\n0\r\n\r\n", one);
  auto error = got.find("HTTP/1.1 500 ", chunks);
  auto three = got.find("\r\n\r\n/three", error);
  EXPECT_NE(one, std::string::npos) << got;
  EXPECT_NE(chunks, std::string::npos) << got;
  EXPECT_NE(error, std::string::npos) << got;
  EXPECT_NE(three, std::string::npos) << got;
  EXPECT_EQ(testing::ProcessThreads(), threads) << "a handler thread was started";
  std::lock_guard lock(mu);
  EXPECT_THAT(thread_names, Not(::testing::Contains("http-handler")));
}

std::string ThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Handlers that wait until released, counting how many started.
struct HeldHandlers {
  std::atomic<int> entered{0};
  std::promise<void> release;
  // Initialized from release, which therefore has to be declared before it. The shared future lets
  // many handlers wait for one signal.
  std::shared_future<void> released = release.get_future().share();

  // The handler keeps a pointer to this object, so the object must outlive the server. A write
  // that fails is ignored, since shutdown tests close connections under held handlers.
  Handler Hold() {
    return [this](ResponseWriter& w, Request&) {
      ++entered;
      // Bounded, so that a failed test cannot hang in the server's end.
      released.wait_for(10s);
      try {
        w.Write("done");
      } catch (const vask::errors::Error&) {
      }
    };
  }
  // Gives up silently after ten seconds, so a test that depends on the number has to check entered
  // itself.
  void WaitEntered(int n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (entered < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
};

// Threads that have just begun a task are left to take the next ones
// rather than another being woken; a request must still never wait for
// handlers that all wait themselves. Idle threads are there from a first
// burst, so that the pool has sleepers to leave the queue to.
TEST(ServerTest, ARequestIsNotLeftBehindHandlersThatAllWait) {
  testing::RaiseDescriptorLimit(4096);
  // hardware_concurrency may give 0 when the number is unknown, so at least one core is assumed.
  // With 8 cores, 20 slow requests follow.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int slow = 2 * cores + 4;
  HeldHandlers held;
  auto hold = held.Hold();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") return hold(w, r);
        std::this_thread::sleep_for(1ms);
        w.Write("quick");
      },
      {});
  // The first burst: more connections than there will be slow requests, each handler sleeping 1 ms
  // so that the work spreads over several threads.
  auto warm = testing::KeepAliveLoad(srv.Port(), slow + 8, 2, "/warm");
  ASSERT_EQ(warm.failed, 0u);

  // Connected first, so that the requests arrive in one burst, while the
  // threads taking the first of them have only just begun.
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < slow; ++i) waiting.push_back(std::make_unique<RawConn>(srv.Port()));
  // The 3 s given here are shorter than the 10 s that held handlers wait, so the quick answer
  // cannot pass merely because slow ones gave up.
  RawConn quick(srv.Port(), 3s);
  for (auto& c : waiting) c->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(quick.ReadUntil("quick"), StartsWith("HTTP/1.1 200 "));
  held.WaitEntered(slow);
  EXPECT_EQ(held.entered.load(), slow) << "every slow request has a thread of its own";
  held.release.set_value();
  for (auto& c : waiting) EXPECT_THAT(c->ReadUntil("done"), StartsWith("HTTP/1.1 200 "));
}

TEST(ServerTest, DefaultPoolKeepsFiveHundredSlowRequestsWithinItsThreads) {
  testing::RaiseDescriptorLimit(4096);
  ServerOptions opts;
  opts.handler_idle_timeout = 300ms;
  TestServer srv(
      [](ResponseWriter& w, Request&) {
        std::this_thread::sleep_for(20ms);
        w.Write("ok");
      },
      opts);
  ThreadSampler sampler;
  const int idle_threads = testing::ProcessThreads();
  // All 500 ask at about the same time and each takes 20 ms. With fewer threads than requests the
  // rest must wait in the queue without being refused.
  auto result = testing::KeepAliveLoad(srv.Port(), 500, 1, "/");
  const int most_threads = sampler.Stop();
  EXPECT_EQ(result.ok, 500u) << "the default queue holds them all";
  EXPECT_EQ(result.failed, 0u);
  EXPECT_LE(most_threads - idle_threads, DefaultHandlerThreads());
  EXPECT_LE(DefaultHandlerThreads(), kMaxHandlerThreads);
  EXPECT_GE(DefaultHandlerThreads(), kMinHandlerThreads);
}

// A file answer that a client reads slowly goes out from the I/O thread:
// once its handler has handed over the whole body (declared or not), the
// handler returns and its thread serves the next request.
TEST(ServerTest, AFileGoingOutToASlowReaderHoldsNoHandlerThread) {
  PatternFile file(64u << 20);
  ServerOptions opts;
  // One thread and no queue: if the file's handler still held the thread, the small request below
  // would be turned away with a 503.
  opts.max_handler_threads = 1;
  opts.max_queued_requests = 0;
  std::atomic<int> returned{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/small") return w.Write("ok");
        if (r.path == "/declared") w.Header().Set("Content-Length", std::to_string(64u << 20));
        w.WriteFile(file.Body(0, 64u << 20));
        ++returned;
      },
      opts);
  int want = 0;
  for (const char* path : {"/declared", "/undeclared"}) {
    SCOPED_TRACE(path);
    RawConn slow(srv.Port());
    slow.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    // 64 MiB is 67108864 bytes. The undeclared case must show the same number, taken from the
    // range itself.
    EXPECT_THAT(slow.ReadUntil("\r\n\r\n"), HasSubstr("Content-Length: 67108864\r\n"));
    ++want;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (returned < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(returned.load(), want) << "the handler returned while most of the file is unsent";
    // Served while the slow reader still has its connection open and most of the file unread.
    auto res = testing::Do(srv.Port(), "GET", "/small");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok");
  }
}

TEST(ServerTest, FullQueueAnswersOverloadAtOnceAndKeepsTheConnection) {
  ServerOptions opts;
  // Two requests run and three wait, so five fill the server and the sixth must be refused.
  opts.max_handler_threads = 2;
  opts.max_queued_requests = 3;
  opts.overload_body = R"({"err":{"msg":"busy","code":"ErrServiceUnavailable"}})";
  opts.overload_content_type = "application/json; charset=utf-8";
  HeldHandlers held;
  TestServer srv(held.Hold(), opts);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<RawConn>(srv.Port()));
    waiting.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  held.WaitEntered(2);
  std::this_thread::sleep_for(200ms);  // the other three reach the queue

  RawConn extra(srv.Port(), 2s);
  extra.Send("GET /more HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = extra.ReadUntil(opts.overload_body);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(got, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
  // The refused request was read in full, so the connection can go on, and the end of the test
  // uses it again.
  EXPECT_THAT(got, Not(HasSubstr("Connection: close")));
  // Still the first two: the overload answer came without the handler being called.
  EXPECT_EQ(held.entered.load(), 2);

  held.release.set_value();
  for (auto& c : waiting) EXPECT_THAT(c->ReadUntil("done"), StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(held.entered.load(), 5);
  // Once there is room again the same connection is served.
  extra.Send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(extra.ReadAll(), StartsWith("HTTP/1.1 200 "));
}

TEST(ServerTest, FullQueueClosesAConnectionWhoseBodyWouldStream) {
  ServerOptions opts;
  opts.max_handler_threads = 1;
  opts.max_queued_requests = 0;
  // Marks PUT bodies as streamed, which means that they are still unread when the handler would
  // start.
  opts.stream_body = [](const Request& head) { return head.method == "PUT"; };
  HeldHandlers held;
  TestServer srv(held.Hold(), opts);
  RawConn busy(srv.Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  held.WaitEntered(1);

  RawConn upload(srv.Port(), 2s);
  // Declares 100000 bytes and sends 10. With the body unread, what follows could be mistaken for a
  // new request, so here the refusal must close the connection.
  upload.Send("PUT /file HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npart of it");
  std::string got = upload.ReadAll();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  // No overload_body is set, so the default text is expected.
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n503 Service Unavailable"));
  held.release.set_value();
  EXPECT_THAT(busy.ReadUntil("done"), StartsWith("HTTP/1.1 200 "));
}

TEST(ServerTest, RequestsMarkedNonBlockingRunOnTheIOThreadWhileThePoolIsFull) {
  ServerOptions opts;
  opts.max_handler_threads = 1;
  opts.max_queued_requests = 0;
  // Decides request by request: everything but /memory counts as blocking and needs a pool thread.
  opts.may_block = [](const Request& r) { return r.path != "/memory"; };
  HeldHandlers held;
  auto hold = held.Hold();
  std::mutex mu;
  std::map<std::string, std::string> threads;  // path -> thread name
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          threads[r.path] = ThreadName();
        }
        if (r.path == "/slow") return hold(w, r);
        w.Write("from memory");
      },
      opts);
  RawConn busy(srv.Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  held.WaitEntered(1);

  // The only handler thread is taken: a blocking request is turned away,
  // one that answers from memory is served.
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/db").status, 503);
  auto res = testing::Do(srv.Port(), "GET", "/memory");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "from memory");
  held.release.set_value();
  EXPECT_THAT(busy.ReadUntil("done"), StartsWith("HTTP/1.1 200 "));
  std::lock_guard lock(mu);
  EXPECT_EQ(threads["/slow"], "http-handler");
  EXPECT_NE(threads["/memory"], "http-handler");
  // Looked up with count, as indexing would insert the path. No entry means that the refused
  // request never reached the handler.
  EXPECT_EQ(threads.count("/db"), 0u);
}

TEST(ServerTest, ShutdownUnderLoadEndsEveryConnectionWithinItsTimesAndReturns) {
  testing::RaiseDescriptorLimit(4096);
  ServerOptions opts;
  opts.max_handler_threads = 4;
  HeldHandlers held;
  auto hold = held.Hold();
  Server srv(opts, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") return hold(w, r);
    w.Write("ok");
  });
  srv.Start();
  // 500 kept-alive connections, each idle after one answer.
  std::vector<std::unique_ptr<RawConn>> idle;
  // Sends all 500 requests before reading an answer, so they are served side by side, and then
  // leaves every connection idle.
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.Port(), 5s));
    idle.back()->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : idle) c->ReadUntil("ok");
  // Handlers that ignore their stop token fill the pool, and more wait.
  std::vector<std::unique_ptr<RawConn>> slow;
  // Twenty requests for four threads: four are held in the handler and sixteen wait.
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.Port(), 5s));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  held.WaitEntered(4);
  std::this_thread::sleep_for(100ms);

  auto start = std::chrono::steady_clock::now();
  // Starts out true, so the check below passes only if Shutdown really returned false.
  bool graceful = true;
  EXPECT_NO_THROW(graceful = srv.Shutdown(200ms, 200ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(graceful);
  EXPECT_LT(took, 3s);
  for (auto& c : idle) EXPECT_TRUE(c->PeerClosed());
  // Held and queued requests end alike: the connection closes without a byte of an answer.
  for (auto& c : slow) EXPECT_EQ(c->ReadAll(), "");
  held.release.set_value();
  EXPECT_TRUE(srv.Shutdown()) << "a second call does nothing more";
  // The requests that waited for a thread never start once their
  // connections are gone.
  std::this_thread::sleep_for(100ms);
  // The released handlers freed all four threads, yet the sixteen queued requests did not run.
  EXPECT_EQ(held.entered.load(), 4);
}

}  // namespace
}  // namespace vask::http::server
