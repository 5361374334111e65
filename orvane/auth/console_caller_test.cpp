// Who may make the calls only the console itself makes.
#include "orvane/auth/console_caller.h"

#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"

namespace orvane::auth {
namespace {

// The refused list mixes real remote addresses with input that does not parse: "localhost" fails
// because names are not resolved, "[::1" because its bracket never closes, and "" because it is an
// address of neither family.
TEST(IsLoopbackPeerTest, Addresses) {
  for (const char* yes : {"127.0.0.1:80", "127.9.8.7:1", "[::1]:443", "[::ffff:127.0.0.1]:5"}) {
    EXPECT_TRUE(IsLoopbackPeer(yes)) << yes;
  }
  for (const char* no : {"192.0.2.2:80", "[fd00::2]:1", "localhost:80", "", "[::1", "10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackPeer(no)) << no;
  }
}

// The three user cases differ only in the header's value, which shows that its presence decides.
TEST(RefusedConsoleCallerTest, OnlyALoopbackCallerNamingNoUserMayCall) {
  struct Case {
    const char* name;
    const char* remote;
    const char* header;  // nullptr: none
    const char* value;
    bool refused;
  } cases[] = {
      {"the console", "127.0.0.1:4000", nullptr, "", false},
      {"the console over IPv6", "[::1]:4000", nullptr, "", false},
      {"another host", "192.0.2.7:4000", nullptr, "", true},
      {"a known user", "127.0.0.1:4000", "X-UserId", "0b6b0c7e-8f3a-4c55-9d1e-0c6c0f3f7a10", true},
      {"an unknown user", "127.0.0.1:4000", "X-UserId", "nobody", true},
      {"an empty user", "127.0.0.1:4000", "X-UserId", "", true},
      {"a relayed caller", "127.0.0.1:4000", "X-Forwarded-For", "198.51.100.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = vask::http::server::testing::NewRequest("POST", "/api/backup/export");
    req.remote_addr = c.remote;
    // A null header adds nothing, while an empty value still adds a header that Has can find.
    if (c.header) req.headers.Add(c.header, c.value);
    // The reason doubles as the failure message, so an unexpected refusal explains itself.
    EXPECT_EQ(!RefusedConsoleCaller(req).empty(), c.refused) << RefusedConsoleCaller(req);
  }
}

}  // namespace
}  // namespace orvane::auth
