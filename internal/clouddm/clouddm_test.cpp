/*
 * Exercises dispatch through OnCloudDM and sending through Send, with small lambdas as handlers
 * and a recording CloudAPI in place of a real connection. Message bodies are raw JSON text, so the
 * decoding is covered on the way to the handler. Log lines are checked through a LogCapture where
 * the test needs them; elsewhere the manager gets a default logger.
 */
#include "internal/clouddm/clouddm.h"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::clouddm {
namespace {

using nlohmann::json;

// The key "usersso id" differs from the field name by a space, not just by case, and holds a
// number: had it matched, decoding would have failed with 400 instead of reaching the handler.
TEST(CloudDMTest, DispatchesByTypeWithTheWholePayload) {
  vask::logger::testing::LogCapture capture;
  auto m = New(capture.Logger());
  CloudDMEventPayload got;
  m->RegisterHandler("remoteBackup.ping", [&](const vask::ctx::Context&, const CloudDMEventPayload& p) {
    got = p;
    return Reply{202, "pong"};
  });
  Reply r = m->OnCloudDM(vask::ctx::Background(),
                         R"({"usersso id":1,"USERSSOID":"sso-1","type":"remoteBackup.ping","data":{"n": [1, 2]}})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.text, "pong");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(got.user_sso_id, "sso-1");
  EXPECT_EQ(got.type, "remoteBackup.ping");
  // Compared as parsed values, since the payload holds compact text while the message has a space
  // inside the array.
  EXPECT_EQ(json::parse(got.data), json::parse(R"({"n":[1,2]})"));
}

// The first three bodies fail in decoding; the others decode but find no handler, their type being
// empty or not registered.
TEST(CloudDMTest, BadOrUnknownMessagesGive400) {
  vask::logger::testing::LogCapture capture;
  auto m = New(capture.Logger());
  // One registered type makes sure that a lookup fails for its key and not because the map is
  // empty.
  m->RegisterHandler("known", [](const vask::ctx::Context&, const CloudDMEventPayload&) { return Reply{200, "ok"}; });
  struct Case {
    const char* body;
    const char* error;  // null: the decoding error, any text
    const char* log;
  };
  for (const Case& c : {
           Case{"not json", nullptr, "failed to decode body: "},
           Case{"[1]", nullptr, "failed to decode body: "},
           Case{R"({"Type": 5})", nullptr, "failed to decode body: "},
           Case{R"({"Type": ""})", "unrecognized or missing type", "unrecognized type "},
           Case{R"({"Data": {}})", "unrecognized or missing type", "unrecognized type "},
           Case{R"({"Type": "other"})", "unrecognized or missing type", "unrecognized type other"},
           Case{"null", "unrecognized or missing type", "unrecognized type "},
       }) {
    // Without this, a line logged by an earlier case could satisfy the check below.
    capture.Clear();
    Reply r = m->OnCloudDM(vask::ctx::Background(), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.text, "") << c.body;
    // Must be an ASSERT, because the next check dereferences the error.
    ASSERT_TRUE(r.error) << c.body;
    if (c.error) {
      EXPECT_STREQ(r.error->what(), c.error) << c.body;
    }
    EXPECT_TRUE(capture.Contains(c.log)) << c.body;
  }
}

TEST(CloudDMTest, RegisterReplacesAndRemoveForgets) {
  auto m = New({});
  m->RegisterHandler("t", [](const vask::ctx::Context&, const CloudDMEventPayload&) { return Reply{200, "first"}; });
  m->RegisterHandler("t", [](const vask::ctx::Context&, const CloudDMEventPayload&) { return Reply{201, "second"}; });
  Reply r = m->OnCloudDM(vask::ctx::Background(), R"({"Type":"t"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.text, "second");
  m->RemoveHandler("t");
  EXPECT_EQ(m->OnCloudDM(vask::ctx::Background(), R"({"Type":"t"})").status, 400);
}

TEST(CloudDMTest, HandlerAnswerPassesThroughAndAThrowIsAServerError) {
  auto m = New({});
  m->RegisterHandler("fails", [](const vask::ctx::Context&, const CloudDMEventPayload&) {
    return Reply{409, "busy", vask::errors::Conflict("task running")};
  });
  // The return type has to be spelled out: a body that only throws would be deduced as void, which
  // does not convert to Handler.
  m->RegisterHandler("throws", [](const vask::ctx::Context&, const CloudDMEventPayload&) -> Reply {
    throw vask::errors::Internal("broken");
  });
  Reply r = m->OnCloudDM(vask::ctx::Background(), R"({"Type":"fails"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.text, "busy");
  ASSERT_TRUE(r.error);
  EXPECT_STREQ(r.error->what(), "task running");
  r = m->OnCloudDM(vask::ctx::Background(), R"({"Type":"throws"})");
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.error);
  EXPECT_STREQ(r.error->what(), "broken");
}

class RecordingCloudAPI : public CloudAPI {
 public:
  DMResponse SendDM(const vask::ctx::Context&, const std::string& device_id, const std::string& user_sso_id,
                    const json& payload) override {
    // Recorded before the failure check, so a send that fails still shows up in `sent`.
    sent.push_back({device_id, user_sso_id, payload.dump()});
    if (fail) throw vask::errors::Unavailable("console core unreachable");
    return {"answer-text"};
  }
  std::vector<std::vector<std::string>> sent;
  bool fail = false;
};

TEST(CloudDMClientTest, SendsTypeAndDataAndGivesTheResult) {
  auto m = New({});
  RecordingCloudAPI api;
  auto c = m->NewClient(api);
  CloudDMRequest req{"dev-2", "sso-9", "remoteBackup.list", std::make_shared<const json>(json{{"k", "v"}})};
  EXPECT_EQ(c->Send(vask::ctx::Background(), req), "answer-text");
  ASSERT_EQ(api.sent.size(), 1u);
  // "Data" comes before "Type" because nlohmann::json sorts object keys by default.
  EXPECT_EQ(api.sent[0], (std::vector<std::string>{"dev-2", "sso-9", R"({"Data":{"k":"v"},"Type":"remoteBackup.list"})"}));

  api.fail = true;
  EXPECT_THROW(c->Send(vask::ctx::Background(), req), vask::errors::Error);
}

TEST(CloudDMClientTest, EmptyTypeFailsWithoutSending) {
  auto m = New({});
  RecordingCloudAPI api;
  auto c = m->NewClient(api);
  try {
    c->Send(vask::ctx::Background(), CloudDMRequest{"dev", "sso", "", nullptr});
    // Reached only when Send returns normally.
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "request type can not be empty");
  }
  // Shows that the type was refused before the cloud API was called.
  EXPECT_TRUE(api.sent.empty());
}

}  // namespace
}  // namespace sundrel::clouddm
