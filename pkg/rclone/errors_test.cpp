// The errors of failed calls carry none of the secrets the calls sent, on
// every path that formats what came back: the daemon's message, an answer
// that cannot be decoded, and a configuration refused before sending.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/rclone/client.h"
#include "vask/errors/error.h"
#include "vask/http/server/testing/testing.h"

namespace sundrel::rclone {
namespace {

namespace srv = vask::http::server;
using nlohmann::json;
using namespace std::chrono_literals;

struct FixedRemote : OverwriteRemote {
  RawConfig m;
  explicit FixedRemote(RawConfig m) : m(std::move(m)) {}
  RawConfig OverwriteRemoteParameters() const override { return m; }
};

// A stand-in for the daemon on a UNIX socket that answers what the test
// makes of each request: answers the real daemon does not give (cut ones,
// messages that quote the request).
class StandIn : public ::testing::Test {
 protected:
  using Answer = std::function<std::pair<int, std::string>(const std::string& request_body)>;

  void SetUp() override {
    char tmpl[] = "/tmp/rclone-errors.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    srv::ServerOptions o;
    o.unix_socket = dir_ + "/rclone.sock";
    server_ = std::make_unique<srv::testing::TestServer>(
        [this](srv::ResponseWriter& w, srv::Request& req) {
          Answer answer;
          {
            std::lock_guard lock(mu_);
            answer = answer_;
          }
          const auto [status, body] = answer(req.body);
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          w.Write(body);
        },
        o);
    client_ = NewRcloneClient(o.unix_socket, 2s);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The error of the call, or a failure when it succeeded.
  static std::optional<vask::errors::Error> ErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const vask::errors::Error& e) {
      return e;
    }
    ADD_FAILURE() << "the call succeeded";
    return std::nullopt;
  }

  std::string dir_;
  std::mutex mu_;
  Answer answer_;
  std::unique_ptr<srv::testing::TestServer> server_;
  std::unique_ptr<RcloneClient> client_;
  vask::ctx::Context ctx_;
};

struct SecretCall {
  const char* name;
  std::function<void(RcloneClient&, const vask::ctx::Context&)> call;
  std::vector<std::string> secrets;
};

std::vector<SecretCall> SecretCalls() {
  const std::string token = json{{"access_token", "AccTok-4a1"}, {"refresh_token", "RefTok-4b2"}}.dump();
  return {
      {"create config",
       [](RcloneClient& c, const auto& ctx) {
         c.CreateConfig(ctx, "nas", RawConfig{{"type", "smb"}, {"host", "10.0.0.9"}, {"pass", "PwCreate-1x"}},
                        {WithCreateConfigObscure()});
       },
       {"PwCreate-1x"}},
      {"update config",
       [](RcloneClient& c, const auto& ctx) { c.UpdateConfig(ctx, "nas", {WithSMBUpdatePass("PwUpdate-2x")}); },
       {"PwUpdate-2x"}},
      {"list with a connection string",
       [](RcloneClient& c, const auto& ctx) { c.List(ctx, ":smb,host=10.0.0.9,pass='PwConn,3x':share", ""); },
       {"PwConn,3x"}},
      {"list with a token held as JSON",
       [token](RcloneClient& c, const auto& ctx) {
         const FixedRemote o(RawConfig{{"type", "onedrive"}, {"drive_id", "d1"}, {"token", token}});
         c.List(ctx, "x:", "", {WithListOverwriteRemote(o)});
       },
       {"AccTok-4a1", "RefTok-4b2"}},
      {"sync to keys",
       [](RcloneClient& c, const auto& ctx) {
         const FixedRemote o(RawConfig{{"type", "s3"}, {"access_key_id", "AKIDKEY-5x"}, {"secret_access_key", "SecKey-5y"}});
         c.Sync(ctx, "/src", "dst:", {WithSyncOverwriteRemote(o)});
       },
       {"AKIDKEY-5x", "SecKey-5y"}},
      {"obscure", [](RcloneClient& c, const auto& ctx) { c.Obscure(ctx, "PwClear-6x"); }, {"PwClear-6x"}},
  };
}

// The daemon's message quotes the request (as a backend quoting its
// parameters would): the secrets go, the rest and the error's identity stay.
TEST_F(StandIn, AMessageQuotingTheRequestLosesItsSecrets) {
  SetAnswer([](const std::string& body) {
    return std::pair{500, json{{"error", "couldn't connect with " + body}, {"input", json::parse(body)},
                               {"path", "x"}, {"status", 500}}
                              .dump()};
  });
  for (const auto& c : SecretCalls()) {
    const auto e = ErrorOf([&] { c.call(*client_, ctx_); });
    ASSERT_TRUE(e) << c.name;
    const std::string text = e->what();
    for (const auto& s : c.secrets) EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.rfind("rclone error: rclone 500: couldn't connect with {", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find("REDACTED"), std::string::npos) << c.name << ": " << text;
    const auto re = FindRcloneError(*e);
    ASSERT_TRUE(re) << c.name;
    EXPECT_EQ(re->status, 500);
    EXPECT_TRUE(vask::errors::HasCode(*e, kRcloneErrorCode)) << c.name;
  }
  // The token phrase still tells an expired token.
  SetAnswer([](const std::string&) {
    return std::pair{500, std::string(R"({"error":"couldn't fetch token for AccTok-4a1","status":500})")};
  });
  const auto e = ErrorOf([&] { SecretCalls()[3].call(*client_, ctx_); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsAccessTokenExpired(*e)) << e->what();
  EXPECT_EQ(std::string(e->what()).find("AccTok-4a1"), std::string::npos) << e->what();
}

// An error answer cut inside the echoed request: the decoding failure does
// not quote the bytes it stopped at.
TEST_F(StandIn, ACutAnswerIsNotQuoted) {
  std::string cut_at;
  SetAnswer([&cut_at](const std::string& body) {
    const std::string full = json{{"error", "failed"}, {"input", json::parse(body)}, {"status", 500}}.dump();
    const auto at = full.find(cut_at);
    return std::pair{500, full.substr(0, at == std::string::npos ? full.size() : at + cut_at.size() / 2 + 1)};
  });
  for (const auto& c : SecretCalls()) {
    for (const auto& s : c.secrets) {
      cut_at = s;
      const auto e = ErrorOf([&] { c.call(*client_, ctx_); });
      ASSERT_TRUE(e) << c.name;
      const std::string text = e->what();
      EXPECT_EQ(text.find(s.substr(0, s.size() / 2)), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.rfind("json unmarshal error: ", 0), 0u) << c.name << ": " << text;
      EXPECT_FALSE(FindRcloneError(*e).has_value());
    }
  }
  // So is a stored configuration cut inside its secret.
  SetAnswer([](const std::string&) { return std::pair{200, std::string(R"({"type":"smb","pass":"StoredPw-7)")}; });
  for (const auto& call : std::vector<std::function<void()>>{[&] { client_->GetConfig(ctx_, "nas"); },
                                                              [&] { client_->GetAllConfigs(ctx_); }}) {
    const auto e = ErrorOf(call);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()).find("StoredPw"), std::string::npos) << e->what();
    EXPECT_EQ(std::string(e->what()).rfind("json unmarshal error: ", 0), 0u) << e->what();
  }
}

// A secret parameter that cannot be sent is named, its value is not.
TEST(CreateConfigBody, ARefusedSecretValueIsNotShown) {
  struct Case {
    const char* key;
    json value;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"token", json{{"access_token", "AccTok-8a"}}, "AccTok-8a"},
      {"pass", 98765.25, "98765.25"},
      {"secret_access_key", json::array({"SecKey-8b"}), "SecKey-8b"},
  };
  for (const auto& c : cases) {
    try {
      CreateConfigBody("r", RawConfig{{"type", "s3"}, {c.key, c.value}}, {});
      ADD_FAILURE() << c.key;
    } catch (const vask::errors::Error& e) {
      const std::string text = e.what();
      EXPECT_EQ(text, std::string("parameter ") + c.key + ": bad config: can not convert value REDACTED to string");
      EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
    // The remotes' sync hooks convert stored parameters one by one.
    try {
      CastRawConfigValueToString(c.key, c.value);
      ADD_FAILURE() << c.key;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), "bad config: can not convert value REDACTED to string");
    }
  }
  try {
    CastRawConfigValueToString("port", 1.5);
    ADD_FAILURE() << "port";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "bad config: can not convert value 1.5 to string");
  }
}

}  // namespace
}  // namespace sundrel::rclone
