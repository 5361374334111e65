/*
 * Checks the getters of Section against small JSON objects built in place. The first test covers
 * values that are present and the cases that give the fallback, the second the error kind and
 * exact message for each kind of bad value.
 */
#include "vask/config/section.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace vask::config {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ConfigSectionTest, AbsentNullAndEmptyGiveTheFallback) {
  // "host" is null and "name" is empty, two ways of being unset. "retries" holds its number as
  // text, and "window" is a bare integer, read as nanoseconds.
  Section s("db", json{{"host", nullptr}, {"name", ""}, {"port", 6000}, {"tls", true}, {"wait", "1m30s"},
                       {"retries", "7"}, {"window", 2000}});
  EXPECT_EQ(s.Text("host", "localhost"), "localhost");
  EXPECT_EQ(s.Text("name", "sundrel"), "sundrel");
  EXPECT_EQ(s.Text("missing"), "");
  EXPECT_EQ(s.Integer("port", 5432), 6000);
  EXPECT_EQ(s.Integer("retries", 1), 7);
  EXPECT_EQ(s.Integer("missing", 5432), 5432);
  EXPECT_TRUE(s.Bool("tls", false));
  EXPECT_EQ(s.Duration("wait", 0ns), 90s);
  EXPECT_EQ(s.Duration("window", 0ns), 2000ns);
  EXPECT_EQ(s.Duration("missing", 5s), 5s);
  EXPECT_FALSE(s.Has("host"));
  EXPECT_TRUE(s.Has("port"));

  // A default-constructed json is null; the section must still present it as an empty object.
  Section absent("zdc", json());
  EXPECT_EQ(absent.Integer("port", 1), 1);
  EXPECT_TRUE(absent.Raw().is_object());
}

TEST(ConfigSectionTest, WrongTypesAreErrorsNamingTheKey) {
  // 1ULL << 63 is one more than INT64_MAX, the smallest value that does not fit. 70000 is a valid
  // integer and only fails against the limits passed to IntegerIn.
  Section s("db", json{{"port", "x5432"}, {"host", 5}, {"tls", "yes"}, {"wait", "soon"}, {"big", 1ULL << 63},
                       {"range", 70000}});
  // Each read is wrapped in a function so that it throws inside the loop's try block and not while
  // the table is built.
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {"integer", [&] { s.Integer("port", 0); }, "config db.port: want an integer"},
      {"text", [&] { s.Text("host"); }, "config db.host: want a text"},
      {"bool", [&] { s.Bool("tls", false); }, "config db.tls: want true or false"},
      {"duration", [&] { s.Duration("wait", 0ns); }, "config db.wait: time: invalid duration \"soon\""},
      {"overflow", [&] { s.Integer("big", 0); }, "config db.big: out of range"},
      {"range", [&] { s.IntegerIn("range", 0, 1, 65535); }, "config db.range: 70000 out of range [1, 65535]"},
      {"section", [&] { Section("x", json::array()); }, "config section x: want an object"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.what << " read without an error";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace vask::config
