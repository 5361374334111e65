/*
 * Checks the header classification, the address parsing and the connection counter, mostly with
 * tables of inputs and expected results. Sample user agents go through Map into ParseUserAgent,
 * while other tests build real Headers to cover the lookup by name as well. The counter is driven
 * first by hand, then from eight threads, and at last by the state hook of a running test server.
 */
#include "pkg/httpext/httpext.h"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"

namespace sundrel::httpext {
namespace {

using vask::http::server::Headers;

// Holds both "Chrome/" and "Safari/", so it yields chrome only while the Chrome test runs before
// the Safari test.
constexpr const char* kChromeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// The same text as the Chrome agent plus "Edg/" at the end. The place of the token does not
// matter, since the whole string is searched; the order of the tests does.
constexpr const char* kEdgeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36 Edg/120.0.0.0";
// "OPR/" sends it to others, although "Chrome/" stands earlier in the text.
constexpr const char* kOperaMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
    "Safari/537.36 OPR/105.0.0.0";
// Names neither Android nor another known platform, so the platform falls back to "Others".
constexpr const char* kVivaldiLinux =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.0.0 Safari/537.36 "
    "Vivaldi/6.4";
// Without an "iPad" token this agent cannot be told from a desktop Mac, hence the expected
// platform macOS.
constexpr const char* kSafariIPadDesktop =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
    "Safari/605.1.15";
// "like Mac OS X" does not contain "Macintosh", so the macOS test passes it on to the iOS test.
constexpr const char* kSafariIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Mobile/15E148 Safari/604.1";
// Carries "CriOS/" in place of "Chrome/", and "Safari/" too, so it covers the second Chrome token.
constexpr const char* kChromeIOS =
    "Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0 "
    "Mobile/15E148 Safari/604.1";
constexpr const char* kFirefoxAndroid = "Mozilla/5.0 (Android 14; Mobile; rv:120.0) Gecko/120.0 Firefox/120.0";
// "FxiOS/" has to win over the "Safari/" that follows it.
constexpr const char* kFirefoxIOS =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/120.0 "
    "Mobile/15E148 Safari/605.1.15";

// Builds the same three keys as MakeUserAgentMap; an empty argument stands for an absent header.
UserAgentMap Map(std::string ch, std::string ua, std::string xua) {
  return {{"sec-ch-ua", std::move(ch)}, {"User-Agent", std::move(ua)}, {"X-User-Agent", std::move(xua)}};
}

TEST(HttpExtTest, ParseUserAgent) {
  struct Case {
    std::string name;
    UserAgentMap headers;
    std::string client;
    std::string platform;
  };
  // Two rows depend on the walk over the map. In "console core" the empty User-Agent is skipped,
  // so X-User-Agent gives both results. In "platform from the other user agent" the first header
  // gives chrome but no platform, and X-User-Agent then fills in Android without changing the
  // client.
  const std::vector<Case> cases = {
      {"desktop chrome", Map("", kChromeWindows, ""), "chrome", "Windows"},
      {"edge beats chrome", Map("", kEdgeWindows, ""), "edge", "Windows"},
      {"opera is others", Map("", kOperaMac, ""), "others", "macOS"},
      {"vivaldi is others", Map("", kVivaldiLinux, ""), "others", "Others"},
      {"ipad says macintosh", Map("", kSafariIPadDesktop, ""), "safari", "macOS"},
      {"iphone safari", Map("", kSafariIPhone, ""), "safari", "iOS"},
      {"chrome on ipad", Map("", kChromeIOS, ""), "chrome", "iOS"},
      {"firefox android", Map("", kFirefoxAndroid, ""), "firefox", "Android"},
      {"firefox ios", Map("", kFirefoxIOS, ""), "firefox", "iOS"},
      {"nothing", Map("", "", ""), "others", "Others"},
      {"empty map", {}, "others", "Others"},
      {"identity directory client", Map("", "NLP-GO/1.2", ""), "nlp-go", "Others"},
      {"console core", Map("", "", "Norvi-OS/3.1 (Windows NT)"), "norvi-core", "Windows"},
      {"nlp-go beats browsers", Map("", std::string("NLP-GO ") + kChromeWindows, ""), "nlp-go", "Windows"},
      {"unknown agent", Map("", "curl/8.0", ""), "others", "Others"},
      {"case matters", Map("", "chrome/1 windows nt", ""), "others", "Others"},
      {"platform from the other user agent", Map("", "Chrome/1", "x (Android 13)"), "chrome", "Android"},
  };
  for (const auto& c : cases) {
    UserAgent ua = ParseUserAgent(c.headers);
    // The row's name is added to the message, since the line number is the same for each row.
    EXPECT_EQ(ua.Client(), c.client) << c.name;
    EXPECT_EQ(ua.Platform(), c.platform) << c.name;
  }
}

TEST(HttpExtTest, ClientHints) {
  struct Case {
    std::string header;
    std::string client;
  };
  // A malformed brand is skipped, not reported, so such rows end as others. "Chromium" and "Brave"
  // do parse, but neither is a name the code looks for. In the row with "extra" the name and
  // version are the first two parts and the third is ignored.
  const std::vector<Case> cases = {
      {R"("Chromium";v="120", "Google Chrome";v="120", "Not?A_Brand";v="99")", "chrome"},
      {R"("Not_A Brand";v="8", "Chromium";v="120", "Microsoft Edge";v="120")", "edge"},
      {R"("Chromium";v="120", "Brave";v="120")", "others"},
      {R"("Google Chrome", "Chromium")", "others"},     // no version parts
      {R"("Google Chrome"; v="120")", "others"},        // blank after ";"
      {R"(Google Chrome;v="120")", "others"},           // unquoted name
      {R"("Google Chrome";v=120)", "others"},           // unquoted version
      {R"("Google Chrome";v="120";extra)", "chrome"},
      {",,,;;;\"", "others"},
  };
  for (const auto& c : cases) {
    // A client hint decides the client on its own; only the user agent gives a platform.
    UserAgent ua = ParseUserAgent(Map(c.header, "", ""));
    EXPECT_EQ(ua.Client(), c.client) << c.header;
    EXPECT_EQ(ua.Platform(), "Others");
  }
  // The second brand begins with a blank after the comma, which the parser must remove before it
  // looks for the quote.
  auto brands = ParseBrowserBrands(R"("Chromium";v="120", "Google Chrome";v="120.1")");
  EXPECT_EQ(brands, (BrowserBrands{{"Chromium", "120"}, {"Google Chrome", "120.1"}}));
  EXPECT_TRUE(brands.Contains("Google Chrome"));
  // Brand names are compared with regard to case, unlike header names.
  EXPECT_FALSE(brands.Contains("google chrome"));
  EXPECT_TRUE(ParseBrowserBrands(R"("A", "B")").empty());
}

TEST(HttpExtTest, PredicatesCompareTheClientExactly) {
  struct Case {
    std::string client;
    bool chrome, safari, firefox, edge, nlp, ncore;
  };
  // At most one flag is set in a row. The last row shows that a capital letter is enough to match
  // no predicate.
  for (const auto& c : std::vector<Case>{{"chrome", 1, 0, 0, 0, 0, 0},
                                         {"safari", 0, 1, 0, 0, 0, 0},
                                         {"firefox", 0, 0, 1, 0, 0, 0},
                                         {"edge", 0, 0, 0, 1, 0, 0},
                                         {"nlp-go", 0, 0, 0, 0, 1, 0},
                                         {"norvi-core", 0, 0, 0, 0, 0, 1},
                                         {"Chrome", 0, 0, 0, 0, 0, 0}}) {
    UserAgent ua(c.client, "Others");
    EXPECT_EQ(ua.IsChrome(), c.chrome) << c.client;
    EXPECT_EQ(ua.IsSafari(), c.safari) << c.client;
    EXPECT_EQ(ua.IsFirefox(), c.firefox) << c.client;
    EXPECT_EQ(ua.IsEdge(), c.edge) << c.client;
    EXPECT_EQ(ua.IsNlpGo(), c.nlp) << c.client;
    EXPECT_EQ(ua.IsNCore(), c.ncore) << c.client;
  }
}

TEST(HttpExtTest, MakeUserAgentMapTakesFirstValuesWithoutRegardToCase) {
  // Two spellings of one name are added so that the first value must win across them. Accept is
  // there to show that other headers stay out of the map.
  Headers h;
  h.Add("user-agent", "first");
  h.Add("User-Agent", "second");
  h.Add("SEC-CH-UA", R"("Google Chrome";v="1")");
  h.Add("Accept", "*/*");
  auto m = MakeUserAgentMap(h);
  EXPECT_EQ(m, (UserAgentMap{{"sec-ch-ua", R"("Google Chrome";v="1")"}, {"User-Agent", "first"}, {"X-User-Agent", ""}}));
  // The keys are present even without headers, each with an empty value that ParseUserAgent passes
  // over.
  EXPECT_EQ(MakeUserAgentMap(Headers{}), (UserAgentMap{{"sec-ch-ua", ""}, {"User-Agent", ""}, {"X-User-Agent", ""}}));

  // Runs both steps together, from real headers to the classification.
  Headers browser;
  browser.Set("User-Agent", kChromeWindows);
  UserAgent ua = ParseUserAgent(MakeUserAgentMap(browser));
  EXPECT_EQ(ua.Client(), "chrome");
  EXPECT_EQ(ua.Platform(), "Windows");
}

TEST(HttpExtTest, ClientIPFromForwardedFor) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1, 192.168.1.20 ", "192.168.1.20"},
      {"192.168.1.20", "192.168.1.20"},
      {"unknown", std::nullopt},
      {"", std::nullopt},
      {",,", std::nullopt},
      {"10.0.0.1,", "10.0.0.1"},  // empty pieces are dropped
      {"10.0.0.1, bogus", std::nullopt},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"::ffff:192.168.1.9", "192.168.1.9"},
      {"::102:304", "::102:304"},
      {"fe80::1%eth0", std::nullopt},   // zones are refused
      {"192.168.1.1:8080", std::nullopt},  // ports are refused
      {"[::1]", std::nullopt},
      {"192.168.001.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIPFromForwardedFor(c.value), c.want) << "\"" << c.value << "\"";
}

TEST(HttpExtTest, GetClientIPReadsTheHeader) {
  Headers h;
  EXPECT_EQ(GetClientIP(h), std::nullopt);
  // Set under a lower-case name and read under "X-Forwarded-For". The last entry is expected,
  // without its trailing blank.
  h.Set("x-forwarded-for", "203.0.113.7, 10.1.2.3 ");
  EXPECT_EQ(GetClientIP(h), "10.1.2.3");
}

TEST(HttpExtTest, ConnectionWatcherCountsOpenConnections) {
  ConnectionWatcher w;
  // The variables only lend their addresses as two distinct connections; the watcher ignores the
  // pointer.
  int a = 0, b = 0;
  w.OnStateChange(&a, ConnState::kNew);
  w.OnStateChange(&b, ConnState::kNew);
  // Active and idle are states of a connection already counted, so the count must stay at 2.
  w.OnStateChange(&a, ConnState::kActive);
  w.OnStateChange(&a, ConnState::kIdle);
  EXPECT_EQ(w.Count(), 2);
  w.OnStateChange(&a, ConnState::kClosed);
  // A hijacked connection leaves the count just as a closed one does.
  w.OnStateChange(&b, ConnState::kHijacked);
  EXPECT_EQ(w.Count(), 0);
  // Add moves the same counter, downward too: 0 + 5 - 2 = 3.
  w.Add(5);
  w.Add(-2);
  EXPECT_EQ(w.Count(), 3);

  ConnectionWatcher c;
  {
    // std::jthread joins in its destructor, so the end of this block waits for the threads before
    // the count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          c.OnStateChange(nullptr, ConnState::kNew);
          c.OnStateChange(nullptr, ConnState::kClosed);
        }
        // The pairs above cancel out; this one open connection per thread leaves 8 in total. A
        // lost update would show as another number.
        c.OnStateChange(nullptr, ConnState::kNew);
      });
    }
  }
  EXPECT_EQ(c.Count(), 8);
}

}  // namespace
}  // namespace sundrel::httpext

namespace sundrel::httpext {
namespace {

// The watcher plugs straight into a real server's connection-state hook.
TEST(HttpExtConnectionWatcherServer, CountsTheOpenConnectionsOfARealServer) {
  // Declared before the server, and so destroyed after it: the hook holds a plain pointer to the
  // watcher.
  ConnectionWatcher watcher;
  vask::http::server::ServerOptions opts;
  opts.conn_state = std::bind_front(&ConnectionWatcher::OnStateChange, &watcher);
  vask::http::server::testing::TestServer server(
      [](vask::http::server::ResponseWriter& w, vask::http::server::Request&) { w.Write("ok"); }, opts);
  {
    // Both clients live until the end of the block and keep their connections open after the
    // response, which the count of 2 relies on.
    vask::http::server::testing::Client a(server.Port());
    vask::http::server::testing::Client b(server.Port());
    EXPECT_EQ(a.Do("GET", "/").status, 200);
    EXPECT_EQ(b.Do("GET", "/").status, 200);
    EXPECT_EQ(watcher.Count(), 2);
  }
  // The server notices the closed connections some time after the clients are gone, so the test
  // polls, for about one second at most (200 times 5 ms).
  for (int i = 0; i < 200 && watcher.Count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(watcher.Count(), 0);
}

}  // namespace
}  // namespace sundrel::httpext
