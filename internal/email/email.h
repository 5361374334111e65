#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sundrel::email {

// The topic of e-mails to arbitrary recipients.
inline constexpr const char* kArbitraryRecipientTopic = "ArbitraryRecipient";
// The sender name prefix of arbitrary-recipient e-mails.
inline constexpr const char* kSenderNamePrefix = "Sundrel";

// An e-mail for the console core to send: the framework's e-mail manager
// sends the console-core request named "send" + topic + "Email" with the
// payload as JSON.
class Email {
 public:
  virtual ~Email() = default;
  virtual const std::string& Topic() const = 0;
  virtual nlohmann::json Payload() const = 0;
};

// The template variables and recipients of a general-topic e-mail.
struct Message {
  std::vector<std::string> to;                 // JSON "to"
  std::map<std::string, std::string> vars;     // JSON "vars"
};

struct GeneralTopicMessage {
  Message message;           // its keys at the same level
  std::string message_type;  // the template name, JSON "messageType"
};

struct GeneralTopicPayload {
  GeneralTopicMessage message;  // JSON "message"
};

void to_json(nlohmann::json& j, const GeneralTopicPayload& p);

using Option = std::function<void(GeneralTopicMessage&)>;
// Sets the template name.
Option WithMessageType(std::string type);

// Topic "" and payload {"message": {"to": [...], "vars": {...}, "messageType": "..."}}.
std::unique_ptr<Email> NewGeneralTopicEmail(std::vector<std::string> to, std::map<std::string, std::string> vars,
                                            const std::vector<Option>& opts = {});

// Topic "ArbitraryRecipient" and payload {"senderNamePrefix": "Sundrel",
// "type": template type, "recipientEmails": [...], "vars": {...}}.
std::unique_ptr<Email> NewArbitraryRecipientEmail(std::vector<std::string> recipients, std::string type,
                                                  std::map<std::string, std::string> vars);

// What this package needs of the framework's e-mail manager.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void SendEmail(const std::string& topic, const nlohmann::json& payload) = 0;
};

// Hands the e-mail's topic and payload to the sender.
void Send(Sender& sender, const Email& email);

}  // namespace sundrel::email
