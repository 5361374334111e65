/*
 * Checks the topic and the JSON of both e-mail factories, with a recording sender standing in for
 * a real one in the test that goes through Send.
 */
#include "internal/email/email.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sundrel::email {
namespace {

using nlohmann::json;

struct RecordingSender : Sender {
  void SendEmail(const std::string& topic, const json& payload) override {
    this->topic = topic;
    // Has to copy: Send passes a temporary payload that is gone once the call returns.
    this->payload = payload;
    ++calls;
  }
  std::string topic;
  json payload;
  int calls = 0;
};

TEST(EmailTest, GeneralTopicEmailRendersUnderMessage) {
  auto e = NewGeneralTopicEmail({"a@example.com", "b@example.com"}, {{"name", "Ann"}},
                                {WithMessageType("storage_alarm")});
  RecordingSender s;
  Send(s, *e);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.topic, "");
  // dump() writes keys in sorted order, so messageType precedes to and vars; the other tests
  // compare parsed values, where key order does not matter.
  EXPECT_EQ(s.payload.dump(),
            R"({"message":{"messageType":"storage_alarm","to":["a@example.com","b@example.com"],"vars":{"name":"Ann"}}})");
}

TEST(EmailTest, GeneralTopicEmailWithoutOptionsHasAnEmptyTemplate) {
  auto e = NewGeneralTopicEmail({}, {});
  EXPECT_EQ(e->Payload(), json::parse(R"({"message":{"to":[],"vars":{},"messageType":""}})"));
}

TEST(EmailTest, ArbitraryRecipientEmail) {
  auto e = NewArbitraryRecipientEmail({"x@example.com"}, "invitation", {{"link", "https://console.local/i/1"}});
  EXPECT_EQ(e->Topic(), "ArbitraryRecipient");
  EXPECT_EQ(e->Payload(), json::parse(R"({"senderNamePrefix":"Sundrel","type":"invitation",
      "recipientEmails":["x@example.com"],"vars":{"link":"https://console.local/i/1"}})"));
}

}  // namespace
}  // namespace sundrel::email
