// Streamed request bodies: the handler pulls the body as it arrives, with
// no size limit and never the whole of it in memory.
#include <atomic>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"

namespace vask::http::server {
namespace {

using testing::RawConn;
using testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Streams PATCH bodies; answers with the byte count, the largest single
// read, a checksum of the bytes and what `body` held.
struct Counting {
  std::atomic<std::size_t> largest_read{0};
  ServerOptions Options(std::size_t max_body = 1024) {
    ServerOptions o;
    o.max_body_bytes = max_body;
    o.stream_body = [](const Request& head) { return head.method == "PATCH"; };
    return o;
  }
  Handler Handle() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.body_reader == nullptr) {
        w.Write("whole " + std::to_string(r.body.size()));
        return;
      }
      std::size_t total = 0;
      std::uint64_t sum = 0;
      char buf[64 * 1024];
      while (std::size_t n = r.body_reader->Read(buf, sizeof buf)) {
        total += n;
        if (n > largest_read) largest_read = n;
        for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
      }
      w.Write("streamed " + std::to_string(total) + " " + std::to_string(sum) + " body=" +
              std::to_string(r.body.size()));
    };
  }
};

std::uint64_t Sum(const std::string& s) {
  std::uint64_t sum = 0;
  for (unsigned char c : s) sum = sum * 31 + c;
  return sum;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

TEST(StreamBodyTest, AcceptedRequestsStreamPastTheBodyLimitOthersKeepIt) {
  Counting h;
  TestServer srv(h.Handle(), h.Options(1024));
  const std::string big = Pattern(8u << 20);

  auto streamed = testing::Do(srv.Port(), "PATCH", "/f/1", {}, big);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, "streamed " + std::to_string(big.size()) + " " + std::to_string(Sum(big)) + " body=0");
  EXPECT_LE(h.largest_read.load(), 64u * 1024);

  // Not accepted: the whole body as before, with its limit.
  EXPECT_EQ(testing::Do(srv.Port(), "POST", "/f", {}, "abc").body, "whole 3");
  RawConn over(srv.Port());
  over.Send("POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n");
  EXPECT_THAT(over.ReadAll(), StartsWith("HTTP/1.1 413 "));
  RawConn chunked(srv.Port());
  chunked.Send("POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'b') +
               "\r\n10\r\n" + std::string(16, 'c') + "\r\n0\r\n\r\n");
  EXPECT_THAT(chunked.ReadAll(), StartsWith("HTTP/1.1 413 "));
  // Without a body nothing streams.
  EXPECT_EQ(testing::Do(srv.Port(), "PATCH", "/f/1").body, "whole 0");
}

TEST(StreamBodyTest, ChunkedBodiesAndKeepAliveAfterAFullyReadBody) {
  Counting h;
  TestServer srv(h.Handle(), h.Options());
  RawConn raw(srv.Port());
  const std::string a(3000, 'a'), b(5, 'b');
  raw.Send("PATCH /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + a + "\r\n5\r\n" + b +
           "\r\n0\r\n\r\n");
  EXPECT_THAT(raw.ReadUntil("body=0"), HasSubstr("streamed 3005 " + std::to_string(Sum(a + b))));
  // The same connection serves the next request.
  raw.Send("PATCH /f HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwxyz");
  EXPECT_THAT(raw.ReadUntil("body=0"), HasSubstr("streamed 4 " + std::to_string(Sum("wxyz"))));
}

TEST(StreamBodyTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Counting h;
  TestServer srv(h.Handle(), h.Options());
  RawConn raw(srv.Port());
  raw.Send("PATCH /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_THAT(raw.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue"));
  raw.Send("abc");
  EXPECT_THAT(raw.ReadUntil("body=0"), HasSubstr("streamed 3 "));
}

// A handler that answers without reading leaves bytes on the connection
// that must never be taken for a request: the connection ends.
TEST(StreamBodyTest, AnswerWithoutReadingTheBodyClosesTheConnection) {
  ServerOptions o;
  o.stream_body = [](const Request&) { return true; };
  TestServer srv([](ResponseWriter& w, Request&) { w.WriteHeader(413); }, o);
  RawConn raw(srv.Port());
  raw.Send("PATCH /f HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto got = raw.ReadAll();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("HTTP/1.1 200")));
}

TEST(StreamBodyTest, ClientThatLeavesOrStallsMidBodyFailsTheRead) {
  struct Case {
    const char* name;
    bool leave;
  };
  for (const Case c : {Case{"leaves", true}, Case{"stalls", false}}) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> seen;
    auto got = seen.get_future();
    ServerOptions o;
    o.read_timeout = 200ms;
    o.stream_body = [](const Request&) { return true; };
    TestServer srv(
        [&](ResponseWriter&, Request& r) {
          char buf[16];
          try {
            while (r.body_reader->Read(buf, sizeof buf) > 0) {
            }
            seen.set_value("ended");
          } catch (const vask::errors::Error& e) {
            seen.set_value(std::string(vask::errors::KindName(e.kind())) + ": " + e.what());
            throw;
          }
        },
        o);
    {
      RawConn raw(srv.Port());
      raw.Send("PATCH /f HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
      if (c.leave) raw.ShutdownSend();
      ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
      const auto text = got.get();
      EXPECT_THAT(text, StartsWith("unavailable"));
      EXPECT_THAT(text, HasSubstr(c.leave ? "connection lost" : "timed out"));
    }
  }
}


// The handler stops after its first piece while the next one is being read
// ahead: the connection ends, and the server goes on serving.
TEST(StreamBodyTest, HandlerThatStopsPartWayEndsItsConnectionOnly) {
  ServerOptions o;
  o.stream_body = [](const Request& h) { return h.method == "PATCH"; };
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.body_reader == nullptr) {
          w.Write("plain");
          return;
        }
        char buf[4096];
        r.body_reader->Read(buf, sizeof buf);
        w.WriteHeader(413);
      },
      o);
  for (int i = 0; i < 20; ++i) {
    RawConn raw(srv.Port());
    // The server answers long before the client has sent all it has; the
    // client's writes still succeed and the answer is never lost to a reset.
    raw.Send("PATCH /f HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n" + std::string(256 << 10, 'a'));
    EXPECT_THAT(raw.ReadAll(), StartsWith("HTTP/1.1 413 "));
  }
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/").body, "plain");
}

// A client that writes its whole body before it reads (as a tus client does
// with a chunk) gets the early answer: the server drops the rest of the body
// instead of resetting the connection under it.
TEST(StreamBodyTest, EarlyAnswerReachesAClientThatSendsItsWholeBodyFirst) {
  ServerOptions o;
  o.stream_body = [](const Request&) { return true; };
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        char buf[4096];
        r.body_reader->Read(buf, sizeof buf);
        w.WriteHeader(507);
        w.Write("full");
      },
      o);
  for (int i = 0; i < 5; ++i) {
    RawConn raw(srv.Port());
    const std::size_t size = 32u << 20;
    raw.Send(fmt::format("PATCH /f HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size));
    const std::string piece(1 << 20, 'a');
    for (std::size_t sent = 0; sent < size; sent += piece.size()) ASSERT_NO_THROW(raw.Send(piece)) << sent;
    const auto got = raw.ReadAll();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 507 "));
    EXPECT_THAT(got, HasSubstr("full"));
  }
}

}  // namespace
}  // namespace vask::http::server
