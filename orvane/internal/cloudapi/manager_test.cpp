#include "orvane/internal/cloudapi/manager.h"

#include <gtest/gtest.h>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"

namespace orvane::internal::cloudapi {
namespace {

using nlohmann::json;
namespace standin = sundrel::platform::ncore;

class CloudAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options so;
    so.grpc = false;
    stand_in_ = std::make_unique<standin::StandIn>(so);
    stand_in_->Start();
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", stand_in_->Host()}}}, {"manifest", {{"name", "sundrel"}}}});
    ncore_ = orvane::ncore::New(*core_, nullptr);
    manager_ = std::make_unique<Manager>(core_->capture.Logger(), *ncore_);
  }
  std::unique_ptr<standin::StandIn> stand_in_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(CloudAPITest, ConsoleListIsNormalised) {
  // The keys differ in case on purpose: "deviceid" and "DeviceID" both have to fill device_id.
  // States other than "connected" and "ok" are folded, so "connecting" becomes "disconnected" and
  // "updating" becomes "offline".
  stand_in_->SetHttpReply(standin::kConsoleList,
                          {200, R"([{"deviceid":"d1","ConsoleState":"connecting","applications":[)"
                                R"({"name":"a","status":"updating"},{"name":"b","status":"ok"}]},)"
                                R"({"DeviceID":"d2","ConsoleState":"connected","AuthToken":"t"}])"});
  auto list = manager_->GetConsoleList({}, "sso-1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "d1");
  EXPECT_EQ(list[0].console_state, "disconnected");
  EXPECT_EQ(list[0].applications[0].status, "offline");
  EXPECT_EQ(list[0].applications[1].status, "ok");
  EXPECT_EQ(list[1].console_state, "connected");
  EXPECT_EQ(list[1].auth_token, "t");
}

TEST_F(CloudAPITest, ErrorAnswersBecomeCloudErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The cases fix which field gives the message: the first entry of "errors", then "error", then
  // "message" in either case. A body that is not JSON becomes the message as it stands.
  std::vector<Case> cases = {
      {400, R"({"errors":["first"],"message":"m","error":"e"})", "400: first"},
      {409, R"({"error":"e","message":"m"})", "409: e"},
      {403, R"({"Message":"m"})", "403: m"},
      {500, "gateway exploded", "500: gateway exploded"},
  };
  for (const auto& c : cases) {
    stand_in_->SetHttpReply(standin::kCloudStatus, {c.status, c.body});
    try {
      manager_->GetCloudStatus({});
      ADD_FAILURE() << c.body;
    } catch (const CloudError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.StatusCode(), c.status);
    }
  }
  // The log is not cleared between cases; the warning comes from the last one, whose body does not
  // parse.
  EXPECT_TRUE(core_->capture.Contains("unrecognized ncore error response"));
}

// Error answers the client cannot decode are logged, but never with the
// secrets they may hold: not in the warning and not in the error line.
TEST_F(CloudAPITest, UndecodableErrorBodiesAreLoggedRedacted) {
  // The first body is not JSON and is searched only as free text. The second parses but is a list,
  // so decoding refuses it, and it passes through the structured redactor before the free-text
  // search. Both take the path that logs a warning and then an error line.
  const std::vector<std::string> bodies = {
      R"(upstream refused token=abc while saving {"user":"u","password":"hunter2"})",
      R"([{"password":"hunter2"},"retry with token=abc"])",
  };
  for (const auto& body : bodies) {
    // Clearing here makes the count of warnings below apply to this body alone.
    core_->capture.Clear();
    stand_in_->SetHttpReply(standin::kCloudStatus, {502, body});
    EXPECT_THROW(manager_->GetCloudStatus({}), CloudError) << body;
    int warnings = 0;
    for (const auto& line : core_->capture.Lines()) {
      // The secrets are looked for in all captured lines, while the REDACTED forms are expected in
      // the warning only.
      EXPECT_EQ(line.find("token=abc"), std::string::npos) << line;
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      if (line.starts_with("warning: unrecognized ncore error response")) {
        ++warnings;
        EXPECT_NE(line.find("token=REDACTED"), std::string::npos) << line;
        EXPECT_NE(line.find(R"("password":"REDACTED")"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(warnings, 1) << body;
  }
}

TEST(RedactErrorBody, SensitiveValuesAnywhereInTheBody) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The cases also fix where a value ends. In "token=abc, retry" it stops at the comma; a quoted
  // value runs to its closing quote, so the space in "a b" and the escaped quote in p\"q belong to
  // it; a list is replaced whole; an unclosed value runs to the end of the text. In "cookie=c1"
  // the closing quote of the JSON text ends the value and is kept.
  std::vector<Case> cases = {
      {"gateway exploded", "gateway exploded"},
      {"author=me&page=2 status=bad", "author=me&page=2 status=bad"},
      {"denied: token=abc, retry", "denied: token=REDACTED, retry"},
      {R"(denied: access_token="a b" id=7)", R"(denied: access_token=REDACTED id=7)"},
      {R"(bad {"user":"u", "password" : "p\"q", "n":1})", R"(bad {"user":"u", "password" : "REDACTED", "n":1})"},
      // Cut-off JSON does not parse; its values are still found.
      {R"(oops {"apiKey":"k1","data":{"secret":"s1)", R"(oops {"apiKey":"REDACTED","data":{"secret":"REDACTED")"},
      {R"(x {"credentials":["a","b"],"ok":true})", R"(x {"credentials":"REDACTED","ok":true})"},
      // Valid JSON that is not an error object, at any depth.
      {R"([{"password":"p"},{"inner":{"token":"t"}},"see token=abc"])",
       R"([{"password":"REDACTED"},{"inner":{"token":"REDACTED"}},"see token=REDACTED"])"},
      {R"("cookie=c1")", R"("cookie=REDACTED")"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactErrorBody(c.body), c.want) << c.body;
}

TEST(RedactErrorBody, LongBodiesAreCut) {
  // The two-byte character occupies bytes 1023 and 1024, so a cut at 1024 would split it and the
  // text is cut back to 1023 bytes. The length reported is that of the body before redaction, 1023
  // + 2 + 10 = 1035.
  std::string body(kMaxLoggedErrorBody - 1, 'x');
  body += "\u00e9 token=abc";  // a two-byte character across the limit
  std::string got = RedactErrorBody(body);
  EXPECT_EQ(got, std::string(kMaxLoggedErrorBody - 1, 'x') + fmt::format("... ({} bytes in all)", body.size()));
  // A body of exactly the limit is returned whole, with no note of its length.
  EXPECT_EQ(RedactErrorBody(std::string(kMaxLoggedErrorBody, 'y')), std::string(kMaxLoggedErrorBody, 'y'));
}

TEST_F(CloudAPITest, TransportFailureIsNotACloudError) {
  // With no server there is no HTTP answer to decode, so the client's own exception must come
  // through with its type and message unchanged.
  stand_in_->Stop();
  try {
    manager_->GetCloudStatus({});
    FAIL();
  } catch (const CloudError&) {
    FAIL() << "a transport failure became a CloudError";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to get cloud status, send req failed")) << e.what();
  }
}

TEST_F(CloudAPITest, TypedResults) {
  auto status = manager_->GetCloudStatus({});
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.direct_connect_domain, "dc.example");
  auto apps = manager_->GetConsoleApplications({});
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].application.name, "sundrel");
  EXPECT_TRUE(apps[0].is_configured);
  EXPECT_EQ(manager_->SendDM({}, "d", "s", json::object()).result, "ok");
  EXPECT_FALSE(manager_->SendAppEvent({}, "e", json::object(), false).HasBody());
  // An empty 200 answer still counts as a body, which keeps it distinct from an event that got no
  // body at all.
  stand_in_->SetHttpReply(standin::kAppEvent, {200, ""});
  EXPECT_TRUE(manager_->SendAppEvent({}, "e", json::object(), false).HasBody());
}

TEST_F(CloudAPITest, RequestDMNeedsAListener) {
  // Failures come back in the tuple as a status and an error instead of being thrown.
  auto [status, answer, err] = manager_->RequestDM({}, "{}");
  EXPECT_EQ(status, 404);
  ASSERT_TRUE(err.has_value());
  EXPECT_STREQ(err->what(), "no DM listener registered");

  struct Echo : DMListener {
    std::tuple<int, std::string> OnCloudDM(const vask::ctx::Context&, const std::string& body) override {
      return {200, "echo " + body};
    }
  };
  manager_->RegisterDM(std::make_shared<Echo>());
  // The listener is looked up on every call, so one registered after a 404 takes effect at once.
  auto [s2, a2, e2] = manager_->RequestDM({}, "hi");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(a2, "echo hi");
  EXPECT_FALSE(e2.has_value());
}

}  // namespace
}  // namespace orvane::internal::cloudapi
