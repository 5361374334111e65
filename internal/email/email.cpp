/*
 * Builds e-mails as a topic plus a JSON payload and passes them to a Sender. Both factory
 * functions render their arguments to JSON at once and return a BasicEmail holding the finished
 * result, so Send only reads it. General-topic payloads go through to_json after the options have
 * run; arbitrary-recipient payloads are assembled directly.
 */
#include "internal/email/email.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace sundrel::email {

namespace {

class BasicEmail : public Email {
 public:
  // Parentheses matter for the payload: braces can select the JSON type's initializer-list
  // constructor and wrap the value in an array.
  BasicEmail(std::string topic, nlohmann::json payload) : topic_(std::move(topic)), payload_(std::move(payload)) {}
  const std::string& Topic() const override { return topic_; }
  nlohmann::json Payload() const override { return payload_; }

 private:
  std::string topic_;
  nlohmann::json payload_;
};

nlohmann::json Texts(const std::vector<std::string>& v) { return nlohmann::json(v); }
nlohmann::json Vars(const std::map<std::string, std::string>& v) { return v.empty() ? nlohmann::json::object() : nlohmann::json(v); }

}  // namespace

void to_json(nlohmann::json& j, const GeneralTopicPayload& p) {
  const GeneralTopicMessage& m = p.message;
  nlohmann::json to = Texts(m.message.to);
  if (to.is_null()) to = nlohmann::json::array();
  j = nlohmann::json{{"message", {{"to", to}, {"vars", Vars(m.message.vars)}, {"messageType", m.message_type}}}};
}

Option WithMessageType(std::string type) {
  // Copies the captured text instead of moving it, so one Option can be applied to several
  // messages.
  return [type = std::move(type)](GeneralTopicMessage& m) { m.message_type = type; };
}

std::unique_ptr<Email> NewGeneralTopicEmail(std::vector<std::string> to, std::map<std::string, std::string> vars,
                                            const std::vector<Option>& opts) {
  GeneralTopicPayload p;
  p.message.message.to = std::move(to);
  p.message.message.vars = std::move(vars);
  // Options run in order after recipients and variables are set, so they can change those too and
  // the last write wins. An empty std::function is skipped because calling it would throw.
  for (const auto& o : opts) {
    if (o) o(p.message);
  }
  return std::make_unique<BasicEmail>("", nlohmann::json(p));
}

std::unique_ptr<Email> NewArbitraryRecipientEmail(std::vector<std::string> recipients, std::string type,
                                                  std::map<std::string, std::string> vars) {
  nlohmann::json emails = nlohmann::json::array();
  for (auto& r : recipients) emails.push_back(std::move(r));
  nlohmann::json payload{{"senderNamePrefix", kSenderNamePrefix},
                         {"type", std::move(type)},
                         {"recipientEmails", std::move(emails)},
                         {"vars", Vars(vars)}};
  return std::make_unique<BasicEmail>(kArbitraryRecipientTopic, std::move(payload));
}

void Send(Sender& sender, const Email& email) { sender.SendEmail(email.Topic(), email.Payload()); }

}  // namespace sundrel::email
