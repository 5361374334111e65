/*
 * Checks the AD mail with an in-memory directory, a mailer that records what it is handed, and a
 * log capture. One test mixes users that can and cannot be mailed in a single call, to show that
 * one user's trouble does not stop the rest. The other covers the two conditions that end the call
 * before any mail is sent.
 */
#include "internal/userservice/ad/available_mail.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::userservice::ad {
namespace {

using nlohmann::json;

// The console core's mailer: what it was handed, refusing one address.
class Mails final : public email::Sender {
 public:
  void SendEmail(const std::string& topic, const json& payload) override {
    // Throws before recording, so the refused mail does not show up in sent.
    if (payload["recipientEmails"][0] == "refused@corp.example") throw vask::errors::Unavailable("mailer down");
    sent.push_back({{"topic", topic}, {"payload", payload}});
  }
  std::vector<json> sent;
};

TEST(AvailableMailTest, OneMailPerKnownUserWithAnAddress) {
  const auto a = model::Uuid::NewRandom(), b = model::Uuid::NewRandom(), c = model::Uuid::NewRandom(),
             d = model::Uuid::NewRandom(), unknown = model::Uuid::NewRandom();
  std::map<model::Uuid, model::NosUser> dir;
  dir[a].email = "a@corp.example";
  dir[b].user_email = "b@corp.example";
  // operator[] inserts a default user, so c is known to the directory but has both addresses
  // empty. That is a different path from unknown, which has no entry at all.
  dir[c];  // no address
  dir[d].email = "refused@corp.example";
  vask::logger::testing::LogCapture log;
  Mails mails;
  SendADIntegrationEnabledEmail(log.Logger(), JoinedDomain{.workgroup = "CORP", .domain = "corp.example"},
                                [&] { return dir; }, mails,
                                {{a, "adam"}, {b, "bea"}, {c, "cy"}, {d, "dee"}, {unknown, "who"}});
  // Of the five users a and b get through: c has no address, d is refused by the mailer and
  // unknown is not in the directory.
  ASSERT_EQ(mails.sent.size(), 2u);
  // The ids are random, so the order of the mails changes from run to run; looking them up by
  // address keeps the checks independent of it.
  std::map<std::string, json> by_address;
  for (const auto& m : mails.sent) {
    EXPECT_EQ(m["topic"], "ArbitraryRecipient");
    by_address[m["payload"]["recipientEmails"][0]] = m["payload"];
  }
  EXPECT_EQ(by_address["a@corp.example"],
            json({{"senderNamePrefix", "Sundrel"},
                  {"type", "drive-app-ad-available"},
                  {"recipientEmails", {"a@corp.example"}},
                  {"vars", {{"ad_domain", "CORP"}, {"ad_account_name", "adam"}}}}));
  EXPECT_EQ(by_address["b@corp.example"]["vars"]["ad_account_name"], "bea") << "the user e-mail when there is no e-mail";
  EXPECT_TRUE(log.Contains("failed to send email to AD user: user " + c.String() + " has no email"));
  EXPECT_TRUE(log.Contains("failed to send email to AD user: mailer down"));
  EXPECT_TRUE(log.Contains("sent email to AD users: "));
}

TEST(AvailableMailTest, NothingWithoutAJoinOrTheDirectory) {
  vask::logger::testing::LogCapture log;
  Mails mails;
  const std::map<model::Uuid, std::string> updated = {{model::Uuid::NewRandom(), "x"}};
  SendADIntegrationEnabledEmail(log.Logger(), std::nullopt, [] { return std::map<model::Uuid, model::NosUser>{}; },
                                mails, updated);
  EXPECT_TRUE(log.Contains("failed to send email to AD user: Samba AD integration not enabled"));
  // With a join present the call gets past the first check and reaches the directory, whose
  // exception is logged and not passed on.
  SendADIntegrationEnabledEmail(
      log.Logger(), JoinedDomain{.workgroup = "CORP", .domain = "corp.example"},
      []() -> std::map<model::Uuid, model::NosUser> { throw vask::errors::Unavailable("directory down"); }, mails,
      updated);
  EXPECT_TRUE(log.Contains("failed to send email to AD user: failed to get nos users: directory down"));
  EXPECT_TRUE(mails.sent.empty());
}

}  // namespace
}  // namespace sundrel::userservice::ad
