/*
 * Checks the header set through its public calls: how names are spelled, that lookups ignore case,
 * and that storage reused after Recycle brings nothing old back. Contents are compared as whole
 * maps, so a leftover name or value fails the test as surely as a missing one.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vask/http/server/http.h"

namespace vask::http::server {
namespace {

// A letter is raised at the start and after a dash, and a digit uses up that place: "x-9b" gives
// "X-9b". One character outside letters, digits and dashes leaves the entire name untouched, as in
// "x_under".
TEST(HeadersTest, CanonicalKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-qx-trace-id", "X-Qx-Trace-Id"},
      {"etag", "Etag"},                 {"a--b", "A--B"},                     {"bad header", "bad header"},
      {"x_under", "x_under"},           {"", ""},                             {"x-9b", "X-9b"},
      {"WWW-Authenticate", "Www-Authenticate"}, {"te@st", "te@st"},          {"a[b", "a[b"},
      {"a`b", "a`b"},                   {"a{b", "a{b"},                       {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Headers::CanonicalKey(c.in), c.want) << c.in;
}

TEST(HeadersTest, CaseInsensitiveAccessKeepsOrder) {
  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("set-COOKIE", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_TRUE(h.Has("set-cookie"));
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Set-Cookie"), "");
  EXPECT_TRUE(h.Values("Missing").empty());
}

// Reused room never shows through: a recycled set holds only what is added
// after, under the new names, in canonical byte order, with no value of
// before; copies and moves carry the headers only.
TEST(HeadersTest, RecycledHeadersHoldOnlyWhatIsAddedAfter) {
  Headers h;
  h.Add("x-a-very-long-header-name", "a value that is longer than sixteen bytes");
  h.Add("Host", "first");
  h.Add("Accept", "1");
  h.Add("accept", "2");
  h.Recycle();
  EXPECT_TRUE(h.All().empty());
  EXPECT_FALSE(h.Has("Host"));
  // Recycle stores the nodes in key order and they are reused from the back, so User-Agent gets
  // the node that held the long name and its long value.
  h.Add("user-agent", "ua");
  h.Set("ACCEPT", "3");
  h.Add("accept", "4");
  h.Add("host", "second");
  const std::map<std::string, std::vector<std::string>> want = {
      {"Accept", {"3", "4"}}, {"Host", {"second"}}, {"User-Agent", {"ua"}}};
  EXPECT_EQ(h.All(), want);
  Headers copy = h;
  EXPECT_EQ(copy.All(), want);
  // The copy must own its values: emptying `h` here may not change what is moved out of it next.
  h.Recycle();
  Headers moved = std::move(copy);
  EXPECT_EQ(moved.All(), want);
  h.Add("X-A-Very-Long-Header-Name", "b");
  EXPECT_EQ(h.All(), (std::map<std::string, std::vector<std::string>>{{"X-A-Very-Long-Header-Name", {"b"}}}));
}

}  // namespace
}  // namespace vask::http::server
