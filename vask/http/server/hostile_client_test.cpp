// What clients that misbehave, by intent or by accident, can do to the
// server: each may fail its own request or connection, never the server.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vask/http/server/head_parser.h"
#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"

namespace vask::http::server {
namespace {

using testing::RawConn;
using testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status line of a raw answer.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Whether a fresh connection still gets an answer.
void ExpectServes(std::uint16_t port) {
  auto res = testing::Do(port, "GET", "/alive");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
}

Handler Ok() {
  return [](ResponseWriter& w, Request&) { w.Write("ok"); };
}

// Both readers of heads, the in-place one and the full parser, are used.
class HeadReaders : public ::testing::TestWithParam<InPlaceHeads> {
 protected:
  void SetUp() override { SetInPlaceHeads(GetParam()); }
  void TearDown() override { SetInPlaceHeads(InPlaceHeads::kOn); }
};

TEST_P(HeadReaders, AFieldLongerThanAMessageHoldsAnswers431AndTheServerServesOn) {
  TestServer srv(Ok());
  const std::string long_text(kMaxFieldBytes + 1, 'v');
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"value of a plain head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + long_text + "\r\n\r\n"},
      {"value far past it", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'v') + "\r\n\r\n"},
      {"name", "GET / HTTP/1.1\r\nHost: x\r\n" + long_text + ": 1\r\n\r\n"},
      {"value of a head with a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nCookie: " + long_text +
                                          "\r\n\r\nab"},
      {"trailer of a chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "2\r\nab\r\n0\r\nX-Trailer: " + long_text + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(srv.Port());
    raw.Send(c.head);
    const std::string answer = raw.ReadAll();
    // A trailer is read after the head: the request is refused all the same.
    if (std::string_view(c.name).starts_with("trailer")) {
      EXPECT_THAT(StatusLine(answer), StartsWith("HTTP/1.1 4")) << StatusLine(answer);
    } else {
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 431 Request Header Fields Too Large");
    }
    ExpectServes(srv.Port());
  }
  // The longest field a message holds is read as any other.
  RawConn raw(srv.Port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(kMaxFieldBytes, 'v') +
           "\r\n\r\n");
  EXPECT_EQ(StatusLine(raw.ReadAll()), "HTTP/1.1 200 OK");
}

// What HTTP/1.1 has a server refuse, so that a proxy in front of it cannot
// frame a request otherwise than the server does.
TEST_P(HeadReaders, FramingAServerMustRefuseIsRefused) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.path == "/alive" ? "ok" : "body=" + r.body); });
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"identity coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nab",
       "HTTP/1.1 501 Not Implemented"},
      {"a coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"coding on a GET", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a field folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a folded Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      // What stays served.
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 200 OK"},
      {"a blank inside a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one two\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(srv.Port());
    raw.Send(c.request);
    const std::string answer = raw.ReadUntil("\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), c.status_line);
    if (c.status_line != "HTTP/1.1 200 OK") {
      EXPECT_TRUE(raw.PeerClosed());
    }
  }
  ExpectServes(srv.Port());
}

INSTANTIATE_TEST_SUITE_P(InPlaceAndFull, HeadReaders, ::testing::Values(InPlaceHeads::kOn, InPlaceHeads::kOff),
                         [](const auto& info) { return info.param == InPlaceHeads::kOn ? "InPlace" : "FullParser"; });

// A file of `size` bytes on disk, removed at the end.
class BigFile {
 public:
  explicit BigFile(std::size_t size) : size_(size) {
    path_ = (std::filesystem::temp_directory_path() / fmt::format("http-cut-download-{}", ::getpid())).string();
    std::ofstream out(path_, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (std::size_t done = 0; done < size; done += block.size()) out.write(block.data(), block.size());
  }
  ~BigFile() { std::filesystem::remove(path_); }
  FileBody Body() const { return FileBody(::open(path_.c_str(), O_RDONLY | O_CLOEXEC), 0, size_); }

 private:
  std::string path_;
  std::size_t size_;
};

// Where the handler runs: on a handler thread, or on the I/O thread.
class CutDownloads : public ::testing::TestWithParam<bool> {};

// A client that reads the start of a large answer and closes: the answer
// ends, in every form a body goes out, and the server serves on.
TEST_P(CutDownloads, AClientThatClosesADownloadEndsThatAnswerOnly) {
  constexpr std::size_t kSize = 64u << 20;
  BigFile file(kSize);
  const std::string piece(1 << 20, 'p');
  ServerOptions opts;
  opts.handler_may_block = GetParam();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/file") {
          w.WriteFile(file.Body());
        } else if (r.path == "/chunked") {
          for (std::size_t i = 0; i < kSize / piece.size(); ++i) w.Write(piece);
        } else if (r.path == "/plain") {
          w.Header().Set("Content-Length", std::to_string(kSize));
          for (std::size_t i = 0; i < kSize / piece.size(); ++i) w.Write(piece);
        } else if (r.path == "/file-between-writes") {
          w.Write("head");
          w.WriteFile(file.Body());
          w.Write("tail");
        } else {
          w.Write("ok");
        }
      },
      opts);
  for (const char* path : {"/file", "/chunked", "/plain", "/file-between-writes"}) {
    SCOPED_TRACE(path);
    for (int round = 0; round < 3; ++round) {
      {
        RawConn raw(srv.Port());
        raw.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
        EXPECT_THAT(raw.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200"));
      }  // closed with most of the body unread
      ExpectServes(srv.Port());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HandlerThreadAndIoThread, CutDownloads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnHandlerThread" : "OnIoThread"; });

// The memory the process holds, in bytes, once the allocator has given
// back what nothing holds any more.
std::size_t ResidentBytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A connection that waits for its next request keeps only a small room of
// its last one's: many idle connections after long requests cost little.
TEST(IdleConnections, LetGoOfTheirLastLongRequest) {
  ServerOptions opts;
  opts.handler_may_block = false;  // answered on the I/O thread, as most plain requests are
  TestServer srv([](ResponseWriter& w, Request&) { w.WriteHeader(404); }, opts);
  const std::string long_request = "GET /" + std::string(900 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string short_request = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kConnections = 32;
  std::vector<std::unique_ptr<RawConn>> conns;
  // Each connection is asked a long request, then a short one: once the
  // short one is answered, the server is done with the long one.
  auto open_one = [&] {
    conns.push_back(std::make_unique<RawConn>(srv.Port()));
    for (const auto* request : {&long_request, &short_request}) {
      conns.back()->Send(*request);
      EXPECT_THAT(conns.back()->ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 404"));
    }
  };
  // One first, so that what the server and the process grow once is not
  // counted.
  open_one();
  const std::size_t before = ResidentBytes();
  for (int i = 0; i < kConnections; ++i) open_one();
  const std::size_t after = ResidentBytes();
  const std::size_t per_connection = after > before ? (after - before) / kConnections : 0;
  // A long request's target alone is 900 KiB, and the server reads it into
  // several texts; an idle connection keeps far less of it.
  EXPECT_LT(per_connection, 1024u * 1024) << "bytes held by each idle connection";
}

}  // namespace
}  // namespace vask::http::server
