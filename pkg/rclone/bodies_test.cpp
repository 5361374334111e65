/*
 * Checks the request bodies and error decoding of the rclone client without a daemon. The body
 * builders are plain functions from arguments and options to JSON text, so a table compares their
 * results with expected documents. A second test covers configurations that must be refused while
 * the body is being built. The last one feeds error answers to DecodeRcloneErr and asks
 * FindRcloneError and IsAccessTokenExpired to recognise the result, also after it has been wrapped
 * in further errors.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/rclone/client.h"
#include "pkg/rclone/configs.h"

namespace sundrel::rclone {
namespace {

using nlohmann::json;

// An OverwriteRemote that returns the map it was built with, so a case can state the overwrite
// parameters literally.
struct Fixed : OverwriteRemote {
  RawConfig m;
  explicit Fixed(RawConfig m) : m(std::move(m)) {}
  RawConfig OverwriteRemoteParameters() const override { return m; }
};

// One row of the table: got is built while the table is being filled, so an exception from a body
// builder ends the test before the first comparison.
struct BodyCase {
  const char* name;
  std::string got;
  const char* want;
};

// Every option row of the remote control, as the exact body sent.
TEST(RequestBodies, GoldenJSON) {
  // Both maps set host, which makes the merge order visible. Applying a and then b in the list
  // case gives host h2 from b, keeps type and user from a, and adds pass from b.
  const Fixed a(RawConfig{{"type", "smb"}, {"host", "h1"}, {"user", "u"}});
  const Fixed b(RawConfig{{"host", "h2"}, {"pass", "p"}});
  const std::vector<BodyCase> cases = {
      {"create plain", CreateConfigBody("r", RawConfig{{"type", "local"}}, {}),
       R"({"name":"r","parameters":{},"type":"local"})"},
      {"create parameter and casts",
       CreateConfigBody("r", RawConfig{{"type", "smb"}, {"port", 445}, {"shadow", true}},
                        {WithCreateConfigParameter("__sundrel_root_path", "x")}),
       R"({"name":"r","parameters":{"__sundrel_root_path":"x","port":"445","shadow":"true"},"type":"smb"})"},
      {"create opts",
       CreateConfigBody("r", RawConfig{{"type", "s3"}},
                        {WithCreateConfigNonInteractive(), WithCreateConfigObscure(), WithCreateConfigNoObscure(),
                         WithCreateConfigOpt("n", 3)}),
       R"({"name":"r","opt":{"n":3,"noObscure":true,"nonInteractive":true,"obscure":true},"parameters":{},"type":"s3"})"},
      {"create option adds type parameter",
       CreateConfigBody("r", RawConfig{{"type", "b2"}}, {WithCreateConfigParameter("type", "x")}),
       R"({"name":"r","parameters":{"type":"x"},"type":"b2"})"},
      {"update empty", UpdateConfigBody("r", {}), R"({"name":"r","opt":{},"parameters":{}})"},
      {"update smb shorthands",
       UpdateConfigBody("r", {WithSMBUpdateHost("h"), WithSMBUpdateUser("u"), WithSMBUpdatePass("p"),
                              WithSMBUpdatePort(4450), WithUpdateConfigObscure(), WithUpdateConfigNonInteractive(),
                              WithUpdateConfigNoObscure(), WithUpdateConfigOpt("k", "v")}),
       R"({"name":"r","opt":{"k":"v","noObscure":true,"nonInteractive":true,"obscure":true},"parameters":{"host":"h","pass":"p","port":"4450","user":"u"}})"},
      {"list plain", ListBody("r:", "a/b", {}), R"({"_config":{},"fs":"r:","opt":{},"remote":"a/b"})"},
      {"list dirs only", ListBody("r:", "", {ListDirsOnly(true)}),
       R"({"_config":{},"fs":"r:","opt":{"dirsOnly":true},"remote":""})"},
      {"list two overwrites merge", ListBody("r:", "x", {WithListOverwriteRemote(a), WithListOverwriteRemote(b)}),
       R"({"_config":{},"fs":{"host":"h2","pass":"p","type":"smb","user":"u"},"opt":{},"remote":"x"})"},
      {"mkdir", MkdirBody("r:", "d", {}), R"({"fs":"r:","opt":{},"remote":"d"})"},
      {"mkdir overwrite", MkdirBody("r:", "d", {WithMkdirOverwriteRemote(b)}),
       R"({"fs":{"host":"h2","pass":"p"},"opt":{},"remote":"d"})"},
      {"about", AboutBody("r:", {}), R"({"fs":"r:"})"},
      {"about overwrite drops fs", AboutBody("r:", {WithAboutOverwriteRemote(b)}), R"({"fs":{"host":"h2","pass":"p"}})"},
      {"sync", SyncBody("s:", "d:", {}), R"({"dstFs":"d:","srcFs":"s:"})"},
      {"sync overwrite", SyncBody("s:", "d:", {WithSyncOverwriteRemote(b)}),
       R"({"dstFs":{"host":"h2","pass":"p"},"srcFs":"s:"})"},
      {"move", MoveBody("s:", "d:", {}), R"({"dstFs":"d:","opt":{},"srcFs":"s:"})"},
      {"move options",
       MoveBody("s:", "d:",
                {WithMoveOverwriteRemote(a, b), MoveOptionCreateEmptySrcDirs(true), MoveOptionDeleteEmptySrcDirs(true)}),
       R"({"createEmptySrcDirs":true,"deleteEmptySrcDirs":true,"dstFs":{"host":"h2","pass":"p"},"opt":{},"srcFs":{"host":"h1","type":"smb","user":"u"}})"},
  };
  // Both sides are parsed before they are compared, so member order and spacing do not matter, but
  // value types do: the port must be the string "445", not the number 445.
  for (const auto& c : cases) EXPECT_EQ(json::parse(c.got), json::parse(c.want)) << c.name << ": " << c.got;
}

TEST(RequestBodies, CreateRefusesBeforeSending) {
  try {
    // FAIL() returns from the test function, so reaching it is not mistaken for the expected
    // exception by the catch below.
    CreateConfigBody("r", RawConfig{{"host", "h"}}, {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "missing type in config");
  }
  try {
    // A whole number would be turned into text, but 1.5 is refused. The expected message shows
    // both layers: the parameter name added by CreateConfigBody, then the reason from the cast.
    // The value is quoted because port is not a secret key.
    CreateConfigBody("r", RawConfig{{"type", "smb"}, {"port", 1.5}}, {});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "parameter port: bad config: can not convert value 1.5 to string");
  }
}

TEST(DecodeRcloneErr, Table) {
  // A null text marks a body that cannot be decoded into an rclone error, either because it is not
  // JSON or because it is not an object.
  struct Case {
    const char* body;
    const char* text;
    bool rclone_error;
    bool token_expired;
  };
  const std::vector<Case> cases = {
      {R"({"error":"couldn't fetch token - maybe it has expired?","input":{},"path":"operations/list","status":500})",
       "rclone error: rclone 500: couldn't fetch token - maybe it has expired?", true, true},
      // A backend that cannot refresh while it opens the remote says so
      // after its own context, with the provider's answer on a second line.
      {R"({"error":"failed to get root: Get \"https://graph.example/v1.0/drives/d1/root\": couldn't fetch token - maybe it has expired? - refresh with \"rclone config reconnect :onedrive{x}:\": oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}","input":{},"path":"operations/mkdir","status":500})",
       "rclone error: rclone 500: failed to get root: Get \"https://graph.example/v1.0/drives/d1/root\": couldn't fetch token - maybe it has expired? - refresh with \"rclone config reconnect :onedrive{x}:\": oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}",
       true, true},
      {R"({"error":"directory not found","input":{},"path":"operations/list","status":500})",
       "rclone error: rclone 500: directory not found", true, false},
      {"", nullptr, false, false},
      {"not json", nullptr, false, false},
      {"[1,2]", nullptr, false, false},
  };
  for (const auto& c : cases) {
    const auto e = DecodeRcloneErr(c.body);
    // For undecodable bodies only the prefix is compared, since the rest is the wording of the
    // JSON library.
    if (c.text) EXPECT_STREQ(e.what(), c.text);
    else EXPECT_EQ(std::string(e.what()).rfind("json unmarshal error: ", 0), 0u) << e.what();
    EXPECT_EQ(FindRcloneError(e).has_value(), c.rclone_error) << c.body;
    EXPECT_EQ(IsAccessTokenExpired(e), c.token_expired) << c.body;
    // Still found after more wrapping.
    EXPECT_EQ(IsAccessTokenExpired(vask::errors::Error("list remote", e)), c.token_expired);
  }
  // The message has a colon of its own, which proves that only the separator after the status is
  // cut off: "rclone 404: a: b" gives status 404 and message "a: b".
  const auto re = FindRcloneError(vask::errors::Error("x", DecodeRcloneErr(R"({"error":"a: b","status":404})")));
  ASSERT_TRUE(re);
  EXPECT_EQ(re->status, 404);
  EXPECT_EQ(re->err_msg, "a: b");
}

}  // namespace
}  // namespace sundrel::rclone
