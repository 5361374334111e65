// Heads read in place answer exactly as heads read by the full parser: the
// same bytes, served once with the in-place reading off and once with it on,
// give the same answer bytes, and only plain heads are read in place.

#include "vask/http/server/head_parser.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vask/http/server/server.h"
#include "vask/http/server/testing/testing.h"

namespace vask::http::server {
namespace {

using testing::RawConn;
using testing::TestServer;
using ::testing::StartsWith;

// One byte decides the reader here: a head of 511 bytes is read in place, one of 512 is not.
constexpr std::size_t kLimit = 512;

// A GET whose head is `length` bytes long.
std::string HeadOfLength(std::size_t length) {
  // The fixed parts take 37 bytes (33 before the padding, 4 after), so `length` must be at least
  // 37 or the unsigned subtraction wraps. A length of 511 gives 474 letters of padding.
  const std::string start = "GET /b HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(length - start.size() - end.size(), 'p') + end;
}

// The mode belongs to the process, not to a server, so a test that changes it must put it back.
// The destructor does so even when an ASSERT leaves the test early; otherwise later tests would
// run in whatever mode was set last.
struct ModeGuard {
  ~ModeGuard() { SetInPlaceHeads(InPlaceHeads::kOn); }
};

// Each case goes to the same server twice, on a fresh connection each time: first with in-place
// reading off, then on and counted. The whole answers must match, and the counter tells which
// reader took the head.
TEST(HeadInPlaceTest, PlainHeadsAnswerAsTheFullParserDoes) {
  ModeGuard guard;
  ServerOptions opts;
  opts.max_header_bytes = kLimit;
  // Everything the handler sees of the request goes into the answer.
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        // The two answers are compared byte for byte, so a date taken from the clock could differ
        // between the runs.
        w.Header().Set("Date", "fixed");
        std::string out = r.method + "|" + r.target + "|" + r.path + "|" + r.raw_path + "|" + r.raw_query + "|" +
                          r.host + "|" + std::to_string(r.body.size()) + "\n";
        for (const auto& [name, values] : r.headers.All()) {
          out += name + ":";
          // The brackets keep repeated fields apart: X-Dup sent as 1 and then 2 prints [1][2],
          // which a single value of 12 would not.
          for (const auto& v : values) out += "[" + v + "]";
          out += "\n";
        }
        w.Write(out);
      },
      opts);
  // Always read by the full parser; closes the connection.
  const std::string last = "POST /end HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    // Matched at the very start of the bytes received, so the "expect" case wants 100, the interim
    // answer, and not the status of the final one.
    int status;  // of the first answer
    // Tells only who read the head, not whether the request succeeded: "bad escape" is read in
    // place and still answers 400.
    bool in_place;
  } cases[] = {
      {"plain GET", "GET /public/api/ok HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"HEAD", "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"other token method", "get /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"HTTP/1.0, closing", "GET /a HTTP/1.0\r\nHost: x\r\n\r\n", 200, true},
      {"HTTP/1.0, kept alive", "GET /a HTTP/1.0\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n", 200, true},
      {"HTTP/1.1, closing", "GET /a HTTP/1.1\r\nHost: x\r\nconnection: CLOSE\r\n\r\n", 200, true},
      {"escapes and query", "GET /a%20b/%41%2F?x=%zz&y=1 HTTP/1.1\r\nHost: h:8080\r\n\r\n", 200, true},
      {"empty query", "GET /a? HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"fields",
       "GET /f HTTP/1.1\r\nhost: x\r\nX-Spaces:   v  a \t\r\nX-Empty:\r\nX-Dup: 1\r\nx-dup: 2\r\n"
       "User-Agent: a-rather-long-agent/1.0 (test)\r\nCookie: a=1; b=2\r\nX-Tab:\tt\r\n\r\n",
       200, true},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
      {"just under the limit", HeadOfLength(kLimit - 1), 200, true},
      // The full parser takes these as its limit is counted; over it, 431.
      {"at the limit", HeadOfLength(kLimit), 200, false},
      {"just over the limit", HeadOfLength(kLimit + 1), 200, false},
      {"far over the limit", HeadOfLength(3 * kLimit), 431, false},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, false},
      {"HTTP/1.0 without host", "GET / HTTP/1.0\r\n\r\n", 200, false},
      // What a proxy in front might frame otherwise is refused by both.
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nX-F: a\r\n b\r\n\r\n", 400, false},
      {"identity coding", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 501, false},
      {"absolute form", "GET http://h/x%41?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, false},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"relative target", "GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"zero length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 200, false},
      {"body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, false},
      {"two lengths", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, false},
      {"chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       false},
      {"expect", "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", 100, false},
      {"upgrade", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 200, false},
      {"connection list", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", 200, false},
      {"proxy connection", "GET / HTTP/1.0\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n", 200, false},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 400, false},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, false},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400, false},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, false},
      {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", 400, false},
      {"control in value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-C: a\x01z\r\n\r\n"), 400, false},
      {"obs-text in value", "GET / HTTP/1.1\r\nHost: x\r\nX-U: caf\xc3\xa9\r\n\r\n", 200, false},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400, false},
      {"two blanks after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"high byte in target", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
      {"garbage", "GARBAGE\r\n\r\n", 400, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string answers[2];
    // Index 0 is the run by the full parser alone and index 1 the counted run, in the order of
    // `modes`.
    std::uint64_t read_in_place[2];
    const InPlaceHeads modes[2] = {InPlaceHeads::kOff, InPlaceHeads::kCounted};
    for (int i = 0; i < 2; ++i) {
      SetInPlaceHeads(modes[i]);
      // The counter only grows and is shared by all cases, so each run is measured as a
      // difference.
      const std::uint64_t before = HeadsReadInPlace();
      RawConn raw(srv.Port());
      // Many cases leave the connection open after their first answer; the request behind them
      // asks for the close. As it carries a Content-Length it never adds to the count, which is
      // why a plain case expects exactly 1 and not 2.
      raw.Send(tc.head + last);
      answers[i] = raw.ReadAll();
      read_in_place[i] = HeadsReadInPlace() - before;
    }
    // The status is checked on the full parser's answer alone; the equality below carries it over
    // to the in-place run.
    EXPECT_THAT(answers[0], StartsWith("HTTP/1.1 " + std::to_string(tc.status) + " ")) << answers[0];
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(read_in_place[0], 0u);
    EXPECT_EQ(read_in_place[1], tc.in_place ? 1u : 0u);
  }
}

// Plain heads sent together are answered in order: those the buffer holds
// whole are read in place, one cut by the end of a read goes to the full
// parser.
TEST(HeadInPlaceTest, PipelinedPlainHeadsAreAnsweredInOrder) {
  ModeGuard guard;
  SetInPlaceHeads(InPlaceHeads::kCounted);
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write("<" + r.path + ">"); });
  std::string heads;
  // The heads are 28 to 30 bytes long, the closing one 49, which makes nearly 9 KB sent in one go.
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    // Only the last request asks for the close, so the connection is meant to stay open until all
    // 300 are answered.
    heads += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" + (i == kCount - 1 ? "Connection: close\r\n" : "") +
             "\r\n";
  }
  const std::uint64_t before = HeadsReadInPlace();
  RawConn raw(srv.Port());
  raw.Send(heads);
  const std::string got = raw.ReadAll();
  std::size_t at = 0;
  for (int i = 0; i < kCount; ++i) {
    // The blank line ties the match to the start of a body, and the ">" keeps "</1>" from matching
    // inside "</12>".
    const std::string body = "\r\n\r\n</" + std::to_string(i) + ">";
    // Searching from the end of the previous match makes the order count: an answer that came too
    // early lies before `at` and is not found.
    const std::size_t found = got.find(body, at);
    // This has to stop the test: `at` worked out from npos would make the later searches
    // meaningless.
    ASSERT_NE(found, std::string::npos) << i;
    at = found + body.size();
  }
  // Nothing may follow the last body, such as an answer to a request that was never sent.
  EXPECT_EQ(at, got.size());
  // No exact count is possible, since it depends on where the reads happen to cut the bytes; more
  // than 150 of the 300 shows that reading in place is the usual path.
  EXPECT_GT(HeadsReadInPlace() - before, static_cast<std::uint64_t>(kCount / 2));
}

}  // namespace
}  // namespace vask::http::server
